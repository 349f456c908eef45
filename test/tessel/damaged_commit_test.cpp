// Commits over damage: a change that meets it is refused and rolled back,
// a refused commit leaves every byte of the file, and free lists that claim
// live space never let a commit write over what is read.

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

// Every kind of change, each through its own entry: rows, cells of each
// kind, links and lists, columns and indexes, tables.
struct FurtherChange {
    const char* name;
    std::function<void(Group&)> change;
};

const std::vector<FurtherChange> further_changes = {
    {"set_link", [](Group& g) { g.get_table(linked_origin)->set_link(0, 1, 2); }},
    {"nullify_link", [](Group& g) { g.get_table(linked_origin)->nullify_link(0, 3); }},
    {"set_int", [](Group& g) { g.get_table(linked_target)->set_int(0, 1, 4); }},
    {"add_int", [](Group& g) { g.get_table(linked_target)->add_int(0, 1, 4); }},
    {"set_string", [](Group& g) { g.get_table(linked_target)->set_string(1, 1, "x"); }},
    {"insert_substring", [](Group& g) { g.get_table(linked_target)->insert_substring(1, 1, 0, "x"); }},
    {"add_empty_row", [](Group& g) { g.get_table(linked_target)->add_empty_row(); }},
    {"insert_empty_row", [](Group& g) { g.get_table(linked_origin)->insert_empty_row(0); }},
    {"remove", [](Group& g) { g.get_table(linked_target)->remove(0); }},
    {"move_last_over", [](Group& g) { g.get_table(linked_origin)->move_last_over(0); }},
    {"swap_rows", [](Group& g) { g.get_table(linked_target)->swap_rows(0, 1); }},
    {"move_row", [](Group& g) { g.get_table(linked_target)->move_row(0, 5); }},
    {"clear", [](Group& g) { g.get_table(linked_origin)->clear(); }},
    {"list add", [](Group& g) { g.get_table(linked_origin)->get_linklist_mutable(1, 1)->add(3); }},
    {"list set", [](Group& g) { g.get_table(linked_origin)->get_linklist_mutable(1, 1)->set(0, 3); }},
    {"list remove", [](Group& g) { g.get_table(linked_origin)->get_linklist_mutable(1, 2)->remove(0); }},
    {"list clear", [](Group& g) { g.get_table(linked_origin)->get_linklist_mutable(1, 3)->clear(); }},
    {"list remove_all_target_rows",
     [](Group& g) { g.get_table(linked_origin)->get_linklist_mutable(1, 4)->remove_all_target_rows(); }},
    {"add_column", [](Group& g) { g.get_table(linked_target)->add_column(type_Int, "more"); }},
    {"remove_column", [](Group& g) { g.get_table(linked_target)->remove_column(1); }},
    {"add_search_index", [](Group& g) { g.get_table(linked_target)->add_search_index(1); }},
    {"remove_search_index", [](Group& g) { g.get_table(linked_target)->remove_search_index(0); }},
    {"add_table", [](Group& g) { g.add_table("more"); }},
    {"rename_table", [](Group& g) { g.rename_table(linked_target, "renamed"); }},
    {"remove_table", [](Group& g) { g.remove_table(linked_origin); }},
};

// Reads every cell left, and the backlinks of every row of the target. In a
// write transaction that met damage the getters read on, and a call that
// may throw (getting a row's list) refuses.
void read_what_is_left(Group& group)
{
    uint64_t sum = 0;
    TableRef target = group.get_table(linked_target);
    TableRef origin = group.get_table(linked_origin);
    for (size_t r = 0; r < target->size(); ++r)
        sum += uint64_t(target->get_int(0, r)) + target->get_string(1, r).size() + target->get_backlink_count(r, false);
    for (size_t r = 0; r < origin->size(); ++r) {
        sum += origin->get_link(0, r);
        ConstLinkViewRef list;
        try {
            list = origin->get_linklist(1, r);
        }
        catch (const InvalidDatabase&) {
            continue;
        }
        for (size_t k = 0; k < list->size(); ++k)
            sum += list->get_target_row_index(k);
    }
    [[maybe_unused]] static volatile uint64_t sink;
    sink = sum;
}

