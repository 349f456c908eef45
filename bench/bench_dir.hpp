// A scratch directory of one benchmark, removed with what it holds when the
// benchmark ends. Single-threaded.
#ifndef TESSEL_BENCH_DIR_HPP
#define TESSEL_BENCH_DIR_HPP

#include <tessel/util/file.hpp>

#include <string>
#include <vector>

namespace tessel::bench {

struct BenchDir {
    std::string path = util::make_temp_dir();
    BenchDir() = default;
    BenchDir(const BenchDir&) = delete;
    BenchDir& operator=(const BenchDir&) = delete;
    ~BenchDir()
    {
        try {
            util::try_remove_dir_recursive(path);
        }
        catch (...) {
        }
    }
};

// A new database file of the same bytes at `to`, with nothing beside it:
// the file, lock and management files an earlier session left there are
// removed first.
inline void copy_database_file(const std::string& from, const std::string& to)
{
    util::try_remove_dir_recursive(to + ".management");
    util::File::try_remove(to + ".lock");
    util::File::try_remove(to);
    util::File in(from, util::File::access_ReadOnly);
    util::File out(to, util::File::access_ReadWrite, util::File::create_Exclusive);
    std::vector<char> buf(1 << 20);
    for (;;) {
        size_t n = in.read(buf.data(), buf.size());
        if (n == 0)
            break;
        out.write(buf.data(), n);
    }
}

} // namespace tessel::bench

#endif // TESSEL_BENCH_DIR_HPP
