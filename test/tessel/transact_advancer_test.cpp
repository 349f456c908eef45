// Continuous transactions: a session keeps its accessors while it advances,
// promotes, commits and goes on reading, or rolls back and goes on reading.
#include <tessel/group_shared.hpp>

#include <tessel/column_mixed.hpp>
#include <tessel/exceptions.hpp>
#include <tessel/group.hpp>
#include <tessel/history.hpp>
#include <tessel/impl/history.hpp>
#include <tessel/descriptor.hpp>
#include <tessel/link_view.hpp>
#include <tessel/query.hpp>
#include <tessel/sort_descriptor.hpp>
#include <tessel/row.hpp>
#include <tessel/table.hpp>
#include <tessel/table_view.hpp>

#include <impl/transact_log_handler.hpp>

#include <gtest/gtest.h>

#include "support/fuzz_budget.hpp"
#include "support/random_changes.hpp"
#include "support/random_seed.hpp"
#include "support/session_support.hpp"
#include "support/table_support.hpp"
#include "support/temp_dir.hpp"
#include "support/transact_log_support.hpp"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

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
        // The log that produced this version reads as garbage, or as its
        // first m_cut bytes when that is not negative, or as what m_damage
        // makes of it when that is set; 0: none.
        uint64_t m_damaged_version = 0;
        long m_cut = -1;
        std::function<std::string(const std::string&)> m_damage;
        // What the damaged version's log read as.
        mutable std::string m_damaged_log;
        // The damaged version's whole log, as stored.
        mutable std::string m_real_log;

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
            if (m_damaged_version <= begin || m_damaged_version > end)
                return;
            _impl::BinaryIterator& it = out[m_damaged_version - begin - 1];
            if (m_damage) {
                m_real_log.clear();
                for (BinaryData chunk = it.get_next(); chunk.size() != 0; chunk = it.get_next())
                    m_real_log.append(chunk.data(), chunk.size());
                m_damaged_log = m_damage(m_real_log);
                it = _impl::BinaryIterator(BinaryData(m_damaged_log.data(), m_damaged_log.size()));
                return;
            }
            if (m_cut < 0) {
                it = _impl::BinaryIterator(BinaryData(garbage, 2));
                return;
            }
            m_real_log.clear();
            for (BinaryData chunk = it.get_next(); chunk.size() != 0; chunk = it.get_next())
                m_real_log.append(chunk.data(), chunk.size());
            it = _impl::BinaryIterator(BinaryData(m_real_log.data(), std::min(size_t(m_cut), m_real_log.size())));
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

bool no_read_locks(const std::string& path);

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
    template <class F>
    void fresh_at(VersionID version, F&& check)
    {
        InTesselHistoryImpl repl(path);
        SharedGroup c(repl);
        check(const_cast<Group&>(c.begin_read(version)));
    }
    bool no_read_locks()
    {
        return tessel::no_read_locks(path);
    }
};

// Whether every version entry of the lock file is free or unread.
bool no_read_locks(const std::string& path)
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

