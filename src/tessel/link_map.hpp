// A path of link, link-list and backlink columns from a base table to a
// target table, as expressions over linked rows hold it.
#ifndef TESSEL_LINK_MAP_HPP
#define TESSEL_LINK_MAP_HPP

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <tessel/alloc.hpp>
#include <tessel/column_type.hpp>

namespace tessel {

class ColumnBase;
class QueryNodeHandoverPatch;
class Table;
using QueryNodeHandoverPatches = std::vector<std::unique_ptr<QueryNodeHandoverPatch>>;

namespace util::serializer {
class DescriptionContext;
}

// Handed every row a walk reaches in the target table; false ends the list
// at the last step that produced the row.
class LinkMapFunction {
public:
    virtual bool consume(size_t row_ndx) = 0;

protected:
    ~LinkMapFunction() = default;
};

// Collects every reached row, in walk order with repeats.
class MakeLinkVector final : public LinkMapFunction {
public:
    explicit MakeLinkVector(std::vector<size_t>& rows) noexcept
        : m_rows(rows)
    {
    }
    bool consume(size_t row_ndx) override
    {
        m_rows.push_back(row_ndx);
        return true;
    }

    std::vector<size_t>& m_rows;
};

// The one row a path of single links reaches.
class UnaryLinkResult final : public LinkMapFunction {
public:
    bool consume(size_t row_ndx) override
    {
        m_row = row_ndx;
        return false;
    }

    size_t m_row = npos;
};

// Whether the path reaches any row.
class FindNullLinks final : public LinkMapFunction {
public:
    bool consume(size_t) override
    {
        m_found = true;
        return false;
    }

    bool m_found = false;
};

// Owned by the expression that follows the path, used by the thread of its
// query. It names its tables and column accessors without keeping them
// alive: the query holds the base table, and verify_columns, called before
// every search, turns a vanished column into an exception.
class LinkMap {
public:
    LinkMap() = default;
    // Every column must be a link, link-list or backlink column of the table
    // the path has reached.
    LinkMap(const Table* base_table, std::vector<size_t> column_ndxs);
    LinkMap(const LinkMap&) = default;
    // With patches, an unbound copy for another transaction that keeps the
    // columns' current indexes; set_base_table there binds it.
    LinkMap(const LinkMap& other, QueryNodeHandoverPatches* patches);
    LinkMap& operator=(const LinkMap&) = default;

    // Resolves the path again from the column indexes, starting at the table;
    // nothing when it is already the base table.
    void set_base_table(const Table* table);

    bool is_bound() const noexcept
    {
        return !m_tables.empty();
    }
    size_t get_num_links() const noexcept
    {
        return m_column_indexes.size();
    }
    bool links_exist() const noexcept
    {
        return !m_column_indexes.empty();
    }
    Table* base_table() const noexcept
    {
        return m_tables.empty() ? nullptr : m_tables.front();
    }
    Table* target_table() const noexcept
    {
        return m_tables.empty() ? nullptr : m_tables.back();
    }

    // Throws LogicError column_does_not_exist when a step's column has left
    // its table.
    void verify_columns() const;

    // Walks from a row of the step's table through that step and every later
    // one, depth first in cell order, handing each reached target row to the
    // function.
    void map_links(size_t step, size_t row_ndx, LinkMapFunction& function) const;
    std::vector<size_t> reached_rows(size_t row_ndx) const;
    // The same into a buffer the caller reuses from row to row.
    void reached_rows(size_t row_ndx, std::vector<size_t>& rows) const;
    // Only for a path of single links: the reached row or npos.
    size_t unary_target(size_t row_ndx) const;
    // The rows of the step's table whose remaining path reaches the target
    // row, one entry per path. A backlink step of a table outside an attached
    // group throws LogicError detached_accessor.
    std::vector<size_t> origin_rows(size_t target_row_ndx, size_t step = 0) const;
    // One step of that: the rows of the step's table that reach the rows
    // `next` of the following step's table.
    std::vector<size_t> origin_rows_of_step(size_t step, const std::vector<size_t>& next) const;

    // The path's column names joined by ".".
    virtual std::string description(const util::serializer::DescriptionContext& context) const;

    // Whether the accessor (by address and identity) is still one of the
    // table's column accessors, looked up at column_ndx first.
    static bool accessor_in_table(const Table& table, const ColumnBase* column, uint64_t accessor_id,
                                  size_t column_ndx) noexcept;

    std::vector<ColumnBase*> m_accessors;
    // The identities of m_accessors: a later accessor at a freed one's
    // address is not taken for it.
    std::vector<uint64_t> m_accessor_ids;
    std::vector<size_t> m_column_indexes;
    std::vector<ColumnType> m_column_types;
    // The base table first, then the table each step reaches.
    std::vector<Table*> m_tables;
    // Every step is a single link.
    bool m_only_unary_links = true;
};

} // namespace tessel

#endif // TESSEL_LINK_MAP_HPP
