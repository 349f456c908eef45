/*
 * Turns table, row and link-list accessors into index patches and looks those indexes up again in
 * another group. Row and link-list patches carry a table patch inside them, so both directions
 * pass through the table functions, which settle how a table is named. An import that succeeds
 * empties its slot, so a patch serves one import.
 */
#include <tessel/handover_patch.hpp>

#include <stdexcept>

#include <tessel/exceptions.hpp>
#include <tessel/group.hpp>
#include <tessel/link_view.hpp>
#include <tessel/table.hpp>
#include <tessel/util/assert.hpp>
#include <tessel/util/backtrace.hpp>

namespace tessel::_impl {

void export_table_for_handover(const Table* table, std::unique_ptr<TableHandoverPatch>& slot)
{
    // Emptied before anything can fail: a patch left half written would
    // name another table when imported.
    slot.reset();
    if (!table)
        return;
    auto patch = std::make_unique<TableHandoverPatch>();
    TESSEL_ASSERT(table->is_attached());
    // npos here means the table is not at group level, and the code below then tries to name it
    // through its parent.
    size_t table_ndx = table->get_group_level_index();
    if (table_ndx != npos) {
        patch->m_is_sub_table = false;
        patch->m_table_num = table_ndx;
        slot = std::move(patch);
        return;
    }
    size_t col_ndx = npos;
    const Table* parent = table->get_parent_table_ptr(&col_ndx);
    // The parent is tested first because col_ndx is still npos without one. A subtable in a column
    // of another type, such as mixed, is refused too.
    if (!parent || parent->get_column_type(col_ndx) != type_Table)
        throw util::ExceptionWithBacktrace<std::runtime_error>("Table handover failed: not a group level table");
    TESSEL_ASSERT(parent->is_attached());
    size_t parent_ndx = parent->get_group_level_index();
    // A patch has room for one table, one column and one row, so a subtable whose parent is itself
    // a subtable cannot be named.
    if (parent_ndx == npos)
        throw util::ExceptionWithBacktrace<std::runtime_error>(
            "Table handover failed: only first level subtables supported");
    patch->m_is_sub_table = true;
    patch->m_table_num = parent_ndx;
    patch->m_col_ndx = col_ndx;
    patch->m_row_ndx = table->get_parent_row_index();
    slot = std::move(patch);
}

TableRef import_table_from_handover(std::unique_ptr<TableHandoverPatch>& slot, Group& group)
{
    if (!slot)
        return TableRef();
    if (!group.is_attached())
        throw LogicError(LogicError::detached_accessor);
    // The index comes from another transaction, and this group may hold fewer tables: with 3
    // tables, 2 is the last index accepted.
    if (slot->m_table_num >= group.size())
        throw LogicError(LogicError::table_index_out_of_range);
    TableRef table(group.get_table_accessor(slot->m_table_num));
    if (slot->m_is_sub_table)
        table = table->get_subtable(slot->m_col_ndx, slot->m_row_ndx);
    // Emptied only after the lookups, so a throw above leaves the patch in the slot.
    slot.reset();
    return table;
}

void write_row_handover_patch(const Row& row, RowHandoverPatch& patch)
{
    // A detached row exports a null table, and the empty m_table is what later makes the import
    // side detach its row.
    export_table_for_handover(row.is_attached() ? row.get_table() : nullptr, patch.m_table);
    patch.m_row_ndx = row.get_index();
}

void apply_row_handover_patch(Row& row, RowHandoverPatch& patch, Group& group)
{
    // This consumes patch.m_table, so applying the same patch a second time would detach the row.
    TableRef table = import_table_from_handover(patch.m_table, group);
    if (table)
        row = Row(table.get(), patch.m_row_ndx);
    else
        row.detach();
}

void export_link_list_for_handover(const LinkView* list, std::unique_ptr<LinkListHandoverPatch>& slot)
{
    slot.reset();
    if (!list)
        return;
    auto patch = std::make_unique<LinkListHandoverPatch>();
    TESSEL_ASSERT(list->is_attached());
    // This throws for an origin table that no patch can name; the list's patch is still local
    // then, so the slot stays empty.
    export_table_for_handover(&list->get_origin_table(), patch->m_table);
    patch->m_col_ndx = list->get_origin_column_index();
    patch->m_row_ndx = list->get_origin_row_index();
    slot = std::move(patch);
}

LinkViewRef import_link_list_from_handover(std::unique_ptr<LinkListHandoverPatch>& slot, Group& group)
{
    if (!slot)
        return LinkViewRef();
    TableRef table = import_table_from_handover(slot->m_table, group);
    LinkViewRef list = table->get_linklist_mutable(slot->m_col_ndx, slot->m_row_ndx);
    slot.reset();
    return list;
}

} // namespace tessel::_impl
