#include <tessel/util/any.hpp>

#include <gtest/gtest.h>

#include <string>
#include <typeinfo>

using tessel::util::Any;
using tessel::util::any_cast;

namespace {

TEST(Any, CopiesOwnTheirValueAndCastsCheckTheType)
{
    Any a(std::string("one"));
    Any b = a;
    any_cast<std::string>(b) += "!";
    EXPECT_EQ(any_cast<std::string>(a), "one");
    EXPECT_EQ(any_cast<std::string>(b), "one!");
    EXPECT_EQ(Any::cast<int>(&a), nullptr);
    EXPECT_EQ(Any::cast<std::string>(static_cast<Any*>(nullptr)), nullptr);
    EXPECT_THROW(any_cast<int>(a), std::bad_cast);
    try {
        any_cast<long>(a);
        FAIL();
    }
    catch (const tessel::util::ExceptionWithBacktrace<std::bad_cast>& e) {
        EXPECT_NE(std::string(e.what()).find("Exception backtrace:"), std::string::npos);
    }

    Any empty;
    EXPECT_FALSE(empty.has_value());
    EXPECT_EQ(empty.type(), typeid(void));
    EXPECT_THROW(any_cast<int>(empty), std::bad_cast);
    b = empty;
    EXPECT_FALSE(b.has_value());
    Any moved = std::move(a);
    EXPECT_EQ(any_cast<std::string>(moved), "one");
}

} // namespace
