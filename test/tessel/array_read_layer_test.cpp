// The read layer's reach. A ref a node stores is read as a StoredRef
// (Array::get_as_ref), which becomes a ref to follow only through
// Array::held_child_ref / held_child / checked_child_ref or a tree walk's
// child_of: the compiler holds every reader to that, and refuses an element
// read off a node (a signed 64-bit integer) where a translation, an
// accessor's attach or a MemRef takes a ref. What the type cannot see is an
// explicit cast of such an element to a ref: this test reads every source
// under src/ and fails on one, but for the raw reads listed below, each
// with the reason it may stay raw.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <type_traits>

#include <tessel/alloc.hpp>
#include <tessel/array.hpp>

namespace {

namespace fs = std::filesystem;

// A translation, an accessor attached or a node made straight from an
// element read off a node.
const std::regex straight_read(R"((translate|init_from_ref|attach_root_from_ref|MemRef(\s+\w+)?)\s*\([^;]*)"
                               R"(((Array::|tessel::)?get(_direct)?\s*[<(]|(\.|->)get\s*\())");
// An element read off a node (get, get_direct, an accessor's get, front or
// back, an array of elements read before) taken for a ref.
const std::regex element_as_ref(R"(ref_type\s*\(\s*((Array::|tessel::)?(get(_direct)?|front|back)\s*[<(]|)"
                                R"([\w.>-]*(\.|->)(get|front|back)\s*\(|\w+\s*\[))");
// The same through a local: the names the engine gives an element it has
// just read off a node.
const std::regex element_local_as_ref(
    R"(ref_type\s*\(\s*(first|first_element|slot|v|value|x|y|part|table|columns|payload|element)\s*\))");

// Whole files whose every read checks its refs itself.
const std::map<std::string, std::string> raw_files = {
    {"tessel/image_check.cpp",
     "the open's and a copy's check of the image: it holds every ref it follows to the image it checks"},
    {"tessel/array.cpp",
     "the array node, which defines the read layer, and its copies and frees, which take a child of a node of "
     "the file through it"},
    {"tessel/array_write.cpp",
     "the commit's writer of trees: a node of the file it keeps is not followed, and one of the transaction "
     "was copied from the file through the layer or made by the transaction, each checked as it is written "
     "(its marker, its extent)"},
};

// Single raw reads, as they stand, and why each may.
const std::map<std::string, std::string> raw_lines = {
    {"tessel/query_engine_string.cpp: m_index_results = "
     "std::make_unique<IntegerColumn>(m_condition_column->get_alloc(), ref_type(payload));",
     "the row list's ref the index's lookup handed over, taken through the layer there"},
    {"tessel/group_writer.cpp: ref_type ref = ref_type(positions[i]);",
     "a free-list position, a file offset, never followed as a node here"},
    {"tessel/group_writer.cpp: ref_type ref = ref_type(positions.get(i));",
     "a free-list position, a file offset, never followed as a node here"},
    {"tessel/group_writer.cpp: ref_type chunk_end = ref + ref_type(lengths.get(i));",
     "a free-list length, never followed as a node"},
    {"tessel/group_writer.cpp: const char* keys = node(ref_type(first), ref);",
     "the commit's walk of the nodes it moves, whose node() holds each ref to the file (node_fault)"},
    {"tessel/group_writer.cpp: ref_type child = ref_type(v);",
     "the commit's walk of the nodes it moves, which refuses a file node naming a node past the file"},
    {"tessel/group_writer.cpp: if (table == 0 || (table & 1) != 0 || ref_type(table) < baseline)",
     "the commit's walk of the tables it wrote itself (at or past the baseline)"},
    {"tessel/group_writer.cpp: const char* header = m_alloc.translate(ref_type(table));",
     "the commit's walk of the tables it wrote itself (at or past the baseline)"},
    {"tessel/group_writer.cpp: path.push_back(ref_type(table));",
     "the commit's walk of the tables it wrote itself (at or past the baseline)"},
    {"tessel/group_writer.cpp: walk_from(ref_type(columns), ref_type(table));",
     "the commit's walk of the tables it wrote itself, whose node() holds each ref to the file (node_fault)"},
    {"tessel/group_writer.cpp: walk_from(ref_type(v), history_ref);",
     "the commit's walk of the history it wrote itself, whose node() holds each ref to the file (node_fault)"},
    {"tessel/group_writer.cpp: if (ref_type(v) == above)", "only compared"},
    {"tessel/group_writer.cpp: if (std::binary_search(m_evacuated.begin(), m_evacuated.end(), ref_type(v)) ||",
     "only compared"},
    {"tessel/group_writer.cpp: std::binary_search(m_forced.begin(), m_forced.end(), ref_type(v)))",
     "only compared"},
    {"tessel/group_writer.cpp: moved_children.push_back(ref_type(v));",
     "a child of a node the commit moves, one of the nodes it found by that walk"},
    {"tessel/group_writer.cpp: if (v != 0 && (v & 1) == 0 && !m_alloc.is_read_only(ref_type(v)))",
     "the commit's own nodes, told by the baseline"},
    {"tessel/group_writer.cpp: collect_short_lived(ref_type(v));",
     "a node the transaction wrote itself (past the baseline), named by another it wrote"},
    {"tessel/listed_free.cpp: if (v != 0 && (v & 1) == 0 && !map.children.remove(ListedFree::key_of(ref_type(v)))) {",
     "only compared, with the children the free-list check counted"},
    {"tessel/listed_free.cpp: if (v != 0 && (v & 1) == 0 && m_alloc.is_read_only(ref_type(v)) && m_listed)",
     "only compared, with the free list"},
    {"tessel/listed_free.cpp: refuse_if_listed_free(ref_type(v));", "only compared, with the free list"},
};

std::string trim(const std::string& s)
{
    size_t b = s.find_first_not_of(" \t");
    size_t e = s.find_last_not_of(" \t");
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

bool raw_form(const std::string& code)
{
    return std::regex_search(code, straight_read) || std::regex_search(code, element_as_ref) ||
           std::regex_search(code, element_local_as_ref);
}

} // namespace

TEST(ArrayReadLayer, NoReaderFollowsAStoredRefAroundTheLayer)
{
    fs::path root = fs::path(TESSEL_SOURCE_DIR) / "src";
    ASSERT_TRUE(fs::is_directory(root)) << root;
    std::string found;
    std::map<std::string, size_t> allowed_seen;
    size_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const std::string ext = entry.path().extension().string();
        if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".hpp"))
            continue;
        ++files;
        const std::string name = entry.path().lexically_relative(root).generic_string();
        if (raw_files.count(name))
            continue;
        std::ifstream in(entry.path());
        std::string line;
        for (size_t n = 1; std::getline(in, line); ++n) {
            std::string code = trim(line);
            if (code.rfind("//", 0) == 0 || !raw_form(code))
                continue;
            std::string key = name + ": " + code;
            if (raw_lines.count(key)) {
                ++allowed_seen[key];
                continue;
            }
            found += name + ":" + std::to_string(n) + ": " + code + "\n";
        }
    }
    EXPECT_GT(files, 300u);
    EXPECT_EQ(found, "") << "read a stored ref through Array::get_as_ref and the read layer";
    // A raw read mended or gone leaves its entry behind: the list says
    // exactly what stays raw.
    for (const auto& [key, reason] : raw_lines)
        EXPECT_EQ(allowed_seen.count(key), 1u) << "no longer in the sources: " << key;
}

