#ifndef TESSEL_OBJECT_STORE_OBJECT_STORE_HPP
#define TESSEL_OBJECT_STORE_OBJECT_STORE_HPP

#include <schema_change.hpp>
#include <schema_mode.hpp>

#include <tessel/string_data.hpp>
#include <tessel/table_ref.hpp>
#include <tessel/util/optional.hpp>

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tessel {

class Group;
class ObjectSchema;
struct Property;
class Schema;
class Table;

// The object store's operations on the tables of a file: object types live
// in "class_" tables, the schema version in "metadata" and primary keys in
// "pk". Stateless; every operation runs inside its caller's transaction.
class ObjectStore {
public:
    // The version of a file whose schema has none yet.
    static constexpr uint64_t NotVersioned = uint64_t(-1);

    // "class_" + the type name.
    static std::string table_name_for_object_type(StringData object_type);
    // The name without "class_", or a null view when it lacks the prefix.
    static StringData object_type_for_table_name(StringData table_name) noexcept;

    // Whether applying `changes` changes any column or primary key, which
    // only a migration (or recreating the file) may do.
    static bool needs_migration(const std::vector<SchemaChange>& changes);

    // SchemaMismatchException listing every change but removed types and new
    // types' columns.
    static void verify_no_migration_required(const std::vector<SchemaChange>& changes);

    // InvalidSchemaChangeException listing every change that alters an
    // existing column or key. Otherwise whether anything is to be written:
    // new types or properties, or index changes with `update_indexes`.
    // Removals are allowed and left in the file.
    static bool verify_valid_additive_changes(const std::vector<SchemaChange>& changes, bool update_indexes = false);

    // InvalidExternalSchemaChangeException listing every change another
    // writer made that this handle cannot follow: anything but additions and
    // index changes.
    static void verify_valid_external_changes(const std::vector<SchemaChange>& changes);

    // InvalidSchemaChangeException listing every change a read-only handle
    // would need written; missing types, removals and index changes pass.
    static void verify_compatible_for_read_only(const std::vector<SchemaChange>& changes);

    // The operations below read and write the group's tables. Each throws
    // LogicError "Detached accessor" on a detached group before changing
    // anything, except schema_from_group (an empty schema) and is_empty
    // (true).
    static TableRef table_for_object_type(Group& group, StringData object_type);
    // Valid while the group stays attached; null when the type has no table.
    static const Table* table_for_object_type(const Group& group, StringData object_type);
    static void create_metadata_tables(Group& group);
    static uint64_t get_schema_version(const Group& group);
    static void set_schema_version(Group& group, uint64_t version);
    static StringData get_primary_key_for_object(const Group& group, StringData object_type);
    static void set_primary_key_for_object(Group& group, StringData object_type, StringData primary_key);
    static Schema schema_from_group(const Group& group);
    // The type's table, holding its key column when it has a primary key;
    // an existing table is returned unchanged.
    static TableRef create_table(Group& group, const ObjectSchema& object_schema);
    static void add_initial_columns(Group& group, const ObjectSchema& object_schema);
    static void add_column(Group& group, Table& table, const Property& property, size_t column);
    // Both replace the property's column with one of the other optionality
    // and carry every object's value over, lists included; a null made
    // required becomes the type's default.
    static void make_property_optional(Group& group, Table& table, Property property);
    static void make_property_required(Group& group, Table& table, Property property);
    static void set_schema_columns(const Group& group, Schema& schema);
    static void validate_primary_column_uniqueness(const Group& group, StringData object_type,
                                                   StringData primary_property);
    static void validate_primary_column_uniqueness(const Group& group);
    static void delete_data_for_object(Group& group, StringData object_type);
    static bool is_empty(const Group& group);
    // The role "__User:<user id>" of a query-based file, given to that user
    // when the file has no such role yet.
    static void ensure_private_role(Group& group, StringData user_id);

    // Brings the file's tables in line with `target_schema` inside the
    // caller's write transaction, and fills in the target's column indexes.
    // `changes` is what comparing the file's schema with the target gave.
    // The schema mode and the file's version pick how: new types and
    // properties only (Additive), everything at once (a file without a
    // version), through the migration function alone (Manual), new types and
    // index changes only (same version), or with a migration function that
    // sees removed columns still present and added ones already there. On
    // any exception, the migration function's included, the caller rolls
    // back.
    static void apply_schema_changes(Group& group, uint64_t schema_version, Schema& target_schema,
                                     uint64_t target_schema_version, SchemaMode mode,
                                     const std::vector<SchemaChange>& changes,
                                     util::Optional<std::string> sync_user_id = util::none,
                                     std::function<void()> migration_function = {});
};

// A file whose schema differs from the one asked for where only a migration
// may change it.
class SchemaMismatchException : public std::logic_error {
public:
    explicit SchemaMismatchException(const std::vector<std::string>& descriptions);
};

// Changes refused by an additive-only or read-only handle.
class InvalidSchemaChangeException : public std::logic_error {
public:
    explicit InvalidSchemaChangeException(const std::vector<std::string>& descriptions);
};

// Changes another writer made to an open file that this handle cannot follow.
class InvalidExternalSchemaChangeException : public std::logic_error {
public:
    explicit InvalidExternalSchemaChangeException(const std::vector<std::string>& descriptions);
};

class InvalidSchemaVersionException : public std::logic_error {
public:
    InvalidSchemaVersionException(uint64_t old_version, uint64_t new_version);

    uint64_t old_version() const noexcept
    {
        return m_old_version;
    }
    uint64_t new_version() const noexcept
    {
        return m_new_version;
    }

private:
    uint64_t m_old_version;
    uint64_t m_new_version;
};

// Two objects of a type share a primary-key value once a migration is done.
class DuplicatePrimaryKeyValueException : public std::logic_error {
public:
    DuplicatePrimaryKeyValueException(std::string object_type, std::string property);

    const std::string& object_type() const noexcept
    {
        return m_object_type;
    }
    const std::string& property() const noexcept
    {
        return m_property;
    }

private:
    std::string m_object_type;
    std::string m_property;
};

} // namespace tessel

#endif // TESSEL_OBJECT_STORE_OBJECT_STORE_HPP
