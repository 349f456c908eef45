#include <sync/partial_sync.hpp>

#include <sync/impl/unavailable.hpp>

#include <shared_tessel.hpp>

#include <tessel/exceptions.hpp>
#include <tessel/group.hpp>
#include <tessel/query.hpp>
#include <tessel/sync/object.hpp>
#include <tessel/table.hpp>
#include <tessel/table_view.hpp>

#include <chrono>
#include <limits>
#include <system_error>

namespace tessel::partial_sync {

namespace {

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
    return Timestamp(us / 1000000, int32_t(us % 1000000) * 1000);
}

} // namespace

void ensure_result_sets_table(Group& group)
{
    if (!group.is_attached())
        throw LogicError(LogicError::detached_accessor);
    TableRef table = group.get_table(result_sets_table);
    if (!table)
        table = sync::create_table(group, result_sets_table);
    for (const ResultSetsColumn& column : result_sets_columns) {
        size_t col = table->get_column_index(column.name);
        if (col == npos)
            col = table->add_column(column.type, column.name, column.nullable);
        if (column.indexed && !table->has_search_index(col))
            table->add_search_index(col);
    }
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
    TableView expired = Query(*table).less(expires_at, now).find_all();
    expired.clear(RowRemovalMode::move_last_over);
}

void update_schema(Tessel& handle)
{
    // Whatever happens below, the handle is left as it was found: no write
    // transaction, and no read transaction unless it had one.
    struct Restore {
        Tessel& handle;
        const bool was_reading;
        ~Restore()
        {
            try {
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
    if (result_sets_table_is_complete(handle.read_group()))
        return;
    handle.begin_transaction();
    Group& group = handle.read_group();
    if (result_sets_table_is_complete(group))
        return;
    ensure_result_sets_table(group);
    handle.commit_transaction();
}

Timestamp timestamp_now()
{
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    return timestamp_from_microseconds(std::chrono::duration_cast<std::chrono::microseconds>(since_epoch).count());
}

Timestamp expiry_time(util::Optional<int64_t> ttl_ms, int64_t now_us)
{
    constexpr int64_t max = std::numeric_limits<int64_t>::max();
    constexpr int64_t min = std::numeric_limits<int64_t>::min();
    if (!ttl_ms || *ttl_ms == max)
        return Timestamp();
    // A time to live far beyond the clock's range saturates at either end
    // instead of wrapping into a time on the other side of the epoch.
    int64_t ttl_us;
    if (__builtin_mul_overflow(*ttl_ms, int64_t(1000), &ttl_us))
        ttl_us = *ttl_ms > 0 ? max : min;
    int64_t expiry_us;
    if (__builtin_add_overflow(now_us, ttl_us, &expiry_us))
        expiry_us = ttl_us > 0 ? max : min;
    return timestamp_from_microseconds(expiry_us);
}

namespace {
constexpr auto idle_window = std::chrono::milliseconds(500);
}

WorkQueue::~WorkQueue()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    m_cv.notify_one();
    if (m_thread.joinable())
        m_thread.join();
}

void WorkQueue::enqueue(std::function<void()> job)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_queue.push_back(std::move(job));
        if (m_stopped) {
            // The old worker released the mutex right after marking itself
            // stopped, so this join cannot wait on us.
            if (m_thread.joinable())
                m_thread.join();
            try {
                m_thread = std::thread([this] { worker(); });
            }
            catch (const std::system_error& e) {
                throw std::system_error(e.code(), "thread constructor failed");
            }
            m_stopped = false;
        }
    }
    m_cv.notify_one();
}

void WorkQueue::worker()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_stopping) {
        const auto deadline = std::chrono::steady_clock::now() + idle_window;
        while (m_queue.empty() && !m_stopping) {
            if (m_cv.wait_until(lock, deadline) == std::cv_status::timeout && m_queue.empty() && !m_stopping) {
                m_stopped = true;
                return;
            }
        }
        if (m_stopping)
            break;
        std::vector<std::function<void()>> batch;
        batch.swap(m_queue);
        lock.unlock();
        for (auto& job : batch)
            job();
        batch.clear();
        lock.lock();
    }
    m_stopped = true;
}

} // namespace tessel::partial_sync
