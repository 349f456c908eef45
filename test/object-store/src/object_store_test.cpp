#include <object_store.hpp>

#include <schema.hpp>
#include <tessel/sync/object.hpp>

#include <tessel/descriptor.hpp>
#include <tessel/exceptions.hpp>
#include <tessel/group.hpp>
#include <tessel/group_shared.hpp>
#include <tessel/history.hpp>
#include <tessel/table.hpp>

#include <support/fatal_report.hpp>
#include <support/temp_dir.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

using namespace tessel;

namespace {

using Kind = SchemaChange::Kind;

TEST(ObjectStore, TableNamesMapToObjectTypesByTheClassPrefix)
{
    EXPECT_EQ(ObjectStore::table_name_for_object_type("Person"), "class_Person");
    EXPECT_EQ(ObjectStore::table_name_for_object_type(""), "class_");
    EXPECT_EQ(ObjectStore::table_name_for_object_type(StringData("a\0b", 3)), std::string("class_a\0b", 9));

    EXPECT_EQ(ObjectStore::object_type_for_table_name("class_Person"), "Person");
    EXPECT_EQ(ObjectStore::object_type_for_table_name("class___Role"), "__Role");
    const StringData bare = ObjectStore::object_type_for_table_name("class_");
    EXPECT_TRUE(bare.size() == 0 && !bare.is_null());
    for (const char* name : {"classPerson", "class", "metadata", "pk", "Class_Person", ""})
        EXPECT_TRUE(ObjectStore::object_type_for_table_name(name).is_null()) << name;
    EXPECT_TRUE(ObjectStore::object_type_for_table_name(StringData()).is_null());

    EXPECT_EQ(ObjectStore::NotVersioned, 18446744073709551615ull);
}

// One change of every kind over one pair of schemas, each described by its
// own line.
struct EveryKind {
    ObjectSchema type{"T", {Property("id", PropertyType::Int, true), Property("p", PropertyType::Int)}};
    ObjectSchema other{"U", {Property("q", PropertyType::Bool)}};
    Property new_p{"p", PropertyType::String};
    std::vector<SchemaChange> changes{
        {Kind::AddTable, &other},
        {Kind::RemoveTable, &other},
        {Kind::AddInitialProperties, &other},
        {Kind::AddProperty, &type, &type.persisted_properties[1]},
        {Kind::RemoveProperty, &type, &type.persisted_properties[1]},
        {Kind::ChangePropertyType, &type, &type.persisted_properties[1], &new_p},
        {Kind::MakePropertyNullable, &type, &type.persisted_properties[1]},
        {Kind::MakePropertyRequired, &type, &type.persisted_properties[1]},
        {Kind::AddIndex, &type, &type.persisted_properties[1]},
        {Kind::RemoveIndex, &type, &type.persisted_properties[1]},
        {Kind::ChangePrimaryKey, &type, nullptr},
    };

