/*
 * Holds an ordered list of row numbers into one table and keeps it usable while that table
 * changes. The list is filled from a link list, the search index of a distinct column, the
 * backlinks of a row, or a query. A view registers with its table; the adjustment methods patch
 * the list in place as rows come, go or move, marking lost rows as detached. A newer source
 * version makes the next sync refill the list and run the descriptor chain again. Searches and
 * aggregates read the list as it stands, without syncing first.
 */
#include <tessel/table_view.hpp>

#include <atomic>
#include <limits>
#include <stdexcept>
#include <type_traits>

#include <tessel/column_backlink.hpp>
#include <tessel/column_basic.hpp>
#include <tessel/column_linkbase.hpp>
#include <tessel/column_timestamp.hpp>
#include <tessel/exceptions.hpp>
#include <tessel/group.hpp>
#include <tessel/impl/destroy_guard.hpp>
#include <tessel/link_view.hpp>
#include <tessel/table.hpp>
#include <tessel/util/assert.hpp>

namespace tessel {

namespace {

// Shorter lists are searched: their positions would cost more than the
// searches they save.
constexpr size_t min_indexed_view_entries = 64;
// Single-row moves search the list twice each; once their searches add up
// to this many times the list, it gets its positions, which take about as
// long to build. A write that removes a few rows pays their searches, and
// one that removes many pays at most about twice what the positions alone
// would have cost.
constexpr size_t searches_before_view_positions = 32;

// One total for the whole process, shared by all views: entries searched by single-row moves, plus
// those touched through or read for the position map. Nothing is ordered by it, so relaxed access
// is enough.
std::atomic<uint64_t> g_move_adjustment_steps{0};

} // namespace

uint64_t TableViewBase::move_adjustment_steps() noexcept
{
    return g_move_adjustment_steps.load(std::memory_order_relaxed);
}

// --- Construction ---

TableViewBase::TableViewBase()
    : RowIndexes(Allocator::get_default())
{
    // Without a table there is nothing to register with, so only the list itself is set up.
    reset_row_indexes();
}

TableViewBase::TableViewBase(Table* target_table, LinkViewRef link_list)
    : RowIndexes(Allocator::get_default())
    , m_table(target_table)
    , m_link_list_source(std::move(link_list))
{
    TESSEL_ASSERT(m_link_list_source);
    // No seen version is recorded here, unlike in the constructors for the other sources.
    make_row_indexes_and_register();
}

TableViewBase::TableViewBase(Table* table, size_t distinct_column_ndx)
    : RowIndexes(Allocator::get_default())
    , m_table(table)
    , m_distinct_column_source(distinct_column_ndx)
{
    // npos in this member means that the view is not a distinct one, and the other methods tell
    // the kinds of view apart by it.
    TESSEL_ASSERT(m_distinct_column_source != npos);
    if (m_table)
        m_seen_version = m_table->get_content_version();
    make_row_indexes_and_register();
}

TableViewBase::TableViewBase(Table* origin_table, size_t link_column_ndx, size_t target_row_ndx)
    : RowIndexes(Allocator::get_default())
    , m_table(origin_table)
{
    // The view lists rows of the origin table and registers there, while the row whose backlinks
    // are followed belongs to the target table.
    LinkColumnBase& links = origin_table->get_column_link_base(link_column_ndx);
    m_backlink_column = &links.get_backlink_column();
    m_backlink_row = Row(&links.get_target_table(), target_row_ndx);
    m_seen_version = m_table->get_content_version();
    make_row_indexes_and_register();
}

TableViewBase::TableViewBase(Table* table, const Query& query, size_t start, size_t end, size_t limit)
    : RowIndexes(Allocator::get_default())
    , m_table(table)
    , m_query(query)
    , m_query_start(start)
    , m_query_end(end)
    , m_query_limit(limit)
{
    // A view with no other source is taken to be a query view, and resync and is_in_table_order
    // assert the same thing again.
    TESSEL_ASSERT(m_query.m_table);
    m_seen_version = source_version();
    make_row_indexes_and_register();
}

TableViewBase::TableViewBase(const TableViewBase& other)
    : RowIndexes(Allocator::get_default())
    , m_table(other.m_table)
    , m_backlink_column(other.m_backlink_column)
    , m_backlink_row(other.m_backlink_row)
    , m_link_list_source(other.m_link_list_source)
    , m_distinct_column_source(other.m_distinct_column_source)
    , m_descriptor_chain(other.m_descriptor_chain)
    , m_query(other.m_query)
    , m_query_start(other.m_query_start)
    , m_query_end(other.m_query_end)
    , m_query_limit(other.m_query_limit)
    , m_seen_version(other.m_seen_version)
    , m_detached_count(other.m_detached_count)
{
    // Set in the body because this member belongs to the base class and cannot stand in the
    // initializer list.
    m_rows_cut_by_limit = other.m_rows_cut_by_limit;
    // The list has no tree if the view was handed over without its rows. Otherwise the tree is
    // cloned, so that each view frees its own.
    if (other.m_row_indexes.is_attached()) {
        MemRef mem = other.m_row_indexes.clone_deep(Allocator::get_default());
        m_row_indexes.get_tree().init_from_mem(Allocator::get_default(), mem);
    }
    if (m_table) {
        // Registering can throw, and the destructor does not run for an object whose constructor
        // failed, so the cloned tree has to be freed here.
        try {
            m_table->register_view(this);
        }
        catch (...) {
            m_row_indexes.destroy();
            throw;
        }
    }
}

TableViewBase::TableViewBase(TableViewBase&& other) noexcept
    : RowIndexes(std::move(other.m_row_indexes))
    , m_table(std::move(other.m_table))
    , m_backlink_column(other.m_backlink_column)
    , m_backlink_row(other.m_backlink_row)
    , m_link_list_source(std::move(other.m_link_list_source))
    , m_distinct_column_source(other.m_distinct_column_source)
    , m_descriptor_chain(std::move(other.m_descriptor_chain))
    , m_query(std::move(other.m_query))
    , m_query_start(other.m_query_start)
    , m_query_end(other.m_query_end)
    , m_query_limit(other.m_query_limit)
    , m_seen_version(other.m_seen_version)
    , m_detached_count(other.m_detached_count)
{
    m_rows_cut_by_limit = other.m_rows_cut_by_limit;
    // The position map is not taken along. The source's map would describe a list it no longer
    // has, so it is dropped.
    other.forget_row_positions();
    // The table's entry is redirected from the old object to this one. A fresh registration could
    // throw, which a noexcept move must not do.
    if (m_table)
        m_table->move_registered_view(&other, this);
}

TableViewBase& TableViewBase::operator=(TableViewBase&& other) noexcept
{
    if (this == &other)
        return *this;
    // The old table must drop this view before m_table is overwritten, as the handle to it is lost
    // after that.
    if (m_table)
        m_table->unregister_view(this);
    m_table = std::move(other.m_table);
    if (m_table)
        m_table->move_registered_view(&other, this);
    m_row_indexes.take_over(other.m_row_indexes);
    // Both maps were built for lists that have just changed hands, so neither may be used again.
    // They are rebuilt only if enough searches pile up.
    forget_row_positions();
    other.forget_row_positions();
    m_rows_cut_by_limit = other.m_rows_cut_by_limit;
    m_query = std::move(other.m_query);
    m_detached_count = other.m_detached_count;
    m_seen_version = other.m_seen_version;
    m_query_start = other.m_query_start;
    m_query_end = other.m_query_end;
    m_query_limit = other.m_query_limit;
    m_backlink_column = other.m_backlink_column;
    m_backlink_row = other.m_backlink_row;
    m_link_list_source = std::move(other.m_link_list_source);
    m_descriptor_chain = std::move(other.m_descriptor_chain);
    m_distinct_column_source = other.m_distinct_column_source;
    return *this;
}

TableViewBase::~TableViewBase() noexcept
{
    // The table goes on adjusting registered views, so the view leaves the registry before its
    // list is freed.
    if (m_table) {
        m_table->unregister_view(this);
        m_table.reset();
    }
    m_row_indexes.destroy();
}

// --- Hand-over ---

TableViewBase::TableViewBase(const TableViewBase& source, TableViewHandoverPatch& patch, PayloadMode mode)
    : RowIndexes(source, mode)
    , m_backlink_column(source.m_backlink_column)
    , m_query_start(source.m_query_start)
    , m_query_end(source.m_query_end)
    , m_query_limit(source.m_query_limit)
{
    try {
        // Without its rows the new view has to refill on arrival, so it never counts as in sync in
        // that mode. The new view gets no table here: m_table stays empty until
        // apply_handover_patch, which asserts just that.
        patch.m_was_in_sync = mode == PayloadMode::leave ? false : source.is_in_sync();
        m_query = Query(source.m_query, patch.m_query_patch, mode);
        write_handover_patch(source, patch);
    }
    catch (...) {
        // The base part already holds its rows, and no destructor of this class will run after a
        // throw, so they are freed here.
        m_row_indexes.destroy();
        throw;
    }
}

TableViewBase::TableViewBase(TableViewBase& source, TableViewHandoverPatch& patch, MoveRows)
    : RowIndexes(source, MoveRows())
    , m_backlink_column(source.m_backlink_column)
    , m_query_start(source.m_query_start)
    , m_query_end(source.m_query_end)
    , m_query_limit(source.m_query_limit)
{
    try {
        // The rows have already left the source at this point, but the answer still holds, since
        // is_in_sync compares versions and never looks at the list.
        patch.m_was_in_sync = source.is_in_sync();
        m_query = Query(source.m_query, patch.m_query_patch, PayloadMode::copy);
        write_handover_patch(source, patch);
    }
    catch (...) {
        // The source keeps its rows.
        source.m_row_indexes.destroy();
        // The replacement tree the source may hold is freed first, then the rows go back, so a
        // failed move leaves the source's list as it was.
        source.m_row_indexes.take_over(m_row_indexes);
        throw;
    }
    // The source has given its rows away. With no seen version it is out of sync, and its next
    // sync fills the list again.
    source.m_seen_version.reset();
}

// Pointers and handles of the exporting side mean nothing to the importing group, so the patch
// names the same things by row patch, column index and list patch.
void TableViewBase::write_handover_patch(const TableViewBase& source, TableViewHandoverPatch& patch)
{
    // A distinct column takes precedence over a backlink column, as it does in source_table and
    // resync.
    if (source.m_backlink_column && source.m_distinct_column_source == npos) {
        patch.m_linked_row_patch = std::make_unique<RowHandoverPatch>();
        _impl::write_row_handover_patch(source.m_backlink_row, *patch.m_linked_row_patch);
        patch.m_linked_col_ndx = source.m_backlink_column->get_origin_column_index();
    }
    _impl::export_link_list_for_handover(source.m_link_list_source.get(), patch.m_link_list_patch);
    source.m_descriptor_chain.export_for_handover(patch.m_descriptor_patch);
    patch.m_distinct_column = source.m_distinct_column_source;
}

// The concrete view type is a template parameter so that the exported object has the same type as
// its source, although the caller only gets a base pointer.
template <class View>
std::unique_ptr<TableViewBase> TableViewBase::do_export(const View& source,
                                                        std::unique_ptr<TableViewHandoverPatch>& holder,
                                                        PayloadMode mode)
{
    holder = std::make_unique<TableViewHandoverPatch>();
    try {
        // The table is exported apart from the view's own constructor, which is why that
        // constructor sets no table.
        _impl::export_table_for_handover(source.m_table.get(), holder->m_table_patch);
        return std::make_unique<View>(source, *holder, mode);
    }
    catch (...) {
        // A half-written patch would name another table on import.
        holder.reset();
        throw;
    }
}

template <class View>
std::unique_ptr<TableViewBase> TableViewBase::do_move(View& source, std::unique_ptr<TableViewHandoverPatch>& holder)
{
    holder = std::make_unique<TableViewHandoverPatch>();
    try {
        // First what can fail: the rows are still the source's.
        _impl::export_table_for_handover(source.m_table.get(), holder->m_table_patch);
        // make_unique allocates before it runs the constructor, so running out of memory there
        // costs the source nothing. The constructor itself returns the rows if writing the patch
        // fails.
        return std::make_unique<View>(source, *holder, MoveRows());
    }
    catch (...) {
        holder.reset();
        throw;
    }
}

// The default for kinds of view that do not override it: refuse, and leave the holder untouched.
std::unique_ptr<TableViewBase> TableViewBase::export_for_handover(std::unique_ptr<TableViewHandoverPatch>&,
                                                                  PayloadMode) const
{
    throw std::logic_error("This kind of view cannot be handed over");
}

std::unique_ptr<TableViewBase> TableViewBase::move_for_handover(std::unique_ptr<TableViewHandoverPatch>&)
{
    throw std::logic_error("This kind of view cannot be handed over");
}

std::unique_ptr<TableViewBase> TableView::export_for_handover(std::unique_ptr<TableViewHandoverPatch>& holder,
                                                              PayloadMode mode) const
{
    // Here *this has its concrete type, and that is what selects the type of the copy in
    // do_export.
    return do_export(*this, holder, mode);
}

std::unique_ptr<TableViewBase> TableView::move_for_handover(std::unique_ptr<TableViewHandoverPatch>& holder)
{
    return do_move(*this, holder);
}

std::unique_ptr<TableViewBase> ConstTableView::export_for_handover(std::unique_ptr<TableViewHandoverPatch>& holder,
                                                                   PayloadMode mode) const
{
    return do_export(*this, holder, mode);
}

std::unique_ptr<TableViewBase> ConstTableView::move_for_handover(std::unique_ptr<TableViewHandoverPatch>& holder)
{
    return do_move(*this, holder);
}

void TableViewBase::apply_handover_patch(TableViewHandoverPatch& patch, Group& group)
{
    // Only a view fresh from a hand-over qualifies. One that already had a table would stay
    // registered there after m_table is replaced.
    TESSEL_ASSERT(!m_table);
    TableRef table = _impl::import_table_from_handover(patch.m_table_patch, group);
    if (table) {
        // Registered before m_table is set: if this throws, m_table is still empty and the
        // destructor will not try to unregister a view the table does not know.
        table->register_view(this);
        m_table = std::move(table);
    }
    m_query.apply_patch(patch.m_query_patch, group);
    m_link_list_source = _impl::import_link_list_from_handover(patch.m_link_list_patch, group);
    // The descriptors are rebuilt against the imported table, so without one the chain is left
    // alone.
    if (m_table)
        m_descriptor_chain = ViewDescriptorChain::create_from_handover(patch.m_descriptor_patch, *m_table);
    m_distinct_column_source = patch.m_distinct_column;
    if (patch.m_linked_row_patch) {
        // The exporting transaction's column is only a placeholder.
        m_backlink_column = nullptr;
        if (patch.m_linked_col_ndx != npos)
            m_backlink_column = &m_table->get_column_link_base(patch.m_linked_col_ndx).get_backlink_column();
        _impl::apply_row_handover_patch(m_backlink_row, *patch.m_linked_row_patch, group);
        patch.m_linked_row_patch.reset();
    }
    // Being in sync travels as a flag, not as a version number: the number is read afresh from the
    // source on the importing side. Without the flag the seen version is cleared, and the next
    // sync refills.
    if (patch.m_was_in_sync)
        m_seen_version = source_version();
    else
        m_seen_version.reset();
}

void TableViewBase::make_row_indexes_and_register()
{
    Allocator& alloc = m_row_indexes.get_alloc();
    ref_type ref = IntegerColumn::create(alloc);
    // The guard owns the new tree until the list is attached to it, so a throw from register_view
    // does not leak it.
    _impl::RefDestroyGuard guard(ref, alloc);
    if (m_table)
        m_table->register_view(this);
    m_row_indexes.get_tree().attach_root_from_ref(alloc, ref);
    guard.release();
}

// --- Reading ---

size_t TableViewBase::get_source_ndx(size_t position) const noexcept
{
    return size_t(m_row_indexes.get(position));
}

Row TableViewBase::get(size_t position) noexcept
{
    TESSEL_ASSERT(m_table);
    TESSEL_ASSERT(position < m_row_indexes.size());
    int64_t real_ndx = m_row_indexes.get(position);
    // A detached entry holds -1, which as a size_t would name the largest possible row. Callers
    // must not ask for the row of such a position.
    TESSEL_ASSERT(real_ndx != detached_ref);
    return Row(m_table.get(), size_t(real_ndx));
}

ColumnBase& TableViewBase::get_column_base(size_t column_ndx)
{
    return m_table->get_column_base(column_ndx);
}

// --- Versions and filling ---

const Table* TableViewBase::source_table() const noexcept
{
    // Finds the table whose version tells whether the list is stale, which need not be the table
    // whose rows are listed. Null means that the source no longer exists.
    const Table* table;
    if (m_link_list_source) {
        if (!m_link_list_source->is_attached())
            return nullptr;
        // The entries of a link list are stored with the row that owns it, so a change to them
        // shows in the origin table, not in the target table.
        table = &m_link_list_source->get_origin_table();
    }
    else if (m_distinct_column_source == npos && m_backlink_column) {
        if (!m_backlink_row.is_attached())
            return nullptr;
        // Backlinks are kept on the side of the row linked to, so that row's table is the one to
        // watch.
        table = m_backlink_row.get_table();
    }
    else {
        // A query restricted by a view depends on what that view depends on.
        const TableViewBase* view = this;
        // Follows the restrictions inwards to the last one. For a query on view A, where A is a
        // query on link list L, the first round finds A and goes on with it, the second finds L
        // and yields its origin table.
        for (;;) {
            if (view->m_distinct_column_source == npos && view->m_backlink_column) {
                if (!view->m_backlink_row.is_attached())
                    return nullptr;
                table = view->m_backlink_row.get_table();
                break;
            }
            // The restriction is read only if the query has a table, so a view that is not built
            // on a query ends the walk with its own table.
            RowIndexes* restriction = view->m_query.m_table ? view->m_query.m_restricting_view : nullptr;
            if (!restriction) {
                if (!view->m_table)
                    return nullptr;
                table = view->m_table.get();
                break;
            }
            // A restriction is either a link list or another view. The static_cast below rests on
            // this and must change if a third kind is added.
            const LinkView* list = dynamic_cast<const LinkView*>(restriction);
            if (!list) {
                view = static_cast<const TableViewBase*>(restriction);
                // A restricting view that is itself built on a link list is settled here, before
                // the loop gets to look at its other sources.
                list = view->m_link_list_source.get();
            }
            if (list) {
                if (!list->is_attached())
                    return nullptr;
                table = &list->get_origin_table();
                break;
            }
        }
    }
    return table;
}

bool TableViewBase::source_is_gone() const noexcept
{
    return source_table() == nullptr;
}

uint64_t TableViewBase::source_version() const
{
    // A vanished source has the version npos. Once a resync has stored that value, the versions
    // compare equal and the view is not refilled again on every call.
    const Table* table = source_table();
    if (!table)
        return npos;
    // Reading a version makes the next change move the global counter on.
    table->get_alloc().observe_content_version();
    return table->get_content_version();
}

bool TableViewBase::is_in_sync() const
{
    if (!m_seen_version || !m_table || *m_seen_version != source_version())
        return false;
    // Equal versions are not enough for a restricted query: the innermost table may be unchanged
    // since this view was filled while the restricting view still awaits its own refill.
    return !m_query.m_restricting_view || m_query.m_restricting_view->is_in_sync();
}

uint64_t TableViewBase::sync_if_needed() const
{
    if (!m_table)
        throw LogicError(LogicError::detached_accessor);
    // resync makes the damage report at its own end, so only the path without a refill has to make
    // it here. The cast lets const readers bring the list up to date.
    if (!is_in_sync())
        const_cast<TableViewBase*>(this)->resync();
    else
        m_table->get_alloc().report_damage_met();
    return *m_seen_version;
}

uint64_t TableViewBase::resync()
{
    if (!m_table)
        throw LogicError(LogicError::detached_accessor);
    // A view handed over without its rows has no tree yet.
    reset_row_indexes();
    // The sources are tried in a fixed order: link list, distinct column, backlinks, query. A new
    // kind of source needs its place here, in source_table and in is_in_table_order.
    if (m_link_list_source) {
        // Read whole, which refuses an entry past the target's rows.
        thread_local std::vector<size_t> rows;
        // The buffer outlives the call and belongs to the thread, so later refills can reuse its
        // memory.
        m_link_list_source->get_rows(rows);
        // The row numbers are appended without conversion by reading the buffer as int64_t, which
        // needs size_t to have the same width. A 32-bit build stops here.
        static_assert(sizeof(size_t) == sizeof(int64_t));
        m_row_indexes.append(reinterpret_cast<const int64_t*>(rows.data()), rows.size());
    }
    else if (m_distinct_column_source != npos) {
        // Attachment first: asking a detached table about its indexes is
        // not allowed.
        if (!m_table->is_attached())
            throw LogicError(LogicError::detached_accessor);
        if (m_distinct_column_source >= m_table->get_column_count())
            throw LogicError(LogicError::column_index_out_of_range);
        // The distinct rows are read straight out of the search index, so a column without one is
        // refused, not scanned.
        if (!m_table->has_search_index(m_distinct_column_source))
            throw LogicError(LogicError::column_has_no_search_index);
        // A degenerate table has no columns to read, so the list just stays empty.
        if (!m_table->is_degenerate())
            m_table->get_column_base(m_distinct_column_source).get_search_index()->distinct(m_row_indexes);
    }
    else if (m_backlink_column) {
        // If the target row is gone the list stays empty, which is a valid result and not an
        // error.
        if (m_backlink_row.is_attached()) {
            size_t row_ndx = m_backlink_row.get_index();
            size_t n = m_backlink_column->get_backlink_count(row_ndx);
            // One entry per backlink, without looking for duplicates: an origin row that appears
            // in several backlinks is listed as often.
            for (size_t i = 0; i < n; ++i)
                m_row_indexes.add(int64_t(m_backlink_column->get_backlink(row_ndx, i)));
        }
    }
    else {
        TESSEL_ASSERT(m_query.m_table);
        // The query reads the restricting view's list, so that view is brought up to date first.
        // Its own sync does the same for its restriction, and so on inwards.
        if (m_query.m_restricting_view)
            m_query.m_restricting_view->sync_if_needed();
        m_query.find_all(*this, m_query_start, m_query_end, m_query_limit);
    }
    // The new list comes from live rows only, so nothing in it is detached.
    m_detached_count = 0;
    apply_descriptor_chain(m_descriptor_chain);
    m_seen_version = source_version();
    // A build, a sync or a sort that read stand-ins would hand out rows
    // chosen or ordered by them.
    m_table->get_alloc().report_damage_met();
    return *m_seen_version;
}

uint64_t TableViewBase::apply_descriptors(const ViewDescriptorChain& chain)
{
    // The current list may already be ordered or thinned out by the former chain, so the rows are
    // fetched again from the source and not reworked.
    m_descriptor_chain.copy_from(chain);
    return resync();
}

bool TableViewBase::is_in_table_order() const
{
    // False means that no order is promised, not that the rows are out of order. A link list has
    // an order of its own, and a query restricted by a view gets false even if that view is sorted
    // by row.
    if (!m_table || m_link_list_source)
        return false;
    if (m_distinct_column_source != npos)
        return !m_descriptor_chain.will_apply_sort();
    if (m_backlink_column)
        return false;
    TESSEL_ASSERT(m_query.m_table);
    if (m_query.m_restricting_view)
        return false;
    return !m_descriptor_chain.will_apply_sort();
}

void TableViewBase::do_clear(RowRemovalMode mode)
{
    TESSEL_ASSERT(m_table);
    // Has to be asked before the erase, which is itself a change of content and would make the
    // view look stale.
    bool was_in_sync = m_seen_version && *m_seen_version == source_version();
    // The view is not told of removals it makes itself: its entries go all
    // at once below.
    TableRef table = m_table;
    table->unregister_view(this);
    try {
        // A view handed over without its rows has no list, so there is nothing to erase from the
        // table.
        if (m_row_indexes.is_attached())
            table->erase_row_set(m_row_indexes, mode == RowRemovalMode::move_last_over);
    }
    catch (...) {
        // A failed erase must not leave the view outside the registry, where later row changes
        // would pass it by.
        table->register_view(this);
        throw;
    }
    reset_row_indexes();
    m_detached_count = 0;
    table->register_view(this);
    // The view's own removal should not cost a refill, so it adopts the new version. A view that
    // was stale before keeps its old version and still refills on the next sync.
    if (was_in_sync)
        m_seen_version = source_version();
}

// --- Adjustments ---
// Every one is a pass over the entries with the column's value search and
// its bulk shift; detached entries hold -1 and are never shifted, since the
// comparisons are signed. A view whose rows stayed behind in a hand-over has
// no list to adjust: it refills on its next sync.

void TableViewBase::detach_entries(int64_t row_ndx)
{
    // A row can be listed more than once, so the search goes on after each hit until none is left.
    size_t pos = m_row_indexes.find_first(row_ndx);
    while (pos != npos) {
        m_row_indexes.set(pos, detached_ref);
        ++m_detached_count;
        pos = pos + 1 < m_row_indexes.size() ? m_row_indexes.find_first(row_ndx, pos + 1) : npos;
    }
}

void TableViewBase::rename_entries(int64_t from, int64_t to)
{
    // Entries that already hold the new number are left alone and cannot be told from the renamed
    // ones afterwards. Callers therefore detach or shift those first.
    size_t pos = m_row_indexes.find_first(from);
    while (pos != npos) {
        m_row_indexes.set(pos, to);
        pos = pos + 1 < m_row_indexes.size() ? m_row_indexes.find_first(from, pos + 1) : npos;
    }
}

void TableViewBase::adjust_after_insert_rows(size_t row_ndx, size_t num_rows)
{
    forget_row_positions();
    if (!m_row_indexes.is_attached())
        return;
    // With 2 rows inserted at 3, entries 2, 3, 5 become 2, 5, 7.
    m_row_indexes.adjust_ge(int64_t(row_ndx), int64_t(num_rows));
}

void TableViewBase::adjust_after_erase_rows(size_t row_ndx, size_t num_rows)
{
    forget_row_positions();
    if (!m_row_indexes.is_attached())
        return;
    if (num_rows == 1) {
        detach_entries(int64_t(row_ndx));
    }
    else {
        // One walk for the whole range, not a search per row.
        int64_t begin = int64_t(row_ndx);
        int64_t end = int64_t(row_ndx + num_rows);
        size_t n = m_row_indexes.size();
        for (size_t pos = 0; pos < n; ++pos) {
            int64_t r = m_row_indexes.get(pos);
            if (r >= begin && r < end) {
                m_row_indexes.set(pos, detached_ref);
                ++m_detached_count;
            }
        }
    }
    // The lost rows must be detached before this shift, or rows moving down would take their
    // numbers. Erasing 2 rows at 3 turns entries 2, 3, 4, 5 into 2, -1, -1, 3.
    m_row_indexes.adjust_ge(int64_t(row_ndx + num_rows), -int64_t(num_rows));
}

void TableViewBase::adjust_after_move_last_over(size_t from_row_ndx, size_t to_row_ndx)
{
    // The row at from takes the number to, and the row that was at to is gone. This is the one
    // adjustment that keeps the position map, updating it along with the list.
    if (!m_row_indexes.is_attached())
        return;
    int64_t from = int64_t(from_row_ndx);
    int64_t to = int64_t(to_row_ndx);
    if (m_row_positions) {
        auto& positions = *m_row_positions;
        size_t steps = 1;
        // The removed row's entries go first. After the re-keying below, the moved row's entries
        // have the same key and would be detached with them. If from equals to, this also leaves
        // the loop below nothing to find.
        auto removed = positions.equal_range(to);
        for (auto i = removed.first; i != removed.second; ++i) {
            m_row_indexes.set(i->second, detached_ref);
            ++m_detached_count;
            ++steps;
        }
        positions.erase(removed.first, removed.second);
        // The nodes move to the new key as they are: no allocation, so the
        // positions stay whole.
        for (auto i = positions.find(from); i != positions.end(); i = positions.find(from)) {
            m_row_indexes.set(i->second, to);
            auto node = positions.extract(i);
            node.key() = to;
            positions.insert(std::move(node));
            ++steps;
        }
        g_move_adjustment_steps.fetch_add(steps, std::memory_order_relaxed);
        return;
    }
    // Same order as with the map: detaching after the renaming would also hit the entries of the
    // row that moved.
    detach_entries(to);
    rename_entries(from, to);
    size_t n = m_row_indexes.size();
    // Each move searches the list twice, once to detach and once to rename.
    m_entries_searched += 2 * n;
    size_t steps = 2 * n;
    // With 64 entries a move adds 128, and the limit is 32 * 64 = 2048, so the 16th move builds
    // the map and later ones use it. As both sides grow with the list, it takes 16 moves at any
    // unchanged length.
    if (n >= min_indexed_view_entries && m_entries_searched >= searches_before_view_positions * n) {
        try {
            auto positions = std::make_unique<std::unordered_multimap<int64_t, size_t>>();
            positions->reserve(n);
            for (size_t pos = 0; pos < n; ++pos) {
                int64_t r = m_row_indexes.get(pos);
                // Detached entries are left out: their row is gone, and no later move will look
                // for them.
                if (r != detached_ref)
                    positions->emplace(r, pos);
            }
            // The map is put in place only when complete. If memory runs out halfway, the partial
            // map is dropped and the searches stay in charge.
            m_row_positions = std::move(positions);
        }
        catch (...) {
            // The searches go on, and pay for another try later.
            m_entries_searched = 0;
        }
        steps += n;
    }
    g_move_adjustment_steps.fetch_add(steps, std::memory_order_relaxed);
}

void TableViewBase::adjust_after_erase_set(const RowErasure& erasure)
{
    forget_row_positions();
    if (!m_row_indexes.is_attached())
        return;
    size_t n = m_row_indexes.size();
    for (size_t pos = 0; pos < n; ++pos) {
        int64_t r = m_row_indexes.get(pos);
        if (r == detached_ref)
            continue;
        // The result is npos for an erased row and the row's new number otherwise. Each entry is
        // looked up once by its old number, so the new numbers cannot be mistaken for old ones.
        // Detached entries were skipped above because -1 is not a row to look up.
        size_t to = erasure.new_index(size_t(r));
        if (to == npos) {
            m_row_indexes.set(pos, detached_ref);
            ++m_detached_count;
        }
        else if (to != size_t(r)) {
            m_row_indexes.set(pos, int64_t(to));
        }
    }
}

void TableViewBase::adjust_after_swap_rows(size_t row_ndx_1, size_t row_ndx_2)
{
    forget_row_positions();
    if (!m_row_indexes.is_attached())
        return;
    int64_t a = int64_t(row_ndx_1);
    int64_t b = int64_t(row_ndx_2);
    size_t n = m_row_indexes.size();
    // Does not search from the end of the list on, so a hit on the last entry simply yields npos.
    auto next = [&](int64_t value, size_t from) {
        return from < n ? m_row_indexes.find_first(value, from) : npos;
    };
    // Both sets of positions in one ascending walk, so that no entry is
    // replaced twice.
    size_t pos_a = next(a, 0);
    size_t pos_b = next(b, 0);
    while (pos_a != npos || pos_b != npos) {
        // npos is the largest size_t, so a side that has run out never wins the comparison.
        // Swapping rows 2 and 5 in the list 5, 2, 7 starts with pos_a at 1 and pos_b at 0:
        // position 0 becomes 2, then position 1 becomes 5.
        if (pos_a < pos_b) {
            m_row_indexes.set(pos_a, b);
            pos_a = next(a, pos_a + 1);
        }
        else {
            m_row_indexes.set(pos_b, a);
            pos_b = next(b, pos_b + 1);
        }
    }
}

void TableViewBase::adjust_after_move_row(size_t from_row_ndx, size_t to_row_ndx)
{
    forget_row_positions();
    if (!m_row_indexes.is_attached())
        return;
    // Open a gap past the destination, move the row's entries into it, then
    // close the gap the row left.
    int64_t e = int64_t(to_row_ndx >= from_row_ndx ? to_row_ndx + 1 : to_row_ndx);
    m_row_indexes.adjust_ge(e, 1);
    // When moving down, the first shift has already raised the row itself. From 5 to 2, e is 2 and
    // the row now reads 6, so 6 is what has to be renamed and what the last shift starts from.
    int64_t f = int64_t(to_row_ndx < from_row_ndx ? from_row_ndx + 1 : from_row_ndx);
    rename_entries(f, e);
    m_row_indexes.adjust_ge(f, -1);
}

void TableViewBase::adjust_after_clear()
{
    forget_row_positions();
    if (!m_row_indexes.is_attached())
        return;
    // The list keeps its length and every entry becomes detached, so positions handed out earlier
    // still exist. The count is set, not added to, as it includes entries that were detached
    // before.
    size_t n = m_row_indexes.size();
    m_detached_count = n;
    // Emptying the list and inserting one run of n equal values avoids a separate write per entry.
    m_row_indexes.clear();
    if (n > 0)
        m_row_indexes.insert(npos, detached_ref, n);
}

// --- Search ---

namespace {

template <class T>
bool values_equal(const T& a, const T& b) noexcept
{
    return a == b;
}

// Two nulls count as equal here, so a search for null finds the first null cell. A null never
// matches a value.
template <class T>
bool values_equal(const util::Optional<T>& a, const util::Optional<T>& b) noexcept
{
    if (!a || !b)
        return !a && !b;
    return *a == *b;
}

} // namespace

// Returns a position in the view, not a row number, and npos if no live entry matches. It is a
// plain scan in view order, so the first of several matches wins.
template <class T>
size_t TableViewBase::find_first(size_t column_ndx, T value) const
{
    size_t n = size();
    for (size_t i = 0; i < n; ++i) {
        int64_t entry = m_row_indexes.get(i);
        if (entry == detached_ref)
            continue;
        if (values_equal(m_table->get<T>(column_ndx, size_t(entry)), value)) {
            // The report is made on both ways out, because damage met while reading can falsify a
            // hit as well as a miss.
            m_table->get_alloc().report_damage_met();
            return i;
        }
    }
    m_table->get_alloc().report_damage_met();
    return npos;
}

// The template's body is only in this source file, so each value type that callers elsewhere use
// has to be instantiated here.
template size_t TableViewBase::find_first(size_t, int64_t) const;
template size_t TableViewBase::find_first(size_t, util::Optional<int64_t>) const;
template size_t TableViewBase::find_first(size_t, bool) const;
template size_t TableViewBase::find_first(size_t, util::Optional<bool>) const;
template size_t TableViewBase::find_first(size_t, float) const;
template size_t TableViewBase::find_first(size_t, util::Optional<float>) const;
template size_t TableViewBase::find_first(size_t, double) const;
template size_t TableViewBase::find_first(size_t, util::Optional<double>) const;
template size_t TableViewBase::find_first(size_t, Timestamp) const;
template size_t TableViewBase::find_first(size_t, StringData) const;
template size_t TableViewBase::find_first(size_t, BinaryData) const;

// --- Aggregates ---

namespace {

// One aggregate: the column type it accepts, how a value enters, what it
// returns.
template <class V, class R, DataType type>
struct AggregateBase {
    using value_type = V;
    using result_type = R;
    static constexpr DataType column_type = type;
};

template <class V, class R, DataType type>
struct Sum : AggregateBase<V, R, type> {
    static constexpr bool keeps_position = false;
    R total = 0;
    // The first value found replaces the initial state and is not combined with it. The same
    // protocol lets an extreme start without a seed that real values would have to beat.
    void first(V v, size_t) noexcept
    {
        total = R(v);
    }
    void next(V v, size_t) noexcept
    {
        // Signed overflow is undefined, so the addition is done unsigned: the largest int64_t plus
        // 1 gives the smallest.
        if constexpr (std::is_integral_v<R>)
            total = R(uint64_t(total) + uint64_t(v)); // wraps, as a table sum does
        else
            total += R(v);
    }
    R result(size_t*) const noexcept
    {
        return total;
    }
};

template <class V, DataType type, bool is_max>
struct Extreme : AggregateBase<V, V, type> {
    static constexpr bool keeps_position = true;
    V best = 0;
    size_t position = npos;
    void first(V v, size_t pos) noexcept
    {
        best = v;
        position = pos;
    }
    void next(V v, size_t pos) noexcept
    {
        // Strictly better only: the first of equal extremes stays.
        if (is_max ? v > best : v < best) {
            best = v;
            position = pos;
        }
    }
    // If no value was seen the result is 0 and the position npos. Only the position tells this
    // from a real extreme of 0.
    V result(size_t* return_ndx) const noexcept
    {
        if (return_ndx)
            *return_ndx = position;
        return best;
    }
};

template <class V, DataType type>
struct Average : AggregateBase<V, double, type> {
    static constexpr bool keeps_position = false;
    double total = 0;
    size_t count = 0;
    void first(V v, size_t) noexcept
    {
        total = double(v);
        count = 1;
    }
    void next(V v, size_t) noexcept
    {
        total += double(v);
        ++count;
    }
    // The pointer carries the number of values here, where an extreme puts its position.
    double result(size_t* value_count) const noexcept
    {
        if (value_count)
            *value_count = count;
        // Dividing by 1 when nothing was counted gives 0, where 0 / 0 would be NaN.
        return total / double(count == 0 ? 1 : count);
    }
};

template <class ColType>
auto cell_value(const ColType& column, size_t row_ndx) noexcept
{
    auto value = column.get(row_ndx);
    // A nullable integer cell is unwrapped without a check, so the caller must have ruled out null
    // first.
    if constexpr (std::is_same_v<decltype(value), util::Optional<int64_t>>)
        return *value;
    else
        return value;
}

} // namespace

template <class Op, class ColType>
typename Op::result_type TableViewBase::aggregate(size_t column_ndx, size_t* return_ndx) const
{
    using R = typename Op::result_type;
    // A default only. Each return below goes through op.result, which for extremes and averages
    // writes the final value over it.
    if (return_ndx)
        *return_ndx = npos;
    TESSEL_ASSERT(m_table);
    TESSEL_ASSERT(m_table->is_attached());
    TESSEL_ASSERT(column_ndx < m_table->get_column_count());
    // An OldDateTime column is accepted by the integer aggregates too.
    TESSEL_ASSERT(m_table->get_column_type(column_ndx) == Op::column_type ||
                  (m_table->get_column_type(column_ndx) == type_OldDateTime && Op::column_type == type_Int));

    Op op;
    // True for an empty list as well as for one with only detached entries. The untouched
    // operation then supplies the result for no values.
    if (size() == m_detached_count)
        return op.result(return_ndx);

    // The cast is not checked at run time, so the column class picked by the caller must match the
    // column's type and nullability.
    const ColType& column = static_cast<const ColType&>(m_table->get_column_base(column_ndx));
    bool have_value = false;
    for (size_t pos = 0; pos < size(); ++pos) {
        int64_t entry = m_row_indexes.get(pos);
        if (entry == detached_ref)
            continue;
        size_t row_ndx = size_t(entry);
        // Nulls are skipped altogether and not counted as 0: the cells 4, null, 8 average to 12 /
        // 2 = 6.
        if (column.is_null(row_ndx))
            continue;
        auto value = cell_value(column, row_ndx);
        if (have_value) {
            // The operation gets the position in the view, not the row number, so that is what
            // callers receive for an extreme.
            op.next(value, pos);
        }
        else {
            op.first(value, pos);
            have_value = true;
        }
    }
    m_table->get_alloc().report_damage_met();
    return R(op.result(return_ndx));
}

template <class Op>
typename Op::result_type TableViewBase::aggregate_int(size_t column_ndx, size_t* return_ndx) const
{
    TESSEL_ASSERT(m_table);
    // Throws on a detached table before anything is read.
    if (m_table->is_nullable(column_ndx))
        return aggregate<Op, IntNullColumn>(column_ndx, return_ndx);
    return aggregate<Op, IntegerColumn>(column_ndx, return_ndx);
}

int64_t TableViewBase::sum_int(size_t column_ndx) const
{
    return aggregate_int<Sum<int64_t, int64_t, type_Int>>(column_ndx, nullptr);
}

double TableViewBase::sum_float(size_t column_ndx) const
{
    // The floats are added up in a double, which loses less to rounding than a float total would.
    return aggregate<Sum<float, double, type_Float>, Column<float>>(column_ndx, nullptr);
}

double TableViewBase::sum_double(size_t column_ndx) const
{
    return aggregate<Sum<double, double, type_Double>, Column<double>>(column_ndx, nullptr);
}

int64_t TableViewBase::maximum_int(size_t column_ndx, size_t* return_ndx) const
{
    return aggregate_int<Extreme<int64_t, type_Int, true>>(column_ndx, return_ndx);
}

int64_t TableViewBase::minimum_int(size_t column_ndx, size_t* return_ndx) const
{
    return aggregate_int<Extreme<int64_t, type_Int, false>>(column_ndx, return_ndx);
}

float TableViewBase::maximum_float(size_t column_ndx, size_t* return_ndx) const
{
    return aggregate<Extreme<float, type_Float, true>, Column<float>>(column_ndx, return_ndx);
}

float TableViewBase::minimum_float(size_t column_ndx, size_t* return_ndx) const
{
    return aggregate<Extreme<float, type_Float, false>, Column<float>>(column_ndx, return_ndx);
}

double TableViewBase::maximum_double(size_t column_ndx, size_t* return_ndx) const
{
    return aggregate<Extreme<double, type_Double, true>, Column<double>>(column_ndx, return_ndx);
}

double TableViewBase::minimum_double(size_t column_ndx, size_t* return_ndx) const
{
    return aggregate<Extreme<double, type_Double, false>, Column<double>>(column_ndx, return_ndx);
}

double TableViewBase::average_int(size_t column_ndx, size_t* value_count) const
{
    // value_count receives how many non-null values went into the average. It takes the slot that
    // aggregate calls return_ndx.
    return aggregate_int<Average<int64_t, type_Int>>(column_ndx, value_count);
}

double TableViewBase::average_float(size_t column_ndx, size_t* value_count) const
{
    return aggregate<Average<float, type_Float>, Column<float>>(column_ndx, value_count);
}

double TableViewBase::average_double(size_t column_ndx, size_t* value_count) const
{
    return aggregate<Average<double, type_Double>, Column<double>>(column_ndx, value_count);
}

template <bool is_max>
Timestamp TableViewBase::extreme_timestamp(size_t column_ndx, size_t* return_ndx) const
{
    const TimestampColumn& column = m_table->get_column_timestamp(column_ndx);
    // This loop does without the operation types above: a null best already means that nothing has
    // been found, so no separate flag is needed.
    Timestamp best;
    size_t best_pos = npos;
    for (size_t pos = 0; pos < size(); ++pos) {
        int64_t entry = m_row_indexes.get(pos);
        if (entry == detached_ref)
            continue;
        Timestamp value = column.get(size_t(entry));
        if (value.is_null())
            continue;
        // The comparison is strict, so among equal timestamps the earliest position in the view is
        // kept.
        if (best.is_null() || (is_max ? value > best : value < best)) {
            best = value;
            best_pos = pos;
        }
    }
    m_table->get_alloc().report_damage_met();
    // Stays npos if every entry was detached or null, and the value returned is then the untouched
    // initial one.
    if (return_ndx)
        *return_ndx = best_pos;
    return best;
}

Timestamp TableViewBase::maximum_timestamp(size_t column_ndx, size_t* return_ndx) const
{
    return extreme_timestamp<true>(column_ndx, return_ndx);
}

Timestamp TableViewBase::minimum_timestamp(size_t column_ndx, size_t* return_ndx) const
{
    return extreme_timestamp<false>(column_ndx, return_ndx);
}

} // namespace tessel
