#ifndef TESSEL_UTIL_WEBSOCKET_HPP
#define TESSEL_UTIL_WEBSOCKET_HPP

#include <tessel/util/buffer.hpp>
#include <tessel/util/http.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <system_error>

namespace tessel::util::websocket {

// The category named "tessel::util::websocket::Error". Codes 0 to 4 belong to
// the server side and are never produced here.
enum class Error : int {
    bad_request_malformed_http = 0,
    bad_request_header_upgrade = 1,
    bad_request_header_connection = 2,
    bad_request_header_websocket_version = 3,
    bad_request_header_websocket_key = 4,
    bad_response_invalid_http = 5,
    bad_response_2xx_successful = 6,
    bad_response_200_ok = 7,
    bad_response_3xx_redirection = 8,
    bad_response_301_moved_permanently = 9,
    bad_response_4xx_client_errors = 10,
    bad_response_401_unauthorized = 11,
    bad_response_403_forbidden = 12,
    bad_response_404_not_found = 13,
    bad_response_410_gone = 14,
    bad_response_5xx_server_error = 15,
    bad_response_500_internal_server_error = 16,
    bad_response_502_bad_gateway = 17,
    bad_response_503_service_unavailable = 18,
    bad_response_504_gateway_timeout = 19,
    bad_response_unexpected_status_code = 20,
    bad_response_header_protocol_violation = 21,
    bad_message = 22,
};

} // namespace tessel::util::websocket

namespace std {
template <>
struct is_error_code_enum<tessel::util::websocket::Error> : true_type {};
} // namespace std

namespace tessel::util::websocket {

const std::error_category& error_category() noexcept;
std::error_code make_error_code(Error) noexcept;

enum class Opcode : int {
    continuation = 0,
    text = 1,
    binary = 2,
    close = 8,
    ping = 9,
    pong = 10,
};

// What a WebSocket needs of its user: the transport, a logger, a random
// engine, and the receivers of its events. Transport handlers take
// (std::error_code, bytes transferred) and never run inside the starting call.
class Config {
public:
    using ReadWriteHandler = std::function<void(std::error_code, std::size_t)>;

    virtual ~Config() = default;

    virtual util::Logger& websocket_get_logger() noexcept = 0;
    virtual std::mt19937_64& websocket_get_random() noexcept = 0;

    virtual void async_write(const char* data, std::size_t size, ReadWriteHandler handler) = 0;
    virtual void async_read(char* buffer, std::size_t size, ReadWriteHandler handler) = 0;
    virtual void async_read_until(char* buffer, std::size_t size, char delim, ReadWriteHandler handler) = 0;

    virtual void websocket_handshake_completion_handler(const HTTPHeaders&) = 0;
    virtual void websocket_read_error_handler(std::error_code) = 0;
    virtual void websocket_write_error_handler(std::error_code) = 0;
    virtual void websocket_handshake_error_handler(std::error_code, const HTTPHeaders*, const std::string* body) = 0;
    virtual void websocket_protocol_error_handler(std::error_code) = 0;

    // True to go on reading, false to stop the read loop without an error.
    // The client never answers pings or close frames by itself.
    virtual bool websocket_text_message_received(const char*, std::size_t)
    {
        return true;
    }
    virtual bool websocket_binary_message_received(const char*, std::size_t) = 0;
    virtual bool websocket_close_message_received(const char*, std::size_t)
    {
        return true;
    }
    virtual bool websocket_ping_message_received(const char*, std::size_t)
    {
        return true;
    }
    virtual bool websocket_pong_message_received(const char*, std::size_t) = 0;
};

class WebSocket;

// Reads frames into whole messages and control payloads. The message buffer
// keeps the room it has grown to for the next message, unless a rare large
// message took it above `s_message_buffer_kept_size`.
class FrameReader {
public:
    static constexpr std::size_t s_message_buffer_rest_size = 2048;
    static constexpr std::uint64_t s_default_max_message_size = 256 * 1024 * 1024;
    // The least the message buffer grows by when a data frame needs room.
    static constexpr std::size_t s_min_read_piece = 64 * 1024;
    static constexpr std::size_t s_message_buffer_kept_size = 16 * 1024 * 1024;

