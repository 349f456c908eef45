// The stored description of a table's columns: for every column its type,
// name and attribute bits, and for some types extra entries (the spec shared
// by the subtables of a subtable column, link targets, backlink origins, the
// keys of a string enumeration). Public columns, which have names, come
// first; backlink columns, which have none, follow them all.
#ifndef TESSEL_SPEC_HPP
#define TESSEL_SPEC_HPP

#include <memory>
#include <vector>

#include <tessel/array.hpp>
#include <tessel/array_string.hpp>
#include <tessel/column_type.hpp>
#include <tessel/data_type.hpp>
#include <tessel/string_data.hpp>

namespace tessel {

// The accessor of one stored spec: owned by its table (a table with its own
// top array) or cached by the parent spec (the shared spec of a subtable
// column). Used by the thread of the owning table's transaction.
class Spec {
public:
    // Where a column's root sits in the table's columns array, and whether a
    // search index root follows it.
    struct ColumnInfo {
        size_t m_column_ref_ndx = 0;
        bool m_has_search_index = false;
    };

    explicit Spec(Allocator& alloc) noexcept;
    ~Spec() noexcept;
    Spec(const Spec&) = delete;
    Spec& operator=(const Spec&) = delete;

    // A new empty spec: types, names and attributes, no subspecs.
    static MemRef create_empty_spec(Allocator& alloc);

    Allocator& get_alloc() const noexcept
    {
        return m_top.get_alloc();
    }

    // --- Attaching ---

    void init(ref_type ref) noexcept
    {
        init(MemRef(get_alloc().translate(ref), ref));
    }
    void init(MemRef mem) noexcept;
    void init_from_parent() noexcept
    {
        init(m_top.get_parent()->get_child_ref(m_top.get_ndx_in_parent()));
    }
    // Attaches to ref unless already attached to it; true when it attached.
    bool reattach_from_parent(ref_type ref) noexcept;
    // After the nodes may have moved; false when the top did not change.
    bool update_from_parent(size_t old_baseline) noexcept;
    // Detaches and drops every cached subspec accessor.
    void detach() noexcept;
    bool is_attached() const noexcept
    {
        return m_top.is_attached();
    }
    // Why a spec of the file was attached as one of no columns (its parts
    // disagree), or null.
    const char* malformed() const noexcept
    {
        return m_malformed;
    }
    ref_type get_ref() const noexcept
    {
        return m_top.get_ref();
    }
    void set_parent(ArrayParent* parent, size_t ndx_in_parent) noexcept
    {
        m_top.set_parent(parent, ndx_in_parent);
    }
    ArrayParent* get_parent() const noexcept
    {
        return m_top.get_parent();
    }
    size_t get_ndx_in_parent() const noexcept
    {
        return m_top.get_ndx_in_parent();
    }
    void set_ndx_in_parent(size_t ndx) noexcept
    {
        m_top.set_ndx_in_parent(ndx);
    }

    // --- Columns ---

    void insert_column(size_t column_ndx, ColumnType type, StringData name, int attr = col_attr_None);
    void erase_column(size_t column_ndx);

    size_t get_column_count() const noexcept
    {
        return m_types.size();
    }
    size_t get_public_column_count() const noexcept
    {
        return m_names.size();
    }
    ColumnType get_column_type(size_t column_ndx) const noexcept;
    // The stored type as the public sees it: a string enumeration is a
    // string column.
    DataType get_public_column_type(size_t column_ndx) const noexcept;
    StringData get_column_name(size_t column_ndx) const noexcept;
    // The first public column of that name, or npos.
    size_t get_column_index(StringData name) const noexcept;
    int get_column_attr(size_t column_ndx) const noexcept;
    void set_column_attr(size_t column_ndx, int attr);
    bool has_strong_link_columns() const noexcept
    {
        return m_has_strong_link_columns;
    }

    // --- Subspec entries ---

    // The first subspec entry of a column that owns entries (types 5, 12,
    // 13, 14), or of the column count itself: the number of entries of the
    // columns before it.
    size_t subspec_position(size_t column_ndx) const noexcept;
    // The shared spec of the subtable column whose entry is at the position;
    // made on first use and kept until the entry moves or goes.
    Spec* get_subspec(size_t subspec_ndx);
    ref_type get_subspec_ref(size_t subspec_ndx) const noexcept;
    size_t get_subspec_count() const noexcept
    {
        return m_subspecs.is_attached() ? m_subspecs.size() : 0;
    }

    // Of a link, link-list or backlink column: the group-level index of the
    // target table (for a backlink column, of the origin table).
    size_t get_link_target_table_ndx(size_t column_ndx) const noexcept;
    void set_link_target_table_ndx(size_t column_ndx, size_t table_ndx);
    size_t get_backlink_origin_column(size_t backlink_col_ndx) const noexcept;
    void set_backlink_origin_column(size_t backlink_col_ndx, size_t origin_col_ndx);
    // The backlink column paired with that origin table and column.
    size_t find_backlink_column(size_t origin_table_ndx, size_t origin_col_ndx) const noexcept;

    // --- String enumeration keys ---

    size_t get_enumkeys_ndx(size_t column_ndx) const noexcept;
    // The keys' ref; the parent of a keys accessor is written to the out
    // arguments when given.
    ref_type get_enumkeys_ref(size_t column_ndx, ArrayParent** keys_parent = nullptr,
                              size_t* keys_ndx = nullptr) noexcept;

    // --- Positions in the columns array ---

    ColumnInfo get_column_info(size_t column_ndx) const noexcept;
    // Also valid for the column count: the position after the last root.
    size_t get_column_ndx_in_parent(size_t column_ndx) const noexcept;

private:
    // One per subspec entry; only the entries of subtable columns can hold an
    // accessor, made on first use.
    struct SubspecPtr {
        std::unique_ptr<Spec> m_subspec;
        bool m_is_spec_ptr = false;
    };

    Array m_top;
    Array m_types;      // slot 0
    ArrayString m_names; // slot 1
    Array m_attributes; // slot 2
    Array m_subspecs;   // slot 3; detached when there are none
    Array m_enum_keys;  // slot 4; detached when the top has fewer slots
    std::vector<SubspecPtr> m_subspec_ptrs;
    bool m_has_strong_link_columns = false;
    const char* m_malformed = nullptr;

    // Slot 3 exists and holds a ref.
    bool has_subspec() const noexcept
    {
        return m_top.size() > 3 && m_top.get(3) != 0;
    }
    void attach_as_malformed(const char* what) noexcept;
    const char* find_malformation() const noexcept;
    void reset_subspec_ptrs();
    void adj_subspec_ptrs() noexcept;
    void update_has_strong_link_columns() noexcept;
    void forget_in_replication() noexcept;
    size_t get_subspec_entries_for_col_type(ColumnType type) const noexcept;
};

} // namespace tessel

#endif // TESSEL_SPEC_HPP
