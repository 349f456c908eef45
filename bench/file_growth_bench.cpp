// How the file grows, and what each commit costs, under many small commits:
// N write transactions that each add one row of an int, a 32-byte string, a
// double and a binary value of 48, 80, 400 or 4,000 bytes. On a plain file
// (the in-file history) and on a synchronised one, whose client history keeps
// the changeset of every commit, each of which creates one object. Prints the
// file size, the free list's entries and the cost per commit for each tenth
// of N, then the bars as met or missed. Every row reads back at the end.
//
// Usage: file_growth_bench [plain commits] [synchronised commits]
// (5,000 and 10,000 by default; the bars hold at those counts)
//        file_growth_bench plain|sync COMMITS VALUE_SIZE
// (one run alone, for a profiler)

#include <tessel/group.hpp>
#include <tessel/group_shared.hpp>
#include <tessel/history.hpp>
#include <tessel/sync/history.hpp>
#include <tessel/sync/object.hpp>
#include <tessel/table.hpp>
#include <tessel/util/file.hpp>

#include <support/keyed_file.hpp>

#include "bench_dir.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace tessel;

namespace {

constexpr size_t string_size = 32;
constexpr size_t value_sizes[] = {48, 80, 400, 4000};

struct Tenth {
    uint64_t file_size;
    size_t entries;
    double us_per_commit;
};

struct Run {
    std::vector<Tenth> tenths;
    uint64_t payload = 0; // the bytes of the rows' values
    uint64_t history = 0; // the bytes of the changesets the history keeps
};

// Either kind of file: a session with its history, and the commit that adds
// one row.
class Target {
public:
    Target(const std::string& path, bool synchronised)
        : m_synchronised(synchronised)
    {
        if (synchronised) {
            m_sync_history = sync::create_client_history(path);
            m_sg = std::make_unique<SharedGroup>(*m_sync_history, SessionOptions(Durability::NoSync));
        }
        else {
            m_history = make_in_file_history(path);
            m_sg = std::make_unique<SharedGroup>(*m_history, SessionOptions(Durability::NoSync));
        }
        Group& g = m_sg->begin_write();
        TableRef t = synchronised ? sync::create_table(g, "class_Row") : g.add_table("class_Row");
        t->add_column(type_Int, "n");
        t->add_column(type_String, "s");
        t->add_column(type_Double, "d");
        t->add_column(type_Binary, "b");
        m_sg->commit();
    }

    void add_row(int64_t n, const std::string& s, const std::string& value)
    {
        Group& g = m_sg->begin_write();
        TableRef t = g.get_table("class_Row");
        size_t row = m_synchronised ? sync::create_object(m_sync_history->get_table_info_cache(), *t)
                                    : t->add_empty_row();
        size_t col = t->get_column_index("n");
        t->set_int(col, row, n);
        t->set_string(col + 1, row, s);
        t->set_double(col + 2, row, double(n) / 7);
        t->set_binary(col + 3, row, BinaryData(value.data(), value.size()));
        m_sg->commit();
    }

    size_t free_list_entries()
    {
        return test::free_list_entries(*m_sg);
    }

    // Whether there are rows rows, row i holding n = i and the value
    // value(i).
    template <class Value>
    bool holds(size_t rows, Value value)
    {
        Group& g = const_cast<Group&>(m_sg->begin_read());
        TableRef t = g.get_table("class_Row");
        size_t col = t->get_column_index("n");
        bool ok = t->size() == rows;
        for (size_t i = 0; ok && i < rows; ++i) {
            BinaryData b = t->get_binary(col + 3, i);
            std::string v = value(i);
            ok = t->get_int(col, i) == int64_t(i) && b.size() == v.size() &&
                 std::memcmp(b.data(), v.data(), v.size()) == 0;
        }
        m_sg->end_read();
        return ok;
    }

