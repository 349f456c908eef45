/*
 * Keeps values of differing types in one column by splitting each row into a type code and a data
 * cell, with bodies and timestamps held in pools that the cell names by entry number. Writers
 * first pass the old value through clear_value, which releases whatever the cell owned outside
 * itself, and then change the types and the data in step, so that both keep the same number of
 * rows. Readers match the stored type against the kind asked for before they decode the payload.
 * Damaged input is refused where a write or a refresh would build on it, while the noexcept
 * readers note it and return a null or zero.
 */
#include <tessel/column_mixed.hpp>

#include <cstring>

#include <tessel/impl/destroy_guard.hpp>
#include <tessel/impl/output_stream.hpp>
#include <tessel/util/assert.hpp>

namespace tessel {

namespace {

// Bit 63 of a 64-bit value, the one that tagged() shifts out. The type codes mixcol_NegInt and
// mixcol_NegDouble record that it was set, and get_int and get_double put it back.
constexpr uint64_t sign_bit = uint64_t(1) << 63;

// A payload stored in a data cell: shifted left with the tag bit set.
inline int64_t tagged(uint64_t payload) noexcept
{
    // The set low bit keeps a small value from looking like a ref, since refs are multiples of 8.
    // For example, payload 3 is stored as 7, and get_payload shifts 7 right to give 3 again.
    return int64_t((payload << 1) | 1);
}

} // namespace

// --- RefsColumn ---

MixedColumn::RefsColumn::~RefsColumn() noexcept = default;

void MixedColumn::RefsColumn::insert_rows(size_t row_ndx, size_t num_rows_to_insert, size_t prior_num_rows, bool)
{
    TESSEL_ASSERT(row_ndx <= prior_num_rows);
    bool is_append = row_ndx == prior_num_rows;
    // npos tells the insert to append. Only an insertion before the end renumbers existing rows,
    // so only then do the cached subtable accessors have to shift.
    insert(is_append ? npos : row_ndx, tagged(0), num_rows_to_insert);
    if (!is_append)
        shift_accessors_for_insert(row_ndx, num_rows_to_insert);
}

void MixedColumn::RefsColumn::refresh_accessor_tree(size_t new_col_ndx, const Spec& spec)
{
    IntegerColumn::refresh_accessor_tree(new_col_ndx, spec);
    // The subtable map is shared state, so its refresh runs under its lock, after the column's own
    // tree has been refreshed.
    std::lock_guard<std::recursive_mutex> lock(m_subtable_map_lock);
    m_subtable_map.refresh_accessor_tree();
}

// --- MixedColumn ---

MixedColumn::MixedColumn(Allocator& alloc, ref_type ref, Table* table, size_t column_ndx)
    : ColumnBaseSimple(std::make_unique<Array>(alloc), column_ndx)
{
    // Runs before any accessor is attached, so that a damaged top is refused before its elements
    // are used as the roots of typed columns.
    check_parts(alloc, ref);
    m_array->init_from_ref(ref);
    m_types = std::make_unique<IntegerColumn>(alloc, m_array->checked_ref(0));
    m_types->set_parent(m_array.get(), 0);
    m_data = std::make_unique<RefsColumn>(alloc, m_array->checked_ref(1), table, column_ndx);
    m_data->set_parent(m_array.get(), 1);
    // Every row index is applied to both columns, and the getters check it against the types
    // alone. The data must therefore have just as many rows.
    if (m_types->size() != m_data->size())
        alloc.refuse_damage("a mixed column's types and values differ in number");
    attach_pools();
}

// Works on the raw node header and elements, without needing a column accessor, so both the
// constructor and refresh_accessor_tree can call it before they adopt the ref. It checks the
// number of parts first, then each part's ref, then the role of the node behind it.
void MixedColumn::check_parts(Allocator& alloc, ref_type ref)
{
    MemRef mem(ref, alloc);
    const char* top = mem.get_addr();
    size_t top_size = Array::get_size_from_header(top);
    if (top_size < 2 || top_size > 4 || !Array::get_hasrefs_from_header(top))
        alloc.refuse_damage("a mixed column's top array is no list of its parts");
    auto check = [&](size_t k, const NodeRole& role) {
        // A null element, or one that is not a multiple of 8, cannot be a node's ref. A tagged
        // integer such as 7 is rejected here, before anything is read through it.
        StoredRef part = Array::get_as_ref(top, k);
        if (part.is_null() || part.unchecked() % 8 != 0)
            alloc.refuse_damage("a mixed column's top array is no list of its parts");
        Array::check_role(alloc, MemRef(Array::checked_child_ref(alloc, ref, part), alloc), role);
    };
    check(0, node_role::int_tree);
    check(1, node_role::refs_tree);
    if (top_size >= 3)
        check(2, node_role::binary_tree);
    if (top_size >= 4)
        check(3, node_role::top);
}

MixedColumn::~MixedColumn() noexcept
{
    m_timestamp_data.reset();
    m_binary_data.reset();
    m_data.reset();
    m_types.reset();
}

// Makes the pool accessors match the top array's present size: three elements mean a binary pool,
// four a timestamp pool as well. Both pointers are reset first, so that after a refresh to a top
// with fewer elements the missing pool's pointer is null, which the readers test for.
void MixedColumn::attach_pools()
{
    Allocator& alloc = get_alloc();
    size_t top_size = m_array->size();
    m_binary_data.reset();
    m_timestamp_data.reset();
    if (top_size >= 3) {
        m_binary_data = std::make_unique<BinaryColumn>(alloc, m_array->checked_ref(2), false);
        m_binary_data->set_parent(m_array.get(), 2);
    }
    if (top_size >= 4) {
        m_timestamp_data = std::make_unique<TimestampColumn>(true, alloc, m_array->checked_ref(3));
        m_timestamp_data->set_parent(m_array.get(), 3);
    }
}

// Builds only the two parts that are always there; the pools are left out until needed. Each new
// part has its own guard until the top array holds its ref, after which the top's deep guard
// covers it, so an exception at any step frees what was made so far.
ref_type MixedColumn::create(Allocator& alloc, size_t size)
{
    Array top(alloc);
    top.create(Array::type_HasRefs);
    _impl::DeepDestroyGuard top_guard(top);
    {
        ref_type types = IntegerColumn::create(alloc, Array::type_Normal, size, 0);
        _impl::RefDestroyGuard guard(types, alloc);
        top.add(int64_t(types));
        guard.release();
    }
    {
        // A tagged 0 in every cell: each row reads as the integer 0.
        ref_type data = IntegerColumn::create(alloc, Array::type_HasRefs, size, tagged(0));
        _impl::RefDestroyGuard guard(data, alloc);
        top.add(int64_t(data));
        guard.release();
    }
    top_guard.release();
    return top.get_ref();
}

// Adds an empty body pool as element 2 on first need and does nothing when there is one. A pool's
// place in the top array is its meaning, hence the assertion that exactly the types and the data
// precede it.
void MixedColumn::ensure_binary_data()
{
    if (m_binary_data)
        return;
    Allocator& alloc = get_alloc();
    ref_type ref = BinaryColumn::create(alloc, 0, true);
    _impl::RefDestroyGuard guard(ref, alloc);
    TESSEL_ASSERT_EX(m_array->size() == 2, m_array->size());
    m_array->add(int64_t(ref));
    // From the add on, the top array owns the pool, so the guard must let go or the pool would be
    // freed while still referenced.
    guard.release();
    m_binary_data = std::make_unique<BinaryColumn>(alloc, ref, false);
    m_binary_data->set_parent(m_array.get(), 2);
}

// The bounds check for the writing paths, which refuse a bad entry where get_body only notes it. A
// caller without the pool passes size 0, so every entry is refused before the null pool pointer
// could be used.
size_t MixedColumn::entry_of(size_t row_ndx, size_t pool_size) const
{
    // A cell of the file may name a value past its pool, or in a pool the
    // column does not have.
    size_t entry = size_t(get_payload(row_ndx));
    if (TESSEL_UNLIKELY(entry >= pool_size))
        get_alloc().refuse_damage("a mixed cell names a value its column does not hold");
    return entry;
}

// The first step of overwriting or removing a row. It does not drop a subtable's accessor; the
// returned old type lets set_string see that it has to.
MixedColumn::MixedColType MixedColumn::clear_value(size_t row_ndx, MixedColType new_type)
{
    TESSEL_ASSERT(row_ndx < m_types->size());
    MixedColType old_type = get_stored_type(row_ndx);
    switch (old_type) {
        case mixcol_Int:
        case mixcol_Bool:
        case mixcol_OldDateTime:
        case mixcol_Float:
        case mixcol_Double:
        case mixcol_NegDouble:
        case mixcol_NegInt:
            break;
        case mixcol_String:
        case mixcol_Binary: {
            size_t entry = entry_of(row_ndx, m_binary_data ? m_binary_data->size() : 0);
            // Only the last entry can leave the pool without renumbering others that cells still
            // name. In a pool of five, entry 4 is erased and the pool shrinks to four, while entry
            // 2 becomes a null and entries 3 and 4 keep their numbers.
            if (entry == m_binary_data->size() - 1)
                m_binary_data->do_erase(entry, true);
            else
                m_binary_data->set(entry, BinaryData());
            break;
        }
        case mixcol_Timestamp: {
            size_t entry = entry_of(row_ndx, m_timestamp_data ? m_timestamp_data->size() : 0);
            if (entry == m_timestamp_data->size() - 1)
                m_timestamp_data->erase(entry, true);
            else
                m_timestamp_data->set(entry, Timestamp());
            break;
        }
        case mixcol_Table: {
            // A subtable the read layer reads as none is left where it is.
            if (ref_type top_ref = m_data->get_child_ref(row_ndx))
                Array::destroy_deep(top_ref, get_alloc());
            break;
        }
        default:
            // What the old value holds outside the cell is unknown, so it
            // cannot be let go of.
            get_alloc().refuse_damage("a mixed column holds a cell of no type it stores");
    }
    if (old_type != new_type)
        m_types->set(row_ndx, new_type);
    // Overwrites a subtable ref that was just freed, so that a later removal of the cell does not
    // meet it again. The 0 is untagged, but its payload still reads as 0.
    m_data->set(row_ndx, 0);
    return old_type;
}

// A cell that already names a body keeps its entry and only the body changes, so repeated writes
// do not grow the pool. Any other cell is cleared and given a new entry at the end of the pool.
void MixedColumn::set_string(size_t row_ndx, StringData value)
{
    TESSEL_ASSERT(row_ndx < m_types->size());
    ensure_binary_data();
    BinaryData body(value.data(), value.size());
    MixedColType old_type = get_stored_type(row_ndx);
    if (old_type == mixcol_String || old_type == mixcol_Binary) {
        // The cell's entry takes the new body.
        m_binary_data->set(entry_of(row_ndx, m_binary_data->size()), body, true);
        // Strings and binaries share one pool, so turning a binary into a string needs only the
        // new type code; the data cell stays valid.
        if (old_type == mixcol_Binary)
            m_types->set(row_ndx, mixcol_String);
        return;
    }
    old_type = clear_value(row_ndx, mixcol_String);
    if (old_type == mixcol_Table)
        m_data->drop_subtable_accessor(row_ndx);
    // The size before the add is the index of the new body. With three bodies in the pool the new
    // one is entry 3, and the cell stores tagged(3), which is 7.
    size_t entry = m_binary_data->size();
    m_binary_data->add(body, true);
    m_data->set(row_ndx, tagged(entry));
}

// The new type codes and the tagged 0 cells agree on the integer 0. Nulls cannot be asked for, as
// the column is not nullable.
void MixedColumn::insert_rows(size_t row_ndx, size_t num_rows_to_insert, size_t prior_num_rows, bool insert_nulls)
{
    TESSEL_ASSERT(row_ndx <= prior_num_rows);
    TESSEL_ASSERT(!insert_nulls);
    bool is_append = row_ndx == prior_num_rows;
    m_types->insert(is_append ? npos : row_ndx, mixcol_Int, num_rows_to_insert);
    m_data->insert_rows(row_ndx, num_rows_to_insert, prior_num_rows, false);
}

void MixedColumn::erase_rows(size_t row_ndx, size_t num_rows_to_erase, size_t prior_num_rows, bool)
{
    TESSEL_ASSERT(num_rows_to_erase <= prior_num_rows);
    // The count was checked against prior_num_rows just before, so this subtraction cannot wrap
    // around.
    TESSEL_ASSERT(row_ndx <= prior_num_rows - num_rows_to_erase);
    bool is_last = row_ndx + num_rows_to_erase == prior_num_rows;
    // Last first, so that bodies at the end of a pool leave it.
    for (size_t i = num_rows_to_erase; i-- > 0;) {
        // If the rows name entries 0, 1 and 2 of a pool of three, clearing them backwards erases
        // all three, while going forwards would leave two null holes. The order also keeps is_last
        // true for each single erase when the range ends the column.
        clear_value(row_ndx + i, mixcol_Int);
        m_types->erase(row_ndx + i, is_last);
    }
    // The data cells go only after the loop, because clear_value reads and writes them at their
    // old row numbers.
    m_data->erase_rows(row_ndx, num_rows_to_erase, prior_num_rows, false);
}

void MixedColumn::move_last_row_over(size_t row_ndx, size_t prior_num_rows, bool)
{
    TESSEL_ASSERT(row_ndx < prior_num_rows);
    // The overwritten row lets go of its value first, while its cell is still there to be read.
    // The last row's pool entry needs no change, since its cell moves along with its type.
    clear_value(row_ndx, mixcol_Int);
    m_types->move_last_over(row_ndx, prior_num_rows - 1);
    m_data->move_last_row_over(row_ndx, prior_num_rows, false);
}

void MixedColumn::clear(size_t num_rows, bool)
{
    // Accessors are let go of before the clear frees the subtables they refer to. The pools are
    // then emptied as a whole, with no clear_value per row, and stay in the top array for reuse.
    m_data->discard_child_accessors();
    m_types->clear();
    // The data cells' leaves have refs: every subtable goes with them.
    m_data->clear(num_rows, false);
    if (m_binary_data)
        m_binary_data->clear();
    if (m_timestamp_data)
        m_timestamp_data->clear(m_timestamp_data->size(), false);
}

void MixedColumn::swap_rows(size_t row_ndx_1, size_t row_ndx_2)
{
    TESSEL_ASSERT_3(row_ndx_1, <=, size());
    TESSEL_ASSERT_3(row_ndx_2, <=, size());
    // Type and cell must move together, or a payload would be decoded as the wrong kind. Pool
    // entries stay put, as the cells carry their numbers.
    m_types->swap_rows(row_ndx_1, row_ndx_2);
    m_data->swap_rows(row_ndx_1, row_ndx_2);
}

StringData MixedColumn::get_index_data(size_t, StringIndex::StringConversionBuffer&) const noexcept
{
    TESSEL_TERMINATE("Assertion failed: false && \"Index not supported for MixedColumn yet.\"");
}

ref_type MixedColumn::write(size_t slice_offset, size_t slice_size, size_t table_size,
                            _impl::OutputStream& out) const
{
    // The new top is only a temporary in the default allocator. Its elements are the refs that the
    // parts were given in the output, so it is written shallowly and then destroyed on its own.
    Allocator& scratch = Allocator::get_default();
    Array top(scratch);
    top.create(Array::type_HasRefs);
    _impl::DeepDestroyGuard guard(top, false);
    top.add(int64_t(m_types->write(slice_offset, slice_size, table_size, out)));
    top.add(int64_t(m_data->write(slice_offset, slice_size, table_size, out)));
    // The pools go whole: the cells of the slice keep their entries.
    for (size_t i = 2; i < m_array->size(); ++i) {
        Array pool(get_alloc());
        pool.init_from_ref(m_array->get_child_ref(i));
        top.add(int64_t(pool.write(out, pool.has_refs(), false)));
    }
    ref_type ref = top.do_write_shallow(out);
    top.destroy();
    return ref;
}

void MixedColumn::update_from_parent(size_t old_baseline) noexcept
{
    // The top comes first, since the parts take their refs from it. If it did not change, neither
    // did anything below it, and the walk stops here.
    if (!m_array->update_from_parent(old_baseline))
        return;
    m_types->update_from_parent(old_baseline);
    m_data->update_from_parent(old_baseline);
    if (m_binary_data)
        m_binary_data->update_from_parent(old_baseline);
    if (m_timestamp_data)
        m_timestamp_data->update_from_parent(old_baseline);
}

// Of the column's parts only the data cells have accessors tied to rows, namely those of
// subtables. This method and the adjust_acc methods below therefore forward to m_data alone and
// leave the types and pools untouched.
Table* MixedColumn::get_subtable_accessor(size_t row_ndx) const noexcept
{
    return m_data->get_subtable_accessor(row_ndx);
}

void MixedColumn::drop_subtable_accessor(size_t row_ndx) noexcept
{
    m_data->drop_subtable_accessor(row_ndx);
}

void MixedColumn::adjust_acc_insert_rows(size_t row_ndx, size_t num_rows) noexcept
{
    m_data->adjust_acc_insert_rows(row_ndx, num_rows);
}

void MixedColumn::adjust_acc_erase_row(size_t row_ndx) noexcept
{
    m_data->adjust_acc_erase_row(row_ndx);
}

void MixedColumn::adjust_acc_move_over(size_t from_row_ndx, size_t to_row_ndx) noexcept
{
    m_data->adjust_acc_move_over(from_row_ndx, to_row_ndx);
}

void MixedColumn::adjust_acc_swap_rows(size_t row_ndx_1, size_t row_ndx_2) noexcept
{
    m_data->adjust_acc_swap_rows(row_ndx_1, row_ndx_2);
}

void MixedColumn::adjust_acc_move_row(size_t from_ndx, size_t to_ndx) noexcept
{
    m_data->adjust_acc_move_row(from_ndx, to_ndx);
}

void MixedColumn::adjust_acc_clear() noexcept
{
    m_data->adjust_acc_clear();
}

void MixedColumn::mark(int mask) noexcept
{
    m_data->mark(mask);
}

int MixedColumn::compare_values(size_t, size_t) const noexcept
{
    TESSEL_ASSERT(false);
    return 0;
}

void MixedColumn::refresh_accessor_tree(size_t new_col_ndx, const Spec& spec)
{
    m_column_ndx = new_col_ndx;
    // Another transaction's parts are checked as new ones are.
    check_parts(get_alloc(), m_array->get_parent()->get_child_ref(m_array->get_ndx_in_parent()));
    m_array->init_from_parent();
    // The types column is internal and has no column index in the table, hence npos, while the
    // data column needs the real index as the parent of subtable accessors.
    m_types->refresh_accessor_tree(npos, spec);
    m_data->refresh_accessor_tree(new_col_ndx, spec);
    // The pools are rebuilt instead of refreshed, because the new top may have more or fewer of
    // them than the old one.
    attach_pools();
}

void MixedColumn::discard_child_accessors() noexcept
{
    m_data->discard_child_accessors();
}

// The two codes that only preserve a sign bit are folded into their public types. Other codes are
// passed on by value, as the enumerators match those of DataType.
DataType MixedColumn::get_type(size_t row_ndx) const noexcept
{
    TESSEL_ASSERT_EX(row_ndx < m_types->size(), row_ndx, m_types->size());
    MixedColType type = get_stored_type(row_ndx);
    switch (type) {
        case mixcol_NegDouble:
            return type_Double;
        case mixcol_NegInt:
            return type_Int;
        default:
            return DataType(type);
    }
}

bool MixedColumn::holds(MixedColType stored, MixedColType type, MixedColType or_type) const noexcept
{
    // A caller that asks for a kind the cell's type does not name read that
    // type from other bytes of a damaged file (a types node swapped with
    // another, say): the cell reads as the kind's null or zero, marked.
    if (TESSEL_LIKELY(stored == type || stored == or_type))
        return true;
    get_alloc().note_damage();
    return false;
}

int64_t MixedColumn::get_int(size_t row_ndx) const noexcept
{
    TESSEL_ASSERT_EX(row_ndx < m_types->size(), row_ndx, m_types->size());
    MixedColType col_type = get_stored_type(row_ndx);
    if (TESSEL_UNLIKELY(!holds(col_type, mixcol_Int, mixcol_NegInt)))
        return 0;
    uint64_t value = get_payload(row_ndx);
    // For -1 all 64 bits are set; the tag shift drops the top one, so the payload reads as 2^63 -
    // 1, and setting the bit again gives -1. The code marks a lost bit, not a negated magnitude.
    if (col_type == mixcol_NegInt)
        value |= sign_bit;
    return int64_t(value);
}

bool MixedColumn::get_bool(size_t row_ndx) const noexcept
{
    TESSEL_ASSERT_EX(row_ndx < m_types->size(), row_ndx, m_types->size());
    if (TESSEL_UNLIKELY(!holds(get_stored_type(row_ndx), mixcol_Bool)))
        return false;
    // Compares the cell with its tag still on: false is stored as 1 and true as 3.
    return m_data->get(row_ndx) > 1;
}

int64_t MixedColumn::get_olddatetime(size_t row_ndx) const noexcept
{
    TESSEL_ASSERT_EX(row_ndx < m_types->size(), row_ndx, m_types->size());
    if (TESSEL_UNLIKELY(!holds(get_stored_type(row_ndx), mixcol_OldDateTime)))
        return 0;
    return int64_t(get_payload(row_ndx));
}

float MixedColumn::get_float(size_t row_ndx) const noexcept
{
    TESSEL_ASSERT_EX(row_ndx < m_types->size(), row_ndx, m_types->size());
    if (TESSEL_UNLIKELY(!holds(get_stored_type(row_ndx), mixcol_Float)))
        return 0;
    // A float's 32 bits sit in the low half of the payload, so they need no separate code for the
    // sign.
    uint32_t bits = uint32_t(get_payload(row_ndx));
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

double MixedColumn::get_double(size_t row_ndx) const noexcept
{
    TESSEL_ASSERT_EX(row_ndx < m_types->size(), row_ndx, m_types->size());
    MixedColType col_type = get_stored_type(row_ndx);
    if (TESSEL_UNLIKELY(!holds(col_type, mixcol_Double, mixcol_NegDouble)))
        return 0;
    uint64_t bits = get_payload(row_ndx);
    // The bits of -2.0 without the top one are those of 2.0, and setting it restores the sign. The
    // memcpy then reinterprets the bits without converting the number.
    if (col_type == mixcol_NegDouble)
        bits |= sign_bit;
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

StringData MixedColumn::get_string(size_t row_ndx) const noexcept
{
    TESSEL_ASSERT_EX(row_ndx < m_types->size(), row_ndx, m_types->size());
    if (TESSEL_UNLIKELY(!holds(get_stored_type(row_ndx), mixcol_String)))
        return StringData();
    BinaryData body = get_body(row_ndx);
    // The body ends with a zero byte that is not part of the string; one
    // without it is damage, read as null.
    if (TESSEL_UNLIKELY(body.size() == 0)) {
        if (!body.is_null())
            get_alloc().note_damage();
        return StringData();
    }
    // The string "abc" has a body of four bytes and is returned with size 3. An empty string still
    // has its one zero byte, which tells it apart from a null body.
    return StringData(body.data(), body.size() - 1);
}

BinaryData MixedColumn::get_binary(size_t row_ndx) const noexcept
{
    TESSEL_ASSERT_EX(row_ndx < m_types->size(), row_ndx, m_types->size());
    if (TESSEL_UNLIKELY(!holds(get_stored_type(row_ndx), mixcol_Binary)))
        return BinaryData();
    return get_body(row_ndx);
}

// Shared by get_string and get_binary, which have checked the cell's type by then. Being noexcept,
// it marks the damage and returns null where entry_of would refuse.
BinaryData MixedColumn::get_body(size_t row_ndx) const noexcept
{
    // The cell's payload comes from the file: it names a body the column
    // holds, or the cell reads as null.
    size_t body_ndx = size_t(get_payload(row_ndx));
    if (TESSEL_UNLIKELY(!m_binary_data || body_ndx >= m_binary_data->size())) {
        get_alloc().note_damage();
        return BinaryData();
    }
    return m_binary_data->get(body_ndx);
}

Timestamp MixedColumn::get_timestamp(size_t row_ndx) const noexcept
{
    TESSEL_ASSERT_EX(row_ndx < m_types->size(), row_ndx, m_types->size());
    if (TESSEL_UNLIKELY(!holds(get_stored_type(row_ndx), mixcol_Timestamp)))
        return Timestamp();
    // As a body: the payload names a value of the column's timestamps, and
    // a column of the file may have none.
    size_t value_ndx = size_t(get_payload(row_ndx));
    if (TESSEL_UNLIKELY(!m_timestamp_data || value_ndx >= m_timestamp_data->size())) {
        get_alloc().note_damage();
        return Timestamp();
    }
    // An entry that clear_value turned into a null hole would come back as a null timestamp.
    return m_timestamp_data->get_or_null(value_ndx);
}

// Unlike the value getters, this treats another type as an ordinary answer: it returns 0 and notes
// no damage, so callers may use it to ask whether the row has a subtable.
ref_type MixedColumn::get_subtable_ref(size_t row_ndx) const noexcept
{
    TESSEL_ASSERT(row_ndx < m_types->size());
    if (get_stored_type(row_ndx) != mixcol_Table)
        return 0;
    return m_data->get_child_ref(row_ndx);
}

TableRef MixedColumn::get_subtable_tableref(size_t row_ndx)
{
    TESSEL_ASSERT(row_ndx < m_types->size());
    if (get_stored_type(row_ndx) != mixcol_Table)
        return TableRef();
    return m_data->get_subtable_tableref(row_ndx);
}

} // namespace tessel
