// The query language end to end against a naive model: random predicates over
// two linked tables (every value type, nulls, links, lists and backlinks
// within and across the tables, search indexes) are written as query text,
// parsed, built and run; the rows, in order, must be the model's. Each query
// is also written back from its description and run again, and mutated texts
// must fail only with the language's own exception classes.
#include <tessel/parser/parser.hpp>
#include <tessel/parser/query_builder.hpp>

#include "builder_model.hpp"

#include <support/random_seed.hpp>
#include <tessel/exceptions.hpp>
#include <tessel/query.hpp>
#include <tessel/sort_descriptor.hpp>
#include <tessel/table_view.hpp>

#include <gtest/gtest.h>
#include <tao/pegtl.hpp>

#include <chrono>

using namespace tessel;
using namespace tessel::test::builder_model;
using Rows = std::vector<size_t>;

namespace {

// The order of the values matters. cmp_text() uses them as indexes, and Cmp(pick(6)) draws from
// the first six, the plain comparisons. The four after them are drawn for string and binary
// columns alone.
enum class Cmp { eq, ne, lt, le, gt, ge, begins, ends, contains, like };

const char* cmp_text(Cmp c)
{
    static const char* const texts[] = {"==", "!=", "<", "<=", ">", ">=", "BEGINSWITH", "ENDSWITH", "CONTAINS", "LIKE"};
    return texts[int(c)];
}

// l c r under the value rules: a null equals only a null; ordering holds
// between two values, and <= and >= also between two nulls.
bool compare(Cmp c, const Cell& l, const Cell& r, bool ins = false)
{
    // The right side is the pattern and goes to the string model first: 'ab' BEGINSWITH 'a' has l
    // 'ab' and r 'a'. An operator not named here ends up as like, so callers must not pass an
    // ordering such as < for text.
    if (l.type == Cell::Text) {
        test::Op op = c == Cmp::eq ? test::Op::equal :
                      c == Cmp::ne ? test::Op::not_equal :
                      c == Cmp::begins ? test::Op::begins_with :
                      c == Cmp::ends ? test::Op::ends_with :
                      c == Cmp::contains ? test::Op::contains : test::Op::like;
        return test::model(op, ins, r.s, l.s);
    }
    // With a null on either side, order stays 0 and means nothing, which is why the cases below
    // look at ln and rn before they use it.
    bool ln = l.is_null(), rn = r.is_null();
    int order = 0;
    if (!ln && !rn) {
        // Two integers are compared as integers, since a double cannot hold every 64-bit value
        // exactly. Other numeric pairs go through double.
        if (l.type == Cell::Int && r.type == Cell::Int)
            order = *l.i < *r.i ? -1 : *l.i > *r.i ? 1 : 0;
        else if (l.type == Cell::Time)
            order = l.t < r.t ? -1 : r.t < l.t ? 1 : 0;
        else {
            double a = l.type == Cell::Int ? double(*l.i) : *l.d;
            double b = r.type == Cell::Int ? double(*r.i) : *r.d;
            order = a < b ? -1 : a > b ? 1 : 0;
        }
    }
    switch (c) {
        case Cmp::eq:
            return (ln || rn) ? (ln && rn) : order == 0;
        case Cmp::ne:
            return (ln || rn) ? (ln != rn) : order != 0;
        case Cmp::lt:
            return !ln && !rn && order < 0;
        case Cmp::gt:
            return !ln && !rn && order > 0;
        case Cmp::le:
            return (ln || rn) ? (ln && rn) : order <= 0;
        case Cmp::ge:
            return (ln || rn) ? (ln && rn) : order >= 0;
        default:
            return false;
    }
}

// A piece of query text and the model's answer for one row of the table it starts from; the two
// must say the same thing. The closures hold pointers to the schema, and those of pair_leaf() to
// the generator too, so both must outlive eval.
struct Pred {
    std::string text;
    std::function<bool(size_t)> eval;
    bool has_object = false;
};

// Draws query text and, from the same random choices, closures that work out its result the naive
// way. Throughout, k is the table, 0 or 1, where a predicate starts, and prefix is put before its
// paths: empty at the top, "$x." or "$y." in a subquery. All draws come from one engine, so adding
// or reordering a draw changes every text that follows for a given seed.
class Generator {
public:
    Generator(Schema& schema, ModelArguments& args, uint64_t seed)
        : s(schema)
        , args(args)
        , rng(seed)
    {
    }

    Pred predicate(size_t k, const std::string& prefix, int depth)
    {
        // From depth 3 on, pick(1) can give nothing but 0, which leads to a leaf, so the recursion
        // ends there.
        size_t r = pick(depth >= 3 ? 1 : 10);
        if (r == 1 || r == 2) {
            // An AND or OR of two or three terms, in parentheses.
            bool is_and = r == 1;
            size_t n = 2 + pick(2);
            std::vector<Pred> parts;
            for (size_t i = 0; i < n; ++i)
                parts.push_back(predicate(k, prefix, depth + 1));
            Pred p;
            p.text = "(";
            std::vector<std::function<bool(size_t)>> evals;
            for (size_t i = 0; i < n; ++i) {
                if (i)
                    p.text += is_and ? (chance(0.5) ? " AND " : " && ") : (chance(0.5) ? " OR " : " || ");
                // The terms need no parentheses of their own: a joined term brings its own pair,
                // and a leaf is a single comparison.
                p.text += parts[i].text;
                evals.push_back(parts[i].eval);
                p.has_object |= parts[i].has_object;
            }
            p.text += ")";
            // The first term that differs from is_and settles the result: a false term makes an
            // AND false, a true term makes an OR true. If no term does, all of them equal is_and,
            // and so does the result.
            p.eval = [evals, is_and](size_t row) {
                for (auto& e : evals) {
                    if (e(row) != is_and)
                        return !is_and;
                }
                return is_and;
            };
            return p;
        }
        if (r == 3 && depth < 3) {
            Pred inner = predicate(k, prefix, depth + 1);
            // The parentheses make the negation cover the whole inner text and not just its first
            // part.
            inner.text = (chance(0.5) ? "NOT " : "!") + std::string("(") + inner.text + ")";
            auto e = inner.eval;
            inner.eval = [e](size_t row) { return !e(row); };
            return inner;
        }
        // The chance is drawn once r is 4; when it fails, control goes on to a leaf.
        if (r == 4 && chance(0.3)) {
            bool t = chance(0.5);
            return Pred{t ? "TRUEPREDICATE" : "FALSEPREDICATE", [t](size_t) { return t; }};
        }
        return leaf(k, prefix, depth);
    }

