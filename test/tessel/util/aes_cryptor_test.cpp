#include <tessel/util/aes_cryptor.hpp>

#include <tessel/util/misc_errors.hpp>

#include <support/file_size_limit.hpp>
#include <support/temp_dir.hpp>

#include <gtest/gtest.h>

#include <csignal>
#include <sys/resource.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace tessel::util;

namespace {

std::array<char, 64> make_key(int seed)
{
    std::array<char, 64> key;
    for (int i = 0; i < 64; ++i)
        key[i] = char(seed * 31 + i * 7 + 1);
    return key;
}

std::vector<char> make_block(int seed, std::size_t size = block_size)
{
    std::vector<char> data(size);
    std::mt19937 rng(seed);
    for (auto& c : data)
        c = char(rng());
    return data;
}

std::string hex(const void* data, std::size_t size)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    const unsigned char* p = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < size; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

// A fresh empty file in a fresh directory, removed with everything in it.
class CryptorFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_path = m_dir.path("data");
        m_fd = ::open(m_path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(m_fd, 0);
    }
    void TearDown() override
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }

    std::int64_t file_size() const
    {
        struct stat st;
        EXPECT_EQ(::fstat(m_fd, &st), 0);
        return st.st_size;
    }
    std::vector<char> file_bytes(std::int64_t offset, std::size_t size) const
    {
        std::vector<char> v(size);
        EXPECT_EQ(::pread(m_fd, v.data(), size, offset), ssize_t(size));
        return v;
    }
    void put_bytes(std::int64_t offset, const void* data, std::size_t size)
    {
        ASSERT_EQ(::pwrite(m_fd, data, size, offset), ssize_t(size));
    }
    IVEntry stored_entry(std::int64_t data_pos) const
    {
        IVEntry e;
        auto bytes = file_bytes(iv_entry_file_pos(data_pos), sizeof e);
        std::memcpy(&e, bytes.data(), sizeof e);
        return e;
    }
    std::string write_temp(const std::string& name, const std::vector<char>& bytes)
    {
        std::string path = m_dir.path(name);
        std::ofstream(path, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
        return path;
    }
    static std::string run(const std::string& cmd)
    {
        std::string out;
        FILE* p = ::popen(cmd.c_str(), "r");
        EXPECT_NE(p, nullptr);
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
            out.append(buf, n);
        EXPECT_EQ(::pclose(p), 0) << cmd;
        return out;
    }

    tessel::test::TempDir m_dir;
    std::string m_path;
    int m_fd = -1;
};

} // namespace

TEST(AESCryptorSizes, ConversionsBetweenDataAndFileSizes)
{
    const std::int64_t ps = sysconf(_SC_PAGESIZE);
    struct Case {
        std::int64_t encrypted, data;
    };
    // One metadata block is subtracted for every started group of 65 blocks.
    const Case to_data[] = {
        {0, 0},
        {4096, 0},
        {8192, 4096},
        {65 * 4096, 64 * 4096},
        {66 * 4096, 64 * 4096},
        {67 * 4096, 65 * 4096},
        {130 * 4096, 128 * 4096},
        {131 * 4096, 128 * 4096},
        {270336, 262144},
        {100 * 266240, 100 * 262144},
        {100 * 266240 + 4096, 100 * 262144},
        {100 * 266240 + 8192, 100 * 262144 + 4096},
    };
    for (auto& c : to_data)
        EXPECT_EQ(encrypted_size_to_data_size(c.encrypted), c.data) << c.encrypted;

    EXPECT_EQ(data_size_to_encrypted_size(0), 4096);
    if (ps == 4096) {
        const Case to_file[] = {
            {8192, 1},          {8192, 4096},           {12288, 4097},          {262144, 258048},
            {270336, 262144},   {270336 + 4096, 262145}, {2 * 266240 + 4096, 2 * 262144},
        };
        for (auto& c : to_file)
            EXPECT_EQ(data_size_to_encrypted_size(c.data), c.encrypted) << c.data;
    }
    // Round trip: any data size comes back rounded up to whole pages.
    for (std::int64_t d : {std::int64_t(0), std::int64_t(1), ps - 1, ps, ps + 1, std::int64_t(262144 - 1),
                           std::int64_t(262144), std::int64_t(262144 + 1), std::int64_t(7 * 262144 + 12345),
                           std::int64_t(1) << 40}) {
        std::int64_t rounded = (d + ps - 1) / ps * ps;
        EXPECT_EQ(encrypted_size_to_data_size(data_size_to_encrypted_size(d)), rounded) << d;
    }
    // Positions of blocks and entries.
    EXPECT_EQ(data_pos_to_file_pos(0), 4096);
    EXPECT_EQ(data_pos_to_file_pos(63 * 4096), 64 * 4096);
    EXPECT_EQ(data_pos_to_file_pos(64 * 4096), 266240 + 4096);
    EXPECT_EQ(iv_entry_file_pos(0), 0);
    EXPECT_EQ(iv_entry_file_pos(5 * 4096), 5 * 64);
    EXPECT_EQ(iv_entry_file_pos(64 * 4096), 266240);
    EXPECT_EQ(iv_entry_file_pos(130 * 4096), 2 * 266240 + 2 * 64);
}

