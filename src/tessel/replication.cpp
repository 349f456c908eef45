/*
 * Gives the transaction-log encoder a growable memory buffer and passes the finished log to the
 * derived history. A write transaction points the encoder at the buffer's start, and the encoder
 * asks for room as it fills. The log's length is kept only as the encoder's write position, so a
 * write must have started before the log is read.
 */
#include <tessel/replication.hpp>

#include <cstring>

namespace tessel {

TrivialReplication::TrivialReplication(const std::string& database_path)
    : m_database_path(database_path)
{
}

TrivialReplication::~TrivialReplication() noexcept = default;

std::string TrivialReplication::database_path() const
{
    return m_database_path;
}

void TrivialReplication::start_transaction(TransactionKind kind, version_type)
{
    if (kind == trans_Write) {
        char* data = m_log_buffer.data();
        get_encoder().set_buffer(data, data + m_log_buffer.capacity());
    }
}

Replication::version_type TrivialReplication::prepare_commit(version_type current_version)
{
    const char* data = m_log_buffer.data();
    const size_t size = size_t(get_encoder().write_position() - data);
    return prepare_changeset(data, size, current_version);
}

BinaryData TrivialReplication::get_uncommitted_log() const noexcept
{
    const char* data = m_log_buffer.data();
    return BinaryData(data, size_t(get_encoder().write_position() - data));
}

void TrivialReplication::finalize_commit() noexcept
{
    finalize_changeset();
}

void TrivialReplication::reserve_log_space(size_t n, char*& free_begin, char*& free_end)
{
    // Measured before the buffer grows, because growth can move the bytes and leave free_begin
    // pointing at the old memory.
    const size_t used = size_t(free_begin - m_log_buffer.data());
    m_log_buffer.reserve_extra(used, n);
    free_begin = m_log_buffer.data() + used;
    free_end = m_log_buffer.data() + m_log_buffer.capacity();
}

void TrivialReplication::append_log_bytes(const char* data, size_t size, char*& free_begin, char*& free_end)
{
    if (size_t(free_end - free_begin) < size)
        reserve_log_space(size, free_begin, free_end);
    // memcpy needs valid pointers even for zero bytes, so an empty append skips it.
    if (size != 0)
        std::memcpy(free_begin, data, size);
    free_begin += size;
}

} // namespace tessel
