// The leaf search kernels against a naive per-element model of the same
// rules, plus the cases where the rules themselves are easy to get wrong.
#include <tessel/array_direct.hpp>
#include <tessel/array_find.hpp>
#include <tessel/alloc.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

using namespace tessel;

namespace {

constexpr size_t widths[] = {0, 1, 2, 4, 8, 16, 32, 64};
constexpr Action actions[] = {action_FirstMatch, action_Sum,        action_Max,     action_Min,
                              action_Count,      action_CollectAll, action_Callback};
constexpr int conditions[] = {cond_Equal, cond_NotEqual, cond_Greater, cond_Less, cond_AnyValue, cond_NonNull};

// A packed leaf payload of one width, sized as a node payload (whole words).
struct Leaf {
    size_t width = 0;
    std::vector<int64_t> values; // stored elements; element 0 is the marker when nullable
    std::vector<uint64_t> words;

    Leaf(size_t w, std::vector<int64_t> v)
        : width(w)
        , values(std::move(v))
        , words((values.size() * w + 63) / 64 + 1)
    {
        // One spare word keeps the payload non-empty; kernels must not need it.
        words.resize(std::max<size_t>(1, (values.size() * w + 63) / 64));
        dispatch_width(width, [&](auto wc) {
            for (size_t i = 0; i < values.size(); ++i)
                set_direct<decltype(wc)::value>(data(), i, values[i]);
        });
    }
    char* data()
    {
        return reinterpret_cast<char*>(words.data());
    }
    const char* data() const
    {
        return reinterpret_cast<const char*>(words.data());
    }
};

struct VectorCollector : MatchCollector {
    std::vector<int64_t> rows;
    void add(int64_t row) override
    {
        rows.push_back(row);
    }
};

QueryState<long long> fresh_state(Action action, uint64_t limit, VectorCollector* collector = nullptr)
{
    QueryState<long long> st;
    st.m_match_count = 0;
    st.m_limit = limit;
    st.m_minmax_index = npos;
    switch (action) {
        case action_FirstMatch: st.m_state = int64_t(npos); break;
        case action_Max: st.m_state = std::numeric_limits<int64_t>::min(); break;
        case action_Min: st.m_state = std::numeric_limits<int64_t>::max(); break;
        case action_CollectAll: st.m_state = int64_t(reinterpret_cast<intptr_t>(collector)); break;
        default: st.m_state = 0;
    }
    return st;
}

bool search(const Leaf& leaf, int cond, Action action, int64_t x, size_t start, size_t end, size_t base,
            QueryState<long long>& st, FindCallback cb = {}, bool nullable = false, bool find_null = false)
{
    return _impl::find_dispatch(cond, action, leaf.width, leaf.data(), leaf.values.size(), x, start, end, base,
                                &st, cb, nullable, find_null);
}

// The model: every element of the range tested in order, each match taken
// with the action's effect, the limit tested after every match.
struct Model {
    QueryState<long long> st;
    std::vector<int64_t> rows;
    std::vector<size_t> calls;

    bool take(Action action, size_t row, bool has_value, int64_t v, const std::function<bool(size_t)>& cb)
    {
        switch (action) {
            case action_FirstMatch:
                st.m_state = int64_t(row);
                ++st.m_match_count;
                return false;
            case action_Sum:
                if (has_value) {
                    st.m_state = int64_t(uint64_t(st.m_state) + uint64_t(v));
                    ++st.m_match_count;
                }
                break;
            case action_Max:
            case action_Min:
                if (has_value) {
                    ++st.m_match_count;
                    bool better = action == action_Max ? v > st.m_state : v < st.m_state;
                    if (better || st.m_minmax_index == npos) {
                        st.m_state = v;
                        st.m_minmax_index = row;
                    }
                }
                break;
            case action_Count:
                ++st.m_state;
                st.m_match_count = uint64_t(st.m_state);
                break;
            case action_CollectAll:
                ++st.m_match_count;
                rows.push_back(int64_t(row));
                break;
            case action_Callback:
                calls.push_back(row);
                return cb(row);
        }
        return st.m_match_count < st.m_limit;
    }

    bool run(const Leaf& leaf, int cond, Action action, int64_t x, size_t start, size_t end, size_t base,
             bool nullable, bool find_null, const std::function<bool(size_t)>& cb)
    {
        if (action != action_FirstMatch && action != action_Callback && st.m_match_count >= st.m_limit)
            return false;
        const std::vector<int64_t>& s = leaf.values;
        size_t user_size = nullable ? s.size() - 1 : s.size();
        if (end == npos)
            end = user_size;
        int64_t marker = nullable ? s[0] : 0;
        for (size_t i = start; i < end; ++i) {
            int64_t v = s[nullable ? i + 1 : i];
            bool is_null = nullable && v == marker;
            bool m = false;
            switch (cond) {
                case cond_Equal: m = nullable ? (find_null ? is_null : (!is_null && v == x)) : v == x; break;
                case cond_NotEqual: m = find_null ? !is_null : (is_null || v != x); break;
                case cond_Greater: m = !find_null && !is_null && v > x; break;
                case cond_Less: m = !find_null && !is_null && v < x; break;
                case cond_AnyValue: m = true; break;
                case cond_NonNull: m = !is_null; break;
            }
            if (m && !take(action, i + base, !is_null, v, cb))
                return false;
        }
        return true;
    }
};

int64_t lbound(size_t w)
{
    return lbound_for_width(w);
}
int64_t ubound(size_t w)
{
    return ubound_for_width(w);
}

std::string describe(uint64_t seed, size_t w, int cond, Action action, bool nullable, bool find_null)
{
    std::ostringstream os;
    os << "seed " << seed << " width " << w << " cond " << cond << " action " << int(action)
       << (nullable ? " nullable" : "") << (find_null ? " find_null" : "");
    return os.str();
}

} // namespace

