// Continuous transactions: a session keeps its accessors while it advances,
// promotes, commits and goes on reading, or rolls back and goes on reading.
#include <tessel/group_shared.hpp>

#include <tessel/exceptions.hpp>
#include <tessel/group.hpp>
#include <tessel/history.hpp>
#include <tessel/impl/history.hpp>
#include <tessel/link_view.hpp>
#include <tessel/row.hpp>
#include <tessel/table.hpp>
#include <tessel/table_view.hpp>

#include <gtest/gtest.h>

#include "support/session_support.hpp"
#include "support/temp_dir.hpp"
#include "support/transact_log_support.hpp"

#include <string>
#include <utility>
#include <vector>

namespace tessel {
namespace {

using test::TempDir;

#define EXPECT_THROW_LOGIC_ERROR(expr, expected_kind)                                                              \
    do {                                                                                                           \
        try {                                                                                                      \
            expr;                                                                                                  \
            ADD_FAILURE() << #expr << " did not throw";                                                            \
        }                                                                                                          \
        catch (const LogicError& e) {                                                                              \
            EXPECT_EQ(e.kind(), expected_kind) << #expr;                                                           \
        }                                                                                                          \
    } while (false)

// The in-file history, seen through a history that records which logs the
// session fetches and can hand out a damaged log for one version.
class WatchedHistory : public InTesselHistoryImpl {
public:
    explicit WatchedHistory(const std::string& path)
        : InTesselHistoryImpl(path)
    {
        m_watch.m_real = InTesselHistoryImpl::get_history();
    }
    _impl::History* get_history() override
    {
        return &m_watch;
    }
    // The session tells the history it sees whether it is up to date.
    version_type prepare_changeset(const char* data, size_t size, version_type current_version) override
    {
        m_watch.m_real->m_updated = m_watch.m_updated;
        version_type v = InTesselHistoryImpl::prepare_changeset(data, size, current_version);
        m_watch.m_updated = m_watch.m_real->m_updated;
        return v;
    }

    struct Watch : _impl::History {
        _impl::History* m_real = nullptr;
        mutable std::vector<std::pair<uint64_t, uint64_t>> m_fetches;
        // The log that produced this version reads as garbage; 0: none.
        uint64_t m_damaged_version = 0;

        void attach_changesets(ref_type ref, version_type version) override
        {
            m_real->attach_changesets(ref, version);
        }
        void refresh_from_group(version_type version) override
        {
            m_real->refresh_from_group(version);
        }
        void get_changesets(version_type begin, version_type end, _impl::BinaryIterator* out) const noexcept override
        {
            m_fetches.emplace_back(begin, end);
            m_real->get_changesets(begin, end, out);
            static const char garbage[] = {char(0x7F), char(0x7F)};
            if (m_damaged_version > begin && m_damaged_version <= end)
                out[m_damaged_version - begin - 1] = _impl::BinaryIterator(BinaryData(garbage, 2));
        }
        void discard_up_to(version_type version) override
        {
            m_real->discard_up_to(version);
        }
        BinaryData uncommitted_log() const noexcept override
        {
            return m_real->uncommitted_log();
        }
    };
    Watch m_watch;
};

// Records the integer writes an observer is told, and the parse ends.
struct IntObserver : _impl::NullInstructionObserver {
    std::vector<int64_t> values;
    int completes = 0;
    bool set_int(size_t, size_t, int64_t value, _impl::Instruction, size_t)
    {
        values.push_back(value);
        return true;
    }
    void parse_complete()
    {
        ++completes;
    }
};

class ContinuousTransactionTest : public ::testing::Test {
protected:
    TempDir dir;
    std::string path = dir.path("db");
    WatchedHistory repl_a{path};
    WatchedHistory repl_b{path};
    SharedGroup a{repl_a};
    SharedGroup b{repl_b};

