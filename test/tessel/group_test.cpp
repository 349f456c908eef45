/*
 * Exercises a Group as a directory of linked tables, as a streamed image, as a file on disk and as
 * the snapshot that a session attaches. The directory tests make each change both to a group and
 * to a plain model, then compare the two through accessors and again after writing and reopening
 * an image. The layout tests take such an image apart by offset, or patch it and look at how
 * opening reacts. The round-trip tests turn a group into text before and after writing. An image
 * opened without ownership is borrowed, so its string must outlive the group.
 */
#include <gtest/gtest.h>

#include <tessel/descriptor.hpp>
#include <tessel/exceptions.hpp>
#include <tessel/group.hpp>
#include <tessel/group_shared.hpp>
#include <tessel/link_view.hpp>
#include <tessel/replication.hpp>

#include <tessel/index_string.hpp>
#include <tessel/column.hpp>
#include <tessel/column_mixed.hpp>
#include <tessel/util/file_mapper.hpp>
#include <tessel/util/misc_errors.hpp>

#include "support/fatal_report.hpp"
#include "support/file_size_limit.hpp"
#include "support/mixed_cells.hpp"
#include "support/random_seed.hpp"
#include "support/session_support.hpp"
#include "support/temp_dir.hpp"
#include "support/transact_log_support.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>

using namespace tessel;

namespace {

// The image of a group in streaming form, as a new file would hold it.
std::string image_of(const Group& group, uint64_t version_number = 0)
{
    // The two flags passed to write are whether to leave out the top array and whether to pad for
    // encryption. The first follows the group, since a group with no attached top array has no
    // directory to write.
    std::ostringstream out;
    Group::DefaultTableWriter writer(group, true);
    Group::write(out, group.get_file_format_version(), writer, !group.get_top_array().is_attached(), false,
                 version_number);
    return out.str();
}

// The group reads straight from the string's bytes, because false leaves ownership with the
// caller. Passing a temporary works only while the group dies in the same full expression, as in
// the expect_matches calls below.
std::unique_ptr<Group> open_image(const std::string& image)
{
    return std::make_unique<Group>(BinaryData(image.data(), image.size()), false);
}

// Runs f and hands back the kind of the LogicError it threw, so that a test can compare exact
// kinds. An exception of another type passes through to the test. When nothing is thrown, the
// failure is recorded here and the -1 only gives the caller's comparison something to work on.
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
    // Entry c of links describes column c + 1 of the group's table, because column 0 holds the id.
    // The target is a name, so renaming a table means rewriting it here as well.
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

