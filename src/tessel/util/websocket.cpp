/*
 * Runs the client handshake of a WebSocket connection and then reads and writes its frames, with
 * all input and output done through the Config's asynchronous calls. FrameReader is a state
 * machine without I/O: each step() names the next bytes it wants or offers a finished message.
 * WebSocket feeds it from frame_reader_loop(), which starts a read and returns, and handle_read()
 * enters the loop again. Writing is separate, with one buffer and one completion handler for the
 * frame in flight. m_stopped is shared by all paths and is set before an error is reported to the
 * Config.
 */
#include <tessel/util/websocket.hpp>

#include <tessel/util/assert.hpp>
#include <tessel/util/base64.hpp>
#include <tessel/util/error_category.hpp>
#include <tessel/util/sha1.hpp>

#include <algorithm>
#include <cstring>
#include <sstream>

namespace tessel::util::websocket {
namespace {

// Fixed by the WebSocket protocol: both ends append this text to the key, so with any other value
// the accept check would fail against every conforming server.
const char* const g_accept_guid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// The texts start at the error that `first` names, so their order has to follow the error numbers.
struct ErrorTexts : UnknownErrorText {
    static constexpr const char* name = "tessel::util::websocket::Error";
    static constexpr int first = int(Error::bad_request_malformed_http);
    static constexpr const char* texts[] = {
        "Bad WebSocket request malformed HTTP",
        "Bad WebSocket request header: Upgrade",
        "Bad WebSocket request header: Connection",
        "Bad WebSocket request header: Sec-Websocket-Version",
        "Bad WebSocket request header: Sec-Websocket-Key",
        "Bad WebSocket response invalid HTTP",
        "Bad WebSocket response 2xx successful",
        "Bad WebSocket response 200 ok",
        "Bad WebSocket response 3xx redirection",
        "Bad WebSocket response 301 moved permanently",
        "Bad WebSocket response 4xx client errors",
        "Bad WebSocket response 401 unauthorized",
        "Bad WebSocket response 403 forbidden",
        "Bad WebSocket response 404 not found",
        "Bad WebSocket response 410 gone",
        "Bad WebSocket response 5xx server error",
        "Bad WebSocket response 500 internal server error",
        "Bad WebSocket response 502 bad gateway",
        "Bad WebSocket response 503 service unavailable",
        "Bad WebSocket response 504 gateway timeout",
        "Bad Websocket response unexpected status code",
        "Bad WebSocket response header protocol violation",
        "Ill-formed WebSocket message",
    };
};

// Exact codes are matched first and the rest fall back to their class: 404 has its own error,
// while 418 gives the general 4xx one. Codes outside 200 to 599 end as unexpected.
Error status_error(int status) noexcept
{
    switch (status) {
        case 200: return Error::bad_response_200_ok;
        case 301: return Error::bad_response_301_moved_permanently;
        case 401: return Error::bad_response_401_unauthorized;
        case 403: return Error::bad_response_403_forbidden;
        case 404: return Error::bad_response_404_not_found;
        case 410: return Error::bad_response_410_gone;
        case 500: return Error::bad_response_500_internal_server_error;
        case 502: return Error::bad_response_502_bad_gateway;
        case 503: return Error::bad_response_503_service_unavailable;
        case 504: return Error::bad_response_504_gateway_timeout;
    }
    if (status >= 201 && status <= 299)
        return Error::bad_response_2xx_successful;
    if (status >= 300 && status <= 399)
        return Error::bad_response_3xx_redirection;
    if (status >= 400 && status <= 499)
        return Error::bad_response_4xx_client_errors;
    if (status == 501 || (status >= 505 && status <= 599))
        return Error::bad_response_5xx_server_error;
    return Error::bad_response_unexpected_status_code;
}

bool is_control(int opcode) noexcept
{
    // The top bit of the four-bit opcode marks control frames: close is 8, ping 9 and pong 10,
    // while data frames use 0 to 2.
    return opcode >= 8;
}

template <class T>
std::string to_text(const T& value)
{
    std::ostringstream out;
    out << value;
    return std::move(out).str();
}

// XORs `size` bytes of `in` into `out` (which may be `in`) with the masking
// key, beginning at its byte `phase`; eight bytes at a time, as a frame's
// payload is masked whole.
void apply_mask(char* out, const char* in, std::size_t size, const char* key, std::size_t phase) noexcept
{
    char pattern[8];
    // The key is repeated twice, rotated to the phase: with phase 3 the pattern takes key bytes 3,
    // 0, 1, 2, 3, 0, 1, 2. As eight is a multiple of four, the same word fits every step.
    for (std::size_t i = 0; i < 8; ++i)
        pattern[i] = key[(phase + i) % 4];
    std::uint64_t word_key;
    std::memcpy(&word_key, pattern, 8);
    std::size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        std::uint64_t word;
        // memcpy allows any alignment of `in` and `out`. Byte order does not matter, since text
        // and key are loaded in the same way.
        std::memcpy(&word, in + i, 8);
        word ^= word_key;
        std::memcpy(out + i, &word, 8);
    }
    // i is a multiple of eight when this loop begins, so the pattern carries on from its first
    // byte without a jump.
    for (; i < size; ++i)
        out[i] = char(in[i] ^ pattern[i % 8]);
}

} // unnamed namespace

