#include <tessel/sort_descriptor.hpp>

#include <tessel/array_blobs_big.hpp>
#include <tessel/array_string.hpp>
#include <tessel/array_string_long.hpp>
#include <tessel/column_basic.hpp>
#include <tessel/column_link.hpp>
#include <tessel/column_string.hpp>
#include <tessel/column_string_enum.hpp>
#include <tessel/column_timestamp.hpp>
#include <tessel/column_tpl.hpp>
#include <tessel/column_linkbase.hpp>
#include <tessel/exceptions.hpp>
#include <tessel/group.hpp>
#include <tessel/table.hpp>
#include <tessel/unicode.hpp>
#include <tessel/util/assert.hpp>
#include <tessel/util/serializer.hpp>
#include <tessel/util/to_string.hpp>

#include <algorithm>
#include <array>
#include <iterator>
#include <limits>
#include <typeinfo>

namespace tessel {

namespace {

bool is_link_or_list(ColumnType type) noexcept
{
    return type == col_type_Link || type == col_type_LinkList;
}

// Nothing reads past a table's columns: an index that the table does not
// have is the caller's error.
void check_column_index(const Table& table, size_t column_ndx)
{
    if (column_ndx >= table.get_spec().get_column_count())
        throw LogicError(LogicError::column_index_out_of_range);
}

std::string column_name(const Table& table, size_t column_ndx)
{
    return util::serializer::DescriptionContext().get_column_name(table, column_ndx);
}

} // namespace

// --- ColumnSorter ---

ColumnSorter::ColumnSorter(const std::vector<std::vector<const ColumnBase*>>& columns,
                           const std::vector<bool>& ascending, const std::vector<RowIndexPair>& rows)
{
    TESSEL_ASSERT(!columns.empty());
    TESSEL_ASSERT_3(columns.size(), ==, ascending.size());
    size_t num_positions = 0;
    for (const RowIndexPair& pair : rows)
        num_positions = std::max(num_positions, pair.position + 1);
    m_columns.resize(columns.size());
    for (size_t i = 0; i < columns.size(); ++i) {
        const std::vector<const ColumnBase*>& path = columns[i];
        TESSEL_ASSERT_EX(!path.empty(), i);
        Entry& entry = m_columns[i];
        entry.column = path.back();
        entry.ascending = ascending[i];
        if (path.size() == 1)
            continue;
        entry.null_links.assign(num_positions, false);
        entry.translated_rows.assign(num_positions, 0);
        for (const RowIndexPair& pair : rows) {
            size_t row = pair.row;
            for (size_t step = 0; step + 1 < path.size(); ++step) {
                // Descriptors let only single links lead on.
                size_t target = static_cast<const LinkColumn*>(path[step])->get_link(row);
                // A link past its target table (negative, in a damaged
                // file) leads nowhere, as a null link does.
                if (target == npos || target >= path[step + 1]->size()) {
                    entry.null_links[pair.position] = true;
                    break;
                }
                row = target;
            }
            entry.translated_rows[pair.position] = row;
        }
    }
    for (Entry& entry : m_columns)
        read_keys(entry, rows, num_positions);
}

namespace {

// Radix passes take this many bits of a key each.
constexpr unsigned radix_digit = 11;
// Fewer keys than this are sorted by comparing them: the passes' counts
// would cost more than the keys.
constexpr size_t small_stretch = 256;

// A stretch of the order whose first keys are equal so far; its non-null
// strings share their first `offset` bytes, every one of them ASCII.
struct StringRange {
    size_t begin, end, offset;
};

// The working lists of sorts on one thread. A listener re-sorts the same
// results after every commit: lists it keeps spare it allocating, and first
// touching, pages for every row each time.
struct SortScratch {
    std::vector<uint64_t> keys, tmp_keys;
    std::vector<uint32_t> idx, tmp_idx;
    std::vector<RowIndexPair> sorted;
    std::vector<std::vector<int64_t>> int_lists;
    std::vector<StringRange> string_ranges;
    std::vector<std::pair<uint64_t, uint32_t>> small;
};

SortScratch& sort_scratch()
{
    thread_local SortScratch scratch;
    return scratch;
}

std::vector<int64_t> take_int_list()
{
    auto& lists = sort_scratch().int_lists;
    if (lists.empty())
        return {};
    std::vector<int64_t> list = std::move(lists.back());
    lists.pop_back();
    return list;
}

// Grows a scratch list to at least n elements without clearing it.
template <class T>
T* at_least(std::vector<T>& list, size_t n)
{
    if (list.size() < n)
        list.resize(n);
    return list.data();
}

} // namespace

ColumnSorter::~ColumnSorter()
{
    auto& lists = sort_scratch().int_lists;
    for (Entry& entry : m_columns) {
        if (entry.ints.capacity() != 0 && lists.size() < 4)
            lists.push_back(std::move(entry.ints));
    }
}

namespace {

// Reads column values for many rows: ascending rows walk the leaves, others
// descend the tree each.
template <class Col, class F>
void read_column(const Col& column, const std::vector<RowIndexPair>& rows, const std::vector<size_t>& translated,
                 const std::vector<bool>& broken, F&& store)
{
    SequentialGetter<Col> getter(column);
    for (const RowIndexPair& pair : rows) {
        size_t row = pair.row;
        if (!translated.empty()) {
            if (broken[pair.position])
                continue;
            row = translated[pair.position];
        }
        store(pair.position, getter.get_next(row));
    }
}

template <class F>
void for_each_row(const std::vector<RowIndexPair>& rows, const std::vector<size_t>& translated,
                  const std::vector<bool>& broken, F&& fn)
{
    for (const RowIndexPair& pair : rows) {
        if (translated.empty())
            fn(pair.position, pair.row);
        else if (!broken[pair.position])
            fn(pair.position, translated[pair.position]);
    }
}

// The bytes that may follow a stretch's shared ones within this many bytes
// are gathered; no key holds more characters than that.
constexpr size_t alphabet_window = 8;

// The bytes met in a stretch: a flag per byte value, and all of them or-ed.
struct SeenBytes {
    uint8_t flags[256] = {};
    unsigned any = 0;

    void see(const char* p, size_t size) noexcept
    {
        for (size_t i = 0; i < size; ++i) {
            unsigned c = static_cast<unsigned char>(p[i]);
            flags[c] = 1;
            any |= c;
        }
    }

