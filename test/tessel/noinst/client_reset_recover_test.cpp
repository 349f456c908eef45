/*
 * Replays hand-built local changesets onto a fixed downloaded state and checks what reaches the
 * tables, which versions were read and what was logged. A builder records instructions, encode
 * turns them into bytes, and LocalChangesets hands those bytes to the recovery one version at a
 * time inside a write transaction. Single instructions run from a table of cases, each on a file
 * of its own; replay across changesets, malformed input and schema recovery have separate tests.
 * An instruction is applied, passed over while the recovery goes on, or makes the recovery return
 * false, whereas unreadable bytes throw.
 */
#include <tessel/noinst/client_reset.hpp>

#include "client_reset_support.hpp"

#include <support/changeset_builder.hpp>
#include <support/temp_dir.hpp>

#include <tessel/sync/changeset_encoder.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace tessel;
using _impl::client_reset::LocalChangeset;
using sync::Instruction;
using sync::ObjectID;
using test::CaptureLogger;
using test::ChangesetBuilder;
using test::SyncedFile;
using Level = util::Logger::Level;

namespace {

// The encoder writes into its own buffer, so the bytes are copied into a string before the encoder
// goes away on return. The string is raw storage that may hold zero bytes; its length marks the
// end, not a terminator.
std::string encode(const sync::Changeset& changeset)
{
    sync::ChangesetEncoder encoder;
    encoder.encode_single(changeset);
    return std::string(encoder.buffer().begin(), encoder.buffer().end());
}

// Local changesets as the recovery reads them, version k + 1 for the k-th.
struct LocalChangesets {
    // Owns the bytes that the returned BinaryData points into, so the vector must stay unchanged
    // while a recovery is reading from it.
    std::vector<std::string> bytes;
    // Records each request in order, including one that finds nothing. Two changesets replayed
    // from the start give 1, 2, 3, which shows both where the replay began and where it ended.
    std::vector<sync::version_type> asked;

