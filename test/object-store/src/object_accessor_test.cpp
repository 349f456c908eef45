/*
 * Tests Object through the C++ context, in which property values travel as util::Any, objects as
 * AnyDict and lists as AnyVector. The fixture's create boxes a dictionary and passes it with a
 * CreatePolicy to Object::create, and read unboxes one property again; most tests go through this
 * pair and check the tables beside it. They cover property kinds, primary keys, the update
 * policies, list assignment, lookup of dictionary entries, and how held objects follow their rows.
 * Creating and setting need an open write transaction, which most tests cancel at the end so that
 * nothing is kept.
 */
#include <object_accessor.hpp>

#include <impl/object_accessor_impl.hpp>

#include <support/accessor_support.hpp>

#include <tessel/link_view.hpp>

using namespace tessel;
using tessel::test::indices;
using Idx = std::vector<size_t>;

namespace {

// Unlike a fixture that fills its tables, this one leaves them empty, so tests can count rows from
// 0 and compare exact table sizes.
class ObjectTest : public test::AccessorTest {
protected:
    CppContext ctx;

    void SetUp() override
    {
        AccessorTest::SetUp();
        // The context is tied to a Tessel, which the base SetUp has to open first; until here ctx
        // is only default constructed.
        ctx = CppContext(tessel);
    }
    // The result of find is dereferenced unchecked, so the name must be a type of the schema.
    const ObjectSchema& type(const char* name)
    {
        return *tessel->schema().find(name);
    }
    // The default policy refuses an existing primary key; tests of the update policies pass their
    // own.
    Object create(const char* name, AnyDict values, CreatePolicy policy = CreatePolicy::ForceCreate)
    {
        return Object::create<util::Any>(ctx, tessel, type(name), util::Any(std::move(values)), policy);
    }
    // T must be the exact type the context boxes: long long for an int property, for instance, and
    // not int. For a property that may be null, the tests look at has_value on the Any instead.
    template <class T>
    T read(Object& o, const char* prop)
    {
        util::Any v = o.get_property_value<util::Any>(ctx, prop);
        return util::any_cast<T>(v);
    }
};

TEST_F(ObjectTest, CreatesReadsAndWritesEveryPropertyKind)
{
    tessel->begin_transaction();
    Object target = create("target", {{"value", 7LL}, {"id", 1LL}});
    // The list mixes an existing object, which is linked as it is, with a dictionary, from which a
    // new target is made. The data string gives its length because it begins with a zero byte,
    // where the constructor without a length would stop.
    Object o = create("object", {{"value", 5LL},
                                 {"name", std::string("n")},
                                 {"fvalue", 1.5f},
                                 {"link", target},
                                 {"list", AnyVector{target, AnyDict{{"value", 8LL}, {"id", 2LL}}}},
                                 {"ints", AnyVector{1LL, 2LL}},
                                 {"data", std::string("\0b", 2)}});
    EXPECT_EQ(read<long long>(o, "value"), 5);
    EXPECT_EQ(read<std::string>(o, "name"), "n");
    EXPECT_EQ(read<float>(o, "fvalue"), 1.5f);
    EXPECT_EQ(read<std::string>(o, "data"), std::string("\0b", 2));
    EXPECT_FALSE(o.get_property_value<util::Any>(ctx, "date").has_value()); // null
    EXPECT_EQ(read<Object>(o, "link").row().get_index(), target.row().get_index());
    List list = read<List>(o, "list");
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(table("target")->get_int(0, list.get<Row>(1).get_index()), 8);
    EXPECT_EQ(read<List>(o, "ints").get<int64_t>(1), 2);
    // The object reaches this target both through "link" and through "list", yet origins holds it
    // once.
    Results origins = read<Results>(target, "origins");
    EXPECT_EQ(origins.size(), 1u);
    EXPECT_FALSE(origins.has_background_notifier());

    // An empty Any writes null, for a string as for a link, and null reads back as an empty Any.
    o.set_property_value(ctx, "name", util::Any());
    EXPECT_FALSE(o.get_property_value<util::Any>(ctx, "name").has_value());
    o.set_property_value(ctx, "link", util::Any());
    EXPECT_FALSE(o.get_property_value<util::Any>(ctx, "link").has_value());
    o.set_property_value(ctx, "date", util::Any(Timestamp(3, 0)));
    EXPECT_EQ(read<Timestamp>(o, "date"), Timestamp(3, 0));

    // Three ways to fail on the property itself: an unknown name, a property computed from other
    // objects' links, and a required value left out. A nullable one such as "date" may be left
    // out, as the create above does.
    struct Case {
        std::function<void()> call;
        std::string text;
    } cases[] = {
        {[&] { o.get_property_value<util::Any>(ctx, "nope"); }, "Property 'object.nope' does not exist"},
        {[&] { target.set_property_value(ctx, "origins", util::Any(AnyVector{})); },
         "Cannot modify read-only property 'target.origins'"},
        {[&] { create("object", {{"name", std::string("x")}}); }, "Missing value for property 'object.value'"},
    };
    for (auto& c : cases) {
        try {
            c.call();
            ADD_FAILURE() << c.text;
        }
        catch (const std::logic_error& e) {
            EXPECT_EQ(e.what(), c.text);
        }
    }
    tessel->commit_transaction();
    try {
        // The object is still valid after the commit; only writing is refused.
        o.set_property_value(ctx, "value", util::Any(1LL));
        FAIL();
    }
    catch (const InvalidTransactionException& e) {
        EXPECT_STREQ(e.what(), "Cannot modify managed objects outside of a write transaction.");
    }
    tessel->begin_transaction();
    // The object follows its row, so deleting the row makes even a read throw, with the type's
    // name in the text.
    table("object")->move_last_over(o.row().get_index());
    try {
        o.get_property_value<util::Any>(ctx, "value");
        FAIL();
    }
    catch (const InvalidatedObjectException& e) {
        EXPECT_STREQ(e.what(), "Accessing object of type object which has been invalidated or deleted");
    }
    tessel->cancel_transaction();
}

TEST_F(ObjectTest, PrimaryKeysByPolicy)
{
    tessel->begin_transaction();
    Object a = create("keyed", {{"pk", 1LL}, {"n", 1LL}, {"s", std::string("x")}});
    // With the default policy an existing key is an error. The size check further down shows that
    // the refused create left no row behind.
    try {
        create("keyed", {{"pk", 1LL}, {"n", 2LL}});
        FAIL();
    }
    catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "Attempting to create an object of type 'keyed' with an existing primary key value '1'.");
    }
    // With an update policy the same key finds the existing row, writes the listed properties into
    // it and returns an object on that row, so a sees the new value too.
    Object b = create("keyed", {{"pk", 1LL}, {"n", 3LL}}, CreatePolicy::UpdateAll);
    EXPECT_EQ(b.row().get_index(), a.row().get_index());
    EXPECT_EQ(read<long long>(a, "n"), 3);
    EXPECT_EQ(read<std::string>(a, "s"), "x"); // unlisted: unchanged
    EXPECT_EQ(table("keyed")->size(), 1u);

    try {
        // Outside a migration the key is fixed once the object exists, even if the new value is
        // not taken.
        a.set_property_value(ctx, "pk", util::Any(2LL));
        FAIL();
    }
    catch (const ModifyPrimaryKeyException& e) {
        EXPECT_STREQ(e.what(), "Cannot modify primary key after creation: 'keyed.pk'");
    }
    try {
        create("keyed", {{"n", 1LL}});
        FAIL();
    }
    catch (const MissingPropertyValueException& e) {
        EXPECT_STREQ(e.what(), "Missing value for property 'keyed.pk'");
    }

    Object s = create("skeyed", {{"pk", std::string("k")}, {"n", 1LL}});
    // Looking up by key must lead to the same row for string keys as for ints.
    EXPECT_EQ(Object::get_for_primary_key(ctx, tessel, type("skeyed"), util::Any(std::string("k"))).row().get_index(),
              s.row().get_index());

    // A nullable key takes null once.
    create("okeyed", {{"pk", util::Any()}, {"n", 1LL}});
    // Null counts as a key value like others, so a second null is a duplicate.
    EXPECT_THROW(create("okeyed", {{"pk", util::Any()}, {"n", 2LL}}), std::logic_error);
    EXPECT_TRUE(Object::get_for_primary_key(ctx, tessel, type("okeyed"), util::Any()).is_valid());
    try {
        // For a key that cannot be null the lookup throws and does not merely report that nothing
        // was found.
        Object::get_for_primary_key(ctx, tessel, type("keyed"), util::Any());
        FAIL();
    }
    catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "Invalid null value for non-nullable primary key.");
    }
    try {
        Object::get_for_primary_key(ctx, tessel, type("target"), util::Any(1LL));
        FAIL();
    }
    catch (const MissingPrimaryKeyException& e) {
        EXPECT_STREQ(e.what(), "'target' does not have a primary key defined");
    }
    // A key that no row has is not an error in itself. The lookup returns an object that is not
    // valid, so a caller must test it before use; check_valid then throws.
    Object missing = Object::get_for_primary_key(ctx, tessel, type("keyed"), util::Any(99LL));
    try {
        missing.check_valid();
        FAIL();
    }
    catch (const InvalidatedObjectException& e) {
        EXPECT_STREQ(e.what(), "Accessing object of type keyed which has been invalidated or deleted");
    }
    tessel->commit_transaction();
}

