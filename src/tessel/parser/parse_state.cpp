/*
 * Builds the predicate tree while the text is being matched, without ever looking ahead. Operands
 * go into the comparison at the end of the current group, and each new node is appended first and
 * then regrouped by the connective before it. The regrouping moves existing siblings, so a node's
 * address is looked up again after each append.
 */
#include <tessel/parser/parse_state.hpp>

#include <utility>

namespace tessel::parser {

ParseState::ParseState(Predicate& top)
    : group_stack{&top}
{
}

Predicate* ParseState::last_predicate() const noexcept
{
    Predicate* p = current_group();
    while (p->kind != Predicate::Kind::Comparison && !p->children.empty())
        p = &p->children.back();
    return p;
}

void ParseState::add_to_current_group(Predicate::Kind kind)
{
    Predicate* group = current_group();
    group->children.emplace_back(kind, negate_next);
    // The negation is spent on this node; left set, it would also negate the next one.
    negate_next = false;
    if (group->children.size() > 1) {
        if (next_join == Predicate::Kind::Or)
            join_with_or();
        else
            join_with_and();
    }
}

Expression& ParseState::next_operand()
{
    Predicate* last = last_predicate();
    if (last->kind == Predicate::Kind::Comparison && last->comparison.rhs.type == Expression::Type::None)
        return last->comparison.rhs;
    add_to_current_group(Predicate::Kind::Comparison);
    return last_predicate()->comparison.lhs;
}

void ParseState::add_operand(Expression e)
{
    next_operand() = std::move(e);
}

void ParseState::open_group()
{
    add_to_current_group(Predicate::Kind::And);
    // With an Or parent, joining by AND may have moved the new group one level down, so it is
    // found again instead of taken from the parent's last child.
    group_stack.push_back(last_predicate());
}

void ParseState::join_with_or()
{
    Predicate* group = current_group();
    if (group->kind == Predicate::Kind::Or)
        return;
    group->kind = Predicate::Kind::Or;
    auto& children = group->children;
    // With two children the new kind is enough. For "a AND b OR c" the children a, b, c become
    // And(a, b) and c.
    if (children.size() >= 3) {
        // Everything before the OR was one AND chain.
        Predicate chain(Predicate::Kind::And);
        chain.children.reserve(children.size() - 1);
        for (size_t i = 0; i + 1 < children.size(); ++i)
            chain.children.push_back(std::move(children[i]));
        Predicate last = std::move(children.back());
        children.clear();
        children.push_back(std::move(chain));
        children.push_back(std::move(last));
    }
}

void ParseState::join_with_and()
{
    Predicate* group = current_group();
    if (group->kind == Predicate::Kind::And)
        return;
    auto& children = group->children;
    // The sibling just before the new child. "a OR b AND c" turns a, b, c into a, And(b, c); a
    // following "AND d" then extends that And.
    Predicate& x = children[children.size() - 2];
    if (x.kind == Predicate::Kind::And && !x.negate) {
        x.children.push_back(std::move(children.back()));
        children.pop_back();
        return;
    }
    Predicate chain(Predicate::Kind::And);
    chain.children.reserve(2);
    chain.children.push_back(std::move(x));
    chain.children.push_back(std::move(children.back()));
    children.pop_back();
    children.back() = std::move(chain);
}

} // namespace tessel::parser
