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
#include <tessel/row_indexes.hpp>

namespace tessel {
namespace {

using Rows = std::vector<size_t>;

// Runs f and demands a LogicError of the given kind. ADD_FAILURE records the missing exception
// without throwing, and an exception of another type is not caught here but leaves the helper.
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

// Gives access to the exact bit pattern of a double, which == cannot check for a NaN because a NaN
// is unequal even to itself. Copying the bytes avoids reading the double through a pointer of
// another type.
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
    // The calls are wrapped in functions so that each one runs inside expect_kind, after its own
    // pending chain has been set.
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
        // A chain is pending before every refused call. If the failure left it behind, the next
        // column call on person would silently start from those links.
        person->m_pending_links = {owner};
        expect_kind(c.make, LogicError::data_type_mismatch);
        EXPECT_TRUE(person->m_pending_links.empty());
    }
    // On success the chain is taken over by the operand: dog_name is looked up in the table that
    // pets leads to, while the base table remains person, where the path starts.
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
        // Every third row, starting with row 0, is left with a null age.
        if (r % 3)
            person->set_int(age, r, int64_t(r));
    }
    Columns<int64_t> ranks = person->column<int64_t>(rank);
    // An integer operand gets its table here before the first evaluate.
    ranks.set_base_table(person.get());
    Value<int64_t> v;
    ranks.evaluate(0, v);
    ASSERT_EQ(v.m_count, 8u);
    EXPECT_FALSE(v.m_from_link_list);
    EXPECT_EQ(v.get(7), 70);
    // Only rows 16 to 19 remain, so the chunk is cut to four values and index 3 is row 19 with
    // rank 190.
    ranks.evaluate(16, v);
    ASSERT_EQ(v.m_count, 4u);
    EXPECT_EQ(v.get(3), 190);
    // Into another type, through the conversion.
    Value<double> d;
    // A chunk may start at any row, not just at a multiple of eight: this one covers rows 3 to 10,
    // and its first value is 3 * 10.
    ranks.evaluate(3, d);
    ASSERT_EQ(d.m_count, 8u);
    EXPECT_EQ(d.get(0), 30.0);

    Columns<int64_t> ages = person->column<int64_t>(age);
    ages.set_base_table(person.get());
    ages.evaluate(15, v);
    // Rows 15 to 19 give five values. 15 and 18 are divisible by 3 and therefore null, and a null
    // takes up its place in the chunk like any value.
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
    // The list column links person to itself and is appended last, so the column indexes the
    // fixture holds for person stay valid.
    person->add_column_link(type_LinkList, "others", *person);
    size_t others = person->get_column_count() - 1;
    // Ten entries cycle through rows 0, 1, 2, so the list is longer than a chunk of eight and
    // holds duplicates.
    for (size_t i = 0; i < 10; ++i)
        person->get_linklist_mutable(others, 0)->add(i % 3);
    person->set_double(weight, 1, 2.5);
    // Row 0 is left without an owner, which provides the null single link tested below.
    person->set_link(owner, 1, 1);
    set_pets(2, {});

    person->m_pending_links = {others};
    Columns<double> weights = person->column<double>(weight);
    weights.set_base_table(person.get());
    Value<double> d;
    weights.evaluate(0, d);
    // All ten linked values arrive in one call, repeats included; the limit of eight applies to
    // plain columns, not to what one row reaches through its links.
    ASSERT_EQ(d.m_count, 10u);
    EXPECT_TRUE(d.m_from_link_list);
    // The first entry links to row 0, which has no weight. Its null is stored as a NaN with this
    // particular bit pattern, so the bits are compared instead of the values.
    EXPECT_EQ(bits_of(d.get(0)), 0x7ff80000000000aaull);
    EXPECT_EQ(d.get(1), 2.5);

    // A null single link yields one null; an empty list no values.
    person->m_pending_links = {owner};
    Columns<double> owner_weight = person->column<double>(weight);
    owner_weight.set_base_table(person.get());
    // Row 0 has no owner, and the path still delivers one value, a null. The flag stays false
    // because no list lies on the path.
    owner_weight.evaluate(0, d);
    ASSERT_EQ(d.m_count, 1u);
    EXPECT_FALSE(d.m_from_link_list);
    EXPECT_TRUE(d.is_null(0));
    owner_weight.evaluate(1, d);
    EXPECT_EQ(d.get(0), 2.5);
    person->m_pending_links = {pets};
    Columns<StringData> dog_names = person->column<StringData>(dog_name);
    Value<StringData> s;
    // Row 2 has an empty list. Unlike a null link it delivers no value at all, not even a null,
    // and the flag tells the two cases apart.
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
    // A string operand delivers one cell for a call, not a chunk, and a plain one can be evaluated
    // without set_base_table.
    names.evaluate(1, s);
    ASSERT_EQ(s.m_count, 1u);
    EXPECT_EQ(s.get(0), StringData("b"));
    // The rows are 0 to 2, so row 3 is past the end; the value from the call before is left in
    // place.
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
    // The operand was made when the column stood at name; its index is asked of the column and
    // follows the insertion.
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
    // The link column goes while dog_age itself is still there, so the check has to cover every
    // step of the path and not just the column at its end.
    person->remove_column(pets);
    expect_kind([&] { ages.verify_column(); }, LogicError::column_does_not_exist);

    // The removal of pets moved rank down by one, hence rank - 1 from here on.
    Columns<int64_t> ranks = person->column<int64_t>(rank - 1);
    ranks.set_base_table(person.get());
    person->remove_column(rank - 1);
    expect_kind([&] { ranks.verify_column(); }, LogicError::column_does_not_exist);
}

