#include <object_store.hpp>

#include <schema.hpp>

#include <gtest/gtest.h>

#include <functional>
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
