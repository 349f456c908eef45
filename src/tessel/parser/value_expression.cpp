/*
 * Turns one parsed operand into the C++ type its comparison needs. Each value_of_type
 * specialisation either asks the bound arguments for the value, by the index in the operand's
 * text, or converts the literal. Number text goes through text_to_number, time parts through
 * convert_timestamp, and string and base64 literals through decoders that write into buffers held
 * by the arguments. The string and binary results of literals are views into those buffers, so the
 * arguments must outlive their use.
 */
#include <tessel/parser/value_expression.hpp>

#include <tessel/parser/text_to_number.hpp>
#include <tessel/query.hpp>
#include <tessel/table.hpp>
#include <tessel/util/base64.hpp>
#include <tessel/util/misc.hpp>

#include <ctime>
#include <stdexcept>

namespace tessel::parser {

namespace {

using query_builder::hex_value;
using query_builder::LiteralBuffer;
using query_builder::text_to_number;
using Type = Expression::Type;

// The code unit of a \uXXXX at text[i] (the backslash), or -1.
long unicode_escape_at(const std::string& text, size_t i) noexcept
{
    if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u')
        return -1;
    long unit = 0;
    for (size_t k = i + 2; k < i + 6; ++k) {
        int digit = hex_value(text[k]);
        if (digit < 0)
            return -1;
        unit = unit * 16 + digit;
    }
    return unit;
}

// Encodes one code point in one to four bytes; the first byte's high bits tell the length and each
// later byte carries six bits. U+00E9 becomes C3 A9. Surrogates are not filtered here, so the
// caller has to replace unpaired ones first.
void append_utf8(LiteralBuffer& out, uint32_t code_point)
{
    char bytes[4];
    size_t n;
    if (code_point < 0x80) {
        bytes[0] = char(code_point);
        n = 1;
    }
    else if (code_point < 0x800) {
        bytes[0] = char(0xC0 | (code_point >> 6));
        bytes[1] = char(0x80 | (code_point & 0x3F));
        n = 2;
    }
    else if (code_point < 0x10000) {
        bytes[0] = char(0xE0 | (code_point >> 12));
        bytes[1] = char(0x80 | ((code_point >> 6) & 0x3F));
        bytes[2] = char(0x80 | (code_point & 0x3F));
        n = 3;
    }
    else {
        bytes[0] = char(0xF0 | (code_point >> 18));
        bytes[1] = char(0x80 | ((code_point >> 12) & 0x3F));
        bytes[2] = char(0x80 | ((code_point >> 6) & 0x3F));
        bytes[3] = char(0x80 | (code_point & 0x3F));
        n = 4;
    }
    out.append(bytes, n);
}

[[noreturn]] void invalid_timestamp()
{
    throw std::runtime_error("Invalid timestamp format");
}

} // namespace

// Appends the text to out with its escapes replaced; out is not cleared first. An unknown or
// malformed escape is no error: its characters are kept as written.
void decode_string_literal(const std::string& text, LiteralBuffer& out)
{
    constexpr uint32_t replacement = 0xFFFD;
    size_t i = 0;
    while (i < text.size()) {
        char c = text[i];
        // A backslash that ends the text has nothing to escape and is copied as a plain byte.
        if (c != '\\' || i + 1 == text.size()) {
            // Plain bytes are copied in runs.
            size_t end = text.find('\\', i + 1);
            if (end == std::string::npos || c == '\\')
                end = text.size();
            out.append(text.data() + i, end - i);
            i = end;
            continue;
        }
        char e = text[i + 1];
        char decoded = 0;
        switch (e) {
            case '"':
            case '\'':
            case '/':
            case '\\':
                decoded = e;
                break;
            case '0':
                // The decoded text may contain NUL bytes, so it has to be passed on with its size
                // and not as a C string.
                decoded = '\0';
                break;
            case 'b':
                decoded = '\b';
                break;
            case 'f':
                decoded = '\f';
                break;
            case 'n':
                decoded = '\n';
                break;
            case 'r':
                decoded = '\r';
                break;
            case 't':
                decoded = '\t';
                break;
            case 'u': {
                long unit = unicode_escape_at(text, i);
                // Leaves the switch with i unmoved. The test for 'u' after the switch then copies
                // the backslash and the 'u', and the characters after them are read as ordinary
                // text.
                if (unit < 0)
                    break;
                i += 6;
                // A high surrogate is only half of a character and needs a low one in the very
                // next escape.
                if (unit >= 0xD800 && unit <= 0xDBFF) {
                    long low = unicode_escape_at(text, i);
                    if (low >= 0xDC00 && low <= 0xDFFF) {
                        append_utf8(out, 0x10000 + ((uint32_t(unit) - 0xD800) << 10) + (uint32_t(low) - 0xDC00));
                        i += 6;
                    }
                    else {
                        append_utf8(out, replacement);
                    }
                }
                else if (unit >= 0xDC00 && unit <= 0xDFFF) {
                    // A low half with no high one before it stands for no character either.
                    append_utf8(out, replacement);
                }
                else {
                    append_utf8(out, uint32_t(unit));
                }
                continue;
            }
            default:
                // Not an escape the grammar lets through: kept as written.
                out.append(text.data() + i, 2);
                i += 2;
                continue;
        }
        if (e == 'u') {
            // A malformed \u: kept as written.
            out.append(text.data() + i, 2);
            i += 2;
            continue;
        }
        out.append(decoded);
        i += 2;
    }
}

// Both forms that convert_timestamp reads end here, so the range check covers them alike.
Timestamp make_timestamp(int64_t seconds, int32_t nanoseconds)
{
    // The timestamp's own checks are fatal; outside data is refused here.
    if (!Timestamp::is_valid(seconds, nanoseconds))
        invalid_timestamp();
    return Timestamp(seconds, nanoseconds);
}

// Two parts are seconds and nanoseconds, taken with their signs as written. Six parts are year,
// month, day, hour, minute and second, and a seventh holds nanoseconds. Any other count throws.
Timestamp convert_timestamp(const std::vector<std::string>& time_parts)
{
    if (time_parts.size() == 2) {
        int64_t seconds = text_to_number<int64_t>(time_parts[0]);
        int nanoseconds = text_to_number<int>(time_parts[1]);
        return make_timestamp(seconds, nanoseconds);
    }
    if (time_parts.size() != 6 && time_parts.size() != 7)
        throw std::runtime_error("Unexpected timestamp format.");

    int fields[6];
    for (size_t i = 0; i < 6; ++i)
        fields[i] = text_to_number<int>(time_parts[i]);
    if (fields[0] < 1900)
        throw std::logic_error("Conversion of dates before 1900 is not supported.");
    // In 64 bits: any written field, the month's INT_MIN as well, carries
    // over without overflow.
    int64_t seconds = util::utc_time_from_fields(fields[0], int64_t(fields[1]) - 1, fields[2], fields[3], fields[4],
                                                 fields[5]);

    int nanoseconds = 0;
    if (time_parts.size() == 7) {
        nanoseconds = text_to_number<int>(time_parts[6]);
        if (nanoseconds < 0)
            throw std::logic_error("The nanoseconds of a Timestamp cannot be negative.");
        // Checked before the adjustment below, which relies on a fraction of less than one second.
        if (nanoseconds >= Timestamp::nanoseconds_per_second)
            invalid_timestamp();
        // Before the epoch the fraction still counts forwards from the
        // written second: one second less far back, the rest negative.
        if (seconds < 0 && nanoseconds > 0) {
            // For 23:59:58 on 31 December 1969 with 250000000 nanoseconds, seconds is -2. It
            // becomes -1 with -750000000 nanoseconds, the same instant of -1.75 seconds with both
            // parts of one sign.
            seconds += 1;
            nanoseconds -= Timestamp::nanoseconds_per_second;
        }
    }
    return make_timestamp(seconds, nanoseconds);
}

// Decodes a literal of the form B64"..." into out and returns a view of it, valid only while out
// lives unchanged. Both a wrong frame and undecodable content throw std::runtime_error, with
// different messages.
BinaryData decode_base64_operand(const std::string& text, LiteralBuffer& out)
{
    const size_t n = text.size();
    // More than four characters are required so that the closing quote cannot be the opening one
    // counted twice.
    if (!(n > 4 && (text[0] == 'B' || text[0] == 'b') && text[1] == '6' && text[2] == '4' && text[3] == '"' &&
          text[n - 1] == '"'))
        throw std::runtime_error("Unexpected base64 format");
    // Four characters go before the content and one after it: B64"AQI=" has 9, which leaves the 4
    // of AQI=.
    StringData content(text.data() + 4, n - 5);
    out.resize(util::base64_decoded_size(content.size()));
    auto decoded = util::base64_decode(content, out.data(), out.size());
    if (!decoded)
        throw std::runtime_error("Invalid base64 value");
    // The buffer was sized from the encoded length before decoding; it is now cut to the bytes
    // really written, 2 for AQI=.
    out.resize(*decoded);
    return BinaryData(out.data(), out.size());
}

ValueExpression::ValueExpression(Query& query, query_builder::Arguments* arguments, const Expression* value)
    : value(value)
    , arguments(arguments)
    , table_getter([&query] {
        // The query is captured by reference and asked for its table at each call, so it must
        // outlive this getter.
        return query.get_table().get();
    })
{
}

size_t ValueExpression::argument_index() const
{
    // Widened with its sign: a negative index reaches the arguments as a
    // huge one, which they refuse.
    return size_t(int64_t(text_to_number<int>(value->text)));
}

bool ValueExpression::is_null()
{
    if (value->type == Type::Null)
        return true;
    // An argument's text is only its index; whether it is null is known from the bound value
    // alone.
    if (value->type == Type::Argument)
        return arguments->argument_is_null(argument_index());
    return false;
}

template <>
bool ValueExpression::value_of_type<bool>()
{
    switch (value->type) {
        case Type::Argument:
            return arguments->argument_as_bool(argument_index());
        case Type::True:
            return true;
        case Type::False:
            return false;
        case Type::Number: {
            // Only 0 and 1 pass as a bool; a number such as 7 leaves the switch and meets the
            // throw below.
            int64_t number = text_to_number<int64_t>(value->text);
            if (number == 0 || number == 1)
                return number == 1;
            break;
        }
        default:
            break;
    }
    throw std::logic_error("Attempting to compare bool property to a non-bool value");
}

template <>
int64_t ValueExpression::value_of_type<int64_t>()
{
    switch (value->type) {
        case Type::Argument:
            return arguments->argument_as_int(argument_index());
        case Type::Number:
        // Quoted text is read as a number too, so '12' gives 12. The text is used without decoding
        // escapes, and one that starts with no number is refused by text_to_number.
        case Type::String:
            return text_to_number<int64_t>(value->text);
        default:
            throw std::logic_error("Attempting to compare a numeric property to a non-numeric value");
    }
}

template <>
float ValueExpression::value_of_type<float>()
{
    if (value->type == Type::Argument)
        return arguments->argument_as_float(argument_index());
    // The operand's type is not looked at: any text that starts with a number is accepted, and the
    // rest are refused by text_to_number with std::invalid_argument. The double version below
    // works the same way.
    return text_to_number<float>(value->text);
}

template <>
double ValueExpression::value_of_type<double>()
{
    if (value->type == Type::Argument)
        return arguments->argument_as_double(argument_index());
    return text_to_number<double>(value->text);
}

template <>
Timestamp ValueExpression::value_of_type<Timestamp>()
{
    switch (value->type) {
        case Type::Argument:
            return arguments->argument_as_timestamp(argument_index());
        case Type::Null:
            // A null literal becomes a default-constructed Timestamp, where the string and binary
            // versions throw for it.
            return Timestamp();
        case Type::Timestamp:
            return convert_timestamp(value->time_inputs);
        default:
            throw std::logic_error("Attempting to compare Timestamp property to a non-Timestamp value");
    }
}

template <>
StringData ValueExpression::value_of_type<StringData>()
{
    switch (value->type) {
        case Type::Argument:
            return arguments->argument_as_string(argument_index());
        case Type::String: {
            // The buffer belongs to the arguments and not to this call, because the returned view
            // points into it. A new one is added for each conversion, so converting the same
            // operand twice decodes it twice.
            LiteralBuffer& out = arguments->literal_buffers.emplace_back();
            decode_string_literal(value->text, out);
            return StringData(out.data(), out.size());
        }
        case Type::Base64: {
            LiteralBuffer& out = arguments->literal_buffers.emplace_back();
            BinaryData decoded = decode_base64_operand(value->text, out);
            // The same decoded bytes serve a string comparison; nothing here checks that they are
            // valid UTF-8.
            return StringData(decoded.data(), decoded.size());
        }
        default:
            throw std::logic_error("Attempting to compare String property to a non-String value");
    }
}

template <>
BinaryData ValueExpression::value_of_type<BinaryData>()
{
    switch (value->type) {
        case Type::Argument:
            return arguments->argument_as_binary(argument_index());
        case Type::String: {
            LiteralBuffer& out = arguments->literal_buffers.emplace_back();
            // Escapes are decoded here as for a string property, so a quoted literal gives the
            // same bytes in both comparisons.
            decode_string_literal(value->text, out);
            return BinaryData(out.data(), out.size());
        }
        case Type::Base64: {
            LiteralBuffer& out = arguments->literal_buffers.emplace_back();
            return decode_base64_operand(value->text, out);
        }
        default:
            throw std::logic_error("Binary properties must be compared against a binary argument.");
    }
}

} // namespace tessel::parser
