#include <tessel/image_check.hpp>

#include <tessel/alloc_slab.hpp>
#include <tessel/array.hpp>
#include <tessel/array_direct.hpp>
#include <tessel/array_blob.hpp>
#include <tessel/column_type.hpp>
#include <tessel/noinst/client_history_impl.hpp>
#include <tessel/replication.hpp>
#include <tessel/timestamp.hpp>
#include <tessel/util/file.hpp>
#include <tessel/util/to_string.hpp>

#include <algorithm>
#include <atomic>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace tessel {
namespace {

// Deeper than any tree a writer makes: a B+tree of a billion rows is four
// levels, and subtables nest as deep as a schema says, which is never this.
constexpr int max_tree_depth = 16;
constexpr int max_table_depth = 100;

// Who may store a value in chunks: only a history writes one, and only its
// readers take a value piece by piece.
enum class Chunks { refused, allowed };

// Holds a piece of a written image read back (ReadBack) for a node read
// from it: a piece some node still reads from is not reused.
class Pin {
public:
    Pin() noexcept = default;
    explicit Pin(uint32_t* count) noexcept
        : m_count(count)
    {
        if (m_count)
            ++*m_count;
    }
    Pin(const Pin& other) noexcept
        : Pin(other.m_count)
    {
    }
    Pin& operator=(const Pin& other) noexcept
    {
        if (other.m_count)
            ++*other.m_count;
        if (m_count)
            --*m_count;
        m_count = other.m_count;
        return *this;
    }
    ~Pin()
    {
        if (m_count)
            --*m_count;
    }

private:
    uint32_t* m_count = nullptr;
};

// A node of the image whose header has been checked.
struct Node {
    ref_type ref;
    const char* header;
    Pin pin;
    size_t size;
    size_t width;
    bool has_refs;
    bool inner;
    bool context;
    Array::WidthType wtype;

    int64_t get(size_t ndx) const noexcept
    {
        return Array::get(header, ndx);
    }
    // Calls f(i, value) for each value of a bit-packed node, its width
    // resolved once rather than at each value.
    template <class F>
    void for_each_value(F&& f) const
    {
        const char* values = data();
        dispatch_width(width, [&](auto w) {
            constexpr size_t bits = decltype(w)::value;
            for (size_t i = 0; i < size; ++i)
                f(i, get_direct<bits>(values, i));
        });
    }
    const char* data() const noexcept
    {
        return header + Array::header_size;
    }
};

struct LinkColumnInfo {
    size_t table;
    size_t column;
    size_t target;
    bool backlink;
    size_t origin_column; // of a backlink column
};

inline const char* header_fault(const char* header, size_t room) noexcept;

// A written image read back by read(2), a piece at a time, into a few
// buffers that the walk reuses, instead of through a mapping of the file:
// the walk reads every page of the image once, and a page of a mapping
// costs a fault, or on a virtual machine an exit to the host, the first
// time it is touched, several times what copying its bytes costs. The
// walk meets the nodes mostly in the order they were written, a node's
// children just before it, so one piece serves a run of nodes. A piece a
// node still reads from is pinned (Pin); the others are reused, the least
// recently used first.
class ReadBack {
public:
    // Larger than any node the walk reads whole but for values, whose
    // nodes are read in the mapping past it; small, since the pieces the
    // walk holds are fresh memory, each page of which costs a fault.
    static constexpr size_t piece_size = 96 * 1024;
    // Past this many pieces, all pinned (a walk nested deep in a damaged
    // image), a node is read through the mapping.
    static constexpr size_t max_pieces = 64;

    // Whether the image at path can be read back; else it is read through
    // the mapping.
    bool open(const std::string& path) noexcept
    {
        try {
            m_file.open(path);
            return true;
        }
        catch (...) {
            return false;
        }
    }
    bool is_open() const noexcept
    {
        return m_file.is_attached();
    }

    // The bytes [ref, ref + bytes) of the image, below end, with pin set to
    // hold them when it is given; null when they cannot be read back
    // (bytes larger than a piece, every piece pinned, a read that failed).
    [[gnu::always_inline]] const char* at(size_t ref, size_t bytes, size_t end, Pin* pin)
    {
        Piece* p = m_last;
        if (TESSEL_UNLIKELY(!p || ref < p->begin || ref + bytes > p->end)) {
            p = other_piece(ref, bytes, end);
            if (!p)
                return nullptr;
        }
        if (pin)
            *pin = Pin(&p->pins);
        return p->data.get() + (ref - p->begin);
    }

private:
    struct Piece {
        std::unique_ptr<char[]> data;
        size_t begin = 0, end = 0;
        uint32_t pins = 0;
        uint64_t last_use = 0;
    };
    util::File m_file;
    std::vector<std::unique_ptr<Piece>> m_pieces;
    Piece* m_last = nullptr;
    uint64_t m_clock = 0;

    [[gnu::noinline]] Piece* other_piece(size_t ref, size_t bytes, size_t end)
    {
        Piece* p = find(ref, bytes);
        if (!p && !(p = load(ref, bytes, end)))
            return nullptr;
        p->last_use = ++m_clock;
        m_last = p;
        return p;
    }

    Piece* find(size_t ref, size_t bytes) noexcept
    {
        for (auto& p : m_pieces) {
            if (ref >= p->begin && ref + bytes <= p->end)
                return p.get();
        }
        return nullptr;
    }

    Piece* load(size_t ref, size_t bytes, size_t end)
    {
        if (bytes > piece_size)
            return nullptr;
        Piece* p = nullptr;
        for (auto& q : m_pieces) {
            if (q->pins == 0 && (!p || q->last_use < p->last_use))
                p = q.get();
        }
        if (!p) {
            if (m_pieces.size() >= max_pieces)
                return nullptr;
            auto piece = std::make_unique<Piece>();
            piece->data.reset(new (std::nothrow) char[piece_size]);
            if (!piece->data)
                return nullptr;
            m_pieces.push_back(std::move(piece));
            p = m_pieces.back().get();
        }
        p->begin = p->end = 0;
        if (m_last == p)
            m_last = nullptr;
        // From a little before the node, where its children lie, or from
        // where a piece before it ends: the walk goes on to the nodes
        // written next, as a run of pieces. The bytes other pieces hold are
        // not read again: a node may begin in one piece and end in the next.
        size_t begin = (ref - std::min(ref, piece_size / 4)) & ~size_t(4095);
        for (auto& q : m_pieces) {
            if (q->end <= ref)
                begin = std::max(begin, q->end);
            else if (q->begin <= ref)
                begin = ref;
        }
        if (ref + bytes > begin + piece_size)
            begin = ref;
        size_t stop = std::min(begin + piece_size, end);
        for (auto& q : m_pieces) {
            if (q->begin > ref)
                stop = std::min(stop, std::max(q->begin, ref + bytes));
        }
        size_t n = stop - begin;
        try {
            n = m_file.read_at(begin, p->data.get(), n);
        }
        catch (...) {
            return nullptr;
        }
        if (ref + bytes > begin + n)
            return nullptr;
        p->begin = begin;
        p->end = begin + n;
        return p;
    }
};

class ImageCheck {
public:
    ImageCheck(const SlabAlloc& alloc, const std::string& path)
        : m_alloc(alloc)
        , m_path(path)
        , m_end(alloc.get_baseline())
    {
    }

