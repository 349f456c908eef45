#include <tessel/group_writer.hpp>

#include <tessel/alloc_slab.hpp>
#include <tessel/array_integer.hpp>
#include <tessel/disable_sync_to_disk.hpp>
#include <tessel/group.hpp>
#include <tessel/group_shared.hpp>
#include <tessel/history.hpp>
#include <tessel/image_check.hpp>
#include <tessel/impl/group_friend.hpp>
#include <tessel/link_view.hpp>
#include <tessel/sync/history.hpp>
#include <tessel/sync/object.hpp>
#include <tessel/table.hpp>
#include <tessel/util/file.hpp>
#include <tessel/util/file_mapper.hpp>
#include <tessel/util/fork_gate.hpp>

#include <gtest/gtest.h>

#include "support/child_processes.hpp"
#include "support/fatal_report.hpp"
#include "support/file_extents.hpp"
#include "support/fuzz_budget.hpp"
#include "support/keyed_file.hpp"
#include "support/random_seed.hpp"
#include "support/session_support.hpp"
#include "support/temp_dir.hpp"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace tessel::test {

std::atomic<int> SyncCalls::fdatasync_calls{0};
std::atomic<int> SyncCalls::fsync_calls{0};
std::atomic<int> SyncCalls::kill_at_fdatasync{0};
std::atomic<int> SyncCalls::kill_at_fsync{0};

} // namespace tessel::test

// Every sync of the engine in this executable passes through here.
extern "C" int fdatasync(int fd)
{
    int n = ++tessel::test::SyncCalls::fdatasync_calls;
    if (n == tessel::test::SyncCalls::kill_at_fdatasync.load())
        ::raise(SIGKILL);
    return int(::syscall(SYS_fdatasync, fd));
}

extern "C" int fsync(int fd)
{
    int n = ++tessel::test::SyncCalls::fsync_calls;
    if (n == tessel::test::SyncCalls::kill_at_fsync.load())
        ::raise(SIGKILL);
    return int(::syscall(SYS_fsync, fd));
}

namespace {

// Positioned writes, reads, status queries and changes of a file's size or
// allocation, counted for the commit tests.
std::atomic<int> g_pwritev_calls{0};
std::atomic<int> g_resize_calls{0};
std::atomic<int> g_read_or_stat_calls{0};

} // namespace

extern "C" ssize_t pread(int fd, void* data, size_t size, off_t offset)
{
    ++g_read_or_stat_calls;
    return ssize_t(::syscall(SYS_pread64, fd, data, size, offset));
}

extern "C" int fstat(int fd, struct stat* status)
{
    ++g_read_or_stat_calls;
    return int(::syscall(SYS_fstat, fd, status));
}

extern "C" ssize_t pwritev(int fd, const struct iovec* pieces, int count, off_t offset)
{
    ++g_pwritev_calls;
    return ssize_t(::syscall(SYS_pwritev, fd, pieces, count, long(offset), 0L));
}

extern "C" int ftruncate(int fd, off_t length)
{
    ++g_resize_calls;
    return int(::syscall(SYS_ftruncate, fd, length));
}

extern "C" int fallocate(int fd, int mode, off_t offset, off_t length)
{
    ++g_resize_calls;
    return int(::syscall(SYS_fallocate, fd, mode, offset, length));
}

namespace tessel {

// Found by argument lookup from the standard comparisons of vectors.
inline bool operator==(const GroupWriter::FreeSpaceEntry& a, const GroupWriter::FreeSpaceEntry& b)
{
    return a.ref == b.ref && a.size == b.size && a.released_at_version == b.released_at_version;
}

inline std::ostream& operator<<(std::ostream& out, const GroupWriter::FreeSpaceEntry& e)
{
    return out << "{" << e.ref << ", " << e.size << ", " << e.released_at_version << "}";
}

namespace {

using test::KeyedFile;
using test::NoHistory;
using test::SyncCalls;
using test::TempDir;
using Entry = GroupWriter::FreeSpaceEntry;

// A session without history on a file in a fresh directory; its first
// commit has given the top array its free list and version slots.
class GroupWriterTest : public ::testing::Test {
protected:
    TempDir dir;
    std::string path = dir.path("db");
    NoHistory repl{path};
    SharedGroup sg{repl};

    void SetUp() override
    {
        sg.begin_write();
        sg.commit();
    }

    Array& top(Group& g)
    {
        return _impl::GroupFriend::get_top_array(g);
    }
    SlabAlloc& alloc(Group& g)
    {
        return _impl::GroupFriend::get_alloc(g);
    }

    // Replaces the stored free list of the group in a write transaction.
    void set_free_list(Group& g, const std::vector<Entry>& entries)
    {
        ASSERT_EQ(top(g).size(), 7u);
        ArrayInteger positions(alloc(g)), lengths(alloc(g)), versions(alloc(g));
        positions.create(Array::type_Normal);
        lengths.create(Array::type_Normal);
        versions.create(Array::type_Normal);
        for (const Entry& e : entries) {
            positions.add(int64_t(e.ref));
            lengths.add(int64_t(e.size));
            versions.add(int64_t(e.released_at_version));
        }
        top(g).set_as_ref(3, positions.get_ref());
        top(g).set_as_ref(4, lengths.get_ref());
        top(g).set_as_ref(5, versions.get_ref());
    }

    // A writer of the commit of version 10 whose stored free list is
    // entries, with every snapshot before oldest gone, after its first step.
    std::unique_ptr<GroupWriter> read_in(Group& g, const std::vector<Entry>& entries, uint64_t oldest = 10)
    {
        set_free_list(g, entries);
        auto w = std::make_unique<GroupWriter>(g);
        w->set_versions(10, oldest);
        w->read_in_freelist();
        return w;
    }

    std::vector<Entry> size_map_chunks(const GroupWriter& w)
    {
        std::vector<Entry> chunks;
        for (const auto& [size, ref] : w.get_size_map())
            chunks.push_back({ref, size, 0});
        std::sort(chunks.begin(), chunks.end(), [](const Entry& a, const Entry& b) { return a.ref < b.ref; });
        return chunks;
    }

