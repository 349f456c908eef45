// Object identities of synchronised files: which identity each object of a
// class table has, where the table keeps it, and the class tables, the "pk"
// table and the objects made through these functions. In a file without
// identities the same functions make plain tables and rows.
#ifndef TESSEL_SYNC_OBJECT_HPP
#define TESSEL_SYNC_OBJECT_HPP

#include <tessel/alloc.hpp>
#include <tessel/data_type.hpp>
#include <tessel/string_data.hpp>
#include <tessel/sync/object_id.hpp>
#include <tessel/table_ref.hpp>
#include <tessel/util/optional.hpp>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tessel {

class Group;
class SharedGroup;
class Table;

namespace sync {

class InstructionReplication;

extern const char object_id_column_name[]; // "!OID"
extern const char array_value_column_name[]; // "!ARRAY_VALUE"

// Whether the file's objects carry synchronised object identities: true
// when the group's replication is an InstructionReplication.
bool has_object_ids(const Group& group);

// What identity lookups need of each table of one group, built once per
// table on first use. The cache does not watch the group: its users clear
// it when tables or columns change. One thread, the transaction's.
class TableInfoCache {
public:
    struct TableInfo {
        struct VTable;

        StringData name;
        const VTable* vtable = nullptr;
        size_t object_id_index = npos;
        size_t primary_key_index = npos;
        DataType primary_key_type = DataType(-1);
        bool primary_key_nullable = false;
        mutable size_t last_row = npos;
        mutable ObjectID last_object_id = no_object_id;

        static constexpr ObjectID no_object_id{uint64_t(-1), uint64_t(-1)};

        ObjectID object_id_for_row(const Table&, size_t row) const;
        size_t find_row(const Table&, ObjectID) const;
        void clear_last_object() const noexcept
        {
            last_row = npos;
            last_object_id = no_object_id;
        }
    };

    explicit TableInfoCache(const Group& group);
    // The group of the session's read or write transaction; a session in
    // no transaction is a fatal error.
    explicit TableInfoCache(SharedGroup& transaction);

    const Group& group() const noexcept
    {
        return m_group;
    }

    const TableInfo& get_table_info(const Table&) const;
    const TableInfo& get_table_info(size_t table_ndx) const;
    void clear() noexcept;
    // Forgets the table's last (row, identity) pair.
    void clear_last_object(const Table&) noexcept;
    // Empties the table's slot, to be built again on demand.
    void reset_table_info(size_t table_ndx) noexcept;
    // A table was appended to the group.
    void table_added();

    const Group& m_group;

private:
    mutable std::vector<util::Optional<TableInfo>> m_table_info;
};

// --- Group and table level ---

// The table named `name`, unchanged when it exists, else a new one; in a
// file with identities a class table with its "!OID" column.
TableRef create_table(Group& group, StringData name);

// As create_table with the key column (a search index) and its record in
// the "pk" table (made when missing). `name` must start with "class_".
TableRef create_table_with_primary_key(Group& group, StringData name, DataType pk_type, StringData pk_column_name,
                                       bool nullable = false);

// Appends the indexed "!OID" column; LogicError illegal_combination unless
// the file has identities and the table has no such column.
void add_object_id_column(Table& table);

void erase_table(Group& group, TableInfoCache& cache, StringData name);
void erase_table(Group& group, TableInfoCache& cache, TableRef table);

bool table_has_primary_key(const TableInfoCache& cache, const Table& table);

// --- Object level ---

ObjectID object_id_for_primary_key(StringData key);
ObjectID object_id_for_primary_key(util::Optional<int64_t> key);

// The identity of a row, and the row of an identity (npos when none).
ObjectID object_id_for_row(TableInfoCache& cache, const Table& table, size_t row);
size_t row_for_object_id(TableInfoCache& cache, const Table& table, ObjectID id);
// The same with the table's facts at hand.
size_t row_for_object_id(const TableInfoCache::TableInfo& info, const Table& table, ObjectID id);

// A new object of a table without primary key; its row.
size_t create_object(TableInfoCache& cache, Table& table);
// The object of an identity made elsewhere, in a table without primary key.
size_t create_object(TableInfoCache& cache, Table& table, ObjectID id);
// The same for a caller that has just found no row with `id`: the identity
// column, whose search is a large part of making an object, is not searched
// again.
size_t create_absent_object(TableInfoCache& cache, Table& table, ObjectID id);

// The row of the object with `key`, made when missing.
size_t create_object_with_primary_key(TableInfoCache& cache, Table& table, util::Optional<int64_t> key);
size_t create_object_with_primary_key(TableInfoCache& cache, Table& table, StringData key);

} // namespace sync
} // namespace tessel

#endif // TESSEL_SYNC_OBJECT_HPP