    util::Optional<LocalChangeset> operator()(sync::version_type begin)
    {
        asked.push_back(begin);
        // Versions start at 1, so the first changeset sits at index 0. Ruling out 0 here keeps
        // begin - 1 below from wrapping round. With two changesets, 3 is the first version that
        // yields none.
        if (begin == 0 || begin > bytes.size())
            return util::none;
        // An empty entry still yields a changeset, of size 0, so the recovery can tell a version
        // without instructions from the end of the history.
        const std::string& b = bytes[begin - 1];
        return LocalChangeset{begin, BinaryData(b.data(), b.size())};
    }
};

// The payload refers to text appended to b.cs, so it belongs in an instruction of the same builder
// and of no other.
Instruction::Payload string_payload(ChangesetBuilder& b, const char* text, bool binary = false)
{
    return Instruction::Payload(b.cs.append_string(text), binary);
}

// Builds a Set by hand for payloads that the cases cannot pass to the builder's integer set, such
// as a string or a null. It names the object and field only; the table is the one last selected on
// b.
Instruction set_in(ChangesetBuilder& b, uint64_t object, const char* field, Instruction::Payload payload)
{
    Instruction::Set set;
    set.object = test::oid(object);
    set.field = b.s(field);
    set.payload = payload;
    return set;
}

// Identity and key are given separately and nothing here checks that they agree, so a caller has
// to pass the identity that goes with the key.
Instruction create_with_key(ChangesetBuilder& b, ObjectID object, Instruction::Payload key)
{
    Instruction::CreateObject create;
    create.object = object;
    create.has_primary_key = true;
    create.payload = key;
    (void)b;
    return create;
}

Instruction link_insert(ChangesetBuilder& b, uint32_t ndx, uint64_t target)
{
    Instruction::ArrayInsert insert;
    insert.ndx = ndx;
    // Claims a list that ends at ndx, whatever the real length. Inserting at 0 into the list of 7
    // links thus carries a prior size of 0, and the tests expect the insertion to succeed all the
    // same.
    insert.prior_size = ndx;
    insert.payload = Instruction::Payload(Instruction::Payload::Link{test::oid(target), b.s("T")});
    return insert;
}

// The downloaded state the local changes are replayed onto:
// class_T (no key): f Int, n Int?, l Link T, ll LinkList T, arr [Int],
//   objects {0-1}..{0-7}; object 1 links to 1..7 and holds [10, 20, 30].
// class_U (no key): f String; object {0-1} holds "hello".
// class_P (Int key id): f Int; objects 1 and 2.
// class_S (String key id, nullable).
void downloaded_state(Group& g, sync::TableInfoCache& c)
{
    // The numeric column arguments in the tests rest on this order. Column 0 is taken before the
    // first add_column, so in class_T f is 1, n is 2, l is 3, ll is 4 and arr is 5. A new column
    // belongs at the end, or those numbers shift. Accessors such as get_int take the column first
    // and the row second.
    TableRef t = sync::create_table(g, "class_T");
    t->add_column(type_Int, "f");
    t->add_column(type_Int, "n", true);
    t->add_column_link(type_Link, "l", *t);
    t->add_column_link(type_LinkList, "ll", *t);
    DescriptorRef sub;
    t->add_column(type_Table, "arr", false, &sub);
    // A list of values is a subtable: its rows are the elements, and its one column holds the
    // value. That is why the checks read elements as get_int(0, index).
    sub->add_column(type_Int, sync::array_value_column_name);
    TableRef u = sync::create_table(g, "class_U");
    u->add_column(type_String, "f");
    TableRef p = sync::create_table_with_primary_key(g, "class_P", type_Int, "id");
    p->add_column(type_Int, "f");
    sync::create_table_with_primary_key(g, "class_S", type_String, "id", true);
    // The cache was built before these tables existed, so it is cleared to make the object calls
    // below look them up afresh.
    c.clear();
    // Rows follow the order of creation, so object k is in row k - 1: a case that writes to object
    // 2 looks for the result in row 1.
    for (uint64_t k = 1; k <= 7; ++k)
        sync::create_object(c, *t, test::oid(k));
    // Link lists take row numbers, not identities, hence 0 to 6. With seven entries, 6 is the last
    // valid index and 7 the first one out of range, which the two ArraySwap cases rely on.
    for (size_t k = 0; k < 7; ++k)
        t->get_linklist_mutable(4, 0)->add(k);
    // Three distinct values let a check tell which element moved. ArrayMove{0, 2} gives [20, 30,
    // 10], so index 2 reads 10, and erasing index 0 brings 20 to the front.
    TableRef arr = t->get_subtable(5, 0);
    for (int64_t v : {10, 20, 30})
        arr->set_int(0, arr->add_empty_row(), v);
    u->set_string(1, sync::create_object(c, *u, test::oid(1)), "hello");
    // The f of both objects stays at its initial 0, so an AddInteger of 7 on object 2 has to read
    // back as 7.
    sync::create_object_with_primary_key(c, *p, util::Optional<int64_t>(1));
    sync::create_object_with_primary_key(c, *p, util::Optional<int64_t>(2));
}

// Gives each test a downloaded file in its starting state, since the framework builds a new
// fixture per test. Tests that need a start version other than 0, or a second file, open the write
// transaction themselves instead of calling recover.
class Recovery : public ::testing::Test {
protected:
    // Must stay above remote: the path has to exist when remote opens its file, and members are
    // destroyed in reverse order, so the file goes before its directory.
    test::TempDir dir;
    SyncedFile remote{dir.path("remote.tessel")};
    CaptureLogger logger;

