/*
 * Makes typed writes to a synchronised group and compares the instructions the replication records
 * with their expected text. The fixture commits one Person and two Dogs, so a test starts from
 * known rows. A test then opens a write transaction with write(), changes tables through ordinary
 * accessors and reads the pending instructions back with recorded(), which has to happen before
 * the commit or rollback because it prints what is still uncommitted. Further tests cover refused
 * operations, a creation abandoned by a rollback, and a switch that lets changes through
 * unrecorded.
 */
#include <tessel/sync/instruction_replication.hpp>

#include <tessel/descriptor.hpp>
#include <tessel/group.hpp>
#include <tessel/group_shared.hpp>
#include <tessel/link_view.hpp>
#include <tessel/sync/object.hpp>
#include <tessel/sync/transform.hpp>
#include <tessel/table.hpp>
#include <tessel/util/hex_dump.hpp>

#include "sync_replication_support.hpp"

#include <support/fatal_report.hpp>
#include <support/temp_dir.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <sstream>
#include <string>

using namespace tessel;

namespace {

// Printed instructions show names as hex digits run together, so "Dog" appears as 446F67. Building
// the expected text with the same dump keeps the two sides comparable.
std::string hex(const std::string& s)
{
    return util::hex_dump(s.data(), s.size(), "", -1);
}

// Person (no key; "!OID" at 0): age, name, flag, ratio, weight, blob, born,
// best (link to Dog), dogs (link list to Dog), nums (list of ints).
// Dog (integer key "id"). One Person (5,0) and two dogs, 1 and 2, committed.
class Recording : public ::testing::Test {
protected:
    // Members are destroyed in reverse order: the session goes before the replication it was built
    // on, and the directory holding the file goes last.
    test::TempDir dir;
    std::unique_ptr<test::SyncReplication> repl;
    std::unique_ptr<SharedGroup> sg;
    // Column positions in the order SetUp adds them. oid is 0 because sync::create_table has
    // already put "!OID" there, which makes age 1 and nums 10. Adding a column earlier in SetUp
    // without changing this list would send writes to the wrong columns.
    enum { oid, age, name, flag, ratio, weight, blob, born, best, dogs, nums };

