#ifndef TESSEL_TEST_SUPPORT_TABLE_DOUBLE_HPP
#define TESSEL_TEST_SUPPORT_TABLE_DOUBLE_HPP

#include <memory>
#include <type_traits>
#include <vector>

#include <tessel/column.hpp>
#include <tessel/column_string_enum.hpp>
#include <tessel/column_timestamp.hpp>
#include <tessel/spec.hpp>

#include "support/frozen_alloc.hpp"

namespace tessel::test {

// A table as far as its columns see one: a columns array with refs (the
// parent of every column root and index root) hanging from a top slot, a
// spec, a content version with the table's bump, an optional parent table,
// and the column accessors, made on first use. Frees every node it holds
// when it goes. One thread.
class TableDouble {
public:
    explicit TableDouble(Allocator& alloc = Allocator::get_default())
        : spec(alloc)
        , m_alloc(alloc)
        , m_columns(alloc)
        , m_enumkeys(alloc)
    {
        spec.init(Spec::create_empty_spec(alloc));
        m_columns.create(Array::type_HasRefs);
        m_columns.set_parent(&top, 0);
        top.ref = m_columns.get_ref();
        m_enumkeys.create(Array::type_HasRefs);
        m_enumkeys.set_parent(&enumkeys_top, 0);
        enumkeys_top.ref = m_enumkeys.get_ref();
    }
    ~TableDouble()
    {
        m_accessors.clear();
        if (m_owns_nodes) {
            m_columns.destroy_deep();
            m_enumkeys.destroy_deep();
            Array::destroy_deep(spec.get_ref(), m_alloc);
        }
        spec.detach();
    }
    TableDouble(const TableDouble&) = delete;
    TableDouble& operator=(const TableDouble&) = delete;

    Allocator& get_alloc() const noexcept
    {
        return m_alloc;
    }
    Array& columns() noexcept
    {
        return m_columns;
    }
    // Makes this an accessor tree of another table's nodes, as a second
    // transaction sees them: the columns array at columns_ref, with spec.
    void attach(ref_type columns_ref, const TableDouble& other)
    {
        m_columns.destroy();
        Array::destroy_deep(spec.get_ref(), m_alloc);
        m_columns.init_from_ref(columns_ref);
        top.ref = columns_ref;
        spec.init(other.spec.get_ref());
        m_enumkeys.destroy();
        m_enumkeys.init_from_ref(other.m_enumkeys.get_ref());
        enumkeys_top.ref = m_enumkeys.get_ref();
        m_accessors.clear();
        m_accessors.resize(spec.get_column_count());
        m_owns_nodes = false;
    }
    // Leaves the nodes to whoever took the columns array's ref.
    void release_nodes() noexcept
    {
        m_owns_nodes = false;
    }

