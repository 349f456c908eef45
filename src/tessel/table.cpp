/*
 * Implements the table accessor, an in-memory handle over a spec that describes the columns and an
 * array of column roots. Attaching and refreshing check those nodes, then refresh_column_accessors
 * builds or updates the column accessors from the spec. Schema changes edit the spec, the columns
 * array and the accessor slots in step before that refresh. Row changes also adjust the registered
 * row accessors and views, under m_accessor_mutex, and changes are recorded with Replication when
 * there is one. Subtables in a subtable column borrow their spec from the parent column and have
 * no columns array until materialize_columns makes one.
 */
#include <tessel/table.hpp>

#include <algorithm>
#include <atomic>
#include <map>
#include <string>
#include <unordered_map>

#include <tessel/cascade_state.hpp>
#include <tessel/alloc_slab.hpp>
#include <tessel/column.hpp>
#include <tessel/column_backlink.hpp>
#include <tessel/column_basic.hpp>
#include <tessel/column_binary.hpp>
#include <tessel/column_link.hpp>
#include <tessel/column_linklist.hpp>
#include <tessel/column_mixed.hpp>
#include <tessel/column_string.hpp>
#include <tessel/column_string_enum.hpp>
#include <tessel/column_table.hpp>
#include <tessel/column_timestamp.hpp>
#include <tessel/descriptor.hpp>
#include <tessel/exceptions.hpp>
#include <tessel/group.hpp>
#include <tessel/impl/destroy_guard.hpp>
#include <tessel/index_string.hpp>
#include <tessel/replication.hpp>
#include <tessel/row.hpp>
#include <tessel/table_view.hpp>

