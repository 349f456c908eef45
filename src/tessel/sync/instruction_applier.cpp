/*
 * Applies the instructions of a changeset to the tables of a group, checking them against the
 * tables as they stand at that moment. A changeset parsed beforehand is walked in a loop; one
 * still in a stream is parsed, checked, encoded and applied in a single pass, and both ways end in
 * the same handlers. Selecting instructions leave a current table and a current list or array, on
 * which the instructions after them work, so order matters. A changeset that does not fit ends in
 * an exception, and nothing here takes back the instructions applied before it.
 */
#include <tessel/sync/instruction_applier.hpp>

#include <tessel/descriptor.hpp>
#include <tessel/exceptions.hpp>
#include <tessel/group.hpp>
#include <tessel/link_view.hpp>
#include <tessel/sync/changeset_encoder.hpp>
#include <tessel/sync/changeset_parser.hpp>
#include <tessel/sync/transform.hpp>
#include <tessel/table.hpp>
#include <tessel/util/logger.hpp>

#include <limits>
#include <locale>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>

namespace tessel::sync {

namespace {

// Never returns, so a check or a default branch can end with it and the code after may rely on the
// condition.
[[noreturn]] void bad(const char* reason)
{
    throw BadChangesetError(reason);
}

// The two indices of a move or swap, each checked against the container.
void check_both_in_range(size_t ndx_1, size_t ndx_2, size_t size)
{
    // An index equal to the size is already outside: with three elements 0 to 2 pass, and an empty
    // container refuses both indices.
    if (ndx_1 >= size)
        bad("ndx1 out of range");
    if (ndx_2 >= size)
        bad("ndx2 out of range");
}

// Floating values and timestamps as the trace lines show them. The text is
// made only when a trace line prints it: made for every value of a large
// changeset while no trace was wanted, it cost an eighth of applying it.
template <class T>
struct Shown {
    // A copy, so the wrapper does not depend on how long the argument of show() lives.
    T value;

    friend std::ostream& operator<<(std::ostream& out, const Shown& shown)
    {
        if constexpr (std::is_same_v<T, Timestamp>) {
            return out << "Timestamp(" << shown.value.get_seconds() << ", " << shown.value.get_nanoseconds() << ")";
        }
        else {
            // A stream of its own in the classic locale keeps the text independent of the locale
            // and format flags of the stream written to: 1.5 never becomes "1,5". The default
            // precision of six digits applies, so 0.1234567 is shown as 0.123457.
            std::ostringstream os;
            os.imbue(std::locale::classic());
            os << shown.value;
            return out << os.str();
        }
    }
};

template <class T>
Shown<T> show(const T& value)
{
    return Shown<T>{value};
}

// Tables of classes carry this prefix in the group, while instructions name the bare class:
// "Person" is kept in the table "class_Person".
constexpr std::string_view class_prefix = "class_";

std::string table_name_of(StringData class_name)
{
    return std::string(class_prefix) + std::string(class_name);
}

// Checks, encodes and applies each instruction of a changeset as the parser
// hands it over, keeping only the strings. The encoder's string source is
// the buffer as it is when an instruction comes, since it may have moved
// since the one before.
class ReceivedChangesetReader final : public InstructionHandler {
public:
    // Keeps references only. The applier must have begun with this same `strings` changeset, since
    // it looks up there the strings that the parser delivers here; apply_received passes one
    // object to both.
    ReceivedChangesetReader(InstructionApplier& applier, Changeset& strings, ChangesetEncoder& encoder) noexcept
        : m_applier(applier)
        , m_strings(strings)
        , m_encoder(encoder)
    {
    }

    // The string can be used from the next instruction on: both the check and the applier go by
    // the table filled here.
    void set_intern_string(uint32_t index, StringBufferRange range) override
    {
        m_strings.set_intern_string(index, range);
    }
    StringBufferRange add_string_range(StringData data) override
    {
        // Ranges are 32-bit, as when the changeset is parsed whole.
        const Changeset::StringBuffer& buffer = m_strings.string_buffer();
        // A buffer that is not empty holds one byte more than its strings, so that byte is left
        // out of the count.
        const uint64_t used = buffer.empty() ? 0 : buffer.size() - 1;
        // Added in 64 bits, so the sum cannot wrap. With 4294967290 bytes used, a string of 4
        // bytes still passes and one of 5 is refused.
        if (used + data.size() >= std::numeric_limits<uint32_t>::max())
            bad("string too long");
        return m_strings.append_string(data);
    }
    void operator()(const Instruction& instr) override
    {
        // The check comes before the encoder and the applier see the instruction. It is given the
        // number of strings known so far, so a string has to arrive before the instruction that
        // uses it.
        m_check(instr, m_strings.interned_strings().size());
        const Changeset::StringBuffer& buffer = m_strings.string_buffer();
        m_encoder.add_string_range(StringData(buffer.data(), buffer.empty() ? 0 : buffer.size() - 1));
        m_encoder(instr);
        ++m_count;
        // Left set when the applier throws: its errors are its own, the
        // parser's are the changeset's.
        m_applying = true;
        instr.visit(m_applier);
        m_applying = false;
    }

