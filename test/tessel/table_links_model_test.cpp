// Random row operations and link edits over two linked tables of a group,
// compared after every step with a plain model that names rows by identity
// and computes cascades on its own: the tables, links and lists, the
// backlinks as multisets, held row accessors and link views, and what the
// cascade notification handler was shown.
#include <tessel/table.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <tessel/cascade_state.hpp>
#include <tessel/group.hpp>
#include <tessel/link_view.hpp>
#include <tessel/row.hpp>

#include "support/random_seed.hpp"

namespace tessel {
namespace {

// Column 0 of each table holds the row's identity; the link columns follow.
struct LinkSpec {
    // A list column may hold the same target several times, and each entry counts as a separate
    // link in the model and in the backlink checks.
    bool is_list;
    size_t target; // table index
    // Losing a strong link can take the target row with it; losing a weak one just leaves the
    // target where it is.
    bool strong;
};

// Strong and weak links, single and listed, across and within each table.
const std::vector<LinkSpec> link_specs[2] = {
    {{false, 1, true}, {false, 0, false}, {true, 1, false}, {true, 0, true}},
    {{false, 0, true}, {true, 1, true}, {false, 1, false}, {true, 0, false}},
};
// Both rows of link_specs must have exactly this many entries, because the loops index them up to
// this bound and ModelRow sizes its array by it.
constexpr size_t num_link_cols = 4;

using Key = std::pair<size_t, int64_t>; // (table, identity)

// Links name identities, not positions, so moving, swapping or shifting rows needs no link updates
// here, whereas the real tables must renumber theirs.
struct ModelRow {
    int64_t id;
    // Per link column: the targets' identities; a single link holds at most
    // one.
    std::vector<int64_t> links[num_link_cols];
};

struct Model {
    std::vector<ModelRow> tables[2];
    // Identities only count up and are not reused, so a Key kept for a removed row can never match
    // a later one. Zero is never given to a row.
    int64_t next_id = 1;

    // Gives the row's current position, or npos once it is gone. The answer goes stale as soon as
    // rows are moved, inserted or removed, so callers look it up again.
    size_t index_of(size_t t, int64_t id) const
    {
        const auto& rows = tables[t];
        for (size_t i = 0; i < rows.size(); ++i) {
            if (rows[i].id == id)
                return i;
        }
        return npos;
    }
    bool exists(const Key& k) const
    {
        return index_of(k.first, k.second) != npos;
    }

    // The rows that go with the initial ones: every row that receives a
    // broken strong link (an edited one, or one from a going row) and whose
    // incoming strong links all come from going rows, transitively. Rows of
    // the stop table are never collected.
    std::set<Key> cascade(std::set<Key> going, const std::vector<Key>& broken, size_t stop_table) const
    {
        // Repeats full passes until one adds nothing; going only grows, so this ends. Say a broken
        // link pointed at row 5 of table 1, which strongly links to row 7 of table 0, and nothing
        // else holds either. The first pass visits table 0 too early to take row 7, then takes row
        // 5; the second takes row 7; the third changes nothing.
        for (bool changed = true; changed;) {
            changed = false;
            for (size_t u = 0; u < 2; ++u) {
                // With npos as the stop table this matches neither index, so rows of both tables
                // can be collected.
                if (u == stop_table)
                    continue;
                for (const ModelRow& x : tables[u]) {
                    Key xk{u, x.id};
                    if (going.count(xk))
                        continue;
                    // Being reached is required as well as having no outside holder. Without it,
                    // rows that simply have no incoming strong links would be collected on any
                    // cascade.
                    bool reached = std::find(broken.begin(), broken.end(), xk) != broken.end();
                    bool all_from_going = true;
                    for (size_t t = 0; t < 2; ++t) {
                        for (const ModelRow& o : tables[t]) {
                            for (size_t c = 0; c < num_link_cols; ++c) {
                                const LinkSpec& ls = link_specs[t][c];
                                if (!ls.strong || ls.target != u)
                                    continue;
                                // The edited link must already be out of the model, or it would
                                // count here as a holder. A row that strongly links to itself is
                                // not yet in going when examined, so its own link keeps it; two
                                // rows that hold each other stay for the same reason.
                                for (int64_t target : o.links[c]) {
                                    if (target != x.id)
                                        continue;
                                    if (going.count({t, o.id}))
                                        reached = true;
                                    else
                                        all_from_going = false;
                                }
                            }
                        }
                    }
                    if (reached && all_from_going) {
                        going.insert(xk);
                        changed = true;
                    }
                }
            }
        }
        return going;
    }

