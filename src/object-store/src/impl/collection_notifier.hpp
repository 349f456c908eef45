#ifndef TESSEL_OBJECT_STORE_IMPL_COLLECTION_NOTIFIER_HPP
#define TESSEL_OBJECT_STORE_IMPL_COLLECTION_NOTIFIER_HPP

#include <impl/collection_change_builder.hpp>

#include <tessel/group_shared.hpp>
#include <tessel/util/optional.hpp>

#include <array>
#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace tessel {

class Table;
class Tessel;

// What a change callback is given: `after` once the handle has advanced
// (the first time even without changes), `before` ahead of the advance, and
// `error` once when the notifier failed. A value; copies share the callback.
class CollectionChangeCallback {
public:
    class Base {
    public:
        virtual ~Base() = default;
        virtual void before(const CollectionChangeSet&) {}
        virtual void after(const CollectionChangeSet&) = 0;
        virtual void error(std::exception_ptr) = 0;
    };

    // Any callable taking (const CollectionChangeSet&, std::exception_ptr).
    template <class F>
    class Impl : public Base {
    public:
        explicit Impl(F f)
            : m_f(std::move(f))
        {
        }
        void after(const CollectionChangeSet& changes) override
        {
            m_f(changes, nullptr);
        }
        void error(std::exception_ptr error) override
        {
            m_f(CollectionChangeSet{}, std::move(error));
        }

    private:
        F m_f;
    };

    CollectionChangeCallback() = default;
    explicit CollectionChangeCallback(std::shared_ptr<Base> impl) noexcept
        : m_impl(std::move(impl))
    {
    }
    template <class F, class = std::enable_if_t<!std::is_convertible_v<F, std::shared_ptr<Base>> &&
                                                !std::is_same_v<std::decay_t<F>, CollectionChangeCallback>>>
    CollectionChangeCallback(F f)
        : m_impl(std::make_shared<Impl<F>>(std::move(f)))
    {
    }

    void before(const CollectionChangeSet& changes) const
    {
        m_impl->before(changes);
    }
    void after(const CollectionChangeSet& changes) const
    {
        m_impl->after(changes);
    }
    void error(std::exception_ptr error) const
    {
        m_impl->error(std::move(error));
    }
    explicit operator bool() const noexcept
    {
        return bool(m_impl);
    }

private:
    std::shared_ptr<Base> m_impl;
};

namespace _impl {

class CollectionNotifier;
class TesselCoordinator;
struct TransactionChangeInfo;

} // namespace _impl

// Keeps one callback registered: destroying or reassigning it removes the
// callback. Moves only; may be destroyed on any thread.
class NotificationToken {
public:
    NotificationToken() = default;
    NotificationToken(std::shared_ptr<_impl::CollectionNotifier> notifier, uint64_t token);
    ~NotificationToken();
    NotificationToken(NotificationToken&&);
    NotificationToken& operator=(NotificationToken&&);
    NotificationToken(const NotificationToken&) = delete;
    NotificationToken& operator=(const NotificationToken&) = delete;

private:
    std::shared_ptr<_impl::CollectionNotifier> m_notifier;
    uint64_t m_token = 0;
};

namespace _impl {

// A link column out of a related table.
struct OutgoingLink {
    size_t col_ndx;
    bool is_list;
};

// A table whose changes can reach the rows a notifier watches, with its link
// columns.
struct RelatedTable {
    size_t table_ndx;
    std::vector<OutgoingLink> links;
};

// Answers whether a row of the root table, or a row it reaches through at
// most three links, was modified in one advance. Lives for one run on the
// listener thread; rows found unchanged are remembered for that run.
class DeepChangeChecker {
public:
    static constexpr size_t max_depth = 4;

    DeepChangeChecker(const TransactionChangeInfo& info, const Table& root_table,
                      const std::vector<RelatedTable>& related_tables);

    bool operator()(size_t row_ndx);

    // Every group-level table reachable from `table`, each once.
    static void collect_related_tables(std::vector<RelatedTable>& out, const Table& table);

private:
    struct PathEntry {
        size_t table_ndx;
        size_t row_ndx;
        size_t col_ndx;
        bool depth_exceeded;
    };

    const TransactionChangeInfo& m_info;
    const Table& m_root_table;
    size_t m_root_table_ndx;
    const IndexSet* m_root_modifications;
    std::vector<IndexSet> m_not_modified;
    const std::vector<RelatedTable>& m_related_tables;
    std::array<PathEntry, max_depth> m_current_path{};

