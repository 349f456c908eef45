// The search index of a column: a tree of index nodes whose root follows
// the column's own root in the table's columns array. The index object
// owns its root accessor and names the column whose values it indexes;
// its column owns the index object. One thread at a time, the thread of
// the owning table's transaction.
#ifndef TESSEL_INDEX_STRING_HPP
#define TESSEL_INDEX_STRING_HPP

#include <array>
#include <memory>

#include <tessel/array.hpp>

namespace tessel {

class ColumnBase;
class Spec;

// The accessor class of index nodes. Every index node carries the context
// flag, by which a sub-index is told from a list of rows.
class IndexArray : public Array {
public:
    explicit IndexArray(Allocator& alloc) noexcept
        : Array(alloc)
    {
    }
    ~IndexArray() noexcept override = default;
};

class StringIndex {
public:
    // Where a column writes a row's non-string image.
    using StringConversionBuffer = std::array<char, 12>;

    // A new empty index in alloc, without a parent.
    StringIndex(ColumnBase* target_column, Allocator& alloc);
    // Attaches to the index whose root is at ref.
    StringIndex(ref_type ref, ArrayParent* parent, size_t ndx_in_parent, ColumnBase* target_column,
                Allocator& alloc);
    StringIndex(const StringIndex&) = delete;
    StringIndex& operator=(const StringIndex&) = delete;

    // A new index node with an empty keys array, owned by the caller.
    static std::unique_ptr<IndexArray> create_node(Allocator& alloc, bool is_leaf);
    // The ref of a new empty index: one empty leaf.
    static ref_type create_root(Allocator& alloc)
    {
        return create_node(alloc, true)->get_ref();
    }

    ColumnBase* get_target_column() const noexcept
    {
        return m_indexed_column;
    }
    void set_target(ColumnBase* target_column) noexcept
    {
        m_indexed_column = target_column;
    }

    IndexArray& get_root_array() noexcept
    {
        return *m_array;
    }
    const IndexArray& get_root_array() const noexcept
    {
        return *m_array;
    }
    Allocator& get_alloc() const noexcept
    {
        return m_array->get_alloc();
    }
    ref_type get_ref() const noexcept
    {
        return m_array->get_ref();
    }
    bool is_attached() const noexcept
    {
        return m_array->is_attached();
    }
    void detach() noexcept
    {
        m_array->detach();
    }
    void set_parent(ArrayParent* parent, size_t ndx_in_parent) noexcept
    {
        m_array->set_parent(parent, ndx_in_parent);
    }
    size_t get_ndx_in_parent() const noexcept
    {
        return m_array->get_ndx_in_parent();
    }
    void set_ndx_in_parent(size_t ndx_in_parent) noexcept
    {
        m_array->set_ndx_in_parent(ndx_in_parent);
    }
    void update_from_parent(size_t old_baseline) noexcept
    {
        m_array->update_from_parent(old_baseline);
    }
    // Re-reads the root's ref from its parent and attaches to it.
    void refresh_accessor_tree(size_t column_ndx, const Spec& spec);

    // Frees every node of the index and detaches the root accessor.
    void destroy() noexcept
    {
        m_array->destroy_deep();
    }

private:
    std::unique_ptr<IndexArray> m_array;
    ColumnBase* m_indexed_column;
};

} // namespace tessel

#endif // TESSEL_INDEX_STRING_HPP
