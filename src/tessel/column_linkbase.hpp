// The base of the link and link-list columns: the cells of an integer column,
// the target table (counted) and the backlink column paired with this column
// in the target. The table layer makes the accessor, sets its strength from
// the spec and binds the pair; one thread, that of the owning table.
#ifndef TESSEL_COLUMN_LINKBASE_HPP
#define TESSEL_COLUMN_LINKBASE_HPP

#include <tessel/column.hpp>
#include <tessel/table_ref.hpp>
#include <tessel/util/assert.hpp>

namespace tessel {

class BacklinkColumn;

class LinkColumnBase : public IntegerColumn {
public:
    LinkColumnBase(Allocator& alloc, ref_type ref, Table* table, size_t column_ndx)
        : IntegerColumn(alloc, ref, column_ndx)
        , m_owner_table(table)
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

    Table* get_owner_table() const noexcept
    {
        return m_owner_table;
    }
    bool has_target_table() const noexcept
    {
        return bool(m_target_table);
    }
    Table& get_target_table() const noexcept
    {
        return *m_target_table;
    }
    // Bound once, by the table layer.
    void set_target_table(Table& table) noexcept
    {
        TESSEL_ASSERT(!m_target_table);
        m_target_table.reset(&table);
    }
    BacklinkColumn& get_backlink_column() const noexcept
    {
        return *m_backlink_column;
    }
    void set_backlink_column(BacklinkColumn& column) noexcept
    {
        m_backlink_column = &column;
    }
    // Only strong links take their target along when the last one goes.
    bool is_weak() const noexcept
    {
        return m_is_weak;
    }
    void set_weak_links(bool value) noexcept
    {
        m_is_weak = value;
    }

protected:
    Table* const m_owner_table;
    TableRef m_target_table;
    BacklinkColumn* m_backlink_column = nullptr;
    bool m_is_weak = false;
};

} // namespace tessel

#endif // TESSEL_COLUMN_LINKBASE_HPP