    // An image that Group::write has just laid out, children first: each
    // node the writer copied is reached by the one ref the writer wrote to
    // it, a fresh place past every node before it, so no two refs reach
    // the same node and no nodes overlap, whatever the original held. What
    // the check must find there is of another kind: a node the writer
    // copied from a place that held none, or of another kind than its
    // parent names, is well formed bytes of the wrong shape. The claims
    // are then left out, and the bytes reached are only counted, which
    // still ends a walk that a ref back to a node already reached would
    // make endless. With `plain`, the image lies unencrypted in the
    // attach's first mapping, and nodes are read from it directly.
    void take_as_written(bool plain)
    {
        m_written = true;
        m_plain = plain && m_alloc.get_initial_size() >= m_end;
        if (m_plain)
            m_read_back.open(m_path);
    }

    void check_group(ref_type top_ref);
    void check_top(ref_type top_ref);

private:
    const SlabAlloc& m_alloc;
    const std::string& m_path;
    // Where nodes end: first the file as attached, then the logical size
    // its top array records.
    size_t m_end;
    // One bit for each 8-byte unit of the image that a node or a free chunk
    // covers, 1/64 of the image: a unit claimed twice is a node reached
    // twice (a cycle or a shared subtree), nodes that overlap, or free space
    // that a writer would reuse over a live node. Sized by where nodes end,
    // not by the space a session's opener has grown the file by.
    std::vector<uint64_t> m_used;
    // An image just written (take_as_written): the bytes of the nodes
    // reached so far stand in for the claims.
    bool m_written = false;
    size_t m_reached = 0;
    // The image's first byte, when it lies whole and unencrypted in one
    // mapping: set once the top array is read.
    bool m_plain = false;
    const char* m_base = nullptr;
    // The plain image's bytes, read back (else through the mapping).
    ReadBack m_read_back;
    static constexpr size_t prefetch_distance = 2048;
    size_t m_num_tables = 0;
    std::vector<size_t> m_table_sizes;
    std::vector<LinkColumnInfo> m_links;
    // Links of the group-level table being checked, by value, to check
    // against the target's size once every table's size is known.
    std::vector<std::pair<size_t, size_t>> m_link_values; // (target table, largest row + 1)

    [[noreturn, gnu::noinline, gnu::cold]] void fail(const char* what, uint64_t value) const
    {
        throw InvalidDatabase(util::format("Damaged database: %1 (%2)", what, value), m_path);
    }

    enum class Claim { done, first_unit_taken, overlaps };

    // Marks the units of [ref, ref + bytes) as used, a node's bytes rounded
    // up to whole units as a writer lays them out.
    Claim claim(ref_type ref, size_t bytes)
    {
        size_t first = ref / 8, end = (ref + bytes + 7) / 8;
        if (m_used[first / 64] & (uint64_t(1) << (first % 64)))
            return Claim::first_unit_taken;
        Claim result = Claim::done;
        for (size_t u = first; u < end;) {
            size_t word = u / 64, bit = u % 64;
            size_t n = std::min<size_t>(64 - bit, end - u);
            uint64_t mask = (n == 64 ? ~uint64_t(0) : ((uint64_t(1) << n) - 1)) << bit;
            if (m_used[word] & mask)
                result = Claim::overlaps;
            m_used[word] |= mask;
            u += n;
        }
        return result;
    }

    // Reads a node's header after checking that the header, and then the
    // whole node, lie inside the image (and inside one mapping), and that no
    // other ref has reached it.
    [[gnu::always_inline]] Node node(ref_type ref)
    {
        Node n = unclaimed_node(ref);
        claim_node(n);
        return n;
    }

    // The same, leaving the node's units unclaimed: for the top array, read
    // before the logical size it records sizes the claims.
    [[gnu::always_inline]] Node unclaimed_node(ref_type ref)
    {
        const char* header;
        Node n;
        if (TESSEL_LIKELY(m_plain)) {
            if (TESSEL_UNLIKELY(ref == 0 || (ref & 7) != 0))
                fail("ref not aligned", ref);
            if (TESSEL_UNLIKELY(ref >= m_end || m_end - ref < Array::header_size))
                fail("ref outside the file", ref);
            header = plain_node(ref, n.pin);
            // The walk meets the nodes of a written image mostly in the
            // order they were written, rising: the lines ahead are asked
            // for before it gets there, across the page edges where the
            // processor's own prefetcher stops.
            __builtin_prefetch(header + prefetch_distance);
        }
        else {
            if (const char* fault = node_fault(m_alloc, ref, m_end))
                fail(fault, ref);
            header = m_alloc.translate(ref);
        }
        n.ref = ref;
        n.header = header;
        n.size = Array::get_size_from_header(header);
        n.width = Array::get_width_from_header(header);
        n.has_refs = Array::get_hasrefs_from_header(header);
        n.inner = Array::get_is_inner_bptree_node_from_header(header);
        n.context = Array::get_context_flag_from_header(header);
        n.wtype = Array::get_wtype_from_header(header);
        return n;
    }

    // The checked header of the node at ref of a plain image, read back
    // whole where it can be, with pin set to hold it; else in the mapping.
    [[gnu::always_inline]] const char* plain_node(ref_type ref, Pin& pin)
    {
        const char* header = m_read_back.is_open() ? m_read_back.at(ref, Array::header_size, m_end, &pin) : nullptr;
        if (TESSEL_UNLIKELY(!header))
            header = m_base + ref;
        if (const char* fault = header_fault(header, m_end - ref); TESSEL_UNLIKELY(fault != nullptr))
            fail(fault, ref);
        if (header != m_base + ref) {
            // The header's piece may end inside the node.
            size_t bytes = Array::get_byte_size_from_header(header);
            if (bytes > Array::header_size) {
                header = m_read_back.at(ref, bytes, m_end, &pin);
                if (TESSEL_UNLIKELY(!header)) {
                    pin = Pin();
                    header = m_base + ref;
                }
            }
        }
        return header;
    }

    [[gnu::always_inline]] void claim_node(const Node& n)
    {
        if (m_written) {
            m_reached += (Array::get_byte_size_from_header(n.header) + 7) & ~size_t(7);
            if (m_reached > m_end)
                fail("node reached twice", n.ref);
            return;
        }
        switch (claim(n.ref, Array::get_byte_size_from_header(n.header))) {
            case Claim::first_unit_taken:
                fail("node reached twice", n.ref);
            case Claim::overlaps:
                fail("nodes overlap", n.ref);
            case Claim::done:
                break;
        }
    }

