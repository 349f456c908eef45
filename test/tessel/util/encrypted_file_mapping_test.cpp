#include <tessel/util/encrypted_file_mapping.hpp>

#include <tessel/util/file_mapper.hpp>
#include <tessel/util/misc_errors.hpp>

#include <support/temp_dir.hpp>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <thread>
#include <functional>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace tessel;
using namespace tessel::util;

namespace {

std::array<char, 64> make_mapping_key(int seed)
{
    std::array<char, 64> key;
    for (int i = 0; i < 64; ++i)
        key[i] = char(seed * 13 + i * 5 + 3);
    return key;
}

std::vector<char> make_bytes(int seed, std::size_t size)
{
    std::vector<char> data(size);
    std::mt19937 rng(seed);
    for (auto& c : data)
        c = char(rng() | 1); // never zero, so that a zero page shows
    return data;
}

bool all_zero(const char* p, std::size_t n)
{
    for (std::size_t i = 0; i < n; ++i) {
        if (p[i] != 0)
            return false;
    }
    return true;
}

// A fresh file in a fresh directory, and the mappings made of it, which are
// all gone again when a test ends.
class EncryptedMapping : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_path = m_dir.path("data");
        m_fd = ::open(m_path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(m_fd, 0);
        m_ps = page_size();
    }
    void TearDown() override
    {
        // Reader notes start the reclaimer; later tests expect it stopped.
        stop_page_reclaimer();
        EXPECT_EQ(_impl::num_encrypted_windows(), 0u);
        EXPECT_EQ(_impl::num_encrypted_files(), 0u);
        ::close(m_fd);
    }

    // Writes plain bytes at page `first_page` straight through a cryptor.
    void fill_file(const std::vector<char>& data, std::size_t first_page = 0, const std::array<char, 64>* k = nullptr)
    {
        AESCryptor cryptor((k ? *k : m_key).data());
        cryptor.set_file_size(std::int64_t(first_page * m_ps + data.size()));
        cryptor.write(m_fd, std::int64_t(first_page * m_ps), data.data(), data.size());
    }
    std::vector<char> read_file(std::size_t pos, std::size_t size)
    {
        AESCryptor cryptor(m_key.data());
        cryptor.set_file_size(std::int64_t(pos + size));
        std::vector<char> out(size, 0);
        cryptor.read(m_fd, std::int64_t(pos), out.data(), size);
        return out;
    }
    char* map(std::size_t size, File::AccessMode access, EncryptedFileMapping*& window, std::size_t offset = 0,
              const std::array<char, 64>* k = nullptr)
    {
        return static_cast<char*>(util::mmap(m_fd, size, access, offset, (k ? *k : m_key).data(), window));
    }
    static void barrier(EncryptedFileMapping* w, const void* addr, std::size_t size)
    {
        encryption_read_barrier(addr, size, nullptr, w);
    }
    static void written(EncryptedFileMapping* w, const void* addr, std::size_t size)
    {
        encryption_write_barrier(addr, size, w);
    }

    std::array<char, 64> m_key = make_mapping_key(1);
    tessel::test::TempDir m_dir;
    std::string m_path;
    int m_fd = -1;
    std::size_t m_ps = 0;
};

} // namespace

TEST_F(EncryptedMapping, ReadBarrierDecryptsOnlyThePagesItCovers)
{
    auto data = make_bytes(1, 4 * m_ps);
    fill_file(data);
    EncryptedFileMapping* w = nullptr;
    char* addr = map(4 * m_ps, File::access_ReadOnly, w);
    ASSERT_NE(w, nullptr);
    EXPECT_TRUE(all_zero(addr, 4 * m_ps)); // nothing decrypted yet

    barrier(w, addr + m_ps + 10, 0); // size 0: exactly the page of the address
    EXPECT_EQ(w->get_num_decrypted(), 1u);
    EXPECT_EQ(0, std::memcmp(addr + m_ps, data.data() + m_ps, m_ps));
    EXPECT_TRUE(all_zero(addr, m_ps));
    EXPECT_TRUE(all_zero(addr + 2 * m_ps, 2 * m_ps));

    barrier(w, addr + m_ps - 1, 2); // straddles pages 0 and 1
    EXPECT_EQ(w->get_num_decrypted(), 2u);
    EXPECT_EQ(0, std::memcmp(addr, data.data(), 2 * m_ps));

    // The size comes from the object's header once its first page is readable.
    static std::size_t header_calls;
    header_calls = 0;
    HeaderToSize three_pages = [](const char*) -> std::size_t {
        ++header_calls;
        return 3 * page_size();
    };
    encryption_read_barrier(addr + m_ps, 8, three_pages, w);
    EXPECT_EQ(header_calls, 1u);
    EXPECT_EQ(w->get_num_decrypted(), 4u);
    EXPECT_EQ(0, std::memcmp(addr, data.data(), 4 * m_ps));
    util::munmap(addr, 4 * m_ps);
}