    // Inserts a column at col_ndx whose root is root_ref, with an index
    // root after it when index_ref is nonzero; the accessors of the columns
    // after it move, as the table moves them.
    // An enumeration column's key list (keys_ref) goes among the spec's
    // key lists.
    size_t insert_column(size_t col_ndx, ColumnType type, int attr, ref_type root_ref, ref_type index_ref = 0,
                         ref_type keys_ref = 0)
    {
        if (index_ref)
            attr |= col_attr_Indexed;
        size_t pos = spec.get_column_ndx_in_parent(col_ndx);
        m_columns.insert(pos, int64_t(root_ref));
        if (index_ref)
            m_columns.insert(pos + 1, int64_t(index_ref));
        if (type == col_type_StringEnum)
            m_enumkeys.insert(spec.get_enumkeys_ndx(col_ndx), int64_t(keys_ref));
        spec.insert_column(col_ndx, type, "", attr);
        m_accessors.insert(m_accessors.begin() + std::ptrdiff_t(col_ndx), nullptr);
        for (size_t i = col_ndx + 1; i < m_accessors.size(); ++i) {
            if (ColumnBase* col = m_accessors[i].get()) {
                col->set_ndx_in_parent(spec.get_column_ndx_in_parent(i));
                col->refresh_accessor_tree(i, spec);
            }
        }
        return col_ndx;
    }
    size_t add_column(ColumnType type, int attr, ref_type root_ref, ref_type index_ref = 0, ref_type keys_ref = 0)
    {
        return insert_column(spec.get_column_count(), type, attr, root_ref, index_ref, keys_ref);
    }
    // The ref of an index over the rows of a new column, as the table makes
    // one for a column whose attributes in its `Spec` mark it indexed.
    template <class Col>
    ref_type make_index(Col& col)
    {
        ref_type ref = col.create_search_index()->get_ref();
        col.destroy_search_index();
        return ref;
    }
    // An integer column of num_rows zeros (nulls when nullable).
    size_t add_int_column(bool nullable = false, size_t num_rows = 0, bool indexed = false)
    {
        ref_type root = nullable ? IntNullColumn::create(m_alloc, Array::type_Normal, num_rows)
                                 : IntegerColumn::create(m_alloc, Array::type_Normal, num_rows);
        ref_type index = 0;
        if (indexed && nullable) {
            IntNullColumn col(m_alloc, root);
            index = make_index(col);
        }
        else if (indexed) {
            IntegerColumn col(m_alloc, root);
            index = make_index(col);
        }
        return add_column(col_type_Int, nullable ? col_attr_Nullable : col_attr_None, root, index);
    }
    // A string column of num_rows nulls (empty strings unless nullable).
    size_t add_string_column(bool nullable = false, size_t num_rows = 0, bool indexed = false)
    {
        ref_type root = StringColumn::create(m_alloc, num_rows);
        ref_type index = 0;
        if (indexed) {
            StringColumn col(m_alloc, root, nullable);
            index = make_index(col);
        }
        return add_column(col_type_String, nullable ? col_attr_Nullable : col_attr_None, root, index);
    }
    // An enumeration column of no rows and an empty key list.
    size_t add_enum_column(bool nullable = false, bool indexed = false)
    {
        ref_type index = indexed ? StringIndex::create_root(m_alloc) : 0;
        return add_column(col_type_StringEnum, nullable ? col_attr_Nullable : col_attr_None,
                          IntegerColumn::create(m_alloc), index, StringColumn::create(m_alloc));
    }
    // A timestamp column of num_rows nulls ((0, 0) unless nullable).
    size_t add_timestamp_column(bool nullable = false, size_t num_rows = 0, bool indexed = false)
    {
        ref_type root = TimestampColumn::create(m_alloc, num_rows, nullable);
        ref_type index = 0;
        if (indexed) {
            TimestampColumn col(nullable, m_alloc, root);
            index = make_index(col);
        }
        return add_column(col_type_Timestamp, nullable ? col_attr_Nullable : col_attr_None, root, index);
    }

    ref_type get_column_ref(size_t col_ndx) const noexcept
    {
        return m_columns.get_as_ref(spec.get_column_ndx_in_parent(col_ndx)).unchecked();
    }
    bool is_nullable(size_t col_ndx) const noexcept
    {
        return (spec.get_column_attr(col_ndx) & col_attr_Nullable) != 0 ||
               spec.get_column_type(col_ndx) == col_type_Link;
    }
    bool has_search_index(size_t col_ndx) const noexcept
    {
        return (spec.get_column_attr(col_ndx) & col_attr_Indexed) != 0;
    }
    size_t size() const
    {
        if (spec.get_column_count() == 0)
            return 0;
        return ColumnBase::column_size_from_ref(spec.get_column_type(0), get_column_ref(0), m_alloc, is_nullable(0));
    }

