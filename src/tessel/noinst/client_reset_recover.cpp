// Recovery of local changes for a client reset: the local changesets the
// server never integrated are replayed onto the downloaded state, adapted to
// what it holds, and the local schema is carried over to it.
#include <tessel/noinst/client_reset.hpp>
#include <tessel/noinst/client_reset_schema.hpp>

#include <tessel/descriptor.hpp>
#include <tessel/group.hpp>
#include <tessel/link_view.hpp>
#include <tessel/sync/changeset.hpp>
#include <tessel/sync/changeset_parser.hpp>
#include <tessel/sync/object.hpp>
#include <tessel/table.hpp>
#include <tessel/util/assert.hpp>
#include <tessel/util/logger.hpp>

#include <algorithm>
#include <map>
#include <string>

namespace tessel::_impl::client_reset {

namespace {

using sync::Instruction;
using sync::InternString;
using sync::ObjectID;

// The state of one replay of local changesets onto the downloaded group.
// Lives for one call of recover_local_changesets; one thread.
class RecoveryState {
public:
    // The logger, group and cache are held by reference and must outlive the replay. The cache has
    // to belong to `group`: key checks, row lookups by identity and object creation go through it,
    // and AddTable, EraseObject and ClearTable reset it after their change.
    RecoveryState(util::Logger& logger, Group& group, sync::TableInfoCache& cache) noexcept
        : m_logger(logger)
        , m_group(group)
        , m_cache(cache)
    {
    }

    // Applies the instructions in order; false at the first that the
    // downloaded schema cannot take.
    bool replay(const sync::Changeset& changeset)
    {
        // String lookups resolve against the buffers of this changeset, so the pointer has to be
        // set before the first instruction is visited.
        m_changeset = &changeset;
        for (const Instruction& instr : changeset) {
            // Calls the operator() overload for the instruction's type. The overloads return
            // nothing: one that cannot go on sets m_failed, which is tested after each
            // instruction, while one whose table, column or object is missing just returns and the
            // replay continues.
            instr.visit(*this);
            if (m_failed)
                return false;
        }
        // A table selection ends with its changeset: until the next one selects a table, its
        // object and column instructions find none and do nothing. The changeset pointer goes too,
        // since the caller destroys the changeset after each round.
        m_selected_table.reset();
        m_changeset = nullptr;
        return true;
    }

    // Sets the table that the object and column instructions after it work on. A class the
    // downloaded group lacks leaves a null reference, and those instructions then return early, so
    // changes to it are dropped without failing.
    void operator()(const Instruction::SelectTable& instr)
    {
        // A list opened by an earlier SelectField belongs to the former selection. Without this,
        // array instructions would still write into it.
        release_containers();
        m_selected_table = table_for_class_name(get_string(instr.table));
    }

    // Opens the list that array instructions work on. Afterwards at most one of m_selected_array
    // and m_selected_link_list is set. Neither is when the table, column, object or a matching
    // link target is missing or the column is no list, and array instructions then do nothing.
    void operator()(const Instruction::SelectField& instr)
    {
        release_containers();
        if (!m_selected_table)
            return;
        const size_t col = column_of(instr.field);
        const size_t row = row_of(instr.object);
        if (col == npos || row == npos)
            return;
        const DataType type = m_selected_table->get_column_type(col);
        if (type == type_LinkList) {
            // Kept beyond this call, because ArraySet and ArrayInsert look up the linked objects
            // in this table.
            m_link_target_table = table_for_class_name(get_string(instr.link_target_table));
            // A list whose target is another class than the changeset's
            // would take rows of the wrong table.
            if (m_link_target_table &&
                m_selected_table->get_link_target(col)->get_name() == m_link_target_table->get_name())
                m_selected_link_list = m_selected_table->get_linklist_mutable(col, row);
        }
        else if (type == type_Table) {
            // A list of primitives is a subtable with one column: the array instructions treat its
            // rows as the elements and column 0 as their value.
            m_selected_array = m_selected_table->get_subtable(col, row);
        }
    }