    // Removes the rows, each table's highest first, ordered ones by
    // shifting, the rest by moving the last row over them; then every link
    // into them goes.
    void remove(const std::set<Key>& going, const std::set<Key>& ordered)
    {
        // Positions are gathered before anything moves and then used from the highest down, so a
        // removal cannot disturb those still waiting. With five rows, removing 1 and 4 by moving
        // the last one over must start with 4: starting with 1 would copy doomed row 4 into its
        // place and leave index 4 out of range.
        for (size_t t = 0; t < 2; ++t) {
            std::vector<size_t> rows;
            for (const Key& k : going) {
                if (k.first == t)
                    rows.push_back(index_of(t, k.second));
            }
            std::sort(rows.rbegin(), rows.rend());
            auto& tbl = tables[t];
            for (size_t r : rows) {
                // Rows that only the cascade collected are not in ordered, so they are filled by
                // the last row even when the row that started the cascade was erased by shifting.
                if (ordered.count({t, tbl[r].id})) {
                    tbl.erase(tbl.begin() + std::ptrdiff_t(r));
                }
                else {
                    // For the last row this is a plain self-assignment, and the pop then drops it.
                    tbl[r] = tbl.back();
                    tbl.pop_back();
                }
            }
        }
        // Runs last, so only surviving rows are visited. Links of the removed rows went away with
        // them.
        nullify(going);
    }
    // Empties single links and drops every occurrence from lists, keeping the order of the
    // remaining entries.
    void nullify(const std::set<Key>& gone)
    {
        for (size_t t = 0; t < 2; ++t) {
            for (ModelRow& row : tables[t]) {
                for (size_t c = 0; c < num_link_cols; ++c) {
                    size_t u = link_specs[t][c].target;
                    auto& l = row.links[c];
                    l.erase(std::remove_if(l.begin(), l.end(),
                                           [&](int64_t id) { return gone.count({u, id}) != 0; }),
                            l.end());
                }
            }
        }
    }
};

// What the handler saw, each time it was called.
struct HandlerCall {
    // Positions as they stood during the call, which is why they are compared with the model
    // before it removes anything.
    std::set<std::pair<size_t, size_t>> rows; // (table, row)
    // Table sizes read inside the handler. Comparing them with the sizes taken before the
    // operation shows that the handler ran while the rows were still there.
    size_t sizes[2];
    std::set<std::pair<size_t, size_t>> nullified; // (table, row) of the targets
};

class LinkModel {
public:
    // Both tables are created before any link column, since the links cross between them. The
    // identity column is added first so that it takes index 0 and the link columns start at 1.
    explicit LinkModel(uint64_t seed)
        : rng(seed)
    {
        tables[0] = group.add_table("a");
        tables[1] = group.add_table("b");
        for (size_t t = 0; t < 2; ++t)
            tables[t]->add_column(type_Int, "id");
        for (size_t t = 0; t < 2; ++t) {
            for (size_t c = 0; c < num_link_cols; ++c) {
                const LinkSpec& ls = link_specs[t][c];
                tables[t]->add_column_link(ls.is_list ? type_LinkList : type_Link, "l" + std::to_string(c),
                                           *tables[ls.target], ls.strong ? link_Strong : link_Weak);
            }
        }
    }

    // A given seed fixes the whole sequence of steps. An ASSERT in a helper leaves only that
    // helper, so the failure test after each step is what ends the run before a mismatched model
    // is used again.
    void run(size_t steps)
    {
        for (size_t step = 0; step < steps; ++step) {
            if (rng() % 8 == 0)
                toggle_handler();
            std::string what = random_step();
            SCOPED_TRACE("step " + std::to_string(step) + ": " + what);
            check();
            if (::testing::Test::HasFailure())
                return;
        }
    }

private:
    std::mt19937_64 rng;
    Group group;
    TableRef tables[2];
    Model model;
    bool handler_on = false;
    // Emptied before each operation whose notifications are compared, so that counts do not carry
    // over from one step to the next.
    std::vector<HandlerCall> handler_calls;
    // Held accessors, named by the identity of their row.
    std::vector<std::pair<Key, std::unique_ptr<Row>>> held_rows;
    // A held view is kept even after its origin row is removed, so that check_held can confirm it
    // stays detached.
    struct HeldList {
        Key origin;
        size_t col;
        LinkViewRef view;
    };
    std::vector<HeldList> held_lists;

