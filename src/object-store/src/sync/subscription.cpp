#include <sync/partial_sync.hpp>

#include <impl/collection_notifier.hpp>
#include <impl/tessel_coordinator.hpp>
#include <object_accessor.hpp>
#include <shared_tessel.hpp>
#include <sync/sync_config.hpp>
#include <sync/sync_manager.hpp>
#include <sync/sync_session.hpp>

#include <tessel/group.hpp>
#include <tessel/group_shared.hpp>
#include <tessel/query.hpp>
#include <tessel/replication.hpp>
#include <tessel/table.hpp>
#include <tessel/util/exception_message.hpp>
#include <tessel/util/to_string.hpp>

#include <mutex>
#include <typeinfo>
#include <utility>

#include <syslog.h>

namespace tessel::partial_sync {

namespace {

const char result_sets_table_name[] = "class___ResultSets";

// What the jobs tell the subscription: null, or what went wrong.
using JobCallback = std::function<void(std::exception_ptr)>;

} // namespace

// The subscription's side in the notifier machinery: it watches no rows, but
// turns the reports of the background jobs into deliveries on the handle's
// thread, so that a new registration state and error show at a change
// notification, as the row does.
class Subscription::Notifier : public _impl::CollectionNotifier {
public:
    explicit Notifier(std::shared_ptr<Tessel> tessel)
        : CollectionNotifier(tessel)
        , m_coordinator(tessel->coordinator())
    {
        // Made inside a write transaction, the notifier is entered when it
        // ends, at a version that exists.
        wait_for_write_end();
    }

    // Work-queue thread.
    void finished_subscribing(std::exception_ptr error)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_pending_error = error;
            m_pending_state = registered;
            m_has_pending_update = true;
            m_registration_failed = bool(error);
        }
        wake();
    }

    // Any thread. A removal that failed is reported as a failed registration
    // is: the error, and the registration state left as it was. One that
    // succeeded supersedes an error not yet delivered.
    void finished_unsubscribing(std::exception_ptr error = nullptr)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_pending_error = error;
            if (!error)
                m_pending_state = removed;
            m_has_pending_update = true;
        }
        wake();
    }

    // The owning thread's view, as of the last delivery.
    std::exception_ptr error() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_error;
    }
    int state() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_state;
    }
    // Whether the delivered registration failed: the row the subscription's
    // query finds then belongs to another subscription of the same name.
    bool registration_failed_delivered() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_delivered_registration_failed;
    }
    // Work-queue thread: whether the registration job reported a failure.
    bool registration_failed() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_registration_failed;
    }

    // Registration states.
    static constexpr int not_reported = 0;
    static constexpr int registered = 1;
    static constexpr int removed = 2;

private:
    std::weak_ptr<_impl::TesselCoordinator> m_coordinator;

    // Guards what follows.
    mutable std::mutex m_mutex;
    _impl::CollectionChangeBuilder m_changes;
    std::exception_ptr m_pending_error;
    std::exception_ptr m_error;
    bool m_has_pending_update = false;
    // Set once a run's change for the pending update was handed to the
    // callbacks: delivering before that would change the state without
    // calling anyone.
    bool m_update_staged = false;
    bool m_registration_failed = false;
    bool m_delivered_registration_failed = false;
    int m_state = not_reported;
    int m_pending_state = not_reported;

    void wake()
    {
        if (auto coordinator = m_coordinator.lock())
            coordinator->wake_listener();
    }

    void release_data() noexcept override {}

    void run() override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_has_pending_update)
            m_changes.modify(0);
    }

    void stage_for_handover(SharedGroup&) override
    {
        _impl::CollectionChangeBuilder changes;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            changes = std::move(m_changes);
            m_changes = {};
            if (!changes.empty())
                m_update_staged = true;
        }
        add_changes(std::move(changes));
    }

    // The pending update stays: the next run stages it.
    void forget_run() noexcept override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_changes = {};
    }

    bool ready_for_delivery() override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_has_pending_update && m_update_staged;
    }

    void deliver(SharedGroup&) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_error = m_pending_error;
        m_pending_error = nullptr;
        m_state = m_pending_state;
        m_delivered_registration_failed = m_registration_failed;
        m_has_pending_update = false;
        m_update_staged = false;
    }

    void attach_source(SharedGroup&) override {}
    void detach_source(SharedGroup&) override {}
    bool add_source_change_info(_impl::TransactionChangeInfo&) override
    {
        return false;
    }
};

