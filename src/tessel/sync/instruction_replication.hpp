// The replication of a synchronised file: besides the transaction log it
// records every change of a class table as changeset instructions over
// object identities, streamed into one encoder per write transaction. The
// history derives from it and provides the object-identity state. Belongs to
// one session; used on the thread of its write transaction.
#ifndef TESSEL_SYNC_INSTRUCTION_REPLICATION_HPP
#define TESSEL_SYNC_INSTRUCTION_REPLICATION_HPP

#include <tessel/replication.hpp>
#include <tessel/sync/changeset_encoder.hpp>
#include <tessel/sync/object.hpp>
#include <tessel/table_ref.hpp>
#include <tessel/util/optional.hpp>

#include <memory>
#include <string>

namespace tessel::sync {

enum class TableBehavior {
    Class = 0,
    // A list of primitive values of an object.
    ArrayOfPrimitives = 1,
    Ignore = 2,
};

class InstructionReplication : public TrivialReplication, public ObjectIDProvider {
public:
    explicit InstructionReplication(const std::string& database_path);
    ~InstructionReplication() noexcept override;

    // Binds the session and makes the identity cache of its group; once.
    void initialize(SharedGroup& sg);
    void bind_session(SharedGroup& sg) override
    {
        initialize(sg);
    }
    // A write transaction starts from an empty encoder, selection and cache.
    void start_transaction(TransactionKind kind, version_type current_version) override;
    void reset();
    // The selection holds a table accessor: it must not outlive the
    // transaction.
    void finalize_commit() noexcept override;
    void abort_transaction() noexcept override;

    // While set, every table counts as not replicated: changes go to the
    // transaction log only. Set around applying changes from the server.
    void set_short_circuit(bool value) noexcept
    {
        m_short_circuit = value;
    }
    bool is_short_circuited() const noexcept
    {
        return m_short_circuit;
    }

    // The changeset of the current write transaction so far.
    ChangesetEncoder& get_instruction_encoder() noexcept
    {
        return m_encoder;
    }
    TableInfoCache& get_table_info_cache() noexcept
    {
        return *m_cache;
    }

    // Announcements of the object-identity functions, made before they
    // change tables: these facts cannot be learnt from the hooks after.
    void prepare_create_table(StringData name);
    void prepare_create_table(StringData name, DataType pk_type, StringData pk_field, bool nullable);
    void prepare_erase_table(StringData name);
    void prepare_create_object(const Table& table, ObjectID id);
    void prepare_create_object(const Table& table, util::None null_key);
    void prepare_create_object(const Table& table, int64_t key);
    void prepare_create_object(const Table& table, StringData key);

    // The hooks that complete what was announced.
    void insert_table(size_t table_ndx, size_t prior_num_tables, StringData name) override;
    void erase_table(size_t table_ndx, size_t prior_num_tables) override;
    void insert_column(const _impl::LoggedDescriptor&, size_t col_ndx, DataType type, StringData name,
                       const LinkTargetInfo& link, bool nullable = false) override;
    void set_int(const _impl::LoggedTable&, size_t col_ndx, size_t row_ndx, int64_t value,
                 _impl::Instruction variant = _impl::instr_Set) override;
    void set_string(const _impl::LoggedTable&, size_t col_ndx, size_t row_ndx, StringData value,
                    _impl::Instruction variant = _impl::instr_Set) override;
    void set_null(const _impl::LoggedTable&, size_t col_ndx, size_t row_ndx,
                  _impl::Instruction variant = _impl::instr_Set) override;
    void insert_empty_rows(const _impl::LoggedTable&, size_t row_ndx, size_t num_rows,
                           size_t prior_num_rows) override;
    void add_row_with_key(const _impl::LoggedTable&, size_t row_ndx, size_t prior_num_rows, size_t key_col_ndx,
                          int64_t key) override;
    void erase_rows(const _impl::LoggedTable&, size_t row_ndx, size_t num_rows, size_t prior_num_rows,
                    bool unordered) override;
    void swap_rows(const _impl::LoggedTable&, size_t row_ndx_1, size_t row_ndx_2) override;
    void move_row(const _impl::LoggedTable&, size_t from_ndx, size_t to_ndx) override;
    void clear_table(const _impl::LoggedTable&, size_t prior_num_rows) override;

    // Refused: the changeset format cannot express these.
    void rename_table(size_t table_ndx, StringData new_name) override;
    void rename_column(const _impl::LoggedDescriptor&, size_t col_ndx, StringData name) override;
    void set_olddatetime(const _impl::LoggedTable&, size_t col_ndx, size_t row_ndx, OldDateTime value,
                         _impl::Instruction variant = _impl::instr_Set) override;
    void set_table(const _impl::LoggedTable&, size_t col_ndx, size_t row_ndx,
                   _impl::Instruction variant = _impl::instr_Set) override;
    void set_mixed(const _impl::LoggedTable&, size_t col_ndx, size_t row_ndx, const Mixed& value,
                   _impl::Instruction variant = _impl::instr_Set) override;
    void link_list_set_all(const _impl::LoggedLinkView&, const size_t* targets, size_t count) override;
    void merge_rows(const _impl::LoggedTable&, size_t row_ndx, size_t new_row_ndx) override;
    void set_link_type(const _impl::LoggedTable&, size_t col_ndx, LinkType) override;

