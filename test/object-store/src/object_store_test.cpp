/*
 * Runs the object store against groups in memory and on disk: table names, the checks on lists of
 * schema changes, the tables and columns it makes, and whole schema applications with and without
 * a migration function. The check tests feed hand-made changes from EveryKind to one verifier at a
 * time, while the later tests apply schemas and read the outcome back with schema_from_group().
 * The fixture SchemaApplication holds one file and one session, wraps an application in a write
 * transaction and rolls it back on an exception. RandomSchemas makes a source and a target schema,
 * and the file's cells are compared as text before and after the migration between them.
 */
#include <object_store.hpp>

#include <schema.hpp>
#include <sync/permissions.hpp>
#include <tessel/sync/object.hpp>

#include <tessel/descriptor.hpp>
#include <tessel/exceptions.hpp>
#include <tessel/group.hpp>
#include <tessel/group_shared.hpp>
#include <tessel/history.hpp>
#include <tessel/link_view.hpp>
#include <tessel/table.hpp>

#include <support/fatal_report.hpp>
#include <support/random_seed.hpp>
#include <support/temp_dir.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <iomanip>
#include <map>
#include <memory>
#include <random>
#include <sstream>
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
    // The explicit length keeps the zero byte inside the name. The prefix has 6 bytes and the name
    // 3, which makes the 9 bytes of the expected string.
    EXPECT_EQ(ObjectStore::table_name_for_object_type(StringData("a\0b", 3)), std::string("class_a\0b", 9));

    EXPECT_EQ(ObjectStore::object_type_for_table_name("class_Person"), "Person");
    EXPECT_EQ(ObjectStore::object_type_for_table_name("class___Role"), "__Role");
    // The bare prefix gives an empty name that is not null. Null is kept for tables that are no
    // object type, so a caller has to test is_null() and not the size.
    const StringData bare = ObjectStore::object_type_for_table_name("class_");
    EXPECT_TRUE(bare.size() == 0 && !bare.is_null());
    // The prefix has to match in full, with its underscore and in lower case; "class" is shorter
    // than the prefix and must not be read past its end.
    for (const char* name : {"classPerson", "class", "metadata", "pk", "Class_Person", ""})
        EXPECT_TRUE(ObjectStore::object_type_for_table_name(name).is_null()) << name;
    EXPECT_TRUE(ObjectStore::object_type_for_table_name(StringData()).is_null());

    // This is the largest unsigned 64-bit value, which is also what a stored -1 becomes when it is
    // read as unsigned. The test of the metadata table relies on that.
    EXPECT_EQ(ObjectStore::NotVersioned, 18446744073709551615ull);
}

// One change of every kind over one pair of schemas, each described by its
// own line.
struct EveryKind {
    // The list of changes below is given the addresses of these members, so they are declared
    // before it and are already constructed when it is initialized.
    ObjectSchema type{"T", {Property("id", PropertyType::Int, true), Property("p", PropertyType::Int)}};
    ObjectSchema other{"U", {Property("q", PropertyType::Bool)}};
    Property new_p{"p", PropertyType::String};
    // The position of an entry is the number of its kind: other tests write
    // `every.changes[size_t(kind)]`. A new kind has to be put at its own number here, or those
    // tests pick the wrong change.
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
        // The reversed copy is built from the reverse iterators, so both lists hold the same
        // changes.
        return {changes, std::vector<SchemaChange>(changes.rbegin(), changes.rend())};
    }
};

// Builds the full text that a verifier must give: the header, then one line for each reported
// change in the order of the list.
std::string expected_message(const char* header, const std::vector<SchemaChange>& changes,
                             const std::set<Kind>& reported)
{
    std::string message = header;
    for (const SchemaChange& change : changes) {
        // A kind outside the set leaves no line at all, so a verifier that reports too much fails
        // on the text.
        if (reported.count(change.kind))
            message += "\n- " + change.description();
    }
    return message;
}

// Runs one verifier over the full list in both orders and expects the given exception with the
// exact text. After that, each kind that is not in `reported` has to pass alone, which shows that
// the set is complete from both sides.
template <class Exception>
void expect_check(const std::function<void(const std::vector<SchemaChange>&)>& check, const char* header,
                  const std::set<Kind>& reported)
{
    // A caller that catches std::logic_error must also catch the exception under test; this is
    // settled when the test is compiled.
    static_assert(std::is_base_of_v<std::logic_error, Exception>);
    const EveryKind every;
    for (const auto& changes : every.orders()) {
        try {
            check(changes);
            // Records the failure without leaving the function, so the second order is still
            // tried.
            ADD_FAILURE() << "nothing thrown";
        }
        catch (const Exception& e) {
            // The expected side is a std::string, so this compares the characters and not two
            // pointers.
            EXPECT_EQ(e.what(), expected_message(header, changes, reported));
        }
    }
    // A list of only the kinds it lets pass, and an empty one, throw nothing.
    for (const SchemaChange& change : every.changes) {
        if (!reported.count(change.kind)) {
            // The change is given twice, so a list with a repeated entry is covered along with the
            // kind itself.
            EXPECT_NO_THROW(check({change, change})) << int(change.kind);
        }
    }
    EXPECT_NO_THROW(check({}));
}

const char* const mismatch_header = "Migration is required due to the following errors:";
// The check for read-only files uses this header too, as its test below expects.
const char* const additive_header = "The following changes cannot be made in additive-only schema mode:";
const char* const external_header =
    "Unsupported schema changes were made by another client or process. For a synchronized Tessel, this may be due "
    "to the server reverting schema changes which the local user did not have permission to make.";

TEST(SchemaChecks, NoMigrationRequiredReportsAllButTableRemovalsAndNewColumns)
{
    // The two kinds left out are RemoveTable and AddInitialProperties. A type that is absent from
    // the target is thus no reason to migrate, while a property that is absent is one.
    expect_check<SchemaMismatchException>(
        ObjectStore::verify_no_migration_required, mismatch_header,
        {Kind::AddTable, Kind::AddProperty, Kind::RemoveProperty, Kind::ChangePropertyType, Kind::MakePropertyNullable,
         Kind::MakePropertyRequired, Kind::AddIndex, Kind::RemoveIndex, Kind::ChangePrimaryKey});
}

TEST(SchemaChecks, AdditiveChangesRefuseWhatAltersExistingColumns)
{
    // The lambda supplies the second argument and drops the bool result. Passing `true` has index
    // changes counted as work, but it must not make them refused.
    expect_check<InvalidSchemaChangeException>(
        [](const std::vector<SchemaChange>& changes) { ObjectStore::verify_valid_additive_changes(changes, true); },
        additive_header,
        {Kind::ChangePropertyType, Kind::MakePropertyNullable, Kind::MakePropertyRequired, Kind::ChangePrimaryKey});
}

TEST(SchemaChecks, ExternalChangesAllowOnlyAdditionsAndIndexes)
{
    // Stricter than the additive check: RemoveTable and RemoveProperty are reported here, while
    // the additive check lets both of them pass.
    expect_check<InvalidExternalSchemaChangeException>(
        ObjectStore::verify_valid_external_changes, external_header,
        {Kind::RemoveTable, Kind::RemoveProperty, Kind::ChangePropertyType, Kind::MakePropertyNullable,
         Kind::MakePropertyRequired, Kind::ChangePrimaryKey});
}

TEST(SchemaChecks, ReadOnlyRefusesWhatItWouldHaveToWrite)
{
    // AddTable and the index kinds pass, so a file may lack a whole type or an index and still be
    // read. A property absent from an existing table is refused.
    expect_check<InvalidSchemaChangeException>(
        ObjectStore::verify_compatible_for_read_only, additive_header,
        {Kind::AddProperty, Kind::ChangePropertyType, Kind::MakePropertyNullable, Kind::MakePropertyRequired,
         Kind::ChangePrimaryKey});
}

