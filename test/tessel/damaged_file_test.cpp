// Database files damaged on disk: every way of opening one either reads it
// or refuses it with InvalidDatabase, and the process goes on.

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
#include "support/file_bytes.hpp"
#include "support/fuzz_budget.hpp"
#include "support/mixed_cells.hpp"
#include "support/random_seed.hpp"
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

namespace {

using test::read_file_bytes;

// A new file under the path, not the old one rewritten in place.
void write_file(const std::string& path, const std::string& bytes)
{
    util::File::try_remove(path);
    test::write_file_bytes(path, bytes);
}

// --- Real files ---

// Tables with a column of every type, links both ways, subtables two deep,
// a search index, short, medium and long strings, big binaries, and more
// rows than a leaf holds.
void build_tables(Group& group, size_t rows)
{
    TableRef target = group.add_table("target");
    TableRef table = group.add_table("every");
    target->add_column(type_Int, "id");
    target->add_column(type_String, "name");
    target->add_empty_row(rows);
    for (size_t r = 0; r < rows; ++r) {
        target->set_int(0, r, int64_t(r) * int64_t(r) - 5000);
        target->set_string(1, r, std::string(r % 7, char('a' + r % 26)));
    }
    target->add_search_index(0);
    target->add_search_index(1);

    table->add_column(type_Int, "int");
    table->add_column(type_Int, "int_null", true);
    table->add_column(type_Bool, "bool");
    table->add_column(type_String, "string");
    table->add_column(type_String, "string_null", true);
    table->add_column(type_Binary, "binary");
    DescriptorRef sub;
    table->add_column(type_Table, "table", false, &sub);
    sub->add_column(type_Int, "x", nullptr, true);
    DescriptorRef subsub;
    sub->add_column(type_Table, "nested", &subsub);
    subsub->add_column(type_String, "y");
    table->add_column(type_Mixed, "mixed");
    table->add_column(type_OldDateTime, "date");
    table->add_column(type_Timestamp, "timestamp", true);
    table->add_column(type_Float, "float");
    table->add_column(type_Double, "double", true);
    table->add_column_link(type_Link, "link", *target);
    table->add_column_link(type_LinkList, "links", *target);
    target->add_column_link(type_LinkList, "back", *table);
    table->add_column(type_Timestamp, "timestamp_required");
    table->add_search_index(0);
    table->add_search_index(3);

    const size_t n = 14;
    table->add_empty_row(n);
    std::string big_binary(70000, 'b');
    for (size_t r = 0; r < n; ++r) {
        int64_t v = int64_t(r) * 7919 - 40000;
        table->set_int(0, r, v * (int64_t(1) << 20));
        if (r % 3)
            table->set_int(1, r, v);
        table->set_bool(2, r, r % 2 == 1);
        size_t len = r % 4 == 0 ? 0 : r % 4 == 1 ? 5 : r % 4 == 2 ? 40 : 200 + r;
        table->set_string(3, r, std::string(len, char('a' + r)));
        if (r % 5)
            table->set_string(4, r, std::string(len / 2, char('A' + r)));
        if (r == 4)
            table->set_binary(5, r, BinaryData(big_binary.data(), big_binary.size()));
        else {
            std::string bin(r * 3, char(r));
            table->set_binary(5, r, BinaryData(bin.data(), bin.size()));
        }
        if (r % 3 == 0) {
            TableRef subtable = table->get_subtable(6, r);
            subtable->add_empty_row(r + 1);
            for (size_t k = 0; k < r + 1; ++k) {
                if (k % 2)
                    subtable->set_int(0, k, int64_t(k * r));
                if (k == 1) {
                    TableRef nested = subtable->get_subtable(1, k);
                    nested->add_empty_row(2);
                    nested->set_string(0, 1, "nested " + std::to_string(r));
                }
            }
        }
        table->set_olddatetime(8, r, OldDateTime(v));
        if (r % 2)
            table->set_timestamp(9, r, Timestamp(v * 1000, v < 0 ? -int32_t(r) : int32_t(r)));
        table->set_float(10, r, float(v) / 3);
        if (r % 3 != 2)
            table->set_double(11, r, double(r) * 1e300);
        if (r % 2)
            table->set_link(12, r, (r * 91 + 17) % rows);
        LinkViewRef list = table->get_linklist_mutable(13, r);
        for (size_t k = 0; k < r % 4; ++k)
            list->add((r * 13 + k * 101) % rows);
        table->set_timestamp(14, r, Timestamp(v * 3, int32_t(r) * (v < 0 ? -1 : 1)));
    }
    test::fill_mixed_cells(*table, 7);
    target->get_linklist_mutable(2, 3 % rows)->add(1);
}

// A file written by a session over several commits, so that it has free
// space, a version history in its free lists and nodes of every age.
// With in_file_history, the session keeps its history in the file.
std::string make_session_file(const std::string& dir, size_t rows, std::vector<std::string>* earlier = nullptr,
                              bool in_file_history = false)
{
    std::string path =
        util::File::resolve(std::string(in_file_history ? "history-" : "base-") + std::to_string(rows), dir);
    auto keep = [&] {
        if (earlier)
            earlier->push_back(read_file_bytes(path));
    };
    {
        std::unique_ptr<Replication> repl =
            in_file_history ? make_in_file_history(path) : std::make_unique<test::NoHistory>(path);
        SharedGroup sg(*repl, SessionOptions(Durability::NoSync));
        {
            Group& group = sg.begin_write();
            build_tables(group, rows);
            sg.commit();
        }
        keep();
        {
            Group& group = sg.begin_write();
            TableRef table = group.get_table("every");
            table->set_string(3, 2, std::string(1000, 'q'));
            table->get_subtable(6, 3)->add_empty_row(3);
            group.get_table("target")->set_string(1, rows / 2, "changed in the second commit");
            sg.commit();
        }
        keep();
        {
            Group& group = sg.begin_write();
            group.get_table("every")->move_last_over(1);
            TableRef extra = group.add_table("extra");
            extra->add_column(type_String, "s");
            extra->add_column(type_String, "medium");
            extra->add_empty_row(3);
            extra->set_string(0, 2, std::string(70, 'e'));
            extra->set_string(1, 1, std::string(30, 'm'));
            sg.commit();
        }
    }
    return read_file_bytes(path);
}

// The same, written by sessions that keep the in-file history: its top
// array names a binary column of the commits' logs, one of them stored in
// chunks.
std::string make_history_file(const std::string& dir, size_t rows)
{
    std::string path = util::File::resolve("history-" + std::to_string(rows), dir);
    std::unique_ptr<Replication> history = make_in_file_history(path);
    SharedGroup sg(*history, SessionOptions(Durability::NoSync));
    // A reader holds the first snapshot, so that its log and every later
    // one stay in the history.
    {
        Group& group = sg.begin_write();
        build_tables(group, rows);
        sg.commit();
    }
    std::unique_ptr<Replication> reader_history = make_in_file_history(path);
    SharedGroup reader(*reader_history, SessionOptions(Durability::NoSync));
    reader.begin_read();
    for (int i = 0; i < 3; ++i) {
        Group& group = sg.begin_write();
        TableRef table = group.get_table("every");
        // The second log is longer than the history's chunks.
        size_t length = i == 1 ? 300000 : 100 + size_t(i);
        table->set_string(3, size_t(i), std::string(length, char('h' + i)));
        table->set_int(0, size_t(i), i);
        sg.commit();
    }
    reader.end_read();
    return read_file_bytes(path);
}

// A compact file in streaming form, as a copy writes it.
std::string make_written_file(const std::string& dir, size_t rows)
{
    std::string path = util::File::resolve("written-" + std::to_string(rows), dir);
    Group group;
    build_tables(group, rows);
    group.write_to_path(path);
    return read_file_bytes(path);
}

// --- Where damage goes ---

uint64_t get_u64(const std::string& b, size_t pos)
{
    uint64_t v = 0;
    std::memcpy(&v, b.data() + pos, 8);
    return v;
}

// The live top ref of a file, or 0 when the header does not name one inside.
uint64_t live_top_ref(const std::string& b)
{
    if (b.size() < 24)
        return 0;
    bool streaming = (b[23] & 1) == 0 && get_u64(b, 0) == ~uint64_t(0);
    uint64_t top = streaming ? (b.size() >= 40 ? get_u64(b, b.size() - 16) : 0) : get_u64(b, (b[23] & 1) * 8);
    return top % 8 == 0 && top + 8 <= b.size() ? top : 0;
}

struct Node {
    uint64_t ref;
    size_t parent; // index in the node list, or npos for the top array
};

// The nodes of an undamaged file, found by following every ref from the top
// array, and each ref slot: the node that holds it and its index.
struct FileMap {
    std::vector<Node> nodes;
    std::vector<std::pair<size_t, size_t>> ref_slots;
};

FileMap map_file(const std::string& b)
{
    FileMap map;
    uint64_t top = live_top_ref(b);
    if (top == 0)
        return map;
    std::set<uint64_t> seen;
    map.nodes.push_back({top, npos});
    seen.insert(top);
    for (size_t i = 0; i < map.nodes.size(); ++i) {
        const char* h = b.data() + map.nodes[i].ref;
        if (!Array::get_hasrefs_from_header(h) || Array::get_wtype_from_header(h) != Array::wtype_Bits)
            continue;
        size_t width = Array::get_width_from_header(h);
        if (width < 8)
            continue;
        for (size_t k = 0; k < Array::get_size_from_header(h); ++k) {
            uint64_t v = uint64_t(Array::get(h, k));
            if (v == 0 || v % 8 != 0 || v + 8 > b.size() || !seen.insert(v).second)
                continue;
            map.ref_slots.push_back({i, k});
            map.nodes.push_back({v, i});
        }
    }
    return map;
}

size_t slot_pos(const std::string& b, uint64_t node, size_t k, size_t& width_bytes)
{
    width_bytes = Array::get_width_from_header(b.data() + node) / 8;
    return size_t(node) + 8 + k * width_bytes;
}

void put(std::string& b, size_t pos, uint64_t value, size_t width)
{
    if (pos + width <= b.size())
        std::memcpy(&b[pos], &value, width);
}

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

struct Image {
    const std::string& b;
    const char* header(uint64_t node) const
    {
        return b.data() + node;
    }
    size_t size(uint64_t node) const
    {
        return Array::get_size_from_header(header(node));
    }
    int64_t get(uint64_t node, size_t k) const
    {
        return Array::get(header(node), k);
    }
    bool inner(uint64_t node) const
    {
        return Array::get_is_inner_bptree_node_from_header(header(node));
    }
    // The leaves of a column's B+tree.
    void leaves(uint64_t node, std::vector<uint64_t>& out) const
    {
        if (!inner(node)) {
            out.push_back(node);
            return;
        }
        for (size_t k = 1; k + 1 < size(node); ++k)
            leaves(uint64_t(get(node, k)), out);
    }
    size_t rows(uint64_t root) const
    {
        return inner(root) ? size_t(get(root, size(root) - 1) / 2) : size(root);
    }
};

// A column of a top-level table, where the file's layout puts it: the
// column's root, and its search index's root after it when it has one.
struct ColumnPlace {
    int type;
    uint64_t root;
    uint64_t index;
};

std::vector<ColumnPlace> column_places(const std::string& b)
{
    std::vector<ColumnPlace> places;
    Image img{b};
    uint64_t top = live_top_ref(b);
    if (top == 0)
        return places;
    uint64_t tables = uint64_t(img.get(top, 1));
    for (size_t t = 0; t < img.size(tables); ++t) {
        uint64_t table = uint64_t(img.get(tables, t));
        uint64_t spec = uint64_t(img.get(table, 0)), columns = uint64_t(img.get(table, 1));
        uint64_t types = uint64_t(img.get(spec, 0)), attributes = uint64_t(img.get(spec, 2));
        size_t slot = 0;
        for (size_t c = 0; c < img.size(types); ++c) {
            bool indexed = (img.get(attributes, c) & col_attr_Indexed) != 0;
            uint64_t root = uint64_t(img.get(columns, slot));
            places.push_back({int(img.get(types, c)), root, indexed ? uint64_t(img.get(columns, slot + 1)) : 0});
            slot += 1 + indexed;
        }
    }
    return places;
}

// Element k of a node of integers, whatever its width; a value wider than
// the element keeps its low bits.
void set_element(std::string& b, uint64_t node, size_t k, int64_t value)
{
    size_t width = Array::get_width_from_header(b.data() + node);
    if (width >= 8) {
        put(b, size_t(node) + 8 + k * width / 8, uint64_t(value), width / 8);
        return;
    }
    for (size_t i = 0; i < width; ++i) {
        size_t bit = k * width + i;
        char& byte = b[size_t(node) + 8 + bit / 8];
        byte = char((uint8_t(byte) & ~(1u << (bit % 8))) | (((uint64_t(value) >> i) & 1) << (bit % 8)));
    }
}

// The nodes of a search index: its index nodes, each slot of its leaves,
// and the leaves of its row lists.
struct IndexNodes {
    std::vector<uint64_t> nodes;
    std::vector<std::pair<uint64_t, size_t>> leaf_slots;
    std::vector<uint64_t> list_leaves;
};

void collect_index(const Image& img, uint64_t node, IndexNodes& out)
{
    out.nodes.push_back(node);
    bool inner = img.inner(node);
    for (size_t k = 1; k < img.size(node); ++k) {
        int64_t slot = img.get(node, k);
        if (inner) {
            collect_index(img, uint64_t(slot), out);
            continue;
        }
        out.leaf_slots.push_back({node, k});
        if ((slot & 1) != 0)
            continue;
        if (Array::get_context_flag_from_header(img.header(uint64_t(slot))))
            collect_index(img, uint64_t(slot), out);
        else
            img.leaves(uint64_t(slot), out.list_leaves);
    }
}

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

// --- Reading whole ---

// A name as one word.
std::string word_of(StringData s)
{
    std::string out;
    for (char ch : std::string(s)) {
        if (std::isalnum(uint8_t(ch)) || ch == '_')
            out += ch;
        else
            out += util::format("%%%1", int(uint8_t(ch)));
    }
    return out.empty() ? "-" : out;
}


// What a reader got, value by value, each named by where it was read.
using Values = std::vector<std::string>;

// In the child: a value a type cannot hold, or a null where its column
// allows none, is a broken promise of the stand-ins, reported as such.
[[noreturn]] void fail_case(const char* what);

std::string bytes_of(const char* data, size_t size)
{
    return std::to_string(size) + ":" + std::to_string(std::hash<std::string>()(std::string(data, size)));
}

// As an app reads: every value through the getter of its type, a
// timestamp's seconds and nanoseconds, a string's and a binary's bytes, a
// mixed cell's value, a subtable's rows, each link list's entries; a
// column without nulls never hands out one.
void read_table(Table& table, int depth, Values& out)
{
    if (depth > 4)
        return;
    const std::string at = "d" + std::to_string(depth) + " ";
    size_t cols = table.get_column_count();
    for (size_t c = 0; c < cols; ++c) {
        out.push_back(at + "column " + std::to_string(c) + " " + word_of(table.get_column_name(c)) +
                      (table.has_search_index(c) ? " indexed" : ""));
        DataType type = table.get_column_type(c);
        bool nullable = table.is_nullable(c);
        for (size_t r = 0; r < table.size(); ++r) {
            std::ostringstream v;
            v << std::setprecision(17) << at << c << "," << r << " ";
            switch (type) {
                case type_Int:
                    if (nullable) {
                        auto x = table.get<util::Optional<int64_t>>(c, r);
                        v << (x ? std::to_string(*x) : "null");
                    }
                    else
                        v << table.get_int(c, r);
                    break;
                case type_OldDateTime:
                    v << table.get_olddatetime(c, r).get_olddatetime();
                    break;
                case type_Bool:
                    if (nullable) {
                        auto x = table.get<util::Optional<bool>>(c, r);
                        v << (x ? (*x ? "true" : "false") : "null");
                    }
                    else
                        v << table.get_bool(c, r);
                    break;
                case type_Float:
                    if (nullable) {
                        auto x = table.get<util::Optional<float>>(c, r);
                        if (x)
                            v << *x;
                        else
                            v << "null";
                    }
                    else
                        v << table.get_float(c, r);
                    break;
                case type_Double:
                    if (nullable) {
                        auto x = table.get<util::Optional<double>>(c, r);
                        if (x)
                            v << *x;
                        else
                            v << "null";
                    }
                    else
                        v << table.get_double(c, r);
                    break;
                case type_String: {
                    StringData s = table.get_string(c, r);
                    if (s.is_null() && !nullable)
                        fail_case("a string column without nulls read null");
                    v << (s.is_null() ? "null" : bytes_of(s.data(), s.size()));
                    break;
                }
                case type_Binary: {
                    BinaryData s = table.get_binary(c, r);
                    if (s.is_null() && !nullable)
                        fail_case("a binary column without nulls read null");
                    v << (s.is_null() ? "null" : bytes_of(s.data(), s.size()));
                    break;
                }
                case type_Timestamp: {
                    Timestamp t = table.get_timestamp(c, r);
                    if (t.is_null() && !nullable)
                        fail_case("a timestamp column without nulls read null");
                    if (t.is_null())
                        v << "null";
                    else
                        v << t.get_seconds() << "s " << t.get_nanoseconds() << "ns";
                    break;
                }
                case type_Table: {
                    v << "rows " << table.get_subtable_size(c, r);
                    TableRef sub = table.get_subtable(c, r);
                    if (sub)
                        read_table(*sub, depth + 1, out);
                    break;
                }
                case type_Mixed: {
                    Mixed m = table.get_mixed(c, r);
                    v << "type " << int(m.get_type()) << " ";
                    switch (m.get_type()) {
                        case type_Int:
                            v << m.get_int();
                            break;
                        case type_Bool:
                            v << m.get_bool();
                            break;
                        case type_Float:
                            v << m.get_float();
                            break;
                        case type_Double:
                            v << m.get_double();
                            break;
                        case type_OldDateTime:
                            v << m.get_olddatetime().get_olddatetime();
                            break;
                        case type_Timestamp: {
                            Timestamp t = m.get_timestamp();
                            if (t.is_null())
                                v << "null";
                            else
                                v << t.get_seconds() << "s " << t.get_nanoseconds() << "ns";
                            break;
                        }
                        case type_String: {
                            StringData s = m.get_string();
                            v << (s.is_null() ? "null" : bytes_of(s.data(), s.size()));
                            break;
                        }
                        case type_Binary: {
                            BinaryData s = m.get_binary();
                            v << (s.is_null() ? "null" : bytes_of(s.data(), s.size()));
                            break;
                        }
                        case type_Table: {
                            TableRef sub = table.get_subtable(c, r);
                            if (sub)
                                read_table(*sub, depth + 1, out);
                            break;
                        }
                        default:
                            break;
                    }
                    break;
                }
                case type_Link:
                    v << table.get_link(c, r);
                    break;
                case type_LinkList: {
                    ConstLinkViewRef list = table.get_linklist(c, r);
                    v << "[";
                    for (size_t k = 0; k < list->size(); ++k)
                        v << list->get_target_row_index(k) << " ";
                    v << "]";
                    break;
                }
                default:
                    break;
            }
            out.push_back(v.str());
        }
        // A search through the index reads its nodes.
        if (table.has_search_index(c) && table.size() > 0) {
            if (type == type_String)
                out.push_back(at + "find " + std::to_string(c) + " " +
                              std::to_string(table.find_first_string(c, table.get_string(c, table.size() / 2))));
            else if (type == type_Int && !nullable)
                out.push_back(at + "find " + std::to_string(c) + " " +
                              std::to_string(table.find_first_int(c, table.get_int(c, table.size() / 2))));
        }
    }
    if (depth == 0) {
        for (size_t r = 0; r < table.size(); ++r)
            out.push_back("backlinks " + std::to_string(r) + " " + std::to_string(table.get_backlink_count(r, false)));
        // A sort through a link reads the targets' values by the links.
        for (size_t c = 0; c < cols; ++c) {
            if (table.get_column_type(c) != type_Link || table.get_link_target(c)->get_column_count() < 2)
                continue;
            ViewDescriptorChain chain;
            chain.append_sort(SortDescriptor(table, {{c, 1}}));
            TableView sorted = Query(table).find_all(chain);
            std::string order = "sorted by " + std::to_string(c) + ":";
            for (size_t i = 0; i < sorted.size(); ++i)
                order += " " + std::to_string(sorted.get_source_ndx(i));
            out.push_back(order);
        }
    }
}

Values read_group(Group& group)
{
    Values out;
    for (size_t i = 0; i < group.size(); ++i) {
        out.push_back("table " + word_of(group.get_table_name(i)));
        read_table(*group.get_table(i), 0, out);
    }
    return out;
}

// The searches an app makes over a table: string, numeric and `contains`
// conditions counted and found, aggregates of the table and of a view, a
// sort by each column that sorts, lookups through each search index, and
// the backlinks of every target row walked back to their origin rows.
void query_table(Table& table, Values& out)
{
    size_t cols = table.get_column_count();
    size_t n = table.size();
    auto put = [&](size_t c, const char* what, auto value) {
        std::ostringstream v;
        v << std::setprecision(17) << "query " << c << " " << what << " " << value;
        out.push_back(v.str());
    };
    for (size_t c = 0; c < cols; ++c) {
        DataType type = table.get_column_type(c);
        bool sorts = false;
        switch (type) {
            case type_Int: {
                put(c, "> 0", Query(table).greater(c, int64_t(0)).count());
                put(c, "!= 7", Query(table).not_equal(c, int64_t(7)).find_all().size());
                put(c, "sum", table.sum_int(c));
                put(c, "max", table.maximum_int(c));
                put(c, "min", table.minimum_int(c));
                put(c, "average", table.average_int(c));
                TableView view = Query(table).less(c, int64_t(1) << 40).find_all();
                put(c, "view sum", view.sum_int(c));
                put(c, "view max", view.maximum_int(c));
                sorts = true;
                break;
            }
            case type_Bool:
                put(c, "== true", Query(table).equal(c, true).count());
                break;
            case type_String:
                put(c, "contains a", Query(table).contains(c, "a").count());
                put(c, "contains bC", Query(table).contains(c, "bC", false).count());
                put(c, "begins ne", Query(table).begins_with(c, "ne").count());
                put(c, "== ''", Query(table).equal(c, "").count());
                put(c, "!= x", Query(table).not_equal(c, "x", false).find_all().size());
                sorts = true;
                break;
            case type_Binary:
                put(c, "contains b", Query(table).contains(c, BinaryData("b", 1)).count());
                break;
            case type_Float:
                put(c, "sum", table.sum_float(c));
                put(c, "max", table.maximum_float(c));
                put(c, "> 0.5", Query(table).greater(c, 0.5f).count());
                sorts = true;
                break;
            case type_Double:
                put(c, "sum", table.sum_double(c));
                put(c, "min", table.minimum_double(c));
                put(c, "average", table.average_double(c));
                put(c, "< 1e305", Query(table).less(c, 1e305).count());
                sorts = true;
                break;
            case type_Timestamp: {
                put(c, "> 0", Query(table).greater(c, Timestamp(0, 0)).count());
                Timestamp max = table.maximum_timestamp(c);
                put(c, "max", max.is_null() ? std::string("null") : std::to_string(max.get_seconds()));
                sorts = true;
                break;
            }
            case type_Link:
            case type_LinkList: {
                TableRef target = table.get_link_target(c);
                for (size_t r = 0; r < target->size(); ++r) {
                    size_t count = target->get_backlink_count(r, table, c);
                    std::string origins;
                    for (size_t k = 0; k < count; ++k) {
                        size_t origin = target->get_backlink(r, table, c, k);
                        origins += " " + std::to_string(origin);
                        if (type == type_Link && origin < n)
                            origins += "->" + std::to_string(table.get_link(c, origin));
                    }
                    put(c, "backlinks", std::to_string(r) + ":" + origins);
                }
                if (target->size() > 0)
                    put(c, "links to 0", Query(table).links_to(c, Row(target.get(), 0)).count());
                break;
            }
            default:
                break;
        }
        if (sorts) {
            ViewDescriptorChain chain;
            chain.append_sort(SortDescriptor(table, {{c}}));
            TableView sorted = Query(table).find_all(chain);
            std::string order;
            for (size_t i = 0; i < sorted.size(); i += 1 + sorted.size() / 8)
                order += " " + std::to_string(sorted.get_source_ndx(i));
            put(c, "sorted", order);
        }
        if (table.has_search_index(c) && n > 0) {
            if (type == type_String)
                put(c, "indexed ==", Query(table).equal(c, table.get_string(c, n - 1)).find_all().size());
            else if (type == type_Int && !table.is_nullable(c))
                put(c, "indexed ==", Query(table).equal(c, table.get_int(c, n - 1)).count());
        }
    }
}

// One table's first outcome in read_on: "read", "read marked" (its reads
// met damage they could not refuse) or "refused", and the values it read.
struct TableRead {
    std::string outcome;
    Values values;
};
using Reads = std::vector<TableRead>;

// Reads every table whole and searches it, as an app that catches
// InvalidDatabase does: a table refused is passed over and the others read
// on; then all again, backwards and forwards, where a table that was
// refused refuses again and one that was read reads the same. Returns each
// table's first outcome.
Reads read_on(Group& group)
{
    size_t n = group.size();
    Reads first(n);
    for (int pass = 0; pass < 3; ++pass) {
        for (size_t k = 0; k < n; ++k) {
            size_t i = pass == 1 ? n - 1 - k : k;
            bool marked_before = group.get_alloc().met_damage();
            TableRead got;
            try {
                got.values.push_back("table " + word_of(group.get_table_name(i)));
                TableRef table = group.get_table(i);
                read_table(*table, 0, got.values);
                query_table(*table, got.values);
                got.outcome = !marked_before && group.get_alloc().met_damage() ? "read marked" : "read";
            }
            catch (const InvalidDatabase&) {
                got = {"refused", {}};
            }
            if (pass == 0)
                first[i] = std::move(got);
        }
    }
    return first;
}

// Where a child tells its reads: beside the case's file.
std::string reads_path(const std::string& case_path)
{
    return case_path + ".reads";
}

// In the child: what read_on returned, for the parent to compare; only the
// first reads of a case are told.
void tell_reads(const Reads& reads, const std::string& case_path)
{
    std::string path = reads_path(case_path);
    if (util::File::exists(path))
        return;
    std::ofstream file(path, std::ios::binary);
    for (const TableRead& t : reads) {
        file << "= " << t.outcome << "\n";
        for (const std::string& v : t.values)
            file << v << "\n";
    }
}

// In the parent: what the child told, or none when it told nothing.
Reads told_reads(const std::string& case_path)
{
    Reads reads;
    std::ifstream file(reads_path(case_path), std::ios::binary);
    std::string line;
    while (std::getline(file, line)) {
        if (line.compare(0, 2, "= ") == 0)
            reads.push_back({line.substr(2), {}});
        else if (!reads.empty())
            reads.back().values.push_back(line);
    }
    return reads;
}

// A small write to the first table: a new row and a changed cell.
void write_some(Group& group)
{
    if (group.size() == 0) {
        group.add_table("new")->add_column(type_Int, "i");
        return;
    }
    TableRef table = group.get_table(group.size() - 1);
    size_t row = table->add_empty_row();
    for (size_t c = 0; c < table->get_column_count(); ++c) {
        if (table->get_column_type(c) == type_String)
            table->set_string(c, row, "written over damage");
        else if (table->get_column_type(c) == type_Int)
            table->set_int(c, row, 1234567);
    }
    if (table->size() > 1)
        table->move_last_over(0);
}

// Changes that meet damage between two structures: indexed cells set anew
// (the index drops the old value's entry), links set and removed from both
// sides (the backlinks follow) and rows removed (their links, backlinks and
// index entries go).
void write_over(Group& group)
{
    for (size_t i = 0; i < group.size(); ++i) {
        TableRef table = group.get_table(i);
        size_t n = table->size();
        for (size_t c = 0; c < table->get_column_count(); ++c) {
            DataType type = table->get_column_type(c);
            bool indexed = table->has_search_index(c);
            for (size_t r = 0; r < n; r += 1 + n / 32) {
                if (type == type_Int && indexed)
                    table->set_int(c, r, int64_t(r) * 31 + 7);
                else if (type == type_String && indexed)
                    table->set_string(c, r, "over " + std::to_string(r % 5));
                else if (type == type_Link && table->get_link_target(c)->size() > 0)
                    table->set_link(c, r, (r + 1) % table->get_link_target(c)->size());
                else if (type == type_LinkList) {
                    LinkViewRef list = table->get_linklist_mutable(c, r);
                    if (list->size() > 0)
                        list->remove(list->size() - 1);
                    else if (table->get_link_target(c)->size() > 0)
                        list->add(r % table->get_link_target(c)->size());
                }
            }
        }
    }
    for (size_t i = 0; i < group.size(); ++i) {
        TableRef table = group.get_table(i);
        if (table->size() > 2) {
            table->move_last_over(0);
            table->remove(table->size() / 2);
        }
    }
}

// --- One case in a process of its own ---

enum class Way { path, buffer, session, copy };
const char* way_name(Way way)
{
    switch (way) {
        case Way::path:
            return "Group(path)";
        case Way::buffer:
            return "Group(buffer)";
        case Way::session:
            return "session";
        default:
            return "copy";
    }
}
constexpr Way all_ways[] = {Way::path, Way::buffer, Way::session, Way::copy};

// A case's guard against a hang: 20 times the longest case at rest (a
// session's, about 0.25 s of processor time optimised and 1 s under the
// sanitizer). It counts the case's own processor time, which other work on
// a loaded machine does not stretch; a case blocked without spinning meets
// a clock only at twelve times as long.
#if defined(__SANITIZE_ADDRESS__)
constexpr unsigned case_seconds = 20;
#else
constexpr unsigned case_seconds = 5;
#endif
constexpr size_t case_memory = 256u << 20;

// In the forked child of a case, before it runs: its standard error goes
// down the pipe, a limit on its processor time ends a hang (an alarm one
// that waits), syncs are skipped (the switch is the
// process's, and the tests that run after this one in the same process
// count syncs), and its address space is what the process has mapped
// already plus the case's own.
void enter_case_child(int fds[2], unsigned seconds)
{
    ::close(fds[0]);
    ::dup2(fds[1], 2);
    ::close(fds[1]);
    rlimit cpu;
    cpu.rlim_cur = seconds;
    cpu.rlim_max = seconds + 1;
    ::setrlimit(RLIMIT_CPU, &cpu);
    ::alarm(seconds * 12);
    disable_sync_to_disk();
#if !defined(__SANITIZE_ADDRESS__)
    long pages = 0;
    if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld", &pages) != 1)
            pages = 0;
        std::fclose(f);
    }
    rlimit limit;
    limit.rlim_cur = limit.rlim_max = rlim_t(pages) * rlim_t(::sysconf(_SC_PAGESIZE)) + case_memory;
    ::setrlimit(RLIMIT_AS, &limit);
#endif
    test::report_crashes();
}

