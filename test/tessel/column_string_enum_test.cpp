// The string enumeration column of column_string_enum.*.
#include <tessel/column_string_enum.hpp>

#include <gtest/gtest.h>

#include "support/table_double.hpp"

