/*
 * Checks the small text helpers used next to the parser: the printed names of data types, key path
 * operators, quantifiers and C++ value types, the splitting of key paths, and table names without
 * their class prefix. Most tests hand plain values straight to a function; the last one needs real
 * tables, two of them in a Group.
 */
#include <tessel/parser/parser_utils.hpp>

#include <tessel/group.hpp>
#include <tessel/table.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace tessel;
using namespace tessel::parser;

namespace {

TEST(ParserNames, DataTypesPrintByCodeWithHolesUnknown)
{
    // Codes are plain ints cast to DataType, which lets the table include the gaps 3, 11 and 14
    // and values outside the range, with the same fallback name.
    const std::vector<std::pair<int, std::string>> cases = {
        {0, "Int"},       {1, "Bool"},    {2, "String"},        {3, "type_Unknown"}, {4, "Binary"},
        {5, "Table"},     {6, "Mixed"},   {7, "DateTime"},      {8, "Timestamp"},    {9, "Float"},
        {10, "Double"},   {11, "type_Unknown"}, {12, "Link"},   {13, "LinkList"},    {14, "type_Unknown"},
        {-1, "type_Unknown"}, {1000, "type_Unknown"}};
    for (auto& [code, name] : cases)
        EXPECT_EQ(data_type_to_str(DataType(code)), name) << code;
}

TEST(ParserNames, OperatorsQuantifiersAndValueTypes)
{
    using Op = Expression::KeyPathOp;
    // Codes 6 and 7 share one name, so the text can't be turned back into the operator. Code 0
    // prints NONE, while 9 and -1 give an empty name.
    const std::vector<std::pair<int, std::string>> ops = {{0, "NONE"},   {1, "@min"},  {2, "@max"},
                                                          {3, "@avg"},   {4, "@sum"},  {5, "@count"},
                                                          {6, "@size"},  {7, "@size"}, {8, "@links.@count"},
                                                          {9, ""},       {-1, ""}};
    for (auto& [code, name] : ops)
        EXPECT_EQ(key_path_op_to_str(Op(code)), name) << code;

    using Q = Predicate::Quantifier;
    // STREQ compares the characters; on two char pointers EXPECT_EQ would compare addresses.
    EXPECT_STREQ(quantifier_to_str(Q::NoQuantifier), "");
    EXPECT_STREQ(quantifier_to_str(Q::Any), "ANY");
    EXPECT_STREQ(quantifier_to_str(Q::All), "ALL");
    EXPECT_STREQ(quantifier_to_str(Q::None), "NONE");
    EXPECT_STREQ(quantifier_to_str(Q(7)), "");

    EXPECT_STREQ(type_name<bool>(), "Bool");
    EXPECT_STREQ(type_name<float>(), "Float");
    EXPECT_STREQ(type_name<double>(), "Double");
    EXPECT_STREQ(type_name<StringData>(), "String");
    EXPECT_STREQ(type_name<BinaryData>(), "Binary");
    EXPECT_STREQ(type_name<Timestamp>(), "Timestamp");
}

TEST(ParserKeyPath, SplitsAtDots)
{
    using V = std::vector<std::string>;
    // A dot ends a piece, and nothing is added for an empty rest: "a." is one piece, while "a.."
    // is a and an empty one.
    const std::vector<std::pair<std::string, V>> cases = {
        {"", V{}},
        {"a", V{"a"}},
        {"a.b.c", V{"a", "b", "c"}},
        {"a.", V{"a"}},
        {"a..", V{"a", ""}},
        {".a", V{"", "a"}},
        {"a..b", V{"a", "", "b"}},
        {".", V{""}},
        {" a .@links", V{" a ", "@links"}},
    };
    for (auto& [text, expected] : cases)
        EXPECT_EQ(split_key_path(text), expected) << '"' << text << '"';
}

TEST(ParserKeyPath, ClassPrefixIsStrippedOnlyWhenSomethingFollows)
{
    EXPECT_EQ(strip_class_prefix("class_"), "class_");
    EXPECT_EQ(strip_class_prefix("class"), "class");
    EXPECT_EQ(strip_class_prefix("class_x"), "x");
    EXPECT_EQ(strip_class_prefix("Class_x"), "Class_x");
    EXPECT_EQ(strip_class_prefix(""), "");
}

TEST(ParserKeyPath, PrintableTableName)
{
    Group group;
    TableRef person = group.add_table("class_Person");
    TableRef plain = group.add_table("plain");
    EXPECT_EQ(printable_table_name(*person), "Person");
    EXPECT_EQ(printable_table_name(*plain), "plain");
    // A table made outside a Group must print as an empty name.
    TableRef free_standing = Table::create();
    EXPECT_EQ(printable_table_name(*free_standing), "");
}

} // namespace
