#ifndef TESSEL_PARSER_PARSER_HPP
#define TESSEL_PARSER_PARSER_HPP

#include <tessel/string_data.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace tessel::parser {

// The parse tree of the query language: small plain values that the parser
// returns and the query builder reads. Nodes refer to their children, and
// operands to their texts, in memory that the tree's arena owns: a tree is
// valid while its ParsedQuery, or a copy of it, lives. A parsed tree is never
// changed; any thread may read it, one thread builds it. The numbers of
// every enumeration are shared with the builder's dispatch tables and must
// not change.

struct Predicate;
class TreeArena; // tree_arena.hpp

// A run of values held by a tree's arena.
template <class T>
class Span {
public:
    constexpr Span() noexcept = default;
    constexpr Span(const T* data, size_t size) noexcept
        : m_data(data)
        , m_size(size)
    {
    }

    const T* begin() const noexcept
    {
        return m_data;
    }
    const T* end() const noexcept
    {
        return m_data + m_size;
    }
    const T* data() const noexcept
    {
        return m_data;
    }
    size_t size() const noexcept
    {
        return m_size;
    }
    bool empty() const noexcept
    {
        return m_size == 0;
    }
    const T& operator[](size_t i) const noexcept
    {
        return m_data[i];
    }
    const T& front() const noexcept
    {
        return m_data[0];
    }
    const T& back() const noexcept
    {
        return m_data[m_size - 1];
    }

private:
    const T* m_data = nullptr;
    size_t m_size = 0;
};

// One operand of a comparison, with its text exactly as written: the parser
// converts nothing, the builder does once it knows the comparison's type.
// Every comparison has two, so the rare parts sit apart in a Detail, which
// then holds the text too.
class Expression {
public:
    enum class Type : uint8_t {
        None = 0,
        Number = 1,
        String = 2,
        KeyPath = 3,
        Argument = 4,
        True = 5,
        False = 6,
        Null = 7,
        Timestamp = 8,
        Base64 = 9,
        SubQuery = 10,
    };

    // The collection operator applied to a key path.
    enum class KeyPathOp : uint8_t {
        None = 0,
        Min = 1,
        Max = 2,
        Avg = 3,
        Sum = 4,
        Count = 5,
        SizeString = 6,
        SizeBinary = 7, // chosen by the builder for "@size" on a binary property, never parsed
        BacklinkCount = 8,
    };

    // The parts only timestamps, aggregates and subqueries have.
    struct Detail {
        StringData text{"", 0};
        Span<StringData> time_inputs; // the parts of a Timestamp: 2, 6 or 7
        StringData suffix_path;       // the path after Min, Max, Avg and Sum
        StringData subquery_path;     // the list a SubQuery runs over
        StringData subquery_var;      // the SubQuery's variable, "$" included
        const Predicate* subquery = nullptr; // the SubQuery's condition, an And or Or group
    };

    Type type = Type::None;
    KeyPathOp key_path_op = KeyPathOp::None;

    constexpr Expression() noexcept
        : m_text("")
    {
    }
    // The text must outlive the expression: the tree's arena holds it. A
    // text is at most 4 GiB - 1 long.
    Expression(Type t, StringData text, KeyPathOp op = KeyPathOp::None) noexcept
        : type(t)
        , key_path_op(op)
        , m_text_size(uint32_t(text.size()))
        , m_text(text.data() ? text.data() : "")
    {
    }
    Expression(Type t, const char* text, KeyPathOp op = KeyPathOp::None) noexcept
        : Expression(t, StringData(text), op)
    {
    }
    // A temporary string would leave the expression a view of freed bytes.
    Expression(Type, std::string&&, KeyPathOp = KeyPathOp::None) = delete;
    // The text is the detail's; the detail and all it refers to must outlive
    // the expression.
    Expression(Type t, KeyPathOp op, const Detail* detail) noexcept
        : type(t)
        , key_path_op(op)
        , m_has_detail(true)
        , m_detail(detail)
    {
    }

    // Number: as written with its sign; String: the bytes between the quotes,
    // escapes undecoded; KeyPath: the path, or the path before a collection
    // operator; Argument: the digits after "$"; True, False, Null: the keyword
    // in its case; Base64: the whole literal; Timestamp, SubQuery: empty.
    StringData text() const noexcept
    {
        return m_has_detail ? m_detail->text : StringData(m_text, m_text_size);
    }
    Span<StringData> time_inputs() const noexcept
    {
        return m_has_detail ? m_detail->time_inputs : Span<StringData>();
    }
    StringData suffix_path() const noexcept
    {
        return m_has_detail ? m_detail->suffix_path : StringData("", 0);
    }
    StringData subquery_path() const noexcept
    {
        return m_has_detail ? m_detail->subquery_path : StringData("", 0);
    }
    StringData subquery_var() const noexcept
    {
        return m_has_detail ? m_detail->subquery_var : StringData("", 0);
    }
    const Predicate* subquery() const noexcept
    {
        return m_has_detail ? m_detail->subquery : nullptr;
    }

private:
    bool m_has_detail = false;
    uint32_t m_text_size = 0;
    // Two operands make most of a comparison node: one pointer each.
    union {
        const char* m_text;     // without a detail
        const Detail* m_detail; // with one
    };
};

