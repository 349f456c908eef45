// The record of one query run: its text, its table, the kind of run and how
// long it took.
#ifndef TESSEL_METRICS_QUERY_INFO_HPP
#define TESSEL_METRICS_QUERY_INFO_HPP

#include <cstdint>
#include <memory>
#include <string>

#include <tessel/metrics/metric_timer.hpp>

namespace tessel {
class Query;
}

namespace tessel::metrics {

// A value copied into the query history; its time is shared with the timer
// of the run, and stays 0 until the run returns.
class QueryInfo {
public:
    enum QueryKind : int32_t {
        type_Find = 0,
        type_FindAll = 1,
        type_Count = 2,
    };

    // The query's table must be attached and in a group. A query that has
    // no text is described by the error's message.
    QueryInfo(const Query* query, QueryKind kind);

    // When the query's table is attached to a group that keeps metrics:
    // records the run and returns the timer that times it. Else null.
    static std::unique_ptr<MetricTimer> start_tracking(const Query* query, QueryKind kind);

    const std::string& get_description() const noexcept
    {
        return m_description;
    }
    const std::string& get_table_name() const noexcept
    {
        return m_table_name;
    }
    QueryKind get_type() const noexcept
    {
        return m_type;
    }
    int64_t get_query_time_nanoseconds() const noexcept
    {
        return m_query_time ? m_query_time->get_elapsed_nanoseconds() : 0;
    }

private:
    std::string m_description;
    std::string m_table_name;
    QueryKind m_type;
    std::shared_ptr<MetricTimerResult> m_query_time;
};

} // namespace tessel::metrics

#endif // TESSEL_METRICS_QUERY_INFO_HPP
