/*
 * Keeps the two sides of a link in step: the origin row's cell, which holds 0 for no link or the
 * target row plus one, and the backlink column, which names the origin rows of a target. Changes
 * made from the origin side read the old cell first, adjust the backlinks by it, and only then
 * write or move the cell. Calls that start from the target side, such as nullify_link and
 * swap_link, write the cell alone and leave the backlinks to their caller. The cascade calls
 * remove backlinks and pass targets on for checking, but leave the cells as they were.
 */
#include <tessel/column_link.hpp>

#include <tessel/cascade_state.hpp>
#include <tessel/column_backlink.hpp>
#include <tessel/replication.hpp>
#include <tessel/table.hpp>

namespace tessel {

LinkColumn::~LinkColumn() noexcept = default;

bool LinkColumn::is_target_row(size_t target_row_ndx) const noexcept
{
    // Without a target accessor (a column being set up) there is nothing
    // to bound the link by.
    if (!has_target_table() || target_row_ndx < get_target_table().size())
        return true;
    get_alloc().note_damage();
    return false;
}

size_t LinkColumn::set_link(size_t row_ndx, size_t target_row_ndx)
{
    int64_t old_value = get(row_ndx);
    // Target row 4 is stored as 5; npos wraps to 0, the null link. The subtraction in the returns
    // undoes this, so an old null comes back as npos.
    int64_t new_value = int64_t(target_row_ndx + 1);
    if (old_value == new_value) {
        // The old link may be the stand-in of a damaged read, which the
        // change then never reaches to refuse.
        get_alloc().report_damage_met();
        return size_t(old_value) - 1;
    }
    if (old_value != 0)
        m_backlink_column->remove_one_backlink(size_t(old_value) - 1, row_ndx);
    set(row_ndx, new_value);
    if (target_row_ndx != npos)
        m_backlink_column->add_backlink(target_row_ndx, row_ndx);
    return size_t(old_value) - 1;
}

// The cell keeps its old value, so the caller must overwrite or remove it afterwards.
void LinkColumn::drop_backlink(size_t row_ndx)
{
    int64_t value = get(row_ndx);
    if (value != 0)
        m_backlink_column->remove_one_backlink(size_t(value) - 1, row_ndx);
}

void LinkColumn::insert_rows(size_t row_ndx, size_t num_rows_to_insert, size_t prior_num_rows, bool insert_nulls)
{
    TESSEL_ASSERT(row_ndx <= prior_num_rows);
    TESSEL_ASSERT(insert_nulls);
    // Highest first, so that a renumbered backlink never meets one still to
    // be renumbered.
    for (size_t r = prior_num_rows; r-- > row_ndx;) {
        // Inserting one row at 1 of 3 turns row 2 into 3, then row 1 into 2. The other way round,
        // row 1 would become 2 while the real 2 still waited, possibly under the same target.
        int64_t value = get(r);
        if (value != 0)
            m_backlink_column->update_backlink(size_t(value) - 1, r, r + num_rows_to_insert);
    }
    // The cells move last because the loop reads them at their old positions. The flag is false
    // since a null link is the integer 0, not an integer null.
    IntegerColumn::insert_rows(row_ndx, num_rows_to_insert, prior_num_rows, false);
}

void LinkColumn::erase_rows(size_t row_ndx, size_t num_rows_to_erase, size_t prior_num_rows,
                            bool broken_reciprocal_backlinks)
{
    TESSEL_ASSERT(num_rows_to_erase <= prior_num_rows);
    TESSEL_ASSERT(row_ndx <= prior_num_rows - num_rows_to_erase);
    if (!broken_reciprocal_backlinks) {
        for (size_t i = 0; i < num_rows_to_erase; ++i)
            drop_backlink(row_ndx + i);
    }
    // Here the lowest goes first: erasing 2 rows at 1 of 5 turns row 3 into 1 and row 4 into 2,
    // each number already given up.
    for (size_t j = row_ndx + num_rows_to_erase; j < prior_num_rows; ++j) {
        int64_t value = get(j);
        if (value != 0)
            m_backlink_column->update_backlink(size_t(value) - 1, j, j - num_rows_to_erase);
    }
    IntegerColumn::erase_rows(row_ndx, num_rows_to_erase, prior_num_rows, broken_reciprocal_backlinks);
}

void LinkColumn::move_last_row_over(size_t row_ndx, size_t prior_num_rows, bool broken_reciprocal_backlinks)
{
    // Checked before the row's cell is read: past the end there is no cell.
    TESSEL_ASSERT(row_ndx < prior_num_rows);
    if (!broken_reciprocal_backlinks)
        drop_backlink(row_ndx);
    size_t last_row_ndx = prior_num_rows - 1;
    // When the row is itself the last, nothing takes its place and no backlink needs a new number.
    if (row_ndx != last_row_ndx) {
        int64_t value = get(last_row_ndx);
        if (value != 0)
            m_backlink_column->update_backlink(size_t(value) - 1, last_row_ndx, row_ndx);
    }
    IntegerColumn::move_last_over(row_ndx, last_row_ndx);
}

void LinkColumn::clear(size_t, bool broken_reciprocal_backlinks)
{
    // The backlink column serves this column alone.
    if (!broken_reciprocal_backlinks)
        m_backlink_column->remove_all_backlinks(m_target_table->size());
    IntegerColumn::clear();
}

void LinkColumn::swap_rows(size_t row_ndx_1, size_t row_ndx_2)
{
    int64_t value_1 = get(row_ndx_1);
    int64_t value_2 = get(row_ndx_2);
    // Both calls are made when the two link one target: the second undoes
    // the first, which is right.
    if (value_1 != 0)
        m_backlink_column->swap_backlinks(size_t(value_1) - 1, row_ndx_1, row_ndx_2);
    if (value_2 != 0)
        m_backlink_column->swap_backlinks(size_t(value_2) - 1, row_ndx_1, row_ndx_2);
    set(row_ndx_1, value_2);
    set(row_ndx_2, value_1);
}

void LinkColumn::cascade_row(size_t row_ndx, CascadeState& state) const
{
    int64_t value = get(row_ndx);
    if (value == 0)
        return;
    size_t target_row_ndx = size_t(value) - 1;
    m_backlink_column->remove_one_backlink(target_row_ndx, row_ndx);
    // The backlink is gone by now in each case; these returns only skip the check of the target.
    if (m_is_weak && state.strong_only)
        return;
    if (m_target_table.get() == state.stop_table)
        return;
    cascade_check_target(m_target_table->get_group_level_index(), target_row_ndx, state);
}

void LinkColumn::cascade_all_rows(size_t num_rows, CascadeState& state) const
{
    m_backlink_column->remove_all_backlinks(m_target_table->size());
    // Weak links end here whatever strong_only says, unlike in cascade_row.
    if (m_is_weak)
        return;
    if (m_target_table.get() == state.stop_table)
        return;
    size_t target_table_ndx = m_target_table->get_group_level_index();
    // Rows that share a target have it checked once for each of them, after all their backlinks
    // are gone.
    for (size_t i = 0; i < num_rows; ++i) {
        int64_t value = get(i);
        if (value != 0)
            cascade_check_target(target_table_ndx, size_t(value) - 1, state);
    }
}

void LinkColumn::nullify_link(size_t row_ndx, size_t old_target_row_ndx)
{
    // Comes before the replication call, so that a mismatch is met before anything is logged or
    // written.
    check_backlinked(row_ndx, old_target_row_ndx);
    if (Replication* repl = get_alloc().get_replication())
        repl->nullify_link(*m_owner_table, m_column_ndx, row_ndx);
    set(row_ndx, 0);
}

void LinkColumn::update_link(size_t row_ndx, size_t old_target_row_ndx, size_t new_target_row_ndx)
{
    check_backlinked(row_ndx, old_target_row_ndx);
    set(row_ndx, int64_t(new_target_row_ndx + 1));
}

// A backlink names the row; the row's link is the one it says.
void LinkColumn::check_backlinked(size_t row_ndx, size_t target_row_ndx) const
{
    if (get(row_ndx) != int64_t(target_row_ndx + 1))
        refuse_broken_links(get_alloc(), "a backlink names a row that does not link there");
}

// The cell is read once and at most one branch runs, so a swap cannot undo itself. With targets 3
// and 8, a cell of 4 becomes 9 and a cell of 9 becomes 4; other values stay.
void LinkColumn::swap_link(size_t row_ndx, size_t target_row_ndx_1, size_t target_row_ndx_2)
{
    int64_t value = get(row_ndx);
    if (value == int64_t(target_row_ndx_1 + 1))
        set(row_ndx, int64_t(target_row_ndx_2 + 1));
    else if (value == int64_t(target_row_ndx_2 + 1))
        set(row_ndx, int64_t(target_row_ndx_1 + 1));
}

} // namespace tessel
