// The whole-image check that tests and tools run to know an image well
// formed (an open runs only its share on the top array): its time and its
// peak heap on files of about 40, 200 and 500 MB of
// integer, timestamp and string rows. Bar: the check's peak heap at most
// 1/32 of the file. Each file must pass the check, and a copy whose
// logical size is no multiple of 8 must be refused: a check that
// accepted a damaged file, or refused a sound one, fails the run.
// Run as: image_check_bench [dir [runs]]; files already in dir are reused,
// so that two builds are measured on the same bytes.
#include <tessel/alloc_slab.hpp>
#include <tessel/exceptions.hpp>
#include <tessel/group.hpp>
#include <tessel/image_check.hpp>
#include <tessel/table.hpp>
#include <tessel/util/file.hpp>

#include "bench_dir.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace {

// The heap the program holds now and at most since the last reset, counted
// by the global allocation functions below.
std::atomic<size_t> g_heap{0};
std::atomic<size_t> g_peak{0};

void* counted_alloc(size_t size)
{
    void* p = std::malloc(size + 16);
    if (!p)
        throw std::bad_alloc();
    *static_cast<size_t*>(p) = size;
    size_t now = g_heap += size;
    size_t peak = g_peak.load();
    while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
    }
    return static_cast<char*>(p) + 16;
}

void counted_free(void* p) noexcept
{
    if (!p)
        return;
    char* block = static_cast<char*>(p) - 16;
    g_heap -= *reinterpret_cast<size_t*>(block);
    std::free(block);
}

} // namespace

void* operator new(size_t size)
{
    return counted_alloc(size);
}
void* operator new[](size_t size)
{
    return counted_alloc(size);
}
void operator delete(void* p) noexcept
{
    counted_free(p);
}
void operator delete[](void* p) noexcept
{
    counted_free(p);
}
void operator delete(void* p, size_t) noexcept
{
    counted_free(p);
}
void operator delete[](void* p, size_t) noexcept
{
    counted_free(p);
}

namespace {

using namespace tessel;
using Clock = std::chrono::steady_clock;

// About 36 bytes a row once written compactly.
void build_file(const std::string& path, size_t rows)
{
    Group group;
    TableRef table = group.add_table("rows");
    table->add_column(type_Int, "id");
    table->add_column(type_Timestamp, "when", true);
    table->add_column(type_String, "name");
    table->add_empty_row(rows);
    uint64_t x = 88172645463325252ull;
    for (size_t r = 0; r < rows; ++r) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        table->set_int(0, r, int64_t(x));
        if (r % 5)
            table->set_timestamp(1, r, Timestamp(int64_t(x % 2000000000), int32_t(r % 1000000)));
        char name[12];
        std::snprintf(name, sizeof name, "n%09zu", r % 1000000000);
        table->set_string(2, r, name);
    }
    group.write_to_path(path);
}

struct Figures {
    double ms;
    size_t peak_heap;
};

// The check alone, on the file attached as a group attaches it.
Figures check_once(const std::string& path)
{
    SlabAlloc alloc;
    SlabAlloc::Config cfg;
    cfg.read_only = true;
    cfg.no_create = true;
    ref_type top_ref = alloc.attach_file(path, cfg);
    size_t before = g_heap.load();
    g_peak = before;
    auto start = Clock::now();
    check_image(alloc, top_ref, path);
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    return {ms, g_peak.load() - before};
}

// A damaged copy: the logical file size its top array records made no
// multiple of 8.
bool damaged_copy_refused(const std::string& path, const std::string& copy)
{
    std::string bytes;
    {
        util::File file(path);
        bytes.resize(size_t(file.get_size()));
        file.read(bytes.data(), bytes.size());
    }
    uint64_t top = 0;
    std::memcpy(&top, bytes.data() + bytes.size() - 16, 8);
    char* header = bytes.data() + top;
    size_t width = Array::get_width_from_header(header) / 8;
    if (Array::get_size_from_header(header) < 3 || width < 4)
        return false;
    // The logical size 4 bytes longer, into the footer: no multiple of 8.
    uint64_t logical = 0;
    std::memcpy(&logical, header + 8 + 2 * width, width);
    logical += 8;
    std::memcpy(header + 8 + 2 * width, &logical, width);
    {
        util::File::try_remove(copy);
        util::File file(copy, util::File::access_ReadWrite, util::File::create_IfMissing, util::File::flag_Truncate);
        file.write(bytes.data(), bytes.size());
    }
    try {
        SlabAlloc alloc;
        SlabAlloc::Config cfg;
        cfg.read_only = true;
        cfg.no_create = true;
        check_image(alloc, alloc.attach_file(copy, cfg), copy);
    }
    catch (const InvalidDatabase&) {
        return true;
    }
    return false;
}

} // namespace

int main(int argc, char** argv)
{
    bench::BenchDir scratch;
    std::string dir = argc > 1 ? argv[1] : scratch.path;
    int runs = argc > 2 ? std::atoi(argv[2]) : 5;
    bool all_met = true, all_right = true;
    for (size_t mb : {40, 200, 500}) {
        std::string path = util::File::resolve("check-" + std::to_string(mb) + "mb.tessel", dir);
        if (!util::File::exists(path)) {
            auto start = Clock::now();
            build_file(path, mb * 1000 * 1000 / 36);
            std::fprintf(stderr, "built %s in %.1f s\n", path.c_str(),
                         std::chrono::duration<double>(Clock::now() - start).count());
        }
        size_t file_size = size_t(util::File(path).get_size());
        std::vector<Figures> figures;
        try {
            for (int i = 0; i < runs; ++i)
                figures.push_back(check_once(path));
        }
        catch (const std::exception& e) {
            std::printf("%zu MB: the sound file was refused: %s\n", mb, e.what());
            all_right = false;
            continue;
        }
        std::sort(figures.begin(), figures.end(), [](auto& a, auto& b) { return a.ms < b.ms; });
        Figures median = figures[figures.size() / 2];
        size_t peak = 0;
        for (auto& f : figures)
            peak = std::max(peak, f.peak_heap);
        bool met = peak <= file_size / 32;
        all_met = all_met && met;
        std::printf("%4zu MB file (%zu bytes): check %.1f ms median of %d, peak heap %.2f MB = 1/%.0f of the file: "
                    "bar 1/32 %s\n",
                    mb, file_size, median.ms, runs, double(peak) / 1e6, peak ? double(file_size) / double(peak) : 0.0,
                    met ? "met" : "MISSED");
        if (!damaged_copy_refused(path, path + ".damaged")) {
            std::printf("%zu MB: a copy whose logical size is no multiple of 8 passed the check\n", mb);
            all_right = false;
        }
        util::File::try_remove(path + ".damaged");
    }
    if (!all_right)
        return 2;
    return all_met ? 0 : 1;
}
