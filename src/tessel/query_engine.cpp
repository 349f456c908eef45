/*
 * Runs chains of query conditions over the rows of a table. One node proposes candidate rows, the
 * other nodes of its chain confirm them, and an action counts, collects or aggregates the rows
 * that remain. A chain is bound with set_table, prepared with init and gathered with
 * gather_children; aggregate_local_prepare then picks the action before aggregate_local runs.
 * Integer nodes search leaf by leaf, while the nodes for alternatives and negation run whole
 * chains of their own and remember earlier answers. Cloning for a handover records patches that
 * are later applied in the opposite order.
 */
#include <tessel/query_engine.hpp>

#include <algorithm>
#include <iterator>
#include <limits>

#include <tessel/array_basic.hpp>
#include <tessel/array_find_tpl.hpp>
#include <tessel/column_basic.hpp>
#include <tessel/column_linkbase.hpp>
#include <tessel/column_linklist.hpp>
#include <tessel/exceptions.hpp>
#include <tessel/link_view.hpp>
#include <tessel/table.hpp>
#include <tessel/util/assert.hpp>

namespace tessel {

// --- The framework ---

namespace {

// A chain of conditions may be as long as the query text allows. Every
// operation over a chain is therefore a loop run by the node it is called on,
// never a recursion through m_next: the loop calls the operation of each
// later node "alone", and such a call leaves the rest of the chain to the
// loop. Each operation has its own slot naming the node called alone; the
// slot is saved and restored around each call, so a node's operation may
// start walks of other chains (alternatives, a negated chain) inside it.
thread_local const ParentNode* t_cloned_alone = nullptr;
// The slots are thread-local, so walks running on different threads do not see each other's marks.
thread_local const ParentNode* t_initialised_alone = nullptr;
thread_local const ParentNode* t_validated_alone = nullptr;
thread_local const ParentNode* t_patched_alone = nullptr;

// True when this call is the loop's call of `node` alone; the slot is then
// cleared for the calls `node` itself makes.
bool called_alone(const ParentNode*& slot, const ParentNode* node) noexcept
{
    // A match uses the mark up: a second question during the same call answers false and the node
    // would walk the chain as if it were the head. An operation therefore asks once and keeps the
    // answer if it needs it later.
    if (slot != node)
        return false;
    slot = nullptr;
    return true;
}

// Names `node` in the slot for one call.
class CallAlone {
public:
    CallAlone(const ParentNode*& slot, const ParentNode* node) noexcept
        : m_slot(slot)
        , m_saved(slot)
    {
        slot = node;
    }
    // Runs on exceptions too, for instance when a node's init throws because its column is gone,
    // so no stale mark is left for the next walk on this thread.
    ~CallAlone()
    {
        m_slot = m_saved;
    }
    CallAlone(const CallAlone&) = delete;
    CallAlone& operator=(const CallAlone&) = delete;

private:
    const ParentNode*& m_slot;
    const ParentNode* m_saved;
};

} // namespace

// Copies this node's share and, when called on the head, the chain behind it. For A-B-C the loop
// clones C, then B, and only afterwards does the derived constructor of A record its own patch.
// Patches are taken from the back, so A finds its own on top, then B, then C. A copy made for a
// handover has no table until set_table binds it.
ParentNode::ParentNode(const ParentNode& from, QueryNodeHandoverPatches* patches)
    : m_column_index(from.m_column_index)
    , m_dD(from.m_dD)
    , m_dT(from.m_dT)
    , m_probes(from.m_probes)
    , m_matches(from.m_matches)
    , m_table(patches ? TableRef() : from.m_table)
{
    if (called_alone(t_cloned_alone, &from) || !from.m_next)
        return;
    // The rest is cloned last node first: each node's handover records come
    // after those of the nodes behind it, as a node applies its own first.
    std::vector<const ParentNode*> rest;
    for (const ParentNode* node = from.m_next.get(); node; node = node->m_next.get())
        rest.push_back(node);
    std::unique_ptr<ParentNode> chain;
    for (auto it = rest.rbegin(); it != rest.rend(); ++it) {
        std::unique_ptr<ParentNode> copy;
        {
            CallAlone alone(t_cloned_alone, *it);
            copy = (*it)->clone(patches);
        }
        // The copy was made alone and has no successor yet, so linking it here rebuilds the chain
        // from its tail towards its head.
        copy->m_next = std::move(chain);
        chain = std::move(copy);
    }
    m_next = std::move(chain);
}

ParentNode::~ParentNode() noexcept
{
    // A long chain would otherwise be destroyed by one recursion per node.
    std::unique_ptr<ParentNode> next = std::move(m_next);
    // The successor is detached before the old node is deleted, so each deleted node has an empty
    // m_next and its own destructor loop ends at once.
    while (next)
        next = std::move(next->m_next);
}

void ParentNode::init_base()
{
    // The mark is read first and kept, since asking for it clears it. The later nodes are
    // initialised from here, so in a derived init that begins with init_base they are ready before
    // the head's own remaining steps.
    bool alone = called_alone(t_initialised_alone, this);
    verify_column();
    if (!alone) {
        for (ParentNode* node = m_next.get(); node; node = node->m_next.get()) {
            CallAlone call(t_initialised_alone, node);
            node->init();
        }
    }
    // An action chosen earlier does not survive init, so aggregate_local_prepare has to come after
    // it.
    m_column_action = nullptr;
}

void ParentNode::init()
{
    init_base();
}

// Binding stops at the first node that already has this table, so the nodes behind such a node are
// taken to be bound as well, and a second call with the same table re-reads nothing. All the new
// nodes receive the table before the first table_changed runs.
void ParentNode::set_table(TableRef table)
{
    // The nodes up to the first already bound to the table are bound; their
    // accessors are re-read last node first.
    std::vector<ParentNode*> bound;
    for (ParentNode* node = this; node && node->m_table != table; node = node->m_next.get()) {
        node->m_table = table;
        bound.push_back(node);
    }
    for (auto it = bound.rbegin(); it != bound.rend(); ++it)
        (*it)->table_changed();
}

// Appends a non-null condition, which may itself be the head of a chain. The hint remembers the
// last node found, so adding many conditions one by one does not walk the chain from its head each
// time; the first loop catches up if the chain has grown behind the hint.
void ParentNode::add_child(std::unique_ptr<ParentNode> child)
{
    ParentNode* last = m_last_hint ? m_last_hint : this;
    while (last->m_next)
        last = last->m_next.get();
    last->m_next = std::move(child);
    last = last->m_next.get();
    while (last->m_next)
        last = last->m_next.get();
    m_last_hint = last;
}

// Builds the head's list of raw node pointers and gives each node a pointer to that list and its
// place in it, so any node of the chain can propose rows and reach the others. Run it again after
// the chain changes.
void ParentNode::gather_children()
{
    m_gathered.clear();
    for (ParentNode* node = this; node; node = node->m_next.get()) {
        node->m_chain = &m_gathered;
        node->m_chain_position = m_gathered.size();
        m_gathered.push_back(node);
    }
}

// Finds the first row that all nodes accept by asking them in turn, and needs gather_children
// first. With three nodes, suppose node 0 proposes 5, node 1 agrees and node 2 answers 7. Row 7
// becomes the proposal and two fresh agreements are needed; nodes 0 and 1 answer 7 and it is
// returned.
size_t ParentNode::find_first(size_t start, size_t end)
{
    if (start >= end)
        return npos;
    size_t num_nodes = num_children();
    TESSEL_ASSERT(num_nodes > 0);
    size_t r = find_first_local(start, end);
    if (num_nodes == 1)
        return r;
    size_t needed = num_nodes - 1;
    size_t proposer = 0;
    // A node that finds nothing answers npos, which is never below end, so the loop ends without a
    // separate test.
    while (r < end) {
        proposer = proposer + 1 == num_nodes ? 0 : proposer + 1;
        size_t r2 = child(proposer)->find_first_local(r, end);
        if (r2 == r) {
            if (needed == 1)
                return r;
            --needed;
        }
        else {
            needed = num_nodes - 1;
            r = r2;
        }
    }
    return npos;
}

namespace {

// Float and double values carry their null in the value itself, an optional integer is null when
// empty, and a plain integer has no null at all.
template <class T>
bool is_null_value(const T& v) noexcept
{
    if constexpr (std::is_floating_point_v<T>)
        return is_null_float(v);
    else if constexpr (std::is_same_v<T, int64_t>)
        return false;
    else
        return !v;
}

// An optional is dereferenced without a check, so null values must be filtered out with
// is_null_value first.
template <class T>
auto plain_value(const T& v) noexcept
{
    if constexpr (std::is_same_v<T, util::Optional<int64_t>>)
        return *v;
    else
        return v;
}

// The source value of a row, through the cursor's leaf cache: matches come
// in ascending row order, so most reads need no tree descent.
template <class ColType>
typename ColType::value_type source_value(SequentialGetterBase* source_column, size_t row)
{
    // The cast is unchecked: the getter must have been made for the same column type as the action
    // chosen from column_type and nullable.
    return static_cast<SequentialGetter<ColType>*>(source_column)->get_next(row);
}

// Records one match and returns whether the search goes on. What m_state holds depends on the
// action: the row for a first match, the running total for a count, the address of a
// MatchCollector for a collection; a callback leaves it alone.
template <Action action>
bool count_like_action(QueryStateBase* st, SequentialGetterBase*, size_t row)
{
    auto& state = static_cast<QueryState<long long>&>(*st);
    if constexpr (action == action_FirstMatch) {
        state.m_state = int64_t(row);
        ++state.m_match_count;
        // The first match ends the search whatever the limit is.
        return false;
    }
    else if constexpr (action == action_Count) {
        ++state.m_state;
        state.m_match_count = uint64_t(state.m_state);
    }
    else if constexpr (action == action_CollectAll) {
        ++state.m_match_count;
        reinterpret_cast<MatchCollector*>(intptr_t(state.m_state))->add(int64_t(row));
    }
    else {
        static_assert(action == action_Callback);
        ++state.m_match_count;
    }
    // The match is recorded before the test, so with a limit of 3 the third match is kept and then
    // stops the search.
    return state.m_match_count < state.m_limit;
}

// Sum, maximum and minimum over a source column. Integer sources aggregate in
// a 64-bit integer, float and double sums in double, float extremes in float.
template <Action action, class ColType>
bool value_action(QueryStateBase* st, SequentialGetterBase* source_column, size_t row)
{
    using T = typename ColType::value_type;
    using R = std::conditional_t<std::is_floating_point_v<T>,
                                 std::conditional_t<action == action_Sum, double, T>, long long>;
    // The caller must have created the state with the same R; a float sum passed with a float
    // state would be read as the wrong type.
    auto& state = static_cast<QueryState<R>&>(*st);
    constexpr bool nullable_int = std::is_same_v<T, util::Optional<int64_t>>;
    // A nullable integer source that is absent has no value to offer, so the row is neither
    // aggregated nor counted.
    if (nullable_int && !source_column)
        return state.m_match_count < state.m_limit;
    // For the other types an absent source column counts the match with the value zero.
    T v{};
    if constexpr (std::is_floating_point_v<T>)
        v = T(0);
    else if constexpr (!nullable_int)
        v = 0;
    if (source_column) {
        v = source_value<ColType>(source_column, row);
        // Nulls are skipped before the count is raised, so they do not use up the limit: 4, null,
        // 6 sums to 10 with a match count of 2.
        if (is_null_value(v))
            return state.m_match_count < state.m_limit;
    }
    auto value = plain_value(v);
    ++state.m_match_count;
    if constexpr (action == action_Sum) {
        state.m_state += value;
    }
    else if constexpr (action == action_Max) {
        // The strict comparison keeps the earliest row among equals: for 7, 9, 9 the index stays
        // at the first 9. The minimum below works the same way.
        if (state.m_state < value) {
            state.m_state = value;
            state.m_minmax_index = row;
        }
    }
    else {
        static_assert(action == action_Min);
        if (state.m_state > value) {
            state.m_state = value;
            state.m_minmax_index = row;
        }
    }
    return state.m_match_count < state.m_limit;
}

// Nullability selects another column type for integers alone, because float and double columns
// keep their nulls in the values. A type without arithmetic values fails the assertion.
template <Action action>
ParentNode::ColumnAction value_action_for(DataType column_type, bool nullable)
{
    switch (column_type) {
        case type_Int:
            return nullable ? &value_action<action, IntNullColumn> : &value_action<action, IntegerColumn>;
        case type_Float:
            return &value_action<action, Column<float>>;
        case type_Double:
            return &value_action<action, Column<double>>;
        default:
            break;
    }
    TESSEL_ASSERT(false);
    return nullptr;
}

} // namespace

// Picks the function that aggregate_local calls for each confirmed row, so the action and the
// column type are decided once and not per row. The counting actions read no source column and
// ignore column_type.
void ParentNode::aggregate_local_prepare(Action action, DataType column_type, bool nullable)
{
    switch (action) {
        case action_FirstMatch:
            m_column_action = &count_like_action<action_FirstMatch>;
            return;
        case action_Count:
            TESSEL_ASSERT(!nullable);
            m_column_action = &count_like_action<action_Count>;
            return;
        case action_CollectAll:
            TESSEL_ASSERT(!nullable);
            m_column_action = &count_like_action<action_CollectAll>;
            return;
        case action_Callback:
            m_column_action = &count_like_action<action_Callback>;
            return;
        case action_Sum:
            m_column_action = value_action_for<action_Sum>(column_type, nullable);
            return;
        case action_Max:
            m_column_action = value_action_for<action_Max>(column_type, nullable);
            return;
        case action_Min:
            m_column_action = value_action_for<action_Min>(column_type, nullable);
            return;
    }
    TESSEL_ASSERT(false);
}

// Writes up to cap rows in ascending order. Returning fewer than cap means that the range holds no
// more, and aggregate_local relies on this to detect the end, so an override has to keep that
// rule.
size_t ParentNode::find_matches_local(size_t start, size_t end, size_t* out, size_t cap)
{
    size_t n = 0;
    while (n < cap && start < end) {
        size_t row = find_first_local(start, end);
        if (row == npos)
            break;
        out[n++] = row;
        start = row + 1;
    }
    return n;
}

// Filters the candidates in place through the other nodes and returns how many remain. Child 0 is
// the proposer and is skipped. For rows 3, 8, 12, a node that rejects 8 leaves 3, 12, and the next
// node is probed for those two only. The write position never passes the read position, so no
// unread row is lost.
size_t ParentNode::confirm_rows(size_t* rows, size_t n)
{
    for (size_t c = 1, children = num_children(); c < children && n > 0; ++c) {
        ParentNode* other = child(c);
        size_t kept = 0;
        for (size_t i = 0; i < n; ++i) {
            size_t row = rows[i];
            if (other->find_first_local(row, row + 1) == row)
                rows[kept++] = row;
        }
        other->m_probes += n;
        n = kept;
    }
    return n;
}

// Returns npos when the action asked to stop, end when the range is exhausted, or the row after
// the last candidate once local_limit candidates have been found, from where the caller can
// resume. The limit counts this node's candidates, confirmed or not.
size_t ParentNode::aggregate_local(QueryStateBase* state, size_t start, size_t end, size_t local_limit,
                                   SequentialGetterBase* source_column)
{
    // The node's candidates are found a stretch at a time into a small
    // buffer, the rest of the chain confirms them together, and the
    // operation then reads the source column for those that stay in order,
    // leaf by leaf. The statistics count candidates, as a row-at-a-time
    // loop learns them.
    size_t rows[match_batch];
    size_t found = 0;
    // For start 0 this wraps to the largest size_t, and last + 1 wraps back to 0, so the first
    // search still begins at start.
    size_t last = start - 1;
    for (;;) {
        if (found == local_limit) {
            // Average distance between candidates: from start 0 to a last candidate at row 999
            // with a limit of 10 gives 999 / 11.1 = 90.
            m_dD = double(last - start) / (double(local_limit) + 1.1);
            return last + 1;
        }
        // The batch never goes beyond what is left of local_limit. The cap has to be at least 1:
        // with 0 no row would be found and n < cap would stay false, so the loop would not
        // advance.
        size_t cap = batch_size(state, std::min(std::size(rows), local_limit - found));
        size_t n = last + 1 < end ? find_matches_local(last + 1, end, rows, cap) : 0;
        // The search resumes behind the last candidate even if the chain rejects it; resuming
        // behind the last confirmed row would propose the rejected ones again.
        size_t last_candidate = n > 0 ? rows[n - 1] : last;
        size_t confirmed = confirm_rows(rows, n);
        for (size_t i = 0; i < confirmed; ++i) {
            if (!m_column_action(state, source_column, rows[i]))
                return npos;
        }
        found += n;
        if (n < cap) {
            m_dD = double(npos - start) / (double(found) + 1.1);
            return end;
        }
        last = last_candidate;
    }
}

std::string ParentNode::validate()
{
    if (!m_error.empty())
        return m_error;
    return validate_rest();
}

// Returns the first error of the later nodes in chain order, or an empty string. A node called by
// the loop gets the empty string at once, since the head asks the others. An override of validate
// calls this at most once, as the call uses up the mark.
std::string ParentNode::validate_rest()
{
    if (called_alone(t_validated_alone, this))
        return std::string();
    for (ParentNode* node = m_next.get(); node; node = node->m_next.get()) {
        std::string error;
        {
            CallAlone call(t_validated_alone, node);
            error = node->validate();
        }
        if (!error.empty())
            return error;
    }
    return std::string();
}

// Patches are taken from the back of the list. A derived node takes its own patches first and then
// calls this, which lets the head continue with the next nodes in chain order, the reverse of the
// order in which cloning recorded them.
void ParentNode::apply_handover_patch(QueryNodeHandoverPatches& patches, Group& group)
{
    if (called_alone(t_patched_alone, this))
        return;
    for (ParentNode* node = m_next.get(); node; node = node->m_next.get()) {
        CallAlone call(t_patched_alone, node);
        node->apply_handover_patch(patches, group);
    }
}

std::string ParentNode::describe(util::serializer::DescriptionContext&) const
{
    return std::string();
}

std::string ParentNode::describe_condition() const
{
    return "matches";
}

// Joins the texts of the chain as "a and b and c", without brackets; a caller that needs them
// around the whole adds them, as the negation does.
std::string ParentNode::describe_expression(util::serializer::DescriptionContext& state) const
{
    std::string text = describe(state);
    for (const ParentNode* node = m_next.get(); node; node = node->m_next.get()) {
        // Each node writes its own text only: the loop walks the chain.
        text += " and ";
        text += node->describe(state);
    }
    return text;
}

// Tells whether a remembered column accessor still belongs to the bound table. The remembered
// pointer may be stale, so it is only compared; the identity is read through the table's own slot
// once the addresses agree.
bool ParentNode::column_is_in_table(const ColumnBase* column, uint64_t accessor_id, size_t column_ndx) const
    noexcept
{
    const Table& table = *m_table;
    // A degenerate table is not asked for its columns, so only a node that holds no column passes.
    if (table.is_degenerate())
        return column == nullptr;
    size_t num_columns = table.get_spec().get_column_count();
    auto holds = [&](size_t ndx) {
        const ColumnBase* slot = table.column_accessor_at(ndx);
        // The identity tells this accessor from a later one at its address.
        return slot && slot == column && slot->get_accessor_id() == accessor_id;
    };
    if (column_ndx < num_columns && holds(column_ndx))
        return true;
    // The column may have moved since its index was remembered, so the other slots are searched as
    // well before it is reported as gone.
    for (size_t i = 0; i < num_columns; ++i) {
        if (holds(i))
            return true;
    }
    return false;
}

// --- Integer nodes ---

template <class ColType>
IntegerNodeBase<ColType>::IntegerNodeBase(TConditionValue needle, size_t column_ndx) noexcept
    : m_needle(needle)
{
    m_column_index = column_ndx;
}

template <class ColType>
IntegerNodeBase<ColType>::IntegerNodeBase(const IntegerNodeBase& from, QueryNodeHandoverPatches* patches)
    : ColumnNodeBase(from, patches)
    , m_needle(from.m_needle)
    , m_condition_column(from.m_condition_column)
    , m_condition_column_id(from.m_condition_column_id)
{
    // The copy has no table and will find its column again by index in table_changed, so the index
    // is taken from the accessor, where it is current.
    if (patches && m_condition_column)
        m_column_index = m_condition_column->get_column_index();
}

template <class ColType>
void IntegerNodeBase<ColType>::init()
{
    init_base();
    // The column may have moved since the node was bound; the alternatives
    // node sorts and merges by the index.
    if (m_condition_column)
        m_column_index = m_condition_column->get_column_index();
    m_dD = 100.0;
    m_dT = 0.25;
    // An empty leaf range puts every row outside the cached leaf, so the first search positions
    // one afresh instead of using a leaf from an earlier run. The leaf accessor is rebuilt with
    // the table's allocator, which is why the table must be set before init.
    m_leaf_end = 0;
    m_walk.reset();
    m_leaf_accessor.reset();
    m_leaf_accessor.emplace(m_table->get_alloc());
}

// A node without a table or a column index passes, since there is nothing to check yet; otherwise
// a column that has left the table ends the query with a LogicError.
template <class ColType>
void IntegerNodeBase<ColType>::verify_column() const
{
    if (!m_table || m_column_index == npos)
        return;
    if (!column_is_in_table(m_condition_column, m_condition_column_id, m_column_index))
        throw LogicError(LogicError::column_does_not_exist);
}

// Fetches the accessor again by index, together with its identity for later checks, and drops the
// cached leaf, which may belong to the former table. With no table the old accessor stays in
// place; verify_column does not look at it then.
template <class ColType>
void IntegerNodeBase<ColType>::table_changed()
{
    if (!m_table)
        return;
    TESSEL_ASSERT_3(m_column_index, <, m_table->get_spec().get_column_count());
    const ColumnBase* column = m_table->column_accessor_at(m_column_index);
    TESSEL_ASSERT(dynamic_cast<const ColType*>(column));
    m_condition_column = static_cast<const ColType*>(column);
    m_condition_column_id = column->get_accessor_id();
    m_leaf_end = 0;
    m_walk.reset();
}

// Caches the leaf holding the row and its half-open row range: a leaf that begins at row 1000 with
// 500 elements covers 1000 to 1499. Callers keep the row inside the column.
template <class ColType>
void IntegerNodeBase<ColType>::position_leaf(size_t row)
{
    m_leaf = &m_condition_column->get_tree().checked_leaf_of(row, *m_leaf_accessor, m_walk, m_leaf_begin);
    m_leaf_end = m_leaf_begin + m_leaf->size();
}

// Takes and returns positions within the cached leaf, not table rows, so callers add m_leaf_begin.
// The limit of 1 ends the kernel at its first match, and an unchanged match count means that there
// was none.
template <class ColType>
size_t IntegerNodeBase<ColType>::find_first_in_leaf(int cond, size_t s, size_t e) const
{
    QueryState<long long> state;
    state.m_state = -1;
    state.m_match_count = 0;
    state.m_limit = 1;
    if constexpr (nullable)
        m_leaf->find(cond, action_FirstMatch, m_needle, s, e, 0, &state);
    else
        m_leaf->Array::find(cond, action_FirstMatch, m_needle, s, e, 0, &state);
    return state.m_match_count != 0 ? size_t(state.m_state) : npos;
}

template <class ColType>
std::string IntegerNodeBase<ColType>::needle_text(const TConditionValue& needle)
{
    if (needle_is_null(needle))
        return util::serializer::print_value(null());
    return util::serializer::print_value(needle_value(needle));
}

// A null needle gives 0 here, the same as a real 0, so a search that uses this value must also
// pass needle_is_null.
template <class ColType>
int64_t IntegerNodeBase<ColType>::needle_value(const TConditionValue& needle) noexcept
{
    if constexpr (nullable)
        return needle ? *needle : 0;
    else
        return needle;
}

template <class ColType>
bool IntegerNodeBase<ColType>::needle_is_null(const TConditionValue& needle) noexcept
{
    if constexpr (nullable)
        return !needle;
    else
        return false;
}

template <class ColType>
std::string IntegerNodeBase<ColType>::describe_with(util::serializer::DescriptionContext& state, const char* op,
                                                    const TConditionValue& needle) const
{
    // The index is asked of the accessor, so a column that has moved is still described under its
    // present place.
    std::string column = state.describe_column(m_table, m_condition_column->get_column_index());
    return column + " " + op + " " + needle_text(needle);
}

namespace {

// The inclusive bounds every value meets: the one below describes itself as
// greater or equal to the smallest value, the other as less or equal to the
// largest, which read back as the same condition.
template <class T>
bool is_lower_bound(const T& needle) noexcept
{
    if constexpr (std::is_same_v<T, int64_t>)
        return needle == std::numeric_limits<int64_t>::min();
    else
        return needle && *needle == std::numeric_limits<int64_t>::min();
}

} // namespace

// Searches one leaf after another and translates between table rows and leaf positions. With a
// leaf covering 1000 to 1499, a search of 1200 to 1300 looks at positions 200 to 300, and a hit at
// 250 is returned as row 1250.
template <class ColType, class Cond>
size_t IntegerNode<ColType, Cond>::find_first_local(size_t start, size_t end)
{
    TESSEL_ASSERT(this->m_table);
    while (start < end) {
        this->cache_leaf(start);
        size_t s = start - this->m_leaf_begin;
        size_t e = std::min(this->m_leaf_end, end) - this->m_leaf_begin;
        size_t i;
        // A plain integer column has no nulls, so the first row asked about matches without a
        // search.
        if constexpr (std::is_same_v<Cond, NonNull> && !Base::nullable)
            i = s;
        else
            i = this->find_first_in_leaf(Cond::condition, s, e);
        if (i != npos)
            return this->m_leaf_begin + i;
        start = this->m_leaf_end;
    }
    return npos;
}

// --- Leaf-at-a-time aggregates of the integer nodes ---

template <Action action, class SourceColumn>
bool ColumnNodeBase::match_callback(size_t row)
{
    // The row and the count are noted before the action runs, because aggregate_local reads both
    // after the leaf search to work out the statistics and the row to resume from.
    m_last_match = row;
    ++m_run_matches;
    if constexpr (action == action_Sum || action == action_Max || action == action_Min)
        return value_action<action, SourceColumn>(m_aggregate_state, m_source_getter, row);
    else
        return count_like_action<action>(m_aggregate_state, nullptr, row);
}

// Confirms a batch with the rest of the chain and then applies the action in row order, stopping
// as soon as the action has enough. It is static so that its address fits MatchBatch::Flush.
template <Action action, class SourceColumn>
bool ColumnNodeBase::match_batch_callback(ColumnNodeBase& node, size_t* rows, size_t n)
{
    size_t confirmed = node.confirm_rows(rows, n);
    for (size_t i = 0; i < confirmed; ++i) {
        bool go;
        if constexpr (action == action_Sum || action == action_Max || action == action_Min)
            go = value_action<action, SourceColumn>(node.m_aggregate_state, node.m_source_getter, rows[i]);
        else
            go = count_like_action<action>(node.m_aggregate_state, nullptr, rows[i]);
        if (!go)
            return false;
    }
    return true;
}

namespace {

// The callable the kernels call for each candidate of a node alone: a direct
// call of the node's per-match operation.
template <Action action, class SourceColumn>
struct NodeMatchCallback {
    ColumnNodeBase* node;
    bool operator()(size_t row) const
    {
        return node->match_callback<action, SourceColumn>(row);
    }
};

// The candidates of one leaf search of a node with a chain, gathered until
// a batch is full; one type for every action, so the kernels are
// instantiated once per condition for it.
struct MatchBatch {
    using Flush = bool (*)(ColumnNodeBase& node, size_t* rows, size_t n);
    ColumnNodeBase& node;
    Flush flush;
    const QueryStateBase* state;
    // References to the node's own counters, so candidates gathered here show up in the node
    // without being copied back.
    size_t& last_match;
    size_t& run_matches;
    // Must not exceed match_batch, the size of the rows array, since add stores before it
    // compares.
    size_t cap;
    size_t used = 0;
    size_t rows[ParentNode::match_batch];