// The history a session of the file keeps, as the file's top array names
// it (none when that slot is damaged past reading).
std::unique_ptr<Replication> history_of(const std::string& bytes, const std::string& path)
{
    uint64_t top = live_top_ref(bytes);
    if (top != 0 && Array::get_size_from_header(bytes.data() + top) > 7) {
        size_t width;
        size_t pos = slot_pos(bytes, top, 7, width);
        uint64_t type = 0;
        if (width >= 1 && width <= 8 && pos + width <= bytes.size())
            std::memcpy(&type, bytes.data() + pos, width);
        if (type == 2 * Replication::hist_InFile + 1)
            return make_in_file_history(path);
    }
    return std::make_unique<test::NoHistory>(path);
}

// Whether a case opens without the open's walk of the whole image, so that
// only the reads meet the damage.
enum class Walk { done, skipped };

// In the child: a broken promise of the refusal, reported as such.
[[noreturn]] void fail_case(const char* what)
{
    std::fprintf(stderr, "threw %s\n", what);
    std::fflush(stderr);
    ::_exit(11);
}

// Whether a refusal cut a change short: the group keeps the mark then. A
// refusal of a read (an accessor's build) changed nothing, and the mark is
// forgotten once reported.
bool cut_short(const Group& group)
{
    return group.met_damage();
}

// After a refusal the app writes on in the same transaction, as one that
// caught the error would: when the refusal cut a change short, every further
// change is refused before it meets what the first one left half done; reads
// go on either way.
void write_after_refusal(Group& group)
{
    const bool refuse_all = cut_short(group);
    const std::function<void(Group&)> writes[] = {write_some, write_over, write_some};
    for (const auto& write : writes) {
        try {
            write(group);
            if (refuse_all)
                fail_case("a change after a refusal went through");
        }
        catch (const InvalidDatabase&) {
        }
        try {
            read_group(group);
        }
        catch (const InvalidDatabase&) {
        }
    }
}

// Writes over the damage in a write transaction. A refusal leaves the file
// byte for byte as it was, refuses the commit of the change it cut short, and
// leaves the session able to read again; then it is passed on. Which way the
// transaction ends after the refusal (a commit, one that keeps reading, or a
// rollback) follows the case's bytes.
void write_over_in_session(SharedGroup& sg, const std::string& path, size_t ending)
{
    std::string before = read_file_bytes(path);
    Group& group = sg.begin_write();
    try {
        write_over(group);
    }
    catch (const InvalidDatabase&) {
        write_after_refusal(group);
        switch (ending % 3) {
            case 0:
            case 1:
                try {
                    if (ending % 3 == 0)
                        sg.commit();
                    else
                        sg.commit_keep_reading();
                    fail_case("a change cut short by a refusal was committed");
                }
                catch (const InvalidDatabase&) {
                }
                break;
            default:
                sg.rollback();
        }
        if (read_file_bytes(path) != before)
            fail_case("a refused write transaction changed the file");
        if (sg.get_transact_stage() == SharedGroup::transact_Writing)
            fail_case("a refused commit left the transaction writing");
        if (sg.get_transact_stage() == SharedGroup::transact_Ready)
            sg.begin_read();
        try {
            // The session's one group, reading again.
            read_group(group);
        }
        catch (const InvalidDatabase&) {
        }
        sg.end_read();
        throw;
    }
    sg.commit();
}

// Compacts the file. A copy that meets damage leaves the file as it was and
// the session reading, able to read again; then the refusal is passed on.
void compact_in_session(SharedGroup& sg, const std::string& path)
{
    std::string before = read_file_bytes(path);
    try {
        sg.compact();
    }
    catch (const InvalidDatabase&) {
        if (!sg.is_attached())
            fail_case("a compaction put in the file's place a copy that its open refused");
        if (read_file_bytes(path) != before)
            fail_case("a refused compaction changed the file");
        sg.end_read();
        try {
            read_group(const_cast<Group&>(sg.begin_read()));
        }
        catch (const InvalidDatabase&) {
        }
        sg.end_read();
        throw;
    }
}

// In the child: opens and reads the damaged file one way (and commits on it
// in a session). Exit 0: read; 10: refused with InvalidDatabase (or, for a
// history schema from the future, IncompatibleHistories); 11: threw
// something else, whose message went to standard error.
// Without the open's walk the case only reads: a write over damage the
// walk would have refused (nodes that overlap, free space over a node) is
// the walk's to keep out.
void read_only_case(Way way, const std::string& bytes, const std::string& path)
{
    if (way == Way::buffer) {
        Group group(BinaryData(bytes.data(), bytes.size()), false);
        tell_reads(read_on(group), path);
        return;
    }
    write_file(path, bytes);
    if (way == Way::session) {
        std::unique_ptr<Replication> repl = history_of(bytes, path);
        SharedGroup sg(*repl);
        tell_reads(read_on(const_cast<Group&>(sg.begin_read())), path);
        sg.end_read();
        return;
    }
    Group group(path);
    tell_reads(read_on(group), path);
}

[[noreturn]] void run_case(Way way, const std::string& bytes, const std::string& dir, bool reads_only)
{
    std::string path = util::File::resolve("case", dir);
    try {
        if (reads_only) {
            read_only_case(way, bytes, path);
            ::_exit(0);
        }
        switch (way) {
            case Way::path: {
                write_file(path, bytes);
                Group group(path);
                tell_reads(read_on(group), path);
                try {
                    write_over(group);
                }
                catch (const InvalidDatabase& e) {
                    const bool was_cut_short = cut_short(group);
                    write_after_refusal(group);
                    // A change cut short: no image of it may be written.
                    if (was_cut_short) {
                        try {
                            group.write_to_path(path + ".copy");
                            fail_case("an image was written after a refused change");
                        }
                        catch (const InvalidDatabase&) {
                        }
                    }
                    throw;
                }
                group.write_to_path(path + ".copy");
                break;
            }
            case Way::buffer: {
                Group group(BinaryData(bytes.data(), bytes.size()), false);
                tell_reads(read_on(group), path);
                break;
            }
            case Way::copy: {
                // Writing a copy follows every ref of the image; the copy
                // reads as the file.
                write_file(path, bytes);
                Group(path).write_to_path(path + ".copy");
                Group copy(path + ".copy");
                tell_reads(read_on(copy), path);
                break;
            }
            case Way::session: {
                write_file(path, bytes);
                std::unique_ptr<Replication> repl = history_of(bytes, path);
                SharedGroup sg(*repl);
                tell_reads(read_on(const_cast<Group&>(sg.begin_read())), path);
                sg.end_read();
                write_some(sg.begin_write());
                sg.commit();
                read_group(const_cast<Group&>(sg.begin_read()));
                sg.end_read();
                write_over_in_session(sg, path, std::hash<std::string>()(bytes));
                compact_in_session(sg, path);
                read_group(const_cast<Group&>(sg.begin_read()));
                sg.end_read();
                break;
            }
        }
    }
    catch (const InvalidDatabase& e) {
        std::fprintf(stderr, "refused: %s\n", e.message());
        std::fflush(stderr);
        ::_exit(10);
    }
    catch (const IncompatibleHistories& e) {
        // A history slot damaged into naming another kind of history, or a
        // schema newer than this code's, reads as a file of that kind.
        std::fprintf(stderr, "refused: %s\n", e.message());
        std::fflush(stderr);
        ::_exit(10);
    }
    catch (const std::exception& e) {
        std::fprintf(stderr, "threw %s\n", e.what());
        std::fflush(stderr);
        ::_exit(11);
    }
    ::_exit(0);
}

struct Outcome {
    enum Kind { read, refused, threw, ended } kind;
    std::string where; // for the last two: what threw or ended it, and where
    // What the first read of each table got (read_on), when the reads ended.
    Reads reads = Reads();
};

std::string describe_signal_or_exit(int status)
{
    if (test::killed_by(status, SIGXCPU))
        return "hang over " + std::to_string(case_seconds) + " s of processor time";
    if (test::killed_by(status, SIGALRM))
        return "hang over " + std::to_string(case_seconds * 12) + " s";
    return test::describe_wait_status(status);
}

// The line of a child's standard error that says where it ended.
std::string where_it_ended(const std::string& err, int status)
{
    static const std::regex located(R"(([A-Za-z_0-9]+\.(cpp|hpp):[0-9]+))");
    std::string how = describe_signal_or_exit(status);
    std::istringstream lines(err);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.find("SUMMARY:") != std::string::npos || line.find("runtime error") != std::string::npos ||
            line.find("Assertion failed") != std::string::npos || line.find("threw ") == 0 ||
            line.find("Unreachable") != std::string::npos || line.find("terminate") != std::string::npos) {
            std::smatch m;
            std::string at = std::regex_search(line, m, located) ? m[1].str() : "";
            std::string text = line.substr(0, 120);
            return how + " at " + at + ": " + text;
        }
    }
    // A crash report's frames: the first in the engine's own code.
    std::istringstream frames(err);
    while (std::getline(frames, line)) {
        // Frames name functions mangled or not, after the crash handler's own.
        auto at = line.find("tessel::");
        if (at == std::string::npos)
            at = line.find("6tessel");
        if (at != std::string::npos && line.find("tessel::test") == std::string::npos &&
            line.find("6tessel4test") == std::string::npos)
            return how + " in " + line.substr(at, 100);
    }
    return how;
}

Outcome run_in_child(Way way, const std::string& bytes, const std::string& dir, test::ChildProcesses& children,
                     Walk walk = Walk::done)
{
    int fds[2];
    if (::pipe(fds) != 0)
        return {Outcome::ended, "pipe failed"};
    pid_t pid = children.fork();
    if (pid == 0) {
        enter_case_child(fds, case_seconds);
        _impl::set_image_walk_skipped(walk == Walk::skipped);
        run_case(way, bytes, dir, walk == Walk::skipped);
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
    Reads reads = told_reads(util::File::resolve("case", dir));
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return {Outcome::read, "", reads};
    if (WIFEXITED(status) && WEXITSTATUS(status) == 10)
        return {Outcome::refused, err.substr(0, err.find('\n')), reads};
    // TESSEL_FUZZ_VERBOSE shows the whole report of each case that failed.
    // The sanitizers' reports end the process with 1.
    bool failed = !(WIFEXITED(status) && (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 10));
    if (failed && std::getenv("TESSEL_FUZZ_VERBOSE"))
        std::fprintf(stderr, "--- %s\n%s\n---\n", way_name(way), err.substr(0, 6000).c_str());
    if (WIFEXITED(status) && WEXITSTATUS(status) == 11)
        return {Outcome::threw, where_it_ended(err, status)};
    return {Outcome::ended, where_it_ended(err, status)};
}

std::string unmarked_wrong_reads(const Reads& want, const Reads& got);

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

// One place of a real file, reached from its top array by the file's
// layout: the group's table directory, a table's spec and its columns.
struct RawImage {
    std::string bytes;
    uint64_t top = live_top_ref(bytes);

    uint64_t slot(uint64_t node, size_t k) const
    {
        EXPECT_LT(k, Array::get_size_from_header(bytes.data() + node));
        return uint64_t(Array::get(bytes.data() + node, k));
    }
    // In a node of refs, which are at least a byte wide.
    void set(uint64_t node, size_t k, uint64_t value)
    {
        size_t width;
        size_t pos = slot_pos(bytes, node, k, width);
        ASSERT_GE(width, 1u);
        put(bytes, pos, value, width);
    }
    uint64_t table(size_t ndx) const
    {
        return slot(slot(top, 1), ndx);
    }
    uint64_t spec(size_t table_ndx) const
    {
        return slot(table(table_ndx), 0);
    }
    uint64_t columns(size_t table_ndx) const
    {
        return slot(table(table_ndx), 1);
    }
    char* header(uint64_t node)
    {
        return bytes.data() + node;
    }
    // The file format version of the live snapshot, in the file's header.
    void set_format_version(int version)
    {
        bytes[20 + (bytes[23] & 1)] = char(version);
    }
    // The first leaf that keeps its values side by side in one blob, and
    // that blob.
    uint64_t first_blob_of_small_leaf() const
    {
        for (const Node& n : map_file(bytes).nodes) {
            const char* h = bytes.data() + n.ref;
            if (Array::get_is_inner_bptree_node_from_header(h) || !Array::get_hasrefs_from_header(h) ||
                Array::get_context_flag_from_header(h) || Array::get_size_from_header(h) < 2 ||
                Array::get_size_from_header(h) > 3)
                continue;
            uint64_t blob = uint64_t(Array::get(h, 1));
            if (blob % 8 == 0 && blob != 0 && Array::get_wtype_from_header(bytes.data() + blob) == Array::wtype_Ignore)
                return blob;
        }
        ADD_FAILURE() << "no small leaf of values in a blob";
        return 0;
    }
    // The first string's blob in the leaf of long strings at that slot of
    // the table's columns, which refers to each string's blob.
    uint64_t first_long_string(size_t table_ndx, size_t column_slot) const
    {
        uint64_t leaf = slot(columns(table_ndx), column_slot);
        EXPECT_TRUE(Array::get_context_flag_from_header(bytes.data() + leaf));
        uint64_t blob = 0;
        for (size_t k = 0; blob == 0 || blob % 2 == 1; ++k)
            blob = slot(leaf, k);
        return blob;
    }
};

// Bits of a node header's flags byte (byte 4).
constexpr char has_refs_bit = 0x40;
constexpr char context_bit = 0x20;

// The table with a column of each type, and its columns' slots: the search
// indexes of columns 0 and 3 follow them.
constexpr size_t every = 1;
constexpr size_t slot_of(size_t column)
{
    return column + (column > 0) + (column > 3);
}

// Stores `type` as the type of the first cell of the mixed column of the
// table with a column of each type: in a leaf of nibbles, the low one.
void set_first_mixed_type(RawImage& img, int type)
{
    uint64_t types = img.slot(img.slot(img.columns(every), slot_of(7)), 0);
    ASSERT_FALSE(Array::get_is_inner_bptree_node_from_header(img.header(types)));
    size_t width = Array::get_width_from_header(img.header(types));
    ASSERT_TRUE(width == 4 || width == 8) << width;
    char& first = img.header(types)[8];
    first = char(width == 4 ? (first & 0xF0) | type : type);
}

struct KeptCase {
    const char* name;
    std::function<void(RawImage&)> damage;
};

// Where the reads of a damaged file differ from those of its base, value by
// value: each table reads as the base does, is refused, or reads stand-ins
// that marked its transaction. Empty when none differs otherwise; else the
// first value each table read otherwise, with the base's.
std::string unmarked_wrong_reads(const Reads& want, const Reads& got)
{
    if (want.size() != got.size())
        return "read " + std::to_string(got.size()) + " tables of " + std::to_string(want.size());
    std::string wrong;
    for (size_t i = 0; i < want.size(); ++i) {
        if (got[i].outcome != "read")
            continue;
        const Values &w = want[i].values, &g = got[i].values;
        size_t k = 0;
        while (k < w.size() && k < g.size() && w[k] == g[k])
            ++k;
        if (k < w.size() || k < g.size())
            wrong += "table " + std::to_string(i) + " read " + (k < g.size() ? g[k] : "no more") + " for " +
                     (k < w.size() ? w[k] : "no more") + " unmarked; ";
    }
    return wrong;
}

// Each case's damage of the base, opened, read, written over, copied and
// compacted every way: each way refuses where it meets the damage, or
// reads and writes the file through (the open reads no more of the file
// than it needs, so damage no step reads goes unseen), and the process
// goes on. Each table reads on after a refusal: as the base reads, or
// refused, or marked. A way that refused leaves the file as it was: no
// commit that met the damage went through. The reads alone do the same.
void expect_every_way_refuses_or_reads(const std::string& base, const std::vector<KeptCase>& cases)
{
    test::ChildProcesses children;
    std::map<std::pair<Way, Walk>, Reads> base_reads;
    for (Way way : all_ways) {
        for (Walk walk : {Walk::done, Walk::skipped}) {
            test::TempDir case_dir;
            Outcome out = run_in_child(way, base, case_dir.path(), children, walk);
            ASSERT_EQ(out.kind, Outcome::read) << way_name(way) << ": " << out.where;
            base_reads[{way, walk}] = out.reads;
        }
    }
    for (const KeptCase& c : cases) {
        SCOPED_TRACE(c.name);
        RawImage img{base};
        c.damage(img);
        ASSERT_NE(img.bytes, base);
        auto expect_reads = [&](const Reads& base_reads, const Outcome& out, const std::string& how) {
            if (!out.reads.empty()) {
                EXPECT_EQ(unmarked_wrong_reads(base_reads, out.reads), "") << how;
            }
        };
        for (Way way : all_ways) {
            test::TempDir case_dir;
            Outcome out = run_in_child(way, img.bytes, case_dir.path(), children);
            EXPECT_TRUE(out.kind == Outcome::refused || out.kind == Outcome::read)
                << way_name(way) << ": " << out.where;
            expect_reads(base_reads[{way, Walk::done}], out, way_name(way));
            // A session commits once before it writes over the damage.
            if (out.kind == Outcome::refused && way != Way::buffer && way != Way::session) {
                EXPECT_EQ(read_file_bytes(case_dir.path("case")), img.bytes) << way_name(way) << " changed the file";
            }
            test::TempDir unwalked_dir;
            out = run_in_child(way, img.bytes, unwalked_dir.path(), children, Walk::skipped);
            EXPECT_TRUE(out.kind == Outcome::refused || out.kind == Outcome::read)
                << way_name(way) << ", the walk skipped: " << out.where;
            expect_reads(base_reads[{way, Walk::skipped}], out, std::string(way_name(way)) + ", the walk skipped");
        }
    }
}

} // namespace

// Damage the fuzz found ending the process, kept as files: each is refused
// where a way of opening meets it, or read through, and the process goes on.
TEST(DamagedFile, KeptCasesAreRefused)
{
    test::TempDir dir;
    const std::string base = make_session_file(dir.path(), 30);
    expect_every_way_refuses_or_reads(base, {
        {"a ref cycle, followed when the image is written",
         [&](RawImage& img) {
             // The subtable column's root names the columns array above it.
             img.set(img.columns(every), slot_of(6), img.columns(every));
         }},
        {"free space over a live node, reused by a commit",
         [&](RawImage& img) {
             uint64_t positions = img.slot(img.top, 3), lengths = img.slot(img.top, 4);
             ASSERT_GT(Array::get_size_from_header(img.bytes.data() + positions), 0u);
             img.set(positions, 0, img.columns(every));
             img.set(lengths, 0, 8);
         }},
        {"a ref past the end of the file",
         [&](RawImage& img) { img.set(img.columns(every), 0, img.bytes.size() + 64); }},
        {"a column type out of range",
         [&](RawImage& img) {
             // The first byte of the types holds the first column's type
             // (and the second's, when they are narrower than a byte).
             img.bytes[img.slot(img.spec(every), 0) + 8] = char(0xFF);
         }},
        {"a string past the mapping",
         [&](RawImage& img) {
             // A string's blob, whose size now reaches far past the end of
             // the file.
             uint64_t blob = img.first_long_string(every, slot_of(3));
             for (size_t i = 5; i < 8; ++i)
                 img.bytes[blob + i] = char(0xFF);
         }},
        {"a string's blob flagged as a value stored in chunks",
         [&](RawImage& img) {
             // Reading it as one piece ended the process.
             uint64_t blob = img.first_long_string(every, slot_of(3));
             img.bytes[blob + 4] |= char(0x20);
             ASSERT_TRUE(Array::get_context_flag_from_header(img.bytes.data() + blob));
         }},
        {"a string's blob emptied of its terminating zero",
         [&](RawImage& img) {
             // Its reader took all of it but one byte, of none.
             uint64_t blob = img.first_long_string(every, slot_of(3));
             Array::set_header_size(0, img.bytes.data() + blob);
         }},
        {"a mixed column's top naming a pool of timestamps at 0",
         [&](RawImage& img) {
             // Its accessor built the pool from whatever lies at 0.
             uint64_t top = img.slot(img.columns(every), slot_of(7));
             char* header = img.bytes.data() + top;
             ASSERT_EQ(Array::get_size_from_header(header), 3u);
             size_t bytes = Array::get_byte_size_from_header(header);
             Array::set_header_size(4, header);
             ASSERT_EQ(Array::get_byte_size_from_header(header), bytes);
             img.set(top, 3, 0);
         }},
        {"a negative link in a leaf's second slot",
         [&](RawImage& img) {
             // A sort through the link read past a leaf; a write over it
             // ended the process.
             uint64_t leaf = img.slot(img.columns(every), slot_of(12));
             ASSERT_FALSE(Array::get_is_inner_bptree_node_from_header(img.header(leaf)));
             img.set(leaf, 1, ~uint64_t(0));
         }},
        {"a tagged backlink past its origin table",
         [&](RawImage& img) {
             // A target row that one link names keeps that row tagged in
             // the target's backlink column, after its own columns.
             uint64_t cols = img.columns(0);
             for (size_t slot = 5; slot < Array::get_size_from_header(img.header(cols)); ++slot) {
                 uint64_t leaf = img.slot(cols, slot);
                 for (size_t k = 0; k < Array::get_size_from_header(img.header(leaf)); ++k) {
                     if (img.slot(leaf, k) % 2 == 1) {
                         img.set(leaf, k, 2 * 50 + 1);
                         return;
                     }
                 }
             }
             FAIL() << "no tagged backlink";
         }},
        {"a timestamp column that is not nullable holding the null marker",
         [&](RawImage& img) {
             // It read as null, whose seconds ended the process.
             uint64_t seconds = img.slot(img.slot(img.columns(every), slot_of(14)), 0);
             ASSERT_FALSE(Array::get_is_inner_bptree_node_from_header(img.header(seconds)));
             img.set(seconds, 2, img.slot(seconds, 0));
         }},
        {"a subtable's columns past the end of the file",
         [&](RawImage& img) {
             // They read as a node of no elements, and the nullable integer
             // column they then name as 2^64 - 1 rows, read one by one.
             uint64_t leaf = img.slot(img.columns(every), slot_of(6));
             ASSERT_FALSE(Array::get_is_inner_bptree_node_from_header(img.header(leaf)));
             for (size_t k = 0; k < Array::get_size_from_header(img.header(leaf)); ++k) {
                 if (img.slot(leaf, k) != 0) {
                     img.set(leaf, k, img.bytes.size() + 56);
                     return;
                 }
             }
             FAIL() << "no subtable with rows";
         }},
        {"the chunk flag on a small leaf's blob",
         [&](RawImage& img) {
             // It read right; the first write to the leaf ended the process.
             uint64_t blob = img.first_blob_of_small_leaf();
             ASSERT_NE(blob, 0u);
             img.header(blob)[4] |= context_bit;
         }},
        {"a mixed cell of a type no writer stores",
         [&](RawImage& img) {
             // Reading the cell ended the process. Type 3 names no kind of
             // value.
             set_first_mixed_type(img, 3);
         }},
        {"a mixed cell of a timestamp in a column that holds none",
         [&](RawImage& img) {
             // The column's top has no pool of timestamps: reading the cell
             // ended the process.
             uint64_t top = img.slot(img.columns(every), slot_of(7));
             ASSERT_EQ(Array::get_size_from_header(img.header(top)), 3u);
             set_first_mixed_type(img, 8);
         }},
        {"a timestamp column's nanoseconds shorter than its seconds",
         [&](RawImage& img) {
             // A row moved over the one erased reached past the nanoseconds.
             uint64_t nanoseconds = img.slot(img.slot(img.columns(every), slot_of(9)), 1);
             ASSERT_FALSE(Array::get_is_inner_bptree_node_from_header(img.header(nanoseconds)));
             ASSERT_GT(Array::get_size_from_header(img.header(nanoseconds)), 1u);
             Array::set_header_size(1, img.header(nanoseconds));
         }},
        {"a string column's root naming its table's columns, a leaf of values in one blob",
         [&](RawImage& img) {
             // Its offsets are then the integer column's leaf, as many as
             // the table's rows, the last far past its blob: a write of a
             // string there ended the process.
             img.set(img.columns(every), slot_of(3), img.columns(every));
         }},
        {"a mixed cell's subtable naming a table of the group, with its link columns",
         [&](RawImage& img) {
             // A link list of a table outside the group has no target: a
             // read of its first link ended the process.
             uint64_t data = img.slot(img.slot(img.columns(every), slot_of(7)), 1);
             ASSERT_FALSE(Array::get_is_inner_bptree_node_from_header(img.header(data)));
             ASSERT_EQ(img.slot(img.slot(img.slot(img.columns(every), slot_of(7)), 0), 6), 5u);
             img.set(data, 6, img.table(every));
         }},
    });
}

// A refused build of a table's accessors leaves none half built: the app
// reads on, the other table reads as it did and the damaged one refuses
// again. The two tables link both ways, so building either builds the
// other's accessors; a build refused after it had made or paired them left
// link columns without a target and backlinks without an origin, and the
// next read ended the process.
TEST(DamagedFile, KeptCasesOfRefusedAccessorBuildsReadOn)
{
    test::TempDir dir;
    const std::string base = make_session_file(dir.path(), 30);
    auto swap_slots = [](RawImage& img, uint64_t node_a, size_t a, uint64_t node_b, size_t b) {
        uint64_t ref_a = img.slot(node_a, a), ref_b = img.slot(node_b, b);
        img.set(node_a, a, ref_b);
        img.set(node_b, b, ref_a);
    };
    expect_every_way_refuses_or_reads(base, {
        {"two columns sharing a root node, of another table's rows",
         [&](RawImage& img) { img.set(img.columns(every), slot_of(2), img.slot(img.columns(0), 0)); }},
        {"alike nodes of the two tables swapped",
         [&](RawImage& img) { swap_slots(img, img.columns(every), slot_of(0), img.columns(0), 0); }},
        {"a subtable column's root swapped with the other table's list of links",
         [&](RawImage& img) { swap_slots(img, img.columns(every), slot_of(6), img.columns(0), 2); }},
        {"a table's columns one fewer than its spec's",
         [&](RawImage& img) {
             char* header = img.header(img.columns(every));
             Array::set_header_size(Array::get_size_from_header(header) - 1, header);
         }},
        {"a subtable's columns of no columns",
         [&](RawImage& img) {
             // Its size, counted from its nodes without an accessor, ended
             // the process.
             uint64_t leaf = img.slot(img.columns(every), slot_of(6));
             for (size_t k = 0; k < Array::get_size_from_header(img.header(leaf)); ++k) {
                 if (uint64_t columns = img.slot(leaf, k)) {
                     Array::set_header_size(0, img.header(columns));
                     return;
                 }
             }
             FAIL() << "no subtable with rows";
         }},
        {"a link column's root retargeted to its backlinks'",
         [&](RawImage& img) {
             uint64_t cols = img.columns(0);
             img.set(img.columns(every), slot_of(12), img.slot(cols, Array::get_size_from_header(img.header(cols)) - 1));
         }},
    });
}

// A refused build drops the accessors it made and no other: a table, a row
// and a view the app took before, over a table outside the refused build,
// stay attached and read as they did, however often the build is refused.
TEST(DamagedFile, ARefusedBuildLeavesTheAccessorsTheAppHeldOverOtherTables)
{
    test::TempDir dir;
    const std::string base = make_session_file(dir.path(), 30);
    const std::vector<std::pair<const char*, std::function<void(RawImage&)>>> damages = {
        {"a table's columns one fewer than its spec's",
         [](RawImage& img) {
             char* header = img.header(img.columns(every));
             Array::set_header_size(Array::get_size_from_header(header) - 1, header);
         }},
        {"a link column's root retargeted to its backlinks'",
         [](RawImage& img) {
             uint64_t cols = img.columns(0);
             img.set(img.columns(every), slot_of(12),
                     img.slot(cols, Array::get_size_from_header(img.header(cols)) - 1));
         }},
    };
    for (const auto& [name, damage] : damages) {
        SCOPED_TRACE(name);
        RawImage img{base};
        damage(img);
        std::string path = dir.path("case");
        write_file(path, img.bytes);
        Group group(path);
        TableRef extra = group.get_table("extra");
        Row row(extra.get(), 2);
        TableView view = Query(*extra).find_all();
        for (int attempt = 0; attempt < 2; ++attempt) {
            EXPECT_THROW(group.get_table("every"), InvalidDatabase);
            EXPECT_THROW(group.get_table("target"), InvalidDatabase);
            ASSERT_TRUE(extra->is_attached());
            ASSERT_TRUE(row.is_attached());
            ASSERT_TRUE(view.is_attached());
            EXPECT_EQ(extra->get_string(1, 1), std::string(30, 'm'));
            EXPECT_EQ(row.get_index(), 2u);
            EXPECT_EQ(extra->get_string(0, row.get_index()), std::string(70, 'e'));
            view.sync_if_needed();
            EXPECT_EQ(view.size(), 3u);
        }
    }
}

// Values read as another kind than theirs, kept as files: each reads as
// the base does, or marks, or is refused, value by value, and a column
// without nulls reads none.
TEST(DamagedFile, KeptCasesOfValuesReadAsAnotherKindAreMarkedOrRefused)
{
    test::TempDir dir;
    const std::string base = make_session_file(dir.path(), 30);
    // The header of the first link list of the link-list column that holds
    // entries.
    auto first_link_list = [](RawImage& img) -> char* {
        uint64_t leaf = img.slot(img.columns(every), slot_of(13));
        for (size_t k = 0; k < Array::get_size_from_header(img.header(leaf)); ++k) {
            if (uint64_t list = img.slot(leaf, k))
                return img.header(list);
        }
        return nullptr;
    };
    expect_every_way_refuses_or_reads(base, {
        {"a timestamp without nulls whose nanoseconds disagree with its seconds",
         [&](RawImage& img) {
             // The read refused; the read on got null, whose seconds ended
             // the process.
             uint64_t top = img.slot(img.columns(every), slot_of(14));
             uint64_t seconds_leaf = img.slot(top, 0), nanoseconds_leaf = img.slot(top, 1);
             ASSERT_FALSE(Array::get_is_inner_bptree_node_from_header(img.header(nanoseconds_leaf)));
             // The fixture's row 1 holds a time before 1970 (its stored
             // seconds are negative), so nanoseconds of 5 disagree in sign.
             const bool row_1_before_1970 = Array::get(img.header(seconds_leaf), 1) < 0;
             ASSERT_TRUE(row_1_before_1970);
             img.set(nanoseconds_leaf, 0, 5);
         }},
        {"a link list's node with its inner-node bit set",
         [&](RawImage& img) {
             // Its size read past the node.
             char* list = first_link_list(img);
             ASSERT_NE(list, nullptr) << "no link list with entries";
             list[4] |= char(0x80);
         }},
        {"a link list's emptied node with its inner-node bit and refs bit set",
         [&](RawImage& img) {
             // Its size read the element before its first.
             char* list = first_link_list(img);
             ASSERT_NE(list, nullptr) << "no link list with entries";
             Array::set_header_size(0, list);
             list[4] |= char(0xC0);
         }},
        {"a link list's node with its inner-node bit and refs bit set",
         [&](RawImage& img) {
             char* list = first_link_list(img);
             ASSERT_NE(list, nullptr) << "no link list with entries";
             list[4] |= char(0xC0);
         }},
        {"two string columns on one node",
         [&](RawImage& img) {
             img.set(img.columns(every), slot_of(4), img.slot(img.columns(every), slot_of(3)));
         }},
    });
}

