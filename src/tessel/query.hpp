// The query: the conditions of one search over one table, optionally limited
// to the rows of a table view or a link list. Conditions are added by typed
// builders and shaped into a tree by groups, alternatives and negation;
// nothing is evaluated until a search runs. A query belongs to the thread of
// its transaction and runs one search at a time; it crosses transactions only
// by hand-over.
#ifndef TESSEL_QUERY_HPP
#define TESSEL_QUERY_HPP

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <tessel/binary_data.hpp>
#include <tessel/data_type.hpp>
#include <tessel/handover_patch.hpp>
#include <tessel/null.hpp>
#include <tessel/query_engine.hpp>
#include <tessel/row.hpp>
#include <tessel/string_data.hpp>
#include <tessel/table_ref.hpp>
#include <tessel/timestamp.hpp>

namespace tessel {

class Descriptor;
class Expression;
class Group;
class LinkView;
class RowIndexes;
class TableView;
class TableViewBase;
struct TableViewHandoverPatch;
class ViewDescriptorChain;
using DescriptorRef = std::shared_ptr<Descriptor>;
using LinkViewRef = std::shared_ptr<LinkView>;

// One open parenthesis of a query under construction.
struct QueryGroup {
    enum class State : int32_t {
        // New conditions are ANDed onto the root.
        Default = 0,
        // The root is an alternatives node; the next condition starts a new
        // alternative.
        NewAlternative = 1,
        // The next condition is ANDed onto the last alternative.
        InAlternative = 2,
    };

    std::unique_ptr<ParentNode> m_root;
    // Set by Not: the first node that reaches the group is negated and the
    // group closed.
    bool m_pending_not = false;
    State m_state = State::Default;
};

// Everything of a query that names accessors of one transaction, by index.
// Filled by the export constructors, consumed by apply_patch.
struct QueryHandoverPatch {
    QueryHandoverPatch() noexcept;
    ~QueryHandoverPatch() noexcept;
    QueryHandoverPatch(QueryHandoverPatch&&) noexcept;
    QueryHandoverPatch& operator=(QueryHandoverPatch&&) noexcept;

    std::unique_ptr<TableHandoverPatch> m_table_patch;
    std::unique_ptr<LinkListHandoverPatch> m_link_list_patch;
    QueryNodeHandoverPatches m_node_data;
    // The view the query is restricted to, when it owns one.
    std::unique_ptr<TableViewHandoverPatch> m_table_view_data;
};

class Query {
public:
    Query();
    Query(Table& table, TableViewBase* view = nullptr);
    Query(const Table& table, const TableViewBase* view = nullptr);
    Query(const Table& table, const LinkViewRef& list);
    Query(Table& table, std::unique_ptr<TableViewBase> view);
    // The expression's table, when it reads one, becomes the query's.
    explicit Query(std::unique_ptr<Expression> expression);
    // An independent copy: every condition cloned; a view the source owns is
    // cloned too, anything else shared.
    Query(const Query& other);
    Query(Query&& other) noexcept;
    Query& operator=(const Query& other);
    Query& operator=(Query&& other) noexcept;
    ~Query() noexcept;

    // Hand-over export: a copy that names nothing of this transaction, with
    // everything that does written into the patch. The mode says what an
    // exported view keeps of its rows.
    Query(const Query& source, QueryHandoverPatch& patch, PayloadMode mode);
    Query(Query& source, QueryHandoverPatch& patch, PayloadMode mode);
    // In the importing transaction, on an exported copy: re-creates the
    // accessors the patch names in the group and binds the conditions.
    void apply_patch(QueryHandoverPatch& patch, Group& group);

    // --- Conditions on integer, boolean and old date-time columns ---

    Query& equal(size_t column_ndx, int64_t value);
    Query& equal(size_t column_ndx, int value);
    Query& equal(size_t column_ndx, bool value);
    Query& not_equal(size_t column_ndx, int64_t value);
    Query& not_equal(size_t column_ndx, int value);
    Query& greater(size_t column_ndx, int64_t value);
    Query& greater_equal(size_t column_ndx, int64_t value);
    Query& less_equal(size_t column_ndx, int64_t value);
    Query& less(size_t column_ndx, int64_t value);
    // An int needle is an integer one, not a float or double one.
    Query& greater(size_t column_ndx, int value)
    {
        return greater(column_ndx, int64_t(value));
    }
    Query& greater_equal(size_t column_ndx, int value)
    {
        return greater_equal(column_ndx, int64_t(value));
    }
    Query& less_equal(size_t column_ndx, int value)
    {
        return less_equal(column_ndx, int64_t(value));
    }
    Query& less(size_t column_ndx, int value)
    {
        return less(column_ndx, int64_t(value));
    }
    // The cells that are null; an integer column that cannot hold null is a
    // type mismatch.
    Query& equal(size_t column_ndx, null);