// In a child: the change is refused with InvalidDatabase, the commit of
// what it left is refused, the file stays byte for byte as it was, and the
// session reads what is intact; the same through a rollback that goes on
// reading, and a free-standing group refuses to write its image. Returns
// "" or what failed.
std::string refuse_and_roll_back(const RefusedChange& c, const std::string& path)
{
    auto intact = [](const Group& group) {
        TableRef target = const_cast<Group&>(group).get_table("target");
        for (size_t r = 0; r < 20; ++r) {
            if (target->get_string(1, r) != "name " + std::to_string(r))
                return false;
        }
        return true;
    };
    auto refused = [&](Group& group) {
        try {
            c.change(group);
        }
        catch (const InvalidDatabase& e) {
            return std::string(e.message()).find("Damaged database") != std::string::npos;
        }
        return false;
    };
    // After the refusal every further change of the transaction is refused
    // too, before it meets what the first one left half done; reads go on.
    auto further_changes_refused = [&](Group& group) -> std::string {
        for (const FurtherChange& further : further_changes) {
            try {
                further.change(group);
                return std::string("a change after the refusal went through: ") + further.name;
            }
            catch (const InvalidDatabase&) {
            }
            read_what_is_left(group);
        }
        return "";
    };
    const std::string before = read_file_bytes(path);
    {
        std::unique_ptr<Replication> repl = make_in_file_history(path);
        SharedGroup sg(*repl);
        Group& written = sg.begin_write();
        if (!refused(written))
            return "the change was not refused";
        std::string further = further_changes_refused(written);
        if (!further.empty())
            return further;
        try {
            sg.commit();
            return "the change cut short was committed";
        }
        catch (const InvalidDatabase&) {
        }
        sg.rollback();
        if (read_file_bytes(path) != before)
            return "the refused transaction changed the file";
        const Group& group = sg.begin_read();
        if (!intact(group))
            return "the session no longer reads what is intact";
        sg.promote_read_to_write();
        if (!refused(const_cast<Group&>(group)))
            return "the change was not refused in a promoted transaction";
        sg.rollback_and_continue_as_read();
        if (!intact(group))
            return "the session reads no more after rolling back and going on";
        sg.end_read();
        if (read_file_bytes(path) != before)
            return "the refused transaction changed the file";
    }
    Group group(path);
    if (!refused(group))
        return "the change was not refused in a free-standing group";
    std::string further = further_changes_refused(group);
    if (!further.empty())
        return further + " (free-standing group)";
    try {
        group.write_to_path(path + ".copy");
        return "an image was written after a refused change";
    }
    catch (const InvalidDatabase&) {
    }
    return "";
}

} // namespace

