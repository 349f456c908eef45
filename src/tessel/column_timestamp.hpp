// The timestamp column: one Timestamp or null per row, kept in two
// parallel B+trees under a top node of two refs: [0] the seconds, a
// nullable integer tree that also carries the row's null state, [1] the
// nanoseconds, a plain integer tree (0 for a null row). Both always hold
// the same number of rows. A search index is keyed by a 12-byte image:
// seconds (8 bytes) then nanoseconds (4 bytes), little-endian.
#ifndef TESSEL_COLUMN_TIMESTAMP_HPP
#define TESSEL_COLUMN_TIMESTAMP_HPP

#include <memory>
#include <unordered_set>

#include <tessel/column.hpp>
#include <tessel/timestamp.hpp>

namespace tessel {

// Owned by its table; one thread at a time. The column does not refuse
// null itself: a column that is not nullable relies on its table for that.
class TimestampColumn : public ColumnBaseSimple {
public:
    // Where a query scan finds the leaf holding a row: the caller's own
    // accessor, used when the root is inner, and the slot that receives the
    // leaf to read.
    template <class Leaf>
    struct LeafInfo {
        const Leaf** out_leaf;
        Leaf* in_fallback;
    };

    // Attached to the column at ref, without a parent and without an index.
    TimestampColumn(bool nullable, Allocator& alloc, ref_type ref, size_t column_ndx = npos);
    ~TimestampColumn() noexcept override;

    // The ref of a new column of size rows: null when nullable, else (0, 0).
    static ref_type create(Allocator& alloc, size_t size, bool nullable);
    static size_t get_size_from_ref(ref_type root_ref, Allocator& alloc) noexcept;

    size_t size() const noexcept override;
    bool is_nullable() const noexcept override
    {
        return m_nullable;
    }
    bool is_null(size_t row_ndx) const noexcept override;
    void set_null(size_t row_ndx) override;
    // New rows are null exactly when insert_nulls is set, else (0, 0).
    void insert_rows(size_t row_ndx, size_t num_rows_to_insert, size_t prior_num_rows, bool insert_nulls) override;
    void erase_rows(size_t row_ndx, size_t num_rows_to_erase, size_t prior_num_rows,
                    bool broken_reciprocal_backlinks) override;
    void move_last_row_over(size_t row_ndx, size_t prior_num_rows, bool broken_reciprocal_backlinks) override;
    void clear(size_t num_rows, bool broken_reciprocal_backlinks) override;
    void swap_rows(size_t row_ndx_1, size_t row_ndx_2) override;
    void destroy() noexcept override;
    StringData get_index_data(size_t row_ndx, StringIndex::StringConversionBuffer& buffer) const
        noexcept override;
    bool supports_search_index() const noexcept override
    {
        return true;
    }
    StringIndex* create_search_index() override;
    void destroy_search_index() noexcept override;
    const StringIndex* get_search_index() const noexcept override
    {
        return m_search_index.get();
    }
    StringIndex* get_search_index() noexcept override
    {
        return m_search_index.get();
    }
    void set_search_index_ref(ref_type ref, ArrayParent* parent, size_t ndx_in_parent) override;
    // Both trees' slices under a new top node of two refs.
    ref_type write(size_t slice_offset, size_t slice_size, size_t table_size,
                   _impl::OutputStream& out) const override;
    void set_ndx_in_parent(size_t ndx_in_parent) noexcept override;
    void update_from_parent(size_t old_baseline) noexcept override;
    // 1 when row_1 is earlier; null first.
    int compare_values(size_t row_1, size_t row_2) const noexcept override;
    void refresh_accessor_tree(size_t new_col_ndx, const Spec& spec) override;
    void verify() const override {}
    void to_dot(std::ostream&, StringData) const override {}
    void do_dump_node_structure(std::ostream&, int) const override {}
    void leaf_to_dot(MemRef, ArrayParent*, size_t, std::ostream&) const override {}

    // Throws InvalidDatabase when the stored halves break the rules of
    // Timestamp, which only a damaged file can hold. A column without null
    // never reads null: a null stored there reads as Timestamp(0, 0) and
    // marks the transaction.
    Timestamp get(size_t row_ndx) const;
    // For a read that may not throw: a value no timestamp can hold reads as
    // null and marks the transaction; as get, a column without null reads
    // none.
    Timestamp get_or_null(size_t row_ndx) const noexcept;
    // Null is stored as set_null does.
    void set(size_t row_ndx, Timestamp value);
    void add(Timestamp value = Timestamp());
    // Removes one row; is_last says that it is the last one.
    void erase(size_t row_ndx, bool is_last);

    // The first row holding value (null finds the first null row), scanning
    // in row order; npos when none.
    size_t find_first(Timestamp value) const;
    // The latest / earliest value of the column and, in return_ndx, the
    // first row holding it; null and npos when every row is null.
    Timestamp maximum(size_t* return_ndx = nullptr) const;
    Timestamp minimum(size_t* return_ndx = nullptr) const;

    // For query scans: the leaf holding row_ndx and the row's index in it.
    void get_seconds_leaf(size_t row_ndx, size_t& ndx_in_leaf, LeafInfo<ArrayIntNull>& info) const;
    // For a query scan of a column without null, which passes over the
    // nulls of a leaf: refuses a seconds leaf that holds one.
    void refuse_null_in_seconds_leaf(const ArrayIntNull& leaf) const;
    void get_nanoseconds_leaf(size_t row_ndx, size_t& ndx_in_leaf, LeafInfo<ArrayInteger>& info) const;

    void populate_search_index();

    BpTree<util::Optional<int64_t>>& get_seconds() noexcept
    {
        return *m_seconds;
    }
    BpTree<int64_t>& get_nanoseconds() noexcept
    {
        return *m_nanoseconds;
    }

private:
    std::unique_ptr<BpTree<util::Optional<int64_t>>> m_seconds;
    std::unique_ptr<BpTree<int64_t>> m_nanoseconds;
    std::unique_ptr<StringIndex> m_search_index;
    bool m_nullable;
    // The file's seconds leaves of a column without null that a scan found
    // holding none, by ref: a node of the file does not change while the
    // accessors read the same snapshot, so that each leaf costs one pass per
    // snapshot, not one per query.
    mutable std::unordered_set<ref_type> m_leaves_without_null;

    // The null a read hands out, or its stand-in where the column has no
    // nulls (marked).
    Timestamp null_read() const noexcept;
    // The zero time, the transaction marked.
    Timestamp damaged_read() const noexcept;

    template <class Better>
    Timestamp extreme(size_t* return_ndx, Better better) const;
};

} // namespace tessel

#endif // TESSEL_COLUMN_TIMESTAMP_HPP
