// The accessor of one table: a group-level table, a subtable in a cell of a
// subtable or mixed column, or a free-standing table that belongs to no
// group. It holds the table's stored arrays (its top array when it has its
// own spec, and its columns array), the spec accessor and one column
// accessor per column, and it keeps the row accessors and views that follow
// its rows.
#ifndef TESSEL_TABLE_HPP
#define TESSEL_TABLE_HPP

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <typeinfo>
#include <utility>
#include <vector>

#include <tessel/array.hpp>
#include <tessel/binary_data.hpp>
#include <tessel/column_type.hpp>
#include <tessel/data_type.hpp>
#include <tessel/impl/logged_accessors.hpp>
#include <tessel/mixed.hpp>
#include <tessel/olddatetime.hpp>
#include <tessel/spec.hpp>
#include <tessel/string_data.hpp>
#include <tessel/table_ref.hpp>
#include <tessel/timestamp.hpp>
#include <tessel/util/optional.hpp>
#include <tessel/util/thread.hpp>
#include <tessel/util/assert.hpp>

namespace tessel {

class ColumnBase;
template <class T>
class Column;
using IntegerColumn = Column<int64_t>;
class SubtableColumn;
class SubtableColumnBase;
class MixedColumn;
class StringColumn;
class StringEnumColumn;
class BinaryColumn;
class TimestampColumn;
class LinkColumnBase;
class LinkColumn;
class LinkListColumn;
class BacklinkColumn;
class LinkView;
class Descriptor;
class Group;
class Replication;
class RowAccessorBase;
class TableViewBase;
class TableView;
class Query;
class LinkSubQuery;
template <class T>
class Columns;
struct Link;
class ConstTableView;
struct CascadeState;

using DescriptorRef = std::shared_ptr<Descriptor>;
using ConstDescriptorRef = std::shared_ptr<const Descriptor>;
using LinkViewRef = std::shared_ptr<LinkView>;
using ConstLinkViewRef = std::shared_ptr<const LinkView>;

// Where the rows of a table went when a set of them was removed at once:
// each row's new index, or npos for a removed row. Built by the removal and
// handed to the accessors and views in one walk each, since a walk per
// removed row is quadratic in the rows an app removes. Owned by the caller;
// one thread.
class RowErasure {
public:
    // rows: the removed rows, ascending and distinct. With move_last_over
    // each went in turn from the top, the last row taking its place.
    RowErasure(const std::vector<size_t>& rows, bool move_last_over, size_t prior_num_rows);
    // Removals by moving the last row over, made in turn: steps[i] is the
    // index the i-th removed row had when it went.
    struct InTurn {
    };
    RowErasure(InTurn, std::vector<size_t> steps, size_t prior_num_rows);
    size_t new_index(size_t row_ndx) const noexcept;
    // The removal stopped after the first `done` rows from the top: the
    // others stayed where they were. Built before the removal, so that a
    // removal that fails halfway tells the accessors of what it did without
    // allocating.
    void stopped_after(size_t done) noexcept
    {
        m_done = done;
    }

private:
    bool m_move_last_over;
    size_t m_prior_num_rows;
    // The removed rows: in an ordered removal ascending, a row moving down
    // by the count of those below it; by moving the last row over, the
    // index each had when it went, in the order they went.
    std::vector<size_t> m_removed;
    // Of m_removed, counted from the top in an ordered removal, from the
    // first in the other.
    size_t m_done;
    // Move-last-over: (old index, new index or npos) for every row the
    // removal touched, ascending by old index; the others stay.
    std::vector<std::pair<size_t, size_t>> m_moved;

    void replay_moves();
};

// The accessor is shared through counted references (TableRef): the count
// is atomic, everything else belongs to the thread of the accessor's
// transaction, except the registries of row accessors and views, which
// m_accessor_mutex guards.
class Table final : public _impl::LoggedTable {
public:
    class Parent;
    class SubtableUpdater;
    class InsertSubtableColumns;
    class EraseSubtableColumns;
    class AccessorUpdater;

    // Unattached: no arrays, no spec, no columns. Owners attach it with
    // init_from_ref or init_subtable_accessor.
    explicit Table(Allocator& alloc = Allocator::get_default());
    ~Table() noexcept;
    Table(const Table&) = delete;
    Table& operator=(const Table&) = delete;

    // A new free-standing table with no columns. It owns its nodes, which go
    // with the accessor.
    static TableRef create(Allocator& alloc = Allocator::get_default());
    // The top ref of a new free-standing table's nodes: {empty spec, empty
    // columns array}. Nothing is left behind when it fails.
    static ref_type create_empty_table(Allocator& alloc);
    // The row count of a table from its spec and columns refs alone.
    static size_t row_count_from_refs(ref_type spec_ref, ref_type columns_ref, Allocator& alloc) noexcept;
    // The nodes of a new column of a type, every cell null or the type's
    // default.
    static ref_type create_column(ColumnType type, size_t size, bool nullable, Allocator& alloc);

    Allocator& get_alloc() const noexcept
    {
        return m_columns.get_alloc();
    }

    // --- State ---

