#include <impl/transact_log_handler.hpp>

#include <binding_context.hpp>
#include <impl/collection_notifier.hpp>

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
    LogBytes()
        : encoder(*this)
    {
        m_buffer.resize(64);
        encoder.set_buffer(m_buffer.data(), m_buffer.data() + m_buffer.size());
    }

    std::string bytes() const
    {
        return std::string(m_buffer.data(), size_t(encoder.write_position() - m_buffer.data()));
    }

    TransactLogEncoder encoder;

    void reserve_log_space(size_t n, char*& free_begin, char*& free_end) override
    {
        size_t used = size_t(free_begin - m_buffer.data());
        if (size_t(free_end - free_begin) < n)
            m_buffer.resize(std::max(m_buffer.size() * 2, used + n));
        free_begin = m_buffer.data() + used;
        free_end = m_buffer.data() + m_buffer.size();
    }
    void append_log_bytes(const char* data, size_t size, char*& free_begin, char*& free_end) override
    {
        reserve_log_space(size, free_begin, free_end);
        free_begin = std::copy(data, data + size, free_begin);
    }

private:
    std::vector<char> m_buffer;
};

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
    e.insert_empty_rows(0, 3, 0, false);
    e.set_int(0, 1, 5, Instruction::instr_Set, 0);
    e.erase_rows(2, 1, 3, true);
    e.clear_table(2);
    EXPECT_NO_THROW(validate(log.bytes()));
}

class TransactionTest : public ::testing::Test {
protected:
    test::TempDir dir;
    std::string path = dir.path("db");
    std::unique_ptr<Replication> history = make_in_file_history(path);
    std::unique_ptr<SharedGroup> sg = std::make_unique<SharedGroup>(*history);
    std::unique_ptr<Replication> other_history = make_in_file_history(path);
    SharedGroup other{*other_history};

    uint64_t version() const
    {
        return sg->get_version_of_current_transaction().version;
    }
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
    transaction::cancel(*sg, nullptr);
    EXPECT_EQ(sg->get_transact_stage(), SharedGroup::transact_Reading);
    EXPECT_EQ(version(), first + 3);
    EXPECT_EQ(SharedGroupFriend::get_group(*sg).get_table("t")->size(), 4u);
}

TEST_F(TransactionTest, MovesInTheWrongStageOrBackwardsAreRefused)
{
    auto kind_of = [](const std::function<void()>& fn) {
        try {
            fn();
        }
        catch (const LogicError& e) {
            return int(e.kind());
        }
        return -1;
    };
    EXPECT_EQ(kind_of([&] { transaction::advance(*sg); }), LogicError::wrong_transactional_state);
    EXPECT_EQ(kind_of([&] { transaction::begin_without_notifications(*sg); }),
              LogicError::wrong_transactional_state);
    EXPECT_EQ(kind_of([&] { transaction::commit(*sg); }), LogicError::wrong_transactional_state);
    EXPECT_EQ(kind_of([&] { transaction::cancel(*sg, nullptr); }), LogicError::wrong_transactional_state);

    commit_elsewhere();
    sg->begin_read();
    VersionID old = sg->get_version_of_current_transaction();
    commit_elsewhere();
    transaction::advance(*sg);
    EXPECT_EQ(kind_of([&] { transaction::advance(*sg, old); }), LogicError::bad_version_number);
    EXPECT_EQ(sg->get_transact_stage(), SharedGroup::transact_Reading);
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
    EXPECT_EQ(log->calls, (Calls{"get_observed_rows"}));

    // A context that closes the handle (drops the session) in did_change
    // ends the move there.
    commit_elsewhere();
    log->calls.clear();
    log->hook = [&](const std::string& call) {
        if (call == "did_change true")
            sg.reset();
    };
    transaction::advance_with_notifiers(sg, &context, package);
    EXPECT_FALSE(sg);
    EXPECT_EQ(log->calls, (Calls{"get_observed_rows", "did_change true"}));
}

} // namespace