    size_t logical_size(Group& g)
    {
        return size_t(uint64_t(top(g).get(2)) >> 1);
    }
};

TEST_F(GroupWriterTest, FirstCommitOfEmptyFileGivesTopArrayFreeListAndVersion)
{
    TempDir other;
    std::string other_path = other.path("db");
    NoHistory other_repl(other_path);
    SharedGroup fresh(other_repl);
    Group& g = fresh.begin_write();
    EXPECT_EQ(top(g).size(), 3u);
    SharedGroup::version_type version = fresh.commit();
    EXPECT_EQ(version, 2u);

    Group& r = const_cast<Group&>(fresh.begin_read());
    Array& t = top(r);
    ASSERT_EQ(t.size(), 7u);
    EXPECT_EQ(t.get(6), int64_t(version * 2 + 1));
    Array positions(alloc(r)), lengths(alloc(r)), versions(alloc(r));
    positions.init_from_ref(t.get_as_ref(3).unchecked());
    lengths.init_from_ref(t.get_as_ref(4).unchecked());
    versions.init_from_ref(t.get_as_ref(5).unchecked());
    ASSERT_EQ(positions.size(), lengths.size());
    ASSERT_EQ(positions.size(), versions.size());
    ASSERT_GE(positions.size(), 1u);
    // What the reserved chunk left over follows the top array directly.
    ref_type top_end = t.get_ref() + Array::get_byte_size_from_header(t.get_header());
    EXPECT_EQ(size_t(positions.get(positions.size() - 1)), top_end);
    uint64_t free_space = 0;
    for (size_t i = 0; i < lengths.size(); ++i)
        free_space += uint64_t(lengths.get(i));
    EXPECT_EQ(free_space, fresh.get_free_space());
    fresh.end_read();
}

TEST_F(GroupWriterTest, FreeListAndTopArrayShareOneReservedChunk)
{
    Group& g = sg.begin_write();
    TableRef t = g.add_table("t");
    t->add_column(type_Int, "v");
    t->add_empty_row(100);
    sg.commit();

    Group& r = const_cast<Group&>(sg.begin_read());
    Array& tp = top(r);
    auto byte_size = [&](ref_type ref) { return Array::get_byte_size_from_header(alloc(r).translate(ref)); };
    ref_type positions = tp.get_as_ref(3).unchecked();
    ref_type lengths = tp.get_as_ref(4).unchecked();
    ref_type versions = tp.get_as_ref(5).unchecked();
    EXPECT_EQ(lengths, positions + byte_size(positions));
    EXPECT_EQ(versions, lengths + byte_size(lengths));
    EXPECT_EQ(tp.get_ref(), versions + byte_size(versions));
    // The slots that hold snapshot data lie within the logical size.
    EXPECT_LE(tp.get_ref() + byte_size(tp.get_ref()), logical_size(r));
    sg.end_read();
}

// For each oldest readable version: which stored chunks this commit may use.
TEST_F(GroupWriterTest, ChunkReleasedAtVersionIsReusedOnlyOnceEveryReaderIsNewer)
{
    const std::vector<Entry> stored = {{1024, 64, 5}, {2048, 64, 0}, {3072, 64, 7}};
    struct Case {
        uint64_t oldest;
        std::vector<Entry> reusable;
        std::vector<Entry> locked;
    };
    const Case cases[] = {
        {1, {{2048, 64, 0}}, {{1024, 64, 5}, {3072, 64, 7}}},
        {5, {{2048, 64, 0}}, {{1024, 64, 5}, {3072, 64, 7}}},
        {6, {{1024, 64, 0}, {2048, 64, 0}}, {{3072, 64, 7}}},
        {8, {{1024, 64, 0}, {2048, 64, 0}, {3072, 64, 0}}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.oldest);
        Group& g = sg.begin_write();
        std::unique_ptr<GroupWriter> writer = read_in(g, stored, c.oldest);
        GroupWriter& w = *writer;
        EXPECT_EQ(size_map_chunks(w), c.reusable);
        EXPECT_EQ(w.get_locked_chunks(), c.locked);
        sg.rollback();
    }
}

TEST_F(GroupWriterTest, TouchingChunksMergeUnlessALockedOneLiesBetween)
{
    Group& g = sg.begin_write();
    std::unique_ptr<GroupWriter> writer =
        read_in(g, {{1024, 64, 0}, {1088, 64, 0}, {1152, 8, 0}, {2048, 64, 0}, {2112, 64, 9}, {2176, 64, 0}}, 3);
    GroupWriter& w = *writer;
    EXPECT_EQ(size_map_chunks(w), (std::vector<Entry>{{1024, 136, 0}, {2048, 64, 0}, {2176, 64, 0}}));
    EXPECT_EQ(w.get_locked_chunks(), (std::vector<Entry>{{2112, 64, 9}}));
    sg.rollback();
}

// The size map orders the chunks by size and equal sizes by position, also
// for a free list of more chunks and larger sizes than one digit of its
// sort holds, and where every size shares a digit, or all of them, which
// the sort passes over.
TEST_F(GroupWriterTest, SizeMapOrdersManyChunksBySizeThenPosition)
{
    struct Case {
        const char* name;
        size_t (*size_of)(size_t i, uint64_t random);
    };
    const Case cases[] = {
        {"mixed",
         [](size_t i, uint64_t random) {
             const size_t sizes[] = {8, 16, 2048 * 8, 2048 * 8 + 8, 4000, size_t(1) << 22, size_t(1) << 30};
             return i % 3 == 0 ? sizes[(random >> 33) % std::size(sizes)] : 8 * ((random >> 40) % 5000 + 1);
         }},
        {"one size", [](size_t, uint64_t) { return size_t(4096); }},
        {"low digit shared", [](size_t, uint64_t random) { return 8 * (((random >> 40) % 7 + 1) << 8 | 5); }},
        {"high digit shared", [](size_t, uint64_t random) { return 8 * (size_t(1) << 20 | (random >> 40) % 300); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Entry> chunks;
        uint64_t state = 12345;
        for (size_t i = 0; i < 5000; ++i) {
            state = state * 6364136223846793005u + 1442695040888963407u;
            chunks.push_back({ref_type(4096 + (uint64_t(i) << 31)), c.size_of(i, state), 0});
        }
        Group& g = sg.begin_write();
        std::unique_ptr<GroupWriter> writer = read_in(g, chunks);
        GroupWriter& w = *writer;
        using BySize = std::vector<std::pair<size_t, ref_type>>;
        BySize expected;
        for (const Entry& e : chunks)
            expected.emplace_back(e.size, e.ref);
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(w.get_size_map(), expected);
        sg.rollback();
    }
}

// A request takes a chunk of exactly its size or one at least twice as big;
// with neither, the file grows.
TEST_F(GroupWriterTest, RequestTakesExactFitOrChunkOfAtLeastTwiceItsSize)
{
    struct Case {
        std::vector<Entry> free_chunks;
        size_t request;
        size_t expected_pos; // 0: from new space at the end
    };
    const Case cases[] = {
        {{{1024, 24, 0}}, 16, 0},
        {{{1024, 24, 0}, {2048, 16, 0}}, 16, 2048},
        {{{1024, 24, 0}, {2048, 32, 0}}, 16, 2048},
        {{{1024, 40, 0}, {2048, 48, 0}}, 24, 2048},
        {{{1024, 24, 0}}, 24, 1024},
        {{{1024, 16, 0}, {2048, 16, 0}}, 16, 1024},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        Group& g = sg.begin_write();
        std::unique_ptr<GroupWriter> writer = read_in(g, c.free_chunks);
        GroupWriter& w = *writer;
        size_t old_logical_size = logical_size(g);
        size_t pos = w.get_free_space(c.request);
        if (c.expected_pos == 0) {
            EXPECT_EQ(pos, old_logical_size);
            EXPECT_GT(logical_size(g), old_logical_size);
        }
        else {
            EXPECT_EQ(pos, c.expected_pos);
            EXPECT_EQ(logical_size(g), old_logical_size);
        }
        sg.rollback();
    }
}

TEST_F(GroupWriterTest, RequestStraddlingASectionBoundaryStartsTheNextSection)
{
    ASSERT_EQ(util::page_size(), 4096u) << "section sizes assume 4 KiB pages";
    Group& g = sg.begin_write();
    // Sections 0 to 15 are one page each.
    std::unique_ptr<GroupWriter> writer = read_in(g, {{4000, 8192, 0}});
    GroupWriter& w = *writer;
    EXPECT_EQ(w.get_free_space(200), 4096u);
    EXPECT_EQ(size_map_chunks(w), (std::vector<Entry>{{4000, 96, 0}, {4296, 7896, 0}}));
    sg.rollback();
}

// What a commit knows of the listed chunks, tested against the children
// it keeps: no byte of a chunk, of a few bytes or of megabytes, is taken
// for a node found clear, and the commit refuses a ref into any of them;
// what was found clear of a list read before does not carry over to a
// list changed since, in a file of a gigabyte too.
TEST_F(GroupWriterTest, MapOfTheListedChunksHoldsTheLastListReadAlone)
{
    {
        // Values of a few bytes to a few megabytes, every other one freed.
        Group& g = sg.begin_write();
        TableRef t = g.add_table("values");
        t->add_column(type_Binary, "b", true);
        const size_t sizes[] = {16, 300, 5000, 70000, 3 << 20, 24, 9000, 1 << 20};
        t->add_empty_row(2 * std::size(sizes));
        for (size_t i = 0; i < 2 * std::size(sizes); ++i) {
            std::string value(sizes[i / 2], char('a' + i % 26));
            t->set_binary(0, i, BinaryData(value.data(), value.size()));
        }
        sg.commit();
        sg.begin_write();
        for (size_t i = 0; i < std::size(sizes); ++i)
            g.get_table("values")->set_binary(0, 2 * i, BinaryData());
        sg.commit();
    }
    size_t big_chunks = 0;
    // The file's own size, then one of a gigabyte.
    for (size_t at_least : {0, 1 << 30, 0}) {
        SCOPED_TRACE(at_least);
        Group& g = sg.begin_write();
        const size_t logical = std::max(logical_size(g), at_least);
        top(g).set(2, int64_t(logical << 1) | 1);
        ArrayInteger positions(alloc(g)), lengths(alloc(g));
        positions.init_from_ref(top(g).get_as_ref(3).unchecked());
        lengths.init_from_ref(top(g).get_as_ref(4).unchecked());
        std::vector<Entry> listed;
        for (size_t k = 0; k < positions.size(); ++k)
            listed.push_back({ref_type(positions.get(k)), size_t(lengths.get(k)), 0});
        GroupWriter writer(g);
        writer.set_versions(10, 10);
        writer.read_in_freelist();
        const _impl::ArrayWriterBase::ListedFree* map = writer.listed_free();
        ASSERT_TRUE(map);
        size_t unmarked = 0, tested = 0, refused = 0;
        for (const Entry& e : listed) {
            big_chunks += e.size > 64 * 64 * 3;
            for (ref_type ref = e.ref; ref < e.ref + e.size; ref += 8)
                unmarked += writer.known_clear(ref);
            // Its ends and its middle: a refusal costs a backtrace.
            for (ref_type ref : {e.ref, e.ref + e.size / 16 * 8, e.ref + e.size - 8}) {
                ++tested;
                try {
                    writer.refuse_if_listed_free(ref);
                }
                catch (const InvalidDatabase&) {
                    ++refused;
                }
            }
        }
        EXPECT_EQ(unmarked, 0u);
        EXPECT_EQ(refused, tested);
        sg.rollback();
    }
    EXPECT_GT(big_chunks, 0u) << "no chunk of many kilobytes";
}

// What a commit keeps for the next one, the nodes it found clear of the
// list, holds against the list that next commit reads, which holds what
// it freed and no longer what it wrote: no byte of a chunk is taken for a
// node found clear. Commits that free values all over the file and add
// values of many sizes, checked every seventh; what was found clear is
// dropped only when the lists were changed by another commit than its own
// (the check's writer, which reads the lists without writing them).
TEST_F(GroupWriterTest, KeptMapOfTheListedChunksCoversTheListTheNextCommitReads)
{
    {
        Group& g = sg.begin_write();
        TableRef t = g.add_table("values");
        t->add_column(type_Binary, "b", true);
        sg.commit();
    }
    size_t checked = 0, made = 0;
    for (size_t step = 0; step < 140; ++step) {
        {
            TableRef t = sg.begin_write().get_table("values");
            for (size_t row = step % 3; row < t->size(); row += 5)
                t->set_binary(0, row, BinaryData());
            for (size_t k = 0; k < 6; ++k) {
                size_t n = step * 6 + k;
                std::string value(8 + n * 7919 % 90000, char('a' + n % 26));
                t->set_binary(0, t->add_empty_row(), BinaryData(value.data(), value.size()));
            }
            size_t before = GroupWriter::listed_maps_made();
            sg.commit();
            made += GroupWriter::listed_maps_made() - before;
        }
        if (step % 7 != 6)
            continue;
        Group& g = sg.begin_write();
        ArrayInteger positions(alloc(g)), lengths(alloc(g));
        positions.init_from_ref(top(g).get_as_ref(3).unchecked());
        lengths.init_from_ref(top(g).get_as_ref(4).unchecked());
        size_t before = GroupWriter::listed_maps_made();
        GroupWriter writer(g);
        writer.set_versions(1000, 1000);
        writer.read_in_freelist();
        EXPECT_EQ(GroupWriter::listed_maps_made(), before) << "the kept map was not used at step " << step;
        const _impl::ArrayWriterBase::ListedFree* map = writer.listed_free();
        ASSERT_TRUE(map);
        size_t unmarked = 0;
        for (size_t k = 0; k < positions.size(); ++k) {
            ref_type ref = ref_type(positions.get(k));
            size_t size = size_t(lengths.get(k));
            if (size == 0)
                continue;
            for (ref_type at = ref; at < ref + size; at += 8)
                unmarked += writer.known_clear(at);
        }
        EXPECT_EQ(unmarked, 0u) << "at step " << step;
        ++checked;
        sg.rollback();
    }
    EXPECT_EQ(checked, 20u);
    // The first commit after each check but the last.
    EXPECT_EQ(made, checked - 1);
}

// The region is chosen to hold what the commit allocated inside one
// section, but runs on to its chunk's end; the nodes a commit moves come on
// top, and a request past the allocated bytes was placed across the section
// boundary, where no node may lie: a later open refused the file.
TEST_F(GroupWriterTest, RequestBeyondWhatTheRegionWasChosenForStaysInOneSection)
{
    ASSERT_EQ(util::page_size(), 4096u) << "section sizes assume 4 KiB pages";
    Group& g = sg.begin_write();
    std::unique_ptr<GroupWriter> writer = read_in(g, {{4000, 8192, 0}});
    GroupWriter& w = *writer;
    w.choose_region();
    EXPECT_EQ(w.get_free_space(4000), 4096u);
    for (size_t size : {200, 96, 4000}) {
        size_t pos = w.get_free_space(size);
        EXPECT_LE(pos % 4096 + size, 4096u) << size << " at " << pos;
    }
    sg.rollback();
}

TEST_F(GroupWriterTest, FileGrowsToTheNextSectionStartAtOrAfterWhatIsNeeded)
{
    ASSERT_EQ(util::page_size(), 4096u) << "section sizes assume 4 KiB pages";
    // From 64 KiB on, sections are two pages until 128 KiB, then four.
    struct Case {
        size_t logical_size;
        size_t request;
        size_t pos;
        size_t new_size;
    };
    const Case cases[] = {
        {65536, 8, 65536, 73728},
        {65536, 8192, 65536, 73728},
        {8192, 4096, 8192, 12288},
        // A node never straddles a section boundary.
        {72000, 2000, 73728, 81920},
        // Nor is it larger than its section: the file grows until sections
        // are large enough.
        {65536, 8200, 131072, 147456},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.logical_size + c.request);
        Group& g = sg.begin_write();
        top(g).set(2, int64_t(c.logical_size * 2 + 1));
        std::unique_ptr<GroupWriter> writer = read_in(g, {});
        GroupWriter& w = *writer;
        EXPECT_EQ(w.get_free_space(c.request), c.pos);
        EXPECT_EQ(logical_size(g), c.new_size);
        EXPECT_GE(w.get_file_size(), c.new_size);
        sg.rollback();
    }
}

TEST_F(GroupWriterTest, ExtendingPastTheLargestSizeIsRefused)
{
    Group& g = sg.begin_write();
    top(g).set(2, int64_t((uint64_t(1) << 62) * 2 + 1));
    std::unique_ptr<GroupWriter> writer = read_in(g, {});
    GroupWriter& w = *writer;
    size_t request = size_t(-1) & ~size_t(7);
    try {
        w.get_free_space(request);
        FAIL();
    }
    catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "GroupWriter cannot extend free space: 4611686018427387904 + 18446744073709551608");
    }
    sg.rollback();
}

TEST_F(GroupWriterTest, SeventeenthWindowEvictsTheLeastRecentlyUsed)
{
    constexpr size_t mib = GroupWriter::window_alignment;
    Group& g = sg.begin_write();
    SlabAlloc& a = alloc(g);
    a.resize_file(a.get_section_base(a.get_section_index(18 * mib)));
    {
        // Before the commit's checks ran, none hands the file what it
        // holds: a seventeenth window is added, and so is one over a
        // window's block past its end.
        GroupWriter early(g);
        for (size_t i = 0; i < 17; ++i)
            early.map_for_write(i * mib + 8, 16);
        EXPECT_EQ(early.num_windows(), 17u);
        early.map_for_write(6 * mib - 8, 64);
        EXPECT_EQ(early.num_windows(), 18u);
    }
    GroupWriter w(g);
    w.note_checked();
    for (size_t i = 0; i < 16; ++i)
        w.map_for_write(i * mib + 8, 16);
    EXPECT_EQ(w.num_windows(), 16u);
    // A position in a window's aligned block grows that window.
    w.map_for_write(5 * mib + mib / 2, 16);
    EXPECT_EQ(w.num_windows(), 16u);
    EXPECT_EQ(w.window_bases().front(), 5 * mib);
    w.map_for_write(16 * mib, 16);
    std::vector<ref_type> bases = w.window_bases();
    ASSERT_EQ(bases.size(), 16u);
    EXPECT_EQ(bases.front(), 16 * mib);
    EXPECT_EQ(std::count(bases.begin(), bases.end(), 0), 0);
    EXPECT_EQ(bases.back(), 1 * mib);
    // Writes through a window reach the file.
    std::memcpy(w.map_for_write(16 * mib, 8), "TESSEL!!", 8);
    sg.rollback();
    test::RawFile raw(path);
    EXPECT_EQ(raw.get<uint64_t>(16 * mib), *reinterpret_cast<const uint64_t*>("TESSEL!!"));
}

// The rules a request follows, kept naively: every chunk carries the order
// in which it was added, and each request searches them all.
class SizeMapModel {
public:
    SizeMapModel(SlabAlloc& alloc, size_t logical_size, const std::vector<Entry>& free_chunks)
        : m_alloc(alloc)
        , m_logical_size(logical_size)
    {
        for (const Entry& e : free_chunks)
            add(e.ref, e.size);
    }

