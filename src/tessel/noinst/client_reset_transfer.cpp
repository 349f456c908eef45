// The group transfer of a client reset: first the schema (tables, primary
// keys, columns), then the objects and their values, matched by identity
// and by column name, never by position.
#include <tessel/noinst/client_reset.hpp>
#include <tessel/noinst/client_reset_schema.hpp>

#include <tessel/array_basic.hpp>
#include <tessel/descriptor.hpp>
#include <tessel/exceptions.hpp>
#include <tessel/group.hpp>
#include <tessel/link_view.hpp>
#include <tessel/sync/object.hpp>
#include <tessel/table.hpp>
#include <tessel/util/assert.hpp>
#include <tessel/util/logger.hpp>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace tessel::_impl::client_reset {

namespace {

using sync::TableInfoCache;

// The names of the class tables of a group, in the group's order.
std::vector<std::string> class_table_names(const Group& group)
{
    // Copies of the names, so callers can create, erase and change tables while they walk the
    // list; positions in the group would not hold through that.
    std::vector<std::string> names;
    for (size_t i = 0; i < group.size(); ++i) {
        StringData name = group.get_table_name(i);
        if (is_class_table(name))
            names.emplace_back(name);
    }
    return names;
}

// For use once the missing tables have been created: a twin that is absent then breaks an
// invariant, and the process ends.
TableRef twin_table(Group& dst, const std::string& name)
{
    TableRef table = dst.get_table(name);
    if (!table)
        TESSEL_TERMINATE("Assertion failed: table_dst");
    return table;
}

// The element column of a list of primitives, checked to be the only
// column and named as such.
ConstDescriptorRef list_descriptor(const Table& table, size_t col, bool is_src)
{
    // Read from the column and not from a cell, so it also works for a table without rows.
    // `is_src` just picks the message.
    ConstDescriptorRef desc = table.get_subdescriptor(col);
    if (desc->get_column_count() != 1)
        TESSEL_TERMINATE(is_src ? "Assertion failed: subdesc_src->get_column_count() == 1"
                                : "Assertion failed: subdesc_dst->get_column_count() == 1");
    if (desc->get_column_name(0) != sync::array_value_column_name)
        TESSEL_TERMINATE(is_src ? "Assertion failed: subdesc_src->get_column_name(0) == sync::array_value_column_name"
                                : "Assertion failed: subdesc_dst->get_column_name(0) == sync::array_value_column_name");
    return desc;
}

// Ends the process with a message that names the type. `suffix` tells where it was met, as in
// "type_Link is unsupported in subtables".
[[noreturn]] void unsupported(DataType type, const char* suffix = "")
{
    std::string text;
    switch (type) {
        case type_Table: text = "type_Table is unsupported"; break;
        case type_Mixed: text = "type_Mixed is unsupported"; break;
        case type_OldDateTime: text = "type_OldDateTime is unsupported"; break;
        case type_Link: text = "type_Link is unsupported"; break;
        case type_LinkList: text = "type_LinkList is unsupported"; break;
        default: text = "Unexpected column type"; break;
    }
    text += suffix;
    util::terminate(text.c_str(), __FILE__, __LINE__);
}

// Whether a destination column can stay as the twin of a source column of
// the same name: same public type, and for lists the same element, for
// links the same target. A plain column must also agree on nullability,
// else a source null could never be written into it.
bool column_fits(Table& src, size_t src_col, Table& dst, size_t dst_col)
{
    const DataType type = src.get_column_type(src_col);
    // Compared first, so a Mixed or old date-time column ends the process only when both sides
    // have it; against another type it simply does not fit.
    if (type != dst.get_column_type(dst_col))
        return false;
    switch (type) {
        case type_Table: {
            ConstDescriptorRef src_sub = list_descriptor(src, src_col, true);
            ConstDescriptorRef dst_sub = list_descriptor(dst, dst_col, false);
            return src_sub->get_column_type(0) == dst_sub->get_column_type(0) &&
                   src_sub->is_nullable(0) == dst_sub->is_nullable(0);
        }
        case type_Link:
        case type_LinkList:
            // Compared by name, since the two target tables belong to different groups and may
            // stand at different positions.
            return src.get_link_target(src_col)->get_name() == dst.get_link_target(dst_col)->get_name();
        case type_Mixed:
        case type_OldDateTime:
            unsupported(type);
        default:
            return src.is_nullable(src_col) == dst.is_nullable(dst_col);
    }
}

// Takes names and looks up each index anew, because a removal shifts the columns behind it: once
// column 1 of four is gone, the former column 2 is column 1. Each name must exist in the table.
void remove_columns(Table& table, const std::vector<std::string>& names, util::Logger& logger)
{
    for (const std::string& name : names) {
        logger.debug("Column '%1' in table '%2' is removed", name, table.get_name());
        table.remove_column(table.get_column_index(name));
    }
}

// --- Schema ---

void transfer_schema(Group& src, TableInfoCache& src_cache, Group& dst, TableInfoCache& dst_cache,
                     util::Logger& logger)
{
    // Ordered by bytes: erasures happen in a fixed order whatever the
    // tables' positions.
    std::set<std::string> tables_to_remove;
    // This pass only decides, as erasing here would shift the tables behind `i`. A table goes when
    // the source lacks it or when the two disagree about the primary key. The key is not changed
    // in place: such a table is created anew below, and transfer_objects fills it.
    for (size_t i = 0; i < dst.size(); ++i) {
        const StringData name = dst.get_table_name(i);
        if (!is_class_table(name))
            continue;
        logger.debug("i = %1, table_name = %2", i, name);
        TableRef src_table = src.get_table(name);
        bool remove = !src_table;
        if (src_table) {
            TableRef dst_table = dst.get_table(i);
            const bool src_pk = sync::table_has_primary_key(src_cache, *src_table);
            const bool dst_pk = sync::table_has_primary_key(dst_cache, *dst_table);
            if (src_pk != dst_pk) {
                remove = true;
            }
            else if (src_pk) {
                const auto& si = src_cache.get_table_info(*src_table);
                const auto& di = dst_cache.get_table_info(*dst_table);
                // One difference is enough. The key column is compared by name, as its position
                // may differ between the groups.
                remove = si.primary_key_type != di.primary_key_type ||
                         si.primary_key_nullable != di.primary_key_nullable ||
                         src_table->get_column_name(si.primary_key_index) !=
                             dst_table->get_column_name(di.primary_key_index);
                if (!remove)
                    logger.debug("Table '%1' will remain", name);
            }
        }
        if (remove) {
            logger.debug("Table '%1' will be removed", name);
            tables_to_remove.emplace(name);
        }
    }
    // Table infos hold column positions such as primary_key_index, which the removals below can
    // shift.
    dst_cache.clear();

    // A table cannot go while links point into it.
    if (!tables_to_remove.empty()) {
        // Walks the doomed tables too, so two of them that link to each other can both be erased.
        // A link column taken here from a table that stays is made again in the last pass if the
        // source has it.
        for (const std::string& name : class_table_names(dst)) {
            TableRef table = dst.get_table(name);
            std::vector<std::string> links;
            for (size_t col = 0; col < table->get_column_count(); ++col) {
                const DataType type = table->get_column_type(col);
                if ((type == type_Link || type == type_LinkList) &&
                    tables_to_remove.count(std::string(table->get_link_target(col)->get_name())))
                    links.emplace_back(table->get_column_name(col));
            }
            remove_columns(*table, links, logger);
        }
        for (const std::string& name : tables_to_remove)
            sync::erase_table(dst, dst_cache, name);
        dst_cache.clear();
    }

    const std::vector<std::string> src_tables = class_table_names(src);
    // Creates what `dst` lacks, including the tables just erased because of their key. All tables
    // exist before the first column is added, so a link column can point to any of them.
    for (const std::string& name : src_tables) {
        if (dst.has_table(name))
            continue;
        create_table_like(*src.get_table(name), src_cache, dst);
    }
    dst_cache.clear();

    // Table names are unique, tables unknown to the source are gone and the missing ones have been
    // made, so the counts must match.
    const size_t num_tables_src = src_tables.size();
    const size_t num_tables_dst = class_table_names(dst).size();
    if (num_tables_src != num_tables_dst)
        TESSEL_TERMINATE("Assertion failed: num_tables_src == num_tables_dst", num_tables_src, num_tables_dst);
    logger.debug("The number of tables is %1", num_tables_src);

    for (const std::string& name : src_tables) {
        TableRef src_table = src.get_table(name);
        TableRef dst_table = twin_table(dst, name);
        // Gathered first and removed after the loop, since a removal inside it would make `col`
        // skip the next column. After this pass each column left in `dst_table` has a source
        // column that it fits.
        std::vector<std::string> misfits;
        for (size_t col = 0; col < dst_table->get_column_count(); ++col) {
            const StringData col_name = dst_table->get_column_name(col);
            const size_t src_col = src_table->get_column_index(col_name);
            if (src_col == npos || !column_fits(*src_table, src_col, *dst_table, col))
                misfits.emplace_back(col_name);
        }
        remove_columns(*dst_table, misfits, logger);
    }
    dst_cache.clear();

    // Appends the columns that are missing, so both tables end with the same column names but
    // perhaps in another order: source a, b, c and destination a, c give a, c, b. That is why the
    // value pass finds its columns by name.
    for (const std::string& name : src_tables) {
        TableRef src_table = src.get_table(name);
        TableRef dst_table = twin_table(dst, name);
        for (size_t col = 0; col < src_table->get_column_count(); ++col) {
            const StringData col_name = src_table->get_column_name(col);
            if (dst_table->get_column_index(col_name) != npos)
                continue;
            const DataType type = src_table->get_column_type(col);
            const bool nullable = src_table->is_nullable(col);
            const bool indexed = src_table->has_search_index(col);
            logger.trace("Create column, table = %1, column name = %2,  type = %3, nullable = %4, "
                         "has_search_index = %5",
                         name, col_name, int(type), int(nullable), int(indexed));
            const size_t new_col = add_column_like(*src_table, col, *dst_table, dst);
            // add_column_like leaves the search index to its caller.
            if (indexed)
                dst_table->add_search_index(new_col);
        }
    }
    dst_cache.clear();
}

// --- Objects and values ---

// The destination row of each source row of one table, by identity; found
// on first use and kept, as rows do not move while values are written.
class RowMap {
public:
    // m_rows takes its size from m_src because `src` has been moved from by then, which needs
    // m_src to be declared before m_rows. The size is fixed here, so the source table must not
    // grow while the map is in use.
    RowMap(TableInfoCache& src_cache, TableRef src, TableInfoCache& dst_cache, TableRef dst)
        : m_src_cache(src_cache)
        , m_src(std::move(src))
        , m_dst_cache(dst_cache)
        , m_dst(std::move(dst))
        , m_rows(m_src->size(), unknown)
    {
    }
    // Returns the row of the twin object, or ends the process with `check` as the message if there
    // is none. The caller supplies the message because the same map serves both the rows of a
    // column and the targets of links.
    size_t operator()(size_t src_row, const char* check)
    {
        // A reference into the vector, so the assignment below also keeps the result for the next
        // call.
        size_t& row = m_rows[src_row];
        if (row == unknown) {
            const sync::ObjectID id = sync::object_id_for_row(m_src_cache, *m_src, src_row);
            row = sync::row_for_object_id(m_dst_cache, *m_dst, id);
            if (row == npos)
                util::terminate(check, __FILE__, __LINE__);
        }
        return row;
    }

private:
    // Differs from npos, which is size_t(-1) and means that no object was found, so "not looked up
    // yet" and "not there" stay apart.
    static constexpr size_t unknown = size_t(-2);
    TableInfoCache& m_src_cache;
    TableRef m_src;
    TableInfoCache& m_dst_cache;
    TableRef m_dst;
    std::vector<size_t> m_rows;
};

// One non-null value of a plain type, read and written. A nullable Int or
// Bool cell that is null reads as 0 or false; the stored form of a null
// float or double reads as 0.
template <class T>
T read_value(const Table& t, size_t col, size_t row)
{
    if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, bool>) {
        // A nullable cell is read as an optional. The default given for null cannot be told from a
        // real 0 or false, so callers test is_null first.
        if (t.is_nullable(col))
            return t.get<util::Optional<T>>(col, row).value_or(T());
        return t.get<T>(col, row);
    }
    else if constexpr (std::is_floating_point_v<T>) {
        const T v = t.get<T>(col, row);
        return is_null_float(v) ? T(0) : v;
    }
    else {
        return t.get<T>(col, row);
    }
}

