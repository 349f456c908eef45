#ifndef TESSEL_PARSER_PARSER_HPP
#define TESSEL_PARSER_PARSER_HPP

#include <tessel/string_data.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tessel::parser {

// The parse tree of the query language: plain values that the parser returns
// by value and the query builder reads. Whoever holds a tree, or a copy of
// any part of it, owns it: it refers to nothing outside itself but the
// subquery conditions that copies share. The types keep no invariants of
// their own; what a parsed tree guarantees is the parser's promise. Any
// thread; a tree is used by one thread at a time. The numbers of every
// enumeration are shared with the builder's dispatch tables and must not
// change.

struct Predicate;

// One operand of a comparison, with its text exactly as written: the parser
// converts nothing, the builder does once it knows the comparison's type.
struct Expression {
    enum class Type : int32_t {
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
    enum class KeyPathOp : int32_t {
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

    Type type = Type::None;
    KeyPathOp key_path_op = KeyPathOp::None;
    // Number: as written with its sign; String: the bytes between the quotes,
    // escapes undecoded; KeyPath: the path, or the path before a collection
    // operator; Argument: the digits after "$"; True, False, Null: the keyword
    // in its case; Base64: the whole literal; Timestamp, SubQuery: empty.
    std::string text;
    std::vector<std::string> time_inputs; // the parts of a Timestamp: 2, 6 or 7
    std::string suffix_path;              // the path after Min, Max, Avg and Sum
    std::string subquery_path;            // the list a SubQuery runs over
    std::string subquery_var;             // the SubQuery's variable, "$" included
    // The SubQuery's condition, an And or Or group. Copies of the expression
    // share it, so it lives as long as the last of them.
    std::shared_ptr<Predicate> subquery;

    Expression() = default;
    Expression(Type t, std::string s)
        : type(t)
        , text(std::move(s))
    {
    }
};

// A node of the predicate tree: a comparison, an And or Or of children, or a
// constant. A negation applies to the node as a whole.
struct Predicate {
    enum class Kind : int32_t {
        Comparison = 0,
        Or = 1,
        And = 2,
        True = 3,
        False = 4,
    };

    enum class Operator : int32_t {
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

    enum class Option : int32_t {
        None = 0,
        CaseInsensitive = 1,
    };

    // The list quantifier written before the left key path.
    enum class Quantifier : int32_t {
        NoQuantifier = 0,
        Any = 1, // ANY or SOME
        All = 2,
        None = 3,
    };

    struct Comparison {
        Operator op = Operator::None;
        Option option = Option::None;
        Expression lhs;
        Expression rhs;
        Quantifier quantifier = Quantifier::NoQuantifier;
    };

    Kind kind;
    Comparison comparison;           // meaningful in Comparison nodes only
    std::vector<Predicate> children; // of And and Or nodes, in textual order
    bool negate;

    explicit Predicate(Kind k, bool negated = false)
        : kind(k)
        , negate(negated)
    {
    }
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

struct ParsedQuery {
    Predicate predicate{Predicate::Kind::And};
    OrderingClauses ordering;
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
