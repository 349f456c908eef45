// The string and binary comparisons of query_compare_string.cpp with their
// builders: every condition, with and without case, against a naive model
// written from the value rules, over a link path whose empty link yields a
// null; the needle's side, texts, link lists, search indexes, two-expression
// comparisons and binary constants that outlive the caller's bytes.
#include <tessel/query_compare.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <support/expression_tables.hpp>
#include <support/value_rules.hpp>
#include <tessel/query_builders.hpp>
#include <tessel/query_columns.hpp>

namespace tessel {
namespace {

using Rows = std::vector<size_t>;
using test::Op;
using test::Text;
using test::model;

// Keeps null and empty apart: no Text gives a default T, which is null, while an empty string
// gives size 0 with a non-null data pointer. The result borrows the bytes of t, so t must outlive
// it.
template <class T>
T view(const Text& t)
{
    return t ? T(t->data(), t->size()) : T();
}

class StringCompareTest : public test::ExpressionTables {
protected:
    // Row r's owner is row r; the last row has no owner, so the path yields
    // null there.
    const std::vector<Text> values{Text(),        Text(""),          Text("abc"), Text("ABC"), Text("aBc"),
                                   Text("ab"),    Text("abbb"),      Text("xAB"), Text("c"),   Text("caf\xC3\xA9"),
                                   Text("\xC3\x89"), Text("\xC3\xA9"), Text("a"),   Text("A"),   Text("[{"),
                                   Text("\x40"),  Text("a\"b\\'")};
    // Needles with * and ? go through every condition, not just Like. The bytes \x40 and \x60,
    // like [ and {, differ by the same bit as upper and lower case ASCII letters without being
    // letters, so they show whether ignoring case touches too much.
    const std::vector<Text> needles{Text(),   Text(""),   Text("abc"),  Text("ab"),   Text("bc"),  Text("bb"),
                                    Text("A"), Text("a*"), Text("a**"), Text("a?c"), Text("*"),   Text("caf?"),
                                    Text("\xC3\xA9"), Text("{"), Text("\x60"), Text("a?C"), Text("*b*")};

    void SetUp() override
    {
        // One row more than there are values; the loop below stops short of it and leaves its
        // owner null.
        person->add_empty_row(values.size() + 1);
        for (size_t r = 0; r < values.size(); ++r) {
            // Name and tag receive the same bytes, so the string and the binary tests can share
            // one list of values.
            person->set_string(name, r, view<StringData>(values[r]));
            person->set_binary(tag, r, view<BinaryData>(values[r]));
            person->set_link(owner, r, r);
        }
    }

    // The value the model should see behind the path of row r; the last row, without an owner,
    // counts as null.
    Text value_of_row(size_t r) const
    {
        return r < values.size() ? values[r] : Text();
    }

