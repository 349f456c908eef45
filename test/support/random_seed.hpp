#ifndef TESSEL_TEST_SUPPORT_RANDOM_SEED_HPP
#define TESSEL_TEST_SUPPORT_RANDOM_SEED_HPP

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>

namespace tessel::test {

// The seed of a randomized test: TESSEL_SEED replays one, otherwise every run
// draws a new one so that repeated runs cover more ground. The seed goes to
// standard error at once: a fatal check aborts the process before any
// SCOPED_TRACE is shown.
inline std::uint64_t random_seed()
{
    std::uint64_t seed;
    if (const char* s = std::getenv("TESSEL_SEED"))
        seed = std::strtoull(s, nullptr, 10);
    else
        seed = std::random_device{}();
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::fprintf(stderr, "%s.%s: seed %llu (replay with TESSEL_SEED=%llu)\n", test ? test->test_suite_name() : "",
                 test ? test->name() : "", static_cast<unsigned long long>(seed),
                 static_cast<unsigned long long>(seed));
    return seed;
}

} // namespace tessel::test

#endif // TESSEL_TEST_SUPPORT_RANDOM_SEED_HPP
