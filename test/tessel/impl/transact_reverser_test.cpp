/*
 * Checks how a forward transaction log is turned into its inverse. Each test parses a forward log
 * into a TransactReverser; the first three write that log through an encoder that grows a buffer
 * in memory, while the last parses empty input. The reverser then yields a reversed log and an
 * accessor log, and these are parsed again into a recording handler so that whole instruction
 * sequences can be compared as readable strings. A reverser has to see the complete forward log
 * before either result is read.
 */
#include <tessel/impl/transact_reverser.hpp>

#include <gtest/gtest.h>

#include "support/transact_log_support.hpp"

#include <string>
#include <vector>

namespace tessel {
namespace {

using namespace _impl;

// A forward log written instruction by instruction into a string.
class ForwardLog : public TransactLogStream {
public:
    // Members are constructed in declaration order, so the encoder is bound to this stream before
    // m_buffer exists; nothing may be encoded until construction has finished.
    TransactLogEncoder encoder{*this};

    std::string bytes() const
    {
        // The length comes from the encoder's write position, because the buffer's capacity may
        // run past the last byte written.
        return std::string(m_buffer.data(), size_t(encoder.write_position() - m_buffer.data()));
    }
    template <class Handler>
    void parse_into(Handler& handler) const
    {
        // The input stream gets only a pointer and a size, so this copy must stay alive until
        // parsing ends.
        std::string log = bytes();
        SimpleNoCopyInputStream in(log.data(), log.size());
        TransactLogParser parser;
        parser.parse(in, handler);
    }

private:
    util::Buffer<char> m_buffer;