    // Creates the class table, or accepts an existing one when both sides agree on having a
    // primary key and, if so, on its type, nullability and column name. A disagreement fails the
    // recovery, since the CreateObject instructions that follow depend on that key.
    void operator()(const Instruction::AddTable& instr)
    {
        const std::string name = class_table_name(get_string(instr.table));
        if (TableRef table = m_group.get_table(name)) {
            // Starts true when neither side has a key. If just one side has a key it starts false
            // and the next block is skipped, so a server table keyed by Int does not match a
            // client table without a key.
            bool compatible = !instr.has_primary_key && !sync::table_has_primary_key(m_cache, *table);
            if (instr.has_primary_key && sync::table_has_primary_key(m_cache, *table)) {
                const auto& info = m_cache.get_table_info(*table);
                compatible = info.primary_key_type == instr.primary_key_type &&
                             info.primary_key_nullable == instr.primary_key_nullable &&
                             table->get_column_name(info.primary_key_index) ==
                                 get_string(instr.primary_key_field);
            }
            if (!compatible) {
                m_logger.warn("Table %1 has different types on client and server", name);
                m_failed = true;
            }
            return;
        }
        if (instr.has_primary_key)
            sync::create_table_with_primary_key(m_group, name, instr.primary_key_type,
                                                get_string(instr.primary_key_field), instr.primary_key_nullable);
        else
            sync::create_table(m_group, name);
        // The cache may have learned about the tables as they were before this creation, so it
        // starts afresh.
        m_cache.clear();
    }

    // Refused whatever table is named: the instruction is not even read, and the recovery ends
    // with it.
    void operator()(const Instruction::EraseTable&)
    {
        m_logger.warn("Tables cannot be erased during client reset");
        m_failed = true;
    }

    // In a table without a primary key the object gets a new identity and the old one is recorded.
    // In a keyed table the key decides which object is meant, so one that the server already has
    // counts as the same object, and later instructions change that one.
    void operator()(const Instruction::CreateObject& instr)
    {
        if (!m_selected_table)
            return;
        Table& table = *m_selected_table;
        if (!sync::table_has_primary_key(m_cache, table)) {
            // Example: the client created the object under identity X and here it receives Y, so
            // m_translation maps X to Y under the table's name. A later Set on X passes through
            // row_of, which then looks for Y.
            const size_t row = sync::create_object(m_cache, table);
            m_translation[std::string(table.get_name())][instr.object] =
                sync::object_id_for_row(m_cache, table, row);
            return;
        }
        // A keyed table needs an instruction that brings a key; without one there is nothing to
        // create the object from.
        if (!instr.has_primary_key) {
            m_failed = true;
            return;
        }
        // The identity is used untranslated here, because translations are recorded for tables
        // without a primary key alone.
        if (sync::row_for_object_id(m_cache, table, instr.object) != npos)
            return;
        const auto& info = m_cache.get_table_info(table);
        switch (instr.payload.type) {
            case type_Int:
                // The payload must have the key column's type: an Int key for a table keyed by
                // String ends the recovery, and so does the reverse case below.
                if (info.primary_key_type != type_Int) {
                    m_failed = true;
                    return;
                }
                sync::create_object_with_primary_key(m_cache, table, util::Optional<int64_t>(
                                                                         instr.payload.data.integer));
                return;
            case type_String:
                if (info.primary_key_type != type_String) {
                    m_failed = true;
                    return;
                }
                sync::create_object_with_primary_key(m_cache, table, get_string(instr.payload.data.str));
                return;
            case Instruction::Payload::type_Null:
                // A null key does not fit a key column that cannot hold it.
                if (!info.primary_key_nullable) {
                    m_failed = true;
                    return;
                }
                sync::create_object_with_primary_key(m_cache, table, util::Optional<int64_t>());
                return;
            default:
                return;
        }
    }