    // The whole list forwards and backwards, so the lines must follow the
    // list, not the kinds' numbers.
    std::vector<std::vector<SchemaChange>> orders() const
    {
        return {changes, std::vector<SchemaChange>(changes.rbegin(), changes.rend())};
    }
};

std::string expected_message(const char* header, const std::vector<SchemaChange>& changes,
                             const std::set<Kind>& reported)
{
    std::string message = header;
    for (const SchemaChange& change : changes) {
        if (reported.count(change.kind))
            message += "\n- " + change.description();
    }
    return message;
}

template <class Exception>
void expect_check(const std::function<void(const std::vector<SchemaChange>&)>& check, const char* header,
                  const std::set<Kind>& reported)
{
    static_assert(std::is_base_of_v<std::logic_error, Exception>);
    const EveryKind every;
    for (const auto& changes : every.orders()) {
        try {
            check(changes);
            ADD_FAILURE() << "nothing thrown";
        }
        catch (const Exception& e) {
            EXPECT_EQ(e.what(), expected_message(header, changes, reported));
        }
    }
    // A list of only the kinds it lets pass, and an empty one, throw nothing.
    for (const SchemaChange& change : every.changes) {
        if (!reported.count(change.kind)) {
            EXPECT_NO_THROW(check({change, change})) << int(change.kind);
        }
    }
    EXPECT_NO_THROW(check({}));
}

const char* const mismatch_header = "Migration is required due to the following errors:";
const char* const additive_header = "The following changes cannot be made in additive-only schema mode:";
const char* const external_header =
    "Unsupported schema changes were made by another client or process. For a synchronized Tessel, this may be due "
    "to the server reverting schema changes which the local user did not have permission to make.";

TEST(SchemaChecks, NoMigrationRequiredReportsAllButTableRemovalsAndNewColumns)
{
    expect_check<SchemaMismatchException>(
        ObjectStore::verify_no_migration_required, mismatch_header,
        {Kind::AddTable, Kind::AddProperty, Kind::RemoveProperty, Kind::ChangePropertyType, Kind::MakePropertyNullable,
         Kind::MakePropertyRequired, Kind::AddIndex, Kind::RemoveIndex, Kind::ChangePrimaryKey});
}

TEST(SchemaChecks, AdditiveChangesRefuseWhatAltersExistingColumns)
{
    expect_check<InvalidSchemaChangeException>(
        [](const std::vector<SchemaChange>& changes) { ObjectStore::verify_valid_additive_changes(changes, true); },
        additive_header,
        {Kind::ChangePropertyType, Kind::MakePropertyNullable, Kind::MakePropertyRequired, Kind::ChangePrimaryKey});
}

TEST(SchemaChecks, ExternalChangesAllowOnlyAdditionsAndIndexes)
{
    expect_check<InvalidExternalSchemaChangeException>(
        ObjectStore::verify_valid_external_changes, external_header,
        {Kind::RemoveTable, Kind::RemoveProperty, Kind::ChangePropertyType, Kind::MakePropertyNullable,
         Kind::MakePropertyRequired, Kind::ChangePrimaryKey});
}

TEST(SchemaChecks, ReadOnlyRefusesWhatItWouldHaveToWrite)
{
    expect_check<InvalidSchemaChangeException>(
        ObjectStore::verify_compatible_for_read_only, additive_header,
        {Kind::AddProperty, Kind::ChangePropertyType, Kind::MakePropertyNullable, Kind::MakePropertyRequired,
         Kind::ChangePrimaryKey});
}

TEST(SchemaChecks, AdditiveChangesSayWhetherAnythingIsToBeWritten)
{
    const EveryKind every;
    auto of = [&](std::initializer_list<Kind> kinds) {
        std::vector<SchemaChange> list;
        for (Kind kind : kinds)
            list.push_back(every.changes[size_t(kind)]);
        return list;
    };
    struct Case {
        std::vector<SchemaChange> changes;
        bool without_indexes;
        bool with_indexes;
    };
    const std::vector<Case> cases = {
        {{}, false, false},
        {of({Kind::AddIndex}), false, true},
        {of({Kind::RemoveIndex}), false, true},
        {of({Kind::RemoveProperty, Kind::AddProperty}), true, true},
        {of({Kind::AddTable}), true, true},
        {of({Kind::AddInitialProperties}), true, true},
        {of({Kind::RemoveTable, Kind::RemoveProperty}), false, false},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(ObjectStore::verify_valid_additive_changes(cases[i].changes), cases[i].without_indexes);
        EXPECT_EQ(ObjectStore::verify_valid_additive_changes(cases[i].changes, true), cases[i].with_indexes);
    }
}

TEST(SchemaChecks, NeedsMigrationForColumnAndKeyChanges)
{
    const EveryKind every;
    const std::set<Kind> migrating = {Kind::AddProperty,          Kind::RemoveProperty,       Kind::ChangePropertyType,
                                      Kind::MakePropertyNullable, Kind::MakePropertyRequired, Kind::ChangePrimaryKey};
    for (const SchemaChange& change : every.changes) {
        std::vector<SchemaChange> list = {every.changes[size_t(Kind::AddIndex)], change};
        EXPECT_EQ(ObjectStore::needs_migration(list), migrating.count(change.kind) == 1) << int(change.kind);
    }
    EXPECT_FALSE(ObjectStore::needs_migration({}));
}

TEST(SchemaChecks, ReadOnlyPassesAFileLackingAWholeType)
{
    const Schema file{ObjectSchema("A", {Property("x", PropertyType::Int)})};
    const Schema wanted{ObjectSchema("A", {Property("x", PropertyType::Int)}),
                        ObjectSchema("B", {Property("y", PropertyType::Int)})};
    EXPECT_NO_THROW(ObjectStore::verify_compatible_for_read_only(file.compare(wanted)));

    const Schema more{ObjectSchema("A", {Property("x", PropertyType::Int), Property("y", PropertyType::Int)})};
    try {
        ObjectStore::verify_compatible_for_read_only(file.compare(more));
        FAIL() << "nothing thrown";
    }
    catch (const InvalidSchemaChangeException& e) {
        EXPECT_STREQ(e.what(), "The following changes cannot be made in additive-only schema mode:\n"
                               "- Property 'A.y' has been added.");
    }
}

TEST(SchemaExceptions, VersionAndDuplicateKeyMessagesCarryTheirData)
{
    const InvalidSchemaVersionException lower(3, 2);
    EXPECT_STREQ(lower.what(), "Provided schema version 2 is less than last set version 3.");
    EXPECT_EQ(lower.old_version(), 3u);
    EXPECT_EQ(lower.new_version(), 2u);
    const InvalidSchemaVersionException higher(2, 3);
    EXPECT_STREQ(higher.what(), "Provided schema version 3 is less than last set version 2.");
    const InvalidSchemaVersionException unversioned(ObjectStore::NotVersioned, 0);
    EXPECT_STREQ(unversioned.what(), "Provided schema version 0 is less than last set version 18446744073709551615.");

    const DuplicatePrimaryKeyValueException duplicate("Person", "id");
    EXPECT_STREQ(duplicate.what(), "Primary key property 'Person.id' has duplicate values after migration.");
    EXPECT_EQ(duplicate.object_type(), "Person");
    EXPECT_EQ(duplicate.property(), "id");

    static_assert(std::is_base_of_v<std::logic_error, InvalidSchemaVersionException> &&
                  std::is_base_of_v<std::logic_error, DuplicatePrimaryKeyValueException> &&
                  std::is_base_of_v<std::logic_error, SchemaValidationException> &&
                  std::is_base_of_v<std::logic_error, ObjectSchemaValidationException>);
}

} // namespace

// ---------------------------------------------------------------------------
// The object store's tables in a file.

