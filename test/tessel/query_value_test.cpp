// The value vectors of query_value.*: storage inline and on the heap, null
// markers and their collisions, the conversion table, descriptions, clones
// and the constants that own their bytes.
#include <tessel/query_value.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include <tessel/util/serializer.hpp>

namespace tessel {
namespace {

using util::serializer::DescriptionContext;

constexpr int64_t max_int64 = std::numeric_limits<int64_t>::max();

// Comparing NaNs with == is false whatever their payload, so the null tests compare bit patterns.
// The zeroed 64-bit target lets a float share the helper: its four bytes fill the low half on a
// little-endian machine and the rest stays 0.
template <class F>
uint64_t bits_of(F value)
{
    uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof value);
    return bits;
}

template <class T>
Value<T> values_of(std::initializer_list<T> values, bool from_link_list = false)
{
    Value<T> v;
    // init must come before the writes, because it gives the storage its size; the loop then fills
    // slots 0 to size - 1 and casts every item to the element type that stands for T.
    v.init(from_link_list, values.size());
    size_t i = 0;
    for (const T& value : values)
        v.m_storage.set(i++, typename ValueElement<T>::type(value));
    return v;
}

TEST(QueryValue, DefaultsHoldOneValue)
{
    Value<int64_t> i;
    EXPECT_EQ(i.m_count, 1u);
    EXPECT_FALSE(i.m_from_link_list);
    // The default differs by type: an integer starts as a real 0, while the Timestamp, StringData
    // and null values below start as null.
    EXPECT_EQ(i.get(0), 0);
    EXPECT_FALSE(i.is_null(0));
    EXPECT_TRUE(Value<Timestamp>().is_null(0));
    EXPECT_TRUE(Value<StringData>().is_null(0));
    EXPECT_TRUE(Value<null>().is_null(0));
    EXPECT_EQ(Value<null>().m_count, 1u);
}

TEST(QueryValue, AValueEqualToTheMarkerMovesTheMarkerAndKeepsTheNulls)
{
    Value<int64_t> v;
    v.init(false, 4);
    v.set_null(1);
    v.set_null(3);
    // Integer nulls are slots that hold the marker, so storing the marker's own value in slot 2
    // would turn it into a null. The marker has to move first, and slots 1 and 3 have to be
    // rewritten with the new one.
    int64_t old_marker = v.m_storage.null_marker();
    v.set(2, old_marker);
    int64_t new_marker = v.m_storage.null_marker();
    EXPECT_NE(new_marker, old_marker);
    // The subtraction is done unsigned because the distance between two int64_t markers may not
    // fit in a signed result.
    EXPECT_EQ((uint64_t(new_marker) - uint64_t(old_marker)) % 4294967291u, 0u);
    EXPECT_FALSE(v.is_null(0));
    EXPECT_TRUE(v.is_null(1));
    EXPECT_FALSE(v.is_null(2));
    EXPECT_EQ(v.get(2), old_marker);
    EXPECT_TRUE(v.is_null(3));

    // A clone keeps the marker, so its nulls are the source's.
    auto copy = v.clone();
    auto& c = static_cast<Value<int64_t>&>(*copy);
    EXPECT_EQ(c.m_storage.null_marker(), new_marker);
    EXPECT_TRUE(c.is_null(1));
    EXPECT_FALSE(c.is_null(2));

    // A candidate that is itself stored is skipped.
    Value<int64_t> w;
    w.init(false, 2);
    int64_t m = w.m_storage.null_marker();
    // Slot 0 takes the first candidate, m + 4294967291, in advance. Storing m in slot 1 then
    // forces a move, that candidate is found in use, and the marker ends up two steps from m.
    w.set(0, int64_t(uint64_t(m) + 4294967291u));
    w.set(1, m);
    EXPECT_EQ(uint64_t(w.m_storage.null_marker()), uint64_t(m) + 2 * uint64_t(4294967291u));
    EXPECT_FALSE(w.is_null(0));
    EXPECT_FALSE(w.is_null(1));
}

TEST(QueryValue, StorageMovesBetweenInlineAndHeapOnlyWithTheSize)
{
    Value<double> twelve;
    twelve.init(false, 12, 1.5);
    // One destination receives 12, then 3, then 0 values, so it has to grow, shrink and empty
    // itself. Its count and link-list flag must follow the source every time, not keep what an
    // earlier conversion left.
    Value<double> to;
    twelve.convert_to_double(to);
    EXPECT_EQ(to.m_storage.size(), 12u);
    EXPECT_NE(to.m_storage.data(), nullptr);
    for (size_t i = 0; i < 12; ++i)
        EXPECT_EQ(to.get(i), 1.5);
    Value<double> three;
    three.init(true, 3, 2.5);
    three.convert_to_double(to);
    EXPECT_EQ(to.m_count, 3u);
    EXPECT_TRUE(to.m_from_link_list);
    EXPECT_EQ(to.get(2), 2.5);
    Value<double> none;
    none.init(true, 0);
    none.convert_to_double(to);
    // With no values the storage must give up its pointer as well as its size.
    EXPECT_EQ(to.m_storage.size(), 0u);
    EXPECT_EQ(to.m_storage.data(), nullptr);
}

TEST(QueryValue, ConversionsFollowTheTable)
{
    // Payload 7 keeps this NaN apart from the double null pattern, which ends in aa, so it is
    // converted as a value and not as a null.
    double nan = std::nan("7");
    Value<double> d = values_of<double>({2.9, -2.9, nan, 1e300, -1e300});
    Value<int64_t> i64;
    i64.assign_from(d);
    ASSERT_EQ(i64.m_count, 5u);
    // Doubles are cut towards zero (2.9 gives 2, -2.9 gives -2), NaN gives 0, and a value outside
    // the target's range stops at the nearest limit.
    EXPECT_EQ(i64.get(0), 2);
    EXPECT_EQ(i64.get(1), -2);
    EXPECT_EQ(i64.get(2), 0);
    EXPECT_EQ(i64.get(3), max_int64);
    EXPECT_EQ(i64.get(4), std::numeric_limits<int64_t>::min());
    Value<int> i32;
    i32.assign_from(d);
    EXPECT_EQ(i32.get(0), 2);
    EXPECT_EQ(i32.get(1), -2);
    EXPECT_EQ(i32.get(2), 0);
    EXPECT_EQ(i32.get(3), 2147483647);
    EXPECT_EQ(i32.get(4), -2147483648LL);

    // Between integers the low bits are kept instead of clamping: 4294967296 is 2^32, whose low 32
    // bits are 0, and 4294967295 has 32 one bits, which read as -1.
    Value<int64_t> big = values_of<int64_t>({4294967296, 4294967295});
    i32.assign_from(big);
    EXPECT_EQ(i32.get(0), 0);
    EXPECT_EQ(i32.get(1), -1);
    Value<bool> b;
    b.assign_from(big);
    // The test against zero uses all 64 bits. Narrowing 2^32 to 32 bits first would give 0 and so
    // false.
    EXPECT_EQ(b.get(0), 1);

    Value<int> minus_one(-1);
    i64.assign_from(minus_one);
    EXPECT_EQ(i64.get(0), -1);
    d.assign_from(minus_one);
    EXPECT_EQ(d.get(0), -1.0);

    Value<bool> bools;
    bools.init(false, 2);
    bools.set(0, 0);
    // A bool slot can be given a number other than 0 and 1. Conversion must turn 7 into 1, not
    // pass the 7 on to the float or the integer.
    bools.set(1, 7);
    Value<float> f;
    f.assign_from(bools);
    EXPECT_EQ(f.get(0), 0.0f);
    EXPECT_EQ(f.get(1), 1.0f);
    i64.assign_from(bools);
    EXPECT_EQ(i64.get(1), 1);

    // Truth means "differs from zero": -0.0 compares equal to 0 and gives false, while NaN
    // compares unequal and gives true.
    Value<double> zeros = values_of<double>({-0.0, nan});
    b.assign_from(zeros);
    EXPECT_EQ(b.get(0), 0);
    EXPECT_EQ(b.get(1), 1);
}

TEST(QueryValue, FloatNullsConvertToDoubleNullsAndOtherNaNsStayValues)
{
    Value<float> f;
    f.init(false, 2);
    f.set_null(0);
    f.set(1, std::nanf("3"));
    Value<double> d;
    d.assign_from(f);
    // A plain float-to-double cast would shift the float null's payload to other bits, so the null
    // has to be recognised and written as the double pattern.
    EXPECT_EQ(bits_of(d.get(0)), 0x7ff80000000000aaull);
    EXPECT_TRUE(d.is_null(0));
    EXPECT_TRUE(std::isnan(d.get(1)));
    EXPECT_FALSE(d.is_null(1));
    Value<float> back;
    back.assign_from(d);
    EXPECT_EQ(bits_of(back.get(0)), 0x7fc000aau);
    EXPECT_FALSE(back.is_null(1));

    // A double NaN whose payload narrows onto the float null pattern stays a
    // value.
    double sneaky;
    // Narrowing drops the low 29 of the 52 fraction bits. Here 0x1540000000 >> 29 is 0xaa, so a
    // bare cast would give 0x7fc000aa, exactly the float null.
    uint64_t sneaky_bits = 0x7ff8001540000000ull;
    std::memcpy(&sneaky, &sneaky_bits, sizeof sneaky);
    Value<double> s(sneaky);
    back.assign_from(s);
    EXPECT_TRUE(std::isnan(back.get(0)));
    EXPECT_FALSE(back.is_null(0));
}

TEST(QueryValue, NullConvertsIntoNullsOfEveryType)
{
    Value<null> n;
    n.init(true, 3);
    Value<double> d;
    d.assign_from(n);
    ASSERT_EQ(d.m_count, 3u);
    EXPECT_TRUE(d.m_from_link_list);
    for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ(bits_of(d.get(i)), 0x7ff80000000000aaull);
    Value<StringData> s;
    s.assign_from(n);
    EXPECT_TRUE(s.is_null(2));
    Value<int64_t> i;
    i.assign_from(n);
    // An integer null has no pattern of its own, so the converted slot must hold the marker of the
    // destination's storage.
    EXPECT_EQ(i.get(0), i.m_storage.null_marker());
    Value<Timestamp> t;
    t.assign_from(n);
    EXPECT_TRUE(t.is_null(1));
    Value<BinaryData> bin(BinaryData("x", 1));
    bin.assign_from(n);
    ASSERT_EQ(bin.m_count, 3u);
    EXPECT_TRUE(bin.is_null(0));
    Value<RowIndex> rows(RowIndex(4));
    rows.assign_from(n);
    ASSERT_EQ(rows.m_count, 3u);
    EXPECT_TRUE(rows.get(0).is_null());
    // In the other direction the numbers are lost, but the count and the link-list flag still
    // carry over.
    Value<null> counted;
    Value<int64_t> five = values_of<int64_t>({1, 2, 3, 4, 5}, true);
    counted.assign_from(five);
    EXPECT_EQ(counted.m_count, 5u);
    EXPECT_TRUE(counted.m_from_link_list);
}

TEST(QueryValue, TypesThatDoNotConvertGiveNoValues)
{
    Value<StringData> s(StringData("abc"));
    // The destination starts with one value, so a count of 0 shows that the failed conversion
    // cleared it and did not leave the 7 behind.
    Value<int64_t> i(7);
    i.assign_from(s);
    EXPECT_EQ(i.m_count, 0u);
    EXPECT_EQ(i.m_storage.size(), 0u);
    Value<Timestamp> t(Timestamp(1, 2));
    Value<double> d(1.0);
    d.assign_from(t);
    EXPECT_EQ(d.m_count, 0u);
    Value<RowIndex> r(RowIndex(3));
    s.assign_from(r);
    EXPECT_EQ(s.m_count, 0u);
    // The extra parentheses keep the comma between the template arguments from splitting the
    // macro's argument in two.
    EXPECT_TRUE((value_converts<int, double>()));
    EXPECT_FALSE((value_converts<StringData, BinaryData>()));
    EXPECT_TRUE((value_converts<Link, RowIndex>()));
    EXPECT_FALSE((value_converts<Link, int64_t>()));
}

TEST(QueryValue, Descriptions)
{
    DescriptionContext state;
    struct Case {
        std::string text;
        std::string expected;
    };
    // A list from links is described by its count whatever it holds, with the singular for exactly
    // one; without that flag the value itself is written, or nothing when there is none.
    Value<int64_t> list;
    list.init(true, 3, 4);
    Value<int64_t> one;
    one.init(true, 1, 4);
    Value<int64_t> none;
    none.init(true, 0);
    Value<int64_t> empty;
    empty.init(false, 0);
    const Case cases[] = {
        {list.description(state), "3 values"},
        {one.description(state), "1 value"},
        {none.description(state), "0 values"},
        {empty.description(state), ""},
        {Value<bool>(true).description(state), "true"},
        {Value<int>(-5).description(state), "-5"},
        {Value<int64_t>(max_int64).description(state), "9223372036854775807"},
        {Value<double>(0.1).description(state), "0.1"},
        {Value<float>(1.0f / 3).description(state), "0.33333334"},
        {Value<Timestamp>(Timestamp(1500000000, 250)).description(state), "T1500000000:250"},
        {Value<Timestamp>().description(state), "NULL"},
        {Value<StringData>(StringData("", 0)).description(state), "\"\""},
        {Value<StringData>().description(state), "NULL"},
        {Value<StringData>(StringData("a\"b")).description(state), "B64\"YSJi\""},
        {Value<BinaryData>(BinaryData("ab", 2)).description(state), "\"ab\""},
        {Value<null>().description(state), "NULL"},
        {Value<RowIndex>(RowIndex(npos)).description(state), "NULL"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.text, c.expected);
    Value<bool> seven;
    seven.init(false, 1);
    seven.set(0, 7);
    EXPECT_EQ(seven.description(state), "true");
    // A null row index has a text, but one that points at a row has none and must throw, not give
    // a string that could not be read back.
    EXPECT_THROW(Value<RowIndex>(RowIndex(2)).description(state), SerialisationError);
}

TEST(QueryValue, ConstantsOwnTheirBytes)
{
    std::string buffer = "needle";
    ConstantStringValue s{StringData(buffer)};
    auto copy = s.clone();
    // Overwriting the buffer in place would show through in s or its clone if either still
    // referred to the caller's characters.
    buffer.assign("XXXXXX");
    const auto& c = static_cast<const Value<StringData>&>(static_cast<const ConstantStringValue&>(*copy));
    EXPECT_EQ(c.get(0), StringData("needle"));
    EXPECT_EQ(s.get(0), StringData("needle"));
    // Equal text is not enough: the clone needs a buffer of its own, or it would dangle once s is
    // destroyed.
    EXPECT_NE(c.get(0).data(), s.get(0).data());

    ConstantStringValue empty{StringData("", 0)};
    EXPECT_FALSE(empty.is_null(0));
    EXPECT_EQ(empty.get(0).size(), 0u);
    ConstantStringValue none{StringData()};
    EXPECT_TRUE(none.is_null(0));
    EXPECT_TRUE(static_cast<ConstantStringValue&>(*none.clone()).is_null(0));

    // Both the source bytes and the constant are gone before the clone is read, so the clone must
    // not depend on either.
    std::unique_ptr<Subexpr> binary_copy;
    {
        std::string bytes("\x01\x02", 2);
        ConstantBinaryValue b{BinaryData(bytes.data(), bytes.size())};
        binary_copy = b.clone();
    }
    Value<BinaryData> read;
    binary_copy->evaluate(0, read);
    EXPECT_EQ(read.get(0), BinaryData("\x01\x02", 2));
}

TEST(QueryValue, AConstantEvaluatesAsItsValuesWhateverTheRow)
{
    Value<int> five(5);
    EXPECT_TRUE(five.has_constant_evaluation());
    Value<int64_t> into;
    // The destination starts as a four-value link list to show that evaluate replaces the count
    // and the flag, and that row 123 has no influence on the result.
    into.init(true, 4);
    five.evaluate(123, into);
    EXPECT_FALSE(into.m_from_link_list);
    ASSERT_EQ(into.m_count, 1u);
    EXPECT_EQ(into.get(0), 5);
    Value<null> n;
    Value<double> d;
    n.evaluate(0, d);
    EXPECT_TRUE(d.is_null(0));
}

} // namespace
} // namespace tessel
