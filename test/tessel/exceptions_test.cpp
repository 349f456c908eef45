/*
 * Pins the text and numbering of LogicError's kinds by building errors from plain integers as well
 * as from named enumerators. One table of messages, indexed by kind, drives the main check, and
 * integers outside it must give a fallback text. The last test throws an error to compare the bare
 * message with the longer text from what().
 */
#include <tessel/exceptions.hpp>

#include <gtest/gtest.h>

#include <string>

using tessel::LogicError;

namespace {

TEST(LogicError, EveryKindHasItsFixedMessage)
{
    // The position is the kind's number, so order matters: "Detached accessor" stands at index 16,
    // and an entry inserted earlier would shift every later pairing.
    const char* const expected[] = {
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
    // Ties the table to the loop bound below: a message added or dropped without changing both 30s
    // stops the build.
    static_assert(sizeof expected / sizeof expected[0] == 30);
    for (int kind = 0; kind < 30; ++kind) {
        LogicError e{LogicError::ErrorKind(kind)};
        EXPECT_EQ(e.kind(), kind);
        EXPECT_STREQ(e.message(), expected[kind]) << kind;
    }
    EXPECT_STREQ(LogicError(LogicError::detached_accessor).message(), "Detached accessor");
    // The loop works with bare numbers; these two lines pin names to them, 29 being the last index
    // of the table.
    EXPECT_EQ(int(LogicError::null_into_non_nullable_column), 20);
    EXPECT_EQ(int(LogicError::index_on_subtable_of_subtable), 29);
}

TEST(LogicError, KindsOutsideTheEnumerationAreUnknown)
{
    // 30 is the first value past the last kind and -1 the first below zero, so both ends of the
    // range are tried, then the extremes.
    for (int kind : {30, 31, -1, INT32_MIN, INT32_MAX})
        EXPECT_STREQ(LogicError(LogicError::ErrorKind(kind)).message(), "Unknown error") << kind;
}

TEST(LogicError, WhatCarriesTheCallStackAndIsStable)
{
    try {
        throw LogicError(LogicError::null_into_non_nullable_column);
    }
    catch (const std::exception& e) {
        std::string what = e.what();
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test; the frames that follow are left unchecked.
        EXPECT_EQ(what.rfind("Attempted to insert null into non-nullable column\nException backtrace:\n", 0), 0u)
            << what;
        // Compares the pointers, not the characters.
        EXPECT_EQ(e.what(), e.what()); // built once, then cached
        auto& base = dynamic_cast<const tessel::util::detail::ExceptionWithBacktraceBase&>(e);
        EXPECT_STREQ(base.message(), "Attempted to insert null into non-nullable column");
    }
}

} // namespace
