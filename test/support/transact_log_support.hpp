// Test helpers for transaction logs: a parser handler that records every call
// as text, block streams that cut a log anywhere, stand-in accessors that
// report fixed paths to the writer, and a replication that keeps each
// committed log.
#ifndef TESSEL_TEST_SUPPORT_TRANSACT_LOG_SUPPORT_HPP
#define TESSEL_TEST_SUPPORT_TRANSACT_LOG_SUPPORT_HPP

#include <tessel/impl/transact_log.hpp>
#include <tessel/replication.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace tessel::test {

using _impl::Instruction;

// Renders arguments exactly: floating-point values by their bits, strings and
// binaries byte by byte, null apart from empty.
inline void print_arg(std::ostream& out, uint64_t v)
{
    out << v;
}
inline void print_arg(std::ostream& out, int64_t v)
{
    out << v;
}
inline void print_arg(std::ostream& out, int v)
{
    out << v;
}
inline void print_arg(std::ostream& out, bool v)
{
    out << (v ? "true" : "false");
}
// The text is the letter f and the eight hex digits of the bits, so 1.0f prints as f3f800000, and
// 0.0f and -0.0f come out different (f00000000 and f80000000). Equal text therefore means equal
// bits, which also holds for NaN.
inline void print_arg(std::ostream& out, float v)
{
    uint32_t bits;
    std::memcpy(&bits, &v, 4);
    char buf[24];
    std::snprintf(buf, sizeof buf, "f%08x", unsigned(bits));
    out << buf;
}
inline void print_arg(std::ostream& out, double v)
{
    uint64_t bits;
    // Copying the bytes is the defined way to read a double's bits; a pointer cast would break the
    // aliasing rules.
    std::memcpy(&bits, &v, 8);
    char buf[32];
    std::snprintf(buf, sizeof buf, "d%016llx", static_cast<unsigned long long>(bits));
    out << buf;
}
// Prints one pair of quotes around the data, with bytes outside printable ASCII written as \x and
// two hex digits. With a double quote as `quote`, the three bytes a, double quote, newline become
// "a\x22\x0a".
inline void print_bytes(std::ostream& out, const char* data, size_t size, char quote)
{
    // The pointer decides, not the size: a null pointer prints the bare word null, while a
    // non-null pointer with size 0 prints an empty pair of quotes.
    if (!data) {
        out << "null";
        return;
    }
    out << quote;
    for (size_t i = 0; i < size; ++i) {
        // Goes through unsigned char because plain char may be signed: byte 0xE9 would otherwise
        // be negative and print as ffffffe9 instead of e9.
        unsigned char c = static_cast<unsigned char>(data[i]);
        // The backslash is escaped as well, so data that holds the four characters \x0a prints as
        // \x5cx0a and cannot be mistaken for a newline byte. Only the quote in use is escaped; the
        // other kind prints as it is.
        if (c >= 0x20 && c < 0x7F && c != '\\' && c != unsigned(quote)) {
            out << char(c);
        }
        else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", unsigned(c));
            out << buf;
        }
    }
    out << quote;
}
inline void print_arg(std::ostream& out, StringData v)
{
    print_bytes(out, v.data(), v.size(), '"');
}
inline void print_arg(std::ostream& out, BinaryData v)
{
    // Single quotes keep a binary apart from a string of the same bytes, which gets double quotes.
    print_bytes(out, v.data(), v.size(), '\'');
}
inline void print_arg(std::ostream& out, OldDateTime v)
{
    out << "olddatetime " << v.get_olddatetime();
}
inline void print_arg(std::ostream& out, Timestamp v)
{
    out << v;
}
inline void print_arg(std::ostream& out, Instruction v)
{
    // The leading word keeps an enum value apart from a plain integer argument with the same
    // number.
    out << "instr " << int(v);
}
inline void print_arg(std::ostream& out, DataType v)
{
    out << "type " << int(v);
}
inline void print_arg(std::ostream& out, LinkType v)
{
    out << "link type " << int(v);
}
inline void print_arg(std::ostream& out, const Mixed& m)
{
    // The type number comes first, so two values of different types differ in the text even where
    // their payloads print alike.
    out << "mixed " << int(m.get_type()) << ' ';
    switch (m.get_type()) {
        case type_Int:
            return print_arg(out, m.get_int());
        case type_Bool:
            return print_arg(out, m.get_bool());
        case type_String:
            return print_arg(out, m.get_string());
        case type_Binary:
            return print_arg(out, m.get_binary());
        case type_OldDateTime:
            return print_arg(out, m.get_olddatetime());
        case type_Timestamp:
            return print_arg(out, m.get_timestamp());
        case type_Float:
            return print_arg(out, m.get_float());
        case type_Double:
            return print_arg(out, m.get_double());
        // A type without a case above still gives a complete text: its number and a dash, with the
        // payload left out.
        default:
            out << "-";
    }
}

