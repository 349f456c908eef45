// What the transfer and the schema recovery of a client reset share: which
// tables take part, and how a column is made after another file's.
#ifndef TESSEL_NOINST_CLIENT_RESET_SCHEMA_HPP
#define TESSEL_NOINST_CLIENT_RESET_SCHEMA_HPP

#include <tessel/string_data.hpp>

#include <cstddef>

namespace tessel {

class Group;
class Table;

namespace sync {
class TableInfoCache;
}

namespace _impl::client_reset {

// Only the object tables of classes take part, named "class_" and the class
// name: the identity helpers can create and erase no other table of a
// synchronised file, so "pk", the other metadata tables and any other name
// beginning with "class" are left alone.
inline bool is_class_table(StringData name) noexcept
{
    return name.size() > 6 && std::string_view(name.data(), 6) == "class_";
}

// Creates in `dst` a table named like `src`, with the same primary key
// (type, column name, nullability) when it has one.
void create_table_like(const Table& src, sync::TableInfoCache& src_cache, Group& dst);

// Adds to `dst`, at its end, a column like column `col` of `src`: same
// name, type and nullability; a list with the same element; a link to the
// table of `dst_group` named like the source's target, with the source's
// link type. Returns its index. Mixed and old date-time columns are a
// consistency failure.
size_t add_column_like(Table& src, size_t col, Table& dst, Group& dst_group);

} // namespace _impl::client_reset
} // namespace tessel

#endif // TESSEL_NOINST_CLIENT_RESET_SCHEMA_HPP
