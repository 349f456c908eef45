/*
 * Checks how permissions are stored as rows of the "class___" tables and how PermissionCache turns
 * them into the privileges of one user. The tests grant roles, memberships and permissions through
 * the sync functions inside a File, then read the result back either as raw flags, with
 * class_mask() and mask_of(), or through the cache. Masks have seven bits, from 1 for canRead to
 * 64 for canModifySchema. Because an identity column may shift the indexes, columns are mostly
 * looked up by name.
 */
#include <sync/permissions.hpp>

#include <tessel/exceptions.hpp>
#include <tessel/group.hpp>
#include <tessel/group_shared.hpp>
#include <tessel/link_view.hpp>
#include <tessel/sync/history.hpp>
#include <tessel/sync/object.hpp>
#include <tessel/table.hpp>

#include <support/temp_dir.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

using namespace tessel;
using sync::PermissionCache;

namespace {

// A fresh file, with object identities (a client history) or without (a
// plain in-memory group).
class File {
public:
    // m_shared is set only for a file with identities; write() and read() test it to choose
    // between a real transaction and the plain group.
    File(bool with_identities, const std::string& path)
    {
        if (with_identities) {
            m_history = sync::create_client_history(path);
            m_shared = std::make_unique<SharedGroup>(*m_history);
        }
    }
    // Runs `body` in a write transaction that commits.
    void write(const std::function<void(Group&)>& body)
    {
        // The plain group has no transactions: the body changes it directly, and its changes are
        // there for the next call.
        if (!m_shared)
            return body(m_plain);
        Group& group = m_shared->begin_write();
        body(group);
        m_shared->commit();
    }
    void read(const std::function<void(Group&)>& body)
    {
        if (!m_shared)
            return body(m_plain);
        // begin_read() gives a const group, while the cache and the helpers take a mutable one.
        // Bodies passed to read() must therefore not change anything.
        Group& group = const_cast<Group&>(m_shared->begin_read());
        body(group);
        m_shared->end_read();
    }

private:
    // Declared before m_shared, which is built on it, so that it is also destroyed after it.
    std::unique_ptr<Replication> m_history;
    std::unique_ptr<SharedGroup> m_shared;
    Group m_plain;
};

// Every test runs on both kinds of file, since the permission classes are
// made through the identity functions either way.
class Permissions : public ::testing::TestWithParam<bool> {
protected:
    // Gives a test a further file of the same kind, for cases that each need to start from an
    // empty one.
    File make_file(const char* name)
    {
        return File(GetParam(), m_dir.path(name));
    }
    void write(const std::function<void(Group&)>& body)
    {
        m_file.write(body);
    }
    void read(const std::function<void(Group&)>& body)
    {
        m_file.read(body);
    }

    // The flags "role" holds on class `name`, or -1 when it has no permission
    // there; fails when it has more than one.
    static int64_t class_mask(Group& group, StringData name, StringData role)
    {
        TableRef classes = group.get_table("class___Class");
        TableRef permissions = group.get_table("class___Permission");
        TableRef roles = group.get_table("class___Role");
        const size_t object = classes->find_first_string(classes->get_column_index("name"), name);
        if (object == npos)
            return -1;
        // A permission belongs to a role through its link, so the role's row index is found first
        // and compared with the link of each permission in the class's list.
        const size_t role_row = roles->find_first_string(roles->get_column_index("name"), role);
        ConstLinkViewRef list = classes->get_linklist(classes->get_column_index("permissions"), object);
        int64_t found = -1;
        for (size_t i = 0; i < list->size(); ++i) {
            const size_t p = list->get_target_row_index(i);
            if (permissions->get_link(permissions->get_column_index("role"), p) != role_row)
                continue;
            // `found` is still -1 unless an earlier permission of this role was met, so a second
            // one fails the test here.
            EXPECT_EQ(found, -1) << "two permissions of one role on " << name;
            found = mask_of(*permissions, p);
        }
        return found;
    }
    // Bit i stands for the i-th name in `columns`, wherever that column is in the table: canRead
    // and canQuery alone give 1 + 16 = 17.
    static int64_t mask_of(const Table& permissions, size_t row)
    {
        static const char* columns[] = {"canRead",  "canUpdate", "canDelete",      "canSetPermissions",
                                        "canQuery", "canCreate", "canModifySchema"};
        int64_t mask = 0;
        for (size_t i = 0; i < 7; ++i) {
            if (permissions.get_bool(permissions.get_column_index(columns[i]), row))
                mask |= int64_t(1) << i;
        }
        return mask;
    }
    // A table that does not exist counts as empty, so callers can compare counts without knowing
    // whether a set-up created it.
    static size_t rows(Group& group, StringData table)
    {
        return group.has_table(table) ? group.get_table(table)->size() : 0;
    }

