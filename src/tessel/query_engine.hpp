// The condition nodes of queries. The conditions of one parenthesis that are
// ANDed together form a chain in which each node owns the next; a search lets
// one node of a chain propose rows from its own condition while the others
// confirm them, a batch of rows at a time. Compound nodes (alternatives, negation,
// expressions) own the chains inside them.
#ifndef TESSEL_QUERY_ENGINE_HPP
#define TESSEL_QUERY_ENGINE_HPP

#include <cstddef>
#include <cstdint>
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_set>
#include <vector>

#include <tessel/array_integer.hpp>
#include <tessel/column.hpp>
#include <tessel/column_basic.hpp>
#include <tessel/column_tpl.hpp>
#include <tessel/data_type.hpp>
#include <tessel/handover_patch.hpp>
#include <tessel/query_conditions.hpp>
#include <tessel/query_expression.hpp>
#include <tessel/query_state.hpp>
#include <tessel/row.hpp>
#include <tessel/table_ref.hpp>
#include <tessel/timestamp.hpp>
#include <tessel/unicode.hpp>
#include <tessel/util/serializer.hpp>

namespace tessel {

class BinaryColumn;
class Group;
class LinkColumnBase;
class StringEnumColumn;
class TimestampColumn;

// What a node whose state names accessors of its transaction records when it
// is copied for another transaction. Each kind derives its own.
class QueryNodeHandoverPatch {
public:
    virtual ~QueryNodeHandoverPatch() noexcept = default;
};

// The base of every condition node. A node belongs to one query and is used by
// the query's thread; a search changes its statistics and caches, so one query
// runs one search at a time. The fields are the search loop's working state
// and are read by the query and the compound nodes.
class ParentNode {
public:
    // The per-match operation of an aggregate: applies one confirmed row to
    // the state, reading its value from the source column when there is one;
    // false stops the search.
    using ColumnAction = bool (*)(QueryStateBase* state, SequentialGetterBase* source_column, size_t row);

    ParentNode() noexcept = default;
    ParentNode& operator=(const ParentNode&) = delete;
    virtual ~ParentNode() noexcept;

    // Prepares a search: checks the columns, initialises the rest of the chain
    // and forgets the prepared aggregate. Every kind does these three steps.
    virtual void init();
    // The first row in [start, end) satisfying this node's own condition, or
    // npos (never end).
    virtual size_t find_first_local(size_t start, size_t end) = 0;
    // The first rows in [start, end) satisfying this node's own condition,
    // ascending, at most cap of them, into out; returns how many. Kinds
    // that read a leaf at a time override it with a loop over the leaf.
    virtual size_t find_matches_local(size_t start, size_t end, size_t* out, size_t cap);
    virtual void aggregate_local_prepare(Action action, DataType column_type, bool nullable);
    // Proposes rows of this node's condition in [start, end), at most
    // local_limit of them, has the rest of the chain confirm each, hands the
    // confirmed ones to the prepared operation and learns how far apart this
    // node's matches lie. Returns where the next scan starts; npos when the
    // operation stopped the search.
    virtual size_t aggregate_local(QueryStateBase* state, size_t start, size_t end, size_t local_limit,
                                   SequentialGetterBase* source_column);
    // The first problem found in the chain, or the empty string.
    virtual std::string validate();
    // A copy with its chain. With patches, the copy holds no accessor of this
    // transaction: it records what it needs at the end of the list and is
    // bound again after apply_handover_patch.
    virtual std::unique_ptr<ParentNode> clone(QueryNodeHandoverPatches* patches = nullptr) const = 0;
    // Takes this node's records from the end of the list, in the reverse of
    // the order in which clone made them.
    virtual void apply_handover_patch(QueryNodeHandoverPatches& patches, Group& group);
    // Throws LogicError column_does_not_exist when a column the node reads no
    // longer belongs to its table.
    virtual void verify_column() const = 0;
    virtual std::string describe(util::serializer::DescriptionContext& state) const;
    virtual std::string describe_condition() const;
    // This node's text, then " and " and the rest of the chain.
    virtual std::string describe_expression(util::serializer::DescriptionContext& state) const;
    // The node has a new table: re-read its column accessors.
    virtual void table_changed() = 0;

