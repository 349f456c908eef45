// The boolean expression over the rows of one table that a query runs through
// an expression node when no typed condition can express it. Owned by its
// node; used by the thread of the node's query.
#ifndef TESSEL_QUERY_EXPRESSION_HPP
#define TESSEL_QUERY_EXPRESSION_HPP

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace tessel {

// What every search returns when no row matches.
constexpr size_t not_found = size_t(-1);

class Table;
class Group;
class QueryNodeHandoverPatch;
using QueryNodeHandoverPatches = std::vector<std::unique_ptr<QueryNodeHandoverPatch>>;

namespace util::serializer {
class DescriptionContext;
}

class Expression {
public:
    Expression() = default;
    Expression(const Expression&) = default;
    Expression& operator=(const Expression&) = default;
    virtual ~Expression() noexcept = default;

    // Prepares a search; the result is the cost of testing one row.
    virtual double init() = 0;
    // The first row in [start, end) where the expression holds, or npos.
    // Within one search the starts never decrease.
    virtual size_t find_first(size_t start, size_t end) = 0;
    virtual void set_base_table(const Table* table) = 0;
    // Throws LogicError column_does_not_exist when a column it reads left its
    // table.
    virtual void verify_column() const = 0;
    // Null when the expression reads no table.
    virtual const Table* get_base_table() const = 0;
    virtual std::string description(util::serializer::DescriptionContext& state) const = 0;
    // With patches, a copy for another transaction that records what names
    // accessors of this one at the end of the list.
    virtual std::unique_ptr<Expression> clone(QueryNodeHandoverPatches* patches) const = 0;
    // Takes this expression's records from the end of the list.
    virtual void apply_handover_patch(QueryNodeHandoverPatches& patches, Group& group) = 0;
};

// The constant predicates: every row, and no row. They read no table, so
// binding, checking and hand-over have nothing to do.
class ConstantExpression : public Expression {
public:
    double init() override;
    void set_base_table(const Table*) override {}
    void verify_column() const override {}
    const Table* get_base_table() const override
    {
        return nullptr;
    }
    void apply_handover_patch(QueryNodeHandoverPatches&, Group&) override {}
};

class TrueExpression : public ConstantExpression {
public:
    size_t find_first(size_t start, size_t end) override;
    std::string description(util::serializer::DescriptionContext& state) const override;
    std::unique_ptr<Expression> clone(QueryNodeHandoverPatches* patches) const override;
};

class FalseExpression : public ConstantExpression {
public:
    size_t find_first(size_t start, size_t end) override;
    std::string description(util::serializer::DescriptionContext& state) const override;
    std::unique_ptr<Expression> clone(QueryNodeHandoverPatches* patches) const override;
};

} // namespace tessel

#endif // TESSEL_QUERY_EXPRESSION_HPP
