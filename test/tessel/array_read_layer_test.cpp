// The read layer's reach. A ref a node stores is read as a StoredRef
// (Array::get_as_ref), which becomes a ref to follow only through
// Array::held_child_ref / held_child / checked_child_ref or a tree walk's
// child_of: the compiler holds every reader to that. What the type cannot
// hold is held here by a look at the sources: an element read straight off
// a node (Array::get, get_direct) and taken for a ref, and, in the readers
// of leaves, values, lists, subtables and columns, a translation of
// anything but a ref handed over through the layer.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <type_traits>

#include <tessel/alloc.hpp>

namespace {

namespace fs = std::filesystem;

// The readers the layer covers: every leaf and value accessor beside the
// array node itself (which defines the layer) and its writer, every column, the link list,
// the helpers of the leaves of values kept in a blob, and the B+tree, whose
// walks follow children.
bool covered(const fs::path& file)
{
    const std::string name = file.filename().string();
    const std::string ext = file.extension().string();
    if (ext != ".cpp" && ext != ".hpp")
        return false;
    // The layer itself, and the commit's writer, which holds every node it
    // writes to checks of its own.
    if (name == "array.cpp" || name == "array.hpp" || name == "array_write.cpp")
        return false;
    return name.rfind("array_", 0) == 0 || name.rfind("column", 0) == 0 || name.rfind("bptree", 0) == 0 ||
           name == "link_view.cpp" || name == "blob_offsets_leaf.cpp" || name == "blob_offsets_leaf.hpp";
}

// The files whose translations are checked by name as well: in the B+tree
// every walk takes its children from the layer under names of its own.
bool names_checked(const fs::path& file)
{
    return file.filename().string().rfind("bptree", 0) != 0;
}

// A translation of a ref the code holds already: one its parent handed
// over through the layer (an accessor's own ref, a column's root, which a
// table's build checked), under one of these names.
const std::set<std::string> handed_over = {"ref", "root_ref"};

// Reads of a ref straight out of a node, which the layer exists to stand
// between: a translation, an accessor attached or a node made from one.
const std::regex straight_read(R"((translate|init_from_ref|attach_root_from_ref|MemRef(\s+\w+)?)\s*\([^;]*)"
                               R"((Array::get|get_direct)\s*[<(])");
// An element read off a node and taken for a ref.
const std::regex element_as_ref(R"(ref_type\s*\(\s*(Array::|tessel::)?get(_direct)?\s*[<(])");

// Reads that follow such an element on purpose: the descents of a tree's
// getters, on every value read, take only the header and hold each child
// to the count its parent gives it (a leaf of other rows reads as a leaf
// of no elements, marked).
const std::set<std::string> header_walks = {
    "bptree.cpp: return ref_type(Array::get(header, child_ndx + 1));",
    "bptree.hpp: return ref_type(tessel::get_direct<width>(data, child_ndx + 1));",
};

std::string trim(const std::string& s)
{
    size_t b = s.find_first_not_of(" \t");
    size_t e = s.find_last_not_of(" \t");
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

} // namespace

TEST(ArrayReadLayer, NoReaderFollowsAStoredRefAroundTheLayer)
{
    fs::path root = fs::path(TESSEL_SOURCE_DIR) / "src" / "tessel";
    ASSERT_TRUE(fs::is_directory(root)) << root;
    static const std::regex translation(R"(translate\(\s*([^()]*(\([^()]*\))?[^()]*)\))");
    std::string found;
    size_t files = 0, translations = 0;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file() || !covered(entry.path()))
            continue;
        ++files;
        std::ifstream in(entry.path());
        std::string line;
        for (size_t n = 1; std::getline(in, line); ++n) {
            std::string code = trim(line);
            if (code.rfind("//", 0) == 0)
                continue;
            std::string where = entry.path().filename().string() + ":" + std::to_string(n) + ": " + code + "\n";
            if (header_walks.count(entry.path().filename().string() + ": " + code))
                continue;
            if (std::regex_search(code, straight_read) || std::regex_search(code, element_as_ref)) {
                found += where;
                continue;
            }
            if (!names_checked(entry.path()))
                continue;
            for (std::sregex_iterator it(code.begin(), code.end(), translation), end; it != end; ++it) {
                ++translations;
                if (!handed_over.count(trim((*it)[1].str())))
                    found += where;
            }
        }
    }
    EXPECT_GT(files, 20u);
    EXPECT_GT(translations, 3u);
    EXPECT_EQ(found, "") << "read a stored ref through Array::get_child_ref or Array::held_child_ref";
}

// The scan's own control: each form it is to catch, caught; and the type
// that holds the rest takes no way around the layer by itself.
TEST(ArrayReadLayer, TheScanCatchesEachFormOfAReadAroundTheLayer)
{
    for (const char* code : {
             "const char* blob = alloc.translate(ref_type(Array::get(header, 1)));",
             "m_blob.init_from_ref(Array::get(header, 1));",
             "MemRef mem(tessel::get_direct<64>(data, 2), alloc);",
         }) {
        EXPECT_TRUE(std::regex_search(std::string(code), straight_read)) << code;
    }
    for (const char* code : {
             "if (any_leaf(alloc, ref_type(Array::get_direct(data, width, i)), f, depth + 1))",
             "child.ref = ref_type(Array::get(node.header, child_ndx + 1));",
             "return ref_type(tessel::get_direct<width>(data, 1));",
             "ref_type ref = ref_type(get(row_ndx));",
         }) {
        EXPECT_TRUE(std::regex_search(std::string(code), element_as_ref)) << code;
    }
    EXPECT_FALSE(std::regex_search(std::string("m_blob.init_from_ref(get_child_ref(1));"), straight_read));
    EXPECT_FALSE(std::regex_search(std::string("ref_type ref = ref_type(get_ref());"), element_as_ref));
    EXPECT_FALSE(handed_over.count("ref_type(first)"));
    static_assert(!std::is_convertible_v<tessel::StoredRef, tessel::ref_type>);
    static_assert(!std::is_constructible_v<tessel::ref_type, tessel::StoredRef>);
    static_assert(!std::is_convertible_v<tessel::ref_type, tessel::StoredRef>);
}
