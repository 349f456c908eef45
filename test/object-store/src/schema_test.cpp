/*
 * Tests how Schema sorts, finds, copies and compares types, with most weight on compare(), which
 * turns two schemas into an ordered list of SchemaChange. Hand-written cases pin the exact order
 * by rendering each change as text. A randomized test then builds a file schema, derives a target
 * from it, plays the changes onto a model made of plain maps and checks that the model ends up
 * like the target. The changes hold pointers into the two compared schemas, so both have to
 * outlive the list.
 */
#include <schema.hpp>

#include <support/random_seed.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

using namespace tessel;

namespace {

using Kind = SchemaChange::Kind;

constexpr PropertyType Int = PropertyType::Int;
constexpr PropertyType Bool = PropertyType::Bool;
constexpr PropertyType String = PropertyType::String;
constexpr PropertyType Object = PropertyType::Object;
constexpr PropertyType Linking = PropertyType::LinkingObjects;
constexpr PropertyType Nullable = PropertyType::Nullable;
constexpr PropertyType Array = PropertyType::Array;

// Uses the enum value as an index, so the names must stand in the order of the enumerators and a
// new kind needs its name at the matching place. There is no range check.
const char* kind_name(Kind kind)
{
    static const char* const names[] = {"AddTable",           "RemoveTable",          "AddInitialProperties",
                                        "AddProperty",        "RemoveProperty",       "ChangePropertyType",
                                        "MakePropertyNullable", "MakePropertyRequired", "AddIndex",
                                        "RemoveIndex",        "ChangePrimaryKey"};
    return names[size_t(kind)];
}

// "Kind Type.property" per change; enough to read an order at a glance.
std::vector<std::string> render(const std::vector<SchemaChange>& changes)
{
    std::vector<std::string> out;
    for (const SchemaChange& change : changes) {
        std::string line = kind_name(change.kind);
        line += " " + change.object->name;
        // Null for changes to a whole table and for a primary key that goes away, which is why a
        // removed key renders as "ChangePrimaryKey T" without a property.
        if (change.property)
            line += "." + change.property->name;
        // Set for type changes, giving for example "ChangePropertyType T.o -> array<T>". The type
        // string leaves out optionality: a change to an optional string still reads "-> string".
        if (change.new_property)
            line += " -> " + change.new_property->type_string();
        out.push_back(line);
    }
    return out;
}

// A property as a file holds it: in a column.
Property at(size_t column, Property property)
{
    property.table_column = column;
    return property;
}

Property indexed(std::string name, PropertyType type)
{
    return Property(std::move(name), type, false, true);
}

// Passing false for with_index gives a key whose index is absent, a state that compare() is
// expected to repair with an AddIndex.
Property primary(std::string name, PropertyType type, bool with_index = true)
{
    return Property(std::move(name), type, true, with_index);
}

std::vector<std::string> names(const Schema& schema)
{
    std::vector<std::string> out;
    for (const ObjectSchema& type : schema)
        out.push_back(type.name);
    return out;
}

// The order is that of raw bytes taken as unsigned. "\xc3\xa9" has to come after "\x7f"; with
// signed chars its first byte would be negative and sort before every ASCII name. "B" (0x42)
// precedes "a" (0x61), and a prefix such as "a" precedes "ab".
TEST(Schema, SortsByUnsignedBytesWithPrefixesFirst)
{
    const Schema schema{ObjectSchema("b", {}), ObjectSchema("\xc3\xa9", {}), ObjectSchema("ab", {}),
                        ObjectSchema("a", {}), ObjectSchema("", {}), ObjectSchema("B", {}),
                        ObjectSchema("\x7f", {})};
    EXPECT_EQ(names(schema), (std::vector<std::string>{"", "B", "a", "ab", "b", "\x7f", "\xc3\xa9"}));

    std::vector<ObjectSchema> list{ObjectSchema("z", {}), ObjectSchema("y", {})};
    const Schema from_vector(std::move(list));
    EXPECT_EQ(names(from_vector), (std::vector<std::string>{"y", "z"}));
    EXPECT_EQ(from_vector.size(), 2u);
    EXPECT_FALSE(from_vector.empty());
    EXPECT_TRUE(Schema().empty());
}

TEST(Schema, FindsExactNamesWhateverTheirBytes)
{
    const Schema schema{ObjectSchema("\xc3\xa9t\xc3\xa9", {}), ObjectSchema("Person", {}),
                        ObjectSchema("Pers", {}), ObjectSchema("\xff", {}), ObjectSchema("", {})};
    for (const char* name : {"\xc3\xa9t\xc3\xa9", "Person", "Pers", "\xff", ""}) {
        auto it = schema.find(name);
        ASSERT_NE(it, schema.end()) << name;
        EXPECT_EQ(it->name, name);
    }
    // Near misses for the lookup: a prefix of a stored name, a stored name with one more letter, a
    // different case, and single high bytes that would land next to stored ones.
    for (const char* name : {"\xc3\xa9t", "Persons", "P", "person", "\xfe", "\x80"})
        EXPECT_EQ(schema.find(name), schema.end()) << name;

    // A copy has to own its types: if it shared them with the original, the property added through
    // find() would show up in both and the two would still be equal.
    Schema changeable = schema;
    changeable.find("Person")->persisted_properties.push_back(Property("p", Int));
    EXPECT_NE(changeable, schema);
}

TEST(Schema, CopiesAndEqualityKeepTypesAndOrder)
{
    const Schema a{ObjectSchema("A", {Property("x", Int)}), ObjectSchema("B", {})};
    Schema b = a;
    EXPECT_EQ(a, b);
    Schema moved = std::move(b);
    EXPECT_EQ(a, moved);
    EXPECT_NE(a, (Schema{ObjectSchema("A", {Property("x", Int)})}));
    // The extra parentheses are needed because the preprocessor does not treat braces as grouping,
    // so the comma between the two types would otherwise split the macro's arguments.
    EXPECT_NE(a, (Schema{ObjectSchema("A", {Property("x", Bool)}), ObjectSchema("B", {})}));
}

// Only names count in the match. A.y receives column 4 although its type differs, and the
// properties of A are listed in another order on each side. B and "Aa" each exist on one side
// only, so they must be skipped without losing the match for C. Whatever has no counterpart keeps
// npos.
TEST(Schema, CopyTableColumnsFromMatchesTypesAndPropertiesByName)
{
    Schema mine{ObjectSchema("A", {Property("x", Int), Property("y", Int), Property("only_mine", Int)}),
                ObjectSchema("B", {Property("x", Int)}), ObjectSchema("C", {Property("x", Int)})};
    const Schema theirs{ObjectSchema("A", {at(4, Property("y", Bool)), at(2, Property("x", Int)),
                                           at(9, Property("only_theirs", Int))}),
                        ObjectSchema("Aa", {at(1, Property("x", Int))}), ObjectSchema("C", {at(6, Property("x", Int))})};
    mine.copy_table_columns_from(theirs);

    const ObjectSchema& a = *mine.find("A");
    EXPECT_EQ(a.persisted_properties[0].table_column, 2u);
    EXPECT_EQ(a.persisted_properties[1].table_column, 4u);
    EXPECT_EQ(a.persisted_properties[2].table_column, npos);
    EXPECT_EQ(mine.find("B")->persisted_properties[0].table_column, npos);
    EXPECT_EQ(mine.find("C")->persisted_properties[0].table_column, 6u);
}

// A type as a file has it: columns in order, the key indexed.
ObjectSchema file_type()
{
    // Columns 0 to 4 follow the order of the list. Comparison cases replace single properties of
    // this type through with(), so adding or reordering properties here changes the input of many
    // of them.
    return ObjectSchema("T", {at(0, primary("id", Int)), at(1, Property("n", Int)), at(2, indexed("s", String)),
                              at(3, Property("o", Object | Nullable, "T")), at(4, Property("l", Int | Array))});
}

// One comparison from existing to target. The expected strings are in the format of render(), in
// the exact order compare() has to return them.
struct CompareCase {
    const char* what;
    Schema existing;
    Schema target;
    bool include_table_removals;
    std::vector<std::string> expected;
};

// Replaces the property called name, which the type must have because the lookup result is
// dereferenced unchecked. Writing through that pointer leaves primary_key stale, so it is worked
// out again from the first property flagged as primary. Moving the key takes two nested calls: the
// inner one turns "id" into a plain property and leaves no key, the outer one flags "s" and makes
// it the key.
ObjectSchema with(ObjectSchema type, const char* name, Property property)
{
    *type.property_for_name(name) = property;
    type.primary_key.clear();
    for (const Property& p : type.persisted_properties) {
        if (p.is_primary) {
            type.primary_key = p.name;
            break;
        }
    }
    return type;
}

const std::vector<CompareCase>& compare_cases()
{
    // Built on the first call and kept for the rest of the run, so the returned reference stays
    // valid.
    static const std::vector<CompareCase> cases = {
        {"a schema against itself", Schema{file_type(), ObjectSchema("U", {})},
         Schema{file_type(), ObjectSchema("U", {})}, true, {}},
        {"a key without its index against itself",
         Schema{ObjectSchema("T", {primary("id", Int, false)})}, Schema{ObjectSchema("T", {primary("id", Int, false)})},
         false, {"AddIndex T.id"}},
        {"everything against nothing, with removals", Schema{ObjectSchema("B", {}), ObjectSchema("A", {})}, Schema{},
         true, {"RemoveTable A", "RemoveTable B"}},
        {"everything against nothing, without removals", Schema{ObjectSchema("B", {}), ObjectSchema("A", {})},
         Schema{}, false, {}},
        {"new types interleaved with old ones",
         Schema{ObjectSchema("B", {}), ObjectSchema("D", {})},
         Schema{ObjectSchema("A", {}), ObjectSchema("C", {}), ObjectSchema("D", {}), ObjectSchema("E", {})}, true,
         {"AddTable A", "RemoveTable B", "AddTable C", "AddTable E", "AddInitialProperties A",
          "AddInitialProperties C", "AddInitialProperties E"}},
        {"optional and indexed at once", Schema{file_type()},
         Schema{with(file_type(), "n", indexed("n", Int | Nullable))}, false,
         {"MakePropertyNullable T.n", "AddIndex T.n"}},
        {"required and unindexed at once", Schema{with(file_type(), "n", indexed("n", Int | Nullable))},
         Schema{file_type()}, false, {"MakePropertyRequired T.n", "RemoveIndex T.n"}},
        {"a type change hides optionality and index", Schema{file_type()},
         Schema{with(file_type(), "n", indexed("n", String | Nullable))}, false,
         {"ChangePropertyType T.n -> string"}},
        {"a link becoming a list", Schema{file_type()},
         Schema{with(file_type(), "o", Property("o", Object | Array, "T"))}, false,
         {"ChangePropertyType T.o -> array<T>"}},
        {"a link to another type", Schema{file_type(), ObjectSchema("U", {})},
         Schema{with(file_type(), "o", Property("o", Object | Nullable, "U")), ObjectSchema("U", {})}, false,
         {"ChangePropertyType T.o -> <U>"}},
        {"a list of values becoming optional", Schema{file_type()},
         Schema{with(file_type(), "l", Property("l", Int | Array | Nullable))}, false,
         {"MakePropertyNullable T.l"}},
        {"a list of values becoming a plain value", Schema{file_type()},
         Schema{with(file_type(), "l", Property("l", Int))}, false, {"ChangePropertyType T.l -> int"}},
        {"a column now computed", Schema{file_type(), ObjectSchema("U", {Property("t", Object | Nullable, "T")})},
         Schema{ObjectSchema("T",
                             {at(0, primary("id", Int)), at(2, indexed("s", String)),
                              at(3, Property("o", Object | Nullable, "T")), at(4, Property("l", Int | Array))},
                             {Property("n", Linking | Array, "U", "t")}),
                ObjectSchema("U", {Property("t", Object | Nullable, "T")})},
         false, {"RemoveProperty T.n"}},
        {"a key removed", Schema{file_type()}, Schema{with(file_type(), "id", Property("id", Int))}, false,
         {"RemoveIndex T.id", "ChangePrimaryKey T"}},
        {"a key moved", Schema{file_type()},
         Schema{with(with(file_type(), "id", Property("id", Int)), "s", primary("s", String))}, false,
         {"RemoveIndex T.id", "ChangePrimaryKey T.s"}},
        {"a key added, also as a new property",
         Schema{ObjectSchema("T", {at(0, Property("n", Int))})},
         Schema{ObjectSchema("T", {Property("n", Int), primary("k", String)})}, false,
         {"ChangePrimaryKey T.k", "AddProperty T.k"}},
        // The first removal and the last other change are exchanged, then
        // removals run from the highest column down.
        {"removals last, highest column first",
         Schema{ObjectSchema("T", {at(0, Property("a", Int)), at(1, Property("b", Int)), at(2, Property("x", Int)),
                                   at(3, Property("c", Int)), at(4, Property("d", Int)), at(5, Property("y", Int))})},
         Schema{ObjectSchema("T", {indexed("a", Int), Property("b", Int), Property("c", Int | Nullable),
                                   Property("d", Int), Property("z", Bool)})},
         false,
         {"AddIndex T.a", "AddProperty T.z", "MakePropertyNullable T.c", "RemoveProperty T.y",
          "RemoveProperty T.x"}},
        {"removals of several types by column",
         Schema{ObjectSchema("A", {at(0, Property("a0", Int)), at(1, Property("a1", Int)), at(2, Property("a2", Int))}),
                ObjectSchema("B", {at(0, Property("b0", Int)), at(1, Property("b1", Int)), at(2, Property("b2", Int)),
                                   at(3, Property("b3", Int))})},
         Schema{ObjectSchema("A", {Property("a0", Int | Nullable)}), ObjectSchema("B", {Property("b1", Int)})}, false,
         {"MakePropertyNullable A.a0", "RemoveProperty B.b3", "RemoveProperty A.a2", "RemoveProperty B.b2",
          "RemoveProperty A.a1", "RemoveProperty B.b0"}},
        {"other types' changes move ahead of earlier removals",
         Schema{ObjectSchema("A", {at(0, Property("x", Int))}), ObjectSchema("C", {at(0, Property("y", Int))})},
         Schema{ObjectSchema("A", {}), ObjectSchema("B", {}), ObjectSchema("C", {indexed("y", Int)})}, false,
         {"AddTable B", "AddIndex C.y", "AddInitialProperties B", "RemoveProperty A.x"}},
        {"a new type after the last matched one comes after its removals",
         Schema{ObjectSchema("A", {at(0, Property("x", Int))})}, Schema{ObjectSchema("A", {}), ObjectSchema("B", {})},
         false, {"AddTable B", "RemoveProperty A.x", "AddInitialProperties B"}},
        {"computed properties are never changes", Schema{ObjectSchema("T", {}, {Property("c", Linking | Array, "T", "o")})},
         Schema{ObjectSchema("T", {}, {Property("d", Linking | Array, "U", "p")})}, false, {}},
    };
    return cases;
}

TEST(SchemaCompare, ChangesComeInApplicationOrder)
{
    for (const CompareCase& c : compare_cases()) {
        SCOPED_TRACE(c.what);
        // Comparing rendered strings makes a failure readable, but says nothing about which schema
        // the pointers lead to; the next test and apply() check that.
        EXPECT_EQ(render(c.existing.compare(c.target, c.include_table_removals)), c.expected);
    }
}

// A change to a type in both schemas names the type from existing. Its property comes from
// existing too, except for an added property and the new side of a type change, which come from
// target. New tables and their initial properties point into target, removed ones into existing.
TEST(SchemaCompare, ChangesPointIntoTheSchemaTheyDescribe)
{
    const Schema existing{file_type(), ObjectSchema("Gone", {})};
    ObjectSchema changed = with(with(file_type(), "n", Property("n", String)), "s", Property("s", String | Nullable));
    changed.persisted_properties.push_back(Property("added", Bool));
    const Schema target{changed, ObjectSchema("New", {})};

    const auto changes = existing.compare(target, true);
    const ObjectSchema& e = *existing.find("T");
    const ObjectSchema& t = *target.find("T");
    const std::vector<SchemaChange> expected = {
        {Kind::RemoveTable, &*existing.find("Gone")},
        {Kind::AddTable, &*target.find("New")},
        {Kind::AddInitialProperties, &*target.find("New")},
        {Kind::ChangePropertyType, &e, e.property_for_name("n"), t.property_for_name("n")},
        {Kind::MakePropertyNullable, &e, e.property_for_name("s")},
        {Kind::RemoveIndex, &e, e.property_for_name("s")},
        {Kind::AddProperty, &e, t.property_for_name("added")},
    };
    // The text is compared first so that a wrong order shows up by name; the second check then
    // compares the changes themselves.
    EXPECT_EQ(render(changes), render(expected));
    EXPECT_EQ(changes, expected);

    const Schema keyless{with(file_type(), "id", Property("id", Int))};
    const auto removal = existing.compare(keyless);
    // Has to stop the test on failure, since the next check reads element 1. Element 0 is the
    // RemoveIndex for "id", which loses its index together with the key.
    ASSERT_EQ(removal.size(), 2u);
    EXPECT_EQ(removal[1], (SchemaChange{Kind::ChangePrimaryKey, &e, nullptr}));
}

// A schema after applying changes to it on plain data, as the object store
// does to tables: what a comparison promises is that this reaches the target.
struct ModelProperty {
    PropertyType type;
    std::string object_type;
    // For columns of the existing schema this is the index flag as stored; for columns that a
    // change creates or retypes it is requires_index().
    bool indexed;
};
struct ModelType {
    std::map<std::string, ModelProperty> properties;
    std::string primary_key;
    // Set only by AddTable, so that AddInitialProperties can be refused for a table that was in
    // the file from the start.
    bool created = false;
};
using Model = std::map<std::string, ModelType>;

// Copies is_indexed as it is, not requires_index(), so a key that lacks its index starts without
// one here and reaches the target only if an AddIndex arrives. Computed properties have no column
// and are left out.
Model model_of(const Schema& schema)
{
    Model model;
    for (const ObjectSchema& type : schema) {
        ModelType& m = model[type.name];
        m.primary_key = type.primary_key;
        for (const Property& p : type.persisted_properties)
            m.properties[p.name] = {p.type, p.object_type, p.is_indexed};
    }
    return model;
}

// Compares addresses, not values: an equal type in the other schema must not pass, because the
// point is to learn which schema a change refers to.
bool is_in(const Schema& schema, const ObjectSchema* type)
{
    for (const ObjectSchema& t : schema) {
        if (&t == type)
            return true;
    }
    return false;
}

// Looks for the address in both lists of the type. A null property is in neither, so the result
// for it is false.
bool is_in(const ObjectSchema& type, const Property* property)
{
    for (const auto* list : {&type.persisted_properties, &type.computed_properties}) {
        for (const Property& p : *list) {
            if (&p == property)
                return true;
        }
    }
    return false;
}

::testing::AssertionResult apply(Model& model, const Schema& existing, const Schema& target,
                                 const std::vector<SchemaChange>& changes)
{
    // Stops at the first bad change and reports its index in the list, which is enough to find it
    // among the changes.
    auto fail = [](size_t i, const char* why) {
        return ::testing::AssertionFailure() << "change " << i << ": " << why;
    };
    // Once a RemoveProperty has been seen, just two kinds may follow: further removals from the
    // same or a lower column, and AddInitialProperties. Removals at columns 5, 2, 2 pass, while 2,
    // 5 fails. Equal columns are legal because removals of different types are mixed.
    bool removals_began = false;
    size_t last_column = npos;
    for (size_t i = 0; i < changes.size(); ++i) {
        const SchemaChange& c = changes[i];
        // These two kinds describe a type that exists only in the target. All the others have to
        // name the type as it stands in existing.
        const bool from_target = c.kind == Kind::AddTable || c.kind == Kind::AddInitialProperties;
        if (!is_in(from_target ? target : existing, c.object))
            return fail(i, "type points into the wrong schema");
        // The target's version of the changed type, needed to check the properties that come from
        // there. It stays null for table changes, and a removed table is not looked up at all
        // because the target need not have it.
        const ObjectSchema* peer = nullptr;
        if (!from_target && c.kind != Kind::RemoveTable) {
            auto it = target.find(c.object->name);
            if (it == target.end())
                return fail(i, "property change of a type the target lacks");
            peer = &*it;
        }
        if (c.kind == Kind::RemoveProperty) {
            if (removals_began && c.property->table_column > last_column)
                return fail(i, "removals not from the highest column down");
            removals_began = true;
            last_column = c.property->table_column;
        }
        else if (removals_began && c.kind != Kind::AddInitialProperties) {
            // Initial columns are exempt because they touch only a table that is new. The order
            // AddTable B, RemoveProperty A.x, AddInitialProperties B is an expected result of one
            // of the cases above.
            return fail(i, "a change other than new columns of a new type after a removal");
        }

        switch (c.kind) {
            case Kind::AddTable:
                if (model.count(c.object->name))
                    return fail(i, "table added twice");
                // A new table gets its key right away, before it has any columns, so no separate
                // ChangePrimaryKey is expected for it.
                model[c.object->name].primary_key = c.object->primary_key;
                model[c.object->name].created = true;
                break;
            case Kind::RemoveTable:
                if (!model.erase(c.object->name))
                    return fail(i, "removed table missing");
                break;
            case Kind::AddInitialProperties: {
                // If the table was never added, the lookup inserts an entry whose created flag is
                // false, and the check below rejects it. A table that already has properties is
                // rejected as well.
                ModelType& m = model[c.object->name];
                if (!m.created || !m.properties.empty())
                    return fail(i, "initial columns without a new table");
                for (const Property& p : c.object->persisted_properties)
                    m.properties[p.name] = {p.type, p.object_type, p.requires_index()};
                break;
            }
            default: {
                ModelType& m = model[c.object->name];
                // Handled before any lookup of the property in the model, because the key can be
                // named before its column exists: a new key property comes as ChangePrimaryKey T.k
                // followed by AddProperty T.k. A null property clears the key to the empty string,
                // the value a type without a key has.
                if (c.kind == Kind::ChangePrimaryKey) {
                    if (c.property && !is_in(*peer, c.property))
                        return fail(i, "key property not of the target");
                    m.primary_key = c.property ? c.property->name : "";
                    break;
                }
                const bool property_from_target = c.kind == Kind::AddProperty;
                if (!is_in(property_from_target ? *peer : *c.object, c.property))
                    return fail(i, "property points into the wrong type");
                if (c.kind == Kind::AddProperty) {
                    // emplace leaves an existing entry alone and returns false in second, so
                    // adding a name twice is caught here and does not overwrite anything.
                    if (!m.properties.emplace(c.property->name, ModelProperty{c.property->type, c.property->object_type,
                                                                               c.property->requires_index()})
                             .second)
                        return fail(i, "added property exists");
                    break;
                }
                auto it = m.properties.find(c.property->name);
                if (it == m.properties.end())
                    return fail(i, "changed property missing");
                ModelProperty& p = it->second;
                switch (c.kind) {
                    case Kind::RemoveProperty:
                        // Ends the life of both it and p, so nothing after this switch may use
                        // them.
                        m.properties.erase(it);
                        break;
                    case Kind::ChangePropertyType:
                        if (!is_in(*peer, c.new_property))
                            return fail(i, "new property not of the target");
                        // Takes over type, link target and index in one go. This is why compare()
                        // reports no separate optionality or index change next to a type change;
                        // an AddIndex after it would fail as a duplicate when the new property is
                        // indexed.
                        p = {c.new_property->type, c.new_property->object_type, c.new_property->requires_index()};
                        break;
                    case Kind::MakePropertyNullable:
                    case Kind::MakePropertyRequired:
                        // MakePropertyRequired needs a type that is optional now,
                        // MakePropertyNullable one that is not. With the current state checked,
                        // flipping the bit below can only move it in the wanted direction.
                        if (is_nullable(p.type) != (c.kind == Kind::MakePropertyRequired))
                            return fail(i, "optionality already as wanted");
                        p.type = p.type ^ Nullable;
                        break;
                    case Kind::AddIndex:
                        if (p.indexed)
                            return fail(i, "index added twice");
                        p.indexed = true;
                        break;
                    case Kind::RemoveIndex:
                        p.indexed = false;
                        break;
                    default:
                        return fail(i, "unexpected kind");
                }
            }
        }
    }
    return ::testing::AssertionSuccess();
}

// Optional with a chance of one in three and a list with one in five, independently, so optional
// lists occur too. Links are absent because they need a target type, which random_property()
// supplies.
PropertyType random_type(std::mt19937_64& rng)
{
    static const PropertyType bases[] = {Int, Bool, String, PropertyType::Data, PropertyType::Date,
                                         PropertyType::Float, PropertyType::Double};
    // The modulus has to match the number of entries in bases.
    PropertyType type = bases[rng() % 7];
    if (rng() % 3 == 0)
        type |= Nullable;
    if (rng() % 5 == 0)
        type |= Array;
    return type;
}

Property random_property(std::mt19937_64& rng, std::string name, const std::vector<std::string>& type_names)
{
    if (rng() % 5 == 0) {
        // Drawn from the whole name pool, so a link may lead to a type that this round's schema
        // does not contain.
        const std::string& target = type_names[rng() % type_names.size()];
        return Property(std::move(name), rng() % 2 ? Object | Nullable : Object | Array, target);
    }
    Property p(std::move(name), random_type(rng));
    p.is_indexed = rng() % 4 == 0;
    return p;
}

ObjectSchema random_type_schema(std::mt19937_64& rng, const std::string& name,
                                const std::vector<std::string>& type_names)
{
    static const char* const property_names[] = {"a", "b", "c", "\xc3\xa9", "id", "n", "o", "z"};
    std::vector<Property> properties;
    for (const char* p : property_names) {
        if (rng() % 2)
            properties.push_back(random_property(rng, p, type_names));
    }
    // The shuffle has to come before the columns are numbered: a property's column is its place in
    // the shuffled list, and so is unrelated to the order of the names.
    std::shuffle(properties.begin(), properties.end(), rng);
    for (size_t i = 0; i < properties.size(); ++i)
        properties[i].table_column = i;
    // About a third of the types with properties get a key. Its type is overwritten with Int or
    // optional String, and about one key in four is left without its index, which gives compare()
    // missing indexes to report.
    if (!properties.empty() && rng() % 3 == 0) {
        Property& key = properties[rng() % properties.size()];
        key.type = rng() % 2 ? Int : String | Nullable;
        key.is_primary = true;
        key.is_indexed = rng() % 4 != 0;
    }
    return ObjectSchema(name, std::move(properties));
}

// Changes a file's type at random: properties retyped, made optional or
// required, indexed or not, keyed or not, removed, computed or added.
ObjectSchema mutate(std::mt19937_64& rng, ObjectSchema type, const std::vector<std::string>& type_names)
{
    std::vector<Property> persisted;
    std::vector<Property> computed;
    for (Property p : type.persisted_properties) {
        // The target describes what is wanted, not what a file holds, so it carries no columns.
        // The columns that order the removals must therefore come from the existing schema.
        p.table_column = npos;
        // Two of the eight outcomes leave the property unchanged. The first two leave the loop
        // body early, so the property never reaches the persisted list.
        switch (rng() % 8) {
            case 0:
                continue;
            case 1:
                // The name lives on as a computed property, and compare() still has to report the
                // loss of the column as a removal.
                computed.push_back(Property(p.name, Linking | Array, type_names[0], "o"));
                continue;
            case 2:
                // The replacement is not a key, so this outcome can also take the primary key away
                // from the type.
                p = random_property(rng, p.name, type_names);
                break;
            case 3:
                p.type = p.type ^ Nullable;
                break;
            case 4:
                p.is_indexed = !p.is_indexed;
                break;
            case 5:
                // Flips the flag on this property alone. A type that already has a key can
                // therefore end up with more than one flagged property.
                p.is_primary = !p.is_primary;
                break;
            default:
                break;
        }
        persisted.push_back(p);
    }
    // Neither name occurs in random_type_schema(), so an added property cannot collide with one
    // kept from the file.
    for (const char* name : {"new1", "new2"}) {
        if (rng() % 3 == 0)
            persisted.push_back(random_property(rng, name, type_names));
    }
    std::shuffle(persisted.begin(), persisted.end(), rng);
    return ObjectSchema(type.name, std::move(persisted), std::move(computed));
}

TEST(SchemaCompare, ApplyingTheChangesReachesTheTarget)
{
    // All rounds draw from this one generator, so a failing round depends on the seed and on every
    // draw made before it. Adding or removing a draw changes all later schemas.
    std::mt19937_64 rng(tessel::test::random_seed());
    // Chosen for the sorted walk over both schemas: "B" is a prefix of "Ba", upper and lower case
    // are mixed, and one name starts with a byte above 0x7f.
    const std::vector<std::string> pool = {"A", "B", "Ba", "C", "\xc3\x89t\xc3\xa9", "a", "z"};
    for (int round = 0; round < 400; ++round) {
        SCOPED_TRACE(round);
        std::vector<ObjectSchema> file_types;
        for (const std::string& name : pool) {
            if (rng() % 3)
                file_types.push_back(random_type_schema(rng, name, pool));
        }
        std::vector<ObjectSchema> target_types;
        for (const ObjectSchema& type : file_types) {
            // About one type in five is dropped, and about two thirds of the rest are mutated.
            // Copies that stay as they are make sure that unchanged types get mixed in with
            // changed ones.
            if (rng() % 5)
                target_types.push_back(rng() % 3 ? mutate(rng, type, pool) : type);
        }
        for (const std::string& name : pool) {
            auto it = std::find_if(file_types.begin(), file_types.end(),
                                   [&](const ObjectSchema& type) { return type.name == name; });
            // Looks in the file's types, not the target's, so a type dropped above is not brought
            // back under the same name.
            if (it == file_types.end() && rng() % 2)
                target_types.push_back(random_type_schema(rng, name, pool));
        }
        const Schema existing(file_types);
        const Schema target(target_types);
        const bool removals = rng() % 2;

        const auto changes = existing.compare(target, removals);
        Model model = model_of(existing);
        ASSERT_TRUE(apply(model, existing, target, changes));

        for (const ObjectSchema& type : existing) {
            if (target.find(type.name) == target.end()) {
                // Without table removals a type the target lacks must survive in the model; with
                // them it must be gone.
                EXPECT_EQ(model.count(type.name), removals ? 0u : 1u) << type.name;
            }
        }
        for (const ObjectSchema& type : target) {
            SCOPED_TRACE(type.name);
            // Must come before the subscript below, which would insert an empty entry for a
            // missing type and hide the error.
            ASSERT_EQ(model.count(type.name), 1u);
            const ModelType& m = model[type.name];
            EXPECT_EQ(m.primary_key, type.primary_key);
            // Equal sizes rule out leftover properties, since the loop below only looks for the
            // ones the target wants.
            ASSERT_EQ(m.properties.size(), type.persisted_properties.size());
            for (const Property& p : type.persisted_properties) {
                SCOPED_TRACE(p.name);
                auto it = m.properties.find(p.name);
                ASSERT_NE(it, m.properties.end());
                EXPECT_EQ(it->second.type, p.type);
                EXPECT_EQ(it->second.object_type, p.object_type);
                // Compared with requires_index() and not is_indexed: a target key without its
                // index flag still has to end up indexed.
                EXPECT_EQ(it->second.indexed, p.requires_index());
            }
        }

        // Against itself only a key without its index differs.
        size_t unindexed_keys = 0;
        // Counts properties and not types, because mutate() can flag several properties of one
        // type as primary. Each flagged property without an index should yield exactly one
        // AddIndex and nothing else.
        for (const ObjectSchema& type : target) {
            for (const Property& p : type.persisted_properties)
                unindexed_keys += p.is_primary && !p.is_indexed;
        }
        const auto own = target.compare(target, true);
        EXPECT_EQ(own.size(), unindexed_keys);
        for (const SchemaChange& c : own) {
            EXPECT_EQ(c.kind, Kind::AddIndex);
            EXPECT_TRUE(c.property->is_primary && !c.property->is_indexed);
        }
    }
}

} // namespace
