// What the transaction-log writer asks of the accessors whose changes it logs:
// table, descriptor and link-list accessors implement these faces. The writer
// compares accessors by address and asks for paths only when the target
// changes. Each face is used on the thread of the accessor's transaction.
#ifndef TESSEL_IMPL_LOGGED_ACCESSORS_HPP
#define TESSEL_IMPL_LOGGED_ACCESSORS_HPP

#include <cstddef>

#include <tessel/alloc.hpp>
#include <tessel/data_type.hpp>

namespace tessel {

// A column specification; the writer keeps one only as the identity of the
// descriptor it selected last and never reads it.
class Spec;

namespace _impl {

class LoggedTable {
public:
    // Writes the table's path from the table outwards: its index in its
    // parent (the row of a subtable, the group-level index of a group-level
    // table), then for each enclosing subtable the column and then the row
    // holding it, ending with the group-level index of the outermost table.
    // Returns the position past the last entry, or null when [begin, end) is
    // too small.
    virtual size_t* fill_subtable_path(size_t* begin, size_t* end) const noexcept = 0;

    // npos for a table that is not group-level.
    virtual size_t get_index_in_group() const noexcept = 0;

    bool is_group_level() const noexcept
    {
        return get_index_in_group() != npos;
    }

    // Row count.
    virtual size_t size() const noexcept = 0;

    // Of a link or link-list column, as the table's spec records it: the
    // group-level index of the target table, and the index of the backlink
    // column in the target that pairs with this table and column.
    virtual size_t get_link_target_table_index(size_t col_ndx) const noexcept = 0;
    virtual size_t get_link_backlink_column_index(size_t col_ndx) const noexcept = 0;

protected:
    ~LoggedTable() = default;
};

class LoggedDescriptor {
public:
    // The outermost table whose (sub)specification this describes.
    virtual const LoggedTable& get_root_table() const noexcept = 0;

    // The spec accessor behind this descriptor: two descriptors with the same
    // spec accessor are the same target.
    virtual const Spec* get_spec() const noexcept = 0;

    virtual bool is_root() const noexcept = 0;

    // Writes the column path from the root descriptor down to this one into
    // the tail of [begin, end) and returns its first position (end for the
    // root), or null when the buffer is too small.
    virtual size_t* fill_column_path(size_t* begin, size_t* end) const = 0;

    // The public type of a column.
    virtual DataType get_column_type(size_t col_ndx) const noexcept = 0;

protected:
    ~LoggedDescriptor() = default;
};

class LoggedLinkView {
public:
    virtual bool is_attached() const noexcept = 0;
    virtual const LoggedTable& get_origin_table() const noexcept = 0;
    virtual size_t get_origin_column_index() const noexcept = 0;
    virtual size_t get_origin_row_index() const noexcept = 0;
    virtual const LoggedTable& get_target_table() const noexcept = 0;
    // Number of links.
    virtual size_t size() const noexcept = 0;

protected:
    ~LoggedLinkView() = default;
};

} // namespace _impl

// A link column to insert: its target table and the index its backlink column
// takes there. The table layer fills in the index it actually used before the
// insertion is logged.
struct LinkTargetInfo {
    const _impl::LoggedTable* m_target_table = nullptr;
    size_t m_backlink_col_ndx = npos;

    bool is_valid() const noexcept
    {
        return m_target_table != nullptr;
    }
};

} // namespace tessel

#endif // TESSEL_IMPL_LOGGED_ACCESSORS_HPP
