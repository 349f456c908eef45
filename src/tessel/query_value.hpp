// The operands of expression trees and the value vectors they evaluate into.
// A value vector is both the buffer every operand writes its values for a row
// into and the operand that holds a constant. Included by the expression
// headers only; the query engine sees expressions through query_expression.hpp.
#ifndef TESSEL_QUERY_VALUE_HPP
#define TESSEL_QUERY_VALUE_HPP

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include <tessel/array_basic.hpp>
#include <tessel/binary_data.hpp>
#include <tessel/null.hpp>
#include <tessel/olddatetime.hpp>
#include <tessel/query_expression.hpp>
#include <tessel/row_index.hpp>
#include <tessel/string_data.hpp>
#include <tessel/timestamp.hpp>
#include <tessel/util/assert.hpp>
#include <tessel/util/optional.hpp>

namespace tessel {

class Mixed;
class Query;
class ValueBase;

// The value type of a link operand: it yields the rows a path reaches.
struct Link {
};

// An operand of an expression tree: asked for a row, it writes its values for
// that row into a value vector. Owned through std::unique_ptr by the
// expression or operand above it; used by the thread of its query.
class Subexpr {
public:
    virtual ~Subexpr() noexcept = default;

    // With patches, a copy for another transaction that names no accessor of
    // this one; what it needs to be bound there goes at the end of the list.
    virtual std::unique_ptr<Subexpr> clone(QueryNodeHandoverPatches* patches = nullptr) const = 0;
    // Takes this operand's records from the end of the list.
    virtual void apply_handover_patch(QueryNodeHandoverPatches&, Group&) {}
    virtual void set_base_table(const Table*) {}
    // Throws LogicError column_does_not_exist when a column it reads is gone.
    virtual void verify_column() const = 0;
    virtual std::string description(util::serializer::DescriptionContext& state) const = 0;
    virtual const Table* get_base_table() const
    {
        return nullptr;
    }
    // The same values for every row.
    virtual bool has_constant_evaluation() const
    {
        return false;
    }
    virtual bool has_search_index() const
    {
        return false;
    }
    // Whether a path of links stands between the base table and the values;
    // a match list of a search index then misses the rows the path leaves
    // without a value.
    virtual bool links_exist() const
    {
        return false;
    }
    // The base rows whose value equals the value (null when empty), through
    // a search index; repeats allowed.
    virtual std::vector<size_t> find_all(util::Optional<Mixed> value) const;
    // Writes the values of the row, or of a run of rows starting there, into
    // the destination, converted to the destination's type.
    virtual void evaluate(size_t index, ValueBase& destination) = 0;
};

template <class T>
class Subexpr2;

// The builders of a comparison of an expression of type T with a constant of
// type U (query_builders.hpp): an empty mix-in of Subexpr2<T>.
template <class T, class U>
class Overloads {
public:
    template <class Cond>
    static Query create(U constant, const Subexpr2<T>& expression);
};

// The null builders: always an expression.
template <class T>
class Overloads<T, null> {
public:
    template <class Cond>
    static Query create(null, const Subexpr2<T>& expression);
    template <class Cond>
    static Query create(const Subexpr2<T>& expression);
};

namespace _impl {

template <class T, class... Us>
class OverloadSet : public Overloads<T, Us>... {
};

template <class T>
struct OverloadsOf {
    using type = OverloadSet<T, const char*, int, float, double, int64_t, StringData, bool, Timestamp, OldDateTime,
                             null>;
};
template <>
struct OverloadsOf<StringData> {
    using type = OverloadSet<StringData, StringData>;
};
template <>
struct OverloadsOf<BinaryData> {
    using type = OverloadSet<BinaryData, BinaryData>;
};
template <>
struct OverloadsOf<Link> {
    using type = OverloadSet<Link>;
};

} // namespace _impl

// An operand typed by the values it yields.
template <class T>
class Subexpr2 : public Subexpr, public _impl::OverloadsOf<T>::type {
};

// --- Value vectors ---

template <class T>
struct ValueElement {
    using type = T;
};
// Booleans and 32-bit integers are held as 64-bit integers, so that every
// integer vector tells null by the same marker rule.
template <>
struct ValueElement<bool> {
    using type = int64_t;
};
template <>
struct ValueElement<int> {
    using type = int64_t;
};

// The elements of a value vector: up to 8 inline, more on the heap, each
// possibly null. Integer-stored vectors keep a marker value that stands for
// null and move it when a stored value collides with it.
template <class T>
class ValueStorage {
public:
    using E = typename ValueElement<T>::type;
    static constexpr bool int_stored = std::is_same_v<E, int64_t>;
    static constexpr size_t inline_capacity = 8;
    static constexpr uint64_t marker_step = 4294967291u;

