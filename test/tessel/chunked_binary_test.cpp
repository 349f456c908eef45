/*
 * Tests reading binary values through ChunkedBinaryData, whether the bytes sit in one memory
 * buffer or in a column cell split into chunks. Values are written while a ChunkLimitScope lowers
 * the chunk size, then read back after that scope ends by copy_to, write_to or
 * ChunkedBinaryInputStream and compared with a plain string. Each column is created on the default
 * allocator and released by an explicit destroy().
 */
#include <tessel/chunked_binary.hpp>

#include <tessel/array_blob.hpp>
#include <tessel/column_binary.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

using namespace tessel;

namespace {

TEST(ChunkedBinary, InMemoryValues)
{
    const char bytes[] = "hello";
    ChunkedBinaryData five(BinaryData(bytes, 5));
    EXPECT_EQ(five.size(), 5u);
    EXPECT_FALSE(five.is_null());
    EXPECT_EQ(five.get_first_chunk(), BinaryData(bytes, 5));
    char out[10] = {};
    // The third argument is the offset to start from: 5 bytes less 2 leaves 3, although the buffer
    // has room for 10. An offset equal to the size copies nothing.
    EXPECT_EQ(five.copy_to(out, 10, 2), 3u);
    EXPECT_EQ(std::string(out, 3), "llo");
    EXPECT_EQ(five.copy_to(out, 10, 5), 0u);
    EXPECT_EQ(five.size(), 5u) << "a view reads again from the start";

    // Braces are needed here: with parentheses around BinaryData() this would declare a function.
    ChunkedBinaryData null_value{BinaryData()};
    EXPECT_EQ(null_value.size(), 0u);
    EXPECT_TRUE(null_value.is_null());
    EXPECT_TRUE(null_value.get_first_chunk().is_null());
    std::ostringstream os;
    null_value.write_to(os);
    EXPECT_EQ(os.str(), "");
    ChunkedBinaryInputStream in(null_value);
    const char* b;
    const char* e;
    EXPECT_FALSE(in.next_block(b, e));

    // A size of 0 doesn't imply null, so callers must ask is_null() to tell the two apart.
    ChunkedBinaryData empty(BinaryData("", 0));
    EXPECT_FALSE(empty.is_null());
    EXPECT_EQ(empty.size(), 0u);
}

// The histories' column has no read of a value as one piece, which would
// take a chunked value for null.
template <class Column, class = void>
struct HasGet : std::false_type {
};
// Chosen only when get(size_t) compiles on a const Column; otherwise substitution fails quietly
// and the false primary template is used.
template <class Column>
struct HasGet<Column, std::void_t<decltype(std::declval<const Column&>().get(size_t(0)))>> : std::true_type {
};
static_assert(HasGet<BinaryColumn>::value);
static_assert(!HasGet<ChunkedBinaryColumn>::value);

// A value stored in chunks is read in place, chunk by chunk.
TEST(ChunkedBinary, ColumnCellsReadChunkByChunk)
{
    Allocator& alloc = Allocator::get_default();
    ChunkedBinaryColumn column(alloc, ChunkedBinaryColumn::create(alloc));
    std::string value(1000, '\0');
    // The pattern repeats every 256 bytes, so neighbouring 64-byte chunks differ and a swapped or
    // repeated neighbour shows up.
    for (size_t i = 0; i < value.size(); ++i)
        value[i] = char(i * 7);
    {
        ArrayBlob::ChunkLimitScope limit(64);
        column.add(BinaryData(value.data(), value.size()));
    }
    ChunkedBinaryData data(column, 0);
    EXPECT_EQ(data.size(), value.size());
    EXPECT_FALSE(data.is_null());
    EXPECT_EQ(data.get_first_chunk().size(), 64u);

    std::ostringstream os;
    data.write_to(os);
    EXPECT_EQ(os.str(), value);

    // Ranges that start and end inside chunks, across several of them.
    for (size_t offset : {0u, 1u, 63u, 64u, 500u, 999u, 1000u}) {
        std::string out(300, '?');
        const size_t n = data.copy_to(out.data(), out.size(), offset);
        // Near the end the copy is cut short: offset 999 gives 1 byte and offset 1000 gives 0.
        EXPECT_EQ(n, std::min<size_t>(300, value.size() - offset)) << offset;
        EXPECT_EQ(out.substr(0, n), value.substr(offset, n)) << offset;
    }
    // One byte can't hold the value, so copy_to has to replace the buffer through the pointer.
    std::unique_ptr<char[]> whole(new char[1]);
    EXPECT_EQ(data.copy_to(whole), value.size());
    EXPECT_EQ(std::string(whole.get(), value.size()), value);

    ChunkedBinaryInputStream in(data);
    std::string read;
    const char* b;
    const char* e;
    size_t blocks = 0;
    while (in.next_block(b, e)) {
        read.append(b, e);
        ++blocks;
    }
    EXPECT_EQ(read, value);
    // 1000 bytes make 15 full chunks of 64 and a last one of 40.
    EXPECT_EQ(blocks, 16u);
    column.destroy();
}

// Short values share one blob per leaf, which readers take as one run of
// bytes: a chunk limit shorter than the leaf's bytes must not split it.
TEST(ChunkedBinary, ShortValuesStayWholeUnderAChunkLimit)
{
    Allocator& alloc = Allocator::get_default();
    ChunkedBinaryColumn column(alloc, ChunkedBinaryColumn::create(alloc));
    std::vector<std::string> values;
    for (int i = 0; i < 8; ++i)
        values.push_back(std::string(50, char('a' + i)));
    {
        // Each 50-byte value is already longer than this limit, as is the leaf they share.
        ArrayBlob::ChunkLimitScope limit(40);
        for (const std::string& v : values)
            column.add(BinaryData(v.data(), v.size()));
        column.set(3, BinaryData("set", 3));
        column.insert(0, BinaryData(values[7].data(), values[7].size()));
    }
    values[3] = "set";
    // Repeats the column's edits in the same order, so "set" moves from index 3 to 4.
    values.insert(values.begin(), values[7]);
    ASSERT_EQ(column.size(), values.size());
    for (size_t i = 0; i < values.size(); ++i) {
        std::ostringstream read;
        ChunkedBinaryData(column, i).write_to(read);
        EXPECT_EQ(read.str(), values[i]) << i;
    }
    column.destroy();
}

} // namespace
