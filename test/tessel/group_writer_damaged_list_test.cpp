// A commit over a stored free list that claims the space of live nodes: it
// is refused before a byte of it reaches the file, whatever shape the
// claim has and however large the commit, and healthy commits of every
// kind are never refused.

#include <gtest/gtest.h>
#include <tessel/array.hpp>
#include <tessel/exceptions.hpp>
#include <tessel/group.hpp>
#include <tessel/group_shared.hpp>
#include <tessel/group_writer.hpp>
#include <tessel/history.hpp>
#include <tessel/image_check.hpp>
#include <tessel/table.hpp>

#include "support/child_processes.hpp"
#include "support/file_bytes.hpp"
#include "support/raw_image.hpp"
#include "support/temp_dir.hpp"

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace tessel;

// Named: a unity build puts this file beside others whose helpers have
// the same names.
namespace writer_claims {

using test::Image;
using test::read_file_bytes;

const char g_key[] = "1234567890123456789012345678901234567890123456789012345678901234";

// Element k of a free list, whose width must hold value.
void set_list_element(std::string& b, uint64_t node, size_t k, int64_t value)
{
    test::set_element(b, node, k, value);
    ASSERT_EQ(Array::get(b.data() + node, k), value) << "a free list too narrow for the damage";
}

const size_t g_rows = 40000;
const size_t g_number_col = 1;

int64_t number_of(size_t row)
{
    return int64_t(row) << 33 | int64_t(row);
}

// One table: a column of values, 5 MB of them, then one of integers too
// wide to pack, whose leaves of 8 KiB the commit writes after the values,
// where the file's sections are large enough for a node of 256 KiB.
void make_file(const std::string& path, const char* key)
{
    std::unique_ptr<Replication> repl = make_in_file_history(path);
    SharedGroup sg(*repl, SessionOptions(Durability::NoSync, key));
    Group& g = sg.begin_write();
    TableRef t = g.add_table("t");
    t->add_column(type_Binary, "value", true);
    t->add_column(type_Int, "number");
    t->add_empty_row(g_rows);
    std::string ballast(200000, 'b');
    for (size_t r = 0; r < 25; ++r)
        t->set_binary(0, r, BinaryData(ballast.data(), ballast.size()));
    for (size_t r = 0; r < g_rows; ++r)
        t->set_int(g_number_col, r, number_of(r));
    sg.commit();
}

// The leaves of column col of the table.
std::vector<uint64_t> column_leaves(const std::string& b, size_t col)
{
    Image img{b};
    uint64_t tables = uint64_t(img.get(img.top(), 1));
    uint64_t columns = uint64_t(img.get(uint64_t(img.get(tables, 0)), 1));
    std::vector<uint64_t> leaves;
    img.leaves(uint64_t(img.get(columns, col)), leaves);
    return leaves;
}

// The free list made to list [start, start + length) with version 0: the
// nearest entry before it (or the first) is moved there, entries it would
// cover are emptied behind it, so that the list stays in order.
void list_chunk(std::string& b, uint64_t start, uint64_t length)
{
    Image img{b};
    uint64_t top = img.top();
    uint64_t positions = uint64_t(img.get(top, 3)), lengths = uint64_t(img.get(top, 4)),
             versions = uint64_t(img.get(top, 5));
    size_t n = img.size(positions);
    ASSERT_GT(n, 0u);
    size_t k = 0;
    while (k + 1 < n && uint64_t(img.get(positions, k + 1)) <= start)
        ++k;
    set_list_element(b, positions, k, int64_t(start));
    set_list_element(b, lengths, k, int64_t(length));
    if (Array::get_width_from_header(b.data() + versions) >= 8)
        set_list_element(b, versions, k, 0);
    for (size_t i = k + 1; i < n && uint64_t(img.get(positions, i)) < start + length; ++i) {
        set_list_element(b, positions, i, int64_t(start + length));
        set_list_element(b, lengths, i, 0);
    }
}

// The shapes of a claim on the leaf at ref, among leaves side by side.
struct Claim {
    const char* name;
    std::function<void(std::string&, uint64_t leaf)> damage;
};

const std::vector<Claim> g_claims = {
    {"onto the leaf's ref", [](std::string& b, uint64_t leaf) { list_chunk(b, leaf, 16); }},
    {"exactly over the leaf", [](std::string& b, uint64_t leaf) { list_chunk(b, leaf, writer_claims::Image{b}.bytes(leaf)); }},
    {"inside the leaf",
     [](std::string& b, uint64_t leaf) {
         size_t bytes = writer_claims::Image{b}.bytes(leaf);
         list_chunk(b, leaf + bytes / 2 / 8 * 8, 64);
     }},
    {"from inside the leaf over the nodes after it",
     [](std::string& b, uint64_t leaf) {
         size_t bytes = writer_claims::Image{b}.bytes(leaf);
         list_chunk(b, leaf + bytes - 16, 3 * bytes);
     }},
    {"from the leaf before into the leaf",
     [](std::string& b, uint64_t leaf) { list_chunk(b, leaf - 64, 128); }},
    {"listed twice",
     [](std::string& b, uint64_t leaf) {
         list_chunk(b, leaf, writer_claims::Image{b}.bytes(leaf));
         Image img{b};
         uint64_t positions = uint64_t(img.get(img.top(), 3)), lengths = uint64_t(img.get(img.top(), 4));
         size_t k = 0;
         while (uint64_t(img.get(positions, k)) != leaf)
             ++k;
         ASSERT_LT(k + 1, img.size(positions));
         set_list_element(b, positions, k + 1, int64_t(leaf));
         set_list_element(b, lengths, k + 1, img.get(lengths, k));
     }},
};

// The writes of a commit: one integer of the last leaf, then the same with
// a value of 4 KiB, or of 256 KiB, before it in the walk.
const std::vector<std::pair<const char*, std::function<void(Group&)>>> g_writes = {
    {"an integer", [](Group& g) { g.get_table("t")->set_int(g_number_col, g_rows - 1, 7); }},
    {"a value of 4 KiB and an integer",
     [](Group& g) {
         std::string value(4096 - 8, 'v');
         g.get_table("t")->set_binary(0, 3, BinaryData(value.data(), value.size()));
         g.get_table("t")->set_int(g_number_col, g_rows - 1, 7);
     }},
    {"a value of 256 KiB and an integer",
     [](Group& g) {
         std::string value(0x40000 - 8, 'v');
         g.get_table("t")->set_binary(0, 3, BinaryData(value.data(), value.size()));
         g.get_table("t")->set_int(g_number_col, g_rows - 1, 7);
     }},
};

// Empty when the table holds what make_file put there.
std::string table_misread(const std::string& path, const char* key)
{
    try {
        std::unique_ptr<Replication> repl = make_in_file_history(path);
        SharedGroup sg(*repl, SessionOptions(Durability::NoSync, key));
        auto t = const_cast<Group&>(sg.begin_read()).get_table("t");
        if (t->size() != g_rows)
            return "rows " + std::to_string(t->size());
        for (size_t r = 0; r + 1 < g_rows; ++r) {
            if (t->get_int(g_number_col, r) != number_of(r))
                return "row " + std::to_string(r) + " reads " + std::to_string(t->get_int(g_number_col, r));
        }
        return "";
    }
    catch (const std::exception& e) {
        return std::string("the table is refused: ") + e.what();
    }
}

// In a child: healthy commits first (each an integer of the first leaf),
// then the file damaged on disk by damage and the write committed over it.
// "refused" when it was refused, the file then byte for byte and in size
// as before; otherwise what went wrong.
std::string commit_over_claim(const std::string& path, const char* key, size_t healthy_commits,
                              const std::function<void(std::string&)>& damage, const std::function<void(Group&)>& write)
{
    std::unique_ptr<Replication> repl = make_in_file_history(path);
    SharedGroup sg(*repl, SessionOptions(Durability::NoSync, key));
    for (size_t i = 0; i < healthy_commits; ++i) {
        sg.begin_write().get_table("t")->set_int(g_number_col, 0, number_of(0));
        sg.commit();
    }
    {
        // The damage lands on disk under the session, as another process's
        // write or the disk's own would.
        std::string bytes = read_file_bytes(path);
        std::string damaged = bytes;
        damage(damaged);
        if (testing::Test::HasFatalFailure())
            return "the damage could not be made";
        if (!test::write_in_place(path, damaged, 0, damaged.size()))
            return "the damage was not written";
    }
    const std::string before = read_file_bytes(path);
    Group& g = sg.begin_write();
    try {
        write(g);
        sg.commit();
    }
    catch (const InvalidDatabase& e) {
        if (std::string(e.message()).find(path) == std::string::npos)
            return std::string("the refusal does not name the file: ") + e.message();
        if (sg.get_transact_stage() == SharedGroup::transact_Writing)
            sg.rollback();
        std::string after = read_file_bytes(path);
        size_t changed = 0;
        for (size_t i = 0; i < std::min(after.size(), before.size()); ++i)
            changed += after[i] != before[i];
        if (changed != 0 || after.size() != before.size())
            return "a refused commit changed " + std::to_string(changed) + " bytes, and the file's size " +
                   std::to_string(before.size()) + " -> " + std::to_string(after.size());
        return "refused";
    }
    return "the commit went through";
}

} // namespace writer_claims