// A reader refreshes its tables in their order: when the target comes
// first, its new backlink column is met while the origin's spec still lacks
// the link column.
TEST_F(ContinuousTransactionTest, LinkColumnInsertedElsewhereShiftsTheTargetsBacklinkSlots)
{
    for (bool origin_first : {true, false}) {
        SCOPED_TRACE(origin_first ? "origin before target" : "target before origin");
        std::string origin_name = origin_first ? "origin" : "later origin";
        std::string target_name = origin_first ? "target" : "earlier target";
        {
            Group& w = a.begin_write();
            TableRef origin, target;
            if (origin_first)
                origin = w.add_table(origin_name);
            target = w.add_table(target_name);
            if (!origin_first)
                origin = w.add_table(origin_name);
            target->add_column(type_Int, "v");
            target->add_empty_row(2);
            target->set_int(0, 1, 5);
            origin->add_column(type_Int, "v");
            origin->add_empty_row();
            a.commit();
        }
        Group& g = read_b();
        TableRef target = g.get_table(target_name);
        TableRef origin = g.get_table(origin_name);
        EXPECT_EQ(target->get_int(0, 1), 5);
        {
            Group& w = a.begin_write();
            TableRef origin = w.get_table(origin_name);
            origin->add_column_link(type_Link, "l", *w.get_table(target_name));
            origin->set_link(1, 0, 1);
            a.commit();
        }
        b.advance_read_transaction();
        EXPECT_EQ(target->get_backlink_count(1, *origin, 1), 1u);
        EXPECT_EQ(target->get_int(0, 1), 5);
        EXPECT_EQ(origin->get_link(1, 0), 1u);
        b.end_read();
    }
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

// Rows added by key are appended one at a time, and the rollback takes each
// back as a move of the last row over itself: the accessors and views hear of
// all of them at once, as one erasure at the end, not one walk per row (which
// made cancelling a large import quadratic in its rows).
TEST_F(ContinuousTransactionTest, RollingBackRowsAddedByKeyReachesTheAccessorsOnce)
{
    {
        Group& g = a.begin_write();
        TableRef t = g.add_table("t");
        t->add_column(type_Int, "k");
        t->add_search_index(0);
        for (int64_t k = 0; k < 3; ++k)
            t->add_row_with_key(0, k);
        a.commit();
    }
    Group& g = read_b();
    TableRef t = g.get_table("t");
    Row kept(t.get(), 2);
    b.promote_read_to_write();
    std::vector<Row> added;
    for (int64_t k = 3; k < 103; ++k)
        added.emplace_back(t.get(), t->add_row_with_key(0, k));
    std::vector<int64_t> listed;
    for (int64_t r = 0; r < 103; ++r)
        listed.push_back(r);
    StandInView view(*t, listed);
    b.rollback_and_continue_as_read();

    EXPECT_EQ(view.calls, (std::vector<std::string>{"erase 3 100"}));
    ASSERT_EQ(t->size(), 3u);
    EXPECT_TRUE(kept.is_attached());
    EXPECT_EQ(t->get_int(0, kept.get_index()), 2);
    for (const Row& row : added)
        EXPECT_FALSE(row.is_attached());
    EXPECT_EQ(t->find_first_int(0, 50), npos);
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

// A rolled-back write of appended rows removes them one by one, last first:
// runs of neighbouring removals reach the accessors as one range, and a
// removal elsewhere, or any other row change, ends the run. Every accessor
// of a row the write made goes; those of older rows name their rows again.
TEST_F(ContinuousTransactionTest, RollbackOfAppendedAndInsertedRowsDetachesOnlyTheirAccessors)
{
    make_rows(5);
    Group& g = read_b();
    TableRef t = g.get_table("t");
    std::vector<Row> old_rows;
    for (size_t i = 0; i < 5; ++i)
        old_rows.emplace_back(t.get(), i);
    TableView view = Query(*t).greater_equal(0, int64_t(101)).find_all();
    ASSERT_EQ(view.size(), 4u);

    b.promote_read_to_write();
    std::vector<Row> new_rows;
    auto append = [&](int64_t v) {
        size_t r = t->add_empty_row();
        t->set_int(0, r, v);
        new_rows.emplace_back(t.get(), r);
    };
    for (int64_t v : {200, 201, 202})
        append(v);
    t->insert_empty_row(2);
    new_rows.emplace_back(t.get(), 2);
    t->swap_rows(3, 4);
    append(203);
    append(204);
    t->remove(0);
    view.sync_if_needed();
    EXPECT_EQ(view.size(), 9u);
    b.rollback_and_continue_as_read();

    ASSERT_EQ(t->size(), 5u);
    // Row 0's accessor went with its removal in the write.
    EXPECT_FALSE(old_rows[0].is_attached());
    for (size_t i = 1; i < 5; ++i) {
        ASSERT_TRUE(old_rows[i].is_attached()) << i;
        EXPECT_EQ(old_rows[i].get_index(), i);
        EXPECT_EQ(t->get_int(0, i), int64_t(100 + i));
    }
    for (const Row& r : new_rows)
        EXPECT_FALSE(r.is_attached());
    view.sync_if_needed();
    ASSERT_EQ(view.size(), 4u);
    for (size_t i = 0; i < 4; ++i)
        EXPECT_EQ(t->get_int(0, view.get_source_ndx(i)), int64_t(101 + i));
}

// Rolling back new rows that each got a list, and committed rows' lists
// that got the new rows pushed, alternates between the two tables: each
// table's removals wait for the others' instructions and reach its accessors
// as one run. The row accessors and list accessors of the rows that stay keep
// their rows and lists; those of the new rows go.
TEST_F(ContinuousTransactionTest, RollbackOfNewRowsWithListsKeepsTheOldListAccessors)
{
    {
        Group& g = a.begin_write();
        TableRef tags = g.add_table("tags");
        TableRef items = g.add_table("items");
        tags->add_column(type_Int, "v");
        tags->add_column_link(type_LinkList, "items", *items);
        items->add_column(type_Int, "v");
        items->add_column_link(type_LinkList, "tags", *tags);
        tags->add_empty_row(3);
        items->add_empty_row(4);
        for (size_t i = 0; i < 4; ++i) {
            items->set_int(0, i, int64_t(100 + i));
            items->get_linklist_mutable(1, i)->add(i % 3);
        }
        for (size_t i = 0; i < 3; ++i)
            tags->set_int(0, i, int64_t(i));
        tags->get_linklist_mutable(1, 1)->add(2);
        a.commit();
    }
    Group& g = read_b();
    TableRef tags = g.get_table("tags");
    TableRef items = g.get_table("items");
    std::vector<Row> old_rows;
    std::vector<ConstLinkViewRef> old_lists;
    for (size_t i = 0; i < 4; ++i) {
        old_rows.emplace_back(items.get(), i);
        old_lists.push_back(items->get_linklist(1, i));
    }
    ConstLinkViewRef tag_list = tags->get_linklist(1, 1);

    b.promote_read_to_write();
    std::vector<Row> new_rows;
    std::vector<LinkViewRef> new_lists;
    for (size_t k = 0; k < 50; ++k) {
        size_t r = items->add_empty_row();
        items->set_int(0, r, int64_t(200 + k));
        new_rows.emplace_back(items.get(), r);
        new_lists.push_back(items->get_linklist_mutable(1, r));
        new_lists.back()->add(k % 3);
        tags->get_linklist_mutable(1, k % 3)->add(r);
    }
    EXPECT_EQ(tag_list->size(), 18u);
    b.rollback_and_continue_as_read();

    ASSERT_EQ(items->size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(old_rows[i].is_attached());
        EXPECT_EQ(old_rows[i].get_index(), i);
        ASSERT_TRUE(old_lists[i]->is_attached());
        EXPECT_EQ(old_lists[i]->get_origin_row_index(), i);
        ASSERT_EQ(old_lists[i]->size(), 1u);
        EXPECT_EQ(old_lists[i]->get_target_row_index(0), i % 3);
        EXPECT_EQ(items->get_linklist(1, i), old_lists[i]);
    }
    for (size_t k = 0; k < new_rows.size(); ++k) {
        EXPECT_FALSE(new_rows[k].is_attached()) << k;
        EXPECT_FALSE(new_lists[k]->is_attached()) << k;
    }
    ASSERT_TRUE(tag_list->is_attached());
    ASSERT_EQ(tag_list->size(), 1u);
    EXPECT_EQ(tag_list->get_target_row_index(0), 2u);
}

// A set that lengthens a string turns the column's short leaf into a medium
// or big one; undone by a rollback, the column reads the short leaf again
// through an accessor of its kind, as a forward advance over the same change
// does. Empty and null strings tell the kinds' readings apart.
TEST_F(ContinuousTransactionTest, RollbackOfLengthenedStringsReadsTheShortLeafAgain)
{
    auto value = [](size_t col, size_t r) -> std::optional<std::string> {
        if (r == 0)
            return col == 0 ? std::optional<std::string>("") : std::nullopt;
        return std::string(col == 0 ? "s" : "n") + std::to_string(r);
    };
    {
        Group& w = a.begin_write();
        TableRef t = w.add_table("t");
        t->add_column(type_String, "s");
        t->add_column(type_String, "n", true);
        t->add_empty_row(3);
        for (size_t col = 0; col < 2; ++col) {
            for (size_t r = 0; r < 3; ++r) {
                auto v = value(col, r);
                t->set_string(col, r, v ? StringData(*v) : StringData());
            }
        }
        a.commit();
    }
    Group& g = read_b();
    TableRef t = g.get_table("t");
    for (size_t length : {16, 70, 1000}) {
        SCOPED_TRACE(length);
        b.promote_read_to_write();
        t->set_string(0, 1, std::string(length, 'x'));
        t->set_string(1, 2, std::string(length, 'y'));
        EXPECT_EQ(t->get_string(0, 1).size(), length);
        b.rollback_and_continue_as_read();
        for (size_t col = 0; col < 2; ++col) {
            for (size_t r = 0; r < 3; ++r) {
                StringData read = t->get_string(col, r);
                auto v = value(col, r);
                EXPECT_EQ(read.is_null(), !v) << col << " " << r;
                if (v && !read.is_null()) {
                    EXPECT_EQ(std::string(read), *v) << col << " " << r;
                }
            }
        }
        EXPECT_EQ(t->find_first_string(0, "s2"), 2u);
    }
    // Written through the accessors the rollback left, null and empty stay
    // apart in the file.
    b.promote_read_to_write();
    t->set_string(1, 0, StringData());
    t->set_string(1, 1, "");
    t->set_string(0, 2, "");
    b.commit_keep_reading();
    fresh([&](Group& f) {
        TableRef ft = f.get_table("t");
        EXPECT_TRUE(ft->get_string(1, 0).is_null());
        EXPECT_FALSE(ft->get_string(1, 1).is_null());
        EXPECT_EQ(ft->get_string(1, 1).size(), 0u);
        EXPECT_FALSE(ft->get_string(0, 2).is_null());
        EXPECT_EQ(ft->get_string(0, 2).size(), 0u);
        EXPECT_EQ(std::string(ft->get_string(0, 1)), "s1");
    });
}

// Writes whose log records have no inverse instruction still copied the
// nodes they wrote. Undone alone, they leave nothing to replay but the
// selection of their table: without it the table's accessors kept reading
// the abandoned write, and the session's next write through them went into
// space no snapshot reaches and was lost at its commit.
TEST_F(ContinuousTransactionTest, RollbackOfAWriteWithoutInverseReadsTheSnapshotAndLaterWritesLand)
{
    {
        Group& w = a.begin_write();
        TableRef t = w.add_table("t");
        t->add_column(type_Int, "k");
        t->add_column(type_String, "s");
        t->add_column(type_String, "u");
        t->add_search_index(2);
        t->add_column_link(type_Link, "l", *t);
        t->add_empty_row(2);
        t->set_string(1, 0, "s1");
        t->set_string(2, 0, "u1");
        a.commit();
    }
    Group& g = read_b();
    TableRef t = g.get_table("t");
    const std::pair<const char*, std::function<void()>> writes[] = {
        {"insert_substring", [&] { t->insert_substring(1, 0, 0, "p"); }},
        {"remove_substring", [&] { t->remove_substring(1, 0, 0, 1); }},
        {"add_search_index", [&] { t->add_search_index(1); }},
        {"remove_search_index", [&] { t->remove_search_index(2); }},
        {"set_link_type", [&] { t->set_link_type(3, link_Strong); }},
    };
    auto snapshot_state = [](Table& table) {
        return std::string(table.get_string(1, 0)) + " " + std::to_string(table.has_search_index(1)) +
               std::to_string(table.has_search_index(2)) + " " + std::to_string(table.get_link_type(3)) + " " +
               std::to_string(table.find_first_string(2, "u1"));
    };
    const std::string expected = snapshot_state(*t);
    int64_t key = 0;
    for (auto& [name, write] : writes) {
        SCOPED_TRACE(name);
        b.promote_read_to_write();
        write();
        b.rollback_and_continue_as_read();
        ASSERT_EQ(snapshot_state(*t), expected);
        b.promote_read_to_write();
        t->set_int(0, 1, ++key);
        t->insert_column(0, type_Int, "x", true);
        t->remove_column(0);
        b.commit_keep_reading();
        EXPECT_EQ(t->get_int(0, 1), key);
        fresh([&](Group& f) {
            TableRef ft = f.get_table("t");
            EXPECT_EQ(ft->get_int(0, 1), key);
            EXPECT_EQ(snapshot_state(*ft), expected);
        });
    }
}

// An empty text inserted into a null string leaves an empty one. The log
// has no record of an empty insertion, so the write goes in as a set: the
// sessions that replay it, forward or back, rebuild the table's accessors.
TEST_F(ContinuousTransactionTest, EmptyTextInsertedIntoANullStringIsReplayedAsASet)
{
    {
        Group& w = a.begin_write();
        TableRef t = w.add_table("t");
        t->add_column(type_String, "n", true);
        t->add_empty_row(2);
        a.commit();
    }
    Group& g = read_b();
    TableRef t = g.get_table("t");
    a.begin_write().get_table("t")->insert_substring(0, 0, 0, "");
    a.commit();
    b.advance_read_transaction();
    fresh([&](Group& f) { EXPECT_FALSE(f.get_table("t")->is_null(0, 0)); });
    EXPECT_FALSE(t->is_null(0, 0));
    EXPECT_EQ(t->get_string(0, 0).size(), 0u);
    b.promote_read_to_write();
    t->insert_substring(0, 1, 0, "");
    EXPECT_FALSE(t->is_null(0, 1));
    b.rollback_and_continue_as_read();
    EXPECT_TRUE(t->is_null(0, 1));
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

// A stored log cut short at any byte, as a damaged or partly written
// history entry would be: replaying it fails with BadTransactLog, or, when
// the cut falls between instructions, with InvalidDatabase where what was
// left out shows in the snapshot, and brings every accessor to the new
// snapshot where it does not; the session reads on either way.
TEST_F(ContinuousTransactionTest, LogCutShortAtAnyByteFailsCleanlyAndTheSessionReadsOn)
{
    {
        Group& w = a.begin_write();
        TableRef p = w.add_table("p");
        p->add_column(type_Int, "k");
        p->add_empty_row(4);
        TableRef t = w.add_table("t");
        t->add_column(type_Int, "v");
        t->add_column(type_Int, "n", true);
        t->add_column(type_String, "s", true);
        t->add_column_link(type_Link, "l", *p);
        t->add_column_link(type_LinkList, "ll", *p);
        t->add_empty_row(6);
        for (size_t i = 0; i < 6; ++i) {
            t->set_int(0, i, int64_t(i));
            t->set_string(2, i, "row " + std::to_string(i));
            t->get_linklist_mutable(4, i)->add(i % 4);
        }
        a.commit();
    }
    const VersionID before = a.current_version_id();
    {
        Group& w = a.begin_write();
        TableRef t = w.get_table("t");
        TableRef p = w.get_table("p");
        t->remove(0);
        t->set_null(1, 4);
        t->set_string(2, 3, "a longer text than before");
        t->insert_empty_row(1, 2);
        t->set_link(3, 6, 2);
        t->get_linklist_mutable(4, 6)->add(3);
        t->get_linklist_mutable(4, 5)->remove(0);
        p->add_empty_row(3);
        t->insert_column(0, type_Int, "x", true);
        t->move_last_over(2);
        a.commit();
    }
    const VersionID after = a.current_version_id();
    std::string expected;
    auto state = [](Table& t) {
        std::ostringstream out;
        out << t.get_column_count() << ":";
        for (size_t r = 0; r < t.size(); ++r) {
            for (size_t c = 0; c < t.get_column_count(); ++c) {
                switch (t.get_column_type(c)) {
                    case type_Int:
                        out << (t.is_null(c, r) ? std::string("null") : std::to_string(t.get_int(c, r)));
                        break;
                    case type_String:
                        out << (t.is_null(c, r) ? std::string("null") : std::string(t.get_string(c, r)));
                        break;
                    case type_Link:
                        out << "->" << int64_t(t.get_link(c, r));
                        break;
                    case type_LinkList: {
                        ConstLinkViewRef list = t.get_linklist(c, r);
                        for (size_t i = 0; i < list->size(); ++i)
                            out << "=>" << list->get_target_row_index(i);
                        break;
                    }
                    default:
                        break;
                }
                out << ",";
            }
            out << ";";
        }
        return out.str();
    };
    fresh_at(after, [&](Group& f) { expected = state(*f.get_table("t")); });
    std::string expected_before;
    fresh_at(before, [&](Group& f) { expected_before = state(*f.get_table("t")); });

    repl_b.m_watch.m_damaged_version = after.version;
    repl_b.m_watch.m_cut = 0;
    size_t size = 0;
    {
        // Fetches the whole log once, to learn its size.
        repl_b.m_watch.m_cut = std::numeric_limits<long>::max();
        b.begin_read(before);
        b.advance_read_transaction();
        size = repl_b.m_watch.m_real_log.size();
        b.end_read();
    }
    ASSERT_GT(size, 20u);
    size_t failed = 0;
    for (size_t cut = 0; cut < size; ++cut) {
        for (bool observe : {false, true}) {
            SCOPED_TRACE(testing::Message() << "cut at " << cut << " of " << size << (observe ? ", observed" : ""));
            repl_b.m_watch.m_cut = long(cut);
            Group& rg = const_cast<Group&>(b.begin_read(before));
            TableRef t = rg.get_table("t");
            Row row(t.get(), 5);
            ConstLinkViewRef list = t->get_linklist(4, 5);
            IntObserver observer;
            try {
                if (observe)
                    b.advance_read_transaction(&observer);
                else
                    b.advance_read_transaction();
            }
            catch (const InvalidDatabase& e) {
                ++failed;
                // The log parsed whole but left out what the snapshot holds:
                // the file's log and snapshot disagree. The transaction
                // reads on at its snapshot, through accessors got again.
                EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
                ASSERT_EQ(b.get_transact_stage(), SharedGroup::transact_Reading);
                EXPECT_EQ(b.current_version_id(), before);
                EXPECT_FALSE(t->is_attached());
                EXPECT_FALSE(row.is_attached());
                EXPECT_EQ(state(*rg.get_table("t")), expected_before);
                b.end_read();
                EXPECT_TRUE(no_read_locks());
                continue;
            }
            catch (const _impl::TransactLogParser::BadTransactLog&) {
                ++failed;
                // Found by the observer's parse, before the accessors moved,
                // the old snapshot stays; found in the replay, the
                // transaction ends.
                if (b.get_transact_stage() == SharedGroup::transact_Reading) {
                    EXPECT_TRUE(observe);
                    EXPECT_EQ(b.current_version_id(), before);
                    EXPECT_EQ(row.get_index(), 5u);
                    EXPECT_EQ(t->get_int(0, 5), 5);
                }
                else {
                    EXPECT_EQ(b.get_transact_stage(), SharedGroup::transact_Ready);
                    EXPECT_FALSE(t->is_attached());
                    EXPECT_FALSE(row.is_attached());
                }
                b.end_read();
                EXPECT_TRUE(no_read_locks());
                repl_b.m_watch.m_damaged_version = 0;
                Group& again = const_cast<Group&>(b.begin_read());
                EXPECT_EQ(state(*again.get_table("t")), expected);
                b.end_read();
                repl_b.m_watch.m_damaged_version = after.version;
                continue;
            }
            // The cut fell where nothing that moves accessors followed:
            // they read the new snapshot.
            EXPECT_EQ(b.current_version_id(), after);
            EXPECT_EQ(state(*t), expected);
            ASSERT_TRUE(row.is_attached());
            ASSERT_LT(row.get_index(), t->size());
            ASSERT_TRUE(list->is_attached());
            EXPECT_EQ(list->size(), t->get_linklist(5, list->get_origin_row_index())->size());
            b.end_read();
        }
    }
    // Most cuts fall inside an instruction or before one that moves rows.
    EXPECT_GT(failed, size);
}

// --- Randomized: every accessor kind against a fresh read ---

using test::Changes;
using test::find_table;
using test::Held;
using test::key_col;
using test::render_cell;
using test::render_row;
using test::render_sub;
using test::render_table;
using test::render_view;
using test::table_id;

// Logs that contradict the accessors, substituted for one version's log or
// cut after their first selection, replayed by a session holding table, row,
// subtable, link-list and view accessors: each is refused, never an abort,
// a write to freed memory or a value the snapshot does not hold: with
// BadTransactLog, the transaction ended, where the parse or replay fails;
// with InvalidDatabase, the transaction reading on at its snapshot, where
// the log parses whole but disagrees with the snapshot. The session then
// reads the version afresh.
TEST(ContinuousTransactionDamage, LogsThatContradictTheAccessorsAreRefused)
{
    // "p": 4 rows; "t": 12 rows with a subtable of one integer per row and
    // a link list into "t" itself (so that no change of "t" reaches "p"),
    // empty but in rows 0, 1 and 11.
    auto create = [](Group& w) {
        TableRef p = w.add_table("p");
        p->add_column(type_Int, "key");
        p->add_empty_row(4);
        TableRef t = w.add_table("t");
        t->add_column(type_Int, "key");
        DescriptorRef sub;
        t->add_column(type_Table, "sub", false, &sub);
        sub->add_column(type_Int, "x");
        t->add_column_link(type_LinkList, "ll", *t);
        t->add_empty_row(12);
        for (size_t i = 0; i < 12; ++i) {
            t->set_int(0, i, int64_t(i));
            TableRef s = t->get_subtable(1, i);
            s->add_empty_row();
            s->set_int(0, 0, int64_t(100 + i));
            if (i < 2 || i == 11)
                t->get_linklist_mutable(2, i)->add((i + 2) % 12);
        }
    };
    auto substitute = [](const char* text) {
        return [bytes = test::unhex(text)](const std::string&) { return bytes; };
    };
    // One byte of the instruction the real log holds, changed.
    auto change_byte = [](const char* instruction, size_t offset, char value) {
        return [real = test::unhex(instruction), offset, value](const std::string& log) {
            size_t at = log.find(real);
            EXPECT_NE(at, std::string::npos) << test::hex(log);
            std::string damaged = log;
            if (at != std::string::npos)
                damaged[at + offset] = value;
            return damaged;
        };
    };
    // The first instruction of a log is the selection of a group-level table.
    auto after_first_selection = [](const std::string& log) {
        EXPECT_GE(log.size(), 3u);
        EXPECT_EQ(log.substr(0, 2), std::string("\x05\x00", 2));
        return log.substr(0, 3);
    };
    struct Case {
        const char* name;
        std::function<void(Group&)> write;
        std::function<std::string(const std::string&)> damage;
    };
    auto set_value = [](Group& w) { w.get_table("t")->set_int(0, 0, 7); };
    const Case cases[] = {
        {"select table 0, erase table 0 of 2, clear table", set_value, substitute("05 00 00 02 00 02 12 04")},
        {"erase table 5 of 2", set_value, substitute("02 05 02")},
        {"select table 0, unordered insertion of 2 rows", set_value, substitute("05 00 00 0D 00 02 04 01")},
        {"select table 0, select its descriptor, erase column 7", set_value, substitute("05 00 00 14 00 18 07")},
        {"select table 0, select its descriptor, insert column 9", set_value,
         substitute("05 00 00 14 00 15 09 00 01 78")},
        {"a link column inserted with its backlink column one place too low",
         [](Group& w) { w.get_table("t")->add_column_link(type_Link, "l", *w.get_table("t")); },
         // insert_link_column(3, type_Link, "l", table 1, backlink column 5)
         change_byte("16 03 0c 01 05", 4, 4)},
        {"a link-list column inserted one place too low, before the one of the same kind",
         [](Group& w) { w.get_table("t")->add_column_link(type_LinkList, "l", *w.get_table("t")); },
         // insert_link_column(3, type_LinkList, "l", table 1, backlink column 5)
         change_byte("16 03 0d 01 05", 1, 2)},
        {"cut after selecting a table whose subtables then get a column",
         [](Group& w) {
             TableRef t = w.get_table("t");
             t->set_int(0, 0, 7);
             t->get_subdescriptor(1)->add_column(type_Int, "y");
         },
         after_first_selection},
        {"cut after selecting a table whose rows 10 and 9 then go",
         [](Group& w) {
             TableRef t = w.get_table("t");
             t->set_int(0, 0, 7);
             t->remove(10);
             t->remove(9);
         },
         after_first_selection},
        {"cut after selecting a table that then gains and loses a row and changes a subtable",
         [](Group& w) {
             TableRef t = w.get_table("t");
             t->set_int(0, 0, 7);
             t->insert_empty_row(2);
             t->remove(5);
             t->get_subtable(1, 3)->set_int(0, 0, 55);
         },
         after_first_selection},
        // The held subtable's nodes are elsewhere and count the same rows,
        // as where a writer moved them, but hold another value.
        {"cut after selecting a table whose held subtable then changes a value",
         [](Group& w) {
             TableRef t = w.get_table("t");
             t->set_int(0, 0, 7);
             t->get_subtable(1, 2)->set_int(0, 0, 55);
         },
         after_first_selection},
    };
    for (const Case& c : cases) {
        for (bool promote : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.name << (promote ? ", promoted" : ""));
            TempDir dir;
            std::string path = dir.path("db");
            WatchedHistory repl_a(path);
            WatchedHistory repl_b(path);
            SharedGroup a(repl_a);
            SharedGroup b(repl_b);
            create(a.begin_write());
            a.commit();
            Group& g = const_cast<Group&>(b.begin_read());
            TableRef p = g.get_table("p");
            TableRef t = g.get_table("t");
            Row row(t.get(), 11);
            // The subtable that the last case changes, at row 3 once a row
            // is inserted before it.
            TableRef sub = t->get_subtable(1, 2);
            ConstLinkViewRef list = t->get_linklist(2, 11);
            TableView view = Query(*t).find_all();
            const VersionID before = b.current_version_id();
            const std::string read_before = render_table(*t);
            c.write(a.begin_write());
            repl_b.m_watch.m_damaged_version = a.commit();
            repl_b.m_watch.m_damage = c.damage;
            try {
                promote ? b.promote_read_to_write() : b.advance_read_transaction();
                ADD_FAILURE() << "the log was not refused";
            }
            catch (const _impl::TransactLogParser::BadTransactLog&) {
                EXPECT_EQ(b.get_transact_stage(), SharedGroup::transact_Ready);
            }
            catch (const InvalidDatabase& e) {
                // Parsed whole, the log disagrees with the snapshot of its
                // file: the transaction reads on at its snapshot.
                EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
                EXPECT_EQ(b.get_transact_stage(), SharedGroup::transact_Reading);
                EXPECT_EQ(b.current_version_id(), before);
                EXPECT_EQ(render_table(*g.get_table("t")), read_before);
                b.end_read();
            }
            EXPECT_FALSE(t->is_attached());
            EXPECT_FALSE(p->is_attached());
            EXPECT_FALSE(sub->is_attached());
            EXPECT_FALSE(row.is_attached());
            EXPECT_FALSE(list->is_attached());
            EXPECT_TRUE(no_read_locks(path));
            repl_b.m_watch.m_damage = nullptr;
            InTesselHistoryImpl repl_c(path);
            SharedGroup c_session(repl_c);
            std::string expected = render_table(*const_cast<Group&>(c_session.begin_read()).get_table("t"));
            Group& again = const_cast<Group&>(b.begin_read());
            EXPECT_EQ(render_table(*again.get_table("t")), expected);
            b.end_read();
        }
    }
}

// --- Mixed cells that hold subtables ---

// The table layer stores only strings into a mixed column, but a file written
// by another producer holds every kind of value there, and that producer's
// log sets them. This writes a mixed cell's nodes as such a producer does:
// the old value goes (a subtable's nodes are freed), the new type code and
// cell go in, and the column accessor reads them again.
struct ForeignMixedCells {
    Table& table;
    size_t col;

    MixedColumn& column()
    {
        return static_cast<MixedColumn&>(table.get_column_base(col));
    }
    Array& top()
    {
        return *column().get_root_array();
    }
    static int64_t tagged(uint64_t payload)
    {
        return int64_t((payload << 1) | 1);
    }
    void store(size_t row, int64_t type, int64_t cell)
    {
        Allocator& alloc = table.get_alloc();
        IntegerColumn types(alloc, top().get_as_ref(0).unchecked());
        types.set_parent(&top(), 0);
        IntegerColumn data(alloc, top().get_as_ref(1).unchecked());
        data.set_parent(&top(), 1);
        column().drop_subtable_accessor(row);
        if (types.get(row) == MixedColumn::mixcol_Table)
            Array::destroy_deep(ref_type(data.get(row)), alloc);
        types.set(row, type);
        data.set(row, cell);
        column().refresh_accessor_tree(col, table.get_spec());
    }
    // A subtable without columns.
    void store_subtable(size_t row)
    {
        store(row, MixedColumn::mixcol_Table, int64_t(Table::create_empty_table(table.get_alloc())));
    }
    // The timestamp pool, after the binary pool that the first string makes.
    void add_timestamp_pool()
    {
        top().add(int64_t(TimestampColumn::create(table.get_alloc(), 0, true)));
        column().refresh_accessor_tree(col, table.get_spec());
    }
    void store_binary(size_t row, BinaryData value)
    {
        BinaryColumn pool(table.get_alloc(), top().get_as_ref(2).unchecked(), false);
        pool.set_parent(&top(), 2);
        pool.add(value);
        store(row, MixedColumn::mixcol_Binary, tagged(pool.size() - 1));
    }
    void store_timestamp(size_t row, Timestamp value)
    {
        TimestampColumn pool(true, table.get_alloc(), top().get_as_ref(3).unchecked());
        pool.set_parent(&top(), 3);
        pool.add(value);
        store(row, MixedColumn::mixcol_Timestamp, tagged(pool.size() - 1));
    }
};

// The table as a producer that logs a link set over a mixed cell names it.
class LinkNamingTable final : public _impl::LoggedTable {
public:
    explicit LinkNamingTable(const Table& table)
        : m_table(table)
    {
    }
    size_t* fill_subtable_path(size_t* begin, size_t* end) const noexcept override
    {
        return m_table.fill_subtable_path(begin, end);
    }
    size_t get_index_in_group() const noexcept override
    {
        return m_table.get_index_in_group();
    }
    size_t size() const noexcept override
    {
        return m_table.size();
    }
    size_t get_link_target_table_index(size_t) const noexcept override
    {
        return 0;
    }
    size_t get_link_backlink_column_index(size_t) const noexcept override
    {
        return 0;
    }

private:
    const Table& m_table;
};

// Table "m": keys 0..3 and a mixed column holding a string in row 0, and in
// rows 1 and 2 subtables of one integer column holding 10, 11 and 20, 21;
// the column has both pools.
void create_mixed_subtables(Group& w)
{
    TableRef t = w.add_table("m");
    t->add_column(type_Int, "key");
    t->add_column(type_Mixed, "v");
    t->add_empty_row(4);
    for (size_t r = 0; r < 4; ++r)
        t->set_int(0, r, int64_t(r));
    t->set_string(1, 0, "pooled");
    ForeignMixedCells cells{*t, 1};
    cells.add_timestamp_pool();
    for (size_t r : {1, 2}) {
        cells.store_subtable(r);
        TableRef s = t->get_subtable(1, r);
        s->add_column(type_Int, "x");
        s->add_empty_row(2);
        s->set_int(0, 0, int64_t(10 * r));
        s->set_int(0, 1, int64_t(10 * r + 1));
    }
}

// Commits the mixed subtables through `a` and returns table "m" as `b`
// then reads it.
TableRef read_mixed_subtables(SharedGroup& a, SharedGroup& b)
{
    create_mixed_subtables(a.begin_write());
    a.commit();
    return const_cast<Group&>(b.begin_read()).get_table("m");
}

// Two sessions on a new file of mixed subtables, the second reading it.
template <class History>
struct MixedSubtablePair {
    TempDir dir;
    std::string path = dir.path("db");
    History repl_a{path};
    History repl_b{path};
    SharedGroup a{repl_a};
    SharedGroup b{repl_b};
    TableRef t = read_mixed_subtables(a, b);
};

// A third session reading the table of mixed subtables, as a fresh read has
// it.
struct FreshRead {
    explicit FreshRead(const std::string& path)
        : repl(path)
        , sg(repl)
        , m(const_cast<Group&>(sg.begin_read()).get_table("m"))
    {
    }
    InTesselHistoryImpl repl;
    SharedGroup sg;
    TableRef m;
};

std::string render_mixed_column(Table& t)
{
    std::ostringstream out;
    for (size_t r = 0; r < t.size(); ++r) {
        out << t.get_mixed(1, r);
        if (TableRef s = t.get_subtable(1, r))
            out << " {" << (s->get_column_count() == 0 ? std::string() : render_sub(*s)) << "}";
        out << "\n";
    }
    return out.str();
}

// A set of any kind replayed over a mixed cell that held a subtable: the
// reader's accessor of that subtable, whose nodes the write freed, is
// detached, and the other row's subtable accessor reads on. A link set is
// refused, as over any column that is not a link column. Whatever the way
// the session moves, it then reads what a fresh read does and writes on.
TEST(ContinuousTransactionMixed, EverySetOverAMixedCellDropsItsSubtableAccessor)
{
    using Write = std::function<void(Table&, Replication&)>;
    struct Case {
        const char* name;
        Write write;
        Mixed expected;
        // The row before the cell goes first: the cell is row 0 after.
        bool row_before_removed = false;
        bool refused = false;
    };
    using Cells = ForeignMixedCells;
    static const char bytes[] = {1, 0, 2};
    const BinaryData binary(bytes, sizeof bytes);
    const Case cases[] = {
        {"string, through the table layer", [](Table& t, Replication&) { t.set_string(1, 1, "now a string"); },
         Mixed("now a string")},
        {"string, after the row before it went",
         [](Table& t, Replication&) {
             t.remove(0);
             t.set_string(1, 0, "now a string");
         },
         Mixed("now a string"), true},
        {"int",
         [](Table& t, Replication& r) {
             Cells{t, 1}.store(1, MixedColumn::mixcol_NegInt, int64_t(0xFFFFFFFFFFFFFFFD));
             r.set_int(t, 1, 1, -2);
         },
         Mixed(int64_t(-2))},
        {"bool",
         [](Table& t, Replication& r) {
             Cells{t, 1}.store(1, MixedColumn::mixcol_Bool, 3);
             r.set_bool(t, 1, 1, true);
         },
         Mixed(true)},
        {"float",
         [](Table& t, Replication& r) {
             Cells{t, 1}.store(1, MixedColumn::mixcol_Float, 0x7F000001);
             r.set_float(t, 1, 1, 1.0f);
         },
         Mixed(1.0f)},
        {"double",
         [](Table& t, Replication& r) {
             Cells{t, 1}.store(1, MixedColumn::mixcol_NegDouble, 0x7FF0000000000001);
             r.set_double(t, 1, 1, -1.5);
         },
         Mixed(-1.5)},
        {"old date-time",
         [](Table& t, Replication& r) {
             Cells{t, 1}.store(1, MixedColumn::mixcol_OldDateTime, Cells::tagged(1000));
             r.set_olddatetime(t, 1, 1, OldDateTime(1000));
         },
         Mixed(OldDateTime(1000))},
        {"timestamp",
         [](Table& t, Replication& r) {
             Cells{t, 1}.store_timestamp(1, Timestamp(5, 7));
             r.set_timestamp(t, 1, 1, Timestamp(5, 7));
         },
         Mixed(Timestamp(5, 7))},
        {"binary",
         [binary](Table& t, Replication& r) {
             Cells{t, 1}.store_binary(1, binary);
             r.set_binary(t, 1, 1, binary);
         },
         Mixed(binary)},
        {"null, the cell cleared",
         [](Table& t, Replication& r) {
             Cells{t, 1}.store(1, MixedColumn::mixcol_Int, Cells::tagged(0));
             r.set_null(t, 1, 1);
         },
         Mixed(int64_t(0))},
        {"table, a new subtable",
         [](Table& t, Replication& r) {
             Cells{t, 1}.store_subtable(1);
             r.set_table(t, 1, 1);
         },
         Mixed(Mixed::subtable_tag())},
        {"mixed int",
         [](Table& t, Replication& r) {
             Cells{t, 1}.store(1, MixedColumn::mixcol_Int, Cells::tagged(9));
             r.set_mixed(t, 1, 1, Mixed(int64_t(9)));
         },
         Mixed(int64_t(9))},
        {"mixed table, a new subtable",
         [](Table& t, Replication& r) {
             Cells{t, 1}.store_subtable(1);
             r.set_mixed(t, 1, 1, Mixed(Mixed::subtable_tag()));
         },
         Mixed(Mixed::subtable_tag())},
        {"link",
         [](Table& t, Replication& r) {
             Cells{t, 1}.store(1, MixedColumn::mixcol_Int, Cells::tagged(0));
             r.set_link(LinkNamingTable(t), 1, 1, 0);
         },
         Mixed(int64_t(0)), false, true},
    };
    enum class Move { advance, observed, promote };
    auto run = [](const Case& c, Move move) {
        MixedSubtablePair<InTesselHistoryImpl> pair;
        auto& [dir, path, repl_a, repl_b, a, b, t] = pair;
        TableRef held = t->get_subtable(1, 1);
        TableRef other = t->get_subtable(1, 2);
        ASSERT_EQ(render_sub(*held), "10,11,");
        c.write(*a.begin_write().get_table("m"), repl_a);
        a.commit();

        bool refused = false;
        IntObserver observer;
        try {
            if (move == Move::promote)
                b.promote_read_to_write();
            else
                b.advance_read_transaction(move == Move::observed ? &observer : nullptr);
        }
        catch (const _impl::TransactLogParser::BadTransactLog&) {
            refused = true;
        }
        EXPECT_EQ(refused, c.refused);
        // Never attached to the nodes the write freed.
        ASSERT_FALSE(held->is_attached());
        EXPECT_THROW_LOGIC_ERROR(held->set_int(0, 0, 1), LogicError::detached_accessor);
        FreshRead c_read(path);
        TableRef fresh = c_read.m;
        if (refused) {
            EXPECT_EQ(b.get_transact_stage(), SharedGroup::transact_Ready);
            EXPECT_FALSE(t->is_attached());
            EXPECT_FALSE(other->is_attached());
            Group& again = const_cast<Group&>(b.begin_read());
            EXPECT_EQ(render_mixed_column(*again.get_table("m")), render_mixed_column(*fresh));
            return;
        }
        size_t row = c.row_before_removed ? 0 : 1;
        ASSERT_TRUE(other->is_attached());
        EXPECT_EQ(render_sub(*other), "20,21,");
        EXPECT_EQ(t->get_mixed(1, row), c.expected);
        TableRef now = t->get_subtable(1, row);
        EXPECT_EQ(bool(now), c.expected.get_type() == type_Table);
        if (now) {
            EXPECT_EQ(now->get_column_count(), 0u);
        }
        EXPECT_EQ(render_mixed_column(*t), render_mixed_column(*fresh));
        c_read.sg.end_read();

        // The session writes on, into the other subtable and over the cell.
        if (move != Move::promote)
            b.promote_read_to_write();
        other->set_int(0, 0, 99);
        t->set_string(1, row, "after");
        b.commit();
        fresh = const_cast<Group&>(c_read.sg.begin_read()).get_table("m");
        EXPECT_EQ(fresh->get_mixed(1, row), Mixed("after"));
        EXPECT_EQ(render_sub(*fresh->get_subtable(1, row + 1)), "99,21,");
    };
    for (const Case& c : cases) {
        for (Move move : {Move::advance, Move::observed, Move::promote}) {
            SCOPED_TRACE(testing::Message() << c.name << ", move " << int(move));
            run(c, move);
        }
    }
}

// Logs that leave a subtable accessor of a mixed cell where the snapshot no
// longer has it: a set that names another row, a change inside the subtable
// left out, a column of the subtable inserted in the spec but not in the
// log. Each is refused, never read as the freed or the old nodes.
TEST(ContinuousTransactionMixed, LogsThatLeaveAMixedSubtableAccessorBehindAreRefused)
{
    auto change_byte = [](const char* instruction, size_t offset, char value) {
        return [real = test::unhex(instruction), offset, value](const std::string& log) {
            size_t at = log.find(real);
            EXPECT_NE(at, std::string::npos) << test::hex(log);
            std::string damaged = log;
            if (at != std::string::npos)
                damaged[at + offset] = value;
            return damaged;
        };
    };
    auto first_bytes = [](const char* expected) {
        return [prefix = test::unhex(expected)](const std::string& log) {
            EXPECT_EQ(test::hex(log.substr(0, prefix.size())), test::hex(prefix));
            return log.substr(0, prefix.size());
        };
    };
    struct Case {
        const char* name;
        std::function<void(Table&)> write;
        std::function<std::string(const std::string&)> damage;
    };
    const Case cases[] = {
        {"the string set over the subtable named as a set of row 3",
         [](Table& t) { t.set_string(1, 1, "s"); },
         // set(type String, column 1, row 1, "s")
         change_byte("06 02 01 01 01 73", 3, 3)},
        {"a change inside the subtable left out",
         [](Table& t) {
             t.set_int(0, 3, 7);
             t.get_subtable(1, 1)->set_int(0, 0, 55);
         },
         // select table 0, set(type Int, column 0, row 3, 7)
         first_bytes("05 00 00 06 00 00 03 07")},
        {"a column of the subtable inserted in its spec alone",
         [](Table& t) { t.get_subtable(1, 1)->add_column(type_String, "y"); },
         // select table 0 > column 1, row 1; select its descriptor
         first_bytes("05 01 00 01 01 14 00")},
    };
    auto run = [](const Case& c, bool promote) {
        MixedSubtablePair<WatchedHistory> pair;
        auto& [dir, path, repl_a, repl_b, a, b, t] = pair;
        TableRef held = t->get_subtable(1, 1);
        ASSERT_EQ(render_sub(*held), "10,11,");
        c.write(*a.begin_write().get_table("m"));
        repl_b.m_watch.m_damaged_version = a.commit();
        repl_b.m_watch.m_damage = c.damage;
        const std::string read_before = render_mixed_column(*t);
        Group& group = *t->get_parent_group();
        try {
            promote ? b.promote_read_to_write() : b.advance_read_transaction();
            FAIL() << "the log was not refused";
        }
        catch (const _impl::TransactLogParser::BadTransactLog&) {
            EXPECT_EQ(b.get_transact_stage(), SharedGroup::transact_Ready);
        }
        catch (const InvalidDatabase& e) {
            // Parsed whole, the log disagrees with the snapshot of its
            // file: the transaction reads on at its snapshot.
            EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
            EXPECT_EQ(b.get_transact_stage(), SharedGroup::transact_Reading);
            EXPECT_EQ(render_mixed_column(*group.get_table("m")), read_before);
            b.end_read();
        }
        EXPECT_FALSE(held->is_attached());
        EXPECT_FALSE(t->is_attached());
        EXPECT_TRUE(no_read_locks(path));
        repl_b.m_watch.m_damage = nullptr;
        std::string expected = render_mixed_column(*FreshRead(path).m);
        Group& again = const_cast<Group&>(b.begin_read());
        EXPECT_EQ(render_mixed_column(*again.get_table("m")), expected);
        b.end_read();
    };
    for (const Case& c : cases) {
        for (bool promote : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.name << (promote ? ", promoted" : ""));
            run(c, promote);
        }
    }
}

// A log of writes around mixed subtables cut short at every byte: refused,
// or accepted with each subtable accessor of the column detached or reading
// the subtable a fresh read finds in its row.
TEST(ContinuousTransactionMixed, LogCutShortAtAnyByteNeverLeavesAMixedSubtableAccessorOnOtherNodes)
{
    auto write = [](Table& t) {
        t.set_int(0, 3, 7);
        t.get_subtable(1, 2)->set_int(0, 0, 55);
        t.remove(0);
        t.set_string(1, 0, "s");
        t.get_subtable(1, 1)->set_int(0, 1, 66);
    };
    size_t log_size = 0;
    size_t refusals = 0;
    for (size_t cut = 0; cut == 0 || cut < log_size; ++cut) {
        SCOPED_TRACE(cut);
        MixedSubtablePair<WatchedHistory> pair;
        auto& [dir, path, repl_a, repl_b, a, b, t] = pair;
        TableRef held[] = {t->get_subtable(1, 1), t->get_subtable(1, 2)};
        write(*a.begin_write().get_table("m"));
        repl_b.m_watch.m_damaged_version = a.commit();
        repl_b.m_watch.m_cut = long(cut);
        try {
            b.advance_read_transaction();
        }
        catch (const _impl::TransactLogParser::BadTransactLog&) {
            ++refusals;
            for (const TableRef& s : held)
                EXPECT_FALSE(s->is_attached());
        }
        catch (const InvalidDatabase&) {
            // Parsed whole, the cut log disagrees with the snapshot: the
            // transaction reads on at its snapshot, its accessors detached.
            ++refusals;
            for (const TableRef& s : held)
                EXPECT_FALSE(s->is_attached());
            EXPECT_EQ(b.get_transact_stage(), SharedGroup::transact_Reading);
            EXPECT_FALSE(t->is_attached());
        }
        log_size = repl_b.m_watch.m_real_log.size();
        if (b.get_transact_stage() != SharedGroup::transact_Reading)
            continue;
        FreshRead c_read(path);
        TableRef fresh = c_read.m;
        for (const TableRef& s : held) {
            if (!s->is_attached())
                continue;
            size_t row = s->get_parent_row_index();
            ASSERT_LT(row, fresh->size());
            TableRef f = fresh->get_subtable(1, row);
            ASSERT_TRUE(f);
            EXPECT_EQ(render_sub(*s), render_sub(*f));
        }
    }
    EXPECT_GT(log_size, 20u);
    // A cut after the set of the cell leaves out only a change inside a
    // subtable whose accessor the log has already marked: accepted.
    EXPECT_LT(refusals, log_size);
}

// A rolled-back write over a mixed cell, with or without an observer (which
// makes the reversed log carry the values): the subtable accessor that the
// write dropped stays detached, one whose subtable the write changed reads
// the snapshot again, and the cell holds its subtable again.
TEST(ContinuousTransactionMixed, RollbackOverAMixedCellReadsTheSnapshotAgain)
{
    for (bool observed : {false, true}) {
        SCOPED_TRACE(observed);
        MixedSubtablePair<InTesselHistoryImpl> pair;
        auto& [dir, path, repl_a, repl_b, a, b, t] = pair;
        TableRef held = t->get_subtable(1, 1);
        TableRef other = t->get_subtable(1, 2);
        std::string before = render_mixed_column(*t);
        b.promote_read_to_write();
        other->set_int(0, 0, 77);
        other->add_column(type_String, "y");
        other->add_empty_row();
        held->set_int(0, 1, 66);
        t->set_string(1, 1, "over the subtable");
        EXPECT_FALSE(held->is_attached());
        IntObserver observer;
        b.rollback_and_continue_as_read(observed ? &observer : nullptr);
        EXPECT_FALSE(held->is_attached());
        ASSERT_TRUE(other->is_attached());
        EXPECT_EQ(other->get_column_count(), 1u);
        EXPECT_EQ(render_sub(*other), "20,21,");
        EXPECT_EQ(render_mixed_column(*t), before);
        b.promote_read_to_write();
        other->set_int(0, 1, 88);
        b.commit();
        FreshRead c_read(path);
        EXPECT_EQ(render_sub(*c_read.m->get_subtable(1, 1)), "10,11,");
        EXPECT_EQ(render_sub(*c_read.m->get_subtable(1, 2)), "20,88,");
    }
}

// --- Nodes a writer moved ---
//
// A commit that does not sync moves unchanged nodes into the holes before
// them, and its log says nothing of it: a reader's accessor of a subtable, a
// mixed cell's subtable or a table that no commit touched finds its nodes
// elsewhere after the advance.

// Table "t": keys, a subtable column "sub" (one integer column), a mixed
// column "m" of subtables (one integer column), a link list "ll" into
// "targets"; table "u" stays as it was written.
void create_moving_tables(Group& w, size_t rows)
{
    TableRef u = w.add_table("u");
    u->add_column(type_Int, "x");
    u->add_empty_row(20);
    for (size_t r = 0; r < 20; ++r)
        u->set_int(0, r, int64_t(r * 3));
    TableRef targets = w.add_table("targets");
    targets->add_column(type_Int, "key");
    targets->add_empty_row(10);
    for (size_t r = 0; r < 10; ++r)
        targets->set_int(0, r, int64_t(r));
    TableRef t = w.add_table("t");
    t->add_column(type_Int, "key");
    DescriptorRef sub;
    t->add_column(type_Table, "sub", false, &sub);
    sub->add_column(type_Int, "x");
    t->add_column(type_Mixed, "m");
    t->add_column_link(type_LinkList, "ll", *targets);
    t->add_empty_row(rows);
    ForeignMixedCells cells{*t, 2};
    for (size_t r = 0; r < rows; ++r) {
        t->set_int(0, r, int64_t(r));
        TableRef s = t->get_subtable(1, r);
        s->add_empty_row(1 + r % 4);
        for (size_t i = 0; i < s->size(); ++i)
            s->set_int(0, i, int64_t(100 * r + i));
        cells.store_subtable(r);
        TableRef m = t->get_subtable(2, r);
        m->add_column(type_Int, "x");
        m->add_empty_row(2);
        m->set_int(0, 0, int64_t(r));
        m->set_int(0, 1, -int64_t(r));
        LinkViewRef list = t->get_linklist_mutable(3, r);
        for (size_t i = 0; i < r % 5; ++i)
            list->add((r + i) % 10);
    }
}

std::string render_links(const LinkView& list)
{
    std::string out;
    for (size_t i = 0; i < list.size(); ++i)
        out += std::to_string(list.get_target_row_index(i)) + ",";
    return out;
}

// Commits that move held, untouched subtables, mixed cells' subtables and
// tables (every commit of a writer that does not sync changes other rows'
// subtables, mixed subtables and lists): after each advance, every held
// accessor reads what a fresh read of the version holds, and none is
// refused or detached. Before a moved node counted as a node re-attached,
// the advance refused the healthy file as damaged within 128 commits.
TEST(ContinuousTransactionMoves, AccessorsOfNodesAWriterMovedReadTheirNewPlace)
{
    std::mt19937_64 rng(test::random_seed());
    auto rnd = [&](size_t n) { return size_t(rng() % n); };
    TempDir dir;
    std::string path = dir.path("db");
    InTesselHistoryImpl repl_a(path);
    InTesselHistoryImpl repl_b(path);
    InTesselHistoryImpl repl_c(path);
    SharedGroup a(repl_a, SessionOptions(Durability::NoSync));
    SharedGroup b(repl_b, SessionOptions(Durability::NoSync));
    SharedGroup c(repl_c, SessionOptions(Durability::NoSync));
    constexpr size_t rows = 48;
    constexpr size_t held_rows = 16;
    create_moving_tables(a.begin_write(), rows);
    a.commit();

    Group& g = const_cast<Group&>(b.begin_read());
    TableRef t = g.get_table("t");
    TableRef u = g.get_table("u");
    std::vector<TableRef> subs, mixed;
    std::vector<LinkViewRef> lists;
    for (size_t r = 0; r < held_rows; ++r) {
        subs.push_back(t->get_subtable(1, r));
        mixed.push_back(t->get_subtable(2, r));
        lists.push_back(t->get_linklist_mutable(3, r));
    }
    // Moves of held accessors' nodes that the commit's log did not name.
    size_t subs_moved = 0, mixed_moved = 0;
    // Held rows change too, now and then, so that their nodes come to lie
    // among the others, between holes.
    for (size_t commit = 0; commit < 8192 && (subs_moved < 4 || mixed_moved < 4); ++commit) {
        SCOPED_TRACE(commit);
        std::set<size_t> touched;
        {
            Group& w = a.begin_write();
            TableRef wt = w.get_table("t");
            for (size_t k = 1 + rnd(3); k > 0; --k) {
                size_t r = rnd(rows);
                touched.insert(r);
                switch (rnd(5)) {
                    case 0: {
                        TableRef s = wt->get_subtable(1, r);
                        s->insert_empty_row(rnd(s->size() + 1));
                        break;
                    }
                    case 1: {
                        TableRef s = wt->get_subtable(1, r);
                        if (s->size() > 1)
                            s->remove(rnd(s->size()));
                        else
                            s->set_int(0, 0, int64_t(rnd(1000)));
                        break;
                    }
                    case 2:
                        wt->get_subtable(2, r)->set_int(0, rnd(2), int64_t(rnd(1000)));
                        break;
                    case 3: {
                        LinkViewRef list = wt->get_linklist_mutable(3, r);
                        if (list->size() > 6 || (list->size() != 0 && rnd(2) == 0))
                            list->remove(rnd(list->size()));
                        else
                            list->add(rnd(10));
                        break;
                    }
                    case 4:
                        wt->set_int(0, r, int64_t(rnd(1000)));
                        break;
                }
            }
            a.commit();
        }
        std::vector<ref_type> sub_refs, mixed_refs;
        for (size_t r = 0; r < held_rows; ++r) {
            sub_refs.push_back(subs[r]->get_columns_ref());
            mixed_refs.push_back(mixed[r]->get_top_ref());
        }
        ASSERT_NO_THROW(b.advance_read_transaction());
        ASSERT_EQ(b.current_version_id(), a.current_version_id());

        Group& fresh = const_cast<Group&>(c.begin_read(b.current_version_id()));
        TableRef ft = fresh.get_table("t");
        ASSERT_TRUE(t->is_attached());
        ASSERT_TRUE(u->is_attached());
        EXPECT_EQ(render_table(*u), render_table(*fresh.get_table("u")));
        for (size_t r = 0; r < held_rows; ++r) {
            ASSERT_TRUE(subs[r]->is_attached() && mixed[r]->is_attached() && lists[r]->is_attached()) << r;
            EXPECT_EQ(render_sub(*subs[r]), render_sub(*ft->get_subtable(1, r))) << r;
            EXPECT_EQ(render_sub(*mixed[r]), render_sub(*ft->get_subtable(2, r))) << r;
            EXPECT_EQ(render_links(*lists[r]), render_links(*ft->get_linklist(3, r))) << r;
            if (touched.count(r) == 0) {
                subs_moved += subs[r]->get_columns_ref() != sub_refs[r];
                mixed_moved += mixed[r]->get_top_ref() != mixed_refs[r];
            }
        }
        c.end_read();
        if (HasFailure())
            return;
    }
    std::fprintf(stderr, "moved unlogged: %zu subtables, %zu mixed subtables\n", subs_moved, mixed_moved);
    // The writer moved held nodes the log never named.
    EXPECT_GT(subs_moved, 0u);
    EXPECT_GT(mixed_moved, 0u);
}

TEST(ContinuousTransactionRandom, EveryLiveAccessorReadsWhatAFreshReadReads)
{
    std::mt19937_64 rng(test::random_seed());
    TempDir dir;
    std::string path = dir.path("db");
    InTesselHistoryImpl repl_a(path);
    InTesselHistoryImpl repl_b(path);
    SharedGroup a(repl_a);
    // Moves to versions of a that nobody reads or pins.
    SessionOptions keep_newer;
    keep_newer.keep_newer_versions_while_reading = true;
    SharedGroup b(repl_b, keep_newer);
    int64_t next_key = 1;
    int next_id = 0;
    Changes changes{rng, next_key, next_id, {}, {}};
    Changes::create(a.begin_write());
    a.commit();

    Group& g = const_cast<Group&>(b.begin_read());
    Held held;
    held.add_some(g, rng);
    int schema_calls = 0;
    g.set_schema_change_notification_handler([&] { ++schema_calls; });
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        std::vector<VersionID> versions;
        size_t commits = rng() % 3 == 0 ? 9 + rng() % 12 : 1 + rng() % 4;
        for (size_t i = 0; i < commits; ++i) {
            Group& w = a.begin_write();
            for (size_t k = 1 + rng() % 4; k > 0; --k)
                changes.run(w);
            a.commit();
            versions.push_back(a.current_version_id());
        }
        switch (rng() % 5) {
            case 0:
            case 1:
                b.advance_read_transaction();
                break;
            case 2:
                b.advance_read_transaction(versions[rng() % versions.size()]);
                break;
            case 3:
                b.promote_read_to_write();
                changes.merged.clear();
                for (size_t k = rng() % 4; k > 0; --k)
                    changes.run(g);
                held.drop_merged(changes.merged);
                b.commit_keep_reading();
                break;
            case 4:
                b.promote_read_to_write();
                {
                    // Another look at the accessors on the newest snapshot,
                    // before the session's own changes.
                    InTesselHistoryImpl repl_c(path);
                    SharedGroup c(repl_c);
                    held.check(const_cast<Group&>(c.begin_read(b.current_version_id())), changes.moved);
                }
                changes.merged.clear();
                for (size_t k = 1 + rng() % 4; k > 0; --k)
                    changes.run(g);
                held.drop_merged(changes.merged);
                held.drop_detached();
                b.rollback_and_continue_as_read();
                break;
        }
        ASSERT_EQ(b.get_transact_stage(), SharedGroup::transact_Reading);
        {
            InTesselHistoryImpl repl_c(path);
            SharedGroup c(repl_c);
            held.check(const_cast<Group&>(c.begin_read(b.current_version_id())), changes.moved);
        }
        if (HasFatalFailure())
            return;
        held.drop_some(rng);
        held.add_some(g, rng);
    }
    EXPECT_GT(schema_calls, 0);
}