struct Subscription::CallbackWrapper {
    std::function<void()> callback;
    util::Optional<SubscriptionState> last_state;
};

// --- Background jobs ---

namespace {

Group& group_of(SharedGroup& sg) noexcept
{
    return _impl::SharedGroupFriend::get_group(sg);
}

// A job's own session on the file. The job ends a write transaction with
// exactly one of commit_and_notify and rollback; one left open is abandoned
// with the session.
class JobTransaction {
public:
    explicit JobTransaction(const Tessel::Config& config)
        : m_config(config)
    {
        std::unique_ptr<Group> read_only_group;
        Tessel::open_with_config(m_config, m_history, m_shared_group, read_only_group, nullptr);
    }

    SharedGroup& shared_group() noexcept
    {
        return *m_shared_group;
    }

    // Promotes the read transaction when there is one.
    Group& begin_write()
    {
        if (m_shared_group->get_transact_stage() == SharedGroup::transact_Reading)
            m_shared_group->promote_read_to_write();
        else
            m_shared_group->begin_write();
        return group_of(*m_shared_group);
    }

    // Commits and tells the file's sync session, so that the change is
    // uploaded.
    void commit_and_notify()
    {
        const uint64_t version = m_shared_group->commit();
        release();
        auto session = SyncManager::shared().get_session(m_config.path, *m_config.sync_config);
        session->nonsync_transact_notify(version);
    }

    void rollback() noexcept
    {
        m_shared_group->rollback();
        release();
    }

private:
    Tessel::Config m_config;
    std::unique_ptr<Replication> m_history;
    std::unique_ptr<SharedGroup> m_shared_group;

    void release() noexcept
    {
        m_shared_group.reset();
        m_history.reset();
    }
};

void log_failure(const char* job, std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    }
    catch (const std::exception& e) {
        syslog(LOG_ERR, "query-based sync: the %s failed: %s: %s", job, typeid(e).name(), util::exception_message(e));
    }
    catch (...) {
        syslog(LOG_ERR, "query-based sync: the %s failed", job);
    }
}

// Runs a job's body on the work-queue thread, where nothing catches: every
// failure goes to the job's callback instead, and so does success. Failures
// of the jobs named `logged_job` are logged as well: a registration's are the
// ordinary refusals of a name, which its subscription reports anyway.
template <class Body>
void run_job(const char* logged_job, const JobCallback& callback, Body&& body) noexcept
{
    std::exception_ptr error;
    try {
        body();
    }
    catch (...) {
        error = std::current_exception();
        if (logged_job)
            log_failure(logged_job, error);
    }
    try {
        callback(error);
    }
    catch (...) {
        log_failure("report of a job", std::current_exception());
    }
}

_impl::TesselCoordinator& coordinator_of(Tessel& tessel)
{
    const auto& coordinator = tessel.coordinator();
    if (!coordinator)
        throw std::logic_error("Query-based subscriptions need a handle opened through its coordinator.");
    return *coordinator;
}

void enqueue_registration(Tessel& tessel, std::string object_type, std::string query, std::string name,
                          util::Optional<int64_t> time_to_live_ms, bool update, JobCallback callback)
{
    Tessel::Config config = tessel.config();
    coordinator_of(tessel).partial_sync_work_queue().enqueue(
        [config = std::move(config), object_type = std::move(object_type), query = std::move(query),
         name = std::move(name), time_to_live_ms, update, callback = std::move(callback)] {
            run_job(nullptr, callback, [&] {
                JobTransaction transaction(config);
                Group& group = transaction.begin_write();
                register_subscription_job(object_type, name, query, time_to_live_ms, update, group);
                transaction.commit_and_notify();
            });
        });
}

// An accessor of the handle's current version on its way to a removal job.
// The job's session is opened here, on the handle's thread, and reads that
// version from the start: the version stays held exactly as long as the job
// exists, whether it runs, fails or is dropped with its queue, and a file
// that cannot be opened holds nothing.
template <class T>
class RemovalJob {
public:
    template <class Export>
    RemovalJob(const Tessel::Config& config, SharedGroup& source, Export&& export_accessor)
        : m_transaction(config)
    {
        // The source's read transaction holds its version meanwhile.
        m_transaction.shared_group().begin_read(source.get_version_of_current_transaction());
        m_handover = export_accessor(source);
    }

    JobTransaction& transaction() noexcept
    {
        return m_transaction;
    }

    auto import()
    {
        return m_transaction.shared_group().import_from_handover(std::move(m_handover));
    }

private:
    JobTransaction m_transaction;
    std::unique_ptr<SharedGroup::Handover<T>> m_handover;
};

