/*
 * Keeps a set of positions as ordered, disjoint half-open ranges, grouped into chunks that cache
 * where they begin, where they end and how many positions they hold. Single-position edits find
 * their place by binary search and then change ranges through a few primitives that keep those
 * caches and the total in step. Edits that renumber by a whole other set instead stream both sets
 * once, in ascending order, into fresh chunks that replace the old ones at the end. A flat copy
 * with running totals answers the same numbering questions by binary search alone. Throughout,
 * npos as a range's end means the range has no end.
 */
#include <index_set.hpp>

#include <tessel/util/assert.hpp>

#include <algorithm>

namespace tessel {

namespace {

using Range = IndexSet::value_type;

// npos as the end of a range is "no end": it stays put when the range moves.
size_t move_end_up(size_t end, size_t by) noexcept
{
    // Adding to npos would wrap round to a small number and turn an open range into a nonsensical
    // one.
    return end == npos ? npos : end + by;
}

} // namespace

// Builds a chunk vector from ranges pushed in ascending order; touching ranges
// become one. The chunks it expects are made up front, reserved full.
class IndexSet::ChunkWriter {
public:
    // Sized from the set's present ranges: 600 ranges with chunks of 256 give 600 / 256 + 1 = 3
    // chunks. The last is not reserved, as it may stay nearly empty. The estimate may be short,
    // since push_back adds chunks when it runs out.
    explicit ChunkWriter(const IndexSet& set)
    {
        size_t ranges = 0;
        for (auto& chunk : set.m_chunks)
            ranges += chunk.ranges.size();
        m_chunks.resize(ranges / max_chunk_size + 1);
        for (size_t i = 0; i + 1 < m_chunks.size(); ++i)
            m_chunks[i].ranges.reserve(max_chunk_size);
    }

    // Each first must be no lower than the one pushed before. Only the last range is compared, so
    // an earlier one would never be joined.
    void push_back(size_t first, size_t second)
    {
        Chunk& current = m_chunks[m_current];
        if (current.ranges.empty()) {
            start(current, first, second);
            return;
        }
        Range& last = current.ranges.back();
        // Touching counts as joining: after [2, 5), a push of [5, 8) adds 3 to the count and
        // leaves [2, 8). This comes before the test for a full chunk, so a full chunk can still
        // grow its last range and two chunks never touch.
        if (first <= last.second) {
            if (second > last.second) {
                current.count += second - last.second;
                last.second = second;
            }
            return;
        }
        if (current.ranges.size() == max_chunk_size) {
            // The end is settled only when a chunk is left, because its last range may grow until
            // then.
            current.end = last.second;
            if (++m_current == m_chunks.size())
                m_chunks.emplace_back();
            start(m_chunks[m_current], first, second);
            return;
        }
        current.ranges.emplace_back(first, second);
        current.count += second - first;
    }

    // Closes the last chunk and drops the ones made up front but not used. The writer is spent
    // afterwards.
    std::vector<Chunk> finish() &&
    {
        Chunk& current = m_chunks[m_current];
        // Only happens when nothing was pushed, since a later chunk receives a range as soon as it
        // becomes current. The result is then an empty vector.
        if (current.ranges.empty()) {
            m_chunks.resize(m_current);
        }
        else {
            current.end = current.ranges.back().second;
            m_chunks.resize(m_current + 1);
        }
        return std::move(m_chunks);
    }

private:
    std::vector<Chunk> m_chunks;
    size_t m_current = 0;

