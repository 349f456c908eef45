/*
 * Runs a scripted WebSocket sync server on the loopback address for tests, plus a small CONNECT
 * proxy that tunnels to a port there. An accepted socket gets a reader thread that answers the
 * upgrade, joins frames into messages, parses and records them and passes them to the relay; a
 * writer thread empties the connection's queue. The relay keeps a numbered history of changesets
 * per path, appends uploads to it and sends them on as DOWNLOADs. One mutex guards the server's
 * state. Client misbehaviour is recorded as faults for tests to read.
 */
#include <support/sync_test_server.hpp>

#include <support/tls_peer.hpp>
#include <support/websocket_peer.hpp>

#include <tessel/group_shared.hpp>
#include <tessel/impl/input_stream.hpp>
#include <tessel/noinst/client_history_impl.hpp>
#include <tessel/noinst/client_reset.hpp>
#include <tessel/noinst/compression.hpp>
#include <tessel/sync/changeset_encoder.hpp>
#include <tessel/sync/changeset_parser.hpp>
#include <tessel/sync/object.hpp>
#include <tessel/sync/schema_memory.hpp>
#include <tessel/sync/transform.hpp>
#include <tessel/util/file.hpp>
#include <tessel/util/logger.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <deque>
#include <iterator>
#include <limits>
#include <stdexcept>

namespace tessel::test {

namespace {

using Clock = std::chrono::steady_clock;

// The version number follows this in the Sec-WebSocket-Protocol header, so version 29 is answered
// as io.tessel.sync.29. upgrade() also skips this many characters of a scripted protocol to find
// the version it names.
constexpr const char* protocol_prefix = "io.tessel.sync.";

std::string to_lower(std::string s)
{
    // Goes through unsigned char because std::tolower is undefined for negative values, which a
    // plain char above 127 can have.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) {
        return char(std::tolower(c));
    });
    return s;
}

// A listening socket on 127.0.0.1 with a port the system picks.
int listen_loopback(std::uint16_t& port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd == -1)
        throw std::runtime_error("socket() failed");
    // The zeroed address leaves the port at 0, which makes bind pick a free one; getsockname then
    // reads back which port it was.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), size) == -1 || ::listen(fd, 64) == -1 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size) == -1) {
        ::close(fd);
        throw std::runtime_error("cannot listen on the loopback address");
    }
    // sin_port is in network byte order, so ntohs turns it into the number clients connect to. The
    // listening descriptor now belongs to the caller.
    port = ntohs(addr.sin_port);
    return fd;
}

// Returns the connected descriptor, which the caller closes, or -1 when the socket cannot be made
// or nothing accepts on the port. Unlike listen_loopback it does not throw, so the proxy can turn
// a failure into a 502 answer.
int connect_loopback_port(std::uint16_t port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd == -1)
        return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == -1) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Limits how long one blocking receive or send may wait on the socket. The value is split into
// seconds and microseconds, so 1500 becomes 1 s and 500000 us. A value of 0 switches the limits
// off, which ConnectProxy::serve uses once its tunnel is open.
void set_timeouts(int fd, int milliseconds)
{
    timeval tv;
    tv.tv_sec = milliseconds / 1000;
    tv.tv_usec = (milliseconds % 1000) * 1000;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Blocks SIGPIPE for the calling thread, so that a write to a connection the peer has closed fails
// with an error instead of ending the test process. The mask belongs to the thread, hence the call
// at the start of the connection threads; a thread started by them afterwards inherits it.
void block_sigpipe()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// A server frame's head: server frames go unmasked.
std::string frame_head(bool fin, int opcode, std::uint64_t size)
{
    // The first byte is the FIN bit and the opcode, 0x82 for a whole binary message. Sizes up to
    // 125 sit in the second byte; 126 there announces two length bytes and 127 eight, both
    // big-endian. So a size of 300 is written as 126, 0x01, 0x2C.
    std::string out;
    out += char((fin ? 0x80 : 0) | opcode);
    if (size <= 125) {
        out += char(size);
    }
    else if (size <= 0xFFFF) {
        out += char(126);
        out += char(size >> 8);
        out += char(size & 0xFF);
    }
    else {
        out += char(127);
        for (int i = 7; i >= 0; --i)
            out += char((size >> (8 * i)) & 0xFF);
    }
    return out;
}

// Copies the payload behind its head, which suits control frames and the frames a test pushes.
// send() instead queues the head and a shared payload separately.
std::string encode_frame(bool fin, int opcode, const std::string& payload)
{
    return frame_head(fin, opcode, payload.size()) + payload;
}

// Writes `head` and then `payload` as one stream, in one call where the
// socket takes it all, so the payload goes out from where it is.
bool write_head_and_payload(int fd, const std::string& head, const std::string* payload)
{
    // iovec has a non-const base although sendmsg does not write through it, hence the casts. A
    // null payload becomes an empty part, which the loop below steps over.
    iovec parts[2] = {{const_cast<char*>(head.data()), head.size()},
                      {payload ? const_cast<char*>(payload->data()) : nullptr, payload ? payload->size() : 0}};
    iovec* next = parts;
    int count = 2;
    while (count > 0) {
        // Stepping over empty parts is also what ends the loop once the last part has gone out.
        if (next->iov_len == 0) {
            ++next;
            --count;
            continue;
        }
        msghdr msg{};
        msg.msg_iov = next;
        msg.msg_iovlen = std::size_t(count);
        ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
        // A signal that arrived before anything was written is no failure; the call is made again
        // with the same parts.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        // sendmsg may take less than it was offered. With a head of 4 bytes and a payload of 10, a
        // return of 7 uses up the head, moves the payload's base on by 3 and leaves 7 bytes for
        // the next round.
        for (std::size_t done = std::size_t(n); done > 0;) {
            std::size_t step = std::min(done, next->iov_len);
            next->iov_base = static_cast<char*>(next->iov_base) + step;
            next->iov_len -= step;
            done -= step;
            if (next->iov_len == 0 && done > 0) {
                ++next;
                --count;
            }
        }
    }
    return true;
}

UpgradeRequest parse_request(const std::string& request_line,
                             std::vector<std::pair<std::string, std::string>> headers)
{
    UpgradeRequest req;
    req.request_line = request_line;
    // Splits at the first two spaces: for "GET /path HTTP/1.1" they are at 3 and 9, which gives
    // the method GET and the target /path. Without a space the whole line is the method and no
    // target is set; upgrade() reports such a line as a fault.
    std::size_t sp1 = request_line.find(' ');
    std::size_t sp2 = sp1 == std::string::npos ? sp1 : request_line.find(' ', sp1 + 1);
    req.method = request_line.substr(0, sp1);
    if (sp1 != std::string::npos)
        req.target = request_line.substr(sp1 + 1, sp2 == std::string::npos ? sp2 : sp2 - sp1 - 1);
    req.headers = std::move(headers);
    // A header that was not sent reads as an empty string in these fields; UpgradeRequest::header
    // keeps the difference between missing and empty.
    auto get = [&](const char* name) {
        return find_header(req.headers, name).value_or("");
    };
    req.host = get("host");
    req.authorization = get("authorization");
    req.user_agent = get("user-agent");
    req.key = get("sec-websocket-key");
    req.protocol_offer = get("sec-websocket-protocol");
    return req;
}

// The protocol's numbers: decimal digits without padding, a minus only where
// the field is signed.
enum class FieldType { u64, i64, i32, flag };

// Checks the form and range of a number without returning it; callers convert the text afterwards
// with stoull, stoll or stoi, which then have nothing left to throw for. Empty text, a lone minus,
// padding such as 007, a minus on an unsigned field and characters other than digits are refused.
bool parse_number(const std::string& text, FieldType type)
{
    std::size_t i = 0;
    bool negative = false;
    if (!text.empty() && text[0] == '-' && (type == FieldType::i64 || type == FieldType::i32)) {
        negative = true;
        i = 1;
    }
    // The largest unsigned 64-bit value, 18446744073709551615, has 20 digits. Longer text is
    // refused before the digits are added up, so the 128-bit sum below cannot overflow.
    if (i == text.size() || text.size() - i > 20)
        return false;
    if (text[i] == '0' && text.size() - i > 1)
        return false;
    unsigned __int128 value = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        value = value * 10 + unsigned(text[i] - '0');
    }
    switch (type) {
        case FieldType::u64:
            return value <= std::numeric_limits<std::uint64_t>::max();
        case FieldType::i64:
            // Negative numbers reach one further than positive ones: 9223372036854775808 passes
            // with a minus and fails without it.
            return value <= (unsigned __int128)(std::numeric_limits<std::int64_t>::max()) + (negative ? 1 : 0);
        case FieldType::i32:
            return value <= (unsigned __int128)(std::numeric_limits<std::int32_t>::max()) + (negative ? 1 : 0);
        case FieldType::flag:
            return value <= 1;
    }
    return false;
}

// One field expected in a message head. Its place in the list that client_message_fields builds is
// its place in the message.
struct FieldSpec {
    const char* name;
    FieldType type;
};

// The head fields of a client message for a protocol version; false for an
// unknown keyword.
bool client_message_fields(const std::string& keyword, int version, std::vector<FieldSpec>& out)
{
    using T = FieldType;
    // The session identifier leads the head of the known messages, and alloc and unbind have
    // nothing after it. The order of the rest is the wire order, and the version tests follow what
    // the protocol versions added: an upload head has seven fields from version 29 on and five
    // before it.
    out = {{"session_ident", T::u64}};
    if (keyword == "bind") {
        out.insert(out.end(), {{"path_size", T::u64}, {"signed_user_token_size", T::u64},
                               {"need_client_file_ident", T::flag}});
        if (version >= 30)
            out.push_back({"is_subserver", T::flag});
    }
    else if (keyword == "refresh") {
        out.push_back({"signed_user_token_size", T::u64});
    }
    else if (keyword == "ident") {
        out.insert(out.end(), {{"client_file_ident", T::u64},
                               {"client_file_ident_salt", T::i64},
                               {"scan_server_version", T::u64},
                               {"scan_client_version", T::u64},
                               {"latest_server_version", T::u64},
                               {"latest_server_version_salt", T::i64}});
    }
    else if (keyword == "client_version_request") {
        out.insert(out.end(), {{"client_file_ident", T::u64}, {"client_file_ident_salt", T::i64}});
    }
    else if (keyword == "state_request") {
        out.insert(out.end(), {{"partial_transfer_server_version", T::u64},
                               {"partial_transfer_server_version_salt", T::i64},
                               {"end_offset", T::u64},
                               {"need_recent", T::flag}});
        if (version >= 28)
            out.insert(out.end(), {{"min_file_format_version", T::i32},
                                   {"max_file_format_version", T::i32},
                                   {"min_history_schema_version", T::i32},
                                   {"max_history_schema_version", T::i32}});
    }
    else if (keyword == "upload") {
        out.insert(out.end(), {{"is_body_compressed", T::flag},
                               {"uncompressed_body_size", T::u64},
                               {"compressed_body_size", T::u64}});
        if (version >= 29)
            out.insert(out.end(), {{"progress_client_version", T::u64},
                                   {"progress_server_version", T::u64},
                                   {"locked_server_version", T::u64}});
        else
            out.push_back({"progress_server_version", T::u64});
    }
    else if (keyword == "mark") {
        out.push_back({"request_ident", T::u64});
    }
    else if (keyword == "transact") {
        out.insert(out.end(), {{"client_version", T::u64}, {"server_version", T::u64}, {"changeset_size", T::u64}});
    }
    else if (keyword != "alloc" && keyword != "unbind") {
        return false;
    }
    return true;
}

// Reads "N N N N N " headers and bytes of an UPLOAD body; false when malformed.
bool parse_upload_body(const std::string& body, std::vector<UploadedChangeset>& out)
{
    // The five numbers are client version, last integrated server version, origin timestamp,
    // origin file identifier and data size, with the data right behind the fifth space. "3 1 1000
    // 0 2 ab" gives one changeset with the versions 3 and 1 and the data ab. An empty body is
    // valid and gives none.
    std::size_t pos = 0;
    while (pos < body.size()) {
        std::uint64_t v[5];
        for (auto& value : v) {
            std::size_t sp = body.find(' ', pos);
            if (sp == std::string::npos || !parse_number(body.substr(pos, sp - pos), FieldType::u64))
                return false;
            value = std::stoull(body.substr(pos, sp - pos));
            pos = sp + 1;
        }
        // Compared with what is left instead of being added to pos, so that a huge announced size
        // cannot wrap round.
        if (v[4] > body.size() - pos)
            return false;
        out.push_back({v[0], v[1], v[2], v[3], body.substr(pos, std::size_t(v[4]))});
        pos += std::size_t(v[4]);
    }
    return true;
}