namespace tables {

using test::TempDir;

Property prop(std::string name, PropertyType type, bool primary = false, bool indexed = false)
{
    return Property(std::move(name), type, primary, indexed);
}

Property link(std::string name, PropertyType type, std::string target, std::string origin = {})
{
    return Property(std::move(name), type, std::move(target), std::move(origin));
}

// Creates every type's table, then every column, as a schema's first
// application does: links need their targets' tables first.
void create_all(Group& group, const Schema& schema)
{
    ObjectStore::create_metadata_tables(group);
    for (const ObjectSchema& type : schema)
        ObjectStore::create_table(group, type);
    for (const ObjectSchema& type : schema)
        ObjectStore::add_initial_columns(group, type);
}

Schema without_computed(Schema schema)
{
    for (ObjectSchema& type : schema)
        type.computed_properties.clear();
    return schema;
}

Schema every_property_kind()
{
    using T = PropertyType;
    std::vector<Property> all = {prop("pk", T::Int, true)};
    for (T base : {T::Int, T::Bool, T::String, T::Data, T::Date, T::Float, T::Double}) {
        const std::string name = string_for_property_type(base);
        const bool indexable = base == T::Int || base == T::Bool || base == T::String || base == T::Date;
        all.push_back(prop(name, base, false, indexable));
        all.push_back(prop(name + "?", base | T::Nullable));
        all.push_back(prop(name + "[]", base | T::Array));
        all.push_back(prop(name + "?[]", base | T::Array | T::Nullable));
    }
    all.push_back(link("link", T::Object | T::Nullable, "Target"));
    all.push_back(link("links", T::Object | T::Array, "Target"));
    return Schema({
        ObjectSchema("AllTypes", all),
        ObjectSchema("Target", {prop("id", T::String | T::Nullable, true), prop("n", T::Int)},
                     {link("owners", T::LinkingObjects | T::Array, "AllTypes", "links")}),
        ObjectSchema("Plain", {prop("name", T::String, false, true)}),
    });
}

TEST(ObjectStoreTables, EveryPropertyKindReadsBackFromANewSession)
{
    const Schema schema = every_property_kind();
    ASSERT_NO_THROW(schema.validate());

    TempDir dir;
    const std::string path = dir.path("schema.tessel");
    {
        std::unique_ptr<Replication> repl = make_in_file_history(path);
        SharedGroup sg(*repl, SessionOptions(Durability::NoSync));
        Group& group = sg.begin_write();
        create_all(group, schema);
        ObjectStore::set_schema_version(group, 3);
        sg.commit();
    }
    std::unique_ptr<Replication> repl = make_in_file_history(path);
    SharedGroup sg(*repl, SessionOptions(Durability::NoSync));
    const Group& group = sg.begin_read();
    EXPECT_EQ(ObjectStore::get_schema_version(group), 3u);

    const Schema read = ObjectStore::schema_from_group(group);
    EXPECT_EQ(read, without_computed(schema));
    for (const ObjectSchema& type : read) {
        const ObjectSchema& asked = *schema.find(type.name);
        EXPECT_EQ(type.primary_key, asked.primary_key);
        for (size_t i = 0; i < type.persisted_properties.size(); ++i) {
            const Property& p = type.persisted_properties[i];
            // Each type lists its key first, so file and schema share column order.
            EXPECT_EQ(p.table_column, i) << p.name;
            EXPECT_EQ(p.is_indexed, asked.persisted_properties[i].requires_index()) << p.name;
        }
    }

    Schema filled = schema;
    ObjectStore::set_schema_columns(group, filled);
    for (const ObjectSchema& type : filled) {
        for (size_t i = 0; i < type.persisted_properties.size(); ++i)
            EXPECT_EQ(type.persisted_properties[i].table_column, i);
        for (const Property& p : type.computed_properties)
            EXPECT_EQ(p.table_column, npos);
    }
}

TEST(ObjectStoreTables, MetadataTablesAndSchemaVersion)
{
    Group group;
    EXPECT_EQ(ObjectStore::get_schema_version(group), ObjectStore::NotVersioned);
    group.add_table("metadata");
    EXPECT_EQ(ObjectStore::get_schema_version(group), ObjectStore::NotVersioned);

    for (int round = 0; round < 2; ++round) {
        ObjectStore::create_metadata_tables(group);
        TableRef pk = group.get_table("pk");
        TableRef metadata = group.get_table("metadata");
        ASSERT_EQ(pk->get_column_count(), 2u);
        EXPECT_EQ(pk->get_column_name(0), "pk_table");
        EXPECT_EQ(pk->get_column_name(1), "pk_property");
        EXPECT_EQ(pk->get_column_type(1), type_String);
        EXPECT_FALSE(pk->is_nullable(0) || pk->is_nullable(1));
        EXPECT_TRUE(pk->has_search_index(0));
        ASSERT_EQ(metadata->get_column_count(), 1u);
        EXPECT_EQ(metadata->get_column_name(0), "version");
        EXPECT_EQ(metadata->size(), 1u);
        EXPECT_EQ(metadata->get_int(0, 0), -1);
        EXPECT_EQ(ObjectStore::get_schema_version(group), 18446744073709551615u);
    }

    ObjectStore::set_schema_version(group, 42);
    EXPECT_EQ(ObjectStore::get_schema_version(group), 42u);
    ObjectStore::create_metadata_tables(group);
    EXPECT_EQ(ObjectStore::get_schema_version(group), 42u);
}

TEST(ObjectStoreTables, PrimaryKeyRecords)
{
    Group group;
    EXPECT_EQ(ObjectStore::get_primary_key_for_object(group, "A"), "");
    ObjectStore::create_metadata_tables(group);
    TableRef pk = group.get_table("pk");

    ObjectStore::set_primary_key_for_object(group, "A", "");
    EXPECT_EQ(pk->size(), 0u);
    ObjectStore::set_primary_key_for_object(group, "A", "id");
    ObjectStore::set_primary_key_for_object(group, "A", "id");
    ObjectStore::set_primary_key_for_object(group, "B", "key");
    EXPECT_EQ(pk->size(), 2u);
    EXPECT_EQ(ObjectStore::get_primary_key_for_object(group, "A"), "id");
    ObjectStore::set_primary_key_for_object(group, "A", "other");
    EXPECT_EQ(pk->size(), 2u);
    EXPECT_EQ(ObjectStore::get_primary_key_for_object(group, "A"), "other");
    ObjectStore::set_primary_key_for_object(group, "A", "");
    EXPECT_EQ(pk->size(), 1u);
    EXPECT_EQ(ObjectStore::get_primary_key_for_object(group, "A"), "");
    EXPECT_EQ(ObjectStore::get_primary_key_for_object(group, "B"), "key");
}

TEST(ObjectStoreTables, SchemaFromGroupSkipsWhatIsNoProperty)
{
    Group group;
    group.add_table("class_")->add_column(type_Int, "x");
    group.add_table("classy")->add_column(type_Int, "x");
    TableRef other = group.add_table("other");
    TableRef t = group.add_table("class_T");
    t->add_column(type_Int, "!OID");
    t->add_column_link(type_Link, "to_other", *other);
    DescriptorRef sub;
    t->add_column(type_Table, "two", false, &sub);
    sub->add_column(type_Int, "!ARRAY_VALUE");
    sub->add_column(type_Int, "more");
    t->add_column(type_Table, "misnamed", false, &sub);
    sub->add_column(type_Int, "value");
    t->add_column(type_Table, "list", false, &sub);
    sub->add_column(type_Double, "!ARRAY_VALUE", nullptr, true);
    t->add_column(type_Mixed, "any");

    const Schema schema = ObjectStore::schema_from_group(group);
    ASSERT_EQ(schema.size(), 1u);
    const ObjectSchema& type = *schema.begin();
    EXPECT_EQ(type.name, "T");
    ASSERT_EQ(type.persisted_properties.size(), 3u);
    EXPECT_EQ(type.persisted_properties[0].name, "to_other");
    EXPECT_EQ(type.persisted_properties[0].type, PropertyType::Object | PropertyType::Nullable);
    EXPECT_EQ(type.persisted_properties[0].object_type, "");
    EXPECT_EQ(type.persisted_properties[0].table_column, 1u);
    EXPECT_EQ(type.persisted_properties[1].type,
              PropertyType::Double | PropertyType::Nullable | PropertyType::Array);
    EXPECT_EQ(type.persisted_properties[1].table_column, 4u);
    EXPECT_EQ(type.persisted_properties[2].type, PropertyType::Any);
}

int64_t int_at(const Table& table, size_t col, size_t row)
{
    if (!table.is_nullable(col))
        return table.get_int(col, row);
    return *table.get<util::Optional<int64_t>>(col, row);
}

bool bool_at(const Table& table, size_t col, size_t row)
{
    if (!table.is_nullable(col))
        return table.get_bool(col, row);
    return *table.get<util::Optional<bool>>(col, row);
}

// One value per base type, written to a required column and read back
// through every change of optionality.
TEST(ObjectStoreTables, ChangingOptionalityKeepsValues)
{
    using T = PropertyType;
    Group group;
    ObjectStore::create_metadata_tables(group);
    const Schema schema({ObjectSchema(
        "V", {prop("i", T::Int), prop("b", T::Bool), prop("s", T::String, false, true), prop("d", T::Data),
              prop("t", T::Date), prop("f", T::Float), prop("x", T::Double), prop("l", T::Int | T::Array),
              prop("sl", T::String | T::Array)})});
    create_all(group, schema);
    TableRef table = ObjectStore::table_for_object_type(group, "V");
    for (int row = 0; row < 3; ++row) {
        table->add_empty_row();
        table->set_int(0, row, row + 10);
        table->set_bool(1, row, row == 1);
        table->set_string(2, row, row == 2 ? "" : std::string(size_t(row + 1), 'a'));
        table->set_binary(3, row, BinaryData("bin", size_t(row)));
        table->set_timestamp(4, row, Timestamp(row * 100, row));
        table->set_float(5, row, row + 0.5f);
        table->set_double(6, row, row - 0.25);
        TableRef list = table->get_subtable(7, row);
        list->add_empty_row(size_t(row));
        for (int i = 0; i < row; ++i)
            list->set_int(0, i, i * 7);
        TableRef strings = table->get_subtable(8, row);
        strings->add_empty_row();
        strings->set_string(0, 0, "s" + std::to_string(row));
    }

    auto check = [&](const char* when) {
        for (int row = 0; row < 3; ++row) {
            SCOPED_TRACE(testing::Message() << when << " row " << row);
            EXPECT_EQ(int_at(*table, 0, row), row + 10);
            EXPECT_EQ(bool_at(*table, 1, row), row == 1);
            EXPECT_EQ(table->get_string(2, row), row == 2 ? "" : std::string(size_t(row + 1), 'a'));
            EXPECT_EQ(table->get_binary(3, row), BinaryData("bin", size_t(row)));
            EXPECT_EQ(table->get_timestamp(4, row), Timestamp(row * 100, row));
            EXPECT_EQ(table->get_float(5, row), row + 0.5f);
            EXPECT_EQ(table->get_double(6, row), row - 0.25);
            TableRef list = table->get_subtable(7, row);
            ASSERT_EQ(list->size(), size_t(row));
            for (int i = 0; i < row; ++i)
                EXPECT_EQ(int_at(*list, 0, i), i * 7);
            EXPECT_EQ(table->get_subtable(8, row)->get_string(0, 0), "s" + std::to_string(row));
        }
    };

    Schema file = ObjectStore::schema_from_group(group);
    for (const Property& p : file.begin()->persisted_properties)
        ObjectStore::make_property_optional(group, *table, p);
    file = ObjectStore::schema_from_group(group);
    for (const Property& p : file.begin()->persisted_properties) {
        EXPECT_TRUE(is_nullable(p.type)) << p.name;
        EXPECT_EQ(p.is_indexed, p.name == "s");
    }
    check("optional");

    // Nulls made required become the type's default.
    table->add_empty_row();
    for (size_t col = 0; col < 7; ++col)
        table->set_null(col, 3);
    table->get_subtable(7, 3)->add_empty_row();
    table->get_subtable(7, 3)->set_null(0, 0);

    for (const Property& p : file.begin()->persisted_properties)
        ObjectStore::make_property_required(group, *table, p);
    file = ObjectStore::schema_from_group(group);
    EXPECT_EQ(file, schema);
    check("required");
    EXPECT_EQ(table->get_int(0, 3), 0);
    EXPECT_FALSE(table->get_bool(1, 3));
    EXPECT_EQ(table->get_string(2, 3), "");
    EXPECT_FALSE(table->get_string(2, 3).is_null());
    EXPECT_EQ(table->get_binary(3, 3).size(), 0u);
    EXPECT_EQ(table->get_timestamp(4, 3), Timestamp(0, 0));
    EXPECT_EQ(table->get_float(5, 3), 0.0f);
    EXPECT_EQ(table->get_double(6, 3), 0.0);
    EXPECT_EQ(table->get_subtable(7, 3)->get_int(0, 0), 0);
}

TEST(ObjectStoreTables, PrimaryKeyUniqueness)
{
    using T = PropertyType;
    Group group;
    create_all(group, Schema({ObjectSchema("I", {prop("k", T::Int | T::Nullable, true)}),
                              ObjectSchema("S", {prop("k", T::String | T::Nullable, true)})}));
    TableRef ints = ObjectStore::table_for_object_type(group, "I");
    TableRef strings = ObjectStore::table_for_object_type(group, "S");
    sync::TableInfoCache cache(group);
    EXPECT_FALSE(sync::has_object_ids(group));
    for (int64_t k : {3, 0, 1})
        sync::create_object_with_primary_key(cache, *ints, util::Optional<int64_t>(k));
    sync::create_object_with_primary_key(cache, *ints, util::none);
    for (const char* k : {"", "a", "b"})
        sync::create_object_with_primary_key(cache, *strings, StringData(k));
    sync::create_object_with_primary_key(cache, *strings, StringData());
    EXPECT_NO_THROW(ObjectStore::validate_primary_column_uniqueness(group));

    // A null key and 0 (or the empty string) are different keys.
    sync::create_object_with_primary_key(cache, *strings, StringData());
    try {
        ObjectStore::validate_primary_column_uniqueness(group);
        ADD_FAILURE() << "duplicate null key passed";
    }
    catch (const DuplicatePrimaryKeyValueException& e) {
        EXPECT_EQ(e.object_type(), "S");
        EXPECT_EQ(e.property(), "k");
        EXPECT_STREQ(e.what(), "Primary key property 'S.k' has duplicate values after migration.");
    }
    strings->remove(strings->size() - 1);

    const size_t row = sync::create_object(cache, *ints);
    ints->set_int(0, row, 1);
    EXPECT_THROW(ObjectStore::validate_primary_column_uniqueness(group, "I", "k"), DuplicatePrimaryKeyValueException);
    EXPECT_NO_THROW(ObjectStore::validate_primary_column_uniqueness(group, "S", "k"));
}

TEST(ObjectStoreTables, DeletingATypeAndEmptiness)
{
    using T = PropertyType;
    Group group;
    EXPECT_TRUE(ObjectStore::is_empty(group));
    create_all(group, Schema({ObjectSchema("A", {prop("k", T::Int, true)}), ObjectSchema("B", {prop("v", T::Int)}),
                              ObjectSchema("__Role", {prop("name", T::String)}),
                              ObjectSchema("__User", {prop("id", T::String)})}));
    group.add_table("class_")->add_column(type_Int, "x");
    group.get_table("class_")->add_empty_row();
    group.add_table("other")->add_column(type_Int, "x");
    group.get_table("other")->add_empty_row();
    ObjectStore::table_for_object_type(group, "__Role")->add_empty_row();
    ObjectStore::table_for_object_type(group, "__User")->add_empty_row();
    EXPECT_TRUE(ObjectStore::is_empty(group));
    ObjectStore::table_for_object_type(group, "B")->add_empty_row();
    EXPECT_FALSE(ObjectStore::is_empty(group));

    EXPECT_EQ(ObjectStore::get_primary_key_for_object(group, "A"), "k");
    ObjectStore::delete_data_for_object(group, "A");
    EXPECT_FALSE(ObjectStore::table_for_object_type(group, "A"));
    EXPECT_EQ(group.get_table("pk")->size(), 0u);
    const size_t tables = group.size();
    ObjectStore::delete_data_for_object(group, "A");
    EXPECT_EQ(group.size(), tables);
}

TEST(ObjectStoreTables, DetachedGroupRefusesBeforeChanging)
{
    Group group(Group::unattached_tag{});
    EXPECT_TRUE(ObjectStore::schema_from_group(group).empty());
    EXPECT_TRUE(ObjectStore::is_empty(group));

    Group attached;
    TableRef table = attached.add_table("class_T");
    const ObjectSchema type("T", {prop("v", PropertyType::Int)});
    Schema schema({type});
    const std::vector<std::function<void()>> operations = {
        [&] { ObjectStore::table_for_object_type(group, "T"); },
        [&] { ObjectStore::table_for_object_type(static_cast<const Group&>(group), "T"); },
        [&] { ObjectStore::create_metadata_tables(group); },
        [&] { ObjectStore::get_schema_version(group); },
        [&] { ObjectStore::set_schema_version(group, 1); },
        [&] { ObjectStore::get_primary_key_for_object(group, "T"); },
        [&] { ObjectStore::set_primary_key_for_object(group, "T", "v"); },
        [&] { ObjectStore::create_table(group, type); },
        [&] { ObjectStore::add_initial_columns(group, type); },
        [&] { ObjectStore::add_column(group, *table, type.persisted_properties[0], 0); },
        [&] { ObjectStore::make_property_optional(group, *table, type.persisted_properties[0]); },
        [&] { ObjectStore::make_property_required(group, *table, type.persisted_properties[0]); },
        [&] { ObjectStore::set_schema_columns(group, schema); },
        [&] { ObjectStore::validate_primary_column_uniqueness(group, "T", "v"); },
        [&] { ObjectStore::validate_primary_column_uniqueness(group); },
        [&] { ObjectStore::delete_data_for_object(group, "T"); },
    };
    for (size_t i = 0; i < operations.size(); ++i) {
        try {
            operations[i]();
            ADD_FAILURE() << "operation " << i << " passed";
        }
        catch (const LogicError& e) {
            EXPECT_EQ(e.kind(), LogicError::detached_accessor) << i;
            EXPECT_STREQ(e.message(), "Detached accessor") << i;
        }
    }
    EXPECT_EQ(table->get_column_count(), 0u);
}

} // namespace tables

