// The record of one transaction: read or write, how long it lasted, how long
// a commit wrote and synced, and the file's figures at its end.
#ifndef TESSEL_METRICS_TRANSACTION_INFO_HPP
#define TESSEL_METRICS_TRANSACTION_INFO_HPP

#include <cstdint>
#include <memory>

#include <tessel/metrics/metric_timer.hpp>

namespace tessel::metrics {

// Copied into the transaction history when its measurement ends; the
// figures are 0 until then.
class TransactionInfo {
public:
    enum TransactionType : int32_t {
        read_transaction = 0,
        write_transaction = 1,
    };

    explicit TransactionInfo(TransactionType type)
        : m_type(type)
    {
        // A read leaves both pointers null, which the getters report as 0; a write allocates them
        // at once, so that timers can share them while it runs.
        if (type == write_transaction) {
            m_fsync_time = std::make_shared<MetricTimerResult>();
            m_write_time = std::make_shared<MetricTimerResult>();
        }
    }
    // Spelled out because MetricTimer cannot be copied, which would delete the implicit copy.
    // m_start is left out and starts anew in the copy, so finish has to take the elapsed time
    // before the copy is made. The sync and write results are shared, not duplicated: a timer
    // still running on them reports into the copy as well.
    TransactionInfo(const TransactionInfo& other)
        : m_transaction_time(other.m_transaction_time)
        , m_fsync_time(other.m_fsync_time)
        , m_write_time(other.m_write_time)
        , m_disk_size(other.m_disk_size)
        , m_free_space(other.m_free_space)
        , m_total_objects(other.m_total_objects)
        , m_type(other.m_type)
        , m_num_versions(other.m_num_versions)
        , m_num_decrypted_pages(other.m_num_decrypted_pages)
    {
    }
    // Used when a full ring overwrites its oldest record. The target keeps its own m_start and
    // lets go of its shares in the old sync and write results.
    TransactionInfo& operator=(const TransactionInfo& other)
    {
        if (this != &other) {
            m_transaction_time = other.m_transaction_time;
            m_fsync_time = other.m_fsync_time;
            m_write_time = other.m_write_time;
            m_disk_size = other.m_disk_size;
            m_free_space = other.m_free_space;
            m_total_objects = other.m_total_objects;
            m_type = other.m_type;
            m_num_versions = other.m_num_versions;
            m_num_decrypted_pages = other.m_num_decrypted_pages;
        }
        return *this;
    }

    int64_t get_transaction_time_nanoseconds() const noexcept
    {
        return m_transaction_time;
    }
    // Write transactions only; 0 else.
    int64_t get_fsync_time_nanoseconds() const noexcept
    {
        return m_fsync_time ? m_fsync_time->get_elapsed_nanoseconds() : 0;
    }
    int64_t get_write_time_nanoseconds() const noexcept
    {
        return m_write_time ? m_write_time->get_elapsed_nanoseconds() : 0;
    }
    uint64_t get_disk_size() const noexcept
    {
        return m_disk_size;
    }
    uint64_t get_free_space() const noexcept
    {
        return m_free_space;
    }
    uint64_t get_total_objects() const noexcept
    {
        return m_total_objects;
    }
    TransactionType get_transaction_type() const noexcept
    {
        return m_type;
    }
    uint64_t get_num_available_versions() const noexcept
    {
        return m_num_versions;
    }
    uint64_t get_num_decrypted_pages() const noexcept
    {
        return m_num_decrypted_pages;
    }

private:
    // Metrics calls the private finish and hands m_fsync_time and m_write_time to the timers it
    // makes.
    friend class Metrics;

    // Nanoseconds, stored by finish as a plain number so that a copy does not depend on its own
    // clock.
    int64_t m_transaction_time = 0;
    std::shared_ptr<MetricTimerResult> m_fsync_time;
    std::shared_ptr<MetricTimerResult> m_write_time;
    // Started with the transaction; it reports nowhere.
    MetricTimer m_start;
    uint64_t m_disk_size = 0;
    uint64_t m_free_space = 0;
    uint64_t m_total_objects = 0;
    TransactionType m_type;
    uint64_t m_num_versions = 0;
    uint64_t m_num_decrypted_pages = 0;

    // Call it on the record made at the beginning, not on a copy. Begun at 1,000 ns and finished
    // at 5,000 ns, the record stores 4,000; a copy made at 5,100 ns still reports 4,000, although
    // its own m_start begins there.
    void finish(uint64_t disk_size, uint64_t free_space, uint64_t total_objects, uint64_t num_versions,
                uint64_t num_decrypted_pages) noexcept
    {
        m_disk_size = disk_size;
        m_free_space = free_space;
        m_total_objects = total_objects;
        m_num_versions = num_versions;
        m_num_decrypted_pages = num_decrypted_pages;
        m_transaction_time = m_start.get_elapsed_nanoseconds();
    }
};

} // namespace tessel::metrics

#endif // TESSEL_METRICS_TRANSACTION_INFO_HPP
