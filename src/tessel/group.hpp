// The tables of one database image: the allocator that maps the file or
// buffer, the top array of one snapshot, and the directory of group-level
// tables (a names array and a tables array, index for index).
#ifndef TESSEL_GROUP_HPP
#define TESSEL_GROUP_HPP

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <tessel/alloc_slab.hpp>
#include <tessel/array.hpp>
#include <tessel/array_string.hpp>
#include <tessel/binary_data.hpp>
#include <tessel/cascade_state.hpp>
#include <tessel/impl/array_writer.hpp>
#include <tessel/string_data.hpp>
#include <tessel/table.hpp>
#include <tessel/table_ref.hpp>
#include <tessel/util/backtrace.hpp>

namespace tessel {

namespace _impl {
class OutputStream;
class GroupFriend;
class NoCopyInputStream;
} // namespace _impl

namespace util {
class File;
} // namespace util

namespace metrics {
class Metrics;
} // namespace metrics

// A matcher refused the spec of a table it was asked about.
class DescriptorMismatch : public util::ExceptionWithBacktrace<std::exception> {
public:
    const char* message() const noexcept override
    {
        return "Table descriptor mismatch";
    }
};

class TableNameInUse : public util::ExceptionWithBacktrace<std::exception> {
public:
    const char* message() const noexcept override
    {
        return "The specified table name is already in use";
    }
};

// Other tables link to the table that was to go.
class CrossTableLinkTarget : public util::ExceptionWithBacktrace<std::exception> {
public:
    const char* message() const noexcept override
    {
        return "Table is target of cross-table link columns";
    }
};

// Free-standing (opened on a file or buffer, never shared or committed) or
// the group of a session, which attaches and detaches it for every
// transaction. Owns its allocator and the accessors of its group-level
// tables, which it creates on first access and keeps counted until it
// detaches. One thread at a time.
class Group : public Table::Parent {
public:
    enum OpenMode {
        mode_ReadOnly = 0,
        mode_ReadWrite = 1,
        // Read-write, and the file must exist already.
        mode_ReadWriteNoCreate = 2,
    };

    // The format every new file and every upgrade gets.
    static constexpr int current_file_format_version = 9;
    static constexpr size_t max_table_name_length = 63;

    using CascadeNotificationHandler = std::function<void(const CascadeState&)>;
    using SchemaChangeNotificationHandler = std::function<void()>;
    // Asked whether a table's spec is the one its caller expects.
    using DescMatcher = bool (*)(const Spec&);
    // Gives a new table its columns.
    using DescSetter = void (*)(Table&);

    struct unattached_tag {};

    // A new empty group in memory, with a top array and no tables.
    Group();
    // Opens the database file at path; see open().
    explicit Group(const std::string& path, const char* encryption_key = nullptr, OpenMode = mode_ReadOnly);
    // Opens a database image in memory; see open().
    explicit Group(BinaryData buffer, bool take_ownership = true);
    // Neither open nor attached, to be opened later (or attached by a
    // session).
    explicit Group(unattached_tag) noexcept;
    ~Group() noexcept override;
    Group(const Group&) = delete;
    Group& operator=(const Group&) = delete;

    // Free-standing groups open once. The file must be of format 6 to 9, or
    // empty; nothing stays attached when opening fails.
    void open(const std::string& path, const char* encryption_key = nullptr, OpenMode = mode_ReadOnly);
    // With take_ownership the group frees the buffer (which must come from
    // malloc) when it goes; otherwise the buffer must outlive the group.
    void open(BinaryData buffer, bool take_ownership = true);

    bool is_attached() const noexcept
    {
        return m_attached;
    }
    bool is_shared() const noexcept
    {
        return m_is_shared;
    }
    // Whether reads of the group (of a session's current transaction)
    // met damage that no call has reported yet: a read that may not throw
    // handed out a stand-in. A group that only reads forgets it once a call
    // has reported it (InvalidDatabase naming the file); one that changed
    // keeps it, and refuses to write an image.
    bool met_damage() const noexcept
    {
        return m_alloc.met_damage();
    }
    // Throws that InvalidDatabase when met_damage(), as a call that may
    // throw does.
    void report_damage_met() const
    {
        m_alloc.report_damage_met();
    }

    // --- Tables ---

    size_t size() const noexcept;
    bool is_empty() const noexcept
    {
        return size() == 0;
    }
    StringData get_table_name(size_t table_ndx) const;
    // npos when no table has the name.
    size_t find_table(StringData name) const noexcept;
    bool has_table(StringData name) const noexcept
    {
        return find_table(name) != npos;
    }