    // The argument must not be zero, as it is a divisor; callers test for empty tables and lists
    // first.
    size_t rand(size_t n)
    {
        return size_t(rng() % n);
    }
    // Maps an index into link_specs to a table column, past the identity column: link column 2 is
    // table column 3.
    size_t link_col(size_t c) const
    {
        return 1 + c;
    }

    void toggle_handler()
    {
        handler_on = !handler_on;
        if (!handler_on) {
            group.set_cascade_notification_handler(nullptr);
            return;
        }
        // The lambda captures this, so the object must stay in place while the handler is set.
        group.set_cascade_notification_handler([this](const CascadeState& state) {
            HandlerCall call;
            for (const CascadeRow& r : state.rows)
                call.rows.insert({r.table_ndx(), r.row_ndx});
            for (size_t t = 0; t < 2; ++t)
                call.sizes[t] = tables[t]->size();
            for (const auto& n : state.nullified_links) {
                // A nullified link names its origin column, and the target's table follows from
                // the spec. Column 1 of the first table becomes link column 0, whose target is
                // table 1, so target_row is a row there.
                size_t t = n.origin_table == tables[0].get() ? 0 : 1;
                call.nullified.insert({link_specs[t][n.origin_column - 1].target, n.target_row});
            }
            handler_calls.push_back(call);
        });
    }

    // --- Steps ---

    std::string random_step()
    {
        // The chosen table has at least three rows past the first branch, so the steps given t can
        // draw a row from it. The other table may still be empty, and steps that touch it check
        // for that themselves. List edits take 45 of every 100 draws, the largest share.
        size_t t = rand(2);
        Table& table = *tables[t];
        size_t n = table.size();
        size_t choice = rand(100);
        if (n < 3 || choice < 14)
            return insert_rows(t);
        if (choice < 22)
            return erase_row(t, rand(n), rand(2) == 0);
        if (choice < 26)
            return erase_row_set(t);
        if (choice < 30) {
            size_t a = rand(n), b = rand(n);
            table.swap_rows(a, b);
            if (a != b)
                std::swap(model.tables[t][a], model.tables[t][b]);
            return "swap " + std::to_string(t);
        }
        if (choice < 34) {
            // The destination is the position after the row has been taken out. Moving 1 to 3 in A
            // B C D first leaves A C D and then gives A C D B, so the largest value of to is the
            // end of the shortened vector.
            size_t from = rand(n), to = rand(n);
            table.move_row(from, to);
            ModelRow row = model.tables[t][from];
            model.tables[t].erase(model.tables[t].begin() + std::ptrdiff_t(from));
            model.tables[t].insert(model.tables[t].begin() + std::ptrdiff_t(to), row);
            return "move " + std::to_string(t);
        }
        if (choice < 36)
            return clear(t);
        if (choice < 50)
            return set_link(t);
        if (choice < 95)
            return list_edit(t);
        return hold();
    }

    // The cleared table's rows are not listed, but links into them are
    // nullified.
    void expect_handler_calls(size_t n, const std::set<Key>& going, const std::set<Key>& excluded,
                              const size_t sizes[2], size_t cleared_table = npos)
    {
        // Must run before the model removes the rows, because index_of has to give the positions
        // the handler saw. With the handler off, no call may have been recorded at all.
        size_t expected = handler_on ? n : 0;
        ASSERT_EQ(handler_calls.size(), expected);
        if (expected == 0)
            return;
        const HandlerCall& call = handler_calls.back();
        EXPECT_EQ(call.sizes[0], sizes[0]);
        EXPECT_EQ(call.sizes[1], sizes[1]);
        std::set<std::pair<size_t, size_t>> rows;
        for (const Key& k : going) {
            if (!excluded.count(k))
                rows.insert({k.first, model.index_of(k.first, k.second)});
        }
        EXPECT_EQ(call.rows, rows);
        // This works in one direction only: a reported target must be a going row or lie in the
        // cleared table, but a nullified link that was not reported is not noticed here.
        for (const auto& target : call.nullified)
            EXPECT_TRUE(rows.count(target) || target.first == cleared_table) << target.first << "." << target.second;
    }

