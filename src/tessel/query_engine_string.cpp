// The string and binary condition nodes: byte-string conditions on values
// read through a cached string leaf, string-enumeration keys, the string
// search index, or the binary column.
#include <tessel/query_engine.hpp>

#include <algorithm>
#include <cstring>

#include <tessel/array_blobs_big.hpp>
#include <tessel/array_string.hpp>
#include <tessel/array_string_long.hpp>
#include <tessel/column_binary.hpp>
#include <tessel/column_string.hpp>
#include <tessel/column_string_enum.hpp>
#include <tessel/exceptions.hpp>
#include <tessel/index_string.hpp>
#include <tessel/table.hpp>
#include <tessel/util/assert.hpp>

namespace tessel {

namespace {

template <class C, class... Cs>
constexpr bool is_one_of = (std::is_same_v<C, Cs> || ...);

// True for the conditions that ignore case. The nodes fold the needle once at construction for
// these and hand both folded copies to matches().
template <class Cond>
constexpr bool folds_case = is_one_of<Cond, EqualIns, NotEqualIns, BeginsWithIns, EndsWithIns, ContainsIns, LikeIns>;

std::string describe_bytes(util::serializer::DescriptionContext& state, const TableRef& table,
                           const ColumnBase& column, const char* op, StringData needle)
{
    return state.describe_column(table, column.get_column_index()) + " " + op + " " +
           util::serializer::print_value(needle);
}

} // namespace

// --- The string base ---

StringNodeBase::StringNodeBase(StringData needle, size_t column_ndx)
{
    // A null needle leaves m_needle unset while an empty one sets it, so the two stay distinct.
    if (!needle.is_null())
        m_needle.emplace(needle.data(), needle.size());
    m_column_index = column_ndx;
    m_dT = 0.0;
}

// The cached leaf and its ranges are not taken over. With patches the column index is read afresh
// from the accessor, since the column may have moved in its table since the index was stored.
StringNodeBase::StringNodeBase(const StringNodeBase& from, QueryNodeHandoverPatches* patches)
    : ParentNode(from, patches)
    , m_needle(from.m_needle)
    , m_condition_column(from.m_condition_column)
    , m_condition_column_id(from.m_condition_column_id)
    , m_enum_column(from.m_enum_column)
    , m_leaf_kind(from.m_leaf_kind)
{
    if (patches && m_condition_column)
        m_column_index = m_condition_column->get_column_index();
}

// Starts a search from nothing, because a leaf cached earlier may be out of date once the table
// has been written to. Range ends of 0 make the first row asked for miss the range tests in
// get_string() and the equality scan, which forces a fetch. The m_dT of 10 is a starting value
// that StringNodeEqualBase::init() replaces for some columns.
void StringNodeBase::init_string_base()
{
    init_base();
    if (m_condition_column)
        m_column_index = m_condition_column->get_column_index();
    m_probes = 0;
    m_matches = 0;
    m_dT = 10.0;
    m_leaf.reset();
    m_leaf_end = 0;
    m_leaf_begin = 0;
    m_scan_end = 0;
}

// Binds the node to its column. m_enum_column is set only for a string enumeration, and the
// assertion leaves a plain string column as the one alternative; the unchecked cast in
// fetch_leaf() relies on that. The cached leaf may belong to the former column, so it must go.
void StringNodeBase::table_changed()
{
    if (!m_table)
        return;
    const ColumnBase* column = m_table->column_accessor_at(m_column_index);
    TESSEL_ASSERT(column);
    m_condition_column = column;
    m_condition_column_id = column->get_accessor_id();
    m_enum_column = dynamic_cast<const StringEnumColumn*>(column);
    TESSEL_ASSERT(m_enum_column || dynamic_cast<const StringColumn*>(column));
    m_leaf.reset();
    m_leaf_end = m_leaf_begin = m_scan_end = 0;
}

void StringNodeBase::verify_column() const
{
    if (!m_table || m_column_index == npos)
        return;
    if (!column_is_in_table(m_condition_column, m_condition_column_id, m_column_index))
        throw LogicError(LogicError::column_does_not_exist);
}

std::string StringNodeBase::describe(util::serializer::DescriptionContext& state) const
{
    TESSEL_ASSERT(m_condition_column != nullptr);
    return describe_bytes(state, m_table, *m_condition_column, describe_condition().c_str(), needle());
}

// Loads the leaf that holds the row and returns its element count; not for enumeration columns,
// whose accessor is another type. It sets m_leaf_begin but neither end: get_string() keeps
// m_leaf_end, the equality scan keeps m_scan_end, and each zeroes the other's. For row 1005 at
// position 5 in its leaf, m_leaf_begin becomes 1000; with 800 elements the caller's end is 1800.
size_t StringNodeBase::fetch_leaf(size_t row)
{
    const auto& column = static_cast<const StringColumn&>(*m_condition_column);
    size_t ndx;
    StringColumn::LeafType kind;
    m_leaf = column.get_leaf(row, ndx, kind);
    m_leaf_kind = int(kind);
    m_leaf_begin = row - ndx;
    switch (kind) {
        case StringColumn::leaf_kind_Short: return static_cast<const ArrayString&>(*m_leaf).size();
        case StringColumn::leaf_kind_Medium: return static_cast<const ArrayStringLong&>(*m_leaf).size();
        case StringColumn::leaf_kind_Big: break;
    }
    return static_cast<const ArrayBigBlobs&>(*m_leaf).size();
}

StringData StringNodeBase::leaf_value(size_t ndx) const noexcept
{
    switch (m_leaf_kind) {
        case StringColumn::leaf_kind_Short: return static_cast<const ArrayString&>(*m_leaf).get(ndx);
        case StringColumn::leaf_kind_Medium: return static_cast<const ArrayStringLong&>(*m_leaf).get(ndx);
        default: break;
    }
    // A big-blob element holds the string and its zero byte; one without
    // it is damage, read as null.
    BinaryData blob = static_cast<const ArrayBigBlobs&>(*m_leaf).get(ndx);
    if (blob.is_null())
        return StringData();
    if (TESSEL_UNLIKELY(blob.size() == 0)) {
        m_leaf->get_alloc().note_damage();
        return StringData();
    }
    // The stored size counts the zero byte: the 4 bytes stored for "abc" give a string of 3, and a
    // stored size of 1 is the empty string, not null.
    return StringData(blob.data(), blob.size() - 1);
}

StringData StringNodeBase::get_string(size_t row)
{
    if (m_enum_column)
        return m_enum_column->get(row);
    if (row >= m_leaf_end || row < m_leaf_begin) {
        TESSEL_ASSERT_3(row, <, m_condition_column->size());
        size_t size = fetch_leaf(row);
        m_leaf_end = m_leaf_begin + size;
        m_scan_end = 0; // the scan's range is for the leaf it fetched
    }
    return leaf_value(row - m_leaf_begin);
}

// --- The other string conditions ---

template <class Cond>
StringNode<Cond>::StringNode(StringData needle, size_t column_ndx)
    : StringNodeBase(needle, column_ndx)
{
    if constexpr (folds_case<Cond>) {
        m_needle_upper = case_map_to_string(needle, true);
        m_needle_lower = case_map_to_string(needle, false);
    }
    const size_t n = needle.size();
    // Stores, for each byte of the needle but the last, the distance from its latest place to the
    // needle's end. "abcab" gives a 1, b 3 and c 2, as later places overwrite earlier ones with
    // smaller distances. The cap of 255 fits the distance in a byte and can only shorten a jump. A
    // needle of one byte adds no entry.
    if constexpr (std::is_same_v<Cond, Contains>) {
        for (size_t i = 0; n >= 2 && i + 1 < n; ++i)
            m_skip_table[uint8_t(needle[i])] = uint8_t(std::min<size_t>(n - 1 - i, 255));
    }
    if constexpr (std::is_same_v<Cond, ContainsIns>) {
        if (n >= 2)
            m_skip_table = make_contains_ins_skip_table(m_needle_upper.data(), m_needle_lower.data(), n);
    }
}

template <class Cond>
StringNode<Cond>::StringNode(const StringNode& from, QueryNodeHandoverPatches* patches)
    : StringNodeBase(from, patches)
    , m_needle_upper(from.m_needle_upper)
    , m_needle_lower(from.m_needle_lower)
    , m_skip_table(from.m_skip_table)
{
}

template <class Cond>
void StringNode<Cond>::init()
{
    m_dD = 100.0;
    init_string_base();
}

// For Contains and ContainsIns a null needle matches every value, null included, while an empty
// needle matches every value but null. The other conditions leave null to their own matches().
template <class Cond>
bool StringNode<Cond>::matches(StringData v) const noexcept
{
    const StringData n = needle();
    if constexpr (std::is_same_v<Cond, Contains>) {
        if (n.is_null())
            return true;
        if (v.is_null())
            return false;
        const size_t len = n.size();
        if (len == 0)
            return true;
        // Skip search: the byte under the window's end says how far the next
        // window can start.
        const char last = n[len - 1];
        // pos is the last byte of the window. With needle "abcab" and value "xxabcab", pos starts
        // at 4 on c, whose distance 2 moves it to 6; there b equals the last byte and the compare
        // from offset 2 succeeds. An entry of 0 means the byte is not among the needle's first len
        // - 1 bytes, so the window can jump its full length.
        for (size_t pos = len - 1; pos < v.size();) {
            char b = v[pos];
            if (b == last && std::memcmp(v.data() + pos + 1 - len, n.data(), len) == 0)
                return true;
            uint8_t skip = m_skip_table[uint8_t(b)];
            pos += skip ? skip : len;
        }
        return false;
    }
    else if constexpr (std::is_same_v<Cond, ContainsIns>) {
        if (n.is_null())
            return true;
        if (v.is_null())
            return false;
        if (n.size() == 0)
            return true;
        return contains_ins(v, m_needle_upper.data(), m_needle_lower.data(), n.size(), m_skip_table);
    }
    else if constexpr (folds_case<Cond>) {
        return Cond::matches(v, n, StringData(m_needle_upper), StringData(m_needle_lower));
    }
    else {
        return Cond::matches(v, n);
    }
}

template <class Cond>
size_t StringNode<Cond>::find_first_local(size_t start, size_t end)
{
    for (size_t r = start; r < end; ++r) {
        if (matches(get_string(r)))
            return r;
    }
    return npos;
}

// The member bodies are in this source file, so a condition used with the node elsewhere has to be
// instantiated here or the program fails to link. Equal and EqualIns are left out because they
// have specializations of their own below.
#define TESSEL_STRING_NODE(Cond) template class StringNode<Cond>;
TESSEL_STRING_NODE(NotEqual)
TESSEL_STRING_NODE(NotEqualIns)
TESSEL_STRING_NODE(BeginsWith)
TESSEL_STRING_NODE(BeginsWithIns)
TESSEL_STRING_NODE(EndsWith)
TESSEL_STRING_NODE(EndsWithIns)
TESSEL_STRING_NODE(Contains)
TESSEL_STRING_NODE(ContainsIns)
TESSEL_STRING_NODE(Like)
TESSEL_STRING_NODE(LikeIns)
#undef TESSEL_STRING_NODE

// --- Equality ---

StringNodeEqualBase::StringNodeEqualBase(StringData needle, size_t column_ndx)
    : StringNodeBase(needle, column_ndx)
{
}

StringNodeEqualBase::StringNodeEqualBase(const StringNodeEqualBase& from, QueryNodeHandoverPatches* patches)
    : StringNodeBase(from, patches)
{
}

StringNodeEqualBase::~StringNodeEqualBase() noexcept
{
    release_index_results();
}

// The reader goes before the list it reads. A list the node built has its storage destroyed here;
// a list read in place belongs to the index, and destroying it would damage the index. A second
// call does nothing, since the flag and the pointers are cleared.
void StringNodeEqualBase::release_index_results() noexcept
{
    m_leaf.reset();
    m_results_reader.reset();
    if (m_index_results && m_index_results_owned)
        m_index_results->destroy();
    m_index_results_owned = false;
    m_index_results.reset();
}

bool StringNodeEqualBase::uses_index() const noexcept
{
    return m_condition_column->has_search_index();
}

bool StringNodeEqualBase::uses_keys() const noexcept
{
    return is_enumeration();
}

// Callers hand over a row list before they fill it: a lookup that throws
// half way leaves it to the node to free.
void StringNodeEqualBase::own_results(std::unique_ptr<IntegerColumn> results)
{
    m_index_results = std::move(results);
    m_index_results_owned = true;
    m_results_begin = 0;
    m_results_end = m_index_results->size();
}

// Turns the index's answer into the list and range that find_first_local() reads. Not found leaves
// no list, so init() makes no reader and searches return npos at once. For a single match the
// payload is the row itself, put in a list the node owns; otherwise it is the ref of the index's
// list, of which [begin, end) is the needle's part.
void StringNodeEqualBase::take_index_answer(int find_result, size_t payload, size_t begin, size_t end)
{
    switch (find_result) {
        case FindRes_not_found:
            return;
        case FindRes_single: {
            Allocator& alloc = Allocator::get_default();
            own_results(std::make_unique<IntegerColumn>(alloc, IntegerColumn::create(alloc)));
            m_index_results->add(int64_t(payload));
            m_results_end = m_index_results->size();
            return;
        }
        default:
            // The index's own sorted row list, read in place.
            m_index_results = std::make_unique<IntegerColumn>(m_condition_column->get_alloc(), ref_type(payload));
            m_index_results_owned = false;
            m_results_begin = begin;
            m_results_end = end;
            return;
    }
}

// The order matters: init_string_base() sets m_dT, so it must run before an enumeration or a
// search index lowers it. An index is preferred to keys, and keys to reading values.
void StringNodeEqualBase::init()
{
    release_index_results();
    m_dD = 10.0;
    init_string_base();
    // A null needle cannot match in a column that holds no nulls. A needle set is exempt, as it
    // may hold other values besides null.
    m_finds_nothing = !m_needle && !m_condition_column->is_nullable() && !has_needle_set();
    m_key_index = npos;
    if (is_enumeration()) {
        m_dT = 1.0;
        m_key_index = m_enum_column->find_key(needle());
    }
    else if (m_condition_column->has_search_index()) {
        m_dT = 0.0;
    }
    if (uses_index()) {
        // A real start is below npos, so the first search counts as one that moves back and sets
        // m_results_pos to m_results_begin.
        m_last_start = npos;
        prepare_index_results();
        if (m_index_results)
            m_results_reader = std::make_unique<SequentialGetter<IntegerColumn>>(*m_index_results);
    }
    else if (uses_keys()) {
        m_key_reader.init(*m_enum_column);
        m_keys_checked_end = 0;
    }
}

// Notes damage when the leaf holds a key outside the key list; it reports and does not stop the
// search. With 20 keys, a leaf whose bounds are 0 and 15 cannot hold a bad key and is skipped,
// while one with an upper bound of 127 has its largest and smallest elements looked up.
void StringNodeEqualBase::check_keys_of_leaf(const ArrayInteger& leaf) const noexcept
{
    size_t keys = m_enum_column->get_keys().size();
    // A leaf too narrow to hold a key past the list needs no look.
    if (uint64_t(leaf.get_ubound()) < keys && leaf.get_lbound() >= 0)
        return;
    int64_t max = 0, min = 0;
    if ((leaf.maximum(max) && uint64_t(max) >= keys) || (leaf.minimum(min) && min < 0))
        leaf.get_alloc().note_damage();
}

// Searches the index's row list, the keys or the leaves, picked by the same tests as in init().
// The answers of uses_index() and uses_keys() must therefore not change between init() and a
// search, or the reader used here was never prepared.
size_t StringNodeEqualBase::find_first_local(size_t start, size_t end)
{
    TESSEL_ASSERT(m_table);
    if (m_finds_nothing || start >= end)
        return npos;
    if (uses_index()) {
        if (!m_results_reader)
            return npos;
        // Forward searches resume; one that moves back starts over.
        if (start < m_last_start)
            m_results_pos = m_results_begin;
        m_last_start = start;
        while (m_results_pos < m_results_end) {
            size_t ndx = m_results_reader->cache_next(m_results_pos);
            const size_t lb = m_results_pos - ndx;
            const size_t le = m_results_reader->m_leaf_end;
            const auto& leaf = *m_results_reader->m_leaf_ptr;
            // The row list may hold other values' rows past the end: the
            // search stops at whichever comes first.
            size_t f = leaf.find_gte(int64_t(start), m_results_pos - lb, std::min(le, m_results_end) - lb);
            if (f == npos) {
                m_results_pos = le;
                continue;
            }
            size_t r = size_t(leaf.get(f));
            // The position is left alone when the row found is past this range, and otherwise
            // stays on the match, so no row is lost to the next call. For rows 3, 8 and 20, [5,
            // 10) gives 8, [9, 15) meets 20 and gives npos, and [15, 30) gives 20.
            if (r >= end)
                return npos;
            m_results_pos = lb + f;
            return r;
        }
        return npos;
    }
    if (uses_keys()) {
        if (m_key_index == npos)
            return npos;
        while (start < end) {
            size_t ndx = m_key_reader.cache_next(start);
            const size_t lb = start - ndx;
            const size_t le = m_key_reader.m_leaf_end;
            // The leaf's end identifies it, so its keys are checked once while the search stays in
            // it, not at each call.
            if (TESSEL_UNLIKELY(le != m_keys_checked_end)) {
                check_keys_of_leaf(*m_key_reader.m_leaf_ptr);
                m_keys_checked_end = le;
            }
            size_t k = m_key_reader.m_leaf_ptr->find_first(int64_t(m_key_index), ndx, std::min(le, end) - lb);
            if (k != npos)
                return lb + k;
            start = le;
        }
        return npos;
    }
    return find_first_in_leaves(start, end);
}

StringNode<Equal>::StringNode(StringData needle, size_t column_ndx)
    : StringNodeEqualBase(needle, column_ndx)
{
    m_needles.max_load_factor(1.0);
}

StringNode<Equal>::StringNode(const StringNode& from, QueryNodeHandoverPatches* patches)
    : StringNodeEqualBase(from, patches)
{
    m_needles.max_load_factor(1.0);
    // The set holds views into buffers the node owns, so the copy needs buffers of its own; a
    // copied set would point into the storage of from.
    for (const StringData& v : from.m_needles)
        add_needle(v);
}

bool StringNode<Equal>::uses_index() const noexcept
{
    // The index answers one needle: a set of them is searched without it.
    return m_needles.empty() && m_condition_column->has_search_index();
}

bool StringNode<Equal>::uses_keys() const noexcept
{
    return m_needles.empty() && is_enumeration();
}

void StringNode<Equal>::prepare_index_results()
{
    InternalFindResult result;
    FindRes answer = is_enumeration()
                         ? m_enum_column->find_all_indexed(needle(), result)
                         : static_cast<const StringColumn&>(*m_condition_column).find_all_indexed(needle(), result);
    take_index_answer(answer, result.payload, result.start_ndx, result.end_ndx);
}

// Non-null needles in the set point into m_needle_storage, which may grow freely because moving a
// unique_ptr does not move its buffer. The buffer is stored before the insert, so the set never
// holds a view whose buffer has no owner. A duplicate keeps its buffer but adds nothing to the
// set.
void StringNode<Equal>::add_needle(StringData needle)
{
    if (needle.is_null()) {
        m_needles.insert(StringData());
        return;
    }
    // A copy with a zero byte after it: never a null pointer, so the empty
    // needle stays apart from null.
    auto buffer = std::make_unique<char[]>(needle.size() + 1);
    if (needle.size())
        std::memcpy(buffer.get(), needle.data(), needle.size());
    buffer[needle.size()] = 0;
    StringData copy(buffer.get(), needle.size());
    m_needle_storage.push_back(std::move(buffer));
    m_needles.insert(copy);
}

// Merges an equality on the same column, as an alternative, into this node. The node's own needle
// enters the set first, because from then on only the set is tested: "x" taking in "y" and then
// "z" ends with x, y and z. It has to happen before init(), as a non-empty set turns off the index
// and key searches.
void StringNode<Equal>::consume_condition(StringNode* other)
{
    TESSEL_ASSERT(m_condition_column == other->m_condition_column);
    TESSEL_ASSERT(other->m_needles.empty());
    if (m_needles.empty())
        add_needle(needle());
    add_needle(other->needle());
}

bool StringNode<Equal>::in_needles(StringData value) const noexcept
{
    if (m_needles.size() >= hash_search_limit)
        return m_needles.count(value) != 0;
    for (const StringData& n : m_needles) {
        if (n == value)
            return true;
    }
    return false;
}

size_t StringNode<Equal>::find_first_in_leaves(size_t start, size_t end)
{
    if (is_enumeration()) {
        // A set of needles on an enumeration: each value through its key.
        for (size_t r = start; r < end; ++r) {
            if (in_needles(get_string(r)))
                return r;
        }
        return npos;
    }
    const StringData n = needle();
    while (start < end) {
        if (start < m_leaf_begin || start >= m_scan_end) {
            size_t size = fetch_leaf(start);
            m_scan_end = m_leaf_begin + size;
            m_leaf_end = 0; // the row reader's range is for the leaf it fetched
        }
        // Positions within the leaf: for a leaf of rows 1000 to 1799 and a search of [1200, 1500),
        // b is 200 and e is 500.
        const size_t b = start - m_leaf_begin;
        const size_t e = std::min(m_scan_end, end) - m_leaf_begin;
        size_t found = npos;
        if (m_needles.empty()) {
            switch (m_leaf_kind) {
                case StringColumn::leaf_kind_Short:
                    found = static_cast<const ArrayString&>(*m_leaf).find_first(n, b, e);
                    break;
                case StringColumn::leaf_kind_Medium:
                    found = static_cast<const ArrayStringLong&>(*m_leaf).find_first(n, b, e);
                    break;
                default:
                    found = static_cast<const ArrayBigBlobs&>(*m_leaf).find_first(BinaryData(n.data(), n.size()),
                                                                                   true, b, e);
                    break;
            }
        }
        else {
            for (size_t i = b; i < e; ++i) {
                if (in_needles(leaf_value(i))) {
                    found = i;
                    break;
                }
            }
        }
        if (found != npos)
            return m_leaf_begin + found;
        start = m_scan_end;
    }
    return npos;
}

// A merged node is written as equalities in parentheses, so it stays one unit inside a longer
// condition. Their order is that of the hash set, not the order of adding.
std::string StringNode<Equal>::describe(util::serializer::DescriptionContext& state) const
{
    TESSEL_ASSERT(m_condition_column != nullptr);
    if (m_needles.empty())
        return StringNodeBase::describe(state);
    std::string text = "(";
    bool first = true;
    for (const StringData& n : m_needles) {
        if (!first)
            text += " or ";
        first = false;
        text += describe_bytes(state, m_table, *m_condition_column, "==", n);
    }
    return text + ")";
}

StringNode<EqualIns>::StringNode(StringData needle, size_t column_ndx)
    : StringNodeEqualBase(needle, column_ndx)
    , m_needle_upper(case_map_to_string(needle, true))
    , m_needle_lower(case_map_to_string(needle, false))
{
}

StringNode<EqualIns>::StringNode(const StringNode& from, QueryNodeHandoverPatches* patches)
    : StringNodeEqualBase(from, patches)
    , m_needle_upper(from.m_needle_upper)
    , m_needle_lower(from.m_needle_lower)
{
}

bool StringNode<EqualIns>::uses_index() const noexcept
{
    // The index of an enumeration has no folded lookup: its values are
    // folded one by one.
    return !is_enumeration() && m_condition_column->has_search_index();
}

void StringNode<EqualIns>::prepare_index_results()
{
    Allocator& alloc = Allocator::get_default();
    own_results(std::make_unique<IntegerColumn>(alloc, IntegerColumn::create(alloc)));
    m_condition_column->get_search_index()->find_all(*m_index_results, needle(), true);
    // The end is taken again after the lookup, because own_results() saw the list while it was
    // still empty.
    m_results_end = m_index_results->size();
}

size_t StringNode<EqualIns>::find_first_in_leaves(size_t start, size_t end)
{
    const StringData n = needle();
    for (size_t r = start; r < end; ++r) {
        if (EqualIns::matches(get_string(r), n, m_needle_upper, m_needle_lower))
            return r;
    }
    return npos;
}

// --- Binary nodes ---

template <class Cond>
BinaryNode<Cond>::BinaryNode(BinaryData value, size_t column_ndx)
{
    if (!value.is_null()) {
        m_value.emplace(value.data(), value.size());
        if constexpr (folds_case<Cond>) {
            m_value_upper = case_map_to_string(StringData(value.data(), value.size()), true);
            m_value_lower = case_map_to_string(StringData(value.data(), value.size()), false);
        }
    }
    m_column_index = column_ndx;
    m_dT = 100.0;
}

template <class Cond>
BinaryNode<Cond>::BinaryNode(const BinaryNode& from, QueryNodeHandoverPatches* patches)
    : ParentNode(from, patches)
    , m_value(from.m_value)
    , m_value_upper(from.m_value_upper)
    , m_value_lower(from.m_value_lower)
    , m_condition_column(from.m_condition_column)
    , m_condition_column_id(from.m_condition_column_id)
{
    if (patches && m_condition_column)
        m_column_index = m_condition_column->get_column_index();
}

template <class Cond>
void BinaryNode<Cond>::init()
{
    init_base();
    if (m_condition_column)
        m_column_index = m_condition_column->get_column_index();
    m_dD = 100.0;
    // Drops the cached leaf, as the column may have changed since the last search; the empty range
    // makes the first row fetch again.
    m_leaf = MemRef();
    m_leaf_begin = m_leaf_end = 0;
}

template <class Cond>
void BinaryNode<Cond>::table_changed()
{
    if (!m_table)
        return;
    const ColumnBase* column = m_table->column_accessor_at(m_column_index);
    TESSEL_ASSERT(dynamic_cast<const BinaryColumn*>(column));
    m_condition_column = static_cast<const BinaryColumn*>(column);
    m_condition_column_id = column->get_accessor_id();
    m_leaf = MemRef();
    m_leaf_begin = m_leaf_end = 0;
}

template <class Cond>
void BinaryNode<Cond>::verify_column() const
{
    if (!m_table || m_column_index == npos)
        return;
    if (!column_is_in_table(m_condition_column, m_condition_column_id, m_column_index))
        throw LogicError(LogicError::column_does_not_exist);
}

template <class Cond>
size_t BinaryNode<Cond>::find_first_local(size_t start, size_t end)
{
    const StringData n = m_value ? StringData(*m_value) : StringData();
    for (size_t r = start; r < end;) {
        if (r < m_leaf_begin || r >= m_leaf_end) {
            size_t ndx, rows;
            m_leaf = m_condition_column->get_leaf(r, ndx, rows);
            m_leaf_begin = r - ndx;
            m_leaf_end = m_leaf_begin + rows;
        }
        // Runs to the end of the leaf or of the search, whichever is first. With a leaf of rows 0
        // to 99 and a search of [90, 120), rows 90 to 99 are tested, then the outer loop loads the
        // leaf with row 100.
        for (size_t e = std::min(end, m_leaf_end); r < e; ++r) {
            BinaryData b = m_condition_column->leaf_get(m_leaf, r - m_leaf_begin);
            // Viewing the bytes as a string lets the string conditions serve binary values too.
            StringData v(b.data(), b.size());
            bool hit;
            if constexpr (folds_case<Cond>)
                hit = Cond::matches(v, n, StringData(m_value_upper), StringData(m_value_lower));
            else
                hit = Cond::matches(v, n);
            if (hit)
                return r;
        }
    }
    return npos;
}

template <class Cond>
std::string BinaryNode<Cond>::describe(util::serializer::DescriptionContext& state) const
{
    TESSEL_ASSERT(m_condition_column != nullptr);
    return describe_bytes(state, m_table, *m_condition_column, Cond::description(),
                          m_value ? StringData(*m_value) : StringData());
}

// Unlike the string node, this one has no specialization for equality here, so Equal and EqualIns
// are instantiated with the rest.
#define TESSEL_BINARY_NODE(Cond) template class BinaryNode<Cond>;
TESSEL_BINARY_NODE(Equal)
TESSEL_BINARY_NODE(EqualIns)
TESSEL_BINARY_NODE(NotEqual)
TESSEL_BINARY_NODE(NotEqualIns)
TESSEL_BINARY_NODE(BeginsWith)
TESSEL_BINARY_NODE(BeginsWithIns)
TESSEL_BINARY_NODE(EndsWith)
TESSEL_BINARY_NODE(EndsWithIns)
TESSEL_BINARY_NODE(Contains)
TESSEL_BINARY_NODE(ContainsIns)
TESSEL_BINARY_NODE(Like)
TESSEL_BINARY_NODE(LikeIns)
#undef TESSEL_BINARY_NODE

} // namespace tessel
