// The integer-valued operands of the query language's counting operators:
// the number of rows a path of links reaches (@count), the number of links
// pointing at the reached rows (@links.@count), and the byte length of
// strings and binaries (@size). Owned by the comparison that holds them and
// used by the thread of its query.
#ifndef TESSEL_QUERY_COUNTS_HPP
#define TESSEL_QUERY_COUNTS_HPP

#include <tessel/link_map.hpp>
#include <tessel/query_aggregates.hpp>
#include <tessel/query_value.hpp>

#include <cstdint>
#include <memory>
#include <string>

namespace tessel {

// Counts the rows a walk reaches; never stops it.
class CountLinks final : public LinkMapFunction {
public:
    bool consume(size_t) override
    {
        ++m_link_count;
        return true;
    }
    size_t m_link_count = 0;
};

// Sums the links pointing at the rows a walk reaches, from every link and
// link-list column; never stops it.
class CountBacklinks final : public LinkMapFunction {
public:
    explicit CountBacklinks(const Table* table) noexcept
        : m_table(table)
    {
    }
    bool consume(size_t row_ndx) override;

    const Table* m_table;
    size_t m_link_count = 0;
};

// The number of rows a path reaches through its last link, link-list or
// backlink column; repeats count, a null link on the way adds nothing.
class LinkCount : public Subexpr2<int64_t> {
public:
    explicit LinkCount(const LinkMap& link_map);
    LinkCount(const LinkCount& other, QueryNodeHandoverPatches* patches = nullptr);

    std::unique_ptr<Subexpr> clone(QueryNodeHandoverPatches* patches = nullptr) const override;
    void set_base_table(const Table* table) override;
    void verify_column() const override;
    std::string description(util::serializer::DescriptionContext& state) const override;
    const Table* get_base_table() const override
    {
        return m_link_map.base_table();
    }
    void evaluate(size_t index, ValueBase& destination) override;

private:
    LinkMap m_link_map;
};

// The number of links pointing at the rows a path reaches, or at the row
// itself for a path without links.
template <class T>
class BacklinkCount : public Subexpr2<T> {
public:
    explicit BacklinkCount(const LinkMap& link_map);
    BacklinkCount(const BacklinkCount& other, QueryNodeHandoverPatches* patches = nullptr);

    std::unique_ptr<Subexpr> clone(QueryNodeHandoverPatches* patches = nullptr) const override;
    void set_base_table(const Table* table) override;
    void verify_column() const override;
    std::string description(util::serializer::DescriptionContext& state) const override;
    const Table* get_base_table() const override
    {
        return m_link_map.base_table();
    }
    void evaluate(size_t index, ValueBase& destination) override;

private:
    LinkMap m_link_map;
};

// The byte length of a string or binary value.
template <class T>
struct Size {
    static const char* description() noexcept
    {
        return "@size";
    }
    int64_t operator()(T value) const noexcept
    {
        return int64_t(value.size());
    }
};

// The sizes of an operand's values, null for a null value; through a list
// there is one size per reached row, any of which may match.
template <class Oper, class TExpr = Subexpr>
class SizeOperator : public Subexpr2<int64_t> {
public:
    explicit SizeOperator(std::unique_ptr<TExpr> operand);
    SizeOperator(const SizeOperator& other, QueryNodeHandoverPatches* patches = nullptr);

    std::unique_ptr<Subexpr> clone(QueryNodeHandoverPatches* patches = nullptr) const override;
    void apply_handover_patch(QueryNodeHandoverPatches& patches, Group& group) override;
    void set_base_table(const Table* table) override;
    void verify_column() const override;
    std::string description(util::serializer::DescriptionContext& state) const override;
    const Table* get_base_table() const override;
    void evaluate(size_t index, ValueBase& destination) override;

private:
    std::unique_ptr<TExpr> m_expr;
};

// A count (an integer) against a double or float constant: an expression in
// the constant's type, the constant on the left. The declarations come with
// the average's.
TESSEL_CONSTANT_FIRST_DECLARATIONS(int64_t, double)
TESSEL_CONSTANT_FIRST_DECLARATIONS(int64_t, float)

extern template class BacklinkCount<int64_t>;
extern template class SizeOperator<Size<StringData>>;
extern template class SizeOperator<Size<BinaryData>>;

} // namespace tessel

#endif // TESSEL_QUERY_COUNTS_HPP
