// The bodies of Compare and make_expression, for the sources that
// instantiate them (query_compare.cpp, query_compare_string.cpp). Nothing else
// includes this header.
#ifndef TESSEL_QUERY_COMPARE_TPL_HPP
#define TESSEL_QUERY_COMPARE_TPL_HPP

#include <algorithm>
#include <cstring>
#include <limits>

#include <tessel/exceptions.hpp>
#include <tessel/mixed.hpp>
#include <tessel/query_compare.hpp>
#include <tessel/unicode.hpp>
#include <tessel/util/serializer.hpp>

namespace tessel {
namespace _impl {

// Picks the operand order of Compare::description. Swapping the operands leaves these conditions
// unchanged, so they keep left before right.
template <class Cond>
constexpr bool is_equality_condition() noexcept
{
    return std::is_same_v<Cond, Equal> || std::is_same_v<Cond, NotEqual> || std::is_same_v<Cond, EqualIns> ||
           std::is_same_v<Cond, NotEqualIns>;
}

// The order of two values that are not null. Integer-stored booleans and
// 32-bit integers compare by what they stand for.
template <class T, class E>
bool values_equal(const E& l, const E& r) noexcept
{
    // As bool, stored 1 and 2 are equal because both are nonzero. As int, only the low 32 bits
    // take part.
    if constexpr (std::is_same_v<T, bool>)
        return (l != 0) == (r != 0);
    else if constexpr (std::is_same_v<T, int>)
        return int32_t(l) == int32_t(r);
    else
        return l == r;
}

// For float and double this is false as soon as either side is a NaN, so l <= r must not be
// derived from !(r < l).
template <class T, class E>
bool value_less(const E& l, const E& r) noexcept
{
    return l < r;
}

// Selects at compile time the conditions whose matches takes the upper and lower case forms of the
// needle besides the needle itself.
template <class Cond>
constexpr bool is_case_insensitive() noexcept
{
    return std::is_same_v<Cond, EqualIns> || std::is_same_v<Cond, NotEqualIns> ||
           std::is_same_v<Cond, BeginsWithIns> || std::is_same_v<Cond, EndsWithIns> ||
           std::is_same_v<Cond, ContainsIns> || std::is_same_v<Cond, LikeIns>;
}

// Views the bytes of b without copying them, so the result must not outlive them.
template <class B>
StringData as_string(const B& b) noexcept
{
    return StringData(b.data(), b.size());
}

// The test of one pair, left value first. ln and rn say which is null.
template <class Cond, class T>
struct ValueTest {
    using E = typename ValueElement<T>::type;