TEST_F(ObjectTest, UpdateModifiedWritesOnlyTheCellsThatDiffer)
{
    tessel->begin_transaction();
    Object a = create("keyed", {{"pk", 1LL}, {"n", 1LL}, {"s", std::string("x")}});
    tessel->commit_transaction();

    test::ChangeRecorder rec;
    auto token = a.add_notification_callback(rec.callback());
    ASSERT_TRUE(run_until([&] { return rec.changes.size() == 1; }));

    // The object notifier reports the columns the log names as set.
    for (auto policy : {CreatePolicy::UpdateModified, CreatePolicy::UpdateAll}) {
        size_t before = rec.changes.size();
        tessel->begin_transaction();
        create("keyed", {{"pk", 1LL}, {"n", 1LL}, {"s", std::string(policy == CreatePolicy::UpdateAll ? "z" : "y")}},
               policy);
        tessel->commit_transaction();
        ASSERT_TRUE(run_until([&] { return rec.changes.size() == before + 1; }));
        auto& c = rec.changes.back();
        // Guards the indexing below: columns 1 and 2 are "n" and "s".
        ASSERT_GE(c.columns.size(), 3u);
        EXPECT_EQ(c.columns[1].empty(), policy == CreatePolicy::UpdateModified) << int(policy);
        EXPECT_FALSE(c.columns[2].empty());
    }
    // Nothing differs: nothing is written, nothing is delivered.
    size_t before = rec.changes.size();
    tessel->begin_transaction();
    // Works because the loop ended with UpdateAll and left "s" at z; swapping the two policies
    // would make this a real change.
    create("keyed", {{"pk", 1LL}, {"n", 1LL}, {"s", std::string("z")}}, CreatePolicy::UpdateModified);
    tessel->commit_transaction();
    // No call is expected, so the loop just gives a wrong one some time to arrive.
    for (int pass = 0; pass < 5; ++pass)
        util::RunLoop::current()->run_once(std::chrono::milliseconds(20));
    EXPECT_EQ(rec.changes.size(), before);
}

