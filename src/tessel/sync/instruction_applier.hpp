// Executes the instructions of one received changeset against the group of a
// write transaction. Every instruction is checked against the changeset and
// the file before it changes anything; a failed check raises
// BadChangesetError with a fixed text, so a damaged or hostile changeset
// never reaches a consistency check of the table layer. One thread, the
// caller's write transaction.
#ifndef TESSEL_SYNC_INSTRUCTION_APPLIER_HPP
#define TESSEL_SYNC_INSTRUCTION_APPLIER_HPP

#include <tessel/sync/changeset.hpp>
#include <tessel/sync/object.hpp>
#include <tessel/table_ref.hpp>

#include <memory>
#include <string>

namespace tessel {
namespace _impl {
class NoCopyInputStream;
}
class Group;
class LinkView;
using LinkViewRef = std::shared_ptr<LinkView>;
namespace util {
class Logger;
}
namespace sync {

class ChangesetEncoder;

class InstructionApplier {
public:
    InstructionApplier(Group& group, TableInfoCache& cache) noexcept;

    // Applies every instruction of the changeset in order.
    void apply(const Changeset& changeset, util::Logger* logger);

    // Applies a received changeset as it is read from `input`, for a file
    // with nothing of its own to merge it with: no instruction is kept, so a
    // large changeset costs no memory for its instructions. Appends to
    // `encoded` what ChangesetEncoder::encode_single makes of the parsed
    // changeset; `scratch` holds its instructions meanwhile (its memory is
    // kept for the next call). A damaged changeset, or one that
    // check_received_changeset refuses, raises TransformError, as parsing it
    // for a merge does; an instruction the file refuses raises what apply()
    // does. What went before either stays: the caller rolls back.
    void apply_received(_impl::NoCopyInputStream& input, ChangesetEncoder& scratch, std::string& encoded,
                        util::Logger* logger);

#define TESSEL_SYNC_INSTRUCTION_HANDLER(Kind, member) void operator()(const Instruction::Kind&);
    TESSEL_SYNC_FOR_EACH_INSTRUCTION_TYPE(TESSEL_SYNC_INSTRUCTION_HANDLER)
#undef TESSEL_SYNC_INSTRUCTION_HANDLER

    // The class table of the name, or none.
    TableRef table_for_class_name(StringData class_name) const;

private:
    Group& m_group;
    TableInfoCache& m_table_info_cache;
    LinkViewRef m_selected_link_list;
    TableRef m_selected_table;
    TableRef m_selected_array;
    TableRef m_link_target_table;
    const Changeset* m_changeset = nullptr;
    util::Logger* m_logger = nullptr;
    size_t m_selected_ndx = size_t(-1);
    InternString m_last_field;
    size_t m_last_field_col = 0;

    void begin(const Changeset&, util::Logger*) noexcept;
    void end() noexcept;
    // Runs `body` between begin() and end(), a table operation the file
    // refuses turned into the changeset's fault.
    template <class Body>
    void applying(const Changeset&, util::Logger*, Body&& body);
    StringData get_string(InternString) const;
    StringData get_string(StringBufferRange) const;
    template <class... Params>
    void log(const char* message, const Params&... params);
    size_t column_of(StringData field) const;
    // The column of a field name of the changeset in the selected table,
    // remembered from the instruction before when it named the same.
    size_t column_of(InternString field);
    size_t row_of(const Table&, ObjectID);
    // The identity facts of the selected table, looked up by its index,
    // which is found once per selection: finding it costs a type check.
    const TableInfoCache::TableInfo& selected_info();
    // Forgets what is remembered of the selected table; its columns or its
    // place in the group may have changed.
    void forget_selected_table_facts() noexcept
    {
        m_selected_ndx = size_t(-1);
        m_last_field = InternString::npos;
    }

    // The cell an instruction names, checked in this order: a table selected,
    // the column there, the row there. The texts differ by instruction.
    struct CellTexts {
        const char* no_table;
        const char* bad_column;
        const char* bad_row;
    };
    struct Cell {
        Table& table;
        size_t row;
        size_t col;
    };
    Cell cell_of(const ObjectID& object, InternString field, const CellTexts& texts);

    // The string cell a substring edit works on, checked: a table selected,
    // the row and column there, a string column that is not the primary key.
    struct StringCell {
        Table& table;
        size_t row;
        size_t col;
        StringData current;
    };
    StringCell string_cell(const ObjectID& object, InternString field);
    void set_array_value(size_t col, size_t ndx, const Instruction::Payload&);
    // The row of the selected list's target table that a link payload
    // names, npos when there is none.
    size_t link_target_row(const Instruction::Payload&);
};

} // namespace sync
} // namespace tessel

#endif // TESSEL_SYNC_INSTRUCTION_APPLIER_HPP
