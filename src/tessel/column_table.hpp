// Subtable columns: a whole table per row. A cell holds the ref of its
// subtable's columns array (0 for a subtable never written); all subtables of
// the column share the spec that the owning table's spec keeps for it. The
// column is also the parent of the accessors handed out for its subtables.
#ifndef TESSEL_COLUMN_TABLE_HPP
#define TESSEL_COLUMN_TABLE_HPP

#include <mutex>
#include <utility>
#include <vector>

#include <tessel/column.hpp>
#include <tessel/table.hpp>

namespace tessel {

// What subtable columns and the mixed column's refs column share: the cells,
// the cache of subtable accessors (plain pointers; the handed-out references
// keep them alive) and the parent interface. The cache is guarded by a
// recursive mutex, taken on every access: it is also the lock under which
// the last release of a subtable accessor deletes it. While the cache is not
// empty the column counts its own table once, so the parent accessor
// outlives every cached subtable accessor. Otherwise used by the thread of
// the owning table's transaction.
class SubtableColumnBase : public IntegerColumn, public Table::Parent {
public:
    SubtableColumnBase(Allocator& alloc, ref_type ref, Table* table, size_t column_ndx);
    ~SubtableColumnBase() noexcept override;

    bool is_null(size_t row_ndx) const noexcept override;
    void insert_rows(size_t row_ndx, size_t num_rows_to_insert, size_t prior_num_rows, bool insert_nulls) override;
    void erase_rows(size_t row_ndx, size_t num_rows_to_erase, size_t prior_num_rows,
                    bool broken_reciprocal_backlinks) override;
    void move_last_row_over(size_t row_ndx, size_t prior_num_rows, bool broken_reciprocal_backlinks) override;
    void clear(size_t num_rows, bool broken_reciprocal_backlinks) override;
    void swap_rows(size_t row_ndx_1, size_t row_ndx_2) override;
    bool supports_search_index() const noexcept override
    {
        return false;
    }
    StringIndex* create_search_index() override
    {
        return nullptr;
    }
    void update_from_parent(size_t old_baseline) noexcept override;
    // Counted; the caller releases it.
    Table* get_subtable_accessor(size_t row_ndx) const noexcept override;
    void drop_subtable_accessor(size_t row_ndx) noexcept override;
    void adjust_acc_insert_rows(size_t row_ndx, size_t num_rows) noexcept override;
    void adjust_acc_erase_row(size_t row_ndx) noexcept override;
    void adjust_acc_move_over(size_t from_row_ndx, size_t to_row_ndx) noexcept override;
    void adjust_acc_swap_rows(size_t row_ndx_1, size_t row_ndx_2) noexcept override;
    void adjust_acc_move_row(size_t from_ndx, size_t to_ndx) noexcept override;
    void adjust_acc_clear() noexcept override;
    void mark(int mask) noexcept override;
    void discard_child_accessors() noexcept override;

    // --- Table::Parent ---

    void update_child_ref(size_t child_ndx, ref_type new_ref) override;
    ref_type get_child_ref(size_t child_ndx) const noexcept override;
    std::pair<ref_type, size_t> get_parent_info(size_t child_ndx) const noexcept override;
    Table* owning_table(size_t* column_ndx_out) noexcept override;
    void child_accessor_destroyed(Table* child) noexcept override;
    size_t* fill_subtable_path(size_t* begin, size_t* end) const noexcept override;
    std::recursive_mutex* accessor_lock() noexcept override
    {
        return &m_subtable_map_lock;
    }

    // The accessor of a cell's table that has its own top array (the mixed
    // column's subtables), made on first use.
    TableRef get_subtable_tableref(size_t row_ndx);
    // Applies the rest of a column path to every cached accessor; false when
    // it does not fit one of them.
    bool update_table_accessors(const size_t* col_path_begin, const size_t* col_path_end,
                                Table::AccessorUpdater& updater);
    // Calls f(row, accessor) for every cached accessor, with the map locked.
    template <class F>
    void for_each_cached_subtable(F&& f) const
    {
        std::lock_guard<std::recursive_mutex> lock(m_subtable_map_lock);
        m_subtable_map.for_each(f);
    }
    // Re-reads every cached accessor from its cell after a refresh.
    void refresh_subtable_accessors();
    size_t num_cached_subtable_accessors() const noexcept;
    Table* get_owner_table() const noexcept
    {
        return m_owner_table;
    }

