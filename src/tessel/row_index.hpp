// The value of a link as expressions see it: a reached row, the null row
// (the path reached none) or no value at all.
#ifndef TESSEL_ROW_INDEX_HPP
#define TESSEL_ROW_INDEX_HPP

#include <cstddef>

#include <tessel/alloc.hpp>

namespace tessel {

// A plain value; any thread.
class RowIndex {
public:
    // No value at all.
    constexpr RowIndex() noexcept = default;
    // A row, or the null row for npos.
    constexpr explicit RowIndex(size_t row_ndx) noexcept
        : m_row_ndx(row_ndx)
        , m_engaged(true)
    {
    }

    constexpr bool is_engaged() const noexcept
    {
        return m_engaged;
    }
    constexpr bool is_null() const noexcept
    {
        return m_engaged && m_row_ndx == npos;
    }
    // Meaningless while not engaged.
    constexpr size_t get_index() const noexcept
    {
        return m_row_ndx;
    }

private:
    size_t m_row_ndx = npos;
    bool m_engaged = false;
};

} // namespace tessel

#endif // TESSEL_ROW_INDEX_HPP
