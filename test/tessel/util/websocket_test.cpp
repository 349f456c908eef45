// The WebSocket client: handshake, frame reader and writer over an in-memory
// configuration, a seeded fuzz loop, and echo peers over TCP and TLS.

#include <tessel/util/websocket.hpp>

#include <tessel/util/base64.hpp>
#include <tessel/util/misc_ext_errors.hpp>

#include <support/fuzz_budget.hpp>
#include <support/random_seed.hpp>
#include <support/temp_dir.hpp>
#include <support/websocket_peer.hpp>

#include <gtest/gtest.h>

#include <cctype>
#include <deque>
#include <iostream>
#include <optional>
#include <random>
#include <string>

using namespace tessel::util;
using namespace tessel::util::websocket;

namespace {

// Input arrives in chunks (`feed`); a read completes once enough has arrived.
// Completions run from `run`, never inside the starting call.
class MemoryConfig : public Config {
public:
    // Holds what was fed so far and is not erased; pos marks how much the reads have taken, so
    // arrived - pos bytes are still unread.
    std::string input;
    std::size_t arrived = 0;
    std::size_t pos = 0;
    bool input_closed = false;
    std::string written;
    // Reads the bytes of a write only as it completes, as a transport that
    // sends them from the caller's buffer does.
    bool late_write = false;
    // Taken over when a write starts, so a code set later does not change writes already queued.
    std::error_code write_error;
    std::deque<std::function<void()>> queue;

    // A read waiting for input. delim is -1 for a read of exactly size bytes and 0 to 255 for a
    // read that ends at that byte.
    struct PendingRead {
        char* buffer;
        std::size_t size;
        int delim;
        ReadWriteHandler handler;
    };
    // Room for a single read: starting another while one waits would replace it and lose its
    // handler.
    std::optional<PendingRead> pending;

    std::vector<std::pair<Opcode, std::string>> deliveries;
    int error_calls = 0;
    std::error_code error;
    const HTTPHeaders* error_headers = nullptr;
    bool handshake_done = false;
    bool stop_reading_after_delivery = false;

    tessel::test::QuietLogger logger;
    // A fixed seed, so the values drawn through websocket_get_random repeat from run to run.
    std::mt19937_64 random{7};

    Logger& websocket_get_logger() noexcept override
    {
        return logger;
    }
    std::mt19937_64& websocket_get_random() noexcept override
    {
        return random;
    }
    void async_write(const char* data, std::size_t size, ReadWriteHandler handler) override
    {
        if (!late_write)
            written.append(data, size);
        std::error_code ec = write_error;
        // Captures the pointer and not the bytes. With late_write the caller's buffer is read when
        // run gets here, so it has to live and keep its content until then.
        queue.push_back([=] {
            if (late_write)
                written.append(data, size);
            handler(ec, ec ? 0 : size);
        });
    }
    void async_read(char* buffer, std::size_t size, ReadWriteHandler handler) override
    {
        pending = PendingRead{buffer, size, -1, std::move(handler)};
        try_complete();
    }
    void async_read_until(char* buffer, std::size_t size, char delim, ReadWriteHandler handler) override
    {
        // The cast keeps a delimiter of 0x80 or above from turning negative, which would mark the
        // read as one of fixed size.
        pending = PendingRead{buffer, size, static_cast<unsigned char>(delim), std::move(handler)};
        try_complete();
    }

    void websocket_handshake_completion_handler(const HTTPHeaders&) override
    {
        handshake_done = true;
    }
    void websocket_read_error_handler(std::error_code ec) override
    {
        on_error(ec);
    }
    void websocket_write_error_handler(std::error_code ec) override
    {
        on_error(ec);
    }
    void websocket_handshake_error_handler(std::error_code ec, const HTTPHeaders* headers,
                                           const std::string*) override
    {
        error_headers = headers;
        on_error(ec);
    }
    void websocket_protocol_error_handler(std::error_code ec) override
    {
        on_error(ec);
    }
    bool websocket_text_message_received(const char* d, std::size_t n) override
    {
        return deliver(Opcode::text, d, n);
    }
    bool websocket_binary_message_received(const char* d, std::size_t n) override
    {
        return deliver(Opcode::binary, d, n);
    }
    bool websocket_close_message_received(const char* d, std::size_t n) override
    {
        return deliver(Opcode::close, d, n);
    }
    bool websocket_ping_message_received(const char* d, std::size_t n) override
    {
        return deliver(Opcode::ping, d, n);
    }
    bool websocket_pong_message_received(const char* d, std::size_t n) override
    {
        return deliver(Opcode::pong, d, n);
    }

