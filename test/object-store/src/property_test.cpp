/*
 * Checks how property types turn into text, which constructor a string after the type selects, and
 * which fields count in equality. The two naming tests walk tables of expected texts, and the flag
 * constants join a base type by bitwise or. Everything works on plain values, with no database
 * opened.
 */
#include <property.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace tessel;

namespace {

constexpr PropertyType NullableBit = PropertyType::Nullable;
constexpr PropertyType ArrayBit = PropertyType::Array;

// The array flag replaces the element's name with "array", except for linking objects, which keep
// their own text with or without it. The nullable flag changes no text.
TEST(PropertyType, DisplayNameShowsListsAsArrayAndNeverOptionality)
{
    struct Case {
        PropertyType type;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {PropertyType::Int, "int"},
        {PropertyType::Bool, "bool"},
        {PropertyType::String, "string"},
        {PropertyType::Data, "data"},
        {PropertyType::Date, "date"},
        {PropertyType::Float, "float"},
        {PropertyType::Double, "double"},
        {PropertyType::Object, "object"},
        {PropertyType::LinkingObjects, "linking objects"},
        {PropertyType::Any, "any"},
        {PropertyType::Int | NullableBit, "int"},
        {PropertyType::Object | NullableBit, "object"},
        {PropertyType::Int | ArrayBit, "array"},
        {PropertyType::String | ArrayBit | NullableBit, "array"},
        {PropertyType::Object | ArrayBit, "array"},
        {PropertyType::LinkingObjects | ArrayBit, "linking objects"},
        {PropertyType::LinkingObjects | ArrayBit | NullableBit, "linking objects"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.type));
        EXPECT_STREQ(string_for_property_type(c.type), c.expected);
    }
}

// Unlike the bare type name, this text keeps the element: an int list gives "array<int>" here and
// "array" above.
TEST(Property, TypeStringNamesListElementsAndLinkTargets)
{
    struct Case {
        Property property;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {Property("i", PropertyType::Int), "int"},
        {Property("i", PropertyType::Int | NullableBit), "int"},
        {Property("d", PropertyType::Date), "date"},
        {Property("l", PropertyType::Int | ArrayBit | NullableBit), "array<int>"},
        {Property("l", PropertyType::String | ArrayBit), "array<string>"},
        {Property("o", PropertyType::Object | NullableBit, "Person"), "<Person>"},
        {Property("o", PropertyType::Object | ArrayBit, "Person"), "array<Person>"},
        {Property("b", PropertyType::LinkingObjects | ArrayBit, "Person", "dogs"), "linking objects<Person>"},
        {Property("b", PropertyType::LinkingObjects, "Person", "dogs"), "linking objects<Person>"},
        // An object type on a plain type does not show: the type alone counts.
        {Property("i", PropertyType::Int, "Person"), "int"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(c.property.type_string(), c.expected);
    }
}

// A string literal converts to bool by a built-in conversion, which C++ ranks ahead of the one to
// std::string. An overload taking flags could therefore capture "Person" as is_primary, which the
// checks on both fields rule out.
TEST(Property, TextAfterTheTypeIsATargetNotAFlag)
{
    Property link("owner", PropertyType::Object | NullableBit, "Person");
    EXPECT_EQ(link.object_type, "Person");
    EXPECT_FALSE(link.is_primary);
    EXPECT_EQ(link.table_column, npos);

    Property key("id", PropertyType::Int, true, false, "ID");
    EXPECT_TRUE(key.is_primary);
    EXPECT_FALSE(key.is_indexed);
    EXPECT_EQ(key.public_name, "ID");
    // A primary key needs an index even while is_indexed stays false, which is why equality below
    // disregards that flag on keys.
    EXPECT_TRUE(key.requires_index());
}

TEST(Property, EqualityIgnoresAliasColumnAndIndexOfAKey)
{
    const Property base("p", PropertyType::Int);
    // Each call changes a new copy of base, so the edits do not add up and every comparison tests
    // one change.
    auto changed = [&](auto change) {
        Property p = base;
        change(p);
        return p;
    };

    EXPECT_EQ(base, changed([](Property& p) { p.public_name = "alias"; }));
    EXPECT_EQ(base, changed([](Property& p) { p.table_column = 3; }));
    Property key = changed([](Property& p) { p.is_primary = true; });
    EXPECT_EQ(key, changed([](Property& p) {
                  p.is_primary = true;
                  p.is_indexed = true;
              }));

    // Being a key is itself a difference, although the index flag of a key is not.
    EXPECT_NE(base, key);
    EXPECT_NE(base, changed([](Property& p) { p.is_indexed = true; }));
    EXPECT_NE(base, changed([](Property& p) { p.name = "q"; }));
    EXPECT_NE(base, changed([](Property& p) { p.type = PropertyType::Int | NullableBit; }));
    EXPECT_NE(base, changed([](Property& p) { p.object_type = "T"; }));
    EXPECT_NE(base, changed([](Property& p) { p.link_origin_property_name = "o"; }));
}

} // namespace
