// A handle on a test directory with two object types, "object" and "target",
// and helpers to write from another thread and to pump the run loop.
#ifndef TESSEL_TEST_SUPPORT_ACCESSOR_SUPPORT_HPP
#define TESSEL_TEST_SUPPORT_ACCESSOR_SUPPORT_HPP

#include <support/temp_dir.hpp>
#include <support/tessel_support.hpp>

#include <impl/collection_change_builder.hpp>
#include <impl/collection_notifier.hpp>
#include <object_schema.hpp>
#include <schema.hpp>
#include <shared_tessel.hpp>
#include <util/run_loop.hpp>

#include <tessel/group.hpp>
#include <tessel/table.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>
#include <vector>

namespace tessel::test {

// Ranges are half-open: {2, 5} and {7, 8} give 2, 3, 4, 7.
inline std::vector<size_t> indices(const IndexSet& set)
{
    std::vector<size_t> out;
    for (auto& range : set) {
        for (size_t i = range.first; i < range.second; ++i)
            out.push_back(i);
    }
    return out;
}

// Runs the calling thread's loop until `done` or ten seconds passed.
inline bool run_until(const std::function<bool()>& done)
{
    auto loop = util::RunLoop::current();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The condition is tested before the first pass, so one that already holds returns true
    // without running anything.
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        // The short wait lets the condition be tested again even if another thread changed it
        // without waking the loop. The deadline is checked between passes, so a long callback can
        // overrun it.
        loop->run_once(std::chrono::milliseconds(20));
    }
    return true;
}

// Writes in a handle of another thread, opened with `config`.
inline void write_elsewhere(const Tessel::Config& config, const std::function<void(Group&)>& write)
{
    // Joined before returning, so the write is committed by then and the references stay valid.
    // `write` must not throw: an exception leaving a thread function ends the process.
    std::thread([&] {
        auto other = Tessel::get_shared_tessel(config);
        other->begin_transaction();
        write(other->read_group());
        other->commit_transaction();
    }).join();
}

// Opens a fresh handle for each test, with helpers that build on it: fill() writes through that
// handle, while write_elsewhere() opens another one with the same config.
class AccessorTest : public ::testing::Test {
protected:
    // Members are destroyed from the bottom up: the handle goes before the directory that holds
    // its file, and `reset` goes last.
    CoordinatorCacheReset reset;
    TempDir dir;
    Tessel::Config config;
    std::shared_ptr<Tessel> tessel;

    // Columns of "object" in this order.
    enum { c_value, c_name, c_date, c_fvalue, c_link, c_list, c_ints, c_data };

    static Schema schema()
    {
        using P = PropertyType;
        // The properties of "object" must keep the order of the enum above, which the tests use as
        // column numbers. "origins" follows "list" and not "link", so the links made by fill()
        // don't show up in it.
        return Schema{
            ObjectSchema("object",
                         {
                             {"value", P::Int},
                             {"name", P::String | P::Nullable},
                             {"date", P::Date | P::Nullable},
                             {"fvalue", P::Float},
                             {"link", P::Object | P::Nullable, "target"},
                             {"list", P::Object | P::Array, "target"},
                             {"ints", P::Int | P::Array},
                             {"data", P::Data | P::Nullable},
                         }),
            ObjectSchema("target", {{"value", P::Int}, {"id", P::Int}},
                         {{"origins", P::LinkingObjects | P::Array, "object", "list"}}),
            ObjectSchema("keyed", {{"pk", P::Int, true}, {"n", P::Int}, {"s", P::String | P::Nullable}}),
            ObjectSchema("skeyed", {{"pk", P::String, true}, {"n", P::Int}}),
            ObjectSchema("okeyed", {{"pk", P::Int | P::Nullable, true}, {"n", P::Int}}),
        };
    }

    void SetUp() override
    {
        // The path and schema have to be set before the handle is opened, and write_elsewhere()
        // reuses them later.
        config.path = dir.path("db.tessel");
        config.schema = schema();
        config.schema_version = 1;
        tessel = Tessel::get_shared_tessel(config);
    }

    TableRef table(const char* type)
    {
        return ObjectStore::table_for_object_type(tessel->read_group(), type);
    }

    // `n` objects with values n-1 .. 0 and names "a0".., each linking
    // target i % targets; `targets` targets with value 10 * i.
    void fill(size_t n, size_t targets = 3)
    {
        tessel->begin_transaction();
        TableRef t = table("target");
        // Columns 0 and 1 are "value" and "id": three targets get values 0, 10, 20 and ids 0, 1,
        // 2.
        for (size_t i = 0; i < targets; ++i) {
            size_t r = t->add_empty_row();
            t->set_int(0, r, int64_t(10 * i));
            t->set_int(1, r, int64_t(i));
        }
        TableRef o = table("object");
        // With n = 4 and three targets the values are 3, 2, 1, 0 and the links go to rows 0, 1, 2,
        // 0. Links use row numbers counted from 0, so they match the new targets if the table was
        // empty before.
        for (size_t i = 0; i < n; ++i) {
            size_t r = o->add_empty_row();
            o->set_int(c_value, r, int64_t(n - 1 - i));
            o->set_string(c_name, r, "a" + std::to_string(i));
            o->set_float(c_fvalue, r, float(i) / 2);
            // With no targets the modulo would divide by zero, so the link stays unset.
            if (targets)
                o->set_link(c_link, r, i % targets);
        }
        tessel->commit_transaction();
    }

    // Writes in a handle of another thread.
    void write_elsewhere(const std::function<void(Group&)>& write)
    {
        test::write_elsewhere(config, write);
    }

    static bool run_until(const std::function<bool()>& done)
    {
        // The member hides the function of the same name; without `test::` this would call itself
        // for ever.
        return test::run_until(done);
    }
};

// Keeps every delivered change set.
struct ChangeRecorder {
    std::vector<CollectionChangeSet> changes;
    std::exception_ptr error;

    // The callback keeps a pointer to this recorder, so the recorder must stay in place and
    // outlive it. A delivery with an error adds no change set, and a later error replaces an
    // earlier one.
    CollectionChangeCallback callback()
    {
        return [this](const CollectionChangeSet& c, std::exception_ptr e) {
            if (e)
                error = e;
            else
                changes.push_back(c);
        };
    }
};

} // namespace tessel::test

#endif // TESSEL_TEST_SUPPORT_ACCESSOR_SUPPORT_HPP
