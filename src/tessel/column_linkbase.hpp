// The base of the link and link-list columns: the cells of an integer column,
// the target table (counted) and the backlink column paired with this column
// in the target. The table layer makes the accessor, sets its strength from
// the spec and binds the pair; one thread, that of the owning table.
#ifndef TESSEL_COLUMN_LINKBASE_HPP
#define TESSEL_COLUMN_LINKBASE_HPP

#include <tessel/column.hpp>
#include <tessel/table_ref.hpp>
#include <tessel/util/assert.hpp>

namespace tessel {

class BacklinkColumn;

// Links and backlinks that disagree, which only a damaged file holds: the
// change that meets them is refused (Allocator::refuse_damage).
[[noreturn]] void refuse_broken_links(Allocator& alloc, const char* what);

class LinkColumnBase : public IntegerColumn {
public:
    LinkColumnBase(Allocator& alloc, ref_type ref, Table* table, size_t column_ndx)
        : IntegerColumn(alloc, ref, column_ndx)
        , m_owner_table(table)
    {
    }

    bool supports_search_index() const noexcept override
    {
        return false;
    }
    StringIndex* create_search_index() override
    {
        return nullptr;
    }
    // A replayed row change of the owner moves links whose backlinks live in
    // the target: the target's accessors are rebuilt too.
    void adjust_acc_insert_rows(size_t row_ndx, size_t num_rows) noexcept override;
    void adjust_acc_erase_row(size_t row_ndx) noexcept override;
    void adjust_acc_move_over(size_t from_row_ndx, size_t to_row_ndx) noexcept override;
    void adjust_acc_swap_rows(size_t row_ndx_1, size_t row_ndx_2) noexcept override;
    void adjust_acc_move_row(size_t from_ndx, size_t to_ndx) noexcept override;
    void adjust_acc_clear() noexcept override;
    void mark(int mask) noexcept override;
    void bump_link_origin_version() noexcept override;
    void refresh_accessor_tree(size_t new_col_ndx, const Spec& spec) override;
    void verify() const override {}
    void verify_in_table(const Table&, size_t) const override {}

    // Called by the paired backlink column only: a target row goes (the
    // backlink column drops the backlink itself), changes its index, or
    // trades places with another target row.
    virtual void nullify_link(size_t row_ndx, size_t old_target_row_ndx) = 0;
    virtual void update_link(size_t row_ndx, size_t old_target_row_ndx, size_t new_target_row_ndx) = 0;
    virtual void swap_link(size_t row_ndx, size_t target_row_ndx_1, size_t target_row_ndx_2) = 0;
    // Whether a link of the column names a row at or past target_size. The
    // backlinks renumber every link they name when the target's rows move;
    // one they do not name (damage) stays behind, and after a removal may
    // name no row at all. A list column looks only in the lists the
    // target's backlinks changed since it last looked, so that a commit
    // after one removal pays for what the removed and moved rows are named
    // by; an entry in a list no such backlink names is left to the reads,
    // which refuse it.
    virtual bool links_past(size_t target_size) const = 0;

    Table* get_owner_table() const noexcept
    {
        return m_owner_table;
    }
    bool has_target_table() const noexcept
    {
        return bool(m_target_table);
    }
    Table& get_target_table() const noexcept
    {
        return *m_target_table;
    }
    // Bound once, by the table layer.
    void set_target_table(Table& table) noexcept
    {
        TESSEL_ASSERT(!m_target_table);
        m_target_table.reset(&table);
    }
    BacklinkColumn& get_backlink_column() const noexcept
    {
        return *m_backlink_column;
    }
    void set_backlink_column(BacklinkColumn& column) noexcept
    {
        m_backlink_column = &column;
    }
    // Only strong links take their target along when the last one goes.
    bool is_weak() const noexcept
    {
        return m_is_weak;
    }
    void set_weak_links(bool value) noexcept
    {
        m_is_weak = value;
    }

    // One step of a cascade: the target row, which just lost a link, is
    // scheduled for removal when it is not yet and has no counted backlink
    // left, and the cascade goes on from it.
    void cascade_check_target(size_t target_table_ndx, size_t target_row_ndx, CascadeState& state) const;

protected:
    Table* const m_owner_table;
    TableRef m_target_table;
    BacklinkColumn* m_backlink_column = nullptr;
    bool m_is_weak = false;

    void mark_target_table() noexcept;
};

} // namespace tessel

#endif // TESSEL_COLUMN_LINKBASE_HPP
