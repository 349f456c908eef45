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

} // namespace tessel::sync

namespace tessel::_impl {

// Hands every item of a stream to a handler. Keeps nothing between parses.
class ChangesetParser {
public:
    void parse(NoCopyInputStream& input, sync::InstructionHandler& handler);
};

} // namespace tessel::_impl

#endif // TESSEL_SYNC_CHANGESET_PARSER_HPP