    void SetUp() override
    {
        // Set before anything is written. The 9 becomes the high part of identities made during a
        // replay, which sets them apart from the downloaded objects, whose high part is 0.
        remote.history->set_client_file_ident({9, 1});
        remote.write(downloaded_state);
    }
    // Replays the changesets in a write transaction of the downloaded
    // file, checks the outcome, and commits what it did.
    bool recover(LocalChangesets& local, const std::function<void(Group&, sync::TableInfoCache&)>& check = nullptr)
    {
        bool result = false;
        remote.write([&](Group& g, sync::TableInfoCache& cache) {
            // std::ref makes the recovery call the caller's object, so that asked is filled there
            // and not in a copy. Starting from client version 0 makes 1 the first version read. An
            // exception leaves through write, which rolls the transaction back.
            result = _impl::client_reset::recover_local_changesets(std::ref(local), 0, g, cache, logger);
            if (check)
                check(g, cache);
        });
        return result;
    }
};

// One instruction, or a few, with the outcome expected of replaying them as a single changeset
// onto the downloaded state.
struct Case {
    const char* name;
    std::function<void(ChangesetBuilder&)> build;
    // A skipped instruction still counts as recovered; false is for one that ends the replay. For
    // example, a Set of a string on an Int column is skipped, but an InsertSubstring on the same
    // column fails.
    bool recovered;
    // The warning logged, if any.
    const char* warning;
    // The state afterwards; none: the downloaded state is unchanged.
    std::function<void(Group&, sync::TableInfoCache&)> check;
};

TableRef table(Group& g, const char* name)
{
    return g.get_table(name);
}

// Many cases come in pairs on both sides of a limit. Erasing 3 bytes at 2 of "hello" ends at 5,
// the length, and leaves "he"; erasing 4 would end at 6 and is skipped. An ArrayInsert may use an
// index equal to the length, 3 for arr, while an ArraySet there is skipped because no element
// exists yet. A case with neither a check nor a failure is compared through the text dump, so a
// skipped instruction must leave every dumped value as it was.
const Case cases[] = {
    // Selections
    {"a Set in a class the downloaded state lacks is skipped",
     [](ChangesetBuilder& b) { b.table("Gone").set(1, 5); }, true, nullptr, nullptr},
    {"a Set on a column it lacks is skipped", [](ChangesetBuilder& b) { b.table("T").set(1, 5, "gone"); }, true,
     nullptr, nullptr},
    {"a Set on an object it lacks is skipped", [](ChangesetBuilder& b) { b.table("T").set(99, 5); }, true, nullptr,
     nullptr},
    // Set
    {"a Set of an Int", [](ChangesetBuilder& b) { b.table("T").set(2, 5); }, true, nullptr,
     [](Group& g, auto&) { EXPECT_EQ(table(g, "class_T")->get_int(1, 1), 5); }},
    {"a Set of a value of another type is skipped",
     [](ChangesetBuilder& b) { b.table("T").add(set_in(b, 2, "f", string_payload(b, "x"))); }, true, nullptr,
     nullptr},
    {"a Set of null on a nullable column",
     [](ChangesetBuilder& b) {
         // The 5 comes first so that the null is a visible change: if the second Set were skipped,
         // n would still hold 5 and the check would fail.
         b.table("T").set(2, 5, "n").add(set_in(b, 2, "n", Instruction::Payload()));
     },
     true, nullptr, [](Group& g, auto&) { EXPECT_TRUE(table(g, "class_T")->is_null(2, 1)); }},
    {"a Set of null on a column that is not nullable is skipped",
     [](ChangesetBuilder& b) { b.table("T").add(set_in(b, 2, "f", Instruction::Payload())); }, true, nullptr,
     nullptr},
    {"a Set of a link",
     [](ChangesetBuilder& b) { b.table("T").set_link(2, "T", 3); }, true, nullptr,
     [](Group& g, auto&) { EXPECT_EQ(table(g, "class_T")->get_link(3, 1), 2u); }},
    {"a Set of a link into another class is skipped",
     [](ChangesetBuilder& b) { b.table("T").set_link(2, "U", 1); }, true, nullptr, nullptr},
    {"a Set of a link to an object the state lacks is skipped",
     [](ChangesetBuilder& b) { b.table("T").set_link(2, "T", 99); }, true, nullptr, nullptr},
    {"a nullified link is cleared",
     [](ChangesetBuilder& b) { b.table("T").set_link(2, "T", 3).set_nullified(2); }, true, nullptr,
     [](Group& g, auto&) { EXPECT_EQ(table(g, "class_T")->get_link(3, 1), npos); }},
    // AddInteger
    {"an AddInteger", [](ChangesetBuilder& b) { b.table("P").add_int(2, 7); }, true, nullptr,
     [](Group& g, auto&) { EXPECT_EQ(table(g, "class_P")->get_int(1, 1), 7); }},
    {"an AddInteger on a String column fails", [](ChangesetBuilder& b) { b.table("U").add_int(1, 7); }, false,
     nullptr, nullptr},
    // Substrings
    {"an InsertSubstring at the end", [](ChangesetBuilder& b) { b.table("U").insert_text(1, 5, "!"); }, true,
     nullptr, [](Group& g, auto&) { EXPECT_EQ(table(g, "class_U")->get_string(1, 0), "hello!"); }},
    {"an InsertSubstring beyond the end is skipped",
     [](ChangesetBuilder& b) { b.table("U").insert_text(1, 6, "!"); }, true, nullptr, nullptr},
    {"an InsertSubstring on an Int column fails", [](ChangesetBuilder& b) { b.table("T").insert_text(1, 0, "!"); },
     false, nullptr, nullptr},
    {"an EraseSubstring of 3 bytes at 2 of 5", [](ChangesetBuilder& b) { b.table("U").erase_text(1, 2, 3); }, true,
     nullptr, [](Group& g, auto&) { EXPECT_EQ(table(g, "class_U")->get_string(1, 0), "he"); }},
    {"an EraseSubstring of 4 bytes at 2 of 5 is skipped",
     [](ChangesetBuilder& b) { b.table("U").erase_text(1, 2, 4); }, true, nullptr, nullptr},
    {"an EraseSubstring on an Int column fails", [](ChangesetBuilder& b) { b.table("T").erase_text(1, 0, 1); },
     false, nullptr, nullptr},
    // Objects
    {"a CreateObject with a key",
     [](ChangesetBuilder& b) { b.table("P").add(create_with_key(b, ObjectID(0, 9), Instruction::Payload(int64_t(9)))); },
     true, nullptr,
     [](Group& g, sync::TableInfoCache& c) {
         EXPECT_NE(sync::row_for_object_id(c, *table(g, "class_P"), ObjectID(0, 9)), npos);
     }},
    {"a CreateObject of an object that exists changes nothing",
     [](ChangesetBuilder& b) { b.table("P").add(create_with_key(b, ObjectID(0, 1), Instruction::Payload(int64_t(1)))); },
     true, nullptr, nullptr},
    {"a CreateObject with a string key in a table with an Int key fails",
     [](ChangesetBuilder& b) {
         // The identity is derived from the same string as the key, so the two agree and the key's
         // type is the one thing at odds with class_P.
         b.table("P").add(create_with_key(b, sync::object_id_for_primary_key(StringData("k")),
                                          string_payload(b, "k")));
     },
     false, nullptr, nullptr},
    {"a CreateObject without key in a table with a key fails", [](ChangesetBuilder& b) { b.table("P").create(5); },
     false, nullptr, nullptr},
    {"a CreateObject with a null key where the key cannot be null fails",
     [](ChangesetBuilder& b) { b.table("P").add(create_with_key(b, sync::null_key_object_id, Instruction::Payload())); },
     false, nullptr, nullptr},
    {"a CreateObject with a null string key",
     [](ChangesetBuilder& b) { b.table("S").add(create_with_key(b, sync::null_key_object_id, Instruction::Payload())); },
     true, nullptr,
     [](Group& g, sync::TableInfoCache& c) {
         EXPECT_NE(sync::row_for_object_id(c, *table(g, "class_S"), sync::null_key_object_id), npos);
     }},
    {"an EraseObject moves the last row over", [](ChangesetBuilder& b) { b.table("T").erase(2); }, true, nullptr,
     [](Group& g, sync::TableInfoCache& c) {
         TableRef t = table(g, "class_T");
         // Object 2 was in row 1 of 7. Its removal leaves 6 rows, and the former last row, object
         // 7, now fills row 1.
         EXPECT_EQ(t->size(), 6u);
         EXPECT_EQ(sync::object_id_for_row(c, *t, 1), test::oid(7));
     }},
    {"an EraseObject of an object the state lacks is skipped", [](ChangesetBuilder& b) { b.table("T").erase(99); },
     true, nullptr, nullptr},
    {"a ClearTable", [](ChangesetBuilder& b) { b.table("P").clear_table(); }, true, nullptr,
     [](Group& g, auto&) { EXPECT_EQ(table(g, "class_P")->size(), 0u); }},
    // Tables and columns
    {"an AddTable with a key", [](ChangesetBuilder& b) { b.add_table("New", "id", type_String, true); }, true, nullptr,
     [](Group& g, sync::TableInfoCache& c) {
         // ASSERT leaves this lambda when the table is missing, before the next line dereferences
         // it; the loop over the cases carries on.
         ASSERT_TRUE(g.has_table("class_New"));
         EXPECT_TRUE(c.get_table_info(*table(g, "class_New")).primary_key_nullable);
     }},
    {"an AddTable of a table with the same key changes nothing",
     [](ChangesetBuilder& b) { b.add_table("P", "id", type_Int, false); }, true, nullptr, nullptr},
    {"an AddTable of a table with another key fails",
     [](ChangesetBuilder& b) { b.add_table("P", "id", type_String, false); }, false,
     "Table class_P has different types on client and server", nullptr},
    {"an EraseTable fails", [](ChangesetBuilder& b) { b.erase_table("P"); }, false,
     "Tables cannot be erased during client reset", nullptr},
    {"an AddColumn of a new column", [](ChangesetBuilder& b) { b.table("T").column("new", type_Int, true, ""); }, true,
     nullptr,
     [](Group& g, auto&) {
         TableRef t = table(g, "class_T");
         EXPECT_TRUE(t->is_nullable(t->get_column_index("new")));
     }},
    {"an AddColumn of a new list",
     [](ChangesetBuilder& b) {
         b.table("T").column("new", type_String, true, "", sync::ContainerType::Array);
     },
     true, nullptr,
     [](Group& g, auto&) {
         TableRef t = table(g, "class_T");
         // For a list, nullability belongs to the element, so it is read from the subtable's
         // column and not from the column in class_T.
         ConstDescriptorRef sub = t->get_subdescriptor(t->get_column_index("new"));
         EXPECT_EQ(sub->get_column_type(0), type_String);
         EXPECT_TRUE(sub->is_nullable(0));
     }},
    {"an AddColumn of a column that exists alike changes nothing",
     [](ChangesetBuilder& b) {
         // Repeats three existing columns exactly: a nullable Int, a link to T and a list of Int
         // that cannot be null. The cases after this one change a single property and expect a
         // failure.
         b.table("T").column("n", type_Int, true, "").column("l", type_Link, false, "T");
         b.column("arr", type_Int, false, "", sync::ContainerType::Array);
     },
     true, nullptr, nullptr},
    {"an AddColumn of a column that exists as nullable fails",
     [](ChangesetBuilder& b) { b.table("T").column("n", type_Int, false, ""); }, false,
     "The column n in table class_T has incompatible type between client and server", nullptr},
    {"an AddColumn of a link that exists with another target fails",
     [](ChangesetBuilder& b) { b.table("T").column("l", type_Link, false, "U"); }, false,
     "The column l in table class_T has incompatible type between client and server", nullptr},
    {"an AddColumn of a link into a class the state lacks adds nothing",
     [](ChangesetBuilder& b) { b.table("T").column("new", type_Link, false, "Gone"); }, true, nullptr, nullptr},
    {"an EraseColumn fails", [](ChangesetBuilder& b) { b.table("T").erase_column("f"); }, false, nullptr, nullptr},
    // Lists of values
    {"an ArraySet", [](ChangesetBuilder& b) { b.table("T").field(1, "arr", "").list_set(1, 3, Instruction::Payload(int64_t(7))); },
     true, nullptr, [](Group& g, auto&) { EXPECT_EQ(table(g, "class_T")->get_subtable(5, 0)->get_int(0, 1), 7); }},
    // The fault this mends: a value of another type reached a typed
    // setter that ends the process.
    {"an ArraySet of a value of another type is skipped",
     [](ChangesetBuilder& b) { b.table("T").field(1, "arr", "").list_set(1, 3, string_payload(b, "x")); }, true, nullptr,
     nullptr},
    {"an ArraySet beyond the end is skipped",
     [](ChangesetBuilder& b) { b.table("T").field(1, "arr", "").list_set(3, 3, Instruction::Payload(int64_t(7))); }, true,
     nullptr, nullptr},
    {"an ArrayInsert at the end appends an empty element",
     [](ChangesetBuilder& b) { b.table("T").field(1, "arr", "").list_insert(3, 3, 0); }, true, nullptr,
     [](Group& g, auto&) { EXPECT_EQ(table(g, "class_T")->get_subtable(5, 0)->size(), 4u); }},
    {"an ArrayInsert beyond the end is skipped",
     [](ChangesetBuilder& b) { b.table("T").field(1, "arr", "").list_insert(5, 3, 0); }, true, nullptr, nullptr},
    {"an ArrayMove", [](ChangesetBuilder& b) { b.table("T").field(1, "arr", "").add(Instruction::ArrayMove{0, 2}); },
     true, nullptr, [](Group& g, auto&) { EXPECT_EQ(table(g, "class_T")->get_subtable(5, 0)->get_int(0, 2), 10); }},
    {"an ArraySwap beyond the end is skipped",
     [](ChangesetBuilder& b) { b.table("T").field(1, "arr", "").add(Instruction::ArraySwap{0, 3}); }, true, nullptr,
     nullptr},
    {"an ArrayErase", [](ChangesetBuilder& b) { b.table("T").field(1, "arr", "").list_erase(0, 3); }, true, nullptr,
     [](Group& g, auto&) { EXPECT_EQ(table(g, "class_T")->get_subtable(5, 0)->get_int(0, 0), 20); }},
    {"an ArrayClear", [](ChangesetBuilder& b) { b.table("T").field(1, "arr", "").add(Instruction::ArrayClear{3}); }, true,
     nullptr, [](Group& g, auto&) { EXPECT_EQ(table(g, "class_T")->get_subtable(5, 0)->size(), 0u); }},
    // Link lists
    {"an ArrayInsert of a link",
     [](ChangesetBuilder& b) { b.table("T").field(2, "ll", "T").add(link_insert(b, 0, 3)); }, true, nullptr,
     [](Group& g, auto&) { EXPECT_EQ(table(g, "class_T")->get_linklist(4, 1)->get_target_row_index(0), 2u); }},
    {"an ArraySwap of 0 and 7 in a link list of 7 is skipped",
     [](ChangesetBuilder& b) { b.table("T").field(1, "ll", "T").add(Instruction::ArraySwap{0, 7}); }, true, nullptr,
     nullptr},
    {"an ArraySwap of 0 and 6 in a link list of 7",
     [](ChangesetBuilder& b) { b.table("T").field(1, "ll", "T").add(Instruction::ArraySwap{0, 6}); }, true, nullptr,
     [](Group& g, auto&) { EXPECT_EQ(table(g, "class_T")->get_linklist(4, 0)->get_target_row_index(0), 6u); }},
    {"an ArraySet of a link to an object the state lacks is skipped",
     [](ChangesetBuilder& b) {
         // The builder keeps its selection between calls, so the list_set below applies to the ll
         // of object 1. Index 0 is in range, which leaves the absent target 99 as the reason for
         // the skip.
         b.table("T").field(1, "ll", "T");
         b.list_set(0, 7, Instruction::Payload(Instruction::Payload::Link{test::oid(99), b.s("T")}));
     },
     true, nullptr, nullptr},
    {"an ArrayErase of a link", [](ChangesetBuilder& b) { b.table("T").field(1, "ll", "T").list_erase(6, 7); }, true,
     nullptr, [](Group& g, auto&) { EXPECT_EQ(table(g, "class_T")->get_linklist(4, 0)->size(), 6u); }},
    // A link list selected under another target class would take rows of
    // the wrong table.
    {"a link list selected under another target is left alone",
     [](ChangesetBuilder& b) { b.table("T").field(1, "ll", "U").add(link_insert(b, 0, 1)); }, true, nullptr, nullptr},
};

// Each case gets a fresh file, so that one case's changes or failure cannot colour the next. The
// fixture's own file is not used here.
TEST_F(Recovery, EveryInstructionKind)
{
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir d;
        SyncedFile file(d.path("r.tessel"));
        file.history->set_client_file_ident({9, 1});
        file.write(downloaded_state);
        // Taken after the downloaded state is committed, as the baseline for cases that must
        // change nothing.
        const std::string before = file.dump();
        ChangesetBuilder b;
        c.build(b);
        LocalChangesets local{{encode(b.cs)}, {}};
        CaptureLogger log;
        bool recovered = false;
        file.write([&](Group& g, sync::TableInfoCache& cache) {
            recovered = _impl::client_reset::recover_local_changesets(std::ref(local), 0, g, cache, log);
            // Checks describe a completed replay, so they are left out after a failure. They run
            // inside the transaction, where the cache and tables in hand show the uncommitted
            // result.
            if (c.check && recovered)
                c.check(g, cache);
        });
        EXPECT_EQ(recovered, c.recovered);
        bool warned = false;
        for (const auto& [level, text] : log.lines)
            warned |= level == Level::warn;
        // Works both ways: an expected warning must appear, and a case that names none must not
        // log one, which also holds for failures without a warning.
        EXPECT_EQ(warned, c.warning != nullptr);
        if (c.warning) {
            EXPECT_TRUE(log.has(Level::warn, c.warning));
        }
        // A failed replay is not compared, because instructions before the failing one may have
        // taken effect and write commits them regardless.
        if (!c.check && c.recovered) {
            EXPECT_EQ(file.dump(), before);
        }
    }
}

