/*
 * Turns a comparison of an expression with a constant, with null or with a second expression into
 * a Query. A constant takes one of two routes: if the expression is a plain column, a Query is
 * opened on its base table and given the query's own condition by column index; otherwise the
 * constant is wrapped as an operand and compared with a clone of the expression in a Compare node.
 * Null and two-expression comparisons go straight to the Compare node. On both routes the
 * condition is stated with the constant or needle on the left. The templates are defined here, so
 * other source files can link only to the combinations instantiated at the end.
 */
#include <tessel/query_builders.hpp>

#include <tessel/query_columns.hpp>
#include <tessel/query_compare.hpp>
#include <tessel/table.hpp>

namespace tessel {

namespace {

// The plain column of the queried table the expression is, or null. Its
// column must still exist: a removed one throws rather than letting the
// condition take whichever column now stands at its index.
template <class T>
const Columns<T>* plain_column(const Subexpr2<T>& expression)
{
    // The cast gives null for an expression that isn't a bare column of this type. A column
    // reached over links is refused too: its index counts in the table the links lead to, and
    // would pick an unrelated column when applied to the base table.
    auto* column = dynamic_cast<const Columns<T>*>(&expression);
    if (!column || column->links_exist())
        return nullptr;
    // Has to run before a caller asks for column_ndx(), which falls back to the stored index for a
    // removed column instead of failing.
    column->verify_column();
    return column;
}

// The classic condition stating "constant Cond value" from the column's side.
template <class Cond, class U>
void add_mirrored(Query& query, size_t column_ndx, U constant)
{
    // Swapping sides turns the order round but leaves equality alone. For example, Less with
    // constant 5 states "5 < value", so the column gets greater(column_ndx, 5); LessEqual becomes
    // greater_equal in the same way.
    if constexpr (std::is_same_v<Cond, Equal>)
        query.equal(column_ndx, constant);
    else if constexpr (std::is_same_v<Cond, NotEqual>)
        query.not_equal(column_ndx, constant);
    else if constexpr (std::is_same_v<Cond, Less>)
        query.greater(column_ndx, constant);
    else if constexpr (std::is_same_v<Cond, LessEqual>)
        query.greater_equal(column_ndx, constant);
    else if constexpr (std::is_same_v<Cond, Greater>)
        query.less(column_ndx, constant);
    else {
        // A condition outside these six stops compilation here instead of quietly becoming
        // less_equal.
        static_assert(std::is_same_v<Cond, GreaterEqual>);
        query.less_equal(column_ndx, constant);
    }
}

// The query's string or binary condition of the family, with its case flag.
template <class Cond, class U>
void add_bytes_condition(Query& query, size_t column_ndx, U constant)
{
    // Nothing is mirrored here, since the constant is the needle and the column the tested value.
    // Both conditions of a pair share a branch, and the flag tells them apart: EqualIns calls
    // equal with false, Equal with true.
    if constexpr (std::is_same_v<Cond, Equal> || std::is_same_v<Cond, EqualIns>)
        query.equal(column_ndx, constant, std::is_same_v<Cond, Equal>);
    else if constexpr (std::is_same_v<Cond, NotEqual> || std::is_same_v<Cond, NotEqualIns>)
        query.not_equal(column_ndx, constant, std::is_same_v<Cond, NotEqual>);
    else if constexpr (std::is_same_v<Cond, BeginsWith> || std::is_same_v<Cond, BeginsWithIns>)
        query.begins_with(column_ndx, constant, std::is_same_v<Cond, BeginsWith>);
    else if constexpr (std::is_same_v<Cond, EndsWith> || std::is_same_v<Cond, EndsWithIns>)
        query.ends_with(column_ndx, constant, std::is_same_v<Cond, EndsWith>);
    else if constexpr (std::is_same_v<Cond, Contains> || std::is_same_v<Cond, ContainsIns>)
        query.contains(column_ndx, constant, std::is_same_v<Cond, Contains>);
    else {
        static_assert(std::is_same_v<Cond, Like> || std::is_same_v<Cond, LikeIns>);
        query.like(column_ndx, constant, std::is_same_v<Cond, Like>);
    }
}

// The left operand is the constant or needle and the right one the tested value; callers must keep
// that order, as Less or BeginsWith changes meaning when they are swapped. Ownership of both
// passes to the Compare node.
template <class Cond, class V>
Query expression_query(std::unique_ptr<Subexpr> left, std::unique_ptr<Subexpr> right)
{
    // Both sides are typed as the base Subexpr, so one Compare per condition and value type serves
    // every kind of operand.
    return Query(make_expression<Compare<Cond, V, Subexpr, Subexpr>>(std::move(left), std::move(right)));
}

// The value type two operands of T and a constant of U are compared in.
template <class T, class U>
using CompareType = std::conditional_t<std::is_same_v<T, bool> && std::is_same_v<U, int>, int, T>;

} // namespace

template <class T, class U>
template <class Cond>
Query Overloads<T, U>::create(U constant, const Subexpr2<T>& expression)
{
    // Strings and binaries branch off because their conditions carry a case flag and their
    // constants need an owning operand.
    if constexpr (std::is_same_v<T, StringData> || std::is_same_v<T, BinaryData>) {
        if (const Columns<T>* column = plain_column(expression)) {
            Query query(*column->get_base_table());
            add_bytes_condition<Cond>(query, column->column_ndx(), constant);
            return query;
        }
        // The constant keeps its own copy of the bytes: copies of the query
        // may outlive the caller's buffer.
        using Constant = std::conditional_t<std::is_same_v<T, StringData>, ConstantStringValue, ConstantBinaryValue>;
        // The expression is cloned, so the query doesn't hold on to the caller's object.
        return expression_query<Cond, T>(std::make_unique<Constant>(constant), expression.clone());
    }
    else {
        if (const Columns<T>* column = plain_column(expression)) {
            Query query(*column->get_base_table());
            add_mirrored<Cond>(query, column->column_ndx(), constant);
            return query;
        }
        // For a bool expression with an int constant the comparison is made in int, so the
        // constant isn't first narrowed to bool; in the other instantiated cases it is made in the
        // expression's own type.
        return expression_query<Cond, CompareType<T, U>>(std::make_unique<Value<U>>(constant), expression.clone());
    }
}

// There is no plain-column route for null: even a bare column becomes a Compare operand, so
// plain_column's check for a removed column isn't made here.
template <class T>
template <class Cond>
Query Overloads<T, null>::create(null, const Subexpr2<T>& expression)
{
    return expression_query<Cond, T>(std::make_unique<Value<null>>(), expression.clone());
}

// The form without a null argument, for callers that have already chosen null by type; it gives
// the same query as the other overload.
template <class T>
template <class Cond>
Query Overloads<T, null>::create(const Subexpr2<T>& expression)
{
    return create<Cond>(null(), expression);
}

// Turns the run-time flag into a choice between two compile-time conditions, so both must be
// instantiated. BeginsWith and BeginsWithIns with the flag false pick BeginsWithIns, which on a
// plain column ends as begins_with(column_ndx, constant, false).
template <class Cond, class CondIns, class T>
Query string_compare_constant(const Subexpr2<T>& expression, T constant, bool case_sensitive)
{
    if (case_sensitive)
        return Overloads<T, T>::template create<Cond>(constant, expression);
    return Overloads<T, T>::template create<CondIns>(constant, expression);
}

template <class Cond, class CondIns, class T>
Query string_compare_columns(const Subexpr2<T>& first, const Subexpr2<T>& second, bool case_sensitive)
{
    // The arguments change places: the second expression is the needle, so it goes on the left,
    // where the constant stands in the other builder. Passing them in the order received would
    // test whether the second value begins with the first.
    std::unique_ptr<Subexpr> needle = second.clone();
    std::unique_ptr<Subexpr> tested = first.clone();
    if (case_sensitive)
        return expression_query<Cond, T>(std::move(needle), std::move(tested));
    return expression_query<CondIns, T>(std::move(needle), std::move(tested));
}

// The string and binary macros further down expand to this one as well, so it must stay defined
// until they have been used.
#define TESSEL_INSTANTIATE_CREATE(T, U, Cond) template Query Overloads<T, U>::create<Cond>(U, const Subexpr2<T>&);
#define TESSEL_INSTANTIATE_ORDERED(T)                                                                              \
    TESSEL_INSTANTIATE_CREATE(T, T, Equal)                                                                         \
    TESSEL_INSTANTIATE_CREATE(T, T, NotEqual)                                                                      \
    TESSEL_INSTANTIATE_CREATE(T, T, Less)                                                                          \
    TESSEL_INSTANTIATE_CREATE(T, T, LessEqual)                                                                     \
    TESSEL_INSTANTIATE_CREATE(T, T, Greater)                                                                       \
    TESSEL_INSTANTIATE_CREATE(T, T, GreaterEqual)
// These four types get all six ordering conditions with a constant of their own type, while bool
// gets only Equal and NotEqual, with an int constant. Using a new pairing elsewhere needs a line
// here, or the link fails.
TESSEL_INSTANTIATE_ORDERED(int64_t)
TESSEL_INSTANTIATE_ORDERED(float)
TESSEL_INSTANTIATE_ORDERED(double)
TESSEL_INSTANTIATE_ORDERED(Timestamp)
TESSEL_INSTANTIATE_CREATE(bool, int, Equal)
TESSEL_INSTANTIATE_CREATE(bool, int, NotEqual)
#undef TESSEL_INSTANTIATE_ORDERED

#define TESSEL_INSTANTIATE_NULL(T, Cond)                                                                           \
    template Query Overloads<T, null>::create<Cond>(null, const Subexpr2<T>&);                                    \
    template Query Overloads<T, null>::create<Cond>(const Subexpr2<T>&);
#define TESSEL_INSTANTIATE_NULLS(T)                                                                                \
    TESSEL_INSTANTIATE_NULL(T, Equal)                                                                              \
    TESSEL_INSTANTIATE_NULL(T, NotEqual)
TESSEL_INSTANTIATE_NULLS(bool)
TESSEL_INSTANTIATE_NULLS(int64_t)
TESSEL_INSTANTIATE_NULLS(float)
TESSEL_INSTANTIATE_NULLS(double)
TESSEL_INSTANTIATE_NULLS(Timestamp)
#undef TESSEL_INSTANTIATE_NULLS
#undef TESSEL_INSTANTIATE_NULL

#define TESSEL_INSTANTIATE_BYTES(T, Cond, CondIns)                                                                 \
    TESSEL_INSTANTIATE_CREATE(T, T, Cond)                                                                          \
    TESSEL_INSTANTIATE_CREATE(T, T, CondIns)                                                                       \
    template Query string_compare_constant<Cond, CondIns, T>(const Subexpr2<T>&, T, bool);                        \
    template Query string_compare_columns<Cond, CondIns, T>(const Subexpr2<T>&, const Subexpr2<T>&, bool);
#define TESSEL_INSTANTIATE_BYTES_TYPE(T)                                                                           \
    TESSEL_INSTANTIATE_BYTES(T, Equal, EqualIns)                                                                   \
    TESSEL_INSTANTIATE_BYTES(T, NotEqual, NotEqualIns)                                                             \
    TESSEL_INSTANTIATE_BYTES(T, BeginsWith, BeginsWithIns)                                                         \
    TESSEL_INSTANTIATE_BYTES(T, EndsWith, EndsWithIns)                                                             \
    TESSEL_INSTANTIATE_BYTES(T, Contains, ContainsIns)                                                             \
    TESSEL_INSTANTIATE_BYTES(T, Like, LikeIns)
TESSEL_INSTANTIATE_BYTES_TYPE(StringData)
TESSEL_INSTANTIATE_BYTES_TYPE(BinaryData)
#undef TESSEL_INSTANTIATE_BYTES_TYPE
#undef TESSEL_INSTANTIATE_BYTES
#undef TESSEL_INSTANTIATE_CREATE

} // namespace tessel
