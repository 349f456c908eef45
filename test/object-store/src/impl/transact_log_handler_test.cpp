/*
 * Tests how transaction logs are validated and observed, and how a SharedGroup moves between
 * versions. The parser tests encode instructions by hand into LogBytes and run the bytes through a
 * TransactLogParser into a validator or an observer. Order matters in those logs: a table is
 * selected before its rows are touched, and its descriptor before its columns. The transaction
 * tests open one database file through two SharedGroups, where one commits and the other advances,
 * begins, commits or rolls back. They then compare the stage, version, recorded changes and
 * context callbacks that result.
 */
#include <impl/transact_log_handler.hpp>

#include <binding_context.hpp>
#include <impl/collection_notifier.hpp>

#include <tessel/descriptor.hpp>
#include <tessel/exceptions.hpp>
#include <tessel/group.hpp>
#include <tessel/group_shared.hpp>
#include <tessel/history.hpp>
#include <tessel/impl/transact_log.hpp>
#include <tessel/table.hpp>

#include <support/temp_dir.hpp>
#include <support/tessel_support.hpp>
#include <support/transact_log_support.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

using namespace tessel;
using namespace tessel::_impl;
using test::RecordingContext;

namespace {

// A transaction log written instruction by instruction into a string.
class LogBytes : public TransactLogStream {
public:
    // encoder is declared before m_buffer, so it receives this object while the buffer is still
    // unconstructed. The buffer is therefore sized and handed over in the constructor body, when
    // both members exist.
    LogBytes()
        : encoder(*this)
    {
        m_buffer.resize(64);
        encoder.set_buffer(m_buffer.data(), m_buffer.data() + m_buffer.size());
    }

    // Copies only the part of the buffer before the encoder's write position, leaving out the
    // unused tail. Building the string from pointer and length keeps zero bytes that are part of
    // the log.
    std::string bytes() const
    {
        return std::string(m_buffer.data(), size_t(encoder.write_position() - m_buffer.data()));
    }

    TransactLogEncoder encoder;

