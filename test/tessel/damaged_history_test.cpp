// A damaged history and the versions it keeps: files with an in-file
// history, versions without room or with longer logs, and readers advancing
// to a snapshot that disagrees with itself or its log.

#include <gtest/gtest.h>
#include <tessel/array.hpp>
#include <tessel/column_mixed.hpp>
#include <tessel/column_string.hpp>
#include <tessel/column_string_enum.hpp>
#include <tessel/column_type.hpp>
#include <tessel/descriptor.hpp>
#include <tessel/disable_sync_to_disk.hpp>
#include <tessel/exceptions.hpp>
#include <tessel/group.hpp>
#include <tessel/group_shared.hpp>
#include <tessel/history.hpp>
#include <tessel/image_check.hpp>
#include <tessel/index_string.hpp>
#include <tessel/link_view.hpp>
#include <tessel/query.hpp>
#include <tessel/query_builders.hpp>
#include <tessel/query_columns.hpp>
#include <tessel/query_compare.hpp>
#include <tessel/query_counts.hpp>
#include <tessel/query_links.hpp>
#include <tessel/sort_descriptor.hpp>
#include <tessel/table.hpp>
#include <tessel/table_view.hpp>
#include <results.hpp>
#include <shared_tessel.hpp>
#include "support/accessor_support.hpp"
#include "support/child_processes.hpp"
#include "support/damaged_files.hpp"
#include "support/file_bytes.hpp"
#include "support/fuzz_budget.hpp"
#include "support/mixed_cells.hpp"
#include "support/random_seed.hpp"
#include "support/raw_image.hpp"
#include "support/session_support.hpp"
#include "support/temp_dir.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <iomanip>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <csignal>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace tessel;
using namespace tessel::test;

namespace {

// A file of make_session_file's tables over several commits, written by
// sessions that keep the in-file history: its top array names a binary
// column of the commits' logs, one of them stored in chunks.
std::string make_history_file(const std::string& dir, size_t rows)
{
    std::string path = util::File::resolve("history-" + std::to_string(rows), dir);
    std::unique_ptr<Replication> history = make_in_file_history(path);
    SharedGroup sg(*history, SessionOptions(Durability::NoSync));
    // A reader holds the first snapshot, so that its log and every later
    // one stay in the history.
    {
        Group& group = sg.begin_write();
        build_tables(group, rows);
        sg.commit();
    }
    std::unique_ptr<Replication> reader_history = make_in_file_history(path);
    SharedGroup reader(*reader_history, SessionOptions(Durability::NoSync));
    reader.begin_read();
    for (int i = 0; i < 3; ++i) {
        Group& group = sg.begin_write();
        TableRef table = group.get_table("every");
        // The second log is longer than the history's chunks.
        size_t length = i == 1 ? 300000 : 100 + size_t(i);
        table->set_string(3, size_t(i), std::string(length, char('h' + i)));
        table->set_int(0, size_t(i), i);
        sg.commit();
    }
    reader.end_read();
    return read_file_bytes(path);
}

} // namespace

// Files that keep the in-file history: the top array's slots past the free
// lists and the history's column, held to the format version the header
// gives. Each damage passed the check and ended the process at the upgrade,
// the first commit or a compaction; now each is refused or read through.
TEST(DamagedFile, KeptCasesOfHistoryFilesAreRefused)
{
    test::TempDir dir;
    const std::string base = make_history_file(dir.path(), 30);
    {
        RawImage img{base};
        ASSERT_EQ(Array::get_size_from_header(img.header(img.top)), 10u);
        ASSERT_EQ(img.slot(img.top, 7), uint64_t(2 * Replication::hist_InFile + 1));
        test::ChildProcesses children;
        for (Way way : all_ways) {
            test::TempDir case_dir;
            Outcome out = run_in_child(way, base, case_dir.path(), children);
            EXPECT_EQ(out.kind, Outcome::read) << "undamaged, " << way_name(way) << ": " << out.where;
        }
    }
    // The first log holds the whole schema: the history's leaf keeps each
    // log in a blob of its own.
    auto history_leaf = [](RawImage& img) {
        uint64_t leaf = img.slot(img.top, 8);
        EXPECT_TRUE(Array::get_context_flag_from_header(img.header(leaf)));
        return leaf;
    };
    auto first_log = [&](RawImage& img) {
        uint64_t leaf = history_leaf(img);
        uint64_t blob = 0;
        for (size_t k = 0; blob == 0; ++k)
            blob = img.slot(leaf, k);
        return blob;
    };
    {
        // The undamaged file, read in every way above, keeps a log in chunks.
        RawImage img{base};
        uint64_t leaf = history_leaf(img);
        size_t chunked = 0;
        for (size_t k = 0; k < Array::get_size_from_header(img.header(leaf)); ++k)
            chunked += img.slot(leaf, k) != 0 && Array::get_context_flag_from_header(img.header(img.slot(leaf, k)));
        ASSERT_EQ(chunked, 1u);
    }
    expect_every_way_refuses_or_reads(base, {
        {"a header format version of 6 on an image of the current format",
         [&](RawImage& img) { img.set_format_version(6); }},
        {"a header format version of 4 on an image of the current format",
         [&](RawImage& img) { img.set_format_version(4); }},
        {"the top array cut to 9 slots",
         [&](RawImage& img) { Array::set_header_size(9, img.header(img.top)); }},
        {"a history type of none beside a history ref",
         [&](RawImage& img) { img.set(img.top, 7, 1); }},
        {"a history ref that is odd",
         [&](RawImage& img) { img.set(img.top, 8, img.slot(img.top, 8) + 1); }},
        {"the history's leaf without its has-refs bit",
         [&](RawImage& img) { img.header(history_leaf(img))[4] &= char(~has_refs_bit); }},
        // The first commit's append of a log converted the leaf as one of
        // small values and read past it.
        {"the history's leaf flagged as an inner node",
         [&](RawImage& img) { img.header(history_leaf(img))[4] |= inner_bit; }},
        {"a stored log's blob flagged as an inner node",
         [&](RawImage& img) { img.header(first_log(img))[4] |= inner_bit; }},
        {"a stored log's blob flagged as a value stored in chunks",
         [&](RawImage& img) { img.header(first_log(img))[4] |= context_bit; }},
        {"a chunk of a stored log flagged as a value stored in chunks itself",
         [&](RawImage& img) {
             uint64_t leaf = history_leaf(img);
             uint64_t chunked = 0;
             for (size_t k = 0; chunked == 0; ++k) {
                 uint64_t blob = img.slot(leaf, k);
                 if (blob != 0 && Array::get_context_flag_from_header(img.header(blob)))
                     chunked = blob;
             }
             img.header(img.slot(chunked, 0))[4] |= context_bit;
         }},
    });
}

