#ifndef TESSEL_OBJECT_STORE_SYNC_PARTIAL_SYNC_HPP
#define TESSEL_OBJECT_STORE_SYNC_PARTIAL_SYNC_HPP

#include <functional>

namespace tessel {

class Group;
class Tessel;

namespace partial_sync {

// Creates the "__ResultSets" table of query-based subscriptions when missing.
void ensure_result_sets_table(Group& group);

// Gives an opened query-based file the tables its subscriptions need.
void update_schema(Tessel& handle);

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