// Records each call as "name(arg, ...)"; a path is shown as its entries.
// Answers false to the call numbered fail_at, as a handler that cannot apply
// an instruction does.
class RecordingHandler {
public:
    std::vector<std::string> calls;
    // Counts from 0 over everything in `calls`, so 2 refuses the third call. The default npos is
    // out of reach, so no call is refused. Nothing here empties `calls`: a handler used for a
    // second parse goes on counting from the first.
    size_t fail_at = npos;

    // The methods from here on hand their own name and their arguments to `rec` in the order
    // received, so the text shows the order in which the parser passed them.
    bool insert_table(size_t a, size_t b, StringData c) { return rec("insert_table", a, b, c); }
    bool erase_table(size_t a, size_t b) { return rec("erase_table", a, b); }
    bool rename_table(size_t a, StringData b) { return rec("rename_table", a, b); }
    bool select_table(size_t group_level_ndx, int levels, const size_t* path)
    {
        // Each level takes two entries, hence the doubled count: group-level table 2, one level
        // and path {3, 7} give "select_table(2, 1, [3 7])". With 0 levels the path is not read and
        // shows as [].
        return rec("select_table", group_level_ndx, levels, path_text(path, 2 * size_t(levels)));
    }
    bool set_int(size_t a, size_t b, int64_t c, Instruction d, size_t e) { return rec("set_int", a, b, c, d, e); }
    bool set_bool(size_t a, size_t b, bool c, Instruction d, size_t e) { return rec("set_bool", a, b, c, d, e); }
    bool set_float(size_t a, size_t b, float c, Instruction d, size_t e) { return rec("set_float", a, b, c, d, e); }
    bool set_double(size_t a, size_t b, double c, Instruction d, size_t e)
    {
        return rec("set_double", a, b, c, d, e);
    }
    bool set_string(size_t a, size_t b, StringData c, Instruction d, size_t e)
    {
        return rec("set_string", a, b, c, d, e);
    }
    bool set_binary(size_t a, size_t b, BinaryData c, Instruction d, size_t e)
    {
        return rec("set_binary", a, b, c, d, e);
    }
    bool set_olddatetime(size_t a, size_t b, OldDateTime c, Instruction d, size_t e)
    {
        return rec("set_olddatetime", a, b, c, d, e);
    }
    bool set_timestamp(size_t a, size_t b, Timestamp c, Instruction d, size_t e)
    {
        return rec("set_timestamp", a, b, c, d, e);
    }
    bool set_table(size_t a, size_t b, Instruction d, size_t e) { return rec("set_table", a, b, d, e); }
    bool set_mixed(size_t a, size_t b, const Mixed& c, Instruction d, size_t e)
    {
        return rec("set_mixed", a, b, c, d, e);
    }
    bool set_link(size_t a, size_t b, size_t target, size_t target_table, Instruction d, size_t e)
    {
        return rec("set_link", a, b, target, target_table, d, e);
    }
    bool set_null(size_t a, size_t b, Instruction d, size_t e) { return rec("set_null", a, b, d, e); }
    bool add_int(size_t a, size_t b, int64_t c) { return rec("add_int", a, b, c); }
    bool nullify_link(size_t a, size_t b, size_t c) { return rec("nullify_link", a, b, c); }
    bool insert_substring(size_t a, size_t b, size_t c, StringData d) { return rec("insert_substring", a, b, c, d); }
    bool erase_substring(size_t a, size_t b, size_t c, size_t d) { return rec("erase_substring", a, b, c, d); }
    bool insert_empty_rows(size_t a, size_t b, size_t c, bool d) { return rec("insert_empty_rows", a, b, c, d); }
    bool add_row_with_key(size_t a, size_t b, size_t c, int64_t d) { return rec("add_row_with_key", a, b, c, d); }
    bool erase_rows(size_t a, size_t b, size_t c, bool d) { return rec("erase_rows", a, b, c, d); }
    bool swap_rows(size_t a, size_t b) { return rec("swap_rows", a, b); }
    bool move_row(size_t a, size_t b) { return rec("move_row", a, b); }
    bool merge_rows(size_t a, size_t b) { return rec("merge_rows", a, b); }
    bool clear_table(size_t a) { return rec("clear_table", a); }
    bool optimize_table() { return rec("optimize_table"); }
    bool select_descriptor(int levels, const size_t* path)
    {
        // One entry per level here, unlike `select_table`: levels 2 with path {1, 4} gives
        // "select_descriptor(2, [1 4])".
        return rec("select_descriptor", levels, path_text(path, size_t(levels)));
    }
    bool insert_column(size_t a, DataType b, StringData c, bool d) { return rec("insert_column", a, b, c, d); }
    bool insert_link_column(size_t a, DataType b, StringData c, size_t d, size_t e)
    {
        return rec("insert_link_column", a, b, c, d, e);
    }
    bool erase_column(size_t a) { return rec("erase_column", a); }
    bool erase_link_column(size_t a, size_t b, size_t c) { return rec("erase_link_column", a, b, c); }
    bool rename_column(size_t a, StringData b) { return rec("rename_column", a, b); }
    bool add_search_index(size_t a) { return rec("add_search_index", a); }
    bool remove_search_index(size_t a) { return rec("remove_search_index", a); }
    bool set_link_type(size_t a, LinkType b) { return rec("set_link_type", a, b); }
    bool select_link_list(size_t a, size_t b, size_t c) { return rec("select_link_list", a, b, c); }
    bool link_list_set(size_t a, size_t b, size_t c) { return rec("link_list_set", a, b, c); }
    bool link_list_insert(size_t a, size_t b, size_t c) { return rec("link_list_insert", a, b, c); }
    bool link_list_move(size_t a, size_t b) { return rec("link_list_move", a, b); }
    bool link_list_swap(size_t a, size_t b) { return rec("link_list_swap", a, b); }
    bool link_list_erase(size_t a, size_t b) { return rec("link_list_erase", a, b); }
    bool link_list_nullify(size_t a, size_t b) { return rec("link_list_nullify", a, b); }
    bool link_list_clear(size_t a) { return rec("link_list_clear", a); }

private:
    // A type of its own lets `rec` pick the overload that prints the text as it stands, without
    // the quotes and escapes that string data gets.
    struct PathText {
        std::string text;
    };
    static PathText path_text(const size_t* path, size_t n)
    {
        std::string text = "[";
        for (size_t i = 0; i < n; ++i)
            text += (i ? " " : "") + std::to_string(path[i]);
        return {text + "]"};
    }
    static void print_arg(std::ostream& out, const PathText& p)
    {
        out << p.text;
    }
    // The members named print_arg hide the free functions of that name inside this class, so this
    // template passes other types on by a qualified call. An overload for a new argument type must
    // be declared above this class to be found.
    template <class T>
    static void print_arg(std::ostream& out, const T& v)
    {
        test::print_arg(out, v);
    }

