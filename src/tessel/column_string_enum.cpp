/*
 * Serves a string column whose rows hold positions in a list of distinct strings. A read takes the
 * row's key from the integer tree and looks the string up in m_keys; a write finds or appends the
 * string there first and then stores its position. Erasing or clearing rows leaves their strings
 * in the list, so keys held by other rows stay valid. Where a search index exists, set and erase
 * change it before the tree, while insert changes the tree first.
 */
#include <tessel/column_string_enum.hpp>

#include <tessel/bptree_tpl.hpp>
#include <tessel/exceptions.hpp>

namespace tessel {

namespace {

// A key past the list names no string: a search passing over it would
// answer for a row whose value nobody read. Looked at once for the part of
// each leaf a search went through, and not at all in a leaf too narrow to
// hold such a key.
void refuse_keys_past_list(const ArrayInteger& leaf, size_t begin, size_t end, size_t num_keys)
{
    // A leaf whose bounds cannot reach past the list needs no scan: with 20 keys, a leaf bounded
    // by 0 and 15 returns here, while with 10 keys it goes on to the scan.
    if (begin >= end || (uint64_t(leaf.get_ubound()) < num_keys && leaf.get_lbound() >= 0))
        return;
    int64_t max = 0, min = 0;
    // Cast to unsigned, a negative maximum fails the first test too; the second catches a negative
    // key among valid ones. With 10 keys, the range 3, -1 has maximum 3 and is refused for its
    // minimum.
    if ((leaf.maximum(max, begin, end) && uint64_t(max) >= num_keys) || (leaf.minimum(min, begin, end) && min < 0))
        leaf.get_alloc().refuse_damage("an enumerated string's key past its keys list");
}

} // namespace

StringEnumColumn::StringEnumColumn(Allocator& alloc, ref_type ref, ref_type keys_ref, bool nullable,
                                   size_t column_ndx)
    : IntegerColumn(alloc, ref, column_ndx)
    , m_keys(alloc, keys_ref, nullable, column_ndx)
    , m_nullable(nullable)
{
}

StringEnumColumn::~StringEnumColumn() noexcept = default;

// --- Reading ---

StringData StringEnumColumn::get(size_t row_ndx) const noexcept
{
    size_t ndx = row_ndx;
    TESSEL_ASSERT_3(ndx, <, IntegerColumn::size());
    // A file made elsewhere may hold a key past the list.
    size_t key = get_key_ndx(row_ndx);
    // A negative key becomes a huge size_t in get_key_ndx and also lands here. The method is
    // noexcept, so the damage is noted and the row reads as null or empty instead of throwing.
    if (TESSEL_UNLIKELY(key >= m_keys.size())) {
        get_alloc().note_damage();
        return m_nullable ? StringData() : StringData("", 0);
    }
    return m_keys.get(key);
}

bool StringEnumColumn::is_null(size_t row_ndx) const noexcept
{
    return m_nullable && get(row_ndx).is_null();
}

StringData StringEnumColumn::get_index_data(size_t row_ndx, StringIndex::StringConversionBuffer&) const noexcept
{
    return get(row_ndx);
}

int StringEnumColumn::compare_values(size_t row_1, size_t row_2) const noexcept
{
    // Keys follow the order of first use, not string order: if zebra came first and apple second,
    // their keys are 0 and 1. The strings themselves have to be compared.
    return StringColumn::compare_strings(get(row_1), get(row_2));
}

// --- Keys ---

size_t StringEnumColumn::find_key(StringData value) const
{
    return m_keys.find_first(value, 0, npos);
}

size_t StringEnumColumn::find_or_add_key(StringData value)
{
    size_t key_ndx = m_keys.find_first(value, 0, npos);
    if (key_ndx != npos)
        return key_ndx;
    // The appended string takes the old size as its position: a list of 3 gives key 3. Existing
    // keys do not move, so no stored row needs a change.
    key_ndx = m_keys.size();
    TESSEL_ASSERT(!(value.is_null() && !m_nullable));
    m_keys.do_insert(npos, value, 1);
    return key_ndx;
}

// --- Changing ---

void StringEnumColumn::set_string(size_t row_ndx, StringData value)
{
    set(row_ndx, value);
}

void StringEnumColumn::set_null(size_t row_ndx)
{
    set(row_ndx, StringData());
}

void StringEnumColumn::set(size_t row_ndx, StringData value)
{
    size_t ndx = row_ndx;
    TESSEL_ASSERT_3(ndx, <, IntegerColumn::size());
    if (value.is_null() && !m_nullable)
        throw LogicError(LogicError::null_into_non_nullable_column);
    // The index is changed while the row still reads as its old value, the same order that
    // swap_rows keeps.
    if (m_search_index)
        m_search_index->set(row_ndx, value);
    size_t key_ndx = find_or_add_key(value);
    m_tree.set(row_ndx, int64_t(key_ndx));
}

void StringEnumColumn::insert(size_t row_ndx, StringData value, size_t num_rows, bool is_append)
{
    // Returning before the key lookup keeps a string that no row would hold out of the list.
    if (num_rows == 0)
        return;
    size_t old_size = IntegerColumn::size();
    // Three ways of saying append become one. With 5 rows, a row_ndx of 5 or npos sends npos to
    // the tree and 5 to the index.
    is_append = is_append || row_ndx == npos || row_ndx == old_size;
    size_t key_ndx = find_or_add_key(value);
    m_tree.insert(is_append ? npos : row_ndx, int64_t(key_ndx), num_rows);
    // An append given as npos is filed from the old end.
    if (m_search_index)
        m_search_index->insert(is_append ? old_size : row_ndx, value, num_rows, is_append);
}

void StringEnumColumn::insert_rows(size_t row_ndx, size_t num_rows_to_insert, size_t prior_num_rows,
                                   bool insert_nulls)
{
    TESSEL_ASSERT(row_ndx <= prior_num_rows);
    // insert_nulls is merely checked; the value comes from m_nullable, so a nullable column gets
    // nulls even when insert_nulls is false.
    TESSEL_ASSERT(!insert_nulls || m_nullable);
    StringData value = m_nullable ? StringData() : StringData("", 0);
    insert(row_ndx, value, num_rows_to_insert, row_ndx == prior_num_rows);
}

void StringEnumColumn::do_erase(size_t row_ndx, bool is_last)
{
    size_t ndx = row_ndx;
    TESSEL_ASSERT_3(ndx, <, IntegerColumn::size());
    // The index goes first, while the row's string can still be read from the tree.
    if (m_search_index)
        m_search_index->erase(row_ndx, is_last);
    m_tree.erase(row_ndx, is_last);
}

void StringEnumColumn::erase_rows(size_t row_ndx, size_t num_rows_to_erase, size_t prior_num_rows, bool)
{
    _impl::erase_rows_from_last(row_ndx, num_rows_to_erase, prior_num_rows, [this](size_t i, bool is_last) {
        do_erase(i, is_last);
    });
}

void StringEnumColumn::move_last_over(size_t row_ndx, size_t last_row_ndx)
{
    TESSEL_ASSERT(row_ndx <= last_row_ndx);
    TESSEL_ASSERT(last_row_ndx + 1 == size());
    if (m_search_index) {
        // No row shifts down here, so the index is told that the row is the last one. With 5 rows
        // and row_ndx 1, row 1 leaves the index, the entry for row 4 is renumbered to 1, and then
        // the tree makes the same move. The last row's string must be read before that move.
        m_search_index->erase(row_ndx, true);
        if (row_ndx != last_row_ndx)
            m_search_index->update_row_index(get(last_row_ndx), last_row_ndx, row_ndx);
    }
    m_tree.move_last_over(row_ndx, last_row_ndx);
}

void StringEnumColumn::move_last_row_over(size_t row_ndx, size_t prior_num_rows, bool)
{
    TESSEL_ASSERT(row_ndx < prior_num_rows);
    move_last_over(row_ndx, prior_num_rows - 1);
}

void StringEnumColumn::swap_rows(size_t row_ndx_1, size_t row_ndx_2)
{
    TESSEL_ASSERT(row_ndx_1 < size());
    TESSEL_ASSERT(row_ndx_2 < size());
    size_t key_1 = get_key_ndx(row_ndx_1);
    size_t key_2 = get_key_ndx(row_ndx_2);
    // The list holds a string once, so rows with equal keys have equal strings and neither index
    // nor tree would change.
    if (key_1 == key_2)
        return;
    // Each row is re-filed and then stored before the other one is: the
    // index compares the values of the rows it holds, which the column
    // must give as filed. The strings live in the key list, which stays.
    StringData a = get(row_ndx_1);
    StringData b = get(row_ndx_2);
    if (m_search_index)
        m_search_index->set(row_ndx_1, b);
    m_tree.set(row_ndx_1, int64_t(key_2));
    if (m_search_index)
        m_search_index->set(row_ndx_2, a);
    m_tree.set(row_ndx_2, int64_t(key_1));
}

void StringEnumColumn::clear(size_t, bool)
{
    m_tree.clear();
    if (m_search_index)
        m_search_index->clear();
}

void StringEnumColumn::destroy() noexcept
{
    m_keys.destroy();
    IntegerColumn::destroy();
}

// --- Searching ---

size_t StringEnumColumn::find_first(StringData value, size_t begin, size_t end) const
{
    // The index is used just for this exact form: an end given as size() covers the same rows but
    // takes the tree scan.
    if (m_search_index && begin == 0 && end == npos)
        return m_search_index->find_first(value);
    TESSEL_ASSERT_3(begin, <=, size());
    TESSEL_ASSERT(end == npos || (begin <= end && end <= size()));
    size_t key_ndx = find_key(value);
    if (key_ndx == npos)
        return npos;
    size_t num_keys = m_keys.size();
    return m_tree.find_first_checked(int64_t(key_ndx), begin, end, [num_keys](const ArrayInteger& leaf, size_t b, size_t e) {
        refuse_keys_past_list(leaf, b, e, num_keys);
    });
}

void StringEnumColumn::find_all(IntegerColumn& result, StringData value, size_t begin, size_t end) const
{
    if (m_search_index && begin == 0 && end == npos) {
        m_search_index->find_all(result, value);
        return;
    }
    TESSEL_ASSERT_3(begin, <=, size());
    TESSEL_ASSERT(end == npos || (begin <= end && end <= size()));
    size_t key_ndx = find_key(value);
    if (key_ndx == npos)
        return;
    size_t num_keys = m_keys.size();
    m_tree.find_all_checked(result, int64_t(key_ndx), begin, end, [num_keys](const ArrayInteger& leaf, size_t b, size_t e) {
        refuse_keys_past_list(leaf, b, e, num_keys);
    });
}

FindRes StringEnumColumn::find_all_indexed(StringData value, InternalFindResult& result) const
{
    TESSEL_ASSERT(m_search_index);
    return m_search_index->find_all_no_copy(value, result);
}

// --- Search index ---

StringIndex* StringEnumColumn::create_search_index()
{
    TESSEL_ASSERT(!m_search_index);
    // The fill step writes through m_search_index, so that member must be set before the step
    // runs. Rows are filed in ascending order, as appends.
    return _impl::create_filled_index(m_search_index, this, get_alloc(), [this] {
        size_t n = size();
        for (size_t row_ndx = 0; row_ndx < n; ++row_ndx)
            m_search_index->insert(row_ndx, get(row_ndx), 1, true);
    });
}

// --- Storage and accessors ---

MemRef StringEnumColumn::clone_deep(Allocator& target_alloc) const
{
    StringColumn copy(target_alloc, StringColumn::create(target_alloc), m_nullable);
    try {
        size_t n = size();
        for (size_t row_ndx = 0; row_ndx < n; ++row_ndx) {
            StringData value = get(row_ndx);
            TESSEL_ASSERT(!(value.is_null() && !m_nullable));
            copy.do_insert(npos, value, 1);
        }
    }
    catch (...) {
        // The accessor going out of scope does not free its nodes, so a copy cut short by an
        // exception has to be destroyed here. On success the same nodes are handed to the caller.
        copy.destroy();
        throw;
    }
    return copy.get_mem();
}

void StringEnumColumn::update_from_parent(size_t old_baseline) noexcept
{
    IntegerColumn::update_from_parent(old_baseline);
    m_keys.update_from_parent(old_baseline);
}

void StringEnumColumn::refresh_accessor_tree(size_t new_col_ndx, const Spec& spec)
{
    m_tree.init_from_parent();
    m_column_ndx = new_col_ndx;
    // The key lists of all enumeration columns sit in the spec in column
    // order: columns added or removed before this one move its list.
    m_keys.set_ndx_in_parent(get_enumkeys_ndx(spec, new_col_ndx));
    m_keys.refresh_accessor_tree(0, spec);
    if (m_search_index) {
        // The index sits in the slot after the column: a tree at position 3 puts it at 4. The
        // tree's position must already be right when this runs, since it is read here and not set.
        m_search_index->set_ndx_in_parent(m_tree.get_ndx_in_parent() + 1);
        m_search_index->refresh_accessor_tree(new_col_ndx, spec);
    }
}

} // namespace tessel
