// Row-index lists: chains of sort, distinct, limit and include applied to a
// list holding repeats and detached entries, against a naive model of the
// same rules; the hand-over constructors.
#include <tessel/row_indexes.hpp>

#include <support/random_seed.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <tessel/group.hpp>
#include <tessel/sort_descriptor.hpp>
#include <tessel/table.hpp>
#include <tessel/unicode.hpp>

namespace tessel {
namespace {

// Stands for an entry that no longer has a row. It must not be used as a row index, which is why
// the model sorts these entries out before it reads any cell.
constexpr int64_t detached = RowIndexes::detached_ref;

// A list of rows of one table, filled by hand.
class ListedRows : public RowIndexes {
public:
    explicit ListedRows(Table& table)
        : RowIndexes(Allocator::get_default())
        , m_table(table)
    {
        // Gives the new list an attached, empty set of nodes, so that assign and entries can work
        // on it straight away.
        reset_row_indexes();
    }
    // Does not reset the rows, because the mode decides what the base class puts there; with
    // PayloadMode::leave the list ends up without nodes.
    ListedRows(ListedRows& source, PayloadMode mode)
        : RowIndexes(source, mode)
        , m_table(source.m_table)
    {
    }
    ListedRows(ListedRows& source, MoveRows tag)
        : RowIndexes(source, tag)
        , m_table(source.m_table)
    {
    }
    ~ListedRows() noexcept override
    {
        // The nodes belong to the list object and have to be released here; the table is merely
        // referred to.
        m_row_indexes.destroy();
    }

    void assign(const std::vector<int64_t>& rows)
    {
        reset_row_indexes();
        for (int64_t r : rows)
            m_row_indexes.add(r);
    }
    std::vector<int64_t> entries() const
    {
        std::vector<int64_t> out;
        for (size_t i = 0; i < size(); ++i)
            out.push_back(m_row_indexes.get(i));
        return out;
    }
    bool has_nodes() const noexcept
    {
        return m_row_indexes.is_attached();
    }

    ColumnBase& get_column_base(size_t column_ndx) override
    {
        return m_table.get_column_base(column_ndx);
    }
    size_t size() const noexcept override
    {
        // A list built with PayloadMode::leave has no nodes to ask for a size, so it counts as
        // empty.
        return m_row_indexes.is_attached() ? m_row_indexes.size() : 0;
    }
    uint64_t sync_if_needed() const override
    {
        return 0;
    }

private:
    // A reference, so the table has to outlive the list.
    Table& m_table;
};

// Table "a": every sortable type, nulls, repeats, a link into "b" that is
// sometimes null and a link list. "b" links on to "c" and back to "a".
struct Schema {
    // Members are initialised in this order: the group must exist before the tables are added, and
    // all three tables before the constructor adds links between them.
    Group group;
    TableRef a = group.add_table("a");
    TableRef b = group.add_table("b");
    TableRef c = group.add_table("c");

    // These numbers are column positions and must follow the order of the add_column calls below;
    // moving one without the other would silently test a different type.
    enum AColumns : size_t {
        a_int,
        a_int_null,
        a_bool_null,
        a_string,
        a_binary,
        a_timestamp,
        a_float,
        a_double,
        a_olddatetime,
        a_link,
        a_list,
        a_bool,
    };

    Schema()
    {
        a->add_column(type_Int, "i");
        a->add_column(type_Int, "ni", true);
        a->add_column(type_Bool, "nb", true);
        a->add_column(type_String, "s", true);
        a->add_column(type_Binary, "bin", true);
        a->add_column(type_Timestamp, "ts", true);
        a->add_column(type_Float, "f", true);
        a->add_column(type_Double, "d", true);
        a->add_column(type_OldDateTime, "odt");
        a->add_column_link(type_Link, "lb", *b);
        a->add_column_link(type_LinkList, "ll", *b);
        a->add_column(type_Bool, "b");
        // The paths name the columns of b and c by bare number: in b 0 is "bi", 1 "bs", 2 the link
        // to c and 3 the link back to a; in c 0 is "ci" and 1 "cs".
        b->add_column(type_Int, "bi", true);
        b->add_column(type_String, "bs");
        b->add_column_link(type_Link, "bc", *c);
        b->add_column_link(type_Link, "ba", *a);
        c->add_column(type_Int, "ci");
        c->add_column(type_String, "cs", true);
    }

