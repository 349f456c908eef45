/*
 * Turns the kind held by a LogicError into its fixed text. The member message() hands its stored
 * kind to the static lookup, which checks the range and then indexes a constant table, so neither
 * allocates nor throws. The lookup relies on the kinds running from 0 without gaps, in the order
 * of the texts.
 */
#include <tessel/exceptions.hpp>

namespace tessel {

namespace {

// Indexed by kind; the order is the enumeration's.
constexpr const char* logic_error_messages[] = {
    "String too big",
    "Binary too big",
    "Table name too long",
    "Column name too long",
    "Table index out of range",
    "Row index out of range",
    "Column index out of range",
    "String position out of range",
    "Link index out of range",
    "Bad version number",
    "Illegal data type",
    "Illegal combination",
    "Data type mismatch",
    "Tables are in different groups",
    "Wrong kind of descriptor",
    "Wrong kind of table",
    "Detached accessor",
    "Target table row index out of range",
    "Column has no search index",
    "Unique constraint violation",
    "Attempted to insert null into non-nullable column",
    "Wrong state or group accessor (already attached, or managed by a SharedGroup object)",
    "Wrong transactional state (no active transaction, wrong type of transaction, or transaction already in "
    "progress)",
    "Continuous transaction through SharedGroup object without history information",
    "Durability setting (as passed to the SharedGroup constructor) was not consistent across the session",
    "History type (as specified by the Replication implementation passed to the SharedGroup constructor) was "
    "not consistent across the session",
    "History schema version (as specified by the Replication implementation passed to the SharedGroup "
    "constructor) was not consistent across the session",
    "Table has no columns",
    "Column does not exist",
    "Search index on a subtable of a subtable is not yet supported",
};

// The last kind is 29, so the table must hold 30 texts. A kind added after it has to replace it in
// this check. Only the count is checked: two texts in swapped places would still compile and give
// the wrong message.
static_assert(sizeof logic_error_messages / sizeof logic_error_messages[0] ==
                  size_t(LogicError::index_on_subtable_of_subtable) + 1,
              "one message per kind");

} // namespace

const char* LogicError::get_message_for_error(ErrorKind kind) noexcept
{
    // Unsigned, so a negative kind falls outside the table too.
    uint32_t ndx = uint32_t(kind);
    // Kind 29 gets the last text; 30, or -1 converted to 4294967295, gets the fallback.
    if (ndx >= sizeof logic_error_messages / sizeof logic_error_messages[0])
        return "Unknown error";
    return logic_error_messages[ndx];
}

const char* LogicError::message() const noexcept
{
    return get_message_for_error(m_kind);
}

} // namespace tessel
