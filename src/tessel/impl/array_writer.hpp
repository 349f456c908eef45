// The destination of node writes: the commit writer places nodes into free
// space of the file, the output stream appends them to a whole-file export.
// Used by the thread that writes; implementations need not be thread-safe.
#ifndef TESSEL_IMPL_ARRAY_WRITER_HPP
#define TESSEL_IMPL_ARRAY_WRITER_HPP

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <tessel/alloc.hpp>

namespace tessel::_impl {

class ArrayWriterBase {
public:
    // Every node in a file begins with this word in place of its capacity
    // bytes; a translation of a ref into the file checks it.
    static constexpr uint32_t marker = 0x41414141;

    virtual ~ArrayWriterBase() noexcept = default;

    // Writes the node whose header is at data: the marker word in place of
    // the first four bytes, then bytes 4 .. size - 1 unchanged, at a position
    // that is a multiple of 8. size is a multiple of 8, header included.
    // Returns that position as the node's new ref.
    virtual ref_type write_array(const char* data, size_t size, uint32_t marker) = 0;

    // Why a node is known to stay where it is put while the nodes written
    // around it, the path to a change, are written anew by the commits that
    // follow. The tree walk that writes a node tells; a writer that reuses
    // space may place such a node apart from the others.
    enum class Lasting {
        // The bytes of one value of a leaf for long values: kept until the
        // value changes.
        value,
        // A leaf of a search index, with what hangs below it: changed only
        // when a key falls into it, which is seldom the leaf a commit's
        // other changes touch.
        index_leaf,
        // A full leaf of a tree that is only ever appended to: the next
        // entry starts a new leaf, so it is written for the last time.
        closed_leaf,
    };

    // As write_array, for a node that lasts for the reason given.
    virtual ref_type write_lasting(const char* data, size_t size, uint32_t marker, Lasting)
    {
        return write_array(data, size, marker);
    }

    // Whether a node the commit did not change, found below a parent it
    // writes anyway, is to be written anew all the same: free space ends
    // right before it, and once it is gone that space joins its own (and
    // whatever free space follows it) instead of staying a splinter that no
    // request fits. Most refs fail on one bit of the writer's filter; the
    // rest ask would_move. A caller that then writes the node anew calls
    // moved, which gives back its old copy.
    bool moves(ref_type ref) const
    {
        return m_moves && in_filter(m_moves->filter, ref) && would_move(ref);
    }
    bool moves_nodes() const noexcept
    {
        return m_moves != nullptr;
    }
    // For a walk that settles most children itself: the filter (a ref
    // whose bit is clear does not move), and the phase of looks_below.
    // Only while moves_nodes().
    const uint64_t* move_filter() const noexcept
    {
        return m_moves->filter;
    }
    size_t look_phase() const noexcept
    {
        return m_moves->look_phase;
    }
    // How many more children this commit looks below, where their headers
    // may be asked for ahead of the looks; else 0.
    size_t looks_to_read_ahead() const noexcept
    {
        return m_moves->reads_ahead ? m_moves->looks_left : 0;
    }
    // Whether the child at index is one of the few looked below, in the
    // phase given.
    static bool looked_at(size_t index, size_t phase) noexcept
    {
        return ((index + phase) & look_mask) == 0;
    }
    static bool in_filter(const uint64_t* filter, ref_type ref) noexcept
    {
        size_t bit = size_t(ref >> 3) & (move_filter_bits - 1);
        return ((filter[bit / 64] >> (bit % 64)) & 1) != 0;
    }
    // Whether the walk looks for such nodes one level further down, below
    // the unchanged child at index of a node it writes: a few children a
    // commit, a different few each time, since that costs a read of each.
    bool looks_below(size_t index) noexcept
    {
        if (!m_moves || !looked_at(index, m_moves->look_phase) || m_moves->looks_left == 0)
            return false;
        --m_moves->looks_left;
        return true;
    }
    virtual bool would_move(ref_type) const
    {
        return false;
    }
    // A run of the file between two free chunks that the commit empties at
    // once, so that the two join: whether an unchanged node lies in it, and
    // whether an unchanged node is written anew, its children looked at, as
    // a parent of such a node. Asked only of refs whose filter bit is set.
    virtual bool evacuated(ref_type) const
    {
        return false;
    }
    virtual bool forced(ref_type) const
    {
        return false;
    }
    virtual void moved(ref_type) {}
    // Small enough to stay in the first-level cache: a commit tests every
    // child of the wide parents it writes against it, and in a file of
    // hundreds of megabytes a filter of 128 KiB missed the cache on most
    // of them, which cost more than the searches of the one or two refs in
    // a hundred that pass by chance where a thousand chunks are free.
    static constexpr size_t move_filter_bits = size_t(1) << 16;
    static constexpr size_t look_mask = 15;

    // What the walk may move in one write: set by the writer that moves
    // nodes, and shared, budget included, with the writers that pass its
    // nodes on.
    struct Moves {
        // Bits of move_filter_bits, indexed by a ref's low bits, set for
        // the refs would_move may say yes to.
        const uint64_t* filter = nullptr;
        size_t look_phase = 0;
        size_t looks_left = 0;
        // Whether a node of the file may be asked for before it is read:
        // not where reading one decrypts it.
        bool reads_ahead = false;
    };