    // For byte strings the left value is the needle and the right one the value searched, hence
    // the swapped order in the calls of matches: BeginsWith with l "ab" and r "abc" passes.
    static bool test(const E& l, bool ln, const E& r, bool rn)
    {
        if constexpr (std::is_same_v<T, StringData> || std::is_same_v<T, BinaryData>) {
            // Byte strings carry their nulls in the views.
            (void)ln;
            (void)rn;
            if constexpr (is_case_insensitive<Cond>()) {
                // The case forms need named strings, since matches gets only views of them. They
                // are built anew for each pair; search_constant avoids that cost for a constant
                // needle.
                std::string upper = case_map_to_string(as_string(l), true);
                std::string lower = case_map_to_string(as_string(l), false);
                return Cond::matches(as_string(r), as_string(l), StringData(upper), StringData(lower));
            }
            else {
                return Cond::matches(as_string(r), as_string(l));
            }
        }
        else if constexpr (std::is_same_v<Cond, Equal>) {
            // Two nulls are equal, and a null equals nothing else. The flags decide before the
            // elements are compared, so the element standing for a null never takes part as a
            // number.
            if (ln || rn)
                return ln && rn;
            return values_equal<T>(l, r);
        }
        else if constexpr (std::is_same_v<Cond, NotEqual>) {
            // Exactly one null counts as different, two nulls do not: null against 5 passes, null
            // against null fails.
            if (ln || rn)
                return ln != rn;
            return !values_equal<T>(l, r);
        }
        else if constexpr (std::is_same_v<Cond, Less>) {
            // A null has no place in the order, so a strict comparison fails as soon as either
            // side is null.
            return !ln && !rn && value_less<T>(l, r);
        }
        else if constexpr (std::is_same_v<Cond, Greater>) {
            return !ln && !rn && value_less<T>(r, l);
        }
        else if constexpr (std::is_same_v<Cond, LessEqual>) {
            // Two nulls pass here through the equality half of the condition, although they fail
            // Less.
            if (ln || rn)
                return ln && rn;
            // Written as l < r or l == r so that a NaN passes neither.
            return value_less<T>(l, r) || values_equal<T>(l, r);
        }
        else {
            // A condition without a branch above stops the build here instead of being tested as
            // GreaterEqual.
            static_assert(std::is_same_v<Cond, GreaterEqual>);
            if (ln || rn)
                return ln && rn;
            return value_less<T>(r, l) || values_equal<T>(l, r);
        }
    }
};

// The value a search index is asked for.
template <class T, class E>
Mixed lookup_value(const E& e) noexcept
{
    // The constant has to be normalised the way values_equal does it, or the index and the
    // row-by-row test would disagree: a stored boolean 2 is looked up as true, and an int by its
    // low 32 bits, widened again.
    if constexpr (std::is_same_v<T, bool>)
        return Mixed(e != 0);
    else if constexpr (std::is_same_v<T, int>)
        return Mixed(int64_t(int32_t(e)));
    else
        return Mixed(e);
}

} // namespace _impl

// Only the left operand is examined for being constant. A constant on the right is evaluated along
// with the rows, so it gains neither the single evaluation nor the index. The evaluation happens
// here already, so the operands must fit T before construction, which make_expression checks.
template <class Cond, class T, class TLeft, class TRight>
Compare<Cond, T, TLeft, TRight>::Compare(std::unique_ptr<Subexpr> left, std::unique_ptr<Subexpr> right)
    : m_left(std::move(left))
    , m_right(std::move(right))
{
    TESSEL_ASSERT(m_left && m_right);
    m_left_constant = m_left->has_constant_evaluation();
    if (m_left_constant)
        evaluate_constant();
}

template <class Cond, class T, class TLeft, class TRight>
void Compare<Cond, T, TLeft, TRight>::evaluate_constant()
{
    // A constant does not depend on a row, so not_found stands in for the row index.
    m_left->evaluate(not_found, m_constant_values);
    if constexpr (_impl::is_case_insensitive<Cond>()) {
        // A constant without values has no first element to read. Otherwise the first value alone
        // supplies the needle: "aB" gives the forms "AB" and "ab".
        if (m_constant_values.m_count > 0) {
            StringData needle = _impl::as_string(m_constant_values.get(0));
            m_needle_upper = case_map_to_string(needle, true);
            m_needle_lower = case_map_to_string(needle, false);
        }
    }
}

// Members initialise in declaration order, so the left clone records its patches before the right
// one, and apply_handover_patch relies on that order. The constant is evaluated again from the
// cloned operand. The match list is not copied: the clone tests row by row until its own init.
template <class Cond, class T, class TLeft, class TRight>
Compare<Cond, T, TLeft, TRight>::Compare(const Compare& other, QueryNodeHandoverPatches* patches)
    : m_left(other.m_left->clone(patches))
    , m_right(other.m_right->clone(patches))
    , m_left_constant(other.m_left_constant)
{
    if (m_left_constant)
        evaluate_constant();
}

template <class Cond, class T, class TLeft, class TRight>
Compare<Cond, T, TLeft, TRight>::~Compare() noexcept = default;

// Prepares a search and returns a number that falls with the work per row: 50 when both operands
// are evaluated, 10 for a constant tested against rows, 0 when a match list stands ready.
template <class Cond, class T, class TLeft, class TRight>
double Compare<Cond, T, TLeft, TRight>::init()
{
    // Cleared first, so that each early return below, or an exception from find_all, leaves
    // find_first testing rows instead of walking the list of an earlier search.
    m_index_ready = false;
    if (!m_left_constant)
        return 50.0;
    if constexpr (std::is_same_v<Cond, Equal>) {
        if (!m_right->has_search_index())
            return 10.0;
        // Only the first constant value takes part.
        bool null_constant = m_constant_values.m_count == 0 || m_constant_values.is_null(0);
        // A path of links gives a null to the rows it reaches nothing from,
        // which no index of the target column knows about.
        if (null_constant && m_right->links_exist())
            return 10.0;
        // Stays empty for a null constant, which asks find_all for the rows holding null.
        util::Optional<Mixed> value;
        if (!null_constant) {
            if constexpr (std::is_floating_point_v<T>) {
                // Float and double columns carry no index: an indexed operand
                // here holds integers, compared as T. Its index knows them by
                // integer key, and answers for a constant only where that key
                // is exact; a fraction, a NaN or a magnitude where integers
                // round together is left to the row-by-row test.
                auto c = m_constant_values.get(0);
                // The limit is 2^24 = 16777216 for float and 2^53 for double. It is excluded
                // itself, because the integer 16777217 becomes 16777216 as a float, so one key
                // would no longer cover all equal rows.
                constexpr T exact_limit = T(uint64_t(1) << std::numeric_limits<T>::digits);
                // The range test is negated as a whole so that a NaN, which fails both
                // comparisons, is turned away too. It must come before the cast, which is
                // undefined for values outside int64_t. For 2.5 the cast gives 2, which differs,
                // so rows are tested; 3.0 goes on as key 3.
                if (!(c > -exact_limit && c < exact_limit) || c != T(int64_t(c)))
                    return 10.0;
                value = Mixed(int64_t(c));
            }
            else {
                value = _impl::lookup_value<T>(m_constant_values.get(0));
            }
        }
        std::vector<size_t> matches = m_right->find_all(value);
        // find_first_in_matches walks upwards and stops at the first row at or past its end, so
        // the list must ascend: {7, 2, 7} becomes {2, 7}.
        std::sort(matches.begin(), matches.end());
        matches.erase(std::unique(matches.begin(), matches.end()), matches.end());
        m_index_matches = std::move(matches);
        m_index_ready = true;
        // The walk restarts with each init; a cursor left from the previous search would skip the
        // first matches of the new list.
        m_index_cursor = 0;
        m_index_last_start = 0;
        m_index_count = m_index_matches.size();
        return 0.0;
    }
    else {
        return 10.0;
    }
}

// Returns the first match in [start, end) by moving a cursor that persists between calls, so a
// whole search passes over the list about once. A start that grows must lie beyond the row last
// returned, because the cursor has already left that row. With matches {2, 7, 9}, the range 0 to 8
// gives 2, and 3 to 8 gives 7.
template <class Cond, class T, class TLeft, class TRight>
size_t Compare<Cond, T, TLeft, TRight>::find_first_in_matches(size_t start, size_t end)
{
    if (m_index_count == 0)
        return not_found;
    // The engine's starts grow within a search; a start that does not grow
    // begins a new walk.
    if (start <= m_index_last_start)
        m_index_cursor = 0;
    else
        m_index_last_start = start;
    while (m_index_cursor < m_index_count) {
        size_t row = m_index_matches[m_index_cursor];
        // Leaves the cursor on this match, so that a later range starting at the present end still
        // finds it.
        if (row >= end)
            return not_found;
        // Moves on even when the row is returned, so the next call begins behind it.
        ++m_index_cursor;
        if (row >= start)
            return row;
    }
    return not_found;
}

// Tests the first constant value against each value of one evaluation of the right operand.
template <class Cond, class T, class TLeft, class TRight>
size_t Compare<Cond, T, TLeft, TRight>::search_constant(const Value<T>& right) const
{
    size_t n = right.m_count;
    if (n == 0)
        return npos;
    const auto& storage = m_constant_values.m_storage;
    const auto& c = storage[0];
    bool cn = storage.is_null_element(c);
    const auto* values = right.m_storage.data();
    if constexpr (_impl::is_case_insensitive<Cond>()) {
        // The constant needle's case forms are made once, not per value.
        StringData needle = _impl::as_string(c);
        StringData upper(m_needle_upper), lower(m_needle_lower);
        for (size_t i = 0; i < n; ++i) {
            // Values from a link list all belong to one row, so their position is no row offset.
            // If a row reaches {4, 9} and 9 passes, the answer is 0, not 1.
            if (Cond::matches(_impl::as_string(values[i]), needle, upper, lower))
                return right.m_from_link_list ? 0 : i;
        }
        return npos;
    }
    for (size_t i = 0; i < n; ++i) {
        const auto& v = values[i];
        if (_impl::ValueTest<Cond, T>::test(c, cn, v, right.m_storage.is_null_element(v)))
            return right.m_from_link_list ? 0 : i;
    }
    return npos;
}

// Without link lists the operands are paired position by position, each position being one row
// further. With a link list on one side, its values are tried in turn against the single value of
// the other side.
template <class Cond, class T, class TLeft, class TRight>
size_t Compare<Cond, T, TLeft, TRight>::search_pair(const Value<T>& left, const Value<T>& right) const
{
    const auto& ls = left.m_storage;
    const auto& rs = right.m_storage;
    if (left.m_from_link_list && right.m_from_link_list)
        return npos;
    if (left.m_from_link_list) {
        if (left.m_count == 0 || right.m_count == 0)
            return npos;
        // Position 0 is the value of the row being evaluated. Further positions belong to later
        // rows, which find_first reaches in steps of one.
        const auto& r = rs[0];
        bool rn = rs.is_null_element(r);
        for (size_t i = 0; i < left.m_count; ++i) {
            const auto& l = ls[i];
            if (_impl::ValueTest<Cond, T>::test(l, ls.is_null_element(l), r, rn))
                return 0;
        }
        return npos;
    }
    // The mirrored case. The left value still goes first into the test, or Less and Greater would
    // change places.
    if (right.m_from_link_list) {
        if (right.m_count == 0 || left.m_count == 0)
            return npos;
        const auto& l = ls[0];
        bool ln = ls.is_null_element(l);
        for (size_t i = 0; i < right.m_count; ++i) {
            const auto& r = rs[i];
            if (_impl::ValueTest<Cond, T>::test(l, ln, r, rs.is_null_element(r)))
                return 0;
        }
        return npos;
    }
    // Only positions filled on both sides can be compared; find_first advances by the same
    // minimum, so the rest of the longer side is evaluated again.
    size_t n = std::min(left.m_count, right.m_count);
    for (size_t i = 0; i < n; ++i) {
        const auto& l = ls[i];
        const auto& r = rs[i];
        if (_impl::ValueTest<Cond, T>::test(l, ls.is_null_element(l), r, rs.is_null_element(r)))
            return i;
    }
    return npos;
}

// Walks the match list if init made one, and otherwise evaluates the operands from start on,
// advancing by the rows each evaluation covered. Returns not_found when no row passes or the range
// is empty.
template <class Cond, class T, class TLeft, class TRight>
size_t Compare<Cond, T, TLeft, TRight>::find_first(size_t start, size_t end)
{
    if (m_index_ready)
        return find_first_in_matches(start, end);
    Value<T> left;
    Value<T> right;
    size_t row = start;
    while (row < end) {
        size_t offset;
        size_t step;
        if (m_left_constant) {
            m_right->evaluate(row, right);
            offset = search_constant(right);
            // A link list covers one row however many values it holds; stepping by its count would
            // skip rows.
            step = right.m_from_link_list ? 1 : right.m_count;
        }
        else {
            m_left->evaluate(row, left);
            m_right->evaluate(row, right);
            offset = search_pair(left, right);
            step = (left.m_from_link_list || right.m_from_link_list) ? 1 : std::min(left.m_count, right.m_count);
        }
        // An evaluation can reach past end. With row 16, end 20 and eight values, a hit at offset
        // 5 would be row 21, so it is dropped, and the step of 8 ends the loop.
        if (offset != npos && offset < end - row)
            return row + offset;
        // An evaluation without values still covers its row.
        row += std::max<size_t>(step, 1);
    }
    return not_found;
}

// A match list made by init still describes the former table, so init has to run again before the
// next search.
template <class Cond, class T, class TLeft, class TRight>
void Compare<Cond, T, TLeft, TRight>::set_base_table(const Table* table)
{
    m_left->set_base_table(table);
    m_right->set_base_table(table);
}

template <class Cond, class T, class TLeft, class TRight>
void Compare<Cond, T, TLeft, TRight>::verify_column() const
{
    m_left->verify_column();
    m_right->verify_column();
}

// An operand that reports no table is passed over. Two reported tables must be the same one, since
// a single row index drives both operands, and the result is null if neither reports any.
template <class Cond, class T, class TLeft, class TRight>
const Table* Compare<Cond, T, TLeft, TRight>::get_base_table() const
{
    const Table* l = m_left->get_base_table();
    const Table* r = m_right->get_base_table();
    TESSEL_ASSERT(l == nullptr || r == nullptr || l == r);
    return l ? l : r;
}

template <class Cond, class T, class TLeft, class TRight>
std::string Compare<Cond, T, TLeft, TRight>::description(util::serializer::DescriptionContext& state) const
{
    std::string text;
    if constexpr (_impl::is_equality_condition<Cond>() || std::is_same_v<Cond, Less> ||
                  std::is_same_v<Cond, LessEqual> || std::is_same_v<Cond, Greater> ||
                  std::is_same_v<Cond, GreaterEqual>) {
        text = m_left->description(state);
        text += ' ';
        text += Cond::description();
        text += ' ';
        text += m_right->description(state);
    }
    else {
        // The tested side first, then the needle or pattern, as a query
        // states them.
        text = m_right->description(state);
        text += ' ';
        text += Cond::description();
        text += ' ';
        text += m_left->description(state);
    }
    return util::serializer::print_value<std::string>(std::move(text));
}

// Uses new directly because the copying constructor is private, out of reach for std::make_unique.
template <class Cond, class T, class TLeft, class TRight>
std::unique_ptr<Expression> Compare<Cond, T, TLeft, TRight>::clone(QueryNodeHandoverPatches* patches) const
{
    return std::unique_ptr<Expression>(new Compare(*this, patches));
}

template <class Cond, class T, class TLeft, class TRight>
void Compare<Cond, T, TLeft, TRight>::apply_handover_patch(QueryNodeHandoverPatches& patches, Group& group)
{
    // The left operand recorded first, so the right one takes its records
    // from the end first.
    m_right->apply_handover_patch(patches, group);
    m_left->apply_handover_patch(patches, group);
}

template <class T>
bool operand_converts_to(const Subexpr& operand) noexcept
{
    // The tag passes only a type. The cast is made on a pointer, so a mismatch gives null instead
    // of throwing, as noexcept requires.
    auto is = [&](auto tag) { return dynamic_cast<const Subexpr2<decltype(tag)>*>(&operand) != nullptr; };
    if (is(bool()))
        return value_converts<bool, T>();
    if (is(int()))
        return value_converts<int, T>();
    if (is(int64_t()))
        return value_converts<int64_t, T>();
    if (is(float()))
        return value_converts<float, T>();
    if (is(double()))
        return value_converts<double, T>();
    if (is(Timestamp()))
        return value_converts<Timestamp, T>();
    if (is(StringData()))
        return value_converts<StringData, T>();
    if (is(BinaryData()))
        return value_converts<BinaryData, T>();
    if (is(RowIndex()))
        return value_converts<RowIndex, T>();
    if (is(null()))
        return value_converts<null, T>();
    if (is(Link()))
        return value_converts<Link, T>();
    return true;
}

namespace _impl {

// Left undefined, so make_expression compiles only for a Compare, whose value type the
// specialisation extracts.
template <class E>
struct CompareValueType;
template <class Cond, class T, class TLeft, class TRight>
struct CompareValueType<Compare<Cond, T, TLeft, TRight>> {
    using type = T;
};

} // namespace _impl

// Both pointers must be set, as they are dereferenced before the constructor can assert it. The
// check precedes construction because the constructor already evaluates a constant left operand
// into values of T. On a throw the parameters still own the operands and free them.
template <class E>
std::unique_ptr<Expression> make_expression(std::unique_ptr<Subexpr> left, std::unique_ptr<Subexpr> right)
{
    using T = typename _impl::CompareValueType<E>::type;
    // An operand of another kind would leave no values to compare.
    if (!operand_converts_to<T>(*left) || !operand_converts_to<T>(*right))
        throw LogicError(LogicError::data_type_mismatch);
    return std::make_unique<E>(std::move(left), std::move(right));
}

} // namespace tessel

#endif // TESSEL_QUERY_COMPARE_TPL_HPP
