// The accessor of one link list: the ordered targets held in one cell of a
// link-list column. Every read and change of a list goes through it; it keeps
// the backlinks in step, logs its changes, and removes target rows that lose
// their last strong link.
#ifndef TESSEL_LINK_VIEW_HPP
#define TESSEL_LINK_VIEW_HPP

#include <cstddef>
#include <cstdint>
#include <memory>

#include <tessel/column_linklist.hpp>
#include <tessel/impl/logged_accessors.hpp>
#include <tessel/row.hpp>
#include <tessel/row_indexes.hpp>
#include <tessel/table.hpp>
#include <tessel/table_ref.hpp>

namespace tessel {

class LinkView;
using LinkViewRef = std::shared_ptr<LinkView>;
using ConstLinkViewRef = std::shared_ptr<const LinkView>;

// Shared by its holders: one accessor per list while anybody holds it, cached
// weakly by its column, which renumbers it as rows move and detaches it when
// its row goes. A detached accessor is empty, refuses changes and stays valid
// as an object. One thread, that of its transaction.
class LinkView : public RowIndexes, public std::enable_shared_from_this<LinkView>, public _impl::LoggedLinkView {
public:
    ~LinkView() noexcept override;

    // An accessor of no list, detached from the start.
    static LinkViewRef make_detached();

    bool is_attached() const noexcept override
    {
        return bool(m_origin_table);
    }
    // 0 while detached or while the list has no node.
    size_t size() const noexcept override;
    bool is_empty() const noexcept
    {
        return size() == 0;
    }
    const Table& get_origin_table() const noexcept override
    {
        return *m_origin_table;
    }
    Table& get_origin_table() noexcept
    {
        return *m_origin_table;
    }
    const Table& get_target_table() const noexcept override;
    Table& get_target_table() noexcept;
    size_t get_origin_column_index() const noexcept override;
    size_t get_origin_row_index() const noexcept override;

    // The target row of a link, as an index or as a row accessor. An entry
    // past the target's rows, which only damage leaves, marks the
    // transaction refused: the index reads as npos, the accessor is refused
    // (InvalidDatabase).
    size_t get_target_row_index(size_t link_ndx) const noexcept;
    Row get_target_row(size_t link_ndx);
    // The first position at or after start holding the target, or npos. A
    // search over a damaged list is refused (InvalidDatabase).
    size_t find(size_t target_row_ndx, size_t start = 0) const;

    // link_ndx may be size().
    void insert(size_t link_ndx, size_t target_row_ndx);
    void add(size_t target_row_ndx)
    {
        insert(size(), target_row_ndx);
    }
    // The replaced target goes by cascade when it loses its last strong link.
    void set(size_t link_ndx, size_t target_row_ndx);
    // Throws LogicError detached_accessor or link_index_out_of_range.
    void move(size_t from_link_ndx, size_t to_link_ndx);
    void swap(size_t link_ndx_1, size_t link_ndx_2);
    // The removed target goes by cascade when it loses its last strong link.
    void remove(size_t link_ndx);
    // Frees the list's node; targets that lose their last strong link go.
    void clear();
    // Removes every target row of the list from the target table; the list
    // ends empty.
    void remove_all_target_rows();

    // --- RowIndexes ---

    ColumnBase& get_column_base(size_t column_ndx) override;
    uint64_t sync_if_needed() const override;
    // The target's size.
    size_t row_bound() const noexcept override;

    // --- Used by the link-list column ---

    // A target row goes: its first link goes, logged. The backlink column
    // is removing the backlink itself.
    void do_nullify_link(size_t old_target_row_ndx);
    // A target row changed its index: its first link follows.
    void do_update_link(size_t old_target_row_ndx, size_t new_target_row_ndx);
    // Two target rows traded places: every link to either follows.
    void do_swap_link(size_t target_row_ndx_1, size_t target_row_ndx_2);
    void detach() noexcept;

    // The entries of lists that the searches for a backlinked link read,
    // over the process, so that a test can hold a removal's work to a bound.
    static uint64_t backlinked_search_steps() noexcept;

private:
    class TargetIndex;

    // The position of the first link to the target row, which a backlink
    // says is there; refused as damage when it is not.
    size_t find_backlinked(size_t target_row_ndx);
    // Forgets the index, for a change the index does not follow.
    void drop_target_index() noexcept;
    struct Private {
    };

public:
    // Made by the column (attached) or make_detached; held by LinkViewRef.
    LinkView(Private, Table* origin_table, LinkListColumn& column, size_t row_ndx);
    explicit LinkView(Private);

private:
    TableRef m_origin_table;
    LinkListColumn* m_origin_column = nullptr;
    // Where the links to each target are, once the removals of targets have
    // scanned a long list a few times over: each removal's search would
    // otherwise read the list again, quadratic in the targets removed. Kept
    // only through removals and renumberings of targets; any other change,
    // and every refresh, drops it.
    std::unique_ptr<TargetIndex> m_target_index;
    // Entries scanned by those searches since the index last went.
    size_t m_scanned = 0;
    // The column keeps this view alive for the rest of the transaction, so
    // that the scans add up across removals.
    bool m_held_by_column = false;
    // The column keeps this view for the commit's look at lists that target
    // removals changed.
    bool m_held_as_changed = false;

    static LinkViewRef create(Table* origin_table, LinkListColumn& column, size_t row_ndx);

    Replication* get_repl() const noexcept;
    // Every change of the list starts here (see Table's own).
    void refuse_change_after_damage() const;
    void refuse_entries_past_bound(size_t begin, size_t end) const;
    // The list's row moved to another index.
    void set_origin_row_index(size_t row_ndx) noexcept;
    // Re-reads the list's root from the cell: attached, or detached for 0.
    void refresh_accessor_tree(size_t row_ndx);
    void update_from_parent(size_t old_baseline) noexcept;

    void do_insert(size_t link_ndx, size_t target_row_ndx);
    size_t do_set(size_t link_ndx, size_t target_row_ndx);
    size_t do_remove(size_t link_ndx);
    void do_clear(bool broken_reciprocal_backlinks);
    // Frees the list and sets the cell to 0.
    void free_list() noexcept;
    // When the target row has no strong backlink left, removes it and what
    // cascades from it.
    void cascade_target_row(size_t target_row_ndx);

    friend class LinkListColumn;
};

} // namespace tessel

#endif // TESSEL_LINK_VIEW_HPP