// The identities 100 and 101 exist only on the client. The recovery gives the objects new ones and
// must carry the mapping over to the next changeset, where a Set, a link and a list insertion
// still use the old numbers.
TEST_F(Recovery, ObjectsCreatedWithoutKeyGetNewIdentitiesThatLaterChangesetsReach)
{
    ChangesetBuilder first, second;
    first.table("T").create(100).create(101);
    second.table("T").set(100, 5).set(100, 6, "n").set_link(100, "T", 101);
    second.field(1, "ll", "T").add(link_insert(second, 0, 101));
    LocalChangesets local{{encode(first.cs), encode(second.cs)}, {}};
    ASSERT_TRUE(recover(local, [&](Group& g, sync::TableInfoCache& c) {
        TableRef t = table(g, "class_T");
        // Seven downloaded objects plus two new ones: 100 lands in row 7 and 101 in row 8. Links
        // to 101 are therefore expected to read 8.
        ASSERT_EQ(t->size(), 9u);
        // New identities under the downloaded file's identity.
        EXPECT_EQ(sync::object_id_for_row(c, *t, 7).hi, 9u);
        EXPECT_EQ(sync::object_id_for_row(c, *t, 8).hi, 9u);
        EXPECT_EQ(t->get_int(1, 7), 5);
        // The column is nullable, so its value is read as an Optional and compared with one.
        EXPECT_EQ(t->get<util::Optional<int64_t>>(2, 7), util::Optional<int64_t>(6));
        EXPECT_EQ(t->get_link(3, 7), 8u);
        EXPECT_EQ(t->get_linklist(4, 0)->get_target_row_index(0), 8u);
    }));
    // Versions 1 and 2 hold the changesets; the request for 3 finds nothing and ends the replay.
    EXPECT_EQ(local.asked, (std::vector<sync::version_type>{1, 2, 3}));
}

