#include <gtest/gtest.h>

#include <tessel/descriptor.hpp>
#include <tessel/exceptions.hpp>
#include <tessel/group.hpp>
#include <tessel/link_view.hpp>
#include <tessel/replication.hpp>

#include "support/temp_dir.hpp"
#include "support/transact_log_support.hpp"

#include <algorithm>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

using namespace tessel;

namespace {

// The image of a group in streaming form, as a new file would hold it.
std::string image_of(const Group& group, uint64_t version_number = 0)
{
    std::ostringstream out;
    Group::DefaultTableWriter writer(group, true);
    Group::write(out, group.get_file_format_version(), writer, !group.get_top_array().is_attached(), false,
                 version_number);
    return out.str();
}

std::unique_ptr<Group> open_image(const std::string& image)
{
    return std::make_unique<Group>(BinaryData(image.data(), image.size()), false);
}

template <class F>
LogicError::ErrorKind logic_error_kind(F&& f)
{
    try {
        f();
    }
    catch (const LogicError& e) {
        return e.kind();
    }
    ADD_FAILURE() << "no LogicError";
    return LogicError::ErrorKind(-1);
}

// --- A group whose tables link to one another, and its plain model ---

// Column 0 of every table is "id", unique across the group; the link and
// link-list columns follow. Targets are named by table name and row id, so
// the model does not care where tables and rows sit.
struct ModelTable {
    struct LinkCol {
        std::string name;
        std::string target;
        bool is_list;
    };
    std::string name;
    std::vector<LinkCol> links;
    std::vector<int64_t> ids;
    // Per row, per link column: the target ids (at most one for a link).
    std::vector<std::vector<std::vector<int64_t>>> targets;
};

struct Model {
    std::vector<ModelTable> tables;

