/*
 * Checks a set of positions that is stored as half-open ranges grouped into chunks. Tables of
 * before, operation and after cover the edge cases one at a time, and further tests look at chunk
 * splitting, ranges open to `npos` and fatal arguments. A random test then applies the same
 * operation to the set and to a plain `std::set` model and compares the two after each applied
 * step. Both routes flatten the contents to a list of ranges for comparison and check the chunk
 * bookkeeping separately, since a wrong chunk count would not show in the ranges.
 */
#include <index_set.hpp>

#include <support/fatal_report.hpp>
#include <support/random_seed.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

using namespace tessel;

namespace {

using Ranges = std::vector<std::pair<size_t, size_t>>;
// As the second value of a range it marks the range as open; `npos` itself is never a member.
constexpr size_t N = npos;

// Flattens the chunks, so two sets with the same members compare equal however their ranges are
// divided.
Ranges ranges(const IndexSet& set)
{
    return Ranges(set.begin(), set.end());
}

// Builds each range by filling from 0 and cutting the front off: for {3, 5}, `set(5)` gives 0 to 4
// and `remove(0, 3)` leaves 3 and 4. A range starting at 0 removes a count of zero, which has to
// be harmless. Pieces that touch are joined by `add`, so the list comes back unchanged only if its
// ranges are ascending and separated.
IndexSet from_ranges(const Ranges& list)
{
    IndexSet set;
    for (auto [first, second] : list) {
        IndexSet piece;
        piece.set(second);
        piece.remove(0, first);
        set.add(piece);
    }
    return set;
}

// Every invariant of the layout: non-empty, separated ranges (also across
// chunks), 1 to 256 ranges a chunk, and begin, end and count that agree.
::testing::AssertionResult invariants_hold(const IndexSet& set)
{
    // Tells the first range apart from the rest: it may start at 0, which would otherwise fail the
    // comparison with the initial `prev_second`.
    bool any = false;
    size_t prev_second = 0;
    size_t c = 0;
    for (auto& chunk : set.chunks()) {
        if (chunk.ranges.empty() || chunk.ranges.size() > IndexSet::max_chunk_size)
            return ::testing::AssertionFailure() << "chunk " << c << " holds " << chunk.ranges.size() << " ranges";
        size_t count = 0;
        for (auto& range : chunk.ranges) {
            if (range.first >= range.second)
                return ::testing::AssertionFailure() << "empty range at " << range.first << " in chunk " << c;
            // Equality fails too, because [1, 3) and [3, 5) should be stored as [1, 5).
            // `prev_second` is carried from chunk to chunk, so the last range of one is compared
            // with the first of the next.
            if (any && range.first <= prev_second)
                return ::testing::AssertionFailure()
                       << "range at " << range.first << " not separated from the one ending at " << prev_second;
            any = true;
            prev_second = range.second;
            count += range.second - range.first;
        }
        // `front()` and `back()` are valid here because an empty chunk has already returned a
        // failure.
        if (chunk.begin != chunk.ranges.front().first || chunk.end != chunk.ranges.back().second ||
            chunk.count != count)
            return ::testing::AssertionFailure()
                   << "chunk " << c << " says [" << chunk.begin << ", " << chunk.end << ") count " << chunk.count
                   << ", its ranges [" << chunk.ranges.front().first << ", " << chunk.ranges.back().second
                   << ") count " << count;
        ++c;
    }
    return ::testing::AssertionSuccess();
}

// Gives the number of ranges in each chunk, not of positions, since ranges are what the chunk
// limit applies to.
std::vector<size_t> chunk_sizes(const IndexSet& set)
{
    std::vector<size_t> sizes;
    for (auto& chunk : set.chunks())
        sizes.push_back(chunk.ranges.size());
    return sizes;
}

struct Case {
    const char* what;
    Ranges before;
    std::function<void(IndexSet&)> op;
    Ranges after;
};

// The starting set is asserted first because `from_ranges` itself uses the operations under test;
// a mismatch there leaves the function and skips the remaining cases. A wrong result after the
// operation is reported and the next case still runs.
void run_cases(const std::vector<Case>& cases)
{
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        IndexSet set = from_ranges(c.before);
        ASSERT_EQ(ranges(set), c.before);
        c.op(set);
        EXPECT_EQ(ranges(set), c.after);
        EXPECT_TRUE(invariants_hold(set));
    }
}

