/*
 * Exercises the file layer against a real file system: opening, transfers, sizes and block
 * reservation, locks, mappings, encryption, directories and fifos. Most tests work in a temporary
 * directory owned by the fixture and check an operation through a second view, such as a fresh
 * File, stat, the bare descriptor or a child process. Where the outcome depends on what the file
 * system can do, a test first measures that and skips itself. Process-wide state that a test
 * changes, such as the umask, the SIGALRM handler or the encryption registry, is put back before
 * the test ends.
 */
#include <tessel/util/fifo_helper.hpp>
#include <tessel/util/file.hpp>
#include <tessel/util/aes_cryptor.hpp>
#include <tessel/util/file_mapper.hpp>
#include <tessel/util/misc_errors.hpp>

#include <support/file_extents.hpp>
#include <support/temp_dir.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include <csignal>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace tessel;
using namespace tessel::util;

namespace {

// A fresh directory per test, removed afterwards.
class FileTest : public ::testing::Test {
protected:
    std::string path(const std::string& name) const
    {
        return m_dir.path(name);
    }
    // Replaces the whole contents: the truncation matters when the name already exists, or a
    // longer old text would keep its tail.
    void write_file(const std::string& name, const std::string& contents)
    {
        File f(path(name), File::access_ReadWrite, File::create_IfMissing, File::flag_Truncate);
        f.write(contents.data(), contents.size());
    }
    std::string read_file(const std::string& name)
    {
        File f(path(name));
        std::string s(std::size_t(f.get_size()), '\0');
        // Cuts the string to the count really read, so a short read shows up as a shorter string
        // and not as trailing zeros.
        s.resize(f.read(s.data(), s.size()));
        return s;
    }

