// The transaction log: the compact byte record of every change a write
// transaction makes, its encoder, the writer that selects tables, descriptors
// and link lists as it goes, and the parser that turns a log read back from
// the file into handler calls again.
//
// A log is a plain concatenation of instructions: a code byte, then operands.
// Integers use a code of their own: continuation bytes carry 7 value bits and
// have bit 7 set; the final byte carries 6 value bits and, in bit 6, whether
// the value was negative (a negative value is stored as its complement).
// Floats and doubles are raw little-endian bytes.
#ifndef TESSEL_IMPL_TRANSACT_LOG_HPP
#define TESSEL_IMPL_TRANSACT_LOG_HPP

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <limits>
#include <type_traits>
#include <utility>

#include <tessel/binary_data.hpp>
#include <tessel/data_type.hpp>
#include <tessel/impl/input_stream.hpp>
#include <tessel/impl/logged_accessors.hpp>
#include <tessel/mixed.hpp>
#include <tessel/olddatetime.hpp>
#include <tessel/string_data.hpp>
#include <tessel/timestamp.hpp>
#include <tessel/util/buffer.hpp>
#include <tessel/util/integer_codec.hpp>

namespace tessel::_impl {

// Instruction codes as stored; 0, 4, 27 and 41 and above are no instruction.
// The fixed underlying type lets any byte be held while it is checked.
enum Instruction : int {
    instr_InsertTable = 1,
    instr_EraseTable = 2,
    instr_RenameTable = 3,
    instr_SelectTable = 5,
    instr_Set = 6,
    instr_SetUnique = 7,
    instr_SetDefault = 8,
    instr_AddInt = 9,
    instr_NullifyLink = 10,
    instr_InsertSubstring = 11,
    instr_EraseSubstring = 12,
    instr_InsertRows = 13,
    instr_EraseRows = 14,
    instr_SwapRows = 15,
    instr_MoveRow = 16,
    instr_MergeRows = 17,
    instr_ClearTable = 18,
    instr_OptimizeTable = 19,
    instr_SelectDescriptor = 20,
    instr_InsertColumn = 21,
    instr_InsertLinkColumn = 22,
    instr_InsertNullableColumn = 23,
    instr_EraseColumn = 24,
    instr_EraseLinkColumn = 25,
    instr_RenameColumn = 26,
    instr_AddSearchIndex = 28,
    instr_RemoveSearchIndex = 29,
    instr_SetLinkType = 30,
    instr_SelectLinkList = 31,
    instr_LinkListSet = 32,
    instr_LinkListInsert = 33,
    instr_LinkListMove = 34,
    instr_LinkListSwap = 35,
    instr_LinkListErase = 36,
    instr_LinkListNullify = 37,
    instr_LinkListClear = 38,
    instr_LinkListSetAll = 39,
    instr_AddRowWithKey = 40,
};

// The largest string and binary operands a log may carry: those of a cell.
constexpr size_t transact_log_max_string_size = 0xFFFFEF;
constexpr size_t transact_log_max_binary_size = 0xFFFFF0;

// Where the encoder gets its buffer space. The owner of the log implements it.
class TransactLogStream {
public:
    // Makes at least n bytes free at free_begin, moving the bytes written so
    // far when the buffer must move; both pointers are updated. Throws
    // util::BufferSizeOverflow when the size would overflow.
    virtual void reserve_log_space(size_t n, char*& free_begin, char*& free_end) = 0;

    // Reserves size bytes and copies data there, advancing free_begin.
    virtual void append_log_bytes(const char* data, size_t size, char*& free_begin, char*& free_end) = 0;

protected:
    ~TransactLogStream() = default;
};

// Writes single instructions, with no notion of what is selected. Each call
// reserves the instruction's worst case once and then writes without further
// checks. Owned by the writer; one thread at a time.
class TransactLogEncoder {
public:
    explicit TransactLogEncoder(TransactLogStream& stream) noexcept
        : m_stream(stream)
    {
    }

    void set_buffer(char* free_begin, char* free_end) noexcept
    {
        m_free_begin = free_begin;
        m_free_end = free_end;
    }
    // The next byte to write.
    char* write_position() const noexcept
    {
        return m_free_begin;
    }

