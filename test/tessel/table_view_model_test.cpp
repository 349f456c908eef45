// Views of every kind registered with two linked tables while random row
// changes, link edits, view clears, copies and moves run: after each step
// every view's entries are the model's remapping of the rows it listed, its
// sync state is what the changes imply, and a synced view equals a fresh
// fill.
#include <tessel/table_view.hpp>

#include <support/random_seed.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <tessel/group.hpp>
#include <tessel/link_view.hpp>
#include <tessel/table.hpp>

namespace tessel {
namespace {

// Applies weighted random operations to real tables and views and keeps a small record beside each
// live view to compare it with. step() picks one operation, which also corrects the records it
// affects; check() then compares the views with their records. Records name rows by id instead of
// row number, so insertions, swaps and moves need no correction, while a removal turns the id into
// gone. A sync overwrites the record with what the view lists, so sync_view() judges that fill by
// other means. Ids count up from 1 and do not reach gone.
constexpr uint64_t gone = uint64_t(-1);

// "t" {id, v: indexed}; "o" {id, l -> t, ll: list of t}; "u" {x}, which no
// view depends on. Every row carries an id that never changes.
class ViewModel {
public:
    // add_view() casts a number from 0 to 3 to this type, so a new kind needs that range widened
    // and a case in fresh(). The failure messages print the number.
    enum Kind { list, sorted_list, backlinks, distinct };

    // What the model believes about one view. A distinct view has no source row, so test kind
    // before using source_id.
    struct ModelView {
        Kind kind;
        std::unique_ptr<TableViewBase> view;
        uint64_t source_id;         // the o row of a list, the t row of backlinks
        std::vector<uint64_t> ids;  // listed rows by id; gone for detached
        // Starts true because fresh() hands over views that are already filled.
        bool expect_in_sync = true;
        // Set by sync_view() once the view was filled after its source row went. From then on
        // sources_changed() leaves the expectation at true.
        bool source_gone_synced = false;
    };

    // The column order is relied on below by number: id is 0 in both t and o, v is 1 in t, l is 1
    // and ll is 2 in o. Rows come before views, because a view of a list or of backlinks has to
    // pick an existing row as its source.
    explicit ViewModel(uint64_t seed)
        : m_rng(seed)
    {
        t->add_column(type_Int, "id");
        t->add_column(type_Int, "v");
        t->add_search_index(1);
        o->add_column(type_Int, "id");
        o->add_column_link(type_Link, "l", *t);
        o->add_column_link(type_LinkList, "ll", *t);
        u->add_column(type_Int, "x");
        for (int i = 0; i < 6; ++i)
            insert_row(*t, t->size());
        for (int i = 0; i < 4; ++i)
            insert_row(*o, o->size());
        for (int i = 0; i < 3; ++i)
            add_view();
    }

    void step()
    {
        // The limits are cumulative percentages: 0 to 29 changes rows, 30 to 49 links, and so on,
        // with 88 to 99 left for a sync. A drop drawn while one view remains falls through to a
        // sync, so m_views stays non-empty for the picks that use size() - 1.
        size_t what = pick(0, 99);
        if (what < 30)
            change_rows(pick(0, 1) == 0 ? *t : *o);
        else if (what < 50)
            change_links();
        else if (what < 56)
            change_values();
        else if (what < 62)
            change_unrelated();
        else if (what < 70)
            clear_view();
        else if (what < 80)
            copy_or_move_view();
        else if (what < 85)
            add_view();
        else if (what < 88 && m_views.size() > 1)
            drop_view();
        else
            sync_view();
    }

    void check()
    {
        for (size_t i = 0; i < m_views.size(); ++i) {
            ModelView& mv = m_views[i];
            SCOPED_TRACE("view " + std::to_string(i) + " kind " + std::to_string(mv.kind) + " after" + trace);
            Table& rows = rows_table(mv.kind);
            ASSERT_TRUE(mv.view->is_attached());
            ASSERT_EQ(mv.view->size(), mv.ids.size());
            size_t num_detached = 0;
            // The whole list read at once, as listeners copy it.
            std::vector<size_t> listed{12345};
            // The vector starts with a stray element, so a get_rows() that appended instead of
            // replacing would fail the size check.
            mv.view->get_rows(listed);
            ASSERT_EQ(listed.size(), mv.ids.size());
            for (size_t p = 0; p < mv.ids.size(); ++p) {
                // Ids become row numbers at this moment, which is how the model follows
                // renumbering. If id 7 was at row 2 and a row went in at 0, the scan finds it at
                // row 3, and the view must say 3 too.
                size_t expected = mv.ids[p] == gone ? npos : row_of(rows, mv.ids[p]);
                num_detached += expected == npos;
                ASSERT_EQ(mv.view->get_source_ndx(p), expected) << "position " << p;
                ASSERT_EQ(listed[p], expected) << "position " << p;
            }
            ASSERT_EQ(mv.view->get_detached_count(), num_detached);
            ASSERT_EQ(mv.view->is_in_sync(), mv.expect_in_sync);
        }
    }

