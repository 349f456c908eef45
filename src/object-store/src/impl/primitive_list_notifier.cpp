#include <impl/primitive_list_notifier.hpp>

#include <impl/transact_log_handler.hpp>

#include <tessel/table.hpp>
#include <tessel/util/assert.hpp>

namespace tessel::_impl {

PrimitiveListNotifier::PrimitiveListNotifier(TableRef table, std::shared_ptr<Tessel> tessel)
    : CollectionNotifier(std::move(tessel))
    , m_prev_size(table->size())
{
    set_table(*table->get_parent_table_ptr());
    if (wait_for_write_end())
        m_kept_table = std::move(table);
    else
        m_table_handover = source_shared_group().export_table_for_handover(table);
}

void PrimitiveListNotifier::export_kept_source(SharedGroup& sg)
{
    auto table = std::move(m_kept_table);
    // As for a list of links: a list made in a rolled-back write had nothing.
    m_prev_size = table->is_attached() ? table->size() : 0;
    if (table->is_attached())
        m_table_handover = sg.export_table_for_handover(table);
}

void PrimitiveListNotifier::release_data() noexcept
{
    m_table.reset();
}

void PrimitiveListNotifier::attach_source(SharedGroup& sg)
{
    TESSEL_ASSERT(!m_table);
    if (m_table_handover) {
        m_table = sg.import_table_from_handover(std::move(m_table_handover));
        m_table_handover.reset();
    }
}

void PrimitiveListNotifier::detach_source(SharedGroup& sg)
{
    TESSEL_ASSERT(!m_table_handover);
    if (m_table) {
        if (m_table->is_attached())
            m_table_handover = sg.export_table_for_handover(m_table);
        m_table.reset();
    }
}

bool PrimitiveListNotifier::add_source_change_info(TransactionChangeInfo& info)
{
    TESSEL_ASSERT(!m_table_handover);
    if (!m_table || !m_table->is_attached())
        return false;
    size_t col;
    const Table* parent = m_table->get_parent_table_ptr(&col);
    info.lists.push_back({parent->get_index_in_group(), m_table->get_parent_row_index(), col, &m_change});
    m_info = &info;
    return true;
}

void PrimitiveListNotifier::run()
{
    if (!m_table || !m_table->is_attached()) {
        // Entries the same advance inserted before the owner went are
        // gone with it: only the old ones are reported.
        m_change = {};
        if (m_prev_size) {
            m_change.deletions.set(m_prev_size);
            m_prev_size = 0;
        }
        return;
    }
    // A cleared list is logged without its old size.
    if (!m_change.deletions.empty() && m_change.deletions.begin()->second == npos)
        m_change.deletions.set(m_prev_size);
    m_prev_size = m_table->size();
}

// A removal of the list reports the elements it holds now.
void PrimitiveListNotifier::forget_run() noexcept
{
    m_change = {};
    m_prev_size = m_table && m_table->is_attached() ? m_table->size() : 0;
}

void PrimitiveListNotifier::stage_for_handover(SharedGroup&)
{
    add_changes(std::move(m_change));
    m_change = {};
}

} // namespace tessel::_impl