    // Appends a chunk and completes the waiting read if that now has enough. The handler itself
    // waits for run, which lets a test stop the socket in between.
    void feed(const std::string& chunk)
    {
        input += chunk;
        arrived = input.size();
        try_complete();
    }
    // Ends the input after the bytes already fed: these can still be read, and a read that wants
    // more ends with end_of_input.
    void close_input()
    {
        input_closed = true;
        try_complete();
    }
    void run()
    {
        // Goes on until nothing is queued, including completions that the handlers add by starting
        // new reads and writes. An entry leaves the queue before its call, since the call may
        // append to the queue.
        while (!queue.empty()) {
            auto f = std::move(queue.front());
            queue.pop_front();
            f();
        }
    }

private:
    void on_error(std::error_code ec)
    {
        ++error_calls;
        error = ec;
    }
    bool deliver(Opcode op, const char* d, std::size_t n)
    {
        // Copied at once, because the reader uses its buffer again for later messages.
        deliveries.emplace_back(op, std::string(d, n));
        return !stop_reading_after_delivery;
    }
    // Completes the waiting read if the input allows, by copying the bytes, moving pos and
    // queueing the handler; otherwise leaves it for the next feed or close_input. Starting a read,
    // feeding and closing all come through here, so it does not matter whether the read or its
    // input comes first.
    void try_complete()
    {
        if (!pending)
            return;
        PendingRead& r = *pending;
        std::size_t n = 0;
        std::error_code ec;
        if (r.delim < 0) {
            // A fixed read waits for its full size. Once the input is closed it ends short: 4
            // bytes left for a read of 10 are handed over with end_of_input.
            if (arrived - pos < r.size) {
                if (!input_closed)
                    return;
                n = arrived - pos;
                ec = MiscExtErrors::end_of_input;
            }
            else {
                n = r.size;
            }
            input.copy(r.buffer, n, pos);
            pos += n;
        }
        else {
            // The search runs over the whole input, so a hit counts only inside the part that has
            // arrived and fits the buffer. With a size of 8, a delimiter at pos + 7 gives n = 8,
            // and one at pos + 8 gives delim_not_found after 8 bytes.
            std::size_t avail = std::min(arrived - pos, r.size);
            std::size_t found = input.find(char(r.delim), pos);
            if (found != std::string::npos && found < pos + avail) {
                n = found - pos + 1;
            }
            else if (avail == r.size) {
                n = avail;
                ec = MiscExtErrors::delim_not_found;
            }
            else if (input_closed) {
                n = avail;
                ec = MiscExtErrors::end_of_input;
            }
            else {
                return;
            }
            input.copy(r.buffer, n, pos);
            pos += n;
        }
        // The slot is emptied before the handler is queued, so the handler can start the next read
        // and a further feed cannot complete this one twice.
        ReadWriteHandler h = std::move(r.handler);
        pending.reset();
        queue.push_back([h = std::move(h), ec, n] {
            h(ec, n);
        });
    }
};

// Builds one frame as a server sends it, without a mask by default; a mask makes it a client's
// frame. The opcode goes in unchecked, so tests can also build frames the reader has to refuse.
std::string server_frame(bool fin, int opcode, const std::string& payload, const char* mask = nullptr)
{
    std::string out;
    // The top bit marks the last frame of a message: opcode 2 gives 0x82 with it and 0x02 without.
    out += char((fin ? 0x80 : 0) | opcode);
    std::uint64_t len = payload.size();
    char m = mask ? char(0x80) : 0;
    // Lengths up to 125 fit the second byte. 126 there announces two length bytes and 127 eight,
    // high byte first: 300 becomes 126, 0x01, 0x2C, and 65536 takes the eight-byte form.
    if (len <= 125) {
        out += char(m | char(len));
    }
    else if (len <= 0xFFFF) {
        out += char(m | 126);
        out += char(len >> 8);
        out += char(len & 0xFF);
    }
    else {
        out += char(m | 127);
        for (int i = 7; i >= 0; --i)
            out += char((len >> (8 * i)) & 0xFF);
    }
    if (mask) {
        out.append(mask, 4);
        // Payload byte i is combined with mask byte i % 4, and doing the same again restores it.
        for (std::size_t i = 0; i < payload.size(); ++i)
            out += char(payload[i] ^ mask[i % 4]);
    }
    else {
        out += payload;
    }
    return out;
}

// The key the client sent, from its request.
std::string sent_key(const std::string& request)
{
    // The header name with colon and blank is 19 characters long, and a key of 16 bytes takes 24
    // characters in base64.
    std::size_t pos = request.find("Sec-WebSocket-Key: ");
    return request.substr(pos + 19, 24);
}

std::string upgrade_response(const std::string& request)
{
    // The accept value depends on the key, so the request must be written before the answer can be
    // built. The lower-case header name also checks that names are matched without regard to case.
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nsec-websocket-accept: " +
           tessel::test::websocket_accept_value(sent_key(request)) + "\r\n\r\n";
}

// A socket whose handshake has completed.
struct OpenSocket {
    // Declared before the socket, which is built from it and so has to be destroyed first.
    MemoryConfig config;
    std::unique_ptr<WebSocket> ws = make_websocket(config);

