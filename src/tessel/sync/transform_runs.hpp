// Runs of insertions into one list or one text that the two sides of a merge
// made concurrently, merged as a whole instead of pair by pair. When a device
// has been writing while the other side did too, thousands of its inserts
// into one list meet thousands of the other's, and pair by pair the merge
// costs their product. Here, with exactly the positions, prior sizes and
// tie-breaks the pairwise rules give, m local and n incoming insertions cost
// about (m + n) log(m + n) where the incoming insertions that a local one
// lands among (those between the same two elements of the local side's
// view) are whole, as with two devices that append, prepend or type at one
// place, whatever their timestamps; a few made out of order add a few
// searches each. Where a later insertion cut an earlier one, that stretch is
// gathered and sorted for each local insertion landing in it: its length
// times its log. A list whose runs mix insertions with erasures still costs
// the product of their lengths; a text with both costs that only where one
// side's edits land among the other's (see merge).
//
// One merge owns one InsertRuns for its call, on one thread.
#ifndef TESSEL_SYNC_TRANSFORM_RUNS_HPP
#define TESSEL_SYNC_TRANSFORM_RUNS_HPP

#include <tessel/sync/changeset.hpp>
#include <tessel/sync/transform.hpp>

#include <cstddef>
#include <string>
#include <unordered_set>
#include <vector>

namespace tessel::_impl {

class InsertRuns {
public:
    using Slot = sync::Changeset::InstructionContainer;

    // Looks over every changeset of a merge (incoming in any order, local in
    // ascending version). When no instruction of the merge follows links
    // (see links_matter), every list whose instructions on both sides are
    // inserts, and every text field whose instructions are all insertions,
    // is merged here in place, and its instructions are taken out of the
    // pairwise walk; so is one whose runs of insertions a few sets, moves
    // or swaps of elements (sets of the whole text) break, the runs met as
    // runs and the rest pair by pair by the walk's rules. A text whose
    // instructions are insertions and erasures, and a list whose
    // instructions are inserts and erasures, is merged here too, by the
    // walk's rules over plain numbers: a list pair by pair, the product of
    // its runs at a few nanoseconds a pair; a text passing whole blocks of
    // the other side's edits that lie before or after a local edit in one
    // step. A list or text that does not fit is left to the walk.
    // What it does is counted in `work`.
    void merge(sync::Changeset* their, size_t their_size, sync::Changeset* const* ours, size_t our_size,
               MergeWork& work);

    // Whether some instruction of the merge has a rule that reaches across
    // a link (an object erasure, a table clearing, a table or column
    // erasure). Without one, two instructions on different objects never
    // change each other, and links need not tie objects into one group.
    bool links_matter() const noexcept
    {
        return m_links_matter;
    }
    // Whether the instruction in `slot` (it is alone there) was merged here.
    bool taken(const Slot* slot) const noexcept
    {
        return !m_taken.empty() && m_taken.count(slot) != 0;
    }
    const std::unordered_set<const Slot*>& taken_slots() const noexcept
    {
        return m_taken;
    }

    // A local instruction merged here, for counting the pairs it would have
    // met in the walk: its object, and what the walk's pairs erased, the
    // incoming instructions it erased and the incoming one that erased it.
    struct Local {
        const sync::Changeset* changeset;
        const Slot* slot;
        std::string table;
        sync::ObjectID object;
        const Slot* erased_by = nullptr;
        std::vector<const Slot*> erased;
    };
    // In no particular order.
    const std::vector<Local>& taken_local() const noexcept
    {
        return m_taken_local;
    }

private:
    bool m_links_matter = true;
    std::unordered_set<const Slot*> m_taken;
    std::vector<Local> m_taken_local;
};

// The rules for two edits of one text, over plain positions and sizes, that
// both the pairwise walk and the merge before it apply, each over its own
// numbers and with its own answer to a sum that does not fit.

// What an insertion and an erasure make of each other.
enum class InsertMeetsErase { erase_moved, insert_moved, insert_erased, too_far };

// `erase_end` is erase_pos + erase_size, which the caller has checked fits.
// `add(v, by)` sums `by` into `v` and says false when the sum does not fit,
// which gives too_far.
template <class Int, class Add>
InsertMeetsErase insert_meets_erase(Int& insert_pos, Int insert_size, Int& erase_pos, Int& erase_size,
                                    Int erase_end, Add add)
{
    if (erase_pos >= insert_pos)
        return add(erase_pos, insert_size) ? InsertMeetsErase::erase_moved : InsertMeetsErase::too_far;
    if (erase_end <= insert_pos) {
        insert_pos -= erase_size;
        return InsertMeetsErase::insert_moved;
    }
    // The inserted text lies inside the erased range and goes with it.
    return add(erase_size, insert_size) ? InsertMeetsErase::insert_erased : InsertMeetsErase::too_far;
}

// Which of two erasures erase nothing more once each has met the other.
struct ErasuresMet {
    bool left_gone = false;
    bool right_gone = false;
};

// Two erasures: what one erased moves the other back, and what both erased
// is erased once. The ends are pos + size, which the caller has checked fit.
template <class Int>
ErasuresMet erasures_meet(Int& l_pos, Int& l_size, Int l_end, Int& r_pos, Int& r_size, Int r_end) noexcept
{
    ErasuresMet met;
    if (l_pos >= r_end) {
        l_pos -= r_size;
    }
    else if (r_pos >= l_end) {
        r_pos -= l_size;
    }
    else if (r_pos < l_pos) {
        if (r_end < l_end) {
            Int overlap = r_end - l_pos;
            l_pos = r_pos;
            l_size -= overlap;
            r_size -= overlap;
        }
        else {
            r_size -= l_size;
            met.left_gone = true;
        }
    }
    else if (l_pos < r_pos) {
        if (r_end <= l_end) {
            l_size -= r_size;
            met.right_gone = true;
        }
        else {
            Int overlap = l_end - r_pos;
            l_size -= overlap;
            r_pos = l_pos;
            r_size -= overlap;
        }
    }
    else if (r_end < l_end) {
        l_size -= r_size;
        met.right_gone = true;
    }
    else if (r_end == l_end) {
        met.left_gone = true;
        met.right_gone = true;
    }
    else {
        r_size -= l_size;
        met.left_gone = true;
    }
    return met;
}

// Two sets of one field: a set of the default gives way to any other set;
// otherwise the later stays, the incoming one on equal origins. Each side
// offers `as`, `discard` and `is_later_than`.
template <class Major, class Minor>
void sets_meet(Major& major, Minor& minor)
{
    const auto& ours = major.template as<sync::Instruction::Set>();
    const auto& theirs = minor.template as<sync::Instruction::Set>();
    if (ours.is_default != theirs.is_default) {
        if (ours.is_default)
            major.discard();
        else
            minor.discard();
        return;
    }
    if (minor.is_later_than(major))
        major.discard();
    else
        minor.discard();
}

} // namespace tessel::_impl

#endif // TESSEL_SYNC_TRANSFORM_RUNS_HPP