    std::string trace;

private:
    std::mt19937_64 m_rng;
    // Must stay above t, o and u: members are built in declaration order, and their initialisers
    // call add_table() on this group. In destruction the views in m_views go before the group
    // does.
    Group m_group;
    // One counter serves both tables and is not wound back, so a removed id cannot match a later
    // row.
    uint64_t m_next_id = 1;
    std::vector<ModelView> m_views;

public:
    TableRef t = m_group.add_table("t");
    TableRef o = m_group.add_table("o");
    TableRef u = m_group.add_table("u");

private:
    // Both ends are included. Callers must rule out an empty range first, since size() - 1 wraps
    // around when the size is 0.
    size_t pick(size_t lo, size_t hi)
    {
        return std::uniform_int_distribution<size_t>(lo, hi)(m_rng);
    }

    // The table whose rows the view lists, which differs from the table of its source row:
    // backlinks of a t row are rows of o, and a list owned by an o row holds rows of t.
    Table& rows_table(Kind kind)
    {
        return kind == backlinks ? *o : *t;
    }

    // Scans the id column from the top. The npos for a missing id is also how fresh() and
    // sync_view() learn that a source row is gone.
    size_t row_of(Table& table, uint64_t id)
    {
        for (size_t r = 0; r < table.size(); ++r) {
            if (uint64_t(table.get_int(0, r)) == id)
                return r;
        }
        return npos;
    }

    uint64_t id_at(Table& table, size_t row)
    {
        return uint64_t(table.get_int(0, row));
    }

    // A change to either linked table moves every view's source on, except
    // that of a view whose link list or backlink row is gone and which has
    // been filled since.
    void sources_changed()
    {
        for (ModelView& mv : m_views) {
            if (!mv.source_gone_synced)
                mv.expect_in_sync = false;
        }
    }

    // The id is set at once, as the model can find a row only through it. Values of v are drawn
    // from 0 to 3 so that ties in the sort and repeats for the distinct view are frequent.
    void insert_row(Table& table, size_t row)
    {
        table.insert_empty_row(row);
        table.set_int(0, row, int64_t(m_next_id++));
        if (&table == t.get())
            table.set_int(1, row, int64_t(pick(0, 3)));
    }

    // Marks the entries in place and keeps their positions, as a view's size does not shrink until
    // its next fill. Both tables draw ids from one counter, so skipping views of the other table
    // saves a search and does not affect the result.
    void forget_rows(Table& table, const std::vector<uint64_t>& removed_ids)
    {
        for (ModelView& mv : m_views) {
            if (&rows_table(mv.kind) != &table)
                continue;
            for (uint64_t& id : mv.ids) {
                if (std::find(removed_ids.begin(), removed_ids.end(), id) != removed_ids.end())
                    id = gone;
            }
        }
    }

