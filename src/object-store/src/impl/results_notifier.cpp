#include <impl/results_notifier.hpp>

#include <impl/transact_log_handler.hpp>
#include <results.hpp>

#include <tessel/group.hpp>
#include <tessel/table.hpp>
#include <tessel/util/assert.hpp>

#include <algorithm>

namespace tessel::_impl {

ResultsNotifier::ResultsNotifier(Results& target)
    : CollectionNotifier(target.get_tessel())
    , m_target_results(&target)
    , m_in_table_order(target.is_in_table_order())
{
    Query query = target.get_query();
    set_table(*query.get_table());
    m_query_handover = source_shared_group().export_for_handover(query, MutableSourcePayload::move);
    target.m_descriptor_ordering.export_for_handover(m_ordering_handover);
}

ResultsNotifier::~ResultsNotifier() = default;

void ResultsNotifier::target_results_moved(Results& old_target, Results& new_target)
{
    std::lock_guard<std::mutex> lock(tessel_mutex());
    TESSEL_ASSERT(m_target_results == &old_target);
    m_target_results = &new_target;
}

void ResultsNotifier::release_data() noexcept
{
    // Both name tables of the listener's session, which may close before
    // the notifier goes.
    m_query.reset();
    m_descriptor_ordering = ViewDescriptorChain();
}

// A restriction to a list or to the back-links of an object reads as version
// npos once that is gone.
bool ResultsNotifier::source_is_gone() const
{
    auto version = m_query->sync_view_if_needed();
    return version && *version == npos;
}

// Every row reported so far goes once.
void ResultsNotifier::report_all_deleted()
{
    m_changes = {};
    if (!m_reported_rows.empty())
        m_changes.deletions.set(m_reported_rows.size());
    m_reported_rows.clear();
}

void ResultsNotifier::attach_source(SharedGroup& sg)
{
    if (m_source_gone)
        return;
    TESSEL_ASSERT(m_query_handover);
    m_query = sg.import_from_handover(std::move(m_query_handover));
    m_query_handover.reset();
    m_descriptor_ordering = ViewDescriptorChain::create_from_handover(m_ordering_handover, *m_query->get_table());
}

void ResultsNotifier::detach_source(SharedGroup& sg)
{
    TESSEL_ASSERT(m_query);
    TESSEL_ASSERT(!m_tv.is_attached());
    if (source_is_gone()) {
        m_source_gone = true;
        m_query.reset();
        return;
    }
    m_descriptor_ordering.export_for_handover(m_ordering_handover);
    m_query_handover = sg.export_for_handover(*m_query, MutableSourcePayload::move);
    m_query.reset();
}

bool ResultsNotifier::add_source_change_info(TransactionChangeInfo& info)
{
    m_info = &info;
    if (m_source_gone)
        return false;
    const Table& table = *m_query->get_table();
    if (!table.is_attached())
        return false;
    size_t table_ndx = table.get_index_in_group();
    if (table_ndx == npos) {
        // A list of values: the subtable of one cell of its parent.
        size_t col_ndx = npos;
        const Table* parent = table.get_parent_table_ptr(&col_ndx);
        TESSEL_ASSERT(parent);
        size_t row_ndx = table.get_parent_row_index();
        info.lists.push_back({parent->get_index_in_group(), row_ndx, col_ndx, &m_changes});
    }
    else {
        // Moves as well as modifications: a row removed by moving the last
        // row over it must read as a deletion, not as the moved row.
        for (auto* needed : {&info.table_modifications_needed, &info.table_moves_needed}) {
            if (needed->size() <= table_ndx)
                needed->resize(table_ndx + 1);
            (*needed)[table_ndx] = true;
        }
    }
    return has_run() && have_callbacks();
}

bool ResultsNotifier::need_to_run()
{
    TESSEL_ASSERT(m_info);
    TESSEL_ASSERT(!m_tv.is_attached());
    {
        std::lock_guard<std::mutex> lock(tessel_mutex());
        if (!alive_locked())
            return false;
        if (!have_callbacks() && !m_target_results->wants_background_updates())
            return false;
    }
    if (has_run()) {
        auto version = m_query->sync_view_if_needed();
        if (version && *version == m_last_run_version)
            return false;
    }
    return true;
}

void ResultsNotifier::run()
{
    if (!m_source_gone && m_query->get_table()->is_attached())
        m_source_gone = source_is_gone();
    if (m_source_gone || !m_query->get_table()->is_attached()) {
        report_all_deleted();
        return;
    }
    if (!need_to_run())
        return;
    // One search, the ordering applied to its rows: a view given its
    // ordering afterwards would search again.
    m_tv = m_query->find_all(m_descriptor_ordering);
    m_last_run_version = m_tv.sync_if_needed();
    if (m_rows_forgotten) {
        // The callbacks that heard the refusal are gone; what follows it
        // starts from these rows, as a first run does.
        m_rows_forgotten = false;
        m_changes = {};
        m_tv.get_rows(m_reported_rows);
        return;
    }
    calculate_changes();
}

void ResultsNotifier::calculate_changes()
{
    const Table& table = *m_query->get_table();
    size_t table_ndx = table.get_index_in_group();
    // The two row lists trade places every run, keeping their storage.
    std::vector<size_t>& next = m_next_rows;

    if (!(has_run() && have_callbacks())) {
        // What the tracker recorded for a list of values is older than the
        // rows now reported.
        if (table_ndx == npos)
            m_changes = {};
        m_tv.get_rows(next);
        m_reported_rows.swap(next);
        return;
    }

    const CollectionChangeBuilder* changes = nullptr;
    CollectionChangeBuilder subtable_changes;
    if (table_ndx == npos) {
        subtable_changes = std::move(m_changes);
        changes = &subtable_changes;
    }
    else if (table_ndx < m_info->tables.size()) {
        changes = &m_info->tables[table_ndx];
    }

    util::Optional<IndexSet> move_candidates;
    // Without row insertions or deletions in the table every row keeps its number.
    if (changes && !(changes->deletions.empty() && changes->insertions.empty())) {
        // A big removal by moving rows over the removed ones moves as many
        // rows as it removes: they are looked up by origin, not walked per
        // removed row.
        std::vector<CollectionChangeSet::Move> moves = changes->moves;
        auto by_origin = [](const CollectionChangeSet::Move& a, const CollectionChangeSet::Move& b) {
            return a.from < b.from;
        };
        // The first move of a row wins, as it did for a walk in order.
        std::stable_sort(moves.begin(), moves.end(), by_origin);
        IndexSetCounts deleted(changes->deletions);
        IndexSetCounts inserted(changes->insertions);
        for (auto& row : m_reported_rows) {
            if (deleted.contains(row)) {
                auto move = std::lower_bound(moves.begin(), moves.end(), CollectionChangeSet::Move{row, 0}, by_origin);
                row = move != moves.end() && move->from == row ? move->to : npos;
            }
            else {
                row = inserted.shift(deleted.unshift(row));
            }
        }
    }
    // A result in table order lists its rows in ascending order.
    const bool table_order = m_in_table_order && !m_descriptor_ordering.will_apply_sort();
    if (m_tv.lists_rows(m_reported_rows)) {
        // The common case after a small commit: the rows stayed, some may
        // have changed; the list need not be copied.
        m_changes = CollectionChangeBuilder::calculate_unmoved(
            m_reported_rows, get_modification_checker(*m_info, table), table_order);
        return;
    }
    m_tv.get_rows(next);
    if (changes && table_order)
        move_candidates = changes->insertions;
    m_changes = CollectionChangeBuilder::calculate(m_reported_rows, next, get_modification_checker(*m_info, table),
                                                   move_candidates);
    m_reported_rows.swap(next);
}

void ResultsNotifier::stage_for_handover(SharedGroup& sg)
{
    if (!m_tv.is_attached()) {
        // The query did not run: the staged view holds at this version too,
        // unless it names a list or object that is gone.
        if (m_source_gone)
            m_tv_handover.reset();
        if (m_tv_handover)
            m_tv_handover->version = sg.get_version_of_current_transaction();
        add_changes(std::move(m_changes));
        m_changes = {};
        return;
    }
    TESSEL_ASSERT(m_tv.is_in_sync());
    m_tv_handover = sg.export_for_handover(m_tv, MutableSourcePayload::move);
    add_changes(std::move(m_changes));
    m_changes = {};
    // A detached view costs nothing while the listener's session advances.
    m_tv = TableView();
}

void ResultsNotifier::forget_run() noexcept
{
    // The view may be attached and the reported rows shifted part way: the
    // next run runs whatever the version, from the rows it finds.
    m_tv = TableView();
    m_tv_handover.reset();
    m_changes = {};
    m_reported_rows.clear();
    m_rows_forgotten = true;
    m_last_run_version = uint64_t(-1);
}

bool ResultsNotifier::ready_for_delivery()
{
    std::lock_guard<std::mutex> lock(tessel_mutex());
    if (!alive_locked())
        return false;
    m_tv_to_deliver = std::move(m_tv_handover);
    return true;
}

void ResultsNotifier::deliver(SharedGroup& sg)
{
    std::lock_guard<std::mutex> lock(tessel_mutex());
    if (!alive_locked())
        return;
    TESSEL_ASSERT(!m_query_handover);
    if (m_tv_to_deliver) {
        auto tv = sg.import_from_handover(std::move(m_tv_to_deliver));
        Results::set_table_view(*m_target_results, std::move(*tv));
    }
    m_tv_to_deliver.reset();
}

} // namespace tessel::_impl
