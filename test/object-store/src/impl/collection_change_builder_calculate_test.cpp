#include <impl/collection_change_builder.hpp>

#include <support/random_seed.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

using namespace tessel;
using tessel::_impl::CollectionChangeBuilder;
using tessel::_impl::RowChangeCheck;
using Move = CollectionChangeSet::Move;

namespace {

using Rows = std::vector<size_t>;
using Positions = std::set<size_t>;

Positions positions(const IndexSet& set)
{
    Positions out;
    set.each_index([&](size_t i) {
        out.insert(i);
    });
    return out;
}

CollectionChangeBuilder calculate(const Rows& old_rows, const Rows& new_rows, const std::set<size_t>& changed = {},
                                  const util::Optional<IndexSet>& candidates = util::none)
{
    return CollectionChangeBuilder::calculate(
        old_rows, new_rows,
        [&](size_t row) {
            return changed.count(row) != 0;
        },
        candidates);
}

TEST(CollectionChangeCalculate, EmptyAndDeletedLists)
{
    auto none = calculate({}, {});
    EXPECT_TRUE(none.empty());

    auto gone = calculate({npos, npos, npos}, {});
    EXPECT_EQ(positions(gone.deletions), (Positions{0, 1, 2}));
    EXPECT_TRUE(gone.insertions.empty());
    EXPECT_TRUE(gone.modifications.empty());
    EXPECT_TRUE(gone.moves.empty());

    auto fresh = calculate({}, {4, 2});
    EXPECT_EQ(positions(fresh.insertions), (Positions{0, 1}));
    EXPECT_TRUE(fresh.deletions.empty());
}

TEST(CollectionChangeCalculate, RowsGoneAreDeletedWhereverTheyWere)
{
    for (bool with_candidates : {false, true}) {
        SCOPED_TRACE(with_candidates ? "with candidates" : "sorted");
        util::Optional<IndexSet> candidates;
        if (with_candidates)
            candidates = IndexSet{5, 7};
        auto absent = calculate({5, 6, 7}, {5, 7}, {}, candidates);
        EXPECT_EQ(positions(absent.deletions), (Positions{1}));
        EXPECT_TRUE(absent.insertions.empty());
        EXPECT_TRUE(absent.moves.empty());

        auto marked = calculate({5, npos, 7}, {5, 7}, {}, candidates);
        EXPECT_EQ(positions(marked.deletions), (Positions{1}));
        EXPECT_TRUE(marked.insertions.empty());
        EXPECT_TRUE(marked.moves.empty());
    }
}

TEST(CollectionChangeCalculate, MovedLastRowIsAMoveInTableOrder)
{
    // Row 1 was removed by moving the last row (3) into its slot.
    auto moved = calculate({0, npos, 2, 1}, {0, 1, 2}, {}, IndexSet{1});
    EXPECT_EQ(positions(moved.deletions), (Positions{1, 3}));
    EXPECT_EQ(positions(moved.insertions), (Positions{1}));
    EXPECT_EQ(moved.moves, (std::vector<Move>{{3, 1}}));

    auto sorted = calculate({0, npos, 2, 1}, {0, 1, 2});
    EXPECT_EQ(positions(sorted.deletions), (Positions{1, 3}));
    EXPECT_EQ(positions(sorted.insertions), (Positions{1}));
    EXPECT_TRUE(sorted.moves.empty());
}

TEST(CollectionChangeCalculate, TwoExchangesInOneCommitReplayInTableOrder)
{
    // Five rows after swap_rows(0, 4) and swap_rows(1, 3): the walk alone
    // kept 1 and 2 in their old order, which the new list reverses.
    auto c = calculate({4, 3, 2, 1, 0}, {0, 1, 2, 3, 4}, {}, IndexSet{0, 1, 3, 4});
    EXPECT_EQ(positions(c.deletions), (Positions{0, 1, 3, 4}));
    EXPECT_EQ(positions(c.insertions), (Positions{0, 1, 3, 4}));
    EXPECT_EQ(c.moves, (std::vector<Move>{{4, 0}, {3, 1}, {1, 3}, {0, 4}}));
}

TEST(CollectionChangeCalculate, SortedRowsOutsideTheLongestRunAreReinserted)
{
    auto c = calculate({1, 2, 3}, {3, 1, 2});
    EXPECT_EQ(positions(c.deletions), (Positions{2}));
    EXPECT_EQ(positions(c.insertions), (Positions{0}));
    EXPECT_TRUE(c.moves.empty());

    // Two runs of equal length: the first found stays, unless the other
    // covers fewer modified rows.
    auto plain = calculate({1, 2, 3, 4}, {3, 4, 1, 2});
    EXPECT_EQ(positions(plain.deletions), (Positions{2, 3}));
    EXPECT_EQ(positions(plain.insertions), (Positions{0, 1}));
    auto modified = calculate({1, 2, 3, 4}, {3, 4, 1, 2}, {1, 2});
    EXPECT_EQ(positions(modified.deletions), (Positions{0, 1}));
    EXPECT_EQ(positions(modified.insertions), (Positions{2, 3}));
    EXPECT_EQ(positions(modified.modifications), (Positions{2, 3}));
}

TEST(CollectionChangeCalculate, ModificationsArePairedRowsByNewPosition)
{
    std::vector<size_t> asked;
    auto c = CollectionChangeBuilder::calculate(
        {3, 8, 9}, {9, 3, 4, 8},
        [&](size_t row) {
            asked.push_back(row);
            return row != 3;
        },
        IndexSet{9});
    std::sort(asked.begin(), asked.end());
    EXPECT_EQ(asked, (std::vector<size_t>{3, 8, 9})); // never the new row 4
    EXPECT_EQ(positions(c.modifications), (Positions{0, 3}));
}

TEST(CollectionChangeCalculate, RepeatedRowsPairOneToOne)
{
    std::map<size_t, int> asked;
    auto c = CollectionChangeBuilder::calculate(
        {4, 4, 5}, {4, 5, 4, 4},
        [&](size_t row) {
            ++asked[row];
            return false;
        },
        util::none);
    EXPECT_EQ(asked, (std::map<size_t, int>{{4, 2}, {5, 1}}));
    EXPECT_EQ(positions(c.deletions), (Positions{2}));
    EXPECT_EQ(positions(c.insertions), (Positions{1, 3}));
}

TEST(CollectionChangeCalculate, UnsetRowCheckFailsOnlyWhenAsked)
{
    std::function<bool(size_t)> unset;
    EXPECT_THROW(CollectionChangeBuilder::calculate({1}, {1}, unset, util::none), std::bad_function_call);
    auto c = CollectionChangeBuilder::calculate({1, npos}, {2}, unset, util::none);
    EXPECT_EQ(positions(c.deletions), (Positions{0, 1}));
    EXPECT_EQ(positions(c.insertions), (Positions{0}));
}

// The kept runs of the sorted comparison, searched the slow way: every pair
// of positions, the run ending there, longest first and, among equal
// lengths, the first found unless a later one covers fewer modifications.
struct BruteMatch {
    size_t i, j, size;
};

void brute_runs(const Rows& a, const Rows& n, const Positions& mods, size_t b1, size_t e1, size_t b2, size_t e2,
                std::vector<BruteMatch>& out)
{
    auto mods_in = [&](size_t first, size_t end) {
        size_t count = 0;
        for (size_t p = first; p < end; ++p)
            count += mods.count(p);
        return count;
    };
    while (b1 < e1) {
        size_t bi = b1, bj = b2, bsize = 0, bmods = npos;
        for (size_t i = b1; i < e1; ++i) {
            for (size_t j = b2; j < e2; ++j) {
                if (a[i] != n[j])
                    continue;
                size_t size = 0;
                while (size <= i - b1 && size <= j - b2 && a[i - size] == n[j - size])
                    ++size;
                if (size > bsize) {
                    bi = i - size + 1, bj = j - size + 1, bsize = size, bmods = npos;
                }
                else if (size == bsize) {
                    if (bmods == npos)
                        bmods = mods_in(bj, bj + bsize);
                    size_t c = mods_in(j - size + 1, j + 1);
                    if (c < bmods)
                        bi = i - size + 1, bj = j - size + 1, bmods = c;
                }
            }
        }
        if (bsize == 0)
            return;
        if (bi > b1 && bj > b2)
            brute_runs(a, n, mods, b1, bi, b2, bj, out);
        out.push_back({bi, bj, bsize});
        b1 = bi + bsize;
        b2 = bj + bsize;
        if (b2 >= e2)
            return;
    }
}

// The same runs over distinct rows, found as the scan of each part finds
// them: the run ending at a position grows while the row before it also
// stands right before it in the new order. Quadratic, for lists of hundreds.
void scan_runs(const Rows& a, const std::vector<size_t>& new_pos, const Positions& mods, size_t b1, size_t e1,
               size_t b2, size_t e2, std::vector<BruteMatch>& out)
{
    while (b1 < e1) {
        size_t bi = b1, bj = b2, bsize = 0, bmods = npos, run = 0;
        auto mods_in = [&](size_t first, size_t end) {
            size_t count = 0;
            for (size_t p = first; p < end; ++p)
                count += mods.count(p);
            return count;
        };
        for (size_t i = b1; i < e1; ++i) {
            size_t j = new_pos[i];
            if (j < b2 || j >= e2) {
                run = 0;
                continue;
            }
            run = i > b1 && run > 0 && new_pos[i - 1] + 1 == j ? run + 1 : 1;
            if (run > bsize) {
                bi = i - run + 1, bj = j - run + 1, bsize = run, bmods = npos;
            }
            else if (run == bsize) {
                if (bmods == npos)
                    bmods = mods_in(bj, bj + bsize);
                size_t c = mods_in(j - run + 1, j + 1);
                if (c < bmods)
                    bi = i - run + 1, bj = j - run + 1, bmods = c;
            }
        }
        if (bsize == 0)
            return;
        if (bi > b1 && bj > b2)
            scan_runs(a, new_pos, mods, b1, bi, b2, bj, out);
        out.push_back({bi, bj, bsize});
        b1 = bi + bsize;
        b2 = bj + bsize;
        if (b2 >= e2)
            return;
    }
}

// The naive diff: rows paired occurrence by occurrence, then checked against
// the calculated change set.
void check_calculation(const Rows& old_rows, const Rows& new_rows, const std::set<size_t>& changed,
                       const util::Optional<IndexSet>& candidates)
{
    std::map<size_t, int> asked;
    auto c = CollectionChangeBuilder::calculate(
        old_rows, new_rows,
        [&](size_t row) {
            ++asked[row];
            return changed.count(row) != 0;
        },
        candidates);

    // Pair the k-th occurrence in the old list with the k-th in the new one.
    std::map<size_t, std::vector<size_t>> old_at, new_at;
    for (size_t p = 0; p < old_rows.size(); ++p) {
        if (old_rows[p] != npos)
            old_at[old_rows[p]].push_back(p);
    }
    for (size_t q = 0; q < new_rows.size(); ++q)
        new_at[new_rows[q]].push_back(q);
    Positions must_delete, must_insert, expected_mods;
    std::map<size_t, size_t> pair_of_new; // new position -> old position
    std::map<size_t, int> pairs;
    for (size_t p = 0; p < old_rows.size(); ++p) {
        if (old_rows[p] == npos)
            must_delete.insert(p);
    }
    for (auto& [row, olds] : old_at) {
        auto& news = new_at[row];
        for (size_t k = 0; k < std::max(olds.size(), news.size()); ++k) {
            if (k >= news.size()) {
                must_delete.insert(olds[k]);
            }
            else if (k >= olds.size()) {
                must_insert.insert(news[k]);
            }
            else {
                pair_of_new[news[k]] = olds[k];
                ++pairs[row];
                if (changed.count(row))
                    expected_mods.insert(news[k]);
            }
        }
    }
    for (auto& [row, news] : new_at) {
        if (!old_at.count(row))
            must_insert.insert(news.begin(), news.end());
    }

    EXPECT_EQ(asked, pairs) << "row_did_change is asked once per paired row";
    EXPECT_EQ(positions(c.modifications), expected_mods);

    // The same changed rows as a set, which is checked against whole lists
    // at once, give the same change set.
    IndexSet changed_set;
    for (size_t row : changed)
        changed_set.add(row);
    auto by_set = CollectionChangeBuilder::calculate(old_rows, new_rows, RowChangeCheck::rows_in(changed_set),
                                                     candidates);
    EXPECT_EQ(positions(by_set.modifications), expected_mods);
    EXPECT_EQ(positions(by_set.deletions), positions(c.deletions));
    EXPECT_EQ(positions(by_set.insertions), positions(c.insertions));
    EXPECT_EQ(by_set.moves, c.moves);
    Positions deletions = positions(c.deletions);
    Positions insertions = positions(c.insertions);
    for (size_t p : must_delete)
        EXPECT_TRUE(deletions.count(p)) << "old position " << p << " is gone but not deleted";
    for (size_t q : must_insert)
        EXPECT_TRUE(insertions.count(q)) << "new position " << q << " is new but not inserted";

    // A paired row is deleted exactly when it is inserted (a repeated row as
    // often), and with candidates that is a move of the same row.
    std::set<std::pair<size_t, size_t>> reinserted;
    std::map<size_t, int> balance;
    for (auto& [q, p] : pair_of_new) {
        balance[new_rows[q]] += int(deletions.count(p)) - int(insertions.count(q));
        if (insertions.count(q))
            reinserted.insert({p, q});
    }
    for (auto& [row, excess] : balance)
        EXPECT_EQ(excess, 0) << "row " << row << " deleted and inserted unequally often";
    if (candidates) {
        std::set<std::pair<size_t, size_t>> moves;
        for (auto& move : c.moves) {
            moves.insert({move.from, move.to});
            EXPECT_TRUE(candidates->contains(old_rows[move.from]));
        }
        EXPECT_EQ(moves, reinserted);
    }
    else {
        EXPECT_TRUE(c.moves.empty());
    }

    Rows kept_old, kept_new;
    for (size_t p = 0; p < old_rows.size(); ++p) {
        if (!deletions.count(p))
            kept_old.push_back(old_rows[p]);
    }
    for (size_t q = 0; q < new_rows.size(); ++q) {
        if (!insertions.count(q))
            kept_new.push_back(new_rows[q]);
    }
    EXPECT_EQ(kept_old, kept_new) << "the change set does not turn the old list into the new one";

    // On sorted lists the kept runs are exactly the brute-force ones, or on
    // longer lists of distinct rows those of the scan.
    std::set<size_t> distinct;
    for (auto& [q, p] : pair_of_new)
        distinct.insert(new_rows[q]);
    const bool scan = distinct.size() == pair_of_new.size() && pair_of_new.size() <= 2000;
    if (!candidates && (pair_of_new.size() <= 10 || scan)) {
        Rows a, n; // paired rows in old and in new order
        Positions pm;
        std::vector<size_t> a_old, n_new;
        std::map<size_t, size_t> new_of_old;
        for (auto& [q, p] : pair_of_new)
            new_of_old[p] = q;
        for (auto& [p, q] : new_of_old) {
            a.push_back(old_rows[p]);
            a_old.push_back(p);
        }
        for (auto& [q, p] : pair_of_new) {
            n.push_back(new_rows[q]);
            n_new.push_back(q);
        }
        size_t k = 0;
        while (k < a.size() && a[k] == n[k])
            ++k;
        Positions expected_deletions = must_delete, expected_insertions = must_insert;
        if (k < a.size()) {
            std::vector<BruteMatch> runs;
            if (pair_of_new.size() <= 10) {
                brute_runs(a, n, expected_mods, k, a.size(), k, n.size(), runs);
            }
            else {
                std::map<size_t, size_t> at;
                for (size_t j = 0; j < n.size(); ++j)
                    at[n[j]] = j;
                std::vector<size_t> new_pos;
                for (size_t row : a)
                    new_pos.push_back(at[row]);
                scan_runs(a, new_pos, expected_mods, k, a.size(), k, n.size(), runs);
            }
            runs.push_back({a.size(), n.size(), 0});
            size_t i = k, j = k;
            for (auto& run : runs) {
                for (; i < run.i; ++i)
                    expected_deletions.insert(a_old[i]);
                for (; j < run.j; ++j)
                    expected_insertions.insert(n_new[j]);
                i = run.i + run.size;
                j = run.j + run.size;
            }
        }
        EXPECT_EQ(deletions, expected_deletions);
        EXPECT_EQ(insertions, expected_insertions);
    }
}

class ListMaker {
public:
    explicit ListMaker(uint64_t seed)
        : m_rng(seed)
    {
    }
    size_t below(size_t n)
    {
        return n == 0 ? 0 : size_t(m_rng() % n);
    }

