/*
 * Checks how one side of a parsed comparison becomes an OperandHolder of a certain kind, what the
 * holder's getters give out, and which type two holders agree on. Tests go mostly through the
 * fixture, which parses a text with comparison_of, keeps the result in cmp and builds holders from
 * it with the query, the arguments and the alias map. A holder of a value points into cmp, so a
 * later left or deduce changes what that holder refers to. Refused operands are matched by
 * exception class and exact text.
 */
#include <tessel/parser/operand_holder.hpp>

#include <tessel/query.hpp>

#include "operand_test_support.hpp"
#include "schema_fixture.hpp"

#include <gtest/gtest.h>

#include <typeinfo>

using namespace tessel;
using namespace tessel::parser;
using tessel::test::expect_error;
using Kind = OperandHolder::Kind;

namespace {

// Pins the number behind each kind, so inserting or reordering enumerators breaks the build here.
// A kind appended after Subquery would pass unnoticed.
static_assert(int(Kind::Value) == 0 && int(Kind::Property) == 1 && int(Kind::Min) == 2 && int(Kind::Max) == 3 &&
              int(Kind::Sum) == 4 && int(Kind::Avg) == 5 && int(Kind::Count) == 6 && int(Kind::SizeString) == 7 &&
              int(Kind::SizeBinary) == 8 && int(Kind::BacklinkCount) == 9 && int(Kind::Subquery) == 10);

// Bases are built before members, so the schema exists by the time query is initialised from
// person.
struct OperandHolders : ::testing::Test, test::PersonDogSchema {
    KeyPathAliasMap map;
    Query query{*person};
    test::MapArguments args;
    // Each left or deduce assigns here in place: the address of cmp.lhs stays the same while its
    // content becomes that of the newest text.
    Predicate::Comparison cmp;