// Damage that only a comparison of two structures shows: the change that
// meets it is refused, and rolling back leaves the file as it was.
TEST(DamagedFile, ChangeThatMeetsDamageIsRefusedAndRolledBack)
{
    test::TempDir dir;
    const std::string base = make_linked_file(dir.path());
    const size_t target = 0, origin = 1;
    const std::vector<RefusedChange> cases = {
        {"an indexed value changed under its index",
         [](std::string& b) { set_element(b, first_leaf_of(b, col_type_Int), 3, 777); },
         [](Group& g) { g.get_table(target)->set_int(0, 3, 5); }},
        {"an index entry naming another row",
         [](std::string& b) {
             // The slot of row 3's value names row 5.
             uint64_t leaf = first_leaf_of(b, col_type_Int, true);
             for (size_t k = 1; k < Image{b}.size(leaf); ++k) {
                 if (Image{b}.get(leaf, k) == 2 * 3 + 1)
                     set_element(b, leaf, k, 2 * 5 + 1);
             }
         },
         [](Group& g) { g.get_table(target)->set_int(0, 3, 5); }},
        {"a link whose target has no backlink to it",
         [](std::string& b) { set_element(b, first_leaf_of(b, col_type_Link), 2, 1 + 7); },
         [](Group& g) { g.get_table(origin)->nullify_link(0, 2); }},
        {"a backlink naming an origin row that links elsewhere",
         [](std::string& b) { set_element(b, first_leaf_of(b, col_type_BackLink), 4, 2 * 9 + 1); },
         [](Group& g) { g.get_table(target)->move_last_over(4); }},
        {"a link list that lacks the link its target's backlink names",
         [](std::string& b) {
             // Row 6's list links to 13 alone; now to 12.
             uint64_t lists = first_leaf_of(b, col_type_LinkList);
             set_element(b, uint64_t(Image{b}.get(lists, 6)), 0, 12);
         },
         [](Group& g) { g.get_table(target)->remove(13); }},
    };
    expect_each_case(base, cases, refuse_and_roll_back);
}

// The object store commits keeping the snapshot to read on: when the commit
// is refused, the handle reads the snapshot its write began from, refreshes,
// writes again, hears of other handles' commits and delivers its results'
// notifications. The results it held from before read on, as after a
// cancelled write.
TEST(DamagedFile, TheObjectStoreReadsOnAfterARefusedCommit)
{
    test::TempDir dir;
    std::string bytes = make_linked_file(dir.path());
    // Row 2 links to row 7, whose backlinks do not name it.
    set_element(bytes, first_leaf_of(bytes, col_type_Link), 2, 1 + 7);
    std::string path = dir.path("store");
    write_file(path, bytes);
    EXPECT_EQ(test::in_fresh_process([&]() -> std::string {
                  test::CoordinatorCacheReset reset;
                  Tessel::Config config;
                  config.path = path;
                  auto tessel = Tessel::get_shared_tessel(config);
                  Results before_refusal(tessel, *tessel->read_group().get_table("target"));
                  const std::string before = read_file_bytes(path);

                  tessel->begin_transaction();
                  try {
                      tessel->read_group().get_table("origin")->nullify_link(0, 2);
                      return "the change was not refused";
                  }
                  catch (const InvalidDatabase&) {
                  }
                  try {
                      tessel->commit_transaction();
                      return "the commit was not refused";
                  }
                  catch (const InvalidDatabase&) {
                  }
                  if (tessel->is_in_transaction())
                      return "the handle is still writing";
                  if (read_file_bytes(path) != before)
                      return "the refused commit changed the file";
                  if (tessel->read_group().get_table("target")->get_string(1, 5) != "name 5")
                      return "the handle no longer reads";
                  if (!before_refusal.is_valid() || before_refusal.size() != 20)
                      return "the results held from before the refused write no longer read";
                  tessel->refresh();

                  Results targets(tessel, *tessel->read_group().get_table("target"));
                  test::ChangeRecorder heard;
                  auto token = targets.add_notification_callback(heard.callback());
                  if (!test::run_until([&] { return heard.changes.size() == 1; }))
                      return "no first delivery after the refused commit";
                  tessel->begin_transaction();
                  tessel->read_group().get_table("target")->set_string(1, 4, "written after");
                  tessel->commit_transaction();
                  test::write_elsewhere(config, [](Group& g) {
                      g.get_table("target")->set_string(1, 6, "written elsewhere");
                  });
                  if (!test::run_until([&] {
                          return tessel->read_group().get_table("target")->get_string(1, 6) == "written elsewhere";
                      }))
                      return "the handle did not advance to another handle's commit";
                  if (!test::run_until([&] { return heard.changes.size() >= 2; }))
                      return "no delivery of the later commits";
                  if (heard.error || targets.size() != 20)
                      return "the notifier delivered an error";
                  return "";
              }),
              "");
}

