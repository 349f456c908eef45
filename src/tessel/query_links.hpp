// The expressions whose subject is a link path itself: the link operand, the
// null test of a single link step and the count of a path's rows that match a
// sub-query.
#ifndef TESSEL_QUERY_LINKS_HPP
#define TESSEL_QUERY_LINKS_HPP

#include <memory>
#include <string>
#include <vector>

#include <tessel/link_map.hpp>
#include <tessel/query.hpp>
#include <tessel/query_columns.hpp>
#include <tessel/query_value.hpp>
#include <tessel/table.hpp>

namespace tessel {

class SubQueryCount;

// The rows a path reaches from a row: one value (the null row when nothing is
// reached) for a path of single links, else the list of reached rows. Owned
// by its expression; one thread.
template <>
class Columns<Link> : public Subexpr2<Link> {
public:
    // The chain ends in the link column itself.
    Columns(const Table* table, std::vector<size_t> links);
    Columns(const Columns& other, QueryNodeHandoverPatches* patches = nullptr);

    // The rows whose one step reaches nothing. A path of two or more steps
    // throws a runtime error.
    Query is_null() const;

    std::unique_ptr<Subexpr> clone(QueryNodeHandoverPatches* patches = nullptr) const override;
    void set_base_table(const Table* table) override;
    void verify_column() const override;
    std::string description(util::serializer::DescriptionContext& state) const override;
    const Table* get_base_table() const override
    {
        return m_link_map.base_table();
    }
    bool links_exist() const override
    {
        return true;
    }
    void evaluate(size_t index, ValueBase& destination) override;

    const LinkMap& link_map() const noexcept
    {
        return m_link_map;
    }

private:
    LinkMap m_link_map;
};

template <bool has_links>
class UnaryLinkCompare;

// Matches the rows whose single link step reaches no row.
template <>
class UnaryLinkCompare<false> : public Expression {
public:
    explicit UnaryLinkCompare(const LinkMap& link_map);

    double init() override;
    size_t find_first(size_t start, size_t end) override;
    void set_base_table(const Table* table) override;
    void verify_column() const override;
    const Table* get_base_table() const override
    {
        return m_link_map.base_table();
    }
    std::string description(util::serializer::DescriptionContext& state) const override;
    std::unique_ptr<Expression> clone(QueryNodeHandoverPatches* patches) const override;
    void apply_handover_patch(QueryNodeHandoverPatches&, Group&) override {}

private:
    LinkMap m_link_map;
};

// A sub-query over the target table of a path, while a count over it is
// being built.
class LinkSubQuery {
public:
    LinkSubQuery(Query query, const LinkMap& link_map);

    SubQueryCount count() const;

    Query m_query;
    LinkMap m_link_map;
};

// What a sub-query count records when it is copied for another transaction:
// the hand-over patch of its sub-query.
class SubQueryCountHandoverPatch : public QueryNodeHandoverPatch {
public:
    std::unique_ptr<QueryHandoverPatch> m_query_patch = std::make_unique<QueryHandoverPatch>();
};

// For a row, how many of the rows its path reaches (repeats included) match
// the sub-query. Owns the sub-query; one thread.
class SubQueryCount : public Subexpr2<int64_t> {
public:
    SubQueryCount(const Query& query, const LinkMap& link_map);
    SubQueryCount(const SubQueryCount& other, QueryNodeHandoverPatches* patches = nullptr);

    std::unique_ptr<Subexpr> clone(QueryNodeHandoverPatches* patches = nullptr) const override;
    void apply_handover_patch(QueryNodeHandoverPatches& patches, Group& group) override;
    void set_base_table(const Table* table) override;
    // The sub-query's own conditions are checked by its own searches.
    void verify_column() const override;
    std::string description(util::serializer::DescriptionContext& state) const override;
    const Table* get_base_table() const override
    {
        return m_link_map.base_table();
    }
    void evaluate(size_t index, ValueBase& destination) override;

private:
    // A count runs a search, which changes the query's working state.
    mutable Query m_query;
    LinkMap m_link_map;
};

template <>
Columns<Link> Table::column<Link>(size_t column_ndx);
template <>
LinkSubQuery Table::column<Link>(size_t column_ndx, Query subquery);
template <>
LinkSubQuery Table::column<Link>(const Table& origin, size_t origin_col_ndx, Query subquery);

} // namespace tessel

#endif // TESSEL_QUERY_LINKS_HPP
