// The link view of link_view.*: reading and changing one link list of a
// group-level table, what each change logs and when, refusals, the list's
// node, and target rows removed by cascade.
#include <tessel/link_view.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <tessel/exceptions.hpp>
#include <tessel/group.hpp>
#include <tessel/row.hpp>

#include "support/random_seed.hpp"
#include "support/transact_log_support.hpp"

namespace tessel {
namespace {

using _impl::LoggedLinkView;

// The list's targets as text: "[2 0 2]".
std::string contents(const LinkView& view)
{
    // A separator goes before each entry but the first, so targets 2, 0, 2 give "[2 0 2]". A list
    // of size 0, which is also what a detached view reports, gives "[]".
    std::string s = "[";
    for (size_t i = 0; i < view.size(); ++i)
        s += (i ? " " : "") + std::to_string(view.get_target_row_index(i));
    return s + "]";
}

// Records each link-list log call with the list as it is at that moment,
// and keeps the encoded log.
class ListRecorder : public test::LogKeepingReplication {
public:
    // One entry per call: the operation, its arguments, then the list read at that moment. An
    // entry thus shows whether the change was already applied: "insert 0 4 [4 2]" has the new link
    // in it, while "set 1 5 [4 2 2]" still has the old target at position 1.
    std::vector<std::string> calls;

    void link_list_set(const LoggedLinkView& list, size_t ndx, size_t target) override
    {
        rec(list, "set " + std::to_string(ndx) + " " + std::to_string(target));
        // The same call goes on to the base class, which keeps the encoded log that Lists::log()
        // parses. Without it, calls would fill while the encoded log missed the change.
        LogKeepingReplication::link_list_set(list, ndx, target);
    }
    void link_list_insert(const LoggedLinkView& list, size_t ndx, size_t target) override
    {
        rec(list, "insert " + std::to_string(ndx) + " " + std::to_string(target));
        LogKeepingReplication::link_list_insert(list, ndx, target);
    }
    void link_list_move(const LoggedLinkView& list, size_t from, size_t to) override
    {
        rec(list, "move " + std::to_string(from) + " " + std::to_string(to));
        LogKeepingReplication::link_list_move(list, from, to);
    }
    void link_list_swap(const LoggedLinkView& list, size_t a, size_t b) override
    {
        rec(list, "swap " + std::to_string(a) + " " + std::to_string(b));
        LogKeepingReplication::link_list_swap(list, a, b);
    }
    void link_list_erase(const LoggedLinkView& list, size_t ndx) override
    {
        rec(list, "erase " + std::to_string(ndx));
        LogKeepingReplication::link_list_erase(list, ndx);
    }
    void link_list_clear(const LoggedLinkView& list) override
    {
        rec(list, "clear");
        LogKeepingReplication::link_list_clear(list);
    }
    void link_list_nullify(const LoggedLinkView& list, size_t ndx) override
    {
        rec(list, "nullify " + std::to_string(ndx));
        LogKeepingReplication::link_list_nullify(list, ndx);
    }

private:
    void rec(const LoggedLinkView& list, std::string text)
    {
        // contents() takes a LinkView, so the list is cast down without a check. This holds as
        // long as the lists handed to the log are LinkViews.
        calls.push_back(text + " " + contents(static_cast<const LinkView&>(list)));
    }
};

// Origin table "o" with a list column into target table "t" of 6 rows whose
// column 0 numbers them; the links are strong or weak.
struct Lists {
    // Members are destroyed in reverse order: the table references, then repl, then the group. The
    // group outlives the recorder it points to, so the destructor has to detach the recorder
    // first.
    Group group;
    ListRecorder repl;
    TableRef origin;
    TableRef target;

