// The per-session store of query and transaction measurements: two rings of
// records, and the pending read and write measurements.
#ifndef TESSEL_METRICS_METRICS_HPP
#define TESSEL_METRICS_METRICS_HPP

#include <cstddef>
#include <cstdint>
#include <memory>

#include <tessel/metrics/fixed_size_buffer.hpp>
#include <tessel/metrics/metric_timer.hpp>
#include <tessel/metrics/query_info.hpp>
#include <tessel/metrics/transaction_info.hpp>

namespace tessel {
class Group;
}

namespace tessel::metrics {

// Shared by a session and its group, so that code holding only a table can
// find it; used by the session's thread, without a lock.
class Metrics {
public:
    // Throws "FixedSizeBuffer size cannot be 0" for a capacity of 0.
    explicit Metrics(size_t capacity);
    ~Metrics() noexcept;

    void record_query(const QueryInfo& info);
    size_t num_query_metrics() const noexcept
    {
        return m_query_info.size();
    }
    size_t num_transaction_metrics() const noexcept
    {
        return m_transaction_info.size();
    }
    const FixedSizeBuffer<QueryInfo>& get_query_info() const noexcept
    {
        return m_query_info;
    }
    const FixedSizeBuffer<TransactionInfo>& get_transaction_info() const noexcept
    {
        return m_transaction_info;
    }

    // A new pending measurement replaces one of the same kind unrecorded.
    void begin_read_measurement();
    void begin_write_measurement();
    // Without a pending measurement of the kind, nothing.
    void end_read_measurement(uint64_t disk_size, uint64_t free_space, uint64_t total_objects,
                              uint64_t num_versions, uint64_t num_decrypted_pages);
    void end_write_measurement(uint64_t disk_size, uint64_t free_space, uint64_t total_objects,
                               uint64_t num_versions, uint64_t num_decrypted_pages);

    // A timer on the pending write measurement's sync (write) time, when the
    // group keeps metrics and a write is being measured; else null.
    static std::unique_ptr<MetricTimer> time_fsync(const Group& group);
    static std::unique_ptr<MetricTimer> time_write(const Group& group);

private:
    FixedSizeBuffer<QueryInfo> m_query_info;
    FixedSizeBuffer<TransactionInfo> m_transaction_info;
    std::unique_ptr<TransactionInfo> m_pending_read;
    std::unique_ptr<TransactionInfo> m_pending_write;
};

} // namespace tessel::metrics

#endif // TESSEL_METRICS_METRICS_HPP