    bool check_row(const Table& table, size_t row_ndx, size_t depth);
    bool check_outgoing_links(size_t table_ndx, const Table& table, size_t row_ndx, size_t depth);
};

// The background side of a live collection: it watches one source for the
// callbacks of one handle. Computed on the coordinator's listener thread,
// delivered on the handle's thread. Lock order: the coordinator's notifier
// mutex, then either m_tessel_mutex or m_callback_mutex (never both); no lock
// is held while user code runs.
class CollectionNotifier {
public:
    // Held by the accessors: unregisters the notifier when it lets go.
    class Handle : public std::shared_ptr<CollectionNotifier> {
    public:
        Handle() = default;
        Handle(std::shared_ptr<CollectionNotifier> notifier) noexcept
            : std::shared_ptr<CollectionNotifier>(std::move(notifier))
        {
        }
        ~Handle()
        {
            reset();
        }
        Handle(const Handle&) = delete;
        Handle& operator=(const Handle&) = delete;
        Handle(Handle&&) = default;
        Handle& operator=(Handle&& other)
        {
            if (this != &other) {
                reset();
                std::shared_ptr<CollectionNotifier>::operator=(std::move(other));
            }
            return *this;
        }
        void reset()
        {
            if (get())
                get()->unregister();
            std::shared_ptr<CollectionNotifier>::reset();
        }
    };

    explicit CollectionNotifier(std::shared_ptr<Tessel> tessel);
    virtual ~CollectionNotifier();
    CollectionNotifier(const CollectionNotifier&) = delete;
    CollectionNotifier& operator=(const CollectionNotifier&) = delete;

    // Listener, when the coordinator drops the notifier.
    virtual void release_data() noexcept = 0;
    // Owning thread: take over what the listener handed over.
    virtual void deliver(SharedGroup&) {}
    // Listener: compute the changes of the last advance.
    virtual void run() = 0;

    // Owning thread.
    uint64_t add_callback(CollectionChangeCallback callback);
    // Any thread.
    void remove_callback(uint64_t token);
    void unregister() noexcept;
    bool is_alive() const noexcept;
    bool is_for_tessel(const Tessel& tessel) const noexcept;
    // The owning handle, null once unregistered.
    std::shared_ptr<Tessel> get_tessel() const;
    bool have_callbacks() const noexcept
    {
        return m_have_callbacks.load(std::memory_order_acquire);
    }

    // Owning thread. A source given inside a write transaction of the handle
    // cannot be handed over then: its rows may exist in no committed
    // version. Such a notifier keeps its source and waits for the write to
    // end before the coordinator takes it.
    bool waits_for_write_end() const noexcept
    {
        return m_waits_for_write_end;
    }
    // Owning thread, once that write was committed or rolled back: hands the
    // kept source over at the version the handle reads now.
    void end_write();

    // Under the coordinator's notifier mutex.
    bool has_run() const noexcept
    {
        return m_has_run;
    }
    VersionID version() const noexcept
    {
        return m_sg_version;
    }

    // Listener.
    void attach_to(SharedGroup& sg);
    void detach();
    void add_required_change_info(TransactionChangeInfo& info);
    // Under the coordinator's notifier mutex.
    void prepare_handover();
    // Listener: the run met damage and threw this refusal. Its results,
    // read over stand-ins, are never handed over: the callbacks get the
    // refusal at the next delivery instead, and the handover forgets the
    // run (forget_run).
    void run_met_damage(std::exception_ptr refusal) noexcept
    {
        m_damage = std::move(refusal);
    }

    // Owning thread, under the coordinator's notifier mutex.
    bool package_for_delivery();
    // Owning thread, no lock held.
    void call_before();
    void call_after();
    void deliver_error(std::exception_ptr error);
    // Owning thread, from inside a callback of this notifier's after-walk:
    // calls the callbacks the walk has yet to reach, now. Nothing when no
    // after-walk is under way.
    void resume_call_after();

protected:
    // For subclasses whose own state must change together with the
    // dead/alive state: lock tessel_mutex(), then ask alive_locked().
    std::mutex& tessel_mutex() const noexcept
    {
        return m_tessel_mutex;
    }
    bool alive_locked() const noexcept
    {
        return m_tessel != nullptr;
    }
    SharedGroup& source_shared_group();
    void set_table(const Table& table);
    // For constructors: whether the handle is in a write transaction, in
    // which case the source must be kept until export_kept_source.
    bool wait_for_write_end();
    virtual void export_kept_source(SharedGroup&) {}
    RowChangeCheck get_modification_checker(const TransactionChangeInfo& info, const Table& root_table);
    // From stage_for_handover: passes one run's changes to every callback.
    void add_changes(CollectionChangeBuilder changes);

    virtual void attach_source(SharedGroup& sg) = 0;
    virtual void detach_source(SharedGroup& sg) = 0;
    virtual void stage_for_handover(SharedGroup& sg) = 0;
    // In place of stage_for_handover after a run that met damage: leaves
    // the notifier as if that run never happened, whatever it had assigned
    // when it threw (a view still attached, changes half computed), and
    // drops what an earlier run staged and nobody took yet, which the
    // version the refusal is delivered at no longer holds. The next run
    // starts from what it reads, as a first run does.
    virtual void forget_run() noexcept = 0;
    // Registers what the source itself needs tracked; true when every related
    // table's modifications matter as well.
    virtual bool add_source_change_info(TransactionChangeInfo& info) = 0;
    virtual bool ready_for_delivery()
    {
        return true;
    }

private:
    struct Callback {
        CollectionChangeCallback callback;
        CollectionChangeBuilder pending_changes;
        CollectionChangeSet delivery_changes;
        uint64_t token;
        bool delivered_once;
    };