    size_t request(size_t size)
    {
        size_t chunk = none;
        // The chunk right after the last node placed, if it fits from its
        // first byte.
        for (size_t i = 0; i < m_chunks.size(); ++i) {
            if (m_chunks[i].seq == m_cursor && fits(m_chunks[i], size) == m_chunks[i].ref)
                chunk = i;
        }
        // Else the smallest, the first added of equal ones, that fits
        // exactly or is at least twice as big; or new space at the end.
        if (chunk == none)
            chunk = search(size);
        while (chunk == none) {
            size_t new_size = m_logical_size + size;
            if (!m_alloc.matches_section_boundary(new_size))
                new_size = m_alloc.get_section_base(m_alloc.get_section_index(new_size) + 1);
            chunk = add(m_logical_size, new_size - m_logical_size);
            m_logical_size = new_size;
            size_t pos = m_alloc.find_position_within_section(m_chunks[chunk].ref, m_chunks[chunk].size, size);
            if (pos == 0)
                chunk = none;
            else if (pos != m_chunks[chunk].ref)
                chunk = split(chunk, pos);
        }
        Chunk taken = erase(chunk);
        if (taken.size > size)
            m_cursor = m_chunks[add(taken.ref + size, taken.size - size)].seq;
        return taken.ref;
    }

    // By size, equal sizes in the order added.
    std::vector<std::pair<size_t, ref_type>> by_size() const
    {
        std::vector<Chunk> chunks = m_chunks;
        std::sort(chunks.begin(), chunks.end(), [](const Chunk& a, const Chunk& b) {
            return a.size != b.size ? a.size < b.size : a.seq < b.seq;
        });
        std::vector<std::pair<size_t, ref_type>> result;
        for (const Chunk& c : chunks)
            result.emplace_back(c.size, c.ref);
        return result;
    }
    size_t logical_size() const
    {
        return m_logical_size;
    }

private:
    struct Chunk {
        ref_type ref;
        size_t size;
        uint64_t seq;
    };
    static constexpr size_t none = size_t(-1);
    SlabAlloc& m_alloc;
    size_t m_logical_size;
    std::vector<Chunk> m_chunks;
    uint64_t m_next_seq = 0;
    uint64_t m_cursor = uint64_t(-1);