    bool is_attached() const noexcept
    {
        return m_columns.get_parent() != nullptr;
    }
    // A subtable of a subtable column, whose spec its column lends it.
    bool has_shared_type() const noexcept
    {
        return !m_top.is_attached();
    }
    // A shared-spec subtable whose cell holds no columns yet.
    bool is_degenerate() const noexcept
    {
        return !m_columns.is_attached();
    }
    size_t size() const noexcept override
    {
        return m_size;
    }
    bool is_empty() const noexcept
    {
        return m_size == 0;
    }
    // Changes with every change of the table's content.
    uint64_t get_content_version() const noexcept
    {
        return m_version;
    }
    bool is_marked() const noexcept
    {
        return m_mark;
    }
    // The counted references held now; another thread may change it at
    // once, so it is for diagnostics and tests.
    size_t get_ref_count() const noexcept
    {
        return m_ref_count.load(std::memory_order_acquire);
    }
    ref_type get_top_ref() const noexcept
    {
        return m_top.get_ref();
    }
    ref_type get_columns_ref() const noexcept
    {
        return m_columns.is_attached() ? m_columns.get_ref() : 0;
    }

    // --- Columns ---

    // The public columns (backlink columns are never counted).
    size_t get_column_count() const noexcept;
    DataType get_column_type(size_t column_ndx) const noexcept;
    ColumnType get_real_column_type(size_t column_ndx) const noexcept;
    StringData get_column_name(size_t column_ndx) const noexcept;
    // The first public column of that name, or npos.
    size_t get_column_index(StringData name) const noexcept;
    // Throws LogicError detached_accessor.
    bool is_nullable(size_t column_ndx) const;
    bool has_search_index(size_t column_ndx) const noexcept;
    const Spec& get_spec() const noexcept
    {
        return *m_spec;
    }

    // The column's accessor as it is, possibly null; no checks.
    ColumnBase* column_accessor_at(size_t column_ndx) const noexcept
    {
        return m_cols[column_ndx];
    }
    // These give a degenerate subtable its columns first.
    ColumnBase& get_column_base(size_t column_ndx);
    LinkColumnBase& get_column_link_base(size_t column_ndx);
    TimestampColumn& get_column_timestamp(size_t column_ndx);
    // These use the accessors as they are.
    const ColumnBase& get_column_base(size_t column_ndx) const noexcept;
    const LinkColumnBase& get_column_link_base_const(size_t column_ndx) const noexcept;
    LinkColumn& get_column_link(size_t column_ndx) noexcept;
    LinkListColumn& get_column_link_list(size_t column_ndx) noexcept;
    BacklinkColumn& get_column_backlink(size_t column_ndx) noexcept;
    // The target table of a link column's accessor, or null when the
    // accessor is not built.
    Table* get_link_target_table_ptr(size_t column_ndx) const noexcept;

    // --- Schema ---

    DescriptorRef get_descriptor();
    ConstDescriptorRef get_descriptor() const;
    DescriptorRef get_subdescriptor(size_t column_ndx);
    ConstDescriptorRef get_subdescriptor(size_t column_ndx) const;

    // Through the table's descriptor; refused on shared-spec subtables.
    // A subtable column gives its new subdescriptor when asked.
    size_t add_column(DataType type, StringData name, bool nullable = false, DescriptorRef* subdesc = nullptr);
    void insert_column(size_t column_ndx, DataType type, StringData name, bool nullable = false,
                       DescriptorRef* subdesc = nullptr);
    size_t add_column_link(DataType type, StringData name, Table& target, LinkType link_type = link_Weak);
    void insert_column_link(size_t column_ndx, DataType type, StringData name, Table& target,
                            LinkType link_type = link_Weak);
    void remove_column(size_t column_ndx);
    LinkType get_link_type(size_t column_ndx) const;
    void set_link_type(size_t column_ndx, LinkType link_type);

    // Through the table's descriptor; refused on shared-spec subtables.
    // Adding an index that is there, or removing one that is not, changes
    // and logs nothing.
    void add_search_index(size_t column_ndx);
    void remove_search_index(size_t column_ndx);
    // Refills every search index from the rows, for a file of the given
    // format version being upgraded.
    void rebuild_search_indexes(int current_file_format_version);
    // Turns every old date-time column into a timestamp column at the same
    // index, with its index and nulls.
    void upgrade_olddatetime_columns();

    // --- Rows ---

    void insert_empty_rows(size_t row_ndx, size_t num_rows = 1);
    void insert_empty_row(size_t row_ndx, size_t num_rows = 1)
    {
        insert_empty_rows(row_ndx, num_rows);
    }
    // The index of the first new row.
    size_t add_empty_row(size_t num_rows = 1)
    {
        size_t row_ndx = m_size;
        insert_empty_rows(row_ndx, num_rows);
        return row_ndx;
    }
    size_t add_row_with_key(size_t key_col_ndx, util::Optional<int64_t> key);
    size_t add_row_with_keys(size_t key_1_col_ndx, int64_t key_1, size_t key_2_col_ndx, StringData key_2);
    // Ordered removal shifts the later rows down; the other mode moves the
    // last row into the gap.
    void erase_row(size_t row_ndx, bool move_last_over);
    void remove(size_t row_ndx)
    {
        erase_row(row_ndx, false);
    }
    void move_last_over(size_t row_ndx)
    {
        erase_row(row_ndx, true);
    }
    // Entries holding npos are skipped.
    void erase_row_set(const IntegerColumn& row_indexes, bool move_last_over);
    // The same with the rows in any order.
    void erase_row_set(std::vector<size_t> rows, bool move_last_over);
    // The rows, distinct and named by their indexes now, each removed in the
    // order given by moving the last row over it, as that many calls of
    // move_last_over would leave them; the accessors and views hear of all
    // the removals at once, or of those made when one fails.
    void move_last_over_in_turn(const std::vector<size_t>& rows);
    void swap_rows(size_t row_ndx_1, size_t row_ndx_2);
    void move_row(size_t from_ndx, size_t to_ndx);
    void clear();

    // --- Cells ---

    template <class T>
    T get(size_t column_ndx, size_t row_ndx) const noexcept;

