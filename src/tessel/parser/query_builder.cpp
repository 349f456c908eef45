/*
 * Turns a parsed predicate into conditions on a Query, and ordering clauses into view descriptors.
 * The predicate tree is walked recursively; each comparison resolves its two operands into
 * holders, settles on one comparison type, and then converts both sides to typed forms, from which
 * the condition is chosen at compile time. Null, object, ALL and NONE comparisons leave that path
 * early or are rewritten before it. The query, the arguments and the alias map are passed by
 * reference through the whole walk. Refusals are exceptions, so a query may already hold some
 * conditions when one is thrown.
 */
#include <tessel/parser/query_builder.hpp>

#include <tessel/column.hpp>
#include <tessel/exceptions.hpp>
#include <tessel/parser/operand_holder.hpp>
#include <tessel/parser/parser_utils.hpp>
#include <tessel/parser/subquery_expression.hpp>
#include <tessel/parser/text_to_number.hpp>
#include <tessel/query.hpp>
#include <tessel/query_aggregates.hpp>
#include <tessel/query_builders.hpp>
#include <tessel/query_columns.hpp>
#include <tessel/query_compare.hpp>
#include <tessel/query_counts.hpp>
#include <tessel/query_expression.hpp>
#include <tessel/query_links.hpp>
#include <tessel/row.hpp>
#include <tessel/sort_descriptor.hpp>
#include <tessel/table.hpp>
#include <tessel/util/assert.hpp>
#include <tessel/util/serializer.hpp>
#include <tessel/util/to_string.hpp>

#include <memory>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace tessel::query_builder {

