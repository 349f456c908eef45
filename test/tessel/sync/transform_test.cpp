#include <tessel/sync/transform.hpp>

#include "changeset_support.hpp"
#include "transform_history_support.hpp"

#include "support/changeset_builder.hpp"
#include "support/fatal_report.hpp"
#include "support/fuzz_budget.hpp"
#include "support/random_seed.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

using namespace tessel;
using _impl::TransformerImpl;
using sync::Changeset;
using sync::Instruction;
using sync::TransformError;

namespace {

using CS = test::ChangesetBuilder;
using test::oid;

Instruction::Payload link_to(uint64_t target)
{
    return Instruction::Payload(Instruction::Payload::Link{oid(target), sync::InternString{}});
}

// The changesets after merging one local with one incoming changeset.
struct Merged {
    Changeset local, incoming;
};

Merged merge(const CS& local, const CS& incoming)
{
    Merged m{local.cs, incoming.cs};
    m.incoming.version = 10;
    m.local.version = 1;
    Changeset* ours = &m.local;
    TransformerImpl().merge_changesets(1, &m.incoming, 1, &ours, 1);
    return m;
}

std::string merge_error(const CS& local, const CS& incoming)
{
    try {
        merge(local, incoming);
    }
    catch (const TransformError& e) {
        return e.what();
    }
    return "";
}

// --- Table rules ---

TEST(TransformTableRules, AddTableOfOneClassOnBothSidesDisappearsFromBoth)
{
    Merged m = merge(CS().add_table("A").add_table("B", "id"), CS().add_table("A").add_table("B", "id"));
    EXPECT_TRUE(m.local.empty()) << m.local;
    EXPECT_TRUE(m.incoming.empty()) << m.incoming;
    EXPECT_TRUE(m.local.is_dirty && m.incoming.is_dirty);

    Merged other = merge(CS().add_table("A"), CS().add_table("B"));
    EXPECT_EQ(other.local.size(), 1u);
    EXPECT_EQ(other.incoming.size(), 1u);
    EXPECT_FALSE(other.local.is_dirty || other.incoming.is_dirty);
}

TEST(TransformTableRules, AddTableMismatchesNameBothSidesExactly)
{
    struct Case {
        CS local, incoming;
        const char* message;
    };
    Case cases[] = {
        {CS().add_table("A", "id"), CS().add_table("A"),
         "Schema mismatch: 'A' has a primary key on one side, but not on the other."},
        {CS().add_table("A"), CS().add_table("A", "id"),
         "Schema mismatch: 'A' has a primary key on one side, but not on the other."},
        {CS().add_table("A", "id"), CS().add_table("A", "key"),
         "Schema mismatch: 'A' has primary key 'id' on one side,but primary key 'key' on the other."},
        {CS().add_table("A", "id", type_Int), CS().add_table("A", "id", type_String),
         "Schema mismatch: 'A' has primary key 'id', which is of type Integer on one side and type String on the "
         "other."},
        {CS().add_table("A", "id", type_String), CS().add_table("A", "id", type_Int),
         "Schema mismatch: 'A' has primary key 'id', which is of type String on one side and type Integer on the "
         "other."},
        // A type code without a name is printed as its number, not fatal.
        {CS().add_table("A", "id", DataType(3)), CS().add_table("A", "id", DataType(42)),
         "Schema mismatch: 'A' has primary key 'id', which is of type 3 on one side and type 42 on the other."},
        {CS().add_table("A", "id", type_Int, true), CS().add_table("A", "id", type_Int, false),
         "Schema mismatch: 'A' has primary key 'id', which is nullable on one side, but not the other"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(merge_error(c.local, c.incoming), c.message);
}

TEST(TransformTableRules, ErasedTableTakesEverythingInsideItOnTheOtherSide)
{
    // Incoming erase: the local SelectTable and all inside the class go.
    Merged m = merge(CS().table("A").set(1, 5).table("B").set(1, 6), CS().erase_table("A"));
    EXPECT_EQ(m.local, CS().table("B").set(1, 6).cs) << m.local;
    EXPECT_EQ(m.incoming.size(), 1u);

    // Local erase: the same for incoming instructions, ClearTable included.
    m = merge(CS().erase_table("A"), CS().table("A").create(1).clear_table().table("B").create(2));
    EXPECT_EQ(m.incoming, CS().table("B").create(2).cs) << m.incoming;
    EXPECT_EQ(m.local.size(), 1u);

    // Both erase the same class: both erasures go; AddTable meets an erasure.
    m = merge(CS().erase_table("A").add_table("D"), CS().erase_table("A").erase_table("C"));
    EXPECT_EQ(m.local, CS().add_table("D").cs) << m.local;
    EXPECT_EQ(m.incoming, CS().erase_table("C").cs) << m.incoming;
    m = merge(CS().add_table("C"), CS().erase_table("C"));
    EXPECT_TRUE(m.local.empty());
    m = merge(CS().erase_table("C"), CS().add_table("C"));
    EXPECT_TRUE(m.incoming.empty());
}

TEST(TransformTableRules, ErasedTableTakesLinkColumnsIntoItWithIt)
{
    // Nothing selected before the erasure: no restoring SelectTable.
    Merged m = merge(CS().erase_table("A"), CS().table("B").add_column("l", type_LinkList, "A").add_column(
                                                "n", type_Int));
    EXPECT_EQ(m.local, CS().table("B").erase_column("l").erase_table("A").cs) << m.local;
    EXPECT_EQ(m.incoming, CS().table("B").add_column("n", type_Int).cs) << m.incoming;

    m = merge(CS().table("X").erase_table("A"), CS().table("B").add_column("l", type_Link, "A"));
    EXPECT_EQ(m.local, CS().table("X").table("B").erase_column("l").table("X").erase_table("A").cs) << m.local;
    EXPECT_EQ(m.incoming, CS().table("B").cs) << m.incoming;

    m = merge(CS().erase_table("A"), CS().table("B").add_column("l", type_Link, "C"));
    EXPECT_FALSE(m.local.is_dirty || m.incoming.is_dirty);

    // A selection of a class the eraser's own changeset erased is not
    // restored, on either side: a SelectTable of it would fail on every file.
    auto eraser = [] {
        return CS().table("X").erase_column("self").erase_table("X").erase_table("A");
    };
    const CS erased_first =
        CS().table("X").erase_column("self").erase_table("X").table("B").erase_column("l").erase_table("A");
    const CS adder = CS().table("B").add_column("l", type_Link, "A");
    m = merge(eraser(), adder);
    EXPECT_EQ(m.local, erased_first.cs) << m.local;
    EXPECT_EQ(m.incoming, CS().table("B").cs) << m.incoming;
    m = merge(adder, eraser());
    EXPECT_EQ(m.incoming, erased_first.cs) << m.incoming;
    EXPECT_EQ(m.local, CS().table("B").cs) << m.local;
    // Selected anew after its erasure: restored.
    m = merge(CS().table("X").erase_table("X").add_table("X").table("X").erase_table("A"), adder);
    EXPECT_EQ(m.local, CS().table("X").erase_table("X").add_table("X").table("X").table("B").erase_column("l").table(
                           "X").erase_table("A").cs)
        << m.local;
}

TEST(TransformTableRules, NestingStepDiscardsListsOfErasedObjectsAndColumns)
{
    // Local list edit inside an object erased by the other side.
    Merged m = merge(CS().table("A").field(1, "list").list_insert(0, 0, 7), CS().table("A").erase(1));
    EXPECT_EQ(m.local, CS().table("A").cs) << m.local;
    // Incoming list edit inside a column the local side erases.
    m = merge(CS().table("A").erase_column("list"), CS().table("A").field(1, "list").list_insert(0, 0, 7));
    EXPECT_EQ(m.incoming, CS().table("A").cs) << m.incoming;
    // Another list of the same object stays.
    m = merge(CS().table("A").erase_column("other"), CS().table("A").field(1, "list").list_insert(0, 0, 7));
    EXPECT_FALSE(m.incoming.is_dirty);
}

TEST(TransformTableRules, ClearTableDiscardsWhatWorksInsideTheClearedTable)
{
    // Local object instructions against an incoming ClearTable, and the
    // reverse.
    Merged m = merge(CS().table("A").create(1).set(1, 2).add_int(1, 3).erase(1).table("B").create(1),
                     CS().table("A").clear_table());
    EXPECT_EQ(m.incoming.size(), 2u);
    m = merge(CS().table("A").clear_table(), CS().table("A").create(1).field(1, "l").list_insert(0, 0, 1)
                                                 .add_int(1, 3).table("B").create(1));
    EXPECT_EQ(m.incoming, CS().table("A").table("B").create(1).cs) << m.incoming;

    // A local list insert into a link list whose target class is cleared,
    // while the list's owner lives elsewhere.
    m = merge(CS().table("C").field(1, "links", "B").list_insert_link(0, 9), CS().table("B").clear_table());
    EXPECT_EQ(m.local, CS().table("C").field(1, "links", "B").cs) << m.local;
    m = merge(CS().table("C").field(1, "ints").list_insert(0, 0, 9), CS().table("B").clear_table());
    EXPECT_FALSE(m.local.is_dirty);
}

// --- Object rules ---

TEST(TransformObjectRules, CreationsAndErasuresOfOneObject)
{
    struct Case {
        CS local, incoming, local_after, incoming_after;
    };
    Case cases[] = {
        {CS().table("A").create(1), CS().table("A").create(1), CS().table("A"), CS().table("A")},
        {CS().table("A").create(1), CS().table("B").create(1), CS().table("A").create(1), CS().table("B").create(1)},
        {CS().table("A").create(1), CS().table("A").erase(1), CS().table("A"), CS().table("A").erase(1)},
        {CS().table("A").erase(1), CS().table("A").create(1), CS().table("A").erase(1), CS().table("A")},
        {CS().table("A").erase(1), CS().table("A").erase(1), CS().table("A"), CS().table("A")},
        {CS().table("A").erase(1), CS().table("A").create(2), CS().table("A").erase(1), CS().table("A").create(2)},
        // Writes to the erased object go, whichever side made them.
        {CS().table("A").erase(1), CS().table("A").set(1, 5).add_int(1, 1).insert_text(1, 0, "x").erase_text(1, 0, 1),
         CS().table("A").erase(1), CS().table("A")},
        {CS().table("A").set(1, 5).add_int(1, 1).insert_text(1, 0, "x").erase_text(1, 0, 1), CS().table("A").erase(1),
         CS().table("A"), CS().table("A").erase(1)},
        {CS().table("A").erase(1), CS().table("A").field(1, "list").list_insert(0, 0, 1), CS().table("A").erase(1),
         CS().table("A")},
        // A link to the erased object becomes an implicit null; the same
        // identity in another class is another object.
        {CS().table("A").erase(1), CS().table("B").set_link(2, "A", 1), CS().table("A").erase(1),
         CS().table("B").set_nullified(2)},
        {CS().table("B").set_link(2, "A", 1), CS().table("A").erase(1), CS().table("B").set_nullified(2),
         CS().table("A").erase(1)},
        {CS().table("A").erase(1), CS().table("B").set_link(2, "C", 1), CS().table("A").erase(1),
         CS().table("B").set_link(2, "C", 1)},
        {CS().table("A").erase(1), CS().table("A").set_link(1, "A", 1), CS().table("A").erase(1), CS().table("A")},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        Merged m = merge(cases[i].local, cases[i].incoming);
        EXPECT_EQ(m.local, cases[i].local_after.cs) << "case " << i << "\n" << m.local;
        EXPECT_EQ(m.incoming, cases[i].incoming_after.cs) << "case " << i << "\n" << m.incoming;
    }
}

TEST(TransformObjectRules, ErasedLinkTargetLeavesListsOnBothSides)
{
    CS set_entry;
    set_entry.table("B").field(7, "links", "A").list_set(3, 5, link_to(1));
    Merged m = merge(CS().table("A").erase(1), set_entry);
    EXPECT_EQ(m.local, CS().table("A").table("B").field(7, "links", "A").list_erase(3, 5, true).table("A").erase(1).cs)
        << m.local;
    EXPECT_EQ(m.incoming, CS().table("B").field(7, "links", "A").list_erase(3, 5, true).cs) << m.incoming;

    CS insert_entry;
    insert_entry.table("B").field(7, "links", "A").add([] {
        Instruction::ArrayInsert ins;
        ins.ndx = 3;
        ins.prior_size = 5;
        ins.payload = Instruction::Payload(Instruction::Payload::Link{oid(1), sync::InternString{}});
        return Instruction(ins);
    }());
    m = merge(CS().table("A").erase(1), insert_entry);
    EXPECT_EQ(m.local, CS().table("A").table("B").field(7, "links", "A").list_erase(3, 6, true).table("A").erase(1).cs)
        << m.local;
    EXPECT_EQ(m.incoming, CS().table("B").field(7, "links", "A").cs) << m.incoming;

    // A link to another object, or a list into another class: unchanged.
    CS other;
    other.table("B").field(7, "links", "C").list_set(3, 5, link_to(1));
    EXPECT_FALSE(merge(CS().table("A").erase(1), other).incoming.is_dirty);

    CS empty_list;
    empty_list.table("B").field(7, "links", "A").list_set(0, 0, link_to(1));
    EXPECT_EQ(merge_error(CS().table("A").erase(1), empty_list), "Assertion failed: nullify_instr.prior_size != 0");
}

// --- Field value rules ---

TEST(TransformFieldRules, TwoAssignmentsKeepTheNonDefaultOrTheLater)
{
    struct Case {
        uint64_t local_ts, local_ident;
        bool local_default;
        uint64_t incoming_ts, incoming_ident;
        bool incoming_default;
        bool local_survives;
    };
    const Case cases[] = {
        {1, 1, false, 9, 2, true, true},   // the default one goes even when later
        {9, 1, true, 1, 2, false, false},
        {1, 1, false, 2, 1, false, false}, // later timestamp wins
        {2, 1, false, 1, 9, false, true},
        {5, 3, false, 5, 2, false, true},  // equal timestamps: greater file ident
        {5, 2, false, 5, 3, false, false},
        {5, 2, false, 5, 2, false, true},  // all equal: the local one
        {5, 2, true, 5, 3, true, false},
    };
    for (const Case& c : cases) {
        Merged m = merge(CS(c.local_ts, c.local_ident).table("A").set_payload(1, Instruction::Payload(int64_t(1)),
                                                                           c.local_default),
                         CS(c.incoming_ts, c.incoming_ident)
                             .table("A")
                             .set_payload(1, Instruction::Payload(int64_t(2)), c.incoming_default));
        EXPECT_EQ(m.local.size(), c.local_survives ? 2u : 1u) << c.local_ts << "/" << c.local_ident;
        EXPECT_EQ(m.incoming.size(), c.local_survives ? 1u : 2u) << c.local_ts << "/" << c.local_ident;
    }
    // Another field or object: both stay.
    Merged m = merge(CS().table("A").set(1, 1, "f").set(2, 1), CS().table("A").set(1, 1, "g").set(3, 1));
    EXPECT_FALSE(m.local.is_dirty || m.incoming.is_dirty);
}

TEST(TransformFieldRules, AssignmentAgainstIncrementBothOrders)
{
    // Set later or equal: the increment goes.
    Merged m = merge(CS(5).table("A").set(1, 10), CS(3).table("A").add_int(1, 5));
    EXPECT_EQ(m.local, CS().table("A").set(1, 10).cs);
    EXPECT_EQ(m.incoming, CS().table("A").cs);
    m = merge(CS(3).table("A").add_int(1, 5), CS(3).table("A").set(1, 10));
    EXPECT_EQ(m.local, CS().table("A").cs);
    EXPECT_EQ(m.incoming, CS().table("A").set(1, 10).cs);
    // Increment later: folded into the Set, and kept.
    m = merge(CS(3).table("A").set(1, 10), CS(5).table("A").add_int(1, 5));
    EXPECT_EQ(m.local, CS().table("A").set(1, 15).cs) << m.local;
    EXPECT_EQ(m.incoming, CS().table("A").add_int(1, 5).cs);
    m = merge(CS(5).table("A").add_int(1, 5), CS(3).table("A").set(1, 10));
    EXPECT_EQ(m.local, CS().table("A").add_int(1, 5).cs);
    EXPECT_EQ(m.incoming, CS().table("A").set(1, 15).cs) << m.incoming;
    // Null wins whatever the times.
    m = merge(CS(9).table("A").add_int(1, 5), CS(1).table("A").set_payload(1, Instruction::Payload()));
    EXPECT_EQ(m.local, CS().table("A").cs);
    // A string assignment cannot meet an increment.
    CS str;
    str.table("A").set_payload(1, Instruction::Payload(str.cs.append_string("x")));
    EXPECT_EQ(merge_error(CS().table("A").add_int(1, 5), str), "Assertion failed: right().payload.type == type_Int");
    EXPECT_EQ(merge_error(str, CS().table("A").add_int(1, 5)), "Assertion failed: right().payload.type == type_Int");
}

TEST(TransformFieldRules, AssignmentBeatsTextEditsAndVoidingChangesBeatWrites)
{
    Merged m = merge(CS().table("A").set(1, 1), CS().table("A").insert_text(1, 0, "ab").erase_text(1, 0, 1));
    EXPECT_EQ(m.incoming, CS().table("A").cs);
    m = merge(CS().table("A").insert_text(1, 0, "ab").erase_text(1, 0, 1), CS().table("A").set(1, 1));
    EXPECT_EQ(m.local, CS().table("A").cs);
    // Column erased: every write to it goes, on both sides.
    m = merge(CS().table("A").set(1, 1).add_int(1, 1).insert_text(1, 0, "a").erase_text(1, 0, 1).set(1, 1, "g"),
              CS().table("A").erase_column("f"));
    EXPECT_EQ(m.local, CS().table("A").set(1, 1, "g").cs) << m.local;
    m = merge(CS().table("A").erase_column("f"),
              CS().table("A").set(1, 1).add_int(1, 1).insert_text(1, 0, "a").erase_text(1, 0, 1).field(1, "f").set(
                  1, 1, "g"));
    EXPECT_EQ(m.incoming, CS().table("A").set(1, 1, "g").cs) << m.incoming;
    // A cleared class takes links into it along, from any class.
    m = merge(CS().table("B").set_link(1, "C", 2).set(1, 1), CS().table("C").clear_table());
    EXPECT_EQ(m.local, CS().table("B").set(1, 1).cs) << m.local;
    m = merge(CS().table("C").clear_table(), CS().table("B").set_link(1, "C", 2).set(1, 1));
    EXPECT_EQ(m.incoming, CS().table("B").set(1, 1).cs) << m.incoming;
}

struct TextCase {
    CS local, incoming, local_after, incoming_after;
};

TEST(TransformFieldRules, TextEditsShiftShrinkOrSwallowEachOther)
{
    auto ins = [](uint64_t ts, uint32_t pos, const char* text) { return CS(ts).table("A").insert_text(1, pos, text); };
    auto era = [](uint64_t ts, uint32_t pos, uint32_t size) { return CS(ts).table("A").erase_text(1, pos, size); };
    CS none = CS().table("A");
    TextCase cases[] = {
        // Two insertions: at one position the later side's text goes after.
        {ins(2, 4, "abc"), ins(1, 4, "de"), ins(2, 6, "abc"), ins(1, 4, "de")},
        {ins(1, 4, "abc"), ins(2, 4, "de"), ins(1, 4, "abc"), ins(2, 7, "de")},
        {ins(1, 4, "abc"), ins(1, 4, "de"), ins(1, 6, "abc"), ins(1, 4, "de")},
        {ins(1, 2, "abc"), ins(1, 4, "de"), ins(1, 2, "abc"), ins(1, 7, "de")},
        // Insertion against erasure, both orders.
        {ins(1, 5, "xy"), era(1, 2, 3), ins(1, 2, "xy"), era(1, 2, 3)},
        {ins(1, 5, "xy"), era(1, 2, 4), none, era(1, 2, 6)},
        {ins(1, 5, "xy"), era(1, 5, 2), ins(1, 5, "xy"), era(1, 7, 2)},
        {era(1, 2, 3), ins(1, 5, "xy"), era(1, 2, 3), ins(1, 2, "xy")},
        {era(1, 2, 4), ins(1, 5, "xy"), era(1, 2, 6), none},
        // Two erasures.
        {era(1, 2, 4), era(1, 4, 4), era(1, 2, 2), era(1, 2, 2)},
        {era(1, 4, 4), era(1, 2, 4), era(1, 2, 2), era(1, 2, 2)},
        {era(1, 2, 6), era(1, 4, 2), era(1, 2, 4), none},
        {era(1, 4, 2), era(1, 2, 6), none, era(1, 2, 4)},
        {era(1, 2, 2), era(1, 2, 2), none, none},
        {era(1, 2, 4), era(1, 2, 2), era(1, 2, 2), none},
        {era(1, 2, 2), era(1, 2, 4), none, era(1, 2, 2)},
        {era(1, 8, 2), era(1, 2, 3), era(1, 5, 2), era(1, 2, 3)},
        {era(1, 2, 3), era(1, 8, 2), era(1, 2, 3), era(1, 5, 2)},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        Merged m = merge(cases[i].local, cases[i].incoming);
        EXPECT_EQ(m.local, cases[i].local_after.cs) << "case " << i << "\n" << m.local;
        EXPECT_EQ(m.incoming, cases[i].incoming_after.cs) << "case " << i << "\n" << m.incoming;
    }
    EXPECT_EQ(merge_error(era(1, 2, 0), era(1, 2, 1)), "Assertion failed: left().size > 0");
    EXPECT_EQ(merge_error(era(1, 2, 1), era(1, 2, 0)), "Assertion failed: right().size > 0");
    // A shift past the largest position cannot be expressed.
    EXPECT_NE(merge_error(ins(1, UINT32_MAX - 1, "abc"), ins(2, 0, "abc")), "");
}

// --- Table clearing and column rules ---

TEST(TransformColumnRules, TwoCreationsOfOneColumnMustAgree)
{
    Merged m = merge(CS().table("P").column("age", type_Int, true), CS().table("P").column("age", type_Int, true));
    EXPECT_EQ(m.local, CS().table("P").cs);
    EXPECT_EQ(m.incoming, CS().table("P").cs);
    m = merge(CS().table("P").column("age", type_Int, true), CS().table("Q").column("age", type_String, true));
    EXPECT_FALSE(m.local.is_dirty || m.incoming.is_dirty);

    struct Case {
        CS local, incoming;
        const char* message;
    };
    Case cases[] = {
        {CS().table("Person").column("age", type_Int, false), CS().table("Person").column("age", type_String, true),
         "Schema mismatch: Property 'age' in class 'Person' is of type Integer on one side and type String on the "
         "other."},
        {CS().table("Person").column("age", type_Int, false), CS().table("Person").column("age", type_Int, true),
         "Schema mismatch: Property 'age' in class 'Person' is nullable on one side and not on the other."},
        {CS().table("Person").column("dog", type_Link, true, "Dog"),
         CS().table("Person").column("dog", type_Link, true, "Cat"),
         "Schema mismatch: Link property 'dog' in class 'Person' points to class 'Dog' on one side and to 'Cat' on "
         "the other."},
        {CS().table("Person").column("dog", type_LinkList, false, "Dog"),
         CS().table("Person").column("dog", type_Link, false, "Dog"),
         "Schema mismatch: Property 'dog' in class 'Person' is of type Collection on one side and type Link on the "
         "other."},
        {CS().table("Person").column("n", type_Int, false, nullptr, sync::ContainerType::Array),
         CS().table("Person").column("n", type_Int, false),
         "Schema mismatch: Property 'n' in class 'Person' is an array on one side and not on the other."},
    };
    for (const Case& c : cases)
        EXPECT_EQ(merge_error(c.local, c.incoming), c.message);
}

TEST(TransformColumnRules, ClearingAndErasingColumnsVoidTheOtherSide)
{
    struct Case {
        CS local, incoming, local_after, incoming_after;
    };
    Case cases[] = {
        // The erasure takes the selection and the clearing with it.
        {CS().table("T").clear_table(), CS().erase_table("T"), CS(), CS().erase_table("T")},
        {CS().table("T").clear_table(), CS().table("T").clear_table(), CS().table("T"), CS().table("T")},
        {CS().table("T").clear_table(), CS().table("U").clear_table(), CS().table("T").clear_table(),
         CS().table("U").clear_table()},
        {CS().table("T").clear_table(), CS().table("T").add_column("c", type_Int).erase_column("d"),
         CS().table("T").clear_table(), CS().table("T").add_column("c", type_Int).erase_column("d")},
        {CS().table("T").clear_table(), CS().table("C").field(1, "links", "T").list_insert_link(0, 9),
         CS().table("T").clear_table(), CS().table("C").field(1, "links", "T")},
        {CS().table("T").erase_column("f"), CS().table("T").add_column("f", type_Int), CS().table("T").erase_column("f"),
         CS().table("T")},
        {CS().table("T").add_column("f", type_Int), CS().table("T").erase_column("f"), CS().table("T"),
         CS().table("T").erase_column("f")},
        {CS().table("T").erase_column("f"), CS().table("T").erase_column("f"), CS().table("T"), CS().table("T")},
        {CS().table("T").erase_column("f"), CS().table("U").erase_column("f"), CS().table("T").erase_column("f"),
         CS().table("U").erase_column("f")},
        // A link column into a table the other side erases is erased first.
        {CS().table("B").add_column("l", type_Link, "E"), CS().table("X").erase_table("E"), CS().table("B"),
         CS().table("X").table("B").erase_column("l").table("X").erase_table("E")},
        {CS().table("B").add_column("l", type_LinkList, "E"), CS().erase_table("E"), CS().table("B"),
         CS().table("B").erase_column("l").erase_table("E")},
        {CS().table("B").add_column("i", type_Int), CS().erase_table("E"), CS().table("B").add_column("i", type_Int),
         CS().erase_table("E")},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        Merged m = merge(cases[i].local, cases[i].incoming);
        EXPECT_EQ(m.local, cases[i].local_after.cs) << "case " << i << "\n" << m.local;
        EXPECT_EQ(m.incoming, cases[i].incoming_after.cs) << "case " << i << "\n" << m.incoming;
    }
}

// --- List rules ---

Instruction a_set(uint32_t ndx, uint32_t prior, int64_t v = 0)
{
    Instruction::ArraySet i;
    i.ndx = ndx;
    i.prior_size = prior;
    i.payload = Instruction::Payload(v);
    return i;
}
Instruction a_ins(uint32_t ndx, uint32_t prior, int64_t v = 0)
{
    Instruction::ArrayInsert i;
    i.ndx = ndx;
    i.prior_size = prior;
    i.payload = Instruction::Payload(v);
    return i;
}
Instruction a_move(uint32_t from, uint32_t to)
{
    Instruction::ArrayMove i;
    i.ndx_1 = from;
    i.ndx_2 = to;
    return i;
}
Instruction a_swap(uint32_t a, uint32_t b)
{
    Instruction::ArraySwap i;
    i.ndx_1 = a;
    i.ndx_2 = b;
    return i;
}
Instruction a_erase(uint32_t ndx, uint32_t prior)
{
    Instruction::ArrayErase i;
    i.ndx = ndx;
    i.prior_size = prior;
    return i;
}
Instruction a_clear(uint32_t prior)
{
    Instruction::ArrayClear i;
    i.prior_size = prior;
    return i;
}

CS on_list(uint64_t ts, std::optional<Instruction> instr, const char* field = "l")
{
    CS cs(ts);
    cs.table("A").field(1, field);
    if (instr)
        cs.add(*instr);
    return cs;
}

struct ListCase {
    uint64_t x_ts;
    Instruction x;
    uint64_t y_ts;
    Instruction y;
    std::optional<Instruction> x_after, y_after;
};

// Every case runs in both orders: x local and y incoming, then the reverse.
void check_list_cases(const std::vector<ListCase>& cases)
{
    for (size_t i = 0; i < cases.size(); ++i) {
        const ListCase& c = cases[i];
        for (bool x_local : {true, false}) {
            CS x = on_list(c.x_ts, c.x), y = on_list(c.y_ts, c.y);
            Merged m = x_local ? merge(x, y) : merge(y, x);
            const Changeset& x_after = x_local ? m.local : m.incoming;
            const Changeset& y_after = x_local ? m.incoming : m.local;
            EXPECT_EQ(x_after, on_list(0, c.x_after).cs) << "case " << i << (x_local ? " x local\n" : " x incoming\n")
                                                         << x_after;
            EXPECT_EQ(y_after, on_list(0, c.y_after).cs) << "case " << i << (x_local ? " x local\n" : " x incoming\n")
                                                         << y_after;
        }
    }
}

TEST(TransformListRules, SetAndInsertAgainstEveryListKind)
{
    const std::nullopt_t gone = std::nullopt;
    check_list_cases({
        {2, a_set(3, 5, 1), 1, a_set(3, 5, 2), a_set(3, 5, 1), gone},
        {1, a_set(3, 5, 1), 1, a_set(4, 5, 2), a_set(3, 5, 1), a_set(4, 5, 2)},
        {1, a_set(3, 5), 2, a_ins(3, 5), a_set(4, 6), a_ins(3, 5)},
        {1, a_set(3, 5), 2, a_ins(4, 5), a_set(3, 6), a_ins(4, 5)},
        {1, a_set(1, 5), 2, a_move(1, 3), a_set(3, 5), a_move(1, 3)},
        {1, a_set(2, 5), 2, a_move(1, 3), a_set(1, 5), a_move(1, 3)},
        {1, a_set(0, 5), 2, a_move(3, 0), a_set(1, 5), a_move(3, 0)},
        {1, a_set(2, 5), 2, a_swap(2, 4), a_set(4, 5), a_swap(2, 4)},
        {1, a_set(4, 5), 2, a_swap(2, 4), a_set(2, 5), a_swap(2, 4)},
        {1, a_set(3, 5), 2, a_erase(3, 5), gone, a_erase(3, 5)},
        {1, a_set(4, 5), 2, a_erase(3, 5), a_set(3, 4), a_erase(3, 5)},
        {1, a_set(2, 5), 2, a_erase(3, 5), a_set(2, 4), a_erase(3, 5)},
        // The later insert's element ends after the other.
        {2, a_ins(3, 5), 1, a_ins(3, 5), a_ins(4, 6), a_ins(3, 6)},
        {1, a_ins(2, 5), 2, a_ins(3, 5), a_ins(2, 6), a_ins(4, 6)},
        // The worked example: the move's side later, the insert goes after.
        {1, a_ins(2, 5), 2, a_move(4, 2), a_ins(3, 5), a_move(5, 2)},
        {2, a_ins(2, 5), 1, a_move(4, 2), a_ins(2, 5), a_move(5, 3)},
        {1, a_ins(3, 5), 2, a_swap(1, 3), a_ins(3, 5), a_swap(1, 4)},
        {1, a_ins(3, 5), 2, a_swap(3, 4), a_ins(3, 5), a_swap(4, 5)},
        {1, a_ins(4, 5), 2, a_swap(1, 3), a_ins(4, 5), a_swap(1, 3)},
        {1, a_ins(5, 6), 2, a_erase(5, 6), a_ins(5, 5), a_erase(6, 7)},
        {1, a_ins(5, 6), 2, a_erase(2, 6), a_ins(4, 5), a_erase(2, 7)},
        // A cleared list takes everything but another clear.
        {1, a_ins(0, 3), 2, a_clear(3), gone, a_clear(3)},
        {1, a_move(0, 2), 2, a_clear(3), gone, a_clear(3)},
        {1, a_clear(3), 2, a_clear(3), a_clear(3), a_clear(3)},
    });
}

TEST(TransformListRules, MovesSwapsAndErasesAmongThemselves)
{
    const std::nullopt_t gone = std::nullopt;
    check_list_cases({
        // The worked example: [a b c d] -> [d b c a] on both replicas.
        {1, a_move(0, 2), 2, a_move(3, 1), a_move(0, 3), a_move(3, 0)},
        // One element moved by both: the later move wins from where the
        // other put it.
        {2, a_move(1, 3), 1, a_move(1, 0), a_move(0, 3), gone},
        {2, a_move(1, 3), 1, a_move(1, 3), gone, gone},
        // [a b c d e f] -> [b e c a d f] on both replicas.
        {2, a_move(0, 2), 1, a_move(4, 2), a_move(0, 3), a_move(4, 1)},
        // Destinations that coincide: the later element goes after.
        {2, a_move(2, 0), 1, a_move(3, 0), a_move(3, 1), a_move(3, 0)},
        {1, a_move(1, 3), 2, a_erase(2, 5), a_move(1, 2), a_erase(1, 5)},
        {1, a_move(1, 3), 2, a_erase(1, 5), gone, a_erase(3, 5)},
        {1, a_move(1, 2), 2, a_erase(2, 5), gone, a_erase(1, 5)},
        {1, a_move(0, 4), 2, a_swap(2, 5), a_move(0, 4), a_swap(1, 5)},
        {1, a_move(5, 0), 2, a_swap(2, 3), a_move(5, 0), a_swap(3, 4)},
        {1, a_swap(2, 5), 2, a_erase(2, 8), a_move(4, 2), a_erase(5, 8)},
        {1, a_swap(2, 3), 2, a_erase(3, 8), gone, a_erase(2, 8)},
        {1, a_swap(2, 5), 2, a_erase(5, 8), a_move(2, 4), a_erase(2, 8)},
        {1, a_swap(2, 5), 2, a_erase(0, 8), a_swap(1, 4), a_erase(0, 8)},
        {1, a_swap(2, 5), 2, a_erase(3, 8), a_swap(2, 4), a_erase(3, 8)},
        {1, a_swap(2, 5), 2, a_erase(6, 8), a_swap(2, 5), a_erase(6, 8)},
        // The earlier swap is rewritten through the later one.
        {1, a_swap(1, 2), 2, a_swap(2, 4), a_swap(1, 4), a_swap(2, 4)},
        {1, a_swap(2, 4), 2, a_swap(2, 4), a_swap(2, 4), a_swap(2, 4)},
        {1, a_erase(2, 5), 2, a_erase(2, 5), gone, gone},
        {1, a_erase(1, 5), 2, a_erase(3, 5), a_erase(1, 4), a_erase(2, 4)},
    });

    // A move of a swapped element: the swap goes, and the move's changeset
    // undoes it first.
    Merged m = merge(on_list(1, a_move(2, 0)), on_list(2, a_swap(2, 4)));
    EXPECT_EQ(m.local, on_list(0, a_swap(2, 4)).add(a_move(2, 0)).cs) << m.local;
    EXPECT_EQ(m.incoming, on_list(0, std::nullopt).cs) << m.incoming;
    m = merge(on_list(1, a_swap(2, 4)), on_list(2, a_move(4, 0)));
    EXPECT_EQ(m.local, on_list(0, std::nullopt).cs) << m.local;
    EXPECT_EQ(m.incoming, on_list(0, a_swap(2, 4)).add(a_move(4, 0)).cs) << m.incoming;
}

TEST(TransformListRules, TiesFavourTheLaterPairThenTheLocalSide)
{
    // Equal pairs: the local set, the local insert's shift, the local move,
    // and the incoming swap win.
    Merged m = merge(on_list(1, a_set(3, 5, 1)), on_list(1, a_set(3, 5, 2)));
    EXPECT_EQ(m.local, on_list(0, a_set(3, 5, 1)).cs);
    EXPECT_EQ(m.incoming, on_list(0, std::nullopt).cs);
    m = merge(on_list(1, a_ins(3, 5)), on_list(1, a_ins(3, 5)));
    EXPECT_EQ(m.local, on_list(0, a_ins(4, 6)).cs);
    m = merge(on_list(1, a_swap(1, 2)), on_list(1, a_swap(2, 4)));
    EXPECT_EQ(m.local, on_list(0, a_swap(1, 4)).cs) << m.local;
    EXPECT_EQ(m.incoming, on_list(0, a_swap(2, 4)).cs);
    // Equal timestamps: the greater file ident is later.
    CS local = on_list(5, a_set(3, 5, 1)), incoming = on_list(5, a_set(3, 5, 2));
    incoming.cs.origin_file_ident = 2;
    m = merge(local, incoming);
    EXPECT_EQ(m.local, on_list(0, std::nullopt).cs);
}

TEST(TransformListRules, BadPairsOnOneListFailAndOnTwoListsPass)
{
    struct Case {
        Instruction local, incoming;
        const char* message;
    };
    const Case cases[] = {
        {a_set(1, 5), a_set(1, 4), "Assertion failed: left().prior_size == right().prior_size"},
        {a_set(1, 5), a_ins(1, 4), "Assertion failed: left().prior_size == right().prior_size"},
        {a_erase(1, 4), a_set(1, 5), "Assertion failed: left().prior_size == right().prior_size"},
        {a_ins(1, 5), a_ins(1, 4), "Assertion failed: left().prior_size == right().prior_size"},
        {a_ins(1, 5), a_erase(1, 4), "Assertion failed: left().prior_size == right().prior_size"},
        {a_erase(1, 5), a_erase(1, 4), "Assertion failed: left().prior_size == right().prior_size"},
        {a_ins(1, 5), a_swap(3, 3), "Assertion failed: left().ndx_1 < left().ndx_2"},
        {a_move(1, 1), a_swap(2, 3), "Assertion failed: right().ndx_1 != right().ndx_2"},
        {a_swap(3, 2), a_move(1, 4), "Assertion failed: left().ndx_1 < left().ndx_2"},
        {a_swap(3, 2), a_erase(1, 5), "Assertion failed: right().ndx_1 < right().ndx_2"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(merge_error(on_list(1, c.local), on_list(2, c.incoming)), c.message);
        EXPECT_EQ(merge_error(on_list(1, c.local), on_list(2, c.incoming, "other")), "");
    }
    // Against a set the order of a swap's indexes is not looked at.
    EXPECT_EQ(merge_error(on_list(1, a_set(1, 5)), on_list(2, a_swap(3, 2))), "");
    // A shift past the largest index ends the merge instead of wrapping.
    EXPECT_NE(merge_error(on_list(1, a_ins(UINT32_MAX, UINT32_MAX)), on_list(2, a_ins(0, UINT32_MAX))), "");
}

TEST(TransformListRules, ListEntriesLinkingToAnErasedObjectGoOnBothSides)
{
    CS local(1);
    local.table("B").field(7, "links", "A").list_set(3, 5, link_to(1));
    Merged m = merge(local, CS(2).table("A").erase(1));
    EXPECT_EQ(m.local, CS().table("B").field(7, "links", "A").list_erase(3, 5, true).cs) << m.local;
    EXPECT_EQ(m.incoming, CS().table("A").table("B").field(7, "links", "A").list_erase(3, 5, true).table("A").erase(1).cs)
        << m.incoming;

    CS insert(1);
    insert.table("B").field(7, "links", "A").add(a_ins(3, 5));
    insert.cs.slots().back()[0].get_as<Instruction::ArrayInsert>().payload =
        Instruction::Payload(Instruction::Payload::Link{oid(1), sync::InternString{}});
    m = merge(insert, CS(2).table("A").erase(1));
    EXPECT_EQ(m.local, CS().table("B").field(7, "links", "A").cs) << m.local;
    EXPECT_EQ(m.incoming, CS().table("A").table("B").field(7, "links", "A").list_erase(3, 6, true).table("A").erase(1).cs)
        << m.incoming;
}

// --- Conflict groups ---

struct CountingReporter : sync::Transformer::Reporter {
    uint64_t merges = 0;
    void report_merges(uint64_t n) override
    {
        merges += n;
    }
};

TEST(TransformGroups, DisjointObjectsMeetNoInstructionOfEachOther)
{
    auto merges_between = [](CS local, CS incoming) {
        Changeset* ours = &local.cs;
        CountingReporter reporter;
        TransformerImpl().merge_changesets(1, &incoming.cs, 1, &ours, 1, &reporter);
        return reporter.merges - 1; // the count of changesets transformed
    };
    CS local, incoming;
    local.table("A");
    incoming.table("A");
    for (uint64_t i = 0; i < 50; ++i) {
        local.set(i, 1).add_int(i, 2);
        incoming.set(100 + i, 1).add_int(100 + i, 2);
    }
    EXPECT_EQ(merges_between(local, incoming), 0u);
    // One shared object: its two local instructions each meet the incoming
    // SelectTable and the two instructions on it.
    incoming.table("A").set(7, 3, "g").set(7, 4, "h");
    EXPECT_EQ(merges_between(local, incoming), 2u * 3u);
    // A destructive change makes everything meet everything.
    local.clear_table();
    EXPECT_GT(merges_between(local, incoming), 100u * 100u);
}

// The erasure of a link target writes the list owner's class and field
// names into the incoming changeset, whose strings then move; the
// index met class A in that changeset first and must still find A.2.
TEST(TransformGroups, ObjectsAreFoundAfterAMergeAddsNamesToTheChangesetTheyCameFrom)
{
    CS local(1);
    local.table("B").field(7, "links", "A").list_set(3, 5, link_to(1)).table("A").set(2, 1);
    CS incoming(2);
    incoming.table("A").erase(1).set(2, 9);
    Merged m = merge(local, incoming);
    EXPECT_EQ(m.local, CS().table("B").field(7, "links", "A").list_erase(3, 5, true).table("A").cs)
        << "the later assignment to A.2 wins\n"
        << m.local;
    EXPECT_EQ(m.incoming, CS()
                              .table("A")
                              .table("B")
                              .field(7, "links", "A")
                              .list_erase(3, 5, true)
                              .table("A")
                              .erase(1)
                              .set(2, 9)
                              .cs)
        << m.incoming;
}

TEST(TransformGroups, MergesAreReportedPerMillionAndPerLocalChangeset)
{
    struct Recorder : sync::Transformer::Reporter {
        std::vector<uint64_t> reports;
        void report_merges(uint64_t n) override
        {
            reports.push_back(n);
        }
    } recorder;
    // A table clearing makes all 1001 x 1001 instructions meet.
    CS local, incoming;
    local.table("A");
    incoming.table("B");
    for (uint64_t i = 0; i < 999; ++i) {
        local.set(i, 1);
        incoming.set(i, 1);
    }
    local.clear_table();
    incoming.set(5000, 1);
    Changeset* ours = &local.cs;
    TransformerImpl().merge_changesets(1, &incoming.cs, 1, &ours, 1, &recorder);
    ASSERT_EQ(recorder.reports.size(), 2u);
    EXPECT_EQ(recorder.reports[0], 1000000u);
    EXPECT_EQ(recorder.reports[1], 1001u * 1001u - 1000000u + 1u);
}

// A random changeset over two classes, three objects and their fields. A
// received one keeps to what receivers accept: a SelectTable before anything
// that needs a class, and after it a SelectField before any list
// instruction. A local one may also work on a list it selected before a
// later SelectTable, which its own replication never writes.
CS random_changeset(std::mt19937_64& rnd, bool received, uint64_t timestamp, uint64_t file_ident)
{
    auto pick = [&](uint64_t n) {
        return rnd() % n;
    };
    CS cs(timestamp, file_ident);
    bool have_table = false, have_field = false;
    for (uint64_t n = 1 + pick(8); n > 0; --n) {
        const uint64_t kind = pick(24), object = 1 + pick(3);
        if (!have_table || kind < 3) {
            cs.table(pick(2) ? "A" : "B");
            have_table = true;
            have_field = have_field && !received;
            continue;
        }
        if (kind < 6 || (kind >= 14 && !have_field)) {
            if (pick(2))
                cs.field(object, "l", "B");
            else
                cs.field(object, "v", "");
            have_field = true;
            if (kind < 6)
                continue;
        }
        const uint32_t ndx = uint32_t(pick(3));
        switch (kind) {
            case 6: cs.create(object); break;
            case 7: cs.erase(object); break;
            case 8: {
                // At times the object whose identity is all ones, which
                // bytes from a peer may name like any other.
                Instruction::Set set;
                set.object = pick(4) ? test::oid(object) : sync::ObjectID{~uint64_t(0), ~uint64_t(0)};
                set.field = cs.s("f");
                set.payload = Instruction::Payload(int64_t(pick(5)));
                cs.add(set);
                break;
            }
            case 9: cs.set_link(object, "B", 1 + pick(3)); break;
            case 10: cs.add_int(object, 1); break;
            case 11: cs.insert_text(object, 0, "x"); break;
            case 12:
                // Rare: a destructive change makes everything meet.
                if (pick(8) == 0)
                    cs.erase_column("f");
                break;
            case 13: cs.column("m", type_Link, true, "B"); break;
            case 14: cs.list_insert_link(ndx, 1 + pick(3)); break;
            case 15: cs.list_insert(ndx, 3, int64_t(pick(9))); break;
            case 16: cs.list_set(ndx, 3, link_to(1 + pick(3))); break;
            case 17: cs.list_set(ndx, 3, Instruction::Payload(int64_t(pick(9)))); break;
            case 18: cs.list_erase(ndx, 3); break;
            case 19: cs.add(a_move(ndx, uint32_t(pick(3)))); break;
            case 20: cs.add(a_swap(0, 1 + ndx % 2)); break;
            default: cs.add(a_clear(3)); break;
        }
    }
    return cs;
}

// A local list instruction on a list selected before a later SelectTable,
// against a received changeset that writes to the object whose identity is
// all ones: the index and the merge looked the instruction up under
// different objects, and the check that they agree ended the process. They
// now take the SelectTable to end the field's scope alike, as receivers do.
TEST(TransformGroups, ListSelectedBeforeALaterSelectTableMeetsWhatTheIndexGroupedItWith)
{
    Instruction::Set on_all_ones;
    CS incoming(2);
    on_all_ones.object = sync::ObjectID{~uint64_t(0), ~uint64_t(0)};
    on_all_ones.field = incoming.s("f");
    on_all_ones.payload = Instruction::Payload(int64_t(1));
    incoming.table("A").add(on_all_ones).table("B").set(2, 5);
    CS local(1);
    local.table("A").field(1, "l", "B").table("A").list_insert_link(0, 2);
    Merged m;
    ASSERT_NO_THROW(m = merge(local, incoming));
    EXPECT_EQ(m.incoming, incoming.cs) << m.incoming;
    EXPECT_EQ(m.local, local.cs) << m.local;
}

// Random pairs of a local changeset and received ones merge or are refused
// with a TransformError; nothing the received ones hold ends the process.
TEST(TransformGroups, FuzzRandomPairsMergeOrAreRefused)
{
    const uint64_t seed = test::random_seed();
    std::mt19937_64 rnd(seed);
    const bool trace = std::getenv("TESSEL_TRACE_CASES") != nullptr;
    size_t pairs = 0, refused = 0;
    const auto deadline = test::fuzz_deadline(1.0);
    while (std::chrono::steady_clock::now() < deadline) {
        CS local = random_changeset(rnd, false, rnd() % 3, 1);
        local.cs.version = 1;
        std::vector<Changeset> incoming;
        for (uint64_t n = 1 + rnd() % 2; n > 0; --n) {
            CS cs = random_changeset(rnd, true, rnd() % 3, 2 + n);
            try {
                sync::check_received_changeset(cs.cs);
            }
            catch (const TransformError&) {
                continue;
            }
            cs.cs.version = 10 + n;
            incoming.push_back(cs.cs);
        }
        if (incoming.empty())
            continue;
        ++pairs;
        if (trace) {
            std::cerr << "pair " << pairs << ", local:\n" << local.cs;
            for (const Changeset& c : incoming)
                std::cerr << "incoming:\n" << c;
        }
        Changeset* ours = &local.cs;
        try {
            TransformerImpl().merge_changesets(1, incoming.data(), incoming.size(), &ours, 1);
        }
        catch (const TransformError&) {
            ++refused;
        }
    }
    std::cerr << pairs << " pairs, " << refused << " refused\n";
}

// The incoming side's selection names strings of its own changeset; the
// next incoming changeset, starting with a table-level instruction, must not
// read them (its string table is shorter).
TEST(TransformDispatch, SelectionDoesNotCarryIntoTheNextIncomingChangeset)
{
    CS first;
    first.table("A").table("B").table("C").set(1, 1);
    first.cs.version = 10;
    CS second;
    second.erase_table("Z");
    second.cs.version = 11;
    Changeset incoming[] = {first.cs, second.cs};
    CS local;
    local.table("C").set(2, 5);
    local.cs.version = 1;
    Changeset* ours = &local.cs;
    TransformerImpl().merge_changesets(1, incoming, 2, &ours, 1);
    EXPECT_EQ(local.cs, CS().table("C").set(2, 5).cs);
    EXPECT_EQ(incoming[1], CS().erase_table("Z").cs);
}

// Names are compared by their text, wherever each changeset's string table
// holds them; a transformer used again numbers the next merge's changesets
// afresh, though they lie where the last merge's lay.
TEST(TransformDispatch, NamesMatchByTextWhateverTheirPlaceInEachStringTable)
{
    struct Case {
        std::vector<const char*> interned_first;
        const char* table;
        const char* field;
        bool meets;
    };
    const Case cases[] = {
        {{}, "A", "f", true},
        {{"f", "A"}, "A", "f", true},
        {{"g", "B", "unused"}, "A", "f", true},
        {{"A", "f"}, "A", "g", false},
        {{"f"}, "B", "f", false},
        {{"A"}, "A", "", false},
        {{}, "A", "f", true},
    };
    TransformerImpl transformer;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.table) + "." + c.field);
        CS local(1, 1);
        local.s("unused");
        local.table("A").set(1, 1, "f");
        CS incoming(9, 2);
        for (const char* name : c.interned_first)
            incoming.s(name);
        incoming.table(c.table).set(1, 2, c.field);
        Changeset theirs[] = {incoming.cs};
        theirs[0].version = 10;
        Changeset ours_cs = local.cs;
        ours_cs.version = 1;
        Changeset* ours = &ours_cs;
        transformer.merge_changesets(1, theirs, 1, &ours, 1);
        // Where they meet, the later incoming assignment takes the local one's
        // place.
        EXPECT_EQ(ours_cs.size(), c.meets ? 1u : 2u);
        EXPECT_EQ(theirs[0].size(), 2u);
    }
}

// A list of distinct elements as a replica holds it after applying the list
// instructions of changesets in order.
std::vector<int> apply_to_list(std::vector<int> list, const std::vector<Changeset>& changesets)
{
    for (const Changeset& cs : changesets) {
        for (auto it = cs.begin(); it != cs.end(); ++it) {
            if (it->type == Instruction::Type::ArrayMove) {
                const auto& m = it->get_as<Instruction::ArrayMove>();
                const int e = list.at(m.ndx_1);
                list.erase(list.begin() + m.ndx_1);
                list.insert(list.begin() + m.ndx_2, e);
            }
            else if (it->type == Instruction::Type::ArrayInsert) {
                const auto& ins = it->get_as<Instruction::ArrayInsert>();
                list.insert(list.begin() + ins.ndx, int(ins.payload.data.integer));
            }
            else if (it->type == Instruction::Type::ArraySwap) {
                const auto& w = it->get_as<Instruction::ArraySwap>();
                std::swap(list.at(w.ndx_1), list.at(w.ndx_2));
            }
            else if (it->type == Instruction::Type::ArrayErase) {
                list.erase(list.begin() + it->get_as<Instruction::ArrayErase>().ndx);
            }
        }
    }
    return list;
}

// Each side's instructions on list l of object 1, as one changeset or one
// per instruction.
std::vector<Changeset> list_changesets(uint64_t ts, uint64_t file_ident, const std::vector<Instruction>& instrs,
                                       bool one_changeset)
{
    std::vector<CS> built;
    for (const Instruction& instr : instrs) {
        if (built.empty() || !one_changeset)
            built.push_back(CS(ts, file_ident).table("A").field(1, "l"));
        built.back().add(instr);
    }
    std::vector<Changeset> out;
    for (const CS& cs : built)
        out.push_back(cs.cs);
    return out;
}

// The lists of the local and the incoming replica once each has applied its
// own changesets as made and then the other side's as merged.
struct ListReplicas {
    std::vector<int> local, incoming;
};
ListReplicas merge_lists(const std::vector<int>& base, std::vector<Changeset> ours, std::vector<Changeset> theirs)
{
    for (size_t v = 0; v < theirs.size(); ++v)
        theirs[v].version = 10 + v;
    const std::vector<Changeset> our_made = ours, their_made = theirs;
    std::vector<Changeset*> pointers;
    for (Changeset& cs : ours)
        pointers.push_back(&cs);
    TransformerImpl().merge_changesets(1, theirs.data(), theirs.size(), pointers.data(), pointers.size());
    std::vector<Changeset> at_ours = our_made, at_theirs = their_made;
    at_ours.insert(at_ours.end(), theirs.begin(), theirs.end());
    at_theirs.insert(at_theirs.end(), ours.begin(), ours.end());
    return {apply_to_list(base, at_ours), apply_to_list(base, at_theirs)};
}

std::vector<int> list_of(int n)
{
    std::vector<int> list(size_t(n), 0);
    for (int k = 0; k < n; ++k)
        list[size_t(k)] = k;
    return list;
}

// One side moves an element; the other swaps it with another and then moves
// one of the two. Both sides reorder the same two elements: the merge ends,
// and both replicas take the later side's list, whichever side is local and
// whether the swap and its move come in one changeset or one each.
TEST(TransformListRules, MoveAgainstSwapThenMoveOfItsElementGivesTheLaterSidesList)
{
    struct Case {
        Instruction move;
        std::vector<Instruction> swapper;
    };
    const Case cases[] = {
        // The element moved back where it was, in a later commit.
        {a_move(1, 3), {a_swap(1, 2), a_move(2, 1)}},
        // The other swapped element moved on.
        {a_move(1, 3), {a_swap(1, 2), a_move(1, 4)}},
        {a_move(4, 0), {a_swap(1, 4), a_move(1, 5)}},
        {a_move(4, 2), {a_swap(1, 4), a_move(4, 0)}},
        // Destinations next to the swapped places.
        {a_move(1, 3), {a_swap(1, 4), a_move(4, 0)}},
        {a_move(4, 2), {a_swap(1, 4), a_move(1, 6)}},
        {a_move(2, 0), {a_swap(2, 3), a_move(3, 5)}},
        {a_move(0, 7), {a_swap(0, 7), a_move(0, 7)}},
        // Copies of the swap before the move.
        {a_move(0, 1), {a_swap(0, 2), a_swap(0, 2), a_move(2, 0)}},
    };
    const std::vector<int> base = list_of(8);
    for (size_t n = 0; n < std::size(cases); ++n) {
        const Case& c = cases[n];
        for (bool mover_later : {true, false}) {
            for (bool mover_local : {true, false}) {
                for (bool one_changeset : {true, false}) {
                    const std::vector<Changeset> mover = list_changesets(mover_later ? 2 : 1, 1, {c.move}, true);
                    const std::vector<Changeset> swapper =
                        list_changesets(mover_later ? 1 : 2, 1, c.swapper, one_changeset);
                    const std::string where = "case " + std::to_string(n) +
                                              (mover_later ? ", mover later" : ", swapper later") +
                                              (mover_local ? ", mover local" : ", swapper local") +
                                              (one_changeset ? ", one changeset" : ", one per instruction");
                    ListReplicas r;
                    ASSERT_NO_THROW(r = mover_local ? merge_lists(base, mover, swapper)
                                                    : merge_lists(base, swapper, mover))
                        << where;
                    const std::vector<int> expected = apply_to_list(base, mover_later ? mover : swapper);
                    EXPECT_EQ(r.local, expected) << where;
                    EXPECT_EQ(r.incoming, expected) << where;
                }
            }
        }
    }
}

// Swaps and moves of shared elements from two sides, the first at times
// made of several clients' changesets as a server's history is: the two
// merges, with either side local, end and agree on the list, so a server
// and a client that merge the same changesets the other way round hold one
// list.
TEST(TransformListRules, ReorderingsOfSharedElementsGiveOneListInBothRoles)
{
    struct Side {
        uint64_t ts, file_ident;
        std::vector<Instruction> instrs;
    };
    struct Case {
        std::vector<Side> first;
        Side second;
    };
    const Case cases[] = {
        // The undo of the first side's swap (0 1) meets its swap (1 3)
        // before its move; being the later, it is not rewritten through it,
        // and the move then meets it without undoing it in turn.
        {{{1, 4, {a_swap(0, 1), a_set(0, 4), a_swap(2, 3)}},
          {2, 2, {a_swap(0, 3), a_swap(1, 3), a_move(3, 0)}},
          {3, 2, {a_ins(4, 4, 19)}}},
         {2, 3, {a_swap(2, 3), a_move(1, 2)}}},
        {{{1, 2, {a_move(2, 0)}}, {2, 4, {a_swap(0, 2), a_move(2, 1)}}}, {3, 3, {a_move(0, 3), a_swap(1, 3)}}},
        // The move meets the second swap before the undo of the first comes
        // back before the incoming move: the rules end by themselves.
        {{{0, 2, {a_move(0, 1)}}}, {2, 3, {a_swap(0, 3), a_swap(0, 2), a_move(2, 1)}}},
        // The pattern, the swap and its move from two clients of a server's
        // history.
        {{{1, 2, {a_swap(1, 2)}}, {3, 4, {a_move(2, 1)}}}, {2, 3, {a_move(1, 3)}}},
        // The pattern with more reordering of the list on either side (here
        // a move of a third element that the two ways round carry through
        // different instructions), both sides swapping and then moving a
        // swapped element, and two different swaps before the move.
        {{{2, 2, {a_move(2, 0), a_swap(1, 3)}}}, {0, 3, {a_swap(0, 2), a_move(2, 0), a_move(2, 1)}}},
        {{{2, 2, {a_swap(0, 3), a_swap(1, 3), a_move(3, 0)}}}, {2, 3, {a_swap(2, 3), a_move(1, 2)}}},
        {{{1, 2, {a_swap(2, 4), a_swap(1, 4), a_move(1, 6)}}}, {2, 3, {a_move(2, 5)}}},
    };
    const std::vector<int> base = list_of(8);
    for (size_t n = 0; n < std::size(cases); ++n) {
        const Case& c = cases[n];
        for (bool one_changeset : {true, false}) {
            std::vector<Changeset> first;
            for (const Side& side : c.first) {
                for (Changeset& cs : list_changesets(side.ts, side.file_ident, side.instrs, one_changeset))
                    first.push_back(cs);
            }
            const std::vector<Changeset> second =
                list_changesets(c.second.ts, c.second.file_ident, c.second.instrs, one_changeset);
            const std::string where =
                "case " + std::to_string(n) + (one_changeset ? ", one changeset" : ", one per instruction");
            ListReplicas first_local, second_local;
            ASSERT_NO_THROW(first_local = merge_lists(base, first, second)) << where;
            ASSERT_NO_THROW(second_local = merge_lists(base, second, first)) << where;
            EXPECT_EQ(first_local.local, first_local.incoming) << where;
            EXPECT_EQ(second_local.local, first_local.local) << where;
            EXPECT_EQ(second_local.incoming, first_local.local) << where;
        }
    }
}

// Clients that edit one list, each in changesets of its own, for a server to
// take in an order of its choosing.
struct ListClient {
    uint64_t file_ident;
    std::vector<Changeset> made;
};
struct Serialized {
    size_t client;
    Changeset changeset;
};

// The server's history once it has taken each client's changesets in
// `order`, merging them against what it holds.
std::vector<Serialized> serialize(const std::vector<ListClient>& clients, const std::vector<size_t>& order)
{
    std::vector<Serialized> history;
    for (size_t c : order) {
        std::vector<Changeset> incoming = clients[c].made;
        if (!history.empty()) {
            std::vector<Changeset> ours;
            for (const Serialized& s : history)
                ours.push_back(s.changeset);
            std::vector<Changeset*> pointers;
            for (Changeset& cs : ours)
                pointers.push_back(&cs);
            TransformerImpl().merge_changesets(1000, incoming.data(), incoming.size(), pointers.data(),
                                               pointers.size());
        }
        for (Changeset& cs : incoming)
            history.push_back(Serialized{c, cs});
    }
    return history;
}

// Client c's list once it has merged what the server took before its own
// changesets, in one call or one changeset per call, and applied the rest.
std::vector<int> client_list(const std::vector<int>& base, const ListClient& client, size_t c,
                             const std::vector<Serialized>& history, bool one_per_call)
{
    std::vector<Changeset> ours = client.made, before, after;
    bool own_seen = false;
    for (const Serialized& s : history) {
        if (s.client == c)
            own_seen = true;
        else
            (own_seen ? after : before).push_back(s.changeset);
    }
    std::vector<Changeset*> pointers;
    for (Changeset& cs : ours)
        pointers.push_back(&cs);
    if (one_per_call) {
        for (Changeset& cs : before)
            TransformerImpl().merge_changesets(client.file_ident, &cs, 1, pointers.data(), pointers.size());
    }
    else if (!before.empty()) {
        TransformerImpl().merge_changesets(client.file_ident, before.data(), before.size(), pointers.data(),
                                           pointers.size());
    }
    std::vector<Changeset> applied = client.made;
    applied.insert(applied.end(), before.begin(), before.end());
    applied.insert(applied.end(), after.begin(), after.end());
    return apply_to_list(base, applied);
}

std::vector<int> server_list(const std::vector<int>& base, const std::vector<Serialized>& history)
{
    std::vector<Changeset> applied;
    for (const Serialized& s : history)
        applied.push_back(s.changeset);
    return apply_to_list(base, applied);
}

// One client swaps two elements, one moves the first of them, and one
// inserts an element and then moves one (every insert and move on a list of
// five, in one commit or two, as the earliest or the latest): the server
// merges them in every order, and every client, taking the server's
// changesets at once or one at a time, ends with the server's list.
TEST(TransformListRules, SwapMoveAndInsertThenMoveOfThreeClientsMergeInEveryOrder)
{
    const std::vector<int> base = list_of(5);
    for (uint32_t at = 0; at <= 5; ++at) {
        for (uint32_t from = 0; from < 6; ++from) {
            for (uint32_t to = 0; to < 6; ++to) {
                if (from == to)
                    continue;
                for (bool one_commit : {true, false}) {
                    for (uint64_t inserter_ts : {0, 3}) {
                        const std::vector<ListClient> clients = {
                            {2, list_changesets(1, 2, {a_swap(1, 2)}, true)},
                            {3, list_changesets(2, 3, {a_move(1, 3)}, true)},
                            {4, list_changesets(inserter_ts, 4, {a_ins(at, 5, 100), a_move(from, to)}, one_commit)},
                        };
                        std::vector<size_t> order = {0, 1, 2};
                        do {
                            std::ostringstream where;
                            where << "insert at " << at << ", move " << from << " to " << to
                                  << (one_commit ? ", one commit" : ", two commits") << ", inserter at "
                                  << inserter_ts << ", server order";
                            for (size_t c : order)
                                where << ' ' << clients[c].file_ident;
                            std::vector<Serialized> history;
                            ASSERT_NO_THROW(history = serialize(clients, order)) << where.str();
                            const std::vector<int> server = server_list(base, history);
                            for (size_t c = 0; c < clients.size(); ++c) {
                                for (bool one_per_call : {false, true}) {
                                    std::vector<int> got;
                                    ASSERT_NO_THROW(got = client_list(base, clients[c], c, history, one_per_call))
                                        << where.str() << ", client " << clients[c].file_ident;
                                    ASSERT_EQ(got, server) << where.str() << ", client " << clients[c].file_ident
                                                           << (one_per_call ? ", one per call" : ", one call");
                                }
                            }
                        } while (std::next_permutation(order.begin(), order.end()));
                    }
                }
            }
        }
    }
}

// Random edits of one list by two to four clients. A server takes them in
// every order, merging each client's changesets against its history, and
// each client merges what the server serialized before its own against its
// changesets, all in one call or one received changeset per call: every
// merge ends, and every client ends with the server's list.
TEST(TransformListRules, FuzzServerAndClientsTakeOneListInEveryOrder)
{
    const uint64_t seed = test::random_seed();
    std::mt19937_64 rnd(seed);
    size_t cases = 0, orders = 0;
    const auto deadline = test::fuzz_deadline(1.0);
    while (std::chrono::steady_clock::now() < deadline) {
        ++cases;
        const std::vector<int> base = list_of(2 + int(rnd() % 7));
        std::vector<ListClient> clients(2 + rnd() % 3);
        std::ostringstream text;
        int next_value = 100;
        for (size_t c = 0; c < clients.size(); ++c) {
            clients[c].file_ident = 2 + c;
            std::vector<int> list = base;
            uint64_t ts = rnd() % 3;
            for (size_t k = 1 + rnd() % 3; k > 0; --k) {
                std::vector<Instruction> instrs;
                for (size_t w = 1 + rnd() % 4; w > 0; --w) {
                    const uint32_t size = uint32_t(list.size()), x = uint32_t(rnd() % (size + 1)),
                                   y = uint32_t(rnd() % (size + 1));
                    const size_t kind = size < 2 ? 4 : rnd() % 6;
                    if (kind < 4 && (x == y || x == size || y == size))
                        continue;
                    instrs.push_back(kind < 2   ? a_move(x, y)
                                     : kind < 4 ? a_swap(std::min(x, y), std::max(x, y))
                                     : kind == 4 || size == 0 ? a_ins(x, size, next_value++)
                                                              : a_erase(x % size, size));
                    list = apply_to_list(list, list_changesets(0, 1, {instrs.back()}, true));
                }
                if (instrs.empty()) {
                    instrs.push_back(a_ins(0, uint32_t(list.size()), next_value++));
                    list = apply_to_list(list, list_changesets(0, 1, instrs, true));
                }
                clients[c].made.push_back(list_changesets(ts, clients[c].file_ident, instrs, true).front());
                text << "client " << clients[c].file_ident << " at " << ts << ":\n" << clients[c].made.back();
                ts += rnd() % 2;
            }
        }
        std::vector<size_t> order(clients.size());
        for (size_t i = 0; i < order.size(); ++i)
            order[i] = i;
        do {
            ++orders;
            std::ostringstream where;
            where << "seed " << seed << ", case " << cases << ", base of " << base.size() << ", server order";
            for (size_t c : order)
                where << ' ' << clients[c].file_ident;
            std::vector<Serialized> history;
            ASSERT_NO_THROW(history = serialize(clients, order)) << where.str() << '\n' << text.str();
            const std::vector<int> server = server_list(base, history);
            for (size_t c = 0; c < clients.size(); ++c) {
                for (bool one_per_call : {false, true}) {
                    std::vector<int> got;
                    ASSERT_NO_THROW(got = client_list(base, clients[c], c, history, one_per_call))
                        << where.str() << ", client " << clients[c].file_ident
                        << (one_per_call ? ", one per call\n" : ", one call\n") << text.str();
                    ASSERT_EQ(got, server) << where.str() << ", client " << clients[c].file_ident
                                           << (one_per_call ? ", one per call\n" : ", one call\n") << text.str();
                }
            }
        } while (std::next_permutation(order.begin(), order.end()));
    }
    std::cerr << cases << " cases in " << orders << " server orders\n";
}

// --- Transformer ---

// A history of local changesets built from test changesets.
class TestHistory : public test::TestTransformHistory {
public:
    void add_local(const CS& cs, uint64_t remote_version)
    {
        TestTransformHistory::add_local(test::encode(cs.cs), cs.cs.origin_timestamp, remote_version);
    }
    Changeset current(version_type v) const
    {
        return test::parse(current_bytes(v));
    }
};

Changeset remote(CS cs, uint64_t version, uint64_t last_integrated_local_version)
{
    cs.cs.version = version;
    cs.cs.last_integrated_remote_version = last_integrated_local_version;
    cs.cs.origin_file_ident = 2;
    return cs.cs;
}

TEST(Transformer, EachRunMeetsOnlyTheLocalChangesetsAfterItsLastIntegratedVersion)
{
    TestHistory history;
    history.add_local(CS().add_table("A"), 0);
    history.add_local(CS().add_table("B"), 0);
    history.add_local(CS().add_table("C"), 0);
    Changeset received[] = {
        remote(CS().add_table("A"), 11, 0),
        remote(CS().add_table("B").add_table("C"), 12, 2),
        remote(CS().add_table("C"), 13, 3),
    };
    sync::make_transformer()->transform_remote_changesets(history, 5, 3, received, 3);
    EXPECT_TRUE(received[0].empty()) << received[0];
    EXPECT_EQ(received[1], CS().add_table("B").cs) << "the run after version 2 does not meet B";
    EXPECT_EQ(received[2], CS().add_table("C").cs) << "a run after the current version meets nothing";
    EXPECT_EQ(history.stored_versions, (std::vector<uint64_t>{1, 3})) << "only changed ones are stored";
    EXPECT_TRUE(history.current(1).empty());
    EXPECT_EQ(history.current(2), CS().add_table("B").cs);
    EXPECT_TRUE(history.current(3).empty());
    EXPECT_TRUE(history.entries[0].reciprocal->empty()) << "an all-discarded changeset is stored empty";
}

TEST(Transformer, LaterRunsMeetTheFormEarlierRunsLeftAndEachIsStoredOnce)
{
    TestHistory history;
    history.add_local(CS().add_table("A"), 0);
    history.add_local(CS().add_table("C"), 0);
    Changeset received[] = {
        remote(CS().add_table("C"), 11, 0),
        remote(CS().add_table("C"), 12, 1),
    };
    auto transformer = sync::make_transformer();
    transformer->transform_remote_changesets(history, 5, 2, received, 2);
    EXPECT_TRUE(received[0].empty());
    EXPECT_EQ(received[1], CS().add_table("C").cs) << "the second run met the emptied local changeset";
    EXPECT_EQ(history.stored_versions, (std::vector<uint64_t>{2}));
    EXPECT_EQ(history.num_gets, 2) << "each local changeset parsed once per call";

    // The next call starts from the stored form.
    Changeset again[] = {remote(CS().add_table("C"), 14, 0)};
    transformer->transform_remote_changesets(history, 5, 2, again, 1);
    EXPECT_EQ(again[0], CS().add_table("C").cs);
    EXPECT_EQ(history.stored_versions, (std::vector<uint64_t>{2}));
}

// The transformer keeps the local changesets it merged for the next call;
// what the history holds decides. A stored form that was rolled back, or
// changed by anyone else, is read again.
TEST(Transformer, ALaterCallReadsTheHistoryAgainWhereItChangedUnderneath)
{
    TestHistory history;
    history.add_local(CS().add_table("A"), 0);
    history.add_local(CS().add_table("C"), 0);
    auto transformer = sync::make_transformer();
    Changeset first[] = {remote(CS().add_table("C"), 11, 0)};
    transformer->transform_remote_changesets(history, 5, 2, first, 1);
    EXPECT_TRUE(first[0].empty());
    ASSERT_EQ(history.stored_versions, (std::vector<uint64_t>{2}));
    EXPECT_TRUE(history.current(2).empty());

    struct Step {
        const char* what;
        std::optional<std::string> reciprocal;
        bool meets_c;
    };
    const Step steps[] = {
        {"the write rolled back", std::nullopt, true},
        {"as the transformer left it", test::encode(Changeset()), false},
        {"changed by another hand", test::encode(CS().add_table("B").add_table("C").cs), true},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        history.entries[1].reciprocal = step.reciprocal;
        history.stored_versions.clear();
        Changeset again[] = {remote(CS().add_table("C"), 12, 0)};
        transformer->transform_remote_changesets(history, 5, 2, again, 1);
        EXPECT_EQ(again[0].empty(), step.meets_c) << again[0];
        EXPECT_EQ(history.stored_versions.size(), step.meets_c ? 1u : 0u);
    }
}

TEST(Transformer, NothingIsStoredWhenARunThrows)
{
    TestHistory history;
    history.add_local(CS().add_table("A"), 0);
    history.add_local(CS().add_table("C"), 0);
    Changeset received[] = {
        remote(CS().add_table("C"), 11, 0),
        remote(CS().add_table("A", "id"), 12, 0),
        remote(CS().add_table("C", "id"), 13, 1),
    };
    auto transformer = sync::make_transformer();
    EXPECT_THROW(transformer->transform_remote_changesets(history, 5, 2, received, 3), TransformError);
    EXPECT_TRUE(history.stored_versions.empty());

    // The cache was emptied: a later call parses the stored form again.
    Changeset fine[] = {remote(CS().add_table("C"), 14, 0)};
    transformer->transform_remote_changesets(history, 5, 2, fine, 1);
    EXPECT_TRUE(fine[0].empty());
    EXPECT_EQ(history.stored_versions, (std::vector<uint64_t>{2}));
}

TEST(Transformer, MalformedReceivedChangesetsAreRefused)
{
    auto bad_string = [] {
        CS cs;
        cs.add(Instruction::SelectTable{sync::InternString{7}});
        return cs;
    };
    auto erase_substring = [](uint32_t pos, uint32_t size) {
        CS cs;
        cs.table("A");
        Instruction::EraseSubstring es;
        es.field = cs.s("s");
        es.pos = pos;
        es.size = size;
        return cs.add(es);
    };
    auto list = [](Instruction instr) { return CS().table("A").field(1, "l").add(instr); };
    Instruction::ArraySet set_empty;
    Instruction::ArraySet set_past;
    set_past.ndx = 3;
    set_past.prior_size = 3;
    Instruction::ArrayInsert insert_past;
    insert_past.ndx = 4;
    insert_past.prior_size = 3;
    Instruction::ArrayErase erase_past;
    erase_past.ndx = 3;
    erase_past.prior_size = 3;
    CS bad[] = {
        CS().set(1, 1),                                    // object instruction before any SelectTable
        CS().table("A").list_insert(0, 0, 1),              // list instruction before any SelectField
        CS().table("A").field(1, "l").table("B").list_insert(0, 0, 1), // SelectTable ends the field's scope
        bad_string(),
        erase_substring(UINT32_MAX - 1, 2),
        list(set_empty),
        list(set_past),
        list(insert_past),
        list(erase_past),
    };
    for (CS& cs : bad) {
        TestHistory history;
        history.add_local(CS().table("A").set(1, 1), 0);
        Changeset received[] = {remote(cs, 11, 0)};
        EXPECT_THROW(sync::make_transformer()->transform_remote_changesets(history, 5, 1, received, 1),
                     TransformError)
            << cs.cs;
        EXPECT_TRUE(history.stored_versions.empty());
    }
    // The edges that are fine.
    Instruction::ArrayInsert insert_end;
    insert_end.ndx = 3;
    insert_end.prior_size = 3;
    TestHistory history;
    history.add_local(CS().table("A").set(1, 1), 0);
    Changeset fine[] = {remote(list(insert_end), 11, 0), remote(erase_substring(UINT32_MAX - 2, 2), 12, 0)};
    EXPECT_NO_THROW(sync::make_transformer()->transform_remote_changesets(history, 5, 1, fine, 2));
}

} // namespace