TEST(IndexSet, ChangesOfBoundedSets)
{
    // Two families are easy to confuse. `insert_at(4, 2)` on {3, 6} moves 4 and 5 to 6 and 7 and
    // adds the new 4 and 5, giving {3, 8}; `shift_for_insert_at(4, 2)` makes the same move but
    // leaves the gap, giving {3, 4} and {6, 8}. The set forms name final positions: inserting {0,
    // 2, 5} into {0, 2} sends the old members to the free positions 1 and 4, so the result is 0,
    // 1, 2, 4, 5.
    run_cases({
        {"add joins the runs on both sides", {{3, 5}, {6, 8}}, [](IndexSet& s) { s.add(5); }, {{3, 8}}},
        {"add of a member changes nothing", {{3, 8}}, [](IndexSet& s) { s.add(5); }, {{3, 8}}},
        {"add below the first run extends it", {{3, 8}}, [](IndexSet& s) { s.add(2); }, {{2, 8}}},
        {"add in a wide gap makes a run", {{3, 5}, {9, 10}}, [](IndexSet& s) { s.add(7); },
         {{3, 5}, {7, 8}, {9, 10}}},
        {"insert_at inside a run widens it", {{3, 6}}, [](IndexSet& s) { s.insert_at(4, 2); }, {{3, 8}}},
        {"insert_at before a run adds and moves", {{5, 6}}, [](IndexSet& s) { s.insert_at(4, 2); },
         {{4, 6}, {7, 8}}},
        {"insert_at at the end of a run joins it", {{1, 3}, {5, 6}}, [](IndexSet& s) { s.insert_at(3, 1); },
         {{1, 4}, {6, 7}}},
        {"insert_at past the end appends", {{1, 3}}, [](IndexSet& s) { s.insert_at(3, 2); }, {{1, 5}}},
        {"shift_for_insert_at splits a run", {{3, 6}}, [](IndexSet& s) { s.shift_for_insert_at(4, 2); },
         {{3, 4}, {6, 8}}},
        {"shift_for_insert_at at a run's start moves it", {{4, 6}},
         [](IndexSet& s) { s.shift_for_insert_at(4, 2); }, {{6, 8}}},
        {"shift_for_insert_at past the end does nothing", {{4, 6}},
         [](IndexSet& s) { s.shift_for_insert_at(6, 2); }, {{4, 6}}},
        {"erase_at of a one-position gap joins", {{3, 5}, {6, 8}}, [](IndexSet& s) { s.erase_at(5); }, {{3, 7}}},
        {"erase_at of a one-position run", {{3, 4}, {6, 8}}, [](IndexSet& s) { s.erase_at(3); }, {{5, 7}}},
        {"erase_at inside a run shortens it", {{3, 6}, {8, 9}}, [](IndexSet& s) { s.erase_at(4); },
         {{3, 5}, {7, 8}}},
        {"erase_at past the end does nothing", {{3, 6}}, [](IndexSet& s) { s.erase_at(6); }, {{3, 6}}},
        {"remove cuts a run in two", {{2, 9}}, [](IndexSet& s) { s.remove(4, 2); }, {{2, 4}, {6, 9}}},
        {"remove spans several runs", {{1, 3}, {4, 5}, {6, 9}}, [](IndexSet& s) { s.remove(2, 5); },
         {{1, 2}, {7, 9}}},
        {"remove of a set", {{0, 10}}, [](IndexSet& s) { s.remove(IndexSet{1, 2, 5, 9}); },
         {{0, 1}, {3, 5}, {6, 9}}},
        {"add of a set bridges gaps", {{0, 2}, {5, 6}, {9, 10}}, [](IndexSet& s) { s.add(IndexSet{2, 3, 4, 8}); },
         {{0, 6}, {8, 10}}},
        {"set(0) empties", {{1, 4}}, [](IndexSet& s) { s.set(0); }, {}},
        {"set(3)", {{5, 6}}, [](IndexSet& s) { s.set(3); }, {{0, 3}}},
        {"add_shifted_by skips and shifts", {{0, 1}},
         [](IndexSet& s) { s.add_shifted_by(from_ranges({{1, 3}}), IndexSet{0, 2, 4}); }, {{0, 2}, {3, 4}}},
        {"insert_at of a set", {{0, 1}, {2, 3}}, [](IndexSet& s) { s.insert_at(IndexSet{0, 2, 5}); },
         {{0, 3}, {4, 6}}},
        {"insert_at of a set into an empty set copies it", {}, [](IndexSet& s) { s.insert_at(IndexSet{1, 2}); },
         {{1, 3}}},
        {"shift_for_insert_at of a set", {{0, 1}, {2, 3}},
         [](IndexSet& s) { s.shift_for_insert_at(IndexSet{0, 2, 5}); }, {{1, 2}, {4, 5}}},
        {"erase_at of a set", {{0, 6}, {8, 9}}, [](IndexSet& s) { s.erase_at(IndexSet{1, 3, 7}); },
         {{0, 4}, {5, 6}}},
    });
}