namespace {

// A file written whole at the version, with a table of a few rows.
std::string make_file_at_version(const std::string& dir, uint64_t version)
{
    std::string path = util::File::resolve("at-version", dir);
    Group group;
    TableRef table = group.add_table("t");
    table->add_column(type_Int, "i");
    table->add_empty_row(3);
    group.write_to_path(path, nullptr, version);
    return read_file_bytes(path);
}

// Opens a session of the file, commits and compacts, and reports what was
// refused: "open", or "commit" and "compact" apart, or "" when nothing was.
// A refusal leaves the file as it was and the session reading.
std::string refused_steps(const std::string& path)
{
    std::unique_ptr<Replication> repl = std::make_unique<test::NoHistory>(path);
    std::unique_ptr<SharedGroup> sg;
    try {
        sg = std::make_unique<SharedGroup>(*repl, SessionOptions(Durability::NoSync));
    }
    catch (const InvalidDatabase&) {
        return "open";
    }
    // The open rewrote the header of the streaming form.
    const std::string before = read_file_bytes(path);
    std::string refused;
    try {
        sg->begin_write().get_table("t")->set_int(0, 1, 5);
        sg->commit();
    }
    catch (const InvalidDatabase&) {
        refused += "commit ";
        sg->rollback();
        if (read_file_bytes(path) != before)
            return "a refused commit changed the file";
    }
    if (const_cast<Group&>(sg->begin_read()).get_table("t")->size() != 3)
        return "the session does not read on";
    sg->end_read();
    try {
        sg->compact(true);
    }
    catch (const InvalidDatabase&) {
        refused += "compact";
        sg->end_read();
    }
    return refused;
}

} // namespace

// The snapshot version counts every commit: a file holding one that leaves
// no room for the next commits opens only as far as a commit reaches.
TEST(DamagedFile, AVersionWithoutRoomForCommitsIsRefused)
{
    test::TempDir dir;
    const uint64_t limit = Group::version_limit;
    struct Case {
        uint64_t version;
        const char* refused;
    } cases[] = {
        {limit - 3, ""},
        {limit - 2, "compact"},
        {limit - 1, "commit compact"},
        {limit, "open"},
        {limit + 5, "open"},
        {(uint64_t(1) << 63) - 1, "open"},
    };
    // Written at a version whose tagged slot is 64 bits wide, then set.
    const std::string base = make_file_at_version(dir.path(), limit - 3);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        std::string bytes = base;
        uint64_t top = live_top_ref(bytes);
        ASSERT_EQ(Array::get_width_from_header(bytes.data() + top), 64u);
        set_element(bytes, top, 6, int64_t(c.version * 2 + 1));
        test::TempDir case_dir;
        std::string path = case_dir.path("case");
        write_file(path, bytes);
        EXPECT_EQ(test::in_fresh_process([&] { return refused_steps(path); }), c.refused);
    }
}

// The in-file history holds one log per version since the oldest snapshot
// read; one that holds more logs than versions is refused where it is met,
// before its commit.
TEST(DamagedFile, AHistoryLongerThanItsVersionsIsRefused)
{
    test::TempDir dir;
    std::string bytes = make_history_file(dir.path(), 30);
    uint64_t top = live_top_ref(bytes);
    uint64_t version = uint64_t(Image{bytes}.get(top, 6)) / 2;
    ASSERT_GT(version, 2u);
    for (uint64_t lowered : {uint64_t(1), uint64_t(2)}) {
        SCOPED_TRACE(lowered);
        std::string damaged = bytes;
        set_element(damaged, top, 6, int64_t(lowered * 2 + 1));
        test::TempDir case_dir;
        std::string path = case_dir.path("case");
        write_file(path, damaged);
        EXPECT_EQ(test::in_fresh_process([&]() -> std::string {
                      const std::string before = read_file_bytes(path);
                      std::unique_ptr<Replication> repl = make_in_file_history(path);
                      try {
                          SharedGroup sg(*repl, SessionOptions(Durability::NoSync));
                          for (int i = 0; i < 3; ++i) {
                              try {
                                  sg.begin_write().get_table("target")->set_int(0, 1, i);
                                  sg.commit();
                                  return "a commit went through";
                              }
                              catch (const InvalidDatabase&) {
                                  sg.rollback();
                              }
                              if (read_file_bytes(path) != before)
                                  return "a refused commit changed the file";
                          }
                      }
                      catch (const InvalidDatabase&) {
                      }
                      return "";
                  }),
                  "");
    }
}

