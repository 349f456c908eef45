// Carrying a group's live accessors to another snapshot by replaying the
// transaction logs in between. The data is already in the new snapshot; the
// replay only renumbers what accessors cache and marks the tables whose refs
// may have moved, which rebuild once the new top array is attached.
//
// The logs come from the file: every operand is checked against the
// accessors before it moves them, and before any accessor reads the new
// snapshot, every table the replay touched is compared with it. A log whose
// operand fails is refused with BadTransactLog; a snapshot that fails the
// comparison is the file's damage, InvalidDatabase naming the file.
#include <tessel/group.hpp>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <map>
#include <typeinfo>
#include <vector>

#include <tessel/column.hpp>
#include <tessel/column_backlink.hpp>
#include <tessel/column_basic.hpp>
#include <tessel/column_binary.hpp>
#include <tessel/column_link.hpp>
#include <tessel/column_linklist.hpp>
#include <tessel/column_mixed.hpp>
#include <tessel/column_string.hpp>
#include <tessel/column_string_enum.hpp>
#include <tessel/column_table.hpp>
#include <tessel/column_timestamp.hpp>
#include <tessel/descriptor.hpp>
#include <tessel/image_check.hpp>
#include <tessel/impl/transact_log.hpp>
#include <tessel/spec.hpp>
#include <tessel/tree_compare.hpp>
#include <tessel/util/assert.hpp>

namespace tessel {

namespace {

class InsertColumnUpdater : public Table::AccessorUpdater {
public:
    explicit InsertColumnUpdater(size_t col_ndx) noexcept
        : m_col_ndx(col_ndx)
    {
    }
    bool update(Table& table) override
    {
        size_t num_slots = table.num_column_accessor_slots();
        if (num_slots != npos && m_col_ndx > num_slots)
            return false;
        table.insert_column_accessor_slot(m_col_ndx);
        table.mark_columns_from(m_col_ndx + 1);
        return true;
    }
    void update_parent(Table&) override {}

private:
    size_t m_col_ndx;
};

class EraseColumnUpdater : public Table::AccessorUpdater {
public:
    explicit EraseColumnUpdater(size_t col_ndx) noexcept
        : m_col_ndx(col_ndx)
    {
    }
    bool update(Table& table) override
    {
        size_t num_slots = table.num_column_accessor_slots();
        if (num_slots != npos && m_col_ndx >= num_slots)
            return false;
        table.erase_column_accessor_slot(m_col_ndx);
        table.mark_columns_from(m_col_ndx);
        return true;
    }
    void update_parent(Table&) override {}

private:
    size_t m_col_ndx;
};

class MarkDirtyUpdater : public Table::AccessorUpdater {
public:
    bool update(Table& table) override
    {
        table.set_mark(true);
        return true;
    }
    void update_parent(Table& table) override
    {
        table.set_mark(true);
    }
};

// Whether a column accessor can be refreshed as a column of the stored type:
// refreshing one of another kind would read the column's nodes as what they
// are not.
bool accessor_fits(const ColumnBase& col, ColumnType type, bool nullable)
{
    const std::type_info& kind = typeid(col);
    switch (type) {
        case col_type_Int:
        case col_type_Bool:
        case col_type_OldDateTime:
            return kind == (nullable ? typeid(IntNullColumn) : typeid(IntegerColumn));
        case col_type_String:
        case col_type_StringEnum:
            // The refresh turns one into the other.
            return (kind == typeid(StringColumn) || kind == typeid(StringEnumColumn)) && col.is_nullable() == nullable;
        case col_type_Binary:
            return kind == typeid(BinaryColumn) && col.is_nullable() == nullable;
        case col_type_Timestamp:
            return kind == typeid(TimestampColumn) && col.is_nullable() == nullable;
        case col_type_Table:
            return kind == typeid(SubtableColumn);
        case col_type_Mixed:
            return kind == typeid(MixedColumn);
        case col_type_Float:
            return kind == typeid(FloatColumn);
        case col_type_Double:
            return kind == typeid(DoubleColumn);
        case col_type_Link:
            return kind == typeid(LinkColumn);
        case col_type_LinkList:
            return kind == typeid(LinkListColumn);
        case col_type_BackLink:
            return kind == typeid(BacklinkColumn);
        default:
            return false;
    }
}

std::atomic<size_t> g_nodes_compared{0};

// A writer that moves an unchanged node copies it whole; its children,
// moved too or not, hold the same again. A tree deeper than max_depth
// loops: damage.
_impl::TreesCompared compare_nodes(const SlabAlloc& alloc, ref_type old_ref, ref_type new_ref, size_t& budget,
                                   size_t depth)
{
    using _impl::TreesCompared;
    constexpr size_t max_depth = 64;
    if (old_ref == new_ref)
        return TreesCompared::same;
    if (budget == 0)
        return TreesCompared::over_budget;
    --budget;
    g_nodes_compared.fetch_add(1, std::memory_order_relaxed);
    size_t end = alloc.get_baseline();
    if (depth > max_depth || node_fault(alloc, old_ref, end) || node_fault(alloc, new_ref, end))
        return TreesCompared::differ;
    const char* a = alloc.translate(old_ref);
    const char* b = alloc.translate(new_ref);
    size_t size = Array::get_size_from_header(a);
    bool refs = Array::get_hasrefs_from_header(a);
    if (size != Array::get_size_from_header(b) || refs != Array::get_hasrefs_from_header(b) ||
        Array::get_is_inner_bptree_node_from_header(a) != Array::get_is_inner_bptree_node_from_header(b) ||
        Array::get_context_flag_from_header(a) != Array::get_context_flag_from_header(b))
        return TreesCompared::differ;
    if (!refs) {
        // Copied as it was, width and all.
        size_t bytes = Array::get_byte_size_from_header(a);
        bool same = Array::get_wtype_from_header(a) == Array::get_wtype_from_header(b) &&
                    Array::get_width_from_header(a) == Array::get_width_from_header(b) &&
                    bytes == Array::get_byte_size_from_header(b) &&
                    std::memcmp(a + Array::header_size, b + Array::header_size, bytes - Array::header_size) == 0;
        return same ? TreesCompared::same : TreesCompared::differ;
    }
    // A parent of moved children may have grown wider for their refs.
    for (size_t i = 0; i < size; ++i) {
        int64_t x = Array::get(a, i);
        int64_t y = Array::get(b, i);
        if (x == y)
            continue;
        if (x == 0 || y == 0 || (x & 1) != 0 || (y & 1) != 0)
            return TreesCompared::differ;
        // Each held to the snapshot by node_fault below.
        TreesCompared below = compare_nodes(alloc, StoredRef(uint64_t(x)).unchecked(),
                                            StoredRef(uint64_t(y)).unchecked(), budget, depth + 1);
        if (below != TreesCompared::same)
            return below;
    }
    return TreesCompared::same;
}

} // namespace

namespace _impl {

TreesCompared compare_trees(const SlabAlloc& alloc, ref_type old_ref, ref_type new_ref, size_t& budget)
{
    return compare_nodes(alloc, old_ref, new_ref, budget, 0);
}

size_t trees_nodes_compared() noexcept
{
    return g_nodes_compared.load(std::memory_order_relaxed);
}

} // namespace _impl

// The parser's handler during an advance. Holds the selected table and
// descriptor only while the replay runs; the group's thread.
class Group::TransactAdvancer : public _impl::NullInstructionObserver {
public:
    TransactAdvancer(Group& group, bool& schema_changed) noexcept
        : m_group(group)
        , m_schema_changed(schema_changed)
    {
    }