    size_t add(ref_type ref, size_t size)
    {
        m_chunks.push_back({ref, size, m_next_seq++});
        return m_chunks.size() - 1;
    }
    Chunk erase(size_t i)
    {
        Chunk c = m_chunks[i];
        m_chunks.erase(m_chunks.begin() + ptrdiff_t(i));
        if (c.seq == m_cursor)
            m_cursor = uint64_t(-1);
        return c;
    }
    // Where a request of size bytes would start in the chunk, 0 if not
    // there.
    size_t fits(const Chunk& c, size_t size) const
    {
        if (c.size != size && c.size < 2 * size)
            return 0;
        return m_alloc.find_position_within_section(c.ref, c.size, size);
    }
    size_t search(size_t size)
    {
        size_t best = none;
        for (size_t i = 0; i < m_chunks.size(); ++i) {
            const Chunk& c = m_chunks[i];
            bool before = best == none || c.size < m_chunks[best].size ||
                          (c.size == m_chunks[best].size && c.seq < m_chunks[best].seq);
            if (before && fits(c, size) != 0)
                best = i;
        }
        if (best == none)
            return none;
        size_t pos = fits(m_chunks[best], size);
        return pos == m_chunks[best].ref ? best : split(best, pos);
    }
    // Cuts the chunk at a section boundary; both pieces count as added.
    size_t split(size_t i, ref_type pos)
    {
        Chunk c = erase(i);
        add(c.ref, size_t(pos - c.ref));
        return add(pos, c.size - size_t(pos - c.ref));
    }
};

// Random free lists and requests against the model: the same position for
// every request, the same chunks in the same order after, and the file
// grown alike.
TEST_F(GroupWriterTest, RequestsPlaceNodesAsTheSizeMapRulesSay)
{
    ASSERT_EQ(util::page_size(), 4096u) << "section sizes assume 4 KiB pages";
    const uint64_t seed = test::random_seed();
    SCOPED_TRACE(testing::Message() << "seed " << seed << " (rerun with TESSEL_SEED=" << seed << ")");
    std::mt19937_64 rng(seed);
    // Few distinct sizes, so that many chunks tie; sizes near the one- to
    // four-page sections of the first 256 KiB, so that many straddle one.
    const size_t sizes[] = {8, 16, 24, 64, 128, 1024, 2048, 4096, 6000, 12288};
    auto pick_size = [&] {
        size_t size = sizes[rng() % std::size(sizes)];
        if (rng() % 2)
            size += 8 * (rng() % 64);
        return (size + 7) & ~size_t(7);
    };
    auto deadline = test::fuzz_deadline(1.0);
    do {
        Group& g = sg.begin_write();
        std::vector<Entry> free_chunks;
        size_t pos = 8 * (1 + rng() % 512);
        // Now and then a long list, in which many equal chunks are taken
        // one after the other.
        size_t num_chunks = rng() % (rng() % 4 != 0 ? 200 : 3000);
        for (size_t i = 0; i < num_chunks && pos < 0x1000000; ++i) {
            size_t size = pick_size();
            free_chunks.push_back({pos, size, 0});
            pos += size + 8 * (1 + rng() % (rng() % 2 ? 4 : 1024));
        }
        size_t logical = std::max<size_t>(pos, 0x40000);
        top(g).set(2, int64_t(logical * 2 + 1));
        std::unique_ptr<GroupWriter> writer = read_in(g, free_chunks);
        GroupWriter& w = *writer;
        SizeMapModel model(alloc(g), logical, free_chunks);
        size_t num_requests = 1 + rng() % (num_chunks > 200 ? 1000 : 100);
        size_t small = sizes[rng() % 3];
        for (size_t i = 0; i < num_requests; ++i) {
            size_t size = num_chunks > 200 && rng() % 8 != 0 ? small : pick_size();
            ASSERT_EQ(w.get_free_space(size), model.request(size)) << "request " << i << " of " << size;
        }
        EXPECT_EQ(w.get_size_map(), model.by_size());
        EXPECT_EQ(logical_size(g), model.logical_size());
        sg.rollback();
    } while (!HasFailure() && std::chrono::steady_clock::now() < deadline);
}

TEST_F(GroupWriterTest, HeaderFlipChangesOnlyTheSelectorBit)
{
    sg.close();
    test::RawFile raw(path);
    constexpr uint64_t flags_offset = 23;
    uint8_t flags = raw.get<uint8_t>(flags_offset);
    raw.set<uint8_t>(flags_offset, uint8_t(flags | 0xA4));
    // With syncs the flag is written on its own; without, with the top ref.
    for (Durability durability : {Durability::Full, Durability::NoSync}) {
        SCOPED_TRACE(int(durability));
        SharedGroup session(repl, SessionOptions(durability));
        for (int i = 0; i < 3; ++i) {
            uint8_t before = raw.get<uint8_t>(flags_offset);
            uint64_t live_slot = before & 1;
            uint64_t live_top = raw.get<uint64_t>(8 * live_slot);
            session.begin_write();
            session.commit();
            uint8_t after = raw.get<uint8_t>(flags_offset);
            EXPECT_EQ(after, before ^ 1);
            EXPECT_EQ(after & 0xFE, (flags | 0xA4) & 0xFE);
            // The previous snapshot stays in the other slot.
            EXPECT_EQ(raw.get<uint64_t>(8 * live_slot), live_top);
            EXPECT_NE(raw.get<uint64_t>(8 * (1 - live_slot)), live_top);
            EXPECT_EQ(raw.get<uint8_t>(20 + (after & 1)), Group::current_file_format_version);
        }
    }
}

// A session on a file in a fresh directory.
struct Session {
    TempDir dir;
    std::string path = dir.path("db");
    NoHistory repl{path};
    SharedGroup sg;
    explicit Session(Durability durability)
        : sg(repl, SessionOptions(durability))
    {
    }
};

// Adds table "t" to the group with an integer column "v" and a string
// column "s", and rows whose values are i << 20 and "row i".
TableRef add_rows_table(Group& g, size_t rows)
{
    TableRef t = g.add_table("t");
    t->add_column(type_Int, "v");
    t->add_column(type_String, "s");
    t->add_empty_row(rows);
    for (size_t i = 0; i < rows; ++i) {
        t->set_int(0, i, int64_t(i) << 20);
        t->set_string(1, i, "row " + std::to_string(i));
    }
    return t;
}

// A durable commit syncs the file twice: once for everything before the
// header flip, once for the flip. Without durability it never syncs, nor
// does the last close of the file; an encrypted file alike, whose windows
// the commit writes back and unmaps.
TEST(GroupWriter, SyncsPerCommitAndLastCloseByDurability)
{
    struct Case {
        Durability durability;
        bool encrypted;
        int fdatasyncs;
    };
    for (Case c : {Case{Durability::Full, false, 2}, Case{Durability::NoSync, false, 0},
                   Case{Durability::MemoryOnly, false, 0}, Case{Durability::Full, true, 2},
                   Case{Durability::NoSync, true, 0}, Case{Durability::MemoryOnly, true, 0}}) {
        SCOPED_TRACE(int(c.durability));
        SCOPED_TRACE(c.encrypted);
        const char key[65] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
        TempDir dir;
        std::string path = dir.path("db");
        NoHistory repl(path);
        SessionOptions options(c.durability);
        options.encryption_key = c.encrypted ? key : nullptr;
        SharedGroup sg(repl, options);
        {
            Group& g = sg.begin_write();
            TableRef t = g.add_table("t");
            t->add_column(type_Int, "v");
            t->add_empty_row(1000);
            sg.commit();
        }
        // Once the free list has settled, commits of the same size need no
        // new space, whose allocation would sync too.
        for (int i = 0; i < 200; ++i) {
            SyncCalls calls;
            Group& g = sg.begin_write();
            g.get_table("t")->set_int(0, size_t(i), i % 100);
            sg.commit();
            if (i >= 100) {
                SCOPED_TRACE(i);
                EXPECT_EQ(calls.fdatasyncs(), c.fdatasyncs);
                EXPECT_EQ(calls.fsyncs(), 0);
            }
        }
        SyncCalls calls;
        sg.close();
        if (c.durability != Durability::Full) {
            EXPECT_EQ(calls.fdatasyncs() + calls.fsyncs(), 0);
        }
    }
}

// Growing the file syncs it; a large commit grows it once for everything the
// free space cannot hold, instead of section by section.
TEST(GroupWriter, LargeCommitGrowsTheFileOnce)
{
    Session s(Durability::Full);
    SharedGroup& sg = s.sg;
    const size_t rows = 200000;
    add_rows_table(sg.begin_write(), rows);
    SyncCalls calls;
    sg.commit();
    EXPECT_EQ(calls.fsyncs(), 1);
    EXPECT_EQ(calls.fdatasyncs(), 2);
    uint64_t size = util::File(s.path).get_size();
    EXPECT_GT(size, uint64_t(4) << 20);
    EXPECT_LT(size, uint64_t(8) << 20);

    Group& r = const_cast<Group&>(sg.begin_read());
    auto rt = r.get_table("t");
    ASSERT_EQ(rt->size(), rows);
    EXPECT_EQ(rt->get_int(0, rows - 1), int64_t(rows - 1) << 20);
    EXPECT_EQ(rt->get_string(1, 12345), "row 12345");
    sg.end_read();
}

// Adds rows of large values to "t" in one commit: enough of them make the
// file grow.
void commit_large_values(SharedGroup& sg, size_t rows)
{
    Group& g = sg.begin_write();
    TableRef t = g.get_table("t");
    size_t row = t->add_empty_row(rows);
    for (size_t j = row; j < row + rows; ++j)
        t->set_int(0, j, int64_t(j) << 40);
    sg.commit();
}

// The space a durable file grows by is written when it is added, or by the
// commit that grew it: a commit that later takes reserved blocks never
// written would change their state, and its data syncs would have to record
// that as well. What stays unwritten are the few pages no node could take,
// before section boundaries.
TEST(GroupWriter, GrowthOfADurableFileLeavesNoSpaceUnwritten)
{
    Session s(Durability::Full);
    SharedGroup& sg = s.sg;
    add_rows_table(sg.begin_write(), 200000);
    sg.commit();
    util::File file(s.path);
    // The file must grow under small commits too.
    for (int i = 0; i < 200; ++i)
        commit_large_values(sg, 400);
    uint64_t size = file.get_size();
    auto extents = test::extents_of(file.get_descriptor(), size);
    if (!extents)
        GTEST_SKIP() << "file system tells no extents";
    EXPECT_FALSE(extents->empty());
    EXPECT_LT(test::unwritten_bytes(*extents), size / 64);
}

// A small commit on a settled file reaches it in three writes: its nodes,
// which go to one region of free space side by side, the new top ref and the
// flag; without syncs in between, the new top ref and the flag share one
// write. Nothing changes the file's size or allocation between or before its
// syncs, so that they have the data to write and nothing else; nor does it
// read the file or ask for its status, which would mark its times as seen,
// so that the next write must change them and the sync write them too.
TEST(GroupWriter, SmallCommitWritesItsNodesAtOnceAndLeavesTheFileSizeAlone)
{
    struct Case {
        Durability durability;
        int writes;
        int fdatasyncs;
    };
    for (Case c : {Case{Durability::Full, 3, 2}, Case{Durability::NoSync, 2, 0}}) {
        SCOPED_TRACE(int(c.durability));
        Session s(c.durability);
        SharedGroup& sg = s.sg;
        add_rows_table(sg.begin_write(), 5000);
        sg.commit();
        util::File file(s.path);
        for (int i = 0; i < 80; ++i) {
            uint64_t size = file.get_size();
            int writes = g_pwritev_calls;
            int resizes = g_resize_calls;
            int reads = g_read_or_stat_calls;
            size_t moved = GroupWriter::nodes_moved();
            SyncCalls calls;
            Group& g = sg.begin_write();
            TableRef t = g.get_table("t");
            size_t row = t->add_empty_row();
            t->set_int(0, row, i);
            t->set_string(1, row, "new row " + std::to_string(i));
            sg.commit();
            // The first commits find their place; from then on they take turns
            // in the same few chunks. A commit that does not sync may move
            // unchanged nodes next to free space, each in one more write at
            // most.
            if (i >= 40) {
                SCOPED_TRACE(i);
                int moves = int(GroupWriter::nodes_moved() - moved);
                if (c.durability == Durability::Full) {
                    EXPECT_EQ(moves, 0);
                }
                EXPECT_GE(g_pwritev_calls - writes, c.writes);
                EXPECT_LE(g_pwritev_calls - writes, c.writes + moves);
                EXPECT_EQ(g_resize_calls - resizes, 0);
                EXPECT_EQ(g_read_or_stat_calls - reads, 0);
                EXPECT_EQ(file.get_size(), size);
                EXPECT_EQ(calls.fdatasyncs(), c.fdatasyncs);
                EXPECT_EQ(calls.fsyncs(), 0);
            }
        }
        Group& r = const_cast<Group&>(sg.begin_read());
        EXPECT_EQ(r.get_table("t")->get_string(1, 5079), "new row 79");
        sg.end_read();
        // The session that opens the file afresh finds the last commit.
        sg.close();
        SharedGroup reopened(s.repl);
        Group& fresh = const_cast<Group&>(reopened.begin_read());
        EXPECT_EQ(fresh.get_table("t")->get_string(1, 5079), "new row 79");
        reopened.end_read();
    }
}

// A durable one-row commit under a search index of ascending ids rewrites a
// few leaves of the index besides the path to the row. Put each into the
// lowest chunk that fits, they went to five places of the file, each a run
// of its own for the data sync to write; at the end of the commit's region
// they made one run more, beside the others. With the others, one run.
// A small commit's large nodes (leaves of 64-bit values and of long
// strings, the inner node above them, the free lists) go out from where
// they lie in memory, the small ones through a copy, side by side in one
// run: every value that many such commits wrote reads back from the file
// opened afresh.
TEST(GroupWriter, SmallCommitsOfLargeNodesReadBackWhole)
{
    for (Durability durability : {Durability::Full, Durability::NoSync}) {
        SCOPED_TRACE(int(durability));
        Session s(durability);
        SharedGroup& sg = s.sg;
        std::vector<int64_t> ints;
        std::vector<std::string> strings;
        auto long_string = [](size_t i, int round) {
            return "value " + std::to_string(i) + " of round " + std::to_string(round) + std::string(40, 'x');
        };
        {
            Group& g = sg.begin_write();
            TableRef t = g.add_table("t");
            t->add_column(type_Int, "v");
            t->add_column(type_String, "s");
            t->add_empty_row(3000);
            for (size_t i = 0; i < 3000; ++i) {
                ints.push_back(int64_t(i) << 40);
                strings.push_back(long_string(i, 0));
                t->set_int(0, i, ints[i]);
                t->set_string(1, i, strings[i]);
            }
            sg.commit();
        }
        for (int round = 1; round <= 60; ++round) {
            Group& g = sg.begin_write();
            TableRef t = g.get_table("t");
            size_t changed = size_t(round) * 997 % ints.size();
            ints[changed] = -ints[changed] - round;
            t->set_int(0, changed, ints[changed]);
            strings[changed] = long_string(changed, round);
            t->set_string(1, changed, strings[changed]);
            size_t row = t->add_empty_row();
            ints.push_back(int64_t(round) << 50);
            strings.push_back(long_string(row, round));
            t->set_int(0, row, ints.back());
            t->set_string(1, row, strings.back());
            sg.commit();
        }
        sg.close();
        SharedGroup reopened(s.repl);
        Group& fresh = const_cast<Group&>(reopened.begin_read());
        TableRef t = fresh.get_table("t");
        ASSERT_EQ(t->size(), ints.size());
        size_t wrong = 0;
        for (size_t i = 0; i < ints.size(); ++i) {
            if (t->get_int(0, i) != ints[i] || t->get_string(1, i) != strings[i])
                ++wrong;
        }
        EXPECT_EQ(wrong, 0u);
        reopened.end_read();
    }
}

TEST(GroupWriter, DurableCommitUnderAnIndexWritesFewRuns)
{
    TempDir dir;
    std::string path = dir.path("db");
    std::unique_ptr<Replication> repl = make_in_file_history(path);
    SharedGroup sg(*repl, SessionOptions(Durability::Full));
    const int64_t rows = 200000;
    {
        Group& g = sg.begin_write();
        TableRef t = g.add_table("t");
        t->add_column(type_Int, "id");
        t->add_column(type_String, "name");
        t->add_column(type_Double, "ratio");
        t->add_empty_row(size_t(rows));
        for (int64_t i = 0; i < rows; ++i) {
            t->set_int(0, size_t(i), i);
            t->set_string(1, size_t(i), "user" + std::to_string(i));
            t->set_double(2, size_t(i), double(i) / 3);
        }
        t->add_search_index(0);
        sg.commit();
    }
    const int64_t commits = 150;
    std::vector<int> writes;
    for (int64_t i = rows; i < rows + commits; ++i) {
        int before = g_pwritev_calls;
        Group& g = sg.begin_write();
        TableRef t = g.get_table("t");
        size_t row = t->add_empty_row();
        t->set_int(0, row, i);
        t->set_string(1, row, "user" + std::to_string(i));
        t->set_double(2, row, double(i) / 3);
        sg.commit();
        writes.push_back(g_pwritev_calls - before);
    }
    // The nodes with the leaves, the new top ref and the flag, once the
    // first commits have found their place; now and then a region is not
    // found.
    std::sort(writes.begin(), writes.end());
    EXPECT_LE(writes[writes.size() / 2], 3);
    Group& r = const_cast<Group&>(sg.begin_read());
    TableRef t = r.get_table("t");
    EXPECT_EQ(t->find_first_int(0, rows + commits - 1), size_t(rows + commits - 1));
    EXPECT_EQ(t->get_string(1, size_t(rows + commits - 1)), "user" + std::to_string(rows + commits - 1));
    sg.end_read();
}

// Small commits that keep adding rows grow the file now and then, and then
// by a good part of its size at once.
TEST(GroupWriter, FileGrowsInLargeSteps)
{
    Session s(Durability::NoSync);
    SharedGroup& sg = s.sg;
    add_rows_table(sg.begin_write(), 20000);
    sg.commit();
    util::File file(s.path);
    std::vector<uint64_t> sizes = {file.get_size()};
    int resizes = g_resize_calls;
    const int commits = 1000;
    for (int i = 0; i < commits; ++i) {
        commit_large_values(sg, 40);
        if (file.get_size() != sizes.back())
            sizes.push_back(file.get_size());
    }
    ASSERT_GE(sizes.size(), 3u);
    for (size_t i = 1; i < sizes.size(); ++i) {
        SCOPED_TRACE(sizes[i]);
        EXPECT_GE(sizes[i] - sizes[i - 1], sizes[i - 1] / 16);
    }
    // Each growth reserves the space once and sets the size: no commit grows
    // the file twice.
    EXPECT_EQ(g_resize_calls - resizes, 2 * int(sizes.size() - 1));
}

// A session on a synchronised file, or on a plain one with its in-file
// history or none, that makes objects of a class one at a time, as apps do.
class ObjectFile {
public:
    ObjectFile(const std::string& path, bool synchronised, bool in_file_history = true)
    {
        if (synchronised)
            m_history = sync::create_client_history(path);
        else if (in_file_history)
            m_plain = make_in_file_history(path);
        else
            m_plain = std::make_unique<NoHistory>(path);
        m_sg = std::make_unique<SharedGroup>(synchronised ? static_cast<Replication&>(*m_history) : *m_plain,
                                             SessionOptions(Durability::NoSync));
    }

