// Table views: ordered lists of row indexes of one table, filled from a
// query, a link list, the backlinks of one row or the distinct values of an
// indexed column, and refined by a chain of descriptors after every fill. A
// view registered with its table follows every row change in place (a
// removed row leaves a detached entry), and fills itself again once its
// source's content version has moved on.
#ifndef TESSEL_TABLE_VIEW_HPP
#define TESSEL_TABLE_VIEW_HPP

#include <cstddef>
#include <cstdint>
#include <memory>

#include <tessel/binary_data.hpp>
#include <tessel/query.hpp>
#include <tessel/row.hpp>
#include <tessel/row_indexes.hpp>
#include <tessel/sort_descriptor.hpp>
#include <tessel/string_data.hpp>
#include <tessel/table_ref.hpp>
#include <tessel/timestamp.hpp>
#include <tessel/util/optional.hpp>

namespace tessel {

class BacklinkColumn;
class Group;
class LinkView;
class RowErasure;
using LinkViewRef = std::shared_ptr<LinkView>;

// A view of one transaction named by indexes, so that another transaction of
// the same file at the same version can rebuild it. Plain data; made by the
// export, consumed by apply_handover_patch.
struct TableViewHandoverPatch {
    std::unique_ptr<TableHandoverPatch> m_table_patch;
    // Backlink views: the row whose backlinks are listed, and the link
    // column of the view's table that they come through.
    std::unique_ptr<RowHandoverPatch> m_linked_row_patch;
    size_t m_linked_col_ndx = npos;
    bool m_was_in_sync = false;
    QueryHandoverPatch m_query_patch;
    std::unique_ptr<LinkListHandoverPatch> m_link_list_patch;
    ViewDescriptorChain::HandoverPatch m_descriptor_patch;
    // Distinct views: the indexed column.
    size_t m_distinct_column = npos;
};

enum class RowRemovalMode : int32_t {
    // Each removed row closes its gap by shifting the later rows down.
    ordered = 0,
    // The table's last row moves into each gap.
    move_last_over = 1,
};

// The part every view shares. Owned by its user, used by one thread at a
// time: that of its transaction. While it has a table it is in the table's
// list of views, and the table calls its adjustments with the table's
// accessor mutex held.
class TableViewBase : public RowIndexes {
public:
    ~TableViewBase() noexcept override;

    bool is_attached() const noexcept
    {
        return bool(m_table);
    }
    Table* get_parent() const noexcept
    {
        return m_table.get();
    }
    // Entries, detached ones included.
    size_t size() const noexcept override
    {
        return m_row_indexes.is_attached() ? m_row_indexes.size() : 0;
    }
    bool is_empty() const noexcept
    {
        return size() == 0;
    }
    size_t get_detached_count() const noexcept
    {
        return m_detached_count;
    }
    // The entries whose rows are still there.
    size_t num_attached_rows() const noexcept
    {
        return size() - m_detached_count;
    }
    // The row index listed at a position; detached_ref (as npos) for an
    // entry whose row went.
    size_t get_source_ndx(size_t position) const noexcept;
    bool is_row_attached(size_t position) const noexcept
    {
        return get_source_ndx(position) != npos;
    }
    // The row listed at a position, which must not be detached.
    Row get(size_t position) noexcept;

    ColumnBase& get_column_base(size_t column_ndx) override;

    // The content version of the table the view depends on; npos once its
    // link list or backlink row is gone.
    uint64_t source_version() const;
    // Whether the link list or the backlink row the view stands on, itself
    // or through the view or list its query is restricted to, is gone: the
    // view will list nothing again, though its table lives on.
    bool source_is_gone() const noexcept;
    bool is_in_sync() const override;
    // Fills the view again when it is out of sync; returns the version it
    // is in sync with. Throws LogicError detached_accessor for a view
    // without a table.
    uint64_t sync_if_needed() const override;
    // Fills the view from its source and applies the descriptor chain.
    uint64_t resync();
    // Replaces the chain by a copy of the given one, then fills the view.
    uint64_t apply_descriptors(const ViewDescriptorChain& chain);
    const ViewDescriptorChain& get_descriptor_chain() const noexcept
    {
        return m_descriptor_chain;
    }
    // The rows are listed in the order of the table: a distinct view, or a
    // query over the whole table, without a sort.
    bool is_in_table_order() const;
    // The query a query view re-runs; a query without a table for any other
    // kind of view.
    const Query& get_query() const noexcept
    {
        return m_query;
    }