    // Every operand of a kind: the most bytes it takes in the integer code.
    static constexpr size_t max_enc_bytes_per_int = util::max_encoded_integer_size;

    template <class T>
    static char* encode_int(char* p, T value) noexcept;
    static char* encode_float(char* p, float value) noexcept;
    static char* encode_double(char* p, double value) noexcept;

    void insert_group_level_table(size_t table_ndx, size_t prior_num_tables, StringData name);
    void erase_group_level_table(size_t table_ndx, size_t prior_num_tables);
    void rename_group_level_table(size_t table_ndx, StringData new_name);

    // path holds 2 * levels entries: (column, row) per level, top down.
    void select_table(size_t group_level_ndx, size_t levels, const size_t* path);
    void select_descriptor(size_t levels, const size_t* path);
    void select_link_list(size_t col_ndx, size_t row_ndx, size_t target_group_level_ndx);

    // prior_num_rows is written for instr_SetUnique only.
    void set_int(size_t col_ndx, size_t row_ndx, int64_t value, Instruction variant, size_t prior_num_rows);
    void set_bool(size_t col_ndx, size_t row_ndx, bool value, Instruction variant, size_t prior_num_rows);
    void set_float(size_t col_ndx, size_t row_ndx, float value, Instruction variant, size_t prior_num_rows);
    void set_double(size_t col_ndx, size_t row_ndx, double value, Instruction variant, size_t prior_num_rows);
    void set_string(size_t col_ndx, size_t row_ndx, StringData value, Instruction variant, size_t prior_num_rows);
    void set_binary(size_t col_ndx, size_t row_ndx, BinaryData value, Instruction variant, size_t prior_num_rows);
    void set_olddatetime(size_t col_ndx, size_t row_ndx, OldDateTime value, Instruction variant,
                         size_t prior_num_rows);
    void set_timestamp(size_t col_ndx, size_t row_ndx, Timestamp value, Instruction variant, size_t prior_num_rows);
    void set_table(size_t col_ndx, size_t row_ndx, Instruction variant, size_t prior_num_rows);
    void set_mixed(size_t col_ndx, size_t row_ndx, const Mixed& value, Instruction variant, size_t prior_num_rows);
    // target_row npos is no target.
    void set_link(size_t col_ndx, size_t row_ndx, size_t target_row, size_t target_group_level_ndx,
                  Instruction variant, size_t prior_num_rows);
    void set_null(size_t col_ndx, size_t row_ndx, Instruction variant, size_t prior_num_rows);

    void add_int(size_t col_ndx, size_t row_ndx, int64_t value);
    void nullify_link(size_t col_ndx, size_t row_ndx, size_t target_group_level_ndx);
    void insert_substring(size_t col_ndx, size_t row_ndx, size_t pos, StringData value);
    void erase_substring(size_t col_ndx, size_t row_ndx, size_t pos, size_t size);

    void insert_empty_rows(size_t row_ndx, size_t num_rows, size_t prior_num_rows, bool unordered);
    void add_row_with_key(size_t row_ndx, size_t prior_num_rows, size_t key_col_ndx, int64_t key);
    void erase_rows(size_t row_ndx, size_t num_rows, size_t prior_num_rows, bool unordered);
    void swap_rows(size_t row_ndx_1, size_t row_ndx_2);
    void move_row(size_t from_ndx, size_t to_ndx);
    void merge_rows(size_t row_ndx, size_t new_row_ndx);
    void clear_table(size_t prior_num_rows);
    void optimize_table();

    void insert_column(size_t col_ndx, DataType type, StringData name, bool nullable);
    void insert_link_column(size_t col_ndx, DataType type, StringData name, size_t link_target_table_ndx,
                            size_t backlink_col_ndx);
    void erase_column(size_t col_ndx);
    void erase_link_column(size_t col_ndx, size_t link_target_table_ndx, size_t backlink_col_ndx);
    void rename_column(size_t col_ndx, StringData new_name);
    void add_search_index(size_t col_ndx);
    void remove_search_index(size_t col_ndx);
    void set_link_type(size_t col_ndx, LinkType link_type);