    bool all_ascii() const noexcept
    {
        return any < 0x80;
    }
    // Bit c % 64 of word c / 64 set for each ASCII byte c met.
    void ascii_bits(uint64_t (&bits)[2]) const noexcept
    {
        bits[0] = bits[1] = 0;
        for (unsigned c = 0; c < 128; ++c)
            bits[c >> 6] |= uint64_t(flags[c]) << (c & 63);
    }
};

// What the non-null strings of a stretch, added one by one, share beyond
// offset: ASCII bytes only, so that what follows orders them alone; and the
// bytes that follow. A string's bytes from where it stops matching are seen
// as it is added; the bytes before that, down to where all of them stop,
// are the first string's, seen by finish().
struct StretchBytes {
    size_t offset;
    const char* first = nullptr;
    size_t first_size = 0;
    size_t shared = 0;
    // All the strings are as long as the first.
    bool same_size = true;
    SeenBytes seen;

    explicit StretchBytes(size_t offset) noexcept
        : offset(offset)
        , shared(offset)
    {
    }

    void add(StringData s) noexcept
    {
        if (s.is_null())
            return;
        if (!first) {
            first = s.data();
            first_size = s.size();
            while (shared < first_size && static_cast<unsigned char>(first[shared]) < 0x80)
                ++shared;
            return;
        }
        same_size &= s.size() == first_size;
        size_t m = offset;
        size_t limit = std::min(shared, s.size());
        const char* d = s.data();
        while (m < limit && d[m] == first[m])
            ++m;
        shared = m;
        seen.see(d + m, std::min(s.size() - m, alphabet_window));
    }

    void finish() noexcept
    {
        if (first)
            seen.see(first + shared, std::min(first_size - shared, alphabet_window));
    }
};

// The bytes every string read for a sort shares, and which follow, found as
// they were read, so that the whole list is not read again for them. They
// hold for any part of what was read too: a part may share more, but never
// less, and its bytes after these are among those seen.
struct TopBytes {
    size_t shared;
    bool ascii_follows;
    uint64_t following[2];
};

// Reads the strings of many rows. Rows that ascend, as a view's do after a
// fill, walk the leaves through one accessor per leaf instead of descending
// the tree for each; others, and the rare leaves of big strings, go
// through the column.
void read_strings(const StringColumn& column, const std::vector<RowIndexPair>& rows,
                  const std::vector<size_t>& translated, const std::vector<bool>& broken,
                  std::vector<StringData>& strings, StretchBytes& bytes)
{
    bool ascending = translated.empty() && std::is_sorted(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
                         return a.row < b.row;
                     });
    if (!ascending) {
        for_each_row(rows, translated, broken, [&](size_t pos, size_t row) {
            strings[pos] = column.get(row);
            bytes.add(strings[pos]);
        });
        return;
    }
    std::unique_ptr<Array> leaf;
    StringColumn::LeafType kind = StringColumn::leaf_kind_Big;
    size_t leaf_begin = 0;
    size_t leaf_end = 0;
    for (const RowIndexPair& pair : rows) {
        size_t row = pair.row;
        if (row >= leaf_end) {
            size_t ndx_in_leaf;
            leaf = column.get_leaf(row, ndx_in_leaf, kind);
            leaf_begin = row - ndx_in_leaf;
            // Each kind counts its values in its own way.
            switch (kind) {
                case StringColumn::leaf_kind_Short:
                    leaf_end = leaf_begin + static_cast<const ArrayString&>(*leaf).size();
                    break;
                case StringColumn::leaf_kind_Medium:
                    leaf_end = leaf_begin + static_cast<const ArrayStringLong&>(*leaf).size();
                    break;
                case StringColumn::leaf_kind_Big:
                    leaf_end = leaf_begin + static_cast<const ArrayBigBlobs&>(*leaf).size();
                    break;
            }
        }
        size_t ndx = row - leaf_begin;
        switch (kind) {
            case StringColumn::leaf_kind_Short:
                strings[pair.position] = static_cast<const ArrayString&>(*leaf).get(ndx);
                break;
            case StringColumn::leaf_kind_Medium:
                strings[pair.position] = static_cast<const ArrayStringLong&>(*leaf).get(ndx);
                break;
            case StringColumn::leaf_kind_Big:
                strings[pair.position] = column.get(row);
                break;
        }
        bytes.add(strings[pair.position]);
    }
}

} // namespace

void ColumnSorter::read_keys(Entry& entry, const std::vector<RowIndexPair>& rows, size_t num_positions)
{
    // The keys are read column-wise once, so that a comparison reads two
    // list entries instead of descending the column's tree twice.
    const ColumnBase& column = *entry.column;
    const std::type_info& type = typeid(column);
    const auto& translated = entry.translated_rows;
    const auto& broken = entry.null_links;
    auto keep_string_bytes = [&](StretchBytes& bytes) {
        bytes.finish();
        entry.shared_bytes = bytes.first ? bytes.shared : 0;
        entry.ascii_follows = bytes.seen.all_ascii();
        bytes.seen.ascii_bits(entry.following);
    };
    if (type == typeid(IntegerColumn)) {
        entry.keys = Keys::integer;
        entry.ints = take_int_list();
        entry.ints.assign(num_positions, 0);
        read_column(static_cast<const IntegerColumn&>(column), rows, translated, broken,
                    [&](size_t pos, int64_t v) { entry.ints[pos] = v; });
    }
    else if (type == typeid(IntNullColumn)) {
        entry.keys = Keys::nullable_integer;
        entry.ints = take_int_list();
        entry.ints.assign(num_positions, 0);
        entry.nulls.assign(num_positions, 0);
        read_column(static_cast<const IntNullColumn&>(column), rows, translated, broken,
                    [&](size_t pos, const util::Optional<int64_t>& v) {
                        if (v)
                            entry.ints[pos] = *v;
                        else
                            entry.nulls[pos] = 1;
                    });
    }
    // Tables make their float and double columns as the Column<T> kinds.
    else if (type == typeid(FloatColumn) || type == typeid(BasicColumn<float>)) {
        entry.keys = Keys::float_value;
        entry.floats.assign(num_positions, 0);
        read_column(static_cast<const BasicColumn<float>&>(column), rows, translated, broken,
                    [&](size_t pos, float v) { entry.floats[pos] = v; });
    }
    else if (type == typeid(DoubleColumn) || type == typeid(BasicColumn<double>)) {
        entry.keys = Keys::double_value;
        entry.doubles.assign(num_positions, 0);
        read_column(static_cast<const BasicColumn<double>&>(column), rows, translated, broken,
                    [&](size_t pos, double v) { entry.doubles[pos] = v; });
    }
    else if (type == typeid(StringColumn)) {
        // The strings stay in the column's leaves, unchanged while the
        // sorter lives.
        entry.keys = Keys::string;
        entry.strings.assign(num_positions, StringData());
        StretchBytes bytes(0);
        read_strings(static_cast<const StringColumn&>(column), rows, translated, broken, entry.strings, bytes);
        keep_string_bytes(bytes);
    }
    else if (type == typeid(StringEnumColumn)) {
        entry.keys = Keys::string;
        entry.strings.assign(num_positions, StringData());
        const auto& strings = static_cast<const StringEnumColumn&>(column);
        StretchBytes bytes(0);
        for_each_row(rows, translated, broken, [&](size_t pos, size_t row) {
            entry.strings[pos] = strings.get(row);
            bytes.add(entry.strings[pos]);
        });
        keep_string_bytes(bytes);
    }
    else if (type == typeid(TimestampColumn)) {
        entry.keys = Keys::timestamp;
        entry.ints = take_int_list();
        entry.ints.assign(num_positions, 0);
        entry.nulls.assign(num_positions, 0);
        const auto& timestamps = static_cast<const TimestampColumn&>(column);
        for_each_row(rows, translated, broken, [&](size_t pos, size_t row) {
            Timestamp t = timestamps.get(row);
            if (t.is_null())
                entry.nulls[pos] = 1;
            else
                entry.ints[pos] = t.get_seconds();
        });
    }
}

