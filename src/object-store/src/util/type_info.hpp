#ifndef TESSEL_OBJECT_STORE_UTIL_TYPE_INFO_HPP
#define TESSEL_OBJECT_STORE_UTIL_TYPE_INFO_HPP

// The comparison lives with the engine's Any, which needs it too.
#include <tessel/util/any.hpp>

#endif // TESSEL_OBJECT_STORE_UTIL_TYPE_INFO_HPP
