/*
 * Reads the changeset binary format and checks the result. ParserState pulls blocks from an input
 * stream, decodes one item at a time and hands strings, string definitions and instructions to a
 * handler. InstructionBuilder is the handler that fills a Changeset, while ReservingInputStream
 * makes room for its slots as blocks arrive. Malformed bytes throw BadChangesetError.
 * check_received_changeset is a separate pass over a filled changeset: it tests that tables and
 * fields are selected before use and that list and substring positions are in bounds, which the
 * parser leaves alone, and throws TransformError.
 */
#include <tessel/sync/changeset_parser.hpp>

#include <tessel/sync/transform.hpp>
#include <tessel/util/integer_codec.hpp>
#include <tessel/util/allocation_metrics.hpp>

#include <algorithm>
#include <cstring>
#include <limits>

namespace tessel::_impl {

using sync::BadChangesetError;
using sync::Instruction;
using sync::InternString;
using sync::ObjectID;
using sync::StringBufferRange;

namespace {

// Has to match the encoder's constant. It is tested before the instruction types, so a type with
// the same number could never be reached.
constexpr uint64_t intern_string_code = 63;
// Bounds interned names, string values, string primary keys and inserted substrings. Binary values
// are read with no_string_limit instead, which no length can exceed.
constexpr uint64_t max_string_length = 16777199;
constexpr uint64_t no_string_limit = std::numeric_limits<uint64_t>::max();

[[noreturn]] void bad(const char* reason)
{
    throw BadChangesetError(reason);
}

// Decodes one input from start to end. What it carries between items is the rest of the current
// block, the byte count and the set of defined string indexes.
class ParserState {
public:
    ParserState(NoCopyInputStream& input, sync::InstructionHandler& handler)
        : m_input(input)
        , m_handler(handler)
    {
    }

    void parse_all()
    {
        for (;;) {
            // The end of the input is a normal end only here, between two items. Inside an item it
            // makes read_int or read_bytes throw.
            if (m_begin == m_end) {
                if (!next_block())
                    return;
                continue;
            }
            parse_item();
        }
    }

private:
    NoCopyInputStream& m_input;
    sync::InstructionHandler& m_handler;
    const char* m_begin = nullptr;
    const char* m_end = nullptr;
    // Bytes taken from the input so far.
    uint64_t m_consumed = 0;
    // Holds bytes that cross a block border. It is reused, so what read_bytes returns lasts only
    // until the next read.
    util::metered::vector<char> m_scratch;
    // Indexes whose definition has been read. A set and not a count, since definitions may come
    // out of order or repeat.
    util::metered::set<uint32_t> m_defined;

    // Skips empty blocks, so after a true result at least one byte is available; next_byte and the
    // loop in read_bytes count on that.
    bool next_block()
    {
        const char* b;
        const char* e;
        do {
            if (!m_input.next_block(b, e)) {
                m_begin = m_end = nullptr;
                return false;
            }
        } while (b == e);
        m_begin = b;
        m_end = e;
        return true;
    }

    uint64_t bytes_read() const noexcept
    {
        return m_consumed;
    }

    bool next_byte(char& c)
    {
        if (m_begin == m_end && !next_block())
            return false;
        c = *m_begin++;
        ++m_consumed;
        return true;
    }

    // decode_int fetches its bytes through next_byte, so an integer may cross a block border.
    // Running out of input in the middle gives the same error as a failed decoding.
    template <class T>
    T read_int()
    {
        T value;
        if (!util::decode_int<T>([this](char& c) { return next_byte(c); }, value))
            bad("bad changeset - integer decoding failure");
        return value;
    }

    bool read_flag()
    {
        return read_int<uint8_t>() != 0;
    }

    ObjectID read_object_id()
    {
        uint64_t hi = read_int<uint64_t>();
        uint64_t lo = read_int<uint64_t>();
        return ObjectID(hi, lo);
    }

    // An instruction may name only strings defined before it in the input, so a handler never gets
    // an index it has not been told about.
    InternString read_intern_string()
    {
        uint32_t index = read_int<uint32_t>();
        if (m_defined.count(index) == 0)
            bad("Invalid interned string");
        return InternString(index);
    }

