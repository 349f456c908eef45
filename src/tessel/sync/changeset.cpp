/*
 * Holds an ordered list of instructions together with the strings they refer to, and prints and
 * compares such lists. String bytes lie end to end in one buffer; an instruction reaches them
 * through an index into a table of ranges or through a range of its own, and both ways end in
 * string_data(). Instructions live in slots: a slot holds one instruction inline until an insert
 * or erase turns its storage into a list. Iteration flattens the slots into one sequence. Equality
 * compares the printed text, so what Printer writes decides which changesets count as equal.
 */
#include <tessel/sync/changeset.hpp>

#include <tessel/util/assert.hpp>
#include <tessel/util/hex_dump.hpp>

#include <cstring>
#include <limits>
#include <ostream>
#include <sstream>

namespace tessel::sync {

namespace {

// Offsets, sizes and string indexes are stored in 32 bits, so the string functions keep them below
// this limit.
constexpr uint32_t max_u32 = std::numeric_limits<uint32_t>::max();

// The buffer is either empty or ends in one extra zero byte that belongs to no string. The count
// leaves that byte out: "abc" stored alone takes 4 bytes and gives 3.
size_t logical_size(const Changeset::StringBuffer& buffer) noexcept
{
    return buffer.empty() ? 0 : buffer.size() - 1;
}

} // namespace

// Both string containers exist from the start because the other methods dereference them without a
// null test.
Changeset::Changeset()
    : m_string_buffer(std::make_shared<StringBuffer>())
    , m_strings(std::make_shared<Strings>())
{
}

// A copy gets strings of its own: the transform edits them in place.
Changeset::Changeset(const Changeset& other)
    : version(other.version)
    , last_integrated_remote_version(other.last_integrated_remote_version)
    , origin_timestamp(other.origin_timestamp)
    , origin_file_ident(other.origin_file_ident)
    , is_dirty(other.is_dirty)
    , m_instructions(other.m_instructions)
    , m_string_buffer(std::make_shared<StringBuffer>(*other.m_string_buffer))
    , m_strings(std::make_shared<Strings>(*other.m_strings))
{
}

Changeset& Changeset::operator=(const Changeset& other)
{
    // The copy is built in full before anything here is replaced, so a failed allocation leaves
    // this changeset as it was.
    if (this != &other) {
        Changeset copy(other);
        *this = std::move(copy);
    }
    return *this;
}

Changeset::~Changeset() noexcept = default;

// Returns the index of the first entry with equal bytes, or appends the bytes and a new entry. The
// search is linear, so the cost grows with the number of entries. Existing indexes stay valid
// because entries are only added at the end.
InternString Changeset::intern_string(StringData str)
{
    const Strings& strings = *m_strings;
    for (size_t i = 0; i < strings.size(); ++i) {
        if (string_data(strings[i]) == str)
            return InternString(uint32_t(i));
    }
    if (logical_size(*m_string_buffer) >= max_u32)
        TESSEL_TERMINATE("Assertion failed: m_string_buffer->size() < std::numeric_limits<uint32_t>::max()");
    if (m_strings->size() >= max_u32)
        TESSEL_TERMINATE("Assertion failed: m_strings->size() < std::numeric_limits<uint32_t>::max()");
    if (str.size() >= max_u32)
        TESSEL_TERMINATE("Assertion failed: str.size() < std::numeric_limits<uint32_t>::max()");
    StringBufferRange range = append_string(str);
    m_strings->push_back(range);
    return InternString(uint32_t(m_strings->size() - 1));
}

// Adds bytes without looking for duplicates and without touching the table of ranges. After "abc"
// goes into an empty buffer as {0, 3}, "de" gets {3, 2} and the buffer holds "abcde" plus the
// zero. The argument must not view this same buffer, since growing it can move the bytes.
StringBufferRange Changeset::append_string(StringData str)
{
    StringBuffer& buffer = *m_string_buffer;
    const size_t old_size = logical_size(buffer);
    // Tests the sum, which two lengths that are each below the limit can still exceed. It keeps
    // the offset, the size and the end of the new range within 32 bits.
    TESSEL_ASSERT(old_size + str.size() < max_u32);
    const size_t needed = old_size + str.size() + 1;
    // Doubling keeps a run of small appends from reallocating each time. With capacity 1025,
    // needing 1026 bytes reserves 2050, while needing 5000 reserves exactly 5000.
    if (needed > buffer.capacity()) {
        // The first growth leaves room for a typical changeset's strings.
        size_t grown = buffer.capacity() == 0 ? 1025 : 2 * buffer.capacity();
        buffer.reserve(grown >= needed ? grown : needed);
    }
    // The old final zero has to go first, or it would sit between the strings and the new offset,
    // old_size, would point at it.
    if (!buffer.empty())
        buffer.pop_back();
    buffer.insert(buffer.end(), str.data(), str.data() + str.size());
    buffer.push_back('\0');
    return StringBufferRange{uint32_t(old_size), uint32_t(str.size())};
}

// Places a range at a chosen index, overwriting what was there. Index 5 in a table of 2 grows it
// to 6, and the entries skipped over hold default ranges until they are set. The range is not
// compared with the buffer here; string_data() does that when the entry is read.
void Changeset::set_intern_string(uint32_t index, StringBufferRange range)
{
    if (m_strings->size() <= index)
        m_strings->resize(size_t(index) + 1);
    (*m_strings)[index] = range;
}

StringData Changeset::get_string(InternString str) const noexcept
{
    TESSEL_ASSERT(str.value < m_strings->size());
    return string_data((*m_strings)[str.value]);
}

// The view points into the buffer, so a later append_string() can leave it dangling.
StringData Changeset::string_data(StringBufferRange range) const noexcept
{
    const StringBuffer& buffer = *m_string_buffer;
    // Widening the offset to size_t first keeps the sum from wrapping at 32 bits where size_t is
    // wider.
    TESSEL_ASSERT(size_t(range.offset) + range.size <= logical_size(buffer));
    // Every range names bytes of a real buffer, empty ones included.
    static const char empty = '\0';
    // An empty buffer may have a null data pointer, which StringData would treat as null rather
    // than as the empty string. In a filled buffer an empty range at the very end points at the
    // final zero.
    return StringData(buffer.empty() ? &empty : buffer.data() + range.offset, range.size);
}

void Changeset::push_back(const Instruction& instr)
{
    m_instructions.emplace_back(instr);
}

// Slots whose instructions were all erased stay in the container, so the start has to move past
// them. The const_cast lets the iterator hand out modifiable instructions even from a const
// changeset.
Changeset::iterator Changeset::begin() const noexcept
{
    auto* slots = const_cast<InstructionContainer*>(m_instructions.data());
    iterator it{slots, slots + m_instructions.size(), 0};
    it.skip_empty();
    return it;
}

Changeset::iterator Changeset::end() const noexcept
{
    auto* slots = const_cast<InstructionContainer*>(m_instructions.data());
    return iterator{slots + m_instructions.size(), slots + m_instructions.size(), 0};
}

// Counts instructions, not slots: slots holding 3, 0 and 1 give 4.
size_t Changeset::size() const noexcept
{
    size_t n = 0;
    for (const InstructionContainer& slot : m_instructions)
        n += slot.size();
    return n;
}

// --- Slots ---

Changeset::InstructionContainer::InstructionContainer(const InstructionContainer& other)
{
    if (other.is_multi()) {
        // The type equals multi_type exactly while a live list occupies the raw storage. Every
        // function that builds or destroys a list has to keep the two in step.
        new (m_instr.data.raw) InstructionList(other.list());
        m_instr.type = Instruction::Type(Instruction::multi_type);
    }
    else {
        m_instr = other.m_instr;
    }
}

Changeset::InstructionContainer::InstructionContainer(InstructionContainer&& other) noexcept
{
    if (other.is_multi()) {
        // The source keeps its type and its moved-from list, which its own destructor still
        // destroys.
        new (m_instr.data.raw) InstructionList(std::move(other.list()));
        m_instr.type = Instruction::Type(Instruction::multi_type);
    }
    else {
        m_instr = other.m_instr;
    }
}

Changeset::InstructionContainer& Changeset::InstructionContainer::operator=(const InstructionContainer& other)
{
    if (this != &other) {
        InstructionContainer copy(other);
        *this = std::move(copy);
    }
    return *this;
}

Changeset::InstructionContainer& Changeset::InstructionContainer::operator=(InstructionContainer&& other) noexcept
{
    // Without the self test, destroy() would end the list that is about to be moved from.
    // Rebuilding in place cannot fail halfway because the move constructor is noexcept.
    if (this != &other) {
        destroy();
        new (this) InstructionContainer(std::move(other));
    }
    return *this;
}

Changeset::InstructionContainer::~InstructionContainer() noexcept
{
    destroy();
}

void Changeset::InstructionContainer::destroy() noexcept
{
    if (is_multi()) {
        list().~InstructionList();
        // Any type other than multi_type would do; it makes a second destroy() a no-op.
        m_instr.type = Instruction::Type::SelectTable;
    }
}

Instruction& Changeset::InstructionContainer::at(size_t i) noexcept
{
    if (is_multi()) {
        TESSEL_ASSERT(i < list().size());
        return list()[i];
    }
    TESSEL_ASSERT(i == 0);
    return m_instr;
}

void Changeset::InstructionContainer::convert_to_multi()
{
    if (is_multi())
        return;
    // The instruction is copied out first because the list is built over the bytes that hold it.
    const Instruction single = m_instr;
    InstructionList* l = new (m_instr.data.raw) InstructionList();
    m_instr.type = Instruction::Type(Instruction::multi_type);
    l->push_back(single);
}

// A position equal to the size appends. Inserting B at 0 into a slot holding only A first makes
// the list [A], then [B, A]. The argument must not refer to the slot's inline instruction, which
// the conversion overwrites.
void Changeset::InstructionContainer::insert(size_t position, const Instruction& instr)
{
    convert_to_multi();
    TESSEL_ASSERT(is_multi());
    InstructionList& list = this->list();
    TESSEL_ASSERT(position <= list.size());
    list.insert(list.begin() + ptrdiff_t(position), instr);
}

// Even a lone instruction is converted first, so that the slot can end up with an empty list. The
// slot itself is not removed, and it does not return to the inline form.
void Changeset::InstructionContainer::erase(size_t position)
{
    TESSEL_ASSERT(position < size());
    convert_to_multi();
    TESSEL_ASSERT(is_multi());
    InstructionList& list = this->list();
    TESSEL_ASSERT(position < list.size());
    list.erase(list.begin() + ptrdiff_t(position));
}

// --- Printing and comparison ---

namespace {

class Printer {
public:
    Printer(std::ostream& os, const Changeset& cs)
        : m_os(os)
        , m_cs(cs)
    {
    }

