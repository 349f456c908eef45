// The leaves of a column whose cells name nodes of their own (lists of
// links or of backlinks, subtables) carry the has-refs bit, which is all a
// commit goes by to write what a leaf names. A leaf of the file without it
// reads right, its values being refs all the same; a ref stored in it would
// be written out without its node.
#ifndef TESSEL_IMPL_REFS_LEAF_HPP
#define TESSEL_IMPL_REFS_LEAF_HPP

#include <tessel/array.hpp>
#include <tessel/util/to_string.hpp>

namespace tessel::_impl {

// Refuses, before the cell changes, to store a node's ref in the leaf of
// the tree that holds cell ndx when that leaf lacks the bit.
template <class Tree>
void refuse_ref_into_leaf_without_refs(const Tree& tree, Allocator& alloc, size_t ndx, int64_t value)
{
    if (value == 0 || (value & 1) != 0)
        return;
    MemRef leaf = tree.get_leaf(ndx).first;
    if (TESSEL_UNLIKELY(!Array::get_hasrefs_from_header(leaf.get_addr())))
        alloc.refuse_damage(util::format("a leaf of refs without its has-refs bit (%1)", leaf.get_ref()));
}

} // namespace tessel::_impl

#endif // TESSEL_IMPL_REFS_LEAF_HPP
