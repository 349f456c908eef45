#include <impl/transact_log_handler.hpp>

#include <binding_context.hpp>
#include <impl/collection_notifier.hpp>

#include <tessel/exceptions.hpp>
#include <tessel/group.hpp>

namespace tessel::_impl {

UnsupportedSchemaChange::UnsupportedSchemaChange()
    : std::logic_error("Schema mismatch detected: another process has modified the Tessel file's schema in an "
                       "incompatible way")
{
}

bool TransactLogValidator::erase_table(size_t, size_t)
{
    throw UnsupportedSchemaChange();
}

bool TransactLogValidator::rename_table(size_t, StringData)
{
    throw UnsupportedSchemaChange();
}

bool TransactLogValidator::erase_column(size_t)
{
    throw UnsupportedSchemaChange();
}

bool TransactLogValidator::erase_link_column(size_t, size_t, size_t)
{
    throw UnsupportedSchemaChange();
}

bool TransactLogValidator::rename_column(size_t, StringData)
{
    throw UnsupportedSchemaChange();
}

namespace {

// The session's moves of a read transaction. Until sessions replay logs while
// they move, a move ends the read and begins a new one: accessors detach, the
// logs are not read, and the group's schema-change handler is told of every
// version change so that the handle re-reads the schema.
void check_reading(SharedGroup& sg)
{
    if (sg.get_transact_stage() != SharedGroup::transact_Reading)
        throw LogicError(LogicError::wrong_transactional_state);
}

void schema_may_have_changed(SharedGroup& sg, uint64_t old_version)
{
    if (sg.get_version_of_current_transaction().version == old_version)
        return;
    auto& handler = _impl::SharedGroupFriend::get_group(sg).get_schema_change_notification_handler();
    if (handler) {
        auto copy = handler;
        copy();
    }
}

template <class Observer>
void advance_read(SharedGroup& sg, Observer*, VersionID target)
{
    check_reading(sg);
    VersionID old = sg.get_version_of_current_transaction();
    if (target.version != VersionID().version && target.version < old.version)
        throw LogicError(LogicError::bad_version_number);
    if (target.version == old.version)
        return;
    if (target.version == VersionID().version && !sg.has_changed())
        return;
    auto handler = _impl::SharedGroupFriend::get_group(sg).get_schema_change_notification_handler();
    sg.end_read();
    try {
        sg.begin_read(target);
    }
    catch (...) {
        sg.begin_read(old);
        throw;
    }
    _impl::SharedGroupFriend::get_group(sg).set_schema_change_notification_handler(handler);
    schema_may_have_changed(sg, old.version);
}

template <class Observer>
void promote_read_to_write(SharedGroup& sg, Observer*)
{
    check_reading(sg);
    VersionID old = sg.get_version_of_current_transaction();
    auto handler = _impl::SharedGroupFriend::get_group(sg).get_schema_change_notification_handler();
    sg.end_read();
    try {
        sg.begin_write();
    }
    catch (...) {
        sg.begin_read(old);
        throw;
    }
    _impl::SharedGroupFriend::get_group(sg).set_schema_change_notification_handler(handler);
    schema_may_have_changed(sg, old.version);
}

void commit_keep_reading(SharedGroup& sg)
{
    if (sg.get_transact_stage() != SharedGroup::transact_Writing)
        throw LogicError(LogicError::wrong_transactional_state);
    auto handler = _impl::SharedGroupFriend::get_group(sg).get_schema_change_notification_handler();
    sg.commit();
    sg.begin_read();
    _impl::SharedGroupFriend::get_group(sg).set_schema_change_notification_handler(handler);
}

void rollback_and_continue_as_read(SharedGroup& sg)
{
    if (sg.get_transact_stage() != SharedGroup::transact_Writing)
        throw LogicError(LogicError::wrong_transactional_state);
    VersionID old = sg.get_version_of_current_transaction();
    auto handler = _impl::SharedGroupFriend::get_group(sg).get_schema_change_notification_handler();
    sg.rollback();
    try {
        sg.begin_read(old);
    }
    catch (const SharedGroup::BadVersion&) {
        sg.begin_read();
    }
    _impl::SharedGroupFriend::get_group(sg).set_schema_change_notification_handler(handler);
}

// Sequence A: nobody observes rows, and the package knows its version or has
// no notifiers. `move` moves the session through a validator.
template <class Move>
void move_and_deliver(std::unique_ptr<SharedGroup>& sg, BindingContext* context, NotifierPackage& notifiers,
                      Move&& move)
{
    uint64_t old_version = sg->get_version_of_current_transaction().version;
    notifiers.call_before();
    move();
    uint64_t new_version = sg->get_version_of_current_transaction().version;
    if (context) {
        if (new_version != old_version)
            context->did_change({}, {}, true);
        if (!sg)
            return;
        context->will_send_notifications();
    }
    if (!sg)
        return;
    if (sg->get_version_of_current_transaction().version == new_version)
        notifiers.deliver(*sg);
    notifiers.call_after();
    if (context && sg)
        context->did_send_notifications();
}

} // namespace

namespace transaction {

void advance(SharedGroup& sg, VersionID target)
{
    TransactLogValidator validator;
    advance_read(sg, &validator, target);
}

void advance_with_notifiers(std::unique_ptr<SharedGroup>& sg, BindingContext* context, NotifierPackage& notifiers)
{
    // Observed rows need the binding observer, which comes with the
    // collection notifiers; until then every move takes sequence A.
    if (context)
        context->get_observed_rows();
    VersionID target = notifiers.version() ? *notifiers.version() : VersionID();
    move_and_deliver(sg, context, notifiers, [&] {
        TransactLogValidator validator;
        advance_read(*sg, &validator, target);
    });
}

void begin(std::unique_ptr<SharedGroup>& sg, BindingContext* context, NotifierPackage& notifiers)
{
    if (context)
        context->get_observed_rows();
    move_and_deliver(sg, context, notifiers, [&] {
        TransactLogValidator validator;
        promote_read_to_write(*sg, &validator);
    });
}

void begin_without_notifications(SharedGroup& sg)
{
    promote_read_to_write(sg, static_cast<NullInstructionObserver*>(nullptr));
}

void commit(SharedGroup& sg)
{
    commit_keep_reading(sg);
}

void cancel(SharedGroup& sg, BindingContext* context)
{
    if (context)
        context->get_observed_rows();
    rollback_and_continue_as_read(sg);
}

} // namespace transaction
} // namespace tessel::_impl