    size_t index_of(const std::string& name) const
    {
        for (size_t i = 0; i < tables.size(); ++i) {
            if (tables[i].name == name)
                return i;
        }
        ADD_FAILURE() << "no table " << name;
        return npos;
    }
    ModelTable& operator[](const std::string& name)
    {
        return tables[index_of(name)];
    }
    // How many links of any table reach the row of that id.
    size_t backlink_count(const std::string& table, int64_t id) const
    {
        size_t n = 0;
        for (const ModelTable& origin : tables) {
            for (size_t c = 0; c < origin.links.size(); ++c) {
                if (origin.links[c].target != table)
                    continue;
                for (const auto& row : origin.targets)
                    n += size_t(std::count(row[c].begin(), row[c].end(), id));
            }
        }
        return n;
    }
};

size_t row_of(Table& table, int64_t id)
{
    for (size_t r = 0; r < table.size(); ++r) {
        if (table.get_int(0, r) == id)
            return r;
    }
    ADD_FAILURE() << "no row " << id;
    return npos;
}

// Every table, column, row, link target and backlink count of the group as
// the model has them, read through the group's accessors.
void expect_matches(Group& group, const Model& model)
{
    ASSERT_EQ(group.size(), model.tables.size());
    for (size_t i = 0; i < model.tables.size(); ++i) {
        const ModelTable& m = model.tables[i];
        SCOPED_TRACE(m.name);
        EXPECT_EQ(group.get_table_name(i), m.name);
        EXPECT_EQ(group.find_table(m.name), i);
        TableRef table = group.get_table(i);
        ASSERT_EQ(table->get_index_in_group(), i);
        if (m.ids.empty() && m.links.empty() && table->get_column_count() == 0)
            continue;
        ASSERT_EQ(table->get_column_count(), 1 + m.links.size());
        ASSERT_EQ(table->size(), m.ids.size());
        for (size_t r = 0; r < m.ids.size(); ++r) {
            ASSERT_EQ(table->get_int(0, r), m.ids[r]);
            EXPECT_EQ(table->get_backlink_count(r, false), model.backlink_count(m.name, m.ids[r])) << m.ids[r];
        }
        for (size_t c = 0; c < m.links.size(); ++c) {
            const ModelTable::LinkCol& link = m.links[c];
            size_t col = c + 1;
            EXPECT_EQ(table->get_column_name(col), link.name);
            TableRef target = table->get_link_target(col);
            ASSERT_EQ(target, group.get_table(link.target)) << link.name;
            for (size_t r = 0; r < m.ids.size(); ++r) {
                std::vector<int64_t> ids;
                if (link.is_list) {
                    ConstLinkViewRef list = table->get_linklist(col, r);
                    for (size_t k = 0; k < list->size(); ++k)
                        ids.push_back(target->get_int(0, list->get_target_row_index(k)));
                }
                else if (size_t t = table->get_link(col, r); t != npos) {
                    ids.push_back(target->get_int(0, t));
                }
                EXPECT_EQ(ids, m.targets[r][c]) << link.name << " row " << r;
            }
        }
    }
}

// Adds the columns and rows of a model table (already in the model) to the
// group's table of that name, links included.
void build_table(Group& group, const ModelTable& m)
{
    TableRef table = group.get_table(m.name);
    table->add_column(type_Int, "id");
    for (const auto& link : m.links)
        table->add_column_link(link.is_list ? type_LinkList : type_Link, link.name, *group.get_table(link.target));
    table->add_empty_row(m.ids.size());
    for (size_t r = 0; r < m.ids.size(); ++r)
        table->set_int(0, r, m.ids[r]);
}

void set_links(Group& group, const ModelTable& m)
{
    TableRef table = group.get_table(m.name);
    for (size_t c = 0; c < m.links.size(); ++c) {
        TableRef target = group.get_table(m.links[c].target);
        for (size_t r = 0; r < m.ids.size(); ++r) {
            const std::vector<int64_t>& ids = m.targets[r][c];
            if (m.links[c].is_list) {
                LinkViewRef list = table->get_linklist_mutable(c + 1, r);
                for (int64_t id : ids)
                    list->add(row_of(*target, id));
            }
            else if (!ids.empty()) {
                table->set_link(c + 1, r, row_of(*target, ids[0]));
            }
        }
    }
}

// person: a dog and a list of friends (people); dog: an owner and a list of
// toys; toy: nothing. Each table links to the next, and person to itself.
Model make_scene(Group& group)
{
    Model model;
    model.tables.push_back({"person",
                            {{"dog", "dog", false}, {"friends", "person", true}},
                            {100, 101, 102},
                            {{{200}, {101, 102}}, {{}, {100, 100}}, {{201}, {}}}});
    model.tables.push_back({"dog",
                            {{"owner", "person", false}, {"toys", "toy", true}},
                            {200, 201},
                            {{{102}, {300, 302, 300}}, {{}, {301}}}});
    model.tables.push_back({"toy", {}, {300, 301, 302}, {{}, {}, {}}});
    for (const ModelTable& m : model.tables)
        group.add_table(m.name);
    for (const ModelTable& m : model.tables)
        build_table(group, m);
    for (const ModelTable& m : model.tables)
        set_links(group, m);
    return model;
}

// One change of the directory, made to the group and to the model alike;
// group-level log entries it writes are appended to log.
struct DirectoryStep {
    const char* what;
    std::function<void(Group&, Model&, std::vector<std::string>& log)> apply;
};

ModelTable plain_table(const std::string& name)
{
    return {name, {}, {}, {}};
}

std::vector<DirectoryStep> directory_steps()
{
    return {
        {"insert a table without columns first",
         [](Group& g, Model& m, std::vector<std::string>& log) {
             size_t n = g.size();
             g.insert_table(0, "first");
             m.tables.insert(m.tables.begin(), plain_table("first"));
             log.push_back("insert_table(0, " + std::to_string(n) + ", \"first\")");
         }},
        {"insert a table in the middle, linking to a later table",
         [](Group& g, Model& m, std::vector<std::string>& log) {
             size_t n = g.size();
             g.insert_table(2, "middle");
             ModelTable t{"middle", {{"toy", "toy", false}, {"toys", "toy", true}}, {400, 401},
                          {{{302}, {301, 300}}, {{}, {302}}}};
             m.tables.insert(m.tables.begin() + 2, t);
             build_table(g, t);
             set_links(g, t);
             log.push_back("insert_table(2, " + std::to_string(n) + ", \"middle\")");
         }},
        {"rename a table that links and is linked to",
         [](Group& g, Model& m, std::vector<std::string>& log) {
             size_t i = g.find_table("dog");
             g.rename_table(i, "hound");
             m["dog"].name = "hound";
             for (ModelTable& t : m.tables) {
                 for (auto& link : t.links) {
                     if (link.target == "dog")
                         link.target = "hound";
                 }
             }
             log.push_back("rename_table(" + std::to_string(i) + ", \"hound\")");
         }},
        {"refuse to remove a link target",
         [](Group& g, Model&, std::vector<std::string>&) {
             EXPECT_THROW(g.remove_table("toy"), CrossTableLinkTarget);
             EXPECT_THROW(g.remove_table(g.find_table("person")), CrossTableLinkTarget);
         }},
        {"append a table that links to the first",
         [](Group& g, Model& m, std::vector<std::string>& log) {
             size_t n = g.size();
             g.insert_table(n, "last");
             ModelTable t{"last", {{"people", "person", true}}, {500}, {{{102, 100}}}};
             m.tables.push_back(t);
             build_table(g, t);
             set_links(g, t);
             log.push_back("insert_table(" + std::to_string(n) + ", " + std::to_string(n) + ", \"last\")");
         }},
        {"remove a table that only links to others",
         [](Group& g, Model& m, std::vector<std::string>& log) {
             size_t i = g.find_table("middle");
             size_t n = g.size();
             g.remove_table(i);
             m.tables.erase(m.tables.begin() + std::ptrdiff_t(i));
             log.push_back("erase_table(" + std::to_string(i) + ", " + std::to_string(n) + ")");
         }},
        {"remove the first table",
         [](Group& g, Model& m, std::vector<std::string>& log) {
             size_t n = g.size();
             g.remove_table(0);
             m.tables.erase(m.tables.begin());
             log.push_back("erase_table(0, " + std::to_string(n) + ")");
         }},
        {"insert before everything again",
         [](Group& g, Model& m, std::vector<std::string>& log) {
             size_t n = g.size();
             g.insert_table(0, "again");
             m.tables.insert(m.tables.begin(), plain_table("again"));
             log.push_back("insert_table(0, " + std::to_string(n) + ", \"again\")");
         }},
        {"remove the last table",
         [](Group& g, Model& m, std::vector<std::string>& log) {
             size_t i = g.find_table("last");
             size_t n = g.size();
             g.remove_table("last");
             m.tables.erase(m.tables.begin() + std::ptrdiff_t(i));
             log.push_back("erase_table(" + std::to_string(i) + ", " + std::to_string(n) + ")");
         }},
    };
}

std::vector<std::string> group_level_calls(const std::string& log)
{
    std::vector<std::string> calls;
    for (const std::string& call : test::parse_log(log)) {
        if (call.rfind("insert_table(", 0) == 0 || call.rfind("erase_table(", 0) == 0 ||
            call.rfind("rename_table(", 0) == 0)
            calls.push_back(call);
    }
    return calls;
}

} // namespace

