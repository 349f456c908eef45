#include <tessel/sync/object.hpp>

#include <tessel/group.hpp>
#include <tessel/table.hpp>

#include <support/fatal_report.hpp>

#include <gtest/gtest.h>

using namespace tessel;

namespace {

// In a file without sync history objects are plain rows and tables carry no
// identity column.
TEST(SyncObject, PlainFileTablesGetTheirKeyColumnAndRecord)
{
    Group group;
    EXPECT_FALSE(sync::has_object_ids(group));

    TableRef plain = sync::create_table(group, "class_Plain");
    EXPECT_EQ(plain->get_column_count(), 0u);
    plain->add_column(type_Int, "x");
    EXPECT_EQ(sync::create_table(group, "class_Plain"), plain);
    EXPECT_EQ(plain->get_column_count(), 1u);
    EXPECT_FALSE(group.has_table("pk"));

    TableRef keyed = sync::create_table_with_primary_key(group, "class_Person", type_String, "name", true);
    ASSERT_EQ(keyed->get_column_count(), 1u);
    EXPECT_EQ(keyed->get_column_name(0), "name");
    EXPECT_TRUE(keyed->is_nullable(0));
    EXPECT_TRUE(keyed->has_search_index(0));
    TableRef pk = group.get_table("pk");
    ASSERT_TRUE(pk);
    ASSERT_EQ(pk->get_column_count(), 2u);
    EXPECT_EQ(pk->get_column_name(0), "pk_table");
    EXPECT_EQ(pk->get_column_name(1), "pk_property");
    EXPECT_TRUE(pk->has_search_index(0));
    ASSERT_EQ(pk->size(), 1u);
    EXPECT_EQ(pk->get_string(0, 0), "Person");
    EXPECT_EQ(pk->get_string(1, 0), "name");

    // An existing table is returned as it is, its record untouched.
    EXPECT_EQ(sync::create_table_with_primary_key(group, "class_Person", type_Int, "id"), keyed);
    EXPECT_EQ(keyed->get_column_type(0), type_String);
    EXPECT_EQ(pk->get_string(1, 0), "name");

    // A record left without its table is given the new key's name.
    group.remove_table("class_Person");
    TableRef again = sync::create_table_with_primary_key(group, "class_Person", type_Int, "id");
    EXPECT_EQ(again->get_column_type(0), type_Int);
    EXPECT_FALSE(again->is_nullable(0));
    ASSERT_EQ(pk->size(), 1u);
    EXPECT_EQ(pk->get_string(1, 0), "id");
}

TEST(SyncObject, ObjectsAreRowsHoldingTheirKey)
{
    Group group;
    sync::TableInfoCache cache(group);
    TableRef ints = sync::create_table_with_primary_key(group, "class_I", type_Int, "id", true);
    TableRef strings = sync::create_table_with_primary_key(group, "class_S", type_String, "id", true);
    TableRef plain = sync::create_table(group, "class_P");
    plain->add_column(type_Int, "x");

    EXPECT_EQ(sync::create_object_with_primary_key(cache, *ints, util::Optional<int64_t>(7)), 0u);
    EXPECT_EQ(sync::create_object_with_primary_key(cache, *ints, util::none), 1u);
    EXPECT_EQ(ints->get<util::Optional<int64_t>>(0, 0), util::Optional<int64_t>(7));
    EXPECT_TRUE(ints->is_null(0, 1));

    EXPECT_EQ(sync::create_object_with_primary_key(cache, *strings, StringData("a")), 0u);
    EXPECT_EQ(sync::create_object_with_primary_key(cache, *strings, StringData()), 1u);
    EXPECT_EQ(sync::create_object_with_primary_key(cache, *strings, StringData("")), 2u);
    EXPECT_EQ(strings->get_string(0, 0), "a");
    EXPECT_TRUE(strings->get_string(0, 1).is_null());
    EXPECT_FALSE(strings->get_string(0, 2).is_null());

    EXPECT_EQ(sync::create_object(cache, *plain), 0u);
    EXPECT_EQ(sync::create_object(cache, *plain), 1u);
    EXPECT_EQ(plain->size(), 2u);
}

TEST(SyncObject, KeyedTableOutsideTheObjectStoreIsFatal)
{
    Group group;
    auto outcome = test::run_in_child([&] { sync::create_table_with_primary_key(group, "Person", type_Int, "id"); });
    EXPECT_TRUE(outcome.aborted);
    EXPECT_NE(outcome.stderr_text.find(
                  "Only Object Store tables can have primary keys (must begin with 'class_').\n"),
              std::string::npos)
        << outcome.stderr_text;
    EXPECT_FALSE(group.has_table("Person"));
}

} // namespace
