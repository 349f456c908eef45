// The mixed column: each row holds a value whose type varies from row to
// row. The column is a top array of two to four refs: a column of type codes,
// a column of data cells (small values in place, tagged; a subtable's top
// ref), and, once needed, a pool of string and binary bodies and a pool of
// timestamps. Pool entries are never renumbered: a cell that stops using
// its entry leaves a null hole, unless the entry was the pool's last.
#ifndef TESSEL_COLUMN_MIXED_HPP
#define TESSEL_COLUMN_MIXED_HPP

#include <memory>

#include <tessel/binary_data.hpp>
#include <tessel/column.hpp>
#include <tessel/column_binary.hpp>
#include <tessel/column_table.hpp>
#include <tessel/column_timestamp.hpp>
#include <tessel/data_type.hpp>
#include <tessel/string_data.hpp>
#include <tessel/timestamp.hpp>

namespace tessel {

// Owned by its table and used by the thread of the table's transaction. A
// mixed column is never nullable and never indexed; the only value writer is
// set_string, the rest being read from files that hold them.
class MixedColumn : public ColumnBaseSimple {
public:
    // The stored type codes; 11 and 12 keep the sign bit that the cell's
    // tag shift drops.
    enum MixedColType {
        mixcol_Int = 0,
        mixcol_Bool = 1,
        mixcol_String = 2,
        mixcol_Binary = 4,
        mixcol_Table = 5,
        mixcol_OldDateTime = 7,
        mixcol_Timestamp = 8,
        mixcol_Float = 9,
        mixcol_Double = 10,
        mixcol_NegDouble = 11,
        mixcol_NegInt = 12,
    };

    // The data cells, and the parent of the accessors of the subtables in
    // them: each such subtable has its own spec.
    class RefsColumn : public SubtableColumnBase {
    public:
        RefsColumn(Allocator& alloc, ref_type ref, Table* table, size_t column_ndx)
            : SubtableColumnBase(alloc, ref, table, column_ndx)
        {
        }
        ~RefsColumn() noexcept override;

        // New cells hold a tagged 0, as a new column's do.
        void insert_rows(size_t row_ndx, size_t num_rows_to_insert, size_t prior_num_rows,
                         bool insert_nulls) override;
        void refresh_accessor_tree(size_t new_col_ndx, const Spec& spec) override;
    };

    MixedColumn(Allocator& alloc, ref_type ref, Table* table, size_t column_ndx);
    // Refuses a top at ref whose parts (types, values, the pools of bodies
    // and of timestamps) are of other kinds than theirs: where the accessor
    // is built, and where it is refreshed in place.
    static void check_parts(Allocator& alloc, ref_type ref);
    ~MixedColumn() noexcept override;

    // The ref of a new column of size rows, each the integer 0.
    static ref_type create(Allocator& alloc, size_t size = 0);

    size_t size() const noexcept override
    {
        return m_types->size();
    }
    void set_string(size_t row_ndx, StringData value) override;
    void insert_rows(size_t row_ndx, size_t num_rows_to_insert, size_t prior_num_rows, bool insert_nulls) override;
    void erase_rows(size_t row_ndx, size_t num_rows_to_erase, size_t prior_num_rows,
                    bool broken_reciprocal_backlinks) override;
    void move_last_row_over(size_t row_ndx, size_t prior_num_rows, bool broken_reciprocal_backlinks) override;
    void clear(size_t num_rows, bool broken_reciprocal_backlinks) override;
    void swap_rows(size_t row_ndx_1, size_t row_ndx_2) override;
    StringData get_index_data(size_t row_ndx, StringIndex::StringConversionBuffer& buffer) const
        noexcept override;
    ref_type write(size_t slice_offset, size_t slice_size, size_t table_size,
                   _impl::OutputStream& out) const override;
    void update_from_parent(size_t old_baseline) noexcept override;
    Table* get_subtable_accessor(size_t row_ndx) const noexcept override;
    void drop_subtable_accessor(size_t row_ndx) noexcept override;
    void adjust_acc_insert_rows(size_t row_ndx, size_t num_rows) noexcept override;
    void adjust_acc_erase_row(size_t row_ndx) noexcept override;
    void adjust_acc_move_over(size_t from_row_ndx, size_t to_row_ndx) noexcept override;
    void adjust_acc_swap_rows(size_t row_ndx_1, size_t row_ndx_2) noexcept override;
    void adjust_acc_move_row(size_t from_ndx, size_t to_ndx) noexcept override;
    void adjust_acc_clear() noexcept override;
    void mark(int mask) noexcept override;
    int compare_values(size_t row_1, size_t row_2) const noexcept override;
    void refresh_accessor_tree(size_t new_col_ndx, const Spec& spec) override;
    void verify() const override {}
    void verify_in_table(const Table&, size_t) const override {}
    void to_dot(std::ostream&, StringData) const override {}
    void do_dump_node_structure(std::ostream&, int) const override {}
    void discard_child_accessors() noexcept override;
    void leaf_to_dot(MemRef, ArrayParent*, size_t, std::ostream&) const override {}