    // Takes `size` raw bytes, in place when one block holds them, else
    // gathered into the scratch buffer. Nothing is reserved beyond the
    // bytes the input has delivered, whatever length it claims.
    StringData read_bytes(uint64_t size)
    {
        // A size of 0 takes this path even when the block is used up, so an empty string at the
        // end of the input needs no further block.
        if (uint64_t(m_end - m_begin) >= size) {
            StringData data(m_begin, size_t(size));
            m_begin += size;
            m_consumed += size;
            return data;
        }
        m_scratch.clear();
        uint64_t remaining = size;
        while (remaining > 0) {
            if (m_begin == m_end && !next_block())
                bad("truncated input");
            size_t n = size_t(std::min<uint64_t>(remaining, uint64_t(m_end - m_begin)));
            const size_t used = m_scratch.size();
            // Doubles, so that many small pieces do not each cause a copy. Take ten bytes arriving
            // as 4 and 6: twice a capacity of 0 is too little, so 5 is reserved; then 10 are
            // needed, twice 5 is not more than that, and 11 is reserved.
            if (used + n > m_scratch.capacity()) {
                size_t grown = 2 * m_scratch.capacity();
                m_scratch.reserve(grown > used + n ? grown : used + n + 1);
            }
            m_scratch.insert(m_scratch.end(), m_begin, m_begin + n);
            m_begin += n;
            m_consumed += n;
            remaining -= n;
        }
        return StringData(m_scratch.data(), m_scratch.size());
    }

    // Checks the length before taking any of the string's bytes. In each item that holds a string
    // it is the last field read, so no later read disturbs the bytes before the handler gets the
    // instruction or definition.
    StringBufferRange read_string(uint64_t limit)
    {
        uint64_t size = read_int<uint64_t>();
        if (size > limit)
            bad("string too long");
        StringData data = read_bytes(size);
        return m_handler.add_string_range(data);
    }

    // Copies with memcpy, since the bytes can start at any address. They are taken in memory
    // order, just as the encoder writes them.
    template <class T>
    T read_raw()
    {
        StringData bytes = read_bytes(sizeof(T));
        T value;
        std::memcpy(&value, bytes.data(), sizeof(T));
        return value;
    }

    // The value of a payload of `type`; false for a type without a value
    // encoding (the payload is then null).
    bool read_payload_value(int8_t type, Instruction::Payload& payload)
    {
        switch (type) {
            case type_Int:
                payload = Instruction::Payload(read_int<int64_t>());
                return true;
            case type_Bool:
                payload = Instruction::Payload(read_flag());
                return true;
            case type_String:
                // Strings and binaries are both held as a range; the second argument tells them
                // apart.
                payload = Instruction::Payload(read_string(max_string_length), false);
                return true;
            case type_Binary:
                payload = Instruction::Payload(read_string(no_string_limit), true);
                return true;
            case type_Timestamp: {
                int64_t seconds = read_int<int64_t>();
                int64_t nanoseconds = read_int<int64_t>();
                // Tested while still 64 bits wide: 4294967296 narrowed to int32_t would become 0
                // and pass.
                if (nanoseconds < -999999999 || nanoseconds > 999999999 ||
                    !Timestamp::is_valid(seconds, int32_t(nanoseconds)))
                    bad("timestamp out of range");
                payload = Instruction::Payload(Timestamp(seconds, int32_t(nanoseconds)));
                return true;
            }
            case type_Float:
                payload = Instruction::Payload(read_raw<float>());
                return true;
            case type_Double:
                payload = Instruction::Payload(read_raw<double>());
                return true;
            case type_Link: {
                Instruction::Payload::Link link;
                link.target_table = read_intern_string();
                link.target = read_object_id();
                payload = Instruction::Payload(link);
                return true;
            }
            case type_Table:
            case type_Mixed:
            case type_OldDateTime:
            case type_LinkList:
                // bad does not return, so control cannot fall through into the default branch.
                bad("Unsupported type");
            // The callers treat false differently: read_set_payload throws, while the ArrayInsert
            // case keeps the null payload.
            default:
                payload = Instruction::Payload();
                return false;
        }
    }