    template <class... Args>
    bool rec(const char* name, const Args&... args)
    {
        // The arguments become text before the call returns, so a record holds no pointer into the
        // parser's blocks or paths.
        std::ostringstream out;
        out << name << '(';
        // The fold below runs left to right over the arguments; the flag leaves out the separator
        // before the first one. With no arguments it does nothing, and the record is the name with
        // "()".
        bool first = true;
        ((out << (first ? "" : ", "), print_arg(out, args), first = false), ...);
        out << ')';
        calls.push_back(out.str());
        // The call is already stored, so size() - 1 is its own index. A refused call thus appears
        // in `calls` too, as the last entry at that moment.
        return calls.size() - 1 != fail_at;
    }
};

// Hands out the given blocks in order. An empty block is handed out as a
// null pair or as an empty range inside a string, alternately, since a stream
// may do either.
class BlockStream : public _impl::NoCopyInputStream {
public:
    explicit BlockStream(std::vector<std::string> blocks)
        : m_blocks(std::move(blocks))
    {
    }

    // Gives false once the blocks are used up and then leaves `begin` and `end` as they were. An
    // empty block gives true, so a reader must not take an empty range for the end.
    bool next_block(const char*& begin, const char*& end) override
    {
        if (m_next == m_blocks.size())
            return false;
        const std::string& b = m_blocks[m_next++];
        // m_next is already one ahead, so position decides the form: an empty block at index 0 or
        // 2 is an empty range, one at index 1 or 3 is a null pair.
        if (b.empty() && m_next % 2 == 0) {
            begin = end = nullptr;
        }
        else {
            // `b` refers to the stored string, not to a copy, so the range stays valid as long as
            // the stream lives.
            begin = b.data();
            end = b.data() + b.size();
        }
        return true;
    }

private:
    std::vector<std::string> m_blocks;
    size_t m_next = 0;
};

