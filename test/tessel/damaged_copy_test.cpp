// Copies and compactions of damaged files: written from what was read whole,
// or refused, never a clean copy of damage.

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

// Compact copies, damaged where only a session's writes meet the damage.
TEST(DamagedFile, KeptCasesOfCompactCopiesAreRefused)
{
    test::TempDir dir;
    // A compact copy is in streaming form and no multiple of a section: a
    // session converts its header and grows it, once it has read it whole.
    const std::string base = make_written_file(dir.path(), 30);
    expect_every_way_refuses_or_reads(base, {
        // A compact copy is no multiple of a section: the session that opens
        // it first grows it, with zeros. The ref named an empty node there,
        // which a later commit wrote over while the ref stayed.
        {"a ref into the space a session grows the file by",
         [&](RawImage& img) {
             uint64_t past_end = (img.bytes.size() + 7) / 8 * 8 + 24;
             // A row's list in the link list column, whose root is a leaf of
             // refs to the lists; an empty list is a node of zeros.
             uint64_t lists = img.slot(img.columns(every), slot_of(13));
             size_t k = 0;
             while (img.slot(lists, k) == 0)
                 ++k;
             img.set(lists, k, past_end);
         }},
        // Nodes of a compact copy lie side by side: the grown blob reached
        // over the next ones, and freeing it as a commit wrote its leaf anew
        // ended the process.
        {"a blob's size grown over the nodes after it",
         [&](RawImage& img) {
             char* header = img.bytes.data() + img.first_long_string(every, slot_of(3));
             Array::set_header_size(Array::get_size_from_header(header) + 2048, header);
         }},
        {"a logical file size that is no multiple of 8",
         [&](RawImage& img) {
             // The first commit ended the process. A copy's logical size
             // leaves out its footer, which the damage reaches into.
             uint64_t logical = img.slot(img.top, 2);
             ASSERT_LE((logical >> 1) + 4, img.bytes.size());
             img.set(img.top, 2, logical + 8);
         }},
    });
}

namespace {

// In a child: a copy of the file and a compaction of it are both refused,
// the copy removed and the file as it was; the session reads on.
std::string copy_and_compaction_refused(const std::string& path)
{
    const std::string before = read_file_bytes(path);
    {
        Group group(path);
        try {
            group.write_to_path(path + ".copy");
            return "the copy was written";
        }
        catch (const InvalidDatabase&) {
        }
        if (util::File::exists(path + ".copy"))
            return "the refused copy was left";
    }
    std::unique_ptr<Replication> repl = make_in_file_history(path);
    SharedGroup sg(*repl, SessionOptions(Durability::NoSync));
    try {
        sg.compact();
        return "the compaction replaced the file";
    }
    catch (const InvalidDatabase&) {
    }
    if (!sg.is_attached())
        return "the refused compaction left the session closed";
    if (read_file_bytes(path) != before)
        return "the refused compaction changed the file";
    if (util::File::exists(path + ".tmp_compaction_space"))
        return "the refused compaction left its copy";
    // A refused compaction leaves the session reading.
    sg.end_read();
    sg.begin_read();
    sg.end_read();
    return "";
}

// A ref past the image, where no node lies.
int64_t past_the_image(const std::string& b)
{
    return int64_t((b.size() + 4096) & ~size_t(7));
}

// A ref inside the image where no node starts, whose bytes read as the
// header of an empty node: zeros in space the image does not use (a node
// starts with its checksum, never with zeros).
int64_t zeros_in_the_file(const std::string& b)
{
    size_t logical = size_t(Array::get(b.data() + live_top_ref(b), 2) / 2);
    for (size_t pos = 24; pos + 16 <= logical; pos += 8) {
        if (b.compare(pos, 16, std::string(16, '\0')) == 0)
            return int64_t(pos);
    }
    ADD_FAILURE() << "no zeros in the image";
    return 0;
}

} // namespace