    virtual std::unique_ptr<TableViewBase> clone() const = 0;

    // --- Hand-over to another transaction at the same version ---
    // Both exports give a detached, unregistered view of this view's class
    // and write the patch that names its table, rows, query, link list and
    // descriptors into a new patch in the holder (the old one goes). When
    // the export fails the holder is left empty and this view unchanged.

    // This view stays as it is; the mode says whether the exported view
    // copies the rows or leaves them (and starts out of sync).
    virtual std::unique_ptr<TableViewBase> export_for_handover(std::unique_ptr<TableViewHandoverPatch>& holder,
                                                               PayloadMode mode) const;
    // The rows move to the exported view; this view is left empty and out
    // of sync.
    virtual std::unique_ptr<TableViewBase> move_for_handover(std::unique_ptr<TableViewHandoverPatch>& holder);
    // On an exported view, in the importing transaction: binds and
    // registers it there and consumes the patch.
    void apply_handover_patch(TableViewHandoverPatch& patch, Group& group);

    // --- Search and aggregates over the listed rows ---
    // Detached entries and null cells are skipped; none of these syncs the
    // view. Positions are view positions.

    // The first position whose row holds the value, or npos.
    template <class T>
    size_t find_first(size_t column_ndx, T value) const;

    int64_t sum_int(size_t column_ndx) const;
    double sum_float(size_t column_ndx) const;
    double sum_double(size_t column_ndx) const;
    // The first position holding the extreme, npos without values (the
    // result is then 0).
    int64_t maximum_int(size_t column_ndx, size_t* return_ndx = nullptr) const;
    int64_t minimum_int(size_t column_ndx, size_t* return_ndx = nullptr) const;
    float maximum_float(size_t column_ndx, size_t* return_ndx = nullptr) const;
    float minimum_float(size_t column_ndx, size_t* return_ndx = nullptr) const;
    double maximum_double(size_t column_ndx, size_t* return_ndx = nullptr) const;
    double minimum_double(size_t column_ndx, size_t* return_ndx = nullptr) const;
    // Null without a non-null value.
    Timestamp maximum_timestamp(size_t column_ndx, size_t* return_ndx = nullptr) const;
    Timestamp minimum_timestamp(size_t column_ndx, size_t* return_ndx = nullptr) const;
    // 0.0 without values; value_count receives the number averaged.
    double average_int(size_t column_ndx, size_t* value_count = nullptr) const;
    double average_float(size_t column_ndx, size_t* value_count = nullptr) const;
    double average_double(size_t column_ndx, size_t* value_count = nullptr) const;

    // The list entries that the adjustments after single-row moves searched
    // or looked up, over the process, so that a test can hold a run of
    // removals to a bound.
    static uint64_t move_adjustment_steps() noexcept;

    // --- Called by the view's table, with its accessor mutex held ---
    // Virtual so that a test double can watch the calls a table makes.

