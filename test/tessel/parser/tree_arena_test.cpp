#include <tessel/parser/tree_arena.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

using tessel::parser::TreeArena;

namespace {

struct Piece {
    unsigned char* data;
    size_t size;
    unsigned char fill;
};

// Writes each run full, then checks every run still holds its own bytes:
// runs that overlap, or reach past their block, fail here or in the
// allocator when the arena frees its blocks.
void check_runs(const std::vector<Piece>& runs)
{
    for (const Piece& r : runs)
        std::memset(r.data, r.fill, r.size);
    for (const Piece& r : runs) {
        for (size_t i = 0; i < r.size; ++i)
            ASSERT_EQ(r.fill, r.data[i]) << "run of " << r.size << " bytes, byte " << i;
    }
}

} // namespace

// Texts leave the top of a block at any byte, and a block made for one
// request ends wherever that request does; an aligned run after them must
// start on its alignment and still fit in its block.
TEST(TreeArena, AlignedRunsAfterTextsStayInsideTheirBlock)
{
    struct Step {
        size_t size;
        size_t align;
    };
    const size_t odd = 100003;
    const std::vector<std::vector<Step>> cases = {
        {{odd - 2, 1}, {64, 8}, {4096, 8}}, // aligned, the top lies past the block's end
        {{odd - 3, 1}, {3, 1}, {8, 8}},     // the block full to its last byte
        {{odd - 8, 1}, {8, 8}, {1, 1}},
        {{3, 1}, {48, 8}, {5, 1}, {48, 16}, {2000, 8}, {7, 1}, {odd, 8}, {1, 1}, {16, 16}},
    };
    unsigned char fill = 1;
    for (const auto& steps : cases) {
        TreeArena arena(odd);
        std::vector<Piece> runs;
        for (const Step& s : steps) {
            auto* p = static_cast<unsigned char*>(arena.allocate(s.size, s.align));
            EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(p) % s.align);
            runs.push_back({p, s.size, fill++});
        }
        check_runs(runs);
    }
}

TEST(TreeArena, GrowKeepsTheBytesInPlaceOrMoved)
{
    TreeArena arena(256);
    auto* first = static_cast<char*>(arena.allocate(16, 8));
    std::memset(first, 'a', 16);
    // The last run grows where it is while its block has room.
    auto* grown = static_cast<char*>(arena.grow(first, 16, 64, 8));
    EXPECT_EQ(first, grown);
    std::memset(grown + 16, 'b', 48);

    // Not the last run any more: it moves, bytes and all.
    auto* other = static_cast<char*>(arena.allocate(8, 8));
    std::memset(other, 'c', 8);
    auto* moved = static_cast<char*>(arena.grow(grown, 64, 128, 8));
    EXPECT_NE(grown, moved);
    EXPECT_EQ(std::string(16, 'a') + std::string(48, 'b'), std::string(moved, 64));
    EXPECT_EQ(std::string(8, 'c'), std::string(other, 8));

    // Past its block's room it moves to a new block.
    auto* large = static_cast<char*>(arena.grow(moved, 128, 100000, 8));
    EXPECT_EQ(std::string(16, 'a') + std::string(48, 'b'), std::string(large, 64));
    std::memset(large, 'd', 100000);
    EXPECT_EQ(std::string(8, 'c'), std::string(other, 8));

    // An empty run grows from nothing.
    auto* fresh = static_cast<char*>(arena.grow(nullptr, 0, 32, 8));
    std::memset(fresh, 'e', 32);
}

TEST(TreeArena, CopiesAreTheArenasOwn)
{
    TreeArena arena;
    std::string text = "some text";
    tessel::StringData copy = arena.text(text);
    text.assign(text.size(), '#');
    EXPECT_EQ("some text", std::string(copy));
    EXPECT_EQ(0u, arena.text(tessel::StringData()).size());
    EXPECT_FALSE(arena.text(tessel::StringData()).is_null());

    std::vector<tessel::StringData> parts = {"a", "bc"};
    auto held = arena.texts(parts.data(), parts.size());
    parts.clear();
    ASSERT_EQ(2u, held.size());
    EXPECT_EQ("bc", std::string(held[1]));
}