    Node int_node(ref_type ref)
    {
        Node n = node(ref);
        if (n.wtype != Array::wtype_Bits)
            fail("integer node is not bit-packed", ref);
        return n;
    }

    // A node of plain integers: no children.
    Node plain_int_node(ref_type ref)
    {
        Node n = int_node(ref);
        if (n.has_refs || n.inner)
            fail("integer node claims children", ref);
        return n;
    }

    // Children of a node whose refs this check does not interpret further.
    void follow_refs(const Node& n, int depth)
    {
        if (depth > max_table_depth * max_tree_depth)
            fail("tree too deep", n.ref);
        if (!n.has_refs)
            return;
        for (size_t i = 0; i < n.size; ++i) {
            int64_t v = n.get(i);
            if (v != 0 && (v & 1) == 0)
                follow_refs(node(ref_type(v)), depth + 1);
        }
    }

    // A search index node: its keys ascend, each slot below an inner node
    // is an index node, each below a leaf a tagged row, a sub-index or a
    // list of rows, and every row exists.
    void index_node(const Node& n, size_t rows, int depth)
    {
        if (depth > 4 * max_table_depth)
            fail("search index too deep", n.ref);
        if (!n.has_refs || !n.context || n.size < 1)
            fail("search index node", n.ref);
        Node keys = plain_int_node(ref_type(n.get(0)));
        if (keys.size != n.size - 1)
            fail("search index keys", keys.ref);
        // Each node's values are read at its width, resolved once: an index
        // is most of what a copy's check reads of a file with one.
        bool ascending = true;
        int64_t prev = 0;
        keys.for_each_value([&](size_t i, int64_t key) {
            ascending &= i == 0 || prev < key;
            prev = key;
        });
        if (!ascending)
            fail("search index keys out of order", keys.ref);
        auto leaf = [&](const Node& l) {
            size_t count = int_leaf(l, false);
            // A negative row reads as one past any count.
            uint64_t highest = 0;
            l.for_each_value([&](size_t, int64_t row) { highest = std::max(highest, uint64_t(row)); });
            if (l.size != 0 && highest >= rows)
                fail("search index row", highest);
            return count;
        };
        n.for_each_value([&](size_t i, int64_t v) {
            if (i == 0)
                return;
            if (v & 1) {
                if (n.inner || v < 0 || size_t(v >> 1) >= rows)
                    fail("search index row", uint64_t(v));
                return;
            }
            Node child = node(ref_type(v));
            if (n.inner || child.context) {
                index_node(child, rows, depth + 1);
                return;
            }
            if (tree_below(child, leaf, 0) == 0)
                fail("empty search index row list", child.ref);
        });
    }

    // A B+tree: the inner nodes' counts and children, and each leaf through
    // leaf(node), which returns its element count. Returns the tree's count.
    template <class Leaf>
    size_t tree(ref_type ref, Leaf&& leaf, int depth = 0)
    {
        Node n = node(ref);
        return tree_below(n, leaf, depth);
    }

    template <class Leaf>
    size_t tree_below(const Node& n, Leaf& leaf, int depth)
    {
        if (!n.inner)
            return leaf(n);
        if (depth > max_tree_depth)
            fail("tree too deep", n.ref);
        if (!n.has_refs || n.size < 3 || n.size - 2 > TESSEL_MAX_BPNODE_SIZE)
            fail("inner node malformed", n.ref);
        size_t children = n.size - 2;
        int64_t first = n.get(0), last = n.get(n.size - 1);
        if ((last & 1) == 0 || last < 0)
            fail("inner node count not tagged", n.ref);
        size_t total = size_t(last >> 1);
        size_t per_child = 0;
        Node offsets{};
        bool compact = (first & 1) != 0;
        if (compact) {
            if (first < 3)
                fail("inner node per-child count", n.ref);
            per_child = size_t(first >> 1);
        }
        else {
            offsets = plain_int_node(ref_type(first));
            if (offsets.size != children - 1)
                fail("inner node offsets count", n.ref);
        }
        size_t sum = 0;
        bool first_inner = false;
        for (size_t i = 0; i < children; ++i) {
            Node child = node(ref_type(n.get(i + 1)));
            if (i == 0)
                first_inner = child.inner;
            else if (child.inner != first_inner)
                fail("leaves at different depths", child.ref);
            size_t count = tree_below(child, leaf, depth + 1);
            if (count == 0)
                fail("empty node below an inner node", child.ref);
            if (compact && (count > per_child || (i + 1 < children && count != per_child)))
                fail("compact inner node count", n.ref);
            sum += count;
            if (!compact && i + 1 < children && size_t(offsets.get(i)) != sum)
                fail("inner node offset", n.ref);
        }
        if (sum != total)
            fail("inner node total", n.ref);
        return total;
    }

    // --- Leaves ---

    size_t int_leaf(const Node& n, bool nullable)
    {
        if (n.wtype != Array::wtype_Bits || n.has_refs)
            fail("integer leaf", n.ref);
        if (nullable && n.size == 0)
            fail("nullable integer leaf without its null value", n.ref);
        return nullable ? n.size - 1 : n.size;
    }

    size_t int_tree(ref_type ref, bool nullable, int64_t below = -1)
    {
        auto leaf = [&](const Node& n) {
            size_t count = int_leaf(n, nullable);
            if (below >= 0) {
                for (size_t i = nullable ? 1 : 0; i < n.size; ++i) {
                    int64_t v = n.get(i);
                    if (v < 0 || v >= below)
                        fail("link to a row that does not exist", uint64_t(v));
                }
            }
            return count;
        };
        return tree(ref, leaf);
    }

    size_t basic_tree(ref_type ref, size_t value_size)
    {
        auto leaf = [&](const Node& n) {
            if (n.wtype != Array::wtype_Multiply || n.has_refs || (n.size != 0 && n.width != value_size))
                fail("floating-point leaf", n.ref);
            return n.size;
        };
        return tree(ref, leaf);
    }

    // A string's bytes end in a zero, which its reader leaves out: no value
    // of a string leaf is empty, not even a null one.
    void check_string_bytes(bool strings, size_t size, ref_type ref) const
    {
        if (strings && size == 0)
            fail("string without its terminating zero", ref);
    }

    // The ends of values in a blob: ascending, the last inside the blob.
    size_t offsets_and_blob(const Node& n, bool strings)
    {
        if (n.size != 2 && n.size != 3)
            fail("blob leaf malformed", n.ref);
        Node offsets = plain_int_node(ref_type(n.get(0)));
        Node blob = node(ref_type(n.get(1)));
        if (blob.wtype != Array::wtype_Ignore || blob.has_refs)
            fail("blob leaf's blob", blob.ref);
        // The leaf's writer takes its blob for one plain run of bytes.
        if (blob.context)
            fail("blob leaf's blob flagged as a value stored in chunks", blob.ref);
        int64_t prev = 0;
        for (size_t i = 0; i < offsets.size; ++i) {
            int64_t end = offsets.get(i);
            if (end < prev || size_t(end) > blob.size)
                fail("value outside its blob", offsets.ref);
            check_string_bytes(strings, size_t(end - prev), offsets.ref);
            prev = end;
        }
        if (n.size == 3) {
            Node nulls = plain_int_node(ref_type(n.get(2)));
            if (nulls.size != offsets.size)
                fail("blob leaf's nulls", nulls.ref);
        }
        return offsets.size;
    }

