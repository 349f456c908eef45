// A file's bytes read and patched by hand, node by node, as the tests of
// damaged files damage them: the live top ref, the nodes below it, a node's
// elements, and a real file's tables, specs and columns by its layout.
#ifndef TESSEL_TEST_SUPPORT_RAW_IMAGE_HPP
#define TESSEL_TEST_SUPPORT_RAW_IMAGE_HPP

#include <gtest/gtest.h>
#include <tessel/array.hpp>
#include <tessel/util/file.hpp>

#include "support/file_bytes.hpp"

#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace tessel::test {

// --- Whole files ---

// A new file under the path, not the old one rewritten in place.
inline void write_file(const std::string& path, const std::string& bytes)
{
    util::File::try_remove(path);
    test::write_file_bytes(path, bytes);
}

// Bytes [at, at + size) of the image written over the file's own, in place,
// as another process's write or the disk's own lands under a session that
// has the file open; false when they could not be written.
inline bool write_in_place(const std::string& path, const std::string& image, size_t at, size_t size)
{
    int fd = ::open(path.c_str(), O_WRONLY);
    bool written = fd >= 0 && ::pwrite(fd, image.data() + at, size, off_t(at)) == ssize_t(size);
    if (fd >= 0)
        ::close(fd);
    return written;
}

// --- Nodes, by their refs ---

inline uint64_t get_u64(const std::string& b, size_t pos)
{
    uint64_t v = 0;
    std::memcpy(&v, b.data() + pos, 8);
    return v;
}

// The live top ref of a file, or 0 when the header does not name one inside.
inline uint64_t live_top_ref(const std::string& b)
{
    if (b.size() < 24)
        return 0;
    bool streaming = (b[23] & 1) == 0 && get_u64(b, 0) == ~uint64_t(0);
    uint64_t top = streaming ? (b.size() >= 40 ? get_u64(b, b.size() - 16) : 0) : get_u64(b, (b[23] & 1) * 8);
    return top % 8 == 0 && top + 8 <= b.size() ? top : 0;
}

struct Node {
    uint64_t ref;
    size_t parent; // index in the node list, or npos for the top array
};

// The nodes of an undamaged file, found by following every ref from the top
// array, and each ref slot: the node that holds it and its index.
struct FileMap {
    std::vector<Node> nodes;
    std::vector<std::pair<size_t, size_t>> ref_slots;
};

inline FileMap map_file(const std::string& b)
{
    FileMap map;
    uint64_t top = live_top_ref(b);
    if (top == 0)
        return map;
    std::set<uint64_t> seen;
    map.nodes.push_back({top, npos});
    seen.insert(top);
    for (size_t i = 0; i < map.nodes.size(); ++i) {
        const char* h = b.data() + map.nodes[i].ref;
        if (!Array::get_hasrefs_from_header(h) || Array::get_wtype_from_header(h) != Array::wtype_Bits)
            continue;
        size_t width = Array::get_width_from_header(h);
        if (width < 8)
            continue;
        for (size_t k = 0; k < Array::get_size_from_header(h); ++k) {
            uint64_t v = uint64_t(Array::get(h, k));
            if (v == 0 || v % 8 != 0 || v + 8 > b.size() || !seen.insert(v).second)
                continue;
            map.ref_slots.push_back({i, k});
            map.nodes.push_back({v, i});
        }
    }
    return map;
}

inline size_t slot_pos(const std::string& b, uint64_t node, size_t k, size_t& width_bytes)
{
    width_bytes = Array::get_width_from_header(b.data() + node) / 8;
    return size_t(node) + 8 + k * width_bytes;
}

inline void put(std::string& b, size_t pos, uint64_t value, size_t width)
{
    if (pos + width <= b.size())
        std::memcpy(&b[pos], &value, width);
}

// The nodes of a file's bytes, read in place.
struct Image {
    const std::string& b;
    uint64_t top() const
    {
        return live_top_ref(b);
    }
    const char* header(uint64_t node) const
    {
        return b.data() + node;
    }
    size_t size(uint64_t node) const
    {
        return Array::get_size_from_header(header(node));
    }
    // The node's bytes, its header's eight among them.
    size_t bytes(uint64_t node) const
    {
        return Array::get_byte_size_from_header(header(node));
    }
    int64_t get(uint64_t node, size_t k) const
    {
        return Array::get(header(node), k);
    }
    bool inner(uint64_t node) const
    {
        return Array::get_is_inner_bptree_node_from_header(header(node));
    }
    // The leaves of a column's B+tree.
    void leaves(uint64_t node, std::vector<uint64_t>& out) const
    {
        if (!inner(node)) {
            out.push_back(node);
            return;
        }
        for (size_t k = 1; k + 1 < size(node); ++k)
            leaves(uint64_t(get(node, k)), out);
    }
    size_t rows(uint64_t root) const
    {
        return inner(root) ? size_t(get(root, size(root) - 1) / 2) : size(root);
    }
};

