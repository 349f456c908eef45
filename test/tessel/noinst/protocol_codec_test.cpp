/*
 * Checks the bytes that ClientProtocol writes against text worked out by hand. A message goes into
 * an output buffer and is copied to a string, so a test compares plain strings. Upload messages
 * take two stages: changesets are added to a builder, then the builder writes a head line and the
 * body, whose compression is checked on both sides of 1024 bytes. The last test covers the buffer,
 * which can be reset and filled again.
 */
#include <tessel/noinst/compression.hpp>
#include <tessel/noinst/protocol_codec.hpp>
#include <tessel/group.hpp>
#include <tessel/sync/history.hpp>
#include <tessel/util/logger.hpp>

#include <gtest/gtest.h>

#include <locale>
#include <random>
#include <string>

using namespace tessel;
using namespace tessel::_impl;

namespace {

using Out = ClientProtocol::OutputBuffer;

std::string str(const Out& out)
{
    // The size is passed along because a message may hold zero bytes, as the transact case does; a
    // string made from the pointer alone would stop at the first one.
    return std::string(out.data(), out.size());
}

// Writes one message with `make` into a fresh buffer and returns its bytes.
template <class F>
std::string message(F make)
{
    Out out;
    make(out);
    return str(out);
}

// Gives every field its own number, so that a swapped pair shows. An ident message carries the
// download pair and then the latest server version, 55 12 71 -3; the upload pair 14 50 does not
// appear in it.
sync::SyncProgress progress()
{
    sync::SyncProgress p;
    p.latest_server_version = {71, -3};
    p.download = {55, 12};
    p.upload = {14, 50};
    return p;
}

TEST(ClientProtocol, MessagesByteForByte)
{
    ClientProtocol protocol;
    struct Case {
        const char* name;
        std::string bytes;
        std::string expected;
    };
    const std::string token = "tok\"en";
    // A bind of version 29 prints the first of its two flags, version 30 prints both. A state
    // request of version 27 stops after the fifth number, while version 28 appends 9 0 2 0. The
    // two longest numbers are the largest unsigned and signed 64-bit values, so a narrower
    // conversion would change the text.
    const Case cases[] = {
        {"bind 29", message([&](Out& o) { protocol.make_bind_message(29, o, 7, "/a/b", token, true, false); }),
         std::string("bind 7 4 6 1\n/a/btok\"en")},
        {"bind 30", message([&](Out& o) { protocol.make_bind_message(30, o, 7, "/a/b", token, false, false); }),
         std::string("bind 7 4 6 0 0\n/a/btok\"en")},
        {"bind 30 subserver",
         message([&](Out& o) { protocol.make_bind_message(30, o, 1, "", "", false, true); }),
         std::string("bind 1 0 0 0 1\n")},
        {"refresh", message([&](Out& o) { protocol.make_refresh_message(o, 9, "abc"); }),
         std::string("refresh 9 3\nabc")},
        {"ident", message([&](Out& o) { protocol.make_ident_message(o, 2, 18446744073709551615ull, -5, progress()); }),
         std::string("ident 2 18446744073709551615 -5 55 12 71 -3\n")},
        {"client version request",
         message([&](Out& o) { protocol.make_client_version_request_message(o, 3, 44, 9223372036854775807); }),
         std::string("client_version_request 3 44 9223372036854775807\n")},
        {"state request 27",
         message([&](Out& o) { protocol.make_state_request_message(27, o, 4, 100, -1, 4096, true, 9, 0, 2, 0); }),
         std::string("state_request 4 100 -1 4096 1\n")},
        {"state request 28",
         message([&](Out& o) { protocol.make_state_request_message(28, o, 4, 0, 0, 0, false, 9, 0, 2, 0); }),
         std::string("state_request 4 0 0 0 0 9 0 2 0\n")},
        {"unbind", message([&](Out& o) { protocol.make_unbind_message(o, 5); }), std::string("unbind 5\n")},
        {"mark", message([&](Out& o) { protocol.make_mark_message(o, 5, 17); }), std::string("mark 5 17\n")},
        {"alloc", message([&](Out& o) { protocol.make_alloc_message(o, 6); }), std::string("alloc 6\n")},
        {"transact",
         message([&](Out& o) { protocol.make_transact_message(o, 6, 10, 20, BinaryData("\0x\n", 3)); }),
         std::string("transact 6 10 20 3\n\0x\n", 22)},
        {"ping", message([&](Out& o) { protocol.make_ping(o, 123456789, 42); }), std::string("123456789 42\n")},
        {"ping negative", message([&](Out& o) { protocol.make_ping(o, -1, 0); }), std::string("-1 0\n")},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.bytes, c.expected) << c.name;
}

TEST(ClientProtocol, StateRequestCarriesTheSyncFileVersions)
{
    // What a synchronised file is: the current file format with the client
    // history's layout. Both maxima go out as 0.
    EXPECT_EQ(Group::current_file_format_version, 9);
    EXPECT_EQ(sync::get_client_history_schema_version(), 2);
}

TEST(ClientProtocol, NumbersIgnoreTheProgramsLocale)
{
    // Separates groups of three digits with commas, so a number formatted through this locale
    // would come out as 1,234,567.
    struct Grouping : std::numpunct<char> {
        char do_thousands_sep() const override
        {
            return ',';
        }
        std::string do_grouping() const override
        {
            return "\3";
        }
    };
    // The facet replaces the classic numpunct, and the locale owns and deletes it. The global
    // locale belongs to the whole process, so the previous one is kept and put back before the
    // comparison.
    std::locale previous = std::locale::global(std::locale(std::locale::classic(), new Grouping));
    ClientProtocol protocol;
    std::string bytes = message([&](Out& o) { protocol.make_mark_message(o, 1234567, 7654321); });
    std::locale::global(previous);
    EXPECT_EQ(bytes, "mark 1234567 7654321\n");
}

struct Upload {
    std::string head;
    std::string body;
};

// Cuts at the first newline, so newlines inside the body stay there. The message must have one:
// without it find gives npos, npos + 1 wraps to 0, and head and body would both be the whole
// message.
Upload split(const std::string& message)
{
    auto nl = message.find('\n');
    return {message.substr(0, nl), message.substr(nl + 1)};
}

TEST(ClientProtocol, UploadBodiesAndVersionedHeads)
{
    ClientProtocol protocol;
    util::StderrLogger logger(util::Logger::Level::off);
    {
        auto builder = protocol.make_upload_message_builder(logger);
        std::string bytes = message([&](Out& o) { builder.make_upload_message(29, o, 3, 0, 0, 0); });
        EXPECT_EQ(bytes, "upload 3 0 0 0 0 0 0\n");
        EXPECT_EQ(builder.get_num_changesets(), 0u);
    }
    {
        auto builder = protocol.make_upload_message_builder(logger);
        builder.add_changeset(5, 2, 1000, 0, BinaryData("abc", 3));
        EXPECT_EQ(builder.get_num_changesets(), 1u);
        // Version 28 prints just the second of the numbers 5, 2 and 1, while versions 29 and 30
        // print all three. The body size 16 is 13 characters of numbers and spaces plus 3 bytes of
        // data.
        std::string bytes = message([&](Out& o) { builder.make_upload_message(28, o, 3, 5, 2, 1); });
        EXPECT_EQ(bytes, "upload 3 0 16 0 2\n5 2 1000 0 3 abc");
    }
    {
        // A new builder starts from an empty body.
        auto builder = protocol.make_upload_message_builder(logger);
        builder.add_changeset(6, 2, 1001, 0, BinaryData("", 0));
        builder.add_changeset(7, 3, 1002, 9, BinaryData("\0\n", 2));
        std::string bytes = message([&](Out& o) { builder.make_upload_message(30, o, 4, 7, 3, 2); });
        // The first changeset is empty, so the next one follows directly after its size 0 and a
        // space. Two prefixes of 13 characters and 2 data bytes make 28; with 22 for the head line
        // the message has 50 bytes.
        EXPECT_EQ(bytes, std::string("upload 4 0 28 0 7 3 2\n6 2 1001 0 0 7 3 1002 9 2 \0\n", 50));
        EXPECT_EQ(builder.get_num_changesets(), 2u);
    }
}

// A body of `size` bytes made of one changeset whose bytes are `fill`.
std::string upload_of_size(ClientProtocol& protocol, std::size_t size, char fill, bool random = false)
{
    util::StderrLogger logger(util::Logger::Level::off);
    auto builder = protocol.make_upload_message_builder(logger);
    // The 5 taken off below is four digits and a space. For size 1025 that leaves 1025 - 8 - 5 =
    // 1012 bytes of data; it holds for sizes from 1013 to 10012.
    std::string prefix = "1 0 0 0 ";
    // The changeset's size has as many digits as the changeset: 4 for these.
    std::size_t changeset_size = size - prefix.size() - 5;
    std::string changeset(changeset_size, fill);
    if (random) {
        std::mt19937 rng(7);
        for (char& c : changeset)
            c = char(rng());
    }
    builder.add_changeset(1, 0, 0, 0, BinaryData(changeset.data(), changeset.size()));
    return message([&](Out& o) { builder.make_upload_message(30, o, 1, 1, 0, 0); });
}

TEST(ClientProtocol, UploadCompressesOnlyLongBodiesAndOnlyWhenShorter)
{
    ClientProtocol protocol;
    // 1024 bytes: plain, however compressible.
    Upload at_limit = split(upload_of_size(protocol, 1024, 'a'));
    EXPECT_EQ(at_limit.head, "upload 1 0 1024 0 1 0 0");
    EXPECT_EQ(at_limit.body.size(), 1024u);

    // 1025 compressible bytes go compressed and inflate to the plain body.
    Upload compressed = split(upload_of_size(protocol, 1025, 'a'));
    unsigned long long body_size = 0, compressed_size = 0;
    // The literal 1 1 ahead of the conversions must match, so reading two numbers also shows that
    // the compressed flag is set.
    ASSERT_EQ(std::sscanf(compressed.head.c_str(), "upload 1 1 %llu %llu 1 0 0", &body_size, &compressed_size), 2);
    EXPECT_EQ(body_size, 1025u);
    EXPECT_EQ(compressed_size, compressed.body.size());
    EXPECT_LT(compressed_size, 1025u);
    std::string plain(body_size, '\0');
    ASSERT_FALSE(_impl::compression::decompress(compressed.body.data(), compressed.body.size(), plain.data(),
                                                plain.size()));
    EXPECT_EQ(plain, "1 0 0 0 1012 " + std::string(1012, 'a'));

    // 1025 random bytes do not shrink: sent plain.
    Upload noise = split(upload_of_size(protocol, 1025, 0, true));
    EXPECT_EQ(noise.head, "upload 1 0 1025 0 1 0 0");
    EXPECT_EQ(noise.body.size(), 1025u);
}

TEST(ClientProtocol, OutputBufferIsReusedWithoutShrinking)
{
    Out out;
    out << std::string(5000, 'x');
    // The address shows whether the storage was kept: after a reset, up to 5000 bytes must land in
    // the same place. The last write is longer and may move it, so there just the contents are
    // compared.
    const char* data = out.data();
    EXPECT_EQ(out.size(), 5000u);
    out.reset();
    EXPECT_EQ(out.size(), 0u);
    out << "mark 1 2\n";
    EXPECT_EQ(out.data(), data);
    EXPECT_EQ(str(out), "mark 1 2\n");
    out.reset();
    out << std::string(5000, 'y');
    EXPECT_EQ(out.data(), data);
    EXPECT_EQ(str(out), std::string(5000, 'y'));
    // Growth keeps what was written.
    out << std::string(100000, 'z');
    EXPECT_EQ(str(out), std::string(5000, 'y') + std::string(100000, 'z'));
}

} // unnamed namespace
