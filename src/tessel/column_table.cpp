/*
 * Keeps refs to subtables in an integer column and hands out one shared Table accessor per row in
 * use. SubtableMap pairs rows with accessors by raw pointer, under m_subtable_map_lock, so an
 * accessor has to be bound before it is used beyond the lock. The column holds one count on the
 * owner table while the map has entries: the first entry binds it and the removal that empties the
 * map releases it. Row changes go to both tree and map, while the adjust_acc_ methods alter the
 * map alone. SubtableColumn adds a spec shared by its subtables and frees their memory.
 */
#include <tessel/column_table.hpp>

#include <tessel/impl/refs_leaf.hpp>
#include <tessel/util/assert.hpp>

namespace tessel {

// --- SubtableMap ---

Table* SubtableColumnBase::SubtableMap::find(size_t subtable_ndx) const noexcept
{
    for (const Entry& e : m_entries) {
        if (e.m_subtable_ndx == subtable_ndx)
            return e.m_table;
    }
    return nullptr;
}

// Null means either no entry or an accessor whose last release is under way; get_subtable_tableref
// then makes a new one. On success the caller owns one count and must give it up.
Table* SubtableColumnBase::SubtableMap::find_and_bind(size_t subtable_ndx) const noexcept
{
    Table* table = find(subtable_ndx);
    if (table && table->try_bind_ptr())
        return table;
    return nullptr;
}

// True means the map was empty before, which is when the caller must bind the owner. Replacing a
// dying accessor's entry returns false, since the owner's count is already held.
bool SubtableColumnBase::SubtableMap::add_or_replace(size_t subtable_ndx, Table* table)
{
    for (Entry& e : m_entries) {
        if (e.m_subtable_ndx == subtable_ndx) {
            // The old accessor is dying: its destruction finds no entry.
            e.m_table = table;
            return false;
        }
    }
    bool was_empty = m_entries.empty();
    m_entries.push_back({subtable_ndx, table});
    return was_empty;
}

// Looks for the pointer and not the row, so an accessor whose entry was replaced removes nothing.
// The result is true just when this call emptied the map; a failed lookup gives false even on an
// empty map, or the owner would be released once too often.
bool SubtableColumnBase::SubtableMap::remove(Table* table) noexcept
{
    for (size_t i = 0; i < m_entries.size(); ++i) {
        if (m_entries[i].m_table == table) {
            m_entries[i] = m_entries.back();
            m_entries.pop_back();
            return m_entries.empty();
        }
    }
    return false;
}

namespace {

// Detaches an accessor whose entry is already gone; it is counted while it
// detaches, and the release deletes it when nobody else holds it. One whose
// last release is under way is only detached: the releasing thread deletes
// it once it gets the lock that the caller holds.
void detach_removed_accessor(Table* table) noexcept
{
    if (!SubtableColumnBase::bind_if_alive(table)) {
        table->detach();
        return;
    }
    // The counts balance: an accessor held once goes to 2 by the bind, to 3 by keep and back to 2
    // by the unbind. keep then covers the detach, and its end returns the count to 1.
    TableRef keep(table);
    SubtableColumnBase::unbind(table);
    table->detach();
}

} // namespace

bool SubtableColumnBase::SubtableMap::detach_and_remove_all() noexcept
{
    if (m_entries.empty())
        return false;
    while (!m_entries.empty()) {
        Table* table = m_entries.back().m_table;
        // The entry goes before the detach, so a removal arriving through child_accessor_destroyed
        // meanwhile finds nothing and does not release the owner a second time.
        m_entries.pop_back();
        detach_removed_accessor(table);
    }
    return true;
}

bool SubtableColumnBase::SubtableMap::detach_and_remove(size_t subtable_ndx) noexcept
{
    for (size_t i = 0; i < m_entries.size(); ++i) {
        if (m_entries[i].m_subtable_ndx == subtable_ndx) {
            Table* table = m_entries[i].m_table;
            m_entries[i] = m_entries.back();
            m_entries.pop_back();
            detach_removed_accessor(table);
            return m_entries.empty();
        }
    }
    return false;
}

// Inserting 3 rows at row 4 turns an entry at 5 into 8 and leaves one at 2 alone. With
// fix_ndx_in_parent the accessor also learns its new row; the adjust_acc_ callers pass false and
// leave that to refresh_accessor_tree.
void SubtableColumnBase::SubtableMap::adj_insert_rows(size_t row_ndx, size_t num_rows,
                                                      bool fix_ndx_in_parent) noexcept
{
    for (Entry& e : m_entries) {
        if (e.m_subtable_ndx >= row_ndx) {
            e.m_subtable_ndx += num_rows;
            if (fix_ndx_in_parent)
                e.m_table->set_ndx_in_parent(e.m_subtable_ndx);
        }
    }
}

bool SubtableColumnBase::SubtableMap::adj_erase_rows(size_t row_ndx, size_t num_rows,
                                                     bool fix_ndx_in_parent) noexcept
{
    if (m_entries.empty())
        return false;
    // i stays put after a removal, because the former last entry now sits in this slot and has yet
    // to be looked at. Erasing 2 rows at 3 detaches entries 3 and 4 and turns 7 into 5.
    for (size_t i = 0; i < m_entries.size();) {
        Entry& e = m_entries[i];
        if (e.m_subtable_ndx >= row_ndx && e.m_subtable_ndx < row_ndx + num_rows) {
            Table* table = e.m_table;
            e = m_entries.back();
            m_entries.pop_back();
            detach_removed_accessor(table);
            continue;
        }
        if (e.m_subtable_ndx >= row_ndx + num_rows) {
            e.m_subtable_ndx -= num_rows;
            if (fix_ndx_in_parent)
                e.m_table->set_ndx_in_parent(e.m_subtable_ndx);
        }
        ++i;
    }
    return m_entries.empty();
}

bool SubtableColumnBase::SubtableMap::adj_move_over(size_t from_row_ndx, size_t to_row_ndx,
                                                    bool fix_ndx_in_parent) noexcept
{
    if (m_entries.empty())
        return false;
    for (size_t i = 0; i < m_entries.size();) {
        Entry& e = m_entries[i];
        // Moving row 9 over row 4 detaches the accessor of 4 and renumbers the entry of 9 to 4.
        // When both rows are the same, this test comes first, so the accessor is detached and not
        // kept.
        if (e.m_subtable_ndx == to_row_ndx) {
            Table* table = e.m_table;
            e = m_entries.back();
            m_entries.pop_back();
            detach_removed_accessor(table);
            continue;
        }
        if (e.m_subtable_ndx == from_row_ndx) {
            e.m_subtable_ndx = to_row_ndx;
            if (fix_ndx_in_parent)
                e.m_table->set_ndx_in_parent(to_row_ndx);
        }
        // A renumbered entry is passed here and not met again, as removals refill slots from i
        // onward. Met again, it would be taken for the overwritten row.
        ++i;
    }
    return m_entries.empty();
}

void SubtableColumnBase::SubtableMap::adj_swap_rows(size_t row_ndx_1, size_t row_ndx_2,
                                                    bool fix_ndx_in_parent) noexcept
{
    for (Entry& e : m_entries) {
        // The else keeps an entry just changed to row_ndx_2 from being changed straight back.
        if (e.m_subtable_ndx == row_ndx_1)
            e.m_subtable_ndx = row_ndx_2;
        else if (e.m_subtable_ndx == row_ndx_2)
            e.m_subtable_ndx = row_ndx_1;
        else
            continue;
        if (fix_ndx_in_parent)
            e.m_table->set_ndx_in_parent(e.m_subtable_ndx);
    }
}

// Moving 2 to 5 turns 2 into 5 and 3, 4, 5 into 2, 3, 4; moving 5 to 2 turns 5 into 2 and 2, 3, 4
// into 3, 4, 5. The accessors keep their old position until refresh_accessor_tree sets it.
void SubtableColumnBase::SubtableMap::adj_move_row(size_t from_ndx, size_t to_ndx) noexcept
{
    for (Entry& e : m_entries) {
        size_t r = e.m_subtable_ndx;
        if (r == from_ndx)
            e.m_subtable_ndx = to_ndx;
        else if (from_ndx < to_ndx && from_ndx < r && r <= to_ndx)
            e.m_subtable_ndx = r - 1;
        else if (to_ndx < from_ndx && to_ndx <= r && r < from_ndx)
            e.m_subtable_ndx = r + 1;
    }
}

void SubtableColumnBase::SubtableMap::update_from_parent(size_t old_baseline) const noexcept
{
    // Entries are used without binding: the thread releasing a dying accessor needs the lock to
    // delete it, and the caller holds that lock.
    for (const Entry& e : m_entries)
        e.m_table->refresh_from_parent(old_baseline);
}

void SubtableColumnBase::SubtableMap::refresh_accessor_tree()
{
    // Runs from the back because keep may be the last holder when a pass ends, and the deletion
    // then removes the entry. The gap is filled with the last entry, which has already been
    // visited, so the rest of the walk is unaffected.
    for (size_t i = m_entries.size(); i-- > 0;) {
        const Entry& e = m_entries[i];
        Table* table = e.m_table;
        TableRef keep;
        if (bind_if_alive(table)) {
            keep.reset(table);
            unbind(table);
        }
        // The adjust_acc_ methods leave accessors with old positions, so the row is set before the
        // accessor reattaches through its parent.
        table->set_ndx_in_parent(e.m_subtable_ndx);
        if (table->is_marked()) {
            table->reattach_accessor_tree();
            table->bump_version(false);
        }
        else {
            table->adopt_parent_spec_tree();
        }
    }
}

void SubtableColumnBase::SubtableMap::mark_dirty() noexcept
{
    for (const Entry& e : m_entries)
        e.m_table->mark_accessor_dirty();
}

// --- SubtableColumnBase ---

SubtableColumnBase::SubtableColumnBase(Allocator& alloc, ref_type ref, Table* table, size_t column_ndx)
    : IntegerColumn(alloc, ref, column_ndx)
    , m_owner_table(table)
{
}

// Accessors still held elsewhere are detached, since the column they have as parent is going away.
SubtableColumnBase::~SubtableColumnBase() noexcept
{
    bool release;
    {
        std::lock_guard<std::recursive_mutex> lock(m_subtable_map_lock);
        release = m_subtable_map.detach_and_remove_all();
    }
    if (release)
        release_owner();
}

// True adds a count that the caller must give back with unbind; false means the last release has
// begun.
bool SubtableColumnBase::bind_if_alive(const Table* table) noexcept
{
    return table->try_bind_ptr();
}

void SubtableColumnBase::unbind(const Table* table) noexcept
{
    table->unbind_ptr();
}

void SubtableColumnBase::bind_owner() const noexcept
{
    if (m_owner_table)
        m_owner_table->bind_ptr();
}

void SubtableColumnBase::release_owner() const noexcept
{
    if (m_owner_table)
        m_owner_table->unbind_ptr();
}

// f returns true when it has emptied the map, and the owner's count is then given up. Being
// noexcept, this ends the program if f throws.
template <class F>
void SubtableColumnBase::with_map_locked(F&& f) noexcept
{
    bool release;
    {
        std::lock_guard<std::recursive_mutex> lock(m_subtable_map_lock);
        release = f(m_subtable_map);
    }
    // Released outside the lock: the owner may go with it, and the lock
    // with the owner.
    if (release)
        release_owner();
}

bool SubtableColumnBase::is_null(size_t row_ndx) const noexcept
{
    return get(row_ndx) == 0;
}

void SubtableColumnBase::insert_rows(size_t row_ndx, size_t num_rows_to_insert, size_t prior_num_rows, bool)
{
    TESSEL_ASSERT(row_ndx <= prior_num_rows);
    IntegerColumn::insert_rows(row_ndx, num_rows_to_insert, prior_num_rows, false);
    // Rows added at the end shift no entry, so the map is not locked for them.
    if (row_ndx != prior_num_rows)
        shift_accessors_for_insert(row_ndx, num_rows_to_insert);
}

void SubtableColumnBase::shift_accessors_for_insert(size_t row_ndx, size_t num_rows) noexcept
{
    with_map_locked([&](SubtableMap& map) {
        map.adj_insert_rows(row_ndx, num_rows, true);
        return false;
    });
}

// Frees no subtable memory itself; SubtableColumn::erase_rows does that beforehand.
void SubtableColumnBase::erase_rows(size_t row_ndx, size_t num_rows_to_erase, size_t prior_num_rows,
                                    bool broken_reciprocal_backlinks)
{
    IntegerColumn::erase_rows(row_ndx, num_rows_to_erase, prior_num_rows, broken_reciprocal_backlinks);
    with_map_locked([&](SubtableMap& map) { return map.adj_erase_rows(row_ndx, num_rows_to_erase, true); });
}

void SubtableColumnBase::move_last_row_over(size_t row_ndx, size_t prior_num_rows,
                                            bool broken_reciprocal_backlinks)
{
    TESSEL_ASSERT(row_ndx < prior_num_rows);
    IntegerColumn::move_last_row_over(row_ndx, prior_num_rows, broken_reciprocal_backlinks);
    with_map_locked([&](SubtableMap& map) { return map.adj_move_over(prior_num_rows - 1, row_ndx, true); });
}

void SubtableColumnBase::clear(size_t, bool)
{
    // Accessors are detached first because clearing the tree frees the nodes they are attached to.
    with_map_locked([](SubtableMap& map) { return map.detach_and_remove_all(); });
    // The tree's leaves have refs: clearing it frees every subtable.
    IntegerColumn::clear();
}

void SubtableColumnBase::swap_rows(size_t row_ndx_1, size_t row_ndx_2)
{
    IntegerColumn::swap_rows(row_ndx_1, row_ndx_2);
    with_map_locked([&](SubtableMap& map) {
        map.adj_swap_rows(row_ndx_1, row_ndx_2, true);
        return false;
    });
}

void SubtableColumnBase::update_from_parent(size_t old_baseline) noexcept
{
    // The tree comes first, since the subtable accessors find their refs through this column.
    IntegerColumn::update_from_parent(old_baseline);
    std::lock_guard<std::recursive_mutex> lock(m_subtable_map_lock);
    m_subtable_map.update_from_parent(old_baseline);
}

Table* SubtableColumnBase::get_subtable_accessor(size_t row_ndx) const noexcept
{
    std::lock_guard<std::recursive_mutex> lock(m_subtable_map_lock);
    return m_subtable_map.find_and_bind(row_ndx);
}

void SubtableColumnBase::drop_subtable_accessor(size_t row_ndx) noexcept
{
    with_map_locked([&](SubtableMap& map) { return map.detach_and_remove(row_ndx); });
}

void SubtableColumnBase::adjust_acc_insert_rows(size_t row_ndx, size_t num_rows) noexcept
{
    with_map_locked([&](SubtableMap& map) {
        map.adj_insert_rows(row_ndx, num_rows, false);
        return false;
    });
}

void SubtableColumnBase::adjust_acc_erase_row(size_t row_ndx) noexcept
{
    with_map_locked([&](SubtableMap& map) { return map.adj_erase_rows(row_ndx, 1, false); });
}

void SubtableColumnBase::adjust_acc_move_over(size_t from_row_ndx, size_t to_row_ndx) noexcept
{
    with_map_locked([&](SubtableMap& map) { return map.adj_move_over(from_row_ndx, to_row_ndx, false); });
}

void SubtableColumnBase::adjust_acc_swap_rows(size_t row_ndx_1, size_t row_ndx_2) noexcept
{
    with_map_locked([&](SubtableMap& map) {
        map.adj_swap_rows(row_ndx_1, row_ndx_2, false);
        return false;
    });
}

void SubtableColumnBase::adjust_acc_move_row(size_t from_ndx, size_t to_ndx) noexcept
{
    with_map_locked([&](SubtableMap& map) {
        map.adj_move_row(from_ndx, to_ndx);
        return false;
    });
}

void SubtableColumnBase::adjust_acc_clear() noexcept
{
    with_map_locked([](SubtableMap& map) { return map.detach_and_remove_all(); });
}

void SubtableColumnBase::mark(int mask) noexcept
{
    if ((mask & 1) == 0)
        return;
    std::lock_guard<std::recursive_mutex> lock(m_subtable_map_lock);
    m_subtable_map.mark_dirty();
}

void SubtableColumnBase::discard_child_accessors() noexcept
{
    with_map_locked([](SubtableMap& map) { return map.detach_and_remove_all(); });
}

void SubtableColumnBase::update_child_ref(size_t child_ndx, ref_type new_ref)
{
    // Checked before the store, so a refusal leaves the old ref in the row.
    _impl::refuse_ref_into_leaf_without_refs(m_tree, get_alloc(), child_ndx, int64_t(new_ref));
    set(child_ndx, int64_t(new_ref));
}

ref_type SubtableColumnBase::get_child_ref(size_t child_ndx) const noexcept
{
    // Through the read layer; only a ref at or past the committed part
    // needs the leaf that holds it.
    uint64_t ref = uint64_t(get(child_ndx));
    if (TESSEL_UNLIKELY(ref >= get_alloc().get_baseline()))
        return Array::held_child_ref(get_alloc(), get_parent_info(child_ndx).first, StoredRef(ref));
    return ref_type(ref);
}

std::pair<ref_type, size_t> SubtableColumnBase::get_parent_info(size_t child_ndx) const noexcept
{
    auto [leaf_mem, ndx_in_leaf] = m_tree.get_leaf(child_ndx);
    return {leaf_mem.get_ref(), ndx_in_leaf};
}

Table* SubtableColumnBase::owning_table(size_t* column_ndx_out) noexcept
{
    if (column_ndx_out)
        *column_ndx_out = m_column_ndx;
    return m_owner_table;
}

void SubtableColumnBase::child_accessor_destroyed(Table* child) noexcept
{
    // Called with the lock held by the releasing thread, which also holds
    // the owner, so the owner's release here never deletes it.
    if (m_subtable_map.remove(child))
        release_owner();
}

size_t* SubtableColumnBase::fill_subtable_path(size_t* begin, size_t* end) const noexcept
{
    if (begin == end)
        return nullptr;
    *begin = m_column_ndx;
    // The path runs from the inside outward, and the owner still has to write its part. With a
    // single slot the index is stored but null is returned.
    if (begin + 1 == end)
        return nullptr;
    return m_owner_table->fill_subtable_path(begin + 1, end);
}

TableRef SubtableColumnBase::get_subtable_tableref(size_t row_ndx)
{
    // One lock covers lookup and creation, so two threads asking for the same row share an
    // accessor.
    std::lock_guard<std::recursive_mutex> lock(m_subtable_map_lock);
    TESSEL_ASSERT_3(row_ndx, <, size());
    if (Table* table = m_subtable_map.find_and_bind(row_ndx)) {
        TableRef ref(table);
        table->unbind_ptr();
        return ref;
    }
    // The unique_ptr deletes the table if the init throws. After that ref holds it, which also
    // covers a failure to add the entry.
    auto table = std::make_unique<Table>(get_alloc());
    table->init_from_ref(get_child_ref(row_ndx), this, row_ndx);
    TableRef ref(table.release());
    if (m_subtable_map.add_or_replace(row_ndx, ref.get()))
        bind_owner();
    return ref;
}

bool SubtableColumnBase::update_table_accessors(const size_t* col_path_begin, const size_t* col_path_end,
                                                Table::AccessorUpdater& updater)
{
    // Counted references are gathered under the lock, and the updates run after it is released.
    // Accessors on their last release are skipped.
    std::vector<TableRef> tables;
    {
        std::lock_guard<std::recursive_mutex> lock(m_subtable_map_lock);
        // With the room reserved, emplace_back cannot fail to allocate between bind_if_alive and
        // unbind and leave a count behind.
        tables.reserve(m_subtable_map.size());
        m_subtable_map.for_each([&](size_t, Table* table) {
            if (bind_if_alive(table)) {
                tables.emplace_back(table);
                unbind(table);
            }
        });
    }
    for (const TableRef& table : tables) {
        if (!table->update_accessors(col_path_begin, col_path_end, updater))
            return false;
    }
    return true;
}

void SubtableColumnBase::refresh_subtable_accessors()
{
    std::lock_guard<std::recursive_mutex> lock(m_subtable_map_lock);
    m_subtable_map.refresh_accessor_tree();
}

size_t SubtableColumnBase::num_cached_subtable_accessors() const noexcept
{
    // The number includes accessors on their last release that have not yet removed their entry.
    std::lock_guard<std::recursive_mutex> lock(m_subtable_map_lock);
    return m_subtable_map.size();
}

// --- SubtableColumn ---

SubtableColumn::SubtableColumn(Allocator& alloc, ref_type ref, Table* table, size_t column_ndx)
    : SubtableColumnBase(alloc, ref, table, column_ndx)
{
}

SubtableColumn::~SubtableColumn() noexcept = default;

// The subtables of this column share one spec, kept inside the owner's. It is found by its place
// among the subspecs, not by column index, and the owner must not be null.
Spec* SubtableColumn::shared_subtable_spec() noexcept
{
    Spec& spec = *m_owner_table->m_spec;
    TESSEL_ASSERT(m_column_ndx < spec.get_column_count());
    TESSEL_ASSERT(spec.get_column_type(m_column_ndx) == col_type_Table);
    return spec.get_subspec(spec.subspec_position(m_column_ndx));
}

size_t SubtableColumn::get_subspec_ndx() const noexcept
{
    // npos marks the position as not yet looked up; refresh_accessor_tree replaces it when columns
    // move.
    if (m_subspec_ndx == npos)
        m_subspec_ndx = m_owner_table->m_spec->subspec_position(m_column_ndx);
    return m_subspec_ndx;
}

TableRef SubtableColumn::get_subtable_tableref(size_t subtable_ndx)
{
    std::lock_guard<std::recursive_mutex> lock(m_subtable_map_lock);
    // The owner's row count and the column's come from the file apart.
    if (subtable_ndx >= size())
        get_alloc().refuse_damage("a subtable column has fewer rows than its table");
    if (Table* table = m_subtable_map.find_and_bind(subtable_ndx)) {
        TableRef ref(table);
        table->unbind_ptr();
        return ref;
    }
    // Unlike in the base class, no ref is passed on: the accessor is given the shared spec, this
    // column and its row.
    Spec* spec = shared_subtable_spec();
    auto table = std::make_unique<Table>(spec->get_alloc());
    table->init_subtable_accessor(spec, this, subtable_ndx);
    TableRef ref(table.release());
    if (m_subtable_map.add_or_replace(subtable_ndx, ref.get()))
        bind_owner();
    return ref;
}

size_t SubtableColumn::get_subtable_size(size_t row_ndx) const noexcept
{
    // A row of its table past the column: the column was built shorter
    // than the table's other columns. It reads as no subtable, and marks.
    if (row_ndx >= size()) {
        get_alloc().note_damage();
        return 0;
    }
    ref_type columns_ref = SubtableColumnBase::get_child_ref(row_ndx);
    if (columns_ref == 0)
        return 0;
    size_t subspec_ndx = get_subspec_ndx();
    const Spec& spec = *m_owner_table->m_spec;
    TESSEL_ASSERT(subspec_ndx < spec.get_subspec_count());
    // The rows are counted from the refs alone, without making an accessor or taking the map's
    // lock.
    return Table::row_count_from_refs(spec.get_subspec_ref(subspec_ndx), columns_ref, get_alloc());
}

// Leaves the freed ref in the row, so the caller must overwrite or remove that row next, as
// set_null, erase_rows and move_last_row_over do.
void SubtableColumn::free_subtable(size_t row_ndx) noexcept
{
    ref_type columns_ref = SubtableColumnBase::get_child_ref(row_ndx);
    if (columns_ref != 0)
        Array::destroy_deep(columns_ref, get_alloc());
}

void SubtableColumn::set_null(size_t row_ndx)
{
    free_subtable(row_ndx);
    set(row_ndx, 0);
    // A live accessor stays cached and is reattached after the zero is stored, so that it follows
    // the emptied row and not the freed nodes.
    std::lock_guard<std::recursive_mutex> lock(m_subtable_map_lock);
    if (Table* table = m_subtable_map.find_and_bind(row_ndx)) {
        TableRef keep(table);
        unbind(table);
        table->reattach_accessor_tree();
    }
}

void SubtableColumn::erase_rows(size_t row_ndx, size_t num_rows_to_erase, size_t prior_num_rows,
                                bool broken_reciprocal_backlinks)
{
    // This check keeps the subtraction in the next one from wrapping: erasing 5 of 3 rows would
    // give a huge bound there and pass.
    TESSEL_ASSERT(num_rows_to_erase <= prior_num_rows);
    TESSEL_ASSERT(row_ndx <= prior_num_rows - num_rows_to_erase);
    // The refs have to be read and their nodes freed while the rows are still in the tree.
    for (size_t i = 0; i < num_rows_to_erase; ++i)
        free_subtable(row_ndx + i);
    SubtableColumnBase::erase_rows(row_ndx, num_rows_to_erase, prior_num_rows, broken_reciprocal_backlinks);
}

void SubtableColumn::move_last_row_over(size_t row_ndx, size_t prior_num_rows, bool broken_reciprocal_backlinks)
{
    TESSEL_ASSERT(row_ndx < prior_num_rows);
    // The overwritten row's subtable is freed, while the last row's ref moves to row_ndx and stays
    // in use.
    free_subtable(row_ndx);
    SubtableColumnBase::move_last_row_over(row_ndx, prior_num_rows, broken_reciprocal_backlinks);
}

void SubtableColumn::refresh_accessor_tree(size_t new_col_ndx, const Spec& spec)
{
    IntegerColumn::refresh_accessor_tree(new_col_ndx, spec);
    // Columns added or removed ahead of this one can change its place among the subspecs, so the
    // cached position is renewed before the accessors refresh.
    m_subspec_ndx = spec.subspec_position(new_col_ndx);
    std::lock_guard<std::recursive_mutex> lock(m_subtable_map_lock);
    m_subtable_map.refresh_accessor_tree();
}

} // namespace tessel
