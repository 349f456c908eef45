// Runs of insertions into one list or one text that the two sides of a merge
// made concurrently, merged as a whole instead of pair by pair. When a device
// has been writing while the other side did too, thousands of its inserts
// into one list meet thousands of the other's, and pair by pair the merge
// costs their product; here it costs about (m + n) log(m + n), with exactly
// the positions, prior sizes and tie-breaks the pairwise rules give.
//
// One merge owns one InsertRuns for its call, on one thread.
#ifndef TESSEL_SYNC_TRANSFORM_RUNS_HPP
#define TESSEL_SYNC_TRANSFORM_RUNS_HPP

#include <tessel/sync/changeset.hpp>

#include <cstddef>
#include <unordered_set>

namespace tessel::_impl {

class InsertRuns {
public:
    using Slot = sync::Changeset::InstructionContainer;

    // Looks over every changeset of a merge (incoming in any order, local in
    // ascending version). When no instruction of the merge follows links
    // (see links_matter), every list whose instructions on both sides are
    // inserts, and every text field whose instructions are all insertions,
    // is merged here in place, and its instructions are taken out of the
    // pairwise walk. A text whose instructions are insertions and erasures,
    // and a list whose instructions are inserts and erasures, is merged
    // here too, pair by pair by the walk's rules but over plain numbers:
    // still the product of its runs, at a few nanoseconds a pair.
    // A list or text that does not fit is left to the walk.
    void merge(sync::Changeset* their, size_t their_size, sync::Changeset* const* ours, size_t our_size);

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

private:
    bool m_links_matter = true;
    std::unordered_set<const Slot*> m_taken;
};

} // namespace tessel::_impl

#endif // TESSEL_SYNC_TRANSFORM_RUNS_HPP