    mutable std::mutex m_tessel_mutex;
    std::shared_ptr<Tessel> m_tessel;
    VersionID m_sg_version;
    SharedGroup* m_sg = nullptr;
    bool m_has_run = false;
    bool m_error = false;
    // Set by a run, handed over with it, and taken by the delivery.
    std::exception_ptr m_damage;
    std::exception_ptr m_damage_handed_over;
    std::exception_ptr m_damage_to_deliver;
    bool m_waits_for_write_end = false;
    std::vector<RelatedTable> m_related_tables;

    std::mutex m_callback_mutex;
    std::vector<Callback> m_callbacks;
    std::atomic<bool> m_have_callbacks{false};
    size_t m_callback_index = npos;
    size_t m_callback_count = npos;
    uint64_t m_next_token = 0;
    // Walks under way on the owning thread; one resumed from inside another
    // shares its index, which only the outermost ends.
    size_t m_walks = 0;
    size_t m_after_walks = 0;

    // With `resume`, carries on with the walk under way instead of starting
    // one.
    template <class F>
    void for_each_callback(F&& f, bool resume = false);
    void walk_after(bool resume);
};

// Calls `f` for each notifier, in order. As for the callbacks of one notifier,
// one that throws does not keep the others from theirs: the first exception
// leaves at the end.
template <class F>
void for_each_notifier(const std::vector<std::shared_ptr<CollectionNotifier>>& notifiers, F&& f)
{
    std::exception_ptr first_error;
    for (auto& notifier : notifiers) {
        try {
            f(*notifier);
        }
        catch (...) {
            if (!first_error)
                first_error = std::current_exception();
        }
    }
    if (first_error)
        std::rethrow_exception(first_error);
}

// The after-calls of one delivery to one handle, in notifier order. The
// handle knows the round while it runs: a callback that is about to move the
// handle's transaction (begin, commit or cancel a write) first finishes the
// round, so that the callbacks still waiting are called at the version their
// changes lead to, not at the one the write leaves behind, and their next
// changes start from what they read here.
class DeliveryRound {
public:
    // Without a handle the round is nobody's to finish.
    DeliveryRound(Tessel* tessel, const std::vector<std::shared_ptr<CollectionNotifier>>& notifiers) noexcept;
    ~DeliveryRound();
    DeliveryRound(const DeliveryRound&) = delete;
    DeliveryRound& operator=(const DeliveryRound&) = delete;

    // Every callback's after-call; one that throws keeps no other from its
    // call, and the first exception leaves at the end of the round.
    void run();
    // From inside a callback of the handle's round under way, if any.
    static void finish(Tessel& tessel) noexcept;

private:
    void walk() noexcept;

    Tessel* m_tessel;
    DeliveryRound* m_outer;
    const std::vector<std::shared_ptr<CollectionNotifier>>& m_notifiers;
    // The next notifier to walk; the one before it may be walking.
    size_t m_next = 0;
    std::exception_ptr m_first_error;
};

// The notifiers of one handle prepared for one delivery: packaged under the
// coordinator's notifier mutex, used by one transaction move on the handle's
// thread.
class NotifierPackage {
public:
    NotifierPackage() = default;
    NotifierPackage(std::exception_ptr error, std::vector<std::shared_ptr<CollectionNotifier>> notifiers,
                    TesselCoordinator* coordinator, Tessel* tessel = nullptr);

    bool has_notifiers() const noexcept
    {
        return !m_notifiers.empty();
    }
    explicit operator bool() const noexcept
    {
        return !m_notifiers.empty();
    }
    bool has_error() const noexcept
    {
        return bool(m_error);
    }
    // The version the packaged notifiers ran on; none when nothing was
    // packaged yet.
    const util::Optional<VersionID>& version() const noexcept
    {
        return m_version;
    }

    // Packages what is ready; with a target, first waits until every
    // notifier that has callbacks ran on at least that version.
    void prepare_and_wait(util::Optional<uint64_t> target_version);
    void call_before();
    void deliver(SharedGroup& sg);
    void call_after();

private:
    util::Optional<VersionID> m_version;
    std::vector<std::shared_ptr<CollectionNotifier>> m_notifiers;
    TesselCoordinator* m_coordinator = nullptr;
    std::exception_ptr m_error;
    // The handle delivered to, whose callbacks may move it mid-round.
    Tessel* m_tessel = nullptr;
};

} // namespace _impl
} // namespace tessel

#endif // TESSEL_OBJECT_STORE_IMPL_COLLECTION_NOTIFIER_HPP