    // Applies a removal to the model, with the handler's view checked
    // against the rows before they go.
    template <class F>
    void removal(const std::set<Key>& initial, const std::vector<Key>& broken, const std::set<Key>& ordered,
                 bool handler_expected, F&& act)
    {
        // The order matters: the cascade and the sizes are taken from the state before the
        // operation, act changes the real tables, the recorded call is compared, and only then
        // does the model drop its rows. An edit of a link must have been applied to the model
        // before this is called.
        std::set<Key> going = model.cascade(initial, broken, npos);
        size_t sizes[2] = {tables[0]->size(), tables[1]->size()};
        handler_calls.clear();
        act();
        expect_handler_calls(handler_expected ? 1 : 0, going, {}, sizes);
        model.remove(going, ordered);
    }

    std::string insert_rows(size_t t)
    {
        Table& table = *tables[t];
        // Keeps the tables small: insertion happens at 24 rows or fewer and adds at most three, so
        // neither grows beyond 27. Past the limit, the step erases a row instead.
        if (table.size() > 24)
            return erase_row(t, rand(table.size()), true);
        // The extra one allows insertion at the end, and also makes the draw valid for an empty
        // table.
        size_t at = rand(table.size() + 1);
        size_t num = 1 + rand(3);
        table.insert_empty_rows(at, num);
        for (size_t i = 0; i < num; ++i) {
            ModelRow row;
            row.id = model.next_id++;
            table.set_int(0, at + i, row.id);
            model.tables[t].insert(model.tables[t].begin() + std::ptrdiff_t(at + i), row);
        }
        return "insert " + std::to_string(t);
    }

    std::string erase_row(size_t t, size_t r, bool move_last_over)
    {
        // The identity has to be read before the erase, since afterwards position r may belong to
        // another row or to none.
        Key k{t, model.tables[t][r].id};
        std::set<Key> ordered;
        if (!move_last_over)
            ordered.insert(k);
        removal({k}, {}, ordered, true, [&] { tables[t]->erase_row(r, move_last_over); });
        return "erase " + std::to_string(t) + (move_last_over ? " last over" : " ordered");
    }

    std::string erase_row_set(size_t t)
    {
        Table& table = *tables[t];
        bool move_last_over = rand(2) == 0;
        Allocator& alloc = Allocator::get_default();
        // The column is built on an explicit allocator and is released by the destroy call at the
        // end of this function.
        IntegerColumn rows(alloc, IntegerColumn::create(alloc));
        std::set<Key> initial;
        // The set may be empty, and with the handler on one call with no rows is still expected
        // then.
        size_t count = rand(5);
        for (size_t i = 0; i < count; ++i) {
            if (rand(5) == 0) {
                // An npos entry stands for no row, so it is not added to initial and the erase is
                // expected to skip it.
                rows.add(int64_t(npos));
                continue;
            }
            // The same row can be drawn twice. The column then lists it twice while initial holds
            // it once, so the erase must cope with duplicates.
            size_t r = rand(table.size());
            rows.add(int64_t(r));
            initial.insert({t, model.tables[t][r].id});
        }
        std::set<Key> ordered = move_last_over ? std::set<Key>() : initial;
        removal(initial, {}, ordered, true, [&] { table.erase_row_set(rows, move_last_over); });
        rows.destroy();
        return "erase set " + std::to_string(t);
    }

    // Does the same sequence as removal, but stops the cascade at the cleared table and leaves
    // that table's rows out of the expected list. Rows collected in the other table are still
    // expected there, and are removed by moving the last row over.
    std::string clear(size_t t)
    {
        std::set<Key> initial;
        for (const ModelRow& row : model.tables[t])
            initial.insert({t, row.id});
        std::set<Key> going = model.cascade(initial, {}, t);
        size_t sizes[2] = {tables[0]->size(), tables[1]->size()};
        handler_calls.clear();
        tables[t]->clear();
        // The cleared table's own rows are not listed.
        expect_handler_calls(1, going, initial, sizes, t);
        model.remove(going, {});
        return "clear " + std::to_string(t);
    }

