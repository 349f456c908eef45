// The expression machinery against a naive evaluator of the value rules:
// random tables of every value type with nulls, joined both ways by links and
// link lists (so that each also has backlinks); comparisons of constants,
// null, NaN, zeros of both signs, empty values and integer limits with
// columns reached through paths of up to two steps, and of two such
// expressions; each again on copies, handed-over copies and with search
// indexes.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <random>

#include <support/random_seed.hpp>
#include <support/value_rules.hpp>
#include <tessel/column_backlink.hpp>
#include <tessel/group.hpp>
#include <tessel/link_view.hpp>
#include <tessel/query_builders.hpp>
#include <tessel/query_columns.hpp>
#include <tessel/query_compare.hpp>
#include <tessel/table.hpp>
#include <tessel/table_view.hpp>

namespace tessel {
namespace {

using Rows = std::vector<size_t>;
using test::Text;

// The limits and their neighbours go into int_pool, where a comparison done by subtraction would
// overflow, for instance int_min against 1.
constexpr int64_t int_min = std::numeric_limits<int64_t>::min();
constexpr int64_t int_max = std::numeric_limits<int64_t>::max();

// The columns of both tables.
enum Column : size_t { c_int, c_bool, c_float, c_double, c_time, c_string, c_binary, c_plain, c_link, c_list };


// Holds a plain copy of one table, with entry r of each vector standing for row r. fill() writes
// cell and model together and nothing changes them later, so the expected rows can be worked out
// without reading the tables.
struct TableModel {
    std::vector<std::optional<int64_t>> ints;
    // Kept as 0 and 1 in an int64_t rather than as bool, so that bool_case() can compare them with
    // integer constants such as -1 or 2.
    std::vector<std::optional<int64_t>> bools;
    std::vector<std::optional<float>> floats;
    std::vector<std::optional<double>> doubles;
    std::vector<Timestamp> times;
    std::vector<Text> strings;
    std::vector<Text> binaries;
    std::vector<int64_t> plain;
    // Row index in the other table, or npos where the row links to nothing.
    std::vector<size_t> link;
    // Row indices in the other table, in list order and with duplicates kept, because each repeat
    // counts as a value of its own.
    std::vector<Rows> list;
};

// random_path() casts pick(4) to this type, so the enumerators must stay 0 to 3 and a new step
// needs a larger range there.
enum Step { step_link, step_list, step_back_link, step_back_list };

// The value pools, rich in edge cases, shared by cells and constants.
const std::optional<int64_t> int_pool[] = {std::nullopt, int_min, int_min + 1, -1, 0, 1, 2, int_max - 1, int_max};
// NaN is a value here and not a null: it sits inside the optional, equals nothing, itself
// included, and is neither less nor greater than any number. The two zeros compare equal.
const std::optional<float> float_pool[] = {std::nullopt, std::nanf(""), -0.0f, 0.0f, 1.5f, -2.5f,
                                           std::numeric_limits<float>::infinity()};
const std::optional<double> double_pool[] = {std::nullopt, std::nan(""), -0.0, 0.0, 1.5, -2.5, 1e300};
const Timestamp time_pool[] = {Timestamp(), Timestamp(0, 0), Timestamp(1, 0), Timestamp(0, 999999999),
                               Timestamp(-1, -500000000), Timestamp(-1, 0), Timestamp(-2, 0)};
// Null and empty text are separate entries and must be told apart. The last entry gets an explicit
// length because a plain literal would end at its leading zero byte.
const Text text_pool[] = {Text(),      Text(""),    Text("a"),  Text("A"),  Text("ab"),          Text("aB"),
                          Text("abc"), Text("b"),   Text("a*"), Text("?"),  Text("caf\xC3\xA9"), Text("\xC3\x89"),
                          Text("*"),   Text("a?c"), Text("Bc"), Text("bb"), Text(std::string("\x00z", 2))};

// Gives a default T for null and a zero-length T with a real pointer for empty text, which keeps
// the two distinct. The result points into t, so t must outlive it.
template <class T>
T view(const Text& t)
{
    return t ? T(t->data(), t->size()) : T();
}

// --- The naive rules ---

enum class Cmp { eq, ne, lt, le, gt, ge };

// Applies the null rules before looking at values: two nulls satisfy eq, le and ge, one null
// satisfies only ne, and lt and gt need two values. So null le null holds, while null le 0 does
// not.
template <class M>
bool ordered_test(Cmp op, const std::optional<M>& l, const std::optional<M>& r)
{
    bool ln = !l, rn = !r;
    switch (op) {
        case Cmp::eq:
            return (ln || rn) ? (ln && rn) : *l == *r;
        case Cmp::ne:
            // With NaN on either side the inner comparison is false, so ne holds, even for NaN
            // against NaN.
            return (ln || rn) ? (ln != rn) : !(*l == *r);
        case Cmp::lt:
            return !ln && !rn && *l < *r;
        case Cmp::gt:
            return !ln && !rn && *r < *l;
        case Cmp::le:
            // Spelled out as less or equal instead of "not greater", which would wrongly accept
            // NaN: 1.5 le NaN must be false, and both halves here are.
            return (ln || rn) ? (ln && rn) : (*l < *r || *l == *r);
        case Cmp::ge:
            return (ln || rn) ? (ln && rn) : (*r < *l || *l == *r);
    }
    return false;
}

// Moves the null state of a Timestamp into the optional, so that ordered_test() can treat times by
// the same null rules as numbers.
std::optional<Timestamp> opt(const Timestamp& t)
{
    return t.is_null() ? std::nullopt : std::optional<Timestamp>(t);
}

// Keeps two tables that link to each other in step with their models. Each case draws an
// operation, paths and a constant, derives the expected rows from the models and compares them
// with what the query finds. Table 0 is the base of each query, and table 1 is reached only
// through links.
class ExpressionModel : public ::testing::Test {
protected:
    Group group;
    // Initialised from group, which therefore has to be declared first.
    TableRef tables[2] = {group.add_table("a"), group.add_table("b")};
    TableModel models[2];
    // Per table: the backlink columns of the other table's link and list.
    size_t back_link_col[2] = {npos, npos};
    size_t back_list_col[2] = {npos, npos};
    // Tables and cases all draw from this one generator, so a seed repeats a run only as long as
    // the number and order of the draws stay the same.
    std::mt19937_64 rng{test::random_seed()};

