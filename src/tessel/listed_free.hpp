// What the commit writer knows of the stored free list from one commit of
// its process to the next: the lists as its last commit wrote them, and the
// parents its commits wrote with every child found in no listed chunk.
// Part of the writer's memory (GroupWriter::Memory); one thread, the one
// that holds the file's write lock.
#ifndef TESSEL_LISTED_FREE_HPP
#define TESSEL_LISTED_FREE_HPP

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include <tessel/array.hpp>
#include <tessel/group_writer.hpp>

namespace tessel {

// A hash of a node's bytes as the file holds them past the marker word:
// its header and every element. Four lanes a round, so that a parent of a
// thousand children costs a fraction of a microsecond.
inline uint64_t node_hash(const char* header) noexcept
{
    const size_t size = Array::get_byte_size_from_header(header);
    constexpr uint64_t k = 0x9E3779B97F4A7C15ull;
    uint32_t head;
    std::memcpy(&head, header + 4, 4);
    uint64_t lanes[4] = {head ^ size, k, k << 1, k << 2};
    size_t at = 8;
    for (; at + 32 <= size; at += 32) {
        for (size_t l = 0; l < 4; ++l) {
            uint64_t w;
            std::memcpy(&w, header + at + 8 * l, 8);
            lanes[l] = (lanes[l] ^ w) * k;
            lanes[l] ^= lanes[l] >> 29;
        }
    }
    for (size_t l = 0; at < size; at += 8, ++l) {
        uint64_t w;
        std::memcpy(&w, header + at, 8);
        lanes[l] = (lanes[l] ^ w) * k;
        lanes[l] ^= lanes[l] >> 29;
    }
    uint64_t h = lanes[0] ^ (lanes[1] * 3) ^ (lanes[2] * 5) ^ (lanes[3] * 7);
    h ^= h >> 32;
    return h * k;
}

// Keys (never 0) and how many times each was put in, a slot a time, in a
// table of linear probes a half full at most, of max_slots at most. A slot
// is four bytes: the table of a large file's wide parents' children stays
// as small as it can, for it is met at places all over it on every commit.
class KeyCounts {
public:
    // False when the table is full.
    bool add(uint32_t key)
    {
        if ((m_size + 1) * 2 > m_slots.size() && !grow())
            return false;
        m_slots[find_empty(key)] = key;
        ++m_size;
        return true;
    }
    // Takes key out once; false when it was not there.
    bool remove(uint32_t key) noexcept
    {
        if (m_slots.empty())
            return false;
        size_t i = find(key);
        if (m_slots[i] == 0)
            return false;
        erase_at(i);
        return true;
    }
    bool contains(uint32_t key) const noexcept
    {
        return !m_slots.empty() && m_slots[find(key)] != 0;
    }
    void prefetch(uint32_t key) const noexcept
    {
        if (!m_slots.empty())
            __builtin_prefetch(m_slots.data() + home(key));
    }
    void clear() noexcept
    {
        if (m_size != 0)
            std::fill(m_slots.begin(), m_slots.end(), 0);
        m_size = 0;
    }

private:
    static constexpr size_t max_slots = size_t(1) << 18;
    std::vector<uint32_t> m_slots;
    size_t m_size = 0;
    unsigned m_bits = 0;

