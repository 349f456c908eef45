// Damage made at random in real files, of every kind a disk or a bad copy
// makes and of the kinds only comparing two structures shows: every way of
// opening reads or refuses it and the process goes on, and a commit, a copy
// or a compaction over it changes nothing but what its writes changed.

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

namespace {

// --- Damage of every kind a disk or a bad copy makes ---

// One random change of the kind a disk fault or a bad copy makes; returns
// what it did.
std::string damage(std::string& b, const FileMap& map, std::mt19937_64& rng)
{
    auto pick = [&](uint64_t n) { return n == 0 ? 0 : uint64_t(rng() % n); };
    std::ostringstream what;
    if (map.nodes.empty()) {
        b[size_t(pick(b.size()))] ^= char(1 << pick(8));
        return "byte";
    }
    const Node& node = map.nodes[size_t(pick(map.nodes.size()))];
    switch (pick(8)) {
        case 0: { // two refs swapped
            if (map.ref_slots.size() < 2)
                break;
            auto [n1, k1] = map.ref_slots[size_t(pick(map.ref_slots.size()))];
            auto [n2, k2] = map.ref_slots[size_t(pick(map.ref_slots.size()))];
            size_t w1, w2;
            size_t p1 = slot_pos(b, map.nodes[n1].ref, k1, w1), p2 = slot_pos(b, map.nodes[n2].ref, k2, w2);
            uint64_t v1 = 0, v2 = 0;
            std::memcpy(&v1, &b[p1], w1);
            std::memcpy(&v2, &b[p2], w2);
            put(b, p1, v2, w1);
            put(b, p2, v1, w2);
            what << "swapped refs " << v1 << " and " << v2;
            break;
        }
        case 1: { // a ref retargeted past the end, misaligned or anywhere
            if (map.ref_slots.empty())
                break;
            auto [n, k] = map.ref_slots[size_t(pick(map.ref_slots.size()))];
            size_t w;
            size_t p = slot_pos(b, map.nodes[n].ref, k, w);
            uint64_t v;
            switch (pick(5)) {
                case 0:
                    v = b.size() + pick(8) * 8;
                    break;
                case 1:
                    v = b.size() + 65536 * (1 + pick(64));
                    break;
                case 2:
                    v = (rng() & ~uint64_t(7)) >> pick(64);
                    break;
                case 3:
                    v = map.nodes[n].ref + 1 + pick(7);
                    break;
                default:
                    v = pick(b.size()) & ~uint64_t(7);
            }
            put(b, p, v, w);
            what << "ref at " << p << " -> " << v;
            break;
        }
        case 2: { // a ref to itself or an ancestor: a cycle
            if (map.ref_slots.empty())
                break;
            auto [n, k] = map.ref_slots[size_t(pick(map.ref_slots.size()))];
            size_t up = n;
            for (uint64_t steps = pick(4); steps > 0 && map.nodes[up].parent != npos; --steps)
                up = map.nodes[up].parent;
            size_t w;
            size_t p = slot_pos(b, map.nodes[n].ref, k, w);
            put(b, p, map.nodes[up].ref, w);
            what << "cycle at " << p << " -> " << map.nodes[up].ref;
            break;
        }
        case 3: { // a header bit
            size_t bit = size_t(pick(64));
            b[size_t(node.ref) + bit / 8] ^= char(1 << (bit % 8));
            what << "header bit " << bit << " of " << node.ref;
            break;
        }
        case 4: { // a node size
            uint64_t size;
            switch (pick(3)) {
                case 0:
                    size = 0xFFFFFF;
                    break;
                case 1:
                    size = Array::get_size_from_header(b.data() + node.ref) + 1 + pick(16);
                    break;
                default:
                    size = pick(0x1000000);
            }
            b[size_t(node.ref) + 5] = char(size >> 16);
            b[size_t(node.ref) + 6] = char(size >> 8);
            b[size_t(node.ref) + 7] = char(size);
            what << "size of " << node.ref << " -> " << size;
            break;
        }
        case 5: { // a top array slot
            const Node& top = map.nodes[0];
            size_t count = Array::get_size_from_header(b.data() + top.ref);
            size_t w;
            size_t p = slot_pos(b, top.ref, size_t(pick(count + 1)), w);
            uint64_t v = pick(2) ? rng() >> pick(64) : (pick(b.size() + 64) & ~uint64_t(pick(2) ? 7 : 0));
            if (w > 0)
                put(b, p, v, w);
            what << "top slot at " << p << " -> " << v;
            break;
        }
        case 6: { // payload bytes
            size_t header = size_t(node.ref);
            size_t bytes = size_t(Array::get_byte_size_from_header(b.data() + header));
            for (uint64_t n = 1 + pick(4); n > 0; --n) {
                size_t pos = header + 8 + size_t(pick(bytes > 8 ? bytes - 8 : 1));
                if (pos < b.size())
                    b[pos] = char(rng());
            }
            what << "payload of " << node.ref;
            break;
        }
        default: { // truncated
            size_t size = pick(2) ? size_t(pick(b.size())) : size_t(node.ref) + size_t(pick(16));
            size = std::min(size, b.size());
            what << "truncated " << b.size() << " -> " << size;
            b.resize(size);
            break;
        }
    }
    return what.str();
}

// --- Damage that passes a check of each node alone ---

// Damage of this kind keeps every node well formed: only comparing two
// structures (an index with its column, a link with its backlink) or a
// structure with the header shows it.
enum class Family {
    index_value,
    index_row_list,
    index_tagged_row,
    index_inner_bit,
    link_retargeted,
    backlink_changed,
    negative_link,
    top_and_history,
    format_version,
    chunk_flag,
    block_zeroed,
    older_block,
    truncated_at_block,
};

constexpr size_t family_count = size_t(Family::truncated_at_block) + 1;

const char* family_name(Family family)
{
    static const char* const names[family_count] = {
        "index: a stored value changed", "index: a row list reordered", "index: a tagged row retargeted",
        "index: a node's inner bit",     "link: retargeted",            "backlink: changed",
        "link: negative",                "top array and history",       "format version 2-6",
        "chunk flag on a blob",          "a block zeroed",              "a block from an older version",
        "truncated at a block boundary",
    };
    return names[size_t(family)];
}

constexpr size_t block_size = 4096;

// One damage of the family, or "" when the file has no place for it.
std::string damage_relation(Family family, std::string& b, const std::vector<std::string>& earlier,
                            const FileMap& map, std::mt19937_64& rng)
{
    auto pick = [&](uint64_t n) { return n == 0 ? 0 : uint64_t(rng() % n); };
    std::ostringstream what;
    const std::string original = b;
    Image img{original};
    std::vector<ColumnPlace> places = column_places(original);
    auto of_type = [&](std::initializer_list<int> types, bool indexed) {
        std::vector<ColumnPlace> found;
        for (const ColumnPlace& p : places) {
            if (std::find(types.begin(), types.end(), p.type) != types.end() && (!indexed || p.index != 0))
                found.push_back(p);
        }
        return found;
    };
    auto random_leaf = [&](uint64_t root) {
        std::vector<uint64_t> leaves;
        img.leaves(root, leaves);
        return leaves[size_t(pick(leaves.size()))];
    };
    // Rows that every table of the files has.
    const size_t rows = 13;
    switch (family) {
        case Family::index_value: {
            auto cols = of_type({col_type_Int, col_type_String}, true);
            if (cols.empty())
                return "";
            uint64_t leaf = random_leaf(cols[size_t(pick(cols.size()))].root);
            size_t bytes = Array::get_byte_size_from_header(img.header(leaf)) - 8;
            if (bytes == 0)
                return "";
            size_t width = Array::get_width_from_header(img.header(leaf));
            if (Array::get_wtype_from_header(img.header(leaf)) == Array::wtype_Bits && !Array::get_hasrefs_from_header(img.header(leaf))) {
                if (width == 0 || img.size(leaf) == 0)
                    return "";
                size_t bit = size_t(pick(img.size(leaf))) * width + size_t(pick(width));
                b[size_t(leaf) + 8 + bit / 8] ^= char(1 << (bit % 8));
            }
            else {
                b[size_t(leaf) + 8 + size_t(pick(bytes))] ^= char(1 << pick(7));
            }
            what << "value in leaf " << leaf;
            break;
        }
        case Family::index_row_list:
        case Family::index_tagged_row:
        case Family::index_inner_bit: {
            auto cols = of_type({col_type_Int, col_type_String}, true);
            if (cols.empty())
                return "";
            IndexNodes index;
            collect_index(img, cols[size_t(pick(cols.size()))].index, index);
            if (family == Family::index_inner_bit) {
                uint64_t node = index.nodes[size_t(pick(index.nodes.size()))];
                b[size_t(node) + 4] ^= char(0x80);
                what << "inner bit of " << node;
                break;
            }
            if (family == Family::index_row_list) {
                if (index.list_leaves.empty())
                    return "";
                uint64_t leaf = index.list_leaves[size_t(pick(index.list_leaves.size()))];
                size_t n = img.size(leaf);
                if (n < 2)
                    return "";
                size_t i = size_t(pick(n)), j = size_t(pick(n - 1));
                j += j >= i;
                set_element(b, leaf, i, img.get(leaf, j));
                set_element(b, leaf, j, img.get(leaf, i));
                what << "rows " << i << " and " << j << " of list " << leaf;
                break;
            }
            std::vector<std::pair<uint64_t, size_t>> tagged;
            for (auto [node, k] : index.leaf_slots) {
                if ((img.get(node, k) & 1) != 0)
                    tagged.push_back({node, k});
            }
            if (tagged.empty())
                return "";
            auto [node, k] = tagged[size_t(pick(tagged.size()))];
            int64_t row = int64_t(pick(pick(2) ? rows : 2000));
            set_element(b, node, k, 2 * row + 1);
            what << "slot " << k << " of " << node << " -> row " << row;
            break;
        }
        case Family::link_retargeted:
        case Family::negative_link: {
            // A link cell: a single link's, or an entry of a row's list.
            auto cols = of_type({col_type_Link, col_type_LinkList}, false);
            if (cols.empty())
                return "";
            const ColumnPlace& col = cols[size_t(pick(cols.size()))];
            uint64_t leaf = random_leaf(col.root);
            if (img.size(leaf) == 0)
                return "";
            size_t k = size_t(pick(img.size(leaf)));
            if (col.type == col_type_LinkList) {
                uint64_t list = uint64_t(img.get(leaf, k));
                if (list == 0)
                    return "";
                leaf = random_leaf(list);
                k = size_t(pick(img.size(leaf)));
            }
            // A single link holds its target plus one.
            int64_t value = int64_t(pick(rows)) + (col.type == col_type_Link);
            if (family == Family::negative_link) {
                if (Array::get_width_from_header(img.header(leaf)) < 8)
                    return "";
                value = -1 - int64_t(pick(3));
            }
            set_element(b, leaf, k, value);
            what << "element " << k << " of " << leaf << " -> " << value;
            break;
        }
        case Family::backlink_changed: {
            auto cols = of_type({col_type_BackLink}, false);
            if (cols.empty())
                return "";
            uint64_t leaf = random_leaf(cols[size_t(pick(cols.size()))].root);
            if (img.size(leaf) == 0)
                return "";
            size_t k = size_t(pick(img.size(leaf)));
            int64_t cell = img.get(leaf, k);
            // Tagged past the origin table as well as onto its rows.
            int64_t origin = int64_t(pick(2) ? pick(rows) : rows + pick(3000));
            if (cell == 0 || (cell & 1) != 0) {
                set_element(b, leaf, k, 2 * origin + 1);
            }
            else {
                uint64_t list = random_leaf(uint64_t(cell));
                k = size_t(pick(img.size(list)));
                set_element(b, list, k, origin);
                leaf = list;
            }
            what << "backlink " << k << " of " << leaf << " -> " << origin;
            break;
        }
        case Family::top_and_history: {
            uint64_t top = live_top_ref(original);
            size_t n = img.size(top);
            switch (pick(4)) {
                case 0: {
                    size_t size = 3 + size_t(pick(9));
                    Array::set_header_size(size, &b[size_t(top)]);
                    what << "top array of " << n << " cut or grown to " << size;
                    break;
                }
                case 1:
                    if (n < 8)
                        return "";
                    set_element(b, top, 7, 1 + 2 * int64_t(pick(4)));
                    what << "history type";
                    break;
                case 2:
                    if (n < 9)
                        return "";
                    set_element(b, top, 8, img.get(top, pick(2) ? 1 : 8) + 1);
                    what << "history ref odd";
                    break;
                default:
                    set_element(b, top, 2, img.get(top, 2) + 8 * int64_t(pick(4)) - 4 * int64_t(pick(2) + 1));
                    what << "logical size";
            }
            break;
        }
        case Family::format_version: {
            uint8_t version = uint8_t(2 + pick(5));
            b[20] = char(version);
            b[21] = char(version);
            what << "format version " << int(version);
            break;
        }
        case Family::chunk_flag: {
            std::vector<uint64_t> blobs;
            for (const Node& node : map.nodes) {
                if (Array::get_wtype_from_header(img.header(node.ref)) == Array::wtype_Ignore)
                    blobs.push_back(node.ref);
            }
            if (blobs.empty())
                return "";
            uint64_t blob = blobs[size_t(pick(blobs.size()))];
            b[size_t(blob) + 4] |= char(0x20);
            what << "chunk flag on " << blob;
            break;
        }
        case Family::block_zeroed: {
            size_t block = size_t(pick((b.size() + block_size - 1) / block_size));
            size_t end = std::min(b.size(), (block + 1) * block_size);
            std::fill(b.begin() + block * block_size, b.begin() + end, '\0');
            what << "block " << block;
            break;
        }
        case Family::older_block: {
            if (earlier.empty())
                return "";
            // One of the blocks the later commits changed.
            const std::string& old = earlier[size_t(pick(earlier.size()))];
            size_t common = std::min(old.size(), b.size());
            std::vector<size_t> changed;
            for (size_t at = 0; at < common; at += block_size) {
                size_t n = std::min(block_size, common - at);
                if (old.compare(at, n, b, at, n) != 0)
                    changed.push_back(at);
            }
            if (changed.empty())
                return "";
            size_t at = changed[size_t(pick(changed.size()))];
            std::copy(old.begin() + at, old.begin() + std::min(common, at + block_size), b.begin() + at);
            what << "block at " << at;
            break;
        }
        case Family::truncated_at_block: {
            size_t size = size_t(pick((b.size() - 1) / block_size + 1)) * block_size;
            b.resize(size);
            what << "at " << size;
            break;
        }
    }
    return what.str();
}

// The outcomes of a fuzz loop's cases, with the first case of each way a
// process ended or threw, and the refusals by reason.
struct Tally {
    size_t cases = 0;
    size_t counts[4] = {};
    std::map<std::string, size_t> ends;
    std::map<std::string, std::string> first_case;
    std::map<std::string, size_t> refusals;

