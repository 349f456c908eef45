// A naive model of the query language over two linked tables, for the
// builder's randomized comparison: a generator writes query texts from random
// predicates and keeps, for each, the predicate's meaning as a plain function
// of a row, worked out from the cells read one by one. String conditions use
// the byte-string rules of value_rules.hpp, shared with the expression tests.
#ifndef TESSEL_TEST_PARSER_BUILDER_MODEL_HPP
#define TESSEL_TEST_PARSER_BUILDER_MODEL_HPP

#include <support/value_rules.hpp>
#include <tessel/group.hpp>
#include <tessel/link_view.hpp>
#include <tessel/parser/arguments.hpp>
#include <tessel/table.hpp>

#include <algorithm>
#include <cstring>
#include <cmath>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <variant>
#include <vector>

namespace tessel::test::builder_model {

// Both tables, "class_A" and "class_B", have these columns; link and list
// point at the other table, self at the own.
enum Col : size_t { c_i, c_n, c_b, c_f, c_d, c_t, c_s, c_bin, c_link, c_list, c_self, column_count };
// Indexed by Col, so the names, the enumerators and the order of the add_column calls in Schema
// must agree; a column added in one place alone would shift the later ones.
inline const char* const column_names[] = {"i", "n", "b", "f", "d", "t", "s", "bin", "link", "list", "self"};

// A cell as the model compares it; nullopt is null.
struct Cell {
    // Booleans are kept as Int 0 or 1 and binaries as Text, so five types cover the eight value
    // columns. The type says which of the members below counts; the others keep their defaults.
    enum Type { Int, Float, Double, Time, Text } type = Int;
    std::optional<int64_t> i;
    std::optional<double> d; // Float and Double
    Timestamp t;
    test::Text s; // strings and binaries
    bool is_null() const
    {
        switch (type) {
            case Int:
                return !i;
            case Float:
            case Double:
                return !d;
            case Time:
                return t.is_null();
            case Text:
                return !s;
        }
        return true;
    }
};

// Two tables of the same shape with links across and within them, and the reading functions the
// model works from. The group is declared first because the initialisers of tables use it, and it
// is destroyed last.
struct Schema {
    Group group;
    TableRef tables[2] = {group.add_table("class_A"), group.add_table("class_B")};

    Schema()
    {
        for (auto& t : tables) {
            t->add_column(type_Int, "i", true);
            t->add_column(type_Int, "n");
            t->add_column(type_Bool, "b", true);
            t->add_column(type_Float, "f", true);
            t->add_column(type_Double, "d", true);
            t->add_column(type_Timestamp, "t", true);
            t->add_column(type_String, "s", true);
            t->add_column(type_Binary, "bin", true);
        }
        // The links come after the eight value columns in both tables, so c_link, c_list and
        // c_self are 8, 9 and 10 in either. 1 - k is the other table.
        for (size_t k = 0; k < 2; ++k) {
            tables[k]->add_column_link(type_Link, "link", *tables[1 - k]);
            tables[k]->add_column_link(type_LinkList, "list", *tables[1 - k]);
            tables[k]->add_column_link(type_Link, "self", *tables[k]);
        }
        // The tables have different indexes: s and n are indexed in the first, i in the second.
        // The same condition can therefore run with an index on one table and without it on the
        // other.
        tables[0]->add_search_index(c_s);
        tables[0]->add_search_index(c_n);
        tables[1]->add_search_index(c_i);
    }

    size_t index_of(const Table& t) const
    {
        return &t == tables[0].get() ? 0 : 1;
    }

