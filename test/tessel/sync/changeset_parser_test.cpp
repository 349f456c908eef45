/*
 * Tests the binary changeset format in both directions. Example changesets are encoded and
 * compared with fixed bytes, then parsed back and compared with the original. Handwritten bytes
 * probe what the parser refuses, with which reason, and which odd inputs it accepts. Instructions
 * refer to names by index, so the examples intern their names before building the instructions
 * that use them. The last test runs encoder calls that must abort, each in a child process.
 */
#include <tessel/sync/changeset_parser.hpp>

#include <tessel/util/integer_codec.hpp>
#include <tessel/util/hex_dump.hpp>

#include "changeset_support.hpp"

#include <support/fatal_report.hpp>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace tessel;
using sync::Changeset;
using sync::Instruction;
using sync::InternString;
using sync::ObjectID;
using test::encode;
using test::from_hex;
using test::parse;
using test::parse_error;

namespace {

std::string hex_bytes(const std::string& bytes)
{
    return util::hex_dump(bytes.data(), bytes.size(), " ", -1);
}

// The order of the intern_string() calls decides the indexes, Person being 0 and age 1. The
// expected bytes contain these numbers, so reordering the calls changes the encoding.
Changeset person_example()
{
    Changeset cs;
    InternString person = cs.intern_string("Person");
    InternString age = cs.intern_string("age");
    // The selected table applies to what follows: neither the creation nor the Set names a table
    // of its own.
    cs.push_back(Instruction::SelectTable{person});
    Instruction::CreateObject create;
    create.object = ObjectID(0, 5);
    create.has_primary_key = true;
    create.payload = Instruction::Payload(int64_t(5));
    cs.push_back(create);
    Instruction::Set set;
    set.payload = Instruction::Payload(int64_t(42));
    set.field = age;
    set.object = ObjectID(0, 5);
    cs.push_back(set);
    return cs;
}

// Covers what the first example leaves out: a selected list field, a link value, a floating-point
// value, a null default and a change of table halfway.
Changeset dog_example()
{
    Changeset cs;
    InternString dog = cs.intern_string("Dog");
    InternString owners = cs.intern_string("owners");
    InternString person = cs.intern_string("Person");
    InternString weight = cs.intern_string("weight");
    cs.push_back(Instruction::SelectTable{dog});
    // The insertion and the erasure below carry no object or field. They act on the list selected
    // here.
    cs.push_back(Instruction::SelectField{ObjectID(0, 7), owners, person});
    Instruction::ArrayInsert insert;
    insert.payload = Instruction::Payload(Instruction::Payload::Link{ObjectID(0, 300), person});
    cs.push_back(insert);
    cs.push_back(Instruction::ArrayErase{0, 1, true});
    // Without this second selection the Set instructions for object 300 would still apply to the
    // Dog table.
    cs.push_back(Instruction::SelectTable{person});
    Instruction::Set set;
    set.payload = Instruction::Payload(1.5);
    set.field = weight;
    set.object = ObjectID(0, 300);
    cs.push_back(set);
    // The same Set is sent again with a null payload and the default flag, while field and object
    // stay as assigned above.
    set.payload = Instruction::Payload();
    set.is_default = true;
    cs.push_back(set);
    return cs;
}

// These strings are compared as text with the result of hex_bytes(), so upper case and single
// spaces matter. The literals joined below keep a space at each seam for the same reason.
const char person_bytes[] = "3F 00 06 50 65 72 73 6F 6E 3F 01 03 61 67 65 00 00 04 00 05 01 05 06 00 01 00 05 00 2A";
const char dog_bytes[] = "3F 00 03 44 6F 67 3F 01 06 6F 77 6E 65 72 73 3F 02 06 50 65 72 73 6F 6E "
                         "3F 03 06 77 65 69 67 68 74 00 00 01 01 00 07 02 0E 0C 00 00 02 00 AC 02 11 00 01 01 "
                         "00 02 06 0A 03 00 AC 02 00 00 00 00 00 00 00 F8 3F 06 40 03 00 AC 02 01";

TEST(ChangesetFormat, WorkedExamplesEncodeToTheirBytesAndParseBack)
{
    // std::make_tuple turns the functions and the arrays of different length into pointers. Both
    // tuples therefore have one type, which the braced list needs.
    for (auto [make, bytes, size] : {std::make_tuple(&person_example, person_bytes, size_t(29)),
                                     std::make_tuple(&dog_example, dog_bytes, size_t(76))}) {
        const Changeset original = make();
        const std::string encoded = encode(original);
        EXPECT_EQ(encoded.size(), size);
        EXPECT_EQ(hex_bytes(encoded), bytes);
        const Changeset parsed = parse(encoded);
        EXPECT_EQ(parsed, original) << parsed << "\nexpected\n" << original;
        EXPECT_EQ(parsed.interned_strings().size(), original.interned_strings().size());
        // Encoding the parsed result again shows that parsing kept everything the bytes carry.
        EXPECT_EQ(encode(parsed), encoded);
    }
}

// The replication writes one instruction at a time, interning names first.
TEST(ChangesetFormat, StreamingEncoderAgreesWithWholeChangesetEncoder)
{
    sync::ChangesetEncoder encoder;
    InternString person = encoder.intern_string("Person");
    encoder(Instruction::SelectTable{person});
    Instruction::CreateObject create;
    create.object = ObjectID(0, 5);
    create.has_primary_key = true;
    create.payload = Instruction::Payload(int64_t(5));
    encoder(create);
    // This name is defined only after two instructions have been written, so its definition lies
    // in the middle of the stream.
    InternString age = encoder.intern_string("age");
    EXPECT_EQ(encoder.intern_string("Person"), person) << "a name is defined once per reset";
    Instruction::Set set;
    set.payload = Instruction::Payload(int64_t(42));
    set.field = age;
    set.object = ObjectID(0, 5);
    encoder(set);
    // The buffer is copied because the encoder is reset and used again further down.
    const std::string streamed(encoder.buffer().begin(), encoder.buffer().end());
    EXPECT_EQ(parse(streamed), person_example());
    // The streamed bytes may differ from the whole encoding, which puts all names first. Parsing
    // and encoding them again brings both to the same order before they are compared.
    EXPECT_EQ(encode(parse(streamed)), encode(person_example()));

    // A string value is handed over after the names, right before its
    // instruction.
    encoder.reset();
    EXPECT_TRUE(encoder.buffer().empty());
    EXPECT_EQ(encoder.intern_string("age").value, 0u) << "numbering starts again after a reset";
    Instruction::Set text;
    // Index 0 is the one "age" has just received from the reset encoder.
    text.field = InternString(0);
    text.object = ObjectID(0, 5);
    // The payload holds a range and not the characters, so the text must be given to the same
    // encoder that writes the instruction.
    text.payload = Instruction::Payload(encoder.add_string_range("hello"), false);
    encoder(text);
    Changeset parsed = parse(std::string(encoder.buffer().begin(), encoder.buffer().end()));
    ASSERT_EQ(parsed.size(), 1u);
    const auto& back = parsed.begin()->get_as<Instruction::Set>();
    // The parsed payload is a range too and can be resolved only through the changeset it came
    // from.
    EXPECT_EQ(parsed.string_data(back.payload.data.str), "hello");
    EXPECT_EQ(parsed.get_string(back.field), "age");
}

TEST(ChangesetFormat, EmptyChangesets)
{
    // Names alone produce no output: without an instruction there is nothing that could refer to
    // them.
    Changeset only_strings;
    only_strings.intern_string("unused");
    EXPECT_EQ(encode(only_strings), "");
    Changeset tombstones = person_example();
    // Erasing the instruction leaves its slot in place. The changeset then counts as empty, and
    // neither the slots nor the names are encoded.
    for (auto& slot : tombstones.slots())
        slot.erase(0);
    EXPECT_EQ(tombstones.size(), 0u);
    EXPECT_EQ(encode(tombstones), "");
    Changeset parsed = parse("");
    EXPECT_EQ(parsed.size(), 0u);
    EXPECT_TRUE(parsed.interned_strings().empty());
}

TEST(ChangesetFormat, RefusalsNameTheirReason)
{
    struct Case {
        const char* bytes;
        const char* reason;
    };
    // Many cases start by defining name 0 as "A", so that a later reference to it is valid and the
    // refusal comes from the part under test. The reason has to match the whole message.
    const std::vector<Case> cases = {
        {"80", "bad changeset - integer decoding failure"},
        {"00", "bad changeset - integer decoding failure"},
        {"3F 00 01 41 00 01", "Invalid interned string"},
        {"3F 00 01 41 3F 01 01 42 00 02", "Invalid interned string"},
        {"00 00 3F 00 01 41", "Invalid interned string"},
        {"13", "unknown instruction"},
        {"BF 02", "unknown instruction"},
        {"3F 00 01 41 09 00 00 00 80 80 80 80 10", "bad changeset - integer decoding failure"},
        {"3F 00 05 41", "truncated input"},
        // Set of a Float whose input ends after two of its four bytes.
        {"3F 00 01 41 06 09 00 00 01 00 00 00", "truncated input"},
        // Timestamps: seconds 5 with nanoseconds -3, and 10^9 nanoseconds.
        {"3F 00 01 41 06 08 00 00 01 00 05 42", "timestamp out of range"},
        {"3F 00 01 41 06 08 00 00 01 00 00 80 94 EB DC 03", "timestamp out of range"},
        {"3F 00 01 41 06 03 00 00 01 00", "Unsupported type"},
        {"3F 00 01 41 06 05 00 00 01 00", "Unsupported type"},
        {"3F 00 01 41 06 0B 00 00 01 00", "Unsupported type"},
        {"3F 00 01 41 0E 06 00 00", "Unsupported type"},
        {"3F 00 01 41 0B 00 03 00 00", "invalid type"},
        {"3F 00 01 41 0B 00 0B 00 00", "invalid type"},
        {"3F 00 01 41 0B 00 0E 00 00", "invalid type"},
        {"3F 00 01 41 0B 00 00 01 00", "unknown container type"},
        // A string of 16777200 bytes claimed: refused before reading it.
        {"3F 00 F0 FF FF 07", "string too long"},
        // Negative values in unsigned fields.
        {"3F 40", "bad changeset - integer decoding failure"},
        {"3F 00 01 41 05 41 00", "bad changeset - integer decoding failure"},
        {"3F 00 01 41 12 40", "bad changeset - integer decoding failure"},
        {"40", "bad changeset - integer decoding failure"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(parse_error(from_hex(c.bytes)), c.reason) << c.bytes;
}

TEST(ChangesetFormat, AcceptedEdgesOfTheFormat)
{
    // Item code 256 reads as SelectTable; a u32 of 2^32 - 1 is accepted.
    Changeset cs = parse(from_hex("3F 00 01 41 80 02 00 12 FF FF FF FF 0F"));
    ASSERT_EQ(cs.size(), 2u);
    EXPECT_EQ(cs.begin()->type, Instruction::Type::SelectTable);
    auto it = cs.begin();
    ++it;
    EXPECT_EQ(it->get_as<Instruction::ArrayClear>().prior_size, 0xFFFFFFFFu);

    // Seconds 0 with nanoseconds -999999999.
    cs = parse(from_hex("3F 00 01 41 06 08 00 00 01 00 00 FE 93 EB DC 43"));
    // The largest magnitude below a full second is accepted, and it may be negative when the
    // seconds are 0. With seconds 5, the refusals above show that negative nanoseconds are out of
    // range.
    EXPECT_EQ(cs.begin()->get_as<Instruction::Set>().payload.data.timestamp.get_nanoseconds(), -999999999);

    // A Link column is nullable, a LinkList column is not, with no flag on
    // the wire; a container type counts by its low 32 bits.
    cs = parse(from_hex("3F 00 01 41 0B 00 0C 00 00 0B 00 0D 80 80 80 80 20 00"));
    // The iterator is taken anew because the assignment has replaced the changeset it pointed
    // into.
    it = cs.begin();
    EXPECT_TRUE(it->get_as<Instruction::AddColumn>().nullable);
    ++it;
    EXPECT_FALSE(it->get_as<Instruction::AddColumn>().nullable);

    // Primary-key kinds 3 and 7 are null keys.
    for (const char* bytes : {"04 00 05 03", "04 00 05 07"}) {
        cs = parse(from_hex(bytes));
        const auto& create = cs.begin()->get_as<Instruction::CreateObject>();
        // A null key still counts as a primary key. Only the payload type tells it from a key with
        // a value.
        EXPECT_TRUE(create.has_primary_key);
        EXPECT_EQ(create.payload.type, Instruction::Payload::type_Null);
    }

    // ArrayInsert of an implicit nullify inserts null.
    cs = parse(from_hex("0E 41 00 00"));
    EXPECT_EQ(cs.begin()->get_as<Instruction::ArrayInsert>().payload.type, Instruction::Payload::type_Null);

    // The second definition of an index wins for every instruction.
    cs = parse(from_hex("3F 00 01 41 00 00 3F 00 01 42 00 00"));
    // The first instruction stands between the two definitions and still reads "B", so a name is
    // looked up in the finished table and not at the point of use.
    EXPECT_EQ(cs.get_string(cs.begin()->get_as<Instruction::SelectTable>().table), "B");

    // Gaps in the string table are empty entries, written back as such.
    cs = parse(from_hex("3F 00 01 41 3F 05 01 42 00 05"));
    // Defining index 5 after index 0 makes six entries, of which 1 to 4 are empty. The encoder
    // writes these out with length 0, so a second parse gives the same table.
    ASSERT_EQ(cs.interned_strings().size(), 6u);
    EXPECT_EQ(cs.get_string(InternString(3)), "");
    EXPECT_EQ(hex_bytes(encode(cs)), "3F 00 01 41 3F 01 00 3F 02 00 3F 03 00 3F 04 00 3F 05 01 42 00 05");
}

TEST(ChangesetFormat, StringLengthLimits)
{
    // Builds a Set whose value really has the claimed number of bytes behind it. Otherwise a long
    // value could fail as truncated input and hide the length check.
    auto with_length = [](uint64_t length, uint8_t payload_type) {
        std::string bytes = from_hex("3F 00 01 41 06");
        bytes += char(payload_type);
        bytes += from_hex("00 00 01 00");
        // Seven bits go into each byte, so ten bytes are enough for a 64-bit value.
        char buf[10];
        bytes.append(buf, util::encode_int(buf, length));
        bytes.append(size_t(length), 'x');
        return bytes;
    };
    // An empty message means that parsing succeeded. 16777199 is the longest string accepted and
    // one byte more is refused, whereas a Binary of that same size passes, so the limit concerns
    // strings alone.
    EXPECT_EQ(parse_error(with_length(16777199, type_String)), "");
    EXPECT_EQ(parse_error(with_length(16777200, type_String)), "string too long");
    EXPECT_EQ(parse_error(with_length(16777200, type_Binary)), "");
}

// A few damaged bytes claiming a huge length or index end in the format's
// error, not in a demand for gigabytes.
TEST(ChangesetFormat, HugeClaimsAllocateNothing)
{
    // A Binary of 2^62 bytes, and of 2^64 - 1, with three bytes behind it.
    EXPECT_EQ(parse_error(from_hex("3F 00 01 41 06 04 00 00 01 00 80 80 80 80 80 80 80 80 C0 00 61 62 63")),
              "truncated input");
    // Adding this length to a read position would wrap around, so the claim has to be measured
    // against the bytes that remain.
    EXPECT_EQ(parse_error(from_hex("3F 00 01 41 06 04 00 00 01 00 FF FF FF FF FF FF FF FF FF 01 61")),
              "truncated input");
    // An interned index of 2^32 - 1 in an item of a few bytes.
    EXPECT_EQ(parse_error(from_hex("3F FF FF FF FF 0F 01 41")), "Invalid interned string");
    // A gap up to index 5 was accepted above, but index 128 in so short an input is refused.
    EXPECT_EQ(parse_error(from_hex("3F 00 01 41 3F 80 01 00")), "Invalid interned string");
}

TEST(ChangesetFormat, ErrorTextCarriesTheBacktrace)
{
    try {
        parse(from_hex("13"));
        // Reached only if parse() did not throw. The test fails here instead of passing without a
        // check.
        FAIL();
    }
    catch (const sync::BadChangesetError& e) {
        EXPECT_STREQ(e.message(), "unknown instruction");
        // Searching backwards from position 0 can match only at the very start, so this tests a
        // prefix. The backtrace after it varies and is not compared. message() gives the reason
        // without it.
        EXPECT_EQ(std::string(e.what()).rfind("unknown instruction\nException backtrace:\n", 0), 0u) << e.what();
    }
}

TEST(ChangesetFormat, EncoderPreconditionsAreFatal)
{
    struct Case {
        // A plain function pointer, so the lambdas below cannot capture anything and each builds
        // its own encoder.
        void (*encode)();
        const char* text;
    };
    const Case cases[] = {
        {[] {
             sync::ChangesetEncoder encoder;
             Instruction::Set set;
             // The type is assigned directly, with no value behind it, to reach the encoder's
             // check of payload types.
             set.payload.type = type_Mixed;
             encoder(set);
         },
         "Invalid payload type."},
        {[] {
             sync::ChangesetEncoder encoder;
             Instruction::ArraySet set;
             set.payload = Instruction::Payload(Timestamp(1, 0));
             // The first assignment marks the payload as a timestamp. Replacing only the value
             // with a null one leaves type and content in disagreement.
             set.payload.data.timestamp = Timestamp();
             encoder(set);
         },
         "Assertion failed: !m_is_null"},
        {[] {
             sync::ChangesetEncoder encoder;
             encoder.add_string_range("abc");
             Instruction::InsertSubstring insert;
             // The encoder holds three bytes, and offset 2 plus size 2 reaches 4, one past the
             // end.
             insert.value = sync::StringBufferRange{2, 2};
             encoder(insert);
         },
         "Assertion failed: str.offset + str.size <= m_string_range.size()"},
        {[] {
             sync::ChangesetEncoder encoder;
             Instruction instr = Instruction::ClearTable{};
             // 19 is hexadecimal 13, the code that the parser refuses above as an unknown
             // instruction.
             instr.type = Instruction::Type(19);
             encoder(instr);
         },
         "Unreachable code"},
    };
    for (const Case& c : cases) {
        auto outcome = test::run_in_child(c.encode);
        // Both the abort and its text are required, so a child that dies for another reason does
        // not pass.
        EXPECT_TRUE(outcome.aborted) << c.text;
        EXPECT_NE(outcome.stderr_text.find(c.text), std::string::npos) << outcome.stderr_text;
    }
}

} // namespace