    void link_list_set(size_t link_ndx, size_t target_row_ndx, size_t size);
    void link_list_set_all(const size_t* targets, size_t count);
    void link_list_insert(size_t link_ndx, size_t target_row_ndx, size_t prior_size);
    void link_list_move(size_t from_link_ndx, size_t to_link_ndx);
    void link_list_swap(size_t link_ndx_1, size_t link_ndx_2);
    void link_list_erase(size_t link_ndx, size_t prior_size);
    void link_list_nullify(size_t link_ndx, size_t prior_size);
    void link_list_clear(size_t prior_size);

private:
    TransactLogStream& m_stream;
    char* m_free_begin = nullptr;
    char* m_free_end = nullptr;

    char* reserve(size_t n);
    template <class... Ints>
    void append_simple_instr(Instruction instr, Ints... operands);
    template <class... Ints>
    void append_string_instr(Instruction instr, StringData string, Ints... operands_before);
    char* begin_set(size_t max_value_bytes, Instruction variant, int type, size_t col_ndx, size_t row_ndx,
                    size_t prior_num_rows);
    template <class F>
    void append_counted_list(Instruction instr, size_t count, F&& entry);
};

// The writer: the logging operations that the table layer calls, each taking
// the accessor it concerns. Before an instruction it makes the instruction's
// table, descriptor or link list current, writing a select instruction only
// when the target differs from the last one. Belongs to one session and its
// thread; only the current link list is also cleared from other threads.
class TransactLogConvenientEncoder {
public:
    // Group level.
    virtual void insert_table(size_t table_ndx, size_t prior_num_tables, StringData name);
    virtual void erase_table(size_t table_ndx, size_t prior_num_tables);
    virtual void rename_table(size_t table_ndx, StringData new_name);

    // Descriptors. An invalid link target inserts a plain column.
    virtual void insert_column(const LoggedDescriptor&, size_t col_ndx, DataType type, StringData name,
                               const LinkTargetInfo& link, bool nullable = false);
    virtual void erase_column(const LoggedDescriptor&, size_t col_ndx);
    virtual void rename_column(const LoggedDescriptor&, size_t col_ndx, StringData name);

    // Cells. The variant is instr_Set or instr_SetDefault, and for integers,
    // strings and null also instr_SetUnique, which records the row count.
    virtual void set_int(const LoggedTable&, size_t col_ndx, size_t row_ndx, int64_t value,
                         Instruction variant = instr_Set);
    virtual void add_int(const LoggedTable&, size_t col_ndx, size_t row_ndx, int64_t value);
    virtual void set_bool(const LoggedTable&, size_t col_ndx, size_t row_ndx, bool value,
                          Instruction variant = instr_Set);
    virtual void set_float(const LoggedTable&, size_t col_ndx, size_t row_ndx, float value,
                           Instruction variant = instr_Set);
    virtual void set_double(const LoggedTable&, size_t col_ndx, size_t row_ndx, double value,
                            Instruction variant = instr_Set);
    // A null string or binary is logged as set_null.
    virtual void set_string(const LoggedTable&, size_t col_ndx, size_t row_ndx, StringData value,
                            Instruction variant = instr_Set);
    virtual void set_binary(const LoggedTable&, size_t col_ndx, size_t row_ndx, BinaryData value,
                            Instruction variant = instr_Set);
    virtual void set_olddatetime(const LoggedTable&, size_t col_ndx, size_t row_ndx, OldDateTime value,
                                 Instruction variant = instr_Set);
    // A null timestamp is the caller's to log as set_null.
    virtual void set_timestamp(const LoggedTable&, size_t col_ndx, size_t row_ndx, Timestamp value,
                               Instruction variant = instr_Set);
    virtual void set_table(const LoggedTable&, size_t col_ndx, size_t row_ndx, Instruction variant = instr_Set);
    virtual void set_mixed(const LoggedTable&, size_t col_ndx, size_t row_ndx, const Mixed& value,
                           Instruction variant = instr_Set);
    // target_row_ndx npos is no target.
    virtual void set_link(const LoggedTable&, size_t col_ndx, size_t row_ndx, size_t target_row_ndx,
                          Instruction variant = instr_Set);
    virtual void set_null(const LoggedTable&, size_t col_ndx, size_t row_ndx, Instruction variant = instr_Set);
    virtual void link_list_set_all(const LoggedLinkView&, const size_t* targets, size_t count);
    // An empty insertion or removal logs nothing at all.
    virtual void insert_substring(const LoggedTable&, size_t col_ndx, size_t row_ndx, size_t pos,
                                  StringData value);
    virtual void erase_substring(const LoggedTable&, size_t col_ndx, size_t row_ndx, size_t pos, size_t size);

