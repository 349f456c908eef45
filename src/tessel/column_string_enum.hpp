// The string enumeration column: a string column stored as small integers.
// Every distinct string is kept once in a key list (a string column in the
// table's spec, in order of first use, only ever growing), and each row
// holds the position of its string there, its key index, in an integer
// tree. Searches turn the needle into a key index once and then compare
// integers. A search index, when there is one, is keyed by the strings.
#ifndef TESSEL_COLUMN_STRING_ENUM_HPP
#define TESSEL_COLUMN_STRING_ENUM_HPP

#include <tessel/column_string.hpp>

namespace tessel {

// The position of the key list of the enumeration column at column_ndx in
// the spec's array of key lists: the number of enumeration columns before
// it. Supplied by the table's spec.
size_t get_enumkeys_ndx(const Spec& spec, size_t column_ndx) noexcept;

// Owned by its table, which gives the key list its parent (the spec's
// array of key lists); one thread at a time. To its users it is a string
// column: the integers stay inside.
class StringEnumColumn : public IntegerColumn {
public:
    // The key-index tree at ref and the key list at keys_ref.
    StringEnumColumn(Allocator& alloc, ref_type ref, ref_type keys_ref, bool nullable, size_t column_ndx = npos);
    ~StringEnumColumn() noexcept override;

    void set_string(size_t row_ndx, StringData value) override;
    bool is_nullable() const noexcept override
    {
        return m_nullable;
    }
    bool is_null(size_t row_ndx) const noexcept override;
    // Throws LogicError null_into_non_nullable_column unless nullable.
    void set_null(size_t row_ndx) override;
    // New rows hold null when the column is nullable, else the empty string.
    void insert_rows(size_t row_ndx, size_t num_rows_to_insert, size_t prior_num_rows, bool insert_nulls) override;
    void erase_rows(size_t row_ndx, size_t num_rows_to_erase, size_t prior_num_rows,
                    bool broken_reciprocal_backlinks) override;
    void move_last_row_over(size_t row_ndx, size_t prior_num_rows, bool broken_reciprocal_backlinks) override;
    // The key list keeps every string.
    void clear(size_t num_rows, bool broken_reciprocal_backlinks) override;
    void swap_rows(size_t row_ndx_1, size_t row_ndx_2) override;
    void destroy() noexcept override;
    StringData get_index_data(size_t row_ndx, StringIndex::StringConversionBuffer& buffer) const
        noexcept override;
    StringIndex* create_search_index() override;
    // A plain string column of the same strings: no key list, no index.
    MemRef clone_deep(Allocator& target_alloc) const override;
    void update_from_parent(size_t old_baseline) noexcept override;
    int compare_values(size_t row_1, size_t row_2) const noexcept override;
    void refresh_accessor_tree(size_t new_col_ndx, const Spec& spec) override;

    // Points into the key list, valid until the column next changes.
    StringData get(size_t row_ndx) const noexcept;
    // Throws LogicError null_into_non_nullable_column for null in a column
    // that is not nullable, before anything changes.
    void set(size_t row_ndx, StringData value);
    // num_rows copies of value at row_ndx; is_append says that row_ndx is
    // the end (npos also appends).
    void insert(size_t row_ndx, StringData value, size_t num_rows, bool is_append);
    void add(StringData value)
    {
        insert(npos, value, 1, true);
    }
    void do_erase(size_t row_ndx, bool is_last);
    void move_last_over(size_t row_ndx, size_t last_row_ndx);

    // The key index of value, appended to the key list when absent.
    size_t find_or_add_key(StringData value);
    // The key index of value, or npos; adds nothing.
    size_t find_key(StringData value) const;
    // The first row in [begin, end) holding value, or npos.
    size_t find_first(StringData value, size_t begin = 0, size_t end = npos) const;
    // Appends every such row to result, ascending.
    void find_all(IntegerColumn& result, StringData value, size_t begin = 0, size_t end = npos) const;
    // The index's answer without copying rows; needs an index.
    FindRes find_all_indexed(StringData value, InternalFindResult& result) const;

    size_t get_key_ndx(size_t row_ndx) const noexcept
    {
        return size_t(IntegerColumn::get(row_ndx));
    }
    StringColumn& get_keys() noexcept
    {
        return m_keys;
    }
    const StringColumn& get_keys() const noexcept
    {
        return m_keys;
    }

private:
    StringColumn m_keys;
    bool m_nullable;
};

} // namespace tessel

#endif // TESSEL_COLUMN_STRING_ENUM_HPP