// A list given its own accessor keeps its elements in every policy; one that
// writes only what differs sets the differing elements, writes the keyless
// objects already linked instead of making new ones, and cuts the surplus.
TEST_F(ObjectTest, ListAssignmentKeepsItsOwnElementsAndModifiedWritesInPlace)
{
    tessel->begin_transaction();
    auto target = [](long long value) {
        return AnyDict{{"value", value}, {"id", value}};
    };
    Object o = create("object", {{"value", 1LL}, {"fvalue", 0.f}, {"list", AnyVector{target(1), target(2)}},
                                 {"ints", AnyVector{1LL, 2LL, 3LL}}});
    // Puts the whole state into one string: the values of the linked targets, the ints, then the
    // number of target rows. The row count is what tells reused objects from new ones: "5,2,7,
    // 1,4, 3" means three links, two ints and three targets in the table.
    auto contents = [&] {
        List list = read<List>(o, "list");
        List ints = read<List>(o, "ints");
        std::string out;
        for (size_t i = 0; i < list.size(); ++i)
            out += std::to_string(table("target")->get_int(0, list.get<Row>(i).get_index())) + ",";
        out += " ";
        for (size_t i = 0; i < ints.size(); ++i)
            out += std::to_string(ints.get<int64_t>(i)) + ",";
        return out + " " + std::to_string(table("target")->size());
    };
    for (auto policy : {CreatePolicy::ForceCreate, CreatePolicy::UpdateAll, CreatePolicy::UpdateModified}) {
        // The value assigned is an accessor of the very list being written. Clearing the list
        // before reading the source would empty both.
        o.set_property_value(ctx, "list", util::Any(read<List>(o, "list")), policy);
        o.set_property_value(ctx, "ints", util::Any(read<List>(o, "ints")), policy);
        EXPECT_EQ(contents(), "1,2, 1,2,3, 2") << int(policy);
    }
    // Position 0 is rewritten from 1 to 5 in its existing object, position 1 is already 2, and
    // position 2 needs a new object, so the table goes from two rows to three. The ints go from [1
    // 2 3] to [1 4].
    o.set_property_value(ctx, "list", util::Any(AnyVector{target(5), target(2), target(7)}),
                         CreatePolicy::UpdateModified);
    o.set_property_value(ctx, "ints", util::Any(AnyVector{1LL, 4LL}), CreatePolicy::UpdateModified);
    EXPECT_EQ(contents(), "5,2,7, 1,4, 3");
    // This policy does not write into the linked object. The dictionary becomes a fourth target
    // and the list links only that one; the three former targets stay in the table unlinked.
    o.set_property_value(ctx, "list", util::Any(AnyVector{target(5)}), CreatePolicy::UpdateAll);
    EXPECT_EQ(contents(), "5, 1,4, 4");
    tessel->cancel_transaction();
}

