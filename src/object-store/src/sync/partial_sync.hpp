#ifndef TESSEL_OBJECT_STORE_SYNC_PARTIAL_SYNC_HPP
#define TESSEL_OBJECT_STORE_SYNC_PARTIAL_SYNC_HPP

#include <tessel/timestamp.hpp>
#include <tessel/util/optional.hpp>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tessel {

class Group;
class Tessel;

namespace partial_sync {

// Creates the "__ResultSets" table of query-based subscriptions, or adds the
// columns an older file lacks, then removes expired subscriptions. Needs a
// write transaction.
void ensure_result_sets_table(Group& group);

// Deletes the subscriptions whose "expires_at" is before `now`.
void remove_expired_subscriptions(Group& group, Timestamp now);

// Brings "__ResultSets" up to date through the handle's own write
// transaction, when anything is missing. Leaves the handle's transaction
// state as it found it, also when it throws.
void update_schema(Tessel& handle);

// The current time, to the microsecond.
Timestamp timestamp_now();

// When a subscription updated at `now_us` (microseconds) with the time to
// live `ttl_ms` (milliseconds; none is unlimited) expires: null for never.
// Saturates rather than overflowing for any time to live.
Timestamp expiry_time(util::Optional<int64_t> ttl_ms, int64_t now_us);

// The background jobs of one file's query-based subscriptions, run one after
// another on a worker thread of its own, in the order queued. Owned by the
// file's coordinator; jobs may be queued from any thread. No thread runs
// before the first job, and the worker ends after half a second without work.
// Jobs must not throw: nothing on the worker catches.
class WorkQueue {
public:
    WorkQueue() = default;
    WorkQueue(const WorkQueue&) = delete;
    WorkQueue& operator=(const WorkQueue&) = delete;
    // Lets a running batch finish, waits for the worker, and drops the jobs
    // that had not started.
    ~WorkQueue();

    // Throws std::system_error "thread constructor failed" when no worker can
    // be started; the job stays queued for the next call to start one.
    void enqueue(std::function<void()> job);

private:
    void worker();

    // Guards every member below.
    std::mutex m_mutex;
    // Signalled on every enqueue and at shutdown.
    std::condition_variable m_cv;
    std::vector<std::function<void()>> m_queue;
    // The current worker, or the last one when it ended and was not joined.
    std::thread m_thread;
    bool m_stopping = false;
    // True whenever no worker runs.
    bool m_stopped = true;
};

} // namespace partial_sync
} // namespace tessel

#endif // TESSEL_OBJECT_STORE_SYNC_PARTIAL_SYNC_HPP