    size_t home(uint32_t key) const noexcept
    {
        return size_t((uint64_t(key) * 0x9E3779B97F4A7C15ull) >> (64 - m_bits));
    }
    size_t find(uint32_t key) const noexcept
    {
        const size_t mask = m_slots.size() - 1;
        size_t i = home(key);
        while (m_slots[i] != 0 && m_slots[i] != key)
            i = (i + 1) & mask;
        return i;
    }
    size_t find_empty(uint32_t key) const noexcept
    {
        const size_t mask = m_slots.size() - 1;
        size_t i = home(key);
        while (m_slots[i] != 0)
            i = (i + 1) & mask;
        return i;
    }
    // Empties slot i, moving back the entries after it that would no
    // longer be found.
    void erase_at(size_t i) noexcept
    {
        const size_t mask = m_slots.size() - 1;
        for (size_t j = (i + 1) & mask; m_slots[j] != 0; j = (j + 1) & mask) {
            size_t k = home(m_slots[j]);
            bool stays = i <= j ? (i < k && k <= j) : (i < k || k <= j);
            if (!stays) {
                m_slots[i] = m_slots[j];
                i = j;
            }
        }
        m_slots[i] = 0;
        --m_size;
    }
    bool grow()
    {
        if (m_slots.size() >= max_slots)
            return false;
        std::vector<uint32_t> old;
        old.swap(m_slots);
        m_bits = m_bits == 0 ? 12 : m_bits + 1;
        m_slots.assign(size_t(1) << m_bits, 0);
        for (uint32_t key : old) {
            if (key != 0)
                m_slots[find_empty(key)] = key;
        }
        return true;
    }
};

// What the commits of this process know of the stored free list, kept
// from commit to commit with the list it holds for: the three lists as
// the last commit wrote them, and the nodes with children those commits
// wrote. A commit uses it only when the lists it reads are those, element
// for element: another session's commit, or the disk, may have changed
// them since.
struct GroupWriter::ListedMap {
    bool valid = false;
    size_t count = 0;
    // Positions, lengths and versions, each `stride` apart.
    std::vector<uint64_t> lists;
    size_t stride = 0;
    // The three lists' nodes as written, each past its first four bytes
    // (the file holds a marker there): the same bytes are the same lists,
    // compared at the width they are stored at, and read from the file at
    // no other place.
    std::vector<char> nodes;
    size_t node_sizes[3] = {};

    bool holds(const char* const (&headers)[3]) const noexcept
    {
        const char* kept = nodes.data();
        for (size_t k = 0; k < 3; ++k) {
            size_t size = Array::get_byte_size_from_header(headers[k]);
            if (size != node_sizes[k] || std::memcmp(headers[k] + 4, kept, size - 4) != 0)
                return false;
            kept += size - 4;
        }
        return true;
    }
    void keep(const char* const (&headers)[3])
    {
        nodes.clear();
        for (size_t k = 0; k < 3; ++k) {
            node_sizes[k] = Array::get_byte_size_from_header(headers[k]);
            nodes.insert(nodes.end(), headers[k] + 4, headers[k] + node_sizes[k]);
        }
    }

    // The nodes with children that the commits wrote while the map was
    // kept, each with every child it keeps found in no listed chunk, as
    // keys in pairs of slots (ListedFree::written_original): a written
    // parent shares most children with the node it was copied from. One
    // pushed out of its pair has its children looked up again. Sound while
    // the map is kept: the lists change only by what this process's
    // commits freed, which no live node overlaps, and by what they wrote.
    // With the children of them all, counted: a node freed while one of
    // them names it (a node two parents name, freed through one) may be
    // listed now, and all are forgotten. The table starts small and
    // doubles, up to 2^max_written_bits slots, where a pair would push one
    // out: a few dozen parents, as a file of a few tables keeps, then lie
    // in a few lines of the cache.
    //
    // Beside each parent's key, a hash of the bytes it was written with
    // (node_hash): the disk may change a parent between two commits, the
    // lists left alone, and a child it names then is no child this process
    // found clear. A commit that copies a parent of the table compares it
    // as the file holds it (matches_written), and a parent that differs
    // empties the table, as lists that differ do.
    static constexpr unsigned min_written_bits = 6;
    static constexpr unsigned max_written_bits = 12;
    unsigned written_bits = min_written_bits;
    std::vector<uint32_t> written_slots;
    std::vector<uint64_t> written_hashes;
    KeyCounts children;
    // How many commits in a row found the lists changed by another: past
    // the first, the lists change under every commit (sessions of other
    // processes commit between), and counting the children would cost
    // each commit for nothing.
    size_t lists_changed = 0;