    // A sorted result: any two lists over a small pool of rows, with repeats,
    // rows gone (npos or absent), new rows and reordering.
    void sorted(Rows& old_rows, Rows& new_rows, std::set<size_t>& changed)
    {
        size_t pool = 1 + below(below(4) == 0 ? 40 : 12);
        old_rows.clear();
        for (size_t i = 0, n = below(pool + 3); i < n; ++i)
            old_rows.push_back(below(pool));
        new_rows = old_rows;
        // Reorder: a few rows taken out and put back elsewhere, or a shuffle.
        if (below(6) == 0) {
            std::shuffle(new_rows.begin(), new_rows.end(), m_rng);
        }
        else {
            for (size_t i = 0, n = below(4); i < n && !new_rows.empty(); ++i) {
                size_t from = below(new_rows.size());
                size_t row = new_rows[from];
                new_rows.erase(new_rows.begin() + from);
                new_rows.insert(new_rows.begin() + below(new_rows.size() + 1), row);
            }
        }
        // Rows that left the result, rows added (new or repeated).
        for (size_t i = 0, n = below(3); i < n && !new_rows.empty(); ++i)
            new_rows.erase(new_rows.begin() + below(new_rows.size()));
        for (size_t i = 0, n = below(3); i < n; ++i)
            new_rows.insert(new_rows.begin() + below(new_rows.size() + 1), below(pool + 5));
        // Rows deleted from the table: npos in the old list, absent in the new one.
        for (size_t i = 0, n = below(3); i < n; ++i) {
            size_t row = below(pool);
            std::replace(old_rows.begin(), old_rows.end(), row, npos);
            new_rows.erase(std::remove(new_rows.begin(), new_rows.end(), row), new_rows.end());
        }
        pick_changed(changed, pool + 5);
    }

