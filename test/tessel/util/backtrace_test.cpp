/*
 * Exercises captured call stacks and the exception wrapper that adds one to its message. The first
 * tests copy, assign and print a stack and compare frames by text and address; the others check
 * that what() joins message and stack once, that copies keep the result, and that the wrapper is
 * still caught as the standard type it wraps. The exhausted-heap case leaves its process unfit for
 * further work, so it runs in a child and reports through the exit code.
 */
#include <tessel/util/backtrace.hpp>

#include <support/fatal_report.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <sstream>
#include <stdexcept>
#include <sys/resource.h>

using tessel::util::Backtrace;
using tessel::util::ExceptionWithBacktrace;

namespace {

TEST(Backtrace, CopyIsDeepAndPrintsTheSameFrames)
{
    Backtrace original = Backtrace::capture();
    // An empty stack would print nothing, and the back() on the printed text below needs at least
    // one character.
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

TEST(Backtrace, CopyOnExhaustedHeapBecomesTheAllocationFallback)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer cannot run under an address-space limit";
#else
    auto outcome = tessel::test::run_in_child([] {
        // Both are captured while memory is still to be had; only the assignment further down is
        // meant to meet the full heap.
        Backtrace source = Backtrace::capture();
        Backtrace target = Backtrace::capture();
        // Cap the address space a little above what is in use, then take all
        // of the heap that is left, so the copy's one block cannot be had.
        rlimit limit{};
        getrlimit(RLIMIT_AS, &limit);
        long pages = 0;
        if (FILE* f = std::fopen("/proc/self/statm", "r")) {
            if (std::fscanf(f, "%ld", &pages) != 1)
                pages = 0;
            std::fclose(f);
        }
        if (pages == 0)
            ::_exit(3);
        // The limit is in bytes and the count in pages: 1000 pages give 4096000 + 16777216 =
        // 20873216.
        limit.rlim_cur = rlim_t(pages) * 4096 + (16u << 20);
        if (setrlimit(RLIMIT_AS, &limit) != 0)
            ::_exit(3);
        // Kept in a volatile so that the compiler cannot drop the requests.
        void* volatile taken = nullptr;
        // Each size is asked for until it fails and then halved, from 1 MiB down to 16 bytes, so
        // that small requests fill the gaps the large ones leave.
        for (size_t size = size_t(1) << 20; size >= 16; size /= 2) {
            while ((taken = std::malloc(size)) != nullptr) {
            }
        }
        target = source;
        // The source must have more than one frame, or a fallback of size 1 could not be told from
        // a copy by its size.
        bool ok = target.size() == 1 && std::strcmp(target.frame(0), "<error allocating backtrace>") == 0 &&
                  source.size() > 1;
        ::_exit(ok ? 0 : 1);
    });
    EXPECT_FALSE(outcome.aborted) << outcome.stderr_text;
    EXPECT_EQ(outcome.exit_code, 0) << outcome.stderr_text;
#endif
}

TEST(ExceptionWithBacktrace, WhatIsMessageThenCallStackBuiltOnce)
{
    ExceptionWithBacktrace<std::runtime_error> e("Something failed");
    const char* first = e.what();
    const std::string text = first;
    EXPECT_EQ(text.rfind("Something failed\nException backtrace:\n", 0), 0u) << text;
    EXPECT_GT(text.size(), std::strlen("Something failed\nException backtrace:\n"));
    // Compares addresses, not text: the second call must return the buffer the first one built.
    EXPECT_EQ(e.what(), first);
    EXPECT_STREQ(e.message(), "Something failed");
}

TEST(ExceptionWithBacktrace, CopyKeepsTheCallStackOfTheOriginal)
{
    ExceptionWithBacktrace<std::runtime_error> original("Something failed");
    const std::string text = original.what();
    ExceptionWithBacktrace<std::runtime_error> copy = original;
    EXPECT_EQ(copy.what(), text);
    EXPECT_STREQ(copy.message(), "Something failed");

    // Capturing an exception copies it from a plain reference.
    std::exception_ptr held = std::make_exception_ptr(original);
    try {
        std::rethrow_exception(held);
    }
    catch (const std::runtime_error& e) {
        EXPECT_EQ(e.what(), text);
    }
}

TEST(ExceptionWithBacktrace, IsCaughtAsItsStandardType)
{
    try {
        throw ExceptionWithBacktrace<std::overflow_error>("Byte size overflow");
    }
    catch (const std::overflow_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Byte size overflow\nException backtrace:\n", 0), 0u);
        // A cross cast from the standard type to the wrapper's base, which gives the bare message
        // without naming the wrapped type.
        auto* base = dynamic_cast<const tessel::util::detail::ExceptionWithBacktraceBase*>(&e);
        ASSERT_NE(base, nullptr);
        EXPECT_STREQ(base->message(), "Byte size overflow");
    }
}

} // namespace
