// The base of the lists of row indexes of one table: table views and link
// views. It owns the row-index column, in which -1 marks an entry whose row
// went, applies chains of sort, distinct and limit descriptors to it, and
// counts the rows that limits cut during the last application.
#ifndef TESSEL_ROW_INDEXES_HPP
#define TESSEL_ROW_INDEXES_HPP

#include <cstddef>
#include <cstdint>

#include <tessel/column.hpp>

#include <memory>
#include <unordered_map>
#include <vector>

namespace tessel {

class ViewDescriptorChain;

// What a hand-over export from a list that stays as it is does with the
// rows: copy them, or leave them with the source.
enum class PayloadMode : int32_t {
    copy = 0,
    leave = 1,
};

// What a hand-over export from a list that may change does with the rows:
// they move to the exported list.
enum class MutableSourcePayload : int32_t {
    move = 0,
};

// Owned by the view that derives from it; one thread, that of the view.
class RowIndexes {
public:
    static constexpr int64_t detached_ref = -1;

    // An unattached row-index column whose nodes will come from alloc.
    explicit RowIndexes(Allocator& alloc);
    // Takes over the column's nodes.
    explicit RowIndexes(IntegerColumn&& column);
    // Hand-over copy: a list on the default allocator, with a deep copy of
    // the source's rows for PayloadMode::copy and none for leave.
    RowIndexes(const RowIndexes& source, PayloadMode mode);
    // Hand-over move: the rows leave the source, which gets an empty list.
    struct MoveRows {
    };
    RowIndexes(RowIndexes& source, MoveRows);
    virtual ~RowIndexes() noexcept;
    RowIndexes(const RowIndexes&) = delete;
    RowIndexes& operator=(const RowIndexes&) = delete;

    // The viewed table's column accessor.
    virtual ColumnBase& get_column_base(size_t column_ndx) = 0;
    virtual size_t size() const noexcept = 0;
    virtual size_t get_rows_cut_by_limit() const noexcept
    {
        return m_rows_cut_by_limit;
    }
    // Refills the list from its source when the source changed; returns the
    // source's content version.
    virtual uint64_t sync_if_needed() const = 0;
    virtual bool is_in_sync() const
    {
        return true;
    }
    // Every listed row is below this: npos for a list this process filled,
    // the target's size for a list read from the file, whose entries only
    // damage puts past the target's rows.
    virtual size_t row_bound() const noexcept
    {
        return npos;
    }

    // Sorts, makes distinct and limits the listed rows in one pass over the
    // list; detached entries end up at the end, untouched by limits. The
    // list is only rewritten once everything is computed, so a failure
    // leaves it as it was.
    void apply_descriptor_chain(const ViewDescriptorChain& chain);

    // The listed rows in order, read leaf by leaf, detached entries as npos;
    // out's storage is reused. An entry at or past row_bound() is refused
    // (InvalidDatabase).
    void get_rows(std::vector<size_t>& out) const;
    // Whether the list holds exactly these rows in this order, detached
    // entries as npos: a listener that finds its last rows again need not
    // copy them.
    bool lists_rows(const std::vector<size_t>& rows) const;
    // Refuses the transaction (InvalidDatabase) for an entry met at or past
    // row_bound().
    [[noreturn]] void refuse_row_past_bound() const;

protected:
    IntegerColumn m_row_indexes;
    size_t m_rows_cut_by_limit = 0;
    // The positions of each listed row, once single-row moves have searched
    // the whole list a few dozen times over (see TableViewBase): a script
    // deleting the objects of a watched collection one by one would search
    // it once per object. Kept only through those moves; whatever else
    // writes the list forgets it.
    std::unique_ptr<std::unordered_multimap<int64_t, size_t>> m_row_positions;
    // List entries those moves searched since the positions were last
    // forgotten.
    size_t m_entries_searched = 0;

    void forget_row_positions() noexcept
    {
        m_row_positions.reset();
        m_entries_searched = 0;
    }

    // Gives an unattached row-index column an empty tree; empties an
    // attached one.
    void reset_row_indexes();

    friend class Query;
};

} // namespace tessel

#endif // TESSEL_ROW_INDEXES_HPP
