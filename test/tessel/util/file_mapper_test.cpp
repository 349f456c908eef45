/*
 * Tests memory mapping of plain and encrypted files, the reclaiming of decrypted pages, and the
 * governor that sets the reclaim target. Encrypted mappings go through FakeRegistry, which copies
 * file bytes into a window and writes marked bytes back, while FixedGovernor supplies a chosen
 * target. MapperTest installs both for the length of one test, so mapping calls and reclaim ticks
 * end up in objects the test can inspect. The DefaultGovernor tests use neither and work on small
 * files in a temporary directory.
 */
#include <tessel/util/file_mapper.hpp>
#include <tessel/util/misc_errors.hpp>

#include <support/temp_dir.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <list>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

using namespace tessel;
using namespace tessel::util;

namespace {

using tessel::test::TempDir;

// mincore fails when the range contains an unmapped page, which makes it a probe that never
// touches the memory. The address must be page aligned.
bool is_mapped(void* addr, std::size_t size)
{
    // mincore writes one byte per page. The extra element covers a partly used last page.
    std::vector<unsigned char> vec(size / page_size() + 1);
    return ::mincore(addr, size, vec.data()) == 0;
}

// A stand-in for the encrypted-mapping layer: "decrypts" by copying the file
// into the window when it is made and writes back the bytes marked written.
// Its reclaimer view is scripted by the test.
class FakeRegistry : public EncryptedMappingRegistry {
public:
    // One registered mapping. The written bytes form the half-open range from dirty_begin to
    // dirty_end. The start values SIZE_MAX and 0 mean nothing is written, and they let min and max
    // take over the first write unchanged.
    struct Window {
        void* addr;
        std::size_t size;
        FileDesc fd;
        std::size_t offset;
        File::AccessMode access;
        std::size_t dirty_begin = SIZE_MAX, dirty_end = 0;
    };
    // A list, because the address of an element serves as the mapping's handle and must stay valid
    // while other windows come and go.
    std::list<Window> windows;
    int read_barriers = 0;
    // Makes unregister_mapping throw EIO, but only after the window has been written back and
    // removed.
    bool fail_unregister = false;

    std::uint64_t decrypted_pages = 0;
    std::vector<std::uint64_t> file_consumes; // work each file's scan uses up
    // For each call, the file index and the work still left when the call began.
    std::vector<std::pair<std::size_t, std::uint64_t>> reclaim_calls;