// --- Fuzz: damaged logs of random commits against held accessors ---

// A real log damaged one way: cut short, a bit flipped, a byte substituted,
// or a piece of the log spliced in elsewhere or taken out.
std::string damage(const std::string& log, size_t kind, std::mt19937_64& rng)
{
    std::string out = log;
    auto at = [&](size_t n) { return n == 0 ? 0 : size_t(rng() % n); };
    switch (kind % 4) {
        case 0:
            out.resize(at(log.size()));
            break;
        case 1:
            if (!out.empty())
                out[at(out.size())] ^= char(1 << (rng() % 8));
            break;
        case 2:
            if (!out.empty())
                out[at(out.size())] = char(rng() % 3 == 0 ? rng() % 64 : rng());
            break;
        case 3: {
            size_t from = at(log.size() + 1);
            size_t len = at(std::min<size_t>(log.size() - from, 12) + 1);
            size_t to = at(out.size() + 1);
            if (rng() % 2 == 0)
                out.erase(to, len);
            else
                out.insert(to, log.substr(from, len));
            break;
        }
    }
    return out;
}

// The replay under way, for a fatal check to show before the process ends.
std::string fuzz_replay_text;

extern "C" void show_fuzz_replay(int)
{
    ssize_t written = write(2, fuzz_replay_text.data(), fuzz_replay_text.size());
    (void)written;
    std::signal(SIGABRT, SIG_DFL);
    std::abort();
}

