/*
 * Converts value vectors from one element type to another and implements the constant operands and
 * constant predicates of expression trees. A conversion starts at the destination: assign_from()
 * calls the source's convert_to_ method for the destination's type, which lands in convert_into(),
 * where both types are known at compile time. There nulls are carried over as nulls, other values
 * go through convert_element(), and a pair of types without a conversion leaves the destination
 * with no values. String and binary constants hold their own bytes, so their elements must be
 * pointed at those bytes again after each construction or copy.
 */
#include <tessel/query_value.hpp>

#include <cmath>
#include <limits>

#include <tessel/mixed.hpp>
#include <tessel/util/serializer.hpp>
#include <tessel/util/to_string.hpp>

namespace tessel {

std::vector<size_t> Subexpr::find_all(util::Optional<Mixed>) const
{
    // An operand that keeps this default also reports no search index unless it overrides
    // has_search_index(); one that overrides that must supply its own lookup, or it yields no
    // rows.
    return {};
}

namespace {

// Rounded toward zero; out of range gives the nearest limit, NaN gives 0.
template <class I, class F>
I truncate_saturated(F value) noexcept
{
    // NaN has to go first: it fails both range tests below and would reach the cast, which is
    // undefined for it.
    if (std::isnan(value))
        return 0;
    // -min is a power of two, exact in both float and double.
    if (value >= -F(std::numeric_limits<I>::min()))
        return std::numeric_limits<I>::max();
    if (value < F(std::numeric_limits<I>::min()))
        return std::numeric_limits<I>::min();
    // Only values from the minimum up to, but not including, -minimum get here, so the cast is
    // defined. For 32 bits, 2147483647.5 becomes 2147483647, while 2147483648.0 was already caught
    // above.
    return static_cast<I>(value);
}

// The value a numeric element stands for: an int vector holds a 32-bit value
// in a 64-bit element.
template <class S>
auto numeric_value(const typename ValueElement<S>::type& e) noexcept
{
    if constexpr (std::is_same_v<S, int>)
        return int32_t(e);
    else
        return e;
}

// Expects a non-null element: the null pattern of the source type would be converted like an
// ordinary value, so convert_into() tests for null first.
template <class S, class D>
typename ValueElement<D>::type convert_element(const typename ValueElement<S>::type& e) noexcept
{
    if constexpr (std::is_same_v<S, D>) {
        return e;
    }
    else if constexpr (std::is_same_v<D, bool>) {
        // Compared before any rounding, so 0.5 gives 1, and so does a NaN, which is unequal to 0.
        return numeric_value<S>(e) != 0 ? 1 : 0;
    }
    else if constexpr (std::is_same_v<S, bool>) {
        // Any non-zero stored value is true.
        if constexpr (std::is_floating_point_v<D>)
            return e != 0 ? D(1.0) : D(0.0);
        else
            return e != 0 ? 1 : 0;
    }
    else if constexpr (std::is_same_v<D, int>) {
        // The two sources treat large values differently. A floating 3e9 saturates to 2147483647,
        // whereas a 64-bit integer keeps its low 32 bits, so 4294967297 becomes 1.
        if constexpr (std::is_floating_point_v<S>)
            return int64_t(truncate_saturated<int32_t>(e));
        else
            return int64_t(int32_t(uint32_t(uint64_t(e))));
    }
    else if constexpr (std::is_same_v<D, int64_t>) {
        if constexpr (std::is_floating_point_v<S>)
            return truncate_saturated<int64_t>(e);
        else
            return int64_t(numeric_value<S>(e));
    }
    else if constexpr (std::is_same_v<D, float>) {
        // Large integers are rounded to the nearest representable float: 16777217 becomes
        // 16777216.
        float f = static_cast<float>(numeric_value<S>(e));
        // Narrowing may carry a NaN's payload onto the null pattern; a value
        // stays a value.
        if constexpr (std::is_same_v<S, double>) {
            if (TESSEL_UNLIKELY(is_null_float(f)))
                return std::numeric_limits<float>::quiet_NaN();
        }
        return f;
    }
    else {
        static_assert(std::is_same_v<D, double>);
        return static_cast<double>(numeric_value<S>(e));
    }
}

// Source and destination must be different vectors, because init() overwrites the destination's
// elements before the source's are read.
template <class S, class D>
void convert_into(const Value<S>& source, ValueBase& destination)
{
    // Unchecked downcast: it relies on the rule of ValueBase that the destination is a Value of
    // the type named by the convert_to_ method.
    auto& to = static_cast<Value<D>&>(destination);
    size_t count = source.m_count;
    // Elements of a null vector carry no data, so only the list flag and the number of elements
    // are passed on.
    if constexpr (std::is_same_v<D, null>) {
        to.m_from_link_list = source.m_from_link_list;
        to.m_count = count;
        to.m_storage.resize(count);
    }
    else if constexpr (!value_converts<S, D>()) {
        // Nothing of another type stands for a value here.
        to.init(false, 0);
    }
    else {
        to.init(source.m_from_link_list, count);
        if constexpr (std::is_same_v<S, null>) {
            for (size_t i = 0; i < count; ++i)
                to.set_null(i);
        }
        else {
            // Nullness is asked of the source and set anew in the destination, since each integer
            // vector has its own null marker and a raw copy would turn a null into a number.
            // Should a later set() collide with the destination's marker, the marker moves and the
            // nulls already written move with it.
            for (size_t i = 0; i < count; ++i) {
                if (source.is_null(i))
                    to.set_null(i);
                else
                    to.set(i, convert_element<S, D>(source.get(i)));
            }
        }
    }
}

// Reads element 0, so the caller must rule out an empty vector first.
template <class T>
std::string first_value_text(const Value<T>& value)
{
    const auto& e = value.get(0);
    using util::serializer::print_value;
    if constexpr (std::is_same_v<T, bool>)
        return print_value<bool>(e != 0);
    else if constexpr (std::is_same_v<T, int>)
        return print_value<int>(int32_t(e));
    else if constexpr (std::is_same_v<T, int64_t>)
        return print_value<int64_t>(e);
    else if constexpr (std::is_same_v<T, float>)
        return print_value<float>(e);
    else if constexpr (std::is_same_v<T, double>)
        return print_value<double>(e);
    else if constexpr (std::is_same_v<T, Timestamp>)
        return print_value<Timestamp>(e);
    else if constexpr (std::is_same_v<T, StringData>)
        return util::serializer::print_string(e.data(), e.size());
    else if constexpr (std::is_same_v<T, BinaryData>)
        return print_value<StringData>(StringData(e.data(), e.size()));
    else if constexpr (std::is_same_v<T, RowIndex>)
        return print_value<RowIndex>(e);
    else
        return print_value<null>(null());
}

} // namespace

// This and the nine methods after it are the second half of the dispatch: the virtual call has
// settled the source type T, and the method's name fixes the destination type.
template <class T>
void Value<T>::convert_to_bool(ValueBase& destination) const
{
    convert_into<T, bool>(*this, destination);
}

template <class T>
void Value<T>::convert_to_timestamp(ValueBase& destination) const
{
    convert_into<T, Timestamp>(*this, destination);
}

template <class T>
void Value<T>::convert_to_int(ValueBase& destination) const
{
    convert_into<T, int>(*this, destination);
}

template <class T>
void Value<T>::convert_to_float(ValueBase& destination) const
{
    convert_into<T, float>(*this, destination);
}

template <class T>
void Value<T>::convert_to_int64(ValueBase& destination) const
{
    convert_into<T, int64_t>(*this, destination);
}

template <class T>
void Value<T>::convert_to_double(ValueBase& destination) const
{
    convert_into<T, double>(*this, destination);
}

template <class T>
void Value<T>::convert_to_string_data(ValueBase& destination) const
{
    convert_into<T, StringData>(*this, destination);
}

template <class T>
void Value<T>::convert_to_binary_data(ValueBase& destination) const
{
    convert_into<T, BinaryData>(*this, destination);
}

template <class T>
void Value<T>::convert_to_row_index(ValueBase& destination) const
{
    convert_into<T, RowIndex>(*this, destination);
}

template <class T>
void Value<T>::convert_to_null(ValueBase& destination) const
{
    convert_into<T, null>(*this, destination);
}

// T is the destination type here. Filling a Value<double> from a Value<int>, for instance, calls
// the source's convert_to_double(), which runs convert_into<int, double>().
template <class T>
void Value<T>::assign_from(const ValueBase& source)
{
    if constexpr (std::is_same_v<T, bool>)
        source.convert_to_bool(*this);
    else if constexpr (std::is_same_v<T, int>)
        source.convert_to_int(*this);
    else if constexpr (std::is_same_v<T, int64_t>)
        source.convert_to_int64(*this);
    else if constexpr (std::is_same_v<T, float>)
        source.convert_to_float(*this);
    else if constexpr (std::is_same_v<T, double>)
        source.convert_to_double(*this);
    else if constexpr (std::is_same_v<T, Timestamp>)
        source.convert_to_timestamp(*this);
    else if constexpr (std::is_same_v<T, StringData>)
        source.convert_to_string_data(*this);
    else if constexpr (std::is_same_v<T, BinaryData>)
        source.convert_to_binary_data(*this);
    else if constexpr (std::is_same_v<T, RowIndex>)
        source.convert_to_row_index(*this);
    else
        source.convert_to_null(*this);
}

template <class T>
std::string Value<T>::description(util::serializer::DescriptionContext&) const
{
    // Values gathered through a link list are described by their number alone, such as "1 value"
    // or "3 values".
    if (m_from_link_list) {
        std::string text = util::Printable(uint64_t(m_count)).str();
        text += m_count == 1 ? " value" : " values";
        return util::serializer::print_value<std::string>(std::move(text));
    }
    // A conversion between unrelated types leaves no elements, and there is no first value to
    // print then.
    if (m_storage.size() == 0)
        return {};
    return first_value_text(*this);
}

// The elements are copied, but strings and binaries are views and the copy still refers to the
// same bytes; the constants that own their bytes override this. No patch is recorded, as a vector
// names no accessor.
template <class T>
std::unique_ptr<Subexpr> Value<T>::clone(QueryNodeHandoverPatches*) const
{
    return std::unique_ptr<Subexpr>(new Value(*this));
}

// These match the extern template declarations in the header, since the member definitions are
// visible only here. A further type needs a line in both places and its own branch in
// assign_from(), whose last branch takes whatever is left as null.
template class Value<bool>;
template class Value<int>;
template class Value<int64_t>;
template class Value<float>;
template class Value<double>;
template class Value<Timestamp>;
template class Value<StringData>;
template class Value<BinaryData>;
template class Value<RowIndex>;
template class Value<null>;

// --- Constants that own their bytes ---

ConstantStringValue::ConstantStringValue(StringData value)
    : Value<StringData>(StringData())
{
    // A null constant leaves m_string unset, while an empty string sets it to zero length, which
    // keeps the two apart in point_at_copy().
    if (!value.is_null())
        m_string = std::string(value.data(), value.size());
    point_at_copy();
}

ConstantStringValue::ConstantStringValue(const ConstantStringValue& other)
    : Value<StringData>(other)
    , m_string(other.m_string)
{
    // The copied elements still view the bytes of the other constant and would dangle once it is
    // destroyed.
    point_at_copy();
}

// Must run after m_string has its final content, since a later change to that string could move
// its bytes and leave the elements pointing at the old place.
void ConstantStringValue::point_at_copy()
{
    StringData view = m_string ? StringData(m_string->data(), m_string->size()) : StringData();
    for (size_t i = 0; i < m_storage.size(); ++i)
        m_storage.set(i, view);
}

// Without this override the inherited clone() would produce a plain Value<StringData> whose view
// depends on this object staying alive.
std::unique_ptr<Subexpr> ConstantStringValue::clone(QueryNodeHandoverPatches*) const
{
    return std::unique_ptr<Subexpr>(new ConstantStringValue(*this));
}

ConstantBinaryValue::ConstantBinaryValue(BinaryData value)
    : Value<BinaryData>(BinaryData())
{
    // The size is passed explicitly, so zero bytes inside the binary are kept; a null value leaves
    // m_bytes unset.
    if (!value.is_null())
        m_bytes = std::string(value.data(), value.size());
    point_at_copy();
}

ConstantBinaryValue::ConstantBinaryValue(const ConstantBinaryValue& other)
    : Value<BinaryData>(other)
    , m_bytes(other.m_bytes)
{
    // As with strings, the base copy brought along views into the other constant's bytes.
    point_at_copy();
}

void ConstantBinaryValue::point_at_copy()
{
    BinaryData view = m_bytes ? BinaryData(m_bytes->data(), m_bytes->size()) : BinaryData();
    for (size_t i = 0; i < m_storage.size(); ++i)
        m_storage.set(i, view);
}

// Copies the whole constant, bytes included, so that the clone can outlive this one.
std::unique_ptr<Subexpr> ConstantBinaryValue::clone(QueryNodeHandoverPatches*) const
{
    return std::unique_ptr<Subexpr>(new ConstantBinaryValue(*this));
}

// --- Constant predicates ---

double ConstantExpression::init()
{
    return 50.0;
}

// Each row matches, so the first row of the half-open range is the answer: 3 to 8 gives 3, while
// the empty range 5 to 5 gives not_found.
size_t TrueExpression::find_first(size_t start, size_t end)
{
    TESSEL_ASSERT(start <= end);
    return start < end ? start : not_found;
}

std::string TrueExpression::description(util::serializer::DescriptionContext&) const
{
    return "TRUEPREDICATE";
}

// The predicate's answers depend only on the range it is given, so a new object serves as the copy
// and nothing is recorded in the patches.
std::unique_ptr<Expression> TrueExpression::clone(QueryNodeHandoverPatches*) const
{
    return std::make_unique<TrueExpression>();
}

// The bounds play no part, as no range can contain a match.
size_t FalseExpression::find_first(size_t, size_t)
{
    return not_found;
}

std::string FalseExpression::description(util::serializer::DescriptionContext&) const
{
    return "FALSEPREDICATE";
}

std::unique_ptr<Expression> FalseExpression::clone(QueryNodeHandoverPatches*) const
{
    return std::make_unique<FalseExpression>();
}

} // namespace tessel