// A copy follows every ref of the image and a compaction is such a copy:
// a ref that leads to no node, or a node of another kind than its column
// keeps, is refused, never written out as a clean value.
// A long value's blob whose size grew (12 bytes to 1000) reaches over the
// nodes after it. Where its leaf names them it reads as empty, marked; the
// file keeps no node's extent, so over nodes its leaf does not name it
// reads as its bytes run, and only a copy, which walks the original's
// image, shows the overlap: the copy and the compaction refuse it rather
// than write the bytes it reached over as a clean value.
TEST(DamagedFile, ALongValueGrownOverTheNodesAfterItIsNeverCopiedAsClean)
{
    test::TempDir dir;
    const std::string base = make_valued_file(dir.path());
    uint64_t leaf = first_leaf_of(base, col_type_Binary);
    uint64_t blob = uint64_t(Array::get(base.data() + leaf, 12));
    ASSERT_EQ(Array::get_size_from_header(base.data() + blob), 12u);
    struct Case {
        const char* name;
        std::function<void(std::string&)> damage;
        bool leaf_names_what_it_reaches;
    } cases[] = {
        {"grown over its neighbour's blob",
         [&](std::string& b) { Array::set_header_size(1000, b.data() + blob); }, true},
        {"grown, its neighbours null",
         [&](std::string& b) {
             Array::set_header_size(1000, b.data() + blob);
             set_element(b, leaf, 11, 0);
             set_element(b, leaf, 13, 0);
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string bytes = base;
        c.damage(bytes);
        test::TempDir case_dir;
        std::string path = case_dir.path("case");
        write_file(path, bytes);
        {
            Group group(path);
            BinaryData got = group.get_table(0)->get_binary(1, 12);
            // Empty, not null: the column has no nulls.
            if (c.leaf_names_what_it_reaches) {
                EXPECT_FALSE(got.is_null());
                EXPECT_EQ(got.size(), 0u);
                EXPECT_TRUE(group.met_damage());
            }
        }
        EXPECT_EQ(test::in_fresh_process([&] { return copy_and_compaction_refused(path); }), "");
    }
}

TEST(DamagedFile, CopiesAndCompactionsOfDamagedNodesAreRefused)
{
    test::TempDir dir;
    const std::string base = make_valued_file(dir.path());
    std::vector<DamagedNode> cases = {
        {"a big binary value's ref past the image",
         [](std::string& b) { set_element(b, first_leaf_of(b, col_type_Binary), 2, past_the_image(b)); }},
        {"a big binary value's ref into the file's header",
         [](std::string& b) { set_element(b, first_leaf_of(b, col_type_Binary), 2, 16); }},
        {"a big binary value's ref to zeros where no node starts",
         [](std::string& b) { set_element(b, first_leaf_of(b, col_type_Binary), 2, zeros_in_the_file(b)); }},
        {"a row's link list ref past the image",
         [](std::string& b) { set_element(b, first_leaf_of(b, col_type_LinkList), 5, past_the_image(b)); }},
        {"a row's link list ref to zeros where no node starts",
         [](std::string& b) { set_element(b, first_leaf_of(b, col_type_LinkList), 5, zeros_in_the_file(b)); }},
    };
    cases.insert(cases.end(), int_leaf_kinds.begin(), int_leaf_kinds.end());
    cases.insert(cases.end(), packed_leaf_kinds.begin(), packed_leaf_kinds.end());
    for (const DamagedNode& c : cases) {
        SCOPED_TRACE(c.name);
        std::string bytes = base;
        c.damage(bytes);
        ASSERT_NE(bytes, base);
        test::TempDir case_dir;
        std::string path = case_dir.path("case");
        write_file(path, bytes);
        EXPECT_EQ(test::in_fresh_process([&] { return copy_and_compaction_refused(path); }), "");
    }
}

// The stream form of a copy, which has no file to read back, refuses what
// the reads of its source marked, before the copy or while it follows the
// refs, and the stream never gets the top array that would make an image
// of it: what it holds opens as no database. The undamaged file streams
// out whole, as it reads.
TEST(DamagedFile, AStreamCopyRefusesWhatItsReadsMarked)
{
    test::TempDir dir;
    const std::string base = make_valued_file(dir.path());
    struct Case {
        const char* name;
        std::function<void(std::string&)> damage;
        // Reads the source meets before it is written.
        std::function<void(Group&)> read;
        bool refused;
    };
    auto no_damage = [](std::string&) {};
    auto no_read = [](Group&) {};
    // Row 8 links row 16, an entry eight bits wide.
    auto list_entry_past_the_rows = [](std::string& b) {
        set_element(b, uint64_t(Image{b}.get(first_leaf_of(b, col_type_LinkList), 8)), 0, 25);
    };
    auto big_value_past_the_image = [](std::string& b) {
        set_element(b, first_leaf_of(b, col_type_Binary), 2, past_the_image(b));
    };
    const Case cases[] = {
        {"the undamaged file", no_damage, no_read, false},
        {"a big binary value's ref past the image, met by the copy", big_value_past_the_image, no_read, true},
        {"a big binary value's ref past the image, read before the copy", big_value_past_the_image,
         [](Group& g) { g.get_table(0)->get_binary(1, 2); }, true},
        {"a row's link list ref past the image, met by the copy",
         [](std::string& b) { set_element(b, first_leaf_of(b, col_type_LinkList), 5, past_the_image(b)); }, no_read,
         true},
        // A node the copy carries over as it is: only the read marks it.
        {"a list entry past the table's rows, read before the copy", list_entry_past_the_rows,
         [](Group& g) { EXPECT_EQ(g.get_table(0)->get_linklist(3, 8)->get_target_row_index(0), npos); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string bytes = base;
        c.damage(bytes);
        test::TempDir case_dir;
        std::string path = case_dir.path("case");
        write_file(path, bytes);
        Group group(path);
        c.read(group);
        std::ostringstream out;
        Group::DefaultTableWriter writer(group, true);
        try {
            Group::write(out, group.get_file_format_version(), writer, false, false, 0);
            EXPECT_FALSE(c.refused) << "the copy was written";
        }
        catch (const InvalidDatabase& e) {
            EXPECT_TRUE(c.refused) << e.what();
            EXPECT_EQ(e.get_path(), path);
        }
        const std::string image = out.str();
        if (c.refused) {
            EXPECT_THROW(Group(BinaryData(image.data(), image.size()), false), InvalidDatabase);
            continue;
        }
        Group copy(BinaryData(image.data(), image.size()), false);
        EXPECT_EQ(cells_of(copy), cells_of(group));
    }
}
