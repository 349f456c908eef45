// The base of the lists of row indexes of one table: table views and link
// views. It owns the row-index column, in which -1 marks an entry whose row
// went, and the count of rows that limits cut during the last application of
// a descriptor chain.
#ifndef TESSEL_ROW_INDEXES_HPP
#define TESSEL_ROW_INDEXES_HPP

#include <cstddef>
#include <cstdint>

#include <tessel/column.hpp>

namespace tessel {

// Owned by the view that derives from it; one thread, that of the view.
class RowIndexes {
public:
    static constexpr int64_t detached_ref = -1;

    // An unattached row-index column whose nodes will come from alloc.
    explicit RowIndexes(Allocator& alloc);
    virtual ~RowIndexes() noexcept;
    RowIndexes(const RowIndexes&) = delete;
    RowIndexes& operator=(const RowIndexes&) = delete;

    // The viewed table's column accessor.
    virtual ColumnBase& get_column_base(size_t column_ndx) = 0;
    virtual size_t size() const noexcept = 0;
    size_t get_rows_cut_by_limit() const noexcept
    {
        return m_rows_cut_by_limit;
    }
    // Refills the list from its source when the source changed; returns the
    // source's content version.
    virtual uint64_t sync_if_needed() const = 0;
    virtual bool is_in_sync() const
    {
        return true;
    }

protected:
    IntegerColumn m_row_indexes;
    // A query restricted to the list reads its rows by position.
    friend class Query;
    size_t m_rows_cut_by_limit = 0;
};

} // namespace tessel

#endif // TESSEL_ROW_INDEXES_HPP