// Element k of a node of integers, whatever its width; a value wider than
// the element keeps its low bits.
inline void set_element(std::string& b, uint64_t node, size_t k, int64_t value)
{
    size_t width = Array::get_width_from_header(b.data() + node);
    if (width >= 8) {
        put(b, size_t(node) + 8 + k * width / 8, uint64_t(value), width / 8);
        return;
    }
    for (size_t i = 0; i < width; ++i) {
        size_t bit = k * width + i;
        char& byte = b[size_t(node) + 8 + bit / 8];
        byte = char((uint8_t(byte) & ~(1u << (bit % 8))) | (((uint64_t(value) >> i) & 1) << (bit % 8)));
    }
}

// --- A real file's places, by its layout ---

// One place of a real file, reached from its top array by the file's
// layout: the group's table directory, a table's spec and its columns.
struct RawImage {
    std::string bytes;
    uint64_t top = live_top_ref(bytes);

    uint64_t slot(uint64_t node, size_t k) const
    {
        EXPECT_LT(k, Array::get_size_from_header(bytes.data() + node));
        return uint64_t(Array::get(bytes.data() + node, k));
    }
    // In a node of refs, which are at least a byte wide.
    void set(uint64_t node, size_t k, uint64_t value)
    {
        size_t width;
        size_t pos = slot_pos(bytes, node, k, width);
        ASSERT_GE(width, 1u);
        put(bytes, pos, value, width);
    }
    uint64_t table(size_t ndx) const
    {
        return slot(slot(top, 1), ndx);
    }
    uint64_t spec(size_t table_ndx) const
    {
        return slot(table(table_ndx), 0);
    }
    uint64_t columns(size_t table_ndx) const
    {
        return slot(table(table_ndx), 1);
    }
    char* header(uint64_t node)
    {
        return bytes.data() + node;
    }
    // The file format version of the live snapshot, in the file's header.
    void set_format_version(int version)
    {
        bytes[20 + (bytes[23] & 1)] = char(version);
    }
    // The first leaf that keeps its values side by side in one blob, and
    // that blob.
    uint64_t first_blob_of_small_leaf() const
    {
        for (const Node& n : map_file(bytes).nodes) {
            const char* h = bytes.data() + n.ref;
            if (Array::get_is_inner_bptree_node_from_header(h) || !Array::get_hasrefs_from_header(h) ||
                Array::get_context_flag_from_header(h) || Array::get_size_from_header(h) < 2 ||
                Array::get_size_from_header(h) > 3)
                continue;
            uint64_t blob = uint64_t(Array::get(h, 1));
            if (blob % 8 == 0 && blob != 0 && Array::get_wtype_from_header(bytes.data() + blob) == Array::wtype_Ignore)
                return blob;
        }
        ADD_FAILURE() << "no small leaf of values in a blob";
        return 0;
    }
    // The first string's blob in the leaf of long strings at that slot of
    // the table's columns, which refers to each string's blob.
    uint64_t first_long_string(size_t table_ndx, size_t column_slot) const
    {
        uint64_t leaf = slot(columns(table_ndx), column_slot);
        EXPECT_TRUE(Array::get_context_flag_from_header(bytes.data() + leaf));
        uint64_t blob = 0;
        for (size_t k = 0; blob == 0 || blob % 2 == 1; ++k)
            blob = slot(leaf, k);
        return blob;
    }
};

// Bits of a node header's flags byte (byte 4); the inner bit, the refs bit
// and the width type give a node its kind.
inline constexpr char inner_bit = char(0x80);
inline constexpr char has_refs_bit = 0x40;
inline constexpr char context_bit = 0x20;
inline constexpr char wtype_bits = 0x18;

// Sets the node's flags byte to `set` where `mask` has bits, as damage
// that changes one kind of node into another leaves it.
inline void set_kind(RawImage& img, uint64_t node, char mask, char set)
{
    char& flags = img.header(node)[4];
    char was = flags;
    flags = char((flags & ~mask) | set);
    ASSERT_NE(flags, was);
}
inline void set_wtype(RawImage& img, uint64_t node, Array::WidthType wtype)
{
    set_kind(img, node, wtype_bits, char(int(wtype) << 3));
}

// A ref that lies past the file's committed part, well aligned: a node of
// the file names only nodes of the file.
inline uint64_t past_committed(const RawImage& img)
{
    return (img.bytes.size() + 64) & ~uint64_t(7);
}

} // namespace tessel::test

#endif // TESSEL_TEST_SUPPORT_RAW_IMAGE_HPP
