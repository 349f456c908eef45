// The rules for two instructions on the elements of one list: for each pair
// of list kinds, how the local (major) and the incoming (minor) instruction
// are rewritten so both orders of applying them give the same list.
#include <tessel/sync/transform_sides.hpp>

#include <map>
#include <string>
#include <tuple>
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

#define TESSEL_MERGE_RULE(Major, Minor)                                                                            \
    template <>                                                                                                    \
    void merge_list_instructions<Instruction::Major, Instruction::Minor>(MajorSide & major, MinorSide & minor)

namespace {

bool same_list(const MajorSide& major, const MinorSide& minor)
{
    return major.m_selected.object == minor.m_selected.object && same_table(major, minor) &&
           major.name(major.m_selected.field) == minor.name(minor.m_selected.field);
}

// List positions never wrap: a step past either end cannot be expressed.
void inc(uint32_t& v)
{
    if (v == UINT32_MAX)
        throw sync::TransformError("Position out of range");
    ++v;
}
void dec(uint32_t& v)
{
    if (v == 0)
        throw sync::TransformError("Position out of range");
    --v;
}

template <class A, class B>
void check_prior_sizes(const A& a, const B& b)
{
    if (a.prior_size != b.prior_size)
        throw sync::TransformError("Assertion failed: left().prior_size == right().prior_size");
}

template <class Side>
void dirty(Side& side) noexcept
{
    side.m_changeset->is_dirty = true;
}

// Each pair of list kinds is one rule, written for (x, y) whichever side
// holds which; `x_major` settles the ties that favour the major side.
struct ListRule {
    MajorSide& major;
    MinorSide& minor;

    // x wins a tie when it is on the major side.
    template <class XS, class YS>
    static bool x_later(const XS& xs, const YS& ys, bool x_major)
    {
        return x_major ? !ys.is_later_than(xs) : xs.is_later_than(ys);
    }

    template <class XS, class YS>
    static void set_set(XS& xs, YS& ys, bool x_major)
    {
        auto& x = instr_of(xs).template get_as<Instruction::ArraySet>();
        auto& y = instr_of(ys).template get_as<Instruction::ArraySet>();
        check_prior_sizes(x, y);
        if (x.ndx != y.ndx)
            return;
        if (x_later(xs, ys, x_major))
            ys.discard();
        else
            xs.discard();
    }

    template <class XS, class YS>
    static void set_insert(XS& xs, YS& ys)
    {
        auto& set = instr_of(xs).template get_as<Instruction::ArraySet>();
        auto& ins = instr_of(ys).template get_as<Instruction::ArrayInsert>();
        check_prior_sizes(set, ins);
        uint32_t prior = set.prior_size, ndx = set.ndx;
        inc(prior);
        if (ndx >= ins.ndx)
            inc(ndx);
        set.prior_size = prior;
        set.ndx = ndx;
        dirty(xs);
    }

    template <class XS, class YS>
    static void set_move(XS& xs, YS& ys)
    {
        auto& set = instr_of(xs).template get_as<Instruction::ArraySet>();
        const auto& move = instr_of(ys).template get_as<Instruction::ArrayMove>();
        uint32_t ndx = set.ndx;
        if (ndx == move.ndx_1) {
            ndx = move.ndx_2;
        }
        else {
            if (move.ndx_1 < ndx)
                dec(ndx);
            if (ndx >= move.ndx_2)
                inc(ndx);
        }
        if (ndx != set.ndx) {
            set.ndx = ndx;
            dirty(xs);
        }
    }

    template <class XS, class YS>
    static void set_swap(XS& xs, YS& ys)
    {
        auto& set = instr_of(xs).template get_as<Instruction::ArraySet>();
        const auto& swap = instr_of(ys).template get_as<Instruction::ArraySwap>();
        if (set.ndx == swap.ndx_1) {
            set.ndx = swap.ndx_2;
            dirty(xs);
        }
        else if (set.ndx == swap.ndx_2) {
            set.ndx = swap.ndx_1;
            dirty(xs);
        }
    }

