// View descriptors and their chain: path resolution with its refusals,
// merging, kinds and limits, descriptions, and the hand-over of a chain.
#include <tessel/sort_descriptor.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <tessel/column_string.hpp>
#include <tessel/descriptor.hpp>
#include <tessel/exceptions.hpp>
#include <tessel/group.hpp>
#include <tessel/table.hpp>
#include <tessel/unicode.hpp>

#include "support/random_seed.hpp"

namespace tessel {
namespace {

// "person" {age, name, owner -> person, pets: list of dog}, "dog" {name,
// owner -> person}, "toy" {dog -> dog, label}.
struct Chains : ::testing::Test {
    Group group;
    TableRef person = group.add_table("person");
    TableRef dog = group.add_table("dog");
    TableRef toy = group.add_table("toy");

    void SetUp() override
    {
        person->add_column(type_Int, "age");
        person->add_column(type_String, "name");
        person->add_column_link(type_Link, "owner", *person);
        person->add_column_link(type_LinkList, "pets", *dog);
        dog->add_column(type_String, "name");
        dog->add_column_link(type_Link, "owner", *person);
        toy->add_column_link(type_Link, "dog", *dog);
        toy->add_column(type_Int, "label");
    }

    std::string describe(const ViewDescriptorChain& chain)
    {
        return chain.get_description(*person);
    }
};

template <class F>
LogicError::ErrorKind kind_of(F&& f)
{
    try {
        f();
    }
    catch (const LogicError& e) {
        return e.kind();
    }
    ADD_FAILURE() << "no LogicError";
    return LogicError::ErrorKind(-1);
}

TEST_F(Chains, PathsFollowSingleLinksAndEndAnywhere)
{
    ColumnsDescriptor through(*person, {{2, 2, 1}, {3}, {0}});
    ASSERT_TRUE(through.is_valid());
    ASSERT_EQ(through.get_num_paths(), 3u);
    EXPECT_EQ(through.get_column_paths()[0].size(), 3u);
    EXPECT_EQ(through.get_column_paths()[0][2], &person->get_column_base(1));
    EXPECT_EQ(through.get_description(*person), "DISTINCT(owner.owner.name, pets, age)");

    // A link list or a plain column can only end a path; an index the table
    // does not have is refused before anything is read.
    EXPECT_EQ(kind_of([&] { ColumnsDescriptor(*person, {{3, 0}}); }), LogicError::data_type_mismatch);
    EXPECT_EQ(kind_of([&] { SortDescriptor(*person, {{0, 1}}); }), LogicError::data_type_mismatch);
    // Mixed values have no order: refused when the descriptor is made, not
    // when a sort compares two of them.
    size_t mixed = dog->add_column(type_Mixed, "any");
    EXPECT_EQ(kind_of([&] { SortDescriptor(*dog, {{mixed}}); }), LogicError::data_type_mismatch);
    EXPECT_EQ(kind_of([&] { ColumnsDescriptor(*toy, {{0, mixed}}); }), LogicError::data_type_mismatch);
    EXPECT_EQ(kind_of([&] { SortDescriptor(*person, {{2, 9}}); }), LogicError::column_index_out_of_range);
    EXPECT_EQ(kind_of([&] { ColumnsDescriptor(*person, {{0}, {99}}); }), LogicError::column_index_out_of_range);

    // No paths, or a degenerate subtable: an invalid descriptor that a chain
    // ignores.
    EXPECT_FALSE(ColumnsDescriptor(*person, {}).is_valid());
    TableRef owner = Table::create();
    DescriptorRef subdesc;
    owner->add_column(type_Table, "t", false, &subdesc);
    subdesc->add_column(type_Int, "x");
    owner->add_empty_row();
    TableRef sub = owner->get_subtable(0, 0);
    ASSERT_TRUE(sub->is_degenerate());
    SortDescriptor on_degenerate(*sub, {{0}}, {false});
    EXPECT_FALSE(on_degenerate.is_valid());
    ViewDescriptorChain chain;
    chain.append_sort(on_degenerate);
    chain.append_distinct(ColumnsDescriptor(*person, {}));
    EXPECT_TRUE(chain.is_empty());

    group.remove_table(2);
    EXPECT_FALSE(toy->is_attached());
    EXPECT_EQ(kind_of([&] { ColumnsDescriptor(*toy, {{0}}); }), LogicError::detached_accessor);
    EXPECT_EQ(kind_of([&] { IncludeDescriptor(*toy, {}); }), LogicError::detached_accessor);
}

TEST_F(Chains, SortsMergeWithTheLaterOneFirstAndNothingElseMerges)
{
    SortDescriptor unflagged(*person, {{0}, {1}});
    EXPECT_EQ(unflagged.get_description(*person), "SORT(age ASC, name ASC)");

    ViewDescriptorChain chain;
    chain.append_sort(SortDescriptor(*person, {{0}}, {true}));
    chain.append_sort(SortDescriptor(*person, {{1}}, {false}));
    ASSERT_EQ(chain.size(), 1u);
    EXPECT_EQ(describe(chain), "SORT(name DESC, age ASC)");

    chain.append_distinct(ColumnsDescriptor(*person, {{1}}));
    chain.append_sort(SortDescriptor(*person, {{2, 0}}, {false}));
    chain.append_limit(LimitDescriptor(10));
    chain.append_limit(LimitDescriptor(3));
    chain.append_limit(LimitDescriptor(7));
    ASSERT_EQ(chain.size(), 6u);
    EXPECT_EQ(describe(chain),
              "SORT(name DESC, age ASC) DISTINCT(name) SORT(owner.age DESC) LIMIT(10) LIMIT(3) LIMIT(7)");
    EXPECT_EQ(chain.get_kind_at(0), kind_Sort);
    EXPECT_EQ(chain.get_kind_at(1), kind_Distinct);
    EXPECT_TRUE(chain.is_limit_at(4));
    EXPECT_FALSE(chain.is_limit_at(2));
    EXPECT_EQ(chain.get_min_limit(), util::Optional<size_t>(3));
    EXPECT_THROW(chain[6], std::out_of_range);
    EXPECT_EQ(chain[3]->get_kind(), kind_Limit);

    // A copy is deep and independent.
    ViewDescriptorChain copy = chain;
    chain.append_limit(LimitDescriptor(0));
    EXPECT_EQ(copy.size(), 6u);
    EXPECT_EQ(chain.get_min_limit(), util::Optional<size_t>(0));
    EXPECT_NE(copy[0], chain[0]);
    copy = copy;
    EXPECT_EQ(copy.size(), 6u);
}

TEST_F(Chains, KindsAndDescriptions)
{
    ViewDescriptorChain chain;
    EXPECT_EQ(describe(chain), "");
    EXPECT_FALSE(chain.get_min_limit());
    EXPECT_FALSE(chain.will_apply_sort() || chain.will_apply_distinct() || chain.will_apply_limit() ||
                 chain.will_apply_include());

    chain.append_sort(SortDescriptor(*person, {{0}, {2, 1}}, {true, false}));
    chain.append_distinct(ColumnsDescriptor(*person, {{1}}));
    chain.append_limit(LimitDescriptor(10));
    EXPECT_EQ(describe(chain), "SORT(age ASC, owner.name DESC) DISTINCT(name) LIMIT(10)");
    EXPECT_TRUE(chain.will_apply_sort() && chain.will_apply_distinct() && chain.will_apply_limit());
    EXPECT_FALSE(chain.will_apply_include());

    chain.append_include(IncludeDescriptor(*person, {{{1, dog}}, {{3, TableRef()}, {0, toy}}}));
    EXPECT_TRUE(chain.will_apply_include());
    EXPECT_EQ(describe(chain), "SORT(age ASC, owner.name DESC) DISTINCT(name) LIMIT(10) "
                               "INCLUDE(@links.dog.owner, pets.@links.toy.dog)");
}

TEST_F(Chains, IncludePathsEndInABacklinkAndConnect)
{
    struct Case {
        std::vector<std::vector<IncludePathStep>> paths;
        std::string message;
    };
    const Case cases[] = {
        {{{{1, dog}}, {{0, dog}}},
         "Invalid INCLUDE path at [1, 0]: a backlink was denoted but this column ('name') is not a link."},
        {{{{3, TableRef()}, {1, dog}}},
         "Invalid INCLUDE path at [0, 1]: this link does not connect to the previous table ('dog')."},
        {{{{1, TableRef()}}},
         "Invalid INCLUDE path at [0, 0]: all columns in the path must be a link/list/backlink type but this "
         "column ('name') is a different type."},
        {{{{1, dog}, {1, TableRef()}}},
         "Invalid INCLUDE path at [0, 1]: the last part of an included path must be a backlink column."},
        {{{{3, TableRef()}}},
         "Invalid INCLUDE path at [0, 0]: the last part of an included path must be a backlink column."},
    };
    for (const Case& c : cases) {
        try {
            IncludeDescriptor include(*person, c.paths);
            ADD_FAILURE() << c.message;
        }
        catch (const InvalidPathError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
    // A backlink column is not a forward step; an index past the columns is
    // refused, not read.
    size_t backlinks = person->get_spec().get_column_count() - 1;
    EXPECT_THROW(IncludeDescriptor(*person, {{{backlinks, TableRef()}, {0, toy}}}), InvalidPathError);
    EXPECT_EQ(kind_of([&] { IncludeDescriptor(*person, {{{9, dog}}}); }), LogicError::column_index_out_of_range);

    // Empty paths are accepted; a chain merges every include in order.
    IncludeDescriptor empty(*person, {{}});
    EXPECT_TRUE(empty.is_valid());
    IncludeDescriptor one(*person, {{{1, dog}}});
    IncludeDescriptor two(*person, {{{3, TableRef()}, {0, toy}}});
    ViewDescriptorChain chain;
    chain.append_include(one);
    chain.append_limit(LimitDescriptor(1));
    chain.append_include(two);
    IncludeDescriptor merged = chain.merged_include();
    EXPECT_EQ(merged.get_description(*person), "INCLUDE(@links.dog.owner, pets.@links.toy.dog)");
    ASSERT_EQ(merged.get_backlink_sources().size(), 2u);
    EXPECT_EQ(merged.get_backlink_sources()[1][1], toy);
    EXPECT_FALSE(merged.get_backlink_sources()[1][0]);
}

TEST_F(Chains, HandedOverChainsDescribeThemselvesAlike)
{
    ViewDescriptorChain::HandoverPatch patch;
    ViewDescriptorChain().export_for_handover(patch);
    EXPECT_FALSE(patch);
    EXPECT_TRUE(ViewDescriptorChain::create_from_handover(patch, *person).is_empty());

    ViewDescriptorChain chain;
    chain.append_sort(SortDescriptor(*person, {{0}, {2, 1}}, {true, false}));
    chain.append_distinct(ColumnsDescriptor(*person, {{1}, {2, 2}}));
    chain.append_sort(SortDescriptor(*person, {{1}}));
    chain.append_limit(LimitDescriptor(0));
    chain.append_include(IncludeDescriptor(*person, {{{1, dog}}, {{3, TableRef()}, {0, toy}}}));
    chain.export_for_handover(patch);
    ASSERT_TRUE(patch);
    ASSERT_EQ(patch->size(), 5u);
    EXPECT_EQ((*patch)[0].ascending, (std::vector<bool>{true, false}));
    EXPECT_EQ((*patch)[3].limit, 0u);
    const DescriptorHandoverColumn& back = (*patch)[4].columns[1][1];
    EXPECT_TRUE(back.is_backlink);
    EXPECT_EQ(back.table_ndx, 2u);
    EXPECT_EQ(back.column_ndx, 0u);

    // Column indexes are carried, and the constructors run again.
    std::string before = describe(chain);
    ViewDescriptorChain rebuilt = ViewDescriptorChain::create_from_handover(patch, *person);
    EXPECT_FALSE(patch);
    EXPECT_EQ(describe(rebuilt), before);
    EXPECT_EQ(rebuilt.size(), chain.size());

    // A second round trip through the rebuilt chain.
    rebuilt.export_for_handover(patch);
    EXPECT_EQ(describe(ViewDescriptorChain::create_from_handover(patch, *person)), before);
}


// Long lists sort by numbers made of the first key and leave to the
// comparator only the rows those cannot tell apart: the order must be the
// comparator's own, ties to the position, over values chosen where such
// numbers go wrong (NaNs of several payloads, both zeros, long shared string
// prefixes, characters beyond the rank table, malformed text, equal seconds,
// the integer extremes, nulls).
TEST(ColumnSorter, RadixOrderIsTheComparatorsOrder)
{
    std::mt19937_64 rng(test::random_seed());
    auto pick = [&](size_t n) { return size_t(rng() % n); };
    Group group;
    TableRef t = group.add_table("t");
    enum { c_int, c_int_null, c_float, c_double, c_timestamp, c_string, c_second };
    t->add_column(type_Int, "int");
    t->add_column(type_Int, "int_null", true);
    t->add_column(type_Float, "float", true);
    t->add_column(type_Double, "double", true);
    t->add_column(type_Timestamp, "timestamp", true);
    t->add_column(type_String, "string", true);
    t->add_column(type_Int, "second");

    auto nan_with = [](uint64_t payload) {
        uint64_t bits = 0x7FF0000000000000ULL | (payload & 0x000FFFFFFFFFFFFFULL) | 1;
        double d;
        std::memcpy(&d, &bits, sizeof d);
        return d;
    };
    const double inf = std::numeric_limits<double>::infinity();
    const double doubles[] = {0.0, -0.0, 1.5, -1.5, inf, -inf, 5e-324, -5e-324, 1e300, nan_with(1),
                              -nan_with(2), nan_with(0x8000000000000ULL), 0.1, 0.1000000001};
    const int64_t int64_min = std::numeric_limits<int64_t>::min();
    const int64_t int64_max = std::numeric_limits<int64_t>::max();
    const int64_t ints[] = {int64_min, int64_min + 1, -1, 0, 1, int64_max, 7};
    const char* strings[] = {"", "a", "A", "b", "abcdefgh", "abcdefgi", "abcdefg", "abcdef\xc3\xa9",
                             "\xe4\xb8\xad", "\xe4\xb8\xad\xe4\xb8\xac", "\xe4\xb8\xac", "\xff", "\xc3",
                             "a\xcc\x81", "\xc3\xa1", "Z", "z"};
    const int64_t seconds[] = {int64_min, -1, 0, 0, 1, int64_max};

    for (int round = 0; round < 12; ++round) {
        t->clear();
        size_t n = 256 + pick(1500);
        t->add_empty_row(n);
        for (size_t r = 0; r < n; ++r) {
            t->set_int(c_int, r, ints[pick(std::size(ints))]);
            if (pick(5) != 0)
                t->set_int(c_int_null, r, ints[pick(std::size(ints))]);
            if (pick(5) != 0) {
                double d = doubles[pick(std::size(doubles))];
                t->set_float(c_float, r, float(d));
                t->set_double(c_double, r, d);
            }
            if (pick(5) != 0) {
                int64_t s = seconds[pick(std::size(seconds))];
                int32_t ns = int32_t(pick(3));
                t->set_timestamp(c_timestamp, r, Timestamp(s, s < 0 ? -ns : ns));
            }
            if (pick(5) != 0)
                t->set_string(c_string, r, strings[pick(std::size(strings))]);
            t->set_int(c_second, r, int64_t(pick(3)));
        }
        for (size_t col : {c_int, c_int_null, c_float, c_double, c_timestamp, c_string}) {
            for (bool ascending : {true, false}) {
                std::vector<std::vector<size_t>> paths{{col}};
                std::vector<bool> directions{ascending};
                if (pick(2) == 0) {
                    paths.push_back({size_t(c_second)});
                    directions.push_back(pick(2) == 0);
                }
                SortDescriptor descriptor(*t, paths, directions);
                // Rows listed in any order, some twice.
                std::vector<RowIndexPair> pairs;
                for (size_t i = 0; i < n; ++i)
                    pairs.push_back({pick(n), i});
                std::shuffle(pairs.begin(), pairs.end(), rng);
                ColumnSorter sorter = descriptor.make_sorter(pairs);
                std::vector<RowIndexPair> expected = pairs;
                std::sort(expected.begin(), expected.end(),
                          [&](const RowIndexPair& a, const RowIndexPair& b) { return sorter(a, b, true); });
                sorter.sort(pairs);
                std::vector<size_t> got_positions, expected_positions;
                for (size_t i = 0; i < n; ++i) {
                    got_positions.push_back(pairs[i].position);
                    expected_positions.push_back(expected[i].position);
                }
                ASSERT_EQ(got_positions, expected_positions)
                    << "column " << col << (ascending ? " ascending" : " descending") << ", " << paths.size()
                    << " keys, round " << round;
            }
        }
    }
}

// The engine's string order: null first, then utf8_compare, bytes between
// strings it holds equivalent.
bool string_order_less(const util::Optional<std::string>& a, const util::Optional<std::string>& b)
{
    if (!a || !b)
        return !a && b;
    if (utf8_compare(*a, *b))
        return true;
    if (utf8_compare(*b, *a))
        return false;
    return *a < *b;
}

// The positions of `pairs` as the sorter orders them by column 0 (then column
// 1's integers with `two_keys`), and as a plain stable sort of `values` in
// the listed order does.
std::pair<std::vector<size_t>, std::vector<size_t>>
sorted_and_stably_sorted(const Table& t, std::vector<RowIndexPair> pairs,
                         const std::vector<util::Optional<std::string>>& values, bool ascending, bool two_keys)
{
    std::vector<std::vector<size_t>> paths{{0}};
    std::vector<bool> directions{ascending};
    if (two_keys) {
        paths.push_back({1});
        directions.push_back(true);
    }
    SortDescriptor descriptor(t, paths, directions);
    std::vector<RowIndexPair> expected = pairs;
    std::sort(expected.begin(), expected.end(), [](const RowIndexPair& a, const RowIndexPair& b) {
        return a.position < b.position;
    });
    std::stable_sort(expected.begin(), expected.end(), [&](const RowIndexPair& a, const RowIndexPair& b) {
        const auto& va = values[a.row];
        const auto& vb = values[b.row];
        if (string_order_less(va, vb) || string_order_less(vb, va))
            return ascending ? string_order_less(va, vb) : string_order_less(vb, va);
        if (two_keys)
            return t.get_int(1, a.row) < t.get_int(1, b.row);
        return false;
    });
    ColumnSorter sorter = descriptor.make_sorter(pairs);
    sorter.sort(pairs);
    std::vector<size_t> got, want;
    for (size_t i = 0; i < pairs.size(); ++i) {
        got.push_back(pairs[i].position);
        want.push_back(expected[i].position);
    }
    return {got, want};
}

// Values that share a prefix longer than the part of a string one number
// holds, of mixed lengths, with empty strings, duplicates and nulls, must
// come out as a plain stable sort by the engine's string order puts them:
// null first, then utf8_compare, bytes between strings it holds equivalent,
// the listed order between equal ones. Prefixes of ASCII, of accented
// letters, of characters beyond the rank table and ending inside a
// character; lists of one prefix and of several.
TEST(ColumnSorter, StringsWithLongSharedPrefixesSortAsAPlainStableSort)
{
    std::mt19937_64 rng(test::random_seed());
    auto pick = [&](size_t n) { return size_t(rng() % n); };
    Group group;
    TableRef t = group.add_table("t");
    t->add_column(type_String, "s", true);
    t->add_column(type_Int, "second");
    const std::string prefixes[] = {"user",
                                    "user0000",
                                    "https://example.com/accounts/organisation/members/",
                                    "caf\xc3\xa9/caf\xc3\xa9/caf\xc3\xa9/",
                                    "\xe4\xb8\xad\xe4\xb8\xad\xe4\xb8\xad\xe4\xb8\xad\xe4\xb8\xad\xe4\xb8\xad\xe4\xb8\xad",
                                    // Ends inside a character, which what follows completes.
                                    "user/user/\xe4\xb8",
                                    ""};
    const std::string tails[] = {"", "0", "00", "A", "a", "\xc3\xa1", "\xad", "\xff", "\xc3", "z"};
    auto value = [&](const std::string& prefix) {
        std::string v = prefix;
        switch (pick(4)) {
            case 0:
                v += std::to_string(pick(100000));
                break;
            case 1:
                v += tails[pick(std::size(tails))];
                break;
            case 2:
                // A prefix that stops part way.
                v.resize(pick(v.size() + 1));
                break;
            default:
                for (size_t k = pick(20); k > 0; --k)
                    v += char('a' + pick(3));
        }
        return v;
    };

    for (int round = 0; round < 16; ++round) {
        size_t num_prefixes = round % 2 == 0 ? 1 : std::size(prefixes);
        size_t first_prefix = pick(std::size(prefixes));
        t->clear();
        size_t n = 256 + pick(3000);
        t->add_empty_row(n);
        std::vector<util::Optional<std::string>> values(n);
        for (size_t r = 0; r < n; ++r) {
            if (pick(20) != 0) {
                values[r] = value(prefixes[(first_prefix + pick(num_prefixes)) % std::size(prefixes)]);
                t->set_string(0, r, *values[r]);
            }
            t->set_int(1, r, int64_t(pick(3)));
        }
        for (bool ascending : {true, false}) {
            bool two_keys = pick(2) == 0;
            // Rows listed in any order, some twice.
            std::vector<RowIndexPair> pairs;
            for (size_t i = 0; i < n; ++i)
                pairs.push_back({pick(n), i});
            std::shuffle(pairs.begin(), pairs.end(), rng);
            auto [got, want] = sorted_and_stably_sorted(*t, std::move(pairs), values, ascending, two_keys);
            ASSERT_EQ(got, want) << (ascending ? "ascending" : "descending") << (two_keys ? ", two keys" : "")
                                 << ", round " << round;
        }
    }
}

// Strings of few distinct characters after a shared prefix are numbered by
// fields just wide enough for their alphabet, and a list whose rows ascend,
// as a view's do, is read leaf by leaf. Alphabets at each field width's
// limit, with capitals, punctuation and control bytes whose string order is
// not their byte order; lengths past what one number holds; a column whose
// leaves are of all three kinds, with nulls and empty strings.
TEST(ColumnSorter, StringsOfFewCharactersSortAsAPlainStableSort)
{
    std::mt19937_64 rng(test::random_seed());
    auto pick = [&](size_t n) { return size_t(rng() % n); };
    std::string every_ascii;
    for (int c = 0; c < 128; ++c)
        every_ascii += char(c);
    const std::string alphabets[] = {"a",
                                     "01",
                                     "0123456",
                                     "01234567",
                                     "aAbBcCdDeEfFg-h",
                                     "aAbBcCdDeEfFg-h ",
                                     every_ascii.substr(33, 31),
                                     every_ascii.substr(33, 32),
                                     every_ascii};
    Group group;
    TableRef t = group.add_table("t");
    t->add_column(type_String, "s", true);
    t->add_column(type_Int, "second");
    const auto& column = static_cast<const StringColumn&>(t->get_column_base(0));
    auto kind_at = [&](size_t row) {
        size_t ndx_in_leaf;
        StringColumn::LeafType kind;
        column.get_leaf(row, ndx_in_leaf, kind);
        return kind;
    };

    for (const std::string& alphabet : alphabets) {
        auto text = [&](size_t length) {
            std::string v = "user/";
            for (size_t k = 0; k < length; ++k)
                v += alphabet[pick(alphabet.size())];
            return v;
        };
        t->clear();
        const size_t n = 3000;
        t->add_empty_row(n);
        std::vector<util::Optional<std::string>> values(n);
        for (size_t r = 0; r < n; ++r) {
            if (pick(20) != 0)
                values[r] = text(pick(11));
            t->set_int(1, r, int64_t(pick(3)));
        }
        // One longer value in the second leaf and one much longer in the
        // third make them of the other two kinds.
        values[1500] = text(20);
        values[2500] = text(70);
        for (size_t r = 0; r < n; ++r) {
            if (values[r])
                t->set_string(0, r, *values[r]);
        }
        ASSERT_EQ(kind_at(0), StringColumn::leaf_kind_Short);
        ASSERT_EQ(kind_at(1500), StringColumn::leaf_kind_Medium);
        ASSERT_EQ(kind_at(2500), StringColumn::leaf_kind_Big);

        for (bool ascending : {true, false}) {
            bool two_keys = pick(2) == 0;
            // Rows ascending, some left out and some twice.
            std::vector<RowIndexPair> pairs;
            for (size_t r = 0; r < n; ++r) {
                for (size_t k = pick(3); k > 0; --k)
                    pairs.push_back({r, pairs.size()});
            }
            auto [got, want] = sorted_and_stably_sorted(*t, std::move(pairs), values, ascending, two_keys);
            ASSERT_EQ(got, want) << "alphabet of " << alphabet.size() << (ascending ? ", ascending" : ", descending")
                                 << (two_keys ? ", two keys" : "");
        }
    }
}

} // namespace
} // namespace tessel
