#include <tessel/column_link.hpp>

namespace tessel {

// No table holds a link column until group-level tables exist; the pairing
// with backlinks comes with them.
size_t LinkColumn::set_link(size_t, size_t)
{
    TESSEL_TERMINATE("Link columns are not available");
}

} // namespace tessel
