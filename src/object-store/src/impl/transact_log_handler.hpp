#ifndef TESSEL_OBJECT_STORE_IMPL_TRANSACT_LOG_HANDLER_HPP
#define TESSEL_OBJECT_STORE_IMPL_TRANSACT_LOG_HANDLER_HPP

#include <binding_context.hpp>
#include <impl/collection_change_builder.hpp>

#include <tessel/group_shared.hpp>
#include <tessel/impl/transact_log.hpp>

#include <memory>
#include <stdexcept>
#include <vector>

namespace tessel {
namespace _impl {

class NotifierPackage;

// Another writer removed a table or a column, or changed its name: the object
// store cannot follow the file any further.
class UnsupportedSchemaChange : public std::logic_error {
public:
    UnsupportedSchemaChange();
};

// Reads the logs of a move only to refuse the schema changes the object store
// cannot follow. One move at a time, on the thread that moves the session.
class TransactLogValidator : public NullInstructionObserver {
public:
    bool select_table(size_t group_level_ndx, int, const size_t*) noexcept
    {
        m_current_table = group_level_ndx;
        return true;
    }
    [[noreturn]] bool erase_table(size_t, size_t);
    [[noreturn]] bool rename_table(size_t, StringData);
    [[noreturn]] bool erase_column(size_t);
    [[noreturn]] bool erase_link_column(size_t, size_t, size_t);
    [[noreturn]] bool rename_column(size_t, StringData);
    void parse_complete() noexcept {}

    size_t current_table() const noexcept
    {
        return m_current_table;
    }

private:
    size_t m_current_table = 0;
};

// One list whose entry changes a move records: the owning row's cell, kept
// current while rows, columns and tables move, and the builder (the
// consumer's) that receives the changes.
struct ListChangeInfo {
    size_t table_ndx;
    size_t row_ndx;
    size_t col_ndx;
    CollectionChangeBuilder* changes;
};

// What one advance changed in what its consumers asked to have tracked. The
// consumers set the needs and lists before the advance and read the rest
// after it; a plain record used by one thread at a time.
struct TransactionChangeInfo {
    std::vector<bool> table_modifications_needed;
    std::vector<bool> table_moves_needed;
    std::vector<ListChangeInfo> lists;
    // By current group-level table index.
    std::vector<CollectionChangeBuilder> tables;
    // Per table that got columns: the column before the advance of each
    // current column, npos for a new one.
    std::vector<std::vector<size_t>> column_indices;
    // Current index of each table by its index before the advance; empty
    // for identity.
    std::vector<size_t> table_indices;
    bool track_all = false;
    bool schema_changed = false;
};

// The column before the advance of current column `col` of table `table`;
// npos for a column the advance inserted.
size_t column_before_advance(const TransactionChangeInfo& info, size_t table, size_t col) noexcept;

// Turns the logs of a move into change information for the tables and lists
// its record asks for, and refuses the schema changes the object store cannot
// follow. One move at a time, on the thread that moves the session.
//
// A log may be damaged: given the group as it stands before the log, the
// observer refuses (returns false for) a table or column index that the group,
// as the log changes it, does not have, so that a damaged log fails the move
// with BadTransactLog rather than sizing the records by it.
class TransactLogObserver {
public:
    explicit TransactLogObserver(TransactionChangeInfo& info, Group* group = nullptr);

    // For a rollback, whose reversed log removes what the write added and
    // merges rows onto themselves.
    void set_reversing(bool reversing) noexcept
    {
        m_reversing = reversing;
    }

    void parse_complete();

    bool select_table(size_t group_level_ndx, int levels, const size_t* path);
    bool select_descriptor(int levels, const size_t*) noexcept
    {
        m_active_descriptor = levels == 0 ? m_active_table : nullptr;
        m_top_descriptor = levels == 0;
        return true;
    }
    bool select_link_list(size_t col, size_t row, size_t);

