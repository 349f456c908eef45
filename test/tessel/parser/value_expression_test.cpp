/*
 * Checks how ValueExpression turns a constant or an argument of a query into the type a property
 * is compared with. The tests build Expression nodes by hand, and the fixture's convert joins them
 * with a query on the person table and arguments served from a map. Decoded string literals go to
 * args.literal_buffers, which has to outlive the StringData and BinaryData pointing into it, while
 * string arguments are viewed where they lie. Refusals are checked by exception type and message,
 * since several messages share a type.
 */
#include <tessel/parser/value_expression.hpp>

#include <tessel/query.hpp>

#include "operand_test_support.hpp"
#include "schema_fixture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

using tessel::BinaryData;
using tessel::Query;
using tessel::StringData;
using tessel::Timestamp;
using namespace tessel::parser;
using Type = Expression::Type;

namespace {

using tessel::test::expect_error;

// The parts go into time_inputs and the node's own text stays empty, which is why reading such a
// node as a float complains about the string ''.
Expression timestamp(std::vector<std::string> parts)
{
    Expression e(Type::Timestamp, "");
    e.time_inputs = std::move(parts);
    return e;
}

// The schema is a base class, so its tables exist before the query member dereferences person. The
// test framework makes a new fixture for each test, so argument values, read counts and literal
// buffers start out empty.
struct ValueOperand : ::testing::Test, tessel::test::PersonDogSchema {
    Query query{*person};
    tessel::test::MapArguments args;

