/*
 * Runs hand-built sync changesets against a small file and checks the refusal text, the cells left
 * behind, the trace lines and the stored encoding. A fixture commits two classes and then holds a
 * write transaction open; tests build a Changeset, apply it to that open group and read the result
 * from the same group before it is rolled back. Instructions depend on earlier ones: a table has
 * to be selected before its objects are written, and a list before its elements are. The last test
 * applies the same bytes twice, once parsed whole and once while being read, going back to the
 * starting file in between.
 */
#include <tessel/sync/instruction_applier.hpp>

#include <tessel/group.hpp>
#include <tessel/group_shared.hpp>
#include <tessel/link_view.hpp>
#include <tessel/impl/input_stream.hpp>
#include <tessel/sync/changeset_encoder.hpp>
#include <tessel/sync/changeset_parser.hpp>
#include <tessel/sync/transform.hpp>
#include <tessel/table.hpp>
#include <tessel/util/logger.hpp>

#include "sync_replication_support.hpp"

#include <support/temp_dir.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

using namespace tessel;
using sync::Changeset;
using sync::Instruction;
using sync::ObjectID;

namespace {

// A file with class Person (no key, fields age, name (nullable), best ->
// Dog, dogs -> [Dog]) holding Person {5,1}, and class Dog (integer key)
// holding Dog 7.
class Applier : public ::testing::Test {
protected:
    // Declaration order matters: members are destroyed in reverse, so the SharedGroup goes before
    // the replication it was built on, and both go before the directory holding their file.
    test::TempDir dir;
    std::unique_ptr<test::SyncReplication> repl;
    std::unique_ptr<SharedGroup> sg;
    // The group of the open write transaction. It is set again whenever a new transaction begins,
    // so tables fetched through it should not be kept across restart().
    Group* g = nullptr;