    uint64_t history_bytes()
    {
        if (!m_synchronised)
            return 0;
        uint64_t downloaded, downloadable, uploaded, uploadable, snapshot;
        m_sync_history->get_upload_download_bytes(downloaded, downloadable, uploaded, uploadable, snapshot);
        return uploadable;
    }

private:
    bool m_synchronised;
    std::unique_ptr<Replication> m_history;
    std::unique_ptr<sync::ClientHistory> m_sync_history;
    std::unique_ptr<SharedGroup> m_sg;
};

Run measure(const std::string& dir, bool synchronised, size_t value_size, size_t commits)
{
    std::string path = dir + (synchronised ? "/sync-" : "/plain-") + std::to_string(value_size) + ".tessel";
    Run run;
    {
        Target target(path, synchronised);
        util::File file(path);
        // Values that differ from row to row, as real ones do.
        std::string value(value_size, 'v');
        auto value_of = [&](size_t i) {
            std::string v(value_size, 'v');
            for (size_t k = i < value_size ? 0 : i + 1 - value_size; k <= i; ++k)
                v[k % value_size] = char('a' + k % 26);
            return v;
        };
        size_t tenth = commits / 10;
        auto start = std::chrono::steady_clock::now();
        for (size_t i = 0; i < commits; ++i) {
            value[i % value_size] = char('a' + i % 26);
            std::string s = std::to_string(i);
            s.resize(string_size, 's');
            target.add_row(int64_t(i), s, value);
            if ((i + 1) % tenth == 0) {
                auto now = std::chrono::steady_clock::now();
                double us = std::chrono::duration<double, std::micro>(now - start).count();
                run.tenths.push_back({file.get_size(), target.free_list_entries(), us / double(tenth)});
                start = std::chrono::steady_clock::now();
            }
        }
        if (!target.holds(commits, value_of)) {
            std::fprintf(stderr, "file_growth_bench: a row of the %s file of %zu-byte values was lost or changed\n",
                         synchronised ? "synchronised" : "plain", value_size);
            std::exit(1);
        }
        run.payload = uint64_t(commits) * (8 + string_size + 8 + value_size);
        run.history = target.history_bytes();
    }
    util::File::try_remove(path);
    util::File::try_remove(path + ".lock");
    util::try_remove_dir_recursive(path + ".management");
    return run;
}

double mb(uint64_t bytes)
{
    return double(bytes) / 1e6;
}

void print_run(const char* kind, size_t value_size, const Run& run)
{
    std::printf("%-6s %5zu B  size MB:", kind, value_size);
    for (const Tenth& t : run.tenths)
        std::printf(" %7.2f", mb(t.file_size));
    std::printf("\n%-6s %5zu B  entries:  ", kind, value_size);
    for (const Tenth& t : run.tenths)
        std::printf(" %7zu", t.entries);
    std::printf("\n%-6s %5zu B  us/commit:", kind, value_size);
    for (const Tenth& t : run.tenths)
        std::printf(" %5.0f", t.us_per_commit);
    uint64_t written = run.payload + run.history;
    std::printf("\n%-6s %5zu B  written %.2f MB (history %.2f MB), file %.2f x that\n\n", kind, value_size,
                mb(written), mb(run.history), double(run.tenths.back().file_size) / double(written));
}

void bar(bool ok, const std::string& what)
{
    std::printf("  %-72s %s\n", what.c_str(), ok ? "met" : "MISSED");
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 4) {
        bool synchronised = std::string(argv[1]) == "sync";
        size_t commits = size_t(std::atoll(argv[2]));
        size_t size = size_t(std::atoll(argv[3]));
        if ((!synchronised && std::string(argv[1]) != "plain") || commits < 10) {
            std::fprintf(stderr, "usage: file_growth_bench plain|sync COMMITS(>= 10) VALUE_SIZE\n");
            return 2;
        }
        bench::BenchDir dir;
        print_run(argv[1], size, measure(dir.path, synchronised, size, commits));
        return 0;
    }
    size_t plain_commits = argc > 1 ? size_t(std::atoll(argv[1])) : 5000;
    size_t sync_commits = argc > 2 ? size_t(std::atoll(argv[2])) : 10000;
    if (plain_commits < 10 || sync_commits < 10) {
        std::fprintf(stderr, "usage: file_growth_bench [plain commits >= 10] [synchronised commits >= 10]\n");
        return 2;
    }
    bench::BenchDir dir;
    std::printf("%zu one-row commits on a plain file, %zu on a synchronised one; sizes at the end of each "
                "tenth\n\n",
                plain_commits, sync_commits);
    std::vector<Run> plain, synced;
    for (size_t size : value_sizes) {
        plain.push_back(measure(dir.path, false, size, plain_commits));
        print_run("plain", size, plain.back());
    }
    for (size_t size : value_sizes) {
        synced.push_back(measure(dir.path, true, size, sync_commits));
        print_run("sync", size, synced.back());
    }

    std::printf("bars:\n");
    auto final_size = [](const Run& r) { return r.tenths.back().file_size; };
    auto flat = [](const Run& r) { return r.tenths.back().us_per_commit <= 2 * r.tenths.front().us_per_commit; };
    std::string sync_n = std::to_string(sync_commits);
    for (size_t i = 0; i < 2; ++i) {
        std::string what = "sync, " + std::to_string(value_sizes[i]) + " B values: ";
        bar(final_size(synced[i]) <= (16u << 20), what + "file <= 16 MB after " + sync_n + " commits");
        bar(flat(synced[i]), what + "last tenth's cost per commit <= 2 x the first's");
    }
    std::string plain_n = std::to_string(plain_commits);
    bar(final_size(plain[1]) <= (8u << 20), "plain, 80 B values: file <= 8 MB after " + plain_n + " commits");
    bar(final_size(plain[2]) <= (16u << 20), "plain, 400 B values: file <= 16 MB after " + plain_n + " commits");
    if (plain_commits == 5000 && sync_commits == 10000) {
        // What the files of small values came to when each value took the
        // lowest chunk it fitted, to the byte: packed no looser since.
        std::printf("at the default counts, no bigger than the files of small values once were:\n");
        bar(final_size(plain[1]) <= 1179648, "plain, 80 B values: file <= 1.18 MB");
        bar(final_size(plain[2]) <= 2883584, "plain, 400 B values: file <= 2.88 MB");
        bar(final_size(synced[0]) <= 3670016, "sync, 48 B values: file <= 3.67 MB");
        bar(final_size(synced[1]) <= 4194304, "sync, 80 B values: file <= 4.19 MB");
    }
    std::printf("goal (every run): file <= 2 x (values + history) and the cost per commit flat\n");
    for (size_t i = 0; i < std::size(value_sizes); ++i) {
        for (const Run* r : {&plain[i], &synced[i]}) {
            bool ok = final_size(*r) <= 2 * (r->payload + r->history) && flat(*r);
            bar(ok, std::string(r == &plain[i] ? "plain" : "sync") + ", " + std::to_string(value_sizes[i]) +
                        " B values");
        }
    }
    return 0;
}