    // Rows.
    virtual void insert_empty_rows(const LoggedTable&, size_t row_ndx, size_t num_rows, size_t prior_num_rows);
    virtual void add_row_with_key(const LoggedTable&, size_t row_ndx, size_t prior_num_rows, size_t key_col_ndx,
                                  int64_t key);
    virtual void erase_rows(const LoggedTable&, size_t row_ndx, size_t num_rows, size_t prior_num_rows,
                            bool unordered);
    virtual void swap_rows(const LoggedTable&, size_t row_ndx_1, size_t row_ndx_2);
    virtual void move_row(const LoggedTable&, size_t from_ndx, size_t to_ndx);
    virtual void merge_rows(const LoggedTable&, size_t row_ndx, size_t new_row_ndx);
    virtual void add_search_index(const LoggedDescriptor&, size_t col_ndx);
    virtual void remove_search_index(const LoggedDescriptor&, size_t col_ndx);
    virtual void set_link_type(const LoggedTable&, size_t col_ndx, LinkType);
    virtual void clear_table(const LoggedTable&, size_t prior_num_rows);
    virtual void optimize_table(const LoggedTable&);

    // Link lists. Sizes are read from the list: insertions are logged after
    // the change, removals and clears before it.
    virtual void link_list_set(const LoggedLinkView&, size_t link_ndx, size_t target_row_ndx);
    virtual void link_list_insert(const LoggedLinkView&, size_t link_ndx, size_t target_row_ndx);
    virtual void link_list_move(const LoggedLinkView&, size_t from_link_ndx, size_t to_link_ndx);
    virtual void link_list_swap(const LoggedLinkView&, size_t link_ndx_1, size_t link_ndx_2);
    virtual void link_list_erase(const LoggedLinkView&, size_t link_ndx);
    virtual void link_list_clear(const LoggedLinkView&);
    virtual void nullify_link(const LoggedTable&, size_t col_ndx, size_t row_ndx);
    virtual void link_list_nullify(const LoggedLinkView&, size_t link_ndx);

    // Forgets the current table, descriptor and link list, so that the next
    // instruction selects afresh. Called at every transaction start.
    void reset_selection_caches() noexcept
    {
        unselect_all();
    }

    // Told by accessors as they are destroyed, so that a later accessor at the
    // same address is selected afresh. The link-list call may come from any
    // thread; it clears the current list only if it is still that one.
    void on_table_destroyed(const LoggedTable*) noexcept;
    void on_spec_destroyed(const Spec*) noexcept;
    void on_link_list_destroyed(const LoggedLinkView*) noexcept;

protected:
    explicit TransactLogConvenientEncoder(TransactLogStream& stream);
    virtual ~TransactLogConvenientEncoder() noexcept;

    TransactLogEncoder& get_encoder() noexcept
    {
        return m_encoder;
    }
    const TransactLogEncoder& get_encoder() const noexcept
    {
        return m_encoder;
    }

private:
    TransactLogEncoder m_encoder;
    // Paths of tables and descriptors, grown by doubling when one is deeper.
    util::Buffer<size_t> m_path_buffer;
    const LoggedTable* m_current_table = nullptr;
    // Non-null only while m_current_table is the root table of its descriptor.
    const Spec* m_current_spec = nullptr;
    // Non-null only while m_current_table is the list's origin table.
    std::atomic<const LoggedLinkView*> m_current_link_list{nullptr};

