// The backlink column: for every row of its table (the target of a link
// column in the origin table), the origin rows that link to it. A cell holds
// 0 (none), 2r+1 (the one origin row r) or the ref of a list of origin rows,
// one entry per link, in the order the links were made; a list never holds
// fewer than two entries.
#ifndef TESSEL_COLUMN_BACKLINK_HPP
#define TESSEL_COLUMN_BACKLINK_HPP

#include <vector>

#include <tessel/column.hpp>
#include <tessel/table_ref.hpp>
#include <tessel/util/assert.hpp>

namespace tessel {

class LinkColumnBase;

// Made and paired by the table layer; changed by its origin column (links
// made, dropped or renumbered) and by the row operations of its own table,
// which it passes on to the origin column. One thread, that of the owning
// table. As the parent of its lists it writes their new roots into the cells.
class BacklinkColumn : public IntegerColumn, public ArrayParent {
public:
    BacklinkColumn(Allocator& alloc, ref_type ref, size_t column_ndx)
        : IntegerColumn(alloc, ref, column_ndx)
    {
    }
    ~BacklinkColumn() noexcept override;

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
    void cascade_row(size_t row_ndx, CascadeState& state) const override;
    void cascade_all_rows(size_t num_rows, CascadeState& state) const override;
    void adjust_acc_insert_rows(size_t row_ndx, size_t num_rows) noexcept override;
    void adjust_acc_erase_row(size_t row_ndx) noexcept override;
    void adjust_acc_move_over(size_t from_row_ndx, size_t to_row_ndx) noexcept override;
    void adjust_acc_swap_rows(size_t row_ndx_1, size_t row_ndx_2) noexcept override;
    void adjust_acc_move_row(size_t from_ndx, size_t to_ndx) noexcept override;
    void adjust_acc_merge_rows(size_t old_row_ndx, size_t new_row_ndx) noexcept override;
    void adjust_acc_clear() noexcept override;
    void mark(int mask) noexcept override;
    void bump_link_origin_version() noexcept override;
    // Backlinks have no order.
    int compare_values(size_t row_1, size_t row_2) const noexcept override;
    void verify() const override {}
    void verify_in_table(const Table&, size_t) const override {}

    // --- ArrayParent: the lists' roots live in the cells ---

    void update_child_ref(size_t row_ndx, ref_type new_ref) override;
    ref_type get_child_ref(size_t row_ndx) const noexcept override;
    // The list a cell names, through the read layer: one the layer reads
    // as none refuses the walk or change that would follow it.
    ref_type checked_list_ref(size_t row_ndx) const;
    std::pair<ref_type, size_t> get_parent_info(size_t row_ndx) const noexcept override;

    // --- Pairing, by the table layer ---

    bool has_origin_table() const noexcept
    {
        return bool(m_origin_table);
    }
    Table& get_origin_table() const noexcept
    {
        return *m_origin_table;
    }
    // Bound once.
    void set_origin_table(Table& table) noexcept
    {
        TESSEL_ASSERT(!m_origin_table);
        m_origin_table.reset(&table);
    }
    LinkColumnBase& get_origin_column() const noexcept
    {
        return *m_origin_column;
    }
    void set_origin_column(LinkColumnBase& column) noexcept
    {
        m_origin_column = &column;
    }
    // The origin column's index in the origin table.
    size_t get_origin_column_index() const noexcept;

    // --- Reading ---

    size_t get_backlink_count(size_t row_ndx) const noexcept;
    // The origin row of the n-th backlink of a row, in the order the links
    // were made. A stored row past the origin column's reads as row 0 (npos
    // when the origin has no rows) and marks the transaction.
    size_t get_backlink(size_t row_ndx, size_t backlink_ndx) const noexcept;

    // --- Changes made by the origin side ---

    void add_backlink(size_t target_row_ndx, size_t origin_row_ndx);
    // The first backlink from the origin row goes.
    void remove_one_backlink(size_t target_row_ndx, size_t origin_row_ndx);
    // Every backlink of rows [0, num_rows) goes; the origin is not told.
    void remove_all_backlinks(size_t num_rows);
    // The first backlink from the old origin row now names the new one.
    void update_backlink(size_t target_row_ndx, size_t old_origin_row_ndx, size_t new_origin_row_ndx);
    void swap_backlinks(size_t target_row_ndx, size_t origin_row_ndx_1, size_t origin_row_ndx_2);

    // Whether a node of the column the transaction wrote, which the next
    // commit writes out, names a row at or past the origin's last. The
    // snapshot's own nodes are passed over: a commit leaves them as they
    // are, and their reads meet what they hold.
    bool written_origins_past_origin() const;

private:
    [[gnu::cold, gnu::noinline]] size_t origin_row_past_origin() const noexcept;
    TableRef m_origin_table;
    LinkColumnBase* m_origin_column = nullptr;

    // Calls f(origin_row) for every backlink of the row, in list order. The
    // list must not change meanwhile. A backlink past the origin table is
    // refused as damage.
    template <class F>
    void for_each_origin(size_t row_ndx, F&& f) const;
    // Appends the row's origins to out, sorted, each once.
    void collect_distinct_origins(size_t row_ndx, std::vector<size_t>& out) const;
    // Frees the row's list, if it has one; the cell is left as it is.
    void free_list(size_t row_ndx) noexcept;
    void mark_origin_table() noexcept;
    int64_t backlinked_cell(size_t target_row_ndx) const;
    size_t find_in_list(const IntegerColumn& list, size_t origin_row_ndx) const;
};

} // namespace tessel

#endif // TESSEL_COLUMN_BACKLINK_HPP