    void add(const Outcome& out, Way way, const std::string& what)
    {
        ++cases;
        ++counts[out.kind];
        if (out.kind == Outcome::refused) {
            // By reason, numbers left out.
            std::string reason = std::regex_replace(out.where, std::regex("[0-9]+|Path:.*"), "");
            ++refusals[reason];
        }
        if (out.kind == Outcome::threw || out.kind == Outcome::ended) {
            std::string key = std::string(out.kind == Outcome::threw ? "threw: " : "ended: ") + out.where;
            if (ends[key]++ == 0)
                first_case[key] = std::string(way_name(way)) + ", " + what;
        }
    }
    // The tables of cases that read, each compared value by value with its
    // undamaged twin's: read alike, marked, refused, or read otherwise
    // unmarked, by the kind of damage (bytes of a value changed read
    // otherwise, and nothing in the file tells them).
    size_t values_compared = 0;
    size_t tables[4] = {}; // alike, marked, refused, otherwise
    std::map<std::string, size_t> otherwise;
    std::map<std::string, std::string> first_otherwise;

    void compare(const Reads& twin, const Outcome& out, Way way, const std::string& what)
    {
        if (out.reads.size() != twin.size())
            return;
        for (size_t i = 0; i < twin.size(); ++i) {
            const TableRead& got = out.reads[i];
            if (got.outcome == "refused") {
                ++tables[2];
                continue;
            }
            values_compared += got.values.size();
            if (got.outcome != "read") {
                ++tables[1];
                continue;
            }
            std::string wrong = unmarked_wrong_reads({twin[i]}, {got});
            if (wrong.empty()) {
                ++tables[0];
                continue;
            }
            ++tables[3];
            std::string damage_kind = std::regex_replace(what, std::regex("base [0-9]+: |[0-9]+|; .*"), "");
            if (otherwise[damage_kind]++ == 0)
                first_otherwise[damage_kind] = std::string(way_name(way)) + ", " + what + ": " + wrong;
        }
    }
    std::string summary() const
    {
        std::ostringstream out;
        out << cases << " cases: " << counts[Outcome::read] << " read, " << counts[Outcome::refused] << " refused, "
            << counts[Outcome::threw] << " threw another error, " << counts[Outcome::ended] << " ended the process";
        if (values_compared > 0)
            out << "; " << values_compared << " values compared with the twin's: tables " << tables[0]
                << " alike, " << tables[1] << " marked, " << tables[2] << " refused, " << tables[3]
                << " otherwise unmarked";
        return out.str();
    }
    std::string details() const
    {
        std::ostringstream out;
        for (auto& [key, count] : ends)
            out << "  " << count << " x " << key << "\n      first: " << first_case.at(key) << "\n";
        out << "refused:\n";
        for (auto& [reason, count] : refusals)
            out << "  " << count << " x " << reason << "\n";
        if (!otherwise.empty())
            out << "read otherwise unmarked, by damage:\n";
        for (auto& [kind, count] : otherwise)
            out << "  " << count << " x " << kind << "\n      first: " << first_otherwise.at(kind).substr(0, 300)
                << "\n";
        return out.str();
    }
};

// Several real files: session-written with free space (with the images of
// its earlier commits), and compact copies, small and with more rows than a
// leaf holds; one keeps its session's history in the file. Each reads
// undamaged every way.
struct Bases {
    test::TempDir dir;
    std::vector<std::string> files;
    std::vector<std::vector<std::string>> earlier{5};
    std::vector<FileMap> maps;