    // Yields 0 to n - 1. n must not be 0, since the remainder would be undefined.
    size_t pick(size_t n)
    {
        return size_t(rng() % n);
    }

    void SetUp() override
    {
        // The columns are added in the order of Column, because cells are addressed by those
        // indices: "i" has to become 0 and "n" 7.
        for (size_t t = 0; t < 2; ++t) {
            Table& table = *tables[t];
            table.add_column(type_Int, "i", true);
            table.add_column(type_Bool, "b", true);
            table.add_column(type_Float, "f", true);
            table.add_column(type_Double, "d", true);
            table.add_column(type_Timestamp, "t", true);
            table.add_column(type_String, "s", true);
            table.add_column(type_Binary, "bin", true);
            table.add_column(type_Int, "n");
        }
        // Needs a loop of its own, since each link column names the other table as its target and
        // has to come after the eight value columns of its own table.
        for (size_t t = 0; t < 2; ++t) {
            tables[t]->add_column_link(type_Link, "link", *tables[1 - t]);
            tables[t]->add_column_link(type_LinkList, "list", *tables[1 - t]);
        }
        // Looks up the backlink columns only now that both tables have their link columns, as
        // those of one table come from the links of the other.
        for (size_t t = 0; t < 2; ++t) {
            const Table& table = *tables[t];
            for (size_t c = 0; c < table.get_spec().get_column_count(); ++c) {
                if (table.get_real_column_type(c) != col_type_BackLink)
                    continue;
                // The type check above makes this cast valid. The origin column then tells whether
                // the backlinks belong to the other table's single link or to its list.
                auto& back = static_cast<const BacklinkColumn&>(table.get_column_base(c));
                (back.get_origin_column_index() == c_link ? back_link_col[t] : back_list_col[t]) = c;
            }
        }
        fill();
    }