// A reader reads a table; another session commits new roots for its columns,
// and the file is damaged on disk before the reader moves on: the root its
// accessors are refreshed from (not built anew) is of another kind than its
// column's. The advance, or each read after it, refuses or reads right or
// marked; none ends the process. The first column, which gives the table
// its rows, stays whole: a row count other than the log's is refused as a
// log that does not describe the snapshot.
TEST(DamagedFile, ARootOfAnotherKindMetWhereAnAdvanceRefreshesItsColumnRefusesOrMarks)
{
    test::TempDir dir;
    // The slots of the columns: the string column's index follows it.
    constexpr size_t ints = 1, strings = 2, index = 3, timestamps = 4, lists = 5;
    struct Damage {
        const char* what;
        size_t slot;
        char mask, set;
    } damages[] = {
        {"an integer root flagged as an inner node", ints, inner_bit | has_refs_bit, inner_bit | has_refs_bit},
        {"an integer root flagged as holding refs", ints, has_refs_bit, has_refs_bit},
        {"an integer root of no width type", ints, wtype_bits, char(Array::wtype_Ignore << 3)},
        {"a string root flagged as an inner node", strings, inner_bit | has_refs_bit, inner_bit | has_refs_bit},
        {"a string root flagged as a leaf of long strings", strings, has_refs_bit | context_bit,
         has_refs_bit | context_bit},
        {"a string root flagged as a leaf of medium strings", strings, has_refs_bit | context_bit, has_refs_bit},
        {"an index root flagged as no node of an index", index, context_bit, 0},
        {"an index root flagged as holding no refs", index, has_refs_bit, 0},
        {"an index root of byte-multiple width", index, wtype_bits, char(Array::wtype_Multiply << 3)},
        {"a timestamp top flagged as an inner node", timestamps, inner_bit, inner_bit},
        {"a link list root flagged as holding no refs", lists, has_refs_bit, 0},
    };
    for (const Damage& d : damages) {
        SCOPED_TRACE(d.what);
        std::string path = util::File::resolve("advance-" + std::to_string(&d - damages), dir.path());
        std::unique_ptr<Replication> writer_history = make_in_file_history(path);
        SharedGroup writer(*writer_history, SessionOptions(Durability::NoSync));
        auto fill = [&](int64_t base) {
            Group& group = writer.begin_write();
            TableRef t = group.get_or_add_table("t");
            if (t->get_column_count() == 0) {
                t->add_column(type_Int, "k");
                t->add_column(type_Int, "i");
                t->add_column(type_String, "s");
                t->add_search_index(2);
                t->add_column(type_Timestamp, "ts");
                t->add_column_link(type_LinkList, "links", *t);
                t->add_empty_row(10);
            }
            for (size_t r = 0; r < 10; ++r) {
                t->set_int(1, r, base + int64_t(r));
                t->set_string(2, r, "row " + std::to_string(base + int64_t(r)));
                t->set_timestamp(3, r, Timestamp(base + int64_t(r), 0));
                t->get_linklist_mutable(4, r)->add(size_t(base + int64_t(r)) % 10);
            }
            writer.commit();
        };
        fill(0);
        std::unique_ptr<Replication> reader_history = make_in_file_history(path);
        SharedGroup reader(*reader_history, SessionOptions(Durability::NoSync));
        Group& group = const_cast<Group&>(reader.begin_read());
        TableRef t = group.get_table("t");
        auto read_all = [&](int64_t base) {
            bool right = true;
            for (size_t r = 0; r < 10; ++r) {
                std::string name = "row " + std::to_string(base + int64_t(r));
                right &= t->get_int(1, r) == base + int64_t(r);
                right &= t->get_string(2, r) == name;
                right &= t->find_first_string(2, name) == r;
                right &= t->get_timestamp(3, r) == Timestamp(base + int64_t(r), 0);
                right &= t->get_linklist(4, r)->size() == 1;
            }
            right &= Query(*t).greater(1, int64_t(-1)).count() == 10;
            return right;
        };
        ASSERT_TRUE(read_all(0));
        fill(100);
        {
            RawImage img{read_file_bytes(path)};
            uint64_t root = img.slot(img.columns(0), d.slot);
            std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
            file.seekg(std::streamoff(root + 4));
            char flags = 0;
            file.read(&flags, 1);
            ASSERT_NE(char((flags & ~d.mask) | d.set), flags);
            flags = char((flags & ~d.mask) | d.set);
            file.seekp(std::streamoff(root + 4));
            file.write(&flags, 1);
        }
        try {
            reader.advance_read_transaction();
        }
        catch (const InvalidDatabase&) {
            continue;
        }
        catch (const _impl::TransactLogParser::BadTransactLog&) {
            continue;
        }
        ASSERT_TRUE(t->is_attached());
        try {
            bool right = read_all(100);
            EXPECT_TRUE(right || reader.met_damage());
        }
        catch (const InvalidDatabase&) {
        }
    }
}

