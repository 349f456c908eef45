/*
 * Builds a tree of condition nodes over one table and runs it to find, list or count rows. The
 * builder methods check the column type, make a node and pass it to add_node, which hangs it in
 * the innermost open group according to that group's Or and Not state. A search checks the table,
 * binds and initialises the tree, then either tests the rows of a restricting view or list one by
 * one, in that view's order, or scans a table range through aggregate_internal or the root's
 * find_first. Hand-over splits a query into a detached copy and a patch, which apply_patch joins
 * again in another group.
 */
#include <tessel/query.hpp>

#include <algorithm>
#include <iterator>
#include <limits>

#include <tessel/descriptor.hpp>
#include <tessel/exceptions.hpp>
#include <tessel/group.hpp>
#include <tessel/link_view.hpp>
#include <tessel/metrics/metrics.hpp>
#include <tessel/query_expression.hpp>
#include <tessel/row_indexes.hpp>
#include <tessel/table.hpp>
#include <tessel/table_view.hpp>
#include <tessel/sort_descriptor.hpp>
#include <tessel/util/assert.hpp>

namespace tessel {

namespace {

// Deep-copies the condition trees, open groups included. The pending negation and the Or state go
// along with each root, so building can continue in the copy from the middle of a Not or an Or. A
// plain copy passes null for patches; the hand-over constructors pass the patch's node data, which
// apply_patch later uses up.
std::vector<QueryGroup> clone_groups(const std::vector<QueryGroup>& groups, QueryNodeHandoverPatches* patches)
{
    std::vector<QueryGroup> copy;
    copy.reserve(groups.size());
    for (const QueryGroup& group : groups) {
        QueryGroup g;
        if (group.m_root)
            g.m_root = group.m_root->clone(patches);
        g.m_pending_not = group.m_pending_not;
        g.m_state = group.m_state;
        copy.push_back(std::move(g));
    }
    return copy;
}

// Times a search from its start until it returns or throws, when the
// table's group keeps metrics.
class SearchTimer {
public:
    // The kind is cast straight to QueryKind, so the numbers at the call sites must match that
    // enumeration: find passes 0, both timed find_all overloads 1 and both count overloads 2.
    SearchTimer(const Query& query, int kind)
        : m_timer(metrics::QueryInfo::start_tracking(&query, metrics::QueryInfo::QueryKind(kind)))
    {
    }

private:
    std::unique_ptr<metrics::MetricTimer> m_timer;
};

// Converts the view to its row list base. Null stays null, and a null m_restricting_view is what
// the searches take as "scan the whole table".
RowIndexes* view_rows(TableViewBase* view) noexcept
{
    return view;
}

std::unique_ptr<TableViewBase> clone_view(const TableViewBase& view)
{
    return view.clone();
}

} // namespace

// --- Construction ---

Query::Query()
    : m_groups(1)
{
}

// The view is borrowed: only the plain pointer is kept, so the view must outlive the query and its
// copies. A null view gives an unrestricted query. A detached table is refused by attach_table
// before the restriction is set.
Query::Query(Table& table, TableViewBase* view)
    : m_groups(1)
    , m_source_view(view)
{
    attach_table(&table);
    m_restricting_view = view_rows(view);
}

// The const is cast away only to share the constructor above; the members hold non-const pointers.
Query::Query(const Table& table, const TableViewBase* view)
    : Query(const_cast<Table&>(table), const_cast<TableViewBase*>(view))
{
}

// Restricts the query to the rows of a link list. m_source_link_view holds the reference, while
// m_restricting_view is the plain pointer that the searches read, so the two must change together.
Query::Query(const Table& table, const LinkViewRef& list)
    : m_groups(1)
    , m_source_link_view(list)
{
    attach_table(const_cast<Table*>(&table));
    m_restricting_view = list.get();
}

// Here the query owns the view. m_source_view and m_restricting_view point into the owned object,
// so they stay valid when the unique_ptr is moved to another query, but must be set anew when the
// view is cloned.
Query::Query(Table& table, std::unique_ptr<TableViewBase> view)
    : m_groups(1)
    , m_source_view(view.get())
    , m_owned_view(std::move(view))
{
    attach_table(&table);
    m_restricting_view = view_rows(m_source_view);
}

Query::Query(std::unique_ptr<Expression> expr)
    : Query()
{
    // The table has to be set before the expression is added, because add_node binds a new node to
    // the table the query has at that moment. An expression without a base table leaves the query
    // without one.
    if (const Table* table = expr->get_base_table())
        set_table(TableRef(const_cast<Table*>(table)));
    expression(std::move(expr));
}

Query::Query(const Query& other)
    : m_error(other.m_error)
    , m_groups(clone_groups(other.m_groups, nullptr))
    , m_descriptor(other.m_descriptor)
    , m_table(other.m_table)
{
    // An owned view is cloned, and both plain pointers must then aim at the clone: taken from the
    // other query they would dangle once that query is destroyed. A borrowed view or a link list
    // is shared instead, so both queries read the same rows.
    if (other.m_owned_view) {
        m_owned_view = clone_view(*other.m_owned_view);
        m_source_view = m_owned_view.get();
        m_restricting_view = view_rows(m_owned_view.get());
    }
    else {
        m_source_view = other.m_source_view;
        m_source_link_view = other.m_source_link_view;
        m_restricting_view = other.m_restricting_view;
    }
}

// The plain view pointers are exchanged for null, so the emptied query no longer refers to a view
// that now belongs to this one. It is left without even the outermost group, and most methods need
// one, so assign to it before using it again.
Query::Query(Query&& other) noexcept
    : m_error(std::move(other.m_error))
    , m_groups(std::move(other.m_groups))
    , m_descriptor(std::move(other.m_descriptor))
    , m_table(std::move(other.m_table))
    , m_restricting_view(std::exchange(other.m_restricting_view, nullptr))
    , m_source_link_view(std::move(other.m_source_link_view))
    , m_source_view(std::exchange(other.m_source_view, nullptr))
    , m_owned_view(std::move(other.m_owned_view))
{
    other.m_groups.clear();
}

Query& Query::operator=(const Query& other)
{
    // The copy is completed in a temporary before anything here changes, so a clone that throws
    // leaves this query as it was.
    if (this != &other)
        *this = Query(other);
    return *this;
}

Query& Query::operator=(Query&& other) noexcept
{
    if (this == &other)
        return *this;
    // What this query holds is released first, the condition nodes ahead of the table, the
    // descriptor and the views they were built over. The self-assignment test above is essential,
    // as these lines would otherwise destroy the very state about to be moved.
    m_groups.clear();
    m_table.reset();
    m_descriptor.reset();
    m_source_link_view.reset();
    m_owned_view.reset();
    m_error = std::move(other.m_error);
    m_groups = std::move(other.m_groups);
    other.m_groups.clear();
    m_descriptor = std::move(other.m_descriptor);
    m_table = std::move(other.m_table);
    m_restricting_view = std::exchange(other.m_restricting_view, nullptr);
    m_source_link_view = std::move(other.m_source_link_view);
    m_source_view = std::exchange(other.m_source_view, nullptr);
    m_owned_view = std::move(other.m_owned_view);
    return *this;
}

Query::~Query() noexcept = default;

void Query::attach_table(Table* table)
{
    // The descriptor of a detached table cannot be fetched.
    if (!table->is_attached())
        throw LogicError(LogicError::detached_accessor);
    m_table.reset(table);
    fetch_descriptor();
}

void Query::fetch_descriptor()
{
    m_descriptor = m_table->get_descriptor();
}

// Gives a table to a query that has none yet; a second call with a table in place fails the
// assertion. A null reference just leaves the query without a table and descriptor. Conditions
// added earlier are bound here through the root, except for a degenerate table, where init() binds
// them at search time.
void Query::set_table(TableRef table)
{
    TESSEL_ASSERT(!m_table);
    if (!table) {
        m_descriptor.reset();
        return;
    }
    attach_table(table.get());
    ParentNode* root = root_node();
    if (root && !m_table->is_degenerate())
        root->set_table(m_table);
}

// --- Hand-over ---

QueryHandoverPatch::QueryHandoverPatch() noexcept = default;
QueryHandoverPatch::~QueryHandoverPatch() noexcept = default;
QueryHandoverPatch::QueryHandoverPatch(QueryHandoverPatch&&) noexcept = default;
QueryHandoverPatch& QueryHandoverPatch::operator=(QueryHandoverPatch&&) noexcept = default;

// The exported query owns the export of a restricting view, whether or not
// the source owned its view.
Query::Query(const Query& source, QueryHandoverPatch& patch, PayloadMode mode)
{
    // The exported query gets no table of its own: m_table stays null, and the reference travels
    // in the patch until apply_patch calls set_table. Until then the query can't be searched.
    _impl::export_table_for_handover(source.m_table.get(), patch.m_table_patch);
    if (source.m_source_view) {
        m_owned_view = source.m_source_view->export_for_handover(patch.m_table_view_data, mode);
        m_source_view = m_owned_view.get();
        m_restricting_view = view_rows(m_source_view);
    }
    _impl::export_link_list_for_handover(source.m_source_link_view.get(), patch.m_link_list_patch);
    // Cloning with the patch's node data lets each node put there what it can't carry across
    // itself. The groups are cloned in order from first to last, which apply_patch has to mirror.
    m_groups = clone_groups(source.m_groups, &patch.m_node_data);
}

// A restricting view gives its rows to the exported query's view.
Query::Query(Query& source, QueryHandoverPatch& patch, PayloadMode mode)
{
    _impl::export_table_for_handover(source.m_table.get(), patch.m_table_patch);
    if (source.m_source_view) {
        // Only the view is moved out of the source. The conditions are still cloned below, so the
        // source keeps its own tree.
        m_owned_view = source.m_source_view->move_for_handover(patch.m_table_view_data);
        m_source_view = m_owned_view.get();
        m_restricting_view = view_rows(m_source_view);
    }
    _impl::export_link_list_for_handover(source.m_source_link_view.get(), patch.m_link_list_patch);
    m_groups = clone_groups(source.m_groups, &patch.m_node_data);
    (void)mode;
}

// Joins an exported query with its patch inside the target group. It runs once per patch: the
// parts are consumed on the way, and the last assertion checks that no node data is left over.
void Query::apply_patch(QueryHandoverPatch& patch, Group& group)
{
    // View data in the patch implies an owned view, since the hand-over constructors create both
    // together.
    if (patch.m_table_view_data) {
        TESSEL_ASSERT(m_owned_view);
        m_owned_view->apply_handover_patch(*patch.m_table_view_data, group);
        patch.m_table_view_data.reset();
    }
    m_source_link_view = _impl::import_link_list_from_handover(patch.m_link_list_patch, group);
    // The export left m_restricting_view null for a query over a link list, because the list
    // exists only after this import. A table view, when there is one, was already made the
    // restriction by the constructor and keeps its place.
    if (!m_source_view)
        m_restricting_view = m_source_link_view.get();
    // The groups are visited last to first, the reverse of the order in which clone_groups filled
    // m_node_data. Walking them forwards would pair nodes with the wrong data where a query still
    // has several open groups.
    for (auto it = m_groups.rbegin(); it != m_groups.rend(); ++it) {
        if (it->m_root)
            it->m_root->apply_handover_patch(patch.m_node_data, group);
    }
    // The table comes last, after the nodes have taken their patches, because set_table also binds
    // the root to it.
    if (patch.m_table_patch)
        set_table(_impl::import_table_from_handover(patch.m_table_patch, group));
    TESSEL_ASSERT(patch.m_node_data.empty());
}

// --- Builders ---

DataType Query::column_type_for_builder(size_t column_ndx, bool& nullable) const
{
    // A builder reads the column's type through the descriptor, which only an
    // attached table has.
    if (!m_table || !m_table->is_attached())
        throw LogicError(LogicError::detached_accessor);
    // A column index out of range is an assertion failure, not an exception, so a caller that
    // wants to refuse one politely has to test it first, as compare_columns does.
    TESSEL_ASSERT(m_descriptor->is_attached());
    TESSEL_ASSERT_3(column_ndx, <, m_descriptor->get_column_count());
    nullable = m_descriptor->is_nullable(column_ndx);
    return m_descriptor->get_column_type(column_ndx);
}

namespace {

// Booleans and old date-times are searched through the same integer nodes as integers, so the
// integer builders accept all three types.
bool is_integer_type(DataType type) noexcept
{
    return type == type_Int || type == type_Bool || type == type_OldDateTime;
}

} // namespace

template <class Cond>
Query& Query::add_integer_condition(size_t column_ndx, int64_t value)
{
    bool nullable;
    DataType type = column_type_for_builder(column_ndx, nullable);
    if (!is_integer_type(type))
        throw LogicError(LogicError::data_type_mismatch);
    // A nullable column is stored in another column class, so the node type must follow the column
    // and not the needle. The needle is wrapped in an Optional there, to be comparable with values
    // that may be null.
    if (nullable)
        return add_node(std::make_unique<IntegerNode<IntNullColumn, Cond>>(util::Optional<int64_t>(value), column_ndx));
    return add_node(std::make_unique<IntegerNode<IntegerColumn, Cond>>(value, column_ndx));
}

// Stands in for a comparison that holds for every value except null. The caller's bound is passed
// along only because the node takes a needle.
Query& Query::add_bound_condition(size_t column_ndx, int64_t bound)
{
    return add_integer_condition<NonNull>(column_ndx, bound);
}

Query& Query::equal(size_t column_ndx, int64_t value)
{
    return add_integer_condition<Equal>(column_ndx, value);
}

// Without this overload a plain int argument would be ambiguous, as it converts equally well to
// int64_t, bool, float and double.
Query& Query::equal(size_t column_ndx, int value)
{
    return add_integer_condition<Equal>(column_ndx, int64_t(value));
}

Query& Query::equal(size_t column_ndx, bool value)
{
    return add_integer_condition<Equal>(column_ndx, value ? 1 : 0);
}

Query& Query::not_equal(size_t column_ndx, int64_t value)
{
    return add_integer_condition<NotEqual>(column_ndx, value);
}

Query& Query::not_equal(size_t column_ndx, int value)
{
    return add_integer_condition<NotEqual>(column_ndx, int64_t(value));
}

Query& Query::greater(size_t column_ndx, int64_t value)
{
    return add_integer_condition<Greater>(column_ndx, value);
}

Query& Query::greater_equal(size_t column_ndx, int64_t value)
{
    // Every non-null value is at least the smallest one: no Greater needle can
    // say so.
    if (value == std::numeric_limits<int64_t>::min())
        return add_bound_condition(column_ndx, value);
    // Expressed as a strict comparison with the neighbouring integer: "at least 5" becomes
    // "greater than 4". The smallest value was handled above because subtracting one from it would
    // overflow.
    return add_integer_condition<Greater>(column_ndx, value - 1);
}

Query& Query::less_equal(size_t column_ndx, int64_t value)
{
    // The mirror image of greater_equal: "at most 5" becomes "less than 6", and the largest value,
    // which has no successor, turns into the non-null test.
    if (value == std::numeric_limits<int64_t>::max())
        return add_bound_condition(column_ndx, value);
    return add_integer_condition<Less>(column_ndx, value + 1);
}

Query& Query::less(size_t column_ndx, int64_t value)
{
    return add_integer_condition<Less>(column_ndx, value);
}

Query& Query::equal(size_t column_ndx, null)
{
    return add_null_condition(column_ndx);
}

// Null has a different needle per column type: an empty Optional for integers, the special null
// value of null_float for float and double, and a default-constructed Timestamp, StringData or
// BinaryData for the rest.
Query& Query::add_null_condition(size_t column_ndx)
{
    bool nullable;
    DataType type = column_type_for_builder(column_ndx, nullable);
    switch (type) {
        case type_Int:
        case type_Bool:
        case type_OldDateTime:
            // A plain integer column has no way to hold null, so the request leaves the switch and
            // ends in the type mismatch below. The other column types are not asked whether they
            // are nullable.
            if (!nullable)
                break;
            return add_node(std::make_unique<IntegerNode<IntNullColumn, Equal>>(util::none, column_ndx));
        case type_Float:
            return add_node(std::make_unique<FloatDoubleNode<Column<float>, Equal>>(null_float<float>(), column_ndx));
        case type_Double:
            return add_node(
                std::make_unique<FloatDoubleNode<Column<double>, Equal>>(null_float<double>(), column_ndx));
        case type_Timestamp:
            return add_node(std::make_unique<TimestampNode<Equal>>(Timestamp(), column_ndx));
        case type_String:
            return add_node(std::make_unique<StringNode<Equal>>(StringData(), column_ndx));
        case type_Binary:
            return add_node(std::make_unique<BinaryNode<Equal>>(BinaryData(), column_ndx));
        default:
            break;
    }
    throw LogicError(LogicError::data_type_mismatch);
}

namespace {

// The column type a needle type may be compared with.
template <class T>
constexpr DataType column_type_of() noexcept
{
    // Any type not named here falls through to binary, so a new needle type needs its own branch
    // both here and in make_condition_node; otherwise it would pass the check against a binary
    // column.
    if constexpr (std::is_same_v<T, float>)
        return type_Float;
    else if constexpr (std::is_same_v<T, double>)
        return type_Double;
    else if constexpr (std::is_same_v<T, Timestamp>)
        return type_Timestamp;
    else if constexpr (std::is_same_v<T, StringData>)
        return type_String;
    else
        return type_Binary;
}

// The branches must pair each needle type with the same column type as column_type_of, since
// add_condition checks the column against that function and then builds the node from this one.
template <class Cond, class T>
std::unique_ptr<ParentNode> make_condition_node(T value, size_t column_ndx)
{
    if constexpr (std::is_same_v<T, float>)
        return std::make_unique<FloatDoubleNode<Column<float>, Cond>>(value, column_ndx);
    else if constexpr (std::is_same_v<T, double>)
        return std::make_unique<FloatDoubleNode<Column<double>, Cond>>(value, column_ndx);
    else if constexpr (std::is_same_v<T, Timestamp>)
        return std::make_unique<TimestampNode<Cond>>(value, column_ndx);
    else if constexpr (std::is_same_v<T, StringData>)
        return std::make_unique<StringNode<Cond>>(value, column_ndx);
    else
        return std::make_unique<BinaryNode<Cond>>(value, column_ndx);
}

} // namespace

template <class Cond, class T>
Query& Query::add_condition(size_t column_ndx, T value)
{
    bool nullable;
    DataType type = column_type_for_builder(column_ndx, nullable);
    // The match is exact and nothing is converted: a float needle on a double column is refused,
    // as is a string needle on a binary column.
    if (type != column_type_of<T>())
        throw LogicError(LogicError::data_type_mismatch);
    return add_node(make_condition_node<Cond>(value, column_ndx));
}

// Unlike the integer builders, these use the GreaterEqual and LessEqual conditions directly,
// because stepping to the neighbouring whole number would not give the same rows for fractional
// values or timestamps.
#define TESSEL_ORDERED_BUILDERS(T)                                                                                 \
    Query& Query::equal(size_t column_ndx, T value)                                                                \
    {                                                                                                              \
        return add_condition<Equal>(column_ndx, value);                                                            \
    }                                                                                                              \
    Query& Query::not_equal(size_t column_ndx, T value)                                                            \
    {                                                                                                              \
        return add_condition<NotEqual>(column_ndx, value);                                                         \
    }                                                                                                              \
    Query& Query::greater(size_t column_ndx, T value)                                                              \
    {                                                                                                              \
        return add_condition<Greater>(column_ndx, value);                                                          \
    }                                                                                                              \
    Query& Query::greater_equal(size_t column_ndx, T value)                                                        \
    {                                                                                                              \
        return add_condition<GreaterEqual>(column_ndx, value);                                                     \
    }                                                                                                              \
    Query& Query::less_equal(size_t column_ndx, T value)                                                           \
    {                                                                                                              \
        return add_condition<LessEqual>(column_ndx, value);                                                        \
    }                                                                                                              \
    Query& Query::less(size_t column_ndx, T value)                                                                 \
    {                                                                                                              \
        return add_condition<Less>(column_ndx, value);                                                             \
    }

TESSEL_ORDERED_BUILDERS(float)
TESSEL_ORDERED_BUILDERS(double)
TESSEL_ORDERED_BUILDERS(Timestamp)

#undef TESSEL_ORDERED_BUILDERS

#define TESSEL_BYTES_BUILDER(name, T, Cond, CondIns)                                                               \
    Query& Query::name(size_t column_ndx, T value, bool case_sensitive)                                           \
    {                                                                                                              \
        if (case_sensitive)                                                                                        \
            return add_condition<Cond>(column_ndx, value);                                                         \
        return add_condition<CondIns>(column_ndx, value);                                                          \
    }
#define TESSEL_BYTES_BUILDERS(T)                                                                                   \
    TESSEL_BYTES_BUILDER(equal, T, Equal, EqualIns)                                                                \
    TESSEL_BYTES_BUILDER(not_equal, T, NotEqual, NotEqualIns)                                                      \
    TESSEL_BYTES_BUILDER(begins_with, T, BeginsWith, BeginsWithIns)                                                \
    TESSEL_BYTES_BUILDER(ends_with, T, EndsWith, EndsWithIns)                                                      \
    TESSEL_BYTES_BUILDER(contains, T, Contains, ContainsIns)                                                       \
    TESSEL_BYTES_BUILDER(like, T, Like, LikeIns)

TESSEL_BYTES_BUILDERS(StringData)
TESSEL_BYTES_BUILDERS(BinaryData)

#undef TESSEL_BYTES_BUILDERS
#undef TESSEL_BYTES_BUILDER

template <class ColType, class Cond>
Query& Query::compare_columns(size_t column_ndx_1, size_t column_ndx_2)
{
    if (!m_table || !m_table->is_attached())
        throw LogicError(LogicError::detached_accessor);
    // The node reads both columns as plain leaves of T: any other column,
    // or a nullable one, would be read as the wrong leaf.
    auto suits = [&](size_t ndx) {
        // Tested ahead of column_type_for_builder, which would assert on a bad index; this way it
        // ends in the same data_type_mismatch exception as an unsuitable column.
        if (ndx >= m_descriptor->get_column_count())
            return false;
        bool nullable;
        DataType type = column_type_for_builder(ndx, nullable);
        if (nullable)
            return false;
        if constexpr (std::is_same_v<ColType, Column<float>>)
            return type == type_Float;
        else if constexpr (std::is_same_v<ColType, Column<double>>)
            return type == type_Double;
        else
            return is_integer_type(type);
    };
    if (!suits(column_ndx_1) || !suits(column_ndx_2))
        throw LogicError(LogicError::data_type_mismatch);
    return add_node(std::make_unique<TwoColumnsNode<ColType, Cond>>(column_ndx_1, column_ndx_2));
}

// The template's body is in this source file, so every combination that other files may link to is
// instantiated explicitly: three column types by six conditions.
#define TESSEL_COMPARE_COLUMNS(ColType)                                                                            \
    template Query& Query::compare_columns<ColType, Equal>(size_t, size_t);                                       \
    template Query& Query::compare_columns<ColType, NotEqual>(size_t, size_t);                                    \
    template Query& Query::compare_columns<ColType, Less>(size_t, size_t);                                        \
    template Query& Query::compare_columns<ColType, LessEqual>(size_t, size_t);                                   \
    template Query& Query::compare_columns<ColType, Greater>(size_t, size_t);                                     \
    template Query& Query::compare_columns<ColType, GreaterEqual>(size_t, size_t);

TESSEL_COMPARE_COLUMNS(Column<int64_t>)
TESSEL_COMPARE_COLUMNS(Column<float>)
TESSEL_COMPARE_COLUMNS(Column<double>)

#undef TESSEL_COMPARE_COLUMNS

Query& Query::links_to(size_t column_ndx, const Row& target_row)
{
    return add_node(std::make_unique<LinksToNode>(column_ndx, std::vector<Row>{target_row}));
}

Query& Query::expression(std::unique_ptr<Expression> expr)
{
    return add_node(std::make_unique<ExpressionNode>(std::move(expr)));
}

// The single way into the tree. In the default state, nodes of a group are chained as children of
// its root and must all match. After Or() they go to the newest alternative instead. For A, Or, B,
// C the root becomes an OrNode holding A; B opens the second alternative and C joins B, which
// reads "A or (B and C)". The node must not be null.
Query& Query::add_node(std::unique_ptr<ParentNode> node)
{
    TESSEL_ASSERT(node);
    // Conditions may be collected before there is a table; set_table binds them later. With a
    // table present, a detached one is refused before the tree is touched.
    if (m_table) {
        if (!m_table->is_attached())
            throw LogicError(LogicError::detached_accessor);
        if (!m_table->is_degenerate())
            node->set_table(m_table);
    }
    QueryGroup& current = m_groups.back();
    switch (current.m_state) {
        case QueryGroup::State::Default:
            if (!current.m_root)
                current.m_root = std::move(node);
            else
                current.m_root->add_child(std::move(node));
            break;
        case QueryGroup::State::NewAlternative:
        case QueryGroup::State::InAlternative: {
            auto* alternatives = dynamic_cast<OrNode*>(current.m_root.get());
            if (!alternatives || (current.m_state == QueryGroup::State::InAlternative &&
                                  alternatives->m_alternatives.empty())) {
                // A negation closed the group the alternative was opened in
                // and put its node in this one: what this group holds is the
                // alternative before the new one.
                auto wrapper = std::make_unique<OrNode>(std::move(current.m_root));
                alternatives = wrapper.get();
                current.m_root = std::move(wrapper);
                current.m_state = QueryGroup::State::NewAlternative;
            }
            if (current.m_state == QueryGroup::State::NewAlternative) {
                alternatives->add_alternative(std::move(node));
                current.m_state = QueryGroup::State::InAlternative;
            }
            else {
                alternatives->m_alternatives.back()->add_child(std::move(node));
            }
            break;
        }
    }
    // A group opened by Not() takes just one condition, so adding it also closes the group. The
    // reference to the current group may dangle after this call.
    handle_pending_not();
    return *this;
}

// --- Groups ---

Query& Query::group()
{
    m_groups.emplace_back();
    return *this;
}

// Opens a group that closes itself: the next condition, or the next complete group, becomes its
// content and handle_pending_not wraps it. No end_group call belongs to it.
Query& Query::Not()
{
    m_groups.emplace_back();
    m_groups.back().m_pending_not = true;
    return *this;
}

Query& Query::Or()
{
    QueryGroup& current = m_groups.back();
    // A second Or in a row opens no second empty alternative.
    if (current.m_state == QueryGroup::State::NewAlternative)
        return *this;
    if (current.m_state != QueryGroup::State::InAlternative) {
        // Refused before the root is taken out, so a detached table loses no
        // condition.
        if (m_table && !m_table->is_attached())
            throw LogicError(LogicError::detached_accessor);
        // Taking the root out leaves it null, so add_node, still in the default state, stores the
        // OrNode as the new root and everything the group held becomes the first alternative.
        add_node(std::make_unique<OrNode>(std::move(current.m_root)));
    }
    // The innermost group is looked up again, because add_node may have completed a pending
    // negation and removed the group that the reference above pointed to.
    m_groups.back().m_state = QueryGroup::State::NewAlternative;
    return *this;
}

Query& Query::end_group()
{
    if (m_groups.size() < 2) {
        // The imbalance is recorded and the builder chain goes on; validate() reports it before
        // looking at the conditions.
        m_error = "Unbalanced group";
        return *this;
    }
    // The root is taken out before the group is popped, and only then added, so that add_node
    // places it in the enclosing group under that group's own Or and Not state.
    std::unique_ptr<ParentNode> root = std::move(m_groups.back().m_root);
    m_groups.pop_back();
    if (root)
        add_node(std::move(root));
    // Matters for an empty group: it adds no node, so add_node never got to complete a Not that
    // was waiting around it.
    handle_pending_not();
    return *this;
}

// Wraps the finished content of a Not() group and closes it. Nested negations unwind by recursion:
// for Not, Not, A the inner group yields not-A, end_group adds that to the outer Not group, and
// add_node there calls this method again, giving not-not-A in the group below.
void Query::handle_pending_not()
{
    if (m_groups.size() < 2 || !m_groups.back().m_pending_not)
        return;
    QueryGroup& current = m_groups.back();
    auto negation = std::make_unique<NotNode>(std::move(current.m_root));
    // Cleared before add_node runs, since add_node ends by calling this method again and would
    // otherwise wrap the negation without end.
    current.m_pending_not = false;
    add_node(std::move(negation));
    end_group();
}

Query& Query::and_query(Query&& other)
{
    TESSEL_ASSERT(other.m_groups.size());
    // The conditions are moved, not copied, and only those of the other query's outermost group
    // are taken. Without conditions there, this query stays as it was.
    std::unique_ptr<ParentNode> root = std::move(other.m_groups[0].m_root);
    if (!root)
        return *this;
    add_node(std::move(root));
    if (other.m_source_link_view) {
        // The combined query can refer to one link list only, so both sides must name the same one
        // if both have one.
        TESSEL_ASSERT(!m_source_link_view || m_source_link_view == other.m_source_link_view);
        m_source_link_view = other.m_source_link_view;
    }
    return *this;
}

// --- Searching ---

void Query::init()
{
    TESSEL_ASSERT(m_table);
    TESSEL_ASSERT(m_groups.size());
    if (ParentNode* root = root_node()) {
        // Conditions added while the table had no column storage were left
        // unbound.
        root->set_table(m_table);
        root->init();
        root->gather_children();
    }
}

void Query::check_searchable() const
{
    // A query that never had a table has nothing to search, like one whose
    // table went.
    if (!m_table || !m_table->is_attached())
        throw LogicError(LogicError::detached_accessor);
}

size_t Query::view_size() const noexcept
{
    return m_restricting_view->size();
}

// Reads one entry of the restricting view. An entry at or past a real bound is refused there; a
// result of npos means a detached entry, which each caller skips.
size_t Query::view_row(size_t position, size_t bound) const
{
    size_t row = size_t(m_restricting_view->m_row_indexes.get(position));
    // A view's bound is npos, which its detached entries are too.
    if (TESSEL_UNLIKELY(row >= bound) && bound != npos)
        m_restricting_view->refuse_row_past_bound();
    return row;
}

size_t Query::find(size_t begin)
{
    SearchTimer timer(*this, 0);
    size_t row = find_row(begin);
    // Damage is reported after the search but before the result is handed out, so a row number
    // derived from damaged data is not returned without the check.
    report_damage_met();
    return row;
}

void Query::report_damage_met() const
{
    m_table->get_alloc().report_damage_met();
}

// In a restricted query "first" means first in the view's order, not the lowest row: with view
// rows 7, 3, 5 and begin 4 the candidate tried first is 7. Begin may equal the table size, which
// finds nothing.
size_t Query::find_row(size_t begin)
{
    check_searchable();
    if (m_table->is_degenerate())
        return npos;
    size_t num_rows = m_table->size();
    TESSEL_ASSERT_3(begin, <=, num_rows);
    init();
    ParentNode* root = root_node();
    if (m_restricting_view) {
        size_t size = view_size();
        size_t bound = m_restricting_view->row_bound();
        for (size_t position = 0; position < size; ++position) {
            size_t r = view_row(position, bound);
            if (r == npos || r < begin)
                continue;
            // A one-row range turns find_first into a yes-or-no test of that row.
            if (!root || root->find_first(r, r + 1) != npos)
                return r;
        }
        return npos;
    }
    if (root) {
        size_t r = root->find_first(begin, num_rows);
        // An answer equal to the end of the range also means no match and is turned into npos for
        // the caller.
        return r == num_rows ? npos : r;
    }
    return begin < num_rows ? begin : npos;
}

void Query::find_all(TableViewBase& view, size_t start, size_t end, size_t limit)
{
    static_cast<RowIndexes&>(view).forget_row_positions();
    find_all_rows(static_cast<RowIndexes&>(view).m_row_indexes, start, end, limit);
}

TableView Query::find_all(size_t start, size_t end, size_t limit)
{
    SearchTimer timer(*this, 1);
    check_searchable();
    TableView view(*m_table, *this, start, end, limit);
    find_all(view, start, end, limit);
    report_damage_met();
    return view;
}

TableView Query::find_all(const ViewDescriptorChain& ordering)
{
    SearchTimer timer(*this, 1);
    check_searchable();
    // Starts out false for an empty chain, which the condition below accepts separately. With
    // limits alone the order of rows doesn't matter, so the smallest one can stop the search
    // early: limits 10, 3 and 7 search for 3 rows.
    bool only_limits = !ordering.is_empty();
    for (size_t i = 0; i < ordering.size(); ++i)
        only_limits = only_limits && ordering.get_kind_at(i) == kind_Limit;
    if (ordering.is_empty() || only_limits) {
        size_t min_limit = npos;
        for (size_t i = 0; i < ordering.size(); ++i) {
            auto* limit = dynamic_cast<const LimitDescriptor*>(ordering[i]);
            TESSEL_ASSERT(limit);
            min_limit = std::min(min_limit, limit->get_limit());
        }
        TableView view(*m_table, *this, 0, npos, min_limit);
        find_all(view, 0, npos, min_limit);
        report_damage_met();
        return view;
    }
    // No limit is given to the search here, as the rows that come first after sorting, or that
    // survive a distinct, may lie anywhere in the table.
    TableView view(*m_table, *this, 0, npos, npos);
    view.apply_descriptors(ordering);
    report_damage_met();
    return view;
}

size_t Query::count(const ViewDescriptorChain& ordering)
{
    SearchTimer timer(*this, 2);
    util::Optional<size_t> min_limit = ordering.get_min_limit();
    // Answered before the table is checked, so a limit of zero gives 0 even where a search would
    // be refused.
    if (min_limit && *min_limit == 0)
        return 0;
    check_searchable();
    if (m_table->is_degenerate())
        return 0;
    size_t count;
    // Only a distinct needs the rows themselves. Sorting doesn't change how many there are, so
    // every other chain is counted directly, capped by its smallest limit.
    if (ordering.will_apply_distinct()) {
        TableView view(*m_table, *this, 0, m_table->size(), npos);
        view.apply_descriptors(ordering);
        count = view.size();
    }
    else {
        count = do_count(0, m_table->size(), min_limit ? *min_limit : npos);
    }
    report_damage_met();
    return count;
}

void Query::find_all_rows(IntegerColumn& rows, size_t start, size_t end, size_t limit)
{
    if (limit == 0)
        return;
    check_searchable();
    if (m_table->is_degenerate())
        return;
    size_t num_rows = m_table->size();
    TESSEL_ASSERT_3(start, <=, num_rows);
    init();
    if (end == npos)
        end = num_rows;
    ParentNode* root = root_node();
    if (m_restricting_view) {
        size_t size = view_size();
        size_t bound = m_restricting_view->row_bound();
        for (size_t position = 0; position < size; ++position) {
            // Rows already in the list count towards the limit, so the size is tested before each
            // candidate.
            if (rows.size() >= limit)
                return;
            size_t r = view_row(position, bound);
            if (r == npos || r < start || r >= end)
                continue;
            if (!root || root->find_first(r, r + 1) != npos)
                rows.add(int64_t(r));
        }
        return;
    }
    if (root) {
        // Matches gather in a small buffer that goes to the column a leaf
        // at a time: appending them one by one would find the last leaf of
        // the list again for every row.
        struct Buffered final : MatchCollector {
            IntegerColumn& rows;
            int64_t buffer[1024];
            size_t used = 0;
            explicit Buffered(IntegerColumn& r)
                : rows(r)
            {
            }
            void add(int64_t row) override
            {
                buffer[used++] = row;
                if (used == std::size(buffer))
                    flush();
            }
            void flush()
            {
                rows.append(buffer, used);
                used = 0;
            }
        } collector(rows);
        QueryState<long long> state;
        // The collector travels as an integer in the state. It is converted to its base class
        // first, because code outside this function can only turn the number back into a
        // MatchCollector, not into the local type.
        state.m_state = int64_t(reinterpret_cast<intptr_t>(static_cast<MatchCollector*>(&collector)));
        state.m_match_count = 0;
        state.m_limit = limit;
        state.m_minmax_index = npos;
        aggregate_internal(action_CollectAll, type_Int, false, root, &state, start, end, nullptr);
        // Writes what is left in the buffer: 2500 matches make two full flushes of 1024 during the
        // search and 452 rows here. Without it the tail would be lost.
        collector.flush();
        return;
    }
    size_t have = rows.size();
    if (have >= limit)
        return;
    // With no condition every row in the range matches, so the numbers are generated without
    // reading the table. A list that already holds 3 rows under a limit of 5 gets at most 2 more.
    size_t count = std::min(end - start, limit - have);
    int64_t chunk[1024];
    for (size_t done = 0; done < count;) {
        size_t n = std::min(count - done, std::size(chunk));
        for (size_t i = 0; i < n; ++i)
            chunk[i] = int64_t(start + done + i);
        rows.append(chunk, n);
        done += n;
    }
}

size_t Query::do_count(size_t start, size_t end, size_t limit)
{
    if (limit == 0)
        return 0;
    check_searchable();
    if (m_table->is_degenerate())
        return 0;
    if (end == npos)
        end = m_table->size();
    ParentNode* root = root_node();
    if (m_restricting_view) {
        if (root)
            init();
        size_t count = 0;
        size_t size = view_size();
        size_t bound = m_restricting_view->row_bound();
        for (size_t position = 0; position < size && count < limit; ++position) {
            size_t r = view_row(position, bound);
            if (r == npos || r < start || r >= end)
                continue;
            if (!root || root->find_first(r, r + 1) != npos)
                ++count;
        }
        return count;
    }
    // Nothing has to be evaluated without conditions: rows 10 to 50 under a limit of 25 count as
    // 25, and an empty or reversed range as 0.
    if (!root)
        return start >= end ? 0 : std::min(limit, end - start);
    init();
    QueryState<long long> state;
    state.m_state = 0;
    state.m_match_count = 0;
    state.m_limit = limit;
    state.m_minmax_index = npos;
    aggregate_internal(action_Count, type_Int, false, root, &state, start, end, nullptr);
    // For a count, the running result is kept in m_state, which is why it starts at zero above.
    return size_t(state.m_state);
}

size_t Query::count(size_t start, size_t end, size_t limit)
{
    SearchTimer timer(*this, 2);
    size_t count = do_count(start, end, limit);
    // A limit of zero makes do_count return before it checks the table, so there may be none to
    // report on.
    if (m_table)
        report_damage_met();
    return count;
}

// Runs all conditions of the root together over [start, end). In each round the node with the
// lowest cost leads through a window of rows, then others probe short stretches, so the leader can
// change as the data does. Each call continues from the row the previous one returned, and a
// return of npos ends the whole search. The tree must have gone through init() first.
void Query::aggregate_internal(Action action, DataType column_type, bool nullable, ParentNode* root,
                               QueryStateBase* state, size_t start, size_t end, SequentialGetterBase* source_column)
{
    if (end == npos)
        end = m_table->size();
    const size_t num_nodes = root->num_children();
    auto nodes = [root](size_t i) {
        return root->child(i);
    };
    // Every node is prepared, not just the first leader, because any of them may lead a later
    // round or probe.
    for (size_t i = 0; i < num_nodes; ++i)
        nodes(i)->aggregate_local_prepare(action, column_type, nullable);
    while (start < end) {
        size_t best = 0;
        double best_cost = nodes(0)->cost();
        for (size_t i = 1; i < num_nodes; ++i) {
            double cost = nodes(i)->cost();
            // The comparison is strict, so the earlier node wins when costs are equal.
            if (cost < best_cost) {
                best = i;
                best_cost = cost;
            }
        }
        ParentNode* leader = nodes(best);
        // The leader normally gets 1000 rows: from 500 with end 5000 it runs to 1500, and from
        // 4500 it is cut to 5000. A node whose m_dT is zero is given the whole remainder at once.
        size_t window_end = (start + 1000 > end || leader->m_dT == 0.0) ? end : start + 1000;
        start = leader->aggregate_local(state, start, window_end, 64, source_column);
        if (start == npos)
            return;
        // The others probe a short stretch to keep their statistics current.
        for (size_t i = 0; i < num_nodes && start < end; ++i) {
            if (i == best)
                continue;
            ParentNode* node = nodes(i);
            // A node is probed only while its m_dT is below its total cost; otherwise this round
            // leaves its figures as they are.
            if (!(node->m_dT < node->cost()))
                continue;
            size_t probe_end = (start + 512 > end || node->m_dT == 0.0) ? end : start + 512;
            start = node->aggregate_local(state, start, probe_end, 4, source_column);
            if (start == npos)
                return;
        }
    }
}

bool Query::source_is_gone() const noexcept
{
    if (!m_table || !m_restricting_view)
        return false;
    // The restriction is either a link list or a table view, as only those are ever stored in it,
    // and that is what makes the static_cast below valid once the list is ruled out. A new kind of
    // restriction would need its own branch here.
    if (auto* list = dynamic_cast<const LinkView*>(m_restricting_view))
        return !list->is_attached();
    return static_cast<const TableViewBase*>(m_restricting_view)->source_is_gone();
}

// The version comes from the restriction when there is one, after bringing it up to date, and
// otherwise from the table's content. Without either there is no version to compare.
std::optional<uint64_t> Query::sync_view_if_needed() const
{
    if (m_restricting_view)
        return m_restricting_view->sync_if_needed();
    if (m_table)
        return m_table->get_content_version();
    return std::nullopt;
}

// --- Checking and describing ---

std::string Query::validate()
{
    // An empty string means no error. Past this point a recorded building error takes precedence
    // over what the nodes report, and a query without conditions counts as a syntax error although
    // the searches accept it.
    if (m_groups.empty())
        return std::string();
    if (!m_error.empty())
        return m_error;
    ParentNode* root = root_node();
    if (!root)
        return "Syntax error";
    return root->validate();
}

std::string Query::get_description(util::serializer::DescriptionContext& state)
{
    TESSEL_ASSERT(m_groups.size());
    ParentNode* root = root_node();
    // Decided before the restriction is looked at, so only a query with conditions can be refused
    // for having a view.
    if (!root)
        return "TRUEPREDICATE";
    if (m_restricting_view)
        throw SerialisationError("Serialisation of a query constrianed by a view is not currently supported");
    return root->describe_expression(state);
}

std::string Query::get_description()
{
    util::serializer::DescriptionContext state;
    return get_description(state);
}

} // namespace tessel
