/*
 * Makes random edits to a group and tests whether long-lived accessors still read correctly after
 * the group changes version. Changes::create lays down the schema once; after that a call to run
 * makes one small random step and notes in moved and merged the row keys whose accessors need
 * special treatment. Held keeps tables, rows, lists, subtables and views, paired with an id or key
 * that does not depend on position. Its checks render both the held objects and a freshly read
 * group to text and compare the two. Literal column numbers throughout rest on the column order in
 * create.
 */
#ifndef TESSEL_TEST_SUPPORT_RANDOM_CHANGES_HPP
#define TESSEL_TEST_SUPPORT_RANDOM_CHANGES_HPP

// Random changes of every kind a transaction log records, and the accessors a
// session holds across its moves, each compared with a fresh read of the
// same version.
//
// Tables "a" and "b" stay; "c<id>" tables (renamed "r<id>") come and go, with
// a link column to "a" now and then. Rows carry unique keys in "key"; extra
// columns "e<n>" are inserted after the columns that views
// sort and query by, or anywhere in "c" tables.

#include <tessel/descriptor.hpp>
#include <tessel/exceptions.hpp>
#include <tessel/group.hpp>
#include <tessel/link_view.hpp>
#include <tessel/query.hpp>
#include <tessel/row.hpp>
#include <tessel/sort_descriptor.hpp>
#include <tessel/table.hpp>
#include <tessel/table_view.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace tessel::test {

// Reads the number after the first letter, so "c12" and "r12" both give 12 and a rename keeps the
// id. The negative ids let callers test id < 0 for the two fixed tables. Other names need a number
// from the second character on, or std::stoi throws.
inline int table_id(StringData name)
{
    if (name == "a")
        return -1;
    if (name == "b")
        return -2;
    return std::stoi(std::string(name.data() + 1, name.size() - 1));
}

// Searches by id rather than by name, so a table is still found after a rename. A null ref means
// that no table has the id, which check takes to mean the table was removed.
inline TableRef find_table(Group& g, int id)
{
    for (size_t i = 0; i < g.size(); ++i) {
        if (table_id(g.get_table_name(i)) == id)
            return g.get_table(i);
    }
    return TableRef();
}

// Relies on "key" being present: create and the table-adding case of run both add it as the first
// column.
inline size_t key_col(const Table& t)
{
    return t.get_column_index("key");
}

// Renders links by the key of the target row, not by its index: a link to row 3 whose key is 41
// gives "->41". The text therefore shows which row is meant even where positions differ.
inline std::string render_cell(Table& t, size_t col, size_t row)
{
    std::ostringstream out;
    // Nulls are caught before the typed getters, so a null string gives null while an empty one
    // gives a pair of quotes.
    if (t.is_nullable(col) && t.is_null(col, row))
        return "null";
    switch (t.get_column_type(col)) {
        case type_Int:
            out << t.get_int(col, row);
            break;
        case type_String:
            out << '"' << std::string(t.get_string(col, row)) << '"';
            break;
        case type_Double:
            out << t.get_double(col, row);
            break;
        case type_Timestamp: {
            Timestamp ts = t.get_timestamp(col, row);
            out << ts.get_seconds() << "." << ts.get_nanoseconds();
            break;
        }
        case type_Binary: {
            BinaryData bin = t.get_binary(col, row);
            // Size and hash stand in for the bytes, which keeps failure messages short. Equal
            // bytes hash equally within one process, and that is enough for comparing two
            // renderings.
            out << "bin" << bin.size() << ":" << std::hash<std::string>()(std::string(bin.data(), bin.size()));
            break;
        }
        case type_Link: {
            size_t target = t.get_link(col, row);
            Table& to = *t.get_link_target_table_ptr(col);
            // A null link reads as npos, which is no row index, so it must be handled before the
            // key lookup.
            if (target == npos)
                out << "->null";
            else
                out << "->" << to.get_int(key_col(to), target);
            break;
        }
        case type_LinkList: {
            ConstLinkViewRef list = t.get_linklist(col, row);
            const Table& to = list->get_target_table();
            out << "[";
            for (size_t i = 0; i < list->size(); ++i)
                out << to.get_int(key_col(to), list->get_target_row_index(i)) << ",";
            out << "]";
            break;
        }
        case type_Table: {
            // Column 0 is read as an integer, which fits the single column "x" that create gives
            // the subtables.
            TableRef sub = t.get_subtable(col, row);
            out << "{";
            for (size_t i = 0; i < sub->size(); ++i)
                out << sub->get_int(0, i) << ",";
            out << "}";
            break;
        }
        default:
            out << "?";
    }
    return out.str();
}