    // What the walk knows of the space the file's free list gives out. A
    // node the commit keeps, named by a node it writes anew, has no byte in
    // a listed chunk, or the commit's own nodes go over it: each is handed
    // to refuse_if_listed_free, which tests its whole extent exactly,
    // unless it is known to be clear (below).
    struct ListedFree {
        // A ref as a key of the writer's tables: its ref / 8, or 0, which
        // no table holds, for a ref they cannot hold.
        static uint32_t key_of(ref_type ref) noexcept
        {
            return uint64_t(ref) < (uint64_t(1) << 35) ? uint32_t(ref >> 3) : 0;
        }
        // The first of the pair of slots of key in a table of 2^(32 -
        // shift) slots.
        static size_t pair_of(uint32_t key, unsigned shift) noexcept
        {
            return size_t((key * 0x9E3779B1u) >> shift) & ~size_t(1);
        }

        // Most of a written parent's children are its original's, the node
        // of the file it was copied from. Where that original is a node
        // this process's commits wrote, all its children were clear of the
        // list then, and the list has changed since only by those commits,
        // which freed no child of it (the writer keeps count of the
        // children of such nodes, and forgets them all should one be
        // freed, as where two parents name a node): a child it shares, at
        // the same index, is clear still. This spares a commit a look at
        // each child of the wide parents it writes: a search of the list
        // and a read of the child's header, which lies anywhere in the
        // file.
        //
        // The transaction's copies, {copy, original}, by copy.
        const std::pair<ref_type, ref_type>* copies = nullptr;
        size_t num_copies = 0;
        // The originals that qualify, as keys in pairs of slots (0 for
        // none); none when the writer keeps no count of them.
        const uint32_t* written = nullptr;
        unsigned written_shift = 32;

        // The original of the node at copy when it qualifies; 0 otherwise.
        ref_type written_original(ref_type copy) const noexcept
        {
            if (!written || num_copies == 0)
                return 0;
            const std::pair<ref_type, ref_type>* end = copies + num_copies;
            const std::pair<ref_type, ref_type>* at = std::lower_bound(
                copies, end, copy, [](const std::pair<ref_type, ref_type>& a, ref_type b) { return a.first < b; });
            if (at == end || at->first != copy)
                return 0;
            uint32_t key = key_of(at->second);
            if (key == 0)
                return 0;
            size_t pair = pair_of(key, written_shift);
            return written[pair] == key || written[pair + 1] == key ? at->second : 0;
        }
    };
    // None when null: the writer gives out no listed space (a copy or an
    // export writes into space of its own).
    const ListedFree* listed_free() const noexcept
    {
        return m_listed_free;
    }
    // Refuses the commit as damaged when a chunk of the list reaches a
    // byte of the node at ref, which the commit keeps.
    virtual void refuse_if_listed_free(ref_type) const {}
    // The node just written at ref had every child it keeps tested by
    // refuse_if_listed_free, or known clear. Its children are its
    // original's (written_original; 0 for none) but for those removed,
    // which are original's, and those added, which are its own; with no
    // original, added holds them all.
    virtual void kept_children_tested(ref_type /*ref*/, ref_type /*original*/, const std::vector<ref_type>& /*removed*/,
                                      const std::vector<ref_type>& /*added*/)
    {
    }

    // Whether the B+trees written through this writer are only ever
    // appended to, so that a full leaf among them is written for the last
    // time. The writer's caller knows.
    virtual bool only_appended_to() const noexcept
    {
        return false;
    }

    // The extents of the source's nodes a copy has written, a bit for each
    // 8 bytes of the source's image below end. A node of the image reached
    // twice (two parents naming it) or one that reaches over another (a
    // value whose size grew over the nodes after it) is written into nodes
    // of its own that read clean: only the source shows it, here, at the
    // cost of a bit test per 64 bytes of what is copied.
    struct Reached {
        const void* alloc = nullptr;
        size_t end = 0;
        std::vector<uint64_t> units;

        // Marks [ref, ref + bytes) below end; false when a unit of it was
        // marked before.
        bool claim(size_t ref, size_t bytes) noexcept
        {
            size_t first = ref / 8;
            size_t last = std::min((ref + bytes + 7) / 8, end / 8);
            bool clear = true;
            for (size_t u = first; u < last;) {
                size_t word = u / 64, bit = u % 64;
                size_t n = std::min<size_t>(64 - bit, last - u);
                uint64_t mask = (n == 64 ? ~uint64_t(0) : ((uint64_t(1) << n) - 1)) << bit;
                clear &= (units[word] & mask) == 0;
                units[word] |= mask;
                u += n;
            }
            return clear;
        }
    };
    // None when null: the writer writes no copy of an image.
    Reached* reached() const noexcept
    {
        return m_reached;
    }
    void set_reached(Reached* reached) noexcept
    {
        m_reached = reached;
    }

protected:
    // Takes over what out moves, and the space it gives out: for a writer
    // that passes its nodes on.
    void moves_as(const ArrayWriterBase& out) noexcept
    {
        m_moves = out.m_moves;
        m_listed_free = out.m_listed_free;
        m_reached = out.m_reached;
    }
    // None when null: the writer moves nothing.
    Moves* m_moves = nullptr;
    const ListedFree* m_listed_free = nullptr;
    Reached* m_reached = nullptr;
};

} // namespace tessel::_impl

#endif // TESSEL_IMPL_ARRAY_WRITER_HPP