    void fill(std::mt19937_64& rng, size_t num_a)
    {
        // n must not be 0, since it is the divisor. The calls that depend on a row count are
        // guarded, or use b and c, which have at least one row.
        auto pick = [&](size_t n) { return size_t(rng() % n); };
        const char* strings[] = {"", "a", "B", "b", "ab", "\xc3\xa9", "a\xc3\xa9", "z"};
        const char* bytes[] = {"", "\x01", "\x80", "\x01\x02", "\x7f", "\xff\x00"};
        const float floats[] = {-1.5f, 0.0f, -0.0f, 2.25f, 1e10f};
        size_t num_c = 1 + pick(4);
        size_t num_b = 1 + pick(6);
        c->add_empty_row(num_c);
        for (size_t r = 0; r < num_c; ++r) {
            c->set_int(0, r, int64_t(pick(3)));
            if (pick(4) != 0)
                c->set_string(1, r, strings[pick(8)]);
        }
        b->add_empty_row(num_b);
        // The rows of a are added before b is filled, because b's column 3 links to them; with
        // num_a at 0 those links stay null.
        a->add_empty_row(num_a);
        for (size_t r = 0; r < num_b; ++r) {
            // A skipped write leaves the nullable cell null; the same pattern provides the nulls
            // in the other columns.
            if (pick(4) != 0)
                b->set_int(0, r, int64_t(pick(4)) - 1);
            b->set_string(1, r, strings[pick(8)]);
            if (pick(4) != 0)
                b->set_link(2, r, pick(num_c));
            if (num_a && pick(3) != 0)
                b->set_link(3, r, pick(num_a));
        }
        // Now and then integers of any size, so that sorts over them take
        // several passes or, over the widest spans, the plain comparison.
        bool wide = pick(3) == 0;
        auto integer = [&](int64_t small) {
            if (!wide || pick(2) == 0)
                return small;
            // Shifting by 0 to 63 bits spreads the magnitudes from tiny to the full 64 bits, and
            // the complement mirrors half of them to the other sign, as 5 becomes -6.
            int64_t v = int64_t(rng() >> pick(64));
            return pick(2) == 0 ? v : ~v;
        };
        for (size_t r = 0; r < num_a; ++r) {
            a->set_int(a_int, r, integer(int64_t(pick(4)) - 2));
            if (pick(4) != 0)
                a->set_int(a_int_null, r, integer(int64_t(pick(3))));
            if (pick(3) != 0)
                a->set_bool(a_bool_null, r, pick(2) == 1);
            if (pick(5) != 0)
                a->set_string(a_string, r, strings[pick(8)]);
            if (pick(5) != 0) {
                const char* v = bytes[pick(6)];
                // strlen stops at a zero byte, so the one value that ends in such a byte gets it
                // added back and is stored with 2 bytes instead of 1.
                size_t size = std::strlen(v) + (v[0] == '\xff' ? 1 : 0);
                a->set_binary(a_binary, r, BinaryData(v, size));
            }
            if (pick(5) != 0) {
                int64_t seconds = int64_t(pick(3)) - 1;
                int32_t nanoseconds = int32_t(pick(3)) * 100;
                // The nanoseconds take the sign of the seconds, so -1 with 200 becomes -1 and
                // -200; the two parts do not have opposite signs.
                a->set_timestamp(a_timestamp, r, Timestamp(seconds, seconds < 0 ? -nanoseconds : nanoseconds));
            }
            if (pick(5) != 0)
                a->set_float(a_float, r, floats[pick(5)]);
            if (pick(5) != 0)
                a->set_double(a_double, r, double(floats[pick(5)]) / 3);
            a->set_olddatetime(a_olddatetime, r, OldDateTime(int64_t(pick(3))));
            if (pick(4) != 0)
                a->set_link(a_link, r, pick(num_b));
            a->set_bool(a_bool, r, pick(2) == 1);
        }
    }
};

// --- The model, written from the rules rather than from the code ---

// Negative when row_1's value orders first, ascending.
int model_compare_cells(const Table& t, size_t col, size_t row_1, size_t row_2)
{
    // A null orders before a value, and two nulls are equal, so a later path decides between them.
    auto null_first = [](bool null_1, bool null_2) { return null_1 == null_2 ? 0 : null_1 ? -1 : 1; };
    // Uses < alone, so 0.0 and -0.0 come out equal, which matters to distinct as much as to sort.
    auto three_way = [](auto x, auto y) { return x < y ? -1 : y < x ? 1 : 0; };
    DataType type = t.get_column_type(col);
    // Links are left out here because a null link shows up as npos, which the link case below
    // handles itself.
    bool nullable = type != type_Link && t.is_nullable(col);
    if (nullable && (t.is_null(col, row_1) || t.is_null(col, row_2)))
        return null_first(t.is_null(col, row_1), t.is_null(col, row_2));
    switch (type) {
        case type_Int:
            if (nullable)
                return three_way(*t.get<util::Optional<int64_t>>(col, row_1),
                                 *t.get<util::Optional<int64_t>>(col, row_2));
            return three_way(t.get_int(col, row_1), t.get_int(col, row_2));
        case type_Bool:
            if (nullable)
                return three_way(*t.get<util::Optional<bool>>(col, row_1), *t.get<util::Optional<bool>>(col, row_2));
            return three_way(t.get_bool(col, row_1), t.get_bool(col, row_2));
        case type_OldDateTime:
            return three_way(t.get_olddatetime(col, row_1).get_olddatetime(),
                             t.get_olddatetime(col, row_2).get_olddatetime());
        case type_String: {
            StringData x = t.get_string(col, row_1);
            StringData y = t.get_string(col, row_2);
            if (x.is_null() || y.is_null())
                return null_first(x.is_null(), y.is_null());
            // utf8_compare tells only whether x comes first, so for equal strings its false would
            // be read as "x comes later". Equality has to be settled before.
            if (x == y)
                return 0;
            return utf8_compare(x, y) ? -1 : 1;
        }
        case type_Binary: {
            BinaryData x = t.get_binary(col, row_1);
            BinaryData y = t.get_binary(col, row_2);
            // The first differing byte decides, read as a signed number: 0x80 is -128 and orders
            // before 0x01. If one value is the start of the other, the shorter comes first.
            for (size_t i = 0; i < x.size() && i < y.size(); ++i) {
                if (x.data()[i] != y.data()[i])
                    return three_way(int8_t(x.data()[i]), int8_t(y.data()[i]));
            }
            return three_way(x.size(), y.size());
        }
        case type_Timestamp: {
            Timestamp x = t.get_timestamp(col, row_1);
            Timestamp y = t.get_timestamp(col, row_2);
            return three_way(std::make_pair(x.get_seconds(), x.get_nanoseconds()),
                             std::make_pair(y.get_seconds(), y.get_nanoseconds()));
        }
        case type_Float:
            return three_way(t.get_float(col, row_1), t.get_float(col, row_2));
        case type_Double:
            return three_way(t.get_double(col, row_1), t.get_double(col, row_2));
        case type_Link: {
            // A link that ends the path is compared by the index of the row it points to, not by
            // anything stored in that row.
            size_t x = t.get_link(col, row_1);
            size_t y = t.get_link(col, row_2);
            if (x == npos || y == npos)
                return null_first(x == npos, y == npos);
            return three_way(x, y);
        }
        default:
            ADD_FAILURE() << "unexpected type " << int(type);
            return 0;
    }
}

// The cell at the end of a path. When row is npos the table pointer is null, so callers have to
// test the row first.
struct Resolved {
    const Table* table;
    size_t column;
    size_t row; // npos: a link on the way is null
};

Resolved resolve(const Table& base, const std::vector<size_t>& path, size_t row)
{
    const Table* t = &base;
    // Follows every column but the last, which is the one to compare. {a_link, 2, 0} goes from a
    // to b, then to c, and ends at c's column 0. A path of one column skips the loop and returns
    // the starting row, so it cannot be broken.
    for (size_t i = 0; i + 1 < path.size(); ++i) {
        row = t->get_link(path[i], row);
        if (row == npos)
            return {nullptr, path.back(), npos};
        t = t->get_link_target_table_ptr(path[i]);
    }
    return {t, path.back(), row};
}

struct ModelPath {
    std::vector<size_t> columns;
    bool ascending = true;
};

// Negative when x orders first under the paths; broken links last
// ascending, first descending.
int model_compare_rows(const Table& base, const std::vector<ModelPath>& paths, size_t x, size_t y)
{
    // The first path that tells the rows apart decides. A result of 0 means equal under all paths,
    // which is also how distinct recognises a repeat.
    for (const ModelPath& p : paths) {
        Resolved rx = resolve(base, p.columns, x);
        Resolved ry = resolve(base, p.columns, y);
        bool bx = rx.row == npos;
        bool by = ry.row == npos;
        if (bx && by)
            continue;
        if (bx || by) {
            // If only x is broken, ascending gives 1 and puts it last, descending -1. A null cell
            // at the end of an intact path goes the other way, first when ascending, and so does a
            // null link in a path of one column.
            int broken_last = bx ? 1 : -1;
            return p.ascending ? broken_last : -broken_last;
        }
        int c = model_compare_cells(*rx.table, rx.column, rx.row, ry.row);
        if (c != 0)
            return p.ascending ? c : -c;
    }
    return 0;
}

// One step of the chain. Sort and distinct read the paths, limit reads the number, and include
// uses neither.
struct ModelDescriptor {
    DescriptorKind kind;
    std::vector<ModelPath> paths;
    size_t limit = 0;
};

struct ModelResult {
    std::vector<int64_t> entries;
    size_t rows_cut = 0;
};

ModelResult model_apply(const Table& base, const std::vector<int64_t>& entries,
                        const std::vector<ModelDescriptor>& chain)
{
    ModelResult result;
    // Returns before detached entries are sorted out, so without descriptors they keep their
    // places in the list.
    if (chain.empty() || entries.empty()) {
        result.entries = entries;
        return result;
    }
    std::vector<size_t> rows;
    size_t num_detached = 0;
    // Detached entries take no part in the steps below. Their number is enough, because they are
    // put back together at the end.
    for (int64_t e : entries) {
        if (e == detached)
            ++num_detached;
        else
            rows.push_back(size_t(e));
    }
    for (const ModelDescriptor& d : chain) {
        switch (d.kind) {
            case kind_Sort:
                // The previous order breaks ties.
                std::stable_sort(rows.begin(), rows.end(), [&](size_t x, size_t y) {
                    return model_compare_rows(base, d.paths, x, y) < 0;
                });
                break;
            case kind_Distinct: {
                bool through_links = false;
                // A row that meets a null link on a longer path is dropped and not grouped with
                // other such rows. A null in a column of the table itself is an ordinary value,
                // and its first row is kept.
                for (const ModelPath& p : d.paths)
                    through_links |= p.columns.size() > 1;
                std::vector<size_t> kept;
                for (size_t r : rows) {
                    bool broken = false;
                    for (const ModelPath& p : d.paths)
                        broken |= resolve(base, p.columns, r).row == npos;
                    if (through_links && broken)
                        continue;
                    bool seen = false;
                    // Comparing with the rows kept so far makes the first of each group in the
                    // current order the survivor, so a sort earlier in the chain decides which one
                    // that is.
                    for (size_t k : kept)
                        seen |= model_compare_rows(base, d.paths, k, r) == 0;
                    if (!seen)
                        kept.push_back(r);
                }
                rows = kept;
                break;
            }
            case kind_Limit:
                if (rows.size() > d.limit) {
                    // Added up over the chain, so several limits report their cuts together;
                    // detached entries are not among them.
                    result.rows_cut += rows.size() - d.limit;
                    rows.resize(d.limit);
                }
                break;
            case kind_Include:
                break;
        }
    }
    for (size_t r : rows)
        result.entries.push_back(int64_t(r));
    result.entries.insert(result.entries.end(), num_detached, detached);
    return result;
}

std::string describe_paths(const std::vector<ModelPath>& paths)
{
    std::string s;
    for (const ModelPath& p : paths) {
        s += " [";
        for (size_t c : p.columns)
            s += std::to_string(c) + " ";
        s += p.ascending ? "asc]" : "desc]";
    }
    return s;
}

TEST(RowIndexesChains, RandomChainsMatchTheModel)
{
    // Covers the sortable columns of a and paths of two and three columns through b. The last one
    // returns to a, so a row can be ordered by a string of another row in its own table.
    const std::vector<std::vector<size_t>> candidate_paths = {
        {Schema::a_int},  {Schema::a_int_null}, {Schema::a_bool_null}, {Schema::a_string},
        {Schema::a_binary}, {Schema::a_timestamp}, {Schema::a_float},  {Schema::a_double},
        {Schema::a_olddatetime}, {Schema::a_link}, {Schema::a_bool},    {Schema::a_link, 0},
        {Schema::a_link, 1}, {Schema::a_link, 2}, {Schema::a_link, 2, 0}, {Schema::a_link, 2, 1},
        {Schema::a_link, 3, Schema::a_string},
    };
    std::mt19937_64 rng(test::random_seed());
    auto pick = [&](size_t n) { return size_t(rng() % n); };
    for (int round = 0; round < 60; ++round) {
        Schema schema;
        size_t num_a = pick(25);
        schema.fill(rng, num_a);
        Table& a = *schema.a;
        ListedRows list(a);
        for (int trial = 0; trial < 20; ++trial) {
            std::vector<int64_t> entries;
            // Long lists too: sorts of a few hundred rows go another way.
            size_t n = pick(8) == 0 ? 256 + pick(300) : pick(30);
            // Rows are drawn with repeats, and about one entry in six is detached. If a has no
            // rows, every entry is; the test for that comes first so that pick is not called with
            // 0.
            for (size_t i = 0; i < n; ++i)
                entries.push_back(num_a == 0 || pick(6) == 0 ? detached : int64_t(pick(num_a)));

            ViewDescriptorChain chain;
            std::vector<ModelDescriptor> model;
            std::string trace;
            size_t length = 1 + pick(4);
            for (size_t s = 0; s < length; ++s) {
                ModelDescriptor d;
                // The cast relies on the four descriptor kinds having the values 0 to 3.
                d.kind = DescriptorKind(pick(4));
                if (d.kind == kind_Limit) {
                    // Ranges from 0 to n + 2, so some limits remove everything and some nothing.
                    d.limit = pick(n + 3);
                    chain.append_limit(LimitDescriptor(d.limit));
                    trace += " LIMIT " + std::to_string(d.limit);
                }
                else if (d.kind == kind_Include) {
                    // Column 3 of b links to a, so this path names the link from its origin side.
                    chain.append_include(IncludeDescriptor(a, {{{3, schema.b}}}));
                    trace += " INCLUDE";
                }
                else {
                    std::vector<std::vector<size_t>> paths;
                    std::vector<bool> ascending;
                    size_t num_paths = 1 + pick(d.kind == kind_Sort ? 3 : 2);
                    for (size_t i = 0; i < num_paths; ++i) {
                        // Distinct has no direction, so its paths count as ascending and no random
                        // number is drawn for them.
                        ModelPath p{candidate_paths[pick(candidate_paths.size())],
                                    d.kind == kind_Distinct || pick(2) == 0};
                        paths.push_back(p.columns);
                        ascending.push_back(p.ascending);
                        d.paths.push_back(p);
                    }
                    if (d.kind == kind_Sort) {
                        chain.append_sort(SortDescriptor(a, paths, ascending));
                        trace += " SORT" + describe_paths(d.paths);
                        // Two sorts in a row act as one, the later first.
                        if (!model.empty() && model.back().kind == kind_Sort) {
                            // The older keys go behind the new ones: a sort by x followed by one
                            // by y becomes y, then x. The merged step replaces the last one, and
                            // continue keeps it from being added twice.
                            d.paths.insert(d.paths.end(), model.back().paths.begin(), model.back().paths.end());
                            model.back() = d;
                            continue;
                        }
                    }
                    else {
                        chain.append_distinct(ColumnsDescriptor(a, paths));
                        trace += " DISTINCT" + describe_paths(d.paths);
                    }
                }
                model.push_back(d);
            }
            // The trace lists the steps as they were appended, before sorts are merged, so a
            // failing chain can be rebuilt by hand.
            SCOPED_TRACE("round " + std::to_string(round) + " trial " + std::to_string(trial) + ":" + trace);

            list.assign(entries);
            list.apply_descriptor_chain(chain);
            ModelResult expected = model_apply(a, entries, model);
            // An ASSERT ends the test at the first mismatch, so the trace printed belongs to the
            // trial that failed.
            ASSERT_EQ(list.entries(), expected.entries);
            ASSERT_EQ(list.get_rows_cut_by_limit(), expected.rows_cut);
        }
    }
}

// --- Fixed cases ---

struct Numbers : ::testing::Test {
    Group group;
    TableRef t = group.add_table("t");
    ListedRows list{*t};