inline int ColumnSorter::compare(const Entry& entry, size_t pos_a, size_t row_a, size_t pos_b,
                                 size_t row_b) const noexcept
{
    switch (entry.keys) {
        case Keys::nullable_integer: {
            bool null_a = entry.nulls[pos_a];
            bool null_b = entry.nulls[pos_b];
            if (null_a || null_b)
                return null_a == null_b ? 0 : null_a ? 1 : -1;
            [[fallthrough]];
        }
        case Keys::integer: {
            int64_t a = entry.ints[pos_a];
            int64_t b = entry.ints[pos_b];
            return a == b ? 0 : a < b ? 1 : -1;
        }
        case Keys::float_value:
            return BasicColumn<float>::compare(entry.floats[pos_a], entry.floats[pos_b]);
        case Keys::double_value:
            return BasicColumn<double>::compare(entry.doubles[pos_a], entry.doubles[pos_b]);
        case Keys::string:
            return StringColumn::compare_strings(entry.strings[pos_a], entry.strings[pos_b]);
        case Keys::timestamp:
        case Keys::column:
            break;
    }
    return entry.column->compare_values(row_a, row_b);
}

bool ColumnSorter::operator()(RowIndexPair a, RowIndexPair b, bool total_order) const
{
    return less_from(0, a, b, total_order);
}

namespace {

// Sorts keys[0, n) with idx alongside, stably, by the bits below `bits`, in
// passes of 11 bits, through tmp_keys and tmp_idx; true when the result was
// left in those.
bool radix_passes(uint64_t* keys, uint32_t* idx, uint64_t* tmp_keys, uint32_t* tmp_idx, size_t n,
                  unsigned bits) noexcept
{
    constexpr unsigned digit = radix_digit;
    constexpr size_t buckets = size_t(1) << digit;
    bool in_tmp = false;
    size_t count[buckets];
    for (unsigned shift = 0; shift < bits; shift += digit) {
        std::fill(std::begin(count), std::end(count), 0);
        for (size_t i = 0; i < n; ++i)
            ++count[(keys[i] >> shift) & (buckets - 1)];
        // A digit that all keys share moves nothing.
        if (count[(keys[0] >> shift) & (buckets - 1)] == n)
            continue;
        size_t sum = 0;
        for (size_t& c : count) {
            size_t here = c;
            c = sum;
            sum += here;
        }
        for (size_t i = 0; i < n; ++i) {
            size_t to = count[(keys[i] >> shift) & (buckets - 1)]++;
            tmp_keys[to] = keys[i];
            tmp_idx[to] = idx[i];
        }
        std::swap(keys, tmp_keys);
        std::swap(idx, tmp_idx);
        in_tmp = !in_tmp;
    }
    return in_tmp;
}

// The same over all of the scratch lists; the result is left in
// scratch.keys and scratch.idx.
void radix_sort(SortScratch& scratch, size_t n, unsigned bits)
{
    uint64_t* tmp_keys = at_least(scratch.tmp_keys, n);
    uint32_t* tmp_idx = at_least(scratch.tmp_idx, n);
    if (radix_passes(scratch.keys.data(), scratch.idx.data(), tmp_keys, tmp_idx, n, bits)) {
        scratch.keys.swap(scratch.tmp_keys);
        scratch.idx.swap(scratch.tmp_idx);
    }
}

// Sorts keys[0, n) with idx alongside by key, and by idx among equal keys.
// Within one call's stretch idx ascends on entry, so this is stable.
void sort_stretch(SortScratch& scratch, uint64_t* keys, uint32_t* idx, size_t n)
{
    uint64_t min = std::numeric_limits<uint64_t>::max();
    uint64_t max = 0;
    for (size_t i = 0; i < n; ++i) {
        min = std::min(min, keys[i]);
        max = std::max(max, keys[i]);
    }
    // Low bits that no key sets beyond the least (a text's end fills the
    // key's last fields with zeros) cost no passes.
    uint64_t used = 0;
    for (size_t i = 0; i < n; ++i)
        used |= keys[i] - min;
    if (used == 0)
        return;
    unsigned low = unsigned(__builtin_ctzll(used));
    if (n < small_stretch) {
        auto& small = scratch.small;
        small.resize(n);
        for (size_t i = 0; i < n; ++i)
            small[i] = {keys[i], idx[i]};
        std::sort(small.begin(), small.end());
        for (size_t i = 0; i < n; ++i) {
            keys[i] = small[i].first;
            idx[i] = small[i].second;
        }
        return;
    }
    for (size_t i = 0; i < n; ++i)
        keys[i] = (keys[i] - min) >> low;
    uint64_t span = (max - min) >> low;
    unsigned bits = 0;
    while (bits < 64 && (span >> bits) != 0)
        ++bits;
    uint64_t* tmp_keys = at_least(scratch.tmp_keys, n);
    uint32_t* tmp_idx = at_least(scratch.tmp_idx, n);
    if (radix_passes(keys, idx, tmp_keys, tmp_idx, n, bits)) {
        std::copy(tmp_keys, tmp_keys + n, keys);
        std::copy(tmp_idx, tmp_idx + n, idx);
    }
}

// The ASCII bytes in the string order. Each is one character and their
// ranks differ, so ASCII texts order as their byte ranks do, one by one.
const std::array<uint8_t, 128>& ascii_in_order()
{
    static const std::array<uint8_t, 128> order = [] {
        std::array<uint8_t, 128> bytes;
        for (unsigned c = 0; c < 128; ++c)
            bytes[c] = uint8_t(c);
        std::sort(bytes.begin(), bytes.end(),
                  [](uint8_t a, uint8_t b) { return _impl::utf8_sort_rank[a] < _impl::utf8_sort_rank[b]; });
        return bytes;
    }();
    return order;
}

// Numbers for the few distinct ASCII bytes that follow a stretch's shared
// bytes, 1 up in the string order, 0 for a text's end: user names, codes
// and numbers use a handful of characters, and fields just wide enough put
// the digits of a number in one or two radix passes where the general key
// takes five.
struct Alphabet {
    uint8_t code[128];
    unsigned bits;
    size_t chars;

