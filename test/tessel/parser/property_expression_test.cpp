/*
 * Resolves dotted key paths against a person/dog schema and checks the steps they turn into, the
 * messages of bad paths and the values a resolved path reads. The fixture holds one alias map and
 * one query on the person table, and a test adds its aliases to the map before it resolves a path.
 * The last test goes on from the steps: link_chain_table() leaves the path's links pending on the
 * base table, and the column() call after it takes them up. The two calls therefore belong
 * together, in that order.
 */
#include <tessel/parser/property_expression.hpp>

#include <tessel/query.hpp>
#include <tessel/query_columns.hpp>

#include "operand_test_support.hpp"
#include "schema_fixture.hpp"

#include <gtest/gtest.h>

using namespace tessel;
using namespace tessel::parser;
using tessel::test::expect_error;

namespace {

struct PropertyOperand : ::testing::Test, test::PersonDogSchema {
    KeyPathAliasMap map;
    Query query{*person};
    PropertyOperand()
    {
        // Set before a path is resolved, because the tests write bare class names after "@links",
        // as in "@links.Dog.owner".
        map.set_backlink_class_prefix("class_");
    }
    PropertyExpression make(const std::string& path)
    {
        return PropertyExpression(query, path, map);
    }
    // For a backlink step, table and col are those of the link at its origin, and the type is
    // type_LinkList even where that column holds a single link, as the dog's owner does.
    void expect_step(const KeyPathStep& step, const TableRef& table, size_t col, DataType type, bool backlink)
    {
        EXPECT_EQ(step.table.get(), table.get());
        EXPECT_EQ(step.col_ndx, col);
        EXPECT_EQ(step.col_type, type);
        EXPECT_EQ(step.is_backlink, backlink);
    }
};

// A step names the table that holds its column, not the table it leads to: "best.owner" gives best
// on person, then owner on dog.
TEST_F(PropertyOperand, ResolvesThroughLinksListsAndBacklinks)
{
    PropertyExpression pe = make("name");
    ASSERT_EQ(pe.link_chain.size(), 1u);
    expect_step(pe.link_chain[0], person, p_name, type_String, false);
    // The expression keeps the address of the query it was given, so that query has to outlive it.
    EXPECT_EQ(pe.query, &query);

    pe = make("best.owner.friend.age");
    ASSERT_EQ(pe.link_chain.size(), 4u);
    expect_step(pe.link_chain[0], person, p_best, type_Link, false);
    expect_step(pe.link_chain[1], dog, d_owner, type_Link, false);
    expect_step(pe.link_chain[2], person, p_friend, type_Link, false);
    expect_step(pe.link_chain[3], person, p_age, type_Int, false);

    pe = make("dogs.price");
    ASSERT_EQ(pe.link_chain.size(), 2u);
    expect_step(pe.link_chain[0], person, p_dogs, type_LinkList, false);
    expect_step(pe.link_chain[1], dog, d_price, type_Double, false);

    // The origin table is where the path goes on.
    pe = make("@links.Dog.owner.weight");
    ASSERT_EQ(pe.link_chain.size(), 2u);
    expect_step(pe.link_chain[0], dog, d_owner, type_LinkList, true);
    expect_step(pe.link_chain[1], dog, d_weight, type_Float, false);

    pe = make("dogs.@links.Person.best.name");
    ASSERT_EQ(pe.link_chain.size(), 3u);
    expect_step(pe.link_chain[1], person, p_best, type_LinkList, true);
    expect_step(pe.link_chain[2], person, p_name, type_String, false);
}

TEST_F(PropertyOperand, AliasesExpandAndErrorsNameStoredColumns)
{
    map.add_alias(person, "bestName", "best.name");
    map.add_alias(person, "nm", "name");
    map.add_alias(dog, "master", "owner");
    map.add_alias(person, "pets", "@links.Dog.owner");
    map.add_alias(person, "lnk", "@links");

    PropertyExpression pe = make("bestName");
    ASSERT_EQ(pe.link_chain.size(), 2u);
    expect_step(pe.link_chain[1], dog, d_name, type_String, false);

    // Each name is looked up on the table reached so far: "master" is an alias of dog and "nm" one
    // of person.
    pe = make("dogs.master.nm");
    ASSERT_EQ(pe.link_chain.size(), 3u);
    expect_step(pe.link_chain[2], person, p_name, type_String, false);

    pe = make("pets.age");
    ASSERT_EQ(pe.link_chain.size(), 2u);
    expect_step(pe.link_chain[0], dog, d_owner, type_LinkList, true);

    // Only an alias ends a path on "@links".
    pe = make("lnk");
    ASSERT_EQ(pe.link_chain.size(), 1u);
    expect_step(pe.link_chain[0], person, npos, type_LinkList, false);

    expect_error<std::logic_error>([&] { make("nm.length"); },
                                   "Property 'name' is not a link in object of type 'Person'");
    expect_error<std::logic_error>([&] { make("best.name.x"); },
                                   "Property 'name' is not a link in object of type 'Dog'");
    expect_error<std::logic_error>([&] { make("best.nope"); }, "No property 'nope' on object of type 'Dog'");
    expect_error<std::logic_error>([&] { make("@links.Dog"); },
                                   "'@links' must be proceeded by type name and a property name");
}

TEST_F(PropertyOperand, LinkChainTablePreparesTheNextColumnOperand)
{
    person->add_empty_row(2);
    dog->add_empty_row(3);
    person->set_int(p_age, 0, 30);
    person->set_int(p_age, 1, 31);
    dog->set_int(d_age, 0, 5);
    dog->set_int(d_age, 2, 7);
    // Person 1 owns dogs 0 and 2, and person 0's best is dog 2.
    dog->set_link(d_owner, 0, 1);
    dog->set_link(d_owner, 2, 1);
    person->set_link(p_best, 0, 2);
    auto values = [&](const std::string& path, size_t row) {
        PropertyExpression pe = make(path);
        EXPECT_TRUE(person->m_pending_links.empty());
        Table* table = pe.link_chain_table();
        EXPECT_EQ(table, person.get());
        // Making the column takes up the pending links and leaves the list empty for the next
        // operand.
        Columns<int64_t> column = table->column<int64_t>(pe.get_dest_ndx());
        EXPECT_TRUE(person->m_pending_links.empty());
        column.set_base_table(person.get());
        Value<int64_t> out;
        column.evaluate(row, out);
        std::vector<int64_t> got;
        for (size_t i = 0; i < out.m_count; ++i)
            got.push_back(out.is_null(i) ? -1 : out.get(i));
        return got;
    };
    EXPECT_EQ(values("age", 1), (std::vector<int64_t>{31}));
    EXPECT_EQ(values("best.age", 0), (std::vector<int64_t>{7}));
    EXPECT_EQ(values("best.owner.age", 0), (std::vector<int64_t>{31}));
    EXPECT_EQ(values("@links.Dog.owner.age", 1), (std::vector<int64_t>{5, 7}));
    // Person 0 leads to dog 2, and the backlink returns to the one person whose best it is, person
    // 0, aged 30.
    EXPECT_EQ(values("best.@links.Person.best.age", 0), (std::vector<int64_t>{30}));

    // One step appends nothing; the operand itself keeps its steps.
    PropertyExpression pe = make("best.owner.age");
    pe.link_chain_table();
    // The last step is the column to read, so three steps leave two links pending.
    EXPECT_EQ(person->m_pending_links, (std::vector<size_t>{p_best, d_owner}));
    // No column is made here to take the links up, so they are cleared by hand before the next
    // path.
    person->m_pending_links.clear();
    make("age").link_chain_table();
    EXPECT_TRUE(person->m_pending_links.empty());
    EXPECT_EQ(pe.link_chain.size(), 3u);
}

} // namespace