namespace {

// The root of a tree at that slot of the target table's columns, an inner
// node in a file of 1500 rows.
uint64_t inner_root_of_target(RawImage& img, size_t slot)
{
    uint64_t root = img.slot(img.columns(0), slot);
    EXPECT_TRUE(Array::get_is_inner_bptree_node_from_header(img.header(root)));
    EXPECT_GT(Array::get_size_from_header(img.header(root)), 3u);
    return root;
}

} // namespace

// Leaves of strings in a column of more than one leaf, shorter than the
// inner nodes count: the write over sets every 47th row, and a write to a
// row past a leaf ended the process. Of the rows past each leaf, the first
// it sets holds an empty name, which the search index finds.
TEST(DamagedFile, KeptCasesOfLeavesShortOfTheirRowsAreRefused)
{
    test::TempDir dir;
    const std::string base = make_session_file(dir.path(), 1500);
    // The first leaf of the target table's names, of strings in one blob
    // since the second commit set a longer one among its rows.
    auto names_leaf = [](RawImage& img) {
        uint64_t leaf = img.slot(inner_root_of_target(img, 2), 1);
        EXPECT_TRUE(Array::get_hasrefs_from_header(img.header(leaf)));
        EXPECT_FALSE(Array::get_context_flag_from_header(img.header(leaf)));
        EXPECT_EQ(Array::get_size_from_header(img.header(leaf)), 2u);
        return leaf;
    };
    expect_every_way_refuses_or_reads(base, {
        {"a leaf of values in one blob whose offsets end before row 987",
         [&](RawImage& img) {
             char* offsets = img.header(img.slot(names_leaf(img), 0));
             ASSERT_EQ(Array::get_size_from_header(offsets), 1000u);
             Array::set_header_size(980, offsets);
         }},
        {"a leaf of short strings that ends before row 1316",
         [&](RawImage& img) {
             char* leaf = img.header(img.slot(inner_root_of_target(img, 2), 2));
             ASSERT_FALSE(Array::get_hasrefs_from_header(leaf));
             ASSERT_EQ(Array::get_size_from_header(leaf), 500u);
             Array::set_header_size(300, leaf);
         }},
    });
}

// A leaf of no lists at all, elements of no width, holds any count its
// header gives in the same eight bytes: a list added in it sized the
// leaf's copy by that count, and the process ran out of memory.
TEST(DamagedFile, KeptCasesOfLeavesFullerThanAnyWrittenAreRefused)
{
    test::TempDir dir;
    const std::string base = make_written_file(dir.path(), 1500);
    expect_every_way_refuses_or_reads(base, {
        {"a leaf of the target's backlink lists holding 5146132",
         [&](RawImage& img) {
             // The second leaf: the first holds the one list of row 3.
             char* leaf = img.header(img.slot(inner_root_of_target(img, 4), 2));
             ASSERT_TRUE(Array::get_hasrefs_from_header(leaf));
             ASSERT_EQ(Array::get_width_from_header(leaf), 0u);
             ASSERT_EQ(Array::get_size_from_header(leaf), 500u);
             Array::set_header_size(5146132, leaf);
         }},
    });
}

namespace {

// Bits of a node header's flags byte (byte 4) that give a node its kind.
constexpr char inner_bit = char(0x80);
constexpr char wtype_bits = 0x18;

// Sets the node's flags byte to `set` where `mask` has bits, as damage
// that changes one kind of node into another leaves it.
void set_kind(RawImage& img, uint64_t node, char mask, char set)
{
    char& flags = img.header(node)[4];
    char was = flags;
    flags = char((flags & ~mask) | set);
    ASSERT_NE(flags, was);
}
void set_wtype(RawImage& img, uint64_t node, Array::WidthType wtype)
{
    set_kind(img, node, wtype_bits, char(int(wtype) << 3));
}
// A ref that lies past the file's committed part, well aligned: a node of
// the file names only nodes of the file.
uint64_t past_committed(const RawImage& img)
{
    return (img.bytes.size() + 64) & ~uint64_t(7);
}
// The first element of a node of refs that names a node.
size_t first_child(RawImage& img, uint64_t node)
{
    for (size_t k = 0; k < Array::get_size_from_header(img.header(node)); ++k) {
        uint64_t v = img.slot(node, k);
        if (v != 0 && v % 2 == 0)
            return k;
    }
    ADD_FAILURE() << "no child";
    return 0;
}

// Nodes whose header gives them another kind than the role their parent
// gives them: a flag of refs, an inner node's flag, a width type, a count
// or a child ref changed, in the file make_session_file writes of 30 rows.
// Each column type's root (a leaf here: the table has 13 rows), the nodes
// below the roots of columns of more than one part, and a spec's parts.
std::vector<KeptCase> nodes_of_another_kind()
{
    auto root = [](RawImage& img, size_t column) { return img.slot(img.columns(every), slot_of(column)); };
    // The leaf of the extra table's medium strings: offsets, then a blob.
    auto medium_leaf = [](RawImage& img) {
        uint64_t leaf = img.slot(img.columns(2), 1);
        EXPECT_TRUE(Array::get_hasrefs_from_header(img.header(leaf)));
        EXPECT_FALSE(Array::get_context_flag_from_header(img.header(leaf)));
        return leaf;
    };
    return {
        {"an integer column's leaf root flagged as holding refs",
         [=](RawImage& img) { set_kind(img, root(img, 0), has_refs_bit, has_refs_bit); }},
        {"an integer column's leaf root flagged as an inner node without refs",
         [=](RawImage& img) { set_kind(img, root(img, 0), inner_bit, inner_bit); }},
        {"an integer column's leaf root flagged as an inner node",
         [=](RawImage& img) { set_kind(img, root(img, 0), inner_bit | has_refs_bit, inner_bit | has_refs_bit); }},
        {"an integer column's leaf root of no width type",
         [=](RawImage& img) { set_wtype(img, root(img, 0), Array::wtype_Ignore); }},
        {"an integer column's leaf root counting more than its bytes",
         [=](RawImage& img) { Array::set_header_size(0xFFFFFF, img.header(root(img, 0))); }},
        {"a nullable integer column's leaf root of byte-multiple width",
         [=](RawImage& img) { set_wtype(img, root(img, 1), Array::wtype_Multiply); }},
        {"a string column's leaf of blobs flagged as holding no refs",
         [=](RawImage& img) { set_kind(img, root(img, 3), has_refs_bit, 0); }},
        {"a nullable string column's leaf of blobs flagged as holding no refs",
         [=](RawImage& img) { set_kind(img, root(img, 4), has_refs_bit, 0); }},
        {"a nullable string column's leaf of blobs flagged as a leaf of medium strings",
         [=](RawImage& img) { set_kind(img, root(img, 4), context_bit, 0); }},
        {"a leaf of medium strings flagged as a leaf of blobs",
         [=](RawImage& img) { set_kind(img, medium_leaf(img), context_bit, context_bit); }},
        {"a leaf of medium strings flagged as holding no refs",
         [=](RawImage& img) { set_kind(img, medium_leaf(img), has_refs_bit, 0); }},
        {"a binary column's leaf of blobs flagged as a leaf of small values",
         [=](RawImage& img) { set_kind(img, root(img, 5), context_bit, 0); }},
        {"a string column's leaf of blobs flagged as an inner node",
         [=](RawImage& img) { set_kind(img, root(img, 4), inner_bit, inner_bit); }},
        {"a link list column's leaf flagged as an inner node",
         [=](RawImage& img) { set_kind(img, root(img, 13), inner_bit, inner_bit); }},
        {"a string column's leaf of blobs of byte-multiple width",
         [=](RawImage& img) { set_wtype(img, root(img, 3), Array::wtype_Multiply); }},
        {"a leaf of medium strings whose offsets hold refs",
         [=](RawImage& img) { set_kind(img, img.slot(medium_leaf(img), 0), has_refs_bit, has_refs_bit); }},
        {"a leaf of medium strings whose offsets are an inner node",
         [=](RawImage& img) {
             set_kind(img, img.slot(medium_leaf(img), 0), inner_bit | has_refs_bit, inner_bit | has_refs_bit);
         }},
        {"a leaf of medium strings whose blob is past the committed part",
         [=](RawImage& img) { img.set(medium_leaf(img), 1, past_committed(img)); }},
        {"a leaf of medium strings whose blob counts more than its bytes",
         [=](RawImage& img) { Array::set_header_size(0xFFFFF0, img.header(img.slot(medium_leaf(img), 1))); }},
        {"a binary column's leaf of blobs flagged as holding no refs",
         [=](RawImage& img) { set_kind(img, root(img, 5), has_refs_bit, 0); }},
        {"a binary column's leaf of blobs of no width type",
         [=](RawImage& img) { set_wtype(img, root(img, 5), Array::wtype_Ignore); }},
        {"a timestamp column's top flagged as an inner node",
         [=](RawImage& img) { set_kind(img, root(img, 9), inner_bit, inner_bit); }},
        {"a timestamp column's top flagged as holding no refs",
         [=](RawImage& img) { set_kind(img, root(img, 9), has_refs_bit, 0); }},
        {"a timestamp column's seconds past the committed part",
         [=](RawImage& img) { img.set(root(img, 9), 0, past_committed(img)); }},
        {"a timestamp column's seconds flagged as holding refs",
         [=](RawImage& img) { set_kind(img, img.slot(root(img, 9), 0), has_refs_bit, has_refs_bit); }},
        {"a timestamp column's nanoseconds of byte-multiple width",
         [=](RawImage& img) { set_wtype(img, img.slot(root(img, 9), 1), Array::wtype_Multiply); }},
        {"a link list column's leaf flagged as holding no refs",
         [=](RawImage& img) { set_kind(img, root(img, 13), has_refs_bit, 0); }},
        {"a link list column's list past the committed part",
         [=](RawImage& img) {
             uint64_t leaf = root(img, 13);
             img.set(leaf, first_child(img, leaf), past_committed(img));
         }},
        {"a link list column's list of no width type",
         [=](RawImage& img) {
             uint64_t leaf = root(img, 13);
             set_wtype(img, img.slot(leaf, first_child(img, leaf)), Array::wtype_Ignore);
         }},
        {"a subtable column's leaf flagged as holding no refs",
         [=](RawImage& img) { set_kind(img, root(img, 6), has_refs_bit, 0); }},
        {"a subtable column's leaf flagged as an inner node",
         [=](RawImage& img) { set_kind(img, root(img, 6), inner_bit, inner_bit); }},
        {"a subtable's columns flagged as an inner node",
         [=](RawImage& img) {
             uint64_t leaf = root(img, 6);
             set_kind(img, img.slot(leaf, first_child(img, leaf)), inner_bit, inner_bit);
         }},
        {"a subtable's columns flagged as holding no refs",
         [=](RawImage& img) {
             uint64_t leaf = root(img, 6);
             set_kind(img, img.slot(leaf, first_child(img, leaf)), has_refs_bit, 0);
         }},
        {"a spec's top flagged as an inner node",
         [=](RawImage& img) { set_kind(img, img.spec(every), inner_bit, inner_bit); }},
        {"a spec's names of bit-packed width",
         [=](RawImage& img) { set_wtype(img, img.slot(img.spec(every), 1), Array::wtype_Bits); }},
        {"a spec's names flagged as holding refs",
         [=](RawImage& img) { set_kind(img, img.slot(img.spec(every), 1), has_refs_bit, has_refs_bit); }},
        {"a spec's attributes of no width type",
         [=](RawImage& img) { set_wtype(img, img.slot(img.spec(every), 2), Array::wtype_Ignore); }},
        {"a spec's types flagged as an inner node",
         [=](RawImage& img) { set_kind(img, img.slot(img.spec(every), 0), inner_bit, inner_bit); }},
        {"a spec's names past the committed part",
         [=](RawImage& img) { img.set(img.spec(every), 1, past_committed(img)); }},
    };
}

// Of those, the nodes a read reaches below the accessors the group builds.
const std::set<std::string> reached_by_reads = {
    "a leaf of medium strings whose offsets hold refs",
    "a leaf of medium strings whose offsets are an inner node",
    "a leaf of medium strings whose blob is past the committed part",
    "a leaf of medium strings whose blob counts more than its bytes",
    "a leaf of medium strings flagged as a leaf of blobs",
    "a leaf of medium strings flagged as holding no refs",
    "a link list column's list past the committed part",
    "a link list column's list of no width type",
};

} // namespace

// Each is refused where a way of opening meets it, or read as the base
// reads.
TEST(DamagedFile, KeptCasesOfNodesOfAnotherKindThanTheirRoleAreRefused)
{
    test::TempDir dir;
    expect_every_way_refuses_or_reads(make_session_file(dir.path(), 30), nodes_of_another_kind());
}

// Each node an accessor is built on is checked against its role where the
// accessor is first built: the build refuses, before any value is read
// over a node of another kind, and the group reads on.
TEST(DamagedFile, ANodeOfAnotherKindThanItsRoleIsRefusedWhereItsAccessorIsBuilt)
{
    test::TempDir dir;
    const std::string base = make_session_file(dir.path(), 30);
    for (const KeptCase& c : nodes_of_another_kind()) {
        if (reached_by_reads.count(c.name))
            continue;
        SCOPED_TRACE(c.name);
        RawImage img{base};
        c.damage(img);
        std::string path = dir.path("case");
        write_file(path, img.bytes);
        Group group(path);
        auto build = [&] {
            for (size_t t = 0; t < group.size(); ++t) {
                TableRef table = group.get_table(t);
                if (table->get_name() != "every")
                    continue;
                for (size_t r = 0; r < table->size(); ++r)
                    table->get_subtable(6, r);
            }
        };
        EXPECT_THROW(build(), InvalidDatabase);
        // The other tables link to each other; this one stands alone.
        TableRef extra = group.get_table("extra");
        EXPECT_EQ(extra->size(), 3u);
        EXPECT_EQ(extra->get_string(0, 2), std::string(70, 'e'));
        EXPECT_FALSE(group.met_damage());
    }
}

// The same below roots that are inner nodes: the target table's 1500 rows
// make trees of its columns, whose leaves a read reaches by a walk.
TEST(DamagedFile, KeptCasesOfTreeNodesOfAnotherKindThanTheirRoleAreRefused)
{
    test::TempDir dir;
    const std::string base = make_session_file(dir.path(), 1500);
    // The target's integers at slot 0, names at 2, backlink lists at 4.
    auto leaf = [](RawImage& img, size_t slot, size_t child) { return img.slot(inner_root_of_target(img, slot), child); };
    expect_every_way_refuses_or_reads(base, {
        {"an inner root flagged as holding no refs",
         [&](RawImage& img) { set_kind(img, inner_root_of_target(img, 0), has_refs_bit, 0); }},
        {"an inner root of byte-multiple width",
         [&](RawImage& img) { set_wtype(img, inner_root_of_target(img, 0), Array::wtype_Multiply); }},
        {"an inner root's child past the committed part",
         [&](RawImage& img) { img.set(inner_root_of_target(img, 0), 2, past_committed(img)); }},
        {"an integer leaf flagged as an inner node",
         [&](RawImage& img) { set_kind(img, leaf(img, 0, 2), inner_bit | has_refs_bit, inner_bit | has_refs_bit); }},
        {"an integer leaf flagged as holding refs",
         [&](RawImage& img) { set_kind(img, leaf(img, 0, 2), has_refs_bit, has_refs_bit); }},
        {"an integer leaf of no width type",
         [&](RawImage& img) { set_wtype(img, leaf(img, 0, 2), Array::wtype_Ignore); }},
        {"a leaf of short strings of bit-packed width",
         [&](RawImage& img) {
             uint64_t node = leaf(img, 2, 2);
             ASSERT_FALSE(Array::get_hasrefs_from_header(img.header(node)));
             set_wtype(img, node, Array::wtype_Bits);
         }},
        {"a leaf of short strings flagged as an inner node",
         [&](RawImage& img) { set_kind(img, leaf(img, 2, 2), inner_bit, inner_bit); }},
        {"a leaf of backlink lists flagged as an inner node",
         [&](RawImage& img) { set_kind(img, leaf(img, 4, 2), inner_bit, inner_bit); }},
        {"a leaf of short strings flagged as holding refs",
         [&](RawImage& img) { set_kind(img, leaf(img, 2, 2), has_refs_bit, has_refs_bit); }},
        {"a leaf of backlink lists flagged as holding no refs",
         [&](RawImage& img) { set_kind(img, leaf(img, 4, 2), has_refs_bit, 0); }},
    });
}

// Files that keep the in-file history: the top array's slots past the free
// lists and the history's column, held to the format version the header
// gives. Each damage passed the check and ended the process at the upgrade,
// the first commit or a compaction; now each is refused or read through.
TEST(DamagedFile, KeptCasesOfHistoryFilesAreRefused)
{
    test::TempDir dir;
    const std::string base = make_history_file(dir.path(), 30);
    {
        RawImage img{base};
        ASSERT_EQ(Array::get_size_from_header(img.header(img.top)), 10u);
        ASSERT_EQ(img.slot(img.top, 7), uint64_t(2 * Replication::hist_InFile + 1));
        test::ChildProcesses children;
        for (Way way : all_ways) {
            test::TempDir case_dir;
            Outcome out = run_in_child(way, base, case_dir.path(), children);
            EXPECT_EQ(out.kind, Outcome::read) << "undamaged, " << way_name(way) << ": " << out.where;
        }
    }
    // The first log holds the whole schema: the history's leaf keeps each
    // log in a blob of its own.
    auto history_leaf = [](RawImage& img) {
        uint64_t leaf = img.slot(img.top, 8);
        EXPECT_TRUE(Array::get_context_flag_from_header(img.header(leaf)));
        return leaf;
    };
    {
        // The undamaged file, read in every way above, keeps a log in chunks.
        RawImage img{base};
        uint64_t leaf = history_leaf(img);
        size_t chunked = 0;
        for (size_t k = 0; k < Array::get_size_from_header(img.header(leaf)); ++k)
            chunked += img.slot(leaf, k) != 0 && Array::get_context_flag_from_header(img.header(img.slot(leaf, k)));
        ASSERT_EQ(chunked, 1u);
    }
    expect_every_way_refuses_or_reads(base, {
        {"a header format version of 6 on an image of the current format",
         [&](RawImage& img) { img.set_format_version(6); }},
        {"a header format version of 4 on an image of the current format",
         [&](RawImage& img) { img.set_format_version(4); }},
        {"the top array cut to 9 slots",
         [&](RawImage& img) { Array::set_header_size(9, img.header(img.top)); }},
        {"a history type of none beside a history ref",
         [&](RawImage& img) { img.set(img.top, 7, 1); }},
        {"a history ref that is odd",
         [&](RawImage& img) { img.set(img.top, 8, img.slot(img.top, 8) + 1); }},
        {"the history's leaf without its has-refs bit",
         [&](RawImage& img) { img.header(history_leaf(img))[4] &= char(~has_refs_bit); }},
        {"a stored log's blob flagged as a value stored in chunks",
         [&](RawImage& img) {
             uint64_t leaf = history_leaf(img);
             uint64_t blob = 0;
             for (size_t k = 0; blob == 0; ++k)
                 blob = img.slot(leaf, k);
             img.header(blob)[4] |= context_bit;
         }},
        {"a chunk of a stored log flagged as a value stored in chunks itself",
         [&](RawImage& img) {
             uint64_t leaf = history_leaf(img);
             uint64_t chunked = 0;
             for (size_t k = 0; chunked == 0; ++k) {
                 uint64_t blob = img.slot(leaf, k);
                 if (blob != 0 && Array::get_context_flag_from_header(img.header(blob)))
                     chunked = blob;
             }
             img.header(img.slot(chunked, 0))[4] |= context_bit;
         }},
    });
}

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

// A table's spec and its relations to the columns and the other tables,
// which the accessors trust once attached: without the open's walk they
// ended the process (fatal checks, a logic error), now each is refused.
// A table of one column has no other column to tell its number of rows by:
// a leaf of nullable integers that reads with no null marker read as
// 2^64 - 1 rows, each then read one by one.
TEST(DamagedFile, AnOnlyColumnOfNullableIntegersWithoutItsLeafIsRefusedOrReadsEmpty)
{
    test::TempDir dir;
    std::string path = util::File::resolve("one-column", dir.path());
    {
        Group group;
        TableRef table = group.add_table("counts");
        table->add_column(type_Int, "n", true);
        table->add_empty_row(5);
        table->set_int(0, 1, 7);
        group.write_to_path(path);
    }
    const std::string base = read_file_bytes(path);
    auto leaf = [](RawImage& img) {
        uint64_t leaf = img.slot(img.columns(0), 0);
        EXPECT_EQ(Array::get_size_from_header(img.header(leaf)), 6u);
        return leaf;
    };
    expect_every_way_refuses_or_reads(base, {
        {"the column's leaf past the end of the file",
         [&](RawImage& img) { img.set(img.columns(0), 0, (img.bytes.size() + 7) / 8 * 8 + 64); }},
        {"the column's leaf emptied of its null marker",
         [&](RawImage& img) { Array::set_header_size(0, img.header(leaf(img))); }},
        {"the column's leaf at the file's header",
         [&](RawImage& img) { img.set(img.columns(0), 0, 0); }},
    });
}

TEST(DamagedFile, KeptCasesOfSpecsAreRefused)
{
    test::TempDir dir;
    const std::string base = make_session_file(dir.path(), 30);
    // Slot 3 of a spec: for "every" the subtable column's spec, then the
    // targets of the link and link list columns, then two entries per
    // backlink column; for "target" its link list's target, then the pairs.
    auto subspecs = [](RawImage& img, size_t table) { return img.slot(img.spec(table), 3); };
    auto cut = [](RawImage& img, uint64_t node) {
        Array::set_header_size(Array::get_size_from_header(img.header(node)) - 1, img.header(node));
    };
    expect_every_way_refuses_or_reads(base, {
        {"a spec's top cut to two slots",
         [&](RawImage& img) { Array::set_header_size(2, img.header(img.spec(every))); }},
        {"a spec's types one short of its names",
         [&](RawImage& img) { cut(img, img.slot(img.spec(every), 0)); }},
        {"a spec's names one short of its types",
         [&](RawImage& img) { cut(img, img.slot(img.spec(every), 1)); }},
        {"a spec's entries one short", [&](RawImage& img) { cut(img, subspecs(img, every)); }},
        {"a table's columns one short", [&](RawImage& img) { cut(img, img.columns(every)); }},
        {"a subtable column's spec entry tagged as a number",
         [&](RawImage& img) {
             uint64_t entries = subspecs(img, every);
             img.set(entries, 0, img.slot(entries, 0) | 1);
         }},
        {"a link column's target zero, no tagged number",
         [&](RawImage& img) { img.set(subspecs(img, every), 1, 0); }},
        {"a link column's target past the group's tables",
         [&](RawImage& img) { img.set(subspecs(img, every), 1, 2 * 7 + 1); }},
        {"a link column's target a table without its backlink column",
         [&](RawImage& img) { img.set(subspecs(img, every), 1, 2 * every + 1); }},
        {"a backlink column's origin column no link column",
         [&](RawImage& img) {
             // The first backlink pair of "target", after its link list's
             // target: origin table, origin column.
             ASSERT_EQ(img.slot(subspecs(img, 0), 1), uint64_t(2 * every + 1));
             img.set(subspecs(img, 0), 2, 2 * 0 + 1);
         }},
    });
    // A compact file, whose last table is the one with a column of each
    // type: the row an app adds after a refusal goes there.
    const std::string written = make_written_file(dir.path(), 30);
    expect_every_way_refuses_or_reads(written, {
        {"a spec's top of refs one bit wide",
         [&](RawImage& img) {
             // Its parts read as no nodes: a spec of no columns over a table
             // of columns. The row added after the refusal of the other
             // table's link was refused as the app's own misuse of a table
             // that has none.
             char* header = img.header(img.spec(every));
             header[4] = char((header[4] & ~7) | 1);
             ASSERT_EQ(Array::get_width_from_header(header), 1u);
         }},
    });
}

// Search indexes the fuzz found ending the process, each met by the lookup
// the reads make or by the changes a write over makes: refused where met,
// or read through. The target table's 1500 distinct numbers make its index
// root an inner node over leaves.
TEST(DamagedFile, KeptCasesOfSearchIndexesAreRefused)
{
    test::TempDir dir;
    const std::string base = make_session_file(dir.path(), 1500);
    // The index of the target table's first column, after the column.
    auto inner_root = [](RawImage& img) { return inner_root_of_target(img, 1); };
    expect_every_way_refuses_or_reads(base, {
        {"an inner index node naming itself, a cycle of refs",
         [&](RawImage& img) {
             uint64_t root = inner_root(img);
             img.set(root, 2, root);
         }},
        {"an index leaf naming the index's root in place of a row, a cycle through sub-indexes",
         [&](RawImage& img) {
             uint64_t root = inner_root(img);
             uint64_t leaf = img.slot(root, 2);
             ASSERT_EQ(img.slot(leaf, 1) % 2, 1u);
             img.set(leaf, 1, root);
         }},
        {"an index leaf whose keys array is one short of its slots",
         [&](RawImage& img) {
             uint64_t keys = img.slot(img.slot(inner_root(img), 1), 0);
             Array::set_header_size(Array::get_size_from_header(img.header(keys)) - 1, img.header(keys));
         }},
        {"the longest row list of an index whose width type is not bits",
         [&](RawImage& img) {
             // The rows of the target's empty names: the write over takes
             // one of them off the list.
             IndexNodes index;
             collect_index(Image{img.bytes}, img.slot(img.columns(0), 3), index);
             ASSERT_FALSE(index.list_leaves.empty());
             uint64_t longest = index.list_leaves[0];
             for (uint64_t leaf : index.list_leaves) {
                 if (Array::get_size_from_header(img.header(leaf)) > Array::get_size_from_header(img.header(longest)))
                     longest = leaf;
             }
             char* header = img.header(longest);
             header[4] = char((header[4] & ~0x18) | 0x08);
         }},
        {"an index node whose width type is not bits",
         [&](RawImage& img) {
             char* header = img.header(inner_root(img));
             header[4] = char((header[4] & ~0x18) | 0x08);
         }},
    });
}

