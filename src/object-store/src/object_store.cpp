/*
 * Keeps typed object schemas in a group of tables: one "class_" table per object type, a "pk"
 * table naming each type's key property and a "metadata" table holding the schema version.
 * apply_schema_changes drives a schema update: it picks a path by mode and version, and
 * apply_changes then walks the change list once or twice with a Step saying what to do with each
 * kind. Column positions in a Property are a cache of the file's layout, so set_schema_columns has
 * to refresh them after columns have moved. The verify functions only judge a change list and
 * write nothing.
 */
#include <object_store.hpp>

#include <object_schema.hpp>
#include <schema.hpp>
#include <sync/partial_sync.hpp>
#include <sync/permissions.hpp>

#include <tessel/descriptor.hpp>
#include <tessel/exceptions.hpp>
#include <tessel/group.hpp>
#include <tessel/sync/object.hpp>
#include <tessel/table.hpp>
#include <tessel/table_view.hpp>
#include <tessel/util/assert.hpp>
#include <tessel/util/to_string.hpp>

#include <initializer_list>

namespace tessel {

namespace {

using Kind = SchemaChange::Kind;

// Marks the tables that hold objects: type "Dog" lives in table "class_Dog". Tables without the
// prefix, such as "pk" and "metadata", are passed over when the group is read as a schema.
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

// Puts each description on its own line under the header: header "H" with "a" and "b" gives "H\n-
// a\n- b".
std::string list_message(const char* header, const std::vector<std::string>& descriptions)
{
    std::string message = header;
    for (const std::string& description : descriptions) {
        message += "\n- ";
        message += description;
    }
    return message;
}

// These positions must match the order in which create_metadata_tables adds its columns, because
// the records are read by position and not by column name.
constexpr size_t c_versionColumnIndex = 0;
constexpr size_t c_primaryKeyObjectClassColumnIndex = 0;
constexpr size_t c_primaryKeyPropertyNameColumnIndex = 1;
const char c_metadataTableName[] = "metadata";
const char c_primaryKeyTableName[] = "pk";

// Guards the functions that need a live group. schema_from_group and is_empty do not use it: they
// answer a detached group as an empty one.
void check_attached(const Group& group)
{
    if (!group.is_attached())
        throw LogicError(LogicError::detached_accessor);
}

// Reads only make accessors, which the group caches; the tables themselves
// stay as they are.
Table* find_table(const Group& group, StringData name)
{
    return const_cast<Group&>(group).get_table_by_name(name);
}

// Maps the base type alone; array and nullable flags are dropped here, so the caller passes them
// on separately. Object is refused because a link column also needs a target table, which
// add_column supplies.
DataType to_core_type(PropertyType type)
{
    TESSEL_ASSERT(base_type(type) != PropertyType::Object);
    TESSEL_ASSERT(base_type(type) != PropertyType::Any);
    switch (base_type(type)) {
        case PropertyType::Int:
            return type_Int;
        case PropertyType::Bool:
            return type_Bool;
        case PropertyType::String:
            return type_String;
        case PropertyType::Data:
            return type_Binary;
        case PropertyType::Date:
            return type_Timestamp;
        case PropertyType::Float:
            return type_Float;
        case PropertyType::Double:
            return type_Double;
        default:
            TESSEL_UNREACHABLE();
    }
}

// Gives npos when the type has no key record, which is how a type without a primary key is
// represented.
size_t find_pk_row(const Table& pk_table, StringData object_type)
{
    return pk_table.find_first_string(c_primaryKeyObjectClassColumnIndex, object_type);
}

// Integer and bool cells of either optionality; a null reads as 0.
int64_t int_value(const Table& table, size_t col, size_t row)
{
    // A nullable column is read through Optional and a required one through the plain getter, so
    // optionality has to be settled before the column type. copy_value handles nulls before it
    // calls this; the fallback to 0 serves get_schema_version.
    if (!table.is_nullable(col))
        return table.get_column_type(col) == type_Bool ? int64_t(table.get_bool(col, row)) : table.get_int(col, row);
    if (table.get_column_type(col) == type_Bool)
        return int64_t(table.get<util::Optional<bool>>(col, row).value_or(false));
    return table.get<util::Optional<int64_t>>(col, row).value_or(0);
}

// Copies one value between two columns of one base type, which may differ
// in optionality: a null bound for a required column becomes the type's
// default.
void copy_value(const Table& from, size_t from_col, size_t from_row, Table& to, size_t to_col, size_t to_row,
                PropertyType base)
{
    // Null is settled first, so the switch further down reads real values only. With an Int column
    // of null and 7 made required, the rows become 0 and 7; made optional, a column of 0 and 7
    // keeps both, and the 0 does not turn into null.
    if (from.is_nullable(from_col) && from.is_null(from_col, from_row)) {
        if (to.is_nullable(to_col)) {
            to.set_null(to_col, to_row);
            return;
        }
        switch (base) {
            case PropertyType::Int:
                to.set_int(to_col, to_row, 0);
                break;
            case PropertyType::Bool:
                to.set_bool(to_col, to_row, false);
                break;
            case PropertyType::String:
                to.set_string(to_col, to_row, StringData(""));
                break;
            case PropertyType::Data:
                to.set_binary(to_col, to_row, BinaryData("", 0));
                break;
            case PropertyType::Date:
                to.set_timestamp(to_col, to_row, Timestamp(0, 0));
                break;
            case PropertyType::Float:
                to.set_float(to_col, to_row, 0);
                break;
            case PropertyType::Double:
                to.set_double(to_col, to_row, 0);
                break;
            default:
                TESSEL_UNREACHABLE();
        }
        return;
    }
    switch (base) {
        case PropertyType::Int:
            to.set_int(to_col, to_row, int_value(from, from_col, from_row));
            break;
        case PropertyType::Bool:
            to.set_bool(to_col, to_row, int_value(from, from_col, from_row) != 0);
            break;
        case PropertyType::String: {
            // Held apart from the column it came from while the other grows.
            const std::string value(from.get_string(from_col, from_row));
            to.set_string(to_col, to_row, StringData(value));
            break;
        }
        case PropertyType::Data: {
            const BinaryData data = from.get_binary(from_col, from_row);
            // The bytes are copied out before the write, as for strings. An empty value may come
            // with a null data pointer, which std::string must not be given, so "" stands in for
            // it; the value written then has a non-null pointer and length 0.
            const std::string value(data.data() ? data.data() : "", data.size());
            to.set_binary(to_col, to_row, BinaryData(value.data(), value.size()));
            break;
        }
        case PropertyType::Date:
            to.set_timestamp(to_col, to_row, from.get_timestamp(from_col, from_row));
            break;
        case PropertyType::Float:
            to.set_float(to_col, to_row, from.get_float(from_col, from_row));
            break;
        case PropertyType::Double:
            to.set_double(to_col, to_row, from.get_double(from_col, from_row));
            break;
        default:
            TESSEL_UNREACHABLE();
    }
}

// Puts a column of the other optionality in place of the property's column,
// carrying every object's value (and every list's contents) over. The column
// keeps the search index it has now: a change list may have added or removed
// it since the property was read from the file.
void replace_column(Group& group, Table& table, Property& property)
{
    // add_column inserts at the property's own position and pushes the old column one to the
    // right. For a property at column 2 the new column is 2 and the old one 3 while values are
    // copied; removing 3 then leaves later columns where they were.
    const size_t new_col = property.table_column;
    const size_t old_col = new_col + 1;
    property.is_primary = false;
    // Must be asked before add_column: until then new_col is still the old column, afterwards it
    // is the fresh one. The answer goes into is_indexed for add_column's requires_index() test,
    // with is_primary cleared so that the key flag does not decide it. Lists get no index.
    property.is_indexed = !is_array(property.type) && table.has_search_index(new_col);
    ObjectStore::add_column(group, table, property, new_col);
    const PropertyType base = base_type(property.type);
    if (base != PropertyType::Object && base != PropertyType::Any && base != PropertyType::LinkingObjects) {
        for (size_t row = 0, n = table.size(); row < n; ++row) {
            if (is_array(property.type)) {
                // A list is a subtable of one column in each object's row. The new list starts
                // empty, so it is given as many rows as the old one before its elements are copied
                // one by one from column 0 to column 0.
                TableRef from = table.get_subtable(old_col, row);
                TableRef to = table.get_subtable(new_col, row);
                const size_t count = from->size();
                if (count == 0)
                    continue;
                to->add_empty_row(count);
                for (size_t i = 0; i < count; ++i)
                    copy_value(*from, 0, i, *to, 0, i, base);
            }
            else {
                copy_value(table, old_col, row, table, new_col, row, base);
            }
        }
    }
    // Only now may the old column go, since the loop above reads from it.
    table.remove_column(old_col);
}

// The step of a schema application that a change list is applied for; each
// step does its own part of every kind of change.
enum class Step {
    // Tables, columns and index changes are applied; nothing is dropped or retyped, and key
    // changes are left alone.
    Additive,
    // The file had no version yet: every change is made in one pass, old columns are dropped at
    // once and no migration function runs.
    Initial,
    // Only tables, their first columns and indexes may change; the other kinds are collected as
    // mismatches, except a removed table, which is ignored.
    SameVersion,
    // New and retyped columns are put in place, while columns due for removal stay readable.
    BeforeMigration,
    // Drops the columns kept for the migration function and checks changed keys for duplicates.
    AfterMigration,
};

// Finds the tables of a change list's types; consecutive changes of one
// type share one lookup.
class TableLookup {
public:
    explicit TableLookup(Group& group) noexcept
        : m_group(group)
    {
    }