using namespace writer_claims;

// The value of 256 KiB goes first in the walk, into the one chunk the
// damaged list offers, which lies over leaves the integer's commit keeps:
// sent out as soon as it was placed, it wrote over them before the check
// of the kept leaves refused the commit, and the table was lost for good.
TEST(GroupWriterDamagedList, ACommitRefusedForAClaimOnLiveLeavesWritesNothing)
{
    test::TempDir dir;
    const std::string path = dir.path("db");
    make_file(path, nullptr);
    auto over_leaves = [&](std::string& b) {
        std::vector<uint64_t> leaves = column_leaves(b, g_number_col);
        ASSERT_GT(leaves.size(), 38u);
        // Past 4 MiB a section of 512 KiB or more holds the value from the
        // leaf on.
        ASSERT_GE(leaves[0], uint64_t(4) << 20);
        size_t first = 0;
        while (leaves[first] % 0x80000 > 0x40000)
            ++first;
        ASSERT_LT(first + 2, leaves.size());
        list_chunk(b, leaves[first], 0x40000);
    };
    EXPECT_EQ(test::in_fresh_process([&] { return commit_over_claim(path, nullptr, 0, over_leaves, g_writes[2].second); }),
              "refused");
    EXPECT_EQ(test::in_fresh_process([&] { return table_misread(path, nullptr); }), "");
}