    // A sorted result over a table of distinct rows after one commit, as a
    // notifier meets it: rows sorted by a key (few values, ties going by
    // row, or one per row), some removed by moving the last row into their
    // slot (often every other row), keys changed, rows appended.
    void sorted_table(Rows& old_rows, Rows& new_rows, std::set<size_t>& changed)
    {
        size_t table_size = 20 + below(below(3) == 0 ? 600 : 120);
        size_t values = below(2) == 0 ? 1 + below(4) : table_size;
        std::vector<size_t> key(table_size), number(table_size), at(table_size);
        for (size_t r = 0; r < table_size; ++r) {
            key[r] = below(values);
            number[r] = at[r] = r;
        }
        auto order = [&](std::vector<size_t> members) {
            std::sort(members.begin(), members.end(), [&](size_t x, size_t y) {
                return key[x] != key[y] ? key[x] < key[y] : number[x] < number[y];
            });
            return members;
        };
        std::vector<size_t> old_order = order(std::vector<size_t>(at.begin(), at.end()));
        bool every_other = below(2) == 0;
        for (size_t r = 0, removals = below(table_size / 2); r < table_size && removals > 0; ++r) {
            if (every_other ? r % 2 == 0 : below(3) != 0)
                continue;
            size_t slot = number[r], last = at.size() - 1;
            number[r] = npos;
            if (slot != last) {
                at[slot] = at[last];
                number[at[slot]] = slot;
            }
            at.pop_back();
            --removals;
        }
        for (size_t i = 0, n = below(10); i < n && !at.empty(); ++i)
            key[at[below(at.size())]] = below(values);
        for (size_t i = 0, n = below(5); i < n; ++i) {
            key.push_back(below(values));
            number.push_back(at.size());
            at.push_back(number.size() - 1);
        }
        // Row numbers far apart now and then, as those of a list's targets.
        size_t spread = below(4) == 0 ? 50 : 1;
        auto spread_out = [&](size_t row) {
            return row == npos ? npos : row * spread;
        };
        old_rows.clear();
        for (size_t r : old_order)
            old_rows.push_back(spread_out(number[r]));
        new_rows.clear();
        for (size_t r : order(std::vector<size_t>(at.begin(), at.end())))
            new_rows.push_back(spread_out(number[r]));
        std::set<size_t> picked;
        pick_changed(picked, number.size());
        changed.clear();
        for (size_t row : picked)
            changed.insert(spread_out(row));
    }

