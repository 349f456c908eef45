// The in-file history read from a damaged file: its nodes are read through
// the same layer as the tables', so a node of another kind than its role
// refuses the commit that meets it, the file as it was, the process alive.
#include <tessel/array.hpp>
#include <tessel/exceptions.hpp>
#include <tessel/group.hpp>
#include <tessel/group_shared.hpp>
#include <tessel/history.hpp>
#include <tessel/table.hpp>

#include <gtest/gtest.h>

#include "support/file_bytes.hpp"
#include "support/temp_dir.hpp"

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace tessel;

namespace {

// A file whose history holds the logs of a few commits, kept by a reader of
// the first snapshot: each short enough for a leaf of small values, or each
// long enough for a leaf of long values. The commit over the damage logs a
// long value, which turns a leaf of small values into one of long values.
std::string make_history_file(const std::string& dir, bool long_logs)
{
    std::string path = util::File::resolve(long_logs ? "long-logs" : "short-logs", dir);
    std::unique_ptr<Replication> history = make_in_file_history(path);
    SharedGroup sg(*history, SessionOptions(Durability::NoSync));
    {
        Group& g = sg.begin_write();
        TableRef t = g.add_table("t");
        t->add_column(type_Int, "v");
        t->add_column(type_String, "s");
        t->add_empty_row(10);
        sg.commit();
    }
    std::unique_ptr<Replication> reader_history = make_in_file_history(path);
    SharedGroup reader(*reader_history, SessionOptions(Durability::NoSync));
    reader.begin_read();
    for (int i = 0; i < 3; ++i) {
        Group& g = sg.begin_write();
        g.get_table("t")->set_int(0, size_t(i), i + 1);
        if (long_logs)
            g.get_table("t")->set_string(1, size_t(i), std::string(100, char('a' + i)));
        sg.commit();
    }
    reader.end_read();
    return path;
}

uint64_t top_of(const std::string& b)
{
    uint64_t ref;
    std::memcpy(&ref, b.data() + (b[23] & 1) * 8, 8);
    return ref;
}
uint64_t slot(const std::string& b, uint64_t node, size_t k)
{
    return uint64_t(Array::get(b.data() + node, k));
}

struct HistoryDamage {
    const char* name;
    bool long_logs;
    // The node of the history to damage, from the history's root.
    std::function<uint64_t(const std::string&, uint64_t)> node;
    uint8_t mask;
    uint8_t set;
};

constexpr uint8_t inner_bit = 0x80;
constexpr uint8_t has_refs_bit = 0x40;

} // namespace

TEST(InTesselHistoryDamaged, ACommitMeetingANodeOfAnotherKindIsRefused)
{
    test::TempDir dir;

    auto the_root = [](const std::string&, uint64_t r) { return r; };
    auto part = [](size_t k) {
        return [k](const std::string& b, uint64_t r) { return slot(b, r, k); };
    };
    const std::vector<HistoryDamage> cases = {
        {"a root leaf of small values flagged as an inner node", false, the_root, inner_bit, inner_bit},
        {"a root leaf of small values flagged as holding no refs", false, the_root, has_refs_bit, 0},
        {"the leaf's offsets flagged as an inner node", false, part(0), inner_bit | has_refs_bit,
         inner_bit | has_refs_bit},
        {"the leaf's offsets flagged as holding refs", false, part(0), has_refs_bit, has_refs_bit},
        {"the leaf's blob flagged as an inner node", false, part(1), inner_bit | has_refs_bit,
         inner_bit | has_refs_bit},
        {"a root leaf of long values flagged as an inner node", true, the_root, inner_bit, inner_bit},
        {"a root leaf of long values flagged as holding no refs", true, the_root, has_refs_bit, 0},
    };
    const std::string paths[2] = {make_history_file(dir.path(), false), make_history_file(dir.path(), true)};
    const std::string bases[2] = {test::read_file_bytes(paths[0]), test::read_file_bytes(paths[1])};
    for (const HistoryDamage& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string& path = paths[c.long_logs];
        const std::string& base = bases[c.long_logs];
        const uint64_t root = slot(base, top_of(base), 8);
        ASSERT_NE(root, 0u);
        ASSERT_FALSE(Array::get_is_inner_bptree_node_from_header(base.data() + root));
        ASSERT_TRUE(Array::get_hasrefs_from_header(base.data() + root));
        ASSERT_EQ(Array::get_context_flag_from_header(base.data() + root), c.long_logs);
        std::string bytes = base;
        uint64_t node = c.node(bytes, root);
        ASSERT_NE(node, 0u);
        char& flags = bytes[node + 4];
        flags = char((uint8_t(flags) & ~c.mask) | c.set);
        ASSERT_NE(bytes, base);
        test::write_file_bytes(path, bytes);
        {
            std::unique_ptr<Replication> history = make_in_file_history(path);
            bool refused = false;
            try {
                SharedGroup sg(*history, SessionOptions(Durability::NoSync));
                Group& g = sg.begin_write();
                g.get_table("t")->set_string(1, 5, std::string(200, 'x'));
                sg.commit();
            }
            catch (const InvalidDatabase&) {
                refused = true;
            }
            EXPECT_TRUE(refused);
        }
        EXPECT_TRUE(test::read_file_bytes(path) == bytes) << "the refused commit changed the file";
    }
}