    // A value stored in chunks: a node of refs to plain blobs, each within
    // a plain blob's limit, which its readers take one by one and its
    // writer appends to.
    void chunked_value(const Node& n)
    {
        if (!n.has_refs || n.size == 0)
            fail("value stored in chunks", n.ref);
        for (size_t i = 0; i < n.size; ++i) {
            int64_t v = n.get(i);
            if (v == 0 || (v & 1))
                fail("chunk of a value", n.ref);
            Node chunk = node(ref_type(v));
            if (chunk.wtype != Array::wtype_Ignore || chunk.has_refs || chunk.context ||
                chunk.size > ArrayBlob::max_binary_size)
                fail("chunk of a value", chunk.ref);
        }
    }

    // Each value one blob, or in chunks where chunks allows them: a
    // column's reader takes a value as one piece.
    size_t big_blobs(const Node& n, bool strings, Chunks chunks)
    {
        for (size_t i = 0; i < n.size; ++i) {
            int64_t v = n.get(i);
            if (v == 0)
                continue;
            if (v & 1)
                fail("big blob not a ref", n.ref);
            Node blob = node(ref_type(v));
            if (blob.context && chunks == Chunks::allowed) {
                chunked_value(blob);
                continue;
            }
            if (blob.wtype != Array::wtype_Ignore || blob.has_refs || blob.context)
                fail("big blob", blob.ref);
            check_string_bytes(strings, blob.size, blob.ref);
        }
        return n.size;
    }

    size_t string_leaf(const Node& n)
    {
        if (n.has_refs)
            return n.context ? big_blobs(n, true, Chunks::refused) : offsets_and_blob(n, true);
        if (n.wtype != Array::wtype_Multiply)
            fail("string leaf", n.ref);
        // Each slot ends in the count of its unused bytes.
        size_t w = n.width;
        if (w != 0) {
            for (size_t i = 0; i < n.size; ++i) {
                const char* p = n.data() + i * w;
                size_t c = uint8_t(p[w - 1]);
                if (c != w && (c > w - 1 || p[w - 1 - c] != 0))
                    fail("string slot", n.ref);
            }
        }
        return n.size;
    }

    size_t string_tree(ref_type ref)
    {
        return tree(ref, [&](const Node& n) { return string_leaf(n); });
    }

    size_t binary_tree(ref_type ref, Chunks chunks = Chunks::refused)
    {
        auto leaf = [&](const Node& n) {
            if (!n.has_refs)
                fail("binary leaf", n.ref);
            return n.context ? big_blobs(n, false, chunks) : offsets_and_blob(n, false);
        };
        return tree(ref, leaf);
    }

    // The leaf of a checked tree that holds element ndx (below the tree's
    // count), and ndx within it.
    std::pair<const char*, size_t> find_in_tree(ref_type root, size_t ndx) const
    {
        const char* h = m_alloc.translate(root);
        while (Array::get_is_inner_bptree_node_from_header(h)) {
            size_t children = Array::get_size_from_header(h) - 2;
            int64_t first = Array::get(h, 0);
            size_t child;
            if (first & 1) {
                size_t per_child = size_t(first >> 1);
                child = std::min(ndx / per_child, children - 1);
                ndx -= child * per_child;
            }
            else {
                // offsets[i]: the elements below children 0 to i.
                const char* offsets = m_alloc.translate(ref_type(first));
                size_t lo = 0, hi = children - 1;
                while (lo < hi) {
                    size_t mid = (lo + hi) / 2;
                    if (size_t(Array::get(offsets, mid)) > ndx)
                        hi = mid;
                    else
                        lo = mid + 1;
                }
                child = lo;
                if (child > 0)
                    ndx -= size_t(Array::get(offsets, child - 1));
            }
            h = m_alloc.translate(ref_type(Array::get(h, child + 1)));
        }
        return {h, ndx};
    }

    // Reads the elements of a checked integer tree in ascending order, one
    // leaf lookup a leaf, so that two trees of one column are compared
    // without a copy of either. skip is 1 for nullable leaves, whose first
    // element is the null marker.
    class TreeCursor {
    public:
        TreeCursor(const ImageCheck& check, ref_type root, size_t skip)
            : m_check(check)
            , m_root(root)
            , m_skip(skip)
        {
        }
        int64_t get(size_t ndx)
        {
            if (ndx < m_begin || ndx >= m_end) {
                auto [leaf, in_leaf] = m_check.find_in_tree(m_root, ndx);
                m_leaf = leaf;
                m_begin = ndx - in_leaf;
                m_end = m_begin + Array::get_size_from_header(leaf) - m_skip;
            }
            return Array::get(m_leaf, ndx - m_begin + m_skip);
        }
        // The null marker of the leaf of the last element read.
        int64_t marker() const
        {
            return Array::get(m_leaf, 0);
        }

    private:
        const ImageCheck& m_check;
        ref_type m_root;
        size_t m_skip;
        const char* m_leaf = nullptr;
        size_t m_begin = 0, m_end = 0;
    };

    // The byte count of element ndx of a checked binary tree, 0 for null.
    size_t binary_size(ref_type root, size_t ndx) const
    {
        auto [leaf, in_leaf] = find_in_tree(root, ndx);
        if (Array::get_context_flag_from_header(leaf)) {
            ref_type blob = ref_type(Array::get(leaf, in_leaf));
            return blob == 0 ? 0 : Array::get_size_from_header(m_alloc.translate(blob));
        }
        const char* offsets = m_alloc.translate(ref_type(Array::get(leaf, 0)));
        size_t end = size_t(Array::get(offsets, in_leaf));
        return in_leaf == 0 ? end : end - size_t(Array::get(offsets, in_leaf - 1));
    }

    // A tree of refs: each entry 0, a child that child(ref) checks, or a
    // tagged value that tagged(leaf, value) checks.
    template <class Child, class Tagged>
    size_t refs_tree(ref_type ref, Child&& child, Tagged&& tagged)
    {
        auto leaf = [&](const Node& n) {
            if (!n.has_refs)
                fail("leaf of refs", n.ref);
            n.for_each_value([&](size_t, int64_t v) {
                if (v == 0)
                    return;
                if (v & 1) {
                    tagged(n, v >> 1);
                    return;
                }
                child(ref_type(v));
            });
            return n.size;
        };
        return tree(ref, leaf);
    }

    template <class Child>
    size_t refs_tree(ref_type ref, Child&& child)
    {
        return refs_tree(ref, child, [&](const Node& n, int64_t) { fail("tagged value in a leaf of refs", n.ref); });
    }