// The scan's own control: each form it is to catch, caught; and the type
// that holds the rest takes no way around the layer by itself.
TEST(ArrayReadLayer, TheScanCatchesEachFormOfAReadAroundTheLayer)
{
    for (const char* code : {
             "const char* blob = alloc.translate(ref_type(Array::get(header, 1)));",
             "m_blob.init_from_ref(Array::get(header, 1));",
             "MemRef mem(tessel::get_direct<64>(data, 2), alloc);",
             "list.init_from_ref(links.get(row_ndx));",
             "if (any_leaf(alloc, ref_type(Array::get_direct(data, width, i)), f, depth + 1))",
             "child.ref = ref_type(Array::get(node.header, child_ndx + 1));",
             "return ref_type(tessel::get_direct<width>(data, 1));",
             "ref_type ref = ref_type(get(row_ndx));",
             "ref_type ref = ref_type(links.get(row_ndx));",
             "ref_type sub_ref = ref_type(m_data->get(row_ndx));",
             "offsets.init_from_ref(ref_type(front()));",
             "const ref_type remote_versions_ref = ref_type(old[2]);",
             "const char* offsets = alloc.translate(ref_type(first));",
             "return alloc.translate(ref_type(slot));",
             "IntegerColumn list(get_alloc(), ref_type(value));",
         }) {
        EXPECT_TRUE(raw_form(code)) << code;
    }
    for (const char* code : {
             "m_blob.init_from_ref(get_child_ref(1));",
             "ref_type ref = ref_type(get_ref());",
             "const char* header = alloc.translate(ref);",
             "ref_type child = Array::held_child_ref(alloc, ref, Array::get_as_ref(header, 1));",
             "m_group.attach(ref_type(m_read_lock.m_top_ref), false);",
         }) {
        EXPECT_FALSE(raw_form(code)) << code;
    }
    static_assert(!std::is_convertible_v<tessel::StoredRef, tessel::ref_type>);
    static_assert(!std::is_constructible_v<tessel::ref_type, tessel::StoredRef>);
    static_assert(!std::is_convertible_v<tessel::ref_type, tessel::StoredRef>);
}

namespace {

template <class A, class T, class = void>
struct translates : std::false_type {};
template <class A, class T>
struct translates<A, T, std::void_t<decltype(std::declval<const A&>().translate(std::declval<T>()))>>
    : std::true_type {};
template <class A, class T, class = void>
struct attaches : std::false_type {};
template <class A, class T>
struct attaches<A, T, std::void_t<decltype(std::declval<A&>().init_from_ref(std::declval<T>()))>> : std::true_type {};

} // namespace

// An element read off a node is a signed 64-bit integer: it reaches no
// translation, no attach and no MemRef, while refs and sizes do.
TEST(ArrayReadLayer, AnElementReadOffANodeIsNoRefToTheCompiler)
{
    using tessel::Allocator;
    using tessel::Array;
    using tessel::MemRef;
    static_assert(!translates<Allocator, int64_t>::value);
    static_assert(translates<Allocator, tessel::ref_type>::value);
    static_assert(translates<Allocator, size_t>::value);
    static_assert(translates<Allocator, int>::value);
    static_assert(!attaches<Array, int64_t>::value);
    static_assert(attaches<Array, tessel::ref_type>::value);
    static_assert(!std::is_constructible_v<MemRef, int64_t, Allocator&>);
    static_assert(std::is_constructible_v<MemRef, tessel::ref_type, Allocator&>);
    static_assert(!std::is_constructible_v<MemRef, tessel::StoredRef, Allocator&>);
    SUCCEED();
}
