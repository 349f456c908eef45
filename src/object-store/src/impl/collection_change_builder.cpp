#include <impl/collection_change_builder.hpp>

#include <tessel/util/assert.hpp>

#include <algorithm>
#include <iterator>

namespace tessel::_impl {

namespace {

// True when the set holds every position from some point on: its size is
// then no number of rows.
bool is_open(const IndexSet& set) noexcept
{
    return !set.empty() && std::prev(set.end())->second == npos;
}

// Re-keys the entries at or above index by delta (+count or -1) in two steps,
// so that a moved key never meets one that is still to move.
void move_keys(std::unordered_map<size_t, size_t>& map, size_t index, size_t count, bool up)
{
    std::vector<std::pair<size_t, size_t>> moved;
    for (auto it = map.begin(); it != map.end();) {
        if (it->first >= index) {
            moved.emplace_back(it->first, it->second);
            it = map.erase(it);
        }
        else {
            ++it;
        }
    }
    for (auto& [key, old] : moved)
        map[up ? key + count : key - count] = old;
}

// Moves a move-mapping entry to another current position.
void rekey(std::unordered_map<size_t, size_t>& map, std::unordered_map<size_t, size_t>::iterator entry, size_t key)
{
    size_t old = entry->second;
    map.erase(entry);
    map[key] = old;
}

// What a moved-from builder is left as: empty, as a new one.
void leave_empty(CollectionChangeBuilder& builder) noexcept
{
    builder.deletions.clear();
    builder.insertions.clear();
    builder.modifications.clear();
    builder.modifications_new.clear();
    builder.moves.clear();
    builder.columns.clear();
    builder.move_mapping.clear();
    builder.track_columns = true;
}

} // namespace

CollectionChangeBuilder::CollectionChangeBuilder(IndexSet deletions, IndexSet insertions, IndexSet modifications,
                                                 std::vector<Move> moves)
    : CollectionChangeSet{std::move(deletions), std::move(insertions), std::move(modifications), {},
                          std::move(moves), {}}
{
    for (auto& move : this->moves) {
        this->deletions.add(move.from);
        this->insertions.add(move.to);
    }
}

CollectionChangeBuilder::CollectionChangeBuilder(CollectionChangeBuilder&& other) noexcept
    : CollectionChangeSet(std::move(other))
    , move_mapping(std::move(other.move_mapping))
    , track_columns(other.track_columns)
{
    leave_empty(other);
}

CollectionChangeBuilder& CollectionChangeBuilder::operator=(CollectionChangeBuilder&& other) noexcept
{
    if (this != &other) {
        static_cast<CollectionChangeSet&>(*this) = std::move(other);
        move_mapping = std::move(other.move_mapping);
        track_columns = other.track_columns;
        leave_empty(other);
    }
    return *this;
}

template <class F>
void CollectionChangeBuilder::for_each_modification_set(F&& f)
{
    f(modifications);
    if (track_columns) {
        for (auto& column : columns)
            f(column);
    }
}

// The old position of the row at current position `current`, which must be
// neither inserted nor already deleted; it joins the deletions.
size_t CollectionChangeBuilder::add_old_position(size_t current)
{
    return deletions.add_shifted(insertions.unshift(current));
}

void CollectionChangeBuilder::insert(size_t index, size_t count, bool track_moves)
{
    TESSEL_ASSERT(count != 0);
    for_each_modification_set([&](IndexSet& set) {
        set.shift_for_insert_at(index, count);
    });
    if (!track_moves)
        return;
    insertions.insert_at(index, count);
    for (auto& move : moves) {
        if (move.to >= index)
            move.to += count;
    }
    if (!move_mapping.empty())
        move_keys(move_mapping, index, count, true);
}

void CollectionChangeBuilder::erase(size_t index)
{
    for_each_modification_set([&](IndexSet& set) {
        set.erase_at(index);
    });
    size_t unshifted = insertions.erase_and_unshift(index);
    if (unshifted != npos)
        deletions.add_shifted(unshifted);

    auto out = moves.begin();
    for (auto& move : moves) {
        if (move.to == index)
            continue;
        if (move.to > index)
            --move.to;
        *out++ = move;
    }
    moves.erase(out, moves.end());

    // An entry names a current position: the erased row's goes, the ones
    // above it follow their rows down.
    if (!move_mapping.empty()) {
        move_mapping.erase(index);
        move_keys(move_mapping, index + 1, 1, false);
    }
}

void CollectionChangeBuilder::clear(size_t old_size)
{
    // The size before every change fed so far. Deletions that hold every
    // position from some point on leave it unknown.
    if (old_size != npos)
        old_size = is_open(deletions) ? npos : old_size + deletions.count() - insertions.count();
    modifications.clear();
    insertions.clear();
    moves.clear();
    move_mapping.clear();
    columns.clear();
    deletions.set(old_size);
}

void CollectionChangeBuilder::move(size_t from, size_t to)
{
    TESSEL_ASSERT(from != to);
    bool updated_existing_move = false;
    for (auto& move : moves) {
        if (move.to == from) {
            // The row was moved before in this batch: only its destination changes.
            TESSEL_ASSERT(!updated_existing_move);
            move.to = to;
            insertions.erase_at(from);
            insertions.insert_at(to, 1);
            updated_existing_move = true;
            continue;
        }
        if (to <= move.to && move.to < from)
            ++move.to;
        else if (from < move.to && move.to <= to)
            --move.to;
    }
    if (!updated_existing_move) {
        size_t unshifted = insertions.erase_and_unshift(from);
        insertions.insert_at(to, 1);
        if (unshifted != npos)
            moves.push_back({deletions.add_shifted(unshifted), to});
    }
    for_each_modification_set([&](IndexSet& set) {
        bool was = set.contains(from);
        set.erase_at(from);
        if (was)
            set.insert_at(to, 1);
        else
            set.shift_for_insert_at(to, 1);
    });
}

void CollectionChangeBuilder::move_over(size_t row_ndx, size_t last_row, bool track_moves)
{
    using std::prev;
    TESSEL_ASSERT(row_ndx <= last_row);
    TESSEL_ASSERT(insertions.empty() || prev(insertions.end())->second - 1 <= last_row);
    TESSEL_ASSERT(modifications.empty() || prev(modifications.end())->second - 1 <= last_row);

    // A list's log may hold moves besides move-overs: a move to the removed
    // row ends with it, one to the last row follows that row to row_ndx.
    if (track_moves && !moves.empty()) {
        auto out = moves.begin();
        for (auto& move : moves) {
            if (move.to == row_ndx)
                continue;
            if (move.to == last_row)
                move.to = row_ndx;
            *out++ = move;
        }
        moves.erase(out, moves.end());
    }

    if (row_ndx == last_row) {
        // The last row itself went: nothing is renumbered.
        if (track_moves) {
            size_t unshifted = insertions.erase_and_unshift(row_ndx);
            if (unshifted != npos)
                deletions.add_shifted(unshifted);
            move_mapping.erase(row_ndx);
        }
        for_each_modification_set([&](IndexSet& set) {
            set.remove(row_ndx);
        });
        return;
    }

    for_each_modification_set([&](IndexSet& set) {
        if (set.contains(last_row)) {
            set.remove(last_row);
            set.add(row_ndx);
        }
        else {
            set.remove(row_ndx);
        }
    });
    if (!track_moves)
        return;

    bool row_is_insertion = insertions.contains(row_ndx);
    bool last_is_insertion = !insertions.empty() && prev(insertions.end())->second == last_row + 1;
    if (last_is_insertion) {
        auto last = move_mapping.find(last_row);
        if (last != move_mapping.end()) {
            // The last row had been moved there earlier in this log.
            rekey(move_mapping, last, row_ndx);
        }
        else if (row_is_insertion) {
            move_mapping.erase(row_ndx);
        }
        insertions.remove(last_row);
    }
    else {
        if (row_is_insertion)
            move_mapping.erase(row_ndx);
        // Before row_ndx's own: an old position depends on the deletions before it.
        move_mapping[row_ndx] = add_old_position(last_row);
    }
    if (!row_is_insertion) {
        add_old_position(row_ndx);
        insertions.add(row_ndx);
    }
}

void CollectionChangeBuilder::swap(size_t ndx_1, size_t ndx_2, bool track_moves)
{
    TESSEL_ASSERT(ndx_1 != ndx_2);
    size_t a = std::min(ndx_1, ndx_2);
    size_t b = std::max(ndx_1, ndx_2);
    for_each_modification_set([&](IndexSet& set) {
        bool has_a = set.contains(a);
        bool has_b = set.contains(b);
        if (has_a == has_b)
            return;
        set.remove(has_a ? a : b);
        set.add(has_a ? b : a);
    });
    if (!track_moves)
        return;

    // The row from `from` is now at `to`: unless it is new, it is mapped to
    // its old position, and `from`, where the other row went, is inserted.
    auto map_swapped_row = [&](size_t from, size_t to) {
        if (!insertions.contains(from)) {
            move_mapping[to] = add_old_position(from);
            insertions.add(from);
        }
    };
    auto entry_a = move_mapping.find(a);
    auto entry_b = move_mapping.find(b);
    bool mapped_a = entry_a != move_mapping.end();
    bool mapped_b = entry_b != move_mapping.end();
    if (mapped_a && mapped_b) {
        std::swap(entry_a->second, entry_b->second);
    }
    else if (mapped_a) {
        rekey(move_mapping, entry_a, b);
        map_swapped_row(b, a);
    }
    else if (mapped_b) {
        rekey(move_mapping, entry_b, a);
        map_swapped_row(a, b);
    }
    else {
        map_swapped_row(b, a);
        map_swapped_row(a, b);
    }
}

void CollectionChangeBuilder::change_row_index(size_t old_ndx, size_t new_ndx, bool track_moves)
{
    TESSEL_ASSERT(old_ndx != new_ndx);
    for_each_modification_set([&](IndexSet& set) {
        if (set.contains(old_ndx))
            set.add(new_ndx);
    });
    if (!track_moves)
        return;
    auto entry = move_mapping.find(old_ndx);
    if (entry != move_mapping.end()) {
        rekey(move_mapping, entry, new_ndx);
    }
    else if (!insertions.contains(old_ndx)) {
        // Computed only: the row's old position is not a deletion.
        move_mapping[new_ndx] = deletions.shift(insertions.unshift(old_ndx));
    }
}

void CollectionChangeBuilder::modify(size_t index, size_t col)
{
    modifications.add(index);
    if (col == npos || !track_columns)
        return;
    if (columns.size() <= col)
        columns.resize(col + 1);
    columns[col].add(index);
}

void CollectionChangeBuilder::insert_column(size_t col)
{
    if (col < columns.size())
        columns.insert(columns.begin() + col, IndexSet{});
}

void CollectionChangeBuilder::parse_complete()
{
    moves.reserve(moves.size() + move_mapping.size());
    for (auto& [current, old] : move_mapping) {
        // Back at its old number, the row is unmoved only if as many rows
        // were deleted as inserted below it; insertions and ordered erasures
        // renumber entries, so the numbers alone do not tell.
        if (current == old && deletions.count(0, old) == insertions.count(0, current)) {
            deletions.remove(old);
            insertions.remove(current);
        }
        else {
            moves.push_back({old, current});
        }
    }
    move_mapping.clear();
    std::sort(moves.begin(), moves.end(), [](const Move& a, const Move& b) {
        return a.from < b.from;
    });
}

void CollectionChangeBuilder::clean_up_stale_moves()
{
    auto out = moves.begin();
    for (auto& move : moves) {
        if (move.from - deletions.count(0, move.from) == move.to - insertions.count(0, move.to)) {
            deletions.remove(move.from);
            insertions.remove(move.to);
            continue;
        }
        *out++ = move;
    }
    moves.erase(out, moves.end());
}

namespace {

// Grows the shorter of two column vectors to the longer's size.
void match_sizes(std::vector<IndexSet>& a, std::vector<IndexSet>& b)
{
    size_t size = std::max(a.size(), b.size());
    a.resize(size);
    b.resize(size);
}

} // namespace

void CollectionChangeBuilder::merge(CollectionChangeBuilder&& later)
{
    if (later.empty())
        return;
    if (empty()) {
        *this = std::move(later);
        return;
    }
    CollectionChangeBuilder& l = later;

    // Carries the modification marks at from (this builder's new position)
    // over to to (later's new position), ahead of the renumbering below
    // which would drop them with the row's deletion.
    auto carry_marks = [&](size_t from, size_t to) {
        if (modifications.contains(from))
            l.modifications.add(to);
        if (track_columns) {
            match_sizes(columns, l.columns);
            for (size_t i = 0; i < columns.size(); ++i) {
                if (columns[i].contains(from))
                    l.columns[i].add(to);
            }
        }
    };

    if (!l.moves.empty() || !l.deletions.empty() || !l.insertions.empty()) {
        auto out = moves.begin();
        for (auto& move : moves) {
            auto again = std::find_if(l.moves.begin(), l.moves.end(), [&](const Move& m) {
                return m.from == move.to;
            });
            if (again != l.moves.end()) {
                carry_marks(again->from, again->to);
                move.to = again->to;
                *again = l.moves.back();
                l.moves.pop_back();
            }
            else if (l.deletions.contains(move.to)) {
                continue;
            }
            else {
                move.to = l.insertions.shift(l.deletions.unshift(move.to));
            }
            *out++ = move;
        }
        moves.erase(out, moves.end());
    }

    // Rows that this builder inserted were new already: their later moves go,
    // but their marks still follow them (columns include inserted rows).
    if (!insertions.empty()) {
        l.moves.erase(std::remove_if(l.moves.begin(), l.moves.end(),
                                     [&](const Move& m) {
                                         if (!insertions.contains(m.from))
                                             return false;
                                         carry_marks(m.from, m.to);
                                         return true;
                                     }),
                      l.moves.end());
    }
    if (!modifications.empty()) {
        for (auto& move : l.moves)
            carry_marks(move.from, move.to);
    }
    if (!deletions.empty() || !insertions.empty()) {
        for (auto& move : l.moves)
            move.from = deletions.shift(insertions.unshift(move.from));
    }
    moves.insert(moves.end(), l.moves.begin(), l.moves.end());

    deletions.add_shifted_by(insertions, l.deletions);
    insertions.erase_at(l.deletions);
    insertions.insert_at(l.insertions);
    clean_up_stale_moves();

    modifications.erase_at(l.deletions);
    modifications.shift_for_insert_at(l.insertions);
    modifications.add(l.modifications);
    if (track_columns) {
        match_sizes(columns, l.columns);
        for (size_t i = 0; i < columns.size(); ++i) {
            columns[i].erase_at(l.deletions);
            columns[i].shift_for_insert_at(l.insertions);
            columns[i].add(l.columns[i]);
        }
    }
    later = CollectionChangeBuilder();
}

CollectionChangeSet CollectionChangeBuilder::finalize()
{
    IndexSet old_modifications = modifications;
    old_modifications.erase_at(insertions);
    old_modifications.shift_for_insert_at(deletions);
    // A moved row keeps its changes: a screen that moves it must reload it
    // too. Its positions are a deletion and an insertion, which the renumbering
    // above and below drops.
    IndexSet moved_modified;
    for (auto& move : moves) {
        if (modifications.contains(move.to)) {
            old_modifications.add(move.from);
            moved_modified.add(move.to);
        }
    }
    modifications.remove(insertions);
    modifications.add(moved_modified);

    CollectionChangeSet result{std::move(deletions),   std::move(insertions), std::move(old_modifications),
                               std::move(modifications), std::move(moves),    std::move(columns)};
    *this = CollectionChangeBuilder();
    return result;
}

namespace {

// One occurrence of a row in the old or the new list.
struct RowEntry {
    size_t row_index;
    size_t old_index;         // npos in a new entry without a pair
    size_t new_index;         // npos in an old entry
    size_t shifted_old_index; // old_index less the npos entries before it
};

// A paired row by its row number and a position: the old position in the
// old-order list, the index into the new-order list of paired rows in b.
struct RowInfo {
    size_t row_index;
    size_t pos;
};

// A common run: a[i, i + size) names the same rows as the new-order list
// [j, j + size); modified counts modifications over the run, npos until asked.
struct Match {
    size_t i;
    size_t j;
    size_t size;
    size_t modified;
};

// The longest common runs of the paired rows in old order (a) and in new
// order (b, sorted by row number), longest first, ties going to the run over
// fewer modifications. Keeps only two rows of run lengths.
class CommonRuns {
public:
    CommonRuns(const std::vector<RowInfo>& a, const std::vector<RowInfo>& b, const IndexSet& modifications,
               size_t& steps)
        : m_a(a)
        , m_b(b)
        , m_modifications(modifications)
        , m_steps(steps)
    {
    }

