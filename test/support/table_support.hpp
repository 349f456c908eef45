// Test helpers for tables: a parent slot that lends a table's nodes to a
// second accessor, and a registered view that follows row changes as a view
// does and records each call.
#ifndef TESSEL_TEST_SUPPORT_TABLE_SUPPORT_HPP
#define TESSEL_TEST_SUPPORT_TABLE_SUPPORT_HPP

#include <cstdint>
#include <string>
#include <vector>

#include <tessel/array.hpp>
#include <tessel/column_string.hpp>
#include <tessel/index_string.hpp>
#include <tessel/table.hpp>
#include <tessel/table_view.hpp>

namespace tessel::test {

// Holds the top ref of a table as a group holds one: an accessor attached
// under it reads the nodes without owning them. One thread.
class TableParentSlot : public Table::Parent {
public:
    ref_type ref = 0;
    size_t destroyed_children = 0;

    void update_child_ref(size_t, ref_type new_ref) override
    {
        ref = new_ref;
    }
    ref_type get_child_ref(size_t) const noexcept override
    {
        return ref;
    }
    std::pair<ref_type, size_t> get_parent_info(size_t ndx) const noexcept override
    {
        return {0, ndx};
    }
    void child_accessor_destroyed(Table*) noexcept override
    {
        ++destroyed_children;
    }
};

// A second accessor of the table whose top ref the slot holds.
inline TableRef attach_table(TableParentSlot& slot, Allocator& alloc)
{
    auto table = std::make_unique<Table>(alloc);
    table->init_from_ref(slot.ref, &slot, 0);
    return TableRef(table.release());
}

// A table with an integer column 0 and column 1 stored as an enumeration of
// strings with no keys yet, as files from elsewhere hold it: the table is
// built empty, rows are added through the returned accessor.
inline TableRef attach_enum_string_table(TableParentSlot& slot, Allocator& alloc, StringData int_name,
                                         StringData string_name, bool nullable, bool indexed)
{
    slot.ref = Table::create_empty_table(alloc);
    {
        TableRef t = attach_table(slot, alloc);
        t->add_column(type_Int, int_name);
        t->add_column(type_String, string_name, nullable);
    }
    Array top(alloc);
    top.set_parent(&slot, 0);
    top.init_from_parent();
    Array spec_top(alloc);
    spec_top.set_parent(&top, 0);
    spec_top.init_from_parent();
    Array types(alloc);
    types.set_parent(&spec_top, 0);
    types.init_from_parent();
    types.set(1, col_type_StringEnum);
    Array attrs(alloc);
    attrs.set_parent(&spec_top, 2);
    attrs.init_from_parent();
    attrs.set(1, (nullable ? col_attr_Nullable : 0) | (indexed ? col_attr_Indexed : 0));
    Array keys(alloc);
    keys.create(Array::type_HasRefs);
    keys.add(int64_t(StringColumn::create(alloc)));
    spec_top.add(0);
    spec_top.add(int64_t(keys.get_ref()));
    Array columns(alloc);
    columns.set_parent(&top, 1);
    columns.init_from_parent();
    Array::destroy_deep(columns.get_as_ref(1).unchecked(), alloc);
    columns.set(1, int64_t(IntegerColumn::create(alloc)));
    if (indexed)
        columns.add(int64_t(StringIndex::create_root(alloc)));
    return attach_table(slot, alloc);
}

// A view over some rows of a table: entries follow the table's row changes
// as a table view's do (-1 for an entry whose row went), and every call is
// recorded. Registers with its table while it has one.
class StandInView : public TableView {
public:
    static constexpr int64_t detached = -1;

    StandInView(Table& table, std::vector<int64_t> rows)
        : rows(std::move(rows))
    {
        m_table.reset(&table);
        table.register_view(this);
    }

    std::unique_ptr<TableViewBase> clone() const override
    {
        return nullptr;
    }

    void adjust_after_insert_rows(size_t row_ndx, size_t num_rows) override
    {
        calls.push_back("insert " + std::to_string(row_ndx) + " " + std::to_string(num_rows));
        for (int64_t& r : rows) {
            if (r != detached && size_t(r) >= row_ndx)
                r += int64_t(num_rows);
        }
    }
    void adjust_after_erase_rows(size_t row_ndx, size_t num_rows) override
    {
        calls.push_back("erase " + std::to_string(row_ndx) + " " + std::to_string(num_rows));
        for (int64_t& r : rows) {
            if (r == detached || size_t(r) < row_ndx)
                continue;
            r = size_t(r) < row_ndx + num_rows ? detached : r - int64_t(num_rows);
        }
    }
    void adjust_after_move_last_over(size_t from, size_t to) override
    {
        calls.push_back("move_last_over " + std::to_string(from) + " " + std::to_string(to));
        for (int64_t& r : rows) {
            if (r == int64_t(to))
                r = detached;
        }
        for (int64_t& r : rows) {
            if (r == int64_t(from))
                r = int64_t(to);
        }
    }
    void adjust_after_erase_set(const RowErasure& erasure) override
    {
        calls.push_back("erase_set");
        for (int64_t& r : rows) {
            if (r != detached) {
                size_t to = erasure.new_index(size_t(r));
                r = to == npos ? detached : int64_t(to);
            }
        }
    }
    void adjust_after_swap_rows(size_t a, size_t b) override
    {
        calls.push_back("swap " + std::to_string(a) + " " + std::to_string(b));
        for (int64_t& r : rows) {
            if (r == int64_t(a))
                r = int64_t(b);
            else if (r == int64_t(b))
                r = int64_t(a);
        }
    }
    void adjust_after_move_row(size_t from, size_t to) override
    {
        calls.push_back("move " + std::to_string(from) + " " + std::to_string(to));
        for (int64_t& r : rows) {
            if (r == detached)
                continue;
            size_t v = size_t(r);
            if (v == from)
                v = to;
            else if (from < to && from < v && v <= to)
                --v;
            else if (to < from && to <= v && v < from)
                ++v;
            r = int64_t(v);
        }
    }
    void adjust_after_clear() override
    {
        calls.push_back("clear");
        for (int64_t& r : rows)
            r = detached;
    }

    std::vector<int64_t> rows;
    std::vector<std::string> calls;
};

} // namespace tessel::test

#endif // TESSEL_TEST_SUPPORT_TABLE_SUPPORT_HPP