    Table& operator()(const ObjectSchema& object_schema)
    {
        if (&object_schema != m_current_object) {
            m_current_table = ObjectStore::table_for_object_type(m_group, object_schema.name);
            m_current_object = &object_schema;
        }
        // The type's table must exist by the time one of its columns or indexes is changed.
        TESSEL_ASSERT(m_current_table);
        return *m_current_table;
    }

private:
    Group& m_group;
    const ObjectSchema* m_current_object = nullptr;
    TableRef m_current_table;
};

// A column of the property's new type takes the old column's place: the
// values go, the position stays, so the column indexes of the changes after
// it hold.
void replace_property_column(Group& group, Table& table, const Property& old_property,
                             const Property& new_property)
{
    ObjectStore::add_column(group, table, new_property, old_property.table_column);
    table.remove_column(old_property.table_column + 1);
}

// Applies `changes` in list order as `step` wants them. After a migration,
// `old_schema` (the file's schema before any change, empty when there was no
// migration function) tells renamed properties from ones that never existed,
// and `reread` says the list was made after the migration function, so that
// types it removed get their columns back. In the same-version step the
// changes that need a migration are only described, in `mismatches`.
void apply_changes(Group& group, const std::vector<SchemaChange>& changes, Step step,
                   const Schema& old_schema = {}, bool reread = false,
                   std::vector<std::string>* mismatches = nullptr)
{
    TableLookup table(group);
    // The two steps in which columns may be retyped and keys rewritten. They are not repeated in
    // AfterMigration, where doing so would wipe values the migration function had just filled in.
    const bool migrating = step == Step::Initial || step == Step::BeforeMigration;
    // True only in the same-version step, where it records the change and tells the caller to skip
    // it; `mismatches` must be non-null for that step. The kinds that call this are the same ones
    // needs_migration lists, and the two have to be kept in agreement.
    auto mismatch = [&](const SchemaChange& change) {
        if (step != Step::SameVersion)
            return false;
        mismatches->push_back(change.description());
        return true;
    };

    for (const SchemaChange& change : changes) {
        const ObjectSchema& type = *change.object;
        switch (change.kind) {
            // Runs in every step. Without a migration function one list is applied twice, so
            // create_table is called again for a table that the first pass made and has to accept
            // one that exists.
            case Kind::AddTable:
                ObjectStore::create_table(group, type);
                break;
            // The table and its objects stay in the file; a type missing from the target schema is
            // not a reason to delete data.
            case Kind::RemoveTable:
                break;
            // With the same list applied a second time these columns exist already, so
            // AfterMigration skips them. A reread list describes the file as it is now, and a type
            // that still appears here does lack its columns.
            case Kind::AddInitialProperties:
                if (step != Step::AfterMigration || reread)
                    ObjectStore::add_initial_columns(group, type);
                break;
            case Kind::AddProperty:
                if (!mismatch(change) && step != Step::AfterMigration) {
                    // New columns go at the end of the table, so the positions held by later
                    // changes in the list stay right.
                    Table& t = table(type);
                    ObjectStore::add_column(group, t, *change.property, t.get_column_count());
                }
                break;
            case Kind::RemoveProperty:
                if (mismatch(change))
                    break;
                // Take a file with "age" and a target with "years": "years" is added before the
                // migration, the function copies the values, and "age" then turns up here, is
                // found in `old_schema` and is removed. A leftover column that `old_schema` does
                // not know throws instead. With an empty `old_schema` the check is skipped.
                if (step == Step::AfterMigration && !old_schema.empty()) {
                    auto old_type = old_schema.find(type.name);
                    if (old_type == old_schema.end() || !old_type->property_for_name(change.property->name))
                        throw std::logic_error(util::format("Renamed property '%1.%2' does not exist.", type.name,
                                                            change.property->name));
                }
                // Before a migration the column stays for the migration
                // function to read; additively it stays for good.
                if (step == Step::Initial || step == Step::AfterMigration)
                    table(type).remove_column(change.property->table_column);
                break;
            case Kind::ChangePropertyType:
                if (!mismatch(change) && migrating)
                    replace_property_column(group, table(type), *change.property, *change.new_property);
                break;
            case Kind::MakePropertyNullable:
                if (!mismatch(change) && migrating)
                    ObjectStore::make_property_optional(group, table(type), *change.property);
                break;
            case Kind::MakePropertyRequired:
                if (!mismatch(change) && migrating)
                    ObjectStore::make_property_required(group, table(type), *change.property);
                break;
            case Kind::AddIndex:
                table(type).add_search_index(change.property->table_column);
                break;
            case Kind::RemoveIndex:
                table(type).remove_search_index(change.property->table_column);
                break;
            case Kind::ChangePrimaryKey:
                if (mismatch(change))
                    break;
                if (migrating) {
                    // A null property means that the type no longer has a key, and the empty name
                    // makes set_primary_key_for_object delete the record.
                    ObjectStore::set_primary_key_for_object(
                        group, type.name, change.property ? StringData(change.property->name) : StringData(""));
                }
                else if (step == Step::AfterMigration && change.property) {
                    // Checked only after the migration, so that the migration function has its
                    // chance to make the new key's values unique. A dropped key leaves nothing to
                    // check.
                    ObjectStore::validate_primary_column_uniqueness(group, type.name, change.property->name);
                }
                break;
        }
    }
}

} // namespace

std::string ObjectStore::table_name_for_object_type(StringData object_type)
{
    std::string name(class_prefix);
    name.append(object_type.data(), object_type.size());
    return name;
}

// The result is a view into `table_name`, not a copy, and lasts no longer than the caller's
// string. "class_Dog" gives "Dog"; "pk" gives an empty result, and so does the bare prefix, which
// is why callers test the size.
StringData ObjectStore::object_type_for_table_name(StringData table_name) noexcept
{
    const std::string_view name = table_name;
    if (name.size() >= class_prefix.size() && name.compare(0, class_prefix.size(), class_prefix) == 0)
        return StringData(name.substr(class_prefix.size()));
    return StringData();
}

TableRef ObjectStore::table_for_object_type(Group& group, StringData object_type)
{
    check_attached(group);
    return group.get_table(StringData(table_name_for_object_type(object_type)));
}

const Table* ObjectStore::table_for_object_type(const Group& group, StringData object_type)
{
    check_attached(group);
    return find_table(group, StringData(table_name_for_object_type(object_type)));
}

// May be called on any file, new or old: each part is added only if it is absent. A column count
// of 0 marks a table that has just been made, so an existing version is not overwritten.
void ObjectStore::create_metadata_tables(Group& group)
{
    check_attached(group);
    TableRef pk_table = group.get_or_add_table(c_primaryKeyTableName);
    TableRef metadata_table = group.get_or_add_table(c_metadataTableName);

    if (metadata_table->get_column_count() == 0) {
        metadata_table->add_column(type_Int, "version");
        metadata_table->add_empty_row();
        // The version is unsigned but the column is signed, so the marker is cast on the way in
        // and get_schema_version casts it back; set_schema_version does the same for ordinary
        // versions.
        metadata_table->set_int(c_versionColumnIndex, 0, int64_t(NotVersioned));
    }
    if (pk_table->get_column_count() == 0) {
        pk_table->add_column(type_String, "pk_table");
        pk_table->add_column(type_String, "pk_property");
    }
    if (!pk_table->has_search_index(c_primaryKeyObjectClassColumnIndex))
        pk_table->add_search_index(c_primaryKeyObjectClassColumnIndex);
}

// A file whose metadata table is absent or has no columns counts as never versioned, so this works
// before create_metadata_tables has run. Once the column exists, row 0 must too;
// create_metadata_tables adds both together.
uint64_t ObjectStore::get_schema_version(const Group& group)
{
    check_attached(group);
    const Table* table = find_table(group, c_metadataTableName);
    if (!table || table->get_column_count() == 0)
        return NotVersioned;
    // An old file's nullable column reads a null as 0.
    return uint64_t(int_value(*table, c_versionColumnIndex, 0));
}

void ObjectStore::set_schema_version(Group& group, uint64_t version)
{
    check_attached(group);
    create_metadata_tables(group);
    TableRef table = group.get_table(c_metadataTableName);
    table->set_int(c_versionColumnIndex, 0, int64_t(version));
}

// An empty result covers a file without key records as well as a type without a key. StringData is
// a view, so take a copy before changing the pk table if the name is needed afterwards.
StringData ObjectStore::get_primary_key_for_object(const Group& group, StringData object_type)
{
    check_attached(group);
    const Table* table = find_table(group, c_primaryKeyTableName);
    if (!table || table->get_column_count() < 2)
        return StringData("");
    const size_t row = find_pk_row(*table, object_type);
    if (row == npos)
        return StringData("");
    return table->get_string(c_primaryKeyPropertyNameColumnIndex, row);
}

// Covers insert, update and delete of a type's record: an empty `primary_key` deletes it, or does
// nothing if there is none. The pk table must exist already, so create_metadata_tables has to come
// first. Only the record changes here, not the columns or values of the type's table.
void ObjectStore::set_primary_key_for_object(Group& group, StringData object_type, StringData primary_key)
{
    check_attached(group);
    TableRef table = group.get_table(c_primaryKeyTableName);
    TESSEL_ASSERT(table);
    size_t row = find_pk_row(*table, object_type);

    // A synchronised file's sync layer keeps these records; they can only be
    // confirmed here.
    if (sync::has_object_ids(group)) {
        if (primary_key.size()) {
            TESSEL_ASSERT(row != not_found);
            TESSEL_ASSERT(table->get_string(c_primaryKeyPropertyNameColumnIndex, row) == primary_key);
        }
        else {
            TESSEL_ASSERT(row == not_found);
        }
        return;
    }

    if (row == npos) {
        if (primary_key.size() == 0)
            return;
        row = table->add_empty_row();
        // The row is taken from the return value rather than from add_empty_row, so the property
        // name is written to whichever row set_string_unique settled on.
        row = table->set_string_unique(c_primaryKeyObjectClassColumnIndex, row, object_type);
        table->set_string(c_primaryKeyPropertyNameColumnIndex, row, primary_key);
        return;
    }
    if (primary_key.size() == 0)
        table->remove(row);
    else
        table->set_string(c_primaryKeyPropertyNameColumnIndex, row, primary_key);
}

// Builds the schema from the tables alone, in group order, and passes each type its table index.
// Tables without the class prefix come back with an empty type name and are left out.
Schema ObjectStore::schema_from_group(const Group& group)
{
    std::vector<ObjectSchema> types;
    if (!group.is_attached())
        return Schema();
    for (size_t i = 0, n = group.size(); i < n; ++i) {
        const StringData object_type = object_type_for_table_name(group.get_table_name(i));
        if (object_type.size() > 0)
            types.emplace_back(group, std::string_view(object_type), i);
    }
    return Schema(std::move(types));
}

TableRef ObjectStore::create_table(Group& group, const ObjectSchema& object_schema)
{
    check_attached(group);
    const std::string name = table_name_for_object_type(object_schema.name);
    // The key column is created together with the table, with its type and optionality. A type
    // with no key, or one whose key name matches no property, gets a plain table.
    const Property* primary =
        object_schema.primary_key.empty() ? nullptr : object_schema.property_for_name(object_schema.primary_key);
    if (primary)
        return sync::create_table_with_primary_key(group, StringData(name), to_core_type(primary->type),
                                                   StringData(primary->name), is_nullable(primary->type));
    return sync::create_table(group, StringData(name));
}

void ObjectStore::add_initial_columns(Group& group, const ObjectSchema& object_schema)
{
    check_attached(group);
    TableRef table = table_for_object_type(group, object_schema.name);
    TESSEL_ASSERT(table);
    for (const Property& property : object_schema.persisted_properties) {
        // The key column came with the table.
        if (property.is_primary || property.name == object_schema.primary_key)
            continue;
        add_column(group, *table, property, table->get_column_count());
    }
}

// Inserts at `column`, shifting any columns from there to the right; callers that replace a column
// rely on this. Linking objects are refused because they are computed from links elsewhere and
// have no column of their own.
void ObjectStore::add_column(Group& group, Table& table, const Property& property, size_t column)
{
    check_attached(group);
    TESSEL_ASSERT(property.type != PropertyType::LinkingObjects);
    const StringData name(property.name);
    if (base_type(property.type) == PropertyType::Object) {
        TableRef link_table = table_for_object_type(group, property.object_type);
        // The target type's table must exist before a link column is made, so in a change list the
        // tables have to come before the columns that link to them.
        TESSEL_ASSERT(link_table);
        table.insert_column_link(column, is_array(property.type) ? type_LinkList : type_Link, name, *link_table,
                                 link_Weak);
    }
    else if (is_array(property.type)) {
        // A list of plain values is a table column whose subtables have one column at position 0,
        // where copying looks for it. Nullability belongs to the elements and so goes on that
        // inner column; the list itself is not nullable.
        DescriptorRef values;
        table.insert_column(column, type_Table, name, false, &values);
        values->insert_column(0, to_core_type(property.type), "!ARRAY_VALUE", nullptr, is_nullable(property.type));
    }
    else {
        table.insert_column(column, to_core_type(property.type), name, is_nullable(property.type));
        if (property.requires_index())
            table.add_search_index(column);
    }
}

// `property` is taken by value, so setting the flag and the changes made in replace_column do not
// reach the caller's schema or change list.
void ObjectStore::make_property_optional(Group& group, Table& table, Property property)
{
    check_attached(group);
    property.type |= PropertyType::Nullable;
    replace_column(group, table, property);
}

void ObjectStore::make_property_required(Group& group, Table& table, Property property)
{
    check_attached(group);
    // Clears only the nullable flag and keeps the others, so a list of optional values becomes a
    // list of required ones. Nulls turn into defaults, which can make key values collide;
    // apply_schema_changes checks the keys once the migration is done.
    property.type &= ~PropertyType::Nullable;
    replace_column(group, table, property);
}

// Looks the positions up by name. A type without a table keeps the positions it had, and a
// property without a column gets npos, so call this again once the columns are there.
void ObjectStore::set_schema_columns(const Group& group, Schema& schema)
{
    check_attached(group);
    for (ObjectSchema& object_schema : schema) {
        const Table* table = table_for_object_type(group, object_schema.name);
        if (!table)
            continue;
        for (Property& property : object_schema.persisted_properties)
            property.table_column = table->get_column_index(StringData(property.name));
    }
}

void ObjectStore::validate_primary_column_uniqueness(const Group& group, StringData object_type,
                                                     StringData primary_property)
{
    check_attached(group);
    const Table* table = table_for_object_type(group, object_type);
    TESSEL_ASSERT(table);
    const size_t col = table->get_column_index(primary_property);
    TESSEL_ASSERT(col != npos);
    // The key's search index lists each value once, so the distinct view is
    // as long as the table exactly when no two objects share a key.
    const bool duplicates = const_cast<Table*>(table)->get_distinct_view(col).size() != table->size();
    // Keys 1, 1 and 2 give a distinct view of 2 rows against a table of 3, so this throws; an
    // empty table compares 0 with 0 and passes.
    if (duplicates)
        throw DuplicatePrimaryKeyValueException(std::string(object_type), std::string(primary_property));
}

void ObjectStore::validate_primary_column_uniqueness(const Group& group)
{
    check_attached(group);
    const Table* pk_table = find_table(group, c_primaryKeyTableName);
    if (!pk_table)
        return;
    // Each record must name a type whose table and key column exist, since the check it calls
    // asserts both. delete_data_for_object therefore clears the record along with the table.
    for (size_t row = 0, n = pk_table->size(); row < n; ++row) {
        validate_primary_column_uniqueness(group, pk_table->get_string(c_primaryKeyObjectClassColumnIndex, row),
                                           pk_table->get_string(c_primaryKeyPropertyNameColumnIndex, row));
    }
}

void ObjectStore::delete_data_for_object(Group& group, StringData object_type)
{
    check_attached(group);
    const std::string name = table_name_for_object_type(object_type);
    if (!group.has_table(StringData(name)))
        return;
    group.remove_table(StringData(name));
    // The pk table is looked for first because set_primary_key_for_object asserts that it exists.
    if (group.has_table(c_primaryKeyTableName))
        set_primary_key_for_object(group, object_type, StringData(""));
}

// True when no table of the app's own types has a row; tables may exist and still count as empty.
// A row in "class___Role" is ignored because its type name starts with "__", while one row in
// "class_Dog" gives false.
bool ObjectStore::is_empty(const Group& group)
{
    if (!group.is_attached())
        return true;
    for (size_t i = 0, n = group.size(); i < n; ++i) {
        const StringData object_type = object_type_for_table_name(group.get_table_name(i));
        // The permission types of query-based synchronisation never count.
        if (object_type.size() == 0 || std::string_view(object_type).substr(0, 2) == "__")
            continue;
        if (!const_cast<Group&>(group).get_table_accessor(i)->is_empty())
            return false;
    }
    return true;
}

// Gives a user a role of their own, named after the id: user "abc" gets "__User:abc". The role and
// user tables must exist, otherwise the process is terminated, so the basic permissions have to be
// set up first. If the role is already there, nothing is written, the user's link included.
void ObjectStore::ensure_private_role(Group& group, StringData user_id)
{
    check_attached(group);
    const std::string role_name = util::format("__User:%1", user_id);
    auto existing = [&](StringData object_type) {
        TableRef table = table_for_object_type(group, object_type);
        if (!table)
            TESSEL_TERMINATE("Assertion failed: is_attached()");
        return table;
    };

    TableRef roles = existing("__Role");
    if (roles->find_first_string(roles->get_column_index("name"), role_name) != npos)
        return;

    sync::add_user_to_role(group, user_id, role_name);
    // Looked up afresh because add_user_to_role has changed the group since. The role it made and
    // the user's row then supply the two row numbers for the link.
    roles = existing("__Role");
    const size_t role = roles->find_first_string(roles->get_column_index("name"), role_name);
    TableRef users = existing("__User");
    const size_t user = users->find_first_string(users->get_column_index("id"), user_id);
    users->set_link(users->get_column_index("role"), user, role);
}

void ObjectStore::apply_schema_changes(Group& group, uint64_t schema_version, Schema& target_schema,
                                       uint64_t target_schema_version, SchemaMode mode,
                                       const std::vector<SchemaChange>& changes,
                                       util::Optional<std::string> sync_user_id,
                                       std::function<void()> migration_function)
{
    // Comes before any change because set_primary_key_for_object, reached through a key change,
    // asserts that the pk table exists.
    create_metadata_tables(group);

    if (mode == SchemaMode::Additive) {
        // Type, optionality and key changes are passed over here without an error;
        // verify_valid_additive_changes is what turns them into an exception.
        apply_changes(group, changes, Step::Additive);
        // The version only moves up: a file at 5 opened with target 3 stays at 5, while one at 2
        // goes to 3. NotVersioned is tested by itself, so the result does not depend on how that
        // marker compares with a real version.
        if (schema_version == NotVersioned || schema_version < target_schema_version)
            set_schema_version(group, target_schema_version);

        if (sync_user_id) {
            const StringData user_id(*sync_user_id);
            // The order matters: ensure_private_role terminates without the role and user tables,
            // so it follows the permission set-up. Class permissions are given only to types that
            // this list adds, so those of existing types are not reset on each call.
            partial_sync::ensure_result_sets_table(group);
            sync::set_up_basic_permissions(group, true);
            sync::add_user_to_role(group, user_id, "everyone");
            ensure_private_role(group, user_id);
            for (const SchemaChange& change : changes) {
                if (change.kind == Kind::AddTable)
                    sync::set_class_permissions_for_role(group, change.object->name, "everyone", 127);
            }
        }
        set_schema_columns(group, target_schema);
        return;
    }

    if (schema_version == NotVersioned) {
        apply_changes(group, changes, Step::Initial);
        set_schema_version(group, target_schema_version);
        set_schema_columns(group, target_schema);
        return;
    }

    if (mode == SchemaMode::Manual) {
        // The migration function makes every change itself; what it leaves
        // undone is an error, not something to apply.
        set_schema_columns(group, target_schema);
        if (migration_function)
            migration_function();
        // The group is read again rather than trusting `changes`, which describes the file before
        // the function ran. An index that is missing or left over counts as an error here too.
        verify_no_migration_required(schema_from_group(group).compare(target_schema));
        validate_primary_column_uniqueness(group);
        set_schema_columns(group, target_schema);
        set_schema_version(group, target_schema_version);
        return;
    }

    if (schema_version == target_schema_version) {
        std::vector<std::string> mismatches;
        apply_changes(group, changes, Step::SameVersion, {}, false, &mismatches);
        // Thrown after the whole list has been walked, so all mismatches are named together.
        // Tables and indexes from the same list have been changed by then, and undoing them is
        // left to the caller's transaction.
        if (!mismatches.empty())
            throw SchemaMismatchException(mismatches);
        set_schema_columns(group, target_schema);
        return;
    }

    // Must be read before the first pass, which adds the target's new columns; taken later, it
    // could no longer tell which properties the file started with.
    const Schema old_schema = schema_from_group(group);
    apply_changes(group, changes, Step::BeforeMigration);
    if (migration_function) {
        // The first pass has just added and replaced columns, so the target schema needs its
        // positions before the migration function works with it.
        set_schema_columns(group, target_schema);
        migration_function();
        // The migration function may have changed the tables in any way; what
        // is left to do is what the file now lacks.
        const Schema migrated = schema_from_group(group);
        // Only a reread list can restore the first columns of a type that the function deleted,
        // hence the last argument.
        apply_changes(group, migrated.compare(target_schema), Step::AfterMigration, old_schema, true);
        validate_primary_column_uniqueness(group);
    }
    else {
        apply_changes(group, changes, Step::AfterMigration);
        // A key column whose type changed holds the default everywhere, and a
        // key made required holds the default for its null: neither is a
        // change of key, so only a check of every key tells of duplicates.
        validate_primary_column_uniqueness(group);
    }
    // Written only after the key checks have passed, so a migration that throws does not record
    // the new version.
    set_schema_version(group, target_schema_version);
    set_schema_columns(group, target_schema);
}

// New or removed tables and index changes are not listed, because they can be made without
// touching the values of existing objects.
bool ObjectStore::needs_migration(const std::vector<SchemaChange>& changes)
{
    for (const SchemaChange& change : changes) {
        if (is_any_of(change.kind, {Kind::AddProperty, Kind::RemoveProperty, Kind::ChangePropertyType,
                                    Kind::MakePropertyNullable, Kind::MakePropertyRequired, Kind::ChangePrimaryKey}))
            return true;
    }
    return false;
}

// Ignores RemoveTable, so a file may hold types the target does not mention. Used after a manual
// migration to prove that the file matches.
void ObjectStore::verify_no_migration_required(const std::vector<SchemaChange>& changes)
{
    throw_if_any<SchemaMismatchException>(
        changes, {Kind::AddTable, Kind::AddProperty, Kind::RemoveProperty, Kind::ChangePropertyType,
                  Kind::MakePropertyNullable, Kind::MakePropertyRequired, Kind::AddIndex, Kind::RemoveIndex,
                  Kind::ChangePrimaryKey});
}

// Throws if any change is forbidden, before it looks for work; otherwise returns whether something
// has to be written. Removed tables and properties neither throw nor count as work, since additive
// mode leaves them in the file. Index changes count only with `update_indexes`.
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

// Stricter about removals than the additive check: a table or column that disappears from under
// the running program is an error. Added tables, added properties and index changes are accepted.
void ObjectStore::verify_valid_external_changes(const std::vector<SchemaChange>& changes)
{
    throw_if_any<InvalidExternalSchemaChangeException>(
        changes, {Kind::RemoveTable, Kind::RemoveProperty, Kind::ChangePropertyType, Kind::MakePropertyNullable,
                  Kind::MakePropertyRequired, Kind::ChangePrimaryKey});
}

// A missing property is fatal because no column can be added to a read-only file. Missing tables,
// extra tables or properties and index differences pass.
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

// The arguments are old then new, but the message names the new one first: (5, 3) reads "Provided
// schema version 3 is less than last set version 5."
InvalidSchemaVersionException::InvalidSchemaVersionException(uint64_t old_version, uint64_t new_version)
    : std::logic_error(util::format("Provided schema version %1 is less than last set version %2.", new_version,
                                    old_version))
    , m_old_version(old_version)
    , m_new_version(new_version)
{
}

// The base class is initialised before the members, so the message is formatted from both strings
// before they are moved away.
DuplicatePrimaryKeyValueException::DuplicatePrimaryKeyValueException(std::string object_type, std::string property)
    : std::logic_error(util::format("Primary key property '%1.%2' has duplicate values after migration.",
                                    object_type, property))
    , m_object_type(std::move(object_type))
    , m_property(std::move(property))
{
}

} // namespace tessel