    template <class XS, class YS>
    static void set_erase(XS& xs, YS& ys)
    {
        auto& set = instr_of(xs).template get_as<Instruction::ArraySet>();
        const auto& erase = instr_of(ys).template get_as<Instruction::ArrayErase>();
        check_prior_sizes(set, erase);
        uint32_t prior = set.prior_size;
        dec(prior);
        if (set.ndx == erase.ndx) {
            xs.discard();
            return;
        }
        set.prior_size = prior;
        if (erase.ndx < set.ndx)
            --set.ndx;
        dirty(xs);
    }

    template <class XS, class YS>
    static void insert_insert(XS& xs, YS& ys, bool x_major)
    {
        auto& x = instr_of(xs).template get_as<Instruction::ArrayInsert>();
        auto& y = instr_of(ys).template get_as<Instruction::ArrayInsert>();
        check_prior_sizes(x, y);
        uint32_t xp = x.prior_size, yp = y.prior_size, xn = x.ndx, yn = y.ndx;
        inc(xp);
        inc(yp);
        if (xn < yn)
            inc(yn);
        else if (yn < xn)
            inc(xn);
        else if (x_later(xs, ys, x_major))
            inc(xn);
        else
            inc(yn);
        x.prior_size = xp;
        y.prior_size = yp;
        x.ndx = xn;
        y.ndx = yn;
        dirty(xs);
        dirty(ys);
    }

    template <class XS, class YS>
    static void insert_move(XS& xs, YS& ys)
    {
        auto& ins = instr_of(xs).template get_as<Instruction::ArrayInsert>();
        auto& move = instr_of(ys).template get_as<Instruction::ArrayMove>();
        uint32_t n = ins.ndx, m1 = move.ndx_1, m2 = move.ndx_2;
        if (m1 < n)
            dec(n);
        else
            inc(m1);
        if (n < m2)
            inc(m2);
        else if (n > m2)
            inc(n);
        else if (!xs.is_later_than(ys))
            inc(n);
        else
            inc(m2);
        ins.ndx = n;
        move.ndx_1 = m1;
        move.ndx_2 = m2;
        dirty(xs);
        dirty(ys);
    }

    template <class XS, class YS>
    static void insert_swap(XS& xs, YS& ys)
    {
        const auto& ins = instr_of(xs).template get_as<Instruction::ArrayInsert>();
        auto& swap = instr_of(ys).template get_as<Instruction::ArraySwap>();
        if (swap.ndx_1 >= swap.ndx_2)
            throw sync::TransformError("Assertion failed: left().ndx_1 < left().ndx_2");
        if (swap.ndx_2 < ins.ndx)
            return;
        uint32_t i = swap.ndx_1, j = swap.ndx_2;
        if (i >= ins.ndx)
            inc(i);
        inc(j);
        swap.ndx_1 = i;
        swap.ndx_2 = j;
        dirty(ys);
    }

    template <class XS, class YS>
    static void insert_erase(XS& xs, YS& ys)
    {
        auto& ins = instr_of(xs).template get_as<Instruction::ArrayInsert>();
        auto& erase = instr_of(ys).template get_as<Instruction::ArrayErase>();
        check_prior_sizes(ins, erase);
        uint32_t ep = erase.prior_size, ip = ins.prior_size, in = ins.ndx, en = erase.ndx;
        inc(ep);
        dec(ip);
        if (en < in)
            dec(in);
        else
            inc(en);
        erase.prior_size = ep;
        ins.prior_size = ip;
        ins.ndx = in;
        erase.ndx = en;
        dirty(xs);
        dirty(ys);
    }