    // Runs every needle with and without case against the path and compares the rows with those
    // for which the model says yes. Cond and CondIns must be the two forms of the condition that
    // op stands for.
    template <class T, class Cond, class CondIns>
    void check(Op op)
    {
        size_t column = std::is_same_v<T, StringData> ? size_t(name) : size_t(tag);
        for (bool ins : {false, true}) {
            for (const Text& needle : needles) {
                // The chain must be renewed for each needle, since column uses it up and a plain
                // operand would take the classic route instead.
                person->m_pending_links = {owner};
                Columns<T> linked = person->template column<T>(column);
                // The last argument means case-sensitive, so it is the opposite of ins and selects
                // Cond when true, CondIns when false.
                Query q = string_compare_constant<Cond, CondIns, T>(linked, view<T>(needle), !ins);
                Rows expected = rows_where(*person, [&](size_t r) { return model(op, ins, needle, value_of_row(r)); });
                EXPECT_EQ(rows_of(q), expected) << q.get_description();
            }
        }
    }
};

TEST_F(StringCompareTest, EveryConditionFollowsTheModelOverAPath)
{
    check<StringData, Equal, EqualIns>(Op::equal);
    check<StringData, NotEqual, NotEqualIns>(Op::not_equal);
    check<StringData, BeginsWith, BeginsWithIns>(Op::begins_with);
    check<StringData, EndsWith, EndsWithIns>(Op::ends_with);
    check<StringData, Contains, ContainsIns>(Op::contains);
    check<StringData, Like, LikeIns>(Op::like);
}

TEST_F(StringCompareTest, EveryBinaryConditionFollowsTheModelOverAPath)
{
    check<BinaryData, Equal, EqualIns>(Op::equal);
    check<BinaryData, NotEqual, NotEqualIns>(Op::not_equal);
    check<BinaryData, BeginsWith, BeginsWithIns>(Op::begins_with);
    check<BinaryData, EndsWith, EndsWithIns>(Op::ends_with);
    check<BinaryData, Contains, ContainsIns>(Op::contains);
    check<BinaryData, Like, LikeIns>(Op::like);
}

TEST_F(StringCompareTest, TextsPutTheTestedSideFirstExceptForEquality)
{
    person->m_pending_links = {owner};
    Columns<StringData> linked = person->column<StringData>(name);
    auto text = [&](Query q) { return q.get_description(); };
    // Equality keeps the constant on the left, whereas for BEGINSWITH and the like the order
    // matters to the reader and the column comes first.
    EXPECT_EQ(text(Overloads<StringData, StringData>::create<Equal>("x", linked)), "\"x\" == owner.name");
    EXPECT_EQ(text(Overloads<StringData, StringData>::create<NotEqualIns>("x", linked)), "\"x\" !=[c] owner.name");
    EXPECT_EQ(text(Overloads<StringData, StringData>::create<BeginsWith>("x", linked)),
              "owner.name BEGINSWITH \"x\"");
    EXPECT_EQ(text(Overloads<StringData, StringData>::create<EndsWithIns>("x", linked)),
              "owner.name ENDSWITH[c] \"x\"");
    // A null needle is written as NULL and an empty one, two checks further on, as a pair of
    // quotes, so the text keeps them distinct.
    EXPECT_EQ(text(Overloads<StringData, StringData>::create<Contains>(StringData(), linked)),
              "owner.name CONTAINS NULL");
    EXPECT_EQ(text(Overloads<StringData, StringData>::create<LikeIns>("", linked)), "owner.name LIKE[c] \"\"");
    // A quote inside the constant would end a quoted text early, so the bytes a, quote, b are
    // written in Base64 as YSJi.
    EXPECT_EQ(text(Overloads<StringData, StringData>::create<Equal>("a\"b", linked)), "B64\"YSJi\" == owner.name");
    person->m_pending_links = {owner};
    Columns<BinaryData> tags = person->column<BinaryData>(tag);
    // A binary constant is written in Base64 too; the single byte 1 becomes AQ==.
    EXPECT_EQ(text(Overloads<BinaryData, BinaryData>::create<BeginsWith>(BinaryData("\x01", 1), tags)),
              "owner.tag BEGINSWITH B64\"AQ==\"");
}

TEST_F(StringCompareTest, APlainColumnGetsTheQuerysOwnCondition)
{
    Columns<StringData> names = person->column<StringData>(name);
    Query q = Overloads<StringData, StringData>::create<Equal>("abc", names);
    EXPECT_EQ(dynamic_cast<ExpressionNode*>(q.root_node()), nullptr);
    // Case counts, so ABC in row 3 and aBc in row 4 stay out.
    EXPECT_EQ(rows_of(q), Rows{2});
    Query ins = string_compare_constant<BeginsWith, BeginsWithIns, StringData>(names, "AB", false);
    EXPECT_EQ(dynamic_cast<ExpressionNode*>(ins.root_node()), nullptr);
    // Ignoring case, AB begins abc, ABC, aBc, ab and abbb; xAB in row 7 has it only at the end.
    EXPECT_EQ(rows_of(ins), (Rows{2, 3, 4, 5, 6}));
    Columns<BinaryData> tags = person->column<BinaryData>(tag);
    Query b = Overloads<BinaryData, BinaryData>::create<Contains>(BinaryData("b", 1), tags);
    EXPECT_EQ(dynamic_cast<ExpressionNode*>(b.root_node()), nullptr);
}

TEST_F(StringCompareTest, ListsMatchOnAnyValueAndAnEmptyListNever)
{
    add_dogs(3);
    // Dog 2 loses its name, so person 1, who has only this dog, reaches nothing but a null. Person
    // 0 reaches d0 and d1.
    dog->set_string(dog_name, 2, StringData());
    set_pets(0, {0, 1});
    set_pets(1, {2});
    person->m_pending_links = {pets};
    Columns<StringData> pet_names = person->column<StringData>(dog_name);
    auto rows = [&](Query q) { return rows_of(q); };
    EXPECT_EQ(rows(Overloads<StringData, StringData>::create<Equal>("d1", pet_names)), Rows{0});
    // One differing value is enough: row 0 matches through d0 although it also has d1, and row 1
    // because null differs from d1.
    EXPECT_EQ(rows(Overloads<StringData, StringData>::create<NotEqual>("d1", pet_names)), (Rows{0, 1}));
    // A null does not begin with the empty string, so row 1 is missing here, while a null pattern
    // for Like matches just that row.
    EXPECT_EQ(rows(Overloads<StringData, StringData>::create<BeginsWith>("", pet_names)), Rows{0});
    EXPECT_EQ(rows(Overloads<StringData, StringData>::create<Like>(StringData(), pet_names)), Rows{1});
    EXPECT_EQ(rows(Overloads<StringData, StringData>::create<ContainsIns>("D", pet_names)), Rows{0});

    // The same rows through the search index, each row once.
    dog->set_string(dog_name, 1, "d0");
    Rows unindexed = rows(Overloads<StringData, StringData>::create<Equal>("d0", pet_names));
    EXPECT_EQ(unindexed, Rows{0});
    dog->add_search_index(dog_name);
    person->m_pending_links = {pets};
    Columns<StringData> indexed_names = person->column<StringData>(dog_name);
    Query indexed = Overloads<StringData, StringData>::create<Equal>("d0", indexed_names);
    EXPECT_EQ(rows_of(indexed), unindexed);
    // The node of the exact comparison reports 0.0 once the column is indexed; it is read after
    // the search has run.
    EXPECT_EQ(static_cast<ExpressionNode*>(indexed.root_node())->m_dT, 0.0);
    Query folded = Overloads<StringData, StringData>::create<EqualIns>("D0", indexed_names);
    EXPECT_EQ(rows_of(folded), unindexed);
    // Ignoring case finds the same row, but on the same indexed column the node reports 10.0
    // instead of 0.0.
    EXPECT_EQ(static_cast<ExpressionNode*>(folded.root_node())->m_dT, 10.0);
}

TEST_F(StringCompareTest, TwoExpressionsTakeTheSecondAsTheNeedle)
{
    add_dogs(3);
    // Person 0 pairs d1x with pet d1, person 1 pairs D2 with pet d2, so the first matches as a
    // prefix and the second only when case is ignored.
    person->set_string(name, 0, "d1x");
    person->set_string(name, 1, "D2");
    set_pets(0, {1});
    set_pets(1, {2});
    set_pets(2, {0});
    Columns<StringData> names = person->column<StringData>(name);
    person->m_pending_links = {pets};
    Columns<StringData> pet_names = person->column<StringData>(dog_name);
    Query q = string_compare_columns<BeginsWith, BeginsWithIns, StringData>(names, pet_names, true);
    EXPECT_EQ(rows_of(q), Rows{0});
    EXPECT_EQ(q.get_description(), "name BEGINSWITH pets.name");
    Query ins = string_compare_columns<BeginsWith, BeginsWithIns, StringData>(names, pet_names, false);
    EXPECT_EQ(rows_of(ins), (Rows{0, 1}));
    Query eq = string_compare_columns<Equal, EqualIns, StringData>(names, pet_names, false);
    // Equality puts the second operand first in the text, as it does with a constant, whereas
    // BEGINSWITH above starts with the tested column.
    EXPECT_EQ(eq.get_description(), "pets.name ==[c] name");
    // D2 equals d2 without case; d1x is longer than d1 and so matches as a prefix only.
    EXPECT_EQ(rows_of(eq), Rows{1});
}

TEST_F(StringCompareTest, ABinaryConstantOutlivesTheCallersBytes)
{
    person->m_pending_links = {owner};
    Columns<BinaryData> tags = person->column<BinaryData>(tag);
    // Declared outside the block so that it is still there when the original query and the bytes
    // are gone.
    Query copy;
    {
        std::string bytes = "abc";
        Query q = Overloads<BinaryData, BinaryData>::create<Equal>(BinaryData(bytes.data(), bytes.size()), tags);
        QueryHandoverPatch patch;
        copy = Query(q, patch, PayloadMode::copy);
        // The replacement has the same length and overwrites the bytes before the patch is
        // applied, so a constant still pointing at them would search for zzz and miss row 2.
        bytes.assign("zzz");
        copy.apply_patch(patch, group);
    }
    EXPECT_EQ(rows_of(copy), Rows{2});
}

} // namespace
} // namespace tessel
