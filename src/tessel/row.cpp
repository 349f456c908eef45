#include <tessel/row.hpp>

#include <tessel/table.hpp>

namespace tessel {

void RowAccessorBase::attach(Table* table, size_t row_ndx) noexcept
{
    if (!table)
        return;
    table->register_row_accessor(this);
    m_table.reset(table);
    m_row_ndx = row_ndx;
}

void RowAccessorBase::reattach(Table* table, size_t row_ndx) noexcept
{
    if (m_table.get() != table) {
        if (m_table)
            m_table->unregister_row_accessor(this);
        if (table)
            table->register_row_accessor(this);
        m_table.reset(table);
    }
    m_row_ndx = row_ndx;
}

void RowAccessorBase::detach() noexcept
{
    if (m_table) {
        m_table->unregister_row_accessor(this);
        m_table.reset();
    }
}

} // namespace tessel