    std::vector<Match> matches;

    // Recurses into the part left of each run found and loops over the part
    // right of it.
    void find_common_runs(size_t begin1, size_t end1, size_t begin2, size_t end2)
    {
        const std::vector<RowInfo>& b = m_b;
        for (;;) {
            if (begin1 >= end1)
                return;
            Match best{begin1, begin2, 0, 0};
            m_prev.clear();
            m_steps += end1 - begin1;
            for (size_t i = begin1; i < end1; ++i) {
                m_cur.clear();
                size_t ai = m_a[i].row_index;
                auto it = std::lower_bound(b.begin(), b.end(), ai, [](const RowInfo& info, size_t row) {
                    return info.row_index < row;
                });
                TESSEL_ASSERT(it != end(b) && it->row_index == ai);
                for (; it != b.end() && it->row_index == ai; ++it) {
                    size_t j = it->pos;
                    if (j < begin2)
                        continue;
                    if (j >= end2)
                        break;
                    size_t size = 1;
                    for (auto& [pos, length] : m_prev) {
                        if (pos + 1 == j) {
                            size += length;
                            break;
                        }
                    }
                    m_cur.emplace_back(j, size);
                    if (size > best.size) {
                        best = {i - size + 1, j - size + 1, size, npos};
                    }
                    else if (size == best.size) {
                        if (best.modified == npos)
                            best.modified = m_modifications.count(best.j, best.j + best.size);
                        size_t count = m_modifications.count(j - size + 1, j + 1);
                        if (count < best.modified)
                            best = {i - size + 1, j - size + 1, size, count};
                    }
                    TESSEL_ASSERT(best.i >= begin1 && best.i + best.size <= end1);
                    TESSEL_ASSERT(best.j >= begin2 && best.j + best.size <= end2);
                }
                m_prev.swap(m_cur);
            }
            if (best.size == 0)
                return;
            if (best.i > begin1 && best.j > begin2)
                find_common_runs(begin1, best.i, begin2, best.j);
            matches.push_back(best);
            begin1 = best.i + best.size;
            begin2 = best.j + best.size;
            if (begin1 >= end1 || begin2 >= end2)
                return;
        }
    }

private:
    const std::vector<RowInfo>& m_a;
    const std::vector<RowInfo>& m_b;
    const IndexSet& m_modifications;
    size_t& m_steps;
    std::vector<std::pair<size_t, size_t>> m_prev; // (position, run length) for the row before
    std::vector<std::pair<size_t, size_t>> m_cur;
};

// Table order: a paired row is out of place only if it may have moved; one
// that is not where the other changes put it is reported as a move. The walk
// judges each row by counts alone, which two exchanges in one commit can
// fool: the rows it keeps must still appear in their old order, so any that
// do not are moved as well, candidates first.
void find_moves(CollectionChangeBuilder& ret, IndexSet& removed, const std::vector<RowEntry>& paired,
                const IndexSet& candidates, std::vector<size_t>& kept)
{
    size_t expected = 0;
    bool moved_any = false;
    kept.clear();
    auto move = [&](const RowEntry& row) {
        ret.moves.push_back({row.old_index, row.new_index});
        ret.insertions.add(row.new_index);
        removed.add(row.old_index);
        moved_any = true;
    };
    bool in_order = true;
    size_t last_kept_old = 0;
    for (size_t k = 0; k < paired.size(); ++k) {
        const RowEntry& row = paired[k];
        if (row.shifted_old_index != expected) {
            if (!candidates.contains(row.row_index)) {
                expected = row.shifted_old_index + 1;
            }
            else {
                size_t calc =
                    (row.new_index - ret.insertions.count(0, row.new_index)) + removed.count(0, row.old_index);
                if (row.shifted_old_index != calc) {
                    move(row);
                    continue;
                }
                expected = calc + 1;
            }
        }
        else {
            ++expected;
        }
        if (!kept.empty() && row.old_index < last_kept_old)
            in_order = false;
        last_kept_old = row.old_index;
        kept.push_back(k);
    }
    if (!in_order) {
        // The kept rows as a stack that stays in old order: a candidate above
        // a row that must precede it gives way, else the row itself moves.
        size_t top = 0;
        std::vector<size_t> extra;
        for (size_t k : kept) {
            const RowEntry& row = paired[k];
            while (top > 0 && paired[kept[top - 1]].old_index > row.old_index &&
                   candidates.contains(paired[kept[top - 1]].row_index)) {
                extra.push_back(kept[top - 1]);
                --top;
            }
            if (top > 0 && paired[kept[top - 1]].old_index > row.old_index)
                extra.push_back(k);
            else
                kept[top++] = k;
        }
        for (size_t k : extra)
            move(paired[k]);
    }
    if (moved_any) {
        std::sort(ret.moves.begin(), ret.moves.end(), [](const CollectionChangeSet::Move& a,
                                                         const CollectionChangeSet::Move& b) {
            return a.to < b.to;
        });
    }
}

// The longest common runs found through the runs themselves rather than by
// scanning every row of each part again. With every row once in the paired
// list, the rows of a that stand in the new order right after one another
// make up blocks, and a run inside a part is a block's share of it: a block
// wholly inside whichever part is searched keeps its length, and at most the
// four blocks that cross the part's edges are cut. The whole blocks are found
// by a search over the blocks by their order in a and in the new list, which
// hands out the best of a part in a few steps per level of a tree; the runs
// chosen, and so the change set, are those of the scan above.
class BlockRuns {
public:
    BlockRuns(const std::vector<RowInfo>& a, const std::vector<size_t>& new_pos, const IndexSet& modifications,
              size_t k, size_t& steps)
        : m_steps(steps)
    {
        const size_t n = a.size();
        m_n = n;
        m_j_of.assign(new_pos.begin(), new_pos.end());
        m_i_of.assign(n, 0);
        for (size_t i = k; i < n; ++i)
            m_i_of[m_j_of[i]] = i;
        // Modified positions below each position of the new-order list, as
        // the scan counts them.
        m_mods_below.assign(n + 1, 0);
        for (auto& [first, last] : modifications) {
            if (first >= n)
                break;
            for (size_t p = first; p < std::min(last, n); ++p)
                m_mods_below[p + 1] = 1;
        }
        for (size_t p = 0; p < n; ++p)
            m_mods_below[p + 1] += m_mods_below[p];

        m_block_of.assign(n, 0);
        for (size_t i = k; i < n; ++i) {
            if (i == k || m_j_of[i] != m_j_of[i - 1] + 1)
                m_blocks.push_back({i, m_j_of[i], 0});
            ++m_blocks.back().size;
            m_block_of[i] = m_blocks.size() - 1;
        }
        const size_t m = m_blocks.size();
        // Each block's rank in the new order, and its rank by preference:
        // longer first, then over fewer modifications, then earlier in a.
        std::vector<uint32_t> by_j(m), by_preference(m);
        for (size_t b = 0; b < m; ++b)
            by_j[b] = by_preference[b] = uint32_t(b);
        std::sort(by_j.begin(), by_j.end(), [&](uint32_t x, uint32_t y) {
            return m_blocks[x].j < m_blocks[y].j;
        });
        m_j_rank.assign(m, 0);
        for (size_t r = 0; r < m; ++r)
            m_j_rank[by_j[r]] = uint32_t(r);
        std::sort(by_preference.begin(), by_preference.end(), [&](uint32_t x, uint32_t y) {
            return better(whole(x), whole(y));
        });
        m_by_preference = by_preference;
        std::vector<uint32_t> preference(m);
        for (size_t r = 0; r < m; ++r)
            preference[by_preference[r]] = uint32_t(r);
        m_steps += n + m;
        build(preference);
    }