    void fill()
    {
        // Gives each table 18 to 27 rows, drawn separately, so the tables usually differ in size
        // and a row index of one need not exist in the other.
        size_t sizes[2] = {18 + pick(10), 18 + pick(10)};
        for (size_t t = 0; t < 2; ++t) {
            tables[t]->add_empty_row(sizes[t]);
            TableModel& m = models[t];
            for (size_t r = 0; r < sizes[t]; ++r) {
                Table& table = *tables[t];
                // A null is not written: the cell keeps the null that a new row of a nullable
                // column starts with. Floats, doubles and times are handled in the same way.
                m.ints.push_back(int_pool[pick(std::size(int_pool))]);
                if (m.ints.back())
                    table.set_int(c_int, r, *m.ints.back());
                // 0 stands for null, 1 for false and 2 for true, so the model stores b - 1 and the
                // table gets b == 2.
                size_t b = pick(3);
                m.bools.push_back(b == 0 ? std::nullopt : std::optional<int64_t>(b - 1));
                if (b)
                    table.set_bool(c_bool, r, b == 2);
                m.floats.push_back(float_pool[pick(std::size(float_pool))]);
                if (m.floats.back())
                    table.set_float(c_float, r, *m.floats.back());
                m.doubles.push_back(double_pool[pick(std::size(double_pool))]);
                if (m.doubles.back())
                    table.set_double(c_double, r, *m.doubles.back());
                m.times.push_back(time_pool[pick(std::size(time_pool))]);
                if (!m.times.back().is_null())
                    table.set_timestamp(c_time, r, m.times.back());
                m.strings.push_back(text_pool[pick(std::size(text_pool))]);
                table.set_string(c_string, r, view<StringData>(m.strings.back()));
                m.binaries.push_back(text_pool[pick(std::size(text_pool))]);
                table.set_binary(c_binary, r, view<BinaryData>(m.binaries.back()));
                // Skips entry 0 of the pool, the only null, because this column is not nullable
                // and the optional is dereferenced at once. The index runs from 1 to 8.
                m.plain.push_back(*int_pool[1 + pick(std::size(int_pool) - 1)]);
                table.set_int(c_plain, r, m.plain.back());
            }
        }
        // Links are set in a second pass, when the rows of both tables exist and can be targets.
        for (size_t t = 0; t < 2; ++t) {
            TableModel& m = models[t];
            size_t other_size = tables[1 - t]->size();
            for (size_t r = 0; r < tables[t]->size(); ++r) {
                // About a quarter of the rows get no link at all.
                size_t target = pick(4) == 0 ? npos : pick(other_size);
                m.link.push_back(target);
                if (target != npos)
                    tables[t]->set_link(c_link, r, target);
                Rows list;
                // Lists hold 0 to 3 entries. The extra draw makes empty lists more common, 7 in 16
                // instead of 1 in 4, since they are the case where no value is left to compare.
                size_t n = pick(4) == 0 ? 0 : pick(4);
                LinkViewRef view = tables[t]->get_linklist_mutable(c_list, r);
                // The same target may be drawn twice, and it then stands twice in both the list
                // and the model.
                for (size_t i = 0; i < n; ++i) {
                    list.push_back(pick(other_size));
                    view->add(list.back());
                }
                m.list.push_back(list);
            }
        }
    }

    // --- Paths ---