    EncryptedFileMapping* register_mapping(void* addr, std::size_t size, FileDesc fd, std::size_t offset,
                                           File::AccessMode access, const char*) override
    {
        LockGuard lock(mapping_mutex());
        windows.push_back({addr, size, fd, offset, access});
        // Reads at the plain offset, so the 4096-byte header exists only in the size conversions,
        // not in the stored bytes. Where the file is shorter than the window, the rest of the
        // memory stays as it was.
        ssize_t r = ::pread(fd, addr, size, off_t(offset));
        (void)r;
        // The handle is simply the address of the Window. write_barrier casts it back.
        return reinterpret_cast<EncryptedFileMapping*>(&windows.back());
    }
    bool unregister_mapping(void* addr, std::size_t size) override
    {
        for (auto it = windows.begin(); it != windows.end(); ++it) {
            if (it->addr == addr) {
                // Callers may pass the size they asked for, such as 3, while the window was
                // registered with whole pages.
                EXPECT_EQ(it->size, round_up_to_page_size(size));
                write_back(*it);
                windows.erase(it);
                if (fail_unregister)
                    throw std::system_error(EIO, std::system_category(), "close() failed");
                return true;
            }
        }
        return false;
    }
    bool flush_mapping(void* addr, std::size_t) override
    {
        // Finds the window by its exact start address. An address in the middle of a window counts
        // as unknown and gives false.
        for (Window& w : windows) {
            if (w.addr == addr) {
                write_back(w);
                return true;
            }
        }
        return false;
    }
    std::uint64_t count_decrypted_pages() override
    {
        return decrypted_pages;
    }
    std::size_t num_files() override
    {
        return file_consumes.size();
    }
    void reclaim_file(std::size_t file_ndx, std::uint64_t& work) override
    {
        reclaim_calls.emplace_back(file_ndx, work);
        // The min keeps the unsigned counter from wrapping: with 55 left and a file that uses 100,
        // the work ends at 0.
        work -= std::min(work, file_consumes[file_ndx]);
    }
    void read_barrier(EncryptedFileMapping*, const void*, std::size_t) override
    {
        ++read_barriers;
    }
    // Widens the one written range of the window. Writes to bytes 0 to 1 and 10 to 14 give 0 to
    // 14, so the untouched bytes between them are written back too.
    void write_barrier(EncryptedFileMapping* m, const void* addr, std::size_t size) override
    {
        Window& w = *reinterpret_cast<Window*>(m);
        EXPECT_EQ(w.access, File::access_ReadWrite);
        std::size_t begin = std::size_t(static_cast<const char*>(addr) - static_cast<char*>(w.addr));
        w.dirty_begin = std::min(w.dirty_begin, begin);
        w.dirty_end = std::max(w.dirty_end, begin + size);
    }
    // A 4096-byte header before the data, as if each file had one.
    std::uint64_t data_size_to_encrypted_size(std::uint64_t s) override
    {
        return s + 4096;
    }
    std::uint64_t encrypted_size_to_data_size(std::uint64_t s) override
    {
        // A file shorter than the header holds no data, and subtracting would wrap around. A
        // stored size of 4116 gives 20.
        return s < 4096 ? 0 : s - 4096;
    }

private:
    void write_back(Window& w)
    {
        if (w.dirty_begin < w.dirty_end) {
            ssize_t r = ::pwrite(w.fd, static_cast<char*>(w.addr) + w.dirty_begin, w.dirty_end - w.dirty_begin,
                                 off_t(w.offset + w.dirty_begin));
            (void)r;
        }
        // Resetting the range makes a second flush write nothing until a new barrier call marks
        // bytes.
        w.dirty_begin = SIZE_MAX;
        w.dirty_end = 0;
    }
};

// Hands out a fixed target and counts the governor's calls.
class FixedGovernor : public PageReclaimGovernor {
public:
    // The target is in bytes; -1 means there is none.
    std::int64_t target = -1;
    // Atomic because the reclaimer thread counts while the test polls. The other fields are plain,
    // so tests with a running reclaimer read them only after stopping it.
    std::atomic<int> getter_calls{0};
    std::int64_t noted = 0;
    std::vector<std::chrono::steady_clock::time_point> ticks;

    std::function<std::int64_t()> current_target_getter(std::uint64_t) override
    {
        // The time is stored before the count goes up, so a count of 2 means two entries exist.
        ticks.push_back(std::chrono::steady_clock::now());
        ++getter_calls;
        // Captures a copy of the target, so the returned function keeps its value if the test
        // changes the target later.
        return [t = target] {
            return t;
        };
    }
    void note_target(std::int64_t t) override
    {
        noted = t;
    }
};

// Installs a fake encryption layer and governor for one test.
class MapperTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        set_encrypted_mapping_registry(&m_registry);
        set_page_reclaim_governor(&m_governor);
    }
    void TearDown() override
    {
        // Both pointers refer to members of this fixture and must be withdrawn before those are
        // destroyed.
        set_encrypted_mapping_registry(nullptr);
        set_page_reclaim_governor(nullptr);
    }
    FakeRegistry m_registry;
    FixedGovernor m_governor;
};

