// Reads the changeset binary format. Received bytes are untrusted: any
// damage ends the parse with one BadChangesetError.
#ifndef TESSEL_SYNC_CHANGESET_PARSER_HPP
#define TESSEL_SYNC_CHANGESET_PARSER_HPP

#include <tessel/impl/input_stream.hpp>
#include <tessel/sync/changeset.hpp>
#include <tessel/sync/instructions.hpp>
#include <tessel/util/backtrace.hpp>

#include <exception>

namespace tessel::sync {

// A malformed changeset; `message` is one of the format's fixed reasons.
class BadChangesetError : public util::ExceptionWithBacktrace<std::exception> {
public:
    explicit BadChangesetError(const char* reason) noexcept
        : m_reason(reason)
    {
    }
    const char* message() const noexcept override
    {
        return m_reason;
    }

private:
    const char* m_reason;
};

// Parses the whole stream into `changeset` (whose header is left alone).
void parse_changeset(_impl::NoCopyInputStream& input, Changeset& changeset);

// How deep in the selection an instruction works: 0 on the schema, needing
// no selection; 1 inside the selected table; 2 inside the selected field's
// list.
inline int selection_level(Instruction::Type type) noexcept
{
    using Type = Instruction::Type;
    switch (type) {
        case Type::AddTable:
        case Type::EraseTable:
            return 0;
        case Type::SelectField:
        case Type::ArraySet:
        case Type::ArrayInsert:
        case Type::ArrayMove:
        case Type::ArraySwap:
        case Type::ArrayErase:
        case Type::ArrayClear:
            return 2;
        default:
            return 1;
    }
}

// Checks what the merge takes for granted of a parsed changeset from a peer
// and the parser does not: selections precede the instructions that need
// them, names are in the string table, and list positions leave room to move
// without wrapping. Throws TransformError, since only the merge relies on it.
void check_received_changeset(const Changeset&);

// The same checks one instruction at a time, in changeset order, for a
// reader that does not keep the instructions; `num_strings` is the size of
// the string table so far. One changeset per object.
class ReceivedInstructionCheck {
public:
    void operator()(const Instruction&, size_t num_strings);

private:
    bool m_have_table = false;
    bool m_have_field = false;
};

} // namespace tessel::sync

namespace tessel::_impl {

// Hands every item of a stream to a handler. Keeps nothing between parses.
class ChangesetParser {
public:
    void parse(NoCopyInputStream& input, sync::InstructionHandler& handler);
};

} // namespace tessel::_impl

#endif // TESSEL_SYNC_CHANGESET_PARSER_HPP