    void SetUp() override
    {
        t->add_column(type_Int, "v");
        t->add_column_link(type_Link, "next", *t);
        // Rows 0 to 4 get the values 3, 1, 2, 1 and 0, with rows 1 and 3 equal. The "next" links
        // stay null until a test sets them.
        for (int64_t v : {3, 1, 2, 1, 0})
            t->set_int(0, t->add_empty_row(), v);
    }
};

TEST_F(Numbers, DetachedEntriesGoLastAndLimitsCountOnlyLiveRows)
{
    ViewDescriptorChain limit_0;
    limit_0.append_limit(LimitDescriptor(0));
    list.assign({detached, 4, 1, detached, 0});
    list.apply_descriptor_chain(limit_0);
    // The three live rows are cut and counted; the two detached entries pass through even a limit
    // of 0.
    EXPECT_EQ(list.entries(), (std::vector<int64_t>{detached, detached}));
    EXPECT_EQ(list.get_rows_cut_by_limit(), 3u);

    // An empty chain leaves the list as it is, and the counter at 0.
    list.assign({detached, 4, 1});
    list.apply_descriptor_chain(ViewDescriptorChain());
    EXPECT_EQ(list.entries(), (std::vector<int64_t>{detached, 4, 1}));
    // The counter stood at 3 from the chain before, so it has to be reset even when there is
    // nothing to apply.
    EXPECT_EQ(list.get_rows_cut_by_limit(), 0u);

    // Include alone keeps the order but still moves detached entries last.
    ViewDescriptorChain include;
    include.append_include(IncludeDescriptor(*t, {{{1, t}}}));
    // Works on the entries left from the step above, with the detached one still in front.
    list.apply_descriptor_chain(include);
    EXPECT_EQ(list.entries(), (std::vector<int64_t>{4, 1, detached}));

    ViewDescriptorChain limits;
    // Five rows pass the limit of 9 untouched, then 2 cuts three and 1 cuts one more, which makes
    // 4 in the counter.
    limits.append_limit(LimitDescriptor(9));
    limits.append_limit(LimitDescriptor(2));
    limits.append_limit(LimitDescriptor(1));
    list.assign({0, 1, 2, 3, 4});
    list.apply_descriptor_chain(limits);
    EXPECT_EQ(list.entries(), (std::vector<int64_t>{0}));
    EXPECT_EQ(list.get_rows_cut_by_limit(), 4u);

    // An empty list is left alone too.
    list.assign({});
    list.apply_descriptor_chain(limits);
    EXPECT_EQ(list.get_rows_cut_by_limit(), 0u);
}

TEST_F(Numbers, DistinctKeepsTheFirstOfEachGroupInTheCurrentOrder)
{
    // Values by row: 3 1 2 1 0.
    ViewDescriptorChain first;
    first.append_distinct(ColumnsDescriptor(*t, {{0}}));
    // The values in list order are 1, 0, 1, 3, 2, 1. Row 1 goes because row 3 already holds a 1,
    // and the second entry for row 3 goes for the same reason.
    list.assign({3, 4, 1, 0, 2, 3});
    list.apply_descriptor_chain(first);
    EXPECT_EQ(list.entries(), (std::vector<int64_t>{3, 4, 0, 2}));

    // After a descending sort the survivor of the 1s is the one sorted
    // first, which is row 3 since it came first.
    ViewDescriptorChain sorted;
    sorted.append_sort(SortDescriptor(*t, {{0}}, {false}));
    sorted.append_distinct(ColumnsDescriptor(*t, {{0}}));
    // Descending, the order becomes 0, 2, 3, 1, 4, with 3 still ahead of 1 as in the list;
    // distinct then drops row 1.
    list.assign({4, 3, 1, 2, 0});
    list.apply_descriptor_chain(sorted);
    EXPECT_EQ(list.entries(), (std::vector<int64_t>{0, 2, 3, 4}));

    // A sort after a distinct breaks its ties by the order before.
    t->set_link(1, 0, 4);
    t->set_link(1, 2, 4);
    t->set_link(1, 3, 1);
    ViewDescriptorChain by_link;
    by_link.append_distinct(ColumnsDescriptor(*t, {{1, 0}}));
    by_link.append_sort(SortDescriptor(*t, {{1, 0}}));
    list.assign({2, 3, 1, 0});
    list.apply_descriptor_chain(by_link);
    // Row 1 has no link and goes; 2 and 0 both reach value 0, 2 came first.
    EXPECT_EQ(list.entries(), (std::vector<int64_t>{2, 3}));
}

TEST_F(Numbers, HandOverCopiesLeavesOrTakesTheRows)
{
    ViewDescriptorChain limit;
    limit.append_limit(LimitDescriptor(2));
    // The limit leaves 4 and 3, cuts row 1, and puts the detached entry last, giving the three
    // entries checked below.
    list.assign({4, 3, detached, 1});
    list.apply_descriptor_chain(limit);
    ASSERT_EQ(list.get_rows_cut_by_limit(), 1u);

    ListedRows copy(list, PayloadMode::copy);
    EXPECT_EQ(copy.entries(), list.entries());
    EXPECT_EQ(copy.get_rows_cut_by_limit(), 1u);
    // Changing the copy must not reach the source, so the two need separate nodes.
    copy.assign({0});
    EXPECT_EQ(list.entries(), (std::vector<int64_t>{4, 3, detached}));

    ListedRows left(list, PayloadMode::leave);
    EXPECT_FALSE(left.has_nodes());
    EXPECT_EQ(left.size(), 0u);
    // The rows stay behind, but the counter is carried over even in this mode.
    EXPECT_EQ(left.get_rows_cut_by_limit(), 1u);

    ListedRows taken(list, RowIndexes::MoveRows());
    EXPECT_EQ(taken.entries(), (std::vector<int64_t>{4, 3, detached}));
    // After the move the source still has nodes, merely empty ones, so it remains usable as a
    // list; that is unlike the rowless list made with leave above.
    EXPECT_TRUE(list.has_nodes());
    EXPECT_EQ(list.size(), 0u);
}

} // namespace
} // namespace tessel
