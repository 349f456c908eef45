// The inverse of a write transaction's log: replayed after it, the reversed
// log takes accessors (and observers) back to the snapshot the transaction
// started from. Used when a write transaction is rolled back and the session
// goes on reading.
#ifndef TESSEL_IMPL_TRANSACT_REVERSER_HPP
#define TESSEL_IMPL_TRANSACT_REVERSER_HPP

#include <cstddef>
#include <vector>

#include <tessel/binary_data.hpp>
#include <tessel/impl/transact_log.hpp>
#include <tessel/util/buffer.hpp>

namespace tessel::_impl {

// A parser handler that takes a log forward, instruction by instruction, and
// builds its inverse: the last instruction's inverse first, each preceded by
// the table, descriptor or link-list selection it needs. Changes that have
// no inverse instruction (renames, substrings, search indexes, link types)
// leave nothing in the reversed log; the accessor log keeps the selections
// they were made under. One log per object; one thread.
class TransactReverser : private TransactLogStream {
public:
    // Without values, the sets of plain values keep only their selection:
    // accessors read no values from the log, only an observer does, and a
    // rolled-back write of many rows would otherwise copy every value twice.
    explicit TransactReverser(bool with_values = true) noexcept;
    TransactReverser(const TransactReverser&) = delete;
    TransactReverser& operator=(const TransactReverser&) = delete;

    // The reversed log of everything handled so far, as observers receive
    // it; valid until the next call or until the reverser goes.
    BinaryData reversed_log();
    // The reversed log for the session's own accessors. A change without an
    // inverse still copied the nodes it wrote: the accessors of its table
    // hold refs into the abandoned write until a selection marks them for a
    // rebuild from the snapshot. Valid as reversed_log().
    BinaryData accessor_log();

    bool insert_table(size_t table_ndx, size_t prior_num_tables, StringData name);
    bool erase_table(size_t table_ndx, size_t prior_num_tables);
    bool rename_table(size_t, StringData)
    {
        return true;
    }
    bool select_table(size_t group_level_ndx, int levels, const size_t* path);
    bool set_int(size_t col_ndx, size_t row_ndx, int64_t value, Instruction variant, size_t prior_num_rows);
    bool set_bool(size_t col_ndx, size_t row_ndx, bool value, Instruction variant, size_t prior_num_rows);
    bool set_float(size_t col_ndx, size_t row_ndx, float value, Instruction variant, size_t prior_num_rows);
    bool set_double(size_t col_ndx, size_t row_ndx, double value, Instruction variant, size_t prior_num_rows);
    bool set_string(size_t col_ndx, size_t row_ndx, StringData value, Instruction variant, size_t prior_num_rows);
    bool set_binary(size_t col_ndx, size_t row_ndx, BinaryData value, Instruction variant, size_t prior_num_rows);
    bool set_olddatetime(size_t col_ndx, size_t row_ndx, OldDateTime value, Instruction variant,
                         size_t prior_num_rows);
    bool set_timestamp(size_t col_ndx, size_t row_ndx, Timestamp value, Instruction variant, size_t prior_num_rows);
    bool set_table(size_t col_ndx, size_t row_ndx, Instruction variant, size_t prior_num_rows);
    bool set_mixed(size_t col_ndx, size_t row_ndx, const Mixed& value, Instruction variant, size_t prior_num_rows);
    bool set_link(size_t col_ndx, size_t row_ndx, size_t target_row, size_t target_table, Instruction variant,
                  size_t prior_num_rows);
    bool set_null(size_t col_ndx, size_t row_ndx, Instruction variant, size_t prior_num_rows);
    bool add_int(size_t col_ndx, size_t row_ndx, int64_t value);
    bool nullify_link(size_t col_ndx, size_t row_ndx, size_t target_table);
    bool insert_substring(size_t, size_t, size_t, StringData)
    {
        return add_selection_only(Needs::table);
    }
    bool erase_substring(size_t, size_t, size_t, size_t)
    {
        return add_selection_only(Needs::table);
    }
    bool insert_empty_rows(size_t row_ndx, size_t num_rows, size_t prior_num_rows, bool unordered);
    bool add_row_with_key(size_t row_ndx, size_t prior_num_rows, size_t key_col_ndx, int64_t key);
    bool erase_rows(size_t row_ndx, size_t num_rows, size_t prior_num_rows, bool unordered);
    bool swap_rows(size_t row_ndx_1, size_t row_ndx_2);
    bool move_row(size_t from_ndx, size_t to_ndx);
    bool merge_rows(size_t row_ndx, size_t new_row_ndx);
    bool clear_table(size_t prior_num_rows);
    bool optimize_table()
    {
        return add_selection_only(Needs::table);
    }
    bool select_descriptor(int levels, const size_t* path);
    bool insert_column(size_t col_ndx, DataType type, StringData name, bool nullable);
    bool insert_link_column(size_t col_ndx, DataType type, StringData name, size_t target_table,
                            size_t backlink_col_ndx);
    bool erase_column(size_t col_ndx);
    bool erase_link_column(size_t col_ndx, size_t target_table, size_t backlink_col_ndx);
    bool rename_column(size_t, StringData)
    {
        return add_selection_only(Needs::descriptor);
    }
    bool add_search_index(size_t)
    {
        return add_selection_only(Needs::descriptor);
    }
    bool remove_search_index(size_t)
    {
        return add_selection_only(Needs::descriptor);
    }
    bool set_link_type(size_t, LinkType)
    {
        return add_selection_only(Needs::table);
    }
    bool select_link_list(size_t col_ndx, size_t row_ndx, size_t target_table);
    bool link_list_set(size_t link_ndx, size_t value, size_t prior_size);
    bool link_list_insert(size_t link_ndx, size_t value, size_t prior_size);
    bool link_list_move(size_t from_ndx, size_t to_ndx);
    bool link_list_swap(size_t link_ndx_1, size_t link_ndx_2);
    bool link_list_erase(size_t link_ndx, size_t prior_size);
    bool link_list_nullify(size_t link_ndx, size_t prior_size);
    bool link_list_clear(size_t prior_size);

private:
    // What an inverse needs selected before it.
    enum class Needs { nothing, table, descriptor, link_list };
    // A range of m_bytes.
    struct Span {
        size_t begin = 0;
        size_t end = 0;
        bool operator==(const Span& other) const noexcept
        {
            return begin == other.begin && end == other.end;
        }
    };
    // The selections in force at an instruction.
    struct Selection {
        Span table;
        Span descriptor;
        Span link_list;
    };
    struct Entry {
        Span bytes;
        size_t selection; // in m_selections
        Needs needs;
    };

