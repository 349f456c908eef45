#include <object_store.hpp>

#include <tessel/util/to_string.hpp>

#include <initializer_list>

namespace tessel {

namespace {

using Kind = SchemaChange::Kind;

constexpr std::string_view class_prefix = "class_";

bool is_any_of(Kind kind, std::initializer_list<Kind> kinds) noexcept
{
    for (Kind k : kinds) {
        if (k == kind)
            return true;
    }
    return false;
}

// A check reports every offending change at once, in list order, so that
// one failed open tells the whole story.
template <class Exception>
void throw_if_any(const std::vector<SchemaChange>& changes, std::initializer_list<Kind> reported)
{
    std::vector<std::string> descriptions;
    for (const SchemaChange& change : changes) {
        if (is_any_of(change.kind, reported))
            descriptions.push_back(change.description());
    }
    if (!descriptions.empty())
        throw Exception(descriptions);
}

std::string list_message(const char* header, const std::vector<std::string>& descriptions)
{
    std::string message = header;
    for (const std::string& description : descriptions) {
        message += "\n- ";
        message += description;
    }
    return message;
}

} // namespace

std::string ObjectStore::table_name_for_object_type(StringData object_type)
{
    std::string name(class_prefix);
    name.append(object_type.data(), object_type.size());
    return name;
}

StringData ObjectStore::object_type_for_table_name(StringData table_name) noexcept
{
    const std::string_view name = table_name;
    if (name.size() >= class_prefix.size() && name.compare(0, class_prefix.size(), class_prefix) == 0)
        return StringData(name.substr(class_prefix.size()));
    return StringData();
}

bool ObjectStore::needs_migration(const std::vector<SchemaChange>& changes)
{
    for (const SchemaChange& change : changes) {
        if (is_any_of(change.kind, {Kind::AddProperty, Kind::RemoveProperty, Kind::ChangePropertyType,
                                    Kind::MakePropertyNullable, Kind::MakePropertyRequired, Kind::ChangePrimaryKey}))
            return true;
    }
    return false;
}

void ObjectStore::verify_no_migration_required(const std::vector<SchemaChange>& changes)
{
    throw_if_any<SchemaMismatchException>(
        changes, {Kind::AddTable, Kind::AddProperty, Kind::RemoveProperty, Kind::ChangePropertyType,
                  Kind::MakePropertyNullable, Kind::MakePropertyRequired, Kind::AddIndex, Kind::RemoveIndex,
                  Kind::ChangePrimaryKey});
}

bool ObjectStore::verify_valid_additive_changes(const std::vector<SchemaChange>& changes, bool update_indexes)
{
    throw_if_any<InvalidSchemaChangeException>(changes, {Kind::ChangePropertyType, Kind::MakePropertyNullable,
                                                         Kind::MakePropertyRequired, Kind::ChangePrimaryKey});
    for (const SchemaChange& change : changes) {
        if (is_any_of(change.kind, {Kind::AddTable, Kind::AddInitialProperties, Kind::AddProperty}))
            return true;
        if (update_indexes && is_any_of(change.kind, {Kind::AddIndex, Kind::RemoveIndex}))
            return true;
    }
    return false;
}

void ObjectStore::verify_valid_external_changes(const std::vector<SchemaChange>& changes)
{
    throw_if_any<InvalidExternalSchemaChangeException>(
        changes, {Kind::RemoveTable, Kind::RemoveProperty, Kind::ChangePropertyType, Kind::MakePropertyNullable,
                  Kind::MakePropertyRequired, Kind::ChangePrimaryKey});
}

void ObjectStore::verify_compatible_for_read_only(const std::vector<SchemaChange>& changes)
{
    throw_if_any<InvalidSchemaChangeException>(changes, {Kind::AddProperty, Kind::ChangePropertyType,
                                                         Kind::MakePropertyNullable, Kind::MakePropertyRequired,
                                                         Kind::ChangePrimaryKey});
}

SchemaMismatchException::SchemaMismatchException(const std::vector<std::string>& descriptions)
    : std::logic_error(list_message("Migration is required due to the following errors:", descriptions))
{
}

InvalidSchemaChangeException::InvalidSchemaChangeException(const std::vector<std::string>& descriptions)
    : std::logic_error(
          list_message("The following changes cannot be made in additive-only schema mode:", descriptions))
{
}

InvalidExternalSchemaChangeException::InvalidExternalSchemaChangeException(
    const std::vector<std::string>& descriptions)
    : std::logic_error(list_message(
          "Unsupported schema changes were made by another client or process. For a synchronized Tessel, this may "
          "be due to the server reverting schema changes which the local user did not have permission to make.",
          descriptions))
{
}

InvalidSchemaVersionException::InvalidSchemaVersionException(uint64_t old_version, uint64_t new_version)
    : std::logic_error(util::format("Provided schema version %1 is less than last set version %2.", new_version,
                                    old_version))
    , m_old_version(old_version)
    , m_new_version(new_version)
{
}

DuplicatePrimaryKeyValueException::DuplicatePrimaryKeyValueException(std::string object_type, std::string property)
    : std::logic_error(util::format("Primary key property '%1.%2' has duplicate values after migration.",
                                    object_type, property))
    , m_object_type(std::move(object_type))
    , m_property(std::move(property))
{
}

} // namespace tessel