    size_t written_pair_of(uint32_t key) const noexcept
    {
        return _impl::ArrayWriterBase::ListedFree::pair_of(key, 32 - written_bits);
    }
    // The slot that holds ref, or null.
    uint32_t* written_slot(ref_type ref) noexcept
    {
        uint32_t key = _impl::ArrayWriterBase::ListedFree::key_of(ref);
        if (key == 0 || written_slots.empty())
            return nullptr;
        uint32_t* slots = written_slots.data() + written_pair_of(key);
        return slots[0] == key ? slots : slots[1] == key ? slots + 1 : nullptr;
    }
    // Takes ref out of the table, not its children out of the count;
    // false when it was not there.
    bool take_written(ref_type ref) noexcept
    {
        uint32_t* slot = written_slot(ref);
        if (slot)
            *slot = 0;
        return slot != nullptr;
    }
    // Whether the parent of the table at ref reads as it was written,
    // header at its bytes; true for a ref the table does not hold.
    bool matches_written(ref_type ref, const char* header) noexcept
    {
        uint32_t* slot = written_slot(ref);
        return !slot || written_hashes[size_t(slot - written_slots.data())] == node_hash(header);
    }
    // Puts ref in the table, written with the bytes whose node_hash is
    // hash; the key of a node it pushes out, or 0.
    uint32_t put_written(ref_type ref, uint64_t hash)
    {
        uint32_t key = _impl::ArrayWriterBase::ListedFree::key_of(ref);
        size_t pair = written_pair_of(key);
        uint32_t* slots = written_slots.data() + pair;
        if (slots[0] != 0 && slots[1] != 0 && grow_written()) {
            pair = written_pair_of(key);
            slots = written_slots.data() + pair;
        }
        uint64_t* hashes = written_hashes.data() + pair;
        uint32_t out = 0;
        if (slots[0] != 0 && slots[1] != 0)
            out = slots[1];
        if (slots[0] != 0) {
            slots[1] = slots[0];
            hashes[1] = hashes[0];
        }
        slots[0] = key;
        hashes[0] = hash;
        return out;
    }
    // Doubles the table until every pair holds what its keys bring; false,
    // and the table as it was, when none up to the largest does.
    bool grow_written()
    {
        std::vector<uint32_t> old;
        std::vector<uint64_t> old_hashes;
        old.swap(written_slots);
        old_hashes.swap(written_hashes);
        const unsigned was = written_bits;
        for (written_bits = was + 1; written_bits <= max_written_bits; ++written_bits) {
            written_slots.assign(size_t(1) << written_bits, 0);
            written_hashes.assign(size_t(1) << written_bits, 0);
            bool fits = true;
            for (size_t i = 0; i < old.size(); ++i) {
                uint32_t key = old[i];
                if (key == 0)
                    continue;
                size_t pair = written_pair_of(key);
                uint32_t* slots = written_slots.data() + pair;
                size_t at = slots[0] == 0 ? pair : slots[1] == 0 ? pair + 1 : npos;
                if (at == npos) {
                    fits = false;
                    break;
                }
                written_slots[at] = key;
                written_hashes[at] = old_hashes[i];
            }
            if (fits)
                return true;
        }
        written_bits = was;
        written_slots.swap(old);
        written_hashes.swap(old_hashes);
        return false;
    }
    void empty_written()
    {
        written_bits = min_written_bits;
        written_slots.assign(size_t(1) << written_bits, 0);
        written_hashes.assign(size_t(1) << written_bits, 0);
        children.clear();
    }
    // Nothing known: no lists, no parents.
    void forget() noexcept
    {
        valid = false;
        count = 0;
        lists_changed = 0;
        nodes.clear();
        written_bits = min_written_bits;
        written_slots.clear();
        written_hashes.clear();
        children.clear();
    }
    // The table as the walk's map shows it.
    void show(_impl::ArrayWriterBase::ListedFree& listed) const noexcept
    {
        if (!written_slots.empty()) {
            listed.written = written_slots.data();
            listed.written_shift = 32 - written_bits;
        }
    }
};


} // namespace tessel

#endif // TESSEL_LISTED_FREE_HPP