    // Expects empty tables: it appends rows to both and then writes rows 0 to rows - 1, so a
    // second call would overwrite those and lengthen their lists. Small value ranges make equal
    // cells frequent. The order of the draws matters, since moving one changes the tables that a
    // given seed produces.
    void fill(std::mt19937_64& rng, size_t rows)
    {
        auto pick = [&](size_t n) { return size_t(rng() % n); };
        // Contains pairs that differ in case and one text with a two-byte UTF-8 character. The
        // binary column draws from the first six, so reordering the array changes its values too.
        const char* const texts[] = {"", "a", "A", "ab", "aB", "abc", "b", "Bc", "bb", "caf\xC3\xA9", "xa", "ba"};
        for (auto& t : tables)
            t->add_empty_row(rows);
        for (auto& t : tables) {
            for (size_t r = 0; r < rows; ++r) {
                auto maybe_null = [&](size_t c) {
                    t->set_null(c, r);
                };
                if (pick(5) == 0)
                    maybe_null(c_i);
                else
                    t->set_int(c_i, r, int64_t(pick(7)) - 3);
                t->set_int(c_n, r, int64_t(pick(6)));
                if (pick(4) == 0)
                    maybe_null(c_b);
                else
                    t->set_bool(c_b, r, pick(2) == 1);
                // Halves from -2 to 2 are exact in float and in double, so a float cell widened to
                // double equals the double of the same value.
                if (pick(5) == 0)
                    maybe_null(c_f);
                else
                    t->set_float(c_f, r, float(int(pick(9)) - 4) / 2);
                if (pick(5) == 0)
                    maybe_null(c_d);
                else
                    t->set_double(c_d, r, double(int(pick(9)) - 4) / 2);
                if (pick(5) == 0)
                    maybe_null(c_t);
                else
                    t->set_timestamp(c_t, r, Timestamp(int64_t(pick(5)) - 2, 0));
                if (pick(6) == 0) {
                    maybe_null(c_s);
                }
                else {
                    const char* s = texts[pick(std::size(texts))];
                    t->set_string(c_s, r, s);
                }
                if (pick(4) == 0) {
                    maybe_null(c_bin);
                }
                else {
                    const char* s = texts[pick(6)];
                    t->set_binary(c_bin, r, BinaryData(s, strlen(s)));
                }
            }
        }
        // Both tables have their rows by now, so pick(rows) is a valid target in either. About a
        // quarter of the links and a third of the self links stay null, and lists get 0 to 3
        // entries, repeats included.
        for (size_t k = 0; k < 2; ++k) {
            Table& t = *tables[k];
            for (size_t r = 0; r < rows; ++r) {
                if (pick(4) != 0)
                    t.set_link(c_link, r, pick(rows));
                if (pick(3) != 0)
                    t.set_link(c_self, r, pick(rows));
                LinkViewRef list = t.get_linklist_mutable(c_list, r);
                size_t n = pick(4);
                for (size_t e = 0; e < n; ++e)
                    list->add(pick(rows));
            }
        }
    }

    // --- Reading the model's values ---

    Cell cell(const Table& t, size_t col, size_t row) const
    {
        // Starts as a null Int, and that is what a link or list column gives. The cases set the
        // type before they look at the value, so a null cell still knows what it is.
        Cell c;
        bool null = t.is_null(col, row);
        switch (col) {
            case c_n:
                c.type = Cell::Int;
                c.i = t.get_int(col, row);
                break;
            case c_i: {
                c.type = Cell::Int;
                util::Optional<int64_t> v = t.get<util::Optional<int64_t>>(col, row);
                if (v)
                    c.i = *v;
                break;
            }
            case c_b: {
                c.type = Cell::Int;
                util::Optional<bool> v = t.get<util::Optional<bool>>(col, row);
                if (v)
                    c.i = *v ? 1 : 0;
                break;
            }
            case c_f:
                c.type = Cell::Float;
                if (!null)
                    c.d = t.get_float(col, row);
                break;
            case c_d:
                c.type = Cell::Double;
                if (!null)
                    c.d = t.get_double(col, row);
                break;
            case c_t:
                c.type = Cell::Time;
                c.t = t.get_timestamp(col, row);
                break;
            case c_s: {
                c.type = Cell::Text;
                StringData s = t.get_string(col, row);
                if (!s.is_null())
                    c.s = std::string(s.data(), s.size());
                break;
            }
            case c_bin: {
                c.type = Cell::Text;
                BinaryData s = t.get_binary(col, row);
                if (!s.is_null())
                    c.s = std::string(s.data(), s.size());
                break;
            }
        }
        return c;
    }

    // The rows of table to that link to (from, row) through column col of
    // table from; in row order, a row as often as it links.
    std::vector<size_t> origins(size_t to, size_t from, size_t col, size_t row) const
    {
        // Walks the whole origin table instead of asking the library for backlinks, which keeps
        // the model independent of what it is compared with. A null link reads as npos and equals
        // no row.
        std::vector<size_t> out;
        const Table& origin = *tables[from];
        for (size_t r = 0; r < origin.size(); ++r) {
            if (col == c_list) {
                ConstLinkViewRef list = origin.get_linklist(c_list, r);
                for (size_t e = 0; e < list->size(); ++e) {
                    if (list->get_target_row_index(e) == row)
                        out.push_back(r);
                }
            }
            else if (origin.get_link(col, r) == row) {
                out.push_back(r);
            }
        }
        (void)to;
        return out;
    }