    // Binds the whole chain, last node first; nothing when it is the node's
    // table already.
    void set_table(TableRef table);
    // Appends at the end of the chain.
    void add_child(std::unique_ptr<ParentNode> child);
    // Gives every node of the chain its children: the chain in order, with
    // that node moved to the front. The list is held once, by this node.
    void gather_children();
    // The children as gathered: child(0) is this node.
    size_t num_children() const noexcept
    {
        return m_chain ? m_chain->size() : 0;
    }
    ParentNode* child(size_t i) const noexcept
    {
        if (i == 0)
            return const_cast<ParentNode*>(this);
        return (*m_chain)[i <= m_chain_position ? i - 1 : i];
    }
    // The first row of [start, end) that every child accepts, or npos. Each
    // proposal is confirmed by the nodes after its proposer in cyclic order.
    size_t find_first(size_t start, size_t end);
    // Keeps those of the ascending rows[0, n) that every other child accepts,
    // in order, and returns how many stay. A child at a time tests the rows
    // the children before it kept, so a long chain is read once per batch of
    // rows rather than once per row.
    size_t confirm_rows(size_t* rows, size_t n);
    // Candidates an aggregate proposes and confirms together.
    static constexpr size_t match_batch = 256;
    // How many candidates the next batch may hold: at most `wanted`, and no
    // more than the operation can still take, so a search that wants one
    // match confirms no rows past it. At least one.
    static size_t batch_size(const QueryStateBase* state, size_t wanted) noexcept
    {
        uint64_t room = state->m_limit > state->m_match_count ? state->m_limit - state->m_match_count : 1;
        return room < wanted ? size_t(room) : wanted;
    }
    // What the search loop minimises.
    double cost() const noexcept
    {
        return 512.0 / m_dD + m_dT;
    }

    std::unique_ptr<ParentNode> m_next;
    // The gathered chain, in order, and this node's place in it. Borrowed
    // from the node that gathered it; valid from gather_children to the next
    // init.
    const std::vector<ParentNode*>* m_chain = nullptr;
    size_t m_chain_position = 0;
    // npos for nodes without a column of their own.
    size_t m_column_index = npos;
    // Average distance between this node's own matches, learnt by scanning.
    double m_dD = 100.0;
    // Cost of testing one row; exactly 0.0 lets the node scan to the end.
    double m_dT = 0.0;
    size_t m_probes = 0;
    size_t m_matches = 0;
    ColumnAction m_column_action = nullptr;
    TableRef m_table;
    std::string m_error;

protected:
    // The base of every clone: the rest of the chain cloned first, the
    // statistics copied, the table kept only for a plain copy.
    ParentNode(const ParentNode& from, QueryNodeHandoverPatches* patches);

    // The three steps every init starts with.
    void init_base();
    // The rest of the chain's problems, for a validate that checked its own.
    std::string validate_rest();
    // Whether the accessor with this identity is still one of the table's
    // column accessors, looked up at column_ndx first.
    bool column_is_in_table(const ColumnBase* column, uint64_t accessor_id, size_t column_ndx) const noexcept;

private:
    // Held by the node that gathered the chain.
    std::vector<ParentNode*> m_gathered;
    // The chain's last node as add_child last found it: appending walks on
    // from there, so a chain of n conditions is built in O(n).
    ParentNode* m_last_hint = nullptr;
};

// The base of the nodes that test one column. It holds the state of one local
// aggregate run of the integer nodes that hand whole leaves to the kernels.
class ColumnNodeBase : public ParentNode {
public:
    // The per-match operation of a run by a node alone: the action is
    // applied, reading the source column's value (SourceColumn) where the
    // action needs one. False stops the search.
    template <Action action, class SourceColumn>
    bool match_callback(size_t row);
    // The same for the candidates rows[0, n) of a node with a chain: the
    // rest of the chain confirms them, then the action runs on those that
    // stay, in order.
    template <Action action, class SourceColumn>
    static bool match_batch_callback(ColumnNodeBase& node, size_t* rows, size_t n);

protected:
    using ParentNode::ParentNode;
    ColumnNodeBase(const ColumnNodeBase& from, QueryNodeHandoverPatches* patches)
        : ParentNode(from, patches)
    {
    }

    size_t m_last_match = npos;
    size_t m_run_matches = 0;
    size_t m_run_limit = 0;
    bool m_source_is_float = false;
    Action m_action = action_Count;
    QueryStateBase* m_aggregate_state = nullptr;
    SequentialGetterBase* m_source_getter = nullptr;
};

// The integer nodes over a plain (Column<int64_t>) or nullable
// (Column<util::Optional<int64_t>>) integer column; boolean and old date-time
// columns are integer columns too. The node walks the column leaf by leaf with
// one leaf accessor of its own, re-attached without allocating.
template <class ColType>
class IntegerNodeBase : public ColumnNodeBase {
public:
    using TConditionValue = typename ColType::value_type;
    using LeafType = typename ColType::LeafType;
    static constexpr bool nullable = !std::is_same_v<TConditionValue, int64_t>;

    void init() override;
    void verify_column() const override;
    void table_changed() override;

