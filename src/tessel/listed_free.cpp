// The commit's checks of the stored free list against the nodes it keeps,
// and what it keeps of that list and of the parents it wrote for the next
// commit (GroupWriter::ListedMap). A listed chunk that reaches a kept node
// would have the commit write its own nodes over that node.
#include <tessel/listed_free.hpp>

#include <algorithm>
#include <atomic>

#include <tessel/alloc_slab.hpp>
#include <tessel/group.hpp>
#include <tessel/group_writer_memory.hpp>
#include <tessel/util/to_string.hpp>

namespace tessel {

namespace {

std::atomic<size_t> g_listed_lookups{0};
std::atomic<size_t> g_listed_maps_made{0};
std::atomic<size_t> g_freed_children_met{0};
std::atomic<size_t> g_written_parents_changed{0};

} // namespace

void GroupWriter::prepare_listed_map(bool reuse)
{
    ListedMap& map = m_memory.listed;
    // Until this commit saves what it wrote: should it fail, the lists in
    // the file are the ones it read.
    map.valid = false;
    if (!reuse) {
        g_listed_maps_made.fetch_add(1, std::memory_order_relaxed);
        map.empty_written();
    }
    map.lists_changed = reuse ? 0 : map.lists_changed + 1;
    const auto& copies = m_alloc.get_copies();
    // The parents of the table this transaction copied are trusted below
    // only as they were written: one the disk changed since names children
    // nobody looked up, and the table goes, as it goes for changed lists.
    // Only the copied ones are read, a few a commit: the others stay
    // unread until a later commit copies them.
    if (reuse && !map.written_slots.empty()) {
        for (const auto& [original, copy] : copies) {
            const char* header = m_alloc.translate(original);
            if (!SlabAlloc::is_no_node(header) && !map.matches_written(original, header)) {
                g_written_parents_changed.fetch_add(1, std::memory_order_relaxed);
                map.empty_written();
                break;
            }
        }
    }
    m_listed_map = {};
    if (map.lists_changed <= 1)
        map.show(m_listed_map);
    m_kept_map = &map;
    // By copy, the last made of each (a block of the transaction's may be
    // given out again).
    m_copies.clear();
    m_tested.clear();
    if (m_listed_map.written && !copies.empty()) {
        for (const auto& [original, copy] : copies)
            m_copies.emplace_back(copy, original);
        std::stable_sort(m_copies.begin(), m_copies.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        size_t kept = 0;
        for (size_t i = 0; i < m_copies.size(); ++i) {
            if (i + 1 < m_copies.size() && m_copies[i + 1].first == m_copies[i].first)
                continue;
            m_copies[kept++] = m_copies[i];
        }
        m_copies.resize(kept);
        m_listed_map.copies = m_copies.data();
        m_listed_map.num_copies = m_copies.size();
    }
}

void GroupWriter::kept_children_tested(ref_type ref, ref_type original, const std::vector<ref_type>& removed,
                                       const std::vector<ref_type>& added)
{
    if (!m_listed)
        return;
    // The parent was the last node written; 0, which no node hashes to
    // but by chance, when its bytes are not at hand: a commit that copies
    // it then forgets the table.
    const char* written = last_written(ref);
    const uint64_t hash = written ? node_hash(written) : 0;
    m_tested.insert(m_tested.end(), {ref, original, removed.size(), added.size(), ref_type(hash)});
    m_tested.insert(m_tested.end(), removed.begin(), removed.end());
    m_tested.insert(m_tested.end(), added.begin(), added.end());
}

void GroupWriter::forget_written(ref_type ref)
{
    if (m_kept_map->take_written(ref))
        count_off_children(ref);
}

void GroupWriter::count_off_children(ref_type ref)
{
    ListedMap& map = *m_kept_map;
    // A node the commits wrote, at its place still: the file holds it.
    const char* header = m_alloc.translate(ref);
    if (SlabAlloc::is_no_node(header)) {
        map.empty_written();
        return;
    }
    size_t size = Array::get_size_from_header(header);
    for (size_t i = 0; i < size; ++i) {
        int64_t v = Array::get(header, i);
        if (v != 0 && (v & 1) == 0 && !map.children.remove(ListedFree::key_of(ref_type(v)))) {
            map.empty_written();
            return;
        }
    }
}

void GroupWriter::save_tested_parents()
{
    ListedMap& map = *m_kept_map;
    std::vector<uint32_t>& added_now = m_memory.added_now;
    added_now.clear();
    auto count = [&](const ref_type* begin, const ref_type* end, bool add) {
        for (const ref_type* ref = begin; ref != end; ++ref) {
            uint32_t key = ListedFree::key_of(*ref);
            if (key == 0 || !(add ? map.children.add(key) : map.children.remove(key)))
                return false;
        }
        return true;
    };
    // The children are taken out and put in all over a large table: asked
    // for together, the reads of their places overlap.
    for (ref_type ref : m_tested)
        map.children.prefetch(ListedFree::key_of(ref));
    for (size_t at = 0; at < m_tested.size();) {
        const ref_type pos = m_tested[at];
        const ref_type original = m_tested[at + 1];
        const uint64_t hash = m_tested[at + 4];
        const ref_type* removed = m_tested.data() + at + 5;
        const ref_type* added = removed + m_tested[at + 2];
        const ref_type* end = added + m_tested[at + 3];
        at = size_t(end - m_tested.data());
        uint32_t key = ListedFree::key_of(pos);
        bool counted = key != 0;
        if (counted && original != 0) {
            // What the parent holds as its original's children, and those
            // of its own.
            counted = map.take_written(original) && count(removed, added, false) && count(added, end, true);
        }
        else if (counted) {
            counted = count(added, end, true);
        }
        if (!counted) {
            map.empty_written();
            return;
        }
        uint32_t pushed_out = map.put_written(pos, hash);
        added_now.push_back(key);
        if (pushed_out != 0) {
            // One of this commit's is not in the file yet to take off.
            if (std::find(added_now.begin(), added_now.end(), pushed_out) != added_now.end()) {
                map.empty_written();
                return;
            }
            count_off_children(ref_type(pushed_out) << 3);
        }
    }
}

void GroupWriter::save_listed_map()
{
    // Only what holds for a stored list: one this process built is its own.
    if (!m_kept_map)
        return;
    ListedMap& map = *m_kept_map;
    size_t count = m_free_positions.size();
    map.count = count;
    // The values the lists were made of, kept as they lie: the buffer they
    // were made in becomes the map's, and the map's the next to make them in.
    TESSEL_ASSERT_3(count, <=, m_rebuilt_stride);
    TESSEL_ASSERT(m_rebuilt == m_memory.list_values.data());
    map.lists.swap(m_memory.list_values);
    map.stride = m_rebuilt_stride;
    map.keep({m_free_positions.get_header(), m_free_lengths.get_header(), m_free_versions.get_header()});
    // The lists now hold what this commit freed, which no live node
    // overlaps, and no longer what it wrote: a written parent's children
    // stay clear unless one was freed.
    const bool marked = m_alloc.met_damage();
    if (map.written_slots.empty())
        map.empty_written();
    // Without the allocator's account of the space, nothing tells what
    // was freed.
    if (m_alloc.get_free_space_state() == SlabAlloc::free_space_Invalid)
        map.empty_written();
    const std::vector<ref_type>& freed = m_alloc.get_freed_nodes();
    // A node written where one of the table was: that one was freed
    // before, and went then; should it not have, it goes now, while the
    // file still holds it.
    for (const StagedNode& node : m_staged)
        forget_written(node.pos);
    for (const auto& [pos, size] : m_written)
        forget_written(pos);
    // The written parents take their originals' places, with their
    // children; then no node freed is a child of one. The children land
    // all over a large table: asked for together, the reads overlap.
    save_tested_parents();
    // Every parent freed goes first: a freed child of one is no fault.
    for (ref_type ref : freed)
        forget_written(ref);
    for (ref_type ref : freed)
        map.children.prefetch(ListedFree::key_of(ref));
    for (ref_type ref : freed) {
        if (map.children.contains(ListedFree::key_of(ref))) {
            g_freed_children_met.fetch_add(1, std::memory_order_relaxed);
            map.empty_written();
            break;
        }
    }
    if (!marked && m_alloc.met_damage())
        m_alloc.forget_damage();
    map.valid = true;
}

void GroupWriter::refuse_if_listed_free(ref_type ref) const
{
    if (!m_listed)
        return;
    g_listed_lookups.fetch_add(1, std::memory_order_relaxed);
    const uint64_t* positions = m_listed;
    const uint64_t* lengths = m_listed + m_listed_stride;
    size_t after = size_t(std::upper_bound(positions, positions + m_num_listed, uint64_t(ref)) - positions);
    if (after != 0 && positions[after - 1] + lengths[after - 1] > ref)
        m_alloc.refuse_damage(util::format("a free chunk over a node the commit keeps (%1)", ref));
    // A chunk may start inside the node as well: the node's extent, as its
    // header gives it, reaches no chunk after its ref.
    while (after < m_num_listed && lengths[after] == 0)
        ++after;
    if (after == m_num_listed)
        return;
    // A ref that leads to no node is damage of the node that names it,
    // which this read alone met: the commit meets it where it reads it.
    bool marked = m_alloc.met_damage();
    const char* header = m_alloc.translate(ref);
    if (SlabAlloc::is_no_node(header)) {
        if (!marked)
            m_alloc.forget_damage();
        return;
    }
    if (positions[after] - ref < Array::get_byte_size_from_header(header))
        m_alloc.refuse_damage(util::format("a free chunk inside a node the commit keeps (%1 in %2)", positions[after], ref));
}

bool GroupWriter::known_clear(ref_type ref) const noexcept
{
    if (!m_listed || !m_kept_map || !m_listed_map.written)
        return false;
    return m_kept_map->written_slot(ref) || m_kept_map->children.contains(ListedFree::key_of(ref));
}

void GroupWriter::refuse_top_in_listed_free() const
{
    const Array& top = m_group.m_top;
    for (size_t i = 0; i < top.size(); ++i) {
        int64_t v = top.get(i);
        if (v != 0 && (v & 1) == 0 && m_alloc.is_read_only(ref_type(v)) && m_listed)
            refuse_if_listed_free(ref_type(v));
    }
}

void GroupWriter::refuse_free_list(uint64_t ref, uint64_t size) const
{
    m_alloc.refuse_damage(util::format("free list entry out of place (%1, %2)", ref, size));
}

void GroupWriter::refuse_free_list_version(uint64_t ref, uint64_t version) const
{
    m_alloc.refuse_damage(
        util::format("a free chunk released at version %1 lies in a snapshot a reader holds (%2)", version, ref));
}

void GroupWriter::refuse_freed_over_free() const
{
    // A node the change freed lies in space the stored list calls free: the
    // list claims a live node's space, which the commit would write over
    // before the freed node's own snapshot is gone. Both are in position
    // order; each freed node is looked up among the free chunks.
    const FreeSpaceEntry* begin = m_reusable.data();
    const FreeSpaceEntry* end = begin + m_reusable.size();
    for (const auto& [ref, size] : m_alloc.get_free_read_only()) {
        const FreeSpaceEntry* after = std::upper_bound(begin, end, ref, [](ref_type r, const FreeSpaceEntry& c) {
            return r < c.ref;
        });
        bool over_next = after != end && after->ref < ref + size;
        bool under_prev = after != begin && (after - 1)->ref + (after - 1)->size > ref;
        if (TESSEL_UNLIKELY(over_next || under_prev))
            m_alloc.refuse_damage(util::format("a free chunk overlaps a node the change freed (%1)", ref));
    }
}

size_t GroupWriter::written_parents_changed() noexcept
{
    return g_written_parents_changed.load(std::memory_order_relaxed);
}

size_t GroupWriter::listed_maps_made() noexcept
{
    return g_listed_maps_made.load(std::memory_order_relaxed);
}

size_t GroupWriter::freed_children_met() noexcept
{
    return g_freed_children_met.load(std::memory_order_relaxed);
}

size_t GroupWriter::listed_lookups() noexcept
{
    return g_listed_lookups.load(std::memory_order_relaxed);
}

} // namespace tessel