    void operator()(const Instruction::EraseObject& instr)
    {
        m_logger.debug("EraseObject, %1", instr.object);
        if (!m_selected_table)
            return;
        const size_t row = row_of(instr.object);
        m_logger.debug("row_ndx = %1", row);
        // An object that is not there needs no erasing, so this is no failure.
        if (row == npos)
            return;
        // The last row takes the place of the erased one: of rows 0 to 4, erasing 1 moves row 4 to
        // 1. A remembered row number may now be wrong, so the cache forgets its last object.
        m_selected_table->move_last_over(row);
        m_cache.clear_last_object(*m_selected_table);
    }

    // Writes one cell if the downloaded column can take the value and leaves it alone otherwise.
    // Nothing here sets m_failed: a missing column or object, another type or a vanished link
    // target costs this one change, and the replay goes on.
    void operator()(const Instruction::Set& instr)
    {
        if (!m_selected_table)
            return;
        Table& table = *m_selected_table;
        const size_t col = column_of(instr.field);
        const size_t row = row_of(instr.object);
        if (col == npos || row == npos)
            return;
        const DataType col_type = table.get_column_type(col);
        const auto& payload = instr.payload;
        // Two kinds of null arrive here. Either one clears a link. In other columns an explicit
        // null is written if the column is nullable, and an implicit one changes nothing.
        if (payload.type == Instruction::Payload::type_Null ||
            payload.type == Instruction::Payload::type_ImplicitNullify) {
            if (col_type == type_Link)
                table.set_link(col, row, npos, false);
            else if (payload.type == Instruction::Payload::type_Null && table.is_nullable(col))
                table.set_null(col, row, instr.is_default);
            return;
        }
        // The cast compares payload type and column type directly, which works because the two
        // null kinds, which are no column types, have returned above.
        if (DataType(payload.type) != col_type)
            return;
        if (col_type == type_Link) {
            TableRef target = table.get_link_target(col);
            // The column must point at the class the client linked to, or the identity would be
            // searched in the wrong table.
            if (target->get_name() != class_table_name(get_string(payload.data.link.target_table)))
                return;
            // The target may itself be an object created locally, so its identity is translated
            // under the target table's name. If no such object exists, the cell keeps the link it
            // had.
            const size_t target_row = target_row_of(*target, payload.data.link.target);
            if (target_row != npos)
                table.set_link(col, row, target_row, instr.is_default);
            return;
        }
        set_value(table, col, row, payload, instr.is_default);
    }

    // Adds to what the downloaded cell holds now instead of writing the client's result: if the
    // server has 10 and the client added 3, the cell becomes 13, whatever value the client started
    // from.
    void operator()(const Instruction::AddInteger& instr)
    {
        if (!m_selected_table)
            return;
        const size_t col = column_of(instr.field);
        if (col == npos)
            return;
        // Checked before the object is looked up, so a column that is not Int fails the recovery
        // even when the object is gone.
        if (m_selected_table->get_column_type(col) != type_Int) {
            m_failed = true;
            return;
        }
        const size_t row = row_of(instr.object);
        if (row != npos)
            m_selected_table->add_int(col, row, instr.value);
    }

    void operator()(const Instruction::InsertSubstring& instr)
    {
        size_t col, row;
        if (!string_cell(instr.object, instr.field, col, row))
            return;
        // The downloaded text can be shorter than the one the client edited. A position equal to
        // the length appends: for "abc", 3 is accepted and 4 is skipped.
        if (m_selected_table->get_string(col, row).size() >= instr.pos)
            m_selected_table->insert_substring(col, row, instr.pos, get_string(instr.value));
    }