    bool insert_table(size_t table_ndx, size_t prior_num_tables, StringData)
    {
        flush_erasures();
        unselect();
        if (table_ndx > prior_num_tables)
            return false;
        std::vector<Table*>& accessors = m_group.m_table_accessors;
        if (!accessors.empty()) {
            if (accessors.size() != prior_num_tables)
                return false;
            accessors.insert(accessors.begin() + ptrdiff_t(table_ndx), nullptr);
            mark_tables_from(table_ndx + 1);
        }
        m_schema_changed = true;
        return true;
    }

    bool erase_table(size_t table_ndx, size_t prior_num_tables)
    {
        flush_erasures();
        // A selection may hold the table: it goes before the accessor.
        unselect();
        if (table_ndx >= prior_num_tables)
            return false;
        std::vector<Table*>& accessors = m_group.m_table_accessors;
        if (!accessors.empty()) {
            if (accessors.size() != prior_num_tables)
                return false;
            if (Table* table = accessors[table_ndx]) {
                m_rows.erase(table);
                accessors.erase(accessors.begin() + ptrdiff_t(table_ndx));
                table->detach();
                _impl::unbind_table_ref(table);
            }
            else {
                accessors.erase(accessors.begin() + ptrdiff_t(table_ndx));
            }
            mark_tables_from(table_ndx);
        }
        m_schema_changed = true;
        return true;
    }

    bool rename_table(size_t table_ndx, StringData)
    {
        flush_erasures();
        unselect();
        if (!m_group.m_table_accessors.empty() && table_ndx >= m_group.m_table_accessors.size())
            return false;
        m_schema_changed = true;
        return true;
    }

    bool select_table(size_t group_level_ndx, int levels, const size_t* path)
    {
        if (levels > 0 || m_selected_subtable)
            flush_erasures();
        m_selected_subtable = false;
        unselect();
        std::vector<Table*>& accessors = m_group.m_table_accessors;
        if (accessors.empty())
            return true;
        if (group_level_ndx >= accessors.size())
            return false;
        Table* table = accessors[group_level_ndx];
        if (!table)
            return true;
        table->set_mark(true);
        TableRef current(table);
        for (int i = 0; i < levels; ++i) {
            size_t col_ndx = path[2 * i];
            size_t row_ndx = path[2 * i + 1];
            auto [num_rows, known] = rows_of(*current);
            if (!column_fits(*current, col_ndx) || (known && row_ndx >= num_rows))
                return false;
            TableRef subtable = current->get_subtable_accessor(col_ndx, row_ndx);
            if (!subtable)
                return true;
            subtable->set_mark(true);
            current = std::move(subtable);
        }
        Rows& rows = rows_entry(*current);
        m_selected = &rows;
        m_rows_of_selected = rows.known ? &rows.count : nullptr;
        m_selected_subtable = levels > 0;
        m_table = std::move(current);
        return true;
    }

    bool select_descriptor(int levels, const size_t* path)
    {
        flush_erasures();
        m_desc.reset();
        m_desc_path.clear();
        if (!m_table)
            return true;
        // Only a group-level table's descriptors are selected.
        if (!m_table->is_attached() || m_table->has_shared_type())
            return false;
        // The parser reuses its buffer for later paths.
        m_desc_path.assign(path, path + levels);
        if (DescriptorRef desc = m_table->m_descriptor.lock()) {
            for (int i = 0; i < levels && desc; ++i)
                desc = desc->find_cached_subdescriptor(path[i]);
            m_desc = std::move(desc);
        }
        MarkDirtyUpdater updater;
        return update_along_path(updater);
    }

    bool insert_column(size_t col_ndx, DataType, StringData, bool)
    {
        flush_erasures();
        if (m_table) {
            InsertColumnUpdater updater(col_ndx);
            if (!update_along_path(updater))
                return false;
        }
        if (m_desc)
            m_desc->shift_cached_subdescriptors(col_ndx);
        m_schema_changed = true;
        return true;
    }

    bool insert_link_column(size_t col_ndx, DataType, StringData, size_t target_table_ndx, size_t backlink_col_ndx)
    {
        flush_erasures();
        if (!table_index_fits(target_table_ndx))
            return false;
        // Only group-level tables link.
        if (m_table && (m_table->has_shared_type() || !m_desc_path.empty()))
            return false;
        if (m_table) {
            InsertColumnUpdater updater(col_ndx);
            if (!update_along_path(updater))
                return false;
        }
        // The target gains its backlink column whether or not the origin
        // has an accessor; the origin's new column is counted when they are
        // one table.
        Table* target = table_accessor(target_table_ndx);
        if (target && target->m_columns.is_attached() && backlink_col_ndx > target->m_cols.size())
            return false;
        if (target) {
            target->insert_column_accessor_slot(backlink_col_ndx);
            target->set_mark(true);
        }
        if (m_desc)
            m_desc->shift_cached_subdescriptors(col_ndx);
        m_schema_changed = true;
        return true;
    }