// Columns by name, in name order, so that column order does not matter.
inline std::string render_row(Table& t, size_t row)
{
    // The name is the map key, so two columns of the same name would leave just one cell. Extra
    // columns avoid this by taking their number from next_id.
    std::map<std::string, std::string> cells;
    for (size_t c = 0; c < t.get_column_count(); ++c)
        cells[std::string(t.get_column_name(c))] = render_cell(t, c, row);
    std::string out;
    for (auto& cell : cells)
        out += cell.first + "=" + cell.second + " ";
    return out;
}

// Starts with the table name and keeps rows in table order, so a missed rename or a wrong row
// order shows up as a difference.
inline std::string render_table(Table& t)
{
    std::string out = std::string(t.get_name()) + ":\n";
    for (size_t i = 0; i < t.size(); ++i)
        out += render_row(t, i) + "\n";
    return out;
}

// Gives "4,7," for two rows holding 4 and 7, the same text render_cell puts between its braces.
inline std::string render_sub(Table& sub)
{
    std::string out;
    for (size_t i = 0; i < sub.size(); ++i)
        out += std::to_string(sub.get_int(0, i)) + ",";
    return out;
}

// Lists row keys in view order. A row that the view still holds but the table has lost becomes
// "x", so keys 5 and 9 around a detached row give "5,x,9,". Attachment is tested first because a
// detached entry has no source row to read.
inline std::string render_view(TableViewBase& v)
{
    std::string out;
    Table& t = *v.get_parent();
    for (size_t i = 0; i < v.size(); ++i) {
        if (v.is_row_attached(i))
            out += std::to_string(t.get_int(key_col(t), v.get_source_ndx(i))) + ",";
        else
            out += "x,";
    }
    return out;
}

// Random changes drawn from every kind the log records.
struct Changes {
    // The generator and both counters belong to the caller and must outlive this object. Sharing
    // the counters keeps keys and ids unique across several Changes.
    std::mt19937_64& rng;
    int64_t& next_key;
    // One counter serves tables and extra columns alike, so table "c4" may be followed by column
    // "e5".
    int& next_id;
    // Rows of "a" moved by move_row: a replayed move detaches the link-list
    // and subtable accessors of the moved row.
    std::set<int64_t> moved;
    // Rows of "a" merged into another by set_string_unique. The writing
    // session's accessors of such a row name the row that won from then on,
    // through its commit and its rollback alike; the log records only the
    // removal, so a session that replays it detaches them.
    std::set<int64_t> merged;

    // Draws from 0 to n - 1. For n == 0 it returns 0 without a draw, which avoids the modulo by
    // zero, but that 0 is not a usable index: callers test the size before they use it.
    size_t rnd(size_t n)
    {
        return n == 0 ? 0 : size_t(rng() % n);
    }
    // True about once in n draws; an n of 1 or 0 gives true.
    bool one_in(size_t n)
    {
        return rnd(n) == 0;
    }

