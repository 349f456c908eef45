/*
 * Exercises zlib compression and the appending of length-prefixed zlib blocks to a plain or
 * encrypted file. The helpers at the top make input of known compressibility, wrap it with zlib()
 * and block(), and read an encrypted target back. The tests hand those bytes to the decompression
 * calls and compare both the returned code and what ended up in memory or on disk. File targets
 * live in a TempDir and grow from call to call, so the order of calls within a test decides the
 * expected contents. The fuzz test combines the same pieces at random until a deadline.
 */
#include <tessel/noinst/compression.hpp>
#include <tessel/util/aes_cryptor.hpp>
#include <tessel/util/file.hpp>

#include "support/file_bytes.hpp"
#include "support/fuzz_budget.hpp"
#include "support/random_seed.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <random>
#include <string>
#include <vector>

using namespace tessel;
using namespace tessel::_impl;
namespace cmp = tessel::_impl::compression;

namespace {

// The index i * 7 % 4 runs 0, 3, 2, 1, so the text repeats "alpha delta gamma beta ", a 23-byte
// period that zlib shrinks very well. The last word may overshoot the size, and the final resize
// cuts it to the exact length.
std::string compressible(std::size_t size)
{
    std::string s;
    s.reserve(size);
    const char* words[] = {"alpha ", "beta ", "gamma ", "delta "};
    for (std::size_t i = 0; s.size() < size; ++i)
        s += words[i * 7 % 4];
    s.resize(size);
    return s;
}

// Takes the low byte of each generator output. The same seed gives the same bytes, so tests with
// the default seed see identical noise on each run.
std::string incompressible(std::size_t size, std::uint64_t seed = 1)
{
    std::mt19937_64 rng(seed);
    std::string s(size, '\0');
    for (char& c : s)
        c = char(rng());
    return s;
}

std::string zlib(const std::string& plain)
{
    // A tenth more than the input plus 64 bytes leaves room for data that zlib cannot shrink; the
    // constant part keeps the buffer usable for empty input, which still produces a stream.
    std::vector<char> out(plain.size() + plain.size() / 10 + 64);
    std::size_t size = 0;
    std::error_code ec = cmp::compress_with_arena(plain.data(), plain.size(), out.data(), out.size(), size, 6, nullptr);
    // EXPECT rather than ASSERT, because the fatal gtest macros can only be used in functions
    // returning void.
    EXPECT_FALSE(ec) << ec.message();
    return std::string(out.data(), size);
}

// One block of a state chunk: the length, big-endian, then the zlib stream.
std::string block(const std::string& plain)
{
    std::string z = zlib(plain);
    std::uint32_t n = std::uint32_t(z.size());
    // The length counts the zlib stream alone, not these four bytes. A stream of 300 bytes gets
    // the header 00 00 01 2C.
    std::string head = {char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
    return head + z;
}

using test::read_file_bytes;

std::array<char, 64> compression_key()
{
    std::array<char, 64> key;
    for (std::size_t i = 0; i < key.size(); ++i)
        key[i] = char(i * 3 + 1);
    return key;
}

// Reads the whole target through a cryptor of its own, independent of the function under test. The
// size on disk includes page metadata, so it is first converted to the plain size, which sets both
// the cryptor's file size and the length of the result.
std::string read_encrypted(const std::string& path, const std::array<char, 64>& key)
{
    util::File file(path);
    std::int64_t plain_size = util::encrypted_size_to_data_size(std::int64_t(file.get_size()));
    util::AESCryptor cryptor(key.data());
    cryptor.set_file_size(plain_size);
    std::string s(std::size_t(plain_size), '\0');
    EXPECT_TRUE(cryptor.read(file.get_descriptor(), 0, s.data(), s.size()));
    return s;
}

TEST(CompressionErrors, CategoryTexts)
{
    const std::error_category& cat = cmp::error_category();
    EXPECT_STREQ(cat.name(), "tessel::_impl::compression::error");
    const char* texts[] = {"Out of memory",
                           "Compression buffer too small",
                           "Compression error",
                           "Corrupt input data",
                           "Decompressed data size not equal to expected size",
                           "Decompression error",
                           "Source file is not readable",
                           "Destination path is not writable",
                           "Invalid input",
                           "Decryption error",
                           "Missing block header",
                           "Invalid block size"};
    // The codes are numbered from 1 in the order of the table, because an error_code with value 0
    // means success.
    for (int i = 0; i < 12; ++i)
        EXPECT_EQ(cat.message(i + 1), texts[i]);
    // Assigning the bare enum value also checks that the enum converts to std::error_code. The
    // address is compared because standard error categories are identified by their object, so
    // there must be a single instance.
    std::error_code ec = cmp::error::invalid_block_size;
    EXPECT_EQ(&ec.category(), &cat);
}

TEST(Compression, RoundTrips)
{
    const std::string inputs[] = {"", "x", compressible(100000), incompressible(70000)};
    for (const std::string& in : inputs) {
        std::string z = zlib(in);
        // Even empty input gives a non-empty stream, since zlib writes a header and a checksum
        // around no data.
        ASSERT_FALSE(z.empty());
        std::string out(in.size(), '\0');
        std::error_code ec = cmp::decompress(z.data(), z.size(), out.data(), out.size());
        EXPECT_FALSE(ec) << ec.message();
        EXPECT_EQ(out, in);
    }
    EXPECT_LT(zlib(compressible(100000)).size(), 2000u);
}

TEST(Compression, FailuresGiveTheirCodes)
{
    std::string plain = compressible(10000);
    std::string z = zlib(plain);

    // Output space too small for the compressed form.
    std::vector<char> tiny(8);
    std::size_t size = 0;
    EXPECT_EQ(cmp::compress_with_arena(plain.data(), plain.size(), tiny.data(), tiny.size(), size, 1, nullptr),
              cmp::error::compress_buffer_too_small);

    // The 100 spare bytes keep the call with plain.size() + 1 below inside the buffer.
    std::string out(plain.size() + 100, '\0');
    // A buffer smaller than the inflated data.
    EXPECT_EQ(cmp::decompress(z.data(), z.size(), out.data(), plain.size() - 1),
              cmp::error::incorrect_decompressed_size);
    // A stream that ends before the expected size: the rest of the buffer would
    // otherwise be read as data.
    EXPECT_EQ(cmp::decompress(z.data(), z.size(), out.data(), plain.size() + 1),
              cmp::error::incorrect_decompressed_size);
    // Garbage and a stream cut short.
    std::string garbage = "this is not a zlib stream at all";
    EXPECT_EQ(cmp::decompress(garbage.data(), garbage.size(), out.data(), plain.size()), cmp::error::corrupt_input);
    // Here the stream itself is unfinished, which counts as corrupt input; above, a complete
    // stream merely disagreed with the expected size. Zero bytes of input are treated like any
    // other unfinished stream.
    EXPECT_EQ(cmp::decompress(z.data(), z.size() / 2, out.data(), plain.size()), cmp::error::corrupt_input);
    EXPECT_EQ(cmp::decompress(z.data(), 0, out.data(), plain.size()), cmp::error::corrupt_input);
}

TEST(CompressMemoryArena, AlignsRefusesWhenFullAndKeepsItsBlock)
{
    cmp::CompressMemoryArena arena;
    EXPECT_EQ(arena.alloc(1), nullptr); // no block yet
    arena.resize(64);
    char* first = static_cast<char*>(arena.alloc(3));
    ASSERT_NE(first, nullptr);
    // The check covers the whole 64-byte block although only 3 bytes were requested, so it shows
    // that the memory is zeroed up front and not piece by piece.
    EXPECT_TRUE(std::all_of(first, first + 64, [](char c) { return c == 0; }));
    char* second = static_cast<char*>(arena.alloc(8));
    EXPECT_EQ(second, first + 8); // 3 rounded up to the alignment
    EXPECT_EQ(arena.alloc(49), nullptr); // 16 used, 48 left
    // The refused request for 49 bytes must not have consumed anything: the remaining 48 bytes are
    // still handed out, starting at offset 16.
    char* last = static_cast<char*>(arena.alloc(48));
    EXPECT_EQ(last, first + 16);
    EXPECT_EQ(arena.alloc(0), first + 64); // an empty piece fits at the very end
    EXPECT_EQ(arena.alloc(1), nullptr);
    arena.free(last);
    EXPECT_EQ(arena.alloc(1), nullptr); // free gives nothing back

    arena.reset();
    EXPECT_EQ(arena.alloc(64), first); // same block, from the start
    EXPECT_EQ(arena.size(), 64u);
}

TEST(Compression, AllocateAndCompressGrowsArenaAndVectorAndKeepsThem)
{
    cmp::CompressMemoryArena arena;
    std::vector<char> out;
    std::string plain = compressible(5000);
    // The returned size is the length of the compressed data, while out.size() is the capacity the
    // vector has grown to. Decompression below must therefore be given size, not out.size().
    std::size_t size = cmp::allocate_and_compress(arena, plain.data(), plain.size(), out);
    // The empty arena runs dry, starts at 262144 bytes and doubles until zlib's
    // state fits; how far depends on the zlib build.
    std::size_t grown = arena.size();
    EXPECT_GE(grown, 262144u);
    // A power of two has a single bit set, so clearing the lowest one leaves zero. Doubling from
    // 262144, which is 2^18, keeps this true however often it happens.
    EXPECT_EQ(grown & (grown - 1), 0u);
    EXPECT_EQ(out.size(), 256u);
    std::string back(plain.size(), '\0');
    EXPECT_FALSE(cmp::decompress(out.data(), size, back.data(), back.size()));
    EXPECT_EQ(back, plain);

    // Incompressible input larger than the vector doubles it until it fits.
    std::string noise = incompressible(3000);
    // The vector enters with 256 bytes and the result needs a little more than 3000, so it doubles
    // through 512, 1024 and 2048 to 4096.
    size = cmp::allocate_and_compress(arena, noise.data(), noise.size(), out);
    EXPECT_GT(size, noise.size());
    EXPECT_EQ(out.size(), 4096u);
    back.assign(noise.size(), '\0');
    EXPECT_FALSE(cmp::decompress(out.data(), size, back.data(), back.size()));
    EXPECT_EQ(back, noise);

    // Both stay grown.
    const char* data = out.data();
    cmp::allocate_and_compress(arena, plain.data(), plain.size(), out);
    EXPECT_EQ(out.size(), 4096u);
    EXPECT_EQ(out.data(), data);
    // Every attempt starts from a reset arena, so the retries for the vector
    // did not make it grow further.
    EXPECT_EQ(arena.size(), grown);
}

TEST(CompressedBlocks, AppendInflatedBlocksInOrder)
{
    test::TempDir dir;
    std::string path = dir.path("partial");
    // A value that cannot be right beforehand, so the check for 0 shows that the call sets the
    // size even when there is nothing to write.
    std::uint64_t size = 99;
    // An empty chunk makes the file and writes nothing.
    EXPECT_FALSE(cmp::decompress_file_blocks(nullptr, 0, path, util::none, size));
    EXPECT_EQ(size, 0u);
    EXPECT_TRUE(util::File::exists(path));

    std::string a = compressible(1000), b = incompressible(5000), c = std::string(cmp::max_block_size, 'c');
    std::string chunk1 = block(a) + block(b);
    std::string chunk2 = block(c);
    ASSERT_FALSE(cmp::decompress_file_blocks(chunk1.data(), chunk1.size(), path, util::none, size));
    EXPECT_EQ(size, a.size() + b.size());
    ASSERT_FALSE(cmp::decompress_file_blocks(chunk2.data(), chunk2.size(), path, util::none, size));
    // The reported size is that of the whole file, not of the latest chunk: the second call adds
    // one block, yet its result includes the two blocks from the first.
    EXPECT_EQ(size, a.size() + b.size() + c.size());
    EXPECT_EQ(read_file_bytes(path), a + b + c);
}

TEST(CompressedBlocks, BadBlocksStopTheChunkAndKeepEarlierBlocks)
{
    std::string good = block("first");
    std::string too_big = block(std::string(cmp::max_block_size + 1, 'x'));
    std::string truncated_stream = block(compressible(3000));
    // Cuts into the four-byte checksum that ends a zlib stream. The header is then rewritten to
    // the shorter length (hence the minus 4 for the header itself), so the block framing is
    // consistent and only the stream inside is at fault.
    truncated_stream.resize(truncated_stream.size() - 3);
    std::uint32_t n = std::uint32_t(truncated_stream.size() - 4);
    truncated_stream[0] = char(n >> 24), truncated_stream[1] = char(n >> 16);
    truncated_stream[2] = char(n >> 8), truncated_stream[3] = char(n);

    struct Case {
        const char* name;
        std::string chunk;
        cmp::error code;
    };
    // Each chunk starts with a good block, so the file must hold "first" after the failure. Three
    // trailing bytes are one short of a header; in the second case the header promises more than
    // the six bytes that follow it.
    const Case cases[] = {
        {"three trailing bytes", good + "abc", cmp::error::missing_block_header},
        {"block past the chunk", good + block("second").substr(0, 10), cmp::error::invalid_block_size},
        {"inflates past the limit", good + too_big, cmp::error::corrupt_input},
        {"stream cut inside the block", good + truncated_stream, cmp::error::corrupt_input},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        std::uint64_t size = 0;
        EXPECT_EQ(cmp::decompress_file_blocks(c.chunk.data(), c.chunk.size(), dir.path("f"), util::none, size),
                  c.code);
        EXPECT_EQ(read_file_bytes(dir.path("f")), "first");
    }
}

// A chunk held to the bytes its offsets span: a block that would pass them is
// not written, and a shortfall is known only at the end.
TEST(CompressedBlocks, AnExpectedSizeIsMetExactly)
{
    const std::string a = compressible(3000), b = incompressible(1000);
    // The empty block at the end adds no bytes, so it must still be accepted once the expected
    // total has been reached.
    const std::string chunk = block(a) + block(b) + block("");
    struct Case {
        std::uint64_t expected;
        std::error_code code;
        std::string written;
    };
    // The blocks inflate to 3000 and 1000 bytes. With 3999 expected, the first fits but the second
    // would reach 4000, so only a is written. With 2999 even the first is too long and the file
    // stays empty. With 4001 no block goes over, so both are on disk when the missing byte is
    // noticed.
    const Case cases[] = {
        {4000, {}, a + b},
        {4001, cmp::error::incorrect_decompressed_size, a + b},
        {3999, cmp::error::incorrect_decompressed_size, a},
        {3000, cmp::error::incorrect_decompressed_size, a},
        {2999, cmp::error::incorrect_decompressed_size, ""},
        {0, cmp::error::incorrect_decompressed_size, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        test::TempDir dir;
        std::uint64_t size = 0;
        EXPECT_EQ(cmp::decompress_file_blocks(chunk.data(), chunk.size(), dir.path("f"), util::none, c.expected, size),
                  c.code);
        EXPECT_EQ(read_file_bytes(dir.path("f")), c.written);
    }
    // Nothing is expected of an empty chunk but nothing.
    test::TempDir dir;
    std::uint64_t size = 7;
    EXPECT_FALSE(cmp::decompress_file_blocks(nullptr, 0, dir.path("f"), util::none, 0, size));
    EXPECT_EQ(size, 0u);
    // A block that inflates to nothing also satisfies an expected size of 0, just as a chunk
    // without blocks does.
    const std::string empty = block("");
    EXPECT_FALSE(cmp::decompress_file_blocks(empty.data(), empty.size(), dir.path("f"), util::none, 0, size));
}

TEST(CompressedBlocks, EncryptedTargetContinuesAtItsPlainSize)
{
    test::TempDir dir;
    std::string path = dir.path("partial");
    auto key = compression_key();
    // 65 pages on disk: 64 of data and one of page metadata.
    std::string first(cmp::max_block_size, '\0');
    // Moving 4096 bytes on raises the value by 3968, which is 15 * 256 + 128, so neighbouring
    // pages differ in each byte. A page written to or read from its neighbour's place would show
    // up in the comparison.
    for (std::size_t i = 0; i < first.size(); ++i)
        first[i] = char(i * 31 >> 5);
    std::string chunk = block(first);
    std::uint64_t size = 0;
    ASSERT_FALSE(cmp::decompress_file_blocks(chunk.data(), chunk.size(), path, key, size));
    // For an encrypted target the reported size is the size on disk: 65 * 4096 = 266240, for
    // 262144 bytes of data.
    EXPECT_EQ(size, 266240u);
    EXPECT_EQ(util::encrypted_size_to_data_size(std::int64_t(size)), 262144);

    // Two whole pages. They have to land at plain offset 262144, directly after the first block,
    // even though the file on disk is already longer than that.
    std::string second = compressible(8192);
    chunk = block(second);
    ASSERT_FALSE(cmp::decompress_file_blocks(chunk.data(), chunk.size(), path, key, size));
    EXPECT_EQ(size, util::File(path).get_size());
    EXPECT_EQ(read_encrypted(path, key), first + second);
}

TEST(CompressedBlocks, EncryptedTargetRefusesPartialPagesBeforeWriting)
{
    test::TempDir dir;
    std::string path = dir.path("partial");
    auto key = compression_key();
    std::string page = compressible(4096);
    // 5000 bytes are one page and 904 bytes, so the second block is refused as a whole; not even
    // its complete first page is written, and the page from the first block remains.
    std::string chunk = block(page) + block(compressible(5000));
    std::uint64_t size = 0;
    EXPECT_EQ(cmp::decompress_file_blocks(chunk.data(), chunk.size(), path, key, size),
              cmp::error::invalid_block_size);
    EXPECT_EQ(read_encrypted(path, key), page);

    // A target that is not in whole pages was not written by this function.
    util::File(path, util::File::access_ReadWrite).resize(util::File(path).get_size() + 100);
    // The chunk itself is valid this time, so the error can only come from the 100 extra bytes in
    // the target.
    chunk = block(page);
    EXPECT_EQ(cmp::decompress_file_blocks(chunk.data(), chunk.size(), path, key, size), cmp::error::invalid_input);
}

// Damaged input, as a server or a network could deliver it, must always come
// back as a code of the category: never a crash, an over-read or an exception.
TEST(CompressionFuzz, DamagedStreamsAndBlocksGiveCodes)
{
    std::uint64_t seed = test::random_seed();
    std::mt19937_64 rng(seed);
    auto deadline = test::fuzz_deadline();
    test::TempDir dir;
    auto key = compression_key();

    // 8192 and 4096 are whole pages while 3000 and 1500 are not, so encrypted targets meet both
    // acceptable and refused blocks even when the chunk is undamaged.
    std::vector<std::string> plains = {compressible(3000), incompressible(1500, seed), std::string(8192, 'z'),
                                       compressible(4096)};
    // Works on its own copy and applies one to four edits: flip a bit, replace a byte, cut the
    // tail, insert a run or erase a few bytes. A cut at position 0 empties the string, and the
    // loop then stops because no position is left to choose.
    auto mutate = [&](std::string s) {
        int edits = 1 + int(rng() % 4);
        for (int e = 0; e < edits && !s.empty(); ++e) {
            std::size_t at = rng() % s.size();
            switch (rng() % 5) {
                case 0: s[at] = char(s[at] ^ (1 << (rng() % 8))); break;
                case 1: s[at] = char(rng()); break;
                case 2: s.resize(at); break;
                case 3: s.insert(at, std::string(1 + rng() % 8, char(rng()))); break;
                case 4: s.erase(at, 1 + rng() % 8); break;
            }
        }
        return s;
    };

    long rounds = 0;
    std::string out(16384, '\0');
    while (std::chrono::steady_clock::now() < deadline) {
        ++rounds;
        const std::string& plain = plains[rng() % plains.size()];
        std::string z = mutate(zlib(plain));
        // Half the rounds ask for the true size and the others for something between 0 and 16383,
        // so wrong sizes are tried along with damaged streams.
        std::size_t expected = rng() % 2 ? plain.size() : rng() % out.size();
        std::vector<char> exact(expected); // sized exactly, so the sanitizer sees any over-write
        std::error_code ec = cmp::decompress(z.data(), z.size(), exact.data(), exact.size());
        if (ec) {
            ASSERT_EQ(&ec.category(), &cmp::error_category()) << ec.message();
        }

        const std::string& second = plains[rng() % plains.size()];
        std::string chunk = block(plain) + block(second);
        // A quarter of the chunks stay undamaged, so that the accepting path is exercised too.
        if (rng() % 4 != 0)
            chunk = mutate(chunk);
        // An exactly sized heap copy, so that a sanitizer can notice reads past the end of the
        // chunk.
        std::vector<char> exact_chunk(chunk.begin(), chunk.end());
        // Only eight names are used, so many rounds append to a file left by an earlier one,
        // possibly written with the other choice of key.
        std::string path = dir.path("f" + std::to_string(rounds % 8));
        std::uint64_t size = 0;
        util::Optional<std::array<char, 64>> maybe_key;
        if (rng() % 2)
            maybe_key = key;
        else if (util::File::exists(path) && util::File(path).get_size() % 4096 == 0)
            util::File::try_remove(path); // plain data would look like a broken encrypted file next time
        // Half the chunks are held to a size: the one they should have, one
        // byte off either way, nothing, or anything.
        util::Optional<std::uint64_t> expected_total;
        if (rng() % 2) {
            // The smallest possible total is 1500 + 1500, so right - 1 cannot wrap around.
            const std::uint64_t right = plain.size() + second.size();
            const std::uint64_t sizes[] = {right, right - 1, right + 1, 0, rng() % 20000};
            expected_total = sizes[rng() % std::size(sizes)];
        }
        // The target may already hold data from earlier rounds, so the size limit is checked
        // against the growth and not the file size.
        const std::uint64_t before = util::File::exists(path) ? util::File(path).get_size() : 0;
        try {
            ec = expected_total ? cmp::decompress_file_blocks(exact_chunk.data(), exact_chunk.size(), path,
                                                              maybe_key, *expected_total, size)
                                : cmp::decompress_file_blocks(exact_chunk.data(), exact_chunk.size(), path,
                                                              maybe_key, size);
        }
        catch (const std::exception& e) {
            FAIL() << "escaped: " << e.what() << " (seed " << seed << ")";
        }
        if (ec) {
            ASSERT_EQ(&ec.category(), &cmp::error_category()) << ec.message();
        }
        // Plain data shows what was written: never more than the size held
        // to, and all of it when the chunk was accepted.
        if (expected_total && !maybe_key && util::File::exists(path)) {
            // Encrypted targets are left out because their growth includes metadata pages and
            // would not equal the plain size.
            const std::uint64_t grown = util::File(path).get_size() - before;
            ASSERT_LE(grown, *expected_total) << "seed " << seed;
            if (!ec) {
                ASSERT_EQ(grown, *expected_total) << "seed " << seed;
            }
        }
        // Starts the eight files afresh now and then, so that appending does not make them grow
        // for the whole run.
        if (rounds % 64 == 0)
            for (int i = 0; i < 8; ++i)
                util::File::try_remove(dir.path("f" + std::to_string(i)));
    }
    std::fprintf(stderr, "%ld rounds\n", rounds);
}

} // unnamed namespace