    // Leaves the chunk's end unset; push_back or finish fills it in.
    static void start(Chunk& chunk, size_t first, size_t second)
    {
        chunk.ranges.emplace_back(first, second);
        chunk.begin = first;
        chunk.count = second - first;
    }
};

namespace {

// Hands sink the positions of values outside `by`, each renumbered as if the
// positions of `by` were taken out: v becomes v - (positions of by below v).
// Works range by range, so an open range [x, npos) costs one step.
template <class Sink>
void collapse(const IndexSet& values, const IndexSet& by, Sink&& sink)
{
    // The gap cursor is kept across ranges, so both sets are walked once. Taking {3} out of [2, 6)
    // sinks [2, 3) and then, with a shift of 1, [3, 5); the two pieces touch and the writer joins
    // them into [2, 5).
    auto gap = by.begin();
    const auto gaps_end = by.end();
    size_t new_shift = 0; // positions of `by` passed so far
    for (auto& range : values) {
        size_t index = range.first;
        while (index < range.second) {
            while (gap != gaps_end && gap->second <= index) {
                new_shift += gap->second - gap->first;
                ++gap;
            }
            if (gap != gaps_end && gap->first <= index) {
                index = gap->second; // npos when `by` takes every later position
                continue;
            }
            // The piece ends at the next taken position, so one shift holds for all of it.
            size_t stop = std::min(range.second, gap == gaps_end ? npos : gap->first);
            TESSEL_ASSERT(index >= new_shift);
            sink(index - new_shift, stop == npos ? npos : stop - new_shift);
            index = stop;
        }
    }
}

// The inverse numbering: rank r becomes the r-th position outside `over`.
// Ranks arrive in ascending ranges (the last may end at npos). With keep_over
// the positions of `over` are written as well, giving the union.
class Spreader {
public:
    Spreader(const IndexSet& over, IndexSet::ChunkWriter& out, bool keep_over)
        : m_next(over.begin())
        , m_end(over.end())
        , m_out(out)
        , m_keep_over(keep_over)
    {
    }

    // Lays the ranks into the gaps of `over` one gap at a time. With `over` as [2, 4), ranks [1,
    // 5) are written as [1, 2) and [4, 7); with keep_over, [2, 4) goes out between them and the
    // writer makes it [1, 7).
    void push(size_t rank, size_t rank_end)
    {
        while (rank < rank_end && !m_past_end) {
            size_t pos = rank + m_passed;
            // Each range passed pushes the position up, which may carry it into the next range, so
            // the test repeats with the new position. Writing `over` here, before the ranks that
            // land above it, keeps the writer's input ascending.
            while (m_next != m_end && m_next->first <= pos) {
                if (m_next->second == npos) {
                    // `over` holds every position from here on: the rest of
                    // the ranks land beyond the last position.
                    m_past_end = true;
                    return;
                }
                m_passed += m_next->second - m_next->first;
                if (m_keep_over)
                    m_out.push_back(m_next->first, m_next->second);
                ++m_next;
                pos = rank + m_passed;
            }
            size_t gap_end = m_next == m_end ? npos : m_next->first;
            size_t stop = gap_end;
            // Compares lengths rather than ends, since rank_end plus the shift could overflow.
            if (rank_end != npos && rank_end - rank < gap_end - pos)
                stop = pos + (rank_end - rank);
            m_out.push_back(pos, stop);
            // An open piece takes every position that is left, so no later rank has a place.
            if (stop == npos)
                return;
            rank += stop - pos;
        }
    }

