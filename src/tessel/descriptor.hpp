// The shared, navigable view of a table's spec and of the specs of its
// subtable columns at any depth. Schema changes go through descriptors, so
// that a column can be added to every subtable of a subtable column at once.
#ifndef TESSEL_DESCRIPTOR_HPP
#define TESSEL_DESCRIPTOR_HPP

#include <memory>
#include <utility>
#include <vector>

#include <tessel/data_type.hpp>
#include <tessel/impl/logged_accessors.hpp>
#include <tessel/spec.hpp>
#include <tessel/table.hpp>
#include <tessel/table_ref.hpp>

namespace tessel {

// Always owned by a shared pointer. Every descriptor of one tree counts the
// same root table; a subdescriptor keeps its parent alive, while a parent
// only caches weak pointers to its subdescriptors. Belongs to the thread of
// its table accessor.
class Descriptor : public std::enable_shared_from_this<Descriptor>, public _impl::LoggedDescriptor {
public:
    Descriptor() noexcept = default;
    ~Descriptor() noexcept;
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    bool is_attached() const noexcept
    {
        return bool(m_root_table);
    }
    bool is_root() const noexcept override
    {
        return !m_parent;
    }
    // The public columns; backlink columns are never shown.
    size_t get_column_count() const noexcept;
    DataType get_column_type(size_t column_ndx) const noexcept override;
    StringData get_column_name(size_t column_ndx) const noexcept;
    bool is_nullable(size_t column_ndx) const noexcept;
    bool has_search_index(size_t column_ndx) const noexcept;

    // The descriptor of a subtable column's shared spec: the same object
    // while anyone holds it.
    DescriptorRef get_subdescriptor(size_t column_ndx);
    ConstDescriptorRef get_subdescriptor(size_t column_ndx) const;
    DescriptorRef get_parent() noexcept
    {
        return m_parent;
    }
    Table* get_root_table_ptr() const noexcept
    {
        return m_root_table.get();
    }

    // Refusals: detached (kind 16), index beyond the column count (6), a
    // link type or no type at all (10). A subtable column gives its new
    // subdescriptor when asked.
    void insert_column(size_t column_ndx, DataType type, StringData name, DescriptorRef* subdesc = nullptr,
                       bool nullable = false);
    size_t add_column(DataType type, StringData name, DescriptorRef* subdesc = nullptr, bool nullable = false);
    void insert_column_link(size_t column_ndx, DataType type, StringData name, Table& target,
                            LinkType link_type = link_Weak);
    void remove_column(size_t column_ndx);
    // On a column of the table or of its first-level subtables.
    void add_search_index(size_t column_ndx);
    void remove_search_index(size_t column_ndx);

    // The column path from the root descriptor down to this one, written
    // into the tail of [begin, end); returns its first element (end for a
    // root descriptor), or null when the buffer is too small.
    size_t* fill_column_path(size_t* begin, size_t* end) const override;
    // The size of the next column-path buffer to try after one of size
    // current was too small. Throws "Too many subdescriptor nesting levels"
    // when no larger buffer can be counted.
    static size_t next_path_buffer_size(size_t current);
    // Applies a change of this descriptor's spec to every stored subtable
    // that it describes.
    void update_subtables(Table::SubtableUpdater* updater);

    // --- Used by the table layer ---

    void attach(Table* root_table, DescriptorRef parent, Spec* spec) noexcept;
    void detach() noexcept;
    void detach_subdesc_accessors() noexcept;
    DescriptorRef find_cached_subdescriptor(size_t column_ndx) const noexcept;
    void shift_cached_subdescriptors(size_t column_ndx) noexcept;
    void drop_cached_subdescriptor(size_t column_ndx) noexcept;

    const _impl::LoggedTable& get_root_table() const noexcept override
    {
        return *m_root_table;
    }
    const Spec* get_spec() const noexcept override
    {
        return m_spec;
    }
    Spec* get_spec() noexcept
    {
        return m_spec;
    }

private:
    struct SubdescEntry {
        size_t m_column_ndx;
        std::weak_ptr<Descriptor> m_subdesc;
    };

    TableRef m_root_table;
    DescriptorRef m_parent;
    Spec* m_spec = nullptr;
    // Unordered; entries whose descriptor died are purged lazily.
    mutable std::vector<SubdescEntry> m_subdesc_cache;

    friend class Table;
};

} // namespace tessel

#endif // TESSEL_DESCRIPTOR_HPP