// A node of another kind than its column keeps reads right, but a commit
// that changes a row beside it must either be refused, leaving the file as
// it was, or change nothing but what it wrote: read fresh, the file holds
// what its undamaged twin holds after the same write.
TEST(DamagedFile, ACommitOverANodeOfAnotherKindChangesOnlyWhatItWrote)
{
    test::TempDir dir;
    const std::string twin = make_valued_file(dir.path());
    const std::vector<std::pair<const char*, std::function<void(Group&)>>> writes = {
        {"set_int beside", [](Group& g) { g.get_table(0)->set_int(0, 4, 4444); }},
        {"add_empty_row", [](Group& g) { g.get_table(0)->add_empty_row(); }},
        {"set_string", [](Group& g) { g.get_table(0)->set_string(2, 4, "written"); }},
        {"set_float", [](Group& g) { g.get_table(0)->set_float(5, 4, 4.5f); }},
        {"set_binary", [](Group& g) { g.get_table(0)->set_binary(1, 4, BinaryData("written", 7)); }},
    };
    // The file after the write, read fresh; "refused" when the commit was.
    auto after_write = [](const std::string& path, const std::function<void(Group&)>& write) {
        return test::in_fresh_process([&]() -> std::string {
            const std::string before = read_file_bytes(path);
            {
                std::unique_ptr<Replication> repl = make_in_file_history(path);
                SharedGroup sg(*repl, SessionOptions(Durability::NoSync));
                Group& group = sg.begin_write();
                try {
                    write(group);
                    sg.commit();
                }
                catch (const InvalidDatabase&) {
                    if (sg.get_transact_stage() == SharedGroup::transact_Writing)
                        sg.rollback();
                    if (read_file_bytes(path) != before)
                        return "a refused commit changed the file";
                    return "refused";
                }
            }
            Group fresh(path);
            std::string cells;
            try {
                for (const std::string& cell : cells_of(fresh))
                    cells += cell + "\n";
            }
            catch (const InvalidDatabase& e) {
                return std::string("the committed file is refused: ") + e.message();
            }
            return cells;
        });
    };
    std::vector<DamagedNode> kinds = int_leaf_kinds;
    kinds.insert(kinds.end(), packed_leaf_kinds.begin(), packed_leaf_kinds.end());
    for (const DamagedNode& c : kinds) {
        for (const auto& w : writes) {
            SCOPED_TRACE(std::string(c.name) + ", " + w.first);
            test::TempDir case_dir;
            std::string twin_path = case_dir.path("twin");
            write_file(twin_path, twin);
            std::string bytes = twin;
            c.damage(bytes);
            std::string path = case_dir.path("case");
            write_file(path, bytes);
            std::string damaged_cells = after_write(path, w.second);
            if (damaged_cells != "refused") {
                EXPECT_EQ(damaged_cells, after_write(twin_path, w.second));
            }
        }
    }
}