    template <class T>
    T convert(const Expression& e)
    {
        // This object is gone when convert returns, and the expression is often a temporary too. A
        // returned StringData or BinaryData must therefore point into args, which lives as long as
        // the fixture.
        ValueExpression value(query, &args, &e);
        return value.value_of_type<T>();
    }
    // The default suits values of the wrong kind. Tests name std::invalid_argument where the kind
    // is accepted but its text does not read as a number.
    template <class T, class E = std::logic_error>
    void refuse(const Expression& e, const std::string& text)
    {
        expect_error<E>([&] { convert<T>(e); }, text);
    }
};

TEST_F(ValueOperand, BoolFromKeywordsNumbersAndArguments)
{
    EXPECT_TRUE(convert<bool>(Expression(Type::True, "TRUE")));
    EXPECT_FALSE(convert<bool>(Expression(Type::False, "false")));
    EXPECT_TRUE(convert<bool>(Expression(Type::Number, "1")));
    EXPECT_FALSE(convert<bool>(Expression(Type::Number, "0")));
    args.values[3] = true;
    // An argument node's text is the index to ask for, here the key 3 set above.
    EXPECT_TRUE(convert<bool>(Expression(Type::Argument, "3")));
    const char* text = "Attempting to compare bool property to a non-bool value";
    // Being a number is not enough: 1 and 0 convert above, but 2 is refused instead of counting as
    // true.
    refuse<bool>(Expression(Type::Number, "2"), text);
    refuse<bool>(Expression(Type::String, "1"), text);
    refuse<bool>(Expression(Type::Null, "NULL"), text);
    refuse<bool>(Expression(Type::Base64, "B64\"\""), text);
}

TEST_F(ValueOperand, IntegersReadDecimalAndHex)
{
    EXPECT_EQ(convert<int64_t>(Expression(Type::Number, "-12")), -12);
    EXPECT_EQ(convert<int64_t>(Expression(Type::Number, "2.5")), 2);
    EXPECT_EQ(convert<int64_t>(Expression(Type::String, "42")), 42);
    EXPECT_EQ(convert<int64_t>(Expression(Type::Number, "0x1F")), 31);
    EXPECT_EQ(convert<int64_t>(Expression(Type::Number, "-0x1F")), -31);
    args.values[12] = int64_t(-5);
    EXPECT_EQ(convert<int64_t>(Expression(Type::Argument, "12")), -5);
    // The conversion has to fetch the argument once; a second read would make this count 2.
    EXPECT_EQ(args.asked[12], 1);
    const char* text = "Attempting to compare a numeric property to a non-numeric value";
    // The kind must be refused before the text is read. Otherwise the message would be "Cannot
    // convert string 'x'", also a logic_error, so only the text tells the two apart.
    for (Type t : {Type::True, Type::False, Type::Null, Type::Base64})
        refuse<int64_t>(Expression(t, "x"), text);
    refuse<int64_t>(timestamp({"1", "2"}), text);
    refuse<int64_t, std::invalid_argument>(Expression(Type::String, "abc"), "Cannot convert string 'abc'");
}

TEST_F(ValueOperand, FloatingPointConvertsEveryText)
{
    EXPECT_EQ(convert<double>(Expression(Type::Number, "2.5")), 2.5);
    EXPECT_EQ(convert<float>(Expression(Type::String, "0.25")), 0.25f);
    EXPECT_EQ(convert<double>(Expression(Type::Number, "0x10")), 16.0);
    // The map does not convert between kinds, so the float must be asked for as float and the
    // double as double.
    args.values[0] = 1.5f;
    args.values[1] = 2.5;
    EXPECT_EQ(convert<float>(Expression(Type::Argument, "0")), 1.5f);
    EXPECT_EQ(convert<double>(Expression(Type::Argument, "1")), 2.5);
    // Unlike int64_t, floating point does not refuse this kind up front: the keyword reaches the
    // number reader, which fails on its text.
    refuse<double, std::invalid_argument>(Expression(Type::True, "TRUE"), "Cannot convert string 'TRUE'");
    refuse<float, std::invalid_argument>(timestamp({"1", "2"}), "Cannot convert string ''");
}

TEST_F(ValueOperand, StringsDecodeEscapesIntoOwnedBuffers)
{
    struct Case {
        std::string raw;
        std::string decoded;
    };
    // Raw literals keep the backslashes for the conversion to decode. The surrogate pair D83D DE00
    // gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600, four bytes in UTF-8. A half without its
    // partner becomes U+FFFD (EF BF BD), and an ordinary escape after it is still decoded, hence
    // the "A". The case with \0 needs an explicit length of 3, as the zero byte would end the
    // string early.
    const std::vector<Case> cases = {
        {"", ""},
        {"plain", "plain"},
        {R"(it\'s)", "it's"},
        {R"(\"q\")", "\"q\""},
        {R"(a\/b\\c)", "a/b\\c"},
        {R"(\b\f\n\r\t)", "\b\f\n\r\t"},
        {R"(x\0y)", std::string("x\0y", 3)},
        {R"(\u00e9)", "\xC3\xA9"},
        {R"(\u20AC!)", "\xE2\x82\xAC!"},
        {R"(\u0041\u0042)", "AB"},
        {R"(\uD83D\uDE00)", "\xF0\x9F\x98\x80"},
        {R"(\uD83D)", "\xEF\xBF\xBD"},
        {R"(\uD83Dx)", "\xEF\xBF\xBDx"},
        {R"(\uDE00\uD83D)", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {R"(\uD83D\u0041)", "\xEF\xBF\xBD" "A"},
        {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
    };
    for (auto& c : cases) {
        Expression e(Type::String, c.raw);
        StringData s = convert<StringData>(e);
        EXPECT_EQ(std::string(s.data(), s.size()), c.decoded) << c.raw;
        // Holds for the empty literal as well, which still gets a buffer of its own.
        EXPECT_NE(s.data(), nullptr);
        // Reads one byte past the size, so the buffer must hold a terminating zero there.
        EXPECT_EQ(s.data()[s.size()], '\0');
        BinaryData b = convert<BinaryData>(e);
        EXPECT_EQ(std::string(b.data(), b.size()), c.decoded) << c.raw;
    }
    // Both conversions of a literal add a buffer, the empty one included: 16 cases leave 32.
    EXPECT_EQ(args.literal_buffers.size(), 2 * cases.size());
}

TEST_F(ValueOperand, ConvertedLiteralsOutliveLaterConversions)
{
    // Short texts would sit inside a string object and move with it when
    // the store grows; the bytes must stay where the first value points.
    Expression first(Type::String, "ab");
    StringData kept = convert<StringData>(first);
    for (int i = 0; i < 1000; ++i) {
        Expression e(Type::String, std::to_string(i));
        convert<StringData>(e);
    }
    EXPECT_EQ(kept, "ab");
    // Equal contents alone could be luck after a move, so the address is compared with the first
    // buffer too.
    EXPECT_EQ(kept.data(), args.literal_buffers.front().data());
}

TEST_F(ValueOperand, StringArgumentsAreNotCopied)
{
    args.values[2] = std::string("arg");
    // The view points into the string held by args.values, so it stays valid only while that entry
    // is left unchanged.
    StringData s = convert<StringData>(Expression(Type::Argument, "2"));
    EXPECT_EQ(s, "arg");
    EXPECT_TRUE(args.literal_buffers.empty());
    refuse<StringData>(Expression(Type::Number, "1"), "Attempting to compare String property to a non-String value");
    refuse<BinaryData>(Expression(Type::Null, "null"), "Binary properties must be compared against a binary argument.");
}

TEST_F(ValueOperand, Base64Literals)
{
    // The node's text includes the prefix and both quotes. The four characters stand for 0, 16, 8
    // and 3, six bits each, which regroup into the bytes 1, 2 and 3.
    BinaryData b = convert<BinaryData>(Expression(Type::Base64, "B64\"AQID\""));
    EXPECT_EQ(std::string(b.data(), b.size()), std::string("\1\2\3"));
    b = convert<BinaryData>(Expression(Type::Base64, "b64\"AQID\""));
    EXPECT_EQ(b.size(), 3u);
    b = convert<BinaryData>(Expression(Type::Base64, "B64\"\""));
    EXPECT_EQ(b.size(), 0u);
    EXPECT_NE(b.data(), nullptr);
    StringData s = convert<StringData>(Expression(Type::Base64, "B64\"aGk=\""));
    EXPECT_EQ(s, "hi");
    // These fail on the wrapping, before any decoding. In the first, a single quote mark cannot
    // serve as both the opening and the closing one.
    for (const char* bad : {"B64\"", "X64\"AQID\"", "B65\"AQID\"", "B64'AQID'", "B64\"AQID"})
        refuse<BinaryData, std::runtime_error>(Expression(Type::Base64, bad), "Unexpected base64 format");
    // The wrapping is right here, but "*" is not in the base64 alphabet, so the decoder's message
    // appears instead.
    refuse<BinaryData, std::runtime_error>(Expression(Type::Base64, "B64\"A*ID\""), "Invalid base64 value");
}

TEST_F(ValueOperand, NullTests)
{
    args.values[0] = std::monostate{};
    // A zero is a value, so this argument must not count as null.
    args.values[1] = int64_t(0);
    auto is_null = [&](const Expression& e) {
        return ValueExpression(query, &args, &e).is_null();
    };
    EXPECT_TRUE(is_null(Expression(Type::Null, "nil")));
    EXPECT_TRUE(is_null(Expression(Type::Argument, "0")));
    EXPECT_FALSE(is_null(Expression(Type::Argument, "1")));
    EXPECT_FALSE(is_null(Expression(Type::String, "")));
    EXPECT_FALSE(is_null(Expression(Type::Number, "0")));
    // Asking for the table needs no expression; the answer comes from the query.
    ValueExpression value(query, &args, nullptr);
    EXPECT_EQ(value.table_getter(), person.get());
}

TEST_F(ValueOperand, TimestampLiterals)
{
    struct Case {
        std::vector<std::string> parts;
        int64_t seconds;
        int32_t nanoseconds;
    };
    // Two parts are seconds and nanoseconds; six or seven are year, month, day, hour, minute,
    // second and an optional nanosecond. Month 13 of 2017 carries into January 2018. Seconds and
    // nanoseconds of the result never have opposite signs: 23:59:59 on the last day of 1969 is -1
    // s, and 5 ns later is 0 s and -999999995 ns.
    const std::vector<Case> cases = {
        {{"0", "-5"}, 0, -5},
        {{"5", "0"}, 5, 0},
        {{"-3", "-999999999"}, -3, -999999999},
        {{"1900", "1", "1", "0", "0", "0"}, -2208988800, 0},
        {{"2040", "1", "1", "0", "0", "0"}, 2208988800, 0},
        {{"2017", "13", "1", "0", "0", "0"}, 1514764800, 0},
        {{"1970", "1", "1", "0", "0", "60"}, 60, 0},
        {{"1969", "12", "31", "23", "59", "59"}, -1, 0},
        {{"2017", "12", "31", "23", "59", "59", "5"}, 1514764799, 5},
        // Before the epoch the fraction counts forwards from the second.
        {{"1969", "12", "31", "23", "59", "59", "5"}, 0, -999999995},
        {{"1969", "12", "31", "23", "59", "58", "999999999"}, -1, -1},
        {{"1900", "1", "1", "0", "0", "0", "1"}, -2208988799, -999999999},
        {{"2147483647", "12", "31", "23", "59", "59"}, 67767976233532799, 0},
        // Every 32-bit field converts, carrying over without overflow.
        {{"2017", "-2147483648", "1", "0", "0", "0"}, -5647335052953600, 0},
        {{"2017", "2147483647", "1", "0", "0", "0"}, 5647338011203200, 0},
        {{"2017", "1", "-2147483648", "-2147483648", "-2147483648", "-2147483648"}, -193403041680128, 0},
        {{"2017", "1", "2147483647", "2147483647", "2147483647", "2147483647"}, 193406007874867, 0},
        {{"2147483647", "2147483647", "2147483647", "2147483647", "2147483647", "2147483647"},
         73608717254617267, 0},
    };
    for (auto& c : cases) {
        Timestamp t = convert<Timestamp>(timestamp(c.parts));
        EXPECT_EQ(t, Timestamp(c.seconds, c.nanoseconds)) << c.parts[0] << "-" << c.parts[1];
        // Converting the bare parts must agree with the route through an expression.
        EXPECT_EQ(convert_timestamp(c.parts), t);
    }
    // The parts as a caller writes them, with no tree behind them.
    EXPECT_EQ(convert_timestamp({"0", "-5"}), Timestamp(0, -5));
    EXPECT_EQ(convert_timestamp({"1970", "1", "1", "0", "1", "0"}), Timestamp(60, 0));
    // Null is a valid timestamp value, whereas bool and int64_t refuse it.
    EXPECT_TRUE(convert<Timestamp>(Expression(Type::Null, "NULL")).is_null());
    args.values[4] = Timestamp(1, 2);
    EXPECT_EQ(convert<Timestamp>(Expression(Type::Argument, "4")), Timestamp(1, 2));
}

TEST_F(ValueOperand, InvalidTimestampsAreRefusedBeforeOneIsMade)
{
    using RE = std::runtime_error;
    using LE = std::logic_error;
    // Seconds and nanoseconds of opposite sign are refused; with zero seconds either sign is
    // allowed, up to 999999999 in magnitude.
    refuse<Timestamp, RE>(timestamp({"-1", "5"}), "Invalid timestamp format");
    refuse<Timestamp, RE>(timestamp({"1", "-5"}), "Invalid timestamp format");
    refuse<Timestamp, RE>(timestamp({"0", "1000000000"}), "Invalid timestamp format");
    refuse<Timestamp, RE>(timestamp({"0", "-1000000000"}), "Invalid timestamp format");
    refuse<Timestamp, RE>(timestamp({"2017", "1", "1", "0", "0", "0", "1000000000"}), "Invalid timestamp format");
    // One second before the earliest date accepted above, the start of 1900.
    refuse<Timestamp, LE>(timestamp({"1899", "12", "31", "23", "59", "59"}),
                          "Conversion of dates before 1900 is not supported.");
    // In the date form the fraction counts forwards from the second, so it may not be negative
    // even though the two-part form allows that.
    refuse<Timestamp, LE>(timestamp({"2017", "12", "31", "23", "59", "59", "-1"}),
                          "The nanoseconds of a Timestamp cannot be negative.");
    refuse<Timestamp, RE>(timestamp({"1", "2", "3"}), "Unexpected timestamp format.");
    refuse<Timestamp, RE>(timestamp({}), "Unexpected timestamp format.");
    // Two parts are a valid count, so this gets past the format check and fails on reading the
    // number.
    refuse<Timestamp, std::invalid_argument>(timestamp({"x", "2"}), "Cannot convert string 'x'");
    refuse<Timestamp, LE>(Expression(Type::Number, "1"),
                          "Attempting to compare Timestamp property to a non-Timestamp value");
    EXPECT_THROW(make_timestamp(0, 1000000000), std::runtime_error);
    EXPECT_EQ(make_timestamp(0, 999999999), Timestamp(0, 999999999));
}

TEST_F(ValueOperand, ArgumentErrorsPassThrough)
{
    // No value is stored at 9, so the map's own exception must arrive unchanged; the same index
    // then fails differently once it holds a string.
    EXPECT_THROW(convert<int64_t>(Expression(Type::Argument, "9")), std::out_of_range);
    args.values[9] = std::string("s");
    expect_error<std::runtime_error>([&] { convert<int64_t>(Expression(Type::Argument, "9")); },
                                     "Argument of the wrong type");
    // The index itself is too large for a 32-bit int and fails while its text is read, before the
    // arguments are asked; otherwise out_of_range would come back.
    refuse<int64_t, std::invalid_argument>(Expression(Type::Argument, "99999999999"),
                                           "Cannot convert string '99999999999'");
}

} // namespace
