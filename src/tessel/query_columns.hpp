// The column operands of expression trees: the values of one column of the
// queried table, or of the table at the end of a path of links, for a row.
// Made by Table::column<T> over the table's pending link chain.
#ifndef TESSEL_QUERY_COLUMNS_HPP
#define TESSEL_QUERY_COLUMNS_HPP

#include <memory>
#include <string>
#include <vector>

#include <tessel/link_map.hpp>
#include <tessel/query_value.hpp>

namespace tessel {

class ColumnBase;
class SequentialGetterBase;

// The operand of a bool, int64_t, float or double column. Without links it
// yields up to 8 consecutive rows per evaluation through a cursor over the
// column's leaves; with links, the values of the rows the path reaches. Owned
// by its expression; one thread. Tables and column accessors are borrowed.
template <class T>
class Columns : public Subexpr2<T> {
public:
    Columns(size_t column_ndx, const Table* table, std::vector<size_t> links = {});
    // With patches, an unbound copy for another transaction.
    Columns(const Columns& other, QueryNodeHandoverPatches* patches = nullptr);
    Columns& operator=(const Columns&) = delete;
    ~Columns() noexcept override;

    std::unique_ptr<Subexpr> clone(QueryNodeHandoverPatches* patches = nullptr) const override;
    void set_base_table(const Table* table) override;
    void verify_column() const override;
    std::string description(util::serializer::DescriptionContext& state) const override;
    const Table* get_base_table() const override
    {
        return m_link_map.base_table();
    }
    bool has_search_index() const override;
    bool links_exist() const override
    {
        return m_link_map.links_exist();
    }
    std::vector<size_t> find_all(util::Optional<Mixed> value) const override;
    void evaluate(size_t index, ValueBase& destination) override;

    // The column's current index in its table.
    size_t column_ndx() const noexcept;
    const LinkMap& link_map() const noexcept
    {
        return m_link_map;
    }

private:
    LinkMap m_link_map;
    std::unique_ptr<SequentialGetterBase> m_getter;
    size_t m_column_ndx;
    bool m_nullable = false;
    const ColumnBase* m_column = nullptr;
    uint64_t m_column_id = 0;
    // The rows one evaluation reaches, kept to spare an allocation per row.
    std::vector<size_t> m_reached;

    void make_getter(const ColumnBase& column);
    template <class ColType>
    void evaluate_column(size_t index, ValueBase& destination);
};

// The state and behaviour of the Timestamp, string and binary operands, which
// read their cells through the table one row at a time.
template <class T>
class SimpleQuerySupport : public Subexpr2<T> {
public:
    SimpleQuerySupport(size_t column_ndx, const Table* table, std::vector<size_t> links = {});
    SimpleQuerySupport(const SimpleQuerySupport& other, QueryNodeHandoverPatches* patches);

    void set_base_table(const Table* table) override;
    void verify_column() const override;
    std::string description(util::serializer::DescriptionContext& state) const override;
    const Table* get_base_table() const override
    {
        return m_link_map.base_table();
    }
    bool has_search_index() const override;
    bool links_exist() const override
    {
        return m_link_map.links_exist();
    }
    std::vector<size_t> find_all(util::Optional<Mixed> value) const override;
    void evaluate(size_t index, ValueBase& destination) override;

    size_t column_ndx() const noexcept;
    const LinkMap& link_map() const noexcept
    {
        return m_link_map;
    }

private:
    size_t m_column_ndx;
    const ColumnBase* m_column = nullptr;
    uint64_t m_column_id = 0;
    LinkMap m_link_map;
    std::vector<size_t> m_reached;

    T cell(const Table& table, size_t row_ndx) const;
};

template <>
class Columns<Timestamp> : public SimpleQuerySupport<Timestamp> {
public:
    using SimpleQuerySupport::SimpleQuerySupport;
    Columns(const Columns& other, QueryNodeHandoverPatches* patches = nullptr)
        : SimpleQuerySupport(other, patches)
    {
    }
    std::unique_ptr<Subexpr> clone(QueryNodeHandoverPatches* patches = nullptr) const override
    {
        return std::make_unique<Columns>(*this, patches);
    }
};

template <>
class Columns<StringData> : public SimpleQuerySupport<StringData> {
public:
    using SimpleQuerySupport::SimpleQuerySupport;
    Columns(const Columns& other, QueryNodeHandoverPatches* patches = nullptr)
        : SimpleQuerySupport(other, patches)
    {
    }
    std::unique_ptr<Subexpr> clone(QueryNodeHandoverPatches* patches = nullptr) const override
    {
        return std::make_unique<Columns>(*this, patches);
    }
};

template <>
class Columns<BinaryData> : public SimpleQuerySupport<BinaryData> {
public:
    using SimpleQuerySupport::SimpleQuerySupport;
    Columns(const Columns& other, QueryNodeHandoverPatches* patches = nullptr)
        : SimpleQuerySupport(other, patches)
    {
    }
    std::unique_ptr<Subexpr> clone(QueryNodeHandoverPatches* patches = nullptr) const override
    {
        return std::make_unique<Columns>(*this, patches);
    }
};

// The link operand (query_links.hpp).
template <>
class Columns<Link>;

extern template class Columns<bool>;
extern template class Columns<int64_t>;
extern template class Columns<float>;
extern template class Columns<double>;
extern template class SimpleQuerySupport<Timestamp>;
extern template class SimpleQuerySupport<StringData>;
extern template class SimpleQuerySupport<BinaryData>;

} // namespace tessel

#endif // TESSEL_QUERY_COLUMNS_HPP