    bool erase_column(size_t col_ndx)
    {
        flush_erasures();
        if (m_table) {
            EraseColumnUpdater updater(col_ndx);
            if (!update_along_path(updater))
                return false;
        }
        if (m_desc)
            m_desc->drop_cached_subdescriptor(col_ndx);
        m_schema_changed = true;
        return true;
    }

    bool erase_link_column(size_t col_ndx, size_t target_table_ndx, size_t backlink_col_ndx)
    {
        flush_erasures();
        if (!table_index_fits(target_table_ndx))
            return false;
        if (m_table && (m_table->has_shared_type() || !m_desc_path.empty()))
            return false;
        if (Table* target = table_accessor(target_table_ndx)) {
            if (target->m_columns.is_attached()) {
                if (backlink_col_ndx >= target->m_cols.size())
                    return false;
                ColumnBase* backlinks = target->m_cols[backlink_col_ndx];
                if (backlinks && typeid(*backlinks) != typeid(BacklinkColumn))
                    return false;
            }
            target->erase_column_accessor_slot(backlink_col_ndx);
            target->set_mark(true);
        }
        return erase_column(col_ndx);
    }

    bool rename_column(size_t col_ndx, StringData)
    {
        flush_erasures();
        if (!descriptor_column_fits(col_ndx))
            return false;
        m_schema_changed = true;
        return true;
    }

    bool add_search_index(size_t col_ndx)
    {
        return descriptor_column_fits(col_ndx);
    }

    bool remove_search_index(size_t col_ndx)
    {
        return descriptor_column_fits(col_ndx);
    }

    bool set_link_type(size_t col_ndx, LinkType)
    {
        return cell_fits<LinkColumnBase>(col_ndx, 0, false);
    }

    bool insert_empty_rows(size_t row_ndx, size_t num_rows, size_t prior_num_rows, bool unordered)
    {
        flush_selected_erasures();
        if (!m_table)
            return true;
        if (row_ndx > prior_num_rows || num_rows > max_rows - prior_num_rows || !prior_rows_fit(prior_num_rows))
            return false;
        if (unordered && num_rows > 1)
            return false;
        if (m_rows_of_selected)
            *m_rows_of_selected = prior_num_rows + num_rows;
        if (unordered) {
            // The row that stood at row_ndx went to the end.
            if (num_rows == 1)
                m_table->adjust_accessors_move_over(row_ndx, prior_num_rows);
        }
        else {
            m_table->adjust_accessors_insert_rows(row_ndx, num_rows);
        }
        return true;
    }

    bool erase_rows(size_t row_ndx, size_t num_rows, size_t prior_num_rows, bool unordered)
    {
        if (!m_table)
            return true;
        if (num_rows > prior_num_rows || row_ndx > prior_num_rows - num_rows || !prior_rows_fit(prior_num_rows))
            return false;
        if (unordered && num_rows > 1)
            return false;
        if (m_rows_of_selected)
            *m_rows_of_selected = prior_num_rows - num_rows;
        // Moving the last row over itself is an erasure at the end: it joins
        // the run of erasures, so that taking back a write that appended many
        // rows one at a time (as rows with a primary key are) reaches the
        // accessors once, not once per row.
        if (unordered && num_rows == 1 && row_ndx == prior_num_rows - 1)
            unordered = false;
        if (unordered) {
            flush_selected_erasures();
            if (num_rows == 1)
                m_table->adjust_accessors_move_over(prior_num_rows - 1, row_ndx);
        }
        else if (num_rows > 0) {
            Rows& run = *m_selected;
            bool adjoins =
                run.erase_count != 0 && (row_ndx + num_rows == run.erase_begin || row_ndx == run.erase_begin);
            if (!adjoins) {
                flush_erasures(run);
                run.erase_begin = row_ndx;
            }
            run.erase_begin = std::min(run.erase_begin, row_ndx);
            run.erase_count += num_rows;
            return true;
        }
        else {
            flush_selected_erasures();
            m_table->mark_all_columns();
        }
        return true;
    }

    bool swap_rows(size_t row_ndx_1, size_t row_ndx_2)
    {
        flush_selected_erasures();
        if (!m_table)
            return true;
        if (!row_fits(row_ndx_1) || !row_fits(row_ndx_2))
            return false;
        m_table->adjust_accessors_swap_rows(row_ndx_1, row_ndx_2);
        return true;
    }

    bool move_row(size_t from_ndx, size_t to_ndx)
    {
        flush_selected_erasures();
        if (!m_table)
            return true;
        if (!row_fits(from_ndx) || !row_fits(to_ndx))
            return false;
        m_table->adjust_accessors_move_row(from_ndx, to_ndx);
        return true;
    }

    bool merge_rows(size_t row_ndx, size_t new_row_ndx)
    {
        flush_selected_erasures();
        if (!m_table)
            return true;
        if (!row_fits(row_ndx) || !row_fits(new_row_ndx))
            return false;
        m_table->adjust_accessors_merge_rows(row_ndx, new_row_ndx);
        return true;
    }

    bool clear_table(size_t prior_num_rows)
    {
        flush_selected_erasures();
        if (!m_table)
            return true;
        if (!prior_rows_fit(prior_num_rows))
            return false;
        if (m_rows_of_selected)
            *m_rows_of_selected = 0;
        m_table->adjust_accessors_clear();
        return true;
    }

    bool add_row_with_key(size_t row_ndx, size_t prior_num_rows, size_t key_col_ndx, int64_t)
    {
        if (!m_table)
            return true;
        // The row is appended.
        if (row_ndx != prior_num_rows || prior_num_rows == max_rows || !prior_rows_fit(prior_num_rows) ||
            !column_fits(*m_table, key_col_ndx))
            return false;
        flush_selected_erasures();
        if (m_rows_of_selected)
            *m_rows_of_selected = prior_num_rows + 1;
        return true;
    }