// Parses one binary message of a client speaking `version`; an empty result
// text means success, otherwise it says what is wrong.
std::string parse_client_message(std::string frame_bytes, int version, ClientMessage& msg)
{
    // The bytes go into msg before anything is checked, so a refused message still carries them,
    // together with the fields read before the failure.
    msg.raw = std::move(frame_bytes);
    const std::string& frame = msg.raw;
    std::size_t nl = frame.find('\n');
    // The keyword ends at whichever comes first, the space or the newline; with neither in the
    // frame, the whole frame becomes the keyword.
    std::size_t end_of_keyword = std::min(frame.find(' '), nl);
    msg.keyword = frame.substr(0, end_of_keyword);
    std::vector<FieldSpec> specs;
    if (!client_message_fields(msg.keyword, version, specs))
        return "unknown message";
    if (nl == std::string::npos)
        return "no newline after the head";
    std::string head = frame.substr(0, nl);
    std::size_t pos = msg.keyword.size();
    for (const FieldSpec& spec : specs) {
        // pos stands on the space in front of a field. For the head "mark 2 5" it moves from 4 to
        // 6 to 8, which is the head's length, so the check after the loop finds nothing left over.
        if (pos >= head.size() || head[pos] != ' ')
            return "missing field " + std::string(spec.name);
        std::size_t end = std::min(head.find(' ', pos + 1), head.size());
        std::string text = head.substr(pos + 1, end - pos - 1);
        if (!parse_number(text, spec.type))
            return "bad value of " + std::string(spec.name) + ": '" + text + "'";
        msg.fields.emplace_back(spec.name, text);
        pos = end;
    }
    if (pos != head.size())
        return "extra text in the head";
    // 128 bits hold the sum of two 64-bit sizes, so a pair of sizes that would wrap round to the
    // real length does not pass the comparison below.
    unsigned __int128 body_size = 0;
    if (msg.keyword == "bind")
        body_size = (unsigned __int128)msg.u64("path_size") + msg.u64("signed_user_token_size");
    else if (msg.keyword == "refresh")
        body_size = msg.u64("signed_user_token_size");
    else if (msg.keyword == "upload")
        body_size = msg.u64(msg.u64("is_body_compressed") ? "compressed_body_size" : "uncompressed_body_size");
    else if (msg.keyword == "transact")
        body_size = msg.u64("changeset_size");
    if (nl + 1 + body_size != frame.size())
        return "the head's sizes do not add up to the message's length";
    // A view into msg.raw, which does not change for the rest of the function, so it stays valid
    // while the body is copied or inflated.
    std::string_view body_bytes = std::string_view(frame).substr(nl + 1);
    // A compressed body is inflated straight from the frame.
    if (msg.keyword != "upload" || !msg.u64("is_body_compressed"))
        msg.body = body_bytes;
    if (msg.keyword == "bind") {
        // path_size splits the body and the token takes the rest. The length check above has
        // already made that rest signed_user_token_size long.
        msg.path = msg.body.substr(0, std::size_t(msg.u64("path_size")));
        msg.token = msg.body.substr(msg.path.size());
    }
    else if (msg.keyword == "refresh") {
        msg.token = msg.body;
    }
    else if (msg.keyword == "upload") {
        std::uint64_t size = msg.u64("uncompressed_body_size");
        if (msg.u64("is_body_compressed")) {
            // The size comes from the client and decides an allocation, so it is limited to 2^28
            // bytes, which is 256 MiB. When it is refused, the body keeps the compressed bytes for
            // whoever reads the record.
            if (size > (std::uint64_t(1) << 28)) {
                msg.body = body_bytes;
                return "implausible uncompressed size";
            }
            std::string inflated(std::size_t(size), '\0');
            if (_impl::compression::decompress(body_bytes.data(), body_bytes.size(), inflated.data(),
                                               inflated.size())) {
                msg.body = body_bytes;
                return "body does not inflate to its announced size";
            }
            msg.body = std::move(inflated);
        }
        else if (msg.u64("compressed_body_size") != 0) {
            return "compressed size given for a plain body";
        }
        // Runs on the plain body, so compressed and uncompressed uploads end up in the same form
        // in msg.changesets.
        if (!parse_upload_body(msg.body, msg.changesets))
            return "bad changeset entry in the body";
    }
    return {};
}

// What m_messages keeps when record_bytes is off: the fields, path, token and changeset versions,
// but not the raw frame, the body or the changeset data. Tests can still count and inspect long
// uploads without their bytes staying in memory.
ClientMessage without_bytes(const ClientMessage& msg)
{
    ClientMessage kept;
    kept.connection = msg.connection;
    kept.keyword = msg.keyword;
    kept.fields = msg.fields;
    kept.path = msg.path;
    kept.token = msg.token;
    kept.changesets.reserve(msg.changesets.size());
    for (const UploadedChangeset& c : msg.changesets)
        kept.changesets.push_back({c.client_version, c.last_integrated_server_version, c.origin_timestamp,
                                   c.origin_file_ident, {}});
    return kept;
}

// Deterministic nonzero salts: a test that fails replays with the same ones.
salt_type next_salt(std::uint64_t& state)
{
    // The seed moves on by a fixed step and the lines below mix its bits. Shifting right by 2
    // leaves a value below 2^62, which fits the signed 64-bit fields that salts are read from, and
    // setting the lowest bit rules out 0.
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    return salt_type(z >> 2) | 1;
}

} // namespace

// Listens on 127.0.0.1 with a port the system picks and hands every accepted
// socket to `on_accept` on a thread of its own, until stopped. Owned by a
// server or proxy; `stop` from any thread but the accepting one.
class LoopbackAcceptor {
public:
    explicit LoopbackAcceptor(std::function<void(int fd)> on_accept)
        : m_listen_fd(listen_loopback(m_port))
        , m_stop_fd(::eventfd(0, EFD_CLOEXEC))
        , m_thread([this, on_accept = std::move(on_accept)] {
            // on_accept runs on this thread, one connection at a time, and takes over the
            // descriptor. A callback that blocked would hold up later connections and stop(), so
            // both users in here start a thread for the connection and return.
            while (true) {
                int fd = next();
                if (fd == -1)
                    return;
                on_accept(fd);
            }
        })
    {
    }
    ~LoopbackAcceptor()
    {
        stop();
    }

    std::uint16_t port() const noexcept
    {
        return m_port;
    }
    // Writing to the eventfd wakes the poll in next(). The descriptors are closed after the join
    // because the thread uses them until then. A second call finds the thread already joined and
    // returns.
    void stop()
    {
        if (!m_thread.joinable())
            return;
        std::uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(m_stop_fd, &one, sizeof one);
        m_thread.join();
        ::close(m_listen_fd);
        ::close(m_stop_fd);
    }

private:
    // The next connection, or -1 once stopped.
    int next()
    {
        // The eventfd is not read, so it stays readable once stop() has written to it. It is
        // looked at before the listening socket, so a connection that arrives together with the
        // stop is not accepted. A failed accept4, for instance for a client that has given up
        // already, goes back to waiting.
        for (;;) {
            pollfd fds[2] = {{m_listen_fd, POLLIN, 0}, {m_stop_fd, POLLIN, 0}};
            if (::poll(fds, 2, -1) == -1) {
                if (errno == EINTR)
                    continue;
                return -1;
            }
            if (fds[1].revents != 0)
                return -1;
            int fd = ::accept4(m_listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd != -1)
                return fd;
        }
    }

    // Must stay declared before m_listen_fd: listen_loopback writes the port while that member is
    // initialised, and an initialiser running later would set it back to 0. m_thread must stay
    // last, because its thread uses the other members as soon as it starts.
    std::uint16_t m_port = 0;
    int m_listen_fd;
    int m_stop_fd;
    std::thread m_thread;
};

// UpgradeRequest, UpgradeReply, ClientMessage

std::optional<std::string> UpgradeRequest::header(const std::string& name) const
{
    // The name is lowercased to match the lower-case names that parse_request searches by, so
    // callers may write it in whatever case they like.
    return find_header(headers, to_lower(name));
}

// Answers the upgrade with an ordinary HTTP response. upgrade() derives Content-Length from the
// body and returns false after writing it, so the connection ends there.
UpgradeReply UpgradeReply::refuse_with(int status, std::string reason, std::string body)
{
    UpgradeReply r;
    r.kind = Kind::refuse;
    r.status = status;
    r.reason = std::move(reason);
    r.body = std::move(body);
    return r;
}

// The handshake is still accepted, but with this text as its protocol. If a number follows the
// length of the usual prefix, that number becomes the version with which the connection's messages
// are parsed.
UpgradeReply UpgradeReply::with_protocol(std::string value)
{
    UpgradeReply r;
    r.protocol = std::move(value);
    return r;
}

// Accepts without a Sec-WebSocket-Protocol header; the connection keeps the version the server is
// set to.
UpgradeReply UpgradeReply::without_protocol()
{
    UpgradeReply r;
    r.omit_protocol = true;
    return r;
}

// upgrade() computes Sec-WebSocket-Accept from the client's key with an extra character, so the
// value does not belong to the key that was sent. The server still counts the connection as
// upgraded and goes on to read frames.
UpgradeReply UpgradeReply::with_wrong_accept()
{
    UpgradeReply r;
    r.kind = Kind::wrong_accept;
    return r;
}

// Sends the bytes as they stand in place of an HTTP answer and then ends the connection, which
// lets a test send a cut or garbled response.
UpgradeReply UpgradeReply::raw_response(std::string bytes)
{
    UpgradeReply r;
    r.kind = Kind::raw;
    r.raw = std::move(bytes);
    return r;
}

// Leaves the request unanswered: upgrade() reads and discards what the client sends until one side
// ends the connection, so a client's own handshake timeout can run out.
UpgradeReply UpgradeReply::no_answer()
{
    UpgradeReply r;
    r.kind = Kind::hang;
    return r;
}

// Lets code tell the protocol versions apart. handle_upload asks for progress_client_version this
// way, as uploads before version 29 do not carry it.
bool ClientMessage::has(const std::string& name) const
{
    for (const auto& f : fields) {
        if (f.first == name)
            return true;
    }
    return false;
}

// The text passed parse_number before it was stored, so the conversion works for fields of the
// types u64 and flag. A field that the message's version does not define throws out_of_range, so
// ask has() first where that can happen.
std::uint64_t ClientMessage::u64(const std::string& name) const
{
    for (const auto& f : fields) {
        if (f.first == name)
            return std::stoull(f.second);
    }
    throw std::out_of_range("no field " + name + " in " + keyword);
}

// The counterpart for signed fields such as salts, whose text may start with a minus.
std::int64_t ClientMessage::i64(const std::string& name) const
{
    for (const auto& f : fields) {
        if (f.first == name)
            return std::stoll(f.second);
    }
    throw std::out_of_range("no field " + name + " in " + keyword);
}

// Server messages

namespace sync_messages {

std::string deflate(const std::string& data)
{
    // Starts with room for the data, one percent more and 64 bytes, which is 1074 for 1000 bytes.
    // When the compressor reports too small a buffer the room is doubled and the work repeated;
    // other errors are thrown.
    std::size_t capacity = data.size() + data.size() / 100 + 64;
    for (;;) {
        std::string out(capacity, '\0');
        std::size_t size = 0;
        std::error_code ec = _impl::compression::compress_with_arena(data.data(), data.size(), out.data(),
                                                                     out.size(), size, 6, nullptr);
        if (!ec) {
            out.resize(size);
            return out;
        }
        if (ec != _impl::compression::error::compress_buffer_too_small)
            throw std::system_error(ec);
        capacity *= 2;
    }
}

namespace {

// Each entry's "N N N N N N " head; `body_size` becomes the body's length.
std::vector<std::string> entry_heads(const std::vector<DownloadEntryRef>& entries, std::size_t& body_size)
{
    // The last two numbers are both the size of the data. An entry with the versions 3 and 2,
    // timestamp 100, origin 7 and 4 bytes of data gets the head "3 2 100 7 4 4 ", which is 14
    // characters, and adds 18 to body_size.
    std::vector<std::string> heads;
    heads.reserve(entries.size());
    body_size = 0;
    for (const DownloadEntryRef& e : entries) {
        heads.push_back(std::to_string(e.server_version) + ' ' + std::to_string(e.client_version) + ' ' +
                        std::to_string(e.origin_timestamp) + ' ' + std::to_string(e.origin_file_ident) + ' ' +
                        std::to_string(e.data.size()) + ' ' + std::to_string(e.data.size()) + ' ');
        body_size += heads.back().size() + e.data.size();
    }
    return heads;
}

// Appends the entries to `out`, which is sized for them once so that large
// changesets are copied once.
void append_body(std::string& out, const std::vector<DownloadEntryRef>& entries,
                 const std::vector<std::string>& heads, std::size_t body_size)
{
    out.reserve(out.size() + body_size);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        out += heads[i];
        out.append(entries[i].data);
    }
}

// Both kinds of entry then go through entry_heads and append_body, so the wire format of an entry
// is written in one place.
std::vector<DownloadEntryRef> refs_of(const std::vector<DownloadEntry>& entries)
{
    std::vector<DownloadEntryRef> refs;
    refs.reserve(entries.size());
    for (const DownloadEntry& e : entries)
        refs.push_back({e.server_version, e.client_version, e.origin_timestamp, e.origin_file_ident, e.data});
    return refs;
}

} // namespace

// Gives the plain body without head or compression, byte for byte what download() puts behind its
// newline when compress is false.
std::string download_body(const std::vector<DownloadEntry>& entries)
{
    std::vector<DownloadEntryRef> refs = refs_of(entries);
    std::size_t size;
    std::vector<std::string> heads = entry_heads(refs, size);
    std::string body;
    append_body(body, refs, heads, size);
    return body;
}

// The flag tells which of the two sizes is the length of what follows: the uncompressed one for 0,
// the compressed one for 1. The numbers stand in wire order, so moving one changes the protocol.
std::string download_head(session_ident_type session, const DownloadProgress& p, std::int64_t downloadable_bytes,
                          int is_body_compressed, std::uint64_t uncompressed_size, std::uint64_t compressed_size)
{
    return "download " + std::to_string(session) + ' ' + std::to_string(p.download_server_version) + ' ' +
           std::to_string(p.download_client_version) + ' ' + std::to_string(p.latest_server_version) + ' ' +
           std::to_string(p.latest_server_version_salt) + ' ' + std::to_string(p.upload_client_version) + ' ' +
           std::to_string(p.upload_server_version) + ' ' + std::to_string(downloadable_bytes) + ' ' +
           std::to_string(is_body_compressed) + ' ' + std::to_string(uncompressed_size) + ' ' +
           std::to_string(compressed_size) + '\n';
}