    test::TempDir m_dir;
    // Uses m_dir in its initializer, so it has to stay declared after it.
    File m_file{GetParam(), m_dir.path("perm.tessel")};
};

TEST_P(Permissions, BasicSetUpGrantsTheDefaultMasks)
{
    struct Case {
        bool permissive;
        int64_t system_mask;
        size_t tessel_objects;
    };
    // 59 is 1 + 2 + 8 + 16 + 32, which is all but canDelete and canModifySchema; 17 is canRead and
    // canQuery. Only the permissive set-up makes an object for the file itself.
    for (const Case c : {Case{true, 59, 1}, Case{false, 17, 0}}) {
        SCOPED_TRACE(c.permissive);
        File file = make_file(c.permissive ? "permissive.tessel" : "strict.tessel");
        file.write([&](Group& g) {
            sync::set_up_basic_permissions(g, c.permissive);
            for (const char* name : {"__User", "__Role", "__Tessel", "__Class"})
                EXPECT_EQ(class_mask(g, name, "everyone"), c.system_mask) << name;
            // 35 is 1 + 2 + 32: canRead, canUpdate and canCreate. It is the same in both modes,
            // unlike the masks of the other system classes.
            EXPECT_EQ(class_mask(g, "__Permission", "everyone"), 35);
            EXPECT_EQ(rows(g, "class___Role"), 1u);
            EXPECT_EQ(rows(g, "class___Tessel"), c.tessel_objects);
            if (c.tessel_objects) {
                TableRef tessel = g.get_table("class___Tessel");
                EXPECT_EQ(tessel->get_int(tessel->get_column_index("id"), 0), 0);
                ConstLinkViewRef list = tessel->get_linklist(tessel->get_column_index("permissions"), 0);
                ASSERT_EQ(list->size(), 1u);
                // 127 has all seven bits set, so the permissive file object grants everything
                // through its single permission.
                EXPECT_EQ(mask_of(*g.get_table("class___Permission"), list->get_target_row_index(0)), 127);
            }
            // The four system classes' permissions, __Permission's, and the
            // file's when permissive.
            EXPECT_EQ(rows(g, "class___Permission"), 5u + c.tessel_objects);
        });
    }
}

TEST_P(Permissions, PermissionClassesHaveTheirColumnsInOrder)
{
    write([&](Group& group) {
        sync::create_permission_tables(group);
        TableRef permissions = group.get_table("class___Permission");
        const size_t first = GetParam() ? 1 : 0; // the identity column comes first
        EXPECT_EQ(permissions->get_column_count(), first + 8);
        const char* names[] = {"role",     "canRead",   "canUpdate",      "canDelete",
                               "canSetPermissions", "canQuery", "canCreate", "canModifySchema"};
        // Here the position itself is tested, so the names are compared by index, shifted by one
        // when there is an identity column.
        for (size_t i = 0; i < 8; ++i)
            EXPECT_EQ(permissions->get_column_name(first + i), names[i]);
        EXPECT_EQ(permissions->get_column_type(first), type_Link);
        EXPECT_EQ(group.get_table("class___User")->get_column_type(group.get_table("class___User")->get_column_index("role")),
                  type_Link);
        EXPECT_EQ(group.get_table("class___Role")->get_column_type(
                      group.get_table("class___Role")->get_column_index("members")),
                  type_LinkList);
        // The integer-keyed file object carries no identity column.
        EXPECT_EQ(group.get_table("class___Tessel")->get_column_name(0), "id");
    });
}

TEST_P(Permissions, ASecondSetUpCreatesNothing)
{
    write([](Group& group) { sync::set_up_basic_permissions(group, true); });
    write([&](Group& group) {
        TableRef permissions = group.get_table("class___Permission");
        // canDelete is bit 4, which is in neither 59 nor 35; a system class that kept it after the
        // second set-up would read 63 or 39.
        permissions->set_bool(permissions->get_column_index("canDelete"), 0, true);
        // Adding up the rows of the four tables is enough to notice a second role, class,
        // permission or file object.
        const size_t before = rows(group, "class___Permission") + rows(group, "class___Class") +
                              rows(group, "class___Role") + rows(group, "class___Tessel");
        sync::set_up_basic_permissions(group, true);
        EXPECT_EQ(rows(group, "class___Permission") + rows(group, "class___Class") + rows(group, "class___Role") +
                      rows(group, "class___Tessel"),
                  before);
        // The same values are written again.
        EXPECT_EQ(class_mask(group, "__User", "everyone"), 59);
    });
}

TEST_P(Permissions, AZeroMaskRemovesTheRolesPermissionOrCreatesNone)
{
    write([&](Group& group) {
        sync::set_class_permissions_for_role(group, "Dog", "walker", 3);
        sync::set_class_permissions_for_role(group, "Dog", "owner", 127);
        EXPECT_EQ(class_mask(group, "Dog", "walker"), 3);
        // A mask of zero deletes the permission instead of storing one with all flags off:
        // class_mask() then finds none and gives -1, not 0.
        sync::set_class_permissions_for_role(group, "Dog", "walker", 0);
        EXPECT_EQ(class_mask(group, "Dog", "walker"), -1);
        EXPECT_EQ(class_mask(group, "Dog", "owner"), 127);
        // Two permissions were created, so a count of 1 shows that walker's row was deleted and
        // not just taken out of the class's list.
        EXPECT_EQ(rows(group, "class___Permission"), 1u);

        // With nothing to remove, a zero mask still creates the class object and the role; only
        // the permission is left out.
        sync::set_class_permissions_for_role(group, "Cat", "nobody", 0);
        EXPECT_EQ(rows(group, "class___Permission"), 1u);
        TableRef classes = group.get_table("class___Class");
        EXPECT_NE(classes->find_first_string(classes->get_column_index("name"), "Cat"), npos);
        TableRef roles = group.get_table("class___Role");
        EXPECT_NE(roles->find_first_string(roles->get_column_index("name"), "nobody"), npos);
    });
}

TEST_P(Permissions, TheCacheCombinesTheUsersRolesAndKeepsValuesUntilCleared)
{
    write([](Group& group) {
        sync::set_up_basic_permissions(group, true);
        sync::add_user_to_role(group, "alice", "readers");
        sync::add_user_to_role(group, "alice", "updaters");
        sync::add_user_to_role(group, "alice", "updaters"); // no second membership
        sync::set_class_permissions_for_role(group, "Dog", "readers", 1);
        sync::set_class_permissions_for_role(group, "Dog", "updaters", 2);
        // alice is not a member of "others", so bit 64 must not appear in her result.
        sync::set_class_permissions_for_role(group, "Dog", "others", 64);
    });
    read([&](Group& group) {
        TableRef roles = group.get_table("class___Role");
        const size_t updaters = roles->find_first_string(roles->get_column_index("name"), "updaters");
        EXPECT_EQ(roles->get_linklist(roles->get_column_index("members"), updaters)->size(), 1u);

        sync::TableInfoCache info(group);
        PermissionCache alice(group, info, "alice");
        // The masks of her roles are combined bit by bit: 1 from readers and 2 from updaters give
        // 3.
        EXPECT_EQ(alice.get_class_privileges("Dog"), 3u);
        EXPECT_EQ(alice.get_class_privileges("Unknown"), 0u);
        // alice is not in "everyone": the file grants her nothing.
        EXPECT_EQ(alice.get_tessel_privileges(), 0u);

        PermissionCache bob(group, info, "bob");
        // bob has been given no role, so even the permissive set-up, which grants through
        // "everyone", gives him nothing.
        EXPECT_EQ(bob.get_class_privileges("Dog"), 0u);
        EXPECT_EQ(bob.get_tessel_privileges(), 0u);
    });

    // Values stay until cleared, even across a change of the file.
    sync::TableInfoCache* info = nullptr;
    std::unique_ptr<sync::TableInfoCache> info_holder;
    // Declared after info_holder, which it refers to, so that it would be destroyed first.
    std::unique_ptr<PermissionCache> cache;
    write([&](Group& group) {
        info_holder = std::make_unique<sync::TableInfoCache>(group);
        info = info_holder.get();
        cache = std::make_unique<PermissionCache>(group, *info, "bob");
        // These first calls store zeros for the file and for Dog. The same calls after the role
        // changes must still give the stored zeros.
        EXPECT_EQ(cache->get_tessel_privileges(), 0u);
        EXPECT_EQ(cache->get_class_privileges("Dog"), 0u);
        sync::add_user_to_role(group, "bob", "everyone");
        sync::add_user_to_role(group, "bob", "readers");
        EXPECT_EQ(cache->get_tessel_privileges(), 0u);
        EXPECT_EQ(cache->get_class_privileges("Dog"), 0u);
        // Both caches are emptied before asking again. bob then gets 127 for the file through
        // "everyone" and 1 for Dog through "readers".
        cache->clear();
        info->clear();
        EXPECT_EQ(cache->get_tessel_privileges(), 127u);
        EXPECT_EQ(cache->get_class_privileges("Dog"), 1u);
        // Dropped inside the body, while the group it refers to is still in its write transaction.
        cache.reset();
    });
}

TEST_P(Permissions, ObjectLevelPrivilegesComeFromTheClassesFirstPermissionList)
{
    write([&](Group& group) {
        sync::set_up_basic_permissions(group, true);
        sync::add_user_to_role(group, "alice", "everyone");
        TableRef permissions = group.get_table("class___Permission");

        // A class without a permission list: every bit.
        TableRef plain = sync::create_table_with_primary_key(group, "class_Plain", type_Int, "id");
        // Made after the table was created, as are the later ones after their changes, so that
        // none works from information taken earlier.
        sync::TableInfoCache info(group);
        sync::create_object_with_primary_key(info, *plain, util::Optional<int64_t>(7));

        // A class whose second list of permissions is not the one read; the
        // class name is longer than a table name can hold.
        const std::string long_name(70, 'x');
        // "class_" and 57 characters make a table name of 63. The lookups below pass all 70
        // characters and must still reach this table.
        TableRef guarded =
            sync::create_table_with_primary_key(group, "class_" + long_name.substr(0, 57), type_Int, "id");
        // The column order decides the outcome: "acl" is the first list of permissions and the one
        // that counts, while "other" must be ignored.
        guarded->add_column_link(type_LinkList, "acl", *permissions);
        guarded->add_column_link(type_LinkList, "other", *permissions);
        sync::TableInfoCache info2(group);
        const size_t empty = sync::create_object_with_primary_key(info2, *guarded, util::Optional<int64_t>(1));
        const size_t granted = sync::create_object_with_primary_key(info2, *guarded, util::Optional<int64_t>(2));
        LinkViewRef acl = guarded->get_linklist_mutable(guarded->get_column_index("acl"), granted);
        sync::set_permissions_for_role(group, *acl, "everyone", 5);
        // This object has the full mask in the ignored list and nothing in "acl", so its
        // privileges must come out as 0.
        LinkViewRef other = guarded->get_linklist_mutable(guarded->get_column_index("other"), empty);
        sync::set_permissions_for_role(group, *other, "everyone", 127);

        sync::TableInfoCache info3(group);
        PermissionCache cache(group, info3, "alice");
        // The result has all 32 bits set, not just the seven known flags, which tells "no
        // permission list" apart from a full grant of 127.
        EXPECT_EQ(cache.get_object_privileges("Plain", sync::object_id_for_primary_key(util::Optional<int64_t>(7))),
                  0xFFFFFFFFu);
        EXPECT_EQ(cache.get_object_privileges(long_name, sync::object_id_for_primary_key(util::Optional<int64_t>(2))),
                  5u);
        EXPECT_EQ(cache.get_object_privileges(long_name, sync::object_id_for_primary_key(util::Optional<int64_t>(1))),
                  0u);
        // An identity that names no object.
        EXPECT_EQ(cache.get_object_privileges(long_name, sync::object_id_for_primary_key(util::Optional<int64_t>(3))),
                  0u);
    });
}

TEST_P(Permissions, NullableFlagColumnsGrantOnlyAStoredTrue)
{
    write([&](Group& group) {
        // A server-made permission class whose flags can hold null.
        TableRef users = sync::create_table_with_primary_key(group, "class___User", type_String, "id");
        TableRef roles = sync::create_table_with_primary_key(group, "class___Role", type_String, "name");
        roles->add_column_link(type_LinkList, "members", *users);
        TableRef permissions = sync::create_table(group, "class___Permission");
        permissions->add_column_link(type_Link, "role", *roles);
        for (const char* flag : {"canRead", "canUpdate", "canDelete", "canSetPermissions", "canQuery", "canCreate",
                                 "canModifySchema"})
            permissions->add_column(type_Bool, flag, true);

        sync::add_user_to_role(group, "alice", "r");
        // Creates the single permission of this file, which is why row 0 can be used below.
        sync::set_class_permissions_for_role(group, "Dog", "r", sync::Read | sync::Delete);
        // A null flag grants nothing.
        permissions->set_null(permissions->get_column_index("canRead"), 0);

        sync::TableInfoCache info(group);
        PermissionCache cache(group, info, "alice");
        // Delete must survive while the nulled Read drops out, so a null flag counts as false and
        // does not spoil the other flags.
        EXPECT_EQ(cache.get_class_privileges("Dog"), uint32_t(sync::Delete));
    });
}

TEST_P(Permissions, ADetachedGroupIsRefused)
{
    Group group{Group::unattached_tag()};
    // Both caches can be made on a detached group; the refusal comes when one of them is first
    // asked for a privilege.
    sync::TableInfoCache info(group);
    PermissionCache cache(group, info, "alice");
    const std::function<void()> operations[] = {
        [&] { sync::create_permission_tables(group); },
        [&] { sync::set_up_basic_permissions(group, true); },
        [&] { sync::add_user_to_role(group, "a", "r"); },
        [&] { sync::find_or_create_role(group, "r"); },
        [&] { sync::set_class_permissions_for_role(group, "C", "r", 1); },
        [&] { cache.get_tessel_privileges(); },
        [&] { cache.get_class_privileges("C"); },
    };
    // Each operation runs in its own try block, so one that is not refused is reported and the
    // rest are still tested.
    for (const auto& operation : operations) {
        try {
            operation();
            ADD_FAILURE() << "not refused";
        }
        catch (const LogicError& e) {
            // The kind is checked as well, because a LogicError can also stand for other mistakes.
            EXPECT_EQ(e.kind(), LogicError::detached_accessor);
        }
    }
}

// Bool() yields false and true, so the tests run once as "Plain" and once as
// "WithObjectIdentities".
INSTANTIATE_TEST_SUITE_P(Files, Permissions, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "WithObjectIdentities" : "Plain"; });

} // namespace
