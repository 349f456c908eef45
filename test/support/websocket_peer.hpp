// WebSocket peers for the transport tests and benchmarks: a blocking echo
// server written from the protocol's definition (not from the client's
// classes), one thread per connection, over TCP or TLS; and an event-loop
// client configuration over a socket or a TLS stream.
//
// The echo server answers binary messages with the same bytes, and a few
// commands with something else:
//   "frag:N"  a binary message of N bytes ('a' + i % 26) in three fragments,
//             with a ping "between" after the first;
//   "ping"    a ping "hello-ping";
//   "close"   a close frame (code 1000), then goes on echoing.
// A close frame from the client is answered with a close frame and ends the
// connection.

#ifndef TESSEL_TEST_SUPPORT_WEBSOCKET_PEER_HPP
#define TESSEL_TEST_SUPPORT_WEBSOCKET_PEER_HPP

#include <tessel/util/network_ssl.hpp>
#include <tessel/util/websocket.hpp>

#include <support/loopback.hpp>
#include <support/tls_peer.hpp>

#include <openssl/evp.h>

#include <netinet/tcp.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace tessel::test {

// Blocking transfers of one peer connection; false when the connection ends.
struct PeerIo {
    std::function<bool(char*, std::size_t)> read_exact;
    std::function<bool(const char*, std::size_t)> write_all;
};

inline PeerIo fd_io(int fd)
{
    return PeerIo{[fd](char* buf, std::size_t size) {
                      std::size_t done = 0;
                      while (done < size) {
                          ssize_t n = ::recv(fd, buf + done, size - done, 0);
                          if (n <= 0)
                              return false;
                          done += std::size_t(n);
                      }
                      return true;
                  },
                  [fd](const char* data, std::size_t size) {
                      std::size_t done = 0;
                      while (done < size) {
                          ssize_t n = ::send(fd, data + done, size - done, MSG_NOSIGNAL);
                          if (n <= 0)
                              return false;
                          done += std::size_t(n);
                      }
                      return true;
                  }};
}

// As fd_io, with reads through a buffer that takes whatever has arrived, as
// a server reading frames would: a frame's head, length and payload cost one
// system call, not one each. Only for a connection whose every read goes
// through this one value.
inline PeerIo buffered_fd_io(int fd)
{
    struct Pending {
        std::vector<char> bytes = std::vector<char>(16 * 1024);
        std::size_t begin = 0;
        std::size_t end = 0;
    };
    auto pending = std::make_shared<Pending>();
    PeerIo io = fd_io(fd);
    io.read_exact = [fd, pending](char* buf, std::size_t size) {
        Pending& p = *pending;
        std::size_t done = 0;
        for (;;) {
            std::size_t take = std::min(size - done, p.end - p.begin);
            std::memcpy(buf + done, p.bytes.data() + p.begin, take);
            p.begin += take;
            done += take;
            if (done == size)
                return true;
            // A large read goes straight to its target.
            bool direct = size - done >= p.bytes.size();
            ssize_t n = direct ? ::recv(fd, buf + done, size - done, 0) : ::recv(fd, p.bytes.data(), p.bytes.size(), 0);
            if (n <= 0)
                return false;
            if (direct) {
                done += std::size_t(n);
                if (done == size)
                    return true;
            }
            else {
                p.begin = 0;
                p.end = std::size_t(n);
            }
        }
    };
    return io;
}

inline PeerIo ssl_io(SSL* ssl)
{
    return PeerIo{[ssl](char* buf, std::size_t size) {
                      std::size_t done = 0;
                      while (done < size) {
                          std::size_t n = 0;
                          if (SSL_read_ex(ssl, buf + done, size - done, &n) != 1)
                              return false;
                          done += n;
                      }
                      return true;
                  },
                  [ssl](const char* data, std::size_t size) {
                      std::size_t n = 0;
                      return size == 0 || (SSL_write_ex(ssl, data, size, &n) == 1 && n == size);
                  }};
}

