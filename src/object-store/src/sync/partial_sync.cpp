/*
 * Maintains the "__ResultSets" table, which holds one row per named subscription, and runs
 * background jobs on a worker thread started on demand. The table has to be complete before
 * anything is registered: update_schema sees to that through the handle's own transaction, and
 * register_subscription_job throws otherwise. Registration finds or makes the row for a name,
 * computes its expiry and sweeps out expired rows, all in the caller's write transaction.
 * WorkQueue knows nothing of the table; enqueue and the worker meet only in a shared State guarded
 * by one mutex.
 */
#include <sync/partial_sync.hpp>

#include <results.hpp>
#include <shared_tessel.hpp>

#include <tessel/exceptions.hpp>
#include <tessel/group.hpp>
#include <tessel/query.hpp>
#include <tessel/sync/object.hpp>
#include <tessel/table.hpp>
#include <tessel/table_view.hpp>
#include <tessel/util/to_string.hpp>

#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace tessel::partial_sync {

namespace {

// The "class_" prefix followed by "__ResultSets", hence three underscores in a row.
const char result_sets_table[] = "class___ResultSets";

struct ResultSetsColumn {
    const char* name;
    DataType type;
    bool nullable;
    bool indexed;
};

// Every schema check walks this table in order; new files get the columns in
// this order.
constexpr ResultSetsColumn result_sets_columns[] = {
    {"query", type_String, false, false},
    {"matches_property", type_String, false, false},
    {"status", type_Int, false, false},
    {"error_message", type_String, false, false},
    {"query_parse_counter", type_Int, false, false},
    {"name", type_String, false, true},
    {"created_at", type_Timestamp, false, false},
    {"updated_at", type_Timestamp, false, false},
    {"time_to_live", type_Int, true, false},
    {"expires_at", type_Timestamp, true, false},
};

// Compares column names only: types, nullability and search indexes do not affect the answer. A
// missing table counts as incomplete.
bool result_sets_table_is_complete(Group& group)
{
    TableRef table = group.get_table(result_sets_table);
    if (!table)
        return false;
    for (const ResultSetsColumn& column : result_sets_columns) {
        if (table->get_column_index(column.name) == npos)
            return false;
    }
    return true;
}

// A microsecond time as a timestamp whose two parts share its sign.
Timestamp timestamp_from_microseconds(int64_t us)
{
    // Division and remainder both truncate toward zero: -1500000 becomes -1 second and -500000000
    // nanoseconds. The remainder stays within 999999 either way, so multiplying it by 1000 still
    // fits an int32_t.
    return Timestamp(us / 1000000, int32_t(us % 1000000) * 1000);
}

} // namespace

InvalidTesselStateException::InvalidTesselStateException()
    : std::logic_error("A Subscription can only be created in a Query-based Tessel.")
{
}

QueryTypeMismatchException::QueryTypeMismatchException(const std::string& stored_matches,
                                                       const std::string& new_matches, const std::string& name)
    : std::logic_error(util::format("Replacing an existing query with a query on a different type is not allowed: "
                                    "%1 vs. %2 for %3",
                                    stored_matches, new_matches, name))
{
}

ExistingSubscriptionException::ExistingSubscriptionException(const std::string& name,
                                                             const std::string& stored_query,
                                                             const std::string& new_query)
    : std::runtime_error(util::format("An existing subscription exists with the name '%1' but with a different "
                                      "query: '%2' vs '%3'",
                                      name, stored_query, new_query))
{
}

void ensure_result_sets_table(Group& group)
{
    if (!group.is_attached())
        throw LogicError(LogicError::detached_accessor);
    TableRef table = group.get_table(result_sets_table);
    if (!table)
        table = sync::create_table(group, result_sets_table);
    // Each step tests before it adds, so a new table, a partly filled one and a complete one all
    // pass through the same loop, and a second run adds nothing.
    for (const ResultSetsColumn& column : result_sets_columns) {
        size_t col = table->get_column_index(column.name);
        if (col == npos)
            col = table->add_column(column.type, column.name, column.nullable);
        if (column.indexed && !table->has_search_index(col))
            table->add_search_index(col);
    }
    // Comes last because the sweep needs "expires_at", which an older file may only have gained in
    // the loop above.
    remove_expired_subscriptions(group, timestamp_now());
}

void remove_expired_subscriptions(Group& group, Timestamp now)
{
    TableRef table = group.get_table(result_sets_table);
    if (!table)
        return;
    const size_t expires_at = table->get_column_index("expires_at");
    if (expires_at == npos)
        return;
    // The comparison is strict: a row that expires exactly at `now` stays until a later sweep.
    TableView expired = Query(*table).less(expires_at, now).find_all();
    expired.clear(RowRemovalMode::move_last_over);
}

