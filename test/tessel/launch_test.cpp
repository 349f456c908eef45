// A launch reads what its first query needs, not the file: the pages that an
// open and a first count bring in stay a small part of the file, plain or
// encrypted, through a session or a free-standing group.

#include <gtest/gtest.h>
#include <tessel/group.hpp>
#include <tessel/group_shared.hpp>
#include <tessel/table.hpp>
#include <tessel/util/aes_cryptor.hpp>
#include <tessel/util/file_mapper.hpp>
#include "support/session_support.hpp"
#include "support/temp_dir.hpp"

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

using namespace tessel;

namespace {

// Sets no target, so that the reclaimer keeps every page decrypted and its
// count is what the reads decrypted.
struct KeepAllGovernor : util::PageReclaimGovernor {
    std::function<std::int64_t()> current_target_getter(std::uint64_t) override
    {
        return {};
    }
    void note_target(std::int64_t) override {}
};

// Rows of small values, as an app keeps them: every page of the file holds
// some, so that reading the image whole brings in every page.
void make_file(const std::string& path, const char* key, size_t rows)
{
    test::NoHistory repl(path);
    SharedGroup sg(repl, SessionOptions(Durability::Full, key));
    Group& g = sg.begin_write();
    TableRef t = g.add_table("rows");
    t->add_column(type_Int, "id");
    t->add_column(type_String, "name");
    t->add_column(type_Double, "ratio");
    t->add_empty_row(rows);
    for (size_t i = 0; i < rows; ++i) {
        t->set_int(0, i, int64_t(i));
        t->set_string(1, i, "user" + std::to_string(i));
        t->set_double(2, i, double(i) / 7);
    }
    sg.commit();
}

size_t file_pages(const std::string& path)
{
    struct stat st;
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return size_t(st.st_size) / size_t(::sysconf(_SC_PAGESIZE));
}

// The pages of the file that this process's mappings hold: what reads of a
// plain file touched, with the few around each that the kernel maps along.
size_t mapped_pages(const std::string& path)
{
    struct stat st;
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    std::FILE* f = std::fopen("/proc/self/smaps", "r");
    EXPECT_NE(f, nullptr);
    char line[4096];
    bool of_file = false;
    size_t kb = 0;
    while (std::fgets(line, sizeof line, f)) {
        // A mapping's first line: its range, access, offset, device and inode.
        unsigned long long inode;
        size_t n;
        if (std::sscanf(line, "%*x-%*x %*s %*x %*s %llu", &inode) == 1)
            of_file = inode == (unsigned long long)st.st_ino;
        else if (of_file && std::sscanf(line, "Rss: %zu kB", &n) == 1)
            kb += n;
    }
    std::fclose(f);
    return kb * 1024 / size_t(::sysconf(_SC_PAGESIZE));
}

} // namespace

TEST(Launch, ReadsWhatTheFirstQueryNeedsNotTheFile)
{
    const std::string key(util::encryption_key_size, 'k');
    const size_t rows = 300000;
    KeepAllGovernor keep_all;
    util::PageReclaimGovernor* old_governor = util::set_page_reclaim_governor(&keep_all);
    struct Case {
        bool encrypted;
        bool session;
    };
    for (Case c : {Case{false, true}, Case{false, false}, Case{true, true}, Case{true, false}}) {
        SCOPED_TRACE(std::string(c.encrypted ? "encrypted" : "plain") + (c.session ? " session" : " group"));
        test::TempDir dir;
        std::string path = dir.path("db");
        const char* k = c.encrypted ? key.data() : nullptr;
        make_file(path, k, rows);
        size_t pages = file_pages(path);
        ASSERT_GT(pages, 2000u);
        // What the reads brought in, while the file is still open.
        auto pages_read = [&] {
            if (!c.encrypted)
                return mapped_pages(path);
            util::reclaim_pages_tick();
            return size_t(util::get_num_decrypted_pages());
        };
        // Read only: the group is not const for its accessors' sake.
        auto first_query = [&](const Group& read) {
            TableRef t = const_cast<Group&>(read).get_table("rows");
            ASSERT_TRUE(t);
            ASSERT_EQ(t->size(), rows);
            EXPECT_EQ(t->get_int(0, rows - 1), int64_t(rows - 1));
            EXPECT_LT(pages_read(), pages / 8) << "of " << pages;
        };
        if (c.session) {
            test::NoHistory repl(path);
            SharedGroup sg(repl, SessionOptions(Durability::Full, k));
            first_query(sg.begin_read());
        }
        else {
            Group g(path, k);
            first_query(g);
        }
    }
    util::set_page_reclaim_governor(old_governor);
}
