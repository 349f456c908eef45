/*
 * Exercises the creation, lookup and erasure of tables and objects, first in a bare Group and then
 * in a file opened through sync replication. In the bare group an object is just a row, while in
 * the synchronised file it also has an identity that can be turned into a row and back. Calls on
 * objects go through a TableInfoCache made for the current group, and the SyncFile fixture
 * supplies the session, the write transaction and the text of its pending instructions. Several
 * tests commit and reopen the file to show which state is stored there. Misuse that aborts the
 * process is run in a child, whose error output is then checked.
 */
#include <tessel/sync/object.hpp>

#include <tessel/group.hpp>
#include <tessel/table.hpp>

#include <tessel/exceptions.hpp>
#include <tessel/group_shared.hpp>
#include <tessel/sync/changeset_parser.hpp>
#include <tessel/sync/transform.hpp>
#include <tessel/util/hex_dump.hpp>

#include "sync_replication_support.hpp"

#include <support/fatal_report.hpp>
#include <support/temp_dir.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>

using namespace tessel;
using sync::Changeset;
using sync::Instruction;
using sync::ObjectID;

namespace {

// In a file without sync history objects are plain rows and tables carry no
// identity column.
TEST(SyncObject, PlainFileTablesGetTheirKeyColumnAndRecord)
{
    // A Group made on its own has no replication attached, which is the case has_object_ids must
    // answer with false.
    Group group;
    EXPECT_FALSE(sync::has_object_ids(group));

    TableRef plain = sync::create_table(group, "class_Plain");
    EXPECT_EQ(plain->get_column_count(), 0u);
    plain->add_column(type_Int, "x");
    // Asking for an existing table returns it with the column added since, so the call can be
    // repeated without harm to the schema.
    EXPECT_EQ(sync::create_table(group, "class_Plain"), plain);
    EXPECT_EQ(plain->get_column_count(), 1u);
    // The "pk" table appears only once a table with a primary key is created.
    EXPECT_FALSE(group.has_table("pk"));

    // The last argument makes the key column nullable. When it is left out, as for "id" further
    // down, the column is not nullable.
    TableRef keyed = sync::create_table_with_primary_key(group, "class_Person", type_String, "name", true);
    ASSERT_EQ(keyed->get_column_count(), 1u);
    EXPECT_EQ(keyed->get_column_name(0), "name");
    EXPECT_TRUE(keyed->is_nullable(0));
    EXPECT_TRUE(keyed->has_search_index(0));
    TableRef pk = group.get_table("pk");
    ASSERT_TRUE(pk);
    ASSERT_EQ(pk->get_column_count(), 2u);
    EXPECT_EQ(pk->get_column_name(0), "pk_table");
    EXPECT_EQ(pk->get_column_name(1), "pk_property");
    EXPECT_TRUE(pk->has_search_index(0));
    ASSERT_EQ(pk->size(), 1u);
    // The record names the table without its "class_" prefix.
    EXPECT_EQ(pk->get_string(0, 0), "Person");
    EXPECT_EQ(pk->get_string(1, 0), "name");

    // An existing table is returned as it is, its record untouched.
    EXPECT_EQ(sync::create_table_with_primary_key(group, "class_Person", type_Int, "id"), keyed);
    EXPECT_EQ(keyed->get_column_type(0), type_String);
    EXPECT_EQ(pk->get_string(1, 0), "name");

    // A record left without its table is given the new key's name.
    group.remove_table("class_Person");
    // remove_table on the group leaves the "pk" row behind. Creating the table again reuses that
    // row instead of adding another, so the count stays at 1 while the property changes from
    // "name" to "id".
    TableRef again = sync::create_table_with_primary_key(group, "class_Person", type_Int, "id");
    EXPECT_EQ(again->get_column_type(0), type_Int);
    EXPECT_FALSE(again->is_nullable(0));
    ASSERT_EQ(pk->size(), 1u);
    EXPECT_EQ(pk->get_string(1, 0), "id");
}

// Creating an object returns the index of its row, and the key is already stored in that row. Null
// is a key like the others here: it gets a row of its own in both the integer and the string
// table.
TEST(SyncObject, ObjectsAreRowsHoldingTheirKey)
{
    Group group;
    sync::TableInfoCache cache(group);
    TableRef ints = sync::create_table_with_primary_key(group, "class_I", type_Int, "id", true);
    TableRef strings = sync::create_table_with_primary_key(group, "class_S", type_String, "id", true);
    TableRef plain = sync::create_table(group, "class_P");
    plain->add_column(type_Int, "x");

    EXPECT_EQ(sync::create_object_with_primary_key(cache, *ints, util::Optional<int64_t>(7)), 0u);
    EXPECT_EQ(sync::create_object_with_primary_key(cache, *ints, util::none), 1u);
    EXPECT_EQ(ints->get<util::Optional<int64_t>>(0, 0), util::Optional<int64_t>(7));
    EXPECT_TRUE(ints->is_null(0, 1));

    EXPECT_EQ(sync::create_object_with_primary_key(cache, *strings, StringData("a")), 0u);
    EXPECT_EQ(sync::create_object_with_primary_key(cache, *strings, StringData()), 1u);
    // The empty string and null are different keys, so this makes a third row instead of finding
    // row 1.
    EXPECT_EQ(sync::create_object_with_primary_key(cache, *strings, StringData("")), 2u);
    EXPECT_EQ(strings->get_string(0, 0), "a");
    EXPECT_TRUE(strings->get_string(0, 1).is_null());
    EXPECT_FALSE(strings->get_string(0, 2).is_null());

    EXPECT_EQ(sync::create_object(cache, *plain), 0u);
    EXPECT_EQ(sync::create_object(cache, *plain), 1u);
    EXPECT_EQ(plain->size(), 2u);
}

// The name lacks the "class_" prefix, which ends the process with a message, not an exception.
// That is why the call runs in a child.
TEST(SyncObject, KeyedTableOutsideTheObjectStoreIsFatal)
{
    Group group;
    auto outcome = test::run_in_child([&] { sync::create_table_with_primary_key(group, "Person", type_Int, "id"); });
    EXPECT_TRUE(outcome.aborted);
    EXPECT_NE(outcome.stderr_text.find(
                  "Only Object Store tables can have primary keys (must begin with 'class_').\n"),
              std::string::npos)
        << outcome.stderr_text;
    EXPECT_FALSE(group.has_table("Person"));
}

// --- Files with object identities ---

// A synchronised file: its session and replication, and the write
// transaction in progress.
class SyncFile : public ::testing::Test {
protected:
    // dir is declared before path because path's initialiser uses it. sg is declared last so that
    // it is destroyed before the replication it refers to.
    test::TempDir dir;
    std::string path = dir.path("sync.tessel");
    std::unique_ptr<test::SyncReplication> repl;
    std::unique_ptr<SharedGroup> sg;

