// Row accessors: a named row of a table that keeps naming the same row while
// rows are inserted, removed, swapped, moved or merged around it, and becomes
// detached when its row goes. Tables keep their row accessors in a list and
// adjust them after every row change.
#ifndef TESSEL_ROW_HPP
#define TESSEL_ROW_HPP

#include <cstddef>

#include <tessel/table_ref.hpp>

namespace tessel {

// The registered part of every row accessor. Attached exactly when it holds
// its table, counted; the list links change only under the table's accessor
// mutex, so accessors may come and go on other threads while the table's
// thread changes rows.
class RowAccessorBase {
public:
    RowAccessorBase() noexcept = default;
    RowAccessorBase(const RowAccessorBase&) = delete;
    RowAccessorBase& operator=(const RowAccessorBase&) = delete;

protected:
    ~RowAccessorBase() noexcept
    {
        detach();
    }

    // With a table: registers with it, then counts it. Null does nothing.
    void attach(Table* table, size_t row_ndx) noexcept;
    // Moves to another table (or none) when it differs; the row is set in
    // every case.
    void reattach(Table* table, size_t row_ndx) noexcept;
    // Unregisters and lets go of the table; nothing when detached.
    void detach() noexcept;
    // Takes `other`'s place in its table's list, its table and its row,
    // leaving `other` detached: one pass under the table's accessor lock
    // where a copy and the original's end took two.
    void take(RowAccessorBase& other) noexcept;

    bool is_attached() const noexcept
    {
        return bool(m_table);
    }

    TableRef m_table;
    size_t m_row_ndx = 0;

private:
    RowAccessorBase* m_prev = nullptr;
    RowAccessorBase* m_next = nullptr;

    friend class Table;
};

// The row accessor that users hold. Copies name the same row and are
// registered on their own; a move hands its registration over and leaves
// the source detached.
template <class T>
class BasicRow : private RowAccessorBase {
public:
    BasicRow() noexcept = default;
    BasicRow(T* table, size_t row_ndx) noexcept
    {
        attach(table, row_ndx);
    }
    BasicRow(const BasicRow& other) noexcept
        : RowAccessorBase()
    {
        attach(other.m_table.get(), other.m_row_ndx);
    }
    BasicRow(BasicRow&& other) noexcept
        : RowAccessorBase()
    {
        take(other);
    }
    BasicRow& operator=(const BasicRow& other) noexcept
    {
        reattach(other.m_table.get(), other.m_row_ndx);
        return *this;
    }
    BasicRow& operator=(BasicRow&& other) noexcept
    {
        if (this != &other)
            take(other);
        return *this;
    }
    ~BasicRow() noexcept = default;

    using RowAccessorBase::detach;
    using RowAccessorBase::is_attached;

    T* get_table() const noexcept
    {
        return m_table.get();
    }
    // Meaningless while detached.
    size_t get_index() const noexcept
    {
        return m_row_ndx;
    }
};

class Table;
using Row = BasicRow<Table>;

} // namespace tessel

#endif // TESSEL_ROW_HPP