namespace {

// In a child: a session makes the change and commits; the change or the
// commit is refused, and the file keeps every byte it had, its header
// naming the same top. The commit may have grown the file: the space is
// free for the next one.
std::string commit_refused_leaving_the_file(const RefusedChange& c, const std::string& path)
{
    std::unique_ptr<Replication> repl = make_in_file_history(path);
    SharedGroup sg(*repl, SessionOptions(Durability::NoSync));
    // The open may make a file in streaming form one it commits on.
    const std::string before = read_file_bytes(path);
    Group& group = sg.begin_write();
    try {
        c.change(group);
        sg.commit();
        return "the commit went through";
    }
    catch (const InvalidDatabase&) {
    }
    sg.rollback();
    if (read_file_bytes(path).compare(0, before.size(), before) != 0)
        return "the refused commit changed the file";
    return "";
}

// The valued table and a table of more rows than a leaf holds, over three
// commits: the free list holds the nodes the last two wrote anew, released
// at two versions.
std::string make_freed_file(const std::string& dir)
{
    make_valued_file(dir);
    std::string path = util::File::resolve("valued", dir);
    std::unique_ptr<Replication> repl = make_in_file_history(path);
    SharedGroup sg(*repl, SessionOptions(Durability::NoSync));
    Group& group = sg.begin_write();
    TableRef table = group.add_table("long");
    table->add_column(type_Int, "number");
    table->add_column(type_String, "text");
    table->add_empty_row(1500);
    for (size_t r = 0; r < 1500; ++r) {
        table->set_int(0, r, int64_t(r) * 3);
        table->set_string(1, r, "text " + std::to_string(r));
    }
    sg.commit();
    Group& again = sg.begin_write();
    again.get_table(0)->set_int(0, 3, 333);
    again.get_table(1)->set_int(0, 1200, 1);
    sg.commit();
    return read_file_bytes(path);
}

// In the freed file: a table's top, and the root of the column at a slot of
// its columns.
uint64_t table_top(const std::string& b, size_t t)
{
    Image img{b};
    return uint64_t(img.get(uint64_t(img.get(live_top_ref(b), 1)), t));
}

uint64_t column_root(const std::string& b, size_t t, size_t slot)
{
    Image img{b};
    return uint64_t(img.get(uint64_t(img.get(table_top(b, t), 1)), slot));
}

// The free list's chunk nearest before the node at ref (the first one when
// none lies before) moved onto the node, or stretched to end where the
// node ends: the list stays in order and claims the node's space.
void free_chunk_over(std::string& b, uint64_t ref, bool stretch = false)
{
    Image img{b};
    uint64_t top = live_top_ref(b);
    uint64_t positions = uint64_t(img.get(top, 3)), lengths = uint64_t(img.get(top, 4));
    size_t n = img.size(positions);
    ASSERT_GT(n, 1u);
    size_t k = 0;
    while (k < n && uint64_t(img.get(positions, k)) < ref)
        ++k;
    ASSERT_TRUE(k == n || uint64_t(img.get(positions, k)) > ref) << "the node lies at a free chunk";
    k = k == 0 ? 0 : k - 1;
    uint64_t end = ref + Array::get_byte_size_from_header(b.data() + ref);
    uint64_t start = stretch ? uint64_t(img.get(positions, k)) : ref;
    ASSERT_LT(start, end);
    set_element(b, positions, k, int64_t(start));
    set_element(b, lengths, k, int64_t(end - start));
    ASSERT_EQ(uint64_t(img.get(positions, k)), start);
    ASSERT_EQ(uint64_t(img.get(lengths, k)), end - start) << "the lengths are too narrow";
}

// An element of one of the free lists, whose width holds the value.
void set_free_list_element(std::string& b, size_t list_slot, size_t k, int64_t value)
{
    uint64_t list = uint64_t(Image{b}.get(live_top_ref(b), list_slot));
    ASSERT_LT(k, Image{b}.size(list));
    set_element(b, list, k, value);
    ASSERT_EQ(Image{b}.get(list, k), value) << "the list is too narrow";
}

// The first line where got differs from want, with the line wanted; empty
// when none does.
std::string first_different_line(const std::string& got, const std::string& want)
{
    std::istringstream g(got), w(want);
    std::string got_line, want_line;
    while (true) {
        bool more_got = bool(std::getline(g, got_line)), more_want = bool(std::getline(w, want_line));
        if (!more_got && !more_want)
            return "";
        if (!more_got || !more_want || got_line != want_line)
            return (more_got ? got_line : "(end)") + " for " + (more_want ? want_line : "(end)");
    }
}

struct FreeListCase {
    const char* name;
    std::function<void(std::string&)> damage;
    // The writes of the commit over it, by their index in free_list_writes.
    std::vector<size_t> writes;
};

const std::vector<std::pair<const char*, std::function<void(Group&)>>> free_list_writes = {
    {"set_int", [](Group& g) { g.get_table(0)->set_int(0, 4, 4444); }},
    {"set_binary", [](Group& g) { g.get_table(0)->set_binary(1, 4, BinaryData("written", 7)); }},
    {"set_string of the long table", [](Group& g) { g.get_table(1)->set_string(1, 700, "written"); }},
    {"add_empty_row", [](Group& g) { g.get_table(0)->add_empty_row(); }},
};

const size_t set_int_write = 0, set_binary_write = 1, long_write = 2, add_row_write = 3;

// In a child: the writes committed in a session, then the file read fresh
// (every cell, or how the read or the whole-image check refused it) and a
// copy of it read; or "refused" when the commit was, the file then as it
// was and the session reading what it read before the write, able to
// write again.
std::string commit_over_free_list(const std::string& path, const std::function<void(Group&)>& write)
{
    auto cells_text = [](Group& group) {
        std::string text;
        for (const std::string& cell : cells_of(group))
            text += cell + "\n";
        return text;
    };
    const std::string before = read_file_bytes(path);
    {
        std::unique_ptr<Replication> repl = make_in_file_history(path);
        SharedGroup sg(*repl, SessionOptions(Durability::NoSync));
        const std::string read_before = cells_text(const_cast<Group&>(sg.begin_read()));
        sg.end_read();
        Group& group = sg.begin_write();
        try {
            write(group);
            sg.commit();
        }
        catch (const InvalidDatabase& e) {
            if (std::string(e.message()).find(path) == std::string::npos)
                return std::string("the refusal does not name the file: ") + e.message();
            if (sg.get_transact_stage() == SharedGroup::transact_Writing)
                sg.rollback();
            if (read_file_bytes(path) != before)
                return "a refused commit changed the file";
            if (cells_text(const_cast<Group&>(sg.begin_read())) != read_before)
                return "the session reads otherwise after the refusal";
            sg.end_read();
            sg.begin_write();
            sg.rollback();
            return "refused";
        }
    }
    Group fresh(path);
    try {
        check_image(static_cast<SlabAlloc&>(fresh.get_alloc()), fresh.get_top_ref(), path);
        std::string cells = cells_text(fresh);
        fresh.write_to_path(path + ".copy");
        Group copy(path + ".copy");
        if (cells_text(copy) != cells)
            return "its copy reads otherwise";
        return cells;
    }
    catch (const InvalidDatabase& e) {
        return std::string("the committed file is refused: ") + e.message();
    }
}

} // namespace