    Bases()
    {
        files = {make_session_file(dir.path(), 30, &earlier[0]), make_session_file(dir.path(), 1500, &earlier[1]),
                 make_written_file(dir.path(), 30), make_written_file(dir.path(), 1500),
                 make_session_file(dir.path(), 30, &earlier[4], true)};
        for (const std::string& b : files)
            maps.push_back(map_file(b));
    }
    // What each base reads each way, the twin of every case of it.
    std::map<std::pair<size_t, Way>, Reads> reads;

    void expect_read_every_way(test::ChildProcesses& children)
    {
        for (size_t i = 0; i < files.size(); ++i) {
            EXPECT_GT(maps[i].nodes.size(), 50u);
            for (Way way : all_ways) {
                test::TempDir case_dir;
                Outcome out = run_in_child(way, files[i], case_dir.path(), children);
                EXPECT_EQ(out.kind, Outcome::read) << "undamaged base " << i << ", " << way_name(way) << ": "
                                                   << out.where;
                EXPECT_FALSE(out.reads.empty());
                for (const TableRead& t : out.reads)
                    EXPECT_EQ(t.outcome, "read") << "undamaged base " << i << ", " << way_name(way);
                reads[{i, way}] = out.reads;
            }
        }
    }
};

// A fuzz loop over the bases, which each read undamaged every way first.
struct DamagedFileFuzz : ::testing::Test {
    const uint64_t seed = test::random_seed();
    std::mt19937_64 rng{seed};
    Bases bases;
    test::ChildProcesses children;
    std::chrono::steady_clock::time_point deadline;

