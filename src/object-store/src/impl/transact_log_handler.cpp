/*
 * Reads the transaction log while a session changes version and turns it into what handles,
 * notifiers and the binding need to know. The functions in `transaction` start each move; those
 * that notify go through move_through, which picks either a validator that just refuses
 * incompatible schema changes or a BindingObserver that also works out what happened to the
 * observed rows. TransactLogObserver does the recording: the parser selects a table or list, and
 * the instructions after it go to the selected builder in a shared TransactionChangeInfo. Table,
 * row and column indices in that record are renumbered with every structural instruction, so
 * instructions must be applied in log order. Binding callbacks run in the middle of a move and may
 * reset the session pointer, hence the repeated null checks after them.
 */
#include <impl/transact_log_handler.hpp>

#include <binding_context.hpp>
#include <impl/collection_notifier.hpp>

#include <tessel/group.hpp>
#include <tessel/table.hpp>
#include <tessel/util/assert.hpp>

#include <algorithm>


namespace tessel::_impl {

UnsupportedSchemaChange::UnsupportedSchemaChange()
    : std::logic_error("Schema mismatch detected: another process has modified the Tessel file's schema in an "
                       "incompatible way")
{
}

// The validator refuses by throwing from inside the log parse, so the exception leaves through the
// advance or promotion that was replaying the log. The other removals and renames below refuse the
// same way.
bool TransactLogValidator::erase_table(size_t, size_t)
{
    throw UnsupportedSchemaChange();
}

bool TransactLogValidator::rename_table(size_t, StringData)
{
    throw UnsupportedSchemaChange();
}

bool TransactLogValidator::erase_column(size_t)
{
    throw UnsupportedSchemaChange();
}

bool TransactLogValidator::erase_link_column(size_t, size_t, size_t)
{
    throw UnsupportedSchemaChange();
}

bool TransactLogValidator::rename_column(size_t, StringData)
{
    throw UnsupportedSchemaChange();
}


// --- Change tracking ---

size_t column_before_advance(const TransactionChangeInfo& info, size_t table, size_t col) noexcept
{
    // No entry for the table means that no column insertion was recorded for it, so indices before
    // and after are the same.
    if (table >= info.column_indices.size() || info.column_indices[table].empty())
        return col;
    // Maps a column's index now to its index before; npos marks a column the log inserted. After
    // one insertion at column 1 the entry is [0, npos, 1].
    auto& v = info.column_indices[table];
    if (col < v.size())
        return v[col];
    // Past the recorded part the columns run on without gaps from the last entry. With [0, npos,
    // 1], column 3 gives 3 + 1 + 1 - 3 = 2, its index before the insertion.
    return col + v.back() + 1 - v.size();
}

// With a group, the observer can check each instruction against the real table, column and row
// numbers. Without one, every index is accepted as it comes.
TransactLogObserver::TransactLogObserver(TransactionChangeInfo& info, Group* group)
    : m_info(info)
    , m_group(group)
{
    if (group) {
        size_t n = group->size();
        // For each table index as of the current point in the log, the index the table has in the
        // group, or npos for one the log inserted. Inserting a table at 0 turns [0, 1] into [npos,
        // 0, 1].
        m_table_origin.resize(n);
        for (size_t i = 0; i < n; ++i)
            m_table_origin[i] = i;
        // npos means not read yet: counts are fetched from the group at first use and from then on
        // kept up to date by the instructions. This relies on the group still showing the state
        // before the move while the log is parsed.
        m_column_count.assign(n, npos);
        m_row_count.assign(n, npos);
    }
}

// The running row count of the selected table, or null where rows are not counted: without a
// group, inside a subtable, or with a table index out of range. Callers skip their range checks on
// null.
size_t* TransactLogObserver::row_count()
{
    if (!m_group || !m_is_top_level_table || m_current_table >= m_table_origin.size())
        return nullptr;
    size_t& count = m_row_count[m_current_table];
    if (count == npos) {
        size_t origin = m_table_origin[m_current_table];
        count = origin == npos ? 0 : m_group->get_table(origin)->size();
    }
    return &count;
}

// An insertion may name the index one past the end, a selection may not: with three tables, 3 is
// valid for inserting and refused for selecting.
bool TransactLogObserver::table_exists(size_t table_ndx, bool inserting) const noexcept
{
    return !m_group || table_ndx < m_table_origin.size() + (inserting ? 1 : 0);
}

// Needs a group and a valid m_current_table; callers check both first. It returns a reference, so
// that insert_column and erase_column can adjust the count in place.
size_t& TransactLogObserver::column_count()
{
    size_t& count = m_column_count[m_current_table];
    if (count == npos) {
        size_t origin = m_table_origin[m_current_table];
        count = origin == npos ? 0 : m_group->get_table(origin)->get_column_count();
    }
    return count;
}

// Called with a group-level table selected.
bool TransactLogObserver::column_exists(size_t col, bool inserting)
{
    if (!m_group)
        return true;
    if (m_current_table >= m_table_origin.size())
        return false;
    return col < column_count() + (inserting ? 1 : 0);
}

// Searches from the back, so that of several entries naming the same list the last one is fed.
// Null means that nobody watches the list.
CollectionChangeBuilder* TransactLogObserver::find_list(size_t row, size_t col) noexcept
{
    for (size_t i = m_info.lists.size(); i > 0; --i) {
        auto& list = m_info.lists[i - 1];
        if (list.table_ndx == m_current_table && list.row_ndx == row && list.col_ndx == col)
            return list.changes;
    }
    return nullptr;
}

// Directs the instructions that follow to the right builder. `path` holds a column and row pair
// per level: level 0 is the group-level table itself, level 1 a subtable in one of its cells.
// Returns false if the log names a table, column or row that does not exist.
bool TransactLogObserver::select_table(size_t group_level_ndx, int levels, const size_t* path)
{
    if (!table_exists(group_level_ndx, false))
        return false;
    m_current_table = group_level_ndx;
    // Cleared before anything can return, so that a table nobody tracks does not leave its changes
    // in the builder of the table selected before it.
    m_active_table = nullptr;
    m_active_list = nullptr;
    m_active_descriptor = nullptr;
    m_top_descriptor = false;
    // Set while the path is checked, because its column and row belong to the group-level table
    // and row_count answers null for a subtable.
    m_is_top_level_table = true;
    if (levels == 1 && (!column_exists(path[0], false) || !row_exists(path[1])))
        return false;
    // The rows of what follows are the subtable's, also where nothing
    // follows the table and the rest is skipped: they are not counted
    // against the table's.
    m_is_top_level_table = levels == 0;
    // Subtables inside subtables are not tracked; with no builder active, their instructions
    // record nothing.
    if (levels >= 2)
        return true;
    bool moves = true;
    // Unless everything is tracked, a table without a set flag gets no builder. Returning true
    // still lets its row count and the positions of watched lists be followed.
    if (!m_info.track_all) {
        auto& needed = m_info.table_modifications_needed;
        if (group_level_ndx >= needed.size() || !needed[group_level_ndx])
            return true;
        auto& moves_needed = m_info.table_moves_needed;
        moves = group_level_ndx < moves_needed.size() && moves_needed[group_level_ndx];
    }
    m_need_move_info = moves;
    auto& tables = m_info.tables;
    // Grows at least twofold, so that a log touching tables in rising order does not resize at
    // each one. With 4 builders, selecting table 5 makes room for max(8, 6) = 8. The pointer is
    // taken after the resize, which may move the builders.
    if (tables.size() <= group_level_ndx)
        tables.resize(std::max(tables.size() * 2, group_level_ndx + 1));
    m_active_table = &tables[group_level_ndx];
    if (levels == 1) {
        size_t col = path[0], row = path[1];
        // A change within a subtable counts as a modification of the cell that holds it. The row
        // builder is then let go, as the rows that follow are the subtable's own; they are
        // recorded if that list is watched.
        m_active_table->modify(row, col);
        m_active_table = nullptr;
        if (auto list = find_list(row, col)) {
            m_active_table = list;
            m_need_move_info = true;
        }
    }
    return true;
}

// Selecting a list already marks its column in the row, before any edit arrives.
// find_changed_lists takes the mark back for a watched list that turns out unchanged.
bool TransactLogObserver::select_link_list(size_t col, size_t row, size_t target_group_level_ndx)
{
    if (!table_exists(target_group_level_ndx, false) || !mark(row, col))
        return false;
    m_active_list = find_list(row, col);
    return true;
}

bool TransactLogObserver::insert_empty_rows(size_t row_ndx, size_t num_rows, size_t prior_num_rows, bool)
{
    if (size_t* count = row_count()) {
        // The last test keeps the sum from overflowing and also below npos, which in m_row_count
        // means not read yet.
        if (prior_num_rows != *count || row_ndx > prior_num_rows || num_rows > npos - 1 - prior_num_rows)
            return false;
        *count += num_rows;
    }
    // No row was added (an empty batch is still logged): nothing to report.
    if (num_rows == 0)
        return true;
    if (m_active_table)
        m_active_table->insert(row_ndx, num_rows, m_need_move_info);
    if (!m_is_top_level_table)
        return true;
    // Lists in rows at or behind the insertion move with their rows: two rows inserted at 3 take a
    // list from row 5 to row 7.
    for (auto& list : m_info.lists) {
        if (list.table_ndx == m_current_table && list.row_ndx >= row_ndx)
            list.row_ndx += num_rows;
    }
    return true;
}

// An ordered erase closes the gap by moving the later rows down; an unordered one puts the table's
// last row into the gap, which works for a single row at a time.
bool TransactLogObserver::erase_rows(size_t row_ndx, size_t num_rows, size_t prior_num_rows, bool unordered)
{
    if (size_t* count = row_count()) {
        // num_rows is compared with the prior count before it is subtracted from it; the other way
        // round, the unsigned difference could wrap and let a bad index through.
        if (prior_num_rows != *count || num_rows > prior_num_rows || row_ndx > prior_num_rows - num_rows ||
            (unordered && num_rows > 1))
            return false;
        *count -= num_rows;
    }
    if (num_rows == 0)
        return true;
    auto& lists = m_info.lists;
    if (unordered) {
        // Erasing row 3 of 10 this way moves row 9 to index 3. The lists of the erased row must go
        // first: renaming the last row's lists to 3 before that would drop them as well.
        size_t last = prior_num_rows - 1;
        if (m_active_table)
            m_active_table->move_over(row_ndx, last, m_need_move_info);
        if (!m_is_top_level_table)
            return true;
        // The lists keep their order: of the entries that name one list,
        // the last is the one fed, and the others take its changes when the
        // advance ends. An entry moved before them would leave them short.
        lists.erase(std::remove_if(lists.begin(), lists.end(),
                                   [&](const ListChangeInfo& list) {
                                       return list.table_ndx == m_current_table && list.row_ndx == row_ndx;
                                   }),
                    lists.end());
        for (auto& list : lists) {
            if (list.table_ndx == m_current_table && list.row_ndx == last)
                list.row_ndx = row_ndx;
        }
        return true;
    }

    // Every erased row goes; lists behind them move down with their rows.
    if (m_active_table) {
        // The same index each time, since the next row slides into it: erasing three rows at 4
        // removes the former rows 4, 5 and 6.
        for (size_t i = 0; i < num_rows; ++i)
            m_active_table->erase(row_ndx);
    }
    if (!m_is_top_level_table)
        return true;
    lists.erase(std::remove_if(lists.begin(), lists.end(),
                               [&](const ListChangeInfo& list) {
                                   return list.table_ndx == m_current_table && list.row_ndx >= row_ndx &&
                                          list.row_ndx < row_ndx + num_rows;
                               }),
                lists.end());
    for (auto& list : lists) {
        if (list.table_ndx == m_current_table && list.row_ndx >= row_ndx + num_rows)
            list.row_ndx -= num_rows;
    }
    return true;
}

bool TransactLogObserver::swap_rows(size_t row_ndx_1, size_t row_ndx_2)
{
    // Writers name the lower row first.
    if (row_ndx_1 >= row_ndx_2 || !row_exists(row_ndx_2))
        return false;
    if (!m_is_top_level_table) {
        // In a subtable a swap is recorded as two moves. Swapping 2 and 5: the first move takes
        // row 2 to 5 and leaves the old row 5 at 4, the second takes it from 4 to 2. For
        // neighbours the first move already does it all.
        if (m_active_table) {
            m_active_table->move(row_ndx_1, row_ndx_2);
            if (row_ndx_1 + 1 != row_ndx_2)
                m_active_table->move(row_ndx_2 - 1, row_ndx_1);
        }
        return true;
    }
    if (m_active_table)
        m_active_table->swap(row_ndx_1, row_ndx_2, m_need_move_info);
    for (auto& list : m_info.lists) {
        if (list.table_ndx != m_current_table)
            continue;
        // The else matters: two separate tests would turn an entry just changed to row_ndx_2
        // straight back.
        if (list.row_ndx == row_ndx_1)
            list.row_ndx = row_ndx_2;
        else if (list.row_ndx == row_ndx_2)
            list.row_ndx = row_ndx_1;
    }
    return true;
}

namespace {

// A row of a group-level table moved, shifting the rows between by one: an
// ordered erase and insertion whose row keeps its old position, so that a
// row that existed before the log is reported as moved and every modification
// of it follows it.
void move_table_row(CollectionChangeBuilder& table, size_t from, size_t to, bool track_moves)
{
    // Remembers which index sets hold the row, because erasing it takes it out of them; they get
    // it back at the new index at the end.
    std::vector<IndexSet*> modified_in;
    auto note = [&](IndexSet& set) {
        if (set.contains(from))
            modified_in.push_back(&set);
    };
    note(table.modifications);
    if (table.track_columns) {
        for (auto& column : table.columns)
            note(column);
    }
    // Where the row was before the log, worked out before erase and insert change the sets. A row
    // moved earlier keeps its first position, and one inserted by this log stays at npos, so it
    // counts as new. With an insertion at 0 and deletions at 1 and 2, row 4 unshifts to 3 and
    // shifts to 5.
    size_t old = npos;
    if (track_moves) {
        auto mapped = table.move_mapping.find(from);
        if (mapped != table.move_mapping.end())
            old = mapped->second;
        else if (!table.insertions.contains(from))
            old = table.deletions.shift(table.insertions.unshift(from));
    }
    table.erase(from);
    table.insert(to, 1, track_moves);
    if (old != npos)
        table.move_mapping[to] = old;
    for (IndexSet* set : modified_in)
        set->add(to);
}

} // namespace

bool TransactLogObserver::move_row(size_t from_ndx, size_t to_ndx)
{
    if (!row_exists(from_ndx) || !row_exists(to_ndx))
        return false;
    if (from_ndx == to_ndx)
        return true;
    if (!m_active_table)
        return true;
    if (m_is_top_level_table)
        move_table_row(*m_active_table, from_ndx, to_ndx, m_need_move_info);
    else
        m_active_table->move(from_ndx, to_ndx);
    return true;
}

// Watched lists of the old row follow to the new one, so that later changes there reach their
// builders. The number of rows stays the same.
bool TransactLogObserver::merge_rows(size_t row_ndx, size_t new_row_ndx)
{
    if (!row_exists(row_ndx) || !row_exists(new_row_ndx))
        return false;
    // A reversed merge names each row merged onto itself: nothing moved.
    if (row_ndx == new_row_ndx)
        return true;
    if (m_active_table)
        m_active_table->change_row_index(row_ndx, new_row_ndx, m_need_move_info);
    if (!m_is_top_level_table)
        return true;
    for (auto& list : m_info.lists) {
        if (list.table_ndx == m_current_table && list.row_ndx == row_ndx)
            list.row_ndx = new_row_ndx;
    }
    return true;
}

bool TransactLogObserver::clear_table(size_t)
{
    if (size_t* count = row_count())
        *count = 0;
    // npos stands for a size not known here, so the recorded deletions can reach past the real
    // end. find_changed_lists cuts them to the size the list had at the start.
    if (m_active_table)
        m_active_table->clear(npos);
    if (!m_is_top_level_table)
        return true;
    auto& lists = m_info.lists;
    lists.erase(std::remove_if(lists.begin(), lists.end(),
                               [&](const ListChangeInfo& list) {
                                   return list.table_ndx == m_current_table;
                               }),
                lists.end());
    return true;
}

bool TransactLogObserver::insert_table(size_t table_ndx, size_t, StringData)
{
    if (!table_exists(table_ndx, true))
        return false;
    if (m_group) {
        // The new table has no counterpart in the group. Its counts are entered as 0 rather than
        // npos, so that the group is not asked about it.
        m_table_origin.insert(m_table_origin.begin() + table_ndx, npos);
        m_column_count.insert(m_column_count.begin() + table_ndx, 0);
        m_row_count.insert(m_row_count.begin() + table_ndx, 0);
    }
    m_info.schema_changed = true;
    for (auto& list : m_info.lists) {
        if (list.table_ndx >= table_ndx)
            ++list.table_ndx;
    }
    auto& indices = m_info.table_indices;
    // table_indices gives, for each table index before the move, the index now. It starts as the
    // identity at the first insertion and must be filled before table_modifications_needed grows
    // below, or it would have one entry too many. With 3 entries, inserting at 1 gives [0, 2, 3].
    if (indices.empty() && !m_info.table_modifications_needed.empty()) {
        indices.resize(m_info.table_modifications_needed.size());
        for (size_t i = 0; i < indices.size(); ++i)
            indices[i] = i;
    }
    for (auto& ndx : indices) {
        if (ndx >= table_ndx)
            ++ndx;
    }
    if (table_ndx < m_info.tables.size())
        m_info.tables.insert(m_info.tables.begin() + table_ndx, CollectionChangeBuilder());
    // The new table is entered as not needed. Beyond the end of a flag vector no entry has to be
    // made, as select_table reads a missing flag as false.
    if (table_ndx < m_info.table_moves_needed.size())
        m_info.table_moves_needed.insert(m_info.table_moves_needed.begin() + table_ndx, false);
    if (table_ndx < m_info.table_modifications_needed.size())
        m_info.table_modifications_needed.insert(m_info.table_modifications_needed.begin() + table_ndx, false);
    // Inserting into the vector moves the builders, so pointers into it must not be used again
    // before the next selection.
    m_active_table = m_active_list = m_active_descriptor = nullptr;
    return true;
}

bool TransactLogObserver::insert_column(size_t col)
{
    // Set for a subtable's column too, before the function returns early for those.
    m_info.schema_changed = true;
    // A subtable's columns are not followed.
    if (!m_top_descriptor || !m_is_top_level_table)
        return true;
    if (!column_exists(col, true))
        return false;
    if (m_group)
        ++column_count();
    if (m_active_descriptor)
        m_active_descriptor->insert_column(col);
    for (auto& list : m_info.lists) {
        if (list.table_ndx == m_current_table && list.col_ndx >= col)
            ++list.col_ndx;
    }
    auto& all = m_info.column_indices;
    if (all.size() <= m_current_table)
        all.resize(m_current_table + 1);
    auto& v = all[m_current_table];
    size_t s = v.size();
    // The map is built just as far as needed. A first insertion at column 1 fills [0, 1] and then
    // becomes [0, npos, 1]. Resizing to at least col + 1 keeps an original column behind the new
    // one, so that v.back() stays a real index, which column_before_advance counts on from.
    if (col >= s) {
        size_t next = s == 0 ? 0 : v.back() + 1;
        v.resize(std::max(2 * s, col + 1));
        for (size_t i = s; i < v.size(); ++i)
            v[i] = next++;
    }
    v.insert(v.begin() + col, npos);
    return true;
}

// Outside a rollback every removal is refused. A rollback removes exactly
// what its write added, which the record follows back.
bool TransactLogObserver::erase_table(size_t table_ndx, size_t)
{
    if (!m_reversing)
        throw UnsupportedSchemaChange();
    if (!table_exists(table_ndx, false))
        return false;
    if (m_group) {
        m_table_origin.erase(m_table_origin.begin() + table_ndx);
        m_column_count.erase(m_column_count.begin() + table_ndx);
        m_row_count.erase(m_row_count.begin() + table_ndx);
    }
    m_info.schema_changed = true;
    auto& lists = m_info.lists;
    // The table's lists go before the later indices move down; the other way round, the lists of
    // the next table would take this index and be dropped with them.
    lists.erase(std::remove_if(lists.begin(), lists.end(),
                               [&](const ListChangeInfo& list) {
                                   return list.table_ndx == table_ndx;
                               }),
                lists.end());
    for (auto& list : lists) {
        if (list.table_ndx > table_ndx)
            --list.table_ndx;
    }
    for (auto& ndx : m_info.table_indices) {
        // npos is beyond any tracked table, so find_changed_rows passes over observed rows whose
        // table is gone.
        if (ndx == table_ndx)
            ndx = npos;
        else if (ndx != npos && ndx > table_ndx)
            --ndx;
    }
    if (table_ndx < m_info.tables.size())
        m_info.tables.erase(m_info.tables.begin() + table_ndx);
    if (table_ndx < m_info.table_moves_needed.size())
        m_info.table_moves_needed.erase(m_info.table_moves_needed.begin() + table_ndx);
    if (table_ndx < m_info.table_modifications_needed.size())
        m_info.table_modifications_needed.erase(m_info.table_modifications_needed.begin() + table_ndx);
    // Erasing from the vector moves the builders behind the table, so the pointers are given up as
    // in insert_table.
    m_active_table = m_active_list = m_active_descriptor = nullptr;
    return true;
}

bool TransactLogObserver::erase_column(size_t col)
{
    if (!m_reversing)
        throw UnsupportedSchemaChange();
    m_info.schema_changed = true;
    if (!m_top_descriptor || !m_is_top_level_table)
        return true;
    if (!column_exists(col, false))
        return false;
    if (m_group)
        --column_count();
    if (m_active_descriptor && col < m_active_descriptor->columns.size())
        m_active_descriptor->columns.erase(m_active_descriptor->columns.begin() + col);
    auto& lists = m_info.lists;
    // As with tables: drop the lists of this column first, then renumber those behind it.
    lists.erase(std::remove_if(lists.begin(), lists.end(),
                               [&](const ListChangeInfo& list) {
                                   return list.table_ndx == m_current_table && list.col_ndx == col;
                               }),
                lists.end());
    for (auto& list : lists) {
        if (list.table_ndx == m_current_table && list.col_ndx > col)
            --list.col_ndx;
    }
    if (m_current_table < m_info.column_indices.size()) {
        auto& v = m_info.column_indices[m_current_table];
        if (col < v.size())
            v.erase(v.begin() + col);
    }
    return true;
}

// Refused in a rollback as well, unlike the removals. The exception then reaches cancel, which can
// finish the rollback without an observer.
bool TransactLogObserver::rename_table(size_t, StringData)
{
    throw UnsupportedSchemaChange();
}

bool TransactLogObserver::rename_column(size_t, StringData)
{
    throw UnsupportedSchemaChange();
}

// Finishes the builders once the whole log is read. BindingObserver calls this before it reads
// moves and deletions from them.
void TransactLogObserver::parse_complete()
{
    for (auto& table : m_info.tables)
        table.parse_complete();
    for (auto& list : m_info.lists)
        list.changes->clean_up_stale_moves();
}

// --- The binding context's observer ---

BindingObserver::BindingObserver(std::vector<BindingContext::ObserverState>& observed, BindingContext* context,
                                 NotifierPackage& notifiers, SharedGroup& sg)
    : TransactLogObserver(m_own_info, &SharedGroupFriend::get_group(sg))
    , m_context(context)
    , m_observed(observed)
    , m_notifiers(notifiers)
    , m_sg(sg)
{
    // Kept so that the destructor can tell the binding whether the session really changed version.
    m_version_before = sg.get_version_of_current_transaction().version;
    // With no observed rows no table is tracked, so will_change is not called; the observer then
    // serves to refuse schema changes and to prepare the notifiers.
    if (observed.empty())
        return;

    std::vector<size_t> tables;
    for (auto& row : observed)
        tables.push_back(row.table_ndx);
    std::sort(tables.begin(), tables.end());
    tables.erase(std::unique(tables.begin(), tables.end()), tables.end());

    Group& group = SharedGroupFriend::get_group(sg);
    for (auto& row : observed) {
        if (row.table_ndx >= group.size())
            continue;
        TableRef table = group.get_table(row.table_ndx);
        for (size_t col = 0, n = table->get_column_count(); col < n; ++col) {
            DataType type = table->get_column_type(col);
            // A list of values gets its present size noted, since clearing it does not log one. A
            // link list gets npos, which no recorded deletion can exceed, so its deletions are
            // used as they are.
            if (type == type_Table)
                m_lists.push_back({&row, {}, col, table->get_subtable_size(col, row.row_ndx)});
            else if (type == type_LinkList)
                m_lists.push_back({&row, {}, col, npos});
        }
    }

    // The table indices are sorted, so the last one is the highest and sets the size of the flag
    // vectors.
    size_t size = tables.back() + 1;
    if (m_own_info.table_modifications_needed.size() < size)
        m_own_info.table_modifications_needed.resize(size);
    if (m_own_info.table_moves_needed.size() < size)
        m_own_info.table_moves_needed.resize(size);
    for (size_t t : tables) {
        m_own_info.table_modifications_needed[t] = true;
        m_own_info.table_moves_needed[t] = true;
    }
    // Done after m_lists is complete: adding to it may move its elements, and with them the
    // builders these entries point to.
    for (auto& list : m_lists)
        m_own_info.lists.push_back({list.observer->table_ndx, list.observer->row_ndx, list.col, &list.builder});
}

// Reports did_change when the observer goes out of scope, after the move. This also happens while
// an exception from the move passes through, when a second one leaving here would end the process.
// The session must outlive the observer.
BindingObserver::~BindingObserver()
{
    if (!m_context)
        return;
    bool version_changed = m_sg.get_version_of_current_transaction().version != m_version_before;
    try {
        m_context->did_change(m_observed, m_invalidated, version_changed);
    }
    catch (...) {
        // The move is over; the binding's failure here has nowhere to go.
    }
}

void BindingObserver::report_unchanged() noexcept
{
    m_invalidated.clear();
    for (auto& row : m_observed)
        row.changes.clear();
}

void BindingObserver::parse_complete()
{
    TransactLogObserver::parse_complete();
    // `tables` stays empty if the log touched no observed table, and will_change is then skipped.
    if (m_context && !m_own_info.tables.empty()) {
        find_changed_rows();
        find_changed_lists();
        m_context->will_change(m_observed, m_invalidated);
    }
    // The notifiers are made ready for the newest version known at this point, and their before
    // callbacks run while the log has been read but the move is not yet finished.
    m_notifiers.prepare_and_wait(m_sg.latest_snapshot_version());
    m_notifiers.call_before();
}

void BindingObserver::find_changed_rows()
{
    auto& info = m_own_info;
    for (auto& row : m_observed) {
        size_t t = row.table_ndx;
        // Observed rows carry the table index from before the move, while the builders are stored
        // under the index after it.
        if (t < info.table_indices.size())
            t = info.table_indices[t];
        if (t >= info.tables.size())
            continue;
        auto& changes = info.tables[t];
        size_t current;
        // The binary search needs moves ordered by their `from`. It comes before the deletion test
        // because a moved row also counts as deleted at its old position and would otherwise be
        // reported as gone.
        auto move = std::lower_bound(changes.moves.begin(), changes.moves.end(), row.row_ndx,
                                     [](const CollectionChangeSet::Move& m, size_t from) {
                                         return m.from < from;
                                     });
        if (move != changes.moves.end() && move->from == row.row_ndx) {
            current = move->to;
        }
        else {
            if (changes.deletions.contains(row.row_ndx)) {
                m_invalidated.push_back(row.info);
                continue;
            }
            // Carries the old row index over to the new one: with a deletion at 1 and insertions
            // at 0 and 1, row 5 first becomes 4 and then 6. Modifications are recorded under the
            // new index.
            current = changes.insertions.shift(changes.deletions.unshift(row.row_ndx));
        }
        if (!changes.modifications.contains(current))
            continue;
        row.changes.resize(changes.columns.size());
        for (size_t i = 0; i < changes.columns.size(); ++i) {
            auto& column = row.changes[i];
            // npos here means that the column did not exist before, so it is not reported as set
            // even if the log wrote to it.
            column.initial_column_index = column_before_advance(info, t, i);
            if (column.initial_column_index != npos && changes.columns[i].contains(current))
                column.kind = BindingContext::ColumnInfo::Kind::Set;
        }
    }
}

// Reduces each watched list's changes to one kind plus indices for the binding. It runs after
// find_changed_rows, which sizes the per-column entries filled in here.
void BindingObserver::find_changed_lists()
{
    using Kind = BindingContext::ColumnInfo::Kind;
    for (auto& list : m_lists) {
        auto& builder = list.builder;
        auto& changes = list.observer->changes;
        if (builder.empty()) {
            // The list's mere selection marked its column.
            if (list.col < changes.size())
                changes[list.col].kind = Kind::None;
            continue;
        }
        // The row got no column entries, for instance because it was deleted, so there is nowhere
        // to report the list.
        if (changes.empty())
            continue;
        TESSEL_ASSERT(list.col < changes.size());
        // A new entry that was written to afterwards counts as inserted only; otherwise inserting
        // and then filling it would look like two kinds of change and end as SetAll.
        builder.modifications.remove(builder.insertions);
        auto& column = changes[list.col];
        auto& ins = builder.insertions;
        auto& del = builder.deletions;
        size_t moves = builder.moves.size();
        // If every insertion and deletion is half of a move, the list kept its length, so the
        // result is given as positions that now hold something else.
        if (moves && ins.count() == moves && del.count() == moves) {
            column.kind = Kind::Set;
            column.indices = builder.modifications;
            column.indices.add(del);
            size_t start = std::min(ins.begin()->first, del.begin()->first);
            size_t end = std::max(std::prev(ins.end())->second, std::prev(del.end())->second);
            // `shift` tells how far old and new positions are apart at i; where it is not 0, the
            // position holds another entry. Moving entry 1 to 3 deletes 1 and inserts 3: shift is
            // -1 for 1, 2 and 3, and all three are added. For a move from 3 to 1, shift is back at
            // 0 on reaching 3, which is covered because the deletions were added beforehand.
            ptrdiff_t shift = 0;
            for (size_t i = start; i < end; ++i) {
                if (del.contains(i))
                    --shift;
                else if (ins.contains(size_t(ptrdiff_t(i) + shift)))
                    ++shift;
                if (shift != 0)
                    column.indices.add(i);
            }
        }
        else if (int(!ins.empty()) + int(!builder.modifications.empty()) + int(!del.empty()) >= 2) {
            // One kind cannot describe a mixture of insertions, modifications and deletions, so
            // the binding is told that the whole list changed, without indices.
            column.kind = Kind::SetAll;
        }
        else if (!ins.empty()) {
            column.kind = Kind::Insert;
            column.indices = ins;
        }
        else if (!builder.modifications.empty()) {
            column.kind = Kind::Set;
            column.indices = builder.modifications;
        }
        else {
            // The builder was not empty and the branches above ruled out insertions and
            // modifications, so deletions must be left.
            TESSEL_ASSERT(!del.empty());
            column.kind = Kind::Remove;
            if (std::prev(del.end())->second > list.initial_size) {
                // A cleared list of values does not know its old size.
                column.indices.set(list.initial_size);
            }
            else {
                column.indices = del;
            }
        }
    }
}

namespace {

// Sequence A: nobody observes rows, and the package knows its version or has
// no notifiers. `move` moves the session through a validator.
template <class Move>
void move_and_deliver(std::unique_ptr<SharedGroup>& sg, BindingContext* context, NotifierPackage& notifiers,
                      Move&& move)
{
    uint64_t old_version = sg->get_version_of_current_transaction().version;
    notifiers.call_before();
    move();
    uint64_t new_version = sg->get_version_of_current_transaction().version;
    if (context) {
        // Without observed rows there is nothing to list; the binding hears just that the version
        // changed. The callback may close the handle, which resets `sg`, so it is checked again
        // before each further use.
        if (new_version != old_version)
            context->did_change({}, {}, true);
        if (!sg)
            return;
        context->will_send_notifications();
    }
    if (!sg)
        return;
    // A callback may also have moved the session on. The package was prepared for the version
    // reached by this move, so it is delivered only if the session is still there.
    if (sg->get_version_of_current_transaction().version == new_version)
        notifiers.deliver(*sg);
    notifiers.call_after();
    if (context && sg)
        context->did_send_notifications();
}

// Sequence B: a binding observer learns the newest version before the move
// and tells the binding which observed rows changed.
template <class Move>
void move_with_observer(std::unique_ptr<SharedGroup>& sg, BindingContext* context, NotifierPackage& notifiers,
                        std::vector<BindingContext::ObserverState>& observed, Move&& move)
{
    {
        // The inner scope ends the observer before the notifiers deliver, so that the binding gets
        // did_change first. That callback may close the handle.
        BindingObserver observer(observed, context, notifiers, *sg);
        move(observer);
    }
    if (!sg)
        return;
    // Asked again for the version the session actually reached; the request in parse_complete was
    // made before the move ended.
    notifiers.prepare_and_wait(sg->get_version_of_current_transaction().version);
    notifiers.deliver(*sg);
    notifiers.call_after();
    if (context)
        context->did_send_notifications();
}

template <class MoveWith>
void move_through(std::unique_ptr<SharedGroup>& sg, BindingContext* context, NotifierPackage& notifiers,
                  MoveWith&& move_with)
{
    std::vector<BindingContext::ObserverState> observed;
    if (context)
        observed = context->get_observed_rows();
    // The observer is needed for observed rows, and also when notifiers exist whose package has no
    // version yet: it is what has them prepared in the middle of the move.
    if (!observed.empty() || (notifiers.has_notifiers() && !notifiers.version())) {
        // On this path the binding is told before the move; move_and_deliver tells it afterwards.
        if (context)
            context->will_send_notifications();
        move_with_observer(sg, context, notifiers, observed, [&](BindingObserver& observer) {
            move_with(&observer);
        });
        return;
    }
    move_and_deliver(sg, context, notifiers, [&] {
        TransactLogValidator validator;
        move_with(&validator);
    });
}

} // namespace

namespace transaction {

void advance(SharedGroup& sg, VersionID target)
{
    TransactLogValidator validator;
    sg.advance_read_transaction(&validator, target);
}

void advance_read_tracking(SharedGroup& sg, TransactionChangeInfo& info, VersionID target)
{
    // With nothing to track, the session moves without an observer, so a removal in the log does
    // not throw on this path.
    if (!info.track_all && info.table_modifications_needed.empty() && info.lists.empty()) {
        sg.advance_read_transaction(target);
        return;
    }
    TransactLogObserver observer(info, &SharedGroupFriend::get_group(sg));
    sg.advance_read_transaction(&observer, target);
}

void advance_with_notifiers(std::unique_ptr<SharedGroup>& sg, BindingContext* context, NotifierPackage& notifiers)
{
    // If the notifiers are already prepared for a version, the session goes exactly there, so that
    // their results match what it then reads.
    VersionID target = notifiers.version() ? *notifiers.version() : VersionID();
    move_through(sg, context, notifiers, [&](auto* observer) {
        sg->advance_read_transaction(observer, target);
    });
}

// Starting a write first brings the session to the newest version, so changes made by others since
// its last read are checked and reported just as in an advance.
void begin(std::unique_ptr<SharedGroup>& sg, BindingContext* context, NotifierPackage& notifiers)
{
    move_through(sg, context, notifiers, [&](auto* observer) {
        sg->promote_read_to_write(observer);
    });
}

// Nothing parses the log here: neither binding nor notifiers hear of the move, and incompatible
// schema changes are not refused.
void begin_without_notifications(SharedGroup& sg)
{
    sg.promote_read_to_write();
}

void commit(SharedGroup& sg)
{
    sg.commit_keep_reading();
}

// Rolls the write back. If the binding observes rows, the reversed log runs through an observer,
// so that it learns how those rows change back.
void cancel(SharedGroup& sg, BindingContext* context)
{
    std::vector<BindingContext::ObserverState> observed;
    if (context)
        observed = context->get_observed_rows();
    if (observed.empty()) {
        sg.rollback_and_continue_as_read();
        return;
    }
    // An empty package, since the observer needs one to refer to. Declared before the observer and
    // therefore destroyed after it.
    NotifierPackage no_notifiers;
    BindingObserver observer(observed, context, no_notifiers, sg);
    // Undoing an added table or column arrives as a removal, which the observer accepts only in
    // this mode.
    observer.set_reversing(true);
    try {
        sg.rollback_and_continue_as_read(&observer);
    }
    catch (...) {
        // Once the session has left the writing stage, the rollback itself is done and must not be
        // repeated, so the exception is passed on.
        if (sg.get_transact_stage() != SharedGroup::transact_Writing)
            throw;
        // The write must end whatever the observer met; the binding then
        // hears of no change rather than of a half-read one.
        observer.report_unchanged();
        sg.rollback_and_continue_as_read();
    }
}

} // namespace transaction
} // namespace tessel::_impl