TEST(AESCryptorSizesDeath, NegativeSizeIsFatal)
{
    EXPECT_DEATH(encrypted_size_to_data_size(-1), "Assertion failed: pos >= 0");
}

// The layout can be checked with the OpenSSL command-line tool from nothing
// but the key and the file's bytes: this is what keeps the format stable.
TEST_F(CryptorFile, BlocksCanBeVerifiedWithTheOpenSSLTool)
{
    auto key = make_key(1);
    AESCryptor cryptor(key.data());
    cryptor.set_file_size(65 * 4096);
    auto block0 = make_block(10);
    auto block64 = make_block(11);
    cryptor.write(m_fd, 0, block0.data(), block_size);
    cryptor.write(m_fd, 64 * 4096, block64.data(), block_size);
    EXPECT_EQ(file_size(), 266240 + 8192);

    for (std::int64_t pos : {std::int64_t(0), std::int64_t(64 * 4096)}) {
        const auto& plain = pos == 0 ? block0 : block64;
        IVEntry e = stored_entry(pos);
        EXPECT_NE(e.iv1, 0u);
        EXPECT_EQ(e.iv2, 0u);
        EXPECT_EQ(hex(e.hmac2, 28), std::string(56, '0'));
        // The vector: counter (u32 LE), plain-data position (u64 LE), four zeros.
        unsigned char vector[16] = {};
        std::memcpy(vector, &e.iv1, 4);
        std::uint64_t p = std::uint64_t(pos);
        std::memcpy(vector + 4, &p, 8);

        auto cipher = file_bytes(data_pos_to_file_pos(pos), block_size);
        std::string cipher_path = write_temp("cipher", cipher);
        std::string decrypted = run("openssl enc -d -aes-256-cbc -nopad -K " + hex(key.data(), 32) + " -iv " +
                                    hex(vector, 16) + " -in " + cipher_path);
        ASSERT_EQ(decrypted.size(), block_size);
        EXPECT_TRUE(std::equal(plain.begin(), plain.end(), decrypted.begin())) << "block at " << pos;

        std::string digest =
            run("openssl dgst -sha224 -mac HMAC -macopt hexkey:" + hex(key.data() + 32, 32) + " " + cipher_path);
        EXPECT_NE(digest.find(hex(e.hmac1, 28)), std::string::npos) << digest;
    }
    // The metadata block of the first group holds no other entries.
    auto meta = file_bytes(0, 4096);
    EXPECT_TRUE(std::all_of(meta.begin() + 64, meta.end(), [](char c) { return c == 0; }));
}

TEST_F(CryptorFile, WriteThenReadRoundTripsAndKeepsTheDescriptorOffset)
{
    auto key = make_key(2);
    AESCryptor cryptor(key.data());
    cryptor.set_file_size(200 * 4096);
    char scratch[4096];
    EXPECT_FALSE(cryptor.read(m_fd, 0, scratch, block_size)); // empty file

    ASSERT_EQ(::lseek(m_fd, 123, SEEK_SET), 123);
    auto data = make_block(3, 3 * block_size);
    cryptor.write(m_fd, 0, data.data(), data.size());
    EXPECT_EQ(file_size(), 4 * 4096);
    auto far = make_block(4);
    cryptor.write(m_fd, 130 * 4096, far.data(), far.size());
    EXPECT_EQ(::lseek(m_fd, 0, SEEK_CUR), 123);

    for (AESCryptor* c : {&cryptor, new AESCryptor(key.data())}) {
        c->set_file_size(200 * 4096);
        std::vector<char> back(3 * block_size);
        EXPECT_TRUE(c->read(m_fd, 0, back.data(), back.size()));
        EXPECT_EQ(back, data);
        std::vector<char> back_far(block_size);
        EXPECT_TRUE(c->read(m_fd, 130 * 4096, back_far.data(), block_size));
        EXPECT_EQ(back_far, far);
        // Block 64 lies in a group whose metadata exists but is all zero.
        EXPECT_FALSE(c->read(m_fd, 64 * 4096, back_far.data(), block_size));
        if (c != &cryptor)
            delete c;
    }
    EXPECT_EQ(::lseek(m_fd, 0, SEEK_CUR), 123);
}

