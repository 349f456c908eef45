// Integer leaves. `ArrayInteger` is the accessor of a plain integer leaf (an
// ordinary bit-packed node). `ArrayIntNull` stores optional integers in one
// such node without a bitmap: element 0 holds a null marker and a stored
// element equal to it is null; the marker is moved out of the way of every
// value stored. Accessors never own their nodes; one thread at a time.
#ifndef TESSEL_ARRAY_INTEGER_HPP
#define TESSEL_ARRAY_INTEGER_HPP

#include <tessel/array.hpp>
#include <tessel/util/optional.hpp>

namespace tessel {

class ArrayInteger : public Array {
public:
    explicit ArrayInteger(Allocator& alloc) noexcept
        : Array(alloc)
    {
    }

    // Does now whatever a coming change would allocate for: makes the node
    // writable, wide enough for value and roomy enough for new_size
    // elements, changing neither an element nor the size. Afterwards,
    // storing values that fit the width and growing to new_size allocate
    // nothing, so a leaf can prepare all its nodes before it changes any.
    void reserve(size_t new_size, int64_t value);
};

// Stored element 0 is the null marker M; stored element i + 1 is the value
// at index i, null when it equals M. Below width 64, M is the width's upper
// bound, so every other value that fits the width is a legal value; at width
// 64 it is some value no non-null element holds. M changes only when a value
// to be stored would collide with it, together with every null.
class ArrayIntNull : public Array {
public:
    using value_type = util::Optional<int64_t>;

    explicit ArrayIntNull(Allocator& alloc) noexcept
        : Array(alloc)
    {
    }

    // A new leaf of size copies of value (which may be empty).
    static MemRef create_array(Type type, bool context_flag, size_t size, value_type value, Allocator& alloc);
    void create(Type type = type_Normal, bool context_flag = false)
    {
        init_from_mem(create_array(type, context_flag, 0, util::none, m_alloc));
    }

    // Attaches; a node without elements (which must be writable) gets its
    // marker.
    void init_from_mem(MemRef mem);
    template <class T, if_element<T> = 0>
    void init_from_ref(T element) = delete;
    void init_from_ref(ref_type ref)
    {
        init_from_mem(MemRef(m_alloc.translate(ref), ref));
    }
    void init_from_parent()
    {
        init_from_ref(m_parent->get_child_ref(m_ndx_in_parent));
    }

    // A leaf of the file without its marker (damage, the transaction marked)
    // holds no rows, not 2^64 - 1.
    size_t size() const noexcept
    {
        return m_size - (m_size != 0);
    }
    bool is_empty() const noexcept
    {
        return m_size <= 1;
    }
    int64_t null_value() const noexcept
    {
        return Array::get(0);
    }

    value_type get(size_t ndx) const noexcept
    {
        int64_t v = Array::get(ndx + 1);
        return v == Array::get(0) ? value_type() : value_type(v);
    }
    static value_type get(const char* header, size_t ndx) noexcept
    {
        int64_t v = Array::get(header, ndx + 1);
        return v == Array::get(header, 0) ? value_type() : value_type(v);
    }
    bool is_null(size_t ndx) const noexcept
    {
        return Array::get(ndx + 1) == Array::get(0);
    }

    void set(size_t ndx, value_type value);
    void set_null(size_t ndx)
    {
        set(ndx, util::none);
    }
    void insert(size_t ndx, value_type value);
    void add(value_type value)
    {
        insert(size(), value);
    }
    void erase(size_t ndx)
    {
        Array::erase(ndx + 1);
    }
    void truncate(size_t new_size)
    {
        Array::truncate(new_size + 1);
    }
    void clear()
    {
        truncate(0);
    }

    // The leaf search of Array::find in nullable form: indexes are user
    // indexes, and an empty value searches for nulls (Equal finds them,
    // NotEqual finds the non-nulls, Greater and Less find nothing).
    bool find(int cond, Action action, value_type value, size_t start, size_t end, size_t baseindex,
              QueryState<long long>* state, FindCallback callback = {}) const
    {
        return Array::find(cond, action, value.value_or(0), start, end, baseindex, state, true, !value, callback);
    }

    // First user index in [begin, end) holding value (an empty value finds
    // the first null); npos when none.
    size_t find_first(value_type value, size_t begin = 0, size_t end = npos) const;
    // Appends add_offset + i to result (anything with add(int64_t)) for
    // every user index i in [begin, end) holding value.
    template <class Column>
    void find_all(Column& result, value_type value, size_t add_offset = 0, size_t begin = 0,
                  size_t end = npos) const;

    // Makes sure the non-null value v can be stored without meaning null.
    void choose_unused_null_value(int64_t v);
    // Changes the marker to m, keeping every null null.
    void replace_nulls_with(int64_t m);

    ref_type bptree_leaf_insert(size_t ndx, value_type value, TreeInsertState& state);
    MemRef slice(size_t offset, size_t slice_size, Allocator& target_alloc) const;

private:
    // Whether some non-null value equals v.
    bool holds_value(int64_t v) const;
};

template <class Column>
void ArrayIntNull::find_all(Column& result, value_type value, size_t add_offset, size_t begin, size_t end) const
{
    if (end == npos)
        end = size();
    // The kernels collect into a MatchCollector; any column type will do here.
    struct Collector final : MatchCollector {
        explicit Collector(Column& c) noexcept
            : out(c)
        {
        }
        void add(int64_t row) override
        {
            out.add(row);
        }
        Column& out;
    } collector(result);
    QueryState<long long> state;
    state.m_state = int64_t(reinterpret_cast<intptr_t>(static_cast<MatchCollector*>(&collector)));
    state.m_match_count = 0;
    state.m_limit = uint64_t(npos);
    state.m_minmax_index = uint64_t(npos);
    find(cond_Equal, action_CollectAll, value, begin, end, add_offset, &state);
}

} // namespace tessel

#endif // TESSEL_ARRAY_INTEGER_HPP