    bool set_int(size_t col_ndx, size_t row_ndx, int64_t, _impl::Instruction variant, size_t prior_num_rows)
    {
        return set_cell(col_ndx, row_ndx, variant, prior_num_rows);
    }
    bool set_bool(size_t col_ndx, size_t row_ndx, bool, _impl::Instruction variant, size_t prior_num_rows)
    {
        return set_cell(col_ndx, row_ndx, variant, prior_num_rows);
    }
    bool set_float(size_t col_ndx, size_t row_ndx, float, _impl::Instruction variant, size_t prior_num_rows)
    {
        return set_cell(col_ndx, row_ndx, variant, prior_num_rows);
    }
    bool set_double(size_t col_ndx, size_t row_ndx, double, _impl::Instruction variant, size_t prior_num_rows)
    {
        return set_cell(col_ndx, row_ndx, variant, prior_num_rows);
    }
    bool set_string(size_t col_ndx, size_t row_ndx, StringData, _impl::Instruction variant, size_t prior_num_rows)
    {
        return set_cell(col_ndx, row_ndx, variant, prior_num_rows);
    }
    bool set_binary(size_t col_ndx, size_t row_ndx, BinaryData, _impl::Instruction variant, size_t prior_num_rows)
    {
        return set_cell(col_ndx, row_ndx, variant, prior_num_rows);
    }
    bool set_olddatetime(size_t col_ndx, size_t row_ndx, OldDateTime, _impl::Instruction variant,
                         size_t prior_num_rows)
    {
        return set_cell(col_ndx, row_ndx, variant, prior_num_rows);
    }
    bool set_timestamp(size_t col_ndx, size_t row_ndx, Timestamp, _impl::Instruction variant, size_t prior_num_rows)
    {
        return set_cell(col_ndx, row_ndx, variant, prior_num_rows);
    }
    bool set_null(size_t col_ndx, size_t row_ndx, _impl::Instruction variant, size_t prior_num_rows)
    {
        return set_cell(col_ndx, row_ndx, variant, prior_num_rows);
    }
    bool add_int(size_t col_ndx, size_t row_ndx, int64_t)
    {
        return cell_fits<ColumnBase>(col_ndx, row_ndx);
    }
    bool insert_substring(size_t col_ndx, size_t row_ndx, size_t, StringData)
    {
        return cell_fits<ColumnBase>(col_ndx, row_ndx);
    }
    bool erase_substring(size_t col_ndx, size_t row_ndx, size_t, size_t)
    {
        return cell_fits<ColumnBase>(col_ndx, row_ndx);
    }
    bool nullify_link(size_t col_ndx, size_t row_ndx, size_t target_table_ndx)
    {
        return table_index_fits(target_table_ndx) && cell_fits<LinkColumnBase>(col_ndx, row_ndx);
    }

    bool set_table(size_t col_ndx, size_t row_ndx, _impl::Instruction variant, size_t prior_num_rows)
    {
        flush_selected_erasures();
        if (!set_fits(col_ndx, row_ndx, variant, prior_num_rows))
            return false;
        if (!m_table)
            return true;
        // A mixed cell's new subtable has a spec of its own, which the old
        // one's accessor does not describe.
        if (drop_mixed_subtable(col_ndx, row_ndx))
            return true;
        if (TableRef subtable = m_table->get_subtable_accessor(col_ndx, row_ndx)) {
            subtable->set_mark(true);
            subtable->adjust_accessors_clear_subtable();
            // The new subtable may hold rows: its count is the snapshot's.
            rows_entry(*subtable).known = false;
        }
        return true;
    }

    bool set_mixed(size_t col_ndx, size_t row_ndx, const Mixed&, _impl::Instruction variant, size_t prior_num_rows)
    {
        flush_selected_erasures();
        if (!set_fits(col_ndx, row_ndx, variant, prior_num_rows))
            return false;
        if (m_table)
            m_table->drop_subtable_accessor(col_ndx, row_ndx);
        return true;
    }

    bool set_link(size_t col_ndx, size_t row_ndx, size_t, size_t target_table_ndx, _impl::Instruction variant,
                  size_t prior_num_rows)
    {
        if (!table_index_fits(target_table_ndx) || !set_fits(col_ndx, row_ndx, variant, prior_num_rows) ||
            !cell_fits<LinkColumnBase>(col_ndx, row_ndx))
            return false;
        mark_link_target(col_ndx);
        return true;
    }

    bool select_link_list(size_t col_ndx, size_t row_ndx, size_t target_table_ndx)
    {
        if (!table_index_fits(target_table_ndx) || !cell_fits<LinkListColumn>(col_ndx, row_ndx))
            return false;
        mark_link_target(col_ndx);
        return true;
    }

    // Reaches the accessors with every table's removals still waiting;
    // called once the whole log has been read.
    void flush_erasures() noexcept
    {
        for (auto& entry : m_rows)
            flush_erasures(entry.second);
    }

    // The selected table's removals still waiting.
    void flush_selected_erasures() noexcept
    {
        if (m_selected)
            flush_erasures(*m_selected);
    }

    // Whether every table accessor that the replay touched describes the
    // snapshot that the group is now attached to: the accessors, not yet
    // refreshed, must not read it otherwise. Tables the replay did not mark
    // are where they were; marked ones have the snapshot's columns, of the
    // kinds of their column accessors, and as many rows as the replay left
    // them; cached subtables likewise, one level down at a time.
    bool accessors_describe_snapshot() const
    {
        const Group& group = m_group;
        const std::vector<Table*>& accessors = group.m_table_accessors;
        size_t num_tables = group.m_tables.is_attached() ? group.m_tables.size() : 0;
        if (!accessors.empty() && accessors.size() != num_tables)
            return false;
        for (size_t i = 0; i < accessors.size(); ++i) {
            Table* table = accessors[i];
            if (!table)
                continue;
            ref_type ref = group.m_tables.checked_ref(i);
            if (!table->is_marked()) {
                // Untouched, it reads the same nodes, or the same nodes
                // copied elsewhere, read there anew.
                if (table->m_top.get_ref() == ref)
                    continue;
                switch (compare_moved(table->m_top.get_ref(), ref)) {
                    case _impl::TreesCompared::differ:
                        return false;
                    case _impl::TreesCompared::same:
                        table->mark_accessor_dirty();
                        continue;
                    case _impl::TreesCompared::over_budget:
                        break;
                }
                table->mark_accessor_dirty();
            }
            Array top(group.m_alloc);
            top.init_from_ref(ref);
            if (!table_describes(*table, top.checked_ref(0), top.checked_ref(1)))
                return false;
        }
        return true;
    }

private:
    static constexpr size_t max_rows = std::numeric_limits<size_t>::max();

