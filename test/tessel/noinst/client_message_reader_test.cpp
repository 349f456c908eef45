/*
 * Tests how the client reads server messages, from the head line to the changesets and
 * substitutions in a body, and how it refuses a malformed one. The table test and the first fuzz
 * test use a bound client: a setup DOWNLOAD stores known progress, a message is delivered, and the
 * resulting disconnect report is checked. The other fuzz test and the group key test call the
 * parser directly, so they see its error code and log lines without a connection. The message
 * builders and the fuzz seeds rest on the same stored progress, so a change to the setup message
 * changes what the others mean.
 */
#include "client_test_support.hpp"

#include <tessel/noinst/client_message_reader.hpp>

#include <tessel/noinst/compression.hpp>
#include <tessel/util/hex_dump.hpp>
#include <tessel/util/integer_codec.hpp>

#include <support/fuzz_budget.hpp>
#include <support/random_seed.hpp>

#include <algorithm>
#include <iterator>
#include <random>

using namespace tessel;
using namespace tessel::test;

namespace {

std::string compress(const std::string& bytes)
{
    // The returned n, not out.size(), is taken as the length of the compressed stream.
    _impl::compression::CompressMemoryArena arena;
    std::vector<char> out;
    std::size_t n = _impl::compression::allocate_and_compress(arena, bytes.data(), bytes.size(), out);
    return std::string(out.data(), n);
}

// A DOWNLOAD for session 1 on top of the progress the fixture stores first:
// download (5, 1), latest (10, 3), upload (1, 4).
std::string download(const std::string& body, const std::string& progress = "6 1 10 3 1 4")
{
    // The last four head fields are the downloadable bytes, the compression flag, the plain body
    // size and the compressed size. With the flag at 0 the plain size frames the body, which
    // starts right after the newline.
    return "download 1 " + progress + " 0 0 " + std::to_string(body.size()) + " 0\n" + body;
}
// The compressed size is taken from the bytes themselves, while the inflated size is the caller's
// to choose. A row can therefore announce 11 or 13 for a 12-byte body and still have a message
// that is framed correctly.
std::string compressed_download(const std::string& compressed, std::uint64_t announced)
{
    return "download 1 6 1 10 3 1 4 0 1 " + std::to_string(announced) + " " + std::to_string(compressed.size()) +
           "\n" + compressed;
}

// It has an empty body, so it moves the progress and brings no changesets. The download() helper
// goes one server version further, from 5 to 6, which leaves room for exactly one new changeset
// version.
const std::string setup_download = "download 1 5 1 10 3 1 4 0 0 0 0\n";

// One message and the outcome expected of it. For an accepted row the test looks only at the
// message and the empty error, so text, fatal and reason are not compared.
struct Row {
    const char* name;
    std::string message;
    // Empty: the message is accepted.
    std::error_code error;
    // A part of the log output, not a whole line, so a row may leave out the tail that depends on
    // the message.
    const char* text;
    // The defaults fit an error that the client itself finds. The rows for connection-level ERROR
    // messages give their own values, since there the server decides whether the client may try
    // again.
    bool fatal = true;
    Reason reason = Reason::sync_protocol_violation;
};

// The progress rows depart from the stored (5, 1), (10, 3), (1, 4). Row 1 lowers the latest
// version from 10 to 9, row 5 puts download version 11 above the latest 10, and row 7 puts the
// download's client version 2 above the upload's 1. Row 2 lowers the upload's client version to 0
// and the download's with it, which row 6 does alone, yet the number expected is 2.
std::vector<Row> rows()
{
    using E = ClientError;
    auto ce = [](E e) {
        return make_error_code(e);
    };
    // Server version 6, last integrated client version 1, a zero, origin file 9 and two sizes, of
    // which the second counts the bytes that follow. The closing space belongs to the header,
    // which makes it 12 bytes long.
    const std::string empty_changeset = "6 1 0 9 0 0 ";
    // The largest unsigned 64-bit value. With a digit appended it no longer fits and is a syntax
    // error; as a changeset size it does fit, and adding the header length to it in 64 bits would
    // wrap round to a small number.
    const std::string huge = "18446744073709551615";
    // The letter x is 78 in hexadecimal, which is what the expected dump of this changeset begins
    // with.
    std::string long_changeset(2000, 'x');
    // In "size past the end" a 12-byte header plus the announced 4 gives 16, but the body has 15
    // bytes. The same fault with server version 0 still expects the size error, so sizes are
    // checked before versions. The triple in a version error is the changeset's version, the one
    // before it and the download's: (5, 5, 6) compares with the stored progress, while (6, 6, 6)
    // compares with the changeset just read.
    return {
        // Heads.
        {"unknown keyword", "foo 1\n", ce(E::unknown_message), "Unknown input message type 'foo 1\n'"},
        {"keyword case", "Download 1\n", ce(E::unknown_message), "Unknown input message type 'Download 1\n'"},
        {"two spaces", "unbound  1\n", ce(E::bad_syntax), "Bad syntax in input message 'unbound  1\n'"},
        {"no newline", "unbound 1", ce(E::bad_syntax), "Bad syntax in input message"},
        {"byte after head", "unbound 1\nX", ce(E::bad_syntax), "Bad syntax in input message"},
        {"space before newline", "unbound 1 \n", ce(E::bad_syntax), "Bad syntax in input message"},
        {"tab separator", "mark\t1 1\n", ce(E::bad_syntax), "Bad syntax in input message"},
        {"plus sign", "mark 1 +1\n", ce(E::bad_syntax), "Bad syntax in input message 'mark 1 +1\n'"},
        {"minus in unsigned", "mark 1 -1\n", ce(E::bad_syntax), "Bad syntax in input message"},
        {"too large for u64", "mark 1 " + huge + "0\n", ce(E::bad_syntax), "Bad syntax in input message"},
        {"minus in unsigned download field", "download 1 -5 1 10 3 1 4 0 0 0 0\n", ce(E::bad_syntax),
         "Bad syntax in input message"},
        {"minus read in signed salt", "download 1 5 1 10 -3 1 4 0 0 0 0\n", ce(E::bad_progress),
         "Bad sync progress received (out of range)"},
        {"version beyond 63 bits", "download 1 5 1 9223372036854775808 3 1 4 0 0 0 0\n", ce(E::bad_progress),
         "Bad sync progress received (out of range)"},
        {"negative downloadable bytes", "download 1 5 1 10 3 1 4 -1 0 0 0\n", ce(E::bad_progress),
         "Bad sync progress received (out of range)"},
        {"try_again 2", "error 201 0 2 1\n", ce(E::bad_syntax), "Bad syntax in input message"},
        {"error text shorter than said", "error 201 5 0 1\nab", ce(E::bad_syntax), "Bad syntax in input message"},
        // Routing.
        {"unknown session (MARK)", "mark 2 1\n", ce(E::bad_session_ident),
         "Bad session identifier (2) in MARK message"},
        {"unknown session (DOWNLOAD)", "download 2 5 1 10 3 1 4 0 0 0 0\n", ce(E::bad_session_ident),
         "Bad session identifier in DOWNLOAD message, session_ident = 2"},
        {"unknown session (ERROR)", "error 201 0 0 8\n", ce(E::bad_session_ident),
         "Bad session identifier in ERROR message, session_ident = 8"},
        {"unknown session (TRANSACT)", "transact 3 0 1 1 1 1 0\n", ce(E::bad_session_ident),
         "Bad session identifier (3) in TRANSACT message"},
        {"unknown session (CLIENT_VERSION)", "client_version 4 1\n", ce(E::bad_session_ident),
         "Bad session identifier in CLIENT_VERSION message, session_ident=4"},
        // Acceptability.
        {"UNBOUND without UNBIND", "unbound 1\n", ce(E::bad_message_order), "Illegal message at this time"},
        {"second IDENT", "ident 1 6 7\n", ce(E::bad_message_order), "Illegal message at this time"},
        {"ALLOC not asked for", "alloc 1 5\n", ce(E::bad_message_order), "Illegal message at this time"},
        {"TRANSACT never asked for", "transact 1 0 1 1 1 1 0\n", ce(E::bad_message_order),
         "Illegal message at this time"},
        {"CLIENT_VERSION", "client_version 1 5\n", ce(E::bad_message_order),
         "Illegal: CLIENT_VERSION message received before CLIENT_VERSION_REQUEST message sent."},
        {"STATE", "state 1 1 1 0 0 0 0\n", ce(E::bad_message_order),
         "Illegal: STATE message received before STATE_REQUEST message sent."},
        // Values.
        {"MARK answered", "mark 1 1\n", {}, ""},
        {"MARK not sent yet", "mark 1 2\n", ce(E::bad_request_ident), "Bad request identifier in MARK message"},
        {"MARK zero", "mark 1 0\n", ce(E::bad_request_ident), "Bad request identifier in MARK message"},
        {"unknown error code", "error 999 0 0 1\n", ce(E::bad_error_code), "Bad error code"},
        {"negative error code", "error -201 0 0 1\n", ce(E::bad_error_code), "Bad error code"},
        {"lowest error code", "error -2147483648 0 0 1\n", ce(E::bad_error_code), "Bad error code"},
        {"session code for connection", "error 201 0 0 0\n", ce(E::bad_error_code),
         "Not a connection-level error code"},
        {"connection code for session", "error 100 3 0 1\nabc", ce(E::bad_error_code),
         "Not a session level error code"},
        {"session ERROR", "error 203 3 0 1\nabc", {}, ""},
        {"connection ERROR, try again", "error 101 4 1 0\nbusy",
         sync::make_error_code(sync::ProtocolError::other_error),
         "Connection closed due to error reported by server: busy (101)", false, Reason::server_said_try_again_later},
        {"connection ERROR, final", "error 105 2 0 0\nno", sync::make_error_code(sync::ProtocolError(105)),
         "Connection closed due to error reported by server: no (105)", true, Reason::server_said_do_not_reconnect},
        {"TRANSACT substitutions cut", "transact 1 0 1 1 1 1 3\n\x01\x02\x80", ce(E::bad_object_id_substitutions),
         "Bad encoded object identifier substitutions in input message 'transact 1 0 1 1 1 1 3\n'"},
        // Progress rules, each refused with its number.
        {"progress 1", "download 1 5 1 9 3 1 4 0 0 0 0\n", ce(E::bad_progress), "Bad sync progress received (1)"},
        {"progress 2", "download 1 5 0 10 3 0 4 0 0 0 0\n", ce(E::bad_progress), "Bad sync progress received (2)"},
        {"progress 3", "download 1 5 1 10 3 1000 4 0 0 0 0\n", ce(E::bad_progress), "Bad sync progress received (3)"},
        {"progress 4", "download 1 4 1 10 3 1 4 0 0 0 0\n", ce(E::bad_progress), "Bad sync progress received (4)"},
        {"progress 5", "download 1 11 1 10 3 1 4 0 0 0 0\n", ce(E::bad_progress), "Bad sync progress received (5)"},
        {"progress 6", "download 1 5 0 10 3 1 4 0 0 0 0\n", ce(E::bad_progress), "Bad sync progress received (6)"},
        {"progress 7", "download 1 5 2 10 3 1 4 0 0 0 0\n", ce(E::bad_progress), "Bad sync progress received (7)"},
        {"progress 8", "download 1 5 1 10 3 1 3 0 0 0 0\n", ce(E::bad_progress), "Bad sync progress received (8)"},
        // Changeset headers.
        {"empty body, compressed size ignored", "download 1 5 1 10 3 1 4 0 0 0 500\n", {}, ""},
        {"one empty changeset", download(empty_changeset), {}, ""},
        {"long changeset", download("6 1 0 9 2000 2000 " + long_changeset), ce(E::bad_changeset),
         "Changeset: 78 78"},
        {"header ends in newline", download("6 1 0 9 0 0\n"), ce(E::bad_changeset_header_syntax),
         "Bad changeset header syntax"},
        {"plus in header", download("+6 1 0 9 0 0 "), ce(E::bad_changeset_header_syntax),
         "Bad changeset header syntax"},
        {"size past the end", download("6 1 0 9 3 4 abc"), ce(E::bad_changeset_size), "Bad changeset size 16 > 15"},
        {"size that would wrap", download("6 1 0 9 3 " + huge + " abc"), ce(E::bad_changeset_size),
         "Bad changeset size 18446744073709551615 > "},
        {"server version 0 first", download("0 0 0 0 3 4 abc"), ce(E::bad_changeset_size), "Bad changeset size"},
        {"server version 0", download("0 0 0 0 0 0 "), ce(E::bad_server_version), "Bad server version=0"},
        {"server version not above", download("5 1 0 9 0 0 "), ce(E::bad_server_version),
         "Bad server version in changeset header (DOWNLOAD) (5, 5, 6)"},
        {"server version twice", download("6 1 0 9 0 0 6 1 0 9 0 0 "), ce(E::bad_server_version),
         "Bad server version in changeset header (DOWNLOAD) (6, 6, 6)"},
        {"server version above download", download("7 1 0 9 0 0 "), ce(E::bad_server_version),
         "Bad server version in changeset header (DOWNLOAD) (7, 5, 6)"},
        {"client version below", download("6 0 0 9 0 0 "), ce(E::bad_client_version),
         "Bad last integrated client version in changeset header (DOWNLOAD) (0, 1, 1)"},
        {"origin zero", download("6 1 0 0 0 0 "), ce(E::bad_origin_file_ident), "Bad origin file identifier"},
        {"origin is this file", download("6 1 0 5 0 0 "), ce(E::bad_origin_file_ident),
         "Bad origin file identifier"},
        {"changeset that does not parse", download("6 1 0 9 3 3 \xff\xff\xff"), ce(E::bad_changeset),
         "Failed to"},
        // Compression.
        {"compressed, accepted", compressed_download(compress(empty_changeset), empty_changeset.size()), {}, ""},
        {"not a zlib stream", compressed_download("garbage!", 12), ce(E::bad_compression), "compression::inflate: "},
        {"inflates to more", compressed_download(compress(empty_changeset), 11), ce(E::bad_compression),
         "compression::inflate: "},
        {"inflates to fewer", compressed_download(compress(empty_changeset), 13), ce(E::bad_compression),
         "compression::inflate: "},
        {"announced beyond any ratio", compressed_download(compress(empty_changeset), 1000000000000ull),
         ce(E::bad_compression), "compression::inflate: "},
    };
}

// GoogleTest builds a new fixture for each test, so log lines and files are not shared between
// tests. Within one test they are, which is why the loops below clear the logger.
class MessageReader : public ::testing::Test {
protected:
    CapturingLogger logger;
    TempDir dir;
};

// Each row gets a bound session with stored progress, then one pushed
// message. A refused message closes with its error, reason and flag, logs
// its text, and leaves the progress as it was; an accepted one is followed
// by an UNBOUND that is refused as out of order, to show the connection
// was still open.
TEST_F(MessageReader, EveryRowClosesWithItsErrorOrIsAccepted)
{
    // Numbers the files, so that every row starts from its own file and not from the progress an
    // earlier row stored.
    int i = 0;
    for (const Row& row : rows()) {
        SCOPED_TRACE(row.name);
        // Without this, a line logged for an earlier row could satisfy the wait or the text check
        // of this one.
        logger.clear();
        std::string path = dir.path("r" + std::to_string(i++) + ".tessel");
        commit_local(path, [](Group& g, sync::TableInfoCache&) {
            sync::create_table(g, "class_T");
        });
        // Declared inside the loop, so the client is destroyed before the next row clears the log
        // and opens another file.
        BoundClient client(logger, path);
        ASSERT_TRUE(client.bind());
        ASSERT_TRUE(client.peer.push(setup_download));
        // The push alone does not show that the message was handled. Waiting for its log line
        // comes first, then the check for version 5 proves the progress was stored; otherwise the
        // comparison at the end could hold between two values that were never set.
        ASSERT_TRUE(logger.wait_for("Received: DOWNLOAD(download_server_version=5"));
        sync::SyncProgress before = client.with_session([](TestSession& s) {
            return s.get_progress();
        });
        ASSERT_EQ(before.download.server_version, 5u);
        ASSERT_TRUE(client.peer.push(row.message));
        if (!row.error) {
            // No UNBIND has been sent, so this draws bad_message_order, as its own row in the
            // table shows. A different error here means that the row's message closed the
            // connection.
            ASSERT_TRUE(client.peer.push("unbound 1\n"));
            DisconnectReport report = client.conn->wait_for_disconnect();
            EXPECT_EQ(report.error, make_error_code(ClientError::bad_message_order));
            continue;
        }
        DisconnectReport report = client.conn->wait_for_disconnect();
        EXPECT_EQ(report.error, row.error) << report.error.message();
        EXPECT_EQ(report.is_fatal, row.fatal);
        EXPECT_EQ(report.reason, row.reason);
        EXPECT_TRUE(logger.contains(row.text)) << row.text;
        // A violation found by the client logs two things: the cause, matched by the row's text,
        // and this general line. For errors the server reports, the row's text already covers the
        // closing line.
        if (row.reason == Reason::sync_protocol_violation) {
            EXPECT_TRUE(logger.contains("Connection closed due to error"));
        }
        // The session can still be asked after the connection has closed, so this reads what the
        // refused message left behind.
        sync::SyncProgress after = client.with_session([](TestSession& s) {
            return s.get_progress();
        });
        EXPECT_EQ(after.download.server_version, before.download.server_version);
        EXPECT_EQ(after.download.last_integrated_client_version, before.download.last_integrated_client_version);
        EXPECT_EQ(after.latest_server_version.version, before.latest_server_version.version);
        EXPECT_EQ(after.upload.client_version, before.upload.client_version);
        EXPECT_EQ(client.loop->num_escaped(), 0u);
    }
}

// A TRANSACT group's key is an unsigned 32-bit integer: every value of that
// width reads, from 2^31 up too, and a sign or a 33rd bit does not.
TEST_F(MessageReader, TransactGroupKeyIsAnUnsigned32BitInteger)
{
    // Builds the group key, a count of 1 and the four numbers of one substitution. The key's type
    // is left open so that the cases can encode a signed or a 64-bit value where the reader
    // expects 32 unsigned bits.
    auto body = [](auto key) {
        char buf[2 * 10];
        // The encoder runs while the constructor's arguments are evaluated, so buf is filled
        // before it is copied. Each encoding is copied out before buf is used again.
        std::string out(buf, util::encode_int(buf, key));
        out += std::string(buf, util::encode_int(buf, std::uint64_t(1)));
        for (std::uint64_t word : {0u, 7u, 0u, 8u})
            out += std::string(buf, util::encode_int(buf, word));
        return out;
    };
    // The cases stand on both sides of each limit. 2^32 needs the 64-bit type to be held at all,
    // and the negative keys are encoded from a signed type so that the sign reaches the reader.
    struct {
        const char* name;
        std::string body;
        bool read;
    } cases[] = {
        {"0", body(std::uint32_t(0)), true},
        {"2^31 - 1", body(std::uint32_t(0x7FFFFFFF)), true},
        {"2^31", body(std::uint32_t(0x80000000)), true},
        {"2^32 - 1", body(std::uint32_t(0xFFFFFFFF)), true},
        {"2^32", body(std::uint64_t(0x100000000)), false},
        {"-1", body(std::int32_t(-1)), false},
        {"-2^31", body(std::int32_t(INT32_MIN)), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string message = "transact 1 1 6 3 0 9 " + std::to_string(c.body.size()) + "\n" + c.body;
        // The parser is given two pointers into message, so message has to stay alive and
        // unchanged until reading is done.
        _impl::HeadParser in(message.data(), message.data() + message.size());
        // This also moves the parser past the keyword; read_transact goes on from there with the
        // head fields.
        ASSERT_EQ(in.read_keyword(), "transact");
        _impl::TransactMessage read;
        logger.clear();
        std::error_code ec = in.read_transact(read, logger);
        if (c.read) {
            EXPECT_FALSE(ec) << ec.message();
            // The count written by body() must come back, which shows that the key was consumed at
            // the right length and did not shift what follows.
            EXPECT_EQ(read.num_substitutions, 1u);
        }
        else {
            EXPECT_EQ(ec, make_error_code(ClientError::bad_object_id_substitutions));
            EXPECT_TRUE(logger.contains("Bad encoded object identifier substitutions in input message"));
        }
    }
}

// Fault mended: the announced inflated size was allocated as given. It is
// held to the client's limit as well as to the format's best ratio.
TEST_F(MessageReader, InflatedSizeAboveTheConfiguredLimitIsRefusedBeforeAllocating)
{
    std::string path = dir.path("a.tessel");
    commit_local(path, [](Group& g, sync::TableInfoCache&) {
        sync::create_table(g, "class_T");
    });
    sync::Client::Config config;
    // One less than the 12 bytes of the body below. The same compressed message, announced
    // truthfully, is accepted in the table under the default limit, so only this setting can be
    // the cause of the refusal.
    config.max_download_body_size = 11;
    BoundClient client(logger, path, config);
    ASSERT_TRUE(client.bind());
    ASSERT_TRUE(client.peer.push(setup_download));
    const std::string body = "6 1 0 9 0 0 ";
    ASSERT_TRUE(client.peer.push(compressed_download(compress(body), body.size())));
    DisconnectReport report = client.conn->wait_for_disconnect();
    EXPECT_EQ(report.error, make_error_code(ClientError::bad_compression));
}

TEST_F(MessageReader, ServerErrorForTheConnectionWaitsFromTheErrorNotTheAttempt)
{
    std::string path = dir.path("a.tessel");
    BoundClient client(logger, path);
    ASSERT_TRUE(client.bind());
    ASSERT_TRUE(client.peer.push("error 101 0 1 0\n"));
    client.conn->wait_for_disconnect();
    ASSERT_TRUE(logger.wait_for("Allowing reconnection in "));
    // Skips the four characters of " in " and reads the number behind them; atoll stops at the
    // first character that is not a digit. The wait above ensures that the line is there to be
    // found.
    long long delay = std::atoll(logger.find("Allowing reconnection in ").c_str() +
                                 logger.find("Allowing reconnection in ").find(" in ") + 4);
    EXPECT_GE(delay, 224000);
    EXPECT_LE(delay, 300000);
}

} // unnamed namespace

// --- Fuzz: mutated server messages straight into the reader ---

namespace fuzz {

// Works on its own copy of the message and applies one to three changes, each to the result of the
// one before. All choices come from the generator passed in, so the same generator state gives the
// same mutation.
std::string mutate(std::mt19937_64& random, std::string message)
{
    // Numbers at and just past the limits of the integer types: 2^64 - 1, 2^64, 2^63, one below
    // -2^63, and 2^32. The space, the newline and the empty string change the number of fields
    // instead of a value.
    static const char* const fields[] = {"0", "1", "-1", "+1", "18446744073709551615", "18446744073709551616",
                                         "9223372036854775808", "-9223372036854775809", "4294967296", " ", "\n", ""};
    int rounds = 1 + int(random() % 3);
    for (int r = 0; r < rounds; ++r) {
        std::size_t size = message.size();
        // An earlier round may have emptied the message, and a remainder by zero is undefined.
        // Position 0 remains valid for the insert, erase and resize below.
        std::size_t pos = size ? std::size_t(random() % size) : 0;
        switch (random() % 7) {
            case 0: // flip a byte
                if (size)
                    message[pos] = char(message[pos] ^ char(1 << (random() % 8)));
                break;
            case 1: // a random byte
                message.insert(message.begin() + std::ptrdiff_t(pos), char(random() % 256));
                break;
            case 2: // drop a run
                // Drops up to three bytes; erase stops at the end of the string by itself.
                message.erase(pos, std::size_t(random() % 4));
                break;
            case 3: { // replace a number with an extreme one
                // The search starts at pos, which may lie inside a number, and then only its tail
                // is replaced: in 1234 with pos at the 3, just 34 goes. From position 5, "mark 1
                // 1\n" can become "mark -1 1\n".
                std::size_t begin = message.find_first_of("0123456789", pos);
                if (begin == std::string::npos)
                    break;
                std::size_t end = message.find_first_not_of("0123456789", begin);
                // A number that runs to the end of the message has no end position, so the message
                // size stands in for it.
                message.replace(begin, (end == std::string::npos ? message.size() : end) - begin,
                                fields[random() % std::size(fields)]);
                break;
            }
            case 4: // truncate
                // pos is below the size of any message that is not empty, so this shortens it by
                // at least one byte.
                message.resize(pos);
                break;
            case 5: // append bytes
                // The count, zero to seven, is drawn once when the loop starts, and each byte is
                // drawn separately.
                for (int i = int(random() % 8); i > 0; --i)
                    message += char(random() % 256);
                break;
            case 6: { // a small digit change, which often stays well formed
                std::size_t digit = message.find_first_of("0123456789", pos);
                if (digit != std::string::npos)
                    message[digit] = char('0' + random() % 10);
                break;
            }
        }
    }
    return message;
}

// The changeset of one object made in another file (identity 9), as that
// file would upload it.
std::string real_changeset(const std::string& path)
{
    CapturingLogger logger(util::Logger::Level::off);
    ClientFileAccessCache cache(1, true, logger);
    {
        ClientFileAccessCache::Slot slot(cache, path);
        slot.access();
        // The identity is set before the commit so that the new object belongs to file 9. That is
        // also the origin named in the seeds' changeset headers, and it differs from the bound
        // client's own 5, which the table shows to be refused as an origin.
        slot.get_history().set_client_file_ident({9, 99}, true);
    }
    sync::version_type version = commit_local(path, [](Group& g, sync::TableInfoCache& c) {
        TableRef t = sync::create_table(g, "class_T");
        t->add_column(type_Int, "x");
        t->set_int(1, sync::create_object(c, *t), 42);
    });
    ClientFileAccessCache::Slot slot(cache, path);
    slot.access();
    sync::UploadCursor cursor;
    std::vector<sync::ClientHistoryBase::UploadChangeset> out;
    sync::version_type locked = 0;
    slot.get_history().find_uploadable_changesets(cursor, version, out, locked);
    // Calling back() on an empty vector is undefined, so finding nothing gives an empty string.
    // The fuzz test on the connection notices that from the size of its last seed.
    return out.empty() ? std::string() : out.back().bytes;
}

std::vector<std::string> seeds(const std::string& real)
{
    const std::string empty_changeset = "6 1 0 9 0 0 ";
    // Both size fields of the header carry the real length, so the seed is consistent before it is
    // mutated.
    const std::string sizes = std::to_string(real.size()) + " " + std::to_string(real.size()) + " ";
    // Two 12-byte headers, which inflate to the 24 bytes announced in the seed below.
    const std::string compressed = compress(empty_changeset + "7 1 0 9 0 0 ");
    // The seed with two real changesets has to stay last, because the connection test measures
    // corpus.back(). The TRANSACT seed has a 23-byte head and a 6-byte body, hence the 29: key 1,
    // count 1, then the four numbers of one substitution.
    return {
        setup_download,
        download(empty_changeset),
        download("6 1 0 9 3 3 abc"),
        compressed_download(compressed, 24),
        "mark 1 1\n",
        "error 203 3 0 1\nabc",
        "error 101 4 1 0\nbusy",
        "unbound 1\n",
        "ident 1 6 7\n",
        std::string("transact 1 0 1 1 1 1 6\n\x01\x01\x02\x03\x04\x05", 29),
        "alloc 1 5\n",
        "client_version 1 5\n",
        "state 1 1 1 0 0 0 3\nabc",
        download("6 1 0 9 " + sizes + real),
        download("6 1 0 9 " + sizes + real + "7 1 0 9 " + sizes + real),
    };
}

} // namespace fuzz

// Every mutated message is accepted or closes the connection with a client
// error (or, for a well-formed connection-level ERROR, the server's code);
// nothing leaves the loop, nothing hangs, and the sanitizer build sees no
// allocation sized from a field that was not checked.
TEST_F(MessageReader, FuzzMutatedMessagesAreAcceptedOrCloseWithAnError)
{
    std::uint64_t seed = random_seed();
    std::mt19937_64 random(seed);
    auto deadline = fuzz_deadline(2.0);
    std::vector<std::string> corpus = fuzz::seeds(fuzz::real_changeset(dir.path("other.tessel")));
    // Without a real changeset the last seed would be a 33-byte head and two 12-byte headers, 57
    // bytes in all. More than 100 therefore shows that the changeset was found.
    ASSERT_GT(corpus.back().size(), 100u);
    std::string path = dir.path("f.tessel");
    commit_local(path, [](Group& g, sync::TableInfoCache&) {
        sync::create_table(g, "class_T");
    });
    util::Logger::Level quiet = util::Logger::Level::off;
    CapturingLogger quiet_logger(quiet);
    BoundClient client(quiet_logger, path);
    ASSERT_TRUE(client.bind());
    ASSERT_TRUE(client.peer.push(setup_download));
    // reports_seen counts the disconnect reports already examined, so that none is skipped or
    // checked twice over the whole run.
    std::size_t closes = 0, messages = 0, reports_seen = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        std::string message = corpus[random() % corpus.size()];
        // One message in four goes in as the seed stands, which keeps the accepted paths and the
        // plain refusals in the mix.
        if (random() % 4 != 0)
            message = fuzz::mutate(random, message);
        ++messages;
        // Hands the message to the connection from the loop, past the peer and the socket. The
        // result is false if the message closed the connection, and also if it was already down,
        // in which case the message is not delivered.
        bool up = client.loop->run([&] {
            if (client.conn->get_state() != Connection::State::connected)
                return false;
            client.conn->receive_message(message.data(), message.size());
            return client.conn->get_state() == Connection::State::connected;
        });
        if (up)
            continue;
        ++closes;
        // Reports are asked for by number, starting at 1, up to the count read when the loop
        // begins. More than one may have come in since the last look.
        for (std::size_t n = client.conn->num_disconnects(); reports_seen < n;) {
            DisconnectReport report = client.conn->wait_for_disconnect(++reports_seen);
            const std::error_category& category = report.error.category();
            ASSERT_TRUE(category == sync::client_error_category() || category == sync::protocol_error_category())
                << report.error << " for " << util::hex_dump(message.data(), message.size());
        }
        // Back at once, bound again, and resumed if the message suspended it.
        client.loop->run([&] {
            // A session-level ERROR, such as the 203 seed, can leave the session suspended. The
            // delay has to be cancelled or the run would spend its time budget waiting.
            if (client.session->is_suspended())
                client.session->cancel_resumption_delay();
            if (client.conn->get_state() == Connection::State::disconnected)
                client.conn->cancel_reconnect_delay();
        });
        // The peer has to accept the new connection and answer its upgrade, in that order, before
        // the connection can report that it is up.
        ASSERT_TRUE(client.peer.accept());
        ASSERT_TRUE(client.peer.answer_upgrade());
        ASSERT_TRUE(client.conn->wait_up());
        // Being connected does not yet mean that the session is ready for messages. This polls
        // until the IDENT has been sent or the session is no longer active, for at most 50000
        // rounds of 100 microseconds, about five seconds, and then carries on either way.
        for (int i = 0; i < 50000 && !client.with_session([](TestSession& s) {
                 return s.ident_sent() || !s.is_active();
             });
             ++i)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    EXPECT_EQ(client.loop->num_escaped(), 0u);
    std::fprintf(stderr, "%zu messages, %zu closes\n", messages, closes);
}

// --- Fuzz: the body readers alone, without a connection ---

using _impl::DownloadMessage;
using _impl::HeadParser;
using _impl::TransactMessage;

namespace fuzz {

// The PONG payload by its rule: decimal digits and a newline, the value at
// most the largest signed 64-bit number.
bool pong_is_well_formed(const std::string& payload, std::int64_t& value)
{
    // At least one digit and the newline are needed. The size is tested first because back() on an
    // empty string is undefined.
    if (payload.size() < 2 || payload.back() != '\n')
        return false;
    std::string digits = payload.substr(0, payload.size() - 1);
    if (!std::all_of(digits.begin(), digits.end(), [](char c) {
            return c >= '0' && c <= '9';
        }))
        return false;
    // Leading zeros do not count towards the length: 0001 leaves 1. For a payload of zeros alone
    // the search finds nothing, and the minimum turns that into an empty string.
    std::string significant = digits.substr(std::min(digits.find_first_not_of('0'), digits.size()));
    const std::string max = "9223372036854775807";
    // Strings of digits with equal length sort as their numbers do, so no conversion is needed
    // that could overflow. A value ending in 808 has the same 19 digits and sorts above the
    // maximum; one with 20 digits fails on length.
    if (significant.size() > max.size() || (significant.size() == max.size() && significant > max))
        return false;
    // std::stoll throws on an empty string, so zero is handled apart. The comparison above has
    // already kept the value in range. value is written only when the payload is well formed.
    value = significant.empty() ? 0 : std::stoll(significant);
    return true;
}

// The line each refusal logs, as the connection logs it before closing.
const char* refusal_text(std::error_code ec)
{
    using E = ClientError;
    // These are the errors expected from the body readers themselves. A version is refused here
    // only for being 0, since comparing it with stored progress needs a session. An error that a
    // reader newly returns has to be added, or the fuzz test fails on it.
    static const std::pair<E, const char*> texts[] = {
        {E::bad_syntax, "Bad syntax in input message '"},
        {E::bad_compression, "compression::inflate: "},
        {E::bad_changeset_header_syntax, "Bad changeset header syntax"},
        {E::bad_changeset_size, "Bad changeset size "},
        {E::bad_server_version, "Bad server version=0"},
        {E::bad_object_id_substitutions, "Bad encoded object identifier substitutions in input message '"},
    };
    for (const auto& [error, text] : texts) {
        if (ec == make_error_code(error))
            return text;
    }
    // No entry means the error is not one a body reader should give; the caller asserts on the
    // null before using the text.
    return nullptr;
}

} // namespace fuzz

// Seeds as they are, then mutated: each DOWNLOAD, TRANSACT and PONG body is
// read or refused with one of the reader's errors and exactly its logged
// line; what is read lies within the message, and a PONG is read exactly
// when its rule says so, with its value.
TEST_F(MessageReader, FuzzBodiesAreReadOrRefusedWithTheConnectionsErrorWithoutAConnection)
{
    std::uint64_t seed = random_seed();
    std::mt19937_64 random(seed);
    auto deadline = fuzz_deadline(1.0);
    std::vector<std::string> corpus = fuzz::seeds(fuzz::real_changeset(dir.path("other.tessel")));
    // Only messages with a body reader of their own are kept. Both prefixes are nine characters
    // with their space, so a longer keyword that merely starts the same way does not match.
    corpus.erase(std::remove_if(corpus.begin(), corpus.end(),
                                [](const std::string& m) {
                                    return m.compare(0, 9, "download ") != 0 && m.compare(0, 9, "transact ") != 0;
                                }),
                 corpus.end());
    // The word pong is a label for this test and is cut off again before reading. The payloads
    // include the largest accepted value and the one above it, signs, spaces, a missing newline
    // and a doubled one.
    for (const char* pong : {"0\n", "1234\n", "0001\n", "9223372036854775807\n", "9223372036854775808\n",
                             "18446744073709551616\n", "-1\n", "+1\n", "1 \n", " 1\n", "1", "\n", "", "1\n\n", "1\r\n"})
        corpus.push_back(std::string("pong ") + pong);
    ASSERT_GT(corpus.size(), 20u);
    // Records at error level only, so the counts below, no line for a body that was read and one
    // for a refusal, are not disturbed by lesser messages.
    CapturingLogger errors(util::Logger::Level::error);
    std::size_t messages = 0, refused = 0;
    // The seeds all run first even if the time is already used up; after them, mutated messages
    // are drawn until the deadline.
    for (std::size_t i = 0; i < corpus.size() || std::chrono::steady_clock::now() < deadline; ++i) {
        std::string message = i < corpus.size() ? corpus[i] : fuzz::mutate(random, corpus[random() % corpus.size()]);
        errors.clear();
        // The message is not changed after this point, so these pointers stay valid for the parser
        // and for the range checks.
        const char* begin = message.data();
        const char* end = begin + message.size();
        std::error_code ec;
        if (message.compare(0, 5, "pong ") == 0) {
            // The payload alone, as the WebSocket gives it.
            std::string payload = message.substr(5);
            // No well-formed payload gives -1, so a reader that reports success without setting
            // the timestamp fails the comparison.
            std::int64_t timestamp = -1, expected = -1;
            ec = HeadParser(payload.data(), payload.data() + payload.size()).read_pong(timestamp, errors);
            bool well_formed = fuzz::pong_is_well_formed(payload, expected);
            // Checked in both directions: refusing a good payload fails just as reading a bad one
            // does.
            ASSERT_EQ(!ec, well_formed) << util::hex_dump(payload.data(), payload.size());
            if (!ec) {
                ASSERT_EQ(timestamp, expected);
            }
        }
        else {
            HeadParser in(begin, end);
            std::string_view keyword = in.read_keyword();
            if (keyword == "download") {
                DownloadMessage read;
                ec = in.read_download(read, std::uint64_t(1) << 20, errors);
                // Null when nothing was inflated. The second range test is then false, and the
                // changeset has to lie within the message itself. The buffer belongs to read, so
                // the changesets must be looked at while read is alive.
                const char* inflated = read.inflated.get();
                for (const auto& changeset : read.changesets) {
                    if (ec)
                        break; // a refused message is dropped whole
                    ASSERT_NE(changeset.remote_version, 0u);
                    BinaryData data = changeset.data.get_first_chunk();
                    bool in_message = data.data() >= begin && data.data() + data.size() <= end;
                    bool in_inflated = inflated && data.data() >= inflated;
                    ASSERT_TRUE(in_message || in_inflated) << util::hex_dump(begin, message.size());
                }
            }
            else if (keyword == "transact") {
                TransactMessage read;
                ec = in.read_transact(read, errors);
                // Each substitution takes at least four bytes.
                if (!ec) {
                    ASSERT_LE(read.num_substitutions * 4, message.size());
                }
            }
            else {
                // Skips the counters as well, so the totals cover only messages that reached a
                // body reader. A label damaged by mutation also ends up here.
                continue; // a mutated keyword is the dispatch's, tested through the connection
            }
        }
        ++messages;
        std::vector<std::string> lines = errors.lines();
        if (!ec) {
            ASSERT_TRUE(lines.empty()) << lines.front();
            continue;
        }
        ++refused;
        const char* text = fuzz::refusal_text(ec);
        // Tested before the text is used: an error that refusal_text does not list gives null, and
        // the failure then shows the error and the message that caused it.
        ASSERT_TRUE(text) << ec << " for " << util::hex_dump(begin, message.size());
        ASSERT_EQ(lines.size(), 1u) << util::hex_dump(begin, message.size());
        ASSERT_NE(lines[0].find(text), std::string::npos) << lines[0];
    }
    // Some bodies must be refused and some must be read, or the run would have shown only one
    // side. The seeds alone provide both, for instance the PONG payloads 0 and -1.
    EXPECT_GT(refused, 0u);
    EXPECT_LT(refused, messages);
    std::fprintf(stderr, "%zu bodies, %zu refused\n", messages, refused);
}