    // A result in table order: rows of a table, some removed by moving the
    // last row into their slot, some exchanged (the moved rows are
    // candidates), rows appended, rows leaving and joining the result.
    void table_order(Rows& old_rows, Rows& new_rows, std::set<size_t>& changed, IndexSet& candidates)
    {
        size_t table_size = below(below(4) == 0 ? 60 : 15);
        std::vector<size_t> number(table_size); // row identity -> current number, npos once deleted
        std::vector<size_t> at;                 // number -> row identity
        for (size_t r = 0; r < table_size; ++r) {
            number[r] = r;
            at.push_back(r);
        }
        std::vector<size_t> old_members;
        for (size_t r = 0; r < table_size; ++r) {
            if (below(4) != 0)
                old_members.push_back(r);
        }
        candidates = IndexSet{};
        std::set<size_t> moved;
        // Several changes per commit: appends, exchanges and move-overs.
        for (size_t i = 0, n = below(6); i < n; ++i) {
            if (below(3) == 0 || at.empty()) {
                number.push_back(at.size());
                at.push_back(number.size() - 1);
                continue;
            }
            if (below(3) == 0 && at.size() > 1) {
                size_t x = below(at.size());
                size_t y = below(at.size());
                if (x == y)
                    continue;
                std::swap(at[x], at[y]);
                number[at[x]] = x;
                number[at[y]] = y;
                moved.insert(at[x]);
                moved.insert(at[y]);
                continue;
            }
            size_t slot = below(at.size());
            size_t last = at.size() - 1;
            number[at[slot]] = npos;
            if (slot != last) {
                at[slot] = at[last];
                number[at[slot]] = slot;
                moved.insert(at[slot]);
            }
            at.pop_back();
        }
        old_rows.clear();
        for (size_t r : old_members)
            old_rows.push_back(number[r]);
        new_rows.clear();
        std::set<size_t> old_set(old_members.begin(), old_members.end());
        for (size_t num = 0; num < at.size(); ++num) {
            bool was_member = old_set.count(at[num]) != 0;
            if (was_member ? below(8) != 0 : below(4) == 0)
                new_rows.push_back(num);
        }
        for (size_t r : moved) {
            if (number[r] != npos)
                candidates.add(number[r]);
        }
        for (size_t r = table_size; r < number.size(); ++r) {
            if (number[r] != npos)
                candidates.add(number[r]);
        }
        // Extra candidates that did not move.
        for (size_t i = 0, n = below(3); i < n && !at.empty(); ++i)
            candidates.add(below(at.size()));
        pick_changed(changed, number.size());
    }

private:
    void pick_changed(std::set<size_t>& changed, size_t pool)
    {
        changed.clear();
        for (size_t r = 0; r < pool; ++r) {
            if (below(3) == 0)
                changed.insert(r);
        }
    }

