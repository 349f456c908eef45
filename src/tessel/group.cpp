#include <tessel/group.hpp>

#include <algorithm>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>

#include <tessel/exceptions.hpp>
#include <tessel/image_check.hpp>
#include <tessel/impl/destroy_guard.hpp>
#include <tessel/impl/output_stream.hpp>
#include <tessel/replication.hpp>
#include <tessel/column.hpp>
#include <tessel/column_backlink.hpp>
#include <tessel/column_linkbase.hpp>
#include <tessel/spec.hpp>
#include <tessel/util/file.hpp>
#include <tessel/util/file_mapper.hpp>
#include <tessel/util/file_streambuf.hpp>
#include <tessel/util/to_string.hpp>

namespace tessel {

namespace {

inline bool is_link_or_backlink(ColumnType type) noexcept
{
    return type == col_type_Link || type == col_type_LinkList || type == col_type_BackLink;
}

inline int64_t tagged(uint64_t value) noexcept
{
    return int64_t(value * 2 + 1);
}

inline uint64_t untagged(int64_t value) noexcept
{
    return uint64_t(value) >> 1;
}

} // namespace

// --- Construction and opening ---

Group::Group()
    : m_top(m_alloc)
    , m_tables(m_alloc)
    , m_table_names(m_alloc, false)
{
    init_array_parents();
    m_alloc.attach_empty();
    m_file_format_version = current_file_format_version;
    try {
        attach(0, true);
    }
    catch (...) {
        detach();
        m_alloc.detach();
        throw;
    }
}

Group::Group(const std::string& path, const char* encryption_key, OpenMode mode)
    : m_top(m_alloc)
    , m_tables(m_alloc)
    , m_table_names(m_alloc, false)
{
    init_array_parents();
    open_file(path, encryption_key, mode);
}

Group::Group(BinaryData buffer, bool take_ownership)
    : m_top(m_alloc)
    , m_tables(m_alloc)
    , m_table_names(m_alloc, false)
{
    init_array_parents();
    open_buffer(buffer, take_ownership);
}

Group::Group(unattached_tag) noexcept
    : m_top(m_alloc)
    , m_tables(m_alloc)
    , m_table_names(m_alloc, false)
{
    init_array_parents();
}

Group::~Group() noexcept
{
    detach();
    m_alloc.detach();
}

void Group::init_array_parents() noexcept
{
    m_table_names.set_parent(&m_top, 0);
    m_tables.set_parent(&m_top, 1);
}

void Group::open(const std::string& path, const char* encryption_key, OpenMode mode)
{
    open_file(path, encryption_key, mode);
}

void Group::open(BinaryData buffer, bool take_ownership)
{
    open_buffer(buffer, take_ownership);
}

void Group::open_file(const std::string& path, const char* encryption_key, OpenMode mode)
{
    if (is_attached() || m_is_shared || m_alloc.is_attached())
        throw LogicError(LogicError::wrong_group_state);
    SlabAlloc::Config cfg;
    cfg.read_only = mode == mode_ReadOnly;
    cfg.no_create = mode == mode_ReadWriteNoCreate;
    cfg.encryption_key = encryption_key;
    try {
        bool checked = false;
        ref_type top_ref = m_alloc.attach_file(path, cfg, [&](ref_type top) {
            check_file_format_version(m_alloc.get_committed_file_format_version(), top, path);
            check_attached_image(m_alloc, top, path);
            checked = true;
        });
        // An attach that shared another allocator's mapping of the file ran
        // no check.
        if (!checked)
            check_opened_image(top_ref, path);
        finish_open(top_ref, path);
    }
    catch (const InvalidDatabase& e) {
        if (e.get_path().empty())
            throw InvalidDatabase(e.message(), path);
        throw;
    }
}

void Group::open_buffer(BinaryData buffer, bool take_ownership)
{
    TESSEL_ASSERT(buffer.data());
    if (is_attached() || m_is_shared || m_alloc.is_attached())
        throw LogicError(LogicError::wrong_group_state);
    ref_type top_ref = m_alloc.attach_buffer(buffer.data(), buffer.size());
    check_opened_image(top_ref, std::string());
    finish_open(top_ref, std::string());
    // Taken over only once the group stands: a buffer that did not open
    // stays the caller's.
    if (take_ownership)
        m_alloc.own_buffer();
}

void Group::check_opened_image(ref_type top_ref, const std::string& path)
{
    try {
        check_attached_image(m_alloc, top_ref, path);
    }
    catch (...) {
        m_alloc.detach();
        throw;
    }
}

void Group::finish_open(ref_type top_ref, const std::string& path)
{
    try {
        int version = m_alloc.get_committed_file_format_version();
        check_file_format_version(version, top_ref, path);
        m_file_format_version = version == 0 ? current_file_format_version : version;
        m_alloc.reset_free_space_tracking();
        attach(top_ref, true);
    }
    catch (...) {
        detach();
        m_alloc.detach();
        throw;
    }
}

void Group::check_file_format_version(int version, ref_type top_ref, const std::string& path)
{
    if (version == 0 && top_ref == 0)
        return;
    if (version < 6 || version > current_file_format_version ||
        session_file_format_version(version, Replication::hist_None) != version)
        throw InvalidDatabase("Unsupported Tessel file format version", path);
}

void Group::check_attached_image(SlabAlloc& alloc, ref_type top_ref, const std::string& path)
{
    if (top_ref == 0)
        return;
    try {
        Array top(alloc);
        top.init_from_ref(top_ref);
        validate_top_array(top, alloc);
        // Only what every later step takes on trust: the image below is read
        // where a query first needs it, so that an open costs the same
        // whatever the file's size, and damage there is met by the read.
        check_image_top(alloc, top_ref, path);
        alloc.throw_if_decryption_failed();
    }
    catch (...) {
        // What the check made of a block that did not decrypt says less than
        // that it did not.
        alloc.throw_if_decryption_failed();
        throw;
    }
}

// --- Attaching ---

void Group::attach(ref_type top_ref, bool create_group_when_missing)
{
    TESSEL_ASSERT(!m_top.is_attached());
    if (top_ref != 0) {
        m_top.init_from_ref(top_ref);
        try {
            validate_top_array(m_top, m_alloc);
            // A snapshot that met a block that did not decrypt is refused
            // here, however the walk took the zeros it read there.
            m_alloc.throw_if_decryption_failed();
        }
        catch (...) {
            m_top.detach();
            m_alloc.throw_if_decryption_failed();
            throw;
        }
        m_alloc.bound_reads_to(size_t(untagged(m_top.get(2))));
        m_table_names.init_from_parent();
        m_tables.init_from_parent();
    }
    else {
        if (create_group_when_missing)
            create_empty_group();
    }
    m_attached = true;
    update_num_objects();
}

void Group::attach_shared(ref_type top_ref, size_t file_size, bool writable)
{
    TESSEL_ASSERT_3(top_ref, <, file_size);
    TESSEL_ASSERT(!is_attached());
    // What the last transaction met is gone with its changes.
    m_alloc.forget_damage();
    m_alloc.forget_accessors_out_of_step();
    m_alloc.reset_free_space_tracking();
    m_alloc.update_reader_view(file_size);
    attach(top_ref, writable);
}

void Group::detach_table_accessors() noexcept
{
    // Taken out first: releasing one accessor may release others through
    // their link columns, which must not find a half-cleared vector.
    std::vector<Table*> accessors;
    accessors.swap(m_table_accessors);
    for (Table* table : accessors) {
        if (table)
            table->detach();
    }
    for (Table* table : accessors) {
        if (table)
            _impl::unbind_table_ref(table);
    }
}

void Group::detach() noexcept
{
    detach_table_accessors();
    m_table_names.detach();
    m_tables.detach();
    m_top.detach();
    m_attached = false;
}

void Group::create_empty_group()
{
    m_top.create(Array::type_HasRefs);
    _impl::DeepDestroyGuard top_guard(m_top);
    {
        MemRef names = Array::create(Array::type_Normal, false, Array::wtype_Multiply, 0, 0, m_alloc);
        _impl::RefDestroyGuard guard(names.get_ref(), m_alloc);
        m_top.add(int64_t(names.get_ref()));
        guard.release();
    }
    {
        MemRef tables = Array::create_empty_array(Array::type_HasRefs, false, m_alloc);
        _impl::RefDestroyGuard guard(tables.get_ref(), m_alloc);
        m_top.add(int64_t(tables.get_ref()));
        guard.release();
    }
    m_top.add(tagged(sizeof(SlabAlloc::Header)));
    top_guard.release();
    m_table_names.init_from_parent();
    m_tables.init_from_parent();
}

namespace {

// The rows of the table whose top array is at the ref, read from its nodes
// alone: counting makes no accessor and touches none, which may be half
// moved while a session advances.
size_t table_size_from_ref(ref_type top_ref, Allocator& alloc)
{
    Array top(alloc);
    top.init_from_ref(top_ref);
    Spec spec(alloc);
    spec.init(top.held_ref(0));
    ref_type columns_ref = top.held_ref(1);
    if (spec.get_column_count() == 0 || columns_ref == 0)
        return 0;
    Array columns(alloc);
    columns.init_from_ref(columns_ref);
    ColumnType type = spec.get_column_type(0);
    bool nullable = (spec.get_column_attr(0) & col_attr_Nullable) != 0 || type == col_type_Link;
    return ColumnBase::column_size_from_ref(type, columns.held_ref(0), alloc, nullable);
}

} // namespace

void Group::update_num_objects()
{
    if (!m_metrics || !m_attached || !m_tables.is_attached())
        return;
    uint64_t total = 0;
    for (size_t i = 0; i < m_tables.size(); ++i)
        total += table_size_from_ref(m_tables.held_ref(i), m_alloc);
    m_total_objects = total;
}

void Group::remap_and_update_refs(ref_type top_ref, size_t file_size)
{
    m_alloc.update_reader_view(file_size);
    update_refs(top_ref);
}

void Group::update_refs(ref_type top_ref)
{
    m_top.init_from_ref(top_ref);
    TESSEL_ASSERT_3(m_top.size(), >=, 5);
    // The top this process's commit wrote.
    m_alloc.bound_reads_to(size_t(untagged(m_top.get(2))));
    // With old baseline 0 every accessor re-reads its node.
    m_table_names.update_from_parent(0);
    m_tables.update_from_parent(0);
    for (Table* table : m_table_accessors) {
        if (table)
            table->refresh_from_parent(0);
    }
}

void Group::prepare_history_slots(Array& history_root, int history_type, int history_schema_version)
{
    TESSEL_ASSERT_3(m_file_format_version, >=, 7);
    if (m_top.size() == 10) {
        int stored_type = int(untagged(m_top.get(7)));
        if (stored_type != 0) {
            int stored_schema_version = int(untagged(m_top.get(9)));
            TESSEL_ASSERT_3(stored_type, ==, history_type);
            TESSEL_ASSERT_3(stored_schema_version, ==, history_schema_version);
        }
        m_top.set(7, tagged(uint64_t(history_type)));
        m_top.set(9, tagged(uint64_t(history_schema_version)));
    }
    else {
        // Eight or nine slots: a history type or ref without the rest.
        if (m_top.size() > 7)
            m_alloc.refuse_damage("the top array has part of the history slots");
        while (m_top.size() < 7)
            m_top.add(0);
        m_top.add(tagged(uint64_t(history_type)));
        m_top.add(0);
        m_top.add(tagged(uint64_t(history_schema_version)));
    }
    history_root.set_parent(&m_top, 8);
}

// --- File format ---

int Group::session_file_format_version(int current_version, int history_type) noexcept
{
    if (history_type == Replication::hist_None && current_version >= 6 && current_version <= 8)
        return current_version;
    return current_file_format_version;
}

void Group::validate_top_array(const Array& top, const SlabAlloc& alloc)
{
    ref_type top_ref = top.get_ref();
    size_t top_size = top.size();
    size_t file_size = alloc.get_baseline();
    bool size_ok = top_size == 3 || top_size == 5 || top_size == 7 || top_size == 9 || top_size == 10;
    // Nothing past the header is read before the array is known to lie
    // inside the file.
    bool inside = top_ref <= file_size && Array::get_byte_size_from_header(top.get_header()) <= file_size - top_ref;
    if (!size_ok || !inside || !top.has_refs()) {
        throw InvalidDatabase(util::format("Invalid top array (ref: %1, size: %2)", top_ref, top_size),
                              std::string());
    }

    ref_type names_ref = top.held_ref(0);
    ref_type tables_ref = top.held_ref(1);
    uint64_t logical_file_size = untagged(top.get(2));
    auto node_inside = [&](ref_type ref) {
        if (ref == 0 || ref % 8 != 0 || ref > logical_file_size || logical_file_size - ref < Array::header_size)
            return false;
        return Array::get_byte_size_from_header(alloc.translate(ref)) <= logical_file_size - ref;
    };
    bool ok = logical_file_size <= file_size && node_inside(names_ref) && node_inside(tables_ref);
    if (ok) {
        // Every table has a name: a directory whose two arrays disagree is
        // no directory.
        const char* names = alloc.translate(names_ref);
        const char* tables = alloc.translate(tables_ref);
        ok = Array::get_hasrefs_from_header(tables) && !Array::get_hasrefs_from_header(names) &&
             Array::get_size_from_header(names) == Array::get_size_from_header(tables);
    }
    if (!ok) {
        throw InvalidDatabase(util::format("Invalid top array (ref, [0], [1], [2]): %1, %2, %3, %4", top_ref,
                                           names_ref, tables_ref, logical_file_size),
                              std::string());
    }
}

void Group::refuse_links_past_rows() const
{
    for (Table* table : m_table_accessors) {
        if (!table || !table->is_attached())
            continue;
        if (table->m_rows_removed) {
            if (table->has_links_past_rows())
                m_alloc.refuse_damage("a link names a row past the end of its target table");
            table->m_rows_removed = false;
        }
        if (table->has_written_backlinks_past_origins())
            m_alloc.refuse_damage("a backlink names a row past the end of its origin table");
    }
}

void Group::refuse_version_past_limit(uint64_t version, const char* what, const std::string& path)
{
    if (version >= version_limit)
        throw InvalidDatabase(util::format("Damaged database: %1 %2 leaves no room for further versions", what,
                                           version),
                              path);
}

void Group::get_version_and_history_info(const Array& top, uint64_t& version, int& history_type,
                                         int& history_schema_version) noexcept
{
    version = 1;
    history_type = 0;
    history_schema_version = 0;
    if (!top.is_attached())
        return;
    size_t top_size = top.size();
    TESSEL_ASSERT_EX(top_size != 6 && top_size != 8, top_size);
    if (top_size < 7)
        return;
    version = untagged(top.get(6));
    if (version == 0)
        version = 1;
    if (top_size >= 9)
        history_type = int(untagged(top.get(7)));
    if (top_size >= 10)
        history_schema_version = int(untagged(top.get(9)));
}

void Group::upgrade_file_format(int target_file_format_version)
{
    TESSEL_ASSERT(is_attached());
    int version = m_file_format_version;
    TESSEL_ASSERT_EX(version >= 2 && version <= 8, version);
    TESSEL_ASSERT_3(target_file_format_version, ==, current_file_format_version);
    TESSEL_ASSERT_3(target_file_format_version, >, version);

    if (version <= 4) {
        for (size_t i = 0; i < size(); ++i) {
            get_table_accessor(i)->upgrade_olddatetime_columns();
            if (!is_attached())
                throw LogicError(LogicError::detached_accessor);
        }
    }
    if (version <= 5) {
        for (size_t i = 0; i < size(); ++i) {
            get_table_accessor(i)->rebuild_search_indexes(version);
            if (!is_attached())
                throw LogicError(LogicError::detached_accessor);
        }
    }
    if (version <= 6) {
        // Files of these versions never had the history schema slot: a
        // header that names one of them on a current file is damaged.
        if (m_top.size() > 9)
            m_alloc.refuse_damage("the top array has slots its file format version never had");
        // The plain 0 reads as history schema version 0.
        if (m_top.size() == 9)
            m_top.add(0);
    }
    m_file_format_version = target_file_format_version;
}

// --- Tables ---

size_t Group::size() const noexcept
{
    return m_tables.is_attached() ? m_tables.size() : 0;
}

StringData Group::get_table_name(size_t table_ndx) const
{
    if (!is_attached())
        throw LogicError(LogicError::detached_accessor);
    if (table_ndx >= size())
        throw LogicError(LogicError::table_index_out_of_range);
    return m_table_names.get(table_ndx);
}

size_t Group::find_table(StringData name) const noexcept
{
    if (!m_table_names.is_attached())
        return npos;
    return m_table_names.find_first(name);
}

TableRef Group::get_table(size_t table_ndx)
{
    if (!is_attached())
        throw LogicError(LogicError::detached_accessor);
    return TableRef(get_table_accessor(table_ndx));
}

TableRef Group::get_table(StringData name)
{
    if (!is_attached())
        throw LogicError(LogicError::detached_accessor);
    return TableRef(get_table_by_name(name));
}

TableRef Group::add_table(StringData name, bool require_unique_name)
{
    return insert_table(size(), name, require_unique_name);
}

TableRef Group::insert_table(size_t table_ndx, StringData name, bool require_unique_name)
{
    return TableRef(insert_table(table_ndx, name, nullptr, require_unique_name));
}

TableRef Group::get_or_add_table(StringData name, bool* was_added)
{
    if (!is_attached())
        throw LogicError(LogicError::detached_accessor);
    return TableRef(get_or_insert_table(name, nullptr, nullptr, was_added));
}

void Group::remove_table(StringData name)
{
    if (!is_attached())
        throw LogicError(LogicError::detached_accessor);
    size_t table_ndx = find_table(name);
    if (table_ndx == npos)
        throw LogicError(LogicError::table_index_out_of_range);
    remove_table(table_ndx);
}

void Group::rename_table(StringData name, StringData new_name)
{
    if (!is_attached())
        throw LogicError(LogicError::detached_accessor);
    size_t table_ndx = find_table(name);
    if (table_ndx == npos)
        throw LogicError(LogicError::table_index_out_of_range);
    rename_table(table_ndx, new_name);
}

Table* Group::get_table_accessor(size_t table_ndx, DescMatcher matcher)
{
    TESSEL_ASSERT(m_table_accessors.empty() || m_table_accessors.size() == m_tables.size());
    if (table_ndx >= size())
        throw LogicError(LogicError::table_index_out_of_range);
    if (m_table_accessors.empty())
        m_table_accessors.resize(m_tables.size(), nullptr);
    Table* table = m_table_accessors[table_ndx];
    if (!table)
        table = create_table_accessor(table_ndx);
    if (matcher && !matcher(*table->m_spec))
        throw DescriptorMismatch();
    return table;
}

Table* Group::create_table_accessor(size_t table_ndx)
{
    if (m_table_accessors.empty())
        m_table_accessors.resize(m_tables.size(), nullptr);
    TESSEL_ASSERT_3(table_ndx, <, m_table_accessors.size());
    ++m_accessor_build_depth;
    Table* table = nullptr;
    try {
        auto owned = std::make_unique<Table>(m_alloc);
        owned->init_from_ref(m_tables.checked_ref(table_ndx), this, table_ndx, true);
        m_accessors_in_build.reserve(m_accessors_in_build.size() + 1);
        table = owned.release();
        _impl::bind_table_ref(table);
        // While marked, the tables that its link columns reach leave the
        // connection to this accessor's own rebuild.
        table->set_mark(true);
        m_table_accessors[table_ndx] = table;
        m_accessors_in_build.push_back(table);
        table->refresh_column_accessors(0);
        table->set_mark(false);
        // Each link column pairs with a backlink column in its target: the
        // pairs of tables built together are made by whichever is built
        // last, so only the whole build shows one that found no partner.
        if (m_accessor_build_depth == 1) {
            for (Table* built : m_accessors_in_build) {
                if (has_unpaired_link_columns(*built))
                    m_alloc.refuse_damage("a link column and a backlink column do not name each other");
            }
        }
    }
    catch (...) {
        if (--m_accessor_build_depth == 0)
            drop_accessors_in_build();
        throw;
    }
    if (--m_accessor_build_depth == 0)
        m_accessors_in_build.clear();
    return table;
}

bool Group::has_unpaired_link_columns(const Table& table) const noexcept
{
    auto pending = [&](size_t col_ndx) {
        size_t ndx = table.m_spec->get_link_target_table_ndx(col_ndx);
        return ndx < m_table_accessors.size() && m_table_accessors[ndx] && m_table_accessors[ndx]->m_mark;
    };
    for (size_t col_ndx = 0; col_ndx < table.m_cols.size(); ++col_ndx) {
        ColumnBase* col = table.m_cols[col_ndx];
        if (!col)
            continue;
        // Each column's accessor is made by its type in the spec: the type
        // tells its class without a cast that searches it (a table is
        // built anew in every transaction).
        ColumnType type = table.m_spec->get_column_type(col_ndx);
        bool unpaired = false;
        if (type == col_type_Link || type == col_type_LinkList)
            unpaired = !static_cast<LinkColumnBase*>(col)->has_target_table();
        else if (type == col_type_BackLink)
            unpaired = !static_cast<BacklinkColumn*>(col)->has_origin_table();
        if (unpaired && !pending(col_ndx))
            return true;
    }
    return false;
}

void Group::drop_accessors_in_build() noexcept
{
    std::vector<Table*> dropped;
    dropped.swap(m_accessors_in_build);
    auto is_dropped = [&](const Table* table) {
        return std::find(dropped.begin(), dropped.end(), table) != dropped.end();
    };
    // Accessors built before are paired only with tables built before; one
    // paired with a dropped table all the same goes with it.
    for (bool more = true; more;) {
        more = false;
        for (Table* table : m_table_accessors) {
            if (table && !is_dropped(table) && table->is_paired_with_any(dropped)) {
                dropped.push_back(table);
                more = true;
            }
        }
    }
    for (Table*& slot : m_table_accessors) {
        if (slot && is_dropped(slot))
            slot = nullptr;
    }
    // All detached before any is released: releasing one may release
    // others through their link columns.
    for (Table* table : dropped)
        table->detach();
    for (Table* table : dropped)
        _impl::unbind_table_ref(table);
}

Table* Group::get_table_by_name(StringData name, DescMatcher matcher)
{
    size_t table_ndx = find_table(name);
    if (table_ndx == npos)
        return nullptr;
    return get_table_accessor(table_ndx, matcher);
}

Table* Group::insert_table(size_t table_ndx, StringData name, DescSetter setter, bool require_unique_name)
{
    if (require_unique_name && (!is_attached() || has_table(name)))
        throw TableNameInUse();
    if (!is_attached())
        throw LogicError(LogicError::detached_accessor);
    if (table_ndx > size())
        throw LogicError(LogicError::table_index_out_of_range);
    m_alloc.refuse_change_if_damage_met();
    create_and_insert_table(table_ndx, name);
    Table* table = get_table_accessor(table_ndx);
    if (setter)
        setter(*table);
    return table;
}

Table* Group::get_or_insert_table(StringData name, DescMatcher matcher, DescSetter setter, bool* was_added)
{
    TESSEL_ASSERT(m_table_names.is_attached());
    size_t table_ndx = find_table(name);
    bool added = table_ndx == npos;
    Table* table;
    if (!added) {
        table = get_table_accessor(table_ndx, matcher);
    }
    else {
        m_alloc.refuse_change_if_damage_met();
        table_ndx = size();
        create_and_insert_table(table_ndx, name);
        table = get_table_accessor(table_ndx);
        if (setter)
            setter(*table);
    }
    if (was_added)
        *was_added = added;
    return table;
}

void Group::check_table_name(StringData name) const
{
    if (name.size() > max_table_name_length)
        throw LogicError(LogicError::table_name_too_long);
}

void Group::create_and_insert_table(size_t table_ndx, StringData name)
{
    check_table_name(name);
    TESSEL_ASSERT(m_top.is_attached());
    TESSEL_ASSERT_3(m_tables.size(), ==, m_table_names.size());
    _impl::AccessorMoveScope moving(m_alloc);
    size_t prior_num_tables = m_tables.size();
    {
        ref_type ref = Table::create_empty_table(m_alloc);
        _impl::RefDestroyGuard guard(ref, m_alloc);
        m_tables.insert(table_ndx, int64_t(ref));
        try {
            m_table_names.insert(table_ndx, name);
        }
        catch (...) {
            m_tables.erase(table_ndx);
            throw;
        }
        guard.release();
    }
    if (!m_table_accessors.empty())
        m_table_accessors.insert(m_table_accessors.begin() + std::ptrdiff_t(table_ndx), nullptr);

    // Appending moves no index; an insertion moves every later one.
    if (table_ndx < prior_num_tables)
        shift_link_target_indexes(table_ndx, 1, table_ndx);
    else
        m_alloc.bump_storage_version();

    if (Replication* repl = m_alloc.get_replication())
        repl->insert_table(table_ndx, prior_num_tables, name);
}

void Group::shift_link_target_indexes(size_t limit, int diff, size_t skip_table_ndx)
{
    size_t num_tables = size();
    std::vector<bool> marked(num_tables, false);
    for (size_t i = 0; i < num_tables; ++i) {
        if (i == skip_table_ndx && diff > 0)
            continue;
        Table* table = m_table_accessors.empty() ? nullptr : m_table_accessors[i];
        // A table without an accessor is changed through a spec accessor
        // of its own, whose writes reach the tables array.
        Array table_top(m_alloc);
        std::unique_ptr<Spec> temp_spec;
        Spec* spec;
        if (table) {
            table->set_ndx_in_parent(i);
            spec = table->m_spec;
        }
        else {
            table_top.set_parent(&m_tables, i);
            table_top.init_from_parent();
            temp_spec = std::make_unique<Spec>(m_alloc);
            temp_spec->set_parent(&table_top, 0);
            temp_spec->init_from_parent();
            spec = temp_spec.get();
        }
        size_t num_cols = spec->get_column_count();
        for (size_t col_ndx = 0; col_ndx < num_cols; ++col_ndx) {
            if (!is_link_or_backlink(spec->get_column_type(col_ndx)))
                continue;
            size_t target_ndx = spec->get_link_target_table_ndx(col_ndx);
            if (diff < 0)
                TESSEL_ASSERT_3(target_ndx, !=, skip_table_ndx);
            if (target_ndx < limit)
                continue;
            spec->set_link_target_table_ndx(col_ndx, size_t(int64_t(target_ndx) + diff));
            marked[i] = true;
        }
    }
    refresh_accessors_after_index_change(marked);
}

void Group::refresh_accessors_after_index_change(const std::vector<bool>& marked)
{
    m_alloc.bump_storage_version();
    if (m_table_accessors.empty())
        return;
    for (size_t i = 0; i < m_table_accessors.size(); ++i) {
        if (Table* table = m_table_accessors[i]) {
            table->set_ndx_in_parent(i);
            if (marked[i])
                table->set_mark(true);
        }
    }
    for (size_t i = 0; i < m_table_accessors.size(); ++i) {
        Table* table = m_table_accessors[i];
        if (table && marked[i]) {
            table->reattach_accessor_tree();
            table->bump_version();
        }
    }
}

void Group::remove_table(size_t table_ndx)
{
    if (!is_attached())
        throw LogicError(LogicError::detached_accessor);
    if (table_ndx >= size())
        throw LogicError(LogicError::table_index_out_of_range);
    m_alloc.refuse_change_if_damage_met();
    TableRef table(get_table_accessor(table_ndx));
    if (table->has_foreign_backlinks())
        throw CrossTableLinkTarget();
    _impl::AccessorMoveScope moving(m_alloc);

    // Its links into other tables, and their backlink columns there, go
    // with its columns.
    for (size_t i = table->get_column_count(); i > 0; --i)
        table->remove_column(i - 1);

    size_t prior_num_tables = size();
    if (Replication* repl = m_alloc.get_replication())
        repl->erase_table(table_ndx, prior_num_tables);

    ref_type ref = m_tables.checked_ref(table_ndx);
    m_tables.erase(table_ndx);
    m_table_names.erase(table_ndx);
    if (!m_table_accessors.empty())
        m_table_accessors.erase(m_table_accessors.begin() + std::ptrdiff_t(table_ndx));
    table->detach();
    // The group's own count; the reference above keeps the accessor until
    // the end of this function.
    _impl::unbind_table_ref(table.get());

    if (table_ndx < size())
        shift_link_target_indexes(table_ndx + 1, -1, table_ndx);

    Array::destroy_deep(ref, m_alloc);
}

void Group::rename_table(size_t table_ndx, StringData new_name)
{
    if (!is_attached())
        throw LogicError(LogicError::detached_accessor);
    if (table_ndx >= size())
        throw LogicError(LogicError::table_index_out_of_range);
    check_table_name(new_name);
    m_alloc.refuse_change_if_damage_met();
    size_t holder = find_table(new_name);
    if (holder == table_ndx)
        return;
    if (holder != npos)
        throw TableNameInUse();
    m_table_names.set(table_ndx, new_name);
    if (Replication* repl = m_alloc.get_replication())
        repl->rename_table(table_ndx, new_name);
}

// --- Table::Parent ---

void Group::update_child_ref(size_t child_ndx, ref_type new_ref)
{
    m_tables.set(child_ndx, int64_t(new_ref));
}

ref_type Group::get_child_ref(size_t child_ndx) const noexcept
{
    return m_tables.held_ref(child_ndx);
}

std::pair<ref_type, size_t> Group::get_parent_info(size_t child_ndx) const noexcept
{
    return {m_tables.get_ref(), child_ndx};
}

StringData Group::child_table_name(size_t child_ndx) const noexcept
{
    return m_table_names.get(child_ndx);
}

// --- Writing a compact image ---

void Group::DefaultTableWriter::claim_reached_in(_impl::OutputStream& out)
{
    const SlabAlloc& alloc = m_group.m_alloc;
    if (!m_reached && m_group.m_top.is_attached() && m_group.m_top.get_ref() < alloc.get_baseline()) {
        m_reached.emplace();
        m_reached->alloc = static_cast<const Allocator*>(&alloc);
        m_reached->end = alloc.get_baseline();
        m_reached->units.assign(m_reached->end / 512 + 1, 0);
    }
    if (m_reached)
        out.set_reached(&*m_reached);
}

ref_type Group::DefaultTableWriter::write_names(_impl::OutputStream& out)
{
    claim_reached_in(out);
    const ArrayString& names = m_group.m_table_names;
    TESSEL_ASSERT(names.is_attached());
    return names.write(out, names.has_refs(), false);
}

ref_type Group::DefaultTableWriter::write_tables(_impl::OutputStream& out)
{
    claim_reached_in(out);
    const Array& tables = m_group.m_tables;
    TESSEL_ASSERT(tables.is_attached());
    return tables.write(out, tables.has_refs(), false);
}

// A node that did not decrypt was copied as zeros, a ref to no node as an
// empty one: the copy is no copy. A read met a block that did not decrypt:
// the refusal names it as such, not as damage in general.
void Group::DefaultTableWriter::refuse_damage_met()
{
    m_group.m_alloc.throw_if_decryption_failed();
    if (!m_links_checked) {
        m_group.refuse_links_past_rows();
        m_links_checked = true;
    }
    m_group.m_alloc.report_damage_met();
}

Group::TableWriter::HistoryInfo Group::DefaultTableWriter::write_history(_impl::OutputStream& out)
{
    HistoryInfo info;
    const Array& top = m_group.m_top;
    if (!top.is_attached() || top.size() <= 7)
        return info;
    if (top.size() < 10)
        m_group.m_alloc.refuse_damage("the top array has part of the history slots");
    ref_type history_ref = top.checked_ref(8);
    if (history_ref == 0)
        return info;
    uint64_t version;
    int type, schema_version;
    get_version_and_history_info(top, version, type, schema_version);
    if (type == Replication::hist_None)
        m_group.m_alloc.refuse_damage("a history without a history type");
    // The in-file history belongs to the file it was kept in; only a sync
    // history travels with a copy.
    bool is_sync = type == Replication::hist_ClientSync || type == Replication::hist_ServerSync;
    if (!is_sync || !m_write_history)
        return info;
    Array history(m_group.m_alloc);
    history.init_from_ref(history_ref);
    claim_reached_in(out);
    info.ref = history.write(out, history.has_refs(), false);
    info.type = type;
    info.version = schema_version;
    return info;
}

void Group::write(std::ostream& os, int file_format_version, TableWriter& writer, bool no_top_array,
                  bool pad_for_encryption, uint64_t version_number)
{
    _impl::OutputStream out(os);
    if (!no_top_array)
        writer.refuse_damage_met();

    SlabAlloc::Header header;
    int header_version = no_top_array ? 0 : (file_format_version == 0 ? current_file_format_version
                                                                      : file_format_version);
    SlabAlloc::init_streaming_header(&header, header_version);
    out.write_bytes(reinterpret_cast<const char*>(&header), sizeof header);

    ref_type top_ref = 0;
    uint64_t final_size;
    if (no_top_array) {
        TESSEL_ASSERT_EX(version_number <= 1, version_number);
        final_size = sizeof(SlabAlloc::Header);
    }
    else {
        ref_type names_ref = writer.write_names(out);
        ref_type tables_ref = writer.write_tables(out);

        // The top array holds positions in the output, so it lives in an
        // allocator of its own for the length of the call.
        SlabAlloc alloc;
        alloc.attach_empty();
        Array top(alloc);
        top.create(Array::type_HasRefs);
        top.add(int64_t(names_ref));
        top.add(int64_t(tables_ref));
        top.add(0);

        if (version_number != 0) {
            TableWriter::HistoryInfo history = writer.write_history(out);
            // The image has no free space: three empty free-space arrays
            // (positions, lengths, versions).
            for (int i = 0; i < 3; ++i) {
                Array free_list(alloc);
                free_list.create(Array::type_Normal);
                ref_type ref = free_list.write(out, false, false);
                free_list.destroy();
                top.add(int64_t(ref));
            }
            TESSEL_ASSERT_EX(version_number < (uint64_t(1) << 63), version_number);
            top.add(tagged(version_number));
            if (history.type != Replication::hist_None) {
                top.add(tagged(uint64_t(history.type)));
                top.add(int64_t(history.ref));
                top.add(tagged(uint64_t(history.version)));
            }
        }
        writer.refuse_damage_met();

        // The logical file size ends with the top array, whose own size
        // depends on the width that value needs: widen for an upper bound
        // first, then store the exact value, which is no wider.
        ref_type top_pos = out.get_pos();
        uint64_t num_slots = top.size();
        int64_t bound = tagged(top_pos + 8 * num_slots + 8);
        if (bound > top.get_ubound())
            top.ensure_minimum_width(bound);
        uint64_t top_byte_size = Array::get_byte_size_from_header(top.get_header());
        final_size = top_pos + top_byte_size;
        top.set(2, tagged(final_size));
        top_ref = top.write(out, false, false);
        TESSEL_ASSERT_3(out.get_pos(), ==, final_size);
    }

    if (pad_for_encryption) {
        uint64_t unpadded = final_size + sizeof(SlabAlloc::StreamingFooter);
        uint64_t padded = util::round_up_to_page_size(size_t(unpadded));
        static const char zeros[4096] = {};
        for (uint64_t left = padded - unpadded; left != 0;) {
            size_t n = size_t(std::min<uint64_t>(left, sizeof zeros));
            out.write_bytes(zeros, n);
            left -= n;
        }
    }

    SlabAlloc::StreamingFooter footer{top_ref, SlabAlloc::footer_magic_cookie};
    out.write_bytes(reinterpret_cast<const char*>(&footer), sizeof footer);
}

size_t Group::get_write_buffer_size(uint64_t used_space) noexcept
{
    uint64_t limit = used_space < (uint64_t(1) << 34) ? used_space / 256 : uint64_t(1) << 26;
    size_t size = 4096;
    while (size < limit)
        size *= 2;
    return size;
}

void Group::write(util::File& file, const char* encryption_key, uint64_t version_number, bool write_history) const
{
    TESSEL_ASSERT_3(file.get_size(), ==, 0);
    TESSEL_ASSERT(is_attached());
    file.set_encryption_key(encryption_key);

    size_t used_space = get_used_space();
    // The copy is about the size of what the original uses: its blocks are
    // taken at once, which spares the file system a reservation at each page
    // written, a good part of what the write costs the system. The file's
    // size stays what was written, so a kill leaves it as before, holding
    // the rest of the reservation past its end until it is removed (a
    // compaction's at the next one); what is left once the copy is written,
    // or refused, is given back.
    bool reserved = encryption_key == nullptr && m_top.is_attached();
    if (reserved)
        file.reserve_blocks(used_space);
    {
        // A plain file takes the bytes by write(2), which copies them out
        // of the buffer: one that stays in a core's second-level cache
        // (512 KiB on most) is copied from there, where one of megabytes
        // is read back from memory, at up to a third more of the whole
        // copy's processor time. An encrypted file maps itself for each
        // write: it keeps the larger buffer and its fewer writes.
        constexpr size_t plain_buffer_limit = 256 * 1024;
        size_t buffer_size = get_write_buffer_size(used_space);
        if (!encryption_key)
            buffer_size = std::min(buffer_size, plain_buffer_limit);
        util::File::Streambuf buffer(&file, buffer_size);
        std::ostream out(&buffer);
        out.exceptions(std::ios_base::badbit | std::ios_base::failbit);
        DefaultTableWriter writer(*this, write_history);
        try {
            // The writer refuses what the group's reads met, before the copy
            // and while it was made.
            write(out, m_file_format_version, writer, !m_top.is_attached(), encryption_key != nullptr,
                  version_number);
            // The last bytes reach the file here; a failure throws rather
            // than leaving it to the buffer's destructor.
            if (buffer.pubsync() != 0)
                throw util::File::AccessError("Writing the database image failed", file.get_path());
        }
        catch (...) {
            if (reserved) {
                try {
                    file.resize(file.get_size());
                }
                catch (...) {
                }
            }
            throw;
        }
    }
    if (reserved)
        file.resize(file.get_size());
    refuse_damaged_copy(file.get_path(), encryption_key);
}

void Group::refuse_damaged_copy(const std::string& path, const char* encryption_key) const
{
    // The writer follows refs without knowing what each column keeps: a
    // ref to a place that holds no node, or a node of another kind than its
    // column keeps (integers read as refs), was copied as if it were what
    // its parent names, into a form that reads clean. Read whole, the copy
    // shows it; read as the writer laid it out, each node once and children
    // first, without the account of what was reached that an image of
    // unknown origin needs, at about half the cost. The damage is the
    // original's: the refusal names that file.
    if (!m_top.is_attached())
        return;
    // Reading an encrypted copy starts the page reclaimer, which then stays
    // for the process's life: a process that reads no encrypted file, and
    // only wrote one, is left without that thread, as it was.
    struct ReclaimerAsItWas {
        bool was_running = util::is_page_reclaimer_running();
        ~ReclaimerAsItWas()
        {
            if (!was_running)
                util::stop_page_reclaimer();
        }
    };
    std::string fault;
    try {
        std::optional<ReclaimerAsItWas> reclaimer;
        if (encryption_key)
            reclaimer.emplace();
        // The copy keeps its original's format version, which a group
        // opened on it would refuse when an upgrade is due: the image is
        // read as it was written.
        SlabAlloc alloc;
        SlabAlloc::Config cfg;
        cfg.read_only = true;
        cfg.no_create = true;
        cfg.encryption_key = encryption_key;
        ref_type top_ref = alloc.attach_file(path, cfg);
        if (top_ref != 0)
            check_written_image(alloc, top_ref, path, encryption_key == nullptr);
    }
    catch (const InvalidDatabase& e) {
        fault = e.message();
    }
    if (!fault.empty())
        m_alloc.refuse_damage("its copy reads as damaged: " + fault);
}

void Group::write_to_path(const std::string& path, const char* encryption_key, uint64_t version_number,
                          bool write_history) const
{
    util::File file;
    file.open(path, util::File::access_ReadWrite, util::File::create_Exclusive);
    try {
        write(file, encryption_key, version_number, write_history);
    }
    catch (...) {
        // The file is ours alone: a half-written image is of no use.
        file.close();
        util::File::try_remove(path);
        throw;
    }
}

size_t Group::get_used_space() const noexcept
{
    if (!m_top.is_attached())
        return 0;
    size_t logical_file_size = size_t(untagged(m_top.get(2)));
    if (m_top.size() < 5)
        return logical_file_size;
    Array lengths(m_alloc);
    lengths.init_from_ref(m_top.held_ref(4));
    size_t free_space = 0;
    for (size_t i = 0; i < lengths.size(); ++i)
        free_space += size_t(lengths.get(i));
    return logical_file_size - free_space;
}

} // namespace tessel
