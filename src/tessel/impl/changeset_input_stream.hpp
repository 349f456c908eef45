// The stored transaction logs of a range of versions as one block stream, for
// the parser that replays them when a session moves to a newer snapshot.
#ifndef TESSEL_IMPL_CHANGESET_INPUT_STREAM_HPP
#define TESSEL_IMPL_CHANGESET_INPUT_STREAM_HPP

#include <cstdint>

#include <tessel/impl/history.hpp>
#include <tessel/impl/input_stream.hpp>

namespace tessel::_impl {

// Hands out the logs that produced versions begin + 1 .. end, in version
// order, piece by piece as the history stored them; empty logs give nothing.
// Fetches the logs from the history 8 versions at a time. Valid while the
// snapshot the history is attached to stays attached; one thread.
class ChangesetInputStream : public NoCopyInputStream {
public:
    using version_type = uint64_t;
    static constexpr unsigned batch_size = 8;

    ChangesetInputStream(History& history, version_type begin, version_type end) noexcept
        : m_history(history)
        , m_begin_version(begin)
        , m_end_version(end)
    {
    }

    bool next_block(const char*& begin, const char*& end) override;

private:
    History& m_history;
    version_type m_begin_version;
    version_type m_end_version;
    BinaryIterator m_changesets[batch_size];
    BinaryIterator* m_changesets_begin = nullptr;
    BinaryIterator* m_changesets_end = nullptr;

    // False at the end of the range.
    bool refill() noexcept;
};

} // namespace tessel::_impl

#endif // TESSEL_IMPL_CHANGESET_INPUT_STREAM_HPP