void update_schema(Tessel& handle)
{
    // Whatever happens below, the handle is left as it was found: no write
    // transaction, and no read transaction unless it had one.
    struct Restore {
        Tessel& handle;
        // Captured before the first read_group() call below, so it records the state the caller
        // left and not one this function brought about.
        const bool was_reading;
        ~Restore()
        {
            try {
                // After a successful commit there is no write transaction left, so this cancels
                // only on an early return or an exception.
                if (handle.is_in_transaction())
                    handle.cancel_transaction();
                if (!was_reading)
                    handle.invalidate();
            }
            catch (...) {
                // Cancelling and invalidating do not fail on an open handle;
                // a destructor must not throw either way.
            }
        }
    } restore{handle, handle.is_in_read_transaction()};
    // Checking under a read first spares an up-to-date file the write transaction.
    if (result_sets_table_is_complete(handle.read_group()))
        return;
    handle.begin_transaction();
    Group& group = handle.read_group();
    // Another writer may have completed the table between the first check and the start of this
    // transaction, so the check is repeated. On return, `restore` cancels the unused transaction.
    if (result_sets_table_is_complete(group))
        return;
    ensure_result_sets_table(group);
    handle.commit_transaction();
}

namespace {

int64_t microseconds_now()
{
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::microseconds>(since_epoch).count();
}

} // namespace

Timestamp timestamp_now()
{
    return timestamp_from_microseconds(microseconds_now());
}

Row register_subscription_job(const std::string& object_type, const std::string& name, const std::string& query,
                              util::Optional<int64_t> time_to_live_ms, bool update, Group& group)
{
    // One clock reading serves the creation, update and expiry times and the sweep at the end.
    // With a time to live of 0, "expires_at" therefore equals `now`, is not before it, and the row
    // survives its own registration.
    const int64_t now_us = microseconds_now();
    const Timestamp now = timestamp_from_microseconds(now_us);
    const std::string matches = object_type + "_matches";

    TableRef table = group.get_table(result_sets_table);
    if (!table || !result_sets_table_is_complete(group))
        throw std::logic_error("The \"__ResultSets\" table of this file is missing or incomplete.");
    auto col = [&](const char* column) {
        return table->get_column_index(column);
    };
    const size_t query_col = col("query"), matches_col = col("matches_property"), status_col = col("status"),
                 error_col = col("error_message"), name_col = col("name"), created_col = col("created_at"),
                 updated_col = col("updated_at"), ttl_col = col("time_to_live"), expires_col = col("expires_at");

    // Each subscribed class has its own link list column, added on first use: "Dog" gets
    // "Dog_matches", pointing at "class_Dog".
    if (table->get_column_index(matches) == npos) {
        TableRef target = group.get_table("class_" + object_type);
        if (!target)
            throw std::logic_error(util::format("Cannot subscribe to the class '%1': it is not in the file.",
                                                object_type));
        table->add_column_link(type_LinkList, matches, *target, link_Weak);
    }

    // The name is the key: one that is already present reuses its row, whichever branch handles it
    // below.
    size_t row = table->find_first_string(name_col, name);
    if (row == npos) {
        sync::TableInfoCache table_info(group);
        row = sync::create_object(table_info, *table);
        table->set_string(name_col, row, name);
        table->set_string(query_col, row, query);
        table->set_string(matches_col, row, matches);
        table->set_timestamp(created_col, row, now);
        table->set(ttl_col, row, time_to_live_ms);
    }
    else {
        // A name stays with its class, whatever `update` says.
        const std::string stored_matches(table->get_string(matches_col, row));
        if (stored_matches != matches)
            throw QueryTypeMismatchException(stored_matches, matches, name);
        const std::string stored_query(table->get_string(query_col, row));
        // Without `update`, repeating the same query is accepted and leaves the stored query and
        // time to live alone; only the times below are refreshed.
        if (!update) {
            if (stored_query != query)
                throw ExistingSubscriptionException(name, stored_query, query);
        }
        else {
            // The server's answer was about the old query.
            if (stored_query != query) {
                table->set_string(error_col, row, "");
                table->set_int(status_col, row, 0);
            }
            // An unchanged query keeps its status and error message, but its time to live is still
            // replaced, and passing none clears it.
            table->set_string(query_col, row, query);
            table->set(ttl_col, row, time_to_live_ms);
        }
    }

    table->set_timestamp(updated_col, row, now);
    // Read back from the row because the argument may have been ignored: with 60000 stored and
    // 5000 passed without `update`, the row expires 60 seconds from now, not 5.
    const auto stored_ttl = table->get<util::Optional<int64_t>>(ttl_col, row);
    table->set_timestamp(expires_col, row, expiry_time(stored_ttl, now_us));

    // The sweep can move the last row into a freed slot, after which the index `row` may be wrong.
    // The accessor is taken first so that it follows the row.
    Row accessor(table.get(), row);
    remove_expired_subscriptions(group, now);
    return accessor;
}

