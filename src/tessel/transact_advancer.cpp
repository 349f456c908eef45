// Carrying a group's live accessors to another snapshot by replaying the
// transaction logs in between. The data is already in the new snapshot; the
// replay only renumbers what accessors cache and marks the tables whose refs
// may have moved, which rebuild once the new top array is attached.
#include <tessel/group.hpp>

#include <algorithm>
#include <map>
#include <vector>

#include <tessel/descriptor.hpp>
#include <tessel/impl/transact_log.hpp>
#include <tessel/util/assert.hpp>

namespace tessel {

namespace {

class InsertColumnUpdater : public Table::AccessorUpdater {
public:
    explicit InsertColumnUpdater(size_t col_ndx) noexcept
        : m_col_ndx(col_ndx)
    {
    }
    void update(Table& table) override
    {
        table.insert_column_accessor_slot(m_col_ndx);
        table.mark_columns_from(m_col_ndx + 1);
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
    void update(Table& table) override
    {
        table.erase_column_accessor_slot(m_col_ndx);
        table.mark_columns_from(m_col_ndx);
    }
    void update_parent(Table&) override {}

private:
    size_t m_col_ndx;
};

class MarkDirtyUpdater : public Table::AccessorUpdater {
public:
    void update(Table& table) override
    {
        table.set_mark(true);
    }
    void update_parent(Table& table) override
    {
        table.set_mark(true);
    }
};

} // namespace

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
        TESSEL_ASSERT_3(table_ndx, <=, prior_num_tables);
        std::vector<Table*>& accessors = m_group.m_table_accessors;
        if (!accessors.empty()) {
            TESSEL_ASSERT_3(accessors.size(), ==, prior_num_tables);
            accessors.insert(accessors.begin() + ptrdiff_t(table_ndx), nullptr);
            mark_tables_from(table_ndx + 1);
        }
        m_schema_changed = true;
        return true;
    }

