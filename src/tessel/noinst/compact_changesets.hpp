// Drops, before upload, the instructions of local changesets whose effect a
// later instruction of the same changesets hides.
#ifndef TESSEL_NOINST_COMPACT_CHANGESETS_HPP
#define TESSEL_NOINST_COMPACT_CHANGESETS_HPP

#include <cstddef>

namespace tessel::sync {
class Changeset;
}

namespace tessel::_impl {

// Edits the changesets in place, never adding an instruction: instructions
// on objects erased later (and the objects themselves when made here
// without key and pointed to by nothing left), Sets overwritten by a later
// Set of the same field, and selections nothing uses. Erased instructions
// leave empty slots, so positions stay valid.
void compact_changesets(sync::Changeset* changesets, size_t num_changesets);

// Whether compact_changesets would change the one changeset encoded in
// [data, data + size), telling it from the bytes without building the
// changeset; false means they can go as they are. A changeset without
// instructions needs it (it then encodes to nothing). Throws
// BadChangesetError on bytes that do not parse.
bool changeset_needs_compaction(const char* data, size_t size);

} // namespace tessel::_impl

#endif // TESSEL_NOINST_COMPACT_CHANGESETS_HPP