    void parse_intern_string_item()
    {
        uint32_t index = read_int<uint32_t>();
        // A conforming encoder numbers from 0, one item of at least three
        // bytes per index, so no index it writes exceeds the bytes before
        // it. A larger one would make the string table grow far beyond
        // anything the input holds.
        if (index > bytes_read())
            bad("Invalid interned string");
        StringBufferRange range = read_string(max_string_length);
        // The index counts as defined only once the handler has taken the string. A repeated index
        // is passed on again, so in a changeset the later definition replaces the earlier one.
        m_handler.set_intern_string(index, range);
        m_defined.insert(index);
    }

    // Reads one string definition or one instruction. Fields are read in the order the encoder
    // writes them, and the handler gets the instruction only when all of them have been decoded,
    // so an error halfway means it never sees that instruction.
    void parse_item()
    {
        uint64_t code = read_int<uint64_t>();
        if (code == intern_string_code) {
            parse_intern_string_item();
            return;
        }
        uint8_t kind = uint8_t(code);
        if (kind >= Instruction::num_types)
            bad("unknown instruction");
        switch (Instruction::Type(kind)) {
            case Instruction::Type::SelectTable: {
                Instruction::SelectTable i;
                i.table = read_intern_string();
                return m_handler(i);
            }
            case Instruction::Type::SelectField: {
                Instruction::SelectField i;
                i.field = read_intern_string();
                i.object = read_object_id();
                i.link_target_table = read_intern_string();
                return m_handler(i);
            }
            case Instruction::Type::AddTable: {
                Instruction::AddTable i;
                i.table = read_intern_string();
                i.has_primary_key = read_flag();
                // Without a primary key the encoder writes nothing more, so the remaining fields
                // keep the values they were constructed with.
                if (i.has_primary_key) {
                    i.primary_key_field = read_intern_string();
                    i.primary_key_type = DataType(read_int<uint8_t>());
                    i.primary_key_nullable = read_flag();
                }
                return m_handler(i);
            }
            case Instruction::Type::EraseTable: {
                Instruction::EraseTable i;
                i.table = read_intern_string();
                return m_handler(i);
            }
            case Instruction::Type::CreateObject: {
                Instruction::CreateObject i;
                i.object = read_object_id();
                int64_t kind_of_key = read_int<int64_t>();
                // Kind 0 is no key, 1 an integer and 2 a string. Kind 3, a null key, has no bytes
                // after it: has_primary_key becomes true and the payload stays as constructed.
                i.has_primary_key = kind_of_key != 0;
                if (kind_of_key == 1)
                    i.payload = Instruction::Payload(read_int<int64_t>());
                else if (kind_of_key == 2)
                    i.payload = Instruction::Payload(read_string(max_string_length), false);
                return m_handler(i);
            }
            case Instruction::Type::EraseObject: {
                Instruction::EraseObject i;
                i.object = read_object_id();
                return m_handler(i);
            }
            case Instruction::Type::Set: {
                Instruction::Set i;
                // The type comes ahead of the field and the object although its value is read
                // last, so it is held here until read_set_payload needs it.
                int8_t type = read_int<int8_t>();
                i.field = read_intern_string();
                i.object = read_object_id();
                i.is_default = read_flag();
                read_set_payload(type, i.payload);
                return m_handler(i);
            }
            case Instruction::Type::AddInteger: {
                Instruction::AddInteger i;
                i.field = read_intern_string();
                i.object = read_object_id();
                i.value = read_int<int64_t>();
                return m_handler(i);
            }
            case Instruction::Type::InsertSubstring: {
                Instruction::InsertSubstring i;
                i.field = read_intern_string();
                i.object = read_object_id();
                i.pos = read_int<uint32_t>();
                i.value = read_string(max_string_length);
                return m_handler(i);
            }
            case Instruction::Type::EraseSubstring: {
                Instruction::EraseSubstring i;
                i.field = read_intern_string();
                i.object = read_object_id();
                i.pos = read_int<uint32_t>();
                i.size = read_int<uint32_t>();
                return m_handler(i);
            }
            case Instruction::Type::ClearTable:
                return m_handler(Instruction::ClearTable());
            case Instruction::Type::AddColumn: {
                Instruction::AddColumn i;
                i.field = read_intern_string();
                uint8_t type = read_int<uint8_t>();
                if (type > 13 || type == 3 || type == 11)
                    bad("invalid type");
                i.type = DataType(type);
                uint32_t container = uint32_t(read_int<int64_t>());
                if (container != uint32_t(sync::ContainerType::None) &&
                    container != uint32_t(sync::ContainerType::Array))
                    bad("unknown container type");
                i.container_type = sync::ContainerType(container);
                // Link columns carry a target table in place of the nullable flag. A single link
                // is then always nullable and a list of links never is.
                if (i.type == type_Link || i.type == type_LinkList) {
                    i.link_target_table = read_intern_string();
                    i.nullable = i.type == type_Link;
                }
                else {
                    i.nullable = read_flag();
                }
                return m_handler(i);
            }
            case Instruction::Type::EraseColumn: {
                Instruction::EraseColumn i;
                i.field = read_intern_string();
                return m_handler(i);
            }
            case Instruction::Type::ArraySet: {
                Instruction::ArraySet i;
                int8_t type = read_int<int8_t>();
                i.ndx = read_int<uint32_t>();
                i.prior_size = read_int<uint32_t>();
                read_set_payload(type, i.payload);
                return m_handler(i);
            }
            case Instruction::Type::ArrayInsert: {
                Instruction::ArrayInsert i;
                int8_t type = read_int<int8_t>();
                i.ndx = read_int<uint32_t>();
                i.prior_size = read_int<uint32_t>();
                if (type != Instruction::Payload::type_Null)
                    read_payload_value(type, i.payload);
                return m_handler(i);
            }
            case Instruction::Type::ArrayMove: {
                Instruction::ArrayMove i;
                i.ndx_1 = read_int<uint32_t>();
                i.ndx_2 = read_int<uint32_t>();
                return m_handler(i);
            }
            case Instruction::Type::ArraySwap: {
                Instruction::ArraySwap i;
                i.ndx_1 = read_int<uint32_t>();
                i.ndx_2 = read_int<uint32_t>();
                return m_handler(i);
            }
            case Instruction::Type::ArrayErase: {
                Instruction::ArrayErase i;
                i.ndx = read_int<uint32_t>();
                i.prior_size = read_int<uint32_t>();
                i.implicit_nullify = read_flag();
                return m_handler(i);
            }
            case Instruction::Type::ArrayClear: {
                Instruction::ArrayClear i;
                i.prior_size = read_int<uint32_t>();
                return m_handler(i);
            }
        }
    }