    // The ordering clauses and the model of their application.
    std::string ordering(size_t k, std::function<void(Rows&)>& apply)
    {
        std::string text;
        // The clauses take effect in the order they are written, and the steps repeat that order.
        // With n values 3, 1, 2, "LIMIT(1) SORT(n ASC)" leaves 3, while "SORT(n ASC) LIMIT(1)"
        // leaves 1.
        std::vector<std::function<void(Rows&)>> steps;
        // Zero to two clauses. With none, the text is empty and apply leaves the rows as they are.
        size_t n = pick(3);
        for (size_t i = 0; i < n; ++i) {
            switch (pick(3)) {
                case 0: {
                    bool asc = chance(0.5);
                    bool through_link = chance(0.3);
                    text += std::string(" SORT(") + (through_link ? "link.n" : "n") + (asc ? " ASC)" : " DESC)");
                    Schema* schema = &s;
                    steps.push_back([schema, k, asc, through_link](Rows& rows) {
                        // The key is empty just for a broken link. A link leads to the other of
                        // the two tables, hence tables[1 - k] below.
                        auto key = [&](size_t row) -> std::optional<int64_t> {
                            const Table& t = *schema->tables[k];
                            if (!through_link)
                                return t.get_int(c_n, row);
                            size_t target = t.get_link(c_link, row);
                            if (target == npos)
                                return std::nullopt;
                            return schema->tables[1 - k]->get_int(c_n, target);
                        };
                        // Equal keys keep their order: ties go by position.
                        std::vector<std::pair<size_t, size_t>> at;
                        for (size_t i = 0; i < rows.size(); ++i)
                            at.emplace_back(rows[i], i);
                        // std::sort does not keep equal elements in order by itself, so each row
                        // carries its position in the incoming result and the comparison falls
                        // back on it.
                        std::sort(at.begin(), at.end(), [&](auto& a, auto& b) {
                            auto ka = key(a.first), kb = key(b.first);
                            // Broken links go last ascending, first descending.
                            bool before, after;
                            if (!ka || !kb) {
                                before = asc ? (ka && !kb) : (!ka && kb);
                                after = asc ? (kb && !ka) : (!kb && ka);
                            }
                            else {
                                before = asc ? *ka < *kb : *kb < *ka;
                                after = asc ? *kb < *ka : *ka < *kb;
                            }
                            // Two broken links leave both before and after false, so they too are
                            // ordered by position.
                            return before || (!after && a.second < b.second);
                        });
                        for (size_t i = 0; i < rows.size(); ++i)
                            rows[i] = at[i].first;
                    });
                    break;
                }
                case 1: {
                    text += " DISTINCT(n)";
                    Schema* schema = &s;
                    // Keeps the first row for each n in the order the rows have at this point, so
                    // an earlier SORT decides which row survives. The n values 2, 1, 2 keep the
                    // first two rows.
                    steps.push_back([schema, k](Rows& rows) {
                        Rows out;
                        std::vector<int64_t> seen;
                        for (size_t r : rows) {
                            int64_t v = schema->tables[k]->get_int(c_n, r);
                            if (std::find(seen.begin(), seen.end(), v) == seen.end()) {
                                seen.push_back(v);
                                out.push_back(r);
                            }
                        }
                        rows = out;
                    });
                    break;
                }
                default: {
                    // Limits run from 0 to 7, and 0 empties the result. The size check matters for
                    // the others, because resizing upwards would add entries for row 0.
                    size_t limit = pick(8);
                    text += " LIMIT(" + std::to_string(limit) + ")";
                    steps.push_back([limit](Rows& rows) {
                        if (rows.size() > limit)
                            rows.resize(limit);
                    });
                }
            }
        }
        // The steps are copied into apply, which thus stays usable after this call returns.
        apply = [steps](Rows& rows) {
            for (auto& step : steps)
                step(rows);
        };
        return text;
    }

    // Gives a number from 0 to n - 1; n must not be 0, since it is the divisor.
    size_t pick(size_t n)
    {
        return size_t(rng() % n);
    }
    bool chance(double p)
    {
        return std::bernoulli_distribution(p)(rng);
    }

private:
    Schema& s;
    ModelArguments& args;
    std::mt19937_64 rng;
    int m_variables = 0;