inline void set_no_delay(int fd) noexcept
{
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// The accept value for a key: Base64 of the SHA-1 of the key and the GUID.
inline std::string websocket_accept_value(const std::string& key)
{
    std::string input = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(input.data(), input.size(), digest, &len, EVP_sha1(), nullptr);
    unsigned char out[64];
    int n = EVP_EncodeBlock(out, digest, int(len));
    return std::string(reinterpret_cast<char*>(out), std::size_t(n));
}

// Reads the request head; returns the value of `name` (any case), if any.
inline bool read_request_head(PeerIo& io, std::vector<std::pair<std::string, std::string>>& headers,
                              std::string& request_line)
{
    std::string head;
    char c;
    while (head.size() < 65536) {
        if (!io.read_exact(&c, 1))
            return false;
        head += c;
        if (head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0)
            break;
    }
    std::size_t pos = head.find("\r\n");
    request_line = head.substr(0, pos);
    pos += 2;
    while (pos < head.size()) {
        std::size_t end = head.find("\r\n", pos);
        std::string line = head.substr(pos, end - pos);
        pos = end + 2;
        std::size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        std::string name = line.substr(0, colon);
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(" \t"));
        value.erase(value.find_last_not_of(" \t") + 1);
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char ch) {
            return char(std::tolower(ch));
        });
        headers.emplace_back(name, value);
    }
    return true;
}

inline std::optional<std::string> find_header(const std::vector<std::pair<std::string, std::string>>& headers,
                                              const std::string& lower_name)
{
    for (const auto& h : headers) {
        if (h.first == lower_name)
            return h.second;
    }
    return std::nullopt;
}

// Answers an upgrade request with 101 and the accept value; false when the
// request is not one.
inline bool websocket_server_handshake(PeerIo& io)
{
    std::vector<std::pair<std::string, std::string>> headers;
    std::string request_line;
    if (!read_request_head(io, headers, request_line))
        return false;
    auto key = find_header(headers, "sec-websocket-key");
    if (!key || request_line.rfind("GET ", 0) != 0)
        return false;
    std::string response = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                           "Sec-WebSocket-Accept: " +
                           websocket_accept_value(*key) + "\r\n";
    if (auto protocols = find_header(headers, "sec-websocket-protocol"))
        response += "Sec-WebSocket-Protocol: " + protocols->substr(0, protocols->find(',')) + "\r\n";
    response += "\r\n";
    return io.write_all(response.data(), response.size());
}

struct PeerFrame {
    bool fin;
    int opcode;
    std::string payload;
};

// Reads one frame. A client must mask its frames and a server must not
// (`from_client` says which sent it); the payload comes back unmasked.
inline bool read_frame(PeerIo& io, PeerFrame& frame, bool from_client)
{
    unsigned char head[2];
    if (!io.read_exact(reinterpret_cast<char*>(head), 2))
        return false;
    frame.fin = (head[0] & 0x80) != 0;
    frame.opcode = head[0] & 0x0F;
    if (((head[1] & 0x80) != 0) != from_client)
        return false;
    std::uint64_t len = head[1] & 0x7F;
    if (len == 126 || len == 127) {
        unsigned char ext[8];
        std::size_t n = len == 126 ? 2 : 8;
        if (!io.read_exact(reinterpret_cast<char*>(ext), n))
            return false;
        len = 0;
        for (std::size_t i = 0; i < n; ++i)
            len = (len << 8) | ext[i];
    }
    unsigned char key[4] = {0, 0, 0, 0};
    if (from_client && !io.read_exact(reinterpret_cast<char*>(key), 4))
        return false;
    frame.payload.resize(std::size_t(len));
    if (len > 0 && !io.read_exact(&frame.payload[0], std::size_t(len)))
        return false;
    // A word at a time: the echo must not be what a benchmark of the client
    // measures.
    std::uint64_t word_key = 0;
    for (int i = 0; i < 8; ++i)
        word_key |= std::uint64_t(key[i % 4]) << (8 * i);
    char* p = frame.payload.data();
    std::size_t i = 0;
    for (; i + 8 <= frame.payload.size(); i += 8) {
        std::uint64_t word;
        std::memcpy(&word, p + i, 8);
        word ^= word_key;
        std::memcpy(p + i, &word, 8);
    }
    for (; i < frame.payload.size(); ++i)
        p[i] = char(p[i] ^ key[i % 4]);
    return true;
}

inline bool read_client_frame(PeerIo& io, PeerFrame& frame)
{
    return read_frame(io, frame, true);
}

inline bool read_server_frame(PeerIo& io, PeerFrame& frame)
{
    return read_frame(io, frame, false);
}