namespace {

// A file of two tables, linked both ways and indexed, written by a session
// with the in-file history (so that a write can also roll back and go on
// reading). Origin row r links, and lists, the target row link_of(r): by
// default row r, and row 19 - r in its list.
std::string make_linked_file(const std::string& dir, size_t (*link_of)(size_t) = nullptr)
{
    std::string path = util::File::resolve("linked", dir);
    std::unique_ptr<Replication> repl = make_in_file_history(path);
    SharedGroup sg(*repl, SessionOptions(Durability::NoSync));
    Group& group = sg.begin_write();
    TableRef target = group.add_table("target");
    TableRef origin = group.add_table("origin");
    target->add_column(type_Int, "id");
    target->add_column(type_String, "name");
    target->add_search_index(0);
    origin->add_column_link(type_Link, "link", *target);
    origin->add_column_link(type_LinkList, "links", *target);
    target->add_empty_row(20);
    origin->add_empty_row(20);
    for (size_t r = 0; r < 20; ++r) {
        target->set_int(0, r, int64_t(r) * 1000);
        target->set_string(1, r, "name " + std::to_string(r));
        origin->set_link(0, r, link_of ? link_of(r) : r);
        origin->get_linklist_mutable(1, r)->add(link_of ? link_of(r) : 19 - r);
    }
    sg.commit();
    return read_file_bytes(path);
}

// The leaves of the first column of the type in the file's layout.
uint64_t first_leaf_of(const std::string& b, int type, bool index = false)
{
    for (const ColumnPlace& place : column_places(b)) {
        if (place.type == type && (!index || place.index != 0)) {
            std::vector<uint64_t> leaves;
            Image{b}.leaves(index ? place.index : place.root, leaves);
            return leaves.front();
        }
    }
    ADD_FAILURE() << "no column of type " << type;
    return 0;
}

struct RefusedChange {
    const char* name;
    std::function<void(std::string&)> damage;
    // A change that meets the damage, in a write transaction of the group.
    std::function<void(Group&)> change;
};

// Every kind of change, each through its own entry: rows, cells of each
// kind, links and lists, columns and indexes, tables.
struct FurtherChange {
    const char* name;
    std::function<void(Group&)> change;
};
const size_t linked_target = 0, linked_origin = 1;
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

// Each case's damage done to a copy of the base, in a file of its own, and
// what `run` returns for it in a fresh process: "" when all held.
void expect_each_case(const std::string& base, const std::vector<RefusedChange>& cases,
                      const std::function<std::string(const RefusedChange&, const std::string&)>& run)
{
    for (const RefusedChange& c : cases) {
        SCOPED_TRACE(c.name);
        std::string bytes = base;
        c.damage(bytes);
        EXPECT_NE(bytes, base);
        test::TempDir case_dir;
        std::string path = case_dir.path("case");
        write_file(path, bytes);
        EXPECT_EQ(test::in_fresh_process([&] { return run(c, path); }), "");
    }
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

namespace {

// A file written whole at the version, with a table of a few rows.
std::string make_file_at_version(const std::string& dir, uint64_t version)
{
    std::string path = util::File::resolve("at-version", dir);
    Group group;
    TableRef table = group.add_table("t");
    table->add_column(type_Int, "i");
    table->add_empty_row(3);
    group.write_to_path(path, nullptr, version);
    return read_file_bytes(path);
}

// Opens a session of the file, commits and compacts, and reports what was
// refused: "open", or "commit" and "compact" apart, or "" when nothing was.
// A refusal leaves the file as it was and the session reading.
std::string refused_steps(const std::string& path)
{
    std::unique_ptr<Replication> repl = std::make_unique<test::NoHistory>(path);
    std::unique_ptr<SharedGroup> sg;
    try {
        sg = std::make_unique<SharedGroup>(*repl, SessionOptions(Durability::NoSync));
    }
    catch (const InvalidDatabase&) {
        return "open";
    }
    // The open rewrote the header of the streaming form.
    const std::string before = read_file_bytes(path);
    std::string refused;
    try {
        sg->begin_write().get_table("t")->set_int(0, 1, 5);
        sg->commit();
    }
    catch (const InvalidDatabase&) {
        refused += "commit ";
        sg->rollback();
        if (read_file_bytes(path) != before)
            return "a refused commit changed the file";
    }
    if (const_cast<Group&>(sg->begin_read()).get_table("t")->size() != 3)
        return "the session does not read on";
    sg->end_read();
    try {
        sg->compact(true);
    }
    catch (const InvalidDatabase&) {
        refused += "compact";
        sg->end_read();
    }
    return refused;
}

} // namespace

// The snapshot version counts every commit: a file holding one that leaves
// no room for the next commits opens only as far as a commit reaches.
TEST(DamagedFile, AVersionWithoutRoomForCommitsIsRefused)
{
    test::TempDir dir;
    const uint64_t limit = Group::version_limit;
    struct Case {
        uint64_t version;
        const char* refused;
    } cases[] = {
        {limit - 3, ""},
        {limit - 2, "compact"},
        {limit - 1, "commit compact"},
        {limit, "open"},
        {limit + 5, "open"},
        {(uint64_t(1) << 63) - 1, "open"},
    };
    // Written at a version whose tagged slot is 64 bits wide, then set.
    const std::string base = make_file_at_version(dir.path(), limit - 3);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        std::string bytes = base;
        uint64_t top = live_top_ref(bytes);
        ASSERT_EQ(Array::get_width_from_header(bytes.data() + top), 64u);
        set_element(bytes, top, 6, int64_t(c.version * 2 + 1));
        test::TempDir case_dir;
        std::string path = case_dir.path("case");
        write_file(path, bytes);
        EXPECT_EQ(test::in_fresh_process([&] { return refused_steps(path); }), c.refused);
    }
}

// The in-file history holds one log per version since the oldest snapshot
// read; one that holds more logs than versions is refused where it is met,
// before its commit.
TEST(DamagedFile, AHistoryLongerThanItsVersionsIsRefused)
{
    test::TempDir dir;
    std::string bytes = make_history_file(dir.path(), 30);
    uint64_t top = live_top_ref(bytes);
    uint64_t version = uint64_t(Image{bytes}.get(top, 6)) / 2;
    ASSERT_GT(version, 2u);
    for (uint64_t lowered : {uint64_t(1), uint64_t(2)}) {
        SCOPED_TRACE(lowered);
        std::string damaged = bytes;
        set_element(damaged, top, 6, int64_t(lowered * 2 + 1));
        test::TempDir case_dir;
        std::string path = case_dir.path("case");
        write_file(path, damaged);
        EXPECT_EQ(test::in_fresh_process([&]() -> std::string {
                      const std::string before = read_file_bytes(path);
                      std::unique_ptr<Replication> repl = make_in_file_history(path);
                      try {
                          SharedGroup sg(*repl, SessionOptions(Durability::NoSync));
                          for (int i = 0; i < 3; ++i) {
                              try {
                                  sg.begin_write().get_table("target")->set_int(0, 1, i);
                                  sg.commit();
                                  return "a commit went through";
                              }
                              catch (const InvalidDatabase&) {
                                  sg.rollback();
                              }
                              if (read_file_bytes(path) != before)
                                  return "a refused commit changed the file";
                          }
                      }
                      catch (const InvalidDatabase&) {
                      }
                      return "";
                  }),
                  "");
    }
}

// A link whose target's backlinks do not name it is not renumbered when its
// target's rows move: a removal can leave it past the target's last row.
// The removal that meets the lie is refused, or the commit that would write
// such a link is; the file stays as it was, and the session reads on and
// writes what meets no damage.
TEST(DamagedFile, ACommitNeverWritesALinkPastItsTargetsRows)
{
    test::TempDir dir;
    const std::string base = make_linked_file(dir.path());
    const size_t target = 0;
    const std::vector<RefusedChange> cases = {
        {"a link to the last row, its target's first row moved over",
         [](std::string& b) { set_element(b, first_leaf_of(b, col_type_Link), 2, 1 + 19); },
         [](Group& g) { g.get_table(target)->move_last_over(0); }},
        {"a link to the last row, its target's first row removed in order",
         [](std::string& b) { set_element(b, first_leaf_of(b, col_type_Link), 2, 1 + 19); },
         [](Group& g) { g.get_table(target)->remove(0); }},
    };
    expect_each_case(base, cases, [](const RefusedChange& c, const std::string& path) -> std::string {
        const std::string before = read_file_bytes(path);
        std::unique_ptr<Replication> repl = make_in_file_history(path);
        SharedGroup sg(*repl, SessionOptions(Durability::NoSync));
        for (bool keep_reading : {false, true}) {
            Group& group = sg.begin_write();
            try {
                c.change(group);
            }
            catch (const InvalidDatabase&) {
            }
            try {
                if (keep_reading)
                    sg.commit_keep_reading();
                else
                    sg.commit();
                return "a link past its target's rows was committed";
            }
            catch (const InvalidDatabase&) {
            }
            if (read_file_bytes(path) != before)
                return "the refused commit changed the file";
            if (!keep_reading)
                sg.begin_read();
            if (group.get_table(target)->size() != 20)
                return "the session does not read the snapshot it began from";
            sg.end_read();
        }
        Group& group = sg.begin_write();
        group.get_table(target)->set_string(1, 3, "written after");
        sg.commit();
        return "";
    });
}


namespace {

// The leaf of the target's backlinks from the origin's link column
// (column 0) or its list column (1): the target's 20 rows fit one leaf.
uint64_t backlink_leaf(const std::string& b, size_t origin_col)
{
    std::vector<uint64_t> roots;
    for (const ColumnPlace& place : column_places(b)) {
        if (place.type == col_type_BackLink)
            roots.push_back(place.root);
    }
    EXPECT_EQ(roots.size(), 2u);
    EXPECT_FALSE(Image{b}.inner(roots.at(origin_col)));
    return roots.at(origin_col);
}

// Each target row's backlinks from each origin column, one line a row, as
// read; marked says whether a read met one past its origin table.
std::vector<std::string> backlinks_of(Group& group, bool& marked)
{
    std::vector<std::string> lines;
    TableRef target = group.get_table(linked_target);
    TableRef origin = group.get_table(linked_origin);
    for (size_t col = 0; col < 2; ++col) {
        for (size_t r = 0; r < target->size(); ++r) {
            std::string line = std::to_string(col) + "." + std::to_string(r) + ":";
            for (size_t k = 0; k < target->get_backlink_count(r, *origin, col); ++k)
                line += " " + std::to_string(target->get_backlink(r, *origin, col, k));
            lines.push_back(line);
        }
    }
    marked = group.met_damage();
    return lines;
}

// In a child: the change over a backlink past its origin table, then a
// commit, plain and going on reading. Either the change or the commit is
// refused, the file stays as it was and the session reads the snapshot it
// began from and writes on; or the commit goes through (the change took the
// damage away) and a fresh open reads what the session reads, every
// backlink a row of its origin.
std::string no_commit_writes_a_backlink_past_its_origin(const RefusedChange& c, const std::string& path)
{
    for (bool keep_reading : {false, true}) {
        const std::string before = read_file_bytes(path);
        std::vector<std::string> read_after;
        {
            std::unique_ptr<Replication> repl = make_in_file_history(path);
            SharedGroup sg(*repl, SessionOptions(Durability::NoSync));
            Group& group = sg.begin_write();
            bool refused = false;
            try {
                c.change(group);
            }
            catch (const InvalidDatabase&) {
            }
            try {
                if (keep_reading)
                    sg.commit_keep_reading();
                else
                    sg.commit();
            }
            catch (const InvalidDatabase&) {
                refused = true;
            }
            if (!keep_reading)
                sg.begin_read();
            if (refused) {
                if (read_file_bytes(path) != before)
                    return "the refused commit changed the file";
                if (group.get_table(linked_target)->size() != 20 || group.get_table(linked_origin)->size() != 20)
                    return "the session does not read the snapshot it began from";
                sg.end_read();
                sg.begin_write().get_table(linked_target)->set_string(1, 1, "written after");
                sg.commit();
                continue;
            }
            bool marked = false;
            read_after = backlinks_of(group, marked);
            if (marked)
                return "the commit wrote a backlink past its origin table";
        }
        Group fresh(path);
        bool marked = false;
        if (backlinks_of(fresh, marked) != read_after || marked)
            return "a fresh open reads other backlinks than the session after its commit";
        return "";
    }
    return "";
}

} // namespace

// A backlink past its origin table names no row: a change that writes the
// node holding it (a backlink added beside it, one taken from its list, a
// row of the leaf moved) would commit it as a backlink of a row the origin
// never had. The change or the commit is refused and the file stays as it
// was; the same for a link list's backlinks, and for a backlink in a list.
TEST(DamagedFile, ACommitNeverWritesABacklinkPastItsOriginsRows)
{
    const size_t target = linked_target, origin = linked_origin;
    // Target row 3's backlink from origin row 3's link (from origin row
    // 16's list) names origin row 25, of 20.
    auto single_past = [](size_t origin_col) {
        return [origin_col](std::string& b) {
            uint64_t leaf = backlink_leaf(b, origin_col);
            ASSERT_EQ(Image{b}.get(leaf, 3), int64_t(2 * (origin_col == 0 ? 3 : 16) + 1));
            set_element(b, leaf, 3, 2 * 25 + 1);
        };
    };
    const std::vector<RefusedChange> single = {
        {"a backlink of row 25 of 20, then a link set to its row",
         single_past(0), [](Group& g) { g.get_table(origin)->set_link(0, 5, 3); }},
        {"a backlink of row 25 of 20, then a row of the origin moved over",
         single_past(0), [](Group& g) { g.get_table(origin)->move_last_over(0); }},
        {"a backlink of row 25 of 20, then a row of the origin removed in order",
         single_past(0), [](Group& g) { g.get_table(origin)->remove(0); }},
        {"a backlink of row 25 of 20, then a row of the target moved over",
         single_past(0), [](Group& g) { g.get_table(target)->move_last_over(0); }},
        {"a backlink of row 25 of 20, then a row of the target removed in order",
         single_past(0), [](Group& g) { g.get_table(target)->remove(0); }},
        {"a backlink of row 25 of 20, then two target rows swapped",
         single_past(0), [](Group& g) { g.get_table(target)->swap_rows(0, 1); }},
        {"a backlink of row 25 of 20, then the origin cleared",
         single_past(0), [](Group& g) { g.get_table(origin)->clear(); }},
        {"a backlink of row 25 of 20, then the target cleared",
         single_past(0), [](Group& g) { g.get_table(target)->clear(); }},
        {"a list's backlink of row 25 of 20, then a link added to its row",
         single_past(1), [](Group& g) { g.get_table(origin)->get_linklist_mutable(1, 5)->add(3); }},
        {"a list's backlink of row 25 of 20, then a row of the origin moved over",
         single_past(1), [](Group& g) { g.get_table(origin)->move_last_over(0); }},
    };
    {
        test::TempDir dir;
        expect_each_case(make_linked_file(dir.path()), single, no_commit_writes_a_backlink_past_its_origin);
    }

    // Origin rows 2t and 2t + 1 link, and list, target row t: target row
    // 8's backlinks, from origin rows 16 and 17, are a list of two, the
    // second made row 25.
    auto list_past = [](size_t origin_col) {
        return [origin_col](std::string& b) {
            uint64_t list = uint64_t(Image{b}.get(backlink_leaf(b, origin_col), 8));
            ASSERT_EQ(list % 2, 0u);
            ASSERT_EQ(Image{b}.size(list), 2u);
            ASSERT_EQ(Image{b}.get(list, 1), 17);
            set_element(b, list, 1, 25);
        };
    };
    const std::vector<RefusedChange> listed = {
        {"a list of backlinks naming row 25 of 20, then a link set to its row",
         list_past(0), [](Group& g) { g.get_table(origin)->set_link(0, 0, 8); }},
        {"a list of backlinks naming row 25 of 20, then the link of its other row set elsewhere",
         list_past(0), [](Group& g) { g.get_table(origin)->set_link(0, 16, 0); }},
        {"a list of backlinks naming row 25 of 20, then the link of its other row nullified",
         list_past(0), [](Group& g) { g.get_table(origin)->nullify_link(0, 16); }},
        {"a list of backlinks naming row 25 of 20, then its other row moved over",
         list_past(0), [](Group& g) { g.get_table(origin)->move_last_over(16); }},
        {"a list of backlinks naming row 25 of 20, then a row of the origin removed in order",
         list_past(0), [](Group& g) { g.get_table(origin)->remove(0); }},
        {"a list of backlinks naming row 25 of 20, then origin rows swapped",
         list_past(0), [](Group& g) { g.get_table(origin)->swap_rows(16, 18); }},
        {"a list of backlinks naming row 25 of 20, then its row of the target moved over",
         list_past(0), [](Group& g) { g.get_table(target)->move_last_over(8); }},
        {"a list of backlinks naming row 25 of 20, then a row of the target removed in order",
         list_past(0), [](Group& g) { g.get_table(target)->remove(0); }},
        {"a link list's backlinks naming row 25 of 20, then a link added to its row",
         list_past(1), [](Group& g) { g.get_table(origin)->get_linklist_mutable(1, 0)->add(8); }},
        {"a link list's backlinks naming row 25 of 20, then its other row's link removed",
         list_past(1), [](Group& g) { g.get_table(origin)->get_linklist_mutable(1, 16)->remove(0); }},
        {"a link list's backlinks naming row 25 of 20, then its other row's list cleared",
         list_past(1), [](Group& g) { g.get_table(origin)->get_linklist_mutable(1, 16)->clear(); }},
    };
    test::TempDir dir;
    expect_each_case(make_linked_file(dir.path(), [](size_t r) { return r / 2; }), listed,
                     no_commit_writes_a_backlink_past_its_origin);
}


namespace {

// A file of one table whose cells name nodes of their own: a value too big
// for a leaf of values (row 2) and lists of links, beside integers a copy
// must carry over as they are, some of them even and past the file's end
// as refs would be, and an indexed column. Written by a session with
// the in-file history.
std::string make_valued_file(const std::string& dir)
{
    std::string path = util::File::resolve("valued", dir);
    std::unique_ptr<Replication> repl = make_in_file_history(path);
    SharedGroup sg(*repl, SessionOptions(Durability::NoSync));
    Group& group = sg.begin_write();
    TableRef table = group.add_table("valued");
    table->add_column(type_Int, "count");
    table->add_column(type_Binary, "blob");
    table->add_column(type_String, "name");
    table->add_column_link(type_LinkList, "links", *table);
    table->add_column(type_Int, "id");
    table->add_column(type_Float, "ratio");
    table->add_search_index(4);
    table->add_empty_row(20);
    const std::string big(70000, 'b');
    for (size_t r = 0; r < 20; ++r) {
        // Even values past the file's end too, where refs would lie.
        table->set_int(0, r, int64_t(r) * 1000 + (r % 2 ? 0 : int64_t(r) << 24));
        std::string small(r, char('a' + r));
        table->set_binary(1, r, r == 2 ? BinaryData(big) : BinaryData(small));
        table->set_string(2, r, "name " + std::to_string(r));
        table->get_linklist_mutable(3, r)->add((r * 7) % 20);
        table->set_int(4, r, int64_t(r));
        table->set_float(5, r, float(r) / 3);
    }
    sg.commit();
    return read_file_bytes(path);
}

// Every cell of every table, one line each, and the tables' sizes.
std::vector<std::string> cells_of(Group& group)
{
    std::vector<std::string> cells;
    for (size_t t = 0; t < group.size(); ++t) {
        TableRef table = group.get_table(t);
        cells.push_back(std::string(group.get_table_name(t)) + " " + std::to_string(table->size()));
        for (size_t c = 0; c < table->get_column_count(); ++c) {
            for (size_t r = 0; r < table->size(); ++r) {
                std::string cell = std::to_string(t) + "." + std::to_string(c) + "." + std::to_string(r) + " ";
                switch (table->get_column_type(c)) {
                    case type_Int:
                        cell += std::to_string(table->get_int(c, r));
                        break;
                    case type_String:
                        cell += std::string(table->get_string(c, r));
                        break;
                    case type_Float:
                        cell += std::to_string(table->get_float(c, r));
                        break;
                    case type_Binary: {
                        BinaryData bin = table->get_binary(c, r);
                        cell += std::to_string(bin.size()) + ":" + std::string(bin.data(), std::min<size_t>(bin.size(), 8));
                        break;
                    }
                    case type_LinkList: {
                        ConstLinkViewRef list = table->get_linklist(c, r);
                        for (size_t k = 0; k < list->size(); ++k)
                            cell += std::to_string(list->get_target_row_index(k)) + ",";
                        break;
                    }
                    default:
                        break;
                }
                cells.push_back(cell);
            }
        }
    }
    return cells;
}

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

struct DamagedNode {
    const char* name;
    std::function<void(std::string&)> damage;
};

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

// The flags byte of the first leaf of the file's first integer column,
// which has no index: has-refs set, the width type not bits, the
// inner-node bit set.
void set_flags(std::string& b, char clear, char set, int type = col_type_Int)
{
    char& flags = b[first_leaf_of(b, type) + 4];
    flags = char((flags & ~clear) | set);
}
const std::vector<DamagedNode> int_leaf_kinds = {
    {"an integer leaf with the has-refs bit", [](std::string& b) { set_flags(b, 0, has_refs_bit); }},
    {"an integer leaf whose width type is multiply", [](std::string& b) { set_flags(b, 0x18, 0x08); }},
    {"an integer leaf whose width type is ignore", [](std::string& b) { set_flags(b, 0x18, 0x10); }},
    {"an integer leaf with the inner-node bit", [](std::string& b) { set_flags(b, 0, char(0x80)); }},
};

// Leaves that keep their values packed otherwise than bit by bit: floats
// side by side, short strings in slots of one width, a binary leaf's bytes.
// Read, they never look at the width type or the has-refs bit; a change
// copies the node with its header as it is.
const std::vector<DamagedNode> packed_leaf_kinds = {
    {"a float leaf whose width type is bits", [](std::string& b) { set_flags(b, 0x18, 0, col_type_Float); }},
    {"a float leaf with the has-refs bit", [](std::string& b) { set_flags(b, 0, has_refs_bit, col_type_Float); }},
    {"a leaf of short strings whose width type is bits",
     [](std::string& b) { set_flags(b, 0x18, 0, col_type_String); }},
    {"a leaf of short strings with the has-refs bit",
     [](std::string& b) { set_flags(b, 0, has_refs_bit, col_type_String); }},
    {"the bytes of a binary leaf whose width type is bits",
     [](std::string& b) {
         uint64_t blob = uint64_t(Image{b}.get(first_leaf_of(b, col_type_Binary), 1));
         b[size_t(blob) + 4] = char(b[size_t(blob) + 4] & ~0x18);
     }},
};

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

// A big value's ref just past the file's committed part names no node of
// the file: in a write transaction whose change put another table's leaf
// there it read that leaf's bytes, unmarked, and the commit went through.
// It reads as null, marked, and the commit is refused.
TEST(DamagedFile, ABigValuesRefPastTheCommittedPartNeverReadsTheTransactionsOwnNodes)
{
    test::TempDir dir;
    const std::string base = make_session_file(dir.path(), 30);
    const std::string other(50, 'o');
    size_t met = 0;
    // Where the first node this transaction allocates starts: a little
    // past the committed part.
    for (uint64_t past = 0; past <= 64; past += 8) {
        SCOPED_TRACE(past);
        RawImage img{base};
        uint64_t leaf = img.slot(img.columns(every), slot_of(5));
        ASSERT_TRUE(Array::get_context_flag_from_header(img.header(leaf)));
        test::TempDir case_dir;
        std::string path = case_dir.path("case");
        uint64_t baseline;
        {
            test::NoHistory repl(path);
            write_file(path, img.bytes);
            SharedGroup sg(repl, SessionOptions(Durability::NoSync));
            baseline = sg.begin_write().get_alloc().get_baseline();
            sg.rollback();
            img.set(leaf, 0, baseline + past);
        }
        write_file(path, img.bytes);
        test::NoHistory repl(path);
        SharedGroup sg(repl, SessionOptions(Durability::NoSync));
        Group& group = sg.begin_write();
        ASSERT_EQ(group.get_alloc().get_baseline(), baseline);
        // Another table's leaf, copied into this transaction's memory.
        group.get_table("extra")->set_string(0, 0, other);
        BinaryData got;
        try {
            got = group.get_table("every")->get_binary(5, 0);
        }
        catch (const InvalidDatabase&) {
            ++met;
            continue;
        }
        EXPECT_EQ(std::string(got.data(), got.size()).find('o'), std::string::npos);
        EXPECT_TRUE(got.size() == 0);
        EXPECT_TRUE(group.met_damage());
        met += group.met_damage();
        std::string before = read_file_bytes(path);
        EXPECT_THROW(sg.commit(), InvalidDatabase);
        EXPECT_EQ(read_file_bytes(path), before);
    }
    EXPECT_EQ(met, 9u);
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
            int fd = ::open(path.c_str(), O_WRONLY);
            bool written = fd >= 0 && ::pwrite(fd, lowered.data() + versions, size, off_t(versions)) == ssize_t(size);
            if (fd >= 0)
                ::close(fd);
            if (!written)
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

namespace {

// A file of one table whose indexed integers each hold two rows, so that
// its search index keeps a list of two rows for each value. Written by a
// session with the in-file history.
std::string make_paired_file(const std::string& dir)
{
    std::string path = util::File::resolve("paired", dir);
    std::unique_ptr<Replication> repl = make_in_file_history(path);
    SharedGroup sg(*repl, SessionOptions(Durability::NoSync));
    Group& group = sg.begin_write();
    TableRef table = group.add_table("paired");
    table->add_column(type_Int, "pair");
    table->add_search_index(0);
    table->add_empty_row(20);
    for (size_t r = 0; r < 20; ++r)
        table->set_int(0, r, int64_t(r / 2) * 1000);
    sg.commit();
    return read_file_bytes(path);
}

// In a child: the change is refused with InvalidDatabase, the commit after
// it too, and the rollback leaves the file as it was.
std::string change_refused(const RefusedChange& c, const std::string& path)
{
    const std::string before = read_file_bytes(path);
    std::unique_ptr<Replication> repl = make_in_file_history(path);
    SharedGroup sg(*repl, SessionOptions(Durability::NoSync));
    Group& group = sg.begin_write();
    try {
        c.change(group);
        return "the change was not refused";
    }
    catch (const InvalidDatabase&) {
    }
    try {
        sg.commit();
        return "the change cut short was committed";
    }
    catch (const InvalidDatabase&) {
    }
    sg.rollback();
    if (read_file_bytes(path) != before)
        return "the refused transaction changed the file";
    return "";
}

} // namespace

// A change over a node whose header says another shape than its tree
// counts on is refused before it changes the node, where it ended the
// process at a check of its own state.
TEST(DamagedFile, AChangeOverANodeOfAnotherShapeIsRefused)
{
    test::TempDir dir;
    const std::vector<RefusedChange> paired = {
        {"a search index's list of two rows with the inner-node bit, then a remove",
         [](std::string& b) {
             Image img{b};
             IndexNodes index;
             collect_index(img, first_leaf_of(b, col_type_Int, true), index);
             ASSERT_FALSE(index.list_leaves.empty());
             ASSERT_EQ(img.size(index.list_leaves.front()), 2u);
             b[index.list_leaves.front() + 4] |= char(0x80);
         },
         [](Group& g) { g.get_table(0)->remove(0); }},
    };
    expect_each_case(make_paired_file(dir.path()), paired, change_refused);

    // The root of the valued file's first integer column, a leaf of all
    // 20 rows, made a leaf of 5.
    auto five_elements = [](std::string& b) {
        uint64_t leaf = first_leaf_of(b, col_type_Int);
        ASSERT_EQ(Image{b}.size(leaf), 20u);
        Array::set_header_size(5, b.data() + leaf);
    };
    const std::vector<RefusedChange> valued = {
        {"an integer column's leaf root of 5 in a table of 20, then a set of row 5", five_elements,
         [](Group& g) { g.get_table(0)->set_int(0, 5, 1); }},
        {"an integer column's leaf root of 5 in a table of 20, then a remove of row 7", five_elements,
         [](Group& g) { g.get_table(0)->remove(7); }},
    };
    expect_each_case(make_valued_file(dir.path()), valued, change_refused);

    // The leaf of the extra table's medium strings: offsets and a blob
    // below a node of two refs, which a change copies, then tells of the
    // copies of its parts.
    auto parts_counted = [](size_t count) {
        return [count](std::string& b) {
            uint64_t leaf = column_places(b).back().root;
            ASSERT_EQ(Image{b}.size(leaf), 2u);
            ASSERT_TRUE(Array::get_hasrefs_from_header(b.data() + leaf));
            Array::set_header_size(count, &b[leaf]);
        };
    };
    const std::vector<RefusedChange> session = {
        {"a leaf of medium strings counting none of its parts, then a set", parts_counted(0),
         [](Group& g) { g.get_table("extra")->set_string(1, 1, "written"); }},
        {"a leaf of medium strings counting its offsets alone, then a set", parts_counted(1),
         [](Group& g) { g.get_table("extra")->set_string(1, 1, "written"); }},
        {"a leaf of medium strings counting none of its parts, then a row added", parts_counted(0),
         [](Group& g) { g.get_table("extra")->add_empty_row(); }},
    };
    expect_each_case(make_session_file(dir.path(), 30), session, change_refused);
}

// An index entry past its table's rows names no row: a removal that shifts
// it down would write it back as a row the table never had. The removal is
// refused; the file stays as it was.
TEST(DamagedFile, ARemovalNeverShiftsAnIndexEntryPastItsTable)
{
    test::TempDir dir;
    // The slot of row 7's value names row 25, of 20.
    auto entry_past = [](std::string& b) {
        uint64_t leaf = first_leaf_of(b, col_type_Int, true);
        bool found = false;
        for (size_t k = 1; k < Image{b}.size(leaf); ++k) {
            if (Image{b}.get(leaf, k) == 2 * 7 + 1) {
                set_element(b, leaf, k, 2 * 25 + 1);
                found = true;
            }
        }
        ASSERT_TRUE(found);
    };
    const std::vector<RefusedChange> linked = {
        {"an index entry of row 25 in a table of 20, then a removal before it", entry_past,
         [](Group& g) { g.get_table(0)->remove(2); }},
    };
    expect_each_case(make_linked_file(dir.path()), linked, change_refused);
    // A list of rows of the paired file's index, one of them past the table.
    const std::vector<RefusedChange> paired = {
        {"a list of two rows of the index whose second is row 25 of 20, then a removal before it",
         [](std::string& b) {
             // The list of rows 18 and 19, whose width holds 25.
             IndexNodes index;
             collect_index(Image{b}, first_leaf_of(b, col_type_Int, true), index);
             uint64_t last = 0;
             for (uint64_t list : index.list_leaves) {
                 if (Image{b}.get(list, 1) == 19)
                     last = list;
             }
             ASSERT_NE(last, 0u);
             ASSERT_GE(Array::get_width_from_header(b.data() + last), 8u);
             set_element(b, last, 1, 25);
         },
         [](Group& g) { g.get_table(0)->remove(0); }},
    };
    expect_each_case(make_paired_file(dir.path()), paired, change_refused);
}

namespace {

// A file of one table of 3000 rows, each column's tree three leaves of
// 1000 below an inner root: an integer, a nullable integer, a double, a
// string and a timestamp column, every value its row's.
std::string make_three_leaf_file(const std::string& dir)
{
    std::string path = util::File::resolve("leaves", dir);
    Group group;
    TableRef t = group.add_table("t");
    t->add_column(type_Int, "i");
    t->add_column(type_Int, "n", true);
    t->add_column(type_Double, "d");
    t->add_column(type_String, "s");
    t->add_column(type_Timestamp, "ts");
    t->add_empty_row(3000);
    for (size_t r = 0; r < 3000; ++r) {
        t->set_int(0, r, int64_t(r));
        t->set_int(1, r, int64_t(r));
        t->set_double(2, r, double(r));
        t->set_string(3, r, "row " + std::to_string(r));
        t->set_timestamp(4, r, Timestamp(int64_t(r), 0));
    }
    group.write_to_path(path);
    return read_file_bytes(path);
}

// The leaf at that child of the tree at the column's slot: for the
// timestamp column, of its seconds.
uint64_t child_of_column(RawImage& img, size_t column, size_t child)
{
    uint64_t root = img.slot(img.columns(0), column);
    if (column == 4)
        root = img.slot(root, 0);
    EXPECT_TRUE(Array::get_is_inner_bptree_node_from_header(img.header(root)));
    EXPECT_EQ(Array::get_size_from_header(img.header(root)), 5u);
    return img.slot(root, child);
}

} // namespace

namespace {

// A file of a table of 20 rows and one of 5, each with an integer, a
// nullable integer and an indexed integer column, every value its row's.
// Written by a session with the in-file history.
std::string make_long_and_short_file(const std::string& dir)
{
    std::string path = util::File::resolve("lengths", dir);
    std::unique_ptr<Replication> repl = make_in_file_history(path);
    SharedGroup sg(*repl, SessionOptions(Durability::NoSync));
    Group& group = sg.begin_write();
    for (std::pair<const char*, size_t> table : {std::pair<const char*, size_t>{"long", 20}, {"short", 5}}) {
        TableRef t = group.add_table(table.first);
        t->add_column(type_Int, "i");
        t->add_column(type_Int, "n", true);
        t->add_column(type_Int, "k");
        t->add_search_index(2);
        t->add_empty_row(table.second);
        for (size_t r = 0; r < table.second; ++r) {
            t->set_int(0, r, int64_t(r));
            t->set_int(1, r, int64_t(r));
            t->set_int(2, r, int64_t(r));
        }
    }
    sg.commit();
    return read_file_bytes(path);
}

// In a child, through a session, a free-standing group and the object
// store in turn: the change is refused, or the commit (the image) after
// it; the file stays as it was.
std::string refused_every_way(const RefusedChange& c, const std::string& path)
{
    const std::string before = read_file_bytes(path);
    {
        std::unique_ptr<Replication> repl = make_in_file_history(path);
        SharedGroup sg(*repl, SessionOptions(Durability::NoSync));
        Group& group = sg.begin_write();
        try {
            c.change(group);
            sg.commit();
            return "a session committed the change";
        }
        catch (const InvalidDatabase&) {
        }
        sg.rollback();
        if (read_file_bytes(path) != before)
            return "the session's refused change changed the file";
    }
    {
        Group group(path);
        try {
            c.change(group);
            group.write_to_path(path + ".copy");
            return "a free-standing group wrote the change";
        }
        catch (const InvalidDatabase&) {
        }
        if (util::File::exists(path + ".copy"))
            return "the refused image was left";
    }
    test::CoordinatorCacheReset reset;
    Tessel::Config config;
    config.path = path;
    std::shared_ptr<Tessel> tessel = Tessel::get_shared_tessel(config);
    const std::string opened = read_file_bytes(path);
    tessel->begin_transaction();
    try {
        c.change(tessel->read_group());
        tessel->commit_transaction();
        return "the object store committed the change";
    }
    catch (const InvalidDatabase&) {
    }
    if (tessel->is_in_transaction())
        tessel->cancel_transaction();
    if (read_file_bytes(path) != opened)
        return "the object store's refused change changed the file";
    return "";
}

} // namespace

// A column of a table of 20 rows whose root is the leaf of 5 of another
// table's column: every change that reaches a row past the leaf's fifth,
// whichever way the file is written, is refused before it writes the leaf,
// whose own check of a row past its end would end the process.
TEST(DamagedFile, AChangePastTheLeafAColumnsRootWasRetargetedToIsRefused)
{
    test::TempDir dir;
    const std::string base = make_long_and_short_file(dir.path());
    // The long table's column at that slot of its columns made the short
    // table's: the indexed column keeps its own index, of 20.
    auto retargeted = [](size_t slot) {
        return [slot](std::string& b) {
            RawImage img{b};
            ASSERT_EQ(Array::get_size_from_header(img.header(img.slot(img.columns(1), slot))), slot == 1 ? 6u : 5u);
            img.set(img.columns(0), slot, img.slot(img.columns(1), slot));
            b = img.bytes;
        };
    };
    const std::vector<RefusedChange> cases = {
        {"set_int of row 5", retargeted(0), [](Group& g) { g.get_table("long")->set_int(0, 5, 1); }},
        {"set_int of the last row", retargeted(0), [](Group& g) { g.get_table("long")->set_int(0, 19, 1); }},
        {"add_int of row 7", retargeted(0), [](Group& g) { g.get_table("long")->add_int(0, 7, 1); }},
        {"set_int of a nullable row 7", retargeted(1), [](Group& g) { g.get_table("long")->set_int(1, 7, 1); }},
        {"set_null of row 7", retargeted(1), [](Group& g) { g.get_table("long")->set_null(1, 7); }},
        {"add_int of a nullable row 7", retargeted(1), [](Group& g) { g.get_table("long")->add_int(1, 7, 1); }},
        {"set_int of an indexed row 7", retargeted(2), [](Group& g) { g.get_table("long")->set_int(2, 7, 1); }},
        {"insert_empty_row at 7", retargeted(0), [](Group& g) { g.get_table("long")->insert_empty_row(7); }},
        {"add_empty_row", retargeted(0), [](Group& g) { g.get_table("long")->add_empty_row(); }},
        {"add_empty_row, nullable", retargeted(1), [](Group& g) { g.get_table("long")->add_empty_row(); }},
        {"add_empty_row, indexed", retargeted(2), [](Group& g) { g.get_table("long")->add_empty_row(); }},
        {"remove of row 7", retargeted(0), [](Group& g) { g.get_table("long")->remove(7); }},
        {"remove of row 2", retargeted(0), [](Group& g) { g.get_table("long")->remove(2); }},
        {"remove of row 2, indexed", retargeted(2), [](Group& g) { g.get_table("long")->remove(2); }},
        {"move_last_over of row 2", retargeted(0), [](Group& g) { g.get_table("long")->move_last_over(2); }},
        {"move_last_over of row 7", retargeted(0), [](Group& g) { g.get_table("long")->move_last_over(7); }},
        {"move_last_over of row 2, nullable", retargeted(1),
         [](Group& g) { g.get_table("long")->move_last_over(2); }},
        {"move_last_over of row 2, indexed", retargeted(2),
         [](Group& g) { g.get_table("long")->move_last_over(2); }},
        {"swap_rows of rows 2 and 7", retargeted(0), [](Group& g) { g.get_table("long")->swap_rows(2, 7); }},
        {"swap_rows of rows 7 and 9", retargeted(0), [](Group& g) { g.get_table("long")->swap_rows(7, 9); }},
        {"swap_rows of rows 2 and 7, indexed", retargeted(2),
         [](Group& g) { g.get_table("long")->swap_rows(2, 7); }},
        {"move_row of row 2 to 9", retargeted(0), [](Group& g) { g.get_table("long")->move_row(2, 9); }},
    };
    expect_each_case(base, cases, refused_every_way);

    // Below an inner root: the middle leaf of an integer (a nullable
    // integer) column's three, which the root counts as 1000, made a leaf
    // of 5.
    auto middle_leaf_of_five = [](size_t column) {
        return [column](std::string& b) {
            RawImage img{b};
            uint64_t leaf = child_of_column(img, column, 2);
            ASSERT_EQ(Array::get_size_from_header(img.header(leaf)), column == 1 ? 1001u : 1000u);
            Array::set_header_size(5, img.header(leaf));
            b = img.bytes;
        };
    };
    const std::vector<RefusedChange> inner = {
        {"set_int of row 1500", middle_leaf_of_five(0), [](Group& g) { g.get_table(0)->set_int(0, 1500, 1); }},
        {"add_int of row 1500", middle_leaf_of_five(0), [](Group& g) { g.get_table(0)->add_int(0, 1500, 1); }},
        {"set_null of row 1500", middle_leaf_of_five(1), [](Group& g) { g.get_table(0)->set_null(1, 1500); }},
        {"insert_empty_row at 1500", middle_leaf_of_five(0),
         [](Group& g) { g.get_table(0)->insert_empty_row(1500); }},
        {"insert_empty_row at 1500, strings", middle_leaf_of_five(3),
         [](Group& g) { g.get_table(0)->insert_empty_row(1500); }},
        {"remove of row 1500", middle_leaf_of_five(0), [](Group& g) { g.get_table(0)->remove(1500); }},
        {"move_last_over of row 1500", middle_leaf_of_five(0),
         [](Group& g) { g.get_table(0)->move_last_over(1500); }},
        {"swap_rows of rows 10 and 1500", middle_leaf_of_five(0),
         [](Group& g) { g.get_table(0)->swap_rows(10, 1500); }},
    };
    // Made a file a session has written, as the cases' sessions would.
    const std::string three_leaves = make_three_leaf_file(dir.path());
    const std::string path = dir.path("sessions");
    write_file(path, three_leaves);
    {
        std::unique_ptr<Replication> repl = make_in_file_history(path);
        SharedGroup sg(*repl, SessionOptions(Durability::NoSync));
        sg.begin_write();
        sg.commit();
    }
    expect_each_case(read_file_bytes(path), inner, refused_every_way);
}

namespace {

// The damages a leaf under an inner node takes in the tests of walks: its
// size other than the inner node counts (from the leaf's own: a nullable
// leaf's holds its null marker), or its inner-node bit set.
struct LeafDamage {
    std::string what;
    std::function<void(char* leaf)> apply;
};
std::vector<LeafDamage> leaf_damages()
{
    std::vector<LeafDamage> damages;
    for (std::pair<const char*, size_t (*)(size_t)> size :
         {std::pair<const char*, size_t (*)(size_t)>{"half its size", [](size_t n) { return n / 2; }},
          {"no elements", [](size_t) { return size_t(0); }},
          {"one element fewer", [](size_t n) { return n - 1; }},
          {"one element more", [](size_t n) { return n + 1; }}}) {
        damages.push_back({size.first, [size](char* leaf) {
                               Array::set_header_size(size.second(Array::get_size_from_header(leaf)), leaf);
                           }});
    }
    damages.push_back({"the inner-node bit", [](char* leaf) { leaf[4] |= char(0x80); }});
    return damages;
}

} // namespace

// A leaf other than its inner node says it covers, under every read that
// walks the leaves: each refuses or reads on with the transaction marked;
// none reads past the leaf, ends the process or runs on without end.
TEST(DamagedFile, AggregatesAndQueriesOverALeafItsInnerNodeDoesNotCoverRefuseOrMark)
{
    test::TempDir dir;
    const std::string base = make_three_leaf_file(dir.path());
    const std::vector<LeafDamage> damages = leaf_damages();
    struct Read {
        size_t column;
        const char* what;
        // True when it read what the file was written with: reads row by row
        // pass over a leaf's extra element, and read right.
        std::function<bool(Table&)> run;
    } reads[] = {
        {0, "count of an integer condition", [](Table& t) { Query(t).greater(0, -1).count(); return false; }},
        {1, "count of a nullable integer condition", [](Table& t) { Query(t).greater(1, -1).count(); return false; }},
        {0, "count of an equal integer", [](Table& t) { Query(t).equal(0, 2999).count(); return false; }},
        {0, "sum_int", [](Table& t) { t.sum_int(0); return false; }},
        {1, "sum_int, nullable", [](Table& t) { t.sum_int(1); return false; }},
        {0, "maximum_int", [](Table& t) { t.maximum_int(0); return false; }},
        {1, "maximum_int, nullable", [](Table& t) { t.maximum_int(1); return false; }},
        {1, "minimum_int, nullable", [](Table& t) { t.minimum_int(1); return false; }},
        {0, "find_all_int", [](Table& t) { Query(t).equal(0, 2999).find_all(); return false; }},
        {0, "find_first_int", [](Table& t) { t.find_first_int(0, 2999); return false; }},
        {0, "a view's sum", [](Table& t) { Query(t).greater(0, 10).find_all().sum_int(0); return false; }},
        {1, "a query's find_all", [](Table& t) { Query(t).less(1, 2999).find_all(); return false; }},
        {0, "a sort", [](Table& t) { 
             ViewDescriptorChain sorted;
             sorted.append_sort(SortDescriptor(t, {{0}}, {true}));
             Query(t).find_all(sorted);
             return false;
         }},
        {2, "sum_double", [](Table& t) { t.sum_double(2); return false; }},
        {2, "count of a double condition", [](Table& t) { Query(t).greater(2, -1.0).count(); return false; }},
        {2, "a view's double sum", [](Table& t) { Query(t).greater(2, -1.0).find_all().sum_double(2); return false; }},
        {3, "count of an equal string", [](Table& t) { Query(t).equal(3, "row 2999").count(); return false; }},
        {3, "count of a contained string", [](Table& t) { Query(t).contains(3, "299").count(); return false; }},
        {4, "count of a later timestamp", [](Table& t) { Query(t).greater(4, Timestamp(1, 0)).count(); return false; }},
        {4, "maximum_timestamp", [](Table& t) { return t.maximum_timestamp(4) == Timestamp(2999, 0); }},
    };
    for (size_t column = 0; column < 5; ++column) {
        for (const LeafDamage& d : damages) {
            RawImage img{base};
            d.apply(img.header(child_of_column(img, column, 2)));
            Group group(BinaryData(img.bytes.data(), img.bytes.size()), false);
            Table& table = *group.get_table(0);
            for (const Read& read : reads) {
                SCOPED_TRACE(std::string("column ") + std::to_string(column) + ", " + d.what + ": " + read.what);
                bool refused = false, right = false;
                try {
                    right = read.run(table);
                }
                catch (const InvalidDatabase&) {
                    refused = true;
                }
                if (read.column == column)
                    EXPECT_TRUE(refused || table.get_alloc().met_damage() || right);
                else
                    EXPECT_FALSE(refused || table.get_alloc().met_damage());
                table.get_alloc().forget_damage();
            }
        }
    }
}

namespace {

// A file of an origin table "t" and a target table of 3000 rows each, whose
// trees of links, backlinks and mixed cells are three leaves of 1000 below
// an inner root: t's mixed column holds "row r" in row r, its link list of
// row 0 every target row in order and of row r the target row r, its link
// column in every row target row 0, its integer column r. The target's id
// is r; its backlinks of row 0 through the link column are a list of 3000.
std::string make_three_leaf_links_file(const std::string& dir)
{
    std::string path = util::File::resolve("links", dir);
    Group group;
    TableRef t = group.add_table("t");
    TableRef target = group.add_table("target");
    target->add_column(type_Int, "id");
    target->add_empty_row(3000);
    t->add_column(type_Mixed, "m");
    t->add_column_link(type_LinkList, "links", *target);
    t->add_column_link(type_Link, "link", *target);
    t->add_column(type_Int, "i");
    t->add_empty_row(3000);
    LinkViewRef all = t->get_linklist_mutable(1, 0);
    for (size_t r = 0; r < 3000; ++r) {
        target->set_int(0, r, int64_t(r));
        t->set_string(0, r, "row " + std::to_string(r));
        all->add(r);
        if (r > 0)
            t->get_linklist_mutable(1, r)->add(r);
        t->set_link(2, r, 0);
        t->set_int(3, r, int64_t(r));
    }
    group.write_to_path(path);
    return read_file_bytes(path);
}

} // namespace

namespace {

// A table of 3,000 rows with a subtable in every hundredth, so that its
// column of subtables has three leaves.
std::string make_three_leaf_subtables_file(const std::string& dir)
{
    std::string path = util::File::resolve("subtables", dir);
    Group group;
    TableRef t = group.add_table("t");
    DescriptorRef sub;
    t->add_column(type_Table, "sub", false, &sub);
    sub->add_column(type_Int, "x");
    t->add_empty_row(3000);
    for (size_t r = 0; r < 3000; r += 100)
        t->get_subtable(0, r)->add_empty_row(2);
    group.write_to_path(path);
    return read_file_bytes(path);
}

// A file in streaming form as a session's open leaves it, ready for its
// commits.
std::string opened_by_a_session(const std::string& bytes, const std::string& dir)
{
    std::string path = util::File::resolve("opened", dir);
    write_file(path, bytes);
    {
        std::unique_ptr<Replication> repl = make_in_file_history(path);
        SharedGroup sg(*repl, SessionOptions(Durability::NoSync));
    }
    return read_file_bytes(path);
}

// The middle leaf of the first column of the type, of three.
std::function<void(std::string&)> middle_leaf_without_refs(int type)
{
    return [type](std::string& b) {
        for (const ColumnPlace& place : column_places(b)) {
            if (place.type != type)
                continue;
            std::vector<uint64_t> leaves;
            Image{b}.leaves(place.root, leaves);
            ASSERT_EQ(leaves.size(), 3u);
            ASSERT_TRUE(Array::get_hasrefs_from_header(b.data() + leaves[1]));
            b[leaves[1] + 4] &= char(~has_refs_bit);
            return;
        }
        ADD_FAILURE() << "no column of type " << type;
    };
}

} // namespace

// A leaf of a column whose cells name nodes of their own (lists of links,
// lists of backlinks, subtables) without its has-refs bit reads right, but
// a commit writes it alone, without the node a changed cell names: the
// change read as empty after the commit, and fresh as whatever the ref
// then named. Refused before the cell changes.
TEST(DamagedFile, AChangeBelowALeafOfRefsWithoutItsRefsBitIsRefused)
{
    test::TempDir dir;
    // Row r > 0 of t lists target row r, and row 0 lists them all: target
    // row r has a list of two backlinks.
    const std::vector<RefusedChange> links = {
        {"a leaf of lists of links without the bit, then a link added to a list",
         middle_leaf_without_refs(col_type_LinkList),
         [](Group& g) { g.get_table("t")->get_linklist_mutable(1, 1500)->add(3); }},
        {"a leaf of lists of links without the bit, then a link of a list set",
         middle_leaf_without_refs(col_type_LinkList),
         [](Group& g) { g.get_table("t")->get_linklist_mutable(1, 1500)->set(0, 3); }},
        {"a leaf of lists of links without the bit, then a list made where there was none",
         middle_leaf_without_refs(col_type_LinkList), [](Group& g) {
             TableRef t = g.get_table("t");
             t->get_linklist_mutable(1, 1500)->clear();
             t->get_linklist_mutable(1, 1500)->add(3);
         }},
        {"a leaf of backlinks without the bit, then a third link to a row", middle_leaf_without_refs(col_type_BackLink),
         [](Group& g) { g.get_table("t")->get_linklist_mutable(1, 1501)->add(1500); }},
    };
    expect_each_case(opened_by_a_session(make_three_leaf_links_file(dir.path()), dir.path()), links, change_refused);
    const std::vector<RefusedChange> subtables = {
        {"a leaf of subtables without the bit, then a row added to a subtable",
         middle_leaf_without_refs(col_type_Table),
         [](Group& g) { g.get_table("t")->get_subtable(0, 1500)->add_empty_row(); }},
        {"a leaf of subtables without the bit, then a subtable made where there was none",
         middle_leaf_without_refs(col_type_Table),
         [](Group& g) { g.get_table("t")->get_subtable(0, 1501)->add_empty_row(); }},
    };
    expect_each_case(opened_by_a_session(make_three_leaf_subtables_file(dir.path()), dir.path()), subtables,
                     change_refused);
}

// A leaf of a tree of mixed cells, of link lists, of a list's rows or of
// backlinks that holds other than its inner node says it covers, under each
// read of those trees: each refuses, reads right, or reads a valid value
// with the transaction marked; none reads past the leaf or hands out a row
// past the table it names. Reads of the other trees read right, unmarked.
TEST(DamagedFile, ReadsOfMixedLinkAndBacklinkTreesOverALeafItsInnerNodeDoesNotCoverRefuseOrMark)
{
    test::TempDir dir;
    const std::string base = make_three_leaf_links_file(dir.path());
    enum Part { mixed_types, mixed_cells, list_refs, list_rows, backlinks, backlink_list, num_parts };
    const char* part_names[num_parts] = {"the mixed types",  "the mixed cells", "the link lists",
                                         "row 0's list",     "the backlinks",   "target row 0's backlink list"};
    // The inner root of each part's tree.
    auto root_of = [](RawImage& img, Part part) -> uint64_t {
        uint64_t t = img.columns(0), target = img.columns(1);
        switch (part) {
            case mixed_types:
                return img.slot(img.slot(t, 0), 0);
            case mixed_cells:
                return img.slot(img.slot(t, 0), 1);
            case list_refs:
                return img.slot(t, 1);
            case list_rows:
                return img.slot(img.slot(img.slot(t, 1), 1), 0);
            case backlinks:
                return img.slot(target, 1);
            case backlink_list:
                return img.slot(img.slot(img.slot(target, 2), 1), 0);
            default:
                return 0;
        }
    };
    const std::vector<LeafDamage> damages = leaf_damages();

    // A row handed out past its table is a fault whatever else the read did;
    // npos is the none a list's entry past its target reads as.
    auto row_of = [](size_t row, const Table& table) {
        EXPECT_TRUE(row == npos || row < table.size()) << row;
        return row;
    };
    // A cell read as a stand-in holds another type than the text.
    auto holds_text = [](const Mixed& m, const char* text) {
        return m.get_type() == type_String && m.get_string() == text;
    };
    auto bit = [](Part p) { return 1u << p; };
    const unsigned all_parts = (1u << num_parts) - 1;
    struct Read {
        unsigned parts; // the trees it reads
        const char* what;
        // True when it read what the file was written with.
        std::function<bool(Table& t, Table& target)> run;
    };
    const Read reads[] = {
        {bit(mixed_types) | bit(mixed_cells), "every row's mixed value",
         [](Table& t, Table&) {
             bool right = true;
             for (size_t r = 0; r < t.size(); ++r) {
                 Mixed m = t.get_mixed(0, r);
                 right &= m.get_type() == type_String && m.get_string() == "row " + std::to_string(r);
             }
             return right;
         }},
        {bit(list_refs) | bit(list_rows), "every row's list read whole",
         [&](Table& t, Table& target) {
             bool right = true;
             for (size_t r = 0; r < t.size(); ++r) {
                 ConstLinkViewRef list = t.get_linklist(1, r);
                 right &= list->size() == (r == 0 ? 3000 : 1);
                 for (size_t k = 0; k < list->size(); ++k)
                     right &= row_of(list->get_target_row_index(k), target) == (r == 0 ? k : r);
             }
             return right;
         }},
        {bit(list_refs) | bit(list_rows), "a find in the long list",
         [](Table& t, Table&) { return t.get_linklist(1, 0)->find(2999) == 2999; }},
        {bit(list_refs) | bit(list_rows), "a query of links to a row",
         [&](Table& t, Table& target) { return Query(t).links_to(1, Row(&target, 2500)).count() == 2; }},
        {bit(list_refs) | bit(list_rows), "a query through the lists",
         [](Table& t, Table&) {
             t.m_pending_links = {1};
             return Overloads<int64_t, int64_t>::create<Less>(2990, t.column<int64_t>(0)).count() == 10;
         }},
        {bit(list_refs) | bit(list_rows), "a query of the lists' sizes",
         [](Table& t, Table&) {
             LinkCount count(LinkMap(&t, {1}));
             return Overloads<int64_t, int64_t>::create<Less>(1, count).find_all().size() == 1;
         }},
        {bit(list_refs) | bit(list_rows), "a query over the long list",
         [&](Table& t, Table& target) {
             LinkViewRef list = t.get_linklist_mutable(1, 0);
             return Query(target, list).greater(0, int64_t(2990)).count() == 9;
         }},
        // The removals change the middle leaf of each tree, or walk the
        // long list whole; each reads back what it changed.
        {bit(list_refs) | bit(list_rows) | bit(backlinks), "a removal of a target row",
         [](Table& t, Table& target) {
             target.move_last_over(1500);
             ConstLinkViewRef all = t.get_linklist(1, 0);
             return target.get_int(0, 1500) == 2999 && t.get_linklist(1, 1500)->size() == 0 &&
                    t.get_linklist(1, 2999)->get_target_row_index(0) == 1500 && all->size() == 2999 &&
                    all->get_target_row_index(1500) == 1501 && all->get_target_row_index(2998) == 1500 &&
                    target.get_backlink_count(1500, t, 1) == 2 && target.get_backlink(1500, t, 1, 1) == 2999;
         }},
        {all_parts, "a removal of an origin row",
         [&](Table& t, Table& target) {
             t.move_last_over(1500);
             return holds_text(t.get_mixed(0, 1500), "row 2999") && t.get_int(3, 1500) == 2999 &&
                    t.get_linklist(1, 1500)->get_target_row_index(0) == 2999 &&
                    target.get_backlink_count(1500, t, 1) == 1 && target.get_backlink_count(2999, t, 1) == 2 &&
                    target.get_backlink(2999, t, 1, 1) == 1500 && target.get_backlink_count(0, t, 2) == 2999;
         }},
        {all_parts, "a removal of the long list's row",
         [&](Table& t, Table& target) {
             t.move_last_over(0);
             return holds_text(t.get_mixed(0, 0), "row 2999") && t.get_linklist(1, 0)->size() == 1 &&
                    target.get_backlink_count(0, t, 1) == 0 && target.get_backlink_count(1500, t, 1) == 1 &&
                    target.get_backlink(2999, t, 1, 0) == 0 && target.get_backlink_count(0, t, 2) == 2999;
         }},
        {bit(backlinks), "every target row's backlinks",
         [&](Table& t, Table& target) {
             bool right = true;
             for (size_t r = 0; r < target.size(); ++r) {
                 size_t n = target.get_backlink_count(r, t, 1);
                 right &= n == (r == 0 ? 1 : 2);
                 for (size_t k = 0; k < n; ++k)
                     right &= row_of(target.get_backlink(r, t, 1, k), t) == (k == 0 ? 0 : r);
             }
             return right;
         }},
        {bit(backlink_list), "the long backlink list",
         [&](Table& t, Table& target) {
             size_t n = target.get_backlink_count(0, t, 2);
             bool right = n == 3000;
             for (size_t k = 0; k < n; ++k)
                 right &= row_of(target.get_backlink(0, t, 2, k), t) == k;
             return right;
         }},
        {bit(backlinks) | bit(backlink_list), "a query of backlink counts",
         [](Table&, Table& target) {
             BacklinkCount<int64_t> count(LinkMap(&target, {}));
             return Overloads<int64_t, int64_t>::create<Less>(2, count).count() == 1;
         }},
        {bit(backlinks), "a query through the backlinks",
         [](Table&, Table& target) {
             target.m_pending_links = {1};
             return Overloads<int64_t, int64_t>::create<Less>(2990, target.column<int64_t>(3)).count() == 9;
         }},
        {bit(backlink_list), "a view of a row's backlinks",
         [](Table& t, Table& target) { return target.get_backlink_view(0, &t, 2).size() == 3000; }},
    };
    for (size_t p = 0; p < num_parts; ++p) {
        Part part = Part(p);
        for (const LeafDamage& d : damages) {
            RawImage img{base};
            uint64_t root = root_of(img, part);
            ASSERT_TRUE(Array::get_is_inner_bptree_node_from_header(img.header(root))) << part_names[p];
            ASSERT_EQ(Array::get_size_from_header(img.header(root)), 5u) << part_names[p];
            d.apply(img.header(img.slot(root, 2)));
            for (const Read& read : reads) {
                SCOPED_TRACE(std::string(part_names[p]) + ", " + d.what + ": " + read.what);
                // A group each, since some reads change it.
                Group group(BinaryData(img.bytes.data(), img.bytes.size()), false);
                bool refused = false, right = false;
                try {
                    right = read.run(*group.get_table(0), *group.get_table(1));
                }
                catch (const InvalidDatabase&) {
                    refused = true;
                }
                if ((read.parts & bit(part)) != 0)
                    EXPECT_TRUE(refused || group.get_alloc().met_damage() || right);
                else
                    EXPECT_FALSE(refused || group.get_alloc().met_damage());
            }
        }
    }
}

// A row of a timestamp column that is not nullable whose seconds hold the
// null marker: no read hands it out as null, and a query over it refuses
// or marks, whether the row is in a leaf root or below an inner one.
TEST(DamagedFile, ANonNullableTimestampHoldingTheNullMarkerIsNeverReadAsNull)
{
    test::TempDir dir;
    const std::string base = make_three_leaf_file(dir.path());
    struct Read {
        const char* what;
        // True when it read what the file was written with.
        std::function<bool(Table&)> run;
    } reads[] = {
        {"the row's value", [](Table& t) { return t.get_timestamp(4, 1500) == Timestamp(1500, 0); }},
        {"count of a later timestamp", [](Table& t) { return Query(t).greater(4, Timestamp(1, 0)).count() == 2998; }},
        {"count of an earlier timestamp", [](Table& t) { return Query(t).less(4, Timestamp(2000, 0)).count() == 2000; }},
        {"count of an equal timestamp", [](Table& t) { return Query(t).equal(4, Timestamp(1500, 0)).count() == 1; }},
        {"count of null", [](Table& t) { return Query(t).equal(4, Timestamp()).count() == 0; }},
        {"count of not null", [](Table& t) { return Query(t).not_equal(4, Timestamp()).count() == 3000; }},
        {"find_all of a later timestamp",
         [](Table& t) { return Query(t).greater_equal(4, Timestamp(1500, 0)).find_all().size() == 1500; }},
        {"minimum_timestamp", [](Table& t) { return t.minimum_timestamp(4) == Timestamp(0, 0); }},
        {"maximum_timestamp", [](Table& t) { return t.maximum_timestamp(4) == Timestamp(2999, 0); }},
        {"a sort", [](Table& t) {
             ViewDescriptorChain sorted;
             sorted.append_sort(SortDescriptor(t, {{4}}, {true}));
             TableView v = Query(t).find_all(sorted);
             return v.size() == 3000 && v.get_source_ndx(1500) == 1500;
         }},
    };
    RawImage img{base};
    uint64_t seconds = child_of_column(img, 4, 2);
    ASSERT_EQ(img.slot(seconds, 501), 1500u);
    img.set(seconds, 501, img.slot(seconds, 0));
    for (const Read& read : reads) {
        SCOPED_TRACE(read.what);
        Group group(BinaryData(img.bytes.data(), img.bytes.size()), false);
        Table& t = *group.get_table(0);
        bool refused = false, right = false;
        try {
            right = read.run(t);
        }
        catch (const InvalidDatabase&) {
            refused = true;
        }
        EXPECT_TRUE(refused || group.get_alloc().met_damage() || right);
        if (!refused) {
            EXPECT_FALSE(t.get_timestamp(4, 1500).is_null());
        }
    }
}

namespace {

// A file of a table of rows whose every column's tree is three leaves below
// an inner root, one column of each kind a single read reads, every value
// its row's, and a table of 3000 rows they link to. Appended, the roots are
// compact; with the first row of 3000 removed, they keep offsets.
std::string make_getters_file(const std::string& dir, bool with_offsets)
{
    std::string path = util::File::resolve(with_offsets ? "offsets" : "compact", dir);
    Group group;
    TableRef t = group.add_table("t");
    TableRef target = group.add_table("target");
    target->add_column(type_Int, "k");
    target->add_empty_row(3000);
    t->add_column(type_Int, "i");
    t->add_column(type_Int, "n", true);
    t->add_column(type_Bool, "b");
    t->add_column(type_Float, "f");
    t->add_column(type_Double, "d");
    t->add_column(type_String, "s");
    t->add_column(type_Binary, "bin");
    t->add_column(type_Timestamp, "ts");
    t->add_column_link(type_Link, "l", *target);
    t->add_column_link(type_LinkList, "ll", *target);
    t->add_column(type_Mixed, "m");
    t->add_empty_row(3000);
    if (with_offsets)
        t->remove(0);
    for (size_t r = 0; r < t->size(); ++r) {
        std::string text = "row " + std::to_string(r);
        // 64 bits wide, so that both ways an integer leaf is read are taken.
        t->set_int(0, r, int64_t(r) << 40 | int64_t(r));
        t->set_int(1, r, int64_t(r));
        t->set_bool(2, r, r % 3 == 0);
        t->set_float(3, r, float(r));
        t->set_double(4, r, double(r));
        t->set_string(5, r, text);
        t->set_binary(6, r, BinaryData(text.data(), text.size()));
        t->set_timestamp(7, r, Timestamp(int64_t(r), 0));
        t->set_link(8, r, r);
        t->get_linklist_mutable(9, r)->add(r);
        // The table writes a mixed cell as a string only.
        t->set_string(10, r, text);
    }
    group.write_to_path(path);
    return read_file_bytes(path);
}

// A file of one integer column of 1,000,001 rows: two levels of inner
// nodes. Only the rows a test reads hold their own number; the rest 0.
const size_t deep_rows[] = {0, 999, 1000, 499999, 500000, 999999, 1000000};
std::string make_deep_file(const std::string& dir)
{
    std::string path = util::File::resolve("deep", dir);
    Group group;
    TableRef t = group.add_table("t");
    t->add_column(type_Int, "i");
    t->add_empty_row(1000001);
    for (size_t r : deep_rows)
        t->set_int(0, r, int64_t(r));
    group.write_to_path(path);
    return read_file_bytes(path);
}

} // namespace

// An inner node whose count of rows per child, offsets or number of
// children disagree with its children's sizes leads a single value's read
// into another row's place in a child, or to a child it does not have:
// each getter reads its row's value, or a valid value of its type with the
// transaction marked; none reads past the node or ends anything.
TEST(DamagedFile, ASingleReadBelowAnInnerNodeThatDoesNotHoldItsRowReadsRightOrMarks)
{
    test::TempDir dir;
    // Each getter reads row r of its column; true when it read r's value.
    // Where the column's tree hangs below the column's slot, sub names it.
    struct Getter {
        const char* what;
        size_t column;
        size_t sub;
        std::function<bool(Table&, size_t)> right;
    } getters[] = {
        {"get_int", 0, npos, [](Table& t, size_t r) { return t.get_int(0, r) == (int64_t(r) << 40 | int64_t(r)); }},
        {"get_int, nullable", 1, npos,
         [](Table& t, size_t r) {
             util::Optional<int64_t> v = t.get<util::Optional<int64_t>>(1, r);
             return v && *v == int64_t(r);
         }},
        {"get_bool", 2, npos, [](Table& t, size_t r) { return t.get_bool(2, r) == (r % 3 == 0); }},
        {"get_float", 3, npos, [](Table& t, size_t r) { return t.get_float(3, r) == float(r); }},
        {"get_double", 4, npos, [](Table& t, size_t r) { return t.get_double(4, r) == double(r); }},
        {"get_string", 5, npos,
         [](Table& t, size_t r) {
             StringData s = t.get_string(5, r);
             EXPECT_FALSE(s.is_null());
             return s == "row " + std::to_string(r);
         }},
        {"get_binary", 6, npos,
         [](Table& t, size_t r) {
             BinaryData b = t.get_binary(6, r);
             EXPECT_FALSE(b.is_null());
             return std::string(b.data(), b.size()) == "row " + std::to_string(r);
         }},
        {"get_timestamp", 7, 0,
         [](Table& t, size_t r) {
             Timestamp ts = t.get_timestamp(7, r);
             EXPECT_FALSE(ts.is_null());
             return ts == Timestamp(int64_t(r), 0);
         }},
        {"get_link", 8, npos,
         [](Table& t, size_t r) {
             size_t link = t.get_link(8, r);
             EXPECT_TRUE(link == npos || link < 3000);
             return link == r;
         }},
        {"get_linklist", 9, npos,
         [](Table& t, size_t r) {
             ConstLinkViewRef list = t.get_linklist(9, r);
             return list->size() == 1 && list->get_target_row_index(0) == r;
         }},
        {"get_mixed", 10, 1,
         [](Table& t, size_t r) {
             Mixed m = t.get_mixed(10, r);
             return m.get_type() == type_String && m.get_string() == "row " + std::to_string(r);
         }},
    };
    struct Damage {
        const char* what;
        std::function<void(RawImage&, uint64_t root)> apply;
    };
    // Appended: 1000 rows a child; the last child holds the rest.
    const std::vector<Damage> compact = {
        {"500 rows a child", [](RawImage& img, uint64_t root) { img.set(root, 0, 2 * 500 + 1); }},
        {"750 rows a child", [](RawImage& img, uint64_t root) { img.set(root, 0, 2 * 750 + 1); }},
        {"one child fewer", [](RawImage& img, uint64_t root) { Array::set_header_size(4, img.header(root)); }},
    };
    // After the removal: children of 999, 1000 and 1000 rows, offsets 999
    // and 1999.
    const std::vector<Damage> offsets = {
        {"an offset 500 rows early", [](RawImage& img, uint64_t root) { img.set(img.slot(root, 0), 0, 499); }},
        {"an offset 500 rows late", [](RawImage& img, uint64_t root) { img.set(img.slot(root, 0), 1, 2499); }},
        {"one offset fewer",
         [](RawImage& img, uint64_t root) { Array::set_header_size(1, img.header(img.slot(root, 0))); }},
        {"one child fewer", [](RawImage& img, uint64_t root) { Array::set_header_size(4, img.header(root)); }},
    };
    auto each_read = [](RawImage& img, const std::string& what, const std::vector<size_t>& rows,
                        const std::function<bool(Table&, size_t)>& right) {
        Group group(BinaryData(img.bytes.data(), img.bytes.size()), false);
        TableRef table;
        try {
            table = group.get_table(0);
        }
        catch (const InvalidDatabase&) {
            // A column counting other than the others is refused.
            return;
        }
        for (size_t r : rows) {
            if (r >= table->size())
                continue;
            SCOPED_TRACE(what + ", row " + std::to_string(r));
            group.get_alloc().forget_damage();
            bool refused = false, read_right = false;
            try {
                read_right = right(*table, r);
            }
            catch (const InvalidDatabase&) {
                refused = true;
            }
            EXPECT_TRUE(read_right || refused || group.get_alloc().met_damage());
        }
    };
    const std::vector<size_t> rows = {0, 998, 999, 1000, 1500, 1999, 2000, 2500, 2998, 2999};
    for (bool with_offsets : {false, true}) {
        const std::string base = make_getters_file(dir.path(), with_offsets);
        for (const Damage& d : with_offsets ? offsets : compact) {
            for (const Getter& g : getters) {
                RawImage img{base};
                uint64_t root = img.slot(img.columns(0), g.column);
                if (g.sub != npos)
                    root = img.slot(root, g.sub);
                ASSERT_TRUE(Array::get_is_inner_bptree_node_from_header(img.header(root))) << g.what;
                ASSERT_EQ(Array::get_size_from_header(img.header(root)), 5u) << g.what;
                ASSERT_EQ(img.slot(root, 0) % 2, with_offsets ? 0u : 1u) << g.what;
                d.apply(img, root);
                each_read(img, std::string(d.what) + ": " + g.what, rows, g.right);
            }
        }
    }
    // Two levels: the root's children are inner nodes of a million rows
    // each at most, theirs leaves.
    const std::string deep = make_deep_file(dir.path());
    const std::vector<Damage> levels = {
        {"the root, 500,000 rows a child", [](RawImage& img, uint64_t root) { img.set(root, 0, 2 * 500000 + 1); }},
        {"the root, one child fewer",
         [](RawImage& img, uint64_t root) { Array::set_header_size(3, img.header(root)); }},
        {"the first inner child, 500 rows a child",
         [](RawImage& img, uint64_t root) { img.set(img.slot(root, 1), 0, 2 * 500 + 1); }},
        {"the first inner child, one child fewer",
         [](RawImage& img, uint64_t root) {
             uint64_t child = img.slot(root, 1);
             Array::set_header_size(Array::get_size_from_header(img.header(child)) - 1, img.header(child));
         }},
    };
    for (const Damage& d : levels) {
        RawImage img{deep};
        uint64_t root = img.slot(img.columns(0), 0);
        ASSERT_EQ(Array::get_size_from_header(img.header(root)), 4u);
        ASSERT_EQ(img.slot(root, 0), 2u * 1000000 + 1);
        ASSERT_TRUE(Array::get_is_inner_bptree_node_from_header(img.header(img.slot(root, 1))));
        d.apply(img, root);
        each_read(img, d.what, std::vector<size_t>(std::begin(deep_rows), std::end(deep_rows)),
                  [](Table& t, size_t r) { return t.get_int(0, r) == int64_t(r); });
    }
}

// A middle leaf one row shorter than its inner node counts: a change to
// its first row, which would copy it, and one to the row past its end,
// which would then find the copy writable, are refused, or read back;
// neither is written past the copy.
TEST(DamagedFile, AChangePastALeafAlreadyCopiedIsRefused)
{
    test::TempDir dir;
    const std::string base = make_three_leaf_file(dir.path());
    struct Change {
        const char* what;
        size_t column;
        std::function<void(Table&, size_t)> set;
        std::function<bool(Table&, size_t)> reads_back;
    } changes[] = {
        {"set_int", 0, [](Table& t, size_t r) { t.set_int(0, r, 7); },
         [](Table& t, size_t r) { return t.get_int(0, r) == 7; }},
        {"set_double", 2, [](Table& t, size_t r) { t.set_double(2, r, 0.5); },
         [](Table& t, size_t r) { return t.get_double(2, r) == 0.5; }},
    };
    for (const Change& c : changes) {
        SCOPED_TRACE(c.what);
        RawImage img{base};
        uint64_t leaf = child_of_column(img, c.column, 2);
        ASSERT_EQ(Array::get_size_from_header(img.header(leaf)), 1000u);
        Array::set_header_size(999, img.header(leaf));
        Group group(BinaryData(img.bytes.data(), img.bytes.size()), false);
        Table& t = *group.get_table(0);
        for (size_t r : {1000, 1999}) {
            bool refused = false;
            try {
                c.set(t, r);
            }
            catch (const InvalidDatabase&) {
                refused = true;
            }
            EXPECT_TRUE(refused || c.reads_back(t, r));
        }
    }
}

// A middle leaf that holds a row more or a row fewer than its inner node
// says, under a root of three leaves: a change of one of its rows, through
// each kind of column, is refused (the row the inner nodes count is not the
// leaf's own), never written to whichever row the leaf's own count gives.
// Undamaged, each change reads back.
TEST(DamagedFile, AChangeInALeafHoldingOtherThanItsParentCountsIsRefused)
{
    test::TempDir dir;
    std::string path = util::File::resolve("shares", dir.path());
    const size_t rows = 3000, row = 1500;
    {
        Group group;
        TableRef t = group.add_table("t");
        TableRef target = group.add_table("target");
        target->add_column(type_Int, "i");
        target->add_empty_row(3);
        t->add_column(type_Int, "i");
        t->add_column(type_Int, "n", true);
        t->add_column(type_Double, "d");
        t->add_column(type_String, "s");
        t->add_column(type_Binary, "b");
        t->add_column(type_Timestamp, "ts");
        t->add_column_link(type_Link, "link", *target);
        t->add_empty_row(rows);
        for (size_t r = 0; r < rows; ++r) {
            std::string value = "row " + std::to_string(r);
            t->set_int(0, r, int64_t(r));
            t->set_int(1, r, int64_t(r));
            t->set_double(2, r, double(r));
            t->set_string(3, r, value);
            t->set_binary(4, r, BinaryData(value.data(), value.size()));
            t->set_timestamp(5, r, Timestamp(int64_t(r), 0));
            t->set_link(6, r, r % 3);
        }
        group.write_to_path(path);
    }
    const std::string base = read_file_bytes(path);
    struct Change {
        const char* what;
        size_t column;
        std::function<void(Table&)> set;
        std::function<bool(const Table&)> reads_back;
    } changes[] = {
        {"set_int", 0, [](Table& t) { t.set_int(0, row, -7); }, [](const Table& t) { return t.get_int(0, row) == -7; }},
        {"set_int, nullable", 1, [](Table& t) { t.set_int(1, row, -7); },
         [](const Table& t) { return t.get<util::Optional<int64_t>>(1, row) == int64_t(-7); }},
        {"set_null", 1, [](Table& t) { t.set_null(1, row); }, [](const Table& t) { return t.is_null(1, row); }},
        {"set_double", 2, [](Table& t) { t.set_double(2, row, 0.5); },
         [](const Table& t) { return t.get_double(2, row) == 0.5; }},
        {"set_string", 3, [](Table& t) { t.set_string(3, row, "changed"); },
         [](const Table& t) { return t.get_string(3, row) == "changed"; }},
        {"set_string, a medium one", 3, [](Table& t) { t.set_string(3, row, std::string(40, 'm')); },
         [](const Table& t) { return t.get_string(3, row) == std::string(40, 'm'); }},
        {"set_binary", 4, [](Table& t) { t.set_binary(4, row, BinaryData("changed", 7)); },
         [](const Table& t) { return t.get_binary(4, row) == BinaryData("changed", 7); }},
        {"set_binary, a big one", 4,
         [](Table& t) {
             std::string big(100, 'b');
             t.set_binary(4, row, BinaryData(big.data(), big.size()));
         },
         [](const Table& t) { return t.get_binary(4, row).size() == 100; }},
        {"set_timestamp", 5, [](Table& t) { t.set_timestamp(5, row, Timestamp(7, 7)); },
         [](const Table& t) { return t.get_timestamp(5, row) == Timestamp(7, 7); }},
        {"set_link", 6, [](Table& t) { t.set_link(6, row, 2); }, [](const Table& t) { return t.get_link(6, row) == 2; }},
        {"nullify_link", 6, [](Table& t) { t.nullify_link(6, row); },
         [](const Table& t) { return t.get_link(6, row) == npos; }},
    };
    // The node that gives the middle leaf its count: the leaf, or the
    // offsets of a leaf of small binaries; for a timestamp, its seconds'.
    auto counted_node = [](RawImage& img, size_t column) {
        uint64_t root = img.slot(img.columns(0), column);
        if (column == 5)
            root = img.slot(root, 0);
        EXPECT_TRUE(Array::get_is_inner_bptree_node_from_header(img.header(root)));
        EXPECT_EQ(Array::get_size_from_header(img.header(root)), 5u);
        uint64_t leaf = img.slot(root, 2);
        return column == 4 ? img.slot(leaf, 0) : leaf;
    };
    for (const Change& c : changes) {
        for (int by : {0, +1, -1}) {
            SCOPED_TRACE(std::string(c.what) + (by == 0 ? ", undamaged" : by > 0 ? ", a row more" : ", a row fewer"));
            RawImage img{base};
            char* header = img.header(counted_node(img, c.column));
            size_t size = Array::get_size_from_header(header);
            ASSERT_EQ(size, c.column == 1 || c.column == 5 ? 1001u : 1000u);
            Array::set_header_size(size_t(int(size) + by), header);
            Group group(BinaryData(img.bytes.data(), img.bytes.size()), false);
            Table& t = *group.get_table(0);
            if (by == 0) {
                c.set(t);
                EXPECT_TRUE(c.reads_back(t));
                EXPECT_FALSE(group.met_damage());
                continue;
            }
            EXPECT_THROW(c.set(t), InvalidDatabase);
        }
    }
}

// A tree of strings and one of binaries, each three leaves under a root
// that counts a thousand leaves' rows more than it has children: every byte
// condition over the table refuses or reads with its transaction marked,
// and none reads the root's children past its end (the binary conditions
// took each row's child from its index alone, past the root and past the
// file's bytes); a single row's read past the children reads empty, marked.
TEST(DamagedFile, ByteConditionsOverARootCountingMoreThanItsChildrenRefuseOrMark)
{
    test::TempDir dir;
    std::string path = util::File::resolve("bytes", dir.path());
    {
        Group group;
        TableRef strings = group.add_table("strings");
        TableRef binaries = group.add_table("binaries");
        strings->add_column(type_String, "s");
        binaries->add_column(type_Binary, "b");
        strings->add_empty_row(3000);
        binaries->add_empty_row(3000);
        for (size_t r = 0; r < 3000; ++r) {
            std::string value = "row " + std::to_string(r);
            strings->set_string(0, r, value);
            binaries->set_binary(0, r, BinaryData(value.data(), value.size()));
        }
        group.write_to_path(path);
    }
    const std::string base = read_file_bytes(path);
    const BinaryData row("row", 3), nine("9", 1), upper("ROW 1*", 6);
    struct Condition {
        const char* what;
        std::function<size_t(Table&)> count;
    };
    const std::vector<Condition> string_conditions = {
        {"contains", [](Table& t) { return Query(t).contains(0, "w 2").count(); }},
        {"contains, any case", [](Table& t) { return Query(t).contains(0, "W 2", false).count(); }},
        {"begins with", [](Table& t) { return Query(t).begins_with(0, "row 1").count(); }},
        {"begins with, any case", [](Table& t) { return Query(t).begins_with(0, "ROW 1", false).count(); }},
        {"ends with", [](Table& t) { return Query(t).ends_with(0, "9").count(); }},
        {"ends with, any case", [](Table& t) { return Query(t).ends_with(0, "9", false).count(); }},
        {"like", [](Table& t) { return Query(t).like(0, "row 1*").count(); }},
        {"like, any case", [](Table& t) { return Query(t).like(0, "ROW 1*", false).count(); }},
        {"equal, any case", [](Table& t) { return Query(t).equal(0, "ROW 2999", false).count(); }},
        {"not equal", [](Table& t) { return Query(t).not_equal(0, "row 7").count(); }},
        {"not equal, any case", [](Table& t) { return Query(t).not_equal(0, "ROW 7", false).count(); }},
    };
    const std::vector<Condition> binary_conditions = {
        {"contains", [&](Table& t) { return Query(t).contains(0, row).count(); }},
        {"contains, any case", [&](Table& t) { return Query(t).contains(0, BinaryData("ROW", 3), false).count(); }},
        {"begins with", [&](Table& t) { return Query(t).begins_with(0, row).count(); }},
        {"ends with", [&](Table& t) { return Query(t).ends_with(0, nine).count(); }},
        {"like, any case", [&](Table& t) { return Query(t).like(0, upper, false).count(); }},
        {"equal", [&](Table& t) { return Query(t).equal(0, BinaryData("row 2999", 8)).count(); }},
        {"not equal", [&](Table& t) { return Query(t).not_equal(0, row).count(); }},
    };
    for (size_t table = 0; table < 2; ++table) {
        RawImage img{base};
        uint64_t root = img.slot(img.columns(table), 0);
        char* header = img.header(root);
        ASSERT_TRUE(Array::get_is_inner_bptree_node_from_header(header));
        size_t size = Array::get_size_from_header(header);
        ASSERT_EQ(size, 5u);
        ASSERT_EQ(img.slot(root, size - 1), 2 * 3000u + 1);
        img.set(root, size - 1, 2 * (3000 + 1000 * 1000) + 1);
        Group group(BinaryData(img.bytes.data(), img.bytes.size()), false);
        Table& t = *group.get_table(table);
        for (const Condition& c : table == 0 ? string_conditions : binary_conditions) {
            SCOPED_TRACE(std::string(table == 0 ? "strings, " : "binaries, ") + c.what);
            t.get_alloc().forget_damage();
            try {
                c.count(t);
                EXPECT_TRUE(t.get_alloc().met_damage());
            }
            catch (const InvalidDatabase&) {
            }
        }
        // A read of one row past the children takes its child by the row's
        // index alone.
        for (size_t r : {size_t(3000), size_t(3999), size_t(1002999)}) {
            SCOPED_TRACE(std::string(table == 0 ? "strings, " : "binaries, ") + "row " + std::to_string(r));
            t.get_alloc().forget_damage();
            if (table == 0)
                EXPECT_TRUE(t.get_string(0, r).is_null() || t.get_string(0, r).size() == 0);
            else
                EXPECT_EQ(t.get_binary(0, r).size(), 0u);
            EXPECT_TRUE(t.get_alloc().met_damage());
        }
    }
}

// A string of a leaf of big strings whose blob lost its terminating zero:
// the condition that reads the leaf itself took its length as one less
// than none, and searched on past the file.
TEST(DamagedFile, AStringBlobWithoutItsZeroByteReadsAsNullMarkedUnderEveryCondition)
{
    test::TempDir dir;
    std::string path = util::File::resolve("big", dir.path());
    {
        Group group;
        TableRef t = group.add_table("t");
        t->add_column(type_String, "s", true);
        t->add_empty_row(3);
        for (size_t r = 0; r < 3; ++r)
            t->set_string(0, r, std::string(100, char('a' + r)));
        group.write_to_path(path);
    }
    RawImage img{read_file_bytes(path)};
    uint64_t leaf = img.slot(img.columns(0), 0);
    ASSERT_TRUE(Array::get_context_flag_from_header(img.header(leaf)));
    Array::set_header_size(0, img.header(img.slot(leaf, 1)));
    Group group(BinaryData(img.bytes.data(), img.bytes.size()), false);
    Table& t = *group.get_table(0);
    const std::string c(100, 'c');
    struct Condition {
        const char* what;
        std::function<size_t()> count;
        size_t undamaged_rows; // of the two values it reads right
    } conditions[] = {
        {"contains", [&] { return Query(t).contains(0, "b").count(); }, 0},
        {"contains, any case", [&] { return Query(t).contains(0, "B", false).count(); }, 0},
        {"begins with", [&] { return Query(t).begins_with(0, "c").count(); }, 1},
        {"ends with", [&] { return Query(t).ends_with(0, "a").count(); }, 1},
        {"not equal", [&] { return Query(t).not_equal(0, c).count(); }, 1},
        {"like", [&] { return Query(t).like(0, "*b*").count(); }, 0},
    };
    for (const Condition& cond : conditions) {
        SCOPED_TRACE(cond.what);
        t.get_alloc().forget_damage();
        try {
            // The damaged row reads as null, which no condition but the
            // inequality matches.
            size_t n = cond.count();
            EXPECT_TRUE(n == cond.undamaged_rows || n == cond.undamaged_rows + 1) << n;
            EXPECT_TRUE(t.get_alloc().met_damage());
        }
        catch (const InvalidDatabase&) {
        }
    }
}

// A leaf root of elements of no width keeps any count in its header alone:
// a table whose first column is one, counting more than a leaf holds, has
// no rows, marked, rather than millions read one by one.
TEST(DamagedFile, ALeafRootCountingMoreThanALeafHoldsGivesItsTableNoRowsMarked)
{
    test::TempDir dir;
    std::string path = util::File::resolve("zero", dir.path());
    {
        Group group;
        TableRef t = group.add_table("t");
        t->add_column(type_Int, "i");
        t->add_empty_row(5);
        group.write_to_path(path);
    }
    RawImage img{read_file_bytes(path)};
    char* leaf = img.header(img.slot(img.columns(0), 0));
    ASSERT_FALSE(Array::get_is_inner_bptree_node_from_header(leaf));
    ASSERT_EQ(Array::get_width_from_header(leaf), 0u);
    Array::set_header_size(8978433, leaf);
    Group group(BinaryData(img.bytes.data(), img.bytes.size()), false);
    try {
        TableRef t = group.get_table(0);
        EXPECT_EQ(t->size(), 0u);
        EXPECT_TRUE(t->get_alloc().met_damage());
    }
    catch (const InvalidDatabase&) {
    }
}

namespace {

// One read of a damaged file: a call that may throw must refuse; one that
// may not reads a valid value (checked by `valid`) and marks.
struct DamagedRead {
    const char* what;
    bool may_throw;
    std::function<bool(Group&)> valid;
};

void expect_refused_or_marked(Group& group, const std::vector<DamagedRead>& reads)
{
    for (const DamagedRead& read : reads) {
        SCOPED_TRACE(read.what);
        group.get_alloc().forget_damage();
        if (read.may_throw) {
            EXPECT_THROW(read.valid(group), InvalidDatabase);
            continue;
        }
        EXPECT_TRUE(read.valid(group));
        EXPECT_TRUE(group.met_damage());
    }
}

} // namespace

// A long value of a column that holds no nulls whose blob is damaged, or
// whose ref is the null one: the read hands out an empty string, never a
// null, and marks; in a root leaf and in a leaf below an inner node.
TEST(DamagedFile, ADamagedLongValueOfAColumnWithoutNullsReadsEmptyNotNull)
{
    test::TempDir dir;
    for (size_t rows : {3, 1200}) {
        std::string path = util::File::resolve("long-" + std::to_string(rows), dir.path());
        {
            Group group;
            TableRef t = group.add_table("t");
            t->add_column(type_String, "s");
            t->add_empty_row(rows);
            for (size_t r = 0; r < rows; ++r)
                t->set_string(0, r, std::string(100, char('a' + r % 26)));
            group.write_to_path(path);
        }
        const std::string base = read_file_bytes(path);
        struct Damage {
            const char* what;
            std::function<void(RawImage&, uint64_t leaf)> apply;
        } damages[] = {
            {"the null ref", [](RawImage& img, uint64_t leaf) { img.set(leaf, 1, 0); }},
            {"no zero byte", [](RawImage& img, uint64_t leaf) { Array::set_header_size(0, img.header(img.slot(leaf, 1))); }},
            {"flagged as stored in chunks",
             [](RawImage& img, uint64_t leaf) { set_kind(img, img.slot(leaf, 1), context_bit, context_bit); }},
            {"past the committed part", [](RawImage& img, uint64_t leaf) { img.set(leaf, 1, past_committed(img)); }},
        };
        for (const Damage& d : damages) {
            SCOPED_TRACE(std::string(d.what) + ", " + std::to_string(rows) + " rows");
            RawImage img{base};
            uint64_t leaf = img.slot(img.columns(0), 0);
            if (Array::get_is_inner_bptree_node_from_header(img.header(leaf)))
                leaf = img.slot(leaf, 1);
            ASSERT_TRUE(Array::get_context_flag_from_header(img.header(leaf)));
            d.apply(img, leaf);
            Group group(BinaryData(img.bytes.data(), img.bytes.size()), false);
            StringData s = group.get_table(0)->get_string(0, 1);
            EXPECT_FALSE(s.is_null());
            EXPECT_EQ(s.size(), 0u);
            EXPECT_TRUE(group.met_damage());
        }
    }
}

namespace {

// A table "t" of `rows` rows whose only column is an enumeration of five
// strings, as files from elsewhere hold it (this system writes none), the
// last row null in the nullable one. Its keys take four bits a row, and the
// list holds six: the empty rows' value was the first.
std::string make_enumeration_file(const std::string& dir, bool nullable, size_t rows = 30)
{
    const char* colors[] = {"red", "green", "blue", "cyan", "black"};
    std::string path =
        util::File::resolve(std::string(nullable ? "enum-nullable-" : "enum-") + std::to_string(rows), dir);
    std::string bytes;
    {
        Group group;
        TableRef t = group.add_table("t");
        t->add_column(type_String, "s", nullable);
        Allocator& alloc = t->get_alloc();
        Array top(alloc);
        top.init_from_ref(t->get_top_ref());
        Array spec(alloc);
        spec.set_parent(&top, 0);
        spec.init_from_parent();
        Array types(alloc);
        types.set_parent(&spec, 0);
        types.init_from_parent();
        types.set(0, col_type_StringEnum);
        Array keys(alloc);
        keys.create(Array::type_HasRefs);
        keys.add(int64_t(StringColumn::create(alloc)));
        spec.add(0);
        spec.add(int64_t(keys.get_ref()));
        Array columns(alloc);
        columns.set_parent(&top, 1);
        columns.init_from_parent();
        Array::destroy_deep(columns.get_as_ref(0).unchecked(), alloc);
        columns.set(0, int64_t(IntegerColumn::create(alloc)));
        group.write_to_path(path);
        bytes = read_file_bytes(path);
    }
    Group group(BinaryData(bytes.data(), bytes.size()), false);
    TableRef t = group.get_table(0);
    EXPECT_EQ(t->get_real_column_type(0), col_type_StringEnum);
    t->add_empty_row(rows);
    for (size_t r = 0; r < rows; ++r)
        t->set_string(0, r, nullable && r == rows - 1 ? StringData() : StringData(colors[r % 5]));
    util::File::try_remove(path);
    group.write_to_path(path);
    return read_file_bytes(path);
}

} // namespace

// A row's key past the enumeration's list of strings: its read hands out a
// string of its type, marked; every condition, count and sort refuses.
TEST(DamagedFile, AnEnumeratedStringsKeyPastItsListReadsValidMarkedAndQueriesRefuse)
{
    test::TempDir dir;
    for (bool nullable : {false, true}) {
        SCOPED_TRACE(nullable ? "nullable" : "not nullable");
        RawImage img{make_enumeration_file(dir.path(), nullable)};
        uint64_t keys = img.slot(img.columns(0), 0);
        ASSERT_EQ(Array::get_width_from_header(img.header(keys)), 4u);
        // The first key is the empty rows' value.
        ASSERT_EQ(img.slot(keys, 7), 3u);
        set_element(img.bytes, keys, 7, 15);
        Group group(BinaryData(img.bytes.data(), img.bytes.size()), false);
        auto t = [](Group& g) { return g.get_table(0); };
        expect_refused_or_marked(group, {
            {"the row's value", false,
             [=](Group& g) {
                 StringData s = t(g)->get_string(0, 7);
                 return nullable || !s.is_null();
             }},
            {"count of an equal string", true, [=](Group& g) { return Query(*t(g)).equal(0, "blue").count() == 6; }},
            {"count of another string", true, [=](Group& g) { return Query(*t(g)).not_equal(0, "blue").count() == 24; }},
            {"count of a string it contains", true, [=](Group& g) { return Query(*t(g)).contains(0, "l").count() == 18; }},
            {"find_all of an equal string", true, [=](Group& g) { return Query(*t(g)).equal(0, "blue").find_all().size() == 6; }},
            {"a sort", true,
             [=](Group& g) {
                 ViewDescriptorChain sorted;
                 sorted.append_sort(SortDescriptor(*t(g), {{0}}, {true}));
                 return Query(*t(g)).find_all(sorted).size() == 30;
             }},
        });
    }
}

// A row's key past the enumeration's list of strings met by the column's
// own searches, which the table's find_first and a query through links use:
// each refuses, in a root leaf and in a leaf below an inner node, where
// they passed over the row as holding no string of the list.
TEST(DamagedFile, AnEnumeratedStringsKeyPastItsListRefusesTheColumnsSearches)
{
    test::TempDir dir;
    for (size_t rows : {30, 1200}) {
        SCOPED_TRACE(std::to_string(rows) + " rows");
        RawImage img{make_enumeration_file(dir.path(), false, rows)};
        uint64_t keys = img.slot(img.columns(0), 0);
        if (Array::get_is_inner_bptree_node_from_header(img.header(keys)))
            keys = img.slot(keys, 1);
        ASSERT_EQ(Array::get_width_from_header(img.header(keys)), 4u);
        // Row 2 holds the first "blue", the list's fourth string.
        ASSERT_EQ(img.slot(keys, 2), 3u);
        set_element(img.bytes, keys, 2, 15);
        Group group(BinaryData(img.bytes.data(), img.bytes.size()), false);
        auto column = [](Group& g) -> const StringEnumColumn& {
            return static_cast<const StringEnumColumn&>(g.get_table(0)->get_column_base(0));
        };
        auto found = [](Group& g, StringData value) {
            Allocator& alloc = Allocator::get_default();
            IntegerColumn result(alloc, IntegerColumn::create(alloc));
            try {
                static_cast<const StringEnumColumn&>(g.get_table(0)->get_column_base(0)).find_all(result, value);
            }
            catch (...) {
                result.destroy();
                throw;
            }
            size_t n = result.size();
            result.destroy();
            return n;
        };
        expect_refused_or_marked(group, {
            {"the table's find_first of the row's string", true,
             [](Group& g) { return g.get_table(0)->find_first_string(0, "blue") == 2; }},
            {"the column's find_first from the row on", true,
             [=](Group& g) { return column(g).find_first("blue", 1, rows) == 2; }},
            {"the column's find_all", true, [=](Group& g) { return found(g, "blue") == rows / 5; }},
        });
    }
}

// The enumeration's list of strings of another kind than a tree of strings:
// refused where the column's accessor is built, before any key reads it.
TEST(DamagedFile, AnEnumerationsListOfAnotherKindIsRefusedWhereItsColumnIsBuilt)
{
    test::TempDir dir;
    const std::string base = make_enumeration_file(dir.path(), false);
    struct Damage {
        const char* what;
        char mask, set;
    } damages[] = {
        {"flagged as an inner node", inner_bit | has_refs_bit, inner_bit | has_refs_bit},
        {"flagged as holding refs", has_refs_bit, has_refs_bit},
        {"of bit-packed width", wtype_bits, 0},
    };
    for (const Damage& d : damages) {
        SCOPED_TRACE(d.what);
        RawImage img{base};
        uint64_t list = img.slot(img.slot(img.spec(0), 4), 0);
        ASSERT_EQ(Array::get_size_from_header(img.header(list)), 6u);
        set_kind(img, list, d.mask, d.set);
        Group group(BinaryData(img.bytes.data(), img.bytes.size()), false);
        EXPECT_THROW(group.get_table(0)->get_string(0, 7), InvalidDatabase);
    }
}

// A link list's entry naming row 120 of a 100-row target table is handed on
// as no row of the target: a query through the lists refuses, and so does
// one over the list.
TEST(DamagedFile, ALinkListEntryPastItsTargetsRowsIsNotHandedOnAsARow)
{
    test::TempDir dir;
    std::string path = util::File::resolve("lists", dir.path());
    {
        Group group;
        TableRef origin = group.add_table("origin");
        TableRef target = group.add_table("target");
        target->add_column(type_Int, "i");
        target->add_column(type_String, "s");
        target->add_empty_row(100);
        for (size_t r = 0; r < 100; ++r) {
            target->set_int(0, r, int64_t(r));
            target->set_string(1, r, "row " + std::to_string(r));
        }
        origin->add_column_link(type_LinkList, "links", *target);
        origin->add_empty_row(3);
        for (size_t r = 0; r < 3; ++r) {
            origin->get_linklist_mutable(0, r)->add(99);
            origin->get_linklist_mutable(0, r)->add(r);
        }
        group.write_to_path(path);
    }
    RawImage img{read_file_bytes(path)};
    uint64_t list = img.slot(img.slot(img.columns(0), 0), 1);
    ASSERT_EQ(Array::get_width_from_header(img.header(list)), 8u);
    ASSERT_EQ(img.slot(list, 0), 99u);
    set_element(img.bytes, list, 0, 120);
    Group group(BinaryData(img.bytes.data(), img.bytes.size()), false);
    auto origin = [](Group& g) { return g.get_table(0); };
    expect_refused_or_marked(group, {
        {"a query of integers through the lists", true,
         [=](Group& g) {
             TableRef t = origin(g);
             t->m_pending_links = {0};
             return Overloads<int64_t, int64_t>::create<Greater>(-1, t->column<int64_t>(0)).count() == 3;
         }},
        {"a query of strings through the lists", true,
         [=](Group& g) {
             TableRef t = origin(g);
             t->m_pending_links = {0};
             return string_compare_constant<Contains, ContainsIns, StringData>(t->column<StringData>(1), "row", true)
                        .count() == 3;
         }},
        {"a query over the list", true,
         [=](Group& g) {
             LinkViewRef list = origin(g)->get_linklist_mutable(0, 1);
             return Query(*g.get_table(1), list).greater(0, int64_t(-1)).count() == 2;
         }},
    });
}

// A leaf of medium strings or of small binaries whose parts the file made of
// other kinds than theirs (offsets and null flags of plain integers, one
// blob of bytes), in a root leaf and in a leaf below an inner node: a read
// of it is refused or reads a valid value, marked; a condition over it and
// a change of it refuse.
TEST(DamagedFile, ALeafOfValuesInABlobWhosePartsAreOfAnotherKindRefusesOrMarks)
{
    test::TempDir dir;
    // Columns: strings without nulls, strings with, binaries (with flags).
    const std::string medium(40, 'm');
    for (size_t rows : {3, 1200}) {
        std::string path = util::File::resolve("parts-" + std::to_string(rows), dir.path());
        {
            Group group;
            TableRef t = group.add_table("t");
            t->add_column(type_String, "s");
            t->add_column(type_String, "n", true);
            t->add_column(type_Binary, "b");
            t->add_empty_row(rows);
            for (size_t r = 0; r < rows; ++r) {
                t->set_string(0, r, medium);
                t->set_string(1, r, medium);
                t->set_binary(2, r, BinaryData(medium.data(), 20));
            }
            group.write_to_path(path);
        }
        const std::string base = read_file_bytes(path);
        struct Damage {
            const char* what;
            bool needs_nulls;
            std::function<void(RawImage&, uint64_t leaf)> apply;
        } damages[] = {
            {"offsets flagged as holding refs", false,
             [](RawImage& img, uint64_t leaf) { set_kind(img, img.slot(leaf, 0), has_refs_bit, has_refs_bit); }},
            {"offsets flagged as an inner node", false,
             [](RawImage& img, uint64_t leaf) { set_kind(img, img.slot(leaf, 0), inner_bit, inner_bit); }},
            {"offsets of no width type", false,
             [](RawImage& img, uint64_t leaf) { set_wtype(img, img.slot(leaf, 0), Array::wtype_Ignore); }},
            {"a blob of bit-packed width", false,
             [](RawImage& img, uint64_t leaf) { set_wtype(img, img.slot(leaf, 1), Array::wtype_Bits); }},
            {"a blob flagged as stored in chunks", false,
             [](RawImage& img, uint64_t leaf) { set_kind(img, img.slot(leaf, 1), context_bit, context_bit); }},
            {"null flags flagged as holding refs", true,
             [](RawImage& img, uint64_t leaf) { set_kind(img, img.slot(leaf, 2), has_refs_bit, has_refs_bit); }},
            {"null flags of byte-multiple width", true,
             [](RawImage& img, uint64_t leaf) { set_wtype(img, img.slot(leaf, 2), Array::wtype_Multiply); }},
            {"offsets named by an unaligned ref", false,
             [](RawImage& img, uint64_t leaf) { img.set(leaf, 0, img.slot(leaf, 0) + 4); }},
        };
        for (const Damage& d : damages) {
            for (size_t column : {0, 1, 2}) {
                if (d.needs_nulls && column == 0)
                    continue;
                SCOPED_TRACE(std::string(d.what) + ", column " + std::to_string(column) + ", " +
                             std::to_string(rows) + " rows");
                RawImage img{base};
                uint64_t leaf = img.slot(img.columns(0), column);
                if (Array::get_is_inner_bptree_node_from_header(img.header(leaf)))
                    leaf = img.slot(leaf, 1);
                ASSERT_TRUE(Array::get_hasrefs_from_header(img.header(leaf)));
                ASSERT_FALSE(Array::get_context_flag_from_header(img.header(leaf)));
                ASSERT_EQ(Array::get_size_from_header(img.header(leaf)), column == 0 ? 2u : 3u);
                d.apply(img, leaf);
                Group group(BinaryData(img.bytes.data(), img.bytes.size()), false);
                TableRef t;
                try {
                    t = group.get_table(0);
                }
                catch (const InvalidDatabase&) {
                    continue;
                }
                // In the damaged leaf, the tree's first.
                const size_t row = 1;
                group.get_alloc().forget_damage();
                if (column == 2) {
                    BinaryData b = t->get_binary(2, row);
                    EXPECT_TRUE(b.size() == 0 || b.size() == 20);
                }
                else {
                    StringData s = t->get_string(column, row);
                    EXPECT_TRUE(column == 1 || !s.is_null());
                }
                EXPECT_TRUE(group.met_damage());
                group.get_alloc().forget_damage();
                if (column == 2)
                    EXPECT_THROW(Query(*t).contains(2, BinaryData("m", 1)).count(), InvalidDatabase);
                else
                    EXPECT_THROW(Query(*t).contains(column, "m").count(), InvalidDatabase);
                group.get_alloc().forget_damage();
                if (column == 2)
                    EXPECT_THROW(t->set_binary(2, row, BinaryData("changed", 7)), InvalidDatabase);
                else
                    EXPECT_THROW(t->set_string(column, row, "changed"), InvalidDatabase);
            }
        }
    }
}

// A reader reads a table; another session commits new roots for its columns,
// and the file is damaged on disk before the reader moves on: the root its
// accessors are refreshed from (not built anew) is of another kind than its
// column's. The advance, or each read after it, refuses or reads right or
// marked; none ends the process. The first column, which gives the table
// its rows, stays whole: a row count other than the log's is refused as a
// log that does not describe the snapshot.
TEST(DamagedFile, ARootOfAnotherKindMetWhereAnAdvanceRefreshesItsColumnRefusesOrMarks)
{
    test::TempDir dir;
    // The slots of the columns: the string column's index follows it.
    constexpr size_t ints = 1, strings = 2, index = 3, timestamps = 4, lists = 5;
    struct Damage {
        const char* what;
        size_t slot;
        char mask, set;
    } damages[] = {
        {"an integer root flagged as an inner node", ints, inner_bit | has_refs_bit, inner_bit | has_refs_bit},
        {"an integer root flagged as holding refs", ints, has_refs_bit, has_refs_bit},
        {"an integer root of no width type", ints, wtype_bits, char(Array::wtype_Ignore << 3)},
        {"a string root flagged as an inner node", strings, inner_bit | has_refs_bit, inner_bit | has_refs_bit},
        {"a string root flagged as a leaf of long strings", strings, has_refs_bit | context_bit,
         has_refs_bit | context_bit},
        {"a string root flagged as a leaf of medium strings", strings, has_refs_bit | context_bit, has_refs_bit},
        {"an index root flagged as no node of an index", index, context_bit, 0},
        {"an index root flagged as holding no refs", index, has_refs_bit, 0},
        {"an index root of byte-multiple width", index, wtype_bits, char(Array::wtype_Multiply << 3)},
        {"a timestamp top flagged as an inner node", timestamps, inner_bit, inner_bit},
        {"a link list root flagged as holding no refs", lists, has_refs_bit, 0},
    };
    for (const Damage& d : damages) {
        SCOPED_TRACE(d.what);
        std::string path = util::File::resolve("advance-" + std::to_string(&d - damages), dir.path());
        std::unique_ptr<Replication> writer_history = make_in_file_history(path);
        SharedGroup writer(*writer_history, SessionOptions(Durability::NoSync));
        auto fill = [&](int64_t base) {
            Group& group = writer.begin_write();
            TableRef t = group.get_or_add_table("t");
            if (t->get_column_count() == 0) {
                t->add_column(type_Int, "k");
                t->add_column(type_Int, "i");
                t->add_column(type_String, "s");
                t->add_search_index(2);
                t->add_column(type_Timestamp, "ts");
                t->add_column_link(type_LinkList, "links", *t);
                t->add_empty_row(10);
            }
            for (size_t r = 0; r < 10; ++r) {
                t->set_int(1, r, base + int64_t(r));
                t->set_string(2, r, "row " + std::to_string(base + int64_t(r)));
                t->set_timestamp(3, r, Timestamp(base + int64_t(r), 0));
                t->get_linklist_mutable(4, r)->add(size_t(base + int64_t(r)) % 10);
            }
            writer.commit();
        };
        fill(0);
        std::unique_ptr<Replication> reader_history = make_in_file_history(path);
        SharedGroup reader(*reader_history, SessionOptions(Durability::NoSync));
        Group& group = const_cast<Group&>(reader.begin_read());
        TableRef t = group.get_table("t");
        auto read_all = [&](int64_t base) {
            bool right = true;
            for (size_t r = 0; r < 10; ++r) {
                std::string name = "row " + std::to_string(base + int64_t(r));
                right &= t->get_int(1, r) == base + int64_t(r);
                right &= t->get_string(2, r) == name;
                right &= t->find_first_string(2, name) == r;
                right &= t->get_timestamp(3, r) == Timestamp(base + int64_t(r), 0);
                right &= t->get_linklist(4, r)->size() == 1;
            }
            right &= Query(*t).greater(1, int64_t(-1)).count() == 10;
            return right;
        };
        ASSERT_TRUE(read_all(0));
        fill(100);
        {
            RawImage img{read_file_bytes(path)};
            uint64_t root = img.slot(img.columns(0), d.slot);
            std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
            file.seekg(std::streamoff(root + 4));
            char flags = 0;
            file.read(&flags, 1);
            ASSERT_NE(char((flags & ~d.mask) | d.set), flags);
            flags = char((flags & ~d.mask) | d.set);
            file.seekp(std::streamoff(root + 4));
            file.write(&flags, 1);
        }
        try {
            reader.advance_read_transaction();
        }
        catch (const InvalidDatabase&) {
            continue;
        }
        catch (const _impl::TransactLogParser::BadTransactLog&) {
            continue;
        }
        ASSERT_TRUE(t->is_attached());
        try {
            bool right = read_all(100);
            EXPECT_TRUE(right || reader.met_damage());
        }
        catch (const InvalidDatabase&) {
        }
    }
}

// A reader moves on to a snapshot whose table disagrees with itself: one
// column counts other rows than the rest, or the table's top lacks its
// columns. That is the file's damage, not a log that fails to describe the
// snapshot: the advance refuses it naming the file, forgets it, and leaves
// the reader on its snapshot, reading as before; the next advance refuses
// again while the damage lasts and moves on once the snapshot reads whole.
TEST(DamagedFile, AnAdvanceToASnapshotThatDisagreesWithItselfRefusesAndLeavesTheReaderWhereItWas)
{
    test::TempDir dir;
    struct Damage {
        const char* what;
        std::function<void(RawImage&)> apply;
    } damages[] = {
        {"the first column counts fewer rows",
         [](RawImage& img) {
             char* root = img.header(img.slot(img.columns(0), 0));
             Array::set_header_size(Array::get_size_from_header(root) - 3, root);
         }},
        {"another column counts fewer rows",
         [](RawImage& img) {
             char* root = img.header(img.slot(img.columns(0), 1));
             Array::set_header_size(Array::get_size_from_header(root) - 3, root);
         }},
        {"the table's top lacks its columns",
         [](RawImage& img) { Array::set_header_size(1, img.header(img.table(0))); }},
    };
    // One case at a time, so that a failed assertion ends only its own.
    auto run = [&](const Damage& d) {
        std::string path = util::File::resolve("advance-self-" + std::to_string(&d - damages), dir.path());
        std::unique_ptr<Replication> writer_history = make_in_file_history(path);
        SharedGroup writer(*writer_history, SessionOptions(Durability::NoSync));
        auto fill = [&](int64_t base) {
            Group& group = writer.begin_write();
            TableRef t = group.get_or_add_table("t");
            TableRef u = group.get_or_add_table("u");
            if (t->get_column_count() == 0) {
                t->add_column(type_Int, "k");
                t->add_column(type_Int, "i");
                t->add_column(type_String, "s");
                t->add_empty_row(10);
                u->add_column(type_Int, "v");
                u->add_empty_row(4);
                for (size_t r = 0; r < 4; ++r)
                    u->set_int(0, r, int64_t(r) * 11);
            }
            for (size_t r = 0; r < 10; ++r) {
                t->set_int(0, r, base + int64_t(r));
                t->set_int(1, r, base - int64_t(r));
                t->set_string(2, r, "row " + std::to_string(base + int64_t(r)));
            }
            writer.commit();
        };
        fill(0);
        std::unique_ptr<Replication> reader_history = make_in_file_history(path);
        SharedGroup reader(*reader_history, SessionOptions(Durability::NoSync));
        Group& group = const_cast<Group&>(reader.begin_read());
        TableRef t = group.get_table("t");
        TableRef u = group.get_table("u");
        Row row(t.get(), 5);
        auto reads = [&](int64_t base) {
            bool right = t->size() == 10 && row.is_attached() && row.get_index() == 5;
            for (size_t r = 0; r < 10; ++r) {
                right &= t->get_int(0, r) == base + int64_t(r);
                right &= t->get_int(1, r) == base - int64_t(r);
                right &= t->get_string(2, r) == "row " + std::to_string(base + int64_t(r));
            }
            for (size_t r = 0; r < 4; ++r)
                right &= u->get_int(0, r) == int64_t(r) * 11;
            return right && !reader.met_damage();
        };
        ASSERT_TRUE(reads(0));
        fill(100);
        const std::string whole = read_file_bytes(path);
        RawImage img{whole};
        d.apply(img);
        auto put = [&](const std::string& bytes) {
            std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
            file.write(bytes.data(), std::streamsize(bytes.size()));
        };
        put(img.bytes);
        for (int attempt = 0; attempt < 2; ++attempt) {
            SCOPED_TRACE(attempt);
            try {
                reader.advance_read_transaction();
                ADD_FAILURE() << "the advance was not refused";
            }
            catch (const InvalidDatabase& e) {
                EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
            }
            ASSERT_EQ(reader.get_transact_stage(), SharedGroup::transact_Reading);
            ASSERT_TRUE(t->is_attached());
            EXPECT_TRUE(reads(0));
        }
        put(whole);
        reader.advance_read_transaction();
        EXPECT_TRUE(reads(100));
    };
    for (const Damage& d : damages) {
        SCOPED_TRACE(d.what);
        run(d);
    }
}

// The object store's refresh over such a snapshot sees the same refusal,
// and the handle reads on at its snapshot, its results with it, until a
// refresh finds the snapshot whole.
TEST(DamagedFile, TheObjectStoresRefreshToASnapshotThatDisagreesWithItselfRefusesAndReadsOn)
{
    test::TempDir dir;
    std::string path = dir.path("store");
    EXPECT_EQ(test::in_fresh_process([&]() -> std::string {
                  test::CoordinatorCacheReset reset;
                  Tessel::Config config;
                  config.path = path;
                  auto tessel = Tessel::get_shared_tessel(config);
                  tessel->begin_transaction();
                  TableRef t = tessel->read_group().add_table("t");
                  t->add_column(type_Int, "i");
                  t->add_column(type_String, "s");
                  t->add_empty_row(10);
                  for (size_t r = 0; r < 10; ++r) {
                      t->set_int(0, r, int64_t(r));
                      t->set_string(1, r, "row " + std::to_string(r));
                  }
                  tessel->commit_transaction();
                  size_t table_ndx = tessel->read_group().find_table("t");
                  Results rows(tessel, *tessel->read_group().get_table(table_ndx));
                  auto reads = [&](int64_t base) {
                      TableRef table = tessel->read_group().get_table(table_ndx);
                      bool right = rows.is_valid() && rows.size() == 10;
                      for (size_t r = 0; r < 10; ++r)
                          right &= table->get_int(0, r) == base + int64_t(r) &&
                                   table->get_string(1, r) == "row " + std::to_string(base + int64_t(r));
                      return right;
                  };
                  if (!reads(0))
                      return "the first snapshot does not read";
                  test::write_elsewhere(config, [&](Group& g) {
                      TableRef other = g.get_table(table_ndx);
                      for (size_t r = 0; r < 10; ++r) {
                          other->set_int(0, r, 100 + int64_t(r));
                          other->set_string(1, r, "row " + std::to_string(100 + r));
                      }
                  });
                  const std::string whole = read_file_bytes(path);
                  RawImage img{whole};
                  char* root = img.header(img.slot(img.columns(table_ndx), 1));
                  Array::set_header_size(Array::get_size_from_header(root) - 3, root);
                  auto put = [&](const std::string& bytes) {
                      std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
                      file.write(bytes.data(), std::streamsize(bytes.size()));
                  };
                  put(img.bytes);
                  try {
                      tessel->refresh();
                      return "the refresh was not refused";
                  }
                  catch (const InvalidDatabase& e) {
                      if (std::string(e.what()).find(path) == std::string::npos)
                          return std::string("the refusal does not name the file: ") + e.what();
                  }
                  if (!reads(0))
                      return "the handle no longer reads its snapshot";
                  put(whole);
                  tessel->refresh();
                  if (!reads(100))
                      return "the refresh did not move on once the snapshot read whole";
                  return "";
              }),
              "");
}

// What a notifier added over a damaged snapshot delivered: empty when its
// callback got the refusal naming the file, else what went wrong.
std::string notifier_refusal_fault(const std::shared_ptr<Tessel>& tessel, const char* table, const std::string& path)
{
    Results listened(tessel, *tessel->read_group().get_table(table));
    test::ChangeRecorder recorder;
    auto token = listened.add_notification_callback(recorder.callback());
    if (!test::run_until([&] { return recorder.error || !recorder.changes.empty(); }))
        return "the notifier delivered nothing";
    try {
        if (recorder.error)
            std::rethrow_exception(recorder.error);
        return "the notifier delivered changes over the damage";
    }
    catch (const InvalidDatabase& e) {
        if (std::string(e.what()).find(path) == std::string::npos)
            return std::string("the notifier's refusal does not name the file: ") + e.what();
    }
    catch (const std::exception& e) {
        return std::string("the notifier delivered another error: ") + e.what();
    }
    return {};
}

// A reader moves on to a snapshot damaged where the move would read it: a
// changed root or search index root of another kind or past the file's
// end, a changed timestamp's parts, and the changes of a schema change (a
// new column's root, a spec that disagrees with itself, a new table's top,
// a new link whose target lacks its backlink). Each is the file's damage,
// refused naming the file; the transaction goes on reading its snapshot,
// through the accessors it holds where the damage was seen before they
// moved, through ones built anew where only the move met it; and moves on
// once the snapshot reads whole. So for a session's advance and promotion,
// and for the object store's refresh, notifiers and write transaction.
TEST(DamagedFile, AnAdvanceMeetingDamageOfTheNewSnapshotRefusesAndTheReaderReadsOn)
{
    test::TempDir dir;
    enum class Change { values, new_column, new_table };
    // The slots of t's columns: the string column's index follows it. The
    // new column comes last; the new table, linking to u, is the third.
    constexpr size_t ints = 1, strings = 2, index = 3, timestamps = 4, lists = 5, subtables = 6, added = 7;
    auto flag = [](std::function<uint64_t(RawImage&)> node, char mask, char set) {
        return [=](RawImage& img) {
            char* h = img.header(node(img));
            h[4] = char((h[4] & ~mask) | set);
        };
    };
    auto root = [](size_t slot) { return [=](RawImage& img) { return img.slot(img.columns(0), slot); }; };
    auto past_end = [](std::function<uint64_t(RawImage&)> parent, size_t k) {
        return [=](RawImage& img) { img.set(parent(img), k, (img.bytes.size() + 4096) & ~uint64_t(7)); };
    };
    auto columns_of_t = [](RawImage& img) { return img.columns(0); };
    struct Damage {
        const char* what;
        Change change;
        std::function<void(RawImage&)> apply;
        // Seen before the accessors move, so that the caller's are kept.
        bool kept;
    } damages[] = {
        {"an integer root flagged as an inner node", Change::values,
         flag(root(ints), inner_bit | has_refs_bit, inner_bit | has_refs_bit), true},
        {"an integer root of no width type", Change::values,
         flag(root(ints), wtype_bits, char(Array::wtype_Ignore << 3)), true},
        {"an integer root past the file's end", Change::values, past_end(columns_of_t, ints), true},
        {"a string root flagged as an inner node", Change::values,
         flag(root(strings), inner_bit | has_refs_bit, inner_bit | has_refs_bit), true},
        {"an index root flagged as no node of an index", Change::values, flag(root(index), context_bit, 0), true},
        {"an index root past the file's end", Change::values, past_end(columns_of_t, index), true},
        {"a timestamp's seconds past the file's end", Change::values, past_end(root(timestamps), 0), true},
        {"a link list root flagged as holding no refs", Change::values, flag(root(lists), has_refs_bit, 0), true},
        {"a new table's link naming a target without its backlink", Change::new_table,
         [](RawImage& img) {
             // The link's target, its spec's one subspec entry, tagged: u
             // (3) becomes t (1), whatever the entry's width.
             uint64_t subspecs = img.slot(img.spec(2), 3);
             ASSERT_EQ(img.slot(subspecs, 0), 3u);
             img.bytes[subspecs + 8] &= ~char(2);
         },
         false},
        {"a new column's root flagged as holding refs", Change::new_column,
         flag(root(added), has_refs_bit, has_refs_bit), true},
        {"a new column's root past the file's end", Change::new_column, past_end(columns_of_t, added), true},
        {"a new column's spec short of a type", Change::new_column,
         [](RawImage& img) {
             char* types = img.header(img.slot(img.spec(0), 0));
             Array::set_header_size(Array::get_size_from_header(types) - 1, types);
         },
         true},
        {"a new table's top short of its columns", Change::new_table,
         [](RawImage& img) { Array::set_header_size(1, img.header(img.table(2))); }, true},
        {"a new table's link root flagged as holding refs", Change::new_table,
         flag([](RawImage& img) { return img.slot(img.columns(2), 0); }, has_refs_bit, has_refs_bit), true},
    };
    enum class Reader { advance, promote, store, store_write };
    auto run = [&](const Damage& d, Reader mode) -> std::string {
        test::CoordinatorCacheReset reset;
        std::string path = dir.path("advance-damage-" + std::to_string(&d - damages) + "-" +
                                    std::to_string(int(mode)));
        // The object store's sessions keep the file durable; so must any other.
        bool store = mode == Reader::store || mode == Reader::store_write;
        Durability durability = store ? Durability::Full : Durability::NoSync;
        std::unique_ptr<Replication> writer_history = make_in_file_history(path);
        SharedGroup writer(*writer_history, SessionOptions(durability));
        auto fill = [&](int64_t base, Change change) {
            Group& group = writer.begin_write();
            TableRef t = group.get_or_add_table("t");
            TableRef u = group.get_or_add_table("u");
            if (t->get_column_count() == 0) {
                t->add_column(type_Int, "k");
                t->add_column(type_Int, "i");
                t->add_column(type_String, "s");
                t->add_search_index(2);
                t->add_column(type_Timestamp, "ts");
                t->add_column_link(type_LinkList, "links", *u);
                DescriptorRef sub;
                t->add_column(type_Table, "sub", false, &sub);
                sub->add_column(type_Int, "x");
                t->add_empty_row(10);
                u->add_column(type_Int, "v");
                u->add_empty_row(4);
                t->get_subtable(subtables - 1, 0)->add_empty_row(2);
            }
            for (size_t r = 0; r < 10; ++r) {
                t->set_int(1, r, base + int64_t(r));
                t->set_string(2, r, "row " + std::to_string(base + int64_t(r)));
                t->set_timestamp(3, r, Timestamp(base + int64_t(r), 0));
                t->get_linklist_mutable(4, r)->add(size_t(r % 4));
            }
            t->get_subtable(subtables - 1, 0)->set_int(0, 1, base);
            if (change == Change::new_column) {
                t->add_column(type_Int, "n");
                for (size_t r = 0; r < 10; ++r)
                    t->set_int(added - 1, r, int64_t(r));
            }
            if (change == Change::new_table) {
                TableRef w = group.add_table("w");
                w->add_column_link(type_Link, "to", *u);
                w->add_empty_row(3);
                w->set_link(0, 1, 2);
            }
            writer.commit();
        };
        fill(0, Change::values);
        // What the reader reads of its snapshot, through the accessors it
        // holds, or ones built anew once those are detached.
        auto reads = [](Group& group, int64_t base, size_t links) {
            TableRef t = group.get_table("t");
            bool right = t && t->size() == 10 && group.get_table("u")->size() == 4;
            for (size_t r = 0; right && r < 10; ++r) {
                right &= t->get_int(1, r) == base + int64_t(r);
                right &= t->get_string(2, r) == "row " + std::to_string(base + int64_t(r));
                right &= t->find_first_string(2, "row " + std::to_string(base + int64_t(r))) == r;
                right &= t->get_timestamp(3, r) == Timestamp(base + int64_t(r), 0);
                right &= t->get_linklist(4, r)->size() == links;
            }
            return right && t->get_subtable(5, 0)->get_int(0, 1) == base;
        };
        std::string failure;
        auto expect = [&](bool holds, const std::string& what) {
            if (!holds && failure.empty())
                failure = what;
        };
        auto refused = [&](const std::function<void()>& move) {
            try {
                move();
                expect(false, "the move was not refused");
            }
            catch (const InvalidDatabase& e) {
                expect(std::string(e.what()).find(path) != std::string::npos,
                       std::string("the refusal does not name the file: ") + e.what());
            }
        };
        auto damage = [&](const std::function<void()>& moves) {
            fill(100, d.change);
            const std::string whole = read_file_bytes(path);
            RawImage img{whole};
            d.apply(img);
            auto put = [&](const std::string& bytes) {
                std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
                file.write(bytes.data(), std::streamsize(bytes.size()));
            };
            put(img.bytes);
            moves();
            put(whole);
        };
        if (store) {
            Tessel::Config config;
            config.path = path;
            auto tessel = Tessel::get_shared_tessel(config);
            Results rows(tessel, *tessel->read_group().get_table("t"));
            TableRef sub = tessel->read_group().get_table("t")->get_subtable(5, 0);
            expect(reads(tessel->read_group(), 0, 1) && rows.size() == 10, "the first snapshot does not read");
            damage([&] {
                for (int attempt = 0; attempt < 2; ++attempt) {
                    refused([&] {
                        if (mode == Reader::store_write)
                            tessel->begin_transaction();
                        else
                            tessel->refresh();
                    });
                    expect(!tessel->is_in_transaction(), "the handle was left writing");
                    expect(reads(tessel->read_group(), 0, 1), "the handle no longer reads its snapshot");
                    if (d.kept)
                        expect(rows.is_valid() && rows.size() == 10, "the results were lost");
                }
                // A notifier's first run moves its helper session to the
                // damaged snapshot: its callback gets the refusal.
                std::string fault = notifier_refusal_fault(tessel, "t", path);
                expect(fault.empty(), fault);
            });
            if (mode == Reader::store_write) {
                tessel->begin_transaction();
                tessel->cancel_transaction();
            }
            else {
                tessel->refresh();
            }
            expect(reads(tessel->read_group(), 100, 2), "the handle did not move on once the snapshot read whole");
            return failure;
        }
        std::unique_ptr<Replication> reader_history = make_in_file_history(path);
        SharedGroup reader(*reader_history, SessionOptions(Durability::NoSync));
        Group& group = const_cast<Group&>(reader.begin_read());
        TableRef t = group.get_table("t");
        Row row(t.get(), 5);
        TableRef sub = t->get_subtable(5, 0);
        expect(reads(group, 0, 1), "the first snapshot does not read");
        damage([&] {
            for (int attempt = 0; attempt < 2; ++attempt) {
                refused([&] {
                    if (mode == Reader::promote)
                        reader.promote_read_to_write();
                    else
                        reader.advance_read_transaction();
                });
                expect(reader.get_transact_stage() == SharedGroup::transact_Reading, "the transaction ended");
                if (reader.get_transact_stage() != SharedGroup::transact_Reading)
                    return;
                expect(!d.kept || (t->is_attached() && row.is_attached() && row.get_index() == 5 && t->get_int(1, 5) == 5),
                       "the held accessors were lost");
                expect(reads(group, 0, 1) && !reader.met_damage(), "the reader no longer reads its snapshot");
            }
        });
        if (reader.get_transact_stage() != SharedGroup::transact_Reading)
            return failure;
        if (mode == Reader::promote) {
            reader.promote_read_to_write();
            reader.rollback_and_continue_as_read();
        }
        else {
            reader.advance_read_transaction();
        }
        expect(reads(group, 100, 2), "the reader did not move on once the snapshot read whole");
        return failure;
    };
    for (const Damage& d : damages) {
        for (Reader mode : {Reader::advance, Reader::promote, Reader::store, Reader::store_write}) {
            SCOPED_TRACE(std::string(d.what) + (mode == Reader::advance   ? ", advance"
                                                : mode == Reader::promote ? ", promotion"
                                                : mode == Reader::store   ? ", object store refresh"
                                                                          : ", object store write"));
            EXPECT_EQ(test::in_fresh_process([&] { return run(d, mode); }), "");
        }
    }
}

// A reader moves on to a snapshot that counts other rows in a table than
// the log of the commits that made it leaves there, where the snapshot
// holds nothing to compare the count with: a table of one column, a
// subtable the reader holds, a table of one link list column. The log
// lives in the same file as the snapshot, so the two disagreeing is that
// file's damage: refused naming the file, the caller's accessors detached,
// the group on its snapshot, and tables got from it again read on; the
// next move refuses again, and moves on once the snapshot reads whole. So
// for a session's advance and promotion, and for the object store's
// refresh, notifiers and write transaction.
TEST(DamagedFile, AnAdvanceToASnapshotThatDisagreesWithItsLogRefusesAndTheReaderReadsOn)
{
    test::TempDir dir;
    // The tables, in the order they are added: a table of one integer
    // column; a table whose second column holds subtables of one column;
    // the target of the links; a table of one link list column.
    constexpr size_t one = 0, parent = 1, links = 3;
    auto fewer_rows = [](std::function<uint64_t(RawImage&)> node, size_t by) {
        return [=](RawImage& img) {
            char* h = img.header(node(img));
            ASSERT_FALSE(Array::get_is_inner_bptree_node_from_header(h));
            ASSERT_GT(Array::get_size_from_header(h), by);
            Array::set_header_size(Array::get_size_from_header(h) - by, h);
        };
    };
    struct Damage {
        const char* what;
        std::function<void(RawImage&)> apply;
        // The table a notifier's results are of, whose run meets the
        // damage; none where only a held subtable's accessor can.
        const char* listened;
    } damages[] = {
        {"a one-column table's column counts fewer rows",
         fewer_rows([=](RawImage& img) { return img.slot(img.columns(one), 0); }, 3), "one"},
        {"a held subtable's column counts fewer rows",
         fewer_rows(
             [=](RawImage& img) {
                 // The first row's subtable: its columns, then its one root.
                 uint64_t subtables = img.slot(img.columns(parent), 1);
                 return img.slot(img.slot(subtables, 0), 0);
             },
             1),
         nullptr},
        {"a link list table's column counts fewer rows",
         fewer_rows([=](RawImage& img) { return img.slot(img.columns(links), 0); }, 3), "links"},
    };
    enum class Reader { advance, promote, store, store_write };
    auto run = [&](const Damage& d, Reader mode) -> std::string {
        test::CoordinatorCacheReset reset;
        std::string path =
            dir.path("advance-log-" + std::to_string(&d - damages) + "-" + std::to_string(int(mode)));
        bool store = mode == Reader::store || mode == Reader::store_write;
        Durability durability = store ? Durability::Full : Durability::NoSync;
        std::unique_ptr<Replication> writer_history = make_in_file_history(path);
        SharedGroup writer(*writer_history, SessionOptions(durability));
        auto fill = [&](int64_t base) {
            Group& group = writer.begin_write();
            TableRef o = group.get_or_add_table("one");
            TableRef t = group.get_or_add_table("t");
            TableRef u = group.get_or_add_table("u");
            TableRef l = group.get_or_add_table("links");
            if (o->get_column_count() == 0) {
                o->add_column(type_Int, "v");
                o->add_empty_row(10);
                t->add_column(type_Int, "k");
                DescriptorRef sub;
                t->add_column(type_Table, "sub", false, &sub);
                sub->add_column(type_Int, "x");
                t->add_empty_row(10);
                t->get_subtable(1, 0)->add_empty_row(2);
                u->add_column(type_Int, "v");
                u->add_empty_row(4);
                l->add_column_link(type_LinkList, "to", *u);
                l->add_empty_row(10);
            }
            for (size_t r = 0; r < 10; ++r) {
                o->set_int(0, r, base + int64_t(r));
                l->get_linklist_mutable(0, r)->add(r % 4);
            }
            t->get_subtable(1, 0)->set_int(0, 1, base);
            writer.commit();
        };
        fill(0);
        auto reads = [](Group& group, int64_t base, size_t links_per_row) {
            TableRef o = group.get_table("one");
            TableRef t = group.get_table("t");
            TableRef l = group.get_table("links");
            bool right = o && t && l && o->size() == 10 && t->size() == 10 && l->size() == 10 &&
                         group.get_table("u")->size() == 4;
            for (size_t r = 0; right && r < 10; ++r) {
                right &= o->get_int(0, r) == base + int64_t(r);
                right &= l->get_linklist(0, r)->size() == links_per_row;
            }
            if (!right)
                return false;
            TableRef sub = t->get_subtable(1, 0);
            return sub->size() == 2 && sub->get_int(0, 1) == base;
        };
        std::string failure;
        auto expect = [&](bool holds, const std::string& what) {
            if (!holds && failure.empty())
                failure = what;
        };
        auto refused = [&](const std::function<void()>& move) {
            try {
                move();
                expect(false, "the move was not refused");
            }
            catch (const InvalidDatabase& e) {
                expect(std::string(e.what()).find(path) != std::string::npos,
                       std::string("the refusal does not name the file: ") + e.what());
            }
            catch (const std::exception& e) {
                expect(false, std::string("the move was refused otherwise: ") + e.what());
            }
        };
        auto damage = [&](const std::function<void()>& moves) {
            fill(100);
            const std::string whole = read_file_bytes(path);
            RawImage img{whole};
            d.apply(img);
            auto put = [&](const std::string& bytes) {
                std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
                file.write(bytes.data(), std::streamsize(bytes.size()));
            };
            put(img.bytes);
            moves();
            put(whole);
        };
        // What the caller held: detached, or still reading its snapshot,
        // never the new one's rows under the old count.
        struct Held {
            TableRef o, sub;
            Row row;
            ConstLinkViewRef list;
        };
        auto hold = [](Group& group) {
            TableRef o = group.get_table("one");
            return Held{o, group.get_table("t")->get_subtable(1, 0), Row(o.get(), 5),
                        group.get_table("links")->get_linklist(0, 5)};
        };
        auto held_read_their_snapshot = [](const Held& h) {
            return (!h.o->is_attached() || (h.o->size() == 10 && h.o->get_int(0, 7) == 7)) &&
                   (!h.sub->is_attached() || (h.sub->size() == 2 && h.sub->get_int(0, 1) == 0)) &&
                   (!h.row.is_attached() || h.row.get_index() == 5) &&
                   (!h.list->is_attached() || h.list->size() == 1);
        };
        if (store) {
            Tessel::Config config;
            config.path = path;
            auto tessel = Tessel::get_shared_tessel(config);
            expect(reads(tessel->read_group(), 0, 1), "the first snapshot does not read");
            damage([&] {
                for (int attempt = 0; attempt < 2; ++attempt) {
                    Held held = hold(tessel->read_group());
                    refused([&] {
                        if (mode == Reader::store_write)
                            tessel->begin_transaction();
                        else
                            tessel->refresh();
                    });
                    expect(!tessel->is_in_transaction(), "the handle was left writing");
                    expect(held_read_their_snapshot(held), "a held accessor reads other than its snapshot");
                    expect(reads(tessel->read_group(), 0, 1), "the handle no longer reads its snapshot");
                }
                if (!d.listened)
                    return;
                std::string fault = notifier_refusal_fault(tessel, d.listened, path);
                expect(fault.empty(), fault);
            });
            if (mode == Reader::store_write) {
                tessel->begin_transaction();
                tessel->cancel_transaction();
            }
            else {
                tessel->refresh();
            }
            expect(reads(tessel->read_group(), 100, 2), "the handle did not move on once the snapshot read whole");
            return failure;
        }
        std::unique_ptr<Replication> reader_history = make_in_file_history(path);
        SharedGroup reader(*reader_history, SessionOptions(Durability::NoSync));
        Group& group = const_cast<Group&>(reader.begin_read());
        expect(reads(group, 0, 1), "the first snapshot does not read");
        damage([&] {
            for (int attempt = 0; attempt < 2; ++attempt) {
                // Got again after a refusal, as a caller reading on does.
                Held held = hold(group);
                refused([&] {
                    if (mode == Reader::promote)
                        reader.promote_read_to_write();
                    else
                        reader.advance_read_transaction();
                });
                expect(reader.get_transact_stage() == SharedGroup::transact_Reading, "the transaction ended");
                if (reader.get_transact_stage() != SharedGroup::transact_Reading)
                    return;
                expect(held_read_their_snapshot(held), "a held accessor reads other than its snapshot");
                expect(reads(group, 0, 1) && !reader.met_damage(), "the reader no longer reads its snapshot");
            }
        });
        if (reader.get_transact_stage() != SharedGroup::transact_Reading)
            return failure;
        if (mode == Reader::promote) {
            reader.promote_read_to_write();
            reader.rollback_and_continue_as_read();
        }
        else {
            reader.advance_read_transaction();
        }
        expect(reads(group, 100, 2), "the reader did not move on once the snapshot read whole");
        return failure;
    };
    for (const Damage& d : damages) {
        for (Reader mode : {Reader::advance, Reader::promote, Reader::store, Reader::store_write}) {
            SCOPED_TRACE(std::string(d.what) + (mode == Reader::advance   ? ", advance"
                                                : mode == Reader::promote ? ", promotion"
                                                : mode == Reader::store   ? ", object store refresh"
                                                                          : ", object store write"));
            EXPECT_EQ(test::in_fresh_process([&] { return run(d, mode); }), "");
        }
    }
}

// The pool of a mixed column's strings and binaries of another kind than a
// tree of binary values: refused where the column's accessor is built, or
// read right or marked, never taken for a node of its kind.
TEST(DamagedFile, AMixedColumnsPoolOfAnotherKindRefusesOrReadsRightOrMarked)
{
    test::TempDir dir;
    std::string path = util::File::resolve("mixed", dir.path());
    {
        Group group;
        TableRef t = group.add_table("t");
        t->add_column(type_Mixed, "m");
        t->add_empty_row(9);
        test::fill_mixed_cells(*t, 0);
        group.write_to_path(path);
    }
    const std::string base = read_file_bytes(path);
    Group base_group(BinaryData(base.data(), base.size()), false);
    TableRef want = base_group.get_table(0);
    struct Damage {
        const char* what;
        std::function<void(RawImage&, uint64_t pool)> apply;
    } damages[] = {
        {"flagged as an inner node", [](RawImage& img, uint64_t pool) { set_kind(img, pool, inner_bit, inner_bit); }},
        {"flagged as holding no refs", [](RawImage& img, uint64_t pool) { set_kind(img, pool, has_refs_bit, 0); }},
        {"of no width type", [](RawImage& img, uint64_t pool) { set_wtype(img, pool, Array::wtype_Ignore); }},
        {"flagged as a leaf of small values",
         [](RawImage& img, uint64_t pool) { set_kind(img, pool, context_bit, 0); }},
        {"past the committed part",
         [](RawImage& img, uint64_t) { img.set(img.slot(img.columns(0), 0), 2, past_committed(img)); }},
    };
    for (const Damage& d : damages) {
        SCOPED_TRACE(d.what);
        RawImage img{base};
        uint64_t top = img.slot(img.columns(0), 0);
        ASSERT_EQ(Array::get_size_from_header(img.header(top)), 3u);
        uint64_t pool = img.slot(top, 2);
        // The long string makes it a leaf of big values.
        ASSERT_TRUE(Array::get_context_flag_from_header(img.header(pool)));
        d.apply(img, pool);
        Group group(BinaryData(img.bytes.data(), img.bytes.size()), false);
        TableRef t;
        try {
            t = group.get_table(0);
        }
        catch (const InvalidDatabase&) {
            continue;
        }
        for (size_t r = 0; r < 9; ++r) {
            SCOPED_TRACE(r);
            group.get_alloc().forget_damage();
            bool right = t->get_mixed(0, r) == want->get_mixed(0, r);
            EXPECT_TRUE(right || group.met_damage());
        }
    }
}

namespace {

// A table "t" of one string column, of `rows` rows whose values are `size`
// bytes long (short leaves below 16, medium ones below 64): the value of row
// r is its letter repeated.
std::string make_string_file(const std::string& dir, size_t rows, size_t size, bool nullable)
{
    std::string path = util::File::resolve(
        "strings-" + std::to_string(rows) + "-" + std::to_string(size) + (nullable ? "-nullable" : ""), dir);
    Group group;
    TableRef t = group.add_table("t");
    t->add_column(type_String, "s", nullable);
    t->add_empty_row(rows);
    for (size_t r = 0; r < rows; ++r)
        t->set_string(0, r, std::string(size, char('a' + r % 26)));
    util::File::try_remove(path);
    group.write_to_path(path);
    return read_file_bytes(path);
}

} // namespace

// A value damaged inside a short or a medium leaf: every read that may not
// throw hands out the empty string in a column without nulls, never a null,
// or null in a nullable one, and marks; the queries that read it, and the
// searches for the value the damage leaves, refuse. A search for nulls read
// past the slot, and one for the value that lost its zero byte ended the
// process. In a root leaf and in a leaf below an inner node.
TEST(DamagedFile, AValueDamagedInsideAStringLeafReadsEmptyOrNullMarkedAndSearchesRefuse)
{
    test::TempDir dir;
    struct Leaf {
        const char* what;
        size_t size;
        std::function<void(RawImage&, uint64_t leaf)> damage;
        // A value a search meets the damage for, or none.
        const char* needle;
    } leaves[] = {
        // Row 1's count byte says more unused bytes than its slot has. A
        // search for row 2's value passes over it.
        {"a short leaf's count byte past its slot", 7,
         [](RawImage& img, uint64_t leaf) {
             ASSERT_EQ(Array::get_width_from_header(img.header(leaf)), 8u);
             img.header(leaf)[8 + 2 * 8 - 1] = char(0x7F);
         },
         "ccccccc"},
        // Row 1's count byte one more: its first six bytes, without a zero.
        {"a short leaf's value without its zero byte", 7,
         [](RawImage& img, uint64_t leaf) { img.header(leaf)[8 + 2 * 8 - 1] = 1; }, "bbbbbb"},
        // Row 1's end offset is row 0's: a value without its zero byte.
        {"a medium leaf's offsets", 30,
         [](RawImage& img, uint64_t leaf) {
             uint64_t offsets = img.slot(leaf, 0);
             set_element(img.bytes, offsets, 1, img.slot(offsets, 0));
         },
         "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"},
    };
    for (auto [rows, nullable] : {std::pair{3, false}, {1200, false}, {3, true}, {1200, true}}) {
        for (const Leaf& l : leaves) {
            SCOPED_TRACE(std::string(l.what) + ", " + std::to_string(rows) + " rows" +
                         (nullable ? ", nullable" : ""));
            RawImage img{make_string_file(dir.path(), rows, l.size, nullable)};
            uint64_t leaf = img.slot(img.columns(0), 0);
            if (Array::get_is_inner_bptree_node_from_header(img.header(leaf)))
                leaf = img.slot(leaf, 1);
            l.damage(img, leaf);
            Group group(BinaryData(img.bytes.data(), img.bytes.size()), false);
            auto t = [](Group& g) { return g.get_table(0); };
            auto empty = [nullable = nullable](StringData s) {
                return nullable ? s.is_null() : !s.is_null() && s.size() == 0;
            };
            std::vector<DamagedRead> reads = {
                {"the table's read", false, [=](Group& g) { return empty(t(g)->get_string(0, 1)); }},
                {"the column's read", false,
                 [=](Group& g) {
                     auto& column = static_cast<const StringColumn&>(t(g)->get_column_base(0));
                     return empty(column.get(1)) && column.is_null(1) == nullable;
                 }},
                {"count of a string it contains", true,
                 [=](Group& g) { return Query(*t(g)).contains(0, "b").count() == 0; }},
                {"a sort", true,
                 [=](Group& g) {
                     ViewDescriptorChain sorted;
                     sorted.append_sort(SortDescriptor(*t(g), {{0}}, {true}));
                     return Query(*t(g)).find_all(sorted).size() == 0;
                 }},
            };
            if (l.needle) {
                std::string needle = l.needle;
                reads.push_back({"count of the value", true,
                                 [=](Group& g) { return Query(*t(g)).equal(0, needle).count() == 0; }});
                reads.push_back({"find_first of the value", true,
                                 [=](Group& g) { return t(g)->find_first_string(0, needle) == npos; }});
            }
            // A column without nulls holds none to count, and reads nothing
            // to say so.
            if (nullable) {
                reads.push_back({"count of nulls", true,
                                 [=](Group& g) { return Query(*t(g)).equal(0, StringData()).count() == 1; }});
            }
            expect_refused_or_marked(group, reads);
        }
    }
}

// A short leaf's slot whose count byte says more than the slot holds, or
// whose value lost its zero byte, reads as null, or empty where no null
// belongs, marked; so every search that passes it, for a value, for the
// empty string or for null, refuses, in a root leaf, below an inner node
// and in an enumeration's list of strings. A search that stops before it
// reads right. Searches for a value or for the empty string passed over it
// as holding neither, and counted the empty strings of a column without
// nulls one short; a value without its zero byte was told only by a search
// whose needle matched its bytes.
TEST(DamagedFile, ASearchPassingAShortSlotThatCountsMoreThanItHoldsRefuses)
{
    test::TempDir dir;
    auto t = [](Group& g) { return g.get_table(0); };
    for (auto [rows, nullable] : {std::pair{3, false}, {1200, false}, {3, true}, {1200, true}}) {
        const std::string base = make_string_file(dir.path(), rows, 7, nullable);
        // Past the slot; or 1, 4, 7: a value of 6, 3 or 0 of its bytes,
        // none of them zero.
        for (int count_byte : {9, 0x80, 0xFF, 1, 4, 7}) {
            SCOPED_TRACE(std::to_string(rows) + " rows" + (nullable ? ", nullable" : "") + ", count byte " +
                         std::to_string(count_byte));
            RawImage img{base};
            uint64_t leaf = img.slot(img.columns(0), 0);
            if (Array::get_is_inner_bptree_node_from_header(img.header(leaf)))
                leaf = img.slot(leaf, 1);
            ASSERT_EQ(Array::get_width_from_header(img.header(leaf)), 8u);
            // Row 1, once "bbbbbbb"; row 0 holds "aaaaaaa" and row 2 "ccccccc".
            img.header(leaf)[8 + 2 * 8 - 1] = char(count_byte);
            Group group(BinaryData(img.bytes.data(), img.bytes.size()), false);
            const size_t c_rows = (rows + 23) / 26;
            std::vector<DamagedRead> reads = {
                {"count of a value after it", true,
                 [=](Group& g) { return Query(*t(g)).equal(0, "ccccccc").count() == c_rows; }},
                {"find_all of a value after it", true,
                 [=](Group& g) { return Query(*t(g)).equal(0, "ccccccc").find_all().size() == c_rows; }},
                {"the table's find_first of a value after it", true,
                 [=](Group& g) { return t(g)->find_first_string(0, "ccccccc") == 2; }},
                {"count of a value nowhere", true,
                 [=](Group& g) { return Query(*t(g)).equal(0, "zzz").count() == 0; }},
                {"count of the empty string", true,
                 [=](Group& g) { return Query(*t(g)).equal(0, "").count() == (nullable ? 0 : 1); }},
                {"find_all of the empty string", true,
                 [=](Group& g) { return Query(*t(g)).equal(0, "").find_all().size() == (nullable ? 0 : 1); }},
                {"the table's find_first of the empty string", true,
                 [=](Group& g) { return t(g)->find_first_string(0, "") == (nullable ? npos : 1); }},
            };
            if (nullable) {
                reads.push_back({"count of nulls", true,
                                 [=](Group& g) { return Query(*t(g)).equal(0, StringData()).count() == 1; }});
            }
            expect_refused_or_marked(group, reads);
            group.get_alloc().forget_damage();
            EXPECT_EQ(t(group)->find_first_string(0, "aaaaaaa"), 0u);
            EXPECT_EQ(Query(*t(group)).equal(0, "aaaaaaa").find(), 0u);
            EXPECT_FALSE(group.met_damage());
        }
    }
    // The list holds "", red, green, blue, cyan, black: the search for a key
    // passes green's slot on its way to blue.
    for (bool nullable : {false, true}) {
        const std::string base = make_enumeration_file(dir.path(), nullable);
        // Green's count byte set high, or its zero byte overwritten.
        for (size_t at : {3 * 8 - 1, 2 * 8 + 5}) {
            SCOPED_TRACE(std::string(nullable ? "an enumeration's list, nullable" : "an enumeration's list") +
                         ", byte " + std::to_string(at));
            RawImage img{base};
            uint64_t list = img.slot(img.slot(img.spec(0), 4), 0);
            ASSERT_EQ(Array::get_width_from_header(img.header(list)), 8u);
            img.header(list)[8 + at] = char(0x80);
            Group group(BinaryData(img.bytes.data(), img.bytes.size()), false);
            expect_refused_or_marked(group, {
                {"the table's find_first of a string after it", true,
                 [=](Group& g) { return t(g)->find_first_string(0, "blue") == 2; }},
                {"count of a string after it", true,
                 [=](Group& g) { return Query(*t(g)).equal(0, "blue").count() == 6; }},
                {"count of a string nowhere", true,
                 [=](Group& g) { return Query(*t(g)).equal(0, "white").count() == 0; }},
            });
            group.get_alloc().forget_damage();
            EXPECT_EQ(t(group)->find_first_string(0, "red"), 0u);
            EXPECT_FALSE(group.met_damage());
        }
    }
}

namespace {

// The value of row r of the indexed file: rows 0-199 pair up on 100 keys
// whose values part at the fifth byte (a sub-index per key), rows 200-299
// each have a key of their own, and rows 300-303 share one value (a list
// of rows).
std::string indexed_value(size_t r)
{
    char buffer[16];
    if (r < 200)
        std::snprintf(buffer, sizeof buffer, "k%03zu-%zu", r / 2, r % 2);
    else if (r < 300)
        std::snprintf(buffer, sizeof buffer, "s%03zu", r - 200);
    else
        std::snprintf(buffer, sizeof buffer, "same");
    return buffer;
}
constexpr size_t indexed_rows = 304;

// A table "t" of one indexed string column of the values, whose index
// nodes hold at most four keys.
std::string make_indexed_file(const std::string& dir, const std::vector<std::string>& values)
{
    std::string path = util::File::resolve("indexed", dir);
    StringIndex::NodeSizeScope small_nodes(4);
    Group group;
    TableRef t = group.add_table("t");
    t->add_column(type_String, "s");
    t->add_empty_row(values.size());
    for (size_t r = 0; r < values.size(); ++r)
        t->set_string(0, r, values[r]);
    t->add_search_index(0);
    group.write_to_path(path);
    return read_file_bytes(path);
}

// The values of indexed_value: an index four levels deep, root to leaves.
std::vector<std::string> indexed_values()
{
    std::vector<std::string> values;
    for (size_t r = 0; r < indexed_rows; ++r)
        values.push_back(indexed_value(r));
    return values;
}

} // namespace

// An index node whose inner-node flag is flipped fits the index's role
// either way: a leaf read as an inner node, an inner node read as a leaf.
// Every lookup through it reads right or refuses, and so does every change
// that passes through it, where lookups missed rows without a word and
// changes wrote a wrong index.
TEST(DamagedFile, AnIndexNodeWhoseInnerFlagIsFlippedReadsRightOrRefuses)
{
    const std::vector<std::string> indexed = indexed_values();
    // Filed last, AAAA is the first key: the first leaf and the inner node
    // above it hold it alone, and its rows begin with AAAA twice, and then
    // with ~~~~.
    std::vector<std::string> one_key_first;
    for (size_t i = 0; i < 13; ++i) {
        char buffer[8];
        std::snprintf(buffer, sizeof buffer, "a%03zu", i);
        one_key_first.push_back(buffer);
    }
    one_key_first.push_back("AAAAAAAA");
    one_key_first.push_back("AAAA~~~~");
    auto index_root = [](RawImage& img) { return img.slot(img.columns(0), 1); };
    auto inner = [](RawImage& img, uint64_t node) { return Array::get_is_inner_bptree_node_from_header(img.header(node)); };
    struct Damage {
        const char* what;
        // The node to flip, and a row whose lookup and change pass through it.
        std::function<uint64_t(RawImage&)> node;
        size_t row;
        const std::vector<std::string>* values = nullptr; // the indexed values if none
    } damages[] = {
        {"the root, read as a leaf", [&](RawImage& img) { return index_root(img); }, 0},
        {"an inner node below the root, read as a leaf",
         [&](RawImage& img) {
             uint64_t node = img.slot(index_root(img), 1);
             EXPECT_TRUE(inner(img, node));
             return node;
         },
         0},
        {"the last inner node above leaves, read as a leaf",
         [&](RawImage& img) {
             uint64_t node = index_root(img);
             while (inner(img, img.slot(node, Array::get_size_from_header(img.header(node)) - 1)))
                 node = img.slot(node, Array::get_size_from_header(img.header(node)) - 1);
             return node;
         },
         indexed_rows - 1},
        {"the first leaf, its keys' rows in sub-indexes, read as an inner node",
         [&](RawImage& img) {
             uint64_t node = index_root(img);
             while (inner(img, node))
                 node = img.slot(node, 1);
             EXPECT_EQ(img.slot(node, 1) % 2, 0u);
             return node;
         },
         0},
        {"a sub-index of two rows, read as an inner node",
         [&](RawImage& img) {
             uint64_t node = index_root(img);
             while (inner(img, node))
                 node = img.slot(node, 1);
             return img.slot(node, 1);
         },
         1},
        // Taken for the sub-index of AAAA, that inner node ends on AAAA, and
        // its first row has AAAA 4 bytes on too: only its last row tells.
        {"the root above an inner node of one key, its rows' first 4 bytes repeated, read as a leaf",
         [&](RawImage& img) {
             uint64_t root = index_root(img);
             uint64_t first = img.slot(root, 1);
             EXPECT_TRUE(inner(img, first));
             EXPECT_EQ(Array::get_size_from_header(img.header(first)), 2u);
             EXPECT_EQ(Array::get_size_from_header(img.header(img.slot(first, 1))), 2u);
             return root;
         },
         14, &one_key_first},
    };
    for (const Damage& d : damages) {
        SCOPED_TRACE(d.what);
        const std::vector<std::string>& values = d.values ? *d.values : indexed;
        test::TempDir dir;
        const std::string base = make_indexed_file(dir.path(), values);
        Group intact(BinaryData(base.data(), base.size()), false);
        TableRef want = intact.get_table(0);
        RawImage img{base};
        uint64_t node = d.node(img);
        set_kind(img, node, inner_bit, inner(img, node) ? 0 : inner_bit);
        Group group(BinaryData(img.bytes.data(), img.bytes.size()), false);
        TableRef t = group.get_table(0);
        size_t refused = 0;
        auto read_right_or_refused = [&](const char* what, auto read, auto right) {
            group.get_alloc().forget_damage();
            try {
                EXPECT_EQ(read(), right()) << what;
            }
            catch (const InvalidDatabase&) {
                ++refused;
            }
        };
        for (const std::string& value : values) {
            SCOPED_TRACE(value);
            StringData v = value;
            read_right_or_refused("find_first", [&] { return t->find_first_string(0, v); },
                                  [&] { return want->find_first_string(0, v); });
            read_right_or_refused("count", [&] { return Query(*t).equal(0, v).count(); },
                                  [&] { return Query(*want).equal(0, v).count(); });
            read_right_or_refused("find_all", [&] { return Query(*t).equal(0, v).find_all().size(); },
                                  [&] { return Query(*want).equal(0, v).find_all().size(); });
        }
        EXPECT_GT(refused, 0u);
        // A change through the node: it is refused, never written into a
        // wrong index.
        for (auto change : std::vector<std::function<void(Table&)>>{
                 [&](Table& t) { t.set_string(0, d.row, "k999-9"); },
                 [&](Table& t) { t.remove(d.row); },
                 [&](Table& t) { t.set_string(0, t.add_empty_row(), values[d.row]); },
             }) {
            Group writer(BinaryData(img.bytes.data(), img.bytes.size()), false);
            EXPECT_THROW(change(*writer.get_table(0)), InvalidDatabase);
        }
    }
}

// A leaf read as an inner node takes each of its sub-indexes for a child,
// and one whose last key, 4 bytes on, is the leaf's key for it passes for
// one. Where its first key is no greater than the key that the inner nodes
// put before it, in the leaf or in a node above, as no child's is, that
// tells. Where no key lies before it (the first leaf of a sub-index), or
// its keys lie above the one before, a lookup sent to it by the leaf's key
// reads the needle 4 bytes short below: the rows at either edge of a node
// it meets there do not have the node's keys at the offset it reads. Every
// lookup and change through the leaf reads right or refuses, where lookups
// of the sub-index's values missed them unmarked.
TEST(DamagedFile, AnIndexLeafReadAsAnInnerNodeWhoseSubIndexEndsOnTheLeafsKeyReadsRightOrRefuses)
{
    struct Case {
        const char* where;
        // Keys before the value's, the values that share its first 4 bytes,
        // and the leaf to flip: the one the first value's keys lead to,
        // through the sub-indexes of all but the last of them.
        size_t keys_before;
        std::vector<std::string> shared;
        size_t leaf_keys;
        // How many levels above the leaf the nearest key before it lies in
        // its tree (npos: none, the leaf is its tree's first), and how many
        // of the shared values' lookups meet the damage and are refused.
        size_t levels_up;
        size_t refusing;
    } cases[] = {
        // The rows of "mmmm" have the keys AAAA, BBBB and mmmm 4 bytes on.
        {"the key before it in the leaf", 5, {"mmmmAAAA", "mmmmBBBB", "mmmmmmmm"}, 1, 0, 3},
        {"the key before it in the inner node above", 4, {"mmmmAAAA", "mmmmBBBB", "mmmmmmmm"}, 1, 1, 3},
        {"the key before it in the root", 16, {"mmmmAAAA", "mmmmBBBB", "mmmmmmmm"}, 1, 2, 3},
        // The rows of "mmmmaaaa" have the keys X000 (the value's end) and
        // aaaa 8 bytes on, in the first leaf of the sub-index of "mmmm".
        {"no key before it, at a sub-index's left edge", 5,
         {"mmmmaaaa", "mmmmaaaaaaaa", "mmmmbbbb", "mmmmcccc", "mmmmdddd", "mmmmeeee"}, 2, npos, 4},
        // The sub-index of "mmmm" holds one key, mmmm: its rows begin alike
        // up to the next 4 bytes, where they have mmmm and zzzz.
        {"its keys above the one before, the next level parting later", 5, {"mmmmmmmmmmmm", "mmmmmmmmzzzz"}, 1, 0,
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.where);
        std::vector<std::string> values;
        char buffer[24];
        for (size_t i = 0; i < c.keys_before; ++i) {
            std::snprintf(buffer, sizeof buffer, "a%03zu", i);
            values.push_back(buffer);
        }
        values.insert(values.end(), c.shared.begin(), c.shared.end());
        for (size_t i = 0; i < 12; ++i) {
            std::snprintf(buffer, sizeof buffer, "q%03zu", i);
            values.push_back(buffer);
        }
        test::TempDir dir;
        const std::string base = make_indexed_file(dir.path(), values);

        // The leaf, and the levels above it in its tree to the nearest slot
        // that is not its node's first.
        RawImage img{base};
        uint64_t node = img.slot(img.columns(0), 1);
        size_t levels_up = 0;
        bool left_edge = true;
        for (size_t offset = 0;;) {
            const int32_t key = StringIndex::create_key(c.shared[0], offset);
            const char* header = img.header(node);
            uint64_t keys = uint64_t(Array::get(header, 0));
            size_t g = 0;
            while (int32_t(Array::get(img.header(keys), g)) < key)
                ++g;
            levels_up = g != 0 ? 0 : levels_up + 1;
            left_edge = left_edge && g == 0;
            uint64_t next = uint64_t(Array::get(header, g + 1));
            if (Array::get_is_inner_bptree_node_from_header(header)) {
                node = next;
                continue;
            }
            ASSERT_EQ(int32_t(Array::get(img.header(keys), g)), key);
            offset += 4;
            if (offset == 4 * c.leaf_keys)
                break;
            node = next;
            levels_up = 0;
            left_edge = true;
        }
        ASSERT_EQ(left_edge ? npos : levels_up, c.levels_up);
        set_kind(img, node, inner_bit, inner_bit);

        Group intact(BinaryData(base.data(), base.size()), false);
        TableRef want = intact.get_table(0);
        Group group(BinaryData(img.bytes.data(), img.bytes.size()), false);
        TableRef t = group.get_table(0);
        size_t refused = 0;
        for (const std::string& value : values) {
            SCOPED_TRACE(value);
            StringData v = value;
            std::function<size_t(Table&)> reads[] = {
                [&](Table& t) { return t.find_first_string(0, v); },
                [&](Table& t) { return Query(t).equal(0, v).count(); },
                [&](Table& t) { return Query(t).equal(0, v, false).find_all().size(); },
            };
            for (auto& read : reads) {
                group.get_alloc().forget_damage();
                try {
                    EXPECT_EQ(read(*t), read(*want));
                }
                catch (const InvalidDatabase&) {
                    ++refused;
                }
            }
        }
        EXPECT_GE(refused, 3 * c.refusing);
        const size_t row = c.keys_before;
        const std::string other = c.shared[0] + "CCCC";
        for (auto change : std::vector<std::function<void(Table&)>>{
                 [&](Table& t) { t.set_string(0, row, other); },
                 [&](Table& t) { t.remove(row + 1); },
                 [&](Table& t) { t.set_string(0, t.add_empty_row(), c.shared[0]); },
             }) {
            Group writer(BinaryData(img.bytes.data(), img.bytes.size()), false);
            EXPECT_THROW(change(*writer.get_table(0)), InvalidDatabase);
        }
    }
}