    void SetUp() override
    {
        bases.expect_read_every_way(children);
        deadline = test::fuzz_deadline(3.0);
    }
    // Damages the bases at random until the deadline, each case opened
    // every way.
    Tally damage_at_random(Walk walk)
    {
        Tally tally;
        while (std::chrono::steady_clock::now() < deadline) {
            size_t base = size_t(rng() % bases.files.size());
            std::string bytes = bases.files[base];
            std::string what = "base " + std::to_string(base) + ": ";
            for (uint64_t n = 1 + rng() % 2; n > 0; --n)
                what += damage(bytes, bases.maps[base], rng) + "; ";
            for (Way way : all_ways) {
                test::TempDir case_dir;
                Outcome out = run_in_child(way, bytes, case_dir.path(), children, walk);
                tally.add(out, way, what);
                tally.compare(bases.reads[{base, way}], out, way, what);
            }
        }
        std::fprintf(stderr, "seed %llu: %s\n%s", static_cast<unsigned long long>(seed), tally.summary().c_str(),
                     tally.details().c_str());
        return tally;
    }
    void expect_no_process_ended(const Tally& tally)
    {
        EXPECT_EQ(tally.counts[Outcome::ended], 0u) << "seed " << seed;
        EXPECT_EQ(tally.counts[Outcome::threw], 0u) << "seed " << seed;
        EXPECT_GT(tally.counts[Outcome::read] + tally.counts[Outcome::refused], 0u);
    }
};

} // namespace

TEST_F(DamagedFileFuzz, EveryOpeningReadsOrRefusesAndTheProcessGoesOn)
{
    ASSERT_FALSE(HasFailure());
    expect_no_process_ended(damage_at_random(Walk::done));
}

// Without the open's walk of the whole image, the reads alone meet the
// damage: each refuses it or reads null and marks its transaction, and the
// process goes on.
TEST_F(DamagedFileFuzz, WithoutTheWalkEveryReadRefusesOrReadsAndTheProcessGoesOn)
{
    ASSERT_FALSE(HasFailure());
    expect_no_process_ended(damage_at_random(Walk::skipped));
}

// Damage that keeps every node well formed, of the kinds a disk and a bad
// writer make: the open takes it, and the read, the change or the commit
// that meets it refuses it, family by family.
TEST_F(DamagedFileFuzz, DamageBetweenStructuresIsRefusedWhereItIsMet)
{
    ASSERT_FALSE(HasFailure());
    Tally met, by_family[family_count];
    while (std::chrono::steady_clock::now() < deadline) {
        Family family = Family(rng() % family_count);
        size_t base = size_t(rng() % bases.files.size());
        std::string bytes = bases.files[base];
        std::string what = damage_relation(family, bytes, bases.earlier[base], bases.maps[base], rng);
        if (what.empty() || bytes == bases.files[base])
            continue;
        what = "base " + std::to_string(base) + ", " + family_name(family) + ": " + what;
        for (Way way : all_ways) {
            test::TempDir case_dir;
            Outcome out = run_in_child(way, bytes, case_dir.path(), children);
            met.add(out, way, what);
            met.compare(bases.reads[{base, way}], out, way, what);
            by_family[size_t(family)].add(out, way, what);
        }
    }
    std::fprintf(stderr, "seed %llu: %s\n", static_cast<unsigned long long>(seed), met.summary().c_str());
    for (size_t f = 0; f < family_count; ++f)
        std::fprintf(stderr, "  %s: %s\n", family_name(Family(f)), by_family[f].summary().c_str());
    std::fprintf(stderr, "%s", met.details().c_str());
    expect_no_process_ended(met);
}