namespace tessel {

using _impl::instr_Set;
using _impl::instr_SetDefault;
using _impl::instr_SetUnique;

namespace {

// A default write is logged under an instruction of its own, so that a reader of the log can tell
// it from a plain set.
inline _impl::Instruction variant_for(bool is_default) noexcept
{
    return is_default ? instr_SetDefault : instr_Set;
}

// Backlink columns do not count here. They are the hidden counterpart of a link column, and code
// that means them too tests for col_type_BackLink apart.
inline bool is_link_type(ColumnType type) noexcept
{
    return type == col_type_Link || type == col_type_LinkList;
}

// Fewer row accessors than this are walked: an index of them would cost
// more than the walks it saves.
constexpr size_t min_indexed_row_accessors = 64;
// The walks after removals of single rows add up to this many times the
// accessors before they get an index, which takes about as long to build:
// a write that removes a few rows pays their walks, and one that removes
// many pays at most twice what the index alone would have cost.
constexpr size_t walks_before_row_accessor_index = 32;

// Totals over the tables of the whole process, for measuring: no decision in the code below rests
// on them, so relaxed ordering is enough.
std::atomic<uint64_t> g_row_accessor_steps{0};
std::atomic<uint64_t> g_view_registry_steps{0};

} // namespace

// The registered row accessors by row. Guarded by the table's
// m_accessor_mutex.
class Table::RowAccessorIndex {
public:
    // The key is the accessor's current m_row_ndx. An accessor must therefore be taken out before
    // its m_row_ndx changes and put back after, or remove would search under the wrong row.
    // Several accessors may stand on one row, hence the multimap.
    void add(RowAccessorBase& row)
    {
        m_rows.emplace(row.m_row_ndx, &row);
    }
    void remove(RowAccessorBase& row) noexcept
    {
        // Accessors of the same row share a key, so the pointer picks the right entry among them.
        // Erasing by key would take the others along: with two accessors on row 7, both would go.
        auto [it, end] = m_rows.equal_range(row.m_row_ndx);
        while (it != end && it->second != &row)
            ++it;
        TESSEL_ASSERT(it != end);
        m_rows.erase(it);
    }
    // One accessor of the row, or null.
    RowAccessorBase* at(size_t row_ndx) const noexcept
    {
        // Which of a row's accessors comes back is left open. adjust_row_accessors_after_move_over
        // takes the returned one out and asks again, until null says that the row has none left.
        auto it = m_rows.find(row_ndx);
        return it == m_rows.end() ? nullptr : it->second;
    }

private:
    std::unordered_multimap<size_t, RowAccessorBase*> m_rows;
};

// --- Counting ---

void _impl::bind_table_ref(const Table* table) noexcept
{
    table->bind_ptr();
}

void _impl::unbind_table_ref(const Table* table) noexcept
{
    table->unbind_ptr();
}

void Table::unbind_ptr() const noexcept
{
    // fetch_sub returns the count before the decrement, so 1 means that this was the last
    // reference. The release order publishes what this thread wrote to the accessor to whichever
    // thread ends up deleting it.
    if (m_ref_count.fetch_sub(1, std::memory_order_release) != 1)
        return;
    // Pairs with the release decrements of other threads: what they wrote to the accessor is
    // visible here before the delete tears it down.
    std::atomic_thread_fence(std::memory_order_acquire);

    std::recursive_mutex* lock = get_parent_accessor_lock();
    // Without a parent lock, zero is taken as final and the accessor goes at once. With one, the
    // count is read again when the lock is held.
    if (!lock) {
        delete this;
        return;
    }
    // Deleting a subtable may let its column release the column's own
    // table; holding that table here keeps it, and so the locked mutex,
    // alive until the lock is given back.
    TableRef owner(m_parent_lock_owner);
    // Declared after owner and so destroyed before it: the mutex is given back while the table
    // that holds it is still counted.
    std::lock_guard<std::recursive_mutex> guard(*lock);
    // The owner hands out references only under this lock: another thread
    // may have counted the accessor again meanwhile.
    if (m_ref_count.load(std::memory_order_acquire) == 0)
        delete this;
}

// Holds a counted reference for the length of a scope, so that releases by row accessors, views or
// subtables cannot delete the table in the middle of a method. m_bound remembers whether the count
// was taken: when try_bind_ptr refuses, the destructor must not give back what it did not get.
class Table::KeepAlive {
public:
    explicit KeepAlive(const Table& table) noexcept
        : m_table(table)
        , m_bound(table.try_bind_ptr())
    {
    }
    ~KeepAlive() noexcept
    {
        if (m_bound)
            m_table.unbind_ptr();
    }
    // A copy would give the same count back twice.
    KeepAlive(const KeepAlive&) = delete;
    KeepAlive& operator=(const KeepAlive&) = delete;

private:
    const Table& m_table;
    bool m_bound;
};

// --- Construction and destruction ---

Table::Table(Allocator& alloc)
    : m_top(alloc)
    , m_columns(alloc)
{
}

// Picks the teardown by who owns the nodes. A table under a parent tells that parent that its
// accessor is gone and frees the column accessors, leaving the nodes alone. A free-standing table
// also destroys its node tree at the end. A detached one has just its column accessors left to
// free.
Table::~Table() noexcept
{
    if (is_attached()) {
        if (Replication* repl = get_repl())
            repl->on_table_destroyed(this);
        if (m_owned_spec)
            m_owned_spec->detach();

        if (!has_shared_type()) {
            if (m_top.get_parent()) {
                // Under a parent the accessor is deleted by its last release. A count above zero
                // here would leave some holder with a dangling pointer.
                TESSEL_ASSERT(m_ref_count.load() == 0);
                if (auto* parent = dynamic_cast<Parent*>(m_top.get_parent()))
                    parent->child_accessor_destroyed(this);
                destroy_column_accessors();
            }
            else {
                // Free-standing: the accessor owns the nodes.
                if (m_ref_count.load() != 0) {
                    // Row accessors and views still count the table; keep
                    // their releases from reaching zero here.
                    m_ref_count.fetch_add(1, std::memory_order_relaxed);
                    detach();
                    m_ref_count.fetch_sub(1, std::memory_order_relaxed);
                }
                else {
                    destroy_column_accessors();
                }
            }
        }
        else {
            ArrayParent* parent = m_columns.get_parent();
            TESSEL_ASSERT(parent);
            TESSEL_ASSERT(m_ref_count.load() == 0);
            if (auto* table_parent = dynamic_cast<Parent*>(parent))
                table_parent->child_accessor_destroyed(this);
            destroy_column_accessors();
        }
    }
    else {
        TESSEL_ASSERT(m_ref_count.load() == 0);
        destroy_column_accessors();
    }

    // A free-standing table comes here on both of its ways through: detach cuts the parent of
    // m_columns but leaves m_top attached, and m_top has no parent. A table that hangs under a
    // parent keeps its nodes, even if its accessor was detached before, because m_top still has
    // that parent.
    if (m_top.is_attached() && !m_top.get_parent()) {
        m_top.destroy_deep();
    }
}

TableRef Table::create(Allocator& alloc)
{
    ref_type ref = create_empty_table(alloc);
    _impl::RefDestroyGuard guard(ref, alloc);
    auto table = std::make_unique<Table>(alloc);
    table->init_from_ref(ref, nullptr, 0);
    guard.release();
    // The unique_ptr gives the accessor up to a counted reference. From here on it lives as long
    // as somebody counts it.
    return TableRef(table.release());
}

ref_type Table::create_empty_table(Allocator& alloc)
{
    // Slot 0 of the top array is the spec and slot 1 the columns array; init_from_ref and the
    // damage checks rely on that order and on a size of two. Each new node has a guard of its own
    // until top.add has stored its ref. From then on the deep guard on top frees it along with the
    // rest if a later step throws.
    Array top(alloc);
    top.create(Array::type_HasRefs);
    _impl::DeepDestroyGuard top_guard(top);
    {
        MemRef spec = Spec::create_empty_spec(alloc);
        _impl::RefDestroyGuard guard(spec.get_ref(), alloc);
        top.add(int64_t(spec.get_ref()));
        guard.release();
    }
    {
        MemRef columns = Array::create_empty_array(Array::type_HasRefs, false, alloc);
        _impl::RefDestroyGuard guard(columns.get_ref(), alloc);
        top.add(int64_t(columns.get_ref()));
        guard.release();
    }
    // Both children hang under top by now, so the caller takes over the whole tree through this
    // one ref.
    top_guard.release();
    return top.get_ref();
}

// Takes the count from the first column's root, without building accessors, since the columns of a
// table are equally long. That column's type and nullable bit decide how the root is read. A spec
// with no types gives 0 without marking damage, because a table without columns has no rows.
size_t Table::row_count_from_refs(ref_type spec_ref, ref_type columns_ref, Allocator& alloc) noexcept
{
    // Counted from nodes no accessor checked: a spec without its types and
    // attributes, or columns fewer than its types, reads as no rows and
    // marks the transaction.
    const char* spec_header = alloc.translate(spec_ref);
    if (Array::get_size_from_header(spec_header) < 3 || !Array::get_hasrefs_from_header(spec_header)) {
        alloc.note_damage();
        return 0;
    }
    const char* types_header = Array::held_child(alloc, spec_ref, Array::get_as_ref(spec_header, 0));
    if (Array::get_size_from_header(types_header) == 0)
        return 0;
    const char* columns_header = alloc.translate(columns_ref);
    const char* attrs_header = Array::held_child(alloc, spec_ref, Array::get_as_ref(spec_header, 2));
    if (Array::get_size_from_header(columns_header) == 0 || !Array::get_hasrefs_from_header(columns_header) ||
        Array::get_size_from_header(attrs_header) == 0) {
        alloc.note_damage();
        return 0;
    }
    ColumnType type = ColumnType(Array::get(types_header, 0));
    // A link column counts as nullable whether or not its attribute bit says so. The other callers
    // of column_size_from_ref in this code follow the same rule.
    bool nullable = (Array::get(attrs_header, 0) & col_attr_Nullable) != 0 || type == col_type_Link;
    ref_type first_root = Array::held_child_ref(alloc, columns_ref, Array::get_as_ref(columns_header, 0));
    return ColumnBase::column_size_from_ref(type, first_root, alloc, nullable);
}

// Makes the nodes of a column of size rows and returns their root. The root belongs to the caller
// until its ref is stored in a columns array, so callers hold it in a RefDestroyGuard up to that
// point. An enumerated string column has no case here and would end in the assertion: new string
// columns start as plain ones.
ref_type Table::create_column(ColumnType type, size_t size, bool nullable, Allocator& alloc)
{
    switch (type) {
        case col_type_Int:
        case col_type_Bool:
        case col_type_OldDateTime:
            // Nullable integers have a column class of their own. create_column_accessor makes the
            // same choice from the same bit, and the two must agree, or the nodes would be read as
            // something they are not.
            if (nullable)
                return IntNullColumn::create(alloc, Array::type_Normal, size);
            return IntegerColumn::create(alloc, Array::type_Normal, size);
        case col_type_Link:
            // 0 is no link.
            return IntegerColumn::create(alloc, Array::type_Normal, size);
        case col_type_Table:
        case col_type_LinkList:
        case col_type_BackLink:
            // 0 is no subtable, an empty list, no backlinks.
            return IntegerColumn::create(alloc, Array::type_HasRefs, size);
        case col_type_String:
            return StringColumn::create(alloc, size);
        case col_type_Binary:
            return BinaryColumn::create(alloc, size, nullable);
        case col_type_Mixed:
            return MixedColumn::create(alloc, size);
        case col_type_Timestamp:
            return TimestampColumn::create(alloc, size, nullable);
        case col_type_Float:
            return FloatColumn::create(alloc, size, nullable);
        case col_type_Double:
            return DoubleColumn::create(alloc, size, nullable);
        default:
            break;
    }
    TESSEL_ASSERT(false);
    return 0;
}

// Frees the accessors and not the nodes behind them. Slots may hold null, which delete accepts.
// With m_cols empty, later loops over the columns have nothing to visit.
void Table::destroy_column_accessors() noexcept
{
    for (ColumnBase* col : m_cols)
        delete col;
    m_cols.clear();
}

// The rest of the code reads m_spec, whether the spec accessor is owned or borrowed. A null
// argument makes both pointers null, and the caller then points m_spec at the spec shared by the
// parent column.
void Table::set_owned_spec(std::unique_ptr<Spec> spec) noexcept
{
    m_owned_spec = std::move(spec);
    m_spec = m_owned_spec.get();
}

// --- Parent ---

StringData Table::Parent::child_table_name(size_t) const noexcept
{
    return StringData("", 0);
}

// The defaults of Parent describe one that is neither a group nor part of a table. Null from here
// makes get_parent_group, get_group_level_index and get_name treat the table as one outside a
// group.
Group* Table::Parent::owning_group() noexcept
{
    return nullptr;
}

// Without an owning table there is no parent for bump_version to pass a change on to, and
// get_parent_row_index answers npos.
Table* Table::Parent::owning_table(size_t*) noexcept
{
    return nullptr;
}

Spec* Table::Parent::shared_subtable_spec() noexcept
{
    return nullptr;
}

void Table::Parent::child_accessor_destroyed(Table*) noexcept {}

// Returning begin unmoved adds nothing to the path and so ends the climb that
// Table::fill_subtable_path makes through the parents.
size_t* Table::Parent::fill_subtable_path(size_t* begin, size_t*) const noexcept
{
    return begin;
}

// Null makes unbind_ptr delete the table at its last release without taking a lock.
std::recursive_mutex* Table::Parent::accessor_lock() noexcept
{
    return nullptr;
}

// --- Attaching and refreshing ---

void Table::init_from_ref(ref_type top_ref, ArrayParent* parent, size_t ndx_in_parent,
                          bool skip_create_column_accessors)
{
    // Attaches from the top down, and each level is checked before the next one is read through
    // it: the top array, the spec, then the columns array. The slots of m_cols start as null and
    // refresh_column_accessors fills them. A caller that passes skip_create_column_accessors has
    // to see to that itself before the columns are used.
    m_mark = false;
    m_version = 0;

    m_top.set_parent(parent, ndx_in_parent);
    // Fetched while the parent is at hand, so that a later release can reach the lock without
    // going through the parent.
    bind_parent_lock(parent);
    m_top.init_from_ref(top_ref);
    if (m_top.size() != 2 || !m_top.has_refs())
        get_alloc().refuse_damage("a table's top array is no pair of spec and columns");
    Array::check_role(get_alloc(), m_top.get_mem(), node_role::top);

    auto spec = std::make_unique<Spec>(get_alloc());
    spec->set_parent(&m_top, 0);
    spec->reattach_from_parent(m_top.checked_ref(0));
    if (const char* what = spec->malformed())
        get_alloc().refuse_damage(what);
    // From here the table owns the spec accessor. A refusal above drops it with the local pointer.
    set_owned_spec(std::move(spec));

    m_columns.set_parent(&m_top, 1);
    m_columns.init_from_parent();
    Array::check_role(get_alloc(), m_columns.get_mem(), node_role::refs_list);
    refuse_shared_roots(m_columns);
    m_cols.resize(m_spec->get_column_count(), nullptr);

    if (!skip_create_column_accessors)
        refresh_column_accessors(0);
}

void Table::init_subtable_accessor(Spec* shared_spec, ArrayParent* parent, size_t row_ndx)
{
    // A subtable in a subtable column has no top array: m_top is left alone, the spec belongs to
    // the parent column and m_columns hangs straight under the parent's row. A ref of 0 means that
    // the cell has no nodes yet. m_columns then stays unattached and m_cols empty, and the refresh
    // sets m_size to 0, until materialize_columns makes the nodes.
    m_mark = false;
    m_version = 0;
    set_owned_spec(nullptr);
    m_spec = shared_spec;

    m_columns.set_parent(parent, row_ndx);
    bind_parent_lock(parent);
    if (ref_type columns_ref = parent->get_child_ref(row_ndx)) {
        m_columns.init_from_ref(columns_ref);
        Array::check_role(get_alloc(), m_columns.get_mem(), node_role::refs_list);
        refuse_shared_roots(m_columns);
        m_cols.resize(m_spec->get_column_count(), nullptr);
    }
    refresh_column_accessors(0);
}

void Table::detach() noexcept
{
    // The releases below, by row accessors, subtables and views, could include the last one. The
    // count taken here puts off the delete until this method is done.
    KeepAlive keep(*this);
    if (Replication* repl = get_repl())
        repl->on_table_destroyed(this);
    if (m_owned_spec)
        m_owned_spec->detach();
    // m_descriptor does not keep the descriptor alive, so there may be none. One that somebody
    // still holds must be cut loose, as it points at this table and its spec.
    if (DescriptorRef desc = m_descriptor.lock()) {
        desc->detach();
        m_descriptor.reset();
    }
    m_columns.set_parent(nullptr, 0);
    discard_row_accessors();
    // Subtable accessors are let go while their column accessor is still there to do it.
    // destroy_column_accessors then deletes the column accessors themselves.
    for (ColumnBase* col : m_cols) {
        if (col)
            col->discard_child_accessors();
    }
    destroy_column_accessors();
    discard_views();
    // Last: a releasing thread that finds no lock deletes the accessor at
    // once, so nothing may touch it after this.
    m_parent_lock.store(nullptr, std::memory_order_release);
}

// Remembers the parent's mutex and the table that owns it. unbind_ptr needs both: the mutex, so
// that the parent cannot hand the accessor out during the delete, and the table, so that the mutex
// outlives its own unlocking. A null parent, or one that is no Table::Parent, leaves both as they
// were.
void Table::bind_parent_lock(ArrayParent* parent) noexcept
{
    auto* table_parent = dynamic_cast<Parent*>(parent);
    if (!table_parent)
        return;
    m_parent_lock.store(table_parent->accessor_lock(), std::memory_order_relaxed);
    m_parent_lock_owner = table_parent->owning_table();
}

std::recursive_mutex* Table::get_parent_accessor_lock() const noexcept
{
    return m_parent_lock.load(std::memory_order_acquire);
}

void Table::refresh_from_parent(size_t old_baseline)
{
    TESSEL_ASSERT(is_attached());
    // Follows nodes that have moved. An unchanged top array ends the work at once, since a node
    // below it cannot move without changing a ref on the way up. A subtable with a shared spec has
    // no top array to compare and goes on to its columns array. m_size is left as it is;
    // reattach_accessor_tree is the way to take in other rows.
    bool spec_changed = false;
    if (!has_shared_type()) {
        if (!m_top.update_from_parent(old_baseline))
            return;
        spec_changed = m_spec->update_from_parent(old_baseline);
        if (spec_changed) {
            // Descriptors of subtable columns stand on spec accessors below this one, which was
            // just read again. They are cut loose; the root descriptor itself stays.
            if (DescriptorRef desc = m_descriptor.lock())
                desc->detach_subdesc_accessors();
        }
    }
    else {
        adopt_parent_spec();
        // The parent's spec accessor may have been read again, and with it
        // made anew the spec accessors that the subtables below this one
        // hold; the columns of this one need not have moved for that.
        spec_changed = true;
    }

    // A subtable without nodes has no column accessors to refresh.
    if (!m_columns.is_attached())
        return;

    if (m_columns.update_from_parent(old_baseline)) {
        // The accessors re-read their roots in place, trusting their kinds.
        check_column_roots();
        for (ColumnBase* col : m_cols) {
            if (col)
                col->update_from_parent(old_baseline);
        }
    }
    else if (spec_changed) {
        for (ColumnBase* col : m_cols) {
            if (auto* subtables = dynamic_cast<SubtableColumn*>(col))
                subtables->refresh_subtable_accessors();
        }
    }
}

// Borrows the spec again from the parent column. The pointer is not owned and would dangle once
// the parent has made its spec accessors anew, so it has to be renewed after that. A table with a
// spec of its own is left alone.
void Table::adopt_parent_spec() noexcept
{
    TESSEL_ASSERT(is_attached());
    if (!has_shared_type())
        return;
    ArrayParent* array_parent = m_columns.get_parent();
    auto* parent = dynamic_cast<Parent*>(array_parent);
    TESSEL_ASSERT(dynamic_cast<Parent*>(array_parent));
    set_owned_spec(nullptr);
    m_spec = parent->shared_subtable_spec();
}

// Renews the borrowed spec here first and then, through the subtable columns, in the accessors
// further down. The specs nest, so this table's must be in place before its children ask for
// theirs.
void Table::adopt_parent_spec_tree()
{
    adopt_parent_spec();
    for (ColumnBase* col : m_cols) {
        if (auto* subtables = dynamic_cast<SubtableColumn*>(col))
            subtables->refresh_subtable_accessors();
    }
}

void Table::reattach_accessor_tree()
{
    // Reads top array, spec and columns again from the parent, brings the column accessors in line
    // and clears the dirty mark last. For a table whose columns are attached, the slots of m_cols
    // must already match the new spec in number, because the refresh goes through both side by
    // side. insert_column_accessor_slot and erase_column_accessor_slot see to that.
    TESSEL_ASSERT(is_attached());
    ref_type columns_ref;
    if (!has_shared_type()) {
        m_top.init_from_parent();
        if (m_top.size() != 2 || !m_top.has_refs())
            get_alloc().refuse_damage("a table's top array is no pair of spec and columns");
        if (m_spec->reattach_from_parent(m_top.checked_ref(0))) {
            if (DescriptorRef desc = m_descriptor.lock())
                desc->detach_subdesc_accessors();
        }
        if (const char* what = m_spec->malformed())
            get_alloc().refuse_damage(what);
        columns_ref = m_top.checked_ref(1);
    }
    else {
        adopt_parent_spec();
        TESSEL_ASSERT(m_columns.is_attached() || m_cols.empty());
        columns_ref = m_columns.get_parent()->get_child_ref(m_columns.get_ndx_in_parent());
        // The cell holds no nodes now, so the subtable goes back to having none either. With
        // m_cols empty, refresh_column_accessors lets the row accessors go and sets m_size to 0.
        if (columns_ref == 0) {
            if (m_columns.is_attached()) {
                m_columns.detach();
                destroy_column_accessors();
            }
            refresh_column_accessors(0);
            m_mark = false;
            return;
        }
        // The cell has gained nodes since the last look. The slots are made here, still null, for
        // refresh_column_accessors to fill.
        if (!m_columns.is_attached())
            m_cols.resize(m_spec->get_column_count(), nullptr);
    }
    m_columns.init_from_ref(columns_ref);
    refresh_column_accessors(0);
    m_mark = false;
}

namespace {

// The kind of node a column of each type stands on.
const NodeRole* root_role(ColumnType type) noexcept
{
    // Types stored in the same form share a role: links and enumerated strings are integers in the
    // columns array, and link lists and backlinks are refs. Mixed and timestamp columns have a top
    // array of their own over several parts. Null stands for a type unknown here: callers then
    // skip the role check, and create_column_accessor refuses the type.
    switch (type) {
        case col_type_Int:
        case col_type_Bool:
        case col_type_OldDateTime:
        case col_type_StringEnum:
        case col_type_Link:
            return &node_role::int_tree;
        case col_type_String:
            return &node_role::string_tree;
        case col_type_Binary:
            return &node_role::binary_tree;
        case col_type_Table:
        case col_type_LinkList:
        case col_type_BackLink:
            return &node_role::refs_tree;
        case col_type_Mixed:
        case col_type_Timestamp:
            return &node_role::top;
        case col_type_Float:
        case col_type_Double:
            return &node_role::float_tree;
        default:
            return nullptr;
    }
}

} // namespace

void Table::check_column_roots() const
{
    Allocator& alloc = get_alloc();
    // Slots and columns run at different paces: a column takes one slot for its root and, when
    // indexed, the next one for its index. With three columns of which the second is indexed, the
    // roots are in slots 0, 1 and 3 and the index in slot 2. The number of slots is checked before
    // each read.
    size_t ndx_in_parent = 0;
    // The smaller of the two counts, so that neither the slots nor the spec is read past its end
    // when they differ.
    size_t num_cols = std::min(m_cols.size(), m_spec->get_column_count());
    for (size_t col_ndx = 0; col_ndx < num_cols; ++col_ndx) {
        bool indexed = (m_spec->get_column_attr(col_ndx) & col_attr_Indexed) != 0;
        if (TESSEL_UNLIKELY(ndx_in_parent + (indexed ? 2 : 1) > m_columns.size()))
            alloc.refuse_damage("a table's columns differ from its spec's in number");
        ColumnType type = m_spec->get_column_type(col_ndx);
        if (const NodeRole* role = root_role(type))
            Array::check_role(alloc, MemRef(m_columns.checked_ref(ndx_in_parent), alloc), *role);
        if (type == col_type_Mixed)
            MixedColumn::check_parts(alloc, m_columns.checked_ref(ndx_in_parent));
        if (indexed)
            StringIndex::check_node(alloc, m_columns.checked_ref(ndx_in_parent + 1));
        ndx_in_parent += indexed ? 2 : 1;
    }
}

void Table::refuse_snapshot_at_odds_with_itself(ref_type top_ref) const
{
    // An unchanged spec ref means that the columns and their types are the same as now, so roots
    // that also kept their ref can be skipped. With another spec ref the whole table goes through
    // refuse_top_at_odds. Either way nodes are just read, and the accessors stay as they are.
    Allocator& alloc = get_alloc();
    Array top(alloc);
    top.init_from_ref(top_ref);
    // The roots this snapshot shares with the accessors' are as long as the
    // table is now: only the new ones are read.
    if (top.size() == 2 && top.has_refs() && top.get_as_ref(0) == m_spec->get_ref()) {
        refuse_columns_at_odds(*m_spec, top.checked_ref(1), alloc, m_columns.is_attached() ? &m_columns : nullptr,
                               m_size);
        return;
    }
    refuse_top_at_odds(top, alloc);
}

void Table::refuse_top_at_odds(ref_type top_ref, Allocator& alloc)
{
    Array top(alloc);
    top.init_from_ref(top_ref);
    refuse_top_at_odds(top, alloc);
}

// Works from the nodes alone, with a Spec made for the check, and passes on no known roots, so
// that every column is measured.
void Table::refuse_top_at_odds(const Array& top, Allocator& alloc)
{
    if (top.size() != 2 || !top.has_refs())
        alloc.refuse_damage("a table's top array is no pair of spec and columns");
    // Columns added, removed or changed in kind: the rebuild reads every
    // root through the new spec, and so is every root read first.
    Spec spec(alloc);
    spec.init(top.checked_ref(0));
    if (const char* what = spec.malformed())
        alloc.refuse_damage(what);
    refuse_columns_at_odds(spec, top.checked_ref(1), alloc);
}

void Table::refuse_shared_roots(const Array& columns)
{
    // Each root and index root is a node of its own: two columns on one
    // node read each other's values as their own, and a change of one
    // changes the other. A few columns: sorted on the stack.
    constexpr size_t few = 32;
    ref_type on_stack[few];
    std::vector<ref_type> on_heap;
    ref_type* roots = on_stack;
    if (columns.size() > few) {
        on_heap.resize(columns.size());
        roots = on_heap.data();
    }
    // Empty slots, with ref 0, are left out, as two of them are no conflict. The sort puts equal
    // refs side by side, where one pass finds them: 40, 16, 40 becomes 16, 40, 40.
    size_t n = 0;
    for (size_t k = 0; k < columns.size(); ++k) {
        if (ref_type ref = columns.checked_ref(k))
            roots[n++] = ref;
    }
    std::sort(roots, roots + n);
    if (std::adjacent_find(roots, roots + n) != roots + n)
        columns.get_alloc().refuse_damage(
            util::format("two columns of a table on one node (%1)", columns.get_ref()));
}

void Table::refuse_columns_at_odds(const Spec& spec, ref_type columns_ref, Allocator& alloc, const Array* known,
                                   size_t known_rows)
{
    // Compares a columns array with a spec: the number of slots, the kind of the roots and their
    // row counts. known is the array the accessors stand on and known_rows its row count. A slot
    // with the same ref in both arrays is taken to have known_rows rows, and its root is not read.
    // Without columns there is nothing to compare.
    size_t num_cols = spec.get_column_count();
    if (num_cols == 0)
        return;
    Array columns(alloc);
    columns.init_from_ref(columns_ref);
    Array::check_role(alloc, columns.get_mem(), node_role::refs_list);
    // Asked for one past the last column, get_column_ndx_in_parent gives the number of slots the
    // spec calls for. Two columns, one of them indexed, make 3.
    if (columns.size() != spec.get_column_ndx_in_parent(num_cols) || !columns.has_refs())
        alloc.refuse_damage("a table's columns differ from its spec's in number");
    // With another number of slots the positions no longer correspond, so no root may be skipped.
    if (known && known->size() != columns.size())
        known = nullptr;
    refuse_shared_roots(columns);
    // Without search indexes each column has one slot: an unchanged root's
    // attributes go unread.
    bool indexed_any = columns.size() != num_cols;
    size_t num_rows = 0;
    size_t ndx_in_parent = 0;
    for (size_t col_ndx = 0; col_ndx < num_cols; ++col_ndx) {
        int attr = indexed_any ? spec.get_column_attr(col_ndx) : 0;
        ref_type root = columns.checked_ref(ndx_in_parent);
        size_t rows = known_rows;
        if (!known || known->get_as_ref(ndx_in_parent) != root) {
            if (!indexed_any)
                attr = spec.get_column_attr(col_ndx);
            ColumnType type = spec.get_column_type(col_ndx);
            if (const NodeRole* role = root_role(type))
                Array::check_role(alloc, MemRef(root, alloc), *role);
            if (type == col_type_Mixed)
                MixedColumn::check_parts(alloc, root);
            bool nullable = (attr & col_attr_Nullable) != 0 || type == col_type_Link;
            rows = ColumnBase::column_size_from_ref(type, root, alloc, nullable);
        }
        if ((attr & col_attr_Indexed) != 0) {
            ref_type index_root = columns.checked_ref(ndx_in_parent + 1);
            if (!known || known->get_as_ref(ndx_in_parent + 1) != index_root)
                StringIndex::check_node(alloc, index_root);
        }
        // The first column sets the count and the others must match it. Take known_rows as 10, a
        // first column that kept its root and a second with a new root of 11 rows: the check
        // refuses at the second.
        if (col_ndx == 0)
            num_rows = rows;
        else if (rows != num_rows)
            alloc.refuse_damage("a table's columns differ in their number of rows");
        ndx_in_parent += (attr & col_attr_Indexed) != 0 ? 2 : 1;
    }
}

// column_ndx is the position in the spec and ndx_in_parent the slot in m_columns; indexed columns
// before this one set the two apart. A unique_ptr holds the accessor until its parent is set, so a
// throw on the way frees it. The caller puts the returned pointer into m_cols, and
// destroy_column_accessors deletes it from there.
ColumnBase* Table::create_column_accessor(ColumnType type, size_t column_ndx, size_t ndx_in_parent)
{
    ref_type ref = m_columns.checked_ref(ndx_in_parent);
    Allocator& alloc = get_alloc();
    // Checked once, here where the column's accessor is first built; every
    // read through it then trusts its root's kind. A root another
    // transaction committed is checked where the accessor is refreshed.
    if (const NodeRole* role = root_role(type))
        Array::check_role(alloc, MemRef(ref, alloc), *role);
    bool nullable = is_nullable(column_ndx);
    std::unique_ptr<ColumnBase> col;
    switch (type) {
        case col_type_Int:
        case col_type_Bool:
        case col_type_OldDateTime:
            if (nullable)
                col = std::make_unique<IntNullColumn>(alloc, ref, column_ndx);
            else
                col = std::make_unique<IntegerColumn>(alloc, ref, column_ndx);
            break;
        case col_type_String:
            col = std::make_unique<StringColumn>(alloc, ref, nullable, column_ndx);
            break;
        case col_type_StringEnum: {
            ArrayParent* keys_parent = nullptr;
            size_t keys_ndx = 0;
            // An enumerated column stands on two trees: integers under m_columns and its key
            // strings under the spec. The keys get the spec's slot as their parent, so that a key
            // list that moves has its new ref stored there and not in m_columns.
            ref_type keys_ref = m_spec->get_enumkeys_ref(column_ndx, &keys_parent, &keys_ndx);
            Array::check_role(alloc, MemRef(keys_ref, alloc), node_role::string_tree);
            auto enums = std::make_unique<StringEnumColumn>(alloc, ref, keys_ref, nullable, column_ndx);
            enums->get_keys().set_parent(keys_parent, keys_ndx);
            col = std::move(enums);
            break;
        }
        case col_type_Binary:
            col = std::make_unique<BinaryColumn>(alloc, ref, nullable, column_ndx);
            break;
        case col_type_Table:
            col = std::make_unique<SubtableColumn>(alloc, ref, this, column_ndx);
            break;
        case col_type_Mixed:
            col = std::make_unique<MixedColumn>(alloc, ref, this, column_ndx);
            break;
        case col_type_Timestamp:
            col = std::make_unique<TimestampColumn>(nullable, alloc, ref, column_ndx);
            break;
        case col_type_Float:
            col = std::make_unique<FloatColumn>(alloc, ref, column_ndx);
            break;
        case col_type_Double:
            col = std::make_unique<DoubleColumn>(alloc, ref, column_ndx);
            break;
        case col_type_Link:
            col = std::make_unique<LinkColumn>(alloc, ref, this, column_ndx);
            break;
        case col_type_LinkList:
            col = std::make_unique<LinkListColumn>(alloc, ref, this, column_ndx);
            break;
        case col_type_BackLink:
            col = std::make_unique<BacklinkColumn>(alloc, ref, column_ndx);
            break;
        default:
            break;
    }
    if (!col)
        alloc.refuse_damage("a column's type is none this code knows");
    // With the parent set, a root that moves on a write gets its new ref stored in this slot.
    col->set_parent(&m_columns, ndx_in_parent);
    return col.release();
}

// Brings the slots from col_ndx_begin on in line with the spec: accessors of the right kind read
// their root again, others are made new, new link columns are bound to their backlink columns, and
// index accessors come and go with the attribute. Earlier columns are taken as right already. The
// spec, the columns array and the slots of m_cols must have been changed before, as the three are
// read side by side. At the end m_size is taken from the first column.
void Table::refresh_column_accessors(size_t col_ndx_begin)
{
    size_t ndx_in_parent = m_spec->get_column_ndx_in_parent(col_ndx_begin);
    size_t num_cols = m_cols.size();
    // Columns of the file: a root (and an index root) per column of the
    // spec, each as long as the table. Columns this process changed agree.
    // A table top of the file whose columns ref leads past it is damage too,
    // and so is a subtable's: its columns read as the node of no elements.
    bool of_the_file = m_columns.is_attached() && (get_alloc().is_read_only(m_columns.get_ref()) ||
                                                   (m_top.is_attached() && get_alloc().is_read_only(m_top.get_ref())) ||
                                                   SlabAlloc::is_no_node(m_columns.get_header()));
    // A spec of no columns over roots is damage too (a spec whose parts
    // read as no nodes): taken as a table of none, it would refuse the app's
    // next row as the app's own misuse.
    if (of_the_file && (m_columns.size() != m_spec->get_column_ndx_in_parent(num_cols) ||
                        (num_cols != 0 && !m_columns.has_refs())))
        get_alloc().refuse_damage("a table's columns differ from its spec's in number");
    for (size_t col_ndx = col_ndx_begin; col_ndx < num_cols; ++col_ndx) {
        ColumnType type = m_spec->get_column_type(col_ndx);
        int attr = m_spec->get_column_attr(col_ndx);
        bool indexed = (attr & col_attr_Indexed) != 0;
        // A reference into m_cols, so deleting and refilling below change the slot itself.
        ColumnBase*& slot = m_cols[col_ndx];
        if (slot) {
            // The spec gives this column no index, so an index accessor left from before has to go
            // before the column is refreshed.
            if (!indexed)
                slot->destroy_search_index();
            // Another transaction may have turned a string column into an
            // enumeration, or back.
            bool converted = (type == col_type_StringEnum && typeid(*slot) == typeid(StringColumn)) ||
                             (type == col_type_String && typeid(*slot) == typeid(StringEnumColumn));
            // An accessor of the other class cannot read the new root in place. The null left in
            // the slot makes the block below build one of the right class.
            if (converted) {
                delete slot;
                slot = nullptr;
            }
            else {
                // The accessor re-reads its root in place, trusting its kind.
                if (const NodeRole* role = root_role(type))
                    Array::check_role(get_alloc(), MemRef(m_columns.checked_ref(ndx_in_parent), get_alloc()), *role);
                slot->set_ndx_in_parent(ndx_in_parent);
                slot->refresh_accessor_tree(col_ndx, *m_spec);
            }
        }
        if (!slot) {
            // Only a table of the group has links: a subtable with link
            // columns (a ref of the file naming a table of the group) would
            // leave its links without a target to read.
            Group* group = nullptr;
            if (is_link_type(type) || type == col_type_BackLink) {
                group = get_parent_group();
                if (!group)
                    get_alloc().refuse_damage("a link column in a table outside the group");
            }
            slot = create_column_accessor(type, col_ndx, ndx_in_parent);
            if (is_link_type(type)) {
                auto& link = static_cast<LinkColumnBase&>(*slot);
                link.set_weak_links((attr & col_attr_StrongLinks) == 0);
                Table* target = linked_table(*group, col_ndx);
                // The pair is bound from one side or the other, depending on which is ready. A
                // marked target still has its refresh to come and binds from its backlink column
                // then. A link to this same table is bound when the loop reaches the backlink
                // column, which sits behind the public columns.
                if (target != this && !target->m_mark) {
                    size_t backlink_col_ndx =
                        target->m_spec->find_backlink_column(get_group_level_index(), col_ndx);
                    if (backlink_col_ndx == npos)
                        get_alloc().refuse_damage("a link column has no backlink column in its target");
                    connect_link_columns(col_ndx, *target, backlink_col_ndx);
                }
            }
            else if (type == col_type_BackLink) {
                Table* origin = linked_table(*group, col_ndx);
                size_t origin_col_ndx = m_spec->get_backlink_origin_column(col_ndx);
                // The origin column must name this backlink column back.
                // A marked origin is yet to be refreshed to this snapshot:
                // its spec may still lack the link column, and it makes
                // the pair when its own turn comes.
                if (origin == this || !origin->m_mark) {
                    const Spec& origin_spec = *origin->m_spec;
                    // The order of the tests matters: the first keeps the others from asking the
                    // origin's spec about a column that it does not have.
                    if (origin_col_ndx >= origin_spec.get_public_column_count() ||
                        !is_link_type(origin_spec.get_column_type(origin_col_ndx)) ||
                        origin_spec.get_link_target_table_ndx(origin_col_ndx) != get_group_level_index() ||
                        m_spec->find_backlink_column(origin->get_group_level_index(), origin_col_ndx) != col_ndx)
                        get_alloc().refuse_damage("a backlink column has no link column in its origin");
                    origin->connect_link_columns(origin_col_ndx, *this, col_ndx);
                }
            }
        }
        // This code indexes no column of a kind without an index; a spec
        // that says otherwise is the file's damage, not the caller's misuse.
        if (indexed && !slot->supports_search_index())
            get_alloc().refuse_damage("a search index on a column of a kind that has none");
        // The index root sits in the slot right after the column's own root.
        if (indexed && !slot->has_search_index())
            slot->set_search_index_ref(m_columns.checked_ref(ndx_in_parent + 1), &m_columns, ndx_in_parent + 1);
        ndx_in_parent += indexed ? 2 : 1;
    }

    // A table without columns has no rows, so row accessors have nothing left to stand on.
    if (m_cols.empty()) {
        discard_row_accessors();
        m_size = 0;
    }
    else {
        m_size = m_cols[0]->size();
        if (of_the_file) {
            for (ColumnBase* col : m_cols) {
                // A leaf splits when full: a leaf root counting more (one of
                // zero-width elements keeps any count in its header alone)
                // would give the table rows no node holds.
                const char* root = get_alloc().translate(col->get_ref());
                if (!Array::get_is_inner_bptree_node_from_header(root) &&
                    Array::get_size_from_header(root) > TESSEL_MAX_BPNODE_SIZE + 1)
                    get_alloc().refuse_damage("a column's leaf root counts more than a leaf holds");
                if (col->size() != m_size)
                    get_alloc().refuse_damage("a table's columns differ in their number of rows");
            }
        }
    }
}

// Resolves the table that the spec names for a link or backlink column. That index was read from
// the file, so it is held against the size of the group before it is used.
Table* Table::linked_table(Group& group, size_t col_ndx)
{
    size_t table_ndx = m_spec->get_link_target_table_ndx(col_ndx);
    if (table_ndx >= group.size())
        get_alloc().refuse_damage("a link column names a table past the group's tables");
    return group.get_table_accessor(table_ndx);
}

// Sets four pointers, two on each side, so that each column can reach the other and the other's
// table. The target's columns have to exist for that and are made if they do not. The typeid test
// stands guard over the static_cast that follows it.
void Table::connect_link_columns(size_t link_col_ndx, Table& target, size_t backlink_col_ndx)
{
    LinkColumnBase& link = get_column_link_base(link_col_ndx);
    if (!target.m_columns.is_attached())
        target.materialize_columns();
    ColumnBase& col = target.get_column_base(backlink_col_ndx);
    TESSEL_ASSERT(typeid(BacklinkColumn) == typeid(col));
    auto& backlinks = static_cast<BacklinkColumn&>(col);
    link.set_target_table(target);
    link.set_backlink_column(backlinks);
    backlinks.set_origin_table(*this);
    backlinks.set_origin_column(link);
}

// Looks along the pointers that connect_link_columns has set, in both directions: at tables that
// this one links to and at tables that link to it. Columns not bound yet, and columns of other
// kinds, are passed over.
bool Table::is_paired_with_any(const std::vector<Table*>& tables) const noexcept
{
    for (ColumnBase* col : m_cols) {
        const Table* other = nullptr;
        if (auto* link = dynamic_cast<LinkColumnBase*>(col)) {
            if (link->has_target_table())
                other = &link->get_target_table();
        }
        else if (auto* backlinks = dynamic_cast<BacklinkColumn*>(col)) {
            if (backlinks->has_origin_table())
                other = &backlinks->get_origin_table();
        }
        if (other && std::find(tables.begin(), tables.end(), other) != tables.end())
            return true;
    }
    return false;
}

// Has the backlink columns in the target tables read their spec again after link columns here
// changed their index. It runs after update_backlink_origin_columns, because it finds each
// backlink column by the link column's present index. This table itself and marked targets are
// passed over; a marked one still has its own refresh to come.
void Table::refresh_link_target_accessors(size_t col_ndx_begin)
{
    TESSEL_ASSERT(col_ndx_begin <= m_spec->get_public_column_count());
    TESSEL_ASSERT(is_attached());
    Group* group = get_parent_group();
    if (!group)
        return;
    size_t group_ndx = get_group_level_index();
    size_t num_public = m_spec->get_public_column_count();
    for (size_t col_ndx = col_ndx_begin; col_ndx < num_public; ++col_ndx) {
        if (!is_link_type(m_spec->get_column_type(col_ndx)) || !m_cols[col_ndx])
            continue;
        Table* target = linked_table(*group, col_ndx);
        if (target == this || target->m_mark)
            continue;
        size_t backlink_col_ndx = target->m_spec->find_backlink_column(group_ndx, col_ndx);
        if (ColumnBase* backlinks = target->m_cols[backlink_col_ndx])
            backlinks->refresh_accessor_tree(backlink_col_ndx, *target->m_spec);
    }
}

// Opens a null slot for refresh_column_accessors to fill and shifts the later accessors up by one.
// A subtable without nodes keeps no slots, so nothing is done for it: materialize_columns sizes
// m_cols from the spec later.
void Table::insert_column_accessor_slot(size_t column_ndx)
{
    TESSEL_ASSERT(is_attached());
    if (m_columns.is_attached()) {
        TESSEL_ASSERT(column_ndx <= m_cols.size());
        m_cols.insert(m_cols.begin() + std::ptrdiff_t(column_ndx), nullptr);
    }
}

// The reverse of insert_column_accessor_slot. Child accessors are let go first, while the column
// is there to do it, and then the accessor and its slot go. The nodes are not freed here;
// erase_column_data does that.
void Table::erase_column_accessor_slot(size_t column_ndx) noexcept
{
    TESSEL_ASSERT(is_attached());
    if (m_columns.is_attached()) {
        TESSEL_ASSERT(column_ndx < m_cols.size());
        if (ColumnBase* col = m_cols[column_ndx]) {
            col->discard_child_accessors();
            delete col;
        }
        m_cols.erase(m_cols.begin() + std::ptrdiff_t(column_ndx));
    }
}

// Gives a subtable without nodes an empty columns array, with a root for each column and an index
// root behind each indexed one, and then builds the accessors. The cell in the parent gets the new
// ref, so it is no longer 0. Because indexes are made from the attributes, a subtable that had no
// nodes when an index was added gets it now.
void Table::materialize_columns()
{
    TESSEL_ASSERT(!m_columns.is_attached());
    Allocator& alloc = get_alloc();
    MemRef mem = Array::create_empty_array(Array::type_HasRefs, false, alloc);
    m_columns.init_from_mem(mem);
    m_columns.get_parent()->update_child_ref(m_columns.get_ndx_in_parent(), mem.get_ref());

    size_t num_cols = m_spec->get_column_count();
    for (size_t i = 0; i < num_cols; ++i) {
        ColumnType type = m_spec->get_column_type(i);
        int attr = m_spec->get_column_attr(i);
        bool nullable = (attr & col_attr_Nullable) != 0 || type == col_type_Link;
        {
            // The guard lets go once the ref is stored. A throw from add before that would
            // otherwise leave the new nodes without an owner.
            ref_type ref = create_column(type, 0, nullable, alloc);
            _impl::RefDestroyGuard guard(ref, alloc);
            m_columns.add(int64_t(ref));
            guard.release();
        }
        if ((attr & col_attr_Indexed) != 0) {
            ref_type ref = StringIndex::create_root(alloc);
            _impl::RefDestroyGuard guard(ref, alloc);
            m_columns.add(int64_t(ref));
            guard.release();
        }
    }
    m_cols.resize(num_cols, nullptr);
    refresh_column_accessors(0);
}

// The mark says that this accessor is still to be brought up to the new snapshot. While it is set,
// other tables do not bind their link columns to this one. reattach_accessor_tree clears it.
void Table::mark_accessor_dirty() noexcept
{
    m_mark = true;
    for (ColumnBase* col : m_cols) {
        if (col)
            col->mark(1);
    }
}

void Table::mark_columns_from(size_t col_ndx_begin) noexcept
{
    TESSEL_ASSERT(is_attached());
    TESSEL_ASSERT(!m_columns.is_attached() || col_ndx_begin <= m_cols.size());
    for (size_t i = col_ndx_begin; i < m_cols.size(); ++i) {
        if (ColumnBase* col = m_cols[i])
            col->mark(2);
    }
}

void Table::mark_all_columns() noexcept
{
    TESSEL_ASSERT(is_attached());
    for (ColumnBase* col : m_cols) {
        if (col)
            col->mark(2 | 4);
    }
}

// Spreads the news of a change to the parent table and, through the columns, to tables linked with
// this one. The first call raises the allocator's content version, while the call on the parent
// passes false and just takes that number over. If the version goes from 7 to 8, a table already
// at 8 returns at once, so two tables that lead to each other do not call back and forth without
// end.
void Table::bump_version(bool bump_global) const noexcept
{
    Allocator& alloc = get_alloc();
    if (bump_global)
        alloc.bump_content_version();
    uint64_t current = alloc.get_content_version();
    // The comparison ends cycles through links and parents.
    if (m_version == current)
        return;
    m_version = current;
    if (const Table* parent = get_parent_table_ptr())
        parent->bump_version(false);
    for (ColumnBase* col : m_cols) {
        if (col)
            col->bump_link_origin_version();
    }
}

// --- Columns ---

size_t Table::get_column_count() const noexcept
{
    TESSEL_ASSERT(is_attached());
    return m_spec->get_public_column_count();
}

DataType Table::get_column_type(size_t column_ndx) const noexcept
{
    // The bound is the full column count, hidden backlink columns included, while get_column_name
    // stops at the public ones.
    TESSEL_ASSERT(column_ndx < m_spec->get_column_count());
    return m_spec->get_public_column_type(column_ndx);
}

ColumnType Table::get_real_column_type(size_t column_ndx) const noexcept
{
    TESSEL_ASSERT(column_ndx < m_spec->get_column_count());
    return m_spec->get_column_type(column_ndx);
}

StringData Table::get_column_name(size_t column_ndx) const noexcept
{
    TESSEL_ASSERT(column_ndx < get_column_count());
    return m_spec->get_column_name(column_ndx);
}

size_t Table::get_column_index(StringData name) const noexcept
{
    return m_spec->get_column_index(name);
}

namespace {
// Thrown apart from the checks of every cell write and nullability query,
// which would otherwise set up the exception on every call.
[[noreturn, gnu::cold, gnu::noinline]] void throw_table_logic_error(LogicError::ErrorKind kind)
{
    throw LogicError(kind);
}
} // namespace

void Table::throw_detached_accessor()
{
    throw_table_logic_error(LogicError::detached_accessor);
}

// A table with a spec of its own asks the column accessor. A subtable asks the shared spec,
// because without nodes it has no column accessor to ask. A column index out of range gives false
// and no error.
bool Table::has_search_index(size_t column_ndx) const noexcept
{
    TESSEL_ASSERT(is_attached());
    if (!has_shared_type()) {
        if (column_ndx >= m_cols.size() || !m_cols[column_ndx])
            return false;
        return m_cols[column_ndx]->has_search_index();
    }
    if (column_ndx >= m_spec->get_public_column_count())
        return false;
    return (m_spec->get_column_attr(column_ndx) & col_attr_Indexed) != 0;
}

// Making the missing nodes is a write, so this form belongs on paths that may change the file.
// Afterwards m_cols has a slot for each column of the spec, which the bounds check relies on.
ColumnBase& Table::get_column_base(size_t column_ndx)
{
    if (!m_columns.is_attached())
        materialize_columns();
    TESSEL_ASSERT_3(column_ndx, <, m_cols.size());
    return *m_cols[column_ndx];
}

// The static_cast relies on the type in the spec being one of the two link types, whose column
// classes both derive from LinkColumnBase. Other column kinds must not come here.
LinkColumnBase& Table::get_column_link_base(size_t column_ndx)
{
    ColumnBase& col = get_column_base(column_ndx);
    TESSEL_ASSERT(column_ndx < m_spec->get_column_count());
    TESSEL_ASSERT(m_spec->get_column_type(column_ndx) == col_type_Link ||
                  m_spec->get_column_type(column_ndx) == col_type_LinkList);
    return static_cast<LinkColumnBase&>(col);
}

TimestampColumn& Table::get_column_timestamp(size_t column_ndx)
{
    return get_column<TimestampColumn>(column_ndx);
}

const LinkColumnBase& Table::get_column_link_base_const(size_t column_ndx) const noexcept
{
    const ColumnBase& col = get_column_base(column_ndx);
    TESSEL_ASSERT(column_ndx < m_spec->get_column_count());
    TESSEL_ASSERT(m_spec->get_column_type(column_ndx) == col_type_Link ||
                  m_spec->get_column_type(column_ndx) == col_type_LinkList);
    return static_cast<const LinkColumnBase&>(col);
}

// Goes straight to the slot and does not make columns as get_column_base would, so the columns
// must be there already and the index in range. The typeid test wants the exact class before the
// cast.
LinkColumn& Table::get_column_link(size_t column_ndx) noexcept
{
    ColumnBase& col = *m_cols[column_ndx];
    TESSEL_ASSERT(typeid(LinkColumn) == typeid(col));
    return static_cast<LinkColumn&>(col);
}

LinkListColumn& Table::get_column_link_list(size_t column_ndx) noexcept
{
    ColumnBase& col = *m_cols[column_ndx];
    TESSEL_ASSERT(typeid(LinkListColumn) == typeid(col));
    return static_cast<LinkListColumn&>(col);
}

BacklinkColumn& Table::get_column_backlink(size_t column_ndx) noexcept
{
    ColumnBase& col = *m_cols[column_ndx];
    TESSEL_ASSERT(typeid(BacklinkColumn) == typeid(col));
    return static_cast<BacklinkColumn&>(col);
}

// Null when the slot has no accessor yet or its link column is not bound to a target.
// update_backlink_origin_columns depends on that to pass over a column that is still being set up.
Table* Table::get_link_target_table_ptr(size_t column_ndx) const noexcept
{
    TESSEL_ASSERT(is_attached());
    TESSEL_ASSERT(m_columns.is_attached());
    TESSEL_ASSERT(column_ndx < m_cols.size());
    ColumnBase* col = m_cols[column_ndx];
    if (!col)
        return nullptr;
    auto* link = dynamic_cast<LinkColumnBase*>(col);
    TESSEL_ASSERT(dynamic_cast<LinkColumnBase*>(col));
    return link->has_target_table() ? &link->get_target_table() : nullptr;
}

// --- Group and parents ---

size_t Table::get_group_level_index() const noexcept
{
    TESSEL_ASSERT(is_attached());
    // A subtable with a shared spec has no top array, so it has no place in a group and the answer
    // is npos. The same goes for a table whose parent belongs to no group. Otherwise the index is
    // the slot that the top array has under the group.
    if (!m_top.is_attached())
        return npos;
    if (auto* parent = dynamic_cast<Parent*>(m_top.get_parent())) {
        if (parent->owning_group())
            return m_top.get_ndx_in_parent();
    }
    return npos;
}

Group* Table::get_parent_group() const noexcept
{
    TESSEL_ASSERT(is_attached());
    if (!m_top.is_attached())
        return nullptr;
    if (auto* parent = dynamic_cast<Parent*>(m_top.get_parent()))
        return parent->owning_group();
    return nullptr;
}

StringData Table::get_name() const noexcept
{
    TESSEL_ASSERT(is_attached());
    if (!m_top.is_attached())
        return StringData("", 0);
    if (auto* parent = dynamic_cast<Parent*>(m_top.get_parent())) {
        if (parent->owning_group())
            return parent->child_table_name(m_top.get_ndx_in_parent());
    }
    return StringData("", 0);
}

bool Table::is_group_level() const noexcept
{
    return get_parent_group() != nullptr;
}

// Null for a table that does not sit in a column of another table. When asked for, the column it
// sits in comes back through column_ndx_out.
Table* Table::get_parent_table_ptr(size_t* column_ndx_out) noexcept
{
    if (auto* parent = dynamic_cast<Parent*>(get_own_parent()))
        return parent->owning_table(column_ndx_out);
    return nullptr;
}

const Table* Table::get_parent_table_ptr(size_t* column_ndx_out) const noexcept
{
    return const_cast<Table*>(this)->get_parent_table_ptr(column_ndx_out);
}

size_t Table::get_parent_row_index() const noexcept
{
    auto* parent = dynamic_cast<Parent*>(get_own_parent());
    // A parent may exist without an owning table. The second test keeps the position under such a
    // parent from being taken for a row.
    if (!parent || !parent->owning_table())
        return npos;
    return get_own_ndx_in_parent();
}

// Writes the path from the inside out: first the row this table sits in, then whatever the parent
// adds, starting one entry further on. The assertion wants room for at least this table's own
// entry. The returned pointer is the one the last parent in the chain gives back, which marks the
// end of the path.
size_t* Table::fill_subtable_path(size_t* begin, size_t* end) const noexcept
{
    TESSEL_ASSERT_EX(begin < end, begin != nullptr, end != nullptr);
    ArrayParent* parent = get_own_parent();
    TESSEL_ASSERT(parent);
    auto* table_parent = dynamic_cast<Parent*>(parent);
    TESSEL_ASSERT(dynamic_cast<Parent*>(parent));
    *begin = get_own_ndx_in_parent();
    return table_parent->fill_subtable_path(begin + 1, end);
}

size_t Table::get_link_target_table_index(size_t column_ndx) const noexcept
{
    return m_spec->get_link_target_table_ndx(column_ndx);
}

// The link column must be bound to its target. The backlink column is looked up in the target's
// spec by this table's index in the group together with the link column's index, the pair that
// identifies it there.
size_t Table::get_link_backlink_column_index(size_t column_ndx) const noexcept
{
    const Table* target = get_link_target_table_ptr(column_ndx);
    TESSEL_ASSERT(target);
    return target->m_spec->find_backlink_column(get_group_level_index(), column_ndx);
}

// --- Registries ---

void Table::register_row_accessor(RowAccessorBase* row, size_t row_ndx) const noexcept
{
    // Puts the accessor at the head of a doubly linked list, which needs no allocation and takes
    // the same time however long the list is. m_row_ndx is set before the index sees the accessor,
    // because the index files it under that value.
    util::LockGuard lock(m_accessor_mutex);
    row->m_row_ndx = row_ndx;
    row->m_prev = nullptr;
    row->m_next = m_row_accessors;
    if (m_row_accessors)
        m_row_accessors->m_prev = row;
    m_row_accessors = row;
    if (m_row_accessor_index) {
        // Registration may not fail: without room the index goes instead.
        try {
            m_row_accessor_index->add(*row);
        }
        catch (...) {
            drop_row_accessor_index();
        }
    }
}

void Table::unregister_row_accessor(RowAccessorBase* row) const noexcept
{
    util::LockGuard lock(m_accessor_mutex);
    unlink_row_accessor(*row);
}

// Hands the list position and the table reference of one accessor to another. If `to` is
// registered, it must be with this table, since it is unlinked from this list. That comes before
// the neighbours are copied: when `to` stands right before `from`, the copied m_prev would
// otherwise point at `to` itself.
void Table::move_row_accessor(RowAccessorBase& from, RowAccessorBase& to) const noexcept
{
    util::LockGuard lock(m_accessor_mutex);
    if (to.m_table) {
        // `to` holds a reference of its own, so `from`'s is never the last
        // one released while the mutex is held.
        unlink_row_accessor(to);
        from.m_table.reset();
    }
    else {
        to.m_table = std::move(from.m_table);
    }
    // Taken out while m_row_ndx is still known, and added back under the new pointer once `to`
    // carries the row: the index reads its key from the accessor.
    if (m_row_accessor_index)
        m_row_accessor_index->remove(from);
    to.m_prev = from.m_prev;
    to.m_next = from.m_next;
    if (to.m_prev)
        to.m_prev->m_next = &to;
    else
        m_row_accessors = &to;
    if (to.m_next)
        to.m_next->m_prev = &to;
    to.m_row_ndx = from.m_row_ndx;
    if (m_row_accessor_index) {
        try {
            m_row_accessor_index->add(to);
        }
        catch (...) {
            drop_row_accessor_index();
        }
    }
}

// The removal has to come before the assignment, as the index finds the accessor under the row it
// still carries. The list itself needs no change, because it is not kept in row order.
void Table::set_row_accessor_row(RowAccessorBase& row, size_t row_ndx) const noexcept
{
    util::LockGuard lock(m_accessor_mutex);
    if (m_row_accessor_index)
        m_row_accessor_index->remove(row);
    row.m_row_ndx = row_ndx;
    if (m_row_accessor_index) {
        try {
            m_row_accessor_index->add(row);
        }
        catch (...) {
            drop_row_accessor_index();
        }
    }
}

uint64_t Table::row_accessor_steps() noexcept
{
    return g_row_accessor_steps.load(std::memory_order_relaxed);
}

// The list holds all the accessors without the index, so dropping the index costs time and loses
// nothing. With the walked total back at 0, a new index has to be earned by further walks.
void Table::drop_row_accessor_index() const noexcept
{
    m_row_accessor_index.reset();
    m_row_accessors_walked = 0;
}

void Table::discard_row_accessors() noexcept
{
    // Whoever runs this holds a reference of its own, so the releases below
    // never delete this accessor while its mutex is held.
    util::LockGuard lock(m_accessor_mutex);
    drop_row_accessor_index();
    for (RowAccessorBase* row = m_row_accessors; row;) {
        // Read before the reference is let go: after that the accessor no longer belongs to this
        // table and should not be touched.
        RowAccessorBase* next = row->m_next;
        row->m_table.reset();
        row = next;
    }
    m_row_accessors = nullptr;
}

uint64_t Table::view_registry_steps() noexcept
{
    return g_view_registry_steps.load(std::memory_order_relaxed);
}

// The view remembers its position in m_views, so that unregister_view and move_registered_view
// find it without a search.
void Table::register_view(TableViewBase* view)
{
    util::LockGuard lock(m_accessor_mutex);
    m_views.push_back(view);
    view->m_registry_slot = m_views.size() - 1;
    g_view_registry_steps.fetch_add(1, std::memory_order_relaxed);
}

void Table::unregister_view(TableViewBase* view) noexcept
{
    util::LockGuard lock(m_accessor_mutex);
    size_t slot = view->m_registry_slot;
    g_view_registry_steps.fetch_add(1, std::memory_order_relaxed);
    // A view that discard_views has let go carries npos and ends here. The pointer test catches a
    // slot that belongs to another view by now.
    if (slot >= m_views.size() || m_views[slot] != view)
        return;
    // The last view fills the gap, so the others keep their slots: taking A out of A, B, C leaves
    // C, B. When the view is itself the last one, it is written over itself and popped. That is
    // why its slot is set to npos at the very end and not before.
    TableViewBase* last = m_views.back();
    m_views[slot] = last;
    last->m_registry_slot = slot;
    m_views.pop_back();
    view->m_registry_slot = npos;
}

// The new view takes over the slot as it is, so the order of m_views does not change. The old one
// is left with npos, and unregistering it later has no effect.
void Table::move_registered_view(TableViewBase* old_view, TableViewBase* new_view) noexcept
{
    util::LockGuard lock(m_accessor_mutex);
    size_t slot = old_view->m_registry_slot;
    g_view_registry_steps.fetch_add(1, std::memory_order_relaxed);
    if (slot >= m_views.size() || m_views[slot] != old_view)
        TESSEL_ASSERT(false);
    m_views[slot] = new_view;
    new_view->m_registry_slot = slot;
    old_view->m_registry_slot = npos;
}

// Sets each view's slot to npos before its reference goes, so that a view destroyed later finds
// nothing to unregister. The caller must hold a reference of its own: the resets happen with the
// mutex locked, and the last of them must not delete the table that the mutex lives in.
void Table::discard_views() noexcept
{
    util::LockGuard lock(m_accessor_mutex);
    for (TableViewBase* view : m_views) {
        view->m_registry_slot = npos;
        view->m_table.reset();
    }
    m_views.clear();
}

// The next pointer is read before the call, so adjust may unlink the accessor that it is given.
// Nothing is locked here: the caller holds m_accessor_mutex.
template <class F>
void Table::for_each_row_accessor(F&& adjust) noexcept
{
    for (RowAccessorBase* row = m_row_accessors; row;) {
        RowAccessorBase* next = row->m_next;
        adjust(*row);
        row = next;
    }
}

// The views may be adjusted during the walk but not registered or removed, since that would change
// m_views under the loop. The caller holds the mutex.
template <class F>
void Table::for_each_view(F&& adjust) noexcept
{
    for (TableViewBase* view : m_views)
        adjust(*view);
}

// Takes the accessor out of the index and the list, and leaves its own m_prev, m_next and m_table
// for the caller to reset or overwrite. m_row_ndx must still be the row that it is filed under, or
// the index would not find it.
void Table::unlink_row_accessor(RowAccessorBase& row) const noexcept
{
    if (m_row_accessor_index)
        m_row_accessor_index->remove(row);
    if (row.m_prev)
        row.m_prev->m_next = row.m_next;
    else
        m_row_accessors = row.m_next;
    if (row.m_next)
        row.m_next->m_prev = row.m_prev;
}

// An accessor on the insertion row moves as well, since the new rows go in before it. With two
// rows inserted at 3, an accessor on row 3 goes to 5 and one on row 2 stays. Many keys may change
// at once, so the index is dropped and not updated.
void Table::adjust_row_accessors_after_insert(size_t row_ndx, size_t num_rows) noexcept
{
    util::LockGuard lock(m_accessor_mutex);
    drop_row_accessor_index();
    for_each_row_accessor([&](RowAccessorBase& row) {
        if (row.m_row_ndx >= row_ndx)
            row.m_row_ndx += num_rows;
    });
    for_each_view([&](TableViewBase& view) { view.adjust_after_insert_rows(row_ndx, num_rows); });
}

void Table::adjust_row_accessors_after_erase(size_t row_ndx, size_t num_rows) noexcept
{
    util::LockGuard lock(m_accessor_mutex);
    drop_row_accessor_index();
    // Three cases by position. With rows 3 and 4 erased, end is 5: an accessor on row 7 goes to 5,
    // one on row 3 or 4 is unlinked and loses its table, and one on row 2 stays. Testing against
    // end first leaves just the lower bound for the second test.
    size_t end = row_ndx + num_rows;
    for_each_row_accessor([&](RowAccessorBase& row) {
        if (row.m_row_ndx >= end) {
            row.m_row_ndx -= num_rows;
        }
        else if (row.m_row_ndx >= row_ndx) {
            unlink_row_accessor(row);
            row.m_table.reset();
        }
    });
    for_each_view([&](TableViewBase& view) { view.adjust_after_erase_rows(row_ndx, num_rows); });
}

void Table::adjust_row_accessors_after_move_over(size_t from_row_ndx, size_t to_row_ndx) noexcept
{
    util::LockGuard lock(m_accessor_mutex);
    if (m_row_accessor_index) {
        size_t steps = 1;
        while (RowAccessorBase* row = m_row_accessor_index->at(to_row_ndx)) {
            // Unlinking also takes the accessor out of the index. The loop needs that to come to
            // an end, since at would otherwise return the same one again.
            unlink_row_accessor(*row);
            row->m_table.reset();
            ++steps;
        }
        while (RowAccessorBase* row = m_row_accessor_index->at(from_row_ndx)) {
            // Out, renumbered, and in again, because the index files the accessor under m_row_ndx.
            // Left where it was, it would turn up under from_row_ndx once more.
            m_row_accessor_index->remove(*row);
            row->m_row_ndx = to_row_ndx;
            ++steps;
            try {
                m_row_accessor_index->add(*row);
            }
            catch (...) {
                // The walk below finishes the renumbering.
                drop_row_accessor_index();
                break;
            }
        }
        g_row_accessor_steps.fetch_add(steps, std::memory_order_relaxed);
    }
    if (!m_row_accessor_index) {
        size_t walked = 0;
        for_each_row_accessor([&](RowAccessorBase& row) {
            ++walked;
            // The destination is tested first. When the removed row was the last one, both indexes
            // are equal, and its accessors have to be let go and not kept as moved ones.
            if (row.m_row_ndx == to_row_ndx) {
                unlink_row_accessor(row);
                row.m_table.reset();
            }
            else if (row.m_row_ndx == from_row_ndx) {
                row.m_row_ndx = to_row_ndx;
            }
        });
        m_row_accessors_walked += walked;
        // The walks add up until they have cost 32 times the list. With 100 accessors a walk adds
        // 100, so the 32nd one brings the total to 3200 and the index is built. With 50 accessors
        // it is not built, however many walks there are.
        if (walked >= min_indexed_row_accessors &&
            m_row_accessors_walked >= walks_before_row_accessor_index * walked) {
            try {
                m_row_accessor_index = std::make_unique<RowAccessorIndex>();
                for_each_row_accessor([&](RowAccessorBase& row) { m_row_accessor_index->add(row); });
                // Filling the index is counted as a second pass over the accessors.
                walked *= 2;
            }
            catch (...) {
                drop_row_accessor_index();
            }
        }
        g_row_accessor_steps.fetch_add(walked, std::memory_order_relaxed);
    }
    for_each_view([&](TableViewBase& view) { view.adjust_after_move_last_over(from_row_ndx, to_row_ndx); });
}

// Takes one pass for a whole set of removals, where the single adjustments would take one for each
// removed row. new_index gives a row's final place, or npos for a row that is gone.
void Table::adjust_row_accessors_after_erase_set(const RowErasure& erasure) noexcept
{
    util::LockGuard lock(m_accessor_mutex);
    drop_row_accessor_index();
    for_each_row_accessor([&](RowAccessorBase& row) {
        size_t to = erasure.new_index(row.m_row_ndx);
        if (to == npos) {
            unlink_row_accessor(row);
            row.m_table.reset();
        }
        else {
            row.m_row_ndx = to;
        }
    });
    for_each_view([&](TableViewBase& view) { view.adjust_after_erase_set(erasure); });
}

// The rows must be in ascending order and without duplicates, as erase_row_set makes them. For
// removal by moving the last row over, m_removed holds them from the top down, the order in which
// they go. Otherwise it stays ascending for the binary search in new_index. m_done starts out as
// if all the removals succeed; stopped_after corrects it when one fails.
RowErasure::RowErasure(const std::vector<size_t>& rows, bool move_last_over, size_t prior_num_rows)
    : m_move_last_over(move_last_over)
    , m_prior_num_rows(prior_num_rows)
    , m_removed(move_last_over ? std::vector<size_t>(rows.rbegin(), rows.rend()) : rows)
    , m_done(rows.size())
{
    if (move_last_over)
        replay_moves();
}

// Here the steps come in the order of removal already, and each is an index as it stands at its
// own turn. The same number may therefore appear more than once, and the steps must not be sorted.
RowErasure::RowErasure(InTurn, std::vector<size_t> steps, size_t prior_num_rows)
    : m_move_last_over(true)
    , m_prior_num_rows(prior_num_rows)
    , m_removed(std::move(steps))
    , m_done(m_removed.size())
{
    replay_moves();
}

void RowErasure::replay_moves()
{
    // Replays the removals on the positions they touch: where the row now
    // at each touched position started out.
    std::map<size_t, size_t> origin;
    auto origin_of = [&](size_t pos) {
        auto it = origin.find(pos);
        return it == origin.end() ? pos : it->second;
    };
    // At most two entries for each removal: the row that went and the row that filled its gap.
    m_moved.reserve(m_removed.size() * 2);
    size_t size = m_prior_num_rows;
    // For 6 rows with 4 and then 1 removed: row 5 fills position 4, and then the row at position
    // 4, which is still the old row 5, fills position 1. origin ends with 1 coming from 5. Sorted,
    // m_moved says that 1 is gone, 4 is gone and 5 is now at 1. Rows 0, 2 and 3 have no entry,
    // which means that they stayed.
    for (size_t r : m_removed) {
        size_t last = size - 1;
        m_moved.emplace_back(origin_of(r), npos);
        // Skipped when the last row itself goes, since nothing fills its place. The erase below
        // then drops whatever was noted for that position.
        if (r != last)
            origin[r] = origin_of(last);
        origin.erase(last);
        --size;
    }
    for (const auto& [pos, row] : origin)
        m_moved.emplace_back(row, pos);
    std::sort(m_moved.begin(), m_moved.end());
}

// Maps a row's index from before the removals to the one after them, or to npos when the row is
// gone. When all the removals were made, a binary search finds the answer. After a failed one, the
// index is worked out from the m_done removals that did happen.
size_t RowErasure::new_index(size_t row_ndx) const noexcept
{
    size_t n = m_removed.size();
    if (m_done < n) {
        // Only after a failed removal: each accessor replays the removals
        // that were made.
        if (!m_move_last_over) {
            // Removal runs from the highest index down, so the ones that were made are the last
            // m_done entries. With 2, 5 and 7 to remove and two done, 5 and 7 are gone: row 8
            // becomes 6, and row 2 is still there.
            auto first = m_removed.end() - ptrdiff_t(m_done);
            auto it = std::lower_bound(first, m_removed.end(), row_ndx);
            if (it != m_removed.end() && *it == row_ndx)
                return npos;
            return row_ndx - size_t(it - first);
        }
        for (size_t i = 0; i < m_done; ++i) {
            size_t r = m_removed[i];
            // The table is one row shorter at each step, so the last row at step i is
            // m_prior_num_rows - 1 - i. The test for the removed row comes first: when it is also
            // the last one, it is gone and has not moved.
            size_t last = m_prior_num_rows - 1 - i;
            if (row_ndx == r)
                return npos;
            if (row_ndx == last)
                row_ndx = r;
        }
        return row_ndx;
    }
    if (m_move_last_over) {
        // Paired with 0, the row sorts no later than any entry of its own, so lower_bound lands on
        // that entry if there is one. A row without an entry did not move and keeps its index.
        auto it = std::lower_bound(m_moved.begin(), m_moved.end(), std::make_pair(row_ndx, size_t(0)));
        return it != m_moved.end() && it->first == row_ndx ? it->second : row_ndx;
    }
    // The distance from the front is the number of removed rows below this one. With 2 and 5
    // removed, row 6 becomes 4.
    auto it = std::lower_bound(m_removed.begin(), m_removed.end(), row_ndx);
    if (it != m_removed.end() && *it == row_ndx)
        return npos;
    return row_ndx - size_t(it - m_removed.begin());
}

void Table::adjust_row_accessors_after_swap(size_t row_ndx_1, size_t row_ndx_2) noexcept
{
    util::LockGuard lock(m_accessor_mutex);
    drop_row_accessor_index();
    for_each_row_accessor([&](RowAccessorBase& row) {
        // One pass with an else: in two separate passes, an accessor just sent to the second row
        // would be sent straight back.
        if (row.m_row_ndx == row_ndx_1)
            row.m_row_ndx = row_ndx_2;
        else if (row.m_row_ndx == row_ndx_2)
            row.m_row_ndx = row_ndx_1;
    });
    for_each_view([&](TableViewBase& view) { view.adjust_after_swap_rows(row_ndx_1, row_ndx_2); });
}

void Table::adjust_row_accessors_after_move(size_t from_ndx, size_t to_ndx) noexcept
{
    util::LockGuard lock(m_accessor_mutex);
    drop_row_accessor_index();
    for_each_row_accessor([&](RowAccessorBase& row) {
        // Moving row 1 to 3 sends an accessor on 1 to 3, and those on 2 and 3 down to 1 and 2.
        // Moving row 3 to 1 sends 3 to 1, and those on 1 and 2 up to 2 and 3. Accessors outside
        // the stretch between the two indexes stay where they are.
        size_t r = row.m_row_ndx;
        if (r == from_ndx)
            row.m_row_ndx = to_ndx;
        else if (from_ndx < r && r <= to_ndx)
            row.m_row_ndx = r - 1;
        else if (to_ndx <= r && r < from_ndx)
            row.m_row_ndx = r + 1;
    });
    for_each_view([&](TableViewBase& view) { view.adjust_after_move_row(from_ndx, to_ndx); });
}

// Moves accessors from a row that is about to go onto the row that takes its place, so that they
// outlive the removal. Accessors already on the new row stay, and the two groups then share it.
// Views are not adjusted here.
void Table::adjust_row_accessors_after_merge(size_t old_row_ndx, size_t new_row_ndx) noexcept
{
    util::LockGuard lock(m_accessor_mutex);
    drop_row_accessor_index();
    for_each_row_accessor([&](RowAccessorBase& row) {
        if (row.m_row_ndx == old_row_ndx)
            row.m_row_ndx = new_row_ndx;
    });
}

// Passes the insertion on to the column accessors as well as to the table's own row accessors and
// views. m_size is not changed here; refresh_column_accessors is what reads it again. A null slot
// is a column whose accessor is not built yet.
void Table::adjust_accessors_insert_rows(size_t row_ndx, size_t num_rows) noexcept
{
    adjust_row_accessors_after_insert(row_ndx, num_rows);
    for (ColumnBase* col : m_cols) {
        if (col)
            col->adjust_acc_insert_rows(row_ndx, num_rows);
    }
}

void Table::adjust_accessors_erase_rows(size_t row_ndx, size_t num_rows) noexcept
{
    adjust_row_accessors_after_erase(row_ndx, num_rows);
    for (ColumnBase* col : m_cols) {
        if (!col)
            continue;
        // A link list column caches a list accessor for every list the app
        // read, and takes the run at once; the other columns keep few
        // entries, if any: one row at a time, the last first, as the rows
        // went.
        if (auto* lists = dynamic_cast<LinkListColumn*>(col)) {
            lists->adjust_acc_erase_rows(row_ndx, num_rows);
            continue;
        }
        // Tests i before lowering it, so the count down ends cleanly even when row_ndx is 0. For
        // rows 3 and 4 it visits 4 and then 3, and the lower index is still right when its turn
        // comes.
        for (size_t i = row_ndx + num_rows; i-- > row_ndx;)
            col->adjust_acc_erase_row(i);
    }
}

void Table::adjust_accessors_move_over(size_t from_row_ndx, size_t to_row_ndx) noexcept
{
    adjust_row_accessors_after_move_over(from_row_ndx, to_row_ndx);
    for (ColumnBase* col : m_cols) {
        if (col)
            col->adjust_acc_move_over(from_row_ndx, to_row_ndx);
    }
}

void Table::adjust_accessors_swap_rows(size_t row_ndx_1, size_t row_ndx_2) noexcept
{
    adjust_row_accessors_after_swap(row_ndx_1, row_ndx_2);
    for (ColumnBase* col : m_cols) {
        if (col)
            col->adjust_acc_swap_rows(row_ndx_1, row_ndx_2);
    }
}

void Table::adjust_accessors_move_row(size_t from_ndx, size_t to_ndx) noexcept
{
    adjust_row_accessors_after_move(from_ndx, to_ndx);
    for (ColumnBase* col : m_cols) {
        if (col)
            col->adjust_acc_move_row(from_ndx, to_ndx);
    }
}

void Table::adjust_accessors_merge_rows(size_t old_row_ndx, size_t new_row_ndx) noexcept
{
    adjust_row_accessors_after_merge(old_row_ndx, new_row_ndx);
    for (ColumnBase* col : m_cols) {
        if (col)
            col->adjust_acc_merge_rows(old_row_ndx, new_row_ndx);
    }
}

void Table::adjust_accessors_clear() noexcept
{
    discard_row_accessors();
    for (ColumnBase* col : m_cols) {
        if (col)
            col->adjust_acc_clear();
    }
    // Locked just for the views: discard_row_accessors above takes the mutex itself and has given
    // it back by now.
    util::LockGuard lock(m_accessor_mutex);
    for_each_view([](TableViewBase& view) { view.adjust_after_clear(); });
}

// Puts the accessor into the state of a subtable without nodes: no columns array, no slots and no
// rows. Child accessors are let go before the column accessors that hold them are deleted. The
// nodes are not freed here.
void Table::adjust_accessors_clear_subtable() noexcept
{
    discard_row_accessors();
    for (ColumnBase* col : m_cols) {
        if (col)
            col->discard_child_accessors();
    }
    destroy_column_accessors();
    m_columns.detach();
    m_size = 0;
}

// Asks for an accessor that the column already has. The reference is empty when the subtable has
// no nodes, when the column has no accessor, or when the column answers null.
TableRef Table::get_subtable_accessor(size_t column_ndx, size_t row_ndx) const noexcept
{
    TESSEL_ASSERT(is_attached());
    TESSEL_ASSERT(!m_columns.is_attached() || column_ndx < m_cols.size());
    if (!m_columns.is_attached())
        return TableRef();
    ColumnBase* col = m_cols[column_ndx];
    if (!col)
        return TableRef();
    // The column counts the accessor it hands out; the reference takes
    // that count over.
    Table* subtable = col->get_subtable_accessor(row_ndx);
    TableRef ref(subtable);
    if (subtable)
        subtable->unbind_ptr();
    return ref;
}

void Table::drop_subtable_accessor(size_t column_ndx, size_t row_ndx) noexcept
{
    TESSEL_ASSERT(is_attached());
    TESSEL_ASSERT(!m_columns.is_attached() || column_ndx < m_cols.size());
    if (!m_columns.is_attached())
        return;
    if (ColumnBase* col = m_cols[column_ndx])
        col->drop_subtable_accessor(row_ndx);
}

// Goes through the rows of the first column on the path and calls itself for each further step,
// until the updater can be applied to the subtables at the end. The path 2, 0 leads to the
// subtables in column 0 of those in column 2. Without an updater no columns are added or removed,
// and the walk just makes cached subtables read their spec again.
void Table::update_subtables(const size_t* col_path_begin, const size_t* col_path_end, SubtableUpdater* updater)
{
    size_t col_path_size = size_t(col_path_end - col_path_begin);
    TESSEL_ASSERT(col_path_size >= 1);
    size_t col_ndx = *col_path_begin;
    TESSEL_ASSERT(col_ndx < m_spec->get_column_count());
    TESSEL_ASSERT(get_real_column_type(col_ndx) == col_type_Table);
    auto& subtables = get_column<SubtableColumn>(col_ndx);

    for (size_t row_ndx = 0; row_ndx < m_size; ++row_ndx) {
        TableRef subtable;
        if (Table* cached = subtables.get_subtable_accessor(row_ndx)) {
            subtable.reset(cached);
            cached->unbind_ptr();
            Spec& spec = *subtable->m_spec;
            // The schema change may have moved the nodes of the shared spec, so a cached accessor
            // reads them again before its columns are touched.
            spec.reattach_from_parent(spec.get_parent()->get_child_ref(spec.get_ndx_in_parent()));
        }
        ref_type columns_ref = subtables.get_child_ref(row_ndx);
        // A cell without nodes has no columns to change. When it gets some, materialize_columns
        // makes them from the spec as it is then.
        if (columns_ref == 0)
            continue;
        if (col_path_size == 1) {
            if (!updater)
                continue;
            // A subtable with a live accessor is changed through that accessor's own m_columns, so
            // that it follows nodes that move. Without one, a temporary array with the same place
            // in the parent does the work, and a new ref reaches the cell through it.
            if (subtable) {
                updater->update(subtables, subtable->m_columns);
                updater->update_accessor(*subtable);
            }
            else {
                Array subcolumns(get_alloc());
                subcolumns.set_parent(&subtables, row_ndx);
                subcolumns.init_from_ref(columns_ref);
                updater->update(subtables, subcolumns);
            }
            continue;
        }
        if (!subtable) {
            // Below a subtable that has no accessor there are no spec accessors waiting to be read
            // again, so a walk without an updater does not go on. With one, the accessor is made
            // in order to go deeper.
            if (!updater)
                continue;
            subtable = subtables.get_subtable_tableref(row_ndx);
        }
        subtable->update_subtables(col_path_begin + 1, col_path_end, updater);
    }
}

// Follows a column path down and lets the updater work on the accessors at its end, with
// update_parent called on this table when the path goes further. The result says whether the path
// made sense. It is also true where there is nothing to adjust, because the nodes or the column
// accessor are missing. It is false for a column that is out of range or holds no subtables.
bool Table::update_accessors(const size_t* col_path_begin, const size_t* col_path_end, AccessorUpdater& updater)
{
    TESSEL_ASSERT(is_attached());
    if (col_path_begin == col_path_end)
        return updater.update(*this);
    updater.update_parent(*this);
    // The path comes from a log: a column that this accessor has not, or
    // that holds no subtables, is damage.
    size_t col_ndx = *col_path_begin;
    if (!m_columns.is_attached())
        return true;
    if (col_ndx >= m_cols.size())
        return false;
    ColumnBase* col = m_cols[col_ndx];
    if (!col)
        return true;
    auto* subtables = dynamic_cast<SubtableColumn*>(col);
    if (!subtables)
        return false;
    return subtables->update_table_accessors(col_path_begin + 1, col_path_end, updater);
}

void Table::InsertSubtableColumns::update(const SubtableColumn& subtables, Array& subcolumns)
{
    // The shared spec already holds the new column. Before it, the first
    // column of the subtable was at position 0 whichever column is new;
    // the subtable had no rows when the new column is its only one.
    const Spec& spec = *const_cast<SubtableColumn&>(subtables).shared_subtable_spec();
    Allocator& alloc = subcolumns.get_alloc();
    size_t num_rows = 0;
    if (spec.get_column_count() > 1 && subcolumns.size() != 0) {
        // A new column 0 has pushed the old first column to 1 in the spec, while its root is still
        // in slot 0 of subcolumns until the insert below. So the type is asked of column 1 and the
        // rows are counted in slot 0.
        size_t first = m_column_ndx == 0 ? 1 : 0;
        ColumnType type = spec.get_column_type(first);
        bool nullable = (spec.get_column_attr(first) & col_attr_Nullable) != 0 || type == col_type_Link;
        num_rows = ColumnBase::column_size_from_ref(type, subcolumns.checked_ref(0), alloc, nullable);
    }
    ref_type ref = create_column(ColumnType(m_type), num_rows, m_nullable, alloc);
    _impl::RefDestroyGuard guard(ref, alloc);
    // The slot comes from the spec that already holds the new column, so the index slots of
    // indexed columns before it are counted in.
    subcolumns.insert(spec.get_column_ndx_in_parent(m_column_ndx), int64_t(ref));
    guard.release();
}

// Comes after update has put the new root in place. The slot is opened as null, and the refresh
// then builds the new column accessor and gives the later ones their new positions.
void Table::InsertSubtableColumns::update_accessor(Table& subtable)
{
    TESSEL_ASSERT(subtable.is_attached());
    if (subtable.m_columns.is_attached()) {
        TESSEL_ASSERT(m_column_ndx <= subtable.m_cols.size());
        subtable.m_cols.insert(subtable.m_cols.begin() + std::ptrdiff_t(m_column_ndx), nullptr);
    }
    subtable.refresh_column_accessors(m_column_ndx);
    subtable.bump_version(false);
}

// The nodes are destroyed before the slot goes, since the slot holds the ref to them. The index
// root follows the column's root and slides into the same position when that is erased. With the
// slots root A, index A, root B and position 0, erasing twice at 0 leaves root B.
void Table::EraseSubtableColumns::update(const SubtableColumn&, Array& subcolumns)
{
    Array::destroy_deep(subcolumns.checked_ref(m_ndx_in_parent), subcolumns.get_alloc());
    subcolumns.erase(m_ndx_in_parent);
    if (m_has_search_index) {
        Array::destroy_deep(subcolumns.checked_ref(m_ndx_in_parent), subcolumns.get_alloc());
        subcolumns.erase(m_ndx_in_parent);
    }
}

void Table::EraseSubtableColumns::update_accessor(Table& subtable)
{
    TESSEL_ASSERT(subtable.is_attached());
    if (subtable.m_columns.is_attached()) {
        TESSEL_ASSERT(m_column_ndx < subtable.m_cols.size());
        if (ColumnBase* col = subtable.m_cols[m_column_ndx]) {
            col->discard_child_accessors();
            delete col;
        }
        subtable.m_cols.erase(subtable.m_cols.begin() + std::ptrdiff_t(m_column_ndx));
    }
    // The later columns have moved to lower slots, so all from the erased position on are
    // refreshed.
    subtable.refresh_column_accessors(m_column_ndx);
    subtable.bump_version(false);
}

// --- Schema ---

DescriptorRef Table::get_descriptor()
{
    TESSEL_ASSERT(is_attached());
    // m_descriptor is a weak reference. As long as somebody holds the descriptor, each call
    // returns the same one, and it disappears by itself with its last holder. detach uses the same
    // reference to reach a descriptor that is still in use.
    if (!has_shared_type()) {
        if (DescriptorRef desc = m_descriptor.lock())
            return desc;
        auto desc = std::make_shared<Descriptor>();
        desc->attach(this, nullptr, m_spec);
        m_descriptor = desc;
        return desc;
    }
    ArrayParent* array_parent = m_columns.get_parent();
    auto* parent = dynamic_cast<Parent*>(array_parent);
    TESSEL_ASSERT(dynamic_cast<Parent*>(array_parent));
    size_t column_ndx = npos;
    // The schema of a subtable belongs to its parent's spec, so the parent table is asked for its
    // descriptor. That table does the same in turn, until one with a spec of its own is reached.
    // owning_table also fills in the column that this subtable sits in.
    Table* parent_table = parent->owning_table(&column_ndx);
    TESSEL_ASSERT(parent_table);
    return parent_table->get_descriptor()->get_subdescriptor(column_ndx);
}

ConstDescriptorRef Table::get_descriptor() const
{
    return const_cast<Table*>(this)->get_descriptor();
}

DescriptorRef Table::get_subdescriptor(size_t column_ndx)
{
    return get_descriptor()->get_subdescriptor(column_ndx);
}

ConstDescriptorRef Table::get_subdescriptor(size_t column_ndx) const
{
    return const_cast<Table*>(this)->get_subdescriptor(column_ndx);
}

size_t Table::add_column(DataType type, StringData name, bool nullable, DescriptorRef* subdesc)
{
    TESSEL_ASSERT(is_attached());
    // The public count is the position after the last public column and before the hidden backlink
    // columns, which have to stay at the end.
    size_t column_ndx = m_spec->get_public_column_count();
    insert_column(column_ndx, type, name, nullable, subdesc);
    return column_ndx;
}

void Table::insert_column(size_t column_ndx, DataType type, StringData name, bool nullable, DescriptorRef* subdesc)
{
    TESSEL_ASSERT(is_attached());
    TESSEL_ASSERT(!has_shared_type());
    get_descriptor()->insert_column(column_ndx, type, name, subdesc, nullable);
}

size_t Table::add_column_link(DataType type, StringData name, Table& target, LinkType link_type)
{
    TESSEL_ASSERT(is_attached());
    size_t column_ndx = m_spec->get_public_column_count();
    insert_column_link(column_ndx, type, name, target, link_type);
    return column_ndx;
}

void Table::insert_column_link(size_t column_ndx, DataType type, StringData name, Table& target,
                               LinkType link_type)
{
    TESSEL_ASSERT(is_attached());
    get_descriptor()->insert_column_link(column_ndx, type, name, target, link_type);
}

void Table::remove_column(size_t column_ndx)
{
    TESSEL_ASSERT(is_attached());
    TESSEL_ASSERT(!has_shared_type());
    get_descriptor()->remove_column(column_ndx);
}

LinkType Table::get_link_type(size_t column_ndx) const
{
    if (!is_attached())
        throw LogicError(LogicError::detached_accessor);
    if (column_ndx >= m_spec->get_public_column_count() || !is_link_type(m_spec->get_column_type(column_ndx)))
        throw LogicError(LogicError::illegal_data_type);
    // Weak is the plain case, without a bit of its own: a column has strong links when
    // col_attr_StrongLinks is set.
    return (m_spec->get_column_attr(column_ndx) & col_attr_StrongLinks) != 0 ? link_Strong : link_Weak;
}

void Table::set_link_type(size_t column_ndx, LinkType link_type)
{
    refuse_change_after_damage();
    int attr = m_spec->get_column_attr(column_ndx);
    int new_attr = link_type == link_Weak ? (attr & ~col_attr_StrongLinks) : (attr | col_attr_StrongLinks);
    // Nothing is written or logged when the bit is right already. Otherwise the column accessor is
    // told as well as the spec, because set_link asks the accessor whether its links are weak.
    if (new_attr == attr)
        return;
    m_spec->set_column_attr(column_ndx, new_attr);
    get_column_link_base(column_ndx).set_weak_links(link_type == link_Weak);
    if (Replication* repl = get_repl())
        repl->set_link_type(*this, column_ndx, link_type);
}

// Adds a column at any depth. For the root table, do_insert_column changes the spec, the nodes and
// the accessors. For a subtable spec, the shared spec changes first, and the updater then adds the
// column to each subtable that has nodes. The log entry comes last, after the change has gone
// through.
void Table::insert_desc_column(const Descriptor& desc, size_t column_ndx, DataType type, StringData name,
                               LinkTargetInfo& link, bool nullable)
{
    TESSEL_ASSERT(desc.is_attached());
    if (name.size() > max_column_name_length)
        throw LogicError(LogicError::column_name_too_long);
    Table& root = *desc.m_root_table;
    TESSEL_ASSERT(root.is_attached());
    TESSEL_ASSERT(!root.has_shared_type());
    root.refuse_change_after_damage();
    _impl::AccessorMoveScope moving(root.get_alloc());
    // A link column stores 0 for no link, so it can hold null whatever the caller asked for.
    if (type == type_Link)
        nullable = true;

    if (desc.is_root()) {
        root.bump_version();
        root.do_insert_column(column_ndx, type, name, link, nullable);
    }
    else {
        desc.m_spec->insert_column(column_ndx, ColumnType(type), name, nullable ? col_attr_Nullable : col_attr_None);
        // A root table without rows has no subtables, so the change of the shared spec is all
        // there is to do.
        if (!root.is_empty()) {
            root.get_alloc().bump_content_version();
            InsertSubtableColumns updater(column_ndx, type, nullable);
            const_cast<Descriptor&>(desc).update_subtables(&updater);
        }
    }

    if (Replication* repl = root.get_repl())
        repl->insert_column(desc, column_ndx, type, name, link, nullable);
}

void Table::erase_desc_column(const Descriptor& desc, size_t column_ndx)
{
    TESSEL_ASSERT(desc.is_attached());
    Table& root = *desc.m_root_table;
    TESSEL_ASSERT(root.is_attached());
    TESSEL_ASSERT(!root.has_shared_type());
    TESSEL_ASSERT(column_ndx < desc.get_column_count());
    root.refuse_change_after_damage();
    _impl::AccessorMoveScope moving(root.get_alloc());

    // Only the root table's own last public column takes its rows along: a
    // column of a subtable spec leaves the root table's rows alone.
    if (desc.is_root() && root.get_column_count() == 1)
        root.clear();

    // Logged before the column goes, while desc still describes it. When the rows were cleared
    // above, their entry comes before this one.
    if (Replication* repl = root.get_repl())
        repl->erase_column(desc, column_ndx);

    if (desc.is_root()) {
        root.bump_version();
        root.erase_root_column(column_ndx);
    }
    else {
        // Read before the spec lets the column go. Afterwards neither its slot nor its index bit
        // can be looked up, and the updater needs both.
        Spec::ColumnInfo info = desc.m_spec->get_column_info(column_ndx);
        desc.m_spec->erase_column(column_ndx);
        if (!root.is_empty()) {
            root.get_alloc().bump_content_version();
            EraseSubtableColumns updater(column_ndx, info.m_column_ref_ndx, info.m_has_search_index);
            const_cast<Descriptor&>(desc).update_subtables(&updater);
        }
    }
}

// The order follows what depends on what: the spec, the column's nodes, a null accessor slot, the
// origin columns noted in other tables, and then the accessors. A link column also gets a hidden
// backlink column in its target, and the two are bound when that one is made.
void Table::do_insert_column(size_t column_ndx, DataType type, StringData name, LinkTargetInfo& link,
                             bool nullable)
{
    TESSEL_ASSERT(column_ndx <= m_spec->get_public_column_count());
    Allocator& alloc = get_alloc();
    m_spec->insert_column(column_ndx, ColumnType(type), name, nullable ? col_attr_Nullable : col_attr_None);
    size_t ndx_in_parent = m_spec->get_column_info(column_ndx).m_column_ref_ndx;
    {
        ref_type ref = create_column(ColumnType(type), m_size, nullable, alloc);
        _impl::RefDestroyGuard guard(ref, alloc);
        m_columns.insert(ndx_in_parent, int64_t(ref));
        guard.release();
    }
    insert_column_accessor_slot(column_ndx);
    // Link columns behind the new one have moved up by one, so the backlink columns that name them
    // are told. This has to happen before the refreshes below, which look backlink columns up by
    // the new index.
    update_backlink_origin_columns(column_ndx, column_ndx + 1);

    Table* target = nullptr;
    if (link.is_valid()) {
        target = const_cast<Table*>(static_cast<const Table*>(link.m_target_table));
        TESSEL_ASSERT(target->is_attached());
        m_spec->set_link_target_table_ndx(column_ndx, target->get_group_level_index());
        // Keeps the rebuild below from binding the new link column before
        // its backlink column exists; the target's own rebuild binds them.
        target->m_mark = true;
    }
    refresh_column_accessors(column_ndx);
    if (!target) {
        refresh_link_target_accessors(column_ndx);
        return;
    }
    target->m_mark = false;
    size_t origin_table_ndx = get_group_level_index();
    // npos asks for the place after the target's last column. The index chosen is written back
    // into link, and from there it reaches the log entry in insert_desc_column.
    if (link.m_backlink_col_ndx == npos)
        link.m_backlink_col_ndx = target->m_spec->get_column_count();
    target->insert_backlink_column(origin_table_ndx, column_ndx, link.m_backlink_col_ndx);
    refresh_link_target_accessors(column_ndx);
}

// The backlink column in the target goes first. Finding it takes the link column's accessor, which
// knows the target, and the link column's index, and both are gone or changed after the steps that
// follow. Then the later link columns are renumbered in their targets and the remaining accessors
// refreshed.
void Table::erase_root_column(size_t column_ndx)
{
    TESSEL_ASSERT(column_ndx < m_spec->get_public_column_count());
    if (is_link_type(m_spec->get_column_type(column_ndx))) {
        Table* target = get_link_target_table_ptr(column_ndx);
        TESSEL_ASSERT(target);
        target->erase_backlink_column(get_group_level_index(), column_ndx);
    }
    erase_column_data(column_ndx);
    erase_column_accessor_slot(column_ndx);
    update_backlink_origin_columns(column_ndx + 1, column_ndx);
    refresh_column_accessors(column_ndx);
    refresh_link_target_accessors(column_ndx);
}

void Table::insert_backlink_column(size_t origin_table_ndx, size_t origin_col_ndx, size_t backlink_col_ndx)
{
    TESSEL_ASSERT(backlink_col_ndx <= m_cols.size());
    Allocator& alloc = get_alloc();
    m_spec->insert_column(backlink_col_ndx, col_type_BackLink, StringData("", 0), col_attr_None);
    size_t ndx_in_parent = m_spec->get_column_info(backlink_col_ndx).m_column_ref_ndx;
    {
        ref_type ref = create_column(col_type_BackLink, m_size, false, alloc);
        _impl::RefDestroyGuard guard(ref, alloc);
        m_columns.insert(ndx_in_parent, int64_t(ref));
        guard.release();
    }
    insert_column_accessor_slot(backlink_col_ndx);
    // Both parts of the origin are written before the refresh, which looks up the link column they
    // name, refuses if it does not lead back here, and binds the two.
    m_spec->set_link_target_table_ndx(backlink_col_ndx, origin_table_ndx);
    m_spec->set_backlink_origin_column(backlink_col_ndx, origin_col_ndx);
    refresh_column_accessors(backlink_col_ndx);
}

// Finds the column by the link column it belongs to and not by position, so it must be called
// while the origin still has its old index. Hidden columns behind it move down and are refreshed
// from the erased position on.
void Table::erase_backlink_column(size_t origin_table_ndx, size_t origin_col_ndx)
{
    size_t backlink_col_ndx = m_spec->find_backlink_column(origin_table_ndx, origin_col_ndx);
    TESSEL_ASSERT(backlink_col_ndx != npos);
    erase_column_data(backlink_col_ndx);
    erase_column_accessor_slot(backlink_col_ndx);
    refresh_column_accessors(backlink_col_ndx);
}

// Takes the column out of the spec and destroys its nodes, with those of its index if it has one.
// The slot is read first, as the spec cannot give it afterwards. Both erasures use the same
// position, because the index root slides into it once the column's root is gone. The accessor
// slot is left to the caller.
void Table::erase_column_data(size_t column_ndx)
{
    Spec::ColumnInfo info = m_spec->get_column_info(column_ndx);
    m_spec->erase_column(column_ndx);
    Allocator& alloc = get_alloc();
    size_t pos = info.m_column_ref_ndx;
    Array::destroy_deep(m_columns.checked_ref(pos), alloc);
    m_columns.erase(pos);
    if (info.m_has_search_index) {
        Array::destroy_deep(m_columns.checked_ref(pos), alloc);
        m_columns.erase(pos);
    }
}

void Table::update_backlink_origin_columns(size_t old_col_ndx_begin, size_t new_col_ndx_begin)
{
    // Every lookup is made before any origin column is rewritten, so that
    // none sees an index already changed.
    struct Pending {
        Table* target;
        size_t backlink_col_ndx;
        size_t origin_col_ndx;
    };
    // After an insertion at 2 the arguments are 2 and 3: the link column now at 3 was at 2 before.
    // After an erasure at 2 they are 3 and 2. Were each change written at once, a column just
    // renumbered from 2 to 3 could be found in place of the one that used to be at 3, and changed
    // a second time.
    std::vector<Pending> pending;
    size_t group_ndx = npos;
    size_t old_col_ndx = old_col_ndx_begin;
    for (size_t col_ndx = new_col_ndx_begin; col_ndx < m_cols.size(); ++col_ndx, ++old_col_ndx) {
        if (!is_link_type(m_spec->get_column_type(col_ndx)))
            continue;
        Table* target = get_link_target_table_ptr(col_ndx);
        if (!target)
            continue;
        if (group_ndx == npos)
            group_ndx = get_group_level_index();
        size_t backlink_col_ndx = target->m_spec->find_backlink_column(group_ndx, old_col_ndx);
        pending.push_back({target, backlink_col_ndx, col_ndx});
    }
    for (const Pending& p : pending)
        p.target->m_spec->set_backlink_origin_column(p.backlink_col_ndx, p.origin_col_ndx);
}

// --- Search indexes ---

namespace {

// The stored types whose columns can carry a search index.
bool is_indexable(ColumnType type) noexcept
{
    // Judges by the stored type alone, so it can be asked before any subtable has been touched.
    // do_add_search_index asks the column accessor itself, and the two answers have to agree.
    switch (type) {
        case col_type_Int:
        case col_type_Bool:
        case col_type_String:
        case col_type_StringEnum:
        case col_type_OldDateTime:
        case col_type_Timestamp:
            return true;
        default:
            return false;
    }
}

} // namespace

void Table::add_search_index(size_t column_ndx)
{
    if (!is_attached())
        throw LogicError(LogicError::detached_accessor);
    // A subtable shares its spec with the subtables in the other rows, so an index cannot be added
    // to it alone. The change has to go through the descriptor of the shared spec.
    if (has_shared_type())
        throw LogicError(LogicError::wrong_kind_of_table);
    get_descriptor()->add_search_index(column_ndx);
}

void Table::remove_search_index(size_t column_ndx)
{
    if (!is_attached())
        throw LogicError(LogicError::detached_accessor);
    if (has_shared_type())
        throw LogicError(LogicError::wrong_kind_of_table);
    get_descriptor()->remove_search_index(column_ndx);
}

void Table::add_desc_search_index(Descriptor& desc, size_t column_ndx)
{
    TESSEL_ASSERT(desc.is_attached());
    if (column_ndx >= desc.get_column_count())
        throw LogicError(LogicError::column_index_out_of_range);
    Spec& spec = *desc.m_spec;
    Table& root = *desc.m_root_table;
    root.refuse_change_after_damage();
    // An index that is there already is no error: nothing is changed and nothing is logged.
    if (desc.has_search_index(column_ndx))
        return;
    int attr = spec.get_column_attr(column_ndx);
    if (desc.is_root())
        root.do_add_search_index(column_ndx);
    else
        set_subtable_search_indexes(desc, column_ndx, true);
    TESSEL_ASSERT(column_ndx < spec.get_column_count());
    // For a root table do_add_search_index has set this bit already. For subtables it was put back
    // after each one, so it is set for good here, now that all of them have their index.
    spec.set_column_attr(column_ndx, attr | col_attr_Indexed);
    if (Replication* repl = root.get_repl())
        repl->add_search_index(desc, column_ndx);
}

void Table::remove_desc_search_index(Descriptor& desc, size_t column_ndx)
{
    TESSEL_ASSERT(desc.is_attached());
    if (column_ndx >= desc.get_column_count())
        throw LogicError(LogicError::column_index_out_of_range);
    Spec& spec = *desc.m_spec;
    Table& root = *desc.m_root_table;
    root.refuse_change_after_damage();
    if (!desc.has_search_index(column_ndx))
        return;
    int attr = spec.get_column_attr(column_ndx);
    if (desc.is_root())
        root.do_remove_search_index(column_ndx);
    else
        set_subtable_search_indexes(desc, column_ndx, false);
    TESSEL_ASSERT(column_ndx < spec.get_column_count());
    // attr was read before the change, so the result is the old attributes without the index bit,
    // whichever of the two ways was taken above.
    spec.set_column_attr(column_ndx, attr & ~col_attr_Indexed);
    if (Replication* repl = root.get_repl())
        repl->remove_search_index(desc, column_ndx);
}

void Table::set_subtable_search_indexes(Descriptor& desc, size_t column_ndx, bool add)
{
    size_t path[1];
    // The path has room for a single column. A descriptor further down does not fit and returns
    // null, which is refused; what remains is a subtable column of the root table itself.
    const size_t* path_begin = desc.fill_column_path(path, path + 1);
    if (!path_begin)
        throw LogicError(LogicError::index_on_subtable_of_subtable);
    size_t subtable_col_ndx = path[0];
    Spec& spec = *desc.m_spec;
    if (add && !is_indexable(spec.get_column_type(column_ndx)))
        throw LogicError(LogicError::illegal_combination);

    // Every subtable is looked at before any is changed, so that a refusal
    // leaves each columns array as the shared spec describes it.
    Table& root = *desc.m_root_table;
    std::vector<TableRef> subtables;
    for (size_t row_ndx = 0; row_ndx < root.size(); ++row_ndx) {
        TableRef subtable = root.get_subtable(subtable_col_ndx, row_ndx);
        if (!subtable || !subtable->is_attached())
            throw LogicError(LogicError::detached_accessor);
        // Subtables without nodes are left out. If they get nodes later, materialize_columns makes
        // the index from the attribute.
        if (!subtable->is_degenerate())
            subtables.push_back(std::move(subtable));
    }

    // Each subtable changes its own columns array against the spec as it is
    // without the change, which the spec gets back after each; once all are
    // done, the caller gives the spec the change for good.
    int attr = spec.get_column_attr(column_ndx);
    int changed_attr = add ? (attr | col_attr_Indexed) : (attr & ~col_attr_Indexed);
    size_t num_done = 0;
    try {
        for (; num_done < subtables.size(); ++num_done) {
            Table& subtable = *subtables[num_done];
            if (add)
                subtable.do_add_search_index(column_ndx);
            else
                subtable.do_remove_search_index(column_ndx);
            // The call above changed the bit in the shared spec. Left that way, it would have the
            // next subtable's slots worked out as if its index had been added or removed already.
            spec.set_column_attr(column_ndx, attr);
        }
    }
    catch (...) {
        spec.set_column_attr(column_ndx, attr);
        // Undone in reverse, each against the spec as the change left it.
        while (num_done > 0) {
            // num_done was not raised for the subtable that failed, so the undo begins with the
            // last one that was finished.
            Table& subtable = *subtables[--num_done];
            spec.set_column_attr(column_ndx, changed_attr);
            if (add)
                subtable.do_remove_search_index(column_ndx);
            else
                subtable.do_add_search_index(column_ndx);
            spec.set_column_attr(column_ndx, attr);
        }
        throw;
    }
}

void Table::do_add_search_index(size_t column_ndx)
{
    if (!m_columns.is_attached())
        materialize_columns();
    ColumnBase& col = get_column_base(column_ndx);
    if (!col.supports_search_index())
        throw LogicError(LogicError::illegal_combination);
    StringIndex* index = col.create_search_index();
    if (!index)
        throw LogicError(LogicError::illegal_combination);

    // The index root goes right behind the column's root. The array and the attribute both have to
    // change before the refresh, which works out the slot of each later column from the index
    // bits.
    size_t ndx_in_parent = m_spec->get_column_info(column_ndx).m_column_ref_ndx;
    index->set_parent(&m_columns, ndx_in_parent + 1);
    try {
        m_columns.insert(ndx_in_parent + 1, int64_t(index->get_ref()));
    }
    catch (...) {
        // Two things to take back: the nodes, through the index accessor, and then the accessor
        // that the column holds.
        index->destroy();
        col.destroy_search_index();
        throw;
    }
    int attr = m_spec->get_column_attr(column_ndx);
    m_spec->set_column_attr(column_ndx, attr | col_attr_Indexed);
    // The later columns have moved up by one slot. This column has not, so the refresh starts
    // behind it.
    refresh_column_accessors(column_ndx + 1);
}

void Table::do_remove_search_index(size_t column_ndx)
{
    if (!m_columns.is_attached())
        materialize_columns();
    ColumnBase& col = get_column_base(column_ndx);
    StringIndex* index = col.get_search_index();
    TESSEL_ASSERT(index);
    // The nodes are destroyed while the accessor is still there to find them; the column then
    // drops the accessor. The slot and the bit follow, so that the refresh sees an array and a
    // spec that agree.
    index->destroy();
    col.destroy_search_index();

    size_t ndx_in_parent = m_spec->get_column_info(column_ndx).m_column_ref_ndx;
    m_columns.erase(ndx_in_parent + 1);
    int attr = m_spec->get_column_attr(column_ndx);
    m_spec->set_column_attr(column_ndx, attr & ~col_attr_Indexed);
    refresh_column_accessors(column_ndx + 1);
}

void Table::rebuild_search_indexes(int current_file_format_version)
{
    // Empties the index of each indexed column and fills it again from the column's values. The
    // cases are separate because the index is reached through the exact column class, which the
    // type and the nullable bit decide. A wrong pairing would read the nodes through the wrong
    // class.
    TESSEL_ASSERT(is_attached());
    size_t num_cols = get_column_count();
    for (size_t col_ndx = 0; col_ndx < num_cols; ++col_ndx) {
        if (!has_search_index(col_ndx))
            continue;
        bool nullable = is_nullable(col_ndx);
        switch (m_spec->get_column_type(col_ndx)) {
            // An old date-time column is an integer column underneath, and
            // its index was built as one.
            case col_type_Int:
            case col_type_Bool:
            case col_type_OldDateTime:
                if (nullable) {
                    auto& col = get_column<IntNullColumn>(col_ndx);
                    col.get_search_index()->clear();
                    col.populate_search_index();
                }
                else {
                    auto& col = get_column<IntegerColumn>(col_ndx);
                    col.get_search_index()->clear();
                    col.populate_search_index();
                }
                break;
            case col_type_String: {
                auto& col = get_column<StringColumn>(col_ndx);
                col.get_search_index()->clear();
                col.populate_search_index();
                break;
            }
            case col_type_StringEnum: {
                auto& col = get_column<StringEnumColumn>(col_ndx);
                StringIndex& index = *col.get_search_index();
                index.clear();
                size_t n = col.size();
                // The index is filled with the string of each row, and not with the integer that
                // stands for it in the column.
                for (size_t row_ndx = 0; row_ndx < n; ++row_ndx)
                    index.insert(row_ndx, col.get(row_ndx), 1, true);
                break;
            }
            case col_type_Timestamp: {
                // Older files had no timestamp columns: these are the ones
                // the old date-time upgrade just made, indexed afresh.
                if (current_file_format_version < 5)
                    break;
                auto& col = get_column<TimestampColumn>(col_ndx);
                col.get_search_index()->clear();
                col.populate_search_index();
                break;
            }
            default:
                TESSEL_ASSERT(false);
        }
    }
}

// Replaces each old date-time column by a timestamp column in the same place. For column 2, the
// new one is inserted at 2, which pushes the old one to 3. The values are copied, the index is
// carried over, and column 3 is removed. So the number of columns is the same after each round,
// and the loop can go on to column 3.
void Table::upgrade_olddatetime_columns()
{
    TESSEL_ASSERT(is_attached());
    size_t old_column_count = get_column_count();
    for (size_t col_ndx = 0; col_ndx < get_column_count(); ++col_ndx) {
        if (m_spec->get_column_type(col_ndx) != col_type_OldDateTime)
            continue;
        bool nullable = is_nullable(col_ndx);
        // Copied: the name lives in the spec's names leaf, which moves.
        std::string name(get_column_name(col_ndx));
        insert_column(col_ndx, type_Timestamp, name, nullable);
        size_t old_col_ndx = col_ndx + 1;
        for (size_t row_ndx = 0; row_ndx < m_size; ++row_ndx) {
            if (nullable && is_null(old_col_ndx, row_ndx)) {
                set_null(col_ndx, row_ndx);
            }
            else {
                // The old type counts whole seconds, so the part below a second is 0.
                int64_t seconds = get_olddatetime(old_col_ndx, row_ndx).get_olddatetime();
                set_timestamp(col_ndx, row_ndx, Timestamp(seconds, 0));
            }
        }
        // Added after the copy, when the new column already holds its values.
        if (has_search_index(old_col_ndx))
            add_search_index(col_ndx);
        remove_column(old_col_ndx);
    }
    TESSEL_ASSERT(old_column_count == get_column_count());
    for (size_t col_ndx = 0; col_ndx < get_column_count(); ++col_ndx) {
        ColumnType col_type = m_spec->get_column_type(col_ndx);
        TESSEL_ASSERT(col_type != col_type_OldDateTime);
    }
}

// --- Rows ---

bool Table::is_cascading_removal() const noexcept
{
    // True when a removal may concern more than the row itself: strong links can take further rows
    // along, and a notification handler is to see the removal before it happens. When it is false,
    // callers remove the row without building a CascadeState.
    if (m_spec->has_strong_link_columns())
        return true;
    Group* group = get_parent_group();
    return group && group->get_cascade_notification_handler();
}

void Table::insert_empty_rows(size_t row_ndx, size_t num_rows)
{
    if (!is_attached())
        throw LogicError(LogicError::detached_accessor);
    refuse_change_after_damage();
    if (m_spec->get_column_count() == 0)
        throw LogicError(LogicError::table_has_no_columns);
    // row_ndx may equal m_size, which adds the rows at the end. A position further on would leave
    // a gap and is refused.
    if (row_ndx > m_size)
        throw LogicError(LogicError::row_index_out_of_range);
    if (!m_columns.is_attached())
        materialize_columns();

    bump_version();
    // A handler in place of the scope that counts exceptions: every new row
    // passes here, and the count is two calls into the runtime a row.
    _impl::with_accessors_moving(get_alloc(), [&] {
        size_t prior_num_rows = m_size;
        for (size_t col_ndx = 0; col_ndx < m_cols.size(); ++col_ndx)
            m_cols[col_ndx]->insert_rows(row_ndx, num_rows, prior_num_rows, is_nullable(col_ndx));
        // Rows added at the end move nobody, since no accessor stands on a row at or past the old
        // size.
        if (row_ndx < prior_num_rows)
            adjust_row_accessors_after_insert(row_ndx, num_rows);
        m_size += num_rows;

        if (Replication* repl = get_repl())
            repl->insert_empty_rows(*this, row_ndx, num_rows, prior_num_rows);
    });
}

// Appends a row with its key already in place, so that the key column is written once and not
// first as an empty cell. The other columns get an empty cell through insert_rows. The new row is
// the last, so no accessor or view has to be adjusted. A null key needs a nullable key column.
size_t Table::add_row_with_key(size_t key_col_ndx, util::Optional<int64_t> key)
{
    TESSEL_ASSERT(is_attached());
    refuse_change_after_damage();
    size_t num_cols = m_spec->get_column_count();
    TESSEL_ASSERT_3(key_col_ndx, <, num_cols);
    TESSEL_ASSERT(key || is_nullable(key_col_ndx));
    if (!m_columns.is_attached())
        materialize_columns();

    bump_version();
    _impl::AccessorMoveScope moving(get_alloc());
    size_t row_ndx = m_size;
    for (size_t col_ndx = 0; col_ndx < num_cols; ++col_ndx) {
        if (col_ndx != key_col_ndx) {
            m_cols[col_ndx]->insert_rows(row_ndx, 1, row_ndx, is_nullable(col_ndx));
        }
        else if (is_nullable(col_ndx)) {
            // npos as the position stands for the end, which is where the other columns get their
            // new cell too. All columns have to stay equally long.
            get_column<IntNullColumn>(col_ndx).insert(npos, key);
        }
        else {
            get_column<IntegerColumn>(col_ndx).insert(npos, *key);
        }
    }
    m_size = row_ndx + 1;

    if (Replication* repl = get_repl()) {
        // The log entry for a keyed row takes a plain integer. A null key is therefore logged as
        // an empty row, followed by a unique set to null.
        if (key) {
            repl->add_row_with_key(*this, row_ndx, row_ndx, key_col_ndx, *key);
        }
        else {
            repl->insert_empty_rows(*this, row_ndx, 1, row_ndx);
            repl->set_null(*this, key_col_ndx, row_ndx, instr_SetUnique);
        }
    }
    return row_ndx;
}

// The counterpart of add_row_with_key for an integer and a string key. The integer column must not
// be nullable, so the row can be logged together with that key. The string key follows in the log
// as a unique set on the same row.
size_t Table::add_row_with_keys(size_t key_1_col_ndx, int64_t key_1, size_t key_2_col_ndx, StringData key_2)
{
    TESSEL_ASSERT(is_attached());
    refuse_change_after_damage();
    size_t num_cols = m_spec->get_column_count();
    TESSEL_ASSERT_3(key_1_col_ndx, <, num_cols);
    TESSEL_ASSERT_3(key_2_col_ndx, <, num_cols);
    TESSEL_ASSERT(!is_nullable(key_1_col_ndx));
    TESSEL_ASSERT(key_2 || is_nullable(key_2_col_ndx));
    if (!m_columns.is_attached())
        materialize_columns();

    bump_version();
    _impl::AccessorMoveScope moving(get_alloc());
    size_t row_ndx = m_size;
    for (size_t col_ndx = 0; col_ndx < num_cols; ++col_ndx) {
        if (col_ndx == key_1_col_ndx) {
            get_column<IntegerColumn>(col_ndx).insert(npos, key_1);
        }
        else if (col_ndx == key_2_col_ndx) {
            insert_string_key(col_ndx, row_ndx, key_2);
        }
        else {
            m_cols[col_ndx]->insert_rows(row_ndx, 1, row_ndx, is_nullable(col_ndx));
        }
    }
    m_size = row_ndx + 1;

    if (Replication* repl = get_repl()) {
        repl->add_row_with_key(*this, row_ndx, row_ndx, key_1_col_ndx, key_1);
        repl->set_string(*this, key_2_col_ndx, row_ndx, key_2, instr_SetUnique);
    }
    return row_ndx;
}

void Table::erase_row(size_t row_ndx, bool move_last_over)
{
    if (!is_attached())
        throw LogicError(LogicError::detached_accessor);
    if (row_ndx >= m_size)
        throw LogicError(LogicError::row_index_out_of_range);
    refuse_change_after_damage();
    KeepAlive keep(*this);

    // Without strong links or a handler, the row goes alone and no list of further rows has to be
    // gathered.
    if (!is_cascading_removal()) {
        if (move_last_over)
            do_move_last_over(row_ndx, false);
        else
            do_erase_row(row_ndx, false);
        return;
    }

    size_t table_ndx = get_group_level_index();
    TESSEL_ASSERT(table_ndx != tessel::npos);
    Group* group = get_parent_group();
    // state.rows starts with the row itself, and breaking its links can add rows that cascade from
    // it. The handler gets the state while the rows are still there. remove_cascade_rows then
    // removes what is in the list, this row included.
    CascadeState state;
    state.rows.emplace_back(table_ndx, row_ndx, !move_last_over);
    state.record_nullifications = bool(group->get_cascade_notification_handler());
    state.strong_only = true;
    cascade_break_links_from_row(row_ndx, state);
    if (const auto& handler = group->get_cascade_notification_handler())
        handler(state);
    remove_cascade_rows(state);
}

void Table::erase_row_set(const IntegerColumn& row_indexes, bool move_last_over)
{
    size_t n = row_indexes.size();
    std::vector<size_t> rows;
    rows.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        size_t row_ndx = size_t(row_indexes.get(i));
        // An entry of npos stands for no row and is left out. The order of the others does not
        // matter, as the overload called below sorts them.
        if (row_ndx != npos)
            rows.push_back(row_ndx);
    }
    erase_row_set(std::move(rows), move_last_over);
}

