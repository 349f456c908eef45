#ifndef TESSEL_OBJECT_STORE_IMPL_TRANSACT_LOG_HANDLER_HPP
#define TESSEL_OBJECT_STORE_IMPL_TRANSACT_LOG_HANDLER_HPP

#include <tessel/group_shared.hpp>
#include <tessel/impl/transact_log.hpp>

#include <memory>
#include <stdexcept>

namespace tessel {

class BindingContext;

namespace _impl {

class NotifierPackage;

// Another writer removed a table or a column, or changed its name: the object
// store cannot follow the file any further.
class UnsupportedSchemaChange : public std::logic_error {
public:
    UnsupportedSchemaChange();
};

// Reads the logs of a move only to refuse the schema changes the object store
// cannot follow. One move at a time, on the thread that moves the session.
class TransactLogValidator : public NullInstructionObserver {
public:
    bool select_table(size_t group_level_ndx, int, const size_t*) noexcept
    {
        m_current_table = group_level_ndx;
        return true;
    }
    [[noreturn]] bool erase_table(size_t, size_t);
    [[noreturn]] bool rename_table(size_t, StringData);
    [[noreturn]] bool erase_column(size_t);
    [[noreturn]] bool erase_link_column(size_t, size_t, size_t);
    [[noreturn]] bool rename_column(size_t, StringData);
    void parse_complete() noexcept {}

    size_t current_table() const noexcept
    {
        return m_current_table;
    }

private:
    size_t m_current_table = 0;
};

// Every move of a handle's transaction goes through these, so that the
// binding context and the handle's notifiers hear of it in one fixed order.
// Where a function takes the owning pointer to the session, a callback may
// close the handle and empty it while the function runs.
namespace transaction {

// To `target` (the newest by default), checking the schema only.
void advance(SharedGroup& sg, VersionID target = VersionID());
// To the package's version or the newest, telling the binding context and
// delivering the package.
void advance_with_notifiers(std::unique_ptr<SharedGroup>& sg, BindingContext* context, NotifierPackage& notifiers);
// Promotes to a write transaction on the newest version, telling and
// delivering on the way.
void begin(std::unique_ptr<SharedGroup>& sg, BindingContext* context, NotifierPackage& notifiers);
// Promotes without reading the logs; nobody is told.
void begin_without_notifications(SharedGroup& sg);
// Commits and goes on reading the version just written.
void commit(SharedGroup& sg);
// Rolls back and goes on reading the version the write started from.
void cancel(SharedGroup& sg, BindingContext* context);

} // namespace transaction
} // namespace _impl
} // namespace tessel

#endif // TESSEL_OBJECT_STORE_IMPL_TRANSACT_LOG_HANDLER_HPP
