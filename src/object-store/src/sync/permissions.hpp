#ifndef TESSEL_OBJECT_STORE_SYNC_PERMISSIONS_HPP
#define TESSEL_OBJECT_STORE_SYNC_PERMISSIONS_HPP

#include <tessel/string_data.hpp>
#include <tessel/sync/object.hpp>
#include <tessel/util/optional.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace tessel {

class Group;
class LinkView;
class Table;

namespace sync {

class TableInfoCache;

// One bit per flag column of a "__Permission" object.
enum Privileges : uint32_t {
    Read = 1,
    Update = 2,
    Delete = 4,
    SetPermissions = 8,
    Query = 16,
    Create = 32,
    ModifySchema = 64,
    All = 127,
};

// A class and one of its objects, ordered by class name, then identity.
struct PermissionCacheKey {
    std::string object_type;
    ObjectID object_id;

    friend bool operator<(const PermissionCacheKey& a, const PermissionCacheKey& b) noexcept
    {
        if (int c = a.object_type.compare(b.object_type))
            return c < 0;
        return a.object_id < b.object_id;
    }
};

// The privileges of one user in a query-based file, by file, class and
// object, filled lazily and kept until cleared. Owned by one database handle,
// which clears it whenever the version it reads could have changed; that
// handle's thread only.
class PermissionCache {
public:
    // `is_admin` is accepted for the handle's convenience; the handle makes
    // no cache for administrators, so the cache never looks at it.
    PermissionCache(Group& group, TableInfoCache& table_info, StringData user_identity, bool is_admin = false);

    uint32_t get_tessel_privileges();
    uint32_t get_class_privileges(StringData object_type);
    uint32_t get_object_privileges(const PermissionCacheKey& key);
    uint32_t get_object_privileges(StringData object_type, ObjectID object_id)
    {
        return get_object_privileges(PermissionCacheKey{std::string(object_type), object_id});
    }
    void clear() noexcept;

private:
    uint32_t privileges_from_list(const LinkView& permissions) const;
    uint32_t compute_object_privileges(const PermissionCacheKey& key);

    Group& m_group;
    TableInfoCache& m_table_info;
    std::string m_user_id;
    util::Optional<uint32_t> m_tessel_privileges;
    std::map<PermissionCacheKey, uint32_t> m_object_privileges;
};

// The five permission classes, each added only where missing.
void create_permission_tables(Group& group);

// The permission classes and the role "everyone" with the default grants of
// a query-based file; `permissive` also grants "everyone" everything on the
// file.
void set_up_basic_permissions(Group& group, bool permissive);

// Sets the privileges of `role_name` on the class `class_name` to `privileges`.
void set_class_permissions_for_role(Group& group, StringData class_name, StringData role_name, uint32_t privileges);

// Gives `role_name` exactly `privileges` in the permission list `permissions`:
// its first permission there is rewritten (or removed when `privileges` is 0),
// else a new one is appended.
void set_permissions_for_role(Group& group, LinkView& permissions, StringData role_name, uint32_t privileges);

// Adds the user of `user_id` to the members of `role_name`, making the
// "__User" and "__Role" objects when missing.
void add_user_to_role(Group& group, StringData user_id, StringData role_name);

// The row of the role `role_name` in "class___Role", made when missing.
size_t find_or_create_role(Group& group, StringData role_name);

} // namespace sync
} // namespace tessel

#endif // TESSEL_OBJECT_STORE_SYNC_PERMISSIONS_HPP