namespace {

using parser::CollectionOperatorExpression;
using parser::Expression;
using parser::OperandHolder;
using parser::Predicate;
using parser::PropertyExpression;
using parser::SubqueryExpression;
using parser::ValueExpression;
using Op = Predicate::Operator;
using Kind = OperandHolder::Kind;
using KeyPathOp = Expression::KeyPathOp;

// Carries a type as an ordinary argument, so that a generic lambda can get it back with
// decltype(cond)::type. It holds no data.
template <class C>
struct Tag {
    using type = C;
};

// --- Typed operand forms ---

// A value converted for the comparison; expressions travel as the
// Subexpr2 of the values they yield.
template <class U>
struct Constant {
    U value;
};

template <class F>
struct is_constant : std::false_type {
};
template <class U>
struct is_constant<Constant<U>> : std::true_type {
};

// Declared for use inside decltype and never called, so it needs no body. Passing a pointer to a
// node makes the compiler find the Subexpr2 base and deduce its R, whatever the node's own class
// is.
template <class R>
R result_of(const Subexpr2<R>*);

// Bool and Timestamp are deliberately outside: an aggregate or a subquery count cannot be compared
// as either, although timestamps share the numeric operators.
template <class T>
constexpr bool is_numeric = std::is_same_v<T, int64_t> || std::is_same_v<T, float> || std::is_same_v<T, double>;

// The type two operands are compared in: double when either is, else float
// when either is, else their shared type.
template <class A, class B>
using CommonType = std::conditional_t<
    std::is_same_v<A, double> || std::is_same_v<B, double>, double,
    std::conditional_t<std::is_same_v<A, float> || std::is_same_v<B, float>, float, A>>;

// Also used for bool comparisons, so an ordering operator on a bool property gives this same text.
[[noreturn]] void numeric_operator_refused()
{
    throw std::logic_error("Unsupported operator for numeric queries.");
}

// Calls f with the Tag of the numeric condition of op; mirrored for a
// constant written on the right, so that the constant can go first.
template <class F>
void with_numeric_condition(Op op, bool mirrored, F&& f)
{
    // "age > 5" has its constant on the right and is built as "5 < age", so GreaterThan with
    // mirrored set selects Less. Equality and inequality read the same from both sides and ignore
    // the flag.
    switch (op) {
        case Op::Equal:
        // IN is plain equality here: add_comparison has already made sure that the right side is a
        // key path through exactly one list.
        case Op::In:
            return f(Tag<Equal>());
        case Op::NotEqual:
            return f(Tag<NotEqual>());
        case Op::LessThan:
            return mirrored ? f(Tag<Greater>()) : f(Tag<Less>());
        case Op::LessThanOrEqual:
            return mirrored ? f(Tag<GreaterEqual>()) : f(Tag<LessEqual>());
        case Op::GreaterThan:
            return mirrored ? f(Tag<Less>()) : f(Tag<Greater>());
        case Op::GreaterThanOrEqual:
            return mirrored ? f(Tag<LessEqual>()) : f(Tag<GreaterEqual>());
        default:
            numeric_operator_refused();
    }
}

// Calls f with the Tags of the condition of op and its case-folding twin;
// an operator outside the accepted set throws std::logic_error with refusal.
template <class F>
void with_bytes_condition(Op op, bool like_accepted, const char* refusal, F&& f)
{
    // Both conditions are handed over because case sensitivity is known only at run time, while
    // the condition is a template argument. IN has no case and ends in the refusal unless the
    // caller has turned it into Equal.
    switch (op) {
        case Op::Equal:
            return f(Tag<Equal>(), Tag<EqualIns>());
        case Op::NotEqual:
            return f(Tag<NotEqual>(), Tag<NotEqualIns>());
        case Op::BeginsWith:
            return f(Tag<BeginsWith>(), Tag<BeginsWithIns>());
        case Op::EndsWith:
            return f(Tag<EndsWith>(), Tag<EndsWithIns>());
        case Op::Contains:
            return f(Tag<Contains>(), Tag<ContainsIns>());
        case Op::Like:
            if (like_accepted)
                return f(Tag<Like>(), Tag<LikeIns>());
            break;
        default:
            break;
    }
    throw std::logic_error(refusal);
}

// The general form of a comparison: it takes ownership of both sides and compares their values in
// type C.
template <class Cond, class C>
Query compare_expression(std::unique_ptr<Subexpr> left, std::unique_ptr<Subexpr> right)
{
    return Query(make_expression<Compare<Cond, C, Subexpr, Subexpr>>(std::move(left), std::move(right)));
}

// "constant Cond expression": the classic condition for a plain column of
// the expression's own type, else an expression in the common type.
template <class Cond, class U, class R>
Query constant_first(U constant, const Subexpr2<R>& expression)
{
    // The ready-made overloads are used for equal types, for any numeric constant against an
    // integer expression, and for a float or integer constant against a double one. The other
    // mixes go through the general form: a double constant against a float expression is compared
    // as double, an integer constant against a float expression as float.
    constexpr bool factory = std::is_same_v<U, R> || (std::is_same_v<R, int64_t> && is_numeric<U>) ||
                             (std::is_same_v<R, double> && (std::is_same_v<U, float> || std::is_same_v<U, int64_t>));
    if constexpr (factory)
        return Overloads<R, U>::template create<Cond>(constant, expression);
    else
        return compare_expression<Cond, CommonType<U, R>>(std::make_unique<Value<U>>(constant), expression.clone());
}

// The plain, non-nullable column of the queried table the expression is, or
// null.
template <class R>
const Columns<R>* plain_strict_column(const Subexpr2<R>& expression)
{
    // The cast fails for everything that is not a column, such as an aggregate or a subquery
    // count, and a column reached over links is turned down as well. What is left can be addressed
    // by its index in the base table alone.
    auto* column = dynamic_cast<const Columns<R>*>(&expression);
    if (!column || column->links_exist())
        return nullptr;
    const Table* table = column->get_base_table();
    return table->is_nullable(column->column_ndx()) ? nullptr : column;
}

template <class Cond, class A, class B>
Query make_column_compare_query(const Subexpr2<A>& lhs, const Subexpr2<B>& rhs)
{
    // The direct column comparison needs one shared value type and is not used for timestamps,
    // which go to the general form below.
    if constexpr (std::is_same_v<A, B> && !std::is_same_v<A, Timestamp>) {
        const Columns<A>* left = plain_strict_column(lhs);
        const Columns<B>* right = plain_strict_column(rhs);
        // compare_columns gets nothing but two column indexes, so both columns must belong to the
        // one table the new query is made on.
        if (left && right && left->get_base_table() == right->get_base_table()) {
            using X = std::conditional_t<std::is_same_v<A, bool>, int64_t, A>;
            Query query(*left->get_base_table());
            // Bool columns are compared here through the integer column type, X being int64_t for
            // them.
            query.compare_columns<Column<X>, Cond>(left->column_ndx(), right->column_ndx());
            return query;
        }
    }
    // The operands are usually locals of with_form that are gone once the callback returns, so the
    // query gets clones of its own. An integer column against a float one is compared as float,
    // and against a double one as double.
    return compare_expression<Cond, CommonType<A, B>>(lhs.clone(), rhs.clone());
}

// --- The builders of one comparison by type family ---

template <class L, class R>
void add_numeric_constraint(Query& query, Op op, L& lhs, R& rhs)
{
    // Two constants are already refused in do_add_comparison. The branch is still needed, because
    // the nested callbacks are instantiated for every pairing of forms, and this one would
    // otherwise have to compile as a comparison.
    if constexpr (is_constant<L>::value && is_constant<R>::value) {
        throw std::runtime_error("Invalid predicate: comparison between two literals is not supported.");
    }
    else if constexpr (is_constant<L>::value) {
        with_numeric_condition(op, false, [&](auto cond) {
            query.and_query(constant_first<typename decltype(cond)::type>(lhs.value, rhs));
        });
    }
    else if constexpr (is_constant<R>::value) {
        // The constant moves to the front, so the condition is asked for mirrored. Swapping the
        // operands without the flag would turn "age > 5" into "5 > age".
        with_numeric_condition(op, true, [&](auto cond) {
            query.and_query(constant_first<typename decltype(cond)::type>(rhs.value, lhs));
        });
    }
    else {
        with_numeric_condition(op, false, [&](auto cond) {
            query.and_query(make_column_compare_query<typename decltype(cond)::type>(lhs, rhs));
        });
    }
}

template <class F>
void with_bool_condition(Op op, F&& f)
{
    // A bool has no order, so only equality, inequality and IN get through; IN counts as equality.
    if (op == Op::Equal || op == Op::In)
        return f(Tag<Equal>());
    if (op == Op::NotEqual)
        return f(Tag<NotEqual>());
    numeric_operator_refused();
}

// A bool constant is compared as the integer 0 or 1, on either side.
template <class L, class R>
void add_bool_constraint(Query& query, Op op, L& lhs, R& rhs)
{
    if constexpr (is_constant<L>::value && is_constant<R>::value) {
        throw std::runtime_error("Invalid predicate: comparison between two literals is not supported.");
    }
    else if constexpr (is_constant<L>::value || is_constant<R>::value) {
        // The side that holds the constant is picked at compile time, and auto& makes the lambda
        // return the operand itself, not a copy.
        auto& constant = [&]() -> auto& {
            if constexpr (is_constant<L>::value)
                return lhs;
            else
                return rhs;
        }();
        auto& expression = [&]() -> auto& {
            if constexpr (is_constant<L>::value)
                return rhs;
            else
                return lhs;
        }();
        with_bool_condition(op, [&](auto cond) {
            using Cond = typename decltype(cond)::type;
            // The constant's original side is not passed on. That is harmless, because
            // with_bool_condition lets through only Equal and NotEqual, which are symmetric.
            query.and_query(Overloads<bool, int>::template create<Cond>(int(constant.value), expression));
        });
    }
    else {
        with_bool_condition(op, [&](auto cond) {
            query.and_query(make_column_compare_query<typename decltype(cond)::type>(lhs, rhs));
        });
    }
}

template <class T>
constexpr const char* bytes_refusal = std::is_same_v<T, StringData> ? "Unsupported operator for string queries." :
                                                                      "Unsupported operator for binary queries.";

// The expression tested, the constant the needle.
template <class T>
void add_bytes_constant(Query& query, Op op, bool case_sensitive, const Subexpr2<T>& expression, T constant)
{
    // LIKE is accepted for both strings and binaries as long as the pattern is a constant. Between
    // two columns it is accepted for strings only.
    with_bytes_condition(op, true, bytes_refusal<T>, [&](auto cond, auto cond_ins) {
        query.and_query(string_compare_constant<typename decltype(cond)::type, typename decltype(cond_ins)::type, T>(
            expression, constant, case_sensitive));
    });
}

// A constant first: only equality is symmetric, and the substring conditions
// would need the key path as their needle.
template <class T>
void add_bytes_constant_first(Query& query, Op op, bool case_sensitive, T constant, const Subexpr2<T>& expression)
{
    const char* refusal = std::is_same_v<T, StringData> ? "Unsupported operator for keypath substring queries." :
                                                          "Substring comparison not supported for keypath substrings.";
    // with_bytes_condition has no case for IN, so it has to become Equal before the call at the
    // end.
    if (op == Op::In)
        op = Op::Equal;
    // "'abc' == name" can be turned round into "name == 'abc'", but "'abc' BEGINSWITH name"
    // cannot, since the column would have to be the prefix. Such operators are refused here and
    // not silently reversed.
    if (op != Op::Equal && op != Op::NotEqual)
        throw std::logic_error(refusal);
    add_bytes_constant(query, op, case_sensitive, expression, constant);
}

template <class T>
void add_bytes_columns(Query& query, Op op, bool case_sensitive, const Subexpr2<T>& lhs, const Subexpr2<T>& rhs)
{
    // The second argument is false for binaries, so a LIKE between two binary columns ends in the
    // binary refusal text.
    with_bytes_condition(op, std::is_same_v<T, StringData>, bytes_refusal<T>, [&](auto cond, auto cond_ins) {
        query.and_query(string_compare_columns<typename decltype(cond)::type, typename decltype(cond_ins)::type, T>(
            lhs, rhs, case_sensitive));
    });
}

template <class T, class L, class R>
void add_bytes_constraint(Query& query, Op op, Predicate::Option option, L& lhs, R& rhs)
{
    // Every option other than CaseInsensitive, including None, means an exact comparison.
    const bool case_sensitive = option != Predicate::Option::CaseInsensitive;
    if constexpr (is_constant<L>::value && is_constant<R>::value) {
        throw std::runtime_error("Invalid predicate: comparison between two literals is not supported.");
    }
    else if constexpr (is_constant<L>::value) {
        // The option holds on either side: descriptions put the constant
        // first, and must read back as the same query.
        add_bytes_constant_first<T>(query, op, case_sensitive, lhs.value, rhs);
    }
    else if constexpr (is_constant<R>::value) {
        add_bytes_constant<T>(query, op, case_sensitive, lhs, rhs.value);
    }
    else {
        add_bytes_columns<T>(query, op, case_sensitive, lhs, rhs);
    }
}

// One comparison of two converted operands of comparison type T.
template <class T, class L, class R>
void build_condition(Query& query, const Predicate::Comparison& comparison, L& lhs, R& rhs)
{
    // Timestamps take the last branch together with int, float and double. They therefore support
    // the ordering operators, and BEGINSWITH on a timestamp is refused with the numeric text.
    if constexpr (std::is_same_v<T, bool>)
        add_bool_constraint(query, comparison.op, lhs, rhs);
    else if constexpr (std::is_same_v<T, StringData> || std::is_same_v<T, BinaryData>)
        add_bytes_constraint<T>(query, comparison.op, comparison.option, lhs, rhs);
    else
        add_numeric_constraint(query, comparison.op, lhs, rhs);
}

// --- Conversion of one operand to comparison type T ---

// A constant compared with an average is compared as double; literals that
// are no numbers keep the refusal of the comparison's own type.
template <class T>
double average_constant(ValueExpression& value)
{
    // A number, a string or an argument is read as double directly. Going through T first would
    // force 2.5 into an integer when the averaged property is an integer one. The other literals
    // are converted as T, so that any error is the one T would give, and only then widened.
    switch (value.value->type) {
        case Expression::Type::Number:
        case Expression::Type::String:
        case Expression::Type::Argument:
            return value.value_of_type<double>();
        default:
            return double(value.value_of_type<T>());
    }
}

template <class T, class F>
void with_form(ValueExpression& value, bool average, DataType, F&& f)
{
    // With "scores.@avg > 2.5" on an integer property, T is int64_t but the average may be
    // fractional, so the constant keeps its double value. For types that are not numeric the flag
    // has no effect.
    if constexpr (is_numeric<T>) {
        if (average) {
            Constant<double> constant{average_constant<T>(value)};
            return f(constant);
        }
    }
    // The form is a local handed over by reference. This holds for all with_form overloads: f has
    // to finish with the operand, or clone it, before it returns.
    Constant<T> constant{value.value_of_type<T>()};
    f(constant);
}

template <class T, class F>
void with_form(PropertyExpression& property, bool, DataType, F&& f)
{
    // link_chain_table leaves the links pending on the table accessor and column takes them, so
    // the two calls belong in one expression. Another column made on the same table in between
    // would pick up the wrong chain.
    Columns<T> column = property.link_chain_table()->template column<T>(property.get_dest_ndx());
    // Passing the base class lets the builders deduce the value type alone; plain_strict_column
    // recovers the column by a dynamic cast where it matters.
    f(static_cast<Subexpr2<T>&>(column));
}

template <KeyPathOp OP>
constexpr bool is_list_aggregate = OP == KeyPathOp::Min || OP == KeyPathOp::Max || OP == KeyPathOp::Sum ||
                                   OP == KeyPathOp::Avg;

template <class T, KeyPathOp OP, class F>
void with_form(CollectionOperatorExpression<OP>& operand, bool, DataType type, F&& f)
{
    constexpr bool size = OP == KeyPathOp::SizeString || OP == KeyPathOp::SizeBinary;
    // The size operators yield an integer and are compared only as int64_t, while the other
    // collection operators accept any numeric type. The test is made at compile time, so
    // make_aggregate is not instantiated for strings, binaries, bools or timestamps.
    if constexpr ((size && std::is_same_v<T, int64_t>) || (!size && is_numeric<T>)) {
        auto node = operand.template make_aggregate<T>();
        using R = decltype(result_of(&node));
        // R is what the node yields, which need not be T, the type of the comparison. The later
        // steps find the common type from it.
        f(static_cast<Subexpr2<R>&>(node));
    }
    else {
        const char* text = OP == KeyPathOp::BacklinkCount ? "@links.@count" : parser::key_path_op_to_str(OP);
        raise_aggregate_type_error(type, text);
    }
}

template <class T, class F>
void with_form(SubqueryExpression& subquery, bool, DataType type, F&& f)
{
    // A subquery count is an integer whatever it is compared with, so T only has to be numeric.
    // With a string on the other side, the comparison type is not numeric and the comparison is
    // refused.
    if constexpr (is_numeric<T>) {
        SubQueryCount count = subquery.make_count<T>();
        f(static_cast<Subexpr2<int64_t>&>(count));
    }
    else {
        throw std::runtime_error(util::format(
            "Predicate error: comparison of type '%1' with result of a subquery count is not supported.",
            parser::data_type_to_str(type)));
    }
}

template <class T, class F>
void with_holder_form(OperandHolder& holder, bool average, DataType type, F&& f)
{
    // Turns the run-time kind of the right operand into a static type: each case selects another
    // with_form overload, and f is compiled once for every form they can pass.
    switch (holder.kind) {
        case Kind::Value:
            return with_form<T>(holder.get_value(), average, type, f);
        case Kind::Property:
            return with_form<T>(holder.get_property(), average, type, f);
        case Kind::Min:
            return with_form<T>(holder.get_min(), average, type, f);
        case Kind::Max:
            return with_form<T>(holder.get_max(), average, type, f);
        case Kind::Sum:
            return with_form<T>(holder.get_sum(), average, type, f);
        case Kind::Avg:
            return with_form<T>(holder.get_avg(), average, type, f);
        case Kind::Count:
            return with_form<T>(holder.get_count(), average, type, f);
        case Kind::SizeString:
            return with_form<T>(holder.get_size_string(), average, type, f);
        case Kind::SizeBinary:
            return with_form<T>(holder.get_size_binary(), average, type, f);
        case Kind::BacklinkCount:
            return with_form<T>(holder.get_backlink_count(), average, type, f);
        case Kind::Subquery:
            return with_form<T>(holder.get_subquery(), average, type, f);
    }
    TESSEL_UNREACHABLE();
}

template <class T, class L>
void add_typed_comparison(Query& query, L& lhs, const Predicate::Comparison& comparison, OperandHolder& rhs,
                          DataType type, bool average)
{
    // The callbacks are nested so that both operands are alive while the condition is built. The
    // order matters too: the left column has taken its link chain before the right operand puts
    // its own on what may be the same table accessor.
    with_form<T>(lhs, average, type, [&](auto& left) {
        with_holder_form<T>(rhs, average, type, [&](auto& right) {
            build_condition<T>(query, comparison, left, right);
        });
    });
}

// Tests the left operand, whose type is known at compile time; for the right one do_add_comparison
// looks at the holder's kind.
template <class L>
constexpr bool is_average = std::is_same_v<L, CollectionOperatorExpression<KeyPathOp::Avg>>;

// Counts the steps of a path that can lead to several objects. A backlink counts like a list,
// since many objects may link to the same one. If dogs is a list and owner a single link,
// "dogs.owner.name" gives 1.
size_t list_steps(const PropertyExpression& property)
{
    size_t n = 0;
    for (const parser::KeyPathStep& step : property.link_chain) {
        if (step.col_type == type_LinkList || step.is_backlink)
            ++n;
    }
    return n;
}

std::string quantifier_name(Predicate::Quantifier quantifier)
{
    // ANY and SOME are the same quantifier in the tree, so the message offers both spellings:
    // 'ANY' or 'SOME'. The others give just their own name in quotes.
    if (quantifier == Predicate::Quantifier::Any)
        return util::format("'%1' or 'SOME'", parser::quantifier_to_str(quantifier));
    return util::format("'%1'", parser::quantifier_to_str(quantifier));
}

// The element of a resolved step as the key-path resolution reads it back:
// a column's stored name, or "@links", the origin's class and its column.
std::string step_text(const parser::KeyPathStep& step, const parser::KeyPathAliasMap& mapping)
{
    // A step without a column is a bare "@links", not followed by a class and a property.
    if (step.col_ndx == npos)
        return "@links";
    // For a backlink, step.table is the table the links come from, so the column is looked up
    // there as well.
    StringData column = step.table->get_column_name(step.col_ndx);
    if (!step.is_backlink)
        return std::string(column);
    // Resolution puts the prefix before the class name again.
    StringData name = step.table->get_name();
    const std::string& prefix = mapping.get_backlink_class_prefix();
    if (name.begins_with(prefix))
        name = StringData(name.data() + prefix.size(), name.size() - prefix.size());
    // With the prefix "class_", a backlink from column dogs of table class_Person reads
    // "@links.Person.dogs".
    return "@links." + std::string(name) + "." + std::string(column);
}

// ALL path.list.rest OP value becomes
// SUBQUERY(path.list, $v, $v.rest OP value).@count == path.list.@count, and
// NONE the same with == 0.
void rewrite_all_or_none(Predicate::Comparison& comparison, const PropertyExpression& property, Query& query,
                         const parser::KeyPathAliasMap& mapping)
{
    // The path is written again as text in two halves. For "ALL owner.dogs.age > 3", with dogs a
    // list, prefix becomes "owner.dogs" and rest becomes "age". The caller has checked that the
    // path has exactly one list, so there is one place to split.
    std::string prefix, rest;
    bool past_list = false;
    TableRef list_target;
    for (const parser::KeyPathStep& step : property.link_chain) {
        std::string& text = past_list ? rest : prefix;
        if (!text.empty())
            text += '.';
        text += step_text(step, mapping);
        // The flag is set after the step's text has been added, so the list itself still belongs
        // to prefix and only the steps after it go to rest.
        if (!past_list && (step.col_type == type_LinkList || step.is_backlink)) {
            past_list = true;
            if (step.is_backlink)
                list_target = step.table;
            else if (step.col_ndx != npos)
                list_target = step.table->get_link_target(step.col_ndx);
        }
    }

    // An enclosing subquery's variable is an alias on the table its query
    // runs on; one further out may sit on the list's target table, where the
    // new variable goes.
    const TableRef& table = query.get_table();
    // Each name already taken as an alias is registered as used, so that the next call proposes
    // another. The loop goes on until the name is free on both tables; a clash would make the
    // inner path resolve to an enclosing subquery's variable.
    util::serializer::DescriptionContext names;
    std::string variable = names.get_variable_name(*table);
    while (mapping.has_alias(table, variable) || (list_target && mapping.has_alias(list_target, variable))) {
        names.add_subquery_variable(variable);
        variable = names.get_variable_name(*table);
    }

    // The inner condition copies the operator, the option and the right side here, before all
    // three are overwritten in the comparison further down.
    auto inner = std::make_shared<Predicate>(Predicate::Kind::Comparison);
    inner->comparison.lhs = Expression(Expression::Type::KeyPath, variable + "." + rest);
    inner->comparison.rhs = comparison.rhs;
    inner->comparison.op = comparison.op;
    inner->comparison.option = comparison.option;

    Expression count(Expression::Type::SubQuery, "");
    count.subquery_path = prefix;
    count.subquery_var = variable;
    count.subquery = std::move(inner);

    // ALL holds when the matching elements are as many as the elements of the list, NONE when
    // there are none. An empty list satisfies both, as 0 == 0 in either case.
    if (comparison.quantifier == Predicate::Quantifier::All) {
        comparison.rhs = Expression(Expression::Type::KeyPath, prefix);
        comparison.rhs.key_path_op = KeyPathOp::Count;
    }
    else {
        comparison.rhs = Expression(Expression::Type::Number, "0");
    }
    comparison.lhs = std::move(count);
    // The written operator and option now live in the inner condition; the outer one only compares
    // two counts. Clearing the quantifier leaves an ordinary comparison.
    comparison.op = Op::Equal;
    comparison.option = Predicate::Option::None;
    comparison.quantifier = Predicate::Quantifier::NoQuantifier;
}

template <class T>
void add_null_column_comparison(Query& query, Op op, PropertyExpression& property)
{
    // Checked before link_chain_table is called, so that a refusal leaves no links pending on the
    // table accessor.
    if (op != Op::Equal && op != Op::In && op != Op::NotEqual)
        throw std::logic_error("Only 'equal' and 'not equal' operators supported when comparing against 'null'.");
    Columns<T> column = property.link_chain_table()->template column<T>(property.get_dest_ndx());
    if (op == Op::NotEqual)
        query.and_query(Overloads<T, null>::template create<NotEqual>(column));
    else
        query.and_query(Overloads<T, null>::template create<Equal>(column));
}

// Does not return: the type of the property behind the links only decides which refusal is thrown.
// Numbers, bools, timestamps and links get the null text, strings and binaries the type mismatch
// text, and lists a text of their own.
template <KeyPathOp OP>
[[noreturn]] void refuse_aggregate_null(const CollectionOperatorExpression<OP>& operand)
{
    DataType type = operand.post_link_col_type;
    switch (type) {
        case type_Int:
        case type_Bool:
        case type_Timestamp:
        case type_Float:
        case type_Double:
        case type_Link:
            raise_aggregate_null_comparison();
        case type_String:
        case type_Binary:
            raise_aggregate_type_error(type, parser::key_path_op_to_str(OP));
        case type_LinkList:
            throw std::logic_error("Comparing a list property to 'null' is not supported");
        default:
            throw std::logic_error(
                util::format("Object type '%1' not supported", parser::data_type_to_str(type)));
    }
}

} // namespace