    // Two transactions: the first commits the starting file, the second stays open for the test.
    // Because the second is not committed, a rollback is enough to return to the starting file.
    void SetUp() override
    {
        repl = std::make_unique<test::SyncReplication>(dir.path("a.tessel"));
        sg = std::make_unique<SharedGroup>(*repl);
        Group& group = sg->begin_write();
        // Dog has to exist before Person, whose two link columns take it as their target table.
        TableRef dog = sync::create_table_with_primary_key(group, "class_Dog", type_Int, "id");
        TableRef p = sync::create_table(group, "class_Person");
        // The order of these calls fixes the column indexes some tests use directly: age is 1,
        // name 2, best 3 and dogs 4, after the one column create_table() makes itself. Columns a
        // changeset adds therefore start at 5.
        p->add_column(type_Int, "age");
        p->add_column(type_String, "name", true);
        p->add_column_link(type_Link, "best", *dog);
        p->add_column_link(type_LinkList, "dogs", *dog);
        // Changesets refer to this object as ObjectID(0, 7), with the integer key in the low half.
        sync::create_object_with_primary_key(repl->get_table_info_cache(), *dog, util::Optional<int64_t>(7));
        // The only Person, so it is row 0, and the next object created gets row 1.
        sync::create_object(repl->get_table_info_cache(), *p, ObjectID(5, 1));
        sg->commit();
        g = &sg->begin_write();
        // Turned on only once the starting file is committed and the test's transaction is open;
        // TearDown() and restart() turn it off again before they roll back.
        repl->set_short_circuit(true);
    }
    void TearDown() override
    {
        repl->set_short_circuit(false);
        sg->rollback();
    }
    // Back to the file as set up, in a new write transaction.
    void restart()
    {
        // Same order as in TearDown() and SetUp(): off, rollback, begin, on. Uncommitted changes
        // of the test are dropped here, so anything to be compared later, such as a dump(), has to
        // be taken first.
        repl->set_short_circuit(false);
        sg->rollback();
        g = &sg->begin_write();
        repl->set_short_circuit(true);
    }
    // The class tables' columns and cells, as text.
    std::string dump()
    {
        std::ostringstream os;
        // Goes through the tables, columns and rows by position, so two files with the same
        // objects in another row or column order give different text. That is intended: the ways
        // of applying a changeset have to agree on placement too.
        for (size_t t = 0; t < g->size(); ++t) {
            TableRef table = g->get_table(t);
            os << table->get_name() << ':';
            for (size_t col = 0; col < table->get_column_count(); ++col)
                os << ' ' << table->get_column_name(col);
            for (size_t row = 0; row < table->size(); ++row) {
                os << "\n ";
                for (size_t col = 0; col < table->get_column_count(); ++col) {
                    os << ' ';
                    const DataType type = table->get_column_type(col);
                    // Links and lists skip the null test and are printed by their own cases below.
                    if (type != type_Link && type != type_LinkList && table->is_nullable(col) &&
                        table->is_null(col, row)) {
                        os << "null";
                        continue;
                    }
                    switch (type) {
                        case type_Int: os << table->get_int(col, row); break;
                        case type_String: os << '"' << table->get_string(col, row) << '"'; break;
                        case type_Link: os << "->" << table->get_link(col, row); break;
                        // A list is shown by its length and not by its targets, so a test that
                        // cares about the targets has to read the list itself.
                        case type_LinkList: os << '[' << table->get_linklist(col, row)->size() << ']'; break;
                        default: os << '?'; break;
                    }
                }
            }
            os << '\n';
        }
        return os.str();
    }
    // The reason the changeset is refused with, or "" when it applies.
    std::string apply(const Changeset& c)
    {
        // A new cache and applier for each call, so no selected table or remembered column carries
        // over from an earlier changeset. Writes made before a refusal do stay in the open
        // transaction, as nothing here rolls them back.
        sync::TableInfoCache cache(*g);
        sync::InstructionApplier applier(*g, cache);
        try {
            applier.apply(c, nullptr);
        }
        catch (const sync::BadChangesetError& e) {
            // The reason, without the backtrace.
            const std::string text = e.what();
            // If the text has no line break, find() gives npos and substr() keeps all of it.
            // Exceptions of other types are not caught and fail the test.
            return text.substr(0, text.find('\n'));
        }
        return "";
    }
};

// Each case builds one changeset with a single fault, normally in its last instruction, so that
// the instructions before it bring the applier to the check in question. The reason is compared as
// exact text, so rewording a message in the applier means changing it here.
TEST_F(Applier, RefusalsNameTheirReason)
{
    struct Case {
        const char* expected;
        std::function<void(Changeset&)> build;
    };
    // Class names in a changeset lack the prefix the group's tables have: "Person" here selects
    // the table class_Person.
    auto select = [](Changeset& c, const char* cls) { c.push_back(Instruction::SelectTable{c.intern_string(cls)}); };
    // The instruction names an object and a field but no class; the class is that of the latest
    // SelectTable. Calling this without select() first is what the "no table selected" case does.
    auto set = [](Changeset& c, ObjectID obj, const char* field, Instruction::Payload p) {
        Instruction::Set s;
        s.object = obj;
        s.field = c.intern_string(field);
        s.payload = p;
        c.push_back(s);
    };
    // nobody has a well-formed identity that no object in the file has, so refusals about it come
    // from the lookup and not from its form.
    const ObjectID person(5, 1), dog(0, 7), nobody(5, 99);
    const Case cases[] = {
        {"table select fails", [&](Changeset& c) { select(c, "Cat"); }},
        {"string read fails", [&](Changeset& c) { c.push_back(Instruction::SelectTable{sync::InternString(9)}); }},
        {"set: no table selected", [&](Changeset& c) { set(c, person, "age", Instruction::Payload(int64_t(1))); }},
        {"column ndx out of range",
         [&](Changeset& c) { select(c, "Person"); set(c, person, "height", Instruction::Payload(int64_t(1))); }},
        {"row ndx out of range",
         [&](Changeset& c) { select(c, "Person"); set(c, nobody, "age", Instruction::Payload(int64_t(1))); }},
        {"type mismatch",
         [&](Changeset& c) { select(c, "Person"); set(c, person, "age", Instruction::Payload(true)); }},
        {"not nullable", [&](Changeset& c) { select(c, "Person"); set(c, person, "age", Instruction::Payload()); }},
        {"string read error",
         [&](Changeset& c) {
             // The range {1000, 5} reaches past the few bytes of strings this changeset holds. The
             // column is a string column, so only reading the value can fail.
             select(c, "Person");
             set(c, person, "name", Instruction::Payload(sync::StringBufferRange{1000, 5}));
         }},
        {"wrong table",
         [&](Changeset& c) {
             // The field best links to Dog. The object exists as a Dog, but the link names Person
             // as its class.
             select(c, "Person");
             set(c, person, "best", Instruction::Payload(Instruction::Payload::Link{dog, c.intern_string("Person")}));
         }},
        {"set: row ndx out of range",
         [&](Changeset& c) {
             // Here the object written to exists and the link's target, Dog 8, does not. The
             // "set:" in the reason tells this apart from the missing object of the earlier case.
             select(c, "Person");
             set(c, person, "best",
                 Instruction::Payload(Instruction::Payload::Link{ObjectID(0, 8), c.intern_string("Dog")}));
         }},
        {"no such row", [&](Changeset& c) { select(c, "Person"); c.push_back(Instruction::EraseObject{nobody}); }},
        {"bad object id",
         [&](Changeset& c) {
             select(c, "Person");
             Instruction::CreateObject create;
             // A high half of 0 is the form of the Dog with an integer key, and Person has no key.
             create.object = ObjectID(0, 3);
             c.push_back(create);
         }},
        // An identity that exists already would give two rows one identity.
        {"bad object id",
         [&](Changeset& c) {
             select(c, "Person");
             // Person {5,1} comes from the starting file, so this duplicate is of a committed
             // object and not of one made by the changeset.
             Instruction::CreateObject create;
             create.object = person;
             c.push_back(create);
         }},
        // The same for one the changeset made itself, right before and with
        // another object made in between: making an object does not search
        // for the identity again.
        {"bad object id",
         [&](Changeset& c) {
             select(c, "Person");
             Instruction::CreateObject create;
             // Not in the starting file, so the first of the two creations succeeds and the second
             // is refused.
             create.object = ObjectID(5, 50);
             c.push_back(create);
             c.push_back(create);
         }},
        {"bad object id",
         [&](Changeset& c) {
             select(c, "Person");
             for (uint64_t lo : {60, 61, 60}) {
                 Instruction::CreateObject create;
                 create.object = ObjectID(5, lo);
                 c.push_back(create);
             }
         }},
        {"unexpected primary key type",
         [&](Changeset& c) {
             // Dog's key is an integer, so a string payload cannot be its key even though the
             // instruction is otherwise complete.
             select(c, "Dog");
             Instruction::CreateObject create;
             create.has_primary_key = true;
             create.payload = Instruction::Payload(c.append_string("seven"), false);
             c.push_back(create);
         }},
        {"unsupported column type in SelectField",
         [&](Changeset& c) {
             // age exists but holds an integer, so there is no container for later array
             // instructions to work on.
             select(c, "Person");
             c.push_back(Instruction::SelectField{person, c.intern_string("age"), c.intern_string("")});
         }},
        {"no container selected",
         [&](Changeset& c) { select(c, "Person"); c.push_back(Instruction::ArrayErase{0, 1, false}); }},
        // A prior size beyond the list is refused, not trusted.
        {"list ndx out of range",
         [&](Changeset& c) {
             select(c, "Person");
             c.push_back(Instruction::SelectField{person, c.intern_string("dogs"), c.intern_string("Dog")});
             Instruction::ArrayInsert insert;
             insert.payload = Instruction::Payload(Instruction::Payload::Link{dog, c.intern_string("Dog")});
             insert.ndx = 0;
             // The list is empty, so index 0 alone would be fine; the claimed size of 5 against an
             // actual 0 is what gets refused.
             insert.prior_size = 5;
             c.push_back(insert);
         }},
        {"ndx1>=ndx2",
         [&](Changeset& c) {
             select(c, "Person");
             c.push_back(Instruction::SelectField{person, c.intern_string("dogs"), c.intern_string("Dog")});
             Instruction::ArrayInsert insert;
             insert.payload = Instruction::Payload(Instruction::Payload::Link{dog, c.intern_string("Dog")});
             // The untouched index and prior size fit an empty list. With the second insert the
             // list holds two links, so 1 and 0 are both valid positions and only their order is
             // wrong.
             c.push_back(insert);
             insert.ndx = 1;
             insert.prior_size = 1;
             c.push_back(insert);
             c.push_back(Instruction::ArraySwap{1, 0});
         }},
        // A list's target named otherwise, in its selection or in a link
        // put into it: trusted, the row would be looked up in one table and
        // linked in another.
        {"wrong table",
         [&](Changeset& c) {
             select(c, "Person");
             c.push_back(Instruction::SelectField{person, c.intern_string("dogs"), c.intern_string("Person")});
         }},
        {"wrong table",
         [&](Changeset& c) {
             select(c, "Person");
             c.push_back(Instruction::SelectField{person, c.intern_string("dogs"), c.intern_string("Dog")});
             Instruction::ArrayInsert insert;
             insert.payload = Instruction::Payload(Instruction::Payload::Link{dog, c.intern_string("Person")});
             c.push_back(insert);
         }},
        {"no a link",
         [&](Changeset& c) {
             select(c, "Person");
             c.push_back(Instruction::SelectField{person, c.intern_string("dogs"), c.intern_string("Dog")});
             Instruction::ArrayInsert insert;
             // The list is selected correctly; an integer is simply not something a list of links
             // can hold.
             insert.payload = Instruction::Payload(int64_t(3));
             c.push_back(insert);
         }},
        {"insert pos out of range",
         [&](Changeset& c) {
             select(c, "Person");
             set(c, person, "name", Instruction::Payload(c.append_string("ab"), false));
             Instruction::InsertSubstring ins;
             ins.object = person;
             ins.field = c.intern_string("name");
             ins.value = c.append_string("x");
             // "ab" has length 2, so position 2 would still append and 3 is the first one refused.
             ins.pos = 3;
             c.push_back(ins);
         }},
        {"invalid erase range",
         [&](Changeset& c) {
             select(c, "Person");
             set(c, person, "name", Instruction::Payload(c.append_string("ab"), false));
             Instruction::EraseSubstring er;
             er.object = person;
             er.field = c.intern_string("name");
             er.pos = 1;
             // The largest 32-bit size. Added to position 1 in 32 bits it would wrap to 0, which
             // is within "ab", so a check that adds the two without widening would let it through.
             er.size = 0xFFFFFFFF;
             c.push_back(er);
         }},
        {"addcolumn: column already exists",
         [&](Changeset& c) {
             select(c, "Person");
             Instruction::AddColumn add;
             add.field = c.intern_string("age");
             c.push_back(add);
         }},
        {"table does not exist", [&](Changeset& c) { c.push_back(Instruction::EraseTable{c.intern_string("Cat")}); }},
        {"primary key type mismatch",
         [&](Changeset& c) {
             Instruction::AddTable add;
             add.table = c.intern_string("Cat");
             add.has_primary_key = true;
             add.primary_key_field = c.intern_string("k");
             // The class Cat does not exist yet, so the refusal is about double as the type of a
             // key and not about a clash of names.
             add.primary_key_type = type_Double;
             c.push_back(add);
         }},
    };
    // There is no restart() between cases: they share one transaction, and what a case wrote
    // before its refusal is still there for the next. The objects {5,50} and {5,60} are examples,
    // so a new case should use identities of its own.
    for (const Case& test_case : cases) {
        SCOPED_TRACE(test_case.expected);
        // Interned strings belong to one changeset, which is why the builders receive it and
        // intern their names into it.
        Changeset c;
        test_case.build(c);
        // A changeset that applies gives an empty string, so a check that has gone missing shows
        // up here as a mismatch.
        EXPECT_EQ(apply(c), test_case.expected);
    }
}

// Works mainly on one new object, so that the instructions build on each other, and checks the
// cells by column index once the whole changeset is applied.
TEST_F(Applier, EachKindChangesTheFile)
{
    Changeset c;
    const ObjectID person(5, 1), dog(0, 7), other(6, 1);
    c.push_back(Instruction::SelectTable{c.intern_string("Person")});
    Instruction::CreateObject create;
    create.object = other;
    c.push_back(create);
    Instruction::Set set;
    set.object = other;
    set.field = c.intern_string("age");
    set.payload = Instruction::Payload(int64_t(40));
    c.push_back(set);
    // Adds to the 40 set just before, giving the 42 checked below.
    c.push_back(Instruction::AddInteger{other, c.intern_string("age"), 2});
    set.field = c.intern_string("name");
    set.payload = Instruction::Payload(c.append_string("Bo"), false);
    c.push_back(set);
    Instruction::InsertSubstring ins;
    ins.object = other;
    ins.field = c.intern_string("name");
    ins.value = c.append_string("b");
    // Position 2 is the end of "Bo", so the insert appends and gives "Bob".
    ins.pos = 2;
    c.push_back(ins);
    // Selects the list that the ArrayInsert below goes into, as that instruction names neither
    // object nor field.
    c.push_back(Instruction::SelectField{other, c.intern_string("dogs"), c.intern_string("Dog")});
    Instruction::ArrayInsert insert;
    insert.payload = Instruction::Payload(Instruction::Payload::Link{dog, c.intern_string("Dog")});
    c.push_back(insert);
    // Erases row 0 while the new object is in row 1. The new object moves into row 0, which is
    // where the checks below look for it.
    c.push_back(Instruction::EraseObject{person});
    Instruction::AddColumn add;
    add.field = c.intern_string("tags");
    add.type = type_String;
    // An array of strings is stored as a subtable column, so the type checked at the end is
    // type_Table and not type_String.
    add.container_type = sync::ContainerType::Array;
    add.nullable = true;
    c.push_back(add);
    // Fatal on a refusal, since the cells read below would otherwise be those of a half-applied
    // changeset.
    ASSERT_EQ(apply(c), "");

    TableRef p = g->get_table("class_Person");
    ASSERT_EQ(p->size(), 1u);
    EXPECT_EQ(p->get_int(1, 0), 42);
    EXPECT_EQ(p->get_string(2, 0), "Bob");
    EXPECT_EQ(p->get_linklist(4, 0)->size(), 1u);
    const size_t tags = p->get_column_index("tags");
    ASSERT_NE(tags, npos);
    EXPECT_EQ(p->get_column_type(tags), type_Table);
}

// A trace shows each write with its values; floating values and timestamps
// are made text only for it.
TEST_F(Applier, TraceLinesShowFloatingValuesAndTimestamps)
{
    // Collects the messages in memory. The level has to be trace, as the lines looked for are
    // trace output.
    struct Lines : util::RootLogger {
        Lines()
            : RootLogger(Level::trace)
        {
        }
        std::string all;
        void do_log(Level, std::string message) override
        {
            all += message + "\n";
        }
    } lines;
    Changeset c;
    const ObjectID person(5, 1);
    c.push_back(Instruction::SelectTable{c.intern_string("Person")});
    Instruction::AddColumn add;
    // Added in this order after Person's five columns, these get the indexes 5, 6 and 7 that the
    // expected lines contain.
    for (auto [name, type] : {std::pair("score", type_Double), std::pair("ratio", type_Float),
                              std::pair("when", type_Timestamp)}) {
        add.field = c.intern_string(name);
        add.type = type;
        c.push_back(add);
    }
    Instruction::Set set;
    set.object = person;
    set.field = c.intern_string("score");
    // 2.5 and 0.25 are exact in binary, so their text does not depend on rounding. The literal's
    // type matters as well: a double for score and a float for ratio.
    set.payload = Instruction::Payload(2.5);
    c.push_back(set);
    set.field = c.intern_string("ratio");
    set.payload = Instruction::Payload(0.25f);
    c.push_back(set);
    set.field = c.intern_string("when");
    set.payload = Instruction::Payload(Timestamp(3, 4));
    c.push_back(set);
    // The fixture's apply() passes no logger, so the applier is called directly here. A refusal is
    // not caught and fails the test.
    sync::TableInfoCache cache(*g);
    sync::InstructionApplier(*g, cache).apply(c, &lines);
    // The first two arguments in each line are the column and the row; the row is 0, that of the
    // Person from the starting file.
    for (const char* line : {"table->set_double(5, 0, 2.5, 0);", "table->set_float(6, 0, 0.25, 0);",
                             "table->set_timestamp(7, 0, Timestamp(3, 4), 0);"})
        EXPECT_NE(lines.all.find(line), std::string::npos) << line << " in\n" << lines.all;
}

// Writes to objects just created land on their rows, also after an erase
// has moved the newest of them into the erased row.
TEST_F(Applier, WritesFindNewObjectsWhereverTheyAre)
{
    Changeset c;
    const ObjectID person(5, 1), first(6, 1), second(6, 2);
    c.push_back(Instruction::SelectTable{c.intern_string("Person")});
    Instruction::Set set;
    set.field = c.intern_string("age");
    for (ObjectID id : {first, second}) {
        Instruction::CreateObject create;
        create.object = id;
        c.push_back(create);
        set.object = id;
        // Gives 10 to the first object and 20 to the second, so a later write landing on the wrong
        // row changes the sums checked at the end.
        set.payload = Instruction::Payload(int64_t(id.lo * 10));
        c.push_back(set);
    }
    // Before this, the rows are person 0, first 1 and second 2. Afterwards second is in row 0 and
    // first is still in row 1.
    c.push_back(Instruction::EraseObject{person});
    // The moved object is written first, straight after the erase: 20 + 1 = 21 in row 0. The other
    // follows with 10 + 2 = 12 in row 1. A row number remembered from before the erase would miss
    // the second object.
    c.push_back(Instruction::AddInteger{second, c.intern_string("age"), 1});
    c.push_back(Instruction::AddInteger{first, c.intern_string("age"), 2});
    ASSERT_EQ(apply(c), "");

    // The erase moved the second object from row 2 to row 0.
    TableRef p = g->get_table("class_Person");
    ASSERT_EQ(p->size(), 2u);
    EXPECT_EQ(p->get_int(1, 0), 21);
    EXPECT_EQ(p->get_int(1, 1), 12);
}

// What the applier remembers of the selected table between instructions (its
// place in the group, the column of a field name) follows the changes of the
// schema in the changeset: a column erased before a field moves it, a class
// erased before the selected one moves that, and one name is another column
// in another class.
TEST_F(Applier, FieldsAndClassesAreFoundAfterSchemaChanges)
{
    Changeset c;
    const ObjectID person(5, 1), bird(8, 1);
    // Interns the field name on each call and relies on the class selected at that point in the
    // changeset, so the order of the calls below is part of the test.
    auto set_int = [&](ObjectID obj, const char* field, int64_t value) {
        Instruction::Set s;
        s.object = obj;
        s.field = c.intern_string(field);
        s.payload = Instruction::Payload(value);
        c.push_back(s);
    };
    auto add_int_column = [&](const char* field) {
        Instruction::AddColumn add;
        add.field = c.intern_string(field);
        add.type = type_Int;
        c.push_back(add);
    };
    // Cat is made before Bird so that erasing it later can move Bird's place in the group.
    for (const char* cls : {"Cat", "Bird"}) {
        Instruction::AddTable add;
        add.table = c.intern_string(cls);
        c.push_back(add);
    }
    c.push_back(Instruction::SelectTable{c.intern_string("Bird")});
    Instruction::CreateObject create;
    create.object = bird;
    c.push_back(create);
    // wings goes in before age so that erasing it later lowers the index of age by one.
    add_int_column("wings");
    add_int_column("age");
    set_int(bird, "age", 3);
    c.push_back(Instruction::EraseTable{c.intern_string("Cat")});
    // There is no new SelectTable after the erase: Bird has to stay selected and be found at its
    // new place.
    set_int(bird, "age", 4);
    c.push_back(Instruction::SelectTable{c.intern_string("Person")});
    // Same field name as in Bird but another column index, so a column remembered for Bird must
    // not be used here. The write also makes the applier look up the column that the next
    // instruction erases.
    set_int(person, "age", 50);
    c.push_back(Instruction::EraseColumn{c.intern_string("age")});
    // The new age comes after the other columns, while name and the links have moved down by one.
    // The 50 went with the old column, so only 51 may be found.
    add_int_column("age");
    set_int(person, "age", 51);
    c.push_back(Instruction::SelectTable{c.intern_string("Bird")});
    c.push_back(Instruction::EraseColumn{c.intern_string("wings")});
    set_int(bird, "age", 5);
    ASSERT_EQ(apply(c), "");

    EXPECT_FALSE(g->has_table("class_Cat"));
    TableRef b = g->get_table("class_Bird");
    ASSERT_EQ(b->size(), 1u);
    // Looked up by name, because the schema changes have shifted the indexes.
    EXPECT_EQ(b->get_int(b->get_column_index("age"), 0), 5);
    TableRef p = g->get_table("class_Person");
    ASSERT_EQ(p->size(), 1u);
    EXPECT_EQ(p->get_int(p->get_column_index("age"), 0), 51);
    // The name was not set by the starting file or the changeset, so it has to be null still; a
    // write through an outdated column index could have hit its column.
    EXPECT_EQ(p->get_string(p->get_column_index("name"), 0), StringData());
}

// A received changeset applied as it is read leaves the file, the stored
// encoding and any refusal as the changeset parsed whole, checked and applied
// does: for changesets of every kind, with strings enough to move the string
// buffer between instructions, and with faults found by the parser, by the
// checks and by the applier.
TEST_F(Applier, ReceivedChangesetReadAsItAppliesActsAsParsedWhole)
{
    using Build = std::function<void(Changeset&)>;
    const ObjectID person(5, 1), dog(0, 7);
    auto select = [](Changeset& c, const char* cls) { c.push_back(Instruction::SelectTable{c.intern_string(cls)}); };
    auto create = [](Changeset& c, ObjectID id) {
        Instruction::CreateObject create;
        create.object = id;
        c.push_back(create);
    };
    auto set = [](Changeset& c, ObjectID obj, const char* field, Instruction::Payload p) {
        Instruction::Set s;
        s.object = obj;
        s.field = c.intern_string(field);
        s.payload = p;
        c.push_back(s);
    };
    // The tail goes after a valid encoding, which allows damage that a Changeset object could not
    // express.
    struct Case {
        const char* what;
        Build build;
        std::string tail; // bytes appended to the encoding
    };
    const Case cases[] = {
        {"every kind",
         [&](Changeset& c) {
             const ObjectID other(6, 1);
             select(c, "Person");
             create(c, other);
             set(c, other, "age", Instruction::Payload(int64_t(40)));
             c.push_back(Instruction::AddInteger{other, c.intern_string("age"), 2});
             set(c, other, "name", Instruction::Payload(c.append_string("Bo"), false));
             Instruction::InsertSubstring ins;
             ins.object = other;
             ins.field = c.intern_string("name");
             ins.value = c.append_string("b");
             ins.pos = 2;
             c.push_back(ins);
             set(c, other, "best", Instruction::Payload(Instruction::Payload::Link{dog, c.intern_string("Dog")}));
             c.push_back(Instruction::SelectField{other, c.intern_string("dogs"), c.intern_string("Dog")});
             Instruction::ArrayInsert insert;
             insert.payload = Instruction::Payload(Instruction::Payload::Link{dog, c.intern_string("Dog")});
             c.push_back(insert);
             c.push_back(Instruction::EraseObject{person});
             Instruction::AddColumn add;
             add.field = c.intern_string("tags");
             add.type = type_String;
             add.container_type = sync::ContainerType::Array;
             add.nullable = true;
             c.push_back(add);
             Instruction::AddTable table;
             table.table = c.intern_string("Cat");
             c.push_back(table);
         },
         {}},
        {"many objects with long names",
         [&](Changeset& c) {
             select(c, "Person");
             // Each name takes 46 to 48 bytes (5, then one to three digits, then 40), about 14 KB
             // over the 300 objects. The changing letter and number make a name read from the
             // wrong place show up in the dump.
             for (uint64_t i = 1; i <= 300; ++i) {
                 create(c, ObjectID(7, i));
                 set(c, ObjectID(7, i), "age", Instruction::Payload(int64_t(i)));
                 std::string name = "name " + std::to_string(i) + std::string(40, char('a' + i % 26));
                 set(c, ObjectID(7, i), "name", Instruction::Payload(c.append_string(name), false));
             }
         },
         {}},
        {"strings only", [&](Changeset& c) { c.intern_string("Person"); }, {}},
        {"refused by the applier",
         [&](Changeset& c) {
             select(c, "Person");
             // Valid, and followed by a write to a field Person lacks, so the refusal comes after
             // an object has already been made.
             create(c, ObjectID(6, 1));
             set(c, person, "height", Instruction::Payload(int64_t(1)));
         },
         {}},
        {"refused by the checks",
         [&](Changeset& c) {
             select(c, "Person");
             create(c, ObjectID(6, 1));
             // Erases position 3 of a list said to hold 2. That contradicts itself without looking
             // at the file, so check_received_changeset(), which gets only the changeset, can find
             // it.
             Instruction::ArrayErase erase{3, 2, false};
             c.push_back(Instruction::SelectField{person, c.intern_string("dogs"), c.intern_string("Dog")});
             c.push_back(erase);
         },
         {}},
        // The objects before the damage are applied, then the transaction
        // goes back.
        {"cut short",
         [&](Changeset& c) {
             select(c, "Person");
             create(c, ObjectID(6, 1));
         },
         std::string("\x04\x81", 2)},
    };
    for (const Case& test_case : cases) {
        SCOPED_TRACE(test_case.what);
        Changeset built;
        test_case.build(built);
        util::metered::vector<char> bytes;
        sync::encode_changeset(built, bytes);
        // Both runs below read these same bytes, so they differ only in the way they apply them.
        bytes.insert(bytes.end(), test_case.tail.begin(), test_case.tail.end());

        // What the merge path does: parse (its faults are the merge's),
        // check, encode, apply.
        auto outcome = [](auto&& run) -> std::string {
            // The prefix keeps the exception's type in the result, so comparing two outcomes
            // compares both the kind of refusal and its reason.
            try {
                run();
            }
            catch (const sync::TransformError& e) {
                const std::string text = e.what();
                return "merge: " + text.substr(0, text.find('\n'));
            }
            catch (const sync::BadChangesetError& e) {
                const std::string text = e.what();
                return "apply: " + text.substr(0, text.find('\n'));
            }
            return "";
        };
        std::string whole_encoding;
        const std::string whole = outcome([&] {
            Changeset parsed;
            try {
                _impl::SimpleNoCopyInputStream in(bytes.data(), bytes.size());
                sync::parse_changeset(in, parsed);
            }
            catch (const sync::BadChangesetError& e) {
                // The parser reports damage as a BadChangesetError, which outcome() would label
                // "apply". It is turned into a TransformError here, so damaged input counts as a
                // fault of the merge in both runs.
                throw sync::TransformError(e.message());
            }
            // Runs before the applier exists, so a changeset refused here has written nothing to
            // the file.
            sync::check_received_changeset(parsed);
            sync::ChangesetEncoder encoder;
            encoder.encode_single(parsed);
            whole_encoding.assign(encoder.buffer().data(), encoder.buffer().size());
            sync::TableInfoCache cache(*g);
            sync::InstructionApplier(*g, cache).apply(parsed, nullptr);
        });
        // Taken before restart(), which rolls back what this run wrote and gives the second run
        // the same starting file.
        const std::string whole_file = dump();
        restart();

        std::string read_encoding = "left alone";
        sync::ChangesetEncoder scratch;
        const std::string read = outcome([&] {
            _impl::SimpleNoCopyInputStream in(bytes.data(), bytes.size());
            sync::TableInfoCache cache(*g);
            // Emptied right before the call, so whatever is compared below was put there by
            // apply_received().
            read_encoding.clear();
            sync::InstructionApplier(*g, cache).apply_received(in, scratch, read_encoding, nullptr);
        });
        EXPECT_EQ(read, whole);
        // Only an accepted changeset has a file and an encoding to compare. After a refusal the
        // two may rightly differ: reading as it applies, the second run may have made objects
        // before reaching a fault that the first found before writing anything.
        if (whole.empty()) {
            EXPECT_EQ(read_encoding, whole_encoding);
            EXPECT_EQ(dump(), whole_file);
        }
        // The next case has to start from the file as set up, whether this one was applied or
        // refused.
        restart();
    }
}

} // namespace