TEST_F(EncryptedMapping, PagesBeyondTheFileReadAsZero)
{
    auto data = make_bytes(2, m_ps);
    fill_file(data);
    EncryptedFileMapping* w = nullptr;
    char* addr = map(3 * m_ps, File::access_ReadOnly, w);
    barrier(w, addr, 3 * m_ps);
    EXPECT_EQ(0, std::memcmp(addr, data.data(), m_ps));
    EXPECT_TRUE(all_zero(addr + m_ps, 2 * m_ps));
    EXPECT_TRUE(w->get_page_state(2) & EncryptedFileMapping::UpToDate);
    util::munmap(addr, 3 * m_ps);
}

TEST_F(EncryptedMapping, WritesAreEncryptedBackOnFlushAndOnUnmap)
{
    EncryptedFileMapping* w = nullptr;
    char* addr = map(3 * m_ps, File::access_ReadWrite, w);
    auto data = make_bytes(3, 3 * m_ps);
    barrier(w, addr, 3 * m_ps);
    std::memcpy(addr, data.data(), 2 * m_ps);
    written(w, addr, 2 * m_ps);
    EXPECT_TRUE(w->get_page_state(0) & EncryptedFileMapping::Dirty);
    EXPECT_FALSE(w->get_page_state(2) & EncryptedFileMapping::Dirty);

    util::msync(-1, addr, 3 * m_ps);
    EXPECT_FALSE(w->has_dirty_pages());
    EXPECT_EQ(read_file(0, 2 * m_ps), std::vector<char>(data.begin(), data.begin() + 2 * m_ps));

    // A write inside one page, then unmapping without a flush of our own.
    std::memcpy(addr + 2 * m_ps + 100, data.data() + 2 * m_ps + 100, 50);
    written(w, addr + 2 * m_ps + 100, 50);
    util::munmap(addr, 3 * m_ps);
    auto page = read_file(2 * m_ps, m_ps);
    EXPECT_TRUE(all_zero(page.data(), 100));
    EXPECT_EQ(0, std::memcmp(page.data() + 100, data.data() + 2 * m_ps + 100, 50));
    EXPECT_TRUE(all_zero(page.data() + 150, m_ps - 150));
}

TEST_F(EncryptedMapping, ReadOnlyWindowWritesNothingBack)
{
    auto data = make_bytes(4, m_ps);
    fill_file(data);
    struct stat before;
    ASSERT_EQ(::fstat(m_fd, &before), 0);
    auto bytes_before = std::vector<char>(before.st_size);
    ASSERT_EQ(::pread(m_fd, bytes_before.data(), bytes_before.size(), 0), ssize_t(bytes_before.size()));
    EncryptedFileMapping* w = nullptr;
    char* addr = map(m_ps, File::access_ReadOnly, w);
    barrier(w, addr, m_ps);
    util::munmap(addr, m_ps);
    auto bytes_after = std::vector<char>(before.st_size);
    ASSERT_EQ(::pread(m_fd, bytes_after.data(), bytes_after.size(), 0), ssize_t(bytes_after.size()));
    EXPECT_EQ(bytes_before, bytes_after);
}

