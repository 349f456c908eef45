#include <tessel/row.hpp>

#include <tessel/table.hpp>

namespace tessel {

void RowAccessorBase::attach(Table* table, size_t row_ndx) noexcept
{
    if (!table)
        return;
    // Whole before the table's thread can reach it through the list.
    m_table.reset(table);
    table->register_row_accessor(this, row_ndx);
}

void RowAccessorBase::reattach(Table* table, size_t row_ndx) noexcept
{
    if (m_table.get() != table) {
        if (m_table)
            m_table->unregister_row_accessor(this);
        m_table.reset(table);
        if (table) {
            table->register_row_accessor(this, row_ndx);
            return;
        }
    }
    // The table may keep its accessors by row.
    if (m_table && m_row_ndx != row_ndx)
        m_table->set_row_accessor_row(*this, row_ndx);
    else
        m_row_ndx = row_ndx;
}

void RowAccessorBase::detach() noexcept
{
    if (m_table) {
        m_table->unregister_row_accessor(this);
        m_table.reset();
    }
}

void RowAccessorBase::take(RowAccessorBase& other) noexcept
{
    if (!other.m_table) {
        detach();
        m_row_ndx = other.m_row_ndx;
        return;
    }
    // An accessor of another table leaves it first; one of the same table
    // leaves the list under the same lock as `other` is replaced.
    if (m_table && m_table != other.m_table)
        detach();
    other.m_table->move_row_accessor(other, *this);
}

} // namespace tessel