    const TConditionValue& get_needle() const noexcept
    {
        return m_needle;
    }
    bool has_same_column(const IntegerNodeBase& other) const noexcept
    {
        return m_condition_column == other.m_condition_column;
    }

protected:
    IntegerNodeBase(TConditionValue needle, size_t column_ndx) noexcept;
    IntegerNodeBase(const IntegerNodeBase& from, QueryNodeHandoverPatches* patches);

    // Makes the leaf holding row the current one unless it is already.
    void cache_leaf(size_t row)
    {
        if (row >= m_leaf_end || row < m_leaf_begin)
            position_leaf(row);
    }
    void position_leaf(size_t row);
    // The first index in [s, e) of the current leaf matching the kernel
    // condition, or npos.
    size_t find_first_in_leaf(int cond, size_t s, size_t e) const;
    // The column's text, then the operator and the needle.
    std::string describe_with(util::serializer::DescriptionContext& state, const char* op,
                              const TConditionValue& needle) const;
    static std::string needle_text(const TConditionValue& needle);
    static int64_t needle_value(const TConditionValue& needle) noexcept;
    static bool needle_is_null(const TConditionValue& needle) noexcept;

    TConditionValue m_needle;
    const ColType* m_condition_column = nullptr;
    // The identity of m_condition_column, never shared by a later accessor
    // made at the same address.
    uint64_t m_condition_column_id = 0;
    std::optional<LeafType> m_leaf_accessor;
    const LeafType* m_leaf = nullptr;
    size_t m_leaf_begin = npos;
    // 0 forces the next access to position a leaf.
    size_t m_leaf_end = 0;
    // Reset with m_leaf_end.
    BpTreeNode::LeafWalk m_walk;
};

// NotEqual, Greater and Less on an integer column, and NonNull, the condition
// of the inclusive bounds that every non-null value meets. The first three run
// their aggregates a leaf at a time through the kernels: alone and without a
// foreign source the kernels apply the action themselves, else each candidate
// goes from the word scans to match_callback directly (alone) or into a batch
// that the rest of the chain confirms (match_batch_callback).
template <class ColType, class Cond>
class IntegerNode : public IntegerNodeBase<ColType> {
public:
    using Base = IntegerNodeBase<ColType>;
    using typename Base::TConditionValue;
    // A leaf search of rows [start, leaf index end) of the current leaf.
    using LeafSearchFn = bool (IntegerNode::*)(size_t start, size_t end);
    static constexpr bool leaf_runs = !std::is_same_v<Cond, NonNull>;

    IntegerNode(TConditionValue needle, size_t column_ndx) noexcept
        : Base(needle, column_ndx)
    {
    }

    size_t find_first_local(size_t start, size_t end) override;
    void aggregate_local_prepare(Action action, DataType column_type, bool nullable) override;
    size_t aggregate_local(QueryStateBase* state, size_t start, size_t end, size_t local_limit,
                           SequentialGetterBase* source_column) override;
    // The leaf search of one action and source kind; fatal for a combination
    // no aggregate makes.
    static LeafSearchFn get_specialized_callback(Action action, DataType column_type, bool nullable);
    template <Action action, class SourceColumn>
    bool leaf_search(size_t start, size_t end);
    std::string describe(util::serializer::DescriptionContext& state) const override;
    std::string describe_condition() const override;
    std::unique_ptr<ParentNode> clone(QueryNodeHandoverPatches* patches) const override
    {
        return std::unique_ptr<ParentNode>(new IntegerNode(*this, patches));
    }

private:
    IntegerNode(const IntegerNode& from, QueryNodeHandoverPatches* patches)
        : Base(from, patches)
    {
    }

    LeafSearchFn m_leaf_search = nullptr;
    // The prepared source is this node's own column, read by the kernels.
    bool m_source_is_condition_column = false;
};

// The hash set of the needles of merged equality alternatives; the null
// needle is an element of its own.
template <class T>
struct NeedleHash {
    size_t operator()(const T& v) const noexcept
    {
        if constexpr (std::is_same_v<T, int64_t>)
            return std::hash<int64_t>()(v);
        else
            return v ? std::hash<int64_t>()(*v) : 0;
    }
};

// Equality on an integer column: one needle, or a set of needles once
// alternatives were merged into the node; on a column with a search index the
// rows come from the index, asked once per init.
template <class ColType>
class IntegerNode<ColType, Equal> : public IntegerNodeBase<ColType> {
public:
    using Base = IntegerNodeBase<ColType>;
    using typename Base::TConditionValue;
    using NeedleSet = std::unordered_set<TConditionValue, NeedleHash<TConditionValue>>;

    // From this many needles on, each value costs one hash lookup instead of a
    // walk of the set.
    static constexpr size_t linear_search_limit = 21;