    void unselect_all() noexcept;
    void select_table(const LoggedTable&);
    void select_desc(const LoggedDescriptor&);
    void select_link_list(const LoggedLinkView&);
    void do_select_table(const LoggedTable&);
    void do_select_desc(const LoggedDescriptor&);
    void do_select_link_list(const LoggedLinkView&);
    size_t prior_num_rows_for(Instruction variant, const LoggedTable&) const noexcept;
};

// Whether a handler wants to hear that a parse has ended.
template <class H, class = void>
struct has_parse_complete : std::false_type {
};
template <class H>
struct has_parse_complete<H, std::void_t<decltype(std::declval<H&>().parse_complete())>> : std::true_type {
};

// A handler that accepts every instruction: parsing with it only checks a log.
struct NullInstructionObserver {
    bool insert_table(size_t, size_t, StringData) { return true; }
    bool erase_table(size_t, size_t) { return true; }
    bool rename_table(size_t, StringData) { return true; }
    bool select_table(size_t, int, const size_t*) { return true; }
    bool set_int(size_t, size_t, int64_t, Instruction, size_t) { return true; }
    bool set_bool(size_t, size_t, bool, Instruction, size_t) { return true; }
    bool set_float(size_t, size_t, float, Instruction, size_t) { return true; }
    bool set_double(size_t, size_t, double, Instruction, size_t) { return true; }
    bool set_string(size_t, size_t, StringData, Instruction, size_t) { return true; }
    bool set_binary(size_t, size_t, BinaryData, Instruction, size_t) { return true; }
    bool set_olddatetime(size_t, size_t, OldDateTime, Instruction, size_t) { return true; }
    bool set_timestamp(size_t, size_t, Timestamp, Instruction, size_t) { return true; }
    bool set_table(size_t, size_t, Instruction, size_t) { return true; }
    bool set_mixed(size_t, size_t, const Mixed&, Instruction, size_t) { return true; }
    bool set_link(size_t, size_t, size_t, size_t, Instruction, size_t) { return true; }
    bool set_null(size_t, size_t, Instruction, size_t) { return true; }
    bool add_int(size_t, size_t, int64_t) { return true; }
    bool nullify_link(size_t, size_t, size_t) { return true; }
    bool insert_substring(size_t, size_t, size_t, StringData) { return true; }
    bool erase_substring(size_t, size_t, size_t, size_t) { return true; }
    bool insert_empty_rows(size_t, size_t, size_t, bool) { return true; }
    bool add_row_with_key(size_t, size_t, size_t, int64_t) { return true; }
    bool erase_rows(size_t, size_t, size_t, bool) { return true; }
    bool swap_rows(size_t, size_t) { return true; }
    bool move_row(size_t, size_t) { return true; }
    bool merge_rows(size_t, size_t) { return true; }
    bool clear_table(size_t) { return true; }
    bool optimize_table() { return true; }
    bool select_descriptor(int, const size_t*) { return true; }
    bool insert_column(size_t, DataType, StringData, bool) { return true; }
    bool insert_link_column(size_t, DataType, StringData, size_t, size_t) { return true; }
    bool erase_column(size_t) { return true; }
    bool erase_link_column(size_t, size_t, size_t) { return true; }
    bool rename_column(size_t, StringData) { return true; }
    bool add_search_index(size_t) { return true; }
    bool remove_search_index(size_t) { return true; }
    bool set_link_type(size_t, LinkType) { return true; }
    bool select_link_list(size_t, size_t, size_t) { return true; }
    bool link_list_set(size_t, size_t, size_t) { return true; }
    bool link_list_insert(size_t, size_t, size_t) { return true; }
    bool link_list_move(size_t, size_t) { return true; }
    bool link_list_swap(size_t, size_t) { return true; }
    bool link_list_erase(size_t, size_t) { return true; }
    bool link_list_nullify(size_t, size_t) { return true; }
    bool link_list_clear(size_t) { return true; }
};

// Reads a log from a block stream and calls the handler once per
// instruction (an instr_LinkListSetAll becomes one link_list_set per
// target). Blocks may be cut anywhere. Any damage ends the parse with
// BadTransactLog; what the handler was given before stays given. No buffer is
// sized from an operand before the bytes it describes have arrived. String
// and binary arguments are valid until the handler returns. One parse at a
// time; a parser may be reused.
class TransactLogParser {
public:
    class BadTransactLog : public std::exception {
    public:
        const char* what() const noexcept override
        {
            return "Bad transaction log";
        }
    };