    template <class XS, class YS>
    static void move_move(XS& a_side, YS& b_side)
    {
        // Always called with a on the major side.
        auto& a = instr_of(a_side).template get_as<Instruction::ArrayMove>();
        auto& b = instr_of(b_side).template get_as<Instruction::ArrayMove>();
        uint32_t a1 = a.ndx_1, a2 = a.ndx_2, b1 = b.ndx_1, b2 = b.ndx_2;
        const bool a_wins = !b_side.is_later_than(a_side);
        if (a1 == b1) {
            if (a_wins) {
                a.ndx_1 = b2;
                dirty(a_side);
                bool a_void = a.ndx_1 == a.ndx_2;
                if (a_void)
                    a_side.discard();
                b_side.discard();
            }
            else {
                b.ndx_1 = a2;
                dirty(b_side);
                a_side.discard();
                if (b.ndx_1 == b.ndx_2)
                    b_side.discard();
            }
            return;
        }
        if (a1 < b1)
            dec(b1);
        else
            dec(a1);
        if (b1 < a2)
            dec(a2);
        else
            inc(b1);
        if (a1 < b2)
            dec(b2);
        else
            inc(a1);
        if (a2 < b2)
            inc(b2);
        else if (a2 > b2)
            inc(a2);
        else if (a_wins)
            inc(a2);
        else
            inc(b2);
        a.ndx_1 = a1;
        a.ndx_2 = a2;
        b.ndx_1 = b1;
        b.ndx_2 = b2;
        dirty(a_side);
        dirty(b_side);
        if (a1 == a2)
            a_side.discard();
        if (b1 == b2)
            b_side.discard();
    }

    template <class XS, class YS>
    static void move_swap(XS& xs, YS& ys)
    {
        const auto& move = instr_of(xs).template get_as<Instruction::ArrayMove>();
        auto& swap = instr_of(ys).template get_as<Instruction::ArraySwap>();
        if (move.ndx_1 == move.ndx_2)
            throw sync::TransformError("Assertion failed: right().ndx_1 != right().ndx_2");
        if (swap.ndx_1 >= swap.ndx_2)
            throw sync::TransformError("Assertion failed: left().ndx_1 < left().ndx_2");
        if (move.ndx_1 == swap.ndx_1 || move.ndx_1 == swap.ndx_2) {
            // Undo the swap before the move on the swap's replica; drop it
            // on the move's.
            Instruction::ArraySwap copy;
            copy.ndx_1 = swap.ndx_1;
            copy.ndx_2 = swap.ndx_2;
            Instruction undo = copy;
            xs.prepend(&undo, &undo + 1);
            ys.discard();
            return;
        }
        uint32_t i = swap.ndx_1, j = swap.ndx_2;
        if (move.ndx_1 < j) {
            dec(j);
            if (move.ndx_1 < i)
                dec(i);
        }
        if (j >= move.ndx_2) {
            if (i >= move.ndx_2)
                inc(i);
            inc(j);
        }
        if (i != swap.ndx_1 || j != swap.ndx_2) {
            swap.ndx_1 = i;
            swap.ndx_2 = j;
            dirty(ys);
        }
    }

    template <class XS, class YS>
    static void move_erase(XS& xs, YS& ys)
    {
        auto& move = instr_of(xs).template get_as<Instruction::ArrayMove>();
        auto& erase = instr_of(ys).template get_as<Instruction::ArrayErase>();
        if (erase.ndx == move.ndx_1) {
            erase.ndx = move.ndx_2;
            dirty(ys);
            xs.discard();
            return;
        }
        uint32_t m1 = move.ndx_1, m2 = move.ndx_2, e = erase.ndx;
        if (m1 < e)
            dec(e);
        else
            dec(m1);
        if (e < m2)
            dec(m2);
        else
            inc(e);
        move.ndx_1 = m1;
        move.ndx_2 = m2;
        erase.ndx = e;
        dirty(xs);
        dirty(ys);
        if (m1 == m2)
            xs.discard();
    }

