/*
 * Checks what privileges a query-based file reports to its user and when an earlier answer stops
 * being valid. Every handle in a test opens the same path in that test's temporary directory, so
 * handles see each other's commits. The tests start from `set_up`, whose schema step creates the
 * permission tables; the helpers that change masks rely on those tables and on an open write
 * transaction. Masks are then changed for the role "everyone" and read back at file, class and
 * object level.
 */
#include <object_store.hpp>
#include <schema.hpp>
#include <shared_tessel.hpp>
#include <sync/permissions.hpp>
#include <sync/sync_config.hpp>
#include <sync/sync_user.hpp>

#include <tessel/group.hpp>
#include <tessel/link_view.hpp>
#include <tessel/sync/object.hpp>
#include <tessel/table.hpp>

#include <support/temp_dir.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <string>

using namespace tessel;

namespace {

// Query-based handles opened without a coordinator, as the privilege queries
// and the schema step need no sync session.
class QueryBasedHandle : public ::testing::Test {
protected:
    test::TempDir dir;

    // Each call builds a new user and config but reuses one file name, so a second call gives
    // another handle, possibly for another user, on the same file. No schema is put in the config:
    // a caller that wants the user set up must call `update_schema` itself.
    std::shared_ptr<Tessel> open(const std::string& identity,
                                 SyncUser::TokenType token = SyncUser::TokenType::Normal, bool is_admin = false,
                                 bool query_based = true)
    {
        Tessel::Config config;
        config.path = dir.path("q.tessel");
        config.schema_mode = SchemaMode::Additive;
        auto user = std::make_shared<SyncUser>("token", identity, std::string("https://auth.test"), identity, token);
        user->set_is_admin(is_admin);
        config.sync_config = std::make_shared<SyncConfig>(user, "tessel://127.0.0.1/q");
        config.sync_config->query_based = query_based;
        return Tessel::make_shared_tessel(std::move(config), nullptr);
    }

    static Schema schema()
    {
        return Schema{ObjectSchema("Person", {{"name", PropertyType::String}})};
    }

    // "alice" opened the file with the schema: everything is set up.
    std::shared_ptr<Tessel> set_up()
    {
        auto tessel = open("alice");
        tessel->update_schema(schema(), 1);
        return tessel;
    }

    static void write(Tessel& tessel, const std::function<void(Group&)>& body)
    {
        tessel.begin_transaction();
        body(tessel.read_group());
        tessel.commit_transaction();
    }

    // Gives "everyone" `mask` on the whole file.
    static void set_file_mask(Group& group, uint32_t mask)
    {
        TableRef tessels = group.get_table("class___Tessel");
        // Row 0 is the file object, and its list holds the grants for the whole file.
        LinkViewRef list = tessels->get_linklist_mutable(tessels->get_column_index("permissions"), 0);
        // The mask replaces the role's earlier one instead of adding to it: a later 0 takes back
        // what 127 gave.
        sync::set_permissions_for_role(group, *list, "everyone", mask);
    }