// Writes a value that is not null; the callers send nulls through set_null instead.
template <class T>
void write_value(Table& t, size_t col, size_t row, T v)
{
    if constexpr (std::is_same_v<T, StringData>)
        t.set_string(col, row, v);
    else if constexpr (std::is_same_v<T, BinaryData>)
        t.set_binary(col, row, v);
    else if constexpr (std::is_same_v<T, Timestamp>)
        t.set_timestamp(col, row, v);
    else
        t.set<T>(col, row, util::Optional<T>(v));
}

// Equal when both are null, or neither is and the values are equal (IEEE
// for floats: a NaN equals nothing).
template <class T>
bool cells_equal(const Table& a, size_t a_col, size_t a_row, const Table& b, size_t b_col, size_t b_row)
{
    // Nulls are settled before the values are read, since read_value turns a null number into 0:
    // without this, a null and a 0 would count as equal.
    const bool a_null = a.is_null(a_col, a_row);
    const bool b_null = b.is_null(b_col, b_row);
    if (a_null || b_null)
        return a_null == b_null;
    return read_value<T>(a, a_col, a_row) == read_value<T>(b, b_col, b_row);
}

template <class T>
void copy_cell(const Table& src, size_t src_col, size_t src_row, Table& dst, size_t dst_col, size_t dst_row)
{
    // set_null needs a nullable destination. copy_subtable ensures that by checking that both
    // lists agree on nullability.
    if (src.is_null(src_col, src_row))
        dst.set_null(dst_col, dst_row);
    else
        write_value<T>(dst, dst_col, dst_row, read_value<T>(src, src_col, src_row));
}

