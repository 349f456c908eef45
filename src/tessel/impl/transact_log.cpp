/*
 * Records changes to tables as a compact byte log of instructions, and decodes the operands of
 * such a log again. The upper writer checks its arguments, logs a selection of the table,
 * descriptor or link list when it differs from the one last logged, and hands the operation to the
 * lower encoder. That encoder reserves worst-case room in the stream, writes code and operands,
 * and advances the free position once they are complete. The remembered selection must match what
 * the log last selected, since operations do not name their target. The parser pulls input block
 * by block and throws on malformed data.
 */
#include <tessel/impl/transact_log.hpp>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include <tessel/util/assert.hpp>
#include <tessel/util/backtrace.hpp>

namespace tessel::_impl {

// The encoder takes indexes and counts as size_t, while the parser decodes them as uint64_t and
// casts them to size_t. Equal widths make that cast lossless, npos included.
static_assert(sizeof(size_t) == sizeof(uint64_t), "indexes in the log are 64-bit");

namespace {

// Worst-case room for one encoded integer. Reservations count this much for each integer operand,
// while the free position later advances by the bytes really written, so a small number costs less
// in the log than was reserved for it.
constexpr size_t int_bytes = TransactLogEncoder::max_enc_bytes_per_int;

// Adds two byte counts without letting the sum wrap. A wrapped sum would reserve a tiny space for
// a huge operand, and the copy after it would run past the end. The test subtracts instead of
// adding: with a = 10, any b above the maximum minus 10 throws.
size_t add_sizes(size_t a, size_t b)
{
    if (b > std::numeric_limits<size_t>::max() - a)
        throw util::BufferSizeOverflow();
    return a + b;
}

char* encode_bytes(char* p, const char* data, size_t size) noexcept
{
    // An empty value may come with a null data pointer, which memcpy must not be given even for
    // zero bytes.
    if (size != 0)
        std::memcpy(p, data, size);
    return p + size;
}

// A string or binary operand: its length, then its bytes.
char* encode_sized_bytes(char* p, const char* data, size_t size) noexcept
{
    p = TransactLogEncoder::encode_int(p, size);
    return encode_bytes(p, data, size);
}

// Writes the lowest byte first by shifting, so the result does not depend on the byte order of the
// machine: the 32-bit value 0x01020304 becomes the bytes 04 03 02 01. read_float_bits() reverses
// this. Give it an unsigned type, so that the shifts bring in zeros.
template <class UInt>
char* encode_little_endian(char* p, UInt bits) noexcept
{
    for (size_t i = 0; i < sizeof(UInt); ++i)
        *p++ = char(uint8_t(bits >> (8 * i)));
    return p;
}

// A float or double as its bits, little-endian like every operand.
template <class Bits, class Float>
char* encode_float_bits(char* p, Float value) noexcept
{
    static_assert(sizeof(Bits) == sizeof(Float));
    Bits bits;
    // Copying the bytes is the defined way to see a float as an integer, and it keeps every bit,
    // those of NaNs and of negative zero too. 1.0f has the bits 0x3F800000 and so is logged as 00
    // 00 80 3F.
    std::memcpy(&bits, &value, sizeof bits);
    return encode_little_endian(p, bits);
}

// Doubles a path buffer that a path did not fit in; what it holds is not
// kept. A path too deep for any buffer throws, naming what nests.
void grow_path_buffer(util::Buffer<size_t>& buffer, const char* too_deep)
{
    // The limit is tested before doubling, so that the new capacity cannot wrap to a small one.
    // The writer starts with room for 3 entries and so goes on to 6, 12, 24 and further until the
    // path fits.
    const size_t capacity = buffer.capacity();
    if (capacity > std::numeric_limits<size_t>::max() / 2)
        throw util::ExceptionWithBacktrace<std::overflow_error>(too_deep);
    buffer.reallocate(0, 2 * capacity);
}

// Decides between the plain and the link form of the column instructions. The link form also
// carries the target table and the index of the backlink column.
bool is_link_type(DataType type) noexcept
{
    return type == type_Link || type == type_LinkList;
}

} // namespace


// Encoder

char* TransactLogEncoder::encode_float(char* p, float value) noexcept
{
    return encode_float_bits<uint32_t>(p, value);
}

char* TransactLogEncoder::encode_double(char* p, double value) noexcept
{
    return encode_float_bits<uint64_t>(p, value);
}

// Makes sure that n bytes can be written at the returned position, but claims none of them: the
// bytes join the log when the caller sets m_free_begin past them. The stream may replace both
// pointers, so a position obtained before this call must not be written through after it.
char* TransactLogEncoder::reserve(size_t n)
{
    if (size_t(m_free_end - m_free_begin) < n)
        m_stream.reserve_log_space(n, m_free_begin, m_free_end);
    return m_free_begin;
}

// Writes the code, then the operands in the order given; the comma fold guarantees left to right.
// Three operands reserve 1 + 3 * int_bytes. Since m_free_begin moves last, an exception from
// reserve() leaves the log as it was.
template <class... Ints>
void TransactLogEncoder::append_simple_instr(Instruction instr, Ints... operands)
{
    char* p = reserve(1 + int_bytes * sizeof...(Ints));
    *p++ = char(instr);
    ((p = encode_int(p, operands)), ...);
    m_free_begin = p;
}

// The string comes before the integers in the parameter list because the pack must be last, but in
// the log it follows them: a table insertion is code, table index, prior number of tables, name
// length, name bytes. The extra int_bytes in the reservation is for that length.
template <class... Ints>
void TransactLogEncoder::append_string_instr(Instruction instr, StringData string, Ints... operands_before)
{
    char* p = reserve(add_sizes(1 + int_bytes * (sizeof...(Ints) + 1), string.size()));
    *p++ = char(instr);
    ((p = encode_int(p, operands_before)), ...);
    m_free_begin = encode_sized_bytes(p, string.data(), string.size());
}

// Writes the common head of every set instruction and returns where the value goes. Room for the
// value is reserved here too, so max_value_bytes must cover everything the caller then writes.
// m_free_begin is left alone: the instruction does not count until the caller stores the position
// after the value.
char* TransactLogEncoder::begin_set(size_t max_value_bytes, Instruction variant, int type, size_t col_ndx,
                                    size_t row_ndx, size_t prior_num_rows)
{
    // Code, type byte (every type code is below 64), column, row, row count.
    char* p = reserve(add_sizes(2 + 3 * int_bytes, max_value_bytes));
    *p++ = char(variant);
    p = encode_int(p, type);
    p = encode_int(p, col_ndx);
    p = encode_int(p, row_ndx);
    // The prior row count is in the log for this variant alone, so a reader has to know the
    // instruction code before it can tell whether the next operand is the count or already the
    // value. The reservation above makes room for it in either case.
    if (variant == instr_SetUnique)
        p = encode_int(p, prior_num_rows);
    return p;
}

// An instruction whose length grows with a count: room for the head and
// eight entries, then for eight more at a time. A failure to grow leaves no
// part of the instruction behind.
template <class F>
void TransactLogEncoder::append_counted_list(Instruction instr, size_t count, F&& entry)
{
    // Reserving step by step avoids multiplying a caller's count into one large size. With 20
    // entries there are three reservations: the head with entries 0 to 7, then one before entry 8
    // and one before entry 16. A count of 0 writes the head alone.
    constexpr size_t entries_per_reservation = 8;
    char* begin = reserve(1 + int_bytes + entries_per_reservation * int_bytes);
    char* p = begin;
    *p++ = char(instr);
    p = encode_int(p, count);
    for (size_t i = 0; i < count; ++i) {
        if (i != 0 && i % entries_per_reservation == 0) {
            const size_t written = size_t(p - begin);
            // The entries so far are claimed before more room is asked for, because reserve()
            // measures from m_free_begin and the stream may move the log elsewhere. Unclaimed
            // bytes would be overwritten or left behind.
            m_free_begin = p;
            try {
                p = reserve(entries_per_reservation * int_bytes);
            }
            catch (...) {
                // Withdraws the entries claimed so far. Otherwise the log would hold a count
                // followed by too few entries, and the next instruction would be read as the
                // missing ones.
                m_free_begin = begin;
                throw;
            }
            // After a move the instruction starts at a new address. It is found by counting back
            // from the new free position, which relies on the bytes already written still lying
            // directly before it. A later failure rolls back to this place.
            begin = p - written;
        }
        p = encode_int(p, entry(i));
    }
    m_free_begin = p;
}

void TransactLogEncoder::insert_group_level_table(size_t table_ndx, size_t prior_num_tables, StringData name)
{
    append_string_instr(instr_InsertTable, name, table_ndx, prior_num_tables);
}

void TransactLogEncoder::erase_group_level_table(size_t table_ndx, size_t prior_num_tables)
{
    append_simple_instr(instr_EraseTable, table_ndx, prior_num_tables);
}

void TransactLogEncoder::rename_group_level_table(size_t table_ndx, StringData new_name)
{
    append_string_instr(instr_RenameTable, new_name, table_ndx);
}

// The path holds two numbers for each level, so 2 * levels entries are read from it. A group-level
// table has levels 0: the instruction is then the code, a 0 and the table's index, and path is not
// read.
void TransactLogEncoder::select_table(size_t group_level_ndx, size_t levels, const size_t* path)
{
    char* p = reserve(add_sizes(1 + 2 * int_bytes, 2 * int_bytes * levels));
    *p++ = char(instr_SelectTable);
    p = encode_int(p, levels);
    p = encode_int(p, group_level_ndx);
    for (size_t i = 0; i < 2 * levels; ++i)
        p = encode_int(p, path[i]);
    m_free_begin = p;
}

void TransactLogEncoder::select_descriptor(size_t levels, const size_t* path)
{
    append_counted_list(instr_SelectDescriptor, levels, [path](size_t i) {
        return path[i];
    });
}

void TransactLogEncoder::select_link_list(size_t col_ndx, size_t row_ndx, size_t target_group_level_ndx)
{
    append_simple_instr(instr_SelectLinkList, col_ndx, row_ndx, target_group_level_ndx);
}

void TransactLogEncoder::set_int(size_t col_ndx, size_t row_ndx, int64_t value, Instruction variant,
                                 size_t prior_num_rows)
{
    char* p = begin_set(int_bytes, variant, type_Int, col_ndx, row_ndx, prior_num_rows);
    m_free_begin = encode_int(p, value);
}

void TransactLogEncoder::set_bool(size_t col_ndx, size_t row_ndx, bool value, Instruction variant,
                                  size_t prior_num_rows)
{
    char* p = begin_set(int_bytes, variant, type_Bool, col_ndx, row_ndx, prior_num_rows);
    m_free_begin = encode_int(p, int(value));
}

void TransactLogEncoder::set_float(size_t col_ndx, size_t row_ndx, float value, Instruction variant,
                                   size_t prior_num_rows)
{
    char* p = begin_set(sizeof(float), variant, type_Float, col_ndx, row_ndx, prior_num_rows);
    m_free_begin = encode_float(p, value);
}

void TransactLogEncoder::set_double(size_t col_ndx, size_t row_ndx, double value, Instruction variant,
                                    size_t prior_num_rows)
{
    char* p = begin_set(sizeof(double), variant, type_Double, col_ndx, row_ndx, prior_num_rows);
    m_free_begin = encode_double(p, value);
}

void TransactLogEncoder::set_string(size_t col_ndx, size_t row_ndx, StringData value, Instruction variant,
                                    size_t prior_num_rows)
{
    char* p = begin_set(add_sizes(int_bytes, value.size()), variant, type_String, col_ndx, row_ndx, prior_num_rows);
    m_free_begin = encode_sized_bytes(p, value.data(), value.size());
}

void TransactLogEncoder::set_binary(size_t col_ndx, size_t row_ndx, BinaryData value, Instruction variant,
                                    size_t prior_num_rows)
{
    char* p = begin_set(add_sizes(int_bytes, value.size()), variant, type_Binary, col_ndx, row_ndx, prior_num_rows);
    m_free_begin = encode_sized_bytes(p, value.data(), value.size());
}

// The value is logged as one integer, unlike a timestamp, which takes two.
void TransactLogEncoder::set_olddatetime(size_t col_ndx, size_t row_ndx, OldDateTime value, Instruction variant,
                                         size_t prior_num_rows)
{
    char* p = begin_set(int_bytes, variant, type_OldDateTime, col_ndx, row_ndx, prior_num_rows);
    m_free_begin = encode_int(p, value.get_olddatetime());
}

void TransactLogEncoder::set_timestamp(size_t col_ndx, size_t row_ndx, Timestamp value, Instruction variant,
                                       size_t prior_num_rows)
{
    // Both parts are taken out before begin_set(), so that a null value fails its check before any
    // byte of the instruction is written.
    const int64_t seconds = value.get_seconds();
    const int32_t nanoseconds = value.get_nanoseconds();
    char* p = begin_set(2 * int_bytes, variant, type_Timestamp, col_ndx, row_ndx, prior_num_rows);
    p = encode_int(p, seconds);
    m_free_begin = encode_int(p, nanoseconds);
}

// A subtable cell has no value to log, so the head is the whole instruction and is claimed at
// once.
void TransactLogEncoder::set_table(size_t col_ndx, size_t row_ndx, Instruction variant, size_t prior_num_rows)
{
    m_free_begin = begin_set(0, variant, type_Table, col_ndx, row_ndx, prior_num_rows);
}

void TransactLogEncoder::set_mixed(size_t col_ndx, size_t row_ndx, const Mixed& value, Instruction variant,
                                   size_t prior_num_rows)
{
    const DataType type = value.get_type();
    // This first pass finds the room the payload needs, and ends the process for types that a
    // Mixed cannot hold, before anything is reserved. The second switch must write no more than is
    // counted here: a type added to one belongs in the other as well.
    size_t max_payload_bytes = 0;
    switch (type) {
        case type_Int:
        case type_Bool:
        case type_OldDateTime:
            max_payload_bytes = int_bytes;
            break;
        case type_Timestamp:
            max_payload_bytes = 2 * int_bytes;
            break;
        case type_Float:
            max_payload_bytes = sizeof(float);
            break;
        case type_Double:
            max_payload_bytes = sizeof(double);
            break;
        case type_String:
            max_payload_bytes = add_sizes(int_bytes, value.get_string().size());
            break;
        case type_Binary:
            max_payload_bytes = add_sizes(int_bytes, value.get_binary().size());
            break;
        case type_Table:
            break;
        case type_Mixed:
            TESSEL_TERMINATE("Mixed in Mixed not possible");
        case type_Link:
        case type_LinkList:
            TESSEL_TERMINATE("Link types in Mixed not supported.");
        default:
            TESSEL_TERMINATE("Invalid Mixed.");
    }
    // A null timestamp has no encoding; reading its parts fails the check.
    const Timestamp timestamp = type == type_Timestamp ? value.get_timestamp() : Timestamp();
    const int64_t seconds = type == type_Timestamp ? timestamp.get_seconds() : 0;
    const int32_t nanoseconds = type == type_Timestamp ? timestamp.get_nanoseconds() : 0;

    // On top of the payload, one integer is reserved for the inner type. The head names
    // type_Mixed, and the type of the value inside follows it, where read_mixed() expects it.
    char* p = begin_set(add_sizes(int_bytes, max_payload_bytes), variant, type_Mixed, col_ndx, row_ndx,
                        prior_num_rows);
    p = encode_int(p, int(type));
    switch (type) {
        case type_Int:
            p = encode_int(p, value.get_int());
            break;
        case type_Bool:
            p = encode_int(p, int(value.get_bool()));
            break;
        case type_OldDateTime:
            p = encode_int(p, value.get_olddatetime().get_olddatetime());
            break;
        case type_Timestamp:
            p = encode_int(p, seconds);
            p = encode_int(p, nanoseconds);
            break;
        case type_Float:
            p = encode_float(p, value.get_float());
            break;
        case type_Double:
            p = encode_double(p, value.get_double());
            break;
        case type_String: {
            StringData s = value.get_string();
            p = encode_sized_bytes(p, s.data(), s.size());
            break;
        }
        case type_Binary: {
            BinaryData b = value.get_binary();
            p = encode_sized_bytes(p, b.data(), b.size());
            break;
        }
        default:
            break;
    }
    m_free_begin = p;
}

void TransactLogEncoder::set_link(size_t col_ndx, size_t row_ndx, size_t target_row, size_t target_group_level_ndx,
                                  Instruction variant, size_t prior_num_rows)
{
    char* p = begin_set(2 * int_bytes, variant, type_Link, col_ndx, row_ndx, prior_num_rows);
    // No target (npos) wraps to 0.
    p = encode_int(p, size_t(target_row + 1));
    // The target row is logged plus one so that 0 can stand for no link: row 4 is written as 5,
    // and npos as 0. The index of the target table follows the row even when there is no link.
    m_free_begin = encode_int(p, target_group_level_ndx);
}

void TransactLogEncoder::set_null(size_t col_ndx, size_t row_ndx, Instruction variant, size_t prior_num_rows)
{
    // Null has no value bytes. The -1 in the place of the type marks it, which no real type uses,
    // and read_set_type() lets it through.
    m_free_begin = begin_set(0, variant, -1, col_ndx, row_ndx, prior_num_rows);
}

void TransactLogEncoder::add_int(size_t col_ndx, size_t row_ndx, int64_t value)
{
    append_simple_instr(instr_AddInt, col_ndx, row_ndx, value);
}

void TransactLogEncoder::nullify_link(size_t col_ndx, size_t row_ndx, size_t target_group_level_ndx)
{
    append_simple_instr(instr_NullifyLink, col_ndx, row_ndx, target_group_level_ndx);
}

void TransactLogEncoder::insert_substring(size_t col_ndx, size_t row_ndx, size_t pos, StringData value)
{
    append_string_instr(instr_InsertSubstring, value, col_ndx, row_ndx, pos);
}

void TransactLogEncoder::erase_substring(size_t col_ndx, size_t row_ndx, size_t pos, size_t size)
{
    append_simple_instr(instr_EraseSubstring, col_ndx, row_ndx, pos, size);
}

void TransactLogEncoder::insert_empty_rows(size_t row_ndx, size_t num_rows, size_t prior_num_rows, bool unordered)
{
    append_simple_instr(instr_InsertRows, row_ndx, num_rows, prior_num_rows, int(unordered));
}

void TransactLogEncoder::add_row_with_key(size_t row_ndx, size_t prior_num_rows, size_t key_col_ndx, int64_t key)
{
    append_simple_instr(instr_AddRowWithKey, row_ndx, prior_num_rows, key_col_ndx, key);
}

void TransactLogEncoder::erase_rows(size_t row_ndx, size_t num_rows, size_t prior_num_rows, bool unordered)
{
    append_simple_instr(instr_EraseRows, row_ndx, num_rows, prior_num_rows, int(unordered));
}

void TransactLogEncoder::swap_rows(size_t row_ndx_1, size_t row_ndx_2)
{
    append_simple_instr(instr_SwapRows, row_ndx_1, row_ndx_2);
}

void TransactLogEncoder::move_row(size_t from_ndx, size_t to_ndx)
{
    append_simple_instr(instr_MoveRow, from_ndx, to_ndx);
}

void TransactLogEncoder::merge_rows(size_t row_ndx, size_t new_row_ndx)
{
    append_simple_instr(instr_MergeRows, row_ndx, new_row_ndx);
}

void TransactLogEncoder::clear_table(size_t prior_num_rows)
{
    append_simple_instr(instr_ClearTable, prior_num_rows);
}

void TransactLogEncoder::optimize_table()
{
    append_simple_instr(instr_OptimizeTable);
}

void TransactLogEncoder::insert_column(size_t col_ndx, DataType type, StringData name, bool nullable)
{
    // Nullability is carried by the instruction code and not by an operand, so the operands are
    // the same for both. read_column_type() takes the code for that reason: it accepts a Mixed
    // column in the plain form and refuses it in the nullable one.
    append_string_instr(nullable ? instr_InsertNullableColumn : instr_InsertColumn, name, col_ndx, int(type));
}

void TransactLogEncoder::insert_link_column(size_t col_ndx, DataType type, StringData name,
                                            size_t link_target_table_ndx, size_t backlink_col_ndx)
{
    append_string_instr(instr_InsertLinkColumn, name, col_ndx, int(type), link_target_table_ndx, backlink_col_ndx);
}

void TransactLogEncoder::erase_column(size_t col_ndx)
{
    append_simple_instr(instr_EraseColumn, col_ndx);
}

void TransactLogEncoder::erase_link_column(size_t col_ndx, size_t link_target_table_ndx, size_t backlink_col_ndx)
{
    append_simple_instr(instr_EraseLinkColumn, col_ndx, link_target_table_ndx, backlink_col_ndx);
}

void TransactLogEncoder::rename_column(size_t col_ndx, StringData new_name)
{
    append_string_instr(instr_RenameColumn, new_name, col_ndx);
}

void TransactLogEncoder::add_search_index(size_t col_ndx)
{
    append_simple_instr(instr_AddSearchIndex, col_ndx);
}

void TransactLogEncoder::remove_search_index(size_t col_ndx)
{
    append_simple_instr(instr_RemoveSearchIndex, col_ndx);
}

void TransactLogEncoder::set_link_type(size_t col_ndx, LinkType link_type)
{
    append_simple_instr(instr_SetLinkType, col_ndx, int(link_type));
}

void TransactLogEncoder::link_list_set(size_t link_ndx, size_t target_row_ndx, size_t size)
{
    append_simple_instr(instr_LinkListSet, link_ndx, target_row_ndx, size);
}

// The count written in front of the targets is the complete new length of the list; an empty list
// is logged as a count of 0.
void TransactLogEncoder::link_list_set_all(const size_t* targets, size_t count)
{
    append_counted_list(instr_LinkListSetAll, count, [targets](size_t i) {
        return targets[i];
    });
}

void TransactLogEncoder::link_list_insert(size_t link_ndx, size_t target_row_ndx, size_t prior_size)
{
    append_simple_instr(instr_LinkListInsert, link_ndx, target_row_ndx, prior_size);
}

void TransactLogEncoder::link_list_move(size_t from_link_ndx, size_t to_link_ndx)
{
    append_simple_instr(instr_LinkListMove, from_link_ndx, to_link_ndx);
}

void TransactLogEncoder::link_list_swap(size_t link_ndx_1, size_t link_ndx_2)
{
    append_simple_instr(instr_LinkListSwap, link_ndx_1, link_ndx_2);
}

void TransactLogEncoder::link_list_erase(size_t link_ndx, size_t prior_size)
{
    append_simple_instr(instr_LinkListErase, link_ndx, prior_size);
}

void TransactLogEncoder::link_list_nullify(size_t link_ndx, size_t prior_size)
{
    append_simple_instr(instr_LinkListNullify, link_ndx, prior_size);
}

void TransactLogEncoder::link_list_clear(size_t prior_size)
{
    append_simple_instr(instr_LinkListClear, prior_size);
}


// Writer

TransactLogConvenientEncoder::TransactLogConvenientEncoder(TransactLogStream& stream)
    : m_encoder(stream)
    , m_path_buffer(3)
{
}

TransactLogConvenientEncoder::~TransactLogConvenientEncoder() noexcept = default;

// Forgets what was selected without logging anything. The next operation finds nothing remembered
// and writes its selection again in full.
void TransactLogConvenientEncoder::unselect_all() noexcept
{
    m_current_table = nullptr;
    m_current_spec = nullptr;
    m_current_link_list.store(nullptr);
}

void TransactLogConvenientEncoder::on_table_destroyed(const LoggedTable* table) noexcept
{
    // The descriptor and link list selected after it belong to it too.
    if (m_current_table == table)
        unselect_all();
}

// The selection is remembered by address. Were the address kept after the object is gone, a new
// descriptor placed there would look selected already, and its operations would be logged against
// the old one. The table stays selected.
void TransactLogConvenientEncoder::on_spec_destroyed(const Spec* spec) noexcept
{
    if (m_current_spec == spec)
        m_current_spec = nullptr;
}

void TransactLogConvenientEncoder::on_link_list_destroyed(const LoggedLinkView* list) noexcept
{
    // Clears the pointer only if it still names this list, in one atomic step: with a separate
    // test and store, another list selected in between could be forgotten by mistake.
    m_current_link_list.compare_exchange_strong(list, nullptr);
}

// Logs a table selection only when the table changed. The descriptor and link list are forgotten
// even when it did not, so after this call neither is remembered, and a later operation on one of
// them logs its selection again.
void TransactLogConvenientEncoder::select_table(const LoggedTable& table)
{
    if (&table != m_current_table)
        do_select_table(table);
    m_current_spec = nullptr;
    m_current_link_list.store(nullptr);
}

void TransactLogConvenientEncoder::select_desc(const LoggedDescriptor& desc)
{
    if (desc.get_spec() != m_current_spec) {
        // The root table goes first because the descriptor's column path is logged relative to it.
        // That call also clears m_current_spec, so if logging the descriptor then throws, none is
        // remembered that the log does not have.
        select_table(desc.get_root_table());
        do_select_desc(desc);
    }
    m_current_link_list.store(nullptr);
}

void TransactLogConvenientEncoder::select_link_list(const LoggedLinkView& list)
{
    if (&list != m_current_link_list.load()) {
        // A detached list has no origin table to select, so this is checked before anything is
        // logged. A list that is already the remembered one skips the check and the selection.
        TESSEL_ASSERT(list.is_attached());
        select_table(list.get_origin_table());
        do_select_link_list(list);
    }
    m_current_spec = nullptr;
}

void TransactLogConvenientEncoder::do_select_table(const LoggedTable& table)
{
    size_t* begin;
    size_t* end;
    for (;;) {
        // Read again on each round, since growing the buffer replaces its storage. A null end
        // means that the path did not fit.
        begin = m_path_buffer.data();
        end = table.fill_subtable_path(begin, begin + m_path_buffer.capacity());
        if (end)
            break;
        grow_path_buffer(m_path_buffer, "Too many subtable nesting levels");
    }
    // The table writes itself first; the log wants the group-level table first.
    std::reverse(begin, end);
    const size_t num_entries = size_t(end - begin);
    // One entry for the group-level table and two for each level make the number odd. A
    // group-level table gives 1 entry and 0 levels; 3 entries give (3 - 1) / 2 = 1 level, whose
    // two numbers start at begin + 1.
    TESSEL_ASSERT_EX(num_entries % 2 == 1, num_entries);
    m_encoder.select_table(begin[0], (num_entries - 1) / 2, begin + 1);
    // Remembered only after the encoder has returned. If it throws, the log has no new selection
    // and the old one still holds.
    m_current_table = &table;
}

void TransactLogConvenientEncoder::do_select_desc(const LoggedDescriptor& desc)
{
    for (;;) {
        size_t* begin = m_path_buffer.data();
        size_t* end = begin + m_path_buffer.capacity();
        // The path is placed at the back of the buffer, so it runs from the returned pointer to
        // the end, and the distance between them is the number of levels. It is already in log
        // order and, unlike a table's path, is not reversed.
        if (size_t* first = desc.fill_column_path(begin, end)) {
            m_encoder.select_descriptor(size_t(end - first), first);
            break;
        }
        grow_path_buffer(m_path_buffer, "Too many table type descriptor nesting levels");
    }
    m_current_spec = desc.get_spec();
}

void TransactLogConvenientEncoder::do_select_link_list(const LoggedLinkView& list)
{
    const LoggedTable& target_table = list.get_target_table();
    // The log names the target table by its index in the group alone, which a subtable does not
    // have.
    TESSEL_ASSERT(target_table.is_group_level());
    m_encoder.select_link_list(list.get_origin_column_index(), list.get_origin_row_index(),
                               target_table.get_index_in_group());
    m_current_link_list.store(&list);
}

// The row count matters for a unique set only. The 0 given for the others does not reach the log,
// because begin_set() leaves the operand out for them.
size_t TransactLogConvenientEncoder::prior_num_rows_for(Instruction variant, const LoggedTable& table) const noexcept
{
    return variant == instr_SetUnique ? table.size() : 0;
}

// The encoder writes the variant as the instruction code without looking at it, so these checks
// keep any other code from heading a set instruction. This one refuses the unique variant too, for
// operations that have no such form and pass 0 as the prior row count.
#define TESSEL_CHECK_SET_VARIANT(variant) TESSEL_ASSERT(variant == instr_Set || variant == instr_SetDefault)
// For integers, strings and nulls, which may also be set as unique. Null belongs here because a
// unique string that is null is passed on to set_null() with its variant unchanged.
#define TESSEL_CHECK_SET_OR_UNIQUE_VARIANT(variant)                                                                \
    TESSEL_ASSERT(variant == instr_Set || variant == instr_SetDefault || variant == instr_SetUnique)

void TransactLogConvenientEncoder::insert_table(size_t table_ndx, size_t prior_num_tables, StringData name)
{
    // Selections name tables by their index in the group, which an insertion can shift. Forgetting
    // the selection makes the next operation log the table under its current index.
    unselect_all();
    m_encoder.insert_group_level_table(table_ndx, prior_num_tables, name);
}

void TransactLogConvenientEncoder::erase_table(size_t table_ndx, size_t prior_num_tables)
{
    unselect_all();
    m_encoder.erase_group_level_table(table_ndx, prior_num_tables);
}

void TransactLogConvenientEncoder::rename_table(size_t table_ndx, StringData new_name)
{
    unselect_all();
    m_encoder.rename_group_level_table(table_ndx, new_name);
}

void TransactLogConvenientEncoder::insert_column(const LoggedDescriptor& desc, size_t col_ndx, DataType type,
                                                 StringData name, const LinkTargetInfo& link, bool nullable)
{
    select_desc(desc);
    if (!link.is_valid()) {
        m_encoder.insert_column(col_ndx, type, name, nullable);
        return;
    }
    const LoggedTable& origin_table = desc.get_root_table();
    TESSEL_ASSERT(origin_table.is_group_level());
    // The backlink index is looked up through the new column, so a link column must already be in
    // the origin table when its insertion is logged. The caller's own idea of that index has to
    // agree with it.
    const size_t backlink_col_ndx = origin_table.get_link_backlink_column_index(col_ndx);
    TESSEL_ASSERT_EX(backlink_col_ndx == link.m_backlink_col_ndx, backlink_col_ndx, link.m_backlink_col_ndx);
    // The report states the check in the table layer's terms, whose column
    // types these are.
    if (TESSEL_UNLIKELY(!is_link_type(type)))
        TESSEL_TERMINATE("Assertion failed: _impl::TableFriend::is_link_type(ColumnType(type))", int(type));
    m_encoder.insert_link_column(col_ndx, type, name, link.m_target_table->get_index_in_group(), backlink_col_ndx);
}

void TransactLogConvenientEncoder::erase_column(const LoggedDescriptor& desc, size_t col_ndx)
{
    select_desc(desc);
    // The type and the link details are read from the column itself, so an erasure must be logged
    // while the column still exists, whereas the insertion of a link column is logged after it was
    // made.
    if (!is_link_type(desc.get_column_type(col_ndx))) {
        m_encoder.erase_column(col_ndx);
        return;
    }
    TESSEL_ASSERT(desc.is_root());
    const LoggedTable& origin_table = desc.get_root_table();
    TESSEL_ASSERT(origin_table.is_group_level());
    m_encoder.erase_link_column(col_ndx, origin_table.get_link_target_table_index(col_ndx),
                                origin_table.get_link_backlink_column_index(col_ndx));
}

void TransactLogConvenientEncoder::rename_column(const LoggedDescriptor& desc, size_t col_ndx, StringData name)
{
    select_desc(desc);
    m_encoder.rename_column(col_ndx, name);
}

void TransactLogConvenientEncoder::set_int(const LoggedTable& t, size_t col_ndx, size_t row_ndx, int64_t value,
                                           Instruction variant)
{
    TESSEL_CHECK_SET_OR_UNIQUE_VARIANT(variant);
    select_table(t);
    m_encoder.set_int(col_ndx, row_ndx, value, variant, prior_num_rows_for(variant, t));
}

void TransactLogConvenientEncoder::add_int(const LoggedTable& t, size_t col_ndx, size_t row_ndx, int64_t value)
{
    select_table(t);
    m_encoder.add_int(col_ndx, row_ndx, value);
}

void TransactLogConvenientEncoder::set_bool(const LoggedTable& t, size_t col_ndx, size_t row_ndx, bool value,
                                            Instruction variant)
{
    TESSEL_CHECK_SET_VARIANT(variant);
    select_table(t);
    m_encoder.set_bool(col_ndx, row_ndx, value, variant, 0);
}

void TransactLogConvenientEncoder::set_float(const LoggedTable& t, size_t col_ndx, size_t row_ndx, float value,
                                             Instruction variant)
{
    TESSEL_CHECK_SET_VARIANT(variant);
    select_table(t);
    m_encoder.set_float(col_ndx, row_ndx, value, variant, 0);
}

void TransactLogConvenientEncoder::set_double(const LoggedTable& t, size_t col_ndx, size_t row_ndx, double value,
                                              Instruction variant)
{
    TESSEL_CHECK_SET_VARIANT(variant);
    select_table(t);
    m_encoder.set_double(col_ndx, row_ndx, value, variant, 0);
}

void TransactLogConvenientEncoder::set_string(const LoggedTable& t, size_t col_ndx, size_t row_ndx,
                                              StringData value, Instruction variant)
{
    TESSEL_CHECK_SET_OR_UNIQUE_VARIANT(variant);
    // Not the virtual call: an override of this operation has already seen
    // the null value and must not see it twice.
    if (value.is_null()) {
        TransactLogConvenientEncoder::set_null(t, col_ndx, row_ndx, variant);
        return;
    }
    select_table(t);
    m_encoder.set_string(col_ndx, row_ndx, value, variant, prior_num_rows_for(variant, t));
}

void TransactLogConvenientEncoder::set_binary(const LoggedTable& t, size_t col_ndx, size_t row_ndx,
                                              BinaryData value, Instruction variant)
{
    TESSEL_CHECK_SET_VARIANT(variant);
    // Null and empty are different values: null is logged with -1 in place of a type, an empty
    // binary as a binary of length 0. set_null() makes the selection itself, so none is needed
    // before it.
    if (value.is_null()) {
        TransactLogConvenientEncoder::set_null(t, col_ndx, row_ndx, variant);
        return;
    }
    select_table(t);
    m_encoder.set_binary(col_ndx, row_ndx, value, variant, 0);
}

void TransactLogConvenientEncoder::set_olddatetime(const LoggedTable& t, size_t col_ndx, size_t row_ndx,
                                                   OldDateTime value, Instruction variant)
{
    TESSEL_CHECK_SET_VARIANT(variant);
    select_table(t);
    m_encoder.set_olddatetime(col_ndx, row_ndx, value, variant, 0);
}

void TransactLogConvenientEncoder::set_timestamp(const LoggedTable& t, size_t col_ndx, size_t row_ndx,
                                                 Timestamp value, Instruction variant)
{
    TESSEL_CHECK_SET_VARIANT(variant);
    select_table(t);
    m_encoder.set_timestamp(col_ndx, row_ndx, value, variant, 0);
}

void TransactLogConvenientEncoder::set_table(const LoggedTable& t, size_t col_ndx, size_t row_ndx,
                                             Instruction variant)
{
    TESSEL_CHECK_SET_VARIANT(variant);
    select_table(t);
    m_encoder.set_table(col_ndx, row_ndx, variant, 0);
}

void TransactLogConvenientEncoder::set_mixed(const LoggedTable& t, size_t col_ndx, size_t row_ndx,
                                             const Mixed& value, Instruction variant)
{
    TESSEL_CHECK_SET_VARIANT(variant);
    select_table(t);
    m_encoder.set_mixed(col_ndx, row_ndx, value, variant, 0);
}

void TransactLogConvenientEncoder::set_link(const LoggedTable& t, size_t col_ndx, size_t row_ndx,
                                            size_t target_row_ndx, Instruction variant)
{
    TESSEL_CHECK_SET_VARIANT(variant);
    select_table(t);
    // The target table's index is looked up from the column and logged with each link, so the log
    // can be followed without asking the origin table where its links lead.
    m_encoder.set_link(col_ndx, row_ndx, target_row_ndx, t.get_link_target_table_index(col_ndx), variant, 0);
}

void TransactLogConvenientEncoder::set_null(const LoggedTable& t, size_t col_ndx, size_t row_ndx,
                                            Instruction variant)
{
    TESSEL_CHECK_SET_OR_UNIQUE_VARIANT(variant);
    select_table(t);
    m_encoder.set_null(col_ndx, row_ndx, variant, prior_num_rows_for(variant, t));
}

void TransactLogConvenientEncoder::link_list_set_all(const LoggedLinkView& list, const size_t* targets,
                                                     size_t count)
{
    select_link_list(list);
    m_encoder.link_list_set_all(targets, count);
}

void TransactLogConvenientEncoder::insert_substring(const LoggedTable& t, size_t col_ndx, size_t row_ndx,
                                                    size_t pos, StringData value)
{
    // Inserting nothing changes nothing, so neither the instruction nor a selection is logged.
    // erase_substring() treats a size of 0 in the same way.
    if (value.size() == 0)
        return;
    select_table(t);
    m_encoder.insert_substring(col_ndx, row_ndx, pos, value);
}

void TransactLogConvenientEncoder::erase_substring(const LoggedTable& t, size_t col_ndx, size_t row_ndx, size_t pos,
                                                   size_t size)
{
    if (size == 0)
        return;
    select_table(t);
    m_encoder.erase_substring(col_ndx, row_ndx, pos, size);
}

void TransactLogConvenientEncoder::insert_empty_rows(const LoggedTable& t, size_t row_ndx, size_t num_rows,
                                                     size_t prior_num_rows)
{
    select_table(t);
    // Rows added through here are always logged as an ordered insertion; erase_rows() leaves that
    // choice to its caller.
    m_encoder.insert_empty_rows(row_ndx, num_rows, prior_num_rows, false);
}

void TransactLogConvenientEncoder::add_row_with_key(const LoggedTable& t, size_t row_ndx, size_t prior_num_rows,
                                                    size_t key_col_ndx, int64_t key)
{
    select_table(t);
    m_encoder.add_row_with_key(row_ndx, prior_num_rows, key_col_ndx, key);
}

void TransactLogConvenientEncoder::erase_rows(const LoggedTable& t, size_t row_ndx, size_t num_rows,
                                              size_t prior_num_rows, bool unordered)
{
    select_table(t);
    m_encoder.erase_rows(row_ndx, num_rows, prior_num_rows, unordered);
}

void TransactLogConvenientEncoder::swap_rows(const LoggedTable& t, size_t row_ndx_1, size_t row_ndx_2)
{
    // A swap is logged in one form only, the smaller row first. Swapping a row with itself fails
    // here, before a selection is written.
    TESSEL_ASSERT(row_ndx_1 < row_ndx_2);
    select_table(t);
    m_encoder.swap_rows(row_ndx_1, row_ndx_2);
}

void TransactLogConvenientEncoder::move_row(const LoggedTable& t, size_t from_ndx, size_t to_ndx)
{
    TESSEL_ASSERT(from_ndx != to_ndx);
    select_table(t);
    m_encoder.move_row(from_ndx, to_ndx);
}

void TransactLogConvenientEncoder::merge_rows(const LoggedTable& t, size_t row_ndx, size_t new_row_ndx)
{
    select_table(t);
    m_encoder.merge_rows(row_ndx, new_row_ndx);
}

void TransactLogConvenientEncoder::add_search_index(const LoggedDescriptor& desc, size_t col_ndx)
{
    select_desc(desc);
    m_encoder.add_search_index(col_ndx);
}

void TransactLogConvenientEncoder::remove_search_index(const LoggedDescriptor& desc, size_t col_ndx)
{
    select_desc(desc);
    m_encoder.remove_search_index(col_ndx);
}

void TransactLogConvenientEncoder::set_link_type(const LoggedTable& t, size_t col_ndx, LinkType link_type)
{
    select_table(t);
    m_encoder.set_link_type(col_ndx, link_type);
}

void TransactLogConvenientEncoder::clear_table(const LoggedTable& t, size_t prior_num_rows)
{
    select_table(t);
    m_encoder.clear_table(prior_num_rows);
}

void TransactLogConvenientEncoder::optimize_table(const LoggedTable& t)
{
    select_table(t);
    m_encoder.optimize_table();
}

void TransactLogConvenientEncoder::link_list_set(const LoggedLinkView& list, size_t link_ndx, size_t target_row_ndx)
{
    select_link_list(list);
    // Replacing a link leaves the length as it is, so the size may be read before or after the
    // change.
    m_encoder.link_list_set(link_ndx, target_row_ndx, list.size());
}

void TransactLogConvenientEncoder::link_list_insert(const LoggedLinkView& list, size_t link_ndx,
                                                    size_t target_row_ndx)
{
    select_link_list(list);
    // Logged after the insertion: the size before it is one less.
    m_encoder.link_list_insert(link_ndx, target_row_ndx, list.size() - 1);
}

void TransactLogConvenientEncoder::link_list_move(const LoggedLinkView& list, size_t from_link_ndx,
                                                  size_t to_link_ndx)
{
    select_link_list(list);
    TESSEL_ASSERT(from_link_ndx != to_link_ndx);
    m_encoder.link_list_move(from_link_ndx, to_link_ndx);
}

void TransactLogConvenientEncoder::link_list_swap(const LoggedLinkView& list, size_t link_ndx_1,
                                                  size_t link_ndx_2)
{
    select_link_list(list);
    m_encoder.link_list_swap(link_ndx_1, link_ndx_2);
}

void TransactLogConvenientEncoder::link_list_erase(const LoggedLinkView& list, size_t link_ndx)
{
    select_link_list(list);
    // The encoder wants the size before the erasure, so this is logged while the link is still in
    // the list: erasing from a list of 4 logs 4. An insertion is logged afterwards and subtracts
    // one instead. The clearing and the nullifying of links follow the rule of the erasure.
    m_encoder.link_list_erase(link_ndx, list.size());
}

void TransactLogConvenientEncoder::link_list_clear(const LoggedLinkView& list)
{
    select_link_list(list);
    m_encoder.link_list_clear(list.size());
}

void TransactLogConvenientEncoder::nullify_link(const LoggedTable& t, size_t col_ndx, size_t row_ndx)
{
    select_table(t);
    m_encoder.nullify_link(col_ndx, row_ndx, t.get_link_target_table_index(col_ndx));
}

void TransactLogConvenientEncoder::link_list_nullify(const LoggedLinkView& list, size_t link_ndx)
{
    select_link_list(list);
    m_encoder.link_list_nullify(link_ndx, list.size());
}

#undef TESSEL_CHECK_SET_VARIANT
#undef TESSEL_CHECK_SET_OR_UNIQUE_VARIANT


// Parser

TransactLogParser::TransactLogParser() noexcept = default;
TransactLogParser::~TransactLogParser() noexcept = default;

// The one way out for malformed input. It does not return, and several readers end in it without
// giving a value, so it must go on throwing.
void TransactLogParser::bad_transact_log()
{
    throw BadTransactLog();
}

// Replaces the current block, so call it only when every byte of that block is consumed: bytes
// still unread would be lost. False means that the input has ended.
bool TransactLogParser::next_input_buffer()
{
    return m_input->next_block(m_input_begin, m_input_end);
}

char TransactLogParser::read_char()
{
    // A loop and not a single test, because the next block may be empty. Input that ends here ends
    // in the middle of an operand, which makes the log malformed.
    while (m_input_begin == m_input_end) {
        if (!next_input_buffer())
            bad_transact_log();
    }
    return *m_input_begin++;
}

// Logs have always read a negative value in an unsigned field as its bit
// pattern; stored ones must keep reading the same.
template <class T>
T TransactLogParser::read_int()
{
    T value{};
    // Reports success every time, since read_char() throws when the input ends. A failure of
    // decode_int() therefore comes from the encoded bytes themselves.
    auto next_byte = [this](char& c) {
        c = read_char();
        return true;
    };
    if (!util::decode_int(next_byte, value, util::NegativeUnsigned::bit_pattern))
        bad_transact_log();
    return value;
}

// Reads an index or a count. A stored -1 comes back as the largest value, which is npos.
size_t TransactLogParser::read_u()
{
    return size_t(read_int<uint64_t>());
}

int64_t TransactLogParser::read_s64()
{
    return read_int<int64_t>();
}

int32_t TransactLogParser::read_s32()
{
    return read_int<int32_t>();
}

bool TransactLogParser::read_bool()
{
    return read_int<int8_t>() != 0;
}

template <class Float, class Bits>
Float TransactLogParser::read_float_bits()
{
    static_assert(sizeof(Bits) == sizeof(Float));
    Bits bits = 0;
    // Reads byte by byte, so a value may lie across two blocks. The cast to uint8_t keeps a char
    // such as 0x80 from being extended with its sign, which would set all the higher bits.
    for (size_t i = 0; i < sizeof bits; ++i)
        bits |= Bits(uint8_t(read_char())) << (8 * i);
    Float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

float TransactLogParser::read_float()
{
    return read_float_bits<float, uint32_t>();
}

double TransactLogParser::read_double()
{
    return read_float_bits<double, uint64_t>();
}

// Returns the bytes in place when the current block holds them all, and otherwise a copy gathered
// in m_string_buffer. The next gathered read overwrites that copy, and the bytes in place belong
// to the input, so use the result before reading on. Only the gathered copy is given a terminating
// zero.
const char* TransactLogParser::read_bytes(size_t size)
{
    if (size == 0)
        return ""; // empty, which is not null
    if (size_t(m_input_end - m_input_begin) >= size) {
        const char* data = m_input_begin;
        m_input_begin += size;
        return data;
    }
    // Gathered across blocks. The buffer grows only with bytes that have
    // arrived, so a damaged length cannot ask for memory on its own.
    size_t have = 0;
    // Reading 10 bytes with 4 left in the block takes those 4, fetches the next block and takes 6
    // from it; if that block has 8, 2 stay unread for the next operand. The extra byte in needed
    // is for the terminating zero.
    for (;;) {
        const size_t take = std::min(size_t(m_input_end - m_input_begin), size - have);
        const size_t needed = have + take + 1;
        // Doubling keeps the number of reallocations low when a long value arrives in many small
        // blocks. The first have bytes are kept across the move.
        if (needed > m_string_buffer.capacity())
            m_string_buffer.reallocate(have, std::max(2 * m_string_buffer.capacity(), needed));
        if (take != 0)
            std::memcpy(m_string_buffer.data() + have, m_input_begin, take);
        have += take;
        m_input_begin += take;
        // Tested before another block is fetched: a value that ends exactly at the end of the
        // input is complete, and asking for more would make it look cut off.
        if (have == size)
            break;
        if (!next_input_buffer())
            bad_transact_log();
    }
    m_string_buffer[have] = '\0';
    return m_string_buffer.data();
}

template <class Data>
Data TransactLogParser::read_sized_bytes(uint64_t max_size)
{
    const uint64_t size = read_int<uint64_t>();
    // The length is checked against the limit before a single byte is read, so an absurd one is
    // refused at once and not only when the input runs out.
    if (size > max_size)
        bad_transact_log();
    return Data(read_bytes(size_t(size)), size_t(size));
}

StringData TransactLogParser::read_string()
{
    return read_sized_bytes<StringData>(transact_log_max_string_size);
}

BinaryData TransactLogParser::read_binary()
{
    return read_sized_bytes<BinaryData>(transact_log_max_binary_size);
}

// Accepts the types that the set instructions of the encoder write, with -1 for null. A link list
// is refused: its contents are logged through the link list instructions and not as a value of a
// cell.
int TransactLogParser::read_set_type()
{
    const int32_t type = read_s32();
    switch (type) {
        case type_Int:
        case type_Bool:
        case type_String:
        case type_Binary:
        case type_Table:
        case type_Mixed:
        case type_OldDateTime:
        case type_Timestamp:
        case type_Float:
        case type_Double:
        case type_Link:
        case -1:
            return type;
        default:
            bad_transact_log();
    }
}

// Checks the type together with the instruction that carries it. Link types need the link form,
// and that form takes nothing else, so the link operands after the name are present exactly when
// the type calls for them. Mixed is accepted in the plain form alone.
DataType TransactLogParser::read_column_type(Instruction instr)
{
    const int32_t type = read_s32();
    switch (type) {
        case type_Int:
        case type_Bool:
        case type_String:
        case type_Binary:
        case type_Table:
        case type_OldDateTime:
        case type_Timestamp:
        case type_Float:
        case type_Double:
            if (instr == instr_InsertLinkColumn)
                bad_transact_log();
            return DataType(type);
        case type_Mixed:
            if (instr != instr_InsertColumn)
                bad_transact_log();
            return DataType(type);
        case type_Link:
        case type_LinkList:
            if (instr != instr_InsertLinkColumn)
                bad_transact_log();
            return DataType(type);
        default:
            bad_transact_log();
    }
}

LinkType TransactLogParser::read_link_type()
{
    const int32_t link_type = read_s32();
    if (link_type != link_Strong && link_type != link_Weak)
        bad_transact_log();
    return LinkType(link_type);
}

// Bounds the nesting depth before any entry of the path is read: 0 and 1024 pass, while -1 and
// 1025 make the log malformed.
int TransactLogParser::read_levels()
{
    constexpr int32_t max_levels = 1024;
    const int32_t levels = read_s32();
    if (levels < 0 || levels > max_levels)
        bad_transact_log();
    return levels;
}

Timestamp TransactLogParser::read_timestamp()
{
    const int64_t seconds = read_s64();
    const int32_t nanoseconds = read_s32();
    // Built only when valid: the value's own check would end the process.
    if (!Timestamp::is_valid(seconds, nanoseconds))
        bad_transact_log();
    return Timestamp(seconds, nanoseconds);
}

// Reads the inner type and then the payload, in the order in which set_mixed() writes them. A
// table has no payload, so nothing follows its type. Links and a Mixed inside a Mixed are refused
// here, as the writer refuses them.
Mixed TransactLogParser::read_mixed()
{
    const int32_t type = read_s32();
    switch (type) {
        case type_Int:
            return Mixed(read_s64());
        case type_Bool:
            return Mixed(read_bool());
        case type_String:
            return Mixed(read_string());
        case type_Binary:
            return Mixed(read_binary());
        case type_Table:
            return Mixed(Mixed::subtable_tag());
        case type_OldDateTime:
            return Mixed(OldDateTime(read_s64()));
        case type_Timestamp:
            return Mixed(read_timestamp());
        case type_Float:
            return Mixed(read_float());
        case type_Double:
            return Mixed(read_double());
        default:
            bad_transact_log();
    }
}

// Reads n numbers into m_entries from its start, over those of the previous call. The buffer does
// not record how many are valid, so the caller has to remember n. With n = 0 nothing is read and
// the old contents stay.
void TransactLogParser::read_entries(uint64_t n)
{
    constexpr size_t min_capacity = 16;
    for (uint64_t i = 0; i < n; ++i) {
        // Read before growing: the buffer follows the bytes, not the count.
        const size_t entry = read_u();
        // Reached only when the buffer is full. An empty one is given room for at least 16
        // entries; when 16 are full, at least 17 are asked for and the 16 already read are kept. A
        // false count thus fails at the end of the input, before much memory is taken.
        if (i == m_entries.capacity())
            m_entries.reserve(size_t(i), std::max(size_t(i) + 1, min_capacity));
        m_entries[size_t(i)] = entry;
    }
}

} // namespace tessel::_impl