    // A path of up to max steps, at most one of them a list when one_list.
    std::vector<Step> path(size_t max, bool allow_lists, bool exactly_one_list = false)
    {
        // With exactly_one_list the list step sits at a drawn position. Otherwise each step may
        // become a list with a chance of 0.3 while allow_lists holds, and the first one that does
        // clears the flag. A path thus has at most one list step in either mode.
        std::vector<Step> steps;
        size_t n = pick(max + 1);
        if (exactly_one_list && n == 0)
            n = 1;
        // npos matches no index, so without exactly_one_list the test on list_at below never
        // succeeds.
        size_t list_at = exactly_one_list ? pick(n) : npos;
        for (size_t i = 0; i < n; ++i) {
            if (i == list_at || (allow_lists && !exactly_one_list && chance(0.3))) {
                static const Step::Kind lists[] = {Step::List, Step::BackLink, Step::BackList, Step::BackSelf};
                steps.push_back(Step{lists[pick(4)]});
                if (!exactly_one_list)
                    allow_lists = false;
            }
            else {
                steps.push_back(Step{chance(0.5) ? Step::Link : Step::Self});
            }
        }
        return steps;
    }

    std::string path_text(size_t k, const std::vector<Step>& steps, size_t& end)
    {
        // Each step ends in a dot, so a column name or an operator can follow directly; callers
        // that need neither remove the last dot. An empty path gives empty text and leaves end at
        // k.
        std::string text;
        size_t table = k;
        for (const Step& st : steps) {
            size_t next;
            text += step_text(st, table, next) + ".";
            table = next;
        }
        end = table;
        return text;
    }

    std::string arg(ModelArguments::Arg value)
    {
        // The number in the text is the value's position in args, so the first value is $0. The
        // values must stay in place until the text has been built into a query.
        args.values.push_back(std::move(value));
        return "$" + std::to_string(args.values.size() - 1);
    }

    // A literal (or argument) of the column's type, with the model's cell.
    std::string literal(size_t col, Cell& c, bool allow_null)
    {
        bool as_arg = chance(0.25);
        if (allow_null && chance(0.1)) {
            c = Cell();
            c.type = col == c_f ? Cell::Float :
                     col == c_d ? Cell::Double :
                     col == c_t ? Cell::Time :
                     (col == c_s || col == c_bin) ? Cell::Text : Cell::Int;
            return as_arg ? arg(std::monostate()) : (chance(0.5) ? "NULL" : "nil");
        }
        switch (col) {
            case c_i:
            case c_n: {
                int64_t v = int64_t(pick(7)) - 3;
                c.type = Cell::Int;
                c.i = v;
                return as_arg ? arg(v) : std::to_string(v);
            }
            case c_b: {
                bool v = chance(0.5);
                c.type = Cell::Int;
                // The model holds a boolean as an integer cell of 0 or 1, while the argument
                // passed to the query remains a bool.
                c.i = v ? 1 : 0;
                if (as_arg)
                    return arg(v);
                return v ? (chance(0.5) ? "true" : "TRUE") : "false";
            }
            case c_f:
            case c_d: {
                // Values run from -2 to 2 in steps of one half. Float and double both hold these
                // exactly, so the cast to float loses nothing.
                double v = double(int(pick(9)) - 4) / 2;
                c.type = col == c_f ? Cell::Float : Cell::Double;
                c.d = v;
                if (as_arg)
                    return col == c_f ? arg(float(v)) : arg(v);
                std::ostringstream out;
                // A whole value prints without a fraction, 1 and not 1.0, so float and double
                // columns also meet literals that look like integers.
                out << v;
                return out.str();
            }
            case c_t: {
                int64_t v = int64_t(pick(5)) - 2;
                c.type = Cell::Time;
                c.t = Timestamp(v, 0);
                if (as_arg)
                    return arg(c.t);
                // The two parts of the text are those of the Timestamp above: a drawn -2 becomes
                // T-2:0.
                return "T" + std::to_string(v) + ":0";
            }
            default: {
                // Some texts differ only in case, which makes [c] matter, and two hold the
                // characters * and ?, which are special to LIKE and plain to the other operators.
                static const char* const texts[] = {"", "a", "A", "ab", "b", "Bc", "abc", "*a*", "?b", "x"};
                std::string v = texts[pick(std::size(texts))];
                c.type = Cell::Text;
                c.s = v;
                if (as_arg)
                    return arg(v);
                if (col == c_bin && chance(0.3)) {
                    // The entries stand at the same indexes as in texts, so the two arrays must be
                    // changed together. The search below ends because v was taken from texts.
                    static const char* const b64[] = {"", "YQ==", "QQ==", "YWI=", "Yg==", "QmM=", "YWJj", "KmEq", "P2I=", "eA=="};
                    size_t at = 0;
                    while (texts[at] != v)
                        ++at;
                    return std::string("B64\"") + b64[at] + "\"";
                }
                return chance(0.5) ? "'" + v + "'" : "\"" + v + "\"";
            }
        }
    }

    Cmp op_for(size_t col, bool value_first)
    {
        if (col == c_s || col == c_bin) {
            // With the value first, text columns get == or != alone. These read the same from both
            // sides, and value_leaf() relies on that when it keeps the cell on the left.
            if (value_first)
                return chance(0.5) ? Cmp::eq : Cmp::ne;
            static const Cmp ops[] = {Cmp::eq, Cmp::ne, Cmp::begins, Cmp::ends, Cmp::contains, Cmp::like};
            // LIKE is last in the array, so drawing from five leaves it out for binary columns.
            return ops[pick(col == c_s ? 6 : 5)];
        }
        // Booleans have no ordering; "> true" is among the refused texts further down.
        if (col == c_b)
            return chance(0.5) ? Cmp::eq : Cmp::ne;
        return Cmp(pick(6));
    }

    std::string op_text(Cmp c)
    {
        if (c == Cmp::eq && chance(0.2))
            return "=";
        if (c == Cmp::ne && chance(0.2))
            return "<>";
        return cmp_text(c);
    }

