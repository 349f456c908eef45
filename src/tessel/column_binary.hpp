// The binary column: one byte sequence or null per row, of any length. Its
// B+tree has two leaf kinds: small-binary leaves (ArrayBinary) pack values of
// up to 64 bytes into one blob, big-blob leaves (ArrayBigBlobs) keep each
// value in a blob of its own, chunked beyond one node's limit. A leaf turns
// from small to big on the first longer value it gets, and never back.
#ifndef TESSEL_COLUMN_BINARY_HPP
#define TESSEL_COLUMN_BINARY_HPP

#include <string>

#include <tessel/array_binary.hpp>
#include <tessel/array_blobs_big.hpp>
#include <tessel/column.hpp>

namespace tessel {

// Owns the root accessor: an ArrayBinary or ArrayBigBlobs for a leaf root, a
// BpTreeNode for an inner one. A value may be stored with a zero byte after
// it (add_zero_term), which then reads back as part of it; copies made
// inside the column take the stored bytes as they are. One thread at a time.
class BinaryColumn : public ColumnBaseSimple {
public:
    using value_type = BinaryData;

    // The longest value a small-binary leaf takes.
    static constexpr size_t small_value_max_size = 64;

    // Attached to the column at ref. A failure leaves no accessor behind.
    BinaryColumn(Allocator& alloc, ref_type ref, bool nullable = false, size_t column_ndx = npos);
    ~BinaryColumn() noexcept override;

    // The root ref of a new column of size rows, null when nullable and
    // empty otherwise, in small-binary leaves.
    static ref_type create(Allocator& alloc, size_t size = 0, bool nullable = false);

    size_t size() const noexcept override;
    // Stores the string's bytes and a zero byte. Null into a column that is
    // not nullable throws LogicError null_into_non_nullable_column.
    void set_string(size_t row_ndx, StringData value) override;
    bool is_nullable() const noexcept override;
    bool is_null(size_t row_ndx) const noexcept override;
    // No nullability check: the table makes it.
    void set_null(size_t row_ndx) override;
    // New rows are null in a nullable column, whatever insert_nulls says,
    // and empty otherwise.
    void insert_rows(size_t row_ndx, size_t num_rows_to_insert, size_t prior_num_rows, bool insert_nulls) override;
    void erase_rows(size_t row_ndx, size_t num_rows_to_erase, size_t prior_num_rows,
                    bool broken_reciprocal_backlinks) override;
    void move_last_row_over(size_t row_ndx, size_t prior_num_rows, bool broken_reciprocal_backlinks) override;
    void clear(size_t num_rows, bool broken_reciprocal_backlinks) override;
    // Both rows must exist.
    void swap_rows(size_t row_ndx_1, size_t row_ndx_2) override;
    // A binary column has no index: a fatal check.
    StringData get_index_data(size_t row_ndx, StringIndex::StringConversionBuffer& buffer) const
        noexcept override;
    ref_type write(size_t slice_offset, size_t slice_size, size_t table_size,
                   _impl::OutputStream& out) const override;
    void update_from_parent(size_t old_baseline) noexcept override;
    // Nulls first; then bytes compared as signed, a prefix first.
    int compare_values(size_t row_ndx_1, size_t row_ndx_2) const noexcept override;
    void refresh_accessor_tree(size_t new_col_ndx, const Spec& spec) override;
    void verify() const override {}
    void to_dot(std::ostream&, StringData) const override {}
    void do_dump_node_structure(std::ostream&, int) const override {}
    void leaf_to_dot(MemRef, ArrayParent*, size_t, std::ostream&) const override {}

    // The value as one run of bytes; null reads as empty in a column that
    // is not nullable. Points into node memory, valid until the column
    // changes. A chunked value (one written longer than a chunk, as the
    // histories write theirs) has no such run and reads as null: the
    // histories hold theirs in a ChunkedBinaryColumn, which has no get.
    BinaryData get(size_t row_ndx) const noexcept;
    // The piece of the value that starts at pos; pos comes back as the next
    // piece's start, or 0 after the last. A value in a small leaf is one
    // piece. A reader starts at 0 and calls until pos is 0 again. The reader
    // for columns that may hold chunked values (ChunkedBinaryData wraps it).
    BinaryData get_at(size_t row_ndx, size_t& pos) const noexcept;

    // For a scan: the header of the leaf holding row_ndx, row_ndx's index in
    // it and the rows it holds. Below an inner root the leaf is held to the
    // rows its inner nodes count, once per leaf: a node or leaf that
    // disagrees is refused, where a read of each row alone takes its child
    // from the row's index.
    MemRef get_leaf(size_t row_ndx, size_t& ndx_in_leaf, size_t& leaf_rows) const;
    // Value ndx of such a leaf, as get reads it; bounded by the leaf's own
    // nodes.
    BinaryData leaf_get(MemRef leaf, size_t ndx) const noexcept;

    void set(size_t row_ndx, BinaryData value, bool add_zero_term = false);
    void add(BinaryData value, bool add_zero_term = false)
    {
        do_insert(npos, value, add_zero_term, 1);
    }
    // row_ndx npos or size() appends.
    void insert(size_t row_ndx, BinaryData value, bool add_zero_term = false)
    {
        do_insert(row_ndx == size() ? npos : row_ndx, value, add_zero_term, 1);
    }
    // num_rows copies of value at row_ndx (below the size), or appended when
    // row_ndx is npos. No nullability check.
    void do_insert(size_t row_ndx, BinaryData value, bool add_zero_term, size_t num_rows);
    void do_erase(size_t row_ndx, bool is_last);
    void move_last_over(size_t row_ndx, size_t last_row_ndx);
    void clear();

    // Makes a leaf root able to take a value of value_size bytes: true when
    // it is (now) a big-blob leaf.
    bool upgrade_root_leaf(size_t value_size);
    // Attaches the root accessor to the node at ref, remaking it when the
    // node's kind differs.
    void make_leaf_accessor(ref_type ref);

private:
    class EraseLeafElem;
    class CreateHandler;
    class SliceHandler;

    bool root_is_leaf() const noexcept
    {
        return !m_array->is_inner_bptree_node();
    }
    bool root_is_big() const noexcept
    {
        return m_array->get_context_flag();
    }
    ArrayBinary& small_root() noexcept
    {
        return static_cast<ArrayBinary&>(*m_array);
    }
    const ArrayBinary& small_root() const noexcept
    {
        return static_cast<const ArrayBinary&>(*m_array);
    }
    ArrayBigBlobs& big_root() noexcept
    {
        return static_cast<ArrayBigBlobs&>(*m_array);
    }
    const ArrayBigBlobs& big_root() const noexcept
    {
        return static_cast<const ArrayBigBlobs&>(*m_array);
    }

    // A new accessor of the node's kind, attached to it.
    std::unique_ptr<Array> make_accessor(MemRef mem, Allocator& alloc) const;
    std::unique_ptr<Array> make_accessor(MemRef mem) const;
    // The whole value, read piece by piece into buffer; false for null.
    bool read_whole(size_t row_ndx, std::string& buffer) const;
    // Inserts into a leaf below the root, converting a small leaf first when
    // the value needs a big one; 0 or the ref of the leaf's new sibling.
    ref_type leaf_insert(MemRef leaf_mem, ArrayParent& parent, size_t ndx_in_parent, size_t ndx_in_leaf,
                         BinaryData value, bool add_zero_term, BpTreeNode::InsertState& state);

    bool m_nullable;
};

} // namespace tessel

#endif // TESSEL_COLUMN_BINARY_HPP