    // Most lists of rows in a written image are one leaf of a few rows, a
    // node of a few bytes each, by the million: such a leaf, taken whole
    // here at a fraction of the walk's cost per node, adds its rows to
    // largest (one past the largest row) and its bytes to those reached.
    // Anything else, a fault above all, is left to the walk, which refuses
    // it: only what the walk would take is taken here.
    [[gnu::always_inline]] bool plain_row_leaf(ref_type ref, size_t& largest)
    {
        // Only a written image is read plain (take_as_written), and there
        // the bytes reached stand in for the claims.
        if (!m_plain || ref == 0 || (ref & 7) != 0 || ref >= m_end || m_end - ref < Array::header_size)
            return false;
        const char* header = m_read_back.is_open() ? m_read_back.at(ref, Array::header_size, m_end, nullptr) : m_base + ref;
        if (!header)
            return false;
        __builtin_prefetch(header + prefetch_distance);
        if (Array::get_is_inner_bptree_node_from_header(header) || Array::get_hasrefs_from_header(header) ||
            Array::get_wtype_from_header(header) != Array::wtype_Bits)
            return false;
        size_t size = Array::get_size_from_header(header);
        size_t width = Array::get_width_from_header(header);
        size_t bytes = Array::get_byte_size_from_header(header);
        if (bytes > m_end - ref || bytes > m_end - m_reached)
            return false;
        if (m_read_back.is_open() && !(header = m_read_back.at(ref, bytes, m_end, nullptr)))
            return false;
        const char* values = header + Array::header_size;
        int64_t lowest = 0, highest = -1;
        dispatch_width(width, [&](auto w) {
            constexpr size_t bits = decltype(w)::value;
            for (size_t i = 0; i < size; ++i) {
                int64_t v = get_direct<bits>(values, i);
                lowest = std::min(lowest, v);
                highest = std::max(highest, v);
            }
        });
        if (lowest < 0)
            return false;
        m_reached += bytes;
        if (highest >= 0)
            largest = std::max(largest, size_t(highest) + 1);
        return true;
    }

    // A column of lists of rows of another table (links or backlinks): each
    // row's list a tree of row numbers, or, with tagged_rows, one row kept
    // tagged in place of a list. The largest row is checked against that
    // table's row count once every table is known.
    size_t row_lists(ref_type root, size_t other_table, const char* negative, bool tagged_rows)
    {
        size_t largest = 0;
        auto row = [&](const Node& n, int64_t v) {
            if (v < 0)
                fail(negative, n.ref);
            largest = std::max(largest, size_t(v) + 1);
        };
        auto list = [&](ref_type list_ref) {
            if (plain_row_leaf(list_ref, largest))
                return;
            tree(list_ref, [&](const Node& n) {
                size_t k = int_leaf(n, false);
                n.for_each_value([&](size_t, int64_t v) {
                    row(n, v);
                });
                return k;
            });
        };
        size_t count = tagged_rows ? refs_tree(root, list, row) : refs_tree(root, list);
        m_link_values.push_back({other_table, largest});
        return count;
    }

    size_t mixed(ref_type ref, int depth)
    {
        Node top = node(ref);
        if (!top.has_refs || top.size < 2 || top.size > 4)
            fail("mixed column top", ref);
        ref_type types_ref = ref_type(top.get(0));
        size_t rows = tree(types_ref, [&](const Node& n) { return int_leaf(n, false); });
        // A slot of the top is a pool: its accessor is built from whatever
        // the slot names, 0 too.
        ref_type binaries_ref = top.size > 2 ? ref_type(top.get(2)) : 0;
        size_t binaries = top.size > 2 ? binary_tree(binaries_ref) : 0;
        size_t timestamps = top.size > 3 ? timestamp(ref_type(top.get(3)), true) : 0;
        TreeCursor types(*this, types_ref, 0);
        size_t row = 0;
        size_t data_rows = tree(ref_type(top.get(1)), [&](const Node& n) {
            if (!n.has_refs)
                fail("mixed data leaf", n.ref);
            for (size_t i = 0; i < n.size; ++i, ++row) {
                int64_t v = n.get(i);
                int64_t type = row < rows ? types.get(row) : -1;
                switch (type) {
                    case 0: case 1: case 7: case 9: case 10: case 11: case 12:
                        if ((v & 1) == 0)
                            fail("mixed value not tagged", n.ref);
                        break;
                    case 2: case 4:
                        if ((v & 1) == 0 || (v >> 1) < 0 || size_t(v >> 1) >= binaries)
                            fail("mixed string or binary entry", n.ref);
                        check_string_bytes(type == 2, binary_size(binaries_ref, size_t(v >> 1)), n.ref);
                        break;
                    case 8:
                        if ((v & 1) == 0 || (v >> 1) < 0 || size_t(v >> 1) >= timestamps)
                            fail("mixed timestamp entry", n.ref);
                        break;
                    case 5:
                        if (v & 1)
                            fail("mixed subtable not a ref", n.ref);
                        if (v != 0)
                            table(ref_type(v), depth + 1);
                        break;
                    default:
                        fail("mixed type code", uint64_t(type));
                }
            }
            return n.size;
        });
        if (data_rows != rows)
            fail("mixed column's parts disagree", ref);
        return rows;
    }

    // A column that is not nullable never holds the null marker: its
    // getters read the value as one that exists.
    size_t timestamp(ref_type ref, bool nullable)
    {
        Node top = node(ref);
        if (!top.has_refs || top.size != 2)
            fail("timestamp column top", ref);
        ref_type seconds_ref = ref_type(top.get(0));
        size_t rows = tree(seconds_ref, [&](const Node& n) {
            size_t count = int_leaf(n, true);
            if (!nullable) {
                for (size_t i = 1; i < n.size; ++i) {
                    if (n.get(i) == n.get(0))
                        fail("null in a timestamp column that is not nullable", n.ref);
                }
            }
            return count;
        });
        // A value whose halves disagree in sign or whose nanoseconds
        // overflow is refused here, not where a reader meets it.
        TreeCursor seconds(*this, seconds_ref, 1);
        size_t row = 0;
        size_t nanoseconds = tree(ref_type(top.get(1)), [&](const Node& n) {
            size_t count = int_leaf(n, false);
            for (size_t i = 0; i < n.size && row < rows; ++i, ++row) {
                int32_t ns = int32_t(uint32_t(uint64_t(n.get(i))));
                int64_t s = seconds.get(row);
                if (s != seconds.marker() && !Timestamp::is_valid(s, ns))
                    fail("timestamp out of range", row);
            }
            return count;
        });
        if (rows != nanoseconds)
            fail("timestamp column's parts disagree", ref);
        return nanoseconds;
    }

    // --- Tables ---

    struct Spec {
        std::vector<int64_t> types;
        std::vector<int64_t> attrs;
        std::vector<int64_t> subspec_entries; // per column: its first entry, or -1
        std::vector<Spec> subtables; // per column: the spec of a subtable column's subtables
        Node subspecs{};
        Node enum_keys{};
        bool has_subspecs = false;
        bool has_enum_keys = false;
    };

