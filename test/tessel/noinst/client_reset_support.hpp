// Synchronised files for client reset tests: a file with its client history
// and session, a text form of a group's class tables that two groups share
// exactly when they hold the same tables, columns, objects and values, and a
// logger that keeps what it is told.
#ifndef TESSEL_TEST_NOINST_CLIENT_RESET_SUPPORT_HPP
#define TESSEL_TEST_NOINST_CLIENT_RESET_SUPPORT_HPP

#include <tessel/array_basic.hpp>
#include <tessel/descriptor.hpp>
#include <tessel/group.hpp>
#include <tessel/group_shared.hpp>
#include <tessel/impl/input_stream.hpp>
#include <tessel/link_view.hpp>
#include <tessel/noinst/client_history_impl.hpp>
#include <tessel/noinst/client_reset.hpp>
#include <tessel/noinst/client_reset_schema.hpp>
#include <tessel/sync/changeset.hpp>
#include <tessel/sync/changeset_parser.hpp>
#include <tessel/sync/object.hpp>
#include <tessel/table.hpp>
#include <tessel/util/hex_dump.hpp>
#include <tessel/util/logger.hpp>

#include <algorithm>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace tessel::test {

// Keeps messages with their levels in the order they arrive. The default threshold is the lowest,
// which tests that look for trace or debug lines depend on.
class CaptureLogger : public util::RootLogger {
public:
    explicit CaptureLogger(Level threshold = Level::all)
        : RootLogger(threshold)
    {
    }
    std::vector<std::pair<Level, std::string>> lines;

    // Compares the level and the whole message, not a part of it: a line that merely contains the
    // text does not count.
    bool has(Level level, const std::string& text) const
    {
        return std::find(lines.begin(), lines.end(), std::make_pair(level, text)) != lines.end();
    }
    // The position of the first line with the text, or -1.
    long position(const std::string& text) const
    {
        // Ignores the level and stops at the first match, so two results can be compared to see
        // which message came first. A missing text gives -1, which would sort before every real
        // position, so rule that out first.
        for (size_t i = 0; i < lines.size(); ++i) {
            if (lines[i].second == text)
                return long(i);
        }
        return -1;
    }

protected:
    void do_log(Level level, std::string message) override
    {
        lines.emplace_back(level, std::move(message));
    }
};

inline sync::Changeset parse_changeset_bytes(const std::string& bytes)
{
    // The stream reads the caller's bytes in place, without a copy; they are needed until the
    // parse is done, which is before this returns.
    _impl::SimpleNoCopyInputStream in(bytes.data(), bytes.size());
    sync::Changeset changeset;
    sync::parse_changeset(in, changeset);
    return changeset;
}

// How many instructions of a kind a changeset holds.
inline size_t count(const sync::Changeset& changeset, sync::Instruction::Type type)
{
    size_t n = 0;
    for (const sync::Instruction& instr : changeset)
        n += instr.type == type;
    return n;
}

// A synchronised file at a path with its session; reopened by open().
struct SyncedFile {
    std::string path;
    // 64 bytes, or null for a plain file.
    const char* key;
    // The session is built on a reference to this history, so sg has to go first. Declaring
    // history above sg ensures that on destruction, and open and close keep to the same order.
    std::unique_ptr<_impl::ClientHistoryImpl> history;
    std::unique_ptr<SharedGroup> sg;

