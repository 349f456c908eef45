/*
 * Checks with small fixed examples how a changeset numbers its interned strings and how its slots
 * behave when edited in place. The slot tests change slots through slots() and read the outcome
 * back through size() and the iterators, which count instructions rather than slots. Misuse is run
 * in a child process, because a failed assertion ends the process it happens in. Each test builds
 * its own changesets, so their order does not matter.
 */
#include <tessel/sync/changeset.hpp>

#include <support/fatal_report.hpp>

#include <gtest/gtest.h>

using namespace tessel;
using sync::Changeset;
using sync::Instruction;
using sync::InternString;

namespace {

TEST(Changeset, NewChangesetIsEmpty)
{
    Changeset cs;
    EXPECT_EQ(cs.version, 0u);
    EXPECT_EQ(cs.origin_file_ident, 0u);
    EXPECT_FALSE(cs.is_dirty);
    EXPECT_TRUE(cs.empty());
    EXPECT_TRUE(cs.interned_strings().empty());
}

// Indices are given out in order of first use, and an equal string gets its earlier index back.
// The empty string is interned like the others and takes index 2.
TEST(Changeset, InterningFindsEqualStrings)
{
    Changeset cs;
    EXPECT_EQ(cs.intern_string("Person").value, 0u);
    EXPECT_EQ(cs.intern_string("Person").value, 0u);
    EXPECT_EQ(cs.intern_string("Dog").value, 1u);
    EXPECT_EQ(cs.intern_string("").value, 2u);
    EXPECT_EQ(cs.intern_string("").value, 2u);
    // The size is passed explicitly because the text holds a zero byte. Compared as C strings,
    // this one and "a" would be equal.
    EXPECT_EQ(cs.intern_string(StringData("a\0b", 3)).value, 3u);
    EXPECT_EQ(cs.intern_string(StringData("a", 1)).value, 4u) << "compared by size and bytes";
    EXPECT_EQ(cs.get_string(InternString(1)), "Dog");
    EXPECT_EQ(cs.get_string(InternString(3)), StringData("a\0b", 3));
    // A zero byte follows the last byte.
    EXPECT_EQ(cs.string_buffer().back(), '\0');

    // A copy owns its strings.
    Changeset copy = cs;
    // The original holds the five strings with indices 0 to 4, so only the copy grows to six.
    copy.intern_string("Cat");
    EXPECT_EQ(cs.interned_strings().size(), 5u);
    EXPECT_EQ(copy.interned_strings().size(), 6u);
}

TEST(Changeset, SlotsBecomeListsWhenEdited)
{
    Changeset cs;
    cs.push_back(Instruction::ArrayClear{1});
    cs.push_back(Instruction::ArrayClear{2});
    cs.push_back(Instruction::ArrayClear{3});
    auto& slots = cs.slots();

    // Erasing the sole instruction leaves an empty list and keeps the slot, so the other slots do
    // not move and slots[1] still holds 2.
    slots[0].erase(0);
    EXPECT_TRUE(slots[0].is_multi());
    EXPECT_EQ(slots[0].size(), 0u);
    EXPECT_EQ(cs.size(), 2u);
    EXPECT_EQ(cs.begin()->get_as<Instruction::ArrayClear>().prior_size, 2u) << "iteration skips empty lists";

    // Inserting at 1 puts 20 after the 2, then inserting at 0 puts 10 before it, giving 10, 2, 20.
    // With the untouched last slot that makes four instructions.
    slots[1].insert(1, Instruction::ArrayClear{20});
    slots[1].insert(0, Instruction::ArrayClear{10});
    EXPECT_EQ(slots[1].size(), 3u);
    std::vector<uint32_t> seen;
    for (auto it = cs.begin(); it != cs.end(); ++it)
        seen.push_back(it->get_as<Instruction::ArrayClear>().prior_size);
    EXPECT_EQ(seen, (std::vector<uint32_t>{10, 2, 20, 3}));

    // Copies and moves keep lists.
    Changeset copy = cs;
    // Overwriting the source shows that the copy does not depend on its lists.
    cs = Changeset();
    EXPECT_EQ(copy.size(), 4u);
    EXPECT_EQ(copy.slots()[1][2].get_as<Instruction::ArrayClear>().prior_size, 20u);
}

TEST(Changeset, MisusedSlotsAreFatal)
{
    struct Case {
        // A plain function pointer, to which the lambdas below convert because they capture
        // nothing.
        void (*f)();
        const char* text;
    };
    for (const Case& c : {Case{[] {
                                   Changeset cs;
                                   cs.push_back(Instruction::ClearTable{});
                                   // A slot of one instruction takes insertions at 0 and 1, so 2
                                   // is the first position refused.
                                   cs.slots()[0].insert(2, Instruction::ClearTable{});
                               },
                               "Assertion failed: position <= list.size()"},
                          Case{[] {
                                   Changeset cs;
                                   cs.push_back(Instruction::ClearTable{});
                                   // Erasing needs an existing instruction, so here 1 is already
                                   // out of range although insert() would take it.
                                   cs.slots()[0].erase(1);
                               },
                               "Assertion failed: position < size()"}}) {
        auto outcome = test::run_in_child(c.f);
        EXPECT_TRUE(outcome.aborted);
        // Looks for the assertion's text too, so that an abort for another reason does not pass.
        EXPECT_NE(outcome.stderr_text.find(c.text), std::string::npos) << outcome.stderr_text;
    }
}

} // namespace
