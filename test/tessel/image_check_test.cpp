#include <tessel/image_check.hpp>

#include <tessel/alloc_slab.hpp>
#include <tessel/array.hpp>
#include <tessel/exceptions.hpp>
#include <tessel/group.hpp>
#include <tessel/link_view.hpp>
#include <tessel/table.hpp>

#include <gtest/gtest.h>

#include "support/file_bytes.hpp"
#include "support/temp_dir.hpp"

#include <cstdint>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace tessel {
namespace {

constexpr size_t target_rows = 40000;

// A written image whose only link-list column holds a list of each width a
// list's rows take (rows up to the target's last, 39999), and one list of
// two leaves: origin row r's list is lists()[r].
std::vector<std::vector<size_t>> lists()
{
    std::vector<size_t> long_list;
    for (size_t i = 0; i < 1500; ++i)
        long_list.push_back(i * 7 % target_rows);
    return {{0}, {1, 0}, {3}, {15, 2}, {100, 5}, {300}, {target_rows - 1, 2}, long_list};
}

std::string write_image(const std::string& dir)
{
    Group group;
    TableRef target = group.add_table("target");
    target->add_column(type_Int, "n");
    target->add_empty_row(target_rows);
    TableRef origin = group.add_table("origin");
    origin->add_column_link(type_LinkList, "links", *target);
    const std::vector<std::vector<size_t>> rows = lists();
    origin->add_empty_row(rows.size());
    for (size_t r = 0; r < rows.size(); ++r) {
        LinkViewRef list = origin->get_linklist_mutable(0, r);
        for (size_t row : rows[r])
            list->add(row);
    }
    std::string path = dir + "/written.tessel";
    group.write_to_path(path);
    return test::read_file_bytes(path);
}

// The written image's bytes, by the refs its nodes hold.
struct Image {
    std::string bytes;