    // Any value reached through the path satisfies f.
    std::function<bool(size_t)> any_value(size_t k, std::vector<Step> steps, size_t col,
                                          std::function<bool(const Cell&)> f)
    {
        Schema* schema = &s;
        // A path with no list step yields one value even when a link is broken, whereas a list may
        // yield none. The two cases differ below.
        bool unary = std::none_of(steps.begin(), steps.end(), [](const Step& st) { return st.is_list(); });
        return [=](size_t row) {
            size_t end;
            Rows rows = reach(*schema, k, row, steps, end);
            // A broken single link reads as null, and f still judges it: "link.i == NULL" holds
            // for a row without a link. An empty list gives f nothing to judge, so "list.i ==
            // NULL" is false there.
            if (unary && rows.empty()) {
                // Row 0 is read just for the type of the column's cells. The next line drops its
                // value and keeps that type, because compare() picks its rules by type.
                Cell null_cell = schema->cell(*schema->tables[end], col, 0);
                null_cell = Cell{null_cell.type, {}, {}, {}, {}};
                return f(null_cell);
            }
            for (size_t r : rows) {
                if (f(schema->cell(*schema->tables[end], col, r)))
                    return true;
            }
            return false;
        };
    }

    Pred leaf(size_t k, const std::string& prefix, int depth)
    {
        // Seven of the ten draws have a form of their own. The rest, and a subquery that is not
        // allowed here, become a plain comparison with a value.
        switch (pick(10)) {
            case 0:
                return null_leaf(k, prefix);
            case 1:
                return all_none_leaf(k, prefix);
            case 2:
                return count_leaf(k, prefix);
            case 3:
                return aggregate_leaf(k, prefix);
            case 4:
                // There are two variable names, $x and $y, so no more than two subqueries may be
                // open at once.
                if (depth < 3 && m_variables < 2)
                    return subquery_leaf(k, prefix, depth);
                break;
            case 5:
                return pair_leaf(k, prefix);
            case 6:
                return in_leaf(k, prefix);
            default:
                break;
        }
        return value_leaf(k, prefix);
    }

    Pred value_leaf(size_t k, const std::string& prefix)
    {
        // The draw is itself the column index, so the eight value columns must be the first eight
        // of the table.
        size_t col = pick(8);
        bool value_first = chance(0.3);
        std::vector<Step> steps = path(2, true);
        // ANY and SOME may be written where the path has a list. They change nothing in the model,
        // since a path through a list already means any entry.
        bool one_list = std::count_if(steps.begin(), steps.end(), [](const Step& st) { return st.is_list(); }) == 1;
        size_t end;
        std::string p = prefix + path_text(k, steps, end) + column_names[col];
        Cmp c = op_for(col, value_first);
        bool ins = col == c_s && chance(0.3);
        Cell lit;
        std::string l = literal(col, lit, false);
        std::string o = op_text(c) + (ins ? "[c]" : "");
        Pred out;
        std::string quantifier = one_list && chance(0.5) ? (chance(0.5) ? "ANY " : "SOME ") : "";
        // The quantifier belongs to a path on the left, so it is dropped when the value comes
        // first.
        out.text = value_first ? l + " " + o + " " + p : quantifier + p + " " + o + " " + l;
        out.eval = any_value(k, steps, col, [=](const Cell& cell) {
            // Text keeps the cell on the left, as compare() takes its pattern from the right.
            // Other types follow the written order: "2 < i" becomes compare(lt, 2, cell), which
            // holds for an i of 3.
            if (cell.type == Cell::Text || !value_first)
                return compare(c, cell, lit, ins);
            return compare(c, lit, cell);
        });
        return out;
    }

    Pred null_leaf(size_t k, const std::string& prefix)
    {
        size_t col = pick(8);
        std::vector<Step> steps = path(1, true);
        size_t end;
        std::string p = prefix + path_text(k, steps, end) + column_names[col];
        bool null_first = chance(0.3);
        Cmp c = chance(0.5) ? Cmp::eq : Cmp::ne;
        // BEGINSWITH is tried against null for string and binary columns, and with the null on the
        // right, where the pattern belongs.
        if ((col == c_s || col == c_bin) && !null_first && chance(0.3))
            c = Cmp::begins;
        Cell null_cell;
        std::string n = chance(0.5) ? "NULL" : "nil";
        Pred out;
        out.text = null_first ? n + " " + cmp_text(c) + " " + p : p + " " + cmp_text(c) + " " + n;
        // With the null first, the operator is == or !=, so the cell can stay on the left here as
        // well.
        out.eval = any_value(k, steps, col, [=](const Cell& cell) {
            // The null takes the cell's own type, so both sides come under the same rules in
            // compare().
            Cell nc = Cell{cell.type, {}, {}, {}, {}};
            return compare(c, cell, nc);
        });
        return out;
    }