// --- Refusals ---

void raise_aggregate_null_comparison()
{
    // Thrown for @min, @max, @sum and @avg next to null; counts and sizes have a separate text in
    // add_null_comparison.
    throw std::logic_error("Comparing a collection aggregate operation to 'null' is not supported.");
}

void raise_aggregate_type_error(DataType type, const char* op_text)
{
    throw std::runtime_error(
        util::format("Predicate error: comparison of type '%1' with result of '%2' is not supported.",
                     parser::data_type_to_str(type), op_text));
}

void raise_object_comparison_error()
{
    throw std::runtime_error("Object comparisons are currently only supported between a property and an argument.");
}

// --- String, binary, null and object comparisons ---

void add_string_constraint(Query& query, Op op, Predicate::Option option, Columns<StringData>& column,
                           StringData value)
{
    // The column is the side tested and the value the needle, so the substring operators and LIKE
    // are all allowed in this direction.
    add_bytes_constant<StringData>(query, op, option != Predicate::Option::CaseInsensitive, column, value);
}

void add_binary_constraint(Query& query, Op op, Predicate::Option option, Columns<BinaryData>& column,
                           BinaryData value)
{
    add_bytes_constant<BinaryData>(query, op, option != Predicate::Option::CaseInsensitive, column, value);
}