    std::string set_link(size_t t)
    {
        std::vector<size_t> singles;
        for (size_t c = 0; c < num_link_cols; ++c) {
            if (!link_specs[t][c].is_list)
                singles.push_back(c);
        }
        size_t c = singles[rand(singles.size())];
        const LinkSpec& ls = link_specs[t][c];
        size_t r = rand(tables[t]->size());
        size_t target_size = tables[ls.target]->size();
        // An empty target table forces a null link and also avoids drawing from zero rows;
        // otherwise about one in four is null.
        size_t target = target_size == 0 || rand(4) == 0 ? npos : rand(target_size);
        ModelRow& row = model.tables[t][r];
        std::vector<int64_t> old = row.links[c];
        int64_t new_id = target == npos ? 0 : model.tables[ls.target][target].id;
        row.links[c].clear();
        if (target != npos)
            row.links[c].push_back(new_id);
        // Setting the link to the row it already points at breaks nothing, so it must not start a
        // cascade or call the handler.
        bool changed = old != row.links[c];
        std::vector<Key> broken;
        bool cascades = false;
        if (ls.strong && changed && !old.empty()) {
            broken.push_back({ls.target, old[0]});
            // Here the handler is expected only if some row would really go. A broken strong link
            // whose target has another holder outside the going rows causes no call.
            cascades = !model.cascade({}, broken, npos).empty();
        }
        removal({}, broken, {}, cascades, [&] { tables[t]->set_link(link_col(c), r, target); });
        return "set link " + std::to_string(t) + "." + std::to_string(c);
    }

    // A list of table t, from a held view sometimes.
    std::pair<LinkViewRef, ModelRow*> pick_list(size_t t, size_t& c)
    {
        // About one time in three a held view is tried, so that edits also go through accessors
        // that have lived through earlier steps. If it belongs to the other table or its row is
        // gone, a fresh list is picked below.
        if (!held_lists.empty() && rand(3) == 0) {
            HeldList& h = held_lists[rand(held_lists.size())];
            if (h.origin.first == t && model.exists(h.origin)) {
                c = h.col;
                // The pointer goes into the model's row vector, so it is valid only until rows
                // there are inserted, moved or removed. The edits finish with it before removal
                // changes the model.
                return {h.view, &model.tables[t][model.index_of(t, h.origin.second)]};
            }
        }
        std::vector<size_t> list_cols;
        for (size_t i = 0; i < num_link_cols; ++i) {
            if (link_specs[t][i].is_list)
                list_cols.push_back(i);
        }
        c = list_cols[rand(list_cols.size())];
        size_t r = rand(tables[t]->size());
        return {tables[t]->get_linklist_mutable(link_col(c), r), &model.tables[t][r]};
    }

