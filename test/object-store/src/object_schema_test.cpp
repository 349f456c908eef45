/*
 * Checks how an object type finds its properties and its primary key, how stored column types
 * become property types, and which messages schema validation gives in which order. Small builders
 * make properties with one special attribute each, and problems() runs the validation and cuts the
 * exception's text back into single messages. The expected lists in validation_cases() are
 * compared with that result as whole vectors, so a changed wording and a changed order both fail.
 * The cases share no mutable state; the table is built once and handed out as const.
 */
#include <object_schema.hpp>
#include <schema.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace tessel;

namespace {

// Nullable and Array below are flags that are or-ed onto a base type, so `Int | Array | Nullable`
// is one property type: a list of optional integers.
constexpr PropertyType Int = PropertyType::Int;
constexpr PropertyType Bool = PropertyType::Bool;
constexpr PropertyType String = PropertyType::String;
constexpr PropertyType Data = PropertyType::Data;
constexpr PropertyType Date = PropertyType::Date;
constexpr PropertyType Float = PropertyType::Float;
constexpr PropertyType Double = PropertyType::Double;
constexpr PropertyType Object = PropertyType::Object;
constexpr PropertyType Linking = PropertyType::LinkingObjects;
constexpr PropertyType Any = PropertyType::Any;
constexpr PropertyType Nullable = PropertyType::Nullable;
constexpr PropertyType Array = PropertyType::Array;

// The third constructor argument is the key mark. An ObjectSchema built from such a property takes
// its primary_key text from the mark, so tests rarely set that text by hand.
Property primary(std::string name, PropertyType type)
{
    return Property(std::move(name), type, true);
}

// The key flag has to be passed as false to reach the index flag after it.
Property indexed(std::string name, PropertyType type)
{
    return Property(std::move(name), type, false, true);
}

// The last argument is the public name. property_for_public_name() finds the property by it, while
// property_for_name() keeps using the plain name.
Property aliased(std::string name, PropertyType type, std::string alias)
{
    return Property(std::move(name), type, false, false, std::move(alias));
}

// The flags default to Array, the valid form. Passing Required drops the array flag and passing
// `Array | Nullable` adds a forbidden one; that is how the failing cases are built.
Property linking(std::string name, std::string target, std::string origin, PropertyType flags = Array)
{
    return Property(std::move(name), Linking | flags, std::move(target), std::move(origin));
}

// The problems a schema's validation reports, one per line of its message.
std::vector<std::string> problems(const Schema& schema)
{
    // A schema without problems makes validate() return normally, and the empty list at the end is
    // then the result. Other exception types are not caught here and fail the calling test.
    try {
        schema.validate();
    }
    catch (const SchemaValidationException& e) {
        const std::string header = "Schema validation failed due to the following errors:";
        std::string message = e.what();
        // Compares just the first header.size() characters, because the list of problems follows
        // in the same string. A mismatch is recorded with the whole message and the splitting goes
        // on.
        EXPECT_EQ(message.compare(0, header.size(), header), 0) << message;
        std::vector<std::string> lines;
        const std::string separator = "\n- ";
        // The search starts behind the header, so the first separator must be found exactly there.
        // A message with a header but no problems gives npos and fails the check on the next line.
        size_t at = message.find(separator, header.size());
        EXPECT_EQ(at, header.size()) << message;
        while (at != std::string::npos) {
            // Starts past the current separator; starting at it would find the same one again and
            // the loop would not end.
            const size_t next = message.find(separator, at + separator.size());
            // The length leaves out the separator's three characters. With `at` 10 and `next` 40
            // the message begins at 13 and is 40 - 10 - 3 = 27 characters long. The last message
            // has no separator after it and runs to the end of the text.
            lines.push_back(message.substr(at + separator.size(), next == std::string::npos
                                                                       ? std::string::npos
                                                                       : next - at - separator.size()));
            // After the last message this stores npos, which ends the loop.
            at = next;
        }
        return lines;
    }
    return {};
}

TEST(ObjectSchema, PrimaryKeyIsTheFirstMarkedPersistedProperty)
{
    // Without a marked property the key text stays empty, which stands for a type without a key.
    ObjectSchema none("T", {Property("a", Int)});
    EXPECT_EQ(none.primary_key, "");

    // Two properties are marked and the first in the list wins. The constructor accepts this; it
    // is validation that reports two marks, as the case "three keys" shows.
    ObjectSchema two("T", {Property("a", Int), primary("b", String), primary("c", Int)});
    EXPECT_EQ(two.primary_key, "b");
    EXPECT_EQ(ObjectSchema().name, "");
}

TEST(ObjectSchema, LookupsSearchPersistedThenComputed)
{
    // The name "x" is in both lists, and "a" is both the plain name of the first property and the
    // alias of the second, so the lookups below have to choose between two candidates.
    ObjectSchema type("T",
                      {Property("a", Int), aliased("b", Int, "a"), aliased("c", Int, "alias"), Property("x", Int)},
                      {linking("x", "U", "t"), linking("y", "U", "t")});

    // The addresses are compared, so a lookup has to return the element stored in the type's own
    // vector and not an equal property from elsewhere.
    EXPECT_EQ(type.property_for_name("a"), &type.persisted_properties[0]);
    EXPECT_EQ(type.property_for_name("x"), &type.persisted_properties[3]);
    EXPECT_EQ(type.property_for_name("y"), &type.computed_properties[1]);
    // The lookup by name ignores aliases, and the next line shows that it also tells upper from
    // lower case.
    EXPECT_EQ(type.property_for_name("alias"), nullptr);
    EXPECT_EQ(type.property_for_name("A"), nullptr);

    // A property's plain name counts only while it has no alias.
    EXPECT_EQ(type.property_for_public_name("a"), &type.persisted_properties[0]);
    EXPECT_EQ(type.property_for_public_name("alias"), &type.persisted_properties[2]);
    // The property "c" has an alias, so its plain name finds nothing here even though
    // property_for_name() would find it.
    EXPECT_EQ(type.property_for_public_name("c"), nullptr);
    EXPECT_EQ(type.property_for_public_name("y"), &type.computed_properties[1]);

    // Forces the const overloads, which must lead to the same elements as the mutable ones.
    const ObjectSchema& constant = type;
    EXPECT_EQ(constant.property_for_name("y"), &type.computed_properties[1]);
    EXPECT_EQ(constant.property_for_public_name("alias"), &type.persisted_properties[2]);

    // Membership in the computed list takes more than an equal name: the next line uses the same
    // name and target with another origin and is refused.
    EXPECT_TRUE(type.property_is_computed(linking("y", "U", "t")));
    EXPECT_FALSE(type.property_is_computed(linking("y", "U", "other")));
    EXPECT_FALSE(type.property_is_computed(Property("a", Int)));
}

TEST(ObjectSchema, SetPrimaryKeyPropertyMarksTheNamedPropertyOnly)
{
    ObjectSchema type("T", {Property("a", Int), Property("b", String)});
    // The key text is still empty here, so no mark may be set.
    type.set_primary_key_property();
    EXPECT_FALSE(type.persisted_properties[0].is_primary);

    // This goes from the text to the mark, the reverse of the constructor, which derives the text
    // from the mark.
    type.primary_key = "b";
    type.set_primary_key_property();
    EXPECT_FALSE(type.persisted_properties[0].is_primary);
    EXPECT_TRUE(type.persisted_properties[1].is_primary);

    // A text that names no property is accepted without an exception, and the first property stays
    // unmarked.
    type.primary_key = "missing";
    type.set_primary_key_property();
    EXPECT_FALSE(type.persisted_properties[0].is_primary);
}

TEST(ObjectSchema, EqualityComparesNameKeyAndBothListsInOrder)
{
    const ObjectSchema a("T", {primary("id", Int), Property("b", Bool)}, {linking("l", "U", "t")});
    ObjectSchema b = a;
    EXPECT_EQ(a, b);
    // Neither the public name nor the column index takes part in equality. A schema read from a
    // file, with its columns filled in, can therefore equal one that was written by hand.
    b.persisted_properties[1].public_name = "alias";
    b.persisted_properties[1].table_column = 7;
    EXPECT_EQ(a, b);

    EXPECT_NE(a, ObjectSchema("U", a.persisted_properties, a.computed_properties));
    // The same two properties in the other order make a different type.
    EXPECT_NE(a, ObjectSchema("T", {Property("b", Bool), primary("id", Int)}, a.computed_properties));
    EXPECT_NE(a, ObjectSchema("T", a.persisted_properties));
    b = a;
    // The key text counts by itself: the property "id" still carries its mark in `b`, yet the
    // types differ.
    b.primary_key = "";
    EXPECT_NE(a, b);
}

TEST(ObjectSchema, FromColumnTypeMapsEveryPropertyColumn)
{
    struct Case {
        DataType column;
        bool nullable;
        PropertyType expected;
    };
    // Each column type appears with both values of the nullable argument, so a mapping that
    // ignores the argument is seen as well as one that heeds it.
    const std::vector<Case> cases = {
        {type_Int, false, Int},
        {type_Int, true, Int | Nullable},
        {type_Bool, false, Bool},
        {type_Bool, true, Bool | Nullable},
        {type_String, false, String},
        {type_String, true, String | Nullable},
        {type_Binary, false, Data},
        {type_Binary, true, Data | Nullable},
        {type_Timestamp, false, Date},
        {type_Timestamp, true, Date | Nullable},
        {type_Float, false, Float},
        {type_Float, true, Float | Nullable},
        {type_Double, false, Double},
        {type_Double, true, Double | Nullable},
        {type_Mixed, false, Any},
        {type_Mixed, true, Any | Nullable},
        // A link column is nullable by nature, a link list never.
        {type_Link, false, Object | Nullable},
        {type_Link, true, Object | Nullable},
        {type_LinkList, false, Object | Array},
        {type_LinkList, true, Object | Array},
    };
    for (const Case& c : cases) {
        // Adds the column type to a failure's output, since the comparison itself is the same line
        // for every row of the table.
        SCOPED_TRACE(testing::Message() << c.column << (c.nullable ? " nullable" : ""));
        EXPECT_EQ(ObjectSchema::from_column_type(c.column, c.nullable), c.expected);
    }
}

TEST(ObjectSchemaDeathTest, FromColumnTypeRefusesColumnsThatAreNoProperty)
{
    // The call ends the process, so the check runs it in a child process and searches its error
    // output for the given text. Test suites whose names end in DeathTest are run before the
    // others by googletest.
    for (DataType type : {type_OldDateTime, DataType(14)}) {
        EXPECT_DEATH(ObjectSchema::from_column_type(type, false), "Unreachable code");
    }
}

// A valid type used as link target and origin by the cases below.
ObjectSchema target()
{
    // The property "t" links back to "T", which makes it a valid origin for `linking("l", "U",
    // "t")`; "n" is there to be an origin that is no link. A case that uses this type also has to
    // declare "T", or "t" itself would be reported for an unknown object type.
    return ObjectSchema("U", {Property("t", Object | Nullable, "T"), Property("n", Int), primary("id", String)});
}

// One schema and the messages it must give, in order. An empty `expected` means that the schema is
// valid.
struct ValidationCase {
    // Shown by SCOPED_TRACE when the case fails, so it has to tell the case apart from its
    // neighbours.
    const char* what;
    std::vector<ObjectSchema> types;
    std::vector<std::string> expected;
};

// Each rule alone, then several on one property, then the order of reports
// across properties and types.
const std::vector<ValidationCase>& validation_cases()
{
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid for the loop that walks it.
    static const std::vector<ValidationCase> cases = {
        {"every kind of valid property",
         {ObjectSchema("T",
                       {primary("id", Int | Nullable), indexed("b", Bool), indexed("s", String | Nullable),
                        indexed("d", Date), Property("data", Data), Property("f", Float | Nullable),
                        Property("x", Double), Property("any", Any), Property("o", Object | Nullable, "U"),
                        Property("os", Object | Array, "T"), Property("li", Int | Array | Nullable),
                        aliased("al", Int, "public")},
                       {linking("back", "U", "t")}),
          target()},
         {}},
        {"optional string key", {ObjectSchema("T", {primary("k", String | Nullable)})}, {}},
        {"type three times",
         {ObjectSchema("A", {}), ObjectSchema("A", {}), ObjectSchema("A", {})},
         {"Type 'A' appears more than once in the schema.", "Type 'A' appears more than once in the schema."}},
        {"property three times",
         {ObjectSchema("T", {Property("p", Int), Property("p", Int), Property("p", Bool)})},
         {"Property 'p' appears more than once in the schema for type 'T'."}},
        {"property four times, persisted and computed",
         {ObjectSchema("T", {Property("p", Int), Property("p", Int), Property("p", Int)}, {linking("p", "U", "t")}),
          target()},
         {"Property 'p' appears more than once in the schema for type 'T'.",
          "Property 'p' appears more than once in the schema for type 'T'."}},
        {"alias twice", {ObjectSchema("T", {aliased("a", Int, "x"), aliased("b", Int, "x"), aliased("c", Int, "y")})},
         {"Alias 'x' appears more than once in the schema for type 'T'."}},
        {"alias equal to an earlier plain name",
         {ObjectSchema("T", {Property("a", Int), aliased("b", Int, "a")})},
         {"Property 'T.a' has an alias 'a' that conflicts with a property of the same name."}},
        {"alias equal to a later plain name",
         {ObjectSchema("T", {aliased("b", Int, "a"), Property("a", Int)})},
         {"Property 'T.b' has an alias 'a' that conflicts with a property of the same name."}},
        {"alias equal to its own name", {ObjectSchema("T", {aliased("a", Int, "a")})},
         {"Property 'T.a' has an alias 'a' that conflicts with a property of the same name."}},
        {"linking objects not a list",
         {ObjectSchema("T", {}, {linking("l", "U", "t", PropertyType::Required)}), target()},
         {"Linking Objects property 'T.l' must be an array."}},
        {"optional linking objects", {ObjectSchema("T", {}, {linking("l", "U", "t", Array | Nullable)}), target()},
         {"Property 'T.l' of type 'linking objects' cannot be nullable."}},
        {"required link", {ObjectSchema("T", {Property("o", Object, "T")})},
         {"Property 'T.o' of type 'object' must be nullable."}},
        {"optional link list", {ObjectSchema("T", {Property("o", Object | Array | Nullable, "T")})},
         {"Property 'T.o' of type 'array' cannot be nullable."}},
        {"keys of every other type",
         {ObjectSchema("T", {primary("b", Bool), primary("d", Data | Nullable), primary("t", Date),
                             primary("f", Float), primary("x", Double), primary("o", Object | Nullable),
                             primary("a", Any)})},
         {"Property 'T.b' of type 'bool' cannot be made the primary key.",
          "Property 'T.d' of type 'data' cannot be made the primary key.",
          "Properties 'd' and 'b' are both marked as the primary key of 'T'.",
          "Property 'T.t' of type 'date' cannot be made the primary key.",
          "Properties 't' and 'd' are both marked as the primary key of 'T'.",
          "Property 'T.f' of type 'float' cannot be made the primary key.",
          "Properties 'f' and 't' are both marked as the primary key of 'T'.",
          "Property 'T.x' of type 'double' cannot be made the primary key.",
          "Properties 'x' and 'f' are both marked as the primary key of 'T'.",
          "Property 'T.o' of type 'object' cannot be made the primary key.",
          "Properties 'o' and 'x' are both marked as the primary key of 'T'.",
          "Property 'T.o' of type 'object' has unknown object type ''",
          "Property 'T.a' of type 'any' cannot be made the primary key.",
          "Properties 'a' and 'o' are both marked as the primary key of 'T'."}},
        {"lists as keys",
         {ObjectSchema("T", {primary("i", Int | Array)}), ObjectSchema("U", {primary("s", String | Array | Nullable)})},
         {"Property 'T.i' of type 'array' cannot be made the primary key.",
          "Property 'U.s' of type 'array' cannot be made the primary key."}},
        {"lists of values indexed",
         {ObjectSchema("T", {indexed("i", Int | Array), indexed("s", String | Array | Nullable),
                             indexed("d", Date | Array)})},
         {"Property 'T.i' of type 'array' cannot be indexed.", "Property 'T.s' of type 'array' cannot be indexed.",
          "Property 'T.d' of type 'array' cannot be indexed."}},
        {"unindexable types",
         {ObjectSchema("T", {indexed("d", Data), indexed("f", Float | Nullable), indexed("x", Double),
                             indexed("a", Any), [] {
                                 // The constructor that takes an object type is called here
                                 // without an index flag, so the mark is set afterwards inside a
                                 // lambda that is called on the spot.
                                 Property p("o", Object | Nullable, "T");
                                 p.is_indexed = true;
                                 return p;
                             }()})},
         {"Property 'T.d' of type 'data' cannot be indexed.", "Property 'T.f' of type 'float' cannot be indexed.",
          "Property 'T.x' of type 'double' cannot be indexed.", "Property 'T.a' of type 'any' cannot be indexed.",
          "Property 'T.o' of type 'object' cannot be indexed."}},
        {"three keys", {ObjectSchema("T", {primary("a", Int), primary("b", String), primary("c", Int)})},
         {"Properties 'b' and 'a' are both marked as the primary key of 'T'.",
          "Properties 'c' and 'b' are both marked as the primary key of 'T'."}},
        {"linking objects without origin", {ObjectSchema("T", {}, {linking("l", "U", "")}), target()},
         {"Property 'T.l' of type 'linking objects' must have an origin property name.",
          "Property 'U.' declared as origin of linking objects property 'T.l' does not exist"}},
        {"origin on a plain property", {ObjectSchema("T", {Property("i", Int | Array, "", "x")})},
         {"Property 'T.i' of type 'array' cannot have an origin property name."}},
        {"unknown link target",
         {ObjectSchema("T", {Property("o", Object | Nullable, "Nope"), Property("l", Object | Array, "Nope")},
                       {linking("b", "Nope", "x")})},
         {"Property 'T.o' of type 'object' has unknown object type 'Nope'",
          "Property 'T.l' of type 'array' has unknown object type 'Nope'",
          "Property 'T.b' of type 'linking objects' has unknown object type 'Nope'"}},
        {"origin missing", {ObjectSchema("T", {}, {linking("l", "U", "missing")}), target()},
         {"Property 'U.missing' declared as origin of linking objects property 'T.l' does not exist"}},
        {"origin not a link", {ObjectSchema("T", {}, {linking("l", "U", "n")}), target()},
         {"Property 'U.n' declared as origin of linking objects property 'T.l' is not a link"}},
        {"origin links elsewhere",
         {ObjectSchema("T", {}, {linking("l", "U", "v")}),
          ObjectSchema("U", {Property("v", Object | Array, "U")})},
         {"Property 'U.v' declared as origin of linking objects property 'T.l' links to type 'U'"}},
        {"origin is a computed property",
         {ObjectSchema("T", {Property("u", Object | Nullable, "U")}, {linking("l", "U", "back")}),
          ObjectSchema("U", {}, {linking("back", "T", "u")})},
         {"Property 'U.back' declared as origin of linking objects property 'T.l' is not a link"}},
        {"object type on plain properties",
         {ObjectSchema("T", {Property("i", Int, "U"), Property("l", String | Array | Nullable, "U")}), target()},
         {"Property 'T.i' of type 'int' cannot have an object type.",
          "Property 'T.l' of type 'array<string>' cannot have an object type."}},
        {"key text naming nothing", {ObjectSchema("T", {Property("a", Int)})}, {}},
        {"key text naming nothing, no marked property",
         {[] {
             // The constructor derives the key text from a mark, so a text without a mark has to
             // be written afterwards. With no marked property, a text that matches nothing is
             // reported.
             ObjectSchema type("T", {Property("a", Int)});
             type.primary_key = "nope";
             return type;
         }()},
         {"Specified primary key 'T.nope' does not exist."}},
        {"key text naming an unmarked property, or differing from the marked one",
         {[] {
              // Here the text names a real property that carries no mark, and this is accepted.
              ObjectSchema type("T", {Property("a", Int)});
              type.primary_key = "a";
              return type;
          }(),
          [] {
              // A marked property exists, so the differing text is not reported. Together with the
              // cases before, the message needs both: no mark and no property of that name.
              ObjectSchema type("U", {primary("a", Int)});
              type.primary_key = "nope";
              return type;
          }()},
         {}},
        {"every rule of linking objects on one property",
         {ObjectSchema("T", {}, {[] {
                           // Breaks six rules at once, and the expected list gives the order of
                           // the checks on one property. With an unknown target type the origin is
                           // not looked up, so there is no seventh message about it, unlike in the
                           // case "linking objects without origin".
                           Property p("l", Linking | Nullable, "Nope");
                           p.is_primary = true;
                           p.is_indexed = true;
                           return p;
                       }()})},
         {"Linking Objects property 'T.l' must be an array.",
          "Property 'T.l' of type 'linking objects' cannot be nullable.",
          "Property 'T.l' of type 'linking objects' cannot be made the primary key.",
          "Property 'T.l' of type 'linking objects' cannot be indexed.",
          "Property 'T.l' of type 'linking objects' must have an origin property name.",
          "Property 'T.l' of type 'linking objects' has unknown object type 'Nope'"}},
        {"every rule of a list of values on one property",
         {ObjectSchema("T", {[] {
              // Nullable is fine for a list of values, so it gives no message here. The last
              // message names the element type, `array<int>`, where the other three say just
              // `array`.
              Property p("l", Int | Array | Nullable, "U", "x");
              p.is_primary = true;
              p.is_indexed = true;
              return p;
          }()}),
          target()},
         {"Property 'T.l' of type 'array' cannot be made the primary key.",
          "Property 'T.l' of type 'array' cannot be indexed.",
          "Property 'T.l' of type 'array' cannot have an origin property name.",
          "Property 'T.l' of type 'array<int>' cannot have an object type."}},
        {"required link with an origin and unknown target",
         {ObjectSchema("T", {Property("o", Object, "Nope", "x")})},
         {"Property 'T.o' of type 'object' must be nullable.",
          "Property 'T.o' of type 'object' cannot have an origin property name.",
          "Property 'T.o' of type 'object' has unknown object type 'Nope'"}},
        // Names sort as signed bytes, so a name starting with a byte of 0x80
        // or above is reported before plain ASCII ones.
        {"report order: aliases, names, conflicts, properties, then the key text",
         {[] {
             // The name \xc3\xa9 starts with the byte 0xc3, which is -61 as a signed byte and so
             // sorts before 'b' with 98. The list holds a repeated alias, two repeated names, an
             // alias equal to a plain name and a linking property that is no list.
             ObjectSchema type("T", {Property("b", Int), Property("b", Bool), aliased("\xc3\xa9", Int, "z"),
                                     Property("\xc3\xa9", Int), aliased("c", Int, "z"), aliased("d", Bool, "b")},
                               {linking("l", "U", "t", PropertyType::Required)});
             // No property is marked and none is called "k", so this adds the report about the key
             // text, which has to come last.
             type.primary_key = "k";
             return type;
         }(),
          target()},
         {"Alias 'z' appears more than once in the schema for type 'T'.",
          "Property '\xc3\xa9' appears more than once in the schema for type 'T'.",
          "Property 'b' appears more than once in the schema for type 'T'.",
          "Property 'T.b' has an alias 'b' that conflicts with a property of the same name.",
          "Linking Objects property 'T.l' must be an array.", "Specified primary key 'T.k' does not exist."}},
        {"types are validated in name order after the duplicate types",
         {ObjectSchema("b", {Property("o", Object, "b")}), ObjectSchema("\xc3\xa9", {Property("o", Object, "b")}),
          ObjectSchema("a", {Property("o", Object, "b")}), ObjectSchema("a", {})},
         {"Type 'a' appears more than once in the schema.", "Property 'a.o' of type 'object' must be nullable.",
          "Property 'b.o' of type 'object' must be nullable.",
          "Property '\xc3\xa9.o' of type 'object' must be nullable."}},
    };
    return cases;
}

TEST(SchemaValidation, ReportsEveryProblemInOrder)
{
    for (const ValidationCase& c : validation_cases()) {
        // Names the case in the output, because all of them fail on the same line below.
        SCOPED_TRACE(c.what);
        // The vectors are compared whole: an extra message, a lost one or two in exchanged places
        // all fail.
        EXPECT_EQ(problems(Schema(c.types)), c.expected);
    }
}

TEST(SchemaValidation, OneExceptionListsEveryProblem)
{
    // The type "U" is not in the schema, so "o" breaks two rules and "b" one. The reports follow
    // the order of the properties, not the kinds of rule.
    const Schema schema{ObjectSchema("T", {Property("o", Object, "U"), primary("b", Bool)})};
    try {
        schema.validate();
        FAIL() << "validated";
    }
    catch (const std::logic_error& e) {
        // The exception is caught by its base class to show that callers may do so; the cast then
        // checks what was really thrown.
        EXPECT_NE(dynamic_cast<const SchemaValidationException*>(&e), nullptr);
        // Checks the raw text that problems() takes apart elsewhere: one separator before each
        // message and no line break after the last.
        EXPECT_STREQ(e.what(), "Schema validation failed due to the following errors:\n"
                               "- Property 'T.o' of type 'object' must be nullable.\n"
                               "- Property 'T.o' of type 'object' has unknown object type 'U'\n"
                               "- Property 'T.b' of type 'bool' cannot be made the primary key.");
    }
}

TEST(SchemaValidation, AnObjectTypeAppendsToTheListAndThrowsNothing)
{
    // Two separate problems, to show that the first does not stop the validation of the rest.
    const ObjectSchema type("T", {Property("o", Object, "T"), Property("i", Int, "T")});
    const Schema schema{type};
    std::vector<ObjectSchemaValidationException> errors;
    // An entry that is already in the list must survive, since the schema passes one list through
    // all its types.
    errors.emplace_back("earlier");
    // Validating a single type just collects; turning the list into an exception is left to
    // Schema::validate().
    EXPECT_NO_THROW(type.validate(schema, errors));
    // Ends the test on a wrong count, because the lines below index the vector.
    ASSERT_EQ(errors.size(), 3u);
    EXPECT_STREQ(errors[0].what(), "earlier");
    EXPECT_STREQ(errors[1].what(), "Property 'T.o' of type 'object' must be nullable.");
    EXPECT_STREQ(errors[2].what(), "Property 'T.i' of type 'int' cannot have an object type.");
}

} // namespace