    std::vector<Match> matches;

    // The runs of the scan over a[k, n) and the new-order list [k, n), in
    // ascending order. The left parts wait on a stack of their own.
    void find_common_runs(size_t k)
    {
        struct Part {
            size_t begin1, end1, begin2, end2;
            bool emit; // a match waiting for its left part
            Match match;
        };
        std::vector<Part> todo{{k, m_n, k, m_n, false, {}}};
        while (!todo.empty()) {
            Part part = todo.back();
            todo.pop_back();
            if (part.emit) {
                matches.push_back(part.match);
                continue;
            }
            Match best = find_best(part.begin1, part.end1, part.begin2, part.end2);
            if (best.size == 0)
                continue;
            size_t right1 = best.i + best.size, right2 = best.j + best.size;
            if (right1 < part.end1 && right2 < part.end2)
                todo.push_back({right1, part.end1, right2, part.end2, false, {}});
            todo.push_back({0, 0, 0, 0, true, best});
            if (best.i > part.begin1 && best.j > part.begin2)
                todo.push_back({part.begin1, best.i, part.begin2, best.j, false, {}});
        }
    }

private:
    struct Block {
        size_t i, j, size;
    };

    size_t& m_steps;
    size_t m_n = 0;
    std::vector<size_t> m_j_of;       // position in a -> position in the new-order list
    std::vector<size_t> m_i_of;       // and back
    std::vector<size_t> m_mods_below; // modified positions below each new-order position
    std::vector<size_t> m_block_of;   // position in a -> its block
    std::vector<Block> m_blocks;      // in the order of a
    std::vector<uint32_t> m_j_rank;   // block -> rank in the new order
    std::vector<uint32_t> m_by_preference;
    // A tree over the blocks in the order of a: level l holds runs of 2^l
    // blocks, each sorted by new-order rank with the best preference over
    // any stretch of them found in a tree of minimums.
    std::vector<std::vector<uint32_t>> m_rank_at;  // per level: new-order ranks, sorted per run
    std::vector<std::vector<uint32_t>> m_min_tree; // per level: 2 entries per block