TEST_F(EncryptedMapping, WindowsOfOneFileSharePagesAndState)
{
    auto data = make_bytes(5, 4 * m_ps);
    fill_file(data);
    EncryptedFileMapping *w1 = nullptr, *w2 = nullptr;
    char* a1 = map(4 * m_ps, File::access_ReadWrite, w1);
    char* a2 = map(2 * m_ps, File::access_ReadWrite, w2, 2 * m_ps); // file pages 2 and 3
    EXPECT_EQ(&w1->get_file(), &w2->get_file());
    EXPECT_EQ(_impl::num_encrypted_files(), 1u);
    EXPECT_EQ(_impl::num_encrypted_windows(), 2u);
    {
        File f(m_path);
        auto info = find_shared_file_info(f);
        ASSERT_TRUE(info);
        EXPECT_EQ(info.get(), &w1->get_file());
        EXPECT_EQ(info->mappings.size(), 2u);
    }

    // A page up to date in one window is copied, not read from the file: the
    // unmarked scribble in window 1 proves where window 2's bytes came from.
    barrier(w1, a1 + 2 * m_ps, m_ps);
    a1[2 * m_ps] ^= 0x55;
    barrier(w2, a2, 0);
    EXPECT_EQ(0, std::memcmp(a2, a1 + 2 * m_ps, m_ps));
    a1[2 * m_ps] ^= 0x55;
    a2[0] ^= 0x55;

    // A marked write shows at once in the other window's up-to-date page.
    a2[0] ^= 0x55;
    std::memcpy(a2 + 7, "hello", 5);
    written(w2, a2 + 7, 5);
    EXPECT_EQ(0, std::memcmp(a1 + 2 * m_ps + 7, "hello", 5));
    // A page the other window has not decrypted is left for it to refresh,
    // and then it sees the write without a flush.
    barrier(w2, a2 + m_ps, 0);
    std::memcpy(a2 + m_ps, "world", 5);
    written(w2, a2 + m_ps, 5);
    barrier(w1, a1 + 3 * m_ps, 0);
    EXPECT_EQ(0, std::memcmp(a1 + 3 * m_ps, "world", 5));

    // The file's state survives the first window and goes with the last one.
    util::munmap(a1, 4 * m_ps);
    EXPECT_EQ(_impl::num_encrypted_files(), 1u);
    util::munmap(a2, 2 * m_ps);
    EXPECT_EQ(_impl::num_encrypted_files(), 0u);
    auto back = read_file(2 * m_ps, 2 * m_ps);
    EXPECT_EQ(0, std::memcmp(back.data() + 7, "hello", 5));
    EXPECT_EQ(0, std::memcmp(back.data() + m_ps, "world", 5));
    EXPECT_EQ(0, std::memcmp(back.data() + m_ps + 5, data.data() + 3 * m_ps + 5, m_ps - 5));
}

TEST_F(EncryptedMapping, ADifferentKeyForAMappedFileIsRefused)
{
    EncryptedFileMapping *w1 = nullptr, *w2 = nullptr;
    char* a1 = map(m_ps, File::access_ReadWrite, w1);
    auto other = m_key;
    other[5] ^= 1; // AES half: the tags alone would never notice
    try {
        map(m_ps, File::access_ReadWrite, w2, 0, &other);
        ADD_FAILURE() << "mapped with another key";
    }
    catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Encryption key mismatch");
    }
    EXPECT_EQ(_impl::num_encrypted_windows(), 1u);
    // Through another descriptor of the same file too.
    int fd2 = ::open(m_path.c_str(), O_RDWR);
    ASSERT_GE(fd2, 0);
    EXPECT_THROW(util::mmap(fd2, m_ps, File::access_ReadOnly, 0, other.data()), std::runtime_error);
    // The same key is welcome.
    char* a2 = static_cast<char*>(util::mmap(fd2, m_ps, File::access_ReadOnly, 0, m_key.data(), w2));
    EXPECT_EQ(&w1->get_file(), &w2->get_file());
    ::close(fd2);
    util::munmap(a2, m_ps);
    util::munmap(a1, m_ps);
}

// The file's shared descriptor comes from its first window. When that one was
// opened for reading only, a later read-write window must still be able to
// write its pages back.
TEST_F(EncryptedMapping, ReadWriteWindowAfterAReadOnlyOneCanWriteBack)
{
    auto data = make_bytes(15, 2 * m_ps);
    fill_file(data);
    int ro_fd = ::open(m_path.c_str(), O_RDONLY);
    ASSERT_GE(ro_fd, 0);
    EncryptedFileMapping *ro = nullptr, *rw = nullptr;
    char* ro_addr = static_cast<char*>(util::mmap(ro_fd, 2 * m_ps, File::access_ReadOnly, 0, m_key.data(), ro));
    ::close(ro_fd); // the registry keeps a duplicate
    barrier(ro, ro_addr, 2 * m_ps);

    char* rw_addr = map(2 * m_ps, File::access_ReadWrite, rw);
    EXPECT_EQ(&ro->get_file(), &rw->get_file());
    barrier(rw, rw_addr + m_ps, 1);
    std::memcpy(rw_addr + m_ps + 3, "changed", 7);
    written(rw, rw_addr + m_ps + 3, 7);
    EXPECT_NO_THROW(util::msync(-1, rw_addr, 2 * m_ps));
    EXPECT_EQ(0, std::memcmp(ro_addr + m_ps + 3, "changed", 7));
    util::munmap(rw_addr, 2 * m_ps);
    util::munmap(ro_addr, 2 * m_ps);

    auto back = read_file(0, 2 * m_ps);
    EXPECT_EQ(0, std::memcmp(back.data(), data.data(), m_ps + 3));
    EXPECT_EQ(0, std::memcmp(back.data() + m_ps + 3, "changed", 7));
    EXPECT_EQ(0, std::memcmp(back.data() + m_ps + 10, data.data() + m_ps + 10, m_ps - 10));
}