void Table::erase_row_set(std::vector<size_t> rows, bool move_last_over)
{
    TESSEL_ASSERT(is_attached());
    refuse_change_after_damage();
    KeepAlive keep(*this);
    // RowErasure needs the rows sorted for its binary search. A row named twice has to count once,
    // or the row that took its place would be removed as well.
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    if (!is_cascading_removal()) {
        // Removing from the top down keeps every index still to go valid in
        // both modes. The accessors and views hear of all the removals at
        // once, or of those made when one fails: what they hear is built
        // first, as it may fail too.
        RowErasure erasure(rows, move_last_over, m_size);
        const size_t n = rows.size();
        // Runs from the highest index down: for the rows 1, 4 and 6 it gives 6, 4 and 1.
        remove_in_turn(erasure, n, [&](size_t i) { return rows[n - 1 - i]; }, move_last_over);
        return;
    }

    size_t table_ndx = get_group_level_index();
    TESSEL_ASSERT(table_ndx != tessel::npos);
    Group* group = get_parent_group();
    CascadeState state;
    for (size_t row_ndx : rows)
        state.rows.emplace_back(table_ndx, row_ndx, !move_last_over);
    state.record_nullifications = bool(group->get_cascade_notification_handler());
    state.strong_only = true;
    // The loop goes over a copy, because breaking links may add to state.rows, and that could
    // invalidate the iterators of a loop over the list itself.
    std::vector<CascadeRow> starts = state.rows;
    for (const CascadeRow& row : starts)
        cascade_break_links_from_row(row.row_ndx, state);
    if (const auto& handler = group->get_cascade_notification_handler())
        handler(state);
    remove_cascade_rows(state);
}

