#ifndef TESSEL_OBJECT_STORE_IMPL_LIST_NOTIFIER_HPP
#define TESSEL_OBJECT_STORE_IMPL_LIST_NOTIFIER_HPP

#include <impl/collection_notifier.hpp>

#include <tessel/handover_patch.hpp>

#include <tessel/link_view.hpp>

namespace tessel::_impl {

// Watches one link list: positions inserted, removed and moved, and positions
// whose target (or an object it reaches) changed. Made on the owning thread,
// run on the listener.
class ListNotifier : public CollectionNotifier {
public:
    ListNotifier(LinkViewRef lv, std::shared_ptr<Tessel> tessel);

private:
    LinkViewRef m_lv;
    std::unique_ptr<SharedGroup::Handover<LinkView>> m_lv_handover;
    // Owning thread: the list given inside a write transaction.
    LinkViewRef m_kept_lv;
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