// A commit that meets damage as it writes the changed nodes out is refused
// before any of them reaches the file: space the file lists as free keeps
// its bytes too, and the header its top.
TEST(DamagedFile, ARefusedCommitLeavesEveryByteOfTheFile)
{
    test::TempDir dir;
    // A file of three commits whose history keeps the last log alone.
    const std::vector<RefusedChange> history = {
        {"the history's leaf counting three logs more than it holds, then a set",
         [&](std::string& b) {
             uint64_t top = live_top_ref(b);
             ASSERT_EQ(Image{b}.size(top), 10u);
             uint64_t leaf = uint64_t(Image{b}.get(top, 8));
             ASSERT_EQ(Image{b}.size(leaf), 1u);
             Array::set_header_size(4, &b[leaf]);
         },
         [](Group& g) { g.get_table("every")->set_bool(2, 10, true); }},
    };
    expect_each_case(make_session_file(dir.path(), 30, nullptr, true), history, commit_refused_leaving_the_file);
    // The first commit over a copy, in streaming form.
    const std::vector<RefusedChange> written = {
        {"a value's ref in the leaf of big values off its node by two, then a row moved over its row",
         [&](std::string& b) {
             uint64_t leaf = first_leaf_of(b, col_type_Binary);
             ASSERT_TRUE(Array::get_context_flag_from_header(b.data() + leaf));
             set_element(b, leaf, 0, Image{b}.get(leaf, 0) - 2);
         },
         [](Group& g) {
             g.get_table("every")->set_int(1, 7, 21);
             g.get_table("every")->move_last_over(10);
         }},
    };
    expect_each_case(make_written_file(dir.path(), 30), written, commit_refused_leaving_the_file);
}