// The rows are named by their index before any removal and go in the order given. The steps are
// worked out on the maps first, so a bad index is refused before a row is removed. With 5 rows and
// the list 1, 4: row 1 goes and row 4 fills its place, so the second step removes index 1 again,
// and steps holds 1, 1.
void Table::move_last_over_in_turn(const std::vector<size_t>& rows)
{
    if (!is_attached())
        throw LogicError(LogicError::detached_accessor);
    refuse_change_after_damage();
    KeepAlive keep(*this);
    // Where each row is when its turn comes: a row moved into a gap is
    // followed, by its index before the removals, through the rows moved
    // so far only.
    std::unordered_map<size_t, size_t> now_at;   // row before -> index now
    std::unordered_map<size_t, size_t> was_at;   // index now -> row before
    std::vector<size_t> steps;
    steps.reserve(rows.size());
    size_t size = m_size;
    for (size_t row : rows) {
        auto it = now_at.find(row);
        size_t at = it == now_at.end() ? row : it->second;
        // Refuses in two cases: the index lies past the rows that are left, or the row has no
        // entry of its own while another row sits in its place, which means that it was removed
        // already. The list 1, 1 over 5 rows fails at its second entry that way.
        if (at >= size || (it == now_at.end() && was_at.count(row)))
            throw LogicError(LogicError::row_index_out_of_range);
        size_t last = size - 1;
        auto moved = was_at.find(last);
        // The row at the end may itself have been moved... its index before the removals is
        // needed, since now_at is keyed by that.
        size_t last_row = moved == was_at.end() ? last : moved->second;
        steps.push_back(at);
        // The old entries go before the new ones are written, because the same index now gets
        // another row. When the removed row was the last, nothing takes its place.
        now_at.erase(row);
        was_at.erase(at);
        if (at != last) {
            now_at[last_row] = at;
            was_at[at] = last_row;
        }
        was_at.erase(last);
        --size;
    }
    if (is_cascading_removal()) {
        for (size_t at : steps)
            erase_row(at, true);
        return;
    }
    RowErasure erasure(RowErasure::InTurn(), steps, m_size);
    remove_in_turn(erasure, steps.size(), [&](size_t i) { return steps[i]; }, true);
}