    // Set and ArraySet carry null, implicit nullify or a known value.
    void read_set_payload(int8_t type, Instruction::Payload& payload)
    {
        if (type == Instruction::Payload::type_Null || type == Instruction::Payload::type_ImplicitNullify) {
            // Both kinds of null end here, with no value bytes to read. The type is assigned after
            // the reset because a fresh payload would not tell an implicit nullify from a plain
            // null.
            payload = Instruction::Payload();
            payload.type = type;
            return;
        }
        if (!read_payload_value(type, payload))
            bad("Unsupported type");
    }
};

// Fills a changeset.
class InstructionBuilder : public sync::InstructionHandler {
public:
    explicit InstructionBuilder(sync::Changeset& changeset)
        : m_changeset(changeset)
    {
    }

    void set_intern_string(uint32_t index, StringBufferRange range) override
    {
        m_changeset.set_intern_string(index, range);
    }
    StringBufferRange add_string_range(StringData data) override
    {
        // Ranges are 32-bit: a changeset that needs more is not one this
        // format can describe.
        const sync::Changeset::StringBuffer& buffer = m_changeset.string_buffer();
        // The closing zero byte is not counted. With 4294967290 bytes used, 4 more are accepted,
        // but 5 more make 4294967295 and are refused, so the buffer's size still fits in 32 bits
        // with the zero byte included.
        const uint64_t used = buffer.empty() ? 0 : buffer.size() - 1;
        if (used + data.size() >= std::numeric_limits<uint32_t>::max())
            bad("string too long");
        return m_changeset.append_string(data);
    }
    void operator()(const Instruction& instr) override
    {
        m_changeset.push_back(instr);
    }

private:
    sync::Changeset& m_changeset;
};

// Hands the parser the input's blocks and grows the changeset's slots ahead
// of them. Growing one slot at a time copies every slot again on each
// doubling and touches fresh pages twice, which on a large changeset costs
// more than the parse itself; the bytes of a block bound how many
// instructions it can hold, so room for them is made once per block.
class ReservingInputStream : public NoCopyInputStream {
public:
    // Refers to the changeset's own vector, so the size seen at each block includes the slots
    // added since the last one. Input and changeset must outlive this object.
    ReservingInputStream(NoCopyInputStream& input, sync::Changeset& changeset) noexcept
        : m_input(input)
        , m_slots(changeset.slots())
    {
    }

