#ifndef TESSEL_OBJECT_STORE_IMPL_TESSEL_COORDINATOR_HPP
#define TESSEL_OBJECT_STORE_IMPL_TESSEL_COORDINATOR_HPP

#include <impl/weak_tessel_notifier.hpp>
#include <shared_tessel.hpp>

#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tessel {

class AsyncOpenTask;
class SyncSession;

namespace partial_sync {
class WorkQueue;
} // namespace partial_sync

namespace _impl {

class CollectionNotifier;
class ExternalCommitHelper;
class NotifierPackage;

// How many forks made this process since the registry was first used; a
// coordinator made under a smaller count was inherited.
extern std::atomic<uint64_t> s_fork_generation;

// The one coordinator of a database path in the process: it checks every
// opener's configuration, caches one handle per execution context, shares the
// schema the handles read and wakes the handles after commits. Owned by
// shared pointers (handles hold it); any thread. Lock order: the registry
// mutex is never taken while a coordinator lock is held; m_handle_mutex comes
// before m_schema_cache_mutex.
class TesselCoordinator : public std::enable_shared_from_this<TesselCoordinator> {
public:
    // The live coordinator of the path, or a new one entered in the registry.
    static std::shared_ptr<TesselCoordinator> get_coordinator(StringData path);
    // The live coordinator of the path or null; never makes one.
    static std::shared_ptr<TesselCoordinator> get_existing_coordinator(StringData path);
    // Drop every coordinator from the registry and close every live handle.
    static void clear_cache();
    static void clear_all_caches();
    // Every live coordinator stops handing out the handles it has cached; the
    // coordinators, their handles and their notifiers stay. For a new script
    // context, which must never receive a handle of the previous one.
    static void drop_cached_handles();
    // Whether a listener pass that was asked for has not yet signalled the
    // handles of some coordinator with a live handle bound to `context`: until
    // it has, that context's run loop may still get notifications to deliver.
    static bool has_pending_notifier_run(const AnyExecutionContextID& context);

    TesselCoordinator();
    ~TesselCoordinator();
    TesselCoordinator(const TesselCoordinator&) = delete;
    TesselCoordinator& operator=(const TesselCoordinator&) = delete;

    std::shared_ptr<Tessel> get_tessel(Tessel::Config config);
    // A new handle on the coordinator's configuration, bound to no thread.
    std::shared_ptr<Tessel> get_unbound_tessel();
    std::shared_ptr<AsyncOpenTask> get_synchronized_tessel(Tessel::Config config);

    // A live handle of the same context that the configuration lets the
    // cache hand out, or null. Takes m_handle_mutex.
    std::shared_ptr<Tessel> find_cached_tessel(const Tessel::Config& config, const AnyExecutionContextID& id);
    void bind_to_context(const Tessel& tessel, AnyExecutionContextID id);
    // Called by a handle that closes or dies.
    void unregister_tessel(const Tessel* tessel);

    // Made in the parent of this forked process. Such a coordinator is bound
    // to sessions and threads the process does not have: its last release
    // leaves it as it is, and its handles unregister without touching it.
    // Every handle's usage check asks: one load and a compare, inline.
    bool inherited() const noexcept
    {
        return m_made_in_generation != s_fork_generation.load(std::memory_order_relaxed);
    }

    const Tessel::Config& get_config() const noexcept
    {
        return m_config;
    }
    uint64_t get_schema_version() const noexcept;
    // Runs the path's subscription jobs one after another.
    partial_sync::WorkQueue& partial_sync_work_queue() noexcept
    {
        return *m_partial_sync_work_queue;
    }

    // The schema cache the handles of the path share.
    bool get_cached_schema(Schema& schema, uint64_t& schema_version, uint64_t& transaction) const;
    void cache_schema(const Schema& new_schema, uint64_t new_schema_version, uint64_t transaction_version);
    void clear_schema_cache(uint64_t schema_version);
    void advance_schema_cache(uint64_t previous, uint64_t next);

    // The owning thread's side of change delivery.
    void commit_write(Tessel& tessel);
    void advance_to_latest_ready(Tessel& tessel);
    bool advance_to_latest(Tessel& tessel);
    void begin_write_with_notifications(Tessel& tessel);
    void deliver_ready_notifiers(Tessel& tessel);

    // The listener's pass after a commit of any process: run the notifiers,
    // then signal every handle of the path.
    void on_external_change();
    // Wakes the listener of every process that has the file open; nothing
    // while the path has no commit-notification pipe.
    void wake_listener();

    // Owning thread: enters a new notifier; wakes nobody. One made inside a
    // write transaction waits for end_write_notifiers.
    static void register_notifier(std::shared_ptr<CollectionNotifier> notifier);
    // Owning thread, after the handle's write transaction was committed or
    // rolled back: enters the notifiers made during it and wakes the listener.
    void end_write_notifiers(const Tessel& tessel);
    // Drops the notifiers whose handle let go of them, and ends the helper
    // sessions once no notifier is left to need them. Notifier mutex held.
    void drop_dead_notifiers();