// How a session moves over a log: plainly, with an observer, through the
// object store's tracking advance or its schema-checking advance, or by a
// promotion that is rolled back.
enum class AdvancePath { plain, observed, tracking, checked, promote_and_roll_back };
constexpr AdvancePath advance_paths[] = {AdvancePath::plain, AdvancePath::observed, AdvancePath::tracking,
                                         AdvancePath::checked, AdvancePath::promote_and_roll_back};

void advance(SharedGroup& sg, AdvancePath path)
{
    switch (path) {
        case AdvancePath::plain:
            sg.advance_read_transaction();
            break;
        case AdvancePath::observed: {
            IntObserver observer;
            sg.advance_read_transaction(&observer);
            break;
        }
        case AdvancePath::tracking: {
            _impl::TransactionChangeInfo info;
            info.track_all = true;
            _impl::transaction::advance_read_tracking(sg, info);
            break;
        }
        case AdvancePath::checked:
            _impl::transaction::advance(sg);
            break;
        case AdvancePath::promote_and_roll_back:
            sg.promote_read_to_write();
            sg.rollback_and_continue_as_read();
            break;
    }
}

// Random commits from every change the log records (tables, columns, links,
// lists, moves, erasures, subtables); the log of one is damaged and replayed
// by a session that holds table, row, link-list, subtable and view
// accessors, in each advance path. Refused with BadTransactLog, the session
// reads on afresh; refused with InvalidDatabase (the log parsed whole but
// disagrees with the snapshot), it reads on at its snapshot; accepted,
// everything held reads what a fresh read of the version holds at the same
// place. A cut falls at every byte of each log;
// the undamaged log brings every accessor to its own row.
TEST(ContinuousTransactionFuzz, DamagedLogsAreRefusedOrReadAsAFreshRead)
{
    const uint64_t seed = test::random_seed();
    std::mt19937_64 rng(seed);
    const auto deadline = test::fuzz_deadline(3.0);
    std::signal(SIGABRT, show_fuzz_replay);
    size_t cases = 0, replays = 0, refused = 0, accepted = 0, schema_refusals = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        ++cases;
        SCOPED_TRACE(testing::Message() << "seed " << seed << ", case " << cases);
        TempDir dir;
        std::string path = dir.path("db");
        WatchedHistory repl_a(path);
        WatchedHistory repl_b(path);
        SharedGroup a(repl_a);
        SharedGroup b(repl_b);
        int64_t next_key = 1;
        int next_id = 0;
        Changes changes{rng, next_key, next_id, {}, {}};
        Changes::create(a.begin_write());
        a.commit();
        for (size_t i = rng() % 4; i > 0; --i) {
            Group& w = a.begin_write();
            for (size_t k = 1 + rng() % 6; k > 0; --k)
                changes.run(w);
            a.commit();
        }
        const VersionID before = a.current_version_id();
        // Keeps the version from which every replay starts.
        InTesselHistoryImpl repl_pin(path);
        SharedGroup pin(repl_pin);
        Group& pin_group = const_cast<Group&>(pin.begin_read(before));
        {
            Group& w = a.begin_write();
            for (size_t k = 1 + rng() % 4; k > 0; --k)
                changes.run(w);
        }
        const uint64_t damaged_version = a.commit();
        // Now and then a sound log follows the damaged one.
        if (rng() % 3 == 0) {
            Group& w = a.begin_write();
            changes.run(w);
            a.commit();
        }
        const VersionID after = a.current_version_id();

        // The real log, as the history hands it out.
        std::string log;
        repl_b.m_watch.m_damaged_version = damaged_version;
        repl_b.m_watch.m_damage = [&](const std::string& real) {
            log = real;
            return real;
        };
        {
            Group& g = const_cast<Group&>(b.begin_read(before));
            Held held;
            held.add_some(g, rng);
            b.advance_read_transaction();
            InTesselHistoryImpl repl_c(path);
            SharedGroup c(repl_c);
            held.check(const_cast<Group&>(c.begin_read(after)), changes.moved);
            if (HasFatalFailure())
                return;
            b.end_read();
        }
        // The object store refuses some schema changes whatever the log: its
        // paths are left out where it refuses the real one.
        std::vector<AdvancePath> paths;
        for (AdvancePath mode : advance_paths) {
            try {
                b.begin_read(before);
                advance(b, mode);
                paths.push_back(mode);
            }
            catch (const _impl::UnsupportedSchemaChange&) {
            }
            b.end_read();
        }

        // Several changes of every kind in a write transaction of the
        // session that replays, then its commit or a rollback.
        auto write_on = [&](bool commit) {
            Group& w = b.begin_write();
            for (size_t k = 1 + rng() % 3; k > 0; --k)
                changes.run(w);
            if (commit)
                b.commit();
            else
                b.rollback();
        };

        std::vector<std::string> damaged;
        for (size_t cut = 0; cut < log.size(); ++cut)
            damaged.push_back(log.substr(0, cut));
        for (int i = 0; i < 24; ++i)
            damaged.push_back(damage(log, 1 + size_t(i) % 3, rng));
        for (size_t v = 0; v < damaged.size(); ++v) {
            AdvancePath mode = paths[rng() % paths.size()];
            SCOPED_TRACE(testing::Message() << "log " << test::hex(log) << " read as " << test::hex(damaged[v])
                                            << " in path " << int(mode));
            ++replays;
            fuzz_replay_text = "replaying log " + test::hex(log) + " read as " + test::hex(damaged[v]) +
                               " in path " + std::to_string(int(mode)) + "\n";
            Group& g = const_cast<Group&>(b.begin_read(before));
            Held held;
            for (int i = 0; i < 3; ++i)
                held.add_some(g, rng);
            repl_b.m_watch.m_damage = [&](const std::string&) { return damaged[v]; };
            try {
                advance(b, mode);
            }
            catch (const InvalidDatabase& e) {
                ++refused;
                // Parsed whole, the log disagrees with the snapshot of its
                // file: the transaction reads on at its snapshot, through
                // accessors got again.
                ASSERT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
                ASSERT_EQ(b.get_transact_stage(), SharedGroup::transact_Reading);
                ASSERT_EQ(b.current_version_id(), before);
                for (Held::HeldTable& h : held.tables)
                    ASSERT_FALSE(h.t->is_attached());
                ASSERT_TRUE(g.has_table("a"));
                ASSERT_EQ(render_table(*g.get_table("a")), render_table(*pin_group.get_table("a")));
                b.end_read();
                write_on(false);
                continue;
            }
            catch (const _impl::TransactLogParser::BadTransactLog&) {
                ++refused;
                // Found before the accessors moved, the old snapshot stays;
                // otherwise the transaction ended with them detached.
                if (b.get_transact_stage() == SharedGroup::transact_Reading) {
                    ASSERT_EQ(b.current_version_id(), before);
                    b.end_read();
                }
                else {
                    ASSERT_EQ(b.get_transact_stage(), SharedGroup::transact_Ready);
                    for (Held::HeldTable& h : held.tables)
                        ASSERT_FALSE(h.t->is_attached());
                }
                // The session writes on after the refusal; rolled back, so
                // that every version the replays read stays.
                write_on(false);
                continue;
            }
            catch (const _impl::UnsupportedSchemaChange&) {
                // The object store's own refusal, made before anything moved.
                ASSERT_TRUE(mode == AdvancePath::checked || mode == AdvancePath::tracking);
                ASSERT_EQ(b.get_transact_stage(), SharedGroup::transact_Reading);
                ASSERT_EQ(b.current_version_id(), before);
                ++schema_refusals;
                b.end_read();
                continue;
            }
            ++accepted;
            ASSERT_EQ(b.get_transact_stage(), SharedGroup::transact_Reading);
            ASSERT_EQ(b.current_version_id(), after);
            {
                InTesselHistoryImpl repl_c(path);
                SharedGroup c(repl_c);
                held.check_reads(const_cast<Group&>(c.begin_read(after)));
            }
            if (HasFatalFailure())
                return;
            b.end_read();
        }
        // The session reads the newest version afresh, and commits on it.
        repl_b.m_watch.m_damage = nullptr;
        repl_b.m_watch.m_damaged_version = 0;
        Group& g = const_cast<Group&>(b.begin_read());
        ASSERT_TRUE(g.has_table("a"));
        b.end_read();
        write_on(true);
    }
    std::signal(SIGABRT, SIG_DFL);
    std::fprintf(stderr, "%zu cases, %zu replays: %zu refused, %zu accepted, %zu schema changes refused\n", cases,
                 replays, refused, accepted, schema_refusals);
    EXPECT_GT(refused, 0u);
}