    int64_t get_int(size_t column_ndx, size_t row_ndx) const noexcept;
    bool get_bool(size_t column_ndx, size_t row_ndx) const noexcept;
    OldDateTime get_olddatetime(size_t column_ndx, size_t row_ndx) const noexcept;
    float get_float(size_t column_ndx, size_t row_ndx) const noexcept;
    double get_double(size_t column_ndx, size_t row_ndx) const noexcept;
    StringData get_string(size_t column_ndx, size_t row_ndx) const noexcept;
    BinaryData get_binary(size_t column_ndx, size_t row_ndx) const noexcept;
    Timestamp get_timestamp(size_t column_ndx, size_t row_ndx) const noexcept;
    Mixed get_mixed(size_t column_ndx, size_t row_ndx) const noexcept;
    // False for a column that is not nullable, whatever it holds; throws
    // LogicError detached_accessor on a detached table.
    bool is_null(size_t column_ndx, size_t row_ndx) const;
    // npos for no link.
    size_t get_link(size_t column_ndx, size_t row_ndx) const noexcept;
    TableRef get_link_target(size_t column_ndx) noexcept;
    ConstLinkViewRef get_linklist(size_t column_ndx, size_t row_ndx) const;
    LinkViewRef get_linklist_mutable(size_t column_ndx, size_t row_ndx);
    // The subtable of a Table cell, or of a Mixed cell holding one; null for
    // any other Mixed cell.
    TableRef get_subtable(size_t column_ndx, size_t row_ndx);
    size_t get_subtable_size(size_t column_ndx, size_t row_ndx) const noexcept;
    // The table that holds this subtable, with the column written to
    // column_ndx_out when given; null for a table without a parent table.
    Table* get_parent_table_ptr(size_t* column_ndx_out = nullptr) noexcept;
    const Table* get_parent_table_ptr(size_t* column_ndx_out = nullptr) const noexcept;
    // The row of the parent table that holds this subtable, or npos.
    size_t get_parent_row_index() const noexcept;

    // Writes log the SetDefault variant when is_default is set.
    void set_int(size_t column_ndx, size_t row_ndx, int64_t value, bool is_default = false);
    void set_bool(size_t column_ndx, size_t row_ndx, bool value, bool is_default = false);
    void set_olddatetime(size_t column_ndx, size_t row_ndx, OldDateTime value, bool is_default = false)
    {
        set_int(column_ndx, row_ndx, value.get_olddatetime(), is_default);
    }
    void set_float(size_t column_ndx, size_t row_ndx, float value, bool is_default = false);
    void set_double(size_t column_ndx, size_t row_ndx, double value, bool is_default = false);
    void set_timestamp(size_t column_ndx, size_t row_ndx, Timestamp value, bool is_default = false);
    void set_string(size_t column_ndx, size_t row_ndx, StringData value, bool is_default = false);
    void set_binary(size_t column_ndx, size_t row_ndx, BinaryData value, bool is_default = false);
    void set_null(size_t column_ndx, size_t row_ndx, bool is_default = false);
    // An empty optional sets null.
    template <class T>
    void set(size_t column_ndx, size_t row_ndx, util::Optional<T> value, bool is_default = false);
    // Adds in two's-complement arithmetic, wrapping on overflow.
    void add_int(size_t column_ndx, size_t row_ndx, int64_t value);
    void insert_substring(size_t column_ndx, size_t row_ndx, size_t pos, StringData value);
    void remove_substring(size_t column_ndx, size_t row_ndx, size_t pos, size_t num_bytes = npos);
    void set_link(size_t column_ndx, size_t row_ndx, size_t target_row_ndx, bool is_default = false);
    void nullify_link(size_t column_ndx, size_t row_ndx)
    {
        set_link(column_ndx, row_ndx, npos);
    }
    // Sets a primary-key string: when another row holds the value already,
    // this row and every other duplicate merge into that row. Returns the
    // row that holds the value afterwards.
    size_t set_string_unique(size_t column_ndx, size_t row_ndx, StringData value);

    static constexpr size_t max_string_size = 0xFFFFEF;
    static constexpr size_t max_binary_size = 0xFFFFF0;
    static constexpr size_t max_column_name_length = 63;

    // --- Search and aggregates (whole column) ---

    // The first row holding the value, or npos. Integer and string searches
    // go through the column's search index when it has one; float and
    // double compare by ==, so a NaN is never found this way.
    template <class T>
    size_t find_first(size_t column_ndx, T value) const;
    size_t find_first_int(size_t column_ndx, int64_t value) const;
    size_t find_first_string(size_t column_ndx, StringData value) const;
    // Null finds the first null cell.
    size_t find_first_float(size_t column_ndx, util::Optional<float> value) const;
    size_t find_first_double(size_t column_ndx, util::Optional<double> value) const;
    // The first null cell of a column of any type that has null.
    size_t find_first_via_query(size_t column_ndx) const;

    // Nulls are skipped. A degenerate subtable gives the empty results and
    // leaves the out-parameters untouched; otherwise value_count receives
    // the number of values averaged and return_ndx the first row holding
    // the extreme (npos without values).
    int64_t sum_int(size_t column_ndx) const;
    double sum_float(size_t column_ndx) const;
    double sum_double(size_t column_ndx) const;
    double average_int(size_t column_ndx, size_t* value_count = nullptr) const;
    double average_float(size_t column_ndx, size_t* value_count = nullptr) const;
    double average_double(size_t column_ndx, size_t* value_count = nullptr) const;
    int64_t minimum_int(size_t column_ndx, size_t* return_ndx = nullptr) const;
    int64_t maximum_int(size_t column_ndx, size_t* return_ndx = nullptr) const;
    float minimum_float(size_t column_ndx, size_t* return_ndx = nullptr) const;
    float maximum_float(size_t column_ndx, size_t* return_ndx = nullptr) const;
    double minimum_double(size_t column_ndx, size_t* return_ndx = nullptr) const;
    double maximum_double(size_t column_ndx, size_t* return_ndx = nullptr) const;
    Timestamp minimum_timestamp(size_t column_ndx, size_t* return_ndx = nullptr) const;
    Timestamp maximum_timestamp(size_t column_ndx, size_t* return_ndx = nullptr) const;