    // ALL and NONE: every, or no, entry of the one list satisfies the rest.
    Pred all_none_leaf(size_t k, const std::string& prefix)
    {
        std::vector<Step> steps = path(2, true, true);
        size_t list_at = 0;
        // The path was drawn with exactly one list step, so this search finds it before the end.
        while (!steps[list_at].is_list())
            ++list_at;
        // The path is cut just after its list. For "list.link.n", head is the list and rest the
        // link, so each entry is judged on its own. As rest has no list, a broken link in it
        // counts as a null value for that entry.
        std::vector<Step> head(steps.begin(), steps.begin() + std::ptrdiff_t(list_at) + 1);
        std::vector<Step> rest(steps.begin() + std::ptrdiff_t(list_at) + 1, steps.end());
        size_t col = pick(8);
        Cmp c = op_for(col, false);
        bool ins = col == c_s && chance(0.3);
        Cell lit;
        std::string l = literal(col, lit, false);
        size_t end;
        std::string p = prefix + path_text(k, steps, end) + column_names[col];
        bool all = chance(0.5);
        Pred out;
        out.text = std::string(all ? "ALL " : "NONE ") + p + " " + cmp_text(c) + (ins ? "[c]" : "") + " " + l;
        Schema* schema = &s;
        size_t list_table;
        // Called just for the table where the head ends; the text it returns is not needed.
        path_text(k, head, list_table);
        auto inner = any_value(list_table, rest, col, [=](const Cell& cell) { return compare(c, cell, lit, ins); });
        out.eval = [=](size_t row) {
            size_t e;
            // ALL: no entry fails; NONE: no entry passes.
            for (size_t r : reach(*schema, k, row, head, e)) {
                // inner(r) is compared with the wanted answer, true for ALL and false for NONE. A
                // row whose list is empty never gets here and passes both.
                if (inner(r) != all)
                    return false;
            }
            return true;
        };
        return out;
    }

    Pred count_leaf(size_t k, const std::string& prefix)
    {
        Schema* schema = &s;
        Cmp c = Cmp(pick(6));
        int64_t v = int64_t(pick(4));
        Cell lit;
        lit.type = Cell::Int;
        lit.i = v;
        Pred out;
        switch (pick(3)) {
            case 0: {
                // @count of a link, a list or a backlink at the end of a path.
                std::vector<Step> steps = path(1, true);
                static const Step::Kind ends[] = {Step::Link, Step::List, Step::BackList, Step::Self};
                steps.push_back(Step{ends[pick(4)]});
                size_t end;
                std::string p = path_text(k, steps, end);
                // The operator below brings its own dot, so the one that path_text() left at the
                // end goes.
                p.pop_back();
                out.text = prefix + p + (chance(0.5) ? ".@count " : ".@size ") + cmp_text(c) + " " +
                           std::to_string(v);
                out.eval = [=](size_t row) {
                    size_t e;
                    Cell n;
                    // The count is the number of rows reached, so a single link counts as 1, or as
                    // 0 when it is broken.
                    n.i = int64_t(reach(*schema, k, row, steps, e).size());
                    return compare(c, n, lit);
                };
                return out;
            }
            case 1: {
                // The byte size of a string or binary, through a single link.
                size_t col = chance(0.5) ? c_s : c_bin;
                std::vector<Step> steps = path(1, false);
                size_t end;
                std::string p = prefix + path_text(k, steps, end) + column_names[col];
                out.text = p + ".@size " + cmp_text(c) + " " + std::to_string(v);
                out.eval = any_value(k, steps, col, [=](const Cell& cell) {
                    Cell n;
                    // A null text leaves the size null, not 0. "s.@size != 2" then holds for it,
                    // since a null differs from every number, while "s.@size < 2" does not. A
                    // broken link gives the same result through any_value().
                    if (cell.s)
                        n.i = int64_t(cell.s->size());
                    return compare(c, n, lit);
                });
                return out;
            }
            default: {
                // Every link to the row, or to the row a link reaches.
                bool through = chance(0.4);
                // Inside a subquery the bare form counts the links to the
                // variable's row; "$x" alone names no property.
                out.text = (through ? prefix + "link." : "") + "@links.@count " + cmp_text(c) + " " +
                           std::to_string(v);
                out.eval = [=](size_t row) {
                    Cell n;
                    if (through) {
                        size_t target = schema->tables[k]->get_link(c_link, row);
                        // A broken link counts 0 links here, unlike the size above, which becomes
                        // null. The target lies in the other table, hence 1 - k.
                        n.i = target == npos ? 0 : int64_t(schema->backlink_count(1 - k, target));
                    }
                    else {
                        n.i = int64_t(schema->backlink_count(k, row));
                    }
                    return compare(c, n, lit);
                };
                return out;
            }
        }
    }

    Pred aggregate_leaf(size_t k, const std::string& prefix)
    {
        std::vector<Step> steps = path(1, false);
        static const Step::Kind lists[] = {Step::List, Step::BackLink, Step::BackList};
        steps.push_back(Step{lists[pick(3)]});
        static const size_t cols[] = {c_i, c_n, c_f, c_d};
        size_t col = cols[pick(4)];
        static const char* const ops[] = {"@min", "@max", "@sum", "@avg"};
        int agg = int(pick(4));
        Cmp c = Cmp(pick(6));
        // Half values are used for float and double columns and for any average, as the average of
        // integers may have a fraction: 1 and 2 give 1.5. Other integer results are compared with
        // whole numbers.
        bool halves = col == c_f || col == c_d || agg == 3;
        double v = halves ? double(int(pick(9)) - 4) / 2 : double(int(pick(7)) - 3);
        std::ostringstream lit_text;
        lit_text << v;
        size_t end;
        std::string p = path_text(k, steps, end);
        Pred out;
        out.text = prefix + p + ops[agg] + "." + column_names[col] + " " + cmp_text(c) + " " + lit_text.str();
        Schema* schema = &s;
        const bool is_int = col == c_i || col == c_n;
        out.eval = [=](size_t row) {
            size_t e;
            std::vector<double> values;
            for (size_t r : reach(*schema, k, row, steps, e)) {
                Cell cell = schema->cell(*schema->tables[e], col, r);
                // Nulls are left out altogether, so they do not count in the divisor of an
                // average: 1, null and 2 average 1.5, not 1.
                if (!cell.is_null())
                    values.push_back(is_int ? double(*cell.i) : *cell.d);
            }
            Cell a;
            a.type = Cell::Double;
            // The sum of no values is 0, while the minimum, maximum and average of none stay null.
            // With an empty list "@sum.i == 0" therefore holds and "@min.i == 0" does not.
            if (agg == 2) {
                double sum = 0;
                for (double x : values)
                    sum += x;
                a.d = sum;
            }
            else if (!values.empty()) {
                if (agg == 0)
                    a.d = *std::min_element(values.begin(), values.end());
                else if (agg == 1)
                    a.d = *std::max_element(values.begin(), values.end());
                else {
                    double sum = 0;
                    for (double x : values)
                        sum += x;
                    a.d = sum / double(values.size());
                }
            }
            Cell l;
            l.type = Cell::Double;
            l.d = v;
            return compare(c, a, l);
        };
        return out;
    }

