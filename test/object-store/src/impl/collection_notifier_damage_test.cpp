// Notifiers over a file where a link or a list entry names a row past its
// target's rows: the app listens, writes, and lives on.
#include <impl/collection_notifier.hpp>
#include <impl/tessel_coordinator.hpp>
#include <list.hpp>
#include <object_accessor.hpp>
#include <object_store.hpp>
#include <results.hpp>
#include <shared_tessel.hpp>

#include <support/accessor_support.hpp>
#include <support/temp_dir.hpp>
#include <support/tessel_support.hpp>

#include <tessel/column_link.hpp>
#include <tessel/column_linklist.hpp>
#include <tessel/exceptions.hpp>
#include <tessel/table.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>
#include <string>

using namespace tessel;

namespace {

// Notes that link a tag and list tags; tags link a note back, so that a
// change of a tag is looked for through both.
class NotesFile {
public:
    static constexpr size_t num_notes = 10;
    static constexpr size_t num_tags = 3;
    static constexpr size_t damaged_note = 4;
    enum { c_n, c_tag, c_tags };

    test::CoordinatorCacheReset reset;
    test::TempDir dir;
    Tessel::Config config;
    std::shared_ptr<Tessel> tessel;

    NotesFile()
    {
        using P = PropertyType;
        config.path = dir.path("notes.tessel");
        config.schema_version = 1;
        config.schema = Schema{
            ObjectSchema("note", {{"n", P::Int},
                                  {"tag", P::Object | P::Nullable, "tag"},
                                  {"tags", P::Object | P::Array, "tag"}}),
            ObjectSchema("tag", {{"v", P::Int}, {"note", P::Object | P::Nullable, "note"}}),
        };
        tessel = Tessel::get_shared_tessel(config);
        tessel->begin_transaction();
        TableRef tags = table("tag");
        for (size_t i = 0; i < num_tags; ++i)
            tags->set_int(0, tags->add_empty_row(), int64_t(i));
        TableRef notes = table("note");
        for (size_t i = 0; i < num_notes; ++i) {
            size_t row = notes->add_empty_row();
            notes->set_int(c_n, row, int64_t(i));
            notes->set_link(c_tag, row, i % num_tags);
            notes->get_linklist_mutable(c_tags, row)->add(i % num_tags);
        }
        tessel->commit_transaction();
    }

    TableRef table(const char* type)
    {
        return ObjectStore::table_for_object_type(tessel->read_group(), type);
    }

    // The damaged note's link names a tag past the tags' rows.
    void link_past_the_tags()
    {
        tessel->begin_transaction();
        table("note")->get_column_link(c_tag).IntegerColumn::set(damaged_note, int64_t(1 + num_tags + 4));
        tessel->commit_transaction();
    }

    // The damaged note's list holds, after its tag, one past the tags' rows.
    void list_entry_past_the_tags()
    {
        tessel->begin_transaction();
        LinkListColumn& lists = table("note")->get_column_link_list(c_tags);
        IntegerColumn entries(lists.get_alloc(), lists.get_child_ref(damaged_note));
        entries.add(int64_t(num_tags + 4));
        lists.update_child_ref(damaged_note, entries.get_ref());
        tessel->commit_transaction();
    }

    void expect_refusal_of_this_file(std::exception_ptr error)
    {
        ASSERT_TRUE(error);
        try {
            std::rethrow_exception(error);
        }
        catch (const InvalidDatabase& e) {
            EXPECT_EQ(e.get_path(), config.path);
        }
        catch (const std::exception& e) {
            ADD_FAILURE() << "another error was delivered: " << e.what();
        }
    }
};

// What one callback heard: changes, and each refusal.
struct Heard {
    size_t changes = 0;
    size_t refusals = 0;
    std::exception_ptr error;

