/*
 * Defines two ObjectStore operations: applying schema changes throws std::logic_error whatever its
 * arguments, and ensuring a private role leaves the group untouched.
 */
#include <object_store.hpp>
#include <schema.hpp>
#include <stdexcept>
namespace tessel {
void ObjectStore::apply_schema_changes(Group&, uint64_t, Schema&, uint64_t, SchemaMode, const std::vector<SchemaChange>&,
                                       util::Optional<std::string>, std::function<void()>)
{
    throw std::logic_error("interim");
}
void ObjectStore::ensure_private_role(Group&, StringData) {}
} // namespace tessel
