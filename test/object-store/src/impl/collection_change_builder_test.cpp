#include <impl/collection_change_builder.hpp>

#include <support/fatal_report.hpp>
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
using Move = CollectionChangeSet::Move;

namespace {

using Ranges = std::vector<std::pair<size_t, size_t>>;
constexpr size_t N = npos;

Ranges ranges(const IndexSet& set)
{
    return Ranges(set.begin(), set.end());
}

std::map<size_t, size_t> mapping(const CollectionChangeBuilder& c)
{
    return {c.move_mapping.begin(), c.move_mapping.end()};
}

TEST(CollectionChangeBuilder, InsertThenEraseLeavesNothing)
{
    CollectionChangeBuilder c;
    c.insert(0);
    c.erase(0);
    EXPECT_TRUE(c.empty());

    CollectionChangeBuilder earlier;
    earlier.insert(0);
    CollectionChangeBuilder later;
    later.erase(0);
    earlier.merge(std::move(later));
    EXPECT_TRUE(earlier.empty());
    EXPECT_TRUE(later.empty());
}

TEST(CollectionChangeBuilder, MergedErasuresMeanOldPositions)
{
    CollectionChangeBuilder earlier;
    earlier.erase(0);
    CollectionChangeBuilder later;
    later.erase(0);
    earlier.merge(std::move(later));
    EXPECT_EQ(ranges(earlier.deletions), (Ranges{{0, 2}}));
    EXPECT_TRUE(earlier.insertions.empty());
}

TEST(CollectionChangeBuilder, MovesThatChainBackVanish)
{
    CollectionChangeBuilder earlier;
    earlier.move(0, 2);
    EXPECT_EQ(earlier.moves, (std::vector<Move>{{0, 2}}));
    CollectionChangeBuilder later;
    later.move(2, 0);
    earlier.merge(std::move(later));
    EXPECT_TRUE(earlier.empty());
}

TEST(CollectionChangeBuilder, MovedAndModifiedRowIsReportedModifiedAtBothEnds)
{
    // Modified after the move, before it, and merged from two batches: a
    // screen that only moves the row would show stale content.
    CollectionChangeBuilder after;
    after.move(2, 0);
    EXPECT_EQ(after.moves, (std::vector<Move>{{2, 0}}));
    EXPECT_EQ(ranges(after.deletions), (Ranges{{2, 3}}));
    EXPECT_EQ(ranges(after.insertions), (Ranges{{0, 1}}));
    after.modify(0);

    CollectionChangeBuilder before;
    before.modify(2);
    before.move(2, 0);

    CollectionChangeBuilder merged;
    merged.move(2, 0);
    CollectionChangeBuilder later;
    later.modify(0);
    merged.merge(std::move(later));

    for (auto* c : {&after, &before, &merged}) {
        auto changes = c->finalize();
        EXPECT_EQ(ranges(changes.modifications), (Ranges{{2, 3}}));
        EXPECT_EQ(ranges(changes.modifications_new), (Ranges{{0, 1}}));
        EXPECT_EQ(changes.moves, (std::vector<Move>{{2, 0}}));
        EXPECT_TRUE(c->empty());
    }

    // An unmodified move stays bare.
    CollectionChangeBuilder bare;
    bare.move(2, 0);
    bare.modify(1);
    auto changes = bare.finalize();
    EXPECT_EQ(ranges(changes.modifications), (Ranges{{0, 1}}));
    EXPECT_EQ(ranges(changes.modifications_new), (Ranges{{1, 2}}));
}

TEST(CollectionChangeBuilder, InsertionRenumbersModificationsAndMoves)
{
    CollectionChangeBuilder c;
    c.modify(1);
    c.insert(1, 2);
    EXPECT_EQ(ranges(c.modifications), (Ranges{{3, 4}}));
    EXPECT_EQ(ranges(c.insertions), (Ranges{{1, 3}}));

    CollectionChangeBuilder moved({}, {}, {}, {{0, 1}});
    EXPECT_EQ(ranges(moved.deletions), (Ranges{{0, 1}}));
    moved.insert(1, 2);
    EXPECT_EQ(moved.moves, (std::vector<Move>{{0, 3}}));
    EXPECT_EQ(ranges(moved.insertions), (Ranges{{1, 4}}));

    // Without move tracking only the modifications follow.
    CollectionChangeBuilder untracked;
    untracked.modify(1, 0);
    untracked.insert(0, 1, false);
    EXPECT_EQ(ranges(untracked.modifications), (Ranges{{2, 3}}));
    EXPECT_EQ(ranges(untracked.columns[0]), (Ranges{{2, 3}}));
    EXPECT_TRUE(untracked.insertions.empty());
}

TEST(CollectionChangeBuilder, ClearDeletesEverythingThereWas)
{
    CollectionChangeBuilder c;
    c.insert(0);
    c.modify(0, 1);
    c.clear(5);
    EXPECT_EQ(ranges(c.deletions), (Ranges{{0, 4}}));
    EXPECT_TRUE(c.insertions.empty());
    EXPECT_TRUE(c.modifications.empty());
    EXPECT_TRUE(c.columns.empty());

    CollectionChangeBuilder unknown;
    unknown.erase(3);
    unknown.clear(npos);
    EXPECT_EQ(ranges(unknown.deletions), (Ranges{{0, N}}));
    // A known size after an unknown one stays unknown.
    unknown.insert(0, 3);
    unknown.clear(3);
    EXPECT_EQ(ranges(unknown.deletions), (Ranges{{0, N}}));
}

TEST(CollectionChangeBuilder, MoveOverMapsTheLastRow)
{
    CollectionChangeBuilder c;
    c.move_over(1, 3);
    EXPECT_EQ(ranges(c.deletions), (Ranges{{1, 2}, {3, 4}}));
    EXPECT_EQ(ranges(c.insertions), (Ranges{{1, 2}}));
    EXPECT_EQ(mapping(c), (std::map<size_t, size_t>{{1, 3}}));
    c.parse_complete();
    EXPECT_EQ(c.moves, (std::vector<Move>{{3, 1}}));
    EXPECT_TRUE(c.move_mapping.empty());

    CollectionChangeBuilder last;
    last.move_over(3, 3);
    EXPECT_EQ(ranges(last.deletions), (Ranges{{3, 4}}));
    EXPECT_TRUE(last.insertions.empty());
    EXPECT_TRUE(last.move_mapping.empty());

    // The modification of the last row moves with it; row_ndx's own goes.
    CollectionChangeBuilder marks;
    marks.modify(1);
    marks.modify(3, 2);
    marks.move_over(1, 3, false);
    EXPECT_EQ(ranges(marks.modifications), (Ranges{{1, 2}}));
    EXPECT_EQ(ranges(marks.columns[2]), (Ranges{{1, 2}}));
    EXPECT_TRUE(marks.deletions.empty());
}

TEST(CollectionChangeBuilder, SwapsBackAndForthCancel)
{
    CollectionChangeBuilder c;
    c.swap(1, 4);
    EXPECT_EQ(ranges(c.deletions), (Ranges{{1, 2}, {4, 5}}));
    EXPECT_EQ(ranges(c.insertions), (Ranges{{1, 2}, {4, 5}}));
    EXPECT_EQ(mapping(c), (std::map<size_t, size_t>{{1, 4}, {4, 1}}));
    c.swap(4, 1);
    EXPECT_EQ(mapping(c), (std::map<size_t, size_t>{{1, 1}, {4, 4}}));
    c.parse_complete();
    EXPECT_TRUE(c.empty());
}

TEST(CollectionChangeBuilder, ColumnSetsGrowOnDemand)
{
    CollectionChangeBuilder c;
    c.modify(2, 5);
    ASSERT_EQ(c.columns.size(), 6u);
    EXPECT_EQ(ranges(c.columns[5]), (Ranges{{2, 3}}));
    for (size_t i = 0; i < 5; ++i)
        EXPECT_TRUE(c.columns[i].empty());
    c.insert_column(1);
    ASSERT_EQ(c.columns.size(), 7u);
    EXPECT_EQ(ranges(c.columns[6]), (Ranges{{2, 3}}));
    c.insert_column(7); // past the sets: nothing
    EXPECT_EQ(c.columns.size(), 7u);

    CollectionChangeBuilder untracked;
    untracked.track_columns = false;
    untracked.modify(2, 5);
    EXPECT_TRUE(untracked.columns.empty());
    EXPECT_EQ(ranges(untracked.modifications), (Ranges{{2, 3}}));

    CollectionChangeBuilder only_columns;
    only_columns.columns.resize(2);
    only_columns.columns[1].add(4);
    EXPECT_TRUE(only_columns.empty());
}

TEST(CollectionChangeBuilder, RowInsertedEarlierIsNotReportedModified)
{
    CollectionChangeBuilder earlier;
    earlier.insert(2);
    CollectionChangeBuilder later;
    later.modify(2, 0);
    earlier.merge(std::move(later));
    auto changes = earlier.finalize();
    EXPECT_EQ(ranges(changes.insertions), (Ranges{{2, 3}}));
    EXPECT_TRUE(changes.modifications.empty());
    EXPECT_TRUE(changes.modifications_new.empty());
    ASSERT_EQ(changes.columns.size(), 1u);
    EXPECT_EQ(ranges(changes.columns[0]), (Ranges{{2, 3}}));
}

// A row that one builder inserted and marked, moved by a later one: the move
// is not reported (the row is new), but its column marks follow it.
TEST(CollectionChangeBuilder, InsertedRowKeepsItsColumnMarksThroughLaterMoves)
{
    // [a b c]: x inserted at 1 with column 2 changed; then x moves to 3 in a
    // list, or the table's last row x moves over b: [a x c] in the table.
    CollectionChangeBuilder earlier;
    earlier.insert(1);
    earlier.modify(1, 2);
    CollectionChangeBuilder list = earlier;
    CollectionChangeBuilder table;
    table.insert(3);
    table.modify(3, 2);

    CollectionChangeBuilder moved;
    moved.move(1, 3);
    list.merge(std::move(moved));
    CollectionChangeBuilder moved_over;
    moved_over.move_over(1, 3);
    moved_over.parse_complete();
    table.merge(std::move(moved_over));

    auto l = list.finalize();
    EXPECT_TRUE(l.moves.empty());
    EXPECT_EQ(ranges(l.insertions), (Ranges{{3, 4}}));
    EXPECT_TRUE(l.modifications_new.empty());
    ASSERT_EQ(l.columns.size(), 3u);
    EXPECT_EQ(ranges(l.columns[2]), (Ranges{{3, 4}}));

    auto t = table.finalize();
    EXPECT_TRUE(t.moves.empty());
    EXPECT_EQ(ranges(t.deletions), (Ranges{{1, 2}}));
    EXPECT_EQ(ranges(t.insertions), (Ranges{{1, 2}}));
    ASSERT_EQ(t.columns.size(), 3u);
    EXPECT_EQ(ranges(t.columns[2]), (Ranges{{1, 2}}));
}

TEST(CollectionChangeBuilder, FinalizeGivesOldAndNewPositionsOfModifications)
{
    // Old [a b c d e]: erase b, insert x at 0, modify c and e: new [x a c d e].
    CollectionChangeBuilder c;
    c.erase(1);
    c.insert(0);
    c.modify(2);
    c.modify(4);
    auto changes = c.finalize();
    EXPECT_EQ(ranges(changes.deletions), (Ranges{{1, 2}}));
    EXPECT_EQ(ranges(changes.insertions), (Ranges{{0, 1}}));
    EXPECT_EQ(ranges(changes.modifications), (Ranges{{2, 3}, {4, 5}}));
    EXPECT_EQ(ranges(changes.modifications_new), (Ranges{{2, 3}, {4, 5}}));
}

// change_row_index: the row at old_ndx carries on as the row at new_ndx.
TEST(CollectionChangeBuilder, ChangeRowIndex)
{
    struct Case {
        const char* what;
        std::function<void(CollectionChangeBuilder&)> before;
        size_t old_ndx, new_ndx;
        bool track_moves;
        Ranges modifications;
        std::map<size_t, size_t> mapping;
        Ranges deletions;
    };
    std::vector<Case> cases = {
        {"fresh: the old position is computed, not deleted", [](CollectionChangeBuilder&) {}, 2, 5, true, {},
         {{5, 2}}, {}},
        {"past deletions and insertions", [](CollectionChangeBuilder& c) {
             c.erase(0);
             c.insert(1);
         },
         3, 6, true, {}, {{6, 3}}, {{0, 1}}},
        {"a modification is copied, the old one stays", [](CollectionChangeBuilder& c) { c.modify(2); }, 2, 5,
         true, {{2, 3}, {5, 6}}, {{5, 2}}, {}},
        {"an unmodified row marks nothing", [](CollectionChangeBuilder& c) { c.modify(3); }, 2, 5, true,
         {{3, 4}}, {{5, 2}}, {}},
        {"a mapped row hands its entry on", [](CollectionChangeBuilder& c) { c.move_over(1, 4); }, 1, 3, true, {},
         {{3, 4}}, {{1, 2}, {4, 5}}},
        {"an inserted row has no old position", [](CollectionChangeBuilder& c) { c.insert(2); }, 2, 5, true, {},
         {}, {}},
        {"without move tracking only marks", [](CollectionChangeBuilder& c) { c.modify(2); }, 2, 5, false,
         {{2, 3}, {5, 6}}, {}, {}},
    };
    for (auto& k : cases) {
        SCOPED_TRACE(k.what);
        CollectionChangeBuilder c;
        k.before(c);
        c.change_row_index(k.old_ndx, k.new_ndx, k.track_moves);
        EXPECT_EQ(ranges(c.modifications), k.modifications);
        EXPECT_EQ(mapping(c), k.mapping);
        EXPECT_EQ(ranges(c.deletions), k.deletions);
    }

    CollectionChangeBuilder columns;
    columns.modify(1, 2);
    columns.change_row_index(1, 4);
    EXPECT_EQ(ranges(columns.columns[2]), (Ranges{{1, 2}, {4, 5}}));
}

// An ordered removal in the same log as a move-over or swap: the move map
// follows the rows down.
TEST(CollectionChangeBuilder, EraseRenumbersTheMoveMapping)
{
    // [a b c d e f]: f moves over b, then a is erased: [f c d e].
    CollectionChangeBuilder c;
    c.move_over(1, 5);
    c.erase(0);
    EXPECT_EQ(mapping(c), (std::map<size_t, size_t>{{0, 5}}));
    c.parse_complete();
    EXPECT_EQ(c.moves, (std::vector<Move>{{5, 0}}));
    EXPECT_EQ(ranges(c.deletions), (Ranges{{0, 2}, {5, 6}}));
    EXPECT_EQ(ranges(c.insertions), (Ranges{{0, 1}}));

    // [a b c d e]: swap b and e, then erase e (now at 1): [a c d b].
    CollectionChangeBuilder s;
    s.swap(1, 4);
    s.erase(1);
    EXPECT_EQ(mapping(s), (std::map<size_t, size_t>{{3, 1}}));
    s.parse_complete();
    EXPECT_EQ(s.moves, (std::vector<Move>{{1, 3}}));
    EXPECT_EQ(ranges(s.deletions), (Ranges{{1, 2}, {4, 5}}));
    EXPECT_EQ(ranges(s.insertions), (Ranges{{3, 4}}));
}

// A subtable's log may move rows and then remove rows by move-over: the moves
// follow.
TEST(CollectionChangeBuilder, MoveOverAfterMovesInOneLog)
{
    struct Case {
        const char* what;
        size_t from, to, row_ndx, last_row;
        std::vector<Move> moves;
        Ranges deletions, insertions;
    };
    std::vector<Case> cases = {
        // [a b c d e] -> [b c d e a] -> [b a d e]
        {"the moved row is the last row: it lands on row_ndx", 0, 4, 1, 4, {{0, 1}}, {{0, 1}, {2, 3}}, {{1, 2}}},
        // [a b c d e] -> [b c a d e] -> [b c e d]
        {"the moved row is removed: its move goes", 0, 2, 2, 4, {}, {{0, 1}, {4, 5}}, {{2, 3}}},
        // [a b c] -> [b c a] -> [b c]
        {"the moved row is the last row and removed", 0, 2, 2, 2, {}, {{0, 1}}, {}},
    };
    for (auto& k : cases) {
        SCOPED_TRACE(k.what);
        CollectionChangeBuilder c;
        c.move(k.from, k.to);
        c.move_over(k.row_ndx, k.last_row);
        c.clean_up_stale_moves();
        EXPECT_EQ(c.moves, k.moves);
        EXPECT_EQ(ranges(c.deletions), k.deletions);
        EXPECT_EQ(ranges(c.insertions), k.insertions);
    }
}

// A row that ends a log at its old number has not necessarily stayed: rows
// inserted or erased below it renumber it.
TEST(CollectionChangeBuilder, RowBackAtItsOldNumberMayStillHaveMoved)
{
    // [a b c d]: swap d and b, erase a, erase d: [c b].
    CollectionChangeBuilder erased;
    erased.swap(3, 1);
    erased.erase(0);
    erased.erase(0);
    erased.parse_complete();
    EXPECT_EQ(erased.moves, (std::vector<Move>{{1, 1}}));
    EXPECT_EQ(ranges(erased.deletions), (Ranges{{0, 2}, {3, 4}}));
    EXPECT_EQ(ranges(erased.insertions), (Ranges{{1, 2}}));

    // [a b c d]: d moves over a, three rows are inserted at 0: [x y z d b c].
    CollectionChangeBuilder inserted;
    inserted.move_over(0, 3);
    inserted.insert(0, 3);
    inserted.parse_complete();
    EXPECT_EQ(inserted.moves, (std::vector<Move>{{3, 3}}));
    EXPECT_EQ(ranges(inserted.deletions), (Ranges{{0, 1}, {3, 4}}));
    EXPECT_EQ(ranges(inserted.insertions), (Ranges{{0, 4}}));
}

// A clear of unknown size deletes [0, npos); merging across it either way ends
// and is exact.
TEST(CollectionChangeBuilder, MergesAcrossAClearOfUnknownSize)
{
    // Earlier changes, then everything cleared.
    CollectionChangeBuilder earlier;
    earlier.insert(0, 2);
    earlier.move(4, 1);
    earlier.modify(3, 1);
    earlier.erase(6);
    CollectionChangeBuilder cleared;
    cleared.clear(npos);
    earlier.merge(std::move(cleared));
    EXPECT_EQ(ranges(earlier.deletions), (Ranges{{0, N}}));
    EXPECT_TRUE(earlier.insertions.empty());
    EXPECT_TRUE(earlier.modifications.empty());
    EXPECT_TRUE(earlier.moves.empty());
    for (auto& column : earlier.columns)
        EXPECT_TRUE(column.empty());

    // A clear, three new rows, then later changes to them.
    CollectionChangeBuilder fresh;
    fresh.clear(npos);
    fresh.insert(0, 3);
    fresh.modify(2);
    CollectionChangeBuilder later;
    later.erase(0);
    later.move(0, 1); // a row the clear's builder inserted
    later.insert(2);
    later.modify(0, 0);
    fresh.merge(std::move(later));
    EXPECT_EQ(ranges(fresh.deletions), (Ranges{{0, N}}));
    EXPECT_EQ(ranges(fresh.insertions), (Ranges{{0, 3}}));
    EXPECT_TRUE(fresh.moves.empty());
    auto changes = fresh.finalize();
    EXPECT_EQ(ranges(changes.deletions), (Ranges{{0, N}}));
    EXPECT_TRUE(changes.modifications.empty());
    EXPECT_TRUE(changes.modifications_new.empty());
    ASSERT_EQ(changes.columns.size(), 1u);
    EXPECT_EQ(ranges(changes.columns[0]), (Ranges{{0, 1}}));

    // Both sides cleared.
    CollectionChangeBuilder first;
    first.clear(npos);
    first.insert(0);
    CollectionChangeBuilder second;
    second.clear(npos);
    second.insert(0, 2);
    first.merge(std::move(second));
    EXPECT_EQ(ranges(first.deletions), (Ranges{{0, N}}));
    EXPECT_EQ(ranges(first.insertions), (Ranges{{0, 2}}));

    // A known clear merged after an unknown one.
    CollectionChangeBuilder unknown;
    unknown.clear(npos);
    unknown.insert(0, 4);
    CollectionChangeBuilder known;
    known.clear(4);
    unknown.merge(std::move(known));
    EXPECT_EQ(ranges(unknown.deletions), (Ranges{{0, N}}));
    EXPECT_TRUE(unknown.insertions.empty());
}

TEST(CollectionChangeBuilder, ConsistencyChecksAreFatal)
{
    struct Case {
        std::function<void()> body;
        std::string text;
    };
    std::vector<Case> cases = {
        {[] { CollectionChangeBuilder().insert(0, 0); }, "count != 0"},
        {[] { CollectionChangeBuilder().move(2, 2); }, "from != to"},
        {[] {
             CollectionChangeBuilder c({}, {}, {}, {{0, 1}, {2, 1}});
             c.move(1, 3);
         },
         "!updated_existing_move"},
        {[] { CollectionChangeBuilder().move_over(3, 2); }, "row_ndx <= last_row"},
        {[] {
             CollectionChangeBuilder c;
             c.insert(5);
             c.move_over(1, 4);
         },
         "insertions.empty() || prev(insertions.end())->second - 1 <= last_row"},
        {[] {
             CollectionChangeBuilder c;
             c.modify(5);
             c.move_over(1, 4);
         },
         "modifications.empty() || prev(modifications.end())->second - 1 <= last_row"},
        {[] { CollectionChangeBuilder().swap(3, 3); }, "ndx_1 != ndx_2"},
        {[] { CollectionChangeBuilder().change_row_index(3, 3); }, "old_ndx != new_ndx"},
    };
    for (auto& k : cases) {
        SCOPED_TRACE(k.text);
        auto outcome = tessel::test::run_in_child(k.body);
        EXPECT_TRUE(outcome.aborted);
        auto head = tessel::test::report_head(outcome.stderr_text);
        EXPECT_EQ(head.rfind("src/object-store/src/impl/collection_change_builder.cpp:", 0), 0u) << head;
        EXPECT_NE(head.find(": [tessel-core-5.23.8] Assertion failed: " + k.text + "\n"), std::string::npos) << head;
    }
}

// The randomized comparison: batches of operations on a list of distinct
// elements, fed to builders as the transaction-log observer does (list
// batches with moves completed by clean_up_stale_moves, table batches with
// move-over and swap completed by parse_complete), merged at random split
// points and finalized, checked against the lists themselves.

using List = std::vector<int>;

// How the log reaches the builder: a link list (moves), a group-level table
// (move-over, swap, completed by parse_complete), or the subtable of a list
// of primitive values, which takes moves and move-overs and is completed as
// a list: its moved-over rows are reported deleted and inserted, not moved.
enum class Log { list, table, subtable };

struct Batch {
    List before;
    List after;
    CollectionChangeBuilder changes;      // with move tracking
    std::set<int> modified;               // elements modified in this batch
    std::map<int, std::set<size_t>> cols; // element -> columns changed
    std::string log;                      // the operations, for failure reports
};

class ChangeModel {
public:
    explicit ChangeModel(uint64_t seed)
        : m_rng(seed)
    {
    }

