/*
 * Turns the instructions of a transaction log into their inverses as they arrive, and afterwards
 * strings these together last to first. Handlers encode an inverse through m_encoder, which writes
 * into m_bytes by way of the two stream overrides, and add_entry() notes the byte range with the
 * selections then in force. Selection handlers encode their instruction too, but only update
 * m_current; build() copies those bytes in where an entry needs them. Ranges are offsets into
 * m_bytes, so they stay valid when the buffer grows.
 */
#include <tessel/impl/transact_reverser.hpp>

#include <cstring>

namespace tessel::_impl {

// m_bytes is declared before m_encoder, so it already exists should the encoder ask this object
// for space while being constructed.
TransactReverser::TransactReverser(bool with_values) noexcept
    : m_encoder(*this)
    , m_with_values(with_values)
{
}

void TransactReverser::reserve_log_space(size_t n, char*& free_begin, char*& free_end)
{
    // The offset has to be taken before the buffer grows: growing may move the bytes, leaving
    // free_begin in the old memory. With 100 bytes written, free_begin becomes the new data() +
    // 100.
    size_t used = size_t(free_begin - m_bytes.data());
    m_bytes.reserve_extra(used, n);
    free_begin = m_bytes.data() + used;
    free_end = m_bytes.data() + m_bytes.capacity();
}

void TransactReverser::append_log_bytes(const char* data, size_t size, char*& free_begin, char*& free_end)
{
    if (size_t(free_end - free_begin) < size)
        reserve_log_space(size, free_begin, free_end);
    if (size != 0)
        std::memcpy(free_begin, data, size);
    free_begin += size;
}

// Must run after the inverse is encoded, since the range ends at the current position, and before
// m_current changes, since the entry is tied to the selections its instruction ran under.
void TransactReverser::add_entry(size_t begin, Needs needs)
{
    if (!m_current_recorded) {
        m_selections.push_back(m_current);
        m_current_recorded = true;
    }
    size_t selection = m_selections.size() - 1;
    Span bytes{begin, position()};
    // A selection without bytes right after an entry that selects the same
    // adds nothing: the reversed log selects it for that entry anyway, at
    // the same place.
    if (bytes.begin == bytes.end && !m_entries.empty()) {
        const Entry& last = m_entries.back();
        if (last.selection == selection && last.needs == needs)
            return;
    }
    m_entries.push_back(Entry{bytes, selection, needs});
}

BinaryData TransactReverser::reversed_log()
{
    return build(false);
}

BinaryData TransactReverser::accessor_log()
{
    return build(true);
}

// Walks the entries backwards and writes a selection only where it differs from the last one
// written. Suppose table T is selected in bytes [0, 4), two inverses follow in [4, 9) and [9, 14),
// then table U in [14, 18) and one inverse in [18, 23). The result is [14, 18), [18, 23), [0, 4),
// [9, 14), [4, 9): T is selected once for both its inverses.
BinaryData TransactReverser::build(bool with_bare_selections)
{
    size_t size = 0;
    auto append = [&](const Span& span) {
        size_t n = span.end - span.begin;
        m_reversed.reserve_extra(size, n);
        if (n != 0)
            std::memcpy(m_reversed.data() + size, m_bytes.data() + span.begin, n);
        size += n;
    };
    // What the reversed log has selected so far; an empty span is nothing.
    Span table, descriptor, link_list;
    for (size_t i = m_entries.size(); i-- > 0;) {
        const Entry& e = m_entries[i];
        if (e.bytes.begin == e.bytes.end && !with_bare_selections)
            continue;
        const Selection& s = m_selections[e.selection];
        if (e.needs != Needs::nothing && !(s.table == table)) {
            append(s.table);
            table = s.table;
            // Selecting a table drops the descriptor and link list selected before, as in
            // select_table(), so an entry that needs one gets it written after the table.
            descriptor = link_list = Span();
        }
        if (e.needs == Needs::descriptor && !(s.descriptor == descriptor)) {
            append(s.descriptor);
            descriptor = s.descriptor;
        }
        if (e.needs == Needs::link_list && !(s.link_list == link_list)) {
            append(s.link_list);
            link_list = s.link_list;
        }
        append(e.bytes);
        // Table indexes change under a group-level instruction.
        if (e.needs == Needs::nothing)
            table = descriptor = link_list = Span();
    }
    if (size == 0)
        return BinaryData("", 0);
    return BinaryData(m_reversed.data(), size);
}

// The inverse runs while the table exists, hence the count plus one: an insertion at 2 into 3
// tables is undone by erasing 2 from 4. The selection is forgotten only after add_entry(), as
// table indexes have shifted for what follows.
bool TransactReverser::insert_table(size_t table_ndx, size_t prior_num_tables, StringData)
{
    size_t begin = position();
    m_encoder.erase_group_level_table(table_ndx, prior_num_tables + 1);
    add_entry(begin, Needs::nothing);
    m_current = Selection();
    m_current_recorded = false;
    return true;
}

bool TransactReverser::erase_table(size_t table_ndx, size_t prior_num_tables)
{
    size_t begin = position();
    m_encoder.insert_group_level_table(table_ndx, prior_num_tables - 1, StringData("", 0));
    add_entry(begin, Needs::nothing);
    m_current = Selection();
    m_current_recorded = false;
    return true;
}

bool TransactReverser::select_table(size_t group_level_ndx, int levels, const size_t* path)
{
    size_t begin = position();
    m_encoder.select_table(group_level_ndx, size_t(levels), path);
    m_current = Selection{Span{begin, position()}, Span(), Span()};
    m_current_recorded = false;
    return true;
}

bool TransactReverser::select_descriptor(int levels, const size_t* path)
{
    size_t begin = position();
    m_encoder.select_descriptor(size_t(levels), path);
    m_current.descriptor = Span{begin, position()};
    m_current_recorded = false;
    return true;
}

bool TransactReverser::select_link_list(size_t col_ndx, size_t row_ndx, size_t target_table)
{
    size_t begin = position();
    m_encoder.select_link_list(col_ndx, row_ndx, target_table);
    m_current.link_list = Span{begin, position()};
    m_current_recorded = false;
    return true;
}

// Sets are their own inverse for accessors: the cell is written again.
#define TESSEL_REVERSE_SET(name, type)                                                                              \
    bool TransactReverser::name(size_t col_ndx, size_t row_ndx, type value, Instruction variant,                    \
                                size_t prior_num_rows)                                                              \
    {                                                                                                               \
        return add_value_inverse([&] { m_encoder.name(col_ndx, row_ndx, value, variant, prior_num_rows); });       \
    }
// The lambda captures the value by reference, which holds because add_value_inverse() runs it, if
// at all, before returning. Without values it is not run, so no value bytes are encoded.
TESSEL_REVERSE_SET(set_int, int64_t)
TESSEL_REVERSE_SET(set_bool, bool)
TESSEL_REVERSE_SET(set_float, float)
TESSEL_REVERSE_SET(set_double, double)
TESSEL_REVERSE_SET(set_string, StringData)
TESSEL_REVERSE_SET(set_binary, BinaryData)
TESSEL_REVERSE_SET(set_olddatetime, OldDateTime)
TESSEL_REVERSE_SET(set_timestamp, Timestamp)
#undef TESSEL_REVERSE_SET

bool TransactReverser::set_mixed(size_t col_ndx, size_t row_ndx, const Mixed& value, Instruction variant,
                                 size_t prior_num_rows)
{
    // A mixed cell may hold a subtable, whose accessor the write drops.
    return add_inverse(Needs::table, [&] { m_encoder.set_mixed(col_ndx, row_ndx, value, variant, prior_num_rows); });
}

bool TransactReverser::set_table(size_t col_ndx, size_t row_ndx, Instruction variant, size_t prior_num_rows)
{
    return add_inverse(Needs::table, [&] { m_encoder.set_table(col_ndx, row_ndx, variant, prior_num_rows); });
}

// The former target row is not among the arguments, so the new link is encoded again. Unlike the
// plain sets above, this happens without values too.
bool TransactReverser::set_link(size_t col_ndx, size_t row_ndx, size_t target_row, size_t target_table,
                                Instruction variant, size_t prior_num_rows)
{
    return add_inverse(Needs::table, [&] {
        m_encoder.set_link(col_ndx, row_ndx, target_row, target_table, variant, prior_num_rows);
    });
}

bool TransactReverser::set_null(size_t col_ndx, size_t row_ndx, Instruction variant, size_t prior_num_rows)
{
    return add_inverse(Needs::table, [&] { m_encoder.set_null(col_ndx, row_ndx, variant, prior_num_rows); });
}

// Undone by adding the negated value, computed unsigned because negating the smallest int64_t
// would overflow: 5 becomes -5, and the smallest value becomes itself, which added twice wraps
// round to zero.
bool TransactReverser::add_int(size_t col_ndx, size_t row_ndx, int64_t value)
{
    return add_inverse(Needs::table, [&] {
        // Wraps as the addition did.
        m_encoder.add_int(col_ndx, row_ndx, int64_t(0 - uint64_t(value)));
    });
}

bool TransactReverser::nullify_link(size_t col_ndx, size_t row_ndx, size_t target_table)
{
    return add_inverse(Needs::table, [&] {
        // The former target is not in the log; the write tells accessors that
        // the cell and the target table changed.
        m_encoder.set_link(col_ndx, row_ndx, 0, target_table, instr_Set, 0);
    });
}

// The row count is the one the erase will find: 2 rows inserted at 5 into 10 are undone by erasing
// 2 at 5 from 12.
bool TransactReverser::insert_empty_rows(size_t row_ndx, size_t num_rows, size_t prior_num_rows, bool unordered)
{
    return add_inverse(Needs::table, [&] {
        m_encoder.erase_rows(row_ndx, num_rows, prior_num_rows + num_rows, unordered);
    });
}

bool TransactReverser::add_row_with_key(size_t row_ndx, size_t prior_num_rows, size_t, int64_t)
{
    return add_inverse(Needs::table, [&] { m_encoder.erase_rows(row_ndx, 1, prior_num_rows + 1, true); });
}

// Brings back the rows but not their contents, which the instruction does not carry. num_rows may
// not exceed prior_num_rows, or the count passed on wraps.
bool TransactReverser::erase_rows(size_t row_ndx, size_t num_rows, size_t prior_num_rows, bool unordered)
{
    return add_inverse(Needs::table, [&] {
        m_encoder.insert_empty_rows(row_ndx, num_rows, prior_num_rows - num_rows, unordered);
    });
}

bool TransactReverser::swap_rows(size_t row_ndx_1, size_t row_ndx_2)
{
    return add_inverse(Needs::table, [&] { m_encoder.swap_rows(row_ndx_1, row_ndx_2); });
}

bool TransactReverser::move_row(size_t from_ndx, size_t to_ndx)
{
    return add_inverse(Needs::table, [&] { m_encoder.move_row(to_ndx, from_ndx); });
}

bool TransactReverser::merge_rows(size_t row_ndx, size_t new_row_ndx)
{
    return add_inverse(Needs::table, [&] {
        m_encoder.merge_rows(row_ndx, row_ndx);
        m_encoder.merge_rows(new_row_ndx, new_row_ndx);
    });
}

bool TransactReverser::clear_table(size_t prior_num_rows)
{
    return add_inverse(Needs::table, [&] { m_encoder.insert_empty_rows(0, prior_num_rows, 0, false); });
}

bool TransactReverser::insert_column(size_t col_ndx, DataType, StringData, bool)
{
    return add_inverse(Needs::descriptor, [&] { m_encoder.erase_column(col_ndx); });
}

bool TransactReverser::insert_link_column(size_t col_ndx, DataType, StringData, size_t target_table,
                                          size_t backlink_col_ndx)
{
    return add_inverse(Needs::descriptor, [&] {
        m_encoder.erase_link_column(col_ndx, target_table, backlink_col_ndx);
    });
}

// Only the column's index is known here: type_Int and the non-nullable flag say nothing about the
// column that was erased.
bool TransactReverser::erase_column(size_t col_ndx)
{
    return add_inverse(Needs::descriptor, [&] {
        m_encoder.insert_column(col_ndx, type_Int, StringData("", 0), false);
    });
}

bool TransactReverser::erase_link_column(size_t col_ndx, size_t target_table, size_t backlink_col_ndx)
{
    return add_inverse(Needs::descriptor, [&] {
        m_encoder.insert_link_column(col_ndx, type_Link, StringData("", 0), target_table, backlink_col_ndx);
    });
}

bool TransactReverser::link_list_set(size_t link_ndx, size_t value, size_t prior_size)
{
    return add_inverse(Needs::link_list, [&] { m_encoder.link_list_set(link_ndx, value, prior_size); });
}

bool TransactReverser::link_list_insert(size_t link_ndx, size_t, size_t prior_size)
{
    return add_inverse(Needs::link_list, [&] { m_encoder.link_list_erase(link_ndx, prior_size + 1); });
}

bool TransactReverser::link_list_move(size_t from_ndx, size_t to_ndx)
{
    return add_inverse(Needs::link_list, [&] { m_encoder.link_list_move(to_ndx, from_ndx); });
}

bool TransactReverser::link_list_swap(size_t link_ndx_1, size_t link_ndx_2)
{
    return add_inverse(Needs::link_list, [&] { m_encoder.link_list_swap(link_ndx_1, link_ndx_2); });
}

// The erased target row is not among the arguments, so the link put back names row 0. prior_size
// has to be at least 1, or the new count wraps.
bool TransactReverser::link_list_erase(size_t link_ndx, size_t prior_size)
{
    return add_inverse(Needs::link_list, [&] { m_encoder.link_list_insert(link_ndx, 0, prior_size - 1); });
}

bool TransactReverser::link_list_nullify(size_t link_ndx, size_t prior_size)
{
    return link_list_erase(link_ndx, prior_size);
}

// All the inserts form one entry, whose inner order build() keeps, so they are encoded in the
// order they must run: a list of 3 gives inserts at 0, 1 and 2 into lists of 0, 1 and 2 links. For
// an empty list nothing is encoded, and the entry only selects.
bool TransactReverser::link_list_clear(size_t prior_size)
{
    return add_inverse(Needs::link_list, [&] {
        for (size_t i = 0; i < prior_size; ++i)
            m_encoder.link_list_insert(i, 0, i);
    });
}

} // namespace tessel::_impl