    // Throws LogicError detached_accessor on a detached group and
    // table_index_out_of_range beyond the last table.
    TableRef get_table(size_t table_ndx);
    // Null when no table has the name.
    TableRef get_table(StringData name);
    TableRef add_table(StringData name, bool require_unique_name = true);
    TableRef insert_table(size_t table_ndx, StringData name, bool require_unique_name = true);
    TableRef get_or_add_table(StringData name, bool* was_added = nullptr);
    // Refused with CrossTableLinkTarget while other tables link to it.
    void remove_table(size_t table_ndx);
    void remove_table(StringData name);
    // The table keeps its index; refused with TableNameInUse when another
    // table has the name.
    void rename_table(size_t table_ndx, StringData new_name);
    void rename_table(StringData name, StringData new_name);

    // The cached accessor of a group-level table, made on first access.
    Table* get_table_accessor(size_t table_ndx, DescMatcher matcher = nullptr);
    // Null when the name is absent or the group has no names array.
    Table* get_table_by_name(StringData name, DescMatcher matcher = nullptr);
    Table* insert_table(size_t table_ndx, StringData name, DescSetter setter, bool require_unique_name);
    Table* get_or_insert_table(StringData name, DescMatcher matcher = nullptr, DescSetter setter = nullptr,
                               bool* was_added = nullptr);

    // Told every row about to go and every link about to be nullified by a
    // cascading removal; empty when nobody listens.
    const CascadeNotificationHandler& get_cascade_notification_handler() const noexcept
    {
        return m_notify_handler;
    }
    void set_cascade_notification_handler(CascadeNotificationHandler handler) noexcept
    {
        m_notify_handler = std::move(handler);
    }
    const SchemaChangeNotificationHandler& get_schema_change_notification_handler() const noexcept
    {
        return m_schema_change_handler;
    }
    void set_schema_change_notification_handler(SchemaChangeNotificationHandler handler) noexcept
    {
        m_schema_change_handler = std::move(handler);
    }

    // --- Writing a compact image ---

    // Decides which trees go into an image.
    class TableWriter;
    class DefaultTableWriter;

    // Writes the group whole, in streaming form, into a new file, which must
    // not exist (util::File::Exists). The file is not synced.
    void write_to_path(const std::string& path, const char* encryption_key = nullptr, uint64_t version_number = 0,
                       bool write_history = true) const;
    // The same into an open, empty file.
    void write(util::File& file, const char* encryption_key, uint64_t version_number, bool write_history) const;
    // One image in streaming form: header, every node children first, the
    // top array last, padding to a page when asked for, and the footer. A
    // source whose reads met damage is refused before its top array is
    // written (TableWriter::refuse_damage_met): what the stream got by then
    // is no image.
    static void write(std::ostream& out, int file_format_version, TableWriter& writer, bool no_top_array,
                      bool pad_for_encryption, uint64_t version_number);
    // Bytes of the snapshot that hold live data.
    size_t get_used_space() const noexcept;
    // The stream buffer of a file write for that much used space.
    static size_t get_write_buffer_size(uint64_t used_space) noexcept;

    // --- File format ---

    int get_file_format_version() const noexcept
    {
        return m_file_format_version;
    }
    void set_file_format_version(int version) noexcept
    {
        m_file_format_version = version;
    }
    int get_committed_file_format_version() const noexcept
    {
        return m_alloc.get_committed_file_format_version();
    }
    // The version a session keeps a file of that version and history at.
    static int session_file_format_version(int current_version, int history_type) noexcept;
    // Brings an attached group of format 2 to 8 to the target (9) inside a
    // write transaction; the header byte follows with the next commit.
    void upgrade_file_format(int target_file_format_version);
    // Throws InvalidDatabase for a top array that no valid file has.
    static void validate_top_array(const Array& top, const SlabAlloc& alloc);
    // The image an attach of the database file at `path` found, checked
    // before the attach may change the file (SlabAlloc::ImageCheck): the top
    // array and what its slots name, never the image below, which the
    // accessors check where they read it.
    static void check_attached_image(SlabAlloc& alloc, ref_type top_ref, const std::string& path);
    // Snapshot versions stay below this: the top array keeps a version
    // tagged in a signed slot, and every commit and a compaction that bumps
    // it adds one. A file at it or past it is refused when a session opens
    // it, and a commit or compaction that would reach it is refused, so
    // that no commit writes a version the open refuses.
    static constexpr uint64_t version_limit = uint64_t(1) << 62;
    // Before a commit or an image of the transaction is written: a table
    // whose rows were removed must have no link past its last row (one its
    // backlinks did not name stays behind when the rows move), and no
    // backlink the transaction wrote may name a row past its origin's last.
    // Refuses the transaction as damaged (Allocator::refuse_damage) when
    // one does.
    void refuse_links_past_rows() const;
    // Throws InvalidDatabase naming `path` when `version` is not below the
    // limit; `what` says where it came from.
    static void refuse_version_past_limit(uint64_t version, const char* what, const std::string& path);
    // From a top array, or from none (an unattached accessor).
    static void get_version_and_history_info(const Array& top, uint64_t& version, int& history_type,
                                             int& history_schema_version) noexcept;