    void change_rows(Table& table)
    {
        size_t n = table.size();
        size_t what = pick(0, 9);
        // With fewer than two rows the step is an insertion whatever was drawn, so the branches
        // below may rely on n - 2 not wrapping. It also refills a table after a clear.
        if (what < 3 || n < 2) {
            size_t row = pick(0, n);
            trace = " insert " + std::to_string(row);
            insert_row(table, row);
        }
        else if (what < 5) {
            size_t row = pick(0, n - 1);
            bool last_over = pick(0, 1) == 1;
            trace = std::string(last_over ? " move_last_over " : " remove ") + std::to_string(row);
            // Read before the row goes; afterwards this row number names another row or none.
            uint64_t id = id_at(table, row);
            table.erase_row(row, last_over);
            forget_rows(table, {id});
        }
        else if (what < 7) {
            size_t a = pick(0, n - 1);
            size_t b = pick(0, n - 2);
            // Draws b from the rows other than a without retrying. With n = 4 and a = 1, the draws
            // 0, 1, 2 become 0, 2, 3.
            if (b >= a)
                ++b;
            trace = " swap " + std::to_string(a) + " " + std::to_string(b);
            table.swap_rows(a, b);
        }
        else if (what < 9) {
            size_t from = pick(0, n - 1);
            size_t to = pick(0, n - 2);
            if (to >= from)
                ++to;
            trace = " move " + std::to_string(from) + " " + std::to_string(to);
            table.move_row(from, to);
        }
        else {
            trace = " clear";
            std::vector<uint64_t> ids;
            for (size_t r = 0; r < n; ++r)
                ids.push_back(id_at(table, r));
            table.clear();
            forget_rows(table, ids);
        }
        // Applies to views over either table, whichever one changed, because the two are linked.
        sources_changed();
    }

    void change_links()
    {
        if (o->size() == 0 || t->size() == 0)
            return;
        size_t row = pick(0, o->size() - 1);
        LinkViewRef list = o->get_linklist_mutable(2, row);
        size_t what = pick(0, 5);
        // An empty list gets an insertion whatever was drawn, so the removal below has an entry to
        // pick.
        if (what < 2 || list->size() == 0) {
            size_t target = pick(0, t->size() - 1);
            size_t pos = pick(0, list->size());
            trace = " link insert " + std::to_string(row) + " " + std::to_string(pos);
            list->insert(pos, target);
        }
        else if (what < 3) {
            trace = " link remove " + std::to_string(row);
            list->remove(pick(0, list->size() - 1));
        }
        else {
            size_t old = o->get_link(1, row);
            size_t target = pick(0, t->size() - 1);
            // Setting the target the link already has is skipped, because the end of this method
            // expects the views to fall out of sync.
            if (target == old)
                return;
            trace = " set_link " + std::to_string(row) + " " + std::to_string(target);
            o->set_link(1, row, target);
        }
        sources_changed();
    }

    void change_values()
    {
        if (t->size() == 0)
            return;
        size_t row = pick(0, t->size() - 1);
        int64_t value = int64_t(pick(0, 3));
        // An equal value is skipped for the same reason as an equal link. A real change leaves the
        // recorded ids alone: a sorted view keeps its old order until it is synced.
        if (t->get_int(1, row) == value)
            return;
        trace = " set v " + std::to_string(row);
        t->set_int(1, row, value);
        sources_changed();
    }

    void change_unrelated()
    {
        // There is no call to sources_changed() here, so check() demands that views in sync stay
        // in sync.
        trace = " unrelated";
        u->add_empty_row();
    }

    void clear_view()
    {
        std::vector<size_t> candidates;
        for (size_t i = 0; i < m_views.size(); ++i) {
            // Distinct views are held as ConstTableView, so the cast to TableView further down
            // would be wrong for them.
            if (m_views[i].kind != distinct)
                candidates.push_back(i);
        }
        if (candidates.empty())
            return;
        ModelView& mv = m_views[candidates[pick(0, candidates.size() - 1)]];
        bool last_over = pick(0, 1) == 1;
        trace = std::string(" view clear") + (last_over ? " move_last_over" : " ordered");
        std::vector<uint64_t> removed;
        // Collected before the clear, while the record still lists the rows. A list may name a row
        // twice, but the row goes once; gone entries have no row left to remove.
        for (uint64_t id : mv.ids) {
            if (id != gone && std::find(removed.begin(), removed.end(), id) == removed.end())
                removed.push_back(id);
        }
        static_cast<TableView&>(*mv.view).clear(last_over ? RowRemovalMode::move_last_over : RowRemovalMode::ordered);
        Table& table = rows_table(mv.kind);
        mv.ids.clear();
        // Without a removed row no table changed, so the other views keep their state.
        if (removed.empty())
            return;
        // The cleared view hears nothing of its own removals; the others do.
        forget_rows(table, removed);
        bool was_in_sync = mv.expect_in_sync;
        sources_changed();
        // Undoes what sources_changed() did to this one view: if it was in sync before the clear,
        // it still must be, with no rows.
        mv.expect_in_sync = was_in_sync;
    }

