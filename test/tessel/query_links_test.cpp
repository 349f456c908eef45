// The link expressions of query_links.*: link operands, the null test of one
// step, sub-query counts with their texts and variables, and a count handed
// over to another transaction.
#include <tessel/query_links.hpp>

#include <gtest/gtest.h>

#include <stdexcept>

#include <support/expression_tables.hpp>
#include <support/temp_dir.hpp>
#include <tessel/exceptions.hpp>
#include <tessel/group_shared.hpp>
#include <tessel/history.hpp>
#include <tessel/query_builders.hpp>
#include <tessel/query_compare.hpp>
#include <tessel/util/backtrace.hpp>

namespace tessel {
namespace {

using Rows = std::vector<size_t>;

// Persons link to dogs through owner and pets. Person 0 has every kind of link, person 1 holds one
// dog twice, person 2 has neither an owner link nor pets, and person 3 has a single pet. The row
// numbers expected in the tests follow from this.
class LinksTest : public test::ExpressionTables {
protected:
    void SetUp() override
    {
        // The dogs come first because the links below need their rows.
        add_dogs(4);
        person->add_empty_row(4);
        person->set_link(owner, 0, 1);
        set_pets(0, {1, 2, 3});
        set_pets(1, {2, 2});
        set_pets(3, {0});
    }

