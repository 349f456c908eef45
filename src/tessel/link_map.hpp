// A path of link, link-list and backlink columns from a base table to a
// target table, as expressions over linked rows hold it.
#ifndef TESSEL_LINK_MAP_HPP
#define TESSEL_LINK_MAP_HPP

#include <cstddef>
#include <string>
#include <vector>

#include <tessel/column_type.hpp>

namespace tessel {

class ColumnBase;
class Table;

namespace util::serializer {
class DescriptionContext;
}

// Owned by the expression that follows the path, used by the thread of its
// query. It names its tables and column accessors without keeping them
// alive: the query holds the base table.
class LinkMap {
public:
    LinkMap() = default;
    // Every column must be a link, link-list or backlink column of the table
    // the path has reached.
    LinkMap(Table* base_table, std::vector<size_t> column_ndxs);
    LinkMap(const LinkMap&) = default;
    LinkMap& operator=(const LinkMap&) = default;

    // Resolves the path again from the column indexes, starting at the table.
    void set_base_table(Table* table);

    bool is_bound() const noexcept
    {
        return !m_tables.empty();
    }
    size_t get_num_links() const noexcept
    {
        return m_column_indexes.size();
    }
    Table* base_table() const noexcept
    {
        return m_tables.empty() ? nullptr : m_tables.front();
    }
    Table* target_table() const noexcept
    {
        return m_tables.empty() ? nullptr : m_tables.back();
    }

    // The path's column names joined by ".".
    virtual std::string description(const util::serializer::DescriptionContext& context) const;

    std::vector<ColumnBase*> m_accessors;
    std::vector<size_t> m_column_indexes;
    std::vector<ColumnType> m_column_types;
    // The base table first, then the table each step reaches.
    std::vector<Table*> m_tables;
    // Every step is a single link.
    bool m_only_unary_links = true;
};

} // namespace tessel

#endif // TESSEL_LINK_MAP_HPP