    SharedGroup& sg() noexcept
    {
        return *m_sg;
    }
    sync::ClientHistory* history() noexcept
    {
        return m_history.get();
    }
    TableRef add_class(Group& g, const char* name)
    {
        return m_history ? sync::create_table(g, name) : g.add_table(name);
    }
    size_t add_object(Table& t)
    {
        return m_history ? sync::create_object(m_history->get_table_info_cache(), t) : t.add_empty_row();
    }

private:
    std::unique_ptr<Replication> m_plain;
    std::unique_ptr<sync::ClientHistory> m_history;
    std::unique_ptr<SharedGroup> m_sg;
};

// Commits that each add one row with a value too long to live in its leaf:
// the value stays where it is put while the leaves beside it are written anew
// by every commit. A synchronised file's history keeps each commit's
// changeset as such a value too. However many commits, the file stays within
// a few times the bytes they added.
TEST(GroupWriter, FileStaysNearItsContentUnderOneRowCommitsOfLongValues)
{
    struct Case {
        bool synchronised;
        size_t value_size;
    };
    const Case cases[] = {{false, 80}, {false, 400}, {true, 80}};
    const size_t commits = 1000;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.synchronised ? "synchronised, " : "plain, ") + std::to_string(c.value_size));
        TempDir dir;
        std::string path = dir.path("db");
        ObjectFile file(path, c.synchronised, false);
        SharedGroup& sg = file.sg();
        {
            Group& g = sg.begin_write();
            TableRef t = file.add_class(g, "class_t");
            t->add_column(type_Int, "n");
            t->add_column(type_String, "s");
            t->add_column(type_Double, "d");
            t->add_column(type_Binary, "b");
            sg.commit();
        }
        std::string value(c.value_size, 'v');
        for (size_t i = 0; i < commits; ++i) {
            value[i % c.value_size] = char('a' + i % 26);
            Group& g = sg.begin_write();
            TableRef t = g.get_table("class_t");
            size_t row = file.add_object(*t);
            size_t col = t->get_column_index("n");
            t->set_int(col, row, int64_t(i));
            t->set_string(col + 1, row, std::string(32, char('a' + i % 26)));
            t->set_double(col + 2, row, double(i) / 3);
            t->set_binary(col + 3, row, BinaryData(value.data(), value.size()));
            sg.commit();
        }
        uint64_t written = commits * (8 + 32 + 8 + c.value_size);
        if (c.synchronised) {
            uint64_t downloaded, downloadable, uploaded, changesets, snapshot;
            file.history()->get_upload_download_bytes(downloaded, downloadable, uploaded, changesets, snapshot);
            EXPECT_GT(changesets, commits * c.value_size);
            written += changesets;
        }
        uint64_t size = util::File(path).get_size();
        EXPECT_LT(size, 4 * written + (1 << 20)) << written;

        // Every value reads back from where it went.
        Group& g = const_cast<Group&>(sg.begin_read());
        TableRef t = g.get_table("class_t");
        ASSERT_EQ(t->size(), commits);
        size_t col = t->get_column_index("b");
        for (size_t i = 0; i < commits; i += 97) {
            BinaryData v = t->get_binary(col, i);
            ASSERT_EQ(v.size(), c.value_size);
            EXPECT_EQ(v.data()[i % c.value_size], char('a' + i % 26)) << i;
        }
        sg.end_read();
    }
}

// Objects with a string or binary value too long to be held inline (each
// value a node of its own), one per commit. Where the leaves of an index
// come and go among the values (a synchronised file indexes its object ids;
// a plain one here its key), each value that took the lowest chunk it fitted
// filled a hole a leaf had left, and the rest of the hole, between one and
// two values' size, fitted no further value: an entry of the free list for
// good every four to ten commits, which every commit then read and wrote.
// A plain file without an index packs its values closest while it is small,
// and streams them past 8 MiB, which a ballast of large values reaches here.
// A value of a few kilobytes, taking the lowest chunk it filled at least
// twice over, left a rest of up to twice its size in each that no such value
// fitted.
TEST(GroupWriter, FreeListOfCommitsWithLongValuesStaysShort)
{
    struct Case {
        const char* what;
        bool synchronised;
        bool indexed;
        bool strings;
        size_t value_size;
        size_t ballast;       // large values committed first
        size_t commits;
        size_t most_entries; // about 280, 470, 210, 20 and 800; before 654, 1,215, 621, 351 and 1,444
    };
    const Case cases[] = {
        {"synchronised, 80-byte binaries", true, false, false, 80, 0, 6000, 400},
        {"synchronised, 400-byte strings", true, false, true, 400, 0, 6000, 700},
        {"indexed key, 80-byte binaries", false, true, false, 80, 0, 6000, 330},
        {"past 8 MiB, 400-byte strings", false, false, true, 400, 12, 6000, 100},
        {"synchronised, 4,000-byte binaries", true, false, false, 4000, 0, 2000, 1100},
    };
    for (const Case& c : cases) {
        const size_t commits = c.commits;
        SCOPED_TRACE(c.what);
        TempDir dir;
        std::string path = dir.path("db");
        ObjectFile file(path, c.synchronised);
        SharedGroup& sg = file.sg();
        {
            Group& g = sg.begin_write();
            TableRef t = file.add_class(g, "class_t");
            t->add_column(type_Int, "n");
            t->add_column(c.strings ? type_String : type_Binary, "v");
            if (c.indexed)
                t->add_search_index(t->get_column_index("n"));
            sg.commit();
        }
        std::string large(1 << 20, 'b');
        for (size_t i = 0; i < c.ballast; ++i) {
            Group& g = sg.begin_write();
            TableRef t = g.get_or_add_table("ballast");
            if (t->get_column_count() == 0)
                t->add_column(type_Binary, "b");
            t->set_binary(0, t->add_empty_row(), BinaryData(large.data(), large.size()));
            sg.commit();
        }
        auto key = [](size_t i) { return int64_t((i * 2654435761u) % 1000003); };
        auto value = [&](size_t i) {
            std::string v = std::to_string(i);
            v.resize(c.value_size, char('a' + i % 26));
            return v;
        };
        for (size_t i = 0; i < commits; ++i) {
            Group& g = sg.begin_write();
            TableRef t = g.get_table("class_t");
            size_t row = file.add_object(*t);
            size_t col = t->get_column_index("n");
            t->set_int(col, row, key(i));
            std::string v = value(i);
            if (c.strings)
                t->set_string(col + 1, row, v);
            else
                t->set_binary(col + 1, row, BinaryData(v.data(), v.size()));
            sg.commit();
        }
        EXPECT_LE(test::free_list_entries(sg), c.most_entries);
        Group& g = const_cast<Group&>(sg.begin_read());
        // No value overlaps another node or lies over free space.
        ASSERT_NO_THROW(check_image(static_cast<SlabAlloc&>(g.get_alloc()), g.get_top_ref(), path));
        TableRef t = g.get_table("class_t");
        ASSERT_EQ(t->size(), commits);
        size_t col = t->get_column_index("n");
        for (size_t i = 0; i < commits; i += 7) {
            std::string v = value(i);
            ASSERT_EQ(t->get_int(col, i), key(i)) << i;
            if (c.strings)
                ASSERT_EQ(std::string(t->get_string(col + 1, i)), v) << i;
            else
                ASSERT_EQ(std::string(t->get_binary(col + 1, i).data(), c.value_size), v) << i;
        }
        sg.end_read();
    }
}

// What the commit writer keeps from one commit to the next (where a file's
// stream of kept nodes ends, the sizes its index leaves asked for) is the
// file's own. Kept in a table by the allocator's address, it passed to the
// next session's allocator made at that address: the same commits on two
// files in turn placed their nodes differently, and a region spared a chunk
// for a stream that was not there.
TEST(GroupWriter, ASessionPlacesItsNodesAsIfAloneInTheProcess)
{
    auto free_chunks = [](const std::string& path, bool synchronised) {
        KeyedFile file(path, synchronised);
        for (size_t key = 0; key < 3000; ++key)
            file.add(int64_t(key), std::string(32, char('a' + key % 26)), double(key));
        Group& g = const_cast<Group&>(file.sg().begin_read());
        Array& top = _impl::GroupFriend::get_top_array(g);
        ArrayInteger positions(_impl::GroupFriend::get_alloc(g));
        ArrayInteger lengths(_impl::GroupFriend::get_alloc(g));
        positions.init_from_ref(top.get_as_ref(3).unchecked());
        lengths.init_from_ref(top.get_as_ref(4).unchecked());
        std::vector<std::pair<int64_t, int64_t>> chunks;
        for (size_t i = 0; i < positions.size(); ++i)
            chunks.emplace_back(positions.get(i), lengths.get(i));
        file.sg().end_read();
        return chunks;
    };
    for (bool synchronised : {true, false}) {
        SCOPED_TRACE(synchronised ? "synchronised" : "in-file history");
        TempDir dir;
        auto first = free_chunks(dir.path("first"), synchronised);
        auto second = free_chunks(dir.path("second"), synchronised);
        EXPECT_EQ(first, second);
    }
}

// The history of a synchronised file grows by an entry per column and
// commit; each leaf it fills stays where it was last written. Among the
// nodes the commits write anew, those leaves would cut the space the
// commits take turns in, a few cuts per thousand commits, until no chunk
// holds a whole commit and every commit searches a long free list.
TEST(GroupWriter, FullHistoryLeavesLeaveTheCommitsSpaceWhole)
{
    TempDir dir;
    std::string path = dir.path("db");
    std::unique_ptr<sync::ClientHistory> history = sync::create_client_history(path);
    SharedGroup sg(*history, SessionOptions(Durability::NoSync));
    {
        // One object, changed by every commit, as an editor changes a text:
        // only the history grows.
        Group& g = sg.begin_write();
        TableRef t = sync::create_table(g, "class_t");
        t->add_column(type_Int, "n");
        sync::create_object(history->get_table_info_cache(), *t);
        sg.commit();
    }
    const size_t commits = 8 * TESSEL_MAX_BPNODE_SIZE;
    for (size_t i = 0; i < commits; ++i) {
        Group& g = sg.begin_write();
        g.get_table("class_t")->set_int(0, 0, int64_t(i));
        sg.commit();
    }
    Group& g = const_cast<Group&>(sg.begin_read());
    Array& top = _impl::GroupFriend::get_top_array(g);
    ArrayInteger positions(_impl::GroupFriend::get_alloc(g));
    positions.init_from_ref(top.get_as_ref(3).unchecked());
    EXPECT_LE(positions.size(), 32u);
    EXPECT_EQ(g.get_table("class_t")->get_int(0, 0), int64_t(commits - 1));
    sg.end_read();
}

// What the tree walk tells the writer of each node it writes, counted by
// reason (-1: a node that does not last).
class LastingRecorder : public _impl::ArrayWriterBase {
public:
    explicit LastingRecorder(bool appended)
        : m_appended(appended)
    {
    }
    std::map<int, size_t> count;

    ref_type write_array(const char*, size_t size, uint32_t) override
    {
        ++count[-1];
        return next(size);
    }
    ref_type write_lasting(const char*, size_t size, uint32_t, Lasting why) override
    {
        ++count[int(why)];
        return next(size);
    }

    bool only_appended_to() const noexcept override
    {
        return m_appended;
    }

private:
    bool m_appended;
    ref_type m_pos = 8;
    ref_type next(size_t size)
    {
        ref_type ref = m_pos;
        m_pos += size;
        return ref;
    }
};

