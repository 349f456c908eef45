/*
 * Pins the text the serializer gives for constants and column references, which has to read back
 * as the same query. Strings go through print_string, other constants through the print_value
 * overloads, and values with no readable text throw SerialisationError. Random bit patterns check
 * that float texts parse back to the same bits in the fewest digits. The Described fixture builds
 * two linked tables, over which DescriptionContext and LinkMap turn column indices into dotted
 * paths, prefixed with a subquery variable while one is registered.
 */
#include <tessel/util/serializer.hpp>

#include <support/random_seed.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include <tessel/group.hpp>
#include <tessel/link_map.hpp>
#include <tessel/query.hpp>
#include <tessel/table.hpp>

namespace tessel {
namespace {

using util::serializer::DescriptionContext;
using util::serializer::print_string;
using util::serializer::print_value;

std::string print(const std::string& bytes)
{
    return print_string(bytes.data(), bytes.size());
}

// --- Constants ---

TEST(SerializerStrings, PlainBytesAreQuotedAndEverythingElseIsBase64)
{
    struct Case {
        std::string bytes;
        std::string text;
    };
    // One quote, apostrophe, backslash, control byte, 0x7f or byte above it sends the whole string
    // to base64. For a"b the bytes 61 22 62 split into the sextets 24, 18, 9 and 34, printed as
    // YSJi.
    const Case cases[] = {
        {"abc", "\"abc\""},
        {"", "\"\""},
        {" {|}~:;<=>?@!#$%&()*+,-./[]^_`", "\" {|}~:;<=>?@!#$%&()*+,-./[]^_`\""},
        {"Zz09", "\"Zz09\""},
        {"a\"b", "B64\"YSJi\""},
        {"a'b", "B64\"YSdi\""},
        {"a\\b", "B64\"YVxi\""},
        {"a\nb", "B64\"YQpi\""},
        {"a\tb", "B64\"YQli\""},
        {std::string("\0\1", 2), "B64\"AAE=\""},
        {"\x7f", "B64\"fw==\""},
        // Any text outside ASCII, here "é".
        {"\xc3\xa9", "B64\"w6k=\""},
        // Three bytes need no padding, four need two.
        {"\x01\x02\x03", "B64\"AQID\""},
        {"\x01\x02\x03\x04", "B64\"AQIDBA==\""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(print(c.bytes), c.text) << c.text;
    // A null pointer means a null string, while an empty string with a real address is a value of
    // its own and prints as two quotes.
    EXPECT_EQ(print_string(nullptr, 0), "NULL");
    EXPECT_EQ(print_value(StringData()), "NULL");
    EXPECT_EQ(print_value(StringData("", 0)), "\"\"");
    EXPECT_EQ(print_value(BinaryData("x\"", 2)), "B64\"eCI=\"");
    EXPECT_EQ(print_value(BinaryData()), "NULL");
}

TEST(SerializerStrings, TextDoesNotDependOnTheLocale)
{
    const char* old = std::setlocale(LC_ALL, nullptr);
    // The text setlocale points to may be overwritten by the next call, so the name is copied
    // before the loop changes the locale.
    std::string saved = old ? old : "C";
    for (const char* name : {"C.UTF-8", "C.utf8", "en_US.UTF-8", "de_DE.ISO-8859-1", "fr_FR"}) {
        if (!std::setlocale(LC_ALL, name))
            continue;
        // The byte 0xe9 is a letter in Latin-1, so a check that followed the locale could let it
        // through unencoded.
        EXPECT_EQ(print("\xe9t\xe9"), "B64\"6XTp\"") << name;
        EXPECT_EQ(print("\xc3\xa9"), "B64\"w6k=\"") << name;
        EXPECT_EQ(print("abc"), "\"abc\"") << name;
        // German and French locales write the decimal point as a comma, which must not reach the
        // text.
        EXPECT_EQ(print_value(0.5), "0.5") << name;
    }
    std::setlocale(LC_ALL, saved.c_str());
}

TEST(SerializerValues, FixedTexts)
{
    EXPECT_EQ(print_value(null()), "NULL");
    EXPECT_EQ(print_value<null>(null()), "NULL");
    EXPECT_EQ(print_value(true), "true");
    EXPECT_EQ(print_value(false), "false");
    EXPECT_EQ(print_value(-5), "-5");
    EXPECT_EQ(print_value<int64_t>(std::numeric_limits<int64_t>::min()), "-9223372036854775808");
    EXPECT_EQ(print_value<std::string>("3 values"), "3 values");
    EXPECT_EQ(print_value(Timestamp()), "NULL");
    EXPECT_EQ(print_value(Timestamp(0, 0)), "T0:0");
    EXPECT_EQ(print_value(Timestamp(5, 7)), "T5:7");
    // Both parts carry their own sign, since zero seconds cannot show that half a second before
    // the epoch is negative.
    EXPECT_EQ(print_value(Timestamp(0, -500000000)), "T0:-500000000");
    EXPECT_EQ(print_value(Timestamp(-3, -1)), "T-3:-1");
}

TEST(SerializerValues, OnlyTheNullRowIsWritten)
{
    EXPECT_EQ(print_value(RowIndex(npos)), "NULL");
    for (RowIndex row : {RowIndex(), RowIndex(0), RowIndex(7)}) {
        try {
            print_value(row);
            ADD_FAILURE() << "no exception";
        }
        catch (const SerialisationError& e) {
            EXPECT_STREQ(e.what(), "Serialisation of object comparisons is not supported");
        }
    }
}

TEST(SerializerFloats, PlainDecimalsWithTheFewestDigitsThatReadBack)
{
    // The query language reads no exponent: large and small magnitudes are
    // written out with zeros.
    const struct {
        double value;
        const char* text;
    } doubles[] = {
        {3.5, "3.5"},
        {0.1, "0.1"},
        {100.0, "100"},
        {-0.0, "-0"},
        {1234567.0, "1234567"},
        {1000000.0, "1000000"},
        {1e-5, "0.00001"},
        {-2.5e-7, "-0.00000025"},
        {1.5e10, "15000000000"},
        {1e21, "1000000000000000000000"},
        {123456789012345680000.0, "123456789012345680000"},
        {1.0 / 3, "0.3333333333333333"},
        {0.1 + 0.2, "0.30000000000000004"},
    };
    // The table covers padding in both directions: 1e21 gets 21 zeros after its 1, and 1e-5 gets
    // four zeros after the point. The sum 0.1 + 0.2 needs 17 digits to stay apart from 0.3.
    for (const auto& c : doubles)
        EXPECT_EQ(print_value(c.value), c.text);
    // Floats are shortened at their own precision: widened to double first, 0.1f would print as
    // 0.10000000149011612.
    EXPECT_EQ(print_value(0.1f), "0.1");
    EXPECT_EQ(print_value(0.0f), "0");
    EXPECT_EQ(print_value(1234567.0f), "1234567");
    EXPECT_EQ(print_value(1.0f / 3), "0.33333334");
    EXPECT_EQ(print_value(1e-4f), "0.0001");
    EXPECT_EQ(print_value(3e20f), "300000000000000000000");

    // The largest double is 1.7976931348623157e308, which has 309 digits: 17 significant ones and
    // 292 zeros.
    std::string max = print_value(std::numeric_limits<double>::max());
    EXPECT_EQ(max, "17976931348623157" + std::string(292, '0'));
    std::string least = print_value(std::numeric_limits<double>::denorm_min());
    EXPECT_EQ(least, "0." + std::string(323, '0') + "5");
    EXPECT_EQ(print_value(std::numeric_limits<float>::denorm_min()), "0." + std::string(44, '0') + "1");
}

// Whether the text is plain decimal notation: an optional sign, digits, and
// optionally a point with digits after it.
bool is_plain_decimal(const std::string& text)
{
    size_t i = text.empty() || text[0] != '-' ? 0 : 1;
    size_t integer_digits = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
        ++integer_digits;
    if (integer_digits == 0)
        return false;
    if (i == text.size())
        return true;
    if (text[i++] != '.' || i == text.size())
        return false;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
    }
    return true;
}

// The significant digits of a plain decimal text.
size_t significant_digits(const std::string& text)
{
    // Collects the digits without sign and point, then counts from the first to the last non-zero
    // one: 0.0250 gives 00250 and so 2.
    std::string digits;
    for (char c : text) {
        if (c >= '0' && c <= '9')
            digits += c;
    }
    size_t first = digits.find_first_not_of('0');
    // Zero has no non-zero digit but counts as one, which matches the mantissa 0 of its scientific
    // form.
    if (first == std::string::npos)
        return 1;
    size_t last = digits.find_last_not_of('0');
    return last - first + 1;
}

// The grammar reads no infinity or NaN: a description holding one fails as a
// whole rather than giving text that does not parse or parses as another
// query.
TEST(SerializerFloats, InfinityAndNaNAreRefusedNotDescribed)
{
    const char* const message = "Serialisation of an infinite or NaN floating-point value is not supported";
    // Returns true only when a SerialisationError was caught; an exception of another type leaves
    // the lambda and fails the test.
    auto refused = [&](auto value) {
        try {
            print_value(value);
        }
        catch (const SerialisationError& e) {
            EXPECT_STREQ(e.what(), message);
            return true;
        }
        return false;
    };
    EXPECT_TRUE(refused(std::numeric_limits<float>::infinity()));
    EXPECT_TRUE(refused(-std::numeric_limits<float>::infinity()));
    EXPECT_TRUE(refused(std::numeric_limits<float>::quiet_NaN()));
    EXPECT_TRUE(refused(std::numeric_limits<double>::infinity()));
    EXPECT_TRUE(refused(-std::numeric_limits<double>::infinity()));
    EXPECT_TRUE(refused(-std::numeric_limits<double>::quiet_NaN()));

    Group g;
    Table& t = *g.add_table("t");
    t.add_column(type_Double, "d");
    t.add_column(type_Float, "f");
    EXPECT_THROW(Query(t).greater(0, std::numeric_limits<double>::infinity()).get_description(),
                 SerialisationError);
    EXPECT_THROW(Query(t).equal(1, std::numeric_limits<float>::quiet_NaN()).get_description(), SerialisationError);
    EXPECT_NO_THROW(Query(t).greater(0, std::numeric_limits<double>::max()).get_description());
}

// Bits must be an unsigned type as wide as T, because its bytes are copied over the value.
// Patterns drawn this way can also be subnormals or either zero, not just ordinary numbers.
template <class T, class Bits>
void check_round_trips(std::mt19937_64& rng, int count)
{
    for (int i = 0; i < count; ++i) {
        Bits bits = Bits(rng());
        T value;
        std::memcpy(&value, &bits, sizeof value);
        if (!std::isfinite(value)) {
            // Infinities and NaNs do not count towards the total: undoing the increment makes the
            // loop draw again, for about 1 in 256 float patterns.
            --i;
            continue;
        }
        std::string text = print_value(value);
        ASSERT_TRUE(is_plain_decimal(text)) << text;
        T back;
        auto parsed = std::from_chars(text.data(), text.data() + text.size(), back);
        ASSERT_EQ(parsed.ec, std::errc()) << text;
        ASSERT_EQ(parsed.ptr, text.data() + text.size()) << text;
        // Compares bytes, since == would take -0 and 0 as equal.
        ASSERT_EQ(std::memcmp(&back, &value, sizeof value), 0) << text;

        // No fewer digits would do: the shortest form that reads back has as
        // many.
        char shortest[64];
        auto result = std::to_chars(shortest, shortest + sizeof shortest, value, std::chars_format::scientific);
        // The mantissa ends at the e: 15000000000 comes out as 1.5e+10, so both texts have two
        // significant digits.
        std::string mantissa(shortest, std::find(shortest, result.ptr, 'e'));
        ASSERT_EQ(significant_digits(text), significant_digits(mantissa)) << text << " " << mantissa;
    }
}

TEST(SerializerFloats, RandomFiniteBitPatternsReadBackAsTheSameValue)
{
    std::mt19937_64 rng(test::random_seed());
    check_round_trips<float, uint32_t>(rng, 20000);
    check_round_trips<double, uint64_t>(rng, 20000);

    // Short decimals, the values people write, keep their text.
    for (int i = 0; i < 2000; ++i) {
        // Gives -1000 to 1000 in steps of 0.001, at most six significant digits as in 999.999,
        // which %.6g prints in full without an exponent.
        double value = double(int64_t(rng() % 2000001) - 1000000) / 1000;
        char six[64];
        std::snprintf(six, sizeof six, "%.6g", value);
        EXPECT_EQ(print_value(value), six);
    }
}

// --- Column references ---

// Table "person" {name, age, owner -> person, pets: list -> dog}, table "dog"
// {name, $x}.
struct Described : ::testing::Test {
    Group group;
    TableRef person = group.add_table("person");
    TableRef dog = group.add_table("dog");
    DescriptionContext context;

    // Column indices in the tests follow the order of these calls. Backlink columns come after the
    // ordinary ones: dog gets its backlinks from pets before its own columns are added, yet the
    // tests find them at index 2.
    void SetUp() override
    {
        person->add_column(type_String, "name");
        person->add_column(type_Int, "age");
        person->add_column_link(type_Link, "owner", *person);
        person->add_column_link(type_LinkList, "pets", *dog);
        dog->add_column(type_String, "name");
        dog->add_column(type_Int, "$x");
    }
};

TEST_F(Described, ColumnsByNameAndBacklinksByTheirOrigin)
{
    EXPECT_EQ(context.get_column_name(*person, 1), "age");
    // person links to itself through owner; dog gets the backlinks of pets.
    size_t owner_backlinks = person->get_spec().get_column_count() - 1;
    EXPECT_EQ(context.get_column_name(*person, owner_backlinks), "@links.person.owner");
    EXPECT_EQ(context.get_column_name(*dog, 2), "@links.person.pets");
    // Takes the origin table and link column, not the index of the backlink column itself: 3 is
    // pets and 2 is owner.
    EXPECT_EQ(context.get_backlink_column_name(*person, 3), "@links.person.pets");
    EXPECT_EQ(context.get_backlink_column_name(*person, 2), "@links.person.owner");
}

TEST_F(Described, ColumnsArePrefixedByTheInnermostSubqueryVariable)
{
    EXPECT_EQ(context.describe_column(person, 1), "age");
    EXPECT_EQ(context.describe_column(person, npos), "");
    EXPECT_EQ(context.describe_column(TableRef(), 1), "");
    // The variables form a stack: the last one added is the prefix, and removing it brings back
    // the one before.
    context.add_subquery_variable("$x");
    context.add_subquery_variable("$y");
    EXPECT_EQ(context.describe_column(person, 1), "$y.age");
    context.remove_subquery_variable();
    EXPECT_EQ(context.describe_column(person, 1), "$x.age");
}

TEST_F(Described, ColumnsThroughLinks)
{
    // Follows owner from person to person twice. The last argument of describe_columns then picks
    // a column of the table reached, and npos gives the path alone.
    LinkMap twice(person.get(), {2, 2});
    EXPECT_EQ(twice.description(context), "owner.owner");
    EXPECT_EQ(context.describe_columns(twice, 0), "owner.owner.name");
    EXPECT_EQ(context.describe_columns(twice, npos), "owner.owner");

    LinkMap none(person.get(), {});
    EXPECT_EQ(context.describe_columns(none, 1), "age");

    // From dog back to the persons whose pets it is, then their owners.
    LinkMap back(dog.get(), {2, 2});
    EXPECT_EQ(back.target_table(), person.get());
    // A backlink can lead to several rows, so the path does not consist of single links alone.
    EXPECT_FALSE(back.m_only_unary_links);
    EXPECT_EQ(context.describe_columns(back, 1), "@links.person.pets.owner.age");

    context.add_subquery_variable("$x");
    EXPECT_EQ(context.describe_columns(twice, 1), "$x.owner.owner.age");
    EXPECT_EQ(context.describe_columns(none, npos), "$x");
}

TEST_F(Described, SubqueryVariablesAvoidColumnsAndEnclosingVariables)
{
    EXPECT_EQ(context.get_variable_name(*person), "$x");
    // dog has a column named $x.
    EXPECT_EQ(context.get_variable_name(*dog), "$y");
    context.add_subquery_variable("$y");
    // $x is a column of dog and $y an enclosing variable, so the third candidate is taken.
    EXPECT_EQ(context.get_variable_name(*dog), "$z");

    DescriptionContext full;
    // Uses up all 26 one-letter names, after which two-letter names follow, starting with $xx and
    // $xy.
    for (char c : std::string("xyzabcdefghijklmnopqrstuvw"))
        full.add_subquery_variable(std::string("$") + c);
    EXPECT_EQ(full.get_variable_name(*person), "$xx");
    full.add_subquery_variable("$xx");
    EXPECT_EQ(full.get_variable_name(*person), "$xy");
}

} // namespace
} // namespace tessel