    Pred subquery_leaf(size_t k, const std::string& prefix, int depth)
    {
        std::vector<Step> steps = path(1, false);
        static const Step::Kind lists[] = {Step::List, Step::BackList, Step::BackSelf};
        steps.push_back(Step{lists[pick(3)]});
        size_t end;
        std::string p = path_text(k, steps, end);
        // A comma follows the path in the subquery text, so its last dot has to go.
        p.pop_back();
        std::string var = m_variables == 0 ? "$x" : "$y";
        // Raised while the inner predicate is drawn, so that a subquery nested in it takes $y, and
        // lowered afterwards so that a later one beside it can use $x again.
        ++m_variables;
        // The inner predicate starts at the table where the path ends. All its paths carry the
        // variable as prefix, including the list path of a nested subquery.
        Pred inner = predicate(end, var + ".", depth + 1);
        --m_variables;
        Cmp c = Cmp(pick(6));
        int64_t v = int64_t(pick(3));
        Pred out;
        out.text = "SUBQUERY(" + prefix + p + ", " + var + ", " + inner.text + ").@count " + cmp_text(c) + " " +
                   std::to_string(v);
        out.has_object = inner.has_object;
        Schema* schema = &s;
        auto inner_eval = inner.eval;
        out.eval = [=](size_t row) {
            size_t e;
            Cell n, l;
            n.i = 0;
            // The inner model runs on each row reached, and the number that satisfy it is compared
            // with v. An empty list gives 0, so "== 0" holds for it.
            for (size_t r : reach(*schema, k, row, steps, e))
                n.i = *n.i + (inner_eval(r) ? 1 : 0);
            l.i = v;
            return compare(c, n, l);
        };
        return out;
    }

    // Two unary paths of one type.
    Pred pair_leaf(size_t k, const std::string& prefix)
    {
        static const size_t cols[] = {c_i, c_n, c_b, c_f, c_d, c_t, c_s};
        size_t col = cols[pick(std::size(cols))];
        // The two integer columns are compared with each other, not with themselves. For the other
        // types the column is the same on both sides, so with two empty paths a row's value meets
        // itself.
        size_t col2 = col == c_i ? c_n : col == c_n ? c_i : col;
        std::vector<Step> a = path(1, false), b = path(1, false);
        Cmp c = op_for(col, false);
        bool ins = col == c_s && chance(0.3);
        size_t ea, eb;
        std::string pa = prefix + path_text(k, a, ea) + column_names[col];
        std::string pb = prefix + path_text(k, b, eb) + column_names[col2];
        Pred out;
        out.text = pa + " " + cmp_text(c) + (ins ? "[c] " : " ") + pb;
        // Paths without a list reach at most one row, so rows[0] is the whole result. With a
        // broken link the cell stays null and just takes its type from row 0.
        auto right = [=, this](size_t row) {
            size_t e;
            Rows rows = reach(s, k, row, b, e);
            Cell cell = rows.empty() ? Cell{} : s.cell(*s.tables[e], col2, rows[0]);
            if (rows.empty())
                cell.type = s.cell(*s.tables[e], col2, 0).type;
            return cell;
        };
        auto left = [=, this](size_t row) {
            size_t e;
            Rows rows = reach(s, k, row, a, e);
            Cell cell = rows.empty() ? Cell{} : s.cell(*s.tables[e], col, rows[0]);
            if (rows.empty())
                cell.type = s.cell(*s.tables[e], col, 0).type;
            return cell;
        };
        // The right column serves as the pattern for text operators: for "s BEGINSWITH link.s" the
        // linked row's s is searched for at the start of the row's own.
        out.eval = [=](size_t row) { return compare(c, left(row), right(row), ins); };
        return out;
    }