    MatchBatch(ColumnNodeBase& n, Flush f, const QueryStateBase* s, size_t& last, size_t& matches) noexcept
        : node(n)
        , flush(f)
        , state(s)
        , last_match(last)
        , run_matches(matches)
        , cap(ParentNode::batch_size(s, ParentNode::match_batch))
    {
    }

    // Counts the candidate before the chain has confirmed it, so the statistics describe this node
    // alone. The result is false only when a full batch was flushed and the action asked to stop.
    bool add(size_t row)
    {
        last_match = row;
        ++run_matches;
        rows[used++] = row;
        return used < cap || drain();
    }
    // Hands over what has been gathered, which may be less than a full batch. The batch is emptied
    // before the flush, and draining an empty one succeeds without calling the node.
    bool drain()
    {
        size_t n = used;
        used = 0;
        if (n == 0)
            return true;
        bool go = flush(node, rows, n);
        // The flush may have brought the state closer to its limit, so the size of the next batch
        // is worked out again.
        cap = ParentNode::batch_size(state, ParentNode::match_batch);
        return go;
    }
};

struct MatchBatchCallback {
    MatchBatch* batch;
    bool operator()(size_t row) const
    {
        return batch->add(row);
    }
};

} // namespace

// Searches the cached leaf; start is a table row but end is a position in the leaf. With a leaf
// beginning at 1000, start 1200 and end 300 cover positions 200 to 299. The kernel gets
// m_leaf_begin as its base, so the callbacks receive table rows.
template <class ColType, class Cond>
template <Action action, class SourceColumn>
bool IntegerNode<ColType, Cond>::leaf_search(size_t start, size_t end)
{
    const Array& leaf = *this->m_leaf;
    const int64_t needle = Base::needle_value(this->m_needle);
    const bool find_null = Base::needle_is_null(this->m_needle);
    if (this->num_children() == 1) {
        NodeMatchCallback<action, SourceColumn> callback{this};
        return leaf.find<Cond, action_Callback>(needle, start - this->m_leaf_begin, end, this->m_leaf_begin, nullptr,
                                                callback, Base::nullable, find_null);
    }
    MatchBatch batch(*this, &ColumnNodeBase::match_batch_callback<action, SourceColumn>, this->m_aggregate_state,
                     this->m_last_match, this->m_run_matches);
    // The last, partly filled batch has to be drained afterwards or its candidates would be lost.
    // After a stop it is left alone, since the action wants no more rows.
    bool go = leaf.find<Cond, action_Callback>(needle, start - this->m_leaf_begin, end, this->m_leaf_begin, nullptr,
                                               MatchBatchCallback{&batch}, Base::nullable, find_null);
    return go && batch.drain();
}

// Chooses the leaf_search instance for the action and source type once, which keeps the choice out
// of the loop over rows. A first-match action has no instance here and fails the assertion.
template <class ColType, class Cond>
auto IntegerNode<ColType, Cond>::get_specialized_callback(Action action, DataType column_type, bool nullable)
    -> LeafSearchFn
{
    if constexpr (leaf_runs) {
        // The action travels as the type of the tag, so it can be used as a template argument
        // inside the lambda.
        auto with_source = [&](auto tag) -> LeafSearchFn {
            constexpr Action a = decltype(tag)::value;
            switch (column_type) {
                case type_Int:
                    if (nullable)
                        return &IntegerNode::leaf_search<a, IntNullColumn>;
                    return &IntegerNode::leaf_search<a, IntegerColumn>;
                case type_Float:
                    return &IntegerNode::leaf_search<a, Column<float>>;
                case type_Double:
                    return &IntegerNode::leaf_search<a, Column<double>>;
                default:
                    break;
            }
            TESSEL_ASSERT(false);
            return nullptr;
        };
        auto without_source = [&](auto tag) -> LeafSearchFn {
            constexpr Action a = decltype(tag)::value;
            if (column_type != type_Int)
                TESSEL_ASSERT(false);
            // These actions read no source value, so IntegerColumn merely fills the template
            // parameter.
            return &IntegerNode::leaf_search<a, IntegerColumn>;
        };
        switch (action) {
            case action_Sum: return with_source(std::integral_constant<Action, action_Sum>());
            case action_Max: return with_source(std::integral_constant<Action, action_Max>());
            case action_Min: return with_source(std::integral_constant<Action, action_Min>());
            case action_Count: return without_source(std::integral_constant<Action, action_Count>());
            case action_CollectAll: return without_source(std::integral_constant<Action, action_CollectAll>());
            case action_Callback: return without_source(std::integral_constant<Action, action_Callback>());
            default: break;
        }
    }
    static_cast<void>(action);
    static_cast<void>(column_type);
    static_cast<void>(nullable);
    TESSEL_ASSERT(false);
    return nullptr;
}

template <class ColType, class Cond>
void IntegerNode<ColType, Cond>::aggregate_local_prepare(Action action, DataType column_type, bool nullable)
{
    if constexpr (!leaf_runs) {
        ParentNode::aggregate_local_prepare(action, column_type, nullable);
    }
    else {
        this->m_source_is_float = column_type == type_Float || column_type == type_Double;
        this->m_action = action;
        m_leaf_search = get_specialized_callback(action, column_type, nullable);
        // Says only that the source has the same type as the condition column; aggregate_local
        // compares the accessors before it treats them as one column.
        m_source_is_condition_column = column_type == type_Int && nullable == Base::nullable;
    }
}

// Works on whole leaves and returns what the general version returns: npos after a stop, otherwise
// the row from which to go on. The run fields are reset first because the callbacks reach the
// state, the counters and the source getter through the node.
template <class ColType, class Cond>
size_t IntegerNode<ColType, Cond>::aggregate_local(QueryStateBase* st, size_t start, size_t end,
                                                   size_t local_limit, SequentialGetterBase* source_column)
{
    if constexpr (!leaf_runs) {
        return ParentNode::aggregate_local(st, start, end, local_limit, source_column);
    }
    else {
        TESSEL_ASSERT(this->num_children() > 0);
        this->m_run_matches = 0;
        this->m_run_limit = local_limit;
        this->m_last_match = start - 1;
        this->m_aggregate_state = st;
        // Alone, and reading no column but its own, the node leaves the whole
        // action to the kernels.
        const bool in_kernels =
            this->num_children() == 1 &&
            (!source_column ||
             (!this->m_source_is_float && m_source_is_condition_column &&
              static_cast<SequentialGetter<ColType>*>(source_column)->m_column == this->m_condition_column));
        const int64_t needle = Base::needle_value(this->m_needle);
        const bool find_null = Base::needle_is_null(this->m_needle);
        size_t r = start;
        while (r < end) {
            // The cached leaf is kept between calls, so a run that resumes inside it needs no new
            // descent of the tree.
            if (r >= this->m_leaf_end || r < this->m_leaf_begin) {
                this->position_leaf(r);
                size_t width = this->m_leaf->get_width();
                // Grows with the bit width of the leaf: width 8 gives 0.125 and width 64 gives
                // 1.0. Width 0 gets a small value above zero.
                this->m_dT = width == 0 ? 0.001 : double(float(width) * 0.015625f);
            }
            size_t e = std::min(this->m_leaf_end, end) - this->m_leaf_begin;
            bool go;
            if (in_kernels) {
                const Array& leaf = *this->m_leaf;
                // The cast holds because this path is taken only without a source column or with
                // the node's own integer column, and both use a long long state.
                go = leaf.find(Cond::condition, this->m_action, needle, r - this->m_leaf_begin, e, this->m_leaf_begin,
                               static_cast<QueryState<long long>*>(st), Base::nullable, find_null);
            }
            else {
                this->m_source_getter = source_column;
                go = (this->*m_leaf_search)(r, e);
            }
            if (!go)
                return npos;
            if (!in_kernels && this->m_run_matches == this->m_run_limit) {
                size_t next = this->m_last_match + 1;
                this->m_dD = double(uint64_t(next - start)) / (double(uint64_t(this->m_run_limit)) + 1.0);
                return next;
            }
            r = this->m_leaf_begin + e;
        }
        // Rows per candidate, with one added to avoid dividing by zero: 1000 rows with 9
        // candidates give 100.
        this->m_dD = double(uint64_t(end - start)) / (double(uint64_t(this->m_run_matches)) + 1.0);
        return end;
    }
}

template <class ColType, class Cond>
std::string IntegerNode<ColType, Cond>::describe_condition() const
{
    // A NonNull node stands for an inclusive bound that all values meet, and the needle tells
    // which: the smallest 64-bit integer reads as ">=", anything else as "<=".
    if constexpr (std::is_same_v<Cond, NonNull>)
        return is_lower_bound(this->m_needle) ? ">=" : "<=";
    else
        return Cond::description();
}

template <class ColType, class Cond>
std::string IntegerNode<ColType, Cond>::describe(util::serializer::DescriptionContext& state) const
{
    return this->describe_with(state, describe_condition().c_str(), this->m_needle);
}

template <class ColType>
IntegerNode<ColType, Equal>::IntegerNode(TConditionValue needle, size_t column_ndx)
    : Base(needle, column_ndx)
{
    m_needles.max_load_factor(1.0);
}

// Takes over the needles but not the rows found through the index; init looks those up again for
// the copy.
template <class ColType>
IntegerNode<ColType, Equal>::IntegerNode(const IntegerNode& from, QueryNodeHandoverPatches* patches)
    : Base(from, patches)
{
    m_needles.max_load_factor(1.0);
    for (const auto& needle : from.m_needles)
        m_needles.insert(needle);
}

template <class ColType>
IntegerNode<ColType, Equal>::~IntegerNode() noexcept
{
    // The storage behind the result column was allocated by init and has to be released
    // explicitly; deleting the accessor comes after that.
    if (m_result)
        m_result->destroy();
}

// Needles have to be merged before this runs, since the count taken here decides between the
// needle set and the single needle during the search.
template <class ColType>
void IntegerNode<ColType, Equal>::init()
{
    Base::init();
    m_needle_count = m_needles.size();
    // A set of needles is searched leaf by leaf even when the column gained an
    // index: the index answers one needle.
    if (index_path()) {
        if (!m_result) {
            Allocator& alloc = Allocator::get_default();
            ref_type ref = IntegerColumn::create(alloc);
            m_result = std::make_unique<IntegerColumn>(alloc, ref);
        }
        else {
            m_result->clear();
        }
        // The index is asked once for the whole column, and the searches then step through the
        // stored rows. A repeated init reuses the result column after clearing it.
        this->m_condition_column->find_all(*m_result, this->m_needle, 0, npos);
        m_result_pos = 0;
        m_result_size = m_result->size();
        // The rows are already known, so the value drops below anything the leaf path sets.
        this->m_dT = 0.0;
    }
}

// Steps through the ascending rows found by init with a cursor. For rows 4, 9, 15, a search from 5
// skips 4 and returns 9, and a later one from 10 returns 15. A start at or before the last
// remembered one rewinds the cursor.
template <class ColType>
size_t IntegerNode<ColType, Equal>::find_first_from_index(size_t start, size_t end)
{
    if (m_result_size == 0)
        return npos;
    if (start <= m_last_start)
        m_result_pos = 0;
    else
        m_last_start = start;
    TESSEL_ASSERT(m_result);
    for (;;) {
        if (m_result_pos >= m_result_size)
            return npos;
        size_t row = size_t(m_result->get(m_result_pos));
        // The cursor stays on this row, so a following search with a later end can still return
        // it.
        if (row >= end)
            return npos;
        ++m_result_pos;
        if (row >= start)
            return row;
    }
}

// A small set is compared needle by needle, and one above linear_search_limit is looked up by
// hash. In a nullable column a null value matches if null is among the needles.
template <class ColType>
bool IntegerNode<ColType, Equal>::matches_needles(const TConditionValue& v) const
{
    if (m_needle_count > linear_search_limit)
        return m_needles.count(v) != 0;
    for (const auto& needle : m_needles) {
        if (needle == v)
            return true;
    }
    return false;
}

template <class ColType>
size_t IntegerNode<ColType, Equal>::find_first_local(size_t start, size_t end)
{
    TESSEL_ASSERT(this->m_table);
    if (index_path())
        return find_first_from_index(start, end);
    while (start < end) {
        if (start >= this->m_leaf_end || start < this->m_leaf_begin) {
            this->position_leaf(start);
            size_t width = this->m_leaf->get_width();
            this->m_dT = width == 0 ? 0.001 : double(float(width) * 0.015625f);
        }
        const auto& leaf = *this->m_leaf;
        size_t s = start - this->m_leaf_begin;
        size_t e = std::min(this->m_leaf_end, end) - this->m_leaf_begin;
        if (m_needle_count != 0) {
            // The kernels search for one value, so a set of needles is tested element by element.
            for (size_t i = s; i < e; ++i) {
                if (matches_needles(leaf.get(i)))
                    return this->m_leaf_begin + i;
            }
        }
        else if (e - s == 1) {
            // A range of one element, as confirm_rows asks for, is compared directly, which avoids
            // setting up a kernel search for each candidate.
            if (leaf.get(s) == this->m_needle)
                return this->m_leaf_begin + s;
        }
        else {
            size_t i = this->find_first_in_leaf(cond_Equal, s, e);
            if (i != npos)
                return this->m_leaf_begin + i;
        }
        start = this->m_leaf_end;
    }
    return npos;
}

// Merged needles are written out as "(a == 1 or a == 2)", with the brackets keeping them together
// inside a longer condition. Their order follows the set and not the query text.
template <class ColType>
std::string IntegerNode<ColType, Equal>::describe(util::serializer::DescriptionContext& state) const
{
    TESSEL_ASSERT(this->m_condition_column != nullptr);
    if (m_needles.empty())
        return this->describe_with(state, "==", this->m_needle);
    std::string text = "(";
    bool first = true;
    for (const auto& needle : m_needles) {
        if (!first)
            text += " or ";
        first = false;
        text += this->describe_with(state, "==", needle);
    }
    return text + ")";
}

// Absorbs an equality on the same column that has a single needle. The node's own needle joins the
// set first, because the search ignores m_needle once the set is in use: merging 2 and then 3 into
// a node for 1 gives 1, 2, 3.
template <class ColType>
void IntegerNode<ColType, Equal>::consume_condition(IntegerNode* other)
{
    TESSEL_ASSERT(this->m_condition_column == other->m_condition_column);
    TESSEL_ASSERT(other->m_needles.empty());
    if (m_needles.empty())
        m_needles.insert(this->m_needle);
    m_needles.insert(other->m_needle);
}

template class IntegerNodeBase<IntegerColumn>;
template class IntegerNodeBase<IntNullColumn>;
template class IntegerNode<IntegerColumn, Equal>;
template class IntegerNode<IntNullColumn, Equal>;
template class IntegerNode<IntegerColumn, NotEqual>;
template class IntegerNode<IntNullColumn, NotEqual>;
template class IntegerNode<IntegerColumn, Greater>;
template class IntegerNode<IntNullColumn, Greater>;
template class IntegerNode<IntegerColumn, Less>;
template class IntegerNode<IntNullColumn, Less>;
template class IntegerNode<IntegerColumn, NonNull>;
template class IntegerNode<IntNullColumn, NonNull>;

// --- Alternatives ---

OrNode::OrNode(std::unique_ptr<ParentNode> condition)
{
    m_dT = 50.0;
    if (condition)
        add_alternative(std::move(condition));
}

OrNode::OrNode(const OrNode& from, QueryNodeHandoverPatches* patches)
    : ParentNode(from, patches)
    , m_given_alternatives(from.m_given_alternatives)
{
    // The mark for cloning alone was already cleared by the base constructor, so each alternative
    // is cloned with its whole chain. Their patches lie on top of those of the chain behind this
    // node.
    for (const auto& alternative : from.m_alternatives)
        m_alternatives.push_back(alternative->clone(patches));
}

OrNode::~OrNode() noexcept = default;

void OrNode::add_alternative(std::unique_ptr<ParentNode> condition)
{
    m_alternatives.push_back(std::move(condition));
    // Counts what the query supplied. Merging shrinks m_alternatives later, and validate must
    // still see that both sides were given.
    ++m_given_alternatives;
}

// Folds equalities on one column into a single node with a set of needles; the list must be sorted
// by column index. From x == 1, x == 2, x > 5, x == 3 the first node takes 2 and 3, leaving two
// alternatives.
template <class Kind>
void OrNode::merge_equalities()
{
    size_t i = 0;
    while (i < m_alternatives.size()) {
        auto* a = dynamic_cast<Kind*>(m_alternatives[i].get());
        // A node with a successor is part of an "and" and cannot absorb others without changing
        // their meaning. An indexed column is left alone, as the index answers a single needle,
        // and the last alternative has nothing behind it to absorb.
        if (!a || a->m_next || a->has_search_index() || i + 1 == m_alternatives.size()) {
            ++i;
            continue;
        }
        size_t column_ndx = a->m_column_index;
        size_t j = i + 1;
        while (j < m_alternatives.size() && m_alternatives[j]->m_column_index == column_ndx) {
            auto* b = dynamic_cast<Kind*>(m_alternatives[j].get());
            if (b && !b->m_next && b->get_needles().empty() && b->has_same_column(*a)) {
                a->consume_condition(b);
                m_alternatives.erase(m_alternatives.begin() + std::ptrdiff_t(j));
            }
            else {
                ++j;
            }
        }
        // Continues behind the run of this column; what is left in the run could not be merged
        // into its first node.
        i = j;
    }
}

// The order of steps matters: sorting brings equal columns together, merging then shortens the
// list, and the search memory is sized to what remains. The stable sort keeps the given order
// within a column.
void OrNode::init()
{
    init_base();
    m_dD = 10.0;
    std::stable_sort(m_alternatives.begin(), m_alternatives.end(),
                     [](const std::unique_ptr<ParentNode>& a, const std::unique_ptr<ParentNode>& b) {
                         return a->m_column_index < b->m_column_index;
                     });
    merge_equalities<StringNode<Equal>>();
    merge_equalities<IntegerNode<IntegerColumn, Equal>>();
    merge_equalities<IntegerNode<IntNullColumn, Equal>>();
    size_t n = m_alternatives.size();
    m_search_start.assign(n, 0);
    m_last_result.assign(n, 0);
    m_last_is_match.assign(n, false);
    for (auto& alternative : m_alternatives) {
        alternative->init();
        // find_first asks for the number of nodes in the chain, so each alternative needs its own
        // gathered list.
        alternative->gather_children();
    }
}

// Returns the earliest match of any alternative and remembers one answer for each. An alternative
// that answered 40 for a search from 0 is not asked again for rows 10 to 100. If it had found
// nothing up to 50, a question about 20 to 80 would search 50 to 80 only.
size_t OrNode::find_first_local(size_t start, size_t end)
{
    if (start >= end || m_alternatives.empty())
        return npos;
    size_t best = npos;
    for (size_t i = 0; i < m_alternatives.size(); ++i) {
        if (m_search_start[i] > start) {
            // The search went backwards: what is remembered does not hold.
            m_last_result[i] = 0;
            m_last_is_match[i] = false;
        }
        else if (m_last_result[i] >= end) {
            // Either its next match lies at or beyond end, or it was already searched that far
            // without one, so it has nothing to offer in this range.
            continue;
        }
        else if (m_last_result[i] >= start && m_last_is_match[i]) {
            best = std::min(best, m_last_result[i]);
            continue;
        }
        m_search_start[i] = start;
        size_t r = m_alternatives[i]->find_first(std::max(start, m_last_result[i]), end);
        if (r == npos) {
            m_last_is_match[i] = false;
            // Everything before end is now known to hold no match, and the next search can begin
            // there.
            m_last_result[i] = end;
        }
        else {
            m_last_is_match[i] = true;
            m_last_result[i] = r;
            best = std::min(best, r);
        }
    }
    return best;
}

// The number of alternatives given decides which side is reported missing. Only a complete
// condition goes on to check the rest of its chain and then the alternatives, and the first error
// found is returned.
std::string OrNode::validate()
{
    if (!m_error.empty())
        return m_error;
    if (m_given_alternatives == 0)
        return "Missing left-hand side of OR";
    if (m_given_alternatives == 1)
        return "Missing right-hand side of OR";
    std::string rest = validate_rest();
    if (!rest.empty())
        return rest;
    for (auto& alternative : m_alternatives) {
        std::string error = alternative->validate();
        if (!error.empty())
            return error;
    }
    return std::string();
}

void OrNode::apply_handover_patch(QueryNodeHandoverPatches& patches, Group& group)
{
    // The copy recorded the alternatives first to last, so they are patched last to first. The
    // chain behind this node was recorded before them and follows in the base call.
    for (auto it = m_alternatives.rbegin(); it != m_alternatives.rend(); ++it)
        (*it)->apply_handover_patch(patches, group);
    ParentNode::apply_handover_patch(patches, group);
}

void OrNode::verify_column() const
{
    for (const auto& alternative : m_alternatives)
        alternative->verify_column();
}

std::string OrNode::describe(util::serializer::DescriptionContext& state) const
{
    std::string text;
    for (size_t i = 0; i < m_alternatives.size(); ++i) {
        if (i != 0)
            text += " or ";
        text += m_alternatives[i]->describe_expression(state);
    }
    // A single alternative needs no brackets here; if it was merged from several equalities, it
    // already writes its own.
    if (m_alternatives.size() > 1)
        text = "(" + text + ")";
    return text;
}

void OrNode::table_changed()
{
    for (auto& alternative : m_alternatives)
        alternative->set_table(m_table);
}

// --- Negation ---

NotNode::NotNode(std::unique_ptr<ParentNode> condition)
    : m_negated(std::move(condition))
{
    m_dT = 50.0;
}

// The base part clones the chain behind this node first and the negated condition follows, so the
// patches of the negated condition lie on top. The remembered range is copied too, and init
// empties it.
NotNode::NotNode(const NotNode& from, QueryNodeHandoverPatches* patches)
    : ParentNode(from, patches)
    , m_negated(from.m_negated ? from.m_negated->clone(patches) : nullptr)
    , m_known_start(from.m_known_start)
    , m_known_end(from.m_known_end)
    , m_known_first(from.m_known_first)
{
}

NotNode::~NotNode() noexcept = default;

void NotNode::init()
{
    init_base();
    m_dD = 10.0;
    if (m_negated) {
        m_negated->init();
        m_negated->gather_children();
    }
    // An empty range with no first row: nothing is known yet.
    m_known_start = 0;
    m_known_end = 0;
    m_known_first = npos;
}

// Finds the first row that the negated chain does not match by asking it one row at a time.
// Without a negated condition the first row of a non-empty range is the answer.
size_t NotNode::evaluate_range(size_t start, size_t end)
{
    for (size_t r = start; r < end; ++r) {
        if (!m_negated || m_negated->find_first(r, r + 1) == npos)
            return r;
    }
    return npos;
}

// Remembers one contiguous range of rows and the first row in it that satisfies the negation, or
// npos if there is none, and uses it to avoid asking the negated chain again. The branches cover a
// question that contains the known range, lies within it, overlaps its left or right end, or is
// apart from it. With rows 0 to 50 known to have no hit, a question about 20 to 80 evaluates rows
// 50 to 79 only.
size_t NotNode::find_first_local(size_t start, size_t end)
{
    size_t& ks = m_known_start;
    size_t& ke = m_known_end;
    size_t& kf = m_known_first;
    if (start <= ks && end >= ke) {
        // The question covers what is known: evaluate only around it.
        size_t m = evaluate_range(start, ks);
        if (m != npos) {
            // The known range grows to the left and keeps its end, since the new row comes before
            // anything known.
            ks = start;
            kf = m;
            return m;
        }
        if (kf != npos) {
            ks = start;
            return kf;
        }
        // Neither the part before nor the known part has a hit, so the rows behind decide.
        m = evaluate_range(ke, end);
        ks = start;
        ke = end;
        kf = m;
        return m;
    }
    if (start >= ks && end <= ke) {
        if (kf != npos && kf >= end)
            return npos;
        if (kf != npos && kf >= start)
            return kf;
        // A known first row before start says nothing about the rows after it, so they have to be
        // evaluated.
        return evaluate_range(start, end);
    }
    if (start < ks && ks <= end) {
        size_t m = evaluate_range(start, ks);
        ks = start;
        if (m != npos) {
            kf = m;
            return m;
        }
        // The known range reaches beyond end, so its first row counts only if it lies inside the
        // question; npos fails the same test.
        return kf < end ? kf : npos;
    }
    if (ks <= start && start <= ke && ke < end) {
        if (kf == npos) {
            size_t m = evaluate_range(ke, end);
            ke = end;
            kf = m;
            return m;
        }
        if (kf >= start) {
            // Extending the range needs no evaluation, because rows behind the old end cannot
            // change which row is first.
            ke = end;
            return kf;
        }
        size_t m = evaluate_range(start, end);
        // The known first row lies before start and remains the first of the longer range, so it
        // is kept although this question has another answer.
        ke = end;
        return m;
    }
    size_t m = evaluate_range(start, end);
    // The two ranges do not touch, and joining them would claim knowledge of the rows between, so
    // only the longer one is kept.
    if (end - start > ke - ks) {
        ks = start;
        ke = end;
        kf = m;
    }
    return m;
}

std::string NotNode::validate()
{
    if (!m_error.empty())
        return m_error;
    if (!m_negated)
        return "Missing argument to Not";
    std::string rest = validate_rest();
    if (!rest.empty())
        return rest;
    return m_negated->validate();
}

void NotNode::apply_handover_patch(QueryNodeHandoverPatches& patches, Group& group)
{
    // The negated condition was cloned last, so its patches are on top and have to be taken before
    // those of the chain behind this node.
    if (m_negated)
        m_negated->apply_handover_patch(patches, group);
    ParentNode::apply_handover_patch(patches, group);
}

void NotNode::verify_column() const
{
    if (m_negated)
        m_negated->verify_column();
}

std::string NotNode::describe(util::serializer::DescriptionContext& state) const
{
    if (!m_negated)
        return "!()";
    return "!(" + m_negated->describe_expression(state) + ")";
}

void NotNode::table_changed()
{
    if (m_negated)
        m_negated->set_table(m_table);
}

// --- Expressions ---

ExpressionNode::ExpressionNode(std::unique_ptr<Expression> expression)
    : m_expression(std::move(expression))
{
    m_dD = 100.0;
    m_dT = 50.0;
}

ExpressionNode::ExpressionNode(const ExpressionNode& from, QueryNodeHandoverPatches* patches)
    : ParentNode(from, patches)
    , m_expression(from.m_expression ? from.m_expression->clone(patches) : nullptr)
{
}

ExpressionNode::~ExpressionNode() noexcept = default;

void ExpressionNode::init()
{
    init_base();
    // The expression reports its own value for m_dT, which replaces the constructor's starting
    // value of 50.
    if (m_expression)
        m_dT = m_expression->init();
}

size_t ExpressionNode::find_first_local(size_t start, size_t end)
{
    // Without an expression there is no restriction, so the first row of a non-empty range
    // matches.
    if (!m_expression)
        return start < end ? start : npos;
    return m_expression->find_first(start, end);
}

void ExpressionNode::apply_handover_patch(QueryNodeHandoverPatches& patches, Group& group)
{
    // The expression was cloned after the chain, so its patches come off the list first.
    if (m_expression)
        m_expression->apply_handover_patch(patches, group);
    ParentNode::apply_handover_patch(patches, group);
}

void ExpressionNode::verify_column() const
{
    if (m_expression)
        m_expression->verify_column();
}

std::string ExpressionNode::describe(util::serializer::DescriptionContext& state) const
{
    if (!m_expression)
        return "empty expression";
    return m_expression->description(state);
}

void ExpressionNode::table_changed()
{
    if (m_expression)
        m_expression->set_base_table(m_table.get());
}

// --- Link targets ---

LinksToNode::LinksToNode(size_t origin_column_ndx, const std::vector<Row>& targets)
    : m_origin_column_ndx(origin_column_ndx)
    , m_target_rows(targets)
{
    m_dD = 10.0;
    m_dT = 50.0;
}

// A plain copy shares the table and takes over the column and the target rows. A handover copy
// keeps only a patch: its column index stays npos and its rows stay empty until
// apply_handover_patch fills them in.
LinksToNode::LinksToNode(const LinksToNode& from, QueryNodeHandoverPatches* patches)
    : ParentNode(from, patches)
    , m_origin_column_ndx(patches ? npos : from.m_origin_column_ndx)
{
    if (!patches) {
        m_target_rows = from.m_target_rows;
        m_column = from.m_column;
        m_column_id = from.m_column_id;
        m_column_type = from.m_column_type;
        return;
    }
    // After the rest of the chain has recorded its patches.
    auto patch = std::make_unique<LinksToNodeHandoverPatch>();
    // A bound node asks the accessor for the index, as the column may have moved since the node
    // was created.
    patch->m_origin_column_ndx = from.m_column ? from.m_column->get_column_index() : from.m_origin_column_ndx;
    for (const Row& target : from.m_target_rows) {
        auto row_patch = std::make_unique<RowHandoverPatch>();
        _impl::write_row_handover_patch(target, *row_patch);
        patch->m_target_rows.push_back(std::move(row_patch));
    }
    patches->push_back(std::move(patch));
}

LinksToNode::~LinksToNode() noexcept
{
    while (!m_target_rows.empty())
        m_target_rows.pop_back();
}

bool LinksToNode::is_usable_target(const Row& target) const noexcept
{
    // A row of any other table, even one whose index exists in the target
    // table, names no row this column can link to.
    if (!target.is_attached() || !m_column->has_target_table())
        return false;
    const Table& target_table = m_column->get_target_table();
    return target.get_table() == &target_table && target.get_index() < target_table.size();
}

// Returns the first row in the range that links to any of the targets; targets that are detached,
// of another table or out of range are passed over. A link list matches when it contains at least
// one of them.
size_t LinksToNode::find_first_local(size_t start, size_t end)
{
    TESSEL_ASSERT(m_column);
    if (start >= end)
        return npos;
    if (m_column_type == type_LinkList) {
        auto& column = const_cast<LinkListColumn&>(static_cast<const LinkListColumn&>(*m_column));
        for (size_t r = start; r < end; ++r) {
            LinkViewRef list = column.get_linkview(r);
            for (const Row& target : m_target_rows) {
                if (is_usable_target(target) && list->find(target.get_index()) != npos)
                    return r;
            }
        }
        return npos;
    }
    if (m_column_type == type_Link) {
        size_t best = npos;
        for (const Row& target : m_target_rows) {
            if (!is_usable_target(target))
                continue;
            // A link column stores the target's row index plus one, so target row 0 is searched as
            // 1.
            size_t r = m_column->find_first(int64_t(target.get_index()) + 1, start, end);
            // The earliest hit over all targets wins: hits at rows 12 and 7 give 7, and a target
            // without a hit returns npos, which leaves the minimum as it is.
            best = std::min(best, r);
        }
        return best;
    }
    return npos;
}

// The last patch in the list must be this node's own. It has to be applied before set_table,
// because table_changed looks the column up by the index restored here.
void LinksToNode::apply_handover_patch(QueryNodeHandoverPatches& patches, Group& group)
{
    TESSEL_ASSERT(patches.size());
    std::unique_ptr<QueryNodeHandoverPatch> abstract_patch = std::move(patches.back());
    patches.pop_back();
    auto* patch = dynamic_cast<LinksToNodeHandoverPatch*>(abstract_patch.get());
    TESSEL_ASSERT(patch);
    m_origin_column_ndx = patch->m_origin_column_ndx;
    m_target_rows.resize(patch->m_target_rows.size());
    for (size_t i = 0; i < m_target_rows.size(); ++i) {
        _impl::apply_row_handover_patch(m_target_rows[i], *patch->m_target_rows[i], group);
        patch->m_target_rows[i].reset();
    }
    ParentNode::apply_handover_patch(patches, group);
}

void LinksToNode::verify_column() const
{
    size_t column_ndx = m_origin_column_ndx != npos ? m_origin_column_ndx : m_column_index;
    if (column_ndx == npos || !m_table)
        return;
    if (!column_is_in_table(m_column, m_column_id, column_ndx))
        throw LogicError(LogicError::column_does_not_exist);
}

std::string LinksToNode::describe(util::serializer::DescriptionContext&) const
{
    // describe_expression asks all nodes of a chain for their text, so one condition of this kind
    // makes the description of the whole chain fail.
    throw SerialisationError("Serialising a query which links to an object is currently unsupported.");
}

std::string LinksToNode::describe_condition() const
{
    return "links to";
}

// Looks up the column, its identity and its type again by index. find_first_local casts the column
// according to this type, so anything other than a link or a link list is refused here.
void LinksToNode::table_changed()
{
    if (!m_table)
        return;
    const Spec& spec = m_table->get_spec();
    TESSEL_ASSERT_3(m_origin_column_ndx, <, spec.get_column_count());
    m_column_type = spec.get_public_column_type(m_origin_column_ndx);
    m_column = &m_table->get_column_link_base(m_origin_column_ndx);
    m_column_id = m_column->get_accessor_id();
    TESSEL_ASSERT(m_column_type == type_Link || m_column_type == type_LinkList);
}

} // namespace tessel