TEST_F(EncryptedMapping, FilesShorterThanAPageAreRejected)
{
    for (std::size_t size : {std::size_t(1), std::size_t(4095), m_ps - 1}) {
        ASSERT_EQ(::ftruncate(m_fd, off_t(size)), 0);
        EncryptedFileMapping* w = nullptr;
        EXPECT_THROW(map(m_ps, File::access_ReadOnly, w), DecryptionFailed) << size;
        EXPECT_EQ(_impl::num_encrypted_files(), 0u);
    }
    ASSERT_EQ(::ftruncate(m_fd, 0), 0);
    EncryptedFileMapping* w = nullptr;
    char* addr = map(m_ps, File::access_ReadOnly, w);
    util::munmap(addr, m_ps);
}

// A block that does not decrypt reads as zeros and the barrier says so
// without throwing: translations that cannot throw rely on it, and whether
// such a block is damage or space never written is their caller's to say.
TEST_F(EncryptedMapping, BlocksThatDoNotDecryptReadAsZerosAndAreReported)
{
    auto a = make_bytes(6, 2 * m_ps), b = make_bytes(7, 2 * m_ps);
    fill_file(a);
    fill_file(b); // written twice: a previous pair exists
    // One flipped byte in the second page's ciphertext; the third page was
    // never written.
    off_t victim = off_t(data_pos_to_file_pos(std::int64_t(m_ps)) + 17);
    char byte;
    ASSERT_EQ(::pread(m_fd, &byte, 1, victim), 1);
    byte ^= 1;
    ASSERT_EQ(::pwrite(m_fd, &byte, 1, victim), 1);

    EncryptedFileMapping* w = nullptr;
    char* addr = map(3 * m_ps, File::access_ReadOnly, w);
    EXPECT_TRUE(encryption_read_barrier(addr, m_ps, nullptr, w));
    EXPECT_EQ(0, std::memcmp(addr, b.data(), m_ps));
    EXPECT_FALSE(encryption_read_barrier(addr + m_ps, 1, nullptr, w));
    EXPECT_TRUE(w->get_page_state(1) & EncryptedFileMapping::UpToDate);
    EXPECT_TRUE(all_zero(addr + m_ps, m_ps));
    EXPECT_EQ(w->get_num_decrypted(), 2u);
    // Remembered while the page stays decrypted, and a range fails when any
    // block of it does.
    EXPECT_FALSE(encryption_read_barrier(addr + m_ps + 100, 8, nullptr, w));
    EXPECT_FALSE(encryption_read_barrier(addr + m_ps - 8, 16, nullptr, w));
    EXPECT_TRUE(encryption_read_barrier(addr + m_ps - 8, 8, nullptr, w));
    EXPECT_FALSE(encryption_read_barrier(addr + 2 * m_ps, 0, nullptr, w));

    // Another window of the file copies the page and learns the same.
    EncryptedFileMapping* w2 = nullptr;
    char* addr2 = map(3 * m_ps, File::access_ReadWrite, w2);
    EXPECT_FALSE(encryption_read_barrier(addr2 + m_ps, 1, nullptr, w2));
    // What is written into such a block is its content from then on, in
    // every window that holds the page.
    EXPECT_FALSE(encryption_read_barrier(addr2 + 2 * m_ps, 1, nullptr, w2));
    std::memcpy(addr2 + 2 * m_ps + 64, "written", 7);
    encryption_write_barrier(addr2 + 2 * m_ps + 64, 7, w2);
    EXPECT_TRUE(encryption_read_barrier(addr2 + 2 * m_ps, 8, nullptr, w2));
    EXPECT_TRUE(encryption_read_barrier(addr + 2 * m_ps + 64, 7, nullptr, w));
    EXPECT_EQ(0, std::memcmp(addr + 2 * m_ps + 64, "written", 7));
    util::munmap(addr2, 3 * m_ps);
    util::munmap(addr, 3 * m_ps);

    // With the wrong key nothing is delivered at all.
    auto wrong = make_mapping_key(9);
    addr = map(2 * m_ps, File::access_ReadOnly, w, 0, &wrong);
    EXPECT_FALSE(encryption_read_barrier(addr, m_ps, nullptr, w));
    EXPECT_FALSE(encryption_read_barrier(addr + m_ps, m_ps, nullptr, w));
    EXPECT_TRUE(all_zero(addr, 2 * m_ps));
    util::munmap(addr, 2 * m_ps);
}

