// The search kernels: one per (condition, action, width), all from the one
// template below. Each reads the payload 64 bits at a time where the width
// allows and hands its matches, in ascending index order, to the action.
#include <tessel/array_find_tpl.hpp>
#include <tessel/alloc.hpp>

namespace tessel::_impl {

namespace {

using KernelFn = bool (*)(const char*, size_t, int64_t, size_t, size_t, size_t, QueryState<long long>*,
                          FindCallback, bool, bool);

// Turns the run-time width into a template argument, so the width is chosen once per search and
// not once per element. Taking the address of a kernel also instantiates it for this condition and
// action.
template <class Cond, Action A>
KernelFn kernel_for_width(size_t width) noexcept
{
    switch (width) {
        case 1: return &find_kernel<Cond, A, 1>;
        case 2: return &find_kernel<Cond, A, 2>;
        case 4: return &find_kernel<Cond, A, 4>;
        case 8: return &find_kernel<Cond, A, 8>;
        case 16: return &find_kernel<Cond, A, 16>;
        case 32: return &find_kernel<Cond, A, 32>;
        case 64: return &find_kernel<Cond, A, 64>;
        // Width 0 and any width outside the seven above share the kernel for 0, the same fallback
        // dispatch_width uses.
        default: return &find_kernel<Cond, A, 0>;
    }
}

// Second step of the selection: the condition is already a type here, and the action becomes one
// before the width is looked at.
template <class Cond>
KernelFn kernel_for_action(Action action, size_t width) noexcept
{
    switch (action) {
        case action_FirstMatch: return kernel_for_width<Cond, action_FirstMatch>(width);
        case action_Sum: return kernel_for_width<Cond, action_Sum>(width);
        case action_Max: return kernel_for_width<Cond, action_Max>(width);
        case action_Min: return kernel_for_width<Cond, action_Min>(width);
        case action_Count: return kernel_for_width<Cond, action_Count>(width);
        case action_CollectAll: return kernel_for_width<Cond, action_CollectAll>(width);
        case action_Callback: return kernel_for_width<Cond, action_Callback>(width);
    }
    // Reached only when action holds none of the seven values above; find_dispatch tests for this
    // null before it calls.
    return nullptr;
}

} // namespace

// Picks one kernel in three steps, condition, action, then width, and calls it once. For example
// cond_Equal, action_Sum and width 8 end in find_kernel<Equal, action_Sum, 8>. An unknown
// condition or action returns false with state untouched, so false alone does not tell a caller
// whether a scan took place.
bool find_dispatch(int cond, Action action, size_t width, const char* data, size_t size, int64_t value,
                   size_t start, size_t end, size_t baseindex, QueryState<long long>* state,
                   FindCallback callback, bool nullable_array, bool find_null)
{
    KernelFn kernel = nullptr;
    switch (cond) {
        case cond_Equal: kernel = kernel_for_action<Equal>(action, width); break;
        case cond_NotEqual: kernel = kernel_for_action<NotEqual>(action, width); break;
        case cond_Greater: kernel = kernel_for_action<Greater>(action, width); break;
        case cond_Less: kernel = kernel_for_action<Less>(action, width); break;
        case cond_AnyValue: kernel = kernel_for_action<AnyValue>(action, width); break;
        case cond_NonNull: kernel = kernel_for_action<NonNull>(action, width); break;
        default: return false;
    }
    if (kernel == nullptr)
        return false;
    return kernel(data, size, value, start, end, baseindex, state, callback, nullable_array, find_null);
}

} // namespace tessel::_impl

TESSEL_ALL_KERNELS()