// The single removals get false for adjust and leave row accessors and views alone; one pass at
// the end serves the whole set. at gives the index to remove at each turn. After a throw, done is
// the number of removals that were completed, and accessors and views are adjusted for just those
// before the error goes on.
template <class At>
void Table::remove_in_turn(RowErasure& erasure, size_t count, At at, bool move_last_over)
{
    size_t done = 0;
    try {
        for (; done < count; ++done) {
            if (move_last_over)
                do_move_last_over(at(done), false, false);
            else
                do_erase_row(at(done), false, false);
        }
    }
    catch (...) {
        erasure.stopped_after(done);
        adjust_row_accessors_after_erase_set(erasure);
        throw;
    }
    adjust_row_accessors_after_erase_set(erasure);
}

void Table::swap_rows(size_t row_ndx_1, size_t row_ndx_2)
{
    if (!is_attached())
        throw LogicError(LogicError::detached_accessor);
    if (row_ndx_1 >= m_size || row_ndx_2 >= m_size)
        throw LogicError(LogicError::row_index_out_of_range);
    refuse_change_after_damage();
    if (row_ndx_1 == row_ndx_2)
        return;
    // The columns and the log get the lower index first, whichever way round the caller gave them.
    size_t lo = std::min(row_ndx_1, row_ndx_2);
    size_t hi = std::max(row_ndx_1, row_ndx_2);
    TESSEL_ASSERT(lo < hi);
    _impl::AccessorMoveScope moving(get_alloc());
    for (ColumnBase* col : m_cols)
        col->swap_rows(lo, hi);
    adjust_row_accessors_after_swap(lo, hi);
    bump_version();
    if (Replication* repl = get_repl())
        repl->swap_rows(*this, lo, hi);
}