namespace {

// A received changeset takes its header from the DOWNLOAD; an origin or a
// server version of 0 is a caller's fault the download checks long before.
TEST(ParseRemoteChangeset, TakesTheHeaderFromTheDownloadAndRefusesZeroOriginOrVersion)
{
    util::metered::vector<char> bytes;
    sync::encode_changeset(CS().table("A").set(1, 7).cs, bytes);
    sync::Transformer::RemoteChangeset received;
    received.remote_version = 12;
    received.last_integrated_local_version = 4;
    received.data = BinaryData(bytes.data(), bytes.size());
    received.origin_timestamp = 777;
    received.origin_file_ident = 3;

    Changeset out;
    sync::parse_remote_changeset(received, out);
    EXPECT_EQ(out.version, 12u);
    EXPECT_EQ(out.last_integrated_remote_version, 4u);
    EXPECT_EQ(out.origin_timestamp, 777u);
    EXPECT_EQ(out.origin_file_ident, 3u);
    EXPECT_EQ(out.size(), 2u);

    struct Case {
        uint64_t origin, version;
        const char* text;
    };
    const Case fatal[] = {
        {0, 12, "origin_file_ident != 0"},
        {3, 0, "remote_version != 0"},
        {0, 0, "origin_file_ident != 0"}, // the origin is checked first
    };
    for (const Case& c : fatal) {
        sync::Transformer::RemoteChangeset bad = received;
        bad.origin_file_ident = c.origin;
        bad.remote_version = c.version;
        auto outcome = test::run_in_child([&] {
            Changeset ignored;
            sync::parse_remote_changeset(bad, ignored);
        });
        EXPECT_TRUE(outcome.aborted) << c.text;
        EXPECT_NE(outcome.stderr_text.find(std::string("Assertion failed: ") + "remote." + c.text), std::string::npos)
            << outcome.stderr_text;
    }
}

} // namespace
