// The string and binary condition nodes against a naive reading of the
// byte-string rules: null and empty needles and values, ASCII-only case
// folding, non-ASCII and long strings in all three string leaf kinds, with and
// without a search index, on string-enumeration columns, and needle sets.
#include <tessel/query.hpp>

#include <support/random_seed.hpp>
#include <support/table_support.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <tessel/column_string.hpp>
#include <tessel/column_string_enum.hpp>
#include <tessel/exceptions.hpp>
#include <tessel/group.hpp>
#include <tessel/index_string.hpp>
#include <tessel/table.hpp>
#include <tessel/table_view.hpp>
#include <tessel/unicode.hpp>

namespace tessel {
namespace {

using Value = std::optional<std::string>; // nullopt is null

// The failure traces print the operator as its number, counted in this order: eq is 0 and like is
// 5.
enum class Op { eq, ne, begins, ends, contains, like };
constexpr Op all_ops[] = {Op::eq, Op::ne, Op::begins, Op::ends, Op::contains, Op::like};

// Leaves bytes outside A to Z as they are, so the two-byte letters among the pieces stay different
// from their case twins even when case is ignored.
char fold(char c)
{
    return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}

// Tells whether n stands in a at offset, byte by byte, so a zero byte counts like any other. The
// length test comes first and keeps the loop inside a; an empty n matches wherever offset is not
// past the end.
bool same(const std::string& a, size_t offset, const std::string& n, bool ins)
{
    if (offset + n.size() > a.size())
        return false;
    for (size_t i = 0; i < n.size(); ++i) {
        char x = a[offset + i], y = n[i];
        if (ins ? fold(x) != fold(y) : x != y)
            return false;
    }
    return true;
}

// The rules, written out plainly: a null needle of the prefix, suffix and
// substring conditions matches everything; of the others, the nulls.
bool model(Op op, bool ins, const Value& v, const Value& n)
{
    switch (op) {
        case Op::eq:
        case Op::ne: {
            // Null equals null and nothing else, not even the empty string. The sizes are compared
            // because same() alone is a prefix test and would let "ab" equal "a".
            bool eq = (!v || !n) ? (!v && !n) : (v->size() == n->size() && same(*v, 0, *n, ins));
            return op == Op::eq ? eq : !eq;
        }
        case Op::begins:
            // An empty needle is not a null one: it matches every value except null, while a null
            // needle takes the null rows too.
            return !n || (v && same(*v, 0, *n, ins));
        case Op::ends:
            // The size test must stand before the subtraction, which is unsigned and would wrap
            // for a needle longer than the value.
            return !n || (v && v->size() >= n->size() && same(*v, v->size() - n->size(), *n, ins));
        case Op::contains:
            if (!n)
                return true;
            if (!v)
                return false;
            // Adding on the left avoids an unsigned subtraction. With an empty needle the body
            // runs once even for an empty value (0 + 0 <= 0) and finds a match.
            for (size_t i = 0; i + n->size() <= v->size(); ++i) {
                if (same(*v, i, *n, ins))
                    return true;
            }
            return false;
        case Op::like:
            // LIKE treats null as equality does: a null pattern matches null values and no others.
            if (!v || !n)
                return !v && !n;
            if (ins) {
                // Both case forms of the pattern are made beforehand, and l goes before u in the
                // call. The expected result uses the library's own LIKE functions, so what is
                // compared here is how the nodes read values and nulls.
                std::string u = case_map_to_string(*n, true), l = case_map_to_string(*n, false);
                return string_like_ins(StringData(*v), StringData(l), StringData(u));
            }
            return string_like(StringData(*v), StringData(*n));
    }
    return false;
}

// Keeps null and empty apart: nullopt becomes a default StringData, which the query takes as null,
// while an empty string stays a value.
StringData as_data(const Value& v)
{
    return v ? StringData(*v) : StringData();
}

// T is StringData or BinaryData, so the string and binary tests send their needles through the
// same switch. The flag is case_sensitive, the opposite of the model's ins, and callers negate it.
template <class T>
void add(Query& q, size_t col, Op op, T needle, bool case_sensitive)
{
    switch (op) {
        case Op::eq: q.equal(col, needle, case_sensitive); break;
        case Op::ne: q.not_equal(col, needle, case_sensitive); break;
        case Op::begins: q.begins_with(col, needle, case_sensitive); break;
        case Op::ends: q.ends_with(col, needle, case_sensitive); break;
        case Op::contains: q.contains(col, needle, case_sensitive); break;
        case Op::like: q.like(col, needle, case_sensitive); break;
    }
}

std::vector<size_t> rows_of(Query& q)
{
    TableView view = q.find_all();
    std::vector<size_t> rows;
    for (size_t i = 0; i < view.size(); ++i)
        rows.push_back(view.get_source_ndx(i));
    return rows;
}

// Pieces values and needles are made of: both cases, a two-byte letter in
// both cases, a zero byte and the LIKE wildcards.
const std::vector<std::string> pieces = {"a", "A", "b", "B", "c", "\xC3\xA9", "\xC3\x89", std::string(1, '\0'),
                                         "x", "*", "?"};

std::string random_string(std::mt19937_64& rng, size_t max_len)
{
    // The remainder is taken of max_len + 1, so both 0 and max_len can come up.
    size_t len = rng() % (max_len + 1);
    std::string s;
    while (s.size() < len)
        s += pieces[rng() % pieces.size()];
    return s;
}

Value random_value(std::mt19937_64& rng, size_t max_len, bool nullable)
{
    // In a nullable column about one value in six is null. Of the others one in eight is made
    // empty on purpose, besides those random_string yields when it draws length 0.
    if (nullable && rng() % 6 == 0)
        return std::nullopt;
    if (rng() % 8 == 0)
        return std::string();
    return random_string(rng, max_len);
}

// Needles that hit: values, their pieces, their case twins, and the
// empty, null and wildcard needles.
std::vector<Value> needles_for(std::mt19937_64& rng, const std::vector<Value>& values)
{
    std::vector<Value> needles = {std::nullopt, std::string(), std::string("*"), std::string("a?"),
                                  std::string("*b*"), std::string(1, '\0')};
    // Six draws add three needles each to the six fixed ones, so there are at most 24. A null draw
    // adds nothing, since null is in the list already.
    for (int i = 0; i < 6; ++i) {
        const Value& v = values[rng() % values.size()];
        if (!v)
            continue;
        needles.push_back(v);
        needles.push_back(case_map_to_string(*v, rng() % 2 == 0));
        // The remainder by size() would divide by zero for an empty value, hence the separate
        // case. The piece has at most three bytes and may cut a two-byte letter in half, which a
        // comparison of bytes must bear.
        size_t a = v->empty() ? 0 : rng() % v->size();
        needles.push_back(v->substr(a, rng() % 4));
    }
    return needles;
}

// A table with a key column 0 (integer) and column 1 as an enumeration of
// strings, as stored files may hold them: the rows are added afterwards.
struct EnumTable {
    test::TableParentSlot slot;
    TableRef table;
    EnumTable(bool nullable, bool indexed)
    {
        table = test::attach_enum_string_table(slot, Allocator::get_default(), "k", "s", nullable, indexed);
    }
    ~EnumTable()
    {
        // The accessor goes first, because it reads the arrays that destroy_deep frees from
        // slot.ref.
        table.reset();
        Array::destroy_deep(slot.ref, Allocator::get_default());
    }
};

struct Variant {
    const char* name;
    size_t max_len; // 15: short leaves only; 63: up to long-string leaves; 90: big-blob leaves too
    bool nullable;
    bool indexed;
    bool enumerated;
};

constexpr size_t num_rows = 1300; // two leaves

// Fills one table in the given variant and keeps a plain copy of its rows in values and keys.
// Needles, operators, case handling and the key condition are then combined, up to 24 * 6 * 2 * 2
// = 576 queries, and each is checked against model(); needle sets follow on the same rows.
void check_variant(const Variant& variant, std::mt19937_64& rng)
{
    Group g;
    std::unique_ptr<EnumTable> enum_table;
    // Declared after enum_table and so destroyed before it: this reference is gone when EnumTable
    // frees the arrays beneath the table.
    TableRef t;
    if (variant.enumerated) {
        enum_table = std::make_unique<EnumTable>(variant.nullable, variant.indexed);
        t = enum_table->table;
    }
    else {
        t = g.add_table("t");
        t->add_column(type_Int, "k");
        t->add_column(type_String, "s", variant.nullable);
    }
    t->add_empty_row(num_rows);
    std::vector<Value> values(num_rows);
    std::vector<int64_t> keys(num_rows);
    // Few distinct values, so that enumerations and indexes repeat them.
    std::vector<Value> pool;
    for (int i = 0; i < 40; ++i)
        pool.push_back(random_value(rng, variant.max_len, variant.nullable));
    for (size_t r = 0; r < num_rows; ++r) {
        // Three rows in four take one of the 40 pool values, the fourth gets a fresh one, so
        // repeated and single values stand side by side.
        values[r] = rng() % 4 ? pool[rng() % pool.size()] : random_value(rng, variant.max_len, variant.nullable);
        t->set_string(1, r, as_data(values[r]));
        keys[r] = int64_t(rng() % 2);
        t->set_int(0, r, keys[r]);
    }
    // A plain column gets its index here, built from the finished rows. An enumerated one had it
    // before the rows came, so there the inserts and set_string calls have to keep it up to date.
    if (variant.indexed && !variant.enumerated)
        t->add_search_index(1);
    // These two checks make sure the variant has the column kind and index its name promises;
    // without them a case could pass on another kind of column.
    ASSERT_EQ(t->has_search_index(1), variant.indexed);
    ASSERT_EQ(dynamic_cast<const StringEnumColumn*>(&t->get_column_base(1)) != nullptr, variant.enumerated);
    for (const Value& n : needles_for(rng, values)) {
        for (Op op : all_ops) {
            for (bool ins : {false, true}) {
                for (bool keyed : {false, true}) {
                    std::vector<size_t> want;
                    for (size_t r = 0; r < num_rows; ++r) {
                        if (model(op, ins, values[r], n) && (!keyed || keys[r] == 1))
                            want.push_back(r);
                    }
                    Query q(*t);
                    // The key condition goes in first, so the string condition is also run as part
                    // of a chain and not just as the sole node.
                    if (keyed)
                        q.equal(0, int64_t(1));
                    add(q, 1, op, as_data(n), !ins);
                    SCOPED_TRACE(testing::Message()
                                 << variant.name << " op " << int(op) << " ins " << ins << " keyed " << keyed
                                 << " needle " << (n ? "'" + *n + "'" : std::string("null")));
                    ASSERT_EQ(rows_of(q), want);
                    ASSERT_EQ(q.count(), want.size());
                }
            }
        }
    }
    // Needle sets (merged alternatives) against the union of their rows.
    for (int round = 0; round < 10; ++round) {
        // Gives 2 to 25 needles.
        size_t k = 2 + rng() % 24; // both sides of the hash threshold
        std::vector<Value> set;
        // The null's place moves with the round: i = 3, 10, 17 and 24 in round 0, but i = 0 and 7
        // in round 3, where it leads the set. Half of the other needles are empty strings, so
        // duplicates are common.
        for (size_t i = 0; i < k; ++i)
            set.push_back((i + round) % 7 == 3 ? Value() : (rng() % 2 ? pool[rng() % pool.size()] : Value(std::string())));
        Query q(*t);
        q.group();
        for (size_t i = 0; i < k; ++i) {
            if (i)
                q.Or();
            q.equal(1, as_data(set[i]));
        }
        q.end_group();
        std::vector<size_t> want;
        for (size_t r = 0; r < num_rows; ++r) {
            for (const Value& n : set) {
                if (model(Op::eq, false, values[r], n)) {
                    want.push_back(r);
                    // Duplicate needles must not report a row twice, so the first needle that
                    // matches settles it.
                    break;
                }
            }
        }
        SCOPED_TRACE(testing::Message() << variant.name << " needle set of " << k);
        ASSERT_EQ(rows_of(q), want);
    }
}

} // namespace

TEST(QueryStringNodes, EveryConditionMatchesTheModelInEveryLeafKind)
{
    std::mt19937_64 rng(test::random_seed());
    const Variant variants[] = {
        {"short", 15, false, false, false},          {"short nullable", 15, true, false, false},
        {"long nullable", 63, true, false, false},   {"big", 90, false, false, false},
        {"big nullable", 90, true, false, false},    {"short indexed", 15, false, true, false},
        {"long nullable indexed", 63, true, true, false}, {"big nullable indexed", 90, true, true, false},
    };
    // The generator runs on from one variant to the next, so each gets other data. A fatal failure
    // leaves check_variant only, and the remaining variants still run.
    for (const Variant& v : variants)
        check_variant(v, rng);
}

TEST(QueryStringNodes, EnumerationsMatchTheModel)
{
    std::mt19937_64 rng(test::random_seed());
    const Variant variants[] = {
        {"enum", 15, false, false, true},
        {"enum nullable", 40, true, false, true},
        {"enum indexed", 15, false, true, true},
        {"enum nullable indexed", 40, true, true, true},
    };
    // The enumerated counterpart of the variants above: with and without nulls, each with and
    // without an index.
    for (const Variant& v : variants)
        check_variant(v, rng);
}

TEST(QueryStringNodes, NullNeedleOnAColumnWithoutNullsFindsNoRow)
{
    // Short-string leaves read a null slot as the empty string when the
    // column holds no nulls; equality with null must not take those rows.
    for (bool indexed : {false, true}) {
        Group g;
        TableRef t = g.add_table("t");
        t->add_column(type_String, "s");
        t->add_empty_row(5);
        // One row gets a value and four stay empty strings; the last count below expects those
        // four.
        t->set_string(1 - 1, 2, "x");
        if (indexed)
            t->add_search_index(0);
        Query q(*t);
        // Null is asked for in three ways: a default StringData, null(), and without regard to
        // case. Each must find nothing, with or without an index.
        q.equal(0, StringData());
        EXPECT_EQ(q.count(), 0u);
        Query via_null(*t);
        via_null.equal(0, null());
        EXPECT_EQ(via_null.count(), 0u);
        Query ins(*t);
        ins.equal(0, StringData(), false);
        EXPECT_EQ(ins.count(), 0u);
        Query empty(*t);
        empty.equal(0, StringData(""));
        EXPECT_EQ(empty.count(), 4u);
    }
}

TEST(QueryStringNodes, ANullNeedleInASetLeavesTheOtherNeedlesTheirRows)
{
    // Merged alternatives on a column without nulls: the null needle finds
    // nothing, wherever it stands in the set, and the others find their rows.
    for (bool enumerated : {false, true}) {
        std::unique_ptr<EnumTable> enum_table;
        Group g;
        TableRef t;
        if (enumerated) {
            enum_table = std::make_unique<EnumTable>(false, false);
            t = enum_table->table;
        }
        else {
            t = g.add_table("t");
            t->add_column(type_Int, "k");
            t->add_column(type_String, "s");
        }
        t->add_empty_row(3);
        t->set_string(1, 0, "a");
        t->set_string(1, 1, "");
        t->set_string(1, 2, "b");
        struct Case {
            std::vector<Value> set;
            std::vector<size_t> rows;
        };
        // The rows hold "a", "" and "b". Null leads in some sets and follows in one, and the third
        // case shows that null beside the empty string still leaves row 1 to the empty needle.
        const Case cases[] = {
            {{std::nullopt, std::string("a")}, {0}},
            {{std::string("a"), std::nullopt}, {0}},
            {{std::nullopt, std::string()}, {1}},
            {{std::nullopt, std::string("b"), std::string("a")}, {0, 2}},
            {{std::nullopt, std::nullopt}, {}},
        };
        for (const Case& c : cases) {
            Query q(*t);
            // The same set is also asked under Not and must give the complement: for null and "a"
            // that is rows 1 and 2, for two nulls all three rows.
            Query negated(*t);
            negated.Not();
            negated.group();
            for (size_t i = 0; i < c.set.size(); ++i) {
                if (i) {
                    q.Or();
                    negated.Or();
                }
                q.equal(1, as_data(c.set[i]));
                negated.equal(1, as_data(c.set[i]));
            }
            negated.end_group();
            std::vector<size_t> others;
            for (size_t r = 0; r < 3; ++r) {
                if (std::find(c.rows.begin(), c.rows.end(), r) == c.rows.end())
                    others.push_back(r);
            }
            SCOPED_TRACE(testing::Message() << (enumerated ? "enum " : "") << "set of " << c.set.size()
                                            << (c.set[0] ? " starting with a value" : " starting with null"));
            EXPECT_EQ(rows_of(q), c.rows);
            EXPECT_EQ(q.count(), c.rows.size());
            EXPECT_EQ(rows_of(negated), others);
        }
    }
}

TEST(QueryStringNodes, NeedleSetsSkipAnIndexAddedLater)
{
    Group g;
    TableRef t = g.add_table("t");
    t->add_column(type_String, "s");
    t->add_empty_row(6);
    const char* values[] = {"a", "b", "c", "a", "b", "c"};
    for (size_t r = 0; r < 6; ++r)
        t->set_string(0, r, values[r]);
    Query q(*t);
    q.equal(0, "a").Or().equal(0, "c");
    EXPECT_EQ(rows_of(q), (std::vector<size_t>{0, 2, 3, 5}));
    // The alternatives were merged into one node's set; with an index now,
    // every needle of the set still counts.
    t->add_search_index(0);
    // The same query object searches again. A node that let the index answer for one needle would
    // lose the rows of the other.
    EXPECT_EQ(rows_of(q), (std::vector<size_t>{0, 2, 3, 5}));
}

TEST(QueryStringNodes, IndexResultsAreWalkedForwardAndRestartedBackwards)
{
    Group g;
    TableRef t = g.add_table("t");
    t->add_column(type_String, "s");
    // More matching rows than one leaf of the index's row list holds.
    const size_t rows = 3000;
    t->add_empty_row(rows);
    std::vector<size_t> hits;
    for (size_t r = 0; r < rows; ++r) {
        if (r % 3 != 1) {
            t->set_string(0, r, "needle");
            hits.push_back(r);
        }
        else {
            t->set_string(0, r, "needles"); // shares the needle's index key prefix
        }
    }
    t->add_search_index(0);
    // The starts jump forward and back. 2998 % 3 is 1, so that row is no hit and the search has to
    // go on to 2999.
    for (size_t start : {size_t(0), size_t(1700), size_t(3), size_t(2999), size_t(1400), size_t(2998)}) {
        Query q(*t);
        q.equal(0, "needle");
        std::vector<size_t> want;
        for (size_t r : hits) {
            if (r >= start)
                want.push_back(r);
        }
        TableView view = q.find_all(start);
        std::vector<size_t> got;
        for (size_t i = 0; i < view.size(); ++i)
            got.push_back(view.get_source_ndx(i));
        EXPECT_EQ(got, want);
        // The find_all before has read to the end of the results, so this search on the same query
        // must go back to start.
        EXPECT_EQ(q.find(start), want.empty() ? npos : want[0]);
    }
}

TEST(QueryStringNodes, DescriptionsAreExact)
{
    Group g;
    TableRef t = g.add_table("t");
    t->add_column(type_String, "s", true);
    t->add_column(type_Binary, "b", true);
    struct Case {
        std::function<void(Query&)> build;
        const char* text;
    };
    // The expected texts fix the quoting: plain text stands in quotes, while bytes such as C3 A9
    // or a value containing a quote are written in base 64. An empty binary value gives "" and not
    // NULL.
    const Case cases[] = {
        {[](Query& q) { q.equal(0, "abc"); }, "s == \"abc\""},
        {[](Query& q) { q.equal(0, "abc", false); }, "s ==[c] \"abc\""},
        {[](Query& q) { q.like(0, "a*", false); }, "s LIKE[c] \"a*\""},
        {[](Query& q) { q.contains(0, StringData()); }, "s CONTAINS NULL"},
        {[](Query& q) { q.equal(0, null()); }, "s == NULL"},
        {[](Query& q) { q.begins_with(0, "\xC3\xA9"); }, "s BEGINSWITH B64\"w6k=\""},
        {[](Query& q) { q.not_equal(1, BinaryData("x\"y", 3)); }, "b != B64\"eCJ5\""},
        {[](Query& q) { q.ends_with(1, BinaryData("", 0), false); }, "b ENDSWITH[c] \"\""},
        {[](Query& q) { q.equal(1, null()); }, "b == NULL"},
    };
    for (const Case& c : cases) {
        Query q(*t);
        c.build(q);
        EXPECT_EQ(q.get_description(), c.text);
    }
    Query merged(*t);
    merged.equal(0, "a").Or().equal(0, StringData());
    // The alternatives are merged when a search prepares the tree. The order within the set is not
    // fixed, so either text will do.
    merged.count();
    std::string text = merged.get_description();
    EXPECT_TRUE(text == "(s == \"a\" or s == NULL)" || text == "(s == NULL or s == \"a\")") << text;
}

TEST(QueryBinaryNodes, EveryConditionMatchesTheModel)
{
    std::mt19937_64 rng(test::random_seed());
    for (bool nullable : {false, true}) {
        Group g;
        TableRef t = g.add_table("t");
        t->add_column(type_Binary, "b", nullable);
        // Enough rows for an inner root, with small and big blobs.
        const size_t rows = 1500;
        t->add_empty_row(rows);
        std::vector<Value> values(rows);
        for (size_t r = 0; r < rows; ++r) {
            // Every hundredth row may have about 200 bytes, the others about 12.
            values[r] = random_value(rng, r % 100 == 0 ? 200 : 12, nullable);
            // An empty string still passes a non-null pointer with size 0 and is stored as an
            // empty value; the default BinaryData stands for null.
            if (values[r])
                t->set_binary(0, r, BinaryData(values[r]->data(), values[r]->size()));
            else
                t->set_binary(0, r, BinaryData());
        }
        for (const Value& n : needles_for(rng, values)) {
            for (Op op : all_ops) {
                for (bool ins : {false, true}) {
                    std::vector<size_t> want;
                    for (size_t r = 0; r < rows; ++r) {
                        if (model(op, ins, values[r], n))
                            want.push_back(r);
                    }
                    Query q(*t);
                    add(q, 0, op, n ? BinaryData(n->data(), n->size()) : BinaryData(), !ins);
                    SCOPED_TRACE(testing::Message() << "nullable " << nullable << " op " << int(op) << " ins "
                                                    << ins << " needle " << (n ? "'" + *n + "'" : "null"));
                    ASSERT_EQ(rows_of(q), want);
                }
            }
        }
    }
}

TEST(QueryBinaryNodes, BuildersCheckTheColumnType)
{
    Group g;
    TableRef t = g.add_table("t");
    t->add_column(type_String, "s");
    t->add_column(type_Binary, "b");
    t->add_column(type_Int, "i");
    // A string needle on a binary column, a binary one on a string column, and a string one on an
    // integer column.
    const std::function<void(Query&)> refused[] = {
        [](Query& q) { q.equal(1, StringData("x")); },
        [](Query& q) { q.contains(0, BinaryData("x", 1)); },
        [](Query& q) { q.like(2, StringData("x")); },
    };
    for (const auto& build : refused) {
        Query q(*t);
        try {
            build(q);
            ADD_FAILURE() << "no type mismatch";
        }
        catch (const LogicError& e) {
            EXPECT_EQ(e.kind(), LogicError::data_type_mismatch);
        }
        // This is the text of a query without conditions, so the refused builder left nothing
        // behind.
        EXPECT_EQ(q.get_description(), "TRUEPREDICATE");
    }
}

} // namespace tessel