    size_t below(size_t n)
    {
        return n == 0 ? 0 : size_t(m_rng() % n);
    }

    // One batch of operations, checking on the way that a builder without
    // move tracking keeps its modifications on their elements.
    void run_batch(List& list, Batch& batch, Log kind_of_log, bool columns_may_change)
    {
        const bool table = kind_of_log == Log::table;
        batch.before = list;
        CollectionChangeBuilder& b = batch.changes;
        CollectionChangeBuilder untracked;
        // A subtable's moves are always tracked: there it is a second builder
        // of the same kind.
        const bool untracked_moves = kind_of_log == Log::subtable;
        size_t ops = 1 + below(10);
        for (size_t op = 0; op < ops; ++op) {
            size_t size = list.size();
            size_t kind = below(20);
            if (kind < 4 || size < 2) {
                size_t index = below(size + 1);
                size_t count = 1 + below(3);
                for (size_t i = 0; i < count; ++i)
                    list.insert(list.begin() + index + i, int(m_next_id++));
                batch.log += " insert(" + std::to_string(index) + "," + std::to_string(count) + ")";
                b.insert(index, count);
                untracked.insert(index, count, untracked_moves);
            }
            else if (kind < 8) {
                size_t index = below(size);
                list.erase(list.begin() + index);
                batch.log += " erase(" + std::to_string(index) + ")";
                b.erase(index);
                untracked.erase(index);
            }
            else if (kind < 11) {
                // Tables and subtables lose rows by move-over; tables swap
                // rows, lists and subtables move them.
                bool move_over = table ? below(2) == 0 : kind_of_log == Log::subtable && below(3) == 0;
                size_t from = below(size);
                size_t to = below(size - 1);
                if (to >= from)
                    ++to;
                if (move_over) {
                    size_t last = size - 1;
                    list[from] = list[last];
                    list.pop_back();
                    batch.log += " move_over(" + std::to_string(from) + "," + std::to_string(last) + ")";
                    b.move_over(from, last);
                    untracked.move_over(from, last, untracked_moves);
                }
                else if (table) {
                    std::swap(list[from], list[to]);
                    batch.log += " swap(" + std::to_string(from) + "," + std::to_string(to) + ")";
                    b.swap(from, to);
                    untracked.swap(from, to, false);
                }
                else {
                    int id = list[from];
                    list.erase(list.begin() + from);
                    list.insert(list.begin() + to, id);
                    batch.log += " move(" + std::to_string(from) + "," + std::to_string(to) + ")";
                    b.move(from, to);
                    untracked.move(from, to);
                }
            }
            else if (kind < 17) {
                size_t index = below(size);
                size_t col = below(3) == 0 ? npos : below(4);
                batch.modified.insert(list[index]);
                if (col != npos)
                    batch.cols[list[index]].insert(col);
                batch.log += " modify(" + std::to_string(index) + "," + (col == npos ? "-" : std::to_string(col)) + ")";
                b.modify(index, col);
                untracked.modify(index, col);
            }
            else if (kind < 18) {
                if (below(4) != 0)
                    continue;
                size_t old_size = kind_of_log != Log::list || below(2) ? npos : size;
                list.clear();
                batch.log += " clear(" + (old_size == npos ? "-" : std::to_string(old_size)) + ")";
                b.clear(old_size);
                untracked.clear(old_size);
            }
            else if (columns_may_change) {
                size_t col = below(5);
                if (col < b.columns.size()) {
                    for (auto& [id, cols] : batch.cols) {
                        std::set<size_t> moved;
                        for (size_t c : cols)
                            moved.insert(c >= col ? c + 1 : c);
                        cols = moved;
                    }
                }
                batch.log += " insert_column(" + std::to_string(col) + ")";
                b.insert_column(col);
                untracked.insert_column(col);
            }
        }
        if (kind_of_log == Log::table)
            b.parse_complete();
        else
            b.clean_up_stale_moves();
        batch.after = list;

        // Modification marks follow their elements even when nothing else is
        // tracked.
        std::set<size_t> expected;
        std::map<size_t, std::set<size_t>> expected_cols;
        for (size_t p = 0; p < list.size(); ++p) {
            if (batch.modified.count(list[p]))
                expected.insert(p);
            auto it = batch.cols.find(list[p]);
            if (it != batch.cols.end()) {
                for (size_t c : it->second)
                    expected_cols[c].insert(p);
            }
        }
        EXPECT_EQ(positions(untracked.modifications), expected);
        for (size_t c = 0; c < std::max(untracked.columns.size(), size_t(5)); ++c) {
            std::set<size_t> got = c < untracked.columns.size() ? positions(untracked.columns[c]) : std::set<size_t>{};
            EXPECT_EQ(got, expected_cols[c]) << "column " << c;
        }
    }

