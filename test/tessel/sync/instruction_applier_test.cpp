#include <tessel/sync/instruction_applier.hpp>

#include <tessel/group.hpp>
#include <tessel/group_shared.hpp>
#include <tessel/link_view.hpp>
#include <tessel/sync/changeset_parser.hpp>
#include <tessel/table.hpp>

#include "sync_replication_support.hpp"

#include <support/temp_dir.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <string>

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
    test::TempDir dir;
    std::unique_ptr<test::SyncReplication> repl;
    std::unique_ptr<SharedGroup> sg;
    Group* g = nullptr;

    void SetUp() override
    {
        repl = std::make_unique<test::SyncReplication>(dir.path("a.tessel"));
        sg = std::make_unique<SharedGroup>(*repl);
        Group& group = sg->begin_write();
        TableRef dog = sync::create_table_with_primary_key(group, "class_Dog", type_Int, "id");
        TableRef p = sync::create_table(group, "class_Person");
        p->add_column(type_Int, "age");
        p->add_column(type_String, "name", true);
        p->add_column_link(type_Link, "best", *dog);
        p->add_column_link(type_LinkList, "dogs", *dog);
        sync::create_object_with_primary_key(repl->get_table_info_cache(), *dog, util::Optional<int64_t>(7));
        sync::create_object(repl->get_table_info_cache(), *p, ObjectID(5, 1));
        sg->commit();
        g = &sg->begin_write();
        repl->set_short_circuit(true);
    }
    void TearDown() override
    {
        repl->set_short_circuit(false);
        sg->rollback();
    }
    // The reason the changeset is refused with, or "" when it applies.
    std::string apply(const Changeset& c)
    {
        sync::TableInfoCache cache(*g);
        sync::InstructionApplier applier(*g, cache);
        try {
            applier.apply(c, nullptr);
        }
        catch (const sync::BadChangesetError& e) {
            // The reason, without the backtrace.
            const std::string text = e.what();
            return text.substr(0, text.find('\n'));
        }
        return "";
    }
};

TEST_F(Applier, RefusalsNameTheirReason)
{
    struct Case {
        const char* expected;
        std::function<void(Changeset&)> build;
    };
    auto select = [](Changeset& c, const char* cls) { c.push_back(Instruction::SelectTable{c.intern_string(cls)}); };
    auto set = [](Changeset& c, ObjectID obj, const char* field, Instruction::Payload p) {
        Instruction::Set s;
        s.object = obj;
        s.field = c.intern_string(field);
        s.payload = p;
        c.push_back(s);
    };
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
             select(c, "Person");
             set(c, person, "name", Instruction::Payload(sync::StringBufferRange{1000, 5}));
         }},
        {"wrong table",
         [&](Changeset& c) {
             select(c, "Person");
             set(c, person, "best", Instruction::Payload(Instruction::Payload::Link{dog, c.intern_string("Person")}));
         }},
        {"set: row ndx out of range",
         [&](Changeset& c) {
             select(c, "Person");
             set(c, person, "best",
                 Instruction::Payload(Instruction::Payload::Link{ObjectID(0, 8), c.intern_string("Dog")}));
         }},
        {"no such row", [&](Changeset& c) { select(c, "Person"); c.push_back(Instruction::EraseObject{nobody}); }},
        {"bad object id",
         [&](Changeset& c) {
             select(c, "Person");
             Instruction::CreateObject create;
             create.object = ObjectID(0, 3);
             c.push_back(create);
         }},
        // An identity that exists already would give two rows one identity.
        {"bad object id",
         [&](Changeset& c) {
             select(c, "Person");
             Instruction::CreateObject create;
             create.object = person;
             c.push_back(create);
         }},
        {"unexpected primary key type",
         [&](Changeset& c) {
             select(c, "Dog");
             Instruction::CreateObject create;
             create.has_primary_key = true;
             create.payload = Instruction::Payload(c.append_string("seven"), false);
             c.push_back(create);
         }},
        {"unsupported column type in SelectField",
         [&](Changeset& c) {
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
             insert.prior_size = 5;
             c.push_back(insert);
         }},
        {"ndx1>=ndx2",
         [&](Changeset& c) {
             select(c, "Person");
             c.push_back(Instruction::SelectField{person, c.intern_string("dogs"), c.intern_string("Dog")});
             Instruction::ArrayInsert insert;
             insert.payload = Instruction::Payload(Instruction::Payload::Link{dog, c.intern_string("Dog")});
             c.push_back(insert);
             insert.ndx = 1;
             insert.prior_size = 1;
             c.push_back(insert);
             c.push_back(Instruction::ArraySwap{1, 0});
         }},
        {"no a link",
         [&](Changeset& c) {
             select(c, "Person");
             c.push_back(Instruction::SelectField{person, c.intern_string("dogs"), c.intern_string("Dog")});
             Instruction::ArrayInsert insert;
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
             add.primary_key_type = type_Double;
             c.push_back(add);
         }},
    };
    for (const Case& test_case : cases) {
        SCOPED_TRACE(test_case.expected);
        Changeset c;
        test_case.build(c);
        EXPECT_EQ(apply(c), test_case.expected);
    }
}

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
    c.push_back(Instruction::AddInteger{other, c.intern_string("age"), 2});
    set.field = c.intern_string("name");
    set.payload = Instruction::Payload(c.append_string("Bo"), false);
    c.push_back(set);
    Instruction::InsertSubstring ins;
    ins.object = other;
    ins.field = c.intern_string("name");
    ins.value = c.append_string("b");
    ins.pos = 2;
    c.push_back(ins);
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
        set.payload = Instruction::Payload(int64_t(id.lo * 10));
        c.push_back(set);
    }
    c.push_back(Instruction::EraseObject{person});
    c.push_back(Instruction::AddInteger{second, c.intern_string("age"), 1});
    c.push_back(Instruction::AddInteger{first, c.intern_string("age"), 2});
    ASSERT_EQ(apply(c), "");

    // The erase moved the second object from row 2 to row 0.
    TableRef p = g->get_table("class_Person");
    ASSERT_EQ(p->size(), 2u);
    EXPECT_EQ(p->get_int(1, 0), 21);
    EXPECT_EQ(p->get_int(1, 1), 12);
}

} // namespace