    // --- Sessions ---

    // Attaches a snapshot: its top array, or with top_ref 0 a new empty one
    // when asked, else none.
    void attach(ref_type top_ref, bool create_group_when_missing);
    void attach_shared(ref_type top_ref, size_t file_size, bool writable);
    void detach() noexcept;
    void create_empty_group();
    void remap_and_update_refs(ref_type top_ref, size_t file_size);
    // Moves the attached group, with every live accessor, to another
    // snapshot of the same file: the logs between the two (or the reversed
    // log back to an older one) renumber rows, columns and tables, then the
    // marked accessors rebuild from the new refs. A log that does not parse
    // throws BadTransactLog with the accessors half moved; damage of the
    // snapshot, and a snapshot other than the log left the accessors at
    // (the log is kept in the snapshot's file), InvalidDatabase naming the
    // file: the caller detaches them, and after InvalidDatabase may attach
    // the group again at the snapshot it read.
    void advance_to_snapshot(ref_type new_top_ref, size_t new_file_size, _impl::NoCopyInputStream& logs);
    // Before an advance moves any accessor: refuses (InvalidDatabase) the
    // new snapshot where a table the move would read disagrees with itself,
    // so that the group stays on its snapshot: with the same tables, those
    // an accessor faces that changed; with tables added, removed or
    // renamed, every table whose top is new.
    void refuse_tables_at_odds_with_themselves(ref_type new_top_ref) const;
    // Back to the snapshot a write began from without its log, whose changes
    // a change cut short left out of step with the accessors: the accessors
    // of the tables the write changed lose their rows, lists, subtables and
    // views' rows, and read the snapshot afresh; the rest stay as they were.
    // False, with nothing changed, when the write changed the group's tables
    // or a table's columns, which no table accessor then describes. Throws,
    // the accessors half moved, when the snapshot is damaged: the caller
    // detaches.
    bool return_to_snapshot_keeping_tables(ref_type top_ref, size_t file_size);
    void update_refs(ref_type top_ref);
    // Gives the top array the history slots and makes history_root the
    // child of slot 8.
    void prepare_history_slots(Array& history_root, int history_type, int history_schema_version);
    SlabAlloc& get_alloc() noexcept
    {
        return m_alloc;
    }
    const Array& get_top_array() const noexcept
    {
        return m_top;
    }
    ref_type get_top_ref() const noexcept
    {
        return m_top.is_attached() ? m_top.get_ref() : 0;
    }

    // --- Metrics ---

    // The session's store of measurements, or null when it keeps none.
    const std::shared_ptr<metrics::Metrics>& get_metrics() const noexcept
    {
        return m_metrics;
    }
    void set_metrics(std::shared_ptr<metrics::Metrics> metrics) noexcept
    {
        m_metrics = std::move(metrics);
    }
    // The rows of all group-level tables, as last counted (at attach and at
    // every commit, while metrics are kept).
    uint64_t get_total_objects() const noexcept
    {
        return m_total_objects;
    }
    // Counts them again when metrics are kept.
    void update_num_objects();

    // --- Table::Parent ---

    void update_child_ref(size_t child_ndx, ref_type new_ref) override;
    ref_type get_child_ref(size_t child_ndx) const noexcept override;
    std::pair<ref_type, size_t> get_parent_info(size_t child_ndx) const noexcept override;
    StringData child_table_name(size_t child_ndx) const noexcept override;
    Group* owning_group() noexcept override
    {
        return this;
    }
    void child_accessor_destroyed(Table*) noexcept override {}
    size_t* fill_subtable_path(size_t* begin, size_t*) const noexcept override
    {
        return begin;
    }
    // Group-level table accessors are deleted without a parent lock.
    std::recursive_mutex* accessor_lock() noexcept override
    {
        return nullptr;
    }

private:
    // Refuses, naming this group's file, when the copy just written at path
    // does not read as a whole image.
    void refuse_damaged_copy(const std::string& path, const char* encryption_key) const;
    // A session attaches the group for every transaction and commits it
    // through the commit writer; the in-file history hangs below the top
    // array.
    friend class GroupWriter;
    friend class SharedGroup;
    class TransactAdvancer;
    friend class _impl::GroupFriend;