    std::string list_edit(size_t t)
    {
        size_t c;
        auto [view, row] = pick_list(t, c);
        const LinkSpec& ls = link_specs[t][c];
        std::vector<int64_t>& list = row->links[c];
        Table& target = *tables[ls.target];
        size_t n = list.size();
        size_t choice = rand(100);
        std::string where = std::to_string(t) + "." + std::to_string(c);
        auto target_id = [&](size_t r) { return model.tables[ls.target][r].id; };

        // An empty list can only be inserted into. Past this branch the list has an entry, and as
        // nullify drops links to removed rows, the target table has a row too and the draws below
        // are valid.
        if (n == 0 || choice < 35) {
            if (target.size() == 0)
                return "nothing";
            size_t pos = rand(n + 1);
            size_t r = rand(target.size());
            view->insert(pos, r);
            list.insert(list.begin() + std::ptrdiff_t(pos), target_id(r));
            return "list insert " + where;
        }
        // Unlike set_link, the old target is listed as broken even when the new one is the same.
        // The model already has the entry back in place, so cascade finds a holder and nothing
        // goes.
        if (choice < 50) {
            size_t pos = rand(n);
            size_t r = rand(target.size());
            int64_t old = list[pos];
            list[pos] = target_id(r);
            std::vector<Key> broken;
            if (ls.strong)
                broken.push_back({ls.target, old});
            bool cascades = ls.strong && !model.cascade({}, broken, npos).empty();
            removal({}, broken, {}, cascades, [&] { view->set(pos, r); });
            return "list set " + where;
        }
        if (choice < 60) {
            size_t from = rand(n), to = rand(n);
            view->move(from, to);
            // As with rows, to counts after the entry has been taken out.
            int64_t v = list[from];
            list.erase(list.begin() + std::ptrdiff_t(from));
            list.insert(list.begin() + std::ptrdiff_t(to), v);
            return "list move " + where;
        }
        if (choice < 68) {
            size_t a = rand(n), b = rand(n);
            view->swap(a, b);
            std::swap(list[a], list[b]);
            return "list swap " + where;
        }
        if (choice < 85) {
            size_t pos = rand(n);
            int64_t old = list[pos];
            // The entry leaves the model first. If it stayed, its origin row would still count as
            // a holder and cascade would not collect the target.
            list.erase(list.begin() + std::ptrdiff_t(pos));
            std::vector<Key> broken;
            if (ls.strong)
                broken.push_back({ls.target, old});
            bool cascades = ls.strong && !model.cascade({}, broken, npos).empty();
            removal({}, broken, {}, cascades, [&] { view->remove(pos); });
            return "list remove " + where;
        }
        if (choice < 96) {
            std::vector<Key> broken;
            if (ls.strong) {
                // Repeated entries are harmless, as cascade only asks whether a row appears among
                // the broken ones.
                for (int64_t id : list)
                    broken.push_back({ls.target, id});
            }
            list.clear();
            bool cascades = ls.strong && !model.cascade({}, broken, npos).empty();
            removal({}, broken, {}, cascades, [&] { view->clear(); });
            return "list clear " + where;
        }
        std::set<Key> initial;
        // These rows go whatever the link strength, even if others hold them. The model's list is
        // not touched here, since nullify empties it when the targets are removed. In a list
        // within one table, the origin row may itself be among them.
        for (int64_t id : list)
            initial.insert({ls.target, id});
        removal(initial, {}, {}, true, [&] { view->remove_all_target_rows(); });
        return "remove all target rows " + where;
    }

    std::string hold()
    {
        size_t t = rand(2);
        // This table is drawn afresh, so the size test in random_step does not cover it.
        if (tables[t]->is_empty())
            return "nothing";
        size_t r = rand(tables[t]->size());
        Key k{t, model.tables[t][r].id};
        if (rand(2) == 0) {
            // Drops the oldest once seven are held, so there are never more than seven; the same
            // limit applies to lists.
            if (held_rows.size() > 6)
                held_rows.erase(held_rows.begin());
            held_rows.emplace_back(k, std::make_unique<Row>(tables[t].get(), r));
            return "hold row";
        }
        std::vector<size_t> list_cols;
        for (size_t i = 0; i < num_link_cols; ++i) {
            if (link_specs[t][i].is_list)
                list_cols.push_back(i);
        }
        size_t c = list_cols[rand(list_cols.size())];
        if (held_lists.size() > 6)
            held_lists.erase(held_lists.begin());
        held_lists.push_back({k, c, tables[t]->get_linklist_mutable(link_col(c), r)});
        return "hold list";
    }

    // --- Checks ---

    void check()
    {
        for (size_t t = 0; t < 2; ++t) {
            const Table& table = *tables[t];
            const auto& rows = model.tables[t];
            // The sizes must agree before anything else, since the loops below and check_backlinks
            // index the model by table position.
            ASSERT_EQ(table.size(), rows.size()) << "table " << t;
            for (size_t r = 0; r < rows.size(); ++r) {
                ASSERT_EQ(table.get_int(0, r), rows[r].id) << "table " << t << " row " << r;
                for (size_t c = 0; c < num_link_cols; ++c) {
                    const LinkSpec& ls = link_specs[t][c];
                    std::vector<size_t> expected;
                    // Identities are turned into current positions only here, so an operation that
                    // moved rows without renumbering the links to them shows up as a mismatch.
                    for (int64_t id : rows[r].links[c])
                        expected.push_back(model.index_of(ls.target, id));
                    std::vector<size_t> actual;
                    if (ls.is_list) {
                        ConstLinkViewRef view = table.get_linklist(link_col(c), r);
                        ASSERT_TRUE(view->is_attached());
                        ASSERT_EQ(view->get_origin_row_index(), r);
                        for (size_t i = 0; i < view->size(); ++i)
                            actual.push_back(view->get_target_row_index(i));
                    }
                    else if (table.get_link(link_col(c), r) != npos) {
                        // A null link adds nothing, so it compares equal to the model's empty
                        // vector.
                        actual.push_back(table.get_link(link_col(c), r));
                    }
                    ASSERT_EQ(actual, expected) << "table " << t << " row " << r << " column " << c;
                }
            }
        }
        check_backlinks();
        check_held();
    }

