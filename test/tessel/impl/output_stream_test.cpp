#include <tessel/impl/output_stream.hpp>
#include <tessel/util/file_streambuf.hpp>

#include <gtest/gtest.h>

#include "support/file_bytes.hpp"
#include "support/temp_dir.hpp"

#include <cstdint>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace tessel {
namespace {

using _impl::ArrayWriterBase;
using _impl::OutputStream;

// Nodes of every size a copy writes in place (up to 256 bytes) and past
// it, their bytes distinct, so that a byte out of place shows.
std::vector<std::string> nodes_of_many_sizes()
{
    std::vector<std::string> nodes;
    uint32_t seed = 7;
    for (size_t size : {8, 16, 16, 24, 8, 40, 16, 64, 248, 256, 264, 16, 512, 8, 136, 16, 16, 4096, 32}) {
        std::string node(size, '\0');
        for (char& c : node) {
            seed = seed * 1103515245 + 12345;
            c = char(seed >> 16);
        }
        nodes.push_back(node);
    }
    return nodes;
}

// Writes the header's 24 bytes, then the nodes; returns their refs.
std::vector<ref_type> write_all(OutputStream& out, const std::vector<std::string>& nodes)
{
    out.write_bytes(std::string(24, 'H').data(), 24);
    std::vector<ref_type> refs;
    for (const std::string& node : nodes)
        refs.push_back(out.write_array(node.data(), node.size(), ArrayWriterBase::marker));
    return refs;
}

// A file's stream buffer takes small nodes into its put area directly,
// whole where they fit and split across its writes where they do not: the
// file holds what a stream of another kind gets, byte for byte, each node
// at the ref returned and beginning with the marker.
TEST(OutputStream, AFileGetsTheBytesAnyStreamGetsWhateverItsBufferSize)
{
    const std::vector<std::string> nodes = nodes_of_many_sizes();
    std::ostringstream expected_stream;
    OutputStream expected_out(expected_stream);
    const std::vector<ref_type> expected_refs = write_all(expected_out, nodes);
    const std::string expected = expected_stream.str();
    ASSERT_EQ(expected_out.get_pos(), expected.size());
    for (size_t i = 0; i < nodes.size(); ++i) {
        ASSERT_EQ(expected.compare(expected_refs[i], 4, "AAAA"), 0) << i;
        ASSERT_EQ(expected.compare(expected_refs[i] + 4, nodes[i].size() - 4, nodes[i], 4), 0) << i;
    }

    test::TempDir dir;
    // Smaller than a node, a few nodes wide, and wider than them all.
    for (size_t buffer_size : {size_t(8), size_t(20), size_t(64), size_t(300), size_t(1) << 16}) {
        SCOPED_TRACE(buffer_size);
        std::string path = dir.path() + "/image-" + std::to_string(buffer_size);
        util::File file(path, util::File::access_ReadWrite, util::File::create_Exclusive);
        std::vector<ref_type> refs;
        {
            util::File::Streambuf buffer(&file, buffer_size);
            std::ostream os(&buffer);
            os.exceptions(std::ios_base::badbit | std::ios_base::failbit);
            OutputStream out(os);
            refs = write_all(out, nodes);
            EXPECT_EQ(out.get_pos(), expected.size());
            ASSERT_EQ(buffer.pubsync(), 0);
        }
        EXPECT_EQ(refs, expected_refs);
        EXPECT_TRUE(test::read_file_bytes(path) == expected);
    }
}

} // namespace
} // namespace tessel
