/*
 * Hands over, reads and reorders a list of row numbers kept in an integer column. Applying a
 * descriptor chain turns the column into pairs of row and position, runs the descriptors over the
 * pairs in chain order, and writes what is left to a new column that replaces the old one. The
 * readers walk the leaves directly and take an unattached column for an empty list. Code here that
 * empties or replaces the list also drops the cached row positions, which describe the former
 * content.
 */
#include <tessel/row_indexes.hpp>

#include <algorithm>
#include <vector>

#include <tessel/column_tpl.hpp>
#include <tessel/impl/destroy_guard.hpp>
#include <tessel/sort_descriptor.hpp>
#include <tessel/util/assert.hpp>

namespace tessel {

RowIndexes::RowIndexes(Allocator& alloc)
    : m_row_indexes(alloc)
{
}

RowIndexes::RowIndexes(IntegerColumn&& column)
    : m_row_indexes(column.get_alloc())
{
    m_row_indexes.take_over(column);
}

RowIndexes::RowIndexes(const RowIndexes& source, PayloadMode mode)
    : m_row_indexes(Allocator::get_default())
    , m_rows_cut_by_limit(source.m_rows_cut_by_limit)
{
    TESSEL_ASSERT(&source.m_row_indexes.get_alloc() == &Allocator::get_default());
    // With PayloadMode::leave the new list stays unattached, yet the count of rows cut by limits
    // has still come across.
    if (mode == PayloadMode::copy && source.m_row_indexes.is_attached()) {
        MemRef mem = source.m_row_indexes.clone_deep(Allocator::get_default());
        m_row_indexes.get_tree().init_from_mem(Allocator::get_default(), mem);
    }
}

RowIndexes::RowIndexes(RowIndexes& source, MoveRows)
    : m_row_indexes(Allocator::get_default())
    , m_rows_cut_by_limit(source.m_rows_cut_by_limit)
{
    // The nodes change owner without being copied, so both lists must use the same allocator.
    TESSEL_ASSERT(&source.m_row_indexes.get_alloc() == &Allocator::get_default());
    if (source.m_row_indexes.is_attached()) {
        // Created before the rows leave the source, so a failed allocation leaves the source as it
        // was. The guard frees the empty tree unless the source has taken it.
        ref_type empty = IntegerColumn::create(Allocator::get_default());
        _impl::RefDestroyGuard guard(empty, Allocator::get_default());
        m_row_indexes.take_over(source.m_row_indexes);
        source.m_row_indexes.get_tree().attach_root_from_ref(Allocator::get_default(), empty);
        guard.release();
        source.forget_row_positions();
    }
}

RowIndexes::~RowIndexes() noexcept = default;

void RowIndexes::reset_row_indexes()
{
    forget_row_positions();
    if (m_row_indexes.is_attached()) {
        m_row_indexes.clear();
        return;
    }
    // An unattached column has no tree to clear, so it gets a new root, which the guard frees if
    // attaching throws.
    Allocator& alloc = m_row_indexes.get_alloc();
    ref_type ref = IntegerColumn::create(alloc);
    _impl::RefDestroyGuard guard(ref, alloc);
    m_row_indexes.get_tree().attach_root_from_ref(alloc, ref);
    guard.release();
}

// A detached entry read as an unsigned row number is npos.
static_assert(size_t(RowIndexes::detached_ref) == npos);

void RowIndexes::refuse_row_past_bound() const
{
    m_row_indexes.get_alloc().refuse_damage("a link names a row past the end of its target table");
}

void RowIndexes::get_rows(std::vector<size_t>& out) const
{
    out.clear();
    if (!m_row_indexes.is_attached())
        return;
    out.resize(m_row_indexes.size());
    size_t* to = out.data();
    _impl::for_each_leaf_range(m_row_indexes, 0, out.size(), [&](const auto& leaf, size_t begin, size_t end, size_t) {
        // The width is dispatched once per leaf, not once per entry: listeners
        // read whole results after every commit.
        return dispatch_width(leaf.get_width(), [&](auto width) {
            constexpr size_t w = decltype(width)::value;
            for (size_t i = begin; i < end; ++i)
                *to++ = size_t(leaf.template get<w>(i));
            return true;
        });
    });
    // A separate pass, and only for a list read from the file: a view's own
    // rows are not checked.
    size_t bound = row_bound();
    // One comparison of the largest row covers the whole list: with a bound of 10, rows 3 and 12
    // give 12 and are refused. A detached entry reads as npos, the largest size_t, so a bounded
    // list that holds one is refused too.
    if (bound != npos) {
        size_t largest = 0;
        for (size_t row : out)
            largest = std::max(largest, row);
        // largest starts at 0, so without the empty test an empty list with a bound of 0 would be
        // refused.
        if (TESSEL_UNLIKELY(!out.empty() && largest >= bound))
            refuse_row_past_bound();
    }
}

bool RowIndexes::lists_rows(const std::vector<size_t>& rows) const
{
    if (!m_row_indexes.is_attached())
        return rows.empty();
    if (m_row_indexes.size() != rows.size())
        return false;
    const size_t* expected = rows.data();
    bool same = true;
    _impl::for_each_leaf_range(m_row_indexes, 0, rows.size(), [&](const auto& leaf, size_t begin, size_t end,
                                                                  size_t) {
        return dispatch_width(leaf.get_width(), [&](auto width) {
            constexpr size_t w = decltype(width)::value;
            // Differences are gathered a stretch at a time, which vectorises.
            for (size_t i = begin; i < end && same;) {
                size_t stop = std::min(end, i + 256);
                // Xor gives 0 only for equal rows, and or-ing keeps every differing bit: 5 against
                // 5 and 7 against 6 gives 0 | 1 = 1, a mismatch.
                size_t difference = 0;
                for (; i < stop; ++i)
                    difference |= size_t(leaf.template get<w>(i)) ^ *expected++;
                same = difference == 0;
            }
            return same;
        });
    });
    return same;
}

void RowIndexes::apply_descriptor_chain(const ViewDescriptorChain& chain)
{
    forget_row_positions();
    // Reset before the early return, so that an empty chain does not leave the count of an earlier
    // application behind.
    m_rows_cut_by_limit = 0;
    size_t n = size();
    if (chain.is_empty() || n == 0)
        return;

    // Kept by the thread: see the scratch lists of the sorter.
    thread_local std::vector<RowIndexPair> pairs;
    pairs.clear();
    pairs.reserve(n);
    size_t num_detached = 0;
    // npos for a view, whose detached entries are npos too.
    size_t bound = row_bound();
    _impl::for_each_leaf_range(m_row_indexes, 0, n, [&](const auto& leaf, size_t begin, size_t end, size_t first) {
        for (size_t i = begin; i < end; ++i) {
            int64_t entry = leaf.get(i);
            // Only an unbounded list may hold detached entries; they are counted here and put back
            // after the last step. In a bounded list -1 becomes npos and falls into the refusal
            // below.
            if (entry == detached_ref && bound == npos)
                ++num_detached;
            else if (TESSEL_UNLIKELY(size_t(entry) >= bound))
                refuse_row_past_bound();
            else
                pairs.push_back({size_t(entry), first + i});
        }
        return true;
    });

    // Summed over the chain's limits and stored only once the new list is in place.
    size_t rows_cut = 0;
    size_t num_descriptors = chain.size();
    for (size_t s = 0; s < num_descriptors; ++s) {
        const BaseDescriptor& descriptor = *chain[s];
        switch (descriptor.get_kind()) {
            case kind_Sort: {
                // The sorter looks up its keys by position, so each step makes its own from the
                // current pairs, and positions may be renumbered only after sorting.
                ColumnSorter sorter = static_cast<const SortDescriptor&>(descriptor).make_sorter(pairs);
                sorter.sort(pairs);
                // Later steps see the sorted order as the current one.
                if (s + 1 < num_descriptors) {
                    for (size_t i = 0; i < pairs.size(); ++i)
                        pairs[i].position = i;
                }
                break;
            }
            case kind_Distinct: {
                ColumnSorter sorter = static_cast<const ColumnsDescriptor&>(descriptor).make_sorter(pairs);
                // A row whose link path leads nowhere has no value to compare, so distinct drops
                // it. It is not counted as cut by a limit.
                if (sorter.has_links()) {
                    pairs.erase(std::remove_if(pairs.begin(), pairs.end(),
                                               [&](const RowIndexPair& p) { return sorter.has_broken_link(p); }),
                                pairs.end());
                }
                // Equal rows sort by position, so the first of each group in
                // the current order survives.
                sorter.sort(pairs);
                if (!pairs.empty()) {
                    // The pairs are sorted, so equal rows are neighbours and each needs comparing
                    // only with the last one kept. Passing false leaves position out of the
                    // comparison; with it, no two pairs would be equal. For values A, A, B at
                    // positions 0, 2, 1, the pairs at 0 and 1 stay.
                    size_t kept = 1;
                    for (size_t i = 1; i < pairs.size(); ++i) {
                        if (sorter(pairs[kept - 1], pairs[i], false))
                            pairs[kept++] = pairs[i];
                    }
                    pairs.resize(kept);
                }
                // A sort that follows fixes its own order, ties broken by
                // position; anything else sees the survivors in their order.
                bool sort_follows = s + 1 < num_descriptors && chain.get_kind_at(s + 1) == kind_Sort;
                if (!sort_follows) {
                    // Sorting by value has mixed the positions, and a limit that came next would
                    // otherwise cut by value instead of by the list's order.
                    std::sort(pairs.begin(), pairs.end(), [](const RowIndexPair& a, const RowIndexPair& b) {
                        return a.position < b.position;
                    });
                }
                break;
            }
            case kind_Limit: {
                size_t limit = static_cast<const LimitDescriptor&>(descriptor).get_limit();
                // With 10 pairs, a limit of 4 adds 6 to rows_cut, and a later limit of 3 adds 1
                // more, 7 in all. Detached entries are not among the pairs, so they use up none of
                // the limit.
                if (pairs.size() > limit) {
                    rows_cut += pairs.size() - limit;
                    pairs.resize(limit);
                }
                break;
            }
            // An include neither removes rows nor changes their order.
            case kind_Include:
                break;
        }
    }

    // Built aside and swapped in, so that a failure while writing leaves the
    // old list whole.
    Allocator& alloc = m_row_indexes.get_alloc();
    IntegerColumn result(alloc, IntegerColumn::create(alloc));
    try {
        thread_local std::vector<int64_t> rows;
        rows.clear();
        rows.reserve(pairs.size() + num_detached);
        for (const RowIndexPair& pair : pairs)
            rows.push_back(int64_t(pair.row));
        // Detached entries lose their old places and go behind all remaining rows, in the number
        // counted at the start.
        rows.insert(rows.end(), num_detached, detached_ref);
        result.append(rows.data(), rows.size());
    }
    catch (...) {
        // The new nodes belong to no list yet, so they are freed here before the error goes on to
        // the caller.
        result.destroy();
        throw;
    }
    m_row_indexes.take_over(result);
    m_rows_cut_by_limit = rows_cut;
}

} // namespace tessel