    // One row per distinct value of an indexed column, in the index's order.
    // Throws LogicError column_has_no_search_index for a column without one.
    ConstTableView get_distinct_view(size_t column_ndx);
    // The rows of src_table whose link or link-list column src_column_ndx
    // links to the row, in backlink order.
    TableView get_backlink_view(size_t row_ndx, Table* src_table, size_t src_column_ndx);
    // The table reached by following the link, link-list and backlink
    // columns of the path; a last column of another type is skipped (the
    // caller reads it). Throws LogicError data_type_mismatch for such a
    // column anywhere else.
    Table* follow_link_path(const std::vector<size_t>& column_ndxs);

    // --- Expression operands (query_columns.hpp, query_links.hpp) ---

    // The operand of a column of the table the pending link chain leads to,
    // over that chain, which it takes out of the table whatever happens. A
    // column of another type throws LogicError data_type_mismatch.
    template <class T>
    Columns<T> column(size_t column_ndx);
    // The link sub-query over a link column of the chain's target table;
    // the sub-query is over the column's target table.
    template <class T>
    LinkSubQuery column(size_t column_ndx, Query subquery);
    // The same over the backlink column that mirrors the origin's link
    // column; the sub-query is over the origin table.
    template <class T>
    LinkSubQuery column(const Table& origin, size_t origin_col_ndx, Query subquery);
    // The link operand over the backlink column, in the table the pending
    // chain leads to, that mirrors the origin's link column; takes the chain
    // as column<Link> does.
    Columns<Link> backlink(const Table& origin, size_t origin_col_ndx);
    // The link columns of the next column operand's path, appended by link
    // and backlink steps. Not synchronised: one query is built at a time.
    std::vector<size_t> m_pending_links;

    // --- Backlinks and cascades ---

    size_t get_backlink_count(size_t row_ndx, bool only_strong_links) const noexcept;
    size_t get_backlink_count(size_t row_ndx, const Table& origin, size_t origin_col_ndx) const noexcept;
    size_t get_backlink(size_t row_ndx, const Table& origin, size_t origin_col_ndx, size_t backlink_ndx) const
        noexcept;
    // The origin of a backlink column named by its origin table's and
    // column's names.
    util::Optional<std::pair<TableRef, size_t>> find_backlink_column_by_names(StringData origin_table_name,
                                                                             StringData origin_col_name);
    bool has_foreign_backlinks() const noexcept;

    // --- Group and parents ---

    // npos for a table that is not group-level.
    size_t get_group_level_index() const noexcept;
    size_t get_index_in_group() const noexcept override
    {
        return get_group_level_index();
    }
    Group* get_parent_group() const noexcept;
    // The name under which the table's group holds it; empty for a table
    // that is not group-level.
    StringData get_name() const noexcept;
    // From the table outwards: its index in its parent, then for each
    // enclosing subtable column its index and the row holding it, ending
    // with the group-level index. Null when [begin, end) is too small.
    size_t* fill_subtable_path(size_t* begin, size_t* end) const noexcept override;
    size_t get_link_target_table_index(size_t column_ndx) const noexcept override;
    size_t get_link_backlink_column_index(size_t column_ndx) const noexcept override;

    // --- Registries ---

    // Sets the accessor's row under the lock that its adjustments take.
    void register_row_accessor(RowAccessorBase* row, size_t row_ndx) const noexcept;
    void unregister_row_accessor(RowAccessorBase* row) const noexcept;
    // Puts `to` where the registered `from` is and gives it `from`'s table
    // reference and row; `to` is detached or registered with this table.
    void move_row_accessor(RowAccessorBase& from, RowAccessorBase& to) const noexcept;
    // Points a registered accessor at another row.
    void set_row_accessor_row(RowAccessorBase& row, size_t row_ndx) const noexcept;
    void discard_row_accessors() noexcept;
    // The row accessors that the renumberings after removals visited, over
    // the process, so that a test can hold a removal's work to a bound.
    static uint64_t row_accessor_steps() noexcept;
    // The registry entries that registering, moving and unregistering views
    // looked at, over the process, so that a test can hold each of those to
    // a bound whatever the number of views the table has.
    static uint64_t view_registry_steps() noexcept;
    void register_view(TableViewBase* view);
    void unregister_view(TableViewBase* view) noexcept;
    void move_registered_view(TableViewBase* old_view, TableViewBase* new_view) noexcept;
    void discard_views() noexcept;

    // --- Accessor lifecycle (owners and the transaction layer) ---
    // Refuses a table's columns two of whose slots name one node.
    static void refuse_shared_roots(const Array& columns);