    explicit Lists(LinkType link_type)
    {
        // The order of these calls fixes the indexes used by the tests: "o" is table 0 of the
        // group and "list" is its column 0. Target rows start out with their own index as their
        // number.
        origin = group.add_table("o");
        target = group.add_table("t");
        target->add_column(type_Int, "n");
        origin->add_column_link(type_LinkList, "list", *target, link_type);
        origin->add_column(type_Int, "x");
        origin->add_empty_row(3);
        target->add_empty_row(6);
        for (size_t i = 0; i < 6; ++i)
            target->set_int(0, i, int64_t(i));
        // The recorder is attached after the tables are filled, so that calls and the encoded log
        // hold the changes of the test itself and nothing from this setup.
        group.get_alloc().set_replication(&repl);
        repl.begin_write();
    }
    ~Lists()
    {
        group.get_alloc().set_replication(nullptr);
    }
    LinkViewRef list(size_t row)
    {
        return origin->get_linklist_mutable(0, row);
    }
    // The numbers of the target rows left, in row order.
    std::string targets_left() const
    {
        // The numbers are joined without separators, which stays readable because they are single
        // digits here. Row order shows how rows moved: "05234" means that row 1 went and the last
        // row, number 5, took its place.
        std::string s;
        for (size_t i = 0; i < target->size(); ++i)
            s += std::to_string(target->get_int(0, i));
        return s;
    }
    std::vector<std::string> log()
    {
        // Committing yields the log written so far. A new write is begun at once, so the fixture
        // can go on logging and a later call returns just the newer changes.
        std::vector<std::string> calls = test::parse_log(repl.commit());
        repl.begin_write();
        return calls;
    }
};

TEST(LinkView, ChangesLogBeforeOrAfterThemselvesAsEachNeeds)
{
    Lists s(link_Weak);
    LinkViewRef v = s.list(1);
    v->add(2);
    v->insert(0, 4);
    v->add(2);
    v->set(1, 5);
    v->move(0, 2);
    // The positions are given as 2, 0 but logged as 0, 2: a swap is logged with the lower position
    // first. The list goes from [5 2 4] to [4 2 5].
    v->swap(2, 0);
    v->remove(1);
    v->clear();
    // Insertions, moves and swaps are logged after themselves, sets,
    // removals and clears before.
    EXPECT_EQ(s.repl.calls, (std::vector<std::string>{"insert 0 2 [2]", "insert 0 4 [4 2]", "insert 2 2 [4 2 2]",
                                                      "set 1 5 [4 2 2]", "move 0 2 [5 2 4]", "swap 0 2 [4 2 5]",
                                                      "erase 1 [4 2 5]", "clear [4 5]"}));
    // The table and the list are selected once, as all the changes go to the same list. The last
    // number of an insertion, set, removal or clear is the list's size before the change: the
    // second insertion puts target 4 at position 0 of a list of 1, and the clear empties a list of
    // 2.
    EXPECT_EQ(s.log(), (std::vector<std::string>{
                           "select_table(0, 0, [])", "select_link_list(0, 1, 1)", "link_list_insert(0, 2, 0)",
                           "link_list_insert(0, 4, 1)", "link_list_insert(2, 2, 2)", "link_list_set(1, 5, 3)",
                           "link_list_move(0, 2)", "link_list_swap(0, 2)", "link_list_erase(1, 3)",
                           "link_list_clear(2)"}));
}

TEST(LinkView, MoveAndSwapRefuseAndDoNothingOntoTheSamePosition)
{
    Lists s(link_Weak);
    LinkViewRef v = s.list(0);
    v->add(1);
    v->add(3);
    s.repl.calls.clear();
    // The content version is compared along with the recorded calls, so that a move or swap onto
    // the same position counts as no change at all, not merely as one that was not logged.
    uint64_t version = s.origin->get_content_version();
    v->move(1, 1);
    v->swap(0, 0);
    EXPECT_EQ(s.origin->get_content_version(), version);
    EXPECT_TRUE(s.repl.calls.empty());

    // Gives the kind of the LogicError thrown by f, or -1 if f returns normally. Exceptions of
    // other types pass through and fail the test.
    auto kind_of = [](auto&& f) {
        try {
            f();
        }
        catch (const LogicError& e) {
            return int(e.kind());
        }
        return -1;
    };
    // The list has 2 links, so position 2 is one past the end. An insertion may go there, but a
    // move names the final position of an existing link, which can be 1 at most.
    EXPECT_EQ(kind_of([&] { v->move(0, 2); }), LogicError::link_index_out_of_range);
    EXPECT_EQ(kind_of([&] { v->swap(2, 0); }), LogicError::link_index_out_of_range);
    EXPECT_EQ(contents(*v), "[1 3]");
    EXPECT_TRUE(s.repl.calls.empty());

    // A list without a node has no position to move.
    LinkViewRef empty = s.list(2);
    // The range is checked before the shortcut for equal positions: move(0, 0) does nothing in a
    // list with a link but is refused in an empty one.
    EXPECT_EQ(kind_of([&] { empty->move(0, 0); }), LogicError::link_index_out_of_range);

    s.origin->move_last_over(0);
    EXPECT_FALSE(v->is_attached());
    EXPECT_EQ(v->size(), 0u);
    // Attachment is checked before the range. The detached view has size 0, yet the error is
    // detached_accessor and not link_index_out_of_range.
    EXPECT_EQ(kind_of([&] { v->move(0, 0); }), LogicError::detached_accessor);
    EXPECT_EQ(kind_of([&] { v->swap(0, 0); }), LogicError::detached_accessor);
    LinkViewRef none = LinkView::make_detached();
    EXPECT_FALSE(none->is_attached());
    EXPECT_EQ(kind_of([&] { none->swap(3, 4); }), LogicError::detached_accessor);
}

TEST(LinkView, AListHasANodeFromItsFirstLinkUntilClearedOrNullifiedAway)
{
    Lists s(link_Weak);
    LinkViewRef v = s.list(0);
    EXPECT_EQ(s.origin->get_column_base(0).is_null(0), false);
    // A list without a node is stored as the value 0 in the list column, and such a cell does not
    // count as null.
    EXPECT_EQ(static_cast<const IntegerColumn&>(s.origin->get_column_base(0)).get(0), 0);
    EXPECT_EQ(v->find(2), npos);
    v->clear(); // no node: nothing is logged
    EXPECT_TRUE(s.repl.calls.empty());

    auto cell = [&] { return static_cast<const IntegerColumn&>(s.origin->get_column_base(0)).get(0); };
    v->add(2);
    EXPECT_NE(cell(), 0);
    v->remove(0); // the node stays
    EXPECT_NE(cell(), 0);
    EXPECT_TRUE(v->is_empty());
    EXPECT_EQ(v->find(2), npos);
    v->clear(); // an empty node is cleared and freed
    EXPECT_EQ(cell(), 0);
    EXPECT_EQ(s.repl.calls.back(), "clear []");

    v->add(3);
    v->add(1);
    v->add(3);
    EXPECT_EQ(v->find(3), 0u);
    // The second argument is the position where the search starts. In [3 1 3] a search for 3 from
    // position 1 finds the one at 2, and a start at 3, the list's size, finds nothing.
    EXPECT_EQ(v->find(3, 1), 2u);
    EXPECT_EQ(v->find(3, 3), npos);
    // A target row going takes its first link with each nullification; the
    // last frees the node.
    s.target->move_last_over(3);
    EXPECT_EQ(contents(*v), "[1]");
    // Removing target 3 from [3 1 3] nullifies position 0 first, which leaves [1 3], and then
    // position 1. The entry still shows the 3 because a nullification is logged before it is
    // applied.
    EXPECT_EQ(s.repl.calls.back(), "nullify 1 [1 3]");
    s.target->remove(1);
    EXPECT_EQ(cell(), 0);
    EXPECT_TRUE(v->is_attached());
    EXPECT_TRUE(v->is_empty());
}

TEST(LinkView, TargetRowsAreReachedAsRows)
{
    Lists s(link_Weak);
    LinkViewRef v = s.list(2);
    v->add(4);
    EXPECT_EQ(&v->get_origin_table(), s.origin.get());
    EXPECT_EQ(&v->get_target_table(), s.target.get());
    EXPECT_EQ(v->get_origin_row_index(), 2u);
    EXPECT_EQ(v->get_origin_column_index(), 0u);
    Row row = v->get_target_row(0);
    EXPECT_EQ(row.get_index(), 4u);
    // The removal shifts the later rows down by one, so target row 4 becomes row 3. Both the row
    // accessor taken earlier and the stored link have to follow it.
    s.target->remove(0);
    EXPECT_EQ(row.get_index(), 3u);
    EXPECT_EQ(v->get_target_row_index(0), 3u);
    EXPECT_EQ(v->sync_if_needed(), s.origin->get_content_version());
}

TEST(LinkView, StrongLinksTakeTargetsThatLoseTheirLastLinkAlong)
{
    Lists s(link_Strong);
    LinkViewRef a = s.list(0);
    LinkViewRef b = s.list(1);
    a->add(1);
    a->add(2);
    a->add(2);
    a->add(3);
    b->add(3);

    // Before this call a is [1 2 2 3] and b is [3]. Targets 0 and 5 have no links from the start
    // and stay to the end: a row goes when it loses its last strong link, not for having none.
    a->set(0, 4); // target 1 has no other link: it goes
    EXPECT_EQ(s.targets_left(), "05234");
    EXPECT_EQ(contents(*a), "[4 2 2 3]");
    a->set(0, 4); // the same target: nothing goes
    EXPECT_EQ(s.targets_left(), "05234");
    a->remove(1); // one of two links to 2
    EXPECT_EQ(s.targets_left(), "05234");
    a->remove(2); // 3 is still linked from b
    EXPECT_EQ(s.targets_left(), "05234");
    EXPECT_EQ(contents(*a), "[4 2]");
    a->clear(); // the last links to 4 and 2
    EXPECT_EQ(s.targets_left(), "053");
    // Number 3 moved from row 3 to row 2 to fill the gap left by the removed rows, so the link in
    // b now reads 2 although it points to the same target as before.
    EXPECT_EQ(contents(*b), "[2]");
    b->remove(0);
    EXPECT_EQ(s.targets_left(), "05");
}

TEST(LinkView, ClearingAListWithRepeatsRemovesTheirTargetOnce)
{
    Lists s(link_Strong);
    LinkViewRef v = s.list(0);
    v->add(5);
    v->add(5);
    v->add(0);
    v->clear();
    // Number 5 goes from the end, then number 4 moves into the place of number 0. A second removal
    // for the repeated link to 5 would have cost a further row.
    EXPECT_EQ(s.targets_left(), "4123");
    EXPECT_TRUE(v->is_attached());
    EXPECT_EQ(static_cast<const IntegerColumn&>(s.origin->get_column_base(0)).get(0), 0);
}

TEST(LinkView, WeakLinksRemoveNothing)
{
    Lists s(link_Weak);
    LinkViewRef v = s.list(0);
    v->add(1);
    v->add(2);
    v->set(0, 3);
    v->remove(0);
    v->clear();
    EXPECT_EQ(s.targets_left(), "012345");
}

TEST(LinkView, RemovingAllTargetRowsLeavesTheViewAttachedAndEmpty)
{
    for (LinkType link_type : {link_Weak, link_Strong}) {
        Lists s(link_type);
        LinkViewRef v = s.list(1);
        LinkViewRef other = s.list(2);
        for (size_t t : {4, 0, 4, 2, 5})
            v->add(t);
        other->add(2);
        other->add(1);
        v->remove_all_target_rows();
        // The list [4 0 4 2 5] names four different rows. Taking out rows 5, 4, 2 and 0 in turn
        // leaves "01234", "0123", "013" and "31". The result is the same for weak links, as the
        // rows are removed outright and not by cascade.
        EXPECT_EQ(s.targets_left(), "31");
        EXPECT_TRUE(v->is_attached());
        EXPECT_TRUE(v->is_empty());
        EXPECT_EQ(contents(*other), "[1]");
        v->remove_all_target_rows(); // a list without a node removes nothing
        EXPECT_EQ(s.targets_left(), "31");
    }
}

// A long list with repeats, changed at random beside a model of its
// targets' numbers: runs of target removals, long enough for the list to
// find its links through an index of its targets, between runs of the
// list's own changes, which drop the index. Each removal nullifies, in
// order, the first link to the removed row of the list as it is then.
TEST(LinkView, LinksFollowRemovedAndMovedTargetsThroughRunsOfRemovals)
{
    std::mt19937_64 random(test::random_seed());
    Lists s(link_Weak);
    LinkViewRef v = s.list(1);
    // The model holds the targets' numbers and not their row indexes. Removals and swaps change a
    // row's index, but its number moves with it, so the model needs no update for rows that merely
    // move.
    std::vector<int64_t> model;
    // Rows 0 to 5 carry the first six numbers. New rows take fresh numbers that are not used
    // again, so a number identifies one row for the whole test.
    int64_t next_id = 6;
    auto random_row = [&] { return size_t(random() % s.target->size()); };
    auto check = [&] {
        std::vector<int64_t> got;
        for (size_t i = 0; i < v->size(); ++i)
            got.push_back(s.target->get_int(0, v->get_target_row_index(i)));
        return got == model;
    };
    for (int round = 0; round < 40 && !testing::Test::HasFailure(); ++round) {
        SCOPED_TRACE(round);
        while (s.target->size() < 80) {
            size_t row = s.target->add_empty_row();
            s.target->set_int(0, row, next_id++);
        }
        if (round % 2 == 0) {
            // The list's own changes; the list grows to a few hundred.
            for (int step = 0; step < 300; ++step) {
                size_t n = v->size();
                // Four of the eight cases add a link and one removes a link, so a run of 300 steps
                // adds about 300 * 3 / 8, or 112, links on average.
                switch (random() % 8) {
                    case 0:
                    case 1:
                    case 2: {
                        size_t row = random_row();
                        v->add(row);
                        model.push_back(s.target->get_int(0, row));
                        break;
                    }
                    case 3: {
                        // The modulus is n + 1 because an insertion may also go to the end; the
                        // other cases need an existing position and are skipped when the list is
                        // empty.
                        size_t at = random() % (n + 1), row = random_row();
                        v->insert(at, row);
                        model.insert(model.begin() + ptrdiff_t(at), s.target->get_int(0, row));
                        break;
                    }
                    case 4:
                        if (n) {
                            size_t at = random() % n, row = random_row();
                            v->set(at, row);
                            model[at] = s.target->get_int(0, row);
                        }
                        break;
                    case 5:
                        if (n) {
                            size_t at = random() % n;
                            v->remove(at);
                            model.erase(model.begin() + ptrdiff_t(at));
                        }
                        break;
                    case 6:
                        if (n) {
                            size_t from = random() % n, to = random() % n;
                            v->move(from, to);
                            // Erasing first and then inserting at the target position makes it the
                            // link's final position, as in the view: moving 0 to 2 turns [4 5 2]
                            // into [5 2 4].
                            int64_t moved = model[from];
                            model.erase(model.begin() + ptrdiff_t(from));
                            model.insert(model.begin() + ptrdiff_t(to), moved);
                        }
                        break;
                    default:
                        // The model stays as it is: the rows trade places together with their
                        // numbers, and the links must be rewritten to follow them.
                        s.target->swap_rows(random_row(), random_row());
                        break;
                }
            }
            ASSERT_TRUE(check());
            continue;
        }
        // Target rows removed one at a time, or now and then a few at once.
        for (int step = 0; step < 120 && s.target->size() > 10; ++step) {
            s.repl.calls.clear();
            std::vector<size_t> rows{random_row()};
            // Each tenth step removes three rows at once. The picks are independent, so the same
            // row can occur twice in the set.
            if (step % 10 == 9) {
                rows.push_back(random_row());
                rows.push_back(random_row());
            }
            // The numbers must be read before the rows are removed. A row picked twice does no
            // harm, as its number is already gone from the model the second time.
            for (size_t row : rows)
                model.erase(std::remove(model.begin(), model.end(), s.target->get_int(0, row)), model.end());
            if (rows.size() == 1) {
                // The nullifications name the first link to the row each.
                size_t row = rows[0];
                s.target->move_last_over(row);
                for (const std::string& call : s.repl.calls) {
                    std::istringstream in(call);
                    std::string what;
                    size_t pos;
                    in >> what >> pos;
                    std::string list = call.substr(call.find('[') + 1);
                    std::istringstream targets(list);
                    size_t target, i = 0, first = size_t(-1);
                    // Reading stops at the closing bracket: from "1 3]" it takes 1 and 3, and the
                    // next read fails. If the removed row is not in the list, first keeps
                    // size_t(-1) and the comparison of positions fails.
                    while (targets >> target) {
                        if (target == row && first == size_t(-1))
                            first = i;
                        ++i;
                    }
                    ASSERT_EQ(what, "nullify") << call;
                    ASSERT_EQ(pos, first) << call;
                }
            }
            else {
                Table& target = *s.target;
                // For several rows at once the positions of the nullifications are not compared;
                // the check below covers the resulting list. The vector may be moved from, as the
                // model was updated before.
                target.erase_row_set(std::move(rows), true);
            }
            ASSERT_TRUE(check()) << step;
        }
    }
}

TEST(LinkViewDeath, ChangesOfPositionsOutsideTheListAreFatal)
{
    Lists s(link_Weak);
    LinkViewRef v = s.list(0);
    // A death test runs its statement in a child process, so v is unchanged by the attempts that
    // follow. Unlike move and swap, which throw a LogicError, these calls end the process.
    // Parentheses and bars are escaped because the expected message is a regular expression.
    EXPECT_DEATH(v->insert(1, 0), "Assertion failed: m_row_indexes.is_attached\\(\\) == true \\|\\| link_ndx == 0");
    v->add(0);
    EXPECT_DEATH(v->insert(2, 0),
                 "Assertion failed: m_row_indexes.is_attached\\(\\) == false \\|\\| link_ndx <= "
                 "m_row_indexes.size\\(\\)");
    EXPECT_DEATH(v->insert(0, 6), "Assertion failed: target_row_ndx < m_origin_column->get_target_table\\(\\).size");
    EXPECT_DEATH(v->set(1, 0), "Assertion failed: m_row_indexes.is_attached\\(\\) == true && link_ndx <");
    EXPECT_DEATH(v->remove(1), "Assertion failed: m_row_indexes.is_attached\\(\\) == true && link_ndx <");
    LinkViewRef none = LinkView::make_detached();
    EXPECT_DEATH(none->clear(), "Assertion failed: is_attached\\(\\)");
    EXPECT_DEATH(none->add(0), "Assertion failed: is_attached\\(\\)");
}

} // namespace
} // namespace tessel