    // False when a byte is not ASCII. A stretch of n strings gets keys of
    // as many characters as fill the fewest radix passes that leave few of
    // them to tell apart again (some 256 times the stretch's size in
    // numbers); a small one, sorted by comparing keys, as many as fit 63
    // bits, so that 1 + the fields never wraps and 0 stays for null.
    bool build(bool all_ascii, const uint64_t (&seen)[2], size_t n) noexcept
    {
        if (!all_ascii)
            return false;
        unsigned next = 1;
        for (uint8_t c : ascii_in_order()) {
            if (seen[c >> 6] >> (c & 63) & 1)
                code[c] = uint8_t(next++);
        }
        unsigned largest = next - 1;
        bits = 1;
        while ((largest >> bits) != 0)
            ++bits;
        unsigned budget = 63;
        if (n >= small_stretch) {
            unsigned wanted = 8;
            while ((n >> (wanted - 8)) != 0)
                ++wanted;
            budget = std::min(63u, (wanted + radix_digit - 1) / radix_digit * radix_digit);
        }
        chars = std::clamp<size_t>(budget / bits, 1, alphabet_window);
        return true;
    }

    // Never 0. Every byte read must have been seen.
    uint64_t key(const char* p, size_t size) const noexcept
    {
        size_t n = std::min(size, chars);
        uint64_t packed = 0;
        for (size_t i = 0; i < n; ++i)
            packed = (packed << bits) | code[static_cast<unsigned char>(p[i])];
        // A shorter text ends in zero fields, so it orders before the texts
        // it is a prefix of.
        return (packed << (bits * (chars - n))) + 1;
    }
};

// Orders idx[0, n), indexes into pairs in position order, by the strings at
// their positions, one stretch of equal keys at a time: a stretch's key is
// taken after the bytes all its strings share, so that values with a long
// common prefix are told apart by numbers, not by comparisons that read the
// prefix again each time. Only ASCII bytes are skipped so: each is one
// character, so strings that share them order as what follows does. Where
// what follows is ASCII too, the key packs it by the stretch's alphabet.
// top_bytes describes the whole list, or any list that holds it. Where no
// shared byte is left to skip (a character whose key does not fit a
// field, or bytes that are not ASCII) `fallback(begin, end, from)` orders a
// stretch by comparison from key `from` on; it also orders equal strings
// (and nulls) by the later keys, from 1.
template <class Fallback>
void order_strings(SortScratch& scratch, const std::vector<RowIndexPair>& pairs,
                   const std::vector<StringData>& strings, const TopBytes& top_bytes, bool ascending,
                   Fallback&& fallback)
{
    const size_t n = pairs.size();
    uint64_t* keys = at_least(scratch.keys, n);
    uint32_t* idx = at_least(scratch.idx, n);
    for (size_t i = 0; i < n; ++i)
        idx[i] = uint32_t(i);
    auto& ranges = scratch.string_ranges;
    ranges.clear();
    bool top = true;
    ranges.push_back({0, n, top_bytes.shared});
    Alphabet alphabet;
    while (!ranges.empty()) {
        StringRange r = ranges.back();
        ranges.pop_back();
        size_t shared;
        bool ascii_follows;
        uint64_t following[2];
        if (top) {
            top = false;
            shared = top_bytes.shared;
            ascii_follows = top_bytes.ascii_follows;
            following[0] = top_bytes.following[0];
            following[1] = top_bytes.following[1];
        }
        else {
            StretchBytes bytes(r.offset);
            for (size_t k = r.begin; k < r.end; ++k)
                bytes.add(strings[pairs[idx[k]].position]);
            bytes.finish();
            // Below the top a stretch is all null or all equal strings, or
            // has bytes left to skip; else only comparison tells them apart.
            if (!bytes.first || (bytes.same_size && bytes.shared == bytes.first_size)) {
                fallback(r.begin, r.end, 1);
                continue;
            }
            if (bytes.shared == r.offset) {
                fallback(r.begin, r.end, 0);
                continue;
            }
            shared = bytes.shared;
            ascii_follows = bytes.seen.all_ascii();
            bytes.seen.ascii_bits(following);
        }
        // Descending reverses the numbers; nulls end up last.
        const uint64_t flip = ascending ? 0 : ~uint64_t(0);
        if (alphabet.build(ascii_follows, following, r.end - r.begin)) {
            for (size_t k = r.begin; k < r.end; ++k) {
                StringData s = strings[pairs[idx[k]].position];
                uint64_t key = s.is_null() ? 0 : alphabet.key(s.data() + shared, s.size() - shared);
                keys[k] = key ^ flip;
            }
        }
        else {
            for (size_t k = r.begin; k < r.end; ++k) {
                StringData s = strings[pairs[idx[k]].position];
                uint64_t key =
                    s.is_null() ? 0 : utf8_sort_prefix(StringData(s.data() + shared, s.size() - shared));
                keys[k] = key ^ flip;
            }
        }
        sort_stretch(scratch, keys + r.begin, idx + r.begin, r.end - r.begin);
        for (size_t i = r.begin; i < r.end;) {
            size_t j = i + 1;
            while (j < r.end && keys[j] == keys[i])
                ++j;
            if (j - i > 1)
                ranges.push_back({i, j, shared});
            i = j;
        }
    }
}

} // namespace