TEST(IndexSet, QueriesOfBoundedSets)
{
    // `shift(n)` finds the n-th position outside the set, counting from 0, and `unshift(i)`
    // subtracts the members below i. With {2}, the outside positions run 0, 1, 3, so `shift(2)` is
    // 3 and `unshift(3)` is 2. A member is accepted by `unshift` as well and does not count
    // itself.
    EXPECT_EQ(IndexSet{2}.shift(1), 1u);
    EXPECT_EQ(IndexSet{2}.shift(2), 3u);
    EXPECT_EQ(IndexSet{2}.unshift(3), 2u);
    EXPECT_EQ(IndexSet{2}.unshift(2), 2u);
    EXPECT_EQ(from_ranges({{1, 3}, {4, 5}}).shift(1), 3u);
    EXPECT_EQ(from_ranges({{1, 3}, {4, 5}}).shift(2), 5u);

    IndexSet set = from_ranges({{2, 4}});
    // Position 5 is no member, so the answer is 5 less the two members below it. Nothing lies
    // above it, so the set stays as it was.
    EXPECT_EQ(set.erase_and_unshift(5), 3u);
    EXPECT_EQ(ranges(set), (Ranges{{2, 4}}));
    // `npos` reports that the position was a member; the position is taken out all the same.
    EXPECT_EQ(set.erase_and_unshift(3), npos);
    EXPECT_EQ(ranges(set), (Ranges{{2, 3}}));
    IndexSet none;
    EXPECT_EQ(none.erase_and_unshift(7), 7u);
    EXPECT_EQ(none.count(), 0u);
    EXPECT_EQ(set.count(5, 5), 0u);

    IndexSet grown;
    EXPECT_EQ(grown.add_shifted(4), 4u);
    // The same argument gives a new position because the first call made 4 a member, and the
    // outside position of rank 4 is then 5.
    EXPECT_EQ(grown.add_shifted(4), 5u);
    EXPECT_EQ(ranges(grown), (Ranges{{4, 6}}));

    std::vector<size_t> seen;
    from_ranges({{1, 3}, {7, 8}}).each_index([&](size_t i) {
        seen.push_back(i);
    });
    EXPECT_EQ(seen, (std::vector<size_t>{1, 2, 7}));
}

// 300 separated runs of two: the first chunk fills up to 256 ranges.
IndexSet three_hundred_runs()
{
    IndexSet set;
    // Run i covers 10i and 10i + 1. Adding in ascending order opens a new chunk once the last is
    // full, without halving it, so the second chunk starts with run 256 at 2560.
    for (size_t i = 0; i < 300; ++i) {
        set.add(10 * i);
        set.add(10 * i + 1);
    }
    return set;
}

TEST(IndexSet, FullChunksSplitInHalves)
{
    IndexSet set = three_hundred_runs();
    EXPECT_EQ(chunk_sizes(set), (std::vector<size_t>{256, 44}));
    EXPECT_TRUE(invariants_hold(set));

    set.add(2005); // a new range at offset 201 of the full chunk
    // The full chunk splits into 128 and 128, and offset 201 falls in the upper half, which grows
    // to 129. The last chunk is not touched.
    EXPECT_EQ(chunk_sizes(set), (std::vector<size_t>{128, 129, 44}));
    EXPECT_TRUE(invariants_hold(set));
    EXPECT_TRUE(set.contains(2005));
    EXPECT_EQ(set.count(), 601u);

    // A range of the lower half stays in the lower chunk.
    set = three_hundred_runs();
    set.add(5);
    EXPECT_EQ(chunk_sizes(set), (std::vector<size_t>{129, 128, 44}));

    // count agrees when start lies in one chunk and end in the next one's first range.
    set = three_hundred_runs();
    size_t second_chunk = set.chunks()[1].begin; // 2560
    EXPECT_EQ(set.count(2541, second_chunk + 1), 4u); // 2541, 2550, 2551, 2560
    // Run 0 lies below 3, runs 1 to 255 count whole, and the last two positions are 2560 and 2561.
    EXPECT_EQ(set.count(3, second_chunk + 2), 2u * 255 + 2);
}

TEST(IndexSet, BulkResultsBeyondTheMadeChunksKeepTheirCounts)
{
    // This set has one range, so the writer makes one chunk; the result
    // needs four, opened by ranges of three positions.
    IndexSet positions;
    // Gives 800 ranges of three with gaps of two, 2400 positions in all.
    for (size_t i = 0; i < 800; ++i)
        positions.add(from_ranges({{5 * i, 5 * i + 3}}));
    IndexSet set{0};
    // The old member 0 moves to the first position outside the inserted ones, which is 3, and
    // joins [0, 3) to make [0, 4). The number of ranges therefore stays at 800 and the count
    // becomes 2401.
    set.insert_at(positions);
    EXPECT_EQ(chunk_sizes(set), (std::vector<size_t>{256, 256, 256, 32}));
    EXPECT_TRUE(invariants_hold(set));
    EXPECT_EQ(set.count(), 2401u);

    set.erase_at(IndexSet{0});
    EXPECT_TRUE(invariants_hold(set));
    EXPECT_EQ(set.count(), 2400u);
}