    // --- Conditions on float, double and timestamp columns (no conversion
    // between the value types) ---

    Query& equal(size_t column_ndx, float value);
    Query& not_equal(size_t column_ndx, float value);
    Query& greater(size_t column_ndx, float value);
    Query& greater_equal(size_t column_ndx, float value);
    Query& less_equal(size_t column_ndx, float value);
    Query& less(size_t column_ndx, float value);
    Query& equal(size_t column_ndx, double value);
    Query& not_equal(size_t column_ndx, double value);
    Query& greater(size_t column_ndx, double value);
    Query& greater_equal(size_t column_ndx, double value);
    Query& less_equal(size_t column_ndx, double value);
    Query& less(size_t column_ndx, double value);
    Query& equal(size_t column_ndx, Timestamp value);
    Query& not_equal(size_t column_ndx, Timestamp value);
    Query& greater(size_t column_ndx, Timestamp value);
    Query& greater_equal(size_t column_ndx, Timestamp value);
    Query& less_equal(size_t column_ndx, Timestamp value);
    Query& less(size_t column_ndx, Timestamp value);

    // --- Conditions on string and binary columns; a null needle is not the
    // empty one. case_sensitive false folds ASCII letters only ---

    Query& equal(size_t column_ndx, StringData value, bool case_sensitive = true);
    Query& not_equal(size_t column_ndx, StringData value, bool case_sensitive = true);
    Query& begins_with(size_t column_ndx, StringData value, bool case_sensitive = true);
    Query& ends_with(size_t column_ndx, StringData value, bool case_sensitive = true);
    Query& contains(size_t column_ndx, StringData value, bool case_sensitive = true);
    Query& like(size_t column_ndx, StringData value, bool case_sensitive = true);
    // A string literal is a string needle, not a bool one.
    Query& equal(size_t column_ndx, const char* value, bool case_sensitive = true)
    {
        return equal(column_ndx, StringData(value), case_sensitive);
    }
    Query& not_equal(size_t column_ndx, const char* value, bool case_sensitive = true)
    {
        return not_equal(column_ndx, StringData(value), case_sensitive);
    }
    Query& begins_with(size_t column_ndx, const char* value, bool case_sensitive = true)
    {
        return begins_with(column_ndx, StringData(value), case_sensitive);
    }
    Query& ends_with(size_t column_ndx, const char* value, bool case_sensitive = true)
    {
        return ends_with(column_ndx, StringData(value), case_sensitive);
    }
    Query& contains(size_t column_ndx, const char* value, bool case_sensitive = true)
    {
        return contains(column_ndx, StringData(value), case_sensitive);
    }
    Query& like(size_t column_ndx, const char* value, bool case_sensitive = true)
    {
        return like(column_ndx, StringData(value), case_sensitive);
    }
    Query& equal(size_t column_ndx, BinaryData value, bool case_sensitive = true);
    Query& not_equal(size_t column_ndx, BinaryData value, bool case_sensitive = true);
    Query& begins_with(size_t column_ndx, BinaryData value, bool case_sensitive = true);
    Query& ends_with(size_t column_ndx, BinaryData value, bool case_sensitive = true);
    Query& contains(size_t column_ndx, BinaryData value, bool case_sensitive = true);
    Query& like(size_t column_ndx, BinaryData value, bool case_sensitive = true);

    // Row r of one column against row r of another, both of type T (int64_t,
    // float or double) and not nullable; Cond is Equal, NotEqual, Less,
    // LessEqual, Greater or GreaterEqual. Anything else is a type mismatch.
    template <class ColType, class Cond>
    Query& compare_columns(size_t column_ndx_1, size_t column_ndx_2);
    // The rows whose link or link list refers to the target row.
    Query& links_to(size_t column_ndx, const Row& target_row);
    Query& expression(std::unique_ptr<Expression> expression);

    // The funnel of every condition: binds the node to the table and places
    // it in the current group.
    Query& add_node(std::unique_ptr<ParentNode> node);

    // --- Shaping the tree ---

