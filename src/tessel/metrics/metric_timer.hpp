// Elapsed times of queries and commits, measured on the steady clock by a
// timer and kept in a result that the timer and a metrics record share.
#ifndef TESSEL_METRICS_METRIC_TIMER_HPP
#define TESSEL_METRICS_METRIC_TIMER_HPP

#include <chrono>
#include <cstdint>
#include <memory>

namespace tessel::metrics {

// Nanoseconds; 0 until a timer writes it. Shared by the timer that measures
// and the record that reports; one thread.
class MetricTimerResult {
public:
    int64_t get_elapsed_nanoseconds() const noexcept
    {
        return m_elapsed_nanoseconds;
    }
    void report_nanoseconds(int64_t ns) noexcept
    {
        m_elapsed_nanoseconds = ns;
    }

private:
    int64_t m_elapsed_nanoseconds = 0;
};

// Starts when made; writes the time since into its result, if it has one,
// when it goes. Owned by the code that is timed.
class MetricTimer {
public:
    using clock = std::chrono::steady_clock;

    explicit MetricTimer(std::shared_ptr<MetricTimerResult> result = nullptr) noexcept
        : m_start(clock::now())
        , m_dest(std::move(result))
    {
    }
    ~MetricTimer() noexcept
    {
        if (m_dest)
            m_dest->report_nanoseconds(get_elapsed_nanoseconds());
    }
    MetricTimer(const MetricTimer&) = delete;
    MetricTimer& operator=(const MetricTimer&) = delete;

    int64_t get_elapsed_nanoseconds() const noexcept
    {
        return int64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(clock::now() - m_start).count());
    }

private:
    clock::time_point m_start;
    std::shared_ptr<MetricTimerResult> m_dest;
};

} // namespace tessel::metrics

#endif // TESSEL_METRICS_METRIC_TIMER_HPP
