// The single-link column: each cell holds the target row + 1, or 0 for no
// link, and every link has its backlink in the paired backlink column.
#ifndef TESSEL_COLUMN_LINK_HPP
#define TESSEL_COLUMN_LINK_HPP

#include <tessel/column_linkbase.hpp>

namespace tessel {

// Keeping links and backlinks in step through row changes, and the cascade
// through strong links, are not built yet: only the table layer's calls are
// declared, and those that need the pairing end the process.
class LinkColumn : public LinkColumnBase {
public:
    using LinkColumnBase::LinkColumnBase;

    bool is_nullable() const noexcept override
    {
        return true;
    }
    bool is_null(size_t row_ndx) const noexcept override
    {
        return get(row_ndx) == 0;
    }

    // npos for no link.
    size_t get_link(size_t row_ndx) const noexcept
    {
        return size_t(get(row_ndx)) - 1;
    }
    // The previous target, or npos; the backlinks follow. Logs nothing.
    size_t set_link(size_t row_ndx, size_t target_row_ndx);
};

} // namespace tessel

#endif // TESSEL_COLUMN_LINK_HPP