void check_keypath_substring_operator(Query& query, Op op, Predicate::Option option, StringData value,
                                      Columns<StringData>& column)
{
    // Adds the condition as well as checking the operator. With the value on the left, only
    // equality, IN and inequality are accepted.
    add_bytes_constant_first<StringData>(query, op, option != Predicate::Option::CaseInsensitive, value, column);
}

void add_binary_constraint_value_first(Query& query, Op op, BinaryData value, Columns<BinaryData>& column)
{
    // There is no option parameter here, so the comparison is always case-sensitive, even if the
    // query was written with the case-insensitive option.
    add_bytes_constant_first<BinaryData>(query, op, true, value, column);
}

void add_link_constraint(Query& query, Op op, const PropertyExpression& property, const Expression* value,
                         Arguments* arguments)
{
    // The argument is read first, so that its own errors come first.
    const size_t index = size_t(int64_t(text_to_number<int>(value->text)));
    const size_t row_ndx = arguments->argument_as_row_index(index);
    // links_to is given a column of the query's own table, so the path may consist of one link and
    // nothing before it.
    if (property.link_chain.size() != 1)
        throw std::logic_error("KeyPath queries not supported for object comparisons.");
    if (op != Op::Equal && op != Op::In && op != Op::NotEqual)
        throw std::logic_error("Only 'equal' and 'not equal' operators supported for object comparison.");

    const size_t column_ndx = property.get_dest_ndx();
    TableRef target = query.get_table()->get_link_target(column_ndx);
    // The argument may come without a table, and then only the row range below can be checked.
    // With one, it must be the very table the link leads to: a Dog passed for a link to Person is
    // refused here, even if its row number would exist there.
    const Table* object_table = arguments->argument_object_table(index);
    if (object_table && object_table != target.get()) {
        throw std::logic_error(util::format("The object of argument $%1 is of type '%2', but '%3' links to type '%4'",
                                            index, parser::printable_table_name(*object_table),
                                            query.get_table()->get_column_name(column_ndx),
                                            parser::printable_table_name(*target)));
    }
    if (row_ndx >= target->size()) {
        throw std::logic_error(util::format("The object of argument $%1 is not an object of type '%2'", index,
                                            parser::printable_table_name(*target)));
    }
    // Not() negates the condition added next, so nothing may be added between it and links_to.
    if (op == Op::NotEqual)
        query.Not();
    Row row(target.get(), row_ndx);
    query.links_to(column_ndx, row);
}