    static std::set<size_t> positions(const IndexSet& set, size_t limit = 1000)
    {
        std::set<size_t> out;
        set.each_index([&](size_t i) {
            if (i >= limit)
                return false;
            out.insert(i);
            return true;
        });
        return out;
    }

    // Merges copies of batches [first, end) at random split points.
    CollectionChangeBuilder merged(std::vector<Batch>& batches, size_t first, size_t end)
    {
        if (end - first == 1)
            return batches[first].changes;
        size_t split = first + 1 + below(end - first - 1);
        CollectionChangeBuilder earlier = merged(batches, first, split);
        CollectionChangeBuilder later = merged(batches, split, end);
        earlier.merge(std::move(later));
        EXPECT_TRUE(later.empty());
        EXPECT_TRUE(later.move_mapping.empty());
        return earlier;
    }

    uint64_t m_next_id = 0;
    std::mt19937_64 m_rng;
};

// Checks a finished change set against the lists before and after and the
// elements modified in between.
void check_change_set(const CollectionChangeSet& c, const List& before, const List& after,
                      const std::set<int>& modified, const std::map<int, std::set<size_t>>& cols, Log kind_of_log)
{
    // Positions past the old size are deleted only by a clear of unknown size.
    if (c.deletions.count(before.size()) != 0) {
        EXPECT_EQ(std::prev(c.deletions.end())->second, npos);
    }
    EXPECT_EQ(c.insertions.count(after.size()), 0u);

    List kept_old, kept_new;
    for (size_t p = 0; p < before.size(); ++p) {
        if (!c.deletions.contains(p))
            kept_old.push_back(before[p]);
    }
    for (size_t p = 0; p < after.size(); ++p) {
        if (!c.insertions.contains(p))
            kept_new.push_back(after[p]);
    }
    ASSERT_EQ(kept_old, kept_new) << "the change set does not turn the old list into the new one";

    std::set<size_t> move_sources, move_targets;
    for (auto& move : c.moves) {
        ASSERT_LT(move.from, before.size());
        ASSERT_LT(move.to, after.size());
        EXPECT_EQ(before[move.from], after[move.to]) << "move " << move.from << " -> " << move.to;
        EXPECT_TRUE(c.deletions.contains(move.from));
        EXPECT_TRUE(c.insertions.contains(move.to));
        EXPECT_TRUE(move_sources.insert(move.from).second);
        EXPECT_TRUE(move_targets.insert(move.to).second);
    }

    std::map<int, size_t> old_position;
    for (size_t p = 0; p < before.size(); ++p)
        old_position[before[p]] = p;
    std::set<size_t> old_mods, new_mods;
    std::map<size_t, std::set<size_t>> col_positions;
    std::set<size_t> moved_over; // inserted positions that a subtable's move-over may have filled
    for (size_t p = 0; p < after.size(); ++p) {
        int id = after[p];
        auto old = old_position.find(id);
        if (kind_of_log == Log::subtable) {
            if (c.insertions.contains(p) && !move_targets.count(p))
                moved_over.insert(p);
        }
        else if (old != old_position.end() && c.insertions.contains(p)) {
            // A surviving element at an inserted position is a move.
            EXPECT_TRUE(move_targets.count(p)) << "element " << id << " re-inserted at " << p << " without a move";
        }
        // Moved elements too: their content changed as well as their place.
        if (modified.count(id) && old != old_position.end() && (!c.insertions.contains(p) || move_targets.count(p))) {
            old_mods.insert(old->second);
            new_mods.insert(p);
        }
        auto marks = cols.find(id);
        if (marks != cols.end()) {
            for (size_t col : marks->second)
                col_positions[col].insert(p);
        }
    }
    EXPECT_EQ(ChangeModel::positions(c.modifications), old_mods);
    EXPECT_EQ(ChangeModel::positions(c.modifications_new), new_mods);
    // Exact, new elements included: their marks follow them through a later
    // builder's moves too. A row that a subtable's move-over re-inserted
    // without a move is new to the builder of that batch: marks of earlier
    // batches may be missing.
    for (size_t col = 0; col < std::max(c.columns.size(), size_t(8)); ++col) {
        std::set<size_t> got = col < c.columns.size() ? ChangeModel::positions(c.columns[col]) : std::set<size_t>{};
        std::set<size_t>& expected = col_positions[col];
        for (size_t p : moved_over) {
            if (!got.count(p))
                expected.erase(p);
        }
        EXPECT_EQ(got, expected) << "column " << col;
    }
}

void run_random_batches(Log kind_of_log)
{
    const uint64_t seed = tessel::test::random_seed();
    SCOPED_TRACE("seed " + std::to_string(seed));
    ChangeModel model(seed);
    for (int round = 0; round < 1500; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        List list;
        for (size_t i = 0, n = model.below(12); i < n; ++i)
            list.push_back(int(model.m_next_id++));
        std::vector<Batch> batches(1 + model.below(6));
        for (size_t i = 0; i < batches.size(); ++i) {
            // Column numbers are only renumbered within the batch that
            // inserts the column, so only the first batch may insert one.
            model.run_batch(list, batches[i], kind_of_log, i == 0);
            if (::testing::Test::HasFailure())
                return;
        }
        // Every span of batches, merged at random points.
        for (size_t first = 0; first < batches.size(); ++first) {
            for (size_t end = first + 1; end <= batches.size(); ++end) {
                std::string trace = "batches " + std::to_string(first) + " to " + std::to_string(end) + ":";
                for (size_t i = first; i < end; ++i)
                    trace += "\n  size " + std::to_string(batches[i].before.size()) + ":" + batches[i].log;
                SCOPED_TRACE(trace);
                std::set<int> modified;
                std::map<int, std::set<size_t>> cols;
                for (size_t i = first; i < end; ++i) {
                    modified.insert(batches[i].modified.begin(), batches[i].modified.end());
                    for (auto& [id, c] : batches[i].cols)
                        cols[id].insert(c.begin(), c.end());
                }
                CollectionChangeBuilder changes = model.merged(batches, first, end);
                check_change_set(changes.finalize(), batches[first].before, batches[end - 1].after, modified, cols,
                                 kind_of_log);
                EXPECT_TRUE(changes.empty());
                if (::testing::Test::HasFailure())
                    return;
            }
        }
    }
}

TEST(CollectionChangeBuilder, RandomListBatchesMatchTheLists)
{
    run_random_batches(Log::list);
}

TEST(CollectionChangeBuilder, RandomTableBatchesMatchTheLists)
{
    run_random_batches(Log::table);
}

TEST(CollectionChangeBuilder, RandomSubtableBatchesMatchTheLists)
{
    run_random_batches(Log::subtable);
}

} // namespace