    // A linear search by current name. A name that the model lacks records a test failure and
    // yields npos, so callers look a table up before they rename it.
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
        // Each occurrence counts, not each linking row. In make_scene person 100 has two
        // backlinks, both from the friends list {100, 100} of person 101, and person 102 has two
        // as well, one from a friends list and one as the owner of dog 200.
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

// Finds the present position of a row from its id. The first match is enough because ids are
// unique, and the scan is repeated at each call so that no row number is remembered across a
// change.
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
    // The sizes are asserted rather than expected, here and below, since the loops index the group
    // by the model's counts and would run past its end if the two differed.
    ASSERT_EQ(group.size(), model.tables.size());
    for (size_t i = 0; i < model.tables.size(); ++i) {
        const ModelTable& m = model.tables[i];
        SCOPED_TRACE(m.name);
        EXPECT_EQ(group.get_table_name(i), m.name);
        EXPECT_EQ(group.find_table(m.name), i);
        TableRef table = group.get_table(i);
        ASSERT_EQ(table->get_index_in_group(), i);
        // A table made by plain_table never went through build_table, so it lacks even the id
        // column and would fail the count of 1 + links. The toy table has no links either, but it
        // has ids and is compared in full.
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
            // The link column must lead to the table that the group itself returns under the
            // model's name. This catches a column that still carries the table index from before
            // an insertion or removal.
            TableRef target = table->get_link_target(col);
            ASSERT_EQ(target, group.get_table(link.target)) << link.name;
            for (size_t r = 0; r < m.ids.size(); ++r) {
                // Row positions are turned back into ids before comparing. The vectors keep list
                // order and repeats, so {300, 302, 300} must come back exactly so, and a null link
                // gives an empty vector.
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
    // The tables named as link targets must already be in the group, because add_column_link needs
    // the target table itself. The id column goes in first, which is what makes link column c land
    // at c + 1.
    TableRef table = group.get_table(m.name);
    table->add_column(type_Int, "id");
    for (const auto& link : m.links)
        table->add_column_link(link.is_list ? type_LinkList : type_Link, link.name, *group.get_table(link.target));
    table->add_empty_row(m.ids.size());
    for (size_t r = 0; r < m.ids.size(); ++r)
        table->set_int(0, r, m.ids[r]);
}

// Runs after build_table, once the target rows exist. It appends to lists without clearing them,
// so it is meant for fresh rows; a second call would double each list.
void set_links(Group& group, const ModelTable& m)
{
    TableRef table = group.get_table(m.name);
    for (size_t c = 0; c < m.links.size(); ++c) {
        TableRef target = group.get_table(m.links[c].target);
        for (size_t r = 0; r < m.ids.size(); ++r) {
            const std::vector<int64_t>& ids = m.targets[r][c];
            if (m.links[c].is_list) {
                // List entries are added in the model's order, and a target named twice is added
                // twice, which gives that row two backlinks.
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
    // The work is done in three passes because the links form a cycle: person links to dog and dog
    // links back to person. All tables must exist before the columns can name them, and all rows
    // must exist before links can point at them.
    Model model;
    // In targets the outer braces are rows and the inner ones link columns. Person 100 has dog 200
    // and friends 101 and 102, person 101 has no dog and lists 100 twice, and person 102 has dog
    // 201 and an empty list.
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
    // Shown as the trace text when a check after this step fails.
    const char* what;
    std::function<void(Group&, Model&, std::vector<std::string>& log)> apply;
};

ModelTable plain_table(const std::string& name)
{
    return {name, {}, {}, {}};
}

// The steps build on one another and must run in this order. From person, dog, toy they pass
// through first, person, middle, dog, toy, then gain last, lose middle and first, gain again, and
// end as again, person, hound, toy.
std::vector<DirectoryStep> directory_steps()
{
    return {
        {"insert a table without columns first",
         [](Group& g, Model& m, std::vector<std::string>& log) {
             // The size is read before the change because the log entry carries the table count
             // from before it. With three tables in the group the entry reads insert_table(0, 3,
             // "first"). The other steps that insert or remove do the same.
             size_t n = g.size();
             g.insert_table(0, "first");
             m.tables.insert(m.tables.begin(), plain_table("first"));
             log.push_back("insert_table(0, " + std::to_string(n) + ", \"first\")");
         }},
        {"insert a table in the middle, linking to a later table",
         [](Group& g, Model& m, std::vector<std::string>& log) {
             size_t n = g.size();
             g.insert_table(2, "middle");
             // This table links twice to toy, once through a single link and once through a list,
             // so toy gains two backlink sources. Toy 302 then has three backlinks: one from dog
             // 200, one from the link of 400 and one from the list of 401.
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
             // The table is looked up under its old name before that name is replaced. The loop
             // then renames the targets too, such as the dog link of person, since the model finds
             // targets by name while the group's own links need no change.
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
             // Both the overload by name and the one by index are tried. Toy is still the target
             // of hound and middle, and person is the target of hound's owner column. Nothing is
             // added to the log, so a refused removal must leave no entry behind.
             EXPECT_THROW(g.remove_table("toy"), CrossTableLinkTarget);
             EXPECT_THROW(g.remove_table(g.find_table("person")), CrossTableLinkTarget);
         }},
        {"append a table that links to the first",
         [](Group& g, Model& m, std::vector<std::string>& log) {
             size_t n = g.size();
             // The position n equals the current size, which is the largest that insert_table
             // accepts and amounts to appending.
             g.insert_table(n, "last");
             ModelTable t{"last", {{"people", "person", true}}, {500}, {{{102, 100}}}};
             m.tables.push_back(t);
             build_table(g, t);
             set_links(g, t);
             log.push_back("insert_table(" + std::to_string(n) + ", " + std::to_string(n) + ", \"last\")");
         }},
        {"remove a table that only links to others",
         [](Group& g, Model& m, std::vector<std::string>& log) {
             // Nothing links to middle, so it can go even though it links to toy. Its backlinks on
             // toy must go with it: toy 302 falls from three backlinks to one. The entry is
             // erase_table(2, 6), with the count from before the removal.
             size_t i = g.find_table("middle");
             size_t n = g.size();
             g.remove_table(i);
             m.tables.erase(m.tables.begin() + std::ptrdiff_t(i));
             log.push_back("erase_table(" + std::to_string(i) + ", " + std::to_string(n) + ")");
         }},
        {"remove the first table",
         [](Group& g, Model& m, std::vector<std::string>& log) {
             size_t n = g.size();
             // Removing position 0 moves the remaining tables down by one, so person goes from
             // index 1 to 0 and links that lead to it must follow.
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
    // Keeps the entries that add, remove or rename tables and drops those about columns and rows,
    // which the steps also produce but the expected list does not contain. Searching backwards
    // from position 0 for a match at 0 is a test for a prefix.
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
    // The write begins before the scene is made, so the three insertions of make_scene are part of
    // the log that commit returns.
    repl.begin_write();
    Model model = make_scene(group);
    std::vector<std::string> expected_log;
    // Each table was appended, so its index equals the count before it was added. The entries are
    // insert_table(0, 0, "person"), then 1, 1 for dog and 2, 2 for toy.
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
        // The written image is compared as well as the live group, since accessors could hold
        // correct state while the stored refs and indexes were wrong. The temporary image string
        // lives until the end of this statement, long enough for the group that borrows it.
        expect_matches(*open_image(image_of(group)), model);
        // The table that this step may have added is held too, so that later steps meet its live
        // accessor. Holding further references to the same accessors does no harm.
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
    // The group that builds the scene ends with its block, so just the image and the model carry
    // over to the first step.
    Model model;
    {
        Group group;
        model = make_scene(group);
        image = image_of(group);
    }
    for (const DirectoryStep& step : directory_steps()) {
        SCOPED_TRACE(step.what);
        // The group reads this buffer for as long as it lives.
        const std::string before = image;
        std::unique_ptr<Group> group = open_image(before);
        std::vector<std::string> log;
        step.apply(*group, model, log);
        // The image is taken before the comparison, because expect_matches makes an accessor for
        // each table. What gets written is therefore the state that the step itself left behind.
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
    // The spec also counts the hidden backlink columns, which get_column_count of the table leaves
    // out. Toy has its id and one backlink column for dog's toys list, so the spec's count goes
    // from 2 to 1.
    size_t toy_columns = toy->get_spec().get_column_count();
    // The dog table is a target too: it goes once nothing links to it.
    group.get_table("person")->remove_column(1);
    TableRef dog = group.get_table("dog");
    // After the dog column of person is removed, dog is no longer a target and may go. Its own
    // links to person and toy do not stand in the way, and the held accessor must end up detached.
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
    // The scene is made before begin_write, so that the log of the refused calls starts empty and
    // commit can be compared with an empty string.
    Model model = make_scene(group);
    repl.begin_write();

    // A name of 63 bytes is the longest accepted and one of 64 is refused.
    std::string name_63(63, 'n');
    std::string name_64(64, 'n');
    EXPECT_THROW(group.add_table("dog"), TableNameInUse);
    EXPECT_THROW(group.insert_table(0, "dog"), TableNameInUse);
    EXPECT_THROW(group.rename_table(0, "dog"), TableNameInUse);
    EXPECT_THROW(group.remove_table("toy"), CrossTableLinkTarget);
    EXPECT_EQ(logic_error_kind([&] { group.add_table(name_64); }), LogicError::table_name_too_long);
    EXPECT_EQ(logic_error_kind([&] { group.rename_table(0, name_64); }), LogicError::table_name_too_long);
    // With three tables the valid positions for inserting are 0 to 3, because 3 appends, so 4 is
    // the first bad one. For the calls that need an existing table 3 is already out of range.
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
    // The new table gets the short name twice. The second call names the table as it is already
    // called, and the list expected below holds a single rename entry for the two calls.
    group.rename_table(3, "cat");
    group.rename_table(3, "cat");
    // Passing false turns off the check for a name in use, which leaves two tables called dog, at
    // 0 and at 2. A lookup by name returns the lower index.
    group.insert_table(0, "dog", false);
    EXPECT_EQ(group.find_table("dog"), 0u);
    EXPECT_EQ(group_level_calls(repl.commit()),
              (std::vector<std::string>{"insert_table(3, 3, \"" + name_63 + "\")", "rename_table(3, \"cat\")",
                                        "insert_table(0, 4, \"dog\")"}));
}

TEST(GroupDirectory, DetachedGroupRefusesTableOperations)
{
    // A group made with this tag has nothing open behind it. Its size and has_table answer as for
    // an empty group instead of throwing.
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
    // A bare pointer that holds no reference. It serves to compare identity, so that a second
    // accessor made for the same table would show.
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

        // Set to the opposite of what the next call should report, so that a call that never
        // writes it would fail the check. The same variable then has to turn true when c is
        // created.
        bool added = true;
        EXPECT_EQ(group.get_or_add_table("a", &added).get(), first);
        EXPECT_FALSE(added);
        TableRef c = group.get_or_add_table("c", &added);
        EXPECT_TRUE(added);
        EXPECT_EQ(group.find_table("c"), 2u);
        // This reference takes the table out of the block. The group's destructor detaches the
        // accessor but cannot free it while kept still counts it.
        kept = group.get_table(0);
    }
    // The accessor outlives its group, detached.
    EXPECT_EQ(kept.get(), first);
    EXPECT_FALSE(kept->is_attached());
}

TEST(GroupDirectory, MatcherAndSetterSeeTheTable)
{
    Group group;
    // A matcher judges a table by its spec. The calls that take one throw DescriptorMismatch when
    // an existing table fails it.
    auto has_one_int_column = [](const Spec& spec) {
        return spec.get_column_count() == 1 && spec.get_column_type(0) == col_type_Int;
    };
    // A setter receives a table that has just been created and gives it its columns. It does not
    // run on a table found under its name.
    auto add_int_column = [](Table& table) { table.add_column(type_Int, "x"); };

    Table* a = group.insert_table(0, "a", add_int_column, true);
    EXPECT_EQ(a->get_column_count(), 1u);
    EXPECT_EQ(group.get_table_accessor(0, has_one_int_column), a);
    EXPECT_EQ(group.get_table_by_name("a", has_one_int_column), a);

    bool added = false;
    // The matcher is not applied to a table that the call creates: b is made with no columns,
    // which the matcher would reject, and still it is returned. The later lookups with the same
    // matcher then fail.
    Table* b = group.get_or_insert_table("b", has_one_int_column, nullptr, &added);
    EXPECT_TRUE(added);
    EXPECT_THROW(group.get_table_accessor(1, has_one_int_column), DescriptorMismatch);
    // The setter here could have made b match, but b already exists, so the call throws and the
    // column count stays 0.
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
    // With a strong link, a target row goes when its last strong link goes. Target row 1 depends
    // on origin row 0 alone, while target row 0 was never linked and must survive.
    origin->add_column_link(type_Link, "l", *target, link_Strong);
    origin->add_empty_row(2);
    target->add_empty_row(2);
    origin->set_link(0, 0, 1);

    std::vector<std::pair<size_t, size_t>> rows;
    // Each pair is a table index and a row index, gathered while the cascade runs. The handler
    // refers to the local vector and is reset before the test ends.
    group.set_cascade_notification_handler([&](const CascadeState& state) {
        for (const CascadeRow& row : state.rows)
            rows.emplace_back(row.table_ndx(), row.row_ndx);
    });
    origin->move_last_over(0);
    // The handler hears of the row removed directly, {0, 0}, as well as of the row that the
    // cascade takes with it, {1, 1}.
    EXPECT_EQ(rows, (std::vector<std::pair<size_t, size_t>>{{0, 0}, {1, 1}}));
    EXPECT_EQ(target->size(), 1u);
    group.set_cascade_notification_handler(nullptr);
    EXPECT_FALSE(group.get_cascade_notification_handler());
}

// --- File layout ---

namespace {

// The bytes of an image, read and patched as the file layout places them.
struct Image {
    std::string bytes;

    // The bytes are copied out instead of being read through a cast pointer, since a string gives
    // no alignment for a 64-bit value. The value is taken in the byte order of the machine.
    uint64_t u64(size_t pos) const
    {
        uint64_t v;
        std::memcpy(&v, bytes.data() + pos, 8);
        return v;
    }
    void put_u64(size_t pos, uint64_t v)
    {
        std::memcpy(&bytes[pos], &v, 8);
    }
    ref_type top_ref() const
    {
        // A streamed image ends in 16 bytes of footer, of which the first eight hold the ref of
        // the top array. This does not hold for a file that has been committed to, where the
        // header holds it.
        return ref_type(u64(bytes.size() - 16));
    }
    const char* header(ref_type ref) const
    {
        // A ref is the node's byte offset from the start of the image, so adding it to the data
        // gives the node's header. The pointer is valid until the string changes.
        return bytes.data() + ref;
    }
    int64_t slot(ref_type ref, size_t i) const
    {
        return Array::get(header(ref), i);
    }
    // Widths of 8 bits and more.
    void set_slot(ref_type ref, size_t i, int64_t value)
    {
        // Slots narrower than a byte are packed together and cannot be patched with a plain copy,
        // hence the lower limit. The value must also fit the present width, because patching
        // cannot widen a node.
        size_t width = Array::get_width_from_header(header(ref));
        ASSERT_GE(width, 8u);
        ASSERT_TRUE(value >= lbound_for_width(width) && value <= ubound_for_width(width)) << value;
        // Slots start after the 8-byte header. With 16-bit slots, slot 2 lies at ref + 8 + 4 and
        // takes two bytes. Copying the low bytes of the value relies on little-endian order.
        std::memcpy(&bytes[ref + 8 + i * width / 8], &value, width / 8);
    }
    void set_size(ref_type ref, size_t size)
    {
        // Only the count in the header changes. The slots stay where they are, so a smaller size
        // hides the last ones and a larger size takes in whatever bytes follow.
        Array::set_header_size(size, &bytes[ref]);
    }
    size_t num_slots(ref_type ref) const
    {
        return Array::get_size_from_header(header(ref));
    }
};

Image image(const Group& group, uint64_t version_number = 0)
{
    return Image{image_of(group, version_number)};
}

// Two tables with values that can be recomputed from the row, which other tests read back. Alpha
// must come first because beta's list column links to it.
void add_sample_tables(Group& group)
{
    TableRef a = group.add_table("alpha");
    a->add_column(type_Int, "i");
    a->add_column(type_String, "s");
    a->add_search_index(1);
    a->add_empty_row(50);
    for (size_t r = 0; r < 50; ++r) {
        // Row 3 holds 3000009 and row 49 holds 49000147. The strings repeat in length every seven
        // rows: row 3 has three letters, row 13 has six and row 7 is empty.
        a->set_int(0, r, int64_t(r) * 1000003);
        a->set_string(1, r, std::string(r % 7, 'q'));
    }
    TableRef b = group.add_table("beta");
    b->add_column(type_Double, "d");
    b->add_column_link(type_LinkList, "l", *a);
    b->add_empty_row(3);
    // The only link in the sample: row 2 of beta lists row 7 of alpha. Tests that reopen the group
    // look for this 7.
    b->get_linklist_mutable(1, 2)->add(7);
}

// Every node reachable from ref: its position and byte size.
void collect_nodes(const Image& img, ref_type ref, std::vector<std::pair<ref_type, size_t>>& nodes)
{
    // Walks the tree depth first, each node before its children. Without the has-references flag
    // the slots are plain values and the walk stops there.
    const char* h = img.header(ref);
    nodes.emplace_back(ref, Array::get_byte_size_from_header(h));
    if (!Array::get_hasrefs_from_header(h))
        return;
    for (size_t i = 0; i < Array::get_size_from_header(h); ++i) {
        int64_t v = Array::get(h, i);
        // A slot of 0 is a null ref. Refs are multiples of 8, so an odd slot is a tagged integer,
        // such as the size in slot 2 of the top array, and must not be followed.
        if (v == 0 || (v & 1) != 0)
            continue;
        // Children first: every child lies below its parent.
        EXPECT_LT(ref_type(v), ref);
        collect_nodes(img, ref_type(v), nodes);
    }
}

// Turns the outcome of opening into text, so that valid and invalid images can go through the same
// comparison. A buffer has no path, which is why the exception's path must be empty. Exceptions of
// other types are not caught.
std::string invalid_database_message(const std::string& bytes)
{
    try {
        Group group(BinaryData(bytes.data(), bytes.size()), false);
    }
    catch (const InvalidDatabase& e) {
        EXPECT_EQ(e.get_path(), "");
        return e.message();
    }
    return "(opened)";
}

} // namespace

TEST(GroupImage, StreamingImageIsHeaderNodesChildrenFirstTopLastAndFooter)
{
    Group group;
    add_sample_tables(group);
    Image img = image(group);
    const std::string& b = img.bytes;

    // The streaming header: all ones, 0, the mnemonic, version 9.
    ASSERT_GE(b.size(), 40u);
    EXPECT_EQ(img.u64(0), ~uint64_t(0));
    EXPECT_EQ(img.u64(8), 0u);
    EXPECT_EQ(b.substr(16, 8), std::string("B-LW\x09\0\0\0", 8));
    EXPECT_EQ(img.u64(b.size() - 8), SlabAlloc::footer_magic_cookie);

    // The top array ends where the footer starts, and says so in slot 2.
    ref_type top = img.top_ref();
    // The three slots are the refs of the table names and of the tables, and the logical size.
    // That size is stored as 2n + 1, which marks it as a number and not a ref.
    ASSERT_EQ(img.num_slots(top), 3u);
    size_t final_size = top + Array::get_byte_size_from_header(img.header(top));
    EXPECT_EQ(final_size, b.size() - 16);
    EXPECT_EQ(img.slot(top, 2), int64_t(final_size * 2 + 1));

    // Every node is written once, starts with the marker, and together
    // they fill the image from the header to the top array's end.
    std::vector<std::pair<ref_type, size_t>> nodes;
    collect_nodes(img, top, nodes);
    std::sort(nodes.begin(), nodes.end());
    // The first node follows the 24-byte header. In the sorted list a gap would put ref ahead of
    // pos and a node met twice would put it behind, so equality at each step rules out both.
    size_t pos = 24;
    for (auto [ref, size] : nodes) {
        EXPECT_EQ(ref, pos);
        EXPECT_EQ(b.substr(ref, 4), "AAAA") << ref;
        pos = ref + size;
    }
    EXPECT_EQ(pos, final_size);

    // A new file gets exactly these bytes.
    test::TempDir dir;
    // write_to_path is given no key and no version number, which matches the arguments that
    // image_of used, so the two outputs can be compared byte for byte.
    group.write_to_path(dir.path("copy"));
    std::ifstream in(dir.path("copy"), std::ios::binary);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), b);

    // It opens with the same tables.
    std::unique_ptr<Group> copy = open_image(b);
    EXPECT_EQ(copy->get_file_format_version(), 9);
    // Without free lists the whole logical size counts as used. The footer is not part of it.
    EXPECT_EQ(copy->get_used_space(), final_size);
    TableRef a = copy->get_table("alpha");
    EXPECT_EQ(a->get_int(0, 49), int64_t(49) * 1000003);
    EXPECT_EQ(copy->get_table("beta")->get_linklist(1, 2)->get_target_row_index(0), 7u);
}

TEST(GroupImage, VersionNumberAddsEmptyFreeListsAndTheVersion)
{
    Group group;
    add_sample_tables(group);
    EXPECT_EQ(image(group, 0).num_slots(image(group, 0).top_ref()), 3u);
    // A version number other than 0 extends the top array to seven slots. Slots 3 to 5 refer to
    // free-space arrays and slot 6 holds the version as 2n + 1, so version 5 is stored as 11.
    for (uint64_t version : {1, 5, 1000000007}) {
        Image img = image(group, version);
        ref_type top = img.top_ref();
        ASSERT_EQ(img.num_slots(top), 7u);
        EXPECT_EQ(img.slot(top, 6), int64_t(version * 2 + 1));
        for (size_t i = 3; i < 6; ++i) {
            // The free lists are real nodes of size 0, not null refs. That is why they have a
            // header with the marker.
            ref_type free_list = ref_type(img.slot(top, i));
            EXPECT_EQ(img.num_slots(free_list), 0u);
            EXPECT_EQ(img.bytes.substr(free_list, 4), "AAAA");
        }
        std::unique_ptr<Group> copy = open_image(img.bytes);
        uint64_t read_version;
        int type, schema;
        Group::get_version_and_history_info(copy->get_top_array(), read_version, type, schema);
        EXPECT_EQ(read_version, version);
        EXPECT_EQ(type, 0);
        // No free space: every byte is used.
        EXPECT_EQ(copy->get_used_space(), img.bytes.size() - 16);
    }
}

TEST(GroupImage, EmptyGroupWithoutTopArrayIsFortyBytes)
{
    // A writer whose callbacks each report a failure. An image without a top array must be
    // produced without asking for names, tables or history.
    struct NoTables : Group::TableWriter {
        ref_type write_names(_impl::OutputStream&) override
        {
            ADD_FAILURE();
            return 0;
        }
        ref_type write_tables(_impl::OutputStream&) override
        {
            ADD_FAILURE();
            return 0;
        }
        HistoryInfo write_history(_impl::OutputStream&) override
        {
            ADD_FAILURE();
            return {};
        }
    } writer;
    std::ostringstream out;
    // Format 8 and version number 1 are passed, yet neither shows in the result: the format byte
    // in the header is 0 and there is no top array to hold a version.
    Group::write(out, 8, writer, true, false, 1);
    Image img{out.str()};
    ASSERT_EQ(img.bytes.size(), 40u);
    EXPECT_EQ(img.bytes.substr(16, 8), std::string("B-LW\0\0\0\0", 8));
    EXPECT_EQ(img.top_ref(), 0u);

    // Opened, it is a new empty group of the current format.
    std::unique_ptr<Group> group = open_image(img.bytes);
    EXPECT_EQ(group->get_file_format_version(), 9);
    EXPECT_EQ(group->get_top_array().size(), 3u);
    EXPECT_EQ(group->size(), 0u);

    // Padded for encryption, the footer ends the page.
    std::ostringstream padded;
    // The same 40 bytes of content now fill out a page, and the footer moves to its end, where a
    // reader starting from the file size can find it.
    Group::write(padded, 8, writer, true, true, 0);
    EXPECT_EQ(padded.str().size(), util::round_up_to_page_size(40));
    EXPECT_EQ(Image{padded.str()}.u64(padded.str().size() - 8), SlabAlloc::footer_magic_cookie);
}

TEST(GroupImage, PaddingForEncryptionEndsOnAPageAndStaysOutOfTheLogicalSize)
{
    Group group;
    add_sample_tables(group);
    std::ostringstream out;
    Group::DefaultTableWriter writer(group, false);
    // The last flag but one asks for padding. The version number 3 also brings in the free lists,
    // so the padding is tested together with a seven-slot top array.
    Group::write(out, 9, writer, false, true, 3);
    Image img{out.str()};
    size_t page = util::round_up_to_page_size(1);
    EXPECT_EQ(img.bytes.size() % page, 0u);
    ref_type top = img.top_ref();
    size_t final_size = top + Array::get_byte_size_from_header(img.header(top));
    // The stored size ends at the top array. Counting the padding would make the unused bytes look
    // like part of the data.
    EXPECT_EQ(img.slot(top, 2), int64_t(final_size * 2 + 1));
    // The footer no longer follows the top array directly. What lies between them must be zero
    // bytes, checked over the whole gap.
    EXPECT_LT(final_size + 16, img.bytes.size());
    EXPECT_EQ(img.bytes.substr(final_size, img.bytes.size() - 16 - final_size),
              std::string(img.bytes.size() - 16 - final_size, '\0'));
    EXPECT_EQ(open_image(img.bytes)->get_table("alpha")->size(), 50u);
}

TEST(GroupImage, OnlyASyncHistoryIsWrittenAndOnlyWhenAsked)
{
    for (int type : {Replication::hist_InFile, Replication::hist_ClientSync}) {
        Group group;
        add_sample_tables(group);
        // A stand-alone array of three numbers takes the place of a history. It is created in the
        // group's own allocator so that its ref is valid inside the group.
        Array history(group.get_alloc());
        history.create(Array::type_Normal);
        for (int64_t v : {11, 22, 33})
            history.add(v);
        group.prepare_history_slots(history, type, 4);
        // prepare_history_slots has given the array its parent and slot, but the slot does not yet
        // hold this array's ref. Storing it is what makes the history reachable from the top
        // array.
        history.get_parent()->update_child_ref(history.get_ndx_in_parent(), history.get_ref());
        ASSERT_EQ(group.get_top_array().size(), 10u);

        for (bool write_history : {false, true}) {
            SCOPED_TRACE(testing::Message() << "type " << type << ", write " << write_history);
            std::ostringstream out;
            Group::DefaultTableWriter writer(group, write_history);
            Group::write(out, 9, writer, false, false, 2);
            Image img{out.str()};
            ref_type top = img.top_ref();
            // Both conditions are needed. An in-file history is left out even when the writer is
            // told to write it, and a sync history is left out when the writer is not.
            bool written = write_history && type == Replication::hist_ClientSync;
            // Without the history there are still seven slots rather than three, because the
            // version number 2 needs its own slot and the free lists before it.
            ASSERT_EQ(img.num_slots(top), written ? 10u : 7u);
            std::unique_ptr<Group> copy = open_image(img.bytes);
            uint64_t version;
            int read_type, schema;
            Group::get_version_and_history_info(copy->get_top_array(), version, read_type, schema);
            EXPECT_EQ(version, 2u);
            EXPECT_EQ(read_type, written ? type : 0);
            EXPECT_EQ(schema, written ? 4 : 0);
            if (!written)
                continue;
            // The history comes before the free-space arrays.
            ref_type history_ref = ref_type(img.slot(top, 8));
            EXPECT_LT(history_ref, ref_type(img.slot(top, 3)));
            EXPECT_EQ(img.num_slots(history_ref), 3u);
            EXPECT_EQ(img.slot(history_ref, 2), 33);
        }
    }
}

TEST(GroupImage, HistorySlotsArePreparedOnceAndKept)
{
    Group group;
    Array history(group.get_alloc());
    // The array has not been created here, so the history slot itself stays 0 and the test sees
    // what the preparation writes by itself.
    group.prepare_history_slots(history, Replication::hist_InFile, 1);
    const Array& top = group.get_top_array();
    ASSERT_EQ(top.size(), 10u);
    EXPECT_EQ(history.get_parent(), &top);
    EXPECT_EQ(history.get_ndx_in_parent(), 8u);
    // Slots 3 to 6 did not exist before. They are filled with zeros so that the history entries
    // can sit at their fixed positions 7 to 9.
    for (size_t i = 3; i < 7; ++i)
        EXPECT_EQ(top.get(i), 0);
    // The numbers are tagged as 2n + 1: 5 stands for history type 2 and 3 for schema version 1.
    EXPECT_EQ(top.get(7), 5);
    EXPECT_EQ(top.get(8), 0);
    EXPECT_EQ(top.get(9), 3);
    // Again with the same type: a newer schema version is taken.
    group.prepare_history_slots(history, Replication::hist_InFile, 1);
    EXPECT_EQ(top.size(), 10u);

    // Preparing the slots for another history type ends the process through an assertion, so it is
    // tried in a child process and the parent looks at how that ended and at the text it printed.
    auto outcome = test::run_in_child([] {
        Group group;
        Array history(group.get_alloc());
        group.prepare_history_slots(history, Replication::hist_InFile, 1);
        group.prepare_history_slots(history, Replication::hist_ClientSync, 1);
    });
    EXPECT_TRUE(outcome.aborted);
    EXPECT_NE(outcome.stderr_text.find("stored_type == history_type"), std::string::npos) << outcome.stderr_text;
}

TEST(GroupImage, VersionAndHistoryInfoBySlotCount)
{
    struct Case {
        std::vector<int64_t> slots;
        uint64_t version;
        int type;
        int schema;
    };
    // Each row gives the raw slots and what must be read from them. Tagged numbers are halved: 15
    // is version 7, and 7 and 5 in slot 7 are history types 3 and 2. A tagged 5 in slot 9 is
    // schema version 2. The even numbers look like refs but are never followed.
    const Case cases[] = {
        {{8, 16, 49}, 1, 0, 0},
        {{8, 16, 49, 24, 32}, 1, 0, 0},
        {{8, 16, 49, 24, 32, 40, 1}, 1, 0, 0}, // version 0 reads as 1
        {{8, 16, 49, 24, 32, 40, 15}, 7, 0, 0},
        {{8, 16, 49, 24, 32, 40, 15, 7, 0}, 7, 3, 0},
        {{8, 16, 49, 24, 32, 40, 15, 5, 64, 0}, 7, 2, 0}, // the plain 0 of an upgrade
        {{8, 16, 49, 24, 32, 40, 15, 7, 64, 5}, 7, 3, 2},
    };
    for (const Case& c : cases) {
        // The array lives in the default allocator and not in a group, so it has to be destroyed
        // by hand after each case.
        Array top(Allocator::get_default());
        top.create(Array::type_HasRefs);
        for (int64_t v : c.slots)
            top.add(v);
        uint64_t version;
        int type, schema;
        Group::get_version_and_history_info(top, version, type, schema);
        EXPECT_EQ(version, c.version) << c.slots.size();
        EXPECT_EQ(type, c.type) << c.slots.size();
        EXPECT_EQ(schema, c.schema) << c.slots.size();
        top.destroy();
    }
    Array none(Allocator::get_default());
    // The starting values differ from the expected ones, which shows that the call sets all three
    // outputs even for an array that is not attached.
    uint64_t version = 0;
    int type = 1, schema = 1;
    Group::get_version_and_history_info(none, version, type, schema);
    EXPECT_EQ(version, 1u);
    EXPECT_EQ(type, 0);
    EXPECT_EQ(schema, 0);
}

TEST(GroupImage, SessionFormatVersion)
{
    for (int version = 2; version <= 9; ++version) {
        for (int type : {0, 2, 3}) {
            // A file of format 6, 7 or 8 keeps its format as long as there is no history. For
            // example, 7 with type 0 stays 7, but 7 with type 2 becomes 9, and 5 becomes 9 with or
            // without a history.
            int expected = type == 0 && version >= 6 && version <= 8 ? version : 9;
            EXPECT_EQ(Group::session_file_format_version(version, type), expected) << version << " " << type;
        }
    }
}

TEST(GroupImage, TopArrayChecksHaveTheirTexts)
{
    Group group;
    add_sample_tables(group);
    const Image valid = image(group);
    ref_type top = valid.top_ref();
    ref_type names = ref_type(valid.slot(top, 0));
    ref_type tables = ref_type(valid.slot(top, 1));
    // Halving the tagged value drops the tag: (2n + 1) / 2 is n in integer arithmetic.
    size_t logical = size_t(valid.slot(top, 2) / 2);
    std::string size_text = "Invalid top array (ref: " + std::to_string(top) + ", size: ";
    // The message prints the first two slots as stored but the size without its tag, which is why
    // the callers below pass the third number already halved.
    auto slots_text = [&](int64_t s0, int64_t s1, size_t s2) {
        return "Invalid top array (ref, [0], [1], [2]): " + std::to_string(top) + ", " + std::to_string(s0) + ", " +
               std::to_string(s1) + ", " + std::to_string(s2);
    };

    // The slot counts 3, 5, 7, 9 and 10 are missing from this list, as they are the forms that
    // VersionAndHistoryInfoBySlotCount reads.
    for (size_t size : {1, 2, 4, 6, 8, 11}) {
        Image img = valid;
        img.set_size(top, size);
        EXPECT_EQ(invalid_database_message(img.bytes), size_text + std::to_string(size) + ")");
    }
    {
        // No has-references flag.
        Image img = valid;
        // The count of three is left alone, so the message names a size that would be right and
        // the missing flag alone causes the refusal.
        img.bytes[top + 4] &= ~0x40;
        EXPECT_EQ(invalid_database_message(img.bytes), size_text + "3)");
    }
    {
        // Ten 64-bit slots would reach past the file's end: the ref names
        // no node, which reads as one of no slots.
        Image img = valid;
        img.set_size(top, 10);
        // Ten slots of eight bytes and the header need 88 bytes. At most 48 are left from the
        // start of the top array, which has three slots, to the end of the footer.
        img.bytes[top + 4] = char((img.bytes[top + 4] & ~0x07) | 7);
        EXPECT_EQ(invalid_database_message(img.bytes), size_text + "0)");
    }
    struct SlotCase {
        size_t slot;
        int64_t value;
    };
    // In the first row both refs are tried as null, then one that is not a multiple of 8, then one
    // past the logical size, and finally a logical size eight bytes larger than the image.
    const SlotCase slot_cases[] = {
        {0, 0}, {1, 0}, {0, int64_t(names) + 4}, {1, int64_t(logical + 8)}, {2, int64_t((valid.bytes.size() + 8) * 2 + 1)},
        // The tables array's header fits, its elements do not.
        {2, int64_t((tables + 8) * 2 + 1)},
        // A node whose header ends past the logical size.
        {0, int64_t(logical - 4 - (logical - 4) % 8)},
    };
    for (const SlotCase& c : slot_cases) {
        Image img = valid;
        img.set_slot(top, c.slot, c.value);
        // The expected text shows the patched value in its own slot and the original values in the
        // other two.
        int64_t s0 = c.slot == 0 ? c.value : int64_t(names);
        int64_t s1 = c.slot == 1 ? c.value : int64_t(tables);
        size_t s2 = c.slot == 2 ? size_t(c.value / 2) : logical;
        EXPECT_EQ(invalid_database_message(img.bytes), slots_text(s0, s1, s2)) << c.slot << " " << c.value;
    }
    {
        // Names and tables of different counts are no directory.
        Image img = valid;
        // Two tables but one name: each array is well formed by itself, and only comparing their
        // counts reveals the mismatch.
        img.set_size(names, 1);
        EXPECT_EQ(invalid_database_message(img.bytes), slots_text(int64_t(names), int64_t(tables), logical));
    }
    EXPECT_EQ(invalid_database_message(valid.bytes), "(opened)");
}

TEST(GroupOpen, FormatVersionsOfTheHeader)
{
    test::TempDir dir;
    Group group;
    add_sample_tables(group);
    const Image valid = image(group);
    for (int version = 0; version <= 12; ++version) {
        Image img = valid;
        // Byte 20 of the header holds the file format. The rest of the image stays valid, so
        // nothing but this number decides between opening and refusal.
        img.bytes[20] = char(version);
        std::string path = dir.file("v" + std::to_string(version), img.bytes);
        bool accepted = version >= 6 && version <= 9;
        for (Group::OpenMode mode : {Group::mode_ReadOnly, Group::mode_ReadWrite}) {
            SCOPED_TRACE(testing::Message() << "version " << version << ", mode " << mode);
            try {
                Group opened(path, nullptr, mode);
                EXPECT_TRUE(accepted);
                // Opening a file of an older accepted format does not upgrade it, so the group
                // reports the number found in the file.
                EXPECT_EQ(opened.get_file_format_version(), version);
                EXPECT_EQ(opened.get_table("alpha")->size(), 50u);
            }
            catch (const InvalidDatabase& e) {
                EXPECT_FALSE(accepted);
                // For a file, the exception's text ends in the path, unlike for a buffer, where
                // the path is empty.
                EXPECT_STREQ(e.message(), ("Unsupported Tessel file format version Path: " + path).c_str());
                EXPECT_EQ(e.get_path(), path);
            }
        }
    }
}

TEST(GroupOpen, FailureLeavesNothingAttachedAndASecondOpenIsRefused)
{
    Group group;
    add_sample_tables(group);
    Image valid = image(group);
    Image bad = valid;
    bad.bytes[20] = 5;

    // One group goes through two failures and then a success. The first image fails on its format
    // number, the second on the slot count of its top array, and after each the group must be as
    // unattached as before.
    Group reused{Group::unattached_tag()};
    EXPECT_THROW(reused.open(BinaryData(bad.bytes.data(), bad.bytes.size()), false), InvalidDatabase);
    EXPECT_FALSE(reused.is_attached());
    Image broken = valid;
    broken.set_size(broken.top_ref(), 4);
    EXPECT_THROW(reused.open(BinaryData(broken.bytes.data(), broken.bytes.size()), false), InvalidDatabase);
    EXPECT_FALSE(reused.is_attached());
    reused.open(BinaryData(valid.bytes.data(), valid.bytes.size()), false);
    EXPECT_TRUE(reused.is_attached());
    EXPECT_EQ(reused.get_table("alpha")->size(), 50u);

    EXPECT_EQ(logic_error_kind([&] { reused.open(BinaryData(valid.bytes.data(), valid.bytes.size()), false); }),
              LogicError::wrong_group_state);
    // A group made by the default constructor is already attached to its own empty content, so it
    // cannot be opened on something else either.
    EXPECT_EQ(logic_error_kind([&] { group.open(BinaryData(valid.bytes.data(), valid.bytes.size()), false); }),
              LogicError::wrong_group_state);
    test::TempDir dir;
    // mode_ReadWrite would create the file. That it does not exist afterwards shows that the
    // group's state is checked before the disk is touched.
    EXPECT_EQ(logic_error_kind([&] { group.open(dir.path("x"), nullptr, Group::mode_ReadWrite); }),
              LogicError::wrong_group_state);
    EXPECT_FALSE(util::File::exists(dir.path("x")));
}

TEST(GroupOpen, FilesInEveryMode)
{
    test::TempDir dir;
    std::string missing = dir.path("missing");
    EXPECT_THROW(Group(missing, nullptr, Group::mode_ReadOnly), util::File::AccessError);
    // Neither of these two modes creates a file, so a missing path is an error and stays missing.
    EXPECT_THROW(Group(missing, nullptr, Group::mode_ReadWriteNoCreate), util::File::AccessError);
    EXPECT_FALSE(util::File::exists(missing));
    {
        // A new file: an empty group of the current format.
        Group created(missing, nullptr, Group::mode_ReadWrite);
        EXPECT_EQ(created.get_file_format_version(), 9);
        EXPECT_EQ(created.get_top_array().size(), 3u);
        EXPECT_EQ(created.size(), 0u);
    }
    EXPECT_TRUE(util::File::exists(missing));

    Group group;
    add_sample_tables(group);
    std::string path = dir.path("image");
    group.write_to_path(path);
    for (Group::OpenMode mode : {Group::mode_ReadOnly, Group::mode_ReadWrite, Group::mode_ReadWriteNoCreate,
                                 Group::mode_ReadOnly}) {
        // add_table would throw TableNameInUse in a later round if scratch had reached the file in
        // an earlier one, so the repeated rounds also show that the file keeps its contents in the
        // writable modes.
        Group opened(path, nullptr, mode);
        TableRef alpha = opened.get_table("alpha");
        EXPECT_EQ(alpha->get_string(1, 13), "qqqqqq");
        // Changes stay in memory: a free-standing group never commits.
        opened.add_table("scratch");
        alpha->set_int(0, 0, -1);
    }
    EXPECT_FALSE(Group(path).has_table("scratch"));
}

TEST(GroupOpen, BuffersWithAndWithoutOwnership)
{
    Group group;
    add_sample_tables(group);
    const std::string bytes = image_of(group);
    {
        // The group works on a second string so that its bytes can be compared with the original
        // after a value has been changed and a table removed.
        std::string copy = bytes;
        Group borrowed(BinaryData(copy.data(), copy.size()), false);
        borrowed.get_table("alpha")->set_string(1, 3, "changed");
        borrowed.remove_table("beta");
        EXPECT_EQ(borrowed.get_table("alpha")->get_string(1, 3), "changed");
        // The caller's buffer is read, never written.
        EXPECT_EQ(copy, bytes);
    }
    {
        // Memory that a group takes over comes from malloc. The test does not free it here, since
        // the true below hands that duty to the group.
        char* owned = static_cast<char*>(std::malloc(bytes.size()));
        std::memcpy(owned, bytes.data(), bytes.size());
        Group taken(BinaryData(owned, bytes.size()), true);
        EXPECT_EQ(taken.get_table("alpha")->get_string(1, 3), "qqq");
        // Freed with the group (the sanitizer build sees a leak otherwise).
    }
    {
        // A buffer that does not open stays the caller's.
        char* owned = static_cast<char*>(std::malloc(bytes.size()));
        std::memcpy(owned, bytes.data(), bytes.size());
        // Byte 20 is the format number, and 4 is too old to be opened. Ownership passes only when
        // opening succeeds, so after the throw the buffer must be freed here, and exactly once.
        owned[20] = 4;
        EXPECT_THROW(Group(BinaryData(owned, bytes.size()), true), InvalidDatabase);
        std::free(owned);
    }
}

TEST(GroupOpen, UpgradeFromOldFormats)
{
    // From 4: old date-time columns become timestamp columns; indexes are
    // rebuilt.
    Group group;
    TableRef table = group.add_table("t");
    table->add_column(type_OldDateTime, "when", true);
    table->add_column(type_String, "s");
    table->add_search_index(0);
    table->add_search_index(1);
    table->add_empty_row(3);
    table->set_olddatetime(0, 1, OldDateTime(77));
    table->set_string(1, 2, "x");
    // The index is emptied while the column keeps its values. The later search for "x" can then
    // only succeed if the upgrade has filled the index again from the rows.
    table->get_column_base(1).get_search_index()->clear();
    // The group was built in memory with the current format. Setting the number to 4 makes
    // upgrade_file_format take the steps for a file that old.
    group.set_file_format_version(4);
    group.upgrade_file_format(9);
    EXPECT_EQ(group.get_file_format_version(), 9);
    EXPECT_EQ(table->get_column_type(0), type_Timestamp);
    EXPECT_TRUE(table->has_search_index(0));
    EXPECT_TRUE(table->get_timestamp(0, 0).is_null());
    // The old value of 77 becomes 77 seconds and 0 nanoseconds. The rows that were null stay null
    // and do not turn into time 0.
    EXPECT_EQ(table->get_timestamp(0, 1), Timestamp(77, 0));
    EXPECT_EQ(table->get_column_base(1).get_search_index()->find_first(StringData("x")), 2u);
    EXPECT_EQ(group.get_top_array().size(), 3u);

    // From 6: a top array of nine slots gets the tenth, a plain 0.
    Group with_history;
    add_sample_tables(with_history);
    Array history(with_history.get_alloc());
    history.create(Array::type_Normal);
    with_history.prepare_history_slots(history, Replication::hist_ClientSync, 3);
    history.get_parent()->update_child_ref(history.get_ndx_in_parent(), history.get_ref());
    std::ostringstream out;
    Group::DefaultTableWriter writer(with_history, true);
    // Version number 4 and a sync history give ten slots in a file marked as format 6.
    Group::write(out, 6, writer, false, false, 4);
    Image img{out.str()};
    ASSERT_EQ(img.num_slots(img.top_ref()), 10u);
    // Shrinking the count hides slot 9, where the schema version 3 was stored. The image now has
    // the nine-slot form that the upgrade must extend.
    img.set_size(img.top_ref(), 9);
    std::unique_ptr<Group> old = open_image(img.bytes);
    EXPECT_EQ(old->get_file_format_version(), 6);
    old->upgrade_file_format(9);
    EXPECT_EQ(old->get_file_format_version(), 9);
    ASSERT_EQ(old->get_top_array().size(), 10u);
    // The added slot holds a plain 0 and not a tagged one, which would be 1. It reads as schema
    // version 0, and the hidden 3 must not come back.
    EXPECT_EQ(old->get_top_array().get(9), 0);
    uint64_t version;
    int type, schema;
    Group::get_version_and_history_info(old->get_top_array(), version, type, schema);
    EXPECT_EQ(version, 4u);
    EXPECT_EQ(type, Replication::hist_ClientSync);
    EXPECT_EQ(schema, 0);
    EXPECT_EQ(old->get_table("alpha")->size(), 50u);
}

// --- Writing files ---

TEST(GroupWrite, ExistingPathIsRefusedUntouched)
{
    test::TempDir dir;
    std::string path = dir.file("taken", "precious");
    Group group;
    add_sample_tables(group);
    EXPECT_THROW(group.write_to_path(path), util::File::Exists);
    // The file is read back with plain streams, so that the check does not depend on the library
    // that is being tested.
    std::ifstream in(path, std::ios::binary);
    std::string contents((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(contents, "precious");
}

TEST(GroupWrite, EncryptedCopyReopensWithItsKey)
{
    test::TempDir dir;
    const char key[64] = "a key of sixty-four bytes, of which most are zero";
    Group group;
    add_sample_tables(group);
    std::string path = dir.path("encrypted");
    // The third argument is the version number. With a key the output is encrypted in whole pages,
    // which is why the file size below must be a multiple of the page size.
    group.write_to_path(path, key, 3);
    EXPECT_EQ(util::File(path).get_size() % util::round_up_to_page_size(1), 0u);
    {
        Group opened(path, key);
        EXPECT_EQ(opened.get_table("alpha")->get_int(0, 2), 2000006);
    }
    // Without the key it is no database.
    EXPECT_THROW(Group{path}, InvalidDatabase);
}

// The copy reserves the blocks of what its original uses; a copy of a group
// that has since dropped most of it keeps none of that past its own end.
TEST(GroupWrite, CopyKeepsNoBlocksPastWhatItWrote)
{
    test::TempDir dir;
    std::string original = dir.path("original");
    {
        Group group;
        TableRef t = group.add_table("big");
        t->add_column(type_String, "s");
        // The strings alone come to 20000 times 200, or 4,000,000 bytes. That is a little under 4
        // MiB, and the arrays around them bring the used space above the limit asserted below.
        t->add_empty_row(20000);
        for (size_t i = 0; i < 20000; ++i)
            t->set_string(0, i, std::string(200, char('a' + i % 26)));
        group.write_to_path(original);
    }
    Group opened(original);
    ASSERT_GT(opened.get_used_space(), size_t(4) << 20);
    opened.get_table("big")->clear();
    std::string copy = dir.path("copy");
    opened.write_to_path(copy);
    struct stat st;
    ASSERT_EQ(::stat(copy.c_str(), &st), 0);
    // st_blocks counts units of 512 bytes whatever the block size of the file system. The
    // allowance is the file size rounded up to a page plus 4096 bytes, tiny next to the 4 MiB that
    // the original uses.
    EXPECT_LE(std::uint64_t(st.st_blocks) * 512, util::round_up_to_page_size(size_t(st.st_size)) + 4096);
    EXPECT_EQ(Group(copy).get_table("big")->size(), 0u);
}

TEST(GroupWrite, BufferGrowsWithTheUsedSpace)
{
    const uint64_t MiB = 1024 * 1024;
    // The sizes are a 256th of the used space, rounded up to a power of two and kept between 4096
    // bytes and 64 MiB. 100 MiB gives 409600, which becomes 524288. 1 MiB gives exactly 4096, and
    // 256 bytes more double it. 32 GiB would give 128 MiB and is capped.
    const std::pair<uint64_t, size_t> cases[] = {
        {0, 4096},
        {MiB, 4096},
        {MiB + 256, 8192},
        {100 * MiB, 524288},
        {(uint64_t(1) << 34) - 1, size_t(1) << 26},
        {uint64_t(32) << 30, size_t(64) << 20},
    };
    for (auto [used, size] : cases)
        EXPECT_EQ(Group::get_write_buffer_size(used), size) << used;
}

TEST(GroupWrite, UsedSpaceIsTheLogicalSizeLessTheFreeSpace)
{
    Group group;
    // A new group uses just the 24 bytes of the file header, while one with nothing attached uses
    // none.
    EXPECT_EQ(group.get_used_space(), 24u);
    Group unattached{Group::unattached_tag()};
    EXPECT_EQ(unattached.get_used_space(), 0u);

    // A file whose second commit freed the first one's rows: what its free
    // lengths add up to is the part of the logical size not in use.
    test::TempDir dir;
    std::string path = dir.path("db");
    {
        // Two commits are needed because a streamed image has no free space to report. The session
        // closes at the end of this block, before the file is read directly.
        test::NoHistory repl(path);
        SharedGroup sg(repl);
        add_sample_tables(sg.begin_write());
        sg.commit();
        sg.begin_write().get_table("alpha")->clear();
        sg.commit();
    }
    std::ifstream in(path, std::ios::binary);
    Image img{std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>())};
    // After a commit the top ref is in the header and not in a footer. The lowest bit of byte 23
    // chooses between the two refs at offsets 0 and 8.
    ref_type top = ref_type(img.u64((img.bytes[23] & 1) * 8));
    size_t logical = size_t(img.slot(top, 2) / 2);
    // Slot 4 refers to the array with the lengths of the free blocks. Their sum is taken straight
    // from the file so that it can be held against what the group reports.
    ref_type lengths_ref = ref_type(img.slot(top, 4));
    size_t lengths = 0;
    for (size_t i = 0; i < img.num_slots(lengths_ref); ++i)
        lengths += size_t(img.slot(lengths_ref, i));
    EXPECT_GT(lengths, 0u);
    EXPECT_EQ(Group(path).get_used_space(), logical - lengths);
}

TEST(GroupWrite, FullDiskReachesTheCaller)
{
    if (!util::File::exists("/dev/full"))
        GTEST_SKIP() << "no /dev/full";
    for (bool large : {false, true}) {
        Group group;
        add_sample_tables(group);
        if (large) {
            TableRef t = group.add_table("large");
            t->add_column(type_Binary, "b");
            t->add_empty_row(4);
            // Four of these blobs come to 80000 bytes, many times the 4096-byte buffer that
            // get_write_buffer_size gives for a group this small, so part of the data has to go
            // out before the end.
            std::string blob(20000, 'z');
            for (size_t r = 0; r < 4; ++r)
                t->set_binary(0, r, BinaryData(blob.data(), blob.size()));
        }
        util::File full("/dev/full", util::File::access_ReadWrite);
        // A small image fails at the final sync, a large one while the
        // stream writes; neither ends the process.
        EXPECT_THROW(group.write(full, nullptr, 0, false), OutOfDiskSpace) << large;
    }
}

TEST(GroupWrite, FailedWriteRemovesTheNewFile)
{
    test::TempDir dir;
    Group group;
    add_sample_tables(group);
    TableRef t = group.add_table("large");
    t->add_column(type_Binary, "b");
    t->add_empty_row(8);
    // Eight blobs of 30000 bytes make 240000, well above the limit of 100000 set below, so the
    // write must break off after a part of the file has been written.
    std::string blob(30000, 'z');
    for (size_t r = 0; r < 8; ++r)
        t->set_binary(0, r, BinaryData(blob.data(), blob.size()));
    std::string path = dir.path("copy");
    {
        // The limit is confined to this block because the same path must take the complete image
        // afterwards.
        test::FileSizeLimit limit(100000);
        EXPECT_THROW(group.write_to_path(path), std::system_error);
    }
    // A leftover would also block the second attempt, since write_to_path refuses a path that
    // exists.
    EXPECT_FALSE(util::File::exists(path));
    group.write_to_path(path);
    EXPECT_EQ(Group(path).get_table("large")->get_binary(0, 7).size(), blob.size());
}

// --- Round trip over every column type ---

namespace {

// Declared ahead because cells and tables describe each other: a cell may hold a subtable, and a
// table consists of cells.
void describe_table(Table& table, std::ostream& out, int depth);

void describe_bytes(std::ostream& out, const char* data, size_t size)
{
    // Null and empty have to differ in the text. An empty value with a data pointer prints as 0:0,
    // a null one as null.
    if (!data) {
        out << "null";
        return;
    }
    // Long values by size and a checksum, to keep the text short.
    uint64_t sum = 0;
    // The bytes are folded in by position, so swapped bytes change the sum. For "ab" it is 97 * 31
    // + 98, which prints as 2:3105. Long values wrap around, which is well defined for unsigned
    // numbers.
    for (size_t i = 0; i < size; ++i)
        sum = sum * 31 + uint8_t(data[i]);
    out << size << ":" << sum;
}

// Gives a floating-point value as its exact bits. Printed as decimals, two close values or 0 and
// -0 could look alike and hide a change. The bytes that a float does not fill stay 0.
template <class T>
uint64_t bits_of(T v)
{
    uint64_t b = 0;
    std::memcpy(&b, &v, sizeof v);
    return b;
}

void describe_cell(Table& table, size_t c, size_t r, std::ostream& out, int depth)
{
    bool nullable = table.is_nullable(c);
    // The N marks a null cell, so the values printed below in place of null cannot be mistaken for
    // stored ones.
    out << (table.is_null(c, r) ? "N" : "") << "=";
    switch (table.get_column_type(c)) {
        // A nullable column is read through Optional. A null int prints as -777 behind the N.
        case type_Int:
            if (nullable)
                out << table.get<util::Optional<int64_t>>(c, r).value_or(-777);
            else
                out << table.get_int(c, r);
            break;
        case type_Bool:
            // Nullable bools print as 2 and 3 instead of 0 and 1, so the text also shows which
            // kind of column a value came from. Null prints as N=3.
            if (nullable)
                out << int(table.get<util::Optional<bool>>(c, r).value_or(true)) + 2;
            else
                out << table.get_bool(c, r);
            break;
        case type_String: {
            StringData s = table.get_string(c, r);
            describe_bytes(out, s.data(), s.size());
            break;
        }
        case type_Binary: {
            BinaryData b = table.get_binary(c, r);
            describe_bytes(out, b.data(), b.size());
            break;
        }
        case type_Table:
            // The subtable is written out in place, one level deeper, which makes the description
            // follow nested tables as far down as they go.
            describe_table(*table.get_subtable(c, r), out, depth + 1);
            break;
        case type_Mixed: {
            Mixed m = table.get_mixed(c, r);
            // The type is printed before the value, as cells of one mixed column can differ in
            // type and the number 1 could be an int or a bool.
            out << "mixed " << int(m.get_type()) << " ";
            switch (m.get_type()) {
                case type_Int:
                    out << m.get_int();
                    break;
                case type_Bool:
                    out << m.get_bool();
                    break;
                case type_Float:
                    out << bits_of(m.get_float());
                    break;
                case type_Double:
                    out << bits_of(m.get_double());
                    break;
                case type_String:
                    describe_bytes(out, m.get_string().data(), m.get_string().size());
                    break;
                case type_Binary:
                    describe_bytes(out, m.get_binary().data(), m.get_binary().size());
                    break;
                case type_OldDateTime:
                    out << m.get_olddatetime().get_olddatetime();
                    break;
                case type_Timestamp:
                    out << m.get_timestamp();
                    break;
                case type_Table:
                    describe_table(*table.get_subtable(c, r), out, depth + 1);
                    break;
                default:
                    out << "?";
            }
            break;
        }
        case type_OldDateTime:
            out << table.get_olddatetime(c, r).get_olddatetime();
            break;
        case type_Timestamp:
            out << table.get_timestamp(c, r);
            break;
        case type_Float:
            out << (nullable ? bits_of(table.get<util::Optional<float>>(c, r).value_or(-1.0f))
                             : bits_of(table.get_float(c, r)));
            break;
        case type_Double:
            out << (nullable ? bits_of(table.get<util::Optional<double>>(c, r).value_or(-1.0))
                             : bits_of(table.get_double(c, r)));
            break;
        case type_Link:
            out << int64_t(table.get_link(c, r));
            break;
        case type_LinkList: {
            ConstLinkViewRef list = table.get_linklist(c, r);
            out << "[";
            // Targets are printed in list order with repeats, so a reordered list gives a
            // different text.
            for (size_t k = 0; k < list->size(); ++k)
                out << list->get_target_row_index(k) << " ";
            out << "]";
            break;
        }
        default:
            out << "?";
    }
}

// Every column's name, type, nullability and index, every cell, every
// nested subtable and the backlink count of every row, as text.
void describe_table(Table& table, std::ostream& out, int depth)
{
    std::string indent(size_t(depth) * 2, ' ');
    out << indent << "columns " << table.get_column_count() << ", rows " << table.size() << "\n";
    for (size_t c = 0; c < table.get_column_count(); ++c) {
        // The two flags are printed side by side: 10 is a nullable column without an index, 01 an
        // indexed one that is not nullable.
        out << indent << table.get_column_name(c) << " " << int(table.get_column_type(c)) << " "
            << table.is_nullable(c) << table.has_search_index(c) << "\n";
    }
    for (size_t r = 0; r < table.size(); ++r) {
        out << indent << r << ":";
        for (size_t c = 0; c < table.get_column_count(); ++c) {
            out << " ";
            describe_cell(table, c, r, out, depth);
        }
        // Backlink counts are written for the group's own tables only and left out for subtables.
        if (depth == 0)
            out << " <- " << table.get_backlink_count(r, false);
        out << "\n";
    }
}

// The text depends only on contents and order, not on refs or file positions, so a group and its
// reopened copy can be compared as strings.
std::string describe_group(Group& group)
{
    std::ostringstream out;
    for (size_t i = 0; i < group.size(); ++i) {
        out << "table " << group.get_table_name(i) << "\n";
        describe_table(*group.get_table(i), out, 0);
    }
    return out.str();
}

// A group with a column of every type, nullable and not, indexed and not,
// links between its tables both ways, values of every leaf size, and more
// rows than a leaf holds in one table.
void build_every_type(Group& group)
{
    TableRef target = group.add_table("target");
    TableRef table = group.add_table("every");
    target->add_column(type_Int, "id");
    target->add_empty_row(1100);
    // The values r * r - 5000 run from -5000 at row 0 through -100 at row 70 to 41 at row 71. They
    // are distinct and take in both signs and several widths.
    for (size_t r = 0; r < target->size(); ++r)
        target->set_int(0, r, int64_t(r) * int64_t(r) - 5000);
    // Added after the rows have their values, so this index is built from existing data, whereas
    // those of the other table are filled as the cells are set.
    target->add_search_index(0);

    // The cells below are set by column number, in the order of these calls: int is 0, string 4,
    // table 8, mixed 9, link 17, links 18 and self 19. A column added in between would shift the
    // later numbers.
    table->add_column(type_Int, "int");
    table->add_column(type_Int, "int_null", true);
    table->add_column(type_Bool, "bool");
    table->add_column(type_Bool, "bool_null", true);
    table->add_column(type_String, "string");
    table->add_column(type_String, "string_null", true);
    table->add_column(type_Binary, "binary");
    table->add_column(type_Binary, "binary_null", true);
    DescriptorRef sub;
    // The call fills in the descriptor of the subtables, through which their columns are defined
    // once for all rows. The nested table column does the same one level down.
    table->add_column(type_Table, "table", false, &sub);
    sub->add_column(type_Int, "x", nullptr, true);
    DescriptorRef subsub;
    sub->add_column(type_Table, "nested", &subsub);
    subsub->add_column(type_String, "y");
    table->add_column(type_Mixed, "mixed");
    table->add_column(type_OldDateTime, "date");
    table->add_column(type_Timestamp, "timestamp");
    table->add_column(type_Timestamp, "timestamp_null", true);
    table->add_column(type_Float, "float");
    table->add_column(type_Float, "float_null", true);
    table->add_column(type_Double, "double");
    table->add_column(type_Double, "double_null", true);
    table->add_column_link(type_Link, "link", *target);
    table->add_column_link(type_LinkList, "links", *target);
    table->add_column_link(type_Link, "self", *table, link_Strong);
    // This list runs from target back to every, so links cross in both directions. It can only be
    // added here because the other table did not have its columns before.
    target->add_column_link(type_LinkList, "back", *table);
    table->add_search_index(0);
    table->add_search_index(5);
    table->add_search_index(12);

    const size_t n = 12;
    table->add_empty_row(n);
    std::string big_binary(70000, 'b');
    // A zero byte in the middle of the 70000 shows that the value is kept by its length and not
    // cut at a terminator.
    big_binary[12345] = 0;
    for (size_t r = 0; r < n; ++r) {
        // The sign changes within the rows: row 5 gives -405 and row 6 gives 7514. Multiplied by 2
        // to the 20th, row 0 is -41943040000, which needs more than 32 bits.
        int64_t v = int64_t(r) * 7919 - 40000;
        table->set_int(0, r, v * (int64_t(1) << 20));
        // The skipped rows stay null, here 0, 3, 6 and 9. The other nullable columns use different
        // divisors, so the nulls fall on different rows.
        if (r % 3)
            table->set_int(1, r, v);
        table->set_bool(2, r, r % 2 == 1);
        if (r % 4)
            table->set_bool(3, r, r % 3 == 0);
        // Short, medium and long strings, and the empty one.
        size_t len = r % 4 == 0 ? 0 : r % 4 == 1 ? 5 : r % 4 == 2 ? 40 : 200 + r;
        table->set_string(4, r, std::string(len, char('a' + r)));
        if (r % 5)
            table->set_string(5, r, std::string(len / 2, char('A' + r)));
        // Row r gets 3r bytes of the value r: row 0 an empty binary, row 2 six bytes of 2.
        std::string bin(r * 3, char(r));
        table->set_binary(6, r, BinaryData(bin.data(), bin.size()));
        // Column 7 gets its three cases here: the large value in row 4, an empty one in the odd
        // rows, and null in the remaining even rows.
        if (r == 4)
            table->set_binary(7, r, BinaryData(big_binary.data(), big_binary.size()));
        else if (r % 2)
            table->set_binary(7, r, BinaryData("", 0));
        if (r % 3 == 0) {
            TableRef subtable = table->get_subtable(8, r);
            // Rows 0, 3, 6 and 9 get subtables of 1, 4, 7 and 10 rows. Their even rows keep a null
            // x, and a nested table is filled only at k = 1, which row 0 does not reach.
            subtable->add_empty_row(r + 1);
            for (size_t k = 0; k < r + 1; ++k) {
                if (k % 2)
                    subtable->set_int(0, k, int64_t(k * r));
                if (k == 1) {
                    TableRef nested = subtable->get_subtable(1, k);
                    nested->add_empty_row(2);
                    nested->set_string(0, 1, "nested " + std::to_string(r));
                }
            }
        }
        table->set_olddatetime(10, r, OldDateTime(v));
        // The nanoseconds take the sign of the seconds, so that the two parts of a timestamp never
        // pull in opposite directions.
        table->set_timestamp(11, r, Timestamp(v * 1000, v < 0 ? -int32_t(r) : int32_t(r)));
        // 999999999 is the largest number of nanoseconds below a full second.
        if (r % 2)
            table->set_timestamp(12, r, Timestamp(int64_t(r), 999999999));
        table->set_float(13, r, float(v) / 3);
        // Row 0 stores -0.0 here, which bits_of tells apart from 0. Rows 1, 4, 7 and 10 stay null.
        if (r % 3 != 1)
            table->set_float(14, r, -float(r));
        table->set_double(15, r, double(v) / 7);
        if (r % 3 != 2)
            table->set_double(16, r, double(r) * 1e300);
        // The highest target is 11 * 91 = 1001, within the 1100 rows. Even rows keep a null link.
        if (r % 2)
            table->set_link(17, r, r * 91);
        LinkViewRef list = table->get_linklist_mutable(18, r);
        // The lists hold zero to three entries. Row 11 gets the targets 143, 244 and 345.
        for (size_t k = 0; k < r % 4; ++k)
            list->add((r * 13 + k * 101) % target->size());
        // The strong links form a ring in which the last row points back to row 0, so each row is
        // held by the one before it.
        table->set_link(19, r, (r + 1) % n);
    }
    test::fill_mixed_cells(*table, 9);
    // Rows 3, 77 and 1099 list the rows 3, 5 and 7 of the other table. The last is the final row
    // of a table that spans several leaves.
    for (size_t r : {3, 77, 1099})
        target->get_linklist_mutable(1, r)->add(r % n);
}

} // namespace

TEST(GroupRoundTrip, EveryColumnTypeComesBackFromAFile)
{
    test::TempDir dir;
    const char key[64] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcde";
    Group group;
    build_every_type(group);
    const std::string expected = describe_group(group);
    // None of the columns added by build_every_type is called inner, so this text has to come from
    // the cells that fill_mixed_cells made. Without it the comparisons below could pass while
    // describing less than intended.
    ASSERT_NE(expected.find("inner 2 "), std::string::npos);
    int n = 0;
    for (const char* encryption_key : {static_cast<const char*>(nullptr), key}) {
        for (uint64_t version : {0, 9}) {
            SCOPED_TRACE(testing::Message() << "key " << bool(encryption_key) << ", version " << version);
            // Each round needs a new name because write_to_path refuses an existing file.
            std::string path = dir.path("copy" + std::to_string(n++));
            group.write_to_path(path, encryption_key, version);
            Group copy(path, encryption_key);
            EXPECT_EQ(describe_group(copy), expected);
            uint64_t read_version;
            int type, schema;
            Group::get_version_and_history_info(copy.get_top_array(), read_version, type, schema);
            // Version number 0 means that no version is stored, and a top array without one reads
            // as version 1.
            EXPECT_EQ(read_version, version == 0 ? 1 : version);

            // The copy is a group like any other: it changes, and a copy of
            // the copy holds the changes.
            TableRef every = copy.get_table("every");
            every->set_string(4, 2, "changed");
            every->get_linklist_mutable(18, 3)->add(5);
            // A row inserted at the front moves the rows behind it, and links must follow them:
            // the link of row 1 goes from 91 to 92.
            copy.get_table("target")->insert_empty_row(0);
            std::string second = describe_group(copy);
            std::string path2 = path + ".again";
            copy.write_to_path(path2, encryption_key, version);
            EXPECT_EQ(describe_group(*std::make_unique<Group>(path2, encryption_key)), second);
        }
    }
}

// --- Damaged images ---

namespace {

// Valid images of each top array form: 3 slots, 7 slots, 10 slots with a
// history, and the empty group.
std::vector<std::string> fuzz_base_images()
{
    std::vector<std::string> images;
    Group group;
    add_sample_tables(group);
    images.push_back(image_of(group));
    // Both images are taken before the history slots are added below, since those extend the
    // group's top array for good.
    images.push_back(image_of(group, 12));
    Array history(group.get_alloc());
    history.create(Array::type_Normal);
    history.add(5);
    group.prepare_history_slots(history, Replication::hist_ClientSync, 2);
    history.get_parent()->update_child_ref(history.get_ndx_in_parent(), history.get_ref());
    // image_of asks for the history, and a sync history is one that gets written, so this image
    // has ten slots.
    images.push_back(image_of(group, 3));
    Group empty;
    images.push_back(image_of(empty));
    return images;
}

// One random change to a place that opening reads; returns what it did.
std::string damage(std::string& bytes, std::mt19937_64& rng)
{
    // Returns a number from 0 to n - 1, or 0 when n is 0, which avoids a division by zero.
    auto pick = [&](uint64_t n) { return n == 0 ? 0 : uint64_t(rng() % n); };
    auto random_value = [&]() -> uint64_t {
        // Purely random 64-bit numbers would nearly always be refused at once. Values near the
        // image's size, aligned offsets and single bits get further into the checks.
        switch (pick(6)) {
            case 0:
                return 0;
            case 1:
                return ~uint64_t(0);
            case 2:
                return pick(bytes.size() + 64) & ~uint64_t(7); // a ref, maybe past the end
            case 3:
                return pick(bytes.size() + 64);
            case 4:
                return uint64_t(1) << pick(64);
            default:
                return rng();
        }
    };
    auto put = [&](size_t pos, uint64_t value, size_t width) {
        // A write that would not fit is skipped whole, so a damaged string keeps its length.
        if (pos + width <= bytes.size())
            std::memcpy(&bytes[pos], &value, width);
    };
    std::ostringstream what;
    // A copy taken before the change. The positions below come from it, while the changes go to
    // bytes.
    Image img{bytes};
    // Damage can be applied several times to one image, so an earlier round may have cut it short
    // or spoilt its header. The size test comes first because the reads after it need the bytes.
    bool streaming = bytes.size() >= 40 && img.u64(0) == ~uint64_t(0) && (bytes[23] & 1) == 0;
    ref_type top = streaming ? img.top_ref() : 0;
    // Tests that the top array's header lies aligned and before the footer. The subtraction cannot
    // wrap, since top is 0 for images under 40 bytes and the first test already fails then.
    bool top_ok = top != 0 && top % 8 == 0 && top + 8 <= bytes.size() - 16;
    switch (pick(8)) {
        case 0: {
            size_t pos = size_t(pick(24));
            bytes[pos] = char(rng());
            what << "header byte " << pos;
            break;
        }
        case 1: {
            size_t field = size_t(pick(2)) * 8;
            put(field, random_value(), 8);
            what << "header top ref " << field / 8;
            break;
        }
        case 2: {
            if (bytes.size() < 16)
                break;
            size_t pos = bytes.size() - 16 + size_t(pick(16));
            if (pick(2))
                bytes[pos] = char(rng());
            else
                put(bytes.size() - 16, random_value(), 8);
            what << "footer at " << pos;
            break;
        }
        case 3: {
            // Two times out of three the image is cut to a random length, down to nothing.
            // Otherwise it grows by up to 63 bytes, filled with zeros or with one random byte.
            size_t size = pick(3) ? size_t(pick(bytes.size() + 1)) : bytes.size() + size_t(pick(64));
            what << "length " << bytes.size() << " -> " << size;
            bytes.resize(size, pick(2) ? '\0' : char(rng()));
            break;
        }
        case 4:
            if (top_ok) {
                size_t pos = top + size_t(pick(8));
                bytes[pos] = char(rng());
                what << "top header byte " << pos - top;
            }
            break;
        case 5:
            if (top_ok) {
                size_t width = Array::get_width_from_header(img.header(top));
                // One is added to the count so that the place just past the last slot can be hit
                // as well.
                size_t slot = size_t(pick(Array::get_size_from_header(img.header(top)) + 1));
                if (width >= 8) {
                    put(top + 8 + slot * width / 8, random_value(), width / 8);
                    what << "top slot " << slot;
                }
            }
            break;
        default:
            if (top_ok && Array::get_width_from_header(img.header(top)) >= 8) {
                // Slot 0 or 1 leads to the array of names or of tables. Two of the eight choices
                // end up here, so these headers are damaged twice as often as each other place.
                ref_type node = ref_type(img.slot(top, pick(2)));
                if (node % 8 == 0 && node + 8 <= bytes.size()) {
                    size_t pos = node + size_t(pick(8));
                    bytes[pos] = char(rng());
                    what << "directory header byte at " << pos;
                }
            }
            break;
    }
    // The text is empty when the chosen place did not exist in this image, in which case nothing
    // was changed.
    return what.str();
}

} // namespace

TEST(GroupImageFuzz, DamagedImagesOpenOrThrowInvalidDatabase)
{
    std::mt19937_64 rng(test::random_seed());
    test::TempDir dir;
    const std::vector<std::string> bases = fuzz_base_images();
    const std::string path = dir.path("damaged");
    size_t opened = 0, refused = 0;
    for (int iteration = 0; iteration < 150; ++iteration) {
        std::string bytes = bases[rng() % bases.size()];
        std::string what;
        // Applies one to three changes to the same image. The count is drawn once, and the
        // descriptions are joined for the trace, so a failure names what was done.
        for (uint64_t n = 1 + rng() % 3; n > 0; --n)
            what += damage(bytes, rng) + "; ";
        SCOPED_TRACE(testing::Message() << "iteration " << iteration << ": " << what);

        // There are two acceptable outcomes, opening and InvalidDatabase. Another standard
        // exception is recorded as a failure and the loop goes on to the next attempt.
        auto attempt = [&](const char* how, auto&& open) {
            try {
                open();
                ++opened;
            }
            catch (const InvalidDatabase&) {
                ++refused;
            }
            catch (const std::exception& e) {
                ADD_FAILURE() << how << ": " << e.what();
            }
        };
        attempt("buffer", [&] {
            Group group(BinaryData(bytes.data(), bytes.size()), false);
            EXPECT_LE(group.size(), 3u);
        });
        for (Group::OpenMode mode : {Group::mode_ReadOnly, Group::mode_ReadWrite}) {
            // The file is written anew for each mode, so the second attempt starts from the same
            // bytes whatever the first one left.
            util::File::try_remove(path);
            // The stream is a temporary that closes at the end of this statement, which puts the
            // bytes in the file before the group opens it.
            std::ofstream(path, std::ios::binary) << bytes;
            attempt(mode == Group::mode_ReadOnly ? "read-only" : "writable", [&] {
                Group group(path, nullptr, mode);
                EXPECT_LE(group.size(), 3u);
            });
        }
    }
    // Both outcomes are reached.
    EXPECT_GT(opened, 0u);
    EXPECT_GT(refused, 0u);
}

// --- Attaching as a session does ---

TEST(GroupAttach, SnapshotsAttachDetachAndRefresh)
{
    test::TempDir dir;
    std::string path = dir.path("db");
    {
        Group group;
        add_sample_tables(group);
        group.write_to_path(path, nullptr, 4);
    }
    Group group{Group::unattached_tag()};
    SlabAlloc::Config cfg;
    cfg.read_only = true;
    // The allocator opens the file by itself and returns the ref of the top array it found. The
    // group stays unattached until it is given that ref together with the file size.
    ref_type top = group.get_alloc().attach_file(path, cfg);
    size_t file_size = group.get_alloc().get_baseline();

    // The last argument says whether the group may be written to, which matters below when the ref
    // is 0.
    group.attach_shared(top, file_size, false);
    ASSERT_TRUE(group.is_attached());
    TableRef alpha = group.get_table("alpha");
    TableRef beta = group.get_table("beta");
    EXPECT_EQ(alpha->get_int(0, 3), 3000009);
    // A refresh to the same snapshot keeps every accessor working.
    group.update_refs(top);
    EXPECT_EQ(alpha->get_string(1, 6), "qqqqqq");
    group.remap_and_update_refs(top, file_size);
    EXPECT_EQ(beta->get_linklist(1, 2)->get_target_row_index(0), 7u);

    // Detaching leaves the allocator for the next transaction.
    group.detach();
    EXPECT_FALSE(group.is_attached());
    EXPECT_FALSE(alpha->is_attached());
    EXPECT_TRUE(group.get_alloc().is_attached());

    // An empty snapshot: no top array when read, a new one when writable.
    group.attach_shared(0, file_size, false);
    EXPECT_EQ(group.get_top_ref(), 0u);
    EXPECT_EQ(group.size(), 0u);
    // The error is about the index and not about a detached accessor, because an empty snapshot
    // still counts as attached.
    EXPECT_EQ(logic_error_kind([&] { group.get_table(0); }), LogicError::table_index_out_of_range);
    group.detach();
    group.attach_shared(0, file_size, true);
    EXPECT_EQ(group.get_top_array().size(), 3u);
    group.add_table("new");
    group.detach();

    // A ref that names no top array is refused and leaves nothing attached.
    // No node lies at 0: the image starts where the top array's ref says.
    Image img{std::string(group.get_alloc().translate(top) - top, file_size)};
    // The array of tables is a sound node, but it has one slot for each of the two tables, and two
    // is no valid count for a top array.
    ref_type tables = ref_type(img.slot(top, 1));
    EXPECT_THROW(group.attach_shared(tables, file_size, false), InvalidDatabase);
    EXPECT_FALSE(group.is_attached());
    // The refused call must not have spoilt the allocator either, so the right ref still attaches
    // and reads.
    group.attach_shared(top, file_size, false);
    EXPECT_EQ(group.get_table("alpha")->get_int(0, 3), 3000009);
}