    void copy_or_move_view()
    {
        ModelView& mv = m_views[pick(0, m_views.size() - 1)];
        size_t how = pick(0, 3);
        trace = " view copy " + std::to_string(how);
        std::unique_ptr<TableViewBase> next;
        // The record is left untouched, so the next check() requires the replacement to list the
        // same rows and give the same sync answer as the view it came from.
        if (mv.kind == distinct) {
            auto& view = static_cast<ConstTableView&>(*mv.view);
            if (how == 0) {
                next = view.clone();
            }
            else if (how == 1) {
                next = std::make_unique<ConstTableView>(std::move(view));
            }
            else {
                // The target is already a filled view of its own, so the assignment has to replace
                // existing rows and an existing tie to the table. The other kinds assign to an
                // empty default view.
                auto target = std::make_unique<ConstTableView>(t->get_distinct_view(1));
                if (how == 2)
                    *target = std::move(view);
                else
                    *target = view;
                next = std::move(target);
            }
        }
        else {
            auto& view = static_cast<TableView&>(*mv.view);
            if (how == 0) {
                next = view.clone();
            }
            else if (how == 1) {
                next = std::make_unique<TableView>(std::move(view));
            }
            else {
                auto target = std::make_unique<TableView>();
                if (how == 2)
                    *target = std::move(view);
                else
                    *target = view;
                next = std::move(target);
            }
        }
        // Destroys the source after the replacement was built from it, so later checks show that
        // the replacement does not lean on it.
        mv.view = std::move(next);
    }

    void add_view()
    {
        ModelView mv;
        mv.kind = Kind(pick(0, 3));
        // A kind that needs a source row turns into distinct when its table is empty, before a row
        // is picked.
        if (mv.kind == backlinks && t->size() == 0)
            mv.kind = distinct;
        if ((mv.kind == list || mv.kind == sorted_list) && o->size() == 0)
            mv.kind = distinct;
        if (mv.kind == backlinks)
            mv.source_id = id_at(*t, pick(0, t->size() - 1));
        else if (mv.kind != distinct)
            mv.source_id = id_at(*o, pick(0, o->size() - 1));
        trace = " add view " + std::to_string(mv.kind);
        mv.view = fresh(mv);
        // The first record is copied from the view itself; whether a fill is right is judged in
        // sync_view().
        for (size_t p = 0; p < mv.view->size(); ++p)
            mv.ids.push_back(id_at(rows_table(mv.kind), mv.view->get_source_ndx(p)));
        m_views.push_back(std::move(mv));
    }

    void drop_view()
    {
        trace = " drop view";
        m_views.erase(m_views.begin() + std::ptrdiff_t(pick(0, m_views.size() - 1)));
    }

    // The view as it would be made now, filled.
    std::unique_ptr<TableViewBase> fresh(const ModelView& mv)
    {
        switch (mv.kind) {
            case list:
            case sorted_list: {
                size_t row = row_of(*o, mv.source_id);
                // With the owning row gone, a detached list stands in, and the view made from it
                // fills to nothing.
                LinkViewRef links = row == npos ? LinkView::make_detached() : o->get_linklist_mutable(2, row);
                auto view = std::make_unique<TableView>(t.get(), links);
                if (mv.kind == sorted_list) {
                    ViewDescriptorChain chain;
                    // Sorts by v, descending, and keeps four rows. This branch has no resync()
                    // because apply_descriptors() fills the view.
                    chain.append_sort(SortDescriptor(*t, {{1}}, {false}));
                    chain.append_limit(LimitDescriptor(4));
                    view->apply_descriptors(chain);
                }
                else {
                    view->resync();
                }
                return view;
            }
            case backlinks: {
                size_t row = row_of(*t, mv.source_id);
                if (row == npos) {
                    // A backlink view of a row that went is empty.
                    return std::make_unique<TableView>();
                }
                return std::make_unique<TableView>(t->get_backlink_view(row, o.get(), 1));
            }
            case distinct:
                return std::make_unique<ConstTableView>(t->get_distinct_view(1));
        }
        return nullptr;
    }