    // Call once, before run, on a group that has neither table. The order of the columns is a
    // contract: other code addresses "a" as 0 key, 1 v, 2 s, 3 u, 4 l, 5 ll and 6 sub, so a new
    // column belongs at the end, with a_fixed raised to match.
    static void create(Group& g)
    {
        // Both tables are made before their columns, since "a" links to "b" and "b" links back to
        // "a".
        TableRef a = g.add_table("a");
        TableRef b = g.add_table("b");
        a->add_column(type_Int, "key");
        a->add_column(type_Int, "v");
        a->add_column(type_String, "s", true);
        a->add_column(type_String, "u");
        // Column 3 is the one that set_string_unique writes and the distinct view reads.
        a->add_search_index(3);
        a->add_column_link(type_Link, "l", *b);
        a->add_column_link(type_LinkList, "ll", *b);
        // add_column fills in this descriptor, through which the subtables' own column is then
        // declared.
        DescriptorRef sub;
        a->add_column(type_Table, "sub", false, &sub);
        sub->add_column(type_Int, "x");
        a->add_column(type_Double, "d");
        a->add_column(type_Timestamp, "ts", true);
        a->add_column(type_Binary, "bin", true);
        b->add_column(type_Int, "key");
        b->add_column(type_Int, "v");
        b->add_column_link(type_Link, "back", *a);
    }
    // Column counts as create leaves them: 0 to 9 in "a" and 0 to 2 in "b". Extra columns are
    // inserted and removed from these positions on, so the literal column numbers stay valid.
    static constexpr size_t a_fixed = 10;
    static constexpr size_t b_fixed = 3;

    // Tables by kind: 0 "a", 1 "b", 2 any other.
    TableRef pick_table(Group& g)
    {
        // Kinds 0 and 1 name "a" and "b", and 2 to 4 any other table. With just the two fixed
        // tables, even kinds fall back to "a" and odd ones to "b", so kind 3 gives "b".
        size_t kind = rnd(5);
        if (kind < 2 || g.size() == 2)
            return g.get_table(kind % 2 == 0 ? "a" : "b");
        TableRef t;
        // Redraws until the table is not a fixed one. This ends because the group holds more than
        // "a" and "b" here.
        do {
            t = g.get_table(rnd(g.size()));
        } while (table_id(t->get_name()) < 0);
        return t;
    }

    // A new row must pass through here, or get its key in another way, before the next lookup:
    // find_key and the held entries depend on keys being unique.
    void new_row(Table& t, size_t row)
    {
        t.set_int(key_col(t), row, next_key++);
    }

