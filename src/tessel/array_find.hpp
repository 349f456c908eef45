// The search kernels of one integer leaf and the leaf's own scans, over the raw
// bit-packed payload. The node accessor `Array` exposes them as members; they
// live here, on (payload, size), so that each is compiled once per width,
// condition and action in array_find.cpp and array_search.cpp. Read-only on the
// payload; any number of threads may search one unchanging leaf at once.
#ifndef TESSEL_ARRAY_FIND_HPP
#define TESSEL_ARRAY_FIND_HPP

#include <cstddef>
#include <cstdint>

#include <tessel/query_conditions.hpp>
#include <tessel/query_state.hpp>

namespace tessel::_impl {

// One search of [start, end) of a leaf of width W holding `size` stored
// elements at `data`, reporting matches as index + baseindex to action A.
// With nullable_array, stored element 0 is the null marker and start / end /
// reported indexes are user indexes (stored index - 1). Returns false when the
// search must stop (first match found, limit reached, callback said stop).
// Callback is the callable of action_Callback: the type-erased FindCallback
// here, a caller's own type where array_find_tpl.hpp instantiates it.
template <class Cond, Action A, size_t W, class Callback = FindCallback>
bool find_kernel(const char* data, size_t size, int64_t value, size_t start, size_t end, size_t baseindex,
                 QueryState<long long>* state, Callback callback, bool nullable_array, bool find_null);

// The run-time entry: condition code, action code and width select one kernel.
// An unknown condition or action searches nothing and returns false; an
// unknown width is width 0.
bool find_dispatch(int cond, Action action, size_t width, const char* data, size_t size, int64_t value,
                   size_t start, size_t end, size_t baseindex, QueryState<long long>* state,
                   FindCallback callback, bool nullable_array, bool find_null);

// Whole-range scans of [start, end) (start < end for maximum / minimum); the
// caller has checked the range. Sums wrap around on overflow.
template <size_t W>
int64_t sum(const char* data, size_t start, size_t end) noexcept;
// The first largest / smallest element: its value and index.
template <size_t W>
void maximum(const char* data, size_t start, size_t end, int64_t& result, size_t& ndx) noexcept;
template <size_t W>
void minimum(const char* data, size_t start, size_t end, int64_t& result, size_t& ndx) noexcept;

// Ordered search of an ascending leaf: the number of elements below value
// (lower) or at or below value (upper).
template <size_t W>
size_t lower_bound_int(const char* data, size_t size, int64_t value) noexcept;
template <size_t W>
size_t upper_bound_int(const char* data, size_t size, int64_t value) noexcept;
// The first index in [start, min(end, size)) whose element is >= target, or npos.
template <size_t W>
size_t find_gte(const char* data, size_t size, int64_t target, size_t start, size_t end) noexcept;

} // namespace tessel::_impl

namespace tessel::util {
// Index (0 to 63) of the lowest set bit of a non-zero word; 32 for 0.
size_t first_set_bit64(uint64_t v) noexcept;
} // namespace tessel::util

// Every kernel and scan is instantiated once, in array_find.cpp and
// array_search.cpp.
#define TESSEL_FOR_EACH_WIDTH(X, ...)                                                                              \
    X(0, __VA_ARGS__) X(1, __VA_ARGS__) X(2, __VA_ARGS__) X(4, __VA_ARGS__) X(8, __VA_ARGS__) X(16, __VA_ARGS__)    \
        X(32, __VA_ARGS__) X(64, __VA_ARGS__)

#define TESSEL_KERNEL_FOR_WIDTH(W, prefix, Cond, A)                                                                \
    prefix template bool tessel::_impl::find_kernel<tessel::Cond, tessel::A, W>(                                   \
        const char*, size_t, int64_t, size_t, size_t, size_t, tessel::QueryState<long long>*,                      \
        tessel::FindCallback, bool, bool);

#define TESSEL_KERNELS_FOR_ACTION(prefix, Cond, A) TESSEL_FOR_EACH_WIDTH(TESSEL_KERNEL_FOR_WIDTH, prefix, Cond, A)

#define TESSEL_KERNELS_FOR_CONDITION(prefix, Cond)                                                                 \
    TESSEL_KERNELS_FOR_ACTION(prefix, Cond, action_FirstMatch)                                                     \
    TESSEL_KERNELS_FOR_ACTION(prefix, Cond, action_Sum)                                                            \
    TESSEL_KERNELS_FOR_ACTION(prefix, Cond, action_Max)                                                            \
    TESSEL_KERNELS_FOR_ACTION(prefix, Cond, action_Min)                                                            \
    TESSEL_KERNELS_FOR_ACTION(prefix, Cond, action_Count)                                                          \
    TESSEL_KERNELS_FOR_ACTION(prefix, Cond, action_CollectAll)                                                     \
    TESSEL_KERNELS_FOR_ACTION(prefix, Cond, action_Callback)

#define TESSEL_ALL_KERNELS(prefix)                                                                                 \
    TESSEL_KERNELS_FOR_CONDITION(prefix, Equal)                                                                    \
    TESSEL_KERNELS_FOR_CONDITION(prefix, NotEqual)                                                                 \
    TESSEL_KERNELS_FOR_CONDITION(prefix, Greater)                                                                  \
    TESSEL_KERNELS_FOR_CONDITION(prefix, Less)                                                                     \
    TESSEL_KERNELS_FOR_CONDITION(prefix, AnyValue)                                                                 \
    TESSEL_KERNELS_FOR_CONDITION(prefix, NonNull)

#define TESSEL_SCANS_FOR_WIDTH(W, prefix)                                                                          \
    prefix template int64_t tessel::_impl::sum<W>(const char*, size_t, size_t) noexcept;                           \
    prefix template void tessel::_impl::maximum<W>(const char*, size_t, size_t, int64_t&, size_t&) noexcept;      \
    prefix template void tessel::_impl::minimum<W>(const char*, size_t, size_t, int64_t&, size_t&) noexcept;      \
    prefix template size_t tessel::_impl::lower_bound_int<W>(const char*, size_t, int64_t) noexcept;               \
    prefix template size_t tessel::_impl::upper_bound_int<W>(const char*, size_t, int64_t) noexcept;               \
    prefix template size_t tessel::_impl::find_gte<W>(const char*, size_t, int64_t, size_t, size_t) noexcept;

#define TESSEL_ALL_SCANS(prefix) TESSEL_FOR_EACH_WIDTH(TESSEL_SCANS_FOR_WIDTH, prefix)

TESSEL_ALL_KERNELS(extern)
TESSEL_ALL_SCANS(extern)

#endif // TESSEL_ARRAY_FIND_HPP