    void SetUp() override
    {
        repl = std::make_unique<test::SyncReplication>(dir.path("r.tessel"));
        sg = std::make_unique<SharedGroup>(*repl);
        Group& g = sg->begin_write();
        // Dog has to exist before Person's two link columns, which take it as their target table.
        TableRef dog = sync::create_table_with_primary_key(g, "class_Dog", type_Int, "id");
        TableRef p = sync::create_table(g, "class_Person");
        p->add_column(type_Int, "age");
        p->add_column(type_String, "name", true);
        p->add_column(type_Bool, "flag");
        p->add_column(type_Float, "ratio");
        p->add_column(type_Double, "weight");
        p->add_column(type_Binary, "blob", true);
        p->add_column(type_Timestamp, "born", true);
        p->add_column_link(type_Link, "best", *dog);
        p->add_column_link(type_LinkList, "dogs", *dog);
        DescriptorRef sub;
        // sub receives the descriptor of the new subtable. The one column added to it below is
        // what the "list of values" case writes as column 0.
        p->get_descriptor()->add_column(type_Table, "nums", &sub);
        sub->add_column(type_Int, "!ARRAY_VALUE");
        auto& cache = repl->get_table_info_cache();
        // The dogs land in rows 0 and 1 with keys 1 and 2, so a link to row 1 is recorded as
        // target {0000-0002}. Person has no key, and its object takes the identity printed as
        // {0005-0000}.
        sync::create_object_with_primary_key(cache, *dog, util::Optional<int64_t>(1));
        sync::create_object_with_primary_key(cache, *dog, util::Optional<int64_t>(2));
        sync::create_object(cache, *p);
        // Committing here keeps the setup's own instructions out of what recorded() returns in the
        // next transaction.
        sg->commit();
    }
    Group& write()
    {
        return sg->begin_write();
    }
    std::string recorded()
    {
        std::ostringstream os;
        os << repl->uncommitted();
        return os.str();
    }
};

// Table-driven: a case pairs one kind of write with the exact text it must record, so a change in
// the order, number or arguments of instructions shows up as a text difference.
TEST_F(Recording, EachWriteGivesItsInstructions)
{
    const std::string P = hex("Person"), D = hex("Dog");
    // Each case runs in a transaction of its own, so its text starts by selecting the table.
    const std::string sel = "SelectTable table=\"" + P + "\"\n";
    struct Case {
        const char* what;
        std::function<void(Table&)> write;
        std::string expected;
    };
    // A payload prints a type number and then the value, while null prints as -1 alone.
    // Floating-point values appear as the integer made of their bits: 1.5f is 0x3FC00000, or
    // 1069547520, and 2.25 is 0x4002000000000000, or 4612248968380809216.
    const Case cases[] = {
        {"int", [](Table& t) { t.set_int(age, 0, 42); },
         sel + "Set object={0005-0000} field=\"" + hex("age") + "\" default=0 payload(0 42)\n"},
        {"default int", [](Table& t) { t.set_int(age, 0, 7, true); },
         sel + "Set object={0005-0000} field=\"" + hex("age") + "\" default=1 payload(0 7)\n"},
        {"add int", [](Table& t) { t.add_int(age, 0, 3); },
         sel + "AddInteger object={0005-0000} field=\"" + hex("age") + "\" value=3\n"},
        {"string", [](Table& t) { t.set_string(name, 0, "Ann"); },
         sel + "Set object={0005-0000} field=\"" + hex("name") + "\" default=0 payload(2 \"" + hex("Ann") + "\")\n"},
        {"null string", [](Table& t) { t.set_string(name, 0, StringData()); },
         sel + "Set object={0005-0000} field=\"" + hex("name") + "\" default=0 payload(-1)\n"},
        {"bool", [](Table& t) { t.set_bool(flag, 0, true); },
         sel + "Set object={0005-0000} field=\"" + hex("flag") + "\" default=0 payload(1 1)\n"},
        {"float", [](Table& t) { t.set_float(ratio, 0, 1.5f); },
         sel + "Set object={0005-0000} field=\"" + hex("ratio") + "\" default=0 payload(9 1069547520)\n"},
        {"double", [](Table& t) { t.set_double(weight, 0, 2.25); },
         sel + "Set object={0005-0000} field=\"" + hex("weight") + "\" default=0 payload(10 4612248968380809216)\n"},
        {"binary", [](Table& t) { t.set_binary(blob, 0, BinaryData("\x01\x02", 2)); },
         sel + "Set object={0005-0000} field=\"" + hex("blob") + "\" default=0 payload(4 \"0102\")\n"},
        {"timestamp", [](Table& t) { t.set_timestamp(born, 0, Timestamp(10, 5)); },
         sel + "Set object={0005-0000} field=\"" + hex("born") + "\" default=0 payload(8 s=10 ns=5)\n"},
        {"null timestamp", [](Table& t) { t.set_timestamp(born, 0, Timestamp()); },
         sel + "Set object={0005-0000} field=\"" + hex("born") + "\" default=0 payload(-1)\n"},
        {"link", [](Table& t) { t.set_link(best, 0, 1); },
         sel + "Set object={0005-0000} field=\"" + hex("best") + "\" default=0 payload(12 table=\"" + D + "\" target={0000-0002})\n"},
        {"substring insert", [](Table& t) { t.set_string(name, 0, "ab"); t.insert_substring(name, 0, 1, "X"); },
         sel + "Set object={0005-0000} field=\"" + hex("name") + "\" default=0 payload(2 \"" + hex("ab") + "\")\n" +
             "InsertSubstring object={0005-0000} field=\"" + hex("name") + "\" pos=1 \"" + hex("X") + "\"\n"},
        {"substring erase", [](Table& t) { t.set_string(name, 0, "ab"); t.remove_substring(name, 0, 0, 1); },
         sel + "Set object={0005-0000} field=\"" + hex("name") + "\" default=0 payload(2 \"" + hex("ab") + "\")\n" +
             "EraseSubstring object={0005-0000} field=\"" + hex("name") + "\" pos=0 size=1\n"},
        // Every list instruction names its list again.
        {"link list", [](Table& t) {
             // The list goes from [1] to [1,2] by key, the swap makes it [2,1], the move [1,2],
             // the set [2,2], the removal [2], and the clear empties it. The recorded prior_size
             // is the length before the instruction, hence 2 for both set and erase and 1 for
             // clear. swap(1, 0) is recorded with the smaller index first.
             LinkViewRef l = t.get_linklist_mutable(dogs, 0);
             l->add(0);
             l->add(1);
             l->swap(1, 0);
             l->move(0, 1);
             l->set(0, 1);
             l->remove(1);
             l->clear();
         },
         [&] {
             const std::string f = "SelectField object={0005-0000} field=\"" + hex("dogs") + "\" target=\"" + D +
                                   "\"\n";
             return sel + f + "ArrayInsert payload(12 table=\"" + D + "\" target={0000-0001}) ndx=0 prior_size=0\n" + f +
                    "ArrayInsert payload(12 table=\"" + D + "\" target={0000-0002}) ndx=1 prior_size=1\n" + f +
                    "ArraySwap a=0 b=1\n" + f + "ArrayMove from=0 to=1\n" + f +
                    "ArraySet payload(12 table=\"" + D + "\" target={0000-0002}) ndx=0 prior_size=2\n" + f +
                    "ArrayErase ndx=1 prior_size=2 nullify=0\n" + f + "ArrayClear prior_size=1\n";
         }()},
        {"list of values", [](Table& t) {
             // An element is a row of the subtable. Adding an empty row records an insert with a
             // null payload, and the value follows as a separate ArraySet.
             TableRef s = t.get_subtable(nums, 0);
             s->add_empty_row();
             s->set_int(0, 0, 9);
             s->remove(0);
         },
         [&] {
             // Here one field selection serves all three instructions, unlike the link list above.
             // The target is empty because the elements are plain integers.
             const std::string f = "SelectField object={0005-0000} field=\"" + hex("nums") + "\" target=\"\"\n";
             return sel + f + "ArrayInsert payload(-1) ndx=0 prior_size=0\nArraySet payload(0 9) ndx=0 prior_size=1\n" +
                    "ArrayErase ndx=0 prior_size=1 nullify=0\n";
         }()},
        {"new column", [](Table& t) { t.add_column(type_String, "nick", true); },
         sel + "AddColumn field=\"" + hex("nick") + "\" type=2 container=0 nullable=1\n"},
        {"erase object", [](Table& t) { t.move_last_over(0); }, sel + "EraseObject object={0005-0000}\n"},
        {"clear", [](Table& t) { t.clear(); }, sel + "ClearTable\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Group& g = write();
        TableRef t = g.get_table("class_Person");
        c.write(*t);
        EXPECT_EQ(recorded(), c.expected);
        t.reset();
        // The rollback brings back Person row 0, which the "erase object" and "clear" cases
        // remove, and discards the recorded instructions so that the next case starts from
        // nothing.
        sg->rollback();
    }
}

// The second set on Person follows without a new SelectTable, because the table is still selected.
// Changing Dog in between moves the selection, so the third set has to select Person again.
TEST_F(Recording, SelectionAndNamesAreWrittenOncePerTransaction)
{
    Group& g = write();
    TableRef p = g.get_table("class_Person");
    TableRef d = g.get_table("class_Dog");
    p->set_int(age, 0, 1);
    p->set_int(age, 0, 2);
    d->add_column(type_Int, "legs");
    p->set_int(age, 0, 3);
    const std::string text = recorded();
    EXPECT_EQ(text, "SelectTable table=\"" + hex("Person") + "\"\nSet object={0005-0000} field=\"" + hex("age") +
                        "\" default=0 payload(0 1)\nSet object={0005-0000} field=\"" + hex("age") +
                        "\" default=0 payload(0 2)\nSelectTable table=\"" + hex("Dog") + "\"\nAddColumn field=\"" +
                        hex("legs") + "\" type=0 container=0 nullable=0\nSelectTable table=\"" + hex("Person") +
                        "\"\nSet object={0005-0000} field=\"" + hex("age") + "\" default=0 payload(0 3)\n");
    // "age" and "Person" are defined once each in the encoded bytes.
    const auto& buf = repl->get_instruction_encoder().buffer();
    // The printed text spells a name out wherever it is used, so the sharing of names can be seen
    // only in the raw encoded bytes.
    const std::string bytes(buf.begin(), buf.end());
    auto count = [&](const std::string& s) {
        size_t n = 0;
        for (size_t pos = bytes.find(s); pos != std::string::npos; pos = bytes.find(s, pos + 1))
            ++n;
        return n;
    };
    EXPECT_EQ(count("Person"), 1u);
    EXPECT_EQ(count("age"), 1u);
    p.reset();
    d.reset();
    sg->commit();
    // Every commit has its changeset, an empty one too.
    write();
    sg->commit();
    // The commits so far are SetUp's, the one with the three sets, and the empty one. The
    // assertion stops the test before back() could be called on an empty list.
    ASSERT_GE(repl->changesets().size(), 3u);
    EXPECT_TRUE(repl->changesets().back().empty());
}

// A refused operation throws from inside the table or group call, but the transaction stays open:
// the test goes on using it and ends it with its own rollback.
TEST_F(Recording, RefusedChangesThrowAndLeaveTheTransactionToItsOwner)
{
    Group& g = write();
    TableRef p = g.get_table("class_Person");
    try {
        g.rename_table("class_Person", "class_People");
        ADD_FAILURE() << "renaming a class was accepted";
    }
    catch (const sync::TransformError& e) {
        EXPECT_STREQ(e.what(), "Unsupported instruction");
    }
    // Adding to an element of a list of values cannot be expressed, nor can
    // a move-last-over erasure inside one.
    TableRef s = p->get_subtable(nums, 0);
    // Adding the empty row is accepted, which gives the two refused calls an element to work on.
    s->add_empty_row();
    EXPECT_THROW(s->add_int(0, 0, 1), sync::TransformError);
    EXPECT_THROW(s->move_last_over(0), sync::TransformError);
    s.reset();
    p.reset();
    sg->rollback();
    EXPECT_TRUE(sg->begin_read().has_table("class_Person"));
    sg->end_read();
}

TEST_F(Recording, RolledBackCreationDoesNotBlockTheNext)
{
    // A creation announced and then abandoned by a rollback (the row was
    // never completed) must not trip the next transaction's creation.
    {
        Group& g = write();
        TableRef p = g.get_table("class_Person");
        // Only the announcement is made; no row is added for (5,77) before the rollback.
        repl->prepare_create_object(*p, sync::ObjectID(5, 77));
        p.reset();
        sg->rollback();
    }
    Group& g = write();
    TableRef p = g.get_table("class_Person");
    sync::create_object(repl->get_table_info_cache(), *p);
    // The Person committed by SetUp plus the one just created.
    EXPECT_EQ(p->size(), 2u);
    p.reset();
    sg->commit();
}

// While the switch is on, a value and a new column are written to the group but no instruction is
// recorded. The value can still be read back, and the transaction commits as usual.
TEST_F(Recording, ShortCircuitWritesOnlyTheLog)
{
    Group& g = write();
    TableRef p = g.get_table("class_Person");
    repl->set_short_circuit(true);
    p->set_int(age, 0, 5);
    p->add_column(type_Int, "other");
    repl->set_short_circuit(false);
    EXPECT_EQ(recorded(), "");
    EXPECT_EQ(p->get_int(age, 0), 5);
    p.reset();
    sg->commit();
}

} // namespace