TEST_F(Recovery, AnEmptyChangesetIsSkippedAndItsVersionStillCounts)
{
    ChangesetBuilder b;
    b.table("T").set(2, 5);
    LocalChangesets local{{"", encode(b.cs)}, {}};
    ASSERT_TRUE(recover(local, [](Group& g, auto&) { EXPECT_EQ(table(g, "class_T")->get_int(1, 1), 5); }));
    // The value set by version 2 shows that size 0 at version 1 did not end the replay, and the
    // request for 3 shows that the count went on as usual.
    EXPECT_EQ(local.asked, (std::vector<sync::version_type>{1, 2, 3}));
    EXPECT_TRUE(logger.has(Level::debug, "Local changeset version = 1, size = 0"));
}

// Four versions separate the outcomes: 1 lies before the start, 2 is applied, 3 fails on its
// EraseTable and 4 would follow. The three objects set to 1, 2 and 3 show which of them ran.
TEST_F(Recovery, StartsAfterTheClientVersionAndStopsAtTheFirstFailure)
{
    ChangesetBuilder skipped, applied, failing, never;
    skipped.table("T").set(1, 1);
    applied.table("T").set(2, 2);
    failing.erase_table("T");
    never.table("T").set(3, 3);
    LocalChangesets local{{encode(skipped.cs), encode(applied.cs), encode(failing.cs), encode(never.cs)}, {}};
    remote.write([&](Group& g, sync::TableInfoCache& cache) {
        // Client version 1 means that version 1 is already accounted for, so reading starts at 2.
        EXPECT_FALSE(_impl::client_reset::recover_local_changesets(std::ref(local), 1, g, cache, logger));
        TableRef t = table(g, "class_T");
        EXPECT_EQ(t->get_int(1, 0), 0);
        // The change made before the failure stays in the transaction. The recovery does not undo
        // it, so a caller that wants all or nothing must roll back on false.
        EXPECT_EQ(t->get_int(1, 1), 2);
        EXPECT_EQ(t->get_int(1, 2), 0);
    });
    // Version 4 is not even requested once 3 has failed.
    EXPECT_EQ(local.asked, (std::vector<sync::version_type>{2, 3}));
}