    bool insert_empty_rows(size_t row_ndx, size_t num_rows, size_t, bool);
    bool add_row_with_key(size_t row_ndx, size_t prior_num_rows, size_t, int64_t)
    {
        return insert_empty_rows(row_ndx, 1, prior_num_rows, false);
    }
    bool erase_rows(size_t row_ndx, size_t num_rows, size_t prior_num_rows, bool unordered);
    bool swap_rows(size_t row_ndx_1, size_t row_ndx_2);
    bool move_row(size_t from_ndx, size_t to_ndx);
    bool merge_rows(size_t row_ndx, size_t new_row_ndx);
    bool clear_table(size_t);
    bool optimize_table() noexcept
    {
        return true;
    }

#define TESSEL_OBSERVE_SET(name, type)                                                                          \
    bool name(size_t col, size_t row, type, Instruction variant, size_t)                                        \
    {                                                                                                            \
        return set(row, col, variant);                                                                           \
    }
    TESSEL_OBSERVE_SET(set_int, int64_t)
    TESSEL_OBSERVE_SET(set_bool, bool)
    TESSEL_OBSERVE_SET(set_float, float)
    TESSEL_OBSERVE_SET(set_double, double)
    TESSEL_OBSERVE_SET(set_string, StringData)
    TESSEL_OBSERVE_SET(set_binary, BinaryData)
    TESSEL_OBSERVE_SET(set_olddatetime, OldDateTime)
    TESSEL_OBSERVE_SET(set_timestamp, Timestamp)
    TESSEL_OBSERVE_SET(set_mixed, const Mixed&)
#undef TESSEL_OBSERVE_SET
    bool set_table(size_t col, size_t row, Instruction variant, size_t)
    {
        return set(row, col, variant);
    }
    bool set_null(size_t col, size_t row, Instruction variant, size_t)
    {
        return set(row, col, variant);
    }
    bool set_link(size_t col, size_t row, size_t, size_t, Instruction variant, size_t)
    {
        return set(row, col, variant);
    }
    bool add_int(size_t col, size_t row, int64_t)
    {
        return mark(row, col);
    }
    bool nullify_link(size_t col, size_t row, size_t)
    {
        return mark(row, col);
    }
    bool insert_substring(size_t col, size_t row, size_t, StringData)
    {
        return mark(row, col);
    }
    bool erase_substring(size_t col, size_t row, size_t, size_t)
    {
        return mark(row, col);
    }

    bool link_list_set(size_t ndx, size_t, size_t)
    {
        if (m_active_list)
            m_active_list->modify(ndx);
        return true;
    }
    bool link_list_insert(size_t ndx, size_t, size_t)
    {
        if (m_active_list)
            m_active_list->insert(ndx);
        return true;
    }
    bool link_list_move(size_t from, size_t to)
    {
        if (m_active_list)
            m_active_list->move(from, to);
        return true;
    }
    bool link_list_swap(size_t ndx_1, size_t ndx_2)
    {
        if (m_active_list) {
            m_active_list->modify(ndx_1);
            m_active_list->modify(ndx_2);
        }
        return true;
    }
    bool link_list_erase(size_t ndx, size_t)
    {
        if (m_active_list)
            m_active_list->erase(ndx);
        return true;
    }
    bool link_list_nullify(size_t ndx, size_t prior_size)
    {
        return link_list_erase(ndx, prior_size);
    }
    bool link_list_clear(size_t old_size)
    {
        if (m_active_list)
            m_active_list->clear(old_size);
        return true;
    }

    bool insert_table(size_t table_ndx, size_t, StringData);
    bool insert_column(size_t col, DataType, StringData, bool)
    {
        return insert_column(col);
    }
    bool insert_link_column(size_t col, DataType, StringData, size_t, size_t)
    {
        return insert_column(col);
    }
    bool add_search_index(size_t) noexcept
    {
        return true;
    }
    bool remove_search_index(size_t) noexcept
    {
        return true;
    }
    bool set_link_type(size_t, LinkType) noexcept
    {
        return true;
    }
    bool erase_table(size_t table_ndx, size_t);
    bool rename_table(size_t, StringData);
    bool erase_column(size_t col);
    bool erase_link_column(size_t col, size_t, size_t)
    {
        return erase_column(col);
    }
    bool rename_column(size_t, StringData);

protected:
    TransactionChangeInfo& m_info;

private:
    size_t m_current_table = 0;
    CollectionChangeBuilder* m_active_list = nullptr;
    CollectionChangeBuilder* m_active_table = nullptr;
    CollectionChangeBuilder* m_active_descriptor = nullptr;
    bool m_need_move_info = false;
    bool m_is_top_level_table = true;
    bool m_reversing = false;