const std::error_category& error_category() noexcept
{
    return TableErrorCategory<ErrorTexts>::get();
}

std::error_code make_error_code(Error value) noexcept
{
    return std::error_code(int(value), error_category());
}

// The role comes by reference because WebSocket sets m_is_client only when a client handshake
// starts, after this constructor has run.
FrameReader::FrameReader(const bool& is_client)
    : m_is_client(is_client)
    , m_message_buffer(s_message_buffer_rest_size)
{
}

void FrameReader::reset() noexcept
{
    // Only the state changes here; the next step() does the clearing. The buffers stay as they
    // are, so a handler that calls stop() can go on reading the message it was given.
    m_state = State::init;
}

void FrameReader::reset_message_buffer()
{
    // The room stays for the next message: giving it back made every large
    // message allocate, zero and copy its buffer again as it grew.
    if (m_message_buffer.capacity() > s_message_buffer_kept_size)
        m_message_buffer = util::Buffer<char>(s_message_buffer_rest_size);
    // Opcode 0 means that no message is in progress, which the header checks use to judge
    // continuation frames.
    m_message_opcode = 0;
    m_message_size = 0;
}

void FrameReader::begin_payload()
{
    m_state = State::payload;
    m_payload_read = 0;
    // Control payloads get a buffer of their own, because a ping may arrive between two fragments
    // and must not disturb the message collected so far. An empty payload still passes through the
    // payload state, with a read of zero bytes.
    if (is_control(m_opcode)) {
        next_read_buffer = m_control_buffer;
        next_read_size = std::size_t(m_payload_size);
        return;
    }
    set_data_read_target();
}

void FrameReader::set_data_read_target()
{
    // A frame's length is only the peer's claim: the buffer grows with the
    // bytes that have arrived, by at most one piece ahead of them, so that a
    // head announcing gigabytes costs nothing until they come. Pieces grow
    // with the message, not with its frames, to keep the copying linear
    // however small the fragments; the size check of the head keeps `left`
    // within the cap, so a piece is never empty.
    std::uint64_t left = m_payload_size - m_payload_read;
    std::size_t room = m_message_buffer.capacity() - std::size_t(m_message_size);
    if (room == 0 && left > 0) {
        // Once the message is larger than the minimum piece, a piece equals what is already
        // stored, so a full buffer doubles. Near the cap it shrinks to the bytes still allowed.
        std::uint64_t piece = std::min(std::max<std::uint64_t>(s_min_read_piece, m_message_size),
                                       max_message_size - m_message_size);
        m_message_buffer.reallocate(std::size_t(m_message_size), std::size_t(m_message_size + piece));
        room = std::size_t(piece);
    }
    // Bounded by the frame as well as by the room, so that a read never swallows the head of the
    // next frame.
    next_read_size = std::size_t(std::min<std::uint64_t>(left, room));
    next_read_buffer = m_message_buffer.data() + m_message_size;
}