    explicit FrameReader(const bool& is_client);

    void reset() noexcept;
    void step();

    // Read for the next step.
    char* next_read_buffer = nullptr;
    std::size_t next_read_size = 0;

    bool protocol_error = false;
    bool delivery_ready = false;
    Opcode delivery_opcode = Opcode::continuation;
    const char* delivery_buffer = nullptr;
    std::size_t delivery_size = 0;

    // Frames and assembled messages above this are refused on their head,
    // before any of their payload is read.
    std::uint64_t max_message_size = s_default_max_message_size;

    std::size_t message_buffer_capacity() const noexcept
    {
        return m_message_buffer.capacity();
    }

private:
    enum class State { init, header, ext_header, payload, delivery };

    void begin_payload();
    void set_data_read_target();
    void reset_message_buffer();

    const bool& m_is_client;
    char m_header[14];
    const char* m_masking_key = nullptr;
    std::uint64_t m_payload_size = 0;
    // Of the frame's payload; a data frame is read in pieces.
    std::uint64_t m_payload_read = 0;
    int m_opcode = 0;
    bool m_fin = false;
    bool m_masked = false;
    unsigned char m_short_length = 0;
    char m_control_buffer[125];
    util::Buffer<char> m_message_buffer;
    int m_message_opcode = 0;
    std::uint64_t m_message_size = 0;
    State m_state = State::init;
};

class WebSocket {
public:
    static constexpr std::size_t s_max_head_size = 14;

    explicit WebSocket(Config&);
    ~WebSocket();

    // Sends the upgrade request; the outcome comes through the configuration.
    void initiate_client_handshake(const std::string& path, const std::string& host, const std::string& protocols,
                                   HTTPHeaders headers = HTTPHeaders());

    // The handler runs once the frame is written; write errors go to the
    // configuration instead. One frame write at a time. The payload is the
    // caller's again when this returns: the whole frame is in the write
    // buffer by then. The buffer keeps the room it has grown to for the next
    // frame, unless a rare large frame took it above the reader's kept size.
    void async_write_frame(bool fin, Opcode opcode, const char* data, std::size_t size, std::function<void()> handler);
    void async_write_binary(const char* data, std::size_t size, std::function<void()> handler)
    {
        async_write_frame(true, Opcode::binary, data, size, std::move(handler));
    }
    void async_write_ping(const char* data, std::size_t size, std::function<void()> handler)
    {
        async_write_frame(true, Opcode::ping, data, size, std::move(handler));
    }

    // No delivery after this; errors of an exchange already in flight are
    // still reported.
    void stop() noexcept;

    void set_max_message_size(std::uint64_t size) noexcept
    {
        m_frame_reader.max_message_size = size;
    }
    std::size_t write_buffer_capacity() const noexcept
    {
        return m_write_buffer.capacity();
    }
    std::size_t message_buffer_capacity() const noexcept
    {
        return m_frame_reader.message_buffer_capacity();
    }

    static std::string expected_accept(const std::string& key);

private:
    void handle_http_response(const HTTPResponse&, std::error_code);
    void frame_reader_loop();
    void handle_read(std::error_code);
    void handle_write(std::error_code);

    Config& m_config;
    util::Logger& m_logger;
    bool m_stopped = false;
    bool m_is_client = false;
    FrameReader m_frame_reader;
    std::unique_ptr<HTTPClient<Config>> m_http_client;
    std::string m_sec_websocket_key;
    std::string m_sec_websocket_accept;
    util::Buffer<char> m_write_buffer;
    std::function<void()> m_write_completion_handler;
};

std::unique_ptr<WebSocket> make_websocket(Config&);

} // namespace tessel::util::websocket

#endif // TESSEL_UTIL_WEBSOCKET_HPP