    // The compare of a table the log left alone with what the new snapshot
    // has for it, within a budget of its own: past it, the caller takes
    // the table as a marked one, whose size is held to the log's count.
    _impl::TreesCompared compare_moved(ref_type old_ref, ref_type new_ref) const
    {
        size_t budget = _impl::max_compared_nodes;
        return _impl::compare_trees(m_group.m_alloc, old_ref, new_ref, budget);
    }

    Group& m_group;
    bool& m_schema_changed;
    // The row count that the log leaves each table it selected with, by
    // accessor; the entry keeps the accessor alive, so that no other takes
    // its address while the replay runs. A table without an entry has the
    // rows it had.
    //
    // Ordered removals from a table that adjoin one another, as a rolled-back
    // write of appended rows removes them one by one, last first, wait in its
    // entry: the rows [erase_begin, erase_begin + erase_count) of the table
    // as it was before them. They reach the accessors as one range, in one
    // walk of the row accessors, views and column caches instead of one per
    // row. A table's accessors depend on its own rows alone, so its removals
    // wait while the log works on other tables (a rolled-back write that
    // linked each new row from another table's list alternates between the
    // two). An instruction that reads the table's row numbers lets its
    // removals through first; plain value sets and list selections read
    // none, but a set over a mixed cell drops its subtable accessor. Schema
    // changes, the end of the log, and selecting into or out of a subtable
    // (whose accessor its parent's rows own) let all of them through.
    struct Rows {
        TableRef table;
        size_t count;
        bool known;
        size_t erase_begin = 0;
        size_t erase_count = 0;
    };
    std::map<const Table*, Rows> m_rows;
    // The selected table's entry in m_rows.
    Rows* m_selected = nullptr;
    size_t* m_rows_of_selected = nullptr;
    bool m_selected_subtable = false;
    TableRef m_table;
    DescriptorRef m_desc;
    std::vector<size_t> m_desc_path;

    void flush_erasures(Rows& rows) noexcept
    {
        if (rows.erase_count == 0)
            return;
        rows.table->adjust_accessors_erase_rows(rows.erase_begin, rows.erase_count);
        rows.erase_count = 0;
    }

    void unselect() noexcept
    {
        m_table.reset();
        m_selected = nullptr;
        m_rows_of_selected = nullptr;
        m_desc.reset();
        m_desc_path.clear();
    }

    Rows& rows_entry(Table& table)
    {
        auto i = m_rows.find(&table);
        if (i == m_rows.end())
            i = m_rows.emplace(&table, Rows{TableRef(&table), table.m_size, true}).first;
        return i->second;
    }

    // The table's row count as far as the replay has come, and whether it is
    // known.
    std::pair<size_t, bool> rows_of(const Table& table) const noexcept
    {
        auto i = m_rows.find(&table);
        return i == m_rows.end() ? std::make_pair(table.m_size, true) : std::make_pair(i->second.count, i->second.known);
    }

    bool prior_rows_fit(size_t prior_num_rows) const noexcept
    {
        return !m_rows_of_selected || *m_rows_of_selected == prior_num_rows;
    }

    bool row_fits(size_t row_ndx) const noexcept
    {
        return !m_rows_of_selected || row_ndx < *m_rows_of_selected;
    }

    // A column that the table's accessor has, when it has its columns.
    static bool column_fits(const Table& table, size_t col_ndx) noexcept
    {
        return !table.m_columns.is_attached() || col_ndx < table.m_cols.size();
    }

    bool table_index_fits(size_t table_ndx) const noexcept
    {
        const std::vector<Table*>& accessors = m_group.m_table_accessors;
        return accessors.empty() || table_ndx < accessors.size();
    }

    // A column of the selected descriptor; checked where the descriptor is
    // the table's own.
    bool descriptor_column_fits(size_t col_ndx) const noexcept
    {
        return !m_table || !m_desc_path.empty() || column_fits(*m_table, col_ndx);
    }

    // A cell of the selected table whose column, when it has an accessor, is
    // of kind Col.
    template <class Col>
    bool cell_fits(size_t col_ndx, size_t row_ndx, bool check_row = true) const
    {
        if (!m_table)
            return true;
        if (!column_fits(*m_table, col_ndx) || (check_row && !row_fits(row_ndx)))
            return false;
        if (!m_table->m_columns.is_attached())
            return true;
        const ColumnBase* col = m_table->m_cols[col_ndx];
        return !col || dynamic_cast<const Col*>(col);
    }

    bool set_fits(size_t col_ndx, size_t row_ndx, _impl::Instruction variant, size_t prior_num_rows) const
    {
        if (!m_table)
            return true;
        if (variant == _impl::instr_SetUnique && !prior_rows_fit(prior_num_rows))
            return false;
        return cell_fits<ColumnBase>(col_ndx, row_ndx);
    }

    // A set of a plain value. Over a mixed cell it may replace a subtable,
    // whose nodes the write freed: the row's cached accessor goes with it.
    bool set_cell(size_t col_ndx, size_t row_ndx, _impl::Instruction variant, size_t prior_num_rows)
    {
        if (!set_fits(col_ndx, row_ndx, variant, prior_num_rows))
            return false;
        drop_mixed_subtable(col_ndx, row_ndx);
        return true;
    }

    // Drops the cached subtable accessor of a cell that set_fits() accepted
    // when its column is a mixed one; true when it is. Removals still waiting
    // reach the accessors first, since the row is numbered after them; other
    // columns let them wait.
    bool drop_mixed_subtable(size_t col_ndx, size_t row_ndx)
    {
        if (!m_table || !m_table->m_columns.is_attached())
            return false;
        ColumnBase* col = m_table->m_cols[col_ndx];
        if (!col || typeid(*col) != typeid(MixedColumn))
            return false;
        flush_selected_erasures();
        col->drop_subtable_accessor(row_ndx);
        return true;
    }

