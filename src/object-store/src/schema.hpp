#ifndef TESSEL_OBJECT_STORE_SCHEMA_HPP
#define TESSEL_OBJECT_STORE_SCHEMA_HPP

#include <object_schema.hpp>
#include <schema_change.hpp>

#include <initializer_list>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace tessel {

// Every problem a schema's validation found, one line each after a fixed
// header.
class SchemaValidationException : public std::logic_error {
public:
    explicit SchemaValidationException(const std::vector<ObjectSchemaValidationException>& errors);
};

// The object types of a database, kept sorted by name in unsigned byte order
// (a prefix first). A plain value; one thread at a time. Pointers to its
// types and properties stay valid until it is changed or destroyed; only
// construction and assignment reorder it.
class Schema {
public:
    using iterator = std::vector<ObjectSchema>::iterator;
    using const_iterator = std::vector<ObjectSchema>::const_iterator;

    Schema() = default;
    Schema(std::vector<ObjectSchema> types);
    Schema(std::initializer_list<ObjectSchema> types);

    iterator begin() noexcept
    {
        return m_types.begin();
    }
    iterator end() noexcept
    {
        return m_types.end();
    }
    const_iterator begin() const noexcept
    {
        return m_types.begin();
    }
    const_iterator end() const noexcept
    {
        return m_types.end();
    }
    size_t size() const noexcept
    {
        return m_types.size();
    }
    bool empty() const noexcept
    {
        return m_types.empty();
    }

    // The type of exactly that name, or end(). Through the non-const form a
    // caller may change a type's properties but never its name.
    iterator find(std::string_view name) noexcept;
    const_iterator find(std::string_view name) const noexcept;

    // Throws SchemaValidationException listing every problem of every type.
    void validate() const;

    // The changes that turn this schema (as the file has it) into `target`,
    // in the order they are to be applied: removed columns last, highest
    // column first. Types missing from `target` are reported only with
    // `include_table_removals`.
    std::vector<SchemaChange> compare(const Schema& target, bool include_table_removals = false) const;

    // Takes each property's column from the same-named property of the
    // same-named type of `other`; anything on one side only is left alone.
    void copy_table_columns_from(const Schema& other);

    friend bool operator==(const Schema& a, const Schema& b) noexcept
    {
        return a.m_types == b.m_types;
    }
    friend bool operator!=(const Schema& a, const Schema& b) noexcept
    {
        return !(a == b);
    }

private:
    std::vector<ObjectSchema> m_types;

    void sort();
};

} // namespace tessel

#endif // TESSEL_OBJECT_STORE_SCHEMA_HPP