std::string download(session_ident_type session, const DownloadProgress& progress, std::int64_t downloadable_bytes,
                     const std::vector<DownloadEntryRef>& entries, bool compress)
{
    // The head carries the body's size, so the entry heads are made first to learn it. Compressed,
    // the body is built and deflated on its own; plain, it is appended straight to the message,
    // which spares large changesets a second copy.
    std::size_t body_size;
    std::vector<std::string> heads = entry_heads(entries, body_size);
    if (compress) {
        std::string body;
        append_body(body, entries, heads, body_size);
        std::string deflated = deflate(body);
        return download_head(session, progress, downloadable_bytes, 1, body.size(), deflated.size()) + deflated;
    }
    std::string message = download_head(session, progress, downloadable_bytes, 0, body_size, 0);
    append_body(message, entries, heads, body_size);
    return message;
}

std::string download(session_ident_type session, const DownloadProgress& progress, std::int64_t downloadable_bytes,
                     const std::vector<DownloadEntry>& entries, bool compress)
{
    return download(session, progress, downloadable_bytes, refs_of(entries), compress);
}

// The length of the text goes into the head, so the text may contain spaces and newlines.
// error(201, "ab", false, 3) gives "error 201 2 0 3", a newline and ab. Session 0 addresses the
// connection as a whole.
std::string error(int code, const std::string& message, bool try_again, session_ident_type session)
{
    return "error " + std::to_string(code) + ' ' + std::to_string(message.size()) + ' ' + (try_again ? "1" : "0") +
           ' ' + std::to_string(session) + '\n' + message;
}

std::string mark(session_ident_type session, std::uint64_t request_ident)
{
    return "mark " + std::to_string(session) + ' ' + std::to_string(request_ident) + '\n';
}

std::string unbound(session_ident_type session)
{
    return "unbound " + std::to_string(session) + '\n';
}

// Carries the identifier and salt that the client must present in its IDENT, where handle_ident
// compares both with the record made at BIND.
std::string ident(session_ident_type session, file_ident_type ident, salt_type salt)
{
    return "ident " + std::to_string(session) + ' ' + std::to_string(ident) + ' ' + std::to_string(salt) + '\n';
}

std::string alloc(session_ident_type session, file_ident_type ident)
{
    return "alloc " + std::to_string(session) + ' ' + std::to_string(ident) + '\n';
}

std::string client_version(session_ident_type session, version_type version)
{
    return "client_version " + std::to_string(session) + ' ' + std::to_string(version) + '\n';
}

// The offsets count bytes of the plain state file, while the last number is the length of the
// chunk as sent, after state_blocks has compressed it. The client names an end_offset again in
// STATE_REQUEST to continue from there.
std::string state(session_ident_type session, version_type server_version, salt_type salt, std::uint64_t begin_offset,
                  std::uint64_t end_offset, std::uint64_t max_offset, const std::string& chunk)
{
    return "state " + std::to_string(session) + ' ' + std::to_string(server_version) + ' ' + std::to_string(salt) +
           ' ' + std::to_string(begin_offset) + ' ' + std::to_string(end_offset) + ' ' + std::to_string(max_offset) +
           ' ' + std::to_string(chunk.size()) + '\n' + chunk;
}

// Cuts the data into pieces of block_size, deflates them separately and puts a 4-byte big-endian
// length before each, so a piece of 300 compressed bytes starts with 00 00 01 2C. block_size must
// not be 0, as pos would then stand still. Empty data gives an empty result.
std::string state_blocks(const std::string& data, std::size_t block_size)
{
    std::string out;
    for (std::size_t pos = 0; pos < data.size(); pos += block_size) {
        std::string block = deflate(data.substr(pos, block_size));
        std::uint32_t n = std::uint32_t(block.size());
        char len[4] = {char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
        out.append(len, 4);
        out += block;
    }
    return out;
}

} // namespace sync_messages

// The server's inner state

// One binding of a client session on a connection.
struct SyncTestServer::Session {
    // Set by BIND; path_state finds the history with it, and several sessions may share one path.
    std::string path;
    // 0 until IDENT is accepted. From then on it names the client file whose uploads the session
    // carries and whose own changesets send_downloads leaves out.
    file_ident_type ident = 0;
    file_ident_type issued_ident = 0; // sent by the server in answer to BIND
    bool identified = false; // IDENT accepted
    bool error_sent = false; // the client takes nothing more but UNBIND's silence
    // The client's progress as the server last told it (or as IDENT gave it).
    DownloadProgress progress;
    // MARK identifiers must rise within a binding; handle() records a fault when one does not.
    std::uint64_t last_request_ident = 0;
};

namespace {

// One unit of work for write_frames. Head and payload travel together, so no other frame can come
// between them.
struct QueuedFrame {
    std::string bytes;
    bool drop_after = false; // the connection ends once these bytes are out
    // Sent right after `bytes`: a message's payload, shared with the record of
    // what was sent rather than copied into the frame.
    std::shared_ptr<const std::string> payload;
};

} // namespace

struct SyncTestServer::Connection {
    // The position in m_connections plus one, which find() relies on. 0 stands for no connection.
    std::uint64_t id = 0;
    int fd = -1; // what the relay reads and writes: the socket, or for TLS the inner end of a socket pair
    // Runs serve() for the whole life of the connection and is joined by SyncTestServer::stop.
    std::thread reader;

    // Guarded by the server's mutex.
    ConnectionInfo info;
    std::map<session_ident_type, Session> sessions;

    // Frames waiting for the writer thread. Lock order: server mutex first.
    std::mutex queue_mutex;
    std::condition_variable queue_changed;
    std::deque<QueuedFrame> queue;        // in order
    // A multimap, since two pongs may fall due at the same moment. The earliest is at the front,
    // where the writer looks.
    std::multimap<Clock::time_point, std::string> delayed; // late pongs, when due
    // Once set, nothing more is queued and the writer stops before its next frame, leaving what is
    // still queued unsent.
    bool closing = false;

    // Hands the bytes to the writer thread without touching the socket, so it can be called with
    // the server's mutex held however slowly the client reads. After close() the bytes are
    // discarded.
    void enqueue(std::string bytes, std::shared_ptr<const std::string> payload = nullptr)
    {
        std::lock_guard<std::mutex> lock(queue_mutex);
        if (closing)
            return;
        queue.push_back({std::move(bytes), false, std::move(payload)});
        queue_changed.notify_all();
    }
    // Ends the connection behind the frames queued before it, in contrast to close(), which
    // abandons them.
    void enqueue_drop()
    {
        std::lock_guard<std::mutex> lock(queue_mutex);
        if (closing)
            return;
        queue.push_back({{}, true, nullptr});
        queue_changed.notify_all();
    }
    // Delayed frames wait outside the queue, so ordinary frames queued later overtake them.
    void enqueue_delayed(std::string bytes, std::chrono::milliseconds delay)
    {
        std::lock_guard<std::mutex> lock(queue_mutex);
        if (closing)
            return;
        delayed.emplace(Clock::now() + delay, std::move(bytes));
        queue_changed.notify_all();
    }
    void close()
    {
        std::lock_guard<std::mutex> lock(queue_mutex);
        closing = true;
        queue_changed.notify_all();
    }
};

// What the server knows of one path. It is shared by the sessions bound to the path and outlives
// connections, so a client can reconnect and carry on. Entry v of history holds server version v +
// 1, and the code below uses versions as indexes on that ground.
struct SyncTestServer::PathState {
    // One client file for which the server has issued an identifier. upload_client_version is how
    // far its own versions count as integrated, and upload_server_version the server version
    // recorded together with that.
    struct File {
        salt_type salt = 0;
        int generation = 0;  // the path's generation that issued it
        bool active = false; // has sent IDENT: a writer
        version_type upload_client_version = 0;
        version_type upload_server_version = 0;
        // (server version, client version): the file's versions up to the
        // second were integrated by the time the path reached the first.
        // Both only grow along the list. One pair per changeset appended, not
        // per upload: a DOWNLOAD may end inside an upload, and a changeset
        // made on what it brought has seen only that upload's changesets so
        // far; told it had seen fewer, their uploader would merge it again
        // against changes it was made on.
        std::vector<std::pair<version_type, version_type>> integrated;

        // The newest version of this file a changeset made on `base` had seen.
        // Asked for every changeset relayed: a scan of all the file's uploads
        // made relaying quadratic in the length of the history.
        version_type integrated_at(version_type base) const
        {
            // Finds the first pair beyond base and steps back one. With the pairs (3, 5) and (7,
            // 9), base 2 gives 0, bases 3 to 6 give 5 and base 7 gives 9.
            auto after = std::upper_bound(integrated.begin(), integrated.end(), base,
                                          [](version_type b, const auto& p) {
                                              return b < p.first;
                                          });
            return after == integrated.begin() ? 0 : std::prev(after)->second;
        }
    };
    // Goes out with the latest server version and is compared at IDENT, so that a version number
    // alone does not count as knowing this history.
    salt_type salt = 0;
    int generation = 0; // a wipe starts a new one
    ErrorReply wiped_reply; // to IDENTs of files of older generations
    std::vector<ServerChangeset> history;
    // Merging: the entries of `history` as later uploads left them (their
    // reciprocal transforms), parsed when first met; null before.
    std::vector<std::unique_ptr<sync::Changeset>> reciprocal;
    std::unique_ptr<_impl::TransformerImpl> transformer;
    // The schema changes of `history` as uploaded: the relay merges nothing,
    // but refuses a column creation that clashes with a concurrent one, as a
    // merging server does in every order of the uploads. Kept whole: a file
    // may upload changesets made on any version it was handed, and only
    // schema instructions are kept.
    sync::SchemaMemory schema;
    // Files of older generations stay in here after a wipe; handle_ident needs them to send
    // wiped_reply instead of an unknown file error.
    std::map<file_ident_type, File> files;
    struct State {
        std::string bytes;
        version_type server_version = 0;
        salt_type salt = 0;
        // The state file's own versions up to this one hold the state and
        // count as integrated: the file that gets it starts from there.
        version_type upload_client_version = 0;
    };
    std::optional<State> state;

    version_type latest() const
    {
        // Versions start at 1, so an empty history means version 0.
        return history.size();
    }
};

// Construction, threads

SyncTestServer::SyncTestServer()
    : SyncTestServer(Config{})
{
}

SyncTestServer::SyncTestServer(Config config)
    : m_config(config)
    , m_protocol_version(config.protocol_version)
    , m_next_salt_seed(0x5EED)
{
    if (m_config.tls) {
        const TestPki& pki = TestPki::get();
        SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
        SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
        SSL_CTX_use_certificate(ctx, pki.localhost.cert.get());
        SSL_CTX_use_PrivateKey(ctx, pki.localhost.key.get());
        m_ssl_ctx = ctx;
    }
    // Comes after the TLS context is complete, because a client may connect and reach serve() as
    // soon as the socket listens.
    m_acceptor = std::make_unique<LoopbackAcceptor>([this](int fd) {
        accept(fd);
    });
    m_port = m_acceptor->port();
}

SyncTestServer::~SyncTestServer()
{
    // Joins the connection threads before the context is freed, since they create their SSL
    // objects from it.
    stop();
    if (m_ssl_ctx)
        SSL_CTX_free(static_cast<SSL_CTX*>(m_ssl_ctx));
}

// The acceptor goes first, so that m_connections no longer grows. Shutting a socket down then ends
// a blocked read, and close() wakes the writer. The joins happen without the mutex, because
// serve() takes it before it finishes. A later call, such as the destructor's after a test has
// stopped the server itself, returns early.
void SyncTestServer::stop()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_stopped)
            return;
        m_stopped = true;
    }
    m_acceptor->stop();
    std::vector<std::shared_ptr<Connection>> conns;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        conns = m_connections;
        for (auto& c : conns) {
            if (c->fd != -1)
                ::shutdown(c->fd, SHUT_RDWR);
            c->close();
        }
    }
    for (auto& c : conns) {
        if (c->reader.joinable())
            c->reader.join();
    }
}

void SyncTestServer::accept(int fd)
{
    set_no_delay(fd);
    auto conn = std::make_shared<Connection>();
    // Held until the thread has been started, so that a test finds the entry and its reader both
    // in place. Ended connections stay in the list, which keeps identifiers and positions in step.
    std::lock_guard<std::mutex> lock(m_mutex);
    conn->id = m_connections.size() + 1;
    conn->fd = fd;
    conn->info.id = conn->id;
    conn->info.open = true;
    m_connections.push_back(conn);
    conn->reader = std::thread([this, conn] {
        serve(conn);
    });
    changed();
}