// The log cut at random points into blocks of random size, some empty.
inline std::vector<std::string> random_blocks(const std::string& log, std::mt19937_64& rng)
{
    std::vector<std::string> blocks;
    size_t pos = 0;
    // Drawn once per call, from 1 to 17, so some runs cut the log into single bytes and others
    // into longer pieces.
    const size_t max_block = 1 + rng() % 17;
    for (;;) {
        // One block in four is empty on purpose; the others have 1 to max_block bytes. The next
        // line clips this to what is left: with 3 bytes to go, a draw of 5 becomes 3.
        size_t n = rng() % 4 == 0 ? 0 : 1 + rng() % max_block;
        n = std::min(n, log.size() - pos);
        blocks.push_back(log.substr(pos, n));
        pos += n;
        // At the end of the log a coin toss decides whether to stop, so empty blocks may also
        // follow the last byte. The test comes after the push, so even an empty log yields at
        // least one block.
        if (pos == log.size() && rng() % 2 == 0)
            break;
    }
    return blocks;
}

// Parses the blocks with a recording handler and returns its calls. A bad log
// throws; the calls made before are left in `handler`.
inline std::vector<std::string> parse_blocks(const std::vector<std::string>& blocks,
                                             RecordingHandler* handler_out = nullptr)
{
    RecordingHandler local;
    // With `handler_out` the caller can set fail_at beforehand and still read the calls after a
    // throw. The returned list is a copy of all the handler holds, including calls from an earlier
    // parse.
    RecordingHandler& handler = handler_out ? *handler_out : local;
    BlockStream in(blocks);
    _impl::TransactLogParser parser;
    parser.parse(in, handler);
    return handler.calls;
}

inline std::vector<std::string> parse_log(const std::string& log)
{
    // The log goes in as a single block at index 0, so an empty log reaches the parser as an empty
    // range, not as a null pair.
    return parse_blocks({log});
}

// A table that reports a fixed path (from itself outwards, as tables write
// it) and fixed link columns. Tells the replication when it goes.
class StandInTable : public _impl::LoggedTable {
public:
    struct Link {
        size_t target_table_ndx;
        size_t backlink_col_ndx;
    };

    // A group-level table.
    StandInTable(size_t group_level_ndx, size_t num_rows = 0)
        : m_path{group_level_ndx}
        , m_num_rows(num_rows)
    {
    }
    // A subtable: path from the table outwards, ending with the group-level
    // index.
    explicit StandInTable(std::vector<size_t> outward_path)
        : m_path(std::move(outward_path))
    {
    }
    ~StandInTable()
    {
        // Reports only if `watched_by` was called. The replication is held by plain pointer and
        // must outlive this table.
        if (m_repl)
            m_repl->on_table_destroyed(this);
    }

    void watched_by(Replication& repl) { m_repl = &repl; }
    void add_link(size_t col_ndx, size_t target_table_ndx, size_t backlink_col_ndx)
    {
        m_links[col_ndx] = {target_table_ndx, backlink_col_ndx};
    }
    void set_size(size_t n) { m_num_rows = n; }