    // The reported type: codes 11 and 12 fold into Double and Int.
    DataType get_type(size_t row_ndx) const noexcept;
    int64_t get_int(size_t row_ndx) const noexcept;
    bool get_bool(size_t row_ndx) const noexcept;
    int64_t get_olddatetime(size_t row_ndx) const noexcept;
    float get_float(size_t row_ndx) const noexcept;
    double get_double(size_t row_ndx) const noexcept;
    StringData get_string(size_t row_ndx) const noexcept;
    BinaryData get_binary(size_t row_ndx) const noexcept;
    Timestamp get_timestamp(size_t row_ndx) const noexcept;
    // The subtable's top ref when the cell holds one, else 0.
    ref_type get_subtable_ref(size_t row_ndx) const noexcept;
    // The subtable's accessor when the cell holds one, else null.
    TableRef get_subtable_tableref(size_t row_ndx);

    const IntegerColumn& get_types() const noexcept
    {
        return *m_types;
    }
    const RefsColumn& get_data() const noexcept
    {
        return *m_data;
    }
    const BinaryColumn* get_binary_pool() const noexcept
    {
        return m_binary_data.get();
    }
    const TimestampColumn* get_timestamp_pool() const noexcept
    {
        return m_timestamp_data.get();
    }

private:
    std::unique_ptr<IntegerColumn> m_types;
    std::unique_ptr<RefsColumn> m_data;
    std::unique_ptr<BinaryColumn> m_binary_data;       // element 2, once present

    // The string or binary body a cell's payload names.
    BinaryData get_body(size_t row_ndx) const noexcept;
    std::unique_ptr<TimestampColumn> m_timestamp_data; // element 3, only with element 2

    MixedColType get_stored_type(size_t row_ndx) const noexcept
    {
        return MixedColType(m_types->get(row_ndx));
    }
    // The cell's payload, its tag shifted out.
    uint64_t get_payload(size_t row_ndx) const noexcept
    {
        return uint64_t(m_data->get(row_ndx)) >> 1;
    }
    // Whether a cell of the stored type may be read as `type` (or as
    // `or_type`); marks the transaction when not.
    bool holds(MixedColType stored, MixedColType type, MixedColType or_type) const noexcept;
    bool holds(MixedColType stored, MixedColType type) const noexcept
    {
        return holds(stored, type, type);
    }
    // The entry of a pool (of size pool_size) the cell names; refused when
    // it lies past the pool.
    size_t entry_of(size_t row_ndx, size_t pool_size) const;
    // Lets go of what the cell's old value holds outside the cell; stores
    // the new type and a zero cell. Returns the old type.
    MixedColType clear_value(size_t row_ndx, MixedColType new_type);
    void ensure_binary_data();
    void attach_pools();
};

} // namespace tessel

#endif // TESSEL_COLUMN_MIXED_HPP
