// Conditions, actions and the per-search state of integer leaf searches.
// The condition classes are shared by the node accessor's finders and the
// query engine; a search state is used by one thread for one search.
#ifndef TESSEL_QUERY_CONDITIONS_HPP
#define TESSEL_QUERY_CONDITIONS_HPP

#include <cstddef>
#include <cstdint>

namespace tessel {

// An element v matches the search value x when the condition's compare holds.
struct Equal {
    static constexpr int condition = 0;
    static constexpr bool compare(int64_t v, int64_t x) noexcept { return v == x; }
    constexpr bool operator()(int64_t v, int64_t x) const noexcept { return compare(v, x); }
};

struct NotEqual {
    static constexpr int condition = 1;
    static constexpr bool compare(int64_t v, int64_t x) noexcept { return v != x; }
    constexpr bool operator()(int64_t v, int64_t x) const noexcept { return compare(v, x); }
};

struct Greater {
    static constexpr int condition = 2;
    static constexpr bool compare(int64_t v, int64_t x) noexcept { return v > x; }
    constexpr bool operator()(int64_t v, int64_t x) const noexcept { return compare(v, x); }
};

struct Less {
    static constexpr int condition = 3;
    static constexpr bool compare(int64_t v, int64_t x) noexcept { return v < x; }
    constexpr bool operator()(int64_t v, int64_t x) const noexcept { return compare(v, x); }
};

enum Action : int32_t {
    action_FirstMatch = 0,
    action_Sum = 1,
    action_Max = 2,
    action_Min = 3,
    action_Count = 4,
    action_CollectAll = 5,
    action_Callback = 7,
};

class QueryStateBase {
public:
    virtual ~QueryStateBase() = default;
};

template <class R>
class QueryState;

// One search over many leaves: the caller sets the fields before the first
// leaf and reads m_state after the last.
template <>
class QueryState<int64_t> : public QueryStateBase {
public:
    int64_t m_state = 0;
    uint64_t m_match_count = 0;
    uint64_t m_limit = 0;
    uint64_t m_minmax_index = uint64_t(-1);
};

} // namespace tessel

#endif // TESSEL_QUERY_CONDITIONS_HPP