    // Syncs one view, rewrites its record from the result, and then compares the fill with a newly
    // made view and with plain loops over the tables. Without those comparisons a wrong fill would
    // simply become the new record.
    void sync_view()
    {
        ModelView& mv = m_views[pick(0, m_views.size() - 1)];
        trace = " sync " + std::to_string(mv.kind);
        mv.view->sync_if_needed();
        mv.expect_in_sync = true;
        bool source_gone = mv.kind == list || mv.kind == sorted_list ? row_of(*o, mv.source_id) == npos
                           : mv.kind == backlinks                 ? row_of(*t, mv.source_id) == npos
                                                                  : false;
        mv.source_gone_synced = source_gone;
        mv.ids.clear();
        for (size_t p = 0; p < mv.view->size(); ++p)
            mv.ids.push_back(id_at(rows_table(mv.kind), mv.view->get_source_ndx(p)));

        // The same as a fresh fill, and right by a naive reading.
        std::unique_ptr<TableViewBase> reference = fresh(mv);
        ASSERT_EQ(mv.view->size(), reference->size());
        for (size_t p = 0; p < reference->size(); ++p)
            ASSERT_EQ(mv.view->get_source_ndx(p), reference->get_source_ndx(p));
        ASSERT_EQ(mv.view->get_detached_count(), 0u);
        if (source_gone) {
            ASSERT_EQ(mv.view->size(), 0u);
            // A missing source has the fixed version npos. The return is needed because
            // check_naively() looks the source row up and expects to find it.
            ASSERT_EQ(mv.view->source_version(), uint64_t(npos));
            return;
        }
        check_naively(mv);
    }

    void check_naively(const ModelView& mv)
    {
        std::vector<size_t> rows;
        for (size_t p = 0; p < mv.view->size(); ++p)
            rows.push_back(mv.view->get_source_ndx(p));
        if (mv.kind == backlinks) {
            size_t target = row_of(*t, mv.source_id);
            std::vector<size_t> expected;
            for (size_t r = 0; r < o->size(); ++r) {
                if (o->get_link(1, r) == target)
                    expected.push_back(r);
            }
            // Backlinks come in no promised row order, while expected was gathered in ascending
            // order.
            std::sort(rows.begin(), rows.end());
            ASSERT_EQ(rows, expected);
        }
        else if (mv.kind == distinct) {
            std::vector<int64_t> values;
            for (size_t r = 0; r < t->size(); ++r)
                values.push_back(t->get_int(1, r));
            std::vector<int64_t> unique = values;
            std::sort(unique.begin(), unique.end());
            unique.erase(std::unique(unique.begin(), unique.end()), unique.end());
            std::vector<int64_t> listed;
            for (size_t r : rows) {
                // With values 2 0 2 1, rows 0, 1 and 3 pass. Row 2 would fail, because the search
                // for its value 2 stops at row 0.
                listed.push_back(values[r]);
                // The lowest row holding its value.
                ASSERT_EQ(size_t(std::find(values.begin(), values.end(), values[r]) - values.begin()), r);
            }
            std::sort(listed.begin(), listed.end());
            ASSERT_EQ(listed, unique);
        }
        else {
            LinkViewRef links = o->get_linklist_mutable(2, row_of(*o, mv.source_id));
            std::vector<size_t> expected;
            for (size_t i = 0; i < links->size(); ++i)
                expected.push_back(links->get_target_row_index(i));
            if (mv.kind == sorted_list) {
                // Must be stable: rows with equal v keep their list order, and that decides which
                // of them survive the cut to four.
                std::stable_sort(expected.begin(), expected.end(),
                                 [&](size_t a, size_t b) { return t->get_int(1, a) > t->get_int(1, b); });
                if (expected.size() > 4)
                    expected.resize(4);
            }
            ASSERT_EQ(rows, expected);
        }
    }
};

TEST(TableViewModel, ViewsFollowRandomChangesAndRefillToFreshFills)
{
    uint64_t seed = test::random_seed();
    for (int run = 0; run < 12; ++run) {
        // One number fixes the whole test, while the runs still differ: run 3 uses seed + 3.
        ViewModel model(seed + uint64_t(run));
        model.check();
        for (int step = 0; step < 400; ++step) {
            model.step();
            SCOPED_TRACE("run " + std::to_string(run) + " step " + std::to_string(step));
            model.check();
            // A fatal assertion inside step() or check() returns from that method alone, so the
            // loop has to ask, or later steps would go on from a broken state.
            if (::testing::Test::HasFatalFailure())
                return;
        }
    }
}

} // namespace
} // namespace tessel