// The common prefix p and suffix q of two sequences of lengths n and m,
// with p + q at most min(n, m): the middle between them is what differs.
template <class Eq>
std::pair<size_t, size_t> common_ends(size_t n, size_t m, Eq&& equal)
{
    // The prefix is taken first and the suffix gets what is left, so no element is counted twice.
    // For 1,1,1 against 1,1 the prefix is 2 and the suffix 0. Without p in the second bound the
    // suffix would be 2 as well, and the two ends would overlap.
    const size_t shorter = std::min(n, m);
    size_t p = 0;
    while (p < shorter && equal(p, p))
        ++p;
    size_t q = 0;
    while (p + q < shorter && equal(n - 1 - q, m - 1 - q))
        ++q;
    return {p, q};
}

// Turns `dst` into a copy of `src` by changing just the middle between the common ends; the
// elements the two lists share at either end are not written.
template <class T>
void copy_subtable(const Table& src, Table& dst)
{
    if (src.get_column_count() != 1)
        TESSEL_TERMINATE("Assertion failed: table_src->get_column_count() == 1");
    if (src.get_column_name(0) != sync::array_value_column_name)
        TESSEL_TERMINATE("Assertion failed: table_src->get_column_name(0) == sync::array_value_column_name");
    if (dst.get_column_count() != 1)
        TESSEL_TERMINATE("Assertion failed: table_dst->get_column_count() == 1");
    if (dst.get_column_name(0) != sync::array_value_column_name)
        TESSEL_TERMINATE("Assertion failed: table_dst->get_column_name(0) == sync::array_value_column_name");
    if (src.is_nullable(0) != dst.is_nullable(0))
        TESSEL_TERMINATE("Assertion failed: table_src->is_nullable(0) == table_dst->is_nullable(0)");

    const size_t n = src.size(), m = dst.size();
    auto [p, q] = common_ends(n, m, [&](size_t i, size_t j) {
        return cells_equal<T>(src, 0, i, dst, 0, j);
    });
    // The length is put right first, which brings the common suffix to its final place. Example:
    // source 1,7,8,4 and destination 1,2,4 have p = 1 and q = 1. One empty row goes in at index 1,
    // giving 1,_,2,4, and the last loop writes 7 and 8.
    if (m < n) {
        for (size_t k = p; k < p + n - m; ++k)
            dst.insert_empty_row(k);
    }
    else {
        // Removes from the back, so the indices still to go stay valid. Source 1,9,4 and
        // destination 1,2,3,4 have p = q = 1: k starts at 3 and stops at 2, so index 2 goes, and
        // the last loop writes 9 at index 1. With equal lengths this loop makes no round.
        for (size_t k = m - q; k > n - q; --k)
            dst.remove(k - 1);
    }
    if (dst.size() != n)
        TESSEL_TERMINATE("Assertion failed: table_dst->size() == len_src");
    // Covers the inserted rows and the old ones left between the ends. When the lists compare
    // equal throughout, p has reached n and nothing is written.
    for (size_t k = p; k < n - q; ++k)
        copy_cell<T>(src, 0, k, dst, 0, k);
}