namespace {

// Floating-point values as unsigned numbers in the order compare() gives
// them: NaNs (null among them) first, all on one number whose rows the
// comparator orders by their bits; then the numbers, negative zero on zero.
template <class T>
uint64_t float_order(T value) noexcept
{
    if (std::isnan(value))
        return 0;
    if (value == 0)
        value = 0;
    auto bits = float_bits(value);
    using Bits = decltype(bits);
    constexpr Bits sign = Bits(1) << (sizeof(Bits) * 8 - 1);
    // Negative values reverse their order; the sign bit lifts the positive
    // ones above them. Every number is above the NaNs' 0.
    return uint64_t((bits & sign) ? Bits(~bits) : Bits(bits | sign)) + 1;
}

// An integer as an unsigned number in its order.
uint64_t int_order(int64_t value) noexcept
{
    return uint64_t(value) ^ (uint64_t(1) << 63);
}

} // namespace

bool ColumnSorter::radix_keys(const std::vector<RowIndexPair>& pairs, uint64_t* keys, uint64_t& span) const
{
    const Entry& first = m_columns.front();
    const size_t n = pairs.size();
    // The numbers of a key kind, null least: unsigned, in ascending order.
    // Integers leave room below their values for null.
    auto fill = [&](auto&& order) {
        for (size_t i = 0; i < n; ++i)
            keys[i] = order(pairs[i].position);
    };
    bool int_like = false;
    switch (first.keys) {
        case Keys::integer:
            fill([&](size_t pos) { return int_order(first.ints[pos]); });
            int_like = true;
            break;
        case Keys::nullable_integer:
        case Keys::timestamp:
            fill([&](size_t pos) { return first.nulls[pos] ? 0 : int_order(first.ints[pos]); });
            int_like = true;
            break;
        case Keys::float_value:
            fill([&](size_t pos) { return float_order(first.floats[pos]); });
            break;
        case Keys::double_value:
            fill([&](size_t pos) { return float_order(first.doubles[pos]); });
            break;
        case Keys::string:
        case Keys::column:
            return false;
    }
    // Less the least value, so that the passes cover only the bits in use;
    // a null integer key stays below the values.
    uint64_t min = std::numeric_limits<uint64_t>::max();
    uint64_t max = 0;
    bool has_null = false;
    for (size_t i = 0; i < n; ++i) {
        if (int_like && keys[i] == 0 && first.nulls.size() != 0 && first.nulls[pairs[i].position]) {
            has_null = true;
            continue;
        }
        min = std::min(min, keys[i]);
        max = std::max(max, keys[i]);
    }
    if (min > max)
        min = max = 0;
    uint64_t values_span = max - min;
    // Null 0 and values from 1 where there are nulls.
    uint64_t base = has_null ? 1 : 0;
    if (values_span > std::numeric_limits<uint64_t>::max() - base)
        return false;
    span = values_span + base;
    for (size_t i = 0; i < n; ++i) {
        bool is_null = int_like && has_null && keys[i] == 0 && first.nulls[pairs[i].position];
        uint64_t k = is_null ? 0 : keys[i] - min + base;
        keys[i] = first.ascending ? k : span - k;
    }
    return true;
}

bool ColumnSorter::key_is_partial(size_t pos) const noexcept
{
    const Entry& first = m_columns.front();
    switch (first.keys) {
        case Keys::float_value:
            return std::isnan(first.floats[pos]);
        case Keys::double_value:
            return std::isnan(first.doubles[pos]);
        case Keys::timestamp:
            return true;
        default:
            return false;
    }
}

void ColumnSorter::sort(std::vector<RowIndexPair>& pairs) const
{
    const Entry& first = m_columns.front();
    auto comparator_sort = [&] {
        std::sort(pairs.begin(), pairs.end(), [&](const RowIndexPair& a, const RowIndexPair& b) {
            return less_from(0, a, b, true);
        });
    };
    if (first.keys == Keys::column || !first.null_links.empty() || pairs.size() < 256 ||
        pairs.size() >= (size_t(1) << 32)) {
        comparator_sort();
        return;
    }

    // The first keys become unsigned numbers in sort order, which a stable
    // radix sort orders in a few linear passes. Equal numbers keep their
    // order, which must therefore be by position; the comparator orders
    // them after, from the first key on where the number is only a part of
    // it (a timestamp's seconds, the NaNs), from the second otherwise.
    // Strings take their numbers stretch by stretch, each after the bytes
    // its strings share.
    // A chain hands a sort its pairs in position order, unless a distinct
    // went just before it.
    auto by_position = [](const RowIndexPair& a, const RowIndexPair& b) { return a.position < b.position; };
    if (!std::is_sorted(pairs.begin(), pairs.end(), by_position))
        std::sort(pairs.begin(), pairs.end(), by_position);
    SortScratch& scratch = sort_scratch();
    const size_t n = pairs.size();
    bool more_keys = m_columns.size() > 1;
    if (first.keys == Keys::string) {
        TopBytes top{first.shared_bytes, first.ascii_follows, {first.following[0], first.following[1]}};
        order_strings(scratch, pairs, first.strings, top, first.ascending, [&](size_t begin, size_t end, size_t from) {
            // Equal strings are in position order already.
            if (from == 1 && !more_keys)
                return;
            uint32_t* idx = scratch.idx.data();
            std::sort(idx + begin, idx + end, [&](uint32_t a, uint32_t b) {
                return less_from(from, pairs[a], pairs[b], true);
            });
        });
        const uint32_t* idx = scratch.idx.data();
        RowIndexPair* sorted = at_least(scratch.sorted, n);
        for (size_t i = 0; i < n; ++i)
            sorted[i] = pairs[idx[i]];
        std::copy(sorted, sorted + n, pairs.begin());
        return;
    }
    uint64_t* keys = at_least(scratch.keys, n);
    uint32_t* idx = at_least(scratch.idx, n);
    uint64_t span = 0;
    if (!radix_keys(pairs, keys, span)) {
        comparator_sort();
        return;
    }
    for (size_t i = 0; i < n; ++i)
        idx[i] = uint32_t(i);
    unsigned bits = 0;
    while (bits < 64 && (span >> bits) != 0)
        ++bits;
    radix_sort(scratch, n, bits);
    keys = scratch.keys.data();
    idx = scratch.idx.data();

    RowIndexPair* sorted = at_least(scratch.sorted, n);
    for (size_t i = 0; i < n; ++i)
        sorted[i] = pairs[idx[i]];
    for (size_t i = 0; i < n;) {
        size_t j = i + 1;
        while (j < n && keys[j] == keys[i])
            ++j;
        if (j - i > 1) {
            size_t from = key_is_partial(sorted[i].position) ? 0 : 1;
            if (from == 0 || more_keys) {
                std::sort(sorted + i, sorted + j, [&](const RowIndexPair& a, const RowIndexPair& b) {
                    return less_from(from, a, b, true);
                });
            }
        }
        i = j;
    }
    std::copy(sorted, sorted + n, pairs.begin());
}

