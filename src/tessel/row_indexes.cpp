#include <tessel/row_indexes.hpp>

namespace tessel {

RowIndexes::RowIndexes(Allocator& alloc)
    : m_row_indexes(alloc)
{
}

RowIndexes::~RowIndexes() noexcept = default;

} // namespace tessel