// A node of the predicate tree: a comparison, an And or Or of children, or a
// constant. A negation applies to the node as a whole. A chain of a thousand
// conditions is a thousand of these side by side, so the node is kept to one
// cache line: a comparison and a group's children share its storage.
struct Predicate {
    enum class Kind : uint8_t {
        Comparison = 0,
        Or = 1,
        And = 2,
        True = 3,
        False = 4,
    };

    enum class Operator : uint8_t {
        None = 0,
        Equal = 1,
        NotEqual = 2,
        LessThan = 3,
        LessThanOrEqual = 4,
        GreaterThan = 5,
        GreaterThanOrEqual = 6,
        BeginsWith = 7,
        EndsWith = 8,
        Contains = 9,
        Like = 10,
        In = 11,
    };

    enum class Option : uint8_t {
        None = 0,
        CaseInsensitive = 1,
    };

    // The list quantifier written before the left key path.
    enum class Quantifier : uint8_t {
        NoQuantifier = 0,
        Any = 1, // ANY or SOME
        All = 2,
        None = 3,
    };

    struct Comparison {
        Expression lhs;
        Expression rhs;
        Operator op = Operator::None;
        Option option = Option::None;
        Quantifier quantifier = Quantifier::NoQuantifier;
    };

    Kind kind;
    bool negate;

    // A comparison with nothing filled in, a group without children, or a
    // constant.
    explicit Predicate(Kind k, bool negated = false) noexcept
        : kind(k)
        , negate(negated)
    {
        if (k == Kind::Comparison)
            new (&m_comparison) Comparison();
        else
            m_group = Group{};
    }
    explicit Predicate(const Comparison& comparison, bool negated = false) noexcept
        : kind(Kind::Comparison)
        , negate(negated)
        , m_comparison(comparison)
    {
    }
    // An And or Or group of the children, which must outlive it.
    Predicate(Kind group_kind, Span<Predicate> children, bool negated = false) noexcept
        : kind(group_kind)
        , negate(negated)
    {
        m_group = Group{const_cast<Predicate*>(children.data()), uint32_t(children.size()), 0};
    }

    // Comparison nodes only.
    const Comparison& comparison() const noexcept
    {
        return m_comparison;
    }
    Comparison& comparison() noexcept
    {
        return m_comparison;
    }
    // The children of an And or Or group in textual order; none for the
    // other kinds.
    Span<Predicate> children() const noexcept
    {
        if (kind == Kind::Comparison)
            return {};
        return Span<Predicate>(m_group.data, m_group.size);
    }

private:
    friend struct ParseState;

    // Capacity is known only while the parse still appends; past it the
    // children may move to a larger run of the arena.
    struct Group {
        Predicate* data = nullptr;
        uint32_t size = 0;
        uint32_t capacity = 0;
    };

    union {
        Comparison m_comparison; // kind Comparison
        Group m_group;           // every other kind
    };
};

// One key path of an ordering clause.
struct OrderingProperty {
    std::string key_path;
    std::string second_text; // never filled by the parser; kept for the builder's interface
    bool ascending = false;  // SORT only: ASC and ASCENDING
};

// A SORT, DISTINCT, LIMIT or INCLUDE clause.
struct OrderingClause {
    enum class Type : int32_t {
        Sort = 0,
        Distinct = 1,
        Limit = 2,
        Include = 3,
    };

    std::vector<OrderingProperty> properties; // empty for Limit
    size_t limit = 0;                         // Limit only
    Type type = Type::Sort;
};

// The clauses in the order in which they stand in the text.
using OrderingClauses = std::vector<OrderingClause>;

// A parsed query owns its tree: copies share it, and it lives until the last
// of them goes. A moved-from query is empty, never a view of a tree it no
// longer owns.
struct ParsedQuery {
    Predicate predicate{Predicate::Kind::And};
    OrderingClauses ordering;
    std::shared_ptr<const TreeArena> arena;

    ParsedQuery() = default;
    ParsedQuery(Predicate p, OrderingClauses o, std::shared_ptr<const TreeArena> a) noexcept
        : predicate(p)
        , ordering(std::move(o))
        , arena(std::move(a))
    {
    }
    ParsedQuery(const ParsedQuery&) = default;
    ParsedQuery& operator=(const ParsedQuery&) = default;
    ParsedQuery(ParsedQuery&& other) noexcept
        : predicate(other.predicate)
        , ordering(std::move(other.ordering))
        , arena(std::move(other.arena))
    {
        other.predicate = Predicate(Predicate::Kind::And);
    }
    ParsedQuery& operator=(ParsedQuery&& other) noexcept
    {
        predicate = other.predicate;
        ordering = std::move(other.ordering);
        arena = std::move(other.arena);
        other.predicate = Predicate(Predicate::Kind::And);
        return *this;
    }
};

// Parses a query: a predicate with ordering clauses after any of its
// conditions. A syntax error throws a tessel::parser::SyntaxError (declared in
// syntax_error.hpp, a tao::pegtl::parse_error) whose text is the query, ":1:",
// the byte offset where matching stopped, the offset again in parentheses,
// ": " and the message. Keeps no state between calls; any thread.
ParsedQuery parse_query(StringData query);
ParsedQuery parse_query(const std::string& query);
// A string literal would convert to either of the above.
inline ParsedQuery parse_query(const char* query)
{
    return parse_query(StringData(query));
}

// Parses one key path of a results subscription's linking-objects includes
// into one Include clause with one property. Errors as parse_query's.
OrderingClauses parse_include_keypaths(StringData key_path);

} // namespace tessel::parser

#endif // TESSEL_PARSER_PARSER_HPP