// Every shape of a claim on a leaf the commit keeps, for a commit of a
// session that has made none before it and for one after five healthy
// ones, with values of each size ahead of the integer: each is refused and
// leaves the file as it was, and the table reads whole.
TEST(GroupWriterDamagedList, NoClaimOnALeafTheCommitKeepsLetsItWrite)
{
    test::TempDir dir;
    const std::string pristine = dir.path("pristine");
    make_file(pristine, nullptr);
    const std::string pristine_bytes = read_file_bytes(pristine);
    for (const Claim& claim : g_claims) {
        for (size_t healthy : {size_t(0), size_t(5)}) {
            for (const auto& [write_name, write] : g_writes) {
                SCOPED_TRACE(std::string(claim.name) + ", after " + std::to_string(healthy) + " commits, " +
                             write_name);
                const std::string path = dir.path("case");
                test::write_file(path, pristine_bytes);
                auto damage = [&](std::string& b) {
                    std::vector<uint64_t> leaves = column_leaves(b, g_number_col);
                    ASSERT_GT(leaves.size(), 20u);
                    claim.damage(b, leaves[10]);
                };
                EXPECT_EQ(test::in_fresh_process([&] { return commit_over_claim(path, nullptr, healthy, damage, write); }),
                          "refused");
                EXPECT_EQ(test::in_fresh_process([&] { return table_misread(path, nullptr); }), "");
            }
        }
    }
}

// The positive control: commits of every durability, plain and encrypted,
// small ones, values of up to a megabyte, and a commit of more than 8 MiB,
// each over the free list the one before it left, none refused; the file
// then reads back as written and, plain, passes the whole-image check.
TEST(GroupWriterDamagedList, HealthyCommitsOfEveryKindAreNeverRefused)
{
    const size_t freed_children_met = GroupWriter::freed_children_met();
    for (Durability durability : {Durability::Full, Durability::NoSync, Durability::MemoryOnly}) {
        for (const char* key : {static_cast<const char*>(nullptr), g_key}) {
            SCOPED_TRACE(std::to_string(int(durability)) + (key ? " encrypted" : " plain"));
            test::TempDir dir;
            const std::string path = dir.path("db");
            std::vector<std::string> model;
            std::unique_ptr<Replication> repl = make_in_file_history(path);
            auto session = std::make_unique<SharedGroup>(*repl, SessionOptions(durability, key));
            SharedGroup& sg = *session;
            {
                TableRef t = sg.begin_write().add_table("t");
                t->add_column(type_Binary, "value", true);
                t->add_column(type_Int, "number");
                sg.commit();
            }
            auto commit = [&](size_t values, size_t size_step, size_t ints) {
                Group& g = sg.begin_write();
                TableRef t = g.get_table("t");
                for (size_t row = model.size() % 3; row < model.size(); row += 4) {
                    t->set_binary(0, row, BinaryData());
                    model[row].clear();
                }
                for (size_t k = 0; k < values; ++k) {
                    std::string value(8 + (model.size() * size_step) % (1 << 20), char('a' + model.size() % 26));
                    size_t row = t->add_empty_row();
                    t->set_binary(0, row, BinaryData(value.data(), value.size()));
                    model.push_back(value);
                }
                size_t first = t->size();
                t->add_empty_row(ints);
                for (size_t row = first; row < first + ints; ++row) {
                    t->set_int(1, row, int64_t(row) << 35);
                    model.emplace_back();
                }
                ASSERT_NO_THROW(sg.commit());
            };
            for (size_t i = 0; i < 30; ++i)
                commit(3, 77777, 50);
            {
                // More than 8 MiB: 40 values of 256 KiB.
                Group& g = sg.begin_write();
                TableRef t = g.get_table("t");
                for (size_t k = 0; k < 40; ++k) {
                    std::string value(0x40000 - 8, char('A' + k % 26));
                    size_t row = t->add_empty_row();
                    t->set_binary(0, row, BinaryData(value.data(), value.size()));
                    model.push_back(value);
                }
                ASSERT_NO_THROW(sg.commit());
            }
            for (size_t i = 0; i < 20; ++i)
                commit(2, 131071, 500);
            auto t = const_cast<Group&>(sg.begin_read()).get_table("t");
            ASSERT_EQ(t->size(), model.size());
            size_t differing = 0;
            for (size_t row = 0; row < model.size(); ++row) {
                BinaryData b = t->get_binary(0, row);
                differing += std::string(b.data() ? b.data() : "", b.size()) != model[row];
            }
            EXPECT_EQ(differing, 0u);
            sg.end_read();
            session.reset();
            if (durability != Durability::MemoryOnly && !key) {
                Group fresh(path);
                EXPECT_NO_THROW(check_image(static_cast<SlabAlloc&>(fresh.get_alloc()), fresh.get_top_ref(), path));
            }
        }
    }
    // Nor did a commit take a node it freed for one a parent still names.
    EXPECT_EQ(GroupWriter::freed_children_met(), freed_children_met);
}

