#include <tessel/link_view.hpp>

#include <algorithm>
#include <atomic>
#include <set>
#include <utility>
#include <vector>

#include <tessel/cascade_state.hpp>
#include <tessel/column_backlink.hpp>
#include <tessel/exceptions.hpp>
#include <tessel/group.hpp>
#include <tessel/impl/destroy_guard.hpp>
#include <tessel/replication.hpp>
#include <tessel/table.hpp>
#include <tessel/util/misc.hpp>

namespace tessel {

namespace {

constexpr size_t not_found = npos;

// A list shorter than this is scanned: its index would cost more than the
// scans it saves.
constexpr size_t min_indexed_size = 64;
// The scans of a list add up to this many times its length before it gets
// an index, which takes about as long to build as that many scans: a write
// that removes a few targets of a list pays their scans, and one that
// removes many pays at most twice what the index alone would have cost.
constexpr size_t scans_before_index = 32;

std::atomic<uint64_t> g_backlinked_search_steps{0};

} // namespace

// The positions of a list's links by target, kept while targets go one by
// one: each link keeps the position it had when the index was built, and
// the links removed below it since then tell where it is now. Owned by its
// view; one thread.
class LinkView::TargetIndex {
public:
    explicit TargetIndex(const IntegerColumn& list)
        : m_removed(list.size() + 1, 0)
        , m_size(list.size())
    {
        std::vector<std::pair<size_t, size_t>> links;
        links.reserve(m_size);
        for (size_t i = 0; i < m_size; ++i)
            links.emplace_back(size_t(list.get(i)), i);
        std::sort(links.begin(), links.end());
        for (const auto& link : links)
            m_links.insert(m_links.end(), link);
    }

    // The links the list holds, as far as the index knows.
    size_t size() const noexcept
    {
        return m_size;
    }

    // The position of the first link to the target, or npos.
    size_t find(size_t target_row_ndx) const
    {
        auto it = first(target_row_ndx);
        if (it == m_links.end())
            return npos;
        return it->second - removed_below(it->second);
    }

    // The first link to the target went.
    void erase_first(size_t target_row_ndx)
    {
        auto it = first(target_row_ndx);
        TESSEL_ASSERT(it != m_links.end());
        for (size_t i = it->second + 1; i < m_removed.size(); i += i & (0 - i))
            ++m_removed[i];
        m_links.erase(it);
        --m_size;
    }

    // The first link to the old target now names the new one.
    void retarget_first(size_t old_target_row_ndx, size_t new_target_row_ndx)
    {
        auto it = first(old_target_row_ndx);
        TESSEL_ASSERT(it != m_links.end());
        auto node = m_links.extract(it);
        node.value().first = new_target_row_ndx;
        m_links.insert(std::move(node));
    }

private:
    // (target, position when built), so that a target's first link comes
    // first.
    std::set<std::pair<size_t, size_t>> m_links;
    // A Fenwick tree of the removed links by their position when built.
    std::vector<size_t> m_removed;
    size_t m_size;

    std::set<std::pair<size_t, size_t>>::const_iterator first(size_t target_row_ndx) const
    {
        auto it = m_links.lower_bound({target_row_ndx, 0});
        return it != m_links.end() && it->first == target_row_ndx ? it : m_links.end();
    }

