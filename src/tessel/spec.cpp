/*
 * Stores the column schema of a table as a tree of arrays under one top array and reads it back
 * through an accessor. The parts are parallel: types and attributes have one element per column,
 * names one per named column, and the subspec and enumeration key lists only entries for the
 * column types that need them, so positions there are found by counting over the preceding types.
 * Attaching runs through init or update_from_parent, which check specs in read-only memory and
 * then rebuild the cached subspec slots. Edits must change every parallel part together, or later
 * lookups land on a neighbour's entry.
 */
#include <tessel/spec.hpp>

#include <tessel/bptree.hpp>

#include <tessel/column_string_enum.hpp>
#include <tessel/impl/destroy_guard.hpp>
#include <tessel/replication.hpp>
#include <tessel/util/assert.hpp>

namespace tessel {

namespace {

// Numbers among refs are stored as 2n+1.
inline int64_t to_tagged(size_t value) noexcept
{
    // The low bit is what tells a number from a ref: 3 is stored as 7, and 0 as 1, so a stored
    // number is never 0. The arithmetic is unsigned, where overflow is defined.
    return int64_t(2 * uint64_t(value) + 1);
}

// Drops the tag by shifting, so 7 gives 3 again. An untagged 0 is the unset mark insert_column
// leaves behind, and reading it before the table has set the number stops at the assertion.
inline size_t from_tagged(int64_t tagged_value) noexcept
{
    TESSEL_ASSERT(tagged_value != 0);
    return size_t(uint64_t(tagged_value) >> 1);
}

} // namespace

// Makes a detached accessor: no memory is read until init or one of the attaching methods runs.
Spec::Spec(Allocator& alloc) noexcept
    : m_top(alloc)
    , m_types(alloc)
    , m_names(alloc, false)
    , m_attributes(alloc)
    , m_subspecs(alloc)
    , m_enum_keys(alloc)
{
    // These slot numbers are the layout of the top array and must match the order in which
    // create_empty_spec adds its parts. A part that is copied on a write reports its new ref to
    // the slot named here.
    m_types.set_parent(&m_top, 0);
    m_names.set_parent(&m_top, 1);
    m_attributes.set_parent(&m_top, 2);
    m_subspecs.set_parent(&m_top, 3);
    m_enum_keys.set_parent(&m_top, 4);
}

// Destroys the accessor only; the arrays stay with whoever holds the ref. A detached spec has
// nothing to report, as detach already told the replication.
Spec::~Spec() noexcept
{
    if (m_top.is_attached())
        forget_in_replication();
}

void Spec::forget_in_replication() noexcept
{
    // A later accessor at this address must be selected afresh.
    if (Replication* repl = get_alloc().get_replication())
        repl->on_spec_destroyed(this);
}

// Builds the smallest spec init accepts: a top array with empty types, names and attributes. The
// subspec list is left out until insert_column needs it. The caller owns the returned memory and
// must store its ref or destroy it.
MemRef Spec::create_empty_spec(Allocator& alloc)
{
    Array top(alloc);
    top.create(Array::type_HasRefs);
    // Until its release this guard frees the top and the parts already added to it, should a later
    // allocation throw.
    _impl::DeepDestroyGuard top_guard(top);
    {
        MemRef types = Array::create_empty_array(Array::type_Normal, false, alloc);
        // The part has its own guard until the top holds its ref. Releasing before the add would
        // leak the part if the add threw; from the add on, the top's deep guard covers it.
        _impl::RefDestroyGuard guard(types.get_ref(), alloc);
        top.add(int64_t(types.get_ref()));
        guard.release();
    }
    {
        ArrayString names(alloc, false);
        names.create();
        _impl::RefDestroyGuard guard(names.get_ref(), alloc);
        top.add(int64_t(names.get_ref()));
        guard.release();
    }
    {
        MemRef attrs = Array::create_empty_array(Array::type_Normal, false, alloc);
        _impl::RefDestroyGuard guard(attrs.get_ref(), alloc);
        top.add(int64_t(attrs.get_ref()));
        guard.release();
    }
    top_guard.release();
    return top.get_mem();
}

// Attaches to the top array at mem and reads every part afresh. May be called again on an attached
// accessor; cached subspec accessors are then dropped, so pointers from get_subspec do not outlive
// it.
void Spec::init(MemRef mem) noexcept
{
    m_top.init_from_mem(mem);
    // Cleared first, so that an accessor once marked malformed can attach to a sound spec later.
    m_malformed = nullptr;
    size_t top_size = m_top.size();
    // Slots 0 to 2 are required; 3 and 4 are optional, which gives the range of 3 to 5. This must
    // come before the parts are attached, since they are read through refs in those slots.
    if (TESSEL_UNLIKELY(top_size < 3 || top_size > 5 || !m_top.has_refs())) {
        attach_as_malformed("a spec's top array has no room for its parts");
        return;
    }

    m_types.init_from_parent();
    m_names.init_from_parent();
    m_attributes.init_from_parent();

    // Detached first because an earlier attachment may have had these lists. insert_column takes
    // an attached m_subspecs as the sign that the list exists.
    m_subspecs.detach();
    m_enum_keys.detach();
    if (has_subspec())
        m_subspecs.init_from_parent();
    if (top_size > 4)
        m_enum_keys.init_from_parent();
    // A spec this process changed agrees with itself; one of the file is
    // checked whole once, as every accessor below trusts its parts to agree.
    if (get_alloc().is_read_only(mem.get_ref())) {
        if (const char* what = find_malformation()) {
            attach_as_malformed(what);
            return;
        }
    }
    // Comes after the check, since the slots are laid out by counting over types that must agree
    // with the list.
    if (has_subspec())
        reset_subspec_ptrs();
    else
        m_subspec_ptrs.clear();
    update_has_strong_link_columns();
}

// Points the three required parts at a shared empty leaf while m_top stays on the real array, so
// column counts read as 0 and no lookup reaches the bad data. The reason is kept as a bare
// pointer, so it must be a string that outlives the spec, such as the literals passed here.
void Spec::attach_as_malformed(const char* what) noexcept
{
    // The spec reads as one of no columns and the transaction is marked; a
    // table's attaching refuses it with the reason.
    get_alloc().note_damage();
    m_malformed = what;
    m_types.init_from_mem(BpTreeNode::no_leaf());
    m_names.init_from_mem(BpTreeNode::no_leaf());
    m_attributes.init_from_mem(BpTreeNode::no_leaf());
    m_subspecs.detach();
    m_enum_keys.detach();
    m_subspec_ptrs.clear();
    m_has_strong_link_columns = false;
}

// Returns the first disagreement found, or null when the parts agree. Only this spec's own level
// is checked; a nested spec gets its check when get_subspec attaches it. The order matters: kinds
// first, then lengths, then contents, each step relying on those before it.
const char* Spec::find_malformation() const noexcept
{
    // Each part read as its role says, which the header must say too.
    if (!Array::fits_role(m_top.get_header(), node_role::top) ||
        !Array::fits_role(m_types.get_header(), node_role::int_leaf) ||
        !Array::fits_role(m_names.get_header(), node_role::short_strings) ||
        !Array::fits_role(m_attributes.get_header(), node_role::int_leaf) ||
        (has_subspec() && !Array::fits_role(m_subspecs.get_header(), node_role::refs_list)) ||
        (m_top.size() > 4 && !Array::fits_role(m_enum_keys.get_header(), node_role::refs_list)))
        return "a spec's part of another kind than its role";
    if (m_types.has_refs() || m_attributes.has_refs() || m_attributes.size() != m_types.size())
        return "a spec's types and attributes differ";
    size_t column_count = m_types.size();
    size_t public_count = 0, entries = 0, enums = 0;
    for (size_t i = 0; i < column_count; ++i) {
        int64_t type = m_types.get(i);
        if (type < col_type_Int || type > col_type_BackLink || type == col_type_Reserved4)
            return "a column's type is none this code knows";
        if (m_attributes.get(i) & ~int64_t(col_attr_Indexed | col_attr_StrongLinks | col_attr_Nullable))
            return "a column's attributes are none this code knows";
        if (type != col_type_BackLink) {
            // While only named columns have been seen, public_count equals i. For the types
            // integer, backlink, string it is still 1 at i = 2, so the spec is refused. Names and
            // backlink lookups depend on backlinks coming last.
            if (public_count != i)
                return "a named column follows a backlink column";
            ++public_count;
        }
        entries += get_subspec_entries_for_col_type(ColumnType(type));
        enums += type == col_type_StringEnum;
    }
    if (m_names.size() != public_count)
        return "a spec's names and types differ in number";
    // An absent list counts as empty. Equal numbers here also keep q within the list in the second
    // pass below.
    if ((has_subspec() ? m_subspecs.size() : 0) != entries || (entries != 0 && !m_subspecs.has_refs()))
        return "a spec's entries differ from its columns' in number";
    if ((m_top.size() > 4 ? m_enum_keys.size() : 0) != enums)
        return "a spec's enumeration keys differ from its columns' in number";
    // A subtable column's entry is the ref of its subtables' spec; the
    // other entries are numbers, tagged to tell them from refs.
    size_t q = 0;
    for (size_t i = 0; i < column_count; ++i) {
        ColumnType type = ColumnType(m_types.get(i));
        for (size_t k = get_subspec_entries_for_col_type(type); k > 0; --k, ++q) {
            int64_t v = m_subspecs.get(q);
            bool tagged = (v & 1) != 0;
            // A subtable entry must be an even, non-zero ref; each other entry must be odd. The 0
            // that insert_column writes as a placeholder therefore fails, so links must have their
            // numbers set before the spec is read back from read-only memory.
            if (type == col_type_Table ? tagged || v == 0 : !tagged)
                return "a spec's entry is not the ref or number its column needs";
        }
    }
    return nullptr;
}

// An unchanged ref is taken as unchanged content and leaves the cached subspec accessors alone;
// false tells the caller that nothing was done.
bool Spec::reattach_from_parent(ref_type ref) noexcept
{
    if (m_top.is_attached() && m_top.get_ref() == ref)
        return false;
    init(ref);
    return true;
}

// Follows the spec to its new place after a commit or a change of its parent, re-reading only what
// moved. Returns false when the top array stayed put, and then leaves the parts untouched.
bool Spec::update_from_parent(size_t old_baseline) noexcept
{
    if (!m_top.update_from_parent(old_baseline))
        return false;
    size_t top_size = m_top.size();
    // A malformed spec's parts sit on the empty leaf and not under the top, so they cannot follow
    // it step by step. A full init attaches them again and renews the mark if it is still due.
    if (m_malformed || top_size < 3 || top_size > 5 || !m_top.has_refs()) {
        init(m_top.get_mem());
        return true;
    }
    m_types.update_from_parent(old_baseline);
    m_names.update_from_parent(old_baseline);
    m_attributes.update_from_parent(old_baseline);
    bool subspecs_moved = false;
    if (has_subspec()) {
        // The list may have appeared since the last attachment, with the first column that needed
        // it; it is then attached new and its slots are built below.
        if (!m_subspecs.is_attached()) {
            m_subspecs.init_from_parent();
            subspecs_moved = true;
        }
        else {
            subspecs_moved = m_subspecs.update_from_parent(old_baseline);
        }
    }
    else {
        m_subspecs.detach();
        m_subspec_ptrs.clear();
    }
    if (top_size > 4) {
        if (m_enum_keys.is_attached())
            m_enum_keys.update_from_parent(old_baseline);
        else
            m_enum_keys.init_from_parent();
    }
    else {
        m_enum_keys.detach();
    }
    if (get_alloc().is_read_only(m_top.get_ref())) {
        if (const char* what = find_malformation()) {
            attach_as_malformed(what);
            return true;
        }
    }
    // Dropping the slots destroys the nested accessors, so pointers from get_subspec must be
    // fetched again after a true result. If the list did not move, they are kept.
    if (subspecs_moved)
        reset_subspec_ptrs();
    update_has_strong_link_columns();
    return true;
}

// The replication is told while the top is still attached, and the destructor then skips it.
// Clearing the slots destroys the nested specs, which report themselves in the same way.
void Spec::detach() noexcept
{
    if (m_top.is_attached())
        forget_in_replication();
    m_subspec_ptrs.clear();
    m_top.detach();
}

// Makes one empty slot per entry of the subspec list, including the entries that are plain
// numbers, so both share one index. Only slots of subtable columns are flagged; their accessors
// are made on demand by get_subspec.
void Spec::reset_subspec_ptrs()
{
    m_subspec_ptrs.clear();
    size_t n = m_subspecs.size();
    m_subspec_ptrs.resize(n);
    size_t num_cols = get_column_count();
    for (size_t i = 0; i < num_cols; ++i) {
        if (get_column_type(i) == col_type_Table) {
            size_t subspec_ndx = subspec_position(i);
            // A subtable column without its subspec in the file: its
            // subtables read as empty, and the transaction is marked.
            if (subspec_ndx >= n) {
                get_alloc().note_damage();
                continue;
            }
            m_subspec_ptrs[subspec_ndx].m_is_spec_ptr = true;
        }
    }
}

// Must follow each insertion into or erasure from the slots: a nested spec left with its old index
// would write its next ref over a neighbour's entry.
void Spec::adj_subspec_ptrs() noexcept
{
    for (size_t i = 0; i < m_subspec_ptrs.size(); ++i) {
        if (Spec* sub = m_subspec_ptrs[i].m_subspec.get())
            sub->set_ndx_in_parent(i);
    }
}

// Scans all attributes again instead of adjusting the flag, because erasing a column or changing
// an attribute may remove the last strong link.
void Spec::update_has_strong_link_columns() noexcept
{
    size_t n = m_attributes.size();
    for (size_t i = 0; i < n; ++i) {
        if ((m_attributes.get(i) & col_attr_StrongLinks) != 0) {
            m_has_strong_link_columns = true;
            return;
        }
    }
    m_has_strong_link_columns = false;
}

size_t Spec::get_subspec_entries_for_col_type(ColumnType type) const noexcept
{
    // Entries per type, indexed by the code minus 5.
    static constexpr size_t entries[] = {1, 0, 0, 0, 0, 0, 0, 1, 1, 2};
    // A type past the table comes only from a damaged file: it owns no
    // entries, and the accessor made for its column refuses it.
    if (type < col_type_Table || size_t(type - col_type_Table) >= sizeof entries / sizeof entries[0])
        return 0;
    return entries[type - col_type_Table];
}

// Inserts the column into each parallel part. A named column must go in before the backlink
// columns, as its index is also used for the names. The type goes in before the entries, which is
// harmless to subspec_position, since that counts only columns ahead of column_ndx.
void Spec::insert_column(size_t column_ndx, ColumnType type, StringData name, int attr)
{
    TESSEL_ASSERT(column_ndx <= m_types.size());

    if (type != col_type_BackLink)
        m_names.insert(column_ndx, name);
    m_types.insert(column_ndx, type);
    m_attributes.insert(column_ndx, attr);

    size_t num_entries = get_subspec_entries_for_col_type(type);
    if (num_entries != 0) {
        TESSEL_ASSERT_EX(m_subspecs.is_attached() == has_subspec(), m_subspecs.is_attached(), has_subspec());
        // The first column that owns entries creates the list. With three slots the top grows by
        // one; with more, slot 3 already exists and is filled in place, so the slot after it does
        // not shift.
        if (!m_subspecs.is_attached()) {
            MemRef mem = Array::create_empty_array(Array::type_HasRefs, false, get_alloc());
            _impl::RefDestroyGuard guard(mem.get_ref(), get_alloc());
            if (m_top.size() == 3)
                m_top.add(int64_t(mem.get_ref()));
            else
                m_top.set(3, int64_t(mem.get_ref()));
            guard.release();
            m_subspecs.init_from_parent();
        }

        size_t subspec_ndx = subspec_position(column_ndx);
        switch (type) {
            case col_type_Table: {
                MemRef mem = create_empty_spec(get_alloc());
                _impl::RefDestroyGuard guard(mem.get_ref(), get_alloc());
                m_subspecs.insert(subspec_ndx, int64_t(mem.get_ref()));
                guard.release();
                SubspecPtr ptr;
                ptr.m_is_spec_ptr = true;
                m_subspec_ptrs.insert(m_subspec_ptrs.begin() + std::ptrdiff_t(subspec_ndx), std::move(ptr));
                break;
            }
            case col_type_Link:
            case col_type_LinkList:
                // The target's index is set by the table right after.
                m_subspecs.insert(subspec_ndx, 0);
                m_subspec_ptrs.insert(m_subspec_ptrs.begin() + std::ptrdiff_t(subspec_ndx), SubspecPtr());
                break;
            case col_type_BackLink:
                // A tagged 0 as origin table, an unset origin column; the
                // table sets both right after.
                m_subspecs.insert(subspec_ndx, 0);
                m_subspecs.insert(subspec_ndx, 1);
                m_subspec_ptrs.insert(m_subspec_ptrs.begin() + std::ptrdiff_t(subspec_ndx), SubspecPtr());
                m_subspec_ptrs.insert(m_subspec_ptrs.begin() + std::ptrdiff_t(subspec_ndx), SubspecPtr());
                break;
            default:
                TESSEL_UNREACHABLE();
        }
        adj_subspec_ptrs();
    }
    update_has_strong_link_columns();
}

// Removes the column from each part. Positions are worked out before the type is erased, as they
// depend on the types still being in place.
void Spec::erase_column(size_t column_ndx)
{
    TESSEL_ASSERT(column_ndx < m_types.size());
    ColumnType type = get_column_type(column_ndx);

    if (type == col_type_Table) {
        size_t subspec_ndx = subspec_position(column_ndx);
        // A subtable column owns its nested spec, so the whole tree is freed before the ref is
        // dropped. The cached accessor goes with its slot and frees no arrays itself.
        Array::destroy_deep(m_subspecs.held_ref(subspec_ndx), get_alloc());
        m_subspecs.erase(subspec_ndx);
        m_subspec_ptrs.erase(m_subspec_ptrs.begin() + std::ptrdiff_t(subspec_ndx));
        adj_subspec_ptrs();
    }
    else if (type == col_type_Link || type == col_type_LinkList) {
        size_t subspec_ndx = subspec_position(column_ndx);
        m_subspecs.erase(subspec_ndx);
        m_subspec_ptrs.erase(m_subspec_ptrs.begin() + std::ptrdiff_t(subspec_ndx));
        adj_subspec_ptrs();
    }
    else if (type == col_type_BackLink) {
        size_t subspec_ndx = subspec_position(column_ndx);
        // Origin table and origin column are two adjacent entries and must leave together, or each
        // later backlink pair would be read shifted by one.
        m_subspecs.erase(subspec_ndx, subspec_ndx + 2);
        m_subspec_ptrs.erase(m_subspec_ptrs.begin() + std::ptrdiff_t(subspec_ndx),
                             m_subspec_ptrs.begin() + std::ptrdiff_t(subspec_ndx + 2));
        adj_subspec_ptrs();
    }
    else if (type == col_type_StringEnum) {
        size_t keys_ndx = get_enumkeys_ndx(column_ndx);
        // The key list belongs to this column alone in the spec, so it is freed with it; the
        // entries of later enumerated columns move down by one.
        Array::destroy_deep(m_enum_keys.held_ref(keys_ndx), get_alloc());
        m_enum_keys.erase(keys_ndx);
    }

    TESSEL_ASSERT((column_ndx >= m_names.size()) == (type == col_type_BackLink));
    if (type != col_type_BackLink)
        m_names.erase(column_ndx);
    m_types.erase(column_ndx);
    m_attributes.erase(column_ndx);
    update_has_strong_link_columns();
}

ColumnType Spec::get_column_type(size_t column_ndx) const noexcept
{
    TESSEL_ASSERT(column_ndx < get_column_count());
    return ColumnType(m_types.get(column_ndx));
}

// The enumerated form is only a way of storing strings, so callers see it as a string column. The
// other codes are passed through by a cast.
DataType Spec::get_public_column_type(size_t column_ndx) const noexcept
{
    TESSEL_ASSERT(column_ndx < get_column_count());
    ColumnType type = get_column_type(column_ndx);
    if (type == col_type_StringEnum)
        return type_String;
    return DataType(type);
}

// Valid for named columns only; backlink columns have no entry in the names.
StringData Spec::get_column_name(size_t column_ndx) const noexcept
{
    return m_names.get(column_ndx);
}

// The position among the names is the column index itself, because the named columns come first.
size_t Spec::get_column_index(StringData name) const noexcept
{
    return m_names.find_first(name);
}

int Spec::get_column_attr(size_t column_ndx) const noexcept
{
    TESSEL_ASSERT(column_ndx < get_column_count());
    return int(m_attributes.get(column_ndx));
}

void Spec::set_column_attr(size_t column_ndx, int attr)
{
    TESSEL_ASSERT(column_ndx < get_column_count());
    m_attributes.set(column_ndx, attr);
    update_has_strong_link_columns();
}

// Adds up the entries owned by the columns before column_ndx. For integer, subtable, link,
// backlink, the backlink's position is 0 + 1 + 1 = 2 and its pair fills entries 2 and 3. The
// column count itself is allowed and gives the total.
size_t Spec::subspec_position(size_t column_ndx) const noexcept
{
    TESSEL_ASSERT(column_ndx <= get_column_count());
    size_t subspec_ndx = 0;
    for (size_t i = 0; i < column_ndx; ++i)
        subspec_ndx += get_subspec_entries_for_col_type(ColumnType(m_types.get(i)));
    return subspec_ndx;
}

// Takes a position in the subspec list, not a column index, and makes the accessor on first use.
// It stays owned by this spec and lives until its slot is erased or the slots are rebuilt;
// inserting other columns only moves the owning pointer, not the spec.
Spec* Spec::get_subspec(size_t subspec_ndx)
{
    TESSEL_ASSERT(subspec_ndx < m_subspec_ptrs.size());
    TESSEL_ASSERT(m_subspec_ptrs[subspec_ndx].m_is_spec_ptr);
    std::unique_ptr<Spec>& sub = m_subspec_ptrs[subspec_ndx].m_subspec;
    if (!sub) {
        auto spec = std::make_unique<Spec>(get_alloc());
        // The parent is set first so that the nested spec can report a new ref to its slot from
        // the start.
        spec->set_parent(&m_subspecs, subspec_ndx);
        spec->init(m_subspecs.checked_ref(subspec_ndx));
        sub = std::move(spec);
    }
    return sub.get();
}

ref_type Spec::get_subspec_ref(size_t subspec_ndx) const noexcept
{
    TESSEL_ASSERT(subspec_ndx < get_subspec_count());
    return m_subspecs.held_ref(subspec_ndx);
}

// For a backlink column the first entry is the origin table, so the same lookup gives the table at
// the other end of the link.
size_t Spec::get_link_target_table_ndx(size_t column_ndx) const noexcept
{
    TESSEL_ASSERT(column_ndx < get_column_count());
    TESSEL_ASSERT(get_column_type(column_ndx) == col_type_Link || get_column_type(column_ndx) == col_type_LinkList ||
                  get_column_type(column_ndx) == col_type_BackLink);
    return from_tagged(m_subspecs.get(subspec_position(column_ndx)));
}

void Spec::set_link_target_table_ndx(size_t column_ndx, size_t table_ndx)
{
    TESSEL_ASSERT(column_ndx < get_column_count());
    TESSEL_ASSERT(get_column_type(column_ndx) == col_type_Link || get_column_type(column_ndx) == col_type_LinkList ||
                  get_column_type(column_ndx) == col_type_BackLink);
    m_subspecs.set(subspec_position(column_ndx), to_tagged(table_ndx));
}

// The origin column is the second entry of the backlink's pair, hence the + 1.
size_t Spec::get_backlink_origin_column(size_t backlink_col_ndx) const noexcept
{
    TESSEL_ASSERT(backlink_col_ndx < get_column_count());
    TESSEL_ASSERT(get_column_type(backlink_col_ndx) == col_type_BackLink);
    return from_tagged(m_subspecs.get(subspec_position(backlink_col_ndx) + 1));
}

void Spec::set_backlink_origin_column(size_t backlink_col_ndx, size_t origin_col_ndx)
{
    TESSEL_ASSERT(backlink_col_ndx < get_column_count());
    TESSEL_ASSERT(get_column_type(backlink_col_ndx) == col_type_BackLink);
    m_subspecs.set(subspec_position(backlink_col_ndx) + 1, to_tagged(origin_col_ndx));
}

size_t Spec::find_backlink_column(size_t origin_table_ndx, size_t origin_col_ndx) const noexcept
{
    // Backlink columns come last and own two entries each; no other column
    // owns entries after them.
    size_t public_count = get_public_column_count();
    int64_t table_value = to_tagged(origin_table_ndx);
    int64_t column_value = to_tagged(origin_col_ndx);
    size_t n = get_subspec_count();
    size_t pairs = 0;
    // Starts at the first backlink's entry and steps by pairs. With two named columns owning one
    // entry each, q starts at 2; a match at q = 4 is pair 1, so column 3.
    for (size_t q = subspec_position(public_count); q < n; q += 2, ++pairs) {
        if (m_subspecs.get(q) == table_value && m_subspecs.get(q + 1) == column_value)
            return public_count + pairs;
    }
    // Only a damaged file pairs a link column with no backlink column; the
    // accessors' attaching refuses it.
    return npos;
}

size_t get_enumkeys_ndx(const Spec& spec, size_t column_ndx) noexcept
{
    return spec.get_enumkeys_ndx(column_ndx);
}

// Counts the enumerated columns before this one. For enumerated, integer, enumerated, the third
// column gives 1. The result names the column's own keys only if the column is itself enumerated.
size_t Spec::get_enumkeys_ndx(size_t column_ndx) const noexcept
{
    size_t keys_ndx = 0;
    for (size_t i = 0; i < column_ndx; ++i) {
        if (ColumnType(m_types.get(i)) == col_type_StringEnum)
            ++keys_ndx;
    }
    return keys_ndx;
}

// Both out parameters may be null. They tell the caller which list and index hold the ref, so that
// an accessor of the keys can be parented there; the parent is a member of this spec and must not
// be used after it.
ref_type Spec::get_enumkeys_ref(size_t column_ndx, ArrayParent** keys_parent, size_t* keys_ndx) noexcept
{
    size_t ndx = get_enumkeys_ndx(column_ndx);
    if (keys_parent)
        *keys_parent = &m_enum_keys;
    if (keys_ndx)
        *keys_ndx = ndx;
    return m_enum_keys.held_ref(ndx);
}

Spec::ColumnInfo Spec::get_column_info(size_t column_ndx) const noexcept
{
    ColumnInfo info;
    info.m_column_ref_ndx = get_column_ndx_in_parent(column_ndx);
    info.m_has_search_index = (get_column_attr(column_ndx) & col_attr_Indexed) != 0;
    return info;
}

// An indexed column takes two places in the table's list of column refs, its own and one after it
// for the search index. With only column 0 indexed, columns 0, 1 and 2 are at 0, 2 and 3. The
// column's own index is not counted, as it follows the column.
size_t Spec::get_column_ndx_in_parent(size_t column_ndx) const noexcept
{
    TESSEL_ASSERT(column_ndx <= get_column_count());
    size_t pos = column_ndx;
    for (size_t i = 0; i < column_ndx; ++i) {
        if ((m_attributes.get(i) & col_attr_Indexed) != 0)
            ++pos;
    }
    return pos;
}

} // namespace tessel
