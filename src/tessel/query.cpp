#include <tessel/query.hpp>

#include <tessel/link_view.hpp>
#include <tessel/table_view.hpp>

namespace tessel {

Query::Query() noexcept = default;

Query::Query(const Query& other)
    : m_table(other.m_table)
    , m_restricting_view(other.m_restricting_view)
    , m_source_link_view(other.m_source_link_view)
    , m_source_view(other.m_source_view)
{
    if (other.m_owned_view) {
        m_owned_view = other.m_owned_view->clone();
        m_source_view = m_owned_view.get();
        m_restricting_view = m_owned_view.get();
    }
}

Query::Query(Query&& other) noexcept
    : m_table(std::move(other.m_table))
    , m_restricting_view(std::exchange(other.m_restricting_view, nullptr))
    , m_source_link_view(std::move(other.m_source_link_view))
    , m_source_view(std::exchange(other.m_source_view, nullptr))
    , m_owned_view(std::move(other.m_owned_view))
{
}

Query& Query::operator=(const Query& other)
{
    if (this != &other)
        *this = Query(other);
    return *this;
}

Query& Query::operator=(Query&& other) noexcept
{
    if (this != &other) {
        m_table = std::move(other.m_table);
        m_restricting_view = std::exchange(other.m_restricting_view, nullptr);
        m_source_link_view = std::move(other.m_source_link_view);
        m_source_view = std::exchange(other.m_source_view, nullptr);
        m_owned_view = std::move(other.m_owned_view);
    }
    return *this;
}

Query::~Query() noexcept = default;

} // namespace tessel