// A writer's read barrier over blocks that did not decrypt, written once or
// more, asks whether each may be replaced: refused, nothing changes and
// nothing is written back; allowed, the block is zeros around what is
// written and goes back to the file whole.
TEST_F(EncryptedMapping, AWriterReplacesABlockThatDidNotDecryptOnlyWhereAllowed)
{
    const std::size_t bs = block_size;
    auto a = make_bytes(8, 2 * m_ps), b = make_bytes(9, m_ps);
    fill_file(a);
    fill_file(b, 1); // the second page written twice, the first once
    for (std::size_t page : {0, 1}) {
        off_t victim = off_t(data_pos_to_file_pos(std::int64_t(page * m_ps)) + 33);
        char byte;
        ASSERT_EQ(::pread(m_fd, &byte, 1, victim), 1);
        byte ^= 4;
        ASSERT_EQ(::pwrite(m_fd, &byte, 1, victim), 1);
    }
    struct Asked {
        std::vector<std::int64_t> positions;
        bool allow = false;
    } asked;
    auto may_replace = [](const void* context, std::int64_t pos) noexcept {
        auto& a = *static_cast<Asked*>(const_cast<void*>(context));
        a.positions.push_back(pos);
        return a.allow;
    };
    EncryptedFileMapping* w = nullptr;
    char* addr = map(2 * m_ps, File::access_ReadWrite, w);
    for (std::size_t page : {0, 1}) {
        SCOPED_TRACE(page);
        char* at = addr + page * m_ps + 40;
        asked = {};
        EXPECT_FALSE(encryption_read_barrier_for_write(at, 16, w, may_replace, &asked));
        EXPECT_EQ(asked.positions, std::vector<std::int64_t>{std::int64_t(page * m_ps)});
        EXPECT_FALSE(w->get_page_state(page) & EncryptedFileMapping::Dirty);
        asked.allow = true;
        EXPECT_TRUE(encryption_read_barrier_for_write(at, 16, w, may_replace, &asked));
        std::memcpy(at, "written anew", 12);
        encryption_write_barrier(at, 12, w);
        EXPECT_TRUE(encryption_read_barrier(addr + page * m_ps, bs, nullptr, w));
    }
    // Delivered blocks are not asked about.
    asked = {};
    EXPECT_TRUE(encryption_read_barrier_for_write(addr + 8, 8, w, may_replace, &asked));
    EXPECT_TRUE(asked.positions.empty());
    util::munmap(addr, 2 * m_ps);

    addr = map(2 * m_ps, File::access_ReadOnly, w);
    for (std::size_t page : {0, 1}) {
        EXPECT_TRUE(encryption_read_barrier(addr + page * m_ps, bs, nullptr, w)) << page;
        std::vector<char> want(bs, 0);
        std::memcpy(want.data() + 40, "written anew", 12);
        EXPECT_EQ(0, std::memcmp(addr + page * m_ps, want.data(), bs)) << page;
    }
    util::munmap(addr, 2 * m_ps);
}

