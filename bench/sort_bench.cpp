// Sorting a view of every row by one column: an integer column beside a
// double, a float, a timestamp and a string column of the same rows, each
// holding random values, two string columns of user names ("user" and the
// row's id in a random order, plain and zero-padded to eight digits) whose
// values share a prefix as long as or longer than the part of a string that
// orders it in one pass, and a plain std::sort of the doubles themselves.
// Only the sort is timed; the view is found before it.
//
// Bars: the sort by each of the other kinds costs at most 2x the sort by the
// integer column (met/missed).
//
// Usage: sort_bench [rows] [runs]

#include <tessel/group.hpp>
#include <tessel/query.hpp>
#include <tessel/sort_descriptor.hpp>
#include <tessel/table.hpp>
#include <tessel/table_view.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace tessel;
using Clock = std::chrono::steady_clock;

enum { c_int, c_double, c_float, c_timestamp, c_string, c_user, c_user_padded };

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The time of sorting a fresh view of every row by the column.
double time_sort(Table& t, size_t col)
{
    ViewDescriptorChain chain;
    chain.append_sort(SortDescriptor(t, {{col}}, {true}));
    TableView view = Query(t).find_all();
    auto start = Clock::now();
    view.apply_descriptors(chain);
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (view.size() != t.size())
        std::abort();
    return seconds;
}

} // namespace

int main(int argc, char** argv)
{
    size_t rows = argc > 1 ? size_t(std::atoll(argv[1])) : 100000;
    int runs = argc > 2 ? std::atoi(argv[2]) : 9;
    std::mt19937_64 rng(42);
    Group g;
    TableRef t = g.add_table("t");
    t->add_column(type_Int, "int");
    t->add_column(type_Double, "double");
    t->add_column(type_Float, "float");
    t->add_column(type_Timestamp, "timestamp");
    t->add_column(type_String, "string");
    t->add_column(type_String, "user");
    t->add_column(type_String, "user padded");
    t->add_empty_row(rows);
    std::vector<size_t> ids(rows);
    for (size_t r = 0; r < rows; ++r)
        ids[r] = r;
    std::shuffle(ids.begin(), ids.end(), rng);
    std::uniform_real_distribution<double> real(-1e6, 1e6);
    std::vector<double> doubles;
    for (size_t r = 0; r < rows; ++r) {
        double d = real(rng);
        doubles.push_back(d);
        t->set_int(c_int, r, int64_t(rng() % 2000000000) - 1000000000);
        t->set_double(c_double, r, d);
        t->set_float(c_float, r, float(d));
        t->set_timestamp(c_timestamp, r, Timestamp(int64_t(rng() % 2000000000), int32_t(rng() % 1000000000)));
        std::string s;
        for (size_t k = 8 + rng() % 5; k > 0; --k)
            s += char('a' + rng() % 26);
        t->set_string(c_string, r, s);
        t->set_string(c_user, r, "user" + std::to_string(ids[r]));
        char padded[32];
        std::snprintf(padded, sizeof padded, "user%08zu", ids[r]);
        t->set_string(c_user_padded, r, padded);
    }

    std::vector<double> plain;
    for (int i = 0; i < runs; ++i) {
        std::vector<double> v = doubles;
        auto start = Clock::now();
        std::sort(v.begin(), v.end());
        plain.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    }
    double plain_s = median(std::move(plain));

    const struct {
        const char* name;
        size_t col;
    } kinds[] = {{"double", c_double}, {"float", c_float}, {"timestamp", c_timestamp}, {"string", c_string},
                   {"user names", c_user}, {"padded user names", c_user_padded}};
    // The sorts take turns, run after run, so that a change in the machine's
    // load weighs on every kind alike.
    std::vector<double> int_times;
    std::vector<std::vector<double>> kind_times(std::size(kinds));
    for (int i = 0; i < runs; ++i) {
        int_times.push_back(time_sort(*t, c_int));
        for (size_t k = 0; k < std::size(kinds); ++k)
            kind_times[k].push_back(time_sort(*t, kinds[k].col));
    }
    double int_s = median(int_times);
    std::printf("%zu rows, random values, median of %d sorts\n", rows, runs);
    std::printf("  std::sort of the doubles  %8.2f ms\n", plain_s * 1e3);
    std::printf("  by int                    %8.2f ms\n", int_s * 1e3);
    std::vector<std::pair<const char*, double>> ratios;
    for (size_t k = 0; k < std::size(kinds); ++k) {
        double s = median(kind_times[k]);
        std::printf("  by %-22s %8.2f ms  (%.1fx the plain sort)\n", kinds[k].name, s * 1e3, s / plain_s);
        ratios.push_back({kinds[k].name, s / int_s});
    }
    for (const auto& [name, ratio] : ratios)
        std::printf("bar: sort by %s <= 2x sort by int: %.2fx  %s\n", name, ratio, ratio <= 2 ? "met" : "missed");
    return 0;
}