    // Returns a row index, which tests keep across transactions and handles. That works because no
    // test here deletes a person.
    static size_t add_person(Group& group)
    {
        TableRef people = ObjectStore::table_for_object_type(group, "Person");
        sync::TableInfoCache info(group);
        return sync::create_object(info, *people);
    }
};

TEST_F(QueryBasedHandle, AnAdditiveSchemaBringsThePermissionClassesAndTheUsersGrants)
{
    auto tessel = set_up();
    Group& group = tessel->read_group();
    for (const char* table : {"class___ResultSets", "class___User", "class___Role", "class___Permission",
                              "class___Tessel", "class___Class", "class_Person"})
        EXPECT_TRUE(group.has_table(table)) << table;

    // "alice" is a member of "everyone" and of her private role.
    TableRef users = group.get_table("class___User");
    TableRef roles = group.get_table("class___Role");
    const size_t alice = users->find_first_string(users->get_column_index("id"), "alice");
    ASSERT_NE(alice, npos);
    for (const char* role : {"everyone", "__User:alice"}) {
        const size_t row = roles->find_first_string(roles->get_column_index("name"), role);
        ASSERT_NE(row, npos) << role;
        // The list is searched by row index in the user table, so the index found for "alice" can
        // be looked up directly.
        ConstLinkViewRef members = roles->get_linklist(roles->get_column_index("members"), row);
        EXPECT_NE(members->find(alice), npos) << role;
    }

    // The new class is open to everyone; the file object grants everything.
    EXPECT_EQ(tessel->get_privileges(), AllTessel);
    EXPECT_EQ(tessel->get_class_privileges("Person"), AllClass);
    // The permission classes get narrower grants than Person does: rows of `__Role` can be
    // subscribed to and have their permissions set, those of `__Permission` cannot.
    EXPECT_EQ(tessel->get_class_privileges("__Permission"), Read | Update | Create);
    EXPECT_EQ(tessel->get_class_privileges("__Role"), Read | Update | SetPermissions | Subscribe | Create);
    tessel->invalidate();
    size_t person;
    write(*tessel, [&](Group& g) {
        person = add_person(g);
    });
    // Without an object-permissions list an object gets what its class allows.
    EXPECT_EQ(tessel->get_object_privileges(*ObjectStore::table_for_object_type(tessel->read_group(), "Person"),
                                            person),
              AllObject);

    // A second user whose schema needs a write joins "everyone"; nothing is
    // granted twice.
    auto bob = open("bob");
    // The file is already at version 1 with this schema, so nothing is written and "bob" does not
    // become a member of any role. That is why he gets 0 on the next line.
    bob->update_schema(schema(), 1);
    EXPECT_EQ(bob->get_class_privileges("Person"), 0);
    const size_t permissions_before = bob->read_group().get_table("class___Permission")->size();
    // The classes are unchanged; raising the version is enough to force the write that adds "bob".
    bob->update_schema(schema(), 2);
    EXPECT_EQ(bob->get_class_privileges("Person"), AllClass);
    EXPECT_EQ(bob->read_group().get_table("class___Permission")->size(), permissions_before);
}

TEST_F(QueryBasedHandle, ContainingLevelsLimitTheLevelsInside)
{
    // The first two fields are the masks given to "everyone"; the other three are the answers
    // expected at each level.
    struct Case {
        uint32_t file;
        uint32_t person_class;
        uint8_t file_result;
        uint8_t class_result;
        uint8_t object_result;
    };
    // Each answer is limited by the level above and leaves out what its own level does not report.
    // With Read | Subscribe on the file, the file answers only Read, while the class still answers
    // Read | Subscribe and the object Read. With Read | Update | Delete on the class, the class
    // answer drops Delete, yet those three are enough for AllObject.
    const Case cases[] = {
        {127, 127, AllTessel, AllClass, AllObject},
        // Without Update on the file, classes are read and subscribed only.
        {Read | Subscribe, 127, Read, Read | Subscribe, Read},
        {0, 127, 0, 0, 0},
        // Without Update on the class, its objects are read only.
        {127, Read | Subscribe, AllTessel, Read | Subscribe, Read},
        {127, Read | Update | Delete, AllTessel, Read | Update, AllObject},
        {127, 0, AllTessel, 0, 0},
    };
    auto tessel = set_up();
    size_t person;
    write(*tessel, [&](Group& g) {
        person = add_person(g);
    });
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.file) + " " + std::to_string(c.person_class));
        // Both masks are set for each case, so nothing carries over from the one before.
        write(*tessel, [&](Group& g) {
            set_file_mask(g, c.file);
            sync::set_class_permissions_for_role(g, "Person", "everyone", c.person_class);
        });
        EXPECT_EQ(tessel->get_privileges(), c.file_result);
        EXPECT_EQ(tessel->get_class_privileges("Person"), c.class_result);
        const Table& people = *ObjectStore::table_for_object_type(tessel->read_group(), "Person");
        EXPECT_EQ(tessel->get_object_privileges(people, person), c.object_result);
    }

    // Administrators and files without query-based sync get everything.
    write(*tessel, [&](Group& g) {
        // The last case left the class mask at 0, so now both levels deny everything. The full
        // privileges expected below can then come only from the kind of handle.
        set_file_mask(g, 0);
    });
    EXPECT_EQ(tessel->get_privileges(), 0);
    tessel->close();
    // In order: an admin token, a normal token with the admin flag, and an ordinary user without
    // query-based sync. None runs the schema step, so "root" gets no role in the file.
    std::shared_ptr<Tessel> unrestricted[] = {open("root", SyncUser::TokenType::Admin),
                                              open("root", SyncUser::TokenType::Normal, true),
                                              open("alice", SyncUser::TokenType::Normal, false, false)};
    for (auto& handle : unrestricted) {
        EXPECT_EQ(handle->get_privileges(), AllTessel);
        EXPECT_EQ(handle->get_class_privileges("Person"), AllClass);
        const Table& people = *ObjectStore::table_for_object_type(handle->read_group(), "Person");
        EXPECT_EQ(handle->get_object_privileges(people, person), AllObject);
    }
}

TEST_F(QueryBasedHandle, NoCachedPrivilegeOutlivesItsVersion)
{
    auto tessel = set_up();
    // Gives the handle an answer it may keep; the checks below would otherwise have nothing stale
    // to catch.
    ASSERT_EQ(tessel->get_class_privileges("Person"), AllClass);

    // Inside a write transaction a read follows the change before it.
    tessel->begin_transaction();
    sync::set_class_permissions_for_role(tessel->read_group(), "Person", "everyone", Read | Subscribe);
    EXPECT_EQ(tessel->get_class_privileges("Person"), Read | Subscribe);
    // A second change in the same uncommitted transaction: an answer remembered by version number
    // alone would still be Read | Subscribe here.
    sync::set_class_permissions_for_role(tessel->read_group(), "Person", "everyone", 0);
    EXPECT_EQ(tessel->get_class_privileges("Person"), 0);
    // Cancelling goes back to the version before.
    tessel->cancel_transaction();
    EXPECT_EQ(tessel->get_class_privileges("Person"), AllClass);

    // Another handle's commit shows after a refresh, not before.
    auto other = open("alice");
    write(*other, [](Group& g) {
        sync::set_class_permissions_for_role(g, "Person", "everyone", Read | Subscribe);
    });
    // The handle still reads the version from before the other commit, so its answer has to match
    // that version.
    EXPECT_EQ(tessel->get_class_privileges("Person"), AllClass);
    EXPECT_TRUE(tessel->refresh());
    EXPECT_EQ(tessel->get_class_privileges("Person"), Read | Subscribe);

    // And after ending the read transaction.
    write(*other, [](Group& g) {
        sync::set_class_permissions_for_role(g, "Person", "everyone", 127);
    });
    // Once the read transaction has ended, the next privilege query starts a new one on the newest
    // version, so no refresh is needed.
    tessel->invalidate();
    EXPECT_EQ(tessel->get_class_privileges("Person"), AllClass);
}

} // namespace