// The scan drops pages nobody touched since the previous scan, never dirty
// ones, and a dropped page decrypts again when read.
TEST_F(EncryptedMapping, ScanDropsUntouchedCleanPages)
{
    auto data = make_bytes(8, 4 * m_ps);
    fill_file(data);
    EncryptedFileMapping* w = nullptr;
    char* addr = map(4 * m_ps, File::access_ReadWrite, w);
    barrier(w, addr, 4 * m_ps);
    addr[3 * m_ps] = 'D';
    written(w, addr + 3 * m_ps, 1);
    EXPECT_EQ(w->get_num_decrypted(), 4u);

    {
    LockGuard lock(mapping_mutex());
    std::uint64_t progress = 0, work = 100;
    w->reclaim_untouched(progress, work); // everything was touched: clears Touched only
    EXPECT_EQ(progress, 4u);
    EXPECT_EQ(work, 100u);
    EXPECT_EQ(w->get_num_decrypted(), 4u);
    for (std::size_t i = 0; i < 4; ++i)
        EXPECT_FALSE(w->get_page_state(i) & EncryptedFileMapping::Touched);

    w->read_barrier(addr + m_ps, 0); // page 1 touched again
    progress = 0;
    w->reclaim_untouched(progress, work);
    EXPECT_EQ(work, 98u); // pages 0 and 2 dropped
    EXPECT_EQ(w->get_num_decrypted(), 2u);
    EXPECT_TRUE(all_zero(addr, m_ps));
    EXPECT_TRUE(all_zero(addr + 2 * m_ps, m_ps));
    EXPECT_EQ(0, std::memcmp(addr + m_ps, data.data() + m_ps, m_ps));
    EXPECT_EQ(addr[3 * m_ps], 'D');
    EXPECT_TRUE(w->get_page_state(3) & EncryptedFileMapping::Dirty);

    // Work bounds the drops: one unit, one page.
    w->read_barrier(addr, 3 * m_ps);
    progress = 0;
    w->reclaim_untouched(progress, work);
    progress = 0;
    work = 1;
    w->reclaim_untouched(progress, work);
    EXPECT_EQ(work, 0u);
    EXPECT_EQ(progress, 1u);
    EXPECT_EQ(w->get_num_decrypted(), 3u);

    w->read_barrier(addr, 0);
    EXPECT_EQ(0, std::memcmp(addr, data.data(), m_ps));
    EXPECT_EQ(w->get_num_decrypted(), 4u);
    }
    util::munmap(addr, 4 * m_ps);
}

TEST_F(EncryptedMapping, IdleChunksAreSkippedUntilAPageInThemIsUsed)
{
    // 8192 pages: scanning them costs one unit of work (at page 4096) unless
    // whole idle chunks of 1024 pages are skipped.
    const std::size_t pages = 8192;
    EncryptedFileMapping* w = nullptr;
    char* addr = map(pages * m_ps, File::access_ReadWrite, w);
    {
        LockGuard lock(mapping_mutex());
        std::uint64_t progress = 0, work = 10;
        w->reclaim_untouched(progress, work);
        EXPECT_EQ(progress, pages);
        EXPECT_EQ(work, 9u);
        progress = 0;
        w->reclaim_untouched(progress, work);
        EXPECT_EQ(work, 9u); // all eight chunks skipped

        // A page read in chunk 5 makes that chunk scanned again; the page
        // survives this scan (touched) and goes in the next.
        w->read_barrier(addr + 5000 * m_ps, 0);
        progress = 0;
        w->reclaim_untouched(progress, work);
        EXPECT_EQ(work, 9u);
        EXPECT_EQ(w->get_num_decrypted(), 1u);
        progress = 0;
        w->reclaim_untouched(progress, work);
        EXPECT_EQ(work, 8u);
        EXPECT_EQ(w->get_num_decrypted(), 0u);
    }
    util::munmap(addr, pages * m_ps);
}

TEST_F(EncryptedMapping, ReadersHoldTheReclaimerOffAFile)
{
    auto data = make_bytes(10, m_ps);
    fill_file(data);
    EncryptedFileMapping* w = nullptr;
    char* addr = map(m_ps, File::access_ReadOnly, w);
    SharedFileInfo& info = w->get_file();
    barrier(w, addr, 0);

    int reader_a, reader_b;
    encryption_note_reader_start(info, &reader_a);
    encryption_note_reader_start(info, &reader_b);
    encryption_note_reader_start(info, &reader_a); // again: one entry, newer version
    {
        LockGuard lock(mapping_mutex());
        ASSERT_EQ(info.readers.size(), 2u);
        EXPECT_EQ(info.current_version, 3u);
        for (auto& r : info.readers)
            EXPECT_EQ(r.version, r.reader == &reader_a ? 2u : 1u);
    }
    EXPECT_TRUE(is_page_reclaimer_running());

    auto scan = [&] {
        LockGuard lock(mapping_mutex());
        auto& reg = encrypted_mapping_registry();
        for (std::size_t i = 0; i < reg.num_files(); ++i) {
            std::uint64_t work = 100;
            reg.reclaim_file(i, work);
        }
        return w->get_num_decrypted();
    };
    // Scans while the readers stay: the first completes (the file had never
    // been scanned), after it none may start.
    EXPECT_EQ(scan(), 1u); // clears Touched
    EXPECT_EQ(scan(), 1u); // held off by both readers
    encryption_note_reader_end(info, &reader_b);
    EXPECT_EQ(scan(), 1u); // reader_a still predates the last scan
    encryption_note_reader_end(info, &reader_a);
    encryption_note_reader_end(info, &reader_a); // unknown: nothing
    EXPECT_EQ(scan(), 0u);
    util::munmap(addr, m_ps);
}

