// The read layer's reach, held by a look at the sources: the readers of
// leaves, values, lists, subtables and columns follow a ref a node stores
// only through Array::get_child_ref or Array::held_child_ref /
// held_child, which hold it to the file's committed part and mark what
// they refuse. A getter added that reads a ref another way fails here.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>

namespace {

namespace fs = std::filesystem;

// The readers the layer covers: every leaf and value accessor beside the
// array node itself (which defines the layer), every column, the link list
// and the helpers of the leaves of values kept in a blob.
bool covered(const fs::path& file)
{
    const std::string name = file.filename().string();
    const std::string ext = file.extension().string();
    if (ext != ".cpp" && ext != ".hpp")
        return false;
    if (name == "array.cpp" || name == "array.hpp")
        return false;
    return name.rfind("array_", 0) == 0 || name.rfind("column", 0) == 0 || name == "link_view.cpp" ||
           name == "blob_offsets_leaf.cpp" || name == "blob_offsets_leaf.hpp";
}

// A translation of a ref the code holds already: one its parent handed
// over through the layer (an accessor's own ref, a column's root, which a
// table's build checked), under one of these names.
const std::set<std::string> handed_over = {"ref", "root_ref"};

// Reads of a ref straight out of a node, which the layer exists to stand
// between: a translation, an accessor attached or a node made from one.
const std::regex straight_read(R"((translate|init_from_ref|attach_root_from_ref|MemRef(\s+\w+)?)\s*\([^;]*)"
                               R"((get_as_ref|Array::get|get_direct)\s*\()");

// Changes, not reads: each attaches a node its own change is about to
// write, after the change refused a leaf of another kind.
const std::set<std::string> changes = {
    "array_blob.cpp: last.init_from_ref(get_as_ref(old_count - 1));",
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
            if (changes.count(entry.path().filename().string() + ": " + code))
                continue;
            if (std::regex_search(code, straight_read)) {
                found += where;
                continue;
            }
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

// The scan's own control: each form it is to catch, caught.
TEST(ArrayReadLayer, TheScanCatchesEachFormOfAReadAroundTheLayer)
{
    for (const char* code : {
             "const char* blob = alloc.translate(ref_type(Array::get(header, 1)));",
             "m_blob.init_from_ref(get_as_ref(1));",
             "m_seconds->attach_root_from_ref(alloc, m_array->get_as_ref(0));",
             "MemRef mem(get_as_ref(2), alloc);",
         }) {
        EXPECT_TRUE(std::regex_search(std::string(code), straight_read)) << code;
    }
    EXPECT_FALSE(std::regex_search(std::string("m_blob.init_from_ref(get_child_ref(1));"), straight_read));
    EXPECT_FALSE(handed_over.count("ref_type(first)"));
}