    // The dogs older than the age.
    Query older_than(int64_t a)
    {
        Query q(*dog);
        q.greater(dog_age, a);
        return q;
    }
};

TEST_F(LinksTest, ALinkOperandYieldsTheReachedRows)
{
    Columns<Link> owners = person->column<Link>(owner);
    Value<RowIndex> v;
    // Person 2 has no owner link, and a single link then yields one null value, not zero values.
    owners.evaluate(2, v);
    ASSERT_EQ(v.m_count, 1u);
    EXPECT_FALSE(v.m_from_link_list);
    EXPECT_TRUE(v.get(0).is_null());
    owners.evaluate(0, v);
    EXPECT_EQ(v.get(0).get_index(), 1u);
    Columns<Link> list = person->column<Link>(pets);
    // A list yields one value per entry in list order, so index 2 is dog 3. The same v is reused
    // and has to grow from one value to three.
    list.evaluate(0, v);
    ASSERT_EQ(v.m_count, 3u);
    EXPECT_TRUE(v.m_from_link_list);
    EXPECT_EQ(v.get(2).get_index(), 3u);
    util::serializer::DescriptionContext state;
    EXPECT_EQ(list.description(state), "pets");
    // The operand has taken over the queued steps. If any stayed, they would become part of the
    // next column taken from person.
    EXPECT_TRUE(person->m_pending_links.empty());
}

TEST_F(LinksTest, IsNullTakesOneStep)
{
    Query no_owner = person->column<Link>(owner).is_null();
    EXPECT_EQ(rows_of(no_owner), (Rows{1, 2, 3}));
    EXPECT_EQ(no_owner.get_description(), "owner == NULL");
    // A list counts as null when it is empty, which is true of person 2 only.
    Query no_pets = person->column<Link>(pets).is_null();
    EXPECT_EQ(rows_of(no_pets), Rows{2});
    // Each of the four dogs is in some list at first, so none is found. Emptying the list of
    // person 3 frees dog 0, and the same query object sees that change.
    Query unowned = dog->column<Link>(dog_owners).is_null();
    EXPECT_EQ(rows_of(unowned), Rows{});
    set_pets(3, {});
    EXPECT_EQ(rows_of(unowned), Rows{0});

    person->m_pending_links = {owner};
    Columns<Link> two_steps = person->column<Link>(pets);
    // Written out instead of EXPECT_THROW because the message is checked as well. ADD_FAILURE
    // covers the case where nothing is thrown.
    try {
        two_steps.is_null();
        ADD_FAILURE();
    }
    catch (const util::ExceptionWithBacktrace<std::runtime_error>& e) {
        EXPECT_STREQ(e.message(), "Combining link() and is_null() is currently not supported");
    }
}

TEST_F(LinksTest, ASubQueryCountCountsRepeatedRows)
{
    SubQueryCount count = person->column<Link>(pets, older_than(1)).count();
    Value<int64_t> v;
    // Person 1 has the list {2, 2}, so the one matching dog counts twice.
    count.evaluate(1, v);
    EXPECT_EQ(v.get(0), 2);
    count.evaluate(0, v);
    EXPECT_EQ(v.get(0), 2);
    // An empty list gives a count of 0, which is a real value and not null.
    count.evaluate(2, v);
    ASSERT_EQ(v.m_count, 1u);
    EXPECT_FALSE(v.is_null(0));
    EXPECT_EQ(v.get(0), 0);

    Query two = Overloads<int64_t, int64_t>::create<Equal>(2, count);
    EXPECT_EQ(rows_of(two), (Rows{0, 1}));
    EXPECT_EQ(two.get_description(), "2 == SUBQUERY(pets, $x, $x.age > 1).@count");
}

TEST_F(LinksTest, NestedSubQueriesKeepTheirVariables)
{
    // Persons with a pet that some person's list holds at least twice.
    Query inner_dogs(*person);
    // The inner query has no condition, so this counts every list entry that points to a dog, over
    // all persons.
    SubQueryCount inner = dog->column<Link>(dog_owners, std::move(inner_dogs)).count();
    Query dogs = Overloads<int64_t, int64_t>::create<Less>(1, inner);
    SubQueryCount outer = person->column<Link>(pets, dogs).count();
    Query q = Overloads<int64_t, int64_t>::create<Less>(0, outer);
    EXPECT_EQ(q.get_description(),
              "0 < SUBQUERY(pets, $x, 1 < SUBQUERY($x.@links.person.pets, $y, TRUEPREDICATE).@count).@count");
    // Dog 2 is held once by person 0 and twice by person 1, a count of 3, while the other dogs
    // have 1. So only dog 2 passes, and persons 0 and 1 have it.
    EXPECT_EQ(rows_of(q), (Rows{0, 1}));
}

TEST_F(LinksTest, VerifyLooksAtThePathOnly)
{
    size_t extra = dog->add_column(type_Int, "extra");
    Query sub(*dog);
    sub.equal(extra, int64_t(0));
    SubQueryCount count = person->column<Link>(pets, sub).count();
    Query q = Overloads<int64_t, int64_t>::create<Equal>(0, count);
    // Only the sub-query's condition uses this column, so verify_column() must still pass.
    // Removing pets then breaks the path itself, and it has to throw.
    dog->remove_column(extra);
    count.verify_column();
    person->remove_column(pets);
    EXPECT_THROW(count.verify_column(), LogicError);
}

TEST(LinksHandover, ACountHandedOverSeesTheNewTransactionsRows)
{
    test::TempDir dir;
    std::string path = dir.path("db");
    std::unique_ptr<Replication> repl_1 = make_in_file_history(path);
    std::unique_ptr<Replication> repl_2 = make_in_file_history(path);
    // Two SharedGroups on one file, each with its own history object, can hold different snapshots
    // at the same time.
    SharedGroup sg_1(*repl_1);
    SharedGroup sg_2(*repl_2);
    {
        Group& g = sg_1.begin_write();
        TableRef d = g.add_table("dog");
        TableRef p = g.add_table("person");
        d->add_column(type_Int, "age");
        p->add_column_link(type_LinkList, "pets", *d);
        d->add_empty_row(3);
        p->add_empty_row(2);
        // The ages are 0, 1 and 2, so "older than 1" matches dog 2 only, and only person 0 has it:
        // the first count is 1.
        for (size_t i = 0; i < 3; ++i)
            d->set_int(0, i, int64_t(i));
        p->get_linklist_mutable(0, 0)->add(2);
        p->get_linklist_mutable(0, 1)->add(0);
        sg_1.commit();
    }
    // begin_read() returns a const Group. The cast only gives access to the non-const interface,
    // and nothing is written through it.
    Group& reader = const_cast<Group&>(sg_1.begin_read());
    TableRef p = reader.get_table("person");
    TableRef d = reader.get_table("dog");
    Query old_dogs(*d);
    old_dogs.greater(0, int64_t(1));
    SubQueryCount count = p->column<Link>(0, old_dogs).count();
    Query q = Overloads<int64_t, int64_t>::create<Less>(0, count);
    EXPECT_EQ(q.count(), 1u);
    std::string text = q.get_description();

    QueryHandoverPatch patch;
    Query exported(q, patch, PayloadMode::copy);
    {
        Group& g = sg_2.begin_write();
        TableRef d2 = g.get_table("dog");
        // Person 1 also gets dog 1, whose age rises to 9. In the new snapshot both persons have a
        // matching pet, so the count becomes 2.
        g.get_table("person")->get_linklist_mutable(0, 1)->add(1);
        d2->set_int(0, 1, 9);
        sg_2.commit();
    }
    Group& newer = const_cast<Group&>(sg_2.begin_read());
    // Binds the exported query to the newer group. Until then it belongs to no snapshot and must
    // not be run.
    exported.apply_patch(patch, newer);
    EXPECT_EQ(exported.get_table(), newer.get_table("person"));
    EXPECT_EQ(exported.count(), 2u);
    EXPECT_EQ(exported.get_description(), text);
    // The source still reads its own snapshot.
    EXPECT_EQ(q.count(), 1u);
    // Both reads end only after the last use of the queries, which read from these snapshots.
    sg_2.end_read();
    sg_1.end_read();
}

} // namespace
} // namespace tessel