TEST_F(ObjectTest, DuplicateKeysOnlyInsideAMigration)
{
    tessel->begin_transaction();
    create("keyed", {{"pk", 1LL}, {"n", 1LL}});
    tessel->commit_transaction();
    // The handle and the cached coordinators must go first, so that the next open starts afresh
    // with the new configuration.
    tessel.reset();
    _impl::TesselCoordinator::clear_all_caches();

    auto next = config;
    // Raising the version is what makes the migration function run on opening.
    next.schema_version = 2;
    next.migration_function = [&](std::shared_ptr<Tessel>, std::shared_ptr<Tessel> t, Schema&) {
        // The context and the schema both come from the Tessel handed to the migration; the
        // fixture's ctx was made for the handle released above.
        CppContext c(t);
        // The same create with a key already in use throws outside a migration, as does changing a
        // key. Here both are let through, so duplicates can exist until they are sorted out.
        Object dup = Object::create<util::Any>(c, t, *t->schema().find("keyed"),
                                               util::Any(AnyDict{{"pk", 1LL}, {"n", 2LL}}));
        EXPECT_EQ(ObjectStore::table_for_object_type(t->read_group(), "keyed")->size(), 2u);
        // Made unique again before the migration ends.
        dup.set_property_value(c, "pk", util::Any(2LL));
    };
    auto t = Tessel::get_shared_tessel(next);
    // Both rows come through the migration, with the keys 1 and 2.
    EXPECT_EQ(ObjectStore::table_for_object_type(t->read_group(), "keyed")->size(), 2u);
}

TEST_F(ObjectTest, CreateFindsTheClassTableByNameAfterTablesAreRenamed)
{
    tessel->begin_transaction();
    Object first = create("target", {{"value", 1LL}, {"id", 1LL}});
    Group& group = tessel->read_group();
    // The class's table moves away and another takes its name, at another
    // index.
    group.rename_table("class_target", "class_spare");
    TableRef renamed = group.get_table("class_spare");
    TableRef taken = group.add_table("class_target");
    // Given the same columns in the same order as the class, so that column 0 holds "value", as
    // the check below reads it.
    taken->add_column(type_Int, "value");
    taken->add_column(type_Int, "id");
    ASSERT_NE(taken->get_index_in_group(), renamed->get_index_in_group());

    Object second = create("target", {{"value", 2LL}, {"id", 2LL}});
    EXPECT_EQ(second.row().get_table(), taken.get());
    ASSERT_EQ(taken->size(), 1u);
    EXPECT_EQ(taken->get_int(0, 0), 2);
    // Still holds only the first object; the second create must not have reached it.
    EXPECT_EQ(renamed->size(), 1u);
    tessel->cancel_transaction();
}

