/*
 * Turns one parsed side of a comparison into a typed operand, and settles the type as which two
 * such sides are compared. The constructor picks the operand class from the expression and, for
 * "@count" and "@size", from the column's type; it stores the operand in value and records the
 * choice in kind. The getters cast value back and own_type() does so by kind, so the two members
 * must stay in step. deduce_comparison_type() asks one side for its own type and has the other
 * check itself against it.
 */
#include <tessel/parser/operand_holder.hpp>

#include <tessel/parser/parser_utils.hpp>
#include <tessel/parser/query_builder.hpp>
#include <tessel/util/to_string.hpp>

#include <stdexcept>

namespace tessel::parser {

namespace {

using Op = Expression::KeyPathOp;
using Kind = OperandHolder::Kind;

bool is_aggregate(Kind kind) noexcept
{
    return kind == Kind::Min || kind == Kind::Max || kind == Kind::Sum || kind == Kind::Avg;
}

// Operands whose result is a number whatever the column's type; they matter once no property or
// aggregate has fixed the comparison's type.
bool is_count_or_size(Kind kind) noexcept
{
    return kind == Kind::Count || kind == Kind::SizeString || kind == Kind::SizeBinary ||
           kind == Kind::BacklinkCount || kind == Kind::Subquery;
}

[[noreturn]] void mixed_types(DataType expected, DataType own)
{
    throw std::runtime_error(util::format("Comparison between properties of different types is not supported "
                                          "('%1' and '%2').",
                                          data_type_to_str(expected), data_type_to_str(own)));
}

template <Op OP>
util::Any collection_operand(PropertyExpression&& pe, const Expression& e, KeyPathAliasMap& mapping)
{
    return util::Any(CollectionOperatorExpression<OP>(std::move(pe), e.suffix_path, mapping));
}

} // namespace

// kind is set before value is built; when building throws, no holder comes into being, so the two
// are not seen out of step.
OperandHolder::OperandHolder(Query& query, const Expression& e, query_builder::Arguments* arguments,
                             KeyPathAliasMap& mapping)
{
    if (e.type == Expression::Type::SubQuery) {
        SubqueryExpression subquery(query, e.subquery_path, e.subquery_var, mapping);
        // The variable is an empty alias on the inner table while the inner
        // predicate is built, so that "$x.price" resolves price there.
        TableRef inner_table = subquery.get_subquery().get_table();
        if (!mapping.add_alias(inner_table, e.subquery_var, "")) {
            throw std::logic_error(util::format("Unable to create a subquery expression with variable '%1' since an "
                                                "identical variable already exists in this context",
                                                e.subquery_var));
        }
        // arguments is dereferenced here, so a subquery needs a non-null pointer even when its
        // predicate uses no argument.
        query_builder::build_predicate(subquery.get_subquery(), *e.subquery, *arguments, mapping);
        // Removed so that a later subquery on the same table can use the same variable again.
        mapping.remove_alias(inner_table, e.subquery_var);
        kind = Kind::Subquery;
        value = util::Any(std::move(subquery));
        return;
    }
    if (e.type != Expression::Type::KeyPath) {
        kind = Kind::Value;
        value = util::Any(ValueExpression(query, arguments, &e));
        return;
    }

    PropertyExpression pe(query, e.text, mapping);
    switch (e.key_path_op) {
        case Op::None:
            kind = Kind::Property;
            value = util::Any(std::move(pe));
            return;
        case Op::Min:
            kind = Kind::Min;
            value = collection_operand<Op::Min>(std::move(pe), e, mapping);
            return;
        case Op::Max:
            kind = Kind::Max;
            value = collection_operand<Op::Max>(std::move(pe), e, mapping);
            return;
        case Op::Sum:
            kind = Kind::Sum;
            value = collection_operand<Op::Sum>(std::move(pe), e, mapping);
            return;
        case Op::Avg:
            kind = Kind::Avg;
            value = collection_operand<Op::Avg>(std::move(pe), e, mapping);
            return;
        case Op::BacklinkCount:
            kind = Kind::BacklinkCount;
            value = collection_operand<Op::BacklinkCount>(std::move(pe), e, mapping);
            return;
        case Op::Count:
        case Op::SizeString:
        case Op::SizeBinary: {
            // The written word does not matter, the column's type does.
            DataType type = pe.link_chain.empty() ? type_Int : pe.get_dest_type();
            // An empty path counts as type_Int, which fits no branch and ends in the error.
            // Otherwise "@size" on a list becomes a count, and "@count" on a string becomes a
            // size.
            if (type == type_Link || type == type_LinkList) {
                kind = Kind::Count;
                value = collection_operand<Op::Count>(std::move(pe), e, mapping);
            }
            else if (type == type_String) {
                kind = Kind::SizeString;
                value = collection_operand<Op::SizeString>(std::move(pe), e, mapping);
            }
            else if (type == type_Binary) {
                kind = Kind::SizeBinary;
                value = collection_operand<Op::SizeBinary>(std::move(pe), e, mapping);
            }
            else {
                // Also a count of nothing: there is no column to count.
                throw std::runtime_error(
                    "Invalid query: @size and @count can only operate on types list, binary, or string");
            }
            return;
        }
    }
    TESSEL_UNREACHABLE();
}

// This getter and those below return a reference into value, which is good only while the holder
// lives and value is not replaced.
ValueExpression& OperandHolder::get_value()
{
    return util::any_cast<ValueExpression>(value);
}
PropertyExpression& OperandHolder::get_property()
{
    return util::any_cast<PropertyExpression>(value);
}
const PropertyExpression& OperandHolder::get_property() const
{
    return util::any_cast<PropertyExpression>(value);
}
MinOperand& OperandHolder::get_min()
{
    return util::any_cast<MinOperand>(value);
}
MaxOperand& OperandHolder::get_max()
{
    return util::any_cast<MaxOperand>(value);
}
SumOperand& OperandHolder::get_sum()
{
    return util::any_cast<SumOperand>(value);
}
AvgOperand& OperandHolder::get_avg()
{
    return util::any_cast<AvgOperand>(value);
}
CountOperand& OperandHolder::get_count()
{
    return util::any_cast<CountOperand>(value);
}
SizeStringOperand& OperandHolder::get_size_string()
{
    return util::any_cast<SizeStringOperand>(value);
}
SizeBinaryOperand& OperandHolder::get_size_binary()
{
    return util::any_cast<SizeBinaryOperand>(value);
}
BacklinkCountOperand& OperandHolder::get_backlink_count()
{
    return util::any_cast<BacklinkCountOperand>(value);
}
SubqueryExpression& OperandHolder::get_subquery()
{
    return util::any_cast<SubqueryExpression>(value);
}

bool OperandHolder::is_null_value()
{
    // kind is tested first because get_value() throws for any other operand.
    return kind == Kind::Value && get_value().is_null();
}

// Values, counts and subqueries must not be asked for a type: check_comparable_type() handles them
// in its earlier cases, and deduce_comparison_type() asks only properties and aggregates.
DataType OperandHolder::own_type() const
{
    switch (kind) {
        case Kind::Property:
            return get_property().get_dest_type();
        case Kind::Min:
            return util::any_cast<MinOperand>(value).post_link_col_type;
        case Kind::Max:
            return util::any_cast<MaxOperand>(value).post_link_col_type;
        case Kind::Sum:
            return util::any_cast<SumOperand>(value).post_link_col_type;
        case Kind::Avg:
            // An average is typed by its column too: over an Int column it compares as Int.
            return util::any_cast<AvgOperand>(value).post_link_col_type;
        case Kind::SizeString:
        case Kind::SizeBinary:
            // Not post_link_col_type, which for a size holds the string or binary type of the
            // measured column.
            return type_Int;
        default:
            TESSEL_UNREACHABLE();
    }
}

DataType OperandHolder::check_comparable_type(DataType expected) const
{
    switch (kind) {
        case Kind::Value:
            // A value takes the other side's type; whether it converts is not checked here.
            return expected;
        case Kind::Count:
        case Kind::BacklinkCount:
        case Kind::Subquery:
            if (expected != type_Int && expected != type_Float && expected != type_Double) {
                throw std::runtime_error(util::format("The result of a @count or @size operation must be compaired "
                                                      "to a numeric type (found type '%1').",
                                                      data_type_to_str(expected)));
            }
            return expected;
        // Here the types must be equal, with no numeric widening. Sizes come this way too: against
        // a Double property a list's @count passes above, but a string's @size is Int and throws.
        default: {
            DataType own = own_type();
            if (own != expected)
                mixed_types(expected, own);
            return expected;
        }
    }
}

DataType deduce_comparison_type(const OperandHolder& lhs, const OperandHolder& rhs)
{
    if (lhs.kind == Kind::Property)
        return rhs.check_comparable_type(lhs.own_type());
    if (rhs.kind == Kind::Property)
        return lhs.check_comparable_type(rhs.own_type());
    if (is_aggregate(lhs.kind))
        return rhs.check_comparable_type(lhs.own_type());
    if (is_aggregate(rhs.kind))
        return lhs.check_comparable_type(rhs.own_type());
    // Neither side is a property or an aggregate by now, so what is left is a count or size
    // against a value or another count or size.
    if (is_count_or_size(lhs.kind) || is_count_or_size(rhs.kind))
        return type_Int;
    // Only two values get this far.
    throw std::runtime_error("Unsupported query (type undeductable). A comparison must include at least one keypath.");
}

} // namespace tessel::parser