void add_null_comparison(Query& query, Predicate::Comparison comparison, OperandHolder& other,
                         NullLocation location)
{
    const Op op = comparison.op;
    // Sorts out the operands that cannot be null. The four aggregate cases need no break, since
    // refuse_aggregate_null does not return; counts, sizes and subqueries fall to the default.
    // Only a property goes on.
    switch (other.kind) {
        case Kind::Value:
            throw std::runtime_error("Unsupported query comparing 'null' and a literal. A comparison must include at "
                                     "least one keypath.");
        case Kind::Property:
            break;
        case Kind::Min:
            refuse_aggregate_null(other.get_min());
        case Kind::Max:
            refuse_aggregate_null(other.get_max());
        case Kind::Sum:
            refuse_aggregate_null(other.get_sum());
        case Kind::Avg:
            refuse_aggregate_null(other.get_avg());
        default:
            throw std::runtime_error("Invalid predicate: comparison between 'null' and @size or @count");
    }

    // The comparison is chosen by the property's own type alone, because null brings no type with
    // it.
    PropertyExpression& property = other.get_property();
    const DataType type = property.get_dest_type();
    switch (type) {
        case type_Int:
            return add_null_column_comparison<int64_t>(query, op, property);
        case type_Bool:
            return add_null_column_comparison<bool>(query, op, property);
        case type_Timestamp:
            return add_null_column_comparison<Timestamp>(query, op, property);
        case type_Float:
            return add_null_column_comparison<float>(query, op, property);
        case type_Double:
            return add_null_column_comparison<double>(query, op, property);
        // Null travels as a default-constructed StringData through the ordinary string builders.
        // Its side matters: after the operator it may be the needle of any string operator, before
        // it only equality, IN and inequality are possible.
        case type_String: {
            Columns<StringData> column = property.link_chain_table()->column<StringData>(property.get_dest_ndx());
            if (location == NullLocation::NullOnRHS)
                add_string_constraint(query, op, comparison.option, column, StringData());
            else
                check_keypath_substring_operator(query, op, comparison.option, StringData(), column);
            return;
        }
        // Follows the string case, except that the option is dropped when null stands on the left.
        case type_Binary: {
            Columns<BinaryData> column = property.link_chain_table()->column<BinaryData>(property.get_dest_ndx());
            if (location == NullLocation::NullOnRHS)
                add_binary_constraint(query, op, comparison.option, column, BinaryData());
            else
                add_binary_constraint_value_first(query, op, BinaryData(), column);
            return;
        }
        case type_Link: {
            if (property.link_chain.size() != 1)
                throw std::logic_error("KeyPath queries not supported for object comparisons.");
            if (op != Op::Equal && op != Op::In && op != Op::NotEqual)
                throw std::logic_error("Only 'equal' and 'not equal' operators supported for object comparison.");
            // As for an object argument, the negation must directly precede the condition it
            // applies to.
            if (op == Op::NotEqual)
                query.Not();
            // The path is a single link, so the column is taken straight from the query's table
            // and no link chain is needed.
            Columns<Link> link = query.get_table()->column<Link>(property.get_dest_ndx());
            query.and_query(link.is_null());
            return;
        }
        case type_LinkList:
            throw std::logic_error("Comparing a list property to 'null' is not supported");
        default:
            throw std::logic_error(util::format("Object type '%1' not supported", parser::data_type_to_str(type)));
    }
}

