// Integer leaves. `ArrayInteger` is the accessor of a plain integer leaf (an
// ordinary bit-packed node). `ArrayIntNull` stores optional integers in one
// such node without a bitmap: element 0 holds a null marker and a stored
// element equal to it is null; the marker is moved out of the way of every
// value stored. Accessors never own their nodes; one thread at a time.
#ifndef TESSEL_ARRAY_INTEGER_HPP
#define TESSEL_ARRAY_INTEGER_HPP

#include <tessel/array.hpp>

namespace tessel {

class ArrayInteger : public Array {
public:
    explicit ArrayInteger(Allocator& alloc) noexcept
        : Array(alloc)
    {
    }
};

} // namespace tessel

#endif // TESSEL_ARRAY_INTEGER_HPP