// --- Directory of tables ---

TEST(GroupDirectory, LinksKeepTheirTargetsThroughEveryChangeWithLiveAccessors)
{
    test::LogKeepingReplication repl;
    Group group;
    group.get_alloc().set_replication(&repl);
    repl.begin_write();
    Model model = make_scene(group);
    std::vector<std::string> expected_log;
    for (const ModelTable& m : model.tables)
        expected_log.push_back("insert_table(" + std::to_string(model.index_of(m.name)) + ", " +
                               std::to_string(model.index_of(m.name)) + ", \"" + m.name + "\")");
    // Every accessor of the scene stays held from here on.
    std::vector<TableRef> held;
    for (size_t i = 0; i < group.size(); ++i)
        held.push_back(group.get_table(i));

    for (const DirectoryStep& step : directory_steps()) {
        SCOPED_TRACE(step.what);
        step.apply(group, model, expected_log);
        expect_matches(group, model);
        expect_matches(*open_image(image_of(group)), model);
        for (size_t i = 0; i < group.size(); ++i)
            held.push_back(group.get_table(i));
    }
    EXPECT_EQ(group_level_calls(repl.commit()), expected_log);
}

TEST(GroupDirectory, LinksKeepTheirTargetsThroughEveryChangeWithoutAccessors)
{
    // Each step starts on a freshly opened image, where no table has an
    // accessor until the step itself makes one.
    std::string image;
    Model model;
    {
        Group group;
        model = make_scene(group);
        image = image_of(group);
    }
    for (const DirectoryStep& step : directory_steps()) {
        SCOPED_TRACE(step.what);
        std::unique_ptr<Group> group = open_image(image);
        std::vector<std::string> log;
        step.apply(*group, model, log);
        image = image_of(*group);
        expect_matches(*group, model);
        expect_matches(*open_image(image), model);
    }
}