void Table::move_row(size_t from_ndx, size_t to_ndx)
{
    if (!is_attached())
        throw LogicError(LogicError::detached_accessor);
    if (from_ndx >= m_size || to_ndx >= m_size)
        throw LogicError(LogicError::row_index_out_of_range);
    refuse_change_after_damage();
    if (from_ndx == to_ndx)
        return;
    _impl::AccessorMoveScope moving(get_alloc());
    move_row_in_columns(from_ndx, to_ndx);
    // Logged as a move with the caller's own indexes, even when the columns carried it out as a
    // swap of neighbours.
    if (Replication* repl = get_repl())
        repl->move_row(*this, from_ndx, to_ndx);
}

void Table::move_row_in_columns(size_t from_ndx, size_t to_ndx)
{
    // For two neighbours a move and a swap come to the same, and the swap spares opening and
    // closing a row.
    if (from_ndx + 1 == to_ndx || to_ndx + 1 == from_ndx) {
        size_t lo = std::min(from_ndx, to_ndx);
        size_t hi = std::max(from_ndx, to_ndx);
        for (ColumnBase* col : m_cols)
            col->swap_rows(lo, hi);
        adjust_row_accessors_after_swap(lo, hi);
    }
    else {
        adjust_row_accessors_after_move(from_ndx, to_ndx);
        // An empty row opens next to the destination, the moved row is
        // swapped into it, and its old place closes.
        size_t e = to_ndx > from_ndx ? to_ndx + 1 : to_ndx;
        // With the rows A to E, moving 1 to 3: e is 4 and s is 1. The empty row opens at 4, B is
        // swapped into it and row 1 closes, which gives A C D B E. Moving 3 to 1, the empty row
        // opens at 1 and pushes the moved row to 4, hence the + 1 in s.
        size_t s = to_ndx < from_ndx ? from_ndx + 1 : from_ndx;
        for (size_t col_ndx = 0; col_ndx < m_cols.size(); ++col_ndx) {
            ColumnBase* col = m_cols[col_ndx];
            col->insert_rows(e, 1, m_size, m_spec->get_column_type(col_ndx) == col_type_Link);
            col->swap_rows(std::min(s, e), std::max(s, e));
            // The column has one row more than m_size at this point, so the count passed is m_size
            // + 1. After this it is as long as before, and m_size does not change.
            col->erase_rows(s, 1, m_size + 1, true);
        }
    }
    bump_version();
}