    tessel::test::TempDir m_dir;
};

// Runs `body` in a child process and returns its exit code (or 128 + signal).
template <class F>
int in_child(F&& body)
{
    // The child must end inside this function. Returning would let it run on through the rest of
    // the parent's test and tear down the temporary directory that the parent still uses.
    pid_t pid = ::fork();
    if (pid == 0) {
        ::alarm(20); // a hang becomes a failure, not a stuck test run
        // Stays 99 if the body throws, so an exception in the child is told apart from the small
        // codes the bodies return.
        int code = 99;
        try {
            code = body();
        }
        catch (...) {
        }
        ::_exit(code);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child killed by the alarm did not exit normally and yields 128 plus SIGALRM's number,
    // which no caller expects.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST_F(FileTest, OpenReportsMissingAndExistingFilesByFlagOrTypedError)
{
    std::string missing = path("missing");
    bool success = true;
    File f;
    // With a flag passed in, a missing file clears the flag and nothing is thrown. The File stays
    // unattached but keeps the path, and can be opened again, as happens below.
    f.open_internal(missing, File::access_ReadOnly, File::create_Never, 0, &success);
    EXPECT_FALSE(success);
    EXPECT_FALSE(f.is_attached());
    EXPECT_EQ(f.get_path(), missing);

    try {
        File g(missing);
        FAIL();
    }
    catch (const File::NotFound& e) {
        std::string expected = "open(\"" + missing + "\") failed: " + std::strerror(ENOENT);
        EXPECT_EQ(std::string(e.message()), expected + " Path: " + missing);
        // what() is the message followed by a backtrace whose text varies, so only its beginning
        // is compared: rfind with position 0 matches at the start or not at all.
        EXPECT_EQ(std::string(e.what()).rfind(expected + " Path: " + missing + "\nException backtrace:\n", 0), 0u);
        EXPECT_EQ(e.get_path(), missing);
    }

    write_file("present", "x");
    f.open_internal(path("present"), File::access_ReadWrite, File::create_Exclusive, 0, &success);
    EXPECT_FALSE(success);
    EXPECT_THROW(File(path("present"), File::access_ReadWrite, File::create_Exclusive), File::Exists);

    // An error no subclass covers is the base class itself.
    try {
        // A path that goes through a regular file fails with ENOTDIR, which is neither a missing
        // file nor a permission problem.
        File g(path("present") + "/below");
        FAIL();
    }
    catch (const File::AccessError& e) {
        // The handler above would catch subclasses as well, so the casts are what prove that the
        // plain base class was thrown.
        EXPECT_EQ(dynamic_cast<const File::NotFound*>(&e), nullptr);
        EXPECT_EQ(dynamic_cast<const File::PermissionDenied*>(&e), nullptr);
        EXPECT_NE(std::string(e.message()).find(std::strerror(ENOTDIR)), std::string::npos);
    }

    f.open_internal(path("present"), File::access_ReadWrite, File::create_Never, 0, &success);
    EXPECT_TRUE(success);
    EXPECT_TRUE(f.is_attached());
}

TEST(FileAccessError, MessageWithoutPathIsTheTextAlone)
{
    // An empty path drops the " Path: " suffix altogether.
    File::AccessError e("Decryption failed", "");
    EXPECT_STREQ(e.message(), "Decryption failed");
    File::PermissionDenied p("denied", "/x");
    EXPECT_STREQ(p.message(), "denied Path: /x");
}

TEST_F(FileTest, ReadStopsAtEndOfFileAndWriteAppendsWithFlag)
{
    File f(path("data"), File::access_ReadWrite, File::create_IfMissing);
    f.write("hello world", 11);
    char buf[32];
    // From offset 6 of 11 bytes only 5 are left, so a request for 32 returns 5, and the next one
    // returns 0 and does not throw.
    f.seek(6);
    EXPECT_EQ(f.read(buf, sizeof buf), 5u);
    EXPECT_EQ(std::string(buf, 5), "world");
    EXPECT_EQ(f.read(buf, sizeof buf), 0u);
    f.close();

    File a(path("data"), File::access_ReadWrite, File::create_Never, File::flag_Append);
    // This File has just been opened and never moved to the end. Without the append flag the "!"
    // would replace the "h".
    a.write("!", 1);
    a.close();
    EXPECT_EQ(read_file("data"), "hello world!");

    File t(path("data"), File::access_ReadWrite, File::create_Never, File::flag_Truncate);
    EXPECT_EQ(t.get_size(), 0u);
}

TEST_F(FileTest, FilesAreCreatedWithMode0644)
{
    // With a common mask such as 022, a file created with 0666 would also come out as 0644.
    // Clearing the mask makes the requested mode itself visible. The mask belongs to the process,
    // so it is restored right after the open.
    mode_t old = ::umask(0);
    File f(path("m"), File::access_ReadWrite, File::create_IfMissing);
    ::umask(old);
    struct stat st;
    ASSERT_EQ(::stat(path("m").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// An empty function and not SIG_IGN: an ignored signal is discarded and would interrupt nothing.
extern "C" void ignore_signal(int) {}

TEST(FileTransfer, ReadAndWriteResumeAfterSignals)
{
    // A handler without SA_RESTART makes blocked reads and writes fail with EINTR.
    struct sigaction sa = {};
    sa.sa_handler = ignore_signal;
    struct sigaction old;
    ::sigaction(SIGALRM, &sa, &old);

    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // First tick after 10 ms, then one every 10 ms, so about ten arrive during the 100 ms that the
    // writer and later the reader sleep.
    struct itimerval every_10ms = {{0, 10000}, {0, 10000}};
    ::setitimer(ITIMER_REAL, &every_10ms, nullptr);

    std::thread writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        File::write_static(fds[1], "abcd", 4);
    });
    char buf[4] = {};
    std::size_t n = 0;
    EXPECT_NO_THROW(n = File::read_static(fds[0], buf, 4));
    EXPECT_EQ(n, 4u);
    writer.join();
    EXPECT_EQ(std::string(buf, 4), "abcd");

    // Fill the pipe, then write more while signals arrive and a reader drains late.
    ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
    // Counts what the pipe takes while it is non-blocking; the loop ends when write() reports that
    // it is full. Blocking mode is then restored, so that the next write has to wait.
    std::size_t filled = 0;
    char block[4096] = {};
    for (;;) {
        ssize_t r = ::write(fds[1], block, sizeof block);
        if (r <= 0)
            break;
        filled += std::size_t(r);
    }
    ::fcntl(fds[1], F_SETFL, 0);
    std::thread reader([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // Sized to what was filled in plus the 8 bytes still to come. The write end stays open, so
        // a larger request could wait for an end of file that does not arrive.
        std::vector<char> sink(filled + 8);
        File::read_static(fds[0], sink.data(), sink.size());
    });
    EXPECT_NO_THROW(File::write_static(fds[1], "12345678", 8));
    reader.join();

    struct itimerval off = {};
    ::setitimer(ITIMER_REAL, &off, nullptr);
    ::sigaction(SIGALRM, &old, nullptr);
    ::close(fds[0]);
    ::close(fds[1]);
}

TEST(FileTransfer, FailuresAreSystemErrorsWithFixedTexts)
{
    char buf[4];
    try {
        // Descriptor -1 is never open, so the system call fails with EBADF without needing any
        // file.
        File::read_static(-1, buf, 4);
        FAIL();
    }
    catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), EBADF);
        EXPECT_EQ(e.code().category(), std::system_category());
        EXPECT_EQ(std::string(e.what()).rfind("read() failed", 0), 0u);
    }
    try {
        File::write_static(-1, buf, 4);
        FAIL();
    }
    catch (const std::system_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("write() failed", 0), 0u);
    }
    EXPECT_THROW(File::get_size_static(-1), std::system_error);
    EXPECT_THROW(File::get_file_pos(-1), std::system_error);
}