// --- Subtables of subtables ---
//
// A change of a table's spec makes the session read the spec again, and the
// spec accessors of the subtable columns below it are made anew: a reader
// holding a subtable two levels down must read through the new ones.

// "A" (no columns), "U", and "T": v (int) 3, link to "U", sub {x 5, deep {y
// 7, 8}} in row 0.
void create_nested_subtables(Group& w)
{
    w.add_table("A");
    TableRef u = w.add_table("U");
    u->add_column(type_Int, "u");
    u->add_empty_row();
    TableRef t = w.add_table("T");
    t->add_column(type_Int, "v");
    t->add_column_link(type_Link, "link", *u);
    DescriptorRef sub;
    t->add_column(type_Table, "sub", false, &sub);
    sub->add_column(type_Int, "x");
    DescriptorRef deep;
    sub->add_column(type_Table, "deep", &deep);
    deep->add_column(type_Int, "y");
    t->add_empty_row();
    t->set_int(0, 0, 3);
    t->set_link(1, 0, 0);
    TableRef s = t->get_subtable(2, 0);
    s->add_empty_row();
    s->set_int(0, 0, 5);
    TableRef d = s->get_subtable(1, 0);
    d->add_empty_row(2);
    d->set_int(0, 0, 7);
    d->set_int(0, 1, 8);
}

