#include <tessel/impl/history.hpp>

#include <tessel/alloc_slab.hpp>
#include <tessel/array_blob.hpp>
#include <tessel/chunked_binary.hpp>
#include <tessel/impl/group_friend.hpp>
#include <tessel/replication.hpp>
#include <tessel/util/to_string.hpp>

namespace tessel::_impl {

BinaryData BinaryIterator::get_next() noexcept
{
    if (m_done)
        return BinaryData();
    if (!m_column) {
        m_done = true;
        return m_block;
    }
    BinaryData piece = m_column->get_at(m_ndx, m_pos);
    if (m_pos == 0)
        m_done = true;
    return piece;
}

InTesselHistory::InTesselHistory() noexcept = default;

InTesselHistory::~InTesselHistory() noexcept = default;

void InTesselHistory::initialize(Group* group) noexcept
{
    m_group = group;
    m_base_version = 0;
    m_size = 0;
    m_changesets.reset();
}

void InTesselHistory::attach_changesets(ref_type ref, version_type version)
{
    if (ref == 0) {
        m_base_version = version;
        m_size = 0;
        m_changesets.reset();
        return;
    }
    TESSEL_ASSERT(m_group);
    if (ref % 8 != 0)
        GroupFriend::get_alloc(*m_group).refuse_damage("the history's ref names no node");
    check_root(ref);
    if (m_changesets) {
        m_changesets->make_leaf_accessor(ref);
    }
    else {
        m_changesets = std::make_unique<ChunkedBinaryColumn>(GroupFriend::get_alloc(*m_group), ref);
        m_changesets->set_parent(&GroupFriend::get_top_array(*m_group), 8);
    }
    m_size = m_changesets->size();
    // One log for each version up to this one, at most.
    if (m_size > version)
        GroupFriend::get_alloc(*m_group).refuse_damage("the history holds more logs than there were versions");
    m_base_version = version - m_size;
}

// The logs are a binary column, read as a table's is: its root is checked
// for its role where an accessor is built on it, and an inner root for the
// shape a tree's walks rely on (the offsets or their step, children, the
// count last), so that a change meets no leaf read as an inner node.
void InTesselHistory::check_root(ref_type ref) const
{
    SlabAlloc& alloc = GroupFriend::get_alloc(*m_group);
    MemRef root(alloc.translate(ref), ref);
    if (SlabAlloc::is_no_node(root.get_addr()))
        alloc.refuse_damage("the history's ref names no node");
    Array::check_role(alloc, root, node_role::binary_tree);
    const char* header = root.get_addr();
    if (!Array::get_is_inner_bptree_node_from_header(header))
        return;
    size_t size = Array::get_size_from_header(header);
    if (size < 3 || Array::get_wtype_from_header(header) != Array::wtype_Bits ||
        Array::get_width_from_header(header) < 8 || (Array::get(header, size - 1) & 1) == 0)
        alloc.refuse_damage(util::format("the history's root is an inner node of no children (%1)", ref));
}

void InTesselHistory::refresh_from_group(version_type version)
{
    TESSEL_ASSERT(m_group);
    const Array& top = GroupFriend::get_top_array(*m_group);
    ref_type ref = 0;
    if (top.is_attached() && top.size() >= 8) {
        if (top.size() < 10)
            GroupFriend::get_alloc(*m_group).refuse_damage("the top array has part of the history slots");
        ref = top.checked_ref(8);
    }
    attach_changesets(ref, version);
}

void InTesselHistory::get_changesets(version_type begin, version_type end, BinaryIterator* out) const noexcept
{
    TESSEL_ASSERT(begin <= end);
    TESSEL_ASSERT(begin >= m_base_version);
    TESSEL_ASSERT(end <= m_base_version + m_size);
    size_t offset = size_t(begin - m_base_version);
    for (size_t k = 0; k < end - begin; ++k)
        out[k] = BinaryIterator(m_changesets.get(), offset + k);
}

void InTesselHistory::discard_up_to(version_type version)
{
    // The history reaches back to the oldest snapshot a session reads, and
    // past it by the log just added: one of another length is the file's.
    if (version < m_base_version || (version > m_base_version && version - m_base_version >= m_size))
        GroupFriend::get_alloc(*m_group).refuse_damage("the history does not reach the oldest version read");
    if (version == m_base_version)
        return;
    TESSEL_ASSERT(m_changesets);
    uint64_t num_entries_to_erase = version - m_base_version;
    for (uint64_t i = 0; i < num_entries_to_erase; ++i)
        m_changesets->do_erase(0, m_changesets->size() == 1);
    m_base_version += num_entries_to_erase;
    m_size -= num_entries_to_erase;
}

History::version_type InTesselHistory::add_changeset(BinaryData log, version_type current_version)
{
    if (!m_updated) {
        refresh_from_group(current_version);
        m_updated = true;
    }
    if (!m_changesets) {
        TESSEL_ASSERT(m_group);
        SlabAlloc& alloc = GroupFriend::get_alloc(*m_group);
        ref_type ref = ChunkedBinaryColumn::create(alloc);
        try {
            auto column = std::make_unique<ChunkedBinaryColumn>(alloc, ref);
            m_group->prepare_history_slots(*column->get_root_array(), Replication::hist_InFile, 0);
            column->set_parent(&GroupFriend::get_top_array(*m_group), 8);
            GroupFriend::get_top_array(*m_group).set_as_ref(8, ref);
            m_changesets = std::move(column);
        }
        catch (...) {
            Array::destroy_deep(ref, alloc);
            throw;
        }
    }
    // An empty log is an empty value, never null.
    static const char empty = 0;
    if (log.is_null())
        log = BinaryData(&empty, 0);
    {
        // A node must lie inside one mapping section of the file, and the
        // sections grow with the position: chunks of the usual size would
        // fit only past 128 MiB, and a long log would leave the space below
        // unused. Chunks of a quarter MiB fit anywhere past 2 MiB.
        constexpr size_t chunk_limit = 0x40000 - 8;
        ArrayBlob::ChunkLimitScope scope(chunk_limit);
        m_changesets->add(log);
    }
    ++m_size;
    return m_base_version + m_size;
}

} // namespace tessel::_impl