    // Every link to the row from every link and list column of both tables.
    size_t backlink_count(size_t table, size_t row) const
    {
        size_t n = 0;
        n += origins(table, 1 - table, c_link, row).size();
        n += origins(table, 1 - table, c_list, row).size();
        n += origins(table, table, c_self, row).size();
        return n;
    }
};

// One step of a key path.
struct Step {
    // Link and Self give at most one row from a row, the other kinds any number, and is_list makes
    // that split. The Back kinds follow a column against its direction.
    enum Kind { Link, List, Self, BackLink, BackList, BackSelf } kind;
    bool is_list() const
    {
        return kind == List || kind == BackLink || kind == BackList || kind == BackSelf;
    }
};

// The text of a step from table k, and the table it reaches.
inline std::string step_text(const Step& s, size_t k, size_t& next)
{
    // The names go without the class_ prefix. From table 0 a BackLink reads @links.B.link and sets
    // next to 1; a BackSelf reads @links.A.self and sets next to 0.
    const char* other = k == 0 ? "B" : "A";
    const char* own = k == 0 ? "A" : "B";
    switch (s.kind) {
        case Step::Link:
            next = 1 - k;
            return "link";
        case Step::List:
            next = 1 - k;
            return "list";
        case Step::Self:
            next = k;
            return "self";
        case Step::BackLink:
            next = 1 - k;
            return std::string("@links.") + other + ".link";
        case Step::BackList:
            next = 1 - k;
            return std::string("@links.") + other + ".list";
        case Step::BackSelf:
            next = k;
            return std::string("@links.") + own + ".self";
    }
    return "";
}

// The rows a path reaches from a row; unary is set for a path of single links,
// whose broken end reaches nothing.
inline std::vector<size_t> reach(const Schema& schema, size_t k, size_t row, const std::vector<Step>& steps,
                                 size_t& end_table)
{
    // The rows reached so far, replaced after each step. Repeats are kept, so a row reached in two
    // ways counts twice, and once the vector is empty it stays so. With no steps the result is the
    // row itself and the end table is k.
    std::vector<size_t> rows{row};
    size_t table = k;
    for (const Step& s : steps) {
        std::vector<size_t> next;
        size_t next_table = 0;
        // Called for next_table alone; the text is dropped. The back steps need the table before
        // any row is read, since it is the one whose column they search.
        step_text(s, table, next_table);
        const Table& t = *schema.tables[table];
        for (size_t r : rows) {
            switch (s.kind) {
                case Step::Link:
                case Step::Self: {
                    size_t target = t.get_link(s.kind == Step::Link ? c_link : c_self, r);
                    if (target != npos)
                        next.push_back(target);
                    break;
                }
                case Step::List: {
                    ConstLinkViewRef list = t.get_linklist(c_list, r);
                    for (size_t e = 0; e < list->size(); ++e)
                        next.push_back(list->get_target_row_index(e));
                    break;
                }
                case Step::BackLink:
                case Step::BackList:
                case Step::BackSelf: {
                    size_t col = s.kind == Step::BackLink ? c_link : s.kind == Step::BackList ? c_list : c_self;
                    // A back step reads the column in the table it goes to: next_table is the
                    // origin of the links, table is what they point at.
                    auto o = schema.origins(table, next_table, col, r);
                    next.insert(next.end(), o.begin(), o.end());
                    break;
                }
            }
        }
        rows = std::move(next);
        table = next_table;
    }
    end_table = table;
    return rows;
}

// Arguments from a vector of values; objects carry their table.
class ModelArguments : public query_builder::Arguments {
public:
    struct Object {
        const Table* table;
        size_t row;
    };
    using Arg = std::variant<std::monostate, bool, int64_t, float, double, std::string, Timestamp, Object>;
    // The position is the argument's number, and monostate stands for null.
    std::vector<Arg> values;

    // No conversion takes place: an int64_t asked for as double throws runtime_error, and so does
    // a null, while a number past the end throws out_of_range. A value must be stored with exactly
    // the type that will be asked for.
    template <class T>
    const T& get(size_t i) const
    {
        if (i >= values.size())
            throw std::out_of_range("Request for argument at index " + std::to_string(i));
        if (!std::holds_alternative<T>(values[i]))
            throw std::runtime_error("Argument of the wrong type");
        return std::get<T>(values[i]);
    }
    bool argument_as_bool(size_t i) override
    {
        return get<bool>(i);
    }
    int64_t argument_as_int(size_t i) override
    {
        return get<int64_t>(i);
    }
    float argument_as_float(size_t i) override
    {
        return get<float>(i);
    }
    double argument_as_double(size_t i) override
    {
        return get<double>(i);
    }
    // s refers to the string inside values, so the pointer handed out holds while that element is
    // neither changed nor moved. Binaries use the same std::string alternative.
    StringData argument_as_string(size_t i) override
    {
        const std::string& s = get<std::string>(i);
        return StringData(s.data(), s.size());
    }
    BinaryData argument_as_binary(size_t i) override
    {
        const std::string& s = get<std::string>(i);
        return BinaryData(s.data(), s.size());
    }
    Timestamp argument_as_timestamp(size_t i) override
    {
        return get<Timestamp>(i);
    }
    size_t argument_as_row_index(size_t i) override
    {
        return get<Object>(i).row;
    }
    const Table* argument_object_table(size_t i) override
    {
        return get<Object>(i).table;
    }
    // Does its own range check, since get<std::monostate> would throw for a value that is not null
    // instead of answering false.
    bool argument_is_null(size_t i) override
    {
        if (i >= values.size())
            throw std::out_of_range("Request for argument at index " + std::to_string(i));
        return std::holds_alternative<std::monostate>(values[i]);
    }
};

} // namespace tessel::test::builder_model

#endif // TESSEL_TEST_PARSER_BUILDER_MODEL_HPP