// ---------------------------------------------------------------------------
// Applying a schema to a file, as a handle does inside one write transaction.

namespace apply {

using tables::link;
using tables::prop;
using tables::without_computed;
using test::TempDir;
using T = PropertyType;

// One file and one session on it; reopen() starts a new session, as another
// opener would see the file.
class SchemaApplication : public testing::Test {
protected:
    TempDir dir;
    const std::string path = dir.path("apply.tessel");
    std::unique_ptr<Replication> repl;
    std::unique_ptr<SharedGroup> sg;

    SchemaApplication()
    {
        reopen();
    }

    void reopen()
    {
        sg.reset();
        repl = make_in_file_history(path);
        sg = std::make_unique<SharedGroup>(*repl, SessionOptions(Durability::NoSync));
    }

    // Compares `target` with the file's schema and applies the difference
    // in one write transaction, committed when the application returns and
    // rolled back when it throws.
    void apply(Schema& target, uint64_t version, SchemaMode mode = SchemaMode::Automatic,
               std::function<void(Group&)> migration = {}, util::Optional<std::string> user = util::none)
    {
        Group& group = sg->begin_write();
        try {
            const Schema file = ObjectStore::schema_from_group(group);
            std::function<void()> migrate;
            if (migration)
                migrate = [&] { migration(group); };
            ObjectStore::apply_schema_changes(group, ObjectStore::get_schema_version(group), target, version, mode,
                                              file.compare(target), user, migrate);
        }
        catch (...) {
            sg->rollback();
            throw;
        }
        sg->commit();
    }