// A cryptor reads the metadata of the groups whose blocks it meets, and no
// other's: a file opens at a cost that does not grow with its size.
TEST_F(CryptorFile, OnlyTheMetadataOfTheGroupsMetIsRead)
{
    auto key = make_key(5);
    const std::size_t groups = 8;
    auto data = make_block(6);
    {
        AESCryptor writer(key.data());
        writer.set_file_size(std::int64_t(groups * group_data_size));
        for (std::size_t g = 0; g < groups; ++g)
            writer.write(m_fd, std::int64_t(g * group_data_size), data.data(), block_size);
    }
    AESCryptor reader(key.data());
    reader.set_file_size(std::int64_t(groups * group_data_size));
    std::vector<char> back(block_size);
    EXPECT_TRUE(reader.read(m_fd, std::int64_t((groups - 1) * group_data_size), back.data(), block_size));
    EXPECT_EQ(back, data);
    EXPECT_EQ(reader.metadata_blocks_read(), 1u);
    EXPECT_TRUE(reader.read(m_fd, 0, back.data(), block_size));
    EXPECT_TRUE(reader.read(m_fd, std::int64_t((groups - 1) * group_data_size), back.data(), block_size));
    EXPECT_EQ(back, data);
    EXPECT_EQ(reader.metadata_blocks_read(), 2u);
}

TEST_F(CryptorFile, ReadStopsAtTheFirstBlockNotDelivered)
{
    auto key = make_key(3);
    AESCryptor cryptor(key.data());
    cryptor.set_file_size(4 * 4096);
    auto first = make_block(5);
    cryptor.write(m_fd, 0, first.data(), block_size);
    std::vector<char> dst(3 * block_size, 'x');
    EXPECT_FALSE(cryptor.read(m_fd, 0, dst.data(), dst.size()));
    EXPECT_TRUE(std::equal(first.begin(), first.end(), dst.begin()));
    EXPECT_TRUE(std::all_of(dst.begin() + block_size, dst.end(), [](char c) { return c == 'x'; }));
}

TEST_F(CryptorFile, RewriteKeepsThePreviousPairAndDistinctTags)
{
    auto key = make_key(4);
    AESCryptor cryptor(key.data());
    cryptor.set_file_size(4096);
    auto a = make_block(6), b = make_block(7);
    cryptor.write(m_fd, 0, a.data(), block_size);
    IVEntry first = stored_entry(0);
    cryptor.write(m_fd, 0, b.data(), block_size);
    IVEntry second = stored_entry(0);
    EXPECT_EQ(second.iv2, first.iv1);
    EXPECT_EQ(0, std::memcmp(second.hmac2, first.hmac1, 28));
    EXPECT_NE(0, std::memcmp(second.hmac1, second.hmac2, 4));
    EXPECT_GT(second.iv1, first.iv1);
}

TEST_F(CryptorFile, CounterWrapsToOneNotZero)
{
    auto key = make_key(5);
    AESCryptor cryptor(key.data());
    cryptor.set_file_size(4096);
    auto a = make_block(8);
    cryptor.write(m_fd, 0, a.data(), block_size);
    cryptor.read_iv_entry(m_fd, 0).iv1 = 0xFFFFFFFF;
    cryptor.write(m_fd, 0, a.data(), block_size);
    IVEntry e = stored_entry(0);
    EXPECT_EQ(e.iv2, 0xFFFFFFFFu);
    EXPECT_GE(e.iv1, 1u);
    EXPECT_LE(e.iv1, 2u); // 2 only if the tag of counter 1 began like the old one
    std::vector<char> back(block_size);
    AESCryptor fresh(key.data());
    fresh.set_file_size(4096);
    EXPECT_TRUE(fresh.read(m_fd, 0, back.data(), block_size));
    EXPECT_EQ(back, a);
}