bool ColumnSorter::less_from(size_t first, RowIndexPair a, RowIndexPair b, bool total_order) const
{
    for (size_t e = first; e < m_columns.size(); ++e) {
        const Entry& entry = m_columns[e];
        size_t row_a = a.row;
        size_t row_b = b.row;
        if (!entry.translated_rows.empty()) {
            bool broken_a = entry.null_links[a.position];
            bool broken_b = entry.null_links[b.position];
            if (broken_a && broken_b)
                continue;
            if (broken_a || broken_b)
                return entry.ascending ? broken_b : broken_a;
            row_a = entry.translated_rows[a.position];
            row_b = entry.translated_rows[b.position];
        }
        int c = compare(entry, a.position, row_a, b.position, row_b);
        if (c != 0)
            return entry.ascending ? c > 0 : c < 0;
    }
    return total_order && a.position < b.position;
}

bool ColumnSorter::has_broken_link(const RowIndexPair& pair) const noexcept
{
    for (const Entry& entry : m_columns) {
        if (!entry.null_links.empty() && entry.null_links[pair.position])
            return true;
    }
    return false;
}

bool ColumnSorter::has_links() const noexcept
{
    for (const Entry& entry : m_columns) {
        if (!entry.translated_rows.empty())
            return true;
    }
    return false;
}

// --- ColumnsDescriptor ---

ColumnsDescriptor::ColumnsDescriptor(const Table& table, std::vector<std::vector<size_t>> column_ndxs)
{
    if (!table.is_attached())
        throw LogicError(LogicError::detached_accessor);
    if (table.is_degenerate())
        return;
    std::vector<std::vector<const ColumnBase*>> columns;
    columns.reserve(column_ndxs.size());
    for (const std::vector<size_t>& indexes : column_ndxs) {
        std::vector<const ColumnBase*> path;
        path.reserve(indexes.size());
        const Table* t = &table;
        for (size_t i = 0; i < indexes.size(); ++i) {
            check_column_index(*t, indexes[i]);
            // Mixed values have no order among their types: refused here,
            // before a sort or distinct would compare them.
            if (t->get_real_column_type(indexes[i]) == col_type_Mixed)
                throw LogicError(LogicError::data_type_mismatch);
            path.push_back(&t->get_column_base(indexes[i]));
            if (t->get_real_column_type(indexes[i]) == col_type_Link)
                t = &t->get_column_link_base_const(indexes[i]).get_target_table();
            else if (i + 1 < indexes.size())
                throw LogicError(LogicError::data_type_mismatch);
        }
        columns.push_back(std::move(path));
    }
    m_columns = std::move(columns);
}

std::string ColumnsDescriptor::describe_path(const Table& table, const std::vector<const ColumnBase*>& path) const
{
    std::string text;
    const Table* t = &table;
    for (size_t i = 0; i < path.size(); ++i) {
        size_t column_ndx = path[i]->get_column_index();
        if (i > 0)
            text += util::serializer::value_separator;
        text += column_name(*t, column_ndx);
        if (i + 1 < path.size())
            t = &t->get_column_link_base_const(column_ndx).get_target_table();
    }
    return text;
}

std::string ColumnsDescriptor::get_description(const Table& table) const
{
    std::string text = "DISTINCT(";
    for (size_t i = 0; i < m_columns.size(); ++i) {
        if (i > 0)
            text += ", ";
        text += describe_path(table, m_columns[i]);
    }
    text += ")";
    return text;
}

std::unique_ptr<BaseDescriptor> ColumnsDescriptor::clone() const
{
    return std::make_unique<ColumnsDescriptor>(*this);
}

DescriptorHandoverRecord ColumnsDescriptor::export_for_handover() const
{
    DescriptorHandoverRecord record;
    record.kind = get_kind();
    record.columns.reserve(m_columns.size());
    for (const std::vector<const ColumnBase*>& path : m_columns) {
        std::vector<DescriptorHandoverColumn> steps;
        steps.reserve(path.size());
        for (const ColumnBase* column : path)
            steps.push_back({column->get_column_index(), npos, false});
        record.columns.push_back(std::move(steps));
    }
    return record;
}

ColumnSorter ColumnsDescriptor::make_sorter(const std::vector<RowIndexPair>& rows) const
{
    TESSEL_ASSERT(!m_columns.empty());
    return ColumnSorter(m_columns, std::vector<bool>(m_columns.size(), true), rows);
}

// --- SortDescriptor ---

SortDescriptor::SortDescriptor(const Table& table, std::vector<std::vector<size_t>> column_ndxs,
                               std::vector<bool> ascending)
    : ColumnsDescriptor(table, column_ndxs)
    , m_ascending(std::move(ascending))
{
    TESSEL_ASSERT(m_ascending.empty() || m_ascending.size() == column_ndxs.size());
    if (m_columns.empty())
        m_ascending.clear();
    else if (m_ascending.empty())
        m_ascending.assign(m_columns.size(), true);
}

std::string SortDescriptor::get_description(const Table& table) const
{
    std::string text = "SORT(";
    for (size_t i = 0; i < m_columns.size(); ++i) {
        if (i > 0)
            text += ", ";
        text += describe_path(table, m_columns[i]);
        text += m_ascending[i] ? " ASC" : " DESC";
    }
    text += ")";
    return text;
}

std::unique_ptr<BaseDescriptor> SortDescriptor::clone() const
{
    return std::make_unique<SortDescriptor>(*this);
}

