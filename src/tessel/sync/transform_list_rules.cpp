// The rules for two instructions on the elements of one list: for each pair
// of list kinds, how the local (major) and the incoming (minor) instruction
// are rewritten so both orders of applying them give the same list.
#include <tessel/sync/transform_list_rules.hpp>
#include <tessel/sync/transform_sides.hpp>

#include <type_traits>
#include <utility>

namespace tessel::_impl {

using sync::Changeset;
using sync::Instruction;
using Type = Instruction::Type;

// Pairs without a rule leave both instructions alone.
template <class Major, class Minor>
void merge_list_instructions(MajorSide&, MinorSide&)
{
}

// Opens one explicit specialization of merge_list_instructions, and the body follows each use. The
// parameters must stay named `major` and `minor`, since the calls in TESSEL_LIST_RULES refer to
// them by those names.
#define TESSEL_MERGE_RULE(Major, Minor)                                                                            \
    template <>                                                                                                    \
    void merge_list_instructions<Instruction::Major, Instruction::Minor>(MajorSide & major, MinorSide & minor)

namespace {

// A list instruction carries neither object nor field here, so both come from what each side has
// selected at this point in its walk.
bool same_list(const MajorSide& major, const MinorSide& minor)
{
    // Object ids compare directly. Fields compare by name, because an interned number only means
    // something inside its own changeset.
    return major.m_selected.object == minor.m_selected.object && same_table(major, minor) &&
           major.name(major.m_selected.field) == minor.name(minor.m_selected.field);
}

} // namespace

using list_rules::ListRule;

// Puts the same_list test in front of each rule, so the ListRule functions can assume that both
// instructions address one list and never check it themselves.
#define TESSEL_LIST_RULE(Major, Minor, call)                                                                       \
    TESSEL_MERGE_RULE(Major, Minor)                                                                                \
    {                                                                                                              \
        if (same_list(major, minor))                                                                               \
            ListRule::call;                                                                                        \
    }
// Expands to 25 specializations, one for each ordered pair of the five kinds set, insert, move,
// swap and erase. Pairs with ArrayClear come from the macro below, except two clears, which have
// no rule: both stay, and clearing an empty list changes nothing.
TESSEL_LIST_RULES(TESSEL_LIST_RULE)
#undef TESSEL_LIST_RULE

// Whatever a list instruction does to a list the other side clears goes.
#define TESSEL_LIST_CLEARED(Major)                                                                                 \
    TESSEL_MERGE_RULE(Major, ArrayClear)                                                                           \
    {                                                                                                              \
        if (same_list(major, minor))                                                                               \
            major.discard();                                                                                       \
    }                                                                                                              \
    TESSEL_MERGE_RULE(ArrayClear, Major)                                                                           \
    {                                                                                                              \
        if (same_list(major, minor))                                                                               \
            minor.discard();                                                                                       \
    }
TESSEL_LIST_CLEARED(ArraySet)
TESSEL_LIST_CLEARED(ArrayInsert)
TESSEL_LIST_CLEARED(ArrayMove)
TESSEL_LIST_CLEARED(ArraySwap)
TESSEL_LIST_CLEARED(ArrayErase)
#undef TESSEL_LIST_CLEARED

#undef TESSEL_MERGE_RULE

void apply_list_rule(MajorSide& major, MinorSide& minor)
{
    // The typed references only select the specialization at compile time. The rule fetches its
    // instructions again through the sides, because it may replace or discard them.
    // Specializations have to be declared above this point, before the template is first used for
    // their pair.
    visit_pair(major, minor, [&](auto& ours, auto& theirs) {
        merge_list_instructions<std::decay_t<decltype(ours)>, std::decay_t<decltype(theirs)>>(major, minor);
    });
}

} // namespace tessel::_impl