TEST_F(ColumnsTest, FindAllMapsIndexMatchesBackToTheBaseRows)
{
    add_dogs(4);
    // Dog 3 now shares age 2 with dog 2, so the index yields two dogs to trace back to their
    // persons.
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
    // The matches come in no promised order, hence the sort. Duplicates are kept: row 0 links to
    // dog 2 twice and appears twice, and row 1 appears once through dog 3.
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (Rows{0, 0, 1}));

    person->add_search_index(rank);
    person->set_int(rank, 1, 7);
    Columns<int64_t> ranks = person->column<int64_t>(rank);
    ranks.set_base_table(person.get());
    // Without links the matching rows are the base rows themselves. The index was added before the
    // value 7 was set and must have taken up that change.
    EXPECT_EQ(ranks.find_all(Mixed(int64_t(7))), Rows{1});

    // A nullable bool reached through a link, with true and with null.
    person->add_search_index(happy);
    person->set_bool(happy, 2, true);
    // Row 0 points to row 2, whose happy is true, and row 1 points to itself, whose happy is null.
    // Row 2 has no owner.
    person->set_link(owner, 0, 2);
    person->set_link(owner, 1, 1);
    person->m_pending_links = {owner};
    Columns<bool> owner_happy = person->column<bool>(happy);
    owner_happy.set_base_table(person.get());
    EXPECT_EQ(owner_happy.find_all(Mixed(true)), Rows{0});
    // Only row 1 is found. Looking up null yields persons whose owner has a null happy; row 2,
    // which has no owner to reach, is not among them.
    EXPECT_EQ(owner_happy.find_all(util::none), Rows{1});

    // Strings through their search index.
    dog->add_search_index(dog_name);
    person->m_pending_links = {pets};
    Columns<StringData> pet_names = person->column<StringData>(dog_name);
    // Dog 1 is named d1 and is linked from row 1 only.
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
    // Cloning for a handover adds no patch of its own here; the copy just loses its base table,
    // and set_base_table must come before evaluate.
    auto copy = ages.clone(&patches);
    EXPECT_TRUE(patches.empty());
    EXPECT_EQ(copy->get_base_table(), nullptr);
    copy->set_base_table(person.get());
    Value<int64_t> v;
    copy->evaluate(1, v);
    ASSERT_EQ(v.m_count, 2u);
    // Person 1 lists dogs 2 and 0, and the ages come in list order, not sorted.
    EXPECT_EQ(v.get(0), 2);
    EXPECT_EQ(v.get(1), 0);

    Columns<StringData> names = person->column<StringData>(name);
    // A string operand behaves alike: the copy starts without a table, and once bound it finds its
    // column again.
    auto names_copy = names.clone(&patches);
    EXPECT_EQ(names_copy->get_base_table(), nullptr);
    names_copy->set_base_table(person.get());
    names_copy->verify_column();
    EXPECT_FALSE(names_copy->has_constant_evaluation());
}

// --- Operands across schema changes ---