DescriptorHandoverRecord SortDescriptor::export_for_handover() const
{
    DescriptorHandoverRecord record = ColumnsDescriptor::export_for_handover();
    record.ascending = m_ascending;
    return record;
}

ColumnSorter SortDescriptor::make_sorter(const std::vector<RowIndexPair>& rows) const
{
    TESSEL_ASSERT(!m_columns.empty());
    return ColumnSorter(m_columns, m_ascending, rows);
}

void SortDescriptor::merge_with(SortDescriptor&& other)
{
    m_columns.insert(m_columns.begin(), std::make_move_iterator(other.m_columns.begin()),
                     std::make_move_iterator(other.m_columns.end()));
    m_ascending.insert(m_ascending.begin(), other.m_ascending.begin(), other.m_ascending.end());
}

// --- LimitDescriptor ---

std::string LimitDescriptor::get_description(const Table&) const
{
    return "LIMIT(" + std::to_string(m_limit) + ")";
}

std::unique_ptr<BaseDescriptor> LimitDescriptor::clone() const
{
    return std::make_unique<LimitDescriptor>(*this);
}

DescriptorHandoverRecord LimitDescriptor::export_for_handover() const
{
    DescriptorHandoverRecord record;
    record.kind = kind_Limit;
    record.limit = size_t(m_limit);
    return record;
}

// --- IncludeDescriptor ---

IncludeDescriptor::IncludeDescriptor(const Table& table, const std::vector<std::vector<IncludePathStep>>& paths)
{
    if (!table.is_attached())
        throw LogicError(LogicError::detached_accessor);
    if (table.is_degenerate())
        return;
    std::vector<std::vector<const ColumnBase*>> columns;
    std::vector<std::vector<TableRef>> sources;
    columns.reserve(paths.size());
    sources.reserve(paths.size());
    for (size_t i = 0; i < paths.size(); ++i) {
        const std::vector<IncludePathStep>& path = paths[i];
        std::vector<const ColumnBase*> path_columns;
        std::vector<TableRef> path_sources;
        const Table* current = &table;
        for (size_t j = 0; j < path.size(); ++j) {
            const IncludePathStep& step = path[j];
            if (step.origin_table) {
                const Table& origin = *step.origin_table;
                check_column_index(origin, step.column_ndx);
                if (!is_link_or_list(origin.get_real_column_type(step.column_ndx))) {
                    throw InvalidPathError(util::format(
                        "Invalid INCLUDE path at [%1, %2]: a backlink was denoted but this column ('%3') is not a link.",
                        i, j, column_name(origin, step.column_ndx)));
                }
                const Table& target = origin.get_column_link_base_const(step.column_ndx).get_target_table();
                if (target.get_name() != current->get_name()) {
                    throw InvalidPathError(util::format(
                        "Invalid INCLUDE path at [%1, %2]: this link does not connect to the previous table ('%3').",
                        i, j, current->get_name()));
                }
                path_columns.push_back(&origin.get_column_base(step.column_ndx));
                path_sources.push_back(step.origin_table);
                current = &origin;
            }
            else {
                check_column_index(*current, step.column_ndx);
                if (!is_link_or_list(current->get_real_column_type(step.column_ndx))) {
                    throw InvalidPathError(
                        util::format("Invalid INCLUDE path at [%1, %2]: all columns in the path must be a "
                                     "link/list/backlink type but this column ('%3') is a different type.",
                                     i, j, column_name(*current, step.column_ndx)));
                }
                if (j + 1 == path.size()) {
                    throw InvalidPathError(util::format(
                        "Invalid INCLUDE path at [%1, %2]: the last part of an included path must be a backlink column.",
                        i, j));
                }
                path_columns.push_back(&current->get_column_base(step.column_ndx));
                path_sources.emplace_back();
                current = &current->get_column_link_base_const(step.column_ndx).get_target_table();
            }
        }
        columns.push_back(std::move(path_columns));
        sources.push_back(std::move(path_sources));
    }
    m_columns = std::move(columns);
    m_backlink_sources = std::move(sources);
}

std::string IncludeDescriptor::get_description(const Table& table) const
{
    util::serializer::DescriptionContext context;
    std::string text = "INCLUDE(";
    for (size_t i = 0; i < m_columns.size(); ++i) {
        if (i > 0)
            text += ", ";
        const Table* current = &table;
        for (size_t j = 0; j < m_columns[i].size(); ++j) {
            size_t column_ndx = m_columns[i][j]->get_column_index();
            if (j > 0)
                text += util::serializer::value_separator;
            if (const TableRef& origin = m_backlink_sources[i][j]) {
                text += context.get_backlink_column_name(*origin, column_ndx);
                current = origin.get();
            }
            else {
                text += context.get_column_name(*current, column_ndx);
                current = &current->get_column_link_base_const(column_ndx).get_target_table();
            }
        }
    }
    text += ")";
    return text;
}

std::unique_ptr<BaseDescriptor> IncludeDescriptor::clone() const
{
    return std::make_unique<IncludeDescriptor>(*this);
}

DescriptorHandoverRecord IncludeDescriptor::export_for_handover() const
{
    DescriptorHandoverRecord record;
    record.kind = kind_Include;
    TESSEL_ASSERT(m_backlink_sources.size() == m_columns.size());
    record.columns.reserve(m_columns.size());
    for (size_t i = 0; i < m_columns.size(); ++i) {
        size_t chain_size = m_columns[i].size();
        TESSEL_ASSERT(m_backlink_sources[i].size() == chain_size);
        std::vector<DescriptorHandoverColumn> steps;
        steps.reserve(chain_size);
        for (size_t j = 0; j < chain_size; ++j) {
            size_t column_ndx = m_columns[i][j]->get_column_index();
            if (const TableRef& origin = m_backlink_sources[i][j])
                steps.push_back({column_ndx, origin->get_group_level_index(), true});
            else
                steps.push_back({column_ndx, npos, false});
        }
        record.columns.push_back(std::move(steps));
    }
    return record;
}

void IncludeDescriptor::append(const IncludeDescriptor& other)
{
    m_columns.insert(m_columns.end(), other.m_columns.begin(), other.m_columns.end());
    m_backlink_sources.insert(m_backlink_sources.end(), other.m_backlink_sources.begin(),
                              other.m_backlink_sources.end());
}