// A range ending at npos holds every position from its first on; every
// operation reads it so and ends.
TEST(IndexSet, OpenRangesAreEveryLaterPosition)
{
    // When an open range moves, only its start changes: `insert_at(2, 3)` turns {5, N} into {8,
    // N}, and the end must not be carried past `npos`. Inserting or erasing inside such a range
    // leaves it as it is, since each position from there on is still a member. An open operand can
    // swallow the rest of the set: erasing {3, N} from {1, 4, 5, 9, 10, 11} leaves 1 alone.
    run_cases({
        {"add inside", {{5, N}}, [](IndexSet& s) { s.add(9); }, {{5, N}}},
        {"add just below", {{5, N}}, [](IndexSet& s) { s.add(4); }, {{4, N}}},
        {"add of npos does nothing", {{2, 3}}, [](IndexSet& s) { s.add(N); }, {{2, 3}}},
        {"add of an open set", {{1, 2}, {6, 9}}, [](IndexSet& s) { s.add(from_ranges({{4, N}})); }, {{1, 2}, {4, N}}},
        {"remove from an open run", {{5, N}}, [](IndexSet& s) { s.remove(7, 2); }, {{5, 7}, {9, N}}},
        {"remove of everything from 3", {{0, N}}, [](IndexSet& s) { s.remove(3, N); }, {{0, 3}}},
        {"remove of an open set", {{1, 2}, {3, 9}}, [](IndexSet& s) { s.remove(from_ranges({{4, N}})); },
         {{1, 2}, {3, 4}}},
        {"insert_at below moves it", {{5, N}}, [](IndexSet& s) { s.insert_at(2, 3); }, {{2, 5}, {8, N}}},
        {"insert_at inside keeps it", {{5, N}}, [](IndexSet& s) { s.insert_at(7, 3); }, {{5, N}}},
        {"shift_for_insert_at inside splits it", {{5, N}}, [](IndexSet& s) { s.shift_for_insert_at(7, 3); },
         {{5, 7}, {10, N}}},
        {"shift_for_insert_at below moves it", {{5, N}}, [](IndexSet& s) { s.shift_for_insert_at(2, 3); },
         {{8, N}}},
        {"erase_at inside keeps it", {{5, N}}, [](IndexSet& s) { s.erase_at(7); }, {{5, N}}},
        {"erase_at below moves it", {{5, N}}, [](IndexSet& s) { s.erase_at(2); }, {{4, N}}},
        {"erase_at of the one gap joins", {{1, 4}, {5, N}}, [](IndexSet& s) { s.erase_at(4); }, {{1, N}}},
        {"erase_at of a wider gap", {{1, 3}, {5, N}}, [](IndexSet& s) { s.erase_at(3); }, {{1, 3}, {4, N}}},
        {"erase_at of an open set", {{1, 2}, {4, 6}, {9, 12}}, [](IndexSet& s) { s.erase_at(from_ranges({{3, N}})); },
         {{1, 2}}},
        {"erase_at of a set from an open run", {{0, N}}, [](IndexSet& s) { s.erase_at(IndexSet{2}); }, {{0, N}}},
        {"erase_at of a mixed set", {{1, 4}, {7, 8}}, [](IndexSet& s) { s.erase_at(from_ranges({{0, 2}, {5, N}})); },
         {{0, 2}}},
        {"erase_at of a set below an open run", {{5, N}}, [](IndexSet& s) { s.erase_at(IndexSet{1, 6, 9}); },
         {{4, N}}},
        {"insert_at of an open set", {{0, 1}, {2, 4}}, [](IndexSet& s) { s.insert_at(from_ranges({{3, N}})); },
         {{0, 1}, {2, N}}},
        {"insert_at of a set below an open run", {{3, N}}, [](IndexSet& s) { s.insert_at(IndexSet{0, 2}); },
         {{0, 1}, {2, 3}, {5, N}}},
        {"shift_for_insert_at of an open set", {{0, 1}, {2, 5}},
         [](IndexSet& s) { s.shift_for_insert_at(from_ranges({{3, N}})); }, {{0, 1}, {2, 3}}},
        {"shift_for_insert_at of a set below an open run", {{3, N}},
         [](IndexSet& s) { s.shift_for_insert_at(IndexSet{0, 2}); }, {{5, N}}},
        {"add_shifted_by of open values", {{0, 1}, {4, 5}},
         [](IndexSet& s) { s.add_shifted_by(IndexSet{1}, from_ranges({{3, N}})); }, {{0, 1}, {3, N}}},
        {"add_shifted_by with an open shifted_by", {{5, 6}},
         [](IndexSet& s) { s.add_shifted_by(from_ranges({{2, N}}), from_ranges({{0, N}})); }, {{0, 2}, {5, 6}}},
        {"add_shifted_by onto an open run", {{3, N}},
         [](IndexSet& s) { s.add_shifted_by(IndexSet{}, from_ranges({{0, N}})); }, {{0, N}}},
        {"add_shifted_by onto everything", {{0, N}},
         [](IndexSet& s) { s.add_shifted_by(IndexSet{4}, from_ranges({{2, N}})); }, {{0, N}}},
    });

    IndexSet open = from_ranges({{5, N}});
    EXPECT_TRUE(open.contains(N - 1));
    EXPECT_FALSE(open.contains(N));
    EXPECT_EQ(open.count(10, 20), 10u);
    EXPECT_EQ(open.count(0, N), N - 5);
    EXPECT_EQ(open.shift(3), 3u);
    // Only positions 0 to 4 lie outside, so rank 5 has no position and the answer is `npos`.
    EXPECT_EQ(open.shift(5), N);
    EXPECT_EQ(open.unshift(10), 5u);
    // There is no outside position of rank 7 to add, so the call reports `npos` and leaves the set
    // alone.
    EXPECT_EQ(open.add_shifted(7), N);
    EXPECT_EQ(open.erase_and_unshift(7), N);
    // Position 2 is no member, yet erasing it still moves the start of the open range from 5 to 4.
    EXPECT_EQ(open.erase_and_unshift(2), 2u);
    EXPECT_EQ(ranges(open), (Ranges{{4, N}}));
    EXPECT_TRUE(invariants_hold(open));

    // Open runs in a set of many chunks: the chunk counts stay the sums.
    IndexSet big = three_hundred_runs();
    // The start of this range goes from 5000 to 4999 with the erase, to 5001 with the shift by 2,
    // and to 5002 when 3 is inserted below it. Inserting 6000 falls inside the range and changes
    // nothing.
    big.add(from_ranges({{5000, N}}));
    big.erase_at(7);
    big.shift_for_insert_at(4000, 2);
    big.insert_at(IndexSet{3, 6000});
    EXPECT_TRUE(invariants_hold(big));
    EXPECT_TRUE(big.contains(N - 1));
}

