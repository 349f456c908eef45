#ifndef TESSEL_SYNC_OBJECT_ID_HPP
#define TESSEL_SYNC_OBJECT_ID_HPP

#include <cstdint>

namespace tessel::sync {

// The identity of an object that stays the same on every copy of a
// synchronised file. A plain value.
struct ObjectID {
    uint64_t hi = 0;
    uint64_t lo = 0;
};

inline bool operator==(ObjectID a, ObjectID b) noexcept
{
    return a.hi == b.hi && a.lo == b.lo;
}

inline bool operator!=(ObjectID a, ObjectID b) noexcept
{
    return !(a == b);
}

} // namespace tessel::sync

#endif // TESSEL_SYNC_OBJECT_ID_HPP