// A reader moves on to a snapshot whose table disagrees with itself: one
// column counts other rows than the rest, or the table's top lacks its
// columns. That is the file's damage, not a log that fails to describe the
// snapshot: the advance refuses it naming the file, forgets it, and leaves
// the reader on its snapshot, reading as before; the next advance refuses
// again while the damage lasts and moves on once the snapshot reads whole.
TEST(DamagedFile, AnAdvanceToASnapshotThatDisagreesWithItselfRefusesAndLeavesTheReaderWhereItWas)
{
    test::TempDir dir;
    struct Damage {
        const char* what;
        std::function<void(RawImage&)> apply;
    } damages[] = {
        {"the first column counts fewer rows",
         [](RawImage& img) {
             char* root = img.header(img.slot(img.columns(0), 0));
             Array::set_header_size(Array::get_size_from_header(root) - 3, root);
         }},
        {"another column counts fewer rows",
         [](RawImage& img) {
             char* root = img.header(img.slot(img.columns(0), 1));
             Array::set_header_size(Array::get_size_from_header(root) - 3, root);
         }},
        {"the table's top lacks its columns",
         [](RawImage& img) { Array::set_header_size(1, img.header(img.table(0))); }},
    };
    // One case at a time, so that a failed assertion ends only its own.
    auto run = [&](const Damage& d) {
        std::string path = util::File::resolve("advance-self-" + std::to_string(&d - damages), dir.path());
        std::unique_ptr<Replication> writer_history = make_in_file_history(path);
        SharedGroup writer(*writer_history, SessionOptions(Durability::NoSync));
        auto fill = [&](int64_t base) {
            Group& group = writer.begin_write();
            TableRef t = group.get_or_add_table("t");
            TableRef u = group.get_or_add_table("u");
            if (t->get_column_count() == 0) {
                t->add_column(type_Int, "k");
                t->add_column(type_Int, "i");
                t->add_column(type_String, "s");
                t->add_empty_row(10);
                u->add_column(type_Int, "v");
                u->add_empty_row(4);
                for (size_t r = 0; r < 4; ++r)
                    u->set_int(0, r, int64_t(r) * 11);
            }
            for (size_t r = 0; r < 10; ++r) {
                t->set_int(0, r, base + int64_t(r));
                t->set_int(1, r, base - int64_t(r));
                t->set_string(2, r, "row " + std::to_string(base + int64_t(r)));
            }
            writer.commit();
        };
        fill(0);
        std::unique_ptr<Replication> reader_history = make_in_file_history(path);
        SharedGroup reader(*reader_history, SessionOptions(Durability::NoSync));
        Group& group = const_cast<Group&>(reader.begin_read());
        TableRef t = group.get_table("t");
        TableRef u = group.get_table("u");
        Row row(t.get(), 5);
        auto reads = [&](int64_t base) {
            bool right = t->size() == 10 && row.is_attached() && row.get_index() == 5;
            for (size_t r = 0; r < 10; ++r) {
                right &= t->get_int(0, r) == base + int64_t(r);
                right &= t->get_int(1, r) == base - int64_t(r);
                right &= t->get_string(2, r) == "row " + std::to_string(base + int64_t(r));
            }
            for (size_t r = 0; r < 4; ++r)
                right &= u->get_int(0, r) == int64_t(r) * 11;
            return right && !reader.met_damage();
        };
        ASSERT_TRUE(reads(0));
        fill(100);
        const std::string whole = read_file_bytes(path);
        RawImage img{whole};
        d.apply(img);
        auto put = [&](const std::string& bytes) {
            std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
            file.write(bytes.data(), std::streamsize(bytes.size()));
        };
        put(img.bytes);
        for (int attempt = 0; attempt < 2; ++attempt) {
            SCOPED_TRACE(attempt);
            try {
                reader.advance_read_transaction();
                ADD_FAILURE() << "the advance was not refused";
            }
            catch (const InvalidDatabase& e) {
                EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
            }
            ASSERT_EQ(reader.get_transact_stage(), SharedGroup::transact_Reading);
            ASSERT_TRUE(t->is_attached());
            EXPECT_TRUE(reads(0));
        }
        put(whole);
        reader.advance_read_transaction();
        EXPECT_TRUE(reads(100));
    };
    for (const Damage& d : damages) {
        SCOPED_TRACE(d.what);
        run(d);
    }
}

// The object store's refresh over such a snapshot sees the same refusal,
// and the handle reads on at its snapshot, its results with it, until a
// refresh finds the snapshot whole.
TEST(DamagedFile, TheObjectStoresRefreshToASnapshotThatDisagreesWithItselfRefusesAndReadsOn)
{
    test::TempDir dir;
    std::string path = dir.path("store");
    EXPECT_EQ(test::in_fresh_process([&]() -> std::string {
                  test::CoordinatorCacheReset reset;
                  Tessel::Config config;
                  config.path = path;
                  auto tessel = Tessel::get_shared_tessel(config);
                  tessel->begin_transaction();
                  TableRef t = tessel->read_group().add_table("t");
                  t->add_column(type_Int, "i");
                  t->add_column(type_String, "s");
                  t->add_empty_row(10);
                  for (size_t r = 0; r < 10; ++r) {
                      t->set_int(0, r, int64_t(r));
                      t->set_string(1, r, "row " + std::to_string(r));
                  }
                  tessel->commit_transaction();
                  size_t table_ndx = tessel->read_group().find_table("t");
                  Results rows(tessel, *tessel->read_group().get_table(table_ndx));
                  auto reads = [&](int64_t base) {
                      TableRef table = tessel->read_group().get_table(table_ndx);
                      bool right = rows.is_valid() && rows.size() == 10;
                      for (size_t r = 0; r < 10; ++r)
                          right &= table->get_int(0, r) == base + int64_t(r) &&
                                   table->get_string(1, r) == "row " + std::to_string(base + int64_t(r));
                      return right;
                  };
                  if (!reads(0))
                      return "the first snapshot does not read";
                  test::write_elsewhere(config, [&](Group& g) {
                      TableRef other = g.get_table(table_ndx);
                      for (size_t r = 0; r < 10; ++r) {
                          other->set_int(0, r, 100 + int64_t(r));
                          other->set_string(1, r, "row " + std::to_string(100 + r));
                      }
                  });
                  const std::string whole = read_file_bytes(path);
                  RawImage img{whole};
                  char* root = img.header(img.slot(img.columns(table_ndx), 1));
                  Array::set_header_size(Array::get_size_from_header(root) - 3, root);
                  auto put = [&](const std::string& bytes) {
                      std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
                      file.write(bytes.data(), std::streamsize(bytes.size()));
                  };
                  put(img.bytes);
                  try {
                      tessel->refresh();
                      return "the refresh was not refused";
                  }
                  catch (const InvalidDatabase& e) {
                      if (std::string(e.what()).find(path) == std::string::npos)
                          return std::string("the refusal does not name the file: ") + e.what();
                  }
                  if (!reads(0))
                      return "the handle no longer reads its snapshot";
                  put(whole);
                  tessel->refresh();
                  if (!reads(100))
                      return "the refresh did not move on once the snapshot read whole";
                  return "";
              }),
              "");
}

