// The writing of a tree of nodes into a file or a buffer: the commit's
// writer and a copy's. What a commit keeps in place it first holds against
// the free list, and what it writes anew it checks, so that no damage met
// in the snapshot reaches a file that reads clean.
#include <tessel/array.hpp>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include <tessel/alloc_slab.hpp>
#include <tessel/array_blobs_big.hpp>
#include <tessel/impl/array_writer.hpp>
#include <tessel/impl/tree_depth.hpp>
#include <tessel/index_string.hpp>

namespace tessel {

using _impl::TreeDepth;

ref_type Array::write(_impl::ArrayWriterBase& out, bool deep, bool only_if_modified) const
{
    TESSEL_ASSERT(is_attached());
    if (only_if_modified && m_alloc.is_read_only(m_ref))
        return m_ref;
    if (!deep || !m_has_refs)
        return do_write_shallow(out);
    return write_deep(out, only_if_modified);
}

namespace {

// Every node of a file or buffer image went through a writer, which stored
// the marker in place of its first four bytes: a ref of the image to bytes
// that lack it leads to no node (zeros past the image's end, the middle of
// a value), however clean the bytes read there as a header. Checked where a
// node is copied, before what it names is followed or written out. Other
// allocators' read-only nodes (frozen ones of tests) never were written.
void refuse_unwritten_node(const Allocator& alloc, ref_type ref, const char* header)
{
    if (!alloc.is_read_only(ref))
        return;
    uint32_t first;
    std::memcpy(&first, header, 4);
    if (TESSEL_UNLIKELY(first != _impl::ArrayWriterBase::marker) && dynamic_cast<const SlabAlloc*>(&alloc))
        const_cast<Allocator&>(alloc).refuse_damage(util::format("a ref to no node of the image (%1)", ref));
}

[[noreturn, gnu::noinline, gnu::cold]] void refuse_reached_twice(const Allocator& alloc, ref_type ref)
{
    const_cast<Allocator&>(alloc).refuse_damage(
        util::format("it reads as damaged where a copy would read clean: a node reached twice or "
                     "nodes that overlap (%1)",
                     ref));
}

// A copy claims the extent of each node of its source's image as it
// writes it: a node reached twice, or nodes that overlap, are refused.
inline void claim_reached(_impl::ArrayWriterBase& out, const Allocator& alloc, ref_type ref, size_t bytes)
{
    _impl::ArrayWriterBase::Reached* reached = out.reached();
    if (!reached || reached->alloc != &alloc || ref >= reached->end)
        return;
    if (TESSEL_UNLIKELY(!reached->claim(ref, bytes)))
        refuse_reached_twice(alloc, ref);
}

// Writes the node at ref of alloc, whose header is at header, as it is.
ref_type write_node_shallow(_impl::ArrayWriterBase& out, Allocator& alloc, ref_type ref, const char* header)
{
    refuse_unwritten_node(alloc, ref, header);
    size_t num_bytes = Array::get_byte_size_from_header(header);
    claim_reached(out, alloc, ref, num_bytes);
    // A node of this transaction lies in a block of its capacity. One whose
    // header claims more was reached by a damaged ref of the file: past the
    // image, where it reads as no node, or into this process's own blocks.
    if (TESSEL_UNLIKELY(!alloc.is_read_only(ref) && num_bytes > Array::get_capacity_from_header(header)))
        alloc.refuse_damage(util::format("a ref to no node of the image (%1)", ref));
    ref_type new_ref = out.write_array(header, num_bytes, _impl::ArrayWriterBase::marker);
    TESSEL_ASSERT_EX(new_ref % 8 == 0, new_ref % 8, 0);
    return new_ref;
}

} // namespace

ref_type Array::do_write_shallow(_impl::ArrayWriterBase& out) const
{
    return write_node_shallow(out, m_alloc, m_ref, get_header());
}

namespace {

using Lasting = _impl::ArrayWriterBase::Lasting;

// A copy writes every parent anew, millions of them in a file of apps'
// size; a commit writes the few on the paths to its changes. Neither needs
// the heap for each: the new refs of a parent's children, and the parent
// as it goes out, are kept in buffers of the thread that the walk reuses.

// The children a parent has written anew, with their new refs, on one
// stack per thread: a child's walk pushes above its parent's entries and
// takes its own off before it returns, so each parent's stay together.
class WrittenChildren {
public:
    struct Entry {
        size_t first;  // the child's index
        int64_t second; // its new ref
    };
    WrittenChildren() noexcept
        : m_stack(stack())
        , m_base(m_stack.size)
    {
    }
    ~WrittenChildren()
    {
        m_stack.size = m_base;
    }
    WrittenChildren(const WrittenChildren&) = delete;
    WrittenChildren& operator=(const WrittenChildren&) = delete;
    void emplace_back(size_t ndx, int64_t ref)
    {
        // A copy pushes every child: the entry is stored field by field
        // (a pair built aside and copied whole waits on its own stores),
        // and the growth is kept out of line.
        if (TESSEL_UNLIKELY(m_stack.size == m_stack.capacity))
            m_stack.grow();
        Entry& e = m_stack.entries[m_stack.size++];
        e.first = ndx;
        e.second = ref;
    }
    // Valid until the next emplace_back, here or in a child's walk.
    const Entry* begin() const noexcept
    {
        return m_stack.entries.get() + m_base;
    }
    const Entry* end() const noexcept
    {
        return m_stack.entries.get() + m_stack.size;
    }

private:
    struct Stack {
        std::unique_ptr<Entry[]> entries;
        size_t size = 0;
        size_t capacity = 0;