void Table::clear_rows_in_columns(bool broken_reciprocal_backlinks)
{
    // m_size is still the old count while the columns are cleared, as they are told how many rows
    // go.
    for (ColumnBase* col : m_cols)
        col->clear(m_size, broken_reciprocal_backlinks);
    m_size = 0;
    m_rows_removed = true;
    discard_row_accessors();
    {
        util::LockGuard lock(m_accessor_mutex);
        for_each_view([](TableViewBase& view) { view.adjust_after_clear(); });
    }
    bump_version();
}

void Table::clear()
{
    if (!is_attached())
        throw LogicError(LogicError::detached_accessor);
    refuse_change_after_damage();
    KeepAlive keep(*this);
    _impl::AccessorMoveScope moving(get_alloc());
    // Kept for the log entry at the end, as m_size is 0 by then.
    size_t prior_num_rows = m_size;
    if (Group* group = get_parent_group()) {
        // In a group, clearing can take rows of other tables along through strong links. These are
        // gathered first and shown to the handler, then this table is emptied, and the gathered
        // rows go last. Outside a group there is no such list, and false tells the columns that no
        // cascade pass has gone before.
        CascadeState state;
        state.stop_table = this;
        state.strong_only = true;
        state.record_nullifications = bool(group->get_cascade_notification_handler());
        for (ColumnBase* col : m_cols)
            col->cascade_all_rows(prior_num_rows, state);
        if (const auto& handler = group->get_cascade_notification_handler())
            handler(state);
        clear_rows_in_columns(true);
        remove_cascade_rows(state);
    }
    else {
        clear_rows_in_columns(false);
    }
    if (Replication* repl = get_repl())
        repl->clear_table(*this, prior_num_rows);
}

// Takes the row out of each column and moves the later rows down; the index is not checked here.
// The hidden columns go first, then the log entry, then the public columns. Callers pass true for
// broken_reciprocal_backlinks when a cascade pass has gone through the row's links before, and
// false for adjust when they adjust the accessors for many removals at once.
void Table::do_erase_row(size_t row_ndx, bool broken_reciprocal_backlinks, bool adjust)
{
    _impl::AccessorMoveScope moving(get_alloc());
    size_t prior_num_rows = m_size;
    size_t num_public = m_spec->get_public_column_count();
    // The test lowers col_ndx before the body runs, so the body sees the last column first and
    // stops after num_public.
    for (size_t col_ndx = m_cols.size(); col_ndx-- > num_public;)
        m_cols[col_ndx]->erase_rows(row_ndx, 1, prior_num_rows, broken_reciprocal_backlinks);
    if (Replication* repl = get_repl())
        repl->erase_rows(*this, row_ndx, 1, prior_num_rows, false);
    for (size_t col_ndx = num_public; col_ndx-- > 0;)
        m_cols[col_ndx]->erase_rows(row_ndx, 1, prior_num_rows, broken_reciprocal_backlinks);
    if (adjust)
        adjust_row_accessors_after_erase(row_ndx, 1);
    --m_size;
    m_rows_removed = true;
    bump_version();
}

// Works like do_erase_row, except that the last row fills the gap, so that one other row changes
// its index and not all that follow. When the row is itself the last, nothing moves.
void Table::do_move_last_over(size_t row_ndx, bool broken_reciprocal_backlinks, bool adjust)
{
    _impl::AccessorMoveScope moving(get_alloc());
    size_t prior_num_rows = m_size;
    size_t num_public = m_spec->get_public_column_count();
    for (size_t col_ndx = m_cols.size(); col_ndx-- > num_public;)
        m_cols[col_ndx]->move_last_row_over(row_ndx, prior_num_rows, broken_reciprocal_backlinks);
    if (Replication* repl = get_repl())
        repl->erase_rows(*this, row_ndx, 1, prior_num_rows, true);
    for (size_t col_ndx = num_public; col_ndx-- > 0;)
        m_cols[col_ndx]->move_last_row_over(row_ndx, prior_num_rows, broken_reciprocal_backlinks);
    // The last row before the removal has the index prior_num_rows - 1. With 6 rows and row 2
    // removed, accessors on row 5 go to 2, and those that were on 2 are let go.
    if (adjust)
        adjust_row_accessors_after_move_over(prior_num_rows - 1, row_ndx);
    --m_size;
    m_rows_removed = true;
    bump_version();
}

// Asks the link columns that lead to this table, which are reached through its hidden backlink
// columns, whether a link of theirs goes past the rows there are.
bool Table::has_links_past_rows() const
{
    for (size_t col_ndx = m_spec->get_public_column_count(); col_ndx < m_cols.size(); ++col_ndx) {
        if (m_spec->get_column_type(col_ndx) != col_type_BackLink)
            continue;
        const auto& backlinks = static_cast<const BacklinkColumn&>(*m_cols[col_ndx]);
        if (backlinks.get_origin_column().links_past(m_size))
            return true;
    }
    return false;
}

bool Table::has_written_backlinks_past_origins() const
{
    for (size_t col_ndx = m_spec->get_public_column_count(); col_ndx < m_cols.size(); ++col_ndx) {
        if (m_spec->get_column_type(col_ndx) != col_type_BackLink)
            continue;
        if (static_cast<const BacklinkColumn&>(*m_cols[col_ndx]).written_origins_past_origin())
            return true;
    }
    return false;
}

// Each column adds to state what follows from losing this row. The row itself stays for now;
// remove_cascade_rows takes it out.
void Table::cascade_break_links_from_row(size_t row_ndx, CascadeState& state) const
{
    for (ColumnBase* col : m_cols)
        col->cascade_row(row_ndx, state);
}

void Table::remove_cascade_rows(CascadeState& state)
{
    TESSEL_ASSERT(is_attached());
    Group* group = get_parent_group();
    // Goes backwards, so that within a table the higher indexes are removed first and the lower
    // ones still fit. That needs the rows of a table to stand in ascending order in the list. Each
    // entry carries its own way of removal.
    for (auto it = state.rows.rbegin(); it != state.rows.rend(); ++it) {
        Table* table = group->get_table_accessor(it->table_ndx());
        if (it->is_ordered_removal())
            table->do_erase_row(it->row_ndx, true);
        else
            table->do_move_last_over(it->row_ndx, true);
    }
}

// Adds up over the hidden backlink columns, which stand after the public ones. With
// only_strong_links, backlinks that come from weak link columns are left out. set_link uses that
// form to see whether something still holds a row.
size_t Table::get_backlink_count(size_t row_ndx, bool only_strong_links) const noexcept
{
    size_t count = 0;
    for (size_t col_ndx = m_spec->get_public_column_count(); col_ndx < m_cols.size(); ++col_ndx) {
        const ColumnBase& col = *m_cols[col_ndx];
        // The spec's hidden columns come from the file.
        if (TESSEL_UNLIKELY(typeid(BacklinkColumn) != typeid(col))) {
            get_alloc().note_damage();
            continue;
        }
        const auto& backlinks = static_cast<const BacklinkColumn&>(col);
        if (only_strong_links && backlinks.get_origin_column().is_weak())
            continue;
        count += backlinks.get_backlink_count(row_ndx);
    }
    return count;
}

// Counts the links from one column of one origin table. The two together must name a link column
// that leads to this table.
size_t Table::get_backlink_count(size_t row_ndx, const Table& origin, size_t origin_col_ndx) const noexcept
{
    TESSEL_ASSERT(origin.is_attached());
    size_t backlink_col_ndx = m_spec->find_backlink_column(origin.get_group_level_index(), origin_col_ndx);
    return static_cast<const BacklinkColumn&>(*m_cols[backlink_col_ndx]).get_backlink_count(row_ndx);
}

size_t Table::get_backlink(size_t row_ndx, const Table& origin, size_t origin_col_ndx,
                           size_t backlink_ndx) const noexcept
{
    TESSEL_ASSERT(origin.is_attached());
    size_t backlink_col_ndx = m_spec->find_backlink_column(origin.get_group_level_index(), origin_col_ndx);
    return static_cast<const BacklinkColumn&>(*m_cols[backlink_col_ndx]).get_backlink(row_ndx, backlink_ndx);
}

util::Optional<std::pair<TableRef, size_t>> Table::find_backlink_column_by_names(StringData origin_table_name,
                                                                                  StringData origin_col_name)
{
    for (size_t col_ndx = m_spec->get_public_column_count(); col_ndx < m_cols.size(); ++col_ndx) {
        ColumnBase& col = get_column_base(col_ndx);
        TESSEL_ASSERT(typeid(BacklinkColumn) == typeid(col));
        auto& backlinks = static_cast<BacklinkColumn&>(col);
        TableRef origin(&backlinks.get_origin_table());
        size_t origin_col_ndx = backlinks.get_origin_column_index();
        StringData name("", 0);
        if (auto* parent = dynamic_cast<Parent*>(origin->get_own_parent()))
            name = parent->child_table_name(origin->get_own_ndx_in_parent());
        // Both names have to match, since several tables may link here from columns of the same
        // name. The origin table comes back as a counted reference.
        if (name == origin_table_name && origin->get_column_name(origin_col_ndx) == origin_col_name)
            return std::make_pair(std::move(origin), origin_col_ndx);
    }
    return util::none;
}

// Links from the table to itself do not count: the answer is true when a backlink column has
// another table as its origin.
bool Table::has_foreign_backlinks() const noexcept
{
    for (size_t col_ndx = m_spec->get_public_column_count(); col_ndx < m_cols.size(); ++col_ndx) {
        ColumnBase* col = m_cols[col_ndx];
        auto* backlinks = dynamic_cast<BacklinkColumn*>(col);
        TESSEL_ASSERT(dynamic_cast<BacklinkColumn*>(m_cols[col_ndx]));
        if (&backlinks->get_origin_table() != this)
            return true;
    }
    return false;
}

// --- Cells ---

void Table::check_cell_write(size_t column_ndx, size_t row_ndx) const
{
    // Comes before the index tests, since m_size and m_cols describe nothing on a detached
    // accessor.
    if (TESSEL_UNLIKELY(!is_attached()))
        throw_table_logic_error(LogicError::detached_accessor);
    refuse_change_after_damage();
    if (TESSEL_UNLIKELY(row_ndx >= m_size))
        throw_table_logic_error(LogicError::row_index_out_of_range);
    if (TESSEL_UNLIKELY(column_ndx >= m_cols.size()))
        throw_table_logic_error(LogicError::column_index_out_of_range);
}

// For integer columns without nulls. A nullable one has another column class and is read through
// the Optional form below.
template <>
int64_t Table::get<int64_t>(size_t column_ndx, size_t row_ndx) const noexcept
{
    check_cell_read(column_ndx, row_ndx);
    TESSEL_ASSERT(m_spec->get_column_type(column_ndx) == col_type_Int);
    return get_column<IntegerColumn>(column_ndx).get(row_ndx);
}

template <>
util::Optional<int64_t> Table::get<util::Optional<int64_t>>(size_t column_ndx, size_t row_ndx) const noexcept
{
    check_cell_read(column_ndx, row_ndx);
    TESSEL_ASSERT(m_spec->get_column_type(column_ndx) == col_type_Int);
    return get_column<IntNullColumn>(column_ndx).get(row_ndx);
}

template <>
bool Table::get<bool>(size_t column_ndx, size_t row_ndx) const noexcept
{
    check_cell_read(column_ndx, row_ndx);
    TESSEL_ASSERT(m_spec->get_column_type(column_ndx) == col_type_Bool);
    return get_column<IntegerColumn>(column_ndx).get(row_ndx) != 0;
}

template <>
util::Optional<bool> Table::get<util::Optional<bool>>(size_t column_ndx, size_t row_ndx) const noexcept
{
    check_cell_read(column_ndx, row_ndx);
    TESSEL_ASSERT(m_spec->get_column_type(column_ndx) == col_type_Bool);
    // Booleans are stored as integers: null stays null, and any value other than 0 is true.
    util::Optional<int64_t> value = get_column<IntNullColumn>(column_ndx).get(row_ndx);
    if (!value)
        return util::none;
    return *value != 0;
}

template <>
OldDateTime Table::get<OldDateTime>(size_t column_ndx, size_t row_ndx) const noexcept
{
    check_cell_read(column_ndx, row_ndx);
    TESSEL_ASSERT(m_spec->get_column_type(column_ndx) == col_type_OldDateTime);
    // A null reads as 0 here. A caller that has to tell it from a stored 0 asks is_null first, as
    // upgrade_olddatetime_columns does.
    if (is_nullable(column_ndx))
        return OldDateTime(get_column<IntNullColumn>(column_ndx).get(row_ndx).value_or(0));
    return OldDateTime(get_column<IntegerColumn>(column_ndx).get(row_ndx));
}

bool Table::is_null(size_t column_ndx, size_t row_ndx) const
{
    // Asked before the cell is checked, so a column without nulls answers false whatever the row.
    if (!is_nullable(column_ndx))
        return false;
    check_cell_read(column_ndx, row_ndx);
    return m_cols[column_ndx]->is_null(row_ndx);
}

size_t Table::get_link(size_t column_ndx, size_t row_ndx) const noexcept
{
    TESSEL_ASSERT_3(row_ndx, <, m_size);
    return get_column<LinkColumn>(column_ndx).get_link(row_ndx);
}

TableRef Table::get_link_target(size_t column_ndx) noexcept
{
    return TableRef(&get_column_link_base_const(column_ndx).get_target_table());
}

ConstLinkViewRef Table::get_linklist(size_t column_ndx, size_t row_ndx) const
{
    TESSEL_ASSERT_3(row_ndx, <, m_size);
    // The column keeps the list accessors that it hands out, so getting one is no const operation
    // and the const is cast away. The caller still receives the list as a const one.
    auto& links = const_cast<LinkListColumn&>(get_column<LinkListColumn>(column_ndx));
    ConstLinkViewRef list = links.get_linkview(row_ndx);
    // A list read over a damaged ref would read as empty.
    get_alloc().report_damage_met();
    return list;
}

LinkViewRef Table::get_linklist_mutable(size_t column_ndx, size_t row_ndx)
{
    TESSEL_ASSERT_3(row_ndx, <, m_size);
    LinkViewRef list = get_column<LinkListColumn>(column_ndx).get_linkview(row_ndx);
    get_alloc().report_damage_met();
    return list;
}

TableRef Table::get_subtable(size_t column_ndx, size_t row_ndx)
{
    check_cell_read(column_ndx, row_ndx);
    if (!m_columns.is_attached())
        materialize_columns();
    // The tables of a subtable column share one spec, while a table in a mixed cell has a top
    // array and a spec of its own. So the two kinds are reached in different ways.
    ColumnType type = m_spec->get_column_type(column_ndx);
    if (type == col_type_Table)
        return get_column<SubtableColumn>(column_ndx).get_subtable_tableref(row_ndx);
    TESSEL_ASSERT(type == col_type_Table || type == col_type_Mixed);
    return get_mixed_subtable(column_ndx, row_ndx);
}