TEST(GroupDirectory, RemovingATableThatLinksOutTakesTheBacklinkColumnsOfItsTargets)
{
    Group group;
    Model model = make_scene(group);
    TableRef toy = group.get_table("toy");
    size_t toy_columns = toy->get_spec().get_column_count();
    // The dog table is a target too: it goes once nothing links to it.
    group.get_table("person")->remove_column(1);
    TableRef dog = group.get_table("dog");
    group.remove_table("dog");
    EXPECT_FALSE(dog->is_attached());
    EXPECT_EQ(toy->get_spec().get_column_count(), toy_columns - 1);
    for (size_t r = 0; r < toy->size(); ++r)
        EXPECT_EQ(toy->get_backlink_count(r, false), 0u);
    EXPECT_EQ(group.find_table("dog"), npos);
    EXPECT_EQ(group.get_table("toy")->get_index_in_group(), 1u);
}

TEST(GroupDirectory, RefusalsChangeNothing)
{
    test::LogKeepingReplication repl;
    Group group;
    group.get_alloc().set_replication(&repl);
    Model model = make_scene(group);
    repl.begin_write();

    std::string name_63(63, 'n');
    std::string name_64(64, 'n');
    EXPECT_THROW(group.add_table("dog"), TableNameInUse);
    EXPECT_THROW(group.insert_table(0, "dog"), TableNameInUse);
    EXPECT_THROW(group.rename_table(0, "dog"), TableNameInUse);
    EXPECT_THROW(group.remove_table("toy"), CrossTableLinkTarget);
    EXPECT_EQ(logic_error_kind([&] { group.add_table(name_64); }), LogicError::table_name_too_long);
    EXPECT_EQ(logic_error_kind([&] { group.rename_table(0, name_64); }), LogicError::table_name_too_long);
    EXPECT_EQ(logic_error_kind([&] { group.insert_table(4, "x"); }), LogicError::table_index_out_of_range);
    EXPECT_EQ(logic_error_kind([&] { group.get_table(3); }), LogicError::table_index_out_of_range);
    EXPECT_EQ(logic_error_kind([&] { group.remove_table(3); }), LogicError::table_index_out_of_range);
    EXPECT_EQ(logic_error_kind([&] { group.rename_table(3, "x"); }), LogicError::table_index_out_of_range);
    EXPECT_EQ(logic_error_kind([&] { group.get_table_name(3); }), LogicError::table_index_out_of_range);
    EXPECT_EQ(repl.commit(), "");
    expect_matches(group, model);

    // The limits themselves are accepted; a duplicate name only when asked
    // not to care.
    repl.begin_write();
    group.insert_table(3, name_63);
    group.rename_table(3, "cat");
    group.rename_table(3, "cat");
    group.insert_table(0, "dog", false);
    EXPECT_EQ(group.find_table("dog"), 0u);
    EXPECT_EQ(group_level_calls(repl.commit()),
              (std::vector<std::string>{"insert_table(3, 3, \"" + name_63 + "\")", "rename_table(3, \"cat\")",
                                        "insert_table(0, 4, \"dog\")"}));
}

TEST(GroupDirectory, DetachedGroupRefusesTableOperations)
{
    Group group{Group::unattached_tag()};
    EXPECT_FALSE(group.is_attached());
    EXPECT_EQ(group.size(), 0u);
    EXPECT_FALSE(group.has_table("a"));
    EXPECT_THROW(group.add_table("a"), TableNameInUse);
    EXPECT_EQ(logic_error_kind([&] { group.add_table("a", false); }), LogicError::detached_accessor);
    EXPECT_EQ(logic_error_kind([&] { group.get_table(0); }), LogicError::detached_accessor);
    EXPECT_EQ(logic_error_kind([&] { group.get_table("a"); }), LogicError::detached_accessor);
    EXPECT_EQ(logic_error_kind([&] { group.remove_table(0); }), LogicError::detached_accessor);
    EXPECT_EQ(logic_error_kind([&] { group.rename_table(0, "b"); }), LogicError::detached_accessor);
    EXPECT_EQ(logic_error_kind([&] { group.get_or_add_table("a"); }), LogicError::detached_accessor);
}

