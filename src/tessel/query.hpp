// The query object as table views hold it. A view of any source but a query
// holds the empty query: no table, no restricting view.
#ifndef TESSEL_QUERY_HPP
#define TESSEL_QUERY_HPP

#include <memory>

#include <tessel/table_ref.hpp>

namespace tessel {

class LinkView;
class RowIndexes;
class TableViewBase;
using LinkViewRef = std::shared_ptr<LinkView>;

// Owned by its user (a view holds its own copy); one thread, that of its
// transaction.
class Query {
public:
    Query() noexcept;
    // Shares the restricting view and link list; an owned view is cloned.
    Query(const Query& other);
    Query(Query&& other) noexcept;
    Query& operator=(const Query& other);
    Query& operator=(Query&& other) noexcept;
    ~Query() noexcept;

    // Null for the empty query.
    TableRef m_table;
    // The rows the query is limited to: the link list or the source view.
    RowIndexes* m_restricting_view = nullptr;
    LinkViewRef m_source_link_view;
    TableViewBase* m_source_view = nullptr;
    std::unique_ptr<TableViewBase> m_owned_view;
};

} // namespace tessel

#endif // TESSEL_QUERY_HPP
