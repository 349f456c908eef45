#ifndef TESSEL_TEST_SUPPORT_MIXED_CELLS_HPP
#define TESSEL_TEST_SUPPORT_MIXED_CELLS_HPP

#include <cstdint>
#include <iterator>
#include <string>

#include <tessel/column.hpp>
#include <tessel/column_mixed.hpp>
#include <tessel/table.hpp>

namespace tessel::test {

// Cells of a mixed column of every stored kind, written into its nodes as a
// file from another writer holds them (the table layer writes only strings):
// rows 0 to 8 of the column, which the table must have.
inline void fill_mixed_cells(Table& table, size_t col_ndx)
{
    struct Cell {
        int64_t type;
        uint64_t data;
    };
    auto& mixed = static_cast<MixedColumn&>(table.get_column_base(col_ndx));
    Array& top = *mixed.get_root_array();
    Allocator& alloc = table.get_alloc();
    IntegerColumn types(alloc, top.get_as_ref(0).unchecked());
    types.set_parent(&top, 0);
    IntegerColumn data(alloc, top.get_as_ref(1).unchecked());
    data.set_parent(&top, 1);
    const Cell cells[] = {
        {0, 11},                                   // 5
        {12, 0xFFFFFFFFFFFFFFFD},                  // -2
        {1, 3},                                    // true
        {11, 0x7FF0000000000001},                  // -1.5
        {9, 0x7F000001},                           // 1.0f
        {7, 2 * 1000 + 1},                         // old date-time 1000
        {5, uint64_t(Table::create_empty_table(alloc))},
    };
    for (size_t r = 0; r < std::size(cells); ++r) {
        types.set(r, cells[r].type);
        data.set(r, int64_t(cells[r].data));
    }
    mixed.refresh_accessor_tree(col_ndx, table.get_spec());
    // The subtable in a mixed cell has a spec of its own.
    TableRef subtable = table.get_subtable(col_ndx, 6);
    subtable->add_column(type_String, "inner");
    subtable->add_empty_row(2);
    subtable->set_string(0, 1, "in a mixed cell");
    table.set_string(col_ndx, 7, "mixed string");
    table.set_string(col_ndx, 8, std::string(300, 'm'));
}

} // namespace tessel::test

#endif // TESSEL_TEST_SUPPORT_MIXED_CELLS_HPP