    // Forward instructions' inverses and the selections, as encoded.
    util::Buffer<char> m_bytes;
    TransactLogEncoder m_encoder;
    std::vector<Entry> m_entries;
    // Each entry names its selections here; a new one is recorded only when
    // a selection changed since the last entry, so that a long run of
    // instructions on one table shares one.
    std::vector<Selection> m_selections;
    Selection m_current;
    bool m_current_recorded = false;
    bool m_with_values;
    util::Buffer<char> m_reversed;

    void reserve_log_space(size_t n, char*& free_begin, char*& free_end) override;
    void append_log_bytes(const char* data, size_t size, char*& free_begin, char*& free_end) override;

    size_t position() const noexcept
    {
        return size_t(m_encoder.write_position() - m_bytes.data());
    }
    // Records the bytes encoded since begin as the inverse of one
    // instruction.
    void add_entry(size_t begin, Needs needs);
    // Entries without bytes only select, and only in the accessor log.
    BinaryData build(bool with_bare_selections);
    // Encodes one instruction's inverse through encode and records it.
    template <class Encode>
    bool add_inverse(Needs needs, Encode&& encode)
    {
        size_t begin = position();
        encode();
        add_entry(begin, needs);
        return true;
    }
    // For a set of a plain value, which accessors read nothing from.
    template <class Encode>
    bool add_value_inverse(Encode&& encode)
    {
        if (!m_with_values)
            return add_selection_only(Needs::table);
        return add_inverse(Needs::table, encode);
    }
    // For an instruction without inverse: an entry without bytes.
    bool add_selection_only(Needs needs)
    {
        add_entry(position(), needs);
        return true;
    }
};

} // namespace tessel::_impl

#endif // TESSEL_IMPL_TRANSACT_REVERSER_HPP