namespace {

// What a notifier added over a damaged snapshot delivered: empty when its
// callback got the refusal naming the file, else what went wrong.
std::string notifier_refusal_fault(const std::shared_ptr<Tessel>& tessel, const char* table, const std::string& path)
{
    Results listened(tessel, *tessel->read_group().get_table(table));
    test::ChangeRecorder recorder;
    auto token = listened.add_notification_callback(recorder.callback());
    if (!test::run_until([&] { return recorder.error || !recorder.changes.empty(); }))
        return "the notifier delivered nothing";
    try {
        if (recorder.error)
            std::rethrow_exception(recorder.error);
        return "the notifier delivered changes over the damage";
    }
    catch (const InvalidDatabase& e) {
        if (std::string(e.what()).find(path) == std::string::npos)
            return std::string("the notifier's refusal does not name the file: ") + e.what();
    }
    catch (const std::exception& e) {
        return std::string("the notifier delivered another error: ") + e.what();
    }
    return {};
}

} // namespace

// A reader moves on to a snapshot damaged where the move would read it: a
// changed root or search index root of another kind or past the file's
// end, a changed timestamp's parts, and the changes of a schema change (a
// new column's root, a spec that disagrees with itself, a new table's top,
// a new link whose target lacks its backlink). Each is the file's damage,
// refused naming the file; the transaction goes on reading its snapshot,
// through the accessors it holds where the damage was seen before they
// moved, through ones built anew where only the move met it; and moves on
// once the snapshot reads whole. So for a session's advance and promotion,
// and for the object store's refresh, notifiers and write transaction.
TEST(DamagedFile, AnAdvanceMeetingDamageOfTheNewSnapshotRefusesAndTheReaderReadsOn)
{
    test::TempDir dir;
    enum class Change { values, new_column, new_table };
    // The slots of t's columns: the string column's index follows it. The
    // new column comes last; the new table, linking to u, is the third.
    constexpr size_t ints = 1, strings = 2, index = 3, timestamps = 4, lists = 5, subtables = 6, added = 7;
    auto flag = [](std::function<uint64_t(RawImage&)> node, char mask, char set) {
        return [=](RawImage& img) {
            char* h = img.header(node(img));
            h[4] = char((h[4] & ~mask) | set);
        };
    };
    auto root = [](size_t slot) { return [=](RawImage& img) { return img.slot(img.columns(0), slot); }; };
    auto past_end = [](std::function<uint64_t(RawImage&)> parent, size_t k) {
        return [=](RawImage& img) { img.set(parent(img), k, (img.bytes.size() + 4096) & ~uint64_t(7)); };
    };
    auto columns_of_t = [](RawImage& img) { return img.columns(0); };
    struct Damage {
        const char* what;
        Change change;
        std::function<void(RawImage&)> apply;
        // Seen before the accessors move, so that the caller's are kept.
        bool kept;
    } damages[] = {
        {"an integer root flagged as an inner node", Change::values,
         flag(root(ints), inner_bit | has_refs_bit, inner_bit | has_refs_bit), true},
        {"an integer root of no width type", Change::values,
         flag(root(ints), wtype_bits, char(Array::wtype_Ignore << 3)), true},
        {"an integer root past the file's end", Change::values, past_end(columns_of_t, ints), true},
        {"a string root flagged as an inner node", Change::values,
         flag(root(strings), inner_bit | has_refs_bit, inner_bit | has_refs_bit), true},
        {"an index root flagged as no node of an index", Change::values, flag(root(index), context_bit, 0), true},
        {"an index root past the file's end", Change::values, past_end(columns_of_t, index), true},
        {"a timestamp's seconds past the file's end", Change::values, past_end(root(timestamps), 0), true},
        {"a link list root flagged as holding no refs", Change::values, flag(root(lists), has_refs_bit, 0), true},
        {"a new table's link naming a target without its backlink", Change::new_table,
         [](RawImage& img) {
             // The link's target, its spec's one subspec entry, tagged: u
             // (3) becomes t (1), whatever the entry's width.
             uint64_t subspecs = img.slot(img.spec(2), 3);
             ASSERT_EQ(img.slot(subspecs, 0), 3u);
             img.bytes[subspecs + 8] &= ~char(2);
         },
         false},
        {"a new column's root flagged as holding refs", Change::new_column,
         flag(root(added), has_refs_bit, has_refs_bit), true},
        {"a new column's root past the file's end", Change::new_column, past_end(columns_of_t, added), true},
        {"a new column's spec short of a type", Change::new_column,
         [](RawImage& img) {
             char* types = img.header(img.slot(img.spec(0), 0));
             Array::set_header_size(Array::get_size_from_header(types) - 1, types);
         },
         true},
        {"a new table's top short of its columns", Change::new_table,
         [](RawImage& img) { Array::set_header_size(1, img.header(img.table(2))); }, true},
        {"a new table's link root flagged as holding refs", Change::new_table,
         flag([](RawImage& img) { return img.slot(img.columns(2), 0); }, has_refs_bit, has_refs_bit), true},
    };
    enum class Reader { advance, promote, store, store_write };
    auto run = [&](const Damage& d, Reader mode) -> std::string {
        test::CoordinatorCacheReset reset;
        std::string path = dir.path("advance-damage-" + std::to_string(&d - damages) + "-" +
                                    std::to_string(int(mode)));
        // The object store's sessions keep the file durable; so must any other.
        bool store = mode == Reader::store || mode == Reader::store_write;
        Durability durability = store ? Durability::Full : Durability::NoSync;
        std::unique_ptr<Replication> writer_history = make_in_file_history(path);
        SharedGroup writer(*writer_history, SessionOptions(durability));
        auto fill = [&](int64_t base, Change change) {
            Group& group = writer.begin_write();
            TableRef t = group.get_or_add_table("t");
            TableRef u = group.get_or_add_table("u");
            if (t->get_column_count() == 0) {
                t->add_column(type_Int, "k");
                t->add_column(type_Int, "i");
                t->add_column(type_String, "s");
                t->add_search_index(2);
                t->add_column(type_Timestamp, "ts");
                t->add_column_link(type_LinkList, "links", *u);
                DescriptorRef sub;
                t->add_column(type_Table, "sub", false, &sub);
                sub->add_column(type_Int, "x");
                t->add_empty_row(10);
                u->add_column(type_Int, "v");
                u->add_empty_row(4);
                t->get_subtable(subtables - 1, 0)->add_empty_row(2);
            }
            for (size_t r = 0; r < 10; ++r) {
                t->set_int(1, r, base + int64_t(r));
                t->set_string(2, r, "row " + std::to_string(base + int64_t(r)));
                t->set_timestamp(3, r, Timestamp(base + int64_t(r), 0));
                t->get_linklist_mutable(4, r)->add(size_t(r % 4));
            }
            t->get_subtable(subtables - 1, 0)->set_int(0, 1, base);
            if (change == Change::new_column) {
                t->add_column(type_Int, "n");
                for (size_t r = 0; r < 10; ++r)
                    t->set_int(added - 1, r, int64_t(r));
            }
            if (change == Change::new_table) {
                TableRef w = group.add_table("w");
                w->add_column_link(type_Link, "to", *u);
                w->add_empty_row(3);
                w->set_link(0, 1, 2);
            }
            writer.commit();
        };
        fill(0, Change::values);
        // What the reader reads of its snapshot, through the accessors it
        // holds, or ones built anew once those are detached.
        auto reads = [](Group& group, int64_t base, size_t links) {
            TableRef t = group.get_table("t");
            bool right = t && t->size() == 10 && group.get_table("u")->size() == 4;
            for (size_t r = 0; right && r < 10; ++r) {
                right &= t->get_int(1, r) == base + int64_t(r);
                right &= t->get_string(2, r) == "row " + std::to_string(base + int64_t(r));
                right &= t->find_first_string(2, "row " + std::to_string(base + int64_t(r))) == r;
                right &= t->get_timestamp(3, r) == Timestamp(base + int64_t(r), 0);
                right &= t->get_linklist(4, r)->size() == links;
            }
            return right && t->get_subtable(5, 0)->get_int(0, 1) == base;
        };
        std::string failure;
        auto expect = [&](bool holds, const std::string& what) {
            if (!holds && failure.empty())
                failure = what;
        };
        auto refused = [&](const std::function<void()>& move) {
            try {
                move();
                expect(false, "the move was not refused");
            }
            catch (const InvalidDatabase& e) {
                expect(std::string(e.what()).find(path) != std::string::npos,
                       std::string("the refusal does not name the file: ") + e.what());
            }
        };
        auto damage = [&](const std::function<void()>& moves) {
            fill(100, d.change);
            const std::string whole = read_file_bytes(path);
            RawImage img{whole};
            d.apply(img);
            auto put = [&](const std::string& bytes) {
                std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
                file.write(bytes.data(), std::streamsize(bytes.size()));
            };
            put(img.bytes);
            moves();
            put(whole);
        };
        if (store) {
            Tessel::Config config;
            config.path = path;
            auto tessel = Tessel::get_shared_tessel(config);
            Results rows(tessel, *tessel->read_group().get_table("t"));
            TableRef sub = tessel->read_group().get_table("t")->get_subtable(5, 0);
            expect(reads(tessel->read_group(), 0, 1) && rows.size() == 10, "the first snapshot does not read");
            damage([&] {
                for (int attempt = 0; attempt < 2; ++attempt) {
                    refused([&] {
                        if (mode == Reader::store_write)
                            tessel->begin_transaction();
                        else
                            tessel->refresh();
                    });
                    expect(!tessel->is_in_transaction(), "the handle was left writing");
                    expect(reads(tessel->read_group(), 0, 1), "the handle no longer reads its snapshot");
                    if (d.kept)
                        expect(rows.is_valid() && rows.size() == 10, "the results were lost");
                }
                // A notifier's first run moves its helper session to the
                // damaged snapshot: its callback gets the refusal.
                std::string fault = notifier_refusal_fault(tessel, "t", path);
                expect(fault.empty(), fault);
            });
            if (mode == Reader::store_write) {
                tessel->begin_transaction();
                tessel->cancel_transaction();
            }
            else {
                tessel->refresh();
            }
            expect(reads(tessel->read_group(), 100, 2), "the handle did not move on once the snapshot read whole");
            return failure;
        }
        std::unique_ptr<Replication> reader_history = make_in_file_history(path);
        SharedGroup reader(*reader_history, SessionOptions(Durability::NoSync));
        Group& group = const_cast<Group&>(reader.begin_read());
        TableRef t = group.get_table("t");
        Row row(t.get(), 5);
        TableRef sub = t->get_subtable(5, 0);
        expect(reads(group, 0, 1), "the first snapshot does not read");
        damage([&] {
            for (int attempt = 0; attempt < 2; ++attempt) {
                refused([&] {
                    if (mode == Reader::promote)
                        reader.promote_read_to_write();
                    else
                        reader.advance_read_transaction();
                });
                expect(reader.get_transact_stage() == SharedGroup::transact_Reading, "the transaction ended");
                if (reader.get_transact_stage() != SharedGroup::transact_Reading)
                    return;
                expect(!d.kept || (t->is_attached() && row.is_attached() && row.get_index() == 5 && t->get_int(1, 5) == 5),
                       "the held accessors were lost");
                expect(reads(group, 0, 1) && !reader.met_damage(), "the reader no longer reads its snapshot");
            }
        });
        if (reader.get_transact_stage() != SharedGroup::transact_Reading)
            return failure;
        if (mode == Reader::promote) {
            reader.promote_read_to_write();
            reader.rollback_and_continue_as_read();
        }
        else {
            reader.advance_read_transaction();
        }
        expect(reads(group, 100, 2), "the reader did not move on once the snapshot read whole");
        return failure;
    };
    for (const Damage& d : damages) {
        for (Reader mode : {Reader::advance, Reader::promote, Reader::store, Reader::store_write}) {
            SCOPED_TRACE(std::string(d.what) + (mode == Reader::advance   ? ", advance"
                                                : mode == Reader::promote ? ", promotion"
                                                : mode == Reader::store   ? ", object store refresh"
                                                                          : ", object store write"));
            EXPECT_EQ(test::in_fresh_process([&] { return run(d, mode); }), "");
        }
    }
}