TEST(GroupDirectory, AccessorsAreCachedAndDetachWithTheGroup)
{
    TableRef kept;
    Table* first = nullptr;
    {
        Group group;
        group.add_table("a")->add_column(type_Int, "x");
        group.add_table("b");
        first = group.get_table(0).get();
        // The group keeps the accessor counted while nobody else holds it.
        EXPECT_EQ(group.get_table("a").get(), first);
        EXPECT_EQ(group.get_table_accessor(0), first);
        EXPECT_EQ(group.get_table_by_name("b"), group.get_table(1).get());
        EXPECT_EQ(group.get_table_by_name("none"), nullptr);
        EXPECT_FALSE(group.get_table("none"));

        bool added = true;
        EXPECT_EQ(group.get_or_add_table("a", &added).get(), first);
        EXPECT_FALSE(added);
        TableRef c = group.get_or_add_table("c", &added);
        EXPECT_TRUE(added);
        EXPECT_EQ(group.find_table("c"), 2u);
        kept = group.get_table(0);
    }
    // The accessor outlives its group, detached.
    EXPECT_EQ(kept.get(), first);
    EXPECT_FALSE(kept->is_attached());
}

TEST(GroupDirectory, MatcherAndSetterSeeTheTable)
{
    Group group;
    auto has_one_int_column = [](const Spec& spec) {
        return spec.get_column_count() == 1 && spec.get_column_type(0) == col_type_Int;
    };
    auto add_int_column = [](Table& table) { table.add_column(type_Int, "x"); };

    Table* a = group.insert_table(0, "a", add_int_column, true);
    EXPECT_EQ(a->get_column_count(), 1u);
    EXPECT_EQ(group.get_table_accessor(0, has_one_int_column), a);
    EXPECT_EQ(group.get_table_by_name("a", has_one_int_column), a);

    bool added = false;
    Table* b = group.get_or_insert_table("b", has_one_int_column, nullptr, &added);
    EXPECT_TRUE(added);
    EXPECT_THROW(group.get_table_accessor(1, has_one_int_column), DescriptorMismatch);
    EXPECT_THROW(group.get_or_insert_table("b", has_one_int_column, add_int_column, &added), DescriptorMismatch);
    EXPECT_EQ(b->get_column_count(), 0u);
    EXPECT_EQ(group.get_or_insert_table("c", has_one_int_column, add_int_column, &added)->get_column_count(), 1u);

    try {
        group.get_table_by_name("b", has_one_int_column);
        FAIL();
    }
    catch (const DescriptorMismatch& e) {
        EXPECT_STREQ(e.message(), "Table descriptor mismatch");
    }
    EXPECT_STREQ(TableNameInUse().message(), "The specified table name is already in use");
    EXPECT_STREQ(CrossTableLinkTarget().message(), "Table is target of cross-table link columns");
}

TEST(GroupDirectory, CascadeHandlerHearsOfStrongLinkRemovals)
{
    Group group;
    TableRef origin = group.add_table("origin");
    TableRef target = group.add_table("target");
    target->add_column(type_Int, "v");
    origin->add_column_link(type_Link, "l", *target, link_Strong);
    origin->add_empty_row(2);
    target->add_empty_row(2);
    origin->set_link(0, 0, 1);

    std::vector<std::pair<size_t, size_t>> rows;
    group.set_cascade_notification_handler([&](const CascadeState& state) {
        for (const CascadeRow& row : state.rows)
            rows.emplace_back(row.table_ndx(), row.row_ndx);
    });
    origin->move_last_over(0);
    EXPECT_EQ(rows, (std::vector<std::pair<size_t, size_t>>{{0, 0}, {1, 1}}));
    EXPECT_EQ(target->size(), 1u);
    group.set_cascade_notification_handler(nullptr);
    EXPECT_FALSE(group.get_cascade_notification_handler());
}