// The entry of a rewrite reached the disk, the data did not: the block reads
// as its previous contents, and the cache adopts the previous pair.
TEST_F(CryptorFile, TornWriteReadsThePreviousContents)
{
    auto key = make_key(6);
    auto a = make_block(9), b = make_block(10);
    {
        AESCryptor cryptor(key.data());
        cryptor.set_file_size(4096);
        cryptor.write(m_fd, 0, a.data(), block_size);
    }
    auto old_cipher = file_bytes(4096, block_size);
    IVEntry first = stored_entry(0);
    {
        AESCryptor cryptor(key.data());
        cryptor.set_file_size(4096);
        cryptor.write(m_fd, 0, b.data(), block_size);
    }
    put_bytes(4096, old_cipher.data(), block_size);

    AESCryptor cryptor(key.data());
    cryptor.set_file_size(4096);
    std::vector<char> back(block_size);
    EXPECT_TRUE(cryptor.read(m_fd, 0, back.data(), block_size));
    EXPECT_EQ(back, a);
    IVEntry& cached = cryptor.read_iv_entry(m_fd, 0);
    EXPECT_EQ(cached.iv1, first.iv1);
    EXPECT_EQ(0, std::memcmp(cached.hmac1, first.hmac1, 28));
    // The file itself is unchanged by the read.
    EXPECT_NE(stored_entry(0).iv1, first.iv1);
}

TEST_F(CryptorFile, RepeatedFailedDataWritesKeepTheLastLandedContents)
{
    auto key = make_key(7);
    auto a = make_block(11), b = make_block(12);
    AESCryptor cryptor(key.data());
    cryptor.set_file_size(4096);
    cryptor.write(m_fd, 0, a.data(), block_size);

    int failures = 0;
    {
        // A file-size limit at the first data block lets the metadata entry at
        // offset 0 be written while every data write fails.
        tessel::test::FileSizeLimit limit(4096);
        for (int i = 0; i < 3; ++i) {
            try {
                cryptor.write(m_fd, 0, b.data(), block_size);
            }
            catch (const std::exception&) {
                ++failures;
            }
        }
    }
    ASSERT_EQ(failures, 3);

    std::vector<char> back(block_size);
    AESCryptor fresh(key.data());
    fresh.set_file_size(4096);
    ASSERT_TRUE(fresh.read(m_fd, 0, back.data(), block_size));
    EXPECT_EQ(back, a);

    // And a write that lands afterwards wins.
    cryptor.write(m_fd, 0, b.data(), block_size);
    AESCryptor again(key.data());
    again.set_file_size(4096);
    ASSERT_TRUE(again.read(m_fd, 0, back.data(), block_size));
    EXPECT_EQ(back, b);
}

