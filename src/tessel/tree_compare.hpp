// The advance's compare of a table an accessor holds, which the log left
// alone, with the nodes the new snapshot has for it: a writer that moves
// unchanged nodes leaves the same elements at other refs. Used on the
// thread that advances the group.
#ifndef TESSEL_TREE_COMPARE_HPP
#define TESSEL_TREE_COMPARE_HPP

#include <cstddef>

#include <tessel/alloc_slab.hpp>

namespace tessel::_impl {

enum class TreesCompared { same, differ, over_budget };

// How many pairs of nodes one compare reads at most. Past it the accessor
// is taken as the log had marked it: re-attached at the new ref, its size
// held to the log's count. A table of a million rows that the writer moved
// a few nodes of at a time cost an advance over thousands of commits ten
// times what it cost holding nothing, all of it in the compare.
constexpr size_t max_compared_nodes = 64;

// Whether the trees at old_ref (of the snapshot the group leaves, still
// pinned) and new_ref hold the same elements, reading at most budget pairs
// of nodes, which it counts down. Equal refs read nothing.
TreesCompared compare_trees(const SlabAlloc& alloc, ref_type old_ref, ref_type new_ref, size_t& budget);

// How many pairs of nodes the compares of this process have read, all
// groups together: for tests.
size_t trees_nodes_compared() noexcept;

} // namespace tessel::_impl

#endif // TESSEL_TREE_COMPARE_HPP
