// What an app of the object store is told when its reads meet a damaged
// value: each call whose evaluation met it refuses, naming the file, and
// the app reads on.
#include <list.hpp>
#include <object_accessor.hpp>
#include <results.hpp>
#include <shared_tessel.hpp>

#include <impl/object_accessor_impl.hpp>
#include <impl/tessel_coordinator.hpp>

#include <support/accessor_support.hpp>
#include <support/file_bytes.hpp>
#include <support/temp_dir.hpp>

#include <tessel/array.hpp>
#include <tessel/exceptions.hpp>
#include <tessel/query_expression.hpp>

#include <functional>
#include <string>

using namespace tessel;

namespace {

// Notes whose titles, and tags whose labels, are long enough that each has a
// node of its own; the title of note 7 and the label of tag 1 claim more
// bytes than the file holds, so that a read of either meets damage.
class DamagedValues : public ::testing::Test {
protected:
    static constexpr size_t notes = 20;
    static constexpr size_t tags = 3;
    static constexpr size_t damaged_note = 7;
    static constexpr size_t damaged_tag = 1;

    test::CoordinatorCacheReset reset;
    test::TempDir dir;
    Tessel::Config config;
    std::shared_ptr<Tessel> tessel;
    CppContext ctx;

    static std::string title(size_t i)
    {
        return "title of note " + std::to_string(i) + std::string(80, char('a' + i));
    }
    static std::string label(size_t i)
    {
        return "label of tag " + std::to_string(i) + std::string(80, char('A' + i));
    }

    void SetUp() override
    {
        using P = PropertyType;
        config.path = dir.path("notes.tessel");
        config.schema_version = 1;
        config.schema = Schema{
            ObjectSchema("note", {{"title", P::String}, {"n", P::Int}, {"tag", P::Object | P::Nullable, "tag"}}),
            ObjectSchema("tag", {{"label", P::String}}),
        };
        {
            auto writer = Tessel::get_shared_tessel(config);
            writer->begin_transaction();
            TableRef t = table(*writer, "tag");
            for (size_t i = 0; i < tags; ++i)
                t->set_string(0, t->add_empty_row(), label(i));
            TableRef n = table(*writer, "note");
            for (size_t i = 0; i < notes; ++i) {
                size_t r = n->add_empty_row();
                n->set_string(0, r, title(i));
                n->set_int(1, r, int64_t(i));
                n->set_link(2, r, i % tags);
            }
            writer->commit_transaction();
        }
        _impl::TesselCoordinator::clear_all_caches();
        std::string bytes = test::read_file_bytes(config.path);
        damage_node_of(bytes, title(damaged_note));
        damage_node_of(bytes, label(damaged_tag));
        test::write_file_bytes(config.path, bytes);
        tessel = Tessel::get_shared_tessel(config);
        ctx = CppContext(tessel);
    }

    // The node of the text, not a copy of it in the history's log: the one
    // whose header counts the text and its terminating zero.
    static void damage_node_of(std::string& bytes, const std::string& text)
    {
        size_t node = std::string::npos;
        for (size_t pos = bytes.find(text); pos != std::string::npos; pos = bytes.find(text, pos + 1)) {
            if (pos >= 8 && Array::get_size_from_header(&bytes[pos - 8]) == text.size() + 1)
                node = pos - 8;
        }
        ASSERT_NE(node, std::string::npos);
        bytes[node + 5] = bytes[node + 6] = bytes[node + 7] = char(0xff);
    }

    static TableRef table(Tessel& t, const char* type)
    {
        return ObjectStore::table_for_object_type(t.read_group(), type);
    }
    TableRef table(const char* type)
    {
        return table(*tessel, type);
    }
    Query titled()
    {
        return Query(*table("note")).contains(0, "title of note");
    }
    Object note(size_t i)
    {
        return Object(tessel, *tessel->schema().find("note"), Row(table("note").get(), i));
    }
    void expect_refused(const std::function<void()>& call, const char* what)
    {
        try {
            call();
            ADD_FAILURE() << what << " was not refused";
        }
        catch (const InvalidDatabase& e) {
            EXPECT_EQ(e.get_path(), config.path) << what;
        }
    }
    // What an app that caught the refusal reads next: the undamaged values.
    void expect_reads_on()
    {
        EXPECT_EQ(Results(tessel, Query(*table("note")).greater(1, 9)).size(), 10u);
        EXPECT_EQ(util::any_cast<std::string>(note(3).get_property_value<util::Any>(ctx, "title")), title(3));
        EXPECT_EQ(Results(tessel, *table("note")).sum(1)->get_int(), int64_t(notes * (notes - 1) / 2));
    }
};

// Each call whose evaluation read a damaged value refuses, instead of
// counting, reading or sorting a stand-in; the app reads on after each.
TEST_F(DamagedValues, EveryCallThatMetTheDamageRefusesAndTheAppReadsOn)
{
    struct Case {
        const char* what;
        std::function<void()> call;
    };
    const Case cases[] = {
        {"a count of a query over the value", [&] { Results(tessel, titled()).size(); }},
        {"the rows of that query", [&] { Results(tessel, titled()).get<Row>(0); }},
        {"a sort by the value", [&] { Results(tessel, *table("note")).sort({{"title", true}}).size(); }},
        {"a sort through a link to the value", [&] { Results(tessel, *table("note")).sort({{"tag.label", true}}).size(); }},
        {"a read of the value", [&] { note(damaged_note).get_property_value<util::Any>(ctx, "title"); }},
        {"a read through the link", [&] {
             util::Any tag = note(damaged_tag).get_property_value<util::Any>(ctx, "tag");
             util::any_cast<Object>(tag).get_property_value<util::Any>(ctx, "label");
         }},
        {"a maximum over the query's rows", [&] { Results(tessel, titled()).max(1); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        expect_refused(c.call, c.what);
        expect_reads_on();
    }
}

// A refresh reports what the handle's reads met and did not report: the
// handle stays where it was, and the next refresh moves on.
TEST_F(DamagedValues, ARefreshReportsTheDamageMetAndTheNextMovesOn)
{
    table("note")->get_string(0, damaged_note);
    test::write_elsewhere(config, [](Group& g) {
        TableRef n = g.get_table("class_note");
        n->set_int(1, n->add_empty_row(), 100);
    });
    expect_refused([&] { tessel->refresh(); }, "refresh");
    EXPECT_EQ(table("note")->size(), notes);
    EXPECT_TRUE(tessel->refresh());
    EXPECT_EQ(table("note")->size(), notes + 1);
}

// A notifier whose run met the damage hands its callbacks the refusal, never
// rows chosen by a stand-in.
TEST_F(DamagedValues, ANotifierThatMetTheDamageDeliversTheRefusal)
{
    Results r(tessel, titled());
    test::ChangeRecorder rec;
    auto token = r.add_notification_callback(rec.callback());
    ASSERT_TRUE(test::run_until([&] { return rec.error || !rec.changes.empty(); }));
    EXPECT_TRUE(rec.changes.empty());
    ASSERT_TRUE(rec.error);
    try {
        std::rethrow_exception(rec.error);
    }
    catch (const InvalidDatabase& e) {
        EXPECT_EQ(e.get_path(), config.path);
    }
    catch (...) {
        ADD_FAILURE() << "another error was delivered";
    }
}

} // namespace