TEST(Mapper, PlainMappingFailuresHaveFixedTexts)
{
    try {
        util::mmap(-1, 4096, File::access_ReadOnly, 0, nullptr);
        FAIL();
    }
    catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), EBADF);
        // rfind with position 0 tests for a prefix, because std::system_error appends the system's
        // own text to the message.
        EXPECT_EQ(std::string(e.what()).rfind("mmap() failed (size: 4096, offset: 0)", 0), 0u) << e.what();
    }

    TempDir dir;
    File f(dir.file("f", "x"));
    // 2 to the power of 62 bytes is more than a process can address, so the request fails with
    // ENOMEM however much memory is free.
    std::size_t huge = std::size_t(1) << 62;
    try {
        util::mmap(f.get_descriptor(), huge, File::access_ReadOnly, 0, nullptr);
        FAIL();
    }
    catch (const AddressSpaceExhausted& e) {
        EXPECT_EQ(std::string(e.what()), "mmap() failed: " + std::system_category().message(ENOMEM) +
                                             " size: " + std::to_string(huge) + " offset: 0");
    }
    try {
        map_anonymous(huge);
        FAIL();
    }
    catch (const AddressSpaceExhausted& e) {
        EXPECT_EQ(std::string(e.what()),
                  "mmap() failed: " + std::system_category().message(ENOMEM) + " size: " + std::to_string(huge));
    }

    // munmap needs a page-aligned address, so one byte past the start makes it fail and leaves
    // both pages mapped. They are released below through the original address.
    char* misaligned = static_cast<char*>(map_anonymous(2 * page_size())) + 1;
    try {
        util::munmap(misaligned, page_size());
        FAIL();
    }
    catch (const std::system_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("munmap() failed", 0), 0u);
    }
    util::munmap(misaligned - 1, 2 * page_size());
    try {
        util::msync(-1, misaligned - 1, page_size()); // no longer mapped
        FAIL();
    }
    catch (const std::system_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("msync() failed", 0), 0u);
    }
}

TEST(Mapper, RoundsUpToPageSize)
{
    std::size_t p = page_size();
    EXPECT_EQ(p % 4096, 0u);
    // Zero stays zero and an exact multiple is not raised; one byte more costs a whole page.
    EXPECT_EQ(round_up_to_page_size(0), 0u);
    EXPECT_EQ(round_up_to_page_size(1), p);
    EXPECT_EQ(round_up_to_page_size(p), p);
    EXPECT_EQ(round_up_to_page_size(p + 1), 2 * p);
}

TEST_F(MapperTest, PlainMappingTouchesNoRegistry)
{
    TempDir dir;
    File f(dir.file("f", std::string(100, 'a')), File::access_ReadWrite);
    File::Map map(f, File::access_ReadWrite, 100);
    EXPECT_TRUE(m_registry.windows.empty());
    // Without a key this is a shared mapping of the file, so a plain store reaches it without a
    // barrier.
    map.get_addr()[0] = 'b';
    map.sync();
    map.unmap();
    char c;
    f.read(&c, 1);
    EXPECT_EQ(c, 'b');
}

TEST_F(MapperTest, EncryptedMappingIsPageRoundedAnonymousMemoryInTheRegistry)
{
    TempDir dir;
    File f(dir.file("f", "contents"), File::access_ReadWrite);
    char key[64] = {};
    // Setting a key is what sends the mapping below through the registry.
    f.set_encryption_key(key);
    File::Map map(f, File::access_ReadWrite, 100);
    ASSERT_EQ(m_registry.windows.size(), 1u);
    EXPECT_EQ(m_registry.windows.front().size, page_size());
    EXPECT_EQ(static_cast<void*>(m_registry.windows.front().addr), static_cast<void*>(map.get_addr()));
    EXPECT_EQ(map.get_encrypted_mapping(),
              reinterpret_cast<EncryptedFileMapping*>(&m_registry.windows.front()));
    // The memory itself is anonymous, so this text can only have come from the registry's copy.
    EXPECT_EQ(std::string(map.get_addr(), 8), "contents");
    map.unmap();
    EXPECT_TRUE(m_registry.windows.empty());
}

