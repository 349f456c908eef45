#include <tessel/util/backtrace.hpp>

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <stdexcept>

using tessel::util::Backtrace;
using tessel::util::ExceptionWithBacktrace;

namespace {

TEST(Backtrace, CopyIsDeepAndPrintsTheSameFrames)
{
    Backtrace original = Backtrace::capture();
    ASSERT_GE(original.size(), 1u);
    Backtrace copy(original);
    ASSERT_EQ(copy.size(), original.size());
    for (size_t i = 0; i < copy.size(); ++i) {
        EXPECT_STREQ(copy.frame(i), original.frame(i));
        EXPECT_NE(copy.frame(i), original.frame(i));
    }
    std::ostringstream a, b;
    original.print(a);
    copy.print(b);
    EXPECT_EQ(a.str(), b.str());
    // Frames are separated, not terminated, by line feeds.
    EXPECT_NE(a.str().back(), '\n');

    Backtrace assigned;
    assigned = copy;
    copy = Backtrace();
    std::ostringstream c;
    assigned.print(c);
    EXPECT_EQ(c.str(), a.str());
}

TEST(ExceptionWithBacktrace, WhatIsMessageThenCallStackBuiltOnce)
{
    ExceptionWithBacktrace<std::runtime_error> e("Something failed");
    const char* first = e.what();
    const std::string text = first;
    EXPECT_EQ(text.rfind("Something failed\nException backtrace:\n", 0), 0u) << text;
    EXPECT_GT(text.size(), std::strlen("Something failed\nException backtrace:\n"));
    EXPECT_EQ(e.what(), first);
    EXPECT_STREQ(e.message(), "Something failed");
}

TEST(ExceptionWithBacktrace, IsCaughtAsItsStandardType)
{
    try {
        throw ExceptionWithBacktrace<std::overflow_error>("Byte size overflow");
    }
    catch (const std::overflow_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Byte size overflow\nException backtrace:\n", 0), 0u);
        auto* base = dynamic_cast<const tessel::util::detail::ExceptionWithBacktraceBase*>(&e);
        ASSERT_NE(base, nullptr);
        EXPECT_STREQ(base->message(), "Byte size overflow");
    }
}

} // namespace
