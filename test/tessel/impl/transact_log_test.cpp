/*
 * Checks the transaction log from both ends: what the writer puts into it and what the parser
 * makes of it. Hand-written byte strings go straight to the parser, while each WriterCase runs one
 * logging call through logs_of, and the resulting bytes are parsed into a RecordingHandler whose
 * calls, as text, are compared with those expected_calls makes by hand. The logs made this way are
 * then reused as a corpus: cut into blocks, truncated, refused by the handler and damaged at
 * random. Fixed hex strings pin the format itself.
 */
#include <tessel/impl/transact_log.hpp>

#include <support/random_seed.hpp>
#include <support/transact_log_support.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <new>
#include <random>
#include <string>
#include <string_view>
#include <vector>

// Outside the sanitizer build the tests watch the largest single allocation,
// to show that no buffer is sized from an operand of a damaged log.
#include <support/replaced_new.hpp>

using namespace tessel;
using namespace tessel::_impl;
using tessel::test::BlockStream;
using tessel::test::hex;
using tessel::test::LogKeepingReplication;
using tessel::test::parse_blocks;
using tessel::test::parse_log;
using tessel::test::RecordingHandler;
using tessel::test::StandInDescriptor;
using tessel::test::StandInLinkView;
using tessel::test::StandInTable;
using tessel::test::unhex;

