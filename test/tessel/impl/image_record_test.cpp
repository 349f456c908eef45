// The record of a closed database file that lets the next session trust the
// image without reading it whole: only a file as the last session of this
// code left it is trusted; every change from outside is read whole again.

#include <gtest/gtest.h>
#include <tessel/alloc_slab.hpp>
#include <tessel/array.hpp>
#include <tessel/group.hpp>
#include <tessel/group_shared.hpp>
#include <tessel/impl/image_record.hpp>
#include <tessel/table.hpp>
#include <tessel/util/aes_cryptor.hpp>
#include <tessel/util/file_mapper.hpp>
#include "support/child_processes.hpp"
#include "support/file_bytes.hpp"
#include "support/session_support.hpp"
#include "support/temp_dir.hpp"

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace tessel;
using _impl::ImageRecord;

namespace {

void write_rows(SharedGroup& sg, int n)
{
    Group& g = sg.begin_write();
    TableRef t = g.get_or_add_table("items");
    if (t->get_column_count() == 0)
        t->add_column(type_Int, "v");
    for (int i = 0; i < n; ++i)
        t->set_int(0, t->add_empty_row(), i);
    sg.commit();
}

// A file that sessions wrote and closed, so that a record names it.
void make_closed_file(const std::string& path)
{
    test::NoHistory repl(path);
    SharedGroup sg(repl);
    write_rows(sg, 100);
}

uint64_t get_u64(const std::string& b, size_t pos)
{
    uint64_t v = 0;
    std::memcpy(&v, b.data() + pos, 8);
    return v;
}

// Damage that only the whole image's check sees: the leaf of the first
// table's first column claims more values than the file holds bytes. The
// header and the top array stay good.
void damage_below(std::string& bytes, uint64_t top)
{
    uint64_t tables = uint64_t(Array::get(bytes.data() + top, 1));
    uint64_t table = uint64_t(Array::get(bytes.data() + tables, 0));
    uint64_t columns = uint64_t(Array::get(bytes.data() + table, 1));
    uint64_t leaf = uint64_t(Array::get(bytes.data() + columns, 0));
    ASSERT_GT(Array::get_width_from_header(bytes.data() + leaf), 0u);
    Array::set_header_size(0xFFFFFF, bytes.data() + leaf);
}

std::string damaged(std::string bytes)
{
    damage_below(bytes, get_u64(bytes, (bytes[23] & 1) * 8));
    return bytes;
}

timespec modification_time(const std::string& path)
{
    struct stat st;
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_mtim;
}

void set_modification_time(const std::string& path, timespec t)
{
    timespec times[2] = {t, t};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Writes the bytes into the file in place: same inode, times moved.
void overwrite(const std::string& path, const std::string& bytes)
{
    test::write_file_bytes(path, bytes);
}

// The way each opening reports a file: read, or refused naming the file.
enum class Opened { read, refused };

Opened opened(const std::string& path, const std::function<void()>& open)
{
    try {
        open();
        return Opened::read;
    }
    catch (const InvalidDatabase& e) {
        EXPECT_EQ(e.get_path(), path);
        return Opened::refused;
    }
}

Opened open_session(const std::string& path)
{
    return opened(path, [&] {
        test::NoHistory repl(path);
        SharedGroup sg(repl);
    });
}

Opened open_group(const std::string& path)
{
    return opened(path, [&] {
        Group g(path);
    });
}

// Names the file as it is now, as its last session would have on leaving.
void record_as_closed(const std::string& path)
{
    util::File file(path, util::File::access_ReadOnly);
    std::string bytes = test::read_file_bytes(path);
    ASSERT_GE(bytes.size(), ImageRecord::header_size);
    ImageRecord::write(ImageRecord::path_of(path), file.get_descriptor(), bytes.data());
    ASSERT_TRUE(util::File::exists(ImageRecord::path_of(path)));
}

} // namespace

// The record decides: a file it names as it is, damage included, opens
// without being read whole; the same file without the record is refused.
TEST(ImageRecord, AFileAsItsLastSessionLeftItIsNotReadWhole)
{
    test::TempDir dir;
    std::string path = dir.path("db");
    make_closed_file(path);
    EXPECT_TRUE(util::File::exists(ImageRecord::path_of(path)));

    std::string bad = damaged(test::read_file_bytes(path));
    overwrite(path, bad);
    record_as_closed(path);
    EXPECT_EQ(open_group(path), Opened::read);
    // The session removes the record as it starts, and leaves one at its
    // end (over the damage: the record only stands in for the walk).
    EXPECT_EQ(open_session(path), Opened::read);

    ImageRecord::remove(ImageRecord::path_of(path));
    EXPECT_EQ(open_group(path), Opened::refused);
    EXPECT_EQ(open_session(path), Opened::refused);
    EXPECT_EQ(test::read_file_bytes(path), bad);
}

// An encrypted file is read whole at every session's start, record or not:
// a block a disk damaged after the last session left leaves the file's
// times as they were, and only the walk meets it before an accessor would
// take what it reads as for data.
TEST(ImageRecord, AnEncryptedFileIsReadWholeWhateverTheRecordSays)
{
    test::TempDir dir;
    std::string path = dir.path("db");
    const std::string key(util::encryption_key_size, 'k');
    // Long strings fill most blocks of the file.
    auto value = [](size_t row) {
        return std::string(400, char('a' + row % 26));
    };
    const size_t rows = 3000;
    {
        test::NoHistory repl(path);
        SharedGroup sg(repl, SessionOptions(Durability::Full, key.data()));
        Group& g = sg.begin_write();
        TableRef t = g.add_table("items");
        t->add_column(type_String, "s");
        t->add_empty_row(rows);
        for (size_t i = 0; i < rows; ++i)
            t->set_string(0, i, value(i));
        sg.commit();
    }
    ASSERT_TRUE(util::File::exists(ImageRecord::path_of(path)));
    // One byte of a block in the middle of the strings, as a disk's damage
    // would change it, and the record written again over it as though the
    // file's times had not moved. The record keeps the header as the
    // session read it, decrypted, after the file's identity.
    const std::string record = test::read_file_bytes(ImageRecord::path_of(path));
    ASSERT_EQ(record.size(), 8 * sizeof(uint64_t) + ImageRecord::header_size);
    const std::string header = record.substr(8 * sizeof(uint64_t));
    std::string bad = test::read_file_bytes(path);
    ASSERT_GT(bad.size(), size_t(rows * 400));
    bad[bad.size() / 2] ^= 0x10;
    overwrite(path, bad);
    {
        util::File file(path, util::File::access_ReadOnly);
        ImageRecord::write(ImageRecord::path_of(path), file.get_descriptor(), header.data());
    }
    ASSERT_TRUE(util::File::exists(ImageRecord::path_of(path)));
    try {
        test::NoHistory repl(path);
        SharedGroup sg(repl, SessionOptions(Durability::Full, key.data()));
        // Read only: the group is not const for its accessors' sake.
        Group& g = const_cast<Group&>(sg.begin_read());
        TableRef t = g.get_table("items");
        for (size_t i = 0; i < t->size(); ++i)
            ASSERT_EQ(t->get_string(0, i), value(i)) << "read without a refusal";
        FAIL() << "the damaged block read without a refusal";
    }
    catch (const InvalidDatabase& e) {
        EXPECT_NE(std::string(e.what()).find("decryption failed"), std::string::npos) << e.what();
    }
    EXPECT_EQ(test::read_file_bytes(path), bad);
}

// Each way a file changes outside the sessions of this code is caught: the
// damage it brings is refused, by a session and a free-standing group, and
// the file is left as it was.
TEST(ImageRecord, EveryChangeFromOutsideIsReadWhole)
{
    struct Case {
        const char* name;
        // Changes the closed file at path into damaged bytes; returns them.
        std::function<std::string(const std::string& path, const std::string& dir)> change;
    };
    const Case cases[] = {
        {"copied in over the file",
         [](const std::string& path, const std::string&) {
             std::string bytes = damaged(test::read_file_bytes(path));
             overwrite(path, bytes);
             return bytes;
         }},
        {"replaced by another file",
         [](const std::string& path, const std::string& dir) {
             std::string bytes = damaged(test::read_file_bytes(path));
             std::string other = dir + "/other";
             test::write_file_bytes(other, bytes);
             util::File::move(other, path);
             return bytes;
         }},
        {"written by another producer, in streaming form",
         [](const std::string& path, const std::string& dir) {
             std::string other = dir + "/written";
             {
                 Group g;
                 TableRef t = g.add_table("items");
                 t->add_column(type_Int, "v");
                 t->add_empty_row(10);
                 for (size_t r = 0; r < 10; ++r)
                     t->set_int(0, r, int64_t(r));
                 g.write_to_path(other);
             }
             std::string bytes = test::read_file_bytes(other);
             damage_below(bytes, get_u64(bytes, bytes.size() - 16));
             test::write_file_bytes(other, bytes);
             util::File::move(other, path);
             return bytes;
         }},
        {"restored over the file from an older copy, times and all",
         [](const std::string& path, const std::string&) {
             // The copy, taken before a later session wrote and closed.
             std::string older = damaged(test::read_file_bytes(path));
             timespec older_time = modification_time(path);
             {
                 test::NoHistory repl(path);
                 SharedGroup sg(repl);
                 write_rows(sg, 5);
             }
             EXPECT_TRUE(util::File::exists(ImageRecord::path_of(path)));
             overwrite(path, older);
             set_modification_time(path, older_time);
             return older;
         }},
        {"bytes changed in place, size and modification time kept",
         [](const std::string& path, const std::string&) {
             std::string bytes = damaged(test::read_file_bytes(path));
             timespec before = modification_time(path);
             test::RawFile file(path);
             file.file().seek(0);
             file.file().write(bytes.data(), bytes.size());
             set_modification_time(path, before);
             return bytes;
         }},
        {"cut",
         [](const std::string& path, const std::string&) {
             std::string bytes = test::read_file_bytes(path);
             bytes.resize(bytes.size() / 2);
             EXPECT_EQ(::truncate(path.c_str(), off_t(bytes.size())), 0);
             return bytes;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        std::string path = dir.path("db");
        make_closed_file(path);
        ASSERT_TRUE(util::File::exists(ImageRecord::path_of(path)));
        std::string bytes = c.change(path, dir.path());
        EXPECT_EQ(open_group(path), Opened::refused);
        EXPECT_EQ(open_session(path), Opened::refused);
        EXPECT_EQ(test::read_file_bytes(path), bytes);
    }
}

// A record stands only while no session has the file: it goes when the
// first session starts, so a process that dies in a session leaves none;
// the last session to leave writes it, if it syncs.
TEST(ImageRecord, OnlyAFileNoSessionHasOpenIsRecorded)
{
    test::TempDir dir;
    std::string path = dir.path("db");
    std::string record = ImageRecord::path_of(path);
    make_closed_file(path);
    ASSERT_TRUE(util::File::exists(record));
    {
        test::NoHistory repl(path);
        SharedGroup first(repl);
        EXPECT_FALSE(util::File::exists(record));
        {
            test::NoHistory repl2(path);
            SharedGroup second(repl2);
            write_rows(second, 3);
        }
        EXPECT_FALSE(util::File::exists(record)) << "recorded while a session was open";
    }
    EXPECT_TRUE(util::File::exists(record));

    // Killed after a commit: nothing is recorded, and the next session reads
    // the file whole. An encrypted file opened earlier in the process left
    // the page reclaimer's thread running.
    util::stop_page_reclaimer();
    ASSERT_TRUE(test::is_single_threaded());
    test::ChildProcesses children;
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t pid = children.fork();
    if (pid == 0) {
        ::alarm(30);
        test::NoHistory repl(path);
        SharedGroup sg(repl);
        write_rows(sg, 7);
        char c = 1;
        (void)!::write(ready[1], &c, 1);
        ::pause();
        ::_exit(0);
    }
    char c;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::kill(pid, SIGKILL);
    children.wait(pid);
    ::close(ready[0]);
    ::close(ready[1]);
    EXPECT_FALSE(util::File::exists(record));

    // A file that lives only while it is open has nothing to record.
    std::string memory_path = dir.path("memory");
    {
        test::NoHistory repl(memory_path);
        SharedGroup sg(repl, SessionOptions(Durability::MemoryOnly));
        write_rows(sg, 3);
    }
    EXPECT_FALSE(util::File::exists(ImageRecord::path_of(memory_path)));

    // Nor has a session that does not sync its commits: the file need not
    // be on the disk as it saw it. The next session reads the file whole.
    make_closed_file(path);
    ASSERT_TRUE(util::File::exists(record));
    size_t rows;
    {
        test::NoHistory repl(path);
        SharedGroup sg(repl, SessionOptions(Durability::NoSync));
        write_rows(sg, 5);
        rows = const_cast<Group&>(sg.begin_read()).get_table("items")->size();
        sg.end_read();
    }
    EXPECT_FALSE(util::File::exists(record));
    test::NoHistory repl(path);
    SharedGroup sg(repl);
    EXPECT_EQ(const_cast<Group&>(sg.begin_read()).get_table("items")->size(), rows);
}

// Something that is no session changed the header while a session had the
// file open: the last session to leave finds it naming another snapshot than
// the newest they published, and records nothing.
TEST(ImageRecord, AHeaderChangedBehindTheSessionsIsNotRecorded)
{
    test::TempDir dir;
    std::string path = dir.path("db");
    std::string record = ImageRecord::path_of(path);
    make_closed_file(path);
    {
        test::NoHistory repl(path);
        SharedGroup sg(repl);
        write_rows(sg, 3);
        // Back to the snapshot before.
        test::RawFile raw(path);
        raw.set<uint8_t>(23, uint8_t(raw.get<uint8_t>(23) ^ 1));
    }
    EXPECT_FALSE(util::File::exists(record));
    // Left as it is, it is recorded.
    {
        test::NoHistory repl(path);
        SharedGroup sg(repl);
    }
    EXPECT_TRUE(util::File::exists(record));
}

// The record names one file exactly: a record of another file, or one cut
// short, names nothing.
TEST(ImageRecord, ARecordNamesOnlyTheFileItWasWrittenFor)
{
    test::TempDir dir;
    std::string a = dir.path("a"), b = dir.path("b");
    make_closed_file(a);
    make_closed_file(b);
    std::string header_a = test::read_file_bytes(a).substr(0, ImageRecord::header_size);
    std::string header_b = test::read_file_bytes(b).substr(0, ImageRecord::header_size);
    util::File file_a(a, util::File::access_ReadOnly), file_b(b, util::File::access_ReadOnly);
    std::string record = ImageRecord::path_of(a);
    EXPECT_TRUE(ImageRecord::names(record, file_a.get_descriptor(), header_a.data()));
    EXPECT_FALSE(ImageRecord::names(record, file_b.get_descriptor(), header_b.data()));
    std::string other_header = header_a;
    other_header[23] ^= 1;
    EXPECT_FALSE(ImageRecord::names(record, file_a.get_descriptor(), other_header.data()));

    std::string bytes = test::read_file_bytes(record);
    test::write_file_bytes(record, bytes.substr(0, bytes.size() - 1));
    EXPECT_FALSE(ImageRecord::names(record, file_a.get_descriptor(), header_a.data()));
    ImageRecord::remove(record);
    EXPECT_FALSE(ImageRecord::names(record, file_a.get_descriptor(), header_a.data()));
    ImageRecord::remove(record);
}