// Tampering and wrong keys never yield wrong plain text.
TEST_F(CryptorFile, TamperedOrWronglyKeyedBlocksAreNeverDelivered)
{
    auto key = make_key(7);
    auto a = make_block(11), b = make_block(12);
    {
        AESCryptor cryptor(key.data());
        cryptor.set_file_size(3 * 4096);
        cryptor.write(m_fd, 0, a.data(), block_size);     // block 0: written once
        cryptor.write(m_fd, 4096, a.data(), block_size);  // block 1: written twice
        cryptor.write(m_fd, 4096, b.data(), block_size);
        cryptor.write(m_fd, 8192, a.data(), block_size);  // block 2: written twice, then zeroed
        cryptor.write(m_fd, 8192, b.data(), block_size);
    }
    auto fresh_read = [&](const std::array<char, 64>& k, std::int64_t pos, std::vector<char>& dst) {
        AESCryptor c(k.data());
        c.set_file_size(3 * 4096);
        return c.read(m_fd, pos, dst.data(), block_size);
    };
    std::vector<char> dst(block_size, 'q');
    const std::vector<char> untouched(block_size, 'q');

    // A wrong key: tags fail, whether the block has a previous pair or not.
    auto wrong = key;
    wrong[40] ^= 1; // HMAC half
    EXPECT_THROW(fresh_read(wrong, 0, dst), DecryptionFailed);
    EXPECT_THROW(fresh_read(wrong, 4096, dst), DecryptionFailed);
    EXPECT_EQ(dst, untouched);

    auto flip = [&](std::int64_t file_pos) {
        auto byte = file_bytes(file_pos, 1);
        byte[0] ^= 0x20;
        put_bytes(file_pos, byte.data(), 1);
    };
    // One flipped ciphertext byte, in a block written once as in one
    // written twice: bytes no tag matches never pass for a block never
    // written, which only zeros do.
    flip(data_pos_to_file_pos(0) + 100);
    flip(data_pos_to_file_pos(4096) + 4000);
    EXPECT_THROW(fresh_read(key, 0, dst), DecryptionFailed);
    try {
        fresh_read(key, 4096, dst);
        ADD_FAILURE() << "no exception";
    }
    catch (const DecryptionFailed& e) {
        EXPECT_STREQ(e.message(), "Decryption failed");
        EXPECT_EQ(e.get_path(), "");
        const File::AccessError& base = e; // one of the file layer's errors
        (void)base;
    }
    // A block zeroed behind the cryptor's back reads as never written.
    std::vector<char> zeros(block_size, 0);
    put_bytes(data_pos_to_file_pos(8192), zeros.data(), block_size);
    EXPECT_FALSE(fresh_read(key, 8192, dst));
    EXPECT_EQ(dst, untouched);

    // No tag covers a counter, which would decrypt the block with its first
    // bytes changed; the relation writes keep between the two counters of an
    // entry catches it, for a block written once and one written twice.
    {
        AESCryptor cryptor(key.data());
        cryptor.set_file_size(3 * 4096);
        cryptor.write(m_fd, 0, a.data(), block_size);
        cryptor.write(m_fd, 8192, a.data(), block_size);
        cryptor.write(m_fd, 8192, b.data(), block_size);
    }
    for (std::int64_t pos : {std::int64_t(0), std::int64_t(8192)}) {
        std::int64_t counter_at = iv_entry_file_pos(pos);
        auto counter = file_bytes(counter_at, 1);
        counter[0] ^= 0x10;
        put_bytes(counter_at, counter.data(), 1);
        EXPECT_THROW(fresh_read(key, pos, dst), DecryptionFailed) << pos;
        EXPECT_EQ(dst, untouched);
    }
}

// A block never written is all zeros on disk, entry and bytes: the file
// grows by zero filling. Bytes that are not, under a zeroed entry or a
// first write's whose data landed in part, match no tag: whether they are
// damage or a write cut short, and whether anything lies there, only the
// writer knows (which writes such a block anew whole where nothing does).
// Such a block is never delivered nor passed for zeros, for the cryptor
// that wrote it as for a fresh one.
TEST_F(CryptorFile, BytesUnderAZeroedEntryOrACutShortFirstWriteAreNeverABlockNeverWritten)
{
    auto key = make_key(10);
    auto a = make_block(15), b = make_block(16);
    {
        AESCryptor cryptor(key.data());
        cryptor.set_file_size(4 * 4096);
        cryptor.write(m_fd, 0, a.data(), block_size);    // block 0: written once
        cryptor.write(m_fd, 4096, a.data(), block_size); // block 1: written twice
        cryptor.write(m_fd, 4096, b.data(), block_size);
        cryptor.write(m_fd, 3 * 4096, a.data(), block_size); // block 2 stays zeros
    }
    const IVEntry zero_entry{};
    for (std::int64_t pos : {std::int64_t(0), std::int64_t(4096)})
        put_bytes(iv_entry_file_pos(pos), &zero_entry, sizeof zero_entry);
    const std::vector<char> untouched(block_size, 'q');
    for (std::int64_t pos : {std::int64_t(0), std::int64_t(4096), std::int64_t(2 * 4096)}) {
        AESCryptor fresh(key.data());
        fresh.set_file_size(4 * 4096);
        std::vector<char> dst = untouched;
        if (pos == 2 * 4096)
            EXPECT_EQ(fresh.read_block(m_fd, pos, dst.data()), AESCryptor::BlockRead::unwritten);
        else
            EXPECT_EQ(fresh.read_block(m_fd, pos, dst.data()), AESCryptor::BlockRead::failed) << pos;
        EXPECT_EQ(dst, untouched);
    }

    // A first write into block 4 cut short half way through its bytes.
    const std::int64_t at = 4 * 4096;
    const std::int64_t cut = data_pos_to_file_pos(at) + 4096 / 2;
    AESCryptor writer(key.data());
    writer.set_file_size(5 * 4096);
    {
        tessel::test::FileSizeLimit limit(cut);
        EXPECT_ANY_THROW(writer.write(m_fd, at, b.data(), block_size));
    }
    ASSERT_EQ(file_size(), cut);
    ASSERT_NE(stored_entry(at).iv1, 0u);
    auto read_at = [&](AESCryptor& cryptor, AESCryptor::BlockRead want) {
        std::vector<char> dst = untouched;
        EXPECT_EQ(cryptor.read_block(m_fd, at, dst.data()), want);
        return dst;
    };
    EXPECT_EQ(read_at(writer, AESCryptor::BlockRead::failed), untouched);
    {
        AESCryptor fresh(key.data());
        fresh.set_file_size(5 * 4096);
        EXPECT_EQ(read_at(fresh, AESCryptor::BlockRead::failed), untouched);
    }
    // A write that lands afterwards wins.
    writer.write(m_fd, at, a.data(), block_size);
    AESCryptor fresh(key.data());
    fresh.set_file_size(5 * 4096);
    EXPECT_EQ(read_at(fresh, AESCryptor::BlockRead::delivered), a);
}