    bool update_along_path(Table::AccessorUpdater& updater)
    {
        return m_table->update_accessors(m_desc_path.data(), m_desc_path.data() + m_desc_path.size(), updater);
    }

    Table* table_accessor(size_t table_ndx) const noexcept
    {
        const std::vector<Table*>& accessors = m_group.m_table_accessors;
        return table_ndx < accessors.size() ? accessors[table_ndx] : nullptr;
    }

    void mark_tables_from(size_t table_ndx) noexcept
    {
        std::vector<Table*>& accessors = m_group.m_table_accessors;
        for (size_t i = table_ndx; i < accessors.size(); ++i) {
            if (Table* table = accessors[i]) {
                table->set_mark(true);
                table->mark_all_columns();
            }
        }
    }

    void mark_link_target(size_t col_ndx) noexcept
    {
        if (!m_table || !m_table->m_columns.is_attached())
            return;
        if (Table* target = m_table->get_link_target_table_ptr(col_ndx))
            target->set_mark(true);
    }

    // A marked table's accessor against its spec and columns in the new
    // snapshot (columns_ref 0: a subtable that has none). Most changes leave
    // the spec as it was, and its accessor reads it.
    //
    // A writer that does not sync moves unchanged nodes into the holes
    // before them, which no log records: a subtable the replay left alone
    // may stand on other nodes than its accessor read. Where those hold
    // what the old ones held, it is the same subtable at a new place, not
    // damage: its accessor is marked, with everything it holds, to be read
    // again there. Where they hold anything else, the log left out a change.
    bool table_describes(const Table& table, ref_type spec_ref, ref_type columns_ref) const
    {
        if (table.m_spec->get_ref() == spec_ref)
            return table_describes(table, *table.m_spec, columns_ref);
        Spec spec(m_group.m_alloc);
        spec.init(spec_ref);
        return table_describes(table, spec, columns_ref);
    }

    bool table_describes(const Table& table, const Spec& spec, ref_type columns_ref) const
    {
        Allocator& alloc = m_group.m_alloc;
        size_t num_cols = spec.get_column_count();
        if (!table.m_columns.is_attached()) {
            // A subtable without columns has no rows and no column
            // accessors; whatever the snapshot holds is read afresh.
            return true;
        }
        if (table.m_cols.size() != num_cols)
            return false;
        for (size_t c = 0; c < num_cols; ++c) {
            const ColumnBase* col = table.m_cols[c];
            ColumnType type = spec.get_column_type(c);
            if (type == col_type_BackLink && !backlinks_pair(table, col, spec, c))
                return false;
            if ((type == col_type_Link || type == col_type_LinkList) && !links_pair(table, col, spec, c))
                return false;
            if (!col)
                continue;
            bool nullable = (spec.get_column_attr(c) & col_attr_Nullable) != 0;
            if (!accessor_fits(*col, type, nullable))
                return false;
            if (!links_fit(table, *col, spec, c))
                return false;
        }
        if (num_cols == 0)
            return true;
        size_t num_rows = 0;
        Array columns(alloc);
        if (columns_ref != 0) {
            columns.init_from_ref(columns_ref);
            ColumnType first_type = spec.get_column_type(0);
            bool first_nullable = (spec.get_column_attr(0) & col_attr_Nullable) != 0 || first_type == col_type_Link;
            num_rows = ColumnBase::column_size_from_ref(first_type, columns.checked_ref(0), alloc, first_nullable);
        }
        auto [expected_rows, known] = rows_of(table);
        if (known && num_rows != expected_rows) {
            // The log may be right and the snapshot's table at odds with
            // itself: that is the file's damage.
            if (columns_ref != 0)
                Table::refuse_columns_at_odds(spec, columns_ref, alloc);
            return false;
        }
        if (columns_ref == 0)
            return true;
        for (size_t c = 0; c < num_cols; ++c) {
            if (const auto* mixed = dynamic_cast<const MixedColumn*>(table.m_cols[c])) {
                ref_type column_ref = columns.checked_ref(spec.get_column_ndx_in_parent(c));
                if (!mixed_subtables_describe(*mixed, column_ref, num_rows))
                    return false;
                continue;
            }
            const auto* subtables = dynamic_cast<const SubtableColumn*>(table.m_cols[c]);
            if (!subtables || subtables->num_cached_subtable_accessors() == 0)
                continue;
            IntegerColumn refs(alloc, columns.checked_ref(spec.get_column_ndx_in_parent(c)));
            ref_type subspec_ref = spec.get_subspec_ref(spec.subspec_position(c));
            bool fits = true;
            subtables->for_each_cached_subtable([&](size_t row_ndx, Table* subtable) {
                if (!fits)
                    return;
                if (row_ndx >= num_rows) {
                    fits = false;
                    return;
                }
                // Read in a read transaction, which has no nodes of its
                // own: a ref past the snapshot translates to no node.
                ref_type sub_ref = StoredRef(uint64_t(refs.get(row_ndx))).unchecked();
                if (!subtable->is_marked()) {
                    // Untouched, it reads the same nodes, or the same
                    // nodes copied elsewhere, read there anew.
                    ref_type current = subtable->m_columns.is_attached() ? subtable->m_columns.get_ref() : 0;
                    if (current == sub_ref)
                        return;
                    if (current == 0 || sub_ref == 0) {
                        fits = false;
                        return;
                    }
                    _impl::TreesCompared compared = compare_moved(current, sub_ref);
                    fits = compared != _impl::TreesCompared::differ;
                    if (fits)
                        subtable->mark_accessor_dirty();
                    if (compared != _impl::TreesCompared::over_budget)
                        return;
                }
                fits = table_describes(*subtable, subspec_ref, sub_ref);
            });
            if (!fits)
                return false;
        }
        return true;
    }

