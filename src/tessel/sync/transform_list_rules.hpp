// The rules for two instructions on the elements of one list, written once
// over any pair of sides: the pairwise walk's cursors, and the merge of runs
// that meets a few such instructions among long runs of inserts itself.
#ifndef TESSEL_SYNC_TRANSFORM_LIST_RULES_HPP
#define TESSEL_SYNC_TRANSFORM_LIST_RULES_HPP

#include <tessel/sync/changeset.hpp>
#include <tessel/sync/transform.hpp>

#include <type_traits>
#include <utility>

namespace tessel::_impl {

namespace list_rules {

using sync::Instruction;

// List positions never wrap: a step past either end cannot be expressed.
inline void inc(uint32_t& v)
{
    if (v == UINT32_MAX)
        throw sync::TransformError("Position out of range");
    ++v;
}
inline void dec(uint32_t& v)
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
// holds which; `x_major` settles the ties that favour the major side. A
// side is the walk's cursor or the merge's own copy of an instruction (see
// transform_runs.cpp): what a rule reads and changes of it is its
// instruction (`instr_of`), its origin (`is_later_than`), `discard`,
// `prepend`, `swap_undone` and the `is_dirty` flag its `m_changeset` holds.
struct ListRule {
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

    // A move of one of the two elements a swap exchanges. The move wins: on
    // the swap's replica an undo of the swap (the swap itself) goes before
    // the move, on the move's replica the swap goes.
    //
    // That alone never ends when the swap's side later moves one of the two
    // elements again: the undo meets that move, which wins in turn and puts
    // an undo of the undo before itself, which meets the first move, and so
    // on, each round leaving both sides as they started. So the undo is
    // remembered with the changeset whose swap it undoes. When it meets a
    // move of that same changeset, the two changesets are in that loop, and
    // the later of the two wins: if it is the undo's, the move goes and the
    // undo's side first takes the move back; otherwise the ordinary rule
    // applies, and its undo meets the first changeset's next move of the two
    // elements under the same test, where now the swap's side is the later.
    // The test reads only the two instructions, their changesets and their
    // origins, all of which every replica merging the two changesets sees
    // alike, whichever side is local and however the server's changesets
    // are split into downloads; undoes kept from an earlier merge answer a
    // changeset that this merge does not hold.
    template <class XS, class YS>
    static void move_of_swapped_element(XS& xs, YS& ys)
    {
        const auto move = instr_of(xs).template get_as<Instruction::ArrayMove>();
        const auto swap = instr_of(ys).template get_as<Instruction::ArraySwap>();
        if (ys.swap_undone() == xs.m_changeset && x_later(ys, xs, std::is_same_v<YS, TransformerImpl::MajorSide>)) {
            Instruction::ArrayMove back;
            back.ndx_1 = move.ndx_2;
            back.ndx_2 = move.ndx_1;
            Instruction undo = back;
            ys.prepend(&undo, &undo + 1);
            xs.discard();
            return;
        }
        Instruction undo = swap;
        xs.prepend(&undo, &undo + 1, ys.m_changeset);
        ys.discard();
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
            move_of_swapped_element(xs, ys);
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

} // namespace list_rules

} // namespace tessel::_impl

// Which rule each ordered pair of list kinds (major, minor) follows, with
// the sides named `major` and `minor`.
#define TESSEL_LIST_RULES(X)                                                                                           \
    X(ArraySet, ArraySet, set_set(major, minor, true))                                                                 \
    X(ArraySet, ArrayInsert, set_insert(major, minor))                                                                 \
    X(ArrayInsert, ArraySet, set_insert(minor, major))                                                                 \
    X(ArraySet, ArrayMove, set_move(major, minor))                                                                     \
    X(ArrayMove, ArraySet, set_move(minor, major))                                                                     \
    X(ArraySet, ArraySwap, set_swap(major, minor))                                                                     \
    X(ArraySwap, ArraySet, set_swap(minor, major))                                                                     \
    X(ArraySet, ArrayErase, set_erase(major, minor))                                                                   \
    X(ArrayErase, ArraySet, set_erase(minor, major))                                                                   \
    X(ArrayInsert, ArrayInsert, insert_insert(major, minor, true))                                                     \
    X(ArrayInsert, ArrayMove, insert_move(major, minor))                                                               \
    X(ArrayMove, ArrayInsert, insert_move(minor, major))                                                               \
    X(ArrayInsert, ArraySwap, insert_swap(major, minor))                                                               \
    X(ArraySwap, ArrayInsert, insert_swap(minor, major))                                                               \
    X(ArrayInsert, ArrayErase, insert_erase(major, minor))                                                             \
    X(ArrayErase, ArrayInsert, insert_erase(minor, major))                                                             \
    X(ArrayMove, ArrayMove, move_move(major, minor))                                                                   \
    X(ArrayMove, ArraySwap, move_swap(major, minor))                                                                   \
    X(ArraySwap, ArrayMove, move_swap(minor, major))                                                                   \
    X(ArrayMove, ArrayErase, move_erase(major, minor))                                                                 \
    X(ArrayErase, ArrayMove, move_erase(minor, major))                                                                 \
    X(ArraySwap, ArraySwap, swap_swap(major, minor))                                                                   \
    X(ArraySwap, ArrayErase, swap_erase(major, minor))                                                                 \
    X(ArrayErase, ArraySwap, swap_erase(minor, major))                                                                 \
    X(ArrayErase, ArrayErase, erase_erase(major, minor))

#endif // TESSEL_SYNC_TRANSFORM_LIST_RULES_HPP