    IntegerNode(TConditionValue needle, size_t column_ndx);
    ~IntegerNode() noexcept override;

    void init() override;
    size_t find_first_local(size_t start, size_t end) override;
    std::string describe(util::serializer::DescriptionContext& state) const override;
    std::unique_ptr<ParentNode> clone(QueryNodeHandoverPatches* patches) const override
    {
        return std::unique_ptr<ParentNode>(new IntegerNode(*this, patches));
    }

    // Takes over the needle of an equality node of the same column (whose own
    // set is empty); the caller destroys it afterwards.
    void consume_condition(IntegerNode* other);
    const NeedleSet& get_needles() const noexcept
    {
        return m_needles;
    }
    bool has_search_index() const noexcept
    {
        return this->m_condition_column && this->m_condition_column->has_search_index();
    }

private:
    IntegerNode(const IntegerNode& from, QueryNodeHandoverPatches* patches);

    bool index_path() const noexcept
    {
        return m_needles.empty() && this->m_condition_column->has_search_index();
    }
    size_t find_first_from_index(size_t start, size_t end);
    bool matches_needles(const TConditionValue& v) const;

    NeedleSet m_needles;
    std::unique_ptr<IntegerColumn> m_result;
    size_t m_needle_count = 0;
    size_t m_result_pos = 0;
    size_t m_last_start = 0;
    size_t m_result_size = 0;
};

// A float or double column against a constant under one of the six orders.
// Null is the marker's bit pattern, never a NaN test; on a column that is not
// nullable a null needle acts as a NaN. Reads each leaf through its cursor.
template <class ColType, class Cond>
class FloatDoubleNode : public ParentNode {
public:
    using T = typename ColType::value_type;

    FloatDoubleNode(T value, size_t column_ndx);

    void init() override;
    size_t find_first_local(size_t start, size_t end) override;
    size_t find_matches_local(size_t start, size_t end, size_t* out, size_t cap) override;
    std::unique_ptr<ParentNode> clone(QueryNodeHandoverPatches* patches) const override
    {
        return std::unique_ptr<ParentNode>(new FloatDoubleNode(*this, patches));
    }
    void verify_column() const override;
    std::string describe(util::serializer::DescriptionContext& state) const override;
    std::string describe_condition() const override
    {
        return Cond::description();
    }
    void table_changed() override;

private:
    FloatDoubleNode(const FloatDoubleNode& from, QueryNodeHandoverPatches* patches);

    template <class Pred>
    size_t scan(size_t start, size_t end, Pred pred);
    template <class Pred>
    size_t collect(size_t start, size_t end, size_t* out, size_t cap, Pred pred);

    T m_value;
    SequentialGetter<ColType> m_condition_column;
    uint64_t m_condition_column_id = 0;
};

// A timestamp column against a constant under one of the six orders. The
// seconds (a nullable integer tree) are searched a leaf at a time by the
// first-match kernels; nanoseconds are read only to confirm a candidate or
// to break a tie of seconds. Both leaf accessors live in the node.
class TimestampNodeBase : public ParentNode {
public:
    void init() override;
    void verify_column() const override;
    void table_changed() override;

protected:
    TimestampNodeBase(Timestamp value, size_t column_ndx);
    TimestampNodeBase(const TimestampNodeBase& from, QueryNodeHandoverPatches* patches);

    // The first row of [start, end) whose seconds pass the leaf condition
    // (with the needle's seconds, or null), or npos.
    template <class LeafCond>
    size_t scan_seconds(size_t start, size_t end);
    util::Optional<int64_t> seconds_at(size_t row);
    int32_t nanoseconds_at(size_t row);
    std::string describe_with(util::serializer::DescriptionContext& state, const char* op) const;

    Timestamp m_value;
    util::Optional<int64_t> m_needle_seconds;
    const TimestampColumn* m_condition_column = nullptr;
    uint64_t m_condition_column_id = 0;
    bool m_column_nullable = false;
    std::optional<ArrayIntNull> m_seconds_leaf_cache;
    const ArrayIntNull* m_seconds_leaf = nullptr;
    size_t m_seconds_leaf_start = npos;
    size_t m_seconds_leaf_end = 0;
    std::optional<ArrayInteger> m_nanoseconds_leaf_cache;
    const ArrayInteger* m_nanoseconds_leaf = nullptr;
    size_t m_nanoseconds_leaf_start = npos;
    size_t m_nanoseconds_leaf_end = 0;
};

template <class Cond>
class TimestampNode : public TimestampNodeBase {
public:
    TimestampNode(Timestamp value, size_t column_ndx)
        : TimestampNodeBase(value, column_ndx)
    {
    }