// Each call handles the bytes asked for by the previous one, so next_read_size bytes must have
// arrived at next_read_buffer before it is called again. A case that returns has set up the next
// read, a delivery or an error. A case that breaks has just learned the payload size and goes on
// to the checks below the switch.
void FrameReader::step()
{
    switch (m_state) {
        case State::init:
            delivery_ready = false;
            delivery_buffer = nullptr;
            delivery_size = 0;
            protocol_error = false;
            reset_message_buffer();
            m_state = State::header;
            next_read_buffer = m_header;
            next_read_size = 2;
            return;

        case State::header: {
            unsigned char b0 = static_cast<unsigned char>(m_header[0]);
            unsigned char b1 = static_cast<unsigned char>(m_header[1]);
            m_fin = (b0 & 0x80) != 0;
            // These are the three reserved bits, which only an extension may set, and this reader
            // implements none. A first byte of 0x81 passes as a final text frame.
            if (b0 & 0x70) {
                protocol_error = true;
                return;
            }
            m_opcode = b0 & 0x0F;
            // Opcodes 3 to 7 and 11 to 15 are reserved by the protocol.
            if (!(m_opcode <= 2 || (m_opcode >= 8 && m_opcode <= 10))) {
                protocol_error = true;
                return;
            }
            m_masked = (b1 & 0x80) != 0;
            // Clients must mask their frames and servers must not. A client therefore refuses a
            // masked frame and a server an unmasked one, which are the two cases where the flags
            // are equal.
            if (m_masked == m_is_client) {
                protocol_error = true;
                return;
            }
            m_short_length = b1 & 0x7F;
            if (m_opcode == 1 || m_opcode == 2) {
                // A new text or binary frame may not begin while a fragmented message is open;
                // further fragments must come as continuations.
                if (m_message_opcode != 0) {
                    protocol_error = true;
                    return;
                }
                m_message_opcode = m_opcode;
            }
            else if (m_opcode == 0) {
                // A continuation needs an open message to add to.
                if (m_message_opcode == 0) {
                    protocol_error = true;
                    return;
                }
            }
            else if (!m_fin || m_short_length > 125) {
                // Control frames may not be fragmented or exceed 125 bytes. Past this point their
                // short length is the real one, and they never use the extended forms.
                protocol_error = true;
                return;
            }
            // Counts the head bytes after the first two. A masked frame with short length 126
            // needs 2 + 4 = 6 more, and the longest head needs 8 + 4 = 12.
            std::size_t extra = m_short_length == 126 ? 2 : m_short_length == 127 ? 8 : 0;
            if (m_masked)
                extra += 4;
            if (extra > 0) {
                m_state = State::ext_header;
                // Final for lengths up to 125, where only the masking key is still to come; for
                // 126 and 127 the next state replaces it.
                m_payload_size = m_short_length;
                next_read_buffer = m_header + 2;
                next_read_size = extra;
                return;
            }
            m_payload_size = m_short_length;
            // A null key tells the payload state to leave the bytes as they are.
            m_masking_key = nullptr;
            break; // to the size check and the payload
        }

        case State::ext_header: {
            const unsigned char* p = reinterpret_cast<const unsigned char*>(m_header + 2);
            if (m_short_length == 126) {
                // Lengths are big-endian: bytes 0x01 0x2C give 300.
                m_payload_size = (std::uint64_t(p[0]) << 8) | p[1];
                p += 2;
            }
            else if (m_short_length == 127) {
                // Any bit in the upper four bytes means 4 GiB or more, which is refused here, so
                // only the lower four need to be joined.
                if (p[0] | p[1] | p[2] | p[3]) {
                    protocol_error = true;
                    return;
                }
                m_payload_size = (std::uint64_t(p[4]) << 24) | (std::uint64_t(p[5]) << 16) |
                                 (std::uint64_t(p[6]) << 8) | p[7];
                p += 8;
            }
            // Points into m_header, after the length bytes if there are any. It stays valid for
            // the whole payload because the next head is read only once the payload is complete.
            m_masking_key = m_masked ? reinterpret_cast<const char*>(p) : nullptr;
            break;
        }

        case State::payload: {
            // Takes the read as complete: the full requested size is counted, not a number
            // reported by the transport.
            std::size_t n = next_read_size;
            // A payload can arrive in several pieces, so the key resumes where the last one ended:
            // after 6 bytes the next piece starts at key byte 2.
            if (m_masking_key)
                apply_mask(next_read_buffer, next_read_buffer, n, m_masking_key, std::size_t(m_payload_read % 4));
            m_payload_read += n;
            // A control payload is always asked for in one read, so a single pass completes it.
            // The message opcode and size are left alone for the fragments still to come.
            if (is_control(m_opcode)) {
                m_state = State::delivery;
                delivery_ready = true;
                delivery_opcode = Opcode(m_opcode);
                delivery_buffer = m_control_buffer;
                delivery_size = std::size_t(m_payload_size);
                return;
            }
            m_message_size += n;
            if (m_payload_read < m_payload_size) {
                set_data_read_target();
                return;
            }
            if (m_fin) {
                m_state = State::delivery;
                delivery_ready = true;
                // Uses the opcode of the message's first frame, since the last frame of a
                // fragmented message carries only 0.
                delivery_opcode = Opcode(m_message_opcode);
                delivery_buffer = m_message_buffer.data();
                delivery_size = std::size_t(m_message_size);
                return;
            }
            // More fragments follow: the opcode and size are kept, so the next continuation is
            // appended to this data.
            m_state = State::header;
            next_read_buffer = m_header;
            next_read_size = 2;
            return;
        }

        case State::delivery: {
            bool was_data = !is_control(int(delivery_opcode));
            delivery_ready = false;
            delivery_buffer = nullptr;
            delivery_size = 0;
            // Only a delivered data message is dropped. After a control frame, a partly collected
            // message must survive. The pointer given out with a delivery is good until this step.
            if (was_data)
                reset_message_buffer();
            m_state = State::header;
            next_read_buffer = m_header;
            next_read_size = 2;
            return;
        }
    }

    // The peer names the size: refuse it before allocating for it.
    if (!is_control(m_opcode) && (m_payload_size > max_message_size ||
                                  m_message_size + m_payload_size > max_message_size)) {
        // The cap covers the whole message, so many small fragments cannot pass it together. The
        // frame's own size is compared first, so the sum is formed only when that size is within
        // the cap.
        protocol_error = true;
        return;
    }
    begin_payload();
}

