#ifndef TESSEL_OBJECT_STORE_BINDING_CONTEXT_HPP
#define TESSEL_OBJECT_STORE_BINDING_CONTEXT_HPP

#include <index_set.hpp>

#include <tessel/alloc.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace tessel {

class Schema;
class Tessel;

// The binding's delegate on one handle: it learns that changes are available,
// that notifications are sent, which observed rows changed and that the schema
// changed. Owned by the handle, which calls it on its own thread only; a call
// may close the handle, and the callers test for that.
class BindingContext {
public:
    // The change of one column of an observed row.
    struct ColumnInfo {
        enum class Kind : std::int32_t {
            None = 0,   // unchanged
            Set = 1,    // written; for a list, the entries at `indices` were assigned
            Insert = 2, // entries inserted at `indices`
            Remove = 3, // entries at `indices` removed
            SetAll = 4, // a list changed in more than one way: take it as replaced
        };

        // The column's index before the change; npos for one inserted by it.
        std::size_t initial_column_index = npos;
        Kind kind = Kind::None;
        // For list columns, the positions concerned.
        IndexSet indices;
    };

    // One row the binding observes. The binding hands out a list of them
    // before a transaction moves and gets the same list back, filled in.
    struct ObserverState {
        // Group-level index of the row's table, and the row's index, when the
        // move starts; neither is updated by the move.
        std::size_t table_ndx = 0;
        std::size_t row_ndx = 0;
        // The binding's token for the row, handed back when the row is deleted.
        void* info = nullptr;
        // Per current column of the row's table, filled in only for a modified
        // row, and possibly shorter than the table's column count.
        std::vector<ColumnInfo> changes;
    };

    // Abstract only so that bindings derive from it; every operation has a
    // base behaviour.
    virtual ~BindingContext() = 0;

    // False keeps background notifiers from starting for the handle.
    virtual bool can_deliver_notifications()
    {
        return true;
    }
    // Around the change callbacks of one delivery.
    virtual void will_send_notifications() {}
    virtual void did_send_notifications() {}
    // First thing of a notification or refresh of the handle.
    virtual void before_notify() {}
    // A notification found a newer version than the handle reads.
    virtual void changes_available() {}
    // Asked before the handle's transaction moves.
    virtual std::vector<ObserverState> get_observed_rows()
    {
        return {};
    }
    // Before and after a move, with the list `get_observed_rows` gave and the
    // `info` tokens of the observed rows the move deleted.
    virtual void will_change(const std::vector<ObserverState>& observed, const std::vector<void*>& invalidated);
    virtual void did_change(const std::vector<ObserverState>& observed, const std::vector<void*>& invalidated,
                            bool version_changed);
    // The handle's schema changed.
    virtual void schema_did_change(const Schema& schema);

    // The handle the context is attached to; set by the binding.
    std::weak_ptr<Tessel> tessel;
};

} // namespace tessel

#endif
