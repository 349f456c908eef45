#include <tessel/parser/query_grammar.hpp>

#include <tao/pegtl.hpp>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace tessel::parser {

namespace {

namespace pg = tao::pegtl;

using pg::at;
using pg::must;
using pg::not_at;
using pg::one;
using pg::opt;
using pg::plus;
using pg::ranges;
using pg::rep;
using pg::seq;
using pg::sor;
using pg::star;
using pg::until;

// Where a rule is marked "required" (must) its failure ends the parse at once,
// at the input its enclosing rules have consumed; alternatives and optional
// parts give back what they consumed. The failure positions scripts see follow
// from that, so the shape of these rules (which part is required, which part
// is a sequence of its own) is part of the language, not a detail.

// ---- Characters and keywords

struct blank : one<' ', '\t'> {};
using blanks = star<blank>;
// What may not follow a keyword. "$" and "-" may: true$ is the keyword true.
struct word_char : ranges<'A', 'Z', 'a', 'z', '0', '9', '_'> {};
struct digit : ranges<'0', '9'> {};
struct hex_digit : ranges<'0', '9', 'A', 'F', 'a', 'f'> {};
struct identifier_start : sor<ranges<'A', 'Z', 'a', 'z'>, one<'_', '$'>> {};
struct identifier_char : sor<ranges<'A', 'Z', 'a', 'z', '0', '9'>, one<'_', '$', '-'>> {};

// Letters in any case, other characters exactly, then no word character.
template <typename Text>
struct keyword : seq<Text, not_at<word_char>> {};

#define TESSEL_KEYWORD(name, text)                                                                                     \
    struct name : keyword<TAO_PEGTL_ISTRING(text)> {}

TESSEL_KEYWORD(kw_links, "@links");
TESSEL_KEYWORD(kw_count, "count");
TESSEL_KEYWORD(kw_size, "size");
TESSEL_KEYWORD(kw_subquery, "subquery");
TESSEL_KEYWORD(kw_not, "not");
TESSEL_KEYWORD(kw_and, "and");
TESSEL_KEYWORD(kw_or, "or");
TESSEL_KEYWORD(kw_any, "any");
TESSEL_KEYWORD(kw_some, "some");
TESSEL_KEYWORD(kw_all, "all");
TESSEL_KEYWORD(kw_none, "none");
TESSEL_KEYWORD(kw_sort, "sort");
TESSEL_KEYWORD(kw_distinct, "distinct");
TESSEL_KEYWORD(kw_limit, "limit");
TESSEL_KEYWORD(kw_include, "include");
TESSEL_KEYWORD(kw_ascending, "ascending");
TESSEL_KEYWORD(kw_asc, "asc");
TESSEL_KEYWORD(kw_descending, "descending");
TESSEL_KEYWORD(kw_desc, "desc");

// ---- Key paths

struct identifier : seq<identifier_start, star<identifier_char>> {};
struct backlink_path : seq<kw_links, one<'.'>, identifier, one<'.'>, identifier> {};
struct segment : sor<backlink_path, identifier> {};
// A "." not followed by a segment is left unread: items.@count reads items.
struct key_path : seq<segment, star<one<'.'>, segment>> {};

// The same path under the actions of the places that read it.
struct key_path_operand : key_path {};
struct key_path_prefix : key_path {};
struct key_path_suffix : key_path {};
struct subquery_path : key_path {};
struct sort_key_path : key_path {};
struct clause_key_path : key_path {};
struct descriptor_property : key_path {};

// ---- Literals

struct escaped_char : one<'"', '\'', '/', '0', '\\', 'b', 'f', 'n', 'r', 't'> {};
// A run of \u escapes is read in one go; a backslash that does not continue
// the run is the next string character. Surrogates are not paired.
struct unicode_escape : seq<one<'u'>, rep<4, must<hex_digit>>, star<one<'\\'>, one<'u'>, rep<4, must<hex_digit>>>> {};
struct escaped : sor<escaped_char, unicode_escape> {};
// Overlong forms, surrogates and code points below U+0020 are refused.
struct string_char : sor<seq<one<'\\'>, must<escaped>>, pg::utf8::range<0x20, 0x10FFFF>> {};
struct dq_string_content : until<at<one<'"'>>, must<string_char>> {};
struct sq_string_content : until<at<one<'\''>>, must<string_char>> {};
// Once the opening quote has matched there is no other reading.
struct dq_string : seq<one<'"'>, must<dq_string_content>, one<'"'>> {};
struct sq_string : seq<one<'\''>, must<sq_string_content>, one<'\''>> {};

struct hex_number : seq<one<'0'>, one<'x', 'X'>, plus<hex_digit>> {};
// No exponent and no boundary: 1e5 reads 1.
struct number : sor<seq<plus<digit>, one<'.'>, star<digit>>, seq<star<digit>, one<'.'>, plus<digit>>, hex_number, plus<digit>> {};
struct signed_number : seq<opt<one<'-'>>, number> {};

struct first_timestamp_part : seq<opt<one<'-'>>, number> {};
struct timestamp_part : seq<opt<one<'-'>>, number> {};
struct timestamp_seconds_form : seq<one<'T'>, first_timestamp_part, one<':'>, timestamp_part> {};
// Most numbers are no date: the look at their first "-" spares them the copy
// the first part's action makes. The look does not run actions.
struct timestamp_date_form
    : seq<at<opt<one<'-'>>, number, one<'-'>>, first_timestamp_part, one<'-'>, timestamp_part, one<'-'>,
          timestamp_part, one<'@', 'T'>, timestamp_part, one<':'>, timestamp_part, one<':'>, timestamp_part,
          opt<one<':'>, timestamp_part>> {};
struct timestamp : sor<timestamp_seconds_form, timestamp_date_form> {};

struct argument_index : plus<digit> {};
struct argument : seq<one<'$'>, argument_index> {};

TESSEL_KEYWORD(true_value, "true");
TESSEL_KEYWORD(false_value, "false");
struct null_value : sor<keyword<TAO_PEGTL_ISTRING("null")>, keyword<TAO_PEGTL_ISTRING("nil")>> {};

struct b64_allowed : sor<ranges<'A', 'Z', 'a', 'z', '0', '9'>, one<'+', '/', '='>> {};
struct b64_content : seq<until<at<one<'"'>>, must<b64_allowed>>, one<'"'>> {};
// Once B64 and the quote have matched there is no other reading.
struct base64 : seq<one<'B', 'b'>, pg::string<'6', '4', '"'>, must<b64_content>> {};

// ---- Collection operators and subqueries

struct min_op : seq<one<'.'>, one<'@'>, TAO_PEGTL_ISTRING("min"), one<'.'>> {};
struct max_op : seq<one<'.'>, one<'@'>, TAO_PEGTL_ISTRING("max"), one<'.'>> {};
struct sum_op : seq<one<'.'>, one<'@'>, TAO_PEGTL_ISTRING("sum"), one<'.'>> {};
struct avg_op : seq<one<'.'>, one<'@'>, TAO_PEGTL_ISTRING("avg"), one<'.'>> {};
struct count_op : seq<one<'.'>, one<'@'>, kw_count> {};
struct size_op : seq<one<'.'>, one<'@'>, kw_size> {};
struct backlink_count_op : seq<kw_links, one<'.'>, one<'@'>, sor<kw_count, kw_size>> {};
// A failed form may have set the prefix already; @links.@count without a path
// before it must not take that one.
struct no_key_path_prefix : pg::success {};

struct aggregate_form : seq<key_path_prefix, sor<min_op, max_op, sum_op, avg_op>, key_path_suffix> {};
struct backlink_count_form : seq<sor<seq<key_path_prefix, one<'.'>>, no_key_path_prefix>, backlink_count_op> {};
struct count_form : seq<key_path_prefix, sor<count_op, size_op>> {};
// Every form starts with "@" or with a key path followed by ".@"; looking for
// that first spares the three forms, and the prefix each copies, for the
// plain key paths that most operands are. The look does not run actions.
struct collection_operator_start : sor<one<'@'>, seq<key_path, one<'.'>, one<'@'>>> {};
struct collection_operator_path
    : seq<at<collection_operator_start>, sor<aggregate_form, backlink_count_form, count_form>> {};

struct pred;

struct subquery_variable_name : seq<one<'$'>, identifier_start, star<identifier_char>> {};
struct subquery_variable : seq<blanks, subquery_variable_name, blanks> {};
// Everything up to the second comma: its action opens the body, or refuses a
// level past the nesting cap at the SUBQUERY keyword.
struct subquery_head
    : seq<kw_subquery, blanks, one<'('>, blanks, subquery_path, blanks, one<','>, subquery_variable, one<','>> {};
// A body that fails leaves the opened level behind; no other reading of the
// text exists, so the parse fails as a whole and the state goes with it.
struct subquery_operand : seq<subquery_head, blanks, pred, blanks, one<')'>, blanks, sor<count_op, size_op>> {};

// ---- Operands

// The order matters: a timestamp before a number, a number before a key path,
// the constants before a key path, a collection form before a plain path.
struct operand
    : sor<dq_string, sq_string, timestamp, signed_number, argument, true_value, false_value, null_value, base64,
          collection_operator_path, subquery_operand, key_path_operand> {};

// ---- Operators

struct case_insensitive : seq<one<'['>, one<'c', 'C'>, one<']'>> {};

struct op_not_equal : sor<pg::string<'!', '='>, pg::string<'<', '>'>> {};
struct op_less_equal : sor<pg::string<'<', '='>, pg::string<'=', '<'>> {};
struct op_less : one<'<'> {};
struct op_greater_equal : sor<pg::string<'>', '='>, pg::string<'=', '>'>> {};
struct op_greater : one<'>'> {};
struct op_equal : sor<pg::string<'=', '='>, one<'='>> {};
TESSEL_KEYWORD(op_in, "in");
TESSEL_KEYWORD(op_between, "between");

struct comparison_operator
    : sor<seq<op_not_equal, blanks, opt<case_insensitive>>, op_less_equal, op_less, op_greater_equal, op_greater,
          seq<op_equal, blanks, opt<case_insensitive>>, seq<op_in, blanks, opt<case_insensitive>>,
          seq<at<op_between>, pg::raise<op_between>>> {};

TESSEL_KEYWORD(op_contains, "contains");
TESSEL_KEYWORD(op_begins_with, "beginswith");
TESSEL_KEYWORD(op_ends_with, "endswith");
TESSEL_KEYWORD(op_like, "like");
struct string_operator : seq<sor<op_contains, op_begins_with, op_ends_with, op_like>, blanks, opt<case_insensitive>> {};

struct any_operator : sor<string_operator, comparison_operator> {};

// ---- Predicates

struct negation : sor<one<'!'>, kw_not> {};

// Its action opens the group, or refuses a level past the nesting cap here.
struct group_open : one<'('> {};
struct group_body : seq<blanks, pred, blanks> {};
struct end_pred_group : one<')'> {};
struct group : seq<group_open, must<group_body>, must<end_pred_group>> {};

TESSEL_KEYWORD(true_predicate, "truepredicate");
TESSEL_KEYWORD(false_predicate, "falsepredicate");

// A quantified form that fails after its key path leaves that path behind as
// the left side of a comparison; the plain comparison then reads on from there.
template <typename Word>
struct quantified_form : seq<Word, plus<blank>, key_path_operand, blanks, any_operator, blanks, operand> {};
struct any_form : quantified_form<sor<kw_any, kw_some>> {};
struct all_form : quantified_form<kw_all> {};
struct none_form : quantified_form<kw_none> {};
struct quantified_comparison : sor<any_form, all_form, none_form> {};

struct plain_comparison : seq<operand, blanks, any_operator, blanks, operand> {};

struct single_condition : sor<group, true_predicate, false_predicate, quantified_comparison, plain_comparison> {};

// ---- Ordering clauses

struct ascending : sor<kw_ascending, kw_asc> {};
struct descending : sor<kw_descending, kw_desc> {};
struct sort_property : seq<blanks, sort_key_path, plus<blank>, sor<ascending, descending>, blanks> {};
struct sort_open : one<'('> {};
struct sort_clause : seq<kw_sort, blanks, sort_open, sort_property, star<one<','>, sort_property>, one<')'>> {};

struct clause_property : seq<blanks, clause_key_path, blanks> {};
struct distinct_open : one<'('> {};
struct distinct_clause
    : seq<kw_distinct, blanks, distinct_open, clause_property, star<one<','>, clause_property>, one<')'>> {};

struct limit_param : plus<digit> {};
struct limit_clause : seq<kw_limit, blanks, one<'('>, blanks, limit_param, blanks, one<')'>> {};

struct include_clause
    : seq<kw_include, blanks, one<'('>, clause_property, star<one<','>, clause_property>, one<')'>> {};

struct ordering_clause : sor<sort_clause, distinct_clause, limit_clause, include_clause> {};

// ---- Chains

// One condition of an AND/OR chain, with the ordering clauses after it. Blanks
// may stand before it, but at the very start of a query not before a negation.
struct pred_term
    : seq<opt<negation>, blanks, single_condition, blanks, star<blanks, ordering_clause, blanks>> {};

struct and_op : seq<blanks, sor<pg::string<'&', '&'>, kw_and>, blanks> {};
struct or_op : seq<blanks, sor<pg::string<'|', '|'>, kw_or>, blanks> {};

// The chain is read in a loop, not by recursing once per connective, so that a
// long chain of OR terms cannot exhaust the stack. The language, the order of
// the actions and the position where a connective without a term fails are
// those of the recursive reading.
struct pred : seq<pred_term, star<sor<and_op, or_op>, must<pred_term>>> {};

struct end_of_query : pg::eof {};
struct query_grammar : seq<must<pred>, must<end_of_query>> {};

struct end_of_key_path : pg::eof {};
struct include_grammar : seq<must<descriptor_property>, must<end_of_key_path>> {};

// ---- Error messages, one per rule that may be required

constexpr char invalid_predicate[] = "Invalid predicate.";
constexpr char invalid_string[] = "Invalid characters in string constant.";
constexpr char between_unsupported[] = "Invalid Predicate. The 'between' operator is not supported yet, please "
                                       "rewrite the expression using '>' and '<'.";
constexpr char limit_overflow[] = "Invalid Predicate. 'LIMIT' accepts a positive integer parameter eg: 'LIMIT(10)'";
constexpr char invalid_include[] = "Invalid syntax encountered while parsing key path for 'INCLUDE'.";

template <typename Rule>
constexpr const char* error_message = nullptr;

template <> constexpr const char* error_message<pred> = invalid_predicate;
template <> constexpr const char* error_message<pred_term> = invalid_predicate;
template <> constexpr const char* error_message<end_of_query> = invalid_predicate;
template <> constexpr const char* error_message<group_body> = invalid_predicate;
template <> constexpr const char* error_message<end_pred_group> = invalid_predicate;
template <> constexpr const char* error_message<group_open> = invalid_predicate;   // nested too deep
template <> constexpr const char* error_message<subquery_head> = invalid_predicate; // nested too deep
template <> constexpr const char* error_message<escaped> = invalid_predicate;
template <> constexpr const char* error_message<hex_digit> = invalid_predicate;
template <> constexpr const char* error_message<dq_string_content> = invalid_predicate;
template <> constexpr const char* error_message<sq_string_content> = invalid_predicate;
template <> constexpr const char* error_message<string_char> = invalid_string;
template <> constexpr const char* error_message<b64_allowed> = invalid_predicate;
template <> constexpr const char* error_message<b64_content> = invalid_predicate;
template <> constexpr const char* error_message<op_between> = between_unsupported;
template <> constexpr const char* error_message<limit_param> = limit_overflow;
template <> constexpr const char* error_message<descriptor_property> = invalid_include;
template <> constexpr const char* error_message<end_of_key_path> = invalid_include;

// Raises the rule's message where matching stopped. The texts are constants,
// so threads share them without setting anything up.
template <typename Rule>
struct error_message_control : pg::normal<Rule> {
    template <typename Input, typename... States>
    [[noreturn]] static void raise(const Input& in, States&&...)
    {
        static_assert(error_message<Rule> != nullptr, "a required rule needs an error message");
        throw pg::parse_error(error_message<Rule>, in);
    }
};

// Raised from an action: positioned at the start of the rule's match.
template <typename Rule, typename Input>
[[noreturn]] void raise_at_match(const Input& in)
{
    static_assert(error_message<Rule> != nullptr, "a raising action needs an error message");
    throw pg::parse_error(error_message<Rule>, in.position());
}

// ---- Actions

template <typename Rule>
struct action : pg::nothing<Rule> {};

// The operand is made where it stays in the tree: a long chain's operands
// cost one text each and no moves.
template <Expression::Type type>
struct operand_action {
    template <typename Input>
    static void apply(const Input& in, ParseState& state)
    {
        Expression& e = state.next_operand();
        e.type = type;
        e.text.assign(in.begin(), in.size());
    }
};

template <> struct action<dq_string_content> : operand_action<Expression::Type::String> {};
template <> struct action<sq_string_content> : operand_action<Expression::Type::String> {};
template <> struct action<signed_number> : operand_action<Expression::Type::Number> {};
template <> struct action<argument_index> : operand_action<Expression::Type::Argument> {};
template <> struct action<true_value> : operand_action<Expression::Type::True> {};
template <> struct action<false_value> : operand_action<Expression::Type::False> {};
template <> struct action<null_value> : operand_action<Expression::Type::Null> {};
template <> struct action<base64> : operand_action<Expression::Type::Base64> {};
template <> struct action<key_path_operand> : operand_action<Expression::Type::KeyPath> {};

template <>
struct action<first_timestamp_part> {
    template <typename Input>
    static void apply(const Input& in, ParseState& state)
    {
        state.timestamp_input_buffer.clear();
        state.timestamp_input_buffer.emplace_back(in.begin(), in.size());
    }
};

template <>
struct action<timestamp_part> {
    template <typename Input>
    static void apply(const Input& in, ParseState& state)
    {
        state.timestamp_input_buffer.emplace_back(in.begin(), in.size());
    }
};

template <>
struct action<timestamp> {
    static void apply0(ParseState& state)
    {
        // The parts go to the tree as they are: the next timestamp starts
        // the buffer again.
        Expression& e = state.next_operand();
        e.type = Expression::Type::Timestamp;
        e.time_inputs = std::move(state.timestamp_input_buffer);
    }
};

template <>
struct action<key_path_prefix> {
    template <typename Input>
    static void apply(const Input& in, ParseState& state)
    {
        state.key_path_prefix.assign(in.begin(), in.size());
    }
};

template <>
struct action<no_key_path_prefix> {
    static void apply0(ParseState& state)
    {
        state.key_path_prefix.clear();
    }
};

template <>
struct action<key_path_suffix> {
    template <typename Input>
    static void apply(const Input& in, ParseState& state)
    {
        state.key_path_suffix.assign(in.begin(), in.size());
    }
};

template <Expression::KeyPathOp op>
struct key_path_op_action {
    static void apply0(ParseState& state)
    {
        state.pending_op = op;
    }
};

template <> struct action<min_op> : key_path_op_action<Expression::KeyPathOp::Min> {};
template <> struct action<max_op> : key_path_op_action<Expression::KeyPathOp::Max> {};
template <> struct action<sum_op> : key_path_op_action<Expression::KeyPathOp::Sum> {};
template <> struct action<avg_op> : key_path_op_action<Expression::KeyPathOp::Avg> {};
template <> struct action<count_op> : key_path_op_action<Expression::KeyPathOp::Count> {};
template <> struct action<size_op> : key_path_op_action<Expression::KeyPathOp::SizeString> {};
template <> struct action<backlink_count_op> : key_path_op_action<Expression::KeyPathOp::BacklinkCount> {};

template <>
struct action<collection_operator_path> {
    static void apply0(ParseState& state)
    {
        Expression& e = state.next_operand();
        e.type = Expression::Type::KeyPath;
        e.key_path_op = state.pending_op;
        e.text = std::move(state.key_path_prefix);
        e.suffix_path = std::move(state.key_path_suffix);
        state.key_path_prefix.clear();
        state.key_path_suffix.clear();
        state.pending_op = Expression::KeyPathOp::None;
    }
};

template <>
struct action<subquery_path> {
    template <typename Input>
    static void apply(const Input& in, ParseState& state)
    {
        state.subquery_path.assign(in.begin(), in.size());
    }
};

template <>
struct action<subquery_variable_name> {
    template <typename Input>
    static void apply(const Input& in, ParseState& state)
    {
        state.subquery_var.assign(in.begin(), in.size());
    }
};

template <>
struct action<subquery_head> {
    template <typename Input>
    static void apply(const Input& in, ParseState& state)
    {
        if (state.group_depth() >= ParseState::max_group_depth)
            raise_at_match<subquery_head>(in);
        Expression& e = state.next_operand();
        e.type = Expression::Type::SubQuery;
        e.subquery_path = state.subquery_path;
        e.subquery_var = state.subquery_var;
        e.subquery = std::make_shared<Predicate>(Predicate::Kind::And);
        state.group_stack.push_back(e.subquery.get());
    }
};

template <>
struct action<subquery_operand> {
    static void apply0(ParseState& state)
    {
        state.group_stack.pop_back();
    }
};

template <Predicate::Operator op>
struct operator_action {
    static void apply0(ParseState& state)
    {
        state.last_predicate()->comparison.op = op;
    }
};

template <> struct action<op_not_equal> : operator_action<Predicate::Operator::NotEqual> {};
template <> struct action<op_less_equal> : operator_action<Predicate::Operator::LessThanOrEqual> {};
template <> struct action<op_less> : operator_action<Predicate::Operator::LessThan> {};
template <> struct action<op_greater_equal> : operator_action<Predicate::Operator::GreaterThanOrEqual> {};
template <> struct action<op_greater> : operator_action<Predicate::Operator::GreaterThan> {};
template <> struct action<op_equal> : operator_action<Predicate::Operator::Equal> {};
template <> struct action<op_in> : operator_action<Predicate::Operator::In> {};
template <> struct action<op_contains> : operator_action<Predicate::Operator::Contains> {};
template <> struct action<op_begins_with> : operator_action<Predicate::Operator::BeginsWith> {};
template <> struct action<op_ends_with> : operator_action<Predicate::Operator::EndsWith> {};
template <> struct action<op_like> : operator_action<Predicate::Operator::Like> {};

template <>
struct action<case_insensitive> {
    static void apply0(ParseState& state)
    {
        state.last_predicate()->comparison.option = Predicate::Option::CaseInsensitive;
    }
};

template <Predicate::Quantifier quantifier>
struct quantifier_action {
    static void apply0(ParseState& state)
    {
        state.pending_quantifier = quantifier;
    }
};

template <> struct action<any_form> : quantifier_action<Predicate::Quantifier::Any> {};
template <> struct action<all_form> : quantifier_action<Predicate::Quantifier::All> {};
template <> struct action<none_form> : quantifier_action<Predicate::Quantifier::None> {};

template <>
struct action<quantified_comparison> {
    static void apply0(ParseState& state)
    {
        state.last_predicate()->comparison.quantifier = state.pending_quantifier;
        state.pending_quantifier = Predicate::Quantifier::NoQuantifier;
    }
};

template <>
struct action<negation> {
    static void apply0(ParseState& state)
    {
        state.negate_next = true;
    }
};

template <>
struct action<group_open> {
    template <typename Input>
    static void apply(const Input& in, ParseState& state)
    {
        if (state.group_depth() >= ParseState::max_group_depth)
            raise_at_match<group_open>(in);
        state.open_group();
    }
};

template <>
struct action<group> {
    static void apply0(ParseState& state)
    {
        state.group_stack.pop_back();
    }
};

template <>
struct action<true_predicate> {
    static void apply0(ParseState& state)
    {
        state.add_to_current_group(Predicate::Kind::True);
    }
};

template <>
struct action<false_predicate> {
    static void apply0(ParseState& state)
    {
        state.add_to_current_group(Predicate::Kind::False);
    }
};

template <>
struct action<and_op> {
    static void apply0(ParseState& state)
    {
        state.next_join = Predicate::Kind::And;
    }
};

template <>
struct action<or_op> {
    static void apply0(ParseState& state)
    {
        state.next_join = Predicate::Kind::Or;
    }
};

struct start_clause_action {
    static void apply0(ParseState& state)
    {
        state.clause.properties.clear();
    }
};

template <> struct action<sort_open> : start_clause_action {};
template <> struct action<distinct_open> : start_clause_action {};

template <OrderingClause::Type type>
struct finish_clause_action {
    static void apply0(ParseState& state)
    {
        state.clause.type = type;
        state.ordering.push_back(state.clause);
        state.clause.properties.clear();
    }
};

template <> struct action<sort_clause> : finish_clause_action<OrderingClause::Type::Sort> {};
template <> struct action<distinct_clause> : finish_clause_action<OrderingClause::Type::Distinct> {};
template <> struct action<include_clause> : finish_clause_action<OrderingClause::Type::Include> {};

struct clause_property_action {
    template <typename Input>
    static void apply(const Input& in, ParseState& state)
    {
        state.clause.properties.push_back(OrderingProperty{in.string(), std::string(), false});
    }
};

template <> struct action<sort_key_path> : clause_property_action {};
template <> struct action<clause_key_path> : clause_property_action {};
template <> struct action<descriptor_property> : clause_property_action {};

template <bool value>
struct direction_action {
    static void apply0(ParseState& state)
    {
        state.clause.properties.back().ascending = value;
    }
};

template <> struct action<ascending> : direction_action<true> {};
template <> struct action<descending> : direction_action<false> {};

template <>
struct action<limit_param> {
    template <typename Input>
    static void apply(const Input& in, ParseState& state)
    {
        constexpr uint64_t max = std::numeric_limits<uint64_t>::max();
        uint64_t value = 0;
        for (char c : in.string_view()) {
            uint64_t digit = uint64_t(c - '0');
            if (value > (max - digit) / 10)
                raise_at_match<limit_param>(in);
            value = value * 10 + digit;
        }
        OrderingClause limit;
        limit.limit = size_t(value);
        limit.type = OrderingClause::Type::Limit;
        state.ordering.push_back(std::move(limit));
    }
};

// The input's source name is the text itself, which the error text begins
// with. Positions are only needed for errors, so they are counted lazily.
using input = pg::memory_input<pg::tracking_mode::lazy, pg::eol::lf_crlf, std::string_view>;

template <typename Grammar>
void run(StringData text, ParseState& state)
{
    const char* begin = text.data() ? text.data() : "";
    input in(begin, text.size(), std::string_view(begin, text.size()));
    pg::parse<Grammar, action, error_message_control>(in, state);
}

} // namespace

void run_query_grammar(StringData text, ParseState& state)
{
    run<query_grammar>(text, state);
}

void run_include_grammar(StringData text, ParseState& state)
{
    run<include_grammar>(text, state);
}

} // namespace tessel::parser