WebSocket::WebSocket(Config& config)
    : m_config(config)
    , m_logger(config.websocket_get_logger())
    , m_frame_reader(m_is_client)
    , m_write_buffer(FrameReader::s_message_buffer_rest_size)
{
    m_logger.debug("WebSocket::Websocket()");
}

WebSocket::~WebSocket() = default;

// Computes the accept value a server must return for a key: the SHA-1 of key and GUID, in base64.
// The 20 digest bytes make seven groups of three, the last one padded, hence 7 * 4 = 28
// characters.
std::string WebSocket::expected_accept(const std::string& key)
{
    std::string input = key + g_accept_guid;
    unsigned char digest[20];
    util::sha1(input.data(), input.size(), digest);
    char out[32];
    std::size_t base64_output_size = util::base64_encode(reinterpret_cast<const char*>(digest), 20, out, sizeof out);
    TESSEL_ASSERT(base64_output_size == 28);
    return std::string(out, base64_output_size);
}

void WebSocket::initiate_client_handshake(const std::string& path, const std::string& host,
                                          const std::string& protocols, HTTPHeaders headers)
{
    m_logger.debug("WebSocket::initiate_client_handshake()");
    // Clears an earlier stop(), and with the fresh HTTP client and the reader reset below lets the
    // same object start a new connection.
    m_stopped = false;
    m_is_client = true;

    char key[16];
    // The distribution is not defined for char types, so it draws an int from the range of a
    // signed byte and the loop narrows it.
    std::uniform_int_distribution<int> dist(-128, 127);
    for (char& c : key)
        c = char(dist(m_config.websocket_get_random()));
    char encoded[32];
    std::size_t encoded_size = util::base64_encode(key, sizeof key, encoded, sizeof encoded);
    // 16 bytes make six base64 groups with padding, so 24 characters. The encoded key is kept for
    // checking the server's answer.
    TESSEL_ASSERT(encoded_size == 24);
    m_sec_websocket_key.assign(encoded, encoded_size);

    m_http_client = std::make_unique<HTTPClient<Config>>(m_config, m_logger);
    m_frame_reader.reset();

    HTTPRequest request;
    request.method = HTTPMethod::Get;
    request.path = path;
    request.headers = std::move(headers);
    auto set = [&](const char* name, const std::string& value) {
        // Erased first because emplace does not replace an existing entry: the values needed by
        // the handshake win over those the caller passed in `headers`.
        request.headers.erase(name);
        request.headers.emplace(name, value);
    };
    set("Host", host);
    set("Upgrade", "websocket");
    set("Connection", "Upgrade");
    set("Sec-WebSocket-Key", m_sec_websocket_key);
    set("Sec-WebSocket-Version", "13");
    set("Sec-WebSocket-Protocol", protocols);
    // The level is checked first so that the request is not rendered to text for nothing.
    if (m_logger.would_log(Logger::Level::trace))
        m_logger.trace("HTTP request =\n%1", to_text(request));
    m_http_client->async_request(request, [this](HTTPResponse response, std::error_code ec) {
        handle_http_response(response, ec);
    });
}