TEST(SchemaChecks, AdditiveChangesSayWhetherAnythingIsToBeWritten)
{
    const EveryKind every;
    // Picks changes by kind from the full list, using the kind's number as the index.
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
    // Index changes count just in the last column. Removals count in neither, since additive mode
    // leaves old tables and columns in place; the row with RemoveProperty and AddProperty is true
    // because of the addition alone.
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
        // Leaving out the second argument must mean that index changes are not counted.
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
        // An index change goes first, so the function has to look past an entry that needs no
        // migration. For the kind AddIndex itself the list holds two index changes and the answer
        // stays false.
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
    // The type "B" is absent as a whole, so the difference holds no AddProperty, the kind that
    // this check would refuse.
    EXPECT_NO_THROW(ObjectStore::verify_compatible_for_read_only(file.compare(wanted)));

    // The same extra property on a type the file already has is refused, because reading it would
    // need a column that is not there.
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
    // The first argument is the stored version and the second the one asked for; the text names
    // them the other way round.
    const InvalidSchemaVersionException lower(3, 2);
    EXPECT_STREQ(lower.what(), "Provided schema version 2 is less than last set version 3.");
    EXPECT_EQ(lower.old_version(), 3u);
    EXPECT_EQ(lower.new_version(), 2u);
    // The constructor compares nothing: it builds the same sentence even when the new version is
    // the higher one. Deciding when to throw is up to the caller.
    const InvalidSchemaVersionException higher(2, 3);
    EXPECT_STREQ(higher.what(), "Provided schema version 3 is less than last set version 2.");
    // NotVersioned gets no wording of its own and is printed as a number.
    const InvalidSchemaVersionException unversioned(ObjectStore::NotVersioned, 0);
    EXPECT_STREQ(unversioned.what(), "Provided schema version 0 is less than last set version 18446744073709551615.");

    const DuplicatePrimaryKeyValueException duplicate("Person", "id");
    EXPECT_STREQ(duplicate.what(), "Primary key property 'Person.id' has duplicate values after migration.");
    EXPECT_EQ(duplicate.object_type(), "Person");
    EXPECT_EQ(duplicate.property(), "id");

    // These four can be caught as std::logic_error by code that does not know the single types.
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

// Keeps the key and index flags off unless asked for, so most schemas below read as name and type.
Property prop(std::string name, PropertyType type, bool primary = false, bool indexed = false)
{
    return Property(std::move(name), type, primary, indexed);
}

// Serves links and linking objects alike. For linking objects, `origin` names the link property in
// the target type that points here; for a plain link it stays empty.
Property link(std::string name, PropertyType type, std::string target, std::string origin = {})
{
    return Property(std::move(name), type, std::move(target), std::move(origin));
}

// Creates every type's table, then every column, as a schema's first
// application does: links need their targets' tables first.
void create_all(Group& group, const Schema& schema)
{
    // Has to come first, because creating a type that has a key also records that key in the table
    // "pk", which is made here.
    ObjectStore::create_metadata_tables(group);
    for (const ObjectSchema& type : schema)
        ObjectStore::create_table(group, type);
    for (const ObjectSchema& type : schema)
        ObjectStore::add_initial_columns(group, type);
}

// Computed properties have no column, so a schema read from a file does not contain them. They are
// dropped from a copy before the two are compared, and the caller's schema keeps them.
Schema without_computed(Schema schema)
{
    for (ObjectSchema& type : schema)
        type.computed_properties.clear();
    return schema;
}

Schema every_property_kind()
{
    using T = PropertyType;
    // The key is listed first because the key gets the first column. That keeps the position in
    // the list equal to the column index, which the test below uses.
    std::vector<Property> all = {prop("pk", T::Int, true)};
    // Seven base types in four forms give 28 properties; with the key and the two links added
    // below, "AllTypes" has 31.
    for (T base : {T::Int, T::Bool, T::String, T::Data, T::Date, T::Float, T::Double}) {
        const std::string name = string_for_property_type(base);
        // Validation refuses an index on data, float and double, so asking for one there would
        // make the whole schema invalid.
        const bool indexable = base == T::Int || base == T::Bool || base == T::String || base == T::Date;
        // The base type's own name is used, and the suffixes of the next three lines keep the four
        // names different.
        all.push_back(prop(name, base, false, indexable));
        all.push_back(prop(name + "?", base | T::Nullable));
        all.push_back(prop(name + "[]", base | T::Array));
        all.push_back(prop(name + "?[]", base | T::Array | T::Nullable));
    }
    // A single link has to be nullable and a list of links must not be, so there is one valid form
    // of each.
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
    // A schema that breaks a rule would make the failures below hard to read, so the test stops
    // here in that case.
    ASSERT_NO_THROW(schema.validate());

    TempDir dir;
    const std::string path = dir.path("schema.tessel");
    {
        // The writing session lives in its own block. It is closed before the second one is
        // opened, so what is read below comes from the file.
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
    // Equality ignores column indexes, so the columns are compared one by one in the loop below.
    EXPECT_EQ(read, without_computed(schema));
    for (const ObjectSchema& type : read) {
        const ObjectSchema& asked = *schema.find(type.name);
        EXPECT_EQ(type.primary_key, asked.primary_key);
        for (size_t i = 0; i < type.persisted_properties.size(); ++i) {
            const Property& p = type.persisted_properties[i];
            // Each type lists its key first, so file and schema share column order.
            EXPECT_EQ(p.table_column, i) << p.name;
            // The file reports the index that exists, and a key needs one without being marked as
            // indexed. The expected value is therefore requires_index() and not the flag of the
            // schema that was asked for.
            EXPECT_EQ(p.is_indexed, asked.persisted_properties[i].requires_index()) << p.name;
        }
    }

    // Works on a copy, because set_schema_columns() writes the column indexes into the schema it
    // is given.
    Schema filled = schema;
    ObjectStore::set_schema_columns(group, filled);
    for (const ObjectSchema& type : filled) {
        for (size_t i = 0; i < type.persisted_properties.size(); ++i)
            EXPECT_EQ(type.persisted_properties[i].table_column, i);
        // Computed properties have no column and must be left at npos.
        for (const Property& p : type.computed_properties)
            EXPECT_EQ(p.table_column, npos);
    }
}

TEST(ObjectStoreTables, MetadataTablesAndSchemaVersion)
{
    Group group;
    EXPECT_EQ(ObjectStore::get_schema_version(group), ObjectStore::NotVersioned);
    // A metadata table without columns or rows counts as having no version, just like a group
    // without the table.
    group.add_table("metadata");
    EXPECT_EQ(ObjectStore::get_schema_version(group), ObjectStore::NotVersioned);

    // The second round must find everything in place: no second row and no repeated column.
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
        // The row starts with -1, which becomes 18446744073709551615 as an unsigned number and so
        // equals NotVersioned.
        EXPECT_EQ(metadata->get_int(0, 0), -1);
        EXPECT_EQ(ObjectStore::get_schema_version(group), 18446744073709551615u);
    }

    ObjectStore::set_schema_version(group, 42);
    EXPECT_EQ(ObjectStore::get_schema_version(group), 42u);
    // Once a version is set, creating the tables again must not put it back to -1.
    ObjectStore::create_metadata_tables(group);
    EXPECT_EQ(ObjectStore::get_schema_version(group), 42u);
}

TEST(ObjectStoreTables, PrimaryKeyRecords)
{
    Group group;
    // Works before the table "pk" exists, and gives an empty string and no error.
    EXPECT_EQ(ObjectStore::get_primary_key_for_object(group, "A"), "");
    ObjectStore::create_metadata_tables(group);
    TableRef pk = group.get_table("pk");

    // An empty key means "no record", so nothing is added for a type that has none.
    ObjectStore::set_primary_key_for_object(group, "A", "");
    EXPECT_EQ(pk->size(), 0u);
    ObjectStore::set_primary_key_for_object(group, "A", "id");
    // Setting the same key again must find the record; a second row for "A" would make the next
    // count 3.
    ObjectStore::set_primary_key_for_object(group, "A", "id");
    ObjectStore::set_primary_key_for_object(group, "B", "key");
    EXPECT_EQ(pk->size(), 2u);
    EXPECT_EQ(ObjectStore::get_primary_key_for_object(group, "A"), "id");
    // The record is changed in place, so the number of rows stays at 2.
    ObjectStore::set_primary_key_for_object(group, "A", "other");
    EXPECT_EQ(pk->size(), 2u);
    EXPECT_EQ(ObjectStore::get_primary_key_for_object(group, "A"), "other");
    // Setting an empty key removes the record. The key of "B" is read afterwards to show that the
    // right row went.
    ObjectStore::set_primary_key_for_object(group, "A", "");
    EXPECT_EQ(pk->size(), 1u);
    EXPECT_EQ(ObjectStore::get_primary_key_for_object(group, "A"), "");
    EXPECT_EQ(ObjectStore::get_primary_key_for_object(group, "B"), "key");
}

TEST(ObjectStoreTables, SchemaFromGroupSkipsWhatIsNoProperty)
{
    Group group;
    // Has the prefix but no type name after it, so it is skipped. "classy" lacks the underscore
    // and "other" the whole prefix, which leaves "T" as the one type.
    group.add_table("class_")->add_column(type_Int, "x");
    group.add_table("classy")->add_column(type_Int, "x");
    TableRef other = group.add_table("other");
    TableRef t = group.add_table("class_T");
    // Skipped as a property, but it still takes up column 0. That is why the link below is
    // expected at column 1.
    t->add_column(type_Int, "!OID");
    // The target is no object type's table, so the property is kept as a link with an empty object
    // type.
    t->add_column_link(type_Link, "to_other", *other);
    DescriptorRef sub;
    // A subtable counts as a list of values when it has exactly one column with the name
    // !ARRAY_VALUE. This one has a second column and is skipped; the next has a single column of
    // another name and is skipped too.
    t->add_column(type_Table, "two", false, &sub);
    sub->add_column(type_Int, "!ARRAY_VALUE");
    sub->add_column(type_Int, "more");
    t->add_column(type_Table, "misnamed", false, &sub);
    sub->add_column(type_Int, "value");
    t->add_column(type_Table, "list", false, &sub);
    // The last argument makes the elements nullable, and this must show up as Nullable on the
    // list's type.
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
    // Counted over the table's real columns, skipped ones included: !OID 0, to_other 1, two 2,
    // misnamed 3, list 4.
    EXPECT_EQ(type.persisted_properties[1].table_column, 4u);
    EXPECT_EQ(type.persisted_properties[2].type, PropertyType::Any);
}

// A nullable integer column is read through Optional, so the tests can use one call before and
// after a change of optionality.
int64_t int_at(const Table& table, size_t col, size_t row)
{
    if (!table.is_nullable(col))
        return table.get_int(col, row);
    // The dereference needs a value to be there. Callers have to rule out null first, as
    // value_text() does.
    return *table.get<util::Optional<int64_t>>(col, row);
}

// The same split between the two column forms as for integers, with the same condition that the
// cell is not null.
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
    // "s" is the one indexed property. It shows that the index goes along when the column is made
    // anew with the other optionality.
    const Schema schema({ObjectSchema(
        "V", {prop("i", T::Int), prop("b", T::Bool), prop("s", T::String, false, true), prop("d", T::Data),
              prop("t", T::Date), prop("f", T::Float), prop("x", T::Double), prop("l", T::Int | T::Array),
              prop("sl", T::String | T::Array)})});
    create_all(group, schema);
    // This accessor is used until the end of the test, so it has to stay attached while columns
    // are replaced.
    TableRef table = ObjectStore::table_for_object_type(group, "V");
    for (int row = 0; row < 3; ++row) {
        table->add_empty_row();
        table->set_int(0, row, row + 10);
        table->set_bool(1, row, row == 1);
        // Gives "a", "aa" and "" for the three rows. The empty string has to come back as a value
        // and must not turn into null on the way.
        table->set_string(2, row, row == 2 ? "" : std::string(size_t(row + 1), 'a'));
        // The length is the row number, so the rows hold no bytes, "b" and "bi".
        table->set_binary(3, row, BinaryData("bin", size_t(row)));
        table->set_timestamp(4, row, Timestamp(row * 100, row));
        table->set_float(5, row, row + 0.5f);
        table->set_double(6, row, row - 0.25);
        TableRef list = table->get_subtable(7, row);
        // The lists have 0, 1 and 2 elements, so an empty list is carried through the changes as
        // well; row 2 holds 0 and 7.
        list->add_empty_row(size_t(row));
        for (int i = 0; i < row; ++i)
            list->set_int(0, i, i * 7);
        TableRef strings = table->get_subtable(8, row);
        strings->add_empty_row();
        strings->set_string(0, 0, "s" + std::to_string(row));
    }

    // Reads by fixed column numbers, so it passes only if each change left its column at its old
    // place.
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

    // The properties are read from the group, because they then carry the column index that the
    // change has to work on.
    Schema file = ObjectStore::schema_from_group(group);
    for (const Property& p : file.begin()->persisted_properties)
        ObjectStore::make_property_optional(group, *table, p);
    // Read again, since the types are now nullable. The second pass below has to be given the
    // properties as they stand in the file.
    file = ObjectStore::schema_from_group(group);
    for (const Property& p : file.begin()->persisted_properties) {
        EXPECT_TRUE(is_nullable(p.type)) << p.name;
        // The index must follow "s" and must not appear on another column.
        EXPECT_EQ(p.is_indexed, p.name == "s");
    }
    check("optional");

    // Nulls made required become the type's default.
    table->add_empty_row();
    // Columns 0 to 6 hold single values; 7 and 8 are lists and cannot themselves be null. Row 3 is
    // the row just added.
    for (size_t col = 0; col < 7; ++col)
        table->set_null(col, 3);
    // A null inside a list is a case of its own: the element has to become 0 while the list keeps
    // its length.
    table->get_subtable(7, 3)->add_empty_row();
    table->get_subtable(7, 3)->set_null(0, 0);

    for (const Property& p : file.begin()->persisted_properties)
        ObjectStore::make_property_required(group, *table, p);
    file = ObjectStore::schema_from_group(group);
    // Two changes of optionality have to lead back to the same schema as at the start.
    EXPECT_EQ(file, schema);
    check("required");
    EXPECT_EQ(table->get_int(0, 3), 0);
    EXPECT_FALSE(table->get_bool(1, 3));
    EXPECT_EQ(table->get_string(2, 3), "");
    // An empty string and a null string are both of size 0, so the null flag is checked
    // separately.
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
    // The keys are not in sorted order, so the uniqueness check must not depend on neighbouring
    // rows. Having 0 among them matters for the null key added next.
    for (int64_t k : {3, 0, 1})
        sync::create_object_with_primary_key(cache, *ints, util::Optional<int64_t>(k));
    sync::create_object_with_primary_key(cache, *ints, util::none);
    for (const char* k : {"", "a", "b"})
        sync::create_object_with_primary_key(cache, *strings, StringData(k));
    sync::create_object_with_primary_key(cache, *strings, StringData());
    EXPECT_NO_THROW(ObjectStore::validate_primary_column_uniqueness(group));

    // A null key and 0 (or the empty string) are different keys. Creating
    // an object with a key that exists finds that object, so the duplicate
    // is written directly.
    EXPECT_EQ(sync::create_object_with_primary_key(cache, *strings, StringData()), strings->size() - 1);
    // Adds a row behind the back of the key function and sets its key to null, which makes two
    // null keys. Nulls do not count as different from each other.
    strings->set_null(0, strings->add_empty_row());
    try {
        // This overload takes no type and goes through the group; the exception has to tell which
        // type and property were at fault.
        ObjectStore::validate_primary_column_uniqueness(group);
        ADD_FAILURE() << "duplicate null key passed";
    }
    catch (const DuplicatePrimaryKeyValueException& e) {
        EXPECT_EQ(e.object_type(), "S");
        EXPECT_EQ(e.property(), "k");
        EXPECT_STREQ(e.what(), "Primary key property 'S.k' has duplicate values after migration.");
    }
    // Takes the duplicate away again, so the checks that follow concern just the integer table.
    strings->remove(strings->size() - 1);

    const size_t row = ints->add_empty_row();
    ints->set_int(0, row, 1);
    // The overload with names looks at one type. That is why "S" passes on the next line while "I"
    // still holds the key 1 twice.
    EXPECT_THROW(ObjectStore::validate_primary_column_uniqueness(group, "I", "k"), DuplicatePrimaryKeyValueException);
    EXPECT_NO_THROW(ObjectStore::validate_primary_column_uniqueness(group, "S", "k"));
}