    // The cached subtable accessors of a mixed column against the column in
    // the new snapshot (at column_ref, num_rows rows): each cell still holds
    // a subtable, and one its accessor describes: when the replay left its
    // accessor alone, the same nodes, or nodes the writer moved that hold
    // the same (see table_describes). Any other cell's accessor would read
    // nodes that the writes in between freed.
    bool mixed_subtables_describe(const MixedColumn& mixed, ref_type column_ref, size_t num_rows) const
    {
        const MixedColumn::RefsColumn& cells = mixed.get_data();
        if (cells.num_cached_subtable_accessors() == 0)
            return true;
        Allocator& alloc = m_group.m_alloc;
        Array top(alloc);
        top.init_from_ref(column_ref);
        if (top.size() < 2)
            return false;
        IntegerColumn types(alloc, top.checked_ref(0));
        IntegerColumn refs(alloc, top.checked_ref(1));
        if (types.size() != num_rows || refs.size() != num_rows)
            return false;
        bool fits = true;
        cells.for_each_cached_subtable([&](size_t row_ndx, Table* subtable) {
            if (!fits)
                return;
            if (row_ndx >= num_rows || types.get(row_ndx) != MixedColumn::mixcol_Table) {
                fits = false;
                return;
            }
            // As above: read where no transaction has nodes of its own.
            ref_type sub_ref = StoredRef(uint64_t(refs.get(row_ndx))).unchecked();
            if (!subtable->is_marked()) {
                // Untouched, it reads the same nodes, or the same nodes
                // copied elsewhere, read there anew.
                if (!subtable->m_top.is_attached()) {
                    fits = false;
                    return;
                }
                if (subtable->m_top.get_ref() == sub_ref)
                    return;
                _impl::TreesCompared compared = compare_moved(subtable->m_top.get_ref(), sub_ref);
                fits = compared != _impl::TreesCompared::differ;
                if (fits)
                    subtable->mark_accessor_dirty();
                if (compared != _impl::TreesCompared::over_budget)
                    return;
            }
            if (sub_ref == 0 || (sub_ref & 7) != 0) {
                fits = false;
                return;
            }
            Array sub_top(alloc);
            sub_top.init_from_ref(sub_ref);
            fits = sub_top.size() >= 2 && table_describes(*subtable, sub_top.checked_ref(0), sub_top.checked_ref(1));
        });
        return fits;
    }

    // A backlink column, with or without an accessor, pairs with the origin
    // column the snapshot names: an accessor with that column's accessor, and
    // one that the refresh makes with an origin accessor not yet paired.
    bool backlinks_pair(const Table& table, const ColumnBase* col, const Spec& spec, size_t col_ndx) const
    {
        if (table.has_shared_type())
            return true;
        size_t origin_ndx = spec.get_link_target_table_ndx(col_ndx);
        const std::vector<Table*>& accessors = m_group.m_table_accessors;
        if (origin_ndx >= accessors.size())
            return false;
        const Table* origin = accessors[origin_ndx];
        if (!origin || !origin->m_columns.is_attached())
            return true;
        size_t origin_col_ndx = spec.get_backlink_origin_column(col_ndx);
        if (origin_col_ndx >= origin->m_cols.size())
            return false;
        const ColumnBase* origin_col = origin->m_cols[origin_col_ndx];
        if (!origin_col) {
            // The refresh makes that link accessor and pairs it with this.
            const auto* backlinks = dynamic_cast<const BacklinkColumn*>(col);
            return !col || (backlinks && !backlinks->has_origin_table());
        }
        const auto* link = dynamic_cast<const LinkColumnBase*>(origin_col);
        if (!link)
            return false;
        if (!col)
            return !link->has_target_table();
        const auto* backlinks = dynamic_cast<const BacklinkColumn*>(col);
        if (!backlinks)
            return false;
        if (!backlinks->has_origin_table())
            return !link->has_target_table();
        return link == &backlinks->get_origin_column();
    }

    // A link column, with or without an accessor, pairs with the backlink
    // column the snapshot gives it in its target: an accessor with that
    // column's accessor, and one that the refresh makes with a backlink
    // accessor not yet paired.
    bool links_pair(const Table& table, const ColumnBase* col, const Spec& spec, size_t col_ndx) const
    {
        if (table.has_shared_type())
            return true;
        const std::vector<Table*>& accessors = m_group.m_table_accessors;
        size_t target_ndx = spec.get_link_target_table_ndx(col_ndx);
        if (target_ndx >= accessors.size())
            return false;
        const Table* target = accessors[target_ndx];
        if (!target || !target->m_columns.is_attached())
            return true;
        size_t origin_ndx = size_t(std::find(accessors.begin(), accessors.end(), &table) - accessors.begin());
        Array top(m_group.m_alloc);
        top.init_from_ref(m_group.m_tables.checked_ref(target_ndx));
        ref_type target_spec_ref = top.checked_ref(0);
        size_t backlink_col_ndx;
        if (target->m_spec->get_ref() == target_spec_ref) {
            backlink_col_ndx = target->m_spec->find_backlink_column(origin_ndx, col_ndx);
        }
        else {
            Spec target_spec(m_group.m_alloc);
            target_spec.init(target_spec_ref);
            backlink_col_ndx = target_spec.find_backlink_column(origin_ndx, col_ndx);
        }
        if (backlink_col_ndx >= target->m_cols.size())
            return false;
        const ColumnBase* backlink_col = target->m_cols[backlink_col_ndx];
        if (!backlink_col)
            return true;
        const auto* backlinks = dynamic_cast<const BacklinkColumn*>(backlink_col);
        if (!backlinks)
            return false;
        if (!col)
            return !backlinks->has_origin_table();
        const auto* link = dynamic_cast<const LinkColumnBase*>(col);
        return link && (!link->has_target_table() || &link->get_backlink_column() == backlinks);
    }