    explicit SyncedFile(std::string p, const char* encryption_key = nullptr)
        : path(std::move(p))
        , key(encryption_key)
    {
        open();
    }
    void open()
    {
        // Ends a session that may still be open before its history is replaced. Path and key are
        // read again on each call, and key is only a pointer, so the caller's key bytes must
        // outlive the last open.
        sg.reset();
        history = std::make_unique<_impl::ClientHistoryImpl>(path, sync::ClientHistoryConfig{});
        sg = std::make_unique<SharedGroup>(*history, SessionOptions(Durability::Full, key));
    }
    void close()
    {
        // Leaves both pointers null. The other members dereference them, so call open before using
        // the file again.
        sg.reset();
        history.reset();
    }
    // One write transaction; returns the changeset it recorded.
    template <class F>
    std::string write(F&& f)
    {
        Group& g = sg->begin_write();
        try {
            // The cache is made for this transaction alone. A callback that adds tables or columns
            // directly has to clear it before relying on it.
            sync::TableInfoCache cache(g);
            f(g, cache);
        }
        catch (...) {
            // Also reached when the callback throws: the file is left as it was and the caller
            // sees the original exception.
            sg->rollback();
            throw;
        }
        // Fetched and copied before the commit, while the instructions are still the uncommitted
        // ones; the BinaryData is a view that owns nothing.
        const BinaryData recorded = history->get_uncommitted_instructions();
        std::string bytes(recorded.data(), recorded.size());
        sg->commit();
        return bytes;
    }
    uint64_t version()
    {
        // A short read transaction sees the latest committed version, so a difference between two
        // calls shows that something was committed in between.
        sg->begin_read();
        const uint64_t v = sg->get_version_of_current_transaction().version;
        sg->end_read();
        return v;
    }
    std::string dump();
};

namespace dump_detail {

// Writes one value, be it a cell of a table or an element of a list, which is a cell in column 0
// of the list's subtable.
inline void element_or_cell(std::ostream& out, Table& t, size_t col, size_t row, DataType type,
                            sync::TableInfoCache& cache)
{
    // Links, link lists and subtables are left out of the null test. An unset link is recognised
    // further down by its npos target, and an empty list prints as [].
    if (type != type_Link && type != type_LinkList && type != type_Table && t.is_null(col, row)) {
        out << "null";
        return;
    }
    // Nullable Int and Bool columns are read as Optional. Dereferencing it is valid because a null
    // has already returned above.
    const bool nullable = t.is_nullable(col);
    switch (type) {
        case type_Int:
            out << (nullable ? *t.get<util::Optional<int64_t>>(col, row) : t.get_int(col, row));
            return;
        case type_Bool:
            out << (nullable ? *t.get<util::Optional<bool>>(col, row) : t.get_bool(col, row));
            return;
        case type_Float:
            // Floats are compared by their bits, so 0.0 and -0.0 give different text and no
            // rounding can hide a difference. The stream is put back to decimal for the values
            // that follow.
            out << "f" << std::hex << float_bits(t.get_float(col, row)) << std::dec;
            return;
        case type_Double:
            out << "d" << std::hex << float_bits(t.get_double(col, row)) << std::dec;
            return;
        case type_String:
            out << '"' << std::string(t.get_string(col, row)) << '"';
            return;
        case type_Binary: {
            BinaryData b = t.get_binary(col, row);
            out << "b'" << util::hex_dump(b.data(), b.size(), "", 2) << "'";
            return;
        }
        case type_Timestamp: {
            Timestamp ts = t.get_timestamp(col, row);
            // The nanoseconds are not padded: 1.5 means one second and 5 nanoseconds, and half a
            // second more than 1 prints as 1.500000000.
            out << ts.get_seconds() << "." << ts.get_nanoseconds();
            return;
        }
        case type_Link: {
            const size_t target = t.get_link(col, row);
            if (target == npos)
                out << "null";
            else
                out << sync::object_id_for_row(cache, *t.get_link_target(col), target);
            // Printing an identity may leave the stream in another base, so decimal is restored
            // before the next number.
            out << std::dec;
            return;
        }
        case type_LinkList: {
            ConstLinkViewRef links = t.get_linklist(col, row);
            TableRef target = t.get_link_target(col);
            out << "[";
            for (size_t k = 0; k < links->size(); ++k)
                out << (k ? " " : "") << sync::object_id_for_row(cache, *target, links->get_target_row_index(k));
            out << std::dec << "]";
            return;
        }
        case type_Table: {
            TableRef list = t.get_subtable(col, row);
            out << "[";
            for (size_t k = 0; k < list->size(); ++k) {
                out << (k ? " " : "");
                // Recurses with the element's own type, so list elements follow the same rules as
                // cells, nulls included.
                element_or_cell(out, *list, 0, k, list->get_column_type(0), cache);
            }
            out << "]";
            return;
        }
        default:
            out << "?";
    }
}

} // namespace dump_detail

