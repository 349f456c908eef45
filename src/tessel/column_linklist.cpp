#include <tessel/column_linklist.hpp>

namespace tessel {

// No table holds a link-list column until group-level tables exist; the
// lists come with them.
size_t LinkListColumn::get_link_count(size_t) const noexcept
{
    TESSEL_TERMINATE("Link-list columns are not available");
}

std::shared_ptr<LinkView> LinkListColumn::get_linkview(size_t)
{
    TESSEL_TERMINATE("Link-list columns are not available");
}

} // namespace tessel