    void SetUp() override
    {
        open();
    }
    void open()
    {
        // The old session must go first, since the next line destroys the replication it was built
        // on. The path stays the same, so a second call reopens the committed file.
        sg.reset();
        repl = std::make_unique<test::SyncReplication>(path);
        sg = std::make_unique<SharedGroup>(*repl);
    }
    Group& write()
    {
        return sg->begin_write();
    }
    // The instructions of the transaction in progress, one per line.
    std::string instructions()
    {
        std::ostringstream os;
        os << repl->uncommitted();
        return os.str();
    }
};

// "Set" lines etc. hold hex dumps of names: "Person" is 506572736F6E.
std::string hex_of(const std::string& s)
{
    return util::hex_dump(s.data(), s.size(), "", -1);
}

// A class without a key and one with a string key get "!OID" as column 0. An integer key needs no
// such column, because the identity can be read from the key itself, so "id" is column 0 there.
TEST_F(SyncFile, ClassTablesGetTheirIdentityColumnAndAnnounceThemselves)
{
    Group& group = write();
    EXPECT_TRUE(sync::has_object_ids(group));

    TableRef plain = sync::create_table(group, "class_Person");
    ASSERT_EQ(plain->get_column_count(), 1u);
    EXPECT_EQ(plain->get_column_name(0), "!OID");
    EXPECT_EQ(plain->get_column_type(0), type_Int);
    EXPECT_FALSE(plain->is_nullable(0));
    EXPECT_TRUE(plain->has_search_index(0));
    // The identity column is already there from create_table, and adding it again throws instead
    // of leaving two.
    EXPECT_THROW(sync::add_object_id_column(*plain), LogicError) << "a second \"!OID\"";

    TableRef by_name = sync::create_table_with_primary_key(group, "class_Dog", type_String, "name", true);
    ASSERT_EQ(by_name->get_column_count(), 2u);
    EXPECT_EQ(by_name->get_column_name(0), "!OID");
    EXPECT_EQ(by_name->get_column_name(1), "name");
    EXPECT_TRUE(by_name->has_search_index(1));

    TableRef by_int = sync::create_table_with_primary_key(group, "class_Cat", type_Int, "id");
    ASSERT_EQ(by_int->get_column_count(), 1u);
    EXPECT_EQ(by_int->get_column_name(0), "id");

    TableRef pk = group.get_table("pk");
    ASSERT_TRUE(pk);
    // Person has no key and so no record; the two rows follow the order in which the keyed tables
    // were created.
    ASSERT_EQ(pk->size(), 2u);
    EXPECT_EQ(pk->get_string(0, 0), "Dog");
    EXPECT_EQ(pk->get_string(1, 0), "name");
    EXPECT_EQ(pk->get_string(0, 1), "Cat");
    EXPECT_EQ(pk->get_string(1, 1), "id");

    // Only the announcements: the identity and key columns and the "pk"
    // table write nothing of their own.
    EXPECT_EQ(instructions(), "AddTable table=\"" + hex_of("Person") + "\" pk=0\n" +
                                  "AddTable table=\"" + hex_of("Dog") + "\" pk=1 pk_field=\"" + hex_of("name") +
                                  "\" pk_type=2 pk_nullable=1\n" + "AddTable table=\"" + hex_of("Cat") +
                                  "\" pk=1 pk_field=\"" + hex_of("id") + "\" pk_type=0 pk_nullable=0\n");

    // An existing table is returned as it is, whatever its key.
    EXPECT_EQ(sync::create_table_with_primary_key(group, "class_Person", type_Int, "id"), plain);
    // The request for an integer key is ignored for the existing Person: no "id" column is added
    // to it.
    EXPECT_EQ(plain->get_column_count(), 1u);
    sg->commit();
}

TEST_F(SyncFile, ObjectsWithoutKeyTakeSequencedIdentities)
{
    Group& group = write();
    TableRef t = sync::create_table(group, "class_T");
    t->add_column(type_Int, "x");
    sync::TableInfoCache cache(group);
    EXPECT_EQ(sync::create_object(cache, *t), 0u);
    EXPECT_EQ(sync::create_object(cache, *t), 1u);
    // hi stays 5 while lo counts up from 0 for the table. The squeezed form puts the low byte of
    // hi above the low byte of lo, so (5, 1) is stored as 0x0501.
    EXPECT_EQ(sync::object_id_for_row(cache, *t, 0), ObjectID(5, 0));
    EXPECT_EQ(sync::object_id_for_row(cache, *t, 1), ObjectID(5, 1));
    // Kept squeezed in "!OID".
    EXPECT_EQ(t->get_int(0, 1), 0x0501);
    EXPECT_EQ(sync::row_for_object_id(cache, *t, ObjectID(5, 1)), 1u);
    EXPECT_EQ(sync::row_for_object_id(cache, *t, ObjectID(5, 2)), npos);
    // This hi needs 33 bits and cannot be squeezed into the column. Looking it up simply finds
    // nothing, whereas creating an object with such an identity is fatal.
    EXPECT_EQ(sync::row_for_object_id(cache, *t, ObjectID(0x100000000, 1)), npos);

    // An identity made elsewhere.
    EXPECT_EQ(sync::create_object(cache, *t, ObjectID(9, 300)), 2u);
    EXPECT_EQ(sync::row_for_object_id(cache, *t, ObjectID(9, 300)), 2u);

    // The three creations differ only in their identities: 300 is 0x12c, so the third prints as
    // {0009-012c}. They share one SelectTable with the added column.
    const std::string create = "CreateObject object=";
    EXPECT_EQ(instructions(), std::string("AddTable table=\"54\" pk=0\nSelectTable table=\"54\"\n") +
                                  "AddColumn field=\"78\" type=0 container=0 nullable=0\n" + create +
                                  "{0005-0000} pk=0\n" + create + "{0005-0001} pk=0\n" + create +
                                  "{0009-012c} pk=0\n");
    sg->commit();

    // The sequence lives in the file.
    open();
    // The group, table reference and cache are all taken anew, because the earlier ones belong to
    // the session that open() replaced.
    Group& again = write();
    TableRef t2 = again.get_table("class_T");
    sync::TableInfoCache cache2(again);
    // The next number is 2, so the object given (9, 300) from outside took nothing from the
    // sequence.
    EXPECT_EQ(sync::object_id_for_row(cache2, *t2, sync::create_object(cache2, *t2)), ObjectID(5, 2));
    sg->rollback();
}

// Creating an object with a key that exists returns its row and records nothing, and this holds
// for the null key too. Callers can therefore use creation as a lookup that fills gaps.
TEST_F(SyncFile, IntegerKeysFindOrCreate)
{
    Group& group = write();
    TableRef t = sync::create_table_with_primary_key(group, "class_I", type_Int, "id", true);
    sync::TableInfoCache cache(group);
    // The key 0 and the null key are both used below, since their identities (0, 0) and (1, 0)
    // differ only in hi.
    const size_t seven = sync::create_object_with_primary_key(cache, *t, util::Optional<int64_t>(7));
    const size_t zero = sync::create_object_with_primary_key(cache, *t, util::Optional<int64_t>(0));
    const size_t null = sync::create_object_with_primary_key(cache, *t, util::none);
    const std::string before = instructions();
    EXPECT_EQ(sync::create_object_with_primary_key(cache, *t, util::Optional<int64_t>(7)), seven);
    EXPECT_EQ(sync::create_object_with_primary_key(cache, *t, util::none), null);
    EXPECT_EQ(instructions(), before) << "an existing key records nothing";
    EXPECT_NE(before.find("CreateObject object={0000-0007} pk=1 payload(0 7)\n"), std::string::npos)
        << before;
    EXPECT_NE(before.find("CreateObject object={0001-0000} pk=1 payload(-1)\n"), std::string::npos) << before;

    EXPECT_EQ(sync::object_id_for_row(cache, *t, null), ObjectID(1, 0));
    EXPECT_EQ(sync::row_for_object_id(cache, *t, ObjectID(0, 7)), seven);
    EXPECT_EQ(sync::row_for_object_id(cache, *t, ObjectID(0, 0)), zero);
    // Only the null identity finds the null key; any other high half names
    // nothing, where a received changeset or a script may put anything.
    EXPECT_EQ(sync::row_for_object_id(cache, *t, ObjectID(1, 0)), null);
    // Matching on lo alone would be wrong: (5, 0) would find the key 0 and (2, 7) the key 7. (1,
    // 7) shows that hi 1 means null only together with lo 0.
    for (ObjectID other : {ObjectID(5, 0), ObjectID(2, 7), ObjectID(~uint64_t(0), 0), ObjectID(1, 7)})
        EXPECT_EQ(sync::row_for_object_id(cache, *t, other), npos) << sync::object_id_to_string(other);

    // In a class whose key is not nullable, (1, 0) must find nothing either, although a row with
    // key 0 exists. The cache was made before this table was created and still has to serve it.
    TableRef strict = sync::create_table_with_primary_key(group, "class_J", type_Int, "id", false);
    sync::create_object_with_primary_key(cache, *strict, util::Optional<int64_t>(0));
    for (ObjectID other : {ObjectID(1, 0), ObjectID(3, 0), ObjectID(3, 5)})
        EXPECT_EQ(sync::row_for_object_id(cache, *strict, other), npos) << sync::object_id_to_string(other);
    EXPECT_EQ(sync::row_for_object_id(cache, *strict, ObjectID(0, 0)), 0u);
    sg->commit();
}

// The column "!OID" holds 63 bits of a string key's identity, so two keys could share a value
// there. The test forces that situation and checks that both full identities still lead to their
// own rows, in the same transaction and after reopening.
TEST_F(SyncFile, StringKeysCollidingOnTheirLocalIdentityStayApart)
{
    const StringData x = "x", y = "y";
    const ObjectID x_id = sync::object_id_for_primary_key(x), y_id = sync::object_id_for_primary_key(y);
    // The mask clears the top bit, which is kept for local identities handed out after a
    // collision.
    const int64_t y_local = int64_t(y_id.lo & 0x7FFFFFFFFFFFFFFF);
    {
        // The inner scope ends the table reference and the cache before open() replaces the
        // session they came from.
        Group& group = write();
        TableRef t = sync::create_table_with_primary_key(group, "class_S", type_String, "k", true);
        sync::TableInfoCache cache(group);
        const size_t row_x = sync::create_object_with_primary_key(cache, *t, x);
        EXPECT_EQ(t->get_int(0, row_x), int64_t(x_id.lo & 0x7FFFFFFFFFFFFFFF));
        EXPECT_EQ(sync::create_object_with_primary_key(cache, *t, x), row_x) << "found by its identity";
        // No two real keys collide on 63 bits: make x hold y's local
        // identity, as a colliding key would.
        t->set_int(0, row_x, y_local);
        // y's local identity is now found on a row whose key is "x", so the lookup cannot stop
        // there: a new row is needed, and it takes its local identity from a sequence.
        const size_t row_y = sync::create_object_with_primary_key(cache, *t, y);
        EXPECT_NE(row_y, row_x);
        EXPECT_EQ(uint64_t(t->get_int(0, row_y)), uint64_t(1) << 63) << "sequence 0 with the top bit set";
        EXPECT_EQ(sync::row_for_object_id(cache, *t, y_id), row_y);
        // x is found by its full identity although its row no longer holds x's own 63 bits.
        EXPECT_EQ(sync::row_for_object_id(cache, *t, x_id), row_x);
        // The instruction carries the full identity of y, not the local substitute, which has
        // meaning only in this file. "79" is the letter y in hex.
        EXPECT_NE(instructions().find("CreateObject object=" + sync::object_id_to_string(y_id) +
                                      " pk=1 payload(2 \"79\")"),
                  std::string::npos)
            << instructions();
        sg->commit();
    }
    // The chosen local identities survive commit and reopening.
    open();
    // A read transaction in a new session with a fresh cache, so the answers must come from what
    // was committed.
    const Group& group = sg->begin_read();
    // begin_read gives a const Group, and the cast is there to get a TableRef that the lookups
    // accept.
    TableRef t = const_cast<Group&>(group).get_table("class_S");
    sync::TableInfoCache cache(group);
    const size_t row_x = sync::row_for_object_id(cache, *t, x_id);
    const size_t row_y = sync::row_for_object_id(cache, *t, y_id);
    ASSERT_NE(row_x, npos);
    ASSERT_NE(row_y, npos);
    EXPECT_EQ(t->get_string(1, row_x), "x");
    EXPECT_EQ(t->get_string(1, row_y), "y");
    sg->end_read();
}

TEST_F(SyncFile, ErasingATableRemovesItsKeyRecordAndState)
{
    Group& group = write();
    TableRef a = sync::create_table_with_primary_key(group, "class_A", type_Int, "id");
    TableRef b = sync::create_table(group, "class_B");
    sync::TableInfoCache cache(group);
    // The two objects use up sequence numbers 0 and 1 of class_B, which matters after class_A is
    // gone.
    sync::create_object(cache, *b);
    sync::create_object(cache, *b);
    sg->commit();

    Group& g = write();
    // A new transaction gets its own cache; erase_table takes it along with the group, and the
    // same cache then serves class_B.
    sync::TableInfoCache cache2(g);
    sync::erase_table(g, cache2, "class_A");
    EXPECT_FALSE(g.has_table("class_A"));
    TableRef pk = g.get_table("pk");
    ASSERT_TRUE(pk);
    EXPECT_EQ(pk->size(), 0u) << "the record goes, the table stays";
    // Deleting the "pk" record writes no instruction of its own. "41" is the letter A in hex.
    EXPECT_EQ(instructions(), "EraseTable table=\"41\"\n");
    // B moved down to index 0, and its sequence with it.
    TableRef b2 = g.get_table("class_B");
    // Two objects were made before, so the next number is 2. A sequence left behind under the old
    // table index would give a different identity.
    EXPECT_EQ(sync::object_id_for_row(cache2, *b2, sync::create_object(cache2, *b2)), ObjectID(5, 2));
    sg->commit();
}

// The replication's own cache under schema and row changes: every lookup
// agrees with a cache built afresh.
TEST_F(SyncFile, LiveCacheAgreesWithAFreshOne)
{
    Group& group = write();
    sync::TableInfoCache& live = repl->get_table_info_cache();
    // Walks the rows of the class tables and compares both directions, row to identity and
    // identity to row. A fatal assertion in here leaves only the lambda, so the later steps of the
    // test still run.
    auto check = [&](const char* step) {
        SCOPED_TRACE(step);
        sync::TableInfoCache fresh(group);
        for (size_t ndx = 0; ndx < group.size(); ++ndx) {
            TableRef t = group.get_table(ndx);
            // Tables outside the object store, such as "pk", hold no objects with identities and
            // are skipped.
            if (std::string_view(t->get_name()).rfind("class_", 0) != 0)
                continue;
            for (size_t row = 0; row < t->size(); ++row) {
                const ObjectID id = sync::object_id_for_row(fresh, *t, row);
                ASSERT_EQ(sync::object_id_for_row(live, *t, row), id) << t->get_name() << " row " << row;
                ASSERT_EQ(sync::row_for_object_id(live, *t, id), row) << t->get_name() << " row " << row;
            }
        }
    };
    TableRef plain = sync::create_table(group, "class_P");
    TableRef keyed = sync::create_table_with_primary_key(group, "class_K", type_Int, "id");
    // The keyed rows hold 0, 10, 20 and 30, so a row index and its key differ from row 1 on and
    // cannot be mistaken for each other.
    for (int i = 0; i < 4; ++i) {
        sync::create_object(live, *plain);
        sync::create_object_with_primary_key(live, *keyed, util::Optional<int64_t>(i * 10));
    }
    check("created");
    // Rows move: the last row takes an erased one's index.
    plain->move_last_over(1);
    // The row with key 30 takes index 0, leaving 30, 10, 20. The swap below turns that into 20,
    // 10, 30.
    keyed->move_last_over(0);
    check("erased");
    keyed->swap_rows(0, 2);
    check("swapped");
    // A new column before the key moves it.
    keyed->insert_column(0, type_String, "name");
    // The key column is now at index 1. A cache that kept the old index would read the new string
    // column as the key.
    check("column inserted");
    // Tables after an erased one move down.
    TableRef first = sync::create_table(group, "class_First");
    (void)first;
    // class_P was created before class_K and class_First, so removing it changes their indexes,
    // and the cache passed in has to follow.
    sync::erase_table(group, live, "class_P");
    check("table erased");
    // Creation has to work through the long-lived cache as well, which means finding the moved
    // table and its moved key column.
    sync::create_object_with_primary_key(live, *group.get_table("class_K"), util::Optional<int64_t>(99));
    check("created again");
    plain.reset();
    sg->commit();
}

TEST_F(SyncFile, ObjectCreationRefusedByTheFormat)
{
    Group& group = write();
    TableRef keyed = sync::create_table_with_primary_key(group, "class_K", type_Int, "id");
    TableRef strings = sync::create_table_with_primary_key(group, "class_S", type_String, "id", true);
    sync::TableInfoCache cache(group);
    // An integer call on a string key stands for the null key.
    const size_t row = sync::create_object_with_primary_key(cache, *strings, util::Optional<int64_t>(12));
    // The value 12 is not kept in any form: the row holds null and has the null identity.
    EXPECT_TRUE(strings->get_string(1, row).is_null());
    EXPECT_EQ(sync::object_id_for_row(cache, *strings, row), ObjectID(1, 0));
    // The replication refuses an object without key in a keyed class before
    // any row is added.
    try {
        // Announcing an object directly to the replication throws, and the exception can be
        // caught. The same mistake made through sync::create_object aborts instead, as the last
        // test shows.
        repl->prepare_create_object(*keyed, ObjectID(5, 1));
        ADD_FAILURE();
    }
    catch (const sync::TransformError& e) {
        EXPECT_STREQ(e.what(), "Unsupported instruction");
    }
    EXPECT_EQ(keyed->size(), 0u);
    sg->rollback();
}

// A cache made from the session serves the group of the transaction it is
// in, read or write; outside a transaction there is no group to serve.
TEST_F(SyncFile, CacheOfATransactionServesItsGroup)
{
    {
        Group& group = write();
        TableRef t = sync::create_table(group, "class_T");
        sync::TableInfoCache cache(*sg);
        // Comparing addresses shows that the cache uses the very group of the open transaction,
        // not another accessor to the same data.
        EXPECT_EQ(&cache.group(), &group);
        const size_t row = sync::create_object(cache, *t);
        EXPECT_EQ(sync::row_for_object_id(cache, *t, sync::object_id_for_row(cache, *t, row)), row);
        sg->commit();
    }
    // A read transaction hands out a const Group, while get_table is needed here in its non-const
    // form.
    Group& group = const_cast<Group&>(sg->begin_read());
    sync::TableInfoCache cache(*sg);
    EXPECT_EQ(&cache.group(), &group);
    EXPECT_EQ(cache.get_table_info(*group.get_table("class_T")).name, "class_T");
    sg->end_read();

    // Both transactions have ended by now, so building a cache from the session fails its
    // assertion and aborts the child.
    auto outcome = test::run_in_child([&] {
        sync::TableInfoCache outside(*sg);
    });
    EXPECT_TRUE(outcome.aborted);
    EXPECT_NE(outcome.stderr_text.find("Assertion failed: the session is in a transaction"), std::string::npos)
        << outcome.stderr_text;
}

TEST_F(SyncFile, MisusedVariantsAreFatal)
{
    // Each child opens a session of its own: the one it inherits is the
    // parent's.
    auto outcome = test::run_in_child([&] {
        open();
        Group& group = write();
        TableRef keyed = sync::create_table_with_primary_key(group, "class_K", type_Int, "id");
        sync::TableInfoCache cache(group);
        // The table has an integer key, so creating an object without one breaks the precondition
        // quoted in the message below.
        sync::create_object(cache, *keyed);
    });
    EXPECT_TRUE(outcome.aborted);
    EXPECT_NE(outcome.stderr_text.find("Assertion failed: !table_has_primary_key(cache, t)"), std::string::npos)
        << outcome.stderr_text;

    outcome = test::run_in_child([&] {
        open();
        Group& group = write();
        TableRef t = sync::create_table(group, "class_T");
        sync::TableInfoCache cache(group);
        // 0x100000000 is one more than the largest 32-bit value, 4294967295. The check on hi is
        // needed because the squeezed form has room for only 32 bits of it.
        sync::create_object(cache, *t, ObjectID(0x100000000, 1));
    });
    EXPECT_TRUE(outcome.aborted);
    EXPECT_NE(outcome.stderr_text.find("Assertion failed: object_id.hi() <= std::numeric_limits<uint32_t>::max()"),
              std::string::npos)
        << outcome.stderr_text;
}

} // namespace