    template <class XS, class YS>
    static void swap_swap(XS& a_side, YS& b_side)
    {
        // Always called with a on the major side; the later swap stays, the
        // minor one on a tie.
        auto& a = instr_of(a_side).template get_as<Instruction::ArraySwap>();
        auto& b = instr_of(b_side).template get_as<Instruction::ArraySwap>();
        const bool a_stays = a_side.is_later_than(b_side);
        auto rewrite = [](Instruction::ArraySwap& other, const Instruction::ArraySwap& stays, auto& side) {
            auto through = [&](uint32_t n) {
                return n == stays.ndx_1 ? stays.ndx_2 : n == stays.ndx_2 ? stays.ndx_1 : n;
            };
            uint32_t n1 = through(other.ndx_1), n2 = through(other.ndx_2);
            if (n2 < n1)
                std::swap(n1, n2);
            if (n1 == n2) {
                side.discard();
                return;
            }
            if (n1 != other.ndx_1 || n2 != other.ndx_2) {
                other.ndx_1 = n1;
                other.ndx_2 = n2;
                dirty(side);
            }
        };
        if (a_stays)
            rewrite(b, a, b_side);
        else
            rewrite(a, b, a_side);
    }

    template <class XS, class YS>
    static void swap_erase(XS& xs, YS& ys)
    {
        auto& swap = instr_of(xs).template get_as<Instruction::ArraySwap>();
        auto& erase = instr_of(ys).template get_as<Instruction::ArrayErase>();
        const uint32_t i = swap.ndx_1, j = swap.ndx_2, e = erase.ndx;
        if (i >= j)
            throw sync::TransformError("Assertion failed: right().ndx_1 < right().ndx_2");
        if (e < i) {
            swap.ndx_1 = i - 1;
            swap.ndx_2 = j - 1;
            dirty(xs);
        }
        else if (i < e && e < j) {
            swap.ndx_2 = j - 1;
            dirty(xs);
        }
        else if (e > j) {
        }
        else {
            Instruction::ArrayMove move;
            if (e == i) {
                erase.ndx = j;
                move.ndx_1 = j - 1;
                move.ndx_2 = i;
            }
            else {
                erase.ndx = i;
                move.ndx_1 = i;
                move.ndx_2 = j - 1;
            }
            dirty(ys);
            if (j - 1 == i) {
                xs.discard();
            }
            else {
                instr_of(xs) = move;
                dirty(xs);
            }
        }
    }

