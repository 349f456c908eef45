// Which instructions of a batch of changesets belong together. So far: the
// sorted position ranges kept per changeset and the operation that adds a
// position to them.
#ifndef TESSEL_NOINST_CHANGESET_INDEX_HPP
#define TESSEL_NOINST_CHANGESET_INDEX_HPP

#include <tessel/sync/changeset.hpp>
#include <tessel/util/allocation_metrics.hpp>

namespace tessel::_impl {

class ChangesetIndex {
public:
    // A half-open run of positions of one changeset.
    struct Range {
        sync::Changeset::iterator begin;
        sync::Changeset::iterator end;
    };

    // Changesets in ascending version (the address only separates equal
    // versions).
    struct CompareChangesetPtrByVersion {
        bool operator()(const sync::Changeset* a, const sync::Changeset* b) const noexcept
        {
            return a->version < b->version || (a->version == b->version && a < b);
        }
    };

    // Per changeset, ranges sorted by begin, disjoint and not touching.
    using Ranges = util::metered::map<sync::Changeset*, util::metered::vector<Range>, CompareChangesetPtrByVersion>;

    // Adds the single position `pos` (not the changeset's end) to the
    // changeset's ranges, merging it with those it touches.
    static void add_instruction_at(Ranges& ranges, sync::Changeset& changeset, sync::Changeset::iterator pos);
};

} // namespace tessel::_impl

#endif // TESSEL_NOINST_CHANGESET_INDEX_HPP