    void erase_column(const _impl::LoggedDescriptor&, size_t col_ndx) override;
    void add_int(const _impl::LoggedTable&, size_t col_ndx, size_t row_ndx, int64_t value) override;
    void set_bool(const _impl::LoggedTable&, size_t col_ndx, size_t row_ndx, bool value,
                  _impl::Instruction variant = _impl::instr_Set) override;
    void set_float(const _impl::LoggedTable&, size_t col_ndx, size_t row_ndx, float value,
                   _impl::Instruction variant = _impl::instr_Set) override;
    void set_double(const _impl::LoggedTable&, size_t col_ndx, size_t row_ndx, double value,
                    _impl::Instruction variant = _impl::instr_Set) override;
    void set_binary(const _impl::LoggedTable&, size_t col_ndx, size_t row_ndx, BinaryData value,
                    _impl::Instruction variant = _impl::instr_Set) override;
    void set_timestamp(const _impl::LoggedTable&, size_t col_ndx, size_t row_ndx, Timestamp value,
                       _impl::Instruction variant = _impl::instr_Set) override;
    void set_link(const _impl::LoggedTable&, size_t col_ndx, size_t row_ndx, size_t target_row_ndx,
                  _impl::Instruction variant = _impl::instr_Set) override;
    void insert_substring(const _impl::LoggedTable&, size_t col_ndx, size_t row_ndx, size_t pos,
                          StringData value) override;
    void erase_substring(const _impl::LoggedTable&, size_t col_ndx, size_t row_ndx, size_t pos,
                         size_t size) override;
    void add_search_index(const _impl::LoggedDescriptor&, size_t col_ndx) override;
    void remove_search_index(const _impl::LoggedDescriptor&, size_t col_ndx) override;
    void optimize_table(const _impl::LoggedTable&) override;
    void link_list_set(const _impl::LoggedLinkView&, size_t link_ndx, size_t target_row_ndx) override;
    void link_list_insert(const _impl::LoggedLinkView&, size_t link_ndx, size_t target_row_ndx) override;
    void link_list_move(const _impl::LoggedLinkView&, size_t from_link_ndx, size_t to_link_ndx) override;
    void link_list_swap(const _impl::LoggedLinkView&, size_t link_ndx_1, size_t link_ndx_2) override;
    void link_list_erase(const _impl::LoggedLinkView&, size_t link_ndx) override;
    void link_list_clear(const _impl::LoggedLinkView&) override;
    void nullify_link(const _impl::LoggedTable&, size_t col_ndx, size_t row_ndx) override;
    void link_list_nullify(const _impl::LoggedLinkView&, size_t link_ndx) override;

    TableBehavior get_table_behavior(const Table&) const;

protected:
    bool m_short_circuit = false;
    ChangesetEncoder m_encoder;
    SharedGroup* m_sg = nullptr;
    std::unique_ptr<TableInfoCache> m_cache;
    TableRef m_selected_table;
    TableBehavior m_selected_table_behavior = TableBehavior::Ignore;
    std::string m_table_being_created;
    std::string m_table_being_created_primary_key;
    std::string m_table_being_erased;
    util::Optional<ObjectID> m_object_being_created;

    // The behaviour of a table, emitting SelectTable when it becomes the
    // addressed class table.
    TableBehavior select_table(const Table&);
    void unselect_table() noexcept;
    // Selects the table; true when it is a class table, whose changes are
    // told. A list of values cannot take the change.
    bool select_class_table(const Table&);
    // A row swap or move: told as the list change on a list of values.
    void reorder_rows(const Table&, const Instruction& list_change);
    void emit_create_object(const Table& table, ObjectID id, bool has_primary_key,
                            const Instruction::Payload& payload);
    // The unique write of a pending object's key.
    void complete_key_write(ObjectID key_id);
    // A cell write: Set on an object, ArraySet on a list of values.
    // `bytes`, when given, becomes a string or binary payload after the
    // names; `link_target`, when given, a link payload to that row.
    void emit_value(const Table&, size_t col_ndx, size_t row_ndx, Instruction::Payload payload,
                    _impl::Instruction variant, const StringData* bytes = nullptr, bool is_binary = false,
                    size_t link_target_row = npos);
    // Emits SelectField for the list; false when the list is not replicated.
    void set_null_sync(const Table&, size_t col_ndx, size_t row_ndx, _impl::Instruction variant);
    bool select_link_list(const _impl::LoggedLinkView&);
    Instruction::Payload link_payload(const Table& target, size_t target_row);
};

} // namespace tessel::sync

#endif // TESSEL_SYNC_INSTRUCTION_REPLICATION_HPP
