// The table's own searches and aggregates over one whole column, the views it
// makes without a query, and link paths.
#include <tessel/table.hpp>

#include <cmath>
#include <limits>

#include <tessel/column.hpp>
#include <tessel/column_backlink.hpp>
#include <tessel/column_basic.hpp>
#include <tessel/column_binary.hpp>
#include <tessel/column_link.hpp>
#include <tessel/column_linklist.hpp>
#include <tessel/column_string.hpp>
#include <tessel/column_string_enum.hpp>
#include <tessel/column_timestamp.hpp>
#include <tessel/exceptions.hpp>
#include <tessel/query.hpp>
#include <tessel/table_view.hpp>

namespace tessel {

namespace {

// The index is checked before the type is looked up with it. The type must match exactly, with no
// conversion, so a caller has to pick the find_first specialization that fits the column.
// Nullability is not looked at here: the plain and the optional integer searches both pass with
// col_type_Int.
void check_search_column(const Table& table, size_t column_ndx, ColumnType type) noexcept
{
    TESSEL_ASSERT_3(column_ndx, <, table.get_spec().get_column_count());
    TESSEL_ASSERT_EX(table.get_real_column_type(column_ndx) == type, int(table.get_real_column_type(column_ndx)),
                     int(type));
}

// A search or an aggregate reads stored values through getters that may not
// throw: damage they met is reported as the call returns (one load when
// none was met).
template <class R>
R reported(const Table& table, R result)
{
    // The result is an argument, so the search or aggregate that made it has finished by the time
    // this line runs. Reporting any earlier would miss damage met during that very read.
    table.get_alloc().report_damage_met();
    return result;
}

} // namespace

// --- Searches ---

template <>
size_t Table::find_first<int64_t>(size_t column_ndx, int64_t value) const
{
    check_search_column(*this, column_ndx, col_type_Int);
    // A degenerate table is answered before get_column is called, so no column accessor is asked
    // for. The column check above still applies to it.
    if (is_degenerate())
        return reported(*this, npos);
    // The cast assumes a column that is not nullable; a nullable one is read through IntNullColumn
    // in the optional specialization. find_first_int makes that choice from is_nullable.
    return reported(*this, get_column<IntegerColumn>(column_ndx).find_first(value));
}

template <>
size_t Table::find_first<bool>(size_t column_ndx, bool value) const
{
    check_search_column(*this, column_ndx, col_type_Bool);
    if (is_degenerate())
        return reported(*this, npos);
    // Booleans are held in an integer column, so true is searched as 1 and false as 0.
    return reported(*this, get_column<IntegerColumn>(column_ndx).find_first(value ? 1 : 0));
}

template <>
size_t Table::find_first<util::Optional<int64_t>>(size_t column_ndx, util::Optional<int64_t> value) const
{
    check_search_column(*this, column_ndx, col_type_Int);
    if (is_degenerate())
        return reported(*this, npos);
    return reported(*this, get_column<IntNullColumn>(column_ndx).find_first(value));
}

template <>
size_t Table::find_first<util::Optional<bool>>(size_t column_ndx, util::Optional<bool> value) const
{
    check_search_column(*this, column_ndx, col_type_Bool);
    if (is_degenerate())
        return reported(*this, npos);
    // The key starts out empty, which stands for null, and is filled only when a value was given.
    // An empty value thus searches for null, while false searches for 0; the two must stay apart.
    util::Optional<int64_t> key;
    if (value)
        key = *value ? 1 : 0;
    return reported(*this, get_column<IntNullColumn>(column_ndx).find_first(key));
}

template <>
size_t Table::find_first<float>(size_t column_ndx, float value) const
{
    check_search_column(*this, column_ndx, col_type_Float);
    if (is_degenerate())
        return reported(*this, npos);
    const Column<float>& column = get_column<Column<float>>(column_ndx);
    // The search below goes to the column itself and consults no index, which this assertion backs
    // by requiring that the column has none.
    TESSEL_ASSERT(!column.has_search_index());
    // Equality is ==: no NaN equals anything, and the column's own search
    // would take the null pattern as a search for null.
    if (std::isnan(value))
        return reported(*this, npos);
    return reported(*this, column.find_first(value));
}

template <>
size_t Table::find_first<double>(size_t column_ndx, double value) const
{
    check_search_column(*this, column_ndx, col_type_Double);
    if (is_degenerate())
        return reported(*this, npos);
    const Column<double>& column = get_column<Column<double>>(column_ndx);
    TESSEL_ASSERT(!column.has_search_index());
    // Equality is ==: no NaN equals anything, and the column's own search
    // would take the null pattern as a search for null.
    if (std::isnan(value))
        return reported(*this, npos);
    return reported(*this, column.find_first(value));
}

template <>
size_t Table::find_first<BinaryData>(size_t column_ndx, BinaryData value) const
{
    check_search_column(*this, column_ndx, col_type_Binary);
    if (is_degenerate())
        return reported(*this, npos);
    const BinaryColumn& column = get_column<BinaryColumn>(column_ndx);
    // A plain scan from row 0 that stops at the first match, so the lowest matching row wins and a
    // miss costs one read per row. What counts as equal, null against empty included, is left to
    // the == of BinaryData.
    for (size_t row_ndx = 0; row_ndx < m_size; ++row_ndx) {
        if (column.get(row_ndx) == value)
            return reported(*this, row_ndx);
    }
    return reported(*this, npos);
}

template <>
size_t Table::find_first<Timestamp>(size_t column_ndx, Timestamp value) const
{
    check_search_column(*this, column_ndx, col_type_Timestamp);
    if (is_degenerate())
        return reported(*this, npos);
    const TimestampColumn& column = get_column<TimestampColumn>(column_ndx);
    // The same front-to-back scan as for binary values, with the == of Timestamp deciding a match.
    for (size_t row_ndx = 0; row_ndx < m_size; ++row_ndx) {
        if (column.get(row_ndx) == value)
            return reported(*this, row_ndx);
    }
    return reported(*this, npos);
}

template <>
size_t Table::find_first<StringData>(size_t column_ndx, StringData value) const
{
    // This test comes first here, ahead of any use of m_spec, so on a degenerate table the column
    // index and type are not checked at all.
    if (is_degenerate())
        return reported(*this, npos);
    TESSEL_ASSERT_3(column_ndx, <, m_spec->get_column_count());
    ColumnType type = m_spec->get_column_type(column_ndx);
    // A string column comes in two stored forms with different accessor classes, so the type has
    // to be read before get_column can be given the right one. check_search_column accepts a
    // single type and so does not fit here.
    if (type == col_type_StringEnum)
        return reported(*this, get_column<StringEnumColumn>(column_ndx).find_first(value));
    TESSEL_ASSERT_EX(type == col_type_String, int(type));
    return reported(*this, get_column<StringColumn>(column_ndx).find_first(value));
}

size_t Table::find_first_string(size_t column_ndx, StringData value) const
{
    return reported(*this, find_first<StringData>(column_ndx, value));
}

size_t Table::find_first_int(size_t column_ndx, int64_t value) const
{
    // The value becomes a filled optional on the nullable path, so this method looks for a number,
    // 0 included, and never for null.
    if (is_nullable(column_ndx))
        return reported(*this, find_first<util::Optional<int64_t>>(column_ndx, value));
    return reported(*this, find_first<int64_t>(column_ndx, value));
}

size_t Table::find_first_float(size_t column_ndx, util::Optional<float> value) const
{
    // A filled value is compared by ==, so a NaN passed in gives npos. Only an empty optional goes
    // on to the search for null.
    if (value)
        return reported(*this, find_first<float>(column_ndx, *value));
    return reported(*this, find_first_via_query(column_ndx));
}

size_t Table::find_first_double(size_t column_ndx, util::Optional<double> value) const
{
    if (value)
        return reported(*this, find_first<double>(column_ndx, *value));
    return reported(*this, find_first_via_query(column_ndx));
}

// Finds the first null in a column, whatever its type; there is no value to pass. Only the
// integer-like types go through a Query, the rest are scanned row by row. With a float column
// holding 1.5, null, null the scan returns 1.
size_t Table::find_first_via_query(size_t column_ndx) const
{
    // Must precede the assertion below, which already reads m_spec.
    if (!is_attached())
        throw LogicError(LogicError::detached_accessor);
    TESSEL_ASSERT_3(column_ndx, <, m_spec->get_column_count());
    if (is_degenerate())
        return reported(*this, npos);
    DataType type = get_column_type(column_ndx);
    if (type == type_Int || type == type_Bool || type == type_OldDateTime) {
        // Only a nullable column can hold null; the query refuses the others.
        if (!is_nullable(column_ndx))
            return reported(*this, npos);
        Query query(*this);
        query.equal(column_ndx, null());
        return reported(*this, query.find(0));
    }
    // is_null is asked through the base class, so this loop serves the remaining column types
    // without a cast for each.
    const ColumnBase& column = get_column_base(column_ndx);
    for (size_t row_ndx = 0; row_ndx < m_size; ++row_ndx) {
        if (column.is_null(row_ndx))
            return reported(*this, row_ndx);
    }
    return reported(*this, npos);
}

// --- Aggregates ---

int64_t Table::sum_int(size_t column_ndx) const
{
    // A degenerate table sums to 0, the same answer as a column whose values cancel out. The
    // aggregates do not call check_search_column, so the caller must pass a column of the type
    // named by the method.
    if (is_degenerate())
        return reported(*this, 0);
    if (is_nullable(column_ndx))
        return reported(*this, get_column<IntNullColumn>(column_ndx).sum());
    return reported(*this, get_column<IntegerColumn>(column_ndx).sum());
}

double Table::sum_float(size_t column_ndx) const
{
    if (is_degenerate())
        return reported(*this, 0.0);
    // Floats are summed into a double result, not a float.
    return reported(*this, get_column<Column<float>>(column_ndx).sum());
}

double Table::sum_double(size_t column_ndx) const
{
    if (is_degenerate())
        return reported(*this, 0.0);
    return reported(*this, get_column<Column<double>>(column_ndx).sum());
}

double Table::average_int(size_t column_ndx, size_t* value_count) const
{
    // This early return leaves value_count unwritten, so a caller who reads the count should set
    // it beforehand.
    if (is_degenerate())
        return reported(*this, 0.0);
    if (is_nullable(column_ndx))
        return reported(*this, get_column<IntNullColumn>(column_ndx).average(0, npos, npos, value_count));
    // Starting at row 0 with npos for the other two bounds takes in the whole column.
    return reported(*this, get_column<IntegerColumn>(column_ndx).average(0, npos, npos, value_count));
}

double Table::average_float(size_t column_ndx, size_t* value_count) const
{
    if (is_degenerate())
        return reported(*this, 0.0);
    return reported(*this, get_column<Column<float>>(column_ndx).average(0, npos, npos, value_count));
}

double Table::average_double(size_t column_ndx, size_t* value_count) const
{
    if (is_degenerate())
        return reported(*this, 0.0);
    return reported(*this, get_column<Column<double>>(column_ndx).average(0, npos, npos, value_count));
}

int64_t Table::minimum_int(size_t column_ndx, size_t* return_ndx) const
{
    // The 0 returned here is no stored minimum, and return_ndx is left as it was. The other
    // minimum and maximum methods treat a degenerate table the same way, each with the zero or
    // default value of its type.
    if (is_degenerate())
        return reported(*this, 0);
    if (is_nullable(column_ndx))
        return reported(*this, get_column<IntNullColumn>(column_ndx).minimum(0, npos, npos, return_ndx));
    return reported(*this, get_column<IntegerColumn>(column_ndx).minimum(0, npos, npos, return_ndx));
}

int64_t Table::maximum_int(size_t column_ndx, size_t* return_ndx) const
{
    if (is_degenerate())
        return reported(*this, 0);
    if (is_nullable(column_ndx))
        return reported(*this, get_column<IntNullColumn>(column_ndx).maximum(0, npos, npos, return_ndx));
    return reported(*this, get_column<IntegerColumn>(column_ndx).maximum(0, npos, npos, return_ndx));
}

float Table::minimum_float(size_t column_ndx, size_t* return_ndx) const
{
    if (is_degenerate())
        return reported(*this, 0);
    return reported(*this, get_column<Column<float>>(column_ndx).minimum(0, npos, npos, return_ndx));
}

float Table::maximum_float(size_t column_ndx, size_t* return_ndx) const
{
    if (is_degenerate())
        return reported(*this, 0);
    return reported(*this, get_column<Column<float>>(column_ndx).maximum(0, npos, npos, return_ndx));
}

double Table::minimum_double(size_t column_ndx, size_t* return_ndx) const
{
    if (is_degenerate())
        return reported(*this, 0);
    return reported(*this, get_column<Column<double>>(column_ndx).minimum(0, npos, npos, return_ndx));
}

double Table::maximum_double(size_t column_ndx, size_t* return_ndx) const
{
    if (is_degenerate())
        return reported(*this, 0);
    return reported(*this, get_column<Column<double>>(column_ndx).maximum(0, npos, npos, return_ndx));
}

Timestamp Table::minimum_timestamp(size_t column_ndx, size_t* return_ndx) const
{
    if (is_degenerate())
        return reported(*this, Timestamp());
    return reported(*this, get_column<TimestampColumn>(column_ndx).minimum(return_ndx));
}

Timestamp Table::maximum_timestamp(size_t column_ndx, size_t* return_ndx) const
{
    if (is_degenerate())
        return reported(*this, Timestamp());
    return reported(*this, get_column<TimestampColumn>(column_ndx).maximum(return_ndx));
}

// --- Views and paths ---

ConstTableView Table::get_distinct_view(size_t column_ndx)
{
    // The checks build on each other: the column count is asked only of an attached table, and the
    // search index only for a column that exists.
    if (!is_attached())
        throw LogicError(LogicError::detached_accessor);
    if (column_ndx >= get_column_count())
        throw LogicError(LogicError::column_index_out_of_range);
    // Refused before the view is made, so that nothing is left registered.
    if (!has_search_index(column_ndx))
        throw LogicError(LogicError::column_has_no_search_index);
    ConstTableView view(this, column_ndx);
    view.resync();
    return view;
}

TableView Table::get_backlink_view(size_t row_ndx, Table* src_table, size_t src_column_ndx)
{
    // The link column belongs to src_table and must point at this table. src_table is
    // dereferenced, so it may not be null.
    TESSEL_ASSERT(&src_table->get_column_link_base(src_column_ndx).get_target_table() == this);
    // The row is one of this table, the link target, and so is bounded by this table's size and
    // not by that of src_table.
    TESSEL_ASSERT_3(row_ndx, <, m_size);
    // The view is over src_table, and takes the column before the row, the reverse of this
    // method's parameters. Both are size_t, so a swap would compile.
    TableView view(src_table, src_column_ndx, row_ndx);
    view.resync();
    return view;
}

// Walks the path one column at a time and returns the table it ends in; an empty path returns this
// table. Say column 2 links to table B, whose column 0 is a string: the path 2, 0 moves to B, then
// stays there because a plain column is allowed last. A path with a plain column first and more to
// follow throws. The result is a raw pointer, with no TableRef made for it.
Table* Table::follow_link_path(const std::vector<size_t>& column_ndxs)
{
    Table* table = this;
    for (size_t i = 0; i < column_ndxs.size(); ++i) {
        size_t column_ndx = column_ndxs[i];
        // Each index refers to the table reached so far, so it can only be checked inside the
        // loop.
        TESSEL_ASSERT_3(column_ndx, <, table->get_spec().get_column_count());
        ColumnType type = table->get_real_column_type(column_ndx);
        if (type == col_type_Link || type == col_type_LinkList) {
            table = &table->get_column_link_base(column_ndx).get_target_table();
        }
        else if (type == col_type_BackLink) {
            // A backlink is followed in reverse, to the table that holds the links. The exact
            // class is asserted before the static_cast, which checks nothing itself.
            ColumnBase& column = table->get_column_base(column_ndx);
            TESSEL_ASSERT(typeid(column) == typeid(BacklinkColumn));
            table = &static_cast<BacklinkColumn&>(column).get_origin_table();
        }
        else if (i + 1 < column_ndxs.size()) {
            // The path may end in the property the caller reads; anywhere
            // else a plain column leads nowhere.
            throw LogicError(LogicError::data_type_mismatch);
        }
    }
    return table;
}

} // namespace tessel