    Match whole(size_t b) const
    {
        const Block& block = m_blocks[b];
        return {block.i, block.j, block.size, m_mods_below[block.j + block.size] - m_mods_below[block.j]};
    }

    // The order in which the scan prefers two runs found in one part.
    static bool better(const Match& x, const Match& y)
    {
        if (x.size != y.size)
            return x.size > y.size;
        if (x.modified != y.modified)
            return x.modified < y.modified;
        return x.i < y.i;
    }

    void build(const std::vector<uint32_t>& preference)
    {
        const size_t m = m_blocks.size();
        std::vector<std::pair<uint32_t, uint32_t>> level(m), next(m);
        for (size_t b = 0; b < m; ++b)
            level[b] = {m_j_rank[b], preference[b]};
        for (size_t width = 1;; width *= 2) {
            std::vector<uint32_t> ranks(m), tree(2 * m);
            for (size_t start = 0; start < m; start += width) {
                size_t len = std::min(width, m - start);
                uint32_t* t = tree.data() + 2 * start;
                for (size_t q = 0; q < len; ++q) {
                    ranks[start + q] = level[start + q].first;
                    t[len + q] = level[start + q].second;
                }
                for (size_t q = len; q-- > 1;)
                    t[q] = std::min(t[2 * q], t[2 * q + 1]);
            }
            m_rank_at.push_back(std::move(ranks));
            m_min_tree.push_back(std::move(tree));
            m_steps += m;
            if (width >= m)
                break;
            for (size_t start = 0; start < m; start += 2 * width) {
                size_t mid = std::min(start + width, m), end = std::min(start + 2 * width, m);
                std::merge(level.begin() + start, level.begin() + mid, level.begin() + mid, level.begin() + end,
                           next.begin() + start);
            }
            level.swap(next);
        }
    }

