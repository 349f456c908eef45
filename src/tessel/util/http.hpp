#ifndef TESSEL_UTIL_HTTP_HPP
#define TESSEL_UTIL_HTTP_HPP

#include <tessel/util/backtrace.hpp>
#include <tessel/util/basic_system_errors.hpp>
#include <tessel/util/logger.hpp>

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace tessel::util {

// The category named "HTTP Parser Error".
enum class HTTPParserError : int {
    None = 0,
    ContentTooLong = 1,
    HeaderLineTooLong = 2,
    MalformedResponse = 3,
    MalformedRequest = 4,
    // A response header line that does not parse, a bad Content-Length, or
    // more header lines than the client accepts.
    BadHeaderLine = 5,
};

} // namespace tessel::util

namespace std {
template <>
struct is_error_code_enum<tessel::util::HTTPParserError> : true_type {};
} // namespace std

namespace tessel::util {

const std::error_category& http_parser_error_category() noexcept;

inline std::error_code make_error_code(HTTPParserError value) noexcept
{
    return std::error_code(int(value), http_parser_error_category());
}

enum class HTTPMethod : std::int32_t {
    Options = 0,
    Get = 1,
    Head = 2,
    Post = 3,
    Put = 4,
    Delete = 5,
    Trace = 6,
    Connect = 7,
};

// A status code; 0 is unknown.
enum class HTTPStatus : std::int32_t {
    Unknown = 0,
    SwitchingProtocols = 101,
    Ok = 200,
    BadRequest = 400,
    Unauthorized = 401,
    Forbidden = 403,
    NotFound = 404,
    InternalServerError = 500,
};

// Header names compare without regard to case (the global locale's lower
// case); lookups take views, so a C string builds no string.
struct HeterogeneousCaseInsensitiveCompare {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const noexcept;
};

// One entry per name in any case; the key keeps its first spelling.
using HTTPHeaders = std::map<std::string, std::string, HeterogeneousCaseInsensitiveCompare>;

struct HTTPRequest {
    HTTPMethod method = HTTPMethod::Get;
    HTTPHeaders headers;
    std::string path;
    std::optional<std::string> body;
};

struct HTTPResponse {
    HTTPStatus status = HTTPStatus::Unknown;
    std::string reason;
    HTTPHeaders headers;
    std::optional<std::string> body;
};

// The wire form, also the printed form in log lines.
std::ostream& operator<<(std::ostream&, HTTPMethod);
std::ostream& operator<<(std::ostream&, HTTPStatus);
std::ostream& operator<<(std::ostream&, const HTTPRequest&);
std::ostream& operator<<(std::ostream&, const HTTPResponse&);
void write_http_request(std::ostream&, const HTTPRequest&);
void write_http_response(std::ostream&, const HTTPResponse&);

// The Host header's value: the host alone on the scheme's default port.
std::string write_host_port(bool is_secure, std::string_view host, std::uint_fast16_t port);

bool parse_first_line_of_response(std::string_view line, HTTPStatus& status, std::string& reason, Logger& logger);

// The reading steps shared by HTTP clients: bounded lines and body in one
// buffer, and the header-line parser.
class HTTPParserBase {
public:
    static constexpr std::size_t s_read_buffer_size = 8192;
    static constexpr std::size_t s_default_max_header_lines = 256;

    explicit HTTPParserBase(Logger& logger)
        : logger(logger)
        , m_read_buffer(new char[s_read_buffer_size]())
    {
    }
    virtual ~HTTPParserBase() = default;

    // Refuses a response with more header lines than this (code 5).
    void set_max_header_lines(std::size_t n) noexcept
    {
        m_max_header_lines = n;
    }

    Logger& logger;

protected:
    // The line of `length` bytes (with its line feed) at the start of the read
    // buffer; false, logged, when it does not parse.
    bool parse_header_line(std::size_t length);

    virtual std::error_code on_first_line(std::string_view line) = 0;
    virtual void on_header(std::string_view name, std::string_view value) = 0;
    virtual void on_body(std::string_view body) = 0;
    virtual void on_complete(std::error_code ec = {}) = 0;

