// The exception by which the storage engine tells a caller that it used the
// interface wrongly. Internal inconsistencies never use it: they go through
// the fatal checks and abort. Any thread; an instance is used by one thread.
#ifndef TESSEL_EXCEPTIONS_HPP
#define TESSEL_EXCEPTIONS_HPP

#include <cstdint>
#include <exception>

#include <tessel/util/backtrace.hpp>

namespace tessel {

class LogicError : public util::ExceptionWithBacktrace<std::exception> {
public:
    // The numbers are part of the interface: other layers name kinds by number.
    enum ErrorKind : int32_t {
        string_too_big = 0,
        binary_too_big = 1,
        table_name_too_long = 2,
        column_name_too_long = 3,
        table_index_out_of_range = 4,
        row_index_out_of_range = 5,
        column_index_out_of_range = 6,
        string_position_out_of_range = 7,
        link_index_out_of_range = 8,
        bad_version_number = 9,
        illegal_data_type = 10,
        illegal_combination = 11,
        data_type_mismatch = 12,
        tables_in_different_groups = 13,
        wrong_kind_of_descriptor = 14,
        wrong_kind_of_table = 15,
        detached_accessor = 16,
        target_row_index_out_of_range = 17,
        column_has_no_search_index = 18,
        unique_constraint_violation = 19, // raised by nothing; kept for its number
        null_into_non_nullable_column = 20,
        wrong_group_state = 21,
        wrong_transactional_state = 22,
        no_history_information = 23,
        inconsistent_durability = 24,
        inconsistent_history_type = 25,
        inconsistent_history_schema_version = 26,
        table_has_no_columns = 27,
        column_does_not_exist = 28,
        index_on_subtable_of_subtable = 29,
    };

    explicit LogicError(ErrorKind kind) noexcept
        : m_kind(kind)
    {
    }

    ErrorKind kind() const noexcept { return m_kind; }

    // The fixed text of the kind; "Unknown error" for a value outside the
    // enumeration. Points at constant data that lives for the whole run.
    const char* message() const noexcept override;

    static const char* get_message_for_error(ErrorKind kind) noexcept;

private:
    ErrorKind m_kind;
};

} // namespace tessel

#endif // TESSEL_EXCEPTIONS_HPP