    // Makes at most a few related writes per call, and none when the drawn case does not fit, for
    // example a removal from an empty table. The caller needs a group in a writable state that
    // create has set up.
    void run(Group& g)
    {
        TableRef t = pick_table(g);
        int id = table_id(t->get_name());
        size_t n = t->size();
        // Is 0 for an empty table, so the cases below test n or the size before they use r.
        size_t r = rnd(n);
        TableRef a = g.get_table("a");
        TableRef b = g.get_table("b");
        switch (rnd(20)) {
            case 0:
            case 1: {
                // n + 1 positions, so the row can also land after the last one.
                size_t at = rnd(n + 1);
                t->insert_empty_row(at);
                new_row(*t, at);
                return;
            }
            case 2:
                // Rows of "b" get their key in the same call that adds them, while other tables
                // add an empty row and then set the key.
                if (id == -2)
                    b->add_row_with_key(key_col(*b), next_key++);
                else
                    new_row(*t, t->add_empty_row());
                return;
            case 3:
                if (n != 0)
                    t->remove(r);
                return;
            case 4:
                if (n != 0)
                    t->move_last_over(r);
                return;
            case 5: {
                size_t other = rnd(n);
                if (n > 1 && other != r) {
                    if (one_in(2)) {
                        t->swap_rows(r, other);
                    }
                    else {
                        // The key is read before the move, because afterwards index r no longer
                        // names this row. Swaps are not recorded, so check grants them no
                        // exception.
                        if (id == -1)
                            moved.insert(t->get_int(0, r));
                        t->move_row(r, other);
                    }
                }
                return;
            }
            case 6:
                // The "v" column exists in the two fixed tables alone. Values from -3 to 6 and
                // steps from -2 to 2 lie on both sides of zero, so rows enter and leave the query
                // view, which selects v above 0.
                if (n != 0 && id < 0) {
                    size_t v = t->get_column_index("v");
                    if (one_in(3))
                        t->add_int(v, r, int64_t(rnd(5)) - 2);
                    else
                        t->set_int(v, r, int64_t(rnd(10)) - 3, one_in(4));
                }
                return;
            case 7:
                // Works on "a" whatever table was picked, since the typed columns are there.
                if (a->size() != 0) {
                    size_t row = rnd(a->size());
                    switch (rnd(6)) {
                        case 0: {
                            // Now and then long enough for a medium or big
                            // leaf, which a rollback turns back.
                            std::string text = one_in(4) ? std::string(16 + rnd(60), char('a' + rnd(26)))
                                                         : "s" + std::to_string(rnd(9));
                            // Long texts have 16 to 75 characters and short ones run from "s0" to
                            // "s8"; one write in three stores null instead.
                            a->set_string(2, row, one_in(3) ? StringData() : StringData(text));
                            break;
                        }
                        case 1:
                            // Substring edits need an existing string, so null cells are skipped;
                            // the removal below also needs at least one character.
                            if (!a->is_null(2, row))
                                a->insert_substring(2, row, 0, "p");
                            break;
                        case 2:
                            if (!a->is_null(2, row) && a->get_string(2, row).size() > 0)
                                a->remove_substring(2, row, 0, 1);
                            break;
                        case 3:
                            a->set_double(a->get_column_index("d"), row, double(rnd(100)) / 4);
                            break;
                        case 4:
                            a->set_timestamp(a->get_column_index("ts"), row, Timestamp(int64_t(rnd(100)), 7));
                            break;
                        case 5: {
                            std::string bytes(rnd(one_in(4) ? 100 : 20), char('0' + rnd(10)));
                            a->set_binary(a->get_column_index("bin"), row, BinaryData(bytes.data(), bytes.size()));
                            break;
                        }
                    }
                }
                return;
            case 8:
                if (a->size() != 0) {
                    // A value another row holds merges this row away.
                    std::vector<int64_t> keys;
                    // The keys are noted before the write, as a merge takes a row away and its key
                    // can no longer be read afterwards.
                    for (size_t i = 0; i < a->size(); ++i)
                        keys.push_back(a->get_int(0, i));
                    try {
                        // Four possible values, "u0" to "u3", make collisions frequent as soon as
                        // "a" has a few rows.
                        a->set_string_unique(3, rnd(a->size()), "u" + std::to_string(rnd(4)));
                        // A key that was there before and is now gone belongs to the merged row.
                        // If the write throws, this loop is skipped and merged stays as it was.
                        for (int64_t key : keys) {
                            if (a->find_first_int(0, key) == npos)
                                merged.insert(key);
                        }
                    }
                    catch (const LogicError&) {
                        // Rows with links in lists cannot be merged.
                    }
                }
                return;
            case 9:
                // npos clears the link. It is drawn one time in four, and is also used when the
                // other table is empty and offers no row to point at.
                if (a->size() != 0)
                    a->set_link(4, rnd(a->size()), one_in(4) || b->size() == 0 ? npos : rnd(b->size()));
                if (b->size() != 0)
                    b->set_link(2, rnd(b->size()), one_in(4) || a->size() == 0 ? npos : rnd(a->size()));
                if (one_in(8))
                    a->set_link_type(4, a->get_link_type(4) == link_Weak ? link_Strong : link_Weak);
                return;
            case 10:
            case 11:
                if (a->size() != 0) {
                    // Sizes are read once, before the edit, and bound the draws below: ls + 1
                    // insert positions allow appending, while set and remove need an entry to act
                    // on.
                    LinkViewRef list = a->get_linklist_mutable(5, rnd(a->size()));
                    size_t ls = list->size();
                    size_t bs = b->size();
                    switch (rnd(7)) {
                        case 0:
                        case 1:
                            if (bs != 0)
                                list->insert(rnd(ls + 1), rnd(bs));
                            break;
                        case 2:
                            if (bs != 0 && ls != 0)
                                list->set(rnd(ls), rnd(bs));
                            break;
                        case 3:
                            // Both positions are drawn independently and may coincide, so moves
                            // and swaps of an entry with itself occur too.
                            if (ls > 1)
                                list->move(rnd(ls), rnd(ls));
                            break;
                        case 4:
                            if (ls > 1)
                                list->swap(rnd(ls), rnd(ls));
                            break;
                        case 5:
                            if (ls != 0)
                                list->remove(rnd(ls));
                            break;
                        case 6:
                            if (one_in(3))
                                list->clear();
                            break;
                    }
                }
                return;
            case 12:
                if (a->size() != 0) {
                    TableRef sub = a->get_subtable(6, rnd(a->size()));
                    // Clears one time in five and otherwise appends a row, so subtables grow to
                    // about a handful of rows between clears.
                    if (one_in(5)) {
                        sub->clear();
                    }
                    else {
                        size_t row = sub->add_empty_row();
                        sub->set_int(0, row, int64_t(rnd(100)));
                    }
                }
                return;
            case 13:
                if (one_in(6))
                    t->clear();
                return;
            case 14:
            case 15: {
                // Extra columns after the fixed ones of "a" and "b".
                size_t first = id == -1 ? a_fixed : id == -2 ? b_fixed : 1;
                size_t count = t->get_column_count();
                // Ranges over the extra columns plus one position past the end. For "a" with two
                // extras, count is 12 and which runs from 10 to 12, where 12 names no column.
                size_t which = first + rnd(count - first + 1);
                int choice = int(rnd(3));
                // which == count must end up here, because the other branches read the column at
                // which. The insert position is drawn anew and may lie between existing extras.
                if (choice == 0 || which == count) {
                    t->insert_column(first + rnd(count - first + 1), one_in(2) ? type_Int : type_String,
                                     "e" + std::to_string(next_id++), true);
                }
                else if (choice == 1) {
                    // The link column to "a" is kept, as case 19 sets links through it.
                    if (t->get_column_name(which) != "toa")
                        t->remove_column(which);
                }
                else if (t->get_column_type(which) == type_Int || t->get_column_type(which) == type_String) {
                    // Toggles the index, so a column may gain and lose it several times in a run.
                    if (t->has_search_index(which))
                        t->remove_search_index(which);
                    else
                        t->add_search_index(which);
                }
                return;
            }
            case 16:
            case 17: {
                // A table may be inserted before "a" or "b" and shift their index in the group,
                // which is why they are fetched by name.
                size_t at = rnd(g.size() + 1);
                int new_id = next_id++;
                TableRef c = g.insert_table(at, "c" + std::to_string(new_id));
                c->add_column(type_Int, "key");
                if (one_in(2))
                    c->add_column_link(type_Link, "toa", *g.get_table("a"));
                for (size_t i = rnd(4); i > 0; --i)
                    new_row(*c, c->add_empty_row());
                return;
            }
            case 18:
                // The negative ids shield "a" and "b", which the rest of the code fetches without
                // checking that they exist.
                if (id >= 0)
                    g.remove_table(t->get_index_in_group());
                return;
            case 19:
                if (id >= 0) {
                    std::string name(t->get_name());
                    // Swaps the first letter alone, so "c7" becomes "r7" and later "c7" again;
                    // table_id gives 7 for both.
                    name[0] = name[0] == 'c' ? 'r' : 'c';
                    g.rename_table(t->get_index_in_group(), name);
                }
                // Passes over tables without a "toa" column, "a" and "b" among them. r is a valid
                // row here because t is not empty.
                if (t->get_column_index("toa") != npos && t->size() != 0 && a->size() != 0)
                    t->set_link(t->get_column_index("toa"), r, rnd(a->size()));
                return;
        }
    }
};

