// The hand-over patches of table, row and link-list accessors: the indexes
// that name an accessor of one transaction so that another transaction of the
// same file can find the same table, row or list again. Patches are plain
// data, made in the exporting transaction and consumed in the importing one;
// neither step touches the other transaction's accessors.
#ifndef TESSEL_HANDOVER_PATCH_HPP
#define TESSEL_HANDOVER_PATCH_HPP

#include <cstddef>
#include <memory>

#include <tessel/row.hpp>
#include <tessel/row_indexes.hpp>
#include <tessel/table_ref.hpp>

namespace tessel {

class Group;
class LinkView;
using LinkViewRef = std::shared_ptr<LinkView>;

// A group-level table by its index, or a subtable held directly in a subtable
// column of a group-level table by that table's index, the column and the row.
struct TableHandoverPatch {
    bool m_is_sub_table = false;
    size_t m_table_num = 0;
    size_t m_col_ndx = 0;
    size_t m_row_ndx = 0;
};

using TableAccessorHandoverPatch = TableHandoverPatch;

// A row by its table's patch (null for a detached row accessor) and index.
struct RowHandoverPatch {
    std::unique_ptr<TableHandoverPatch> m_table;
    size_t m_row_ndx = 0;
};

using RowAccessorHandoverPatch = RowHandoverPatch;

// A link list by its origin table, column and row.
struct LinkListHandoverPatch {
    std::unique_ptr<TableHandoverPatch> m_table;
    size_t m_col_ndx = 0;
    size_t m_row_ndx = 0;
};

namespace _impl {

// Writes the patch naming the table into the slot, or empties the slot for
// null. A table that no index path reaches throws a runtime error: "Table
// handover failed: not a group level table" or "Table handover failed: only
// first level subtables supported"; the slot is then empty.
void export_table_for_handover(const Table* table, std::unique_ptr<TableHandoverPatch>& slot);
// The table the slot names in the group, or null for an empty slot; consumes
// the patch. A detached group throws LogicError detached_accessor.
TableRef import_table_from_handover(std::unique_ptr<TableHandoverPatch>& slot, Group& group);

void write_row_handover_patch(const Row& row, RowHandoverPatch& patch);
// Binds the row accessor to the row the patch names in the group (detached
// when it names no table).
void apply_row_handover_patch(Row& row, RowHandoverPatch& patch, Group& group);

// Empties the slot for a null list.
void export_link_list_for_handover(const LinkView* list, std::unique_ptr<LinkListHandoverPatch>& slot);
LinkViewRef import_link_list_from_handover(std::unique_ptr<LinkListHandoverPatch>& slot, Group& group);

} // namespace _impl

} // namespace tessel

#endif // TESSEL_HANDOVER_PATCH_HPP
