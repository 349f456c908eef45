#ifndef TESSEL_SYNC_OBJECT_ID_HPP
#define TESSEL_SYNC_OBJECT_ID_HPP

#include <tessel/string_data.hpp>

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>

namespace tessel::sync {

// The identity of an object that stays the same on every copy of a
// synchronised file. A plain value; ordered by hi, then lo.
struct ObjectID {
    // The low half first, as stored in instructions.
    uint64_t lo = 0;
    uint64_t hi = 0;

    constexpr ObjectID() noexcept = default;
    constexpr ObjectID(uint64_t hi_half, uint64_t lo_half) noexcept
        : lo(lo_half)
        , hi(hi_half)
    {
    }

    // The text form "{hi-lo}" in hexadecimal; anything else throws
    // util::ExceptionWithBacktrace<std::invalid_argument> "Invalid object ID".
    static ObjectID from_string(StringData text);
};

// The identity of a null primary key of either type.
inline constexpr ObjectID null_key_object_id{1, 0};

constexpr bool operator==(ObjectID a, ObjectID b) noexcept
{
    return a.hi == b.hi && a.lo == b.lo;
}

constexpr bool operator!=(ObjectID a, ObjectID b) noexcept
{
    return !(a == b);
}

constexpr bool operator<(ObjectID a, ObjectID b) noexcept
{
    return a.hi < b.hi || (a.hi == b.hi && a.lo < b.lo);
}

// "{hi-lo}", each half in lowercase hexadecimal of at least four digits.
std::string object_id_to_string(ObjectID id);
// Writes the text form; leaves the stream in hexadecimal with fill and
// width reset.
std::ostream& operator<<(std::ostream& os, ObjectID id);

// The identity as one integer, for halves of at most 32 bits: the low bytes
// of both halves come first, so small identities give small values.
constexpr int64_t squeeze_object_id(ObjectID id) noexcept
{
    const uint64_t lo = id.lo & 0xFFFFFFFF, hi = id.hi & 0xFFFFFFFF;
    return int64_t((lo & 0xFF) | ((hi & 0xFF) << 8) | ((lo >> 8) << 16) | ((hi >> 8) << 40));
}

constexpr ObjectID unsqueeze_object_id(int64_t value) noexcept
{
    const uint64_t v = uint64_t(value);
    return ObjectID((v >> 8 & 0xFF) | (v >> 40) << 8, (v & 0xFF) | (v >> 16 & 0xFFFFFF) << 8);
}

// Where a synchronised file keeps the state behind object identities:
// sequences for objects without primary key, and the local identities of
// string keys that collided. Implemented by the file's history; used on the
// thread of the transaction.
class ObjectIDProvider {
public:
    virtual int64_t local_id_for_hashed_object_id(size_t table_ndx, ObjectID id) = 0;
    virtual int64_t allocate_local_id_after_collision(size_t table_ndx, ObjectID incoming, ObjectID colliding,
                                                      int64_t colliding_local_id) = 0;
    virtual void free_local_id_after_collision(size_t table_ndx, ObjectID id) = 0;
    virtual ObjectID allocate_object_id(size_t table_ndx) = 0;
    virtual void table_erased(size_t table_ndx) = 0;
    virtual uint64_t client_file_ident() = 0;

protected:
    ~ObjectIDProvider() = default;
};

} // namespace tessel::sync

#endif // TESSEL_SYNC_OBJECT_ID_HPP
