// Shared pieces of the operand tests: the comparison of a parsed query
// text, and a check of an exception's class and exact text.
#ifndef TESSEL_TEST_PARSER_OPERAND_TEST_SUPPORT_HPP
#define TESSEL_TEST_PARSER_OPERAND_TEST_SUPPORT_HPP

#include <tessel/parser/parser.hpp>

#include <gtest/gtest.h>

#include <exception>
#include <stdexcept>
#include <string>

namespace tessel::test {

// The one comparison of a query text.
inline parser::Predicate::Comparison comparison_of(const std::string& text)
{
    parser::ParsedQuery parsed = parser::parse_query(text);
    const parser::Predicate* p = &parsed.predicate;
    while (p->kind != parser::Predicate::Kind::Comparison) {
        EXPECT_EQ(p->children.size(), 1u) << text;
        p = &p->children.front();
    }
    return p->comparison;
}

// Without a class named, any logic error.
template <class E = std::logic_error, class F>
void expect_error(F&& f, const std::string& text)
{
    try {
        f();
        ADD_FAILURE() << "no error, expected: " << text;
    }
    catch (const E& e) {
        EXPECT_EQ(std::string(e.what()), text);
    }
    catch (const std::exception& e) {
        ADD_FAILURE() << "other error: " << e.what() << ", expected: " << text;
    }
}

} // namespace tessel::test

#endif // TESSEL_TEST_PARSER_OPERAND_TEST_SUPPORT_HPP