namespace tessel {

// Supplies the node's own width, payload and size, so a caller can't pass a width that disagrees
// with the data. Mind the argument order: callback comes last here but before the two null flags
// in find_dispatch.
bool Array::find(int cond, Action action, int64_t value, size_t start, size_t end, size_t baseindex,
                 QueryState<long long>* state, bool nullable_array, bool find_null, FindCallback callback) const
{
    return _impl::find_dispatch(cond, action, m_width, m_data, m_size, value, start, end, baseindex, state,
                                callback, nullable_array, find_null);
}

// Here the width is a template argument and is not compared with m_width: the caller must name the
// width the node has now, or the payload is read with the wrong element size.
template <class Cond, Action action, size_t width>
bool Array::compare_chunks(int64_t value, size_t start, size_t end, size_t baseindex,
                           QueryState<long long>* state, FindCallback callback) const
{
    // Runs before end is resolved, so the open-ended value must be let through explicitly.
    // Requiring start <= m_size keeps start <= end true once end becomes m_size. An empty range,
    // start == end, passes.
    if (!(start <= m_size && (end <= m_size || end == size_t(-1)) && start <= end))
        TESSEL_TERMINATE("Assertion failed: start <= m_size && (end <= m_size || end == size_t(-1)) && "
                         "start <= end");
    if (end == npos)
        end = m_size;
    // A refused entry returns before the taker exists and before any element is read.
    if (_impl::entry_refused<action>(state, callback))
        return false;
    _impl::MatchTaker<action> take(state, callback);
    _impl::LeafSearch<Cond, action, width> search(m_data, m_size, value, baseindex, take);
    return search.run_chunks(start, end);
}

// Tests the elements packed in one word, lowest lane first, and reports lane k as index
// lane0_index + k. At width 16 there are 64 / 16 = 4 lanes; with lane0_index 8, a match in lane 2
// is reported as 10. No node size is known here and every lane is compared, so the word must hold
// only elements the caller wants searched.
template <class Cond, Action action, size_t width>
bool Array::compare_lanes(int64_t value, uint64_t word, QueryState<long long>* state, size_t lane0_index,
                          FindCallback callback)
{
    static_assert(width >= 1 && width <= 16, "only widths below 32 pack several lanes in a word");
    if (_impl::entry_refused<action>(state, callback))
        return false;
    _impl::MatchTaker<action> take(state, callback);
    for (size_t lane = 0; lane < 64 / width; ++lane) {
        int64_t v = _impl::lane_value<width>(word, lane);
        // The taker sees only lanes that satisfy the condition, and its false ends the walk at
        // once. True at the end means the whole word was handled without a stop.
        if (Cond::compare(v, value) && !take.match(lane0_index + lane, v))
            return false;
    }
    return true;
}

// Reports a single match the caller has already found: no condition is tested, and row is passed
// on as it is.
template <Action action>
bool Array::apply_match(QueryState<long long>* state, size_t row, int64_t value, FindCallback callback)
{
    // Only the callback action needs a callback, so the null test is compiled for that action
    // alone.
    if constexpr (action == action_Callback) {
        if (!callback)
            return false;
    }
    _impl::MatchTaker<action> take(state, callback);
    return take.match(row, value);
}

// The template bodies live in this source file, so other translation units can link only to the
// combinations instantiated here. A new condition or action used elsewhere needs its own entry in
// these lists.
#define TESSEL_CHUNKS_FOR_WIDTH(W, Cond, A)                                                                        \
    template bool Array::compare_chunks<Cond, A, W>(int64_t, size_t, size_t, size_t, QueryState<long long>*,       \
                                                    FindCallback) const;
#define TESSEL_LANES_FOR_WIDTH(W, Cond, A)                                                                         \
    template bool Array::compare_lanes<Cond, A, W>(int64_t, uint64_t, QueryState<long long>*, size_t, FindCallback);
// The lane widths are written out because compare_lanes accepts only 1 to 16; a 32 or 64 entry
// would fail its static_assert.
#define TESSEL_SCANS_FOR_ACTION(Cond, A)                                                                           \
    TESSEL_FOR_EACH_WIDTH(TESSEL_CHUNKS_FOR_WIDTH, Cond, A)                                                        \
    TESSEL_LANES_FOR_WIDTH(1, Cond, A) TESSEL_LANES_FOR_WIDTH(2, Cond, A) TESSEL_LANES_FOR_WIDTH(4, Cond, A)       \
    TESSEL_LANES_FOR_WIDTH(8, Cond, A) TESSEL_LANES_FOR_WIDTH(16, Cond, A)
#define TESSEL_SCANS_FOR_CONDITION(Cond)                                                                           \
    TESSEL_SCANS_FOR_ACTION(Cond, action_FirstMatch)                                                               \
    TESSEL_SCANS_FOR_ACTION(Cond, action_Sum)                                                                      \
    TESSEL_SCANS_FOR_ACTION(Cond, action_Max)                                                                      \
    TESSEL_SCANS_FOR_ACTION(Cond, action_Min)                                                                      \
    TESSEL_SCANS_FOR_ACTION(Cond, action_Count)                                                                    \
    TESSEL_SCANS_FOR_ACTION(Cond, action_CollectAll)                                                               \
    TESSEL_SCANS_FOR_ACTION(Cond, action_Callback)

TESSEL_SCANS_FOR_CONDITION(Equal)
TESSEL_SCANS_FOR_CONDITION(NotEqual)
TESSEL_SCANS_FOR_CONDITION(Greater)
TESSEL_SCANS_FOR_CONDITION(Less)

template bool Array::apply_match<action_FirstMatch>(QueryState<long long>*, size_t, int64_t, FindCallback);
template bool Array::apply_match<action_Sum>(QueryState<long long>*, size_t, int64_t, FindCallback);
template bool Array::apply_match<action_Max>(QueryState<long long>*, size_t, int64_t, FindCallback);
template bool Array::apply_match<action_Min>(QueryState<long long>*, size_t, int64_t, FindCallback);
template bool Array::apply_match<action_Count>(QueryState<long long>*, size_t, int64_t, FindCallback);
template bool Array::apply_match<action_CollectAll>(QueryState<long long>*, size_t, int64_t, FindCallback);
template bool Array::apply_match<action_Callback>(QueryState<long long>*, size_t, int64_t, FindCallback);

// Calls through the accessor's table, which skips the switches of find_dispatch. The base index is
// 0, so the result counts from the start of this node.
size_t Array::find_first(int64_t value, size_t start, size_t end) const
{
    TESSEL_ASSERT(start <= m_size && (end <= m_size || end == size_t(-1)) && start <= end);
    QueryState<long long> state;
    // Preset to the not-found answer: if the search stores nothing, the cast at the end gives npos
    // back unchanged.
    state.m_state = int64_t(npos);
    state.m_match_count = 0;
    state.m_limit = 1;
    state.m_minmax_index = npos;
    (this->*(m_vtable->find_equal))(value, start, end, 0, &state);
    return size_t(state.m_state);
}

void Array::find_all(MatchCollector& result, int64_t value, size_t col_offset, size_t begin, size_t end) const
{
    TESSEL_ASSERT_EX(begin <= size(), begin, size());
    TESSEL_ASSERT(end == npos || (begin <= end && end <= size()));
    if (end == npos)
        end = m_size;
    QueryState<long long> state;
    // For the collecting action m_state carries the collector's address as an integer, not a
    // number to accumulate.
    state.m_state = int64_t(reinterpret_cast<intptr_t>(&result));
    state.m_match_count = 0;
    // find_first sets 1 here to stop at one match; npos leaves the collection effectively
    // unlimited.
    state.m_limit = npos;
    state.m_minmax_index = npos;
    find_for_condition<Equal>(action_CollectAll, value, begin, end, col_offset, &state, false, false);
}

} // namespace tessel