// Keys that share a property name's length and first byte, or are its
// prefix, are other entries; small and large dictionaries are looked up
// differently and must agree.
TEST_F(ObjectTest, CreateTakesEachPropertyFromTheEntryOfItsExactName)
{
    // For "value" there is an entry of equal length and first letter and one that is a prefix;
    // "name" has a shorter neighbour and one differing only in case. The empty key covers a name
    // with no first byte to compare.
    const AnyDict decoys{{"valuf", 1LL}, {"v", 2LL}, {"nam", std::string("x")}, {"namE", std::string("y")}, {"", 3LL}};
    // Without extra entries the complete dictionary has 5 + 3 = 8 entries, with them 14, so the
    // same checks run at two sizes.
    for (size_t extra : {0, 6}) {
        SCOPED_TRACE(extra);
        AnyDict values = decoys;
        for (size_t i = 0; i < extra; ++i)
            values.emplace("x" + std::to_string(i), util::Any(int64_t(i)));
        tessel->begin_transaction();
        AnyDict complete = values;
        complete.emplace("value", 5LL);
        complete.emplace("fvalue", 1.5f);
        complete.emplace("name", std::string("n"));
        Object o = create("object", complete);
        EXPECT_EQ(read<long long>(o, "value"), 5);
        EXPECT_EQ(read<float>(o, "fvalue"), 1.5f);
        EXPECT_EQ(read<std::string>(o, "name"), "n");

        // Leaves out "value" while its lookalikes are present. Taking one of them would let the
        // create succeed, so the exception shows that the names are compared in full.
        AnyDict missing = values;
        missing.emplace("fvalue", 1.5f);
        EXPECT_THROW(create("object", missing), MissingPropertyValueException);
        tessel->cancel_transaction();
    }
}

// One context creating object after object: entries that move to other
// places in the dictionary, entries that are not properties and entries
// left out must each be found again, never taken from where the dictionary
// before had them.
TEST_F(ObjectTest, CreateFindsEachEntryWhereverTheDictionaryBeforeHadIt)
{
    // A dictionary together with what must be read back from the object made from it.
    struct Case {
        AnyDict values;
        long long value;
        float fvalue;
        const char* name; // null: left out
    };
    // Each row shifts entries against the row before, in the order written. The second puts "a" in
    // front and moves everything by one; the third drops "name", so "value" stands where "name"
    // was in the first; the last three bring a nullable property in as null or drop it again.
    // Reordering the rows changes which shifts are tested.
    const Case cases[] = {
        {{{"fvalue", 1.5f}, {"name", std::string("a")}, {"value", 1LL}}, 1, 1.5f, "a"},
        {{{"a", 9LL}, {"fvalue", 2.5f}, {"name", std::string("b")}, {"value", 2LL}}, 2, 2.5f, "b"},
        {{{"fvalue", 3.5f}, {"value", 3LL}}, 3, 3.5f, nullptr},
        {{{"fvalue", 4.5f}, {"name", std::string("d")}, {"value", 4LL}, {"zz", 9LL}}, 4, 4.5f, "d"},
        {{{"fvalue", 5.5f}, {"name", std::string("e")}, {"value", 5LL}}, 5, 5.5f, "e"},
        {{{"date", util::Any()}, {"fvalue", 6.5f}, {"value", 6LL}}, 6, 6.5f, nullptr},
        {{{"fvalue", 7.5f}, {"name", util::Any()}, {"value", 7LL}}, 7, 7.5f, nullptr},
    };
    tessel->begin_transaction();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        // The fixture's ctx serves all cases on purpose: a new context for each would have no
        // earlier dictionary to be misled by.
        Object o = create("object", c.values);
        EXPECT_EQ(read<long long>(o, "value"), c.value);
        EXPECT_EQ(read<float>(o, "fvalue"), c.fvalue);
        util::Any name = o.get_property_value<util::Any>(ctx, "name");
        // A null name here covers both an entry left out and one given as null; either way the
        // property reads back empty.
        if (c.name)
            EXPECT_EQ(util::any_cast<std::string>(name), c.name);
        else
            EXPECT_FALSE(name.has_value());
    }
    // Without a value the type requires, or with null for it.
    EXPECT_THROW(create("object", {{"fvalue", 8.5f}, {"name", std::string("h")}}), MissingPropertyValueException);
    // For a required property, null is treated as a missing value and raises the same exception
    // type.
    EXPECT_THROW(create("object", {{"fvalue", 8.5f}, {"name", std::string("h")}, {"value", util::Any()}}),
                 MissingPropertyValueException);
    tessel->cancel_transaction();
}