namespace {

// --- Writes over damage compared with an undamaged twin ---

// A damaged node's kind: its has-refs bit, its width type or its inner-node
// bit changed, or its count. Half the time on a leaf of a column, where the
// column says what the node should be.
std::string damage_kind(std::string& b, const FileMap& map, std::mt19937_64& rng)
{
    if (map.nodes.empty())
        return damage(b, map, rng);
    std::vector<ColumnPlace> places = column_places(b);
    uint64_t node = map.nodes[size_t(rng() % map.nodes.size())].ref;
    if (!places.empty() && rng() % 2) {
        const ColumnPlace& place = places[size_t(rng() % places.size())];
        std::vector<uint64_t> leaves;
        Image{b}.leaves(place.root, leaves);
        node = leaves[size_t(rng() % leaves.size())];
    }
    std::ostringstream what;
    char& flags = b[size_t(node) + 4];
    switch (rng() % 4) {
        case 0:
            flags ^= has_refs_bit;
            what << "has-refs of " << node;
            break;
        case 1: {
            int wtype = (flags >> 3) & 3;
            int other = (wtype + 1 + int(rng() % 2)) % 3;
            flags = char((flags & ~0x18) | (other << 3));
            what << "width type of " << node << " " << wtype << " -> " << other;
            break;
        }
        case 2:
            flags ^= char(0x80);
            what << "inner bit of " << node;
            break;
        default: {
            size_t size = Array::get_size_from_header(b.data() + node);
            size_t to = rng() % 2 ? size + 1 + rng() % 3 : size - std::min<size_t>(size, 1 + rng() % 3);
            b[size_t(node) + 5] = char(to >> 16);
            b[size_t(node) + 6] = char(to >> 8);
            b[size_t(node) + 7] = char(to);
            what << "count of " << node << " " << size << " -> " << to;
        }
    }
    return what.str();
}

// One write of a session: a cell set, rows added or removed. Tables,
// columns and rows are picked relative to what the group holds, so that
// a file and its twin of the same shape take the same writes.
struct TwinWrite {
    enum Kind { set, add_rows, move_last_over, remove } kind;
    uint64_t table, column;
    double row;
    int64_t value;
};

std::vector<TwinWrite> plan_writes(std::mt19937_64& rng)
{
    std::vector<TwinWrite> writes(1 + rng() % 4);
    for (TwinWrite& w : writes) {
        uint64_t kind = rng() % 8;
        w.kind = kind < 5 ? TwinWrite::set : TwinWrite::Kind(kind - 4);
        w.table = rng();
        w.column = rng();
        w.row = double(rng() % 1000) / 1000;
        w.value = int64_t(rng() >> (rng() % 64));
    }
    return writes;
}

std::string describe_writes(const std::vector<TwinWrite>& writes)
{
    static const char* const names[] = {"set", "add rows", "move_last_over", "remove"};
    std::ostringstream out;
    for (const TwinWrite& w : writes)
        out << names[w.kind] << "(" << w.table % 8 << ", " << w.column % 32 << ", " << w.row << ") ";
    return out.str();
}

void apply_writes(Group& group, const std::vector<TwinWrite>& writes)
{
    for (const TwinWrite& w : writes) {
        if (group.size() == 0)
            return;
        TableRef table = group.get_table(size_t(w.table % group.size()));
        size_t n = table->size();
        size_t r = size_t(w.row * double(n));
        switch (w.kind) {
            case TwinWrite::set: {
                size_t cols = table->get_column_count();
                if (n == 0 || cols == 0)
                    break;
                size_t c = size_t(w.column % cols);
                std::string text = "written " + std::to_string(w.value);
                switch (table->get_column_type(c)) {
                    case type_Int:
                        table->set_int(c, r, w.value);
                        break;
                    case type_Bool:
                        table->set_bool(c, r, (w.value & 1) != 0);
                        break;
                    case type_Float:
                        table->set_float(c, r, float(w.value % 1000) / 8);
                        break;
                    case type_Double:
                        table->set_double(c, r, double(w.value) / 8);
                        break;
                    case type_String:
                        table->set_string(c, r, text);
                        break;
                    case type_Binary:
                        table->set_binary(c, r, BinaryData(text.data(), text.size()));
                        break;
                    case type_OldDateTime:
                        table->set_olddatetime(c, r, OldDateTime(w.value % 100000));
                        break;
                    case type_Timestamp:
                        table->set_timestamp(c, r, Timestamp(w.value % 100000, 0));
                        break;
                    case type_Link: {
                        size_t targets = table->get_link_target(c)->size();
                        if (targets > 0)
                            table->set_link(c, r, size_t(uint64_t(w.value) % targets));
                        break;
                    }
                    case type_LinkList: {
                        size_t targets = table->get_link_target(c)->size();
                        if (targets > 0)
                            table->get_linklist_mutable(c, r)->add(size_t(uint64_t(w.value) % targets));
                        break;
                    }
                    case type_Table: {
                        TableRef sub = table->get_subtable(c, r);
                        if (sub && sub->get_column_count() > 0)
                            sub->add_empty_row(1 + size_t(uint64_t(w.value) % 3));
                        break;
                    }
                    default:
                        break;
                }
                break;
            }
            case TwinWrite::add_rows:
                table->add_empty_row(1 + size_t(uint64_t(w.value) % 3));
                break;
            case TwinWrite::move_last_over:
                if (n > 0)
                    table->move_last_over(r);
                break;
            case TwinWrite::remove:
                if (n > 0)
                    table->remove(r);
                break;
        }
    }
}

std::string cell_of(Table& table, size_t c, size_t r, int depth);

// Every cell of a table, columns apart.
void columns_of(Table& table, int depth, std::vector<std::string>& columns)
{
    for (size_t c = 0; c < table.get_column_count(); ++c) {
        std::string column;
        for (size_t r = 0; r < table.size(); ++r)
            column += cell_of(table, c, r, depth) + ",";
        columns.push_back(std::move(column));
    }
}

std::string text_of(StringData s)
{
    if (s.is_null())
        return "null";
    return std::to_string(s.size()) + ":" + std::to_string(std::hash<std::string>()(std::string(s)));
}

std::string cell_of(Table& table, size_t c, size_t r, int depth)
{
    DataType type = table.get_column_type(c);
    bool nullable = table.is_nullable(c);
    auto number = [](auto value) {
        std::ostringstream out;
        out << std::setprecision(17) << value;
        return out.str();
    };
    auto optional = [&](const auto& value) {
        return value ? number(*value) : std::string("null");
    };
    switch (type) {
        case type_Int:
            return nullable ? optional(table.get<util::Optional<int64_t>>(c, r))
                            : std::to_string(table.get_int(c, r));
        case type_Bool:
            return nullable ? optional(table.get<util::Optional<bool>>(c, r)) : number(table.get_bool(c, r));
        case type_Float:
            return nullable ? optional(table.get<util::Optional<float>>(c, r))
                            : number(table.get_float(c, r));
        case type_Double:
            return nullable ? optional(table.get<util::Optional<double>>(c, r))
                            : number(table.get_double(c, r));
        case type_String:
            return text_of(table.get_string(c, r));
        case type_Binary: {
            BinaryData bin = table.get_binary(c, r);
            return text_of(bin.is_null() ? StringData() : StringData(bin.data(), bin.size()));
        }
        case type_OldDateTime:
            return std::to_string(table.get_olddatetime(c, r).get_olddatetime());
        case type_Timestamp: {
            Timestamp t = table.get_timestamp(c, r);
            return t.is_null() ? "null" : util::format("%1.%2", t.get_seconds(), t.get_nanoseconds());
        }
        case type_Link:
            return table.get_link(c, r) == npos ? "none" : std::to_string(table.get_link(c, r));
        case type_LinkList: {
            std::string list = "[";
            ConstLinkViewRef view = table.get_linklist(c, r);
            for (size_t k = 0; k < view->size(); ++k)
                list += std::to_string(view->get_target_row_index(k)) + " ";
            return list + "]";
        }
        case type_Table: {
            std::string sub = std::to_string(table.get_subtable_size(c, r));
            TableRef subtable = table.get_subtable(c, r);
            if (subtable && depth < 3) {
                std::vector<std::string> columns;
                columns_of(*subtable, depth + 1, columns);
                sub += "{";
                for (const std::string& column : columns)
                    sub += column + ";";
                sub += "}";
            }
            return sub;
        }
        case type_Mixed: {
            Mixed m = table.get_mixed(c, r);
            switch (m.get_type()) {
                case type_Int:
                    return "i" + std::to_string(m.get_int());
                case type_Bool:
                    return m.get_bool() ? "btrue" : "bfalse";
                case type_String:
                    return "s" + text_of(m.get_string());
                case type_Binary:
                    return "b" + std::to_string(m.get_binary().size());
                case type_Double:
                    return "d" + number(m.get_double());
                case type_Float:
                    return "f" + number(m.get_float());
                case type_Table:
                    return "t" + std::to_string(table.get_subtable_size(c, r));
                default:
                    return "m" + std::to_string(int(m.get_type()));
            }
        }
        default:
            return "?";
    }
}

// What a group reads, table by table: each table's name, size, columns
// and cells, or whether its reads were refused or marked (stand-ins, which
// are not compared). A count of the table's rows by a query ends each
// table's reads: the mark of its reads refuses there, and is forgotten.
struct GroupCells {
    struct TableCells {
        std::string name;
        std::string state; // "read", "refused" or "marked"
        size_t size = 0;
        std::vector<std::string> column_names;
        std::vector<std::string> columns;
    };
    std::vector<TableCells> tables;
    std::string image; // "" when the whole-image check passed, else its refusal

