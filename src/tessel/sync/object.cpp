/*
 * Translates between object identities and table rows, and creates and erases tables and objects
 * so that the instruction replication learns of each change. For each table, TableInfoCache works
 * out once how its objects are identified (no key, integer key or string key) and selects a
 * matching pair of lookup functions. Lookups go through that cached entry, which also remembers
 * the last row and identity found. Functions that change data call the replication's prepare
 * function first and write afterwards. Because the cache does not notice changes by itself,
 * entries must be dropped when tables, columns or rows move.
 */
#include <tessel/sync/object.hpp>

#include <tessel/exceptions.hpp>
#include <tessel/group.hpp>
#include <tessel/group_shared.hpp>
#include <tessel/impl/group_friend.hpp>
#include <tessel/sync/instruction_replication.hpp>
#include <tessel/table.hpp>
#include <tessel/util/assert.hpp>
#include <tessel/util/backtrace.hpp>
#include <tessel/util/sha1.hpp>

#include <cstring>
#include <iomanip>
#include <limits>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <typeinfo>

namespace tessel::sync {

// The column that holds the squeezed identity of a keyless object or the local identity of an
// object with a string key. An integer key serves as the identity itself, so such tables are
// created without this column.
const char object_id_column_name[] = "!OID";
const char array_value_column_name[] = "!ARRAY_VALUE";

namespace {

constexpr std::string_view object_class_prefix = "class_";
// The limit for each half of a keyless object's identity: two halves of 32 bits fit into the one
// 64-bit integer that the column stores.
constexpr uint64_t max_id_half = std::numeric_limits<uint32_t>::max();
// Clears the top bit, so that a local identity derived from a hash is not negative as an int64_t.
constexpr uint64_t local_id_mask = 0x7FFFFFFFFFFFFFFF;

// The extra 1 demands at least one character after the prefix: "class_A" qualifies and "class_"
// alone does not.
bool has_class_prefix(StringData name) noexcept
{
    std::string_view n = name;
    return n.size() >= object_class_prefix.size() + 1 && n.compare(0, object_class_prefix.size(), object_class_prefix) == 0;
}

// Needs a name that has_class_prefix accepts, since a shorter one would make the subtraction wrap
// around. The result, "Person" for "class_Person", points into the argument's characters and lives
// no longer than they do.
StringData object_class_name_of(StringData table_name) noexcept
{
    return StringData(table_name.data() + object_class_prefix.size(), table_name.size() - object_class_prefix.size());
}

// Null when the group has no replication or one of another kind; callers take that to mean that
// objects have no identities and nothing is to be announced.
InstructionReplication* instruction_replication(const Group& group) noexcept
{
    Replication* repl = _impl::GroupFriend::get_alloc(const_cast<Group&>(group)).get_replication();
    if (!repl)
        return nullptr;
    // A cast walks the class tree, and object creation asks once per
    // object; the answer depends on the dynamic type alone, so each thread
    // keeps the last type it cast and where that type's instruction
    // replication sits inside it.
    struct LastCast {
        const std::type_info* type = nullptr;
        std::ptrdiff_t offset = 0;
        bool found = false;
    };
    // One copy per thread, so it needs no lock.
    thread_local LastCast last;
    const std::type_info* type = &typeid(*repl);
    if (last.type != type) {
        auto* instruction_repl = dynamic_cast<InstructionReplication*>(repl);
        last.found = instruction_repl != nullptr;
        // The distance in bytes from the Replication base to the InstructionReplication part. It
        // is the same for every object of one dynamic type, so it can be applied to another object
        // of that type without a cast.
        last.offset = last.found ? reinterpret_cast<char*>(instruction_repl) - reinterpret_cast<char*>(repl) : 0;
        last.type = type;
    }
    if (!last.found)
        return nullptr;
    return reinterpret_cast<InstructionReplication*>(reinterpret_cast<char*>(repl) + last.offset);
}

// For callers that cannot go on without instruction replication; a group lacking it fails the
// assertion.
InstructionReplication& sync_replication(const Group& group) noexcept
{
    InstructionReplication* repl = instruction_replication(group);
    TESSEL_ASSERT(repl);
    return *repl;
}

// A null cell of a nullable integer column reads as 0.
int64_t read_int_cell(const Table& table, size_t col, size_t row)
{
    if (table.is_nullable(col)) {
        util::Optional<int64_t> v = table.get<util::Optional<int64_t>>(col, row);
        return v ? *v : 0;
    }
    return table.get_int(col, row);
}

int64_t read_object_id_cell(const Table& table, size_t col, size_t row)
{
    return read_int_cell(table, col, row);
}

using TableInfo = TableInfoCache::TableInfo;

} // namespace

// One pair of functions per way of identifying objects; get_table_info chooses the pair, and the
// two functions of a pair must be inverses of each other.
struct TableInfoCache::TableInfo::VTable {
    ObjectID (*object_id_for_row)(const TableInfo&, const Table&, size_t row);
    size_t (*find_row)(const TableInfo&, const Table&, ObjectID);
};

namespace {

const TableInfo::VTable TableInfoVTableNoPrimaryKey = {
    [](const TableInfo& info, const Table& table, size_t row) {
        // Without an identity column there is nothing to read, so each row gets the default
        // identity.
        if (info.object_id_index == npos)
            return ObjectID();
        return unsqueeze_object_id(read_object_id_cell(table, info.object_id_index, row));
    },
    [](const TableInfo& info, const Table& table, ObjectID id) -> size_t {
        // A half above 32 bits cannot have been squeezed into the column, so no row can match.
        // Searching anyway could find the row of a different identity.
        if (id.hi > max_id_half || id.lo > max_id_half || info.object_id_index == npos)
            return npos;
        return table.find_first_int(info.object_id_index, squeeze_object_id(id));
    },
};

const TableInfo::VTable TableInfoVTableIntPrimaryKey = {
    [](const TableInfo& info, const Table& table, size_t row) {
        const size_t col = info.primary_key_index;
        // The null test comes first because read_int_cell turns null into 0, which would give the
        // null key the identity of key 0.
        if (info.primary_key_nullable && table.is_null(col, row))
            return null_key_object_id;
        // The key's bits become the low half unchanged: key -1 gives 0xFFFFFFFFFFFFFFFF, and the
        // conversion in the search below turns it back into -1.
        return ObjectID(0, uint64_t(read_int_cell(table, col, row)));
    },
    [](const TableInfo& info, const Table& table, ObjectID id) -> size_t {
        const size_t col = info.primary_key_index;
        if (id.hi == 0)
            return table.find_first_int(col, int64_t(id.lo));
        // Only the null identity names the null key. Received changesets and
        // scripts may name anything, so any other identity finds nothing.
        if (id == null_key_object_id && info.primary_key_nullable)
            return table.find_first<util::Optional<int64_t>>(col, util::none);
        return npos;
    },
};

const TableInfo::VTable TableInfoVTableStringPrimaryKey = {
    [](const TableInfo& info, const Table& table, size_t row) {
        // The identity is computed from the key text each time and not read from the identity
        // column, which holds only a shorter local form.
        return object_id_for_primary_key(table.get_string(info.primary_key_index, row));
    },
    [](const TableInfo& info, const Table& table, ObjectID id) -> size_t {
        const Group* group = table.get_parent_group();
        TESSEL_ASSERT(group);
        ObjectIDProvider& provider = sync_replication(*group);
        // The full identity is 128 bits wide and the column holds 64, so the provider translates
        // it into the local identity used in this table.
        const int64_t local_id = provider.local_id_for_hashed_object_id(table.get_index_in_group(), id);
        if (info.object_id_index == npos)
            return npos;
        return table.find_first_int(info.object_id_index, local_id);
    },
};

} // namespace

// --- Identities ---

ObjectID ObjectID::from_string(StringData text)
{
    auto refuse = [] {
        throw util::ExceptionWithBacktrace<std::invalid_argument>("Invalid object ID");
    };
    std::string_view s = text;
    // The shortest valid text is "{0-0}", five characters long.
    if (s.size() < 5 || s.front() != '{' || s.back() != '}')
        refuse();
    const std::string_view inner = s.substr(1, s.size() - 2);
    // The first dash separates the halves; a second one would fall into the low half and be
    // refused there as a non-hexadecimal character.
    const size_t dash = inner.find('-');
    if (dash == std::string_view::npos)
        refuse();
    auto parse_half = [&](std::string_view part) {
        // Sixteen hexadecimal digits are exactly 64 bits, so the shifts below cannot lose a digit.
        if (part.empty() || part.size() > 16)
            refuse();
        uint64_t v = 0;
        for (char c : part) {
            unsigned d;
            if (c >= '0' && c <= '9')
                d = unsigned(c - '0');
            else if (c >= 'a' && c <= 'f')
                d = unsigned(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                d = unsigned(c - 'A' + 10);
            else
                refuse();
            // Appends one digit of four bits: for "1a" the value goes from 0 to 1 and then to 26.
            v = v << 4 | d;
        }
        return v;
    };
    const uint64_t hi = parse_half(inner.substr(0, dash));
    const uint64_t lo = parse_half(inner.substr(dash + 1));
    return ObjectID(hi, lo);
}

std::ostream& operator<<(std::ostream& os, ObjectID id)
{
    // Each half is padded with zeros to at least four digits and is not cut when longer: halves 1
    // and 0xab print as {0001-00ab}, which from_string reads back.
    os << '{' << std::hex << std::right << std::setw(4) << std::setfill('0') << id.hi << '-' << std::setw(4)
       << std::setfill('0') << id.lo << '}' << std::setfill(' ') << std::setw(0);
    return os;
}

std::string object_id_to_string(ObjectID id)
{
    std::ostringstream os;
    os << id;
    return os.str();
}

ObjectID object_id_for_primary_key(StringData key)
{
    // A null key has a fixed identity of its own, while an empty string is hashed like any other
    // text, so the two stay distinct.
    if (key.is_null())
        return null_key_object_id;
    unsigned char digest[20];
    util::sha1(key.data(), key.size(), digest);
    // Assembles the number byte by byte, lowest first, so the identity is the same whatever the
    // byte order of the machine. Bytes 01 02 followed by six zeros give 0x0201.
    auto read_le = [&](size_t offset) {
        uint64_t v = 0;
        for (size_t i = 0; i < 8; ++i)
            v |= uint64_t(digest[offset + i]) << (8 * i);
        return v;
    };
    // Digest bytes 0 to 7 form the low half and 8 to 15 the high half; the last four are not used.
    return ObjectID(read_le(8), read_le(0));
}

ObjectID object_id_for_primary_key(util::Optional<int64_t> key)
{
    if (!key)
        return null_key_object_id;
    return ObjectID(0, uint64_t(*key));
}

// --- TableInfoCache ---

ObjectID TableInfoCache::TableInfo::object_id_for_row(const Table& table, size_t row) const
{
    return vtable->object_id_for_row(*this, table, row);
}

size_t TableInfoCache::TableInfo::find_row(const Table& table, ObjectID id) const
{
    return vtable->find_row(*this, table, id);
}

TableInfoCache::TableInfoCache(const Group& group)
    : m_group(group)
{
    // A group that is not attached leaves the list empty; get_table_info extends it when needed.
    if (group.is_attached())
        m_table_info.resize(group.size());
}

namespace {

// Called while the delegating constructor gathers its argument, so the stage is checked before the
// group is used.
const Group& group_of_transaction(SharedGroup& sg)
{
    if (sg.get_transact_stage() == SharedGroup::transact_Ready)
        TESSEL_TERMINATE("Assertion failed: the session is in a transaction");
    return _impl::SharedGroupFriend::get_group(sg);
}

} // namespace

TableInfoCache::TableInfoCache(SharedGroup& transaction)
    : TableInfoCache(group_of_transaction(transaction))
{
}

const TableInfo& TableInfoCache::get_table_info(const Table& table) const
{
    return get_table_info(table.get_index_in_group());
}

// Fills the slot of a table on first use and answers from it afterwards. The reference points into
// the list, so it must not be kept across clear, reset_table_info or anything that may grow the
// list.
const TableInfo& TableInfoCache::get_table_info(size_t table_ndx) const
{
    if (!m_group.is_attached() || table_ndx >= m_group.size())
        TESSEL_TERMINATE("Assertion failed: table_ndx < m_group.size()", table_ndx);
    if (m_table_info.size() <= table_ndx)
        m_table_info.resize(table_ndx + 1);
    util::Optional<TableInfo>& slot = m_table_info[table_ndx];
    // A filled slot is not compared with the table again, so a change to its columns or key must
    // be followed by reset_table_info or clear.
    if (slot)
        return *slot;

    Group& group = const_cast<Group&>(m_group);
    const Table& table = *group.get_table_accessor(table_ndx);
    TableInfo info;
    info.name = group.get_table_name(table_ndx);

    size_t pk_col = npos;
    // The "pk" table has no row about itself, so its first column is taken as its key directly.
    if (info.name == "pk") {
        pk_col = table.get_column_index("pk_table");
    }
    else if (const Table* pk = group.get_table_by_name("pk"); pk && has_class_prefix(info.name)) {
        // The layout is checked because the lookup below reads both columns by number.
        if (pk->get_column_count() < 1 || pk->get_column_name(0) != "pk_table")
            TESSEL_TERMINATE("Assertion failed: pk_table column of \"pk\" is column 0");
        if (pk->get_column_count() < 2 || pk->get_column_name(1) != "pk_property")
            TESSEL_TERMINATE("Assertion failed: pk_property column of \"pk\" is column 1");
        // The rows hold class names without the prefix: for "class_Person" the search is for
        // "Person". If no row is found, the table counts as having no primary key.
        const size_t row = pk->find_first_string(0, object_class_name_of(info.name));
        if (row != npos)
            pk_col = table.get_column_index(pk->get_string(1, row));
    }

    size_t oid_col = table.get_column_index(object_id_column_name);
    if (oid_col != npos) {
        // The lookup functions search this column for integers, so its type is a precondition.
        TESSEL_ASSERT(table.get_column_type(oid_col) == type_Int);
        TESSEL_ASSERT(table.has_search_index(oid_col));
    }

    // object_id_index names the column that find_row searches or translates into. For an integer
    // key it is the key column; otherwise it is the identity column, which may be npos.
    if (pk_col == npos) {
        info.vtable = &TableInfoVTableNoPrimaryKey;
        info.object_id_index = oid_col;
    }
    else {
        const DataType type = table.get_column_type(pk_col);
        if (type == type_Int) {
            info.vtable = &TableInfoVTableIntPrimaryKey;
            info.object_id_index = pk_col;
        }
        else if (type == type_String) {
            info.vtable = &TableInfoVTableStringPrimaryKey;
            info.object_id_index = oid_col;
        }
        else {
            TESSEL_TERMINATE("Unsupported PK type.", int(type));
        }
        info.primary_key_index = pk_col;
        info.primary_key_type = type;
        info.primary_key_nullable = table.is_nullable(pk_col);
    }
    slot = info;
    return *slot;
}

void TableInfoCache::clear() noexcept
{
    m_table_info.clear();
}

// Must be called when rows of the table may have moved, because object_id_for_row and
// row_for_object_id answer from the remembered pair without looking at the table.
void TableInfoCache::clear_last_object(const Table& table) noexcept
{
    const size_t ndx = table.get_index_in_group();
    if (ndx < m_table_info.size() && m_table_info[ndx])
        m_table_info[ndx]->clear_last_object();
}

void TableInfoCache::reset_table_info(size_t table_ndx) noexcept
{
    if (table_ndx < m_table_info.size())
        m_table_info[table_ndx] = util::none;
}

void TableInfoCache::table_added()
{
    m_table_info.emplace_back();
}

// --- Group and table level ---

bool has_object_ids(const Group& group)
{
    return instruction_replication(group) != nullptr;
}

bool table_has_primary_key(const TableInfoCache& cache, const Table& table)
{
    // get_table_info sets the index only after finding a key column, so npos means there is none.
    return cache.get_table_info(table).primary_key_index != npos;
}

void add_object_id_column(Table& table)
{
    // A subtable has no index in the group and cannot have identities of its own.
    if (table.get_index_in_group() == npos)
        TESSEL_TERMINATE("Assertion failed: table.is_group_level()");
    const Group* group = table.get_parent_group();
    if (!group || !has_object_ids(*group) || table.get_column_index(object_id_column_name) != npos)
        throw LogicError(LogicError::illegal_combination);
    const size_t col = table.add_column(type_Int, object_id_column_name, false);
    // get_table_info asserts that this index exists, so the column must not be left without it.
    table.add_search_index(col);
}

TableRef create_table(Group& group, StringData name)
{
    if (!group.is_attached())
        throw LogicError(LogicError::detached_accessor);
    // An existing table is returned as it is, and nothing is announced for it.
    if (TableRef table = group.get_table(name))
        return table;
    InstructionReplication* repl = instruction_replication(group);
    // The replication is told before the group changes, so it knows that the table and column
    // added next belong to one class creation.
    if (repl)
        repl->prepare_create_table(name);
    TableRef table = group.add_table(name, true);
    if (repl)
        add_object_id_column(*table);
    return table;
}

TableRef create_table_with_primary_key(Group& group, StringData name, DataType pk_type, StringData pk_column_name,
                                       bool nullable)
{
    if (!group.is_attached())
        throw LogicError(LogicError::detached_accessor);
    // An existing table is returned without comparing its key column with the one asked for.
    if (TableRef table = group.get_table(name))
        return table;
    InstructionReplication* repl = instruction_replication(group);
    if (repl)
        repl->prepare_create_table(name, pk_type, pk_column_name, nullable);

    TableRef table = group.add_table(name, true);
    // An integer key is its own identity and needs no further column. For other keys the identity
    // column comes first, so the key becomes column 1 instead of 0.
    if (repl && pk_type != type_Int)
        add_object_id_column(*table);
    const size_t pk_col = table->add_column(pk_type, pk_column_name, nullable);
    table->add_search_index(pk_col);

    TableRef pk_table = group.get_or_add_table("pk");
    // The order of these two columns matters: get_table_info terminates unless they are columns 0
    // and 1.
    if (pk_table->get_column_count() == 0) {
        pk_table->add_column(type_String, "pk_table");
        pk_table->add_column(type_String, "pk_property");
    }
    if (!pk_table->has_search_index(0))
        pk_table->add_search_index(0);

    // Has to precede object_class_name_of, which removes the prefix without looking for it.
    if (!has_class_prefix(name))
        TESSEL_TERMINATE("Only Object Store tables can have primary keys (must begin with 'class_').");

    const StringData object_type = object_class_name_of(name);
    // A row already present for the class is reused and its key name overwritten, so the class
    // does not get a second row.
    size_t row = pk_table->find_first_string(0, object_type);
    if (row == npos) {
        row = pk_table->add_empty_row();
        row = pk_table->set_string_unique(0, row, object_type);
    }
    pk_table->set_string(1, row, pk_column_name);
    return table;
}

void erase_table(Group& group, TableInfoCache& cache, StringData name)
{
    TableRef table = group.get_table(name);
    TESSEL_ASSERT(table);
    erase_table(group, cache, std::move(table));
}

void erase_table(Group& group, TableInfoCache& cache, TableRef table)
{
    InstructionReplication* repl = instruction_replication(group);
    const std::string name(table->get_name());
    if (repl)
        repl->prepare_erase_table(name);
    // The row in "pk" goes before the table does; if it stayed, a later table of the same name
    // would be taken to have this key. Erasing "pk" itself terminates here, as it counts as keyed
    // but lacks the prefix.
    if (table_has_primary_key(cache, *table)) {
        if (!has_class_prefix(name))
            TESSEL_TERMINATE("Assertion failed: table name begins with \"class_\"");
        if (!group.is_attached())
            throw LogicError(LogicError::detached_accessor);
        TableRef pk = group.get_table("pk");
        TESSEL_ASSERT(pk);
        const size_t row = pk->find_first_string(0, object_class_name_of(name));
        TESSEL_ASSERT(row != npos);
        pk->move_last_over(row);
    }
    // The index is read while the accessor is still valid, since both the removal and the final
    // notice need it.
    const size_t table_ndx = table->get_index_in_group();
    table.reset();
    group.remove_table(table_ndx);
    // The list is addressed by table index, and a removal can change the indices of other tables,
    // so the whole cache is dropped and not just one slot.
    cache.clear();
    if (repl)
        repl->table_erased(table_ndx);
}

// --- Object level ---

ObjectID object_id_for_row(TableInfoCache& cache, const Table& table, size_t row)
{
    const TableInfo& info = cache.get_table_info(table);
    // Repeated questions about one row skip the lookup, which for a string key saves a hash each
    // time.
    if (row == info.last_row)
        return info.last_object_id;
    const ObjectID id = info.object_id_for_row(table, row);
    info.last_row = row;
    info.last_object_id = id;
    return id;
}

size_t row_for_object_id(TableInfoCache& cache, const Table& table, ObjectID id)
{
    return row_for_object_id(cache.get_table_info(table), table, id);
}

size_t row_for_object_id(const TableInfo& info, const Table& table, ObjectID id)
{
    if (id == info.last_object_id)
        return info.last_row;
    const size_t row = info.find_row(table, id);
    // A miss is not remembered: the functions that create objects with a primary key do not update
    // this pair, so a stored miss would hide the new row.
    if (row != npos) {
        info.last_row = row;
        info.last_object_id = id;
    }
    return row;
}

size_t create_object(TableInfoCache& cache, Table& t)
{
    if (table_has_primary_key(cache, t))
        TESSEL_TERMINATE("Assertion failed: !table_has_primary_key(cache, t)");
    // With instruction replication the object gets a newly allocated identity; without it, a bare
    // row is enough.
    if (InstructionReplication* repl = instruction_replication(cache.m_group)) {
        const ObjectID id = repl->allocate_object_id(t.get_index_in_group());
        return create_object(cache, t, id);
    }
    return t.add_empty_row();
}

namespace {

// `searched`: the caller has just found no row with the identity.
size_t make_object(TableInfoCache& cache, Table& t, ObjectID object_id, bool searched)
{
    if (!has_object_ids(cache.m_group))
        TESSEL_TERMINATE("Assertion failed: has_object_ids(cache.m_group)");
    const TableInfo& info = cache.get_table_info(t);
    TESSEL_ASSERT(info.primary_key_index == npos);
    if (object_id.hi > max_id_half)
        TESSEL_TERMINATE("Assertion failed: object_id.hi() <= std::numeric_limits<uint32_t>::max()");
    if (object_id.lo > max_id_half)
        TESSEL_TERMINATE("Assertion failed: object_id.lo() <= std::numeric_limits<uint32_t>::max()");
    TESSEL_ASSERT(info.object_id_index != npos);
    const int64_t squeezed = squeeze_object_id(object_id);
    // The search is skipped when the caller has already made it; otherwise a duplicate identity
    // fails the assertion.
    TESSEL_ASSERT(searched || t.find_first_int(info.object_id_index, squeezed) == npos);
    sync_replication(cache.m_group).prepare_create_object(t, object_id);
    // Row and identity are written in one step, after the announcement, so there is no moment at
    // which the row exists without its identity.
    const size_t row_ndx = t.add_row_with_key(info.object_id_index, squeezed);
    TESSEL_ASSERT(row_ndx < t.size());
    // A new object is usually written next: its row is remembered as if it
    // had been looked up. The row is appended, so no remembered row moves.
    info.last_row = row_ndx;
    info.last_object_id = object_id;
    return row_ndx;
}

} // namespace

// For callers that have not searched; the identity must not be in use in the table.
size_t create_object(TableInfoCache& cache, Table& t, ObjectID object_id)
{
    return make_object(cache, t, object_id, false);
}

// Saves a second search, so the caller must have just found that no row has this identity, with
// nothing added in between.
size_t create_absent_object(TableInfoCache& cache, Table& t, ObjectID object_id)
{
    return make_object(cache, t, object_id, true);
}

size_t create_object_with_primary_key(TableInfoCache& cache, Table& t, util::Optional<int64_t> primary_key)
{
    if (!table_has_primary_key(cache, t))
        TESSEL_TERMINATE("Assertion failed: table_has_primary_key(cache, t)");
    const TableInfo& info = cache.get_table_info(t);
    // An integer call on a string key stands for the null key.
    if (info.primary_key_type == type_String)
        return create_object_with_primary_key(cache, t, StringData());
    TESSEL_ASSERT(info.primary_key_type == type_Int);
    TESSEL_ASSERT(primary_key || info.primary_key_nullable);
    const size_t pk_col = info.primary_key_index;
    // The null key needs a search of its own, because no integer value can stand for it: 0 is a
    // valid key.
    const size_t existing = primary_key ? t.find_first_int(pk_col, *primary_key)
                                        : t.find_first<util::Optional<int64_t>>(pk_col, util::none);
    // Creating an object whose key exists returns its row and announces nothing, so repeated calls
    // are harmless to the data.
    if (existing != npos)
        return existing;
    if (InstructionReplication* repl = instruction_replication(cache.m_group)) {
        if (primary_key)
            repl->prepare_create_object(t, *primary_key);
        else
            repl->prepare_create_object(t, util::none);
    }
    // The key is the identity, so one column is all that has to be filled.
    return t.add_row_with_key(pk_col, primary_key);
}

size_t create_object_with_primary_key(TableInfoCache& cache, Table& t, StringData primary_key)
{
    if (!table_has_primary_key(cache, t))
        TESSEL_TERMINATE("Assertion failed: table_has_primary_key(cache, t)");
    const TableInfo& info = cache.get_table_info(t);
    TESSEL_ASSERT(info.primary_key_type == type_String);
    InstructionReplication* repl = instruction_replication(cache.m_group);
    if (!repl) {
        const size_t row = t.add_empty_row();
        // The row to return is taken from set_string_unique and not from add_empty_row, as the
        // uniqueness step decides which row holds the key.
        return t.set_string_unique(info.primary_key_index, row, primary_key);
    }

    const ObjectID id = object_id_for_primary_key(primary_key);
    // Searches by local identity, so a hit may also be an object with another key, which is
    // settled below.
    const size_t found = info.find_row(t, id);
    int64_t local_id;
    if (found == npos) {
        // Uses the low half without its top bit: 0x8000000000000005 becomes 5.
        local_id = int64_t(id.lo & local_id_mask);
    }
    else {
        // The found row's full identity is recomputed from its key text. If it matches, the object
        // already exists and its row is returned.
        const ObjectID found_id = info.object_id_for_row(t, found);
        if (found_id == id)
            return found;
        // Two keys share the low 63 bits of their identities: the new one
        // is given a local identity of its own.
        const int64_t found_local_id = read_object_id_cell(t, info.object_id_index, found);
        // With low halves 5 and 0x8000000000000005 both objects would be stored as 5. The
        // replication receives both full identities and the local one already taken, and returns
        // another for the new object.
        local_id = repl->allocate_local_id_after_collision(t.get_index_in_group(), id, found_id, found_local_id);
        TESSEL_ASSERT(t.find_first_int(info.object_id_index, local_id) == npos);
    }
    repl->prepare_create_object(t, primary_key);
    // Writes the local identity and the key together with the new row, so a lookup through either
    // column finds a complete object.
    return t.add_row_with_keys(info.object_id_index, local_id, info.primary_key_index, primary_key);
}

} // namespace sync