    void operator()(const Instruction::EraseSubstring& instr)
    {
        size_t col, row;
        if (!string_cell(instr.object, instr.field, col, row))
            return;
        const size_t size = m_selected_table->get_string(col, row).size();
        // The range has to lie wholly inside the text; one that reaches past the end is skipped,
        // not shortened. With 5 bytes and position 3, a size of 2 passes and 3 does not. Testing
        // the position first keeps the subtraction from wrapping, and subtracting avoids a sum
        // that could overflow.
        if (instr.pos < size && size - instr.pos >= instr.size)
            m_selected_table->remove_substring(col, row, instr.pos, instr.size);
    }

    void operator()(const Instruction::ClearTable&)
    {
        if (!m_selected_table)
            return;
        // Removes every object now in the downloaded table, including those the client did not
        // know of.
        m_selected_table->clear();
        m_cache.clear_last_object(*m_selected_table);
    }

    // Adds the column, or accepts an existing one of the same name that has the same shape. One
    // that differs fails the recovery, whereas a Set with another type skips just that change.
    void operator()(const Instruction::AddColumn& instr)
    {
        if (!m_selected_table)
            return;
        Table& table = *m_selected_table;
        const StringData field = get_string(instr.field);
        const bool is_link = instr.type == type_Link || instr.type == type_LinkList;
        const size_t col = table.get_column_index(field);
        if (col != npos) {
            bool fits;
            // What must agree depends on the kind of column: type and target class for links,
            // element type and nullability for lists, type and nullability otherwise. A nullable
            // Int on the client against a plain Int on the server does not fit.
            if (is_link) {
                const std::string target_name = class_table_name(get_string(instr.link_target_table));
                fits = table.get_column_type(col) == instr.type;
                if (fits) {
                    const StringData name = table.get_link_target(col)->get_name();
                    fits = name == target_name;
                    if (!fits)
                        m_logger.debug("Failed here, target_name = %1, name = %2", target_name, name);
                }
            }
            else if (instr.container_type == sync::ContainerType::Array) {
                // instr.type is the type of the element here, not of the column, which is a
                // type_Table whose descriptor has one column.
                fits = table.get_column_type(col) == type_Table;
                if (fits) {
                    ConstDescriptorRef sub = table.get_subdescriptor(col);
                    fits = sub->get_column_count() == 1 && sub->get_column_type(0) == instr.type &&
                           sub->is_nullable(0) == instr.nullable;
                }
            }
            else {
                fits = table.get_column_type(col) == instr.type && table.is_nullable(col) == instr.nullable;
            }
            if (!fits) {
                m_logger.warn("The column %1 in table %2 has incompatible type between client and server", field,
                              table.get_name());
                m_failed = true;
            }
            return;
        }
        if (is_link) {
            const std::string target_name = class_table_name(get_string(instr.link_target_table));
            m_logger.debug("target_name = %1", target_name);
            // A link column needs its target table in place. If the group has none of that name,
            // the column is left out without failing, and later instructions for it find no column
            // and return.
            if (TableRef target = m_group.get_table(target_name)) {
                m_logger.debug("table_target = %1", target->get_column_count());
                table.add_column_link(instr.type, field, *target, link_Weak);
            }
            return;
        }
        if (instr.container_type == sync::ContainerType::Array) {
            DescriptorRef sub;
            // The descriptor of the new column comes back through `sub`. It is empty, so the
            // element column lands at index 0, where the array instructions expect it. The
            // nullability goes to the element, not to the list column.
            table.add_column(type_Table, field, false, &sub);
            sub->insert_column(sub->get_column_count(), instr.type, sync::array_value_column_name, nullptr,
                               instr.nullable);
            return;
        }
        table.add_column(instr.type, field, instr.nullable);
    }

    // Ends the recovery whatever column is named, as EraseTable does for tables.
    void operator()(const Instruction::EraseColumn&)
    {
        m_failed = true;
    }

