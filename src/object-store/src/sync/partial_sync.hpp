#ifndef TESSEL_OBJECT_STORE_SYNC_PARTIAL_SYNC_HPP
#define TESSEL_OBJECT_STORE_SYNC_PARTIAL_SYNC_HPP

#include <tessel/sort_descriptor.hpp>
#include <tessel/util/optional.hpp>

#include <cstdint>
#include <functional>
#include <string>

namespace tessel {

class Group;
class Results;
class Tessel;

namespace partial_sync {

// Creates the "__ResultSets" table of query-based subscriptions when missing.
void ensure_result_sets_table(Group& group);

// Gives an opened query-based file the tables its subscriptions need.
void update_schema(Tessel& handle);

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

// One registered subscription; copies share it.
class Subscription {
};

// Registers the query of `results` as a named subscription of its
// query-based file and returns at once. Any other file is refused.
Subscription subscribe(const Results& results, SubscriptionOptions options);

// The background jobs of one file's query-based subscriptions, run one after
// another on a worker thread of its own. Owned by the file's coordinator;
// jobs may be queued from any thread. No thread runs before the first job.
class WorkQueue {
public:
    WorkQueue() = default;
    WorkQueue(const WorkQueue&) = delete;
    WorkQueue& operator=(const WorkQueue&) = delete;
    // Stops the worker, if one was started, and waits for it.
    ~WorkQueue();

    void enqueue(std::function<void()> job);
};

} // namespace partial_sync
} // namespace tessel

#endif // TESSEL_OBJECT_STORE_SYNC_PARTIAL_SYNC_HPP