TEST(IndexSet, CountsOfAnOpenRangeAnswerAsTheSet)
{
    IndexSet set;
    // Filling to `npos`, cutting the first five and adding 2 leaves {2} and {5, N}.
    set.set(npos);
    set.remove(0, 5);
    set.add(2);
    // Built after the last change to the set, so both describe the same members.
    IndexSetCounts counts(set);
    // The outside positions are 0, 1, 3 and 4, so ranks 0 to 3 have an answer and the ranks from 4
    // on have none. The last value is the highest position a set can hold.
    for (size_t i : {size_t(0), size_t(1), size_t(2), size_t(3), size_t(4), size_t(5), size_t(9), npos - 1}) {
        EXPECT_EQ(counts.shift(i), set.shift(i)) << i;
        EXPECT_EQ(counts.unshift(i), set.unshift(i)) << i;
        EXPECT_EQ(counts.contains(i), set.contains(i)) << i;
    }
}

// Shifts and counts near the top start from the kept total; a set of many
// chunks, as a big deletion leaves, answers as a walk from the bottom.
TEST(IndexSet, ShiftsAndCountsOfManyChunksAnswerFromEitherEnd)
{
    IndexSet set;
    std::vector<size_t> members;
    // The step is between 3 and 7, so no two members touch and each is a range of its own: 1, 5,
    // 8, 14, 21 and so on. That makes 1200 ranges, enough for more than four chunks.
    for (size_t i = 1; i < 6000; i += 3 + i % 5) {
        set.add(i);
        members.push_back(i);
    }
    ASSERT_GT(set.chunks().size(), 4u);
    ASSERT_EQ(set.count(), members.size());
    // Members and non-members below i; together they add up to i.
    size_t below = 0, outside = 0;
    // Goes past the last member to cover answers beyond the final chunk.
    for (size_t i = 0; i < 6100; ++i) {
        bool member = below < members.size() && members[below] == i;
        ASSERT_EQ(set.count(0, i), below) << i;
        if (!member) {
            // At i = 6 the members below are 1 and 5, so `outside` is 4; the outside positions 0,
            // 2, 3, 4, 6 have 6 at rank 4, and `unshift(6)` leads back to 4.
            ASSERT_EQ(set.shift(outside), i) << outside;
            ASSERT_EQ(set.unshift(i), outside) << i;
            ++outside;
        }
        // Advanced after the checks, because `count(0, i)` leaves i itself out.
        below += member;
    }
}

TEST(IndexSet, ZeroCountsAreFatal)
{
    // Run in a child because the assertion aborts the process.
    auto outcome = tessel::test::run_in_child([] {
        IndexSet set{1};
        set.insert_at(1, 0);
    });
    EXPECT_TRUE(outcome.aborted);
    auto head = tessel::test::report_head(outcome.stderr_text);
    EXPECT_EQ(head.rfind("src/object-store/src/index_set.cpp:", 0), 0u) << head;
    EXPECT_NE(head.find(": [tessel-core-5.23.8] Assertion failed: count > 0\n"), std::string::npos) << head;

    outcome = tessel::test::run_in_child([] {
        IndexSet set{1};
        set.shift_for_insert_at(0, 0);
    });
    EXPECT_TRUE(outcome.aborted);
    EXPECT_NE(outcome.stderr_text.find("Assertion failed: count > 0\n"), std::string::npos);
}

// The model of a set: plain positions, each operation written from its
// definition one position at a time.
using Model = std::set<size_t>;