    size_t find_first_local(size_t start, size_t end) override;
    std::unique_ptr<ParentNode> clone(QueryNodeHandoverPatches* patches) const override
    {
        return std::unique_ptr<ParentNode>(new TimestampNode(*this, patches));
    }
    std::string describe(util::serializer::DescriptionContext& state) const override
    {
        return describe_with(state, Cond::description());
    }

private:
    TimestampNode(const TimestampNode& from, QueryNodeHandoverPatches* patches)
        : TimestampNodeBase(from, patches)
    {
    }
};

// The base of the string nodes: an owned copy of the needle (absent for
// null), the condition column (a string or a string-enumeration column) and
// one cached leaf accessor, re-fetched when a row leaves its range.
class StringNodeBase : public ParentNode {
public:
    void verify_column() const override;
    void table_changed() override;
    std::string describe(util::serializer::DescriptionContext& state) const override;

    // The value of a row of the condition column.
    StringData get_string(size_t row);

protected:
    StringNodeBase(StringData needle, size_t column_ndx);
    StringNodeBase(const StringNodeBase& from, QueryNodeHandoverPatches* patches);

    // The steps every string node's init takes: the column checks, the rest
    // of the chain, fresh statistics and an empty leaf cache.
    void init_string_base();
    StringData needle() const noexcept
    {
        return m_needle ? StringData(*m_needle) : StringData();
    }
    bool is_enumeration() const noexcept
    {
        return m_enum_column != nullptr;
    }
    // Makes the leaf holding row the cached one; answers its size.
    size_t fetch_leaf(size_t row);
    StringData leaf_value(size_t ndx_in_leaf) const noexcept;

    std::optional<std::string> m_needle;
    const ColumnBase* m_condition_column = nullptr;
    uint64_t m_condition_column_id = 0;
    // Set when the condition column is a string-enumeration column.
    const StringEnumColumn* m_enum_column = nullptr;
    std::unique_ptr<Array> m_leaf;
    int m_leaf_kind = 0;
    size_t m_leaf_end = 0;
    size_t m_leaf_begin = 0;
    size_t m_scan_end = 0;
};

// Every string condition but the equalities: NotEqual, BeginsWith, EndsWith,
// Contains, Like and their case-insensitive forms. The case-folded needles and
// the substring skip table are made once, when the node is built.
template <class Cond>
class StringNode : public StringNodeBase {
public:
    StringNode(StringData needle, size_t column_ndx);

    void init() override;
    size_t find_first_local(size_t start, size_t end) override;
    std::unique_ptr<ParentNode> clone(QueryNodeHandoverPatches* patches) const override
    {
        return std::unique_ptr<ParentNode>(new StringNode(*this, patches));
    }
    std::string describe_condition() const override
    {
        return Cond::description();
    }

private:
    StringNode(const StringNode& from, QueryNodeHandoverPatches* patches);

    bool matches(StringData value) const noexcept;

    std::string m_needle_upper;
    std::string m_needle_lower;
    ContainsInsSkipTable m_skip_table{};
};

// Equality of strings: through the column's search index (the rows asked
// once per search, then walked forward), through the keys of a
// string-enumeration column, or leaf by leaf.
class StringNodeEqualBase : public StringNodeBase {
public:
    ~StringNodeEqualBase() noexcept override;

    void init() override;
    size_t find_first_local(size_t start, size_t end) override;

protected:
    StringNodeEqualBase(StringData needle, size_t column_ndx);
    StringNodeEqualBase(const StringNodeEqualBase& from, QueryNodeHandoverPatches* patches);

    // Whether this search takes its rows from the search index.
    virtual bool uses_index() const noexcept;
    // Whether this search takes its rows from the enumeration's keys.
    virtual bool uses_keys() const noexcept;
    // Whether the node tests a set of merged needles rather than m_needle.
    virtual bool has_needle_set() const noexcept
    {
        return false;
    }
    virtual void prepare_index_results() = 0;
    virtual size_t find_first_in_leaves(size_t start, size_t end) = 0;
    void release_index_results() noexcept;
    // Takes an index answer: no rows, one row, or a row list of the index.
    void take_index_answer(int find_result, size_t payload, size_t begin, size_t end);
    void own_results(std::unique_ptr<IntegerColumn> results);

    // A key past the enumeration's list names no string, so a scan that
    // passed over it would answer for a row it could not read: each leaf of
    // keys is held to the list once, when the scan first reaches it.
    void check_keys_of_leaf(const ArrayInteger& leaf) const noexcept;

