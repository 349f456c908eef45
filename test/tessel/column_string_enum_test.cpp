// The string enumeration column of column_string_enum.*.
#include <tessel/column_string_enum.hpp>

#include <gtest/gtest.h>

#include "support/table_double.hpp"

namespace tessel {

// The spec's answer, given here by the spec double.
size_t get_enumkeys_ndx(const Spec& spec, size_t column_ndx) noexcept
{
    return spec.get_enumkeys_ndx(column_ndx);
}

} // namespace tessel