    // Guarantees at least n free bytes and rewrites both pointers, because the caller goes on
    // writing through them after the buffer may have moved.
    void reserve_log_space(size_t n, char*& free_begin, char*& free_end) override
    {
        // The offset is taken before the resize, which can reallocate the storage and leave
        // free_begin dangling.
        size_t used = size_t(free_begin - m_buffer.data());
        // With 60 of 64 bytes used and n = 10, only 4 are free, so the size becomes max(128, 70) =
        // 128. The second operand covers a request larger than doubling would satisfy.
        if (size_t(free_end - free_begin) < n)
            m_buffer.resize(std::max(m_buffer.size() * 2, used + n));
        free_begin = m_buffer.data() + used;
        free_end = m_buffer.data() + m_buffer.size();
    }
    void append_log_bytes(const char* data, size_t size, char*& free_begin, char*& free_end) override
    {
        // Reserving first refreshes free_begin, so the copy goes into the current storage; the
        // advanced pointer then tells the caller where the next byte belongs.
        reserve_log_space(size, free_begin, free_end);
        free_begin = std::copy(data, data + size, free_begin);
    }

private:
    std::vector<char> m_buffer;
};

// Parses the whole log as a single block. A refusal by the validator leaves through parse() as an
// exception, so a normal return means that the log was accepted.
void validate(const std::string& log)
{
    test::BlockStream in({log});
    TransactLogParser parser;
    TransactLogValidator validator;
    parser.parse(in, validator);
}

TEST(TransactLogValidator, RefusesRemovalsAndRenamesOnly)
{
    const size_t path[] = {0};
    using Write = std::function<void(TransactLogEncoder&)>;
    // Every entry is written to a fresh log, so the column cases repeat the table and descriptor
    // selection instead of relying on an earlier entry.
    const std::pair<const char*, Write> refused[] = {
        {"erase table", [](auto& e) { e.erase_group_level_table(0, 2); }},
        {"rename table", [](auto& e) { e.rename_group_level_table(0, "x"); }},
        {"erase column", [&](auto& e) {
             e.select_table(0, 0, path);
             e.select_descriptor(0, path);
             e.erase_column(1);
         }},
        {"erase link column", [&](auto& e) {
             e.select_table(0, 0, path);
             e.select_descriptor(0, path);
             e.erase_link_column(1, 1, 0);
         }},
        {"rename column", [&](auto& e) {
             e.select_table(0, 0, path);
             e.select_descriptor(0, path);
             e.rename_column(1, "y");
         }},
    };
    for (auto& [name, write] : refused) {
        LogBytes log;
        write(log.encoder);
        try {
            validate(log.bytes());
            // Reached only when validate() returned normally. An exception of another type is not
            // caught here and fails the test without naming the case.
            ADD_FAILURE() << name;
        }
        catch (const UnsupportedSchemaChange& e) {
            EXPECT_STREQ(e.what(), "Schema mismatch detected: another process has modified the Tessel file's "
                                   "schema in an incompatible way")
                << name;
        }
    }

    // Additions, index changes and every row change pass.
    LogBytes log;
    auto& e = log.encoder;
    e.insert_group_level_table(1, 1, "class_New");
    e.select_table(1, 0, path);
    e.select_descriptor(0, path);
    e.insert_column(0, type_Int, "n", false);
    e.add_search_index(0);
    e.remove_search_index(0);
    // The row operands follow the running count: 0 rows become 3, the erase of row 2 states 3 and
    // leaves 2, and the clear states 2.
    e.insert_empty_rows(0, 3, 0, false);
    e.set_int(0, 1, 5, Instruction::instr_Set, 0);
    e.erase_rows(2, 1, 3, true);
    e.clear_table(2);
    EXPECT_NO_THROW(validate(log.bytes()));
}

// A damaged log can name any table, column or row: the observer, given the
// group the log starts from, refuses what the group (as the log changes it)
// does not have, at once and without sizing its records by the index.
TEST(TransactLogObserver, IndexesBeyondTheGroupsTablesColumnsAndRowsAreRefused)
{
    Group group;
    // The group ends up with one table of two columns, "v" at 0 and "sub" at 1, and two rows. The
    // limits used by the damaged logs below all follow from these counts.
    group.add_table("t")->add_column(type_Int, "v");
    DescriptorRef sub;
    group.get_table(0)->add_column(type_Table, "sub", false, &sub);
    sub->add_column(type_Int, "x");
    group.get_table(0)->add_empty_row(2);

    const size_t top[] = {0};
    // The largest index is an edge case of its own: adding 1 to it wraps to 0, so a bound computed
    // as index + 1 would look small.
    const size_t huge = size_t(-1);
    using Write = std::function<void(TransactLogEncoder&)>;
    auto select_t = [&](TransactLogEncoder& e) {
        e.select_table(0, 0, top);
    };
    auto select_desc = [&](TransactLogEncoder& e) {
        select_t(e);
        e.select_descriptor(0, top);
    };
    const std::pair<const char*, Write> damaged[] = {
        {"table 2^64-1", [](auto& e) {
             e.select_table(size_t(-1), 0, nullptr);
             e.insert_empty_rows(0, 1, 0, false);
         }},
        {"table 16777200", [](auto& e) { e.select_table(16777200, 0, nullptr); }},
        {"table one past the end", [](auto& e) { e.select_table(1, 0, nullptr); }},
        {"table inserted two past the end", [](auto& e) { e.insert_group_level_table(2, 1, "x"); }},
        {"column 2^64-1 inserted", [&](auto& e) {
             select_desc(e);
             e.insert_column(huge, type_Int, "x", false);
         }},
        {"column inserted two past the end", [&](auto& e) {
             select_desc(e);
             // Index 2 would append to the two existing columns; 3 would leave a gap.
             e.insert_column(3, type_Int, "x", false);
         }},
        {"set on column 2^32", [&](auto& e) {
             select_t(e);
             // Cut to 32 bits, 2^32 becomes 0, which is an existing column. The index has to be
             // compared at full width to be refused.
             e.set_int(size_t(1) << 32, 0, 5, instr_Set, 0);
         }},
        {"set on column one past the end", [&](auto& e) {
             select_t(e);
             e.set_int(2, 0, 5, instr_Set, 0);
         }},
        {"subtable of column 2^64-1", [](auto& e) {
             // A subtable path gives the column first and then the row, so this names an
             // impossible column in a row that exists.
             const size_t cell[] = {size_t(-1), 0};
             e.select_table(0, 1, cell);
         }},
        {"link list of column 2^32", [&](auto& e) {
             select_t(e);
             e.select_link_list(size_t(1) << 32, 0, 0);
         }},
        {"link list into table 7", [&](auto& e) {
             select_t(e);
             // Column 0 and row 0 exist; it is the target table, 7 in a group of one table, that
             // is out of range.
             e.select_link_list(0, 0, 7);
         }},
        {"rows swapped in the wrong order", [&](auto& e) {
             select_t(e);
             // Both rows exist, so only the order is at fault: the lower index has to come first.
             e.swap_rows(1, 0);
         }},
        // Row operands, against the table's rows as the log leaves them.
        {"move-last-over told of 2 rows where 3 are", [&](auto& e) {
             select_t(e);
             // Appending at row 2 raises the count from 2 to 3, so the erase that follows, still
             // stating 2, disagrees with the log's own effect.
             e.insert_empty_rows(2, 1, 2, false);
             e.erase_rows(0, 1, 2, true);
         }},
        {"removal of rows beyond the end", [&](auto& e) {
             select_t(e);
             // The operands agree among themselves, since rows 1 and 2 fit in a table of 3. They
             // are refused because the table really holds 2.
             e.erase_rows(1, 2, 3, false);
         }},
        {"insertion beyond the end", [&](auto& e) {
             select_t(e);
             e.insert_empty_rows(3, 1, 2, false);
         }},
        {"set on row 2", [&](auto& e) {
             select_t(e);
             e.set_int(0, 2, 5, instr_Set, 0);
         }},
        {"row moved from row 2^32", [&](auto& e) {
             select_t(e);
             e.move_row(size_t(1) << 32, 0);
         }},
        {"subtable of row 2", [](auto& e) {
             const size_t cell[] = {1, 2};
             e.select_table(0, 1, cell);
         }},
    };
    // Run with and without tracking, because the operands have to be checked even for tables whose
    // changes nobody asked for.
    for (bool tracked : {true, false}) {
        for (auto& [name, write] : damaged) {
            LogBytes log;
            write(log.encoder);
            TransactionChangeInfo info;
            info.track_all = tracked;
            TransactLogObserver observer(info, &group);
            test::BlockStream in({log.bytes()});
            TransactLogParser parser;
            EXPECT_THROW(parser.parse(in, observer), TransactLogParser::BadTransactLog) << name;
            // The group has one table, so a larger vector would mean that a record was made for a
            // table the log only claimed to have.
            EXPECT_LE(info.tables.size(), 1u) << name;
        }
    }

    // The log's own additions count: a new table and its new columns exist,
    // as does a column appended at the end of a table.
    LogBytes log;
    auto& e = log.encoder;
    e.insert_group_level_table(1, 1, "n");
    e.select_table(1, 0, nullptr);
    const size_t path[] = {1};
    e.select_descriptor(0, path);
    e.insert_column(0, type_Int, "a", false);
    e.insert_column(1, type_Int, "b", false);
    e.insert_empty_rows(0, 1, 0, false);
    e.set_int(1, 0, 3, instr_Set, 0);
    // Returns to table 0 after the work on the new table. Its two columns make index 2 an append,
    // and row 1 set below is its last row.
    select_desc(e);
    e.insert_column(2, type_Int, "w", false);
    select_t(e);
    e.set_int(2, 1, 4, instr_Set, 0);
    TransactionChangeInfo info;
    info.track_all = true;
    TransactLogObserver observer(info, &group);
    test::BlockStream in({log.bytes()});
    TransactLogParser parser;
    EXPECT_NO_THROW(parser.parse(in, observer));
    ASSERT_EQ(info.tables.size(), 2u);
    EXPECT_TRUE(info.tables[0].modifications.contains(1));
    EXPECT_TRUE(info.tables[1].insertions.contains(0));
}

// A list of values is a subtable: its rows are counted apart from its
// table's, also when nothing follows that table (a notifier that follows
// only some lists, say) and the log just passes through it.
TEST(TransactLogObserver, ASubtablesRowsAreItsOwnWhetherOrNotItsTableIsFollowed)
{
    Group group;
    TableRef t = group.add_table("t");
    t->add_column(type_Int, "v");
    DescriptorRef sub;
    t->add_column(type_Table, "values", false, &sub);
    sub->add_column(type_Int, "x");
    t->add_empty_row(2);

    LogBytes log;
    auto& e = log.encoder;
    const size_t cell[] = {1, 1};
    // The path names column 1, row 1 of "t", so the instructions that follow act on that cell's
    // subtable until another selection.
    e.select_table(0, 1, cell);
    // The subtable goes from 0 to 5 rows, then 4 and 3 through the two erases, 0 after the clear,
    // and 3 again. Rows 3 and 4 used on the way do not exist in "t", which has 2, so counting
    // against the parent would refuse this valid log.
    e.insert_empty_rows(0, 5, 0, false);
    e.set_int(0, 4, 7, instr_Set, 5);
    e.swap_rows(0, 4);
    e.move_row(3, 1);
    e.erase_rows(2, 1, 5, false);
    e.erase_rows(0, 1, 4, true);
    e.clear_table(3);
    e.insert_empty_rows(0, 3, 0, false);

    // The tables list is used for both the modification and the move filter. An empty list differs
    // from {false}: the first has no entry for the table, the second has one that declines it.
    struct Follows {
        const char* what;
        bool all;
        std::vector<bool> tables;
    } cases[] = {
        {"every table", true, {}},
        {"the table", false, {true}},
        {"nothing of the table", false, {false}},
        {"no table", false, {}},
    };
    for (const Follows& c : cases) {
        TransactionChangeInfo info;
        info.track_all = c.all;
        info.table_modifications_needed = c.tables;
        info.table_moves_needed = c.tables;
        TransactLogObserver observer(info, &group);
        test::BlockStream in({log.bytes()});
        TransactLogParser parser;
        EXPECT_NO_THROW(parser.parse(in, observer)) << c.what;
        // The table itself only saw its row 1 modified.
        if (!info.tables.empty()) {
            EXPECT_TRUE(info.tables[0].insertions.empty()) << c.what;
            EXPECT_TRUE(info.tables[0].deletions.empty()) << c.what;
        }
    }
}

// Two SharedGroups, each with its own history object, share one file so that a test can commit
// behind the back of sg. Declaration order matters: each member uses those above it, and
// destruction in reverse closes both groups before their histories and the directory go.
class TransactionTest : public ::testing::Test {
protected:
    test::TempDir dir;
    std::string path = dir.path("db");
    std::unique_ptr<Replication> history = make_in_file_history(path);
    // Held by pointer because the notifying functions take the pointer itself and one test resets
    // it in the middle of a move.
    std::unique_ptr<SharedGroup> sg = std::make_unique<SharedGroup>(*history);
    std::unique_ptr<Replication> other_history = make_in_file_history(path);
    SharedGroup other{*other_history};