TEST(FileTransfer, FullDiskIsOutOfDiskSpace)
{
    int fd = ::open("/dev/full", O_WRONLY);
    if (fd < 0)
        GTEST_SKIP() << "no /dev/full";
    try {
        File::write_static(fd, "x", 1);
        FAIL();
    }
    catch (const OutOfDiskSpace& e) {
        // write_static is given a bare number here, and the file was opened outside the File
        // class, so the path in the message has to be found from the descriptor.
        EXPECT_EQ(std::string(e.what()), std::string("write() failed on \"/dev/full\": ") + std::strerror(ENOSPC));
    }
    ::close(fd);
}

TEST_F(FileTest, UniqueIdNamesTheFileNotThePath)
{
    static_assert(sizeof(File::UniqueID::device) >= sizeof(dev_t), "device numbers must not be cut short");
    write_file("a", "1");
    write_file("b", "2");
    // A hard link gives one file two names. Both must yield the same id, while the separate file
    // "b" yields another.
    ASSERT_EQ(::link(path("a").c_str(), path("a2").c_str()), 0);

    File a(path("a")), a2(path("a2")), b(path("b"));
    EXPECT_EQ(a.get_unique_id(), a2.get_unique_id());
    EXPECT_NE(a.get_unique_id(), b.get_unique_id());

    File::UniqueID uid;
    EXPECT_TRUE(File::get_unique_id_of_path(path("a"), uid));
    EXPECT_EQ(uid, a.get_unique_id());
    struct stat st;
    ::stat(path("a").c_str(), &st);
    EXPECT_EQ(uid.device, std::uint64_t(st.st_dev));
    // A missing path is answered with false, not with an exception.
    EXPECT_FALSE(File::get_unique_id_of_path(path("none"), uid));
}

TEST_F(FileTest, ResizeAndPreallocNeverShrinkAndReadBackZeros)
{
    File f(path("p"), File::access_ReadWrite, File::create_IfMissing);
    f.write("abc", 3);
    f.prealloc(10000);
    EXPECT_EQ(f.get_size(), 10000u);
    // A request below the current 10000 bytes leaves the size alone.
    f.prealloc(100);
    EXPECT_EQ(f.get_size(), 10000u);

    std::string contents = read_file("p");
    EXPECT_EQ(contents.substr(0, 3), "abc");
    // Looks for a non-zero byte from offset 3 on; npos means that the bytes gained by growing all
    // read as zero.
    EXPECT_EQ(contents.find_first_not_of('\0', 3), std::string::npos);

    // Unlike prealloc, resize sets the size exactly, so 10000 bytes become 5.
    f.resize(5);
    EXPECT_EQ(f.get_size(), 5u);
}

TEST_F(FileTest, PreallocReservesHolesBelowTheOldEnd)
{
    File f(path("sparse"), File::access_ReadWrite, File::create_IfMissing);
    f.resize(1 << 20); // a hole: no blocks
    struct stat st;
    ::fstat(f.get_descriptor(), &st);
    // st_blocks counts units of 512 bytes. If the resized file already has its full megabyte
    // behind it, there is no hole to test.
    if (st.st_blocks * 512 >= (1 << 20))
        GTEST_SKIP() << "file system makes no holes";

    f.prealloc(2 << 20);
    ::fstat(f.get_descriptor(), &st);
    if (st.st_blocks == 0)
        GTEST_SKIP() << "file system cannot reserve blocks";
    // Every byte up to the new end is backed, the old hole included, so a
    // write through a mapping cannot fail for lack of space.
    EXPECT_GE(std::uint64_t(st.st_blocks) * 512, std::uint64_t(2 << 20));
    EXPECT_EQ(f.get_size(), std::uint64_t(2 << 20));
}