    // Counts a cached accessor once more unless its last release is under
    // way; and the release of such a count.
    static bool bind_if_alive(const Table* table) noexcept;
    static void unbind(const Table* table) noexcept;

protected:
    // One entry per row at most; removal moves the last entry into the gap.
    class SubtableMap {
    public:
        bool empty() const noexcept
        {
            return m_entries.empty();
        }
        size_t size() const noexcept
        {
            return m_entries.size();
        }
        Table* find(size_t subtable_ndx) const noexcept;
        // The entry's accessor, counted once more, or null when there is
        // none or it is being deleted by its last release.
        Table* find_and_bind(size_t subtable_ndx) const noexcept;
        // Adds the entry, or gives a dying entry of the row the new
        // accessor; true when the map was empty.
        bool add_or_replace(size_t subtable_ndx, Table* table);
        // True when the map became empty.
        bool remove(Table* table) noexcept;
        // Each accessor is detached while counted once; true when the map
        // went from non-empty to empty.
        bool detach_and_remove_all() noexcept;
        bool detach_and_remove(size_t subtable_ndx) noexcept;
        // With fix_ndx_in_parent, the accessors' own index follows.
        void adj_insert_rows(size_t row_ndx, size_t num_rows, bool fix_ndx_in_parent) noexcept;
        // Returns true when the map became empty.
        bool adj_erase_rows(size_t row_ndx, size_t num_rows, bool fix_ndx_in_parent) noexcept;
        bool adj_move_over(size_t from_row_ndx, size_t to_row_ndx, bool fix_ndx_in_parent) noexcept;
        void adj_swap_rows(size_t row_ndx_1, size_t row_ndx_2, bool fix_ndx_in_parent) noexcept;
        void adj_move_row(size_t from_ndx, size_t to_ndx) noexcept;
        void update_from_parent(size_t old_baseline) const noexcept;
        void refresh_accessor_tree();
        void mark_dirty() noexcept;
        template <class F>
        void for_each(F&& f) const
        {
            for (const Entry& e : m_entries)
                f(e.m_subtable_ndx, e.m_table);
        }

    private:
        struct Entry {
            size_t m_subtable_ndx;
            Table* m_table;
        };
        std::vector<Entry> m_entries;
    };

    Table* const m_owner_table;
    mutable SubtableMap m_subtable_map;
    mutable std::recursive_mutex m_subtable_map_lock;

    // After cells were inserted before the end: the accessors of the rows
    // at or after row_ndx move down with their rows.
    void shift_accessors_for_insert(size_t row_ndx, size_t num_rows) noexcept;
    // The owner's count that the column holds while the map is not empty.
    void release_owner() const noexcept;
    void bind_owner() const noexcept;
    // Called with the lock held: drops one row's accessor; true when the
    // map became empty.
    bool detach_subtable_accessor(size_t row_ndx) noexcept;
    template <class F>
    void with_map_locked(F&& f) noexcept;
};

// The column whose subtables share one spec. Its search index stays empty.
class SubtableColumn : public SubtableColumnBase {
public:
    SubtableColumn(Allocator& alloc, ref_type ref, Table* table, size_t column_ndx);
    ~SubtableColumn() noexcept override;

    void set_null(size_t row_ndx) override;
    void erase_rows(size_t row_ndx, size_t num_rows_to_erase, size_t prior_num_rows,
                    bool broken_reciprocal_backlinks) override;
    void move_last_row_over(size_t row_ndx, size_t prior_num_rows, bool broken_reciprocal_backlinks) override;
    void refresh_accessor_tree(size_t new_col_ndx, const Spec& spec) override;

    Spec* shared_subtable_spec() noexcept override;

    // The accessor of a cell's subtable, made on first use.
    TableRef get_subtable_tableref(size_t subtable_ndx);
    // The row count of a cell's subtable, without an accessor.
    size_t get_subtable_size(size_t row_ndx) const noexcept;
    // Frees the nodes of a cell's subtable; the cell is left as it is.
    void free_subtable(size_t row_ndx) noexcept;

private:
    mutable size_t m_subspec_ndx = npos; // cached position of the shared spec

    size_t get_subspec_ndx() const noexcept;
};

} // namespace tessel

#endif // TESSEL_COLUMN_TABLE_HPP