    std::mt19937_64 m_rng;
};

// Rounds of random old and new sorted rows, each change set checked to turn
// the old rows into the new ones; the first round that fails ends the test.
template <typename Make>
void check_random_rounds(int rounds, Make make_round)
{
    const uint64_t seed = tessel::test::random_seed();
    SCOPED_TRACE("seed " + std::to_string(seed));
    ListMaker make(seed);
    Rows old_rows, new_rows;
    std::set<size_t> changed;
    for (int round = 0; round < rounds; ++round) {
        make_round(make, old_rows, new_rows, changed);
        SCOPED_TRACE("round " + std::to_string(round) + ": " + ::testing::PrintToString(old_rows) + " -> " +
                     ::testing::PrintToString(new_rows) + ", changed " + ::testing::PrintToString(changed));
        check_calculation(old_rows, new_rows, changed, util::none);
        if (::testing::Test::HasFailure())
            return;
    }
}

TEST(CollectionChangeCalculate, RandomSortedListsMatchNaiveDiff)
{
    check_random_rounds(4000, [](ListMaker& make, Rows& old_rows, Rows& new_rows, std::set<size_t>& changed) {
        make.sorted(old_rows, new_rows, changed);
    });
}

// Sorted results of hundreds of distinct rows, reordered by rows moved into
// removed ones' slots: the change set turns the old list into the new one and
// keeps exactly the runs the scan of each part keeps.
TEST(CollectionChangeCalculate, RandomSortedTablesKeepTheRunsOfTheScan)
{
    check_random_rounds(300, [](ListMaker& make, Rows& old_rows, Rows& new_rows, std::set<size_t>& changed) {
        make.sorted_table(old_rows, new_rows, changed);
    });
}

// Rows sorted by a key they all share, ties going by row, after every other
// row was removed by moving the last row into its slot: every moved row lands
// between two that stayed, so the runs are single rows. Finding them costs
// steps in proportion to the runs (and the levels of a search over them), not
// a pass over the rest of the list per run.
TEST(CollectionChangeCalculate, ReorderedSortedRowsCostTheirRunsNotTheirSquare)
{
    auto half_removed = [](size_t table_size) {
        std::vector<size_t> number(table_size), at(table_size);
        for (size_t r = 0; r < table_size; ++r)
            number[r] = at[r] = r;
        for (size_t r = 1; r < table_size; r += 2) {
            size_t slot = number[r], last = at.size() - 1;
            number[r] = npos;
            if (slot != last) {
                at[slot] = at[last];
                number[at[slot]] = slot;
            }
            at.pop_back();
        }
        Rows old_rows(number.begin(), number.end()), new_rows(at.size());
        for (size_t q = 0; q < new_rows.size(); ++q)
            new_rows[q] = q;
        return std::make_pair(old_rows, new_rows);
    };
    std::map<size_t, size_t> steps;
    for (size_t table_size : {4000, 64000}) {
        auto [old_rows, new_rows] = half_removed(table_size);
        IndexSet every_row;
        every_row.set(new_rows.size());
        auto c = CollectionChangeBuilder::calculate(old_rows, new_rows, RowChangeCheck::rows_in(every_row));
        steps[table_size] = CollectionChangeBuilder::last_calculation_steps();
        // Half the rows gone; of the quarter moved between the rest, the
        // last lands where it was in the order.
        EXPECT_EQ(c.deletions.count(), table_size / 2 + table_size / 4 - 1);
        EXPECT_EQ(c.insertions.count(), table_size / 4 - 1);
        Rows kept_old, kept_new;
        for (size_t p = 0; p < old_rows.size(); ++p) {
            if (!c.deletions.contains(p))
                kept_old.push_back(old_rows[p]);
        }
        for (size_t q = 0; q < new_rows.size(); ++q) {
            if (!c.insertions.contains(q))
                kept_new.push_back(new_rows[q]);
        }
        EXPECT_EQ(kept_old, kept_new);
    }
    // 16x the rows: a pass per run would take 256x the steps, the search
    // about 28x.
    EXPECT_GT(steps[4000], 0u);
    EXPECT_LE(steps[64000], 48 * steps[4000]) << steps[4000] << " -> " << steps[64000];
}

TEST(CollectionChangeCalculate, RandomTableOrderListsMatchNaiveDiff)
{
    const uint64_t seed = tessel::test::random_seed();
    SCOPED_TRACE("seed " + std::to_string(seed));
    ListMaker make(seed);
    Rows old_rows, new_rows;
    std::set<size_t> changed;
    IndexSet candidates;
    for (int round = 0; round < 4000; ++round) {
        make.table_order(old_rows, new_rows, changed, candidates);
        SCOPED_TRACE("round " + std::to_string(round) + ": " + ::testing::PrintToString(old_rows) + " -> " +
                     ::testing::PrintToString(new_rows) + ", candidates " +
                     ::testing::PrintToString(positions(candidates)));
        check_calculation(old_rows, new_rows, changed, candidates);
        if (::testing::Test::HasFailure())
            return;
    }
}

// A list whose rows stayed: every way of finding the changed rows gives the
// positions of the rows in the changed set, the lookup of ascending lists
// included (changed rows outside the list, runs of changed rows, rows at
// either end).
TEST(CollectionChangeCalculate, UnmovedListsReportTheChangedRowsByPosition)
{
    const uint64_t seed = tessel::test::random_seed();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    auto below = [&](size_t n) {
        return size_t(rng() % n);
    };
    for (int round = 0; round < 2000; ++round) {
        Rows rows;
        for (size_t row = below(3), n = below(300); rows.size() < n; row += 1 + below(3))
            rows.push_back(row);
        IndexSet changed;
        std::set<size_t> changed_rows;
        size_t limit = rows.empty() ? 5 : rows.back() + 5;
        for (size_t i = 0, n = below(4) == 0 ? below(200) : below(6); i < n; ++i) {
            size_t row = below(limit);
            changed.add(row);
            changed_rows.insert(row);
        }
        Positions expected;
        for (size_t q = 0; q < rows.size(); ++q) {
            if (changed_rows.count(rows[q]))
                expected.insert(q);
        }
        SCOPED_TRACE("round " + std::to_string(round));
        auto by_function = CollectionChangeBuilder::calculate_unmoved(rows, [&](size_t row) {
            return changed_rows.count(row) != 0;
        });
        auto by_scan = CollectionChangeBuilder::calculate_unmoved(rows, RowChangeCheck::rows_in(changed));
        auto by_search = CollectionChangeBuilder::calculate_unmoved(rows, RowChangeCheck::rows_in(changed), true);
        Rows reversed(rows.rbegin(), rows.rend());
        auto unordered = CollectionChangeBuilder::calculate_unmoved(reversed, RowChangeCheck::rows_in(changed));
        Positions expected_reversed;
        for (size_t q : expected)
            expected_reversed.insert(rows.size() - 1 - q);
        ASSERT_EQ(positions(by_function.modifications), expected);
        ASSERT_EQ(positions(by_scan.modifications), expected);
        ASSERT_EQ(positions(by_search.modifications), expected);
        ASSERT_EQ(positions(unordered.modifications), expected_reversed);
        ASSERT_TRUE(by_search.insertions.empty() && by_search.deletions.empty() && by_search.moves.empty());
    }
}

} // namespace