// The same scheme as copy_subtable, but links are compared by the object they reach: a source row
// number means nothing in `dst` until `target`, the map of the linked table, has translated it.
void copy_linklist(const LinkView& src, LinkView& dst, RowMap& target)
{
    const char* check = "Assertion failed: ndx_dst != size_t(-1)";
    const size_t n = src.size(), m = dst.size();
    // The destination row for the link at source position `k`; ends the process if the linked
    // object has no twin.
    auto f = [&](size_t k) {
        return target(src.get_target_row_index(k), check);
    };
    auto [p, q] = common_ends(n, m, [&](size_t i, size_t j) {
        return dst.get_target_row_index(j) == f(i);
    });
    if (m < n) {
        // A link needs a target row when it is inserted, so the right one goes in at once. The
        // last loop sets it again together with the old links that remain in the middle.
        for (size_t k = p; k < p + n - m; ++k)
            dst.insert(k, f(k));
    }
    else {
        // From the back, for the same reason as in copy_subtable.
        for (size_t k = m - q; k > n - q; --k)
            dst.remove(k - 1);
    }
    if (dst.size() != n)
        TESSEL_TERMINATE("Assertion failed: ll_dst->size() == len_src");
    for (size_t k = p; k < n - q; ++k)
        dst.set(k, f(k));
}

