// The work list of one cascading removal: the rows to remove (of any table of
// one group), filled by the link columns as they break links, and the links
// nullified on the way. Made on the stack by the operation that starts the
// cascade; one thread.
#ifndef TESSEL_CASCADE_STATE_HPP
#define TESSEL_CASCADE_STATE_HPP

#include <cstddef>
#include <cstdint>
#include <vector>

#include <tessel/alloc.hpp>

namespace tessel {

class Table;
class LinkListColumn;

// One row to remove: the group-level table index shifted left by one, with
// bit 0 set for an ordered removal and clear for a removal by moving the
// last row over it; then the row. Bit 0 takes no part in order or equality.
struct CascadeRow {
    uint64_t table_ndx_and_ordered = 0;
    size_t row_ndx = 0;

    CascadeRow() noexcept = default;
    CascadeRow(size_t table_ndx, size_t row, bool ordered) noexcept
        : table_ndx_and_ordered((uint64_t(table_ndx) << 1) | (ordered ? 1 : 0))
        , row_ndx(row)
    {
    }
    size_t table_ndx() const noexcept
    {
        return size_t(table_ndx_and_ordered >> 1);
    }
    bool is_ordered_removal() const noexcept
    {
        return (table_ndx_and_ordered & 1) != 0;
    }
    friend bool operator<(const CascadeRow& a, const CascadeRow& b) noexcept
    {
        uint64_t ta = a.table_ndx_and_ordered >> 1, tb = b.table_ndx_and_ordered >> 1;
        return ta < tb || (ta == tb && a.row_ndx < b.row_ndx);
    }
    friend bool operator==(const CascadeRow& a, const CascadeRow& b) noexcept
    {
        return (a.table_ndx_and_ordered >> 1) == (b.table_ndx_and_ordered >> 1) && a.row_ndx == b.row_ndx;
    }
    friend bool operator!=(const CascadeRow& a, const CascadeRow& b) noexcept
    {
        return !(a == b);
    }
};

struct CascadeState {
    // A link set to null because its target row goes.
    struct NullifiedLink {
        Table* origin_table = nullptr;
        size_t origin_column = npos;
        size_t origin_row = 0;
        size_t target_row = 0;
    };

    // Sorted by (table index, row index), without duplicates.
    std::vector<CascadeRow> rows;
    std::vector<NullifiedLink> nullified_links;
    // Links into this table are not followed.
    Table* stop_table = nullptr;
    // A link list being cleared, whose own elements the cascade skips.
    const LinkListColumn* stop_list_column = nullptr;
    size_t stop_list_row = 0;
    bool record_nullifications = false;
    // Only strong links count and are followed.
    bool strong_only = false;
};

} // namespace tessel

#endif // TESSEL_CASCADE_STATE_HPP