namespace {

// Carries bytes between a TLS connection and the plain socket the relay
// uses, until either side ends. Owns `ssl`, `outer` and `inner`.
void tls_pump(SSL* ssl, int outer, int inner)
{
    block_sigpipe();
    char buf[16384];
    for (;;) {
        pollfd fds[2] = {{outer, POLLIN, 0}, {inner, POLLIN, 0}};
        // Bytes already taken from the socket may sit inside the SSL object, where poll does not
        // see them. With some pending the poll returns at once instead of sleeping on data that is
        // already here.
        int timeout = SSL_has_pending(ssl) ? 0 : -1;
        if (::poll(fds, 2, timeout) == -1 && errno != EINTR)
            break;
        if (SSL_has_pending(ssl) || fds[0].revents != 0) {
            std::size_t n = 0;
            // The socket is blocking, so a record that has arrived in part makes this wait for the
            // rest, within the timeout set by serve(). A closed connection or an error ends the
            // pump.
            if (SSL_read_ex(ssl, buf, sizeof buf, &n) != 1)
                break;
            if (!fd_io(inner).write_all(buf, n))
                break;
        }
        if (fds[1].revents != 0) {
            ssize_t n = ::recv(inner, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            std::size_t written = 0;
            if (SSL_write_ex(ssl, buf, std::size_t(n), &written) != 1)
                break;
        }
    }
    // Tells the peer that the TLS stream ends, then frees the object while its socket is still
    // open. Shutting inner down below makes the relay's end read the end of the connection.
    SSL_shutdown(ssl);
    SSL_free(ssl);
    ERR_clear_error();
    ::shutdown(inner, SHUT_RDWR);
    ::close(inner);
    ::close(outer);
}

void write_frames(SyncTestServer::Connection& conn, int fd);

} // namespace

// The reader thread of a connection: the TLS handshake if configured, the upgrade, then frames
// until one side ends it. The writer is started after the upgrade, so frames queued early cannot
// overtake the HTTP answer.
void SyncTestServer::serve(std::shared_ptr<Connection> conn)
{
    block_sigpipe();
    std::thread pump;
    if (m_ssl_ctx) {
        // During the handshake conn->fd is still the outer socket, so stop() and drop_connection()
        // can interrupt it. Afterwards it becomes the relay's end of a socket pair, and the pump
        // owns the outer socket and the other end.
        int outer = conn->fd;
        set_timeouts(outer, 10000);
        SSL* ssl = SSL_new(static_cast<SSL_CTX*>(m_ssl_ctx));
        SSL_set_fd(ssl, outer);
        int pair[2];
        // Either failure ends the connection before a session exists. fd is set to -1 under the
        // mutex before the socket is closed, so nobody shuts down a descriptor number that the
        // system has given out again.
        if (SSL_accept(ssl) != 1 || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == -1) {
            SSL_free(ssl);
            ERR_clear_error();
            std::lock_guard<std::mutex> lock(m_mutex);
            conn->fd = -1;
            ::close(outer);
            conn->info.open = false;
            changed();
            return;
        }
        set_timeouts(outer, 30000);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            conn->fd = pair[0];
        }
        pump = std::thread(tls_pump, ssl, outer, pair[1]);
    }

    std::thread writer;
    if (upgrade(*conn)) {
        writer = std::thread([conn] {
            write_frames(*conn, conn->fd);
        });
        read_frames(*conn);
    }

    // What is queued still goes out, unless the connection was dropped.
    conn->enqueue_drop();
    // The writer leaves after the drop queued above, after a failed write or after close(), so
    // this wait ends in each of those cases.
    if (writer.joinable())
        writer.join();
    // With the writer gone nothing would empty the queue, so later frames are refused from here
    // on.
    conn->close();
    {
        // fd is closed and reset under the mutex, so stop() and drop_connection() see either an
        // open descriptor or -1. The sessions go as well, while the files and histories stay with
        // their paths.
        std::lock_guard<std::mutex> lock(m_mutex);
        conn->info.open = false;
        conn->sessions.clear();
        ::shutdown(conn->fd, SHUT_RDWR);
        ::close(conn->fd);
        conn->fd = -1;
        changed();
    }
    // Closing the relay's end of the pair is what lets the pump finish, so this join has to come
    // after it. It is made without the mutex, which tests and other connections need meanwhile.
    if (pump.joinable())
        pump.join();
}

namespace {

void write_frames(SyncTestServer::Connection& conn, int fd)
{
    std::unique_lock<std::mutex> lock(conn.queue_mutex);
    while (!conn.closing) {
        std::string bytes;
        std::shared_ptr<const std::string> payload;
        bool drop_after = false;
        // Queued frames go first; a delayed pong is sent when the queue is empty and its time has
        // come. The frame is moved out under the lock, since the queue may change while the lock
        // is released for writing.
        if (!conn.queue.empty()) {
            bytes = std::move(conn.queue.front().bytes);
            payload = std::move(conn.queue.front().payload);
            drop_after = conn.queue.front().drop_after;
            conn.queue.pop_front();
        }
        else if (!conn.delayed.empty() && conn.delayed.begin()->first <= Clock::now()) {
            bytes = std::move(conn.delayed.begin()->second);
            conn.delayed.erase(conn.delayed.begin());
        }
        else {
            // Sleeps until something is queued or the earliest delayed frame falls due, then looks
            // at everything afresh, so a wake-up without cause does no harm.
            if (conn.delayed.empty())
                conn.queue_changed.wait(lock);
            else
                conn.queue_changed.wait_until(lock, conn.delayed.begin()->first);
            continue;
        }
        // The write can block on a slow client. Code that queues frames holds the server's mutex,
        // so keeping the queue locked here would stall the whole server.
        lock.unlock();
        bool ok = write_head_and_payload(fd, bytes, payload.get());
        // Shuts down both directions, which also ends a read the reader is blocked in.
        if (drop_after)
            ::shutdown(fd, SHUT_RDWR);
        lock.lock();
        if (!ok || drop_after)
            break;
    }
}

} // namespace

// Reads the HTTP request, records it with its faults and answers with the next scripted reply or
// the normal acceptance. A faulty request is answered like another, so the client can be followed
// further. Returns true when frames may follow.
bool SyncTestServer::upgrade(Connection& conn)
{
    PeerIo io = fd_io(conn.fd);
    std::vector<std::pair<std::string, std::string>> headers;
    std::string request_line;
    if (!read_request_head(io, headers, request_line))
        return false;
    UpgradeRequest req = parse_request(request_line, std::move(headers));

    UpgradeReply reply;
    int version;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        conn.info.request = req;
        // " HTTP/1.1" is 9 characters with its space. The length test comes first because size - 9
        // would wrap round on a shorter line.
        if (req.method != "GET" || request_line.size() < 9 ||
            request_line.compare(request_line.size() - 9, 9, " HTTP/1.1") != 0)
            fault(conn, "bad request line: " + request_line);
        if (to_lower(req.header("upgrade").value_or("")) != "websocket")
            fault(conn, "no Upgrade: websocket");
        if (to_lower(req.header("connection").value_or("")).find("upgrade") == std::string::npos)
            fault(conn, "no Connection: Upgrade");
        if (req.header("sec-websocket-version").value_or("") != "13")
            fault(conn, "no Sec-WebSocket-Version: 13");
        // The key is 16 bytes in base64, which makes 24 characters of which the last two are
        // padding.
        if (req.key.size() != 24 || req.key.compare(22, 2, "==") != 0)
            fault(conn, "bad Sec-WebSocket-Key: " + req.key);
        if (req.host.empty())
            fault(conn, "no Host header");
        // Scripted replies are used up one per upgrade request, in the order in which they were
        // queued; with none left, the default reply accepts.
        if (!m_upgrade_replies.empty()) {
            reply = std::move(m_upgrade_replies.front());
            m_upgrade_replies.erase(m_upgrade_replies.begin());
        }
        // Copied under the mutex, as a test may set another version for later connections at the
        // same time.
        version = m_protocol_version;
        changed();
    }

    std::string response;
    switch (reply.kind) {
        case UpgradeReply::Kind::accept:
        case UpgradeReply::Kind::wrong_accept: {
            std::string key = reply.kind == UpgradeReply::Kind::accept ? req.key : req.key + "x";
            response = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                       "Sec-WebSocket-Accept: " +
                       websocket_accept_value(key) + "\r\n";
            std::string protocol = reply.protocol.value_or(protocol_prefix + std::to_string(version));
            if (!reply.omit_protocol)
                response += "Sec-WebSocket-Protocol: " + protocol + "\r\n";
            response += "\r\n";
            // What the client will take the version to be, if it takes one.
            std::string rest = protocol.substr(std::min(protocol.size(), std::strlen(protocol_prefix)));
            // With the scripted protocol io.tessel.sync.29, rest is 29 and later messages are read
            // as version 29. Text that leaves no number keeps the server's version. The range
            // check also keeps stoi from throwing.
            if (reply.protocol && parse_number(rest, FieldType::i32))
                version = std::stoi(rest);
            break;
        }
        case UpgradeReply::Kind::refuse:
            response = "HTTP/1.1 " + std::to_string(reply.status) + ' ' + reply.reason +
                       "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(reply.body.size()) +
                       "\r\nConnection: close\r\n\r\n" + reply.body;
            break;
        case UpgradeReply::Kind::raw:
            response = reply.raw;
            break;
        case UpgradeReply::Kind::hang: {
            char c;
            // Nothing read here is recorded; the loop ends when the client closes or the server
            // shuts the socket down.
            while (io.read_exact(&c, 1)) {
            }
            return false;
        }
    }
    bool upgrading = reply.kind == UpgradeReply::Kind::accept || reply.kind == UpgradeReply::Kind::wrong_accept;
    if (upgrading) {
        // Recorded first: a client that has read the answer finds it so.
        std::lock_guard<std::mutex> lock(m_mutex);
        conn.info.upgraded = true;
        conn.info.protocol_version = version;
        // The writer does not run yet, so this pong goes out right behind the upgrade answer,
        // before a ping has been answered.
        if (m_pong_mode == PongMode::early)
            conn.enqueue(encode_frame(true, 10, "0\n"));
        changed();
    }
    // False also after a refusal or raw answer, so serve() starts no writer and ends the
    // connection.
    return io.write_all(response.data(), response.size()) && upgrading;
}

// Joins fragments into messages. message_opcode is 0 between messages; a data frame sets it,
// continuation frames add to message, and the frame with FIN completes it. Opcodes 2, 0 and 0 with
// FIN on the last thus make one binary message. Control frames in between are dealt with at once
// and leave that state alone.
void SyncTestServer::read_frames(Connection& conn)
{
    PeerIo io = fd_io(conn.fd);
    std::string message;
    int message_opcode = 0;
    PeerFrame frame;
    while (read_client_frame(io, frame)) {
        switch (frame.opcode) {
            case 8: // close: answered, and the connection ends once that is out
                // The first two payload bytes are the close code and go back as they came; a close
                // without a code gets an empty answer. serve() queues the drop after the return,
                // so this frame still goes out.
                conn.enqueue(encode_frame(true, 8, frame.payload.substr(0, 2)));
                return;
            case 9:
                on_ping(conn, frame.payload);
                continue;
            case 10: // unasked pongs are allowed
                continue;
            case 0:
                if (message_opcode == 0) {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    fault(conn, "continuation frame without a message");
                    continue;
                }
                break;
            case 1:
            case 2:
                // The fault is recorded, and the new message then takes the place of the
                // unfinished one.
                if (message_opcode != 0) {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    fault(conn, "new message inside a fragmented one");
                }
                message_opcode = frame.opcode;
                message.clear();
                break;
            default: {
                std::lock_guard<std::mutex> lock(m_mutex);
                fault(conn, "frame with opcode " + std::to_string(frame.opcode));
                continue;
            }
        }
        // A whole message in one frame is taken as it is.
        if (message.empty())
            message = std::move(frame.payload);
        else
            message += frame.payload;
        if (!frame.fin)
            continue;
        int opcode = message_opcode;
        message_opcode = 0;
        // The protocol's messages are binary, so a text message is recorded as a fault and goes no
        // further.
        if (opcode == 1) {
            std::lock_guard<std::mutex> lock(m_mutex);
            fault(conn, "text message: " + message);
            continue;
        }
        on_message(conn, std::move(message));
        // The content of a moved-from string is unspecified, and the test for message.empty()
        // above decides how the next payload is taken, so it is cleared.
        message.clear();
        // An interceptor may have dropped the connection, which sets closing. Reading stops then,
        // even if the client's further frames have already arrived.
        std::lock_guard<std::mutex> lock(conn.queue_mutex);
        if (conn.closing)
            return;
    }
}

// Records the ping and answers it according to the pong mode. For "1234 56" and a newline the
// timestamp is 1234, and the normal pong is 1234 and a newline. The wrong mode sends 1235 instead,
// the echo mode the whole payload, and the mode none leaves it unanswered.
void SyncTestServer::on_ping(Connection& conn, const std::string& payload)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_pings.push_back(payload);
    changed();
    // "<timestamp> <rtt>\n"
    std::size_t sp = payload.find(' ');
    // As the last character must be a newline, the space is at best the one before it, so size -
    // sp - 2 does not wrap round. A missing second number leaves empty text, which parse_number
    // refuses.
    bool well_formed = sp != std::string::npos && !payload.empty() && payload.back() == '\n' &&
                       parse_number(payload.substr(0, sp), FieldType::i64) &&
                       parse_number(payload.substr(sp + 1, payload.size() - sp - 2), FieldType::i64);
    if (!well_formed) {
        fault(conn, "bad ping payload '" + payload + "'");
        return;
    }
    std::int64_t timestamp = std::stoll(payload.substr(0, sp));
    switch (m_pong_mode) {
        case PongMode::normal:
        case PongMode::early:
            conn.enqueue(encode_frame(true, 10, std::to_string(timestamp) + "\n"));
            break;
        case PongMode::none:
            break;
        case PongMode::late:
            conn.enqueue_delayed(encode_frame(true, 10, std::to_string(timestamp) + "\n"), m_pong_delay);
            break;
        case PongMode::wrong:
            conn.enqueue(encode_frame(true, 10, std::to_string(timestamp + 1) + "\n"));
            break;
        case PongMode::echo:
            conn.enqueue(encode_frame(true, 10, payload));
            break;
    }
}