// Relies on the ascending order of the model: a position equal to the end of the last range
// extends it, so {1, 2, 7} becomes {1, 3} and {7, 8}, in the form `ranges` gives.
Ranges model_ranges(const Model& m)
{
    Ranges out;
    for (size_t p : m) {
        if (!out.empty() && out.back().second == p)
            ++out.back().second;
        else
            out.emplace_back(p, p + 1);
    }
    return out;
}

// The members strictly below `index`; a member at `index` itself is not counted.
size_t below(const Model& m, size_t index)
{
    return size_t(std::distance(m.begin(), m.lower_bound(index)));
}

// The rank-th position (from 0) that is not in m.
size_t nth_outside(const Model& m, size_t rank)
{
    // Starts as if nothing were in the way and moves up by one for each member at or below the
    // current value. For {1, 2, 4} and rank 1, the value goes 1, 2, 3 and stops at 4, giving 3.
    size_t value = rank;
    for (size_t p : m) {
        if (p > value)
            break;
        ++value;
    }
    return value;
}

// The positions outside m of the given ranks (ascending), by counting the
// free positions one by one.
std::vector<size_t> outside_positions(const Model& m, const std::vector<size_t>& ranks)
{
    std::vector<size_t> out;
    auto next = ranks.begin();
    size_t rank = 0;
    // Ends only when the last rank is found, so the ranks must be strictly ascending. A repeated
    // rank would already have been passed and never match again. The callers take them from a
    // `std::set`, which guarantees both order and uniqueness.
    for (size_t pos = 0; next != ranks.end(); ++pos) {
        if (m.count(pos))
            continue;
        if (rank == *next) {
            out.push_back(pos);
            ++next;
        }
        ++rank;
    }
    return out;
}

// Old position s lands on the s-th position outside the inserted ones.
Model insert_positions(const Model& m, const Model& positions, bool add_them)
{
    // Both insert forms move the old members alike and differ only in whether the inserted
    // positions become members.
    Model out = add_them ? positions : Model{};
    for (size_t p : outside_positions(positions, std::vector<size_t>(m.begin(), m.end())))
        out.insert(p);
    return out;
}

// Every position outside `positions` moves down by the number of them below it.
Model erase_positions(const Model& m, const Model& positions)
{
    Model out;
    auto p = positions.begin();
    size_t passed = 0;
    for (size_t v : m) {
        // Both sequences ascend, so one pass is enough. Erasing {1, 3, 7} from {4, 8} passes two
        // before 4, which lands on 2, and three before 8, which lands on 5.
        while (p != positions.end() && *p < v) {
            ++p;
            ++passed;
        }
        // A member that is itself erased drops out. It is counted in `passed` only when a later
        // member is reached.
        if (p == positions.end() || *p != v)
            out.insert(out.end(), v - passed);
    }
    return out;
}

// Every position from index on moves up by count.
Model shift_up(const Model& m, size_t index, size_t count)
{
    Model out;
    for (size_t p : m)
        out.insert(out.end(), p < index ? p : p + count);
    return out;
}

// Position index goes; every one above it moves down by one.
Model erase_one(const Model& m, size_t index)
{
    Model out;
    for (size_t p : m) {
        // The subtraction cannot wrap, since it is reached only for positions above `index`.
        if (p != index)
            out.insert(out.end(), p < index ? p : p - 1);
    }
    return out;
}

// Draws the random test's choices from one generator, so a seed reproduces the whole run. Adding,
// removing or reordering a draw changes what each old seed does from that point on.
class IndexSetModelTest {
public:
    explicit IndexSetModelTest(uint64_t seed)
        : m_rng(seed)
    {
    }

    // Gives a value from 0 to n - 1. For n = 0 it returns 0, which avoids a division by zero, and
    // draws nothing.
    size_t below_n(size_t n)
    {
        return n == 0 ? 0 : size_t(m_rng() % n);
    }

    // A run length: mostly short, now and then long.
    size_t run_length()
    {
        switch (below_n(10)) {
            case 0: return 1 + below_n(200);
            case 1:
            case 2: return 1 + below_n(20);
            default: return 1 + below_n(3);
        }
    }

    // A position worth testing: anywhere up to a little past the end,
    // at a chunk's edge, or at a run's edge.
    size_t interesting(const IndexSet& set, size_t limit)
    {
        // One draw in four aims at a chunk's edge, one in four at a range's edge, and the rest
        // anywhere below `limit`. An empty set has no edges to pick, so those cases fall through
        // to the plain draw.
        switch (below_n(4)) {
            case 0:
                if (!set.empty()) {
                    auto& chunk = set.chunks()[below_n(set.chunks().size())];
                    size_t edge = below_n(2) ? chunk.begin : chunk.end;
                    // Lands one below, on, or one above the edge. For an edge of 0 nothing is
                    // subtracted, so the result is 0 to 2 and does not wrap.
                    return edge + below_n(3) - std::min<size_t>(edge, 1);
                }
                break;
            case 1:
                if (!set.empty()) {
                    auto& chunk = set.chunks()[below_n(set.chunks().size())];
                    auto& range = chunk.ranges[below_n(chunk.ranges.size())];
                    size_t edge = below_n(2) ? range.first : range.second;
                    return edge + below_n(3) - std::min<size_t>(edge, 1);
                }
                break;
            default: break;
        }
        return below_n(limit);
    }