// Writes just the cells that differ. `rows` supplies the destination row, since the same object
// may sit at different rows in the two tables. transfer_schema has left both columns with the same
// nullability, so a null from the source fits.
template <class T>
void update_plain_column(const Table& src, size_t src_col, Table& dst, size_t dst_col, RowMap& rows)
{
    for (size_t r = 0; r < src.size(); ++r) {
        const size_t d = rows(r, "Assertion failed: row_ndx_dst != size_t(-1)");
        if (src.is_null(src_col, r)) {
            if (!dst.is_null(dst_col, d))
                dst.set_null(dst_col, d);
            continue;
        }
        const T value = read_value<T>(src, src_col, r);
        // The null test has to come first: a null Int reads as 0, so a source value of 0 would
        // look equal and the cell would stay null. A NaN is unequal even to itself and is
        // therefore written again each time.
        if (dst.is_null(dst_col, d) || !(read_value<T>(dst, dst_col, d) == value))
            write_value<T>(dst, dst_col, d, value);
    }
}

// Leaves the comparison to copy_subtable, so a list whose elements compare equal is not changed.
template <class T>
void update_list_column(Table& src, size_t src_col, Table& dst, size_t dst_col, RowMap& rows)
{
    for (size_t r = 0; r < src.size(); ++r) {
        const size_t d = rows(r, "Assertion failed: row_ndx_dst != size_t(-1)");
        TableRef src_list = src.get_subtable(src_col, r);
        if (!src_list)
            TESSEL_TERMINATE("Assertion failed: subtable_src");
        TableRef dst_list = dst.get_subtable(dst_col, d);
        if (!dst_list)
            TESSEL_TERMINATE("Assertion failed: subtable_dst");
        copy_subtable<T>(*src_list, *dst_list);
    }
}