// --- ViewDescriptorChain ---

ViewDescriptorChain::ViewDescriptorChain(const ViewDescriptorChain& other)
{
    m_descriptors.reserve(other.m_descriptors.size());
    for (const auto& descriptor : other.m_descriptors)
        m_descriptors.push_back(descriptor->clone());
}

ViewDescriptorChain& ViewDescriptorChain::operator=(const ViewDescriptorChain& other)
{
    if (this != &other)
        *this = ViewDescriptorChain(other);
    return *this;
}

void ViewDescriptorChain::append_sort(const SortDescriptor& sort)
{
    if (!sort.is_valid())
        return;
    if (!m_descriptors.empty() && m_descriptors.back()->get_kind() == kind_Sort) {
        // Two sorts in a row act as one whose primary order is the later.
        SortDescriptor later(sort);
        static_cast<SortDescriptor&>(*m_descriptors.back()).merge_with(std::move(later));
        return;
    }
    m_descriptors.push_back(sort.clone());
}

void ViewDescriptorChain::append_distinct(const ColumnsDescriptor& distinct)
{
    if (!distinct.is_valid())
        return;
    m_descriptors.push_back(distinct.clone());
}

void ViewDescriptorChain::append_limit(const LimitDescriptor& limit)
{
    m_descriptors.push_back(std::make_unique<LimitDescriptor>(limit.get_limit()));
}

void ViewDescriptorChain::append_include(const IncludeDescriptor& include)
{
    if (!include.is_valid())
        return;
    m_descriptors.push_back(include.clone());
}

bool ViewDescriptorChain::is_limit_at(size_t index) const noexcept
{
    return get_kind_at(index) == kind_Limit;
}

DescriptorKind ViewDescriptorChain::get_kind_at(size_t index) const noexcept
{
    TESSEL_ASSERT(index < m_descriptors.size());
    return m_descriptors[index]->get_kind();
}

const BaseDescriptor* ViewDescriptorChain::operator[](size_t index) const
{
    return m_descriptors.at(index).get();
}

bool ViewDescriptorChain::will_apply(DescriptorKind kind) const noexcept
{
    for (const auto& desc : m_descriptors) {
        TESSEL_ASSERT(desc.get()->is_valid());
        if (desc->get_kind() == kind)
            return true;
    }
    return false;
}

bool ViewDescriptorChain::will_apply_sort() const noexcept
{
    return will_apply(kind_Sort);
}

bool ViewDescriptorChain::will_apply_distinct() const noexcept
{
    return will_apply(kind_Distinct);
}

bool ViewDescriptorChain::will_apply_limit() const noexcept
{
    return will_apply(kind_Limit);
}

bool ViewDescriptorChain::will_apply_include() const noexcept
{
    return will_apply(kind_Include);
}

util::Optional<size_t> ViewDescriptorChain::get_min_limit() const noexcept
{
    util::Optional<size_t> min;
    for (const auto& desc : m_descriptors) {
        if (desc->get_kind() != kind_Limit)
            continue;
        size_t limit = static_cast<const LimitDescriptor&>(*desc).get_limit();
        if (!min || limit < *min)
            min = limit;
    }
    return min;
}

IncludeDescriptor ViewDescriptorChain::merged_include() const
{
    IncludeDescriptor merged;
    for (const auto& desc : m_descriptors) {
        if (desc->get_kind() == kind_Include)
            merged.append(static_cast<const IncludeDescriptor&>(*desc));
    }
    return merged;
}

std::string ViewDescriptorChain::get_description(const Table& table) const
{
    std::string text;
    for (size_t i = 0; i < m_descriptors.size(); ++i) {
        if (i > 0)
            text += " ";
        text += m_descriptors[i]->get_description(table);
    }
    return text;
}

void ViewDescriptorChain::export_for_handover(HandoverPatch& patch) const
{
    if (m_descriptors.empty())
        return;
    auto records = std::make_unique<std::vector<DescriptorHandoverRecord>>();
    records->reserve(m_descriptors.size());
    for (const auto& desc : m_descriptors)
        records->push_back(desc->export_for_handover());
    patch = std::move(records);
}

ViewDescriptorChain ViewDescriptorChain::create_from_handover(HandoverPatch& patch, Table& table)
{
    ViewDescriptorChain chain;
    if (!patch)
        return chain;
    for (const DescriptorHandoverRecord& record : *patch) {
        std::vector<std::vector<size_t>> column_ndxs;
        if (record.kind != kind_Include) {
            column_ndxs.reserve(record.columns.size());
            for (const auto& path : record.columns) {
                std::vector<size_t> indexes;
                indexes.reserve(path.size());
                for (const DescriptorHandoverColumn& step : path)
                    indexes.push_back(step.column_ndx);
                column_ndxs.push_back(std::move(indexes));
            }
        }
        switch (record.kind) {
            case kind_Sort:
                chain.append_sort(SortDescriptor(table, std::move(column_ndxs), record.ascending));
                break;
            case kind_Distinct:
                chain.append_distinct(ColumnsDescriptor(table, std::move(column_ndxs)));
                break;
            case kind_Limit:
                chain.append_limit(LimitDescriptor(record.limit));
                break;
            case kind_Include: {
                Group* group = nullptr;
                bool needs_group = false;
                for (const auto& path : record.columns) {
                    for (const DescriptorHandoverColumn& step : path)
                        needs_group |= step.is_backlink;
                }
                if (needs_group) {
                    TESSEL_ASSERT(table.get_group_level_index() != npos);
                    group = table.get_parent_group();
                    TESSEL_ASSERT(group);
                }
                std::vector<std::vector<IncludePathStep>> paths;
                paths.reserve(record.columns.size());
                for (const auto& path : record.columns) {
                    std::vector<IncludePathStep> steps;
                    steps.reserve(path.size());
                    for (const DescriptorHandoverColumn& step : path) {
                        TableRef origin;
                        if (step.is_backlink) {
                            TESSEL_ASSERT(group->size() > step.table_ndx);
                            origin = group->get_table(step.table_ndx);
                        }
                        steps.push_back({step.column_ndx, std::move(origin)});
                    }
                    paths.push_back(std::move(steps));
                }
                chain.append_include(IncludeDescriptor(table, paths));
                break;
            }
            default:
                TESSEL_ASSERT_EX(false, record.kind);
        }
    }
    patch.reset();
    return chain;
}

} // namespace tessel
