#ifndef TESSEL_OBJECT_STORE_UTIL_TYPE_INFO_HPP
#define TESSEL_OBJECT_STORE_UTIL_TYPE_INFO_HPP

#include <cstring>
#include <typeinfo>

namespace tessel::util {

// Whether two type records name one type. Each shared library may keep its
// own copy of a type's name, so equal pointers are not required; a name that
// starts with '*' belongs to a type local to one library and is unique.
inline bool type_info_name_equal(const std::type_info& a, const std::type_info& b) noexcept
{
    const char* x = a.name();
    const char* y = b.name();
    if (x == y)
        return true;
    if (x[0] == '*' || y[0] == '*')
        return false;
    return std::strcmp(x, y) == 0;
}

} // namespace tessel::util

#endif // TESSEL_OBJECT_STORE_UTIL_TYPE_INFO_HPP