// Queues a removal job: it imports the accessor in its session and hands it
// to `remove`, which ends the job's transaction. A job that could not be
// made reports why, in its turn.
template <class T, class Export, class Remove>
void enqueue_removal(Tessel& tessel, Export&& export_accessor, JobCallback callback, Remove remove)
{
    std::shared_ptr<RemovalJob<T>> job;
    std::exception_ptr failure;
    try {
        job = std::make_shared<RemovalJob<T>>(tessel.config(), *tessel.shared_group(), export_accessor);
    }
    catch (...) {
        failure = std::current_exception();
    }
    coordinator_of(tessel).partial_sync_work_queue().enqueue(
        [job = std::move(job), failure, callback = std::move(callback), remove = std::move(remove)] {
            run_job("removal of a subscription", callback, [&] {
                if (failure)
                    std::rethrow_exception(failure);
                auto accessor = job->import();
                remove(job->transaction(), *accessor);
            });
        });
}

void enqueue_unregistration(Tessel& tessel, const Row& row, JobCallback callback)
{
    auto export_row = [&](SharedGroup& source) {
        return source.export_for_handover(row);
    };
    auto remove_row = [](JobTransaction& transaction, Row& row) {
        // Moves the row to the newest version, detaching it when the row
        // went in between.
        transaction.begin_write();
        if (!row.is_attached()) {
            transaction.rollback();
            return;
        }
        row.get_table()->erase_row(row.get_index(), true);
        transaction.commit_and_notify();
    };
    enqueue_removal<BasicRow<Table>>(tessel, export_row, std::move(callback), remove_row);
}

// While the registration is not reported yet: the registration job, queued
// before, has run by the time this job does, so the row is found by query.
void enqueue_unregistration(Results& result_sets, std::shared_ptr<Subscription::Notifier> notifier,
                            JobCallback callback)
{
    Tessel& tessel = *result_sets.get_tessel();
    Query query = result_sets.get_query();
    auto export_query = [&](SharedGroup& source) {
        return source.export_for_handover(query, PayloadMode::copy);
    };
    auto remove_found = [notifier = std::move(notifier)](JobTransaction& transaction, Query& query) {
        // A failed registration wrote nothing of this subscription's.
        if (notifier->registration_failed())
            return;
        transaction.begin_write();
        const size_t row = query.find();
        if (row == npos) {
            transaction.rollback();
            return;
        }
        query.get_table()->erase_row(row, true);
        transaction.commit_and_notify();
    };
    enqueue_removal<Query>(tessel, export_query, std::move(callback), std::move(remove_found));
}

TableRef result_sets_of(Tessel& tessel)
{
    TableRef table = tessel.read_group().get_table(result_sets_table_name);
    if (!table)
        throw std::logic_error("This file has no \"__ResultSets\" table for subscriptions.");
    return table;
}

} // namespace

// --- Subscription ---

Subscription::Subscription(const std::string& name, const std::string& object_type, std::shared_ptr<Tessel> tessel)
{
    TableRef table = result_sets_of(*tessel);
    m_object_schema = ObjectSchema(tessel->read_group(), "__ResultSets", npos);
    coordinator_of(*tessel);

    auto notifier = std::make_shared<Notifier>(tessel);
    _impl::TesselCoordinator::register_notifier(notifier);
    m_notifier = _impl::CollectionNotifier::Handle(std::move(notifier));
    m_timestamp = timestamp_now();

    Query query = Query(*table)
                      .equal(table->get_column_index("name"), name)
                      .equal(table->get_column_index("matches_property"), object_type + "_matches");
    m_result_sets = Results(std::move(tessel), std::move(query));
}

Subscription::~Subscription() = default;
Subscription::Subscription(Subscription&&) = default;
Subscription& Subscription::operator=(Subscription&&) = default;

Subscription::Notifier& Subscription::notifier() const
{
    return static_cast<Notifier&>(*m_notifier);
}

util::Optional<Row> Subscription::result_set_row() const
{
    const Notifier& notifier = this->notifier();
    if (notifier.state() != Notifier::registered || notifier.registration_failed_delivered())
        return util::none;
    return m_result_sets.first();
}

util::Optional<Object> Subscription::result_set_object() const
{
    if (auto row = result_set_row())
        return Object(m_result_sets.get_tessel(), m_object_schema, *row);
    return util::none;
}