// A free list that claims the space of a live node (its chunk moved onto
// the node or stretched over it, over the next chunk, past the file's end,
// or released at a version not yet written): a commit over it is refused,
// the file as it was and the session reading on, or changes nothing but
// what it wrote: read fresh, the file holds what its undamaged twin holds
// after the same write, and passes the whole-image check. Each node is
// one a commit of those writes keeps below a node it writes anew, or one
// it writes anew itself; what lies further below, which no bounded commit
// looks at, is out of its reach.
TEST(DamagedFile, ACommitOverAFreeListClaimingLiveSpaceChangesOnlyWhatItWrote)
{
    test::TempDir dir;
    const std::string twin = make_freed_file(dir.path());
    const size_t valued = 0, long_table = 1;
    // The columns' slots: the search index of column 4 follows it.
    const size_t binary_slot = 1, float_slot = 6, number_slot = 0, text_slot = 1;
    const std::vector<FreeListCase> cases = {
        {"over a leaf of a column the write leaves alone",
         [&](std::string& b) { free_chunk_over(b, column_root(b, valued, float_slot)); },
         {set_int_write, set_binary_write}},
        {"stretched over a leaf of a column the write leaves alone",
         [&](std::string& b) { free_chunk_over(b, column_root(b, valued, float_slot), true); },
         {set_int_write}},
        {"over the leaf the write changes",
         [&](std::string& b) { free_chunk_over(b, column_root(b, valued, 0)); },
         {set_int_write, add_row_write}},
        {"over an inner node of a column the write leaves alone",
         [&](std::string& b) { free_chunk_over(b, column_root(b, long_table, number_slot)); },
         {long_write}},
        {"over the inner node the write passes",
         [&](std::string& b) { free_chunk_over(b, column_root(b, long_table, text_slot)); },
         {long_write}},
        {"over a long value beside the one written",
         [&](std::string& b) {
             free_chunk_over(b, uint64_t(Image{b}.get(column_root(b, valued, binary_slot), 2)));
         },
         {set_binary_write}},
        {"over a table's top",
         [&](std::string& b) { free_chunk_over(b, table_top(b, long_table)); },
         {set_int_write, add_row_write}},
        {"stretched over a table's top",
         [&](std::string& b) { free_chunk_over(b, table_top(b, long_table), true); },
         {set_int_write}},
        {"over a table's spec",
         [&](std::string& b) { free_chunk_over(b, uint64_t(Image{b}.get(table_top(b, valued), 0))); },
         {set_int_write, add_row_write}},
        {"over the table names",
         [&](std::string& b) { free_chunk_over(b, uint64_t(Image{b}.get(live_top_ref(b), 0))); },
         {set_int_write, long_write}},
        {"over the table directory",
         [&](std::string& b) { free_chunk_over(b, uint64_t(Image{b}.get(live_top_ref(b), 1))); },
         {set_int_write}},
        {"over the history",
         [&](std::string& b) { free_chunk_over(b, uint64_t(Image{b}.get(live_top_ref(b), 8))); },
         {set_int_write}},
        {"over the next chunk",
         [&](std::string& b) {
             Image img{b};
             uint64_t positions = uint64_t(img.get(live_top_ref(b), 3));
             set_free_list_element(b, 4, 0, img.get(positions, 1) - img.get(positions, 0) + 8);
         },
         {set_int_write}},
        {"past the file's end",
         [&](std::string& b) {
             Image img{b};
             uint64_t top = live_top_ref(b);
             uint64_t positions = uint64_t(img.get(top, 3));
             uint64_t last = img.size(positions) - 1;
             set_free_list_element(b, 4, last, int64_t(img.get(top, 2) / 2 - img.get(positions, last) + 64));
         },
         {set_int_write}},
        {"released at a version not yet written",
         [&](std::string& b) {
             set_free_list_element(b, 5, 0, int64_t(Image{b}.get(live_top_ref(b), 6) / 2 + 5));
         },
         {set_int_write, long_write}},
    };
    for (const FreeListCase& c : cases) {
        for (size_t w : c.writes) {
            const auto& [write_name, write] = free_list_writes[w];
            SCOPED_TRACE(std::string(c.name) + ", " + write_name);
            test::TempDir case_dir;
            std::string bytes = twin;
            c.damage(bytes);
            ASSERT_NE(bytes, twin);
            std::string twin_path = case_dir.path("twin"), path = case_dir.path("case");
            write_file(twin_path, twin);
            write_file(path, bytes);
            std::string damaged = test::in_fresh_process([&] { return commit_over_free_list(path, write); });
            if (damaged != "refused") {
                std::string want = test::in_fresh_process([&] { return commit_over_free_list(twin_path, write); });
                EXPECT_EQ(first_different_line(damaged, want), "");
            }
        }
    }
}