// Every width x condition x action, plain and nullable, over one to three
// leaves searched with one carried state, against the model.
TEST(ArrayFind, KernelsMatchNaiveModel)
{
    const uint64_t seed = std::random_device{}();
    std::mt19937_64 rng(seed);
    auto rnd = [&](uint64_t n) { return n == 0 ? 0 : rng() % n; };

    for (size_t w : widths) {
        for (int cond : conditions) {
            for (Action action : actions) {
                for (int variant = 0; variant < 3; ++variant) {
                    bool nullable = variant > 0;
                    bool find_null = variant == 2;
                    for (int iter = 0; iter < 25; ++iter) {
                        SCOPED_TRACE(describe(seed, w, cond, action, nullable, find_null) + " iter " +
                                     std::to_string(iter));
                        const int64_t lb = lbound(w), ub = ubound(w);
                        auto in_width = [&](uint64_t r) -> int64_t {
                            if (w == 64)
                                return int64_t(r);
                            return lb + int64_t(r % uint64_t(ub - lb + 1));
                        };
                        // A few distinct values make equal elements and ties common.
                        std::vector<int64_t> pool;
                        for (int k = 0; k < 4; ++k)
                            pool.push_back(in_width(rng()));
                        pool.push_back(lb);
                        pool.push_back(ub);
                        int64_t x;
                        switch (rnd(6)) {
                            case 0: x = pool[rnd(pool.size())]; break;
                            case 1: x = lb == std::numeric_limits<int64_t>::min() ? lb : lb - 1; break;
                            case 2: x = ub == std::numeric_limits<int64_t>::max() ? ub : ub + 1; break;
                            case 3: x = 0; break;
                            default: x = in_width(rng());
                        }

                        Model model;
                        VectorCollector collector;
                        uint64_t limit = rnd(4) == 0 ? 1 + rnd(40) : npos;
                        if (action == action_FirstMatch)
                            limit = 1;
                        model.st = fresh_state(action, limit, &collector);
                        QueryState<long long> st = model.st;
                        // A callback that stops at some point.
                        size_t stop_after = rnd(3) == 0 ? rnd(30) : npos;
                        std::vector<size_t> calls;
                        size_t model_calls = 0;
                        auto cb = [&](size_t row) {
                            calls.push_back(row);
                            return calls.size() <= stop_after;
                        };
                        std::function<bool(size_t)> model_cb = [&](size_t) { return ++model_calls <= stop_after; };

                        size_t leaves = 1 + rnd(3);
                        size_t base = rnd(5) == 0 ? 0 : rnd(100000);
                        for (size_t l = 0; l < leaves; ++l) {
                            size_t n = rnd(4) == 0 ? rnd(10) : rnd(300);
                            std::vector<int64_t> vals;
                            if (nullable) {
                                int64_t marker = rnd(3) == 0 ? pool[rnd(pool.size())] : ub;
                                vals.push_back(w == 0 ? 0 : marker);
                            }
                            for (size_t i = 0; i < n; ++i)
                                vals.push_back(w == 0 ? 0 : (rnd(3) ? pool[rnd(pool.size())] : in_width(rng())));
                            if (nullable && w != 0 && rnd(2))
                                for (size_t i = 1; i < vals.size(); ++i)
                                    if (rnd(5) == 0)
                                        vals[i] = vals[0];
                            Leaf leaf(w, vals);
                            size_t user_n = n;
                            size_t start = rnd(3) == 0 ? 0 : rnd(user_n + 1);
                            size_t end = rnd(3) == 0 ? npos : start + rnd(user_n - start + 1);
                            bool want = model.run(leaf, cond, action, x, start, end, base, nullable, find_null,
                                                  model_cb);
                            bool got;
                            if (action == action_Callback)
                                got = search(leaf, cond, action, x, start, end, base, st, cb, nullable, find_null);
                            else
                                got = search(leaf, cond, action, x, start, end, base, st, {}, nullable,
                                             find_null);
                            ASSERT_EQ(got, want) << "leaf " << l << " start " << start << " end " << end
                                                 << " x " << x << " n " << n;
                            if (action != action_CollectAll) {
                                ASSERT_EQ(st.m_state, model.st.m_state) << "leaf " << l << " x " << x;
                            }
                            ASSERT_EQ(st.m_match_count, model.st.m_match_count) << "leaf " << l << " x " << x;
                            ASSERT_EQ(st.m_minmax_index, model.st.m_minmax_index) << "leaf " << l;
                            ASSERT_EQ(collector.rows, model.rows);
                            ASSERT_EQ(calls, model.calls);
                            if (!got)
                                break;
                            base += n + rnd(3);
                        }
                    }
                }
            }
        }
    }
}
