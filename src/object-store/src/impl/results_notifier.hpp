#ifndef TESSEL_OBJECT_STORE_IMPL_RESULTS_NOTIFIER_HPP
#define TESSEL_OBJECT_STORE_IMPL_RESULTS_NOTIFIER_HPP

#include <impl/collection_notifier.hpp>

#include <tessel/group_shared.hpp>
#include <tessel/query.hpp>
#include <tessel/sort_descriptor.hpp>
#include <tessel/table_view.hpp>

#include <memory>
#include <vector>

namespace tessel {
class Results;

namespace _impl {

// Re-runs the query of one live Results after each commit on the listener
// thread, and installs the computed view in the Results on its own thread.
// m_target_results is touched only under the base's tessel mutex.
class ResultsNotifier : public CollectionNotifier {
public:
    explicit ResultsNotifier(Results& target);
    ~ResultsNotifier() override;

    // Owning thread, from the Results' move constructor.
    void target_results_moved(Results& old_target, Results& new_target);

private:
    Results* m_target_results;
    std::unique_ptr<SharedGroup::Handover<Query>> m_query_handover;
    std::unique_ptr<Query> m_query;
    ViewDescriptorChain::HandoverPatch m_ordering_handover;
    ViewDescriptorChain m_descriptor_ordering;
    bool m_in_table_order;
    TableView m_tv;
    std::unique_ptr<SharedGroup::Handover<TableView>> m_tv_handover;
    std::unique_ptr<SharedGroup::Handover<TableView>> m_tv_to_deliver;
    uint64_t m_last_run_version = uint64_t(-1);
    std::vector<size_t> m_reported_rows;
    std::vector<size_t> m_next_rows; // the storage of the next run's rows
    CollectionChangeBuilder m_changes;
    TransactionChangeInfo* m_info = nullptr;
    // Listener: the list or object the query is restricted to went with its
    // row. The query can no longer run, nor be handed over.
    bool m_source_gone = false;
    // Listener: a run met damage and was forgotten; the rows reported
    // before it are not known to be the ones the callbacks last saw.
    bool m_rows_forgotten = false;

    void release_data() noexcept override;
    void deliver(SharedGroup& sg) override;
    void run() override;
    void attach_source(SharedGroup& sg) override;
    void detach_source(SharedGroup& sg) override;
    void stage_for_handover(SharedGroup& sg) override;
    void forget_run() noexcept override;
    bool add_source_change_info(TransactionChangeInfo& info) override;
    bool ready_for_delivery() override;

    bool need_to_run();
    void calculate_changes();
    bool source_is_gone() const;
    void report_all_deleted();
};

} // namespace _impl
} // namespace tessel

#endif // TESSEL_OBJECT_STORE_IMPL_RESULTS_NOTIFIER_HPP