// What a session holds across its moves, with what names each object.
struct Held {
    struct HeldTable {
        TableRef t;
        // Taken when the table is held, and used by check to find the same table in the fresh
        // group.
        int id;
    };
    struct HeldRow {
        Row row;
        int table;
        // Names the row in the fresh group, since its index there may differ from the one at the
        // time it was held.
        int64_t key;
    };
    struct HeldList {
        LinkViewRef list;
        // Key of the row of "a" that owns the list; HeldSub uses its origin in the same way.
        int64_t origin;
    };
    struct HeldSub {
        TableRef t;
        int64_t origin;
    };
    // add_some casts a draw from 0 to 4 to this type, so a new kind needs that bound raised and a
    // case in make_view.
    enum ViewKind { query_view, table_view, list_view, backlink_view, distinct_view };
    struct HeldView {
        std::unique_ptr<TableViewBase> view;
        ViewKind kind;
        // A key in "a" for list_view and in "b" for backlink_view; the other kinds leave it at 0
        // and do not use it.
        int64_t origin;
    };
    std::vector<HeldTable> tables;
    std::vector<HeldRow> rows;
    std::vector<HeldList> lists;
    std::vector<HeldSub> subs;
    std::vector<HeldView> views;

    // Returns npos when no row has the key, which callers take to mean that the row is gone.
    static size_t find_key(Table& t, int64_t key)
    {
        return t.find_first_int(key_col(t), key);
    }