    virtual void adjust_after_insert_rows(size_t row_ndx, size_t num_rows);
    // Rows [row_ndx, row_ndx + num_rows) went.
    virtual void adjust_after_erase_rows(size_t row_ndx, size_t num_rows);
    // Row `to` was removed and the last row `from` moved into its place.
    virtual void adjust_after_move_last_over(size_t from_row_ndx, size_t to_row_ndx);
    // A set of rows went at once; one walk of the entries.
    virtual void adjust_after_erase_set(const RowErasure& erasure);
    virtual void adjust_after_swap_rows(size_t row_ndx_1, size_t row_ndx_2);
    // Row `from` now sits at `to`; the rows between shifted by one.
    virtual void adjust_after_move_row(size_t from_row_ndx, size_t to_row_ndx);
    virtual void adjust_after_clear();

protected:
    // Detached from the start, with an empty list.
    TableViewBase();
    // The target rows of a link list, a row listed as often as it is linked.
    TableViewBase(Table* target_table, LinkViewRef link_list);
    // One row per distinct value of the indexed column.
    TableViewBase(Table* table, size_t distinct_column_ndx);
    // The rows of origin_table linking to the target row through the link
    // or link-list column.
    TableViewBase(Table* origin_table, size_t link_column_ndx, size_t target_row_ndx);
    // The matches of a copy of the query in rows [start, end), at most limit
    // of them; the query fills the view.
    TableViewBase(Table* table, const Query& query, size_t start, size_t end, size_t limit);
    TableViewBase(const TableViewBase& other);
    TableViewBase(TableViewBase&& other) noexcept;
    // The hand-over exports; the table patch is already written.
    TableViewBase(const TableViewBase& source, TableViewHandoverPatch& patch, PayloadMode mode);
    TableViewBase(TableViewBase& source, TableViewHandoverPatch& patch, MoveRows);
    template <class View>
    static std::unique_ptr<TableViewBase> do_export(const View& source, std::unique_ptr<TableViewHandoverPatch>& holder,
                                                    PayloadMode mode);
    template <class View>
    static std::unique_ptr<TableViewBase> do_move(View& source, std::unique_ptr<TableViewHandoverPatch>& holder);
    // The parts of the patch both exports write alike.
    void write_handover_patch(const TableViewBase& source, TableViewHandoverPatch& patch);
    TableViewBase& operator=(TableViewBase&& other) noexcept;
    TableViewBase& operator=(const TableViewBase&) = delete;

    // Removes every listed row from the table; the view ends empty and stays
    // in sync when it was.
    void do_clear(RowRemovalMode mode);

    // Null means the view is detached.
    TableRef m_table;
    // Backlink views: the backlink column, in the target row's table, that
    // records the rows of m_table linking to each of its rows.
    BacklinkColumn* m_backlink_column = nullptr;
    // Backlink views: the row whose backlinks are listed; detached when that
    // row goes.
    Row m_backlink_row;
    LinkViewRef m_link_list_source;
    size_t m_distinct_column_source = npos;
    ViewDescriptorChain m_descriptor_chain;
    // Query views: the query; every other kind holds the empty query.
    Query m_query;
    size_t m_query_start = 0;
    size_t m_query_end = npos;
    size_t m_query_limit = npos;
    // The source version at the last fill; none for never filled or forced
    // out of sync.
    util::Optional<uint64_t> m_seen_version;
    // Entries holding detached_ref.
    size_t m_detached_count = 0;

private:
    // The view's position in its table's registry while registered, else
    // npos; read and written under the table's accessor mutex only. Never
    // copied: a copy registers on its own.
    size_t m_registry_slot = npos;

    // Gives the view an empty row-index tree and registers it with m_table,
    // in that order of commitment: a failed registration frees the tree.
    void make_row_indexes_and_register();
    // The table whose content version the view follows; null when the link
    // list or backlink row it stands on is gone, or it has no table.
    const Table* source_table() const noexcept;
    // Marks every entry holding the row detached, counting each.
    void detach_entries(int64_t row_ndx);
    // Entries holding `from` now hold `to`.
    void rename_entries(int64_t from, int64_t to);

    template <class Op, class ColType>
    typename Op::result_type aggregate(size_t column_ndx, size_t* return_ndx) const;
    template <class Op>
    typename Op::result_type aggregate_int(size_t column_ndx, size_t* return_ndx) const;
    template <bool is_max>
    Timestamp extreme_timestamp(size_t column_ndx, size_t* return_ndx) const;