    TransactLogParser() noexcept;
    ~TransactLogParser() noexcept;

    // The handler has one operation per instruction, each returning false
    // when it cannot apply it, which makes the log bad.
    template <class InstructionHandler>
    void parse(NoCopyInputStream& in, InstructionHandler& handler);

private:
    NoCopyInputStream* m_input = nullptr;
    const char* m_input_begin = nullptr;
    const char* m_input_end = nullptr;
    // Holds a string or binary operand that crosses a block boundary.
    util::Buffer<char> m_string_buffer;
    // Holds path entries and link-list targets, as they are read.
    util::Buffer<size_t> m_entries;

    template <class InstructionHandler>
    void parse_one(InstructionHandler&);
    template <class InstructionHandler>
    void parse_set(InstructionHandler&, Instruction variant);

    [[noreturn]] static void bad_transact_log();
    static void check(bool handled)
    {
        if (!handled)
            bad_transact_log();
    }

    bool next_input_buffer();
    char read_char();
    template <class T>
    T read_int();
    size_t read_u();
    int64_t read_s64();
    int32_t read_s32();
    bool read_bool();
    // A float or double from its bits, little-endian.
    template <class Float, class Bits>
    Float read_float_bits();
    float read_float();
    double read_double();
    // A length of at most max_size, then that many bytes.
    template <class Data>
    Data read_sized_bytes(uint64_t max_size);
    StringData read_string();
    BinaryData read_binary();
    const char* read_bytes(size_t size);
    int read_set_type();
    DataType read_column_type(Instruction);
    LinkType read_link_type();
    int read_levels();
    Timestamp read_timestamp();
    Mixed read_mixed();
    // Reads n u operands into m_entries.
    void read_entries(uint64_t n);
};

template <class T>
inline char* TransactLogEncoder::encode_int(char* p, T value) noexcept
{
    return p + util::encode_int(p, value);
}

template <class InstructionHandler>
void TransactLogParser::parse(NoCopyInputStream& in, InstructionHandler& handler)
{
    m_input = &in;
    m_input_begin = m_input_end = nullptr;
    for (;;) {
        // Empty blocks are skipped here too, so an empty log may be one.
        while (m_input_begin == m_input_end) {
            if (!next_input_buffer())
                return;
        }
        parse_one(handler);
    }
}

template <class InstructionHandler>
void TransactLogParser::parse_one(InstructionHandler& handler)
{
    const auto instr = Instruction(uint8_t(read_char()));
    switch (instr) {
        case instr_InsertTable: {
            size_t table_ndx = read_u();
            size_t prior_num_tables = read_u();
            StringData name = read_string();
            check(handler.insert_table(table_ndx, prior_num_tables, name));
            return;
        }
        case instr_EraseTable: {
            size_t table_ndx = read_u();
            size_t prior_num_tables = read_u();
            check(handler.erase_table(table_ndx, prior_num_tables));
            return;
        }
        case instr_RenameTable: {
            size_t table_ndx = read_u();
            StringData name = read_string();
            check(handler.rename_table(table_ndx, name));
            return;
        }
        case instr_SelectTable: {
            int levels = read_levels();
            size_t group_level_ndx = read_u();
            read_entries(2 * uint64_t(levels));
            check(handler.select_table(group_level_ndx, levels, m_entries.data()));
            return;
        }
        case instr_Set:
        case instr_SetUnique:
        case instr_SetDefault:
            parse_set(handler, instr);
            return;
        case instr_AddInt: {
            size_t col_ndx = read_u();
            size_t row_ndx = read_u();
            int64_t value = read_s64();
            check(handler.add_int(col_ndx, row_ndx, value));
            return;
        }
        case instr_NullifyLink: {
            size_t col_ndx = read_u();
            size_t row_ndx = read_u();
            size_t target_group_level_ndx = read_u();
            check(handler.nullify_link(col_ndx, row_ndx, target_group_level_ndx));
            return;
        }
        case instr_InsertSubstring: {
            size_t col_ndx = read_u();
            size_t row_ndx = read_u();
            size_t pos = read_u();
            StringData value = read_string();
            check(handler.insert_substring(col_ndx, row_ndx, pos, value));
            return;
        }
        case instr_EraseSubstring: {
            size_t col_ndx = read_u();
            size_t row_ndx = read_u();
            size_t pos = read_u();
            size_t size = read_u();
            check(handler.erase_substring(col_ndx, row_ndx, pos, size));
            return;
        }
        case instr_InsertRows:
        case instr_EraseRows: {
            size_t row_ndx = read_u();
            size_t num_rows = read_u();
            size_t prior_num_rows = read_u();
            bool unordered = read_bool();
            if (instr == instr_InsertRows)
                check(handler.insert_empty_rows(row_ndx, num_rows, prior_num_rows, unordered));
            else
                check(handler.erase_rows(row_ndx, num_rows, prior_num_rows, unordered));
            return;
        }
        case instr_SwapRows: {
            size_t row_ndx_1 = read_u();
            size_t row_ndx_2 = read_u();
            check(handler.swap_rows(row_ndx_1, row_ndx_2));
            return;
        }
        case instr_MoveRow: {
            size_t from_ndx = read_u();
            size_t to_ndx = read_u();
            check(handler.move_row(from_ndx, to_ndx));
            return;
        }
        case instr_MergeRows: {
            size_t row_ndx = read_u();
            size_t new_row_ndx = read_u();
            check(handler.merge_rows(row_ndx, new_row_ndx));
            return;
        }
        case instr_ClearTable: {
            size_t prior_num_rows = read_u();
            check(handler.clear_table(prior_num_rows));
            return;
        }
        case instr_OptimizeTable:
            check(handler.optimize_table());
            return;
        case instr_SelectDescriptor: {
            int levels = read_levels();
            read_entries(uint64_t(levels));
            check(handler.select_descriptor(levels, m_entries.data()));
            return;
        }
        case instr_InsertColumn:
        case instr_InsertNullableColumn: {
            size_t col_ndx = read_u();
            DataType type = read_column_type(instr);
            StringData name = read_string();
            check(handler.insert_column(col_ndx, type, name, instr == instr_InsertNullableColumn));
            return;
        }
        case instr_InsertLinkColumn: {
            size_t col_ndx = read_u();
            DataType type = read_column_type(instr);
            size_t link_target_table_ndx = read_u();
            size_t backlink_col_ndx = read_u();
            StringData name = read_string();
            check(handler.insert_link_column(col_ndx, type, name, link_target_table_ndx, backlink_col_ndx));
            return;
        }
        case instr_EraseColumn: {
            size_t col_ndx = read_u();
            check(handler.erase_column(col_ndx));
            return;
        }
        case instr_EraseLinkColumn: {
            size_t col_ndx = read_u();
            size_t link_target_table_ndx = read_u();
            size_t backlink_col_ndx = read_u();
            check(handler.erase_link_column(col_ndx, link_target_table_ndx, backlink_col_ndx));
            return;
        }
        case instr_RenameColumn: {
            size_t col_ndx = read_u();
            StringData name = read_string();
            check(handler.rename_column(col_ndx, name));
            return;
        }
        case instr_AddSearchIndex: {
            size_t col_ndx = read_u();
            check(handler.add_search_index(col_ndx));
            return;
        }
        case instr_RemoveSearchIndex: {
            size_t col_ndx = read_u();
            check(handler.remove_search_index(col_ndx));
            return;
        }
        case instr_SetLinkType: {
            size_t col_ndx = read_u();
            LinkType link_type = read_link_type();
            check(handler.set_link_type(col_ndx, link_type));
            return;
        }
        case instr_SelectLinkList: {
            size_t col_ndx = read_u();
            size_t row_ndx = read_u();
            size_t target_group_level_ndx = read_u();
            check(handler.select_link_list(col_ndx, row_ndx, target_group_level_ndx));
            return;
        }
        case instr_LinkListSet:
        case instr_LinkListInsert: {
            size_t link_ndx = read_u();
            size_t target_row_ndx = read_u();
            size_t size = read_u();
            if (instr == instr_LinkListSet)
                check(handler.link_list_set(link_ndx, target_row_ndx, size));
            else
                check(handler.link_list_insert(link_ndx, target_row_ndx, size));
            return;
        }
        case instr_LinkListMove: {
            size_t from_link_ndx = read_u();
            size_t to_link_ndx = read_u();
            check(handler.link_list_move(from_link_ndx, to_link_ndx));
            return;
        }
        case instr_LinkListSwap: {
            size_t link_ndx_1 = read_u();
            size_t link_ndx_2 = read_u();
            check(handler.link_list_swap(link_ndx_1, link_ndx_2));
            return;
        }
        case instr_LinkListErase:
        case instr_LinkListNullify: {
            size_t link_ndx = read_u();
            size_t prior_size = read_u();
            if (instr == instr_LinkListErase)
                check(handler.link_list_erase(link_ndx, prior_size));
            else
                check(handler.link_list_nullify(link_ndx, prior_size));
            return;
        }
        case instr_LinkListClear: {
            size_t prior_size = read_u();
            check(handler.link_list_clear(prior_size));
            return;
        }
        case instr_LinkListSetAll: {
            // The whole instruction is read before the handler sees any of
            // it, so a damaged one is applied not at all.
            size_t count = read_u();
            read_entries(count);
            for (size_t i = 0; i < count; ++i)
                check(handler.link_list_set(i, m_entries[i], count));
            return;
        }
        case instr_AddRowWithKey: {
            size_t row_ndx = read_u();
            size_t prior_num_rows = read_u();
            size_t key_col_ndx = read_u();
            int64_t key = read_s64();
            check(handler.add_row_with_key(row_ndx, prior_num_rows, key_col_ndx, key));
            return;
        }
    }
    bad_transact_log();
}

template <class InstructionHandler>
void TransactLogParser::parse_set(InstructionHandler& handler, Instruction variant)
{
    int type = read_set_type();
    size_t col_ndx = read_u();
    size_t row_ndx = read_u();
    size_t prior_num_rows = variant == instr_SetUnique ? read_u() : 0;
    switch (type) {
        case type_Int: {
            int64_t value = read_s64();
            check(handler.set_int(col_ndx, row_ndx, value, variant, prior_num_rows));
            return;
        }
        case type_Bool: {
            bool value = read_bool();
            check(handler.set_bool(col_ndx, row_ndx, value, variant, prior_num_rows));
            return;
        }
        case type_Float: {
            float value = read_float();
            check(handler.set_float(col_ndx, row_ndx, value, variant, prior_num_rows));
            return;
        }
        case type_Double: {
            double value = read_double();
            check(handler.set_double(col_ndx, row_ndx, value, variant, prior_num_rows));
            return;
        }
        case type_String: {
            StringData value = read_string();
            check(handler.set_string(col_ndx, row_ndx, value, variant, prior_num_rows));
            return;
        }
        case type_Binary: {
            BinaryData value = read_binary();
            check(handler.set_binary(col_ndx, row_ndx, value, variant, prior_num_rows));
            return;
        }
        case type_OldDateTime: {
            OldDateTime value(read_s64());
            check(handler.set_olddatetime(col_ndx, row_ndx, value, variant, prior_num_rows));
            return;
        }
        case type_Timestamp: {
            Timestamp value = read_timestamp();
            check(handler.set_timestamp(col_ndx, row_ndx, value, variant, prior_num_rows));
            return;
        }
        case type_Table:
            check(handler.set_table(col_ndx, row_ndx, variant, prior_num_rows));
            return;
        case type_Mixed: {
            Mixed value = read_mixed();
            check(handler.set_mixed(col_ndx, row_ndx, value, variant, prior_num_rows));
            return;
        }
        case type_Link: {
            // Stored as target + 1, so that 0 is no target and becomes npos.
            size_t target_row_ndx = read_u() - 1;
            size_t target_group_level_ndx = read_u();
            check(handler.set_link(col_ndx, row_ndx, target_row_ndx, target_group_level_ndx, variant,
                                   prior_num_rows));
            return;
        }
        case -1:
            check(handler.set_null(col_ndx, row_ndx, variant, prior_num_rows));
            return;
    }
    bad_transact_log();
}

} // namespace tessel::_impl

#endif // TESSEL_IMPL_TRANSACT_LOG_HPP
