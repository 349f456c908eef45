#include <tessel/column_timestamp.hpp>

#include <tessel/alloc_slab.hpp>
#include <tessel/impl/destroy_guard.hpp>
#include <tessel/impl/output_stream.hpp>
#include <tessel/util/to_string.hpp>

namespace tessel {

namespace {

using OptInt = util::Optional<int64_t>;

// The nanoseconds are stored sign-extended; their low 32 bits are the value.
int32_t nanoseconds_of(int64_t stored) noexcept
{
    return int32_t(uint32_t(uint64_t(stored)));
}

// Seconds first, then nanoseconds; both signed.
int compare_halves(int64_t s1, int32_t n1, int64_t s2, int32_t n2) noexcept
{
    if (s1 != s2)
        return s1 < s2 ? -1 : 1;
    if (n1 != n2)
        return n1 < n2 ? -1 : 1;
    return 0;
}

// The leaf of one of the trees holding row_ndx, for a query scan: the root
// when it is a leaf, else the caller's accessor attached to the leaf.
template <class Tree, class Leaf>
void get_leaf_of(const Tree& tree, size_t row_ndx, size_t& ndx_in_leaf, TimestampColumn::LeafInfo<Leaf>& info)
{
    if (tree.root_is_leaf()) {
        *info.out_leaf = &tree.root_as_leaf();
        ndx_in_leaf = row_ndx;
        return;
    }
    // A scan's leaf holds just the rows its inner nodes count.
    auto span = tree.root_as_node().find_leaf_span(row_ndx);
    info.in_fallback->init_from_mem(span.mem);
    BpTreeNode::check_leaf_span(tree.get_alloc(), span, info.in_fallback->size(), Tree::leaf_role);
    *info.out_leaf = info.in_fallback;
    ndx_in_leaf = span.ndx_in_leaf;
}

void refuse_top_of_another_shape(const Array& top)
{
    if (top.size() != 2 || !top.has_refs())
        top.get_alloc().refuse_damage("a timestamp column's top array is no pair of seconds and nanoseconds");
}

// The file holds a column's seconds and nanoseconds side by side, one of each
// per row: halves of another number would let a change of a row reach past
// the shorter half.
void refuse_halves_of_another_number(const Array& top, const BpTree<OptInt>& seconds,
                                     const BpTree<int64_t>& nanoseconds)
{
    if (seconds.size() != nanoseconds.size())
        top.get_alloc().refuse_damage("a timestamp column's seconds and nanoseconds differ in number");
}

} // namespace

TimestampColumn::TimestampColumn(bool nullable, Allocator& alloc, ref_type ref, size_t column_ndx)
    : ColumnBaseSimple(std::make_unique<Array>(alloc), column_ndx)
    , m_seconds(std::make_unique<BpTree<OptInt>>(alloc))
    , m_nanoseconds(std::make_unique<BpTree<int64_t>>(alloc))
    , m_nullable(nullable)
{
    m_array->init_from_ref(ref);
    refuse_top_of_another_shape(*m_array);
    Array::check_role(alloc, MemRef(m_array->get_child_ref(0), alloc), node_role::int_tree);
    Array::check_role(alloc, MemRef(m_array->get_child_ref(1), alloc), node_role::int_tree);
    m_seconds->attach_root_from_ref(alloc, m_array->get_child_ref(0));
    m_seconds->set_parent(m_array.get(), 0);
    m_nanoseconds->attach_root_from_ref(alloc, m_array->get_child_ref(1));
    m_nanoseconds->set_parent(m_array.get(), 1);
    refuse_halves_of_another_number(*m_array, *m_seconds, *m_nanoseconds);
}

TimestampColumn::~TimestampColumn() noexcept = default;

ref_type TimestampColumn::create(Allocator& alloc, size_t size, bool nullable)
{
    Array top(alloc);
    top.create(Array::type_HasRefs);
    _impl::DeepDestroyGuard top_guard(top);
    top.add(0);
    top.add(0);
    {
        IntNullColumn::CreateHandler handler(nullable ? OptInt() : OptInt(0), alloc, Array::type_Normal);
        size_t rest = size;
        _impl::RefDestroyGuard seconds(build(rest, 0, alloc, handler), alloc);
        top.set(0, int64_t(seconds.get()));
        seconds.release();
    }
    {
        IntegerColumn::CreateHandler handler(0, alloc, Array::type_Normal);
        size_t rest = size;
        _impl::RefDestroyGuard nanoseconds(build(rest, 0, alloc, handler), alloc);
        top.set(1, int64_t(nanoseconds.get()));
        nanoseconds.release();
    }
    top_guard.release();
    return top.get_ref();
}

size_t TimestampColumn::get_size_from_ref(ref_type root_ref, Allocator& alloc) noexcept
{
    ref_type seconds_ref = Array::held_child_ref(alloc, root_ref, Array::get_as_ref(alloc.translate(root_ref), 0));
    return IntNullColumn::size_from_ref(seconds_ref, alloc);
}

// --- Reading ---

size_t TimestampColumn::size() const noexcept
{
    return m_seconds->size();
}

bool TimestampColumn::is_null(size_t row_ndx) const noexcept
{
    return !m_seconds->get(row_ndx);
}

Timestamp TimestampColumn::get(size_t row_ndx) const
{
    OptInt seconds = m_seconds->get(row_ndx);
    if (!seconds)
        return null_read();
    int32_t nanoseconds = nanoseconds_of(m_nanoseconds->get(row_ndx));
    if (!Timestamp::is_valid(*seconds, nanoseconds))
        get_alloc().refuse_damage(util::format("Timestamp column holds an invalid value in row %1 (seconds %2, "
                                               "nanoseconds %3)",
                                               row_ndx, *seconds, nanoseconds));
    return Timestamp(*seconds, nanoseconds);
}

Timestamp TimestampColumn::null_read() const noexcept
{
    if (TESSEL_LIKELY(m_nullable))
        return Timestamp();
    // The null marker in a column without null: its readers take any value
    // for one they may read, so it reads as the zero time, marked.
    return damaged_read();
}

Timestamp TimestampColumn::damaged_read() const noexcept
{
    get_alloc().note_damage();
    return Timestamp(0, 0);
}

Timestamp TimestampColumn::get_or_null(size_t row_ndx) const noexcept
{
    OptInt seconds = m_seconds->get(row_ndx);
    if (!seconds)
        return null_read();
    int32_t nanoseconds = nanoseconds_of(m_nanoseconds->get(row_ndx));
    // Halves that hold no timestamp together: the row is no null (is_null
    // reads the seconds alone), so it reads as the zero time, marked, in a
    // column with nulls as in one without; its readers take the value as a
    // timestamp's.
    if (TESSEL_UNLIKELY(!Timestamp::is_valid(*seconds, nanoseconds)))
        return damaged_read();
    return Timestamp(*seconds, nanoseconds);
}

StringData TimestampColumn::get_index_data(size_t row_ndx, StringIndex::StringConversionBuffer& buffer) const
    noexcept
{
    OptInt seconds = m_seconds->get(row_ndx);
    if (!seconds)
        return StringData();
    int64_t s = *seconds;
    int32_t n = nanoseconds_of(m_nanoseconds->get(row_ndx));
    std::memcpy(buffer.data(), &s, sizeof s);
    std::memcpy(buffer.data() + sizeof s, &n, sizeof n);
    return StringData(buffer.data(), sizeof s + sizeof n);
}

int TimestampColumn::compare_values(size_t row_1, size_t row_2) const noexcept
{
    OptInt s1 = m_seconds->get(row_1);
    OptInt s2 = m_seconds->get(row_2);
    if (!s1 || !s2) {
        if (!s1 && !s2)
            return 0;
        return !s1 ? 1 : -1;
    }
    int c = compare_halves(*s1, nanoseconds_of(m_nanoseconds->get(row_1)), *s2,
                           nanoseconds_of(m_nanoseconds->get(row_2)));
    return -c;
}

size_t TimestampColumn::find_first(Timestamp value) const
{
    if (value.is_null())
        return m_seconds->find_first(OptInt());
    OptInt seconds(value.get_seconds());
    int32_t nanoseconds = value.get_nanoseconds();
    size_t n = size();
    for (size_t begin = 0; begin < n;) {
        size_t row = m_seconds->find_first(seconds, begin);
        if (row == npos)
            return npos;
        if (nanoseconds_of(m_nanoseconds->get(row)) == nanoseconds)
            return row;
        begin = row + 1;
    }
    return npos;
}

template <class Better>
Timestamp TimestampColumn::extreme(size_t* return_ndx, Better better) const
{
    size_t n = size();
    size_t best_ndx = npos;
    Timestamp best;
    for (size_t row = 0; row < n; ++row) {
        Timestamp t = get(row);
        if (t.is_null())
            continue;
        // Ties keep the first row.
        if (best.is_null() || better(t, best)) {
            best = t;
            best_ndx = row;
        }
    }
    if (return_ndx)
        *return_ndx = best_ndx;
    return best;
}

Timestamp TimestampColumn::maximum(size_t* return_ndx) const
{
    return extreme(return_ndx, [](const Timestamp& a, const Timestamp& b) { return a > b; });
}

Timestamp TimestampColumn::minimum(size_t* return_ndx) const
{
    return extreme(return_ndx, [](const Timestamp& a, const Timestamp& b) { return a < b; });
}

void TimestampColumn::get_seconds_leaf(size_t row_ndx, size_t& ndx_in_leaf, LeafInfo<ArrayIntNull>& info) const
{
    get_leaf_of(*m_seconds, row_ndx, ndx_in_leaf, info);
}

void TimestampColumn::refuse_null_in_seconds_leaf(const ArrayIntNull& leaf) const
{
    TESSEL_ASSERT(!m_nullable);
    // Only the file's leaves can hold what no write of this process puts
    // there. A leaf this transaction wrote is a copy that a change made
    // through checked accessors; checking it on every query would double a
    // scan's cost, and once committed it is a leaf of the file, checked in
    // the next snapshot.
    Allocator& alloc = get_alloc();
    ref_type ref = leaf.get_ref();
    if (!alloc.is_read_only(ref) || m_leaves_without_null.count(ref) != 0)
        return;
    if (TESSEL_UNLIKELY(leaf.find_first(util::none) != npos))
        alloc.refuse_damage("a timestamp column without null holds a null");
    m_leaves_without_null.insert(ref);
}

void TimestampColumn::get_nanoseconds_leaf(size_t row_ndx, size_t& ndx_in_leaf, LeafInfo<ArrayInteger>& info) const
{
    get_leaf_of(*m_nanoseconds, row_ndx, ndx_in_leaf, info);
}

// --- Changing ---

void TimestampColumn::set(size_t row_ndx, Timestamp value)
{
    if (value.is_null()) {
        set_null(row_ndx);
        return;
    }
    // Re-filed in place under the new image; no other row moves.
    if (m_search_index)
        m_search_index->set(row_ndx, value);
    m_seconds->set(row_ndx, OptInt(value.get_seconds()));
    m_nanoseconds->set(row_ndx, value.get_nanoseconds());
}

void TimestampColumn::set_null(size_t row_ndx)
{
    if (m_search_index)
        m_search_index->set(row_ndx, Timestamp());
    m_seconds->set_null(row_ndx);
    m_nanoseconds->set(row_ndx, 0);
}

void TimestampColumn::add(Timestamp value)
{
    size_t row_ndx = size();
    if (value.is_null()) {
        m_seconds->add(OptInt());
        m_nanoseconds->add(0);
    }
    else {
        m_seconds->add(OptInt(value.get_seconds()));
        m_nanoseconds->add(value.get_nanoseconds());
    }
    if (m_search_index)
        m_search_index->insert(row_ndx, value, 1, true);
}

void TimestampColumn::insert_rows(size_t row_ndx, size_t num_rows_to_insert, size_t, bool insert_nulls)
{
    bool is_append = row_ndx == size();
    size_t pos = is_append ? npos : row_ndx;
    m_seconds->insert(pos, insert_nulls ? OptInt() : OptInt(0), num_rows_to_insert);
    m_nanoseconds->insert(pos, 0, num_rows_to_insert);
    // The index renumbers the rows from row_ndx on once, then files the new
    // ones where they now are.
    if (m_search_index)
        m_search_index->insert(row_ndx, insert_nulls ? Timestamp() : Timestamp(0, 0), num_rows_to_insert,
                               is_append);
}

void TimestampColumn::erase(size_t row_ndx, bool is_last)
{
    if (m_search_index)
        m_search_index->erase(row_ndx, is_last);
    m_seconds->erase(row_ndx, is_last);
    m_nanoseconds->erase(row_ndx, is_last);
}

void TimestampColumn::erase_rows(size_t row_ndx, size_t num_rows_to_erase, size_t, bool)
{
    _impl::erase_rows_from_last(row_ndx, num_rows_to_erase, size(), [this](size_t i, bool is_last) {
        erase(i, is_last);
    });
}

void TimestampColumn::move_last_row_over(size_t row_ndx, size_t prior_num_rows, bool)
{
    size_t last_row_ndx = prior_num_rows - 1;
    if (m_search_index) {
        m_search_index->erase(row_ndx, true);
        if (row_ndx != last_row_ndx) {
            StringIndex::StringConversionBuffer buffer;
            m_search_index->update_row_index(get_index_data(last_row_ndx, buffer), last_row_ndx, row_ndx);
        }
    }
    m_seconds->move_last_over(row_ndx, last_row_ndx);
    m_nanoseconds->move_last_over(row_ndx, last_row_ndx);
}

void TimestampColumn::clear(size_t num_rows, bool)
{
    TESSEL_ASSERT(num_rows == m_seconds->size());
    m_seconds->clear();
    m_nanoseconds->clear();
    if (m_search_index)
        m_search_index->clear();
}

void TimestampColumn::swap_rows(size_t row_ndx_1, size_t row_ndx_2)
{
    // Each row is re-filed in place (no other row moves) and stored before
    // the other one is, so that the column always holds what is filed.
    StringIndex::StringConversionBuffer buffer_1;
    StringIndex::StringConversionBuffer buffer_2;
    StringData image_1 = get_index_data(row_ndx_1, buffer_1);
    StringData image_2 = get_index_data(row_ndx_2, buffer_2);
    OptInt seconds_1 = m_seconds->get(row_ndx_1);
    OptInt seconds_2 = m_seconds->get(row_ndx_2);
    int64_t nanoseconds_1 = m_nanoseconds->get(row_ndx_1);
    int64_t nanoseconds_2 = m_nanoseconds->get(row_ndx_2);
    if (m_search_index)
        m_search_index->set(row_ndx_1, image_2);
    m_seconds->set(row_ndx_1, seconds_2);
    m_nanoseconds->set(row_ndx_1, nanoseconds_2);
    if (m_search_index)
        m_search_index->set(row_ndx_2, image_1);
    m_seconds->set(row_ndx_2, seconds_1);
    m_nanoseconds->set(row_ndx_2, nanoseconds_1);
}

void TimestampColumn::destroy() noexcept
{
    if (m_search_index)
        m_search_index->destroy();
    if (m_array->is_attached())
        m_array->destroy_deep();
    m_seconds->detach();
    m_nanoseconds->detach();
}

// --- Search index ---

StringIndex* TimestampColumn::create_search_index()
{
    TESSEL_ASSERT(!has_search_index());
    return _impl::create_filled_index(m_search_index, this, get_alloc(), [this] {
        populate_search_index();
    });
}

void TimestampColumn::populate_search_index()
{
    TESSEL_ASSERT(has_search_index());
    size_t n = size();
    StringIndex::StringConversionBuffer buffer;
    for (size_t row_ndx = 0; row_ndx < n; ++row_ndx)
        m_search_index->insert(row_ndx, get_index_data(row_ndx, buffer), 1, true);
}

void TimestampColumn::destroy_search_index() noexcept
{
    m_search_index.reset();
}

void TimestampColumn::set_search_index_ref(ref_type ref, ArrayParent* parent, size_t ndx_in_parent)
{
    TESSEL_ASSERT(!m_search_index);
    m_search_index = std::make_unique<StringIndex>(ref, parent, ndx_in_parent, this, get_alloc());
}

// --- Storage ---

ref_type TimestampColumn::write(size_t slice_offset, size_t slice_size, size_t table_size,
                                _impl::OutputStream& out) const
{
    ref_type seconds = m_seconds->write(slice_offset, slice_size, table_size, out);
    ref_type nanoseconds = m_nanoseconds->write(slice_offset, slice_size, table_size, out);
    // The refs name written nodes, not nodes of the scratch allocator:
    // only the top node itself is freed.
    Array top(Allocator::get_default());
    top.create(Array::type_HasRefs);
    _impl::DeepDestroyGuard guard(top, false);
    top.add(int64_t(seconds));
    top.add(int64_t(nanoseconds));
    return top.write(out, false, false);
}

void TimestampColumn::set_ndx_in_parent(size_t ndx_in_parent) noexcept
{
    m_array->set_ndx_in_parent(ndx_in_parent);
    if (m_search_index)
        m_search_index->set_ndx_in_parent(ndx_in_parent + 1);
}

void TimestampColumn::update_from_parent(size_t old_baseline) noexcept
{
    m_array->update_from_parent(old_baseline);
    m_seconds->update_from_parent(old_baseline);
    m_nanoseconds->update_from_parent(old_baseline);
    if (m_search_index)
        m_search_index->update_from_parent(old_baseline);
    m_leaves_without_null.clear();
}

void TimestampColumn::refresh_accessor_tree(size_t new_col_ndx, const Spec& spec)
{
    m_column_ndx = new_col_ndx;
    m_leaves_without_null.clear();
    m_array->init_from_parent();
    refuse_top_of_another_shape(*m_array);
    m_seconds->init_from_parent();
    m_nanoseconds->init_from_parent();
    refuse_halves_of_another_number(*m_array, *m_seconds, *m_nanoseconds);
    if (m_search_index)
        m_search_index->refresh_accessor_tree(new_col_ndx, spec);
}

} // namespace tessel