    // Builds the held view and its fresh counterpart in the same way, so differing text points to
    // the held view's syncing. Returns null if the origin row of a list or backlink view does not
    // exist; the other kinds do not return null.
    static std::unique_ptr<TableViewBase> make_view(Group& g, ViewKind kind, int64_t origin)
    {
        TableRef a = g.get_table("a");
        TableRef b = g.get_table("b");
        std::unique_ptr<TableViewBase> v;
        ViewDescriptorChain chain;
        switch (kind) {
            case query_view:
                v = std::make_unique<TableView>(Query(*a).greater(1, 0).find_all());
                // The unique key as second sort column settles ties in "v", so the order does not
                // hang on row positions.
                chain.append_sort(SortDescriptor(*a, {{1}, {0}}, {true, false}));
                break;
            case table_view:
                v = std::make_unique<TableView>(Query(*b).find_all());
                chain.append_sort(SortDescriptor(*b, {{1}, {0}}, {false, true}));
                // The limit follows the sort, so the sort order decides which five rows remain.
                // Ties in "v" must be settled by the key, or the two views could keep different
                // rows.
                chain.append_limit(LimitDescriptor(5));
                break;
            case list_view: {
                size_t row = find_key(*a, origin);
                if (row == npos)
                    return nullptr;
                v = std::make_unique<TableView>(b.get(), a->get_linklist_mutable(5, row));
                chain.append_sort(SortDescriptor(*b, {{1}}, {true}));
                break;
            }
            case backlink_view: {
                size_t row = find_key(*b, origin);
                if (row == npos)
                    return nullptr;
                v = std::make_unique<TableView>(b->get_backlink_view(row, a.get(), 4));
                chain.append_sort(SortDescriptor(*a, {{0}}, {true}));
                break;
            }
            case distinct_view:
                v = std::make_unique<ConstTableView>(a->get_distinct_view(3));
                chain.append_sort(SortDescriptor(*a, {{3}}, {true}));
                break;
        }
        v->apply_descriptors(chain);
        return v;
    }

    // Holds up to three tables with a row from each non-empty one, plus a list, a subtable and a
    // view where the rows they need exist. The same object may be held more than once.
    void add_some(Group& g, std::mt19937_64& rng)
    {
        auto rnd = [&](size_t n) { return n == 0 ? 0 : size_t(rng() % n); };
        TableRef a = g.get_table("a");
        TableRef b = g.get_table("b");
        for (int i = 0; i < 3; ++i) {
            TableRef t = g.get_table(rnd(g.size()));
            tables.push_back({t, table_id(t->get_name())});
            if (t->size() != 0) {
                size_t r = rnd(t->size());
                rows.push_back({Row(t.get(), r), table_id(t->get_name()), t->get_int(key_col(*t), r)});
            }
        }
        if (a->size() != 0) {
            size_t r = rnd(a->size());
            lists.push_back({a->get_linklist_mutable(5, r), a->get_int(0, r)});
            r = rnd(a->size());
            subs.push_back({a->get_subtable(6, r), a->get_int(0, r)});
        }
        ViewKind kind = ViewKind(rnd(5));
        // If "a" is empty a list view keeps origin 0, make_view finds no such row and returns
        // null, and nothing is added. A backlink view with an empty "b" goes the same way.
        int64_t origin = 0;
        if (kind == list_view && a->size() != 0)
            origin = a->get_int(0, rnd(a->size()));
        if (kind == backlink_view && b->size() != 0)
            origin = b->get_int(0, rnd(b->size()));
        if (auto v = make_view(g, kind, origin))
            views.push_back({std::move(v), kind, origin});
    }