    ValueStorage() noexcept
        : m_null_marker(int64_t(reinterpret_cast<intptr_t>(&m_null_marker)))
    {
    }
    ValueStorage(const ValueStorage& other)
        : m_null_marker(other.m_null_marker)
    {
        resize(other.m_size);
        for (size_t i = 0; i < m_size; ++i)
            m_data[i] = other.m_data[i];
    }
    ValueStorage& operator=(const ValueStorage&) = delete;
    ~ValueStorage() noexcept
    {
        if (m_size > inline_capacity)
            delete[] m_data;
    }

    size_t size() const noexcept
    {
        return m_size;
    }
    int64_t null_marker() const noexcept
    {
        return m_null_marker;
    }

    // A vector moves between the inline buffer and the heap only when its
    // size changes.
    void resize(size_t size)
    {
        if (size == m_size)
            return;
        if (m_size > inline_capacity)
            delete[] m_data;
        m_data = nullptr;
        m_size = 0;
        if (size > inline_capacity)
            m_data = new E[size]();
        else if (size > 0)
            m_data = m_inline;
        m_size = size;
    }

    void init(size_t size, const E& value)
    {
        resize(size);
        if constexpr (int_stored) {
            for (size_t i = 0; i < size; ++i)
                set(i, value);
        }
        else if constexpr (!std::is_same_v<T, null>) {
            for (size_t i = 0; i < size; ++i)
                m_data[i] = value;
        }
    }

    const E& operator[](size_t index) const noexcept
    {
        TESSEL_ASSERT_3(index, <, m_size);
        return m_data[index];
    }
    // No null test: the caller has done it.
    const E* data() const noexcept
    {
        return m_data;
    }
    E* data() noexcept
    {
        return m_data;
    }

    void set(size_t index, const E& value)
    {
        TESSEL_ASSERT_3(index, <, m_size);
        if constexpr (int_stored) {
            if (TESSEL_UNLIKELY(value == m_null_marker))
                move_null_marker();
        }
        m_data[index] = value;
    }

    void set_null(size_t index) noexcept
    {
        TESSEL_ASSERT_3(index, <, m_size);
        if constexpr (int_stored)
            m_data[index] = m_null_marker;
        else if constexpr (std::is_same_v<E, float> || std::is_same_v<E, double>)
            m_data[index] = null_float<E>();
        else if constexpr (std::is_same_v<E, RowIndex>)
            m_data[index] = RowIndex(npos);
        else if constexpr (!std::is_same_v<E, null>)
            m_data[index] = E();
    }

    bool is_null(size_t index) const noexcept
    {
        TESSEL_ASSERT_3(index, <, m_size);
        return is_null_element(m_data[index]);
    }
    bool is_null_element(const E& e) const noexcept
    {
        if constexpr (int_stored)
            return e == m_null_marker;
        else if constexpr (std::is_same_v<E, float> || std::is_same_v<E, double>)
            return is_null_float(e);
        else if constexpr (std::is_same_v<E, null>)
            return true;
        else
            return e.is_null();
    }

private:
    E m_inline[inline_capacity] = {};
    E* m_data = nullptr;
    size_t m_size = 0;
    int64_t m_null_marker;

    void move_null_marker() noexcept
    {
        uint64_t candidate = uint64_t(m_null_marker);
        for (;;) {
            candidate += marker_step;
            bool taken = false;
            for (size_t i = 0; i < m_size; ++i) {
                if (uint64_t(m_data[i]) == candidate) {
                    taken = true;
                    break;
                }
            }
            if (!taken)
                break;
        }
        for (size_t i = 0; i < m_size; ++i) {
            if (m_data[i] == m_null_marker)
                m_data[i] = int64_t(candidate);
        }
        m_null_marker = int64_t(candidate);
    }
};

// The interface by which a vector of one type asks one of another type for
// its values: the destination names its type, the source converts. The
// destination is always a Value of the named type. Working vectors are plain
// objects; a constant is owned through its Subexpr part.
class ValueBase {
public:
    virtual void convert_to_bool(ValueBase& destination) const = 0;
    virtual void convert_to_timestamp(ValueBase& destination) const = 0;
    virtual void convert_to_int(ValueBase& destination) const = 0;
    virtual void convert_to_float(ValueBase& destination) const = 0;
    virtual void convert_to_int64(ValueBase& destination) const = 0;
    virtual void convert_to_double(ValueBase& destination) const = 0;
    virtual void convert_to_string_data(ValueBase& destination) const = 0;
    virtual void convert_to_binary_data(ValueBase& destination) const = 0;
    virtual void convert_to_row_index(ValueBase& destination) const = 0;
    virtual void convert_to_null(ValueBase& destination) const = 0;
    // Fills this vector from the source, converted to this vector's type.
    virtual void assign_from(const ValueBase& source) = 0;