    // Installs an accessor made by the caller: it gets its parent, its
    // position and, for an indexed column, the index root after it.
    template <class Col>
    Col& set_accessor(size_t col_ndx, std::unique_ptr<Col> col)
    {
        size_t pos = spec.get_column_ndx_in_parent(col_ndx);
        col->set_parent(&m_columns, pos);
        if (has_search_index(col_ndx))
            col->set_search_index_ref(m_columns.get_as_ref(pos + 1).unchecked(), &m_columns, pos + 1);
        Col& result = *col;
        m_accessors[col_ndx] = std::move(col);
        return result;
    }
    // The accessor of a column, made on first use as the table makes it.
    template <class Col>
    Col& get_column(size_t col_ndx)
    {
        if (ColumnBase* col = m_accessors[col_ndx].get())
            return dynamic_cast<Col&>(*col);
        ref_type ref = get_column_ref(col_ndx);
        bool nullable = is_nullable(col_ndx);
        if constexpr (std::is_same_v<Col, StringColumn>) {
            return set_accessor(col_ndx, std::make_unique<Col>(m_alloc, ref, nullable, col_ndx));
        }
        else if constexpr (std::is_same_v<Col, TimestampColumn>) {
            return set_accessor(col_ndx, std::make_unique<Col>(nullable, m_alloc, ref, col_ndx));
        }
        else if constexpr (std::is_same_v<Col, StringEnumColumn>) {
            size_t k = spec.get_enumkeys_ndx(col_ndx);
            auto col = std::make_unique<Col>(m_alloc, ref, m_enumkeys.get_as_ref(k).unchecked(), nullable, col_ndx);
            col->get_keys().set_parent(&m_enumkeys, k);
            return set_accessor(col_ndx, std::move(col));
        }
        else {
            return set_accessor(col_ndx, std::make_unique<Col>(m_alloc, ref, col_ndx));
        }
    }
    Array& enumkeys() noexcept
    {
        return m_enumkeys;
    }
    // What the table does to add an index to a column: the column makes
    // and fills it, its root goes into the columns array after the
    // column's, and the columns after it move up one position.
    StringIndex& add_search_index(size_t col_ndx)
    {
        ColumnBase& col = *m_accessors[col_ndx];
        StringIndex* index = col.create_search_index();
        size_t pos = spec.get_column_ndx_in_parent(col_ndx);
        m_columns.insert(pos + 1, int64_t(index->get_ref()));
        index->set_parent(&m_columns, pos + 1);
        spec.set_column_attr(col_ndx, spec.get_column_attr(col_ndx) | col_attr_Indexed);
        for (size_t i = col_ndx + 1; i < m_accessors.size(); ++i) {
            if (ColumnBase* c = m_accessors[i].get()) {
                c->set_ndx_in_parent(spec.get_column_ndx_in_parent(i));
                c->refresh_accessor_tree(i, spec);
            }
        }
        return *index;
    }
    ColumnBase* column_accessor_at(size_t col_ndx) const noexcept
    {
        return m_accessors[col_ndx].get();
    }
    void discard_accessor(size_t col_ndx) noexcept
    {
        m_accessors[col_ndx].reset();
    }

    // After the nodes under the columns array moved (a commit, an advance).
    void update_from_parent(size_t old_baseline)
    {
        if (!m_columns.update_from_parent(old_baseline))
            return;
        for (auto& col : m_accessors) {
            if (col)
                col->update_from_parent(old_baseline);
        }
    }
    void refresh_accessor_tree()
    {
        m_columns.init_from_parent();
        for (size_t i = 0; i < m_accessors.size(); ++i) {
            if (ColumnBase* col = m_accessors[i].get()) {
                col->set_ndx_in_parent(spec.get_column_ndx_in_parent(i));
                col->refresh_accessor_tree(i, spec);
            }
        }
    }

    // What a reader that keeps the table's version for a later comparison
    // does: mark the allocator's version observed, then read the table's.
    uint64_t observe_version() noexcept
    {
        m_alloc.observe_content_version();
        return m_version;
    }
    uint64_t get_version() const noexcept
    {
        return m_version;
    }
    // The table's version bump: the allocator's step, then the table takes
    // the new version and passes it on to its parent and, through the
    // columns, to linked tables. The comparison ends cycles of links.
    void bump_version(bool bump_global = true) noexcept
    {
        if (bump_global)
            m_alloc.bump_content_version();
        uint64_t current = m_alloc.get_content_version();
        if (m_version == current)
            return;
        m_version = current;
        if (parent)
            parent->bump_version(false);
        for (auto& col : m_accessors) {
            if (col)
                col->bump_link_origin_version();
        }
    }

    RefHolder top;
    RefHolder enumkeys_top;
    // The spec, on the table's allocator; column names are empty. The key
    // lists of enumeration columns live in the double's own array.
    Spec spec;
    TableDouble* parent = nullptr;

private:
    Allocator& m_alloc;
    Array m_columns;
    Array m_enumkeys;
    std::vector<std::unique_ptr<ColumnBase>> m_accessors;
    uint64_t m_version = 0;
    bool m_owns_nodes = true;
};

} // namespace tessel::test

#endif // TESSEL_TEST_SUPPORT_TABLE_DOUBLE_HPP