// --- The comparison dispatch ---

template <class L>
void do_add_comparison(Query& query, L& lhs, Predicate::Comparison comparison, OperandHolder& rhs, DataType type)
{
    // Refuses two literals before anything depends on the type. The left side is known statically,
    // so the test exists only in the instantiation for values.
    if constexpr (std::is_same_v<L, ValueExpression>) {
        if (rhs.kind == Kind::Value)
            throw std::runtime_error("Invalid predicate: comparison between two literals is not supported.");
    }
    // Lets through the types that have a branch below, type_Link included, and refuses the rest by
    // name. The second switch relies on this and treats its default as unreachable.
    switch (type) {
        case type_Int:
        case type_Bool:
        case type_String:
        case type_Binary:
        case type_Timestamp:
        case type_Float:
        case type_Double:
        case type_Link:
            break;
        default:
            throw std::logic_error(util::format("Object type '%1' not supported", parser::data_type_to_str(type)));
    }
    if (type == type_Link) {
        // The property goes first whichever side it was written on.
        if constexpr (std::is_same_v<L, PropertyExpression>) {
            // The value's text is read as an argument number, so the call passes on the expression
            // and the arguments instead of a converted value.
            if (rhs.kind == Kind::Value) {
                ValueExpression& value = rhs.get_value();
                return add_link_constraint(query, comparison.op, lhs, value.value, value.arguments);
            }
        }
        if constexpr (std::is_same_v<L, ValueExpression>) {
            if (rhs.kind == Kind::Property)
                return add_link_constraint(query, comparison.op, rhs.get_property(), lhs.value, lhs.arguments);
        }
        // Reached when neither pairing of a property with a value applies, such as a link compared
        // with another link.
        raise_object_comparison_error();
    }

    // An average on either side switches the constant on the other side to double, so the flag is
    // worked out once and passed to both conversions.
    const bool average = is_average<L> || rhs.kind == Kind::Avg;
    switch (type) {
        case type_Int:
            return add_typed_comparison<int64_t>(query, lhs, comparison, rhs, type, average);
        case type_Bool:
            return add_typed_comparison<bool>(query, lhs, comparison, rhs, type, average);
        case type_String:
            return add_typed_comparison<StringData>(query, lhs, comparison, rhs, type, average);
        case type_Binary:
            return add_typed_comparison<BinaryData>(query, lhs, comparison, rhs, type, average);
        case type_Timestamp:
            return add_typed_comparison<Timestamp>(query, lhs, comparison, rhs, type, average);
        case type_Float:
            return add_typed_comparison<float>(query, lhs, comparison, rhs, type, average);
        case type_Double:
            return add_typed_comparison<double>(query, lhs, comparison, rhs, type, average);
        default:
            TESSEL_UNREACHABLE();
    }
}

// The template's body is in this source file, so these instantiations are what other sources can
// link to. A new kind of left operand needs a line here as well as a case in add_comparison.
template void do_add_comparison(Query&, ValueExpression&, Predicate::Comparison, OperandHolder&, DataType);
template void do_add_comparison(Query&, PropertyExpression&, Predicate::Comparison, OperandHolder&, DataType);
template void do_add_comparison(Query&, parser::MinOperand&, Predicate::Comparison, OperandHolder&, DataType);
template void do_add_comparison(Query&, parser::MaxOperand&, Predicate::Comparison, OperandHolder&, DataType);
template void do_add_comparison(Query&, parser::SumOperand&, Predicate::Comparison, OperandHolder&, DataType);
template void do_add_comparison(Query&, parser::AvgOperand&, Predicate::Comparison, OperandHolder&, DataType);
template void do_add_comparison(Query&, parser::CountOperand&, Predicate::Comparison, OperandHolder&, DataType);
template void do_add_comparison(Query&, parser::SizeStringOperand&, Predicate::Comparison, OperandHolder&,
                                DataType);
template void do_add_comparison(Query&, parser::SizeBinaryOperand&, Predicate::Comparison, OperandHolder&,
                                DataType);
template void do_add_comparison(Query&, parser::BacklinkCountOperand&, Predicate::Comparison, OperandHolder&,
                                DataType);
template void do_add_comparison(Query&, SubqueryExpression&, Predicate::Comparison, OperandHolder&, DataType);

// --- Predicates ---

