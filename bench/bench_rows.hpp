// The rows the peer benchmarks store in every engine: {id, name, score
// 0..999, ratio in [0, 1)}, each a pure function of its id.
#ifndef TESSEL_BENCH_ROWS_HPP
#define TESSEL_BENCH_ROWS_HPP

#include <cstdint>
#include <string>

namespace tessel::bench {

struct Row {
    int64_t id;
    std::string name;
    int64_t score;
    double ratio;
};

inline Row make_row(int64_t id)
{
    uint64_t h = uint64_t(id) * 0x9E3779B97F4A7C15ULL;
    return Row{id, "user" + std::to_string(id), int64_t((h >> 20) % 1000), double(h >> 11) / double(1ULL << 53)};
}

} // namespace tessel::bench

#endif // TESSEL_BENCH_ROWS_HPP