    // All the values one row reaches through a link list: any may match.
    bool m_from_link_list = false;
    size_t m_count = 1;

protected:
    ValueBase() = default;
    ValueBase(const ValueBase&) = default;
    ~ValueBase() = default;
};

// A vector of values of T, each possibly null; the working buffer of
// comparisons and the constant operand. Strings and binaries are views that
// the vector never owns.
template <class T>
class Value : public ValueBase, public Subexpr2<T> {
public:
    using E = typename ValueElement<T>::type;

    Value()
    {
        init(false, 1, T());
    }
    explicit Value(T value)
    {
        init(false, 1, value);
    }
    Value(const Value& other)
        : ValueBase(other)
        , m_storage(other.m_storage)
    {
    }
    Value& operator=(const Value&) = delete;
    ~Value() noexcept override = default;

    void init(bool from_link_list, size_t count, T value)
    {
        m_from_link_list = from_link_list;
        m_count = count;
        m_storage.init(count, to_element(value));
    }
    // The count's worth of T(), the start of every conversion.
    void init(bool from_link_list, size_t count)
    {
        init(from_link_list, count, T());
    }

    bool is_null(size_t index) const noexcept
    {
        return m_storage.is_null(index);
    }
    const E& get(size_t index) const noexcept
    {
        return m_storage[index];
    }
    void set(size_t index, const E& value)
    {
        m_storage.set(index, value);
    }
    void set_null(size_t index) noexcept
    {
        m_storage.set_null(index);
    }

    void convert_to_bool(ValueBase& destination) const override;
    void convert_to_timestamp(ValueBase& destination) const override;
    void convert_to_int(ValueBase& destination) const override;
    void convert_to_float(ValueBase& destination) const override;
    void convert_to_int64(ValueBase& destination) const override;
    void convert_to_double(ValueBase& destination) const override;
    void convert_to_string_data(ValueBase& destination) const override;
    void convert_to_binary_data(ValueBase& destination) const override;
    void convert_to_row_index(ValueBase& destination) const override;
    void convert_to_null(ValueBase& destination) const override;
    void assign_from(const ValueBase& source) override;

    void verify_column() const override {}
    std::string description(util::serializer::DescriptionContext& state) const override;
    bool has_constant_evaluation() const override
    {
        return true;
    }
    void evaluate(size_t, ValueBase& destination) override
    {
        destination.assign_from(*this);
    }
    std::unique_ptr<Subexpr> clone(QueryNodeHandoverPatches* patches = nullptr) const override;

    ValueStorage<T> m_storage;

private:
    static E to_element(const T& value) noexcept
    {
        if constexpr (std::is_same_v<T, bool>)
            return value ? 1 : 0;
        else if constexpr (std::is_same_v<T, int>)
            return int64_t(value);
        else
            return value;
    }
};

// A string constant with its own copy of the bytes, so that neither the
// caller's buffer nor the source of a clone has to outlive it.
class ConstantStringValue : public Value<StringData> {
public:
    explicit ConstantStringValue(StringData value);
    ConstantStringValue(const ConstantStringValue& other);
    ~ConstantStringValue() noexcept override = default;

    std::unique_ptr<Subexpr> clone(QueryNodeHandoverPatches* patches = nullptr) const override;

private:
    util::Optional<std::string> m_string;

    void point_at_copy();
};

// A binary constant with its own copy of the bytes: a handed-over copy of its
// query may outlive the caller's buffer.
class ConstantBinaryValue : public Value<BinaryData> {
public:
    explicit ConstantBinaryValue(BinaryData value);
    ConstantBinaryValue(const ConstantBinaryValue& other);
    ~ConstantBinaryValue() noexcept override = default;

    std::unique_ptr<Subexpr> clone(QueryNodeHandoverPatches* patches = nullptr) const override;

private:
    util::Optional<std::string> m_bytes;

    void point_at_copy();
};

// Whether values of the source type convert into the destination type; an
// operand of another type has no values in it.
template <class S, class D>
constexpr bool value_converts() noexcept
{
    constexpr bool s_number = std::is_arithmetic_v<S>;
    constexpr bool d_number = std::is_arithmetic_v<D>;
    if constexpr (std::is_same_v<S, null> || std::is_same_v<D, null>)
        return true;
    else if constexpr (s_number && d_number)
        return true;
    else if constexpr (std::is_same_v<S, Link>)
        return std::is_same_v<D, RowIndex>;
    else
        return std::is_same_v<S, D>;
}

extern template class Value<bool>;
extern template class Value<int>;
extern template class Value<int64_t>;
extern template class Value<float>;
extern template class Value<double>;
extern template class Value<Timestamp>;
extern template class Value<StringData>;
extern template class Value<BinaryData>;
extern template class Value<RowIndex>;
extern template class Value<null>;

} // namespace tessel

#endif // TESSEL_QUERY_VALUE_HPP