    std::string text() const
    {
        std::ostringstream out;
        out << "I " << (image.empty() ? "-" : word_of(image)) << "\n";
        for (const TableCells& t : tables) {
            out << "T " << t.name << " " << t.state << " " << t.size << "\n";
            for (size_t c = 0; c < t.columns.size(); ++c)
                out << "C " << t.column_names[c] << " " << t.columns[c] << "\n";
        }
        return out.str();
    }
    static GroupCells parse(const std::string& text)
    {
        GroupCells cells;
        std::istringstream in(text);
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream words(line);
            std::string kind;
            words >> kind;
            if (kind == "I") {
                words >> cells.image;
                if (cells.image == "-")
                    cells.image.clear();
            }
            else if (kind == "T") {
                cells.tables.emplace_back();
                words >> cells.tables.back().name >> cells.tables.back().state >> cells.tables.back().size;
            }
            else if (kind == "C" && !cells.tables.empty()) {
                std::string name, column;
                words >> name >> column;
                cells.tables.back().column_names.push_back(name);
                cells.tables.back().columns.push_back(column);
            }
        }
        return cells;
    }
};

GroupCells read_cells(Group& group)
{
    GroupCells cells;
    for (size_t i = 0; i < group.size(); ++i) {
        GroupCells::TableCells t;
        t.name = word_of(group.get_table_name(i));
        bool marked_before = group.met_damage();
        try {
            TableRef table = group.get_table(i);
            t.size = table->size();
            for (size_t c = 0; c < table->get_column_count(); ++c)
                t.column_names.push_back(word_of(table->get_column_name(c)) + "/" +
                                         std::to_string(int(table->get_column_type(c))));
            columns_of(*table, 0, t.columns);
            Query(*table).count();
            t.state = !marked_before && group.met_damage() ? "marked" : "read";
        }
        catch (const InvalidDatabase&) {
            t.state = "refused";
        }
        if (t.state != "read") {
            t.columns.clear();
            t.column_names.clear();
        }
        cells.tables.push_back(std::move(t));
    }
    return cells;
}

// The file's cells read fresh, and the whole-image check's say.
GroupCells read_file_cells(const std::string& path)
{
    std::optional<Group> opened;
    GroupCells cells;
    try {
        opened.emplace(path);
    }
    catch (const InvalidDatabase& e) {
        cells.image = "refused at the open";
        return cells;
    }
    Group& group = *opened;
    try {
        check_image(static_cast<SlabAlloc&>(group.get_alloc()), group.get_top_ref(), path);
    }
    catch (const InvalidDatabase& e) {
        cells.image = std::regex_replace(e.message(), std::regex("[0-9]+|Path:.*"), "");
        if (cells.image.empty())
            cells.image = "refused";
    }
    GroupCells read = read_cells(group);
    read.image = cells.image;
    return read;
}

// Runs the body in a child of the fuzz, bounded in time (and memory,
// without the sanitizer): its text, or how the child ended with what it
// wrote on standard error.
struct Step {
    bool ended = false;
    std::string text;
};

constexpr unsigned step_seconds = 30;

template <class F>
Step run_step(test::ChildProcesses& children, F body)
{
    // The text goes through a file: standard error, read meanwhile, may say
    // more than a pipe holds.
    test::TempDir dir;
    const std::string out_path = dir.path("text");
    int fds[2];
    if (::pipe(fds) != 0)
        return {true, "pipe failed"};
    pid_t pid = children.fork();
    if (pid == 0) {
        enter_case_child(fds, step_seconds);
        std::string out;
        try {
            out = body();
        }
        catch (const std::exception& e) {
            out = std::string("threw: ") + e.what();
            out = out.substr(0, out.find('\n'));
        }
        test::write_file_bytes(out_path, out);
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string err;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0 && err.size() < (1u << 20))
            err.append(buf, size_t(n));
    }
    ::close(fds[0]);
    int status = children.wait(pid);
    Step step;
    if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
        step.ended = true;
        step.text = where_it_ended(err, status);
        if (std::getenv("TESSEL_FUZZ_VERBOSE"))
            std::fprintf(stderr, "---\n%s\n---\n", err.substr(0, 6000).c_str());
        return step;
    }
    step.text = read_file_bytes(out_path);
    if (std::getenv("TESSEL_FUZZ_VERBOSE") && step.text.compare(0, 2, "I ") == 0)
        std::fprintf(stderr, "%s", std::regex_replace(step.text, std::regex("(\n[CT] [^ ]* [^ ]{0,200})[^\n]*"), "$1").c_str());
    return step;
}

