// The tables of one database file. So far only what the table layer asks of
// a group is declared: the file layer builds the group itself.
#ifndef TESSEL_GROUP_HPP
#define TESSEL_GROUP_HPP

#include <functional>

#include <tessel/cascade_state.hpp>
#include <tessel/table.hpp>

namespace tessel {

// The owner of its group-level table accessors, which it creates on first
// access and keeps counted while it caches them. One thread.
class Group : public Table::Parent {
public:
    using CascadeNotificationHandler = std::function<void(const CascadeState&)>;

    // The accessor of the table at a group-level index.
    virtual Table* get_table_accessor(size_t table_ndx) = 0;

    // Told every row about to go and every link about to be nullified by a
    // cascading removal; empty when nobody listens.
    const CascadeNotificationHandler& get_cascade_notification_handler() const noexcept
    {
        return m_notify_handler;
    }
    void set_cascade_notification_handler(CascadeNotificationHandler handler) noexcept
    {
        m_notify_handler = std::move(handler);
    }

protected:
    CascadeNotificationHandler m_notify_handler;
};

} // namespace tessel

#endif // TESSEL_GROUP_HPP
