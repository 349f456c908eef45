#ifndef TESSEL_UTIL_ASSERT_HPP
#define TESSEL_UTIL_ASSERT_HPP

#include <tessel/util/terminate.hpp>

// Internal consistency checks. They stay on in every build: a database that
// carries on past a broken invariant corrupts files, so a failed check reports
// and aborts instead of throwing. A passing check costs its condition only.

#define TESSEL_LIKELY(x) __builtin_expect(!!(x), 1)
#define TESSEL_UNLIKELY(x) __builtin_expect(!!(x), 0)

#define TESSEL_ASSERT(cond)                                                                                        \
    (TESSEL_LIKELY(cond) ? static_cast<void>(0)                                                                    \
                         : ::tessel::util::terminate("Assertion failed: " #cond, __FILE__, __LINE__))

// Shows the listed values, named by their source text, on failure.
#define TESSEL_ASSERT_EX(cond, ...)                                                                                \
    (TESSEL_LIKELY(cond) ? static_cast<void>(0)                                                                    \
                         : ::tessel::util::terminate_with_info("Assertion failed: " #cond, __FILE__, __LINE__,      \
                                                               "(" #__VA_ARGS__ ")", __VA_ARGS__))

#define TESSEL_ASSERT_3(left, cmp, right)                                                                          \
    (TESSEL_LIKELY((left)cmp(right))                                                                               \
         ? static_cast<void>(0)                                                                                    \
         : ::tessel::util::terminate_with_info("Assertion failed: " #left " " #cmp " " #right, __FILE__, __LINE__, \
                                               "(" #left ", " #right ")", left, right))

#define TESSEL_TERMINATE(msg, ...) ::tessel::util::terminate(msg, __FILE__, __LINE__, ##__VA_ARGS__)

#define TESSEL_UNREACHABLE() ::tessel::util::terminate("Unreachable code", __FILE__, __LINE__)

// For checks inside hot loops, where even the condition is too dear.
#ifdef TESSEL_DEBUG
#define TESSEL_ASSERT_DEBUG(cond) TESSEL_ASSERT(cond)
#else
#define TESSEL_ASSERT_DEBUG(cond) static_cast<void>(0)
#endif

#endif