    bool next_block(const char*& begin, const char*& end) override
    {
        if (!m_input.next_block(begin, end))
            return false;
        // Few instructions encode in fewer bytes than this; a denser block
        // falls back to the vector's own doubling.
        constexpr size_t min_instruction_bytes = 6;
        // A first block of 6000 bytes asks for 1000 slots. If 1000 instructions came of it, a
        // second such block asks for 2000.
        const size_t wanted = m_slots.size() + size_t(end - begin) / min_instruction_bytes;
        // At least doubling keeps reallocations few when the input comes in many small blocks,
        // each of which would otherwise ask for just a few slots more.
        if (wanted > m_slots.capacity())
            m_slots.reserve(std::max(wanted, 2 * m_slots.capacity()));
        return true;
    }

private:
    NoCopyInputStream& m_input;
    util::metered::vector<sync::Changeset::InstructionContainer>& m_slots;
};

} // namespace

// Each call starts with no names defined, so an input has to define every name it uses, even when
// the handler has seen the name in an earlier parse.
void ChangesetParser::parse(NoCopyInputStream& input, sync::InstructionHandler& handler)
{
    ParserState state(input, handler);
    state.parse_all();
}

} // namespace tessel::_impl

namespace tessel::sync {

// Nothing is cleared first: instructions are added to those present, while string table entries
// are set by index and replace what was there. If the parse throws, what was handed over before
// the error stays in the changeset.
void parse_changeset(_impl::NoCopyInputStream& input, Changeset& changeset)
{
    _impl::InstructionBuilder builder(changeset);
    _impl::ReservingInputStream reserving(input, changeset);
    _impl::ChangesetParser().parse(reserving, builder);
}

void check_received_changeset(const Changeset& cs)
{
    // One checker serves the whole loop, because it remembers from one instruction to the next
    // whether a table and a field are selected.
    ReceivedInstructionCheck check;
    const size_t num_strings = cs.interned_strings().size();
    for (auto it = cs.begin(); it != cs.end(); ++it)
        check(*it, num_strings);
}

// Checks one instruction and updates the selection. Calls must follow the order of the changeset,
// as the level tests depend on the instructions before. The flags change only after the
// instruction's own strings have passed.
void ReceivedInstructionCheck::operator()(const Instruction& instr, size_t num_strings)
{
    using Type = Instruction::Type;
    auto check_string = [&](InternString s) {
        if (s.value >= num_strings)
            throw TransformError("Bad changeset: string index out of range");
    };
    // npos stands for no string and passes; any other value has to be a valid index.
    auto check_optional_string = [&](InternString s) {
        if (s != InternString::npos)
            check_string(s);
    };
    // A list's links name their class in the SelectField; a field's link
    // names it itself.
    auto check_payload = [&](const Instruction::Payload& p, bool names_class) {
        if (p.type == type_Link && names_class)
            check_string(p.data.link.target_table);
    };
    // Comes first, since selection_level and get_as below are to be given only known types.
    if (uint8_t(instr.type) >= Instruction::num_types)
        throw TransformError("Bad changeset: unknown instruction");
    int level = selection_level(instr.type);
    // Levels 1 and up need a selected table, and level 2 a selected field as well. SelectTable and
    // SelectField are exempt by name from the test for what they themselves establish; SelectField
    // is not exempt from the table test.
    if (level >= 1 && instr.type != Type::SelectTable && !m_have_table)
        throw TransformError("Bad changeset: instruction before any SelectTable");
    if (level == 2 && instr.type != Type::SelectField && !m_have_field)
        throw TransformError("Bad changeset: list instruction before any SelectField");
    switch (instr.type) {
        case Type::SelectTable:
            check_string(instr.get_as<Instruction::SelectTable>().table);
            m_have_table = true;
            // A field belongs to the table it was selected in, so a new table ends that selection
            // and list instructions need another SelectField.
            m_have_field = false;
            break;
        case Type::SelectField: {
            const auto& sf = instr.get_as<Instruction::SelectField>();
            check_string(sf.field);
            check_optional_string(sf.link_target_table);
            m_have_field = true;
            break;
        }
        case Type::AddTable: {
            const auto& at = instr.get_as<Instruction::AddTable>();
            check_string(at.table);
            if (at.has_primary_key)
                check_string(at.primary_key_field);
            break;
        }
        case Type::EraseTable:
            check_string(instr.get_as<Instruction::EraseTable>().table);
            break;
        case Type::CreateObject:
            check_payload(instr.get_as<Instruction::CreateObject>().payload, true);
            break;
        case Type::Set: {
            const auto& set = instr.get_as<Instruction::Set>();
            check_string(set.field);
            check_payload(set.payload, true);
            break;
        }
        case Type::AddInteger:
            check_string(instr.get_as<Instruction::AddInteger>().field);
            break;
        case Type::InsertSubstring:
            check_string(instr.get_as<Instruction::InsertSubstring>().field);
            break;
        case Type::EraseSubstring: {
            const auto& es = instr.get_as<Instruction::EraseSubstring>();
            check_string(es.field);
            // Added in 64 bits. Position 4294967290 with size 5 ends at 4294967295 and passes;
            // with size 6 the sum is 4294967296, which in 32 bits would wrap to 0 and look valid.
            if (uint64_t(es.pos) + es.size > uint64_t(UINT32_MAX))
                throw TransformError("Bad changeset: substring range out of bounds");
            break;
        }
        case Type::AddColumn: {
            const auto& ac = instr.get_as<Instruction::AddColumn>();
            check_string(ac.field);
            // A link column has to name its target table; for the other types npos is accepted.
            if (ac.type == type_Link || ac.type == type_LinkList)
                check_string(ac.link_target_table);
            else
                check_optional_string(ac.link_target_table);
            break;
        }
        case Type::EraseColumn:
            check_string(instr.get_as<Instruction::EraseColumn>().field);
            break;
        case Type::ArraySet: {
            const auto& as = instr.get_as<Instruction::ArraySet>();
            // The element must already exist: with a prior size of 3 the indexes 0 to 2 pass, and
            // with a prior size of 0 none does.
            if (as.ndx >= as.prior_size)
                throw TransformError("Bad changeset: list index out of bounds");
            check_payload(as.payload, false);
            break;
        }
        case Type::ArrayInsert: {
            const auto& ai = instr.get_as<Instruction::ArrayInsert>();
            // An index equal to the prior size appends. A prior size of UINT32_MAX is refused,
            // since the size after the insert would not fit in 32 bits.
            if (ai.ndx > ai.prior_size || ai.prior_size == UINT32_MAX)
                throw TransformError("Bad changeset: list index out of bounds");
            check_payload(ai.payload, false);
            break;
        }
        case Type::ArrayErase: {
            const auto& ae = instr.get_as<Instruction::ArrayErase>();
            if (ae.ndx >= ae.prior_size)
                throw TransformError("Bad changeset: list index out of bounds");
            break;
        }
        // The kinds left name no string, and none of them pairs an index with a prior size:
        // ArrayMove and ArraySwap carry indexes alone, ArrayClear a size alone.
        default:
            break;
    }
}

} // namespace tessel::sync
