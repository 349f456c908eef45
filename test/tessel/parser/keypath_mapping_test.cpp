/*
 * Tests how KeyPathAliasMap stores aliases per table and turns a key path into column steps. Each
 * resolve_next_step call takes the table reached so far plus the path and index by reference. It
 * may rewrite the path through an alias, then returns a step and moves index past what it
 * consumed. The caller passes the next table itself, so a path is walked by repeated calls sharing
 * one path and index. Failing calls are checked for their exact message and, in several cases, for
 * an index left where it was.
 */
#include <tessel/parser/keypath_mapping.hpp>

#include "operand_test_support.hpp"
#include "schema_fixture.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

using namespace tessel;
using namespace tessel::parser;
using V = std::vector<std::string>;

namespace {

using tessel::test::expect_error;

// googletest builds a new fixture for each test, so aliases and the backlink setting changed in
// one test don't reach another.
struct KeyPathMapping : ::testing::Test, test::PersonDogSchema {
    KeyPathAliasMap map;
    KeyPathMapping()
    {
        // With this prefix, a path can say "Dog" for the table "class_Dog", and the expected
        // messages use the short name too.
        map.set_backlink_class_prefix("class_");
    }
};

TEST_F(KeyPathMapping, FirstAliasWinsAndKeysAreAccessorAndName)
{
    EXPECT_TRUE(map.add_alias(person, "x", "name"));
    EXPECT_FALSE(map.add_alias(person, "x", "age"));
    EXPECT_TRUE(map.has_alias(person, "x"));
    EXPECT_FALSE(map.has_alias(dog, "x"));
    EXPECT_FALSE(map.has_alias(person, "X"));

    V path{"x"};
    size_t index = 0;
    KeyPathStep step = map.resolve_next_step(person, path, index);
    EXPECT_EQ(step.col_ndx, p_name);

    map.remove_alias(person, "x");
    EXPECT_FALSE(map.has_alias(person, "x"));
    // Removing a key that was never added must be harmless.
    map.remove_alias(person, "never there");

    // Table "class_Pe" + name "rsonx" hashes like "class_Person" + "x" and
    // is still another key.
    TableRef pe = group.add_table("class_Pe");
    EXPECT_TRUE(map.add_alias(person, "x", "name"));
    EXPECT_TRUE(map.add_alias(pe, "rsonx", "other"));
    KeyPathAliasMap::KeyHash hash;
    // Both pairs concatenate to "class_Personx", hence the equal hashes. Key equality has to tell
    // them apart, or the second add_alias would have returned false.
    EXPECT_EQ(hash({person, "x"}), hash({pe, "rsonx"}));
    EXPECT_TRUE(map.has_alias(pe, "rsonx"));

    // Two accessors of the same name are two keys.
    TableRef free_1 = Table::create();
    TableRef free_2 = Table::create();
    free_1->add_column(type_Int, "age");
    free_2->add_column(type_Int, "age");
    EXPECT_TRUE(map.add_alias(free_1, "x", "age"));
    EXPECT_FALSE(map.has_alias(free_2, "x"));
    // The free table has only the column "age", yet the alias to "other" is accepted: targets are
    // not checked when added, only when a path is resolved.
    EXPECT_TRUE(map.add_alias(free_2, "x", "other"));

    // A copy is independent.
    KeyPathAliasMap copy = map;
    copy.remove_alias(person, "x");
    EXPECT_TRUE(map.has_alias(person, "x"));
}

TEST_F(KeyPathMapping, ColumnStepsByExactName)
{
    V path{"age"};
    size_t index = 0;
    KeyPathStep step = map.resolve_next_step(person, path, index);
    EXPECT_EQ(step.table.get(), person.get());
    EXPECT_EQ(step.col_ndx, p_age);
    EXPECT_EQ(step.col_type, type_Int);
    EXPECT_FALSE(step.is_backlink);
    EXPECT_EQ(index, 1u);

    path = V{"dogs", "name"};
    index = 0;
    step = map.resolve_next_step(person, path, index);
    EXPECT_EQ(step.col_type, type_LinkList);
    // index is already 1 here, so this call reads "name", and against dog because the caller
    // passes that table.
    step = map.resolve_next_step(dog, path, index);
    EXPECT_EQ(step.col_ndx, d_name);
    EXPECT_EQ(step.col_type, type_String);
    EXPECT_EQ(index, 2u);

    // Property names are case sensitive, and "links" without the @ is an ordinary name, not the
    // backlink keyword.
    for (const char* missing : {"Name", "links", ""}) {
        path = V{missing};
        index = 0;
        expect_error([&] { map.resolve_next_step(person, path, index); },
                     std::string("No property '") + missing + "' on object of type 'Person'");
        EXPECT_EQ(index, 0u);
    }
}

TEST_F(KeyPathMapping, AliasIsSplicedOncePerCall)
{
    map.add_alias(person, "x", "best.name");
    V path{"x", "c"};
    size_t index = 0;
    KeyPathStep step = map.resolve_next_step(person, path, index);
    // The target is split at the dot and replaces "x" in the caller's vector, growing it from two
    // elements to three. index 1 then points at "name", not at "c".
    EXPECT_EQ(path, (V{"best", "name", "c"}));
    EXPECT_EQ(step.col_ndx, p_best);
    EXPECT_EQ(index, 1u);

    // The element that an alias put at index is not looked up again.
    map.add_alias(person, "a", "b");
    map.add_alias(person, "b", "age");
    path = V{"a"};
    index = 0;
    expect_error([&] { map.resolve_next_step(person, path, index); },
                 "No property 'b' on object of type 'Person'");
    // The splice stays in the path after the throw; only index is unchanged.
    EXPECT_EQ(path, V{"b"});
    EXPECT_EQ(index, 0u);

    // Later elements are looked up against the table the path reached.
    map.add_alias(dog, "cost", "price");
    path = V{"dogs", "cost"};
    index = 0;
    map.resolve_next_step(person, path, index);
    step = map.resolve_next_step(dog, path, index);
    EXPECT_EQ(step.col_ndx, d_price);
}

TEST_F(KeyPathMapping, EmptyAliasRemovesTheElement)
{
    map.add_alias(dog, "$x", "");
    V path{"$x", "name"};
    size_t index = 0;
    KeyPathStep step = map.resolve_next_step(dog, path, index);
    // Removal shortens the path to one element, so index 1 is its end although the caller started
    // with two.
    EXPECT_EQ(path, V{"name"});
    EXPECT_EQ(step.col_ndx, d_name);
    EXPECT_EQ(index, 1u);

    // The variable alone names nothing; reading past the path would be wrong.
    path = V{"$x"};
    index = 0;
    // The message still quotes '$x', even though its alias expands to nothing.
    expect_error([&] { map.resolve_next_step(dog, path, index); }, "No property '$x' on object of type 'Dog'");
}

TEST_F(KeyPathMapping, BacklinkSteps)
{
    for (const char* links : {"@links", "@Links", "@LINKS"}) {
        V path{links, "Dog", "owner", "age"};
        size_t index = 0;
        KeyPathStep step = map.resolve_next_step(person, path, index);
        EXPECT_EQ(step.table.get(), dog.get());
        EXPECT_EQ(step.col_ndx, d_owner);
        EXPECT_EQ(step.col_type, type_LinkList);
        EXPECT_TRUE(step.is_backlink);
        // One backlink step consumes keyword, class and property together, leaving "age" to be
        // resolved on the returned table, dog.
        EXPECT_EQ(index, 3u);
    }

    // Alone at the end it is the trailing form, whatever the setting.
    map.set_allow_backlinks(false);
    V path{"@links"};
    size_t index = 0;
    KeyPathStep step = map.resolve_next_step(person, path, index);
    EXPECT_EQ(step.table.get(), person.get());
    // npos marks that no column was chosen; the step stays on the current table.
    EXPECT_EQ(step.col_ndx, npos);
    EXPECT_EQ(step.col_type, type_LinkList);
    EXPECT_FALSE(step.is_backlink);
    EXPECT_EQ(index, 1u);

    path = V{"@links", "Dog"};
    index = 0;
    // Backlinks are still disabled here, so this shows that the missing property name is reported
    // ahead of the restriction.
    expect_error([&] { map.resolve_next_step(person, path, index); },
                 "'@links' must be proceeded by type name and a property name");

}

TEST_F(KeyPathMapping, BacklinkRefusals)
{
    V path{"@links", "Person", "friends"};
    size_t index = 0;
    expect_error([&] { map.resolve_next_step(dog, path, index); },
                 "No property 'friends' found in type 'Person' which links to type 'Dog'");
    // The class name is never aliased and must carry the prefix's table.
    map.add_alias(dog, "Owner", "Person");
    path = V{"@links", "class_Person", "dogs"};
    index = 0;
    expect_error([&] { map.resolve_next_step(dog, path, index); },
                 "No property 'dogs' found in type 'Person' which links to type 'Dog'");

    // Existence is checked before the setting.
    map.set_allow_backlinks(false);
    path = V{"@links", "Person", "nothing"};
    index = 0;
    expect_error([&] { map.resolve_next_step(dog, path, index); },
                 "No property 'nothing' found in type 'Person' which links to type 'Dog'");
    path = V{"@links", "Person", "dogs"};
    // index isn't reset after the new path is assigned: it is still 0 because the failed call
    // above did not move it.
    expect_error<BacklinksRestrictedError>(
        [&] { map.resolve_next_step(dog, path, index); },
        "Querying over backlinks is disabled but backlinks were found in the inverse relationship of property "
        "'dogs' on type 'Person'");
    EXPECT_EQ(index, 0u);
}

} // namespace