void WebSocket::handle_http_response(const HTTPResponse& response, std::error_code ec)
{
    // An aborted operation returns before any member is read or any handler is called; the read
    // and write completions do the same.
    if (ec == error::operation_aborted)
        return;
    if (ec == HTTPParserError::MalformedResponse) {
        m_stopped = true;
        m_logger.error("WebSocket: Received malformed HTTP response");
        m_config.websocket_handshake_error_handler(Error::bad_response_invalid_http, nullptr, nullptr);
        return;
    }
    if (ec) {
        m_stopped = true;
        m_frame_reader.reset();
        m_config.websocket_write_error_handler(ec);
        return;
    }
    // Comes after the error branches: after stop(), a good response is dropped silently, while a
    // failure is still reported.
    if (m_stopped)
        return;
    m_logger.debug("WebSocket::handle_http_response_received()");
    if (m_logger.would_log(Logger::Level::trace))
        m_logger.trace("HTTP response = %1", to_text(response));
    // Null when the response has no body. It points into `response`, so a handler that needs the
    // text after the call must copy it.
    const std::string* body = response.body ? &*response.body : nullptr;
    if (response.status == HTTPStatus::SwitchingProtocols) {
        auto it = response.headers.find("Sec-WebSocket-Accept");
        if (it != response.headers.end()) {
            m_sec_websocket_accept = it->second;
            // Proves that the server understood this very request, as the expected value is
            // derived from the random key sent with it.
            if (m_sec_websocket_accept == expected_accept(m_sec_websocket_key)) {
                m_config.websocket_handshake_completion_handler(response.headers);
                // The completion handler may have called stop(), so the flag is read again before
                // the first frame is requested.
                if (!m_stopped)
                    frame_reader_loop();
                return;
            }
        }
        // Reached both when the accept header is absent and when its value does not match.
        m_stopped = true;
        m_logger.error("Websocket: HTTP response has invalid websocket headers.HTTP response = \n%1",
                       to_text(response));
        m_config.websocket_handshake_error_handler(Error::bad_response_header_protocol_violation, &response.headers,
                                                   body);
        return;
    }
    m_stopped = true;
    m_logger.error("Websocket: Expected HTTP response 101 Switching Protocols, but received:\n%1",
                   to_text(response));
    m_config.websocket_handshake_error_handler(status_error(int(response.status)), &response.headers, body);
}

// Steps the reader until it needs bytes, the socket stops or a handler declines to go on. Messages
// are handed over one by one, and no read is outstanding while a handler runs.
void WebSocket::frame_reader_loop()
{
    while (!m_stopped) {
        m_frame_reader.step();
        if (m_frame_reader.protocol_error) {
            m_stopped = true;
            m_config.websocket_protocol_error_handler(Error::bad_message);
            return;
        }
        if (!m_frame_reader.delivery_ready) {
            m_config.async_read(m_frame_reader.next_read_buffer, m_frame_reader.next_read_size,
                                [this](std::error_code ec, std::size_t) {
                                    handle_read(ec);
                                });
            // Leaves the loop with one read pending; handle_read() resumes it. Going on would step
            // the reader before its bytes have arrived.
            return;
        }
        // Valid only during the handler call, because the next step() may clear or replace the
        // message buffer.
        const char* data = m_frame_reader.delivery_buffer;
        std::size_t size = m_frame_reader.delivery_size;
        bool go_on = true;
        switch (m_frame_reader.delivery_opcode) {
            case Opcode::text:
                go_on = m_config.websocket_text_message_received(data, size);
                break;
            case Opcode::binary:
                go_on = m_config.websocket_binary_message_received(data, size);
                break;
            case Opcode::close:
                go_on = m_config.websocket_close_message_received(data, size);
                break;
            case Opcode::ping:
                go_on = m_config.websocket_ping_message_received(data, size);
                break;
            case Opcode::pong:
                go_on = m_config.websocket_pong_message_received(data, size);
                break;
            case Opcode::continuation:
                // The reader delivers a message under its first frame's opcode, so a continuation
                // never reaches this switch.
                TESSEL_ASSERT(false);
        }
        // A handler that returns false ends reading without another look at the members, and no
        // new read is started from here.
        if (!go_on)
            return;
    }
}