size_t Table::get_subtable_size(size_t column_ndx, size_t row_ndx) const noexcept
{
    check_cell_read(column_ndx, row_ndx);
    ColumnType type = m_spec->get_column_type(column_ndx);
    if (type == col_type_Table)
        return get_column<SubtableColumn>(column_ndx).get_subtable_size(row_ndx);
    TESSEL_ASSERT(type == col_type_Table || type == col_type_Mixed);
    return get_mixed_subtable_size(column_ndx, row_ndx);
}

void Table::set_int(size_t column_ndx, size_t row_ndx, int64_t value, bool is_default)
{
    check_cell_write(column_ndx, row_ndx);
    ColumnType type = m_spec->get_column_type(column_ndx);
    // Old date-time columns are accepted too, as their values are stored as integers.
    TESSEL_ASSERT(type == col_type_Int || type == col_type_OldDateTime);
    bump_version();
    if (is_nullable(column_ndx))
        get_column<IntNullColumn>(column_ndx).set(row_ndx, value);
    else
        get_column<IntegerColumn>(column_ndx).set(row_ndx, value);
    // Logged after the column has taken the value, so a write that was refused or failed leaves no
    // entry.
    if (Replication* repl = get_repl())
        repl->set_int(*this, column_ndx, row_ndx, value, variant_for(is_default));
}

void Table::set_bool(size_t column_ndx, size_t row_ndx, bool value, bool is_default)
{
    check_cell_write(column_ndx, row_ndx);
    TESSEL_ASSERT(m_spec->get_column_type(column_ndx) == col_type_Bool);
    bump_version();
    if (is_nullable(column_ndx))
        get_column<IntNullColumn>(column_ndx).set(row_ndx, int64_t(value));
    else
        get_column<IntegerColumn>(column_ndx).set(row_ndx, int64_t(value));
    if (Replication* repl = get_repl())
        repl->set_bool(*this, column_ndx, row_ndx, value, variant_for(is_default));
}

void Table::set_null(size_t column_ndx, size_t row_ndx, bool is_default)
{
    check_cell_write(column_ndx, row_ndx);
    if (!is_nullable(column_ndx))
        throw LogicError(LogicError::null_into_non_nullable_column);
    // Links are cleared through set_link with npos and not here, because the backlink and a
    // possible cascade have to follow.
    TESSEL_ASSERT(!is_link_type(m_spec->get_column_type(column_ndx)));
    bump_version();
    m_cols[column_ndx]->set_null(row_ndx);
    if (Replication* repl = get_repl())
        repl->set_null(*this, column_ndx, row_ndx, variant_for(is_default));
}

void Table::add_int(size_t column_ndx, size_t row_ndx, int64_t value)
{
    check_cell_write(column_ndx, row_ndx);
    bump_version();
    if (is_nullable(column_ndx))
        get_column<IntNullColumn>(column_ndx).adjust(row_ndx, value);
    else
        get_column<IntegerColumn>(column_ndx).adjust(row_ndx, value);
    // The log gets the amount added and not the result, so a replay adds the same amount to
    // whatever value the cell has then.
    if (Replication* repl = get_repl())
        repl->add_int(*this, column_ndx, row_ndx, value);
}

void Table::set_string(size_t column_ndx, size_t row_ndx, StringData value, bool is_default)
{
    check_cell_write(column_ndx, row_ndx);
    if (value.is_null() && !is_nullable(column_ndx))
        throw LogicError(LogicError::null_into_non_nullable_column);
    if (value.size() > max_string_size)
        throw LogicError(LogicError::string_too_big);
    bump_version();
    // Called through the base class, so that plain and enumerated string columns both take the
    // value without a branch here.
    m_cols[column_ndx]->set_string(row_ndx, value);
    if (Replication* repl = get_repl())
        repl->set_string(*this, column_ndx, row_ndx, value, variant_for(is_default));
}

void Table::set_link(size_t column_ndx, size_t row_ndx, size_t target_row_ndx, bool is_default)
{
    check_cell_write(column_ndx, row_ndx);
    LinkColumn& links = get_column<LinkColumn>(column_ndx);
    Table& target = links.get_target_table();
    // npos clears the link and is let through; any other index must be a row of the target table.
    if (target_row_ndx != npos && target_row_ndx >= target.size())
        throw LogicError(LogicError::target_row_index_out_of_range);

    // Logged before the link is written, and so ahead of the entries for rows that go as a
    // consequence of it.
    if (Replication* repl = get_repl())
        repl->set_link(*this, column_ndx, row_ndx, target_row_ndx, variant_for(is_default));

    size_t old_target_row_ndx;
    do_set_link(column_ndx, row_ndx, target_row_ndx, old_target_row_ndx);
    // The old target stays when there was none, when the link still leads to the same row, or when
    // the links are weak and so hold nothing.
    if (old_target_row_ndx == npos || old_target_row_ndx == target_row_ndx || links.is_weak())
        return;
    // Counted after the link was moved away, so it no longer includes this one. Any other strong
    // link keeps the row.
    if (target.get_backlink_count(old_target_row_ndx, true) != 0)
        return;

    // The old target lost its last strong link: it goes, with whatever
    // cascades from it.
    Group* group = get_parent_group();
    CascadeState state;
    state.rows.emplace_back(target.is_group_level() ? target.get_group_level_index() : npos, old_target_row_ndx,
                            false);
    state.strong_only = true;
    state.record_nullifications = group && group->get_cascade_notification_handler();
    target.cascade_break_links_from_row(old_target_row_ndx, state);
    if (group && group->get_cascade_notification_handler())
        group->get_cascade_notification_handler()(state);
    remove_cascade_rows(state);
}

// Gives the former target back through old_target_row_ndx, or npos when there was none. set_link
// needs it to decide whether a row has lost its last strong link.
void Table::do_set_link(size_t column_ndx, size_t row_ndx, size_t target_row_ndx, size_t& old_target_row_ndx)
{
    LinkColumn& links = get_column<LinkColumn>(column_ndx);
    old_target_row_ndx = links.set_link(row_ndx, target_row_ndx);
    bump_version();
}

// Needed before a unique set: on a conflict the written row is removed, and links in its lists
// would go with it.
void Table::check_lists_are_empty(size_t row_ndx) const
{
    for (size_t col_ndx = 0; col_ndx < m_spec->get_public_column_count(); ++col_ndx) {
        if (m_spec->get_column_type(col_ndx) != col_type_LinkList)
            continue;
        if (get_column<LinkListColumn>(col_ndx).get_link_count(row_ndx) != 0)
            throw LogicError(LogicError::illegal_combination);
    }
}



template <>
float Table::get<float>(size_t column_ndx, size_t row_ndx) const noexcept
{
    check_cell_read(column_ndx, row_ndx);
    TESSEL_ASSERT(m_spec->get_column_type(column_ndx) == col_type_Float);
    return get_column<FloatColumn>(column_ndx).get(row_ndx);
}

template <>
util::Optional<float> Table::get<util::Optional<float>>(size_t column_ndx, size_t row_ndx) const noexcept
{
    // A float column keeps null as a special value among the others, so the plain read comes first
    // and its result is tested.
    float value = get<float>(column_ndx, row_ndx);
    if (is_null_float(value))
        return util::none;
    return value;
}

template <>
double Table::get<double>(size_t column_ndx, size_t row_ndx) const noexcept
{
    check_cell_read(column_ndx, row_ndx);
    TESSEL_ASSERT(m_spec->get_column_type(column_ndx) == col_type_Double);
    return get_column<DoubleColumn>(column_ndx).get(row_ndx);
}

template <>
util::Optional<double> Table::get<util::Optional<double>>(size_t column_ndx, size_t row_ndx) const noexcept
{
    double value = get<double>(column_ndx, row_ndx);
    if (is_null_float(value))
        return util::none;
    return value;
}

template <>
StringData Table::get<StringData>(size_t column_ndx, size_t row_ndx) const noexcept
{
    check_cell_read(column_ndx, row_ndx);
    ColumnType type = m_spec->get_column_type(column_ndx);
    if (type == col_type_String)
        return get_column<StringColumn>(column_ndx).get(row_ndx);
    TESSEL_ASSERT(type == col_type_String || type == col_type_StringEnum);
    return get_column<StringEnumColumn>(column_ndx).get(row_ndx);
}

template <>
BinaryData Table::get<BinaryData>(size_t column_ndx, size_t row_ndx) const noexcept
{
    check_cell_read(column_ndx, row_ndx);
    TESSEL_ASSERT(m_spec->get_column_type(column_ndx) == col_type_Binary);
    return get_column<BinaryColumn>(column_ndx).get(row_ndx);
}

template <>
Timestamp Table::get<Timestamp>(size_t column_ndx, size_t row_ndx) const noexcept
{
    check_cell_read(column_ndx, row_ndx);
    TESSEL_ASSERT(m_spec->get_column_type(column_ndx) == col_type_Timestamp);
    return get_column<TimestampColumn>(column_ndx).get_or_null(row_ndx);
}

Mixed Table::get_mixed(size_t column_ndx, size_t row_ndx) const noexcept
{
    TESSEL_ASSERT(is_attached());
    TESSEL_ASSERT_3(column_ndx, <, m_spec->get_column_count());
    TESSEL_ASSERT_3(row_ndx, <, m_size);
    const MixedColumn& mixed = get_column<MixedColumn>(column_ndx);
    // Each type has its own getter, so the type of the cell has to be read first. A table is
    // answered with a mere tag; get_subtable gives access to its content.
    switch (mixed.get_type(row_ndx)) {
        case type_Int:
            return Mixed(mixed.get_int(row_ndx));
        case type_Bool:
            return Mixed(mixed.get_bool(row_ndx));
        case type_String:
            return Mixed(mixed.get_string(row_ndx));
        case type_Binary:
            return Mixed(mixed.get_binary(row_ndx));
        case type_Table:
            return Mixed(Mixed::subtable_tag());
        case type_OldDateTime:
            return Mixed(OldDateTime(mixed.get_olddatetime(row_ndx)));
        case type_Timestamp:
            return Mixed(mixed.get_timestamp(row_ndx));
        case type_Float:
            return Mixed(mixed.get_float(row_ndx));
        case type_Double:
            return Mixed(mixed.get_double(row_ndx));
        default:
            break;
    }
    // The cell's type comes from the file; one no writer stores reads as
    // null.
    get_alloc().note_damage();
    return Mixed();
}

TableRef Table::get_mixed_subtable(size_t column_ndx, size_t row_ndx)
{
    return get_column<MixedColumn>(column_ndx).get_subtable_tableref(row_ndx);
}

size_t Table::get_mixed_subtable_size(size_t column_ndx, size_t row_ndx) const noexcept
{
    // Reads the size from the nodes without making a table accessor: slot 0 of the top array leads
    // to the spec and slot 1 to the columns array. A ref of 0 counts as no rows.
    ref_type top_ref = get_column<MixedColumn>(column_ndx).get_subtable_ref(row_ndx);
    if (top_ref == 0)
        return 0;
    Allocator& alloc = get_alloc();
    const char* top_header = alloc.translate(top_ref);
    ref_type spec_ref = Array::held_child_ref(alloc, top_ref, Array::get_as_ref(top_header, 0));
    ref_type columns_ref = Array::held_child_ref(alloc, top_ref, Array::get_as_ref(top_header, 1));
    return row_count_from_refs(spec_ref, columns_ref, alloc);
}

void Table::set_float(size_t column_ndx, size_t row_ndx, float value, bool is_default)
{
    check_cell_write(column_ndx, row_ndx);
    FloatColumn& col = get_column<FloatColumn>(column_ndx);
    TESSEL_ASSERT(!col.has_search_index());
    bump_version();
    col.set(row_ndx, value);
    if (Replication* repl = get_repl())
        repl->set_float(*this, column_ndx, row_ndx, value, variant_for(is_default));
}

void Table::set_double(size_t column_ndx, size_t row_ndx, double value, bool is_default)
{
    check_cell_write(column_ndx, row_ndx);
    DoubleColumn& col = get_column<DoubleColumn>(column_ndx);
    TESSEL_ASSERT(!col.has_search_index());
    bump_version();
    col.set(row_ndx, value);
    if (Replication* repl = get_repl())
        repl->set_double(*this, column_ndx, row_ndx, value, variant_for(is_default));
}

void Table::set_timestamp(size_t column_ndx, size_t row_ndx, Timestamp value, bool is_default)
{
    check_cell_write(column_ndx, row_ndx);
    TESSEL_ASSERT(m_spec->get_column_type(column_ndx) == col_type_Timestamp);
    // A refused null still counts as a change of the table.
    bump_version();
    if (value.is_null() && !is_nullable(column_ndx))
        throw LogicError(LogicError::null_into_non_nullable_column);
    get_column<TimestampColumn>(column_ndx).set(row_ndx, value);
    // Null has an instruction of its own in the log; the timestamp instruction is used for real
    // values.
    if (Replication* repl = get_repl()) {
        if (value.is_null())
            repl->set_null(*this, column_ndx, row_ndx, variant_for(is_default));
        else
            repl->set_timestamp(*this, column_ndx, row_ndx, value, variant_for(is_default));
    }
}

void Table::set_binary(size_t column_ndx, size_t row_ndx, BinaryData value, bool is_default)
{
    if (value.size() > max_binary_size)
        throw LogicError(LogicError::binary_too_big);
    check_cell_write(column_ndx, row_ndx);
    if (value.is_null() && !is_nullable(column_ndx))
        throw LogicError(LogicError::null_into_non_nullable_column);
    BinaryColumn& col = get_column<BinaryColumn>(column_ndx);
    bump_version();
    col.set(row_ndx, value, false);
    if (Replication* repl = get_repl())
        repl->set_binary(*this, column_ndx, row_ndx, value, variant_for(is_default));
}

void Table::insert_substring(size_t column_ndx, size_t row_ndx, size_t pos, StringData value)
{
    check_cell_write(column_ndx, row_ndx);
    StringData old_value = get<StringData>(column_ndx, row_ndx);
    // A position equal to the size is allowed and adds the value at the end.
    if (pos > old_value.size())
        throw LogicError(LogicError::string_position_out_of_range);
    // Written as a subtraction, because the sum of two sizes could wrap round. If the limit were
    // 10 and 7 bytes were there, up to 3 more would fit.
    if (value.size() > max_string_size - old_value.size())
        throw LogicError(LogicError::string_too_big);
    // The transaction log keeps no record of an empty insertion, and a
    // session that replays the log rebuilds only the tables it names. Into
    // a null cell an empty insertion still writes an empty string: logged
    // as that set, so that replaying sessions, forward or back, see it.
    if (value.size() == 0 && old_value.is_null()) {
        set_string(column_ndx, row_ndx, StringData("", 0));
        return;
    }
    // Put together in a copy, since old_value points into the column that is about to be
    // rewritten. Inserting XY at position 1 into abc gives aXYbc.
    std::string copy(old_value.data(), old_value.size());
    copy.insert(pos, value.data(), value.size());
    bump_version();
    m_cols[column_ndx]->set_string(row_ndx, StringData(copy));
    if (Replication* repl = get_repl())
        repl->insert_substring(*this, column_ndx, row_ndx, pos, value);
}

void Table::remove_substring(size_t column_ndx, size_t row_ndx, size_t pos, size_t num_bytes)
{
    check_cell_write(column_ndx, row_ndx);
    StringData old_value = get<StringData>(column_ndx, row_ndx);
    if (pos > old_value.size())
        throw LogicError(LogicError::string_position_out_of_range);
    // Cut down to what is there: with abcdef, position 4 and 10 bytes asked for, 2 bytes go. The
    // log gets the number that was really removed.
    num_bytes = std::min(num_bytes, old_value.size() - pos);
    std::string copy(old_value.data(), old_value.size());
    copy.erase(pos, num_bytes);
    bump_version();
    m_cols[column_ndx]->set_string(row_ndx, StringData(copy));
    if (Replication* repl = get_repl())
        repl->erase_substring(*this, column_ndx, row_ndx, pos, num_bytes);
}

// Sets a value that one row of the column is to hold, and returns the row where it ended up, which
// can differ from row_ndx when rows are merged. The column needs a search index, because each such
// write looks for other rows with the value. The checks all come before the first change.
size_t Table::set_string_unique(size_t column_ndx, size_t row_ndx, StringData value)
{
    if (value.size() > max_string_size)
        throw LogicError(LogicError::string_too_big);
    if (!is_attached())
        throw LogicError(LogicError::detached_accessor);
    if (row_ndx >= m_size)
        throw LogicError(LogicError::row_index_out_of_range);
    if (column_ndx >= m_cols.size())
        throw LogicError(LogicError::column_index_out_of_range);
    if (value.is_null() && !is_nullable(column_ndx))
        throw LogicError(LogicError::null_into_non_nullable_column);
    if (!has_search_index(column_ndx))
        throw LogicError(LogicError::column_has_no_search_index);
    check_lists_are_empty(row_ndx);
    refuse_change_after_damage();
    KeepAlive keep(*this);

    bump_version();
    ColumnType type = m_spec->get_column_type(column_ndx);
    TESSEL_ASSERT(type == col_type_String || type == col_type_StringEnum);
    bool conflict = false;
    size_t result_row_ndx;
    if (type == col_type_String)
        result_row_ndx = do_set_unique(get_column<StringColumn>(column_ndx), row_ndx, value, conflict);
    else
        result_row_ndx = do_set_unique(get_column<StringEnumColumn>(column_ndx), row_ndx, value, conflict);

    if (!conflict) {
        if (Replication* repl = get_repl())
            repl->set_string(*this, column_ndx, result_row_ndx, value, instr_SetUnique);
    }
    return result_row_ndx;
}

template <class Col>
size_t Table::do_set_unique(Col& column, size_t row_ndx, StringData value, bool& conflict)
{
    // The first row holding the value, the written row aside.
    auto find_other = [&](size_t begin) {
        // When the first hit is the written row itself, the search goes on right behind it. The
        // bounds test keeps it from starting past the last row.
        size_t found = column.find_first(value, begin, npos);
        if (found == row_ndx)
            found = row_ndx + 1 < m_size ? column.find_first(value, row_ndx + 1, npos) : npos;
        return found;
    };

    size_t winner_row_ndx = find_other(0);
    // No other row has the value, so it is written in place, and conflict stays false, which tells
    // the caller to log the set.
    if (winner_row_ndx == npos) {
        conflict = false;
        column.set(row_ndx, value);
        return row_ndx;
    }
    conflict = true;
    _impl::AccessorMoveScope moving(get_alloc());

    // Every further duplicate merges into the winner. A removal moves the
    // last row into the gap, which may be the written row.
    for (;;) {
        size_t begin = winner_row_ndx + 1;
        if (begin >= m_size)
            break;
        size_t duplicate_row_ndx = find_other(begin);
        if (duplicate_row_ndx == npos)
            break;
        // The accessors move to the winner before the duplicate is erased, since the erasure lets
        // go of those that still stand on the row.
        adjust_row_accessors_after_merge(duplicate_row_ndx, winner_row_ndx);
        // With 6 rows, the value in rows 1 and 3, and row 5 being written: row 1 wins and row 3 is
        // erased. Row 5 was the last and fills index 3, so row_ndx becomes 3. The test comes
        // before the erasure, which lowers m_size.
        bool written_row_was_last = row_ndx == m_size - 1;
        erase_row(duplicate_row_ndx, true);
        if (written_row_was_last)
            row_ndx = duplicate_row_ndx;
    }

    // Removing the written row moves the last row into its place: when that
    // is the winner, the written row's index is where the value ends.
    size_t result_row_ndx = winner_row_ndx == m_size - 1 ? row_ndx : winner_row_ndx;
    adjust_row_accessors_after_merge(row_ndx, result_row_ndx);
    erase_row(row_ndx, true);
    column.set(result_row_ndx, value);
    return result_row_ndx;
}

// Puts the key straight into the string column while a row is being added, so it is not written as
// an empty cell first. The two string column classes insert in different ways, hence the test of
// the exact class.
void Table::insert_string_key(size_t column_ndx, size_t row_ndx, StringData key)
{
    ColumnBase& col = get_column_base(column_ndx);
    if (typeid(col) == typeid(StringEnumColumn)) {
        // An enumeration (made by files from elsewhere) takes the key
        // through its key list; its search index follows.
        static_cast<StringEnumColumn&>(col).insert(row_ndx, key, 1, true);
        return;
    }
    TESSEL_ASSERT(typeid(StringColumn) == typeid(col));
    static_cast<StringColumn&>(col).do_insert(row_ndx, key);
}

} // namespace tessel
