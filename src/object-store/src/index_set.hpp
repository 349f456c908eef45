// A sorted set of row positions kept as runs: half-open ranges in chunks of
// at most 256, so that a few long runs cost a few words and an edit touches
// one chunk. A plain value (deep copies, no sharing); one thread at a time.
// A range may end at npos, meaning every position from its first on; every
// operation treats it so and stays bounded.
#ifndef TESSEL_OBJECT_STORE_INDEX_SET_HPP
#define TESSEL_OBJECT_STORE_INDEX_SET_HPP

#include <tessel/alloc.hpp>

#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <type_traits>
#include <utility>
#include <vector>

namespace tessel {

class IndexSet {
public:
    using value_type = std::pair<size_t, size_t>;
    static constexpr size_t max_chunk_size = 256;

    // Invariants kept by every operation: ranges are non-empty and separated
    // (also across chunks: adjacent runs are one range), a chunk holds 1 to
    // 256 of them, and begin, end and count agree with its ranges.
    struct Chunk {
        std::vector<value_type> ranges;
        size_t begin = 0;
        size_t end = 0;
        size_t count = 0;
    };

    // Walks the ranges in ascending order.
    class const_iterator {
    public:
        using iterator_category = std::bidirectional_iterator_tag;
        using value_type = IndexSet::value_type;
        using difference_type = std::ptrdiff_t;
        using pointer = const value_type*;
        using reference = const value_type&;

        const_iterator() noexcept = default;
        reference operator*() const noexcept
        {
            return (*m_chunks)[m_chunk].ranges[m_range];
        }
        pointer operator->() const noexcept
        {
            return &**this;
        }
        const_iterator& operator++() noexcept
        {
            if (++m_range == (*m_chunks)[m_chunk].ranges.size()) {
                ++m_chunk;
                m_range = 0;
            }
            return *this;
        }
        const_iterator operator++(int) noexcept
        {
            auto old = *this;
            ++*this;
            return old;
        }
        const_iterator& operator--() noexcept
        {
            if (m_range == 0)
                m_range = (*m_chunks)[--m_chunk].ranges.size();
            --m_range;
            return *this;
        }
        const_iterator operator--(int) noexcept
        {
            auto old = *this;
            --*this;
            return old;
        }
        bool operator==(const const_iterator& other) const noexcept
        {
            return m_chunk == other.m_chunk && m_range == other.m_range;
        }
        bool operator!=(const const_iterator& other) const noexcept
        {
            return !(*this == other);
        }

    private:
        friend class IndexSet;
        const_iterator(const std::vector<Chunk>* chunks, size_t chunk, size_t range) noexcept
            : m_chunks(chunks)
            , m_chunk(chunk)
            , m_range(range)
        {
        }
        const std::vector<Chunk>* m_chunks = nullptr;
        size_t m_chunk = 0;
        size_t m_range = 0;
    };
    using iterator = const_iterator;

    IndexSet() noexcept = default;
    IndexSet(std::initializer_list<size_t> indexes);

    const_iterator begin() const noexcept
    {
        return {&m_chunks, 0, 0};
    }
    const_iterator end() const noexcept
    {
        return {&m_chunks, m_chunks.size(), 0};
    }
    bool empty() const noexcept
    {
        return m_chunks.empty();
    }
    // The layout, for checks of the invariants.
    const std::vector<Chunk>& chunks() const noexcept
    {
        return m_chunks;
    }

    // Calls f(index) for every position in ascending order. A range ending at
    // npos never ends: f must stop the walk by returning false.
    template <class F>
    void each_index(F&& f) const;

    bool contains(size_t index) const noexcept;
    // The number of positions p with start <= p < end.
    size_t count(size_t start = 0, size_t end = npos) const noexcept;
    // Where index lands when the set's positions are inserted in front of it
    // (index-th position not in the set); npos when that is past every position.
    size_t shift(size_t index) const noexcept;
    // Where index lands when the set's positions are taken out.
    size_t unshift(size_t index) const noexcept
    {
        return index - count(0, index);
    }

