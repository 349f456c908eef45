// The value that is no value: the needle of a condition that tests for null,
// and the type of a null constant in query text.
#ifndef TESSEL_NULL_HPP
#define TESSEL_NULL_HPP

namespace tessel {

struct null {
    constexpr null() noexcept = default;
};

} // namespace tessel

#endif // TESSEL_NULL_HPP