    template <class XS, class YS>
    static void erase_erase(XS& a_side, YS& b_side)
    {
        auto& a = instr_of(a_side).template get_as<Instruction::ArrayErase>();
        auto& b = instr_of(b_side).template get_as<Instruction::ArrayErase>();
        check_prior_sizes(a, b);
        if (a.ndx == b.ndx) {
            a_side.discard();
            b_side.discard();
            return;
        }
        uint32_t ap = a.prior_size, bp = b.prior_size;
        dec(ap);
        dec(bp);
        a.prior_size = ap;
        b.prior_size = bp;
        if (a.ndx < b.ndx)
            --b.ndx;
        else
            --a.ndx;
        dirty(a_side);
        dirty(b_side);
    }
};

Instruction make_move(uint32_t from, uint32_t to)
{
    Instruction::ArrayMove move;
    move.ndx_1 = from;
    move.ndx_2 = to;
    return move;
}

// A move A of element a meets a swap W of a and c, on a list that in this
// merge one side changes by A alone, and the other by W (perhaps repeated)
// and then a move B of a or c, and nothing else.
//
// The move-against-swap rule alone never ends there: A puts an undo of W
// before itself, B beats that undo and puts a redo of W before itself, A
// meets the redo, and so on, every round leaving the two sides as they
// started. Both sides reorder the same two elements, so, as for two moves of
// one element, the side of the later of the two moves A and B wins (the
// local side on equal origins):
// - The mover's side: W goes, and A becomes two moves, one that puts c back
//   where it was and A itself, from where W left a. Neither is a swap, so
//   nothing bounces back; B then meets them under the rule of two moves and
//   loses whichever element it moves.
// - The swapper's side: A goes, and the swapper's side first undoes A by a
//   move, so that W and B apply to the list they were made for.
// No instruction made here is a swap and each use takes away A or W, so the
// rounds end. What is decided depends only on the two instructions and on
// what the two whole sides do to the list, never on which side is local:
// a server, which holds one side in its history, and the client that merges
// the same changesets the other way round decide every pair alike and put
// the same instructions in the same places. The moves decide, not W, because
// W and B may be two commits, which a client may receive in two downloads:
// it then meets the pattern from the other side, as B against the undo of W
// that its own changeset has taken on, and the two moves are what both
// merges see. With anything else on the list, a client that receives the
// server's changesets in parts sees a different part of the list's changes
// in each merge than the server sees at once, and a rule that depended on
// them would give the two different lists; there the rounds are left to the
// bound on inserted instructions, which refuses the merge.
template <class MoverSide, class SwapperSide>
void resolve_move_against_swap(MoverSide& mover, SwapperSide& swapper, bool swapper_wins)
{
    const auto a = instr_of(mover).template get_as<Instruction::ArrayMove>();
    const auto w = instr_of(swapper).template get_as<Instruction::ArraySwap>();
    if (swapper_wins) {
        Instruction undo = make_move(a.ndx_2, a.ndx_1);
        swapper.prepend(&undo, &undo + 1);
        mover.discard();
        return;
    }
    // After W, c stands where a was. Put it back next to a, on the side
    // that leaves A's move from a's new place non-empty; the list without a
    // is then as A knew it, so A keeps its destination.
    const uint32_t i = w.ndx_1, j = w.ndx_2;
    uint32_t c_to, a_from;
    if (a.ndx_1 == i) {
        c_to = a.ndx_2 == j - 1 ? j - 1 : j;
        a_from = a.ndx_2 == j - 1 ? j : j - 1;
    }
    else {
        c_to = a.ndx_2 == i + 1 ? i + 1 : i;
        a_from = a.ndx_2 == i + 1 ? i : i + 1;
    }
    Instruction put_back = make_move(a.ndx_1, c_to);
    mover.prepend(&put_back, &put_back + 1);
    instr_of(mover).template get_as<Instruction::ArrayMove>().ndx_1 = a_from;
    dirty(mover);
    swapper.discard();
}

// The list, when the pair falls to the rule above; malformed pairs are left
// to the ordinary rule, which reports them.
const TransformerImpl::MergeContext::List* move_against_swap_then_move(const MajorSide& major,
                                                                      const Instruction::ArrayMove& a,
                                                                      const Instruction::ArraySwap& w)
{
    if (a.ndx_1 == a.ndx_2 || w.ndx_1 >= w.ndx_2 || (a.ndx_1 != w.ndx_1 && a.ndx_1 != w.ndx_2))
        return nullptr;
    return major.m_context.reordered_both_ways(major.selected_table(), major.m_selected.object,
                                               major.name(major.m_selected.field));
}

// A move against a swap, whichever side holds which: the rule above where
// the pair falls to it, with the winner as the merge context says for the
// major side, else the ordinary rule.
template <class MoverSide, class SwapperSide>
void merge_move_and_swap(const MajorSide& major, MoverSide& mover, SwapperSide& swapper)
{
    const auto& a = instr_of(mover).template get_as<Instruction::ArrayMove>();
    const auto& w = instr_of(swapper).template get_as<Instruction::ArraySwap>();
    if (auto list = move_against_swap_then_move(major, a, w)) {
        const bool swapper_is_major = std::is_same_v<SwapperSide, MajorSide>;
        resolve_move_against_swap(mover, swapper, swapper_is_major == list->ours_win);
    }
    else {
        ListRule::move_swap(mover, swapper);
    }
}

} // namespace

#define TESSEL_LIST_RULE(Major, Minor, call)                                                                       \
    TESSEL_MERGE_RULE(Major, Minor)                                                                                \
    {                                                                                                              \
        if (same_list(major, minor))                                                                               \
            ListRule::call;                                                                                        \
    }