    // The best preference among blocks [x1, x2) of a whose new-order rank
    // lies in [y1, y2); npos when there is none.
    size_t best_whole(size_t x1, size_t x2, uint32_t y1, uint32_t y2) const
    {
        const size_t m = m_blocks.size();
        size_t best = npos;
        for (size_t x = x1; x < x2;) {
            size_t l = 0;
            while (l + 1 < m_rank_at.size() && x % (size_t(2) << l) == 0 && x + (size_t(2) << l) <= x2)
                ++l;
            size_t width = size_t(1) << l;
            size_t len = std::min(width, m - x);
            const uint32_t* ranks = m_rank_at[l].data() + x;
            size_t lo = size_t(std::lower_bound(ranks, ranks + len, y1) - ranks);
            size_t hi = size_t(std::lower_bound(ranks, ranks + len, y2) - ranks);
            const uint32_t* t = m_min_tree[l].data() + 2 * x;
            for (lo += len, hi += len; lo < hi; lo /= 2, hi /= 2) {
                if (lo & 1)
                    best = std::min<size_t>(best, t[lo++]);
                if (hi & 1)
                    best = std::min<size_t>(best, t[--hi]);
            }
            m_steps += l + 1;
            x += len;
        }
        return best;
    }

    // The run the scan of a[begin1, end1) against [begin2, end2) settles on.
    Match find_best(size_t begin1, size_t end1, size_t begin2, size_t end2)
    {
        Match best{begin1, begin2, 0, 0};
        // Whole blocks: from the first starting at or after begin1 to the
        // last ending by end1, and in the new order alike.
        auto first_whole = [&](size_t block, size_t start, size_t at) {
            return start == at ? block : block + 1;
        };
        size_t x1 = first_whole(m_block_of[begin1], m_blocks[m_block_of[begin1]].i, begin1);
        size_t last1 = m_block_of[end1 - 1];
        size_t x2 = m_blocks[last1].i + m_blocks[last1].size == end1 ? last1 + 1 : last1;
        size_t b2 = m_block_of[m_i_of[begin2]];
        uint32_t y1 = m_blocks[b2].j == begin2 ? m_j_rank[b2] : m_j_rank[b2] + 1;
        size_t e2 = m_block_of[m_i_of[end2 - 1]];
        uint32_t y2 = m_blocks[e2].j + m_blocks[e2].size == end2 ? m_j_rank[e2] + 1 : m_j_rank[e2];
        if (x1 < x2 && y1 < y2) {
            size_t found = best_whole(x1, x2, y1, y2);
            if (found != npos)
                best = whole(m_by_preference[found]);
        }
        // The blocks cut by an edge, with what lies inside.
        for (size_t b : {m_block_of[begin1], last1, b2, e2}) {
            const Block& block = m_blocks[b];
            // Inside: begin1 <= i < end1 and begin2 <= i + (j - i) < end2.
            size_t lo = std::max(block.i, begin1);
            size_t hi = std::min(block.i + block.size, end1);
            if (block.j < begin2)
                lo = std::max(lo, block.i + (begin2 - block.j));
            if (block.j + (hi - block.i) > end2)
                hi = block.j >= end2 ? lo : std::min(hi, block.i + (end2 - block.j));
            ++m_steps;
            if (hi <= lo)
                continue;
            size_t j = block.j + (lo - block.i);
            Match cut{lo, j, hi - lo, m_mods_below[j + hi - lo] - m_mods_below[j]};
            if (best.size == 0 || better(cut, best))
                best = cut;
        }
        return best;
    }
};

// Sorted results: the paired rows outside the longest common runs of the two
// orders are deleted and inserted; no moves. old_order lists the paired rows
// by old position.
void find_reordered(CollectionChangeBuilder& ret, const std::vector<RowEntry>& paired,
                    const std::vector<RowInfo>& a, std::vector<size_t>& slot_of_row, size_t& steps)
{
    const size_t n = paired.size();
    size_t k = 0;
    while (k < n && a[k].row_index == paired[k].row_index)
        ++k;
    if (k == n)
        return;

    // Each row's place in the new order: by row number where the numbers are
    // dense enough, as the pairing looks rows up; slot_of_row is all npos
    // before and after.
    std::vector<size_t> new_pos;
    size_t max_row = 0;
    for (auto& row : paired)
        max_row = std::max(max_row, row.row_index);
    if (max_row < 4 * n + 1024) {
        if (slot_of_row.size() <= max_row)
            slot_of_row.resize(max_row + 1, npos);
        bool repeats = false;
        for (size_t j = 0; j < n && !repeats; ++j) {
            size_t& slot = slot_of_row[paired[j].row_index];
            repeats = slot != npos;
            slot = j;
        }
        if (!repeats) {
            new_pos.resize(n);
            for (size_t i = 0; i < n; ++i)
                new_pos[i] = slot_of_row[a[i].row_index];
        }
        for (auto& row : paired)
            slot_of_row[row.row_index] = npos;
    }

    std::vector<Match> found;
    if (new_pos.empty()) {
        std::vector<RowInfo> b;
        b.reserve(n);
        for (size_t j = 0; j < n; ++j)
            b.push_back({paired[j].row_index, j});
        std::sort(b.begin(), b.end(), [](const RowInfo& x, const RowInfo& y) {
            return x.row_index != y.row_index ? x.row_index < y.row_index : x.pos < y.pos;
        });
        bool repeats = false;
        for (size_t q = 1; q < n && !repeats; ++q)
            repeats = b[q].row_index == b[q - 1].row_index;
        if (repeats) {
            // A row listed twice may continue a run in more than one place:
            // the scan follows every occurrence.
            CommonRuns runs(a, b, ret.modifications, steps);
            runs.find_common_runs(k, n, k, n);
            found = std::move(runs.matches);
        }
        else {
            new_pos.resize(n);
            for (size_t i = 0; i < n; ++i) {
                auto it = std::lower_bound(b.begin(), b.end(), a[i].row_index,
                                           [](const RowInfo& info, size_t row) {
                                               return info.row_index < row;
                                           });
                new_pos[i] = it->pos;
            }
        }
    }
    if (!new_pos.empty()) {
        BlockRuns runs(a, new_pos, ret.modifications, k, steps);
        runs.find_common_runs(k);
        found = std::move(runs.matches);
    }
    found.push_back({n, n, 0, 0});
    size_t i = k;
    size_t j = k;
    for (auto& match : found) {
        for (; i < match.i; ++i)
            ret.deletions.add(a[i].pos);
        for (; j < match.j; ++j)
            ret.insertions.add(paired[j].new_index);
        i = match.i + match.size;
        j = match.j + match.size;
    }
}

// The working lists of one calculation. A listener re-runs the same results
// after every commit on one thread: keeping them there spares it allocating
// and first touching pages for every row again each time.
struct CalculationBuffers {
    std::vector<size_t> slot_of_row;   // row -> old position, by row number
    std::vector<size_t> partner;       // old position -> new position of its pair
    std::vector<size_t> shifted;       // old position -> shifted old position
    std::vector<RowEntry> paired;      // paired rows in new order
    std::vector<RowInfo> old_order;    // paired rows in old order
    std::vector<size_t> kept;
    std::vector<std::pair<size_t, size_t>> sorted_old, sorted_new;