    bool erase_table(size_t table_ndx, size_t prior_num_tables)
    {
        flush_erasures();
        TESSEL_ASSERT_3(table_ndx, <, prior_num_tables);
        std::vector<Table*>& accessors = m_group.m_table_accessors;
        if (!accessors.empty()) {
            TESSEL_ASSERT_3(accessors.size(), ==, prior_num_tables);
            // A selection may hold the table: it goes before the accessor.
            m_table.reset();
            m_desc.reset();
            if (Table* table = accessors[table_ndx]) {
                m_sizes.erase(table);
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

    bool rename_table(size_t, StringData)
    {
        flush_erasures();
        m_schema_changed = true;
        return true;
    }

    bool select_table(size_t group_level_ndx, int levels, const size_t* path)
    {
        flush_erasures();
        m_table.reset();
        m_size = nullptr;
        std::vector<Table*>& accessors = m_group.m_table_accessors;
        if (accessors.empty())
            return true;
        if (group_level_ndx >= accessors.size())
            return false;
        Table* table = accessors[group_level_ndx];
        if (!table)
            return true;
        table->set_mark(true);
        if (levels == 0)
            m_size = &m_sizes.emplace(table, table->m_size).first->second;
        TableRef current(table);
        for (int i = 0; i < levels; ++i) {
            TableRef subtable = current->get_subtable_accessor(path[2 * i], path[2 * i + 1]);
            if (!subtable)
                return true;
            subtable->set_mark(true);
            current = std::move(subtable);
        }
        m_table = std::move(current);
        return true;
    }

    bool select_descriptor(int levels, const size_t* path)
    {
        flush_erasures();
        m_desc.reset();
        if (!m_table)
            return true;
        TESSEL_ASSERT(m_table->is_attached());
        TESSEL_ASSERT(!m_table->has_shared_type());
        // The parser reuses its buffer for later paths.
        m_desc_path.assign(path, path + levels);
        if (DescriptorRef desc = m_table->m_descriptor.lock()) {
            for (int i = 0; i < levels && desc; ++i)
                desc = desc->find_cached_subdescriptor(path[i]);
            m_desc = std::move(desc);
        }
        MarkDirtyUpdater updater;
        m_table->update_accessors(m_desc_path.data(), m_desc_path.data() + m_desc_path.size(), updater);
        return true;
    }

    bool insert_column(size_t col_ndx, DataType, StringData, bool)
    {
        flush_erasures();
        if (m_table) {
            InsertColumnUpdater updater(col_ndx);
            m_table->update_accessors(m_desc_path.data(), m_desc_path.data() + m_desc_path.size(), updater);
        }
        if (m_desc)
            m_desc->shift_cached_subdescriptors(col_ndx);
        m_schema_changed = true;
        return true;
    }

    bool insert_link_column(size_t col_ndx, DataType, StringData, size_t target_table_ndx, size_t backlink_col_ndx)
    {
        flush_erasures();
        if (m_table) {
            InsertColumnUpdater updater(col_ndx);
            m_table->update_accessors(m_desc_path.data(), m_desc_path.data() + m_desc_path.size(), updater);
        }
        // The target gains its backlink column whether or not the origin
        // has an accessor.
        if (Table* target = table_accessor(target_table_ndx)) {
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
            m_table->update_accessors(m_desc_path.data(), m_desc_path.data() + m_desc_path.size(), updater);
        }
        if (m_desc)
            m_desc->drop_cached_subdescriptor(col_ndx);
        m_schema_changed = true;
        return true;
    }

    bool erase_link_column(size_t col_ndx, size_t target_table_ndx, size_t backlink_col_ndx)
    {
        flush_erasures();
        if (Table* target = table_accessor(target_table_ndx)) {
            target->erase_column_accessor_slot(backlink_col_ndx);
            target->set_mark(true);
        }
        return erase_column(col_ndx);
    }

    bool rename_column(size_t, StringData)
    {
        flush_erasures();
        m_schema_changed = true;
        return true;
    }

    bool insert_empty_rows(size_t row_ndx, size_t num_rows, size_t prior_num_rows, bool unordered)
    {
        flush_erasures();
        if (!m_table)
            return true;
        if (row_ndx > prior_num_rows)
            return false;
        if (m_size)
            *m_size = prior_num_rows + num_rows;
        if (unordered) {
            TESSEL_ASSERT_3(num_rows, <=, 1);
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
        if (num_rows > prior_num_rows || row_ndx > prior_num_rows - num_rows)
            return false;
        if (m_size)
            *m_size = prior_num_rows - num_rows;
        if (unordered) {
            flush_erasures();
            TESSEL_ASSERT_3(num_rows, <=, 1);
            if (num_rows == 1)
                m_table->adjust_accessors_move_over(prior_num_rows - 1, row_ndx);
        }
        else if (num_rows > 0) {
            bool adjoins = m_erase_count != 0 && (row_ndx + num_rows == m_erase_begin || row_ndx == m_erase_begin);
            if (!adjoins) {
                flush_erasures();
                m_erase_begin = row_ndx;
            }
            m_erase_begin = std::min(m_erase_begin, row_ndx);
            m_erase_count += num_rows;
            return true;
        }
        else {
            flush_erasures();
            m_table->mark_all_columns();
        }
        return true;
    }

    bool swap_rows(size_t row_ndx_1, size_t row_ndx_2)
    {
        flush_erasures();
        if (m_table)
            m_table->adjust_accessors_swap_rows(row_ndx_1, row_ndx_2);
        return true;
    }

    bool move_row(size_t from_ndx, size_t to_ndx)
    {
        flush_erasures();
        if (m_table)
            m_table->adjust_accessors_move_row(from_ndx, to_ndx);
        return true;
    }

    bool merge_rows(size_t row_ndx, size_t new_row_ndx)
    {
        flush_erasures();
        if (m_table)
            m_table->adjust_accessors_merge_rows(row_ndx, new_row_ndx);
        return true;
    }

    bool clear_table(size_t)
    {
        flush_erasures();
        if (m_size)
            *m_size = 0;
        if (m_table)
            m_table->adjust_accessors_clear();
        return true;
    }

    bool add_row_with_key(size_t, size_t prior_num_rows, size_t, int64_t)
    {
        if (m_size)
            *m_size = prior_num_rows + 1;
        return true;
    }

    // The row count that the log leaves each group-level table it selected
    // with, by accessor.
    const std::map<Table*, size_t>& sizes() const noexcept
    {
        return m_sizes;
    }

    bool set_table(size_t col_ndx, size_t row_ndx, _impl::Instruction, size_t)
    {
        flush_erasures();
        if (!m_table)
            return true;
        if (TableRef subtable = m_table->get_subtable_accessor(col_ndx, row_ndx)) {
            subtable->set_mark(true);
            subtable->adjust_accessors_clear_subtable();
        }
        return true;
    }

    bool set_mixed(size_t col_ndx, size_t row_ndx, const Mixed&, _impl::Instruction, size_t)
    {
        flush_erasures();
        if (m_table)
            m_table->drop_subtable_accessor(col_ndx, row_ndx);
        return true;
    }

    bool set_link(size_t col_ndx, size_t, size_t, size_t, _impl::Instruction, size_t)
    {
        mark_link_target(col_ndx);
        return true;
    }

    bool select_link_list(size_t col_ndx, size_t, size_t)
    {
        mark_link_target(col_ndx);
        return true;
    }

    // Reaches the accessors with the removals still waiting; called once the
    // whole log has been read.
    void flush_erasures() noexcept
    {
        if (m_erase_count == 0)
            return;
        m_table->adjust_accessors_erase_rows(m_erase_begin, m_erase_count);
        m_erase_count = 0;
    }

private:
    Group& m_group;
    bool& m_schema_changed;
    std::map<Table*, size_t> m_sizes;
    // The selected table's entry in m_sizes; null for a subtable.
    size_t* m_size = nullptr;
    TableRef m_table;
    DescriptorRef m_desc;
    std::vector<size_t> m_desc_path;
    // Ordered removals from the selected table that adjoin one another, as a
    // rolled-back write of appended rows removes them one by one, last first:
    // the rows [m_erase_begin, m_erase_begin + m_erase_count) of the table as
    // it was before them. They reach the accessors as one range, in one walk
    // of the row accessors and views instead of one per row. Every
    // instruction that reads row numbers, or selects elsewhere, first lets
    // them through; plain value sets read nothing here.
    size_t m_erase_begin = 0;
    size_t m_erase_count = 0;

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
        if (!m_table)
            return;
        if (Table* target = m_table->get_link_target_table_ptr(col_ndx))
            target->set_mark(true);
    }
};

void Group::advance_to_snapshot(ref_type new_top_ref, size_t new_file_size, _impl::NoCopyInputStream& logs)
{
    TESSEL_ASSERT(is_attached());
    m_alloc.update_reader_view(new_file_size);

    bool schema_changed = false;
    std::map<Table*, size_t> sizes;
    {
        _impl::TransactLogParser parser;
        TransactAdvancer advancer(*this, schema_changed);
        parser.parse(logs, advancer);
        advancer.flush_erasures();
        sizes = advancer.sizes();
    }

    m_top.detach();
    if (new_top_ref == 0) {
        // Back to a file that never had a top array.
        m_table_names.detach();
        m_tables.detach();
    }
    attach(new_top_ref, false);

    // A log cut short between two instructions still parses. What it left
    // out shows in the new snapshot: a table that it did not name has
    // changed, or one that it did has another number of tables, columns or
    // rows than the replay gave the accessors, which must not read it.
    auto bad_log = [] {
        throw _impl::TransactLogParser::BadTransactLog();
    };
    if (!m_table_accessors.empty() && m_table_accessors.size() != (m_tables.is_attached() ? m_tables.size() : 0))
        bad_log();
    for (size_t i = 0; i < m_table_accessors.size(); ++i) {
        Table* table = m_table_accessors[i];
        if (!table)
            continue;
        ref_type ref = m_tables.get_as_ref(i);
        if (!table->is_marked()) {
            if (table->m_top.get_ref() != ref)
                bad_log();
            continue;
        }
        Array top(m_alloc);
        top.init_from_ref(ref);
        Spec spec(m_alloc);
        spec.init(top.get_as_ref(0));
        if (table->m_columns.is_attached() && table->m_cols.size() != spec.get_column_count())
            bad_log();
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
    for (const auto& [table, size] : sizes) {
        // Without columns a table keeps no row count.
        if (table->is_attached() && !table->m_cols.empty() && table->m_size != size)
            bad_log();
    }

    if (schema_changed && m_schema_change_handler)
        m_schema_change_handler();
}

} // namespace tessel