TEST_F(MapperTest, EncryptedTransfersGoThroughTheWindowAndItsBarriers)
{
    TempDir dir;
    File f(dir.file("f", ""), File::access_ReadWrite);
    char key[64] = {};
    f.set_encryption_key(key);
    f.resize(20);
    // The caller works with data sizes while the file on disk also counts the header: 20 becomes
    // 4116.
    EXPECT_EQ(File::get_size_static(f.get_descriptor()), 4096u + 20);
    EXPECT_EQ(f.get_size(), 20u);

    f.seek(3);
    f.write("secret", 6);
    // The transfer runs through a window, yet the position must advance as in a normal write: 3
    // plus 6 is 9.
    EXPECT_EQ(File::get_file_pos(f.get_descriptor()), 9u);
    EXPECT_TRUE(m_registry.windows.empty()); // the transient window is gone

    f.seek(0);
    char buf[9];
    EXPECT_EQ(f.read(buf, 9), 9u);
    EXPECT_EQ(std::string(buf + 3, 6), "secret");
    // One write and one read make two, so the write also passes a read barrier.
    EXPECT_EQ(m_registry.read_barriers, 2);

    f.prealloc(10000);
    EXPECT_EQ(f.get_size(), 10000u);
    EXPECT_EQ(File::get_size_static(f.get_descriptor()), 10000u + 4096);
}

TEST_F(MapperTest, EncryptedFlushGoesToTheWindow)
{
    TempDir dir;
    File f(dir.file("f", "abc"), File::access_ReadWrite);
    char key[64] = {};
    f.set_encryption_key(key);
    File::Map map(f, File::access_ReadWrite, 3);
    map.get_addr()[0] = 'X';
    {
        // A store into the window does not mark it as written. The barrier marks byte 0, and
        // without it the sync below would have nothing to write back.
        LockGuard lock(mapping_mutex());
        m_registry.write_barrier(map.get_encrypted_mapping(), map.get_addr(), 1);
    }
    map.sync();
    // With the key removed, the read fetches the file's own bytes and opens no new window. The map
    // is still open, so the X must have been written by sync and not by unmapping.
    f.set_encryption_key(nullptr);
    char c;
    f.read(&c, 1);
    EXPECT_EQ(c, 'X');
}

TEST_F(MapperTest, UnmapReleasesTheRangeEvenWhenReleasingTheWindowFails)
{
    TempDir dir;
    File f(dir.file("f", "abc"), File::access_ReadWrite);
    char key[64] = {};
    f.set_encryption_key(key);
    // The registry now throws in the middle of each unmapping. If the pages were released only
    // after a successful unregister, they would stay mapped for good.
    m_registry.fail_unregister = true;

    void* addr = f.map(File::access_ReadOnly, 3);
    ASSERT_TRUE(is_mapped(addr, page_size()));
    try {
        util::munmap(addr, 3);
        FAIL();
    }
    catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), EIO);
    }
    EXPECT_FALSE(is_mapped(addr, page_size()));

    // The form for destructors reports instead of throwing.
    addr = f.map(File::access_ReadOnly, 3);
    // The same failure is still switched on, so this call has to swallow the error and release the
    // pages.
    File::unmap(addr, 3);
    EXPECT_FALSE(is_mapped(addr, page_size()));
    {
        File::Map map(f, File::access_ReadOnly, 3);
    } // must not throw out of the destructor
}