    char* header(uint64_t ref)
    {
        return bytes.data() + ref;
    }
    uint64_t slot(uint64_t ref, size_t k)
    {
        EXPECT_LT(k, Array::get_size_from_header(header(ref)));
        return uint64_t(Array::get(header(ref), k));
    }
    uint64_t top()
    {
        SlabAlloc::StreamingFooter footer;
        std::memcpy(&footer, bytes.data() + bytes.size() - sizeof footer, sizeof footer);
        return footer.m_top_ref;
    }
    // The list of origin row r, in the leaf of refs the column's root is.
    uint64_t list(size_t r)
    {
        uint64_t origin = slot(slot(top(), 1), 1);
        uint64_t root = slot(slot(origin, 1), 0);
        EXPECT_FALSE(Array::get_is_inner_bptree_node_from_header(header(root)));
        return slot(root, r);
    }
    // Value k of a node of 8, 16 or 32 bits per value, stored as v.
    void set_value(uint64_t node, size_t k, int64_t v)
    {
        size_t width = Array::get_width_from_header(header(node));
        ASSERT_TRUE(width == 8 || width == 16 || width == 32) << width;
        ASSERT_LT(k, Array::get_size_from_header(header(node)));
        char* at = header(node) + Array::header_size + k * width / 8;
        for (size_t b = 0; b < width / 8; ++b)
            at[b] = char(uint64_t(v) >> (8 * b));
        ASSERT_EQ(Array::get(header(node), k), v) << "too wide for the node";
    }
};

// Checks the image as its writer's check of it does, plain, and as any
// image is checked; the messages of the two, empty where one passed.
std::pair<std::string, std::string> check_both_ways(const std::string& dir, const std::string& bytes)
{
    std::string path = dir + "/checked.tessel";
    util::File::try_remove(path);
    test::write_file_bytes(path, bytes);
    SlabAlloc alloc;
    SlabAlloc::Config cfg;
    cfg.read_only = true;
    cfg.no_create = true;
    ref_type top = alloc.attach_file(path, cfg);
    auto run = [&](const std::function<void()>& check) -> std::string {
        try {
            check();
        }
        catch (const InvalidDatabase& e) {
            return e.what();
        }
        return {};
    };
    return {run([&] { check_written_image(alloc, top, path, true); }),
            run([&] { check_image(alloc, top, path); })};
}

// The check of an image just written takes most lists of rows whole, by a
// path of their own: it refuses each fault of a list there that the check
// of any image refuses, and passes a list of each width (the positive
// control).
TEST(ImageCheck, AWrittenImageIsRefusedForEachFaultOfAListOfRows)
{
    test::TempDir dir;
    const Image written{write_image(dir.path())};
    {
        Image img = written;
        std::set<size_t> widths;
        for (size_t r = 0; r + 1 < lists().size(); ++r)
            widths.insert(Array::get_width_from_header(img.header(img.list(r))));
        ASSERT_EQ(widths, (std::set<size_t>{0, 1, 2, 4, 8, 16, 32}));
        ASSERT_TRUE(Array::get_is_inner_bptree_node_from_header(img.header(img.list(lists().size() - 1))));
        auto [written_check, any_check] = check_both_ways(dir.path(), img.bytes);
        EXPECT_EQ(written_check, "");
        EXPECT_EQ(any_check, "");
    }
    struct Case {
        const char* name;
        std::function<void(Image&)> damage;
    };
    const Case cases[] = {
        {"a row one past the target's last", [](Image& img) { img.set_value(img.list(6), 0, target_rows); }},
        {"a negative row", [](Image& img) { img.set_value(img.list(4), 1, -1); }},
        {"a negative row in a list's second leaf",
         [](Image& img) {
             uint64_t inner = img.list(lists().size() - 1);
             img.set_value(img.slot(inner, 2), 3, -5);
         }},
        {"a list flagged as holding refs", [](Image& img) { img.header(img.list(5))[4] |= 0x40; }},
        {"a list flagged as an inner node", [](Image& img) { img.header(img.list(3))[4] |= char(0x80); }},
        {"a list of byte-multiple width",
         [](Image& img) {
             char& flags = img.header(img.list(4))[4];
             flags = char((flags & ~0x18) | (Array::wtype_Multiply << 3));
         }},
        {"a list of no width type",
         [](Image& img) {
             char& flags = img.header(img.list(4))[4];
             flags = char((flags & ~0x18) | (Array::wtype_Ignore << 3));
         }},
        {"a list whose rows reach past the image",
         [](Image& img) { Array::set_header_size(0xFFFFF0, img.header(img.list(6))); }},
        {"a list's ref past the image",
         [](Image& img) {
             uint64_t origin = img.slot(img.slot(img.top(), 1), 1);
             uint64_t root = img.slot(img.slot(origin, 1), 0);
             img.set_value(root, 2, int64_t(img.bytes.size()) + 4096);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Image img = written;
        c.damage(img);
        if (testing::Test::HasFatalFailure())
            return;
        auto [written_check, any_check] = check_both_ways(dir.path(), img.bytes);
        EXPECT_NE(any_check, "");
        EXPECT_NE(written_check, "");
    }
}

// A written image is read back a piece of about a hundred kilobytes at a
// time: a fault at the end of any leaf of a column of megabytes is refused,
// whichever piece the leaf begins in and ends in, and a value larger than
// any piece is read where it lies; the whole image passes (the positive
// control).
TEST(ImageCheck, AWrittenImageReadBackInPiecesIsRefusedAtTheEndOfAnyLeaf)
{
    test::TempDir dir;
    const size_t rows = 140000;
    const std::string big_value(600 * 1024, 'v');
    std::string bytes;
    {
        Group group;
        TableRef t = group.add_table("t");
        t->add_column(type_String, "s");
        t->add_column(type_Binary, "b");
        t->add_empty_row(rows);
        for (size_t r = 0; r < rows; ++r)
            t->set_string(0, r, "value " + std::to_string(100000 + r));
        t->set_binary(1, rows - 1, BinaryData(big_value.data(), big_value.size()));
        std::string path = dir.path() + "/written.tessel";
        group.write_to_path(path);
        bytes = test::read_file_bytes(path);
    }
    Image img{bytes};
    uint64_t columns = img.slot(img.slot(img.slot(img.top(), 1), 0), 1);
    uint64_t strings = img.slot(columns, 0);
    ASSERT_TRUE(Array::get_is_inner_bptree_node_from_header(img.header(strings)));
    std::vector<uint64_t> leaves;
    for (size_t k = 1; k + 1 < Array::get_size_from_header(img.header(strings)); ++k)
        leaves.push_back(img.slot(strings, k));
    ASSERT_GT(leaves.size() * Array::get_byte_size_from_header(img.header(leaves[0])), size_t(2) << 20);
    {
        auto [written_check, any_check] = check_both_ways(dir.path(), img.bytes);
        EXPECT_EQ(written_check, "");
        EXPECT_EQ(any_check, "");
    }
    for (uint64_t leaf : leaves) {
        SCOPED_TRACE(leaf);
        size_t width = Array::get_width_from_header(img.header(leaf));
        size_t size = Array::get_size_from_header(img.header(leaf));
        ASSERT_EQ(width, 16u);
        // The last slot's count of unused bytes, past the slot.
        char& count = img.header(leaf)[Array::header_size + size * width - 1];
        char kept = count;
        count = char(width + 1);
        std::string written_check = check_both_ways(dir.path(), img.bytes).first;
        EXPECT_NE(written_check.find("string slot"), std::string::npos) << written_check;
        count = kept;
    }
    // The big value's node, larger than a piece, flagged as integers.
    uint64_t binaries = img.slot(columns, 1);
    uint64_t last_leaf = binaries;
    while (Array::get_is_inner_bptree_node_from_header(img.header(last_leaf)))
        last_leaf = img.slot(last_leaf, Array::get_size_from_header(img.header(last_leaf)) - 2);
    uint64_t blob = img.slot(last_leaf, Array::get_size_from_header(img.header(last_leaf)) - 1);
    ASSERT_EQ(Array::get_size_from_header(img.header(blob)), big_value.size());
    char& flags = img.header(blob)[4];
    flags = char((flags & ~0x18) | (Array::wtype_Bits << 3));
    auto [written_check, any_check] = check_both_ways(dir.path(), img.bytes);
    EXPECT_NE(written_check.find("big blob"), std::string::npos) << written_check;
    EXPECT_NE(any_check, "");
}

} // namespace
} // namespace tessel