    friend class Table;
};

// The mutable view: it can remove the rows it lists.
class TableView : public TableViewBase {
public:
    TableView() = default;
    TableView(Table* target_table, LinkViewRef link_list)
        : TableViewBase(target_table, std::move(link_list))
    {
    }
    TableView(Table* origin_table, size_t link_column_ndx, size_t target_row_ndx)
        : TableViewBase(origin_table, link_column_ndx, target_row_ndx)
    {
    }
    TableView(Table& table, const Query& query, size_t start, size_t end, size_t limit)
        : TableViewBase(&table, query, start, end, limit)
    {
    }
    TableView(const TableView&) = default;
    TableView(TableView&&) noexcept = default;
    TableView& operator=(TableView&& other) noexcept = default;
    TableView& operator=(const TableView& other)
    {
        if (this != &other)
            *this = TableView(other);
        return *this;
    }

    std::unique_ptr<TableViewBase> clone() const override
    {
        return std::make_unique<TableView>(*this);
    }
    std::unique_ptr<TableViewBase> export_for_handover(std::unique_ptr<TableViewHandoverPatch>& holder,
                                                       PayloadMode mode) const override;
    std::unique_ptr<TableViewBase> move_for_handover(std::unique_ptr<TableViewHandoverPatch>& holder) override;
    TableView(const TableView& source, TableViewHandoverPatch& patch, PayloadMode mode)
        : TableViewBase(source, patch, mode)
    {
    }
    TableView(TableView& source, TableViewHandoverPatch& patch, MoveRows)
        : TableViewBase(source, patch, MoveRows())
    {
    }

    // Removes every listed row from the table (detached entries are
    // ignored, repeats removed once) and empties the view.
    void clear(RowRemovalMode mode = RowRemovalMode::ordered)
    {
        do_clear(mode);
    }

    friend class Table;
};

// The read-only view.
class ConstTableView : public TableViewBase {
public:
    ConstTableView() = default;
    ConstTableView(Table* table, size_t distinct_column_ndx)
        : TableViewBase(table, distinct_column_ndx)
    {
    }
    ConstTableView(const Table& table, const Query& query, size_t start, size_t end, size_t limit)
        : TableViewBase(const_cast<Table*>(&table), query, start, end, limit)
    {
    }
    ConstTableView(const ConstTableView&) = default;
    ConstTableView(ConstTableView&&) noexcept = default;
    ConstTableView(TableView&& view) noexcept
        : TableViewBase(std::move(view))
    {
    }
    ConstTableView& operator=(ConstTableView&& other) noexcept = default;
    ConstTableView& operator=(const ConstTableView& other)
    {
        if (this != &other)
            *this = ConstTableView(other);
        return *this;
    }

    std::unique_ptr<TableViewBase> clone() const override
    {
        return std::make_unique<ConstTableView>(*this);
    }
    std::unique_ptr<TableViewBase> export_for_handover(std::unique_ptr<TableViewHandoverPatch>& holder,
                                                       PayloadMode mode) const override;
    std::unique_ptr<TableViewBase> move_for_handover(std::unique_ptr<TableViewHandoverPatch>& holder) override;
    ConstTableView(const ConstTableView& source, TableViewHandoverPatch& patch, PayloadMode mode)
        : TableViewBase(source, patch, mode)
    {
    }
    ConstTableView(ConstTableView& source, TableViewHandoverPatch& patch, MoveRows)
        : TableViewBase(source, patch, MoveRows())
    {
    }

    friend class Table;
};

extern template size_t TableViewBase::find_first(size_t, int64_t) const;
extern template size_t TableViewBase::find_first(size_t, util::Optional<int64_t>) const;
extern template size_t TableViewBase::find_first(size_t, bool) const;
extern template size_t TableViewBase::find_first(size_t, util::Optional<bool>) const;
extern template size_t TableViewBase::find_first(size_t, float) const;
extern template size_t TableViewBase::find_first(size_t, util::Optional<float>) const;
extern template size_t TableViewBase::find_first(size_t, double) const;
extern template size_t TableViewBase::find_first(size_t, util::Optional<double>) const;
extern template size_t TableViewBase::find_first(size_t, Timestamp) const;
extern template size_t TableViewBase::find_first(size_t, StringData) const;
extern template size_t TableViewBase::find_first(size_t, BinaryData) const;

} // namespace tessel

#endif // TESSEL_TABLE_VIEW_HPP