// A file about to be written whole takes its blocks at once; its size is
// what is written, and a resize to that size gives back the rest.
TEST_F(FileTest, ReservedBlocksLeaveTheSizeAndAResizeGivesBackTheRest)
{
    File f(path("reserved"), File::access_ReadWrite, File::create_IfMissing);
    f.reserve_blocks(4 << 20);
    EXPECT_EQ(f.get_size(), 0u);
    struct stat st;
    ::fstat(f.get_descriptor(), &st);
    if (std::uint64_t(st.st_blocks) * 512 < (4u << 20))
        GTEST_SKIP() << "file system cannot reserve blocks past the end";
    const std::string data(10000, 'x');
    f.write(data.data(), data.size());
    EXPECT_EQ(f.get_size(), data.size());
    // The size does not change here, it is already 10000. The call matters because it releases the
    // blocks reserved beyond the end.
    f.resize(f.get_size());
    EXPECT_EQ(read_file("reserved"), data);
    ::fstat(f.get_descriptor(), &st);
    // With 4096-byte blocks, 10000 bytes take three, or 12288 bytes. The limit leaves room for one
    // more but is far below the 4 MiB reserved.
    EXPECT_LE(std::uint64_t(st.st_blocks) * 512, 16384u);
}

// Growth that later writes must not turn into a change of allocation state:
// the new bytes are zeros, and no block of them is left reserved but unwritten.
TEST_F(FileTest, PreallocWrittenLeavesNoBlockUnwritten)
{
    File f(path("w"), File::access_ReadWrite, File::create_IfMissing);
    f.write("ab", 2);
    const std::uint64_t size = (3 << 20) + 4096 * 3 + 8; // past one call's megabyte, ending mid-page
    f.prealloc_written(size);
    EXPECT_EQ(f.get_size(), size);
    std::string contents = read_file("w");
    ASSERT_EQ(contents.size(), size);
    EXPECT_EQ(contents.substr(0, 2), "ab");
    EXPECT_EQ(contents.find_first_not_of('\0', 2), std::string::npos);
    f.prealloc_written(size - 100); // never shrinks
    EXPECT_EQ(f.get_size(), size);

    // Plain reservation, beside it, shows what the file system would do.
    File reserved(path("r"), File::access_ReadWrite, File::create_IfMissing);
    // Serves as the control: if a plain prealloc shows no unwritten bytes either, finding none in
    // the first file would prove nothing, and the test is skipped.
    reserved.prealloc(size);
    auto reserved_extents = test::extents_of(reserved.get_descriptor(), size);
    if (!reserved_extents || test::unwritten_bytes(*reserved_extents) == 0)
        GTEST_SKIP() << "file system keeps no unwritten reservations";
    auto extents = test::extents_of(f.get_descriptor(), size);
    ASSERT_TRUE(extents);
    EXPECT_FALSE(extents->empty());
    EXPECT_EQ(test::unwritten_bytes(*extents), 0u);

    // Bytes the caller writes itself are left to it.
    File later(path("l"), File::access_ReadWrite, File::create_IfMissing);
    // Half of the 3158024 bytes, 1579012, must remain reserved but unwritten. That boundary lies
    // 2052 bytes into a 4096-byte block, and extents go by whole blocks, hence the tolerance of
    // one block either way below.
    later.prealloc_written(size, size / 2);
    auto later_extents = test::extents_of(later.get_descriptor(), size);
    ASSERT_TRUE(later_extents);
    EXPECT_GE(test::unwritten_bytes(*later_extents), size / 2 - 4096);
    EXPECT_LE(test::unwritten_bytes(*later_extents), size / 2 + 4096);
}

TEST_F(FileTest, ZeroFillFallbackGrowsInPieces)
{
    File f(path("z"), File::access_ReadWrite, File::create_IfMissing);
    f.write("xy", 2);
    // Called directly, since the file system at hand may never need this path. It grows the file
    // from 2 bytes to 8199, which is two blocks of 4096 and 7 bytes more, and must not touch the 2
    // bytes already there.
    tessel::util::_impl::grow_by_writing_zeros(f.get_descriptor(), 2, 4096 * 2 + 7);
    EXPECT_EQ(f.get_size(), 4096u * 2 + 7);
    std::string contents = read_file("z");
    EXPECT_EQ(contents.substr(0, 2), "xy");
    EXPECT_EQ(contents.find_first_not_of('\0', 2), std::string::npos);
}