    size_t step_column(size_t table, Step step) const
    {
        // The link and list columns have the same index in both tables, but backlink columns are
        // looked up per table.
        switch (step) {
            case step_link:
                return c_link;
            case step_list:
                return c_list;
            case step_back_link:
                return back_link_col[table];
            case step_back_list:
                return back_list_col[table];
        }
        return npos;
    }

    // The rows of the other table one step reaches.
    Rows walk(size_t table, Step step, size_t row) const
    {
        const TableModel& m = models[table];
        const TableModel& other = models[1 - table];
        Rows out;
        switch (step) {
            // A null link reaches no row, and values_of() later decides whether that means a null
            // value or none.
            case step_link:
                if (m.link[row] != npos)
                    out.push_back(m.link[row]);
                break;
            case step_list:
                out = m.list[row];
                break;
            // Backlinks are found by scanning all links of the other table, so an origin row
            // appears once at most.
            case step_back_link:
                for (size_t o = 0; o < other.link.size(); ++o) {
                    if (other.link[o] == row)
                        out.push_back(o);
                }
                break;
            // An origin row is added once for each time its list holds the row: if row 5 has the
            // list {2, 2}, row 2 reaches 5 twice. The scan must not stop at the first hit.
            case step_back_list:
                for (size_t o = 0; o < other.list.size(); ++o) {
                    for (size_t x : other.list[o]) {
                        if (x == row)
                            out.push_back(o);
                    }
                }
                break;
        }
        return out;
    }

    // Steps from table 0 towards the compared column. An empty path means a column of table 0
    // itself.
    struct Path {
        std::vector<Step> steps;
        bool is_list() const
        {
            // One list or backlink step makes the whole path a list, even for a row where it
            // reaches exactly one value.
            for (Step s : steps) {
                if (s != step_link)
                    return true;
            }
            return false;
        }
        size_t target() const
        {
            // Each step changes to the other table, so no steps end in table 0, one step in table
            // 1 and two steps in table 0 again.
            return steps.size() % 2;
        }
    };

    Path random_path()
    {
        Path p;
        // Draws 0, 1 or 2 steps, so about a third of the paths are plain columns of the base
        // table.
        size_t n = pick(3);
        for (size_t i = 0; i < n; ++i)
            p.steps.push_back(Step(pick(4)));
        return p;
    }

    // The rows of the target table a base row (of table a) reaches.
    Rows reached(const Path& path, size_t row) const
    {
        // Walks all steps from this one row. Duplicates are kept, so a target reached in two ways
        // is listed twice, and once no row is left the result stays empty.
        Rows rows{row};
        size_t table = 0;
        for (Step s : path.steps) {
            Rows next;
            for (size_t r : rows) {
                Rows more = walk(table, s, r);
                next.insert(next.end(), more.begin(), more.end());
            }
            rows = next;
            table = 1 - table;
        }
        return rows;
    }

    template <class T>
    Columns<T> operand(const Path& path, size_t column)
    {
        // Queues the steps on the base table in walking order, and column() turns them into the
        // operand's path. Nothing may be left queued from before, or it would become part of this
        // path.
        size_t table = 0;
        for (Step s : path.steps) {
            tables[0]->m_pending_links.push_back(step_column(table, s));
            table = 1 - table;
        }
        // The index is meant for the last table of the path. It fits either one because both
        // tables have the same layout.
        return tables[0]->column<T>(column);
    }

    // The values of one base row: the reached rows' cells, or the one value
    // (null without a target) of a path of single links.
    template <class V>
    std::vector<V> values_of(const Path& path, size_t row, const std::function<V(size_t table, size_t row)>& cell)
    {
        Rows rows = reached(path, row);
        std::vector<V> out;
        // A path of single links has exactly one value per row, and a missing target makes it
        // null, even for the column that cannot hold null. A list path that reaches nothing has no
        // values at all.
        if (!path.is_list()) {
            out.push_back(rows.empty() ? V() : cell(path.target(), rows[0]));
            return out;
        }
        for (size_t r : rows)
            out.push_back(cell(path.target(), r));
        return out;
    }