TESSEL_LIST_RULE(ArraySet, ArraySet, set_set(major, minor, true))
TESSEL_LIST_RULE(ArraySet, ArrayInsert, set_insert(major, minor))
TESSEL_LIST_RULE(ArrayInsert, ArraySet, set_insert(minor, major))
TESSEL_LIST_RULE(ArraySet, ArrayMove, set_move(major, minor))
TESSEL_LIST_RULE(ArrayMove, ArraySet, set_move(minor, major))
TESSEL_LIST_RULE(ArraySet, ArraySwap, set_swap(major, minor))
TESSEL_LIST_RULE(ArraySwap, ArraySet, set_swap(minor, major))
TESSEL_LIST_RULE(ArraySet, ArrayErase, set_erase(major, minor))
TESSEL_LIST_RULE(ArrayErase, ArraySet, set_erase(minor, major))
TESSEL_LIST_RULE(ArrayInsert, ArrayInsert, insert_insert(major, minor, true))
TESSEL_LIST_RULE(ArrayInsert, ArrayMove, insert_move(major, minor))
TESSEL_LIST_RULE(ArrayMove, ArrayInsert, insert_move(minor, major))
TESSEL_LIST_RULE(ArrayInsert, ArraySwap, insert_swap(major, minor))
TESSEL_LIST_RULE(ArraySwap, ArrayInsert, insert_swap(minor, major))
TESSEL_LIST_RULE(ArrayInsert, ArrayErase, insert_erase(major, minor))
TESSEL_LIST_RULE(ArrayErase, ArrayInsert, insert_erase(minor, major))
TESSEL_LIST_RULE(ArrayMove, ArrayMove, move_move(major, minor))
TESSEL_MERGE_RULE(ArrayMove, ArraySwap)
{
    if (same_list(major, minor))
        merge_move_and_swap(major, major, minor);
}
TESSEL_MERGE_RULE(ArraySwap, ArrayMove)
{
    if (same_list(major, minor))
        merge_move_and_swap(major, minor, major);
}
TESSEL_LIST_RULE(ArrayMove, ArrayErase, move_erase(major, minor))
TESSEL_LIST_RULE(ArrayErase, ArrayMove, move_erase(minor, major))
TESSEL_LIST_RULE(ArraySwap, ArraySwap, swap_swap(major, minor))
TESSEL_LIST_RULE(ArraySwap, ArrayErase, swap_erase(major, minor))
TESSEL_LIST_RULE(ArrayErase, ArraySwap, swap_erase(minor, major))
TESSEL_LIST_RULE(ArrayErase, ArrayErase, erase_erase(major, minor))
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

// What one side of a merge does to one list, as far as the rule for a move
// against a swap of its element needs it.
namespace {
struct ListReorders {
    enum class Shape {
        nothing,
        single_move,
        // One swap, perhaps repeated.
        swaps,
        // Then a move of one of the two swapped elements, and nothing more.
        swaps_then_move,
        other,
    } shape = Shape::nothing;
    Instruction::ArraySwap swap;
    // The single move, or the one after the swaps, and its origin.
    Instruction::ArrayMove move;
    uint64_t move_timestamp = 0, move_file_ident = 0;