    // Large lists left behind by a big result are not kept for ever.
    void trim(size_t used)
    {
        if (slot_of_row.capacity() > 16 * used + 8192 || paired.capacity() > 4 * used + 4096)
            *this = CalculationBuffers();
    }
};

constexpr size_t taken = size_t(-2);

thread_local size_t t_steps = 0;

// Adds position(e) to out for each of the entries whose row(e) changed,
// positions ascending. Against a set of rows, those outside its span cost one
// comparison and the rest walk its ranges while they come in ascending order.
template <class Entries, class RowOf, class PositionOf>
void add_changed(const RowChangeCheck& check, const Entries& entries, RowOf row_of, PositionOf position_of,
                 IndexSet& out)
{
    if (check.asks_function()) {
        for (auto& e : entries) {
            if (check(row_of(e)))
                out.add(position_of(e));
        }
        return;
    }
    const IndexSet* rows = check.rows();
    if (!rows || rows->empty())
        return;
    const size_t lo = rows->chunks().front().begin;
    const size_t span = rows->chunks().back().end - lo;
    auto range = rows->begin();
    size_t last = lo;
    bool ascending = true;
    const size_t n = entries.size();
    for (size_t block = 0; block < n; block += 64) {
        // Most stretches hold no changed row: one test per stretch, which
        // vectorises, finds them.
        const size_t block_end = std::min(n, block + 64);
        bool inside = false;
        for (size_t k = block; k < block_end; ++k)
            inside |= row_of(entries[k]) - lo < span; // npos is outside
        if (!inside)
            continue;
        for (size_t k = block; k < block_end; ++k) {
            size_t row = row_of(entries[k]);
            if (row - lo >= span)
                continue;
            bool changed;
            if (ascending && row >= last) {
                // A range ending after row exists: row is below the last end.
                while (range->second <= row)
                    ++range;
                changed = range->first <= row;
                last = row;
            }
            else {
                ascending = false;
                changed = rows->contains(row);
            }
            if (changed)
                out.add(position_of(entries[k]));
        }
    }
}

// Pairs old and new occurrences of each row, the k-th old with the k-th new
// in list order; fills partner (npos for an old row without a pair) and
// returns, through new_old, the old position paired with each new one. By
// row number when the numbers are dense enough and no row repeats in the
// old list, else by sorting.
void pair_rows(const std::vector<size_t>& old_rows, const std::vector<size_t>& new_rows, CalculationBuffers& buf,
               std::vector<size_t>& new_old)
{
    size_t max_row = 0;
    for (size_t row : old_rows) {
        if (row != npos)
            max_row = std::max(max_row, row);
    }
    for (size_t row : new_rows)
        max_row = std::max(max_row, row);
    new_old.assign(new_rows.size(), npos);
    buf.partner.assign(old_rows.size(), npos);

    bool dense = max_row < 4 * (old_rows.size() + new_rows.size()) + 1024;
    if (dense) {
        if (buf.slot_of_row.size() <= max_row)
            buf.slot_of_row.resize(max_row + 1, npos);
        auto& slot = buf.slot_of_row;
        for (size_t p = 0; p < old_rows.size(); ++p) {
            size_t row = old_rows[p];
            if (row == npos)
                continue;
            if (slot[row] != npos) {
                dense = false; // a repeated row: paired by sorting below
                break;
            }
            slot[row] = p;
        }
        if (dense) {
            for (size_t q = 0; q < new_rows.size(); ++q) {
                size_t& s = slot[new_rows[q]];
                if (s == npos || s == taken)
                    continue;
                new_old[q] = s;
                buf.partner[s] = q;
                s = taken;
            }
        }
        // Every slot back to empty for the next calculation.
        for (size_t row : old_rows) {
            if (row != npos)
                slot[row] = npos;
        }
        if (dense)
            return;
    }

    auto& so = buf.sorted_old;
    auto& sn = buf.sorted_new;
    so.clear();
    sn.clear();
    for (size_t p = 0; p < old_rows.size(); ++p) {
        if (old_rows[p] != npos)
            so.emplace_back(old_rows[p], p);
    }
    for (size_t q = 0; q < new_rows.size(); ++q)
        sn.emplace_back(new_rows[q], q);
    // Ties by position: occurrences pair in list order.
    std::sort(so.begin(), so.end());
    std::sort(sn.begin(), sn.end());
    auto o = so.begin();
    auto n = sn.begin();
    while (o != so.end() && n != sn.end()) {
        if (o->first == n->first) {
            new_old[n->second] = o->second;
            buf.partner[o->second] = n->second;
            ++o;
            ++n;
        }
        else if (n->first < o->first) {
            ++n;
        }
        else {
            ++o;
        }
    }
}

} // namespace

size_t CollectionChangeBuilder::last_calculation_steps() noexcept
{
    return t_steps;
}

CollectionChangeBuilder CollectionChangeBuilder::calculate_unmoved(const std::vector<size_t>& rows,
                                                                   const RowChangeCheck& row_did_change,
                                                                   bool ascending)
{
    CollectionChangeBuilder ret;
    if (ascending && row_did_change.rows()) {
        for (auto& [first, last] : *row_did_change.rows()) {
            size_t q = size_t(std::lower_bound(rows.begin(), rows.end(), first) - rows.begin());
            for (; q < rows.size() && rows[q] < last; ++q)
                ret.modifications.add(q);
        }
        return ret;
    }
    const size_t* first = rows.data();
    add_changed(
        row_did_change, rows,
        [](size_t row) {
            return row;
        },
        [first](const size_t& row) {
            return size_t(&row - first);
        },
        ret.modifications);
    return ret;
}

CollectionChangeBuilder CollectionChangeBuilder::calculate(const std::vector<size_t>& old_rows,
                                                           const std::vector<size_t>& new_rows,
                                                           const RowChangeCheck& row_did_change,
                                                           const util::Optional<IndexSet>& move_candidates)
{
    t_steps = 0;
    // The common case after a small commit: the same rows in the same order,
    // of which some may have changed.
    if (old_rows == new_rows)
        return calculate_unmoved(new_rows, row_did_change);
    CollectionChangeBuilder ret;
    thread_local CalculationBuffers buf;
    thread_local std::vector<size_t> new_old;

    pair_rows(old_rows, new_rows, buf, new_old);

    // Old positions: deleted rows, rows without a pair, shifted positions.
    IndexSet removed;
    buf.shifted.resize(old_rows.size());
    size_t deleted = 0;
    for (size_t p = 0; p < old_rows.size(); ++p) {
        if (old_rows[p] == npos) {
            ret.deletions.add(p);
            ++deleted;
            continue;
        }
        buf.shifted[p] = p - deleted;
        if (buf.partner[p] == npos)
            removed.add(p);
    }

    // New positions: the paired rows in new order, the rest inserted.
    auto& paired = buf.paired;
    paired.clear();
    for (size_t q = 0; q < new_rows.size(); ++q) {
        size_t p = new_old[q];
        if (p == npos)
            ret.insertions.add(q);
        else
            paired.push_back({new_rows[q], p, q, buf.shifted[p]});
    }
    add_changed(
        row_did_change, paired,
        [](const RowEntry& row) {
            return row.row_index;
        },
        [](const RowEntry& row) {
            return row.new_index;
        },
        ret.modifications);

    if (move_candidates) {
        find_moves(ret, removed, paired, *move_candidates, buf.kept);
    }
    else {
        auto& a = buf.old_order;
        a.clear();
        for (size_t p = 0; p < old_rows.size(); ++p) {
            if (old_rows[p] != npos && buf.partner[p] != npos)
                a.push_back({old_rows[p], p});
        }
        find_reordered(ret, paired, a, buf.slot_of_row, t_steps);
    }

    ret.deletions.add(removed);
    buf.trim(std::max(old_rows.size(), new_rows.size()));
    if (new_old.capacity() > 4 * new_rows.size() + 4096)
        std::vector<size_t>().swap(new_old);
    return ret;
}

} // namespace tessel::_impl
