// The rows the peer benchmarks store in every engine: {id, name, score
// 0..999, ratio in [0, 1)}, each a pure function of its id; how Tessel and
// the key-value peer lay them out, and the timing helpers the benchmarks share.
#ifndef TESSEL_BENCH_ROWS_HPP
#define TESSEL_BENCH_ROWS_HPP

#include <tessel/group.hpp>
#include <tessel/table.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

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

inline void check(bool ok, const char* what)
{
    if (!ok)
        throw std::runtime_error(what);
}

// The process's peak resident set since its exec: unlike the usage counts,
// which keep the peak of the process that spawned it.
inline long peak_resident_kb()
{
    std::FILE* f = std::fopen("/proc/self/status", "r");
    check(f != nullptr, "no /proc/self/status");
    char line[256];
    long kb = -1;
    while (std::fgets(line, sizeof line, f))
        if (std::sscanf(line, "VmHWM: %ld kB", &kb) == 1)
            break;
    std::fclose(f);
    check(kb >= 0, "no VmHWM");
    return kb;
}

inline double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The median time of `runs` runs of fn, after one to warm the caches; fn
// returns its result, which must be the same every time.
inline double median_time(int runs, const std::function<int64_t()>& fn, int64_t& result)
{
    result = fn();
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        auto start = std::chrono::steady_clock::now();
        int64_t r = fn();
        times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        check(r == result, "a query gave two results");
    }
    return median(std::move(times));
}

// --- Tessel: a table "rows" with the columns id, name, score, ratio ---

inline void set_row(Table& t, size_t ndx, const Row& r)
{
    t.set_int(0, ndx, r.id);
    t.set_string(1, ndx, r.name);
    t.set_int(2, ndx, r.score);
    t.set_double(3, ndx, r.ratio);
}

// Adds the table to a group in a write transaction, with rows 0..rows-1.
inline TableRef add_rows_table(Group& g, int64_t rows)
{
    TableRef t = g.add_table("rows");
    t->add_column(type_Int, "id");
    t->add_column(type_String, "name");
    t->add_column(type_Int, "score");
    t->add_column(type_Double, "ratio");
    t->add_empty_row(size_t(rows));
    for (int64_t i = 0; i < rows; ++i)
        set_row(*t, size_t(i), make_row(i));
    return t;
}

// --- The key-value layout ---

// An 8-byte big-endian id, so that keys appended in id order stay in order.
inline void encode_key(int64_t id, unsigned char out[8])
{
    for (int i = 0; i < 8; ++i)
        out[i] = (unsigned char)(uint64_t(id) >> (56 - 8 * i));
}

// score (2 bytes), ratio (8 bytes), then the name.
inline std::string pack(const Row& r)
{
    std::string v(10 + r.name.size(), '\0');
    uint16_t score = uint16_t(r.score);
    std::memcpy(&v[0], &score, 2);
    std::memcpy(&v[2], &r.ratio, 8);
    std::memcpy(&v[10], r.name.data(), r.name.size());
    return v;
}

} // namespace tessel::bench

#endif // TESSEL_BENCH_ROWS_HPP