    size_t m_key_index = npos;
    size_t m_results_pos = 0;
    SequentialGetter<IntegerColumn> m_key_reader;
    size_t m_keys_checked_end = 0;
    std::unique_ptr<IntegerColumn> m_index_results;
    bool m_index_results_owned = false;
    std::unique_ptr<SequentialGetter<IntegerColumn>> m_results_reader;
    size_t m_results_begin = 0;
    size_t m_results_end = 0;
    size_t m_last_start = npos;
    // A lone null needle on a column that holds no null finds nothing,
    // whatever the leaves would say. A needle set still finds the rows of
    // its other needles.
    bool m_finds_nothing = false;
};

// The string hash set of merged needles; null is a needle of its own.
struct StringNeedleHash {
    size_t operator()(const StringData& v) const noexcept
    {
        return v.is_null() ? 0 : size_t(util::string_hash(v.data(), v.size()));
    }
};

template <>
class StringNode<Equal> : public StringNodeEqualBase {
public:
    using NeedleSet = std::unordered_set<StringData, StringNeedleHash>;
    // From this many needles on, each value costs one hash lookup.
    static constexpr size_t hash_search_limit = 20;

    StringNode(StringData needle, size_t column_ndx);

    std::unique_ptr<ParentNode> clone(QueryNodeHandoverPatches* patches) const override
    {
        return std::unique_ptr<ParentNode>(new StringNode(*this, patches));
    }
    std::string describe(util::serializer::DescriptionContext& state) const override;
    std::string describe_condition() const override
    {
        return Equal::description();
    }

    // Takes over the needle of an equality node of the same column (whose own
    // set is empty); the caller destroys it afterwards.
    void consume_condition(StringNode* other);
    const NeedleSet& get_needles() const noexcept
    {
        return m_needles;
    }
    bool has_search_index() const noexcept
    {
        return m_condition_column && m_condition_column->has_search_index();
    }
    bool has_same_column(const StringNode& other) const noexcept
    {
        return m_condition_column == other.m_condition_column;
    }

private:
    StringNode(const StringNode& from, QueryNodeHandoverPatches* patches);

    bool uses_index() const noexcept override;
    bool uses_keys() const noexcept override;
    bool has_needle_set() const noexcept override
    {
        return !m_needles.empty();
    }
    void prepare_index_results() override;
    size_t find_first_in_leaves(size_t start, size_t end) override;
    void add_needle(StringData needle);
    bool in_needles(StringData value) const noexcept;

    NeedleSet m_needles;
    std::vector<std::unique_ptr<char[]>> m_needle_storage;
};

template <>
class StringNode<EqualIns> : public StringNodeEqualBase {
public:
    StringNode(StringData needle, size_t column_ndx);

    std::unique_ptr<ParentNode> clone(QueryNodeHandoverPatches* patches) const override
    {
        return std::unique_ptr<ParentNode>(new StringNode(*this, patches));
    }
    std::string describe_condition() const override
    {
        return EqualIns::description();
    }

private:
    StringNode(const StringNode& from, QueryNodeHandoverPatches* patches);

    bool uses_index() const noexcept override;
    bool uses_keys() const noexcept override
    {
        return false; // keys are exact; each value is folded instead
    }
    void prepare_index_results() override;
    size_t find_first_in_leaves(size_t start, size_t end) override;

    std::string m_needle_upper;
    std::string m_needle_lower;
};

// A binary column under one of the twelve byte-string conditions, each value
// read through the column.
template <class Cond>
class BinaryNode : public ParentNode {
public:
    BinaryNode(BinaryData value, size_t column_ndx);

    void init() override;
    size_t find_first_local(size_t start, size_t end) override;
    std::unique_ptr<ParentNode> clone(QueryNodeHandoverPatches* patches) const override
    {
        return std::unique_ptr<ParentNode>(new BinaryNode(*this, patches));
    }
    void verify_column() const override;
    std::string describe(util::serializer::DescriptionContext& state) const override;
    void table_changed() override;

private:
    BinaryNode(const BinaryNode& from, QueryNodeHandoverPatches* patches);

    std::optional<std::string> m_value;
    std::string m_value_upper;
    std::string m_value_lower;
    const BinaryColumn* m_condition_column = nullptr;
    uint64_t m_condition_column_id = 0;
    // The leaf the scan reads, and its rows [m_leaf_begin, m_leaf_end).
    MemRef m_leaf;
    size_t m_leaf_begin = 0;
    size_t m_leaf_end = 0;
};

// Row r of one column (left) against row r of another (right) of the same
// table, both of ColType and not nullable, with the plain operators of the
// type. Integer columns are compared a leaf pair at a time by the kernels.
template <class ColType, class Cond>
class TwoColumnsNode : public ParentNode {
public:
    TwoColumnsNode(size_t column_ndx_1, size_t column_ndx_2);

