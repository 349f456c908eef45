// Actions and the per-search state of integer leaf searches. One state serves a
// whole search over many leaves; it belongs to the searching thread.
#ifndef TESSEL_QUERY_STATE_HPP
#define TESSEL_QUERY_STATE_HPP

#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>

namespace tessel {

// What a leaf search does with each match. Code 6 is "no action": every
// dispatcher refuses it, like any code above 7.
enum Action : int32_t {
    action_FirstMatch = 0,
    action_Sum = 1,
    action_Max = 2,
    action_Min = 3,
    action_Count = 4,
    action_CollectAll = 5,
    action_Callback = 7,
};

// What every state counts, whatever it aggregates: the matches taken so far
// and how many the search may take.
class QueryStateBase {
public:
    virtual ~QueryStateBase() {}

    uint64_t m_match_count = 0;
    uint64_t m_limit = 0;
};

template <class R>
class QueryState;

// Carried across the leaves of one search. The caller sets every field before
// the first leaf: m_state by action (npos for a first match, 0 for sums and
// counts, the smallest / largest value for max / min, the collector's address
// for collect-all), m_match_count 0, m_minmax_index npos, m_limit its limit.
template <>
class QueryState<long long> : public QueryStateBase {
public:
    int64_t m_state = 0;
    uint64_t m_minmax_index = uint64_t(-1); // npos while no extreme has been taken
};

// The states of aggregates over float and double values: a sum runs in double
// precision whatever the source, an extreme of a float source in float.
template <class R>
class FloatingQueryState : public QueryStateBase {
public:
    R m_state = 0;
    uint64_t m_minmax_index = uint64_t(-1);
};

template <>
class QueryState<double> : public FloatingQueryState<double> {
};

template <>
class QueryState<float> : public FloatingQueryState<float> {
};

// Receives the rows of action_CollectAll; the state's m_state holds the address
// of one, cast to an integer. The integer column is the system's collector.
class MatchCollector {
public:
    virtual void add(int64_t row) = 0;

protected:
    ~MatchCollector() = default;
};

// A non-owning reference to a callable bool(size_t) that receives the reported
// rows of action_Callback; returning false stops the search. It must not
// outlive the callable it refers to. An empty one means "no callback".
class FindCallback {
public:
    FindCallback() noexcept = default;

    template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, FindCallback>>>
    FindCallback(F&& f) noexcept
        : m_call(&call<std::remove_reference_t<F>>)
        , m_object(const_cast<void*>(static_cast<const void*>(std::addressof(f))))
    {
    }

    explicit operator bool() const noexcept
    {
        return m_call != nullptr;
    }

    bool operator()(size_t row) const
    {
        return m_call(m_object, row);
    }

private:
    template <class F>
    static bool call(void* object, size_t row)
    {
        return (*static_cast<F*>(object))(row);
    }

    bool (*m_call)(void*, size_t) = nullptr;
    void* m_object = nullptr;
};

} // namespace tessel

#endif // TESSEL_QUERY_STATE_HPP