    template <class F>
    void write(F&& f)
    {
        Group& group = sg->begin_write();
        f(group);
        sg->commit();
    }

    Schema file_schema()
    {
        const Schema schema = ObjectStore::schema_from_group(sg->begin_read());
        sg->end_read();
        return schema;
    }

    uint64_t file_version()
    {
        const uint64_t version = ObjectStore::get_schema_version(sg->begin_read());
        sg->end_read();
        return version;
    }

    // The group has no const table getters; reading makes accessors only.
    template <class F>
    void read(F&& f)
    {
        f(const_cast<Group&>(sg->begin_read()));
        sg->end_read();
    }
};

const Table& table_of(const Group& group, const char* type)
{
    const Table* table = ObjectStore::table_for_object_type(group, type);
    EXPECT_TRUE(table) << type;
    return *table;
}

Table& table_of(Group& group, const char* type)
{
    TableRef table = ObjectStore::table_for_object_type(group, type);
    EXPECT_TRUE(table) << type;
    return *table;
}

void expect_columns(const Schema& schema)
{
    for (const ObjectSchema& type : schema) {
        for (const Property& p : type.persisted_properties)
            EXPECT_NE(p.table_column, npos) << type.name << "." << p.name;
    }
}

TEST_F(SchemaApplication, EveryPropertyKindRoundTripsThroughANewFile)
{
    Schema target = tables::every_property_kind();
    bool migrated = false;
    apply(target, 0, SchemaMode::Automatic, [&](Group&) { migrated = true; });
    EXPECT_FALSE(migrated);
    expect_columns(target);

    reopen();
    EXPECT_EQ(file_version(), 0u);
    const Schema file = file_schema();
    EXPECT_EQ(file, without_computed(target));
    EXPECT_TRUE(file.compare(target).empty());
    read([&](Group& group) {
        const Table& pk = *group.get_table("pk");
        ASSERT_EQ(pk.size(), 2u);
        EXPECT_EQ(ObjectStore::get_primary_key_for_object(group, "AllTypes"), "pk");
        EXPECT_EQ(ObjectStore::get_primary_key_for_object(group, "Target"), "id");
        EXPECT_EQ(ObjectStore::get_primary_key_for_object(group, "Plain"), "");
        EXPECT_EQ(table_of(group, "Target").get_column_name(0), "id");
    });
    for (const ObjectSchema& type : target) {
        const ObjectSchema& file_type = *file.find(type.name);
        for (const Property& p : type.persisted_properties)
            EXPECT_EQ(p.table_column, file_type.property_for_name(p.name)->table_column) << p.name;
        for (const Property& p : type.computed_properties)
            EXPECT_EQ(p.table_column, npos) << p.name;
    }
}

// A key that is not the first property still gets the first column.
TEST_F(SchemaApplication, NewFileGetsMetadataKeysAndTablesWithTheKeyColumnFirst)
{
    Schema target({ObjectSchema("Dog", {prop("name", T::String), prop("id", T::Int, true)}),
                   ObjectSchema("Owner", {link("dog", T::Object | T::Nullable, "Dog")})});
    apply(target, 0);
    read([&](Group& group) {
        EXPECT_EQ(ObjectStore::get_schema_version(group), 0u);
        const Table& dog = table_of(group, "Dog");
        EXPECT_EQ(dog.get_column_name(0), "id");
        EXPECT_TRUE(dog.has_search_index(0));
        EXPECT_EQ(dog.get_column_name(1), "name");
        EXPECT_EQ(group.get_table("pk")->size(), 1u);
    });
    const ObjectSchema& dog = *target.find("Dog");
    EXPECT_EQ(dog.property_for_name("id")->table_column, 0u);
    EXPECT_EQ(dog.property_for_name("name")->table_column, 1u);
}

Schema two_versions_source()
{
    return Schema({ObjectSchema("T", {prop("kept", T::Int), prop("gone", T::String), prop("typed", T::Int)})});
}

Schema two_versions_target()
{
    return Schema({ObjectSchema("T", {prop("kept", T::Int), prop("typed", T::String), prop("added", T::Double)})});
}

void fill_two_versions(Group& group)
{
    Table& t = table_of(group, "T");
    for (size_t row = 0; row < 3; ++row) {
        t.add_empty_row();
        t.set_int(0, row, int64_t(row) + 10);
        t.set_string(1, row, std::string("g") + char('a' + row));
        t.set_int(2, row, 7);
    }
}

TEST_F(SchemaApplication, MigrationWithoutFunctionAddsReplacesAndRemovesColumns)
{
    Schema source = two_versions_source();
    apply(source, 1);
    write(fill_two_versions);

    Schema target = two_versions_target();
    apply(target, 2);
    EXPECT_EQ(file_version(), 2u);
    EXPECT_EQ(file_schema(), target);
    read([&](Group& group) {
        const Table& t = table_of(group, "T");
        ASSERT_EQ(t.get_column_count(), 3u);
        EXPECT_EQ(t.get_column_name(1), "typed");
        for (size_t row = 0; row < 3; ++row) {
            EXPECT_EQ(t.get_int(0, row), int64_t(row) + 10);
            // A changed type keeps the column's place, not its values.
            EXPECT_EQ(t.get_string(1, row), "");
            EXPECT_EQ(t.get_double(2, row), 0.0);
        }
    });
    const ObjectSchema& type = *target.find("T");
    EXPECT_EQ(type.property_for_name("kept")->table_column, 0u);
    EXPECT_EQ(type.property_for_name("typed")->table_column, 1u);
    EXPECT_EQ(type.property_for_name("added")->table_column, 2u);
}

TEST_F(SchemaApplication, MigrationFunctionSeesRemovedAndAddedColumns)
{
    Schema source = two_versions_source();
    apply(source, 1);
    write(fill_two_versions);

    Schema target = two_versions_target();
    int calls = 0;
    apply(target, 2, SchemaMode::Automatic, [&](Group& group) {
        ++calls;
        Table& t = table_of(group, "T");
        // Removed columns are still there, added ones already are, and the
        // target's column indexes point at them.
        EXPECT_EQ(t.get_column_count(), 4u);
        const size_t gone = t.get_column_index("gone");
        const ObjectSchema& type = *target.find("T");
        const size_t added = type.property_for_name("added")->table_column;
        const size_t typed = type.property_for_name("typed")->table_column;
        ASSERT_NE(gone, npos);
        ASSERT_EQ(added, t.get_column_index("added"));
        EXPECT_EQ(t.get_column_type(typed), type_String);
        for (size_t row = 0; row < t.size(); ++row) {
            t.set_double(added, row, double(t.get_string(gone, row).size()) + double(row));
            t.set_string(typed, row, t.get_string(gone, row));
        }
    });
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(file_schema(), target);
    read([&](Group& group) {
        const Table& t = table_of(group, "T");
        EXPECT_EQ(t.get_column_index("gone"), npos);
        for (size_t row = 0; row < 3; ++row) {
            EXPECT_EQ(t.get_string(1, row), std::string("g") + char('a' + row));
            EXPECT_EQ(t.get_double(2, row), 2.0 + double(row));
        }
    });
}

// Whatever fails, the caller's rollback leaves the committed file as it was.
TEST_F(SchemaApplication, FailedMigrationsLeaveTheFileAsItWas)
{
    Schema source({ObjectSchema("T", {prop("id", T::Int, true), prop("v", T::Int)})});
    apply(source, 1);
    write([](Group& group) {
        Table& t = table_of(group, "T");
        sync::TableInfoCache cache(group);
        for (int64_t k : {1, 2})
            sync::create_object_with_primary_key(cache, t, util::Optional<int64_t>(k));
    });
    const Schema before = file_schema();

    struct Case {
        const char* name;
        std::function<void(Group&)> migration;
        std::function<void(const std::exception&)> check;
    };
    const std::vector<Case> cases = {
        {"renamed property that never was",
         [](Group& group) { table_of(group, "T").add_column(type_Int, "stray"); },
         [](const std::exception& e) {
             EXPECT_EQ(typeid(e), typeid(std::logic_error));
             EXPECT_STREQ(e.what(), "Renamed property 'T.stray' does not exist.");
         }},
        {"duplicate keys",
         [](Group& group) { table_of(group, "T").set_int(0, 1, 1); },
         [](const std::exception& e) {
             auto* dup = dynamic_cast<const DuplicatePrimaryKeyValueException*>(&e);
             ASSERT_TRUE(dup) << e.what();
             EXPECT_EQ(dup->object_type(), "T");
             EXPECT_EQ(dup->property(), "id");
         }},
        {"throwing migration function",
         [](Group& group) {
             table_of(group, "T").set_int(1, 0, 99);
             throw std::runtime_error("migration gave up");
         },
         [](const std::exception& e) {
             EXPECT_EQ(typeid(e), typeid(std::runtime_error));
             EXPECT_STREQ(e.what(), "migration gave up");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Schema target({ObjectSchema("T", {prop("id", T::Int, true), prop("w", T::String)})});
        try {
            apply(target, 2, SchemaMode::Automatic, c.migration);
            ADD_FAILURE() << "applied";
        }
        catch (const std::exception& e) {
            c.check(e);
        }
        reopen();
        EXPECT_EQ(file_version(), 1u);
        EXPECT_EQ(file_schema(), before);
        read([](Group& group) {
            const Table& t = table_of(group, "T");
            EXPECT_EQ(t.get_int(0, 1), 2);
            EXPECT_EQ(t.get_int(1, 0), 0);
        });
    }
}

// A key given to an existing type without a migration function keeps the
// uniqueness check: objects that all got the default value share it.
TEST_F(SchemaApplication, NewKeyOverExistingObjectsIsCheckedForUniqueness)
{
    Schema source({ObjectSchema("T", {prop("v", T::Int)})});
    apply(source, 1);
    write([](Group& group) {
        table_of(group, "T").add_empty_row(2);
        table_of(group, "T").set_int(0, 1, 5);
    });

    Schema unique_key({ObjectSchema("T", {prop("v", T::Int, true)})});
    apply(unique_key, 2);
    EXPECT_EQ(file_schema(), unique_key);

    Schema defaulted_key({ObjectSchema("T", {prop("v", T::Int), prop("k", T::String, true)})});
    EXPECT_THROW(apply(defaulted_key, 3), DuplicatePrimaryKeyValueException);
    EXPECT_EQ(file_schema(), unique_key);
    EXPECT_EQ(file_version(), 2u);
}

TEST_F(SchemaApplication, AdditiveAddsTypesAndPropertiesAndKeepsAHigherVersion)
{
    Schema source({ObjectSchema("T", {prop("a", T::Int), prop("b", T::Int, false, true)}),
                   ObjectSchema("Old", {prop("x", T::Int)})});
    apply(source, 5);
    Schema target({ObjectSchema("T", {prop("a", T::Int, false, true), prop("c", T::String)}),
                   ObjectSchema("New", {prop("id", T::String, true), link("t", T::Object | T::Nullable, "T")})});
    apply(target, 3, SchemaMode::Additive);
    EXPECT_EQ(file_version(), 5u);
    const Schema file = file_schema();
    // Removed types and properties stay; index changes are made.
    ASSERT_EQ(file.size(), 3u);
    const ObjectSchema& t = *file.find("T");
    EXPECT_TRUE(t.property_for_name("a")->is_indexed);
    EXPECT_TRUE(t.property_for_name("b")->is_indexed);
    EXPECT_TRUE(t.property_for_name("c"));
    EXPECT_EQ(*file.find("New"), *target.find("New"));
    const std::vector<SchemaChange> left = file.compare(target);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].description(), "Property 'T.b' has been removed.");
    expect_columns(target);
    EXPECT_EQ(target.find("T")->property_for_name("c")->table_column, 2u);

    Schema higher = target;
    apply(higher, 8, SchemaMode::Additive);
    EXPECT_EQ(file_version(), 8u);

    // A query-based file's permission set-up needs the sync client.
    Schema more({ObjectSchema("Other", {prop("y", T::Int)})});
    try {
        apply(more, 9, SchemaMode::Additive, {}, std::string("user"));
        ADD_FAILURE() << "applied";
    }
    catch (const std::logic_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("partial_sync::ensure_result_sets_table", 0), 0u) << e.what();
    }
    EXPECT_EQ(file_version(), 8u);
    const Schema after = file_schema();
    EXPECT_EQ(after.find("Other"), after.end());
}