    std::string m_write_buffer;
    const std::unique_ptr<char[]> m_read_buffer;
    std::optional<std::uint64_t> m_found_content_length;
    std::size_t m_max_header_lines = s_default_max_header_lines;
    std::size_t m_num_header_lines = 0;
};

// The transport provides async_write(data, size, handler),
// async_read(buffer, size, handler) and async_read_until(buffer, size, delim,
// handler), each handler taking (std::error_code, std::size_t).
template <class Socket>
class HTTPParser : public HTTPParserBase {
public:
    HTTPParser(Socket& socket, Logger& logger)
        : HTTPParserBase(logger)
        , m_socket(socket)
    {
    }

protected:
    void read_first_line()
    {
        m_socket.async_read_until(m_read_buffer.get(), s_read_buffer_size, '\n',
                                  [this](std::error_code ec, std::size_t n) {
                                      // The client may be gone.
                                      if (ec == error::operation_aborted)
                                          return;
                                      if (ec) {
                                          on_complete(ec);
                                          return;
                                      }
                                      ec = on_first_line(std::string_view(m_read_buffer.get(), n));
                                      if (ec) {
                                          on_complete(ec);
                                          return;
                                      }
                                      m_num_header_lines = 0;
                                      read_headers();
                                  });
    }

    void read_headers()
    {
        m_socket.async_read_until(m_read_buffer.get(), s_read_buffer_size, '\n',
                                  [this](std::error_code ec, std::size_t n) {
                                      if (ec == error::operation_aborted)
                                          return;
                                      if (ec) {
                                          on_complete(ec);
                                          return;
                                      }
                                      if (n <= 2) {
                                          read_body();
                                          return;
                                      }
                                      if (++m_num_header_lines > m_max_header_lines) {
                                          logger.error("Too many header lines in HTTP message");
                                          on_complete(HTTPParserError::BadHeaderLine);
                                          return;
                                      }
                                      if (!parse_header_line(n)) {
                                          on_complete(HTTPParserError::BadHeaderLine);
                                          return;
                                      }
                                      read_headers();
                                  });
    }

    void read_body()
    {
        if (!m_found_content_length) {
            on_complete();
            return;
        }
        if (*m_found_content_length > s_read_buffer_size) {
            on_complete(HTTPParserError::ContentTooLong);
            return;
        }
        m_socket.async_read(m_read_buffer.get(), std::size_t(*m_found_content_length),
                            [this](std::error_code ec, std::size_t n) {
                                if (ec == error::operation_aborted)
                                    return;
                                if (!ec)
                                    on_body(std::string_view(m_read_buffer.get(), n));
                                on_complete(ec);
                            });
    }

    Socket& m_socket;
};

template <class Socket>
class HTTPClient : public HTTPParser<Socket> {
public:
    using Handler = std::function<void(HTTPResponse, std::error_code)>;

    HTTPClient(Socket& socket, Logger& logger)
        : HTTPParser<Socket>(socket, logger)
    {
    }

    // Writes the request and reads one response; the handler runs on the
    // loop thread, never with `operation_aborted` (an aborted exchange ends
    // silently). One exchange at a time.
    void async_request(const HTTPRequest& request, Handler handler)
    {
        if (m_handler)
            throw ExceptionWithBacktrace<std::runtime_error>("Request already in progress.");
        this->m_write_buffer = to_wire(request);
        m_handler = std::move(handler);
        m_response = HTTPResponse();
        this->m_found_content_length.reset();
        this->m_socket.async_write(this->m_write_buffer.data(), this->m_write_buffer.size(),
                                   [this](std::error_code ec, std::size_t) {
                                       if (ec == error::operation_aborted)
                                           return;
                                       if (ec) {
                                           on_complete(ec);
                                           return;
                                       }
                                       this->read_first_line();
                                   });
    }

protected:
    std::error_code on_first_line(std::string_view line) override
    {
        if (!parse_first_line_of_response(line, m_response.status, m_response.reason, this->logger))
            return HTTPParserError::MalformedResponse;
        return {};
    }
    void on_header(std::string_view name, std::string_view value) override
    {
        auto it = m_response.headers.find(name);
        if (it == m_response.headers.end())
            m_response.headers.emplace(std::string(name), std::string(value));
        else
            it->second = std::string(value);
    }
    void on_body(std::string_view body) override
    {
        m_response.body = std::string(body);
    }
    void on_complete(std::error_code ec) override
    {
        Handler handler = std::move(m_handler);
        m_handler = nullptr;
        HTTPResponse response = std::move(m_response);
        m_response = HTTPResponse();
        handler(std::move(response), ec);
    }

private:
    static std::string to_wire(const HTTPRequest&);

    Handler m_handler;
    HTTPResponse m_response;
};

std::string http_request_to_string(const HTTPRequest&);

template <class Socket>
std::string HTTPClient<Socket>::to_wire(const HTTPRequest& request)
{
    return http_request_to_string(request);
}

} // namespace tessel::util

#endif // TESSEL_UTIL_HTTP_HPP