    // Any pair passes; two lists never match.
    template <class V>
    static bool any_pair(bool left_list, const std::vector<V>& left, bool right_list, const std::vector<V>& right,
                         const std::function<bool(const V&, const V&)>& test)
    {
        if (left_list && right_list)
            return false;
        // With no values on one side the result is false for each operation, ne included. With the
        // values 1 and 2 against the constant 1, both eq and ne hold.
        for (const V& l : left) {
            for (const V& r : right) {
                if (test(l, r))
                    return true;
            }
        }
        return false;
    }

    // The query's rows, and the same from a copy and from a handed-over copy.
    Rows run(Query& q)
    {
        // The first run comes before the copies, so they are taken from a query that has already
        // been executed.
        Rows rows = rows_of(q);
        Query copy(q);
        EXPECT_EQ(rows_of(copy), rows) << "copy of " << describe(q);
        // The patch is applied to the same group, so the handed-over query must find the same
        // rows. It can be run only after apply_patch() has bound it again.
        QueryHandoverPatch patch;
        Query exported(q, patch, PayloadMode::copy);
        exported.apply_patch(patch, group);
        EXPECT_EQ(rows_of(exported), rows) << "handed over " << describe(q);
        return rows;
    }

    static std::string describe(Query& q)
    {
        // Used for failure messages, where an expression that cannot be described should not end
        // the test with its own exception. The text of that exception is shown instead.
        try {
            return q.get_description();
        }
        catch (const std::exception& e) {
            return e.what();
        }
    }

    static Rows rows_of(Query& q)
    {
        // Collects the row indices in view order, which has to be ascending to equal the list from
        // expected_rows().
        TableView view = q.find_all();
        Rows rows;
        for (size_t i = 0; i < view.size(); ++i)
            rows.push_back(view.get_source_ndx(i));
        return rows;
    }

    template <class F>
    Rows expected_rows(F&& matches) const
    {
        Rows rows;
        for (size_t r = 0; r < tables[0]->size(); ++r) {
            if (matches(r))
                rows.push_back(r);
        }
        return rows;
    }

    // --- One random comparison of each family ---

    template <class F>
    static void with_cmp(Cmp op, F&& f)
    {
        // Turns the runtime op into a condition type. The callable is compiled for all six types
        // whichever one is chosen, which is why callers need if constexpr for conditions that an
        // operand does not support.
        switch (op) {
            case Cmp::eq:
                return f(Equal());
            case Cmp::ne:
                return f(NotEqual());
            case Cmp::lt:
                return f(Less());
            case Cmp::le:
                return f(LessEqual());
            case Cmp::gt:
                return f(Greater());
            case Cmp::ge:
                return f(GreaterEqual());
        }
    }

