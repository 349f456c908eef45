#ifndef TESSEL_OBJECT_STORE_SYNC_PERMISSIONS_HPP
#define TESSEL_OBJECT_STORE_SYNC_PERMISSIONS_HPP

#include <tessel/string_data.hpp>
#include <tessel/sync/object.hpp>

#include <cstddef>
#include <cstdint>

namespace tessel {

class Group;
class Table;

namespace sync {

class TableInfoCache;

// The privileges of one user in a query-based file, by file, class and
// object, cached until cleared. Owned by one handle; its thread only.
class PermissionCache {
public:
    PermissionCache(Group& group, TableInfoCache& table_info, StringData user_identity, bool is_admin = false);

    uint32_t get_tessel_privileges();
    uint32_t get_class_privileges(StringData object_type);
    uint32_t get_object_privileges(StringData object_type, ObjectID object_id);
    void clear() noexcept;
};

// Adds the user of `user_id` to the members of `role_name`, making the
// "__User" and "__Role" objects when missing.
void add_user_to_role(Group& group, StringData user_id, StringData role_name);

// Sets the privileges of `role_name` on the class `class_name` to `privileges`.
void set_class_permissions_for_role(Group& group, StringData class_name, StringData role_name, uint32_t privileges);

// The permission types and the role "everyone" with the default grants of a
// query-based file.
void set_up_basic_permissions(Group& group, bool permissive);

} // namespace sync
} // namespace tessel

#endif // TESSEL_OBJECT_STORE_SYNC_PERMISSIONS_HPP