    // Table "t" with an integer column and rows 0..n-1 holding 100 + row.
    void make_rows(size_t n)
    {
        Group& g = a.begin_write();
        TableRef t = g.add_table("t");
        t->add_column(type_Int, "v");
        t->add_empty_row(n);
        for (size_t i = 0; i < n; ++i)
            t->set_int(0, i, int64_t(100 + i));
        a.commit();
    }
    Group& read_b()
    {
        return const_cast<Group&>(b.begin_read());
    }
    // A fresh look at b's version, in a session of its own.
    template <class F>
    void fresh(F&& check)
    {
        InTesselHistoryImpl repl(path);
        SharedGroup c(repl);
        check(const_cast<Group&>(c.begin_read(b.current_version_id())));
    }
    // Whether every version entry of the lock file is free or unread.
    bool no_read_locks()
    {
        test::RawFile lock(path + ".lock");
        uint32_t capacity = lock.get<uint32_t>(test::lock_file::capacity);
        for (uint32_t i = 0; i < capacity; ++i) {
            uint32_t count = lock.get<uint32_t>(test::lock_file::entry(i) + 24);
            if (count != 0 && (count & 1) == 0)
                return false;
        }
        return true;
    }
};

TEST_F(ContinuousTransactionTest, TableInsertedBeforeALiveTableRenumbersIt)
{
    make_rows(3);
    Group& g = read_b();
    TableRef t = g.get_table("t");
    Row row(t.get(), 2);
    {
        Group& w = a.begin_write();
        w.insert_table(0, "first");
        w.get_table("t")->set_int(0, 2, 7);
        a.commit();
    }
    b.advance_read_transaction();
    ASSERT_TRUE(t->is_attached());
    EXPECT_EQ(t->get_index_in_group(), 1u);
    EXPECT_EQ(g.get_table_name(0), "first");
    EXPECT_EQ(g.get_table(1), t);
    EXPECT_EQ(t->get_int(0, row.get_index()), 7);
    EXPECT_EQ(g.get_table(0)->get_column_count(), 0u);
}

TEST_F(ContinuousTransactionTest, OrderedRemovalsMoveRowAccessorsDownAndDetachRemovedRows)
{
    make_rows(10);
    Group& g = read_b();
    TableRef t = g.get_table("t");
    Row seven(t.get(), 7);
    Row four(t.get(), 4);
    {
        TableRef w = a.begin_write().get_table("t");
        w->remove(3);
        w->remove(3);
        w->remove(3);
        a.commit();
    }
    b.advance_read_transaction();
    ASSERT_TRUE(seven.is_attached());
    EXPECT_EQ(seven.get_index(), 4u);
    EXPECT_EQ(t->get_int(0, seven.get_index()), 107);
    EXPECT_FALSE(four.is_attached());
}

TEST_F(ContinuousTransactionTest, LinkColumnInsertedElsewhereShiftsTheTargetsBacklinkSlots)
{
    {
        Group& w = a.begin_write();
        TableRef origin = w.add_table("origin");
        TableRef target = w.add_table("target");
        target->add_column(type_Int, "v");
        target->add_empty_row(2);
        target->set_int(0, 1, 5);
        origin->add_column(type_Int, "v");
        origin->add_empty_row();
        a.commit();
    }
    Group& g = read_b();
    TableRef target = g.get_table("target");
    EXPECT_EQ(target->get_int(0, 1), 5);
    {
        Group& w = a.begin_write();
        TableRef origin = w.get_table("origin");
        origin->add_column_link(type_Link, "l", *w.get_table("target"));
        origin->set_link(1, 0, 1);
        a.commit();
    }
    b.advance_read_transaction();
    EXPECT_EQ(target->get_backlink_count(1, *g.get_table("origin"), 1), 1u);
    EXPECT_EQ(target->get_int(0, 1), 5);
    EXPECT_EQ(g.get_table("origin")->get_link(1, 0), 1u);
}

TEST_F(ContinuousTransactionTest, ObserverHearsEveryLogInVersionOrderFetchedInBatchesOfEight)
{
    make_rows(1);
    read_b();
    uint64_t start = b.current_version_id().version;
    for (int i = 1; i <= 20; ++i) {
        a.begin_write().get_table("t")->set_int(0, 0, i);
        a.commit();
    }
    repl_b.m_watch.m_fetches.clear();
    IntObserver observer;
    b.advance_read_transaction(&observer);
    std::vector<int64_t> expected;
    for (int i = 1; i <= 20; ++i)
        expected.push_back(i);
    EXPECT_EQ(observer.values, expected);
    EXPECT_EQ(observer.completes, 1);
    // Once for the observer, once for the accessors.
    std::vector<std::pair<uint64_t, uint64_t>> batches = {
        {start, start + 8}, {start + 8, start + 16}, {start + 16, start + 20}};
    std::vector<std::pair<uint64_t, uint64_t>> both = batches;
    both.insert(both.end(), batches.begin(), batches.end());
    EXPECT_EQ(repl_b.m_watch.m_fetches, both);
    EXPECT_EQ(b.current_version_id().version, start + 20);
}

TEST_F(ContinuousTransactionTest, AdvancingToTheVersionReadTouchesNothing)
{
    make_rows(1);
    Group& g = read_b();
    int schema_changes = 0;
    g.set_schema_change_notification_handler([&] { ++schema_changes; });
    VersionID before = b.current_version_id();
    repl_b.m_watch.m_fetches.clear();
    IntObserver observer;
    b.advance_read_transaction(&observer, before);
    b.advance_read_transaction(&observer);
    EXPECT_TRUE(observer.values.empty());
    EXPECT_EQ(observer.completes, 0);
    EXPECT_TRUE(repl_b.m_watch.m_fetches.empty());
    EXPECT_EQ(schema_changes, 0);
    EXPECT_EQ(b.current_version_id(), before);
}

TEST_F(ContinuousTransactionTest, SchemaChangeHandlerRunsOncePerAdvance)
{
    make_rows(1);
    Group& g = read_b();
    int schema_changes = 0;
    g.set_schema_change_notification_handler([&] { ++schema_changes; });
    for (int i = 0; i < 3; ++i) {
        Group& w = a.begin_write();
        w.get_table("t")->add_column(type_Int, "c" + std::to_string(i));
        w.rename_table("t", "t" + std::to_string(i));
        w.rename_table("t" + std::to_string(i), "t");
        a.commit();
    }
    b.advance_read_transaction();
    EXPECT_EQ(schema_changes, 1);
    a.begin_write().get_table("t")->set_int(0, 0, 1);
    a.commit();
    b.advance_read_transaction();
    EXPECT_EQ(schema_changes, 1);
}

TEST_F(ContinuousTransactionTest, RefusalsComeInTheirOrder)
{
    make_rows(1);
    // Stage first, whatever else is wrong.
    EXPECT_THROW_LOGIC_ERROR(b.advance_read_transaction(VersionID(0, 0)), LogicError::wrong_transactional_state);
    EXPECT_THROW_LOGIC_ERROR(b.promote_read_to_write(), LogicError::wrong_transactional_state);
    EXPECT_THROW_LOGIC_ERROR(b.commit_keep_reading(), LogicError::wrong_transactional_state);
    EXPECT_THROW_LOGIC_ERROR(b.rollback_and_continue_as_read(), LogicError::wrong_transactional_state);
    b.begin_write();
    EXPECT_THROW_LOGIC_ERROR(b.advance_read_transaction(), LogicError::wrong_transactional_state);
    EXPECT_THROW_LOGIC_ERROR(b.promote_read_to_write(), LogicError::wrong_transactional_state);
    b.rollback();
    read_b();
    EXPECT_THROW_LOGIC_ERROR(b.commit_keep_reading(), LogicError::wrong_transactional_state);
    EXPECT_THROW_LOGIC_ERROR(b.rollback_and_continue_as_read(), LogicError::wrong_transactional_state);
    // Then the version, then the history.
    VersionID older(b.current_version_id().version - 1, 0);
    EXPECT_THROW_LOGIC_ERROR(b.advance_read_transaction(older), LogicError::bad_version_number);
    EXPECT_THROW(b.advance_read_transaction(VersionID(b.current_version_id().version + 5, 0)),
                 SharedGroup::BadVersion);
    EXPECT_EQ(b.get_transact_stage(), SharedGroup::transact_Reading);
    b.end_read();

    TempDir other;
    test::NoHistory no_history(other.path("db"));
    SharedGroup sg(no_history);
    sg.begin_read();
    VersionID current = sg.current_version_id();
    EXPECT_THROW_LOGIC_ERROR(sg.advance_read_transaction(VersionID(current.version - 1, 0)),
                             LogicError::bad_version_number);
    EXPECT_THROW_LOGIC_ERROR(sg.advance_read_transaction(), LogicError::no_history_information);
    EXPECT_THROW_LOGIC_ERROR(sg.promote_read_to_write(), LogicError::no_history_information);
    EXPECT_EQ(sg.get_transact_stage(), SharedGroup::transact_Reading);
    sg.end_read();
    sg.begin_write();
    EXPECT_THROW_LOGIC_ERROR(sg.rollback_and_continue_as_read(), LogicError::no_history_information);
    EXPECT_EQ(sg.get_transact_stage(), SharedGroup::transact_Writing);
    sg.rollback();
}

TEST_F(ContinuousTransactionTest, LogsStoredInChunksParseAsOneBlockEvenAcrossAnOperand)
{
    // A binary of the largest size with writes around it is stored in two
    // chunks, and the binary's bytes cross from one to the other.
    {
        Group& w = a.begin_write();
        TableRef t = w.add_table("t");
        t->add_column(type_Int, "v");
        t->add_column(type_Binary, "b");
        t->add_empty_row();
        a.commit();
    }
    read_b();
    std::string big(Table::max_binary_size, 'x');
    big[0] = 'a';
    big.back() = 'z';
    {
        TableRef t = a.begin_write().get_table("t");
        t->set_int(0, 0, 11);
        t->set_binary(1, 0, BinaryData(big.data(), big.size()));
        t->set_int(0, 0, 12);
        a.commit();
    }
    struct Observer : IntObserver {
        std::string binary;
        bool set_binary(size_t, size_t, BinaryData value, _impl::Instruction, size_t)
        {
            binary.assign(value.data(), value.size());
            return true;
        }
    } observer;
    b.advance_read_transaction(&observer);
    EXPECT_EQ(observer.values, (std::vector<int64_t>{11, 12}));
    EXPECT_TRUE(observer.binary == big);
}

TEST_F(ContinuousTransactionTest, PromotingOnAnEmptyFileGivesAnEmptyWritableGroup)
{
    Group& g = read_b();
    EXPECT_EQ(g.get_top_ref(), 0u);
    b.promote_read_to_write();
    EXPECT_EQ(b.get_transact_stage(), SharedGroup::transact_Writing);
    EXPECT_NE(g.get_top_ref(), 0u);
    EXPECT_EQ(g.size(), 0u);
    g.add_table("t")->add_column(type_Int, "v");
    SharedGroup::version_type v = b.commit_keep_reading();
    EXPECT_EQ(b.current_version_id().version, v);
    EXPECT_EQ(b.get_transact_stage(), SharedGroup::transact_Reading);
    EXPECT_EQ(g.get_table("t")->get_column_count(), 1u);
}

TEST_F(ContinuousTransactionTest, PromotionCatchesUpWithOtherWritersAndCommitKeepsReading)
{
    make_rows(4);
    Group& g = read_b();
    TableRef t = g.get_table("t");
    Row last(t.get(), 3);
    {
        TableRef w = a.begin_write().get_table("t");
        w->insert_empty_row(0, 2);
        a.commit();
    }
    IntObserver observer;
    b.promote_read_to_write(&observer);
    EXPECT_EQ(observer.completes, 1);
    EXPECT_EQ(last.get_index(), 5u);
    // Nobody else can commit in between.
    Group* other = nullptr;
    EXPECT_FALSE(a.try_begin_write(other));
    t->set_int(0, last.get_index(), 1000);
    t->insert_empty_row(0);
    SharedGroup::version_type v = b.commit_keep_reading();
    EXPECT_EQ(b.current_version_id().version, v);
    EXPECT_EQ(last.get_index(), 6u);
    EXPECT_EQ(t->get_int(0, last.get_index()), 1000);
    ASSERT_TRUE(a.try_begin_write(other));
    EXPECT_EQ(other->get_table("t")->get_int(0, 6), 1000);
    a.rollback();
    fresh([&](Group& c) { EXPECT_EQ(c.get_table("t")->size(), t->size()); });
}

TEST_F(ContinuousTransactionTest, RollbackGoesOnReadingTheSnapshotTheWriteStartedFrom)
{
    make_rows(5);
    Group& g = read_b();
    TableRef t = g.get_table("t");
    Row row(t.get(), 3);
    LinkViewRef list;
    b.promote_read_to_write();
    g.insert_table(0, "new");
    t->insert_empty_row(0, 3);
    t->add_column(type_String, "s");
    t->insert_column(0, type_Int, "first");
    t->move_row(3 + 3, 0);
    t->swap_rows(1, 2);
    t->set_int(1, row.get_index(), -1);
    t->remove(7);
    t->add_int(1, 0, 5);
    EXPECT_EQ(t->get_index_in_group(), 1u);

    struct Observer : _impl::NullInstructionObserver {
        std::vector<std::string> seen;
        bool erase_table(size_t ndx, size_t prior)
        {
            seen.push_back("erase_table " + std::to_string(ndx) + " " + std::to_string(prior));
            return true;
        }
        bool insert_empty_rows(size_t r, size_t n, size_t p, bool)
        {
            seen.push_back("insert_rows " + std::to_string(r) + " " + std::to_string(n) + " " + std::to_string(p));
            return true;
        }
        bool erase_rows(size_t r, size_t n, size_t p, bool)
        {
            seen.push_back("erase_rows " + std::to_string(r) + " " + std::to_string(n) + " " + std::to_string(p));
            return true;
        }
        bool add_int(size_t, size_t, int64_t v)
        {
            seen.push_back("add_int " + std::to_string(v));
            return true;
        }
        bool erase_column(size_t c)
        {
            seen.push_back("erase_column " + std::to_string(c));
            return true;
        }
    } observer;
    b.rollback_and_continue_as_read(&observer);
    EXPECT_EQ(observer.seen, (std::vector<std::string>{"add_int -5", "insert_rows 7 1 7", "erase_column 0",
                                                        "erase_column 1", "erase_rows 0 3 8", "erase_table 0 2"}));
    EXPECT_EQ(b.get_transact_stage(), SharedGroup::transact_Reading);
    ASSERT_TRUE(t->is_attached());
    EXPECT_EQ(t->get_index_in_group(), 0u);
    EXPECT_EQ(g.size(), 1u);
    EXPECT_EQ(t->get_column_count(), 1u);
    EXPECT_EQ(t->size(), 5u);
    EXPECT_EQ(row.get_index(), 3u);
    EXPECT_EQ(t->get_int(0, 3), 103);
    // The write lock is free again and the session goes on as any reader.
    a.begin_write().get_table("t")->set_int(0, 0, 1);
    a.commit();
    b.advance_read_transaction();
    EXPECT_EQ(t->get_int(0, 0), 1);
    EXPECT_EQ(row.get_index(), 3u);
}

TEST_F(ContinuousTransactionTest, DamagedLogDuringTheObserversParseKeepsTheOldSnapshot)
{
    make_rows(3);
    Group& g = read_b();
    TableRef t = g.get_table("t");
    VersionID before = b.current_version_id();
    a.begin_write().get_table("t")->set_int(0, 0, 1);
    a.commit();
    a.begin_write().get_table("t")->set_int(0, 0, 2);
    uint64_t damaged = a.commit();
    repl_b.m_watch.m_damaged_version = damaged;
    IntObserver observer;
    EXPECT_THROW(b.advance_read_transaction(&observer), _impl::TransactLogParser::BadTransactLog);
    EXPECT_EQ(b.get_transact_stage(), SharedGroup::transact_Reading);
    EXPECT_EQ(b.current_version_id(), before);
    EXPECT_EQ(t->get_int(0, 0), 100);
    b.end_read();
    EXPECT_TRUE(no_read_locks());
}

TEST_F(ContinuousTransactionTest, DamagedLogDuringTheReplayEndsTheTransactionWithEverythingReleased)
{
    make_rows(6);
    Group& g = read_b();
    TableRef t = g.get_table("t");
    Row row(t.get(), 5);
    {
        TableRef w = a.begin_write().get_table("t");
        w->remove(0);
        a.commit();
    }
    a.begin_write().get_table("t")->set_int(0, 0, 2);
    repl_b.m_watch.m_damaged_version = a.commit();
    for (bool promote : {false, true}) {
        SCOPED_TRACE(promote);
        if (promote) {
            read_b();
            t = g.get_table("t");
            row = Row(t.get(), 4);
            a.begin_write().get_table("t")->remove(0);
            a.commit();
            a.begin_write().get_table("t")->set_int(0, 0, 3);
            repl_b.m_watch.m_damaged_version = a.commit();
            EXPECT_THROW(b.promote_read_to_write(), _impl::TransactLogParser::BadTransactLog);
        }
        else {
            EXPECT_THROW(b.advance_read_transaction(), _impl::TransactLogParser::BadTransactLog);
        }
        EXPECT_EQ(b.get_transact_stage(), SharedGroup::transact_Ready);
        EXPECT_FALSE(t->is_attached());
        EXPECT_FALSE(row.is_attached());
        EXPECT_FALSE(g.is_attached());
        EXPECT_TRUE(no_read_locks());
        // The write lock went back too.
        Group* w = nullptr;
        ASSERT_TRUE(a.try_begin_write(w));
        a.rollback();
        repl_b.m_watch.m_damaged_version = 0;
        const Group& again = b.begin_read();
        EXPECT_EQ(const_cast<Group&>(again).get_table("t")->size(), promote ? 4u : 5u);
        b.end_read();
    }
}

} // namespace
} // namespace tessel
