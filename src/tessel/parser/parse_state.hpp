#ifndef TESSEL_PARSER_PARSE_STATE_HPP
#define TESSEL_PARSER_PARSE_STATE_HPP

#include <tessel/parser/parser.hpp>

#include <cstddef>
#include <string>
#include <vector>

namespace tessel::parser {

// What the grammar's actions share while they build one tree: the open groups
// and the scratch values of the operand being read. Made by an entry point for
// one parse and dropped with it, whatever the outcome; one thread.
//
// Actions run as soon as their rule has matched and are never undone, so a
// form that fails half-way may leave scratch values or even tree nodes behind;
// the grammar is shaped so that such text either parses the same way a later
// alternative reads it or fails as a whole.
struct ParseState {
    // Groups and SUBQUERY bodies may nest this deep below the top level. Each
    // level costs the grammar a recursion, so text from a script must not
    // choose the depth.
    static constexpr size_t max_group_depth = 256;

    // The groups being filled, the current one last. Only the current group's
    // children change while it is open, so the pointers into the parents'
    // child vectors stay valid; a SUBQUERY body lives in its shared_ptr.
    std::vector<Predicate*> group_stack;
    std::vector<std::string> timestamp_input_buffer;
    std::string key_path_prefix;
    std::string key_path_suffix;
    Expression::KeyPathOp pending_op = Expression::KeyPathOp::None;
    OrderingClauses ordering;
    OrderingClause clause;
    std::string subquery_path;
    std::string subquery_var;
    Predicate::Quantifier pending_quantifier = Predicate::Quantifier::NoQuantifier;
    bool negate_next = false;
    // The connective read last: the one written before the child whose
    // arrival regroups the current group.
    Predicate::Kind next_join = Predicate::Kind::And;

    // `top` is the top-level group, owned by the caller for the whole parse.
    explicit ParseState(Predicate& top);

    Predicate* current_group() const noexcept
    {
        return group_stack.back();
    }
    size_t group_depth() const noexcept
    {
        return group_stack.size() - 1;
    }

    // The node the next operator or right operand belongs to: from the current
    // group down through last children, stopping at a comparison or a node
    // without children.
    Predicate* last_predicate() const noexcept;

    // Appends a node that takes the pending negation, then regroups by the
    // connective written before it.
    void add_to_current_group(Predicate::Kind kind);

    // Completes the comparison waiting for its right side, or starts a new
    // comparison with `e` as its left side.
    void add_operand(Expression e);

    // Where add_operand puts the next operand, for an action that fills it
    // in place: it must give it a type other than None before it asks again.
    Expression& next_operand();

    // Adds an empty And group and makes it the current one.
    void open_group();

    // The precedence of AND over OR, applied to the current group's children
    // each time one arrives after a connective. A negated And is never extended.
    void join_with_or();
    void join_with_and();
};

} // namespace tessel::parser

#endif // TESSEL_PARSER_PARSE_STATE_HPP
