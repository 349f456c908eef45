// The list aggregates of expression trees: @min, @max, @sum and @avg of a
// column over the rows a row's list reaches, one number per row. Made by
// the query language's collection operators; owned by the comparison that
// holds them and used by the thread of its query.
#ifndef TESSEL_QUERY_AGGREGATES_HPP
#define TESSEL_QUERY_AGGREGATES_HPP

#include <tessel/link_map.hpp>
#include <tessel/query.hpp>
#include <tessel/query_conditions.hpp>
#include <tessel/query_columns.hpp>
#include <tessel/query_value.hpp>

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

namespace tessel {

namespace aggregate_operations {

// The running state of one aggregation lives in one evaluation only. Nulls
// are never fed; any other NaN is a value.

template <class T>
bool is_nan(T value) noexcept
{
    if constexpr (std::is_floating_point_v<T>)
        return std::isnan(value);
    else
        return false;
}

// Minimum and maximum start from the first value that is not NaN, so an
// infinity can be the result, and a NaN never replaces it.
template <class T, class Better>
class Extreme {
public:
    using ResultType = T;
    void accumulate(T value) noexcept
    {
        if (is_nan(value))
            return;
        if (!m_found || Better()(value, m_value)) {
            m_value = value;
            m_found = true;
        }
    }
    bool is_null() const noexcept
    {
        return !m_found;
    }
    ResultType result() const noexcept
    {
        return m_value;
    }

private:
    T m_value{};
    bool m_found = false;
};

template <class T>
class Minimum : public Extreme<T, std::less<T>> {
public:
    static const char* description() noexcept
    {
        return "@min";
    }
};

template <class T>
class Maximum : public Extreme<T, std::greater<T>> {
public:
    static const char* description() noexcept
    {
        return "@max";
    }
};

// Float sums stay in single precision; integer sums wrap, added as unsigned
// so that overflow is defined.
template <class T>
class Sum {
public:
    using ResultType = T;
    static const char* description() noexcept
    {
        return "@sum";
    }
    void accumulate(T value) noexcept
    {
        if constexpr (std::is_integral_v<T>)
            m_value = T(uint64_t(m_value) + uint64_t(value));
        else
            m_value += value;
    }
    // An empty list sums to 0.
    bool is_null() const noexcept
    {
        return false;
    }
    ResultType result() const noexcept
    {
        return m_value;
    }

private:
    T m_value = 0;
};

template <class T>
class Average {
public:
    using ResultType = double;
    static const char* description() noexcept
    {
        return "@avg";
    }
    void accumulate(T value) noexcept
    {
        m_sum += double(value);
        ++m_count;
    }
    bool is_null() const noexcept
    {
        return m_count == 0;
    }
    ResultType result() const noexcept
    {
        return m_sum / double(m_count);
    }

private:
    double m_sum = 0;
    size_t m_count = 0;
};

} // namespace aggregate_operations

template <class T, class Operation>
class SubColumnAggregate;

// A column of the target table of a list, with the path through the list:
// the step between a list and its aggregate. Never placed in a query.
template <class T>
class SubColumns : public Subexpr {
public:
    SubColumns(Columns<T> column, LinkMap link_map);
    SubColumns(const SubColumns& other);

    std::unique_ptr<Subexpr> clone(QueryNodeHandoverPatches* patches = nullptr) const override;
    void set_base_table(const Table* table) override;
    void verify_column() const override;
    // Nothing: only its aggregates are written as query text.
    std::string description(util::serializer::DescriptionContext&) const override
    {
        return "";
    }
    const Table* get_base_table() const override
    {
        return m_link_map.base_table();
    }
    // A fatal check: the values of a list's column are only aggregated.
    void evaluate(size_t index, ValueBase& destination) override;

    SubColumnAggregate<T, aggregate_operations::Minimum<T>> min() const;
    SubColumnAggregate<T, aggregate_operations::Maximum<T>> max() const;
    SubColumnAggregate<T, aggregate_operations::Sum<T>> sum() const;
    SubColumnAggregate<T, aggregate_operations::Average<T>> average() const;

private:
    Columns<T> m_column;
    LinkMap m_link_map;
};

// One row's aggregate of a column over the rows its list reaches, a row
// reached twice counted twice. Rows are accumulated in ascending order, and
// neighbouring rows are fetched together.
template <class T, class Operation>
class SubColumnAggregate : public Subexpr2<typename Operation::ResultType> {
public:
    SubColumnAggregate(const Columns<T>& column, const LinkMap& link_map);
    SubColumnAggregate(const SubColumnAggregate& other, QueryNodeHandoverPatches* patches = nullptr);
    SubColumnAggregate& operator=(const SubColumnAggregate&) = delete;

    std::unique_ptr<Subexpr> clone(QueryNodeHandoverPatches* patches = nullptr) const override;
    void set_base_table(const Table* table) override;
    void verify_column() const override;
    // The list path (with the subquery variable), the operator and the
    // column name (without it).
    std::string description(util::serializer::DescriptionContext& state) const override;
    const Table* get_base_table() const override
    {
        return m_link_map.base_table();
    }
    void evaluate(size_t index, ValueBase& destination) override;

private:
    Columns<T> m_column;
    LinkMap m_link_map;
    // The rows of the list being aggregated; kept to spare an allocation per
    // row, never copied.
    std::vector<size_t> m_rows;
};

// An average (a double) against a float or integer constant: always an
// expression in double, the constant on the left, never a column condition.
#define TESSEL_CONSTANT_FIRST_DECLARATIONS(T, U)                                                                   \
    template <>                                                                                                    \
    template <>                                                                                                    \
    Query Overloads<T, U>::create<Equal>(U, const Subexpr2<T>&);                                                   \
    template <>                                                                                                    \
    template <>                                                                                                    \
    Query Overloads<T, U>::create<NotEqual>(U, const Subexpr2<T>&);                                                \
    template <>                                                                                                    \
    template <>                                                                                                    \
    Query Overloads<T, U>::create<Less>(U, const Subexpr2<T>&);                                                    \
    template <>                                                                                                    \
    template <>                                                                                                    \
    Query Overloads<T, U>::create<LessEqual>(U, const Subexpr2<T>&);                                               \
    template <>                                                                                                    \
    template <>                                                                                                    \
    Query Overloads<T, U>::create<Greater>(U, const Subexpr2<T>&);                                                 \
    template <>                                                                                                    \
    template <>                                                                                                    \
    Query Overloads<T, U>::create<GreaterEqual>(U, const Subexpr2<T>&);
TESSEL_CONSTANT_FIRST_DECLARATIONS(double, float)
TESSEL_CONSTANT_FIRST_DECLARATIONS(double, int64_t)

#define TESSEL_AGGREGATE_INSTANCES(T)                                                                              \
    extern template class SubColumns<T>;                                                                           \
    extern template class SubColumnAggregate<T, aggregate_operations::Minimum<T>>;                                 \
    extern template class SubColumnAggregate<T, aggregate_operations::Maximum<T>>;                                 \
    extern template class SubColumnAggregate<T, aggregate_operations::Sum<T>>;                                     \
    extern template class SubColumnAggregate<T, aggregate_operations::Average<T>>;
TESSEL_AGGREGATE_INSTANCES(int64_t)
TESSEL_AGGREGATE_INSTANCES(float)
TESSEL_AGGREGATE_INSTANCES(double)
#undef TESSEL_AGGREGATE_INSTANCES

} // namespace tessel

#endif // TESSEL_QUERY_AGGREGATES_HPP
