/*
 * Collects timings of queries and transactions in two bounded rings. A transaction is measured in
 * a pending record, one slot for reads and one for writes, which the end call fills in and copies
 * into the ring; a query's record enters its ring before the run. Finer times arrive through a
 * result shared by record and timer, which the timer writes on destruction, so a copy already in a
 * ring still receives them.
 */
#include <tessel/metrics/metrics.hpp>

#include <tessel/exceptions.hpp>
#include <tessel/group.hpp>
#include <tessel/query.hpp>
#include <tessel/table.hpp>
#include <tessel/util/assert.hpp>
#include <tessel/util/serializer.hpp>

namespace tessel::metrics {

Metrics::Metrics(size_t capacity)
    : m_query_info(capacity)
    , m_transaction_info(capacity)
{
}

Metrics::~Metrics() noexcept = default;

void Metrics::record_query(const QueryInfo& info)
{
    m_query_info.insert(info);
}

void Metrics::begin_read_measurement()
{
    m_pending_read = std::make_unique<TransactionInfo>(TransactionInfo::read_transaction);
}

void Metrics::begin_write_measurement()
{
    m_pending_write = std::make_unique<TransactionInfo>(TransactionInfo::write_transaction);
}

void Metrics::end_read_measurement(uint64_t disk_size, uint64_t free_space, uint64_t total_objects,
                                   uint64_t num_versions, uint64_t num_decrypted_pages)
{
    // A second end without a new begin also returns here, since the first emptied the slot.
    if (!m_pending_read)
        return;
    m_pending_read->finish(disk_size, free_space, total_objects, num_versions, num_decrypted_pages);
    m_transaction_info.insert(*m_pending_read);
    m_pending_read.reset();
}

void Metrics::end_write_measurement(uint64_t disk_size, uint64_t free_space, uint64_t total_objects,
                                    uint64_t num_versions, uint64_t num_decrypted_pages)
{
    if (!m_pending_write)
        return;
    m_pending_write->finish(disk_size, free_space, total_objects, num_versions, num_decrypted_pages);
    m_transaction_info.insert(*m_pending_write);
    m_pending_write.reset();
}

// The timer overwrites the shared result rather than adding to it: syncs of 3 ms and then 5 ms in
// one write leave 5 ms, not 8.
std::unique_ptr<MetricTimer> Metrics::time_fsync(const Group& group)
{
    Metrics* metrics = group.get_metrics().get();
    if (metrics && metrics->m_pending_write)
        return std::make_unique<MetricTimer>(metrics->m_pending_write->m_fsync_time);
    return nullptr;
}

std::unique_ptr<MetricTimer> Metrics::time_write(const Group& group)
{
    Metrics* metrics = group.get_metrics().get();
    if (metrics && metrics->m_pending_write)
        return std::make_unique<MetricTimer>(metrics->m_pending_write->m_write_time);
    return nullptr;
}

// --- QueryInfo ---

QueryInfo::QueryInfo(const Query* query, QueryKind kind)
    : m_type(kind)
{
    TESSEL_ASSERT(query);
    const TableRef& table = query->get_table();
    TESSEL_ASSERT(table && table->get_parent_group());
    TESSEL_ASSERT(table->is_attached());
    try {
        m_description = const_cast<Query*>(query)->get_description();
    }
    catch (const SerialisationError& e) {
        // Only this error becomes text; any other exception leaves the constructor, and
        // start_tracking then records nothing.
        m_description = e.what();
    }
    m_table_name = std::string(table->get_name());
}

std::unique_ptr<MetricTimer> QueryInfo::start_tracking(const Query* query, QueryKind kind)
{
    if (!query)
        return nullptr;
    const TableRef& table = query->get_table();
    if (!table || !table->is_attached())
        return nullptr;
    Group* group = table->get_parent_group();
    if (!group)
        return nullptr;
    std::shared_ptr<Metrics> metrics = group->get_metrics();
    if (!metrics)
        return nullptr;
    QueryInfo info(query, kind);
    // Must be set before record_query copies info, or the ring's copy would hold a null pointer
    // and keep reading 0. The timer's own share keeps the result alive if the ring drops the
    // record during the run.
    info.m_query_time = std::make_shared<MetricTimerResult>();
    metrics->record_query(info);
    return std::make_unique<MetricTimer>(info.m_query_time);
}

} // namespace tessel::metrics