    // Overwrites one element of the open list. The index is tested against the list as it stands
    // now, which may be shorter than the client's, and one past the end is skipped.
    void operator()(const Instruction::ArraySet& instr)
    {
        m_logger.debug("ArraySet\n");
        if (m_selected_array) {
            Table& list = *m_selected_array;
            if (instr.ndx >= list.size())
                return;
            // A value of another type than the list's elements is skipped,
            // as Set skips it; so is a null the list cannot hold.
            if (instr.payload.type == Instruction::Payload::type_Null) {
                if (list.is_nullable(0))
                    list.set_null(0, instr.ndx);
                return;
            }
            if (DataType(instr.payload.type) == list.get_column_type(0))
                set_value(list, 0, instr.ndx, instr.payload, false);
            return;
        }
        if (!m_selected_link_list)
            return;
        LinkView& links = *m_selected_link_list;
        m_logger.debug("selected link list, size = %1", links.size());
        m_logger.debug("instr.ndx = %1", instr.ndx);
        // Holds because SelectField opens a link list only after it has found the target table.
        if (!m_link_target_table)
            TESSEL_TERMINATE("Assertion failed: link_target_table");
        if (instr.ndx >= links.size() || instr.payload.type != type_Link)
            return;
        // The target's class needs no check here, as SelectField compared it once for the whole
        // list. If the object is gone, the element keeps its old link.
        const size_t target_row = target_row_of(*m_link_target_table, instr.payload.data.link.target);
        if (target_row != npos)
            links.set(instr.ndx, target_row);
    }

    // An index equal to the list's size appends, and a greater one is skipped. A list of
    // primitives gets an empty row, while a link list takes its target straight from this
    // instruction.
    void operator()(const Instruction::ArrayInsert& instr)
    {
        m_logger.debug("ArrayInsert");
        if (m_selected_array) {
            m_logger.debug("ArrayInsert, array");
            // The value follows in an ArraySet.
            if (instr.ndx <= m_selected_array->size())
                m_selected_array->insert_empty_row(instr.ndx);
            return;
        }
        if (!m_selected_link_list)
            return;
        m_logger.debug("ArrayInsert, linklist");
        LinkView& links = *m_selected_link_list;
        if (instr.ndx > links.size() || instr.payload.type != type_Link || !m_link_target_table)
            return;
        const size_t target_row = target_row_of(*m_link_target_table, instr.payload.data.link.target);
        // Without a target row the list stays as it was, and later indices count the elements it
        // really has.
        if (target_row != npos)
            links.insert(instr.ndx, target_row);
    }

    void operator()(const Instruction::ArrayMove& instr)
    {
        // Testing the greater index covers both: with 4 elements, a move from 1 to 4 is skipped,
        // and an empty list takes no move at all.
        const size_t m = std::max(instr.ndx_1, instr.ndx_2);
        if (m_selected_array) {
            if (m < m_selected_array->size())
                m_selected_array->move_row(instr.ndx_1, instr.ndx_2);
        }
        else if (m_selected_link_list && m < m_selected_link_list->size()) {
            m_selected_link_list->move(instr.ndx_1, instr.ndx_2);
        }
    }

    void operator()(const Instruction::ArraySwap& instr)
    {
        // Both positions must exist, as for a move.
        const size_t m = std::max(instr.ndx_1, instr.ndx_2);
        if (m_selected_array) {
            if (m < m_selected_array->size())
                m_selected_array->swap_rows(instr.ndx_1, instr.ndx_2);
        }
        else if (m_selected_link_list && m < m_selected_link_list->size()) {
            m_selected_link_list->swap(instr.ndx_1, instr.ndx_2);
        }
    }

    void operator()(const Instruction::ArrayErase& instr)
    {
        if (m_selected_array) {
            if (instr.ndx < m_selected_array->size())
                m_selected_array->remove(instr.ndx);
        }
        else if (m_selected_link_list && instr.ndx < m_selected_link_list->size()) {
            m_selected_link_list->remove(instr.ndx);
        }
    }