    void init_from_ref(ref_type top_ref, ArrayParent* parent, size_t ndx_in_parent,
                       bool skip_create_column_accessors = false);
    void init_subtable_accessor(Spec* shared_spec, ArrayParent* parent, size_t row_ndx);
    void detach() noexcept;
    // The lock under which the owner hands out and deletes this accessor.
    std::recursive_mutex* get_parent_accessor_lock() const noexcept;
    void refresh_from_parent(size_t old_baseline);
    // Refuses a column's root, or its index's, of another kind than its
    // column's: before accessors re-read their roots in place.
    void check_column_roots() const;
    // Refuses this table's nodes in another snapshot (its top there) when
    // they disagree with themselves: a top that is no pair of spec and
    // columns, a root or index root of another kind than its column's, or
    // columns that count different rows. Reads the roots that differ from
    // this accessor's through its spec; a spec the snapshot changed is read
    // whole, with every root through it.
    void refuse_snapshot_at_odds_with_itself(ref_type top_ref) const;
    // Refuses a table top of the file, read through its own spec, whose
    // spec disagrees with itself, whose columns are fewer or more than the
    // spec's, of another kind or count different rows: a table no accessor
    // yet faces, or one whose columns changed.
    static void refuse_top_at_odds(ref_type top_ref, Allocator& alloc);
    static void refuse_top_at_odds(const Array& top, Allocator& alloc);
    // Refuses a table's columns of the file, read through a spec, that are
    // fewer or more than the spec's, whose roots or index roots are of
    // another kind than their columns', or that count different rows. A
    // root that is also in `known` (columns of the same spec, as long as
    // each other at known_rows) is taken at that count unread.
    static void refuse_columns_at_odds(const Spec& spec, ref_type columns_ref, Allocator& alloc,
                                       const Array* known = nullptr, size_t known_rows = 0);
    // A subtable takes the spec accessor its parent column hands out now.
    void adopt_parent_spec() noexcept;
    // The same for this subtable and every subtable accessor below it, at
    // any depth: a spec accessor read again makes those of its subtable
    // columns anew, and each level below holds one of them.
    void adopt_parent_spec_tree();
    void reattach_accessor_tree();
    void refresh_column_accessors(size_t col_ndx_begin = 0);
    void refresh_link_target_accessors(size_t col_ndx_begin = 0);
    void connect_link_columns(size_t link_col_ndx, Table& target, size_t backlink_col_ndx);
    // Whether a link column of this accessor targets one of the tables, or
    // a backlink column has one for its origin.
    bool is_paired_with_any(const std::vector<Table*>& tables) const noexcept;
    // The table a link or backlink column names; refuses one past the
    // group's tables.
    Table* linked_table(Group& group, size_t col_ndx);
    void insert_column_accessor_slot(size_t column_ndx);
    void erase_column_accessor_slot(size_t column_ndx) noexcept;
    // The slots those two insert into and erase from; npos while the table
    // has no columns attached, which keeps none.
    size_t num_column_accessor_slots() const noexcept
    {
        return m_columns.is_attached() ? m_cols.size() : npos;
    }
    void materialize_columns();
    void mark_accessor_dirty() noexcept;
    void mark_columns_from(size_t col_ndx_begin) noexcept;
    void mark_all_columns() noexcept;
    void set_mark(bool value) noexcept
    {
        m_mark = value;
    }
    // With bump_global, the allocator's content version moves on when it
    // was observed; then the table, its parent table and the tables linking
    // to it take the new version.
    void bump_version(bool bump_global = true) const noexcept;

    // --- Accessor adjustment ---

    void adjust_row_accessors_after_insert(size_t row_ndx, size_t num_rows) noexcept;
    // Rows [row_ndx, row_ndx + num_rows) went; one walk of the accessors.
    void adjust_row_accessors_after_erase(size_t row_ndx, size_t num_rows = 1) noexcept;
    void adjust_row_accessors_after_move_over(size_t from_row_ndx, size_t to_row_ndx) noexcept;
    void adjust_row_accessors_after_erase_set(const RowErasure& erasure) noexcept;
    // Removes the rows `erasure` was built for, each at the index `at(i)`
    // gives for the i-th, by moving the last row over it or by shifting; the
    // accessors and views hear of the removals made, however far it got.
    template <class At>
    void remove_in_turn(RowErasure& erasure, size_t count, At at, bool move_last_over);
    void adjust_row_accessors_after_swap(size_t row_ndx_1, size_t row_ndx_2) noexcept;
    void adjust_row_accessors_after_move(size_t from_ndx, size_t to_ndx) noexcept;
    void adjust_row_accessors_after_merge(size_t old_row_ndx, size_t new_row_ndx) noexcept;

    void adjust_accessors_insert_rows(size_t row_ndx, size_t num_rows) noexcept;
    void adjust_accessors_erase_rows(size_t row_ndx, size_t num_rows) noexcept;
    void adjust_accessors_move_over(size_t from_row_ndx, size_t to_row_ndx) noexcept;
    void adjust_accessors_swap_rows(size_t row_ndx_1, size_t row_ndx_2) noexcept;
    void adjust_accessors_move_row(size_t from_ndx, size_t to_ndx) noexcept;
    void adjust_accessors_merge_rows(size_t old_row_ndx, size_t new_row_ndx) noexcept;
    void adjust_accessors_clear() noexcept;
    void adjust_accessors_clear_subtable() noexcept;

    // The cached subtable accessor of a cell, counted, or null; nothing is
    // created.
    TableRef get_subtable_accessor(size_t column_ndx, size_t row_ndx) const noexcept;
    void drop_subtable_accessor(size_t column_ndx, size_t row_ndx) noexcept;

    // Applies a change of a shared spec to every stored subtable along the
    // column path, with or without an accessor.
    void update_subtables(const size_t* col_path_begin, const size_t* col_path_end, SubtableUpdater* updater);
    // Applies a replayed schema change to the live accessors along the path;
    // false when the path or the change does not fit them (a damaged log).
    bool update_accessors(const size_t* col_path_begin, const size_t* col_path_end, AccessorUpdater& updater);

