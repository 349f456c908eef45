#include <impl/transact_log_handler.hpp>

#include <binding_context.hpp>
#include <impl/collection_notifier.hpp>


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
    sg.advance_read_transaction(&validator, target);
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
        sg->advance_read_transaction(&validator, target);
    });
}

void begin(std::unique_ptr<SharedGroup>& sg, BindingContext* context, NotifierPackage& notifiers)
{
    if (context)
        context->get_observed_rows();
    move_and_deliver(sg, context, notifiers, [&] {
        TransactLogValidator validator;
        sg->promote_read_to_write(&validator);
    });
}

void begin_without_notifications(SharedGroup& sg)
{
    sg.promote_read_to_write();
}

void commit(SharedGroup& sg)
{
    sg.commit_keep_reading();
}

void cancel(SharedGroup& sg, BindingContext* context)
{
    if (context)
        context->get_observed_rows();
    sg.rollback_and_continue_as_read();
}

} // namespace transaction
} // namespace tessel::_impl