    void operator()(const Instruction::ArrayClear&)
    {
        // The emptied list stays open, so inserts that follow start again at index 0.
        if (m_selected_array)
            m_selected_array->clear();
        else if (m_selected_link_list)
            m_selected_link_list->clear();
    }

private:
    util::Logger& m_logger;
    Group& m_group;
    sync::TableInfoCache& m_cache;
    // Not owned; set while replay runs, which is when get_string may be called.
    const sync::Changeset* m_changeset = nullptr;
    TableRef m_selected_table;
    TableRef m_selected_array;
    LinkViewRef m_selected_link_list;
    TableRef m_link_target_table;
    // Per table name: the identities that objects created locally without
    // a primary key have in the downloaded group. Lives for the whole run,
    // so later changesets reach those objects.
    std::map<std::string, std::map<ObjectID, ObjectID>> m_translation;
    bool m_failed = false;

    void release_containers() noexcept
    {
        m_selected_array.reset();
        m_selected_link_list.reset();
        m_link_target_table.reset();
    }

    StringData get_string(InternString str) const
    {
        const auto& strings = m_changeset->interned_strings();
        // An interned string is a number into the changeset's table of ranges, and the range
        // points into its buffer. A number outside the table breaks the changeset's own structure
        // and ends the process.
        if (str.value >= strings.size())
            TESSEL_TERMINATE("Assertion failed: string_buffer_range");
        return get_string(strings[str.value]);
    }
    StringData get_string(sync::StringBufferRange range) const
    {
        // The offset is widened to size_t before the addition, so the sum is not cut to a narrower
        // type. A range that ends exactly at the buffer's end passes.
        if (size_t(range.offset) + range.size > m_changeset->string_buffer().size())
            TESSEL_TERMINATE("Assertion failed: string");
        return m_changeset->string_data(range);
    }

    static std::string class_table_name(StringData class_name)
    {
        // Instructions name classes without the prefix that their tables carry: "Person" becomes
        // "class_Person".
        return "class_" + std::string(class_name);
    }
    TableRef table_for_class_name(StringData class_name)
    {
        return m_group.get_table(class_table_name(class_name));
    }

    size_t column_of(InternString field) const
    {
        return m_selected_table->get_column_index(get_string(field));
    }

    // An identity without an entry comes back unchanged. That covers objects with a primary key
    // and those the server sent, so callers need not know which kind they hold.
    ObjectID translate_object_id(StringData table_name, ObjectID id) const
    {
        auto table = m_translation.find(std::string(table_name));
        if (table == m_translation.end())
            return id;
        auto it = table->second.find(id);
        return it == table->second.end() ? id : it->second;
    }
    size_t target_row_of(const Table& table, ObjectID id)
    {
        return sync::row_for_object_id(m_cache, table, translate_object_id(table.get_name(), id));
    }
    // Like column_of, this needs a selected table, which its callers have tested for.
    size_t row_of(ObjectID id)
    {
        return target_row_of(*m_selected_table, id);
    }

    // The string cell of a substring edit; fails the recovery on a column
    // of another type.
    bool string_cell(ObjectID object, InternString field, size_t& col, size_t& row)
    {
        if (!m_selected_table)
            return false;
        col = column_of(field);
        if (col == npos)
            return false;
        // The order matters: a missing column is skipped, a column that is not String fails even
        // if the object is gone, and the row is sought last. `col` and `row` are meaningful only
        // when the result is true.
        if (m_selected_table->get_column_type(col) != type_String) {
            m_failed = true;
            return false;
        }
        row = row_of(object);
        return row != npos;
    }