// Every element type of lists of primitives that the changeset format can
// make, nullable or not.
void update_lists(Table& src, size_t src_col, Table& dst, size_t dst_col, RowMap& rows)
{
    // Checked once for the column, so that the element type chosen below holds for the lists in
    // its rows.
    ConstDescriptorRef src_sub = list_descriptor(src, src_col, true);
    ConstDescriptorRef dst_sub = list_descriptor(dst, dst_col, false);
    const DataType sub_type = src_sub->get_column_type(0);
    if (dst_sub->get_column_type(0) != sub_type)
        TESSEL_TERMINATE("Assertion failed: subdesc_dst->get_column_type(0) == sub_type");
    if (src_sub->is_nullable(0) != dst_sub->is_nullable(0))
        TESSEL_TERMINATE("Assertion failed: sub_nullable == subdesc_dst->is_nullable(0)");
    switch (sub_type) {
        case type_Int: return update_list_column<int64_t>(src, src_col, dst, dst_col, rows);
        case type_Bool: return update_list_column<bool>(src, src_col, dst, dst_col, rows);
        case type_Float: return update_list_column<float>(src, src_col, dst, dst_col, rows);
        case type_Double: return update_list_column<double>(src, src_col, dst, dst_col, rows);
        case type_String: return update_list_column<StringData>(src, src_col, dst, dst_col, rows);
        case type_Binary: return update_list_column<BinaryData>(src, src_col, dst, dst_col, rows);
        case type_Timestamp: return update_list_column<Timestamp>(src, src_col, dst, dst_col, rows);
        case type_Table:
        case type_Mixed:
        case type_OldDateTime:
        case type_Link:
        case type_LinkList:
            unsupported(sub_type, " in subtables");
    }
    // Catches a value that matches no case above.
    unsupported(sub_type, " in subtables");
}

