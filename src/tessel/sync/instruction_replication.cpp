/*
 * Turns the changes a write transaction makes to tables into changeset instructions, next to the
 * log that TrivialReplication keeps. A typical hook lets the base class log the change, asks
 * select_table() whether the table concerns the changeset, and then hands m_encoder an instruction
 * that names objects by id and fields by name. Creating or erasing a table and creating an object
 * take two steps: a prepare_ call announces it, and later hooks check against the announcement and
 * clear it. Encoder, selection and cache are emptied together by reset() when a write transaction
 * starts. initialize() must run before class tables change, since it makes the cache.
 */
#include <tessel/sync/instruction_replication.hpp>

#include <tessel/descriptor.hpp>
#include <tessel/exceptions.hpp>
#include <tessel/group.hpp>
#include <tessel/group_shared.hpp>
#include <tessel/link_view.hpp>
#include <tessel/impl/group_friend.hpp>
#include <tessel/sync/transform.hpp>
#include <tessel/table.hpp>
#include <tessel/util/assert.hpp>

#include <string_view>

namespace tessel::sync {

namespace {

// Marks the tables whose changes go into the changeset; other tables of the group are ignored. The
// instructions carry the class name without this prefix.
constexpr std::string_view replicated_class_prefix = "class_";

// The size test is strict, so the bare prefix is no class table: "class_" has 6 characters and
// fails, "class_A" has 7 and gives the class name "A".
bool is_class_table_name(StringData name) noexcept
{
    std::string_view n = name;
    return n.size() > replicated_class_prefix.size() && n.compare(0, replicated_class_prefix.size(), replicated_class_prefix) == 0;
}

// Expects a name that is_class_table_name() has accepted. With a shorter one the size subtraction
// would wrap around to a huge value.
StringData class_name_of(StringData table_name) noexcept
{
    return StringData(table_name.data() + replicated_class_prefix.size(), table_name.size() - replicated_class_prefix.size());
}

// Being noreturn, it can end a switch case or a check without a return after it. The exception
// leaves whatever was logged or encoded before it in place, so the transaction is not fit to be
// committed after it.
[[noreturn]] void unsupported()
{
    throw TransformError("Unsupported instruction");
}

// A change to one field of an object. The names are interned before `fill`
// adds a string value, which the changeset carries after them.
template <class I, class F>
void encode_field_change(ChangesetEncoder& encoder, TableInfoCache& cache, const Table& table, size_t col_ndx,
                         size_t row_ndx, F fill)
{
    // The table must already be selected, since the instruction names only object and field. The
    // id is read from the row, so the row has to exist and still be at row_ndx. `fill` sets what
    // is particular to the instruction type, and the encoder gets the instruction last, when
    // everything it refers to has been added.
    I instr;
    instr.object = object_id_for_row(cache, table, row_ndx);
    instr.field = encoder.intern_string(table.get_column_name(col_ndx));
    fill(instr);
    encoder(instr);
}

} // namespace

InstructionReplication::InstructionReplication(const std::string& database_path)
    : TrivialReplication(database_path)
{
}

InstructionReplication::~InstructionReplication() noexcept = default;

void InstructionReplication::initialize(SharedGroup& sg)
{
    // May run once per object. The cache is tied to the group of this SharedGroup; until then
    // m_cache is null, which is why reset() and insert_table() test it.
    TESSEL_ASSERT(!m_sg);
    m_sg = &sg;
    m_cache = std::make_unique<TableInfoCache>(_impl::SharedGroupFriend::get_group(sg));
}

void InstructionReplication::start_transaction(TransactionKind kind, version_type current_version)
{
    TrivialReplication::start_transaction(kind, current_version);
    // Other kinds of transaction leave the encoder, the selection and the cache as they are.
    if (kind == trans_Write) {
        reset();
        // A creation or erasure announced by a transaction that then failed
        // and rolled back must not be waited for by the next one.
        m_table_being_created.clear();
        // A leftover name would make insert_column() take the next column for an awaited key, and
        // a leftover object id would fail the assertion in the next prepare_create_object().
        m_table_being_created_primary_key.clear();
        m_table_being_erased.clear();
        m_object_being_created = util::none;
    }
}

void InstructionReplication::reset()
{
    m_encoder.reset();
    // The selection has to go with the instructions. select_table() encodes nothing for a table
    // that is already selected, so an old selection would leave the new changeset without the
    // SelectTable its first instruction depends on.
    unselect_table();
    if (m_cache)
        m_cache->clear();
}

void InstructionReplication::finalize_commit() noexcept
{
    // Only the selection is dropped here. m_encoder is left alone, so this class keeps the
    // committed instructions until the next reset().
    unselect_table();
    TrivialReplication::finalize_commit();
}

void InstructionReplication::abort_transaction() noexcept
{
    // The pending announcements are not cleared here; start_transaction() does that when the next
    // write begins.
    unselect_table();
    TrivialReplication::abort_transaction();
}

// The two fields change together: the remembered behavior means something only while
// m_selected_table points to the table it was worked out for.
void InstructionReplication::unselect_table() noexcept
{
    m_selected_table.reset();
    m_selected_table_behavior = TableBehavior::Ignore;
}

// Sorts a table into one of three kinds. A table with a place in the group is Class or Ignore by
// its name; one without is a subtable and has to be a list of primitive values.
TableBehavior InstructionReplication::get_table_behavior(const Table& table) const
{
    // Answering Ignore keeps the hooks from encoding, while their calls to the base class still
    // take place.
    if (m_short_circuit)
        return TableBehavior::Ignore;
    if (table.get_index_in_group() != npos)
        return is_class_table_name(table.get_name()) ? TableBehavior::Class : TableBehavior::Ignore;
    // A list of values is stored as a subtable with a single column of a fixed name. A subtable of
    // another shape is a broken precondition and stops the program instead of being encoded
    // wrongly.
    TESSEL_ASSERT(table.get_column_count() == 1);
    TESSEL_ASSERT(table.get_column_name(0) == array_value_column_name);
    return TableBehavior::ArrayOfPrimitives;
}

TableBehavior InstructionReplication::select_table(const Table& table)
{
    // Consecutive changes to one table share one selection. Two values set in the same list give
    // SelectTable, SelectField, ArraySet, ArraySet: the second change finds the table selected and
    // adds only its own instruction.
    if (m_selected_table.get() == &table)
        return m_selected_table_behavior;
    TableBehavior behavior = get_table_behavior(table);
    if (behavior == TableBehavior::Class) {
        Instruction::SelectTable instr;
        instr.table = m_encoder.intern_string(class_name_of(table.get_name()));
        TESSEL_ASSERT(!m_short_circuit);
        m_encoder(instr);
    }
    else if (behavior == TableBehavior::ArrayOfPrimitives) {
        // A list of values is addressed as a field of the object that owns
        // it.
        size_t col_ndx = npos;
        // Fills col_ndx with the column of the parent that holds this list; together with the
        // parent row it gives the object and field to address.
        const Table* parent = table.get_parent_table_ptr(&col_ndx);
        TESSEL_ASSERT(parent);
        const size_t parent_row = table.get_parent_row_index();
        // The owning class has to be selected first, because SelectField names an object and a
        // field but no table. The recursive call also makes the parent the remembered selection,
        // which is replaced by the list below.
        const TableBehavior parent_type = select_table(*parent);
        // A list inside an ignored table is ignored as well, so its changes do not turn up without
        // an owner.
        if (parent_type == TableBehavior::Ignore) {
            behavior = TableBehavior::Ignore;
        }
        else {
            TESSEL_ASSERT(parent_type == TableBehavior::Class);
            Instruction::SelectField instr;
            instr.object = object_id_for_row(*m_cache, *parent, parent_row);
            instr.field = m_encoder.intern_string(parent->get_column_name(col_ndx));
            instr.link_target_table = m_encoder.intern_string("");
            m_encoder(instr);
        }
    }
    // An Ignore result is remembered too, so repeated changes to a local table cost one pointer
    // comparison each. After a list has been selected, a change to its owner no longer matches and
    // encodes SelectTable again, which moves the receiver back from the list to the table. The
    // cast is there because the reference type wants a non-const pointer; nothing is modified
    // here.
    m_selected_table.reset(const_cast<Table*>(&table));
    m_selected_table_behavior = behavior;
    return behavior;
}

// Announces a class table without a primary key. AddTable is encoded now, before the table exists;
// insert_table() then checks the name against the announcement and clears it.
void InstructionReplication::prepare_create_table(StringData name)
{
    if (!is_class_table_name(name))
        TESSEL_TERMINATE("Assertion failed: name begins with \"class_\"");
    // Recorded before the test of m_short_circuit, because insert_table() asserts the name of a
    // class table whether or not instructions are encoded.
    m_table_being_created = name;
    m_table_being_created_primary_key.clear();
    if (m_short_circuit)
        return;
    Instruction::AddTable instr;
    instr.table = m_encoder.intern_string(class_name_of(name));
    instr.has_primary_key = false;
    instr.primary_key_field = InternString::npos;
    instr.primary_key_type = DataType(-1);
    instr.primary_key_nullable = false;
    m_encoder(instr);
}

void InstructionReplication::prepare_create_table(StringData name, DataType pk_type, StringData pk_field,
                                                  bool nullable)
{
    // The announcement of a table with a key lasts longer than that of one without. For "class_A"
    // with key "id", AddTable is encoded here with both names, insert_table() leaves the
    // announcement standing, and insert_column() clears it when the column "id" arrives, without
    // an AddColumn for it.
    if (!is_class_table_name(name))
        TESSEL_TERMINATE("Assertion failed: name begins with \"class_\"");
    // A previous table with a key must have received its key column by now, or its announcement
    // would still be standing.
    TESSEL_ASSERT(m_table_being_created.empty());
    TESSEL_ASSERT(m_table_being_created_primary_key.empty());
    m_table_being_created = name;
    m_table_being_created_primary_key = pk_field;
    if (m_short_circuit)
        return;
    Instruction::AddTable instr;
    instr.table = m_encoder.intern_string(class_name_of(name));
    instr.primary_key_field = m_encoder.intern_string(pk_field);
    instr.primary_key_type = pk_type;
    instr.has_primary_key = true;
    instr.primary_key_nullable = nullable;
    m_encoder(instr);
}

void InstructionReplication::prepare_erase_table(StringData name)
{
    if (!is_class_table_name(name))
        TESSEL_TERMINATE("Assertion failed: name begins with \"class_\"");
    // One erasure at a time. Until erase_table() clears the name, clear_table() and erase_column()
    // encode nothing for this table, so the changeset holds one EraseTable and not the steps
    // leading to it.
    TESSEL_ASSERT(m_table_being_erased.empty());
    m_table_being_erased = name;
}

// For changes that make sense only on objects. True means that the table is now selected and an
// instruction may follow; false means that there is nothing to encode. A list of values raises
// TransformError.
bool InstructionReplication::select_class_table(const Table& table)
{
    switch (select_table(table)) {
        case TableBehavior::Class: return true;
        case TableBehavior::ArrayOfPrimitives: unsupported();
        case TableBehavior::Ignore: break;
    }
    return false;
}

void InstructionReplication::emit_create_object(const Table&, ObjectID id, bool has_primary_key,
                                                const Instruction::Payload& payload)
{
    // Holds because the callers get here only after select_class_table() returned true, and
    // get_table_behavior() never answers Class while m_short_circuit is set.
    TESSEL_ASSERT(!m_short_circuit);
    Instruction::CreateObject instr;
    instr.object = id;
    instr.has_primary_key = has_primary_key;
    instr.payload = payload;
    m_encoder(instr);
    // Stays set until the row and its key have been written. insert_empty_rows() requires it for a
    // class table, and complete_key_write() or add_row_with_key() compares it with the identity
    // actually stored and clears it.
    m_object_being_created = id;
}

void InstructionReplication::prepare_create_object(const Table& table, ObjectID id)
{
    if (!select_class_table(table))
        return;
    // The previous object must be complete before another is announced, since only one id can be
    // pending.
    TESSEL_ASSERT(!m_object_being_created);
    // With a primary key the id has to follow from the key, so a caller may not choose one freely.
    if (table_has_primary_key(*m_cache, table))
        unsupported();
    emit_create_object(table, id, false, Instruction::Payload());
}

void InstructionReplication::prepare_create_object(const Table& table, util::None)
{
    if (!select_class_table(table))
        return;
    TESSEL_ASSERT(!m_object_being_created);
    const auto& info = m_cache->get_table_info(table);
    // A null key is accepted for a nullable key column of either type. All such objects have the
    // same fixed id, so there is no value to send and the payload stays empty.
    if (info.primary_key_index == npos || !info.primary_key_nullable)
        unsupported();
    emit_create_object(table, null_key_object_id, true, Instruction::Payload());
}

void InstructionReplication::prepare_create_object(const Table& table, int64_t key)
{
    if (!select_class_table(table))
        return;
    TESSEL_ASSERT(!m_object_being_created);
    const auto& info = m_cache->get_table_info(table);
    if (info.primary_key_index == npos || info.primary_key_type != type_Int)
        unsupported();
    // The id is computed from the key alone. This lets complete_key_write() arrive at the same id
    // later from the value written to the key column.
    emit_create_object(table, object_id_for_primary_key(util::Optional<int64_t>(key)), true,
                       Instruction::Payload(key));
}

void InstructionReplication::prepare_create_object(const Table& table, StringData key)
{
    // Handled before the type check below: a null key carries no string to put in the encoder, and
    // the overload for null checks that the column allows it.
    if (key.is_null()) {
        prepare_create_object(table, util::none);
        return;
    }
    if (!select_class_table(table))
        return;
    TESSEL_ASSERT(!m_object_being_created);
    const auto& info = m_cache->get_table_info(table);
    if (info.primary_key_index == npos || info.primary_key_type != type_String)
        unsupported();
    const ObjectID id = object_id_for_primary_key(key);
    // Names first, then the string value, then the instruction.
    StringBufferRange range = m_encoder.add_string_range(key);
    emit_create_object(table, id, true, Instruction::Payload(range, false));
}

void InstructionReplication::insert_table(size_t table_ndx, size_t prior_num_tables, StringData name)
{
    TrivialReplication::insert_table(table_ndx, prior_num_tables, name);
    // Tables are only appended, so the indexes of the existing ones do not change and the cache
    // needs room for one more, not a fresh start.
    TESSEL_ASSERT(table_ndx == prior_num_tables);
    if (m_cache)
        m_cache->table_added();
    if (is_class_table_name(name)) {
        // A class table that no prepare_create_table() call announced under this name stops here,
        // since its AddTable would be missing from the changeset.
        TESSEL_ASSERT(m_table_being_created == std::string_view(name));
        // Without a key the creation is complete. With one, both names stay for insert_column(),
        // which still has to recognize the key column.
        if (m_table_being_created_primary_key.empty())
            m_table_being_created.clear();
    }
}

void InstructionReplication::erase_table(size_t table_ndx, size_t prior_num_tables)
{
    Group* group = m_sg ? &_impl::SharedGroupFriend::get_group(*m_sg) : nullptr;
    // Checked before the base class logs anything, so a bad index leaves no trace in the log.
    if (!group || !group->is_attached() || table_ndx >= group->size())
        throw LogicError(LogicError::table_index_out_of_range);
    TrivialReplication::erase_table(table_ndx, prior_num_tables);
    // The table is still in the group at this point, so its name can be read.
    StringData name = group->get_table_name(table_ndx);
    if (is_class_table_name(name)) {
        TESSEL_ASSERT(m_table_being_erased == std::string_view(name));
        // Everything goes, not just the facts of this table: the cache is asked by table index,
        // and an erasure can change the index of other tables.
        m_cache->clear();
        if (!m_short_circuit) {
            Instruction::EraseTable instr;
            instr.table = m_encoder.intern_string(class_name_of(name));
            m_encoder(instr);
        }
        m_table_being_erased.clear();
    }
    // Done for ignored tables too. The remembered reference may be to the table that is going
    // away, and select_table() compares later tables with it by address.
    unselect_table();
}

void InstructionReplication::insert_column(const _impl::LoggedDescriptor& desc, size_t col_ndx, DataType type,
                                           StringData name, const LinkTargetInfo& link, bool nullable)
{
    TrivialReplication::insert_column(desc, col_ndx, type, name, link, nullable);
    // Decides which columns are told. The value column inside a list yields an AddColumn on the
    // owning class; the list column itself, the object id column and the key of a table just
    // announced yield nothing; other columns of a class table yield an ordinary AddColumn.
    const Table& root = static_cast<const Table&>(desc.get_root_table());
    if (!desc.is_root()) {
        // The value column of a list of primitive values: the list itself
        // appears as a column of the owning class.
        if (name != array_value_column_name)
            unsupported();
        // Receives the column indexes that lead from the root table to this descriptor. The first
        // one is the list's column in the root table, and its name is the field name to send.
        size_t path[16];
        size_t* first = desc.fill_column_path(path, path + 16);
        TESSEL_ASSERT(first && first != path + 16);
        switch (select_table(root)) {
            // A root that is itself a list of values would mean a list within a list, which has no
            // instruction.
            case TableBehavior::ArrayOfPrimitives: unsupported();
            case TableBehavior::Ignore: return;
            case TableBehavior::Class: break;
        }
        Instruction::AddColumn instr;
        instr.field = m_encoder.intern_string(root.get_column_name(*first));
        instr.link_target_table = InternString::npos;
        instr.type = type;
        instr.container_type = ContainerType::Array;
        instr.nullable = nullable;
        m_encoder(instr);
        return;
    }
    // A list column arrives before the type of its values is known, so it is told later, by the
    // branch above. For a list "tags" of strings, this call is silent and the following one for
    // the value column encodes AddColumn with field "tags", type_String and ContainerType::Array.
    // The cached column positions are dropped already now.
    if (type == type_Table && root.get_index_in_group() != npos) {
        TESSEL_ASSERT(col_ndx > 0);
        if (m_cache)
            m_cache->reset_table_info(root.get_index_in_group());
        return;
    }
    // Comes before the test for an awaited key. Otherwise, in a table announced with a key, this
    // column would be taken for the key column and fail the name assertion.
    if (name == object_id_column_name)
        return;
    // AddTable has already carried the key's name, type and nullability, so the column only ends
    // the announcement. It has to be the first one to reach this point.
    if (!m_table_being_created.empty()) {
        TESSEL_ASSERT(root.get_name() == m_table_being_created);
        TESSEL_ASSERT(name == m_table_being_created_primary_key);
        m_table_being_created.clear();
        m_table_being_created_primary_key.clear();
        return;
    }
    switch (select_table(root)) {
        case TableBehavior::ArrayOfPrimitives: TESSEL_TERMINATE("Unreachable code");
        case TableBehavior::Ignore: return;
        case TableBehavior::Class: break;
    }
    // A changeset names columns, not positions: a column may go anywhere,
    // also before an integer key.
    Instruction::AddColumn instr;
    instr.field = m_encoder.intern_string(name);
    instr.type = type;
    instr.container_type = ContainerType::None;
    if (type == type_Link || type == type_LinkList) {
        // A link can be sent only when its target is a class table, because the target is given by
        // class name.
        const Table& target = static_cast<const Table&>(*link.m_target_table);
        TESSEL_ASSERT(target.get_index_in_group() != npos && is_class_table_name(target.get_name()));
        instr.link_target_table = m_encoder.intern_string(class_name_of(target.get_name()));
        // The `nullable` argument is not used for links: a single link is sent as nullable, a link
        // list as not nullable.
        instr.nullable = type == type_Link;
    }
    else {
        instr.link_target_table = InternString::npos;
        instr.nullable = nullable;
    }
    m_encoder(instr);
    // The cached facts include column positions. If the key is column 1 and a column goes in
    // before it, the key becomes column 2, so the facts have to be looked up again.
    m_cache->reset_table_info(root.get_index_in_group());
}

void InstructionReplication::complete_key_write(ObjectID key_id)
{
    // Ends the creation of an object when its key is written. CreateObject has carried the key, so
    // no further instruction is needed. A key write with no announced object raises an exception,
    // and one with a key other than the announced one fails the assertion.
    if (!m_object_being_created)
        throw util::BadOptionalAccess("bad optional access");
    TESSEL_ASSERT(key_id == *m_object_being_created);
    m_object_being_created = util::none;
}

void InstructionReplication::set_int(const _impl::LoggedTable& t, size_t col_ndx, size_t row_ndx, int64_t value,
                                     _impl::Instruction variant)
{
    TrivialReplication::set_int(t, col_ndx, row_ndx, value, variant);
    const Table& table = static_cast<const Table&>(t);
    // A unique write is how the table layer stores a primary key. It must not go on to
    // emit_value(), which would send the key as an ordinary Set.
    if (variant == _impl::instr_SetUnique) {
        if (select_class_table(table))
            complete_key_write(object_id_for_primary_key(util::Optional<int64_t>(value)));
        return;
    }
    emit_value(table, col_ndx, row_ndx, Instruction::Payload(value), variant);
}

void InstructionReplication::set_string(const _impl::LoggedTable& t, size_t col_ndx, size_t row_ndx,
                                        StringData value, _impl::Instruction variant)
{
    TrivialReplication::set_string(t, col_ndx, row_ndx, value, variant);
    const Table& table = static_cast<const Table&>(t);
    if (value.is_null()) {
        // The base logged it as a null write; only the sync side is left.
        set_null_sync(table, col_ndx, row_ndx, variant);
        return;
    }
    if (variant == _impl::instr_SetUnique) {
        if (select_class_table(table))
            complete_key_write(object_id_for_primary_key(value));
        return;
    }
    // The string is passed as a pointer and not yet as a payload: emit_value() adds it to the
    // encoder only after the names have been interned.
    emit_value(table, col_ndx, row_ndx, Instruction::Payload(), variant, &value);
}

void InstructionReplication::set_null(const _impl::LoggedTable& t, size_t col_ndx, size_t row_ndx,
                                      _impl::Instruction variant)
{
    TrivialReplication::set_null(t, col_ndx, row_ndx, variant);
    set_null_sync(static_cast<const Table&>(t), col_ndx, row_ndx, variant);
}

void InstructionReplication::set_null_sync(const Table& table, size_t col_ndx, size_t row_ndx,
                                           _impl::Instruction variant)
{
    // Does not call the base class, so set_null(), set_string() and set_binary() can share it,
    // each having logged the change once. A unique null write completes an object announced with a
    // null key.
    if (variant == _impl::instr_SetUnique) {
        if (select_class_table(table))
            complete_key_write(null_key_object_id);
        return;
    }
    emit_value(table, col_ndx, row_ndx, Instruction::Payload(), variant);
}

void InstructionReplication::insert_empty_rows(const _impl::LoggedTable& t, size_t row_ndx, size_t num_rows,
                                               size_t prior_num_rows)
{
    TrivialReplication::insert_empty_rows(t, row_ndx, num_rows, prior_num_rows);
    // One row at a time, as one announced object or one list element stands behind it.
    TESSEL_ASSERT(num_rows == 1);
    const Table& table = static_cast<const Table&>(t);
    switch (select_table(table)) {
        // CreateObject was encoded when the object was announced, so the row adds nothing; a row
        // without an announcement would be an object missing from the changeset.
        case TableBehavior::Class: TESSEL_ASSERT(m_object_being_created); break;
        case TableBehavior::ArrayOfPrimitives: {
            if (table.get_column_name(0) != array_value_column_name)
                unsupported();
            // Carries the position and the size before the insertion: a row put at 2 in a list of
            // 5 gives ndx 2 and prior_size 5. No payload is set here; a value written to the row
            // afterwards is encoded as an ArraySet.
            Instruction::ArrayInsert instr;
            instr.ndx = uint32_t(row_ndx);
            instr.prior_size = uint32_t(prior_num_rows);
            m_encoder(instr);
            break;
        }
        case TableBehavior::Ignore: break;
    }
}

void InstructionReplication::add_row_with_key(const _impl::LoggedTable& t, size_t row_ndx, size_t prior_num_rows,
                                              size_t key_col_ndx, int64_t key)
{
    TrivialReplication::add_row_with_key(t, row_ndx, prior_num_rows, key_col_ndx, key);
    const Table& table = static_cast<const Table&>(t);
    TableBehavior behavior = select_table(table);
    if (behavior == TableBehavior::ArrayOfPrimitives)
        unsupported();
    // Without a pending object there is nothing to complete.
    if (behavior != TableBehavior::Class || !m_object_being_created)
        return;
    const auto& info = m_cache->get_table_info(table);
    // In a table with a string key, this call does not write the key. The object stays pending
    // until set_string() or set_null() stores the key with a unique write.
    if (info.primary_key_type == type_String)
        return;
    // The row can already be read here, and its identity must be the announced one before the
    // creation counts as complete.
    TESSEL_ASSERT(object_id_for_row(*m_cache, table, row_ndx) == m_object_being_created);
    m_object_being_created = util::none;
}

void InstructionReplication::erase_rows(const _impl::LoggedTable& t, size_t row_ndx, size_t num_rows,
                                        size_t prior_num_rows, bool unordered)
{
    TESSEL_ASSERT(num_rows == 1);
    TrivialReplication::erase_rows(t, row_ndx, num_rows, prior_num_rows, unordered);
    const Table& table = static_cast<const Table&>(t);
    // Tests the name directly instead of calling select_table(), which answers Ignore while
    // m_short_circuit is set. The local id has to be released in that case too.
    if (table.get_index_in_group() != npos && is_class_table_name(table.get_name())) {
        // In this mode the hooks do not reach the branches that drop the cached last object after
        // a row has moved or gone. It is dropped here, before the id is read, so that a stale pair
        // cannot give the id of another object.
        if (m_short_circuit)
            m_cache->clear_last_object(table);
        // The row still exists: its identity can be read.
        ObjectID id = object_id_for_row(*m_cache, table, row_ndx);
        free_local_id_after_collision(table.get_index_in_group(), id);
    }
    switch (select_table(table)) {
        case TableBehavior::ArrayOfPrimitives: {
            // An unordered erasure need not keep the remaining rows in order. That is no matter
            // for objects, which are named by id, but ArrayErase has no way to tell a receiver
            // that a list was rearranged.
            if (unordered)
                unsupported();
            m_encoder(Instruction::ArrayErase{uint32_t(row_ndx), uint32_t(prior_num_rows), false});
            break;
        }
        case TableBehavior::Class: {
            Instruction::EraseObject instr;
            instr.object = object_id_for_row(*m_cache, table, row_ndx);
            m_encoder(instr);
            // After the id has been read and encoded: from now on the row index may stand for
            // another object, or for none.
            m_cache->clear_last_object(table);
            break;
        }
        case TableBehavior::Ignore: break;
    }
}

// Row moves change which object a row index names: the cached pair goes.
void InstructionReplication::reorder_rows(const Table& table, const Instruction& list_change)
{
    // The caller builds the list instruction before the kind of table is known, and it is used
    // only for a list of values. For a class table the order of rows is not sent at all, as
    // instructions name objects by id.
    switch (select_table(table)) {
        case TableBehavior::ArrayOfPrimitives: m_encoder(list_change); break;
        case TableBehavior::Class: m_cache->clear_last_object(table); break;
        case TableBehavior::Ignore: break;
    }
}

void InstructionReplication::swap_rows(const _impl::LoggedTable& t, size_t row_ndx_1, size_t row_ndx_2)
{
    TrivialReplication::swap_rows(t, row_ndx_1, row_ndx_2);
    const Table& table = static_cast<const Table&>(t);
    reorder_rows(table, Instruction::ArraySwap{uint32_t(row_ndx_1), uint32_t(row_ndx_2)});
}

void InstructionReplication::move_row(const _impl::LoggedTable& t, size_t from_ndx, size_t to_ndx)
{
    TrivialReplication::move_row(t, from_ndx, to_ndx);
    const Table& table = static_cast<const Table&>(t);
    reorder_rows(table, Instruction::ArrayMove{uint32_t(from_ndx), uint32_t(to_ndx)});
}

void InstructionReplication::clear_table(const _impl::LoggedTable& t, size_t prior_num_rows)
{
    TrivialReplication::clear_table(t, prior_num_rows);
    const Table& table = static_cast<const Table&>(t);
    // A table being erased is cleared first; only its erasure is told.
    if (!m_table_being_erased.empty() && table.get_index_in_group() != npos &&
        m_table_being_erased == std::string_view(table.get_name())) {
        // Returns before select_table(), so not even a SelectTable is encoded for the table. The
        // rows are going, so the cached object must not outlive them.
        m_cache->clear_last_object(table);
        return;
    }
    switch (select_table(table)) {
        case TableBehavior::ArrayOfPrimitives:
            m_encoder(Instruction::ArrayClear{uint32_t(prior_num_rows)});
            break;
        case TableBehavior::Class:
            m_cache->clear_last_object(table);
            // Names no table: it applies to the one select_table() has just made current.
            m_encoder(Instruction::ClearTable{});
            break;
        case TableBehavior::Ignore: break;
    }
}


// --- Changes the changeset format cannot express ---

void InstructionReplication::rename_table(size_t, StringData)
{
    // Here and in the other hooks of this group the exception comes before any call to the base
    // class, so the refused change is not logged either. The refusal does not depend on the table,
    // so it holds for tables outside the changeset as well.
    unsupported();
}

void InstructionReplication::rename_column(const _impl::LoggedDescriptor&, size_t, StringData)
{
    unsupported();
}

void InstructionReplication::set_olddatetime(const _impl::LoggedTable&, size_t, size_t, OldDateTime,
                                             _impl::Instruction)
{
    unsupported();
}

void InstructionReplication::set_table(const _impl::LoggedTable&, size_t, size_t, _impl::Instruction)
{
    unsupported();
}

void InstructionReplication::set_mixed(const _impl::LoggedTable&, size_t, size_t, const Mixed&, _impl::Instruction)
{
    unsupported();
}

void InstructionReplication::link_list_set_all(const _impl::LoggedLinkView&, const size_t*, size_t)
{
    unsupported();
}

void InstructionReplication::merge_rows(const _impl::LoggedTable&, size_t, size_t)
{
    unsupported();
}

void InstructionReplication::set_link_type(const _impl::LoggedTable&, size_t, LinkType)
{
    unsupported();
}

// --- Columns ---

void InstructionReplication::erase_column(const _impl::LoggedDescriptor& d, size_t col_ndx)
{
    TrivialReplication::erase_column(d, col_ndx);
    // Only columns of a table itself can be erased, not the value column inside a list.
    TESSEL_ASSERT(d.is_root());
    const Table& table = static_cast<const Table&>(d.get_root_table());
    // A table being erased loses its columns first; only its erasure is
    // told.
    if (!m_table_being_erased.empty() && table.get_index_in_group() != npos &&
        m_table_being_erased == std::string_view(table.get_name()))
        return;
    if (!select_class_table(table))
        return;
    const auto& info = m_cache->get_table_info(table);
    // The key and the object id column carry the identity of the rows and must stay. For a table
    // without a key, primary_key_index is npos and matches no column.
    TESSEL_ASSERT(col_ndx != info.primary_key_index);
    TESSEL_ASSERT(col_ndx != info.object_id_index);
    Instruction::EraseColumn instr;
    instr.field = m_encoder.intern_string(table.get_column_name(col_ndx));
    m_encoder(instr);
    // After the name has been read: columns behind the erased one move down, so the cached
    // positions no longer hold.
    m_cache->reset_table_info(table.get_index_in_group());
}

void InstructionReplication::add_search_index(const _impl::LoggedDescriptor& d, size_t col_ndx)
{
    // Search indexes and the optimization below concern only how this file stores its data. They
    // go to the base log and add nothing to the changeset.
    TrivialReplication::add_search_index(d, col_ndx);
}

void InstructionReplication::remove_search_index(const _impl::LoggedDescriptor& d, size_t col_ndx)
{
    const Descriptor& desc = static_cast<const Descriptor&>(d);
    // The object id column has to keep its index. The check comes before the base class logs the
    // removal.
    TESSEL_ASSERT(desc.get_column_name(col_ndx) != object_id_column_name);
    TrivialReplication::remove_search_index(d, col_ndx);
}

void InstructionReplication::optimize_table(const _impl::LoggedTable& t)
{
    TrivialReplication::optimize_table(t);
}

// --- Cells ---

void InstructionReplication::emit_value(const Table& table, size_t col_ndx, size_t row_ndx,
                                        Instruction::Payload payload, _impl::Instruction variant,
                                        const StringData* bytes, bool is_binary, size_t link_target_row)
{
    // The value comes in one of three ways: ready in `payload`, as `bytes` still to be added to
    // the encoder, or as the row of a link target. Unique writes are dealt with by the callers
    // through complete_key_write() and must not arrive here.
    TESSEL_ASSERT(variant != _impl::instr_SetUnique);
    switch (select_table(table)) {
        case TableBehavior::Ignore: return;
        case TableBehavior::ArrayOfPrimitives: {
            // A list of values has just its value column, and links are kept in link lists, which
            // have hooks of their own.
            if (table.get_column_name(col_ndx) != array_value_column_name)
                unsupported();
            if (link_target_row != npos)
                unsupported();
            Instruction::ArraySet instr;
            if (bytes)
                payload = Instruction::Payload(m_encoder.add_string_range(*bytes), is_binary);
            instr.payload = payload;
            instr.ndx = uint32_t(row_ndx);
            // Setting a value leaves the size as it was, so the current size is also the size
            // before the change.
            instr.prior_size = uint32_t(table.size());
            m_encoder(instr);
            return;
        }
        case TableBehavior::Class: break;
    }
    // The target's class name is interned and its id read before the instruction for this field is
    // put together. With npos the payload given by the caller stands, which for a link is the
    // empty one.
    if (link_target_row != npos) {
        const Table* target = table.get_link_target_table_ptr(col_ndx);
        payload = link_payload(*target, link_target_row);
    }
    encode_field_change<Instruction::Set>(m_encoder, *m_cache, table, col_ndx, row_ndx, [&](auto& instr) {
        // Tells a default value, filled in when an object is made, from a value set on purpose.
        instr.is_default = variant == _impl::instr_SetDefault;
        if (bytes)
            payload = Instruction::Payload(m_encoder.add_string_range(*bytes), is_binary);
        instr.payload = payload;
    });
}

Instruction::Payload InstructionReplication::link_payload(const Table& target, size_t target_row)
{
    TESSEL_ASSERT(target.get_index_in_group() != npos && is_class_table_name(target.get_name()));
    Instruction::Payload::Link link;
    // The link is sent as class name and object id. A row index would not do, as it can change
    // when rows are moved or erased.
    link.target_table = m_encoder.intern_string(class_name_of(target.get_name()));
    link.target = object_id_for_row(*m_cache, target, target_row);
    return Instruction::Payload(link);
}

void InstructionReplication::add_int(const _impl::LoggedTable& t, size_t col_ndx, size_t row_ndx, int64_t value)
{
    TrivialReplication::add_int(t, col_ndx, row_ndx, value);
    const Table& table = static_cast<const Table&>(t);
    if (!select_class_table(table))
        return;
    const auto& info = m_cache->get_table_info(table);
    // Adding to the key or the object id would change which object the row is, so both columns are
    // barred.
    TESSEL_ASSERT(col_ndx != info.primary_key_index);
    TESSEL_ASSERT(col_ndx != info.object_id_index);
    // Sends the amount and not the result: adding 5 to a field that holds 10 sends 5, not 15.
    encode_field_change<Instruction::AddInteger>(m_encoder, *m_cache, table, col_ndx, row_ndx, [&](auto& instr) {
        instr.value = value;
    });
}

void InstructionReplication::set_bool(const _impl::LoggedTable& t, size_t col_ndx, size_t row_ndx, bool value,
                                      _impl::Instruction variant)
{
    // This type and the float and double below are not used for keys: a unique write of one would
    // fail the assertion in emit_value(). The payload takes its type from the C++ type of the
    // argument.
    TrivialReplication::set_bool(t, col_ndx, row_ndx, value, variant);
    emit_value(static_cast<const Table&>(t), col_ndx, row_ndx, Instruction::Payload(value), variant);
}

void InstructionReplication::set_float(const _impl::LoggedTable& t, size_t col_ndx, size_t row_ndx, float value,
                                       _impl::Instruction variant)
{
    TrivialReplication::set_float(t, col_ndx, row_ndx, value, variant);
    emit_value(static_cast<const Table&>(t), col_ndx, row_ndx, Instruction::Payload(value), variant);
}

void InstructionReplication::set_double(const _impl::LoggedTable& t, size_t col_ndx, size_t row_ndx, double value,
                                        _impl::Instruction variant)
{
    TrivialReplication::set_double(t, col_ndx, row_ndx, value, variant);
    emit_value(static_cast<const Table&>(t), col_ndx, row_ndx, Instruction::Payload(value), variant);
}

void InstructionReplication::set_binary(const _impl::LoggedTable& t, size_t col_ndx, size_t row_ndx,
                                        BinaryData value, _impl::Instruction variant)
{
    TrivialReplication::set_binary(t, col_ndx, row_ndx, value, variant);
    const Table& table = static_cast<const Table&>(t);
    // Only a null value takes this way. An empty value that is not null goes on as binary data of
    // size 0, so the two stay distinct in the changeset.
    if (value.is_null()) {
        set_null_sync(table, col_ndx, row_ndx, variant);
        return;
    }
    // StringData serves here just to carry pointer and size to emit_value(); the last argument
    // there marks the payload as binary.
    StringData bytes(value.data(), value.size());
    emit_value(table, col_ndx, row_ndx, Instruction::Payload(), variant, &bytes, true);
}

void InstructionReplication::set_timestamp(const _impl::LoggedTable& t, size_t col_ndx, size_t row_ndx,
                                           Timestamp value, _impl::Instruction variant)
{
    TrivialReplication::set_timestamp(t, col_ndx, row_ndx, value, variant);
    const Table& table = static_cast<const Table&>(t);
    if (value.is_null())
        emit_value(table, col_ndx, row_ndx, Instruction::Payload(), variant);
    else
        emit_value(table, col_ndx, row_ndx, Instruction::Payload(value), variant);
}

void InstructionReplication::set_link(const _impl::LoggedTable& t, size_t col_ndx, size_t row_ndx,
                                      size_t target_row_ndx, _impl::Instruction variant)
{
    TrivialReplication::set_link(t, col_ndx, row_ndx, target_row_ndx, variant);
    // A target of npos means no link. emit_value() then keeps the empty payload and sends a Set to
    // null.
    emit_value(static_cast<const Table&>(t), col_ndx, row_ndx, Instruction::Payload(), variant, nullptr, false,
               target_row_ndx);
}

void InstructionReplication::nullify_link(const _impl::LoggedTable& t, size_t col_ndx, size_t row_ndx)
{
    TrivialReplication::nullify_link(t, col_ndx, row_ndx);
    const Table& table = static_cast<const Table&>(t);
    if (!select_class_table(table))
        return;
    encode_field_change<Instruction::Set>(m_encoder, *m_cache, table, col_ndx, row_ndx, [](auto& instr) {
        // A type of its own, so that a link nullified by the table layer can be told from a null
        // that set_link() was asked to write.
        instr.payload.type = Instruction::Payload::type_ImplicitNullify;
        instr.is_default = false;
    });
}

void InstructionReplication::insert_substring(const _impl::LoggedTable& t, size_t col_ndx, size_t row_ndx,
                                              size_t pos, StringData value)
{
    TrivialReplication::insert_substring(t, col_ndx, row_ndx, pos, value);
    const Table& table = static_cast<const Table&>(t);
    if (select_table(table) != TableBehavior::Class)
        return;
    encode_field_change<Instruction::InsertSubstring>(m_encoder, *m_cache, table, col_ndx, row_ndx, [&](auto& instr) {
        // Runs inside `fill`, after the field name has been interned. Only the inserted text and
        // its position are sent, not the whole string.
        instr.value = m_encoder.add_string_range(value);
        instr.pos = uint32_t(pos);
    });
}

void InstructionReplication::erase_substring(const _impl::LoggedTable& t, size_t col_ndx, size_t row_ndx,
                                             size_t pos, size_t size)
{
    TrivialReplication::erase_substring(t, col_ndx, row_ndx, pos, size);
    const Table& table = static_cast<const Table&>(t);
    if (select_table(table) != TableBehavior::Class)
        return;
    encode_field_change<Instruction::EraseSubstring>(m_encoder, *m_cache, table, col_ndx, row_ndx, [&](auto& instr) {
        // Position and length are enough, as the receiver holds the text itself: removing 2
        // characters from position 3 sends pos 3 and size 2.
        instr.pos = uint32_t(pos);
        instr.size = uint32_t(size);
    });
}

// --- Link lists ---

// Every list instruction names its list again: the receiver need not track
// which list a previous instruction addressed.
bool InstructionReplication::select_link_list(const _impl::LoggedLinkView& l)
{
    const LinkView& list = static_cast<const LinkView&>(l);
    const Table& origin = list.get_origin_table();
    // The origin table has to be current before SelectField, which names no table.
    // m_selected_table stays at the origin table and not at the list, so a following change to the
    // object itself needs no new selection.
    if (select_table(origin) != TableBehavior::Class)
        return false;
    const Table& target = list.get_target_table();
    TESSEL_ASSERT(target.get_index_in_group() != npos && is_class_table_name(target.get_name()));
    Instruction::SelectField instr;
    instr.field = m_encoder.intern_string(origin.get_column_name(list.get_origin_column_index()));
    instr.object = object_id_for_row(*m_cache, origin, list.get_origin_row_index());
    instr.link_target_table = m_encoder.intern_string(class_name_of(target.get_name()));
    m_encoder(instr);
    return true;
}

void InstructionReplication::link_list_set(const _impl::LoggedLinkView& l, size_t link_ndx, size_t target_row_ndx)
{
    TrivialReplication::link_list_set(l, link_ndx, target_row_ndx);
    if (!select_link_list(l))
        return;
    const LinkView& list = static_cast<const LinkView&>(l);
    // link_payload() interns the class name of the target while the argument is being built, so
    // the name is in the encoder before the instruction that refers to it.
    m_encoder(Instruction::ArraySet{link_payload(list.get_target_table(), target_row_ndx), uint32_t(link_ndx),
                                       uint32_t(list.size())});
}

void InstructionReplication::link_list_insert(const _impl::LoggedLinkView& l, size_t link_ndx,
                                              size_t target_row_ndx)
{
    TrivialReplication::link_list_insert(l, link_ndx, target_row_ndx);
    if (!select_link_list(l))
        return;
    const LinkView& list = static_cast<const LinkView&>(l);
    // The list already contains the new link here, so one is taken off to get the size before the
    // insertion: after a third link has gone in, size() is 3 and 2 is sent.
    m_encoder(Instruction::ArrayInsert{link_payload(list.get_target_table(), target_row_ndx), uint32_t(link_ndx),
                                          uint32_t(list.size() - 1)});
}

void InstructionReplication::link_list_move(const _impl::LoggedLinkView& l, size_t from_link_ndx,
                                            size_t to_link_ndx)
{
    TrivialReplication::link_list_move(l, from_link_ndx, to_link_ndx);
    if (!select_link_list(l))
        return;
    m_encoder(Instruction::ArrayMove{uint32_t(from_link_ndx), uint32_t(to_link_ndx)});
}

void InstructionReplication::link_list_swap(const _impl::LoggedLinkView& l, size_t link_ndx_1, size_t link_ndx_2)
{
    TrivialReplication::link_list_swap(l, link_ndx_1, link_ndx_2);
    if (!select_link_list(l))
        return;
    // A swap is symmetric, and receivers accept only the smaller index
    // first.
    if (link_ndx_2 < link_ndx_1)
        std::swap(link_ndx_1, link_ndx_2);
    // The exchange affects only the instruction, as the base class has logged the indexes as
    // given. Swapping 5 and 2 is sent as ArraySwap{2, 5}.
    m_encoder(Instruction::ArraySwap{uint32_t(link_ndx_1), uint32_t(link_ndx_2)});
}

void InstructionReplication::link_list_erase(const _impl::LoggedLinkView& l, size_t link_ndx)
{
    TrivialReplication::link_list_erase(l, link_ndx);
    if (!select_link_list(l))
        return;
    // No subtraction as in link_list_insert(): the size is passed where erase_rows() passes
    // prior_num_rows, the size before the erasure.
    m_encoder(Instruction::ArrayErase{uint32_t(link_ndx), uint32_t(l.size()), false});
}

void InstructionReplication::link_list_nullify(const _impl::LoggedLinkView& l, size_t link_ndx)
{
    TrivialReplication::link_list_nullify(l, link_ndx);
    if (!select_link_list(l))
        return;
    // The last member is the one difference from link_list_erase(): true marks a link dropped by
    // the table layer, not one erased from the list by a caller.
    m_encoder(Instruction::ArrayErase{uint32_t(link_ndx), uint32_t(l.size()), true});
}

void InstructionReplication::link_list_clear(const _impl::LoggedLinkView& l)
{
    TrivialReplication::link_list_clear(l);
    if (!select_link_list(l))
        return;
    // Like the clearing of a list of values, this sends the number of elements the list had.
    m_encoder(Instruction::ArrayClear{uint32_t(l.size())});
}

} // namespace tessel::sync