// The writer learns which nodes last from the walk that knows the trees: the
// full leaves of a tree its caller says is only appended to, the leaves of a
// search index, long values; never from the nodes' sizes or the order they
// come in.
TEST(GroupWriter, TreeWalkTellsWhichNodesLast)
{
    using Lasting = _impl::ArrayWriterBase::Lasting;
    struct Case {
        const char* what;
        DataType type;
        size_t rows;
        bool indexed;
        bool append_only;
        size_t closed, index_leaves, values;
    };
    // 2,500 rows: two full leaves and one that the next rows go to; 2,000:
    // two full leaves, the last of which the next row does not reach.
    const Case cases[] = {
        {"integers, appended only", type_Int, 2500, false, true, 2, 0, 0},
        {"integers, any tree", type_Int, 2500, false, false, 0, 0, 0},
        {"integers, any tree, its last leaf full", type_Int, 2000, false, false, 1, 0, 0},
        {"indexed integers", type_Int, 2500, true, false, 0, 1, 0},
        {"long values, one of them set", type_Binary, 2500, false, false, 0, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Group g;
        TableRef t = g.add_table("t");
        t->add_column(c.type, "c", c.type == type_Binary);
        t->add_empty_row(c.rows);
        if (c.type == type_Int) {
            for (size_t i = 0; i < c.rows; ++i)
                t->set_int(0, i, int64_t(i));
        }
        else {
            std::string value(200, 'v');
            t->set_binary(0, 7, BinaryData(value.data(), value.size()));
        }
        if (c.indexed)
            t->add_search_index(0);
        Array tables(_impl::GroupFriend::get_alloc(g));
        tables.init_from_ref(_impl::GroupFriend::get_top_array(g).get_as_ref(1).unchecked());
        LastingRecorder out(c.append_only);
        tables.write_deep(out, false);
        EXPECT_GT(out.count[-1], 0u);
        EXPECT_EQ(out.count[int(Lasting::closed_leaf)], c.closed);
        if (c.index_leaves == 0)
            EXPECT_EQ(out.count[int(Lasting::index_leaf)], 0u);
        else
            EXPECT_GE(out.count[int(Lasting::index_leaf)], c.index_leaves);
        EXPECT_EQ(out.count[int(Lasting::value)], c.values);
    }
}

// A synchronised file's objects are found by their identities through a
// search index, whose leaves change where each new identity falls, not
// with the nodes every commit writes anew. Left among those, they cut the
// space the commits take turns in, and the file grew about twice as fast as
// what it holds, its free list ever longer.
TEST(GroupWriter, SynchronisedFileOfOneObjectCommitsStaysCompact)
{
    TempDir dir;
    std::string path = dir.path("db");
    std::unique_ptr<sync::ClientHistory> history = sync::create_client_history(path);
    SharedGroup sg(*history, SessionOptions(Durability::NoSync));
    {
        Group& g = sg.begin_write();
        sync::create_table(g, "class_t")->add_column(type_Int, "n");
        sg.commit();
    }
    const size_t commits = 10000;
    for (size_t i = 0; i < commits; ++i) {
        Group& g = sg.begin_write();
        TableRef t = g.get_table("class_t");
        size_t row = sync::create_object(history->get_table_info_cache(), *t);
        t->set_int(t->get_column_count() - 1, row, int64_t(i));
        sg.commit();
    }
    // Free space at most twice what is used, where it was three times.
    uint64_t size = util::File(path).get_size();
    uint64_t free = sg.get_free_space();
    EXPECT_LT(free, 2 * (size - free)) << size;
    Group& g = const_cast<Group&>(sg.begin_read());
    TableRef t = g.get_table("class_t");
    ASSERT_EQ(t->size(), commits);
    int64_t sum = 0;
    for (size_t i = 0; i < commits; ++i)
        sum += t->get_int(t->get_column_count() - 1, i);
    EXPECT_EQ(sum, int64_t(commits * (commits - 1) / 2));
    sg.end_read();
}

// Objects of an integer primary key, a 32-byte string and a double, one per
// commit on a synchronised file: each commit leaves a changeset of about 90
// bytes in the history, and rewrites the leaf of the key's index where the
// new key falls. Changesets packed into the lowest chunk each fitted filled
// the holes the index leaves left, and what each hole kept besides, 104 to
// 184 bytes, fitted nothing: the free list, which every commit reads and
// writes whole, gained an entry every eight commits.
TEST(GroupWriter, KeyedObjectCommitsKeepTheFreeListShort)
{
    TempDir dir;
    KeyedFile file(dir.path("db"), true);
    const size_t commits = 6000;
    auto text = [](size_t key) { return std::string(32, char('a' + key % 26)); };
    auto number = [](size_t key) { return double(key) / 4; };
    for (size_t key = 0; key < commits; ++key)
        file.add(int64_t(key), text(key), number(key));
    // About 550 entries before index leaves filled exact fits; about 110
    // before runs between free chunks were emptied.
    EXPECT_LT(file.free_list_entries(), 90u);
    EXPECT_EQ(file.fault(commits, 7, text, number), "");
}

// The byte ranges of the values (nodes without refs that hold bytes) in the
// tree at ref, in position order.
std::vector<std::pair<ref_type, ref_type>> value_ranges(Allocator& alloc, ref_type ref)
{
    std::vector<std::pair<ref_type, ref_type>> ranges;
    std::vector<ref_type> todo{ref};
    while (!todo.empty()) {
        ref_type r = todo.back();
        todo.pop_back();
        const char* header = alloc.translate(r);
        if (!Array::get_hasrefs_from_header(header)) {
            if (Array::get_wtype_from_header(header) == Array::wtype_Ignore)
                ranges.emplace_back(r, r + Array::get_byte_size_from_header(header));
            continue;
        }
        Array node(alloc);
        node.init_from_ref(r);
        for (size_t i = 0; i < node.size(); ++i) {
            int64_t v = node.get(i);
            if (v != 0 && (v & 1) == 0)
                todo.push_back(ref_type(v));
        }
    }
    std::sort(ranges.begin(), ranges.end());
    return ranges;
}

// A synchronised file's history keeps the changeset of every commit until
// the server has it, and erases the commit's transaction log once no session
// reads an older snapshot: one kept value and one short-lived one of about
// the same size per commit. Written side by side into one stream, each
// erased log left a hole between two kept changesets that only a log of
// exactly its size could take again, and that merged with nothing: a free-list
// entry for every log whose size no later log had. Each log now goes with
// the nodes its commit writes anew, and lies beside a changeset only by
// chance.
TEST(GroupWriter, TransactionLogsGoWithTheCommitNotAmongKeptChangesets)
{
    TempDir dir;
    KeyedFile file(dir.path("db"), true);
    // Strings whose length changes now and then, as the logs' does.
    const size_t commits = 600;
    auto text = [](size_t key) { return std::string(8 + key / 100 * 8, char('a' + key % 26)); };
    auto number = [](size_t key) { return double(key); };
    size_t beside_changesets = 0;
    for (size_t key = 0; key < commits; ++key) {
        file.add(int64_t(key), text(key), number(key));
        Group& g = const_cast<Group&>(file.sg().begin_read());
        Allocator& alloc = _impl::GroupFriend::get_alloc(g);
        Array root(alloc);
        root.init_from_ref(_impl::GroupFriend::get_top_array(g).get_as_ref(8).unchecked());
        // The client history's root holds the logs in slot 0, the
        // changesets in slot 13.
        auto changesets = value_ranges(alloc, root.get_as_ref(13).unchecked());
        auto touches_a_changeset = [&](std::pair<ref_type, ref_type> log) {
            return std::any_of(changesets.begin(), changesets.end(), [&](const auto& changeset) {
                return changeset.second == log.first || changeset.first == log.second;
            });
        };
        auto logs = value_ranges(alloc, root.get_as_ref(0).unchecked());
        if (std::any_of(logs.begin(), logs.end(), touches_a_changeset))
            ++beside_changesets;
        file.sg().end_read();
    }
    // Nearly every commit before.
    EXPECT_LE(beside_changesets, commits / 10);
    EXPECT_EQ(file.fault(commits, 7, text, number), "");
}

// Keyed objects, one per commit, on a synchronised file and on a plain one
// with its in-file history and the key indexed: the free list follows what
// the file holds, not how many commits made it. Two sources made it grow
// with the commits: the full last leaf of a column, which the next rows do
// not reach, stayed where its last commit put it, among the nodes every
// commit writes anew, and cut their space; the last leaf of the key's index,
// which every new key changes, took the lowest chunk it fitted every time,
// and the holes it left were a little too small for its next copy.
TEST(GroupWriter, FreeListOfKeyedCommitsStaysShort)
{
    struct Case {
        const char* what;
        bool synchronised;
        size_t most_entries; // about 320 and 190 before
    };
    const Case cases[] = {
        {"synchronised", true, 260},
        {"in-file history, key indexed", false, 160},
    };
    const size_t commits = 30000;
    auto text = [](size_t key) { return std::string(32, char('a' + key % 26)); };
    auto number = [](size_t key) { return double(key) / 4; };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        KeyedFile file(dir.path("db"), c.synchronised);
        for (size_t key = 0; key < commits; ++key)
            file.add(int64_t(key), text(key), number(key));
        EXPECT_LE(file.free_list_entries(), c.most_entries);
        EXPECT_EQ(file.fault(commits, 11, text, number), "");
    }
}

// Keyed objects on a plain file with its in-file history, the key indexed,
// every commit synced to disk. A one-row commit rewrites a leaf or two of the
// key's index, and each stays where it is put for tens to hundreds of
// commits, until a key falls into it again. Put among the nodes the next
// commits write anew, to keep the sync at one run, about every other commit
// left one there: the space the commits take turns in fell into pieces too
// small for them, a commit that found none grew the file, and the file held
// nearly three times its content in free space after 10,000 commits.
TEST(GroupWriter, DurableKeyedCommitsKeepTheirSpaceWhole)
{
    TempDir dir;
    KeyedFile file(dir.path("db"), false, Durability::Full);
    const size_t commits = 10000;
    auto text = [](size_t key) { return std::string(32, char('a' + key % 26)); };
    auto number = [](size_t key) { return double(key) / 4; };
    for (size_t key = 0; key < commits; ++key)
        file.add(int64_t(key), text(key), number(key));
    uint64_t size = util::File(dir.path("db")).get_size();
    uint64_t free = file.sg().get_free_space();
    EXPECT_LT(free, 2 * (size - free)) << size;
    // The open leaves of the columns grow to 8 and 33 KB, and a chunk twice
    // their size was seldom free: the file grew for them while free chunks
    // just short of that stayed, 1.6 times the content where 1.1 is.
    EXPECT_LT(free, (size - free) * 13 / 10) << size;
    EXPECT_EQ(file.fault(commits, 11, text, number), "");
}

// One cell rewritten by every commit with a long value, now small and now up
// to 300 KB, as a scratch pad is: each value outlasts the nodes around it
// until the next commit replaces it. A large one that found no chunk twice
// its size among the holes its predecessors left once grew the file for
// itself, by 80 GB over a long crash test.
TEST(GroupWriter, RewrittenLongValueOfVaryingSizeKeepsTheFileBounded)
{
    TempDir dir;
    std::string path = dir.path("db");
    std::unique_ptr<Replication> repl = make_in_file_history(path);
    SharedGroup sg(*repl, SessionOptions(Durability::NoSync));
    std::mt19937_64 rng(5);
    const int commits = 1500;
    for (int i = 0; i < commits; ++i) {
        Group& g = sg.begin_write();
        TableRef t = g.get_or_add_table("t");
        if (t->get_column_count() == 0) {
            t->add_column(type_Int, "n");
            t->add_column(type_Binary, "pad");
            t->add_empty_row();
        }
        size_t size = rng() % 4 == 0 ? size_t(rng() % 300000) : size_t(rng() % 2000);
        std::string value(size, char(i));
        t->set_int(0, t->add_empty_row(), i);
        t->set_binary(1, 0, BinaryData(value.data(), value.size()));
        sg.commit();
    }
    // About 13 MB; the file had grown to 59 MB, and kept growing.
    EXPECT_LT(util::File(path).get_size(), uint64_t(32) << 20);
    Group& g = const_cast<Group&>(sg.begin_read());
    TableRef t = g.get_table("t");
    ASSERT_EQ(t->size(), size_t(commits + 1));
    EXPECT_EQ(t->get_int(0, commits), commits - 1);
    sg.end_read();
}

// A plain file takes the nodes through positioned writes; an encrypted one
// through its windows. Both must read back, small commits and large, in a
// session that opens the file afresh.
TEST(GroupWriter, PlainAndEncryptedFilesReadBackAfterCommits)
{
    const char key[65] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    for (const char* k : {static_cast<const char*>(nullptr), key}) {
        SCOPED_TRACE(k ? "encrypted" : "plain");
        TempDir dir;
        std::string path = dir.path("db");
        const size_t rows = 12000;
        {
            NoHistory repl(path);
            SharedGroup sg(repl, SessionOptions(Durability::Full, k));
            Group& g = sg.begin_write();
            TableRef t = g.add_table("t");
            t->add_column(type_Int, "v");
            t->add_column(type_String, "s");
            t->add_empty_row(rows);
            for (size_t i = 0; i < rows; ++i) {
                t->set_int(0, i, int64_t(i) * 3);
                t->set_string(1, i, "s" + std::to_string(i));
            }
            sg.commit();
            for (int i = 0; i < 20; ++i) {
                Group& w = sg.begin_write();
                TableRef wt = w.get_table("t");
                size_t row = wt->add_empty_row();
                wt->set_int(0, row, -i);
                wt->set_int(0, size_t(i) * 500, 7);
                sg.commit();
            }
        }
        NoHistory repl(path);
        SharedGroup sg(repl, SessionOptions(Durability::Full, k));
        Group& g = const_cast<Group&>(sg.begin_read());
        auto t = g.get_table("t");
        ASSERT_EQ(t->size(), rows + 20);
        EXPECT_EQ(t->get_int(0, 1), 3);
        EXPECT_EQ(t->get_int(0, 5000), 7);
        EXPECT_EQ(t->get_int(0, 5001), 15003);
        EXPECT_EQ(t->get_int(0, rows + 19), -19);
        EXPECT_EQ(t->get_string(1, rows - 1), "s" + std::to_string(rows - 1));
        sg.end_read();
    }
}

