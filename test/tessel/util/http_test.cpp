// HTTP messages and the HTTP client, over a scripted in-memory transport.

#include <tessel/util/http.hpp>
#include <tessel/util/misc_ext_errors.hpp>

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <sstream>
#include <string>

using namespace tessel::util;

namespace {

// Keeps messages in memory instead of printing them, so a test can compare their exact text and
// count. The level passed to `do_log` is dropped, and lines from several exchanges pile up in
// order when they share one logger.
class SilentLogger : public RootLogger {
public:
    SilentLogger()
        : RootLogger(Level::all)
    {
    }
    std::vector<std::string> lines;

protected:
    void do_log(Level, std::string message) override
    {
        lines.push_back(std::move(message));
    }
};

// Reads come from `input`; completions are queued and run by `run`, never
// inside the starting call. A set `read_error` ends every read once the input
// is used up.
struct MemoryTransport {
    // A test may append to this between exchanges: `pos` stays where the last read stopped, so the
    // next response is read from the new text.
    std::string input;
    std::size_t pos = 0;
    std::string written;
    // Sampled when a write starts. The bytes still land in `written`, but the handler is told that
    // 0 were sent.
    std::error_code write_error;
    // What a read reports when the input runs out. Tests replace it with operation_aborted to
    // cancel an exchange in the middle of a read.
    std::error_code eof_error = MiscExtErrors::end_of_input;
    std::deque<std::function<void()>> queue;

