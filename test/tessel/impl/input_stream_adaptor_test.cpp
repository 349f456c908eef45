#include <tessel/impl/input_stream_adaptor.hpp>

#include <tessel/sync/changeset_encoder.hpp>
#include <tessel/sync/changeset_parser.hpp>

#include <gtest/gtest.h>

#include "support/changeset_builder.hpp"

#include <sstream>
#include <string>

namespace tessel {
namespace {

using _impl::NoCopyInputStreamAdaptor;

// Blocks come in reads of at most the buffer's size, in order, and nothing
// after the last byte; an empty stream has no block at all.
TEST(NoCopyInputStreamAdaptor, HandsOutTheStreamInBlocksOfAtMostTheBufferSize)
{
    for (const std::string& input : {std::string(), std::string("a"), std::string(1000, 'x') + "yz"}) {
        for (size_t buffer_size : {size_t(1), size_t(7), size_t(1024)}) {
            std::istringstream in(input);
            NoCopyInputStreamAdaptor adaptor(in, buffer_size);
            std::string read;
            size_t blocks = 0;
            const char* begin;
            const char* end;
            while (adaptor.next_block(begin, end)) {
                ASSERT_GT(end - begin, 0);
                ASSERT_LE(size_t(end - begin), buffer_size);
                read.append(begin, end);
                ++blocks;
            }
            EXPECT_EQ(read, input) << buffer_size;
            EXPECT_EQ(blocks, (input.size() + buffer_size - 1) / buffer_size) << buffer_size;
            EXPECT_FALSE(adaptor.next_block(begin, end));
        }
    }
}

// The parser reads a changeset from a plain stream whatever the blocks cut:
// strings and integers that straddle two reads come out whole.
TEST(NoCopyInputStreamAdaptor, ChangesetsParseAcrossEveryBlockBoundary)
{
    test::ChangesetBuilder built;
    built.table("Person").create(1).insert_text(1, 0, "a text of some length that crosses blocks");
    built.set(1, -1234567890123, "age");
    util::metered::vector<char> bytes;
    sync::encode_changeset(built.cs, bytes);
    const std::string encoded(bytes.data(), bytes.size());
    for (size_t buffer_size : {size_t(1), size_t(2), size_t(5), size_t(64)}) {
        std::istringstream in(encoded);
        NoCopyInputStreamAdaptor adaptor(in, buffer_size);
        sync::Changeset parsed;
        sync::parse_changeset(adaptor, parsed);
        EXPECT_EQ(parsed, built.cs) << buffer_size;
    }
}

} // namespace
} // namespace tessel
