#include <tessel/sync/instruction_replication.hpp>

#include <tessel/descriptor.hpp>
#include <tessel/exceptions.hpp>
#include <tessel/group.hpp>
#include <tessel/group_shared.hpp>
#include <tessel/impl/group_friend.hpp>
#include <tessel/sync/transform.hpp>
#include <tessel/table.hpp>
#include <tessel/util/assert.hpp>

#include <string_view>

namespace tessel::sync {

namespace {

constexpr std::string_view class_prefix = "class_";

bool is_class_table_name(StringData name) noexcept
{
    std::string_view n = name;
    return n.size() > class_prefix.size() && n.compare(0, class_prefix.size(), class_prefix) == 0;
}

StringData class_name_of(StringData table_name) noexcept
{
    return StringData(table_name.data() + class_prefix.size(), table_name.size() - class_prefix.size());
}

[[noreturn]] void unsupported()
{
    throw TransformError("Unsupported instruction");
}

} // namespace

InstructionReplication::InstructionReplication(const std::string& database_path)
    : TrivialReplication(database_path)
{
}

InstructionReplication::~InstructionReplication() noexcept = default;

void InstructionReplication::initialize(SharedGroup& sg)
{
    TESSEL_ASSERT(!m_sg);
    m_sg = &sg;
    m_cache = std::make_unique<TableInfoCache>(_impl::SharedGroupFriend::get_group(sg));
}

void InstructionReplication::start_transaction(TransactionKind kind, version_type current_version)
{
    TrivialReplication::start_transaction(kind, current_version);
    if (kind == trans_Write)
        reset();
}

void InstructionReplication::reset()
{
    m_encoder.reset();
    unselect_table();
    if (m_cache)
        m_cache->clear();
}

void InstructionReplication::finalize_commit() noexcept
{
    unselect_table();
    TrivialReplication::finalize_commit();
}

void InstructionReplication::abort_transaction() noexcept
{
    unselect_table();
    TrivialReplication::abort_transaction();
}

void InstructionReplication::unselect_table() noexcept
{
    m_selected_table.reset();
    m_selected_table_behavior = TableBehavior::Ignore;
}

TableBehavior InstructionReplication::get_table_behavior(const Table& table) const
{
    if (m_short_circuit)
        return TableBehavior::Ignore;
    if (table.get_index_in_group() != npos)
        return is_class_table_name(table.get_name()) ? TableBehavior::Class : TableBehavior::Ignore;
    TESSEL_ASSERT(table.get_column_count() == 1);
    TESSEL_ASSERT(table.get_column_name(0) == array_value_column_name);
    return TableBehavior::ArrayOfPrimitives;
}

TableBehavior InstructionReplication::select_table(const Table& table)
{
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
        const Table* parent = table.get_parent_table_ptr(&col_ndx);
        TESSEL_ASSERT(parent);
        const size_t parent_row = table.get_parent_row_index();
        const TableBehavior parent_type = select_table(*parent);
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
    m_selected_table.reset(const_cast<Table*>(&table));
    m_selected_table_behavior = behavior;
    return behavior;
}

void InstructionReplication::prepare_create_table(StringData name)
{
    if (!is_class_table_name(name))
        TESSEL_TERMINATE("Assertion failed: name begins with \"class_\"");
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
    if (!is_class_table_name(name))
        TESSEL_TERMINATE("Assertion failed: name begins with \"class_\"");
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
    TESSEL_ASSERT(m_table_being_erased.empty());
    m_table_being_erased = name;
}

void InstructionReplication::emit_create_object(const Table&, ObjectID id, bool has_primary_key,
                                                const Instruction::Payload& payload)
{
    TESSEL_ASSERT(!m_short_circuit);
    Instruction::CreateObject instr;
    instr.object = id;
    instr.has_primary_key = has_primary_key;
    instr.payload = payload;
    m_encoder(instr);
    m_object_being_created = id;
}

void InstructionReplication::prepare_create_object(const Table& table, ObjectID id)
{
    switch (select_table(table)) {
        case TableBehavior::Ignore: return;
        case TableBehavior::ArrayOfPrimitives: unsupported();
        case TableBehavior::Class: break;
    }
    TESSEL_ASSERT(!m_object_being_created);
    if (table_has_primary_key(*m_cache, table))
        unsupported();
    emit_create_object(table, id, false, Instruction::Payload());
}

void InstructionReplication::prepare_create_object(const Table& table, util::None)
{
    switch (select_table(table)) {
        case TableBehavior::Ignore: return;
        case TableBehavior::ArrayOfPrimitives: unsupported();
        case TableBehavior::Class: break;
    }
    TESSEL_ASSERT(!m_object_being_created);
    const auto& info = m_cache->get_table_info(table);
    if (info.primary_key_index == npos || !info.primary_key_nullable)
        unsupported();
    emit_create_object(table, null_key_object_id, true, Instruction::Payload());
}

void InstructionReplication::prepare_create_object(const Table& table, int64_t key)
{
    switch (select_table(table)) {
        case TableBehavior::Ignore: return;
        case TableBehavior::ArrayOfPrimitives: unsupported();
        case TableBehavior::Class: break;
    }
    TESSEL_ASSERT(!m_object_being_created);
    const auto& info = m_cache->get_table_info(table);
    if (info.primary_key_index == npos || info.primary_key_type != type_Int)
        unsupported();
    emit_create_object(table, object_id_for_primary_key(util::Optional<int64_t>(key)), true,
                       Instruction::Payload(key));
}

void InstructionReplication::prepare_create_object(const Table& table, StringData key)
{
    if (key.is_null()) {
        prepare_create_object(table, util::none);
        return;
    }
    switch (select_table(table)) {
        case TableBehavior::Ignore: return;
        case TableBehavior::ArrayOfPrimitives: unsupported();
        case TableBehavior::Class: break;
    }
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
    TESSEL_ASSERT(table_ndx == prior_num_tables);
    if (m_cache)
        m_cache->table_added();
    if (is_class_table_name(name)) {
        TESSEL_ASSERT(m_table_being_created == std::string_view(name));
        if (m_table_being_created_primary_key.empty())
            m_table_being_created.clear();
    }
}

void InstructionReplication::erase_table(size_t table_ndx, size_t prior_num_tables)
{
    Group* group = m_sg ? &_impl::SharedGroupFriend::get_group(*m_sg) : nullptr;
    if (!group || !group->is_attached() || table_ndx >= group->size())
        throw LogicError(LogicError::table_index_out_of_range);
    TrivialReplication::erase_table(table_ndx, prior_num_tables);
    StringData name = group->get_table_name(table_ndx);
    if (is_class_table_name(name)) {
        TESSEL_ASSERT(m_table_being_erased == std::string_view(name));
        m_cache->clear();
        if (!m_short_circuit) {
            Instruction::EraseTable instr;
            instr.table = m_encoder.intern_string(class_name_of(name));
            m_encoder(instr);
        }
        m_table_being_erased.clear();
    }
    unselect_table();
}

void InstructionReplication::insert_column(const _impl::LoggedDescriptor& desc, size_t col_ndx, DataType type,
                                           StringData name, const LinkTargetInfo& link, bool nullable)
{
    TrivialReplication::insert_column(desc, col_ndx, type, name, link, nullable);
    if (name == object_id_column_name)
        return;
    if (!m_table_being_created.empty()) {
        const Table& table = static_cast<const Table&>(desc.get_root_table());
        TESSEL_ASSERT(table.get_name() == m_table_being_created);
        TESSEL_ASSERT(name == m_table_being_created_primary_key);
        m_table_being_created.clear();
        m_table_being_created_primary_key.clear();
        return;
    }
    // The AddColumn of other columns comes with the rest of the hooks; the
    // table's information must be built again either way.
    if (desc.is_root() && m_cache) {
        const Table& table = static_cast<const Table&>(desc.get_root_table());
        if (table.get_index_in_group() != npos)
            m_cache->reset_table_info(table.get_index_in_group());
    }
}

void InstructionReplication::complete_key_write(ObjectID key_id)
{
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
    if (variant == _impl::instr_SetUnique) {
        TableBehavior behavior = select_table(table);
        if (behavior == TableBehavior::ArrayOfPrimitives)
            unsupported();
        if (behavior == TableBehavior::Class)
            complete_key_write(object_id_for_primary_key(util::Optional<int64_t>(value)));
    }
}

void InstructionReplication::set_string(const _impl::LoggedTable& t, size_t col_ndx, size_t row_ndx,
                                        StringData value, _impl::Instruction variant)
{
    TrivialReplication::set_string(t, col_ndx, row_ndx, value, variant);
    const Table& table = static_cast<const Table&>(t);
    if (variant == _impl::instr_SetUnique) {
        TableBehavior behavior = select_table(table);
        if (behavior == TableBehavior::ArrayOfPrimitives)
            unsupported();
        if (behavior == TableBehavior::Class)
            complete_key_write(object_id_for_primary_key(value));
    }
}

void InstructionReplication::set_null(const _impl::LoggedTable& t, size_t col_ndx, size_t row_ndx,
                                      _impl::Instruction variant)
{
    TrivialReplication::set_null(t, col_ndx, row_ndx, variant);
    const Table& table = static_cast<const Table&>(t);
    if (variant == _impl::instr_SetUnique) {
        TableBehavior behavior = select_table(table);
        if (behavior == TableBehavior::ArrayOfPrimitives)
            unsupported();
        if (behavior == TableBehavior::Class)
            complete_key_write(null_key_object_id);
    }
}

void InstructionReplication::insert_empty_rows(const _impl::LoggedTable& t, size_t row_ndx, size_t num_rows,
                                               size_t prior_num_rows)
{
    TrivialReplication::insert_empty_rows(t, row_ndx, num_rows, prior_num_rows);
    TESSEL_ASSERT(num_rows == 1);
    const Table& table = static_cast<const Table&>(t);
    if (select_table(table) == TableBehavior::Class)
        TESSEL_ASSERT(m_object_being_created);
}

void InstructionReplication::add_row_with_key(const _impl::LoggedTable& t, size_t row_ndx, size_t prior_num_rows,
                                              size_t key_col_ndx, int64_t key)
{
    TrivialReplication::add_row_with_key(t, row_ndx, prior_num_rows, key_col_ndx, key);
    const Table& table = static_cast<const Table&>(t);
    TableBehavior behavior = select_table(table);
    if (behavior == TableBehavior::ArrayOfPrimitives)
        unsupported();
    if (behavior != TableBehavior::Class || !m_object_being_created)
        return;
    const auto& info = m_cache->get_table_info(table);
    if (info.primary_key_type == type_String)
        return;
    TESSEL_ASSERT(object_id_for_row(*m_cache, table, row_ndx) == m_object_being_created);
    m_object_being_created = util::none;
}

void InstructionReplication::erase_rows(const _impl::LoggedTable& t, size_t row_ndx, size_t num_rows,
                                        size_t prior_num_rows, bool unordered)
{
    TESSEL_ASSERT(num_rows == 1);
    TrivialReplication::erase_rows(t, row_ndx, num_rows, prior_num_rows, unordered);
    const Table& table = static_cast<const Table&>(t);
    if (table.get_index_in_group() != npos && is_class_table_name(table.get_name())) {
        if (m_short_circuit)
            m_cache->clear_last_object(table);
        // The row still exists: its identity can be read.
        ObjectID id = object_id_for_row(*m_cache, table, row_ndx);
        free_local_id_after_collision(table.get_index_in_group(), id);
    }
    switch (select_table(table)) {
        case TableBehavior::ArrayOfPrimitives: {
            if (unordered)
                unsupported();
            Instruction::ArrayErase instr;
            instr.ndx = uint32_t(row_ndx);
            instr.prior_size = uint32_t(prior_num_rows);
            instr.implicit_nullify = false;
            m_encoder(instr);
            break;
        }
        case TableBehavior::Class: {
            Instruction::EraseObject instr;
            instr.object = object_id_for_row(*m_cache, table, row_ndx);
            m_encoder(instr);
            m_cache->clear_last_object(table);
            break;
        }
        case TableBehavior::Ignore: break;
    }
}

// Row moves change which object a row index names: the cached pair goes.
void InstructionReplication::swap_rows(const _impl::LoggedTable& t, size_t row_ndx_1, size_t row_ndx_2)
{
    TrivialReplication::swap_rows(t, row_ndx_1, row_ndx_2);
    const Table& table = static_cast<const Table&>(t);
    switch (select_table(table)) {
        case TableBehavior::ArrayOfPrimitives:
            m_encoder(Instruction::ArraySwap{uint32_t(row_ndx_1), uint32_t(row_ndx_2)});
            break;
        case TableBehavior::Class: m_cache->clear_last_object(table); break;
        case TableBehavior::Ignore: break;
    }
}

void InstructionReplication::move_row(const _impl::LoggedTable& t, size_t from_ndx, size_t to_ndx)
{
    TrivialReplication::move_row(t, from_ndx, to_ndx);
    const Table& table = static_cast<const Table&>(t);
    switch (select_table(table)) {
        case TableBehavior::ArrayOfPrimitives:
            m_encoder(Instruction::ArrayMove{uint32_t(from_ndx), uint32_t(to_ndx)});
            break;
        case TableBehavior::Class: m_cache->clear_last_object(table); break;
        case TableBehavior::Ignore: break;
    }
}

void InstructionReplication::clear_table(const _impl::LoggedTable& t, size_t prior_num_rows)
{
    TrivialReplication::clear_table(t, prior_num_rows);
    const Table& table = static_cast<const Table&>(t);
    // A table being erased is cleared first; only its erasure is told.
    if (!m_table_being_erased.empty() && table.get_index_in_group() != npos &&
        m_table_being_erased == std::string_view(table.get_name())) {
        m_cache->clear_last_object(table);
        return;
    }
    switch (select_table(table)) {
        case TableBehavior::ArrayOfPrimitives:
            m_encoder(Instruction::ArrayClear{uint32_t(prior_num_rows)});
            break;
        case TableBehavior::Class:
            m_cache->clear_last_object(table);
            m_encoder(Instruction::ClearTable{});
            break;
        case TableBehavior::Ignore: break;
    }
}

} // namespace tessel::sync