TEST_F(SchemaApplication, ManualModeLeavesEveryChangeToTheMigrationFunction)
{
    Schema source({ObjectSchema("T", {prop("a", T::Int)})});
    apply(source, 1, SchemaMode::Manual);
    EXPECT_EQ(file_version(), 1u);

    Schema target({ObjectSchema("T", {prop("a", T::Int), prop("p", T::String)})});
    try {
        apply(target, 2, SchemaMode::Manual, [](Group&) {});
        ADD_FAILURE() << "applied";
    }
    catch (const SchemaMismatchException& e) {
        EXPECT_STREQ(e.what(), "Migration is required due to the following errors:\n"
                               "- Property 'T.p' has been added.");
    }
    EXPECT_THROW(apply(target, 2, SchemaMode::Manual), SchemaMismatchException);
    EXPECT_EQ(file_version(), 1u);

    apply(target, 2, SchemaMode::Manual, [&](Group& group) {
        // The target's columns are filled before the function runs.
        EXPECT_EQ(target.find("T")->property_for_name("p")->table_column, npos);
        table_of(group, "T").add_column(type_String, "p");
    });
    EXPECT_EQ(file_version(), 2u);
    EXPECT_EQ(target.find("T")->property_for_name("p")->table_column, 1u);

    // Duplicate keys left by the function are caught too.
    write([](Group& group) { table_of(group, "T").add_empty_row(2); });
    Schema keyed({ObjectSchema("T", {prop("a", T::Int, true), prop("p", T::String)})});
    EXPECT_THROW(apply(keyed, 3, SchemaMode::Manual,
                       [](Group& group) {
                           ObjectStore::set_primary_key_for_object(group, "T", "a");
                           table_of(group, "T").add_search_index(0);
                       }),
                 DuplicatePrimaryKeyValueException);
    EXPECT_EQ(file_version(), 2u);
}