TEST_F(CryptorFile, KeyDifferingOnlyInItsAESHalfPassesTheTags)
{
    // The tags cover the ciphertext under the HMAC half only, so a key that
    // differs in its AES half decrypts to other bytes undetected: this is why
    // the mapping registry compares whole keys.
    auto key = make_key(8);
    auto a = make_block(13);
    AESCryptor writer(key.data());
    writer.set_file_size(4096);
    writer.write(m_fd, 0, a.data(), block_size);
    auto other = key;
    other[0] ^= 1;
    AESCryptor reader(other.data());
    reader.set_file_size(4096);
    std::vector<char> back(block_size);
    EXPECT_TRUE(reader.read(m_fd, 0, back.data(), block_size));
    EXPECT_NE(back, a);
}

TEST_F(CryptorFile, MetadataOfALaterGroupBeyondTheEndReadsAsNeverWritten)
{
    auto key = make_key(9);
    AESCryptor cryptor(key.data());
    cryptor.set_file_size(65 * 4096);
    auto a = make_block(14);
    cryptor.write(m_fd, 0, a.data(), block_size);
    EXPECT_EQ(cryptor.read_iv_entry(m_fd, 64 * 4096).iv1, 0u);
    std::vector<char> dst(block_size);
    EXPECT_FALSE(cryptor.read(m_fd, 64 * 4096, dst.data(), block_size));
    cryptor.write(m_fd, 64 * 4096, a.data(), block_size);
    EXPECT_NE(stored_entry(64 * 4096).iv1, 0u);
    EXPECT_EQ(file_size(), 266240 + 8192);
}

TEST(AESCryptorFailure, FullDiskIsReported)
{
    int fd = ::open("/dev/full", O_RDWR);
    if (fd < 0)
        GTEST_SKIP() << "no /dev/full";
    auto key = make_key(10);
    AESCryptor cryptor(key.data());
    cryptor.set_file_size(4096);
    auto a = make_block(15);
    EXPECT_THROW(cryptor.write(fd, 0, a.data(), block_size), tessel::OutOfDiskSpace);
    // A failed entry write leaves the cache as it was.
    EXPECT_EQ(cryptor.read_iv_entry(fd, 0).iv1, 0u);
    ::close(fd);
}

TEST(AESCryptorDeath, MisuseIsFatal)
{
    auto key = make_key(11);
    AESCryptor cryptor(key.data());
    char buf[4096];
    EXPECT_DEATH(cryptor.read(-1, -4096, buf, 4096), "Assertion failed: pos >= 0");
    EXPECT_DEATH(cryptor.write(-1, 0, buf, 100), "Assertion failed: size % block_size == 0");
    EXPECT_DEATH(cryptor.set_file_size(-1),
                 "Assertion failed: new_size >= 0 && !int_cast_has_overflow<size_t>\\(new_size\\)");
    EXPECT_DEATH(cryptor.read_iv_entry(-1, -4096), "Assertion failed: !int_cast_has_overflow<size_t>\\(data_pos\\)");
    // Entries must be reserved before use.
    EXPECT_DEATH(cryptor.read_iv_entry(-1, 0), "Assertion failed: group < m_iv_groups.size\\(\\)");
}