namespace {

using BadTransactLog = TransactLogParser::BadTransactLog;

// The argument's type picks the kind of integer encoded, so callers cast: enc(uint64_t(5)) and
// enc(int32_t(5)) go through different instances. Operands written by hand in the tests use this
// wherever a code may need more than one byte.
template <class T>
std::string enc(T value)
{
    // Sized for the longest code of any kind, since T is not known here; the result of encode_int
    // then marks where the code ends in the buffer.
    char buf[TransactLogEncoder::max_enc_bytes_per_int];
    return std::string(buf, TransactLogEncoder::encode_int(buf, value));
}

// A zero byte cannot be appended as the literal "\x00", which as a C string is empty and would add
// nothing. byte(0) gives a string of length one, and the tests use it wherever a log needs a zero.
std::string byte(int b)
{
    return std::string(1, char(b));
}

// The calls of a log that must parse, or a description of the failure.
std::vector<std::string> calls_of(const std::string& log)
{
    // Only the parser's own refusal is turned into a value. Another exception passes through and
    // fails the test that called.
    try {
        return parse_log(log);
    }
    catch (const BadTransactLog&) {
        // The calls made before the refusal are dropped, so a log that breaks halfway gives this
        // one entry. Tables of cases can then list it as the expected result, as the one for a
        // link list with a bad second target does.
        return {"<bad log>"};
    }
}

// Tells whether the parser refuses the log, and on the way checks the text of the refusal, so each
// test that expects a bad log also pins the message.
bool is_bad(const std::string& log)
{
    try {
        parse_log(log);
        // Reached only when the whole log parsed. The calls are thrown away, so a test that cares
        // what was read has to use calls_of.
        return false;
    }
    catch (const BadTransactLog& e) {
        EXPECT_STREQ(e.what(), "Bad transaction log");
        return true;
    }
}


// The integer code

TEST(TransactLogIntegerCode, WorkedValuesEncodeAndDecode)
{
    // Each byte but the last has 0x80 set and carries seven bits, lowest first; the last carries
    // six bits and the sign in 0x40. So 63 fits in 3F, while 64 gives C0 (64 with 0x80) and then
    // 00. A negative value is stored as its complement: -65 becomes 64 with the sign, C0 40.
    struct {
        int64_t value;
        const char* bytes;
    } cases[] = {
        {0, "00"},     {63, "3F"}, {64, "C0 00"},  {100, "E4 00"}, {8191, "FF 3F"},
        {8192, "80 C0 00"}, {-1, "40"}, {-64, "7F"}, {-65, "C0 40"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        // Encoding and decoding are checked against the same fixed bytes and not against each
        // other, so an error made alike on both sides still shows.
        EXPECT_EQ(hex(enc(c.value)), c.bytes);
        // add_int carries an s64 amount.
        EXPECT_EQ(calls_of("\x09\x01\x02" + unhex(c.bytes)),
                  std::vector<std::string>{"add_int(1, 2, " + std::to_string(c.value) + ")"});
        // Negative values are left out because an unsigned operand reads the sign bit differently:
        // 40 is -1 for a signed kind and is refused for an unsigned one.
        if (c.value >= 0) {
            // A non-negative signed value has the bytes of the unsigned one;
            // clear_table carries a u.
            EXPECT_EQ(hex(enc(uint64_t(c.value))), c.bytes);
            EXPECT_EQ(calls_of("\x12" + unhex(c.bytes)),
                      std::vector<std::string>{"clear_table(" + std::to_string(c.value) + ")"});
        }
    }
}

TEST(TransactLogIntegerCode, EachKindHoldsItsRangeInItsByteLimit)
{
    // Nine full bytes carry 63 one bits, which is the whole of the largest int64_t. One more byte
    // then decides the rest: 00 ends it, 40 makes it the smallest int64_t, and 01 adds bit 63 for
    // the largest uint64_t.
    const std::string nine_ff(9, '\xFF');
    // Encoding: the extremes of each kind, in at most 10, 10, 5 and 2 bytes.
    EXPECT_EQ(enc(std::numeric_limits<uint64_t>::max()), nine_ff + "\x01");
    EXPECT_EQ(enc(std::numeric_limits<int64_t>::max()), nine_ff + byte(0));
    EXPECT_EQ(enc(std::numeric_limits<int64_t>::min()), nine_ff + "\x40");
    // Four bytes carry 28 of the 31 bits, and the three left over give 07; the smallest value has
    // the same bits with the sign added, 47.
    EXPECT_EQ(hex(enc(std::numeric_limits<int32_t>::max())), "FF FF FF FF 07");
    EXPECT_EQ(hex(enc(std::numeric_limits<int32_t>::min())), "FF FF FF FF 47");
    // Two bytes are needed although the type has only one: 127 fills the seven bits of the first,
    // which leaves no room for the sign there.
    EXPECT_EQ(hex(enc(int8_t(127))), "FF 00");
    EXPECT_EQ(hex(enc(int8_t(-128))), "FF 40");

    // Decoding, kind u (clear_table's operand).
    EXPECT_EQ(calls_of("\x12" + nine_ff + "\x01"),
              std::vector<std::string>{"clear_table(18446744073709551615)"});
    EXPECT_TRUE(is_bad("\x12" + nine_ff + "\x02"));                    // past 2^64 - 1
    // Padding with empty continuation bytes is accepted as long as the code stays within its
    // limit: nine times 80 and a last 00 make ten bytes, and the value is 0.
    EXPECT_EQ(calls_of("\x12" + std::string(9, '\x80') + byte(0)), std::vector<std::string>{"clear_table(0)"});
    EXPECT_TRUE(is_bad("\x12" + std::string(10, '\x80') + byte(0))); // 11 bytes
    EXPECT_TRUE(is_bad("\x12\x40"));                                 // a negative zero
    // With the sign bit the value is the complement, taken in 64 bits: 41 is the complement of 1,
    // which is 2^64 - 2. Only the complement of 0 is refused in an unsigned operand.
    EXPECT_EQ(calls_of("\x12\x41"), std::vector<std::string>{"clear_table(18446744073709551614)"});

    // Kind s64 (add_int's amount).
    const std::string add_int_0_0("\x09\x00\x00", 3);
    EXPECT_EQ(calls_of(add_int_0_0 + nine_ff + byte(0)),
              std::vector<std::string>{"add_int(0, 0, 9223372036854775807)"});
    EXPECT_EQ(calls_of(add_int_0_0 + nine_ff + "\x40"),
              std::vector<std::string>{"add_int(0, 0, -9223372036854775808)"});
    // The tenth byte would add bit 63, which a signed value has no room for. The same ten bytes
    // are good for kind u, as checked above.
    EXPECT_TRUE(is_bad(add_int_0_0 + nine_ff + "\x01"));
    EXPECT_TRUE(is_bad(add_int_0_0 + std::string(10, '\x80') + byte(0)));

    // Kind s32 (the levels of instr_SelectTable): five bytes, not six.
    EXPECT_EQ(calls_of("\x05" + std::string(4, '\x80') + byte(0) + "\x03"),
              std::vector<std::string>{"select_table(3, 0, [])"});
    // The codes for levels and flag have shorter limits than 64-bit ones, so a sixth byte is
    // refused here even though the value it completes is still 0.
    EXPECT_TRUE(is_bad("\x05" + std::string(5, '\x80') + byte(0) + "\x03"));
    // Four times FF gives 2^28 - 1 and the 08 adds 8 * 2^28, so the value is 2^32 / 2 + 2^28 - 1:
    // five bytes are allowed, but the value is out of range.
    EXPECT_TRUE(is_bad("\x05\xFF\xFF\xFF\xFF\x08\x03")); // past 2^31 - 1

    // Kind s8 (the unordered flag): two bytes, not three; any non-zero is true.
    const std::string rows = "\x0D\x01\x02\x03";
    // The rows string stops before the flag, so each line below supplies only that operand. Here
    // 80 00 is a zero in two bytes and reads as false.
    EXPECT_EQ(calls_of(rows + "\x80" + byte(0)), std::vector<std::string>{"insert_empty_rows(1, 2, 3, false)"});
    EXPECT_EQ(calls_of(rows + "\xFF" + byte(0)), std::vector<std::string>{"insert_empty_rows(1, 2, 3, true)"});
    // FF 40 is -128, the lowest value of the kind; a negative flag counts as true like a positive
    // one.
    EXPECT_EQ(calls_of(rows + "\xFF\x40"), std::vector<std::string>{"insert_empty_rows(1, 2, 3, true)"});
    EXPECT_EQ(calls_of(rows + "\x05"), std::vector<std::string>{"insert_empty_rows(1, 2, 3, true)"});
    EXPECT_TRUE(is_bad(rows + "\x80\x80" + byte(0)));
    EXPECT_TRUE(is_bad(rows + "\x80\x01")); // 128
}


// Hand-made logs

TEST(TransactLogParser, ReadsWhatTheFormatAllows)
{
    // Kept as a string of length one so that it can be joined into the logs below; a zero inside a
    // plain literal would end the literal early.
    const std::string zero = byte(0);
    // Bytes on the left, calls on the right. For 05 02 01 07 08 09 0A the parser reads two levels,
    // table 1 and then two pairs of column and row, and calls select_table(1, 2, [7 8 9 10]). An
    // instruction may also give no call, like the empty link list replacement, or several, like
    // the one with two targets.
    struct {
        std::string log;
        std::vector<std::string> calls;
    } cases[] = {
        {"", {}},
        {"\x05" + zero + "\x03\x13", {"select_table(3, 0, [])", "optimize_table()"}},
        {"\x05\x02\x01\x07\x08\x09\x0A", {"select_table(1, 2, [7 8 9 10])"}},
        {"\x14\x02\x04\x05", {"select_descriptor(2, [4 5])"}},
        {"\x14" + zero, {"select_descriptor(0, [])"}},
        {"\x15\x01\x06\x01m", {"insert_column(1, type 6, \"m\", false)"}}, // a mixed column
        {"\x27" + zero, {}}, // instr_LinkListSetAll of nothing
        {"\x27\x02\x05\x40", {"<bad log>"}},
        {"\x27\x02\x05\x09", {"link_list_set(0, 5, 2)", "link_list_set(1, 9, 2)"}},
        {"\x06\x0C\x01\x02" + zero + "\x03", {"set_link(1, 2, 18446744073709551615, 3, instr 6, 0)"}},
        {"\x07\x40\x01\x02\x09", {"set_null(1, 2, instr 7, 9)"}},
        {"\x06\x05\x01\x02", {"set_table(1, 2, instr 6, 0)"}},
        {"\x08\x06\x01\x02\x05", {"set_mixed(1, 2, mixed 5 -, instr 8, 0)"}},
        {"\x06\x01\x01\x02\x7F", {"set_bool(1, 2, true, instr 6, 0)"}},
        {"\x06\x08\x01\x02" + enc(int64_t(0)) + enc(int32_t(-999999999)),
         {"set_timestamp(1, 2, Timestamp(0, -999999999), instr 6, 0)"}},
        {"\x06\x09\x01\x02\xAA" + zero + "\xC0\x7F", {"set_float(1, 2, f7fc000aa, instr 6, 0)"}},
        {"\x1E\x03\x01", {"set_link_type(3, link type 1)"}},
        {"\x28\x01\x02\x03\x40", {"add_row_with_key(1, 2, 3, -1)"}},
        // Logs of consecutive versions read as one.
        {"\x01" + zero + zero + zero + "\x02" + zero + "\x01",
         {"insert_table(0, 0, \"\")", "erase_table(0, 1)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(hex(c.log));
        EXPECT_EQ(calls_of(c.log), c.calls);
    }

    // The deepest path a log may name.
    std::string deepest = "\x05\x80\x08\x07" + std::string(2048, '\x01');
    // The levels are coded 80 08, which is 8 * 128 = 1024, and each level takes a column and a
    // row, hence 2048 path bytes. One level more is refused in the next test.
    auto calls = calls_of(deepest);
    // Stops the test before calls[0] is read, should the log give no call at all.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].substr(0, 26), "select_table(7, 1024, [1 1");
}

// Two groups of logs with one fault each. Those in the first have a forbidden operand and plenty
// of bytes after it; those in the second have good operands and too few bytes. Keeping the groups
// apart shows which rule refused the log.
TEST(TransactLogParser, RefusesEveryMalformedInstruction)
{
    const std::string zero = byte(0);
    const std::string cell = "\x01\x02"; // column 1, row 2
    const std::string set = "\x06";
    // Prefix of a cell write; the byte appended next is the value type and the cell follows it, so
    // set + "\x03" + cell is type 3 at column 1, row 2.
    const std::string refused[] = {
        // Codes that are no instruction.
        zero, "\x04", "\x1B", "\x29", "\x80", "\xFF",
        // Levels outside 0 to 1024.
        "\x05\x81\x08" + zero, "\x05\x40" + zero, "\x14\x81\x08", "\x14\x40",
        // Value types of instr_Set, also for the other two variants.
        set + "\x03" + cell, set + "\x0B" + cell, set + "\x0D" + cell + zero, set + "\x0E" + cell,
        set + "\x3F" + cell, set + "\x41" + cell, "\x07\x0D" + cell + "\x01", "\x08\x03" + cell,
        // Mixed payload types.
        set + "\x06" + cell + "\x06", set + "\x06" + cell + "\x0C" + zero + zero, set + "\x06" + cell + "\x0D",
        set + "\x06" + cell + "\x03", set + "\x06" + cell + "\x40", set + "\x06" + cell + "\x0B",
        // Column types.
        "\x15\x01\x0C\x01x", "\x15\x01\x0D\x01x", "\x15\x01\x03\x01x", "\x15\x01\x0E\x01x", "\x15\x01\x40\x01x",
        "\x17\x01\x06\x01x", "\x17\x01\x0C\x01x", "\x17\x01\x0D\x01x", "\x16\x01" + zero + "\x02\x03\x01x",
        "\x16\x01\x06\x02\x03\x01x", "\x16\x01\x0E\x02\x03\x01x",
        // Link types.
        "\x1E\x01\x02", "\x1E\x01\x40",
        // Timestamps the value would refuse: nanoseconds out of range, or of
        // another sign than the seconds; in a cell and in a mixed payload.
        set + "\x08" + cell + zero + enc(int32_t(1000000000)),
        set + "\x08" + cell + zero + enc(int32_t(-1000000000)), set + "\x08" + cell + "\x01\x40",
        set + "\x08" + cell + "\x40\x01", set + "\x06" + cell + "\x08\x01\x40",
        set + "\x08" + cell + enc(std::numeric_limits<int64_t>::min()) + enc(int32_t(1)),
        // A sign bit on an unsigned zero, in every position kind.
        "\x12\x40", "\x1F\x40\x01\x02", "\x0A\x01\x02\x40",
        // Strings and binaries longer than a cell may hold.
        set + "\x02" + cell + enc(uint64_t(transact_log_max_string_size + 1)),
        "\x01\x01\x01" + enc(uint64_t(transact_log_max_string_size + 1)),
        set + "\x04" + cell + enc(uint64_t(transact_log_max_binary_size + 1)),
        set + "\x04" + cell + enc(std::numeric_limits<uint64_t>::max()),
        set + "\x06" + cell + "\x04" + enc(uint64_t(1) << 40),
    };
    // Each refused operand is followed by enough optimize_table codes to
    // complete the instruction however a reader took it (a path of 1025
    // levels, a string of 0x13 bytes, a float, a link), so only the refusal
    // can make these logs bad.
    const std::string tail(2 * 1025 + 64, '\x13');
    for (const std::string& log : refused) {
        SCOPED_TRACE(hex(log));
        // The tail must be added here: without it an instruction could be bad merely because the
        // stream ended, and a parser that accepted the operand would go unnoticed.
        EXPECT_TRUE(is_bad(log + tail));
    }

    // No tail is added to these, so the end of the stream is their only fault. Among them are a
    // name of 5 bytes with 4 present, a float with 3 of its 4, an integer whose only byte
    // announces another, and a whole optimize_table followed by the bare code of a selection.
    const std::string truncated[] = {
        "\x05", "\x05" + zero, set + "\x09" + cell + "\x01\x02\x03", set + "\x0A" + cell + std::string(7, 'x'),
        "\x01\x01\x01\x05" + std::string("abcd"), "\x07" + zero + cell, "\x12\x80", "\x27\x03\x01\x02",
        "\x13\x05",
    };
    for (const std::string& log : truncated) {
        SCOPED_TRACE(hex(log));
        EXPECT_TRUE(is_bad(log));
    }
}

// Operands at the size limits: accepted with their bytes present, refused one
// byte further even when the bytes are there. Crossing a block boundary too.
struct SizeKeeper : NullInstructionObserver {
    // Starts at npos, a size no operand here has, so a parse that ended without calling one of the
    // three functions cannot pass for one that delivered the value.
    size_t size = npos;
    // Only the size is kept: the text may be as long as a cell allows, and copying or printing it
    // would cost much and prove no more.
    bool set_string(size_t, size_t, StringData v, Instruction, size_t)
    {
        size = v.size();
        return true;
    }
    bool set_binary(size_t, size_t, BinaryData v, Instruction, size_t)
    {
        size = v.size();
        return true;
    }
    // Reads the payload as a binary without asking for its type, so it fits only logs whose mixed
    // value is one. The single mixed log given to it has payload type 04.
    bool set_mixed(size_t, size_t, const Mixed& v, Instruction, size_t)
    {
        size = v.get_binary().size();
        return true;
    }
};

// Hands out views of bytes kept elsewhere, so that large operands are not
// copied into every log that holds them.
class ViewStream : public NoCopyInputStream {
public:
    // Takes the views, not the bytes. The strings behind them must outlive the parse, which is why
    // the test keeps head and payload in variables of their own.
    explicit ViewStream(std::vector<std::string_view> blocks)
        : m_blocks(std::move(blocks))
    {
    }
    // Gives out one view per call, in order. An empty view still counts as a block, with begin
    // equal to end and a result of true, so the parser has to go on to the next one and may not
    // take it for the end.
    bool next_block(const char*& begin, const char*& end) override
    {
        // The position stays at the end once it gets there, so asking again after the last block
        // gives false again.
        if (m_next == m_blocks.size())
            return false;
        begin = m_blocks[m_next].data();
        // The position moves on only here, after begin was taken from the same view; both pointers
        // must come from one block.
        end = begin + m_blocks[m_next++].size();
        return true;
    }

private:
    std::vector<std::string_view> m_blocks;
    // Index of the next view to hand out, from 0 up to the number of views.
    size_t m_next = 0;
};

// Tries each limit at exactly its size and at one byte more, with the bytes really there. Refusing
// the longer operand then rests on the limit, as the stream does not run short.
TEST(TransactLogParser, StringAndBinaryLimitsHoldWithTheBytesPresent)
{
    // The three heads match the limits below by index: a string cell, a binary cell, and a mixed
    // cell with a binary payload. Each lacks its length, which is added for the size being tried.
    const std::string heads[] = {"\x06\x02\x01\x02", "\x06\x04\x01\x02", "\x06\x06\x01\x02\x04"};
    const size_t limits[] = {transact_log_max_string_size, transact_log_max_binary_size,
                             transact_log_max_binary_size};
    // One buffer backs the operands of every size tried, so it has to be as long as the longest of
    // them. The string limit may therefore not grow past the binary one without making this
    // longer.
    const std::string payload(transact_log_max_binary_size + 1, 'b');
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        for (size_t size : {limits[i], limits[i] + 1}) {
            const std::string head = heads[i] + enc(uint64_t(size));
            // Whole in one block, and cut in two.
            for (size_t cut : {size, size / 2}) {
                const std::string_view bytes(payload.data(), size);
                // When cut equals size the last view is empty, which is the uncut case; otherwise
                // the operand is split in the middle and the parser has to join the halves. The
                // head is a block of its own in both, so the length never shares a block with its
                // bytes.
                ViewStream in({head, bytes.substr(0, cut), bytes.substr(cut)});
                // Made anew for each parse; a size kept from the round before would hide a call
                // that did not come.
                SizeKeeper keeper;
                TransactLogParser parser;
                if (size == limits[i]) {
                    parser.parse(in, keeper);
                    EXPECT_EQ(keeper.size, size);
                }
                else {
                    EXPECT_THROW(parser.parse(in, keeper), BadTransactLog);
                }
            }
        }
    }
}

TEST(TransactLogParser, StringWhoseTextFillsTheNextBlockArrivesWhole)
{
    // The length byte ends one block, the text is the next.
    auto calls = parse_blocks({"\x03\x07\x05", "hello"});
    EXPECT_EQ(calls, std::vector<std::string>{"rename_table(7, \"hello\")"});
    // Across several blocks, some empty, with zero bytes inside.
    std::string text("a\0b\0c", 5);
    // The length byte says 5, and the text comes as one byte, then three, then one, with an empty
    // block in each gap. Neither an empty block nor a zero byte may end the string early.
    calls = parse_blocks({"\x03\x07", "\x05" + text.substr(0, 1), "", text.substr(1, 3), "", text.substr(4)});
    EXPECT_EQ(calls, std::vector<std::string>{"rename_table(7, \"a\\x00b\\x00c\")"});
    // Empty, not null, even when the block holds nothing else.
    calls = parse_blocks({"\x03\x07", std::string(1, '\0')});
    EXPECT_EQ(calls, std::vector<std::string>{"rename_table(7, \"\")"});
}


// Logs made by the writer

// The fixed accessors the writer logs against: group-level table 2 with 17
// rows, whose column 4 links to table 3 (backlink column 7 there) and whose
// column 5 is a link list to table 3 (backlink column 8); its root
// descriptor; and the link list in column 5, row 6, holding 5 links.
struct Accessors {
    // The descriptor and the link list are built from the tables, and members are initialised in
    // the order they are declared, so the tables have to stay above them.
    StandInTable table{2, 17};
    StandInTable target{3};
    StandInDescriptor desc{table, tessel::test::spec_token(0)};
    StandInLinkView list{table, 5, 6, target, 5};

    Accessors()
    {
        // The writer is given only a column and has to find the rest here: erase_column on column
        // 4 must come out as erase_link_column(4, 3, 7), with the target table and backlink column
        // from add_link and the kind of column from the descriptor's type.
        table.add_link(4, 3, 7);
        table.add_link(5, 3, 8);
        desc.set_column_type(4, type_Link);
        desc.set_column_type(5, type_LinkList);
    }
};

// What must be current before the instruction, and so which selections the parser reports ahead of
// it. A descriptor or a link list also needs its table selected first. The last value stands for
// calls that must leave the log empty.
enum class Context { group, table, descriptor, link_list, nothing };

// One logging operation: what the writer is asked, and the handler calls the
// parser must make of its instruction. The selection before it is added by
// its context.
struct WriterCase {
    std::string name;
    // Read twice: expected_calls turns it into selections, and logs_of picks from it the
    // instruction that makes the same selection beforehand.
    Context context;
    // Gets the writer and the accessors as arguments and holds neither, so a case can be stored
    // once and run many times against fresh ones.
    std::function<void(Replication&, Accessors&)> write;
    // May be null, but only with Context::nothing or where the case is passed to logs_of alone;
    // expected_calls runs it in the other contexts.
    std::function<void(RecordingHandler&)> expect;
};

// Makes the expected calls on a RecordingHandler of its own, so that both sides of the comparison
// are put into text by the same code and a difference means different calls or arguments.
std::vector<std::string> expected_calls(const WriterCase& c)
{
    RecordingHandler h;
    switch (c.context) {
        case Context::link_list:
            h.select_table(2, 0, nullptr);
            h.select_link_list(5, 6, 3);
            break;
        case Context::descriptor:
            h.select_table(2, 0, nullptr);
            h.select_descriptor(0, nullptr);
            break;
        case Context::table:
            h.select_table(2, 0, nullptr);
            break;
        case Context::group:
        case Context::nothing:
            break;
    }
    // Cases that log nothing have no expect function, and calling an empty std::function throws.
    if (c.context != Context::nothing)
        c.expect(h);
    return h.calls;
}

// The length is given because the text starts with a zero byte, where a plain literal would end.
// It and long_text live at namespace scope since the cases keep pointers to them and run long
// after writer_cases has returned.
const std::string zeros("\0a\0\0b\0", 6);
// Long enough for a length of two bytes: 1000 is 7 * 128 + 104, coded E8 07.
const std::string long_text(1000, 'x');

// Copies the bits instead of computing a value, which lets a test name one particular NaN, such as
// 7FC000AA, and see whether its low bits survive the log.
float float_bits(uint32_t bits)
{
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}
double double_bits(uint64_t bits)
{
    double d;
    std::memcpy(&d, &bits, 8);
    return d;
}

// Pairs each logging call with the handler calls it must lead to. A new instruction or operand
// needs an entry here to be covered by the round trip, and by the block split, truncation, refusal
// and damage tests too, since they draw on the same list.
std::vector<WriterCase> writer_cases()
{
    using R = Replication;
    using A = Accessors;
    using H = RecordingHandler;
    // The largest index that is still an index: npos is one higher, and set_link takes that for no
    // link. The [&] lambdas below run after this function has returned, so this has to stay a
    // constant expression, whose value can be used without a capture.
    const size_t big = std::numeric_limits<size_t>::max() - 1;
    const int64_t min64 = std::numeric_limits<int64_t>::min();
    const int64_t max64 = std::numeric_limits<int64_t>::max();
    std::vector<WriterCase> cases;
    // Both functions are stored and run later. Lambdas made inside a loop therefore capture by
    // value, because the loop variable is gone by then.
    auto add = [&](std::string name, Context ctx, std::function<void(R&, A&)> w, std::function<void(H&)> e) {
        cases.push_back({std::move(name), ctx, std::move(w), std::move(e)});
    };
    const auto T = Context::table;

    // Group.
    add("insert_table", Context::group, [](R& r, A&) { r.insert_table(0, 0, "first"); },
        [](H& h) { h.insert_table(0, 0, "first"); });
    add("insert_table large", Context::group, [&](R& r, A&) { r.insert_table(big, big, StringData(long_text)); },
        [&](H& h) { h.insert_table(big, big, StringData(long_text)); });
    // An empty name must arrive as an empty string and the instruction must still be logged; an
    // empty name is not a reason to skip it.
    add("insert_table unnamed", Context::group, [](R& r, A&) { r.insert_table(3, 3, ""); },
        [](H& h) { h.insert_table(3, 3, ""); });
    add("erase_table", Context::group, [&](R& r, A&) { r.erase_table(big, big); },
        [&](H& h) { h.erase_table(big, big); });
    add("rename_table", Context::group, [](R& r, A&) { r.rename_table(1, StringData(zeros)); },
        [](H& h) { h.rename_table(1, StringData(zeros)); });

    // Descriptor.
    for (DataType type : {type_Int, type_Bool, type_String, type_Binary, type_Table, type_Mixed, type_OldDateTime,
                          type_Timestamp, type_Float, type_Double}) {
        for (bool nullable : {false, true}) {
            // There is no nullable mixed column in the format: the parser refuses code 17 with
            // type 6, as the list of malformed instructions shows.
            if (nullable && type == type_Mixed)
                continue;
            add("insert_column " + std::to_string(type) + (nullable ? " nullable" : ""), Context::descriptor,
                [=](R& r, A& a) { r.insert_column(a.desc, 9, type, "col", {}, nullable); },
                [=](H& h) { h.insert_column(9, type, "col", nullable); });
        }
    }
    add("insert link column", Context::descriptor,
        [](R& r, A& a) { r.insert_column(a.desc, 4, type_Link, "link", {&a.target, 7}); },
        [](H& h) { h.insert_link_column(4, type_Link, "link", 3, 7); });
    add("insert link-list column", Context::descriptor,
        [](R& r, A& a) { r.insert_column(a.desc, 5, type_LinkList, "list", {&a.target, 8}); },
        [](H& h) { h.insert_link_column(5, type_LinkList, "list", 3, 8); });
    add("erase_column", Context::descriptor, [](R& r, A& a) { r.erase_column(a.desc, 1); },
        [](H& h) { h.erase_column(1); });
    // The same writer call as for a plain column, but for a column of links the parser must report
    // the other table and its backlink column as well.
    add("erase link column", Context::descriptor, [](R& r, A& a) { r.erase_column(a.desc, 4); },
        [](H& h) { h.erase_link_column(4, 3, 7); });
    add("erase link-list column", Context::descriptor, [](R& r, A& a) { r.erase_column(a.desc, 5); },
        [](H& h) { h.erase_link_column(5, 3, 8); });
    add("rename_column", Context::descriptor, [](R& r, A& a) { r.rename_column(a.desc, 2, "renamed"); },
        [](H& h) { h.rename_column(2, "renamed"); });
    // Column 64 is the first that needs two bytes, C0 00.
    add("add_search_index", Context::descriptor, [](R& r, A& a) { r.add_search_index(a.desc, 64); },
        [](H& h) { h.add_search_index(64); });
    add("remove_search_index", Context::descriptor, [](R& r, A& a) { r.remove_search_index(a.desc, 0); },
        [](H& h) { h.remove_search_index(0); });

    // Integer cells, every variant; instr_SetUnique carries the row count.
    for (int64_t v : {int64_t(0), int64_t(63), int64_t(64), int64_t(-1), int64_t(-65), min64, max64}) {
        for (Instruction variant : {instr_Set, instr_SetDefault, instr_SetUnique}) {
            // Only the unique variant carries the table's row count, 17 in Accessors. For the
            // other two the log holds no count and the handler is given 0.
            const size_t rows = variant == instr_SetUnique ? 17 : 0;
            add("set_int " + std::to_string(v), T, [=](R& r, A& a) { r.set_int(a.table, 1, 2, v, variant); },
                [=](H& h) { h.set_int(1, 2, v, variant, rows); });
        }
        // Sits outside the loop over variants because add_int has none. Column and row are both
        // big here, so long codes stand next to each other.
        add("add_int " + std::to_string(v), T, [=](R& r, A& a) { r.add_int(a.table, big, big, v); },
            [=](H& h) { h.add_int(big, big, v); });
    }
    for (bool v : {false, true}) {
        add("set_bool", T, [=](R& r, A& a) { r.set_bool(a.table, 1, 2, v, instr_SetDefault); },
            [=](H& h) { h.set_bool(1, 2, v, instr_SetDefault, 0); });
    }
    for (float v : {0.0f, -0.0f, 1.5f, std::numeric_limits<float>::max(), std::numeric_limits<float>::denorm_min(),
                    -std::numeric_limits<float>::infinity(), float_bits(0x7FC000AA)}) {
        // The handler records a float as its bits, f7fc000aa for one of these. That keeps 0.0 and
        // -0.0 apart and lets a NaN be compared, which as a number equals nothing.
        add("set_float", T, [=](R& r, A& a) { r.set_float(a.table, 1, 2, v); },
            [=](H& h) { h.set_float(1, 2, v, instr_Set, 0); });
    }
    for (double v : {0.0, -0.0, -2.25, std::numeric_limits<double>::lowest(), double_bits(0x7FF80000000000AA),
                     std::numeric_limits<double>::quiet_NaN()}) {
        add("set_double", T, [=](R& r, A& a) { r.set_double(a.table, 1, 2, v, instr_SetDefault); },
            [=](H& h) { h.set_double(1, 2, v, instr_SetDefault, 0); });
    }
    for (const std::string* s : {&zeros, &long_text}) {
        for (Instruction variant : {instr_Set, instr_SetDefault, instr_SetUnique}) {
            const size_t rows = variant == instr_SetUnique ? 17 : 0;
            // The pointer is captured, not the string; it stays valid because it points at one of
            // the two constants above.
            add("set_string", T, [=](R& r, A& a) { r.set_string(a.table, 1, 2, StringData(*s), variant); },
                [=](H& h) { h.set_string(1, 2, StringData(*s), variant, rows); });
        }
        add("set_binary", T, [=](R& r, A& a) { r.set_binary(a.table, 1, 2, BinaryData(s->data(), s->size())); },
            [=](H& h) { h.set_binary(1, 2, BinaryData(s->data(), s->size()), instr_Set, 0); });
    }
    // Empty and null are different values. An empty string stays a set_string of length 0, while
    // the null one further down is logged as set_null.
    add("set_string empty", T, [](R& r, A& a) { r.set_string(a.table, 1, 2, ""); },
        [](H& h) { h.set_string(1, 2, "", instr_Set, 0); });
    add("set_binary empty", T, [](R& r, A& a) { r.set_binary(a.table, 1, 2, BinaryData("", 0), instr_SetDefault); },
        [](H& h) { h.set_binary(1, 2, BinaryData("", 0), instr_SetDefault, 0); });
    // Null strings and binaries become set_null of the same variant.
    for (Instruction variant : {instr_Set, instr_SetDefault, instr_SetUnique}) {
        const size_t rows = variant == instr_SetUnique ? 17 : 0;
        add("set_string null", T, [=](R& r, A& a) { r.set_string(a.table, 1, 2, StringData(), variant); },
            [=](H& h) { h.set_null(1, 2, variant, rows); });
        add("set_null", T, [=](R& r, A& a) { r.set_null(a.table, 1, 2, variant); },
            [=](H& h) { h.set_null(1, 2, variant, rows); });
    }
    add("set_binary null", T, [](R& r, A& a) { r.set_binary(a.table, 1, 2, BinaryData(), instr_SetDefault); },
        [](H& h) { h.set_null(1, 2, instr_SetDefault, 0); });
    for (int64_t v : {min64, int64_t(-5), max64}) {
        add("set_olddatetime", T, [=](R& r, A& a) { r.set_olddatetime(a.table, 1, 2, OldDateTime(v)); },
            [=](H& h) { h.set_olddatetime(1, 2, OldDateTime(v), instr_Set, 0); });
    }
    for (Timestamp v : {Timestamp(0, 0), Timestamp(-1, -999999999), Timestamp(max64, 999999999),
                        Timestamp(min64, 0), Timestamp(0, -1), Timestamp(0, 1)}) {
        // These lie at the edges of what a timestamp may be: nanoseconds up to 999999999 either
        // way, with the sign of the seconds, and with either sign when the seconds are 0. Values
        // just past these edges are refused in the malformed logs.
        add("set_timestamp", T, [=](R& r, A& a) { r.set_timestamp(a.table, 1, 2, v, instr_SetDefault); },
            [=](H& h) { h.set_timestamp(1, 2, v, instr_SetDefault, 0); });
    }
    add("set_table", T, [](R& r, A& a) { r.set_table(a.table, 1, 2); },
        [](H& h) { h.set_table(1, 2, instr_Set, 0); });
    for (Mixed v : {Mixed(min64), Mixed(true), Mixed(false), Mixed(StringData(zeros)), Mixed(StringData("")),
                    Mixed(BinaryData(zeros.data(), zeros.size())), Mixed(Mixed::subtable_tag()),
                    Mixed(OldDateTime(-3)), Mixed(Timestamp(-7, -8)), Mixed(float_bits(0x7FC000AA)),
                    Mixed(-0.0), Mixed(BinaryData(long_text.data(), long_text.size()))}) {
        add("set_mixed", T, [=](R& r, A& a) { r.set_mixed(a.table, 1, 2, v, instr_SetDefault); },
            [=](H& h) { h.set_mixed(1, 2, v, instr_SetDefault, 0); });
    }
    // The target table, 3, is not passed in; the writer takes it from the accessor's link column.
    // The row goes into the log one higher, 9 as 0A, which leaves 00 free for no link.
    add("set_link", T, [](R& r, A& a) { r.set_link(a.table, 4, 2, 9); },
        [](H& h) { h.set_link(4, 2, 9, 3, instr_Set, 0); });
    // npos plus one wraps round to 0, so a missing link takes a single byte, and the parser has to
    // turn that 0 back into npos.
    add("set_link none", T, [](R& r, A& a) { r.set_link(a.table, 4, 2, npos, instr_SetDefault); },
        [](H& h) { h.set_link(4, 2, npos, 3, instr_SetDefault, 0); });
    add("nullify_link", T, [](R& r, A& a) { r.nullify_link(a.table, 4, 11); },
        [](H& h) { h.nullify_link(4, 11, 3); });
    add("insert_substring", T, [](R& r, A& a) { r.insert_substring(a.table, 1, 2, 3, StringData(zeros)); },
        [](H& h) { h.insert_substring(1, 2, 3, StringData(zeros)); });
    add("erase_substring", T, [&](R& r, A& a) { r.erase_substring(a.table, 1, 2, 3, big); },
        [&](H& h) { h.erase_substring(1, 2, 3, big); });
    // Empty substring changes log nothing, not even a selection.
    add("insert_substring empty", Context::nothing, [](R& r, A& a) { r.insert_substring(a.table, 1, 2, 3, ""); },
        nullptr);
    // A null string has no bytes either, and here it must be treated like an empty one, not turned
    // into set_null.
    add("insert_substring null", Context::nothing,
        [](R& r, A& a) { r.insert_substring(a.table, 1, 2, 3, StringData()); }, nullptr);
    add("erase_substring empty", Context::nothing, [](R& r, A& a) { r.erase_substring(a.table, 1, 2, 3, 0); },
        nullptr);

    // Rows.
    add("insert_empty_rows", T, [&](R& r, A& a) { r.insert_empty_rows(a.table, 5, big, 10); },
        [&](H& h) { h.insert_empty_rows(5, big, 10, false); });
    add("add_row_with_key", T, [](R& r, A& a) { r.add_row_with_key(a.table, 10, 10, 0, -7); },
        [](H& h) { h.add_row_with_key(10, 10, 0, -7); });
    // Both values of the flag are tried, as it tells the handler which of two ways of erasing was
    // meant and the other operands are the same.
    for (bool unordered : {false, true}) {
        add("erase_rows", T, [=](R& r, A& a) { r.erase_rows(a.table, 1, 2, 10, unordered); },
            [=](H& h) { h.erase_rows(1, 2, 10, unordered); });
    }
    add("swap_rows", T, [&](R& r, A& a) { r.swap_rows(a.table, 1, big); }, [&](H& h) { h.swap_rows(1, big); });
    add("move_row", T, [](R& r, A& a) { r.move_row(a.table, 3, 1); }, [](H& h) { h.move_row(3, 1); });
    add("merge_rows", T, [](R& r, A& a) { r.merge_rows(a.table, 4, 9); }, [](H& h) { h.merge_rows(4, 9); });
    for (LinkType lt : {link_Strong, link_Weak}) {
        add("set_link_type", T, [=](R& r, A& a) { r.set_link_type(a.table, 4, lt); },
            [=](H& h) { h.set_link_type(4, lt); });
    }
    add("clear_table", T, [](R& r, A& a) { r.clear_table(a.table, 99); }, [](H& h) { h.clear_table(99); });
    add("optimize_table", T, [](R& r, A& a) { r.optimize_table(a.table); }, [](H& h) { h.optimize_table(); });

    // Link lists; sizes come from the list, which holds 5 links.
    const auto L = Context::link_list;
    add("link_list_set", L, [](R& r, A& a) { r.link_list_set(a.list, 1, 9); },
        [](H& h) { h.link_list_set(1, 9, 5); });
    // The handler is told 4 where the list reports 5: one less, the size as it was before the
    // insertion. At index 4 this is therefore an append. The other calls that log the list's size
    // pass on the 5 as it is.
    add("link_list_insert", L, [](R& r, A& a) { r.link_list_insert(a.list, 4, 9); },
        [](H& h) { h.link_list_insert(4, 9, 4); });
    add("link_list_move", L, [](R& r, A& a) { r.link_list_move(a.list, 0, 4); },
        [](H& h) { h.link_list_move(0, 4); });
    add("link_list_swap", L, [](R& r, A& a) { r.link_list_swap(a.list, 1, 3); },
        [](H& h) { h.link_list_swap(1, 3); });
    add("link_list_erase", L, [](R& r, A& a) { r.link_list_erase(a.list, 2); },
        [](H& h) { h.link_list_erase(2, 5); });
    add("link_list_nullify", L, [](R& r, A& a) { r.link_list_nullify(a.list, 3); },
        [](H& h) { h.link_list_nullify(3, 5); });
    add("link_list_clear", L, [](R& r, A& a) { r.link_list_clear(a.list); }, [](H& h) { h.link_list_clear(5); });
    // One instruction in the log, but one link_list_set call for each target. The size in those
    // calls is the number of targets, 4, and not the 5 links the list holds.
    add("link_list_set_all", L,
        [&](R& r, A& a) {
            const size_t targets[] = {7, 0, big, 64};
            r.link_list_set_all(a.list, targets, 4);
        },
        [&](H& h) {
            h.link_list_set(0, 7, 4);
            h.link_list_set(1, 0, 4);
            h.link_list_set(2, big, 4);
            h.link_list_set(3, 64, 4);
        });
    // The function does nothing but must be there, since the list's selection is still expected
    // and expected_calls runs it in this context.
    add("link_list_set_all empty", L, [](R& r, A& a) { r.link_list_set_all(a.list, nullptr, 0); },
        [](H&) {});
    return cases;
}

// Each case's log: the whole transaction, and the bytes of its instruction
// alone (after an instruction that made the same context current).
struct CaseLogs {
    // Log of a transaction that holds nothing but this case, with whatever selections it needed.
    std::string whole;
    // Bytes of the instruction that made the selection beforehand; empty for group-level cases,
    // which need none.
    std::string warm_up;
    // What the case adds when its selection is already current: one bare instruction, or nothing
    // for the cases that log nothing.
    std::string instruction;
};

// Runs the case twice. For set_int(1, 2, -3) the whole log is 05 00 02 06 00 01 02 42; the warm-up
// is 05 00 02 13, and the second run adds only 06 00 01 02 42. Fresh accessors and a fresh writer
// keep one case's selection from leaking into another.
CaseLogs logs_of(const WriterCase& c)
{
    Accessors a;
    LogKeepingReplication repl;
    CaseLogs logs;
    logs.whole = repl.write([&](Replication& r) { c.write(r, a); });
    // Starts a new transaction, in which no selection is current yet, so the warm-up instruction
    // has to log it.
    repl.begin_write();
    switch (c.context) {
        case Context::table:
        case Context::nothing:
            repl.optimize_table(a.table);
            break;
        case Context::descriptor:
            repl.add_search_index(a.desc, 0);
            break;
        case Context::link_list:
            repl.link_list_clear(a.list);
            break;
        case Context::group:
            break;
    }
    // The log goes on after this: no begin_write follows, so the selection stays current and the
    // next commit returns these bytes again with the new ones behind them.
    logs.warm_up = repl.commit();
    c.write(repl, a);
    // Cutting off the warm-up by its length works only because the log still begins with exactly
    // those bytes.
    logs.instruction = repl.commit().substr(logs.warm_up.size());
    return logs;
}

// Built on first use and then shared, so the tests that go through the cases all see the same
// list.
const std::vector<WriterCase>& all_cases()
{
    static const std::vector<WriterCase> cases = writer_cases();
    return cases;
}

// Logs of whole transactions, each with its own selections, so they can be parsed alone or joined
// in any order. Cases that log nothing add empty strings, which is why code that picks from this
// list checks for an empty log.
std::vector<std::string> corpus()
{
    std::vector<std::string> logs;
    for (const auto& c : all_cases())
        logs.push_back(logs_of(c).whole);
    return logs;
}

TEST(TransactLogWriter, EveryInstructionRoundTrips)
{
    for (const auto& c : all_cases()) {
        SCOPED_TRACE(c.name);
        const CaseLogs logs = logs_of(c);
        EXPECT_EQ(parse_log(logs.whole), expected_calls(c)) << hex(logs.whole);
        if (c.context == Context::nothing) {
            // Comparing calls is not enough here: an instruction such as an empty link list
            // replacement makes no call, yet it would be bytes in the log.
            EXPECT_EQ(logs.whole, "");
            EXPECT_EQ(logs.instruction, "");
        }
    }
}

// Compares whole transactions, selections included, with fixed bytes: 05 00 02 selects table 2
// with no levels, and the instruction follows at once.
TEST(TransactLogWriter, TypesAndSmallIndexesTakeOneByte)
{
    Accessors a;
    LogKeepingReplication repl;
    // The null marker is the type byte 0x40.
    EXPECT_EQ(hex(repl.write([&](Replication& r) { r.set_string(a.table, 1, 2, StringData()); })),
              "05 00 02 06 40 01 02");
    EXPECT_EQ(hex(repl.write([&](Replication& r) { r.set_link(a.table, 4, 2, npos); })), "05 00 02 06 0C 04 02 00 03");
    // Floating-point values are stored as their raw bytes, lowest first, and not as integer codes:
    // 1.0 is 3FF0000000000000 and so ends in F0 3F.
    EXPECT_EQ(hex(repl.write([&](Replication& r) { r.set_double(a.table, 1, 2, 1.0, instr_SetDefault); })),
              "05 00 02 08 0A 01 02 00 00 00 00 00 00 F0 3F");
    EXPECT_EQ(hex(repl.write([&](Replication& r) { r.set_float(a.table, 1, 2, 1.0f); })),
              "05 00 02 06 09 01 02 00 00 80 3F");
    // The list selection 1F 05 06 03 names column, row and target table, and comes after the
    // selection of the table it lies in.
    EXPECT_EQ(hex(repl.write([&](Replication& r) { r.link_list_insert(a.list, 4, 9); })),
              "05 00 02 1F 05 06 03 21 04 09 04");
}

// Each instruction's bytes, operand by operand in the format's order. The
// round trip above cannot see two operands that writer and parser both swap;
// distinct values here can.
TEST(TransactLogWriter, EachInstructionWritesItsOperandsInOrder)
{
    using R = Replication;
    using A = Accessors;
    const auto T = Context::table;
    const auto D = Context::descriptor;
    const auto L = Context::link_list;
    const auto G = Context::group;
    // Neighbouring operands differ so that a swap shows. The value -3 is coded 42, the complement
    // 2 with the sign, and -4 is 43. In the unique variant the row count 17 appears as 11, after
    // the cell and before the value.
    struct {
        Context context;
        std::function<void(R&, A&)> write;
        const char* bytes;
    } cases[] = {
        {G, [](R& r, A&) { r.insert_table(1, 2, "ab"); }, "01 01 02 02 61 62"},
        {G, [](R& r, A&) { r.erase_table(1, 2); }, "02 01 02"},
        {G, [](R& r, A&) { r.rename_table(1, "ab"); }, "03 01 02 61 62"},
        {T, [](R& r, A& a) { r.set_int(a.table, 1, 2, -3); }, "06 00 01 02 42"},
        {T, [](R& r, A& a) { r.set_int(a.table, 1, 2, -3, instr_SetUnique); }, "07 00 01 02 11 42"},
        {T, [](R& r, A& a) { r.set_bool(a.table, 1, 2, true, instr_SetDefault); }, "08 01 01 02 01"},
        {T, [](R& r, A& a) { r.set_string(a.table, 1, 2, "ab", instr_SetUnique); }, "07 02 01 02 11 02 61 62"},
        {T, [](R& r, A& a) { r.set_binary(a.table, 1, 2, BinaryData("a\0", 2)); }, "06 04 01 02 02 61 00"},
        {T, [](R& r, A& a) { r.set_olddatetime(a.table, 1, 2, OldDateTime(-3)); }, "06 07 01 02 42"},
        {T, [](R& r, A& a) { r.set_timestamp(a.table, 1, 2, Timestamp(-3, -4)); }, "06 08 01 02 42 43"},
        {T, [](R& r, A& a) { r.set_table(a.table, 1, 2); }, "06 05 01 02"},
        {T, [](R& r, A& a) { r.set_mixed(a.table, 1, 2, Mixed(Timestamp(3, 4))); }, "06 06 01 02 08 03 04"},
        {T, [](R& r, A& a) { r.set_mixed(a.table, 1, 2, Mixed("ab")); }, "06 06 01 02 02 02 61 62"},
        {T, [](R& r, A& a) { r.set_mixed(a.table, 1, 2, Mixed(-3)); }, "06 06 01 02 00 42"},
        {T, [](R& r, A& a) { r.set_mixed(a.table, 1, 2, Mixed(Mixed::subtable_tag())); }, "06 06 01 02 05"},
        {T, [](R& r, A& a) { r.set_link(a.table, 4, 2, 9); }, "06 0C 04 02 0A 03"},
        {T, [](R& r, A& a) { r.set_null(a.table, 1, 2, instr_SetUnique); }, "07 40 01 02 11"},
        {T, [](R& r, A& a) { r.add_int(a.table, 1, 2, -3); }, "09 01 02 42"},
        {T, [](R& r, A& a) { r.nullify_link(a.table, 4, 2); }, "0A 04 02 03"},
        {T, [](R& r, A& a) { r.insert_substring(a.table, 1, 2, 3, "ab"); }, "0B 01 02 03 02 61 62"},
        {T, [](R& r, A& a) { r.erase_substring(a.table, 1, 2, 3, 4); }, "0C 01 02 03 04"},
        {T, [](R& r, A& a) { r.insert_empty_rows(a.table, 1, 2, 3); }, "0D 01 02 03 00"},
        {T, [](R& r, A& a) { r.erase_rows(a.table, 1, 2, 3, true); }, "0E 01 02 03 01"},
        {T, [](R& r, A& a) { r.swap_rows(a.table, 1, 2); }, "0F 01 02"},
        {T, [](R& r, A& a) { r.move_row(a.table, 2, 1); }, "10 02 01"},
        {T, [](R& r, A& a) { r.merge_rows(a.table, 1, 2); }, "11 01 02"},
        {T, [](R& r, A& a) { r.clear_table(a.table, 3); }, "12 03"},
        {T, [](R& r, A& a) { r.optimize_table(a.table); }, "13"},
        {T, [](R& r, A& a) { r.set_link_type(a.table, 1, link_Weak); }, "1E 01 01"},
        {T, [](R& r, A& a) { r.add_row_with_key(a.table, 1, 2, 3, -4); }, "28 01 02 03 43"},
        {D, [](R& r, A& a) { r.insert_column(a.desc, 1, type_Double, "ab", {}); }, "15 01 0A 02 61 62"},
        {D, [](R& r, A& a) { r.insert_column(a.desc, 1, type_Double, "ab", {}, true); }, "17 01 0A 02 61 62"},
        {D, [](R& r, A& a) { r.insert_column(a.desc, 4, type_Link, "ab", {&a.target, 7}); },
         "16 04 0C 03 07 02 61 62"},
        {D, [](R& r, A& a) { r.erase_column(a.desc, 1); }, "18 01"},
        {D, [](R& r, A& a) { r.erase_column(a.desc, 5); }, "19 05 03 08"},
        {D, [](R& r, A& a) { r.rename_column(a.desc, 1, "ab"); }, "1A 01 02 61 62"},
        {D, [](R& r, A& a) { r.add_search_index(a.desc, 1); }, "1C 01"},
        {D, [](R& r, A& a) { r.remove_search_index(a.desc, 1); }, "1D 01"},
        {L, [](R& r, A& a) { r.link_list_set(a.list, 1, 9); }, "20 01 09 05"},
        {L, [](R& r, A& a) { r.link_list_insert(a.list, 1, 9); }, "21 01 09 04"},
        {L, [](R& r, A& a) { r.link_list_move(a.list, 1, 2); }, "22 01 02"},
        {L, [](R& r, A& a) { r.link_list_swap(a.list, 1, 2); }, "23 01 02"},
        {L, [](R& r, A& a) { r.link_list_erase(a.list, 1); }, "24 01 05"},
        {L, [](R& r, A& a) { r.link_list_nullify(a.list, 1); }, "25 01 05"},
        {L, [](R& r, A& a) { r.link_list_clear(a.list); }, "26 05"},
        {L,
         [](R& r, A& a) {
             const size_t targets[] = {9, 10};
             r.link_list_set_all(a.list, targets, 2);
         },
         "27 02 09 0A"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        // Only the instruction's bytes are compared, without the selection. The case has no expect
        // function, which is fine since logs_of does not use it.
        EXPECT_EQ(hex(logs_of({"", c.context, c.write, nullptr}).instruction), c.bytes);
    }

    // The selections: a subtable two levels down (column 3, row 4, then
    // column 5, row 6), a subdescriptor, a link list.
    StandInTable table(2);
    // The path is given from the inside out, row 6, column 5, row 4, column 3, table 2, and the
    // log has it the other way round: 05, two levels, table 2, then 03 04 05 06.
    StandInTable sub({6, 5, 4, 3, 2});
    StandInTable target(3);
    StandInDescriptor subdesc(table, tessel::test::spec_token(1), {3, 1});
    // This list is empty, unlike the one in Accessors, so its clear ends in 00.
    StandInLinkView list(table, 5, 6, target, 0);
    LogKeepingReplication repl;
    // The order of the three calls matters. The subtable was current, so the subdescriptor needs
    // 05 00 02 to go back to table 2 before its own 14 02 03 01. The link list lies in that same
    // table, so it logs only 1F 05 06 03.
    EXPECT_EQ(hex(repl.write([&](Replication& r) {
                  r.optimize_table(sub);
                  r.add_search_index(subdesc, 0);
                  r.link_list_clear(list);
              })),
              "05 02 02 03 04 05 06 13 05 00 02 14 02 03 01 1C 00 1F 05 06 03 26 00");
}

// Cut anywhere, into blocks of any size, a log parses the same.
TEST(TransactLogParser, EveryBlockSplitParsesTheSame)
{
    std::mt19937_64 rng(tessel::test::random_seed());
    std::string all;
    for (const std::string& log : corpus()) {
        SCOPED_TRACE(hex(log.substr(0, 64)));
        // Collected for the last part of the test, where the joined logs are read as a single
        // stream.
        all += log;
        const auto expected = parse_log(log);
        // Runs from 0 up to and including the size, so an empty block before the log and one after
        // it are tried as well.
        for (size_t cut = 0; cut <= log.size(); ++cut)
            ASSERT_EQ(parse_blocks({log.substr(0, cut), log.substr(cut)}), expected) << "cut at " << cut;
        // The hardest split: every byte is a block of its own, with an empty block before and
        // after it, so no operand longer than a byte is ever whole in one block.
        std::vector<std::string> bytes{""};
        for (char ch : log) {
            bytes.push_back(std::string(1, ch));
            bytes.push_back("");
        }
        ASSERT_EQ(parse_blocks(bytes), expected);
        for (int i = 0; i < 8; ++i)
            ASSERT_EQ(parse_blocks(tessel::test::random_blocks(log, rng)), expected);
    }
    // The logs of many transactions read as one stream.
    const auto expected = parse_log(all);
    // Random cuts stand in for the full set of splits here, which would be far too many for the
    // joined logs.
    for (int i = 0; i < 50; ++i)
        ASSERT_EQ(parse_blocks(tessel::test::random_blocks(all, rng)), expected);
    // An empty log may come as no block or as empty blocks.
    EXPECT_EQ(parse_blocks({}), std::vector<std::string>{});
    EXPECT_EQ(parse_blocks({"", "", ""}), std::vector<std::string>{});
}

// A stream that ends inside an instruction is bad, wherever it ends; what
// came before it stays handed over.
TEST(TransactLogParser, StreamEndingInsideAnInstructionIsBad)
{
    for (const auto& c : all_cases()) {
        SCOPED_TRACE(c.name);
        const CaseLogs logs = logs_of(c);
        // The warm-up's calls are what must remain after the failure, neither more nor fewer.
        const auto before = parse_log(logs.warm_up);
        // The cut stays strictly inside the instruction; at 0 or at its full size the stream would
        // end between two instructions and be good.
        for (size_t cut = 1; cut < logs.instruction.size(); ++cut) {
            RecordingHandler handler;
            EXPECT_THROW(parse_blocks({logs.warm_up, logs.instruction.substr(0, cut)}, &handler), BadTransactLog)
                << "cut at " << cut << " of " << hex(logs.instruction);
            // No call may be made for the broken instruction. For a link list replacement cut
            // among its targets this means that the parser reads all of them before it hands over
            // the first.
            EXPECT_EQ(handler.calls, before);
        }
    }
}

// A handler that cannot apply an instruction makes the log bad; the calls
// before it stay made.
TEST(TransactLogParser, HandlerRefusalMakesTheLogBad)
{
    for (const auto& c : all_cases()) {
        SCOPED_TRACE(c.name);
        const std::string log = logs_of(c).whole;
        const auto expected = parse_log(log);
        // Lets each call in turn be the one that fails, the selections as well as the instruction
        // they were made for.
        for (size_t i = 0; i < expected.size(); ++i) {
            RecordingHandler handler;
            handler.fail_at = i;
            EXPECT_THROW(parse_blocks({log}, &handler), BadTransactLog);
            // The refused call is recorded too, so refusing call number i leaves i + 1 entries,
            // and nothing may be called after it.
            EXPECT_EQ(handler.calls, std::vector<std::string>(expected.begin(), expected.begin() + i + 1));
        }
    }
}

// Damaged and random input either parses or is refused as a bad log: never
// another exception, a failed check or a hang, and (where the test can watch)
// never an allocation that an operand asked for before its bytes arrived.
TEST(TransactLogParser, DamagedLogsParseOrAreRefused)
{
    // Kept apart from the generator so that the failure message can print it.
    const uint64_t seed = tessel::test::random_seed();
    std::mt19937_64 rng(seed);
    const std::vector<std::string> logs = corpus();
    auto pick = [&]() -> const std::string& { return logs[rng() % logs.size()]; };
    // Bounds the test by time as well as by count, so a slow build ends with fewer rounds instead
    // of running on.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    size_t refused = 0, accepted = 0;
    // What a refused log left behind in the parser must not disturb the next one; a new parser for
    // each round would not show that.
    TransactLogParser parser; // one parser throughout, as a session keeps one
    for (int iteration = 0; iteration < 20000 && std::chrono::steady_clock::now() < deadline; ++iteration) {
        // A copy, since the damage below must not reach the corpus that later rounds pick from.
        std::string input = pick();
        switch (rng() % 6) {
            case 0: // truncate
                // The check for an empty log is needed in most branches here, as the corpus has
                // some and a remainder by 0 is undefined. The new length is always below the old,
                // so at least one byte goes.
                input.resize(input.empty() ? 0 : rng() % input.size());
                break;
            case 1: // flip bits
                for (int n = 1 + rng() % 3; n > 0 && !input.empty(); --n)
                    input[rng() % input.size()] ^= char(1 << (rng() % 8));
                break;
            case 2: // overwrite bytes
                for (int n = 1 + rng() % 4; n > 0 && !input.empty(); --n)
                    input[rng() % input.size()] = char(rng() % 256);
                break;
            case 3: { // splice two logs at random points
                // Refers to an entry of the corpus, not to input, so it stays intact while input
                // is assigned.
                const std::string& other = pick();
                input = input.substr(0, input.empty() ? 0 : rng() % input.size()) +
                        other.substr(other.empty() ? 0 : rng() % other.size());
                break;
            }
            case 4: { // random bytes
                // At most 47 bytes. Such input owes nothing to the writer, so unknown codes are
                // met early.
                input.resize(rng() % 48);
                for (char& ch : input)
                    ch = char(rng() % 256);
                break;
            }
            case 5: // insert random bytes
                // One random byte, repeated one to three times, goes in before a byte of the log
                // and shifts the operands behind it.
                input.insert(input.empty() ? 0 : rng() % input.size(), std::string(1 + rng() % 3, char(rng() % 256)));
                break;
        }
        const auto blocks = tessel::test::random_blocks(input, rng);
        try {
            // Half the rounds keep nothing of what they read, which leaves the parser's own
            // buffers as the thing measured. The other half record the calls, which touches the
            // bytes of each view handed over.
            if (rng() % 2) {
                BlockStream in(blocks);
                NullInstructionObserver checker;
#if TESSEL_TEST_REPLACES_NEW
                // Set back only after the stream has its blocks, so that building them does not
                // count.
                tessel::test::largest_allocation = 0;
#endif
                parser.parse(in, checker);
#if TESSEL_TEST_REPLACES_NEW
                // Buffers follow the bytes: a path entry is 8 bytes per input
                // byte at most, grown by half; a string twice its bytes.
                ASSERT_LE(tessel::test::largest_allocation.load(), 16 * input.size() + 1024) << hex(input);
#endif
            }
            else {
                // Recording reads every string and binary view it is given.
                parse_blocks(blocks);
            }
            ++accepted;
        }
        catch (const BadTransactLog&) {
            ++refused;
        }
        catch (const std::exception& e) {
            // Names the input and the seed, so the same round can be run again.
            FAIL() << "unexpected exception " << e.what() << " for " << hex(input) << " (seed " << seed << ")";
        }
    }
    // Guards the test itself: if the damage were too mild or too harsh, only one of the two
    // outcomes would occur and half of what is claimed would go untested.
    EXPECT_GT(refused, 0u);
    EXPECT_GT(accepted, 0u);
}

#if TESSEL_TEST_REPLACES_NEW
// A damaged length or count asks for nothing before its bytes are there.
TEST(TransactLogParser, DamagedLengthsAllocateNothingOfTheirSize)
{
    const std::string set_binary = "\x06\x04\x01\x02";
    const std::string set_string = "\x06\x02\x01\x02";
    const std::string inputs[] = {
        set_string + enc(uint64_t(transact_log_max_string_size)) + "only a few bytes",
        set_binary + enc(uint64_t(transact_log_max_binary_size)) + "only a few bytes",
        set_binary + enc(uint64_t(1) << 62),
        "\x27" + enc(std::numeric_limits<uint64_t>::max()) + "\x01\x02\x03",
        "\x05\x80\x08\x01\x02\x03",
    };
    for (const std::string& log : inputs) {
        SCOPED_TRACE(hex(log));
        // The cuts put the block boundary before the length, within or close after it, and
        // nowhere, because the parser may handle a length differently when the rest of the block
        // is short.
        for (size_t cut : {size_t(3), size_t(6), log.size()}) {
            // Taking the smaller of cut and size keeps substr from throwing should a shorter log
            // be added to the list.
            BlockStream in({log.substr(0, cut), log.substr(std::min(cut, log.size()))});
            NullInstructionObserver checker;
            TransactLogParser parser;
            // Set back last, after the blocks and the parser exist, so only what the parse itself
            // asks for is measured.
            tessel::test::largest_allocation = 0;
            EXPECT_THROW(parser.parse(in, checker), BadTransactLog);
            // A fixed bound, small beside what the operands claim. Even the mildest of them, a
            // path of 1024 levels, would take 2048 entries of 8 bytes, 16384 bytes, if it were
            // reserved at once.
            EXPECT_LE(tessel::test::largest_allocation.load(), 1024u);
        }
    }
}
#endif

// Large operands: long strings and binaries across many blocks, and a long
// link-list replacement.
TEST(TransactLogWriter, LargeOperandsRoundTripAcrossBlocks)
{
    std::mt19937_64 rng(tessel::test::random_seed());
    // Random bytes, zeros among them, so that a chunk lost, doubled or moved at a block boundary
    // changes the text.
    std::string text(100000, '\0');
    for (char& ch : text)
        ch = char(rng() % 256);
    std::vector<size_t> targets(5000);
    // About a third of the targets are full 64-bit values, with codes of nine or ten bytes as a
    // rule; the others are below 100 and take one or two. Short and long codes thus meet the block
    // boundaries in no fixed pattern.
    for (size_t& t : targets)
        t = rng() % 3 == 0 ? rng() : rng() % 100;

    Accessors a;
    LogKeepingReplication repl;
    const std::string log = repl.write([&](Replication& r) {
        r.set_binary(a.table, 1, 2, BinaryData(text.data(), text.size()));
        r.set_string(a.table, 1, 3, StringData(text));
        r.link_list_set_all(a.list, targets.data(), targets.size());
    });
    // Written out by hand to show the selections as well: the table is selected once for both
    // cells, and the link list afterwards without selecting the table again.
    RecordingHandler expected;
    expected.select_table(2, 0, nullptr);
    expected.set_binary(1, 2, BinaryData(text.data(), text.size()), instr_Set, 0);
    expected.set_string(1, 3, StringData(text), instr_Set, 0);
    expected.select_link_list(5, 6, 3);
    for (size_t i = 0; i < targets.size(); ++i)
        expected.link_list_set(i, targets[i], targets.size());
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(parse_blocks(tessel::test::random_blocks(log, rng)), expected.calls);
    // The uncut log comes last as a check with no block boundary at all; if it passes where the
    // random blocks failed, the fault lies in joining blocks.
    ASSERT_EQ(parse_log(log), expected.calls);
}

} // namespace