    size_t* fill_subtable_path(size_t* begin, size_t* end) const noexcept override
    {
        // Too little room gives nullptr with nothing written. `end` must not lie before `begin`:
        // the negative difference would become a huge size and pass this test.
        if (size_t(end - begin) < m_path.size())
            return nullptr;
        // Fills from the front and returns one past the last entry written: a path of three
        // entries gives begin + 3.
        return std::copy(m_path.begin(), m_path.end(), begin);
    }
    // A path of one entry is the group-level index itself; a longer one belongs to a subtable,
    // which has no index in the group.
    size_t get_index_in_group() const noexcept override { return m_path.size() == 1 ? m_path[0] : npos; }
    size_t size() const noexcept override { return m_num_rows; }
    size_t get_link_target_table_index(size_t col_ndx) const noexcept override
    {
        // The column must have been given to `add_link` first. For another one at() throws, and
        // leaving a noexcept function that way ends the process.
        return m_links.at(col_ndx).target_table_ndx;
    }
    size_t get_link_backlink_column_index(size_t col_ndx) const noexcept override
    {
        return m_links.at(col_ndx).backlink_col_ndx;
    }

private:
    std::vector<size_t> m_path;
    size_t m_num_rows = 0;
    std::map<size_t, Link> m_links;
    Replication* m_repl = nullptr;
};

// The address of a spec accessor, which the writer only compares. Tests name
// distinct specs by distinct slots of one array.
inline const Spec* spec_token(size_t n)
{
    // `n` must be below 64. The array is static in an inline function, so the same `n` gives the
    // same address throughout the program. No Spec lives there, so the pointer must not be
    // followed.
    static char slots[64];
    return reinterpret_cast<const Spec*>(&slots[n]);
}

// A descriptor: its root table, spec and column path from the root down.
class StandInDescriptor : public _impl::LoggedDescriptor {
public:
    StandInDescriptor(const _impl::LoggedTable& root, const Spec* spec, std::vector<size_t> path = {})
        : m_root(root)
        , m_spec(spec)
        , m_path(std::move(path))
    {
    }
    ~StandInDescriptor()
    {
        // Reports the spec, not the descriptor. If two watched descriptors share a spec token, the
        // first to end already reports it gone.
        if (m_repl)
            m_repl->on_spec_destroyed(m_spec);
    }

    // The spec accessor goes with the descriptor here.
    void watched_by(Replication& repl) { m_repl = &repl; }
    void set_column_type(size_t col_ndx, DataType type) { m_types[col_ndx] = type; }

    const _impl::LoggedTable& get_root_table() const noexcept override { return m_root; }
    const Spec* get_spec() const noexcept override { return m_spec; }
    bool is_root() const noexcept override { return m_path.empty(); }
    size_t* fill_column_path(size_t* begin, size_t* end) const override
    {
        if (size_t(end - begin) < m_path.size())
            return nullptr;
        // The path is placed against the end of the buffer, the reverse of the table's path: {1,
        // 4} in a buffer of 8 fills slots 6 and 7 and returns begin + 6. A root descriptor writes
        // nothing and returns `end`.
        size_t* first = end - m_path.size();
        std::copy(m_path.begin(), m_path.end(), first);
        return first;
    }
    DataType get_column_type(size_t col_ndx) const noexcept override
    {
        auto i = m_types.find(col_ndx);
        // Columns without a set type count as integers, so a test names only the types that matter
        // to it.
        return i == m_types.end() ? type_Int : i->second;
    }

private:
    // A reference, not a copy: the root table must outlive the descriptor.
    const _impl::LoggedTable& m_root;
    const Spec* m_spec;
    std::vector<size_t> m_path;
    std::map<size_t, DataType> m_types;
    Replication* m_repl = nullptr;
};

