/*
 * Compiles the comparison bodies and their factories once for the bool, int, int64_t, float,
 * double and Timestamp value types, matching the extern declarations that keep other sources from
 * instantiating them.
 */
#include <tessel/query_compare_tpl.hpp>

namespace tessel {

#define TESSEL_INSTANTIATE_COMPARE(Cond, T)                                                                        \
    template class Compare<Cond, T, Subexpr, Subexpr>;                                                             \
    template std::unique_ptr<Expression> make_expression<Compare<Cond, T, Subexpr, Subexpr>>(                     \
        std::unique_ptr<Subexpr>, std::unique_ptr<Subexpr>);
TESSEL_FOR_EACH_NUMERIC_COMPARE(TESSEL_INSTANTIATE_COMPARE)
#undef TESSEL_INSTANTIATE_COMPARE

} // namespace tessel
