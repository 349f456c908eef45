/*
 * Writes HTTP/1.1 requests and responses to streams and parses the status line and header lines of
 * received messages. Printing operators and http_request_to_string lead to write_http_request or
 * write_http_response, which emit the start line, the headers, a blank line and then the body. In
 * parsing, a malformed line is logged and reported as false. An accepted header line goes to
 * on_header, and a Content-Length among them also sets m_found_content_length.
 */
#include <tessel/util/http.hpp>

#include <tessel/util/assert.hpp>
#include <tessel/util/error_category.hpp>
#include <tessel/util/terminate.hpp>

#include <charconv>
#include <locale>
#include <ostream>
#include <sstream>

namespace tessel::util {
namespace {

// The texts are listed from the value of HTTPParserError::None upward, so their order has to
// follow that enumeration.
struct HTTPParserErrorTexts : UnknownErrorText {
    static constexpr const char* name = "HTTP Parser Error";
    static constexpr int first = int(HTTPParserError::None);
    static constexpr const char* texts[] = {
        "None", "Content too long", "Header line too long", "Malformed response", "Malformed request",
        "Bad header line",
    };
};

// Compares with fixed characters, so unlike std::isspace the result does not depend on the locale,
// and a negative char is no special case.
bool is_c_space(char c) noexcept
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The result is a view into the caller's characters and lives no longer than they do. Text made up
// of whitespace alone gives an empty view.
std::string_view trim(std::string_view s) noexcept
{
    while (!s.empty() && is_c_space(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && is_c_space(s.back()))
        s.remove_suffix(1);
    return s;
}

// A code without an entry gives an empty string and not an error, so it can still be printed as a
// bare number.
const char* reason_phrase(int code) noexcept
{
    switch (code) {
        case 0: return "Unknown Status";
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non-Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 305: return "Use Proxy";
        case 306: return "Switch Proxy";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 418: return "I'm A Teapot";
        case 421: return "Misdirected Request";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version not supported";
        case 506: return "Variant Also Negotiates";
        case 510: return "Not Extended";
        case 511: return "Network Authentication Required";
    }
    return "";
}

// Works by ranges, so it is wider than the table of phrases: 420 passes though it has no phrase,
// while 102, 226 and 452 are refused. Takes a long so that a parsed number is checked before it
// becomes an HTTPStatus.
bool is_valid_status(long code) noexcept
{
    return code == 100 || code == 101 || (code >= 200 && code <= 206) || (code >= 300 && code <= 308) ||
           (code >= 400 && code <= 451) || (code >= 500 && code <= 511);
}

// `skip` is the Host entry, already written: in any spelling, a second Host
// line would make servers refuse the request.
void write_headers(std::ostream& out, const HTTPHeaders& headers, HTTPHeaders::const_iterator skip)
{
    for (auto it = headers.begin(); it != headers.end(); ++it) {
        if (it == skip)
            continue;
        out << it->first << ": " << trim(it->second) << "\r\n";
    }
}

// A body and a Content-Length header must come together. A body that is present but empty still
// counts as one and needs the header. Only presence is compared here; the number is up to the
// caller.
void check_content_length(const HTTPHeaders& headers, const std::optional<std::string>& body)
{
    bool content_length_exists = headers.find("Content-Length") != headers.end();
    bool body_exists = bool(body);
    TESSEL_ASSERT(content_length_exists == body_exists);
}

} // unnamed namespace

const std::error_category& http_parser_error_category() noexcept
{
    return TableErrorCategory<HTTPParserErrorTexts>::get();
}

// Orders names by their lower-case forms, with a name that is a prefix of another coming first:
// "Host" before "Host-Name". Two names are the same when neither is less than the other. Case
// folding uses the global locale, so that must not change the order while a container sorted this
// way is in use.
bool HeterogeneousCaseInsensitiveCompare::operator()(std::string_view a, std::string_view b) const noexcept
{
    const auto& ctype = std::use_facet<std::ctype<char>>(std::locale());
    std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        // Compared as unsigned, so that bytes above 127 sort after ASCII whether or not char is
        // signed.
        unsigned char x = static_cast<unsigned char>(ctype.tolower(a[i]));
        unsigned char y = static_cast<unsigned char>(ctype.tolower(b[i]));
        if (x != y)
            return x < y;
    }
    return a.size() < b.size();
}

std::ostream& operator<<(std::ostream& out, HTTPMethod method)
{
    // Indexed by the enumerator's value, so the order here must match HTTPMethod.
    static const char* const names[] = {"OPTIONS", "GET", "HEAD", "POST", "PUT", "DELETE", "TRACE", "CONNECT"};
    int i = int(method);
    if (i < 0 || i > 7)
        terminate("Invalid HTTPRequest object.", __FILE__, __LINE__);
    return out << names[i];
}

// Gives the number and phrase as they stand in a status line, such as "404 Not Found". The space
// is written even when the phrase is empty.
std::ostream& operator<<(std::ostream& out, HTTPStatus status)
{
    return out << int(status) << ' ' << reason_phrase(int(status));
}

void write_http_request(std::ostream& out, const HTTPRequest& request)
{
    check_content_length(request.headers, request.body);
    out << request.method << ' ';
    auto host = request.headers.find("Host");
    // CONNECT names a host and port as its target, not a path, so the Host entry is mandatory here
    // and request.path is ignored.
    if (request.method == HTTPMethod::Connect) {
        TESSEL_ASSERT(host != request.headers.end());
        out << host->second;
    }
    else {
        // The request line needs a target, so an empty path is sent as "/".
        out << (request.path.empty() ? std::string_view("/") : std::string_view(request.path));
    }
    out << " HTTP/1.1\r\n";
    // Host goes first, and always.
    out << "Host:";
    // Without an entry the line is a bare "Host:", since HTTP/1.1 requires the field even when it
    // has no value.
    if (host != request.headers.end())
        out << ' ' << host->second;
    out << "\r\n";
    write_headers(out, request.headers, host);
    out << "\r\n";
    if (request.body)
        out << *request.body;
}

void write_http_response(std::ostream& out, const HTTPResponse& response)
{
    check_content_length(response.headers, response.body);
    out << "HTTP/1.1 " << response.status << "\r\n";
    // The end iterator matches no entry, so a response skips none of its headers.
    write_headers(out, response.headers, response.headers.end());
    out << "\r\n";
    if (response.body)
        out << *response.body;
}

std::ostream& operator<<(std::ostream& out, const HTTPRequest& request)
{
    write_http_request(out, request);
    return out;
}

std::ostream& operator<<(std::ostream& out, const HTTPResponse& response)
{
    write_http_response(out, response);
    return out;
}

std::string http_request_to_string(const HTTPRequest& request)
{
    std::ostringstream out;
    write_http_request(out, request);
    return std::move(out).str();
}

// The port is left out only when it is the default of the scheme: 443 is dropped for a secure
// connection, but 80 is then kept and gives "host:80".
std::string write_host_port(bool is_secure, std::string_view host, std::uint_fast16_t port)
{
    std::string out(host);
    if (port != (is_secure ? 443 : 80))
        out += ":" + std::to_string(port);
    return out;
}

// Splits at the first two spaces: "HTTP/1.1 404 Not Found" gives status 404 and reason "Not
// Found". Both outputs are left untouched on failure, and reason also when no text follows the
// code.
bool parse_first_line_of_response(std::string_view line, HTTPStatus& status, std::string& reason, Logger& logger)
{
    line = trim(line);
    std::size_t space = line.find(' ');
    if (space == std::string_view::npos) {
        logger.error("Invalid HTTP response:\n%1", line);
        return false;
    }
    // The match is exact, so a response with HTTP/1.0 is refused too.
    if (line.substr(0, space) != "HTTP/1.1") {
        logger.error("Invalid version in HTTP response:\n%1", line);
        return false;
    }
    std::string_view rest = line.substr(space + 1);
    std::size_t space2 = rest.find(' ');
    // With no second space, space2 is npos and the code takes all of the rest.
    std::string_view code_text = rest.substr(0, space2);
    long code = 0;
    auto [ptr, ec] = std::from_chars(code_text.data(), code_text.data() + code_text.size(), code);
    static_cast<void>(ptr);
    // A doubled space after the version leaves the code text empty, which from_chars reports as an
    // error.
    if (ec != std::errc() || !is_valid_status(code)) {
        logger.error("Invalid status code in HTTP response:\n%1", line);
        return false;
    }
    status = HTTPStatus(code);
    if (space2 != std::string_view::npos)
        reason = std::string(rest.substr(space2 + 1));
    return true;
}

// Works on the first `length` characters of m_read_buffer. The name and value are views into that
// buffer, so they hold only until its contents change.
bool HTTPParserBase::parse_header_line(std::size_t length)
{
    std::string_view line(m_read_buffer.get(), length);
    // Only the first colon separates, so a value may contain more: "Host: a:80" gives the value
    // "a:80".
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
        logger.error("Bad header line in HTTP message:\n%1", line);
        return false;
    }
    std::string_view name = trim(line.substr(0, colon));
    std::string_view value = trim(line.substr(colon + 1));
    if (name.empty()) {
        logger.error("Bad header line in HTTP message:\n%1", line);
        return false;
    }
    // Matched as the header map matches names: a response that carries the
    // header in any spelling also carries the body it announces, which is
    // what its printed form requires.
    HeterogeneousCaseInsensitiveCompare less;
    if (!less(name, "Content-Length") && !less("Content-Length", name)) {
        // An empty value is tolerated with a warning and counts as a length of zero.
        if (value.empty()) {
            logger.warn("Empty Content-Length header in HTTP message:\n%1", line);
            m_found_content_length = 0;
        }
        else {
            std::uint64_t n = 0;
            auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
            // The whole value must be a number: the end check turns down "12abc", and the error
            // code covers a minus sign or a number too large for 64 bits.
            if (ec != std::errc() || ptr != value.data() + value.size()) {
                logger.error("Bad Content-Length header in HTTP message:\n%1", line);
                return false;
            }
            m_found_content_length = n;
        }
    }
    // Comes after the length check, so a bad Content-Length is never passed on, while a good one
    // is reported like other headers.
    on_header(name, value);
    return true;
}

} // namespace tessel::util