void WebSocket::handle_read(std::error_code ec)
{
    if (ec == error::operation_aborted)
        return;
    if (ec) {
        m_stopped = true;
        m_frame_reader.reset();
        m_config.websocket_read_error_handler(ec);
        return;
    }
    // stop() does not cancel a pending read; the bytes it brings are dropped here.
    if (!m_stopped)
        frame_reader_loop();
}

// Builds head, key and payload in one buffer and starts a single write. The buffer and the stored
// handler serve one frame only, so the caller must wait for `handler` before sending the next.
void WebSocket::async_write_frame(bool fin, Opcode opcode, const char* data, std::size_t size,
                                  std::function<void()> handler)
{
    TESSEL_ASSERT(!m_stopped);
    m_write_completion_handler = std::move(handler);
    bool mask = m_is_client;
    // Room for the longest head is reserved whatever the size: two bytes, eight of length and four
    // of key.
    std::size_t needed = s_max_head_size + size;
    // Growing to at least twice the old capacity keeps reallocations rare when frames get larger
    // step by step.
    if (m_write_buffer.capacity() < needed)
        m_write_buffer.reallocate(0, std::max(needed, 2 * m_write_buffer.capacity()));
    char* head = m_write_buffer.data();
    head[0] = char((fin ? 0x80 : 0) | int(opcode));
    std::size_t head_size;
    // The shortest length form that fits is used, as the protocol demands: up to 125 in the second
    // byte, up to 65535 in two more bytes, beyond that in eight.
    if (size <= 125) {
        head[1] = char((mask ? 0x80 : 0) | int(size));
        head_size = 2;
    }
    else if (size > 65535) {
        head[1] = char((mask ? 0x80 : 0) | 127);
        std::uint64_t n = size;
        // Most significant byte first: a size of 70000 is written as 00 00 00 00 00 01 11 70.
        for (int i = 0; i < 8; ++i)
            head[2 + i] = char((n >> (56 - 8 * i)) & 0xFF);
        head_size = 10;
    }
    else {
        head[1] = char((mask ? 0x80 : 0) | 126);
        head[2] = char((size >> 8) & 0xFF);
        head[3] = char(size & 0xFF);
        head_size = 4;
    }
    // The payload is copied whole before this returns: the caller may reuse
    // its bytes at once, whatever the socket takes now.
    char* out = head + head_size;
    if (mask) {
        std::uniform_int_distribution<int> dist(0, 255);
        char key[4];
        // Each frame gets a fresh random key, which is sent in the clear just ahead of the payload
        // it masks.
        for (char& k : key)
            k = char(dist(m_config.websocket_get_random()));
        std::memcpy(out, key, 4);
        out += 4;
        apply_mask(out, data, size, key, 0);
    }
    else if (size > 0) {
        std::memcpy(out, data, size);
    }
    // out has moved past the key if there is one, so the difference is the full head: 300 bytes
    // from a client make 4 + 4 + 300 = 308.
    std::size_t frame_size = std::size_t(out - head) + size;
    m_config.async_write(m_write_buffer.data(), frame_size, [this](std::error_code ec, std::size_t) {
        handle_write(ec);
    });
}

void WebSocket::handle_write(std::error_code ec)
{
    if (ec == error::operation_aborted)
        return;
    if (ec) {
        m_stopped = true;
        m_frame_reader.reset();
        m_config.websocket_write_error_handler(ec);
        return;
    }
    // As the message buffer: the room stays for the next frame, so that a
    // connection sending large changesets does not allocate and fault in its
    // buffer again for each.
    if (m_write_buffer.capacity() > FrameReader::s_message_buffer_kept_size)
        m_write_buffer = util::Buffer<char>(FrameReader::s_message_buffer_rest_size);
    // Moved out and cleared before the call, because the handler may start the next frame at once
    // and store a new handler in the member.
    std::function<void()> handler = std::move(m_write_completion_handler);
    m_write_completion_handler = nullptr;
    handler();
}

void WebSocket::stop() noexcept
{
    // Only sets state and leaves pending operations alone. Handlers can call it in the middle of
    // frame_reader_loop(), which tests the flag before its next step.
    m_stopped = true;
    m_frame_reader.reset();
}

std::unique_ptr<WebSocket> make_websocket(Config& config)
{
    return std::make_unique<WebSocket>(config);
}

} // namespace tessel::util::websocket
