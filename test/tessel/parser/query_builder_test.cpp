// The query builder on a fixed schema: what each comparison becomes (a
// classic condition or an expression node of a given condition and value
// type) or the exact refusal, the shaping of predicates, ALL and NONE, IN,
// subqueries, and ordering clauses into descriptors.
#include <tessel/parser/query_builder.hpp>

#include <tessel/parser/operand_holder.hpp>
#include <tessel/parser/parser.hpp>
#include <tessel/query.hpp>
#include <tessel/query_compare.hpp>
#include <tessel/exceptions.hpp>
#include <tessel/query_engine.hpp>
#include <tessel/sort_descriptor.hpp>
#include <tessel/table_view.hpp>

#include "builder_model.hpp"

#include <gtest/gtest.h>

#include <typeinfo>

using namespace tessel;
using namespace tessel::test::builder_model;
using Rows = std::vector<size_t>;

namespace {

// The name of the comparison node's class, for the instances the builder
// makes.
std::string compare_name(const Expression& e)
{
#define TESSEL_NAME_COMPARE(Cond, T)                                                                               \
    if (typeid(e) == typeid(Compare<Cond, T, Subexpr, Subexpr>))                                                  \
        return std::string("Compare<" #Cond ", " #T ">");
    TESSEL_FOR_EACH_NUMERIC_COMPARE(TESSEL_NAME_COMPARE)
    TESSEL_FOR_EACH_BYTES_COMPARE(TESSEL_NAME_COMPARE)
#undef TESSEL_NAME_COMPARE
    return typeid(e).name();
}

struct Builder : ::testing::Test {
    Schema s;
    ModelArguments args;
    parser::KeyPathAliasMap mapping;

    Builder()
    {
        mapping.set_backlink_class_prefix("class_");
        std::mt19937_64 rng(7);
        s.fill(rng, 6);
    }

    Query build(const std::string& text, size_t k = 0)
    {
        parser::ParsedQuery parsed = parser::parse_query(text);
        Query query(*s.tables[k]);
        try {
            query_builder::build_predicate(query, parsed.predicate, args, mapping);
        }
        catch (...) {
            EXPECT_TRUE(s.tables[0]->m_pending_links.empty() && s.tables[1]->m_pending_links.empty()) << text;
            throw;
        }
        EXPECT_TRUE(s.tables[0]->m_pending_links.empty() && s.tables[1]->m_pending_links.empty()) << text;
        return query;
    }

    // What the comparison became: "classic: <description>", "<Compare
    // class>: <description>", or the exception's class and text.
    std::string outcome(const std::string& text, size_t k = 0)
    {
        try {
            Query q = build(text, k);
            ParentNode* root = q.root_node();
            if (!root)
                return "nothing";
            if (auto* node = dynamic_cast<ExpressionNode*>(root))
                return compare_name(*node->m_expression) + ": " + q.get_description();
            return "classic: " + q.get_description();
        }
        catch (const std::invalid_argument& e) {
            return std::string("invalid_argument: ") + e.what();
        }
        catch (const std::logic_error& e) {
            return std::string("logic_error: ") + e.what();
        }
        catch (const std::runtime_error& e) {
            return std::string("runtime_error: ") + e.what();
        }
        catch (const LogicError& e) {
            return std::string("LogicError: ") + e.what();
        }
    }

    Rows rows(const std::string& text, size_t k = 0)
    {
        Query q = build(text, k);
        TableView view = q.find_all();
        Rows out;
        for (size_t i = 0; i < view.size(); ++i)
            out.push_back(view.get_source_ndx(i));
        return out;
    }

    Rows ordered(const std::string& text, size_t k = 0)
    {
        parser::ParsedQuery parsed = parser::parse_query(text);
        Query query(*s.tables[k]);
        query_builder::build_predicate(query, parsed.predicate, args, mapping);
        ViewDescriptorChain ordering;
        query_builder::build_ordering(ordering, s.tables[k], parsed.ordering, mapping);
        TableView view = query.find_all(ordering);
        Rows out;
        for (size_t i = 0; i < view.size(); ++i)
            out.push_back(view.get_source_ndx(i));
        return out;
    }
};

TEST_F(Builder, Smoke)
{
    for (const char* text : {"s CONTAINS 'a'", "s ==[c] 'a'", "s == 'a'", "s BEGINSWITH 'a'"}) {
        EXPECT_EQ(outcome(text, 0), "") << text;
        EXPECT_EQ(outcome(text, 1), "") << text;
    }
}

} // namespace
namespace {
TEST_F(Builder, Debug)
{
    for (const char* text : {"NONE @links.A.link.i <= 1", "SUBQUERY(@links.A.link, $x, $x.i <= 1).@count == 0",
                             "SUBQUERY(@links.A.link, $x, $x.i <= 1).@count > 0", "ANY @links.A.link.i <= 1",
                             "SUBQUERY(@links.A.link, $x, TRUEPREDICATE).@count > 0", "@links.A.link.@count > 0"}) {
        EXPECT_EQ(outcome(text, 1), "") << text;
        EXPECT_EQ(rows(text, 1), Rows()) << text;
    }
}
}