namespace writer_claims {

std::string text_of(size_t row)
{
    std::string s = "text " + std::to_string(row);
    return s + std::string(15 - s.size(), '.');
}

// The table of make_file with strings of 15 bytes, the longest of a short
// leaf, in place of the values: leaves of 16 KiB, twice the largest leaf
// of integers.
void make_text_file(const std::string& path)
{
    std::unique_ptr<Replication> repl = make_in_file_history(path);
    SharedGroup sg(*repl, SessionOptions(Durability::NoSync));
    Group& g = sg.begin_write();
    TableRef t = g.add_table("t");
    t->add_column(type_String, "text");
    t->add_column(type_Int, "number");
    t->add_empty_row(g_rows);
    for (size_t r = 0; r < g_rows; ++r) {
        t->set_string(0, r, text_of(r));
        t->set_int(g_number_col, r, number_of(r));
    }
    sg.commit();
}

std::string texts_misread(const std::string& path)
{
    try {
        std::unique_ptr<Replication> repl = make_in_file_history(path);
        SharedGroup sg(*repl, SessionOptions(Durability::NoSync));
        auto t = const_cast<Group&>(sg.begin_read()).get_table("t");
        for (size_t r = 0; r + 1 < g_rows; ++r) {
            if (t->get_string(0, r) != text_of(r))
                return "row " + std::to_string(r) + " reads " + std::string(t->get_string(0, r));
        }
        return "";
    }
    catch (const std::exception& e) {
        return std::string("the table is refused: ") + e.what();
    }
}

} // namespace writer_claims

// A chunk that starts deep inside a leaf larger than the reach of the map
// of listed chunks before a chunk: the leaf's ref lies where nothing is
// marked, and only its whole extent shows the claim.
TEST(GroupWriterDamagedList, AClaimDeepInsideALargeKeptLeafIsRefused)
{
    test::TempDir dir;
    const std::string pristine = dir.path("pristine");
    make_text_file(pristine);
    const std::string pristine_bytes = read_file_bytes(pristine);
    auto write = [](Group& g) { g.get_table("t")->set_string(0, g_rows - 1, "changed"); };
    for (size_t depth : {size_t(10) << 10, size_t(15) << 10}) {
        for (size_t healthy : {size_t(0), size_t(5)}) {
            SCOPED_TRACE(std::to_string(depth) + " bytes in, after " + std::to_string(healthy) + " commits");
            const std::string path = dir.path("case");
            test::write_file(path, pristine_bytes);
            auto damage = [&](std::string& b) {
                std::vector<uint64_t> leaves = column_leaves(b, 0);
                ASSERT_GT(leaves.size(), 20u);
                ASSERT_GT(writer_claims::Image{b}.bytes(leaves[10]), depth + 64);
                list_chunk(b, leaves[10] + depth, 64);
            };
            EXPECT_EQ(test::in_fresh_process([&] { return commit_over_claim(path, nullptr, healthy, damage, write); }),
                      "refused");
            EXPECT_EQ(test::in_fresh_process([&] { return texts_misread(path); }), "");
            EXPECT_EQ(test::in_fresh_process([&] { return table_misread(path, nullptr); }), "");
        }
    }
}