// Parses and records one message and passes it to the relay. On the way it can end as malformed,
// by the interceptor's verdict or by a scripted error, tried in that order.
void SyncTestServer::on_message(Connection& conn, std::string frame)
{
    Interceptor interceptor;
    // The record is what the relay works from unless it keeps no bytes:
    // records are only ever added, so the reference stays good while the
    // mutex is let go.
    const ClientMessage* recorded;
    ClientMessage unrecorded;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ClientMessage parsed;
        parsed.connection = conn.id;
        std::string problem = parse_client_message(std::move(frame), conn.info.protocol_version, parsed);
        if (m_config.record_bytes) {
            // The record takes over the parsed message with its bytes, so a large upload is not
            // held twice.
            m_messages.push_back(std::move(parsed));
            recorded = &m_messages.back();
        }
        else {
            m_messages.push_back(without_bytes(parsed));
            unrecorded = std::move(parsed);
            recorded = &unrecorded;
        }
        const ClientMessage& msg = *recorded;
        changed();
        if (!problem.empty()) {
            fault(conn, "bad " + msg.keyword + " message (" + problem + "): '" + msg.raw.substr(0, 200) + "'");
            bool unknown = problem == "unknown message";
            // Sent for session 0, that is for the connection, as a head that did not parse may not
            // name a session.
            send_error(conn,
                       {int(unknown ? sync::ProtocolError::unknown_message : sync::ProtocolError::bad_syntax),
                        problem, false, true},
                       0);
            return;
        }
        interceptor = m_interceptor;
    }
    const ClientMessage& msg = *recorded;
    if (interceptor) {
        // Called without the mutex, so the interceptor may use the server's own methods, which
        // lock it. It was copied under the lock above, so one set in the meantime applies from the
        // next message on.
        Verdict verdict = interceptor(*this, msg);
        if (verdict == Verdict::ignore)
            return;
        if (verdict == Verdict::drop) {
            drop_connection(conn.id);
            return;
        }
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    // A scripted error replaces the handling altogether: the message has been recorded but changes
    // nothing in the relay. The count goes down with each use, and the entry is removed when it
    // reaches 0.
    auto scripted = m_scripted_errors.find(msg.keyword);
    if (scripted != m_scripted_errors.end() && scripted->second.second > 0) {
        ErrorReply reply = scripted->second.first;
        if (--scripted->second.second == 0)
            m_scripted_errors.erase(scripted);
        send_error(conn, reply, reply.connection_level ? 0 : msg.session_ident());
        return;
    }
    handle(conn, msg);
}

// The relay

void SyncTestServer::handle(Connection& conn, const ClientMessage& msg)
{
    // The mutex is held throughout; answers are queued, so nothing here waits for the client. BIND
    // comes first because it makes the session the rest looks up. UNBIND is taken even after an
    // error, while other messages of a failed session are dropped without a fault, since the
    // client may have sent them before it read the ERROR.
    session_ident_type sid = msg.session_ident();
    if (msg.keyword == "bind") {
        handle_bind(conn, msg);
        return;
    }
    auto it = conn.sessions.find(sid);
    if (it == conn.sessions.end()) {
        fault(conn, msg.keyword + " for session " + std::to_string(sid) + ", which is not bound");
        send_error(conn, {int(sync::ProtocolError::bad_session_ident), "Unknown session", false, true}, 0);
        return;
    }
    Session& session = it->second;
    if (msg.keyword == "unbind") {
        // After an ERROR the client counts its unbinding done and takes no UNBOUND.
        if (!session.error_sent)
            send(conn, sync_messages::unbound(sid));
        conn.sessions.erase(it);
        return;
    }
    if (session.error_sent)
        return;
    if (msg.keyword == "refresh") {
        // A new token is compared with the required one, and a good one gets no answer. Without a
        // required token it is not looked at.
        if (m_required_token && msg.token != *m_required_token)
            send_error(conn, {int(sync::ProtocolError::bad_authentication), "Bad token", false, false}, sid);
        return;
    }
    if (msg.keyword == "ident") {
        handle_ident(conn, msg);
        return;
    }
    if (msg.keyword == "client_version_request") {
        // Tells a client how far the server has integrated a file. An unknown identifier or a
        // wrong salt is answered with 0, not with an error.
        PathState& path = path_state(session.path);
        auto file = path.files.find(msg.u64("client_file_ident"));
        version_type version = 0;
        if (file != path.files.end() && file->second.salt == msg.i64("client_file_ident_salt"))
            version = file->second.upload_client_version;
        send(conn, sync_messages::client_version(sid, version));
        return;
    }
    if (msg.keyword == "state_request") {
        handle_state_request(conn, msg);
        return;
    }
    // The messages below work with session.ident and the session's progress, which IDENT sets.
    if (!session.identified) {
        fault(conn, msg.keyword + " before IDENT");
        send_error(conn, {int(sync::ProtocolError::bad_message_order), "Message before IDENT", false, true}, 0);
        return;
    }
    if (msg.keyword == "upload") {
        handle_upload(conn, msg);
    }
    else if (msg.keyword == "mark") {
        // The answer goes into the same queue as the DOWNLOADs, so the client receives it behind
        // those queued earlier. An identifier that does not rise is a fault but is answered all
        // the same.
        std::uint64_t request = msg.u64("request_ident");
        if (request <= session.last_request_ident)
            fault(conn, "MARK request identifier " + std::to_string(request) + " not above the last one");
        session.last_request_ident = request;
        send(conn, sync_messages::mark(sid, request));
    }
    else if (msg.keyword == "alloc") {
        // The identifiers come from one counter of the server, so those issued on different paths
        // do not collide either.
        send(conn, sync_messages::alloc(sid, m_next_file_ident++));
    }
    else {
        fault(conn, "unexpected " + msg.keyword + " message");
    }
}

// Creates the session and, when asked, a client file. The entry is made before token and path are
// checked, so that send_error can mark it as failed and the UNBIND that follows still finds it.
void SyncTestServer::handle_bind(Connection& conn, const ClientMessage& msg)
{
    session_ident_type sid = msg.session_ident();
    // Reusing a bound identifier is answered for the connection, with session 0, and leaves the
    // existing session as it is.
    if (conn.sessions.count(sid)) {
        fault(conn, "BIND of session " + std::to_string(sid) + ", which is bound");
        send_error(conn, {int(sync::ProtocolError::reuse_of_session_ident), "Session bound", false, true}, 0);
        return;
    }
    Session& session = conn.sessions[sid];
    session.path = msg.path;
    if (m_required_token && msg.token != *m_required_token) {
        send_error(conn, {int(sync::ProtocolError::bad_authentication), "Bad token", false, false}, sid);
        return;
    }
    if (msg.path.empty() || msg.path[0] != '/') {
        send_error(conn, {int(sync::ProtocolError::illegal_tessel_path), "Illegal path", false, false}, sid);
        return;
    }
    // Creates the path if it is new, even when the client brings an identifier of its own.
    PathState& path = path_state(msg.path);
    if (!msg.u64("need_client_file_ident"))
        return;
    file_ident_type ident = m_next_file_ident++;
    // The file is registered but not yet active; it counts as a writer once it has sent IDENT. Its
    // generation ties it to the path's present history.
    PathState::File& file = path.files[ident];
    file.salt = next_salt(m_next_salt_seed);
    file.generation = path.generation;
    // handle_state_request uses this to credit a downloaded state to the file issued here.
    conn.sessions[sid].issued_ident = ident;
    send(conn, sync_messages::ident(sid, ident, file.salt));
}

// Checks the client file, its generation, the number of writers and the versions. Then it sets the
// session's progress to what the client says it already has and sends what comes after that. A
// failed check leaves the session unidentified.
void SyncTestServer::handle_ident(Connection& conn, const ClientMessage& msg)
{
    session_ident_type sid = msg.session_ident();
    Session& session = conn.sessions[sid];
    if (session.identified) {
        fault(conn, "second IDENT in one binding");
        send_error(conn, {int(sync::ProtocolError::bad_message_order), "IDENT again", false, true}, 0);
        return;
    }
    PathState& path = path_state(session.path);
    auto file = path.files.find(msg.u64("client_file_ident"));
    if (file == path.files.end() || file->second.salt != msg.i64("client_file_ident_salt")) {
        send_error(conn, {int(sync::ProtocolError::bad_client_file_ident), "Unknown client file", false, false}, sid);
        return;
    }
    // A file from before a wipe is known, but its versions belong to a history that is gone, so it
    // gets the reply given to wipe().
    if (file->second.generation != path.generation) {
        send_error(conn, path.wiped_reply, sid);
        return;
    }
    if (!file->second.active) {
        // Counts active files, not connections. A writer that disconnects keeps its place, and the
        // same file may identify again in a later session without being counted twice, because
        // active is already set.
        std::size_t writers = std::size_t(std::count_if(path.files.begin(), path.files.end(), [&](const auto& f) {
            return f.second.active && f.second.generation == path.generation;
        }));
        if (writers >= max_writers) {
            // A third writer breaks the relay: its changesets would reach the
            // others untransformed against each other's.
            ADD_FAILURE() << "The sync test server relays for at most two client files per path; a third "
                          << "identified on " << session.path;
            fault(conn, "third writer on " + session.path);
            send_error(conn, {int(sync::ProtocolError::other_session_error), "Too many writers", false, false},
                       sid);
            return;
        }
        file->second.active = true;
    }
    // scan_server is how far the client has read and latest the newest version it was told of, so
    // scan_server <= latest <= path.latest() must hold. The salt is compared when latest is not 0;
    // a fresh client has not been told of a version yet and so has no salt to show.
    version_type scan_server = msg.u64("scan_server_version");
    version_type scan_client = msg.u64("scan_client_version");
    version_type latest = msg.u64("latest_server_version");
    if (scan_server > path.latest() || latest > path.latest() || scan_server > latest ||
        (latest != 0 && msg.i64("latest_server_version_salt") != path.salt)) {
        fault(conn, "IDENT with server versions the path never had");
        send_error(conn, {int(sync::ProtocolError::bad_server_version), "Bad server version", false, false}, sid);
        return;
    }
    // A client cannot have received changesets resting on versions of its own that the server has
    // not integrated.
    if (scan_client > file->second.upload_client_version) {
        fault(conn, "IDENT with a client version the server never integrated");
        send_error(conn, {int(sync::ProtocolError::bad_client_version), "Bad client version", false, false}, sid);
        return;
    }
    // From here on push_to_path includes the session, and uploads are credited to this file.
    session.ident = file->first;
    session.identified = true;
    session.progress.download_server_version = scan_server;
    session.progress.download_client_version = scan_client;
    session.progress.latest_server_version = latest;
    // Sends at least one DOWNLOAD, so the client learns the server's progress even when it is up
    // to date.
    send_downloads(conn, sid);
}