    void check_backlinks()
    {
        for (size_t u = 0; u < 2; ++u) {
            const Table& target = *tables[u];
            for (size_t x = 0; x < target.size(); ++x) {
                int64_t xid = model.tables[u][x].id;
                size_t all = 0, strong = 0;
                for (size_t t = 0; t < 2; ++t) {
                    for (size_t c = 0; c < num_link_cols; ++c) {
                        const LinkSpec& ls = link_specs[t][c];
                        if (ls.target != u)
                            continue;
                        // A multiset keeps repeats and ignores the order in which backlinks are
                        // returned. If row 2 has the list 5, 5, then row 5 must report two
                        // backlinks, both from row 2.
                        std::multiset<size_t> expected;
                        for (size_t o = 0; o < model.tables[t].size(); ++o) {
                            for (int64_t id : model.tables[t][o].links[c]) {
                                if (id == xid)
                                    expected.insert(o);
                            }
                        }
                        size_t n = target.get_backlink_count(x, *tables[t], link_col(c));
                        std::multiset<size_t> actual;
                        for (size_t i = 0; i < n; ++i)
                            actual.insert(target.get_backlink(x, *tables[t], link_col(c), i));
                        ASSERT_EQ(actual, expected) << "backlinks of " << u << "." << x << " from " << t << "."
                                                    << c;
                        all += n;
                        strong += ls.strong ? n : 0;
                    }
                }
                // The totals over all origin columns must match too: passing false counts every
                // link, and passing true only the strong ones.
                ASSERT_EQ(target.get_backlink_count(x, false), all);
                ASSERT_EQ(target.get_backlink_count(x, true), strong);
            }
        }
    }

    void check_held()
    {
        for (const auto& [key, row] : held_rows) {
            size_t r = model.index_of(key.first, key.second);
            // Entries for removed rows stay until newer ones push them out, so detachment is
            // tested again after later steps, when another row may occupy the old position.
            if (r == npos) {
                EXPECT_FALSE(row->is_attached());
                continue;
            }
            ASSERT_TRUE(row->is_attached());
            EXPECT_EQ(row->get_index(), r);
        }
        for (const HeldList& h : held_lists) {
            size_t r = model.index_of(h.origin.first, h.origin.second);
            if (r == npos) {
                EXPECT_FALSE(h.view->is_attached());
                EXPECT_EQ(h.view->size(), 0u);
                continue;
            }
            // Has to be an ASSERT, so that a detached view is not asked for its origin row.
            ASSERT_TRUE(h.view->is_attached());
            EXPECT_EQ(h.view->get_origin_row_index(), r);
            EXPECT_EQ(h.view->size(), model.tables[h.origin.first][r].links[h.col].size());
            // One accessor per list while it is held.
            EXPECT_EQ(tables[h.origin.first]->get_linklist_mutable(link_col(h.col), r), h.view);
        }
    }
};

TEST(TableLinksModel, RandomOperationsMatchAModelThatCountsStrongLinks)
{
    uint64_t seed = test::random_seed();
    for (uint64_t i = 0; i < 10; ++i) {
        SCOPED_TRACE("run " + std::to_string(i));
        // Each run starts from a new group and an empty model with its own seed, so a run does not
        // depend on what the earlier ones left behind.
        LinkModel m(seed + i);
        m.run(1000);
        if (::testing::Test::HasFailure())
            return;
    }
}

} // namespace
} // namespace tessel