// A reader moves on to a snapshot that counts other rows in a table than
// the log of the commits that made it leaves there, where the snapshot
// holds nothing to compare the count with: a table of one column, a
// subtable the reader holds, a table of one link list column. The log
// lives in the same file as the snapshot, so the two disagreeing is that
// file's damage: refused naming the file, the caller's accessors detached,
// the group on its snapshot, and tables got from it again read on; the
// next move refuses again, and moves on once the snapshot reads whole. So
// for a session's advance and promotion, and for the object store's
// refresh, notifiers and write transaction.
TEST(DamagedFile, AnAdvanceToASnapshotThatDisagreesWithItsLogRefusesAndTheReaderReadsOn)
{
    test::TempDir dir;
    // The tables, in the order they are added: a table of one integer
    // column; a table whose second column holds subtables of one column;
    // the target of the links; a table of one link list column.
    constexpr size_t one = 0, parent = 1, links = 3;
    auto fewer_rows = [](std::function<uint64_t(RawImage&)> node, size_t by) {
        return [=](RawImage& img) {
            char* h = img.header(node(img));
            ASSERT_FALSE(Array::get_is_inner_bptree_node_from_header(h));
            ASSERT_GT(Array::get_size_from_header(h), by);
            Array::set_header_size(Array::get_size_from_header(h) - by, h);
        };
    };
    struct Damage {
        const char* what;
        std::function<void(RawImage&)> apply;
        // The table a notifier's results are of, whose run meets the
        // damage; none where only a held subtable's accessor can.
        const char* listened;
    } damages[] = {
        {"a one-column table's column counts fewer rows",
         fewer_rows([=](RawImage& img) { return img.slot(img.columns(one), 0); }, 3), "one"},
        {"a held subtable's column counts fewer rows",
         fewer_rows(
             [=](RawImage& img) {
                 // The first row's subtable: its columns, then its one root.
                 uint64_t subtables = img.slot(img.columns(parent), 1);
                 return img.slot(img.slot(subtables, 0), 0);
             },
             1),
         nullptr},
        {"a link list table's column counts fewer rows",
         fewer_rows([=](RawImage& img) { return img.slot(img.columns(links), 0); }, 3), "links"},
    };
    enum class Reader { advance, promote, store, store_write };
    auto run = [&](const Damage& d, Reader mode) -> std::string {
        test::CoordinatorCacheReset reset;
        std::string path =
            dir.path("advance-log-" + std::to_string(&d - damages) + "-" + std::to_string(int(mode)));
        bool store = mode == Reader::store || mode == Reader::store_write;
        Durability durability = store ? Durability::Full : Durability::NoSync;
        std::unique_ptr<Replication> writer_history = make_in_file_history(path);
        SharedGroup writer(*writer_history, SessionOptions(durability));
        auto fill = [&](int64_t base) {
            Group& group = writer.begin_write();
            TableRef o = group.get_or_add_table("one");
            TableRef t = group.get_or_add_table("t");
            TableRef u = group.get_or_add_table("u");
            TableRef l = group.get_or_add_table("links");
            if (o->get_column_count() == 0) {
                o->add_column(type_Int, "v");
                o->add_empty_row(10);
                t->add_column(type_Int, "k");
                DescriptorRef sub;
                t->add_column(type_Table, "sub", false, &sub);
                sub->add_column(type_Int, "x");
                t->add_empty_row(10);
                t->get_subtable(1, 0)->add_empty_row(2);
                u->add_column(type_Int, "v");
                u->add_empty_row(4);
                l->add_column_link(type_LinkList, "to", *u);
                l->add_empty_row(10);
            }
            for (size_t r = 0; r < 10; ++r) {
                o->set_int(0, r, base + int64_t(r));
                l->get_linklist_mutable(0, r)->add(r % 4);
            }
            t->get_subtable(1, 0)->set_int(0, 1, base);
            writer.commit();
        };
        fill(0);
        auto reads = [](Group& group, int64_t base, size_t links_per_row) {
            TableRef o = group.get_table("one");
            TableRef t = group.get_table("t");
            TableRef l = group.get_table("links");
            bool right = o && t && l && o->size() == 10 && t->size() == 10 && l->size() == 10 &&
                         group.get_table("u")->size() == 4;
            for (size_t r = 0; right && r < 10; ++r) {
                right &= o->get_int(0, r) == base + int64_t(r);
                right &= l->get_linklist(0, r)->size() == links_per_row;
            }
            if (!right)
                return false;
            TableRef sub = t->get_subtable(1, 0);
            return sub->size() == 2 && sub->get_int(0, 1) == base;
        };
        std::string failure;
        auto expect = [&](bool holds, const std::string& what) {
            if (!holds && failure.empty())
                failure = what;
        };
        auto refused = [&](const std::function<void()>& move) {
            try {
                move();
                expect(false, "the move was not refused");
            }
            catch (const InvalidDatabase& e) {
                expect(std::string(e.what()).find(path) != std::string::npos,
                       std::string("the refusal does not name the file: ") + e.what());
            }
            catch (const std::exception& e) {
                expect(false, std::string("the move was refused otherwise: ") + e.what());
            }
        };
        auto damage = [&](const std::function<void()>& moves) {
            fill(100);
            const std::string whole = read_file_bytes(path);
            RawImage img{whole};
            d.apply(img);
            auto put = [&](const std::string& bytes) {
                std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
                file.write(bytes.data(), std::streamsize(bytes.size()));
            };
            put(img.bytes);
            moves();
            put(whole);
        };
        // What the caller held: detached, or still reading its snapshot,
        // never the new one's rows under the old count.
        struct Held {
            TableRef o, sub;
            Row row;
            ConstLinkViewRef list;
        };
        auto hold = [](Group& group) {
            TableRef o = group.get_table("one");
            return Held{o, group.get_table("t")->get_subtable(1, 0), Row(o.get(), 5),
                        group.get_table("links")->get_linklist(0, 5)};
        };
        auto held_read_their_snapshot = [](const Held& h) {
            return (!h.o->is_attached() || (h.o->size() == 10 && h.o->get_int(0, 7) == 7)) &&
                   (!h.sub->is_attached() || (h.sub->size() == 2 && h.sub->get_int(0, 1) == 0)) &&
                   (!h.row.is_attached() || h.row.get_index() == 5) &&
                   (!h.list->is_attached() || h.list->size() == 1);
        };
        if (store) {
            Tessel::Config config;
            config.path = path;
            auto tessel = Tessel::get_shared_tessel(config);
            expect(reads(tessel->read_group(), 0, 1), "the first snapshot does not read");
            damage([&] {
                for (int attempt = 0; attempt < 2; ++attempt) {
                    Held held = hold(tessel->read_group());
                    refused([&] {
                        if (mode == Reader::store_write)
                            tessel->begin_transaction();
                        else
                            tessel->refresh();
                    });
                    expect(!tessel->is_in_transaction(), "the handle was left writing");
                    expect(held_read_their_snapshot(held), "a held accessor reads other than its snapshot");
                    expect(reads(tessel->read_group(), 0, 1), "the handle no longer reads its snapshot");
                }
                if (!d.listened)
                    return;
                std::string fault = notifier_refusal_fault(tessel, d.listened, path);
                expect(fault.empty(), fault);
            });
            if (mode == Reader::store_write) {
                tessel->begin_transaction();
                tessel->cancel_transaction();
            }
            else {
                tessel->refresh();
            }
            expect(reads(tessel->read_group(), 100, 2), "the handle did not move on once the snapshot read whole");
            return failure;
        }
        std::unique_ptr<Replication> reader_history = make_in_file_history(path);
        SharedGroup reader(*reader_history, SessionOptions(Durability::NoSync));
        Group& group = const_cast<Group&>(reader.begin_read());
        expect(reads(group, 0, 1), "the first snapshot does not read");
        damage([&] {
            for (int attempt = 0; attempt < 2; ++attempt) {
                // Got again after a refusal, as a caller reading on does.
                Held held = hold(group);
                refused([&] {
                    if (mode == Reader::promote)
                        reader.promote_read_to_write();
                    else
                        reader.advance_read_transaction();
                });
                expect(reader.get_transact_stage() == SharedGroup::transact_Reading, "the transaction ended");
                if (reader.get_transact_stage() != SharedGroup::transact_Reading)
                    return;
                expect(held_read_their_snapshot(held), "a held accessor reads other than its snapshot");
                expect(reads(group, 0, 1) && !reader.met_damage(), "the reader no longer reads its snapshot");
            }
        });
        if (reader.get_transact_stage() != SharedGroup::transact_Reading)
            return failure;
        if (mode == Reader::promote) {
            reader.promote_read_to_write();
            reader.rollback_and_continue_as_read();
        }
        else {
            reader.advance_read_transaction();
        }
        expect(reads(group, 100, 2), "the reader did not move on once the snapshot read whole");
        return failure;
    };
    for (const Damage& d : damages) {
        for (Reader mode : {Reader::advance, Reader::promote, Reader::store, Reader::store_write}) {
            SCOPED_TRACE(std::string(d.what) + (mode == Reader::advance   ? ", advance"
                                                : mode == Reader::promote ? ", promotion"
                                                : mode == Reader::store   ? ", object store refresh"
                                                                          : ", object store write"));
            EXPECT_EQ(test::in_fresh_process([&] { return run(d, mode); }), "");
        }
    }
}