    Query& group();
    Query& end_group();
    // Starts an alternative; binds looser than the ANDs around it.
    Query& Or();
    // Negates the next condition or parenthesis.
    Query& Not();
    // ANDs the other query's conditions into this one.
    Query& and_query(Query&& other);
    Query& and_query(const Query& other)
    {
        return and_query(Query(other));
    }

    // Only on a query without a table.
    void set_table(TableRef table);
    const TableRef& get_table() const noexcept
    {
        return m_table;
    }

    // --- Searching ---
    //
    // A search that met damage in what it read (a read that may not throw
    // handed it a stand-in), or runs in a transaction that met damage no
    // call has reported, throws InvalidDatabase naming the file: so do
    // find, find_all, count and every aggregate of a view a query makes.

    // The first match at or after begin, or npos.
    size_t find(size_t begin = 0);
    // The number of matches in [start, end), at most limit.
    size_t count(size_t start = 0, size_t end = npos, size_t limit = npos);
    size_t do_count(size_t start = 0, size_t end = npos, size_t limit = npos);
    // Appends the matches of [start, end), at most limit, to the view's rows:
    // in row order, or in the restricting view's order. A view that already
    // holds limit rows gets no more.
    void find_all(TableViewBase& view, size_t start = 0, size_t end = npos, size_t limit = npos);
    // A view of the matches that re-runs this query whenever it syncs.
    TableView find_all(size_t start = 0, size_t end = npos, size_t limit = npos);
    // All matches, sorted, made distinct and limited by the ordering.
    TableView find_all(const ViewDescriptorChain& ordering);
    // The number of rows find_all with the ordering gives.
    size_t count(const ViewDescriptorChain& ordering);

    // The table view this query was built over, if any.
    TableViewBase* get_source_view() const noexcept
    {
        return m_source_view;
    }
    // Whether a view or a link list restricts the rows (and their order).
    bool is_restricted() const noexcept
    {
        return m_restricting_view != nullptr;
    }
    // Whether the link list or backlink row that restricts the rows is gone.
    bool source_is_gone() const noexcept;

    // The version of what the query reads: the restricting view's, else the
    // table's content version; nothing without a table.
    std::optional<uint64_t> sync_view_if_needed() const;

    // The empty string when the query is well formed, else its first problem.
    std::string validate();
    // The query in the query language; throws SerialisationError when it has
    // no text.
    std::string get_description();
    std::string get_description(util::serializer::DescriptionContext& state);

    // The cost-ordered search loop over the root's chain; matches reach the
    // state in ascending row order.
    void aggregate_internal(Action action, DataType column_type, bool nullable, ParentNode* root,
                            QueryStateBase* state, size_t start, size_t end, SequentialGetterBase* source_column);

    // The condition tree of the whole query, or null.
    ParentNode* root_node() const noexcept
    {
        return m_groups.empty() ? nullptr : m_groups[0].m_root.get();
    }

private:
    std::string m_error;
    std::vector<QueryGroup> m_groups;
    DescriptorRef m_descriptor;
    TableRef m_table;
    RowIndexes* m_restricting_view = nullptr;
    LinkViewRef m_source_link_view;
    TableViewBase* m_source_view = nullptr;
    std::unique_ptr<TableViewBase> m_owned_view;

    // Views read the query's table and restricting view.
    friend class TableViewBase;

    // A query over a table: checks that it is attached.
    void attach_table(Table* table);
    void fetch_descriptor();
    void init();
    void handle_pending_not();
    // The refusals every search makes first.
    void check_searchable() const;
    // And the one it makes last.
    void report_damage_met() const;
    size_t find_row(size_t begin);
    // The column's type for a typed builder, after the table checks.
    DataType column_type_for_builder(size_t column_ndx, bool& nullable) const;
    template <class Cond>
    Query& add_integer_condition(size_t column_ndx, int64_t value);
    // One typed condition on a column of the needle's own type.
    template <class Cond, class T>
    Query& add_condition(size_t column_ndx, T value);
    Query& add_null_condition(size_t column_ndx);
    // The condition every non-null value meets, written as the inclusive
    // bound that made it.
    Query& add_bound_condition(size_t column_ndx, int64_t bound);
    void find_all_rows(IntegerColumn& rows, size_t start, size_t end, size_t limit);
    size_t view_size() const noexcept;
    // The row at a position of the restricting view; npos for an entry whose
    // row went. bound is the view's row_bound(), read once per pass: an
    // entry at or past it is refused (InvalidDatabase).
    size_t view_row(size_t position, size_t bound) const;
};

} // namespace tessel

#endif // TESSEL_QUERY_HPP