TEST_F(FileTest, SyncFlushesAnOpenFile)
{
    File f(path("s"), File::access_ReadWrite, File::create_IfMissing);
    f.write("x", 1);
    EXPECT_NO_THROW(f.sync());
}

// Lock conflicts are seen by another process; results come back as exit-code bits.
TEST_F(FileTest, LocksAreVisibleAcrossProcesses)
{
    write_file("lock", "");
    File f(path("lock"), File::access_ReadWrite);
    ASSERT_TRUE(f.lock(true, false));

    // Opens the file anew in a child, so the attempts do not go through the descriptor inherited
    // from the parent. Bit 1 means a shared lock was granted and bit 2 an exclusive one; 3 is a
    // free file.
    auto probe = [&] {
        return in_child([&] {
            File g(path("lock"), File::access_ReadWrite);
            int bits = 0;
            if (g.try_lock_shared()) {
                bits |= 1;
                // Given back before the exclusive attempt, so that the second answer depends on
                // the parent's lock and not on one still held here.
                g.unlock();
            }
            if (g.try_lock_exclusive()) {
                bits |= 2;
                g.unlock();
            }
            return bits;
        });
    };
    EXPECT_EQ(probe(), 0); // exclusive blocks both
    f.unlock();
    EXPECT_EQ(probe(), 3); // free
    ASSERT_TRUE(f.lock(false, true));
    EXPECT_EQ(probe(), 1); // shared admits shared only
    f.unlock();
}