    uint64_t version() const
    {
        return sg->get_version_of_current_transaction().version;
    }
    // Each call commits one version and adds one row; the first also creates table "t" and its
    // column. Tests count versions and rows on that basis.
    void commit_elsewhere()
    {
        Group& g = other.begin_write();
        TableRef t = g.get_or_add_table("t");
        if (t->get_column_count() == 0)
            t->add_column(type_Int, "v");
        t->add_empty_row();
        other.commit();
    }
};

TEST_F(TransactionTest, MovesKeepTheirStagesAndVersions)
{
    commit_elsewhere();
    sg->begin_read();
    uint64_t first = version();
    commit_elsewhere();
    commit_elsewhere();

    transaction::advance(*sg);
    EXPECT_EQ(sg->get_transact_stage(), SharedGroup::transact_Reading);
    // Two commits were made since the read began, so the version is first + 2 and "t" has 3 rows.
    // The local commit below brings them to first + 3 and 4.
    EXPECT_EQ(version(), first + 2);

    transaction::begin_without_notifications(*sg);
    EXPECT_EQ(sg->get_transact_stage(), SharedGroup::transact_Writing);
    SharedGroupFriend::get_group(*sg).get_table("t")->add_empty_row();
    transaction::commit(*sg);
    EXPECT_EQ(sg->get_transact_stage(), SharedGroup::transact_Reading);
    EXPECT_EQ(version(), first + 3);
    EXPECT_EQ(SharedGroupFriend::get_group(*sg).get_table("t")->size(), 4u);

    transaction::begin_without_notifications(*sg);
    SharedGroupFriend::get_group(*sg).get_table("t")->add_empty_row();
    // The rollback has to drop the fifth row and return to the version committed just before, with
    // the read still open.
    transaction::cancel(*sg, nullptr);
    EXPECT_EQ(sg->get_transact_stage(), SharedGroup::transact_Reading);
    EXPECT_EQ(version(), first + 3);
    EXPECT_EQ(SharedGroupFriend::get_group(*sg).get_table("t")->size(), 4u);
}

TEST_F(TransactionTest, MovesInTheWrongStageOrBackwardsAreRefused)
{
    // Turns the outcome into a comparable number: the kind of the LogicError thrown, or -1 if
    // nothing was thrown.
    auto kind_of = [](const std::function<void()>& fn) {
        try {
            fn();
        }
        catch (const LogicError& e) {
            return int(e.kind());
        }
        return -1;
    };
    // No read has begun on sg yet, so all four moves must be refused.
    EXPECT_EQ(kind_of([&] { transaction::advance(*sg); }), LogicError::wrong_transactional_state);
    EXPECT_EQ(kind_of([&] { transaction::begin_without_notifications(*sg); }),
              LogicError::wrong_transactional_state);
    EXPECT_EQ(kind_of([&] { transaction::commit(*sg); }), LogicError::wrong_transactional_state);
    EXPECT_EQ(kind_of([&] { transaction::cancel(*sg, nullptr); }), LogicError::wrong_transactional_state);

    commit_elsewhere();
    sg->begin_read();
    // Captured before the advance, since afterwards sg reports only the newer version.
    VersionID old = sg->get_version_of_current_transaction();
    commit_elsewhere();
    transaction::advance(*sg);
    EXPECT_EQ(kind_of([&] { transaction::advance(*sg, old); }), LogicError::bad_version_number);
    EXPECT_EQ(sg->get_transact_stage(), SharedGroup::transact_Reading);
}

// Rows added or removed in a batch of none change nothing; a row of a
// group-level table moved by move_row is a move of that row.
TEST_F(TransactionTest, TrackedAdvancesAndRollbacksFollowEmptyBatchesAndRowMoves)
{
    {
        Group& g = other.begin_write();
        TableRef t = g.add_table("t");
        t->add_column(type_Int, "v");
        t->add_empty_row(4);
        for (size_t i = 0; i < 4; ++i)
            t->set_int(0, i, int64_t(i));
        g.add_table("empty")->add_column(type_Int, "v");
        other.commit();
    }
    sg->begin_read();
    Group& g = SharedGroupFriend::get_group(*sg);
    TableRef t = g.get_table("t");
    auto tracked = [] {
        TransactionChangeInfo info;
        info.table_modifications_needed = {true, true};
        info.table_moves_needed = {true, true};
        return info;
    };

    other.begin_write().get_table("t")->add_empty_row(0);
    other.commit();
    TransactionChangeInfo info = tracked();
    transaction::advance_read_tracking(*sg, info);
    // Either outcome is accepted: no record made, or a record without changes.
    EXPECT_TRUE(info.tables.empty() || info.tables[0].empty());

    {
        TableRef w = other.begin_write().get_table("t");
        w->set_int(0, 0, 10);
        // The values 10, 1, 2, 3 become 1, 2, 10, 3. The edit made at row 0 must therefore be
        // reported at row 2, where the row ends up, while the move itself appears as deletion 0,
        // insertion 2 and the pair {0, 2}.
        w->move_row(0, 2);
        other.commit();
    }
    info = tracked();
    transaction::advance_read_tracking(*sg, info);
    ASSERT_GE(info.tables.size(), 1u);
    auto& moved = info.tables[0];
    EXPECT_EQ(moved.moves, (std::vector<CollectionChangeSet::Move>{{0, 2}}));
    EXPECT_TRUE(moved.deletions.contains(0));
    EXPECT_TRUE(moved.insertions.contains(2));
    EXPECT_TRUE(moved.modifications.contains(2));
    EXPECT_FALSE(moved.modifications.contains(0));
    EXPECT_EQ(t->get_int(0, 2), 10);

    // The reverser writes a clear of an empty table back as a zero-row insert.
    transaction::begin_without_notifications(*sg);
    g.get_table("empty")->clear();
    // Turns 1, 2, 10, 3 into 1, 3, 2, 10. Undoing it moves row 1 back to 3, which is why the
    // expected pair is reversed.
    t->move_row(3, 1);
    info = tracked();
    // Built before the rollback, while g still holds the uncommitted writes, because that is the
    // state from which the reversed log starts.
    TransactLogObserver observer(info, &g);
    observer.set_reversing(true);
    sg->rollback_and_continue_as_read(&observer);
    ASSERT_GE(info.tables.size(), 2u);
    EXPECT_TRUE(info.tables[1].empty());
    EXPECT_EQ(info.tables[0].moves, (std::vector<CollectionChangeSet::Move>{{1, 3}}));
    EXPECT_EQ(t->get_int(0, 2), 10);
}

TEST_F(TransactionTest, BindingContextHearsTheMoveInItsOrder)
{
    auto log = std::make_shared<RecordingContext::Log>();
    RecordingContext context(log);
    NotifierPackage package;
    using Calls = std::vector<std::string>;

    commit_elsewhere();
    sg->begin_read();

    // Nothing newer: no change is reported, the delivery brackets still are.
    transaction::advance_with_notifiers(sg, &context, package);
    EXPECT_EQ(log->calls, (Calls{"get_observed_rows", "will_send_notifications", "did_send_notifications"}));

    commit_elsewhere();
    // Cleared before each move so that the comparison sees only the calls of that move.
    log->calls.clear();
    transaction::advance_with_notifiers(sg, &context, package);
    EXPECT_EQ(log->calls, (Calls{"get_observed_rows", "did_change true", "will_send_notifications",
                                 "did_send_notifications"}));

    commit_elsewhere();
    log->calls.clear();
    transaction::begin(sg, &context, package);
    EXPECT_EQ(log->calls, (Calls{"get_observed_rows", "did_change true", "will_send_notifications",
                                 "did_send_notifications"}));
    EXPECT_EQ(sg->get_transact_stage(), SharedGroup::transact_Writing);

    log->calls.clear();
    transaction::cancel(*sg, &context);
    // Nothing was written, so there is no change to report, and here the delivery brackets are
    // absent as well.
    EXPECT_EQ(log->calls, (Calls{"get_observed_rows"}));

    // A context that closes the handle (drops the session) in did_change
    // ends the move there.
    commit_elsewhere();
    log->calls.clear();
    // Installed only for the last move, so the earlier ones run with the handle intact. Resetting
    // sg works from here because the move holds a reference to the same pointer.
    log->hook = [&](const std::string& call) {
        if (call == "did_change true")
            sg.reset();
    };
    transaction::advance_with_notifiers(sg, &context, package);
    EXPECT_FALSE(sg);
    // The missing delivery brackets show that the move stopped once the handle was gone.
    EXPECT_EQ(log->calls, (Calls{"get_observed_rows", "did_change true"}));
}

} // namespace