void transfer_objects(Group& src, TableInfoCache& src_cache, Group& dst, TableInfoCache& dst_cache,
                      util::Logger& logger)
{
    const std::vector<std::string> tables = class_table_names(src);

    // Removes from `dst` the objects the source does not have. This runs over all tables before
    // the adding pass, because a cascade may also take an object that the source does have; that
    // pass then finds it missing and creates it again.
    for (const std::string& name : tables) {
        logger.debug("Removing objects in '%1'", name);
        TableRef src_table = src.get_table(name);
        TableRef dst_table = twin_table(dst, name);
        std::vector<sync::ObjectID> doomed;
        for (size_t row = 0; row < dst_table->size(); ++row) {
            const sync::ObjectID id = sync::object_id_for_row(dst_cache, *dst_table, row);
            if (sync::row_for_object_id(src_cache, *src_table, id) == npos)
                doomed.push_back(id);
        }
        for (sync::ObjectID id : doomed) {
            // An erasure moves the last row and may cascade: every lookup
            // starts afresh.
            const size_t row = sync::row_for_object_id(dst_cache, *dst_table, id);
            // A cascade from an earlier erasure has already taken this one.
            if (row == npos)
                continue;
            dst_table->move_last_over(row);
            dst_cache.clear_last_object(*dst_table);
        }
    }
    // Cascades may have moved rows of any table.
    dst_cache.clear();

    // Creates the missing objects of all tables before values are written, since a link may lead
    // to an object of any table. The new objects carry just their identity or key; the value pass
    // below fills in the rest.
    for (const std::string& name : tables) {
        logger.debug("Adding objects in '%1'", name);
        TableRef src_table = src.get_table(name);
        TableRef dst_table = twin_table(dst, name);
        const bool has_pk = sync::table_has_primary_key(src_cache, *src_table);
        const auto& info = src_cache.get_table_info(*src_table);
        for (size_t row = 0; row < src_table->size(); ++row) {
            const sync::ObjectID id = sync::object_id_for_row(src_cache, *src_table, row);
            if (sync::row_for_object_id(dst_cache, *dst_table, id) != npos)
                continue;
            if (!has_pk) {
                // Takes over the source's identity, where the replay's CreateObject lets a new one
                // be made: RowMap later looks for the twin under this very id.
                sync::create_object(dst_cache, *dst_table, id);
            }
            else if (info.primary_key_type == type_Int) {
                const size_t pk = info.primary_key_index;
                // A nullable key is read as an optional, which keeps a null key apart from the key
                // 0.
                const util::Optional<int64_t> key =
                    info.primary_key_nullable ? src_table->get<util::Optional<int64_t>>(pk, row)
                                              : util::Optional<int64_t>(src_table->get_int(pk, row));
                sync::create_object_with_primary_key(dst_cache, *dst_table, key);
            }
            else {
                // Int was handled above, so String is the one key type left.
                if (info.primary_key_type != type_String)
                    TESSEL_TERMINATE("Assertion failed: pk_type == type_String");
                sync::create_object_with_primary_key(dst_cache, *dst_table,
                                                     src_table->get_string(info.primary_key_index, row));
            }
        }
    }

    // Target rows of links, per source table, shared by all columns.
    std::map<size_t, RowMap> row_maps;
    // Makes the map for a source table on first request. std::map does not move its elements, so
    // the returned reference stays valid when others are added; the loop below relies on that,
    // holding `rows` while it asks for `targets`. The table's position can serve as the key
    // because the source group is not changed.
    auto row_map = [&](const TableRef& src_table) -> RowMap& {
        const size_t ndx = src_table->get_index_in_group();
        auto it = row_maps.find(ndx);
        if (it == row_maps.end()) {
            TableRef dst_table = twin_table(dst, std::string(src_table->get_name()));
            it = row_maps.emplace(std::piecewise_construct, std::forward_as_tuple(ndx),
                                  std::forward_as_tuple(src_cache, src_table, dst_cache, dst_table))
                     .first;
        }
        return it->second;
    };

    for (const std::string& name : tables) {
        TableRef src_table = src.get_table(name);
        TableRef dst_table = twin_table(dst, name);
        // Both counts follow from the earlier steps: the same identities on both sides give equal
        // row counts, and transfer_schema left the same column names. A mismatch would mean values
        // without a place to go.
        if (src_table->size() != dst_table->size())
            TESSEL_TERMINATE("Assertion failed: table_src->size() == table_dst->size()", src_table->size(),
                             dst_table->size());
        if (src_table->get_column_count() != dst_table->get_column_count())
            TESSEL_TERMINATE("Assertion failed: table_src->get_column_count() == table_dst->get_column_count()",
                             src_table->get_column_count(), dst_table->get_column_count());
        const auto& info = src_cache.get_table_info(*src_table);
        logger.debug("Updating values for table '%1', number of rows = %2, number of columns = %3, "
                     "object_id_index = %4, primary_key_index = %5, primary_key_type = %6",
                     name, src_table->size(), src_table->get_column_count(), info.object_id_index,
                     info.primary_key_index, int(info.primary_key_type));
        // The identity and key columns were filled when the objects were created. Rows are matched
        // by them, so they are left out of the value pass.
        const size_t skip_1 = info.object_id_index, skip_2 = info.primary_key_index;
        RowMap& rows = row_map(src_table);
        for (size_t col = 0; col < src_table->get_column_count(); ++col) {
            if (col == skip_1 || col == skip_2)
                continue;
            const StringData col_name = src_table->get_column_name(col);
            const size_t dst_col = dst_table->get_column_index(col_name);
            if (dst_col == npos)
                TESSEL_TERMINATE("Assertion failed: col_ndx_dst != size_t(-1)");
            const DataType type = src_table->get_column_type(col);
            logger.debug("Updating values for column '%1', col_type = %2, col_ndx_src = %3, col_ndx_dst = %4",
                         col_name, int(type), col, dst_col);
            Table& s = *src_table;
            Table& d = *dst_table;
            switch (type) {
                case type_Int: update_plain_column<int64_t>(s, col, d, dst_col, rows); break;
                case type_Bool: update_plain_column<bool>(s, col, d, dst_col, rows); break;
                case type_Float: update_plain_column<float>(s, col, d, dst_col, rows); break;
                case type_Double: update_plain_column<double>(s, col, d, dst_col, rows); break;
                case type_String: update_plain_column<StringData>(s, col, d, dst_col, rows); break;
                case type_Binary: update_plain_column<BinaryData>(s, col, d, dst_col, rows); break;
                case type_Timestamp: update_plain_column<Timestamp>(s, col, d, dst_col, rows); break;
                case type_Table: update_lists(s, col, d, dst_col, rows); break;
                case type_Mixed:
                // Needs no break, as unsupported does not return.
                case type_OldDateTime: unsupported(type);
                case type_Link:
                case type_LinkList: {
                    TableRef src_target = s.get_link_target(col);
                    TableRef dst_target = d.get_link_target(dst_col);
                    if (src_target->get_name() != dst_target->get_name())
                        TESSEL_TERMINATE("Assertion failed: table_target_src->get_name() == "
                                         "table_target_dst->get_name()");
                    // The map for the table the links point to. If a table links to itself, this
                    // is the same map as `rows`.
                    RowMap& targets = row_map(src_target);
                    for (size_t r = 0; r < s.size(); ++r) {
                        const size_t dr = rows(r, "Assertion failed: row_ndx_dst != size_t(-1)");
                        if (type == type_LinkList) {
                            ConstLinkViewRef src_list = s.get_linklist(col, r);
                            LinkViewRef dst_list = d.get_linklist_mutable(dst_col, dr);
                            copy_linklist(*src_list, *dst_list, targets);
                            continue;
                        }
                        const size_t src_link = s.get_link(col, r);
                        const size_t dst_link = d.get_link(dst_col, dr);
                        // npos stands for a null link. It is no row and must not reach `targets`,
                        // where it would index far past the end of the vector.
                        if (src_link == npos) {
                            if (dst_link != npos)
                                d.set_link(dst_col, dr, npos);
                            continue;
                        }
                        const size_t target = targets(src_link, "Assertion failed: ndx_dst != size_t(-1)");
                        // Both numbers are destination rows by now. The source's own number could
                        // not be compared: its row 2 may be row 5 here.
                        if (dst_link != target)
                            d.set_link(dst_col, dr, target);
                    }
                    break;
                }
            }
        }
    }
}

} // namespace

