#include <tessel/index_string.hpp>

#include <tessel/impl/destroy_guard.hpp>

namespace tessel {

StringIndex::StringIndex(ColumnBase* target_column, Allocator& alloc)
    : m_array(create_node(alloc, true))
    , m_indexed_column(target_column)
{
}

StringIndex::StringIndex(ref_type ref, ArrayParent* parent, size_t ndx_in_parent, ColumnBase* target_column,
                         Allocator& alloc)
    : m_array(std::make_unique<IndexArray>(alloc))
    , m_indexed_column(target_column)
{
    m_array->init_from_ref(ref);
    m_array->set_parent(parent, ndx_in_parent);
}

std::unique_ptr<IndexArray> StringIndex::create_node(Allocator& alloc, bool is_leaf)
{
    auto node = std::make_unique<IndexArray>(alloc);
    node->create(is_leaf ? Array::type_HasRefs : Array::type_InnerBptreeNode, true);
    _impl::DeepDestroyGuard guard(*node);
    // Keys are 32-bit from the start, so the lookups can read them as such.
    Array keys(alloc);
    keys.create(Array::type_Normal);
    _impl::DeepDestroyGuard keys_guard(keys);
    keys.ensure_minimum_width(0x7FFFFFFF);
    node->add(int64_t(keys.get_ref()));
    keys_guard.release();
    guard.release();
    return node;
}

void StringIndex::refresh_accessor_tree(size_t, const Spec&)
{
    m_array->init_from_parent();
}

} // namespace tessel