void add_comparison(Query& query, const Predicate& predicate, Arguments& arguments,
                    parser::KeyPathAliasMap& mapping)
{
    // The holders point into the tree's comparison, or into the rewritten
    // copy of an ALL or NONE; both outlive them.
    const Predicate::Comparison* written = &predicate.comparison;
    // Declared before the holders on purpose: locals are destroyed in reverse order, so the copy
    // they may point into goes after them.
    std::optional<Predicate::Comparison> rewritten;
    auto is_path = [](const Expression& e) {
        return e.type == Expression::Type::KeyPath || e.type == Expression::Type::SubQuery;
    };
    // At least one side must read from the database. A path with a collection operator is still of
    // type KeyPath and passes; two constants are stopped before any holder is made.
    if (!is_path(written->lhs) && !is_path(written->rhs))
        throw std::logic_error("Predicate expressions must compare a keypath and another keypath or a constant value");

    // Optional, because an ALL or NONE drops both holders and makes new ones from the rewritten
    // comparison.
    std::optional<OperandHolder> lhs, rhs;
    lhs.emplace(query, written->lhs, &arguments, mapping);
    rhs.emplace(query, written->rhs, &arguments, mapping);

    if (written->quantifier != Predicate::Quantifier::NoQuantifier) {
        const std::string name = quantifier_name(written->quantifier);
        // A key path with a collection operator is not a plain property either, so "ANY
        // dogs.@count > 1" is refused here.
        if (lhs->kind != Kind::Property)
            throw std::logic_error(util::format("The expression after %1 must be a keypath containing a list", name));
        const size_t lists = list_steps(lhs->get_property());
        if (lists == 0)
            throw std::logic_error(util::format("The keypath following %1 must contain a list", name));
        if (lists > 1)
            throw std::logic_error(util::format("The keypath following %1 must contain only one list", name));
        // ANY needs no rewriting and continues exactly like the same comparison without a
        // quantifier. Only ALL and NONE are expressed by counting.
        if (written->quantifier != Predicate::Quantifier::Any) {
            if (rhs->kind != Kind::Value) {
                throw std::logic_error(
                    util::format("The comparison in an %1 clause must be between a keypath and a value", name));
            }
            // A copy, because the holder that owns the resolved path is dropped two lines further
            // down, while the rewriting still needs the steps.
            PropertyExpression property = lhs->get_property();
            rhs.reset();
            lhs.reset();
            // The tree is const and may be built again, so the rewriting works on a copy. Both
            // operands are then resolved afresh, the left one now being a subquery.
            rewritten.emplace(*written);
            rewrite_all_or_none(*rewritten, property, query, mapping);
            written = &*rewritten;
            lhs.emplace(query, written->lhs, &arguments, mapping);
            rhs.emplace(query, written->rhs, &arguments, mapping);
        }
    }
    const Predicate::Comparison& comparison = *written;

    // IN wants exactly one list on the right and none on the left. "5 IN items.price" passes when
    // items is a list; a list property on the left would be list against list.
    if (comparison.op == Op::In) {
        if (rhs->kind != Kind::Property)
            throw std::logic_error("The expression following 'IN' must be a keypath to a list");
        if (lhs->kind == Kind::Property && list_steps(lhs->get_property()) > 0) {
            throw std::logic_error("The keypath preceeding 'IN' must not contain a list, list vs list comparisons "
                                   "are not currently supported");
        }
        const size_t lists = list_steps(rhs->get_property());
        if (lists == 0)
            throw std::logic_error("The keypath following 'IN' must contain a list");
        if (lists > 1)
            throw std::logic_error("The keypath following 'IN' must contain only one list");
    }

    // Null is handled before the type is deduced. The operand passed on is the other one, and the
    // location records which side null was written on.
    if (lhs->is_null_value())
        return add_null_comparison(query, comparison, *rhs, NullLocation::NullOnLHS);
    if (rhs->is_null_value())
        return add_null_comparison(query, comparison, *lhs, NullLocation::NullOnRHS);

    const DataType type = parser::deduce_comparison_type(*lhs, *rhs);
    // Fixes the left operand's type at compile time by choosing an instantiation of
    // do_add_comparison. The right one stays in its holder until with_holder_form does the same
    // for it.
    switch (lhs->kind) {
        case Kind::Value:
            return do_add_comparison(query, lhs->get_value(), comparison, *rhs, type);
        case Kind::Property:
            return do_add_comparison(query, lhs->get_property(), comparison, *rhs, type);
        case Kind::Min:
            return do_add_comparison(query, lhs->get_min(), comparison, *rhs, type);
        case Kind::Max:
            return do_add_comparison(query, lhs->get_max(), comparison, *rhs, type);
        case Kind::Sum:
            return do_add_comparison(query, lhs->get_sum(), comparison, *rhs, type);
        case Kind::Avg:
            return do_add_comparison(query, lhs->get_avg(), comparison, *rhs, type);
        case Kind::Count:
            return do_add_comparison(query, lhs->get_count(), comparison, *rhs, type);
        case Kind::SizeString:
            return do_add_comparison(query, lhs->get_size_string(), comparison, *rhs, type);
        case Kind::SizeBinary:
            return do_add_comparison(query, lhs->get_size_binary(), comparison, *rhs, type);
        case Kind::BacklinkCount:
            return do_add_comparison(query, lhs->get_backlink_count(), comparison, *rhs, type);
        case Kind::Subquery:
            return do_add_comparison(query, lhs->get_subquery(), comparison, *rhs, type);
    }
    TESSEL_UNREACHABLE();
}

void add_predicate_node(Query& query, const Predicate& predicate, Arguments& arguments,
                        parser::KeyPathAliasMap& mapping)
{
    // Not() applies to what is added next, be it a comparison or a whole group, so it has to come
    // before group().
    if (predicate.negate)
        query.Not();
    switch (predicate.kind) {
        case Predicate::Kind::Comparison:
            return add_comparison(query, predicate, arguments, mapping);
        // Conditions added one after another inside a group are joined by AND, so the children
        // need no connective between them.
        case Predicate::Kind::And:
            query.group();
            for (const Predicate& child : predicate.children)
                add_predicate_node(query, child, arguments, mapping);
            // An And without children is true. The explicit expression gives the group a
            // condition, so that a negation before it has something to act on.
            if (predicate.children.empty())
                query.and_query(Query(std::make_unique<TrueExpression>()));
            query.end_group();
            return;
        case Predicate::Kind::Or:
            query.group();
            for (const Predicate& child : predicate.children) {
                // Called ahead of each child, the first included, so the loop needs no special
                // case for it.
                query.Or();
                add_predicate_node(query, child, arguments, mapping);
            }
            // An Or without children has no alternative that could match, so it is false, the
            // opposite of an empty And.
            if (predicate.children.empty())
                query.and_query(Query(std::make_unique<FalseExpression>()));
            query.end_group();
            return;
        case Predicate::Kind::True:
            query.and_query(Query(std::make_unique<TrueExpression>()));
            return;
        case Predicate::Kind::False:
            query.and_query(Query(std::make_unique<FalseExpression>()));
            return;
    }
    // Reached only for a kind outside the enumeration, which a tree not made by the parser could
    // contain.
    throw std::logic_error("Invalid predicate type");
}

