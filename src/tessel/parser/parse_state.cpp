#include <tessel/parser/parse_state.hpp>

#include <tessel/util/assert.hpp>

#include <algorithm>
#include <utility>

namespace tessel::parser {

ParseState::ParseState(Predicate& top, TreeArena& arena)
    : arena(arena)
    , group_stack{&top}
{
}

Predicate* ParseState::last_predicate() const noexcept
{
    Predicate* p = current_group();
    while (p->kind != Predicate::Kind::Comparison && p->m_group.size > 0)
        p = &p->m_group.data[p->m_group.size - 1];
    return p;
}

Predicate::Comparison& ParseState::last_comparison() const noexcept
{
    Predicate* p = last_predicate();
    TESSEL_ASSERT(p->kind == Predicate::Kind::Comparison);
    return p->m_comparison;
}

void ParseState::reserve_children(Predicate& group, size_t capacity)
{
    Predicate::Group& g = group_of(group);
    void* run = arena.allocate(capacity * sizeof(Predicate), alignof(Predicate));
    g.data = static_cast<Predicate*>(run);
    g.size = 0;
    g.capacity = uint32_t(capacity);
}

// A group's run grows by doubling, in place while nothing was handed out
// after it: a long chain inside a group moves its nodes a few times at most.
void ParseState::append_child(Predicate& group, const Predicate& child)
{
    Predicate::Group& g = group_of(group);
    if (g.size == g.capacity) {
        size_t capacity = std::max<size_t>(4, size_t(g.capacity) * 2);
        void* run = arena.grow(g.data, g.size * sizeof(Predicate), capacity * sizeof(Predicate), alignof(Predicate));
        g.data = static_cast<Predicate*>(run);
        g.capacity = uint32_t(capacity);
    }
    new (&g.data[g.size]) Predicate(child);
    ++g.size;
}

void ParseState::add_to_current_group(Predicate::Kind kind)
{
    Predicate* group = current_group();
    append_child(*group, Predicate(kind, negate_next));
    negate_next = false;
    if (group->m_group.size > 1) {
        if (next_join == Predicate::Kind::Or)
            join_with_or();
        else
            join_with_and();
    }
}

void ParseState::add_operand(const Expression& e)
{
    Predicate* last = last_predicate();
    if (last->kind == Predicate::Kind::Comparison && last->m_comparison.rhs.type == Expression::Type::None) {
        last->m_comparison.rhs = e;
        return;
    }
    add_to_current_group(Predicate::Kind::Comparison);
    last_predicate()->m_comparison.lhs = e;
}

void ParseState::open_group()
{
    add_to_current_group(Predicate::Kind::And);
    group_stack.push_back(last_predicate());
}

void ParseState::join_with_or()
{
    Predicate* group = current_group();
    if (group->kind == Predicate::Kind::Or)
        return;
    group->kind = Predicate::Kind::Or;
    Predicate::Group& children = group->m_group;
    if (children.size >= 3) {
        // Everything before the OR was one AND chain.
        Predicate chain(Predicate::Kind::And);
        reserve_children(chain, children.size - 1);
        for (uint32_t i = 0; i + 1 < children.size; ++i)
            append_child(chain, children.data[i]);
        children.data[0] = chain;
        children.data[1] = children.data[children.size - 1];
        children.size = 2;
    }
}

void ParseState::join_with_and()
{
    Predicate* group = current_group();
    if (group->kind == Predicate::Kind::And)
        return;
    Predicate::Group& children = group->m_group;
    Predicate& x = children.data[children.size - 2];
    const Predicate last = children.data[children.size - 1];
    --children.size;
    if (x.kind == Predicate::Kind::And && !x.negate) {
        append_child(x, last);
        return;
    }
    Predicate chain(Predicate::Kind::And);
    reserve_children(chain, 4);
    append_child(chain, x);
    append_child(chain, last);
    x = chain;
}

} // namespace tessel::parser
