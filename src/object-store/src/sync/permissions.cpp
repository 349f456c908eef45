/*
 * Keeps role-based grants of a query-based file in five tables and works out from them what one
 * user may do. The writing functions make sure the tables exist, find or make the role, and then
 * rewrite, remove or append that role's permission in the list of a class or of the whole file.
 * PermissionCache reads the same data from the other end: it takes a permission list, follows
 * backlinks from the user to the roles that have it as a member, and ORs the flags granted to
 * those roles. The writers do not touch a cache, so one that has already answered keeps its old
 * values until clear() is called.
 */
#include <sync/permissions.hpp>

#include <tessel/exceptions.hpp>
#include <tessel/group.hpp>
#include <tessel/link_view.hpp>
#include <tessel/table.hpp>
#include <tessel/util/assert.hpp>

#include <array>

namespace tessel::sync {

namespace {

// Each name is the prefix "class_" followed by a class name that itself starts with two
// underscores, hence three in a row. Callers pass the name without the prefix, as in "__User".
const char users_table[] = "class___User";
const char roles_table[] = "class___Role";
const char permissions_table[] = "class___Permission";
const char tessel_table[] = "class___Tessel";
const char classes_table[] = "class___Class";

// The flag columns with their bits, in the order a permission object's
// columns are made.
struct Flag {
    const char* column;
    uint32_t bit;
};
// The position in this array matters elsewhere: write_flags lists positions in its own order, and
// the column array given to flags_of runs parallel to it. A flag added or moved here has to be
// followed there.
constexpr std::array<Flag, 7> flags = {{
    {"canRead", Read},
    {"canUpdate", Update},
    {"canDelete", Delete},
    {"canSetPermissions", SetPermissions},
    {"canQuery", Query},
    {"canCreate", Create},
    {"canModifySchema", ModifySchema},
}};

void check_attached(const Group& group)
{
    if (!group.is_attached())
        throw LogicError(LogicError::detached_accessor);
}

size_t column_of(const Table& table, StringData name)
{
    return table.get_column_index(name);
}

// Called only after create_permission_tables, so the table exists.
TableRef table_named(Group& group, const char* name)
{
    TableRef table = group.get_table(name);
    TESSEL_ASSERT(table);
    return table;
}

// Finding and creating are one step here. find_or_create_role does no lookup of its own, so it
// depends on an existing key giving back its existing row.
size_t object_with_string_key(Group& group, const char* table_name, StringData key)
{
    TableRef table = table_named(group, table_name);
    TableInfoCache cache(group);
    return create_object_with_primary_key(cache, *table, key);
}

// Writes all seven columns, so the mask replaces the old grant rather than adding to it. With mask
// 17 (Read 1 + Query 16), canRead and canQuery become true and the other five false. Bits above
// ModifySchema are ignored.
void write_flags(Table& permissions, size_t row, uint32_t mask)
{
    // canSetPermissions goes last, after the flags that do not change who may
    // change permissions.
    static constexpr std::array<size_t, 7> order = {0, 1, 2, 4, 5, 6, 3};
    for (size_t i : order) {
        const size_t col = column_of(permissions, flags[i].column);
        permissions.set_bool(col, row, (mask & flags[i].bit) != 0);
    }
}

// `columns[i]` must be the column of `flags[i]`, and none may be npos; privileges_from_list checks
// that before calling. Stored trues in canRead and canCreate give 1 | 32 = 33.
uint32_t flags_of(const Table& permissions, const std::array<size_t, 7>& columns, size_t row)
{
    uint32_t result = 0;
    for (size_t i = 0; i < flags.size(); ++i) {
        const size_t col = columns[i];
        // A server may make the flag columns nullable: only a stored true
        // grants the flag.
        const bool set = permissions.is_nullable(col) ? permissions.get<util::Optional<bool>>(col, row).value_or(false)
                                                      : permissions.get_bool(col, row);
        if (set)
            result |= flags[i].bit;
    }
    return result;
}

// A new permission for role row `role`, with `mask`, appended to `list`.
void append_permission(Group& group, LinkView& list, size_t role, uint32_t mask)
{
    TableRef permissions = table_named(group, permissions_table);
    TableInfoCache cache(group);
    const size_t row = create_object(cache, *permissions);
    permissions->set_link(column_of(*permissions, "role"), row, role);
    write_flags(*permissions, row, mask);
    // The permission joins the list last, when its role and flags are already set.
    list.add(row);
}

} // namespace

// Can be called repeatedly, because each table is tested before it is made. The order follows the
// links: a table must exist before a link column can point to it, so the permissions table
// precedes the two tables whose lists target it.
void create_permission_tables(Group& group)
{
    check_attached(group);

    TableRef users = group.get_table(users_table);
    if (!users)
        users = create_table_with_primary_key(group, users_table, type_String, "id");

    TableRef roles = group.get_table(roles_table);
    if (!roles) {
        roles = create_table_with_primary_key(group, roles_table, type_String, "name");
        roles->add_column_link(type_LinkList, "members", *users);
    }

    // Users and roles link to each other, so neither can be made complete in one go. The users
    // table is made first without this column, which is added once roles exist. Testing for the
    // column rather than the table also covers a users table that was already there without it.
    if (users->get_column_index("role") == npos)
        users->add_column_link(type_Link, "role", *roles);

    TableRef permissions = group.get_table(permissions_table);
    if (!permissions) {
        permissions = create_table(group, permissions_table);
        permissions->add_column_link(type_Link, "role", *roles);
        for (const Flag& flag : flags)
            permissions->add_column(type_Bool, flag.column);
    }

    if (!group.has_table(tessel_table)) {
        TableRef tessel = create_table_with_primary_key(group, tessel_table, type_Int, "id");
        tessel->add_column_link(type_LinkList, "permissions", *permissions);
    }

    if (!group.has_table(classes_table)) {
        TableRef classes = create_table_with_primary_key(group, classes_table, type_String, "name");
        classes->add_column_link(type_LinkList, "permissions", *permissions);
    }
}

// Class grants are written anew on each call, while the file-level grant is made only if the
// object with id 0 does not exist yet. Without `permissive` no file-level grant is made at all.
void set_up_basic_permissions(Group& group, bool permissive)
{
    create_permission_tables(group);
    find_or_create_role(group, "everyone");

    // The permissive mask is 1 + 2 + 8 + 16 + 32 = 59, which leaves out Delete and ModifySchema;
    // the other is 1 + 16 = 17. "__Permission" gets its own mask of 1 + 2 + 32 = 35 in both cases.
    const uint32_t mask = permissive ? Read | Update | SetPermissions | Query | Create : Read | Query;
    for (const char* name : {"__User", "__Role", "__Tessel", "__Class"})
        set_class_permissions_for_role(group, name, "everyone", mask);
    set_class_permissions_for_role(group, "__Permission", "everyone", Read | Update | Create);

    if (!permissive)
        return;

    TableRef tessel = table_named(group, tessel_table);
    // A file that already has this object keeps the file-level permissions it has.
    if (tessel->find_first_int(column_of(*tessel, "id"), 0) != npos)
        return;
    TableInfoCache cache(group);
    const size_t object = create_object_with_primary_key(cache, *tessel, util::Optional<int64_t>(0));

    TableRef permissions = table_named(group, permissions_table);
    const size_t everyone = find_or_create_role(group, "everyone");
    TableInfoCache permission_cache(group);
    const size_t permission = create_object(permission_cache, *permissions);
    permissions->set_link(column_of(*permissions, "role"), permission, everyone);
    for (const char* column : {"canRead", "canUpdate", "canDelete", "canSetPermissions", "canCreate", "canQuery",
                               "canModifySchema"})
        permissions->set_bool(column_of(*permissions, column), permission, true);
    tessel->get_linklist_mutable(column_of(*tessel, "permissions"), object)->add(permission);
}

// The class is named without the "class_" prefix. Its "__Class" object and the role are made even
// when `privileges` is 0, although no permission is then added.
void set_class_permissions_for_role(Group& group, StringData class_name, StringData role_name, uint32_t privileges)
{
    // A file without the permission classes gets them rather than an error:
    // granting on it is what the caller asked for.
    create_permission_tables(group);
    const size_t object = object_with_string_key(group, classes_table, class_name);
    TableRef classes = table_named(group, classes_table);
    LinkViewRef list = classes->get_linklist_mutable(column_of(*classes, "permissions"), object);
    set_permissions_for_role(group, *list, role_name, privileges);
}

void set_permissions_for_role(Group& group, LinkView& list, StringData role_name, uint32_t privileges)
{
    // Must come before the table lookup below: this call also creates missing permission tables,
    // and table_named asserts that its table exists.
    const size_t role = find_or_create_role(group, role_name);
    TableRef permissions = table_named(group, permissions_table);
    const size_t role_col = column_of(*permissions, "role");

    for (size_t i = 0; i < list.size(); ++i) {
        const size_t permission = list.get_target_row_index(i);
        if (permissions->get_link(role_col, permission) != role)
            continue;
        if (privileges != 0)
            write_flags(*permissions, permission, privileges);
        else
            permissions->move_last_over(permission);
        return;
    }
    if (privileges != 0)
        append_permission(group, list, role, privileges);
}

void add_user_to_role(Group& group, StringData user_id, StringData role_name)
{
    create_permission_tables(group);
    const size_t user = object_with_string_key(group, users_table, user_id);
    const size_t role = find_or_create_role(group, role_name);
    TableRef roles = table_named(group, roles_table);
    LinkViewRef members = roles->get_linklist_mutable(column_of(*roles, "members"), role);
    // Keeps a repeated call from listing the user twice.
    if (members->find(user) == npos)
        members->add(user);
}

size_t find_or_create_role(Group& group, StringData role_name)
{
    create_permission_tables(group);
    return object_with_string_key(group, roles_table, role_name);
}

// The group and the table info are held by reference and must outlive the cache; the identity is
// copied into a string.
PermissionCache::PermissionCache(Group& group, TableInfoCache& table_info, StringData user_identity, bool)
    : m_group(group)
    , m_table_info(table_info)
    , m_user_id(user_identity)
{
}

// Anything missing, be it a table, a checked column or the user's own object, yields 0, so the
// default is no access. Membership has to be stored: a user who is not among the members of
// "everyone" gets nothing from its grants. Roles add up: a user in one role granted 17 and another
// granted Update (2) ends with 17 | 2 = 19.
uint32_t PermissionCache::privileges_from_list(const LinkView& list) const
{
    TableRef users = m_group.get_table(users_table);
    TableRef permissions = m_group.get_table(permissions_table);
    TableRef roles = m_group.get_table(roles_table);
    if (!users || !permissions || !roles)
        return 0;
    const size_t user = users->find_first_string(column_of(*users, "id"), m_user_id);
    if (user == npos)
        return 0;

    const size_t role_col = column_of(*permissions, "role");
    const size_t members_col = column_of(*roles, "members");
    if (role_col == npos || members_col == npos)
        return 0;
    std::array<size_t, 7> flag_cols;
    for (size_t i = 0; i < flags.size(); ++i) {
        flag_cols[i] = column_of(*permissions, flags[i].column);
        if (flag_cols[i] == npos)
            return 0;
    }

    uint32_t result = 0;
    // Each backlink through "members" stands for a role that lists this user. A role met twice
    // does no harm, since ORing the same flags again changes nothing.
    const size_t role_count = users->get_backlink_count(user, *roles, members_col);
    for (size_t r = 0; r < role_count; ++r) {
        const size_t role = users->get_backlink(user, *roles, members_col, r);
        for (size_t i = 0; i < list.size(); ++i) {
            const size_t permission = list.get_target_row_index(i);
            if (permissions->get_link(role_col, permission) == role)
                result |= flags_of(*permissions, flag_cols, permission);
        }
    }
    return result;
}

uint32_t PermissionCache::get_tessel_privileges()
{
    // Checked before the cached value is returned, so a detached group throws even when the answer
    // is known.
    check_attached(m_group);
    // Tests whether a value is stored, not whether it is nonzero: a computed 0 is cached like any
    // other result.
    if (m_tessel_privileges)
        return *m_tessel_privileges;

    uint32_t result = 0;
    if (TableRef tessel = m_group.get_table(tessel_table)) {
        const size_t id_col = column_of(*tessel, "id");
        const size_t list_col = column_of(*tessel, "permissions");
        const size_t object = id_col == npos ? npos : tessel->find_first_int(id_col, 0);
        if (object != npos && list_col != npos) {
            ConstLinkViewRef list = tessel->get_linklist(list_col, object);
            if (list->size() != 0)
                result = privileges_from_list(*list);
        }
    }
    m_tessel_privileges = result;
    return result;
}

// A class's privileges are those of its "__Class" object, so the result shares the object cache
// under that key. The lookup by name is repeated on each call, and a class without such an object
// gives 0 that is not cached.
uint32_t PermissionCache::get_class_privileges(StringData object_type)
{
    check_attached(m_group);
    TableRef classes = m_group.get_table(classes_table);
    if (!classes)
        return 0;
    const size_t object = classes->find_first_string(column_of(*classes, "name"), object_type);
    if (object == npos)
        return 0;
    return get_object_privileges(PermissionCacheKey{"__Class", object_id_for_row(m_table_info, *classes, object)});
}

uint32_t PermissionCache::get_object_privileges(const PermissionCacheKey& key)
{
    check_attached(m_group);
    auto it = m_object_privileges.find(key);
    if (it != m_object_privileges.end())
        return it->second;
    // Results of 0 are stored too, so an object not found now stays at 0 until clear(), even if it
    // appears later.
    const uint32_t result = compute_object_privileges(key);
    m_object_privileges.emplace(key, result);
    return result;
}

uint32_t PermissionCache::compute_object_privileges(const PermissionCacheKey& key)
{
    // Table names are limited in length: after the six-byte prefix a class
    // keeps the first 57 bytes of its name.
    const std::string table_name = "class_" + key.object_type.substr(0, 57);
    TableRef table = m_group.get_table(table_name);
    if (!table)
        return 0;

    TableRef permissions = m_group.get_table(permissions_table);
    size_t list_col = npos;
    if (permissions) {
        // The permission list is recognised by the table it links to, not by its column name; the
        // first such column is used.
        for (size_t col = 0; col < table->get_column_count(); ++col) {
            if (table->get_column_type(col) == type_LinkList &&
                table->get_link_target_table_ptr(col) == permissions.get()) {
                list_col = col;
                break;
            }
        }
    }
    // A class without a permission list is not restricted by object, so every bit is set,
    // including those beyond All (127). This differs from an empty list, which gives 0 below.
    if (list_col == npos)
        return 0xFFFFFFFF;

    // The key carries an identity, which has to be turned into the current row of this table; an
    // object without a row has no privileges.
    const size_t row = row_for_object_id(m_table_info, *table, key.object_id);
    if (row == npos)
        return 0;
    ConstLinkViewRef list = table->get_linklist(list_col, row);
    if (list->size() == 0)
        return 0;
    return privileges_from_list(*list);
}

// Both stores go together, since both are derived from the same users, roles and permissions.
void PermissionCache::clear() noexcept
{
    m_tessel_privileges = util::none;
    m_object_privileges.clear();
}

} // namespace tessel::sync
