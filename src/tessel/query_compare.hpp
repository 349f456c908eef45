// The comparison of two operands under a condition, the root of every
// expression tree that tests values. One class per pair of condition and
// value type, instantiated in query_compare.cpp and query_compare_string.cpp.
#ifndef TESSEL_QUERY_COMPARE_HPP
#define TESSEL_QUERY_COMPARE_HPP

#include <memory>
#include <string>
#include <vector>

#include <tessel/query_conditions.hpp>
#include <tessel/query_value.hpp>

namespace tessel {

// A row matches when some value of the left operand and some value of the
// right one satisfy Cond(left, right). A constant left operand is evaluated
// once; an equality against it can walk the match list of the right
// operand's search index instead of evaluating rows. Owned by its expression
// node; one search at a time, on the thread of its query.
template <class Cond, class T, class TLeft = Subexpr, class TRight = Subexpr>
class Compare : public Expression {
public:
    Compare(std::unique_ptr<Subexpr> left, std::unique_ptr<Subexpr> right);
    ~Compare() noexcept override;

    double init() override;
    size_t find_first(size_t start, size_t end) override;
    void set_base_table(const Table* table) override;
    void verify_column() const override;
    const Table* get_base_table() const override;
    std::string description(util::serializer::DescriptionContext& state) const override;
    std::unique_ptr<Expression> clone(QueryNodeHandoverPatches* patches) const override;
    void apply_handover_patch(QueryNodeHandoverPatches& patches, Group& group) override;

    const Subexpr& left() const noexcept
    {
        return *m_left;
    }
    const Subexpr& right() const noexcept
    {
        return *m_right;
    }
    bool index_ready() const noexcept
    {
        return m_index_ready;
    }

private:
    Compare(const Compare& other, QueryNodeHandoverPatches* patches);

    void evaluate_constant();
    size_t find_first_in_matches(size_t start, size_t end);
    // The offset of the first passing position of one evaluation, or npos.
    size_t search_constant(const Value<T>& right) const;
    size_t search_pair(const Value<T>& left, const Value<T>& right) const;

    std::unique_ptr<Subexpr> m_left;
    std::unique_ptr<Subexpr> m_right;
    bool m_left_constant = false;
    Value<T> m_constant_values;
    bool m_index_ready = false;
    std::vector<size_t> m_index_matches;
    size_t m_index_cursor = 0;
    size_t m_index_last_start = 0;
    size_t m_index_count = 0;
    // The case forms of a constant needle of the case-insensitive conditions.
    std::string m_needle_upper;
    std::string m_needle_lower;
};

// Allocates the comparison over the two operands. An operand whose values do
// not convert into the comparison's value type throws LogicError
// data_type_mismatch; nothing leaks on failure.
template <class E>
std::unique_ptr<Expression> make_expression(std::unique_ptr<Subexpr> left, std::unique_ptr<Subexpr> right);

// Whether the operand's values convert into T; true for an operand of no
// known value type.
template <class T>
bool operand_converts_to(const Subexpr& operand) noexcept;

#define TESSEL_FOR_EACH_EQUALITY_COMPARE(X)                                                                        \
    X(Equal, bool)                                                                                                 \
    X(NotEqual, bool)                                                                                              \
    X(Equal, int)                                                                                                  \
    X(NotEqual, int)

#define TESSEL_FOR_EACH_ORDERED_TYPE_COMPARE(X, T)                                                                 \
    X(Equal, T)                                                                                                    \
    X(NotEqual, T)                                                                                                 \
    X(Less, T)                                                                                                     \
    X(LessEqual, T)                                                                                                \
    X(Greater, T)                                                                                                  \
    X(GreaterEqual, T)

#define TESSEL_FOR_EACH_NUMERIC_COMPARE(X)                                                                         \
    TESSEL_FOR_EACH_EQUALITY_COMPARE(X)                                                                            \
    TESSEL_FOR_EACH_ORDERED_TYPE_COMPARE(X, int64_t)                                                               \
    TESSEL_FOR_EACH_ORDERED_TYPE_COMPARE(X, float)                                                                 \
    TESSEL_FOR_EACH_ORDERED_TYPE_COMPARE(X, double)                                                                \
    TESSEL_FOR_EACH_ORDERED_TYPE_COMPARE(X, Timestamp)

#define TESSEL_FOR_EACH_BYTES_TYPE_COMPARE(X, T)                                                                   \
    X(Equal, T)                                                                                                    \
    X(NotEqual, T)                                                                                                 \
    X(BeginsWith, T)                                                                                               \
    X(EndsWith, T)                                                                                                 \
    X(Contains, T)                                                                                                 \
    X(Like, T)                                                                                                     \
    X(EqualIns, T)                                                                                                 \
    X(NotEqualIns, T)                                                                                              \
    X(BeginsWithIns, T)                                                                                            \
    X(EndsWithIns, T)                                                                                              \
    X(ContainsIns, T)                                                                                              \
    X(LikeIns, T)

#define TESSEL_FOR_EACH_BYTES_COMPARE(X)                                                                           \
    TESSEL_FOR_EACH_BYTES_TYPE_COMPARE(X, StringData)                                                              \
    TESSEL_FOR_EACH_BYTES_TYPE_COMPARE(X, BinaryData)

#define TESSEL_EXTERN_COMPARE(Cond, T)                                                                             \
    extern template class Compare<Cond, T, Subexpr, Subexpr>;                                                      \
    extern template std::unique_ptr<Expression> make_expression<Compare<Cond, T, Subexpr, Subexpr>>(             \
        std::unique_ptr<Subexpr>, std::unique_ptr<Subexpr>);
TESSEL_FOR_EACH_NUMERIC_COMPARE(TESSEL_EXTERN_COMPARE)
TESSEL_FOR_EACH_BYTES_COMPARE(TESSEL_EXTERN_COMPARE)
#undef TESSEL_EXTERN_COMPARE

} // namespace tessel

#endif // TESSEL_QUERY_COMPARE_HPP
