// Test helpers for database handles: a binding context that records what the
// handle tells it, and a configuration on a test directory.
#ifndef TESSEL_TEST_SUPPORT_TESSEL_SUPPORT_HPP
#define TESSEL_TEST_SUPPORT_TESSEL_SUPPORT_HPP

#include <binding_context.hpp>
#include <impl/tessel_coordinator.hpp>
#include <object_store.hpp>
#include <shared_tessel.hpp>

#include <tessel/group_shared.hpp>
#include <tessel/history.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tessel::test {

// Records every call, by name, in order. A hook may run inside a call (to
// close the handle, say). The handle owns the context; the test keeps the
// shared log.
class RecordingContext : public BindingContext {
public:
    struct Log {
        std::vector<std::string> calls;
        std::function<void(const std::string&)> hook;
        bool can_deliver = true;
    };

    explicit RecordingContext(std::shared_ptr<Log> log)
        : m_log(std::move(log))
    {
    }

    // Attaches a new context to `tessel` and returns its log.
    static std::shared_ptr<Log> attach(const std::shared_ptr<Tessel>& tessel)
    {
        auto log = std::make_shared<Log>();
        tessel->m_binding_context = std::make_unique<RecordingContext>(log);
        tessel->m_binding_context->tessel = tessel;
        return log;
    }

    bool can_deliver_notifications() override
    {
        record("can_deliver_notifications");
        return m_log->can_deliver;
    }
    void will_send_notifications() override
    {
        record("will_send_notifications");
    }
    void did_send_notifications() override
    {
        record("did_send_notifications");
    }
    void before_notify() override
    {
        record("before_notify");
    }
    void changes_available() override
    {
        record("changes_available");
    }
    std::vector<ObserverState> get_observed_rows() override
    {
        record("get_observed_rows");
        return {};
    }
    void will_change(const std::vector<ObserverState>&, const std::vector<void*>&) override
    {
        record("will_change");
    }
    void did_change(const std::vector<ObserverState>& observed, const std::vector<void*>& invalidated,
                    bool version_changed) override
    {
        std::string call = "did_change";
        if (!observed.empty() || !invalidated.empty())
            call += " with rows";
        call += version_changed ? " true" : " false";
        record(call);
    }
    void schema_did_change(const Schema&) override
    {
        record("schema_did_change");
    }

private:
    std::shared_ptr<Log> m_log;

    void record(const std::string& call)
    {
        // The hook may destroy this context: keep the log.
        auto log = m_log;
        log->calls.push_back(call);
        if (log->hook)
            log->hook(call);
    }
};

// Writes `schema` at `version` into the file through a session of its own,
// as another writer would.
inline void write_schema(const std::string& path, const Schema& schema, uint64_t version)
{
    auto history = make_in_file_history(path);
    SharedGroup sg(*history);
    Group& group = sg.begin_write();
    ObjectStore::create_metadata_tables(group);
    for (auto& object_schema : schema) {
        ObjectStore::create_table(group, object_schema);
        ObjectStore::add_initial_columns(group, object_schema);
    }
    ObjectStore::set_schema_version(group, version);
    sg.commit();
}

// Leaves no coordinator behind for the next test.
struct CoordinatorCacheReset {
    CoordinatorCacheReset()
    {
        _impl::TesselCoordinator::clear_all_caches();
    }
    ~CoordinatorCacheReset()
    {
        _impl::TesselCoordinator::clear_all_caches();
    }
};

} // namespace tessel::test

#endif // TESSEL_TEST_SUPPORT_TESSEL_SUPPORT_HPP