TEST_F(ColumnsTest, DescriptionsNameTheColumnsWhereTheyAreNow)
{
    // The text is parsed again (hand-over by text, subscriptions): it must
    // name the columns the query reads, not where they stood when it was made.
    add_dogs(3);
    person->add_empty_row(3);
    // Only person 0 has an owner, person 1 with age 20 and name b, and only person 2 has a pet,
    // dog 1. So the first two queries find row 0 and the last two row 2.
    person->set_link(owner, 0, 1);
    person->set_int(age, 1, 20);
    person->set_string(name, 1, "b");
    set_pets(2, {1});
    // The chain is set again before each operand because every column call uses it up.
    person->m_pending_links = {owner};
    Columns<int64_t> owner_age = person->column<int64_t>(age);
    person->m_pending_links = {owner};
    Columns<StringData> owner_name = person->column<StringData>(name);
    person->m_pending_links = {pets};
    Columns<int64_t> pet_age = person->column<int64_t>(dog_age);
    person->m_pending_links = {pets};
    Columns<StringData> pet_name = person->column<StringData>(dog_name);
    Query queries[] = {
        Overloads<int64_t, int64_t>::create<Less>(10, owner_age),
        Overloads<StringData, StringData>::create<Equal>("b", owner_name),
        Overloads<int64_t, int64_t>::create<Equal>(1, pet_age),
        Overloads<StringData, StringData>::create<Equal>("d1", pet_name),
    };
    const Rows rows[] = {{0}, {0}, {2}, {2}};
    std::vector<std::string> before;
    for (Query& q : queries)
        before.push_back(q.get_description());
    EXPECT_EQ(before[0], "10 < owner.age");
    EXPECT_EQ(before[3], "\"d1\" == pets.name");

    // Both tables get a new first column, so the link columns in person and the target columns in
    // either table all shift by one.
    person->insert_column(0, type_Int, "first");
    dog->insert_column(0, type_Int, "first");
    for (size_t i = 0; i < before.size(); ++i) {
        SCOPED_TRACE(before[i]);
        // Equal text shows that the names are looked up by current position, and equal rows show
        // that the search still reads the same columns.
        EXPECT_EQ(queries[i].get_description(), before[i]);
        EXPECT_EQ(rows_of(queries[i]), rows[i]);
    }
}

TEST_F(ColumnsTest, AnOperandMadeBeforeAColumnIsInsertedReadsItsOwnColumn)
{
    // Made for age at 1; once a column is inserted at 0, index 1 is the
    // string column name, which must never be read as integers.
    person->add_empty_row(3);
    // Owners run in reverse, 0 to 2, 1 to 1 and 2 to 0, so a plain column and the same column read
    // through owner give different rows.
    for (size_t r = 0; r < 3; ++r) {
        person->set_string(name, r, "some name");
        person->set_int(age, r, int64_t(r * 10));
        person->set_double(weight, r, double(r));
        person->set_link(owner, r, 2 - r);
    }
    Columns<int64_t> ages = person->column<int64_t>(age);
    person->m_pending_links = {owner};
    Columns<int64_t> owner_ages = person->column<int64_t>(age);
    person->m_pending_links = {owner};
    Columns<double> owner_weights = person->column<double>(weight);
    person->insert_column(0, type_String, "first");

    EXPECT_EQ(ages.column_ndx(), age + 1);
    Query plain = Overloads<int64_t, int64_t>::create<Less>(5, ages);
    EXPECT_EQ(rows_of(plain), (Rows{1, 2}));
    EXPECT_EQ(plain.get_description(), "age > 5");
    Query linked = Overloads<int64_t, int64_t>::create<Less>(5, owner_ages);
    // Through owner the ages are 20, 10 and 0 for rows 0, 1 and 2, so the first two exceed 5.
    EXPECT_EQ(rows_of(linked), (Rows{0, 1}));
    Query weights = Overloads<double, double>::create<Equal>(2.0, owner_weights);
    // Weight 2.0 belongs to row 2, which is the owner of row 0.
    EXPECT_EQ(rows_of(weights), (Rows{0}));

    // Binding checks what it finds: the type of the accessor an operand took
    // (made here without the builder's check), and, binding by index as a
    // copy for another transaction does, that the column is there at all.
    Columns<int64_t> wrong(name + 1, person.get());
    expect_kind([&] { wrong.set_base_table(person.get()); }, LogicError::data_type_mismatch);
    // Binding to a different table goes by index, and the person column at that index does not
    // hold integers.
    Columns<int64_t> dog_ages(dog_age, dog.get());
    expect_kind([&] { dog_ages.set_base_table(person.get()); }, LogicError::data_type_mismatch);
    // That index is valid in person but lies beyond the columns of dog.
    Columns<int64_t> ranks(rank + 1, person.get());
    expect_kind([&] { ranks.set_base_table(dog.get()); }, LogicError::column_does_not_exist);
}