    OpenSocket()
    {
        ws->initiate_client_handshake("/sync", "example.com", "io.tessel.sync.26-30");
        // Lets the request reach config.written, from which the answer takes its key; the second
        // run then handles the answer.
        config.run();
        config.feed(upgrade_response(config.written));
        config.run();
        if (!config.handshake_done)
            throw std::runtime_error("handshake failed");
        config.written.clear();
    }
    void feed(const std::string& bytes)
    {
        config.feed(bytes);
        config.run();
    }
};

TEST(WebSocket, HandshakeRequestKeyAndAcceptCheck)
{
    MemoryConfig config;
    auto ws = make_websocket(config);
    HTTPHeaders extra;
    // Names a header the handshake sets itself, in another case; the checks below want the
    // handshake's value kept and this one dropped.
    extra["upgrade"] = "nonsense";
    extra["User-Agent"] = "tessel-test";
    ws->initiate_client_handshake("/sync", "example.com:9090", "io.tessel.sync.26-30", extra);
    config.run();
    const std::string& req = config.written;
    EXPECT_EQ(req.rfind("GET /sync HTTP/1.1\r\nHost: example.com:9090\r\n", 0), 0u) << req;
    EXPECT_NE(req.find("\r\nUpgrade: websocket\r\n"), std::string::npos);
    EXPECT_EQ(req.find("nonsense"), std::string::npos);
    EXPECT_NE(req.find("\r\nConnection: Upgrade\r\n"), std::string::npos);
    EXPECT_NE(req.find("\r\nSec-WebSocket-Version: 13\r\n"), std::string::npos);
    EXPECT_NE(req.find("\r\nSec-WebSocket-Protocol: io.tessel.sync.26-30\r\n"), std::string::npos);
    EXPECT_NE(req.find("\r\nUser-Agent: tessel-test\r\n"), std::string::npos);
    std::string key = sent_key(req);
    char raw[32];
    std::size_t raw_size = 0;
    auto decoded = base64_decode(tessel::StringData(key.data(), key.size()), raw, sizeof raw);
    ASSERT_TRUE(decoded);
    raw_size = *decoded;
    EXPECT_EQ(raw_size, 16u);
    // The known pair of the protocol's definition.
    EXPECT_EQ(WebSocket::expected_accept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");

    config.feed(upgrade_response(req));
    config.run();
    EXPECT_TRUE(config.handshake_done);
    EXPECT_EQ(config.error_calls, 0);
}

// Feeds one refused answer per case to a fresh socket and expects one error, the given code, and
// headers where the case says so. Statuses with an error of their own are told apart from the rest
// of their class: 404 has one, while 418 falls to the general 4xx error.
TEST(WebSocket, HandshakeRefusals)
{
    struct Case {
        std::string response; // "$ACCEPT" is replaced by the right value
        std::error_code ec;
        bool headers;
    };
    auto accept_case = [](std::string accept_line) {
        return "HTTP/1.1 101 Switching Protocols\r\n" + accept_line + "\r\n";
    };
    std::vector<Case> cases = {
        {accept_case("Sec-WebSocket-Accept: $LOWER\r\n"), Error::bad_response_header_protocol_violation, true},
        {accept_case(""), Error::bad_response_header_protocol_violation, true},
        {"HTTP/1.1 101\r\nSec-WebSocket-Accept: x\r\n\r\n", Error::bad_response_header_protocol_violation, true},
        {"HTTP/1.0 101 Switching Protocols\r\n\r\n", Error::bad_response_invalid_http, false},
        {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nno", MiscExtErrors::end_of_input, false},
        {"HTTP/1.1 200 OK\r\n", MiscExtErrors::end_of_input, false},
    };
    const std::pair<int, Error> statuses[] = {
        {200, Error::bad_response_200_ok},
        {201, Error::bad_response_2xx_successful},
        {206, Error::bad_response_2xx_successful},
        {301, Error::bad_response_301_moved_permanently},
        {302, Error::bad_response_3xx_redirection},
        {400, Error::bad_response_4xx_client_errors},
        {401, Error::bad_response_401_unauthorized},
        {403, Error::bad_response_403_forbidden},
        {404, Error::bad_response_404_not_found},
        {410, Error::bad_response_410_gone},
        {418, Error::bad_response_4xx_client_errors},
        {500, Error::bad_response_500_internal_server_error},
        {501, Error::bad_response_5xx_server_error},
        {502, Error::bad_response_502_bad_gateway},
        {503, Error::bad_response_503_service_unavailable},
        {504, Error::bad_response_504_gateway_timeout},
        {505, Error::bad_response_5xx_server_error},
        {511, Error::bad_response_5xx_server_error},
        {100, Error::bad_response_unexpected_status_code},
    };
    for (auto [status, err] : statuses)
        cases.push_back({"HTTP/1.1 " + std::to_string(status) + " X\r\n\r\n", err, true});
    // A header name in lower case: the refusal's log line prints the
    // response, which stopped the program when its body went unread.
    cases.push_back({"HTTP/1.1 403 Forbidden\r\ncontent-length: 0\r\n\r\n", Error::bad_response_403_forbidden, true});
    cases.push_back({"HTTP/1.1 500 Internal Server Error\r\ncontent-length: 5\r\n\r\noops!",
                     Error::bad_response_500_internal_server_error, true});
    cases.push_back({"HTTP/1.1 101 Switching Protocols\r\nSec-WebSocket-Accept: wrong\r\ncontent-length: 0\r\n\r\n",
                     Error::bad_response_header_protocol_violation, true});
    // Index 4 is the 200 answer with a two-byte body, so an entry inserted ahead of it in the list
    // would shift this change to another case.
    cases[4].ec = Error::bad_response_200_ok; // a complete 200 with its body
    cases[4].headers = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.response);
        MemoryConfig config;
        auto ws = make_websocket(config);
        ws->initiate_client_handshake("/", "h", "p");
        config.run();
        std::string response = c.response;
        std::string accept = tessel::test::websocket_accept_value(sent_key(config.written));
        // Base64 tells upper from lower case, so the lower-cased value must be refused. A value
        // without capitals would stay correct, and an appended x makes it wrong instead.
        std::string lower = accept;
        for (char& ch : lower)
            ch = char(std::tolower(static_cast<unsigned char>(ch)));
        if (auto p = response.find("$LOWER"); p != std::string::npos)
            response.replace(p, 6, lower == accept ? accept + "x" : lower);
        config.feed(response);
        // With the input closed, an answer that is too short ends in end_of_input and does not
        // leave the read waiting.
        config.close_input();
        config.run();
        EXPECT_FALSE(config.handshake_done);
        EXPECT_EQ(config.error_calls, 1);
        EXPECT_EQ(config.error, c.ec) << config.error.message();
        EXPECT_EQ(config.error_headers != nullptr, c.headers);
    }
}

TEST(WebSocket, ReaderRefusals)
{
    const char mask[4] = {1, 2, 3, 4};
    // The literals hold zero bytes, so their sizes are given. The second byte 0x7f is 127 and
    // announces eight length bytes, whose value here is 0x100000000, or 2^32.
    std::string len_2_32 = std::string("\x82\x7f", 2) + std::string("\x00\x00\x00\x01\x00\x00\x00\x00", 8);
    struct Case {
        const char* what;
        std::string bytes;
    };
    // 0xc2 is 0x82 with bit 0x40 added, and 0x92 is 0x82 with bit 0x10. Control frames may carry
    // at most 125 bytes and must come in one piece. A message begun without fin has to go on with
    // opcode 0 until its last frame, and opcode 0 needs such a message to continue.
    const Case cases[] = {
        {"reserved bit 1", std::string("\xc2\x00", 2)},
        {"reserved bit 3", std::string("\x92\x00", 2)},
        {"opcode 3", std::string("\x83\x00", 2)},
        {"opcode 11", std::string("\x8b\x00", 2)},
        {"masked frame to a client", server_frame(true, 2, "abc", mask)},
        {"ping of 126 bytes", server_frame(true, 9, std::string(126, 'p'))},
        {"ping without fin", server_frame(false, 9, "p")},
        {"close without fin", server_frame(false, 8, "")},
        {"continuation without a message", server_frame(true, 0, "x")},
        {"text inside a fragmented message", server_frame(false, 2, "a") + server_frame(true, 1, "b")},
        {"binary inside a fragmented message", server_frame(false, 1, "a") + server_frame(true, 2, "b")},
        {"64-bit length of 2^32", len_2_32},
        {"64-bit length beyond 2^32", std::string("\x82\x7f\x01\x00\x00\x00\x00\x00\x00\x00", 10)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        OpenSocket s;
        s.feed(c.bytes);
        EXPECT_EQ(s.config.error_calls, 1);
        EXPECT_EQ(s.config.error, Error::bad_message);
        EXPECT_EQ(s.config.error.message(), "Ill-formed WebSocket message");
        EXPECT_TRUE(s.config.deliveries.empty());
    }
}

TEST(WebSocket, MessageAndFrameCaps)
{
    // One frame above the cap: refused on its head, before any payload.
    {
        OpenSocket s;
        s.ws->set_max_message_size(1000);
        // A message of exactly the cap passes.
        s.feed(server_frame(true, 2, std::string(1000, 'x')));
        ASSERT_EQ(s.config.deliveries.size(), 1u);
        // Claims 0x7fffffff bytes, about 2 GiB, against a cap of 1000. The small capacity
        // afterwards shows that no room was made for the claim.
        s.feed(std::string("\x82\x7f\x00\x00\x00\x00\x7f\xff\xff\xff", 10));
        EXPECT_EQ(s.config.error, Error::bad_message);
        EXPECT_LE(s.ws->message_buffer_capacity(), 2048u);
    }
    // Fragments that together pass the cap.
    {
        OpenSocket s;
        s.ws->set_max_message_size(1000);
        // 600 and 401 bytes each stay under the cap, but together make 1001.
        s.feed(server_frame(false, 2, std::string(600, 'x')));
        s.feed(server_frame(true, 0, std::string(401, 'y')));
        EXPECT_EQ(s.config.error, Error::bad_message);
        EXPECT_TRUE(s.config.deliveries.empty());
    }
    // The default cap is 256 MiB.
    {
        OpenSocket s;
        // 0x10000001 is 268435457, one byte more than 256 MiB.
        s.feed(std::string("\x82\x7f\x00\x00\x00\x00\x10\x00\x00\x01", 10));
        EXPECT_EQ(s.config.error, Error::bad_message);
    }
}

// The head of an unmasked binary frame announcing `length` bytes.
std::string frame_head(std::uint64_t length, bool fin = true)
{
    // Uses the eight-byte length even for values that fit a shorter form, so a claim of 125 is
    // sent this way too.
    std::string head(1, char(fin ? 0x82 : 0x02));
    head += char(127);
    for (int i = 7; i >= 0; --i)
        head += char((length >> (8 * i)) & 0xFF);
    return head;
}

// What a message buffer may hold once `arrived` payload bytes are in: the
// rest size, or those bytes and one piece ahead of them.
std::size_t room_bound(std::size_t arrived)
{
    // For 3000000 bytes the bound is 6000000, as long as both constants are smaller than that
    // count; with little data in, the constants decide.
    return std::max(FrameReader::s_message_buffer_rest_size,
                    arrived + std::max(FrameReader::s_min_read_piece, arrived));
}

// Fault mended: a head announcing 2^28 bytes made the client allocate and
// zero them before a byte of payload arrived.
TEST(WebSocket, AFrameHeadClaimingAnyLengthCostsOnlyTheBytesThatArrive)
{
    const std::uint64_t claims[] = {std::uint64_t(1) << 28, 0xFFFFFFFFu, 3000000};
    for (std::uint64_t claim : claims) {
        SCOPED_TRACE(claim);
        OpenSocket s;
        // Raised to the largest claim, so that no head is refused for its length.
        s.ws->set_max_message_size(0xFFFFFFFFu);
        s.feed(frame_head(claim));
        EXPECT_LE(s.ws->message_buffer_capacity(), FrameReader::s_message_buffer_rest_size);
        std::string sent;
        std::mt19937_64 random(claim);
        // Sends 3000000 bytes or a little more. The last claim is the one met in full, because a
        // piece is cut to what its claim has left; the other two stay unfinished.
        while (sent.size() < std::min<std::uint64_t>(claim, 3000000)) {
            std::size_t n = std::min<std::size_t>(1 + random() % 200000, std::size_t(claim) - sent.size());
            std::string piece(n, '\0');
            for (char& c : piece)
                c = char(random());
            s.feed(piece);
            sent += piece;
            ASSERT_LE(s.ws->message_buffer_capacity(), room_bound(sent.size())) << sent.size();
        }
        if (sent.size() == claim) {
            ASSERT_EQ(s.config.deliveries.size(), 1u);
            EXPECT_TRUE(s.config.deliveries[0].second == sent);
            continue;
        }
        // The peer goes away in the middle: an error, nothing delivered.
        s.config.close_input();
        s.config.run();
        EXPECT_EQ(s.config.error, MiscExtErrors::end_of_input);
        EXPECT_TRUE(s.config.deliveries.empty());
    }
}

// Frames of a message arrive in pieces of any size; a server's reader unmasks
// each piece from where the previous one ended.
TEST(WebSocket, PayloadReadInPiecesAssemblesAndUnmasks)
{
    std::string payload(300001, '\0');
    for (std::size_t i = 0; i < payload.size(); ++i)
        payload[i] = char(i * 31 + i / 7);
    const char mask[4] = {'\x11', '\x22', '\x33', '\x44'};
    // A client's reader takes unmasked frames and a server's reader masked ones. In the second
    // frame the mask starts again at its first byte.
    for (bool is_client : {true, false}) {
        SCOPED_TRACE(is_client);
        std::string stream = is_client ? server_frame(false, 2, payload.substr(0, 100000)) +
                                             server_frame(true, 0, payload.substr(100000))
                                       : server_frame(false, 2, payload.substr(0, 100000), mask) +
                                             server_frame(true, 0, payload.substr(100000), mask);
        FrameReader reader(is_client);
        std::size_t pos = 0;
        std::string delivered;
        // Drives the reader by hand: step reports an error or a delivery, or else sets the buffer
        // and size that must be filled before the next step. The sizes of the pieces are thus the
        // reader's choice.
        while (delivered.empty()) {
            reader.step();
            ASSERT_FALSE(reader.protocol_error);
            if (reader.delivery_ready) {
                delivered.assign(reader.delivery_buffer, reader.delivery_size);
                break;
            }
            // A request beyond the end of the stream would mean the reader lost count of the frame
            // lengths.
            ASSERT_LE(pos + reader.next_read_size, stream.size());
            stream.copy(reader.next_read_buffer, reader.next_read_size, pos);
            pos += reader.next_read_size;
            ASSERT_LE(reader.message_buffer_capacity(), room_bound(pos));
        }
        EXPECT_EQ(pos, stream.size());
        EXPECT_TRUE(delivered == payload);
    }
}

// Fault mended: each small fragment grew the buffer by its own size alone, and
// a message of a thousand fragments was copied a thousand times.
TEST(WebSocket, AMessageOfManyFragmentsGrowsItsBufferAFewTimes)
{
    OpenSocket s;
    // 2000 fragments of 500 bytes make 1000000 bytes; the first has opcode 2, the rest opcode 0,
    // and number 1999 carries fin.
    std::string stream = server_frame(false, 2, std::string(500, 'a'));
    for (int i = 1; i < 2000; ++i)
        stream += server_frame(i == 1999, 0, std::string(500, char('a' + i % 26)));
    std::size_t growths = 0, capacity = s.ws->message_buffer_capacity();
    for (std::size_t at = 0; at < stream.size(); at += 4096) {
        s.feed(stream.substr(at, 4096));
        // Counting ends with the delivery, since the capacity may then change for another reason.
        if (s.config.deliveries.empty() && s.ws->message_buffer_capacity() != capacity) {
            ++growths;
            capacity = s.ws->message_buffer_capacity();
        }
    }
    ASSERT_EQ(s.config.deliveries.size(), 1u);
    EXPECT_EQ(s.config.deliveries[0].second.size(), 1000000u);
    EXPECT_LE(growths, 12u);
}

// Fault mended: both buffers went back to their rest size after every
// message, so each large message allocated, zeroed and copied its room again
// as it grew, and 1 MiB messages went at a fifth of the speed of 64 KiB ones.
TEST(WebSocket, BuffersKeepTheirRoomFromMessageToMessage)
{
    OpenSocket s;
    std::string payload = tessel::test::fragmented_payload(1 << 20);
    s.feed(server_frame(true, 2, payload));
    // The room left after the first message is the mark that the following messages must not move.
    // The last of them is padded to fill it exactly.
    std::size_t kept = s.ws->message_buffer_capacity();
    EXPECT_GE(kept, payload.size());
    // Larger, smaller and fragmented messages within the room: no growth.
    const std::string messages[] = {
        server_frame(true, 2, payload),
        server_frame(true, 2, "small"),
        server_frame(false, 2, payload.substr(0, 400000)) + server_frame(true, 9, "between") +
            server_frame(true, 0, payload.substr(400000)),
        server_frame(true, 2, payload + std::string(kept - payload.size(), 'k')),
    };
    for (const std::string& stream : messages) {
        for (std::size_t at = 0; at < stream.size(); at += 70000) {
            s.feed(stream.substr(at, 70000));
            ASSERT_EQ(s.ws->message_buffer_capacity(), kept) << at;
        }
    }
    auto& d = s.config.deliveries;
    // One delivery from before the loop and five from it; the ping counts by itself and comes
    // ahead of the message it interrupts.
    ASSERT_EQ(d.size(), 6u);
    EXPECT_TRUE(d[1].second == payload);
    EXPECT_EQ(d[2].second, "small");
    EXPECT_EQ(d[3], std::make_pair(Opcode::ping, std::string("between")));
    EXPECT_TRUE(d[4].second == payload);
    EXPECT_EQ(d[5].second.size(), kept);

    // Room above the kept size is given back once its message is delivered.
    s.ws->set_max_message_size(64 << 20);
    // One byte above the kept size is enough to bring the buffer back to its rest size after
    // delivery.
    std::string large(FrameReader::s_message_buffer_kept_size + 1, 'L');
    s.feed(server_frame(true, 2, large));
    ASSERT_EQ(d.size(), 7u);
    EXPECT_EQ(d[6].second.size(), large.size());
    EXPECT_EQ(s.ws->message_buffer_capacity(), FrameReader::s_message_buffer_rest_size);

    // The write buffer grows once to a large frame and keeps that room.
    s.config.written.clear();
    int done = 0;
    std::size_t write_room = 0;
    for (int i = 0; i < 2; ++i) {
        s.ws->async_write_binary(payload.data(), payload.size(), [&] {
            ++done;
        });
        s.config.run();
        if (i == 0)
            write_room = s.ws->write_buffer_capacity();
        EXPECT_EQ(s.ws->write_buffer_capacity(), write_room);
    }
    EXPECT_GE(write_room, WebSocket::s_max_head_size + payload.size());
    EXPECT_EQ(done, 2);
    const std::string& w = s.config.written;
    // 14 bytes precede the payload: two of head, eight of length and four of mask.
    ASSERT_EQ(w.size(), 2 * (14 + payload.size()));
    for (std::size_t frame = 0; frame < 2; ++frame) {
        const char* f = w.data() + frame * (14 + payload.size());
        // 0xff is the mask bit with 127, and the eight bytes after it hold 0x100000, the payload
        // size of 1 MiB.
        EXPECT_EQ(std::string(f, 10), std::string("\x82\xff\0\0\0\0\0\x10\0\0", 10));
        std::string unmasked(payload.size(), '\0');
        for (std::size_t i = 0; i < payload.size(); ++i)
            unmasked[i] = char(f[14 + i] ^ f[10 + i % 4]);
        EXPECT_TRUE(unmasked == payload) << frame;
    }
}

// Fault mended: a frame above 64 KiB went out in pieces read from the
// caller's buffer after the call had returned, so bytes the caller reused at
// once were sent as they were by then.
TEST(WebSocket, APayloadOverwrittenAfterTheCallGoesOutAsItWas)
{
    OpenSocket s;
    // Makes the transport read the bytes during run, after the payload has been overwritten below.
    s.config.late_write = true;
    for (std::size_t size : {std::size_t(125), std::size_t(65536), std::size_t(65537), std::size_t(300000),
                             std::size_t(1) << 20}) {
        SCOPED_TRACE(size);
        const std::string original = tessel::test::fragmented_payload(size);
        std::string payload = original;
        s.config.written.clear();
        bool done = false;
        s.ws->async_write_binary(payload.data(), payload.size(), [&] {
            done = true;
        });
        std::fill(payload.begin(), payload.end(), 'X');
        s.config.run();
        ASSERT_TRUE(done);
        const std::string& w = s.config.written;
        // Head size without the mask: a payload of 125 gives 2 + 4 + 125 = 131 written bytes, and
        // one of 65536 gives 10 + 4 + 65536.
        std::size_t head = size <= 125 ? 2 : size <= 65535 ? 4 : 10;
        ASSERT_EQ(w.size(), head + 4 + size);
        std::string unmasked(size, '\0');
        for (std::size_t i = 0; i < size; ++i)
            unmasked[i] = char(w[head + 4 + i] ^ w[head + i % 4]);
        EXPECT_TRUE(unmasked == original);
    }
}

TEST(WebSocket, ReaderAssemblesMessagesAndDeliversControlFrames)
{
    OpenSocket s;
    // Control frames may come between the fragments of a message. They are delivered as they
    // arrive, so the ping and the pong precede the message of 3000 bytes.
    s.feed(server_frame(false, 2, std::string(1000, 'a')) + server_frame(true, 9, "between") +
           server_frame(false, 0, std::string(1000, 'b')) + server_frame(true, 10, "pong") +
           server_frame(true, 0, std::string(1000, 'c')));
    auto& d = s.config.deliveries;
    ASSERT_EQ(d.size(), 3u);
    EXPECT_EQ(d[0], std::make_pair(Opcode::ping, std::string("between")));
    EXPECT_EQ(d[1], std::make_pair(Opcode::pong, std::string("pong")));
    EXPECT_EQ(d[2].first, Opcode::binary);
    EXPECT_EQ(d[2].second, std::string(1000, 'a') + std::string(1000, 'b') + std::string(1000, 'c'));
    EXPECT_LE(s.ws->message_buffer_capacity(), room_bound(3000));

    d.clear();
    for (std::size_t size : {0, 1, 125, 126, 65535, 65536, 100000})
        s.feed(server_frame(true, 2, std::string(size, 'z')));
    s.feed(server_frame(true, 1, "text") + server_frame(true, 8, std::string("\x03\xe8", 2)) +
           server_frame(true, 2, "after close"));
    // Seven sizes, the text, the close and one more binary message: a close does not stop the
    // reading by itself, as its callback returned true.
    ASSERT_EQ(d.size(), 10u);
    std::size_t i = 0;
    for (std::size_t size : {0, 1, 125, 126, 65535, 65536, 100000})
        EXPECT_EQ(d[i++].second.size(), size);
    EXPECT_EQ(d[7], std::make_pair(Opcode::text, std::string("text")));
    EXPECT_EQ(d[8].first, Opcode::close);
    EXPECT_EQ(d[9], std::make_pair(Opcode::binary, std::string("after close")));
    EXPECT_LE(s.ws->message_buffer_capacity(), room_bound(100000));
    EXPECT_EQ(s.config.error_calls, 0);

    // A callback that returns false stops reading.
    s.config.stop_reading_after_delivery = true;
    s.feed(server_frame(true, 2, "one") + server_frame(true, 2, "two"));
    // One more than before: the second message is not delivered.
    EXPECT_EQ(d.size(), 11u);
}

TEST(WebSocket, WriterHeadsAndMasks)
{
    OpenSocket s;
    struct Case {
        std::size_t size;
        std::size_t head;
    };
    // Covers both ends of the first two length forms and the start of the third; head counts the
    // bytes before the four mask bytes.
    for (Case c : {Case{0, 2}, Case{125, 2}, Case{126, 4}, Case{65535, 4}, Case{65536, 10}, Case{300000, 10}}) {
        SCOPED_TRACE(c.size);
        std::string payload(c.size, '\0');
        for (std::size_t i = 0; i < c.size; ++i)
            payload[i] = char(i * 7);
        s.config.written.clear();
        bool done = false;
        s.ws->async_write_binary(payload.data(), payload.size(), [&] {
            done = true;
        });
        s.config.run();
        EXPECT_TRUE(done);
        const std::string& w = s.config.written;
        ASSERT_EQ(w.size(), c.head + 4 + c.size);
        EXPECT_EQ(static_cast<unsigned char>(w[0]), 0x82);
        unsigned char b1 = static_cast<unsigned char>(w[1]);
        EXPECT_TRUE(b1 & 0x80);
        // Without the mask bit, the second byte is the length itself up to 125, or 126 and 127 as
        // the marks for two and eight bytes to follow.
        std::uint64_t len = b1 & 0x7F;
        if (c.head == 4)
            len = (std::uint64_t(static_cast<unsigned char>(w[2])) << 8) | static_cast<unsigned char>(w[3]);
        if (c.head == 10) {
            EXPECT_EQ(len, 127u);
            len = 0;
            for (int i = 0; i < 8; ++i)
                len = (len << 8) | static_cast<unsigned char>(w[2 + i]);
        }
        EXPECT_EQ(len, c.size);
        std::string unmasked(c.size, '\0');
        for (std::size_t i = 0; i < c.size; ++i)
            unmasked[i] = char(w[c.head + 4 + i] ^ w[c.head + i % 4]);
        EXPECT_TRUE(unmasked == payload);
    }
    s.config.written.clear();
    s.ws->async_write_frame(false, Opcode::text, "ab", 2, [] {});
    s.config.run();
    EXPECT_EQ(static_cast<unsigned char>(s.config.written[0]), 0x01);
    s.config.written.clear();
    s.ws->async_write_ping("p", 1, [] {});
    s.config.run();
    EXPECT_EQ(static_cast<unsigned char>(s.config.written[0]), 0x89);

    // A failed write is reported once, to the write error handler.
    s.config.write_error = error::connection_reset;
    bool called = false;
    s.ws->async_write_binary("x", 1, [&] {
        called = true;
    });
    s.config.run();
    EXPECT_FALSE(called);
    EXPECT_EQ(s.config.error, error::connection_reset);
    EXPECT_EQ(s.config.error_calls, 1);
}

TEST(WebSocket, StopEndsDeliveries)
{
    {
        OpenSocket s;
        // Goes through config.feed and not OpenSocket::feed, so the read is complete but its
        // handler still queued when stop is called.
        s.config.feed(server_frame(true, 2, "late"));
        s.ws->stop();
        s.config.run();
        EXPECT_TRUE(s.config.deliveries.empty());
        EXPECT_EQ(s.config.error_calls, 0);
    }
    // A successful upgrade answer after `stop` is ignored; errors of the
    // exchange are still reported.
    {
        MemoryConfig config;
        auto ws = make_websocket(config);
        ws->initiate_client_handshake("/", "h", "p");
        config.run();
        ws->stop();
        config.feed(upgrade_response(config.written));
        config.run();
        EXPECT_FALSE(config.handshake_done);
        EXPECT_EQ(config.error_calls, 0);
    }
    {
        MemoryConfig config;
        auto ws = make_websocket(config);
        ws->initiate_client_handshake("/", "h", "p");
        config.run();
        ws->stop();
        config.close_input();
        config.run();
        EXPECT_EQ(config.error, MiscExtErrors::end_of_input);
    }
}

TEST(WebSocket, ErrorCategory)
{
    EXPECT_STREQ(error_category().name(), "tessel::util::websocket::Error");
    // The numbers are written out so that a change in the order of the enumerators shows; 23 has
    // no message of its own.
    EXPECT_EQ(make_error_code(Error(0)).message(), "Bad WebSocket request malformed HTTP");
    EXPECT_EQ(make_error_code(Error(20)).message(), "Bad Websocket response unexpected status code");
    EXPECT_EQ(make_error_code(Error(22)).message(), "Ill-formed WebSocket message");
    EXPECT_EQ(make_error_code(Error(23)).message(), "Unknown error");
}

// Random and mutated upgrade answers and frame streams, in random chunks:
// each input ends in deliveries and at most one error, never a crash, a hang
// or an allocation above the cap.
TEST(WebSocket, FuzzResponsesAndFrames)
{
    // Printed when a limit below is broken, since the streams, chunks and mutations follow from
    // it.
    std::uint64_t seed = tessel::test::random_seed();
    std::mt19937_64 rng(seed);
    auto deadline = tessel::test::fuzz_deadline(1.0);
    const std::uint64_t cap = 1 << 20;
    std::size_t rounds = 0;
    // Gives 0 to n - 1; n must not be 0, because the remainder would be undefined.
    auto pick = [&](std::size_t n) {
        return std::size_t(rng() % n);
    };
    // At least one round runs, even when the time is already used up.
    do {
        ++rounds;
        MemoryConfig config;
        auto ws = make_websocket(config);
        ws->set_max_message_size(cap);
        ws->initiate_client_handshake("/", "h", "p");
        config.run();
        // Header names in any case: the parser must read them as the map
        // holds them, and the printed response must hold together.
        auto any_case = [&](std::string name) {
            for (char& c : name) {
                if (pick(2))
                    c = char(std::isupper(static_cast<unsigned char>(c)) ? std::tolower(c) : std::toupper(c));
            }
            return name;
        };
        std::string stream;
        // About seven rounds in eight get an upgrade answer, and one in eight of those has a
        // flipped bit in its accept value; the rest get a response with a random status from 100
        // to 599.
        if (pick(8) != 0) {
            std::string accept = tessel::test::websocket_accept_value(sent_key(config.written));
            if (pick(8) == 0)
                accept[pick(accept.size())] ^= 1;
            stream = "HTTP/1.1 101 Switching Protocols\r\n" + any_case("Upgrade") + ": websocket\r\n" +
                     any_case("Sec-WebSocket-Accept") + ": " + accept + "\r\n";
            if (pick(4) == 0)
                stream += any_case("Content-Length") + ": 0\r\n";
            stream += "\r\n";
        }
        else {
            stream = "HTTP/1.1 " + std::to_string(100 + pick(500)) + " R\r\n";
            if (pick(2)) {
                // Three in four bodies stay below 100 bytes and the others may reach 9999, after a
                // filler header of up to 8999 bytes.
                std::size_t length = pick(4) ? pick(100) : pick(10000);
                stream += any_case("Content-Length") + ": " + std::to_string(length) + "\r\n" +
                          any_case("X-Filler") + ": " + std::string(pick(9000), 'v') + "\r\n\r\n" +
                          std::string(length, 'b');
            }
            else {
                stream += "\r\n";
            }
        }
        std::size_t frames = pick(12);
        for (std::size_t f = 0; f < frames; ++f) {
            // 3 and 15 are reserved opcodes, drawn for about one frame in four.
            static const int opcodes[] = {0, 1, 2, 8, 9, 10, 3, 15};
            int op = opcodes[pick(8)];
            if (pick(6) == 0) {
                // A head claiming a length at a limit, and a little of it.
                const std::uint64_t claims[] = {125,    126,     127,         65535,       65536,
                                                cap - 1, cap,     cap + 1,     0xFFFFFFFFu, 0x100000000u,
                                                std::uint64_t(1) << 28, std::uint64_t(-1)};
                stream += frame_head(claims[pick(std::size(claims))], pick(2) != 0);
                // Up to 4999 bytes follow: too few for most claims, and at times more than the
                // smallest ones want, so that the surplus is read as further heads.
                stream += std::string(pick(5000), 'c');
                continue;
            }
            std::size_t size = pick(4) == 0 ? pick(70000) : pick(200);
            stream += server_frame(pick(3) != 0, op, std::string(size, char('a' + pick(26))));
        }
        // Mutations: flipped bytes, cut tails, random garbage.
        std::size_t mutations = pick(4);
        // A cut can empty the stream, and pick may not be called with 0.
        for (std::size_t m = 0; m < mutations && !stream.empty(); ++m) {
            switch (pick(3)) {
                case 0:
                    stream[pick(stream.size())] ^= char(1 << pick(8));
                    break;
                case 1:
                    stream.resize(pick(stream.size()));
                    break;
                case 2: {
                    std::string garbage(pick(32), '\0');
                    for (char& c : garbage)
                        c = char(rng());
                    stream.insert(pick(stream.size() + 1), garbage);
                    break;
                }
            }
        }
        std::size_t at = 0;
        while (at < stream.size()) {
            // About half the chunks are 1 to 16 bytes, which splits heads and lengths, and the
            // others 1 to 5000.
            std::size_t n = 1 + pick(pick(2) ? 16 : 5000);
            config.feed(stream.substr(at, n));
            config.run();
            at += n;
            ASSERT_LE(ws->message_buffer_capacity(), cap) << "seed " << seed;
            // at also counts the bytes of the answer before the frames and may pass the end of the
            // stream, which makes the bound a little wider.
            ASSERT_LE(ws->message_buffer_capacity(), room_bound(at)) << "seed " << seed;
        }
        config.close_input();
        config.run();
        ASSERT_LE(config.error_calls, 1) << "seed " << seed;
        ASSERT_TRUE(config.queue.empty());
    } while (std::chrono::steady_clock::now() < deadline);
    std::cout << rounds << " rounds" << std::endl;
}

// Against the echo peer over TCP and TLS.
class WebSocketEcho : public ::testing::TestWithParam<bool> {};

TEST_P(WebSocketEcho, MessagesFragmentsPingsAndClose)
{
    bool tls = GetParam();
    const tessel::test::TestPki& pki = tessel::test::TestPki::get();
    tessel::test::TempDir dir;
    std::string ca_file = dir.path() + "/ca.der";
    // The client gets this file to check the server against in the TLS run; over TCP it is written
    // but not passed.
    pki.ca.write_der(ca_file);
    std::unique_ptr<tessel::test::WebSocketEchoServer> server =
        tls ? std::make_unique<tessel::test::WebSocketEchoServer>(pki.localhost,
                                                                  std::vector<const tessel::test::Credential*>{&pki.ca})
            : std::make_unique<tessel::test::WebSocketEchoServer>();
    network::Service service;
    tessel::test::NetworkWebSocketClient client(service);
    ASSERT_TRUE(client.connect(server->endpoint(), tls ? &ca_file : nullptr));
    client.websocket().initiate_client_handshake("/", "localhost", "io.tessel.sync.26-30");

    // Each step writes one message and waits for one binary message back.
    std::vector<std::string> sent;
    // Twelve sizes around the limits of the length forms and up to 1 MiB; the check further down
    // counts on there being 12 of them ahead of the commands.
    for (std::size_t size : {1, 2, 125, 126, 1023, 1024, 1025, 16384, 65535, 65536, 200000, 1 << 20})
        sent.push_back(tessel::test::fragmented_payload(size + 1).substr(1));
    // The echo peer treats this text and the next two as commands: frag:3000 comes back as a
    // message of 3000 bytes, while ping and close bring control frames and no binary message.
    sent.push_back("frag:3000");
    sent.push_back("ping");
    sent.push_back("close");
    sent.push_back("after close");
    std::vector<std::string> received;
    std::size_t next = 0;
    // Sends the next message, or does nothing after the last one. The binary callback calls it
    // again, so one message is under way at a time. After ping and close the write completion goes
    // on instead, as no binary answer would.
    std::function<void()> send_next = [&] {
        if (next == sent.size())
            return;
        // Refers to the element of sent, which does not change once the service runs, so the
        // completion handler can still use it after this function has returned.
        const std::string& m = sent[next++];
        client.websocket().async_write_binary(m.data(), m.size(), [&] {
            // "ping" and "close" bring no binary message back.
            if (m == "ping" || m == "close")
                send_next();
        });
    };
    client.on_handshake = send_next;
    client.on_binary = [&](const char* data, std::size_t size) {
        received.emplace_back(data, size);
        // The last answer is in: stopping and returning false ends the reading, so that
        // service.run can return.
        if (next == sent.size()) {
            client.websocket().stop();
            return false;
        }
        send_next();
        return true;
    };
    service.run();
    ASSERT_FALSE(client.error) << client.error.message();
    // 16 sent less the two without a binary answer gives 14: twelve echoes, the fragmented message
    // and the last text.
    ASSERT_EQ(received.size(), sent.size() - 2);
    for (std::size_t i = 0; i < 12; ++i)
        EXPECT_TRUE(received[i] == sent[i]) << i;
    EXPECT_TRUE(received[12] == tessel::test::fragmented_payload(3000));
    EXPECT_EQ(received[13], "after close");
    ASSERT_EQ(client.pings.size(), 2u);
    EXPECT_EQ(client.pings[0], "between");
    EXPECT_EQ(client.pings[1], "hello-ping");
    ASSERT_EQ(client.closes.size(), 1u);
    EXPECT_EQ(client.closes[0], std::string("\x03\xe8", 2));
}

INSTANTIATE_TEST_SUITE_P(TcpAndTls, WebSocketEcho, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "Tls" : "Tcp";
                         });

} // namespace