    // Writes the ranges of `over` that lie above the last rank, including an open one at which
    // push stopped. With keep_over the union is incomplete without this call.
    void finish()
    {
        if (!m_keep_over)
            return;
        for (; m_next != m_end; ++m_next)
            m_out.push_back(m_next->first, m_next->second);
    }

private:
    IndexSet::const_iterator m_next;
    IndexSet::const_iterator m_end;
    IndexSet::ChunkWriter& m_out;
    size_t m_passed = 0; // positions of `over` below m_next
    bool m_keep_over;
    bool m_past_end = false;
};

} // namespace

// The indexes may come in any order and may repeat.
IndexSet::IndexSet(std::initializer_list<size_t> indexes)
{
    for (size_t index : indexes)
        add(index);
}

// Replaces the whole content. The chunks must already be ordered and carry right counts, as
// ChunkWriter leaves them; only the total is worked out here.
void IndexSet::adopt(std::vector<Chunk> chunks) noexcept
{
    m_chunks = std::move(chunks);
    m_count = 0;
    for (const Chunk& chunk : m_chunks)
        m_count += chunk.count;
}

// A place just past a chunk's last range becomes the start of the next chunk, so that each place
// has a single form and iterators can be compared.
IndexSet::const_iterator IndexSet::at(size_t chunk, size_t range) const noexcept
{
    if (chunk < m_chunks.size() && range == m_chunks[chunk].ranges.size())
        return {&m_chunks, chunk + 1, 0};
    return {&m_chunks, chunk, range};
}

// Gives the first range that ends above index: either the one holding index or the next one after
// it, and end() when there is none. Callers tell the two apart by comparing the range's first with
// index.
IndexSet::const_iterator IndexSet::find(size_t index, const_iterator from) const noexcept
{
    size_t c = from.m_chunk;
    size_t r = from.m_range;
    // The chunks are ordered: a search, since a set of many scattered
    // positions (the rows a big deletion took) has many chunks.
    if (c < m_chunks.size() && m_chunks[c].end <= index) {
        auto first = std::partition_point(m_chunks.begin() + ptrdiff_t(c) + 1, m_chunks.end(),
                                          [&](const Chunk& chunk) { return chunk.end <= index; });
        c = size_t(first - m_chunks.begin());
        r = 0;
    }
    if (c == m_chunks.size())
        return end();
    const Chunk& chunk = m_chunks[c];
    if (chunk.begin > index)
        return {&m_chunks, c, r};
    // The chunk ends above index, so a match is certain and the result never points past its last
    // range.
    auto it = std::upper_bound(chunk.ranges.begin() + r, chunk.ranges.end(), index,
                               [](size_t i, const Range& range) {
                                   return i < range.second;
                               });
    return {&m_chunks, c, size_t(it - chunk.ranges.begin())};
}

bool IndexSet::contains(size_t index) const noexcept
{
    auto it = find(index);
    return it != end() && it->first <= index;
}

// Counts members in [start, end). Whole chunks inside the window add their cached count; ranges in
// a chunk that is cut by the window are clipped one by one.
size_t IndexSet::count(size_t start, size_t end) const noexcept
{
    if (start >= end)
        return 0;
    if (start == 0) {
        // The recursive call starts at end, which is above 0 here, so it goes straight to the walk
        // and cannot recurse again.
        if (end == npos)
            return m_count;
        // Positions below a place in the upper half: all but those above.
        if (find(end).m_chunk > m_chunks.size() / 2)
            return m_count - count(end, npos);
    }
    auto it = find(start);
    size_t c = it.m_chunk;
    size_t r = it.m_range;
    size_t total = 0;
    while (c < m_chunks.size()) {
        const Chunk& chunk = m_chunks[c];
        if (r == 0 && chunk.begin >= start && chunk.end <= end) {
            total += chunk.count;
            ++c;
            continue;
        }
        for (; r < chunk.ranges.size(); ++r) {
            const Range& range = chunk.ranges[r];
            if (range.first >= end)
                return total;
            // Clips the range to the window: for [3, 9) and a count from 5 to 7 this adds 7 - 5 =
            // 2.
            total += std::min(range.second, end) - std::max(range.first, start);
        }
        ++c;
        r = 0;
    }
    return total;
}

// Stores with each range the number of members below it, so a lookup needs no walk. It is a
// snapshot: later changes to the set do not reach it.
IndexSetCounts::IndexSetCounts(const IndexSet& set)
{
    size_t before = 0;
    for (const auto& range : set) {
        m_ranges.push_back({range.first, range.second, before});
        before += range.second - range.first;
    }
    m_total = before;
}

bool IndexSetCounts::contains(size_t index) const noexcept
{
    auto it = std::upper_bound(m_ranges.begin(), m_ranges.end(), index,
                               [](size_t i, const Entry& range) { return i < range.first; });
    return it != m_ranges.begin() && index < std::prev(it)->end;
}

// Takes off the members below index. With [2, 5) in the set, 7 becomes 7 - 3 = 4. A member gets
// the number its range's start would get: 4 becomes 4 - 2 = 2.
size_t IndexSetCounts::unshift(size_t index) const noexcept
{
    auto it = std::upper_bound(m_ranges.begin(), m_ranges.end(), index,
                               [](size_t i, const Entry& range) { return i < range.first; });
    if (it == m_ranges.begin())
        return index;
    --it;
    return index - (it->before + std::min(it->end, index) - it->first);
}

// Finds the index-th position, counting from 0, that is not in the set. With [2, 4) and [6, 7) the
// values of first - before are 2 and 4, so 3 passes only the first range and gives 3 + 2 = 5.
size_t IndexSetCounts::shift(size_t index) const noexcept
{
    // The set's walk passes every range that begins at or below the index
    // shifted by the ranges before it; first - before never falls.
    auto it = std::partition_point(m_ranges.begin(), m_ranges.end(),
                                   [&](const Entry& range) { return range.first - range.before <= index; });
    // An open range was passed, so no free position is left above it.
    if (it != m_ranges.begin() && std::prev(it)->end == npos)
        return npos;
    return index + (it == m_ranges.end() ? m_total : it->before);
}

// Gives the same answer as IndexSetCounts::shift, but from the live chunks.
size_t IndexSet::shift(size_t index) const noexcept
{
    // The walk passes whole chunks while a chunk ends at or below the index
    // shifted by the positions below the chunk's end. Near the top it starts
    // from there: the chunks above are counted down from the total.
    size_t c = 0;
    size_t value = index;
    size_t middle = m_chunks.size() / 2;
    // Only chooses the cheaper end to start from; the result is the same either way.
    if (middle > 0 && index + m_count / 2 >= m_chunks[middle].begin) {
        size_t above = 0; // positions of chunks c and later
        for (c = m_chunks.size(); c > 0; --c) {
            const Chunk& below = m_chunks[c - 1];
            size_t before = m_count - above;
            // `before` includes this chunk's own members, so the test asks whether even its last
            // range is passed. The first chunk that passes it from the top has all earlier ones
            // passed too.
            if (below.end != npos && below.end - before <= index)
                break;
            above += below.count;
        }
        value = index + (m_count - above);
    }
    for (; c < m_chunks.size(); ++c) {
        const Chunk& chunk = m_chunks[c];
        if (chunk.end <= value) {
            value += chunk.count;
            continue;
        }
        // Ending above value does not mean the walk stops here, because value grows with each
        // range: for index 3 and [0, 10), the end 10 is above 3, yet the range is passed and value
        // becomes 13.
        for (const Range& range : chunk.ranges) {
            if (range.first > value)
                return value;
            if (range.second == npos)
                return npos;
            value += range.second - range.first;
        }
    }
    return value;
}

// Adds one position without moving any other. npos is not a position and is ignored.
void IndexSet::add(size_t index)
{
    if (index == npos)
        return;
    // Ascending adds, the common case, append without a search.
    if (!m_chunks.empty() && index >= m_chunks.back().end) {
        Chunk& last = m_chunks.back();
        // Grows the last range in place, which is why the chunk's end, its count and the total are
        // all adjusted by hand.
        if (index == last.end) {
            ++last.ranges.back().second;
            ++last.end;
            ++last.count;
            ++m_count;
        }
        else {
            add_back({index, index + 1});
        }
        return;
    }
    add_at(find(index), index);
}

void IndexSet::add(const IndexSet& other)
{
    // Adding a set to itself changes nothing, and the loop below would read ranges while editing
    // them.
    if (&other == this)
        return;
    // The other set's ranges ascend, so each search can start from the range the last one went
    // into.
    auto it = begin();
    for (auto& range : other)
        it = add_range(it, range.first, range.second);
}

// Treats index as counted without the set's members and adds the position it stands for: with {0,
// 1}, an index of 0 adds and returns 2. When no free position is left, npos is returned and
// nothing is added.
size_t IndexSet::add_shifted(size_t index)
{
    size_t shifted = shift(index);
    add(shifted);
    return shifted;
}

// Renumbers each value twice: first as if shifted_by were taken out, then as a rank among the
// positions outside this set. With this set {1}, shifted_by {0} and values {2}, 2 becomes rank 1,
// which lands on 2, and the set ends as {1, 2}. Values that are in shifted_by drop out.
void IndexSet::add_shifted_by(const IndexSet& shifted_by, const IndexSet& values)
{
    if (values.empty())
        return;
    ChunkWriter out(*this);
    Spreader spread(*this, out, true);
    collapse(values, shifted_by, [&](size_t first, size_t second) {
        spread.push(first, second);
    });
    spread.finish();
    adopt(std::move(out).finish());
}

// Takes the positions out without renumbering those above; erase_at is the one that closes the
// gap.
void IndexSet::remove(size_t index, size_t count)
{
    if (count == 0 || index == npos)
        return;
    // Cuts a count that would run past npos down to "everything from index on".
    size_t second = count >= npos - index ? npos : index + count;
    remove_range(find(index), index, second);
}

void IndexSet::remove(const IndexSet& other)
{
    if (&other == this) {
        clear();
        return;
    }
    auto it = begin();
    for (auto& range : other) {
        if (it == end())
            return;
        // The search resumes where the last removal ended, as the other set's ranges ascend.
        it = remove_range(find(range.first, it), range.first, range.second);
    }
}

void IndexSet::set(size_t len)
{
    clear();
    if (len > 0)
        add_back({0, len});
}

// Makes room for count new positions at index and adds them to the set: members at or above index
// move up first.
void IndexSet::insert_at(size_t index, size_t count)
{
    TESSEL_ASSERT(count > 0);
    auto it = find(index);
    // No member lies at or above index, so nothing moves. add_range still joins a range that ends
    // exactly at index.
    if (it == end()) {
        add_range(begin(), index, index + count);
        return;
    }
    // The new positions fall inside a range or at its start, so it simply grows: [2, 5) with 2
    // inserted at 3 becomes [2, 7).
    if (it->first <= index) {
        set_range(it, {it->first, move_end_up(it->second, count)});
        move_up(std::next(it), count);
        return;
    }
    // Moving first clears the space: [2, 5) with 3 inserted at 1 becomes [5, 8), and then [1, 4)
    // is added.
    move_up(it, count);
    add_range(it, index, index + count);
}

// The positions are numbered as they stand after the insertion. Present members are ranks among
// the other positions: [0, 2) with {1} inserted becomes 0 and 2, plus 1, so [0, 3).
void IndexSet::insert_at(const IndexSet& positions)
{
    if (positions.empty())
        return;
    if (empty()) {
        *this = positions;
        return;
    }
    ChunkWriter out(*this);
    Spreader spread(positions, out, true);
    for (auto& range : *this)
        spread.push(range.first, range.second);
    spread.finish();
    adopt(std::move(out).finish());
}

// Like insert_at, but the new positions stay out of the set, so a range around index is split: [2,
// 6) with 3 inserted at 4 becomes [2, 4) and [7, 9).
void IndexSet::shift_for_insert_at(size_t index, size_t count)
{
    TESSEL_ASSERT(count > 0);
    auto it = find(index);
    if (it == end())
        return;
    if (it->first >= index) {
        move_up(it, count);
        return;
    }
    // Taken before set_range overwrites the old end. The tail is already in its new place, so it
    // goes in only after the later ranges have moved, or it would move twice.
    Range tail{index + count, move_end_up(it->second, count)};
    set_range(it, {it->first, index});
    auto next = std::next(it);
    move_up(next, count);
    insert_range(next, tail);
}

void IndexSet::shift_for_insert_at(const IndexSet& positions)
{
    // Insertions at or above the set's end move no member.
    if (empty() || positions.empty() || positions.begin()->first >= m_chunks.back().end)
        return;
    ChunkWriter out(*this);
    Spreader spread(positions, out, false);
    for (auto& range : *this)
        spread.push(range.first, range.second);
    adopt(std::move(out).finish());
}

void IndexSet::erase_at(size_t index)
{
    erase_found(find(index), index);
}

// The positions are numbered as they stand before any is erased: {1, 5} without {1, 3} becomes
// {3}.
void IndexSet::erase_at(const IndexSet& positions)
{
    if (empty() || positions.empty())
        return;
    ChunkWriter out(*this);
    collapse(*this, positions, [&](size_t first, size_t second) {
        out.push_back(first, second);
    });
    adopt(std::move(out).finish());
}

// Erases the position and returns its number without the set's members, or npos if it was a
// member. The count must be taken before the erase changes the set: with [0, 2), index 5 returns
// 3.
size_t IndexSet::erase_and_unshift(size_t index)
{
    auto it = find(index);
    size_t result = it != end() && it->first <= index ? npos : index - count(0, index);
    erase_found(it, index);
    return result;
}

// `it` must be find(index). Each branch leaves it at the first range that still has to move down
// by one.
void IndexSet::erase_found(const_iterator it, size_t index)
{
    if (it == end())
        return;
    if (index < it->first) {
        if (it != begin()) {
            auto before = std::prev(it);
            // The ranges must not be left touching: [1, 3) and [4, 6) without 3 become [1, 5).
            if (before->second + 1 == it->first) {
                // index was the only gap between the two: they become one.
                size_t second = it->second == npos ? npos : it->second - 1;
                set_range(before, {before->first, second});
                it = erase_range(it);
            }
        }
    }
    else if (it->second - it->first == 1) {
        it = erase_range(it);
    }
    else {
        // Losing one position shortens the range at its end, wherever index lies in it; an open
        // range stays as it is.
        if (it->second != npos)
            set_range(it, {it->first, it->second - 1});
        ++it;
    }
    move_down_one(it);
}

// `it` must be find(index). Joins the neighbours that index touches, so that no two ranges are
// left adjacent, and returns the range now holding index.
IndexSet::const_iterator IndexSet::add_at(const_iterator it, size_t index)
{
    if (it != end() && it->first <= index)
        return it;
    bool more_before = it != begin();
    if (more_before) {
        TESSEL_ASSERT(!more_before || index >= std::prev(it)->second);
        auto before = std::prev(it);
        if (before->second == index) {
            if (it != end() && it->first == index + 1) {
                // Read before erase_range, after which `it` no longer names this range. `before`
                // lies lower and stays valid.
                size_t second = it->second;
                erase_range(it);
                set_range(before, {before->first, second});
            }
            else {
                set_range(before, {before->first, index + 1});
            }
            return before;
        }
    }
    if (it != end() && it->first == index + 1) {
        set_range(it, {index, it->second});
        return it;
    }
    return insert_range(it, {index, index + 1});
}

// Adds [first, second), joining every range it touches or overlaps. The
// search starts at from, which must not lie beyond first.
IndexSet::const_iterator IndexSet::add_range(const_iterator from, size_t first, size_t second)
{
    auto it = find(first, from);
    // find skips a range that ends exactly at first, yet that one has to be joined.
    if (it != begin() && std::prev(it)->second == first)
        --it;
    if (it == end() || it->first > second)
        return insert_range(it, {first, second});
    size_t new_first = std::min(it->first, first);
    size_t new_second = std::max(it->second, second);
    auto next = std::next(it);
    // The end can grow with each range swallowed: adding [3, 5) to [1, 3) and [5, 7) takes in both
    // and leaves [1, 7).
    while (next != end() && next->first <= new_second) {
        new_second = std::max(new_second, next->second);
        next = erase_range(next);
    }
    set_range(it, {new_first, new_second});
    return it;
}

// Removes [first, second) from it on (it being find(first)); returns where a
// later removal may continue.
IndexSet::const_iterator IndexSet::remove_range(const_iterator it, size_t first, size_t second)
{
    while (it != end() && it->first < second) {
        // A copy, because set_range below overwrites the range while its old end is still needed.
        Range range = *it;
        if (range.first < first) {
            set_range(it, {range.first, first});
            // The removal lies inside one range and splits it: [2, 9) without [4, 6) leaves [2, 4)
            // and [6, 9).
            if (range.second > second)
                return insert_range(std::next(it), {second, range.second});
            ++it;
        }
        else if (range.second <= second) {
            it = erase_range(it);
        }
        else {
            set_range(it, {second, range.second});
            return it;
        }
    }
    return it;
}

// Replaces a range in place and refreshes the counts and the chunk's bounds. Keeping it in order
// and clear of its neighbours is up to the caller.
void IndexSet::set_range(const_iterator it, value_type value) noexcept
{
    Chunk& chunk = m_chunks[it.m_chunk];
    Range& range = chunk.ranges[it.m_range];
    // Wrapping arithmetic: the sum is right whichever way the length moves.
    chunk.count = chunk.count - (range.second - range.first) + (value.second - value.first);
    m_count = m_count - (range.second - range.first) + (value.second - value.first);
    range = value;
    if (it.m_range == 0)
        chunk.begin = value.first;
    if (it.m_range + 1 == chunk.ranges.size())
        chunk.end = value.second;
}

// Puts value before `it` and returns its place. It joins nothing, so callers must have dealt with
// touching ranges.
IndexSet::const_iterator IndexSet::insert_range(const_iterator it, value_type value)
{
    if (it == end()) {
        add_back(value);
        return std::prev(end());
    }
    // Must come before the chunk reference is taken, since a split inserts into m_chunks and can
    // move every chunk.
    it = make_room(it);
    Chunk& chunk = chunk_of(it);
    chunk.ranges.insert(chunk.ranges.begin() + it.m_range, value);
    chunk.count += value.second - value.first;
    m_count += value.second - value.first;
    chunk.begin = std::min(chunk.begin, value.first);
    chunk.end = std::max(chunk.end, value.second);
    return it;
}

// Returns the place of the range that followed the erased one.
IndexSet::const_iterator IndexSet::erase_range(const_iterator it)
{
    size_t c = it.m_chunk;
    size_t r = it.m_range;
    Chunk& chunk = m_chunks[c];
    chunk.count -= chunk.ranges[r].second - chunk.ranges[r].first;
    m_count -= chunk.ranges[r].second - chunk.ranges[r].first;
    chunk.ranges.erase(chunk.ranges.begin() + r);
    // An empty chunk is dropped, as others read its first and last range unchecked. The next chunk
    // slides into the same index.
    if (chunk.ranges.empty()) {
        m_chunks.erase(m_chunks.begin() + c);
        return {&m_chunks, c, 0};
    }
    chunk.begin = chunk.ranges.front().first;
    chunk.end = chunk.ranges.back().second;
    return at(c, r);
}

// Appends without joining; a caller whose value touches the last range has to merge it itself. A
// full last chunk is left full and a new one started, so ascending adds pack chunks tightly.
void IndexSet::add_back(value_type value)
{
    if (!m_chunks.empty()) {
        const Chunk& range = m_chunks.back();
        TESSEL_ASSERT(range.end <= value.first);
    }
    m_count += value.second - value.first;
    if (m_chunks.empty() || m_chunks.back().ranges.size() == max_chunk_size) {
        Chunk chunk;
        chunk.ranges.push_back(value);
        chunk.begin = value.first;
        chunk.end = value.second;
        chunk.count = value.second - value.first;
        m_chunks.push_back(std::move(chunk));
        return;
    }
    Chunk& chunk = m_chunks.back();
    chunk.ranges.push_back(value);
    chunk.end = value.second;
    chunk.count += value.second - value.first;
}

// Splits a full chunk 128/128 so that it can take one more range; the
// returned position names the same range as it.
IndexSet::const_iterator IndexSet::make_room(const_iterator it)
{
    constexpr size_t half = max_chunk_size / 2;
    size_t c = it.m_chunk;
    if (m_chunks[c].ranges.size() < max_chunk_size)
        return it;
    Chunk upper;
    upper.ranges.reserve(half);
    {
        // The reference lives only in this block: the insert below may reallocate m_chunks.
        Chunk& full = m_chunks[c];
        upper.ranges.assign(full.ranges.begin() + half, full.ranges.end());
        full.ranges.erase(full.ranges.begin() + half, full.ranges.end());
        upper.begin = upper.ranges.front().first;
        upper.end = upper.ranges.back().second;
        for (auto& range : upper.ranges)
            upper.count += range.second - range.first;
        full.end = full.ranges.back().second;
        full.count -= upper.count;
    }
    m_chunks.insert(m_chunks.begin() + c + 1, std::move(upper));
    // With halves of 128, range 200 of the full chunk is range 72 of the new one.
    if (it.m_range >= half)
        return {&m_chunks, c + 1, it.m_range - half};
    return {&m_chunks, c, it.m_range};
}

// Moves every range from `from` to the end of the set, so the cost grows with the ranges above it.
void IndexSet::move_up(const_iterator from, size_t by) noexcept
{
    size_t r = from.m_range;
    for (size_t c = from.m_chunk; c < m_chunks.size(); ++c, r = 0) {
        Chunk& chunk = m_chunks[c];
        for (; r < chunk.ranges.size(); ++r) {
            Range& range = chunk.ranges[r];
            range.first += by;
            if (range.second == npos) {
                // An open range starts later but keeps its end, so it loses positions; a closed
                // range keeps its length and needs no change to the counts.
                chunk.count -= by;
                m_count -= by;
            }
            else
                range.second += by;
        }
        chunk.begin = chunk.ranges.front().first;
        chunk.end = chunk.ranges.back().second;
    }
}

// Closes the gap left by one erased position. The ranges moved must start above 0, and the caller
// must already have merged any that would come to touch.
void IndexSet::move_down_one(const_iterator from) noexcept
{
    size_t r = from.m_range;
    for (size_t c = from.m_chunk; c < m_chunks.size(); ++c, r = 0) {
        Chunk& chunk = m_chunks[c];
        for (; r < chunk.ranges.size(); ++r) {
            Range& range = chunk.ranges[r];
            --range.first;
            if (range.second == npos) {
                // The mirror of move_up: an open range starts one earlier and so gains a position.
                ++chunk.count;
                ++m_count;
            }
            else
                --range.second;
        }
        chunk.begin = chunk.ranges.front().first;
        chunk.end = chunk.ranges.back().second;
    }
}

} // namespace tessel
