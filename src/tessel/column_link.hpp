// The single-link column: each cell holds the target row + 1, or 0 for no
// link, and every link has its backlink in the paired backlink column.
#ifndef TESSEL_COLUMN_LINK_HPP
#define TESSEL_COLUMN_LINK_HPP

#include <tessel/column_linkbase.hpp>

namespace tessel {

// Owned by its table; one thread, that of the owning table. Its row
// operations keep the backlinks of the target in step; the operations that
// the backlink column calls change links only.
class LinkColumn : public LinkColumnBase {
public:
    using LinkColumnBase::LinkColumnBase;
    ~LinkColumn() noexcept override;

    bool is_nullable() const noexcept override
    {
        return true;
    }
    bool is_null(size_t row_ndx) const noexcept override
    {
        return get(row_ndx) == 0;
    }
    void set_null(size_t row_ndx) override
    {
        set_link(row_ndx, npos);
    }
    // Links are always inserted null.
    void insert_rows(size_t row_ndx, size_t num_rows_to_insert, size_t prior_num_rows, bool insert_nulls) override;
    void erase_rows(size_t row_ndx, size_t num_rows_to_erase, size_t prior_num_rows,
                    bool broken_reciprocal_backlinks) override;
    void move_last_row_over(size_t row_ndx, size_t prior_num_rows, bool broken_reciprocal_backlinks) override;
    void clear(size_t num_rows, bool broken_reciprocal_backlinks) override;
    void swap_rows(size_t row_ndx_1, size_t row_ndx_2) override;
    void cascade_row(size_t row_ndx, CascadeState& state) const override;
    void cascade_all_rows(size_t num_rows, CascadeState& state) const override;

    void nullify_link(size_t row_ndx, size_t old_target_row_ndx) override;
    void update_link(size_t row_ndx, size_t old_target_row_ndx, size_t new_target_row_ndx) override;
    void swap_link(size_t row_ndx, size_t target_row_ndx_1, size_t target_row_ndx_2) override;

    // npos for no link. A stored link past the target's rows reads as
    // none and marks the transaction damaged.
    size_t get_link(size_t row_ndx) const noexcept
    {
        size_t target = size_t(get(row_ndx)) - 1;
        if (target == npos || TESSEL_LIKELY(is_target_row(target)))
            return target;
        return npos;
    }
    bool links_past(size_t target_size) const override
    {
        // Held as the target row plus one, or 0 for none.
        return !is_empty() && uint64_t(maximum()) > target_size;
    }
    // The previous target, or npos; the backlinks follow. Logs nothing and
    // bumps no version: the table's caller does both.
    size_t set_link(size_t row_ndx, size_t target_row_ndx);
    // Takes the row's backlink out of the target, if it links.
    void drop_backlink(size_t row_ndx);

private:
    void check_backlinked(size_t row_ndx, size_t target_row_ndx) const;
    // Whether the target table has the row; marks the transaction damaged
    // when it has not.
    bool is_target_row(size_t target_row_ndx) const noexcept;
};

} // namespace tessel

#endif // TESSEL_COLUMN_LINK_HPP
