// Writes instructions in the changeset binary format, either one at a time
// as a transaction makes them or a whole changeset at once. One thread.
#ifndef TESSEL_SYNC_CHANGESET_ENCODER_HPP
#define TESSEL_SYNC_CHANGESET_ENCODER_HPP

#include <tessel/sync/changeset.hpp>
#include <tessel/sync/instructions.hpp>
#include <tessel/util/allocation_metrics.hpp>

#include <string>
#include <string_view>

namespace tessel::sync {

class ChangesetEncoder : public InstructionHandler {
public:
    using Buffer = util::metered::vector<char>;

    // Writes the interned-string item of `index` for a range of the current
    // string source.
    void set_intern_string(uint32_t index, StringBufferRange range) override;
    // Makes `data` the current string source; its range covers all of it.
    StringBufferRange add_string_range(StringData data) override;
    void operator()(const Instruction& instr) override;

#define TESSEL_SYNC_INSTRUCTION_HANDLER(Kind, member) void operator()(const Instruction::Kind&);
    TESSEL_SYNC_FOR_EACH_INSTRUCTION_TYPE(TESSEL_SYNC_INSTRUCTION_HANDLER)
#undef TESSEL_SYNC_INSTRUCTION_HANDLER

    // The index of a name interned since the last reset, else the next
    // index, after writing the name's definition.
    InternString intern_string(StringData);

    // Writes a whole changeset: nothing at all when it has no instructions,
    // else every string table entry, then every instruction.
    void encode_single(const Changeset&);

    const Buffer& buffer() const noexcept
    {
        return m_buffer;
    }
    // Empties the output, keeping its memory, and forgets interned names.
    void reset() noexcept;
    // Makes room for `size` bytes of output in all, so that writing a
    // changeset of a known size grows the buffer once.
    void reserve(size_t size)
    {
        m_buffer.reserve(size);
    }

private:
    struct Less {
        using is_transparent = void;
        template <class A, class B>
        bool operator()(const A& a, const B& b) const noexcept
        {
            return std::string_view(a.data(), a.size()) < std::string_view(b.data(), b.size());
        }
    };
    using Key = std::basic_string<char, std::char_traits<char>, util::MeteredSTLAllocator<char>>;

    // The fields of one instruction gather here and go to the buffer in one
    // step at its end: appending each byte and integer on its own was most
    // of the cost of encoding. Empty between public calls, so the buffer is
    // always whole to a caller.
    static constexpr size_t s_stage_size = 64;
    char m_stage[s_stage_size];
    size_t m_staged = 0;

    Buffer m_buffer;
    util::metered::map<Key, uint32_t, Less> m_intern_strings;
    StringData m_string_range;

#define TESSEL_SYNC_INSTRUCTION_HANDLER(Kind, member) void encode(const Instruction::Kind&);
    TESSEL_SYNC_FOR_EACH_INSTRUCTION_TYPE(TESSEL_SYNC_INSTRUCTION_HANDLER)
#undef TESSEL_SYNC_INSTRUCTION_HANDLER

    void flush();
    void append_to_buffer(const char* data, size_t size);
    void append(const char* data, size_t size);
    void write_byte(uint8_t);
    template <class T>
    void write_int(T);
    void write_object_id(ObjectID);
    void write_flag(bool);
    void write_string(StringBufferRange);
    void write_payload_type(const Instruction::Payload&);
    void write_payload_value(const Instruction::Payload&);
    void write_code(Instruction::Type);
};

// Appends the encoding of `changeset` to `out`.
void encode_changeset(const Changeset& changeset, util::metered::vector<char>& out);

} // namespace tessel::sync

#endif // TESSEL_SYNC_CHANGESET_ENCODER_HPP
