/*
 * Carries changes of live collections from the listener thread to callbacks on the handle's
 * thread. A run on the listener finds what changed, with DeepChangeChecker following links, and
 * prepare_handover lets the subclass stage the result, which add_changes merges into each
 * callback's pending changes. On the handle's thread NotifierPackage turns these into delivery
 * changes, and call_before, deliver and call_after follow in that order. Both threads share the
 * callback list under m_callback_mutex; removals correct the walk's index and count, so callbacks
 * may unregister during a delivery. A run that met damage ends in deliver_error instead.
 */
#include <impl/collection_notifier.hpp>

#include <impl/tessel_coordinator.hpp>
#include <impl/transact_log_handler.hpp>
#include <shared_tessel.hpp>

#include <tessel/link_view.hpp>
#include <tessel/table.hpp>
#include <tessel/util/assert.hpp>

#include <algorithm>
#include <utility>

namespace tessel {

// --- Tokens ---

NotificationToken::NotificationToken(std::shared_ptr<_impl::CollectionNotifier> notifier, uint64_t token)
    : m_notifier(std::move(notifier))
    , m_token(token)
{
}

// A default-constructed or moved-from token holds null here and removes nothing.
NotificationToken::~NotificationToken()
{
    // Another thread may be moving or dropping the same token's notifier.
    if (auto notifier = std::atomic_exchange(&m_notifier, std::shared_ptr<_impl::CollectionNotifier>()))
        notifier->remove_callback(m_token);
}

// The number left behind in other is harmless: without a notifier that token does nothing with it.
NotificationToken::NotificationToken(NotificationToken&& other)
    : m_notifier(std::atomic_exchange(&other.m_notifier, std::shared_ptr<_impl::CollectionNotifier>()))
    , m_token(other.m_token)
{
}

NotificationToken& NotificationToken::operator=(NotificationToken&& other)
{
    // On self-assignment the exchange below would unregister the token's own callback.
    if (this != &other) {
        if (auto notifier = std::atomic_exchange(&m_notifier, std::shared_ptr<_impl::CollectionNotifier>()))
            notifier->remove_callback(m_token);
        // The old callback is already removed here; m_token still holds the old number until the
        // line after, so it must not be used with the new notifier before that.
        std::atomic_store(&m_notifier,
                          std::atomic_exchange(&other.m_notifier, std::shared_ptr<_impl::CollectionNotifier>()));
        m_token = other.m_token;
    }
    return *this;
}

namespace _impl {

// --- Related tables and checkers ---

void DeepChangeChecker::collect_related_tables(std::vector<RelatedTable>& out, const Table& table)
{
    // Tables outside the group have no index, so modifications cannot be looked up for them and
    // they are left out along with whatever they link to.
    size_t table_ndx = table.get_index_in_group();
    if (table_ndx == npos)
        return;
    // Besides avoiding duplicates, this ends the recursion when tables link back to each other:
    // with A to B to A, the second visit to A returns here.
    if (std::any_of(out.begin(), out.end(), [&](const RelatedTable& t) {
            return t.table_ndx == table_ndx;
        }))
        return;
    // The recursion below appends to out and may reallocate it, so the entry is reached by its
    // position and not through a reference.
    size_t position = out.size();
    out.push_back({table_ndx, {}});
    for (size_t col = 0, count = table.get_column_count(); col < count; ++col) {
        DataType type = table.get_column_type(col);
        if (type != type_Link && type != type_LinkList)
            continue;
        out[position].links.push_back({col, type == type_LinkList});
        collect_related_tables(out, *table.get_link_target_table_ptr(col));
    }
}

// Keeps references to info, root_table and related_tables, so all three must outlive the checker.
// A root table numbered past the end of info.tables has no recorded modifications, hence the null
// pointer.
DeepChangeChecker::DeepChangeChecker(const TransactionChangeInfo& info, const Table& root_table,
                                     const std::vector<RelatedTable>& related_tables)
    : m_info(info)
    , m_root_table(root_table)
    , m_root_table_ndx(root_table.get_index_in_group())
    , m_root_modifications(m_root_table_ndx < info.tables.size() ? &info.tables[m_root_table_ndx].modifications
                                                                  : nullptr)
    , m_related_tables(related_tables)
{
}

bool DeepChangeChecker::operator()(size_t row_ndx)
{
    // Settled before any link is followed; check_row relies on this and leaves out the
    // modification test at depth 0.
    if (m_root_modifications && m_root_modifications->contains(row_ndx))
        return true;
    return check_row(m_root_table, row_ndx, 0);
}

bool DeepChangeChecker::check_row(const Table& table, size_t row_ndx, size_t depth)
{
    // Depth counts the links followed: the root row is 0, and rows at depth 3 are still tested,
    // but their own links lead to depth 4 and stop here. The whole path is marked, because false
    // now means "not looked at" and not "unchanged".
    if (depth >= max_depth) {
        for (auto& entry : m_current_path)
            entry.depth_exceeded = true;
        return false;
    }
    size_t table_ndx = table.get_index_in_group();
    if (depth > 0 && table_ndx < m_info.tables.size() && m_info.tables[table_ndx].modifications.contains(row_ndx))
        return true;
    if (m_not_modified.size() <= table_ndx)
        m_not_modified.resize(table_ndx + 1);
    // A row reached along several paths is searched once, provided that search was complete enough
    // to be remembered below.
    if (m_not_modified[table_ndx].contains(row_ndx))
        return false;
    if (check_outgoing_links(table_ndx, table, row_ndx, depth))
        return true;
    // A search cut short below the root may find a change from elsewhere.
    if (depth == 0 || !m_current_path[depth - 1].depth_exceeded)
        m_not_modified[table_ndx].add(row_ndx);
    return false;
}

bool DeepChangeChecker::check_outgoing_links(size_t table_ndx, const Table& table, size_t row_ndx, size_t depth)
{
    // A table missing from the list, or listed without links, leads nowhere, so the answer rests
    // on the row's own modifications.
    auto it = std::find_if(m_related_tables.begin(), m_related_tables.end(), [&](const RelatedTable& t) {
        return t.table_ndx == table_ndx;
    });
    if (it == m_related_tables.end())
        return false;
    for (auto& link : it->links) {
        bool cycle = false;
        // Following the same column of the same row again would go in circles. The entries from
        // the first occurrence on are marked, so the rows between are not remembered as unchanged
        // while that outer search is still open. If row 1 links to row 2 and row 2 back to row 1,
        // row 2's result stays out of m_not_modified, while row 1, at depth 0, may be added.
        for (size_t i = 0; i < depth; ++i) {
            auto& entry = m_current_path[i];
            if (entry.table_ndx == table_ndx && entry.row_ndx == row_ndx && entry.col_ndx == link.col_ndx) {
                for (size_t j = i; j < depth; ++j)
                    m_current_path[j].depth_exceeded = true;
                cycle = true;
                break;
            }
        }
        if (cycle)
            continue;
        // Each link column starts with a cleared mark. check_row at the next depth reads this
        // entry to decide whether its result may be remembered, and a mark set under one list
        // entry also holds for the entries after it.
        m_current_path[depth] = {table_ndx, row_ndx, link.col_ndx, false};
        const Table& target = *table.get_link_target_table_ptr(link.col_ndx);
        if (link.is_list) {
            auto list = table.get_linklist(link.col_ndx, row_ndx);
            for (size_t i = 0, size = list->size(); i < size; ++i) {
                // An entry past the target's rows reads as none and marks
                // the run, which is then refused.
                size_t target_row = list->get_target_row_index(i);
                if (target_row != npos && check_row(target, target_row, depth + 1))
                    return true;
            }
        }
        else {
            size_t target_row = table.get_link(link.col_ndx, row_ndx);
            if (target_row != npos && check_row(target, target_row, depth + 1))
                return true;
        }
    }
    return false;
}

// --- Notifier ---

CollectionNotifier::CollectionNotifier(std::shared_ptr<Tessel> tessel)
    : m_tessel(std::move(tessel))
    , m_sg_version(m_tessel->shared_group()->get_version_of_current_transaction())
{
}

CollectionNotifier::~CollectionNotifier()
{
    unregister();
}

// Dereferences the handle unchecked, so it is for use while the notifier is still registered.
SharedGroup& CollectionNotifier::source_shared_group()
{
    return *m_tessel->shared_group();
}

std::shared_ptr<Tessel> CollectionNotifier::get_tessel() const
{
    // The copy made under the lock keeps the handle alive for the caller even if unregister() runs
    // right after.
    std::lock_guard<std::mutex> lock(m_tessel_mutex);
    return m_tessel;
}

void CollectionNotifier::unregister() noexcept
{
    std::shared_ptr<Tessel> tessel;
    {
        std::lock_guard<std::mutex> lock(m_tessel_mutex);
        tessel = std::move(m_tessel);
    }
    // The handle's last release (and its unregistration) runs unlocked.
}

bool CollectionNotifier::is_alive() const noexcept
{
    std::lock_guard<std::mutex> lock(m_tessel_mutex);
    return m_tessel != nullptr;
}

bool CollectionNotifier::is_for_tessel(const Tessel& tessel) const noexcept
{
    std::lock_guard<std::mutex> lock(m_tessel_mutex);
    return m_tessel.get() == &tessel;
}

uint64_t CollectionNotifier::add_callback(CollectionChangeCallback callback)
{
    // An unregistered notifier still accepts the callback, but then there is no handle whose
    // thread could be checked and no listener to wake.
    auto tessel = get_tessel();
    if (tessel)
        tessel->check_thread();

    bool wake;
    uint64_t token;
    {
        std::lock_guard<std::mutex> lock(m_callback_mutex);
        token = m_next_token++;
        m_callbacks.push_back({std::move(callback), {}, {}, token, false});
        // Set even during a delivery: a callback added after every earlier
        // one removed itself must still be waited for and run.
        m_have_callbacks.store(true, std::memory_order_release);
        wake = m_callback_index == npos;
    }
    // A delivery under way already brings the new callback its first call
    // at the next pass; waking the listener from inside it is not needed.
    if (wake && tessel) {
        if (auto& coordinator = tessel->coordinator())
            coordinator->wake_listener();
    }
    return token;
}

void CollectionNotifier::remove_callback(uint64_t token)
{
    Callback old;
    {
        std::lock_guard<std::mutex> lock(m_callback_mutex);
        // deliver_error removes the records while their tokens still exist, so once m_error is set
        // a token without a record is expected. Otherwise each token must have its record.
        TESSEL_ASSERT(m_error || m_callbacks.size() > 0);
        auto it = std::find_if(m_callbacks.begin(), m_callbacks.end(), [&](const Callback& c) {
            return c.token == token;
        });
        TESSEL_ASSERT(m_error || it != m_callbacks.end());
        if (it == m_callbacks.end())
            return;
        size_t i = size_t(it - m_callbacks.begin());
        // The walk's next ++ must land on the callback after the removed one. Removing position 1
        // while the walk stands at 2 gives 1, and ++ returns to 2, where the former 3 now is.
        // Removing position 0 while standing on it wraps the index to npos, and ++ wraps it back
        // to 0.
        if (m_callback_index != npos && m_callback_index >= i)
            --m_callback_index;
        // Only callbacks inside the walk count; one added during it is not.
        if (m_callback_count != npos && i < m_callback_count)
            --m_callback_count;
        old = std::move(*it);
        m_callbacks.erase(it);
        m_have_callbacks.store(!m_callbacks.empty(), std::memory_order_release);
    }
    // `old` goes here, unlocked: destroying a callback may run user code.
}

void CollectionNotifier::attach_to(SharedGroup& sg)
{
    TESSEL_ASSERT(!m_sg);
    m_sg = &sg;
    attach_source(sg);
}

void CollectionNotifier::detach()
{
    TESSEL_ASSERT(m_sg);
    // The source is detached while m_sg is still set, and only then may attach_to be called again,
    // which asserts that m_sg is null.
    detach_source(*m_sg);
    m_sg = nullptr;
}

void CollectionNotifier::add_required_change_info(TransactionChangeInfo& info)
{
    if (!add_source_change_info(info))
        return;
    if (m_related_tables.empty())
        return;
    size_t max = 0;
    for (auto& table : m_related_tables)
        max = std::max(max, table.table_ndx);
    // The flags are indexed by table number, so the list must reach the highest one: related
    // tables 2 and 5 need at least 6 entries. Flags already set for other notifiers stay as they
    // are.
    auto& needed = info.table_modifications_needed;
    if (needed.size() <= max)
        needed.resize(max + 1);
    for (auto& table : m_related_tables)
        needed[table.table_ndx] = true;
}

void CollectionNotifier::prepare_handover()
{
    // Needs the notifier still attached, since the version is read from the SharedGroup it ran on.
    // That version, together with m_has_run, is what prepare_and_wait compares with its target.
    TESSEL_ASSERT(m_sg);
    m_sg_version = m_sg->get_version_of_current_transaction();
    if (m_damage) {
        m_damage_handed_over = std::move(m_damage);
        forget_run();
    }
    else {
        stage_for_handover(*m_sg);
    }
    // A moved-from exception_ptr is not relied on to be null; a leftover would make the next run
    // count as damaged.
    m_damage = nullptr;
    m_has_run = true;
}

bool CollectionNotifier::wait_for_write_end()
{
    m_waits_for_write_end = source_shared_group().get_transact_stage() == SharedGroup::transact_Writing;
    return m_waits_for_write_end;
}

void CollectionNotifier::end_write()
{
    TESSEL_ASSERT(m_waits_for_write_end);
    m_waits_for_write_end = false;
    // This local pointer keeps the handle, and with it sg, alive until the export is done. If the
    // notifier was unregistered meanwhile, nothing is left to hand over.
    auto tessel = get_tessel();
    if (!tessel)
        return;
    SharedGroup& sg = *tessel->shared_group();
    m_sg_version = sg.get_version_of_current_transaction();
    export_kept_source(sg);
}

void CollectionNotifier::set_table(const Table& table)
{
    m_related_tables.clear();
    DeepChangeChecker::collect_related_tables(m_related_tables, table);
}

RowChangeCheck CollectionNotifier::get_modification_checker(const TransactionChangeInfo& info,
                                                            const Table& root_table)
{
    // After a schema change the collected table and column numbers may no longer fit, so the list
    // is rebuilt before it is used.
    if (info.schema_changed)
        set_table(root_table);
    if (m_related_tables.empty())
        return RowChangeCheck();
    // If no related table has modified rows, no row can count as changed, and the search through
    // the links is spared for the whole run.
    auto changed = std::find_if(m_related_tables.begin(), m_related_tables.end(), [&](const RelatedTable& t) {
        return t.table_ndx < info.tables.size() && !info.tables[t.table_ndx].modifications.empty();
    });
    if (changed == m_related_tables.end())
        return RowChangeCheck();
    // A table that links nowhere: its own modifications are the answer.
    if (m_related_tables.size() == 1)
        return RowChangeCheck::rows_in(info.tables[m_related_tables[0].table_ndx].modifications);
    // The checker moves into the returned RowChangeCheck but still refers to info, root_table and
    // m_related_tables. The result must therefore not be used after info is gone or after another
    // set_table().
    return DeepChangeChecker(info, root_table, m_related_tables);
}

void CollectionNotifier::add_changes(CollectionChangeBuilder changes)
{
    std::lock_guard<std::mutex> lock(m_callback_mutex);
    for (size_t i = 0; i < m_callbacks.size(); ++i) {
        auto& pending = m_callbacks[i].pending_changes;
        // merge() empties its argument, so every callback but the last gets a copy and the last
        // one takes the original. Without callbacks the changes are dropped.
        if (i + 1 == m_callbacks.size())
            pending.merge(std::move(changes));
        else
            pending.merge(CollectionChangeBuilder(changes));
    }
}

bool CollectionNotifier::package_for_delivery()
{
    // Asked before anything is taken, so a notifier that is not ready keeps its refusal and
    // pending changes for a later delivery.
    if (!ready_for_delivery())
        return false;
    if (m_damage_handed_over) {
        m_damage_to_deliver = std::move(m_damage_handed_over);
        m_damage_handed_over = nullptr;
    }
    std::lock_guard<std::mutex> lock(m_callback_mutex);
    // finalize() leaves pending_changes empty, so runs from here on collect for the next delivery.
    // The count fixed below keeps callbacks added later out of this one.
    for (auto& callback : m_callbacks)
        callback.delivery_changes = callback.pending_changes.finalize();
    m_callback_count = m_callbacks.size();
    return true;
}

// Walks the callbacks of one delivery. `f` gets the record and the held lock,
// which it may release around user code; removals during the walk shift the
// index so that nobody is skipped or called twice. A callback that throws
// does not end the walk, which would leave the others without their changes
// and the index astray: the first exception leaves once the walk is over.
// A walk resumed from inside a callback goes on from that callback's place
// and leaves the index at the end, where the walk it interrupted finds it.
template <class F>
void CollectionNotifier::for_each_callback(F&& f, bool resume)
{
    std::exception_ptr first_error;
    std::unique_lock<std::mutex> lock(m_callback_mutex);
    if (resume && m_callback_index == npos)
        return;
    ++m_walks;
    // A new walk starts from npos, which ++ wraps to 0; a resumed one steps to the callback after
    // the interrupted one. With three callbacks and the first resuming, the inner walk calls 1 and
    // 2 and stops at 3; the outer ++ gives 4 and ends that loop too.
    for (++m_callback_index; m_callback_index < m_callback_count && m_callback_index < m_callbacks.size();
         ++m_callback_index) {
        try {
            f(lock, m_callbacks[m_callback_index]);
        }
        catch (...) {
            if (!first_error)
                first_error = std::current_exception();
        }
        // f may come back, normally or by exception, with the lock released, while the loop
        // condition and the index need it held.
        if (!lock.owns_lock())
            lock.lock();
    }
    if (--m_walks == 0)
        m_callback_index = npos;
    lock.unlock();
    if (first_error)
        std::rethrow_exception(first_error);
}

void CollectionNotifier::call_before()
{
    // After a damaged run the callbacks get the error from call_after in place of any changes.
    if (m_damage_to_deliver)
        return;
    for_each_callback([&](auto& lock, Callback& record) {
        if (record.delivery_changes.empty())
            return;
        // Copied and not moved, because call_after still needs the changes. Once the lock is
        // released the record must not be touched: a callback that adds or removes callbacks can
        // shift or reallocate the list.
        auto changes = record.delivery_changes;
        auto callback = record.callback;
        lock.unlock();
        callback.before(changes);
    });
}

void CollectionNotifier::call_after()
{
    if (m_damage_to_deliver) {
        // The member is cleared before the error goes out, so a later call_after does not tell it
        // again.
        std::exception_ptr refusal = std::move(m_damage_to_deliver);
        m_damage_to_deliver = nullptr;
        deliver_error(refusal);
        return;
    }
    walk_after(false);
}

void CollectionNotifier::resume_call_after()
{
    // The counter covers after-walks only, so a call from inside a before-callback or an error
    // callback does nothing.
    if (m_after_walks > 0)
        walk_after(true);
}

void CollectionNotifier::walk_after(bool resume)
{
    // A guard, because for_each_callback can throw once its walk is over; a count left too high
    // would let resume_call_after act with no walk under way.
    struct Count {
        size_t& walks;
        ~Count()
        {
            --walks;
        }
    } count{++m_after_walks};
    for_each_callback(
        [&](auto& lock, Callback& record) {
            if (record.delivered_once && record.delivery_changes.empty())
                return;
            // Set before the call, so a first call that throws still counts as made. The changes
            // are taken out of the record as well, so they are not delivered twice.
            record.delivered_once = true;
            auto changes = std::move(record.delivery_changes);
            record.delivery_changes = {};
            auto callback = record.callback;
            lock.unlock();
            callback.after(changes);
        },
        resume);
}

void CollectionNotifier::deliver_error(std::exception_ptr error)
{
    {
        // The count is set here because an error can arrive without package_for_delivery having
        // run. m_error must be set before the first removal, as remove_callback's assertions
        // depend on it.
        std::lock_guard<std::mutex> lock(m_callback_mutex);
        m_error = true;
        m_callback_count = m_callbacks.size();
    }
    for_each_callback([&](auto& lock, Callback& record) {
        auto callback = std::move(record.callback);
        // The error is told once, whatever the callback does with it.
        struct Removal {
            CollectionNotifier& notifier;
            uint64_t token;
            ~Removal()
            {
                notifier.remove_callback(token);
            }
        } removal{*this, record.token};
        lock.unlock();
        callback.error(error);
    });
}

// --- Rounds ---

DeliveryRound::DeliveryRound(Tessel* tessel, const std::vector<std::shared_ptr<CollectionNotifier>>& notifiers) noexcept
    : m_tessel(tessel)
    , m_outer(tessel ? tessel->m_delivery_round : nullptr)
    , m_notifiers(notifiers)
{
    // Rounds of one handle nest: m_outer, read before this line, is put back by the destructor, so
    // rounds must end in reverse order of their start.
    if (m_tessel)
        m_tessel->m_delivery_round = this;
}

DeliveryRound::~DeliveryRound()
{
    if (m_tessel)
        m_tessel->m_delivery_round = m_outer;
}

void DeliveryRound::run()
{
    walk();
    // Also holds what callbacks threw while finish() was completing this round from inside a
    // callback.
    if (auto error = std::exchange(m_first_error, nullptr))
        std::rethrow_exception(error);
}

void DeliveryRound::walk() noexcept
{
    while (m_next < m_notifiers.size()) {
        // m_next advances before the call, so a nested walk starts after this notifier. If a
        // callback of the first of three notifiers calls finish(), the nested walk takes the other
        // two, m_next becomes 3 and this loop ends.
        auto& notifier = *m_notifiers[m_next++];
        try {
            notifier.call_after();
        }
        catch (...) {
            if (!m_first_error)
                m_first_error = std::current_exception();
        }
    }
}

void DeliveryRound::finish(Tessel& tessel) noexcept
{
    DeliveryRound* round = tessel.m_delivery_round;
    if (!round)
        return;
    // The notifier whose callback asks is mid-walk: its later callbacks
    // come first, then the notifiers not walked yet. A callback called here
    // that moves the handle in turn finishes what is left after it, and
    // whoever is interrupted finds nothing more to do.
    if (round->m_next > 0) {
        try {
            round->m_notifiers[round->m_next - 1]->resume_call_after();
        }
        catch (...) {
            if (!round->m_first_error)
                round->m_first_error = std::current_exception();
        }
    }
    round->walk();
}

// --- Package ---

NotifierPackage::NotifierPackage(std::exception_ptr error, std::vector<std::shared_ptr<CollectionNotifier>> notifiers,
                                 TesselCoordinator* coordinator, Tessel* tessel)
    : m_notifiers(std::move(notifiers))
    , m_coordinator(coordinator)
    , m_error(std::move(error))
    , m_tessel(tessel)
{
}

void NotifierPackage::prepare_and_wait(util::Optional<uint64_t> target_version)
{
    // A null coordinator means there is nothing to prepare or that this already ran. With an error
    // there is no run to wait for.
    if (!m_coordinator || m_error || m_notifiers.empty())
        return;

    std::unique_lock<std::mutex> lock(m_coordinator->m_notifier_mutex);
    if (target_version) {
        bool woken = false;
        for (;;) {
            // Notifiers without callbacks do not hold up the wait, as nobody would be told their
            // result.
            bool ready = std::all_of(m_notifiers.begin(), m_notifiers.end(), [&](auto& notifier) {
                return !notifier->have_callbacks() ||
                       (notifier->has_run() && notifier->version().version >= *target_version);
            });
            if (ready)
                break;
            // Without a listener nothing would ever run: never wait for it,
            // also when the cache drops it during the wait.
            if (!m_coordinator->has_commit_pipe())
                break;
            // One wake-up is enough; later rounds of the loop only check again after the condition
            // was signalled.
            if (!woken) {
                m_coordinator->wake_listener();
                woken = true;
            }
            m_coordinator->m_notifier_condition.wait(lock);
        }
    }

    // The predicate does the packaging itself, which is sound because remove_if applies it exactly
    // once to each element. What has not run or is not ready leaves this package.
    auto kept = std::remove_if(m_notifiers.begin(), m_notifiers.end(), [&](auto& notifier) {
        if (!notifier->has_run() || !notifier->package_for_delivery())
            return true;
        m_version = notifier->version();
        return false;
    });
    m_notifiers.erase(kept, m_notifiers.end());

    // Leaving the wait for lack of a listener can end with runs older than the target. With target
    // 7 and m_version at 5, the package is emptied and reports no version.
    if (m_version && target_version && m_version->version < *target_version) {
        m_notifiers.clear();
        m_version = util::none;
    }
    TESSEL_ASSERT(m_version || m_notifiers.empty());
    // Makes a second prepare_and_wait return at once, so nothing is packaged twice.
    m_coordinator = nullptr;
}

void NotifierPackage::call_before()
{
    if (m_error)
        return;
    for_each_notifier(m_notifiers, [](CollectionNotifier& notifier) {
        notifier.call_before();
    });
}

void NotifierPackage::call_after()
{
    if (m_error)
        return;
    // The round is a temporary, so it is taken off the handle even when run() rethrows a
    // callback's exception.
    DeliveryRound(m_tessel, m_notifiers).run();
}

void NotifierPackage::deliver(SharedGroup& sg)
{
    // This is where a failed package tells its callbacks; call_before and call_after stay silent
    // for it.
    if (m_error) {
        for_each_notifier(m_notifiers, [&](CollectionNotifier& notifier) {
            notifier.deliver_error(m_error);
        });
        return;
    }
    if (sg.get_transact_stage() != SharedGroup::transact_Reading)
        return;
    for (auto& notifier : m_notifiers)
        notifier->deliver(sg);
}

} // namespace _impl
} // namespace tessel