    void reserve_log_space(size_t n, char*& free_begin, char*& free_end) override
    {
        // The offset is taken before the buffer grows, since growing may move the storage and
        // leave the caller's pointers stale. With 10 bytes used, free_begin is rebuilt as the new
        // start plus 10.
        size_t used = size_t(free_begin - m_buffer.data());
        m_buffer.reserve_extra(used, n);
        free_begin = m_buffer.data() + used;
        free_end = m_buffer.data() + m_buffer.capacity();
    }
    void append_log_bytes(const char* data, size_t size, char*& free_begin, char*& free_end) override
    {
        // Growing updates both pointers through their references, so the copy below lands in the
        // new storage. A size equal to the free room still fits without growing.
        if (size_t(free_end - free_begin) < size)
            reserve_log_space(size, free_begin, free_end);
        std::copy(data, data + size, free_begin);
        free_begin += size;
    }
};

std::vector<std::string> parse(const std::string& log)
{
    test::RecordingHandler handler;
    SimpleNoCopyInputStream in(log.data(), log.size());
    TransactLogParser parser;
    parser.parse(in, handler);
    return handler.calls;
}

// The inverses come last instruction first, each after the selections it
// needs; a group-level instruction makes the next one select again.
TEST(TransactReverser, InversesComeLastFirstWithTheirSelections)
{
    ForwardLog forward;
    TransactLogEncoder& e = forward.encoder;
    e.select_table(0, 0, nullptr);
    // One row goes into a table of 5, so the inverse erases row 2 from a table of 5 + 1 = 6 rows.
    e.insert_empty_rows(2, 1, 5, false);
    e.set_int(1, 2, 7, instr_Set, 0);
    e.select_link_list(3, 2, 1);
    e.link_list_insert(0, 4, 0);
    // The log gives only the old size, 2, so the inverse is two inserts of link 0, at positions 0
    // and 1, with prior sizes 0 and 1.
    e.link_list_clear(2);
    e.select_table(1, 0, nullptr);
    e.move_row(0, 3);
    e.add_int(0, 1, 5);
    // This has no inverse: its name must not show up anywhere in the expected calls.
    e.rename_column(0, "ignored");
    // Undoing this erases table 2 out of 2 + 1 = 3 tables.
    e.insert_group_level_table(2, 2, "x");
    e.select_table(0, 0, nullptr);
    e.select_descriptor(0, nullptr);
    e.insert_column(4, type_Int, "c", false);
    // The merge reverses into two calls, each naming one row twice. They need only the table
    // selected, so they precede the descriptor selection that erase_column needs.
    e.merge_rows(1, 5);

    TransactReverser reverser;
    forward.parse_into(reverser);
    BinaryData reversed = reverser.reversed_log();
    EXPECT_EQ(parse(std::string(reversed.data(), reversed.size())),
              (std::vector<std::string>{
                  "select_table(0, 0, [])",
                  "merge_rows(1, 1)",
                  "merge_rows(5, 5)",
                  "select_descriptor(0, [])",
                  "erase_column(4)",
                  "erase_table(2, 3)",
                  "select_table(1, 0, [])",
                  "add_int(0, 1, -5)",
                  "move_row(3, 0)",
                  "select_table(0, 0, [])",
                  "select_link_list(3, 2, 1)",
                  "link_list_insert(0, 0, 0)",
                  "link_list_insert(1, 0, 1)",
                  "link_list_erase(0, 1)",
                  "set_int(1, 2, 7, instr 6, 0)",
                  "erase_rows(2, 1, 6, false)",
              }));
}

// Instructions without an inverse leave the observers' log alone; the
// accessor log keeps the selections they were made under, so that the tables
// they copied nodes of rebuild, subtables included.
TEST(TransactReverser, WritesWithoutInverseLeaveTheirSelectionsInTheAccessorLogOnly)
{
    ForwardLog forward;
    TransactLogEncoder& e = forward.encoder;
    // One level of subtable path takes two entries, and they come back in the same order, as [2
    // 1].
    const size_t path[] = {2, 1};
    e.select_table(0, 1, path);
    e.erase_substring(0, 1, 0, 1);
    e.select_table(1, 0, nullptr);
    // The only instruction here with an inverse, so table 1 is the only selection in the
    // observers' log.
    e.set_int(0, 0, 1, instr_Set, 0);
    e.insert_substring(1, 0, 0, "p");
    e.set_link_type(2, link_Strong);
    e.optimize_table();
    e.select_table(2, 0, nullptr);
    e.select_descriptor(0, nullptr);
    e.add_search_index(1);
    e.remove_search_index(2);
    e.rename_column(0, "x");

    TransactReverser reverser;
    forward.parse_into(reverser);
    BinaryData reversed = reverser.reversed_log();
    EXPECT_EQ(parse(std::string(reversed.data(), reversed.size())),
              (std::vector<std::string>{"select_table(1, 0, [])", "set_int(0, 0, 1, instr 6, 0)"}));
    BinaryData accessors = reverser.accessor_log();
    EXPECT_EQ(parse(std::string(accessors.data(), accessors.size())),
              (std::vector<std::string>{
                  "select_table(2, 0, [])",
                  "select_descriptor(0, [])",
                  "select_table(1, 0, [])",
                  "set_int(0, 0, 1, instr 6, 0)",
                  "select_table(0, 1, [2 1])",
              }));
}

// Without values, a set of a plain value leaves only its selection in the
// accessor log: the table it copied nodes of still rebuilds. Sets that
// accessors follow (links, mixed cells) and row changes keep their inverses.
TEST(TransactReverser, WithoutValuesPlainSetsLeaveOnlyTheirSelections)
{
    ForwardLog forward;
    TransactLogEncoder& e = forward.encoder;
    e.select_table(0, 0, nullptr);
    e.set_double(1, 0, 2.5, instr_Set, 0);
    e.select_table(1, 0, nullptr);
    // The row is appended at index 4, so its inverse erases row 4 of 5.
    e.insert_empty_rows(4, 1, 4, false);
    e.set_string(0, 4, "a", instr_Set, 0);
    e.set_int(1, 4, 9, instr_Set, 0);
    e.set_link(2, 4, 1, 0, instr_Set, 0);
    e.set_mixed(3, 4, Mixed(int64_t(1)), instr_Set, 0);
    e.set_timestamp(5, 4, Timestamp(1, 2), instr_Set, 0);

    TransactReverser reverser(false);
    forward.parse_into(reverser);
    BinaryData accessors = reverser.accessor_log();
    EXPECT_EQ(parse(std::string(accessors.data(), accessors.size())),
              (std::vector<std::string>{
                  "select_table(1, 0, [])",
                  "set_mixed(3, 4, mixed 0 1, instr 6, 0)",
                  "set_link(2, 4, 1, 0, instr 6, 0)",
                  "erase_rows(4, 1, 5, false)",
                  "select_table(0, 0, [])",
              }));
    // Table 0 is missing here because its only write, the set of a double, left no inverse that
    // would need the selection.
    BinaryData reversed = reverser.reversed_log();
    EXPECT_EQ(parse(std::string(reversed.data(), reversed.size())),
              (std::vector<std::string>{
                  "select_table(1, 0, [])",
                  "set_mixed(3, 4, mixed 0 1, instr 6, 0)",
                  "set_link(2, 4, 1, 0, instr 6, 0)",
                  "erase_rows(4, 1, 5, false)",
              }));
}

// With no instructions there is nothing to select or undo, so not even a selection may be written.
TEST(TransactReverser, AnEmptyLogReversesToAnEmptyLog)
{
    TransactReverser reverser;
    SimpleNoCopyInputStream in(nullptr, 0);
    TransactLogParser parser;
    parser.parse(in, reverser);
    EXPECT_EQ(reverser.reversed_log().size(), 0u);
}

} // namespace
} // namespace tessel
