#include <impl/list_notifier.hpp>

#include <impl/transact_log_handler.hpp>

#include <tessel/table.hpp>
#include <tessel/util/assert.hpp>

namespace tessel::_impl {

ListNotifier::ListNotifier(LinkViewRef lv, std::shared_ptr<Tessel> tessel)
    : CollectionNotifier(std::move(tessel))
    , m_prev_size(lv->size())
{
    set_table(lv->get_target_table());
    if (wait_for_write_end())
        m_kept_lv = std::move(lv);
    else
        m_lv_handover = source_shared_group().export_linkview_for_handover(lv);
}

void ListNotifier::export_kept_source(SharedGroup& sg)
{
    auto lv = std::move(m_kept_lv);
    // The notifier starts from the version the write left: a list made in a
    // write that was rolled back never had elements to report.
    m_prev_size = lv->is_attached() ? lv->size() : 0;
    if (lv->is_attached())
        m_lv_handover = sg.export_linkview_for_handover(lv);
}

void ListNotifier::release_data() noexcept
{
    m_lv.reset();
}

void ListNotifier::attach_source(SharedGroup& sg)
{
    TESSEL_ASSERT(!m_lv);
    if (m_lv_handover) {
        m_lv = sg.import_linkview_from_handover(std::move(m_lv_handover));
        m_lv_handover.reset();
    }
}

void ListNotifier::detach_source(SharedGroup& sg)
{
    TESSEL_ASSERT(!m_lv_handover);
    if (m_lv) {
        // A list that went with its row while the notifier was brought up
        // to date is handed on as none: its run reports the entries gone.
        if (m_lv->is_attached())
            m_lv_handover = sg.export_linkview_for_handover(m_lv);
        m_lv.reset();
    }
}

bool ListNotifier::add_source_change_info(TransactionChangeInfo& info)
{
    TESSEL_ASSERT(!m_lv_handover);
    if (!m_lv || !m_lv->is_attached())
        return false;
    const Table& origin = m_lv->get_origin_table();
    info.lists.push_back({origin.get_index_in_group(), m_lv->get_origin_row_index(),
                          m_lv->get_origin_column_index(), &m_change});
    m_info = &info;
    return true;
}

void ListNotifier::run()
{
    if (!m_lv || !m_lv->is_attached()) {
        // The list went with its row or table: every element goes once.
        // Entries the same advance inserted before the owner went are
        // gone with it: only the old ones are reported.
        m_change = {};
        if (m_prev_size) {
            m_change.deletions.set(m_prev_size);
            m_prev_size = 0;
        }
        return;
    }
    auto row_did_change = get_modification_checker(*m_info, m_lv->get_target_table());
    for (size_t i = 0, size = m_lv->size(); i < size; ++i) {
        if (m_change.modifications.contains(i))
            continue;
        // An entry past the target's rows reads as none and marks the
        // run, which is then refused.
        size_t target_row = m_lv->get_target_row_index(i);
        if (target_row != npos && row_did_change(target_row))
            m_change.modifications.add(i);
    }
    m_prev_size = m_lv->size();
}

// A removal of the list reports the elements it holds now.
void ListNotifier::forget_run() noexcept
{
    m_change = {};
    m_prev_size = m_lv && m_lv->is_attached() ? m_lv->size() : 0;
}

void ListNotifier::stage_for_handover(SharedGroup&)
{
    add_changes(std::move(m_change));
    m_change = {};
}

} // namespace tessel::_impl