    Spec spec(ref_type ref, int depth)
    {
        Node top = node(ref);
        if (!top.has_refs || top.size < 3 || top.size > 5)
            fail("spec malformed", ref);
        Spec s;
        Node types = plain_int_node(ref_type(top.get(0)));
        Node names = node(ref_type(top.get(1)));
        Node attrs = plain_int_node(ref_type(top.get(2)));
        string_leaf(names);
        if (names.has_refs || attrs.size != types.size)
            fail("spec's arrays disagree", ref);
        size_t public_columns = 0, entries = 0, enums = 0;
        for (size_t i = 0; i < types.size; ++i) {
            int64_t type = types.get(i);
            int64_t attr = attrs.get(i);
            if (type < 0 || type > col_type_BackLink || type == col_type_Reserved4)
                fail("column type out of range", uint64_t(type));
            if (attr & ~int64_t(col_attr_Indexed | col_attr_StrongLinks | col_attr_Nullable))
                fail("column attribute out of range", uint64_t(attr));
            if (type == col_type_BackLink) {
                if (i < public_columns || i < names.size)
                    fail("backlink column before a public one", i);
            }
            else {
                ++public_columns;
            }
            s.types.push_back(type);
            s.attrs.push_back(attr);
            size_t n = type == col_type_Table || type == col_type_Link || type == col_type_LinkList ? 1
                       : type == col_type_BackLink                                              ? 2
                                                                                                : 0;
            s.subspec_entries.push_back(n ? int64_t(entries) : -1);
            entries += n;
            enums += type == col_type_StringEnum;
        }
        if (names.size != public_columns)
            fail("spec's names and types disagree", ref);
        if (top.size > 3 && top.get(3) != 0) {
            s.subspecs = node(ref_type(top.get(3)));
            s.has_subspecs = true;
            if (!s.subspecs.has_refs || s.subspecs.size != entries)
                fail("subspec count", s.subspecs.ref);
        }
        else if (entries != 0 || (top.size > 3 && top.size == 4 && top.get(3) != 0)) {
            fail("subspecs missing", ref);
        }
        if (top.size > 4) {
            s.enum_keys = node(ref_type(top.get(4)));
            s.has_enum_keys = true;
            if (!s.enum_keys.has_refs || s.enum_keys.size != enums)
                fail("enumeration keys count", s.enum_keys.ref);
        }
        else if (enums != 0) {
            fail("enumeration keys missing", ref);
        }
        // Tagged entries are checked by their columns; subspecs of subtable
        // columns here, once for all their subtables.
        s.subtables.resize(s.types.size());
        for (size_t i = 0; i < s.types.size(); ++i) {
            if (s.subspec_entries[i] < 0)
                continue;
            int64_t v = s.subspecs.get(size_t(s.subspec_entries[i]));
            bool tagged = (v & 1) != 0;
            if (s.types[i] == col_type_Table) {
                if (tagged || v == 0)
                    fail("subtable spec ref", uint64_t(v));
                if (depth > max_table_depth)
                    fail("subtables nested too deep", ref);
                s.subtables[i] = spec(ref_type(v), depth + 1);
            }
            else if (!tagged || (s.types[i] == col_type_BackLink &&
                                 (s.subspecs.get(size_t(s.subspec_entries[i]) + 1) & 1) == 0)) {
                fail("link column's target not tagged", uint64_t(v));
            }
        }
        return s;
    }

    // The columns of a table with the given spec; returns the row count.
    // group_ndx names a group-level table, whose links are recorded.
    size_t columns(ref_type ref, const Spec& s, int depth, size_t group_ndx)
    {
        if (depth > max_table_depth)
            fail("subtables nested too deep", ref);
        Node cols = node(ref);
        if (!cols.has_refs)
            fail("columns array has no refs", ref);
        size_t expected = 0;
        for (int64_t attr : s.attrs)
            expected += (attr & col_attr_Indexed) ? 2 : 1;
        if (cols.size != expected)
            fail("columns array size", ref);
        size_t rows = 0;
        size_t slot = 0, enum_ndx = 0;
        for (size_t c = 0; c < s.types.size(); ++c) {
            int64_t type = s.types[c];
            bool nullable = (s.attrs[c] & col_attr_Nullable) != 0;
            ref_type root = ref_type(cols.get(slot));
            if (root == 0 || (root & 1))
                fail("column root", root);
            size_t count = 0;
            switch (type) {
                case col_type_Int:
                case col_type_Bool:
                case col_type_OldDateTime:
                    count = int_tree(root, nullable);
                    break;
                case col_type_Link: {
                    size_t target = size_t(s.subspecs.get(size_t(s.subspec_entries[c])) >> 1);
                    record_link(group_ndx, c, target, false, 0);
                    int64_t largest = 0;
                    count = tree(root, [&](const Node& n) {
                        size_t k = int_leaf(n, false);
                        n.for_each_value([&](size_t, int64_t v) {
                            if (v < 0)
                                fail("negative link", n.ref);
                            largest = std::max(largest, v);
                        });
                        return k;
                    });
                    m_link_values.push_back({target, size_t(largest)});
                    break;
                }
                case col_type_String:
                    count = string_tree(root);
                    break;
                case col_type_StringEnum: {
                    ref_type keys_ref = ref_type(s.enum_keys.get(enum_ndx++));
                    int64_t keys = int64_t(string_tree(keys_ref));
                    count = tree(root, [&](const Node& n) {
                        size_t k = int_leaf(n, false);
                        for (size_t i = 0; i < n.size; ++i) {
                            if (n.get(i) < 0 || n.get(i) >= keys)
                                fail("enumeration value without a key", n.ref);
                        }
                        return k;
                    });
                    break;
                }
                case col_type_Binary:
                    count = binary_tree(root);
                    break;
                case col_type_Table: {
                    const Spec& sub = s.subtables[c];
                    count = refs_tree(root, [&](ref_type columns_ref) {
                        columns(columns_ref, sub, depth + 1, npos);
                    });
                    break;
                }
                case col_type_Mixed:
                    count = mixed(root, depth);
                    break;
                case col_type_Timestamp:
                    count = timestamp(root, nullable);
                    break;
                case col_type_Float:
                    count = basic_tree(root, 4);
                    break;
                case col_type_Double:
                    count = basic_tree(root, 8);
                    break;
                case col_type_LinkList: {
                    size_t target = size_t(s.subspecs.get(size_t(s.subspec_entries[c])) >> 1);
                    record_link(group_ndx, c, target, false, 0);
                    count = row_lists(root, target, "negative link", false);
                    break;
                }
                case col_type_BackLink: {
                    size_t entry = size_t(s.subspec_entries[c]);
                    size_t origin = size_t(s.subspecs.get(entry) >> 1);
                    size_t origin_col = size_t(s.subspecs.get(entry + 1) >> 1);
                    record_link(group_ndx, c, origin, true, origin_col);
                    count = row_lists(root, origin, "negative backlink", true);
                    break;
                }
                default:
                    fail("column type out of range", uint64_t(type));
            }
            if (c == 0)
                rows = count;
            else if (count != rows)
                fail("columns disagree on the row count", root);
            if (s.attrs[c] & col_attr_Indexed) {
                ref_type index = ref_type(cols.get(slot + 1));
                if (index == 0 || (index & 1))
                    fail("search index root", index);
                index_node(node(index), count, 0);
            }
            slot += (s.attrs[c] & col_attr_Indexed) ? 2 : 1;
        }
        return rows;
    }

