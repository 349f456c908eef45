// The link-list column: each cell holds the ref of a list of target rows (0
// for an empty list), edited through one shared LinkView per row.
#ifndef TESSEL_COLUMN_LINKLIST_HPP
#define TESSEL_COLUMN_LINKLIST_HPP

#include <memory>

#include <tessel/column_linkbase.hpp>

namespace tessel {

class LinkView;

// Only the table layer's calls are declared so far; those that need the
// lists themselves end the process.
class LinkListColumn : public LinkColumnBase {
public:
    using LinkColumnBase::LinkColumnBase;

    size_t get_link_count(size_t row_ndx) const noexcept;
    // The one shared accessor of the row's list.
    std::shared_ptr<LinkView> get_linkview(size_t row_ndx);
};

} // namespace tessel

#endif // TESSEL_COLUMN_LINKLIST_HPP