    // The group before the log, and per current group-level table its index
    // there (npos for one the log inserted) and its column count (npos until
    // first asked). Without a group nothing is checked.
    Group* m_group;
    std::vector<size_t> m_table_origin;
    std::vector<size_t> m_column_count;
    std::vector<size_t> m_row_count;
    // The selected descriptor is a group-level table's own.
    bool m_top_descriptor = false;

    bool mark(size_t row, size_t col)
    {
        if (!m_is_top_level_table) {
            // A list's changes are by entry; a subtable's columns are not
            // followed.
            if (m_active_table)
                m_active_table->modify(row);
            return true;
        }
        if (!column_exists(col, false) || !row_exists(row))
            return false;
        if (m_active_table)
            m_active_table->modify(row, col);
        return true;
    }
    // Only a plain set modifies: a default or unique set comes with the
    // row's creation.
    bool set(size_t row, size_t col, Instruction variant)
    {
        if (variant == instr_Set)
            return mark(row, col);
        return !m_is_top_level_table || (column_exists(col, false) && row_exists(row));
    }
    bool insert_column(size_t col);
    bool table_exists(size_t table_ndx, bool inserting) const noexcept;
    bool column_exists(size_t col, bool inserting);
    size_t& column_count();
    // The selected group-level table's row count as the log leaves it so far;
    // null without a group or with a subtable selected. Row operands are
    // checked against it, so that no record is sized or shifted by a damaged
    // one.
    size_t* row_count();
    bool row_exists(size_t row)
    {
        size_t* count = row_count();
        return !count || row < *count;
    }
    CollectionChangeBuilder* find_list(size_t row, size_t col) noexcept;
};

// Tells the binding which of the rows it observes a move deleted or changed,
// and packages the move's notifiers for the newest version before the session
// moves. Lives for one move on the handle's thread; `observed` and the context
// must outlive it. Its destruction tells the binding that the move is over.
class BindingObserver : public TransactLogObserver {
public:
    BindingObserver(std::vector<BindingContext::ObserverState>& observed, BindingContext* context,
                    NotifierPackage& notifiers, SharedGroup& sg);
    ~BindingObserver();
    BindingObserver(const BindingObserver&) = delete;
    BindingObserver& operator=(const BindingObserver&) = delete;

    void parse_complete();
    // After a failed read: the binding is told that nothing changed.
    void report_unchanged() noexcept;

private:
    struct ListInfo {
        BindingContext::ObserverState* observer;
        CollectionChangeBuilder builder;
        size_t col;
        // Entries of a list of values when the move starts; npos for a link list.
        size_t initial_size;
    };

    TransactionChangeInfo m_own_info;
    BindingContext* m_context;
    std::vector<BindingContext::ObserverState>& m_observed;
    std::vector<void*> m_invalidated;
    // Reserved up front: the record points at the builders.
    std::vector<ListInfo> m_lists;
    uint64_t m_version_before;
    NotifierPackage& m_notifiers;
    SharedGroup& m_sg;

    void find_changed_rows();
    void find_changed_lists();
};

// Every move of a handle's transaction goes through these, so that the
// binding context and the handle's notifiers hear of it in one fixed order.
// Where a function takes the owning pointer to the session, a callback may
// close the handle and empty it while the function runs.
namespace transaction {

// To `target` (the newest by default), checking the schema only.
void advance(SharedGroup& sg, VersionID target = VersionID());
// To the package's version or the newest, telling the binding context and
// delivering the package.
void advance_with_notifiers(std::unique_ptr<SharedGroup>& sg, BindingContext* context, NotifierPackage& notifiers);
// Promotes to a write transaction on the newest version, telling and
// delivering on the way.
void begin(std::unique_ptr<SharedGroup>& sg, BindingContext* context, NotifierPackage& notifiers);
// Promotes without reading the logs; nobody is told.
void begin_without_notifications(SharedGroup& sg);
// To `target` (the newest when its version is npos), filling `info`; with
// nothing tracked the logs are not read at all.
void advance_read_tracking(SharedGroup& sg, TransactionChangeInfo& info, VersionID target = VersionID());
// Commits and goes on reading the version just written.
void commit(SharedGroup& sg);
// Rolls back and goes on reading the version the write started from.
void cancel(SharedGroup& sg, BindingContext* context);

} // namespace transaction
} // namespace _impl
} // namespace tessel

#endif // TESSEL_OBJECT_STORE_IMPL_TRANSACT_LOG_HANDLER_HPP