    // --- Cascades ---

    void cascade_break_links_from_row(size_t row_ndx, CascadeState& state) const;
    void remove_cascade_rows(CascadeState& state);
    // Removals that start no cascade; broken tells the columns that the
    // links facing the row were already broken.
    // Without adjust, the caller reaches the row accessors and views itself.
    void do_erase_row(size_t row_ndx, bool broken_reciprocal_backlinks, bool adjust = true);
    void do_move_last_over(size_t row_ndx, bool broken_reciprocal_backlinks, bool adjust = true);

private:
    // Guards m_row_accessors and m_views.
    mutable util::Mutex m_accessor_mutex;

    size_t m_size = 0;
    Array m_top;
    Array m_columns;
    Spec* m_spec = nullptr;
    std::unique_ptr<Spec> m_owned_spec; // m_spec when the table owns it
    // One slot per column in spec order; empty while detached or degenerate.
    std::vector<ColumnBase*> m_cols;
    mutable std::atomic<size_t> m_ref_count{0};
    // The lock under which the owner of this accessor deletes it, and the
    // table holding that owner. Fixed when the accessor is attached, before
    // it is shared; detach() clears the lock last, so that a thread whose
    // release finds it clear may delete at once. Read by the releasing
    // thread while the owner's thread may be detaching.
    std::atomic<std::recursive_mutex*> m_parent_lock{nullptr};
    Table* m_parent_lock_owner = nullptr;
    mutable std::weak_ptr<Descriptor> m_descriptor;
    std::vector<TableViewBase*> m_views;
    mutable RowAccessorBase* m_row_accessors = nullptr;
    class RowAccessorIndex;
    // The row accessors by row, once removals of single rows have walked
    // the whole list a few dozen times over: a script that holds the objects
    // it deletes one by one holds an accessor for each, and each removal
    // would walk them all. Kept through such removals and through
    // registrations and their ends; any other renumbering drops it.
    mutable std::unique_ptr<RowAccessorIndex> m_row_accessor_index;
    // Accessors walked by those removals since the index last went.
    mutable size_t m_row_accessors_walked = 0;
    // Set while the accessor tree is about to be rebuilt: link connections
    // to this table are left to its own rebuild.
    bool m_mark = false;
    // Rows were removed since the last commit looked: links into the table
    // are checked against its size before the next commit writes them.
    bool m_rows_removed = false;
    mutable uint64_t m_version = 0;

    Replication* get_repl() const noexcept
    {
        return get_alloc().get_replication();
    }
    ArrayParent* get_own_parent() const noexcept
    {
        return m_top.is_attached() ? m_top.get_parent() : m_columns.get_parent();
    }
    size_t get_own_ndx_in_parent() const noexcept
    {
        return m_top.is_attached() ? m_top.get_ndx_in_parent() : m_columns.get_ndx_in_parent();
    }
    // The table's own node (its top array, else its columns array) moved
    // to another slot of its parent.
    void set_ndx_in_parent(size_t ndx_in_parent) noexcept
    {
        if (m_top.is_attached())
            m_top.set_ndx_in_parent(ndx_in_parent);
        else
            m_columns.set_ndx_in_parent(ndx_in_parent);
    }

    void bind_ptr() const noexcept
    {
        m_ref_count.fetch_add(1, std::memory_order_relaxed);
    }
    // Counts the accessor once more unless its count already reached zero:
    // then the releasing thread is on its way to delete it, and an owner's
    // cache must not hand it out again.
    bool try_bind_ptr() const noexcept
    {
        size_t count = m_ref_count.load(std::memory_order_relaxed);
        while (count != 0) {
            if (m_ref_count.compare_exchange_weak(count, count + 1, std::memory_order_relaxed))
                return true;
        }
        return false;
    }
    void unbind_ptr() const noexcept;

    // Counts the table for the length of an operation that may drop the
    // references that row accessors and views hold, so that the accessor
    // outlives its own locked mutex and the operation. Counts nothing for a
    // table nobody counts.
    class KeepAlive;

    template <class Col>
    Col& get_column(size_t column_ndx);
    template <class Col>
    const Col& get_column(size_t column_ndx) const noexcept;
    ColumnBase* create_column_accessor(ColumnType type, size_t column_ndx, size_t ndx_in_parent);
    void destroy_column_accessors() noexcept;
    void set_owned_spec(std::unique_ptr<Spec> spec) noexcept;
    // Notes the lock of a parent that owns table accessors.
    void bind_parent_lock(ArrayParent* parent) noexcept;

    // The refusals every cell write makes first, in this order: detached,
    // row, column.
    void check_cell_write(size_t column_ndx, size_t row_ndx) const;
    // Every change of the table's rows, cells and columns starts here: in
    // a transaction that met damage the change it cut short left columns
    // out of step, and a change meeting them would end the process.
    void refuse_change_after_damage() const
    {
        get_alloc().refuse_change_if_damage_met();
    }
    // Whether a link into the table names a row past its last; a commit
    // after removals refuses to write one.
    bool has_links_past_rows() const;
    // Whether a backlink of the table in a node the transaction wrote names
    // a row past its origin's last; a commit refuses to write one.
    bool has_written_backlinks_past_origins() const;
    void check_cell_read(size_t column_ndx, size_t row_ndx) const noexcept;
    [[noreturn, gnu::cold, gnu::noinline]] static void throw_detached_accessor();
    bool is_cascading_removal() const noexcept;
    bool is_group_level() const noexcept;

