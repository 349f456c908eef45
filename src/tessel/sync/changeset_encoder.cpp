/*
 * Serialises instructions into a growing byte buffer. Each instruction reaches the encode overload
 * for its kind, which writes the type code and then the fields in a fixed order that ParserState
 * reads back. Bytes collect in the stage and move to the buffer at the end of each instruction or
 * string definition. Strings are given as ranges into the current string source, so
 * add_string_range has to set the right source before a range is written. encode_single does this
 * for a whole changeset, with its string buffer as the source.
 */
#include <tessel/sync/changeset_encoder.hpp>

#include <tessel/util/integer_codec.hpp>
#include <tessel/util/assert.hpp>
#include <tessel/util/buffer.hpp>

#include <cstring>
#include <limits>

namespace tessel::sync {

namespace {

// Shares one number space with Instruction::Type, so no instruction type may take this value: the
// parser tests for it before it looks at types.
constexpr uint8_t intern_string_code = 63;

enum class PrimaryKeyKind : uint8_t { none = 0, integer = 1, string = 2, null = 3 };

} // namespace

// Grows the buffer by hand before inserting. From capacity 1024 the next step is 1536; with 1000
// bytes used and 3000 to add that is too little, and 4000 is reserved.
void ChangesetEncoder::append_to_buffer(const char* data, size_t size)
{
    const size_t used = m_buffer.size();
    // Tested by subtraction, since used + size could itself wrap round and pass the test below.
    if (size > std::numeric_limits<size_t>::max() - used)
        throw util::BufferSizeOverflow();
    if (used + size > m_buffer.capacity()) {
        // Half again, from a first kilobyte: transactions are mostly small.
        size_t grown = m_buffer.capacity() < 1024 ? 1024 : m_buffer.capacity() + m_buffer.capacity() / 2;
        m_buffer.reserve(grown > used + size ? grown : used + size);
    }
    m_buffer.insert(m_buffer.end(), data, data + size);
}

void ChangesetEncoder::flush()
{
    if (m_staged == 0)
        return;
    append_to_buffer(m_stage, m_staged);
    m_staged = 0;
}

void ChangesetEncoder::append(const char* data, size_t size)
{
    // An empty string's data may be null, which memcpy may not be given.
    if (size == 0)
        return;
    // With 60 bytes staged, 10 more do not fit in 64: the stage is emptied and the 10 start a new
    // one. A string of 100 goes straight to the buffer, but only after the flush, or it would land
    // ahead of the bytes staged before it.
    if (size > s_stage_size - m_staged) {
        flush();
        if (size > s_stage_size) {
            append_to_buffer(data, size);
            return;
        }
    }
    std::memcpy(m_stage + m_staged, data, size);
    m_staged += size;
}

void ChangesetEncoder::write_byte(uint8_t b)
{
    if (m_staged == s_stage_size)
        flush();
    m_stage[m_staged++] = char(b);
}

template <class T>
void ChangesetEncoder::write_int(T value)
{
    // encode_int writes straight into the stage, so there must be room for the longest encoding
    // before the real length is known.
    if (util::max_encoded_integer_size > s_stage_size - m_staged)
        flush();
    m_staged += util::encode_int(m_stage + m_staged, value);
}

void ChangesetEncoder::write_object_id(ObjectID id)
{
    write_int(id.hi);
    write_int(id.lo);
}

void ChangesetEncoder::write_flag(bool flag)
{
    write_byte(flag ? 1 : 0);
}

// Writes the length, then the bytes. The range is relative to m_string_range, so one made for an
// earlier source gives wrong bytes here even when it passes the check.
void ChangesetEncoder::write_string(StringBufferRange str)
{
    if (size_t(str.offset) + str.size > m_string_range.size())
        TESSEL_TERMINATE("Assertion failed: str.offset + str.size <= m_string_range.size()", str.offset, str.size,
                         m_string_range.size());
    write_int(uint64_t(str.size));
    append(m_string_range.data() + str.offset, str.size);
}

void ChangesetEncoder::write_code(Instruction::Type type)
{
    write_int(uint64_t(type));
}

void ChangesetEncoder::write_payload_type(const Instruction::Payload& payload)
{
    write_int(int64_t(payload.type));
}

// The type is written separately, because Set, ArraySet and ArrayInsert put other fields between
// it and the value. Negative types have no value bytes at all.
void ChangesetEncoder::write_payload_value(const Instruction::Payload& payload)
{
    if (payload.type < 0)
        return;
    switch (payload.type) {
        case type_Int:
            write_int(payload.data.integer);
            return;
        case type_Bool:
            write_flag(payload.data.boolean);
            return;
        case type_String:
        case type_Binary:
            write_string(payload.data.str);
            return;
        case type_Timestamp: {
            const Timestamp& ts = payload.data.timestamp;
            // Null is expressed by the payload type, so a null timestamp under type_Timestamp has
            // no encoding.
            if (ts.is_null())
                TESSEL_TERMINATE("Assertion failed: !m_is_null");
            write_int(ts.get_seconds());
            write_int(int64_t(ts.get_nanoseconds()));
            return;
        }
        case type_Float: {
            // Little-endian on every platform this builds for.
            char bytes[4];
            std::memcpy(bytes, &payload.data.fnum, 4);
            append(bytes, 4);
            return;
        }
        case type_Double: {
            char bytes[8];
            std::memcpy(bytes, &payload.data.dnum, 8);
            append(bytes, 8);
            return;
        }
        // The table is given by its interned index, so its name must have been defined earlier in
        // the output.
        case type_Link:
            write_int(payload.data.link.target_table.value);
            write_object_id(payload.data.link.target);
            return;
        default:
            break;
    }
    TESSEL_TERMINATE("Invalid payload type.", int(payload.type));
}

// The parser accepts an index only after its definition, so this item has to come before the first
// instruction that uses the index.
void ChangesetEncoder::set_intern_string(uint32_t index, StringBufferRange range)
{
    write_int(uint64_t(intern_string_code));
    write_int(index);
    write_string(range);
    flush();
}

// The range starts at 0 and has its meaning only until the next call replaces the source.
StringBufferRange ChangesetEncoder::add_string_range(StringData data)
{
    TESSEL_ASSERT(data.size() <= std::numeric_limits<uint32_t>::max());
    m_string_range = data;
    return StringBufferRange{0, uint32_t(data.size())};
}

// A new name gets the map's size as its index, so indexes run 0, 1, 2 without gaps. It also
// becomes the string source, so the range of a string payload must be made after the names of its
// instruction are interned. A known name leaves the source alone.
InternString ChangesetEncoder::intern_string(StringData str)
{
    auto it = m_intern_strings.find(std::string_view(str.data(), str.size()));
    if (it != m_intern_strings.end())
        return InternString(it->second);
    const size_t index = m_intern_strings.size();
    TESSEL_ASSERT(index <= std::numeric_limits<uint32_t>::max());
    m_intern_strings.emplace(Key(str.data(), str.size()), uint32_t(index));
    StringBufferRange range = add_string_range(str);
    set_intern_string(uint32_t(index), range);
    return InternString(uint32_t(index));
}

// The names go together with the buffer, because the next output has to define its own again,
// starting from index 0.
void ChangesetEncoder::reset() noexcept
{
    m_staged = 0;
    m_buffer.clear();
    m_intern_strings.clear();
    m_string_range = StringData();
}

void ChangesetEncoder::operator()(const Instruction& instr)
{
    instr.visit([this](const auto& i) { encode(i); });
    flush();
}

// One operator per kind, so that a caller holding a concrete instruction reaches encode without
// wrapping it in an Instruction.
#define TESSEL_SYNC_INSTRUCTION_HANDLER(Kind, member)                                                                  \
    void ChangesetEncoder::operator()(const Instruction::Kind& instr)                                                  \
    {                                                                                                                  \
        encode(instr);                                                                                                 \
        flush();                                                                                                       \
    }
TESSEL_SYNC_FOR_EACH_INSTRUCTION_TYPE(TESSEL_SYNC_INSTRUCTION_HANDLER)
#undef TESSEL_SYNC_INSTRUCTION_HANDLER

void ChangesetEncoder::encode(const Instruction::SelectTable& i)
{
    write_code(Instruction::Type::SelectTable);
    write_int(i.table.value);
}

void ChangesetEncoder::encode(const Instruction::SelectField& i)
{
    write_code(Instruction::Type::SelectField);
    write_int(i.field.value);
    write_object_id(i.object);
    write_int(i.link_target_table.value);
}

void ChangesetEncoder::encode(const Instruction::AddTable& i)
{
    write_code(Instruction::Type::AddTable);
    write_int(i.table.value);
    write_flag(i.has_primary_key);
    // The parser reads these three fields only when the flag is set, so they must be left out
    // otherwise.
    if (i.has_primary_key) {
        write_int(i.primary_key_field.value);
        write_int(uint64_t(uint8_t(i.primary_key_type)));
        write_flag(i.primary_key_nullable);
    }
}

void ChangesetEncoder::encode(const Instruction::EraseTable& i)
{
    write_code(Instruction::Type::EraseTable);
    write_int(i.table.value);
}

void ChangesetEncoder::encode(const Instruction::CreateObject& i)
{
    write_code(Instruction::Type::CreateObject);
    write_object_id(i.object);
    if (!i.has_primary_key) {
        write_byte(uint8_t(PrimaryKeyKind::none));
        return;
    }
    // A key is an integer, a string or null, and null needs no bytes after its kind. Other payload
    // types have no kind to write.
    switch (i.payload.type) {
        case type_Int:
            write_byte(uint8_t(PrimaryKeyKind::integer));
            write_int(i.payload.data.integer);
            return;
        case type_String:
            write_byte(uint8_t(PrimaryKeyKind::string));
            write_string(i.payload.data.str);
            return;
        case Instruction::Payload::type_Null:
            write_byte(uint8_t(PrimaryKeyKind::null));
            return;
        default:
            break;
    }
    TESSEL_TERMINATE("Invalid payload type.", int(i.payload.type));
}

void ChangesetEncoder::encode(const Instruction::EraseObject& i)
{
    write_code(Instruction::Type::EraseObject);
    write_object_id(i.object);
}

// The payload type goes first and its value last, with the fixed fields between them; ArraySet and
// ArrayInsert follow the same pattern.
void ChangesetEncoder::encode(const Instruction::Set& i)
{
    write_code(Instruction::Type::Set);
    write_payload_type(i.payload);
    write_int(i.field.value);
    write_object_id(i.object);
    write_flag(i.is_default);
    write_payload_value(i.payload);
}

void ChangesetEncoder::encode(const Instruction::AddInteger& i)
{
    write_code(Instruction::Type::AddInteger);
    write_int(i.field.value);
    write_object_id(i.object);
    write_int(i.value);
}

void ChangesetEncoder::encode(const Instruction::InsertSubstring& i)
{
    write_code(Instruction::Type::InsertSubstring);
    write_int(i.field.value);
    write_object_id(i.object);
    write_int(i.pos);
    write_string(i.value);
}

void ChangesetEncoder::encode(const Instruction::EraseSubstring& i)
{
    write_code(Instruction::Type::EraseSubstring);
    write_int(i.field.value);
    write_object_id(i.object);
    write_int(i.pos);
    write_int(i.size);
}

void ChangesetEncoder::encode(const Instruction::ClearTable&)
{
    write_code(Instruction::Type::ClearTable);
}

void ChangesetEncoder::encode(const Instruction::AddColumn& i)
{
    write_code(Instruction::Type::AddColumn);
    write_int(i.field.value);
    write_int(uint64_t(uint8_t(i.type)));
    write_int(int64_t(uint32_t(i.container_type)));
    // The last field depends on the type: link columns give their target table and no nullable
    // flag, which the parser works out from the type.
    if (i.type == type_Link || i.type == type_LinkList)
        write_int(i.link_target_table.value);
    else
        write_flag(i.nullable);
}

void ChangesetEncoder::encode(const Instruction::EraseColumn& i)
{
    write_code(Instruction::Type::EraseColumn);
    write_int(i.field.value);
}

void ChangesetEncoder::encode(const Instruction::ArraySet& i)
{
    write_code(Instruction::Type::ArraySet);
    write_payload_type(i.payload);
    write_int(i.ndx);
    write_int(i.prior_size);
    write_payload_value(i.payload);
}

void ChangesetEncoder::encode(const Instruction::ArrayInsert& i)
{
    write_code(Instruction::Type::ArrayInsert);
    write_payload_type(i.payload);
    write_int(i.ndx);
    write_int(i.prior_size);
    write_payload_value(i.payload);
}

void ChangesetEncoder::encode(const Instruction::ArrayMove& i)
{
    write_code(Instruction::Type::ArrayMove);
    write_int(i.ndx_1);
    write_int(i.ndx_2);
}

void ChangesetEncoder::encode(const Instruction::ArraySwap& i)
{
    write_code(Instruction::Type::ArraySwap);
    write_int(i.ndx_1);
    write_int(i.ndx_2);
}

void ChangesetEncoder::encode(const Instruction::ArrayErase& i)
{
    write_code(Instruction::Type::ArrayErase);
    write_int(i.ndx);
    write_int(i.prior_size);
    write_flag(i.implicit_nullify);
}

void ChangesetEncoder::encode(const Instruction::ArrayClear& i)
{
    write_code(Instruction::Type::ArrayClear);
    write_int(i.prior_size);
}

void ChangesetEncoder::encode_single(const Changeset& changeset)
{
    if (changeset.empty())
        return;
    const Changeset::StringBuffer& strings = changeset.string_buffer();
    // The buffer's closing zero byte belongs to no string, so it is left out. With the whole
    // buffer as the source, the offsets in the table and in the payloads can be used as they are.
    add_string_range(StringData(strings.data(), strings.empty() ? 0 : strings.size() - 1));
    const Changeset::Strings& table = changeset.interned_strings();
    // Writes each entry, used or not, so that its position stays its index. The names do not enter
    // m_intern_strings, which intern_string alone fills.
    for (size_t i = 0; i < table.size(); ++i)
        set_intern_string(uint32_t(i), table[i]);
    for (auto it = changeset.begin(); it != changeset.end(); ++it)
        (*this)(*it);
}

// The bytes are built in a separate encoder and copied to the end, so what `out` held before is
// kept.
void encode_changeset(const Changeset& changeset, util::metered::vector<char>& out)
{
    ChangesetEncoder encoder;
    encoder.encode_single(changeset);
    out.insert(out.end(), encoder.buffer().begin(), encoder.buffer().end());
}

} // namespace tessel::sync