    void operator()(const Instruction& instr)
    {
        // Indexed by the numeric type, so the order must match the enumeration and a new type
        // needs its name at the same position.
        static const char* const names[] = {
            "SelectTable", "SelectField", "AddTable",    "EraseTable",  "CreateObject", "EraseObject", "Set",
            "AddInteger",  "InsertSubstring", "EraseSubstring", "ClearTable", "AddColumn", "EraseColumn",
            "ArraySet",    "ArrayInsert", "ArrayMove",   "ArraySwap",   "ArrayErase",   "ArrayClear"};
        m_os << names[int(instr.type)];
        instr.visit([&](const auto& i) { print(i); });
        m_os << '\n';
    }

private:
    std::ostream& m_os;
    const Changeset& m_cs;

    void str(const char* name, InternString s)
    {
        m_os << ' ' << name << '=';
        // The index is tested before get_string(), whose assertion would otherwise stop the
        // printing of a damaged changeset.
        if (s == InternString::npos)
            m_os << "(none)";
        else if (s.value >= m_cs.interned_strings().size())
            m_os << "(bad " << s.value << ')';
        else
            bytes(m_cs.get_string(s));
    }
    void bytes(StringData data)
    {
        m_os << '"' << util::hex_dump(data.data(), data.size(), "", -1) << '"';
    }
    void id(const char* name, ObjectID o)
    {
        m_os << ' ' << name << '=' << object_id_to_string(o);
    }
    template <class T>
    void num(const char* name, T v)
    {
        m_os << ' ';
        if (*name)
            m_os << name << '=';
        // The cast makes bools and narrow integers print as numbers rather than as words or
        // characters.
        m_os << std::dec << int64_t(v);
    }
    void payload(const Instruction::Payload& p)
    {
        m_os << " payload(" << int(p.type);
        switch (p.type) {
            case type_Int: num("", p.data.integer); break;
            case type_Bool: num("", p.data.boolean); break;
            // Floating-point values print as their bit pattern, so no digits are lost to rounding:
            // 1.0f gives 1065353216. Comparison by text then tells 0.0 from -0.0 and finds a NaN
            // equal to one with the same bits.
            case type_Float: {
                uint32_t bits;
                std::memcpy(&bits, &p.data.fnum, 4);
                num("", bits);
                break;
            }
            case type_Double: {
                uint64_t bits;
                std::memcpy(&bits, &p.data.dnum, 8);
                m_os << ' ' << bits;
                break;
            }
            case type_String:
            case type_Binary:
                m_os << ' ';
                bytes(m_cs.string_data(p.data.str));
                break;
            case type_Timestamp:
                num("s", p.data.timestamp.get_seconds());
                num("ns", p.data.timestamp.get_nanoseconds());
                break;
            case type_Link:
                str("table", p.data.link.target_table);
                id("target", p.data.link.target);
                break;
            // Other types print only their number, so two such payloads compare equal whatever
            // their data holds.
            default: break;
        }
        m_os << ')';
    }