TEST(GroupWriter, NoSyncAtAllOnceSyncingIsTurnedOffForTheProcess)
{
    TempDir dir;
    std::string path = dir.path("db");
    test::ChildOutcome outcome = test::run_in_child([&] {
        disable_sync_to_disk();
        NoHistory repl(path);
        SharedGroup sg(repl);
        SyncCalls calls;
        for (int i = 0; i < 5; ++i) {
            Group& g = sg.begin_write();
            g.get_or_add_table("t");
            sg.commit();
        }
        ::_exit(calls.fdatasyncs() == 0 && calls.fsyncs() == 0 ? 0 : 1);
    });
    EXPECT_EQ(outcome.exit_code, 0) << outcome.stderr_text;
    // The commits were made all the same.
    NoHistory repl(path);
    SharedGroup sg(repl);
    EXPECT_EQ(sg.latest_snapshot_version(), 6u);
}

// A commit moves an unchanged node that free space ends before when it
// writes the node's parent anyway, so that the space joins the node's own;
// and now and then one empties short runs of nodes between two free chunks,
// writing anew the unchanged nodes above them too.
// Every snapshot such commits make must still be a whole image: each node
// reached once, inside one section, over no free space. Checked after every
// commit, in each kind of file whose commits move nodes.
TEST(GroupWriter, CommitsThatMoveNodesLeaveAWholeImage)
{
    const char key[65] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    struct Case {
        const char* name;
        bool synchronised;
        Durability durability;
        const char* key;
    };
    const Case cases[] = {
        {"synchronised", true, Durability::NoSync, nullptr},
        {"in-file history", false, Durability::NoSync, nullptr},
        {"encrypted", false, Durability::NoSync, key},
    };
    auto text = [](size_t key) { return "object " + std::to_string(key * 7919) + std::string(20, 'x'); };
    auto number = [](size_t key) { return double(key) / 4; };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::string path = dir.path("db");
        size_t moved_before = GroupWriter::nodes_moved();
        size_t emptied_before = GroupWriter::runs_emptied();
        const size_t commits = 2500;
        KeyedFile file(path, c.synchronised, c.durability, c.key);
        for (size_t i = 0; i < commits; ++i) {
            file.add(int64_t(i), text(i), number(i));
            Group& g = const_cast<Group&>(file.sg().begin_read());
            ASSERT_NO_THROW(check_image(static_cast<SlabAlloc&>(g.get_alloc()), g.get_top_ref(), path))
                << "after commit " << i;
            file.sg().end_read();
        }
        EXPECT_EQ(file.fault(commits, 1, text, number), "");
        EXPECT_GT(GroupWriter::nodes_moved(), moved_before);
        EXPECT_GT(GroupWriter::runs_emptied(), emptied_before);
    }
}

// A session keeps its accessors, of tables, columns, an index and a list of
// links, across the commits of another session, which move unchanged nodes
// below them: after each advance every accessor reads what the newest
// snapshot holds.
TEST(GroupWriter, ReaderAccessorsFollowNodesAnotherSessionMoves)
{
    TempDir dir;
    std::string path = dir.path("db");
    std::unique_ptr<Replication> writer_history = make_in_file_history(path);
    SharedGroup writer(*writer_history, SessionOptions(Durability::NoSync));
    auto text = [](size_t row) { return "row " + std::to_string(row) + std::string(row % 40, 'y'); };
    {
        Group& g = writer.begin_write();
        TableRef target = g.add_table("target");
        target->add_column(type_Int, "n");
        target->add_empty_row(10);
        TableRef t = g.add_table("t");
        t->add_column(type_Int, "key");
        t->add_search_index(0);
        t->add_column(type_String, "s");
        t->add_column_link(type_LinkList, "links", *target);
        t->add_empty_row();
        t->set_int(0, 0, 0);
        t->set_string(1, 0, text(0));
        LinkViewRef links = t->get_linklist_mutable(2, 0);
        for (size_t i : {3, 1, 4})
            links->add(i);
        writer.commit();
    }
    std::unique_ptr<Replication> reader_history = make_in_file_history(path);
    SharedGroup reader(*reader_history, SessionOptions(Durability::NoSync));
    Group& rg = const_cast<Group&>(reader.begin_read());
    TableRef rt = rg.get_table("t");
    ConstLinkViewRef rlinks = rt->get_linklist(2, 0);
    size_t moved_before = GroupWriter::nodes_moved();
    const size_t commits = 3000;
    for (size_t i = 1; i <= commits; ++i) {
        Group& g = writer.begin_write();
        TableRef t = g.get_table("t");
        size_t row = t->add_empty_row();
        // Keys that scatter over the index's leaves.
        t->set_int(0, row, int64_t((row * 2654435761u) % 1000003));
        t->set_string(1, row, text(row));
        writer.commit();

        reader.advance_read_transaction();
        ASSERT_EQ(rt->size(), i + 1);
        for (size_t probe : {size_t(0), i / 2, (i * 7919) % (i + 1), i}) {
            ASSERT_EQ(rt->get_int(0, probe), int64_t((probe * 2654435761u) % 1000003)) << probe << " at " << i;
            ASSERT_EQ(rt->get_string(1, probe), text(probe)) << probe << " at " << i;
        }
        ASSERT_EQ(rt->find_first_int(0, int64_t((i / 3 * 2654435761u) % 1000003)), i / 3) << i;
        ASSERT_EQ(rlinks->size(), 3u);
        ASSERT_EQ(rlinks->get_target_row_index(0), 3u);
        ASSERT_EQ(rlinks->get_target_row_index(2), 4u);
    }
    reader.end_read();
    EXPECT_GT(GroupWriter::nodes_moved(), moved_before);
}

// Now and then a commit empties short runs of nodes between two free chunks,
// so that the chunks join: it writes each node of a run anew elsewhere, and
// the unchanged nodes above it with it, deep in a table's columns or among
// the changesets a synchronised file keeps until the server has them.
// Another session that keeps its accessors across those commits reads what
// the newest snapshot holds, and every changeset reads back as it was read
// right after its commit.
TEST(GroupWriter, EmptiedRunsLeaveReadersAndChangesetsWhole)
{
    TempDir dir;
    std::string path = dir.path("db");
    KeyedFile file(path, true);
    std::unique_ptr<sync::ClientHistory> reader_history = sync::create_client_history(path);
    SharedGroup reader(*reader_history, SessionOptions(Durability::NoSync));
    // The changesets are read through a session of their own, which opens
    // a transaction for each read.
    std::unique_ptr<sync::ClientHistory> upload_history = sync::create_client_history(path);
    SharedGroup uploader(*upload_history, SessionOptions(Durability::NoSync));
    auto read_changesets = [&](sync::UploadCursor& cursor, sync::version_type end) {
        std::vector<std::string> read;
        while (cursor.client_version < end) {
            std::vector<sync::ClientHistory::UploadChangeset> out;
            sync::version_type locked = 0;
            upload_history->find_uploadable_changesets(cursor, end, out, locked);
            for (auto& changeset : out)
                read.push_back(std::move(changeset.bytes));
        }
        return read;
    };

    Group& rg = const_cast<Group&>(reader.begin_read());
    TableRef rt = rg.get_table("class_Keyed");
    auto text = [](size_t key) { return "object " + std::to_string(key * 7919) + std::string(key % 40, 'x'); };
    auto number = [](size_t key) { return double(key) / 4; };
    size_t emptied_before = GroupWriter::runs_emptied();
    std::vector<std::string> committed;
    sync::UploadCursor cursor;
    const size_t commits = 4000;
    for (size_t key = 0; key < commits; ++key) {
        file.add(int64_t(key), text(key), number(key));
        reader.advance_read_transaction();
        ASSERT_EQ(rt->size(), key + 1);
        for (size_t probe : {size_t(0), key / 2, (key * 7919) % (key + 1), key}) {
            size_t row = rt->find_first_int(0, int64_t(probe));
            ASSERT_NE(row, npos) << probe << " at " << key;
            ASSERT_EQ(rt->get_string(1, row), text(probe)) << probe << " at " << key;
            ASSERT_EQ(rt->get_double(2, row), number(probe)) << probe << " at " << key;
        }
        for (std::string& changeset : read_changesets(cursor, reader.get_version_of_current_transaction().version))
            committed.push_back(std::move(changeset));
    }
    reader.end_read();
    ASSERT_GT(GroupWriter::runs_emptied(), emptied_before);

    sync::UploadCursor from_start;
    std::vector<std::string> now = read_changesets(from_start, cursor.client_version);
    ASSERT_EQ(now.size(), committed.size());
    for (size_t i = 0; i < now.size(); ++i)
        ASSERT_EQ(now[i], committed[i]) << "changeset " << i;
    EXPECT_EQ(file.fault(commits, 1, text, number), "");
}

// The walk that finds the nodes of a run reads nodes no commit otherwise
// reads, below what a synchronised file's history keeps. Damage there (a
// ref out of line, past the file's end, or back to the node that holds it,
// in each child of a closed leaf of short values and in a leaf of
// changesets; a header that says the leaf's refs are bytes) stops the walk
// where it meets it: no run is emptied, and the commits go on.
TEST(GroupWriter, DamageMetByTheWalkForRunsLeavesCommitsAlone)
{
    struct Damage {
        const char* what;
        // The bad child ref, from the ref of the leaf that holds it and the
        // file's size; null: the leaf's header says its refs are bytes.
        uint64_t (*bad)(ref_type leaf, uint64_t file_size);
    };
    const Damage damages[] = {
        {"ref out of line", [](ref_type leaf, uint64_t) { return uint64_t(leaf + 4); }},
        {"ref past the end", [](ref_type, uint64_t file_size) { return file_size + 4096; }},
        {"ref to its own leaf", [](ref_type leaf, uint64_t) { return uint64_t(leaf); }},
        {"refs read as bytes", nullptr},
    };
    struct Place {
        const char* what;
        size_t slot;  // of the history's root
        size_t child; // of the first closed leaf; npos: the middle one
    };
    // The reciprocal transforms, which only a merge with the server reads,
    // are leaves of short values (offsets, bytes, nulls); the changesets
    // leaves of long ones, each its own node.
    const Place places[] = {
        {"offsets of short values", 14, 0},
        {"bytes of short values", 14, 1},
        {"nulls of short values", 14, 2},
        {"a changeset", 13, npos},
    };
    auto text = [](size_t key) { return std::string(32, char('a' + key % 26)); };
    auto number = [](size_t key) { return double(key) / 4; };
    for (const Damage& damage : damages) {
        for (const Place& place : places) {
            // A header is one place of a leaf, not one of each child.
            if (!damage.bad && place.child != 0 && place.child != npos)
                continue;
            SCOPED_TRACE(std::string(damage.what) + " in " + place.what);
            TempDir dir;
            std::string path = dir.path("db");
            KeyedFile file(path, true);
            const size_t commits = 2200;
            for (size_t key = 0; key < commits; ++key)
                file.add(int64_t(key), text(key), number(key));

            ref_type leaf;
            size_t child;
            uint64_t file_size;
            char flags;
            {
                Group& g = const_cast<Group&>(file.sg().begin_read());
                Allocator& alloc = _impl::GroupFriend::get_alloc(g);
                Array root(alloc);
                root.init_from_ref(_impl::GroupFriend::get_top_array(g).get_as_ref(8).unchecked());
                Array tree(alloc);
                tree.init_from_ref(root.get_as_ref(place.slot).unchecked());
                ASSERT_TRUE(tree.is_inner_bptree_node());
                leaf = tree.get_as_ref(1).unchecked();
                Array node(alloc);
                node.init_from_ref(leaf);
                ASSERT_TRUE(node.has_refs());
                ASSERT_EQ(node.get_width(), 32u);
                child = place.child == npos ? node.size() / 2 : place.child;
                ASSERT_LT(child, node.size());
                file_size = util::File(path).get_size();
                flags = node.get_header()[4];
                file.sg().end_read();
            }
            util::File damaged(path, util::File::access_ReadWrite);
            if (damage.bad) {
                uint32_t bad = uint32_t(damage.bad(leaf, file_size));
                damaged.write_at(leaf + Array::header_size + 4 * child, reinterpret_cast<const char*>(&bad),
                                 sizeof bad);
            }
            else {
                // The width type's two bits: 2, bytes.
                char bad = char((flags & ~0x18) | (Array::wtype_Ignore << 3));
                damaged.write_at(leaf + 4, &bad, 1);
            }

            size_t emptied_before = GroupWriter::runs_emptied();
            for (size_t key = commits; key < commits + 600; ++key)
                file.add(int64_t(key), text(key), number(key));
            if (place.slot == 14) {
                EXPECT_EQ(GroupWriter::runs_emptied(), emptied_before);
            }
            EXPECT_EQ(file.fault(commits + 600, 1, text, number), "");
        }
    }
}

