// A scratch directory of one benchmark, removed with what it holds when the
// benchmark ends. Single-threaded.
#ifndef TESSEL_BENCH_DIR_HPP
#define TESSEL_BENCH_DIR_HPP

#include <tessel/util/file.hpp>

#include <string>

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

} // namespace tessel::bench

#endif // TESSEL_BENCH_DIR_HPP
