#ifndef TESSEL_TEST_SUPPORT_FUZZ_BUDGET_HPP
#define TESSEL_TEST_SUPPORT_FUZZ_BUDGET_HPP

#include <chrono>
#include <cstdlib>

namespace tessel::test {

// How long a fuzz loop runs: a short slice in the ordinary test run, as long as
// TESSEL_FUZZ_SECONDS says when tools/fuzz runs it on purpose.
inline std::chrono::steady_clock::time_point fuzz_deadline(double default_seconds = 1.0)
{
    double seconds = default_seconds;
    if (const char* s = std::getenv("TESSEL_FUZZ_SECONDS"))
        seconds = std::strtod(s, nullptr);
    return std::chrono::steady_clock::now() +
           std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
}

} // namespace tessel::test

#endif // TESSEL_TEST_SUPPORT_FUZZ_BUDGET_HPP