    // M is the model's value, T the operand's type.
    template <class T, class M>
    void numeric_case(size_t column, const std::function<std::optional<M>(size_t, size_t)>& cell,
                      const std::function<std::optional<M>()>& random_constant,
                      const std::function<T(const M&)>& to_value, size_t num_ops)
    {
        using V = std::optional<M>;
        // num_ops takes a prefix of Cmp: 2 would mean eq and ne only, 6 means all of them.
        Cmp op = Cmp(pick(num_ops));
        Path path = random_path();
        // About one case in four compares two paths to the same column instead of a path and a
        // constant.
        bool two = pick(4) == 0;
        Path second = random_path();
        V c = random_constant();
        auto test = [op](const V& l, const V& r) { return ordered_test(op, l, r); };
        // The constant or the second path stands on the left, and the query below must keep that
        // order. With lt and the constant 1, the rows whose value is greater than 1 are expected.
        Rows expected = expected_rows([&](size_t row) {
            std::vector<V> right = values_of<V>(path, row, cell);
            if (two) {
                std::vector<V> left = values_of<V>(second, row, cell);
                return any_pair<V>(second.is_list(), left, path.is_list(), right, test);
            }
            return any_pair<V>(false, {c}, path.is_list(), right, test);
        });
        Columns<T> x = operand<T>(path, column);
        with_cmp(op, [&](auto cond) {
            using Cond = decltype(cond);
            Query q;
            if (two) {
                Columns<T> y = operand<T>(second, column);
                // The expression receives clones, since x and y are local to this case.
                q = Query(make_expression<Compare<Cond, T, Subexpr, Subexpr>>(y.clone(), x.clone()));
            }
            else if (!c) {
                // The null overload is used for the two equality conditions. The ordered ones are
                // built directly from a null Value, and the branch has to be if constexpr because
                // with_cmp() compiles this lambda for all six.
                if constexpr (std::is_same_v<Cond, Equal> || std::is_same_v<Cond, NotEqual>)
                    q = Overloads<T, null>::template create<Cond>(x);
                else
                    q = Query(make_expression<Compare<Cond, T, Subexpr, Subexpr>>(std::make_unique<Value<null>>(),
                                                                                  x.clone()));
            }
            else {
                q = Overloads<T, T>::template create<Cond>(to_value(*c), x);
            }
            EXPECT_EQ(run(q), expected) << describe(q);
        });
    }

    void bool_case()
    {
        using V = std::optional<int64_t>;
        // Only the first two enumerators, eq and ne, are drawn for bools.
        Cmp op = Cmp(pick(2));
        Path path = random_path();
        size_t k = pick(5);
        // k from 1 to 4 gives the constants -1, 0, 1 and 2. No bool cell equals -1 or 2, so eq
        // finds nothing for them and ne accepts any value, null included.
        std::optional<int> c = k == 0 ? std::nullopt : std::optional<int>(int(k) - 2);
        auto cell = [&](size_t t, size_t r) { return models[t].bools[r]; };
        Rows expected = expected_rows([&](size_t row) {
            std::vector<V> right = values_of<V>(path, row, cell);
            V constant = c ? V(*c) : V();
            return any_pair<V>(false, {constant}, path.is_list(), right,
                               [op](const V& l, const V& r) { return ordered_test(op, l, r); });
        });
        Columns<bool> x = operand<bool>(path, c_bool);
        with_cmp(op, [&](auto cond) {
            using Cond = decltype(cond);
            // Keeps the ordered conditions from being compiled for bool. They are never drawn
            // here, so no case is skipped by this.
            if constexpr (std::is_same_v<Cond, Equal> || std::is_same_v<Cond, NotEqual>) {
                Query q = c ? Overloads<bool, int>::template create<Cond>(*c, x)
                            : Overloads<bool, null>::template create<Cond>(x);
                EXPECT_EQ(run(q), expected) << describe(q);
            }
        });
    }

