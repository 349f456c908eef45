#include <tessel/column_backlink.hpp>

#include <tessel/column_linkbase.hpp>

namespace tessel {

size_t BacklinkColumn::get_origin_column_index() const noexcept
{
    return m_origin_column->get_column_index();
}

// No table holds a backlink column until group-level tables exist; the
// backlink lists come with them.
size_t BacklinkColumn::get_backlink_count(size_t) const noexcept
{
    TESSEL_TERMINATE("Backlink columns are not available");
}

size_t BacklinkColumn::get_backlink(size_t, size_t) const noexcept
{
    TESSEL_TERMINATE("Backlink columns are not available");
}

} // namespace tessel
