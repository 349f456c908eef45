// The check that a database image read from a file or a buffer is a whole
// tree of well-formed nodes, and the part of it an open makes.
#ifndef TESSEL_IMAGE_CHECK_HPP
#define TESSEL_IMAGE_CHECK_HPP

#include <string>

#include <tessel/alloc.hpp>

namespace tessel {

class SlabAlloc;

// Follows every ref from the top array and throws InvalidDatabase, naming
// the path, at the first node that the accessors could not read safely: a
// ref that is misaligned, lies outside the image, or reaches a node a second
// time (a cycle or a shared subtree); nodes that overlap, or free space over
// a node; a header whose size and width overrun the image or its section; a
// logical size that is no multiple of 8; top array slots that disagree with
// the header's format version or with each other about the history; a
// column type, attribute or subspec entry out of range; columns of one table
// that disagree on the row count; a string or binary whose bounds lie
// outside its leaf; a value stored in chunks anywhere but in a history's
// columns; a link or backlink to a row that does not exist, or negative; the
// null marker in a column that is not nullable. Reads the image whole, at a
// cost linear in the image and a heap of 1/64 of it: the tests and tools
// that must know an image well formed run it, never an open, whose cost
// would then grow with the file; the accessors meet damage where they read
// it. What only a comparison of two structures shows (an index against its
// column, a link against its backlink) is left to the code that meets it.
void check_image(const SlabAlloc& alloc, ref_type top_ref, const std::string& path);

// The same of an image that Group::write has just written, children first
// and each node once, as it was written: it finds the same faults of a node's
// shape and contents, at a fraction of the cost, without the bookkeeping of
// what was reached that only an image others wrote needs (the writer's refs
// reach no node twice, and no nodes it lays out overlap). With `plain`, the
// image is unencrypted and read from the attach's mapping directly.
void check_written_image(const SlabAlloc& alloc, ref_type top_ref, const std::string& path, bool plain);

// The open's share of the check, at a cost that does not grow with the
// image: the top array's size, logical file size and slots, as above, and
// the headers of the nodes its slots name (the table directory, the free
// lists, the history), each lying inside the image.
void check_image_top(const SlabAlloc& alloc, ref_type top_ref, const std::string& path);
namespace _impl {
// For tests of the reads alone: check_image returns at once, as for a file
// whose image no walk has seen. Process-wide; set before any open.
void set_image_walk_skipped(bool skipped) noexcept;
} // namespace _impl

// Why the node at ref cannot be read whole from alloc's image below end, by
// its header alone (a ref out of line or outside the image, a node across
// the edge of a mapping or past end, a width type no node has, refs that
// are not bit-packed); nullptr when it can.
const char* node_fault(const SlabAlloc& alloc, ref_type ref, size_t end) noexcept;

} // namespace tessel

#endif // TESSEL_IMAGE_CHECK_HPP