// A link list in (column, row) of its origin table, with a fixed size.
class StandInLinkView : public _impl::LoggedLinkView {
public:
    StandInLinkView(const _impl::LoggedTable& origin, size_t col_ndx, size_t row_ndx,
                    const _impl::LoggedTable& target, size_t size)
        : m_origin(origin)
        , m_target(target)
        , m_col_ndx(col_ndx)
        , m_row_ndx(row_ndx)
        , m_size(size)
    {
    }
    ~StandInLinkView()
    {
        // Runs before the members go, so the accessors of this object still answer during the
        // call. The replication must outlive the link view.
        if (m_repl)
            m_repl->on_link_list_destroyed(this);
    }

    void watched_by(Replication& repl) { m_repl = &repl; }

    bool is_attached() const noexcept override { return true; }
    const _impl::LoggedTable& get_origin_table() const noexcept override { return m_origin; }
    size_t get_origin_column_index() const noexcept override { return m_col_ndx; }
    size_t get_origin_row_index() const noexcept override { return m_row_ndx; }
    const _impl::LoggedTable& get_target_table() const noexcept override { return m_target; }
    size_t size() const noexcept override { return m_size; }

private:
    const _impl::LoggedTable& m_origin;
    const _impl::LoggedTable& m_target;
    size_t m_col_ndx;
    size_t m_row_ndx;
    size_t m_size;
    Replication* m_repl = nullptr;
};

// Keeps the log of each commit and where the log buffer was.
class LogKeepingReplication : public TrivialReplication {
public:
    LogKeepingReplication()
        : TrivialReplication("test.tessel")
    {
    }

    std::string committed_log;
    // Meant for comparing addresses between commits. The buffer is not owned here, so read the
    // bytes from committed_log, which is a copy.
    const char* committed_buffer = nullptr;
    version_type version = 1;

    void begin_session(version_type) override {}
    void end_session() noexcept override {}
    HistoryType history_type() const noexcept override { return hist_None; }
    int history_schema_version() const noexcept override { return 0; }
    bool can_upgrade_history_schema(int) const noexcept override { return false; }
    void upgrade_history_schema(int) override {}
    _impl::History* get_history() override { return nullptr; }

    // As a session starts a write transaction.
    void begin_write()
    {
        start_transaction(trans_Write, version);
        reset_selection_caches();
    }
    // The log so far, through the commit hand-off.
    std::string commit()
    {
        // The commit reaches `prepare_changeset` below, which fills committed_log; the string
        // returned at the end is that copy.
        version = prepare_commit(version);
        finalize_commit();
        return committed_log;
    }
    // One write transaction of the given changes; returns its log.
    template <class F>
    std::string write(F&& changes)
    {
        // If `changes` throws, `commit` is not reached: the transaction stays begun and
        // committed_log keeps the log of the commit before.
        begin_write();
        changes(*this);
        return commit();
    }

protected:
    version_type prepare_changeset(const char* data, size_t size, version_type current) override
    {
        // Takes the length from `size`, so zero bytes inside the log are kept. The previous log is
        // replaced, not extended.
        committed_log.assign(data, size);
        committed_buffer = data;
        return current + 1;
    }
    void finalize_changeset() noexcept override {}
};

// Two upper-case digits per byte with single spaces between: bytes 0A and FF give "0A FF". `unhex`
// turns that text back into the same bytes.
inline std::string hex(const std::string& bytes)
{
    std::string out;
    // Exactly enough for two digits, the space and the terminating zero. The loop below takes
    // bytes as unsigned char, or FF could widen to eight digits and be cut short.
    char buf[4];
    for (unsigned char c : bytes) {
        std::snprintf(buf, sizeof buf, "%02X ", unsigned(c));
        out += buf;
    }
    // Drops the space after the last byte. Empty input has none, and pop_back on an empty string
    // is undefined.
    if (!out.empty())
        out.pop_back();
    return out;
}

inline std::string unhex(const std::string& text)
{
    std::string out;
    std::istringstream in(text);
    std::string byte;
    // Any run of whitespace separates bytes, so a test may spread its text over several lines.
    // Each word makes one byte: "0AFF" without a space would keep just FF. A word that does not
    // start as a hex number makes stoul throw.
    while (in >> byte)
        out.push_back(char(std::stoul(byte, nullptr, 16)));
    return out;
}

} // namespace tessel::test

#endif // TESSEL_TEST_SUPPORT_TRANSACT_LOG_SUPPORT_HPP