    void record_link(size_t table, size_t column, size_t target, bool backlink, size_t origin_column)
    {
        if (target >= m_num_tables)
            fail("link to a table that does not exist", target);
        if (table == npos)
            return; // links of subtables have no backlink columns to match
        m_links.push_back({table, column, target, backlink, origin_column});
    }

    size_t table(ref_type ref, int depth, size_t group_ndx = npos)
    {
        if (depth > max_table_depth)
            fail("subtables nested too deep", ref);
        Node top = node(ref);
        if (!top.has_refs || top.size != 2)
            fail("table top malformed", ref);
        Spec s = spec(ref_type(top.get(0)), depth);
        return columns(ref_type(top.get(1)), s, depth, group_ndx);
    }

    void check_links();
    Node top_node(ref_type top_ref);
    void check_top_slots(const Node& top);
    void history(ref_type ref, int type, int schema_version);
};

// The top array, with where nodes end taken from the logical size it
// records.
Node ImageCheck::top_node(ref_type top_ref)
{
    Node top = unclaimed_node(top_ref);
    // A session's opener grows a file to a section boundary before the
    // check, with zeros that read as empty nodes; every node lies below the
    // size the writer recorded, a whole number of units.
    if (top.size >= 3) {
        int64_t logical = top.get(2);
        if ((logical & 1) == 0 || logical < 0 || size_t(logical >> 1) > m_end)
            fail("logical file size", uint64_t(logical));
        if (((logical >> 1) & 7) != 0)
            fail("logical file size not a multiple of 8", uint64_t(logical >> 1));
        m_end = size_t(logical >> 1);
        if (top_ref >= m_end || Array::get_byte_size_from_header(top.header) > m_end - top_ref)
            fail("ref outside the file", top_ref);
    }
    return top;
}

void ImageCheck::check_group(ref_type top_ref)
{
    // The top array is read through the allocator, which checks its place
    // and header as for any image.
    bool plain = m_plain;
    m_plain = false;
    Node top = top_node(top_ref);
    if (plain && m_alloc.get_initial_size() >= m_end) {
        m_base = top.header - top_ref;
        m_plain = true;
    }
    if (!m_written)
        m_used.assign(m_end / 8 / 64 + 1, 0);
    claim_node(top);
    check_top_slots(top);
    Node names = node(ref_type(top.get(0)));
    Node tables = node(ref_type(top.get(1)));
    string_leaf(names);
    if (names.has_refs || !tables.has_refs || names.size != tables.size)
        fail("table directory", top_ref);
    m_num_tables = tables.size;
    m_table_sizes.resize(tables.size);
    for (size_t i = 0; i < tables.size; ++i)
        m_table_sizes[i] = table(ref_type(tables.get(i)), 0, i);
    check_links();
    if (top.size >= 9 && top.get(8) != 0)
        history(ref_type(top.get(8)), int(top.get(7) >> 1), top.size >= 10 ? int(top.get(9) >> 1) : 0);
    // The free lists a writer allocates from: ranges inside the file, over
    // no live node and no other free range, since a writer reuses them for
    // new nodes.
    if (top.size >= 5) {
        int64_t positions_ref = top.get(3), lengths_ref = top.get(4);
        if ((positions_ref == 0) != (lengths_ref == 0))
            fail("free lists", top_ref);
        if (positions_ref != 0) {
            Node positions = plain_int_node(ref_type(positions_ref));
            Node lengths = plain_int_node(ref_type(lengths_ref));
            if (positions.size != lengths.size)
                fail("free lists disagree", top_ref);
            if (top.size >= 6 && top.get(5) != 0) {
                Node versions = plain_int_node(ref_type(top.get(5)));
                if (versions.size != positions.size)
                    fail("free lists disagree", top_ref);
            }
            int64_t logical_end = top.get(2) >> 1;
            // A writer lays out an image without free space.
            if (m_written && positions.size != 0)
                fail("free space in an image just written", uint64_t(positions.get(0)));
            for (size_t i = 0; i < positions.size; ++i) {
                int64_t pos = positions.get(i), len = lengths.get(i);
                if (pos < 24 || len <= 0 || (pos & 7) || (len & 7) || pos > logical_end || len > logical_end - pos)
                    fail("free space outside the file", uint64_t(pos));
                if (claim(ref_type(pos), size_t(len)) != Claim::done)
                    fail("free space over a live node or listed twice", uint64_t(pos));
            }
        }
    }
}

// What a commit, an upgrade or a compaction takes from the top array
// before any accessor reads below it: its slots, and the headers of the
// nodes they name, each lying inside the image.
void ImageCheck::check_top(ref_type top_ref)
{
    Node top = top_node(top_ref);
    check_top_slots(top);
    Node names = unclaimed_node(ref_type(top.get(0)));
    Node tables = unclaimed_node(ref_type(top.get(1)));
    if (names.has_refs || !tables.has_refs || names.size != tables.size)
        fail("table directory", top_ref);
    if (top.size >= 5) {
        int64_t positions_ref = top.get(3), lengths_ref = top.get(4);
        if ((positions_ref == 0) != (lengths_ref == 0))
            fail("free lists", top_ref);
        if (positions_ref != 0) {
            auto entries = [&](int64_t ref) {
                Node n = unclaimed_node(ref_type(ref));
                if (n.has_refs || n.inner || n.wtype != Array::wtype_Bits)
                    fail("free list is no list of integers", n.ref);
                return n.size;
            };
            size_t positions = entries(positions_ref);
            if (entries(lengths_ref) != positions || (top.size >= 6 && top.get(5) != 0 && entries(top.get(5)) != positions))
                fail("free lists disagree", top_ref);
        }
    }
    if (top.size >= 9 && top.get(8) != 0)
        unclaimed_node(ref_type(top.get(8)));
}

// The slots past the free lists, held to the file format version that the
// header gives the image: a session upgrades an older image in place, and a
// commit or a compaction trusts what these slots say of the history.
void ImageCheck::check_top_slots(const Node& top)
{
    int version = m_alloc.get_committed_file_format_version();
    // Only an image of format 6 or older has a history type without the
    // schema version after it, and only a newer one has that slot: the
    // upgrade adds it.
    if (top.size == 9 && version >= 7)
        fail("top array without the history schema version", top.size);
    if (top.size >= 10 && version >= 2 && version <= 6)
        fail("top array newer than the file format version", uint64_t(version));
    if (top.size >= 7 && (top.get(6) & 1) == 0)
        fail("snapshot version not tagged", uint64_t(top.get(6)));
    if (top.size < 9)
        return;
    int64_t type = top.get(7), history_ref = top.get(8);
    if (type != 0 && ((type & 1) == 0 || type < 0 || (type >> 1) > Replication::hist_ServerSync))
        fail("history type", uint64_t(type));
    if (history_ref & 1)
        fail("history ref not a ref", uint64_t(history_ref));
    if (history_ref != 0 && (type >> 1) == Replication::hist_None)
        fail("history without a history type", uint64_t(history_ref));
    // Its value is the session's to judge against the history it brings.
    if (top.size >= 10 && top.get(9) != 0 && (top.get(9) & 1) == 0)
        fail("history schema version not tagged", uint64_t(top.get(9)));
}

// A history the writer of this code keeps is checked as the columns it is
// made of, whose readers take its values piece by piece; another is
// followed for refs only.
void ImageCheck::history(ref_type ref, int type, int schema_version)
{
    if (type == Replication::hist_InFile) {
        binary_tree(ref, Chunks::allowed);
        return;
    }
    // The sync client's history, in its writer's layout: binary columns of
    // logs and changesets, integer columns beside the changesets, and a
    // cooked history of one more binary column.
    using CH = _impl::ClientHistoryImpl;
    if (type != Replication::hist_ClientSync || schema_version != sync::get_client_history_schema_version()) {
        follow_refs(node(ref), 0);
        return;
    }
    Node root = node(ref);
    if (!root.has_refs || root.size != CH::s_root_size)
        fail("history root", ref);
    auto column_ref = [&](const Node& n, size_t slot) {
        int64_t v = n.get(slot);
        if (v == 0 || (v & 1))
            fail("history column root", n.ref);
        return ref_type(v);
    };
    auto tagged_slots = [&](const Node& n, size_t first, size_t last) {
        for (size_t slot = first; slot <= last; ++slot) {
            if (n.get(slot) != 0 && (n.get(slot) & 1) == 0)
                fail("history value not tagged", n.ref);
        }
    };
    tagged_slots(root, CH::s_client_file_ident_iip, CH::s_progress_uploadable_bytes_iip);
    binary_tree(column_ref(root, CH::s_ct_history_iip), Chunks::allowed);
    size_t entries = binary_tree(column_ref(root, CH::s_changesets_iip), Chunks::allowed);
    if (binary_tree(column_ref(root, CH::s_reciprocal_transforms_iip), Chunks::allowed) != entries)
        fail("sync history's columns disagree", ref);
    for (size_t slot : {CH::s_remote_versions_iip, CH::s_origin_file_idents_iip, CH::s_origin_timestamps_iip}) {
        if (int_tree(column_ref(root, slot), false) != entries)
            fail("sync history's columns disagree", ref);
    }
    for (size_t slot : {CH::s_object_id_history_state_iip, CH::s_cooked_history_iip, CH::s_schema_versions_iip}) {
        int64_t v = root.get(slot);
        if (v & 1)
            fail("history ref not a ref", root.ref);
        if (v == 0)
            continue;
        Node n = node(ref_type(v));
        if (slot != CH::s_cooked_history_iip) {
            follow_refs(n, 0);
            continue;
        }
        if (!n.has_refs || n.size != CH::s_cooked_history_size)
            fail("cooked history", n.ref);
        tagged_slots(n, CH::s_ch_base_index_iip, CH::s_ch_base_server_version_iip);
        size_t cooked = binary_tree(column_ref(n, CH::s_ch_changesets_iip), Chunks::allowed);
        if (int_tree(column_ref(n, CH::s_ch_server_versions_iip), false) != cooked)
            fail("cooked history's columns disagree", n.ref);
    }
}

void ImageCheck::check_links()
{
    for (const auto& [target, bound] : m_link_values) {
        if (bound > m_table_sizes[target])
            fail("link to a row that does not exist", bound);
    }
    // Every link column has its backlink column at the target, and the
    // other way round.
    for (const LinkColumnInfo& l : m_links) {
        bool found = false;
        for (const LinkColumnInfo& o : m_links) {
            if (l.backlink != o.backlink && o.table == l.target && o.target == l.table &&
                (l.backlink ? o.column == l.origin_column : o.origin_column == l.column)) {
                found = true;
                break;
            }
        }
        if (!found)
            fail("link column without its backlink column", l.column);
    }
}

// Why a node whose header lies at `header`, with `room` bytes of its image
// and mapping from there on, cannot be read whole by its header alone.
inline const char* header_fault(const char* header, size_t room) noexcept
{
    Array::WidthType wtype = Array::get_wtype_from_header(header);
    if (int(wtype) > int(Array::wtype_Ignore))
        return "node has an unknown width type";
    if (Array::get_byte_size_from_header(header) > room)
        return "node runs past the end of the file";
    if ((Array::get_hasrefs_from_header(header) || Array::get_is_inner_bptree_node_from_header(header)) &&
        wtype != Array::wtype_Bits)
        return "node of refs is not bit-packed";
    return nullptr;
}

} // namespace