    void move_row_in_columns(size_t from_ndx, size_t to_ndx);
    void clear_rows_in_columns(bool broken_reciprocal_backlinks);
    void do_set_link(size_t column_ndx, size_t row_ndx, size_t target_row_ndx, size_t& old_target_row_ndx);
    void check_lists_are_empty(size_t row_ndx) const;
    // The string key of a new row at the end, through a string or string
    // enumeration column.
    void insert_string_key(size_t column_ndx, size_t row_ndx, StringData key);
    TableRef get_mixed_subtable(size_t column_ndx, size_t row_ndx);
    size_t get_mixed_subtable_size(size_t column_ndx, size_t row_ndx) const noexcept;
    template <class Col>
    size_t do_set_unique(Col& column, size_t row_ndx, StringData value, bool& conflict);

    static void insert_desc_column(const Descriptor& desc, size_t column_ndx, DataType type, StringData name,
                                   LinkTargetInfo& link, bool nullable);
    static void add_desc_search_index(Descriptor& desc, size_t column_ndx);
    static void remove_desc_search_index(Descriptor& desc, size_t column_ndx);
    // Adds or removes the index of a column of the subtables that desc
    // describes, in every subtable that has columns: all of them or none.
    static void set_subtable_search_indexes(Descriptor& desc, size_t column_ndx, bool add);
    void do_add_search_index(size_t column_ndx);
    void do_remove_search_index(size_t column_ndx);
    static void erase_desc_column(const Descriptor& desc, size_t column_ndx);
    void do_insert_column(size_t column_ndx, DataType type, StringData name, LinkTargetInfo& link,
                          bool nullable);
    void erase_root_column(size_t column_ndx);
    void insert_backlink_column(size_t origin_table_ndx, size_t origin_col_ndx, size_t backlink_col_ndx);
    void erase_backlink_column(size_t origin_table_ndx, size_t origin_col_ndx);
    void erase_column_data(size_t column_ndx);
    void update_backlink_origin_columns(size_t old_col_ndx_begin, size_t new_col_ndx_begin);

    // Called with m_accessor_mutex held.
    void unlink_row_accessor(RowAccessorBase& row) const noexcept;
    void drop_row_accessor_index() const noexcept;
    template <class F>
    void for_each_row_accessor(F&& adjust) noexcept;
    template <class F>
    void for_each_view(F&& adjust) noexcept;

    friend class Descriptor;
    friend class Group;
    friend class SubtableColumnBase;
    friend class SubtableColumn;
    friend void _impl::bind_table_ref(const Table*) noexcept;
    friend void _impl::unbind_table_ref(const Table*) noexcept;
};

// The interface of whatever owns table accessors: the group for group-level
// tables, subtable and mixed columns for subtables.
class Table::Parent : public ArrayParent {
public:
    ~Parent() noexcept override = default;