        [[gnu::noinline]] void grow()
        {
            size_t more = std::max<size_t>(2 * capacity, 1024);
            std::unique_ptr<Entry[]> grown(new Entry[more]);
            std::copy(entries.get(), entries.get() + size, grown.get());
            entries = std::move(grown);
            capacity = more;
        }
    };
    static Stack& stack() noexcept
    {
        thread_local Stack entries;
        return entries;
    }
    Stack& m_stack;
    size_t m_base;
};

// Room for a parent being built, from its header on, 8-aligned: the
// thread's buffer, or one of its own for a node larger than a B+tree's
// widest (which the thread would keep) or where a write the buffer passed
// to came back into a walk (no writer does today).
class ParentScratch {
public:
    explicit ParentScratch(size_t bytes)
        : m_shared(!in_use() && bytes <= kept_bytes)
    {
        std::vector<uint64_t>& room = m_shared ? buffer() : m_own;
        if (room.size() < bytes / 8)
            room.resize(bytes / 8);
        m_data = reinterpret_cast<char*>(room.data());
        if (m_shared)
            in_use() = true;
    }
    ~ParentScratch()
    {
        if (m_shared)
            in_use() = false;
    }
    ParentScratch(const ParentScratch&) = delete;
    ParentScratch& operator=(const ParentScratch&) = delete;
    char* data() noexcept
    {
        return m_data;
    }

private:
    static std::vector<uint64_t>& buffer() noexcept
    {
        thread_local std::vector<uint64_t> room;
        return room;
    }
    static bool& in_use() noexcept
    {
        thread_local bool used = false;
        return used;
    }
    static constexpr size_t kept_bytes = 16 * 1024;
    bool m_shared;
    std::vector<uint64_t> m_own;
    char* m_data = nullptr;
};

// The entries of a B+tree leaf: a leaf with refs and without the context
// flag keeps them in parallel lists below it, the first of them the
// offsets or values.
size_t leaf_entries(const char* header, Allocator& alloc) noexcept
{
    size_t size = Array::get_size_from_header(header);
    if (!Array::get_hasrefs_from_header(header) || Array::get_context_flag_from_header(header) || size == 0)
        return size;
    int64_t first = Array::get(header, 0);
    if (first == 0 || (first & 1) != 0)
        return size;
    return Array::get_size_from_header(alloc.translate(ref_type(first)));
}

// A leaf of a search index carries the context flag and begins with the
// list of its keys, a plain list of integers; a leaf for long values, which
// carries the flag too, begins with a value or a null.
bool is_index_leaf(const char* header, Allocator& alloc) noexcept
{
    if (!Array::get_context_flag_from_header(header) || !Array::get_hasrefs_from_header(header) ||
        Array::get_is_inner_bptree_node_from_header(header) || Array::get_size_from_header(header) == 0)
        return false;
    int64_t first = Array::get(header, 0);
    if (first == 0 || (first & 1) != 0)
        return false;
    const char* keys = alloc.translate(ref_type(first));
    return !Array::get_hasrefs_from_header(keys) && Array::get_wtype_from_header(keys) == Array::wtype_Bits;
}

// Whether the last leaf of a search index still takes keys: keys that
// grow, as identities do, all fall into it, so it changes with every new
// one until it is full and the next key starts a leaf after it. Until then
// it goes with the nodes every commit writes anew, whose space it shares.
bool index_leaf_open(const char* header) noexcept
{
    return Array::get_size_from_header(header) <= StringIndex::default_max_node_size;
}

// Whether the plain children of a leaf may move when the leaf is written:
// an index leaf's keys, and the parts of a leaf of long strings or binary
// values (offsets, bytes, nulls), whose accessors live no longer than a
// call. Not the values below a leaf with the context flag: among them are
// the logs a history erases soon, and a moved one would leave its new place
// as a hole among lasting nodes.
bool children_move(const char* header, Allocator& alloc) noexcept
{
    if (!Array::get_hasrefs_from_header(header) || Array::get_is_inner_bptree_node_from_header(header))
        return false;
    if (Array::get_context_flag_from_header(header))
        return is_index_leaf(header, alloc);
    // Offsets, bytes and maybe nulls; nothing else of two or three refs
    // has bytes second (a list of links, a table's top, a spec).
    size_t size = Array::get_size_from_header(header);
    if (size < 2 || size > 3)
        return false;
    int64_t bytes = Array::get(header, 1);
    return bytes != 0 && (bytes & 1) == 0 &&
           Array::get_wtype_from_header(alloc.translate(ref_type(bytes))) == Array::wtype_Ignore;
}

// The flags that tell one kind of node from another.
int header_flags(const char* header) noexcept
{
    return int(Array::get_context_flag_from_header(header)) | int(Array::get_hasrefs_from_header(header)) << 1 |
           int(Array::get_is_inner_bptree_node_from_header(header)) << 2 |
           int(Array::get_wtype_from_header(header)) << 3;
}

// Why an unchanged node that moves lasts: it was not written for long.
Lasting lasting_kind(const char* header, Allocator& alloc) noexcept
{
    return is_index_leaf(header, alloc) ? Lasting::index_leaf : Lasting::closed_leaf;
}

// Passes every node of a subtree on as lasting, for the reason that the
// walk found at the subtree's root. Lives for one subtree's write.
class LastingWriter : public _impl::ArrayWriterBase {
public:
    LastingWriter(_impl::ArrayWriterBase& out, Lasting why) noexcept
        : m_out(out)
        , m_why(why)
    {
        moves_as(out);
    }
    ref_type write_array(const char* data, size_t size, uint32_t marker) override
    {
        return m_out.write_lasting(data, size, marker, m_why);
    }
    ref_type write_lasting(const char* data, size_t size, uint32_t marker, Lasting) override
    {
        return m_out.write_lasting(data, size, marker, m_why);
    }
    bool only_appended_to() const noexcept override
    {
        return m_out.only_appended_to();
    }
    bool would_move(ref_type ref) const override
    {
        return m_out.would_move(ref);
    }
    bool evacuated(ref_type ref) const override
    {
        return m_out.evacuated(ref);
    }
    bool forced(ref_type ref) const override
    {
        return m_out.forced(ref);
    }
    void moved(ref_type ref) override
    {
        m_out.moved(ref);
    }
    void refuse_if_listed_free(ref_type ref) const override
    {
        m_out.refuse_if_listed_free(ref);
    }
    void kept_children_tested(ref_type ref, ref_type original, const std::vector<ref_type>& removed,
                              const std::vector<ref_type>& added) override
    {
        m_out.kept_children_tested(ref, original, removed, added);
    }

private:
    _impl::ArrayWriterBase& m_out;
    Lasting m_why;
};

// What one vectorisable pass over a node of 32-bit entries tells its
// writer: values as wide as the lowest and the highest entry that stays
// (a child the commit changed, a ref at or past the baseline, counts as
// zero), and which blocks of entries hold a changed child or a ref that
// passes the filter of nodes that may move. A node of more blocks than
// the mask holds has every block visited.
struct Scan32 {
    static constexpr size_t block = 64;
    static constexpr size_t max_blocks = 64;
    int64_t lowest = 0;
    int64_t highest = 0;
    uint64_t to_visit = 0;

