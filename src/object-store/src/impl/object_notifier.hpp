#ifndef TESSEL_OBJECT_STORE_IMPL_OBJECT_NOTIFIER_HPP
#define TESSEL_OBJECT_STORE_IMPL_OBJECT_NOTIFIER_HPP

#include <impl/collection_notifier.hpp>

#include <tessel/handover_patch.hpp>

#include <tessel/row.hpp>

namespace tessel::_impl {

// Watches one row as a collection of one: deleted, or modified in the columns
// reported. Changes of linked objects are not its concern. Made on the owning
// thread, run on the listener.
class ObjectNotifier : public CollectionNotifier {
public:
    using RowHandover = SharedGroup::Handover<BasicRow<Table>>;

    ObjectNotifier(const Row& row, std::shared_ptr<Tessel> tessel);

    // The row leaves a reading session and enters another at the same version.
    static std::unique_ptr<RowHandover> export_row(SharedGroup& sg, const Row& row);
    static std::unique_ptr<Row> import_row(SharedGroup& sg, std::unique_ptr<RowHandover> handover);

private:
    std::unique_ptr<Row> m_row;
    std::unique_ptr<RowHandover> m_handover;
    // Owning thread: the row given inside a write transaction.
    std::unique_ptr<Row> m_kept_row;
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