TEST_F(FileTest, BlockingLockWaitsForTheOtherProcess)
{
    write_file("lock", "");
    // Memory mapped as shared stays common to parent and child after fork. An ordinary variable
    // would be copied, and the child would never see the parent's store.
    auto* released = static_cast<std::atomic<int>*>(
        ::mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    new (released) std::atomic<int>(0);
    File f(path("lock"), File::access_ReadWrite);
    f.lock_exclusive();

    pid_t pid = ::fork();
    if (pid == 0) {
        ::alarm(20);
        File g(path("lock"), File::access_ReadWrite);
        // Returns only once the parent has unlocked. A lock granted too early would find 0 in the
        // shared flag and make the child exit with 1.
        g.lock_exclusive();
        ::_exit(released->load() == 1 ? 0 : 1);
    }
    // Gives the child time to reach its wait. If it is slower than this, the lock is simply free
    // when it asks, and the test still passes.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Must come before the unlock: in the other order the child could take the lock and still read
    // 0.
    released->store(1);
    f.unlock();
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ::munmap(released, sizeof(std::atomic<int>));
}

TEST_F(FileTest, MapWritesThroughToTheFileAndRemaps)
{
    File f(path("m"), File::access_ReadWrite, File::create_IfMissing);
    // The file has to cover the mapped range first, because touching a mapped page that lies
    // wholly past the end of the file raises SIGBUS.
    f.resize(page_size());
    File::Map map(f, File::access_ReadWrite, page_size());
    ASSERT_TRUE(map.is_attached());
    // No key is set, so the mapping is a plain one with no encrypted mapping behind it.
    EXPECT_EQ(map.get_encrypted_mapping(), nullptr);
    std::memcpy(map.get_addr() + 10, "mapped", 6);
    map.sync();

    char buf[6];
    f.seek(10);
    ASSERT_EQ(f.read(buf, 6), 6u);
    EXPECT_EQ(std::string(buf, 6), "mapped");

    f.resize(2 * page_size());
    // Changes both the size and the access mode. The bytes written through the old mapping must
    // show in the new one.
    map.remap(f, File::access_ReadOnly, 2 * page_size());
    EXPECT_EQ(map.get_size(), 2 * page_size());
    EXPECT_EQ(std::string(map.get_addr() + 10, 6), "mapped");

    // A move hands the mapping over and leaves the source detached, so that only one of the two
    // objects unmaps it.
    File::Map moved(std::move(map));
    EXPECT_FALSE(map.is_attached());
    EXPECT_TRUE(moved.is_attached());
    moved.unmap();
    EXPECT_FALSE(moved.is_attached());
}

TEST_F(FileTest, KeySwitchesSizesAndTransfersToTheEncryptedLayout)
{
    File f(path("e"), File::access_ReadWrite, File::create_IfMissing);
    char key[64] = {1};
    f.set_encryption_key(key);
    ASSERT_NE(f.get_encryption_key(), nullptr);
    EXPECT_EQ(f.get_encryption_key()[0], 1);
    const std::uint64_t ps = page_size();
    f.resize(ps);
    EXPECT_EQ(f.get_size(), ps);
    // The static call gets only a descriptor and knows nothing of a key, so it reports the size on
    // disk, while get_size() on the File converts it to the size of the data.
    EXPECT_EQ(File::get_size_static(f.get_descriptor()), std::uint64_t(data_size_to_encrypted_size(ps)));
    f.resize(ps + 1);
    // Encrypted files grow in whole pages: one byte past the first page makes two.
    EXPECT_EQ(f.get_size(), 2 * ps);

    const char text[] = "encrypted through a transient mapping";
    f.seek(10);
    f.write(text, sizeof text);
    f.seek(10);
    char back[sizeof text] = {};
    EXPECT_EQ(f.read(back, sizeof back), sizeof back);
    EXPECT_STREQ(back, text);

    // Taking the key away turns the same open File back into a plain one, which now reports the
    // on-disk size and reads the stored bytes as they are.
    f.set_encryption_key(nullptr);
    EXPECT_EQ(f.get_encryption_key(), nullptr);
    EXPECT_EQ(f.get_size(), std::uint64_t(data_size_to_encrypted_size(2 * ps)));
    // Without the key the bytes are ciphertext.
    std::string raw(File::get_size_static(f.get_descriptor()), '\0');
    f.seek(0);
    f.read(raw.data(), raw.size());
    EXPECT_EQ(raw.find(text), std::string::npos);
}

// An encryption layer whose size conversions are given by the test; nothing
// else of it is used.
class SizeOnlyRegistry : public EncryptedMappingRegistry {
public:
    // Both must be assigned before a conversion is asked for, since calling an empty std::function
    // throws std::bad_function_call.
    std::function<std::uint64_t(std::uint64_t)> to_encrypted, to_data;

    EncryptedFileMapping* register_mapping(void*, std::size_t, FileDesc, std::size_t, File::AccessMode,
                                           const char*) override
    {
        return nullptr;
    }
    bool unregister_mapping(void*, std::size_t) override
    {
        return false;
    }
    bool flush_mapping(void*, std::size_t) override
    {
        return false;
    }
    std::uint64_t count_decrypted_pages() override
    {
        return 0;
    }
    std::size_t num_files() override
    {
        return 0;
    }
    void reclaim_file(std::size_t, std::uint64_t&) override {}
    void read_barrier(EncryptedFileMapping*, const void*, std::size_t) override {}
    void write_barrier(EncryptedFileMapping*, const void*, std::size_t) override {}
    std::uint64_t data_size_to_encrypted_size(std::uint64_t s) override
    {
        return to_encrypted(s);
    }
    std::uint64_t encrypted_size_to_data_size(std::uint64_t s) override
    {
        return to_data(s);
    }
};

TEST_F(FileTest, PreallocOfAnEncryptedFileRefusesSizesThatDoNotConvertBack)
{
    SizeOnlyRegistry registry;
    // Puts the previous registry back however the test ends. It is declared after the registry and
    // so destroyed before it, which keeps a destroyed registry from staying installed.
    struct Install {
        EncryptedMappingRegistry* previous;
        ~Install()
        {
            set_encrypted_mapping_registry(previous);
        }
    } install{set_encrypted_mapping_registry(&registry)};
    File f(path("e"), File::access_ReadWrite, File::create_IfMissing);
    char key[64] = {};
    f.set_encryption_key(key);

    // An on-disk size smaller than the data size means the conversion wrapped.
    registry.to_encrypted = [](std::uint64_t s) {
        return s - 100;
    };
    // Undoes the subtraction, 5000 to 4900 and back to 5000, so the round trip agrees and only the
    // comparison of the two sizes can catch the problem.
    registry.to_data = [](std::uint64_t s) {
        return s + 100;
    };
    try {
        f.prealloc(5000);
        FAIL();
    }
    catch (const ExceptionWithBacktrace<std::runtime_error>& e) {
        EXPECT_STREQ(e.message(), "File size overflow: data_size_to_encrypted_size(5000) == 4900");
    }
    // The refusal comes before the file is touched: it is still empty on disk.
    EXPECT_EQ(File::get_size_static(f.get_descriptor()), 0u);

    // Now 4900 converts back to 4900 and not to 5000. This mismatch is treated as a broken
    // invariant and ends the process, where the overflow above threw an exception.
    registry.to_data = [](std::uint64_t s) {
        return s;
    };
    EXPECT_DEATH(f.prealloc(5000),
                 "Assertion failed: size == static_cast<size_t>\\(encrypted_size_to_data_size\\(new_size\\)\\)");
}

TEST_F(FileTest, FailedUnlockIsFatalAndShowsItsValues)
{
    // Never opened, so the unlock fails with -1 and EBADF, and the fatal message has to show both
    // values.
    File f;
    EXPECT_DEATH(f.unlock(), "Assertion failed: r == 0 && \"File::unlock\\(\\)\" with \\(r, \\(\\*__error\\(\\)\\)\\) = +"
                             "\\[-1, " +
                                 std::to_string(EBADF) + "\\]");
}

// ---- paths

TEST(FilePath, ResolveJoinsNameToDirectory)
{
    struct Case {
        const char* path;
        const char* base;
        const char* joined;
    } cases[] = {
        {"a", "/x", "/x/a"}, {"a", "/x/", "/x/a"}, {"a", "", "a"}, {"", "/x", "/x/."}, {"/abs", "/x", "/abs"},
        {"", "", "."},
    };
    // Covers a base with and without a trailing slash, which both give a single slash, an empty
    // name, which becomes ".", and an absolute name, which ignores the base.
    for (const Case& c : cases)
        EXPECT_EQ(File::resolve(c.path, c.base), c.joined) << c.path << " on " << c.base;
}

TEST_F(FileTest, ExistsIsDirRemoveAndMove)
{
    write_file("f", "1");
    EXPECT_TRUE(File::exists(path("f")));
    EXPECT_FALSE(File::exists(path("nope")));
    EXPECT_FALSE(File::exists(path("f") + "/below")); // ENOTDIR answers false
    EXPECT_TRUE(File::is_dir(m_dir.path()));
    EXPECT_FALSE(File::is_dir(path("f")));
    EXPECT_FALSE(File::is_dir(path("nope")));

    File::move(path("f"), path("g"));
    EXPECT_FALSE(File::exists(path("f")));
    EXPECT_EQ(read_file("g"), "1");
    try {
        // The source has already been moved away. The error must carry the source path, not the
        // target.
        File::move(path("f"), path("h"));
        FAIL();
    }
    catch (const File::NotFound& e) {
        EXPECT_EQ(e.get_path(), path("f"));
        EXPECT_EQ(std::string(e.message()),
                  std::string("rename() failed: ") + std::strerror(ENOENT) + " Path: " + path("f"));
    }

    EXPECT_TRUE(File::try_remove(path("g")));
    // try_remove answers false for a file that is gone, while remove below turns the same case
    // into NotFound.
    EXPECT_FALSE(File::try_remove(path("g")));
    try {
        File::remove(path("g"));
        FAIL();
    }
    catch (const File::NotFound& e) {
        EXPECT_EQ(std::string(e.message()),
                  std::string("remove() failed: ") + std::strerror(ENOENT) + " Path: " + path("g"));
    }
    // Unlinking a directory is refused: not a missing path, not a permission problem.
    EXPECT_THROW(File::try_remove(m_dir.path()), File::AccessError);
}

TEST_F(FileTest, CopyTransfersWholeFilesOfAnySize)
{
    // An empty file, exactly one block of 4096, and two blocks with 5 bytes left over: the sizes
    // at which a copy in pieces could stop too early or too late.
    for (std::size_t size : {std::size_t(0), std::size_t(4096), std::size_t(4096 * 2 + 5)}) {
        std::string contents(size, '\0');
        for (std::size_t i = 0; i < size; ++i)
            contents[i] = char(i * 7);
        write_file("origin", contents);
        // These 30 bytes must vanish completely. With the empty origin, only truncating the target
        // can make the contents match.
        write_file("target", "stale text longer than nothing");
        File::copy(path("origin"), path("target"));
        EXPECT_EQ(read_file("target"), contents) << size;
    }
    EXPECT_THROW(File::copy(path("missing"), path("target")), File::NotFound);
}

TEST_F(FileTest, DirectoriesAreMadeListedAndRemoved)
{
    std::string d = path("d");
    EXPECT_TRUE(try_make_dir(d));
    EXPECT_FALSE(try_make_dir(d));
    try {
        make_dir(d);
        FAIL();
    }
    catch (const File::Exists& e) {
        EXPECT_EQ(std::string(e.message()), std::string("make_dir() failed: ") + std::strerror(EEXIST) + " Path: " + d);
    }
    write_file("d/x", "1");
    write_file("d/y", "2");
    EXPECT_THROW(try_remove_dir(d), File::PermissionDenied); // not empty

    // Directory order is unspecified, so the names are compared as a set. The exact match also
    // shows that "." and ".." are not reported.
    std::set<std::string> names;
    DirScanner scanner(d);
    std::string name;
    while (scanner.next(name))
        names.insert(name);
    EXPECT_EQ(names, (std::set<std::string>{"x", "y"}));

    // With the second argument true, a missing directory scans as an empty one; without it the
    // constructor throws NotFound, as checked below.
    DirScanner missing(path("none"), true);
    EXPECT_FALSE(missing.next(name));
    EXPECT_THROW(DirScanner(path("none")), File::NotFound);

    EXPECT_FALSE(try_remove_dir(path("none")));
    File::remove(path("d/x"));
    File::remove(path("d/y"));
    EXPECT_TRUE(try_remove_dir(d));
}

TEST_F(FileTest, RecursiveRemovalNeverFollowsLinksOutOfTheTree)
{
    write_file("outside_file", "keep");
    try_make_dir(path("outside"));
    write_file("outside/inner", "keep too");

    try_make_dir(path("tree"));
    try_make_dir(path("tree/sub"));
    write_file("tree/sub/leaf", "x");
    // Following this link would delete "outside/inner", so the removal must take away the link
    // itself.
    ASSERT_EQ(::symlink(path("outside").c_str(), path("tree/dirlink").c_str()), 0);
    ASSERT_EQ(::symlink(path("outside_file").c_str(), path("tree/sub/filelink").c_str()), 0);
    // Its target does not exist. A check that followed the link would find nothing and leave the
    // entry behind, and then "tree" could not be removed.
    ASSERT_EQ(::symlink(path("gone").c_str(), path("tree/dangling").c_str()), 0);

    EXPECT_TRUE(try_remove_dir_recursive(path("tree")));
    EXPECT_FALSE(File::exists(path("tree")));
    EXPECT_EQ(read_file("outside/inner"), "keep too");
    EXPECT_EQ(read_file("outside_file"), "keep");

    // A link named as the tree itself is refused, and what it points to stays.
    ASSERT_EQ(::symlink(path("outside").c_str(), path("treelink").c_str()), 0);
    EXPECT_THROW(try_remove_dir_recursive(path("treelink")), File::AccessError);
    EXPECT_EQ(read_file("outside/inner"), "keep too");

    // The tree is already gone, which gives false here and NotFound from remove_dir_recursive
    // below.
    EXPECT_FALSE(try_remove_dir_recursive(path("tree")));
    try {
        remove_dir_recursive(path("tree"));
        FAIL();
    }
    catch (const File::NotFound& e) {
        EXPECT_EQ(std::string(e.message()),
                  std::string("remove_dir_recursive() failed: ") + std::strerror(ENOENT) + " Path: " + path("tree"));
    }
}

TEST(FilePath, TempDirIsNewPrivateAndUnderVarTmp)
{
    std::string a = make_temp_dir();
    std::string b = make_temp_dir();
    EXPECT_NE(a, b);
    EXPECT_EQ(a.rfind("/var/tmp//tessel_", 0), 0u) << a;
    // After the fixed prefix come six characters, the part that makes the two names differ.
    EXPECT_EQ(a.size(), std::string("/var/tmp//tessel_").size() + 6);
    struct stat st;
    ASSERT_EQ(::stat(a.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    DirScanner scanner(a);
    std::string name;
    EXPECT_FALSE(scanner.next(name));
    try_remove_dir(a);
    try_remove_dir(b);
}

TEST_F(FileTest, FifosAreMadeOnceAndNeverOverAnotherKindOfFile)
{
    std::string fifo = path("pipe");
    create_fifo(fifo);
    struct stat st;
    ASSERT_EQ(::stat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // An existing fifo counts as success for both functions, so repeated calls with one path are
    // fine.
    EXPECT_NO_THROW(create_fifo(fifo));
    EXPECT_TRUE(try_create_fifo(fifo));

    write_file("regular", "");
    try {
        create_fifo(path("regular"));
        FAIL();
    }
    catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), path("regular") + " exists and it is not a fifo.");
    }
    EXPECT_FALSE(try_create_fifo(path("regular")));
    // A missing parent directory also gives false here, whereas create_fifo reports it as a
    // system_error.
    EXPECT_FALSE(try_create_fifo(path("no/such/dir/pipe")));
    EXPECT_THROW(create_fifo(path("no/such/dir/pipe")), std::system_error);
}

} // namespace