// A fresh pair of tables for each case of a table.
struct FreshTables : test::ExpressionTables {
    // An object made directly as a local gets no SetUp call from the test framework, so its rows
    // and links are put in by the constructor.
    FreshTables()
    {
        person->add_empty_row(2);
        person->set_link(owner, 0, 1);
        add_dogs(2);
        set_pets(1, {0, 1});
    }
    // The test base class declares TestBody as pure virtual; without this empty override no object
    // of the type could be created.
    void TestBody() override {}
    using ExpressionTables::dog;
    using ExpressionTables::group;
    using ExpressionTables::person;
};

TEST_F(ColumnsTest, CopiesOfAnOperandWhoseColumnWasRemovedThrowOnEverySearch)
{
    // Each case removes the operand's column after the query ran once; the
    // accessor is freed then, so copying must not touch it.
    using T = FreshTables;
    // in_dog tells which table loses the column. For the list cases that is the target table, so
    // person stays intact and the loss shows only at the end of the path.
    const struct {
        const char* what;
        std::function<Query(T&)> make;
        bool in_dog;
        size_t column;
    } cases[] = {
        {"int",
         [&](T& t) {
             // A link goes in front even for columns of person, because a plain column would
             // become a classic condition instead of an expression with an operand to copy.
             t.person->m_pending_links = {owner};
             return Overloads<int64_t, int64_t>::create<Less>(5, t.person->column<int64_t>(rank));
         },
         false, rank},
        {"bool",
         [&](T& t) {
             t.person->m_pending_links = {owner};
             return Overloads<bool, int>::create<Equal>(1, t.person->column<bool>(happy));
         },
         false, happy},
        {"float",
         [&](T& t) {
             t.person->m_pending_links = {owner};
             return Overloads<float, float>::create<Less>(5, t.person->column<float>(height));
         },
         false, height},
        {"double",
         [&](T& t) {
             t.person->m_pending_links = {owner};
             return Overloads<double, double>::create<Less>(5, t.person->column<double>(weight));
         },
         false, weight},
        {"int through a list",
         [&](T& t) {
             t.person->m_pending_links = {pets};
             return Overloads<int64_t, int64_t>::create<Less>(0, t.person->column<int64_t>(dog_age));
         },
         true, dog_age},
        {"string through a list",
         [&](T& t) {
             t.person->m_pending_links = {pets};
             return Overloads<StringData, StringData>::create<Equal>("d1", t.person->column<StringData>(dog_name));
         },
         true, dog_name},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        T t;
        Query q = c.make(t);
        // Running the query first leaves its operands bound to the column that is about to go.
        q.count();
        (c.in_dog ? t.dog : t.person)->remove_column(c.column);
        // Both ways of copying start after the removal: the plain copy here, and the handover
        // copy, which is bound to the group only by apply_patch.
        Query copy(q);
        QueryHandoverPatch patch;
        Query exported(q, patch, PayloadMode::copy);
        exported.apply_patch(patch, t.group);
        for (Query* query : {&q, &copy, &exported}) {
            // count, find and find_all are each tried on the same query, so an earlier refusal
            // must not let a later search through.
            expect_kind([&] { query->count(); }, LogicError::column_does_not_exist);
            expect_kind([&] { query->find(); }, LogicError::column_does_not_exist);
            expect_kind([&] { query->find_all(); }, LogicError::column_does_not_exist);
        }
    }
    // A builder given an operand whose column has gone refuses it, rather
    // than taking whichever column now stands at its index.
    T t;
    Columns<int64_t> ages = t.person->column<int64_t>(age);
    // Other columns move into the freed index, so a builder going by the old number would find a
    // column there.
    t.person->remove_column(age);
    expect_kind([&] { Overloads<int64_t, int64_t>::create<Less>(5, ages); }, LogicError::column_does_not_exist);
}
} // namespace
} // namespace tessel