    void init() override;
    size_t find_first_local(size_t start, size_t end) override;
    std::unique_ptr<ParentNode> clone(QueryNodeHandoverPatches* patches) const override
    {
        return std::unique_ptr<ParentNode>(new TwoColumnsNode(*this, patches));
    }
    void verify_column() const override;
    std::string describe(util::serializer::DescriptionContext& state) const override;
    std::string describe_condition() const override
    {
        return Cond::description();
    }
    void table_changed() override;

private:
    TwoColumnsNode(const TwoColumnsNode& from, QueryNodeHandoverPatches* patches);

    size_t m_condition_column_idx1;
    size_t m_condition_column_idx2;
    SequentialGetter<ColType> m_getter1;
    SequentialGetter<ColType> m_getter2;
    uint64_t m_column_id1 = 0;
    uint64_t m_column_id2 = 0;
};

// At least one of its alternatives holds. Each alternative is a whole chain;
// the node remembers per alternative how far it searched, so a forward scan
// searches each alternative once.
class OrNode : public ParentNode {
public:
    // The first alternative may be null.
    explicit OrNode(std::unique_ptr<ParentNode> condition);
    ~OrNode() noexcept override;

    void init() override;
    size_t find_first_local(size_t start, size_t end) override;
    std::string validate() override;
    std::unique_ptr<ParentNode> clone(QueryNodeHandoverPatches* patches) const override
    {
        return std::unique_ptr<ParentNode>(new OrNode(*this, patches));
    }
    void apply_handover_patch(QueryNodeHandoverPatches& patches, Group& group) override;
    void verify_column() const override;
    std::string describe(util::serializer::DescriptionContext& state) const override;
    void table_changed() override;

    void add_alternative(std::unique_ptr<ParentNode> condition);

    std::vector<std::unique_ptr<ParentNode>> m_alternatives;
    std::vector<size_t> m_search_start;
    std::vector<size_t> m_last_result;
    std::vector<bool> m_last_is_match;
    // The alternatives the node was given; merging equalities into one node
    // never makes a well-formed alternative missing.
    size_t m_given_alternatives = 0;

private:
    OrNode(const OrNode& from, QueryNodeHandoverPatches* patches);

    template <class Kind>
    void merge_equalities();
};

// Matches the rows its negated chain does not match. It remembers one range
// already evaluated with its first match, so that growing or sliding ranges
// test each row once.
class NotNode : public ParentNode {
public:
    explicit NotNode(std::unique_ptr<ParentNode> condition);
    ~NotNode() noexcept override;

    void init() override;
    size_t find_first_local(size_t start, size_t end) override;
    std::string validate() override;
    std::unique_ptr<ParentNode> clone(QueryNodeHandoverPatches* patches) const override
    {
        return std::unique_ptr<ParentNode>(new NotNode(*this, patches));
    }
    void apply_handover_patch(QueryNodeHandoverPatches& patches, Group& group) override;
    void verify_column() const override;
    std::string describe(util::serializer::DescriptionContext& state) const override;
    void table_changed() override;

    std::unique_ptr<ParentNode> m_negated;
    size_t m_known_start = 0;
    size_t m_known_end = 0;
    size_t m_known_first = npos;

private:
    NotNode(const NotNode& from, QueryNodeHandoverPatches* patches);

    // The first row of [start, end) that the negated chain rejects, or npos.
    size_t evaluate_range(size_t start, size_t end);
};

// Runs an expression tree as a condition.
class ExpressionNode : public ParentNode {
public:
    explicit ExpressionNode(std::unique_ptr<Expression> expression);
    ~ExpressionNode() noexcept override;

    void init() override;
    size_t find_first_local(size_t start, size_t end) override;
    std::unique_ptr<ParentNode> clone(QueryNodeHandoverPatches* patches) const override
    {
        return std::unique_ptr<ParentNode>(new ExpressionNode(*this, patches));
    }
    void apply_handover_patch(QueryNodeHandoverPatches& patches, Group& group) override;
    void verify_column() const override;
    std::string describe(util::serializer::DescriptionContext& state) const override;
    void table_changed() override;

    std::unique_ptr<Expression> m_expression;

private:
    ExpressionNode(const ExpressionNode& from, QueryNodeHandoverPatches* patches);
};

// What the link-target node records for another transaction: its targets and
// the column its link column accessor had at export.
class LinksToNodeHandoverPatch : public QueryNodeHandoverPatch {
public:
    std::vector<std::unique_ptr<RowHandoverPatch>> m_target_rows;
    size_t m_origin_column_ndx = npos;
};

// Matches the rows whose link, or any entry of whose link list, refers to one
// of its target rows. The targets are row accessors registered with their
// table, so they follow their rows and detach when their rows go.
class LinksToNode : public ParentNode {
public:
    LinksToNode(size_t origin_column_ndx, const std::vector<Row>& targets);
    ~LinksToNode() noexcept override;