    void add(const Instruction& instr, const Changeset& cs) noexcept
    {
        shape = shape_after(instr);
        if (instr.type == Type::ArraySwap) {
            swap = instr.get_as<Instruction::ArraySwap>();
        }
        else if (instr.type == Type::ArrayMove) {
            move = instr.get_as<Instruction::ArrayMove>();
            move_timestamp = cs.origin_timestamp;
            move_file_ident = cs.origin_file_ident;
        }
    }
    bool moves_later_than(const ListReorders& other) const noexcept
    {
        return move_timestamp > other.move_timestamp ||
               (move_timestamp == other.move_timestamp && move_file_ident > other.move_file_ident);
    }
    // Whether this side's single move moves an element that the other side
    // swaps before moving one of the two.
    bool moves_element_swapped_by(const ListReorders& other) const noexcept
    {
        return shape == Shape::single_move && other.shape == Shape::swaps_then_move &&
               (move.ndx_1 == other.swap.ndx_1 || move.ndx_1 == other.swap.ndx_2);
    }

private:
    Shape shape_after(const Instruction& instr) const noexcept
    {
        if (instr.type == Type::ArraySwap) {
            const auto& w = instr.get_as<Instruction::ArraySwap>();
            if (w.ndx_1 < w.ndx_2 &&
                (shape == Shape::nothing || (shape == Shape::swaps && w.ndx_1 == swap.ndx_1 && w.ndx_2 == swap.ndx_2)))
                return Shape::swaps;
        }
        else if (instr.type == Type::ArrayMove) {
            const auto& m = instr.get_as<Instruction::ArrayMove>();
            if (m.ndx_1 != m.ndx_2 && shape == Shape::nothing)
                return Shape::single_move;
            if (m.ndx_1 != m.ndx_2 && shape == Shape::swaps && (m.ndx_1 == swap.ndx_1 || m.ndx_1 == swap.ndx_2))
                return Shape::swaps_then_move;
        }
        return Shape::other;
    }
};

// The kinds that work on the elements of the selected list.
bool is_list_instruction(Type type) noexcept
{
    return type != Type::SelectField && sync::selection_level(type) == 2;
}

// A list by names read from the changesets, which nothing changes while
// they are scanned.
using ListKey = std::tuple<StringData, sync::ObjectID, StringData>;

template <class Changesets>
void scan_reorders(const Changesets& changesets, size_t size, std::map<ListKey, ListReorders>& lists)
{
    for (size_t n = 0; n < size; ++n) {
        const Changeset& cs = changesets(n);
        StringData table;
        ListReorders* current = nullptr;
        for (auto it = cs.begin(); it != cs.end(); ++it) {
            const Instruction& instr = *it;
            if (instr.type == Type::SelectTable) {
                table = cs.get_string(instr.get_as<Instruction::SelectTable>().table);
                current = nullptr;
            }
            else if (instr.type == Type::SelectField) {
                const auto& sf = instr.get_as<Instruction::SelectField>();
                current = &lists[ListKey{table, sf.object, cs.get_string(sf.field)}];
            }
            else if (current && is_list_instruction(instr.type)) {
                current->add(instr, cs);
            }
        }
    }
}

template <class Changesets>
bool swaps_any(const Changesets& changesets, size_t size)
{
    for (size_t n = 0; n < size; ++n) {
        const Changeset& cs = changesets(n);
        for (auto it = cs.begin(); it != cs.end(); ++it) {
            if (it->type == Type::ArraySwap)
                return true;
        }
    }
    return false;
}
} // namespace

void TransformerImpl::MergeContext::find_lists_reordered_both_ways(Changeset* their_changesets, size_t their_size,
                                                                   Changeset** our_changesets, size_t our_size)
{
    auto theirs = [&](size_t n) -> const Changeset& {
        return their_changesets[n];
    };
    auto ours = [&](size_t n) -> const Changeset& {
        return *our_changesets[n];
    };
    if (!swaps_any(theirs, their_size) && !swaps_any(ours, our_size))
        return;
    std::map<ListKey, ListReorders> their_lists, our_lists;
    scan_reorders(theirs, their_size, their_lists);
    scan_reorders(ours, our_size, our_lists);
    for (const auto& [key, t] : their_lists) {
        auto o = our_lists.find(key);
        if (o == our_lists.end())
            continue;
        if (t.moves_element_swapped_by(o->second) || o->second.moves_element_swapped_by(t)) {
            const auto& [table, object, field] = key;
            m_lists_reordered_both_ways.push_back(
                List{std::string(table), std::string(field), object, !t.moves_later_than(o->second)});
        }
    }
}

auto TransformerImpl::MergeContext::reordered_both_ways(StringData table, sync::ObjectID object,
                                                        StringData field) const noexcept -> const List*
{
    for (const List& l : m_lists_reordered_both_ways) {
        if (l.object == object && table == l.table && field == l.field)
            return &l;
    }
    return nullptr;
}

void apply_list_rule(MajorSide& major, MinorSide& minor)
{
    visit_pair(major, minor, [&](auto& ours, auto& theirs) {
        merge_list_instructions<std::decay_t<decltype(ours)>, std::decay_t<decltype(theirs)>>(major, minor);
    });
}

} // namespace tessel::_impl
