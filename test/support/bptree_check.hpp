#ifndef TESSEL_TEST_SUPPORT_BPTREE_CHECK_HPP
#define TESSEL_TEST_SUPPORT_BPTREE_CHECK_HPP

#include <string>
#include <vector>

#include <tessel/array.hpp>

namespace tessel::test {

// The raw elements of the node at ref, read through its header.
inline std::vector<int64_t> elements(const Allocator& alloc, ref_type ref)
{
    const char* header = alloc.translate(ref);
    std::vector<int64_t> out;
    for (size_t i = 0; i < Array::get_size_from_header(header); ++i)
        out.push_back(Array::get(header, i));
    return out;
}

// What a walk over a B+tree's raw nodes found: the element count, the leaf
// depth, whether every inner node is compact, and the first broken
// invariant (empty when none).
struct BpTreeShape {
    size_t size = 0;
    size_t depth = 0;
    size_t leaves = 0;
    size_t inner_nodes = 0;
    bool all_compact = true;
    std::string error;
};

namespace detail {

inline void check_bptree_node(ref_type ref, const Allocator& alloc, size_t leaf_overhead, size_t depth, bool is_root,
                              BpTreeShape& shape, size_t& count, const std::string& path)
{
    auto fail = [&](const std::string& what) {
        if (shape.error.empty())
            shape.error = "node " + path + ": " + what;
    };
    const char* header = alloc.translate(ref);
    size_t n = Array::get_size_from_header(header);
    if (!Array::get_is_inner_bptree_node_from_header(header)) {
        ++shape.leaves;
        if (n < leaf_overhead) {
            fail("leaf without its fixed elements");
            return;
        }
        count = n - leaf_overhead;
        if (count > TESSEL_MAX_BPNODE_SIZE)
            fail("leaf of " + std::to_string(count) + " elements");
        if (!is_root && count == 0)
            fail("empty leaf under an inner node");
        if (shape.depth == 0)
            shape.depth = depth;
        else if (shape.depth != depth)
            fail("leaf at depth " + std::to_string(depth) + ", others at " + std::to_string(shape.depth));
        return;
    }
    ++shape.inner_nodes;
    if (!Array::get_hasrefs_from_header(header))
        fail("inner node without the has-refs flag");
    if (n < 3 || n - 2 > TESSEL_MAX_BPNODE_SIZE) {
        fail("inner node of size " + std::to_string(n));
        return;
    }
    size_t num_children = n - 2;
    int64_t total = Array::get(header, n - 1);
    if ((total & 1) == 0) {
        fail("untagged total");
        return;
    }
    std::vector<size_t> sizes(num_children);
    size_t sum = 0;
    for (size_t i = 0; i < num_children; ++i) {
        ref_type child = ref_type(Array::get(header, i + 1));
        if (child == 0 || (child & 7) != 0) {
            fail("child " + std::to_string(i) + " is not a ref");
            return;
        }
        check_bptree_node(child, alloc, leaf_overhead, depth + 1, false, shape, sizes[i], path + "." + std::to_string(i));
        sum += sizes[i];
    }
    if (size_t(total / 2) != sum)
        fail("total " + std::to_string(total / 2) + " but children hold " + std::to_string(sum));
    if (sum == 0)
        fail("inner node without elements");
    count = sum;
    int64_t first = Array::get(header, 0);
    if ((first & 1) != 0) {
        size_t e = size_t(first / 2);
        for (size_t i = 0; i + 1 < num_children; ++i) {
            if (sizes[i] != e)
                fail("compact node (" + std::to_string(e) + " per child) with child " + std::to_string(i) + " of " +
                     std::to_string(sizes[i]));
        }
        if (sizes[num_children - 1] > e)
            fail("compact node with a last child of " + std::to_string(sizes[num_children - 1]));
        return;
    }
    shape.all_compact = false;
    if (first == 0) {
        fail("element 0 is 0");
        return;
    }
    const char* offsets = alloc.translate(ref_type(first));
    if ((uint8_t(offsets[4]) & 0xE0) != 0)
        fail("offsets array with flags");
    if (Array::get_size_from_header(offsets) != num_children - 1) {
        fail("offsets array of " + std::to_string(Array::get_size_from_header(offsets)) + " entries for " +
             std::to_string(num_children) + " children");
        return;
    }
    size_t running = 0;
    for (size_t i = 0; i + 1 < num_children; ++i) {
        running += sizes[i];
        if (size_t(Array::get(offsets, i)) != running)
            fail("offset " + std::to_string(i) + " is " + std::to_string(Array::get(offsets, i)) + ", children say " +
                 std::to_string(running));
    }
}

} // namespace detail

// Checks every invariant of the tree at root_ref: one leaf depth, at most
// 1000 elements per leaf and children per inner node, no empty leaf below
// an inner node, compact nodes holding e elements per child but the last,
// offsets and totals agreeing with the children. leaf_overhead is the
// number of elements a leaf holds besides its values (1 for the nullable
// integer leaf's marker).
inline BpTreeShape check_bptree(ref_type root_ref, const Allocator& alloc, size_t leaf_overhead = 0)
{
    BpTreeShape shape;
    detail::check_bptree_node(root_ref, alloc, leaf_overhead, 1, true, shape, shape.size, "root");
    return shape;
}

// The element counts of a tree's leaves, left to right.
inline void leaf_sizes(ref_type ref, const Allocator& alloc, size_t leaf_overhead, std::vector<size_t>& out)
{
    const char* header = alloc.translate(ref);
    size_t n = Array::get_size_from_header(header);
    if (!Array::get_is_inner_bptree_node_from_header(header)) {
        out.push_back(n - leaf_overhead);
        return;
    }
    for (size_t i = 1; i + 1 < n; ++i)
        leaf_sizes(ref_type(Array::get(header, i)), alloc, leaf_overhead, out);
}
inline std::vector<size_t> leaf_sizes(ref_type ref, const Allocator& alloc, size_t leaf_overhead = 0)
{
    std::vector<size_t> out;
    leaf_sizes(ref, alloc, leaf_overhead, out);
    return out;
}

} // namespace tessel::test

#endif // TESSEL_TEST_SUPPORT_BPTREE_CHECK_HPP