    // A random operand set with its model: a few runs, or many.
    std::pair<IndexSet, Model> operand(size_t limit)
    {
        IndexSet set;
        Model model;
        // One operand in four has 1 to 400 runs and the others 0 to 5, so empty operands occur
        // too.
        size_t runs = below_n(4) == 0 ? 1 + below_n(400) : below_n(6);
        // Spreads the runs over the limit. With more runs than positions the division gives 0,
        // which is raised to 1 so that runs can still be placed.
        size_t gap = std::max<size_t>(1, limit / (runs + 1));
        size_t pos = below_n(gap);
        for (size_t r = 0; r < runs && pos < limit; ++r) {
            size_t len = below_n(16) == 0 ? run_length() : 1 + below_n(2);
            for (size_t i = pos; i < pos + len; ++i) {
                set.add(i);
                // Positions are made in ascending order, so the end is the right hint for the
                // insertion.
                model.insert(model.end(), i);
            }
            // The extra 1 leaves at least one free position after each run, which keeps the runs
            // from joining.
            pos += len + 1 + below_n(gap);
        }
        return {std::move(set), std::move(model)};
    }

    std::mt19937_64 m_rng;
};

TEST(IndexSet, RandomOperationsMatchModel)
{
    const uint64_t seed = tessel::test::random_seed();
    // Puts the seed into each failure message, so that a failing run can be repeated.
    SCOPED_TRACE("seed " + std::to_string(seed));
    IndexSetModelTest t(seed);
    IndexSet set;
    Model model;
    const size_t limit = 12000;

    for (int step = 0; step < 1000; ++step) {
        // Adds join runs, so now and then the set starts again as many
        // separated runs of every length over several chunks.
        size_t range_count = 0;
        for (auto& chunk : set.chunks())
            range_count += chunk.ranges.size();
        // Checks the range count before drawing, so a set that still has enough ranges is left to
        // develop further.
        if (range_count < 500 && t.below_n(10) == 0) {
            set.clear();
            model.clear();
            // The step adds 1 to 3 free positions after each run, so the runs stay separated.
            for (size_t pos = t.below_n(3); pos < limit / 2; pos += 1 + t.below_n(3)) {
                size_t len = t.below_n(20) == 0 ? t.run_length() : 1 + t.below_n(3);
                for (size_t i = pos; i < pos + len; ++i) {
                    set.add(i);
                    model.insert(model.end(), i);
                }
                pos += len;
            }
        }
        // Reaches 50 past the last member so that operations beyond the end are drawn as well; an
        // empty set gets a small fixed extent.
        size_t extent = model.empty() ? 100 : *model.rbegin() + 50;
        size_t index = t.interesting(set, extent);
        // Of the 23 values, 0, 1 and 22 grow the set and 18 to 21 fall to the queries. The
        // remaining ones change it by a single operation.
        int op = int(t.below_n(23));
        std::string what;
        switch (op) {
            case 0:
            case 1:
            case 22: {
                // Grow: runs of every length, up to many chunks.
                what = "add runs";
                size_t pos = index;
                for (size_t r = 0, runs = 1 + t.below_n(200); r < runs && pos < limit; ++r) {
                    size_t len = t.run_length();
                    for (size_t i = pos; i < pos + len && i < limit; ++i) {
                        set.add(i);
                        model.insert(i);
                    }
                    pos += len + 1 + t.below_n(4);
                }
                break;
            }
            case 2: {
                what = "add(IndexSet)";
                auto [other, m] = t.operand(extent);
                set.add(other);
                model.insert(m.begin(), m.end());
                break;
            }
            case 3: {
                what = "add_shifted";
                // Taken from the model before either side changes, as the rank refers to the old
                // members.
                size_t expected = nth_outside(model, index);
                ASSERT_EQ(set.add_shifted(index), expected) << "step " << step;
                model.insert(expected);
                break;
            }
            case 4: {
                what = "add_shifted_by";
                auto [shifted_by, sm] = t.operand(extent);
                auto [values, vm] = t.operand(extent);
                // The values outside shifted_by, each less the ones below it.
                Model unshifted = erase_positions(vm, sm);
                std::vector<size_t> ranks(unshifted.begin(), unshifted.end());
                // The list is complete before the loop's first insertion, so each rank is resolved
                // against the members as they were at the start.
                for (size_t p : outside_positions(model, ranks))
                    model.insert(p);
                set.add_shifted_by(shifted_by, values);
                break;
            }
            case 5: {
                what = "remove span";
                size_t count = t.run_length();
                set.remove(index, count);
                // Erases the half-open span from `index` to `index + count`.
                model.erase(model.lower_bound(index), model.lower_bound(index + count));
                break;
            }
            case 6: {
                what = "remove(IndexSet)";
                auto [other, m] = t.operand(extent);
                set.remove(other);
                for (size_t p : m)
                    model.erase(p);
                break;
            }
            case 7: {
                // Rarely: a fresh start.
                if (t.below_n(8) != 0)
                    continue;
                // Half of these draws, and any length of 0, go through `clear()`; a positive
                // length replaces the old contents with the positions below it.
                size_t len = t.below_n(2) ? t.below_n(300) : 0;
                what = len ? "set" : "clear";
                if (len)
                    set.set(len);
                else
                    set.clear();
                model.clear();
                for (size_t i = 0; i < len; ++i)
                    model.insert(model.end(), i);
                break;
            }
            case 8:
            case 9: {
                what = "insert_at";
                size_t count = t.below_n(3) ? 1 : 1 + t.below_n(30);
                // A count of 1 goes through the one-argument form half of the time, so both forms
                // are held to the same result.
                if (count == 1 && t.below_n(2))
                    set.insert_at(index);
                else
                    set.insert_at(index, count);
                // The old members have to move before the new positions are filled in; otherwise
                // the new ones would be moved as well.
                model = shift_up(model, index, count);
                for (size_t i = index; i < index + count; ++i)
                    model.insert(i);
                break;
            }
            case 10: {
                what = "insert_at(IndexSet)";
                auto [positions, pm] = t.operand(extent);
                set.insert_at(positions);
                model = insert_positions(model, pm, true);
                break;
            }
            case 11:
            case 12: {
                what = "shift_for_insert_at";
                size_t count = t.below_n(3) ? 1 : 1 + t.below_n(30);
                if (count == 1 && t.below_n(2))
                    set.shift_for_insert_at(index);
                else
                    set.shift_for_insert_at(index, count);
                model = shift_up(model, index, count);
                break;
            }
            case 13: {
                what = "shift_for_insert_at(IndexSet)";
                auto [positions, pm] = t.operand(extent);
                set.shift_for_insert_at(positions);
                model = insert_positions(model, pm, false);
                break;
            }
            case 14:
            case 15: {
                what = "erase_at";
                set.erase_at(index);
                model = erase_one(model, index);
                break;
            }
            case 16: {
                what = "erase_at(IndexSet)";
                auto [positions, pm] = t.operand(extent);
                set.erase_at(positions);
                model = erase_positions(model, pm);
                break;
            }
            case 17: {
                what = "erase_and_unshift";
                // Computed before the erase. Both sides then close up the position even if it was
                // no member, because the ones above it still move down.
                size_t expected = model.count(index) ? npos : index - below(model, index);
                ASSERT_EQ(set.erase_and_unshift(index), expected) << "step " << step << " index " << index;
                model = erase_one(model, index);
                break;
            }
            default: {
                what = "queries";
                // Built anew from the current set for this round; nothing changes the set while
                // the queries run.
                IndexSetCounts counts(set);
                for (int q = 0; q < 8; ++q) {
                    size_t a = t.interesting(set, extent);
                    // An end of `npos` asks for everything from a on.
                    size_t b = t.below_n(5) == 0 ? npos : t.interesting(set, extent);
                    size_t expected = 0;
                    // With b at or below a the loop stops at once, so a reversed span is expected
                    // to count 0.
                    for (auto it = model.lower_bound(a); it != model.end() && *it < b; ++it)
                        ++expected;
                    ASSERT_EQ(set.count(a, b), expected) << "step " << step << " count(" << a << ", " << b << ")";
                    ASSERT_EQ(set.contains(a), model.count(a) == 1) << "step " << step << " contains " << a;
                    ASSERT_EQ(set.shift(a), nth_outside(model, a)) << "step " << step << " shift " << a;
                    ASSERT_EQ(set.unshift(a), a - below(model, a)) << "step " << step << " unshift " << a;
                    ASSERT_EQ(counts.shift(a), set.shift(a)) << "step " << step << " counted shift " << a;
                    ASSERT_EQ(counts.unshift(a), set.unshift(a)) << "step " << step << " counted unshift " << a;
                    ASSERT_EQ(counts.contains(a), set.contains(a)) << "step " << step << " counted contains " << a;
                }
                break;
            }
        }
        // Compared after each applied operation, so a failure names the step that caused it and
        // not a later one.
        ASSERT_EQ(ranges(set), model_ranges(model)) << "step " << step << " after " << what << " at " << index;
        ASSERT_TRUE(invariants_hold(set)) << "step " << step << " after " << what;
        ASSERT_EQ(set.count(), model.size()) << "step " << step;
        ASSERT_EQ(set.empty(), model.empty());
        // Keep the set within reach of the model.
        if (!model.empty() && *model.rbegin() > limit) {
            // The tail is open, from `limit / 2` on, so it removes whatever lies above without
            // needing to know the last member. The model is cut at the same position. This keeps
            // the position-by-position model quick after insertions have pushed members up, and
            // the next applied step checks the result.
            IndexSet tail;
            tail.set(npos);
            tail.remove(0, limit / 2);
            set.remove(tail);
            model.erase(model.lower_bound(limit / 2), model.end());
        }
    }
}

} // namespace
