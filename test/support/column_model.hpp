#ifndef TESSEL_TEST_SUPPORT_COLUMN_MODEL_HPP
#define TESSEL_TEST_SUPPORT_COLUMN_MODEL_HPP

#include <algorithm>
#include <cstddef>
#include <random>
#include <utility>

namespace tessel::test {

// The table's row removals and swaps, made alike on a column and on its
// model, a vector of the values the column should hold in row order, for
// the randomized column tests. Rows are drawn from rng; the model must not
// be empty.

// Erases 1 to max_count rows: the last ones, or from a random row.
template <class Col, class Model>
void erase_random_rows(Col& col, Model& model, std::mt19937_64& rng, size_t max_count)
{
    size_t n = model.size();
    size_t count = 1 + rng() % std::min(n, max_count);
    size_t pos = rng() % 2 ? n - count : rng() % (n - count + 1);
    col.erase_rows(pos, count, n, false);
    model.erase(model.begin() + std::ptrdiff_t(pos), model.begin() + std::ptrdiff_t(pos + count));
}

// Removes up to times random rows, each by moving the last row over it.
template <class Col, class Model>
void move_last_rows_over(Col& col, Model& model, std::mt19937_64& rng, int times)
{
    for (int k = 0; k < times && !model.empty(); ++k) {
        size_t pos = rng() % model.size();
        col.move_last_row_over(pos, model.size(), false);
        model[pos] = model.back();
        model.pop_back();
    }
}

// Swaps two random rows, which may be the same one.
template <class Col, class Model>
void swap_random_rows(Col& col, Model& model, std::mt19937_64& rng)
{
    size_t n = model.size();
    size_t a = rng() % n, b = rng() % n;
    col.swap_rows(a, b);
    std::swap(model[a], model[b]);
}

} // namespace tessel::test

#endif // TESSEL_TEST_SUPPORT_COLUMN_MODEL_HPP