    void print(const Instruction::SelectTable& i) { str("table", i.table); }
    void print(const Instruction::SelectField& i)
    {
        id("object", i.object);
        str("field", i.field);
        str("target", i.link_target_table);
    }
    void print(const Instruction::AddTable& i)
    {
        str("table", i.table);
        num("pk", i.has_primary_key);
        // The key fields are written only when there is a key, so leftover values in them do not
        // make two changesets differ.
        if (i.has_primary_key) {
            str("pk_field", i.primary_key_field);
            num("pk_type", int(i.primary_key_type));
            num("pk_nullable", i.primary_key_nullable);
        }
    }
    void print(const Instruction::EraseTable& i) { str("table", i.table); }
    void print(const Instruction::CreateObject& i)
    {
        id("object", i.object);
        num("pk", i.has_primary_key);
        if (i.has_primary_key)
            payload(i.payload);
    }
    void print(const Instruction::EraseObject& i) { id("object", i.object); }
    void print(const Instruction::Set& i)
    {
        id("object", i.object);
        str("field", i.field);
        num("default", i.is_default);
        payload(i.payload);
    }
    void print(const Instruction::AddInteger& i)
    {
        id("object", i.object);
        str("field", i.field);
        num("value", i.value);
    }
    void print(const Instruction::InsertSubstring& i)
    {
        id("object", i.object);
        str("field", i.field);
        num("pos", i.pos);
        m_os << ' ';
        bytes(m_cs.string_data(i.value));
    }
    void print(const Instruction::EraseSubstring& i)
    {
        id("object", i.object);
        str("field", i.field);
        num("pos", i.pos);
        num("size", i.size);
    }
    void print(const Instruction::ClearTable&) {}
    void print(const Instruction::AddColumn& i)
    {
        str("field", i.field);
        num("type", int(i.type));
        num("container", uint32_t(i.container_type));
        // The target is written for link types only; for other types it plays no part in equality.
        if (i.type == type_Link || i.type == type_LinkList)
            str("target", i.link_target_table);
        num("nullable", i.nullable);
    }
    void print(const Instruction::EraseColumn& i) { str("field", i.field); }
    void print(const Instruction::ArraySet& i)
    {
        payload(i.payload);
        num("ndx", i.ndx);
        num("prior_size", i.prior_size);
    }
    void print(const Instruction::ArrayInsert& i)
    {
        payload(i.payload);
        num("ndx", i.ndx);
        num("prior_size", i.prior_size);
    }
    void print(const Instruction::ArrayMove& i)
    {
        num("from", i.ndx_1);
        num("to", i.ndx_2);
    }
    void print(const Instruction::ArraySwap& i)
    {
        num("a", i.ndx_1);
        num("b", i.ndx_2);
    }
    void print(const Instruction::ArrayErase& i)
    {
        num("ndx", i.ndx);
        num("prior_size", i.prior_size);
        num("nullify", i.implicit_nullify);
    }
    void print(const Instruction::ArrayClear& i) { num("prior_size", i.prior_size); }
};

std::string describe(const Changeset& cs)
{
    std::ostringstream os;
    os << cs;
    return os.str();
}

} // namespace

std::ostream& operator<<(std::ostream& os, const Changeset& cs)
{
    Printer printer(os, cs);
    for (auto it = cs.begin(); it != cs.end(); ++it)
        printer(*it);
    return os;
}

// Strings are compared by content, so equal changesets may intern "a" at index 0 in one and 3 in
// the other, or group instructions into slots differently. Versions, timestamp, file ident and the
// dirty flag are not printed and so do not count. Both texts are built in full, which is costly
// for large changesets.
bool operator==(const Changeset& a, const Changeset& b)
{
    return describe(a) == describe(b);
}

} // namespace tessel::sync