    // Lets go of about a quarter of each kind, so accessors are also released at random points
    // between moves.
    void drop_some(std::mt19937_64& rng)
    {
        auto thin = [&](auto& list) {
            // Runs from the back, so an erase shifts only entries already visited; an empty list
            // ends the loop at once.
            for (size_t i = list.size(); i-- > 0;) {
                if (rng() % 4 == 0)
                    list.erase(list.begin() + ptrdiff_t(i));
            }
        };
        thin(tables);
        thin(rows);
        thin(lists);
        thin(subs);
        thin(views);
    }

    // Forgets the rows that the session's own write merged into others:
    // their accessors follow the row that won.
    void drop_merged(const std::set<int64_t>& merged)
    {
        // merged holds keys of "a", hence the test for table -1. If such a row stayed, check would
        // fail: its accessor is attached while its key is no longer found.
        for (size_t i = rows.size(); i-- > 0;) {
            if (rows[i].table == -1 && merged.count(rows[i].key))
                rows.erase(rows.begin() + ptrdiff_t(i));
        }
    }

    // Forgets what the session's own write detached: a rollback does not
    // bring those back.
    void drop_detached()
    {
        auto drop = [](auto& list, auto&& detached) {
            for (size_t i = list.size(); i-- > 0;) {
                if (detached(list[i]))
                    list.erase(list.begin() + ptrdiff_t(i));
            }
        };
        drop(tables, [](HeldTable& h) { return !h.t->is_attached(); });
        drop(rows, [](HeldRow& h) { return !h.row.is_attached(); });
        drop(lists, [](HeldList& h) { return !h.list->is_attached(); });
        drop(subs, [](HeldSub& h) { return !h.t->is_attached(); });
        // Views are judged by their source version: the largest 64-bit value marks one that has
        // lost its source.
        drop(views, [](HeldView& h) { return h.view->source_version() == uint64_t(-1); });
    }

    // Everything held that is still attached reads what a fresh read of the
    // same version holds at the same place: the same table, row, list,
    // subtable and view contents, never a value the version does not hold.
    // Which row an accessor follows is left out: a log cut between two
    // instructions, or with a flag flipped, that keeps every count the same
    // moves rows in ways the snapshot cannot tell.
    void check_reads(Group& fresh)
    {
        for (HeldTable& h : tables) {
            if (!h.t->is_attached())
                continue;
            size_t ndx = h.t->get_index_in_group();
            // Bounds the index before the fresh group is read with it. A failed ASSERT leaves the
            // function, so later entries then go unchecked.
            ASSERT_LT(ndx, fresh.size());
            EXPECT_EQ(render_table(*h.t), render_table(*fresh.get_table(ndx)));
        }
        for (HeldRow& h : rows) {
            if (!h.row.is_attached())
                continue;
            Table& t = *h.row.get_table();
            TableRef f = fresh.get_table(t.get_index_in_group());
            ASSERT_LT(h.row.get_index(), f->size());
            EXPECT_EQ(render_row(t, h.row.get_index()), render_row(*f, h.row.get_index()));
        }
        TableRef fa = fresh.get_table("a");
        for (HeldList& h : lists) {
            if (!h.list->is_attached())
                continue;
            // The row comes from the accessor itself, not from h.origin, so this compares contents
            // at one position and leaves open which row is followed.
            size_t row = h.list->get_origin_row_index();
            ASSERT_LT(row, fa->size());
            EXPECT_EQ(render_cell(h.list->get_origin_table(), 5, row), render_cell(*fa, 5, row));
        }
        for (HeldSub& h : subs) {
            if (!h.t->is_attached())
                continue;
            size_t row = h.t->get_parent_row_index();
            ASSERT_LT(row, fa->size());
            EXPECT_EQ(render_sub(*h.t), render_sub(*fa->get_subtable(6, row)));
        }
        for (HeldView& h : views) {
            h.view->sync_if_needed();
            // These two kinds are built from an origin row found by key, which this check does not
            // rely on, so they are synced but not compared.
            if (h.kind == list_view || h.kind == backlink_view)
                continue;
            std::unique_ptr<TableViewBase> f = make_view(fresh, h.kind, h.origin);
            EXPECT_EQ(render_view(*h.view), render_view(*f)) << "view kind " << h.kind;
        }
    }

