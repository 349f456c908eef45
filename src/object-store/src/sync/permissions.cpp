#include <sync/permissions.hpp>

#include <sync/impl/unavailable.hpp>

namespace tessel::sync {

PermissionCache::PermissionCache(Group&, TableInfoCache&, StringData, bool)
{
    _impl::sync_unavailable("sync::PermissionCache");
}

uint32_t PermissionCache::get_tessel_privileges()
{
    _impl::sync_unavailable("sync::PermissionCache::get_tessel_privileges");
}

uint32_t PermissionCache::get_class_privileges(StringData)
{
    _impl::sync_unavailable("sync::PermissionCache::get_class_privileges");
}

uint32_t PermissionCache::get_object_privileges(StringData, ObjectID)
{
    _impl::sync_unavailable("sync::PermissionCache::get_object_privileges");
}

// No cache is ever made, so none is ever cleared.
void PermissionCache::clear() noexcept {}

void add_user_to_role(Group&, StringData, StringData)
{
    _impl::sync_unavailable("sync::add_user_to_role");
}

void set_class_permissions_for_role(Group&, StringData, StringData, uint32_t)
{
    _impl::sync_unavailable("sync::set_class_permissions_for_role");
}

void set_up_basic_permissions(Group&, bool)
{
    _impl::sync_unavailable("sync::set_up_basic_permissions");
}

} // namespace tessel::sync
