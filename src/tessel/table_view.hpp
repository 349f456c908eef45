// What a table asks of the views registered with it: to follow every row
// change, and to let go of the table when it detaches. A view registers
// itself when it gets its table; the table calls these with its accessor
// mutex held.
#ifndef TESSEL_TABLE_VIEW_HPP
#define TESSEL_TABLE_VIEW_HPP

#include <cstddef>

#include <tessel/table_ref.hpp>

namespace tessel {

// The base of every table view: the table it lists rows of, counted. Owned by
// its user; used by one thread at a time.
class TableViewBase {
public:
    virtual ~TableViewBase() noexcept = default;

    bool is_attached() const noexcept
    {
        return bool(m_table);
    }
    Table* get_parent() const noexcept
    {
        return m_table.get();
    }

    virtual void adjust_after_insert_rows(size_t row_ndx, size_t num_rows) = 0;
    virtual void adjust_after_erase_row(size_t row_ndx) = 0;
    // Row `to` was removed and the last row `from` moved into its place.
    virtual void adjust_after_move_last_over(size_t from_row_ndx, size_t to_row_ndx) = 0;
    virtual void adjust_after_swap_rows(size_t row_ndx_1, size_t row_ndx_2) = 0;
    // Row `from` now sits at `to`; the rows between shifted by one.
    virtual void adjust_after_move_row(size_t from_row_ndx, size_t to_row_ndx) = 0;
    virtual void adjust_after_clear() = 0;

protected:
    TableViewBase() noexcept = default;

    TableRef m_table;

    friend class Table;
};

} // namespace tessel

#endif // TESSEL_TABLE_VIEW_HPP
