#ifndef TESSEL_NOINST_PROTOCOL_CODEC_HPP
#define TESSEL_NOINST_PROTOCOL_CODEC_HPP

#include <tessel/binary_data.hpp>
#include <tessel/noinst/compression.hpp>
#include <tessel/sync/protocol.hpp>
#include <tessel/util/buffer_stream.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tessel::util {
class Logger;
}

namespace tessel::_impl {

// The protocol's numbers, under the names the client's classes use.
using sync::file_ident_type;
using sync::request_ident_type;
using sync::salt_type;
using sync::session_ident_type;
using sync::timestamp_type;
using sync::version_type;

// The encoders of every message the client sends. Each writes one whole
// message into an output buffer that the caller emptied. One per client; it
// owns the UPLOAD body buffer, the compressed-body buffer and the compression
// arena that all sessions share, so it is used on the event loop's thread only.
class ClientProtocol {
public:
    using OutputBuffer = util::ResettableExpandableBufferOutputStream;

    // UPLOAD bodies of this many bytes or fewer are never compressed.
    static constexpr std::size_t max_uncompressed_upload_body = 1024;

    void make_bind_message(int protocol_version, OutputBuffer& out, session_ident_type session_ident,
                           const std::string& server_path, const std::string& signed_user_token,
                           bool need_client_file_ident, bool is_subserver);

    void make_refresh_message(OutputBuffer& out, session_ident_type session_ident,
                              const std::string& signed_user_token);

    void make_ident_message(OutputBuffer& out, session_ident_type session_ident, file_ident_type client_file_ident,
                            salt_type client_file_ident_salt, const sync::SyncProgress& progress);

    void make_client_version_request_message(OutputBuffer& out, session_ident_type session_ident,
                                             file_ident_type client_file_ident, salt_type client_file_ident_salt);

    void make_state_request_message(int protocol_version, OutputBuffer& out, session_ident_type session_ident,
                                    version_type server_version, salt_type server_version_salt,
                                    std::uint64_t end_offset, bool need_recent, int min_file_format_version,
                                    int max_file_format_version, int min_history_schema_version,
                                    int max_history_schema_version);

    // Collects the changesets of one UPLOAD in the protocol's body buffer,
    // which it empties when made; one builder at a time per protocol object.
    class UploadMessageBuilder {
    public:
        void add_changeset(version_type client_version, version_type server_version, timestamp_type origin_timestamp,
                           file_ident_type origin_file_ident, BinaryData changeset);

        // Compresses the body when that makes it shorter and it is long enough
        // to be worth it; throws std::system_error if the compressor fails.
        void make_upload_message(int protocol_version, OutputBuffer& out, session_ident_type session_ident,
                                 version_type progress_client_version, version_type progress_server_version,
                                 version_type locked_server_version);

        std::size_t get_num_changesets() const noexcept
        {
            return m_num_changesets;
        }

    private:
        friend class ClientProtocol;
        UploadMessageBuilder(ClientProtocol& protocol, util::Logger& logger);

        ClientProtocol& m_protocol;
        util::Logger& m_logger;
        std::size_t m_num_changesets = 0;
    };

    UploadMessageBuilder make_upload_message_builder(util::Logger& logger);

    void make_unbind_message(OutputBuffer& out, session_ident_type session_ident);

    void make_mark_message(OutputBuffer& out, session_ident_type session_ident, request_ident_type request_ident);

    void make_alloc_message(OutputBuffer& out, session_ident_type session_ident);

    void make_transact_message(OutputBuffer& out, session_ident_type session_ident, version_type client_version,
                               version_type server_version, BinaryData changeset);

    // The payload of a keep-alive ping: the monotonic time in milliseconds at
    // which it is sent and the last measured round trip.
    void make_ping(OutputBuffer& out, std::int64_t timestamp, std::int64_t rtt);

private:
    OutputBuffer m_upload_body;
    std::vector<char> m_compressed_body;
    compression::CompressMemoryArena m_compress_arena;
};

} // namespace tessel::_impl

#endif // TESSEL_NOINST_PROTOCOL_CODEC_HPP
