/*
 * Passes row changes, marks and version bumps of the owner table on to the target table, and
 * decides which target rows a cascade removes. The list column drops the backlinks first, then
 * calls the check here for each link it follows; a scheduled row carries the cascade on through
 * its own table.
 */
#include <tessel/column_linkbase.hpp>

#include <algorithm>
#include <string>

#include <tessel/cascade_state.hpp>
#include <tessel/spec.hpp>
#include <tessel/table.hpp>

namespace tessel {

void LinkColumnBase::mark_target_table() noexcept
{
    // Does nothing until the table layer has bound a target.
    if (m_target_table)
        m_target_table->set_mark(true);
}

void LinkColumnBase::adjust_acc_insert_rows(size_t, size_t) noexcept
{
    mark_target_table();
}

void LinkColumnBase::adjust_acc_erase_row(size_t) noexcept
{
    mark_target_table();
}

void LinkColumnBase::adjust_acc_move_over(size_t, size_t) noexcept
{
    mark_target_table();
}

void LinkColumnBase::adjust_acc_swap_rows(size_t, size_t) noexcept
{
    mark_target_table();
}

void LinkColumnBase::adjust_acc_move_row(size_t, size_t) noexcept
{
    mark_target_table();
}

void LinkColumnBase::adjust_acc_clear() noexcept
{
    mark_target_table();
}

void LinkColumnBase::mark(int mask) noexcept
{
    // A mask of 1 stops here; 2 or 3 reaches the target.
    if ((mask & 2) != 0)
        mark_target_table();
}

void LinkColumnBase::bump_link_origin_version() noexcept
{
    if (m_target_table)
        m_target_table->bump_version(false);
}

void LinkColumnBase::refresh_accessor_tree(size_t new_col_ndx, const Spec& spec)
{
    IntegerColumn::refresh_accessor_tree(new_col_ndx, spec);
    // Another transaction may have changed the link type.
    m_is_weak = (spec.get_column_attr(new_col_ndx) & col_attr_StrongLinks) == 0;
}

void refuse_broken_links(Allocator& alloc, const char* what)
{
    alloc.refuse_damage(std::string("links and backlinks disagree: ") + what);
}

void LinkColumnBase::cascade_check_target(size_t target_table_ndx, size_t target_row_ndx,
                                          CascadeState& state) const
{
    // A link past the target table is damage; a cascade would remove a row
    // that is not there.
    if (target_row_ndx >= m_target_table->size())
        refuse_broken_links(get_alloc(), "a link names no row of the target table");
    CascadeRow target_row(target_table_ndx, target_row_ndx, false);
    // The rows stay sorted, so an equal entry sits just before i: with rows 2 and 5 of one table,
    // target 5 is found, while 3 goes in before 5.
    auto i = std::upper_bound(state.rows.begin(), state.rows.end(), target_row);
    // Already scheduled: its links were broken when it was.
    if (i != state.rows.begin() && i[-1] == target_row)
        return;
    // Counts what is left, so the caller must have removed its own backlink already.
    if (m_target_table->get_backlink_count(target_row_ndx, state.strong_only) != 0)
        return;
    // Inserted before going on, so that a cycle of links leading back here finds the row and ends.
    state.rows.insert(i, target_row);
    m_target_table->cascade_break_links_from_row(target_row_ndx, state);
}

} // namespace tessel
