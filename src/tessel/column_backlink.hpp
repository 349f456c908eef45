// The backlink column: for every row of its table (the target of a link
// column in the origin table), the origin rows that link to it. A cell holds
// 0 (none), 2r+1 (the one origin row r) or the ref of a list of origin rows.
#ifndef TESSEL_COLUMN_BACKLINK_HPP
#define TESSEL_COLUMN_BACKLINK_HPP

#include <tessel/column.hpp>
#include <tessel/table_ref.hpp>
#include <tessel/util/assert.hpp>

namespace tessel {

class LinkColumnBase;

// Only the table layer's calls are declared so far; those that read the
// backlinks end the process. One thread, that of the owning table.
class BacklinkColumn : public IntegerColumn {
public:
    BacklinkColumn(Allocator& alloc, ref_type ref, size_t column_ndx)
        : IntegerColumn(alloc, ref, column_ndx)
    {
    }

    bool supports_search_index() const noexcept override
    {
        return false;
    }
    StringIndex* create_search_index() override
    {
        return nullptr;
    }

    bool has_origin_table() const noexcept
    {
        return bool(m_origin_table);
    }
    Table& get_origin_table() const noexcept
    {
        return *m_origin_table;
    }
    // Bound once, by the table layer.
    void set_origin_table(Table& table) noexcept
    {
        TESSEL_ASSERT(!m_origin_table);
        m_origin_table.reset(&table);
    }
    LinkColumnBase& get_origin_column() const noexcept
    {
        return *m_origin_column;
    }
    void set_origin_column(LinkColumnBase& column) noexcept
    {
        m_origin_column = &column;
    }
    // The origin column's index in the origin table.
    size_t get_origin_column_index() const noexcept;

    size_t get_backlink_count(size_t row_ndx) const noexcept;
    // The origin row of the n-th backlink of a row.
    size_t get_backlink(size_t row_ndx, size_t backlink_ndx) const noexcept;

private:
    TableRef m_origin_table;
    LinkColumnBase* m_origin_column = nullptr;
};

} // namespace tessel

#endif // TESSEL_COLUMN_BACKLINK_HPP
