// The entry points by which the query language's builder asks for a string or
// binary comparison with a case flag. The builders of a comparison with a
// constant are Overloads<T, U>::create (query_value.hpp), defined with these
// in query_builders.cpp.
#ifndef TESSEL_QUERY_BUILDERS_HPP
#define TESSEL_QUERY_BUILDERS_HPP

#include <tessel/query.hpp>
#include <tessel/query_value.hpp>

namespace tessel {

// The constant is the needle; case_sensitive false takes CondIns. A plain
// column of the queried table gets the query's own condition.
template <class Cond, class CondIns, class T>
Query string_compare_constant(const Subexpr2<T>& expression, T constant, bool case_sensitive);

// The second expression is the needle: with BeginsWith, the rows where the
// first expression's value begins with the second's. Always an expression.
template <class Cond, class CondIns, class T>
Query string_compare_columns(const Subexpr2<T>& first, const Subexpr2<T>& second, bool case_sensitive);

} // namespace tessel

#endif // TESSEL_QUERY_BUILDERS_HPP