// In a child: a session reads the file, makes the writes and commits. The
// cells its next read transaction reads, or "refused" when the writes or
// the commit were, with the file as it was (anything else is said).
std::string commit_in_session(const std::string& bytes, const std::string& path,
                              const std::vector<TwinWrite>& writes)
{
    std::unique_ptr<Replication> repl = history_of(bytes, path);
    std::optional<SharedGroup> opened;
    try {
        opened.emplace(*repl);
    }
    catch (const InvalidDatabase&) {
        return "refused";
    }
    catch (const IncompatibleHistories&) {
        // The history's slots read as another kind of history, or one of a
        // later schema than this program's: the open refuses it as such.
        return "refused";
    }
    SharedGroup& sg = *opened;
    try {
        read_group(const_cast<Group&>(sg.begin_read()));
    }
    catch (const InvalidDatabase&) {
    }
    sg.end_read();
    const std::string before = read_file_bytes(path);
    Group& group = sg.begin_write();
    try {
        apply_writes(group, writes);
        sg.commit();
    }
    catch (const InvalidDatabase&) {
        if (sg.get_transact_stage() == SharedGroup::transact_Writing)
            sg.rollback();
        // The commit may have grown the file, for the next to use.
        if (read_file_bytes(path).compare(0, before.size(), before) != 0)
            return "a refused commit changed the file";
        return "refused";
    }
    GroupCells cells = read_cells(const_cast<Group&>(sg.begin_read()));
    sg.end_read();
    return cells.text();
}

// In a child: a copy of the file written, or "refused" when it was, with
// no copy left.
std::string copy_of(const std::string& path, const std::string& copy)
{
    try {
        Group(path).write_to_path(copy);
    }
    catch (const InvalidDatabase&) {
        return util::File::exists(copy) ? "a refused copy was left" : "refused";
    }
    return "written";
}

// In a child: the file compacted in a session, or "refused" when it was,
// the file as it was.
std::string compaction_of(const std::string& bytes, const std::string& path)
{
    std::unique_ptr<Replication> repl = history_of(bytes, path);
    std::optional<SharedGroup> opened;
    try {
        opened.emplace(*repl);
    }
    catch (const InvalidDatabase&) {
        return "refused";
    }
    catch (const IncompatibleHistories&) {
        // The history's slots read as another kind of history, or one of a
        // later schema than this program's: the open refuses it as such.
        return "refused";
    }
    SharedGroup& sg = *opened;
    // The session's open may have made a streaming image one it commits on.
    const std::string before = read_file_bytes(path);
    try {
        if (!sg.compact())
            return "not compacted";
    }
    catch (const InvalidDatabase&) {
        if (read_file_bytes(path) != before)
            return "a refused compaction changed the file";
        return "refused";
    }
    return "written";
}

// What a written file reads where it must read as another: each table both
// read without damage equal; empty when none differs.
std::string differences(const GroupCells& want, const GroupCells& got)
{
    std::ostringstream out;
    if (want.tables.size() != got.tables.size())
        out << got.tables.size() << " tables for " << want.tables.size() << "; ";
    for (size_t t = 0; t < std::min(want.tables.size(), got.tables.size()); ++t) {
        const auto& w = want.tables[t];
        const auto& g = got.tables[t];
        if (w.name != g.name)
            out << "table " << t << " named " << g.name << " for " << w.name << "; ";
        if (w.state != "read" || g.state != "read")
            continue;
        if (w.size != g.size)
            out << "table " << t << " of " << g.size << " rows for " << w.size << "; ";
        if (w.column_names != g.column_names)
            out << "table " << t << " columns differ; ";
        for (size_t c = 0; c < std::min(w.columns.size(), g.columns.size()); ++c) {
            if (w.columns[c] != g.columns[c])
                out << "table " << t << " column " << c << " reads " << g.columns[c].substr(0, 160) << " for "
                    << w.columns[c].substr(0, 160) << "; ";
        }
    }
    return out.str();
}

// What the writes changed in the damaged file beyond what they changed in
// its twin: each name, size and column that read the same in both before
// reads the same in both after. Only while every table read whole and of
// the twin's size before: the writes then were the same.
std::string changed_beyond_the_writes(const GroupCells& twin_before, const GroupCells& twin_after,
                                      const GroupCells& before, const GroupCells& after)
{
    if (before.tables.size() != twin_before.tables.size())
        return "";
    for (size_t t = 0; t < before.tables.size(); ++t) {
        if (before.tables[t].state != "read" || before.tables[t].size != twin_before.tables[t].size ||
            before.tables[t].columns.size() != twin_before.tables[t].columns.size())
            return "";
    }
    std::ostringstream out;
    if (after.tables.size() != twin_after.tables.size())
        return util::format("%1 tables for %2", after.tables.size(), twin_after.tables.size());
    for (size_t t = 0; t < before.tables.size(); ++t) {
        const auto& b = before.tables[t];
        const auto& tb = twin_before.tables[t];
        const auto& a = after.tables[t];
        const auto& ta = twin_after.tables[t];
        if (b.name == tb.name && a.name != ta.name)
            out << "table " << t << " named " << a.name << " for " << ta.name << "; ";
        if (a.state != "read")
            continue;
        if (a.size != ta.size)
            out << "table " << t << " of " << a.size << " rows for " << ta.size << "; ";
        for (size_t c = 0; c < b.columns.size() && c < a.columns.size() && c < ta.columns.size(); ++c) {
            if (b.column_names[c] == tb.column_names[c] && a.column_names[c] != ta.column_names[c])
                out << "table " << t << " column " << c << " named " << a.column_names[c] << " for "
                    << ta.column_names[c] << "; ";
            if (b.columns[c] == tb.columns[c] && a.columns[c] != ta.columns[c]) {
                size_t at = 0;
                while (at < a.columns[c].size() && at < ta.columns[c].size() && a.columns[c][at] == ta.columns[c][at])
                    ++at;
                at = at < 40 ? 0 : at - 40;
                out << "table " << t << " column " << c << " reads ..." << a.columns[c].substr(at, 120)
                    << " for ..." << ta.columns[c].substr(at, 120) << "; ";
            }
        }
    }
    return out.str();
}

// The outcomes of the fuzz's commits, copies and compactions.
struct TwinTally {
    size_t cases = 0;
    size_t refused[3] = {};
    size_t equal[3] = {};
    size_t failures = 0;
    std::map<std::string, size_t> faults;
    std::map<std::string, std::string> first_case;