// Writes one frame, masked with `mask` as a client does, or unmasked without
// one, as a server does.
inline bool write_frame(PeerIo& io, bool fin, int opcode, const std::string& payload,
                        std::optional<std::uint32_t> mask)
{
    std::string out;
    out += char((fin ? 0x80 : 0) | opcode);
    char mask_bit = mask ? char(0x80) : char(0);
    std::uint64_t len = payload.size();
    if (len <= 125) {
        out += char(mask_bit | char(len));
    }
    else if (len <= 0xFFFF) {
        out += char(mask_bit | 126);
        out += char(len >> 8);
        out += char(len & 0xFF);
    }
    else {
        out += char(mask_bit | 127);
        for (int i = 7; i >= 0; --i)
            out += char((len >> (8 * i)) & 0xFF);
    }
    // A large payload goes out from where it is: a copy of it per echo would
    // weigh on the client's figures; a small one goes with its head, since a
    // frame split over two segments costs its reader a second read.
    if (!mask && payload.size() > 64 * 1024)
        return io.write_all(out.data(), out.size()) && io.write_all(payload.data(), payload.size());
    if (!mask) {
        out += payload;
        return io.write_all(out.data(), out.size());
    }
    char key[4] = {char(*mask >> 24), char(*mask >> 16), char(*mask >> 8), char(*mask)};
    out.append(key, 4);
    for (std::size_t i = 0; i < payload.size(); ++i)
        out += char(payload[i] ^ key[i % 4]);
    return io.write_all(out.data(), out.size());
}

inline bool write_server_frame(PeerIo& io, bool fin, int opcode, const std::string& payload)
{
    return write_frame(io, fin, opcode, payload, std::nullopt);
}

inline bool write_client_frame(PeerIo& io, bool fin, int opcode, const std::string& payload,
                               std::uint32_t mask = 0x12345678)
{
    return write_frame(io, fin, opcode, payload, mask);
}

inline std::string fragmented_payload(std::size_t size)
{
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        s[i] = char('a' + i % 26);
    return s;
}

// The echo server's behaviour on one connection (see the top of the file).
inline void serve_websocket_echo(PeerIo io)
{
    if (!websocket_server_handshake(io))
        return;
    std::string message;
    int message_opcode = 0;
    PeerFrame frame;
    while (read_client_frame(io, frame)) {
        if (frame.opcode == 8) {
            write_server_frame(io, true, 8, frame.payload.substr(0, 2));
            return;
        }
        if (frame.opcode == 9) {
            write_server_frame(io, true, 10, frame.payload);
            continue;
        }
        if (frame.opcode == 10)
            continue;
        if (frame.opcode != 0)
            message_opcode = frame.opcode;
        if (message.empty())
            message.swap(frame.payload);
        else
            message += frame.payload;
        if (!frame.fin)
            continue;
        bool ok = true;
        if (message.rfind("frag:", 0) == 0) {
            std::string payload = fragmented_payload(std::stoul(message.substr(5)));
            std::size_t third = payload.size() / 3;
            ok = write_server_frame(io, false, 2, payload.substr(0, third)) &&
                 write_server_frame(io, true, 9, "between") &&
                 write_server_frame(io, false, 0, payload.substr(third, third)) &&
                 write_server_frame(io, true, 0, payload.substr(2 * third));
        }
        else if (message == "ping") {
            ok = write_server_frame(io, true, 9, "hello-ping");
        }
        else if (message == "close") {
            ok = write_server_frame(io, true, 8, std::string("\x03\xe8", 2));
        }
        else {
            ok = write_server_frame(io, true, message_opcode, message);
        }
        if (!ok)
            return;
        message.clear();
    }
}

// An echo server for one connection, over TCP or (with a credential) TLS.
class WebSocketEchoServer {
public:
    WebSocketEchoServer()
        : m_tcp(std::make_unique<LoopbackListener>())
    {
        m_thread = std::thread([this] {
            Fd fd = m_tcp->accept(10000);
            if (fd.get() != -1) {
                set_no_delay(fd.get());
                serve_websocket_echo(buffered_fd_io(fd.get()));
            }
        });
    }
    WebSocketEchoServer(const Credential& cred, std::vector<const Credential*> chain)
        : m_tls(std::make_unique<TlsServer>(cred, std::move(chain), [](SSL* ssl, int fd) {
            set_no_delay(fd);
            serve_websocket_echo(ssl_io(ssl));
        }))
    {
    }
    ~WebSocketEchoServer()
    {
        if (m_thread.joinable())
            m_thread.join();
    }
    const util::network::Endpoint& endpoint() const noexcept
    {
        return m_tls ? m_tls->endpoint() : m_tcp->endpoint();
    }

private:
    std::unique_ptr<LoopbackListener> m_tcp;
    std::unique_ptr<TlsServer> m_tls;
    std::thread m_thread;
};

class QuietLogger : public util::RootLogger {
public:
    QuietLogger()
        : RootLogger(Level::off)
    {
    }

protected:
    void do_log(Level, std::string) override {}
};

