/*
 * Checks the operand of a collection operator once, when it is constructed, and turns it into an
 * expression node in make_aggregate(). The constructor resolves the aggregated column, or refuses
 * a path the operator cannot work on. make_aggregate() then has table_getter put the path's links,
 * all but the last, on the table's m_pending_links; for lists and links take_link_map() adds the
 * last step and takes the chain off again. That chain is shared by whatever is built on the same
 * table, so it must be filled and used up within one call.
 */
#include <tessel/parser/collection_operator_expression.hpp>

#include <tessel/parser/parser_utils.hpp>
#include <tessel/table.hpp>
#include <tessel/util/assert.hpp>
#include <tessel/util/to_string.hpp>

#include <tessel/query_columns.hpp>
#include <tessel/query_links.hpp>

#include <stdexcept>
#include <utility>

namespace tessel::parser {

namespace {

using Op = Expression::KeyPathOp;

constexpr bool is_aggregate(Op op) noexcept
{
    return op == Op::Min || op == Op::Max || op == Op::Sum || op == Op::Avg;
}

// The link operand from the table through its pending chain and on through
// the list, link or backlink of the last step. Either way the chain is taken
// out of the table, also when this fails.
LinkMap take_link_map(Table& table, const KeyPathStep& last)
{
    // This test comes first because such a step is typed LinkList: it would pass the type check
    // below and ask for column npos.
    if (last.col_ndx == npos) // a trailing "@links": the objects themselves
        return LinkMap(&table, std::exchange(table.m_pending_links, {}));
    // In a backlink step the table and column are those of the origin, so the link is asked for by
    // that pair and not by a column of the table reached.
    if (last.is_backlink)
        return table.backlink(*last.table, last.col_ndx).link_map();
    if (last.col_type != type_Link && last.col_type != type_LinkList) {
        // apply_link_chain() appends to whatever is pending, so links left behind here would be
        // put in front of the next path built on this table.
        table.m_pending_links.clear();
        throw std::logic_error(util::format("Property '%1' is not a link in object of type '%2'",
                                            last.table->get_column_name(last.col_ndx),
                                            printable_table_name(*last.table)));
    }
    return table.column<Link>(last.col_ndx).link_map();
}

} // namespace

template <Op OP>
CollectionOperatorExpression<OP>::CollectionOperatorExpression(PropertyExpression&& property,
                                                               std::string suffix_path, KeyPathAliasMap& mapping)
    : pe(std::move(property))
    , post_link_col_ndx(npos)
    , post_link_col_type(type_Int)
{
    // The getter keeps its own copy: the operand may be copied or moved
    // between the holder and the builders.
    table_getter = [key_path = pe] {
        return key_path.link_chain_table();
    };
    const char* op_name = key_path_op_to_str(OP);

    if constexpr (is_aggregate(OP)) {
        const bool pre_link_table = !pe.link_chain.empty();
        TESSEL_ASSERT(pre_link_table);
        const KeyPathStep& last = pe.last_step();
        TableRef target;
        if (last.is_backlink) {
            target = last.table;
        }
        else if (last.col_type == type_LinkList && last.col_ndx != npos) {
            target = last.table->get_link_target(last.col_ndx);
        }
        else {
            // A trailing "@links" is no list of one type either.
            StringData list_name = last.col_ndx == npos ? StringData("@links") :
                                                          last.table->get_column_name(last.col_ndx);
            throw std::logic_error(util::format(
                "The '%1' operation must be used on a list property, but '%2' is not a list", op_name, list_name));
        }
        const Table* post_link_table = target.get();
        TESSEL_ASSERT(post_link_table);

        std::vector<std::string> suffix = split_key_path(suffix_path);
        if (suffix.empty()) {
            throw std::logic_error(util::format("A property from object '%1' must be provided to perform operation '%2'",
                                                printable_table_name(*target), op_name));
        }
        size_t index = 0;
        KeyPathStep step = mapping.resolve_next_step(target, suffix, index);
        // The size is read only after the call, because an alias may lengthen the suffix: "price"
        // aliased to "info.price" becomes two elements and is refused, though one was written.
        if (suffix.size() != 1) {
            throw std::logic_error(util::format("Unable to use '%1' because collection aggreate operations are only "
                                                "supported for direct properties at this time",
                                                suffix_path));
        }
        post_link_col_ndx = step.col_ndx;
        post_link_col_type = step.col_type;
    }
    else {
        if (!pe.link_chain.empty())
            post_link_col_type = pe.get_dest_type();
        if constexpr (OP != Op::BacklinkCount) {
            // A trailing "@links" (only an alias makes one) names the objects
            // themselves: nothing to count or size.
            if (!pe.link_chain.empty() && pe.last_step().col_ndx == npos) {
                throw std::logic_error(util::format(
                    "The '%1' operation must be used on a list property, but '@links' is not a list", op_name));
            }
        }
        if constexpr (OP == Op::BacklinkCount) {
            // Only rows have backlinks: the path must end at objects, before
            // any link map is made of it.
            if (!pe.link_chain.empty()) {
                const KeyPathStep& last = pe.last_step();
                // npos passes, since a path that ends in "@links" already stands at objects; a
                // string column does not and is refused. An empty path skips the test and means
                // the query's own rows.
                if (last.col_ndx != npos && last.col_type != type_Link && last.col_type != type_LinkList) {
                    throw std::logic_error(util::format("Property '%1' is not a link in object of type '%2'",
                                                        last.table->get_column_name(last.col_ndx),
                                                        printable_table_name(*last.table)));
                }
            }
        }
        if (!suffix_path.empty()) {
            throw std::logic_error(
                util::format("An extraneous property '%1' was found for operation '%2'", suffix_path, op_name));
        }
    }
}

// T chooses the column type for the four aggregates only; counts have one node type, and sizes
// take theirs from OP.
template <Op OP>
template <class T>
typename CollectionOperatorNode<OP, T>::type CollectionOperatorExpression<OP>::make_aggregate() const
{
    Table* table = table_getter();
    if constexpr (is_aggregate(OP)) {
        // The chain must be taken before the clear() below. When a list links back to the query's
        // own table, target can be that same table, and clearing first would lose the links that
        // lead to the list.
        LinkMap list = take_link_map(*table, pe.last_step());
        Table* target = list.target_table();
        // The list's rows are read directly: no chain of their own.
        target->m_pending_links.clear();
        SubColumns<T> column(target->column<T>(post_link_col_ndx), std::move(list));
        if constexpr (OP == Op::Min)
            return column.min();
        else if constexpr (OP == Op::Max)
            return column.max();
        else if constexpr (OP == Op::Sum)
            return column.sum();
        else
            return column.average();
    }
    else if constexpr (OP == Op::Count) {
        return LinkCount(take_link_map(*table, pe.last_step()));
    }
    else if constexpr (OP == Op::BacklinkCount) {
        // Without a path there is no last step for take_link_map() to read, so the link map is
        // made from the pending chain alone.
        if (pe.link_chain.empty())
            return BacklinkCount<int64_t>(LinkMap(table, std::exchange(table->m_pending_links, {})));
        return BacklinkCount<int64_t>(take_link_map(*table, pe.last_step()));
    }
    else {
        using Data = std::conditional_t<OP == Op::SizeString, StringData, BinaryData>;
        Columns<Data> column = table->column<Data>(pe.get_dest_ndx());
        return SizeOperator<Size<Data>>(column.clone());
    }
}

// make_aggregate() is a template defined in a source file, so other sources can link only to the
// types instantiated here; another T needs its own entry.
#define TESSEL_NUMERIC_NODES(OP)                                                                                   \
    template CollectionOperatorNode<OP, int64_t>::type CollectionOperatorExpression<OP>::make_aggregate<int64_t>() \
        const;                                                                                                     \
    template CollectionOperatorNode<OP, float>::type CollectionOperatorExpression<OP>::make_aggregate<float>()     \
        const;                                                                                                     \
    template CollectionOperatorNode<OP, double>::type CollectionOperatorExpression<OP>::make_aggregate<double>()   \
        const;
TESSEL_NUMERIC_NODES(Op::Min)
TESSEL_NUMERIC_NODES(Op::Max)
TESSEL_NUMERIC_NODES(Op::Sum)
TESSEL_NUMERIC_NODES(Op::Avg)
TESSEL_NUMERIC_NODES(Op::Count)
TESSEL_NUMERIC_NODES(Op::BacklinkCount)
#undef TESSEL_NUMERIC_NODES
template SizeOperator<Size<StringData>>
CollectionOperatorExpression<Op::SizeString>::make_aggregate<int64_t>() const;
template SizeOperator<Size<BinaryData>>
CollectionOperatorExpression<Op::SizeBinary>::make_aggregate<int64_t>() const;

// These match the extern template declarations in the header. Instantiating the class does not
// instantiate its member templates, which is why make_aggregate() is listed separately above.
template class CollectionOperatorExpression<Op::Min>;
template class CollectionOperatorExpression<Op::Max>;
template class CollectionOperatorExpression<Op::Sum>;
template class CollectionOperatorExpression<Op::Avg>;
template class CollectionOperatorExpression<Op::Count>;
template class CollectionOperatorExpression<Op::SizeString>;
template class CollectionOperatorExpression<Op::SizeBinary>;
template class CollectionOperatorExpression<Op::BacklinkCount>;

} // namespace tessel::parser
