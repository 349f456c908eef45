/*
 * Writes the client's messages as a text line of space-separated numbers, usually led by the
 * message name, followed by raw bytes whose lengths the line has announced. Most encoders go
 * straight into the caller's buffer and append without clearing it. An upload takes two stages: a
 * builder gathers changesets in a body buffer shared through the protocol object, then
 * make_upload_message deflates that body if worthwhile and writes header and body. The protocol
 * version decides which header fields are present, so both ends must assume the same one.
 */
#include <tessel/noinst/protocol_codec.hpp>

#include <tessel/util/assert.hpp>

#include <zlib.h>

namespace tessel::_impl {
namespace {

void check(const ClientProtocol::OutputBuffer& out)
{
    // The buffer grows without bound, so a write can only fail by misuse.
    TESSEL_ASSERT(!out.fail());
}

} // unnamed namespace

// The path and the token follow the header with nothing between them; only the two sizes in the
// header tell where one ends and the other starts. An empty string gives size 0 and no bytes.
void ClientProtocol::make_bind_message(int protocol_version, OutputBuffer& out, session_ident_type session_ident,
                                       const std::string& server_path, const std::string& signed_user_token,
                                       bool need_client_file_ident, bool is_subserver)
{
    out << "bind " << session_ident << ' ' << server_path.size() << ' ' << signed_user_token.size() << ' '
        << int(need_client_file_ident);
    // Below version 30 the flag is left out altogether, so is_subserver has no effect on the
    // message.
    if (protocol_version >= 30)
        out << ' ' << int(is_subserver);
    out << '\n';
    out.write(server_path.data(), std::streamsize(server_path.size()));
    out.write(signed_user_token.data(), std::streamsize(signed_user_token.size()));
    check(out);
}

void ClientProtocol::make_refresh_message(OutputBuffer& out, session_ident_type session_ident,
                                          const std::string& signed_user_token)
{
    out << "refresh " << session_ident << ' ' << signed_user_token.size() << '\n';
    out.write(signed_user_token.data(), std::streamsize(signed_user_token.size()));
    check(out);
}

void ClientProtocol::make_ident_message(OutputBuffer& out, session_ident_type session_ident,
                                        file_ident_type client_file_ident, salt_type client_file_ident_salt,
                                        const sync::SyncProgress& progress)
{
    // The order of the numbers is their only label. The salt at the end belongs to
    // latest_server_version, not to the download position before it.
    out << "ident " << session_ident << ' ' << client_file_ident << ' ' << client_file_ident_salt << ' '
        << progress.download.server_version << ' ' << progress.download.last_integrated_client_version << ' '
        << progress.latest_server_version.version << ' ' << progress.latest_server_version.salt << '\n';
    check(out);
}

void ClientProtocol::make_client_version_request_message(OutputBuffer& out, session_ident_type session_ident,
                                                         file_ident_type client_file_ident,
                                                         salt_type client_file_ident_salt)
{
    out << "client_version_request " << session_ident << ' ' << client_file_ident << ' ' << client_file_ident_salt
        << '\n';
    check(out);
}

void ClientProtocol::make_state_request_message(int protocol_version, OutputBuffer& out,
                                                session_ident_type session_ident, version_type server_version,
                                                salt_type server_version_salt, std::uint64_t end_offset,
                                                bool need_recent, int min_file_format_version,
                                                int max_file_format_version, int min_history_schema_version,
                                                int max_history_schema_version)
{
    out << "state_request " << session_ident << ' ' << server_version << ' ' << server_version_salt << ' '
        << end_offset << ' ' << int(need_recent);
    // Below version 28 the four bounds are silently dropped and the line ends after need_recent.
    if (protocol_version >= 28) {
        out << ' ' << min_file_format_version << ' ' << max_file_format_version << ' ' << min_history_schema_version
            << ' ' << max_history_schema_version;
    }
    out << '\n';
    check(out);
}

ClientProtocol::UploadMessageBuilder::UploadMessageBuilder(ClientProtocol& protocol, util::Logger& logger)
    : m_protocol(protocol)
    , m_logger(logger)
{
    // The body buffer belongs to the protocol object, so making a second builder discards the
    // changesets that an earlier one has gathered but not yet written out.
    m_protocol.m_upload_body.reset();
}

ClientProtocol::UploadMessageBuilder ClientProtocol::make_upload_message_builder(util::Logger& logger)
{
    return UploadMessageBuilder(*this, logger);
}

// Appends one entry to the shared body; nothing reaches an output message until
// make_upload_message.
void ClientProtocol::UploadMessageBuilder::add_changeset(version_type client_version, version_type server_version,
                                                         timestamp_type origin_timestamp,
                                                         file_ident_type origin_file_ident, BinaryData changeset)
{
    OutputBuffer& body = m_protocol.m_upload_body;
    // The space after the size ends the entry's header, and the next entry starts right after the
    // changeset's last byte. A changeset abc could give "7 4 1000 0 3 abc", where 3 is the count
    // of bytes to take after that space.
    body << client_version << ' ' << server_version << ' ' << origin_timestamp << ' ' << origin_file_ident << ' '
         << changeset.size() << ' ';
    // Copies by length, as a changeset may hold zero bytes, at which streaming a char pointer
    // would stop.
    body.write(changeset.data(), std::streamsize(changeset.size()));
    check(body);
    ++m_num_changesets;
}

// Leaves the gathered body in place, so it is the next builder, not this call, that empties it.
void ClientProtocol::UploadMessageBuilder::make_upload_message(int protocol_version, OutputBuffer& out,
                                                               session_ident_type session_ident,
                                                               version_type progress_client_version,
                                                               version_type progress_server_version,
                                                               version_type locked_server_version)
{
    const OutputBuffer& body = m_protocol.m_upload_body;
    std::size_t body_size = body.size();
    std::size_t compressed_size = 0;
    bool compressed = false;
    if (body_size > max_uncompressed_upload_body) {
        // Deflate starts over from the first byte each time the output runs
        // out of room, so a buffer grown by doubling from a small size
        // deflates a large body several times over; with room for the most
        // the body can deflate to, it is deflated once. The room is kept for
        // the next body, as the growth would keep it.
        std::vector<char>& room = m_protocol.m_compressed_body;
        const std::size_t most = compressBound(uLong(body_size));
        if (room.size() < most)
            room.resize(most);
        // Runs before anything is written to out, so an exception from the compressor leaves no
        // partial message there.
        compressed_size = compression::allocate_and_compress(m_protocol.m_compress_arena, body.data(), body_size,
                                                             m_protocol.m_compressed_body);
        // Deflating can fail to shorten a body, and then the plain bytes are sent even though the
        // work was done.
        compressed = compressed_size < body_size;
    }

    // body_size is the size before compression in both cases. A 5000-byte body deflated to 1800
    // gives "1 5000 1800"; a 600-byte body is not deflated and gives "0 600 0".
    out << "upload " << session_ident << ' ' << int(compressed) << ' ' << body_size << ' '
        << (compressed ? compressed_size : 0);
    // From version 29 on three progress numbers are sent; older versions get the server version
    // alone, and the other two arguments are ignored.
    if (protocol_version >= 29)
        out << ' ' << progress_client_version << ' ' << progress_server_version << ' ' << locked_server_version;
    else
        out << ' ' << progress_server_version;
    out << '\n';
    // The vector is usually longer than the deflated data, since it is sized for the worst case
    // and never shrunk here, so compressed_size gives the length to send.
    if (compressed)
        out.write(m_protocol.m_compressed_body.data(), std::streamsize(compressed_size));
    else
        out.write(body.data(), std::streamsize(body_size));
    check(out);
}

void ClientProtocol::make_unbind_message(OutputBuffer& out, session_ident_type session_ident)
{
    out << "unbind " << session_ident << '\n';
    check(out);
}

void ClientProtocol::make_mark_message(OutputBuffer& out, session_ident_type session_ident,
                                       request_ident_type request_ident)
{
    out << "mark " << session_ident << ' ' << request_ident << '\n';
    check(out);
}

void ClientProtocol::make_alloc_message(OutputBuffer& out, session_ident_type session_ident)
{
    out << "alloc " << session_ident << '\n';
    check(out);
}

void ClientProtocol::make_transact_message(OutputBuffer& out, session_ident_type session_ident,
                                           version_type client_version, version_type server_version,
                                           BinaryData changeset)
{
    // Carries a single changeset, with its size in the header line and its bytes after the
    // newline. Unlike an upload, it is neither gathered in the shared body nor compressed,
    // whatever its size.
    out << "transact " << session_ident << ' ' << client_version << ' ' << server_version << ' ' << changeset.size()
        << '\n';
    out.write(changeset.data(), std::streamsize(changeset.size()));
    check(out);
}

void ClientProtocol::make_ping(OutputBuffer& out, std::int64_t timestamp, std::int64_t rtt)
{
    // No message name and no session number come first, unlike in the other encoders: the payload
    // is just the two numbers, such as "120000 35".
    out << timestamp << ' ' << rtt << '\n';
    check(out);
}

} // namespace tessel::_impl