    // What keeps the helper sessions open when a handle wants the file to
    // itself.
    enum class HelperSessions {
        Ended,       // none is open now
        Listener,    // a callback of the handle's own notifiers needs them
        OtherHandle, // notifiers of another handle of the path need them
    };
    // Owning thread of `tessel`, which holds no read transaction: ends the
    // helper sessions unless a callback or another handle needs them. The
    // handle's notifiers without callbacks only kept results and objects up
    // to date that its ended read has invalidated: they are let go. Waits
    // for a listener pass under way.
    HelperSessions end_helper_sessions_for(const Tessel& tessel);

private:
    friend class NotifierPackage;
    const uint64_t m_made_in_generation;
    Tessel::Config m_config;

    mutable std::mutex m_schema_cache_mutex;
    util::Optional<Schema> m_cached_schema;
    uint64_t m_cached_schema_version = uint64_t(-1);
    uint64_t m_schema_transaction_version_min = 0;
    uint64_t m_schema_transaction_version_max = 0;

    std::mutex m_handle_mutex;
    std::vector<WeakTesselNotifier> m_handles;

    std::shared_ptr<SyncSession> m_sync_session;

    // The listener's side. m_notifier_mutex guards what follows it and the
    // notifiers' run state; it is never held with m_handle_mutex.
    std::mutex m_notifier_mutex;
    std::condition_variable m_notifier_condition;
    std::vector<std::shared_ptr<CollectionNotifier>> m_new_notifiers;
    std::vector<std::shared_ptr<CollectionNotifier>> m_notifiers;
    // Made inside a write transaction of their handle, not yet entered.
    std::vector<std::shared_ptr<CollectionNotifier>> m_write_notifiers;
    VersionID m_skip_version{0, 0};
    // The session on which active notifiers run, and the one that brings new
    // notifiers forward from the versions their sources were handed over at.
    std::unique_ptr<Replication> m_notifier_history;
    std::unique_ptr<SharedGroup> m_notifier_sg;
    std::unique_ptr<Replication> m_advancer_history;
    std::unique_ptr<SharedGroup> m_advancer_sg;
    std::exception_ptr m_notifier_error;
    // A listener pass uses m_notifier_sg with the notifier mutex released;
    // set then, so that nothing closes it under the pass.
    bool m_pass_running = false;

    // Made with the first handle that wants automatic notifications, dropped
    // by clear_cache. m_commit_pipe_mutex guards the pointer and the pipe's
    // use; it is taken after any other lock and held with none taken after
    // it. The pipe is destroyed outside every lock: that joins the listener,
    // whose pass takes the coordinator's locks.
    mutable std::mutex m_commit_pipe_mutex;
    std::unique_ptr<ExternalCommitHelper> m_commit_pipe;
    // Wake-ups asked of the listener, and the count a finished pass had seen
    // when it began: the pass covers every wake-up counted before it.
    std::atomic<uint64_t> m_wakes_requested{0};
    std::atomic<uint64_t> m_wakes_done{0};

    // Declared last, so destroyed first: its jobs are done or dropped before
    // anything else of the coordinator goes.
    std::unique_ptr<partial_sync::WorkQueue> m_partial_sync_work_queue;

    bool has_commit_pipe() const;

    // Called with m_handle_mutex held.
    void set_config(const Tessel::Config& config);
    // Called with m_handle_mutex held. Every handle it looked at goes into
    // `keep_alive`, which the caller releases after the mutex: a handle's
    // last release unregisters it, which takes the mutex.
    std::shared_ptr<Tessel> find_cached_tessel_locked(const Tessel::Config& config, const AnyExecutionContextID& id,
                                                      std::vector<std::shared_ptr<Tessel>>& keep_alive);
    std::shared_ptr<Tessel> open_tessel(std::unique_lock<std::mutex>& lock, Tessel::Config config, bool bind);
    void create_sync_session(bool force_client_resync, bool validate_sync_history);

    // Notifier mutex held for each.
    void hold_notifier_version(VersionID version);
    void open_helper_shared_groups();
    std::vector<std::shared_ptr<CollectionNotifier>> notifiers_for_tessel(const Tessel& tessel);
    NotifierPackage make_package(Tessel& tessel);
    bool deliver_error_first(Tessel& tessel, NotifierPackage& notifiers);
    void run_notifiers();
    void run_notifier(CollectionNotifier& notifier);
    // Ends the helper sessions' reads after the listener failed.
    void end_helper_reads() noexcept;
    // Closes both helper sessions; no notifier may be left. Notifier mutex
    // held, no pass running.
    void close_helper_sessions() noexcept;
};

} // namespace _impl
} // namespace tessel

#endif // TESSEL_OBJECT_STORE_IMPL_TESSEL_COORDINATOR_HPP