// Works in three stages: it checks the versions, tries the schema and the merge on the side, and
// then puts the changesets into the history and tells the path's sessions. A refusal in the first
// two stages leaves the history, the schema and the file's progress as they were.
void SyncTestServer::handle_upload(Connection& conn, const ClientMessage& msg)
{
    session_ident_type sid = msg.session_ident();
    Session& session = conn.sessions[sid];
    PathState& path = path_state(session.path);
    PathState::File& file = path.files[session.ident];
    version_type progress_server = msg.u64("progress_server_version");
    // An upload before version 29 does not state its client progress, so it is derived: the file's
    // integrated version or that of the last changeset, whichever is higher.
    version_type progress_client = msg.has("progress_client_version") ? msg.u64("progress_client_version")
                                                                      : file.upload_client_version;
    if (!msg.has("progress_client_version") && !msg.changesets.empty())
        progress_client = std::max(progress_client, msg.changesets.back().client_version);

    // Used for mistakes of the client: the fault names them, and the ERROR ends the session but
    // not the connection.
    auto refuse = [&](sync::ProtocolError code, const std::string& what) {
        fault(conn, what);
        send_error(conn, {int(code), what, false, false}, sid);
    };
    if (progress_server > path.latest())
        return refuse(sync::ProtocolError::bad_server_version, "UPLOAD progress beyond the path's history");
    // Client versions must start above 0, rise strictly and stay within the progress. With
    // progress 8, the versions 5 and 7 pass, while 7 and 5, 5 and 5, or a 9 are refused.
    version_type previous = 0;
    for (const UploadedChangeset& c : msg.changesets) {
        if (c.client_version <= previous || c.client_version > progress_client)
            return refuse(sync::ProtocolError::bad_client_version, "UPLOAD changesets out of order");
        if (c.last_integrated_server_version > path.latest())
            return refuse(sync::ProtocolError::bad_server_version, "UPLOAD changeset on an unknown server version");
        previous = c.client_version;
    }
    // The trial run works on a copy, which replaces path.schema once the whole upload has passed.
    // A clash in the third changeset then does not leave the first two behind.
    sync::SchemaMemory schema = path.schema;
    version_type next = path.latest();
    for (const UploadedChangeset& c : msg.changesets) {
        if (c.client_version <= file.upload_client_version)
            continue;
        // The server version this changeset gets when it is appended further down; changesets sent
        // again do not take one.
        ++next;
        if (std::optional<sync::Changeset> changeset = sync::SchemaMemory::parse(c.data)) {
            try {
                schema.integrate(*changeset, next, c.last_integrated_server_version, session.ident);
            }
            catch (const sync::TransformError& e) {
                // Not the client's fault: the upload is refused whole, as a
                // merge that fails refuses it.
                send_error(conn, {int(sync::ProtocolError::bad_changeset), e.what(), false, false}, sid);
                return;
            }
        }
    }
    // Merging, each new changeset is transformed past the other writer's
    // changesets the uploader had not seen, and those past it.
    std::vector<std::string> merged(msg.changesets.size());
    if (m_config.merge_uploads) {
        try {
            // A run made on one server version is merged in one call.
            std::size_t begin = 0;
            // Client versions rise within an upload, so changesets that were integrated before can
            // only be at its front.
            while (begin < msg.changesets.size() && msg.changesets[begin].client_version <= file.upload_client_version)
                ++begin;
            while (begin < msg.changesets.size()) {
                // Extends the run while the base stays the same: bases 4, 4 and 6 make one run of
                // two changesets and one of a single changeset.
                std::size_t end = begin + 1;
                while (end < msg.changesets.size() && msg.changesets[end].last_integrated_server_version ==
                                                          msg.changesets[begin].last_integrated_server_version)
                    ++end;
                merge_uploads(path, msg.changesets.data() + begin, end - begin, session.ident,
                              path.latest() + 1 + (begin - 0), merged.data() + begin);
                begin = end;
            }
        }
        catch (const sync::TransformError& e) {
            send_error(conn, {int(sync::ProtocolError::bad_changeset), e.what(), false, false}, sid);
            return;
        }
    }
    // Nothing after this point refuses the upload, so this is where it begins to take effect.
    path.schema = std::move(schema);
    bool appended = false;
    for (const UploadedChangeset& c : msg.changesets) {
        // A changeset sent again after a lost acknowledgement is in already.
        if (c.client_version <= file.upload_client_version)
            continue;
        ServerChangeset s;
        // latest() is the size of the history, so this keeps version v + 1 at index v.
        s.server_version = path.latest() + 1;
        s.client_version = c.client_version;
        s.last_integrated_server_version = c.last_integrated_server_version;
        s.origin_timestamp = c.origin_timestamp;
        s.origin_file_ident = session.ident;
        // The position within the upload picks the merged bytes; merged has a slot for every
        // changeset, including those skipped as sent again.
        s.data = m_config.merge_uploads ? std::move(merged[std::size_t(&c - msg.changesets.data())]) : c.data;
        path.history.push_back(std::move(s));
        // latest() already counts the changeset just appended. Client versions 5 and 6 uploaded
        // with progress 8 to a path at version 10 add (11, 5) and (12, 6), and the second pair
        // becomes (12, 8) below.
        file.integrated.emplace_back(path.latest(), c.client_version);
        appended = true;
    }
    // Progress that repeats or falls behind what is recorded changes nothing, so an upload sent
    // again cannot take the file back.
    if (progress_client > file.upload_client_version) {
        file.upload_client_version = progress_client;
        file.upload_server_version = progress_server;
    }
    // Only changesets settle versions of the uploader for the others'
    // changesets to rest on. Progress alone moves over versions the
    // uploader stored for progress it was told, and settling those would
    // tell it of them again, for it to store as yet another version. The
    // versions after the last changeset up to the progress hold nothing of
    // the uploader's own to merge against.
    if (appended)
        file.integrated.back().second = file.upload_client_version;
    changed();
    // The uploader's DOWNLOAD acknowledges; the others' carry the changesets.
    // An UPLOAD without changesets gets none unless the test asks for it: a
    // client that stored every acknowledgement as a version and uploaded for
    // it would go back and forth with the server for ever.
    std::string path_name = session.path;
    if (msg.changesets.empty()) {
        if (m_acknowledge_every_upload)
            send_downloads(conn, sid);
        // What the uploader has now integrated may settle more of the other
        // writers' histories. Nothing goes back to the uploader, and a writer
        // told of progress alone reports no new server version integrated,
        // so the exchange ends.
        push_to_path(path_name, &conn, sid, true);
        return;
    }
    // Both calls come after the history has grown, so they send up to the new latest version. The
    // uploader's own changesets are left out of what it gets.
    send_downloads(conn, sid);
    push_to_path(path_name, &conn, sid);
}

// Sends the path's state file in chunks before IDENT, so that a client can start from a ready
// file. All the chunks are queued in one go; the client does not ask for them one by one.
void SyncTestServer::handle_state_request(Connection& conn, const ClientMessage& msg)
{
    session_ident_type sid = msg.session_ident();
    Session& session = conn.sessions[sid];
    if (session.identified) {
        fault(conn, "STATE_REQUEST after IDENT");
        send_error(conn, {int(sync::ProtocolError::bad_message_order), "STATE_REQUEST after IDENT", false, true}, 0);
        return;
    }
    PathState& path = path_state(session.path);
    if (!path.state) {
        fault(conn, "STATE_REQUEST for " + session.path + ", which has no state file");
        send_error(conn, {int(sync::ProtocolError::other_session_error), "No state", false, false}, sid);
        return;
    }
    const PathState::State& state = *path.state;
    std::uint64_t size = state.bytes.size();
    std::uint64_t begin = msg.u64("end_offset");
    std::size_t chunk = m_state_chunk_size;
    // A download resumes only where a chunk of this very state ended.
    if (msg.u64("partial_transfer_server_version") != state.server_version ||
        msg.i64("partial_transfer_server_version_salt") != state.salt || begin > size ||
        (begin % chunk != 0 && begin != size))
        begin = 0;
    int sent = 0;
    // With 10000 bytes and chunks of 4096 the messages end at 4096, 8192 and 10000. A client that
    // holds 8192 bytes resumes there, while an offset of 5000 starts again from 0. The body runs
    // once even when the client holds the whole file, and then sends an empty chunk.
    do {
        std::size_t end = std::size_t(std::min<std::uint64_t>(size, begin + chunk));
        std::string blocks = sync_messages::state_blocks(state.bytes.substr(std::size_t(begin), end - begin),
                                                         std::min(chunk, max_state_block));
        send(conn, sync_messages::state(sid, state.server_version, state.salt, begin, end, size, blocks));
        begin = end;
        // Counts the messages of this request. sent starts at 1, so the value -1 is not reached
        // and the drop happens once. The messages queued before it still go out, and what follows
        // the loop is skipped.
        if (++sent == m_state_drop_after) {
            m_state_drop_after = -1;
            conn.enqueue_drop();
            return;
        }
    } while (begin < size);
    // A state made by set_state_from_file holds a local commit of its own. Crediting that version
    // to the file issued in this binding lets the IDENT that follows name it without being refused
    // as a version the server has not integrated.
    if (state.upload_client_version != 0 && session.issued_ident != 0) {
        PathState::File& file = path.files[session.issued_ident];
        file.upload_client_version = state.upload_client_version;
        file.upload_server_version = state.server_version;
        file.integrated.emplace_back(state.server_version, state.upload_client_version);
    }
}

void SyncTestServer::push_to_path(const std::string& path, const Connection* except, session_ident_type except_sid,
                                  bool only_news)
{
    // Visits the identified sessions on the path across open connections, including other sessions
    // on the uploader's own connection. The caller holds the mutex, and send_downloads only
    // queues, so a slow client does not hold up the others.
    for (auto& c : m_connections) {
        if (!c->info.open)
            continue;
        for (auto& s : c->sessions) {
            if (s.second.path == path && s.second.identified && !s.second.error_sent &&
                !(c.get() == except && s.first == except_sid))
                send_downloads(*c, s.first, only_news);
        }
    }
}

// A run of uploaded changesets made on one server version, transformed
// past the changesets of other files integrated after that version, whose
// reciprocal forms take the run in; `out` gets each one's bytes as the
// server then holds it, the first at `server_version`. A run that does not
// parse as changesets passes as it is.
void SyncTestServer::merge_uploads(PathState& path, const UploadedChangeset* run, std::size_t n,
                                   file_ident_type origin, version_type server_version, std::string* out)
{
    // Filled with the uploaded bytes first, so that the early returns below leave the run as it
    // was sent.
    for (std::size_t i = 0; i < n; ++i)
        out[i] = run[i].data;
    std::vector<sync::Changeset> uploads(n);
    for (std::size_t i = 0; i < n; ++i) {
        _impl::SimpleNoCopyInputStream in(run[i].data.data(), run[i].data.size());
        try {
            sync::parse_changeset(in, uploads[i]);
        }
        catch (const sync::BadChangesetError&) {
            return;
        }
        uploads[i].version = server_version + i;
        uploads[i].last_integrated_remote_version = run[i].last_integrated_server_version;
        uploads[i].origin_timestamp = run[i].origin_timestamp;
        uploads[i].origin_file_ident = origin;
    }
    path.reciprocal.resize(path.history.size());
    std::vector<sync::Changeset*> theirs;
    // Starts right behind the run's base: a run made on version 4 with the path at 7 meets the
    // entries 4 to 6, which are versions 5 to 7. Changesets from the same file are left out, as
    // the run was made on top of them.
    for (version_type v = run[0].last_integrated_server_version; v < path.history.size(); ++v) {
        const ServerChangeset& entry = path.history[v];
        if (entry.origin_file_ident == origin || entry.data.empty())
            continue;
        // Merging changes this parsed form and not entry.data, so a DOWNLOAD made later still
        // carries the bytes the history was given.
        std::unique_ptr<sync::Changeset>& r = path.reciprocal[v];
        if (!r) {
            r = std::make_unique<sync::Changeset>();
            _impl::SimpleNoCopyInputStream in(entry.data.data(), entry.data.size());
            try {
                sync::parse_changeset(in, *r);
            }
            catch (const sync::BadChangesetError&) {
                r.reset();
                continue;
            }
            r->version = entry.server_version;
            r->origin_timestamp = entry.origin_timestamp;
            r->origin_file_ident = entry.origin_file_ident;
        }
        if (!r->empty())
            theirs.push_back(r.get());
    }
    // Nothing concurrent was found, so the bytes already in out stand.
    if (theirs.empty())
        return;
    if (!path.transformer)
        path.transformer = std::make_unique<_impl::TransformerImpl>();
    // The server's history plays the local side: the uploads are what comes in.
    path.transformer->merge_changesets(origin, uploads.data(), n, theirs.data(), theirs.size());
    for (std::size_t i = 0; i < n; ++i) {
        // A changeset the merge did not change keeps its uploaded bytes and is not encoded again.
        if (!uploads[i].is_dirty)
            continue;
        util::metered::vector<char> bytes;
        sync::encode_changeset(uploads[i], bytes);
        out[i].assign(bytes.data(), bytes.size());
    }
}

// Gives the version up to which the recipient can let go of its own changesets, because none that
// reaches it after `from` needs to be merged against them. send_downloads reports it as
// download_client_version.
version_type SyncTestServer::settled_client_version(const PathState& path, const Session& session,
                                                    version_type from) const
{
    const PathState::File& file = path.files.at(session.ident);
    // Merging, every changeset after `from` will have been transformed past
    // all the recipient's uploads the path holds at `from`.
    if (m_config.merge_uploads)
        return file.integrated_at(from);
    // Relayed, a changeset from another writer reaches the recipient as it
    // was made, and the recipient merges it against its own changesets after
    // what that changeset's base held of them. So the version settled is what
    // the lowest base of any changeset still to come held: those the path
    // holds after `from`, and those the other writers have yet to make,
    // which rest on at least the server version their last upload reported
    // integrated. While a writer may still join, its changesets may rest on
    // nothing.
    version_type base = path.latest();
    // Say the path is at 12, the entries still to come rest on 9 and 7, and the other writer last
    // reported 10. The base is then 7, and integrated_at(7) tells what the path held of the
    // recipient's versions at that point.
    for (version_type v = from; v < path.latest(); ++v) {
        if (path.history[v].origin_file_ident != session.ident)
            base = std::min(base, path.history[v].last_integrated_server_version);
    }
    int writers = 0;
    // Files of an older generation and files that have not sent IDENT do not count. The session's
    // own file counts as a writer, but its progress does not lower the base.
    for (const auto& [ident, other] : path.files) {
        if (!other.active || other.generation != path.generation)
            continue;
        ++writers;
        if (ident != session.ident)
            base = std::min(base, other.upload_server_version);
    }
    // Base 0 settles nothing, except what came with a state file made while the path was at
    // version 0.
    if (writers < max_writers)
        base = 0;
    return file.integrated_at(base);
}