const char* node_fault(const SlabAlloc& alloc, ref_type ref, size_t end) noexcept
{
    if (ref == 0 || (ref & 7) != 0)
        return "ref not aligned";
    if (ref >= end || end - ref < Array::header_size)
        return "ref outside the file";
    // Past the mapping made at attach, the file is mapped section by
    // section, and a node must lie inside one.
    size_t limit = end;
    if (ref >= alloc.get_initial_size())
        limit = std::min(limit, alloc.get_section_base(alloc.get_section_index(ref) + 1));
    if (limit - ref < Array::header_size)
        return "node crosses a section";
    const char* header = alloc.translate(ref);
    // The translation bounds the node by its mapping itself.
    if (SlabAlloc::is_no_node(header))
        return alloc.decryption_failed() ? "block did not decrypt" : "node runs past the end of the file";
    return header_fault(header, limit - ref);
}

namespace {
std::atomic<bool> image_walk_skipped{false};
} // namespace

void _impl::set_image_walk_skipped(bool skipped) noexcept
{
    image_walk_skipped.store(skipped, std::memory_order_relaxed);
}

void check_image(const SlabAlloc& alloc, ref_type top_ref, const std::string& path)
{
    if (image_walk_skipped.load(std::memory_order_relaxed))
        return;
    ImageCheck(alloc, path).check_group(top_ref);
}

void check_written_image(const SlabAlloc& alloc, ref_type top_ref, const std::string& path, bool plain)
{
    if (image_walk_skipped.load(std::memory_order_relaxed))
        return;
    ImageCheck check(alloc, path);
    check.take_as_written(plain);
    check.check_group(top_ref);
}

void check_image_top(const SlabAlloc& alloc, ref_type top_ref, const std::string& path)
{
    ImageCheck(alloc, path).check_top(top_ref);
}

} // namespace tessel