TEST(ObjectStoreTables, DeletingATypeAndEmptiness)
{
    using T = PropertyType;
    Group group;
    EXPECT_TRUE(ObjectStore::is_empty(group));
    // Rows in "__Role" and "__User" must not count as user data, and neither must rows in "class_"
    // or in tables without the prefix. The first answer below is therefore still "empty".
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
    // A single row in an ordinary type is enough to change the answer.
    ObjectStore::table_for_object_type(group, "B")->add_empty_row();
    EXPECT_FALSE(ObjectStore::is_empty(group));

    EXPECT_EQ(ObjectStore::get_primary_key_for_object(group, "A"), "k");
    ObjectStore::delete_data_for_object(group, "A");
    EXPECT_FALSE(ObjectStore::table_for_object_type(group, "A"));
    // "A" was the one type with a key, so its record must be gone and the table "pk" empty.
    EXPECT_EQ(group.get_table("pk")->size(), 0u);
    const size_t tables = group.size();
    // Deleting a type that has no table does nothing; the number of tables shows that no other
    // table went in its place.
    ObjectStore::delete_data_for_object(group, "A");
    EXPECT_EQ(group.size(), tables);
}

TEST(ObjectStoreTables, DetachedGroupRefusesBeforeChanging)
{
    // A group that is attached to nothing. Reading the schema and asking for emptiness answer as
    // for an empty group, while the operations listed below have to throw.
    Group group(Group::unattached_tag{});
    EXPECT_TRUE(ObjectStore::schema_from_group(group).empty());
    EXPECT_TRUE(ObjectStore::is_empty(group));

    // Some operations also need a table, so this second group supplies a real one. Its column
    // count at the end shows that nothing was changed before the exception.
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
        [&] { ObjectStore::ensure_private_role(group, "u"); },
        [&] {
            // The changes come from a comparison with an empty schema, so the list is not empty
            // and there would be work to do.
            ObjectStore::apply_schema_changes(group, ObjectStore::NotVersioned, schema, 1, SchemaMode::Automatic,
                                              Schema().compare(schema));
        },
    };
    for (size_t i = 0; i < operations.size(); ++i) {
        try {
            operations[i]();
            // Goes on with the next operation after a failure, so one run shows the state of the
            // whole list.
            ADD_FAILURE() << "operation " << i << " passed";
        }
        catch (const LogicError& e) {
            // The kind is what code tests for, so it is checked apart from the text.
            EXPECT_EQ(e.kind(), LogicError::detached_accessor) << i;
            EXPECT_STREQ(e.message(), "Detached accessor") << i;
        }
    }
    // The table belongs to the attached group. Still having no column means that add_column()
    // threw before touching it.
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
    // Members are destroyed in reverse order: the session first, then the history it was built on,
    // and the directory with the file last.
    TempDir dir;
    std::string path = dir.path("apply.tessel");
    std::unique_ptr<Replication> repl;
    std::unique_ptr<SharedGroup> sg;

    SchemaApplication()
    {
        reopen();
    }

    void reopen()
    {
        // The session was built on the old history object, so it has to be closed before the next
        // line replaces that object.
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
        // `target` is changed by the call: its properties receive their column indexes. Many tests
        // read those indexes afterwards, and a schema that was applied once can then be used to
        // find columns.
        Group& group = sg->begin_write();
        try {
            // The file's schema is read inside the write transaction, so nothing can change the
            // file between the comparison and the application.
            const Schema file = ObjectStore::schema_from_group(group);
            // Stays empty when the test gives no function, so that the store can tell "no
            // migration function" from one that does nothing. Wrapping it without the check would
            // hand over a callable that throws std::bad_function_call when it is called.
            std::function<void()> migrate;
            if (migration)
                migrate = [&] { migration(group); };
            ObjectStore::apply_schema_changes(group, ObjectStore::get_schema_version(group), target, version, mode,
                                              file.compare(target), user, migrate);
        }
        catch (...) {
            // The rollback comes before the exception goes on, so the session can begin another
            // transaction afterwards.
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

    // For callers that are already inside a transaction. file_schema() begins a read of its own,
    // so it does not belong inside read() or write().
    static Schema file_schema_of(const Group& group)
    {
        return ObjectStore::schema_from_group(group);
    }

    Schema file_schema()
    {
        // The schema is kept by value and can be used after the read has ended.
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
        // The function gets the group just for the length of the read; tables taken from it must
        // not be used after end_read().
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

// A column index of npos means that a property was not matched to a column. Computed properties
// are left out, because npos is their normal state.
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
    // A new file has no data to migrate, so the function must not be called even though one is
    // given.
    bool migrated = false;
    apply(target, 0, SchemaMode::Automatic, [&](Group&) { migrated = true; });
    EXPECT_FALSE(migrated);
    expect_columns(target);

    reopen();
    EXPECT_EQ(file_version(), 0u);
    const Schema file = file_schema();
    EXPECT_EQ(file, without_computed(target));
    // Here the target still has its computed properties, so this also shows that they count as no
    // difference from the file.
    EXPECT_TRUE(file.compare(target).empty());
    read([&](Group& group) {
        const Table& pk = *group.get_table("pk");
        // Of the three types, "AllTypes" and "Target" have a key, so there are two records and
        // none for "Plain".
        ASSERT_EQ(pk.size(), 2u);
        EXPECT_EQ(ObjectStore::get_primary_key_for_object(group, "AllTypes"), "pk");
        EXPECT_EQ(ObjectStore::get_primary_key_for_object(group, "Target"), "id");
        EXPECT_EQ(ObjectStore::get_primary_key_for_object(group, "Plain"), "");
        EXPECT_EQ(table_of(group, "Target").get_column_name(0), "id");
    });
    for (const ObjectSchema& type : target) {
        const ObjectSchema& file_type = *file.find(type.name);
        // The indexes written into the target have to be those that a fresh session finds in the
        // file.
        for (const Property& p : type.persisted_properties)
            EXPECT_EQ(p.table_column, file_type.property_for_name(p.name)->table_column) << p.name;
        for (const Property& p : type.computed_properties)
            EXPECT_EQ(p.table_column, npos) << p.name;
    }
}

// A key that is not the first property still gets the first column.
TEST_F(SchemaApplication, NewFileGetsMetadataKeysAndTablesWithTheKeyColumnFirst)
{
    // The key is listed second on purpose: in the file it becomes column 0 and "name" column 1.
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
    // Here the position in the list and the column differ. Code that used one for the other would
    // read names as keys.
    EXPECT_EQ(dog.property_for_name("id")->table_column, 0u);
    EXPECT_EQ(dog.property_for_name("name")->table_column, 1u);
}

Schema two_versions_source()
{
    // Against the target below, "kept" stays, "gone" is removed and "typed" turns from integer to
    // string, so one migration covers each of these. "added" exists just in the target.
    return Schema({ObjectSchema("T", {prop("kept", T::Int), prop("gone", T::String), prop("typed", T::Int)})});
}

Schema two_versions_target()
{
    return Schema({ObjectSchema("T", {prop("kept", T::Int), prop("typed", T::String), prop("added", T::Double)})});
}

void fill_two_versions(Group& group)
{
    // The column numbers follow the order in the source schema, which holds as long as the type
    // has no key that would be moved to the front.
    Table& t = table_of(group, "T");
    for (size_t row = 0; row < 3; ++row) {
        t.add_empty_row();
        t.set_int(0, row, int64_t(row) + 10);
        // Gives "ga", "gb" and "gc", different in each row, so a copy that mixes up rows is
        // noticed.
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
        // The old columns were kept 0, gone 1 and typed 2. With "gone" removed, "typed" has moved
        // down to 1 and "added" has become 2.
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
    // The target has to carry the indexes as they are after the removal, not those that held while
    // "gone" was still there.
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
        // The target is captured by reference and is already filled in at this point, so the
        // function can look up columns in it.
        const ObjectSchema& type = *target.find("T");
        const size_t added = type.property_for_name("added")->table_column;
        const size_t typed = type.property_for_name("typed")->table_column;
        ASSERT_NE(gone, npos);
        ASSERT_EQ(added, t.get_column_index("added"));
        // The column has its new type before the function starts, so the old integers in it are
        // not available here.
        EXPECT_EQ(t.get_column_type(typed), type_String);
        for (size_t row = 0; row < t.size(); ++row) {
            // The strings have two characters, so the rows get 2.0, 3.0 and 4.0, the numbers
            // expected after the migration. This is the last moment at which "gone" can be read.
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

// What the migration function itself undoes is made again from the target:
// a type whose table it removed gets its table and columns back.
TEST_F(SchemaApplication, MigrationFunctionRemovingATypeGetsItBack)
{
    Schema source({ObjectSchema("T", {prop("a", T::Int)}), ObjectSchema("U", {prop("id", T::String, true)})});
    apply(source, 1);
    Schema target({ObjectSchema("T", {prop("a", T::Int), prop("b", T::Bool)}),
                   ObjectSchema("U", {prop("id", T::String, true), prop("n", T::Int | T::Nullable)})});
    apply(target, 2, SchemaMode::Automatic, [](Group& group) {
        // This removes the table and also the record of its key, after the new column for "U" may
        // already have been made.
        ObjectStore::delete_data_for_object(group, "U");
    });
    // Equality includes the key text, so the key's record has to be back as well as the table and
    // both columns.
    EXPECT_EQ(file_schema(), target);
    expect_columns(target);
}

// Whatever fails, the caller's rollback leaves the committed file as it was.
TEST_F(SchemaApplication, FailedMigrationsLeaveTheFileAsItWas)
{
    Schema source({ObjectSchema("T", {prop("id", T::Int, true), prop("v", T::Int)})});
    apply(source, 1);
    // The two objects have the keys 1 and 2 and leave "v" at 0. The checks after each failed case
    // look for these values.
    write([](Group& group) {
        Table& t = table_of(group, "T");
        sync::TableInfoCache cache(group);
        for (int64_t k : {1, 2})
            sync::create_object_with_primary_key(cache, t, util::Optional<int64_t>(k));
    });
    const Schema before = file_schema();

    // A name, what the migration function does, and what the exception must be. The check gets the
    // base class, so a case may look for its own exception type.
    struct Case {
        const char* name;
        std::function<void(Group&)> migration;
        std::function<void(const std::exception&)> check;
    };
    const std::vector<Case> cases = {
        {"renamed property that never was",
         [](Group& group) { table_of(group, "T").add_column(type_Int, "stray"); },
         [](const std::exception& e) {
             // typeid gives the type of the object that was thrown, so an exception derived from
             // std::logic_error does not pass for it.
             EXPECT_EQ(typeid(e), typeid(std::logic_error));
             EXPECT_STREQ(e.what(), "Renamed property 'T.stray' does not exist.");
         }},
        {"duplicate keys",
         [](Group& group) { table_of(group, "T").set_int(0, 1, 1); },
         [](const std::exception& e) {
             // Here the exception is found by a cast, because the two names it carries are part of
             // what the caller relies on.
             auto* dup = dynamic_cast<const DuplicatePrimaryKeyValueException*>(&e);
             ASSERT_TRUE(dup) << e.what();
             EXPECT_EQ(dup->object_type(), "T");
             EXPECT_EQ(dup->property(), "id");
         }},
        {"throwing migration function",
         [](Group& group) {
             // Writes before it throws. Without the rollback, the 99 would be found in row 0
             // below.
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
        // Replaces "v" by "w", so columns are added before the function runs and there is more to
        // undo than the function's own work.
        Schema target({ObjectSchema("T", {prop("id", T::Int, true), prop("w", T::String)})});
        try {
            apply(target, 2, SchemaMode::Automatic, c.migration);
            ADD_FAILURE() << "applied";
        }
        catch (const std::exception& e) {
            c.check(e);
        }
        // A new session sees just what was committed, so leftovers held in memory cannot hide a
        // change in the file.
        reopen();
        EXPECT_EQ(file_version(), 1u);
        EXPECT_EQ(file_schema(), before);
        read([](Group& group) {
            const Table& t = table_of(group, "T");
            // Had the second case been kept, this key would be 1; the next line would show the 99
            // of the third case.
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
        // The two rows end up with 0 and 5 in "v", which are different and can serve as keys.
        table_of(group, "T").add_empty_row(2);
        table_of(group, "T").set_int(0, 1, 5);
    });

    Schema unique_key({ObjectSchema("T", {prop("v", T::Int, true)})});
    apply(unique_key, 2);
    EXPECT_EQ(file_schema(), unique_key);

    // The key is a new column, so both rows hold an empty string. The application has to fail even
    // though no migration function ran.
    Schema defaulted_key({ObjectSchema("T", {prop("v", T::Int), prop("k", T::String, true)})});
    EXPECT_THROW(apply(defaulted_key, 3), DuplicatePrimaryKeyValueException);
    // The file still has the schema and version of the application before, which succeeded.
    EXPECT_EQ(file_schema(), unique_key);
    EXPECT_EQ(file_version(), 2u);
}

// Changing the key's type or making an optional key required keeps the key
// where it is, yet may leave objects sharing the default value.
TEST_F(SchemaApplication, KeyLosingItsValuesIsCheckedForUniqueness)
{
    // Each case has two objects. A changed type loses both values; in the second case the values
    // are "" and null, and null turns into "". In the third they are 1 and null, which becomes 0,
    // so the keys stay different.
    const struct {
        Property from;
        Property to;
        std::function<void(Table&)> fill;
        bool unique;
    } cases[] = {
        {prop("k", T::Int, true), prop("k", T::String, true),
         [](Table& t) {
             t.set_int(0, 0, 1);
             t.set_int(0, 1, 2);
         },
         false},
        {prop("k", T::String | T::Nullable, true), prop("k", T::String, true),
         [](Table& t) { t.set_string(0, 0, ""); }, false},
        {prop("k", T::Int | T::Nullable, true), prop("k", T::Int, true), [](Table& t) { t.set_int(0, 0, 1); },
         true},
    };
    // Goes up across the cases, because they share one file and an ordinary application must not
    // go below the version stored there.
    uint64_t version = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.from.type_string() + " to " + c.to.type_string());
        // Drops the table of the case before with its rows, so that the next source starts as a
        // new type.
        write([](Group& group) { ObjectStore::delete_data_for_object(group, "T"); });
        Schema source({ObjectSchema("T", {c.from})});
        apply(source, ++version);
        write([&](Group& group) {
            Table& t = table_of(group, "T");
            t.add_empty_row(2);
            c.fill(t);
        });
        Schema target({ObjectSchema("T", {c.to})});
        if (c.unique) {
            // The version is counted up here because this application is committed; the failing
            // ones below pass `version + 1` and leave the counter alone, as the file keeps its
            // version.
            EXPECT_NO_THROW(apply(target, ++version));
            continue;
        }
        EXPECT_THROW(apply(target, version + 1), DuplicatePrimaryKeyValueException);
        EXPECT_EQ(file_schema(), source);
    }
}

TEST_F(SchemaApplication, AdditiveAddsTypesAndPropertiesAndKeepsAHigherVersion)
{
    Schema source({ObjectSchema("T", {prop("a", T::Int), prop("b", T::Int, false, true)}),
                   ObjectSchema("Old", {prop("x", T::Int)})});
    apply(source, 5);
    Schema target({ObjectSchema("T", {prop("a", T::Int, false, true), prop("c", T::String)}),
                   ObjectSchema("New", {prop("id", T::String, true), link("t", T::Object | T::Nullable, "T")})});
    // Asks for version 3 on a file with version 5. Additive mode accepts this and must leave the 5
    // in place.
    apply(target, 3, SchemaMode::Additive);
    EXPECT_EQ(file_version(), 5u);
    const Schema file = file_schema();
    // Removed types and properties stay; index changes are made.
    ASSERT_EQ(file.size(), 3u);
    const ObjectSchema& t = *file.find("T");
    EXPECT_TRUE(t.property_for_name("a")->is_indexed);
    // The target has no "b", so its index is not touched; the index on "a" is one that the target
    // asks for.
    EXPECT_TRUE(t.property_for_name("b")->is_indexed);
    EXPECT_TRUE(t.property_for_name("c"));
    EXPECT_EQ(*file.find("New"), *target.find("New"));
    const std::vector<SchemaChange> left = file.compare(target);
    // The comparison still reports the property "b", while the type "Old", absent from the target
    // as well, is not reported.
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].description(), "Property 'T.b' has been removed.");
    expect_columns(target);
    // "b" stays at column 1, so the new column comes after it at 2.
    EXPECT_EQ(target.find("T")->property_for_name("c")->table_column, 2u);

    Schema higher = target;
    // A higher version is written even though this schema brings no new columns.
    apply(higher, 8, SchemaMode::Additive);
    EXPECT_EQ(file_version(), 8u);

    // With a sync user, a query-based file gets its subscription table and
    // permission classes, the user in "everyone" and a private role, and
    // "everyone" gets every privilege on each class the change adds.
    Schema more({ObjectSchema("Other", {prop("y", T::Int)})});
    apply(more, 9, SchemaMode::Additive, {}, std::string("user"));
    EXPECT_EQ(file_version(), 9u);
    read([&](Group& group) {
        EXPECT_TRUE(group.has_table("class___ResultSets"));
        sync::TableInfoCache info(group);
        sync::PermissionCache cache(group, info, "user");
        // 127 is the value expected when the lowest seven bits are all set. "T" existed before
        // this change and gets 0, so rights are given for new classes alone.
        EXPECT_EQ(cache.get_class_privileges("Other"), 127u);
        EXPECT_EQ(cache.get_class_privileges("T"), 0u); // not added by this change
        EXPECT_EQ(cache.get_tessel_privileges(), 127u);
        TableRef roles = group.get_table("class___Role");
        // The private role's name is the text "__User:" followed by the user's id.
        EXPECT_NE(roles->find_first_string(roles->get_column_index("name"), "__User:user"), npos);
    });
}

TEST_F(SchemaApplication, ManualModeLeavesEveryChangeToTheMigrationFunction)
{
    Schema source({ObjectSchema("T", {prop("a", T::Int)})});
    // The first application to a file creates the tables even in manual mode. From then on,
    // changes are up to the migration function.
    apply(source, 1, SchemaMode::Manual);
    EXPECT_EQ(file_version(), 1u);

    Schema target({ObjectSchema("T", {prop("a", T::Int), prop("p", T::String)})});
    try {
        // The function does nothing, so the comparison made after it still finds the new property
        // and reports it.
        apply(target, 2, SchemaMode::Manual, [](Group&) {});
        ADD_FAILURE() << "applied";
    }
    catch (const SchemaMismatchException& e) {
        EXPECT_STREQ(e.what(), "Migration is required due to the following errors:\n"
                               "- Property 'T.p' has been added.");
    }
    // Having no function at all ends the same way: the difference remains and nothing is written.
    EXPECT_THROW(apply(target, 2, SchemaMode::Manual), SchemaMismatchException);
    EXPECT_EQ(file_version(), 1u);

    apply(target, 2, SchemaMode::Manual, [&](Group& group) {
        // The target's columns are filled before the function runs.
        EXPECT_EQ(target.find("T")->property_for_name("p")->table_column, npos);
        // The function makes the column itself under the name that the target expects.
        table_of(group, "T").add_column(type_String, "p");
    });
    EXPECT_EQ(file_version(), 2u);
    // The columns are matched again after the function, so the new one is found at index 1 and the
    // target is complete when the call returns.
    EXPECT_EQ(target.find("T")->property_for_name("p")->table_column, 1u);

    // Duplicate keys left by the function are caught too.
    write([](Group& group) { table_of(group, "T").add_empty_row(2); });
    Schema keyed({ObjectSchema("T", {prop("a", T::Int, true), prop("p", T::String)})});
    EXPECT_THROW(apply(keyed, 3, SchemaMode::Manual,
                       [](Group& group) {
                           // The function records the key and adds the index a key needs, so the
                           // schema then agrees with the target and just the data is wrong: both
                           // rows hold 0.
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

    // A whole new type may be added without a higher version, because no existing object is
    // affected.
    Schema added({ObjectSchema("T", {prop("a", T::Int), prop("b", T::Int)}),
                  ObjectSchema("U", {prop("x", T::Int, false, true)})});
    apply(added, 4);
    EXPECT_EQ(file_schema(), added);
    EXPECT_EQ(file_version(), 4u);
    // The version is left alone, not written again.
    write([](Group& group) { ObjectStore::set_schema_version(group, 7); });
    // Moves the index: "a" gains one and "x" loses one. Both are done at the same version, since
    // no value changes.
    Schema indexed({ObjectSchema("T", {prop("a", T::Int, false, true), prop("b", T::Int)}),
                    ObjectSchema("U", {prop("x", T::Int)})});
    apply(indexed, 7);
    EXPECT_EQ(file_schema(), indexed);

    // Four changes that touch existing columns or keys. None may be made at the same version, and
    // the message has to list them together.
    Schema changed({ObjectSchema("T", {prop("a", T::Int | T::Nullable), prop("c", T::Int)}),
                    ObjectSchema("U", {prop("x", T::Int, true)})});
    try {
        apply(changed, 7);
        ADD_FAILURE() << "applied";
    }
    catch (const SchemaMismatchException& e) {
        // The removed property comes last, behind the change on the type "U", although it belongs
        // to "T".
        EXPECT_STREQ(e.what(), "Migration is required due to the following errors:\n"
                               "- Property 'T.a' has been made optional.\n"
                               "- Property 'T.c' has been added.\n"
                               "- Primary Key for class 'U' has been added.\n"
                               "- Property 'T.b' has been removed.");
    }
    // Nothing of the refused schema may be left in the file, not even the part that could have
    // been applied.
    EXPECT_EQ(file_schema(), indexed);
}

TEST_F(SchemaApplication, AChangeOnATypeWithoutTableIsFatal)
{
    Group& group = sg->begin_write();
    ObjectStore::create_metadata_tables(group);
    // No table is made for this type, so the list of changes below speaks of a type that the group
    // does not have.
    Schema ghost({ObjectSchema("Ghost", {prop("a", T::Int)})});
    // Gives the property a column, as if the type had been read from a file.
    ghost.begin()->persisted_properties[0].table_column = 0;
    Schema target({ObjectSchema("Ghost", {prop("a", T::Int, false, true)})});
    const std::vector<SchemaChange> changes = ghost.compare(target);
    ASSERT_EQ(changes.size(), 1u);
    // The failed assertion ends the process, so the call runs in a child. The parent stays alive,
    // reads the child's error output and can close its own transaction.
    auto outcome = test::run_in_child([&] {
        ObjectStore::apply_schema_changes(group, 1, target, 1, SchemaMode::Automatic, changes);
    });
    sg->rollback();
    EXPECT_TRUE(outcome.aborted);
    EXPECT_NE(outcome.stderr_text.find("Assertion failed: m_current_table\n"), std::string::npos)
        << outcome.stderr_text;
}

// ---------------------------------------------------------------------------
// Random schemas and random targets over a populated file.

class RandomSchemas {
public:
    // The generator is the source of all choices here, so one seed gives the same schemas and row
    // counts again if the calls come in the same order.
    explicit RandomSchemas(uint64_t seed)
        : m_rng(seed)
    {
    }

    bool chance(int percent)
    {
        // The remainder is 0 to 99, so chance(25) is true for 0 to 24.
        return int(m_rng() % 100) < percent;
    }
    size_t pick(size_t n)
    {
        // `n` must not be zero, since the remainder would be undefined. Callers check for empty
        // lists before they pick from them.
        return size_t(m_rng() % n);
    }

    // The base types that validation lets carry an index, and no lists of them. A wider choice
    // would make the generated schemas invalid.
    static bool indexable(PropertyType type)
    {
        const T base = base_type(type);
        return !is_array(type) && (base == T::Int || base == T::Bool || base == T::String || base == T::Date);
    }
    // Validation accepts integers and strings as keys, optional or not, but no list of them.
    static bool can_be_key(PropertyType type)
    {
        const T base = base_type(type);
        return !is_array(type) && (base == T::Int || base == T::String);
    }
    // Optionality is left out on purpose: a property that just becomes optional or required keeps
    // its values, so it counts as the same here.
    static bool same_shape(const Property& a, const Property& b)
    {
        return base_type(a.type) == base_type(b.type) && is_array(a.type) == is_array(b.type) &&
               a.object_type == b.object_type;
    }

    // A stored property of any shape; links go to one of `types`.
    Property any_property(std::string name, const std::vector<std::string>& types)
    {
        static constexpr T bases[] = {T::Int, T::Bool, T::String, T::Data, T::Date, T::Float, T::Double};
        // Shape 0 is a single value, 1 a list of values, 2 a link and 3 a list of links. Without
        // types to link to, the choice stops at the first two.
        const size_t shape = pick(types.empty() ? 2 : 4);
        if (shape >= 2) {
            // Writes the two valid forms: a link is nullable and a list of links is not.
            const T type = shape == 2 ? T::Object | T::Nullable : T::Object | T::Array;
            return link(std::move(name), type, types[pick(types.size())]);
        }
        T type = bases[pick(std::size(bases))];
        if (shape == 1)
            type |= T::Array;
        if (chance(40))
            type |= T::Nullable;
        Property property = prop(std::move(name), type);
        // The index is drawn just for types that can have one, so the property stays valid
        // whatever the draw gives.
        property.is_indexed = indexable(type) && chance(35);
        return property;
    }

    static std::vector<std::string> names_of(const std::vector<ObjectSchema>& types)
    {
        std::vector<std::string> names;
        for (const ObjectSchema& type : types)
            names.push_back(type.name);
        return names;
    }

    std::vector<std::string> property_names(size_t count)
    {
        std::vector<std::string> pool;
        for (int i = 0; i < 10; ++i)
            pool.push_back("p" + std::to_string(i));
        // Shuffling ten different names and cutting the list gives names without repeats. `count`
        // must not be above 10, or resize() would add empty names.
        std::shuffle(pool.begin(), pool.end(), m_rng);
        pool.resize(count);
        return pool;
    }

    // Marks one property that can be a key as the type's key, or none.
    void pick_key(ObjectSchema& type, const std::vector<std::string>& candidates)
    {
        // The text and the marks are cleared together, as the two have to agree in the schemas
        // compared later.
        type.primary_key.clear();
        for (Property& p : type.persisted_properties)
            p.is_primary = false;
        // Half of the types get no key even if one is possible, so that both kinds appear.
        if (candidates.empty() || !chance(50))
            return;
        type.primary_key = candidates[pick(candidates.size())];
        // The candidates have to be names of this type's own properties, because the result of the
        // lookup is used directly.
        type.property_for_name(type.primary_key)->is_primary = true;
    }

    Schema source()
    {
        std::vector<ObjectSchema> types;
        for (const char* name : {"A", "B", "C", "D"}) {
            // The first type is taken in any case, since the list is still empty then; the others
            // come with 60 percent.
            if (types.empty() || chance(60))
                types.emplace_back(name, std::vector<Property>{});
        }
        const std::vector<std::string> names = names_of(types);
        for (ObjectSchema& type : types) {
            std::vector<std::string> keys;
            // One to five properties, so no type in the source is without a column.
            for (std::string& name : property_names(1 + pick(5))) {
                type.persisted_properties.push_back(any_property(name, names));
                if (can_be_key(type.persisted_properties.back().type))
                    keys.push_back(name);
            }
            pick_key(type, keys);
        }
        return Schema(std::move(types));
    }

    // Types and properties added and removed; types, optionality, indexes and
    // keys changed. A key only ever goes to a property whose values the file
    // already holds, all different.
    Schema target(const Schema& source)
    {
        std::vector<ObjectSchema> types;
        for (const ObjectSchema& type : source) {
            // A copied type brings its properties and its key, which are then changed below. The
            // types left out test the handling of removed types.
            if (chance(80))
                types.push_back(type);
        }
        for (const char* name : {"E", "F"}) {
            if (chance(30))
                types.emplace_back(name, std::vector<Property>{});
        }
        const std::vector<std::string> names = names_of(types);
        // Links can go to types that were just dropped or not drawn; this tells which names may
        // still be used.
        auto known = [&](const std::string& name) {
            return std::find(names.begin(), names.end(), name) != names.end();
        };

        for (ObjectSchema& type : types) {
            auto old_type = source.find(type.name);
            std::vector<Property> properties;
            std::vector<std::string> keys;
            std::vector<std::string> used;
            for (const Property& old : type.persisted_properties) {
                used.push_back(old.name);
                const int roll = int(pick(100));
                // Below 15 the property is dropped, from 15 to 29 it gets another shape, and above
                // that it keeps its shape.
                if (roll < 15)
                    continue;
                Property p = old;
                // The second condition forces a new shape on a link whose target type is gone,
                // whatever was rolled, because validation would refuse the unknown type.
                if (roll < 30 || (base_type(p.type) == T::Object && !known(p.object_type))) {
                    // Draws again until the shape really differs; an equal draw would keep the
                    // values while this branch is meant to lose them.
                    do
                        p = any_property(old.name, names);
                    while (same_shape(p, old));
                }
                else if (base_type(p.type) != T::Object) {
                    // The exclusive or turns the flag over: an optional property becomes required
                    // and a required one optional. Links do not get here, since their optionality
                    // is fixed.
                    if (chance(25))
                        p.type = p.type ^ T::Nullable;
                    p.is_indexed = indexable(p.type) && chance(35);
                }
                // A column of a new shape would hold the same default in each row and fail as a
                // key. Just the unchanged ones keep their different values and may be chosen.
                if (same_shape(p, old) && can_be_key(p.type))
                    keys.push_back(p.name);
                properties.push_back(std::move(p));
            }
            // A table loses its rows with its last column, so every type
            // keeps or gains at least one property.
            for (int i = 0; i < 10 || properties.empty(); ++i) {
                const std::string name = "p" + std::to_string(i);
                // `used` also holds the dropped names, so a removed property does not come back
                // under its name with other contents.
                if (std::find(used.begin(), used.end(), name) == used.end() && (i >= 10 || chance(15))) {
                    properties.push_back(any_property(name, names));
                    // A new type holds no objects yet, so any key will do.
                    if (old_type == source.end() && can_be_key(properties.back().type))
                        keys.push_back(name);
                }
            }
            // Saved before the key is picked anew, because pick_key() clears the text.
            const std::string old_key = type.primary_key;
            type.persisted_properties = std::move(properties);
            // Keeping the old key is favoured where it can still be one, so that files with an
            // unchanged key appear often enough.
            if (!old_key.empty() && std::find(keys.begin(), keys.end(), old_key) != keys.end() && chance(60)) {
                // An empty candidate list makes this a plain reset of the text and the marks, with
                // no new key chosen.
                pick_key(type, {});
                type.primary_key = old_key;
                type.property_for_name(old_key)->is_primary = true;
            }
            else {
                pick_key(type, keys);
            }
        }
        // Runs after the types are finished, since the origin of a computed property has to be a
        // link that is still there.
        for (ObjectSchema& origin : types) {
            for (const Property& p : origin.persisted_properties) {
                if (base_type(p.type) != T::Object || !chance(25))
                    continue;
                // The search finds an entry: links in the target were limited to the names of
                // these types, so the result can be used without a check.
                ObjectSchema& target_type =
                    *std::find_if(types.begin(), types.end(), [&](const ObjectSchema& t) {
                        return t.name == p.object_type;
                    });
                // The name joins the origin's type and property, as in "fromAp3", which keeps it
                // unique within the target type. This adds to the computed list while the loop
                // runs over the persisted one, so it is fine for a type that links to itself.
                target_type.computed_properties.push_back(
                    link("from" + origin.name + p.name, T::LinkingObjects | T::Array, origin.name, p.name));
            }
        }
        return Schema(std::move(types));
    }

private:
    // Each draw moves this on, including those made by populate(), so adding a draw anywhere
    // changes what a given seed leads to.
    std::mt19937_64 m_rng;
};

// Each row's value differs from every other row's and from the type's
// default, and a nullable column holds one null at most, so any integer or
// string column can become a key, whatever its optionality becomes.
void set_value(Table& t, size_t col, size_t row, T base, size_t n, bool null)
{
    // The caller sees to it that the column can hold null.
    if (null) {
        t.set_null(col, row);
        return;
    }
    switch (base) {
        case T::Int:
            // Starts at 1, so 0 is left for a null that becomes the default when the column is
            // made required.
            t.set_int(col, row, int64_t(n) + 1);
            break;
        case T::Bool:
            t.set_bool(col, row, n % 2 == 0);
            break;
        case T::String:
            t.set_string(col, row, "v" + std::to_string(n));
            break;
        case T::Data: {
            // BinaryData refers to these bytes and does not own them, so they need a name that
            // lives until the call is done.
            const std::string bytes = "d" + std::to_string(n);
            t.set_binary(col, row, BinaryData(bytes.data(), bytes.size()));
            break;
        }
        case T::Date:
            t.set_timestamp(col, row, Timestamp(int64_t(n) + 1, int32_t(n)));
            break;
        case T::Float:
            // Halves and quarters are exact in binary, so the text made from them later is short
            // and the same on both sides.
            t.set_float(col, row, float(n) + 0.5f);
            break;
        case T::Double:
            t.set_double(col, row, double(n) + 0.25);
            break;
        default:
            FAIL() << "not a value type";
    }
}

void populate(Group& group, const Schema& schema, RandomSchemas& random)
{
    // The row counts are settled for all types before any cell is written, because a link needs
    // its target row to exist and types may link to ones that come later.
    std::map<std::string, size_t> rows;
    for (const ObjectSchema& type : schema) {
        // Zero to four rows, so empty tables are migrated too.
        rows[type.name] = random.pick(5);
        table_of(group, type.name.c_str()).add_empty_row(rows[type.name]);
    }
    for (const ObjectSchema& type : schema) {
        Table& t = table_of(group, type.name.c_str());
        for (const Property& p : type.persisted_properties) {
            // Taken from the schema, which therefore has to be one that apply() has filled in.
            const size_t col = p.table_column;
            const T base = base_type(p.type);
            for (size_t row = 0; row < t.size(); ++row) {
                if (base == T::Object) {
                    const size_t targets = rows[p.object_type];
                    // With no row to point at, links stay null and lists stay empty; going on
                    // would also divide by zero.
                    if (targets == 0)
                        continue;
                    if (!is_array(p.type)) {
                        // Row 1 keeps its null link, so that null links are carried through a
                        // migration.
                        if (row != 1)
                            t.set_link(col, row, row % targets);
                        continue;
                    }
                    LinkViewRef links = t.get_linklist_mutable(col, row);
                    // Row 2 gets two entries; with three target rows these are 2 and 0. The order
                    // has to be kept by the migration.
                    for (size_t i = 0; i < row % 3; ++i)
                        links->add((row + i) % targets);
                }
                else if (is_array(p.type)) {
                    TableRef list = t.get_subtable(col, row);
                    // The rows get lists of 0, 1, 2, 0 and 1 elements.
                    const size_t count = row % 3;
                    list->add_empty_row(count);
                    // The value is made from `row * 10 + i`, so it tells the row and the position.
                    // In an optional list the second element is null.
                    for (size_t i = 0; i < count; ++i)
                        set_value(*list, 0, i, base, row * 10 + i, is_nullable(p.type) && i == 1);
                }
                else {
                    // Row 2 holds the one null of an optional column.
                    set_value(t, col, row, base, row, is_nullable(p.type) && row == 2);
                }
            }
        }
    }
}

std::string value_text(const Table& t, size_t col, size_t row, T base)
{
    // Null is dealt with first, because the integer and bool readers below dereference an optional
    // value.
    if (t.is_null(col, row))
        return "null";
    std::ostringstream out;
    // Seventeen digits are enough to tell any two different doubles apart in text.
    out << std::setprecision(17);
    switch (base) {
        case T::Int:
            out << tables::int_at(t, col, row);
            break;
        case T::Bool:
            out << (tables::bool_at(t, col, row) ? "true" : "false");
            break;
        case T::String:
            // The quotes keep an empty string visible and the text null apart from a null cell.
            out << '"' << std::string(t.get_string(col, row)) << '"';
            break;
        case T::Data: {
            const BinaryData data = t.get_binary(col, row);
            // The leading letter makes empty data readable as "b". The data pointer may be null
            // then, and std::string must not be built from a null pointer.
            out << 'b' << std::string(data.data() ? data.data() : "", data.size());
            break;
        }
        case T::Date:
            out << t.get_timestamp(col, row).get_seconds() << '.' << t.get_timestamp(col, row).get_nanoseconds();
            break;
        case T::Float:
            out << t.get_float(col, row);
            break;
        case T::Double:
            out << t.get_double(col, row);
            break;
        default:
            ADD_FAILURE() << "not a value type";
    }
    return out.str();
}

// Has to match what value_text() prints for a default, character by character, because the two are
// compared as text.
std::string default_text(T base)
{
    switch (base) {
        case T::Int:
        case T::Float:
        case T::Double:
            return "0";
        case T::Bool:
            return "false";
        case T::String:
            return "\"\"";
        case T::Data:
            return "b";
        case T::Date:
            return "0.0";
        default:
            // Lists of links also reach this through without_nulls(), but their text holds just
            // row numbers, so the mark is not put into any cell.
            return "?";
    }
}

// One cell as text: values, lists and links alike.
std::string cell_text(Table& t, size_t col, size_t row, PropertyType type)
{
    const T base = base_type(type);
    if (base == T::Object && !is_array(type)) {
        const size_t target = t.get_link(col, row);
        // get_link() gives npos for no link. The arrow keeps a link to row 2 apart from the
        // integer 2.
        return target == npos ? "null" : "->" + std::to_string(target);
    }
    // Lists are written in brackets with a comma after each entry, as in "[21,null,]", and an
    // empty one is "[]".
    std::string text = "[";
    if (base == T::Object) {
        ConstLinkViewRef links = t.get_linklist(col, row);
        for (size_t i = 0; i < links->size(); ++i)
            text += std::to_string(links->get_target_row_index(i)) + ",";
    }
    else if (is_array(type)) {
        TableRef list = t.get_subtable(col, row);
        for (size_t i = 0; i < list->size(); ++i)
            text += value_text(*list, 0, i, base) + ",";
    }
    else {
        // A single value leaves here without the brackets that were begun above.
        return value_text(t, col, row, base);
    }
    return text + "]";
}

// A null that a required column cannot hold reads as the type's default.
std::string without_nulls(std::string text, T base)
{
    const std::string fallback = default_text(base);
    if (text == "null")
        return fallback;
    // Replaces nulls inside a list, turning "[21,null,]" into "[21,0,]". Searching on from the
    // same place ends, because no default contains the word.
    for (size_t at = text.find("null"); at != std::string::npos; at = text.find("null", at))
        text.replace(at, 4, fallback);
    return text;
}

using Cells = std::map<std::pair<std::string, std::string>, std::vector<std::string>>;

Cells read_cells(Group& group, const Schema& file)
{
    Cells cells;
    for (const ObjectSchema& type : file) {
        Table& t = table_of(group, type.name.c_str());
        for (const Property& p : type.persisted_properties) {
            // The key is made of names and not of column numbers, since columns move during a
            // migration. The entry is created even when the table has no rows, so the later lookup
            // with at() works for empty tables.
            std::vector<std::string>& column = cells[{type.name, p.name}];
            for (size_t row = 0; row < t.size(); ++row)
                column.push_back(cell_text(t, p.table_column, row, p.type));
        }
    }
    return cells;
}

std::string schema_text(const Schema& schema)
{
    // Used for failure output alone: together with the seed it shows both schemas of a failing
    // round.
    std::string text;
    for (const ObjectSchema& type : schema) {
        text += type.name + " (key '" + type.primary_key + "'):";
        for (const Property& p : type.persisted_properties)
            text += " " + p.name + ":" + p.type_string() + (is_nullable(p.type) ? "?" : "") +
                    (p.is_indexed ? "+i" : "");
        for (const Property& p : type.computed_properties)
            text += " " + p.name + ":" + p.type_string() + "." + p.link_origin_property_name;
        text += "\n";
    }
    return text;
}

// A populated file of a random schema is migrated to a random target: the
// file then has the target's schema, keeps every value whose property kept
// its type and has indexes where the target wants them.
TEST_F(SchemaApplication, RandomMigrationsKeepWhatTheTargetKeeps)
{
    const uint64_t seed = test::random_seed();
    RandomSchemas random(seed);
    for (int round = 0; round < 60; ++round) {
        SCOPED_TRACE(testing::Message() << "seed " << seed << " round " << round);
        // Each round gets its own file; reopen() uses the path, so it has to be set first.
        path = dir.path("random" + std::to_string(round) + ".tessel");
        reopen();

        Schema source = random.source();
        // Checks the generator before the store: an invalid schema is a mistake in RandomSchemas.
        ASSERT_NO_THROW(source.validate());
        apply(source, 1);
        // `source` carries its column indexes since the application above, and populate() needs
        // them.
        write([&](Group& group) { populate(group, source, random); });
        Cells before;
        // Read back from the file, so the comparison starts from what was really stored.
        read([&](Group& group) { before = read_cells(group, file_schema_of(group)); });

        Schema target = random.target(source);
        ASSERT_NO_THROW(target.validate());
        // Every other file goes through a migration function that does
        // nothing: what it leaves is done after it, to the same result.
        std::function<void(Group&)> migration;
        // Odd rounds get a function, even rounds none, which covers both ways through the
        // application.
        if (round % 2)
            migration = [](Group&) {};
        // Stops the test with both schemas printed, because a file that was not migrated would
        // fail each check that follows.
        ASSERT_NO_THROW(apply(target, 2, SchemaMode::Automatic, migration))
            << "source:\n" << schema_text(source) << "target:\n" << schema_text(target);
        expect_columns(target);

        reopen();
        EXPECT_EQ(file_version(), 2u);
        read([&](Group& group) {
            const Schema file = file_schema_of(group);
            // Lists what is left in words, which says more than a plain "schemas differ".
            for (const SchemaChange& change : file.compare(target))
                ADD_FAILURE() << "left over: " << int(change.kind) << " " << change.description();
            const Cells after = read_cells(group, file);
            for (const ObjectSchema& type : target) {
                EXPECT_EQ(ObjectStore::get_primary_key_for_object(group, type.name), type.primary_key);
                auto old_type = source.find(type.name);
                const Table& t = table_of(group, type.name.c_str());
                for (const Property& p : type.persisted_properties) {
                    SCOPED_TRACE(type.name + "." + p.name);
                    // The column is looked up by name in the table, so this does not lean on the
                    // indexes filled into the target. A key counts as requiring an index.
                    EXPECT_EQ(t.has_search_index(t.get_column_index(p.name)), p.requires_index());
                    // A type that is new in the target has no old property to compare with.
                    const Property* old = old_type == source.end() ? nullptr : old_type->property_for_name(p.name);
                    // A new property or one of another shape has just defaults in the file, so
                    // there are no old values to expect.
                    if (!old || !RandomSchemas::same_shape(*old, p))
                        continue;
                    // A copy, since the nulls are replaced in it. at() throws if the old file did
                    // not have the column, which would itself be a failure.
                    std::vector<std::string> expected = before.at({type.name, p.name});
                    // Nulls turn into defaults only where the target is required. If the property
                    // was required before, there are no nulls and the text stays the same.
                    if (!is_nullable(p.type)) {
                        for (std::string& text : expected)
                            text = without_nulls(text, base_type(p.type));
                    }
                    EXPECT_EQ(after.at({type.name, p.name}), expected);
                }
            }
        });
        // Ends at the first failing round and prints its schemas, so that the output is about one
        // case.
        if (HasFailure()) {
            ADD_FAILURE() << "source:\n" << schema_text(source) << "target:\n" << schema_text(target);
            return;
        }
    }
}

// Removals of an earlier type put the index change of a later type before
// its optionality change; the column made for the new optionality keeps the
// index the target asks for, which a new key needs for its uniqueness check.
TEST_F(SchemaApplication, OptionalityChangeAfterAnIndexChangeKeepsTheIndex)
{
    // The first three cases need an index that the old column lacks, and two of them as a key. The
    // last two are indexed before and must have lost the index afterwards.
    const struct {
        Property from;
        Property to;
    } cases[] = {
        {prop("v", T::Int | T::Nullable), prop("v", T::Int, true)},
        {prop("v", T::String), prop("v", T::String | T::Nullable, true)},
        {prop("v", T::Int | T::Nullable), prop("v", T::Int, false, true)},
        {prop("v", T::Int | T::Nullable, false, true), prop("v", T::Int)},
        {prop("v", T::String, false, true), prop("v", T::String | T::Nullable)},
    };
    uint64_t version = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.to.type_string() + (c.to.is_primary ? " key" : c.to.is_indexed ? " indexed" : ""));
        // "y" and "z" disappear from "A" in the target; these are the removals that shift the
        // order of the changes on "B".
        Schema source({ObjectSchema("A", {prop("x", T::Int), prop("y", T::Int), prop("z", T::Int)}),
                       ObjectSchema("B", {c.from})});
        Schema target({ObjectSchema("A", {prop("x", T::Int)}), ObjectSchema("B", {c.to})});
        // Both types are dropped so that each case starts with new tables. The version goes on
        // rising, as the file is the same.
        write([](Group& group) {
            ObjectStore::delete_data_for_object(group, "A");
            ObjectStore::delete_data_for_object(group, "B");
        });
        apply(source, ++version);
        write([&](Group& group) {
            Table& b = table_of(group, "B");
            b.add_empty_row(2);
            // The values are different and not null, so the column can become a required key
            // without a duplicate.
            for (size_t row = 0; row < 2; ++row)
                set_value(b, 0, row, base_type(c.from.type), row, false);
        });

        const Schema file = file_schema();
        const std::vector<SchemaChange> changes = file.compare(target);
        // Finds the first change of one of the given kinds.
        auto position = [&](std::initializer_list<Kind> kinds) {
            return std::find_if(changes.begin(), changes.end(), [&](const SchemaChange& change) {
                return std::find(kinds.begin(), kinds.end(), change.kind) != kinds.end();
            });
        };
        // This is the condition that the test is about. If the comparison began to list the
        // changes in another order, the rest would pass without testing anything, so it is checked
        // first.
        ASSERT_LT(position({Kind::AddIndex, Kind::RemoveIndex}),
                  position({Kind::MakePropertyNullable, Kind::MakePropertyRequired}));

        ASSERT_NO_THROW(apply(target, ++version));
        EXPECT_TRUE(file_schema().compare(target).empty());
        // Covers both directions: an index that was asked for is there, and one that was not is
        // gone.
        read([&](Group& group) { EXPECT_EQ(table_of(group, "B").has_search_index(0), c.to.requires_index()); });
    }
}

TEST(ObjectStorePrivateRole, ExistingRoleIsKeptAndANewOneIsMadeForTheUser)
{
    Group group;
    sync::set_up_basic_permissions(group, true);
    TableRef roles = ObjectStore::table_for_object_type(group, "__Role");
    TableRef users = ObjectStore::table_for_object_type(group, "__User");
    // The role exists before the call, but no user of that name does.
    sync::find_or_create_role(group, "__User:alice");
    const size_t roles_before = roles->size();
    ObjectStore::ensure_private_role(group, "alice");
    // The existing role is taken as it is. Not even a user object is made, as the next line
    // checks.
    EXPECT_EQ(roles->size(), roles_before);
    EXPECT_EQ(users->size(), 0u);

    // Without a role of that name, the role and the user are both made and tied to each other.
    ObjectStore::ensure_private_role(group, "bob");
    EXPECT_EQ(roles->size(), roles_before + 1);
    const size_t bob = users->find_first_string(users->get_column_index("id"), "bob");
    // The lookup gives npos when there is no such user, and a link cannot be read from that row.
    ASSERT_NE(bob, npos);
    const size_t role = users->get_link(users->get_column_index("role"), bob);
    EXPECT_EQ(roles->get_string(roles->get_column_index("name"), role), "__User:bob");
    // find() gives the position within the list, so 0 means that the user is the role's first
    // member.
    EXPECT_EQ(roles->get_linklist(roles->get_column_index("members"), role)->find(bob), 0u);

    // This group has no permission tables at all. The failed assertion ends the process, so the
    // call is made in a child and judged by its error output.
    Group bare;
    auto outcome = test::run_in_child([&] { ObjectStore::ensure_private_role(bare, "alice"); });
    EXPECT_TRUE(outcome.aborted);
    EXPECT_NE(outcome.stderr_text.find("Assertion failed: is_attached()\n"), std::string::npos);
}

} // namespace apply