// Sends the session what follows its progress, in as many DOWNLOADs as the body limit asks for.
// The recipient's own changesets are passed over but still counted, so download_server_version
// ends at latest.
void SyncTestServer::send_downloads(Connection& conn, session_ident_type sid, bool only_news)
{
    Session& session = conn.sessions[sid];
    PathState& path = path_state(session.path);
    const PathState::File& file = path.files[session.ident];
    version_type latest = path.latest();
    // The bytes still to come after a given version, without the recipient's own changesets. It
    // goes out as downloadable_bytes and is 0 in the last DOWNLOAD.
    auto remaining_bytes = [&](version_type from) {
        std::int64_t bytes = 0;
        for (version_type v = from; v < latest; ++v) {
            if (path.history[v].origin_file_ident != session.ident)
                bytes += std::int64_t(path.history[v].data.size());
        }
        return bytes;
    };
    // At least one DOWNLOAD: it carries the progress even without changesets.
    const DownloadProgress before = session.progress;
    version_type next = session.progress.download_server_version;
    do {
        std::vector<DownloadEntryRef> entries;
        std::size_t bytes = 0;
        for (; next < latest; ++next) {
            const ServerChangeset& c = path.history[next];
            if (c.origin_file_ident == session.ident)
                continue;
            // The limit applies from the second changeset on, so one that is larger than the limit
            // still goes out alone. With a limit of 100, changesets of 60, 50 and 30 bytes make
            // one message of 60 and one of 80.
            if (!entries.empty() && bytes + c.data.size() > m_max_download_body)
                break;
            // The recipient merges it against what it made after this: as
            // relayed, what the uploader had seen of it; as merged, what the
            // server had of it when it took the changeset.
            version_type client_version = file.integrated_at(
                m_config.merge_uploads ? c.server_version - 1 : c.last_integrated_server_version);
            // Client versions must not fall, neither within a message nor from the end of one to
            // the start of the next, so the first entry is compared with the session's progress.
            version_type previous = entries.empty() ? session.progress.download_client_version
                                                    : entries.back().client_version;
            if (client_version < previous) {
                ADD_FAILURE() << "The sync test server would send client versions that go backwards on "
                              << session.path;
                client_version = previous;
            }
            entries.push_back({c.server_version, client_version, c.origin_timestamp, c.origin_file_ident, c.data});
            bytes += c.data.size();
        }
        DownloadProgress progress;
        // next is an index, and as index v holds version v + 1, it is also the version of the last
        // entry passed.
        progress.download_server_version = next;
        // The recipient may let go of its history up to this version, so it
        // is never more than every changeset still to come has seen.
        progress.download_client_version =
            std::max(entries.empty() ? session.progress.download_client_version : entries.back().client_version,
                     settled_client_version(path, session, next));
        progress.latest_server_version = latest;
        // An empty path has no version for the salt to vouch for, and handle_ident does not
        // compare one for version 0.
        progress.latest_server_version_salt = latest == 0 ? 0 : path.salt;
        progress.upload_client_version = file.upload_client_version;
        progress.upload_server_version = file.upload_server_version;
        // An acknowledgement of the session's own progress alone is no news:
        // it would store it as a version and report that, for ever.
        if (only_news && entries.empty() && progress.download_server_version == before.download_server_version &&
            progress.download_client_version == before.download_client_version &&
            progress.latest_server_version == before.latest_server_version)
            return;
        // Counts the changeset data without its heads. Smaller bodies go out plain even when
        // compression is switched on.
        bool compress = m_compress_downloads && bytes > 1024;
        // Compares the message with session.progress, so it has to run before the assignment
        // below.
        check_download(session, progress, entries);
        send(conn, sync_messages::download(sid, progress, remaining_bytes(next), entries, compress));
        session.progress = progress;
    } while (next < latest);
}

void SyncTestServer::check_download(const Session& session, const DownloadProgress& p,
                                    const std::vector<DownloadEntryRef>& entries)
{
    // The client's own checks of a DOWNLOAD; a failure here is the relay's.
    const DownloadProgress& before = session.progress;
    // Holds the first rule found broken, and a broken one stops the look at the entries. The
    // message is sent all the same, with the test marked as failed.
    const char* broken = nullptr;
    if (p.latest_server_version < before.latest_server_version)
        broken = "latest server version goes back";
    else if (p.upload_client_version < before.upload_client_version)
        broken = "upload client version goes back";
    else if (p.download_server_version < before.download_server_version)
        broken = "download server version goes back";
    else if (p.download_server_version > p.latest_server_version)
        broken = "download server version beyond the latest";
    else if (p.download_client_version < before.download_client_version)
        broken = "download client version goes back";
    else if (p.download_client_version > p.upload_client_version)
        broken = "download client version beyond the upload client version";
    // Server versions must rise strictly, while client versions may repeat. After progress (5, 2),
    // entries with (6, 2) and (8, 3) pass if the message's own progress reaches at least as far.
    version_type prev_server = before.download_server_version;
    version_type prev_client = before.download_client_version;
    for (const DownloadEntryRef& e : entries) {
        if (broken)
            break;
        if (e.server_version <= prev_server || e.server_version > p.download_server_version)
            broken = "entry server version out of order";
        else if (e.client_version < prev_client || e.client_version > p.download_client_version)
            broken = "entry client version out of order";
        else if (e.origin_file_ident == 0 || e.origin_file_ident == session.ident)
            broken = "entry origin is the recipient";
        prev_server = e.server_version;
        prev_client = e.client_version;
    }
    if (broken)
        ADD_FAILURE() << "The sync test server made a DOWNLOAD the client must refuse on " << session.path << ": "
                      << broken;
}

void SyncTestServer::send_error(Connection& conn, const ErrorReply& reply, session_ident_type session)
{
    // With a session, the entry is marked as failed below: handle() then drops its messages except
    // UNBIND, and push_to_path passes it by. Session 0 stands for the connection and marks
    // nothing; the connection is not closed here.
    send(conn, sync_messages::error(reply.code, reply.message, reply.try_again, session));
    if (session != 0) {
        auto it = conn.sessions.find(session);
        if (it != conn.sessions.end())
            it->second.error_sent = true;
    }
}

void SyncTestServer::send(Connection& conn, std::string message)
{
    // The record and the queue share this one copy. With record_bytes off, the record keeps the
    // head up to the newline, and the full message is freed once it has been written. The caller
    // holds the mutex, which guards m_sent.
    auto shared = std::make_shared<const std::string>(std::move(message));
    if (m_config.record_bytes)
        m_sent.emplace_back(conn.id, shared);
    else
        m_sent.emplace_back(conn.id, std::make_shared<const std::string>(shared->substr(0, shared->find('\n'))));
    conn.enqueue(frame_head(true, 2, shared->size()), shared);
    changed();
}

// Adds a line to the list that faults() returns; what happens to the connection is up to the
// caller. The mutex must be held.
void SyncTestServer::fault(const Connection& conn, const std::string& what)
{
    m_faults.push_back("connection " + std::to_string(conn.id) + ": " + what);
    changed();
}

// Called with the mutex held after a change a test may wait for. The counter lets wait_for notice
// a change made between its check and its wait, when the notification itself reached nobody.
void SyncTestServer::changed()
{
    ++m_generation;
    m_changed.notify_all();
}

std::shared_ptr<SyncTestServer::Connection> SyncTestServer::find(std::uint64_t connection) const
{
    // Identifiers start at 1 and entries are not removed, so an ended connection is still found.
    // The caller holds the mutex.
    if (connection == 0 || connection > m_connections.size())
        throw std::out_of_range("no connection " + std::to_string(connection));
    return m_connections[connection - 1];
}

SyncTestServer::PathState& SyncTestServer::path_state(const std::string& path)
{
    // Asking for an unknown path creates it with a salt of its own, so accessors that must not do
    // that search m_paths themselves. The state lives behind a pointer, so a reference to it stays
    // valid when more paths are added.
    auto& p = m_paths[path];
    if (!p) {
        p = std::make_unique<PathState>();
        p->salt = next_salt(m_next_salt_seed);
    }
    return *p;
}

// Settings

void SyncTestServer::set_protocol_version(int version)
{
    // Takes effect for upgrades answered from now on; an open connection keeps the version stored
    // in its info.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_protocol_version = version;
}

void SyncTestServer::queue_upgrade_reply(UpgradeReply reply)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_upgrade_replies.push_back(std::move(reply));
}

// The delay matters to the late mode alone. The early mode acts at the upgrade, and pings after
// that are answered as in the normal mode.
void SyncTestServer::set_pong_mode(PongMode mode, std::chrono::milliseconds delay)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_pong_mode = mode;
    m_pong_delay = delay;
}

// Compared at BIND and REFRESH, so a session already bound is not affected until it refreshes.
// Without a value the check is switched off.
void SyncTestServer::set_required_token(std::optional<std::string> token)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_required_token = std::move(token);
}

void SyncTestServer::set_compress_downloads(bool compress)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_compress_downloads = compress;
}

// Normally an UPLOAD without changesets gets no DOWNLOAD in return; with this set it does.
void SyncTestServer::set_acknowledge_every_upload(bool acknowledge)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_acknowledge_every_upload = acknowledge;
}

void SyncTestServer::set_max_download_body(std::size_t bytes)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_max_download_body = bytes;
}

// Makes the next count messages with this keyword fail with reply, on whichever connection they
// arrive. A further call for the same keyword replaces the earlier one, and a count of 0 or less
// lets messages through.
void SyncTestServer::fail_next(const std::string& keyword, ErrorReply reply, int count)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_scripted_errors[keyword] = {std::move(reply), count};
}

// Stores the bytes as the state at the path's present version and salt. No content version is
// given, so it stays 0 and a client file that downloads the state is credited with nothing.
void SyncTestServer::set_state(const std::string& path, std::string file_bytes)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    PathState& p = path_state(path);
    p.state = PathState::State{std::move(file_bytes), p.latest(), p.salt};
}

namespace {

std::vector<ServerChangeset> history_changesets(const std::vector<ServerChangeset>& history,
                                                version_type server_version)
{
    // Copies the entries up to and including server_version. make_state_file keeps the copies
    // alive while its changesets point into them.
    std::vector<ServerChangeset> out;
    for (const ServerChangeset& c : history) {
        if (c.server_version <= server_version)
            out.push_back(c);
    }
    return out;
}

} // namespace

namespace {

// The bytes of the state file built at `scratch_path`, which goes: padded to
// whole pages, as the client writes an encrypted download a page at a time.
std::string take_state_bytes(const std::string& scratch_path)
{
    std::string bytes;
    {
        util::File file(scratch_path);
        bytes.resize(std::size_t(file.get_size()));
        file.read(bytes.data(), bytes.size());
    }
    // Rounds up to a multiple of 4096: 5000 bytes become 8192, while 8192 stay as they are.
    bytes.resize((bytes.size() + 4095) / 4096 * 4096, '\0');
    util::File::remove(scratch_path);
    util::File::try_remove(scratch_path + ".lock");
    util::try_remove_dir_recursive(scratch_path + ".management");
    return bytes;
}

} // unnamed namespace

// Builds a client file by integrating the changesets as a client would, so its content and
// progress belong to the same server version. The inner scope closes the database before its bytes
// are read and the file is removed. Throws when the changesets do not integrate.
std::string make_state_file(const std::vector<ServerChangeset>& history_, version_type server_version,
                            salt_type salt, const std::string& scratch_path)
{
    {
        _impl::ClientHistoryImpl history(scratch_path, sync::ClientHistoryConfig{});
        SharedGroup sg(history, SessionOptions(Durability::Full));
        sync::SyncProgress progress;
        progress.latest_server_version = {server_version, salt};
        // The file has made no changes of its own, so the client version that goes with the
        // download is 0.
        progress.download = {server_version, 0};
        std::uint64_t downloadable = 0;
        std::vector<sync::Transformer::RemoteChangeset> changesets;
        // The changesets below point into these.
        const std::vector<ServerChangeset> integrated = history_changesets(history_, server_version);
        for (const ServerChangeset& c : integrated) {
            sync::Transformer::RemoteChangeset r;
            r.remote_version = c.server_version;
            r.last_integrated_local_version = 0;
            r.data = BinaryData(c.data.data(), c.data.size());
            r.origin_timestamp = c.origin_timestamp;
            r.origin_file_ident = c.origin_file_ident;
            r.original_changeset_size = c.data.size();
            changesets.push_back(r);
        }
        // Integration takes a file with an identity; one no client of the
        // server gets, forgotten again below.
        history.set_client_file_ident({0xFFFFFFFF, 1}, false);
        // With no changesets there is nothing to integrate, yet the progress still has to be
        // stored for the version and salt to be in the file.
        if (changesets.empty()) {
            history.set_sync_progress(progress, &downloadable);
        }
        else {
            version_type new_version = 0;
            int error = 0;
            util::StderrLogger logger(util::Logger::Level::warn);
            if (!history.integrate_server_changesets(progress, &downloadable, changesets.data(), changesets.size(),
                                                     new_version, error, logger))
                throw std::runtime_error("The server's changesets do not make a state file");
        }
        // The identity is forgotten inside a write transaction, and the commit makes that part of
        // the file before the scope closes it.
        sg.begin_write();
        history.forget_client_file_ident_in_wt(sg.get_version_of_current_transaction().version);
        sg.commit();
    }
    return take_state_bytes(scratch_path);
}

namespace {

// A state file made of what `source` holds: a new file with the client
// history and no identity, its content written by one local commit that
// counts as uploaded (the server takes its version as integrated, see
// handle_state_request), its progress at `server_version` with `salt`.
std::string state_file_from(const std::string& source, version_type server_version, salt_type salt,
                            const std::string& scratch_path, version_type& content_version)
{
    {
        _impl::ClientHistoryImpl from_history(source, sync::ClientHistoryConfig{});
        SharedGroup from(from_history, SessionOptions(Durability::Full));
        _impl::ClientHistoryImpl history(scratch_path, sync::ClientHistoryConfig{});
        SharedGroup sg(history, SessionOptions(Durability::Full));
        {
            // begin_read gives a const group, while transfer_group takes its source as non-const.
            // The read transaction stays open until the copy is committed.
            Group& group = const_cast<Group&>(from.begin_read());
            Group& target = sg.begin_write();
            sync::TableInfoCache source_cache(group);
            sync::TableInfoCache target_cache(target);
            util::StderrLogger logger(util::Logger::Level::warn);
            _impl::client_reset::transfer_group(group, source_cache, target, target_cache, logger);
            // The whole content becomes one local commit. Its version goes back to the caller, so
            // that the server can count it as integrated when a client takes the file.
            content_version = sg.commit();
            from.end_read();
        }
        sync::SyncProgress progress;
        progress.latest_server_version = {server_version, salt};
        progress.download = {server_version, 0};
        // Pairs that commit with the server version as already uploaded, so that the content is
        // not sent to the server as a new change.
        progress.upload = {content_version, server_version};
        std::uint64_t downloadable = 0;
        history.set_sync_progress(progress, &downloadable);
    }
    return take_state_bytes(scratch_path);
}

} // unnamed namespace