    mutable SlabAlloc m_alloc;
    int m_file_format_version = 0;
    Array m_top;
    // Element i is the top ref of table i; parent m_top at slot 1.
    Array m_tables;
    // Element i is the name of table i; parent m_top at slot 0.
    ArrayString m_table_names;
    // Empty, or as long as m_tables; each non-null entry holds one count.
    std::vector<Table*> m_table_accessors;
    // The accessors made by the build of one table's accessor under way,
    // which makes those of every table its link columns reach, and pairs
    // their link and backlink columns as it goes. A refused build drops all
    // of them, so that none is left half built or paired with one that went.
    std::vector<Table*> m_accessors_in_build;
    size_t m_accessor_build_depth = 0;
    bool m_attached = false;
    bool m_is_shared = false;
    CascadeNotificationHandler m_notify_handler;
    SchemaChangeNotificationHandler m_schema_change_handler;
    std::shared_ptr<metrics::Metrics> m_metrics;
    uint64_t m_total_objects = 0;

    void init_array_parents() noexcept;
    void open_file(const std::string& path, const char* encryption_key, OpenMode mode);
    void open_buffer(BinaryData buffer, bool take_ownership);
    // check_attached_image for an attach that ran none; detaches the
    // allocator when it throws.
    void check_opened_image(ref_type top_ref, const std::string& path);
    void finish_open(ref_type top_ref, const std::string& path);
    // Throws InvalidDatabase for a header version a free-standing group does
    // not open.
    static void check_file_format_version(int version, ref_type top_ref, const std::string& path);
    void detach_table_accessors() noexcept;
    Table* create_table_accessor(size_t table_ndx);
    // Drops the accessors of a refused build, and any other accessor paired
    // with one of them.
    void drop_accessors_in_build() noexcept;
    // Whether a link column of the table has no target accessor, or a
    // backlink column no origin, while the partner table's accessor is
    // not awaiting its own refresh (marked), which makes the pair.
    bool has_unpaired_link_columns(const Table&) const noexcept;
    void create_and_insert_table(size_t table_ndx, StringData name);
    // Adds diff to every link target and backlink origin index at or above
    // limit, in every table; refreshes the accessors afterwards.
    void shift_link_target_indexes(size_t limit, int diff, size_t skip_table_ndx);
    void refresh_accessors_after_index_change(const std::vector<bool>& marked);
    void check_table_name(StringData name) const;
};

// Which trees go into an image and where they came out.
class Group::TableWriter {
public:
    struct HistoryInfo {
        ref_type ref = 0;
        int type = 0;
        int version = 0;
    };

    virtual ref_type write_names(_impl::OutputStream&) = 0;
    virtual ref_type write_tables(_impl::OutputStream&) = 0;
    virtual HistoryInfo write_history(_impl::OutputStream&) = 0;
    // Called before the first byte and again once every node is written,
    // before the top array that makes the image whole: refuses
    // (InvalidDatabase) when the reads of the source met damage, which a
    // read hands out as a valid stand-in and only marks. Without it, the
    // stand-ins would be written out as an image that reads clean.
    virtual void refuse_damage_met() {}
    virtual ~TableWriter() noexcept = default;
};

// Writes a group's own tables, and its sync history when asked to.
class Group::DefaultTableWriter : public Group::TableWriter {
public:
    DefaultTableWriter(const Group& group, bool write_history) noexcept
        : m_group(group)
        , m_write_history(write_history)
    {
    }
    ref_type write_names(_impl::OutputStream&) override;
    ref_type write_tables(_impl::OutputStream&) override;
    HistoryInfo write_history(_impl::OutputStream&) override;
    // Also refuses, at its first call, links past their targets' rows, which
    // an image would hold as clean.
    void refuse_damage_met() override;

private:
    const Group& m_group;
    bool m_write_history;
    bool m_links_checked = false;
    // What the copy reached of the group's image, where the group has not
    // changed its top (a changed one holds nodes of its own memory).
    std::optional<_impl::ArrayWriterBase::Reached> m_reached;

    void claim_reached_in(_impl::OutputStream&);
};

} // namespace tessel

#endif // TESSEL_GROUP_HPP