    // Still true after an exception when it came out of the applier, since the flag is lowered
    // only on a normal return. apply_received uses this to tell the two sources of
    // BadChangesetError apart.
    bool applying() const noexcept
    {
        return m_applying;
    }
    // Counts the instructions handed to the encoder; the strings alone do not raise it.
    size_t count() const noexcept
    {
        return m_count;
    }

private:
    InstructionApplier& m_applier;
    Changeset& m_strings;
    // Receives the instructions only. The string table is encoded separately once the whole input
    // has been read.
    ChangesetEncoder& m_encoder;
    ReceivedInstructionCheck m_check;
    size_t m_count = 0;
    bool m_applying = false;
};

} // namespace

// Group and cache are held by reference and must outlive the applier. The cache is the caller's,
// and the handlers keep it in step whenever they change columns, tables or rows.
InstructionApplier::InstructionApplier(Group& group, TableInfoCache& cache) noexcept
    : m_group(group)
    , m_table_info_cache(cache)
{
}

// Both pointers are borrowed and must stay valid until end(). A null logger turns the trace lines
// off.
void InstructionApplier::begin(const Changeset& changeset, util::Logger* logger) noexcept
{
    m_changeset = &changeset;
    m_logger = logger;
}

// Drops the selections, so that the next changeset starts with nothing selected and no accessor
// outlives the run. A changeset therefore has to select its table itself before it touches
// objects.
void InstructionApplier::end() noexcept
{
    m_selected_link_list.reset();
    m_selected_table.reset();
    m_selected_array.reset();
    m_link_target_table.reset();
    m_changeset = nullptr;
    m_logger = nullptr;
    forget_selected_table_facts();
}

// Runs the body between begin() and end() and turns the table layer's refusals into
// BadChangesetError. Other exceptions pass through as they are.
template <class Body>
void InstructionApplier::applying(const Changeset& changeset, util::Logger* logger, Body&& body)
{
    begin(changeset, logger);
    // A destructor, so that end() runs on an exception too. It stands outside the try block, hence
    // the selections are released only after the exception has been translated.
    struct Ending {
        InstructionApplier& applier;
        ~Ending()
        {
            applier.end();
        }
    } ending{*this};
    // A table operation that the file's state refuses (erasing a class that
    // others link to, a name already taken, an accessor gone): the changeset
    // does not fit this file, which is the changeset's fault, not the
    // caller's.
    try {
        body();
    }
    catch (const LogicError&) {
        throw BadChangesetError("table operation refused");
    }
    catch (const CrossTableLinkTarget&) {
        throw BadChangesetError("table operation refused");
    }
    catch (const TableNameInUse&) {
        throw BadChangesetError("table operation refused");
    }
}

// For a changeset parsed beforehand. When an instruction fails, those before it stay applied, so
// the caller has to drop its transaction to get back to the earlier state.
void InstructionApplier::apply(const Changeset& changeset, util::Logger* logger)
{
    applying(changeset, logger, [&] {
        for (const Instruction& instr : changeset)
            instr.visit(*this);
    });
}

// Parses, applies and encodes the input in one pass, so the instructions are never held together
// in memory as objects. `scratch` loses what it held. `encoded` is appended to, and only after the
// whole input was applied: an exception on the way leaves it as it was.
void InstructionApplier::apply_received(_impl::NoCopyInputStream& input, ChangesetEncoder& scratch,
                                        std::string& encoded, util::Logger* logger)
{
    // Holds the strings but no instructions; the handlers read it as their current changeset, so
    // it has to live through the whole run.
    Changeset strings;
    scratch.reset();
    ReceivedChangesetReader reader(*this, strings, scratch);
    applying(strings, logger, [&] {
        try {
            _impl::ChangesetParser().parse(input, reader);
        }
        catch (const BadChangesetError& e) {
            // An error raised while an instruction was being applied goes on unchanged. Otherwise
            // it arose while the input was read, as when add_string_range refuses a string, and
            // the caller gets a TransformError instead.
            if (reader.applying())
                throw;
            throw TransformError(e.message());
        }
    });
    // The string table goes first, as encode_single writes it; a changeset
    // without instructions encodes to nothing.
    if (reader.count() == 0)
        return;
    // The table is complete only at the end of the input, while the instructions were encoded
    // along the way. A second encoder therefore writes it, and the two buffers are joined with the
    // table in front. The strings keep their indices, as the encoded instructions refer to them by
    // these.
    ChangesetEncoder table;
    const Changeset::StringBuffer& buffer = strings.string_buffer();
    table.add_string_range(StringData(buffer.data(), buffer.empty() ? 0 : buffer.size() - 1));
    const Changeset::Strings& ranges = strings.interned_strings();
    for (size_t i = 0; i < ranges.size(); ++i)
        table.set_intern_string(uint32_t(i), ranges[i]);
    encoded.append(table.buffer().data(), table.buffer().size());
    encoded.append(scratch.buffer().data(), scratch.buffer().size());
}

// The arguments are still evaluated at the call, wanted or not. Anything that is costly to turn
// into text should therefore be passed as a wrapper like Shown, which does the work only when
// printed.
template <class... Params>
void InstructionApplier::log(const char* message, const Params&... params)
{
    // Nothing is formatted unless a trace line is wanted.
    if (m_logger && m_logger->would_log(util::Logger::Level::trace))
        m_logger->trace(message, params...);
}

// The result points into the changeset's string buffer. While a changeset is being received, that
// buffer can move when the next strings arrive, so the result is good for the current instruction
// only.
StringData InstructionApplier::get_string(InternString s) const
{
    if (s.value >= m_changeset->interned_strings().size())
        bad("string read fails");
    return m_changeset->get_string(s);
}

// The end of the range is computed in 64 bits: offset 4294967295 with size 2 would wrap to 1 in 32
// bits and pass. A range that ends exactly at the last string byte is accepted.
StringData InstructionApplier::get_string(StringBufferRange range) const
{
    const auto& buffer = m_changeset->string_buffer();
    const size_t size = buffer.empty() ? 0 : buffer.size() - 1;
    if (uint64_t(range.offset) + range.size > size)
        bad("string read error");
    return m_changeset->string_data(range);
}

// Gives an empty reference when the group has no such table, which leaves the error text to the
// caller. The limit counts the name without its prefix: 56 bytes pass and make a table name of 62.
TableRef InstructionApplier::table_for_class_name(StringData class_name) const
{
    if (class_name.size() > 56)
        bad("class name too long");
    if (!m_group.is_attached())
        throw LogicError(LogicError::detached_accessor);
    const std::string name = table_name_of(class_name);
    if (!m_group.has_table(name))
        return TableRef();
    return m_group.get_table(name);
}

// Gives npos when the selected table has no such column. The caller must have made sure that a
// table is selected.
size_t InstructionApplier::column_of(StringData field) const
{
    return m_selected_table->get_column_index(field);
}

// Remembers the last field, so a run of instructions on one field looks its name up once. The pair
// holds only for the current table with its current columns: whatever selects another table or
// adds or removes a column has to forget it. If the lookup throws, the old pair is still whole.
size_t InstructionApplier::column_of(InternString field)
{
    if (field != m_last_field) {
        m_last_field_col = column_of(get_string(field));
        m_last_field = field;
    }
    return m_last_field_col;
}

// Gives npos when the table has no such object. For the selected table the facts at hand are used,
// which spares finding its index in the group again.
size_t InstructionApplier::row_of(const Table& table, ObjectID id)
{
    if (&table == m_selected_table.get())
        return row_for_object_id(selected_info(), table, id);
    return row_for_object_id(m_table_info_cache, table, id);
}

// Needs a selected table. The index in the group is found at the first use and kept, with
// size_t(-1) standing for not yet known. Adding or erasing a table can change it, so those
// handlers forget it.
const TableInfoCache::TableInfo& InstructionApplier::selected_info()
{
    if (m_selected_ndx == size_t(-1))
        m_selected_ndx = m_selected_table->get_index_in_group();
    return m_table_info_cache.get_table_info(m_selected_ndx);
}

// The old table is let go before the new one is looked up, so a failed lookup leaves no table
// selected instead of the wrong one.
void InstructionApplier::operator()(const Instruction::SelectTable& instr)
{
    StringData name = get_string(instr.table);
    log("table = group->get_table(table_for_class_name(\"%1\"));", name);
    m_selected_table.reset();
    forget_selected_table_facts();
    m_selected_table = table_for_class_name(name);
    if (!m_selected_table)
        bad("table select fails");
}

// Chooses the container for the array instructions that follow: a link list, or a subtable holding
// plain values. Only one of the two is kept selected.
void InstructionApplier::operator()(const Instruction::SelectField& instr)
{
    if (!m_selected_table)
        bad("no table selected");
    StringData field = get_string(instr.field);
    const size_t col = column_of(field);
    const size_t row = row_of(*m_selected_table, instr.object);
    if (col == npos)
        bad("column ndx out of range");
    switch (m_selected_table->get_column_type(col)) {
        case type_LinkList: {
            m_link_target_table = table_for_class_name(get_string(instr.link_target_table));
            if (!m_link_target_table)
                bad("no target table");
            // The list's rows are looked up in the named table and linked in
            // the column's own: the two must be one.
            if (m_link_target_table != m_selected_table->get_link_target(col))
                bad("wrong table");
            if (row == npos)
                bad("row ndx out of range");
            log("link_list = table->get_LinkList(%1, %2);", col, row);
            // The array handlers look at m_selected_array first, so one left from an earlier
            // selection would receive the instructions meant for this list.
            m_selected_array.reset();
            m_selected_link_list = m_selected_table->get_linklist_mutable(col, row);
            return;
        }
        // Whether the subtable really is an array is not asked here; ArraySet and ArrayInsert look
        // for its value column themselves.
        case type_Table: {
            if (row == npos)
                bad("row ndx out of range");
            m_selected_array = m_selected_table->get_subtable(col, row);
            m_selected_link_list.reset();
            m_link_target_table.reset();
            log("container = table->get_subtable(%1, %2);", col, row);
            return;
        }
        default: bad("unsupported column type in SelectField");
    }
}

void InstructionApplier::operator()(const Instruction::AddTable& instr)
{
    StringData class_name = get_string(instr.table);
    // Checked here as well, because a table about to be created is not looked up through
    // table_for_class_name, which has the same limit.
    if (class_name.size() > 56)
        bad("class name too long");
    const std::string name = table_name_of(class_name);
    if (instr.has_primary_key) {
        // CreateObject relies on this: when a null key comes, it takes a key column that is not a
        // string for an integer one.
        if (instr.primary_key_type != type_Int && instr.primary_key_type != type_String)
            bad("primary key type mismatch");
        StringData pk_field = get_string(instr.primary_key_field);
        log("sync::create_table_with_primary_key(group, \"%1\", %2, \"%3\", %4);", name,
            int(instr.primary_key_type), pk_field, instr.primary_key_nullable);
        create_table_with_primary_key(m_group, name, instr.primary_key_type, pk_field, instr.primary_key_nullable);
    }
    else {
        log("sync::create_table(group, \"%1\");", class_name);
        create_table(m_group, name);
    }
    // Cached facts and the remembered index go by a table's position in the group, which may
    // change when a table is added.
    m_table_info_cache.clear();
    forget_selected_table_facts();
}

void InstructionApplier::operator()(const Instruction::EraseTable& instr)
{
    StringData class_name = get_string(instr.table);
    if (!table_for_class_name(class_name))
        bad("table does not exist");
    const std::string name = table_name_of(class_name);
    log("sync::erase_table(m_group, \"%1\")", name);
    // The selections may hold the table's accessors.
    if (m_selected_table && m_selected_table->get_name() == name)
        m_selected_table.reset();
    erase_table(m_group, m_table_info_cache, name);
    // After the removal another table may have the erased one's index and would be given its
    // facts.
    m_table_info_cache.clear();
    forget_selected_table_facts();
}

// Takes one of two ways. With a primary key the object is created from the key alone and
// instr.object is not read; without one, the identity in the instruction is used and must pass the
// checks further down.
void InstructionApplier::operator()(const Instruction::CreateObject& instr)
{
    if (!m_selected_table)
        bad("no table selected");
    Table& table = *m_selected_table;
    const auto& info = selected_info();
    if (instr.has_primary_key) {
        // The key must suit the table's key: the identity functions treat
        // any other combination as a broken contract.
        const Instruction::Payload& key = instr.payload;
        if (key.type == type_Int) {
            if (info.primary_key_index == npos || info.primary_key_type != type_Int)
                bad("unexpected primary key type");
            log("sync::create_object_with_primary_key(group, *table, %1);", key.data.integer);
            create_object_with_primary_key(m_table_info_cache, table, util::Optional<int64_t>(key.data.integer));
        }
        else if (key.type == type_String) {
            StringData s = get_string(key.data.str);
            if (info.primary_key_index == npos || info.primary_key_type != type_String)
                bad("unexpected primary key type");
            log("sync::create_object_with_primary_key(group, *table, \"%1\");", s);
            create_object_with_primary_key(m_table_info_cache, table, s);
        }
        else if (key.type < 0) {
            // Any negative payload type counts as a null key. The key column's type then decides
            // which null is handed on, a null string or an empty integer, since the two go to
            // different overloads.
            if (info.primary_key_index == npos || !info.primary_key_nullable)
                bad("unexpected primary key type");
            log("sync::create_object_with_primary_key(group, *table, tessel::util::none);");
            if (info.primary_key_type == type_String)
                create_object_with_primary_key(m_table_info_cache, table, StringData());
            else
                create_object_with_primary_key(m_table_info_cache, table, util::Optional<int64_t>());
        }
        else {
            bad("unexpected primary key type");
        }
        return;
    }
    // Identities with hi 0 are refused: {0, 5} fails here, {1, 5} goes on to the next checks.
    if (instr.object.hi == 0)
        bad("bad object id");
    // An object without a key has no place in a table that has a key column.
    if (info.primary_key_index != npos)
        bad("unexpected primary key type");
    // An identity must be new: creating it twice would break the table's
    // identity column.
    if (row_of(table, instr.object) != npos)
        bad("bad object id");
    // Each half has to fit in 32 bits: 4294967295 is the largest accepted. Only after this and the
    // lookup before it may create_absent_object run, which is for identities the table does not
    // have yet.
    if (instr.object.hi > 0xFFFFFFFF || instr.object.lo > 0xFFFFFFFF)
        bad("bad object id");
    log("sync::create_object(group, *table, ObjectID{%1, %2});", instr.object.hi, instr.object.lo);
    create_absent_object(m_table_info_cache, table, instr.object);
}

// The last row moves into the gap: with five rows, erasing row 1 turns row 4 into row 1. Row
// numbers are thus good for one instruction only, and the handlers look them up anew from the
// identity.
void InstructionApplier::operator()(const Instruction::EraseObject& instr)
{
    if (!m_selected_table)
        bad("erase: no table selected");
    const size_t row = row_of(*m_selected_table, instr.object);
    if (row == npos)
        bad("no such row");
    log("table->move_last_over(%1);", row);
    // The selected list may belong to the row that goes.
    m_selected_link_list.reset();
    m_selected_array.reset();
    m_selected_table->move_last_over(row);
    // The object the cache remembers may be the erased one or the one that was moved, so its row
    // can no longer be relied on.
    m_table_info_cache.clear_last_object(*m_selected_table);
}

// Deals with the payloads that carry no value first, then demands that payload and column have the
// same type, and only then reads the value.
void InstructionApplier::operator()(const Instruction::Set& instr)
{
    auto [table, row, col] =
        cell_of(instr.object, instr.field, {"set: no table selected", "column ndx out of range", "row ndx out of range"});
    const DataType type = table.get_column_type(col);
    const auto& info = selected_info();
    // The identity and key columns are the identity functions' alone.
    if (col == info.object_id_index || col == info.primary_key_index)
        bad("type mismatch");
    const Instruction::Payload& p = instr.payload;
    // A link is emptied by setting it to npos. is_default is not passed on in this case.
    auto clear_link = [&] {
        log("table->nullify_link(%1, %2);", col, row);
        table.set_link(col, row, npos, false);
    };
    // Negative types carry no value. ImplicitNullify is accepted for link columns only; Null also
    // for other columns, if they are nullable.
    if (p.type < 0) {
        if (p.type == Instruction::Payload::type_ImplicitNullify) {
            if (type != type_Link)
                bad("not a link column");
            clear_link();
            return;
        }
        if (p.type != Instruction::Payload::type_Null)
            bad("set null impossible");
        // Comes before the nullable test, so a link can be emptied without the column having to be
        // marked nullable.
        if (type == type_Link) {
            clear_link();
            return;
        }
        if (!table.is_nullable(col))
            bad("not nullable");
        log("table->set_null(%1, %2, %3);", col, row, instr.is_default);
        table.set_null(col, row, instr.is_default);
        return;
    }
    // From here on the column's type also tells which member of the payload holds the value, which
    // is what the switch relies on.
    if (p.type != int(type))
        bad("type mismatch");
    switch (type) {
        case type_Int:
            log("table->set_int(%1, %2, %3, %4);", col, row, p.data.integer, instr.is_default);
            table.set_int(col, row, p.data.integer, instr.is_default);
            return;
        case type_Bool:
            log("table->set_bool(%1, %2, %3, %4);", col, row, p.data.boolean, instr.is_default);
            table.set_bool(col, row, p.data.boolean, instr.is_default);
            return;
        case type_Float:
            log("table->set_float(%1, %2, %3, %4);", col, row, show(p.data.fnum), instr.is_default);
            table.set_float(col, row, p.data.fnum, instr.is_default);
            return;
        case type_Double:
            log("table->set_double(%1, %2, %3, %4);", col, row, show(p.data.dnum), instr.is_default);
            table.set_double(col, row, p.data.dnum, instr.is_default);
            return;
        case type_String: {
            StringData s = get_string(p.data.str);
            log("table->set_string(%1, %2, \"%3\", %4);", col, row, s, instr.is_default);
            table.set_string(col, row, s, instr.is_default);
            return;
        }
        case type_Binary: {
            log("table->set_binary(%1, %2, \"...\", %3);", col, row, instr.is_default);
            StringData s = get_string(p.data.str);
            table.set_binary(col, row, BinaryData(s.data(), s.size()), instr.is_default);
            return;
        }
        case type_Timestamp: {
            const Timestamp ts = p.data.timestamp;
            // A timestamp whose parts disagree in sign is not a time.
            if (ts.is_null() || (ts.get_seconds() > 0 && ts.get_nanoseconds() < 0) ||
                (ts.get_seconds() < 0 && ts.get_nanoseconds() > 0) || ts.get_nanoseconds() >= 1000000000 ||
                ts.get_nanoseconds() <= -1000000000)
                bad("type mismatch");
            log("table->set_timestamp(%1, %2, %3, %4);", col, row, show(ts), instr.is_default);
            table.set_timestamp(col, row, ts, instr.is_default);
            return;
        }
        // A link is stored as a row number, so the identity is resolved in the target table first.
        // The class named in the payload must be the one the column links to, or the identity
        // would be looked up among the wrong objects.
        case type_Link: {
            TableRef target = table.get_link_target(col);
            TableRef named = table_for_class_name(get_string(p.data.link.target_table));
            if (!named || named != target)
                bad("wrong table");
            const size_t target_row = row_of(*target, p.data.link.target);
            if (target_row == npos)
                bad("set: row ndx out of range");
            log("table->set_link(%1, %2, %3, %4);", col, row, target_row, instr.is_default);
            table.set_link(col, row, target_row, instr.is_default);
            return;
        }
        default: bad("set: unexpected type");
    }
}

// Adds to the value in the cell rather than replacing it. Identity and key columns are refused, as
// in Set.
void InstructionApplier::operator()(const Instruction::AddInteger& instr)
{
    auto [table, row, col] = cell_of(instr.object, instr.field,
                                     {"no table selected", "addint: col ndx out of range", "addint: row ndx out of range"});
    const auto& info = m_table_info_cache.get_table_info(table);
    if (table.get_column_type(col) != type_Int || col == info.object_id_index || col == info.primary_key_index)
        bad("type mismatch");
    log("table->add_int(%1, %2, %3);", col, row, instr.value);
    // Caught here to give the error this instruction's own text; left alone, it would reach
    // applying() and get the general one.
    try {
        table.add_int(col, row, instr.value);
    }
    catch (const LogicError&) {
        // A null cell has nothing to add to.
        bad("type mismatch");
    }
}

// Finds the table, row and column an instruction means, with the caller supplying the error texts.
// When column and object are both missing, the column is the one reported. The result refers to
// the selected table and is valid only while that stays selected.
InstructionApplier::Cell InstructionApplier::cell_of(const ObjectID& object, InternString field,
                                                     const CellTexts& texts)
{
    if (!m_selected_table)
        bad(texts.no_table);
    Table& table = *m_selected_table;
    const size_t row = row_of(table, object);
    const size_t col = column_of(field);
    if (col == npos)
        bad(texts.bad_column);
    if (row == npos)
        bad(texts.bad_row);
    return {table, row, col};
}

// The text returned with the cell is the one before the edit. The callers use it to check
// positions and should not read it after they have changed the cell.
InstructionApplier::StringCell InstructionApplier::string_cell(const ObjectID& object, InternString field)
{
    auto [table, row, col] = cell_of(object, field, {"no table selected", "col ndx out of range", "row ndx out of range"});
    // A primary key is an identity, never edited in place.
    if (table.get_column_type(col) != type_String ||
        col == m_table_info_cache.get_table_info(table).primary_key_index)
        bad("type mismatch");
    return {table, row, col, table.get_string(col, row)};
}

void InstructionApplier::operator()(const Instruction::InsertSubstring& instr)
{
    auto [table, row, col, current] = string_cell(instr.object, instr.field);
    // Positions count bytes, and the end is allowed: in "abc" position 3 appends, while 4 is
    // refused.
    if (instr.pos > current.size())
        bad("insert pos out of range");
    StringData text = get_string(instr.value);
    log("table->insert_substring(%1, %2, %3, \"%4\");", col, row, instr.pos, text);
    table.insert_substring(col, row, instr.pos, text);
}

void InstructionApplier::operator()(const Instruction::EraseSubstring& instr)
{
    auto [table, row, col, current] = string_cell(instr.object, instr.field);
    if (instr.pos > current.size())
        bad("erase pos out of range");
    // Widened before adding, so that a huge size cannot wrap round to a small sum. In "hello",
    // position 3 with size 2 passes and size 3 is refused.
    if (uint64_t(instr.pos) + instr.size > current.size())
        bad("invalid erase range");
    log("table->erase_substring(%1, %2, %3, %4);", col, row, instr.pos, instr.size);
    table.remove_substring(col, row, instr.pos, instr.size);
}

void InstructionApplier::operator()(const Instruction::ClearTable&)
{
    if (!m_selected_table)
        bad("no table selected");
    log("table->clear();");
    // The lists and arrays belong to rows that are about to vanish, so they are let go first. The
    // table stays selected, and its columns and the remembered field remain valid.
    m_selected_link_list.reset();
    m_selected_array.reset();
    m_selected_table->clear();
    m_table_info_cache.clear_last_object(*m_selected_table);
}

// Makes one of three kinds of column: a link or link list, a subtable standing for an array of
// plain values, or a plain value column.
void InstructionApplier::operator()(const Instruction::AddColumn& instr)
{
    if (!m_selected_table)
        bad("no table selected");
    Table& table = *m_selected_table;
    StringData field = get_string(instr.field);
    if (column_of(field) != npos)
        bad("addcolumn: column already exists");
    // Names have 1 to 63 bytes, and the name of the identity column is reserved.
    if (field.size() == 0 || field.size() > 63 || field == object_id_column_name)
        bad("unexpected type");
    if (instr.type == type_Link || instr.type == type_LinkList) {
        TableRef target = table_for_class_name(get_string(instr.link_target_table));
        if (!target)
            bad("addcolumn: no target table");
        log("table->add_column_link(%1, \"%2\", group.get_table(\"%3\");", int(instr.type), field,
            target->get_name());
        // An array of links is kept as a link list, not as a subtable: type_Link with an Array
        // container becomes type_LinkList. In other cases the type stays as given.
        const DataType type = instr.container_type == ContainerType::Array ? type_LinkList : instr.type;
        table.add_column_link(type, field, *target, link_Weak);
    }
    else if (instr.container_type == ContainerType::Array) {
        switch (instr.type) {
            case type_Int:
            case type_Bool:
            case type_String:
            case type_Binary:
            case type_Timestamp:
            case type_Float:
            case type_Double: break;
            default: bad("unexpected type");
        }
        log("table->add_column(type_Table, \"%2\", &subdesc);", field);
        log("subdesc->add_column(%1, tessel::sync::array_value_column_name, nullptr, %2);", int(instr.type),
            instr.nullable);
        // An array is a subtable with a single column. The outer column is added first and yields
        // the descriptor, to which the value column is then added under the name ArraySet looks
        // for. Nullable applies to the elements, not to the array itself.
        DescriptorRef subdesc;
        table.get_descriptor()->add_column(type_Table, field, &subdesc);
        subdesc->insert_column(subdesc->get_column_count(), instr.type, array_value_column_name, nullptr,
                               instr.nullable);
    }
    else if (instr.container_type != ContainerType::None) {
        bad("unknown container type");
    }
    else {
        switch (instr.type) {
            case type_Int:
            case type_Bool:
            case type_String:
            case type_Binary:
            case type_Timestamp:
            case type_Float:
            case type_Double: break;
            default: bad("unexpected type");
        }
        log("table->add_column(%1, \"%2\", %3);", int(instr.type), field, instr.nullable);
        table.add_column(instr.type, field, instr.nullable);
    }
    // The cached facts contain column indices, so they are dropped for this table along with the
    // remembered field.
    m_table_info_cache.reset_table_info(table.get_index_in_group());
    m_last_field = InternString::npos;
}

void InstructionApplier::operator()(const Instruction::EraseColumn& instr)
{
    if (!m_selected_table)
        bad("no table selected");
    Table& table = *m_selected_table;
    const size_t col = column_of(get_string(instr.field));
    if (col == npos)
        bad("col ndx out of range");
    const auto& info = m_table_info_cache.get_table_info(table);
    if (col == info.object_id_index || col == info.primary_key_index)
        bad("col ndx out of range");
    log("table->remove_column(%1);", col);
    // The selected list or array may lie in the column being removed. Array instructions after
    // this one need a new SelectField.
    m_selected_link_list.reset();
    m_selected_array.reset();
    m_link_target_table.reset();
    table.remove_column(col);
    m_table_info_cache.reset_table_info(table.get_index_in_group());
    // The columns behind the removed one move down: once column 1 is gone, column 3 is column 2,
    // and a remembered index would lead to the wrong one.
    m_last_field = InternString::npos;
}

// The counterpart of Set for an element of the selected array. The caller has already checked the
// index and found the value column. Unlike in Set, every negative payload type counts as null
// here.
void InstructionApplier::set_array_value(size_t col, size_t ndx, const Instruction::Payload& p)
{
    Table& t = *m_selected_array;
    const DataType type = t.get_column_type(col);
    if (p.type < 0) {
        if (!t.is_nullable(col))
            bad("not nullable");
        log("container->set_null(%1, %2, %3);", col, ndx, false);
        t.set_null(col, ndx, false);
        return;
    }
    // These types cannot be array elements. They are refused before the comparison with the
    // column's type, so that they get a text of their own.
    switch (p.type) {
        case type_Table:
        case type_Mixed:
        case type_OldDateTime:
        case type_Link:
        case type_LinkList: bad("unsupported payload type");
        default: break;
    }
    if (p.type != int(type))
        bad("type mismatch");
    switch (type) {
        case type_Int:
            log("container->set_int(%1, %2, %3, %4);", col, ndx, p.data.integer, false);
            t.set_int(col, ndx, p.data.integer);
            return;
        case type_Bool:
            log("container->set_bool(%1, %2, %3, %4);", col, ndx, p.data.boolean, false);
            t.set_bool(col, ndx, p.data.boolean);
            return;
        case type_Float:
            log("container->set_float(%1, %2, %3, %4);", col, ndx, show(p.data.fnum), false);
            t.set_float(col, ndx, p.data.fnum);
            return;
        case type_Double:
            log("container->set_double(%1, %2, %3, %4);", col, ndx, show(p.data.dnum), false);
            t.set_double(col, ndx, p.data.dnum);
            return;
        case type_String: {
            StringData s = get_string(p.data.str);
            log("container->set_string(%1, %2, %3, %4);", col, ndx, s, false);
            t.set_string(col, ndx, s);
            return;
        }
        case type_Binary: {
            log("container->set_binary(%1, %2, \"...\", %3);", col, ndx, false);
            StringData s = get_string(p.data.str);
            t.set_binary(col, ndx, BinaryData(s.data(), s.size()));
            return;
        }
        case type_Timestamp: {
            const Timestamp ts = p.data.timestamp;
            // The same rule for the two parts as in Set.
            if (ts.is_null() || (ts.get_seconds() > 0 && ts.get_nanoseconds() < 0) ||
                (ts.get_seconds() < 0 && ts.get_nanoseconds() > 0) || ts.get_nanoseconds() >= 1000000000 ||
                ts.get_nanoseconds() <= -1000000000)
                bad("type mismatch");
            log("container->set_timestamp(%1, %2, %3, %4);", col, ndx, show(ts), false);
            t.set_timestamp(col, ndx, ts);
            return;
        }
        default: return;
    }
}

// Gives the row of the object a list element links to, or npos when it does not exist, which the
// callers refuse. It needs m_link_target_table to be set.
size_t InstructionApplier::link_target_row(const Instruction::Payload& payload)
{
    if (payload.type != type_Link)
        bad("no a link");
    // Compared by name: a lookup of the table for every element of a list
    // would cost more than the insertion.
    const StringData table_name = m_link_target_table->get_name();
    const StringData named = get_string(payload.data.link.target_table);
    // The named class is compared with the part after the prefix: "class_Person" has 6 + 6 bytes
    // and its tail equals "Person". The prefix needs no comparison, since SelectField found the
    // table through table_for_class_name, which adds it.
    const std::size_t prefix = class_prefix.size();
    if (table_name.size() != prefix + named.size() || StringData(table_name.data() + prefix, named.size()) != named)
        bad("wrong table");
    return row_of(*m_link_target_table, payload.data.link.target);
}

// Replaces an existing element and never extends the container, so an index equal to the size is
// refused. A selected array takes precedence over a list.
void InstructionApplier::operator()(const Instruction::ArraySet& instr)
{
    if (!m_selected_table)
        bad("no table selected");
    if (m_selected_array) {
        const size_t col = m_selected_array->get_column_index(array_value_column_name);
        if (col == npos)
            bad("subtable is not an array");
        if (instr.ndx >= m_selected_array->size())
            bad("list ndx out of range");
        set_array_value(col, instr.ndx, instr.payload);
        return;
    }
    if (!m_selected_link_list || !m_link_target_table)
        bad("no container selected");
    const size_t row = link_target_row(instr.payload);
    log("link_list->set(%1, %2);", instr.ndx, row);
    if (row == npos)
        bad("target row ndx out of range");
    if (instr.ndx >= m_selected_link_list->size())
        bad("ndx out of range");
    m_selected_link_list->set(instr.ndx, row);
}

// For an array this only makes room: an empty row is inserted and the payload is not read, so the
// value has to come with a later ArraySet. In a link list the payload's link goes in at once.
void InstructionApplier::operator()(const Instruction::ArrayInsert& instr)
{
    if (!m_selected_table)
        bad("no table selected");
    if (m_selected_array) {
        if (instr.ndx > m_selected_array->size())
            bad("array ndx out of range");
        if (m_selected_array->get_column_index(array_value_column_name) == npos)
            bad("subtable is not an array");
        // Only a prior size above the present one is refused. With three elements, 2 and 3 pass
        // and 4 does not, while an index of 3 appends.
        if (instr.prior_size > m_selected_array->size())
            bad("array ndx out of range");
        log("container->insert_empty_rows(%1);", instr.ndx);
        m_selected_array->insert_empty_rows(instr.ndx, 1);
        return;
    }
    if (!m_selected_link_list || !m_link_target_table)
        bad("ArrayInsert: no container selected");
    const size_t row = link_target_row(instr.payload);
    log("link_list->insert(%1, %2);", instr.ndx, row);
    if (row == npos)
        bad("target row ndx out of range");
    if (instr.ndx > m_selected_link_list->size()) {
        log("instr.ndx = %1, m_selected_link_list->size = %2", instr.ndx, m_selected_link_list->size());
        bad("list ndx out of range");
    }
    if (instr.prior_size > m_selected_link_list->size())
        bad("list ndx out of range");
    m_selected_link_list->insert(instr.ndx, row);
}

// The size is taken from whichever container is selected, so that both share the index checks.
// Moving an element onto itself is refused, not ignored.
void InstructionApplier::operator()(const Instruction::ArrayMove& instr)
{
    if (!m_selected_table)
        bad("no table selected");
    size_t size;
    if (m_selected_array)
        size = m_selected_array->size();
    else if (m_selected_link_list && m_link_target_table)
        size = m_selected_link_list->size();
    else
        bad("no container selected");
    check_both_in_range(instr.ndx_1, instr.ndx_2, size);
    if (instr.ndx_1 == instr.ndx_2)
        bad("ndx1==ndx2");
    if (m_selected_array) {
        log("container->move_row(%1, %2);", instr.ndx_1, instr.ndx_2);
        m_selected_array->move_row(instr.ndx_1, instr.ndx_2);
    }
    else {
        log("link_list->move(%1, %2);", instr.ndx_1, instr.ndx_2);
        m_selected_link_list->move(instr.ndx_1, instr.ndx_2);
    }
}

// The two containers differ in what they accept: indices 2 and 0 are put in order for an array but
// refused for a link list, which demands the smaller one first.
void InstructionApplier::operator()(const Instruction::ArraySwap& instr)
{
    if (!m_selected_table)
        bad("no table selected");
    if (m_selected_array) {
        const size_t size = m_selected_array->size();
        check_both_in_range(instr.ndx_1, instr.ndx_2, size);
        if (instr.ndx_1 == instr.ndx_2)
            bad("ndx1==ndx2");
        log("container->swap_rows(%1, %2);", instr.ndx_1, instr.ndx_2);
        // The table layer wants the smaller index first; a swap is
        // symmetric.
        m_selected_array->swap_rows(std::min(instr.ndx_1, instr.ndx_2), std::max(instr.ndx_1, instr.ndx_2));
        return;
    }
    if (!m_selected_link_list)
        bad("no container selected");
    const size_t size = m_selected_link_list->size();
    check_both_in_range(instr.ndx_1, instr.ndx_2, size);
    if (instr.ndx_1 >= instr.ndx_2)
        bad("ndx1>=ndx2");
    log("link_list->swap(%1, %2);", instr.ndx_1, instr.ndx_2);
    m_selected_link_list->swap(instr.ndx_1, instr.ndx_2);
}

// The index must name an existing element, so an empty container refuses every erase.
void InstructionApplier::operator()(const Instruction::ArrayErase& instr)
{
    if (!m_selected_table)
        bad("no table selected");
    if (m_selected_array) {
        if (instr.ndx >= m_selected_array->size())
            bad("ndx out of range");
        log("container->remove(%1);", instr.ndx);
        m_selected_array->remove(instr.ndx);
        return;
    }
    if (!m_selected_link_list)
        bad("no container selected");
    if (instr.ndx >= m_selected_link_list->size())
        bad("ndx out of range");
    log("link_list->remove(%1);", instr.ndx);
    m_selected_link_list->remove(instr.ndx);
}

// Empties the container but leaves it selected, so inserts can follow without another SelectField.
// A container that is already empty is accepted.
void InstructionApplier::operator()(const Instruction::ArrayClear&)
{
    if (!m_selected_table)
        bad("no table selected");
    if (m_selected_array) {
        log("container->clear();");
        m_selected_array->clear();
        return;
    }
    if (!m_selected_link_list)
        bad("no container selected");
    log("link_list->clear();");
    m_selected_link_list->clear();
}

} // namespace tessel::sync