    CollectionChangeCallback callback()
    {
        return [this](const CollectionChangeSet&, std::exception_ptr e) {
            if (e) {
                error = e;
                ++refusals;
            }
            else {
                ++changes;
            }
        };
    }
    bool anything() const
    {
        return changes || refusals;
    }
};

// A listener on all notes, one on the damaged note's list and one on the
// note itself, while the app writes tags. A run that met the damage hands
// its callbacks the refusal once and is as if it never ran, so the runs
// after it (the next writes, a callback added again) end nothing; the
// notes' run meets the damage through the links as soon as a tag changes,
// the list's wherever it reads the entry. The app reads and writes on.
TEST(DamagedLinkNotifiers, AListenerOverALinkPastItsTargetEndsNothingAndTheAppWritesOn)
{
    using F = NotesFile;
    struct Case {
        const char* what;
        void (NotesFile::*damage)();
        std::function<void(Table& tags)> write;
        // Whether the list's run reads the damage (the list holds it).
        bool list_meets_it;
    };
    const Case cases[] = {
        {"a link past the tags, a tag added", &F::link_past_the_tags,
         [](Table& tags) { tags.set_int(0, tags.add_empty_row(), 100); }, false},
        {"a link past the tags, a tag changed", &F::link_past_the_tags,
         [](Table& tags) { tags.set_int(0, 0, 101); }, false},
        {"a list entry past the tags, a tag added", &F::list_entry_past_the_tags,
         [](Table& tags) { tags.set_int(0, tags.add_empty_row(), 100); }, true},
        {"a list entry past the tags, a tag changed", &F::list_entry_past_the_tags,
         [](Table& tags) { tags.set_int(0, 0, 101); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NotesFile f;
        (f.*c.damage)();
        auto& tessel = f.tessel;
        auto table = [&](const char* type) { return f.table(type); };
        auto expect_refusal_of_this_file = [&](std::exception_ptr e) { f.expect_refusal_of_this_file(e); };
        auto write = [&] {
            tessel->begin_transaction();
            c.write(*table("tag"));
            tessel->commit_transaction();
        };

        Results notes(tessel, *table("note"));
        tessel::List list(tessel, *table("note"), F::c_tags, F::damaged_note);
        Object note(tessel, "note", F::damaged_note);
        Heard heard_notes, heard_list, heard_note;
        auto t1 = notes.add_notification_callback(heard_notes.callback());
        auto t2 = list.add_notification_callback(heard_list.callback());
        auto t3 = note.add_notification_callback(heard_note.callback());
        ASSERT_TRUE(test::run_until([&] {
            return heard_notes.anything() && heard_list.anything() && heard_note.anything();
        }));

        write();
        ASSERT_TRUE(test::run_until([&] { return heard_notes.error && (heard_list.error || !c.list_meets_it); }));
        expect_refusal_of_this_file(heard_notes.error);
        if (c.list_meets_it)
            expect_refusal_of_this_file(heard_list.error);
        else
            EXPECT_EQ(heard_list.refusals, 0u);
        // The note's own listener reads no link.
        EXPECT_EQ(heard_note.refusals, 0u);

        // The runs after the refused one: at the next writes, and for a
        // callback added again, which meets the damage at the next write.
        write();
        tessel->refresh();
        Heard again;
        auto t4 = notes.add_notification_callback(again.callback());
        ASSERT_TRUE(test::run_until([&] { return again.anything(); }));
        write();
        ASSERT_TRUE(test::run_until([&] { return again.error != nullptr; }));
        expect_refusal_of_this_file(again.error);
        write();
        util::RunLoop::current()->run_once(std::chrono::milliseconds(50));
        // Each heard the refusal once, and nothing after it.
        for (Heard* heard : {&heard_notes, &again})
            EXPECT_EQ(heard->refusals, 1u);
        EXPECT_EQ(heard_notes.changes, 1u);
        EXPECT_LE(heard_list.refusals, 1u);

        // The app lives on: results that read no link hear every write,
        // and the handle reads and writes.
        Results tags(tessel, *table("tag"));
        Heard heard_tags;
        auto t5 = tags.add_notification_callback(heard_tags.callback());
        ASSERT_TRUE(test::run_until([&] { return heard_tags.changes == 1; }));
        write();
        ASSERT_TRUE(test::run_until([&] { return heard_tags.changes == 2; }));
        EXPECT_EQ(heard_tags.refusals, 0u);
        EXPECT_EQ(notes.size(), F::num_notes);
        EXPECT_EQ(table("note")->get_int(F::c_n, F::damaged_note + 1), int64_t(F::damaged_note + 1));
    }
}

// A run staged its results and, before the handle took them, the next run
// met the damage: the handle gets the refusal, never the staged results of
// the older version, whose rows the version it reads no longer has.
TEST(DamagedLinkNotifiers, ResultsStagedBeforeARefusedRunAreNotDeliveredAfterIt)
{
    NotesFile f;
    f.list_entry_past_the_tags();
    Results notes(f.tessel, *f.table("note"));
    Heard heard;
    auto token = notes.add_notification_callback(heard.callback());
    ASSERT_TRUE(test::run_until([&] { return heard.anything(); }));

    // A removal changes the rows and no row's values: the run finds its
    // changes without looking through the links, and stages.
    test::write_elsewhere(f.config, [](Group& g) { g.get_table("class_note")->move_last_over(0); });
    // The listener runs on its own; the handle's loop is not run, so what
    // it staged waits. A wait too short only leaves nothing staged.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // A changed tag: the run looks through the links and meets the entry.
    test::write_elsewhere(f.config, [](Group& g) { g.get_table("class_tag")->set_int(0, 0, 101); });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    ASSERT_TRUE(test::run_until([&] { return heard.refusals == 1; }));
    f.expect_refusal_of_this_file(heard.error);
    EXPECT_EQ(notes.size(), NotesFile::num_notes - 1);
}

} // namespace
