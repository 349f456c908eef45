#include <tessel/column_linklist.hpp>

#include <algorithm>

#include <tessel/cascade_state.hpp>
#include <tessel/column_backlink.hpp>
#include <tessel/exceptions.hpp>
#include <tessel/impl/refs_leaf.hpp>
#include <tessel/link_view.hpp>
#include <tessel/table.hpp>

namespace tessel {

LinkListColumn::LinkListColumn(Allocator& alloc, ref_type ref, Table* table, size_t column_ndx)
    : LinkColumnBase(alloc, ref, table, column_ndx)
{
}

LinkListColumn::~LinkListColumn() noexcept
{
    detach_all_accessors();
}

// --- Lists ---

template <class F>
void LinkListColumn::for_each_link(size_t row_ndx, F&& f) const
{
    ref_type ref = LinkListColumn::get_child_ref(row_ndx);
    if (ref == 0)
        return;
    IntegerColumn list(get_alloc(), ref);
    size_t n = list.size();
    for (size_t i = 0; i < n; ++i)
        f(size_t(list.get(i)));
}

namespace {

std::atomic<uint64_t> g_accessor_cache_steps{0};

// Whether f(leaf header) holds for a leaf of the integer tree at ref, met in
// order. Straight on the nodes: an accessor per list costs more than the
// few entries it reads. A tree deeper than any a file holds is taken as
// holding what is looked for.
template <class F>
bool any_leaf(const Allocator& alloc, ref_type ref, F&& f, int depth = 0)
{
    const char* header = alloc.translate(ref);
    if (!Array::get_is_inner_bptree_node_from_header(header))
        return f(header);
    if (depth > 16)
        return true;
    const char* data = Array::get_data_from_header(header);
    size_t width = Array::get_width_from_header(header);
    size_t size = Array::get_size_from_header(header);
    // The first element locates the children, the last counts the elements.
    for (size_t i = 1; i + 1 < size; ++i) {
        StoredRef stored(uint64_t(Array::get_direct(data, width, i)));
        // A child the layer refuses (marked) is taken as holding it too.
        ref_type child = Array::held_child_ref(const_cast<Allocator&>(alloc), ref, stored);
        if (child == 0 || any_leaf(alloc, child, f, depth + 1))
            return true;
    }
    return false;
}

// Whether the leaf holds a value that is no row of a table of `bound` rows.
bool leaf_has_value_past(const char* header, uint64_t bound) noexcept
{
    const char* data = Array::get_data_from_header(header);
    size_t size = Array::get_size_from_header(header);
    return dispatch_width(Array::get_width_from_header(header), [&](auto w) {
        constexpr size_t width = decltype(w)::value;
        if constexpr (width == 0) {
            return false;
        }
        else {
            // Unsigned, so that a negative entry counts as past too.
            if (width < 8 && uint64_t(ubound_for_width<width>()) < bound)
                return false;
            for (size_t i = 0; i < size; ++i) {
                if (uint64_t(get_direct<width>(data, i)) >= bound)
                    return true;
            }
            return false;
        }
    });
}

} // namespace

bool LinkListColumn::links_past(size_t target_size) const
{
    // Only the lists' nodes: a list of a few entries is one leaf, read in
    // one pass.
    const Allocator& alloc = get_alloc();
    bool past = false;
    for (const LinkViewRef& view : m_changed_views) {
        if (past || !view->is_attached())
            continue;
        ref_type list = LinkListColumn::get_child_ref(view->get_origin_row_index());
        past = list != 0 && any_leaf(alloc, list, [&](const char* leaf) {
                   return leaf_has_value_past(leaf, target_size);
               });
    }
    release_changed_views();
    return past;
}

void LinkListColumn::free_list(size_t row_ndx) noexcept
{
    ref_type ref = LinkListColumn::get_child_ref(row_ndx);
    if (ref != 0)
        Array::destroy_deep(ref, get_alloc());
}

size_t LinkListColumn::get_link_count(size_t row_ndx) const noexcept
{
    ref_type ref = LinkListColumn::get_child_ref(row_ndx);
    if (ref == 0)
        return 0;
    return ColumnBase::get_size_from_ref(ref, get_alloc());
}

void LinkListColumn::set_null(size_t)
{
    throw LogicError(LogicError::null_into_non_nullable_column);
}

// --- Row operations ---

void LinkListColumn::insert_rows(size_t row_ndx, size_t num_rows_to_insert, size_t prior_num_rows,
                                 bool insert_nulls)
{
    TESSEL_ASSERT(row_ndx <= prior_num_rows);
    TESSEL_ASSERT(!insert_nulls);
    if (row_ndx == prior_num_rows) {
        IntegerColumn::insert_rows(row_ndx, num_rows_to_insert, prior_num_rows, false);
        return;
    }
    // Highest first, so that a renumbered backlink never meets one still to
    // be renumbered.
    for (size_t r = prior_num_rows; r-- > row_ndx;) {
        for_each_link(r, [&](size_t target_row_ndx) {
            m_backlink_column->update_backlink(target_row_ndx, r, r + num_rows_to_insert);
        });
    }
    IntegerColumn::insert_rows(row_ndx, num_rows_to_insert, prior_num_rows, false);
    adj_insert_rows(row_ndx, num_rows_to_insert, true);
}

void LinkListColumn::erase_rows(size_t row_ndx, size_t num_rows_to_erase, size_t prior_num_rows,
                                bool broken_reciprocal_backlinks)
{
    TESSEL_ASSERT(num_rows_to_erase <= prior_num_rows);
    TESSEL_ASSERT(row_ndx <= prior_num_rows - num_rows_to_erase);
    for (size_t i = 0; i < num_rows_to_erase; ++i) {
        size_t r = row_ndx + i;
        if (!broken_reciprocal_backlinks) {
            for_each_link(r,
                          [&](size_t target_row_ndx) { m_backlink_column->remove_one_backlink(target_row_ndx, r); });
        }
        free_list(r);
    }
    for (size_t j = row_ndx + num_rows_to_erase; j < prior_num_rows; ++j) {
        for_each_link(j, [&](size_t target_row_ndx) {
            m_backlink_column->update_backlink(target_row_ndx, j, j - num_rows_to_erase);
        });
    }
    IntegerColumn::erase_rows(row_ndx, num_rows_to_erase, prior_num_rows, broken_reciprocal_backlinks);
    adj_erase_rows(row_ndx, num_rows_to_erase, true);
}

void LinkListColumn::move_last_row_over(size_t row_ndx, size_t prior_num_rows, bool broken_reciprocal_backlinks)
{
    // Checked before the row's cell is read: past the end there is no cell.
    TESSEL_ASSERT(row_ndx < prior_num_rows);
    if (!broken_reciprocal_backlinks) {
        for_each_link(row_ndx, [&](size_t target_row_ndx) {
            m_backlink_column->remove_one_backlink(target_row_ndx, row_ndx);
        });
    }
    free_list(row_ndx);
    size_t last_row_ndx = prior_num_rows - 1;
    if (row_ndx != last_row_ndx) {
        for_each_link(last_row_ndx, [&](size_t target_row_ndx) {
            m_backlink_column->update_backlink(target_row_ndx, last_row_ndx, row_ndx);
        });
    }
    IntegerColumn::move_last_over(row_ndx, last_row_ndx);
    adj_move_over(last_row_ndx, row_ndx, true);
}

void LinkListColumn::clear(size_t, bool broken_reciprocal_backlinks)
{
    if (!broken_reciprocal_backlinks)
        m_backlink_column->remove_all_backlinks(m_target_table->size());
    // The tree keeps its has-refs leaves, freeing the lists with them.
    IntegerColumn::clear();
    Array& root = m_tree.get_root_array();
    if (!root.has_refs())
        root.set_type(Array::type_HasRefs);
    detach_all_accessors();
}

void LinkListColumn::swap_rows(size_t row_ndx_1, size_t row_ndx_2)
{
    std::vector<size_t> targets;
    auto collect = [&](size_t target_row_ndx) { targets.push_back(target_row_ndx); };
    for_each_link(row_ndx_1, collect);
    for_each_link(row_ndx_2, collect);
    std::sort(targets.begin(), targets.end());
    targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
    for (size_t target_row_ndx : targets)
        m_backlink_column->swap_backlinks(target_row_ndx, row_ndx_1, row_ndx_2);
    IntegerColumn::swap_rows(row_ndx_1, row_ndx_2);
    adj_swap_rows(row_ndx_1, row_ndx_2, true);
}

void LinkListColumn::update_from_parent(size_t old_baseline) noexcept
{
    release_searched_views();
    ColumnBaseWithIndex::update_from_parent(old_baseline);
    if (!m_tree.update_from_parent(old_baseline))
        return;
    prune_expired_accessors();
    for (auto& [row_ndx, entry] : m_accessors) {
        if (LinkViewRef view = entry.lock())
            view->update_from_parent(old_baseline);
    }
}

// --- Cascades ---

void LinkListColumn::cascade_row(size_t row_ndx, CascadeState& state) const
{
    // The list being cleared breaks its own links.
    if (row_ndx == state.stop_list_row && this == state.stop_list_column)
        return;
    if (get(row_ndx) == 0)
        return;
    bool follow = !(m_is_weak && state.strong_only) && m_target_table.get() != state.stop_table;
    size_t target_table_ndx = follow ? m_target_table->get_group_level_index() : npos;
    for_each_link(row_ndx, [&](size_t target_row_ndx) {
        m_backlink_column->remove_one_backlink(target_row_ndx, row_ndx);
        if (follow)
            cascade_check_target(target_table_ndx, target_row_ndx, state);
    });
}

void LinkListColumn::cascade_all_rows(size_t num_rows, CascadeState& state) const
{
    m_backlink_column->remove_all_backlinks(m_target_table->size());
    if (m_is_weak)
        return;
    if (m_target_table.get() == state.stop_table)
        return;
    size_t target_table_ndx = m_target_table->get_group_level_index();
    for (size_t r = 0; r < num_rows; ++r)
        for_each_link(r, [&](size_t target_row_ndx) { cascade_check_target(target_table_ndx, target_row_ndx, state); });
}

// --- Links changed from the target side ---

// The row comes from a backlink, which a damaged file may have point past
// this table (the backlink column refuses that) or at a list that lacks the
// link (the list refuses that).
void LinkListColumn::nullify_link(size_t row_ndx, size_t old_target_row_ndx)
{
    LinkViewRef view = get_linkview(row_ndx);
    view->do_nullify_link(old_target_row_ndx);
    hold_changed_view(std::move(view));
}

void LinkListColumn::update_link(size_t row_ndx, size_t old_target_row_ndx, size_t new_target_row_ndx)
{
    LinkViewRef view = get_linkview(row_ndx);
    view->do_update_link(old_target_row_ndx, new_target_row_ndx);
    hold_changed_view(std::move(view));
}

void LinkListColumn::swap_link(size_t row_ndx, size_t target_row_ndx_1, size_t target_row_ndx_2)
{
    get_linkview(row_ndx)->do_swap_link(target_row_ndx_1, target_row_ndx_2);
}

// --- ArrayParent ---

void LinkListColumn::update_child_ref(size_t row_ndx, ref_type new_ref)
{
    _impl::refuse_ref_into_leaf_without_refs(m_tree, get_alloc(), row_ndx, int64_t(new_ref));
    set(row_ndx, int64_t(new_ref));
}

ref_type LinkListColumn::get_child_ref(size_t row_ndx) const noexcept
{
    // Through the read layer; only a ref at or past the committed part
    // needs the leaf that holds it.
    uint64_t ref = uint64_t(get(row_ndx));
    if (TESSEL_UNLIKELY(ref >= get_alloc().get_baseline()))
        return Array::held_child_ref(get_alloc(), get_parent_info(row_ndx).first, StoredRef(ref));
    return ref_type(ref);
}

std::pair<ref_type, size_t> LinkListColumn::get_parent_info(size_t row_ndx) const noexcept
{
    auto [leaf_mem, ndx_in_leaf] = m_tree.get_leaf(row_ndx);
    return {leaf_mem.get_ref(), ndx_in_leaf};
}

// --- The accessor cache ---

LinkViewRef LinkListColumn::get_linkview(size_t row_ndx)
{
    // The table's row count and the column's come from the file apart.
    if (row_ndx >= size())
        get_alloc().refuse_damage("a link list column has fewer rows than its table");
    std::weak_ptr<LinkView>& entry = m_accessors[row_ndx];
    if (LinkViewRef view = entry.lock())
        return view;
    LinkViewRef view = LinkView::create(m_owner_table, *this, row_ndx);
    entry = view;
    return view;
}

void LinkListColumn::prune_expired_accessors() noexcept
{
    size_t expired = m_expired_accessors.load(std::memory_order_relaxed);
    if (expired == 0 || 2 * expired < m_accessors.size())
        return;
    m_expired_accessors.store(0, std::memory_order_relaxed);
    g_accessor_cache_steps.fetch_add(m_accessors.size(), std::memory_order_relaxed);
    for (auto it = m_accessors.begin(); it != m_accessors.end();)
        it = it->second.expired() ? m_accessors.erase(it) : std::next(it);
}

uint64_t LinkListColumn::accessor_cache_steps() noexcept
{
    return g_accessor_cache_steps.load(std::memory_order_relaxed);
}

void LinkListColumn::hold_searched_view(std::shared_ptr<LinkView> view)
{
    m_searched_views.push_back(std::move(view));
    m_searched_views.back()->m_held_by_column = true;
}

void LinkListColumn::release_searched_views() noexcept
{
    for (const LinkViewRef& view : m_searched_views)
        view->m_held_by_column = false;
    m_searched_views.clear();
}

void LinkListColumn::hold_changed_view(std::shared_ptr<LinkView> view)
{
    if (view->m_held_as_changed)
        return;
    m_changed_views.push_back(std::move(view));
    m_changed_views.back()->m_held_as_changed = true;
}

void LinkListColumn::release_changed_views() const noexcept
{
    for (const LinkViewRef& view : m_changed_views)
        view->m_held_as_changed = false;
    m_changed_views.clear();
}

void LinkListColumn::detach_all_accessors() noexcept
{
    release_searched_views();
    release_changed_views();
    for (auto& [row_ndx, entry] : m_accessors) {
        if (LinkViewRef view = entry.lock()) {
            if (view->is_attached())
                view->detach();
        }
    }
    m_accessors.clear();
}

size_t LinkListColumn::num_live_accessors() const noexcept
{
    size_t n = 0;
    for (const auto& [row_ndx, entry] : m_accessors)
        n += entry.expired() ? 0 : 1;
    return n;
}

void LinkListColumn::shift_accessors(size_t from_row_ndx, size_t to_row_ndx, bool fix_origin_row) noexcept
{
    // Taken out and put back in order: the moved keys stay above the rest,
    // so every insertion lands at the end.
    AccessorMap moved;
    for (auto it = m_accessors.lower_bound(from_row_ndx); it != m_accessors.end();) {
        auto node = m_accessors.extract(it++);
        node.key() = node.key() - from_row_ndx + to_row_ndx;
        if (fix_origin_row) {
            if (LinkViewRef view = node.mapped().lock())
                view->set_origin_row_index(node.key());
        }
        moved.insert(moved.end(), std::move(node));
    }
    while (!moved.empty())
        m_accessors.insert(m_accessors.end(), moved.extract(moved.begin()));
}

void LinkListColumn::adj_insert_rows(size_t row_ndx, size_t num_rows, bool fix_origin_row) noexcept
{
    prune_expired_accessors();
    shift_accessors(row_ndx, row_ndx + num_rows, fix_origin_row);
}

void LinkListColumn::adj_erase_rows(size_t row_ndx, size_t num_rows, bool fix_origin_row) noexcept
{
    prune_expired_accessors();
    size_t end_ndx = row_ndx + num_rows;
    auto it = m_accessors.lower_bound(row_ndx);
    while (it != m_accessors.end() && it->first < end_ndx) {
        if (LinkViewRef view = it->second.lock())
            view->detach();
        it = m_accessors.erase(it);
    }
    shift_accessors(end_ndx, row_ndx, fix_origin_row);
}

void LinkListColumn::adj_move_over(size_t from_row_ndx, size_t to_row_ndx, bool fix_origin_row) noexcept
{
    prune_expired_accessors();
    // The row moved over is found where the moved entry goes; the moved row
    // is mostly the last (a removal), whose entry is the last one.
    auto place = m_accessors.lower_bound(to_row_ndx);
    if (place != m_accessors.end() && place->first == to_row_ndx) {
        if (LinkViewRef view = place->second.lock())
            view->detach();
        place = m_accessors.erase(place);
    }
    if (from_row_ndx == to_row_ndx || m_accessors.empty())
        return;
    auto from = std::prev(m_accessors.end());
    if (from->first != from_row_ndx)
        from = m_accessors.find(from_row_ndx);
    if (from == m_accessors.end())
        return;
    if (from == place)
        ++place;
    auto moved = m_accessors.extract(from);
    moved.key() = to_row_ndx;
    LinkViewRef view = moved.mapped().lock();
    m_accessors.insert(place, std::move(moved));
    if (fix_origin_row && view)
        view->set_origin_row_index(to_row_ndx);
}

void LinkListColumn::adj_swap_rows(size_t row_ndx_1, size_t row_ndx_2, bool fix_origin_row) noexcept
{
    prune_expired_accessors();
    // Each live entry goes to the other row; a dead one goes away.
    auto entry_1 = m_accessors.extract(row_ndx_1);
    auto entry_2 = m_accessors.extract(row_ndx_2);
    auto put = [&](decltype(entry_1)& entry, size_t new_row_ndx) {
        if (!entry)
            return;
        LinkViewRef view = entry.mapped().lock();
        if (!view)
            return;
        entry.key() = new_row_ndx;
        m_accessors.insert(std::move(entry));
        if (fix_origin_row)
            view->set_origin_row_index(new_row_ndx);
    };
    put(entry_1, row_ndx_2);
    put(entry_2, row_ndx_1);
}

// --- Replayed changes ---

void LinkListColumn::adjust_acc_insert_rows(size_t row_ndx, size_t num_rows) noexcept
{
    mark_target_table();
    adj_insert_rows(row_ndx, num_rows, false);
}

void LinkListColumn::adjust_acc_erase_row(size_t row_ndx) noexcept
{
    mark_target_table();
    adj_erase_rows(row_ndx, 1, false);
}

void LinkListColumn::adjust_acc_erase_rows(size_t row_ndx, size_t num_rows) noexcept
{
    mark_target_table();
    adj_erase_rows(row_ndx, num_rows, false);
}

void LinkListColumn::adjust_acc_move_over(size_t from_row_ndx, size_t to_row_ndx) noexcept
{
    mark_target_table();
    adj_move_over(from_row_ndx, to_row_ndx, false);
}

void LinkListColumn::adjust_acc_swap_rows(size_t row_ndx_1, size_t row_ndx_2) noexcept
{
    mark_target_table();
    adj_swap_rows(row_ndx_1, row_ndx_2, false);
}

void LinkListColumn::adjust_acc_move_row(size_t from_ndx, size_t to_ndx) noexcept
{
    mark_target_table();
    // The moved row ends at to_ndx: out at from_ndx, then in at to_ndx, so
    // that the rows between shift towards the gap in both directions. Its
    // accessor is detached; the refresh makes a new one when asked.
    adj_erase_rows(from_ndx, 1, false);
    shift_accessors(to_ndx, to_ndx + 1, false);
}

void LinkListColumn::adjust_acc_merge_rows(size_t old_row_ndx, size_t new_row_ndx) noexcept
{
    prune_expired_accessors();
    auto moved = m_accessors.extract(old_row_ndx);
    if (!moved)
        return;
    LinkViewRef view = moved.mapped().lock();
    if (!view)
        return;
    // The merged row's list is the one view of the new row: one that was
    // there names a list no longer its own.
    auto it = m_accessors.find(new_row_ndx);
    if (it != m_accessors.end()) {
        if (LinkViewRef displaced = it->second.lock())
            displaced->detach();
        m_accessors.erase(it);
    }
    moved.key() = new_row_ndx;
    m_accessors.insert(std::move(moved));
    view->set_origin_row_index(new_row_ndx);
}

void LinkListColumn::adjust_acc_clear() noexcept
{
    mark_target_table();
    detach_all_accessors();
}

void LinkListColumn::refresh_accessor_tree(size_t new_col_ndx, const Spec& spec)
{
    release_searched_views();
    release_changed_views();
    prune_expired_accessors();
    LinkColumnBase::refresh_accessor_tree(new_col_ndx, spec);
    for (auto& [row_ndx, entry] : m_accessors) {
        if (LinkViewRef view = entry.lock())
            view->refresh_accessor_tree(row_ndx);
    }
}

void LinkListColumn::discard_child_accessors() noexcept
{
    detach_all_accessors();
}

} // namespace tessel