SubscriptionState Subscription::state() const
{
    const Notifier& notifier = this->notifier();
    if (notifier.error())
        return SubscriptionState::Error;
    if (auto row = result_set_row()) {
        const Table& table = *row->get_table();
        const int64_t status = table.get_int(table.get_column_index("status"), row->get_index());
        const Timestamp updated = table.get_timestamp(table.get_column_index("updated_at"), row->get_index());
        // The server has not seen this subscription's registration yet.
        if (updated < m_timestamp)
            return SubscriptionState::Pending;
        return SubscriptionState(int8_t(status));
    }
    switch (notifier.state()) {
        case Notifier::not_reported:
            return SubscriptionState::Creating;
        case Notifier::removed:
            return SubscriptionState::Invalidated;
        default:
            if (m_result_sets_object && !m_result_sets_object->is_attached())
                return SubscriptionState::Invalidated;
            return SubscriptionState::Creating;
    }
}

std::exception_ptr Subscription::error() const
{
    if (auto error = notifier().error())
        return error;
    if (auto row = result_set_row()) {
        const Table& table = *row->get_table();
        const StringData message = table.get_string(table.get_column_index("error_message"), row->get_index());
        if (message.size() > 0)
            return std::make_exception_ptr(std::runtime_error(std::string(message)));
    }
    return nullptr;
}

SubscriptionNotificationToken Subscription::add_notification_callback(std::function<void()> callback)
{
    auto wrapper = std::make_shared<CallbackWrapper>(CallbackWrapper{std::move(callback), util::none});
    auto run = [this, wrapper](const CollectionChangeSet&, std::exception_ptr) {
        run_callback(*wrapper);
    };
    SubscriptionNotificationToken token;
    token.result_sets_token = m_result_sets.add_notification_callback(run);
    token.registration_token = NotificationToken(m_notifier, m_notifier->add_callback(run));
    return token;
}

void Subscription::run_callback(CallbackWrapper& wrapper)
{
    if (!m_result_sets_object && m_result_sets.size() > 0)
        m_result_sets_object = m_result_sets.first();
    const SubscriptionState state = this->state();
    if (wrapper.last_state == state)
        return;
    wrapper.last_state = state;
    wrapper.callback();
}

// --- subscribe and unsubscribe ---

Subscription subscribe(const Results& results, SubscriptionOptions options)
{
    std::shared_ptr<Tessel> tessel = results.get_tessel();
    if (!tessel || !tessel->is_query_based())
        throw InvalidTesselStateException();

    Query query = results.get_query();
    std::string text = query.get_description();
    const Table& table = *query.get_table();
    const ViewDescriptorChain& ordering = results.get_descriptor_ordering();
    if (!ordering.is_empty())
        text += " " + ordering.get_description(table);
    if (options.inclusions.is_valid())
        text += " " + options.inclusions.get_description(table);

    std::string object_type(results.get_object_type());
    std::string name = options.user_provided_name ? *options.user_provided_name
                                                  : util::format("[%1] %2", object_type, text);

    Subscription subscription(name, object_type, tessel);
    std::weak_ptr<_impl::CollectionNotifier> weak_notifier = subscription.m_notifier;
    enqueue_registration(*tessel, object_type, std::move(text), std::move(name), options.time_to_live,
                         options.update, [weak_notifier](std::exception_ptr error) {
                             if (auto notifier = weak_notifier.lock())
                                 static_cast<Subscription::Notifier&>(*notifier).finished_subscribing(error);
                         });
    return subscription;
}

void unsubscribe(Subscription& subscription)
{
    std::shared_ptr<Subscription::Notifier> notifier =
        std::static_pointer_cast<Subscription::Notifier>(std::shared_ptr<_impl::CollectionNotifier>(
            subscription.m_notifier));
    std::weak_ptr<Subscription::Notifier> weak_notifier = notifier;
    auto report = [weak_notifier](std::exception_ptr error) {
        if (auto notifier = weak_notifier.lock())
            notifier->finished_unsubscribing(error);
    };

    Tessel& tessel = *subscription.m_result_sets.get_tessel();
    if (auto row = subscription.result_set_row()) {
        enqueue_unregistration(tessel, *row, std::move(report));
        return;
    }
    switch (subscription.state()) {
        case SubscriptionState::Creating:
            enqueue_unregistration(subscription.m_result_sets, std::move(notifier), std::move(report));
            break;
        case SubscriptionState::Error:
            notifier->finished_unsubscribing();
            break;
        default:
            break;
    }
}

} // namespace tessel::partial_sync