    // Plain changes: no other position moves. npos is never a member.
    void add(size_t index);
    void add(const IndexSet& other);
    // Adds shift(index) and returns it.
    size_t add_shifted(size_t index);
    // Adds shift(v - s) for each v of values outside shifted_by, s being the
    // number of positions of shifted_by below v; shift is taken over the set
    // as it was before the call.
    void add_shifted_by(const IndexSet& shifted_by, const IndexSet& values);
    void remove(size_t index, size_t count = 1);
    void remove(const IndexSet& other);
    // Becomes [0, len).
    void set(size_t len);
    void clear() noexcept
    {
        m_chunks.clear();
        m_count = 0;
    }

    // Renumbering changes.
    // count positions are inserted at index: later positions move up, the new
    // ones are added.
    void insert_at(size_t index, size_t count = 1);
    // Each position of positions, ascending, as positions of the result.
    void insert_at(const IndexSet& positions);
    // As insert_at, without adding the new positions.
    void shift_for_insert_at(size_t index, size_t count = 1);
    void shift_for_insert_at(const IndexSet& positions);
    // index leaves the numbering: removed when present, later positions move down.
    void erase_at(size_t index);
    void erase_at(const IndexSet& positions);
    // erase_at(index); returns npos when index was present, else unshift(index)
    // as it was before.
    size_t erase_and_unshift(size_t index);

    class ChunkWriter;

private:
    std::vector<Chunk> m_chunks;
    // The sum of the chunks' counts (wrapping for an open range, as a
    // chunk's count does), so that counts and shifts of positions near the
    // top walk the chunks from there: after a big deletion a change set's
    // positions fill many chunks, and each row it moves asks about the top.
    size_t m_count = 0;

    void adopt(std::vector<Chunk> chunks) noexcept;

    Chunk& chunk_of(const_iterator it) noexcept
    {
        return m_chunks[it.m_chunk];
    }
    value_type& range_at(const_iterator it) noexcept
    {
        return m_chunks[it.m_chunk].ranges[it.m_range];
    }
    const_iterator at(size_t chunk, size_t range) const noexcept;

    const_iterator find(size_t index) const noexcept
    {
        return find(index, begin());
    }
    const_iterator find(size_t index, const_iterator from) const noexcept;
    const_iterator add_at(const_iterator it, size_t index);
    const_iterator add_range(const_iterator from, size_t first, size_t second);
    const_iterator remove_range(const_iterator it, size_t first, size_t second);
    const_iterator insert_range(const_iterator it, value_type value);
    const_iterator erase_range(const_iterator it);
    void set_range(const_iterator it, value_type value) noexcept;
    void erase_found(const_iterator it, size_t index);
    void add_back(value_type value);
    const_iterator make_room(const_iterator it);
    void move_up(const_iterator from, size_t by) noexcept;
    void move_down_one(const_iterator from) noexcept;
};

// A set's membership, shift and unshift of many indexes in any order, a
// search each: the set itself walks its chunks from the start (or for a
// count or shift near the top, from the top), and a big deletion leaves
// many. A snapshot: later changes of the set are not seen. One thread.
class IndexSetCounts {
public:
    explicit IndexSetCounts(const IndexSet& set);
    // set.contains(index).
    bool contains(size_t index) const noexcept;
    // set.shift(index).
    size_t shift(size_t index) const noexcept;
    // set.unshift(index).
    size_t unshift(size_t index) const noexcept;

private:
    struct Entry {
        size_t first, end, before;
    };
    // Ascending; before: the positions of the ranges ahead.
    std::vector<Entry> m_ranges;
    size_t m_total = 0;
};

template <class F>
void IndexSet::each_index(F&& f) const
{
    for (auto& range : *this) {
        for (size_t i = range.first; i < range.second; ++i) {
            if constexpr (std::is_same_v<decltype(f(i)), bool>) {
                if (!f(i))
                    return;
            }
            else {
                f(i);
            }
        }
    }
}

} // namespace tessel

#endif