// A WebSocket client on the event loop, over a socket or a TLS stream, that
// records what it receives.
class NetworkWebSocketClient : public util::websocket::Config {
public:
    explicit NetworkWebSocketClient(util::network::Service& service)
        : m_service(service)
        , m_socket(service)
    {
    }
    ~NetworkWebSocketClient()
    {
        m_websocket.reset();
        m_stream.reset();
    }

    // Connects (and shakes hands for TLS with `trust_file`); false on failure.
    bool connect(const util::network::Endpoint& endpoint, const std::string* trust_file = nullptr)
    {
        std::error_code result = util::error::operation_aborted;
        m_socket.async_connect(endpoint, [&](std::error_code ec) {
            result = ec;
        });
        m_service.run();
        if (result)
            return false;
        // Small tail segments must not wait for the peer's delayed
        // acknowledgement, as the sync connection's own socket does not.
        std::error_code ec;
        m_socket.set_option(util::network::SocketBase::Option::no_delay, 1, ec);
        if (trust_file) {
            m_context.use_verify_file(*trust_file, ec);
            m_stream = std::make_unique<util::network::ssl::Stream>(m_socket, m_context,
                                                                   util::network::ssl::HandshakeType::client);
            m_stream->set_verify_mode(util::network::ssl::VerifyMode::peer, ec);
            m_stream->set_host_name("localhost", ec);
            result = util::error::operation_aborted;
            m_stream->async_handshake([&](std::error_code e) {
                result = e;
            });
            m_service.run();
            if (result)
                return false;
        }
        m_websocket = util::websocket::make_websocket(*this);
        return true;
    }

    util::websocket::WebSocket& websocket()
    {
        return *m_websocket;
    }

    util::Logger& websocket_get_logger() noexcept override
    {
        return m_logger;
    }
    std::mt19937_64& websocket_get_random() noexcept override
    {
        return m_random;
    }
    void async_write(const char* data, std::size_t size, ReadWriteHandler handler) override
    {
        if (m_stream)
            m_stream->async_write(data, size, std::move(handler));
        else
            m_socket.async_write(data, size, std::move(handler));
    }
    void async_read(char* buffer, std::size_t size, ReadWriteHandler handler) override
    {
        if (m_stream)
            m_stream->async_read(buffer, size, m_rab, std::move(handler));
        else
            m_socket.async_read(buffer, size, m_rab, std::move(handler));
    }
    void async_read_until(char* buffer, std::size_t size, char delim, ReadWriteHandler handler) override
    {
        if (m_stream)
            m_stream->async_read_until(buffer, size, delim, m_rab, std::move(handler));
        else
            m_socket.async_read_until(buffer, size, delim, m_rab, std::move(handler));
    }

    void websocket_handshake_completion_handler(const util::HTTPHeaders&) override
    {
        handshake_done = true;
        if (on_handshake)
            on_handshake();
    }
    void websocket_read_error_handler(std::error_code ec) override
    {
        error = ec;
    }
    void websocket_write_error_handler(std::error_code ec) override
    {
        error = ec;
    }
    void websocket_handshake_error_handler(std::error_code ec, const util::HTTPHeaders*, const std::string*) override
    {
        error = ec;
    }
    void websocket_protocol_error_handler(std::error_code ec) override
    {
        error = ec;
    }
    bool websocket_binary_message_received(const char* data, std::size_t size) override
    {
        return on_binary ? on_binary(data, size) : true;
    }
    bool websocket_ping_message_received(const char* data, std::size_t size) override
    {
        pings.emplace_back(data, size);
        return true;
    }
    bool websocket_close_message_received(const char* data, std::size_t size) override
    {
        closes.emplace_back(data, size);
        return true;
    }
    bool websocket_pong_message_received(const char* data, std::size_t size) override
    {
        pongs.emplace_back(data, size);
        return true;
    }

    std::function<void()> on_handshake;
    std::function<bool(const char*, std::size_t)> on_binary;
    bool handshake_done = false;
    std::error_code error;
    std::vector<std::string> pings, pongs, closes;

private:
    util::network::Service& m_service;
    util::network::Socket m_socket;
    util::network::ssl::Context m_context;
    std::unique_ptr<util::network::ssl::Stream> m_stream;
    util::network::ReadAheadBuffer m_rab;
    QuietLogger m_logger;
    std::mt19937_64 m_random{12345};
    std::unique_ptr<util::websocket::WebSocket> m_websocket;
};

} // namespace tessel::test

#endif // TESSEL_TEST_SUPPORT_WEBSOCKET_PEER_HPP