// The alias map is taken by value, so changes made to it during the build stay in this call's
// copy. A plain True adds no condition at all, whereas a negated one goes through the walk and
// matches nothing.
void build_predicate(Query& query, const Predicate& predicate, Arguments& arguments, parser::KeyPathAliasMap mapping)
{
    if (predicate.kind == Predicate::Kind::True && !predicate.negate)
        return;
    add_predicate_node(query, predicate, arguments, mapping);
    // Validation comes last, because it looks at the finished query. If it reports an error, the
    // conditions are already in the query when the exception leaves.
    std::string error = query.validate();
    if (!error.empty())
        throw std::logic_error(error);
}

// --- Ordering clauses ---

namespace {

// The column paths of a SORT or DISTINCT clause: stored column names only,
// every element but the last a link to the next table.
std::vector<std::vector<size_t>> column_paths(Table& table, const parser::OrderingClause& clause,
                                              std::vector<bool>& ascending)
{
    const char* clause_name = clause.type == parser::OrderingClause::Type::Sort ? "sort" : "distinct";
    std::vector<std::vector<size_t>> paths;
    for (const parser::OrderingProperty& property : clause.properties) {
        std::vector<std::string> elements = parser::split_key_path(property.key_path);
        std::vector<size_t> path;
        // Every property starts again at the queried table. For "owner.name", with owner at column
        // 2 and name at column 0 of the table it links to, the path is {2, 0}.
        TableRef current(&table);
        for (size_t i = 0; i < elements.size(); ++i) {
            size_t column_ndx = current->get_column_index(elements[i]);
            if (column_ndx == npos) {
                throw std::runtime_error(
                    util::format("No property '%1' found on object type '%2' specified in '%3' clause", elements[i],
                                 current->get_name(), clause_name));
            }
            path.push_back(column_ndx);
            // Only elements with a successor must be links; the last may be a column of any type.
            if (i + 1 < elements.size()) {
                DataType type = current->get_column_type(column_ndx);
                if (type != type_Link && type != type_LinkList)
                    throw LogicError(LogicError::data_type_mismatch);
                current = current->get_link_target(column_ndx);
            }
        }
        paths.push_back(std::move(path));
        // Runs in step with paths, one flag for each property, so a sort can pair them by
        // position.
        ascending.push_back(property.ascending);
    }
    return paths;
}

// Permits backlinks in the alias map for one scope and puts the former setting back on leaving it,
// also when a path is refused by an exception. It keeps a reference, so the map must outlive it.
struct AllowBacklinks {
    parser::KeyPathAliasMap& mapping;
    bool saved;
    explicit AllowBacklinks(parser::KeyPathAliasMap& m)
        : mapping(m)
        , saved(m.get_allow_backlinks())
    {
        mapping.set_allow_backlinks(true);
    }
    ~AllowBacklinks()
    {
        mapping.set_allow_backlinks(saved);
    }
};

std::vector<std::vector<IncludePathStep>> include_paths(const TableRef& table, const parser::OrderingClause& clause,
                                                        parser::KeyPathAliasMap& mapping)
{
    std::vector<std::vector<IncludePathStep>> paths;
    for (const parser::OrderingProperty& property : clause.properties) {
        std::vector<std::string> elements = parser::split_key_path(property.key_path);
        std::vector<IncludePathStep> path;
        TableRef current = table;
        size_t index = 0;
        while (index < elements.size()) {
            // Unlike the paths of SORT and DISTINCT, these go through the alias map, so aliases
            // and "@links" are understood. The call moves index forward.
            parser::KeyPathStep step = mapping.resolve_next_step(current, elements, index);
            // Checked before the type test, whose message looks up the column name and so needs a
            // real column.
            if (step.col_ndx == npos) {
                throw InvalidPathError(util::format(
                    "'@links' must be followed by a type name and a property name in 'INCLUDE' clause on type '%1'",
                    parser::printable_table_name(*current)));
            }
            // Applies to every step, the last one too: an INCLUDE path consists of links only.
            if (step.col_type != type_Link && step.col_type != type_LinkList) {
                throw InvalidPathError(
                    util::format("Property '%1' is not a link in object of type '%2' in 'INCLUDE' clause",
                                 step.table->get_column_name(step.col_ndx), parser::printable_table_name(*step.table)));
            }
            // A self-link's backlink stays on its table: the step says which
            // it is, not the table.
            if (step.is_backlink) {
                // For a backlink the walk continues at the table the links come from, and the step
                // records that table. A forward step records an empty reference, which is how the
                // two are told apart later.
                current = step.table;
                path.push_back(IncludePathStep{step.col_ndx, step.table});
            }
            else {
                current = current->get_link_target(step.col_ndx);
                path.push_back(IncludePathStep{step.col_ndx, TableRef()});
            }
        }
        paths.push_back(std::move(path));
    }
    return paths;
}

} // namespace

void add_ordering_clauses(ViewDescriptorChain& ordering, TableRef& table, const parser::OrderingClauses& clauses,
                          parser::KeyPathAliasMap& mapping)
{
    // Descriptors are appended in the order of the clauses as written, and that order carries
    // meaning: a limit before a sort is not the same as one after it.
    for (const parser::OrderingClause& clause : clauses) {
        switch (clause.type) {
            case parser::OrderingClause::Type::Sort: {
                std::vector<bool> ascending;
                auto paths = column_paths(*table, clause, ascending);
                ordering.append_sort(SortDescriptor(*table, std::move(paths), std::move(ascending)));
                break;
            }
            case parser::OrderingClause::Type::Distinct: {
                // column_paths fills the flags for both clause types; a distinct has no direction
                // and leaves them unused.
                std::vector<bool> ascending;
                auto paths = column_paths(*table, clause, ascending);
                ordering.append_distinct(ColumnsDescriptor(*table, std::move(paths)));
                break;
            }
            case parser::OrderingClause::Type::Limit:
                ordering.append_limit(LimitDescriptor(clause.limit));
                break;
            case parser::OrderingClause::Type::Include: {
                // An INCLUDE requires a table that belongs to a group; the caller has to guarantee
                // it.
                TESSEL_ASSERT(table->get_group_level_index() != npos);
                // Lives until the end of this case, so the clauses that follow see the map's own
                // setting again.
                AllowBacklinks allow(mapping);
                auto paths = include_paths(table, clause, mapping);
                ordering.append_include(IncludeDescriptor(*table, paths));
                break;
            }
            default:
                TESSEL_UNREACHABLE();
        }
    }
}

// Works on its own copy of the alias map, unlike add_ordering_clauses, which uses the caller's map
// and restores its backlink setting.
void build_ordering(ViewDescriptorChain& ordering, TableRef table, const parser::OrderingClauses& clauses,
                    parser::KeyPathAliasMap mapping)
{
    add_ordering_clauses(ordering, table, clauses, mapping);
}

} // namespace tessel::query_builder