Timestamp expiry_time(util::Optional<int64_t> ttl_ms, int64_t now_us)
{
    constexpr int64_t max = std::numeric_limits<int64_t>::max();
    constexpr int64_t min = std::numeric_limits<int64_t>::min();
    // The largest int64_t also counts as unlimited, the same as no value at all.
    if (!ttl_ms || *ttl_ms == max)
        return Timestamp();
    // A time to live far beyond the clock's range saturates at either end
    // instead of wrapping into a time on the other side of the epoch.
    int64_t ttl_us;
    // Milliseconds become microseconds here: 60000 gives 60000000, so with `now_us` at 1000000 the
    // result is 61 seconds. A value of 10^16 would need 10^19, beyond int64_t, and becomes `max`.
    if (__builtin_mul_overflow(*ttl_ms, int64_t(1000), &ttl_us))
        ttl_us = *ttl_ms > 0 ? max : min;
    int64_t expiry_us;
    // Overflow needs both operands on the same side of zero, so the sign of `ttl_us` alone tells
    // which end was passed.
    if (__builtin_add_overflow(now_us, ttl_us, &expiry_us))
        expiry_us = ttl_us > 0 ? max : min;
    return timestamp_from_microseconds(expiry_us);
}

namespace {
constexpr auto idle_window = std::chrono::milliseconds(500);
}

struct WorkQueue::State {
    // Guards every member below.
    std::mutex mutex;
    // Signalled on every enqueue and at shutdown.
    std::condition_variable cv;
    std::vector<std::function<void()>> queue;
    // The current worker, or the last one when it ended and was not joined.
    std::thread thread;
    bool stopping = false;
    // True whenever no worker runs.
    bool stopped = true;
};

WorkQueue::WorkQueue(std::string label)
    : m_label(std::move(label))
    , m_state(std::make_shared<State>())
{
}

WorkQueue::~WorkQueue()
{
    std::thread thread;
    std::vector<std::function<void()>> dropped;
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        m_state->stopping = true;
        // The thread is moved out so that the join happens without the mutex, which the worker
        // must take again after its batch before it can see `stopping`.
        thread = std::move(m_state->thread);
        dropped.swap(m_state->queue);
    }
    m_state->cv.notify_one();
    if (thread.joinable()) {
        // This is the case of a job destroying its own queue: a thread cannot join itself. Once
        // detached, the worker still holds its own reference to the State.
        if (thread.get_id() == std::this_thread::get_id())
            thread.detach();
        else
            thread.join();
    }
    // `dropped` goes here, unlocked: a job's captures may run code of their own.
}

void WorkQueue::enqueue(std::function<void()> job)
{
    State& state = *m_state;
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        state.queue.push_back(std::move(job));
        if (state.stopped) {
            // The old worker released the mutex right after marking itself
            // stopped, so this join cannot wait on us.
            if (state.thread.joinable())
                state.thread.join();
            try {
                state.thread = std::thread(&WorkQueue::worker, m_state);
            }
            catch (const std::system_error& e) {
                throw std::system_error(e.code(), "thread constructor failed");
            }
            // Set only once the thread exists. If the constructor throws, `stopped` stays true, so
            // the next enqueue tries again and that worker finds both jobs. A new worker waits for
            // the mutex until this scope ends.
            state.stopped = false;
        }
    }
    state.cv.notify_one();
}

// Holds the mutex throughout except while jobs run and are destroyed, so jobs may enqueue more
// work on the same queue.
void WorkQueue::worker(const std::shared_ptr<State>& state_ptr)
{
    State& state = *state_ptr;
    std::unique_lock<std::mutex> lock(state.mutex);
    while (!state.stopping) {
        // Fixed once per idle spell, so a spurious wakeup does not extend the window. The steady
        // clock keeps changes to the system time out of it.
        const auto deadline = std::chrono::steady_clock::now() + idle_window;
        while (state.queue.empty() && !state.stopping) {
            // A timeout alone does not end the worker: a job or shutdown may have arrived while
            // the wait was taking the mutex back.
            if (state.cv.wait_until(lock, deadline) == std::cv_status::timeout && state.queue.empty() &&
                !state.stopping) {
                // Marked under the same lock that found the queue empty. An enqueue therefore
                // either comes earlier and is seen here, or comes later, sees `stopped` and starts
                // a new worker; no job is left waiting between the two.
                state.stopped = true;
                return;
            }
        }
        if (state.stopping)
            break;
        std::vector<std::function<void()>> batch;
        // Takes everything queued so far, in order. Jobs added while these run form the next
        // batch, and the whole batch finishes even if shutdown begins meanwhile.
        batch.swap(state.queue);
        lock.unlock();
        for (auto& job : batch)
            job();
        // Destroys the jobs before locking again: a capture may hold the last reference to this
        // queue's owner, and the queue's destructor takes the same mutex.
        batch.clear();
        lock.lock();
    }
    state.stopped = true;
}

} // namespace tessel::partial_sync