    void fail(const std::string& step, const std::string& fault, const std::string& what)
    {
        ++failures;
        std::string key = step + ": " + std::regex_replace(fault, std::regex("[0-9]+"), "#").substr(0, 160);
        if (faults[key]++ == 0)
            first_case[key] = what + "\n        " + fault.substr(0, 600);
    }
    std::string summary() const
    {
        std::ostringstream out;
        out << cases << " cases; commit " << refused[0] << " refused, " << equal[0] << " equal; copy " << refused[1]
            << " refused, " << equal[1] << " equal; compaction " << refused[2] << " refused, " << equal[2]
            << " equal; " << failures << " failures\n";
        for (auto& [key, count] : faults)
            out << "  " << count << " x " << key << "\n      first: " << first_case.at(key) << "\n";
        return out.str();
    }
};

} // namespace

// A session's commit over damage, a copy and a compaction of the damaged
// file, each against the undamaged twin given the same writes: each is
// refused, the file as it was (a commit may have grown it, every byte it
// had kept), or changes nothing its writes did not change in the twin;
// what it wrote reads fresh as the session read it after its commit, and
// passes the whole-image check when the damaged file did. Damage at random
// bytes, and of nodes' kinds.
TEST_F(DamagedFileFuzz, ACommitCopyOrCompactionOverDamageChangesOnlyWhatItsWritesChanged)
{
    ASSERT_FALSE(HasFailure());
    TwinTally tally;
    std::map<size_t, GroupCells> twin_before;
    auto fail_if_ended = [&](const Step& step, const char* name, const std::string& what) {
        if (step.ended || step.text.compare(0, 7, "threw: ") == 0)
            tally.fail(name, "ended: " + step.text, what);
        return step.ended || step.text.compare(0, 7, "threw: ") == 0;
    };
    while (std::chrono::steady_clock::now() < deadline) {
        size_t base = size_t(rng() % bases.files.size());
        const std::string& twin = bases.files[base];
        std::string bytes = twin;
        std::string what = "base " + std::to_string(base) + ": ";
        what += (rng() % 5 < 3 ? damage_kind(bytes, bases.maps[base], rng) : damage(bytes, bases.maps[base], rng));
        if (bytes == twin)
            continue;
        std::vector<TwinWrite> writes = plan_writes(rng);
        what += "; writes " + describe_writes(writes);
        ++tally.cases;
        test::TempDir dir;
        const std::string twin_path = dir.path("twin"), path = dir.path("case"), copy = dir.path("copy"),
                          compacted = dir.path("compacted");
        if (!twin_before.count(base)) {
            write_file(twin_path, twin);
            twin_before[base] =
                GroupCells::parse(run_step(children, [&] { return read_file_cells(twin_path).text(); }).text);
        }
        write_file(twin_path, twin);
        Step twin_after = run_step(children, [&] {
            std::string committed = commit_in_session(twin, twin_path, writes);
            return committed.compare(0, 2, "I ") == 0 ? read_file_cells(twin_path).text() : committed;
        });
        ASSERT_FALSE(twin_after.ended) << twin_after.text;
        ASSERT_EQ(twin_after.text.compare(0, 2, "I "), 0) << what << ": the twin " << twin_after.text;
        GroupCells twin_cells = GroupCells::parse(twin_after.text);

        // The damaged file as it reads, and a copy of it.
        write_file(path, bytes);
        Step before = run_step(children, [&] { return read_file_cells(path).text(); });
        if (fail_if_ended(before, "read", what))
            continue;
        GroupCells before_cells = GroupCells::parse(before.text);
        if (before_cells.image == "refused at the open")
            continue;
        // A copy or a compaction refuses, or writes a file that reads as the
        // damaged one did and whose image is clean.
        auto judge_written = [&](const Step& step, size_t k, const char* name, const std::string& file) {
            std::string step_name = name;
            if (fail_if_ended(step, name, what))
                return;
            if (step.text == "refused" || step.text == "not compacted") {
                ++tally.refused[k];
                return;
            }
            if (step.text != "written")
                return tally.fail(step_name, step.text, what);
            Step read = run_step(children, [&] { return read_file_cells(file).text(); });
            if (fail_if_ended(read, (step_name + " read").c_str(), what))
                return;
            GroupCells cells = GroupCells::parse(read.text);
            std::string diff = differences(before_cells, cells);
            if (!cells.image.empty())
                tally.fail(step_name, "the written image is refused: " + cells.image, what);
            else if (!diff.empty())
                tally.fail(step_name, "the written file reads otherwise: " + diff, what);
            else
                ++tally.equal[k];
        };
        judge_written(run_step(children, [&] { return copy_of(path, copy); }), 1, "copy", copy);
        write_file(compacted, bytes);
        judge_written(run_step(children, [&] { return compaction_of(bytes, compacted); }), 2, "compaction",
                      compacted);

        // A session's commit over it.
        write_file(path, bytes);
        Step committed = run_step(children, [&] { return commit_in_session(bytes, path, writes); });
        if (fail_if_ended(committed, "commit", what))
            continue;
        if (committed.text == "refused") {
            ++tally.refused[0];
            continue;
        }
        if (committed.text.compare(0, 2, "I ") != 0) {
            tally.fail("commit", committed.text, what);
            continue;
        }
        GroupCells session_cells = GroupCells::parse(committed.text);
        Step read = run_step(children, [&] { return read_file_cells(path).text(); });
        if (fail_if_ended(read, "commit read", what))
            continue;
        GroupCells after_cells = GroupCells::parse(read.text);
        std::string fresh = differences(session_cells, after_cells);
        std::string beyond = changed_beyond_the_writes(twin_before[base], twin_cells, before_cells, after_cells);
        if (before_cells.image.empty() && !after_cells.image.empty())
            tally.fail("commit", "the committed image is refused: " + after_cells.image, what);
        else if (!fresh.empty())
            tally.fail("commit", "a fresh open reads otherwise than the session: " + fresh, what);
        else if (!beyond.empty())
            tally.fail("commit", "changed beyond the writes: " + beyond, what);
        else
            ++tally.equal[0];
    }
    std::fprintf(stderr, "seed %llu: %s", static_cast<unsigned long long>(seed), tally.summary().c_str());
    EXPECT_EQ(tally.failures, 0u) << "seed " << seed;
}
