/*
 * Gives access to the columns of a table's spec, and to the specs of subtable columns nested below
 * it. Reads go straight to the attached Spec, while changes are checked here, carried out by
 * static functions of Table, and then followed by renumbering the cached subdescriptors. A child
 * holds its parent by a strong reference and the parent knows the child only weakly, so the cache
 * keeps no descriptor alive. The column numbers in that cache are also what a descriptor's path
 * from the root is built from, so they must follow every insertion and removal of a column.
 */
#include <tessel/descriptor.hpp>

#include <limits>
#include <stdexcept>

#include <tessel/exceptions.hpp>
#include <tessel/util/backtrace.hpp>

namespace {
// The result of a search that found nothing.
constexpr size_t not_found = tessel::npos;
} // namespace

namespace tessel {

// An attached child owns a reference to its parent, so by the time this runs no cached child is
// still attached through this descriptor.
Descriptor::~Descriptor() noexcept = default;

// Needs a detached descriptor and an attached root table without a shared type. A null parent ends
// the walk in fill_column_path, so it marks the top of the path.
void Descriptor::attach(Table* root_table, DescriptorRef parent, Spec* spec) noexcept
{
    TESSEL_ASSERT(!is_attached());
    TESSEL_ASSERT(root_table->is_attached());
    TESSEL_ASSERT(!root_table->has_shared_type());
    m_root_table.reset(root_table);
    m_parent = std::move(parent);
    m_spec = spec;
}

void Descriptor::detach() noexcept
{
    TESSEL_ASSERT(is_attached());
    detach_subdesc_accessors();
    m_parent.reset();
    m_root_table.reset();
}

void Descriptor::detach_subdesc_accessors() noexcept
{
    for (const SubdescEntry& entry : m_subdesc_cache) {
        // The locked pointer keeps the child alive while it detaches its own children first and
        // then lets go of this parent.
        if (DescriptorRef subdesc = entry.m_subdesc.lock())
            subdesc->detach();
    }
    m_subdesc_cache.clear();
}

size_t Descriptor::get_column_count() const noexcept
{
    TESSEL_ASSERT(is_attached());
    return m_spec->get_public_column_count();
}

DataType Descriptor::get_column_type(size_t column_ndx) const noexcept
{
    TESSEL_ASSERT(is_attached());
    return m_spec->get_public_column_type(column_ndx);
}

StringData Descriptor::get_column_name(size_t column_ndx) const noexcept
{
    TESSEL_ASSERT(is_attached());
    return m_spec->get_column_name(column_ndx);
}

bool Descriptor::is_nullable(size_t column_ndx) const noexcept
{
    TESSEL_ASSERT(is_attached());
    // A link column counts as nullable whatever its attribute says; insert_column_link passes
    // false for it. A link list gets no such exception.
    return (m_spec->get_column_attr(column_ndx) & col_attr_Nullable) != 0 ||
           m_spec->get_column_type(column_ndx) == col_type_Link;
}

bool Descriptor::has_search_index(size_t column_ndx) const noexcept
{
    // An index past the public columns answers false and never reaches the spec.
    if (column_ndx >= m_spec->get_public_column_count())
        return false;
    return (m_spec->get_column_attr(column_ndx) & col_attr_Indexed) != 0;
}

// Returns null when no live child is cached for the column. Although const, it prunes expired
// entries on its way, so the cache's order is not stable.
DescriptorRef Descriptor::find_cached_subdescriptor(size_t column_ndx) const noexcept
{
    TESSEL_ASSERT(is_attached());
    for (size_t i = 0; i < m_subdesc_cache.size();) {
        DescriptorRef subdesc = m_subdesc_cache[i].m_subdesc.lock();
        if (!subdesc) {
            // The last entry fills the gap and i stays put, because the entry moved here has not
            // been looked at yet.
            m_subdesc_cache[i] = std::move(m_subdesc_cache.back());
            m_subdesc_cache.pop_back();
            continue;
        }
        if (m_subdesc_cache[i].m_column_ndx == column_ndx)
            return subdesc;
        ++i;
    }
    return nullptr;
}

DescriptorRef Descriptor::get_subdescriptor(size_t column_ndx)
{
    if (DescriptorRef subdesc = find_cached_subdescriptor(column_ndx))
        return subdesc;
    TESSEL_ASSERT(column_ndx < get_column_count());
    TESSEL_ASSERT(m_spec->get_column_type(column_ndx) == col_type_Table);
    Spec* subspec = m_spec->get_subspec(m_spec->subspec_position(column_ndx));
    auto subdesc = std::make_shared<Descriptor>();
    // Cached before attaching: push_back may throw, and then the new descriptor is dropped while
    // still detached. attach itself cannot throw.
    m_subdesc_cache.push_back({column_ndx, subdesc});
    subdesc->attach(m_root_table.get(), shared_from_this(), subspec);
    return subdesc;
}

ConstDescriptorRef Descriptor::get_subdescriptor(size_t column_ndx) const
{
    return const_cast<Descriptor*>(this)->get_subdescriptor(column_ndx);
}

void Descriptor::insert_column(size_t column_ndx, DataType type, StringData name, DescriptorRef* subdesc,
                               bool nullable)
{
    // Tested before the range, because get_column_count asserts attachment where callers here are
    // owed an exception.
    if (!is_attached())
        throw LogicError(LogicError::detached_accessor);
    if (column_ndx > get_column_count())
        throw LogicError(LogicError::column_index_out_of_range);
    switch (type) {
        case type_Int:
        case type_Bool:
        case type_String:
        case type_Binary:
        case type_Table:
        case type_Mixed:
        case type_OldDateTime:
        case type_Timestamp:
        case type_Float:
        case type_Double:
            break;
        default:
            // Links need a target; the rest are no column types.
            throw LogicError(LogicError::illegal_data_type);
    }
    LinkTargetInfo no_link;
    Table::insert_desc_column(*this, column_ndx, type, name, no_link, nullable);
    // Runs only once the insertion has succeeded, so a throw leaves the cached numbers matching
    // the unchanged columns. It must also precede get_subdescriptor, which would otherwise find
    // the child formerly at column_ndx.
    shift_cached_subdescriptors(column_ndx);
    if (subdesc && type == type_Table)
        *subdesc = get_subdescriptor(column_ndx);
}

size_t Descriptor::add_column(DataType type, StringData name, DescriptorRef* subdesc, bool nullable)
{
    if (!is_attached())
        throw LogicError(LogicError::detached_accessor);
    size_t column_ndx = get_column_count();
    insert_column(column_ndx, type, name, subdesc, nullable);
    return column_ndx;
}

void Descriptor::insert_column_link(size_t column_ndx, DataType type, StringData name, Table& target,
                                    LinkType link_type)
{
    if (!is_attached() || !target.is_attached())
        throw LogicError(LogicError::detached_accessor);
    if (column_ndx > get_column_count())
        throw LogicError(LogicError::column_index_out_of_range);
    if (type != type_Link && type != type_LinkList)
        throw LogicError(LogicError::illegal_data_type);
    if (!is_root())
        throw LogicError(LogicError::wrong_kind_of_descriptor);
    Group* origin_group = m_root_table->get_parent_group();
    Group* target_group = target.get_parent_group();
    // Two tables outside a group both yield null and would pass the comparison below as equal, so
    // null is ruled out first.
    if (!origin_group || !target_group)
        throw LogicError(LogicError::wrong_kind_of_table);
    if (origin_group != target_group)
        throw LogicError(LogicError::tables_in_different_groups);
    LinkTargetInfo link;
    link.m_target_table = &target;
    link.m_backlink_col_ndx = npos;
    Table::insert_desc_column(*this, column_ndx, type, name, link, false);
    shift_cached_subdescriptors(column_ndx);
    m_root_table->set_link_type(column_ndx, link_type);
}

void Descriptor::add_search_index(size_t column_ndx)
{
    if (!is_attached())
        throw LogicError(LogicError::detached_accessor);
    Table::add_desc_search_index(*this, column_ndx);
}

void Descriptor::remove_search_index(size_t column_ndx)
{
    if (!is_attached())
        throw LogicError(LogicError::detached_accessor);
    Table::remove_desc_search_index(*this, column_ndx);
}

void Descriptor::remove_column(size_t column_ndx)
{
    if (!is_attached())
        throw LogicError(LogicError::detached_accessor);
    if (column_ndx >= get_column_count())
        throw LogicError(LogicError::column_index_out_of_range);
    Table::erase_desc_column(*this, column_ndx);
    // Comes after the erasure, so if that throws the child stays attached and cached.
    drop_cached_subdescriptor(column_ndx);
}

// Fills the buffer from its end backwards, as the walk goes from this descriptor up to the root.
// Returns the path's first element, end itself for a root, or null when the buffer is too short.
// For a subtable in column 1 of a subtable in column 3, the path reads 3, 1.
size_t* Descriptor::fill_column_path(size_t* begin, size_t* end) const
{
    std::shared_ptr<const Descriptor> desc = shared_from_this();
    size_t* pos = end;
    while (desc->m_parent) {
        // Tested only when another level remains, so a path that exactly fills the buffer is
        // accepted.
        if (pos == begin)
            return nullptr;
        const Descriptor& parent = *desc->m_parent;
        size_t column_ndx = npos;
        for (const SubdescEntry& entry : parent.m_subdesc_cache) {
            // Each level finds its own column by identity in the parent's cache; a child missing
            // there would trip the assertion below.
            if (entry.m_subdesc.lock() == desc) {
                column_ndx = entry.m_column_ndx;
                break;
            }
        }
        TESSEL_ASSERT(column_ndx != not_found);
        *--pos = column_ndx;
        desc = desc->m_parent;
    }
    return pos;
}

size_t Descriptor::next_path_buffer_size(size_t current)
{
    constexpr size_t max = size_t(std::numeric_limits<int64_t>::max());
    // Checking against half the maximum before doubling keeps the product from overflowing.
    if (current > max / 2)
        throw util::ExceptionWithBacktrace<std::overflow_error>("Too many subdescriptor nesting levels");
    return current * 2;
}

void Descriptor::update_subtables(Table::SubtableUpdater* updater)
{
    size_t size = 8;
    std::unique_ptr<size_t[]> path(new size_t[size]);
    size_t* begin;
    // Eight levels fit the first buffer; a ninth gives null, and the path is refilled from scratch
    // in one of 16, so nothing is copied over.
    while (!(begin = fill_column_path(path.get(), path.get() + size))) {
        size = next_path_buffer_size(size);
        path.reset(new size_t[size]);
    }
    m_root_table->update_subtables(begin, path.get() + size, updater);
}

void Descriptor::shift_cached_subdescriptors(size_t column_ndx) noexcept
{
    for (SubdescEntry& entry : m_subdesc_cache) {
        // The column formerly at column_ndx moves too: inserting at 2 turns cached columns 1, 2, 4
        // into 1, 3, 5.
        if (entry.m_column_ndx >= column_ndx)
            ++entry.m_column_ndx;
    }
}

void Descriptor::drop_cached_subdescriptor(size_t column_ndx) noexcept
{
    for (auto it = m_subdesc_cache.begin(); it != m_subdesc_cache.end();) {
        // Removing column 3 from cached columns 1, 3, 4 leaves 1 alone, detaches and erases 3, and
        // renumbers 4 to 3.
        if (it->m_column_ndx > column_ndx) {
            --it->m_column_ndx;
            ++it;
        }
        else if (it->m_column_ndx == column_ndx) {
            if (DescriptorRef subdesc = it->m_subdesc.lock())
                subdesc->detach();
            it = m_subdesc_cache.erase(it);
        }
        else {
            ++it;
        }
    }
}

} // namespace tessel
