/*
 * Walks a fixed array of log iterators, refilling it from the history when the last one is used
 * up, and passes each non-empty piece on uncopied.
 */
#include <tessel/impl/changeset_input_stream.hpp>

namespace tessel::_impl {

bool ChangesetInputStream::refill() noexcept
{
    if (m_begin_version == m_end_version)
        return false;
    version_type n = m_end_version - m_begin_version;
    // A range of 11 versions comes as batches of 8 and 3.
    if (n > batch_size)
        n = batch_size;
    m_history.get_changesets(m_begin_version, m_begin_version + n, m_changesets);
    m_begin_version += n;
    m_changesets_begin = m_changesets;
    m_changesets_end = m_changesets + n;
    return true;
}

bool ChangesetInputStream::next_block(const char*& begin, const char*& end)
{
    for (;;) {
        if (m_changesets_begin == m_changesets_end) {
            if (!refill())
                return false;
        }
        BinaryData piece = m_changesets_begin->get_next();
        if (piece.size() != 0) {
            begin = piece.data();
            end = begin + piece.size();
            return true;
        }
        // An empty piece means this log is exhausted, so the next one follows.
        ++m_changesets_begin;
    }
}

} // namespace tessel::_impl
