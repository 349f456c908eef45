/*
 * Feeds table-layer calls to a Replication and checks the log it writes, mostly through the call
 * strings that parse_log makes of the bytes. LogKeepingReplication::write hands a callback the
 * writer and returns the resulting log, while begin_write and commit let a test do the same in
 * steps. The state shared between calls is the current selection of table, descriptor and link
 * list: a select instruction is logged when a call needs a target that is not current. The tests
 * pin down what makes that selection stale, including new transactions, group-level operations and
 * destroyed accessors, and how the buffer grows, is reused and refuses sizes that overflow.
 */
#include <tessel/replication.hpp>

#include <support/fatal_report.hpp>
#include <support/transact_log_support.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace tessel;
using namespace tessel::_impl;
using tessel::test::hex;
using tessel::test::LogKeepingReplication;
using tessel::test::parse_log;
using tessel::test::spec_token;
using tessel::test::StandInDescriptor;
using tessel::test::StandInLinkView;
using tessel::test::StandInTable;

namespace {

using Calls = std::vector<std::string>;

TEST(Replication, WritesTheExampleLogByteForByte)
{
    StandInTable table(2);
    LogKeepingReplication repl;
    const std::string log = repl.write([&](Replication& r) {
        r.set_int(table, 0, 0, 7);
        r.set_int(table, 0, 1, 7);
    });
    // The first three bytes select table 2. Two five-byte set_int instructions follow, which
    // differ in their fourth byte, the row; the second needs no new selection because the table is
    // still current.
    EXPECT_EQ(hex(log), "05 00 02 06 00 00 00 07 06 00 00 01 07");
}

// Group-level tables 2, 3 and 5; a subtable two levels below table 2 (in
// column 3, row 4, then column 5, row 6); descriptors of table 2 (its root
// and the subdescriptor of column 3, then column 1) and of table 5; two link
// lists of table 2, column 5, rows 6 and 7, into table 3.
struct Scene {
    StandInTable t2{2, 10};
    StandInTable t3{3};
    StandInTable t5{5};
    StandInTable sub{{6, 5, 4, 3, 2}};
    StandInDescriptor desc2{t2, spec_token(0)};
    // A descriptor's path is already top level first, unlike the subtable's above, and is logged
    // in this order as [3 1]. Its own spec token tells it apart from desc2, which shares the
    // table.
    StandInDescriptor subdesc2{t2, spec_token(1), {3, 1}};
    StandInDescriptor desc5{t5, spec_token(2)};
    // The last argument is the list's size, which link_list_clear logs: 5 for this list and 2 for
    // the next. They differ in row, so switching between them needs a new selection.
    StandInLinkView list{t2, 5, 6, t3, 5};
    StandInLinkView list2{t2, 5, 7, t3, 2};
};

// One scenario: the calls to make and the complete decoded log they must give, so a superfluous
// selection fails the case just as a missing one does.
struct SelectionCase {
    const char* name;
    std::function<void(Replication&, Scene&)> changes;
    Calls calls;
};

TEST(Replication, SelectsOnlyWhenTheTargetChanges)
{
    const SelectionCase cases[] = {
        {"a run of changes to one table selects it once",
         [](Replication& r, Scene& s) {
             // Three kinds of table instruction share one selection, since none of them changes
             // which table is current.
             r.set_int(s.t2, 0, 0, 1);
             r.insert_empty_rows(s.t2, 10, 1, 10);
             r.optimize_table(s.t2);
         },
         {"select_table(2, 0, [])", "set_int(0, 0, 1, instr 6, 0)", "insert_empty_rows(10, 1, 10, false)",
          "optimize_table()"}},
        {"another table in between, and back again",
         [](Replication& r, Scene& s) {
             // Only the latest table is remembered. Returning to table 2 after table 5 therefore
             // costs another selection, although table 2 was selected before.
             r.clear_table(s.t2, 1);
             r.clear_table(s.t5, 2);
             r.clear_table(s.t2, 3);
         },
         {"select_table(2, 0, [])", "clear_table(1)", "select_table(5, 0, [])", "clear_table(2)",
          "select_table(2, 0, [])", "clear_table(3)"}},
        {"group-level table operations forget the table",
         [](Replication& r, Scene& s) {
             // Inserting, renaming or erasing table 7 leaves table 2 at its index, yet the table
             // is selected again after each of them: the selection is dropped without looking at
             // which table was touched.
             r.clear_table(s.t2, 1);
             r.insert_table(7, 7, "n");
             r.clear_table(s.t2, 2);
             r.rename_table(7, "m");
             r.clear_table(s.t2, 3);
             r.erase_table(7, 8);
             r.clear_table(s.t2, 4);
         },
         {"select_table(2, 0, [])", "clear_table(1)", "insert_table(7, 7, \"n\")", "select_table(2, 0, [])",
          "clear_table(2)", "rename_table(7, \"m\")", "select_table(2, 0, [])", "clear_table(3)",
          "erase_table(7, 8)", "select_table(2, 0, [])", "clear_table(4)"}},
        {"group-level table operations forget the descriptor and the link list",
         [](Replication& r, Scene& s) {
             // The descriptor and the link list depend on the selected table, so after erase_table
             // both levels are written again, the table first.
             r.add_search_index(s.desc2, 1);
             r.erase_table(7, 8);
             r.add_search_index(s.desc2, 1);
             r.link_list_clear(s.list);
             r.erase_table(7, 8);
             r.link_list_clear(s.list);
         },
         {"select_table(2, 0, [])", "select_descriptor(0, [])", "add_search_index(1)", "erase_table(7, 8)",
          "select_table(2, 0, [])", "select_descriptor(0, [])", "add_search_index(1)",
          "select_link_list(5, 6, 3)", "link_list_clear(5)", "erase_table(7, 8)", "select_table(2, 0, [])",
          "select_link_list(5, 6, 3)", "link_list_clear(5)"}},
        {"a table instruction forgets the descriptor but keeps the table",
         [](Replication& r, Scene& s) {
             r.add_search_index(s.desc2, 1);
             r.add_search_index(s.desc2, 2);
             // set_link_type acts on the table itself. The later descriptor call thus repeats
             // select_descriptor but not select_table.
             r.set_link_type(s.t2, 4, link_Weak);
             r.remove_search_index(s.desc2, 1);
         },
         {"select_table(2, 0, [])", "select_descriptor(0, [])", "add_search_index(1)", "add_search_index(2)",
          "set_link_type(4, link type 1)", "select_descriptor(0, [])", "remove_search_index(1)"}},
        {"a table instruction forgets the link list but keeps the table",
         [](Replication& r, Scene& s) {
             r.link_list_swap(s.list, 0, 1);
             r.link_list_swap(s.list, 1, 2);
             // The row change ends the link list's selection in the same way, so the third swap
             // selects the list again within the table that is still current.
             r.set_int(s.t2, 0, 0, 1);
             r.link_list_swap(s.list, 2, 3);
         },
         {"select_table(2, 0, [])", "select_link_list(5, 6, 3)", "link_list_swap(0, 1)", "link_list_swap(1, 2)",
          "set_int(0, 0, 1, instr 6, 0)", "select_link_list(5, 6, 3)", "link_list_swap(2, 3)"}},
        {"link lists and descriptors of one table forget each other",
         [](Replication& r, Scene& s) {
             // At most one of descriptor and link list is current. Alternating between them
             // repeats the inner selection at every switch while table 2 stays selected from start
             // to end.
             r.add_search_index(s.desc2, 1);
             r.link_list_clear(s.list);
             r.add_search_index(s.desc2, 1);
             r.link_list_clear(s.list);
             r.link_list_clear(s.list2);
             r.link_list_clear(s.list);
         },
         {"select_table(2, 0, [])", "select_descriptor(0, [])", "add_search_index(1)",
          "select_link_list(5, 6, 3)", "link_list_clear(5)", "select_descriptor(0, [])", "add_search_index(1)",
          "select_link_list(5, 6, 3)", "link_list_clear(5)", "select_link_list(5, 7, 3)", "link_list_clear(2)",
          "select_link_list(5, 6, 3)", "link_list_clear(5)"}},
        {"a descriptor or link list of another table selects that table first",
         [](Replication& r, Scene& s) {
             r.clear_table(s.t5, 0);
             // The current table is compared before the descriptor: table 5 is selected, so desc2
             // needs table 2 first, and desc5 then needs table 5 again.
             r.add_search_index(s.desc2, 1);
             r.add_search_index(s.desc5, 1);
             r.link_list_clear(s.list);
         },
         {"select_table(5, 0, [])", "clear_table(0)", "select_table(2, 0, [])", "select_descriptor(0, [])",
          "add_search_index(1)", "select_table(5, 0, [])", "select_descriptor(0, [])", "add_search_index(1)",
          "select_table(2, 0, [])", "select_link_list(5, 6, 3)", "link_list_clear(5)"}},
        {"paths go top level first",
         [](Replication& r, Scene& s) {
             r.set_int(s.sub, 0, 1, 2);
             // The subtable and t2 share the group-level index 2 but are different targets, so t2
             // is selected afresh with no path. Moving from subdesc2 to desc2 then changes the
             // descriptor alone.
             r.add_search_index(s.subdesc2, 0);
             r.add_search_index(s.desc2, 0);
         },
         {"select_table(2, 2, [3 4 5 6])", "set_int(0, 1, 2, instr 6, 0)", "select_table(2, 0, [])",
          "select_descriptor(2, [3 1])", "add_search_index(0)", "select_descriptor(0, [])", "add_search_index(0)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case gets a new scene and a new writer, so no selection carries over from the case
        // before.
        Scene scene;
        LogKeepingReplication repl;
        EXPECT_EQ(parse_log(repl.write([&](Replication& r) { c.changes(r, scene); })), c.calls);
    }
}

TEST(Replication, EveryTransactionStartForgetsTheSelection)
{
    Scene s;
    LogKeepingReplication repl;
    repl.write([&](Replication& r) {
        r.add_search_index(s.desc2, 1);
        // The first transaction ends with this list selected. The next one starts with the very
        // same list and must still log both selections, because a log has to be readable without
        // the one before it.
        r.link_list_clear(s.list);
    });
    EXPECT_EQ(parse_log(repl.write([&](Replication& r) { r.link_list_clear(s.list); })),
              (Calls{"select_table(2, 0, [])", "select_link_list(5, 6, 3)", "link_list_clear(5)"}));
    EXPECT_EQ(parse_log(repl.write([&](Replication& r) { r.add_search_index(s.desc2, 1); })),
              (Calls{"select_table(2, 0, [])", "select_descriptor(0, [])", "add_search_index(1)"}));

    // A read transaction in between, as a session forgets after each start.
    repl.begin_write();
    repl.clear_table(s.t2, 0);
    repl.start_transaction(Replication::trans_Read, 1);
    // The read transaction leaves the log's contents in place, so the commit below returns both
    // clears. It is this reset that makes the second clear select table 2 again.
    repl.reset_selection_caches();
    repl.clear_table(s.t2, 0);
    EXPECT_EQ(parse_log(repl.commit()),
              (Calls{"select_table(2, 0, [])", "clear_table(0)", "select_table(2, 0, [])", "clear_table(0)"}));
}

// Paths deeper than the writer's first buffer, which it doubles.
TEST(Replication, DeepPathsAreWrittenTopLevelFirst)
{
    // Built by inserting in front, so the deepest level comes first and the row precedes its
    // column. After two levels it holds 1001, 1, 1000, 0, while the expected text reads 0 1000 1
    // 1001.
    std::vector<size_t> outward;
    std::string expected_path;
    for (size_t level = 0; level < 100; ++level) {
        outward.insert(outward.begin(), {1000 + level, level});
        expected_path += (level ? " " : "") + std::to_string(level) + " " + std::to_string(1000 + level);
    }
    // The group-level index closes the list, as in Scene::sub; with 100 levels the path itself has
    // 200 numbers.
    outward.push_back(4);
    StandInTable deep(outward);

    StandInTable table(4);
    std::vector<size_t> columns;
    std::string expected_columns;
    for (size_t level = 0; level < 50; ++level) {
        columns.push_back(level * 3);
        expected_columns += (level ? " " : "") + std::to_string(level * 3);
    }
    StandInDescriptor desc(table, spec_token(5), columns);

    LogKeepingReplication repl;
    const std::string log = repl.write([&](Replication& r) {
        // The deep subtable also lies in group-level table 4, so the descriptor call that follows
        // has to select that table again, this time with an empty path.
        r.optimize_table(deep);
        r.remove_search_index(desc, 0);
    });
    EXPECT_EQ(parse_log(log), (Calls{"select_table(4, 100, [" + expected_path + "])", "optimize_table()",
                                     "select_table(4, 0, [])", "select_descriptor(50, [" + expected_columns + "])",
                                     "remove_search_index(0)"}));
}

// Records what the commit steps hand to the history: the version that prepare_changeset is given
// and how often finalize_changeset runs.
class CountingReplication : public LogKeepingReplication {
public:
    std::vector<version_type> versions;
    int finalized = 0;

protected:
    version_type prepare_changeset(const char* data, size_t size, version_type current) override
    {
        versions.push_back(current);
        // The added 10 makes the result recognisable, so the test can tell that prepare_commit
        // returns the history's answer and not a version it worked out itself.
        return LogKeepingReplication::prepare_changeset(data, size, current) + 10;
    }
    void finalize_changeset() noexcept override
    {
        ++finalized;
    }
};

TEST(Replication, CommitHandsTheLogToTheHistory)
{
    CountingReplication repl;
    EXPECT_EQ(repl.database_path(), "test.tessel");
    EXPECT_FALSE(repl.is_sync_agent());
    StandInTable table(0);
    // Started by hand at version 41 so that the numbers can be followed: prepare_changeset
    // receives 41, the base class answers 42 and the override makes it 52.
    repl.start_transaction(Replication::trans_Write, 41);
    repl.reset_selection_caches();
    repl.optimize_table(table);
    EXPECT_EQ(repl.prepare_commit(41), 52u);
    repl.finalize_commit();
    EXPECT_EQ(repl.versions, std::vector<Replication::version_type>{41});
    EXPECT_EQ(repl.finalized, 1);
    EXPECT_EQ(hex(repl.committed_log), "05 00 00 13");
}

// The log of a transaction is emptied when the next write starts, in the same
// buffer; growing keeps everything written so far.
TEST(Replication, LogBufferIsReusedAndNeverShrunk)
{
    StandInTable table(1);
    LogKeepingReplication repl;
    const std::string big(100000, 'b');
    std::string log = repl.write([&](Replication& r) {
        // The 3000 instructions outgrow small buffers step by step, and the 100000-byte string
        // then needs a large jump. The factor lets the integers reach 2999008997, so their encoded
        // lengths vary.
        for (int64_t i = 0; i < 3000; ++i)
            r.set_int(table, 0, size_t(i), i * 1000003);
        r.set_string(table, 1, 0, big);
    });
    Calls expected{"select_table(1, 0, [])"};
    for (int64_t i = 0; i < 3000; ++i)
        expected.push_back("set_int(0, " + std::to_string(i) + ", " + std::to_string(i * 1000003) + ", instr 6, 0)");
    expected.push_back("set_string(1, 0, \"" + big + "\", instr 6, 0)");
    EXPECT_EQ(parse_log(log), expected);
    // Kept to compare addresses: the short log that follows must land in the same grown buffer and
    // not in a new, smaller one.
    const char* buffer = repl.committed_buffer;

    log = repl.write([&](Replication& r) { r.set_int(table, 0, 0, 1); });
    EXPECT_EQ(hex(log), "05 00 01 06 00 00 00 01");
    EXPECT_EQ(repl.committed_buffer, buffer);

    // A read transaction leaves the log alone.
    repl.start_transaction(Replication::trans_Read, repl.version);
    // The commit after a read transaction still returns the previous write's bytes, since starting
    // a read does not empty the log.
    EXPECT_EQ(hex(repl.commit()), "05 00 01 06 00 00 00 01");

    // An empty write transaction has an empty log.
    EXPECT_EQ(repl.write([](Replication&) {}), "");
}

// Bytes made elsewhere (a history's own records) go into the same log.
class AppendingReplication : public LogKeepingReplication {
public:
    // Writes raw bytes past the encoder, so the position is taken from the encoder before and
    // given back after.
    void append(const std::string& bytes)
    {
        char* free_begin = get_encoder().write_position();
        char* free_end = free_begin; // no room known: the stream must make it
        static_cast<_impl::TransactLogStream&>(*this).append_log_bytes(bytes.data(), bytes.size(), free_begin,
                                                                       free_end);
        // The stream moves both pointers, possibly into a new buffer. Without handing them back
        // the encoder would go on at the old position and overwrite the appended bytes.
        get_encoder().set_buffer(free_begin, free_end);
    }
};

TEST(Replication, AppendedBytesJoinTheLog)
{
    StandInTable table(1);
    AppendingReplication repl;
    repl.begin_write();
    repl.clear_table(table, 3);
    const std::string text(5000, 't');
    // 88 27 is the length 5000, low seven bits first: 0x88 gives 8 with a continuation bit, and
    // 0x27 gives 39 * 128 = 4992.
    repl.append("\x03\x02" + tessel::test::unhex("88 27") + text); // rename_table(2, text)
    // No new selection is expected here: the rename arrived as bare bytes and not through
    // rename_table, so table 1 is still current.
    repl.clear_table(table, 4);
    EXPECT_EQ(parse_log(repl.commit()),
              (Calls{"select_table(1, 0, [])", "clear_table(3)", "rename_table(2, \"" + text + "\")",
                     "clear_table(4)"}));
}

// A log that would outgrow any buffer fails before anything of the failing
// instruction is written, and the log stays usable.
TEST(Replication, BufferSizeOverflowLeavesTheLogAsItWas)
{
    StandInTable table(1);
    LogKeepingReplication repl;
    repl.begin_write();
    repl.rename_table(0, std::string(100, 'n'));
    repl.clear_table(table, 0);
    // Used here to read the log; the same transaction goes on being written to afterwards. The
    // 100-character name has already brought the log above 100 bytes.
    const std::string before = repl.commit();
    const size_t max = std::numeric_limits<size_t>::max();
    // The instruction's own size, and the log's size with it, would overflow.
    for (size_t size : {max, max - 5, max - 60}) {
        SCOPED_TRACE(size);
        try {
            repl.set_binary(table, 0, 0, BinaryData("x", size));
            FAIL() << "no exception";
        }
        catch (const util::BufferSizeOverflow& e) {
            EXPECT_STREQ(e.what(), "Buffer size overflow");
        }
        EXPECT_THROW(repl.set_string(table, 0, 0, StringData("x", size)), util::BufferSizeOverflow);
        EXPECT_THROW(repl.set_mixed(table, 0, 0, Mixed(BinaryData("x", size))), util::BufferSizeOverflow);
        EXPECT_EQ(repl.commit(), before);
    }
    // A group-level operation forgets the selection even when it fails.
    EXPECT_THROW(repl.insert_table(0, 0, StringData("x", max - 60)), util::BufferSizeOverflow);
    EXPECT_EQ(repl.commit(), before);
    // The failed insert left no bytes but did clear the selection, which is why the expected calls
    // select table 1 a second time.
    repl.clear_table(table, 1);
    EXPECT_EQ(parse_log(repl.commit()),
              (Calls{"rename_table(0, \"" + std::string(100, 'n') + "\")", "select_table(1, 0, [])", "clear_table(0)",
                     "select_table(1, 0, [])", "clear_table(1)"}));
}

// Accessors tell the writer when they go, so that another accessor at the
// same address is selected afresh.
TEST(Replication, DestroyedTableIsForgotten)
{
    LogKeepingReplication repl;
    // An optional constructs its value in its own storage, so the second emplace puts a different
    // table at the same address.
    std::optional<StandInTable> table;
    table.emplace(2);
    table->watched_by(repl);
    const void* address = &*table;
    repl.begin_write();
    repl.clear_table(*table, 0);
    // If the writer kept the old address as its current table, the next clear would be logged
    // without a selection and would apply to table 2 instead of table 5.
    table.reset();
    table.emplace(5);
    table->watched_by(repl);
    // Without equal addresses the rest would pass even if nothing were forgotten, so the test
    // stops here.
    ASSERT_EQ(&*table, address);
    repl.clear_table(*table, 1);
    // Another table going changes nothing.
    {
        // Table 7 was never selected, so its end must leave table 5 current; the last clear is
        // expected without a selection.
        StandInTable gone(7);
        gone.watched_by(repl);
    }
    repl.clear_table(*table, 2);
    EXPECT_EQ(parse_log(repl.commit()), (Calls{"select_table(2, 0, [])", "clear_table(0)", "select_table(5, 0, [])",
                                               "clear_table(1)", "clear_table(2)"}));
}

TEST(Replication, DestroyedSpecIsForgotten)
{
    LogKeepingReplication repl;
    StandInTable table(2);
    std::optional<StandInDescriptor> desc;
    desc.emplace(table, spec_token(3));
    desc->watched_by(repl);
    repl.begin_write();
    repl.add_search_index(*desc, 0);
    desc.reset();
    // The new descriptor has the same token 3 but another path. Had the token stayed current, no
    // select_descriptor(1, [7]) would be logged and the index would go to the root. Table 2 stays
    // selected throughout.
    desc.emplace(table, spec_token(3), std::vector<size_t>{7});
    desc->watched_by(repl);
    repl.add_search_index(*desc, 0);
    {
        // Token 4 is not the current one, so its end must not cost the next call a new selection.
        StandInDescriptor gone(table, spec_token(4));
        gone.watched_by(repl);
    }
    repl.add_search_index(*desc, 1);
    EXPECT_EQ(parse_log(repl.commit()),
              (Calls{"select_table(2, 0, [])", "select_descriptor(0, [])", "add_search_index(0)",
                     "select_descriptor(1, [7])", "add_search_index(0)", "add_search_index(1)"}));
}

// A link list may be destroyed on any thread; the current one is forgotten
// only if it is still the one destroyed.
TEST(Replication, DestroyedLinkListIsForgottenFromAnyThread)
{
    LogKeepingReplication repl;
    StandInTable origin(2);
    StandInTable target(3);
    std::optional<StandInLinkView> list;
    list.emplace(origin, 5, 6, target, 4);
    list->watched_by(repl);
    repl.begin_write();
    repl.link_list_clear(*list);
    // Joining at once means the destruction comes from another thread but does not run beside the
    // next call, which keeps the expected log fixed.
    std::thread([&] { list.reset(); }).join();
    // Row 9 now sits where the list for row 6 was, so the log shows whether the old list was
    // forgotten.
    list.emplace(origin, 5, 9, target, 1);
    list->watched_by(repl);
    repl.link_list_clear(*list);
    std::optional<StandInLinkView> other;
    other.emplace(origin, 5, 1, target, 0);
    other->watched_by(repl);
    // This list was never selected. Forgetting the current one here would add a selection before
    // the final clear.
    std::thread([&] { other.reset(); }).join();
    repl.link_list_clear(*list);
    EXPECT_EQ(parse_log(repl.commit()), (Calls{"select_table(2, 0, [])", "select_link_list(5, 6, 3)",
                                               "link_list_clear(4)", "select_link_list(5, 9, 3)",
                                               "link_list_clear(1)", "link_list_clear(1)"}));
}

// Misuse by the table layer is a failed check, not a log.
TEST(Replication, MisuseFailsTheChecks)
{
    // Pairs a call that breaks a precondition with the text of the check that must stop it. The
    // null timestamps are caught by a check that names m_is_null, not an argument of the call.
    struct {
        std::function<void(Replication&, Scene&)> call;
        const char* text;
    } cases[] = {
        {[](Replication& r, Scene& s) { r.set_bool(s.t2, 0, 0, true, instr_SetUnique); },
         "Assertion failed: variant == instr_Set || variant == instr_SetDefault"},
        {[](Replication& r, Scene& s) { r.set_int(s.t2, 0, 0, 1, instr_AddInt); },
         "Assertion failed: variant == instr_Set || variant == instr_SetDefault || variant == instr_SetUnique"},
        {[](Replication& r, Scene& s) { r.swap_rows(s.t2, 2, 2); }, "Assertion failed: row_ndx_1 < row_ndx_2"},
        {[](Replication& r, Scene& s) { r.move_row(s.t2, 3, 3); }, "Assertion failed: from_ndx != to_ndx"},
        {[](Replication& r, Scene& s) { r.link_list_move(s.list, 1, 1); },
         "Assertion failed: from_link_ndx != to_link_ndx"},
        {[](Replication& r, Scene& s) { r.set_timestamp(s.t2, 0, 0, Timestamp()); }, "Assertion failed: !m_is_null"},
        {[](Replication& r, Scene& s) { r.set_mixed(s.t2, 0, 0, Mixed(Timestamp())); },
         "Assertion failed: !m_is_null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // A failed check aborts the process, so the call runs in a child, and the scene and the
        // writer are built there too. The parent looks at how the child ended and at its report.
        auto outcome = tessel::test::run_in_child([&] {
            Scene scene;
            LogKeepingReplication repl;
            repl.begin_write();
            c.call(repl, scene);
        });
        EXPECT_TRUE(outcome.aborted);
        EXPECT_NE(tessel::test::report_head(outcome.stderr_text).find(c.text), std::string::npos)
            << outcome.stderr_text;
    }
}

} // namespace