    size_t removed_below(size_t built_ndx) const noexcept
    {
        size_t n = 0;
        for (size_t i = built_ndx; i > 0; i -= i & (0 - i))
            n += m_removed[i];
        return n;
    }
};

uint64_t LinkView::backlinked_search_steps() noexcept
{
    return g_backlinked_search_steps.load(std::memory_order_relaxed);
}

// --- Lifecycle ---

LinkView::LinkView(Private, Table* origin_table, LinkListColumn& column, size_t row_ndx)
    : RowIndexes(column.get_alloc())
    , m_origin_table(origin_table)
    , m_origin_column(&column)
{
    m_row_indexes.set_parent(static_cast<ArrayParent*>(&column), row_ndx);
    // A cell of 0 leaves the list detached: empty, without a node. Its
    // node's kind is checked once, here, as a column's root is where its
    // accessor is built: the list's reads then trust it.
    m_row_indexes.get_tree().init_from_parent();
    if (m_row_indexes.is_attached()) {
        const Array& root = m_row_indexes.get_tree().get_root_array();
        Array::check_role(root.get_alloc(), root.get_mem(), node_role::int_tree);
    }
}

LinkView::LinkView(Private)
    : RowIndexes(Allocator::get_default())
{
}

LinkView::~LinkView() noexcept
{
    if (is_attached()) {
        if (Replication* repl = get_repl())
            repl->on_link_list_destroyed(this);
        m_origin_column->m_expired_accessors.fetch_add(1, std::memory_order_relaxed);
    }
}

LinkViewRef LinkView::create(Table* origin_table, LinkListColumn& column, size_t row_ndx)
{
    return std::make_shared<LinkView>(Private(), origin_table, column, row_ndx);
}

LinkViewRef LinkView::make_detached()
{
    return std::make_shared<LinkView>(Private());
}

void LinkView::detach() noexcept
{
    TESSEL_ASSERT(is_attached());
    if (Replication* repl = get_repl())
        repl->on_link_list_destroyed(this);
    drop_target_index();
    m_origin_table.reset();
    m_row_indexes.detach();
}

Replication* LinkView::get_repl() const noexcept
{
    return m_origin_table->get_alloc().get_replication();
}

void LinkView::refuse_change_after_damage() const
{
    if (m_origin_table)
        m_origin_table->get_alloc().refuse_change_if_damage_met();
}

void LinkView::set_origin_row_index(size_t row_ndx) noexcept
{
    TESSEL_ASSERT(is_attached());
    m_row_indexes.set_ndx_in_parent(row_ndx);
}

void LinkView::refresh_accessor_tree(size_t row_ndx)
{
    TESSEL_ASSERT(is_attached());
    drop_target_index();
    m_row_indexes.set_ndx_in_parent(row_ndx);
    m_row_indexes.get_tree().init_from_parent();
}

void LinkView::update_from_parent(size_t old_baseline) noexcept
{
    drop_target_index();
    if (m_row_indexes.is_attached())
        m_row_indexes.update_from_parent(old_baseline);
}

// --- Reading ---

size_t LinkView::size() const noexcept
{
    if (!m_row_indexes.is_attached())
        return 0;
    return m_row_indexes.size();
}

const Table& LinkView::get_target_table() const noexcept
{
    return m_origin_column->get_target_table();
}

Table& LinkView::get_target_table() noexcept
{
    return m_origin_column->get_target_table();
}

size_t LinkView::get_origin_column_index() const noexcept
{
    return m_origin_column->get_column_index();
}

size_t LinkView::get_origin_row_index() const noexcept
{
    TESSEL_ASSERT(is_attached());
    return m_row_indexes.get_ndx_in_parent();
}

size_t LinkView::get_target_row_index(size_t link_ndx) const noexcept
{
    TESSEL_ASSERT(is_attached());
    TESSEL_ASSERT(m_row_indexes.is_attached());
    TESSEL_ASSERT(link_ndx < m_row_indexes.size());
    size_t row_ndx = size_t(m_row_indexes.get(link_ndx));
    // An entry the target's backlinks do not name stays behind when the
    // target's rows move, and a removal can leave it past them.
    if (TESSEL_UNLIKELY(row_ndx >= row_bound())) {
        m_row_indexes.get_alloc().note_damage();
        return npos;
    }
    return row_ndx;
}

Row LinkView::get_target_row(size_t link_ndx)
{
    size_t row_ndx = get_target_row_index(link_ndx);
    if (TESSEL_UNLIKELY(row_ndx == npos))
        refuse_row_past_bound();
    return Row(&get_target_table(), row_ndx);
}

size_t LinkView::row_bound() const noexcept
{
    return get_target_table().size();
}

void LinkView::refuse_entries_past_bound(size_t begin, size_t end) const
{
    // A change takes each entry it meets for a row of the target (a backlink
    // to remove, a row to cascade to): one a removal left past the rows must
    // be refused before anything is touched.
    size_t bound = row_bound();
    for (size_t i = begin; i < end; ++i) {
        if (TESSEL_UNLIKELY(size_t(m_row_indexes.get(i)) >= bound))
            refuse_row_past_bound();
    }
}

size_t LinkView::find(size_t target_row_ndx, size_t start) const
{
    TESSEL_ASSERT(is_attached());
    TESSEL_ASSERT(target_row_ndx < m_origin_column->get_target_table().size());
    TESSEL_ASSERT(start <= size());
    if (!m_row_indexes.is_attached())
        return npos;
    return m_row_indexes.find_first(int64_t(target_row_ndx), start);
}

ColumnBase& LinkView::get_column_base(size_t column_ndx)
{
    return *get_target_table().column_accessor_at(column_ndx);
}

uint64_t LinkView::sync_if_needed() const
{
    if (!is_attached())
        return uint64_t(-1);
    m_origin_table->get_alloc().report_damage_met();
    return m_origin_table->get_content_version();
}

// --- Changing ---

void LinkView::insert(size_t link_ndx, size_t target_row_ndx)
{
    refuse_change_after_damage();
    do_insert(link_ndx, target_row_ndx);
    if (Replication* repl = get_repl())
        repl->link_list_insert(*this, link_ndx, target_row_ndx);
}

void LinkView::do_insert(size_t link_ndx, size_t target_row_ndx)
{
    TESSEL_ASSERT(is_attached());
    TESSEL_ASSERT_EX(m_row_indexes.is_attached() == true || link_ndx == 0, m_row_indexes.is_attached(), true,
                     link_ndx, 0);
    TESSEL_ASSERT_EX(m_row_indexes.is_attached() == false || link_ndx <= m_row_indexes.size(),
                     m_row_indexes.is_attached(), false, link_ndx, size());
    TESSEL_ASSERT_EX(target_row_ndx < m_origin_column->get_target_table().size(), target_row_ndx,
                     m_origin_column->get_target_table().size());
    drop_target_index();
    m_origin_table->bump_version();
    size_t origin_row_ndx = get_origin_row_index();
    if (!m_row_indexes.is_attached()) {
        TESSEL_ASSERT(link_ndx == 0);
        Allocator& alloc = m_origin_column->get_alloc();
        ref_type ref = IntegerColumn::create(alloc);
        _impl::RefDestroyGuard guard(ref, alloc);
        m_origin_column->update_child_ref(origin_row_ndx, ref);
        guard.release();
        m_row_indexes.get_tree().init_from_parent();
    }
    m_row_indexes.insert(link_ndx, int64_t(target_row_ndx), 1);
    m_origin_column->get_backlink_column().add_backlink(target_row_ndx, origin_row_ndx);
}

void LinkView::set(size_t link_ndx, size_t target_row_ndx)
{
    TESSEL_ASSERT(is_attached());
    refuse_change_after_damage();
    TESSEL_ASSERT_EX(m_row_indexes.is_attached() == true && link_ndx < m_row_indexes.size(),
                     m_row_indexes.is_attached(), true, link_ndx, size());
    TESSEL_ASSERT_EX(target_row_ndx < m_origin_column->get_target_table().size(), target_row_ndx,
                     m_origin_column->get_target_table().size());
    refuse_entries_past_bound(link_ndx, link_ndx + 1);
    if (Replication* repl = get_repl())
        repl->link_list_set(*this, link_ndx, target_row_ndx);
    size_t old_target_row_ndx = do_set(link_ndx, target_row_ndx);
    if (!m_origin_column->is_weak())
        cascade_target_row(old_target_row_ndx);
}

size_t LinkView::do_set(size_t link_ndx, size_t target_row_ndx)
{
    drop_target_index();
    size_t origin_row_ndx = get_origin_row_index();
    size_t old_target_row_ndx = size_t(m_row_indexes.get(link_ndx));
    BacklinkColumn& backlinks = m_origin_column->get_backlink_column();
    backlinks.remove_one_backlink(old_target_row_ndx, origin_row_ndx);
    backlinks.add_backlink(target_row_ndx, origin_row_ndx);
    m_row_indexes.set(link_ndx, int64_t(target_row_ndx));
    m_origin_table->bump_version();
    return old_target_row_ndx;
}

void LinkView::move(size_t from_link_ndx, size_t to_link_ndx)
{
    if (!is_attached())
        throw LogicError(LogicError::detached_accessor);
    size_t n = size();
    if (from_link_ndx >= n || to_link_ndx >= n)
        throw LogicError(LogicError::link_index_out_of_range);
    refuse_change_after_damage();
    if (from_link_ndx == to_link_ndx)
        return;
    drop_target_index();
    m_origin_table->bump_version();
    int64_t target_row_ndx = m_row_indexes.get(from_link_ndx);
    m_row_indexes.erase(from_link_ndx, from_link_ndx + 1 == n);
    m_row_indexes.insert(to_link_ndx, target_row_ndx, 1);
    if (Replication* repl = get_repl())
        repl->link_list_move(*this, from_link_ndx, to_link_ndx);
}

void LinkView::swap(size_t link_ndx_1, size_t link_ndx_2)
{
    if (!is_attached())
        throw LogicError(LogicError::detached_accessor);
    size_t n = size();
    if (link_ndx_1 >= n || link_ndx_2 >= n)
        throw LogicError(LogicError::link_index_out_of_range);
    refuse_change_after_damage();
    if (link_ndx_1 == link_ndx_2)
        return;
    size_t lo = std::min(link_ndx_1, link_ndx_2);
    size_t hi = std::max(link_ndx_1, link_ndx_2);
    drop_target_index();
    m_origin_table->bump_version();
    int64_t target_lo = m_row_indexes.get(lo);
    int64_t target_hi = m_row_indexes.get(hi);
    m_row_indexes.set(lo, target_hi);
    m_row_indexes.set(hi, target_lo);
    if (Replication* repl = get_repl())
        repl->link_list_swap(*this, lo, hi);
}

void LinkView::remove(size_t link_ndx)
{
    TESSEL_ASSERT(is_attached());
    refuse_change_after_damage();
    TESSEL_ASSERT_EX(m_row_indexes.is_attached() == true && link_ndx < m_row_indexes.size(),
                     m_row_indexes.is_attached(), true, link_ndx, size());
    refuse_entries_past_bound(link_ndx, link_ndx + 1);
    if (Replication* repl = get_repl())
        repl->link_list_erase(*this, link_ndx);
    size_t old_target_row_ndx = do_remove(link_ndx);
    if (!m_origin_column->is_weak())
        cascade_target_row(old_target_row_ndx);
}

size_t LinkView::do_remove(size_t link_ndx)
{
    drop_target_index();
    size_t origin_row_ndx = get_origin_row_index();
    size_t old_target_row_ndx = size_t(m_row_indexes.get(link_ndx));
    m_origin_column->get_backlink_column().remove_one_backlink(old_target_row_ndx, origin_row_ndx);
    // The node stays, even when the list becomes empty.
    m_row_indexes.erase(link_ndx, link_ndx + 1 == m_row_indexes.size());
    m_origin_table->bump_version();
    return old_target_row_ndx;
}

void LinkView::clear()
{
    TESSEL_ASSERT(is_attached());
    refuse_change_after_damage();
    if (!m_row_indexes.is_attached())
        return;
    refuse_entries_past_bound(0, m_row_indexes.size());
    if (Replication* repl = get_repl())
        repl->link_list_clear(*this);
    if (m_origin_column->is_weak()) {
        do_clear(false);
        return;
    }

    size_t origin_row_ndx = get_origin_row_index();
    Table& target = get_target_table();
    size_t target_table_ndx = target.get_group_level_index();
    Group* group = target.get_parent_group();
    const Group::CascadeNotificationHandler* handler =
        group && group->get_cascade_notification_handler() ? &group->get_cascade_notification_handler() : nullptr;
    CascadeState state;
    // The cascade must not break this list's links a second time.
    state.stop_list_column = m_origin_column;
    state.stop_list_row = origin_row_ndx;
    state.strong_only = true;
    state.record_nullifications = handler != nullptr;
    BacklinkColumn& backlinks = m_origin_column->get_backlink_column();
    size_t n = m_row_indexes.size();
    for (size_t link_ndx = 0; link_ndx < n; ++link_ndx) {
        size_t target_row_ndx = size_t(m_row_indexes.get(link_ndx));
        backlinks.remove_one_backlink(target_row_ndx, origin_row_ndx);
        if (target.get_backlink_count(target_row_ndx, true) != 0)
            continue;
        CascadeRow target_row(target_table_ndx, target_row_ndx, false);
        auto i = std::upper_bound(state.rows.begin(), state.rows.end(), target_row);
        TESSEL_ASSERT(i == state.rows.begin() || i[-1] != target_row);
        state.rows.insert(i, target_row);
        target.cascade_break_links_from_row(target_row_ndx, state);
    }
    if (handler && !state.rows.empty())
        (*handler)(state);
    Table& origin = *m_origin_table;
    do_clear(true);
    origin.remove_cascade_rows(state);
}

void LinkView::do_clear(bool broken_reciprocal_backlinks)
{
    size_t origin_row_ndx = get_origin_row_index();
    if (!broken_reciprocal_backlinks) {
        BacklinkColumn& backlinks = m_origin_column->get_backlink_column();
        size_t n = m_row_indexes.size();
        for (size_t link_ndx = 0; link_ndx < n; ++link_ndx)
            backlinks.remove_one_backlink(size_t(m_row_indexes.get(link_ndx)), origin_row_ndx);
    }
    free_list();
    m_origin_table->bump_version();
}

void LinkView::free_list() noexcept
{
    drop_target_index();
    size_t origin_row_ndx = get_origin_row_index();
    m_row_indexes.destroy();
    m_origin_column->set(origin_row_ndx, 0);
}

void LinkView::remove_all_target_rows()
{
    TESSEL_ASSERT(is_attached());
    refuse_change_after_damage();
    if (!m_row_indexes.is_attached())
        return;
    refuse_entries_past_bound(0, m_row_indexes.size());
    // Each removal takes links out of this very list and the last one frees
    // it: the targets are read out first.
    std::vector<size_t> targets;
    size_t n = m_row_indexes.size();
    targets.reserve(n);
    for (size_t link_ndx = 0; link_ndx < n; ++link_ndx)
        targets.push_back(size_t(m_row_indexes.get(link_ndx)));
    get_target_table().erase_row_set(std::move(targets), true);
}

void LinkView::cascade_target_row(size_t target_row_ndx)
{
    Table& target = get_target_table();
    if (target.get_backlink_count(target_row_ndx, true) != 0)
        return;
    // The target lost its last strong link: it goes, with whatever cascades
    // from it.
    Group* group = target.get_parent_group();
    const Group::CascadeNotificationHandler* handler =
        group && group->get_cascade_notification_handler() ? &group->get_cascade_notification_handler() : nullptr;
    CascadeState state;
    state.rows.emplace_back(target.get_group_level_index(), target_row_ndx, false);
    state.strong_only = true;
    state.record_nullifications = handler != nullptr;
    target.cascade_break_links_from_row(target_row_ndx, state);
    if (handler)
        (*handler)(state);
    target.remove_cascade_rows(state);
}

// --- Links changed from the target side ---

// The target's backlink names this list: the list holds the link, unless
// the file is damaged.
size_t LinkView::find_backlinked(size_t target_row_ndx)
{
    if (!m_row_indexes.is_attached())
        refuse_broken_links(m_origin_column->get_alloc(), "a backlink names an empty list");
    size_t n = m_row_indexes.size();
    if (m_target_index) {
        // Checked against the list: an index that missed a change costs a
        // scan, never a wrong link.
        size_t pos = m_target_index->size() == n ? m_target_index->find(target_row_ndx) : npos;
        if (pos < n && size_t(m_row_indexes.get(pos)) == target_row_ndx) {
            g_backlinked_search_steps.fetch_add(1, std::memory_order_relaxed);
            return pos;
        }
        drop_target_index();
    }
    size_t pos = m_row_indexes.find_first(int64_t(target_row_ndx));
    size_t scanned = pos == tessel::not_found ? n : pos + 1;
    g_backlinked_search_steps.fetch_add(scanned, std::memory_order_relaxed);
    if (pos == tessel::not_found)
        refuse_broken_links(m_origin_column->get_alloc(), "a backlink names a list that lacks the link");
    if (n >= min_indexed_size) {
        if (!m_held_by_column)
            m_origin_column->hold_searched_view(shared_from_this());
        m_scanned += scanned;
        if (m_scanned >= scans_before_index * n) {
            m_target_index = std::make_unique<TargetIndex>(m_row_indexes);
            g_backlinked_search_steps.fetch_add(n, std::memory_order_relaxed);
        }
    }
    return pos;
}

void LinkView::drop_target_index() noexcept
{
    m_target_index.reset();
    m_scanned = 0;
}

void LinkView::do_nullify_link(size_t old_target_row_ndx)
{
    size_t pos = find_backlinked(old_target_row_ndx);
    if (Replication* repl = get_repl())
        repl->link_list_nullify(*this, pos);
    m_row_indexes.erase(pos, pos + 1 == m_row_indexes.size());
    if (m_target_index)
        m_target_index->erase_first(old_target_row_ndx);
    // The last nullification frees the node; a removal by position keeps it.
    if (m_row_indexes.is_empty())
        free_list();
}

void LinkView::do_update_link(size_t old_target_row_ndx, size_t new_target_row_ndx)
{
    size_t pos = find_backlinked(old_target_row_ndx);
    m_row_indexes.set(pos, int64_t(new_target_row_ndx));
    if (m_target_index)
        m_target_index->retarget_first(old_target_row_ndx, new_target_row_ndx);
}

void LinkView::do_swap_link(size_t target_row_ndx_1, size_t target_row_ndx_2)
{
    if (!m_row_indexes.is_attached())
        refuse_broken_links(m_origin_column->get_alloc(), "a backlink names an empty list");
    drop_target_index();
    size_t n = m_row_indexes.size();
    for (size_t i = 0; i < n; ++i) {
        int64_t value_64 = m_row_indexes.get(i);
        if (value_64 < 0)
            refuse_broken_links(m_origin_column->get_alloc(), "a list holds a negative link");
        size_t value = size_t(value_64);
        if (value == target_row_ndx_1)
            m_row_indexes.set(i, int64_t(target_row_ndx_2));
        else if (value == target_row_ndx_2)
            m_row_indexes.set(i, int64_t(target_row_ndx_1));
    }
}

} // namespace tessel
