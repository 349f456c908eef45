// How a session reads the transaction logs that a database keeps for its
// recent commits: the `History` interface, and `InTesselHistory`, which keeps
// the logs in a binary column hung below the group's top array.
#ifndef TESSEL_IMPL_HISTORY_HPP
#define TESSEL_IMPL_HISTORY_HPP

#include <cstddef>
#include <cstdint>
#include <memory>

#include <tessel/alloc.hpp>
#include <tessel/binary_data.hpp>

namespace tessel {

class ChunkedBinaryColumn;
class Group;

namespace _impl {

// Walks one stored log piece by piece: a log kept in one block is one piece,
// a long one comes as the chain of chunks it was stored in. Valid while the
// snapshot it was taken from is attached. One thread.
class BinaryIterator {
public:
    BinaryIterator() noexcept = default;
    BinaryIterator(const ChunkedBinaryColumn* column, size_t ndx) noexcept
        : m_column(column)
        , m_ndx(ndx)
    {
    }
    // One block held elsewhere, for histories that do not keep their logs
    // in a column.
    explicit BinaryIterator(BinaryData block) noexcept
        : m_block(block)
    {
    }

    // The next piece; empty once the log is exhausted (and for an empty log).
    BinaryData get_next() noexcept;

private:
    const ChunkedBinaryColumn* m_column = nullptr;
    BinaryData m_block;
    size_t m_ndx = 0;
    size_t m_pos = 0;
    bool m_done = false;
};

// The stored logs of a range of versions, for the session that advances a
// read transaction. Also implemented by the sync client's history. Belongs
// to one session and its thread.
class History {
public:
    using version_type = uint64_t;

    virtual ~History() noexcept = default;

    // Binds to the logs stored at ref (0: none) in the snapshot of version.
    virtual void attach_changesets(ref_type ref, version_type version) = 0;
    // The same with the ref the bound group's top array holds.
    virtual void refresh_from_group(version_type version) = 0;
    // out[0 .. end - begin - 1] get the logs that produced versions
    // begin + 1 .. end.
    virtual void get_changesets(version_type begin, version_type end, BinaryIterator* out) const noexcept = 0;
    // Drops the logs that produced versions up to and including version;
    // the newest log always stays.
    virtual void discard_up_to(version_type version) = 0;
    // The log of the write transaction in progress.
    virtual BinaryData uncommitted_log() const noexcept = 0;
    virtual void check_consistency() {}

    // The history has been brought to the current transaction's snapshot;
    // the session clears it whenever a transaction starts.
    bool m_updated = false;
};

// Entry i of the column is the log that turned version m_base_version + i
// into the next one, so the newest stored log produced m_base_version +
// m_size, the version of the snapshot that holds it. Bound to one session's
// group; its thread only.
class InTesselHistory : public History {
public:
    InTesselHistory() noexcept;
    ~InTesselHistory() noexcept override;

    // Forgets everything and binds to the group (null: unbound).
    void initialize(Group* group) noexcept;

    void attach_changesets(ref_type ref, version_type version) override;
    void refresh_from_group(version_type version) override;
    void get_changesets(version_type begin, version_type end, BinaryIterator* out) const noexcept override;
    void discard_up_to(version_type version) override;
    // The replication that writes the logs knows it; none here.
    BinaryData uncommitted_log() const noexcept override
    {
        return BinaryData();
    }

    // Appends the log of the commit from current_version; returns the new
    // version. The first commit of a file without history makes the column
    // and the top array's history slots.
    version_type add_changeset(BinaryData log, version_type current_version);

    version_type get_base_version() const noexcept
    {
        return m_base_version;
    }
    size_t size() const noexcept
    {
        return size_t(m_size);
    }

private:
    // Refuses a root of the logs that is no node, of another kind than a
    // binary column's, or an inner node a tree's walks cannot take.
    void check_root(ref_type ref) const;

    Group* m_group = nullptr;
    version_type m_base_version = 0;
    uint64_t m_size = 0;
    std::unique_ptr<ChunkedBinaryColumn> m_changesets;
};

} // namespace _impl
} // namespace tessel

#endif // TESSEL_IMPL_HISTORY_HPP