// Makes no ordinary columns. They are left to add_column_like, since a link column needs its
// target table to exist first.
void create_table_like(const Table& src, sync::TableInfoCache& src_cache, Group& dst)
{
    if (!sync::table_has_primary_key(src_cache, src)) {
        sync::create_table(dst, src.get_name());
        return;
    }
    const auto& info = src_cache.get_table_info(src);
    sync::create_table_with_primary_key(dst, src.get_name(), info.primary_key_type,
                                        src.get_column_name(info.primary_key_index), info.primary_key_nullable);
}

// Used by transfer_schema and recover_schema, which both create the missing tables beforehand: the
// target of a link is looked up in `dst_group` by name and must already be there.
size_t add_column_like(Table& src, size_t col, Table& dst, Group& dst_group)
{
    const DataType type = src.get_column_type(col);
    const StringData name = src.get_column_name(col);
    const bool nullable = src.is_nullable(col);
    switch (type) {
        case type_Int:
        case type_Bool:
        case type_String:
        case type_Binary:
        case type_Timestamp:
        case type_Float:
        case type_Double:
            return dst.add_column(type, name, nullable);
        case type_Link:
        case type_LinkList: {
            TableRef src_target = src.get_link_target(col);
            TableRef dst_target = dst_group.get_table(src_target->get_name());
            TESSEL_ASSERT(dst_target);
            return dst.add_column_link(type, name, *dst_target, src.get_link_type(col));
        }
        case type_Table: {
            ConstDescriptorRef src_sub = src.get_subdescriptor(col);
            if (src_sub->get_column_count() != 1)
                TESSEL_TERMINATE("Assertion failed: subdesc_src->get_column_count() == 1");
            if (src_sub->get_column_name(0) != sync::array_value_column_name)
                TESSEL_TERMINATE("Assertion failed: sub_column_name == sync::array_value_column_name");
            DescriptorRef dst_sub;
            // The call hands back the empty descriptor of the new column. The element column goes
            // in at index 0, under the name that list_descriptor and copy_subtable check for.
            const size_t new_col = dst.add_column(type_Table, name, nullable, &dst_sub);
            dst_sub->insert_column(dst_sub->get_column_count(), src_sub->get_column_type(0),
                                   sync::array_value_column_name, nullptr, src_sub->is_nullable(0));
            return new_col;
        }
        case type_Mixed:
        case type_OldDateTime:
            break;
    }
    util::terminate("Unexpected column type", __FILE__, __LINE__);
}

// Gives `dst` the class tables, objects and values of `src`; `src` itself is only read. Each cache
// must belong to its group. The order of the two steps is fixed, because transfer_objects expects
// matching tables and columns and ends the process if they differ.
void transfer_group(Group& src, TableInfoCache& src_cache, Group& dst, TableInfoCache& dst_cache,
                    util::Logger& logger)
{
    // Runs before the check below, so a detached group is logged with size 0 instead of being
    // asked for its size.
    logger.debug("copy_group, src size = %1, dst size = %2", src.is_attached() ? src.size() : 0,
                 dst.is_attached() ? dst.size() : 0);
    if (!src.is_attached() || !dst.is_attached())
        throw LogicError(LogicError::detached_accessor);
    transfer_schema(src, src_cache, dst, dst_cache, logger);
    transfer_objects(src, src_cache, dst, dst_cache, logger);
}

} // namespace tessel::_impl::client_reset
