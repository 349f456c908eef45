// The column operands of query_columns.*: Table::column's type checks and
// pending chain, evaluation in chunks and through links, search-index
// lookups mapped back through paths, column checks and handover copies.
#include <tessel/query_columns.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>

#include <support/expression_tables.hpp>
#include <tessel/exceptions.hpp>
#include <tessel/mixed.hpp>

namespace tessel {
namespace {

using Rows = std::vector<size_t>;

void expect_kind(const std::function<void()>& f, LogicError::ErrorKind kind)
{
    try {
        f();
        ADD_FAILURE() << "no exception";
    }
    catch (const LogicError& e) {
        EXPECT_EQ(e.kind(), kind);
    }
}

uint64_t bits_of(double value)
{
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

class ColumnsTest : public test::ExpressionTables {
};

TEST_F(ColumnsTest, AColumnOfAnotherTypeIsRefusedAndThePendingChainIsGone)
{
    const struct {
        std::function<void()> make;
        const char* what;
    } cases[] = {
        {[&] { person->column<int64_t>(happy); }, "int64 on bool"},
        {[&] { person->column<bool>(age); }, "bool on int"},
        {[&] { person->column<float>(weight); }, "float on double"},
        {[&] { person->column<double>(height); }, "double on float"},
        {[&] { person->column<Timestamp>(age); }, "timestamp on int"},
        {[&] { person->column<StringData>(tag); }, "string on binary"},
        {[&] { person->column<BinaryData>(name); }, "binary on string"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        person->m_pending_links = {owner};
        expect_kind(c.make, LogicError::data_type_mismatch);
        EXPECT_TRUE(person->m_pending_links.empty());
    }
    person->m_pending_links = {owner, pets};
    Columns<StringData> names = person->column<StringData>(dog_name);
    EXPECT_TRUE(person->m_pending_links.empty());
    EXPECT_TRUE(names.links_exist());
    EXPECT_EQ(names.get_base_table(), person.get());
}

TEST_F(ColumnsTest, APlainColumnYieldsChunksOfUpToEightRows)
{
    person->add_empty_row(20);
    for (size_t r = 0; r < 20; ++r) {
        person->set_int(rank, r, int64_t(r * 10));
        if (r % 3)
            person->set_int(age, r, int64_t(r));
    }
    Columns<int64_t> ranks = person->column<int64_t>(rank);
    ranks.set_base_table(person.get());
    Value<int64_t> v;
    ranks.evaluate(0, v);
    ASSERT_EQ(v.m_count, 8u);
    EXPECT_FALSE(v.m_from_link_list);
    EXPECT_EQ(v.get(7), 70);
    ranks.evaluate(16, v);
    ASSERT_EQ(v.m_count, 4u);
    EXPECT_EQ(v.get(3), 190);
    // Into another type, through the conversion.
    Value<double> d;
    ranks.evaluate(3, d);
    ASSERT_EQ(d.m_count, 8u);
    EXPECT_EQ(d.get(0), 30.0);

    Columns<int64_t> ages = person->column<int64_t>(age);
    ages.set_base_table(person.get());
    ages.evaluate(15, v);
    ASSERT_EQ(v.m_count, 5u);
    EXPECT_TRUE(v.is_null(0));
    EXPECT_EQ(v.get(1), 16);
    EXPECT_EQ(v.get(2), 17);
    EXPECT_TRUE(v.is_null(3));
}

TEST_F(ColumnsTest, ThroughLinksTheValuesAreThoseOfTheReachedRows)
{
    add_dogs(10);
    person->add_empty_row(3);
    person->add_column_link(type_LinkList, "others", *person);
    size_t others = person->get_column_count() - 1;
    for (size_t i = 0; i < 10; ++i)
        person->get_linklist_mutable(others, 0)->add(i % 3);
    person->set_double(weight, 1, 2.5);
    person->set_link(owner, 1, 1);
    set_pets(2, {});

    person->m_pending_links = {others};
    Columns<double> weights = person->column<double>(weight);
    weights.set_base_table(person.get());
    Value<double> d;
    weights.evaluate(0, d);
    ASSERT_EQ(d.m_count, 10u);
    EXPECT_TRUE(d.m_from_link_list);
    EXPECT_EQ(bits_of(d.get(0)), 0x7ff80000000000aaull);
    EXPECT_EQ(d.get(1), 2.5);

    // A null single link yields one null; an empty list no values.
    person->m_pending_links = {owner};
    Columns<double> owner_weight = person->column<double>(weight);
    owner_weight.set_base_table(person.get());
    owner_weight.evaluate(0, d);
    ASSERT_EQ(d.m_count, 1u);
    EXPECT_FALSE(d.m_from_link_list);
    EXPECT_TRUE(d.is_null(0));
    owner_weight.evaluate(1, d);
    EXPECT_EQ(d.get(0), 2.5);
    person->m_pending_links = {pets};
    Columns<StringData> dog_names = person->column<StringData>(dog_name);
    Value<StringData> s;
    dog_names.evaluate(2, s);
    EXPECT_EQ(s.m_count, 0u);
    EXPECT_TRUE(s.m_from_link_list);
}

TEST_F(ColumnsTest, CellOperandsReadTheAskedRowsAndFollowTheirColumn)
{
    person->add_empty_row(3);
    person->set_string(name, 0, "a");
    person->set_string(name, 1, "b");
    person->set_timestamp(born, 1, Timestamp(5, 6));
    person->set_binary(tag, 2, BinaryData("xy", 2));
    Columns<StringData> names = person->column<StringData>(name);
    Value<StringData> s;
    names.evaluate(1, s);
    ASSERT_EQ(s.m_count, 1u);
    EXPECT_EQ(s.get(0), StringData("b"));
    names.evaluate(3, s);
    EXPECT_EQ(s.get(0), StringData("b"));
    Value<Timestamp> t;
    person->column<Timestamp>(born).evaluate(1, t);
    EXPECT_EQ(t.get(0), Timestamp(5, 6));
    Value<BinaryData> b;
    person->column<BinaryData>(tag).evaluate(2, b);
    EXPECT_EQ(b.get(0), BinaryData("xy", 2));

    // The accessor moves with its column; the operand reads where it is now.
    person->insert_column(0, type_Int, "first");
    EXPECT_EQ(names.column_ndx(), name + 1);
    names.verify_column();
    names.evaluate(0, s);
    EXPECT_EQ(s.get(0), StringData("a"));
    person->remove_column(name + 1);
    expect_kind([&] { names.verify_column(); }, LogicError::column_does_not_exist);
}

TEST_F(ColumnsTest, VerifyRefusesARemovedColumnOfThePath)
{
    add_dogs(1);
    person->m_pending_links = {pets};
    Columns<int64_t> ages = person->column<int64_t>(dog_age);
    ages.set_base_table(person.get());
    ages.verify_column();
    person->remove_column(pets);
    expect_kind([&] { ages.verify_column(); }, LogicError::column_does_not_exist);

    Columns<int64_t> ranks = person->column<int64_t>(rank - 1);
    ranks.set_base_table(person.get());
    person->remove_column(rank - 1);
    expect_kind([&] { ranks.verify_column(); }, LogicError::column_does_not_exist);
}

TEST_F(ColumnsTest, FindAllMapsIndexMatchesBackToTheBaseRows)
{
    add_dogs(4);
    dog->set_int(dog_age, 3, 2);
    dog->add_search_index(dog_age);
    person->add_empty_row(3);
    set_pets(0, {2, 2});
    set_pets(1, {3, 1});
    person->m_pending_links = {pets};
    Columns<int64_t> pet_ages = person->column<int64_t>(dog_age);
    pet_ages.set_base_table(person.get());
    EXPECT_TRUE(pet_ages.has_search_index());
    Rows found = pet_ages.find_all(Mixed(int64_t(2)));
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (Rows{0, 0, 1}));

    person->add_search_index(rank);
    person->set_int(rank, 1, 7);
    Columns<int64_t> ranks = person->column<int64_t>(rank);
    ranks.set_base_table(person.get());
    EXPECT_EQ(ranks.find_all(Mixed(int64_t(7))), Rows{1});

    // A nullable bool reached through a link, with true and with null.
    person->add_search_index(happy);
    person->set_bool(happy, 2, true);
    person->set_link(owner, 0, 2);
    person->set_link(owner, 1, 1);
    person->m_pending_links = {owner};
    Columns<bool> owner_happy = person->column<bool>(happy);
    owner_happy.set_base_table(person.get());
    EXPECT_EQ(owner_happy.find_all(Mixed(true)), Rows{0});
    EXPECT_EQ(owner_happy.find_all(util::none), Rows{1});

    // Strings through their search index.
    dog->add_search_index(dog_name);
    person->m_pending_links = {pets};
    Columns<StringData> pet_names = person->column<StringData>(dog_name);
    EXPECT_EQ(pet_names.find_all(Mixed(StringData("d1"))), Rows{1});
}

TEST_F(ColumnsTest, AHandoverCopyIsUnboundUntilItsTableIsSet)
{
    add_dogs(3);
    person->add_empty_row(2);
    set_pets(1, {2, 0});
    person->m_pending_links = {pets};
    Columns<int64_t> ages = person->column<int64_t>(dog_age);
    ages.set_base_table(person.get());
    QueryNodeHandoverPatches patches;
    auto copy = ages.clone(&patches);
    EXPECT_TRUE(patches.empty());
    EXPECT_EQ(copy->get_base_table(), nullptr);
    copy->set_base_table(person.get());
    Value<int64_t> v;
    copy->evaluate(1, v);
    ASSERT_EQ(v.m_count, 2u);
    EXPECT_EQ(v.get(0), 2);
    EXPECT_EQ(v.get(1), 0);

    Columns<StringData> names = person->column<StringData>(name);
    auto names_copy = names.clone(&patches);
    EXPECT_EQ(names_copy->get_base_table(), nullptr);
    names_copy->set_base_table(person.get());
    names_copy->verify_column();
    EXPECT_FALSE(names_copy->has_constant_evaluation());
}

} // namespace
} // namespace tessel
