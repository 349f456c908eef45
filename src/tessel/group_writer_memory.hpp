// What the commit writer keeps from one commit of a file to the next, all in
// one object that the file's allocator holds (SlabAlloc::writer_memory), so
// that it ends with the session and is forgotten whenever the allocator
// attaches another image. One thread at a time: the one whose session holds
// the file's write lock.
#ifndef TESSEL_GROUP_WRITER_MEMORY_HPP
#define TESSEL_GROUP_WRITER_MEMORY_HPP

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include <tessel/group_writer.hpp>
#include <tessel/listed_free.hpp>
#include <tessel/util/buffer.hpp>

namespace tessel {

// The sizes the last index leaves of a file asked for, counted in 8-byte
// units up to max_size.
class GroupWriter::LeafSizes {
public:
    static constexpr size_t max_size = 0x2000;
    static constexpr size_t window = 4096;

    void add(size_t size) noexcept
    {
        if (size > max_size)
            return;
        uint16_t& oldest = m_ring[m_next];
        if (oldest != 0)
            --m_count[oldest];
        oldest = uint16_t(size / 8);
        ++m_count[oldest];
        m_next = (m_next + 1) % window;
    }
    // How many of the last requests were for size bytes.
    size_t count(size_t size) const noexcept
    {
        return size <= max_size ? m_count[size / 8] : 0;
    }

private:
    uint16_t m_ring[window] = {};
    uint16_t m_count[max_size / 8 + 1] = {};
    size_t m_next = 0;
};

// Two kinds of things: what the commits know of the file (hints, each
// checked before use or harmless when stale, and the listed free list's
// memory, trusted only while the stored lists are the ones it kept), which
// forget() drops; and scratch memory that holds nothing between commits
// but is kept for its pages: memory fresh from the system costs a page
// fault per page on first touch, as much as the work done in it.
struct GroupWriter::Memory final : SlabAlloc::WriterMemory {
    // Where the file's stream of nodes written once ended, checked against
    // the free list before use, so that a stale one (another session's
    // commits in between) only starts the stream anew.
    ref_type stream_end = 0;
    // Whether a leaf of a search index went apart from the commit's other
    // nodes (table_values_streamed).
    bool index_leaf_placed = false;
    // When runs may next be emptied, and where the runs begin that a walk
    // found something else in of late.
    uint64_t next_evacuation = 0;
    std::vector<ref_type> unmovable_runs;
    // The sizes the last index leaves asked for.
    LeafSizes leaf_sizes;
    // The stored lists as the last commit wrote them, and the parents the
    // commits wrote with their children.
    ListedMap listed;

    // Scratch. Where the commits stage their nodes; what outgrows
    // max_kept_staging is given back after a commit.
    util::Buffer<char> staging;
    static constexpr size_t max_kept_staging = 0x100000;
    // The free lists as read and as rebuilt; lists of more than
    // max_kept_entries are given back after a commit.
    Chunks reusable_chunks;
    Chunks sorted_chunks;
    std::vector<FreeSpaceEntry> locked_chunks;
    std::vector<FreeSpaceEntry> added_chunks;
    std::vector<SizeEntry> size_map;
    std::vector<uint64_t> size_keys;
    std::vector<uint64_t> radix_scratch;
    std::vector<size_t> radix_counts;
    // The values the lists are made of; after a commit that kept them,
    // listed.lists holds that commit's and this the one before's.
    std::vector<uint64_t> list_values;
    std::vector<uint32_t> added_now;
    std::vector<std::pair<ref_type, ref_type>> copies;
    std::vector<ref_type> tested;
    // The filter of refs that may move, and the words of it that have a bit
    // set: cleared one by one, the filter is too large to clear whole on
    // every commit that moves. All clear between commits.
    std::vector<uint64_t> move_filter;
    std::vector<size_t> move_filter_words;
    static constexpr size_t max_kept_entries = 0x10000;

    void forget() noexcept override
    {
        stream_end = 0;
        index_leaf_placed = false;
        next_evacuation = 0;
        unmovable_runs.clear();
        leaf_sizes = LeafSizes();
        listed.forget();
    }
    // Gives back what a large commit left in the scratch.
    void trim() noexcept
    {
        if (staging.capacity() > max_kept_staging)
            staging = util::Buffer<char>();
        trim(tested);
        trim(copies);
        trim(reusable_chunks);
        trim(sorted_chunks);
        trim(locked_chunks);
        trim(added_chunks);
        trim(size_map);
        trim(size_keys);
        trim(radix_scratch);
        trim(list_values);
    }
    template <class V>
    static void trim(V& v) noexcept
    {
        if (v.capacity() > max_kept_entries)
            V().swap(v);
    }
};

} // namespace tessel

#endif // TESSEL_GROUP_WRITER_MEMORY_HPP