    // A link column accessor still faces the table the snapshot names, and a
    // backlink column accessor the origin.
    bool links_fit(const Table& table, const ColumnBase& col, const Spec& spec, size_t col_ndx) const noexcept
    {
        if (table.has_shared_type())
            return true;
        const std::vector<Table*>& accessors = m_group.m_table_accessors;
        const Table* other = nullptr;
        if (const auto* link = dynamic_cast<const LinkColumnBase*>(&col)) {
            if (!link->has_target_table())
                return true;
            other = &link->get_target_table();
        }
        else if (const auto* backlinks = dynamic_cast<const BacklinkColumn*>(&col)) {
            if (!backlinks->has_origin_table())
                return true;
            other = &backlinks->get_origin_table();
        }
        else {
            return true;
        }
        size_t other_ndx = spec.get_link_target_table_ndx(col_ndx);
        return other_ndx < accessors.size() && accessors[other_ndx] == other;
    }
};

// Once the replay has moved the accessors, a table that counts other rows
// than the log left it with can no longer be told from a log that fails to
// describe the snapshot, and the group can only detach. Read first, a table
// whose own nodes disagree is the file's damage, refused with the group
// still on its snapshot. Only the tables the snapshot changed are read: with
// the group's tables named as before, those an accessor faces; with tables
// added, removed or renamed, whose accessors the log renumbers, every table
// whose top is new, as the rebuild may build an accessor for any of them.
void Group::refuse_tables_at_odds_with_themselves(ref_type new_top_ref) const
{
    if (new_top_ref == 0 || m_table_accessors.empty() || !m_tables.is_attached() || !m_table_names.is_attached())
        return;
    Array top(m_alloc);
    top.init_from_ref(new_top_ref);
    if (top.size() < 2 || !top.has_refs())
        return;
    Array tables(m_alloc);
    tables.init_from_ref(top.checked_ref(1));
    if (!tables.has_refs())
        return;
    if (top.get_as_ref(0) == m_table_names.get_ref() && tables.size() == m_table_accessors.size()) {
        for (size_t i = 0; i < m_table_accessors.size(); ++i) {
            const Table* table = m_table_accessors[i];
            if (!table || !table->is_attached() || table->has_shared_type())
                continue;
            ref_type ref = tables.checked_ref(i);
            if (ref != table->m_top.get_ref())
                table->refuse_snapshot_at_odds_with_itself(ref);
        }
        return;
    }
    std::vector<ref_type> old_tops(m_tables.size());
    for (size_t i = 0; i < old_tops.size(); ++i)
        old_tops[i] = m_tables.get_as_ref(i).unchecked();
    std::sort(old_tops.begin(), old_tops.end());
    for (size_t i = 0; i < tables.size(); ++i) {
        ref_type ref = tables.checked_ref(i);
        if (!std::binary_search(old_tops.begin(), old_tops.end(), ref))
            Table::refuse_top_at_odds(ref, m_alloc);
    }
}

void Group::advance_to_snapshot(ref_type new_top_ref, size_t new_file_size, _impl::NoCopyInputStream& logs)
{
    TESSEL_ASSERT(is_attached());
    m_alloc.update_reader_view(new_file_size);

    bool schema_changed = false;
    {
        _impl::TransactLogParser parser;
        TransactAdvancer advancer(*this, schema_changed);
        parser.parse(logs, advancer);
        advancer.flush_erasures();

        m_top.detach();
        if (new_top_ref == 0) {
            // Back to a file that never had a top array.
            m_table_names.detach();
            m_tables.detach();
        }
        attach(new_top_ref, false);

        // A log cut short between two instructions, or damaged where the
        // parser cannot see it, still parses, and a snapshot may count rows
        // where nothing in it can be compared with the count. Either shows
        // as a snapshot other than the replay left the accessors at, which
        // none may read. The log lives in the snapshot's file, so the two
        // disagreeing is that file's damage: the caller attaches the group
        // again at the snapshot it read.
        if (!advancer.accessors_describe_snapshot())
            m_alloc.refuse_damage("the snapshot disagrees with the log of the changes that lead to it");
    }

    m_alloc.bump_storage_version();
    // Views that synced since the last change must notice the new content.
    m_alloc.bump_content_version();
    for (size_t i = 0; i < m_table_accessors.size(); ++i) {
        if (Table* table = m_table_accessors[i])
            table->set_ndx_in_parent(i);
    }
    for (Table* table : m_table_accessors) {
        if (table && table->is_marked()) {
            table->reattach_accessor_tree();
            table->bump_version(false);
        }
    }

    if (schema_changed && m_schema_change_handler)
        m_schema_change_handler();
}

bool Group::return_to_snapshot_keeping_tables(ref_type top_ref, size_t file_size)
{
    TESSEL_ASSERT(is_attached());
    if (top_ref == 0)
        return false;
    Array top(m_alloc);
    top.init_from_ref(top_ref);
    if (top.size() < 2)
        return false;
    // Tables added, removed or renamed leave the names array changed: the
    // accessors' places in the group no longer name the snapshot's tables.
    if (!m_table_names.is_attached() || m_table_names.get_ref() != top.get_as_ref(0))
        return false;
    Array tables(m_alloc);
    tables.init_from_ref(top.checked_ref(1));
    if (!m_table_accessors.empty() && m_table_accessors.size() != tables.size())
        return false;
    std::vector<Table*> changed;
    for (size_t i = 0; i < m_table_accessors.size(); ++i) {
        Table* table = m_table_accessors[i];
        if (!table)
            continue;
        ref_type ref = tables.checked_ref(i);
        if (table->m_top.get_ref() == ref)
            continue;
        // Columns added or removed leave the spec changed.
        Array table_top(m_alloc);
        table_top.init_from_ref(ref);
        if (table_top.size() < 2 || table->m_spec->get_ref() != table_top.get_as_ref(0))
            return false;
        changed.push_back(table);
    }

    m_alloc.update_reader_view(file_size);
    for (Table* table : changed) {
        table->adjust_accessors_clear();
        table->set_mark(true);
        table->mark_all_columns();
    }
    m_top.detach();
    attach(top_ref, false);
    m_alloc.bump_storage_version();
    m_alloc.bump_content_version();
    for (size_t i = 0; i < m_table_accessors.size(); ++i) {
        if (Table* table = m_table_accessors[i])
            table->set_ndx_in_parent(i);
    }
    for (Table* table : changed) {
        table->reattach_accessor_tree();
        table->bump_version(false);
    }
    return true;
}

} // namespace tessel