    bool visits(size_t b) const noexcept
    {
        return b >= max_blocks || ((to_visit >> b) & 1) != 0;
    }
};

// The parents a commit writes at a million objects hold a thousand entries
// each, and tests of each entry one at a time were most of what writing
// them cost.
#if defined(__x86_64__) && defined(__GNUC__)
__attribute__((target_clones("avx2", "default")))
#endif
Scan32 scan_children32(const char* data, size_t size, ref_type baseline, const uint64_t* filter) noexcept
{
    // A negative entry read as a ref lies past any baseline, as it does
    // read through a width of 64: unsigned, it is past INT32_MAX, which no
    // even entry reaches, so one compare tells both.
    const uint32_t limit = uint32_t(std::min<ref_type>(baseline, INT32_MAX));
    // The width an entry needs follows from the highest bit of its
    // magnitude (a negative one's complement), and is at least 8 for a
    // negative one: the OR of the magnitudes keeps that bit for all, and
    // the OR of the entries kept the sign, with no compare.
    uint32_t magnitudes = 0;
    uint32_t kept_bits = 0;
    Scan32 scan;
    auto scan_block = [&](size_t b, size_t n) {
        const char* entries = data + b * Scan32::block * 4;
        uint32_t visit = 0;
        for (size_t i = 0; i < n; ++i) {
            uint32_t v;
            std::memcpy(&v, entries + i * 4, 4);
            uint32_t changed = ((v & 1) - 1) & -uint32_t(v >= limit);
            uint32_t kept = v & ~changed;
            magnitudes |= kept ^ uint32_t(int32_t(kept) >> 31);
            kept_bits |= kept;
            visit |= changed;
        }
        // A block already visited, or past what the mask holds, needs no
        // test of its refs against the filter.
        if (filter && visit == 0 && b < Scan32::max_blocks) {
            for (size_t i = 0; i < n; ++i) {
                uint32_t v;
                std::memcpy(&v, entries + i * 4, 4);
                uint32_t bit = (v >> 3) & uint32_t(_impl::ArrayWriterBase::move_filter_bits - 1);
                // The filter's 64-bit words read as 32-bit halves, low half
                // first, as on the little-endian hosts Tessel builds for.
                uint32_t word;
                std::memcpy(&word, reinterpret_cast<const char*>(filter) + bit / 32 * 4, 4);
                visit |= (word >> (bit % 32)) & ~v & 1 & -uint32_t(v != 0);
            }
        }
        if (visit != 0 && b < Scan32::max_blocks)
            scan.to_visit |= uint64_t(1) << b;
    };
    size_t b = 0;
    for (; (b + 1) * Scan32::block <= size; ++b)
        scan_block(b, Scan32::block);
    scan_block(b, size - b * Scan32::block);
    scan.highest = int64_t(magnitudes);
    scan.lowest = (kept_bits >> 31) != 0 ? -1 : 0;
    return scan;
}

} // namespace

// Calls f(i) for each index below size where two runs of entries of one
// width differ: a block at a time, compared whole, and the blocks that
// differ entry by entry. A written parent differs from its original in
// one or two of a thousand.
template <size_t width, class F>
void for_each_differing(const char* a, const char* b, size_t size, F&& f)
{
    constexpr size_t block = 64;
    for (size_t begin = 0; begin < size; begin += block) {
        size_t end = std::min(size, begin + block);
        if constexpr (width >= 8) {
            size_t bytes = (end - begin) * (width / 8);
            if (std::memcmp(a + begin * (width / 8), b + begin * (width / 8), bytes) == 0)
                continue;
        }
        for (size_t i = begin; i < end; ++i) {
            if (get_direct<width>(a, i) != get_direct<width>(b, i))
                f(i);
        }
    }
}

ref_type Array::refuse_kept_in_listed_free(_impl::ArrayWriterBase& out, ref_type baseline, Differing& differing) const
{
    // Each kept child is tested whole, values and leaves of any size alike,
    // once while the map of the list is kept.
    const _impl::ArrayWriterBase::ListedFree& listed = *out.listed_free();
    if (ref_type original = listed.written_original(m_ref)) {
        const char* header = m_alloc.translate(original);
        if (!SlabAlloc::is_no_node(header) && get_width_from_header(header) == m_width &&
            get_wtype_from_header(header) == wtype_Bits && m_width >= 8) {
            const char* data = get_data_from_header(header);
            const size_t common = std::min(m_size, get_size_from_header(header));
            dispatch_width(m_width, [&](auto w) {
                constexpr size_t width = decltype(w)::value;
                auto test = [&](size_t i) {
                    int64_t v = get<width>(i);
                    if (v != 0 && (v & 1) == 0 && ref_type(v) < baseline)
                        out.refuse_if_listed_free(ref_type(v));
                };
                for_each_differing<width>(m_data, data, common, [&](size_t i) {
                    differing.add(i);
                    test(i);
                });
                for (size_t i = common; i < m_size; ++i)
                    test(i);
            });
            return original;
        }
    }
    dispatch_width(m_width, [&](auto w) {
        for (size_t i = 0; i < m_size; ++i) {
            int64_t v = get<decltype(w)::value>(i);
            if (v != 0 && (v & 1) == 0 && ref_type(v) < baseline)
                out.refuse_if_listed_free(ref_type(v));
        }
    });
    return 0;
}

template <class Children>
void Array::note_children_tested(_impl::ArrayWriterBase& out, ref_type written_at, const char* written,
                                 ref_type original, const Differing& differing,
                                 const Children& written_children) const
{
    const size_t written_width = get_width_from_header(written);
    const size_t written_size = get_size_from_header(written);
    const char* written_data = get_data_from_header(written);
    // Kept from node to node: a commit tells of every parent it writes.
    thread_local std::vector<ref_type> removed, added;
    removed.clear();
    added.clear();
    auto child = [](int64_t v) { return v != 0 && (v & 1) == 0; };
    const char* header = original ? m_alloc.translate(original) : nullptr;
    if (header && get_width_from_header(header) == written_width) {
        const char* data = get_data_from_header(header);
        const size_t old_size = get_size_from_header(header);
        const size_t common = std::min(old_size, written_size);
        dispatch_width(written_width, [&](auto w) {
            constexpr size_t width = decltype(w)::value;
            auto differ = [&](size_t i) {
                int64_t was = tessel::get_direct<width>(data, i);
                int64_t now = tessel::get_direct<width>(written_data, i);
                if (was == now)
                    return;
                if (child(was))
                    removed.push_back(ref_type(was));
                if (child(now))
                    added.push_back(ref_type(now));
            };
            if (differing.all || written_width != m_width) {
                for_each_differing<width>(written_data, data, common, differ);
            }
            else {
                // What is written differs from this node only where a
                // child was written anew; an index in both lists is
                // compared once.
                for (size_t k = 0; k < differing.count; ++k)
                    differ(differing.at[k]);
                for (const auto& child : written_children) {
                    size_t i = child.first;
                    if (i < common && std::find(differing.at, differing.at + differing.count, i) ==
                                          differing.at + differing.count)
                        differ(i);
                }
            }
            for (size_t i = common; i < old_size; ++i) {
                int64_t was = tessel::get_direct<width>(data, i);
                if (child(was))
                    removed.push_back(ref_type(was));
            }
            for (size_t i = common; i < written_size; ++i) {
                int64_t now = tessel::get_direct<width>(written_data, i);
                if (child(now))
                    added.push_back(ref_type(now));
            }
        });
    }
    else {
        // Of another width: compared as all gone, all new.
        if (header) {
            const size_t old_size = get_size_from_header(header);
            for (size_t i = 0; i < old_size; ++i) {
                int64_t was = get(header, i);
                if (child(was))
                    removed.push_back(ref_type(was));
            }
        }
        for (size_t i = 0; i < written_size; ++i) {
            int64_t now = get(written, i);
            if (child(now))
                added.push_back(ref_type(now));
        }
    }
    out.kept_children_tested(written_at, original, removed, added);
}

bool Array::has_plain_child_to_move(_impl::ArrayWriterBase& out) const
{
    // An index leaf's keys are its first child; the rest below it would
    // cost a read each.
    size_t n = get_context_flag() ? 1 : m_size;
    for (size_t i = 0; i < n; ++i) {
        int64_t v = get(i);
        if (v != 0 && (v & 1) == 0 && out.moves(ref_type(v)) &&
            !get_hasrefs_from_header(m_alloc.translate(ref_type(v))))
            return true;
    }
    return false;
}

ref_type Array::write_deep(_impl::ArrayWriterBase& out, bool only_if_modified) const
{
    refuse_unwritten_node(m_alloc, m_ref, get_header());
    claim_reached(out, m_alloc, m_ref, get_byte_size_from_header(get_header()));
    const ref_type baseline = only_if_modified ? m_alloc.get_baseline() : 0;
    // The children this node keeps stay where they are while the commit
    // writes into the listed chunks: one in a chunk, which a damaged list
    // gives out, would be written over. A pass of its own: the walk below
    // never looks at most of them.
    const bool tests_kept = out.listed_free() && baseline != 0;
    Differing differing;
    const ref_type original = tests_kept ? refuse_kept_in_listed_free(out, baseline, differing) : 0;
    TreeDepth depth(m_alloc);
    // The written parent holds the children's new refs, so it is built in
    // a scratch node; that node holds positions in the output, not refs of
    // any allocator, and is freed shallowly. Such parents, a thousand
    // children with one or two changed, are most of what a small commit
    // writes: the scan keeps the changed children's new refs apart, and
    // when the width that follows from the extremes is the parent's own,
    // the rest is copied in one go.
    WrittenChildren written_children;
    // The byte arrays below a leaf with the context flag are its values (a
    // leaf for long values, or the pieces of one value too long for a
    // single node).
    bool holds_values = m_context_flag && !m_is_inner_bptree_node;
    // Below an inner node of a tree only appended to, a full leaf is
    // closed. In any tree, so is a full last leaf: rows appended next go
    // to a new leaf, and left among the nodes that the commits after
    // write anew, the full one would stay there and cut their space.
    bool appended_only = out.only_appended_to();
    // An inner node of a search index (the context flag) ends with its
    // last child, one of a B+tree with the count of its elements.
    size_t last_child = m_is_inner_bptree_node ? m_size - (m_context_flag ? 1 : 2) : npos;
    // Whether unchanged children are looked at for moves at all: only for a
    // writer that moves nodes.
    bool moving = only_if_modified && out.moves_nodes();
    bool look_below = moving && m_is_inner_bptree_node;
    bool children_may_move = moving && !m_is_inner_bptree_node && children_move(get_header(), m_alloc);
    // Most children of a wide parent are unchanged and no candidate for a
    // move; the loop below settles those with a compare and a bit test, and
    // hands the rest to this.
    // The flags of the last sibling that was looked at and showed that its
    // children may move; -1: none yet.
    int looked_flags = -1;
    auto write_child = [&](size_t i, int64_t v, bool unchanged) -> int64_t {
        if (unchanged && moving) {
            // An unchanged child can move at the cost of its own bytes:
            // its parent is written anyway. Below an inner node it goes
            // as a node that lasts, which it has shown itself to be,
            // and what hangs below it stays; below a leaf, only a plain
            // node (an index leaf's keys, a long-string leaf's parts).
            ref_type ref = ref_type(v);
            ref_type moved_to = 0;
            Array child(m_alloc);
            if (out.forced(ref)) {
                child.init_from_ref(ref);
                LastingWriter lasting(out, lasting_kind(child.get_header(), m_alloc));
                moved_to = child.write_deep(lasting, true);
            }
            else if (out.evacuated(ref) || (m_is_inner_bptree_node && out.moves(ref))) {
                child.init_from_ref(ref);
                LastingWriter lasting(out, lasting_kind(child.get_header(), m_alloc));
                moved_to = child.do_write_shallow(lasting);
            }
            else if (look_below && out.looks_below(i)) {
                // Siblings are of one kind: once one shows that nothing
                // below it moves, none is read further; once one shows
                // that its children may move, the others' flags tell,
                // without a read of a child of each.
                child.init_from_ref(ref);
                const char* header = child.get_header();
                if (looked_flags < 0 || header_flags(header) != looked_flags) {
                    look_below = children_move(header, m_alloc);
                    looked_flags = look_below ? header_flags(header) : -1;
                }
                if (look_below && child.has_plain_child_to_move(out)) {
                    LastingWriter lasting(out, lasting_kind(child.get_header(), m_alloc));
                    moved_to = child.write_deep(lasting, true);
                }
            }
            else if (children_may_move && out.moves(ref) && !get_hasrefs_from_header(m_alloc.translate(ref))) {
                child.init_from_ref(ref);
                moved_to = child.do_write_shallow(out);
            }
            if (moved_to != 0) {
                out.moved(ref);
                v = int64_t(moved_to);
                written_children.emplace_back(i, v);
            }
        }
        else if (!unchanged) {
            // Most children of a copy are plain nodes written as they
            // are: an accessor is set up only for those walked further.
            Array child(m_alloc);
            const char* header = m_alloc.translate(ref_type(v));
            auto attached = [&]() -> Array& {
                child.init_from_mem(MemRef(const_cast<char*>(header), ref_type(v)));
                return child;
            };
            bool last = i == last_child;
            bool closes = m_is_inner_bptree_node && (appended_only || last);
            if (closes && !get_is_inner_bptree_node_from_header(header) &&
                leaf_entries(header, m_alloc) == TESSEL_MAX_BPNODE_SIZE) {
                LastingWriter closed(out, Lasting::closed_leaf);
                v = int64_t(attached().write(closed, true, only_if_modified));
            }
            else if (is_index_leaf(header, m_alloc) && !(last && index_leaf_open(header))) {
                LastingWriter index(out, Lasting::index_leaf);
                v = int64_t(attached().write(index, true, only_if_modified));
            }
            else if (get_hasrefs_from_header(header)) {
                v = int64_t(attached().write_deep(out, only_if_modified));
            }
            else if (holds_values && get_wtype_from_header(header) == wtype_Ignore) {
                refuse_unwritten_node(m_alloc, ref_type(v), header);
                // Written whole, a value grown over its neighbours would
                // carry their bytes into the copy as its own.
                if (TESSEL_UNLIKELY(ArrayBigBlobs::reaches_over_neighbours(get_header(), i, ref_type(v), header)))
                    m_alloc.refuse_damage(util::format("a value's node over the nodes next to it (%1)", v));
                claim_reached(out, m_alloc, ref_type(v), get_byte_size_from_header(header));
                v = int64_t(out.write_lasting(header, get_byte_size_from_header(header),
                                              _impl::ArrayWriterBase::marker, Lasting::value));
            }
            else {
                v = int64_t(write_node_shallow(out, m_alloc, ref_type(v), header));
            }
            written_children.emplace_back(i, v);
        }
        return v;
    };
    // What the walk settles without a call: the allocator's baseline, and
    // the writer's filter of refs that may move and its phase of looks.
    const uint64_t* filter = moving ? out.move_filter() : nullptr;
    const size_t look_phase = moving ? out.look_phase() : 0;
    // Whether the child ref at index stays as it is, unwritten: unchanged,
    // no candidate for a move and not looked below.
    auto settled = [&](size_t i, ref_type ref) {
        return ref < baseline && (!filter || (!_impl::ArrayWriterBase::in_filter(filter, ref) &&
                                              !(look_below && _impl::ArrayWriterBase::looked_at(i, look_phase))));
    };
    int64_t lowest = 0;
    int64_t highest = 0;
    dispatch_width(m_width, [&](auto w) {
        int64_t low = 0;
        int64_t high = 0;
        const size_t size = m_size;
        if constexpr (decltype(w)::value == 32) {
            // The refs of a file under 2 GiB. One pass settles the widths
            // of what stays and finds the blocks of entries where a child
            // changed or may move; the children are visited one by one
            // only there, and where they are looked below.
            if (baseline != 0) {
                Scan32 scan = scan_children32(m_data, size, baseline, filter);
                constexpr size_t every = _impl::ArrayWriterBase::look_mask + 1;
                const size_t first_look = (every - look_phase % every) % every;
                if (look_below) {
                    // Each look reads a child's header, which in a large
                    // file is seldom in the cache: asked for together, the
                    // reads overlap instead of following each other.
                    size_t looks = out.looks_to_read_ahead();
                    for (size_t i = first_look; i < size && looks != 0; i += every) {
                        int64_t v = get<32>(i);
                        if (v != 0 && (v & 7) == 0 && ref_type(v) < baseline) {
                            __builtin_prefetch(m_alloc.translate(ref_type(v)));
                            --looks;
                        }
                    }
                }
                bool moved = false;
                auto visit = [&](size_t i) {
                    int64_t v = get<32>(i);
                    if (v == 0 || (v & 1) != 0)
                        return;
                    ref_type ref = ref_type(v);
                    if (settled(i, ref))
                        return;
                    bool unchanged = ref < baseline;
                    moved |= write_child(i, v, unchanged) != v && unchanged;
                };
                for (size_t begin = 0; begin < size; begin += Scan32::block) {
                    size_t end = std::min(size, begin + Scan32::block);
                    if (scan.visits(begin / Scan32::block)) {
                        for (size_t i = begin; i < end; ++i)
                            visit(i);
                    }
                    else if (look_below) {
                        // Elsewhere only a look may write a child anew.
                        for (size_t i = begin + (first_look + every - begin % every) % every; i < end && look_below;
                             i += every)
                            visit(i);
                    }
                }
                if (moved) {
                    // A moved child's old ref is no entry any more.
                    auto next_written = written_children.begin();
                    for (size_t i = 0; i < size; ++i) {
                        int64_t v = get<32>(i);
                        if (next_written != written_children.end() && next_written->first == i)
                            v = (next_written++)->second;
                        low = std::min(low, v);
                        high = std::max(high, v);
                    }
                }
                else {
                    low = scan.lowest;
                    high = scan.highest;
                    for (const auto& [ndx, v] : written_children) {
                        low = std::min(low, v);
                        high = std::max(high, v);
                    }
                }
                lowest = low;
                highest = high;
                return;
            }
        }
        for (size_t i = 0; i < size; ++i) {
            int64_t v = get<decltype(w)::value>(i);
            if (v != 0 && (v & 1) == 0) {
                ref_type ref = ref_type(v);
                if (!settled(i, ref))
                    v = write_child(i, v, ref < baseline);
            }
            low = std::min(low, v);
            high = std::max(high, v);
        }
        lowest = low;
        highest = high;
    });
    uint_fast8_t width = std::max(bit_width(lowest), bit_width(highest));
    size_t used = header_size + (m_size * width + 7) / 8;
    size_t bytes = (used + 7) & ~size_t(7);
    ParentScratch scratch(bytes);
    char* header = scratch.data();
    std::memset(header, 0, header_size);
    uint8_t flags = m_is_inner_bptree_node ? 0xC0 : 0x40;
    if (m_context_flag)
        flags |= 0x20;
    header[4] = char(flags);
    set_header_width(width, header);
    set_header_size(m_size, header);
    set_header_capacity(bytes, header);
    char* data = header + header_size;
    if (width == m_width) {
        std::memcpy(data, m_data, (m_size * m_width + 7) / 8);
    }
    else {
        dispatch_width(width, [&](auto w) {
            for (size_t i = 0; i < m_size; ++i)
                set_direct<decltype(w)::value>(data, i, get(i));
        });
    }
    dispatch_width(width, [&](auto w) {
        for (const auto& [ndx, ref] : written_children)
            set_direct<decltype(w)::value>(data, ndx, ref);
    });
    // The scratch's padding holds what an earlier parent left: zeroed, so
    // that what goes out is the tree's content alone, the same every time.
    std::memset(header + used, 0, bytes - used);
    ref_type new_ref = out.write_array(header, bytes, _impl::ArrayWriterBase::marker);
    // A parent of a few children is looked up whole each time it is written:
    // a few searches of the list cost less than keeping it and its children
    // in the writer's tables from commit to commit.
    constexpr size_t fewest_kept_children = 8;
    if (tests_kept && out.listed_free()->written && m_size >= fewest_kept_children)
        note_children_tested(out, new_ref, header, original, differing, written_children);
    return new_ref;
}

} // namespace tessel