TEST(ContinuousTransactionNestedSubtables, HeldSubtableTwoLevelsDownReadsOnOverChangesOfTheOuterSpec)
{
    using Step = std::function<void(Group&)>;
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"insert_table before it", {[](Group& w) { w.insert_table(0, "X"); }}},
        {"add_column", {[](Group& w) { w.get_table("T")->add_column(type_Int, "w"); }}},
        {"add_search_index", {[](Group& w) { w.get_table("T")->add_search_index(0); }}},
        {"remove_table before it", {[](Group& w) { w.remove_table("A"); }}},
        {"insert_table, then remove_table",
         {[](Group& w) { w.insert_table(0, "X"); }, [](Group& w) { w.remove_table("X"); }}},
    };
    enum class Reader { advance, promote };
    for (const Case& c : cases) {
        for (Reader how : {Reader::advance, Reader::promote}) {
            SCOPED_TRACE(testing::Message() << c.name << (how == Reader::advance ? ", advance" : ", promote"));
            TempDir dir;
            std::string path = dir.path("db");
            InTesselHistoryImpl repl_a(path);
            InTesselHistoryImpl repl_b(path);
            SharedGroup a(repl_a);
            SharedGroup b(repl_b);
            create_nested_subtables(a.begin_write());
            a.commit();
            Group& g = const_cast<Group&>(b.begin_read());
            TableRef t = g.get_table("T");
            TableRef deep = t->get_subtable(2, 0)->get_subtable(1, 0);
            auto check = [&](const char* when) {
                SCOPED_TRACE(when);
                ASSERT_TRUE(deep->is_attached());
                ASSERT_EQ(deep->get_column_count(), 1u);
                EXPECT_EQ(deep->get_column_name(0), "y");
                ASSERT_EQ(deep->size(), 2u);
                EXPECT_EQ(deep->get_int(0, 0), 7);
                EXPECT_EQ(deep->get_int(0, 1), 8);
                EXPECT_EQ(deep->find_first_int(0, 8), 1u);
                ASSERT_TRUE(t->is_attached());
                EXPECT_EQ(t->get_int(0, 0), 3);
                EXPECT_EQ(t->get_link(1, 0), 0u);
                TableRef sub = t->get_subtable(2, 0);
                ASSERT_EQ(sub->size(), 1u);
                EXPECT_EQ(sub->get_int(0, 0), 5);
                EXPECT_EQ(sub->get_subtable(1, 0), deep);
            };
            check("before");
            for (const Step& step : c.steps) {
                step(a.begin_write());
                a.commit();
                if (how == Reader::advance) {
                    b.advance_read_transaction();
                    check("after the advance");
                }
                else {
                    b.promote_read_to_write();
                    check("after the promotion");
                    deep->set_int(0, 0, 70);
                    b.rollback_and_continue_as_read();
                    check("after the rollback");
                }
                if (HasFatalFailure())
                    return;
            }
        }
    }
}

} // namespace
} // namespace tessel
