#include <tessel/column_backlink.hpp>

#include <algorithm>

#include <tessel/cascade_state.hpp>
#include <tessel/column_linkbase.hpp>
#include <tessel/impl/destroy_guard.hpp>
#include <tessel/impl/refs_leaf.hpp>
#include <tessel/table.hpp>

namespace tessel {

namespace {

constexpr size_t not_found = npos;

inline size_t to_size_t(int64_t value) noexcept
{
    return size_t(value);
}

// A cell of a single backlink holds its origin tagged.
inline int64_t tagged_origin(size_t origin_row_ndx) noexcept
{
    return int64_t(origin_row_ndx << 1) | 1;
}

} // namespace

BacklinkColumn::~BacklinkColumn() noexcept = default;

size_t BacklinkColumn::get_origin_column_index() const noexcept
{
    return m_origin_column->get_column_index();
}

// --- Reading ---

// Each origin row is one of the origin table's: the changes handed each one
// reach into the origin column by it.
template <class F>
void BacklinkColumn::for_each_origin(size_t row_ndx, F&& f) const
{
    auto checked = [&](int64_t origin_row_ndx) {
        if (origin_row_ndx < 0 || (m_origin_column && size_t(origin_row_ndx) >= m_origin_column->size()))
            refuse_broken_links(get_alloc(), "a backlink names no row of the origin table");
        return size_t(origin_row_ndx);
    };
    int64_t value = get(row_ndx);
    if (value == 0)
        return;
    if ((value & 1) != 0) {
        f(checked(value >> 1));
        return;
    }
    IntegerColumn list(get_alloc(), checked_list_ref(row_ndx));
    size_t n = list.size();
    for (size_t i = 0; i < n; ++i)
        f(checked(list.get(i)));
}

// The cell of a target row named by an origin's link: one backlink, tagged,
// or a list of them. A damaged file may have the link point past this table,
// or at a row that keeps no backlink.
int64_t BacklinkColumn::backlinked_cell(size_t target_row_ndx) const
{
    if (target_row_ndx >= size())
        refuse_broken_links(get_alloc(), "a link names no row of the target table");
    int64_t value = get(target_row_ndx);
    if (value == 0)
        refuse_broken_links(get_alloc(), "a link has no backlink");
    return value;
}

// Where the row's list of backlinks holds the origin row.
size_t BacklinkColumn::find_in_list(const IntegerColumn& list, size_t origin_row_ndx) const
{
    size_t backlink_ndx = list.find_first(int64_t(origin_row_ndx));
    if (backlink_ndx == not_found)
        refuse_broken_links(get_alloc(), "a link has no backlink");
    return backlink_ndx;
}

void BacklinkColumn::collect_distinct_origins(size_t row_ndx, std::vector<size_t>& out) const
{
    for_each_origin(row_ndx, [&](size_t origin_row_ndx) { out.push_back(origin_row_ndx); });
}

size_t BacklinkColumn::get_backlink_count(size_t row_ndx) const noexcept
{
    int64_t value = get(row_ndx);
    if (value == 0)
        return 0;
    if ((value & 1) != 0)
        return 1;
    // A list the read layer reads as none counts none.
    return ColumnBase::get_size_from_ref(get_child_ref(row_ndx), get_alloc());
}

size_t BacklinkColumn::get_backlink(size_t row_ndx, size_t backlink_ndx) const noexcept
{
    int64_t value = get(row_ndx);
    TESSEL_ASSERT(value != 0);
    uint64_t origin_row;
    if ((value & 1) != 0) {
        TESSEL_ASSERT_EX(backlink_ndx == 0, backlink_ndx, 0);
        origin_row = uint64_t(value) >> 1;
    }
    else {
        ref_type ref = get_child_ref(row_ndx);
        TESSEL_ASSERT_EX(backlink_ndx < ColumnBase::get_size_from_ref(ref, get_alloc()), backlink_ndx,
                         ColumnBase::get_size_from_ref(ref, get_alloc()));
        IntegerColumn list(get_alloc(), ref);
        origin_row = uint64_t(list.get(backlink_ndx));
    }
    // The caller reads the origin row next: one past the origin column's rows
    // would end that read.
    if (TESSEL_UNLIKELY(m_origin_column && origin_row >= m_origin_column->size()))
        return origin_row_past_origin();
    return size_t(origin_row);
}

size_t BacklinkColumn::origin_row_past_origin() const noexcept
{
    get_alloc().note_damage();
    return m_origin_column->size() == 0 ? npos : 0;
}

// --- Changes made by the origin side ---

void BacklinkColumn::add_backlink(size_t target_row_ndx, size_t origin_row_ndx)
{
    int64_t value = get(target_row_ndx);
    if (value == 0) {
        set(target_row_ndx, tagged_origin(origin_row_ndx));
        return;
    }
    Allocator& alloc = get_alloc();
    ref_type ref;
    if ((value & 1) != 0) {
        // The second backlink turns the cell into a list.
        ref = IntegerColumn::create(alloc, Array::type_Normal, 1, value >> 1);
        _impl::RefDestroyGuard guard(ref, alloc);
        update_child_ref(target_row_ndx, ref);
        guard.release();
    }
    else {
        ref = checked_list_ref(target_row_ndx);
    }
    IntegerColumn list(alloc, ref);
    list.set_parent(this, target_row_ndx);
    list.add(int64_t(origin_row_ndx));
}

void BacklinkColumn::remove_one_backlink(size_t target_row_ndx, size_t origin_row_ndx)
{
    int64_t value = backlinked_cell(target_row_ndx);
    if ((value & 1) != 0) {
        if (to_size_t(value >> 1) != origin_row_ndx)
            refuse_broken_links(get_alloc(), "a link's backlink names another row");
        set(target_row_ndx, 0);
        return;
    }
    Allocator& alloc = get_alloc();
    IntegerColumn list(alloc, checked_list_ref(target_row_ndx));
    list.set_parent(this, target_row_ndx);
    size_t backlink_ndx = find_in_list(list, origin_row_ndx);
    size_t size = list.size();
    list.erase(backlink_ndx, backlink_ndx + 1 == size);
    if (size - 1 == 1) {
        // A list never keeps a single entry: back to the tagged form.
        int64_t remaining = list.get(0);
        list.destroy();
        set(target_row_ndx, tagged_origin(to_size_t(remaining)));
    }
}

void BacklinkColumn::remove_all_backlinks(size_t num_rows)
{
    for (size_t row_ndx = 0; row_ndx < num_rows; ++row_ndx) {
        free_list(row_ndx);
        set(row_ndx, 0);
    }
}

void BacklinkColumn::update_backlink(size_t target_row_ndx, size_t old_origin_row_ndx,
                                     size_t new_origin_row_ndx)
{
    int64_t value = backlinked_cell(target_row_ndx);
    if ((value & 1) != 0) {
        if (to_size_t(value >> 1) != old_origin_row_ndx)
            refuse_broken_links(get_alloc(), "a link's backlink names another row");
        set(target_row_ndx, tagged_origin(new_origin_row_ndx));
        return;
    }
    IntegerColumn list(get_alloc(), checked_list_ref(target_row_ndx));
    list.set_parent(this, target_row_ndx);
    size_t backlink_ndx = find_in_list(list, old_origin_row_ndx);
    list.set(backlink_ndx, int64_t(new_origin_row_ndx));
}

void BacklinkColumn::swap_backlinks(size_t target_row_ndx, size_t origin_row_ndx_1, size_t origin_row_ndx_2)
{
    int64_t value = backlinked_cell(target_row_ndx);
    if ((value & 1) != 0) {
        size_t origin_row_ndx = to_size_t(value >> 1);
        if (origin_row_ndx == origin_row_ndx_1)
            set(target_row_ndx, tagged_origin(origin_row_ndx_2));
        else if (origin_row_ndx == origin_row_ndx_2)
            set(target_row_ndx, tagged_origin(origin_row_ndx_1));
        return;
    }
    IntegerColumn list(get_alloc(), checked_list_ref(target_row_ndx));
    list.set_parent(this, target_row_ndx);
    size_t n = list.size();
    for (size_t i = 0; i < n; ++i) {
        size_t origin_row_ndx = to_size_t(list.get(i));
        if (origin_row_ndx == origin_row_ndx_1)
            list.set(i, int64_t(origin_row_ndx_2));
        else if (origin_row_ndx == origin_row_ndx_2)
            list.set(i, int64_t(origin_row_ndx_1));
    }
}

namespace {

// Whether a value of a node the transaction wrote, in the tree at ref,
// makes past() true. A node of the snapshot is passed over whole, and with
// it what lies below it: a changed node's parents are all changed too.
template <class F>
bool any_written_value(Allocator& alloc, ref_type ref, const F& past)
{
    if (alloc.is_read_only(ref))
        return false;
    const char* header = alloc.translate(ref);
    size_t n = Array::get_size_from_header(header);
    if (Array::get_is_inner_bptree_node_from_header(header)) {
        // Between the offsets and the total, the children.
        for (size_t i = 1; i + 1 < n; ++i) {
            if (any_written_value(alloc, Array::held_child_ref(alloc, ref, Array::get_as_ref(header, i)), past))
                return true;
        }
        return false;
    }
    for (size_t i = 0; i < n; ++i) {
        if (past(Array::get(header, i)))
            return true;
    }
    return false;
}

} // namespace

bool BacklinkColumn::written_origins_past_origin() const
{
    if (!m_origin_column)
        return false;
    Allocator& alloc = get_alloc();
    const uint64_t origin_size = m_origin_column->size();
    auto row_past = [origin_size](int64_t origin_row_ndx) { return uint64_t(origin_row_ndx) >= origin_size; };
    return any_written_value(alloc, get_ref(), [&](int64_t value) {
        if (value == 0)
            return false;
        if ((value & 1) != 0)
            return row_past(value >> 1);
        // A value of a leaf this transaction wrote, which the commit checks.
        return any_written_value(alloc, StoredRef(uint64_t(value)).unchecked(), row_past);
    });
}

void BacklinkColumn::free_list(size_t row_ndx) noexcept
{
    int64_t value = get(row_ndx);
    // A list the read layer reads as none is left where it is.
    if (value != 0 && (value & 1) == 0) {
        if (ref_type ref = get_child_ref(row_ndx))
            Array::destroy_deep(ref, get_alloc());
    }
}

// --- Row operations of the target table ---

void BacklinkColumn::insert_rows(size_t row_ndx, size_t num_rows_to_insert, size_t prior_num_rows,
                                 bool insert_nulls)
{
    TESSEL_ASSERT(row_ndx <= prior_num_rows);
    TESSEL_ASSERT(!insert_nulls);
    // From the top down, so that no link is renumbered onto a value still to
    // be renumbered itself.
    for (size_t i = prior_num_rows; i-- > row_ndx;) {
        for_each_origin(i, [&](size_t origin_row_ndx) {
            m_origin_column->update_link(origin_row_ndx, i, i + num_rows_to_insert);
        });
    }
    IntegerColumn::insert_rows(row_ndx, num_rows_to_insert, prior_num_rows, false);
}

void BacklinkColumn::erase_rows(size_t row_ndx, size_t num_rows_to_erase, size_t prior_num_rows,
                                bool broken_reciprocal_backlinks)
{
    TESSEL_ASSERT(num_rows_to_erase <= prior_num_rows);
    TESSEL_ASSERT(row_ndx <= prior_num_rows - num_rows_to_erase);
    for (size_t i = 0; i < num_rows_to_erase; ++i) {
        size_t r = row_ndx + i;
        for_each_origin(r, [&](size_t origin_row_ndx) { m_origin_column->nullify_link(origin_row_ndx, r); });
        free_list(r);
    }
    // From the bottom up: every renumbered link lands below the rows still
    // to be renumbered.
    for (size_t j = row_ndx + num_rows_to_erase; j < prior_num_rows; ++j) {
        for_each_origin(j, [&](size_t origin_row_ndx) {
            m_origin_column->update_link(origin_row_ndx, j, j - num_rows_to_erase);
        });
    }
    IntegerColumn::erase_rows(row_ndx, num_rows_to_erase, prior_num_rows, broken_reciprocal_backlinks);
}

void BacklinkColumn::move_last_row_over(size_t row_ndx, size_t prior_num_rows, bool)
{
    TESSEL_ASSERT(row_ndx < prior_num_rows);
    for_each_origin(row_ndx,
                    [&](size_t origin_row_ndx) { m_origin_column->nullify_link(origin_row_ndx, row_ndx); });
    free_list(row_ndx);
    size_t last_row_ndx = prior_num_rows - 1;
    if (last_row_ndx != row_ndx) {
        for_each_origin(last_row_ndx, [&](size_t origin_row_ndx) {
            m_origin_column->update_link(origin_row_ndx, last_row_ndx, row_ndx);
        });
    }
    IntegerColumn::move_last_over(row_ndx, last_row_ndx);
}

void BacklinkColumn::clear(size_t num_rows, bool)
{
    for (size_t r = 0; r < num_rows; ++r)
        for_each_origin(r, [&](size_t origin_row_ndx) { m_origin_column->nullify_link(origin_row_ndx, r); });
    // The tree keeps its has-refs leaves, freeing the lists with them.
    IntegerColumn::clear();
    Array& root = m_tree.get_root_array();
    if (!root.has_refs())
        root.set_type(Array::type_HasRefs);
}

void BacklinkColumn::swap_rows(size_t row_ndx_1, size_t row_ndx_2)
{
    std::vector<size_t> origins;
    collect_distinct_origins(row_ndx_1, origins);
    collect_distinct_origins(row_ndx_2, origins);
    std::sort(origins.begin(), origins.end());
    origins.erase(std::unique(origins.begin(), origins.end()), origins.end());
    for (size_t origin_row_ndx : origins)
        m_origin_column->swap_link(origin_row_ndx, row_ndx_1, row_ndx_2);
    IntegerColumn::swap_rows(row_ndx_1, row_ndx_2);
}

// --- Cascades ---

void BacklinkColumn::cascade_row(size_t row_ndx, CascadeState& state) const
{
    if (!state.record_nullifications)
        return;
    size_t origin_col_ndx = m_origin_column ? m_origin_column->get_column_index() : npos;
    for_each_origin(row_ndx, [&](size_t origin_row_ndx) {
        state.nullified_links.push_back({m_origin_table.get(), origin_col_ndx, origin_row_ndx, row_ndx});
    });
}

void BacklinkColumn::cascade_all_rows(size_t num_rows, CascadeState& state) const
{
    if (!state.record_nullifications)
        return;
    for (size_t row_ndx = 0; row_ndx < num_rows; ++row_ndx)
        cascade_row(row_ndx, state);
}

// --- Accessors ---

void BacklinkColumn::mark_origin_table() noexcept
{
    if (m_origin_table)
        m_origin_table->set_mark(true);
}

void BacklinkColumn::adjust_acc_insert_rows(size_t, size_t) noexcept
{
    mark_origin_table();
}

void BacklinkColumn::adjust_acc_erase_row(size_t) noexcept
{
    mark_origin_table();
}

void BacklinkColumn::adjust_acc_move_over(size_t, size_t) noexcept
{
    mark_origin_table();
}

void BacklinkColumn::adjust_acc_swap_rows(size_t, size_t) noexcept
{
    mark_origin_table();
}

void BacklinkColumn::adjust_acc_move_row(size_t, size_t) noexcept
{
    mark_origin_table();
}

void BacklinkColumn::adjust_acc_merge_rows(size_t, size_t) noexcept
{
    mark_origin_table();
}

void BacklinkColumn::adjust_acc_clear() noexcept
{
    mark_origin_table();
}

void BacklinkColumn::mark(int mask) noexcept
{
    if ((mask & 4) != 0)
        mark_origin_table();
}

void BacklinkColumn::bump_link_origin_version() noexcept
{
    if (m_origin_table)
        m_origin_table->bump_version(false);
}

int BacklinkColumn::compare_values(size_t, size_t) const noexcept
{
    TESSEL_ASSERT(false);
    return 0;
}

// --- ArrayParent ---

void BacklinkColumn::update_child_ref(size_t row_ndx, ref_type new_ref)
{
    _impl::refuse_ref_into_leaf_without_refs(m_tree, get_alloc(), row_ndx, int64_t(new_ref));
    set(row_ndx, int64_t(new_ref));
}

ref_type BacklinkColumn::checked_list_ref(size_t row_ndx) const
{
    ref_type ref = get_child_ref(row_ndx);
    if (TESSEL_UNLIKELY(ref == 0))
        refuse_broken_links(get_alloc(), "a backlink list past the file's committed part");
    return ref;
}

ref_type BacklinkColumn::get_child_ref(size_t row_ndx) const noexcept
{
    // Through the read layer, a ref (even; an odd value is one backlink
    // of its own); only one at or past the committed part needs the leaf
    // that holds it.
    uint64_t ref = uint64_t(get(row_ndx));
    if (TESSEL_UNLIKELY(ref >= get_alloc().get_baseline() && ref % 2 == 0))
        return Array::held_child_ref(get_alloc(), get_parent_info(row_ndx).first, StoredRef(ref));
    return ref_type(ref);
}

std::pair<ref_type, size_t> BacklinkColumn::get_parent_info(size_t row_ndx) const noexcept
{
    auto [leaf_mem, ndx_in_leaf] = m_tree.get_leaf(row_ndx);
    return {leaf_mem.get_ref(), ndx_in_leaf};
}

} // namespace tessel