    // Everything held reads what a fresh read of the same version reads.
    void check(Group& fresh, const std::set<int64_t>& moved)
    {
        TableRef fa = fresh.get_table("a");
        TableRef fb = fresh.get_table("b");
        for (HeldTable& h : tables) {
            // Looked up by id, so a renamed table counts as present and a removed one must have
            // detached its accessor.
            TableRef f = find_table(fresh, h.id);
            ASSERT_EQ(h.t->is_attached(), bool(f)) << "table " << h.id;
            if (f) {
                EXPECT_EQ(h.t->get_index_in_group(), f->get_index_in_group());
                EXPECT_EQ(render_table(*h.t), render_table(*f));
            }
        }
        for (HeldRow& h : rows) {
            TableRef f = find_table(fresh, h.table);
            // A removed table counts as a missing row, so rows held from it must be detached as
            // well.
            size_t fr = f ? find_key(*f, h.key) : npos;
            ASSERT_EQ(h.row.is_attached(), fr != npos) << "row " << h.key << " of " << h.table;
            if (fr != npos) {
                // Stricter than check_reads: the accessor must have followed its own row to its
                // present index, not merely read valid contents.
                EXPECT_EQ(h.row.get_index(), fr);
                EXPECT_EQ(render_row(*h.row.get_table(), h.row.get_index()), render_row(*f, fr));
            }
        }
        for (HeldList& h : lists) {
            size_t fr = find_key(*fa, h.origin);
            // Tolerates a detached list whose row still exists if that row was moved. If the list
            // is still attached, it is compared as usual.
            if (!h.list->is_attached() && fr != npos && moved.count(h.origin))
                continue;
            ASSERT_EQ(h.list->is_attached(), fr != npos) << "list of " << h.origin;
            if (fr != npos) {
                Table& origin = h.list->get_origin_table();
                EXPECT_EQ(render_cell(origin, 5, h.list->get_origin_row_index()), render_cell(*fa, 5, fr));
            }
        }
        for (HeldSub& h : subs) {
            size_t fr = find_key(*fa, h.origin);
            if (!h.t->is_attached() && fr != npos && moved.count(h.origin))
                continue;
            ASSERT_EQ(h.t->is_attached(), fr != npos) << "subtable of " << h.origin;
            if (fr != npos) {
                EXPECT_EQ(render_sub(*h.t), render_sub(*fa->get_subtable(6, fr)));
            }
        }
        for (HeldView& h : views) {
            h.view->sync_if_needed();
            std::unique_ptr<TableViewBase> f = make_view(fresh, h.kind, h.origin);
            // With the origin row gone there is nothing to compare against. A list view whose
            // origin was moved is skipped, because its list may have been detached by the move.
            if (!f || (h.kind == list_view && moved.count(h.origin)))
                continue;
            EXPECT_EQ(render_view(*h.view), render_view(*f)) << "view kind " << h.kind;
        }
    }
};

} // namespace tessel::test

#endif // TESSEL_TEST_SUPPORT_RANDOM_CHANGES_HPP
