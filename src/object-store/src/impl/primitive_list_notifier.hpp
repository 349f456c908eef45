#ifndef TESSEL_OBJECT_STORE_IMPL_PRIMITIVE_LIST_NOTIFIER_HPP
#define TESSEL_OBJECT_STORE_IMPL_PRIMITIVE_LIST_NOTIFIER_HPP

#include <impl/collection_notifier.hpp>

#include <tessel/handover_patch.hpp>

#include <tessel/table_ref.hpp>

namespace tessel::_impl {

// Watches one list of values, kept as a one-column subtable of its owning
// row. Made on the owning thread, run on the listener.
class PrimitiveListNotifier : public CollectionNotifier {
public:
    PrimitiveListNotifier(TableRef table, std::shared_ptr<Tessel> tessel);

private:
    TableRef m_table;
    std::unique_ptr<SharedGroup::Handover<Table>> m_table_handover;
    // Owning thread: the list given inside a write transaction.
    TableRef m_kept_table;
    size_t m_prev_size;
    CollectionChangeBuilder m_change;
    TransactionChangeInfo* m_info = nullptr;

    void release_data() noexcept override;
    void run() override;
    void export_kept_source(SharedGroup& sg) override;
    void attach_source(SharedGroup& sg) override;
    void detach_source(SharedGroup& sg) override;
    void stage_for_handover(SharedGroup& sg) override;
    void forget_run() noexcept override;
    bool add_source_change_info(TransactionChangeInfo& info) override;
};

} // namespace tessel::_impl

#endif
