#ifndef TESSEL_SYNC_OBJECT_HPP
#define TESSEL_SYNC_OBJECT_HPP

#include <tessel/data_type.hpp>
#include <tessel/string_data.hpp>
#include <tessel/table_ref.hpp>
#include <tessel/util/optional.hpp>

#include <cstddef>
#include <cstdint>

namespace tessel {

class Group;
class Table;

namespace sync {

// Whether the file's objects carry synchronised object identities. Only a
// synchronised file's history gives them; a plain file never does.
bool has_object_ids(const Group& group);

// What the object creators need to know of each table, looked up once per
// group. Made and used by one thread, inside one write transaction.
class TableInfoCache {
public:
    explicit TableInfoCache(const Group& group) noexcept
        : m_group(group)
    {
    }

    const Group& group() const noexcept
    {
        return m_group;
    }
    // Objects are plain rows unless the file records object identities.
    bool records_object_ids() const noexcept
    {
        return false;
    }

private:
    const Group& m_group;
};

// The table named `name`, unchanged when it exists, else a new empty one.
TableRef create_table(Group& group, StringData name);

// As create_table, a new table getting its key column first, with a search
// index, and its record in the "pk" table (made when missing). `name` must
// start with "class_".
TableRef create_table_with_primary_key(Group& group, StringData name, DataType pk_type, StringData pk_column_name,
                                       bool nullable = false);

// A new row; its index.
size_t create_object(TableInfoCache& cache, Table& table);

// A new row holding `key` in the primary-key column (column 0); its index.
size_t create_object_with_primary_key(TableInfoCache& cache, Table& table, util::Optional<int64_t> key);
size_t create_object_with_primary_key(TableInfoCache& cache, Table& table, StringData key);

} // namespace sync
} // namespace tessel

#endif // TESSEL_SYNC_OBJECT_HPP
