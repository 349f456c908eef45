// The reader of the server's messages: the head's syntax, the DOWNLOAD,
// TRANSACT and PONG bodies, and the routing of each message by its keyword to
// the connection or to the session it names. Malformed input never throws; it
// closes the connection with a client error.

#include <tessel/noinst/client_message_reader.hpp>

#include <tessel/noinst/client_impl_base.hpp>
#include <tessel/noinst/compression.hpp>
#include <tessel/util/integer_codec.hpp>
#include <tessel/util/hex_dump.hpp>

#include <cstring>
#include <limits>
#include <memory>

namespace tessel::_impl {

using Connection = ClientImplBase::Connection;
using Session = ClientImplBase::Session;
using ClientError = sync::Client::Error;

namespace {

// The best ratio of the deflate format: no valid stream inflates more than
// this many times its own size.
constexpr std::uint64_t max_inflate_ratio = 1032;

} // unnamed namespace

// Logs the whole message, from its first byte to its last and not only the part read so far, and
// gives the one error for it, so a reader can log and fail in a single return statement as
// read_pong() does.
std::error_code HeadParser::bad_syntax(util::Logger& logger) const
{
    logger.error("Bad syntax in input message '%1'", StringData(m_begin, std::size_t(m_end - m_begin)));
    return ClientError::bad_syntax;
}

// Has to be called after the last head field and before a field's value is used. Failures stick,
// so this one check covers every field() read before it. On success the position is left on the
// first body byte, which the callers take as the start of the body.
bool HeadParser::end_of_head(std::uint64_t body_size, util::Logger& logger)
{
    expect('\n');
    // The body has to match in both directions. For "mark 3 7\n" with a body size of 0 nothing is
    // left after the newline and the head passes; one extra byte after it, or one byte too few in
    // a message with a body, fails.
    if (!m_good || std::uint64_t(m_end - m_curr) != body_size) {
        bad_syntax(logger);
        return false;
    }
    return true;
}

// Works in two passes: this parser reads the head, then a second one cuts the plain body into
// changesets. `out` is filled as reading goes on, so after an error it may hold a partial result
// that the caller has to drop.
std::error_code HeadParser::read_download(DownloadMessage& out, std::uint64_t max_body_size, util::Logger& logger)
{
    // The fields follow one another in wire order, so these reads cannot be rearranged. Each takes
    // its leading space first, which is why read_keyword() leaves the space after the keyword
    // unread. After a failure the remaining reads give 0 and do not move on.
    out.session_ident = field<std::uint64_t>();
    sync::SyncProgress& progress = out.progress;
    progress.download.server_version = field<std::uint64_t>();
    progress.download.last_integrated_client_version = field<std::uint64_t>();
    progress.latest_server_version.version = field<std::uint64_t>();
    progress.latest_server_version.salt = field<std::int64_t>();
    progress.upload.client_version = field<std::uint64_t>();
    progress.upload.last_integrated_server_version = field<std::uint64_t>();
    out.downloadable_bytes = field<std::int64_t>();
    auto is_body_compressed = field<int>();
    auto uncompressed_body_size = field<std::uint64_t>();
    auto compressed_body_size = field<std::uint64_t>();
    // Whichever size describes the bytes as sent has to equal the rest of the message. A flag
    // other than 0 counts as compressed. With the flag at 0, the compressed size is parsed and
    // logged but decides nothing.
    if (!end_of_head(is_body_compressed ? compressed_body_size : uncompressed_body_size, logger))
        return ClientError::bad_syntax;
    const char* body = m_curr;
    if (is_body_compressed) {
        std::error_code ec;
        // The announced size is allocated before inflating, so it is held to
        // what the compressed bytes can give and to the client's limit.
        if (uncompressed_body_size > max_body_size ||
            uncompressed_body_size > compressed_body_size * max_inflate_ratio) {
            // With 100 compressed bytes the ratio allows up to 103200 bytes, so an announced
            // 103201 ends here before any memory is taken, even when the client's limit is higher.
            ec = compression::error::incorrect_decompressed_size;
        }
        else {
            // The nothrow form turns a failed allocation into an error code, so it closes the
            // connection like other bad bodies and raises no exception. The extra byte keeps the
            // buffer non-empty when the announced size is 0.
            out.inflated.reset(new (std::nothrow) char[std::size_t(uncompressed_body_size) + 1]);
            if (!out.inflated)
                ec = compression::error::out_of_memory;
            else
                ec = compression::decompress(body, std::size_t(compressed_body_size), out.inflated.get(),
                                             std::size_t(uncompressed_body_size));
        }
        // An oversized announcement, a failed allocation and a failed inflation all reach the
        // caller as bad_compression; only the log tells them apart.
        if (ec) {
            logger.error("compression::inflate: %1", ec.message());
            return ClientError::bad_compression;
        }
        // From here on the changesets point into `out.inflated`, so the buffer has to live as long
        // as they are used. That is why it is kept in the message and not in a local variable.
        body = out.inflated.get();
    }
    logger.trace("Download message compression: is_body_compressed = %1, compressed_body_size=%2, "
                 "uncompressed_body_size=%3",
                 is_body_compressed, compressed_body_size, uncompressed_body_size);
    const char* const body_end = body + uncompressed_body_size;
    // The body gets its own parser with its own failure flag, bounded by the plain body and not by
    // the message, since an inflated body lies in another buffer.
    HeadParser in(body, body_end);
    // An empty body gives no changesets and is valid. Otherwise the last changeset has to end
    // exactly at `body_end`; stray bytes after it are read as another header and fail there.
    while (in.position() != body_end) {
        sync::Transformer::RemoteChangeset changeset;
        // A header is six numbers, each followed by one space, then the raw bytes, as in "5 3 1000
        // 2 40 12 " and 12 bytes. The first number has no space before it, so number() and
        // expect() are used here and not field(), and the next header starts right after the data.
        changeset.remote_version = in.number<std::uint64_t>();
        in.expect(' ');
        changeset.last_integrated_local_version = in.number<std::uint64_t>();
        in.expect(' ');
        changeset.origin_timestamp = in.number<std::uint64_t>();
        in.expect(' ');
        changeset.origin_file_ident = in.number<std::uint64_t>();
        in.expect(' ');
        auto original_changeset_size = in.number<std::uint64_t>();
        in.expect(' ');
        auto changeset_size = in.number<std::uint64_t>();
        in.expect(' ');
        // One check is enough for the six numbers and their spaces, because a failure sticks. It
        // has to come before the sizes are used, since a failed number reads as 0 and would pass
        // for an empty changeset.
        if (!in.good()) {
            logger.error("Bad changeset header syntax");
            return ClientError::bad_changeset_header_syntax;
        }
        // Compared with what is left, so a huge size cannot wrap the end.
        const char* start = in.position();
        std::uint64_t left = std::uint64_t(body_end - start);
        if (changeset_size > left) {
            // These sums serve only the log line. A header ending at offset 17 with a size of 50
            // in a 40-byte body logs "67 > 40". With a size near the 64-bit maximum the sum would
            // wrap to a small number, so it is held at the maximum.
            std::uint64_t header_end = std::uint64_t(start - body);
            std::uint64_t claimed = changeset_size > std::numeric_limits<std::uint64_t>::max() - header_end
                                        ? std::numeric_limits<std::uint64_t>::max()
                                        : header_end + changeset_size;
            logger.error("Bad changeset size %1 > %2", claimed, uncompressed_body_size);
            return ClientError::bad_changeset_size;
        }
        if (changeset.remote_version == 0) {
            logger.error("Bad server version=0");
            return ClientError::bad_server_version;
        }
        // Carried along for the receiver only; the cut between changesets depends on
        // `changeset_size` alone.
        changeset.original_changeset_size = std::size_t(original_changeset_size);
        changeset.data = ChunkedBinaryData(BinaryData(start, std::size_t(changeset_size)));
        in = HeadParser(start + changeset_size, body_end);
        // The level is asked first so that the hex dump is not built for every changeset when
        // tracing is off.
        if (logger.would_log(util::Logger::Level::trace)) {
            logger.trace("Received: DOWNLOAD CHANGESET(server_version=%1, client_version=%2, "
                         "origin_timestamp=%3, origin_file_ident=%4, original_changeset_size=%5, "
                         "changeset_size=%6)",
                         changeset.remote_version, changeset.last_integrated_local_version,
                         changeset.origin_timestamp, changeset.origin_file_ident, original_changeset_size,
                         changeset_size);
            // Caps the dump: a changeset of 3000 bytes shows its first 1024 followed by "...",
            // while one of exactly 1024 is shown whole without the dots.
            std::size_t shown = std::size_t(std::min<std::uint64_t>(changeset_size, 1024));
            std::string dump = util::hex_dump(start, shown);
            if (changeset_size > 1024)
                dump += "...";
            logger.trace("Changeset: %1", dump);
        }
        out.changesets.push_back(std::move(changeset));
    }
    return {};
}

// The body is a run of groups: a key, a count, and then four integers for each substitution
// counted. It is walked to the end so that malformed bytes are found, though only the count is
// kept.
std::error_code HeadParser::read_transact(TransactMessage& out, util::Logger& logger)
{
    out.session_ident = field<std::uint64_t>();
    out.status = field<int>();
    out.server_version = field<std::uint64_t>();
    out.server_version_salt = field<std::int64_t>();
    out.origin_timestamp = field<std::uint64_t>();
    out.origin_file_ident = field<std::uint64_t>();
    auto body_size = field<std::uint64_t>();
    if (!end_of_head(body_size, logger))
        return ClientError::bad_syntax;
    // Kept so that the error below can log the head alone, leaving out the binary body.
    const char* const head_end = m_curr;
    const char* p = head_end;
    bool good = true;
    // Feeds decode_int() one byte at a time and reports the end of the message as false, so an
    // integer cut short by the end fails to decode and nothing is read past `m_end`.
    auto next_byte = [&](char& c) {
        if (p == m_end)
            return false;
        c = *p++;
        return true;
    };
    // Input may end only between groups. An empty body is therefore valid with no substitutions,
    // and a group with a count of 2 takes eight integers and adds 2 to the total.
    while (good && p != m_end) {
        std::uint32_t group_key;
        std::uint64_t count;
        good = util::decode_int(next_byte, group_key) && util::decode_int(next_byte, count);
        // A count beyond the bytes left ends with the input.
        for (std::uint64_t i = 0; good && i < count; ++i) {
            std::uint64_t words[4];
            // Once one integer fails, the short circuit skips the rest, and the flag also ends
            // both loops around this one.
            for (std::uint64_t& word : words)
                good = good && util::decode_int(next_byte, word);
            if (good)
                ++out.num_substitutions;
        }
    }
    if (!good) {
        logger.error("Bad encoded object identifier substitutions in input message '%1'",
                     StringData(m_begin, std::size_t(head_end - m_begin)));
        return ClientError::bad_object_id_substitutions;
    }
    return {};
}

// The payload has no keyword and no leading space, so it is read with number() and not field().
// `timestamp` is written only on success.
std::error_code HeadParser::read_pong(std::int64_t& timestamp, util::Logger& logger)
{
    // Digits only: a sign or white space is a malformed payload.
    auto value = number<std::uint64_t>();
    expect('\n');
    // A payload is refused if it has no digits, lacks the newline or has bytes after it. The upper
    // bound keeps the cast below from turning a large value into a negative timestamp.
    if (!m_good || m_curr != m_end || value > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
        return bad_syntax(logger);
    timestamp = std::int64_t(value);
    return {};
}

// Each branch follows the same order: read the fields, check the end of the head, and only then
// call the handler. A handler thus never sees values from a malformed head, and every failure
// closes the connection through handle_protocol_violation().
void Connection::receive_message(const char* data, std::size_t size)
{
    const char* const end = data + size;
    HeadParser in(data, end);
    // Keywords are compared whole and with case. An empty message gives an empty keyword, which
    // matches no branch and ends as an unknown message.
    std::string_view keyword = in.read_keyword();
    if (keyword == "download") {
        DownloadMessage message;
        // The reader has already logged the cause, so only the closing is left to do here.
        if (std::error_code ec = in.read_download(message, m_client.m_max_download_body_size, logger)) {
            handle_protocol_violation(ec);
            return;
        }
        // `message` owns the inflated body and stays alive across this call. The changesets point
        // into it or into `data`, so neither may go away before the call returns.
        receive_download_message(message.session_ident, message.progress, message.downloadable_bytes,
                                 message.changesets);
        return;
    }
    if (keyword == "unbound") {
        auto session_ident = in.field<std::uint64_t>();
        // A body size of 0 means that the newline has to be the last byte of the message.
        if (!end_of_head(in, 0))
            return;
        receive_unbound_message(session_ident);
        return;
    }
    if (keyword == "error") {
        auto error_code = in.field<int>();
        auto message_size = in.field<std::uint64_t>();
        bool try_again = in.bool_field();
        auto session_ident = in.field<std::uint64_t>();
        if (!end_of_head(in, message_size))
            return;
        // A code without a known text is refused before any session is looked up, so neither the
        // connection nor a session has to handle an unknown code.
        if (!sync::get_protocol_error_message(error_code)) {
            logger.error("Bad error code");
            handle_protocol_violation(ClientError::bad_error_code);
            return;
        }
        // A view into the received bytes, not a copy. Its length was matched against the rest of
        // the message by the head check.
        StringData message(in.position(), std::size_t(message_size));
        receive_error_message(error_code, message, try_again, session_ident);
        return;
    }
    if (keyword == "mark") {
        // Each field is read in a statement of its own. Reading moves the parser, and C++ does not
        // fix the order in which call arguments are evaluated, so reads placed inside the handler
        // call could swap the values.
        auto session_ident = in.field<std::uint64_t>();
        auto request_ident = in.field<std::uint64_t>();
        if (!end_of_head(in, 0))
            return;
        receive_mark_message(session_ident, request_ident);
        return;
    }
    if (keyword == "transact") {
        TransactMessage message;
        if (std::error_code ec = in.read_transact(message, logger)) {
            handle_protocol_violation(ec);
            return;
        }
        receive_transact_message(message.session_ident, message.status, message.server_version,
                                 message.server_version_salt, message.origin_timestamp, message.origin_file_ident,
                                 message.num_substitutions);
        return;
    }
    if (keyword == "alloc") {
        auto session_ident = in.field<std::uint64_t>();
        auto file_ident = in.field<std::uint64_t>();
        if (!end_of_head(in, 0))
            return;
        receive_alloc_message(session_ident, file_ident);
        return;
    }
    if (keyword == "ident") {
        auto session_ident = in.field<std::uint64_t>();
        auto client_file_ident = in.field<std::uint64_t>();
        auto salt = in.field<std::int64_t>();
        if (!end_of_head(in, 0))
            return;
        receive_ident_message(session_ident, client_file_ident, salt);
        return;
    }
    if (keyword == "client_version") {
        auto session_ident = in.field<std::uint64_t>();
        auto client_version = in.field<std::uint64_t>();
        if (!end_of_head(in, 0))
            return;
        receive_client_version_message(session_ident, client_version);
        return;
    }
    if (keyword == "state") {
        auto session_ident = in.field<std::uint64_t>();
        auto server_version = in.field<std::uint64_t>();
        auto server_version_salt = in.field<std::int64_t>();
        auto begin_offset = in.field<std::uint64_t>();
        auto end_offset = in.field<std::uint64_t>();
        auto max_offset = in.field<std::uint64_t>();
        auto chunk_size = in.field<std::uint64_t>();
        if (!end_of_head(in, chunk_size))
            return;
        // The chunk is the whole rest of the message, viewed in place, and so is valid only as
        // long as `data` is.
        StringData chunk(in.position(), std::size_t(chunk_size));
        receive_state_message(session_ident, server_version, server_version_salt, begin_offset, end_offset,
                              max_offset, chunk);
        return;
    }
    logger.error("Unknown input message type '%1'", StringData(data, size));
    handle_protocol_violation(ClientError::unknown_message);
}

// Joins the parser's check, which logs, with the closing of the connection. After false the caller
// has to return at once, as the violation is already handled.
bool Connection::end_of_head(HeadParser& in, std::uint64_t body_size)
{
    if (in.end_of_head(body_size, logger))
        return true;
    handle_protocol_violation(ClientError::bad_syntax);
    return false;
}

void Connection::receive_pong(const char* data, std::size_t size)
{
    std::int64_t timestamp = 0;
    // The temporary parser is enough because the timestamp is copied out and nothing refers to the
    // payload afterwards. The initial 0 does not reach handle_pong() when reading fails.
    if (std::error_code ec = HeadParser(data, data + size).read_pong(timestamp, logger)) {
        handle_protocol_violation(ec);
        return;
    }
    handle_pong(timestamp);
}

// Null means that the error was logged and the violation handled, so callers simply return.
// `unknown_text` is a log format whose %1 takes the identifier.
Session* Connection::get_session_for_message(session_ident_type ident, const char* unknown_text)
{
    if (Session* session = find_session(ident))
        return session;
    logger.error(unknown_text, ident);
    handle_protocol_violation(ClientError::bad_session_ident);
    return nullptr;
}

void Connection::receive_download_message(session_ident_type ident, const sync::SyncProgress& progress,
                                          std::int64_t downloadable_bytes,
                                          std::vector<sync::Transformer::RemoteChangeset>& changesets)
{
    // The session takes the changesets by a reference it may modify; they belong to the message in
    // receive_message(). It returns no error here, unlike most of the handlers below.
    Session* session = get_session_for_message(ident, "Bad session identifier in DOWNLOAD message, session_ident = %1");
    if (session)
        session->receive_download_message(progress, downloadable_bytes, changesets);
}

void Connection::receive_unbound_message(session_ident_type ident)
{
    Session* session = get_session_for_message(ident, "Bad session identifier in UNBOUND message, session_ident = %1");
    if (!session)
        return;
    // A refused UNBOUND closes the connection, and the return keeps the session from being touched
    // after that.
    if (std::error_code ec = session->receive_unbound_message()) {
        close_due_to_error(Reason::sync_protocol_violation, ec, true);
        return;
    }
    // Comes last because the call may erase the session; the pointer is not used after it.
    erase_session_if_inactive(session);
}

void Connection::receive_error_message(int error_code, StringData message, bool try_again,
                                       session_ident_type ident)
{
    // Identifier 0 addresses the connection itself, so it has to be handled before the lookup,
    // which would otherwise report it as a bad session identifier.
    if (ident == 0) {
        logger.info("Received: ERROR(error_code=%1, message_size=%2, try_again=%3, session_ident=%4)", error_code,
                    message.size(), try_again, ident);
        // Codes 200 to 299 are not accepted for the connection as a whole: 200 and 299 are refused
        // here, while 199 and 300 go on to close the connection with the server's error.
        if (error_code >= 200 && error_code <= 299) {
            logger.error("Not a connection-level error code");
            handle_protocol_violation(ClientError::bad_error_code);
            return;
        }
        close_due_to_server_side_error(error_code, message, try_again);
        return;
    }
    Session* session = get_session_for_message(ident, "Bad session identifier in ERROR message, session_ident = %1");
    if (!session)
        return;
    // An error returned here means that the session refused the message itself, which closes the
    // whole connection. An accepted one leaves the connection open and may only end the session
    // below.
    if (std::error_code ec = session->receive_error_message(error_code, message, try_again)) {
        close_due_to_error(Reason::sync_protocol_violation, ec, true);
        return;
    }
    erase_session_if_inactive(session);
}

void Connection::receive_mark_message(session_ident_type ident, request_ident_type request_ident)
{
    Session* session = get_session_for_message(ident, "Bad session identifier (%1) in MARK message");
    if (!session)
        return;
    // No check for an inactive session follows here, in contrast to UNBOUND and ERROR.
    if (std::error_code ec = session->receive_mark_message(request_ident))
        close_due_to_error(Reason::sync_protocol_violation, ec, true);
}

void Connection::receive_transact_message(session_ident_type ident, int status, version_type server_version,
                                          salt_type server_version_salt, std::uint64_t origin_timestamp,
                                          file_ident_type origin_file_ident, std::size_t num_substitutions)
{
    Session* session = get_session_for_message(ident, "Bad session identifier (%1) in TRANSACT message");
    if (!session)
        return;
    // The session gets only the number of substitutions, as their contents were dropped while
    // reading.
    if (std::error_code ec = session->receive_transact_message(status, server_version, server_version_salt,
                                                               origin_timestamp, origin_file_ident,
                                                               num_substitutions))
        close_due_to_error(Reason::sync_protocol_violation, ec, true);
}

void Connection::receive_alloc_message(session_ident_type ident, file_ident_type file_ident)
{
    Session* session = get_session_for_message(ident, "Bad session identifier in ALLOC message, session_ident = %1");
    if (!session)
        return;
    if (std::error_code ec = session->receive_alloc_message(file_ident))
        close_due_to_error(Reason::sync_protocol_violation, ec, true);
}

void Connection::receive_ident_message(session_ident_type ident, file_ident_type client_file_ident,
                                       salt_type salt)
{
    Session* session = get_session_for_message(ident, "Bad session identifier in IDENT message, session_ident = %1");
    if (!session)
        return;
    // The session judges whether the identifier and salt are acceptable; this layer only turns its
    // refusal into a closed connection.
    if (std::error_code ec = session->receive_ident_message(client_file_ident, salt))
        close_due_to_error(Reason::sync_protocol_violation, ec, true);
}

void Connection::receive_client_version_message(session_ident_type ident, version_type client_version)
{
    Session* session =
        get_session_for_message(ident, "Bad session identifier in CLIENT_VERSION message, session_ident=%1");
    if (session)
        session->receive_client_version_message(client_version);
}

void Connection::receive_state_message(session_ident_type ident, version_type server_version,
                                       salt_type server_version_salt, std::uint64_t begin_offset,
                                       std::uint64_t end_offset, std::uint64_t max_offset, StringData chunk)
{
    Session* session = get_session_for_message(ident, "Bad session identifier in STATE message, session_ident = %1");
    // `chunk` still points into the received message, so the session has to use or copy the bytes
    // before this call returns.
    if (session)
        session->receive_state_message(server_version, server_version_salt, begin_offset, end_offset, max_offset,
                                       chunk);
}

} // namespace tessel::_impl