TEST_F(Recovery, AMalformedChangesetThrows)
{
    LocalChangesets local{{"\xff\xff\xff"}, {}};
    // Bytes that cannot be parsed are reported by an exception and not by false. It passes through
    // write, which rolls back before the exception gets here.
    EXPECT_THROW(recover(local), sync::BadChangesetError);
}

TEST_F(Recovery, SchemaRecoveryAddsTheLocalTablesAndColumnsTheStateLacks)
{
    SyncedFile local_file(dir.path("local.tessel"));
    local_file.write([](Group& g, sync::TableInfoCache& c) {
        TableRef l = sync::create_table_with_primary_key(g, "class_L", type_Int, "id", true);
        TableRef t = sync::create_table(g, "class_T");
        // The downloaded class_T has an Int column of this name. The clash is deliberate: schema
        // recovery must neither change the column nor fail on it.
        t->add_column(type_String, "f");
        t->add_column(type_Int, "x", true);
        DescriptorRef sub;
        t->add_column(type_Table, "nums", false, &sub);
        sub->add_column(type_String, sync::array_value_column_name, nullptr, true);
        t->add_column_link(type_LinkList, "to_l", *l);
        // A String key where the downloaded class has an Int key.
        sync::create_table_with_primary_key(g, "class_P", type_String, "id");
        // Has no class prefix, so it must not be carried over.
        g.add_table("plain");
        (void)c;
    });
    // The local file stays in a transaction of its own while the downloaded one is written,
    // because recover_schema reads from the first group and writes to the second. It is rolled
    // back at the end, as nothing in it is to be kept.
    Group& local = local_file.sg->begin_write();
    sync::TableInfoCache local_cache(local);
    remote.write([&](Group& g, sync::TableInfoCache& cache) {
        _impl::client_reset::recover_schema(local, local_cache, g, logger);
        // recover_schema is not given the downloaded file's cache, so what the cache holds may
        // predate the new tables and columns. Clear it before asking for table information.
        cache.clear();
        ASSERT_TRUE(g.has_table("class_L"));
        EXPECT_FALSE(g.has_table("plain"));
        const auto& info = cache.get_table_info(*table(g, "class_L"));
        EXPECT_EQ(info.primary_key_type, type_Int);
        EXPECT_TRUE(info.primary_key_nullable);
        TableRef t = table(g, "class_T");
        // An existing column is not compared here: the transfer settles it.
        EXPECT_EQ(t->get_column_type(t->get_column_index("f")), type_Int);
        EXPECT_TRUE(t->is_nullable(t->get_column_index("x")));
        ConstDescriptorRef sub = t->get_subdescriptor(t->get_column_index("nums"));
        EXPECT_EQ(sub->get_column_type(0), type_String);
        EXPECT_TRUE(sub->is_nullable(0));
        EXPECT_EQ(t->get_link_target(t->get_column_index("to_l"))->get_name(), "class_L");
        // The identity column of a String key stays out of a class with
        // an Int key, which takes its column for identities.
        EXPECT_EQ(table(g, "class_P")->get_column_index(sync::object_id_column_name), npos);
        // class_P keeps the key it was downloaded with; the local String key does not replace it.
        EXPECT_FALSE(cache.get_table_info(*table(g, "class_P")).primary_key_index == npos);
    });
    local_file.sg->rollback();
    EXPECT_TRUE(logger.has(Level::trace, "Recover the table class_L"));
    // The text must match to the letter, including the two spaces before type, since has compares
    // whole messages.
    EXPECT_TRUE(logger.has(Level::trace, "Recover column, table = class_T, column name = x,  type = 0, nullable = 1"));
}

} // namespace