    void async_write(const char* data, std::size_t size, std::function<void(std::error_code, std::size_t)> h)
    {
        // The bytes are copied before the function returns, so the queued completion doesn't
        // depend on the caller's buffer.
        written.append(data, size);
        std::error_code ec = write_error;
        // Capture by value is needed: the locals and the handler parameter are gone by the time
        // `run` calls this.
        queue.push_back([=] {
            h(ec, ec ? 0 : size);
        });
    }
    void async_read(char* buffer, std::size_t size, std::function<void(std::error_code, std::size_t)> h)
    {
        // A short read still hands over what is left: with "hel" remaining and 5 bytes wanted, 3
        // are copied and the handler gets `eof_error` with n = 3. A read of exactly the remaining
        // bytes succeeds.
        std::size_t n = std::min(size, input.size() - pos);
        input.copy(buffer, n, pos);
        pos += n;
        std::error_code ec = n < size ? eof_error : std::error_code();
        queue.push_back([=] {
            h(ec, n);
        });
    }
    void async_read_until(char* buffer, std::size_t size, char delim,
                          std::function<void(std::error_code, std::size_t)> h)
    {
        std::size_t n = 0;
        std::error_code ec;
        for (;;) {
            // The full buffer is tested before the end of input, so delim_not_found wins when both
            // hold. A delimiter that lands in the last free slot still succeeds, because the loop
            // ends before this test comes round again.
            if (n == size) {
                ec = MiscExtErrors::delim_not_found;
                break;
            }
            if (pos == input.size()) {
                ec = eof_error;
                break;
            }
            // The delimiter is stored and counted too, so n covers the whole line with its line
            // feed.
            char c = input[pos++];
            buffer[n++] = c;
            if (c == delim)
                break;
        }
        queue.push_back([=] {
            h(ec, n);
        });
    }
    void run()
    {
        // Completions may queue further steps, and the loop goes on until none are left, so one
        // call carries an exchange from the write to its handler, along with exchanges started
        // from that handler.
        while (!queue.empty()) {
            // The function is moved out and its slot removed before the call, so it stays alive in
            // `f` while it runs and can add to the queue freely.
            auto f = std::move(queue.front());
            queue.pop_front();
            f();
        }
    }
};

// Outcome of one exchange. `calls` counts handler runs, which lets a test tell a handler that ran
// once from one that was skipped or repeated; the other two members keep their defaults if it
// didn't run.
struct Exchange {
    int calls = 0;
    HTTPResponse response;
    std::error_code ec;
};

// Sends a default request against scripted input and runs it to the end before returning, so
// capturing `result` by reference is sound. A cap of 0 leaves the client's own default in place,
// and a null `log` sends messages to a local logger that is thrown away.
Exchange exchange(const std::string& input, std::size_t max_header_lines = 0, SilentLogger* log = nullptr)
{
    // The logger and transport are declared before the client so that they are destroyed after it.
    SilentLogger own;
    MemoryTransport transport;
    transport.input = input;
    HTTPClient<MemoryTransport> client(transport, log ? *log : own);
    if (max_header_lines)
        client.set_max_header_lines(max_header_lines);
    Exchange result;
    HTTPRequest request;
    client.async_request(request, [&](HTTPResponse response, std::error_code ec) {
        ++result.calls;
        result.response = std::move(response);
        result.ec = ec;
    });
    transport.run();
    return result;
}

TEST(HTTP, StatusLines)
{
    struct Case {
        const char* line;
        bool ok;
        int status;
        const char* reason;
    };
    // The codes 299, 207 and 512 are well formed but still refused, so a number must also be a
    // status the parser accepts. In "451x Odd" the digits end at the x, and the reason is the text
    // after the space. Status and reason in the failing rows are placeholders that are not
    // compared.
    const Case cases[] = {
        {"HTTP/1.1 101 Switching Protocols\r\n", true, 101, "Switching Protocols"},
        {"HTTP/1.1 200\r\n", true, 200, ""},
        {"HTTP/1.1 404 Not Found Here\r\n", true, 404, "Not Found Here"},
        {"HTTP/1.1 451x Odd\r\n", true, 451, "Odd"},
        {"HTTP/1.0 200 OK\r\n", false, 0, ""},
        {"HTTP/1.1 299 X\r\n", false, 0, ""},
        {"HTTP/1.1 207 X\r\n", false, 0, ""},
        {"HTTP/1.1 512 X\r\n", false, 0, ""},
        {"HTTP/1.1 abc\r\n", false, 0, ""},
        {"HTTP/1.1\r\n", false, 0, ""},
        {"garbage\r\n", false, 0, ""},
        {"\r\n", false, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // The added empty line ends the header section, so a good status line makes a complete
        // response without headers.
        Exchange e = exchange(std::string(c.line) + "\r\n");
        EXPECT_EQ(e.calls, 1);
        if (c.ok) {
            EXPECT_FALSE(e.ec);
            EXPECT_EQ(int(e.response.status), c.status);
            EXPECT_EQ(e.response.reason, c.reason);
            // Without a Content-Length the body is absent, which differs from a body that is
            // present and empty.
            EXPECT_FALSE(e.response.body);
        }
        else {
            EXPECT_EQ(e.ec, HTTPParserError::MalformedResponse);
        }
    }
}

TEST(HTTP, HeaderLinesAndContentLength)
{
    struct Case {
        const char* headers;
        // A default error code means success. For `body`, nullopt stands for no body at all and an
        // empty string for one of length zero.
        std::error_code ec;
        std::optional<std::string> body;
    };
    const std::string ok = "HTTP/1.1 200 OK\r\n";
    // An empty Content-Length value counts as zero and gives an empty body. The 8193 rows supply
    // no body bytes, yet expect ContentTooLong and not end_of_input, so the length must be refused
    // before the body is read.
    const Case cases[] = {
        {"A: 1\r\n\r\n", {}, std::nullopt},
        {"Content-Length: 5\r\n\r\nhello", {}, std::string("hello")},
        {"Content-Length:\r\n\r\n", {}, std::string()},
        {"Content-Length: 12x\r\n\r\n", HTTPParserError::BadHeaderLine, std::nullopt},
        {"Content-Length: -1\r\n\r\n", HTTPParserError::BadHeaderLine, std::nullopt},
        {"Content-Length: 99999999999999999999999\r\n\r\n", HTTPParserError::BadHeaderLine, std::nullopt},
        // Names are matched in any case, as the header map matches them.
        {"content-length: 0\r\n\r\n", {}, std::string()},
        {"CONTENT-length: 4\r\n\r\nbody", {}, std::string("body")},
        {"content-length: 20\r\n\r\nshort", MiscExtErrors::end_of_input, std::nullopt},
        {"content-LENGTH: 8193\r\n\r\n", HTTPParserError::ContentTooLong, std::nullopt},
        {"content-length: x\r\n\r\n", HTTPParserError::BadHeaderLine, std::nullopt},
        {"NoColon\r\n\r\n", HTTPParserError::BadHeaderLine, std::nullopt},
        {" : value\r\n\r\n", HTTPParserError::BadHeaderLine, std::nullopt},
        {"Content-Length: 5\r\n\r\nhel", MiscExtErrors::end_of_input, std::nullopt},
        {"A: 1\r\n", MiscExtErrors::end_of_input, std::nullopt},
        {"Content-Length: 8193\r\n\r\n", HTTPParserError::ContentTooLong, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.headers);
        Exchange e = exchange(ok + c.headers);
        EXPECT_EQ(e.calls, 1);
        EXPECT_EQ(e.ec, c.ec) << e.ec.message();
        // A failing row stops here, so its `body` column is not compared.
        if (c.ec)
            continue;
        EXPECT_EQ(e.response.body, c.body);
        // Log lines print the response; a header without its body stopped
        // the program there.
        std::ostringstream printed;
        printed << e.response;
    }
}

TEST(HTTP, LineAndBodyLimits)
{
    const std::string status = "HTTP/1.1 200 OK\r\n";
    // 8192 bytes with the line feed fit; one more does not.
    std::string fits = "X: " + std::string(8192 - 5, 'v') + "\r\n";
    // Three bytes of "X: ", 8187 of value and two of line ending make 8192.
    ASSERT_EQ(fits.size(), 8192u);
    Exchange e = exchange(status + fits + "\r\n");
    EXPECT_FALSE(e.ec);
    EXPECT_EQ(e.response.headers.at("X").size(), 8192u - 5);
    // The extra letter turns the name into "YX" and the line into 8193 bytes. The buffer then
    // fills before the line feed, and the transport's own error reaches the handler.
    e = exchange(status + "Y" + fits + "\r\n");
    EXPECT_EQ(e.ec, MiscExtErrors::delim_not_found);

    std::string body(8192, 'b');
    e = exchange(status + "Content-Length: 8192\r\n\r\n" + body);
    EXPECT_FALSE(e.ec);
    EXPECT_EQ(e.response.body, body);
}

TEST(HTTP, OneEntryPerNameWithItsFirstSpelling)
{
    // The second spelling of X-A replaces the value but keeps the key first stored, so one entry
    // remains with "X-A" and "2". Blanks and tabs around a value are stripped.
    Exchange e = exchange("HTTP/1.1 200 OK\r\nX-A: 1\r\nx-a: 2\r\nB:  spaced \t\r\n\r\n");
    ASSERT_FALSE(e.ec);
    ASSERT_EQ(e.response.headers.size(), 2u);
    // Headers iterate in key order, not arrival order, so B comes before X-A.
    EXPECT_EQ(e.response.headers.begin()->first, "B");
    EXPECT_EQ(e.response.headers.begin()->second, "spaced");
    auto it = e.response.headers.find("X-a");
    ASSERT_NE(it, e.response.headers.end());
    EXPECT_EQ(it->first, "X-A");
    EXPECT_EQ(it->second, "2");
}

TEST(HTTP, HeaderLineCap)
{
    std::string head = "HTTP/1.1 200 OK\r\n";
    for (int i = 0; i < 10; ++i)
        head += "H" + std::to_string(i) + ": v\r\n";
    // Ten header lines pass under a cap of ten, so the empty line that ends them is not counted;
    // an eleventh header is refused.
    EXPECT_FALSE(exchange(head + "\r\n", 10).ec);
    EXPECT_EQ(exchange(head + "H: v\r\n\r\n", 10).ec, HTTPParserError::BadHeaderLine);

    std::string many = "HTTP/1.1 200 OK\r\n";
    for (int i = 0; i < 257; ++i)
        many += "H" + std::to_string(i) + ": v\r\n";
    // No cap is set here, so this checks the client's default, which 257 lines must exceed.
    EXPECT_EQ(exchange(many + "\r\n").ec, HTTPParserError::BadHeaderLine);
}

TEST(HTTP, WritingRequestsAndResponses)
{
    // Host is written first although it was added second, and the others follow in key order, with
    // Accept before User-Agent. Values are trimmed on output.
    HTTPRequest get;
    get.headers["User-Agent"] = "  tessel \t";
    get.headers["Host"] = "example.com";
    get.headers["Accept"] = "*/*";
    std::ostringstream out;
    out << get;
    EXPECT_EQ(out.str(), "GET / HTTP/1.1\r\nHost: example.com\r\nAccept: */*\r\nUser-Agent: tessel\r\n\r\n");

    // A request without a Host header still gets a Host line, with nothing after the colon.
    HTTPRequest no_host;
    no_host.path = "/a?b";
    no_host.method = HTTPMethod::Post;
    no_host.headers["Content-Length"] = "3";
    no_host.body = "xyz";
    // Empties the stream between messages; otherwise the next comparison would include the earlier
    // text as well.
    out.str("");
    out << no_host;
    EXPECT_EQ(out.str(), "POST /a?b HTTP/1.1\r\nHost:\r\nContent-Length: 3\r\n\r\nxyz");

    HTTPRequest connect;
    // CONNECT takes its target from the Host value, so `path` must not show up in the output.
    connect.method = HTTPMethod::Connect;
    connect.path = "/ignored";
    // Any spelling of Host is written once, first.
    connect.headers["host"] = "sync.example:443";
    out.str("");
    out << connect;
    EXPECT_EQ(out.str(), "CONNECT sync.example:443 HTTP/1.1\r\nHost: sync.example:443\r\n\r\n");

    HTTPResponse response;
    response.status = HTTPStatus::SwitchingProtocols;
    // The written text comes from the status code, so this reason must be dropped.
    response.reason = "ignored";
    response.headers["Upgrade"] = "websocket";
    out.str("");
    out << response;
    EXPECT_EQ(out.str(), "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n");
    out.str("");
    // A code without a known text still prints the separating space, hence "299 " before the bar.
    out << HTTPStatus(299) << "|" << HTTPStatus(418);
    EXPECT_EQ(out.str(), "299 |418 I'm A Teapot");

    // The port is left out when it is the default for the flag: 443 with true, 80 with false.
    // Swapping them, as in port 80 with true, makes it appear.
    EXPECT_EQ(write_host_port(true, "h", 443), "h");
    EXPECT_EQ(write_host_port(true, "h", 80), "h:80");
    EXPECT_EQ(write_host_port(false, "h", 80), "h");
    EXPECT_EQ(write_host_port(false, "h", 8080), "h:8080");
}

// Covers the life of an exchange: one at a time per client, no handler call from inside the
// starting call, reuse of the client from within a handler, and what happens on errors and
// cancellation.
TEST(HTTP, ExchangeRules)
{
    SilentLogger logger;
    MemoryTransport transport;
    transport.input = "HTTP/1.1 200 OK\r\n\r\n";
    HTTPClient<MemoryTransport> client(transport, logger);
    int calls = 0;
    HTTPRequest request;
    client.async_request(request, [&](HTTPResponse, std::error_code) {
        ++calls;
    });
    try {
        // The first request is still pending because its completions wait for `run`, so this one
        // must throw and leave the first undisturbed.
        client.async_request(request, [](HTTPResponse, std::error_code) {});
        ADD_FAILURE() << "no exception";
    }
    catch (const std::runtime_error& e) {
        // `rfind` with position 0 tests for a prefix, so the exception may carry more text after
        // the message.
        EXPECT_EQ(std::string(e.what()).rfind("Request already in progress.", 0), 0u);
    }
    EXPECT_EQ(calls, 0);
    transport.run();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(transport.written, "GET / HTTP/1.1\r\nHost:\r\n\r\n");

    // A new request may start from the handler.
    transport.input += "HTTP/1.1 204 No Content\r\n\r\n";
    client.async_request(request, [&](HTTPResponse r, std::error_code ec) {
        EXPECT_FALSE(ec);
        EXPECT_EQ(r.status, HTTPStatus(204));
        // The outer response used up the input, so this request ends with end_of_input. Only this
        // handler adds to `calls`, so reaching 2 shows that the nested exchange finished.
        client.async_request(HTTPRequest(), [&](HTTPResponse, std::error_code ec2) {
            EXPECT_EQ(ec2, MiscExtErrors::end_of_input);
            ++calls;
        });
    });
    transport.run();
    EXPECT_EQ(calls, 2);

    // Transport errors reach the handler unchanged; an aborted step ends the
    // exchange without it.
    for (std::error_code err : {std::error_code(error::connection_reset), std::error_code(error::operation_aborted)}) {
        MemoryTransport t;
        // The input is empty, so a client that went on to read after the failed write would report
        // end_of_input instead of `err`.
        t.write_error = err;
        HTTPClient<MemoryTransport> c(t, logger);
        // The optional separates a handler that was not called from one called with a success
        // code.
        std::optional<std::error_code> got;
        c.async_request(request, [&](HTTPResponse, std::error_code ec) {
            got = ec;
        });
        t.run();
        if (err == error::operation_aborted)
            EXPECT_FALSE(got);
        else
            EXPECT_EQ(got, err);
    }
    {
        MemoryTransport t;
        t.input = "HTTP/1.1 200 OK\r\nA: b\r\n";
        // Here the cancellation comes while header lines are being read, after a good status line
        // and one header, and must silence the handler just as a cancelled write does.
        t.eof_error = error::operation_aborted;
        HTTPClient<MemoryTransport> c(t, logger);
        bool called = false;
        c.async_request(request, [&](HTTPResponse, std::error_code) {
            called = true;
        });
        t.run();
        EXPECT_FALSE(called);
    }
}

TEST(HTTP, ParserErrorCategory)
{
    EXPECT_STREQ(http_parser_error_category().name(), "HTTP Parser Error");
    const char* messages[] = {"None", "Content too long", "Header line too long", "Malformed response",
                              "Malformed request", "Bad header line"};
    // The loop index is cast to the enum, so the order of `messages` must follow the numeric
    // values 0 to 5.
    for (int i = 0; i <= 5; ++i)
        EXPECT_EQ(make_error_code(HTTPParserError(i)).message(), messages[i]);
}

TEST(HTTP, ParsingFailuresAreLogged)
{
    // One logger serves all three exchanges, so each must add exactly one line. The third succeeds
    // with an empty body but is logged all the same.
    SilentLogger logger;
    exchange("HTTP/1.0 200 OK\r\n\r\n", 0, &logger);
    exchange("HTTP/1.1 200 OK\r\nContent-Length: z\r\n\r\n", 0, &logger);
    exchange("HTTP/1.1 200 OK\r\nContent-Length:\r\n\r\n", 0, &logger);
    ASSERT_EQ(logger.lines.size(), 3u);
    // The status line is logged without its line ending, while the two header lines keep theirs.
    EXPECT_EQ(logger.lines[0], "Invalid version in HTTP response:\nHTTP/1.0 200 OK");
    EXPECT_EQ(logger.lines[1], "Bad Content-Length header in HTTP message:\nContent-Length: z\r\n");
    EXPECT_EQ(logger.lines[2], "Empty Content-Length header in HTTP message:\nContent-Length:\r\n");
}

} // namespace