    template <class T>
    void bytes_case(size_t column)
    {
        using test::Op;
        Op op = Op(pick(6));
        bool ins = pick(2) == 0;
        Path path = random_path();
        bool two = pick(4) == 0;
        Path second = random_path();
        Text c = text_pool[pick(std::size(text_pool))];
        auto cell = [&](size_t t, size_t r) {
            return std::is_same_v<T, StringData> ? models[t].strings[r] : models[t].binaries[r];
        };
        // The order of the arguments matters for operations such as begins_with: the needle is the
        // constant or comes from the second path, the value from the first.
        auto test = [&](const Text& needle, const Text& value) { return test::model(op, ins, needle, value); };
        Rows expected = expected_rows([&](size_t row) {
            std::vector<Text> values = values_of<Text>(path, row, cell);
            if (two) {
                std::vector<Text> needles = values_of<Text>(second, row, cell);
                return any_pair<Text>(second.is_list(), needles, path.is_list(), values, test);
            }
            return any_pair<Text>(false, {c}, path.is_list(), values, test);
        });
        Columns<T> x = operand<T>(path, column);
        // Receives the case-sensitive and the case-insensitive condition type together, and !ins
        // chooses between them at run time.
        auto build = [&](auto cond, auto cond_ins) {
            using Cond = decltype(cond);
            using CondIns = decltype(cond_ins);
            // Here the value column x comes before the needle column y, the reverse of the operand
            // order in numeric_case().
            if (two) {
                Columns<T> y = operand<T>(second, column);
                return string_compare_columns<Cond, CondIns, T>(x, y, !ins);
            }
            // The view points into c, which lives until run() has finished below.
            return string_compare_constant<Cond, CondIns, T>(x, view<T>(c), !ins);
        };
        Query q;
        switch (op) {
            case Op::equal:
                q = build(Equal(), EqualIns());
                break;
            case Op::not_equal:
                q = build(NotEqual(), NotEqualIns());
                break;
            case Op::begins_with:
                q = build(BeginsWith(), BeginsWithIns());
                break;
            case Op::ends_with:
                q = build(EndsWith(), EndsWithIns());
                break;
            case Op::contains:
                q = build(Contains(), ContainsIns());
                break;
            case Op::like:
                q = build(Like(), LikeIns());
                break;
        }
        EXPECT_EQ(run(q), expected) << describe(q);
    }

    void one_random_case()
    {
        // Strings take two of the nine numbers and so come up twice as often as any other family.
        // Only 8 falls to the default.
        switch (pick(9)) {
            case 0:
                return numeric_case<int64_t, int64_t>(
                    c_int, [&](size_t t, size_t r) { return models[t].ints[r]; },
                    [&] { return int_pool[pick(std::size(int_pool))]; }, [](const int64_t& v) { return v; }, 6);
            case 1:
                // The cell is wrapped in an optional although the column has no nulls, because a
                // missing link target still reads as null. The constant can be null too.
                return numeric_case<int64_t, int64_t>(
                    c_plain, [&](size_t t, size_t r) { return std::optional<int64_t>(models[t].plain[r]); },
                    [&] { return int_pool[pick(std::size(int_pool))]; }, [](const int64_t& v) { return v; }, 6);
            case 2:
                return numeric_case<float, float>(
                    c_float, [&](size_t t, size_t r) { return models[t].floats[r]; },
                    [&] { return float_pool[pick(std::size(float_pool))]; }, [](const float& v) { return v; }, 6);
            case 3:
                return numeric_case<double, double>(
                    c_double, [&](size_t t, size_t r) { return models[t].doubles[r]; },
                    [&] { return double_pool[pick(std::size(double_pool))]; }, [](const double& v) { return v; },
                    6);
            case 4:
                return numeric_case<Timestamp, Timestamp>(
                    c_time, [&](size_t t, size_t r) { return opt(models[t].times[r]); },
                    [&] { return opt(time_pool[pick(std::size(time_pool))]); },
                    [](const Timestamp& v) { return v; }, 6);
            case 5:
                return bool_case();
            case 6:
            case 7:
                return bytes_case<StringData>(c_string);
            default:
                return bytes_case<BinaryData>(c_binary);
        }
    }
};

TEST_F(ExpressionModel, RandomComparisonsMatchTheNaiveEvaluator)
{
    // Stops at the first failing case, so that the log shows one mismatch and not hundreds.
    for (int i = 0; i < 400 && !HasFailure(); ++i)
        one_random_case();
    // The same with search indexes on every column that can have one.
    for (size_t t = 0; t < 2; ++t) {
        for (size_t c : {c_int, c_bool, c_time, c_string, c_plain})
            tables[t]->add_search_index(c);
    }
    // Adding indexes leaves the cells alone, so the models still hold. These are 400 new draws,
    // not a repeat of the earlier cases.
    for (int i = 0; i < 400 && !HasFailure(); ++i)
        one_random_case();
}

} // namespace
} // namespace tessel