    virtual StringData child_table_name(size_t child_ndx) const noexcept;
    virtual Group* owning_group() noexcept;
    // The table holding the column that owns the child, with the column's
    // index written to column_ndx_out when given.
    virtual Table* owning_table(size_t* column_ndx_out = nullptr) noexcept;
    // The spec a subtable column lends its subtables; null otherwise.
    virtual Spec* shared_subtable_spec() noexcept;
    // The child accessor is going; called with accessor_lock held.
    virtual void child_accessor_destroyed(Table* child) noexcept;
    // Writes the path from here outwards; null when the buffer is full.
    virtual size_t* fill_subtable_path(size_t* begin, size_t* end) const noexcept;
    virtual std::recursive_mutex* accessor_lock() noexcept;
};

// A change of a shared spec, applied to every subtable of that spec: first to
// its stored columns array, then, when one exists, to its accessor.
class Table::SubtableUpdater {
public:
    virtual void update(const SubtableColumn& subtables, Array& subcolumns) = 0;
    virtual void update_accessor(Table& subtable) = 0;
    virtual ~SubtableUpdater() noexcept = default;
};

class Table::InsertSubtableColumns : public Table::SubtableUpdater {
public:
    InsertSubtableColumns(size_t column_ndx, DataType type, bool nullable) noexcept
        : m_column_ndx(column_ndx)
        , m_type(type)
        , m_nullable(nullable)
    {
    }
    void update(const SubtableColumn& subtables, Array& subcolumns) override;
    void update_accessor(Table& subtable) override;

private:
    size_t m_column_ndx;
    DataType m_type;
    bool m_nullable;
};

class Table::EraseSubtableColumns : public Table::SubtableUpdater {
public:
    // The column's position and index flag as they were before it left the
    // spec.
    EraseSubtableColumns(size_t column_ndx, size_t ndx_in_parent, bool has_search_index) noexcept
        : m_column_ndx(column_ndx)
        , m_ndx_in_parent(ndx_in_parent)
        , m_has_search_index(has_search_index)
    {
    }
    void update(const SubtableColumn& subtables, Array& subcolumns) override;
    void update_accessor(Table& subtable) override;

private:
    size_t m_column_ndx;
    size_t m_ndx_in_parent;
    bool m_has_search_index;
};

// A replayed schema change, applied to the live accessors along a column
// path: update_parent to each table on the way, update to the last, which
// answers false when the change does not fit it.
class Table::AccessorUpdater {
public:
    virtual bool update(Table&) = 0;
    virtual void update_parent(Table&) = 0;
    virtual ~AccessorUpdater() noexcept = default;
};

// --- Inline definitions ---

// Asked for every column of every new row and every cell set: inline, with
// its throw apart.
inline bool Table::is_nullable(size_t column_ndx) const
{
    if (TESSEL_UNLIKELY(!is_attached()))
        throw_detached_accessor();
    TESSEL_ASSERT(column_ndx < m_spec->get_column_count());
    return (m_spec->get_column_attr(column_ndx) & col_attr_Nullable) != 0 ||
           m_spec->get_column_type(column_ndx) == col_type_Link;
}

// Every cell read passes here: inline, where calls of their own would cost
// about as much as the read below them.
[[gnu::always_inline]] inline const ColumnBase& Table::get_column_base(size_t column_ndx) const noexcept
{
    TESSEL_ASSERT_3(column_ndx, <, m_cols.size());
    return *m_cols[column_ndx];
}

[[gnu::always_inline]] inline void Table::check_cell_read(size_t column_ndx, size_t row_ndx) const noexcept
{
    TESSEL_ASSERT(is_attached());
    TESSEL_ASSERT_3(column_ndx, <, m_spec->get_column_count());
    TESSEL_ASSERT_3(row_ndx, <, m_size);
}

template <class Col>
Col& Table::get_column(size_t column_ndx)
{
    ColumnBase& col = get_column_base(column_ndx);
    TESSEL_ASSERT(typeid(Col) == typeid(col));
    return static_cast<Col&>(col);
}

template <class Col>
[[gnu::always_inline]] inline const Col& Table::get_column(size_t column_ndx) const noexcept
{
    const ColumnBase& col = get_column_base(column_ndx);
    TESSEL_ASSERT(typeid(Col) == typeid(col));
    return static_cast<const Col&>(col);
}

template <>
int64_t Table::get<int64_t>(size_t column_ndx, size_t row_ndx) const noexcept;
template <>
util::Optional<int64_t> Table::get<util::Optional<int64_t>>(size_t column_ndx, size_t row_ndx) const noexcept;
template <>
bool Table::get<bool>(size_t column_ndx, size_t row_ndx) const noexcept;
template <>
util::Optional<bool> Table::get<util::Optional<bool>>(size_t column_ndx, size_t row_ndx) const noexcept;
template <>
OldDateTime Table::get<OldDateTime>(size_t column_ndx, size_t row_ndx) const noexcept;
template <>
float Table::get<float>(size_t column_ndx, size_t row_ndx) const noexcept;
template <>
util::Optional<float> Table::get<util::Optional<float>>(size_t column_ndx, size_t row_ndx) const noexcept;
template <>
double Table::get<double>(size_t column_ndx, size_t row_ndx) const noexcept;
template <>
util::Optional<double> Table::get<util::Optional<double>>(size_t column_ndx, size_t row_ndx) const noexcept;
template <>
StringData Table::get<StringData>(size_t column_ndx, size_t row_ndx) const noexcept;
template <>
BinaryData Table::get<BinaryData>(size_t column_ndx, size_t row_ndx) const noexcept;
template <>
Timestamp Table::get<Timestamp>(size_t column_ndx, size_t row_ndx) const noexcept;

template <>
size_t Table::find_first<int64_t>(size_t column_ndx, int64_t value) const;
template <>
size_t Table::find_first<bool>(size_t column_ndx, bool value) const;
template <>
size_t Table::find_first<util::Optional<int64_t>>(size_t column_ndx, util::Optional<int64_t> value) const;
template <>
size_t Table::find_first<util::Optional<bool>>(size_t column_ndx, util::Optional<bool> value) const;
template <>
size_t Table::find_first<float>(size_t column_ndx, float value) const;
template <>
size_t Table::find_first<double>(size_t column_ndx, double value) const;
template <>
size_t Table::find_first<BinaryData>(size_t column_ndx, BinaryData value) const;
template <>
size_t Table::find_first<Timestamp>(size_t column_ndx, Timestamp value) const;
template <>
size_t Table::find_first<StringData>(size_t column_ndx, StringData value) const;

template <class T>
void Table::set(size_t column_ndx, size_t row_ndx, util::Optional<T> value, bool is_default)
{
    if (!value) {
        set_null(column_ndx, row_ndx, is_default);
        return;
    }
    if constexpr (std::is_same_v<T, bool>)
        set_bool(column_ndx, row_ndx, *value, is_default);
    else if constexpr (std::is_same_v<T, int64_t>)
        set_int(column_ndx, row_ndx, *value, is_default);
    else if constexpr (std::is_same_v<T, float>)
        set_float(column_ndx, row_ndx, *value, is_default);
    else
        set_double(column_ndx, row_ndx, *value, is_default);
}

inline int64_t Table::get_int(size_t column_ndx, size_t row_ndx) const noexcept
{
    return get<int64_t>(column_ndx, row_ndx);
}
inline bool Table::get_bool(size_t column_ndx, size_t row_ndx) const noexcept
{
    return get<bool>(column_ndx, row_ndx);
}
inline OldDateTime Table::get_olddatetime(size_t column_ndx, size_t row_ndx) const noexcept
{
    return get<OldDateTime>(column_ndx, row_ndx);
}
inline float Table::get_float(size_t column_ndx, size_t row_ndx) const noexcept
{
    return get<float>(column_ndx, row_ndx);
}
inline double Table::get_double(size_t column_ndx, size_t row_ndx) const noexcept
{
    return get<double>(column_ndx, row_ndx);
}
inline StringData Table::get_string(size_t column_ndx, size_t row_ndx) const noexcept
{
    return get<StringData>(column_ndx, row_ndx);
}
inline BinaryData Table::get_binary(size_t column_ndx, size_t row_ndx) const noexcept
{
    return get<BinaryData>(column_ndx, row_ndx);
}
inline Timestamp Table::get_timestamp(size_t column_ndx, size_t row_ndx) const noexcept
{
    return get<Timestamp>(column_ndx, row_ndx);
}

} // namespace tessel

#endif // TESSEL_TABLE_HPP
