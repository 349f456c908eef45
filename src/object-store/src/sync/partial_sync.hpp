#ifndef TESSEL_OBJECT_STORE_SYNC_PARTIAL_SYNC_HPP
#define TESSEL_OBJECT_STORE_SYNC_PARTIAL_SYNC_HPP

#include <object_schema.hpp>
#include <results.hpp>

#include <tessel/row.hpp>
#include <tessel/sort_descriptor.hpp>
#include <tessel/timestamp.hpp>
#include <tessel/util/optional.hpp>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace tessel {

class Group;
class Object;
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

// What a subscription is registered with.
struct SubscriptionOptions {
    util::Optional<std::string> user_provided_name;
    // Milliseconds.
    util::Optional<int64_t> time_to_live;
    // Whether an existing subscription of the same name takes the new query.
    bool update = false;
    // Backlink paths whose objects the server also sends.
    IncludeDescriptor inclusions;
};

// Where a subscription stands. Also the numbering of the "status" column
// that the server writes, and of the script class.
enum class SubscriptionState : int8_t {
    Error = -1,
    Pending = 0,
    Complete = 1,
    Creating = 2,
    Invalidated = 3,
};

// Subscribing in a file that is not query-based.
class InvalidTesselStateException : public std::logic_error {
public:
    InvalidTesselStateException();
};

// A subscription name already used for a query on another class.
class QueryTypeMismatchException : public std::logic_error {
public:
    QueryTypeMismatchException(const std::string& stored_matches, const std::string& new_matches,
                               const std::string& name);
};

// A subscription name already used for another query, without leave to
// replace it.
class ExistingSubscriptionException : public std::runtime_error {
public:
    ExistingSubscriptionException(const std::string& name, const std::string& stored_query,
                                  const std::string& new_query);
};

// Both callbacks of one `Subscription::add_notification_callback`; dropping
// it removes them.
struct SubscriptionNotificationToken {
    NotificationToken registration_token;
    NotificationToken result_sets_token;
};

// One `subscribe` call: its "__ResultSets" row as the server answers in it,
// and what the background jobs report about writing and removing that row.
// Moves only; the thread of its handle. It must outlive the tokens of its
// callbacks, which refer to it.
class Subscription {
public:
    class Notifier;

    // Registers the notifier; the row is written by a job (see subscribe).
    Subscription(const std::string& name, const std::string& object_type, std::shared_ptr<Tessel> tessel);
    ~Subscription();
    Subscription(Subscription&&);
    Subscription& operator=(Subscription&&);

    SubscriptionState state() const;
    // The failure of a job, else the server's "error_message" as a
    // std::runtime_error, else null.
    std::exception_ptr error() const;
    // The callback runs whenever the state differs from the one it last saw,
    // starting with the first it observes.
    SubscriptionNotificationToken add_notification_callback(std::function<void()> callback);
    // The "__ResultSets" row, once the registration job has reported and the
    // row is visible.
    util::Optional<Object> result_set_object() const;

private:
    friend Subscription subscribe(const Results&, SubscriptionOptions);
    friend void unsubscribe(Subscription&);
    struct CallbackWrapper;

    ObjectSchema m_object_schema;
    mutable Results m_result_sets;
    Timestamp m_timestamp;
    // The row once a callback has seen it: it detaches when the row goes.
    util::Optional<Row> m_result_sets_object;
    _impl::CollectionNotifier::Handle m_notifier;

    Notifier& notifier() const;
    util::Optional<Row> result_set_row() const;
    void run_callback(CallbackWrapper& wrapper);
};

// Registers the query of `results` as a named subscription of its
// query-based file and returns at once; the file's work queue writes the row.
// Any other file is refused with InvalidTesselStateException.
Subscription subscribe(const Results& results, SubscriptionOptions options);

// Removes the subscription's row in the background, or only marks it
// removed when there is nothing to remove.
void unsubscribe(Subscription& subscription);

// The registration's write in the job's write transaction: finds or makes the
// row named `name`, refusing another class or (without `update`) another
// query, refreshes its times and removes expired rows. Internal; exposed for
// the tests.
Row register_subscription_job(const std::string& object_type, const std::string& name, const std::string& query,
                              util::Optional<int64_t> time_to_live_ms, bool update, Group& group);

// The background jobs of one file's query-based subscriptions, run one after
// another on a worker thread of its own, in the order queued. Owned by the
// file's coordinator; jobs may be queued from any thread. No thread runs
// before the first job, and the worker ends after half a second without work.
// Jobs must not throw: nothing on the worker catches.
class WorkQueue {
public:
    // The label names the queue to whoever inspects it; it changes nothing.
    explicit WorkQueue(std::string label = std::string());
    WorkQueue(const WorkQueue&) = delete;
    WorkQueue& operator=(const WorkQueue&) = delete;
    // Lets a running batch finish, waits for the worker, and drops the jobs
    // that had not started. Destroyed by one of its own jobs (a job that held
    // the last reference to the file's coordinator), it cannot wait for
    // itself: the worker then ends once that batch is done.
    ~WorkQueue();

    // Throws std::system_error "thread constructor failed" when no worker can
    // be started; the job stays queued for the next call to start one.
    void enqueue(std::function<void()> job);

    const std::string& label() const noexcept
    {
        return m_label;
    }

private:
    // Shared with the worker, so that a worker that outlives its queue (see
    // the destructor) still has it.
    struct State;
    static void worker(const std::shared_ptr<State>& state);

    const std::string m_label;
    std::shared_ptr<State> m_state;
};

} // namespace partial_sync
} // namespace tessel

#endif // TESSEL_OBJECT_STORE_SYNC_PARTIAL_SYNC_HPP
