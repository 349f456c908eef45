// The link-list column: each cell holds the ref of a list of target rows (0
// for an empty list without a node), edited through one shared LinkView per
// row. A list is an integer tree of target rows, in list order, repeats
// allowed; its root hangs in the cell.
#ifndef TESSEL_COLUMN_LINKLIST_HPP
#define TESSEL_COLUMN_LINKLIST_HPP

#include <atomic>
#include <map>
#include <memory>
#include <vector>

#include <tessel/column_linkbase.hpp>

namespace tessel {

class LinkView;

// Owned by its table; one thread, that of the owning table. It keeps a
// cache, by row, of weak references to the link views it handed out,
// and moves, renumbers or detaches them as rows change. The one member
// written from elsewhere is the expired flag, set by a dying link view.
class LinkListColumn : public LinkColumnBase, public ArrayParent {
public:
    LinkListColumn(Allocator& alloc, ref_type ref, Table* table, size_t column_ndx);
    ~LinkListColumn() noexcept override;

    bool is_nullable() const noexcept override
    {
        return false;
    }
    bool is_null(size_t) const noexcept override
    {
        return false;
    }
    // Throws LogicError null_into_non_nullable_column.
    void set_null(size_t row_ndx) override;
    void insert_rows(size_t row_ndx, size_t num_rows_to_insert, size_t prior_num_rows, bool insert_nulls) override;
    void erase_rows(size_t row_ndx, size_t num_rows_to_erase, size_t prior_num_rows,
                    bool broken_reciprocal_backlinks) override;
    void move_last_row_over(size_t row_ndx, size_t prior_num_rows, bool broken_reciprocal_backlinks) override;
    void clear(size_t num_rows, bool broken_reciprocal_backlinks) override;
    void swap_rows(size_t row_ndx_1, size_t row_ndx_2) override;
    void update_from_parent(size_t old_baseline) noexcept override;
    void cascade_row(size_t row_ndx, CascadeState& state) const override;
    void cascade_all_rows(size_t num_rows, CascadeState& state) const override;
    void adjust_acc_insert_rows(size_t row_ndx, size_t num_rows) noexcept override;
    void adjust_acc_erase_row(size_t row_ndx) noexcept override;
    void adjust_acc_move_over(size_t from_row_ndx, size_t to_row_ndx) noexcept override;
    void adjust_acc_swap_rows(size_t row_ndx_1, size_t row_ndx_2) noexcept override;
    void adjust_acc_move_row(size_t from_ndx, size_t to_ndx) noexcept override;
    void adjust_acc_merge_rows(size_t old_row_ndx, size_t new_row_ndx) noexcept override;
    void adjust_acc_clear() noexcept override;
    void refresh_accessor_tree(size_t new_col_ndx, const Spec& spec) override;
    void discard_child_accessors() noexcept override;

    void nullify_link(size_t row_ndx, size_t old_target_row_ndx) override;
    void update_link(size_t row_ndx, size_t old_target_row_ndx, size_t new_target_row_ndx) override;
    void swap_link(size_t row_ndx, size_t target_row_ndx_1, size_t target_row_ndx_2) override;
    bool links_past(size_t target_size) const override;

    // --- ArrayParent: the lists' roots live in the cells ---

    void update_child_ref(size_t row_ndx, ref_type new_ref) override;
    ref_type get_child_ref(size_t row_ndx) const noexcept override;
    std::pair<ref_type, size_t> get_parent_info(size_t row_ndx) const noexcept override;

    // The number of links of a row, without an accessor.
    size_t get_link_count(size_t row_ndx) const noexcept;
    // The one shared accessor of the row's list, made on first use.
    std::shared_ptr<LinkView> get_linkview(size_t row_ndx);

    // A run of replayed removals, the cache renumbered once: a rolled-back
    // write of many new rows, each with its list, would renumber it per row.
    void adjust_acc_erase_rows(size_t row_ndx, size_t num_rows) noexcept;
    // Drops the cache's entries whose accessor died, when any did.
    void prune_expired_accessors() noexcept;
    // Detaches every live accessor and empties the cache.
    void detach_all_accessors() noexcept;
    // The number of live accessors (for tests and diagnostics).
    size_t num_live_accessors() const noexcept;
    // The cache entries visited by walks that drop dead accessors, over the
    // process, so that tests can count them.
    static uint64_t accessor_cache_steps() noexcept;

private:
    using AccessorMap = std::map<size_t, std::weak_ptr<LinkView>>;
    // By origin row; an entry whose view died stays until pruned. A map, not
    // a sorted array: a removal by moving the last row over moves one entry,
    // and an app that read the lists of the rows it removes would otherwise
    // shift the whole cache once per removed row.
    AccessorMap m_accessors;
    // Accessors of the cache that died since it was last pruned, as they
    // counted themselves: a walk that drops dead entries waits until they
    // are half of the cache, so that views dying one per removal cost no
    // walk of every held accessor per removal. Dead entries left meanwhile
    // are taken for absent wherever met.
    std::atomic<size_t> m_expired_accessors{0};
    // Views whose searches for backlinked links add up towards an index of
    // their targets, kept alive until the accessors are next refreshed: at
    // the latest the end of the transaction.
    std::vector<std::shared_ptr<LinkView>> m_searched_views;

    // The lists the target's backlinks changed (a target row went or moved)
    // since links_past last looked: only there can a removal have left an
    // entry past the rows. Kept alive, so that they follow their rows, until
    // links_past looks or the accessors are next refreshed.
    mutable std::vector<std::shared_ptr<LinkView>> m_changed_views;

    void hold_searched_view(std::shared_ptr<LinkView> view);
    void release_searched_views() noexcept;
    void hold_changed_view(std::shared_ptr<LinkView> view);
    void release_changed_views() const noexcept;

    // Calls f(target_row) for every element of the row's list, in order.
    template <class F>
    void for_each_link(size_t row_ndx, F&& f) const;
    // Frees the row's list, if it has one; the cell is left as it is.
    void free_list(size_t row_ndx) noexcept;

    // Moves the entries at from_row_ndx and above by to_row_ndx - from_row_ndx;
    // they must stay above every entry below from_row_ndx.
    void shift_accessors(size_t from_row_ndx, size_t to_row_ndx, bool fix_origin_row) noexcept;
    // The cache following a row change. With fix_origin_row the live views
    // re-point their list roots at their new rows at once; a replay leaves
    // that to the refresh that follows it.
    void adj_insert_rows(size_t row_ndx, size_t num_rows, bool fix_origin_row) noexcept;
    void adj_erase_rows(size_t row_ndx, size_t num_rows, bool fix_origin_row) noexcept;
    void adj_move_over(size_t from_row_ndx, size_t to_row_ndx, bool fix_origin_row) noexcept;
    void adj_swap_rows(size_t row_ndx_1, size_t row_ndx_2, bool fix_origin_row) noexcept;

    friend class LinkView;
};

} // namespace tessel

#endif // TESSEL_COLUMN_LINKLIST_HPP
