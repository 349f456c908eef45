/*
 * Reports on one row as item 0 of a one-item collection. The row is exported for handover at
 * construction, or kept until its write ends. attach_source and detach_source then trade
 * m_handover for m_row and back as the row enters and leaves a session. add_source_change_info
 * must come before run, which reads the recorded changes through m_info and fills m_change for
 * stage_for_handover.
 */
#include <impl/object_notifier.hpp>

#include <impl/transact_log_handler.hpp>

#include <tessel/exceptions.hpp>
#include <tessel/table.hpp>
#include <tessel/util/assert.hpp>

namespace tessel::_impl {

ObjectNotifier::ObjectNotifier(const Row& row, std::shared_ptr<Tessel> tessel)
    : CollectionNotifier(std::move(tessel))
{
    TESSEL_ASSERT(row.get_table());
    set_table(*row.get_table());
    if (wait_for_write_end())
        m_kept_row = std::make_unique<Row>(row);
    else
        m_handover = export_row(source_shared_group(), row);
}

void ObjectNotifier::export_kept_source(SharedGroup& sg)
{
    auto row = std::move(m_kept_row);
    if (row->is_attached())
        m_handover = export_row(sg, *row);
    else
        m_change.deletions.add(0); // made in a write that was rolled back
}

std::unique_ptr<ObjectNotifier::RowHandover> ObjectNotifier::export_row(SharedGroup& sg, const Row& row)
{
    return sg.export_for_handover(row);
}

std::unique_ptr<Row> ObjectNotifier::import_row(SharedGroup& sg, std::unique_ptr<RowHandover> handover)
{
    return sg.import_from_handover(std::move(handover));
}

void ObjectNotifier::release_data() noexcept
{
    m_row.reset();
}

void ObjectNotifier::attach_source(SharedGroup& sg)
{
    TESSEL_ASSERT(!m_row);
    if (m_handover) {
        m_row = import_row(sg, std::move(m_handover));
        m_handover.reset();
    }
}

void ObjectNotifier::detach_source(SharedGroup& sg)
{
    TESSEL_ASSERT(!m_handover);
    if (m_row) {
        m_handover = export_row(sg, *m_row);
        m_row.reset();
    }
}

bool ObjectNotifier::add_source_change_info(TransactionChangeInfo& info)
{
    TESSEL_ASSERT(!m_handover);
    m_info = &info;
    if (m_row && m_row->is_attached()) {
        size_t table_ndx = m_row->get_table()->get_index_in_group();
        auto& needed = info.table_modifications_needed;
        // Grows only, so other notifiers' requests stay: for table 3 and a size of 2, it becomes
        // 4.
        if (needed.size() <= table_ndx)
            needed.resize(table_ndx + 1);
        needed[table_ndx] = true;
    }
    // Only the row's own columns count, never the objects it links to.
    return false;
}

void ObjectNotifier::run()
{
    if (!m_row)
        return;
    if (!m_row->is_attached()) {
        m_change.deletions.add(0);
        // With the row dropped, later runs return at once and the deletion is reported only once.
        m_row.reset();
        return;
    }
    size_t table_ndx = m_row->get_table()->get_index_in_group();
    // The change list can be shorter than the table's index, which means nothing was recorded for
    // it.
    if (table_ndx >= m_info->tables.size())
        return;
    auto& changes = m_info->tables[table_ndx];
    size_t row_ndx = m_row->get_index();
    if (!changes.modifications.contains(row_ndx))
        return;
    m_change.modifications.add(0);
    for (auto& column : changes.columns) {
        // An unchanged column still gets an empty set, to keep positions equal to column indexes:
        // a change in column 2 alone gives {}, {}, {0}.
        m_change.columns.emplace_back();
        if (column.contains(row_ndx))
            m_change.columns.back().add(0);
    }
}

void ObjectNotifier::forget_run() noexcept
{
    m_change = {};
}

void ObjectNotifier::stage_for_handover(SharedGroup&)
{
    add_changes(std::move(m_change));
    m_change = {};
}

} // namespace tessel::_impl