    // A value of a plain type, which the caller has checked to be the
    // column's type; other payload types are left alone.
    void set_value(Table& table, size_t col, size_t row, const Instruction::Payload& payload, bool is_default)
    {
        const auto& data = payload.data;
        switch (payload.type) {
            case type_Int: table.set_int(col, row, data.integer, is_default); return;
            case type_Bool: table.set_bool(col, row, data.boolean, is_default); return;
            case type_Float: table.set_float(col, row, data.fnum, is_default); return;
            case type_Double: table.set_double(col, row, data.dnum, is_default); return;
            case type_String: table.set_string(col, row, get_string(data.str), is_default); return;
            case type_Binary: {
                // Binary values lie in the changeset's string buffer as text does, so they are
                // fetched the same way and then viewed as bytes.
                const StringData bytes = get_string(data.str);
                table.set_binary(col, row, BinaryData(bytes.data(), bytes.size()), is_default);
                return;
            }
            case type_Timestamp: table.set_timestamp(col, row, data.timestamp, is_default); return;
            default: return;
        }
    }
};

} // namespace

// Replays the local changesets after `client_version`. One RecoveryState serves the whole run
// because a later changeset may edit an object that an earlier one created. On false the group
// keeps what was applied up to the failure; nothing is undone here.
bool recover_local_changesets(const NextLocalChangeset& next, sync::version_type client_version, Group& group,
                              sync::TableInfoCache& cache, util::Logger& logger)
{
    RecoveryState state(logger, group, cache);
    sync::version_type version = client_version;
    // Asks for the version after the last one handled and goes on from the version that came back,
    // so gaps are allowed: from 5 it asks for 6, and if 8 comes back the next request is for 9.
    while (util::Optional<LocalChangeset> local = next(version + 1)) {
        const size_t size = local->changeset.size();
        logger.debug("Local changeset version = %1, size = %2", local->version, size);
        // An empty changeset has nothing to replay, but its version still counts below, or the
        // loop would ask for it again.
        if (size != 0) {
            ChunkedBinaryInputStream in(local->changeset);
            sync::Changeset changeset;
            sync::parse_changeset(in, changeset);
            if (!state.replay(changeset))
                return false;
        }
        version = local->version;
    }
    return true;
}

// Adds to `dst` the class tables and columns it lacks. Nothing is removed, and a column already
// there by name is kept without comparing types. Tables get a pass of their own because a link
// column may point to a table that comes later in `src`.
void recover_schema(Group& src, sync::TableInfoCache& src_cache, Group& dst, util::Logger& logger)
{
    for (size_t i = 0; i < src.size(); ++i) {
        const StringData name = src.get_table_name(i);
        if (!is_class_table(name) || dst.has_table(name))
            continue;
        logger.trace("Recover the table %1", name);
        create_table_like(*src.get_table(i), src_cache, dst);
    }
    for (size_t i = 0; i < src.size(); ++i) {
        const StringData name = src.get_table_name(i);
        if (!is_class_table(name))
            continue;
        TableRef src_table = src.get_table(i);
        // The first pass created the missing tables, so a null here is a broken assumption and not
        // a case to skip.
        TableRef dst_table = dst.get_table(name);
        if (!dst_table)
            TESSEL_TERMINATE("Assertion failed: table_dst");
        for (size_t col = 0; col < src_table->get_column_count(); ++col) {
            const StringData col_name = src_table->get_column_name(col);
            // The identity column belongs to the table's kind of key: one
            // copied into a table with an Int key would be taken for its
            // identities.
            if (col_name == sync::object_id_column_name || dst_table->get_column_index(col_name) != npos)
                continue;
            const DataType type = src_table->get_column_type(col);
            const bool nullable = src_table->is_nullable(col);
            logger.trace("Recover column, table = %1, column name = %2,  type = %3, nullable = %4", name, col_name,
                         int(type), int(nullable));
            if (type == type_Mixed)
                TESSEL_TERMINATE("type_Mixed is unsupported");
            if (type == type_OldDateTime)
                TESSEL_TERMINATE("type_OldDateTime is unsupported");
            add_column_like(*src_table, col, *dst_table, dst);
        }
    }
}

} // namespace tessel::_impl::client_reset