// The class tables of a group as text: tables by name, columns by name
// with type, nullability, element and target, objects by identity with
// their values in column-name order.
inline std::string dump(Group& g)
{
    sync::TableInfoCache cache(g);
    std::map<std::string, TableRef> tables;
    for (size_t i = 0; i < g.size(); ++i) {
        std::string name(g.get_table_name(i));
        if (_impl::client_reset::is_class_table(name))
            tables[name] = g.get_table(i);
    }
    std::ostringstream out;
    for (auto& [name, t] : tables) {
        const auto& info = cache.get_table_info(*t);
        out << name;
        if (info.primary_key_index != npos)
            out << " pk " << t->get_column_name(info.primary_key_index) << ":" << int(info.primary_key_type)
                << (info.primary_key_nullable ? "?" : "");
        out << "\n";
        // Sorting by name hides the order in which columns were added, so files that reached the
        // same schema by different routes give the same text.
        std::map<std::string, size_t> cols;
        for (size_t c = 0; c < t->get_column_count(); ++c)
            cols[std::string(t->get_column_name(c))] = c;
        for (auto& [col_name, c] : cols) {
            const DataType type = t->get_column_type(c);
            out << "  " << col_name << ":" << int(type) << (t->is_nullable(c) ? "?" : "");
            if (type == type_Table) {
                ConstDescriptorRef sub = t->get_subdescriptor(c);
                // A list's nullability sits on its element column: a list of nullable values ends
                // in ?> where others end in >.
                out << "<" << int(sub->get_column_type(0)) << (sub->is_nullable(0) ? "?" : "") << ">";
            }
            if (type == type_Link || type == type_LinkList)
                out << "->" << t->get_link_target(c)->get_name();
            out << "\n";
        }
        // Rows are sorted by identity for the same reason: erasing an object moves the last row
        // into its place, which must not count as a difference.
        std::map<sync::ObjectID, size_t> rows;
        for (size_t r = 0; r < t->size(); ++r)
            rows[sync::object_id_for_row(cache, *t, r)] = r;
        out << "  " << rows.size() << " objects\n";
        for (auto& [id, r] : rows) {
            out << "  " << id << std::dec;
            for (auto& [col_name, c] : cols) {
                out << " " << col_name << "=";
                dump_detail::element_or_cell(out, *t, c, r, t->get_column_type(c), cache);
            }
            out << "\n";
        }
    }
    return out.str();
}

inline std::string SyncedFile::dump()
{
    // Uses a write transaction because the free dump takes a Group that is not const; the rollback
    // ensures that nothing is recorded. The call is qualified since this member hides the free
    // function of the same name.
    Group& g = sg->begin_write();
    std::string text = test::dump(g);
    sg->rollback();
    return text;
}

// Transfers `src` into `dst` in one commit of `dst`; returns the changeset
// that commit recorded.
inline std::string transfer(SyncedFile& src, SyncedFile& dst, util::Logger& logger)
{
    // The source is opened for writing as well but rolled back on both paths, so only dst changes.
    Group& src_group = src.sg->begin_write();
    std::string recorded;
    try {
        sync::TableInfoCache src_cache(src_group);
        recorded = dst.write([&](Group& g, sync::TableInfoCache& cache) {
            _impl::client_reset::transfer_group(src_group, src_cache, g, cache, logger);
        });
    }
    catch (...) {
        // By now dst.write has rolled back its own transaction if the transfer failed inside it;
        // this ends the one on the source before passing the exception on.
        src.sg->rollback();
        throw;
    }
    src.sg->rollback();
    return recorded;
}

} // namespace tessel::test

#endif // TESSEL_TEST_NOINST_CLIENT_RESET_SUPPORT_HPP