    OperandHolders()
    {
        map.set_backlink_class_prefix("class_");
    }
    // Both sides of the comparison in the text, deduced; the text's parse
    // tree stays alive for the holders' values.
    DataType deduce(const std::string& text)
    {
        cmp = test::comparison_of(text);
        OperandHolder lhs(query, cmp.lhs, &args, map);
        OperandHolder rhs(query, cmp.rhs, &args, map);
        return deduce_comparison_type(lhs, rhs);
    }
    // Resolves the left operand only. The right side has to parse but is never looked up, so the
    // "> 1" or "== age" in the texts merely completes a comparison, and an error can only come
    // from the left.
    OperandHolder left(const std::string& text)
    {
        cmp = test::comparison_of(text);
        return OperandHolder(query, cmp.lhs, &args, map);
    }
};

TEST_F(OperandHolders, KindsByOperandAndColumnType)
{
    struct Case {
        std::string text;
        Kind kind;
    };
    // One suffix gives different kinds, decided by the last column before it: "dogs.@count" is a
    // Count, "name.@count" a SizeString, "data.@count" a SizeBinary. In "dogs.name.@size" the
    // string column decides, not the list on the way to it.
    const std::vector<Case> cases = {
        {"5 == age", Kind::Value},
        {"$0 == age", Kind::Value},
        {"NULL == age", Kind::Value},
        {"age == 5", Kind::Property},
        {"dogs.@min.price > 1", Kind::Min},
        {"dogs.@max.price > 1", Kind::Max},
        {"dogs.@sum.price > 1", Kind::Sum},
        {"dogs.@avg.price > 1", Kind::Avg},
        {"dogs.@count > 1", Kind::Count},
        {"dogs.@size > 1", Kind::Count},
        {"best.@count > 1", Kind::Count},
        {"@links.Dog.owner.@count > 1", Kind::Count},
        {"name.@count > 1", Kind::SizeString},
        {"name.@size > 1", Kind::SizeString},
        {"data.@count > 1", Kind::SizeBinary},
        {"dogs.name.@size > 1", Kind::SizeString},
        {"@links.@count > 1", Kind::BacklinkCount},
        {"best.@links.@count > 1", Kind::BacklinkCount},
    };
    for (auto& c : cases) {
        OperandHolder holder = left(c.text);
        EXPECT_EQ(holder.kind, c.kind) << c.text;
    }
    // The two refusals differ in class: an existing column of the wrong type gives a
    // runtime_error, an unknown column a logic_error. Neither class derives from the other, so
    // expect_error tells them apart.
    expect_error<std::runtime_error>(
        [&] { left("age.@count > 1"); },
        "Invalid query: @size and @count can only operate on types list, binary, or string");
    expect_error<std::logic_error>([&] { left("nope.@count > 1"); }, "No property 'nope' on object of type 'Person'");
}

TEST_F(OperandHolders, CollectionOperandsKnowTheirColumns)
{
    OperandHolder sum = left("dogs.@sum.price > 1");
    SumOperand& s = sum.get_sum();
    EXPECT_EQ(s.post_link_col_ndx, d_price);
    EXPECT_EQ(s.post_link_col_type, type_Double);
    // Only the step before the operator is in the chain: "dogs" is the one link, while "price" is
    // kept as the column after it.
    EXPECT_EQ(s.pe.link_chain.size(), 1u);

    OperandHolder back = left("@links.Dog.owner.@max.age > 1");
    EXPECT_EQ(back.get_max().post_link_col_ndx, d_age);
    EXPECT_EQ(back.get_max().post_link_col_type, type_Int);

    // With no property after the operator there is no column index, hence npos, and the type is
    // that of the counted list itself.
    OperandHolder count = left("dogs.@count > 1");
    EXPECT_EQ(count.get_count().post_link_col_ndx, npos);
    EXPECT_EQ(count.get_count().post_link_col_type, type_LinkList);
    OperandHolder size = left("name.@size > 1");
    EXPECT_EQ(size.get_size_string().post_link_col_type, type_String);

    // Nothing before "@links": the object itself, no steps.
    OperandHolder self = left("@links.@count > 1");
    EXPECT_TRUE(self.get_backlink_count().pe.link_chain.empty());
    OperandHolder owner = left("best.@links.@count > 1");
    EXPECT_EQ(owner.get_backlink_count().pe.link_chain.size(), 1u);
}

TEST_F(OperandHolders, CollectionOperatorRefusals)
{
    // A single link such as "best" is refused here although "best.@count" is accepted above: the
    // aggregates need a list, a count does not.
    expect_error<std::logic_error>([&] { left("name.@min.x > 1"); },
                                   "The '@min' operation must be used on a list property, but 'name' is not a list");
    expect_error<std::logic_error>([&] { left("best.@avg.age > 1"); },
                                   "The '@avg' operation must be used on a list property, but 'best' is not a list");
    expect_error<std::logic_error>([&] { left("dogs.@sum.owner.age > 1"); },
                                   "Unable to use 'owner.age' because collection aggreate operations are only "
                                   "supported for direct properties at this time");
    // The one-step rule holds for the path an alias stands for, so "ownerAge" fails like
    // "owner.age", yet the message quotes the alias as written. The alias "cost" below stands for
    // a single step and reaches the price column.
    map.add_alias(dog, "ownerAge", "owner.age");
    expect_error<std::logic_error>([&] { left("dogs.@sum.ownerAge > 1"); },
                                   "Unable to use 'ownerAge' because collection aggreate operations are only "
                                   "supported for direct properties at this time");
    expect_error<std::logic_error>([&] { left("dogs.@sum.nope > 1"); }, "No property 'nope' on object of type 'Dog'");
    map.add_alias(dog, "cost", "price");
    EXPECT_EQ(left("dogs.@sum.cost > 1").get_sum().post_link_col_ndx, d_price);

    // The grammar gives these no such suffix; the constructors refuse them.
    expect_error<std::logic_error>(
        [&] { SumOperand(PropertyExpression(query, "dogs", map), "", map); },
        "A property from object 'Dog' must be provided to perform operation '@sum'");
    expect_error<std::logic_error>([&] { CountOperand(PropertyExpression(query, "dogs", map), "price", map); },
                                   "An extraneous property 'price' was found for operation '@count'");
    // Only objects have backlinks.
    expect_error<std::logic_error>([&] { left("best.name.@links.@count > 1"); },
                                   "Property 'name' is not a link in object of type 'Dog'");
    expect_error<std::logic_error>([&] { left("age.@links.@count > 1"); },
                                   "Property 'age' is not a link in object of type 'Person'");
    // The empty path is accepted as the object itself, which leaves the suffix "x" as the only
    // thing to refuse.
    expect_error<std::logic_error>(
        [&] { BacklinkCountOperand(PropertyExpression(query, "", map), "x", map); },
        "An extraneous property 'x' was found for operation '@links.@count'");
}

TEST_F(OperandHolders, GettersCheckTheHeldClass)
{
    OperandHolder sum = left("dogs.@sum.price > 1");
    EXPECT_THROW(sum.get_avg(), std::bad_cast);
    EXPECT_THROW(sum.get_property(), std::bad_cast);
    // EXPECT_THROW matches by type, so a plain std::bad_cast from get_value would fail here,
    // unlike for the other getters.
    EXPECT_THROW(sum.get_value(), util::ExceptionWithBacktrace<std::bad_cast>);
    OperandHolder value = left("5 == age");
    // The value holder keeps the address of the parsed expression and no copy of it, so nothing
    // may parse into cmp between the call of left and this line.
    EXPECT_EQ(value.get_value().value, &cmp.lhs);
    EXPECT_THROW(value.get_count(), std::bad_cast);

    // A copy holds its own operand.
    OperandHolder copy = sum;
    EXPECT_NE(&copy.get_sum(), &sum.get_sum());
    EXPECT_EQ(copy.get_sum().post_link_col_ndx, d_price);
}

TEST_F(OperandHolders, NullValues)
{
    // $0 is bound to null and $1 to 3, so the same kind of operand gives both answers below.
    args.values[0] = std::monostate{};
    args.values[1] = int64_t(3);
    EXPECT_TRUE(left("NULL == age").is_null_value());
    EXPECT_TRUE(left("$0 == age").is_null_value());
    EXPECT_FALSE(left("$1 == age").is_null_value());
    // Only the held operand counts: here it is the property age, and the NULL on the right plays
    // no part. An empty string literal, in the next line, is not null either.
    EXPECT_FALSE(left("age == NULL").is_null_value());
    EXPECT_FALSE(left("'' == name").is_null_value());
}

TEST_F(OperandHolders, ComparisonTypes)
{
    struct Case {
        std::string text;
        DataType type;
    };
    const std::vector<Case> cases = {
        {"age == 5", type_Int},
        {"5 == height", type_Double},
        {"name == $0", type_String},
        {"dogs.@count == height", type_Double},
        {"dogs.@count == weight", type_Float},
        {"height == dogs.@count", type_Double},
        {"dogs.@count == 2", type_Int},
        {"2 == @links.@count", type_Int},
        {"dogs.@count == @links.@count", type_Int},
        {"name.@size == age", type_Int},
        {"name.@size == 3", type_Int},
        {"dogs.@sum.price == 5", type_Double},
        {"5 < dogs.@min.weight", type_Float},
        {"dogs.@avg.age == dogs.@max.age", type_Int},
        {"dogs.@avg.age == age", type_Int},
        {"dogs.@count == dogs.@sum.price", type_Double},
        {"dogs.@sum.price == dogs.@count", type_Double},
        {"best == $0", type_Link},
    };
    for (auto& c : cases)
        EXPECT_EQ(deduce(c.text), c.type) << c.text;

    using RE = std::runtime_error;
    expect_error<RE>([&] { deduce("height == weight"); },
                     "Comparison between properties of different types is not supported ('Double' and 'Float').");
    expect_error<RE>([&] { deduce("name.@size == height"); },
                     "Comparison between properties of different types is not supported ('Double' and 'Int').");
    expect_error<RE>([&] { deduce("dogs.@sum.price == age"); },
                     "Comparison between properties of different types is not supported ('Int' and 'Double').");
    expect_error<RE>([&] { deduce("dogs.@count == name"); },
                     "The result of a @count or @size operation must be compaired to a numeric type (found type "
                     "'String').");
    expect_error<RE>([&] { deduce("dogs.@count == dogs.@max.name"); },
                     "The result of a @count or @size operation must be compaired to a numeric type (found type "
                     "'String').");
    // A literal and an argument both wait for the other side to give a type, so with no column on
    // either side there is nothing to deduce from.
    expect_error<RE>([&] { deduce("5 == $0"); },
                     "Unsupported query (type undeductable). A comparison must include at least one keypath.");
}

} // namespace