// Copies, moves and objects made from a row accessor each follow their row;
// what was moved from is no longer valid, and a rolled-back write leaves
// none of its new objects valid.
TEST_F(ObjectTest, HeldObjectsFollowTheirRowsThroughMovesRemovalAndRollback)
{
    tessel->begin_transaction();
    for (long long v : {0, 1, 2})
        create("target", {{"value", v}, {"id", v}});
    tessel->commit_transaction();

    tessel->begin_transaction();
    TableRef t = table("target");
    // The same row is passed from first to copy, moved and assigned, so first and assigned share
    // row 0 at the end while the two objects moved from hold none.
    Object first(tessel, type("target"), Row(t.get(), 0));
    Object copy = first;
    Object moved(std::move(copy));
    EXPECT_FALSE(copy.is_valid());
    Object assigned;
    assigned = std::move(moved);
    EXPECT_FALSE(moved.is_valid());
    // Moving the Row into the object detaches the accessor it came from.
    Row last_row(t.get(), 2);
    Object last(tessel, type("target"), std::move(last_row));
    EXPECT_FALSE(last_row.is_attached());
    // Lands in row 3 and belongs to the open write, unlike the three committed rows.
    Object made = create("target", {{"value", 3LL}, {"id", 3LL}});
    Object made_moved = std::move(made);

    // Row 3 (the new one) moves over row 1, then row 2 over row 0.
    t->move_last_over(1);
    EXPECT_EQ(made_moved.row().get_index(), 1u);
    // The values go from [0 1 2 3] to [0 3 2] and now to [2 3]. So last goes from row 2 to row 0,
    // made_moved stays at row 1, and the objects on the deleted row 0 are no longer valid.
    t->move_last_over(0);
    EXPECT_FALSE(first.is_valid());
    EXPECT_FALSE(assigned.is_valid());
    ASSERT_TRUE(last.is_valid());
    EXPECT_EQ(last.row().get_index(), 0u);
    EXPECT_EQ(read<long long>(last, "value"), 2);
    EXPECT_EQ(read<long long>(made_moved, "value"), 3);

    // The rollback restores [0 1 2]. The object last follows its row back to index 2 with its
    // value unchanged, while made_moved loses the row that existed only in this write.
    tessel->cancel_transaction();
    EXPECT_FALSE(made_moved.is_valid());
    ASSERT_TRUE(last.is_valid());
    EXPECT_EQ(last.row().get_index(), 2u);
    EXPECT_EQ(read<long long>(last, "value"), 2);
}

TEST_F(ObjectTest, AnyHoldsEveryBoxedKindAndCastsByType)
{
    util::Any i = 5LL, s = std::string("x"), empty;
    util::Any copy = s;
    EXPECT_EQ(*util::Any::cast<long long>(&i), 5);
    // The pointer form of cast gives null on a mismatch and does not convert: a long long is not
    // handed out as an int. An empty Any and a null pointer give null in the same way.
    EXPECT_EQ(util::Any::cast<int>(&i), nullptr);
    EXPECT_EQ(util::Any::cast<std::string>(&empty), nullptr);
    EXPECT_EQ(util::Any::cast<std::string>(static_cast<util::Any*>(nullptr)), nullptr);
    EXPECT_EQ(*util::Any::cast<std::string>(&copy), "x");
    EXPECT_TRUE(util::type_info_name_equal(typeid(List), typeid(List)));
    EXPECT_FALSE(util::type_info_name_equal(typeid(Object), typeid(Results)));
}

} // namespace