// A reader holds a snapshot while a commit frees nodes it reads; the free
// list that commit wrote then has its versions lowered on disk, each chunk
// claiming to have been free before the reader's snapshot. The commits that
// follow are refused, or leave what the reader reads as it was: none writes
// over the reader's nodes.
TEST(DamagedFile, ACommitNeverWritesOverAReadersNodesForAFreeListOfLoweredVersions)
{
    test::TempDir dir;
    make_freed_file(dir.path());
    const std::string path = util::File::resolve("valued", dir.path());
    EXPECT_EQ(test::in_fresh_process([&]() -> std::string {
        std::unique_ptr<Replication> reader_history = make_in_file_history(path);
        std::unique_ptr<Replication> writer_history = make_in_file_history(path);
        SharedGroup reader(*reader_history, SessionOptions(Durability::NoSync));
        SharedGroup writer(*writer_history, SessionOptions(Durability::NoSync));
        Group& read = const_cast<Group&>(reader.begin_read());
        const std::vector<std::string> before = cells_of(read);
        Group& first = writer.begin_write();
        first.get_table(0)->set_int(0, 5, 55);
        first.get_table(1)->set_string(1, 900, "freed");
        writer.commit();
        {
            const std::string bytes = read_file_bytes(path);
            std::string lowered = bytes;
            uint64_t versions = uint64_t(Image{bytes}.get(live_top_ref(bytes), 5));
            for (size_t k = 0; k < Image{bytes}.size(versions); ++k)
                set_element(lowered, versions, k, 1);
            if (lowered == bytes)
                return "no version to lower";
            size_t size = Array::get_byte_size_from_header(bytes.data() + versions);
            if (!write_in_place(path, lowered, versions, size))
                return "the versions were not written";
        }
        for (size_t i = 0; i < 8; ++i) {
            Group& group = writer.begin_write();
            group.get_table(0)->set_string(2, i, std::string(100 + 40 * i, 'w'));
            group.get_table(1)->set_string(1, 100 * i, std::string(300, 'w'));
            try {
                writer.commit();
            }
            catch (const InvalidDatabase&) {
                if (writer.get_transact_stage() == SharedGroup::transact_Writing)
                    writer.rollback();
                break;
            }
        }
        try {
            if (cells_of(read) != before)
                return "the reader's snapshot was written over";
        }
        catch (const InvalidDatabase& e) {
            return std::string("the reader's snapshot reads as damaged: ") + e.message();
        }
        return "";
    }),
              "");
}