// A full disk during write-back must reach the caller, and a write-back that
// fails where nobody can be told must not end the process.
TEST(EncryptedMappingFailure, FullDiskAndFailedSyncAreReported)
{
    const std::size_t ps = page_size();
    auto key = make_mapping_key(11);
    int full = ::open("/dev/full", O_RDWR);
    if (full < 0)
        GTEST_SKIP() << "no /dev/full";
    EncryptedFileMapping* w = nullptr;
    char* addr = static_cast<char*>(util::mmap(full, ps, File::access_ReadWrite, 0, key.data(), w));
    encryption_read_barrier(addr, ps, nullptr, w);
    addr[0] = 1;
    encryption_write_barrier(addr, 1, w);
    EXPECT_THROW(util::msync(-1, addr, ps), OutOfDiskSpace);
    EXPECT_TRUE(w->has_dirty_pages());
    EXPECT_THROW(util::munmap(addr, ps), OutOfDiskSpace);
    EXPECT_EQ(_impl::num_encrypted_windows(), 0u);
    EXPECT_EQ(_impl::num_encrypted_files(), 0u);

    // Through a File: an encrypted write to a full disk is no success.
    {
        File f("/dev/full", File::access_ReadWrite);
        f.set_encryption_key(key.data());
        std::vector<char> page(ps, 'x');
        EXPECT_THROW(f.write(page.data(), page.size()), OutOfDiskSpace);
        EXPECT_EQ(_impl::num_encrypted_windows(), 0u);
    }
    // A window dropped without an explicit flush: logged, not fatal.
    {
        File f("/dev/full", File::access_ReadWrite);
        f.set_encryption_key(key.data());
        File::Map map(f, File::access_ReadWrite, ps);
        encryption_read_barrier(map.get_addr(), 1, nullptr, map.get_encrypted_mapping());
        map.get_addr()[0] = 2;
        encryption_write_barrier(map.get_addr(), 1, map.get_encrypted_mapping());
    }
    EXPECT_EQ(_impl::num_encrypted_windows(), 0u);
    ::close(full);

    // Write-back succeeds but the sync fails: still a failure.
    int null = ::open("/dev/null", O_RDWR);
    ASSERT_GE(null, 0);
    if (::fsync(null) == 0) {
        ::close(null);
        GTEST_SKIP() << "fsync of /dev/null succeeds here";
    }
    addr = static_cast<char*>(util::mmap(null, ps, File::access_ReadWrite, 0, key.data(), w));
    encryption_read_barrier(addr, ps, nullptr, w);
    addr[0] = 1;
    encryption_write_barrier(addr, 1, w);
    try {
        util::msync(-1, addr, ps);
        ADD_FAILURE() << "no exception";
    }
    catch (const std::system_error& e) {
        EXPECT_NE(std::string(e.what()).find("fsync() failed"), std::string::npos);
    }
    // The unmap that follows writes back what is left, nothing, and syncs
    // nothing, as a plain window's unmap: it has no failure to report.
    EXPECT_NO_THROW(util::munmap(addr, ps));
    ::close(null);
}

TEST(EncryptedMappingDeath, MisuseIsFatal)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    char tmpl[] = "/tmp/tessel_encmap_death_XXXXXX";
    int fd = ::mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    // Each death check reruns this body in a new process that dies holding its
    // own file, so the name goes at once; the descriptor keeps the file.
    ::unlink(tmpl);
    const std::size_t ps = page_size();
    auto key = make_mapping_key(12);
    EncryptedFileMapping* w = nullptr;
    char* ro = static_cast<char*>(util::mmap(fd, 2 * ps, File::access_ReadOnly, 0, key.data(), w));
    EXPECT_DEATH(encryption_write_barrier(ro, 1, w), "Assertion failed: m_access == File::access_ReadWrite");
    EXPECT_DEATH(encryption_read_barrier(ro - 1, 1, nullptr, w), "Assertion failed: addr >= m_addr");
    EXPECT_DEATH(encryption_read_barrier(ro + ps, ps + 1, nullptr, w),
                 "Assertion failed: local_ndx < m_page_state.size\\(\\)");
    EncryptedFileMapping* rw_window = nullptr;
    char* rw = static_cast<char*>(util::mmap(fd, ps, File::access_ReadWrite, 0, key.data(), rw_window));
    EXPECT_DEATH(encryption_write_barrier(rw, 1, rw_window),
                 "Assertion failed: is\\(m_page_state\\[first_accessed_local_page\\], UpToDate\\)");
    EXPECT_DEATH(util::munmap(rw, 2 * ps), "Assertion failed: m.addr != addr");
    util::munmap(rw, ps);
    util::munmap(ro, 2 * ps);
    ::close(fd);
}