// A compacted file holds its nodes side by side, some across the edges of
// the sections that a later session maps past its first mapping: the walk
// for runs reads them as the image check at attach does, and empties runs
// in such a file as in any other.
TEST(GroupWriter, RunsAreEmptiedInACompactedFile)
{
    TempDir dir;
    std::string path = dir.path("db");
    auto text = [](size_t key) { return "object " + std::to_string(key * 7919) + std::string(key % 40, 'x'); };
    auto number = [](size_t key) { return double(key) / 4; };
    const size_t commits = 3000;
    {
        KeyedFile file(path, true);
        for (size_t key = 0; key < commits; ++key)
            file.add(int64_t(key), text(key), number(key));
        ASSERT_TRUE(file.sg().compact());
    }
    KeyedFile file(path, true);
    size_t emptied_before = GroupWriter::runs_emptied();
    for (size_t key = commits; key < 2 * commits; ++key)
        file.add(int64_t(key), text(key), number(key));
    EXPECT_GT(GroupWriter::runs_emptied(), emptied_before);
    EXPECT_EQ(file.fault(2 * commits, 1, text, number), "");
}

// In a file of over a hundred megabytes the walk for runs comes thousands of
// commits apart, with as many more runs to choose from: every commit that
// empties some leaves a whole image, and every object reads back.
TEST(GroupWriter, RunsEmptiedInALargeFileLeaveAWholeImage)
{
    TempDir dir;
    std::string path = dir.path("db");
    KeyedFile file(path, false);
    {
        // Values that no commit after touches, and their copy in the
        // history's log until it is erased: the file grows to 168 MB.
        Group& g = file.sg().begin_write();
        TableRef ballast = g.add_table("ballast");
        ballast->add_column(type_Binary, "b");
        std::string value(8 << 20, 'b');
        ballast->add_empty_row(2);
        for (size_t row = 0; row < 2; ++row)
            ballast->set_binary(0, row, BinaryData(value.data(), value.size()));
        file.sg().commit();
    }
    auto text = [](size_t key) { return "object " + std::to_string(key * 7919) + std::string(key % 40, 'x'); };
    auto number = [](size_t key) { return double(key) / 4; };
    size_t emptying_commits = 0;
    const size_t commits = 10000;
    for (size_t key = 0; key < commits; ++key) {
        size_t emptied_before = GroupWriter::runs_emptied();
        file.add(int64_t(key), text(key), number(key));
        if (GroupWriter::runs_emptied() == emptied_before)
            continue;
        ++emptying_commits;
        Group& g = const_cast<Group&>(file.sg().begin_read());
        ASSERT_NO_THROW(check_image(static_cast<SlabAlloc&>(g.get_alloc()), g.get_top_ref(), path))
            << "after commit " << key;
        file.sg().end_read();
    }
    EXPECT_GT(emptying_commits, 0u);
    EXPECT_EQ(file.fault(commits, 1, text, number), "");
}

// Commits that each remove one row that link lists point into, in a file
// of twenty thousand lists, and in the same file grown by large values no
// commit touches: each commit writes the same few leaves anew, and looks
// up as few of the children they keep in the free list itself. A map of
// a fixed number of granules over the whole file let a chunk the size of
// one list mark a granule of dozens of lists, each of which the commit
// then looked up, the more the larger the file.
TEST(GroupWriter, KeptChildrenLookedUpInTheFreeListDoNotGrowWithTheFile)
{
    const size_t lists = 20000, commits = 40;
    auto lookups_per_commit = [&](size_t ballast_values) {
        TempDir dir;
        std::unique_ptr<Replication> repl = make_in_file_history(dir.path("db"));
        SharedGroup sg(*repl, SessionOptions(Durability::NoSync));
        {
            Group& g = sg.begin_write();
            TableRef ballast = g.add_table("ballast");
            ballast->add_column(type_Binary, "b");
            std::string value(8 << 20, 'b');
            ballast->add_empty_row(ballast_values);
            for (size_t row = 0; row < ballast_values; ++row)
                ballast->set_binary(0, row, BinaryData(value.data(), value.size()));
            TableRef target = g.add_table("target");
            target->add_column(type_Int, "v");
            target->add_empty_row(lists);
            TableRef origin = g.add_table("origin");
            size_t col = origin->add_column_link(type_LinkList, "l", *target);
            origin->add_empty_row(lists);
            for (size_t r = 0; r < lists; ++r) {
                LinkViewRef l = origin->get_linklist_mutable(col, r);
                for (size_t k = 0; k < 4; ++k)
                    l->add((r * 4 + k * 7919) % lists);
            }
            sg.commit();
        }
        size_t lookups = 0;
        for (size_t i = 0; i < commits; ++i) {
            sg.begin_write().get_table("target")->move_last_over(i * 3);
            size_t before = GroupWriter::listed_lookups();
            sg.commit();
            lookups += GroupWriter::listed_lookups() - before;
        }
        return double(lookups) / commits;
    };
    double small = lookups_per_commit(0);
    // Twelve values of 8 MiB: a file of about 100 MB.
    double large = lookups_per_commit(12);
    EXPECT_LE(large, 2 * small + 8) << small;
}

// A step of the commits below, on the table and on its model alike: every
// fourth value already there emptied (its space freed all over the file),
// then rows of values of many sizes added.
template <class Set, class Add>
void free_and_add(size_t step, size_t rows, Set set_null, Add add)
{
    for (size_t row = 0; row < rows; ++row) {
        if ((row + step) % 4 == 0)
            set_null(row);
    }
    for (size_t k = 0; k < 30; ++k) {
        size_t n = step * 30 + k;
        add(std::string(16 + n * 977 % 6000, char('a' + n % 26)));
    }
}

void commit_step(SharedGroup& sg, size_t step)
{
    TableRef t = sg.begin_write().get_table("t");
    free_and_add(
        step, t->size(), [&](size_t row) { t->set_binary(0, row, BinaryData()); },
        [&](const std::string& v) { t->set_binary(0, t->add_empty_row(), BinaryData(v.data(), v.size())); });
    sg.commit();
}

// What a commit of the session's file knows of the listed chunks wrongly:
// a byte of a listed chunk taken for a node found clear; empty when none.
std::string listed_map_fault(SharedGroup& sg)
{
    Group& g = sg.begin_write();
    Array& top = _impl::GroupFriend::get_top_array(g);
    SlabAlloc& alloc = _impl::GroupFriend::get_alloc(g);
    ArrayInteger positions(alloc), lengths(alloc);
    positions.init_from_ref(top.get_as_ref(3).unchecked());
    lengths.init_from_ref(top.get_as_ref(4).unchecked());
    GroupWriter writer(g);
    writer.set_versions(1000, 1000);
    writer.read_in_freelist();
    const _impl::ArrayWriterBase::ListedFree* map = writer.listed_free();
    std::string fault;
    if (!map || positions.size() == 0)
        fault = "no list read";
    size_t unmarked = 0;
    for (size_t k = 0; fault.empty() && k < positions.size(); ++k) {
        for (uint64_t ref = uint64_t(positions.get(k)); ref < uint64_t(positions.get(k) + lengths.get(k)); ref += 8)
            unmarked += writer.known_clear(ref_type(ref));
    }
    sg.rollback();
    if (unmarked)
        fault = std::to_string(unmarked) + " listed bytes found clear";
    return fault;
}

// A process forked after its thread committed inherits the parent's map of
// the listed free chunks, kept for the list of the parent's last commit. A
// child that commits twice on the same file through a session of its own,
// and the parent committing after it, each use a map that marks all of the
// list they read: every value either wrote reads back, and the image is
// whole.
TEST(GroupWriter, CommitsOfAForkedChildAndItsParentOnOneFileLoseNothing)
{
    util::stop_page_reclaimer();
    ASSERT_TRUE(test::wait_until_single_threaded());
    TempDir dir;
    std::string path = dir.path("db");
    std::unique_ptr<Replication> repl = make_in_file_history(path);
    SharedGroup sg(*repl, SessionOptions(Durability::NoSync));
    sg.begin_write().add_table("t")->add_column(type_Binary, "b", true);
    sg.commit();
    std::vector<std::optional<std::string>> model;
    auto model_step = [&](size_t step) {
        free_and_add(
            step, model.size(), [&](size_t row) { model[row].reset(); },
            [&](const std::string& v) { model.push_back(v); });
    };
    size_t step = 0;
    test::ChildProcesses children;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        // The parent's second commit reads a list of many chunks.
        for (int k = 0; k < 2; ++k) {
            commit_step(sg, step);
            model_step(step++);
        }
        pid_t child;
        {
            util::ForkGateClosed gate;
            child = children.fork();
        }
        if (child == 0) {
            ::alarm(30);
            test::report_crashes();
            int code = 0;
            try {
                std::unique_ptr<Replication> own_repl = make_in_file_history(path);
                SharedGroup own(*own_repl, SessionOptions(Durability::NoSync));
                commit_step(own, step);
                commit_step(own, step + 1);
                const Group& g = own.begin_read();
                check_image(static_cast<SlabAlloc&>(const_cast<Group&>(g).get_alloc()), g.get_top_ref(), path);
                own.end_read();
                std::string fault = listed_map_fault(own);
                if (!fault.empty()) {
                    std::fprintf(stderr, "the child's map: %s\n", fault.c_str());
                    code = 2;
                }
            }
            catch (const std::exception& e) {
                std::fprintf(stderr, "the child: %s\n", e.what());
                code = 1;
            }
            ::_exit(code);
        }
        ASSERT_EQ(test::describe_wait_status(children.wait(child)), "exited with 0")
            << "1: a commit or the check refused, 2: the map held what the list did not";
        model_step(step++);
        model_step(step++);
        commit_step(sg, step);
        model_step(step++);

        Group& g = const_cast<Group&>(sg.begin_read());
        ASSERT_NO_THROW(check_image(static_cast<SlabAlloc&>(g.get_alloc()), g.get_top_ref(), path));
        TableRef t = g.get_table("t");
        ASSERT_EQ(t->size(), model.size());
        for (size_t row = 0; row < model.size(); ++row) {
            BinaryData v = t->get_binary(0, row);
            ASSERT_EQ(v.is_null(), !model[row]) << row;
            if (model[row]) {
                ASSERT_EQ(std::string(v.data(), v.size()), *model[row]) << row;
            }
        }
        sg.end_read();
        EXPECT_EQ(listed_map_fault(sg), "");
    }
}

} // namespace
} // namespace tessel