    size_t find_first_local(size_t start, size_t end) override;
    std::unique_ptr<ParentNode> clone(QueryNodeHandoverPatches* patches) const override
    {
        return std::unique_ptr<ParentNode>(new LinksToNode(*this, patches));
    }
    void apply_handover_patch(QueryNodeHandoverPatches& patches, Group& group) override;
    void verify_column() const override;
    // Throws SerialisationError: a condition on specific rows has no text.
    std::string describe(util::serializer::DescriptionContext& state) const override;
    std::string describe_condition() const override;
    void table_changed() override;

    size_t m_origin_column_ndx;
    std::vector<Row> m_target_rows;
    const LinkColumnBase* m_column = nullptr;
    uint64_t m_column_id = 0;
    DataType m_column_type = type_Link;

private:
    LinksToNode(const LinksToNode& from, QueryNodeHandoverPatches* patches);

    // Whether the target names a row of the column's target table.
    bool is_usable_target(const Row& target) const noexcept;
};

extern template class IntegerNodeBase<IntegerColumn>;
extern template class IntegerNodeBase<IntNullColumn>;
extern template class IntegerNode<IntegerColumn, Equal>;
extern template class IntegerNode<IntNullColumn, Equal>;
extern template class IntegerNode<IntegerColumn, NotEqual>;
extern template class IntegerNode<IntNullColumn, NotEqual>;
extern template class IntegerNode<IntegerColumn, Greater>;
extern template class IntegerNode<IntNullColumn, Greater>;
extern template class IntegerNode<IntegerColumn, Less>;
extern template class IntegerNode<IntNullColumn, Less>;
extern template class IntegerNode<IntegerColumn, NonNull>;
extern template class IntegerNode<IntNullColumn, NonNull>;
#define TESSEL_FLOAT_NODES(ColType)                                                                                \
    extern template class FloatDoubleNode<ColType, Equal>;                                                         \
    extern template class FloatDoubleNode<ColType, NotEqual>;                                                      \
    extern template class FloatDoubleNode<ColType, Greater>;                                                       \
    extern template class FloatDoubleNode<ColType, GreaterEqual>;                                                  \
    extern template class FloatDoubleNode<ColType, Less>;                                                          \
    extern template class FloatDoubleNode<ColType, LessEqual>;
TESSEL_FLOAT_NODES(Column<float>)
TESSEL_FLOAT_NODES(Column<double>)
#undef TESSEL_FLOAT_NODES
extern template class TimestampNode<Equal>;
extern template class TimestampNode<NotEqual>;
extern template class TimestampNode<Greater>;
extern template class TimestampNode<GreaterEqual>;
extern template class TimestampNode<Less>;
extern template class TimestampNode<LessEqual>;
#define TESSEL_BYTES_NODES(Node)                                                                                   \
    extern template class Node<NotEqual>;                                                                          \
    extern template class Node<NotEqualIns>;                                                                       \
    extern template class Node<BeginsWith>;                                                                        \
    extern template class Node<BeginsWithIns>;                                                                     \
    extern template class Node<EndsWith>;                                                                          \
    extern template class Node<EndsWithIns>;                                                                       \
    extern template class Node<Contains>;                                                                          \
    extern template class Node<ContainsIns>;                                                                       \
    extern template class Node<Like>;                                                                              \
    extern template class Node<LikeIns>;
TESSEL_BYTES_NODES(StringNode)
TESSEL_BYTES_NODES(BinaryNode)
#undef TESSEL_BYTES_NODES
extern template class BinaryNode<Equal>;
#define TESSEL_PAIR_NODES(ColType)                                                                                 \
    extern template class TwoColumnsNode<ColType, Equal>;                                                          \
    extern template class TwoColumnsNode<ColType, NotEqual>;                                                       \
    extern template class TwoColumnsNode<ColType, Less>;                                                           \
    extern template class TwoColumnsNode<ColType, Greater>;                                                        \
    extern template class TwoColumnsNode<ColType, GreaterEqual>;                                                   \
    extern template class TwoColumnsNode<ColType, LessEqual>;
TESSEL_PAIR_NODES(IntegerColumn)
TESSEL_PAIR_NODES(Column<float>)
TESSEL_PAIR_NODES(Column<double>)
#undef TESSEL_PAIR_NODES
extern template class BinaryNode<EqualIns>;

} // namespace tessel

#endif // TESSEL_QUERY_ENGINE_HPP