    // A value IN a list's property: any entry equal.
    Pred in_leaf(size_t k, const std::string& prefix)
    {
        static const size_t cols[] = {c_i, c_n, c_d, c_t, c_s};
        size_t col = cols[pick(std::size(cols))];
        std::vector<Step> steps = path(2, true, true);
        Cell lit;
        std::string l = literal(col, lit, false);
        size_t end;
        std::string p = prefix + path_text(k, steps, end) + column_names[col];
        Pred out;
        out.text = l + " IN " + p;
        // IN is the any-entry rule with == and the sides turned round: "2 IN list.i" holds when
        // some entry's i is 2, and is false for an empty list.
        out.eval = any_value(k, steps, col, [=](const Cell& cell) { return compare(Cmp::eq, cell, lit); });
        return out;
    }
};

bool pending_links_empty(Schema& s)
{
    // Both tables are checked, because a predicate may build columns on either of them: a subquery
    // on table 0 can start its inner paths at table 1.
    return s.tables[0]->m_pending_links.empty() && s.tables[1]->m_pending_links.empty();
}

struct Built {
    Query query;
    ViewDescriptorChain ordering;
};

// Takes a text through parsing, building and running, and returns the source row numbers in the
// order of the view. args must still hold the values the text refers to. Errors are passed on to
// the caller, which decides whether they were expected. When description is given, it receives the
// predicate followed by the ordering, in a form that can be parsed again.
Rows run(Schema& s, size_t k, const std::string& text, ModelArguments& args, const std::string& prefix,
         std::string* description = nullptr)
{
    parser::ParsedQuery parsed = parser::parse_query(text);
    parser::KeyPathAliasMap mapping;
    mapping.set_backlink_class_prefix(prefix);
    Query query(*s.tables[k]);
    query_builder::build_predicate(query, parsed.predicate, args, mapping);
    ViewDescriptorChain ordering;
    query_builder::build_ordering(ordering, s.tables[k], parsed.ordering, mapping);
    // A link left pending here would be taken up by the next column made from that table and would
    // turn an unrelated path into a wrong one.
    EXPECT_TRUE(pending_links_empty(s)) << text;
    if (description) {
        *description = query.get_description();
        if (!ordering.is_empty())
            *description += " " + ordering.get_description(*s.tables[k]);
    }
    TableView view = query.find_all(ordering);
    Rows rows;
    for (size_t i = 0; i < view.size(); ++i)
        rows.push_back(view.get_source_ndx(i));
    return rows;
}

TEST(QueryBuilderRandom, RowsInOrderEqualTheModel)
{
    // The failure messages print the seed, since the table contents and the sequence of texts both
    // follow from it.
    const uint64_t seed = test::random_seed();
    Schema schema;
    std::mt19937_64 fill_rng(seed);
    schema.fill(fill_rng, 12);
    ModelArguments args;
    // A seed other than the one used for the fill keeps the texts from being drawn from the same
    // number sequence as the data.
    Generator gen(schema, args, seed + 1);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    size_t queries = 0;
    // The loop runs for about two seconds, but for no fewer than 100 queries on a slow machine
    // and, through the check below, no more than 3000 on a fast one.
    while (std::chrono::steady_clock::now() < deadline || queries < 100) {
        if (queries >= 3000)
            break;
        // Has to come before the predicate is drawn, because drawing it stores the arguments whose
        // numbers go into the text.
        args.values.clear();
        size_t k = gen.pick(2);
        Pred p = gen.predicate(k, "", 0);
        std::function<void(Rows&)> apply;
        std::string text = p.text + gen.ordering(k, apply);
        Rows expected;
        // Rows are collected in ascending order, which is also the order expected from the query
        // when no clause sorts it. The ordering steps then work on that list.
        for (size_t r = 0; r < schema.tables[k]->size(); ++r) {
            if (p.eval(r))
                expected.push_back(r);
        }
        apply(expected);
        ++queries;
        std::string description;
        Rows rows;
        try {
            rows = run(schema, k, text, args, "class_", &description);
        }
        catch (const std::exception& e) {
            // The first failure ends the loop, so one fault does not fill the log with thousands
            // of reports.
            ADD_FAILURE() << "seed " << seed << ": " << text << "\n  threw: " << e.what();
            break;
        }
        if (rows != expected) {
            ADD_FAILURE() << "seed " << seed << " table " << k << ": " << text << "\n  got " << testing::PrintToString(rows)
                          << "\n  expected " << testing::PrintToString(expected);
            break;
        }
        // Written back from its description, without aliases or class
        // prefix, the query gives the same rows in the same order.
        if (!p.has_object) {
            Rows again;
            try {
                again = run(schema, k, description, args, "");
            }
            catch (const std::exception& e) {
                ADD_FAILURE() << "seed " << seed << ": " << text << "\n  description: " << description
                              << "\n  threw: " << e.what();
                break;
            }
            if (again != expected) {
                ADD_FAILURE() << "seed " << seed << ": " << text << "\n  description: " << description << "\n  got "
                              << testing::PrintToString(again);
                break;
            }
        }
    }
}

// Mutated texts never crash and throw only the language's exception classes;
// the pending link chains are empty after every build.
TEST(QueryBuilderRandom, MutatedTextsFailCleanly)
{
    const uint64_t seed = test::random_seed();
    Schema schema;
    std::mt19937_64 fill_rng(seed);
    schema.fill(fill_rng, 6);
    ModelArguments args;
    Generator gen(schema, args, seed + 1);
    static const char* const pieces[] = {" ", ".", "(", ")", "@count", "@links", "$0", "$1", "$x", "NULL", "'a'",
                                         "[c]", "==", "<", "IN", "ANY", "ALL", "NONE", "SUBQUERY(", "@avg.", "i",
                                         "s", "list", "link", "T1:2", "B64\"YQ==\"", "5.5", "true", "SORT(i ASC)",
                                         "INCLUDE(@links.A.link)", "DISTINCT(link.s)", "@size", "@links.B.list"};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    size_t built = 0;
    for (size_t n = 0; n < 4000 && (std::chrono::steady_clock::now() < deadline || n < 200); ++n) {
        args.values.clear();
        size_t k = gen.pick(2);
        // Starting at depth 1 instead of 0 leaves one level less of nesting to draw.
        std::string text = gen.predicate(k, "", 1).text;
        std::function<void(Rows&)> apply;
        text += gen.ordering(k, apply);
        // Two values are added after those the text already uses, so the pieces $0 and $1 refer to
        // an existing argument even when the predicate stored none. Its type may well not fit the
        // place where the piece lands.
        args.values.push_back(int64_t(1));
        args.values.push_back(ModelArguments::Object{schema.tables[gen.pick(2)].get(), gen.pick(9)});
        // One to three changes, each at a fresh position, so a later one may alter what an earlier
        // one put in.
        for (size_t m = 1 + gen.pick(3); m > 0; --m) {
            size_t at = gen.pick(text.size() + 1);
            switch (gen.pick(3)) {
                case 0:
                    text.insert(at, pieces[gen.pick(std::size(pieces))]);
                    break;
                case 1:
                    text.erase(at, gen.pick(6));
                    break;
                default:
                    // The position may equal the length of the text. That is valid for insert and
                    // erase, but there is no character to replace there.
                    if (at < text.size())
                        text[at] = pieces[gen.pick(std::size(pieces))][0];
            }
        }
        try {
            parser::ParsedQuery parsed = parser::parse_query(text);
            parser::KeyPathAliasMap mapping;
            mapping.set_backlink_class_prefix("class_");
            Query query(*schema.tables[k]);
            ViewDescriptorChain ordering;
            // The inner try looks at the pending links while the error is on its way, then throws
            // it on, so that the outer handlers can judge its class. A failed build must leave the
            // tables as tidy as a successful one.
            try {
                query_builder::build_predicate(query, parsed.predicate, args, mapping);
                query_builder::build_ordering(ordering, schema.tables[k], parsed.ordering, mapping);
                // Counted once both parts are built and before the query runs, so a text that
                // fails while running still counts as built.
                ++built;
                query.count();
            }
            catch (...) {
                EXPECT_TRUE(pending_links_empty(schema)) << text;
                throw;
            }
            EXPECT_TRUE(pending_links_empty(schema)) << text;
        }
        catch (const tao::pegtl::parse_error&) {
        }
        catch (const std::logic_error&) {
        }
        catch (const std::runtime_error&) {
        }
        catch (const LogicError& e) {
            // This class is accepted for a type mismatch alone; another kind is reported as a
            // failure.
            EXPECT_EQ(e.kind(), LogicError::data_type_mismatch) << text;
        }
        catch (const std::exception& e) {
            ADD_FAILURE() << "seed " << seed << ": " << text << " threw " << typeid(e).name() << ": " << e.what();
        }
    }
    // Without this the test would also pass if every changed text were turned down and no query
    // were ever built.
    EXPECT_GT(built, 0u);
}

// A property compared with a value of another kind, or with an operator its
// type does not have, is refused with one of the language's classes: a
// logic, runtime or invalid-argument error.
TEST(QueryBuilderRandom, IllTypedTextsAreRefused)
{
    const uint64_t seed = test::random_seed();
    std::mt19937_64 rng(seed);
    Schema schema;
    schema.fill(rng, 4);
    ModelArguments args;
    // The table below refers to these by position: $0 is a string, $1 an integer and $2 a boolean,
    // so their order must not change.
    args.values = {std::string("x"), int64_t(3), true};
    // Per column: values and operators it cannot be compared with.
    const std::vector<std::pair<std::string, std::vector<std::string>>> refusals = {
        {"i", {"== 'abc'", "== true", "== T1:0", "== B64\"YQ==\"", "BEGINSWITH 1", "== $0", "== $2"}},
        {"n", {"LIKE 2", "== 'x'", "CONTAINS[c] 2"}},
        {"b", {"== 2", "== 'yes'", "> true", "== 2.5", "== $1", "BEGINSWITH true"}},
        {"f", {"== true", "== 'abc'", "LIKE 1", "== $0"}},
        {"d", {"== T1:0", "ENDSWITH 1", "== $2"}},
        {"t", {"== 5", "== 'x'", "CONTAINS T1:0", "== $1"}},
        {"s", {"== 5", "> 'a'", "== true", "IN 'a'", "== $1"}},
        {"bin", {"== 5", "< 'a'", "== T0:0"}},
        {"link", {"== 5", "== 'a'", "> $1", "== self", "== true"}},
        {"list", {"== $1", "== 5", "CONTAINS 'a'"}},
        {"list.@count", {"== 'abc'", "== true", "== link", "BEGINSWITH 1", "== s", "== NULL"}},
        {"s.@size", {"== 'z'", "== d", "== NULL"}},
        {"list.@avg.i", {"== 'abc'", "== true", "== NULL", "LIKE 1"}},
        {"list.@min.s", {"== 'a'", "== NULL"}},
        {"SUBQUERY(list, $x, $x.i > 0).@count", {"== true", "== 'q'", "== NULL", "== t"}},
    };
    size_t tried = 0;
    for (const auto& [lhs, tails] : refusals) {
        for (const std::string& tail : tails) {
            std::string text = lhs + " " + tail;
            // Either table will do, since both have the columns that the left sides name.
            size_t k = size_t(rng() % 2);
            try {
                // The call must not return: getting past it means the text was accepted. An
                // invalid-argument error needs no handler of its own, as std::invalid_argument
                // derives from std::logic_error.
                run(schema, k, text, args, "class_");
                ADD_FAILURE() << "accepted: " << text;
            }
            catch (const std::logic_error&) {
            }
            catch (const std::runtime_error&) {
            }
            catch (const std::exception& e) {
                ADD_FAILURE() << text << " threw " << typeid(e).name() << ": " << e.what();
            }
            ++tried;
        }
    }
    // The table holds 62 texts; this keeps the test from passing with most of them gone.
    EXPECT_GT(tried, 50u);
}

} // namespace
