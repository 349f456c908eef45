// The type whose only value is null: the constant of a comparison with null
// and the value of a null operand.
#ifndef TESSEL_NULL_HPP
#define TESSEL_NULL_HPP

namespace tessel {

struct null {
    constexpr null() noexcept = default;
};

} // namespace tessel

#endif // TESSEL_NULL_HPP
