// The counted reference to a table accessor. Making or copying one counts the
// accessor once more; dropping one releases it, and the last release deletes
// the accessor under the lock of whatever owns it. Each reference is used by
// one thread; the count itself is atomic.
#ifndef TESSEL_TABLE_REF_HPP
#define TESSEL_TABLE_REF_HPP

#include <cstddef>
#include <utility>

namespace tessel {

class Table;

namespace _impl {
// Defined with the table accessor.
void bind_table_ref(const Table* table) noexcept;
void unbind_table_ref(const Table* table) noexcept;
} // namespace _impl

class TableRef {
public:
    TableRef() noexcept = default;
    TableRef(std::nullptr_t) noexcept {}
    explicit TableRef(Table* table) noexcept
        : m_table(table)
    {
        if (m_table)
            _impl::bind_table_ref(m_table);
    }
    TableRef(const TableRef& other) noexcept
        : TableRef(other.m_table)
    {
    }
    TableRef(TableRef&& other) noexcept
        : m_table(std::exchange(other.m_table, nullptr))
    {
    }
    ~TableRef() noexcept
    {
        if (m_table)
            _impl::unbind_table_ref(m_table);
    }
    TableRef& operator=(const TableRef& other) noexcept
    {
        TableRef(other).swap(*this);
        return *this;
    }
    TableRef& operator=(TableRef&& other) noexcept
    {
        TableRef(std::move(other)).swap(*this);
        return *this;
    }

    void reset(Table* table = nullptr) noexcept
    {
        TableRef(table).swap(*this);
    }
    void swap(TableRef& other) noexcept
    {
        std::swap(m_table, other.m_table);
    }

    Table* get() const noexcept
    {
        return m_table;
    }
    Table* operator->() const noexcept
    {
        return m_table;
    }
    Table& operator*() const noexcept
    {
        return *m_table;
    }
    explicit operator bool() const noexcept
    {
        return m_table != nullptr;
    }

    friend bool operator==(const TableRef& a, const TableRef& b) noexcept
    {
        return a.m_table == b.m_table;
    }
    friend bool operator!=(const TableRef& a, const TableRef& b) noexcept
    {
        return a.m_table != b.m_table;
    }
    friend bool operator==(const TableRef& a, const Table* b) noexcept
    {
        return a.m_table == b;
    }
    friend bool operator!=(const TableRef& a, const Table* b) noexcept
    {
        return a.m_table != b;
    }

private:
    Table* m_table = nullptr;
};

} // namespace tessel

#endif // TESSEL_TABLE_REF_HPP