namespace {

// Asks for no decrypted pages at all.
struct ZeroTargetGovernor : PageReclaimGovernor {
    std::function<std::int64_t()> current_target_getter(std::uint64_t) override
    {
        return [] {
            return std::int64_t(0);
        };
    }
    void note_target(std::int64_t) override {}
};

} // namespace

// The reclaimer's ticks bring the decrypted pages down to the target, a
// bounded amount at a time, and the data stays readable.
TEST_F(EncryptedMapping, TicksDropPagesDownToTheTarget)
{
    const std::size_t pages = 64;
    auto data = make_bytes(13, pages * m_ps);
    fill_file(data);
    EncryptedFileMapping* w = nullptr;
    char* addr = map(pages * m_ps, File::access_ReadOnly, w);
    barrier(w, addr, pages * m_ps);
    // A reader that came and went lets the reclaimer at the file. Its note
    // started the background reclaimer, whose own ticks, the first at once,
    // would come between the ones counted here: it stops, and whatever its
    // tick dropped or scanned is read in again.
    int reader;
    encryption_note_reader_start(w->get_file(), &reader);
    encryption_note_reader_end(w->get_file(), &reader);
    stop_page_reclaimer();
    barrier(w, addr, pages * m_ps);

    ZeroTargetGovernor governor;
    PageReclaimGovernor* old = set_page_reclaim_governor(&governor);
    reclaim_pages_tick(); // a full scan that only clears Touched
    EXPECT_EQ(get_num_decrypted_pages(), pages);
    reclaim_pages_tick(); // drops as many as the work allows, not all
    std::size_t left;
    {
        LockGuard lock(mapping_mutex());
        left = w->get_num_decrypted();
    }
    EXPECT_LT(left, pages);
    EXPECT_GT(left, 0u);
    for (int i = 0; i < 10; ++i) {
        reclaim_pages_tick();
        LockGuard lock(mapping_mutex());
        left = w->get_num_decrypted();
    }
    // The work per tick shrinks with the load; against a target of one page
    // it falls below one unit once three pages are left.
    EXPECT_EQ(left, 3u);
    reclaim_pages_tick();
    EXPECT_EQ(get_num_decrypted_pages(), 3u);
    set_page_reclaim_governor(old);

    barrier(w, addr, pages * m_ps);
    EXPECT_EQ(0, std::memcmp(addr, data.data(), pages * m_ps));
    util::munmap(addr, pages * m_ps);
}

// A reader that registered before its read barrier can use the page until
// it ends, however hard the reclaimer works meanwhile.
TEST_F(EncryptedMapping, RegisteredReadersNeverLoseTheirPages)
{
    const std::size_t pages = 32;
    auto data = make_bytes(14, pages * m_ps);
    fill_file(data);
    EncryptedFileMapping* w = nullptr;
    char* addr = map(pages * m_ps, File::access_ReadOnly, w);
    ZeroTargetGovernor governor;
    PageReclaimGovernor* old = set_page_reclaim_governor(&governor);

    std::atomic<bool> done{false};
    std::thread reclaimer([&] {
        while (!done.load())
            reclaim_pages_tick();
    });
    std::mt19937 rng(14);
    int mismatches = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    int reader;
    while (std::chrono::steady_clock::now() < deadline) {
        encryption_note_reader_start(w->get_file(), &reader);
        std::size_t page = rng() % pages;
        barrier(w, addr, pages * m_ps); // enough decrypted pages to give the reclaimer work
        for (int k = 0; k < 200; ++k) {
            std::this_thread::yield();
            if (std::memcmp(addr + page * m_ps, data.data() + page * m_ps, m_ps) != 0)
                ++mismatches;
        }
        encryption_note_reader_end(w->get_file(), &reader);
    }
    done = true;
    reclaimer.join();
    set_page_reclaim_governor(old);
    EXPECT_EQ(mismatches, 0);
    util::munmap(addr, pages * m_ps);
}
