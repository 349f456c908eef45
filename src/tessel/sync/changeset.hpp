// One changeset in memory: its header, its instruction slots and the strings
// they name. Owned by its user; one thread at a time.
#ifndef TESSEL_SYNC_CHANGESET_HPP
#define TESSEL_SYNC_CHANGESET_HPP

#include <tessel/sync/instructions.hpp>
#include <tessel/util/allocation_metrics.hpp>

#include <iosfwd>
#include <memory>

namespace tessel::sync {

class Changeset {
public:
    using version_type = uint64_t;
    using file_ident_type = uint64_t;
    using timestamp_type = uint64_t;

    class InstructionContainer;
    struct iterator;
    using InstructionList = util::metered::vector<Instruction>;
    // Keeps one zero byte after its last byte.
    using StringBuffer = util::metered::vector<char>;
    using Strings = util::metered::vector<StringBufferRange>;

    // Not part of the bytes of a changeset: kept beside them by whoever
    // stores or sends it.
    version_type version = 0;
    version_type last_integrated_remote_version = 0;
    timestamp_type origin_timestamp = 0;
    file_ident_type origin_file_ident = 0;
    // Set by the transform when it edits the instructions.
    bool is_dirty = false;

    Changeset();
    Changeset(const Changeset&);
    Changeset(Changeset&&) noexcept = default;
    Changeset& operator=(const Changeset&);
    Changeset& operator=(Changeset&&) noexcept = default;
    ~Changeset() noexcept;

    // The index of an equal string in the table, else of the string
    // appended to it.
    InternString intern_string(StringData);
    StringData get_string(InternString) const noexcept;
    StringData string_data(StringBufferRange) const noexcept;
    // Appends bytes to the string buffer, without interning them.
    StringBufferRange append_string(StringData);

    const StringBuffer& string_buffer() const noexcept
    {
        return *m_string_buffer;
    }
    const Strings& interned_strings() const noexcept
    {
        return *m_strings;
    }
    // Sets entry `index` of the string table, growing it with empty
    // entries.
    void set_intern_string(uint32_t index, StringBufferRange range);

    util::metered::vector<InstructionContainer>& slots() noexcept
    {
        return m_instructions;
    }
    const util::metered::vector<InstructionContainer>& slots() const noexcept
    {
        return m_instructions;
    }
    void push_back(const Instruction&);

    // Every instruction, in slot order and list order within a slot.
    iterator begin() const noexcept;
    iterator end() const noexcept;
    size_t size() const noexcept;
    bool empty() const noexcept
    {
        return size() == 0;
    }

private:
    util::metered::vector<InstructionContainer> m_instructions;
    std::shared_ptr<StringBuffer> m_string_buffer;
    std::shared_ptr<Strings> m_strings;
};

// One slot: an instruction inline, or a list of them once the slot has been
// edited (its type byte then reads Instruction::multi_type).
class Changeset::InstructionContainer {
public:
    InstructionContainer() noexcept = default;
    InstructionContainer(const Instruction& instr) noexcept
        : m_instr(instr)
    {
    }
    InstructionContainer(const InstructionContainer&);
    InstructionContainer(InstructionContainer&&) noexcept;
    InstructionContainer& operator=(const InstructionContainer&);
    InstructionContainer& operator=(InstructionContainer&&) noexcept;
    ~InstructionContainer() noexcept;

    bool is_multi() const noexcept
    {
        return uint8_t(m_instr.type) == Instruction::multi_type;
    }
    size_t size() const noexcept
    {
        return is_multi() ? list().size() : 1;
    }
    Instruction& at(size_t i) noexcept;
    const Instruction& at(size_t i) const noexcept
    {
        return const_cast<InstructionContainer*>(this)->at(i);
    }
    Instruction& operator[](size_t i) noexcept
    {
        return at(i);
    }
    const Instruction& operator[](size_t i) const noexcept
    {
        return at(i);
    }

    void convert_to_multi();
    void insert(size_t position, const Instruction&);
    void erase(size_t position);

private:
    Instruction m_instr;

    InstructionList& list() noexcept
    {
        return *reinterpret_cast<InstructionList*>(m_instr.data.raw);
    }
    const InstructionList& list() const noexcept
    {
        return *reinterpret_cast<const InstructionList*>(m_instr.data.raw);
    }
    void destroy() noexcept;
};

static_assert(sizeof(Changeset::InstructionList) <= sizeof(Instruction::Data));

// A position in a changeset: a slot and an index inside it. Walking skips
// slots that are empty lists; comparison is by slot address, then index.
struct Changeset::iterator {
    InstructionContainer* m_inner = nullptr;
    InstructionContainer* m_end = nullptr;
    size_t m_pos = 0;

    Instruction& operator*() const noexcept
    {
        return m_inner->at(m_pos);
    }
    Instruction* operator->() const noexcept
    {
        return &m_inner->at(m_pos);
    }
    // The instruction here, or null on an empty slot or the end.
    Instruction* get() const noexcept
    {
        return m_inner != m_end && m_pos < m_inner->size() ? &m_inner->at(m_pos) : nullptr;
    }
    iterator& operator++() noexcept
    {
        ++m_pos;
        skip_empty();
        return *this;
    }
    // The next position without skipping empty slots.
    iterator next_position() const noexcept
    {
        iterator it = *this;
        if (it.m_pos + 1 < it.m_inner->size()) {
            ++it.m_pos;
        }
        else {
            ++it.m_inner;
            it.m_pos = 0;
        }
        return it;
    }
    void skip_empty() noexcept
    {
        while (m_inner != m_end && m_pos >= m_inner->size()) {
            ++m_inner;
            m_pos = 0;
        }
    }
    friend bool operator==(const iterator& a, const iterator& b) noexcept
    {
        return a.m_inner == b.m_inner && a.m_pos == b.m_pos;
    }
    friend bool operator!=(const iterator& a, const iterator& b) noexcept
    {
        return !(a == b);
    }
    friend bool operator<(const iterator& a, const iterator& b) noexcept
    {
        return a.m_inner < b.m_inner || (a.m_inner == b.m_inner && a.m_pos < b.m_pos);
    }
    friend bool operator<=(const iterator& a, const iterator& b) noexcept
    {
        return !(b < a);
    }
};

// Same instructions naming the same strings and values, whatever the
// numbering of their string tables.
bool operator==(const Changeset&, const Changeset&);
inline bool operator!=(const Changeset& a, const Changeset& b)
{
    return !(a == b);
}
// One line per instruction, for test failures and logs.
std::ostream& operator<<(std::ostream&, const Changeset&);

} // namespace tessel::sync

#endif // TESSEL_SYNC_CHANGESET_HPP
