/*
 * Checks the seed helper's process id and counter, first across two calls on one thread and then
 * across four threads at once.
 */
#include <tessel/util/random.hpp>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <set>
#include <thread>
#include <vector>

namespace {

TEST(SeedFromClockAndPid, GivesTheProcessIdAndADistinctCounterPerCall)
{
    std::uint32_t clock, pid, counter;
    tessel::util::seed_from_clock_and_pid(clock, pid, counter);
    EXPECT_EQ(pid, std::uint32_t(getpid()));
    EXPECT_GE(counter, 1u);
    std::uint32_t clock2, pid2, counter2;
    tessel::util::seed_from_clock_and_pid(clock2, pid2, counter2);
    EXPECT_GT(counter2, counter);

    // Calls from several threads never share a counter value.
    std::vector<std::uint32_t> seen(4 * 1000);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&seen, t] {
            for (int i = 0; i < 1000; ++i) {
                std::uint32_t a, b;
                // Thread t writes slots t * 1000 to t * 1000 + 999, so thread 3 fills 3000 to 3999
                // and no two threads touch the same element.
                tessel::util::seed_from_clock_and_pid(a, b, seen[std::size_t(t * 1000 + i)]);
            }
        });
    }
    for (std::thread& t : threads)
        t.join();
    // A set drops duplicates, so the sizes match only if the 4000 counters all differ.
    EXPECT_EQ(std::set<std::uint32_t>(seen.begin(), seen.end()).size(), seen.size());
}

} // namespace