TEST(ReclaimWork, GrowsSteeplyPastTheTarget)
{
    // The work is the target times a sum of (load - threshold) * weight over the thresholds below
    // the load, cut to an integer. Load is decrypted pages divided by target pages. At load 1 the
    // sum is 0.00485, which for 1000 pages gives 4; at load 2 it is 0.25585, giving 255. At load
    // 0.5 no threshold is passed and the work is 0.
    struct Case {
        std::uint64_t decrypted;
        std::int64_t target_pages;
        std::uint64_t work;
    } cases[] = {
        {500, 1000, 0}, {1000, 1000, 4}, {2000, 1000, 255}, {10000, 1000, 5463},
        // A target below one page counts as one page: the load is the page count.
        {0, 0, 0},      {1, 0, 0},       {2, 0, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(reclaim_work(c.decrypted, c.target_pages), c.work) << c.decrypted << "/" << c.target_pages;
    // load 3 with t = 1: the whole table applies.
    EXPECT_EQ(reclaim_work(3, 0), std::uint64_t(1.0f * (2.5f * 0.001f + 2.25f * 0.002f + 2.2f * 0.003f +
                                                          2.15f * 0.005f + 2.1f * 0.01f + 2.05f * 0.03f +
                                                          2.0f * 0.1f + 1.5f * 0.2f + 1.0f * 0.3f)));
}

TEST_F(MapperTest, TickWithoutTargetCountsButDropsNothing)
{
    m_registry.decrypted_pages = 5000;
    m_registry.file_consumes = {1};
    m_governor.target = -1;
    // The count is published although nothing can be dropped, and the governor is told -1.
    reclaim_pages_tick();
    EXPECT_EQ(get_num_decrypted_pages(), 5000u);
    EXPECT_EQ(m_governor.noted, -1);
    EXPECT_TRUE(m_registry.reclaim_calls.empty());
}

TEST_F(MapperTest, TickSpendsItsWorkAcrossFilesAndResumesWhereItStopped)
{
    // Earlier ticks in this process may have left the file cursor anywhere: a
    // tick over one file that finds no work puts it back at the first file.
    m_governor.target = std::int64_t(1000 * page_size());
    // No decrypted pages means no work, so the tick calls no file but still passes over this one
    // and leaves the cursor at the start.
    m_registry.file_consumes = {0};
    reclaim_pages_tick();
    ASSERT_TRUE(m_registry.reclaim_calls.empty());

    m_registry.decrypted_pages = 2000;
    m_registry.file_consumes = {100, 100, 100};
    m_governor.target = std::int64_t(1000 * page_size()); // work 255 per tick

    using Calls = std::vector<std::pair<std::size_t, std::uint64_t>>;
    reclaim_pages_tick();
    // Each file uses up 100: 255, then 155, then 55, which file 2 takes down to 0.
    EXPECT_EQ(m_registry.reclaim_calls, (Calls{{0, 255}, {1, 155}, {2, 55}}));
    EXPECT_EQ(m_governor.noted, m_governor.target);

    // The work ran out in file 2: the next tick continues there and does not wrap.
    m_registry.reclaim_calls.clear();
    reclaim_pages_tick();
    // A tick starts with fresh work and does not carry over the rest. File 2 uses 100 of 255, and
    // the remaining 155 are dropped at the end of the list.
    EXPECT_EQ(m_registry.reclaim_calls, (Calls{{2, 255}}));

    // The cursor is past the end now: the next tick starts at the first file.
    m_registry.reclaim_calls.clear();
    reclaim_pages_tick();
    EXPECT_EQ(m_registry.reclaim_calls.front(), (std::pair<std::size_t, std::uint64_t>{0, 255}));

    // That tick ran out of work in file 2 again; with only two files left the
    // cursor is beyond the end, and the next tick restarts at the first.
    m_registry.file_consumes = {1000, 1000};
    m_registry.reclaim_calls.clear();
    reclaim_pages_tick();
    // File 0 alone can use 1000, so the 255 are gone before file 1 is reached.
    EXPECT_EQ(m_registry.reclaim_calls, (Calls{{0, 255}}));
}

TEST_F(MapperTest, TickBelowTheTargetOrWithoutFilesDoesNoWork)
{
    m_governor.target = std::int64_t(1000 * page_size());
    // 500 pages against a target of 1000 is a load of one half, which gives no work.
    m_registry.decrypted_pages = 500;
    m_registry.file_consumes = {1};
    reclaim_pages_tick();
    EXPECT_TRUE(m_registry.reclaim_calls.empty());

    m_registry.decrypted_pages = 5000;
    // Five times the target would give plenty of work, but there is no file to spend it on. The
    // page count must still be updated.
    m_registry.file_consumes = {};
    reclaim_pages_tick();
    EXPECT_TRUE(m_registry.reclaim_calls.empty());
    EXPECT_EQ(get_num_decrypted_pages(), 5000u);
}

TEST_F(MapperTest, ReclaimerTicksOnceASecondUntilStopped)
{
    ASSERT_FALSE(is_page_reclaimer_running());
    {
        // The reclaimer is started with the mapping mutex held and stopped further down without
        // it.
        LockGuard lock(mapping_mutex());
        start_page_reclaimer();
        start_page_reclaimer(); // a second start changes nothing
    }
    EXPECT_TRUE(is_page_reclaimer_running());
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Polls with a limit, so a reclaimer that never ticks fails the count check below and does not
    // hang the test.
    while (m_governor.getter_calls.load() < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    stop_page_reclaimer();
    EXPECT_FALSE(is_page_reclaimer_running());

    ASSERT_GE(m_governor.getter_calls.load(), 2);
    // Safe to read only because the thread has been stopped. The lower bound leaves 100 ms of
    // slack under the one-second period.
    auto gap = m_governor.ticks[1] - m_governor.ticks[0];
    // Not more often (load only lengthens a sleep); the bound above only
    // catches a reclaimer that stalls.
    EXPECT_GE(gap, std::chrono::milliseconds(900));
    EXPECT_LT(gap, std::chrono::seconds(10));
    int calls = m_governor.getter_calls.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(m_governor.getter_calls.load(), calls);
}

// The nice value of the thread of this process named `name`, or none.
static std::optional<int> nice_of_thread(const std::string& name)
{
    // Linux lists each thread of the process as a directory here; its comm file holds the name and
    // a newline, which getline drops.
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::string comm;
        std::getline(std::ifstream(task.path() / "comm"), comm);
        if (comm != name)
            continue;
        // The name stands in parentheses in this line and may itself contain spaces or
        // parentheses, so the fields are counted from the last closing one.
        std::string stat;
        std::getline(std::ifstream(task.path() / "stat"), stat);
        // The fields after the command's closing parenthesis start with the
        // third (state); the nice value is the nineteenth.
        std::istringstream rest(stat.substr(stat.rfind(')') + 1));
        std::string field;
        // Overwrites field on each round, so after the seventeen reads it holds field 19.
        for (int i = 3; i <= 19; ++i)
            rest >> field;
        return std::stoi(field);
    }
    return std::nullopt;
}

TEST_F(MapperTest, ReclaimerRunsAtLowPriority)
{
    // getpriority may return -1 as a real priority, so only errno, cleared beforehand, can show a
    // failure.
    errno = 0;
    int own = ::getpriority(PRIO_PROCESS, 0);
    ASSERT_EQ(errno, 0);
    {
        LockGuard lock(mapping_mutex());
        start_page_reclaimer();
    }
    // The thread lowers its own priority as it starts.
    std::optional<int> nice_value;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The first governor call shows that the thread is past its start-up, where it sets its
    // priority.
    while (m_governor.getter_calls.load() < 1 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Looked up before stopping, because the entry disappears together with the thread.
    nice_value = nice_of_thread("page-reclaimer");
    stop_page_reclaimer();
    ASSERT_TRUE(nice_value.has_value());
    // 19 is the weakest priority Linux has, so a process already at 15 gives 19 and not 25.
    EXPECT_EQ(*nice_value, std::min(own + 10, 19));
    EXPECT_FALSE(nice_of_thread("page-reclaimer").has_value());
}

TEST(DefaultGovernor, ConfigurationFileGivesTheTarget)
{
    TempDir dir;
    std::string cfg = dir.file("cfg", "# memory\nsome text target 1048576 more\n");
    // The number is found in the middle of a line, with other text on both sides.
    EXPECT_EQ(DefaultGovernor::read_target(cfg), 1048576);
    // A missing file and a file without a match both give -1, the same value that means no target.
    EXPECT_EQ(DefaultGovernor::read_number_from_file(dir.path("none"), "(x)"), -1);
    EXPECT_EQ(DefaultGovernor::read_number_from_file(cfg, "nothing ([0-9]+)"), -1);
}

TEST(DefaultGovernor, SystemFilesGiveAQuarterOfMemoryOrLimitCappedByCache)
{
    TempDir dir;
    GovernorSystemFiles none;
    // Points each path at a file that does not exist, so the memory and limits of the machine
    // running the test cannot influence the result.
    none.meminfo = none.cgroup_v1_limit = none.cgroup_v1_stat = none.cgroup_v2_max = none.cgroup_v2_stat =
        dir.path("absent");
    // Nothing known: no target, so ticks count but drop nothing.
    EXPECT_EQ(DefaultGovernor::read_target("", none), -1);

    std::string meminfo = dir.file("meminfo", "MemFree:  5 kB\nMemTotal:       1000 kB\n");
    // The target is a quarter of the smaller of memory and limit, and no more than the cache size.
    // 1000 kB is 1024000 bytes, giving 256000; a limit of 400000 gives 100000, and a cache of 5000
    // lowers that to 5000. "max" means no limit. The total_cache and active_file lines are there
    // to prove that only the exact names cache and file count.
    struct Case {
        const char* v1_limit;
        const char* v1_stat;
        const char* v2_max;
        const char* v2_stat;
        std::int64_t target;
    } cases[] = {
        {nullptr, nullptr, nullptr, nullptr, 256000},
        {"400000\n", nullptr, nullptr, nullptr, 100000},
        {"4000000\n", nullptr, nullptr, nullptr, 256000},
        {"400000\n", "cache 5000\ntotal_cache 1\n", nullptr, nullptr, 5000},
        {"400000\n", "cache 500000\n", nullptr, nullptr, 100000},
        {nullptr, nullptr, "max\n", nullptr, 256000},
        {nullptr, nullptr, "800000\n", nullptr, 200000},
        {nullptr, nullptr, "800000\n", "anon 1\nfile 7000\nactive_file 3\n", 7000},
    };
    for (const Case& c : cases) {
        // Starts again from the absent paths, so files written for an earlier row are not picked
        // up. A null entry leaves its path absent.
        GovernorSystemFiles files = none;
        files.meminfo = meminfo;
        if (c.v1_limit)
            files.cgroup_v1_limit = dir.file("v1_limit", c.v1_limit);
        if (c.v1_stat)
            files.cgroup_v1_stat = dir.file("v1_stat", c.v1_stat);
        if (c.v2_max)
            files.cgroup_v2_max = dir.file("v2_max", c.v2_max);
        if (c.v2_stat)
            files.cgroup_v2_stat = dir.file("v2_stat", c.v2_stat);
        EXPECT_EQ(DefaultGovernor::read_target("", files), c.target)
            << (c.v1_limit ? c.v1_limit : "-") << (c.v2_max ? c.v2_max : "-");
    }
}

TEST(DefaultGovernor, ReadsOnTheFirstTickAndEveryEleventhAfter)
{
    TempDir dir;
    std::string cfg = dir.file("cfg", "target 100");
    ::setenv("TESSEL_PAGE_GOVERNOR_CFG", cfg.c_str(), 1);
    // The variable exists only while the constructor runs, so the governor has to take the path
    // from it there.
    DefaultGovernor governor;
    ::unsetenv("TESSEL_PAGE_GOVERNOR_CFG");

    std::vector<std::int64_t> seen;
    for (int tick = 0; tick < 13; ++tick) {
        std::int64_t target = governor.current_target_getter(0)();
        governor.note_target(target);
        seen.push_back(target);
        // Rewritten right after the first read. A governor that read the file on each tick would
        // report 200 from the second tick on.
        if (tick == 0)
            dir.file("cfg", "target 200");
    }
    // Ticks 0 to 10 report the first value, and tick 11 reads the file again.
    std::vector<std::int64_t> expected(11, 100);
    expected.push_back(200);
    expected.push_back(200);
    EXPECT_EQ(seen, expected);
}

} // namespace