void SyncTestServer::set_state_from_file(const std::string& path, const std::string& file_path,
                                         const std::string& scratch_path)
{
    version_type version;
    salt_type salt;
    {
        // Version and salt are read together, and the mutex is let go before the file is built, so
        // that the connections are not held up by the work on disk.
        std::lock_guard<std::mutex> lock(m_mutex);
        PathState& p = path_state(path);
        version = p.latest();
        salt = p.salt;
    }
    version_type content_version = 0;
    std::string bytes = state_file_from(file_path, version, salt, scratch_path, content_version);
    std::lock_guard<std::mutex> lock(m_mutex);
    PathState& p = path_state(path);
    // Uses the version read at the start, because that is the one written into the file; the path
    // may have moved on since.
    p.state = PathState::State{std::move(bytes), version, salt, content_version};
    changed();
}

void SyncTestServer::set_state_from_history(const std::string& path, const std::string& scratch_path)
{
    std::vector<ServerChangeset> changesets;
    version_type version;
    salt_type salt;
    {
        // The history is copied and the lock released at the end of the scope, because set_state
        // locks the same mutex and std::mutex cannot be locked twice by one thread.
        std::lock_guard<std::mutex> lock(m_mutex);
        PathState& p = path_state(path);
        changesets = p.history;
        version = p.latest();
        salt = p.salt;
    }
    set_state(path, make_state_file(changesets, version, salt, scratch_path));
}

// Gives the second path the history, schema and salt of the first, so server versions known from
// one are valid on the other. Client files are not copied, and those of the target are cleared, so
// a client needs a newly issued identifier there.
void SyncTestServer::copy_path(const std::string& from, const std::string& to)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    PathState& source = path_state(from);
    PathState& copy = path_state(to);
    copy.history = source.history;
    copy.schema = source.schema;
    copy.salt = source.salt;
    copy.files.clear();
    copy.state.reset();
    changed();
}

// Rounds up to whole pages of 4096 and takes at least one, so 5000 becomes 8192 and 0 becomes
// 4096. Resuming needs an offset that is a multiple of the chunk size, so after a change a partial
// download may start again from 0.
void SyncTestServer::set_state_chunk_size(std::size_t bytes)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_state_chunk_size = std::max<std::size_t>((bytes + 4095) / 4096 * 4096, 4096);
}

// Works once: handle_state_request drops the connection after this many messages of one request
// and then goes back to -1. A request that needs fewer messages leaves the count waiting for a
// later one.
void SyncTestServer::drop_after_state_messages(int count)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_state_drop_after = count;
}

// Empties the path as if the server had lost it: versions begin at 1 again under a new salt. The
// old files stay but belong to an earlier generation, so their IDENT gets reply, while a BIND that
// asks for an identifier now gets a file of the present generation.
void SyncTestServer::wipe(const std::string& path, ErrorReply reply)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    PathState& p = path_state(path);
    ++p.generation;
    p.salt = next_salt(m_next_salt_seed);
    p.history.clear();
    p.schema = sync::SchemaMemory();
    p.state.reset();
    p.wiped_reply = std::move(reply);
    changed();
}

void SyncTestServer::set_interceptor(Interceptor interceptor)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_interceptor = std::move(interceptor);
}

// Sends a message of the test's own making as one binary frame and records it like the relay's.
// The session's progress is not changed by it, so a pushed DOWNLOAD does not alter what the relay
// sends next.
void SyncTestServer::push_message(std::uint64_t connection, std::string message)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    send(*find(connection), std::move(message));
}

// Opcode and FIN can be chosen freely, which allows fragments, control frames and invalid frames.
// Unlike push_message this leaves no entry in m_sent.
void SyncTestServer::push_frame(std::uint64_t connection, int opcode, std::string payload, bool fin)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    find(connection)->enqueue(encode_frame(fin, opcode, payload));
}

// Queues bytes without a frame head, so the test decides the whole stream. They go out between the
// relay's frames and not inside one.
void SyncTestServer::push_raw(std::uint64_t connection, std::string bytes)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    find(connection)->enqueue(std::move(bytes));
}

// Cuts the connection without a close frame, and frames still queued are lost. The shutdown wakes
// serve(), which cleans up on its own thread. fd is -1 when the connection has ended already.
void SyncTestServer::drop_connection(std::uint64_t connection)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto conn = find(connection);
    if (conn->fd != -1)
        ::shutdown(conn->fd, SHUT_RDWR);
    conn->close();
}

void SyncTestServer::drop_connections()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto& conn : m_connections) {
        if (conn->fd != -1)
            ::shutdown(conn->fd, SHUT_RDWR);
        conn->close();
    }
}

// Recordings

std::vector<SyncTestServer::ConnectionInfo> SyncTestServer::connections() const
{
    // Returns copies, so the caller can study them while the connection threads go on. Ended
    // connections are included, with open set to false.
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<ConnectionInfo> out;
    for (auto& c : m_connections)
        out.push_back(c->info);
    return out;
}

std::size_t SyncTestServer::connection_count() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_connections.size();
}

std::size_t SyncTestServer::open_connection_count() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return std::size_t(std::count_if(m_connections.begin(), m_connections.end(), [](auto& c) {
        return c->info.open;
    }));
}

// Connections are numbered from 1, so their count is also the newest identifier, or 0 when nobody
// has connected.
std::uint64_t SyncTestServer::latest_connection() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_connections.size();
}

// Ended connections are passed over. A session that has not identified itself shows the file
// identifier 0.
std::vector<SyncTestServer::SessionInfo> SyncTestServer::bound_sessions() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<SessionInfo> out;
    for (const auto& c : m_connections) {
        if (!c->info.open)
            continue;
        for (const auto& s : c->sessions)
            out.push_back({c->id, s.first, s.second.path, s.second.ident, s.second.identified, s.second.error_sent});
    }
    return out;
}

// Returns the messages of the connections together, in the order in which the server took them in,
// malformed ones included.
std::vector<ClientMessage> SyncTestServer::messages() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return {m_messages.begin(), m_messages.end()};
}

std::vector<ClientMessage> SyncTestServer::messages(const std::string& keyword) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<ClientMessage> out;
    for (const ClientMessage& m : m_messages) {
        if (m.keyword == keyword)
            out.push_back(m);
    }
    return out;
}

std::size_t SyncTestServer::message_count(const std::string& keyword) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return std::size_t(std::count_if(m_messages.begin(), m_messages.end(), [&](const ClientMessage& m) {
        return m.keyword == keyword;
    }));
}

// Lists messages in the order they were queued; the client need not have received them yet. With
// record_bytes off, the text is the head without its newline.
std::vector<std::pair<std::uint64_t, std::string>> SyncTestServer::sent_messages() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::pair<std::uint64_t, std::string>> out;
    out.reserve(m_sent.size());
    for (const auto& [connection, message] : m_sent)
        out.emplace_back(connection, *message);
    return out;
}

std::vector<std::string> SyncTestServer::pings() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_pings;
}

std::vector<std::string> SyncTestServer::faults() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_faults;
}

// Looks the path up without creating it, unlike path_state; an unknown path gives an empty list.
std::vector<ServerChangeset> SyncTestServer::history(const std::string& path) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_paths.find(path);
    return it == m_paths.end() ? std::vector<ServerChangeset>{} : it->second->history;
}

version_type SyncTestServer::latest_server_version(const std::string& path) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_paths.find(path);
    return it == m_paths.end() ? 0 : it->second->latest();
}

// 0 means that the path is unknown, as next_salt does not produce it.
salt_type SyncTestServer::server_version_salt(const std::string& path) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_paths.find(path);
    return it == m_paths.end() ? 0 : it->second->salt;
}

// Includes files from before a wipe, since wipe() keeps them.
std::vector<SyncTestServer::ClientFileInfo> SyncTestServer::client_files(const std::string& path) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<ClientFileInfo> out;
    auto it = m_paths.find(path);
    if (it != m_paths.end()) {
        for (const auto& f : it->second->files)
            out.push_back({f.first, f.second.salt, f.second.upload_client_version, f.second.upload_server_version});
    }
    return out;
}

// Reads the generation before checking the condition. If something changes in between, the numbers
// differ, so the wait ends at once and the condition is checked again; without that order the
// change could be slept through until the timeout.
bool SyncTestServer::wait_for(const std::function<bool()>& condition, std::chrono::milliseconds timeout) const
{
    auto deadline = Clock::now() + timeout;
    for (;;) {
        std::uint64_t generation;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            generation = m_generation;
        }
        // Called without the mutex, because conditions use accessors such as message_count, which
        // lock it themselves.
        if (condition())
            return true;
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_changed.wait_until(lock, deadline, [&] {
                return m_generation != generation;
            })) {
            // The time is up. One last check, again without the mutex, covers a condition that
            // came true without a call to changed().
            lock.unlock();
            return condition();
        }
    }
}

bool SyncTestServer::wait_for_messages(const std::string& keyword, std::size_t count,
                                       std::chrono::milliseconds timeout) const
{
    return wait_for(
        [&] {
            return message_count(keyword) >= count;
        },
        timeout);
}

bool SyncTestServer::wait_for_connections(std::size_t count, std::chrono::milliseconds timeout) const
{
    return wait_for(
        [&] {
            return connection_count() >= count;
        },
        timeout);
}

// ConnectProxy

ConnectProxy::ConnectProxy(std::uint16_t target_port)
    : m_target_port(target_port)
{
    m_acceptor = std::make_unique<LoopbackAcceptor>([this](int fd) {
        // The descriptor is listed before its thread starts, so serve() finds it there when it
        // takes it off the list at the end.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_fds.push_back(fd);
        m_threads.emplace_back([this, fd] {
            serve(fd);
        });
    });
    m_port = m_acceptor->port();
}

ConnectProxy::~ConnectProxy()
{
    stop();
}

// 200 opens tunnels, and another status refuses them with this reason. A tunnel that is already
// open is not affected.
void ConnectProxy::set_status(int status, std::string reason)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_status = status;
    m_reason = std::move(reason);
}

std::vector<UpgradeRequest> ConnectProxy::requests() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
}

// The number of requests is checked under the mutex before waiting, so requests that came earlier
// count as well. Returns false when the time runs out first.
bool ConnectProxy::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] {
        return m_requests.size() >= count;
    });
}

// The acceptor stops first, so no connection is added afterwards. Shutting down the client sockets
// makes the reads in serve() return. The threads are moved out so that they can be joined without
// the mutex, which serve() needs to finish.
void ConnectProxy::stop()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_stopped)
            return;
        m_stopped = true;
    }
    m_acceptor->stop();
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (int fd : m_fds)
            ::shutdown(fd, SHUT_RDWR);
        threads = std::move(m_threads);
    }
    for (auto& t : threads)
        t.join();
}

// Handles one client: records its request and then either refuses it or copies bytes both ways
// between it and the target port until one side ends. The target the client names is recorded but
// does not decide where the tunnel leads.
void ConnectProxy::serve(int fd)
{
    block_sigpipe();
    set_timeouts(fd, 10000);
    PeerIo io = fd_io(fd);
    std::vector<std::pair<std::string, std::string>> headers;
    std::string request_line;
    int target = -1;
    if (read_request_head(io, headers, request_line)) {
        int status;
        std::string reason;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_requests.push_back(parse_request(request_line, std::move(headers)));
            m_changed.notify_all();
            status = m_status;
            reason = m_reason;
        }
        // The connection is made before the answer is written, because a failure turns the 200
        // into a 502.
        if (status == 200)
            target = connect_loopback_port(m_target_port);
        if (target == -1) {
            if (status == 200) {
                status = 502;
                reason = "Bad Gateway";
            }
            std::string response =
                "HTTP/1.1 " + std::to_string(status) + ' ' + reason + "\r\nContent-Length: 0\r\n\r\n";
            io.write_all(response.data(), response.size());
        }
        else {
            std::string response = "HTTP/1.1 200 " + reason + "\r\n\r\n";
            io.write_all(response.data(), response.size());
            // The ten seconds set above are meant for the request; an open tunnel may stay quiet
            // for longer, so the limits are lifted.
            set_timeouts(fd, 0);
            char buf[16384];
            for (bool open = true; open;) {
                pollfd fds[2] = {{fd, POLLIN, 0}, {target, POLLIN, 0}};
                if (::poll(fds, 2, -1) == -1 && errno != EINTR)
                    break;
                // 1 - i is the other socket, so what comes from the client goes to the target and
                // the reverse. A recv of 0 or less or a failed write ends the tunnel, and an
                // interrupted poll leaves both revents at 0 and changes nothing.
                for (int i = 0; i < 2 && open; ++i) {
                    if (fds[i].revents == 0)
                        continue;
                    ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
                    open = n > 0 && fd_io(fds[1 - i].fd).write_all(buf, std::size_t(n));
                }
            }
            ::shutdown(target, SHUT_RDWR);
            ::close(target);
        }
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    // Taken off the list under the mutex and before the close, so stop() cannot shut down a
    // descriptor number that the system has already given to another socket.
    m_fds.erase(std::find(m_fds.begin(), m_fds.end(), fd));
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
}

} // namespace tessel::test