TEST_F(SchemaApplication, SameVersionAppliesOnlyNewTypesAndIndexes)
{
    Schema source({ObjectSchema("T", {prop("a", T::Int), prop("b", T::Int)})});
    apply(source, 4);

    Schema added({ObjectSchema("T", {prop("a", T::Int), prop("b", T::Int)}),
                  ObjectSchema("U", {prop("x", T::Int, false, true)})});
    apply(added, 4);
    EXPECT_EQ(file_schema(), added);
    EXPECT_EQ(file_version(), 4u);
    // The version is left alone, not written again.
    write([](Group& group) { ObjectStore::set_schema_version(group, 7); });
    Schema indexed({ObjectSchema("T", {prop("a", T::Int, false, true), prop("b", T::Int)}),
                    ObjectSchema("U", {prop("x", T::Int)})});
    apply(indexed, 7);
    EXPECT_EQ(file_schema(), indexed);

    Schema changed({ObjectSchema("T", {prop("a", T::Int | T::Nullable), prop("c", T::Int)}),
                    ObjectSchema("U", {prop("x", T::Int, true)})});
    try {
        apply(changed, 7);
        ADD_FAILURE() << "applied";
    }
    catch (const SchemaMismatchException& e) {
        EXPECT_STREQ(e.what(), "Migration is required due to the following errors:\n"
                               "- Property 'T.a' has been made optional.\n"
                               "- Property 'T.c' has been added.\n"
                               "- Primary Key for class 'U' has been added.\n"
                               "- Property 'T.b' has been removed.");
    }
    EXPECT_EQ(file_schema(), indexed);
}

TEST_F(SchemaApplication, AChangeOnATypeWithoutTableIsFatal)
{
    Group& group = sg->begin_write();
    ObjectStore::create_metadata_tables(group);
    Schema ghost({ObjectSchema("Ghost", {prop("a", T::Int)})});
    ghost.begin()->persisted_properties[0].table_column = 0;
    Schema target({ObjectSchema("Ghost", {prop("a", T::Int, false, true)})});
    const std::vector<SchemaChange> changes = ghost.compare(target);
    ASSERT_EQ(changes.size(), 1u);
    auto outcome = test::run_in_child([&] {
        ObjectStore::apply_schema_changes(group, 1, target, 1, SchemaMode::Automatic, changes);
    });
    sg->rollback();
    EXPECT_TRUE(outcome.aborted);
    EXPECT_NE(outcome.stderr_text.find("Assertion failed: m_current_table\n"), std::string::npos)
        << outcome.stderr_text;
}

TEST(ObjectStorePrivateRole, ExistingRoleIsKeptAndANewOneNeedsTheSyncClient)
{
    Group group;
    tables::create_all(group, Schema({ObjectSchema("__Role", {prop("name", T::String)}),
                                      ObjectSchema("__User", {prop("id", T::String)})}));
    TableRef roles = ObjectStore::table_for_object_type(group, "__Role");
    roles->add_empty_row();
    roles->set_string(0, 0, "__User:alice");
    ObjectStore::ensure_private_role(group, "alice");
    EXPECT_EQ(roles->size(), 1u);
    try {
        ObjectStore::ensure_private_role(group, "bob");
        ADD_FAILURE() << "role made";
    }
    catch (const std::logic_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("sync::add_user_to_role", 0), 0u) << e.what();
    }
    EXPECT_EQ(roles->size(), 1u);

    Group bare;
    auto outcome = test::run_in_child([&] { ObjectStore::ensure_private_role(bare, "alice"); });
    EXPECT_TRUE(outcome.aborted);
    EXPECT_NE(outcome.stderr_text.find("Assertion failed: is_attached()\n"), std::string::npos);
}

} // namespace apply
