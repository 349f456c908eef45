// The array node, the one unit of storage: an 8-byte header followed by a
// payload of bit-packed integers, child refs or raw bytes, and `Array`, the
// accessor through which all code reads and changes one node.
//
// Node header (stored byte for byte in database files):
//   bytes 0-2  capacity in bytes / 8, big-endian (a file's writers put the
//              marker word over bytes 0-3, so it is only trusted for
//              writable nodes)
//   byte  3    reserved, 0 in nodes made in memory
//   byte  4    bit 7 inner B+tree node, bit 6 has refs, bit 5 context flag,
//              bits 3-4 width type, bits 0-2 width code (width = (1 << c) >> 1)
//   bytes 5-7  element count, big-endian
//
// An accessor never owns its node and is used by one thread at a time.
// Nodes below the allocator's baseline are read-only file memory: every
// changing operation copies such a node first and tells the parent.
#ifndef TESSEL_ARRAY_HPP
#define TESSEL_ARRAY_HPP

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include <tessel/alloc.hpp>
#include <tessel/array_direct.hpp>
#include <tessel/array_find.hpp>
#include <tessel/query_conditions.hpp>
#include <tessel/util/assert.hpp>

// The most elements a B+tree leaf holds; inserting into a full leaf splits it.
#define TESSEL_MAX_BPNODE_SIZE 1000

namespace tessel {

namespace _impl {
class ArrayWriterBase;
}

// Whatever holds a node's ref: an inner node, a column, a table.
class ArrayParent {
public:
    virtual ~ArrayParent() noexcept = default;

    // Stores a child's new ref after copy-on-write or growth; a read-only
    // parent copies itself first, so this may allocate and may throw.
    virtual void update_child_ref(size_t child_ndx, ref_type new_ref) = 0;
    virtual ref_type get_child_ref(size_t child_ndx) const noexcept = 0;
    // The node that holds the entry and the index inside that node.
    virtual std::pair<ref_type, size_t> get_parent_info(size_t ndx_in_parent) const noexcept = 0;
};

// The kind of node a parent gives a child: the values its header's flags
// byte (inner node, has refs, context, width type) may take under `mask`,
// and whether an inner node of a tree may stand there instead. A node of
// the file may say anything; an accessor reads it as its role says, so
// each is checked once where an accessor is first built on it.
struct NodeRole {
    const char* name;
    uint8_t mask;
    uint8_t kinds[4];
    bool tree;
    // Each element is a ref to a node the accessor attaches as it is built
    // (or 0, or a tagged number): of a node of the file, one of the file.
    bool fixed_children;
};

namespace node_role {
constexpr uint8_t kind = 0xD8;             // inner, has refs, width type
constexpr uint8_t kind_and_context = 0xF8; // and the context flag
constexpr NodeRole int_leaf{"a leaf of integers", kind, {0x00, 0x00, 0x00, 0x00}, false, false};
constexpr NodeRole int_tree{"a tree of integers", kind, {0x00, 0x00, 0x00, 0x00}, true, false};
constexpr NodeRole float_leaf{"a leaf of floating-point values", kind, {0x08, 0x08, 0x08, 0x08}, false, false};
constexpr NodeRole float_tree{"a tree of floating-point values", kind, {0x08, 0x08, 0x08, 0x08}, true, false};
// Short strings side by side (width bytes each), medium ones in one blob,
// big ones a blob each.
constexpr NodeRole string_leaf{"a leaf of strings", kind_and_context, {0x08, 0x28, 0x40, 0x60}, false, false};
constexpr NodeRole string_tree{"a tree of strings", kind_and_context, {0x08, 0x28, 0x40, 0x60}, true, false};
constexpr NodeRole binary_tree{"a tree of binary values", kind_and_context, {0x40, 0x60, 0x40, 0x60}, true, false};
constexpr NodeRole refs_tree{"a tree of refs", kind, {0x40, 0x40, 0x40, 0x40}, true, false};
constexpr NodeRole short_strings{"a list of names", kind, {0x08, 0x08, 0x08, 0x08}, false, false};
// A column's or a table's top: a few refs to its parts.
constexpr NodeRole top{"a top array of parts", kind, {0x40, 0x40, 0x40, 0x40}, false, true};
// Refs, or nothing at all when it is empty.
constexpr NodeRole refs_list{"a list of refs", kind, {0x40, 0x00, 0x40, 0x00}, false, false};
// A search index's leaf or inner node: refs, flagged as of an index.
constexpr NodeRole index_node{"a node of a search index", kind_and_context, {0x60, 0xE0, 0x60, 0xE0}, false, false};
// Bytes in one run: a leaf's values back to back, never a value in chunks.
constexpr NodeRole blob{"a blob of bytes", kind_and_context, {0x10, 0x10, 0x10, 0x10}, false, false};
} // namespace node_role

class Array : public ArrayParent {
public:
    enum Type { type_Normal = 0, type_InnerBptreeNode = 1, type_HasRefs = 2 };
    enum WidthType { wtype_Bits = 0, wtype_Multiply = 1, wtype_Ignore = 2 };

    static constexpr size_t header_size = 8;
    static constexpr size_t max_array_size = 0xFFFFFF;
    static constexpr size_t max_byte_size = size_t(0xFFFFFF) << 3;    // 0x7FFFFF8
    static constexpr size_t max_growth_byte_size = 0x7FFFFC0;         // doubling stops here
    static constexpr size_t initial_byte_size = 128;
    static constexpr size_t copy_on_write_spare = 64;

    // One B+tree insert: the leaf reads value and writes the split fields.
    struct TreeInsertState {
        size_t split_offset = 0;
        size_t split_size = 0;
        int64_t value = 0;
        bool nullable = false;
    };

    using Getter = int64_t (Array::*)(size_t) const;
    using ChunkGetter = void (Array::*)(size_t, int64_t[8]) const;
    using Setter = void (Array::*)(size_t, int64_t);
    using Finder = bool (Array::*)(int64_t, size_t, size_t, size_t, QueryState<long long>*) const;

    // The per-width operations, one table per width; accessors point at the
    // table of their current width so that nothing switches on the width.
    struct VTable {
        Getter getter;
        ChunkGetter chunk_getter;
        Setter setter;
        Finder find_equal;
        Finder find_not_equal;
        Finder find_greater;
        Finder find_less;
    };
    template <size_t width>
    struct VTableForWidth {
        static const VTable vtable;
    };

    // Detached: no node, width 0, size 0, no parent.
    explicit Array(Allocator& alloc) noexcept
        : m_alloc(alloc)
    {
    }
    ~Array() noexcept override = default;
    Array(const Array&) = delete;
    Array& operator=(const Array&) = delete;

    // --- Header fields, read from a header address ---

    static char* get_header_from_data(char* data) noexcept { return data - header_size; }
    static const char* get_header_from_data(const char* data) noexcept { return data - header_size; }
    static char* get_data_from_header(char* header) noexcept { return header + header_size; }
    static const char* get_data_from_header(const char* header) noexcept { return header + header_size; }

    static size_t get_capacity_from_header(const char* header) noexcept
    {
        auto h = reinterpret_cast<const uint8_t*>(header);
        return ((size_t(h[0]) << 16) | (size_t(h[1]) << 8) | size_t(h[2])) << 3;
    }
    static bool get_is_inner_bptree_node_from_header(const char* header) noexcept
    {
        return (uint8_t(header[4]) & 0x80) != 0;
    }
    static bool get_hasrefs_from_header(const char* header) noexcept { return (uint8_t(header[4]) & 0x40) != 0; }
    static bool get_context_flag_from_header(const char* header) noexcept
    {
        return (uint8_t(header[4]) & 0x20) != 0;
    }
    static WidthType get_wtype_from_header(const char* header) noexcept
    {
        return WidthType((uint8_t(header[4]) >> 3) & 0x03);
    }
    static size_t get_width_from_header(const char* header) noexcept
    {
        return (size_t(1) << (uint8_t(header[4]) & 0x07)) >> 1;
    }
    static size_t get_size_from_header(const char* header) noexcept
    {
        // One load of the header's second word instead of three of its
        // bytes: every read bounds its index by this size.
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        uint32_t word;
        std::memcpy(&word, header + 4, sizeof word);
        return size_t(__builtin_bswap32(word) & 0xFFFFFF);
#else
        auto h = reinterpret_cast<const uint8_t*>(header);
        return (size_t(h[5]) << 16) | (size_t(h[6]) << 8) | size_t(h[7]);
#endif
    }

    static void set_header_is_inner_bptree_node(bool value, char* header) noexcept
    {
        header[4] = char((uint8_t(header[4]) & ~0x80) | (value ? 0x80 : 0));
    }
    static void set_header_hasrefs(bool value, char* header) noexcept
    {
        header[4] = char((uint8_t(header[4]) & ~0x40) | (value ? 0x40 : 0));
    }
    static void set_header_context_flag(bool value, char* header) noexcept
    {
        header[4] = char((uint8_t(header[4]) & ~0x20) | (value ? 0x20 : 0));
    }
    static void set_header_wtype(WidthType value, char* header) noexcept
    {
        header[4] = char((uint8_t(header[4]) & ~0x18) | (int(value) << 3));
    }
    // width must be one of the eight widths (or a byte count of the same
    // form for wtype_Multiply nodes).
    static void set_header_width(size_t width, char* header);
    static void set_header_size(size_t value, char* header);
    static void set_header_capacity(size_t value, char* header);

    // --- Attaching and inspecting ---

    void init_from_mem(MemRef mem) noexcept;
    void init_from_ref(ref_type ref) noexcept { init_from_mem(MemRef(m_alloc.translate(ref), ref)); }
    template <class T, if_element<T> = 0>
    void init_from_ref(T element) = delete;
    void init_from_parent() noexcept { init_from_ref(m_parent->get_child_ref(m_ndx_in_parent)); }
    // Re-attaches after the allocator's memory may have moved (a commit or
    // a new snapshot); true when it re-attached.
    bool update_from_parent(size_t old_baseline) noexcept;

    // Whether the node's header gives it a kind its role allows.
    static bool fits_role(const char* header, const NodeRole& role) noexcept
    {
        uint8_t flags = uint8_t(header[4]);
        uint8_t kind = flags & role.mask;
        return kind == role.kinds[0] || kind == role.kinds[1] || kind == role.kinds[2] || kind == role.kinds[3] ||
               (role.tree && (flags & node_role::kind) == 0xC0);
    }
    // Refuses a node of another kind than its role, or of the file with a
    // child ref past the file's committed part where the role has fixed
    // children. The node that stands in for one damage made unreadable
    // passes: its reads are marked already.
    static void check_role(Allocator& alloc, MemRef mem, const NodeRole& role)
    {
        if (TESSEL_UNLIKELY(!fits_role(mem.get_addr(), role)) || role.fixed_children)
            check_role_slow(alloc, mem, role);
    }

    void set_parent(ArrayParent* parent, size_t ndx_in_parent) noexcept
    {
        m_parent = parent;
        m_ndx_in_parent = ndx_in_parent;
    }
    ArrayParent* get_parent() const noexcept { return m_parent; }
    size_t get_ndx_in_parent() const noexcept { return m_ndx_in_parent; }
    void set_ndx_in_parent(size_t ndx) noexcept { m_ndx_in_parent = ndx; }

    ref_type get_ref() const noexcept { return m_ref; }
    MemRef get_mem() const noexcept { return MemRef(get_header_from_data(m_data), m_ref); }
    char* get_header() const noexcept { return get_header_from_data(m_data); }
    Allocator& get_alloc() const noexcept { return m_alloc; }
    bool is_attached() const noexcept { return m_data != nullptr; }
    bool is_read_only() const noexcept { return m_alloc.is_read_only(m_ref); }
    void detach() noexcept { m_data = nullptr; }

    size_t size() const noexcept { return m_size; }
    bool is_empty() const noexcept { return m_size == 0; }
    size_t get_width() const noexcept { return m_width; }
    int64_t get_lbound() const noexcept { return m_lbound; }
    int64_t get_ubound() const noexcept { return m_ubound; }
    bool has_refs() const noexcept { return m_has_refs; }
    bool is_inner_bptree_node() const noexcept { return m_is_inner_bptree_node; }
    bool get_context_flag() const noexcept { return m_context_flag; }
    void set_context_flag(bool value);

    // --- Creating ---

    // A new node of size elements all equal to value, at the narrowest width
    // that holds value, with at least 128 bytes of room. value must be 0
    // unless width_type is wtype_Bits; size must be 0 for wtype_Ignore.
    static MemRef create(Type type, bool context_flag, WidthType width_type, size_t size, int64_t value,
                         Allocator& alloc);
    static MemRef create_empty_array(Type type, bool context_flag, Allocator& alloc)
    {
        return create(type, context_flag, wtype_Bits, 0, 0, alloc);
    }
    // Creates an empty node and attaches to it; the parent is not told.
    void create(Type type, bool context_flag = false);
    void set_type(Type type);

    // --- Elements ---

    int64_t get(size_t ndx) const noexcept { return (this->*m_getter)(ndx); }
    int64_t front() const noexcept { return get(0); }
    int64_t back() const noexcept { return get(m_size - 1); }
    // A child's ref as stored: followed only through the read layer below.
    StoredRef get_as_ref(size_t ndx) const noexcept { return StoredRef(uint64_t(get(ndx))); }
    static StoredRef get_as_ref(const char* header, size_t ndx) noexcept
    {
        return StoredRef(uint64_t(get(header, ndx)));
    }
    // Element ndx as a child's ref, through the read layer (get_child_ref
    // without the virtual call).
    ref_type held_ref(size_t ndx) const noexcept { return held_child_ref(m_alloc, m_ref, get_as_ref(ndx)); }
    void get_chunk(size_t ndx, int64_t res[8]) const noexcept { (this->*(m_vtable->chunk_getter))(ndx, res); }

    // The per-width members of the tables, also callable directly: no bounds
    // check, no copy-on-write, no widening.
    template <size_t width>
    int64_t get(size_t ndx) const noexcept
    {
        return tessel::get_direct<width>(m_data, ndx);
    }
    template <size_t width>
    void get_chunk(size_t ndx, int64_t res[8]) const noexcept;
    template <size_t width>
    void set(size_t ndx, int64_t value) noexcept
    {
        tessel::set_direct<width>(m_data, ndx, value);
    }

    static int64_t get(const char* header, size_t ndx) noexcept
    {
        return tessel::get_direct(get_data_from_header(header), get_width_from_header(header), ndx);
    }
    static int64_t get_direct(const char* data, size_t width, size_t ndx) noexcept
    {
        return tessel::get_direct(data, width, ndx);
    }
    static std::pair<int64_t, int64_t> get_two(const char* data, size_t width, size_t ndx) noexcept;
    static std::pair<int64_t, int64_t> get_two(const char* header, size_t ndx) noexcept
    {
        return get_two(get_data_from_header(header), get_width_from_header(header), ndx);
    }
    static void get_three(const char* data, size_t width, size_t ndx, ref_type& v0, ref_type& v1,
                          ref_type& v2) noexcept;
    static void get_three(const char* header, size_t ndx, ref_type& v0, ref_type& v1, ref_type& v2) noexcept
    {
        get_three(get_data_from_header(header), get_width_from_header(header), ndx, v0, v1, v2);
    }

    // Stores value at ndx, widening as needed; an equal value changes (and
    // copies) nothing.
    void set(size_t ndx, int64_t value);
    void set_as_ref(size_t ndx, ref_type ref) { set(ndx, int64_t(ref)); }
    // Opens a slot at ndx (0 <= ndx <= size) holding value.
    void insert(size_t ndx, int64_t value);
    void add(int64_t value) { insert(m_size, value); }
    void erase(size_t ndx) { erase(ndx, ndx + 1); }
    void erase(size_t begin, size_t end);
    // Copies [begin, end) to [dest_begin, ...); dest_begin may not lie
    // inside the source range. Size and width are unchanged.
    void move(size_t begin, size_t end, size_t dest_begin);
    void truncate(size_t new_size);
    void truncate_and_destroy_children(size_t new_size);
    void clear() { truncate(0); }
    void clear_and_destroy_children() { truncate_and_destroy_children(0); }
    // Adds diff to every element >= limit.
    void adjust_ge(int64_t limit, int64_t diff);
    // Widens to the width value needs, which must exceed the current one.
    void ensure_minimum_width(int64_t value);

    // Installs width w (any other value means 0) in the accessor only.
    void set_width(size_t width) noexcept;

    // The value range of a width; 0 .. 0 for anything but the eight widths.
    static constexpr int64_t lbound_for_width(size_t width) noexcept { return tessel::lbound_for_width(width); }
    static constexpr int64_t ubound_for_width(size_t width) noexcept { return tessel::ubound_for_width(width); }
    template <size_t width>
    static constexpr int64_t lbound_for_width() noexcept
    {
        return tessel::lbound_for_width<width>();
    }
    template <size_t width>
    static constexpr int64_t ubound_for_width() noexcept
    {
        return tessel::ubound_for_width<width>();
    }

    // Inserts into a B+tree leaf; a leaf of TESSEL_MAX_BPNODE_SIZE elements
    // splits. Returns the new sibling's ref, or 0 when it did not split.
    ref_type bptree_leaf_insert(size_t ndx, int64_t value, TreeInsertState& state);
    static ref_type leaf_insert_from_mem(MemRef mem, ArrayParent& parent, size_t ndx_in_parent, Allocator& alloc,
                                         size_t insert_ndx, TreeInsertState& state);

    // --- Searches, aggregates and ordered search (array_find.cpp, array_search.cpp) ---

    // The one entry of every leaf search: condition code (0 to 3, 5, 6), action
    // code (0 to 5, 7). Returns false when the search must stop (first match,
    // limit reached, callback said stop) or a code is unknown, true when the
    // caller may go on with its next leaf. action_Callback needs a callback;
    // without one it searches nothing and returns false.
    bool find(int cond, Action action, int64_t value, size_t start, size_t end, size_t baseindex,
              QueryState<long long>* state, bool nullable_array = false, bool find_null = false,
              FindCallback callback = {}) const;
    template <class Cond>
    bool find_for_condition(Action action, int64_t value, size_t start, size_t end, size_t baseindex,
                            QueryState<long long>* state, bool nullable_array, bool find_null,
                            FindCallback callback = {}) const;
    // One kernel per (condition, action, width); callers that know the width
    // (the nullable leaf, the query engine) enter it directly.
    template <class Cond, Action action, size_t width>
    bool find_kernel(int64_t value, size_t start, size_t end, size_t baseindex, QueryState<long long>* state,
                     FindCallback callback, bool nullable_array, bool find_null) const;
    // The callback search with a callable of the caller's own type, called
    // directly for every match in ascending order until it answers false
    // (action_Callback; state may be null). Dispatches on the width. Defined
    // in array_find_tpl.hpp: its users instantiate it.
    template <class Cond, Action action, class Callback>
    bool find(int64_t value, size_t start, size_t end, size_t baseindex, QueryState<long long>* state,
              Callback callback, bool nullable_array, bool find_null) const;
    // The word scans of a plain range [start, end) on their own, with the
    // same callable (array_find_tpl.hpp): NotEqual, Greater (gt) or Less, the
    // lanes of one word (lane k reported as baseindex + k), and the lowest
    // lane of a non-zero word that is not all zero.
    template <Action action, size_t width, class Callback>
    bool scan_not_equal(int64_t value, size_t start, size_t end, size_t baseindex, QueryState<long long>* state,
                        Callback callback) const;
    template <bool gt, Action action, size_t width, class Callback>
    bool scan_greater_less(int64_t value, size_t start, size_t end, size_t baseindex,
                           QueryState<long long>* state, Callback callback) const;
    template <bool gt, Action action, size_t width, class Callback>
    static bool test_lanes(int64_t value, uint64_t word, QueryState<long long>* state, size_t baseindex,
                           Callback callback);
    template <size_t width>
    static size_t lowest_nonzero_lane(uint64_t word) noexcept;
    // This leaf (left) against a foreign leaf (right) at the same local
    // indexes of [start, end): the first index where Cond holds between the
    // two signed values is reported as baseindex + index to the first-match
    // state (false answered), else true. One loop per pair of widths
    // (array_find_tpl.hpp); the second form has the left width fixed.
    template <class Cond, Action action, class Callback>
    bool compare_leafs(const Array* foreign, size_t start, size_t end, size_t baseindex,
                       QueryState<long long>* state, Callback callback) const;
    template <class Cond, Action action, size_t width, class Callback>
    bool compare_leafs(const Array* foreign, size_t start, size_t end, size_t baseindex,
                       QueryState<long long>* state, Callback callback) const;
    // The first-match finders of the per-width tables.
    template <class Cond, Action action, size_t width>
    bool find(int64_t value, size_t start, size_t end, size_t baseindex, QueryState<long long>* state) const;

    // A kernel's chunk scan on its own (Equal, NotEqual, Greater, Less): the
    // elements of [start, end) (end npos: the leaf's end) tested and matches
    // handed on in ascending order, without head tests or block shortcuts.
    // A start or end past the leaf is fatal. Same result as the kernel.
    template <class Cond, Action action, size_t width>
    bool compare_chunks(int64_t value, size_t start, size_t end, size_t baseindex, QueryState<long long>* state,
                        FindCallback callback = {}) const;
    // The lanes of one little-endian payload word of a width 1 to 16 leaf
    // tested in lane order, lane k reported as lane0_index + k (Greater, Less).
    template <class Cond, Action action, size_t width>
    static bool compare_lanes(int64_t value, uint64_t word, QueryState<long long>* state, size_t lane0_index,
                              FindCallback callback = {});
    template <Action action, size_t width>
    bool scan_less(int64_t value, size_t start, size_t end, size_t baseindex, QueryState<long long>* state,
                   FindCallback callback = {}) const
    {
        return compare_chunks<Less, action, width>(value, start, end, baseindex, state, callback);
    }
    template <Action action, size_t width>
    static bool scan_word_less(int64_t value, uint64_t word, QueryState<long long>* state, size_t lane0_index,
                               FindCallback callback = {})
    {
        return compare_lanes<Less, action, width>(value, word, state, lane0_index, callback);
    }
    // The effect of one match with a value at reported index row; false when
    // the search must stop (first match, limit reached, callback said stop).
    template <Action action>
    static bool apply_match(QueryState<long long>* state, size_t row, int64_t value, FindCallback callback = {});

    // The first index in [start, end) holding value, or npos.
    size_t find_first(int64_t value, size_t start = 0, size_t end = npos) const;
    // Appends col_offset + i for every i in [begin, end) holding value.
    void find_all(MatchCollector& result, int64_t value, size_t col_offset = 0, size_t begin = 0,
                  size_t end = npos) const;

    int64_t sum(size_t start = 0, size_t end = npos) const;
    // The first largest / smallest element of the non-empty [start, end).
    bool maximum(int64_t& result, size_t start = 0, size_t end = npos, size_t* return_ndx = nullptr) const;
    bool minimum(int64_t& result, size_t start = 0, size_t end = npos, size_t* return_ndx = nullptr) const;
    // On ascending elements: how many are below (at or below) value.
    size_t lower_bound_int(int64_t value) const noexcept;
    size_t upper_bound_int(int64_t value) const noexcept;
    // The first index in [start, end) whose element is >= target, or npos.
    size_t find_gte(int64_t target, size_t start, size_t end = npos) const;

    // --- ArrayParent ---

    void update_child_ref(size_t child_ndx, ref_type new_ref) override { set(child_ndx, int64_t(new_ref)); }
    ref_type get_child_ref(size_t child_ndx) const noexcept override
    {
        return held_ref(child_ndx);
    }
    std::pair<ref_type, size_t> get_parent_info(size_t ndx_in_parent) const noexcept override
    {
        return {m_ref, ndx_in_parent};
    }

    // --- The read layer ---

    // Every read that follows a ref a node stores takes it here, with the
    // ref of the node that stores it: an accessor's child, a leaf's offsets,
    // blob and null flags, a value's blob, a list's, a subtable's or a mixed
    // cell's node. A node of the file names only nodes of the file: a ref
    // past its committed part would resolve, in a write transaction, into
    // this transaction's own nodes (another table's leaf), so it reads as no
    // child (0), marked. A tree walk refuses instead (BpTreeNode::child_of),
    // as a call that may throw. A tagged integer (odd) that cells of refs
    // hold beside them is handed on as it is, whatever its size. The source
    // test of the read layer keeps the getters of the leaves and columns
    // from translating a stored ref another way.
    static ref_type held_child_ref(Allocator& alloc, ref_type holder, StoredRef stored) noexcept
    {
        return held_child_ref(alloc, alloc.get_baseline(), holder, stored);
    }
    // The same with the baseline read once for a whole read-only walk,
    // which no translation on its way moves.
    static ref_type held_child_ref(Allocator& alloc, ref_type baseline, ref_type holder, StoredRef stored) noexcept
    {
        ref_type ref = stored.unchecked();
        if (TESSEL_UNLIKELY(names_past_file(baseline, holder, ref)))
            return child_past_file(alloc);
        return ref;
    }
    // The same for a walk that may throw, a change above all: a ref the
    // layer would read as no child refuses the walk (InvalidDatabase)
    // before anything below it changes.
    static ref_type checked_child_ref(Allocator& alloc, ref_type holder, StoredRef stored)
    {
        ref_type ref = stored.unchecked();
        if (TESSEL_UNLIKELY(names_past_file(alloc.get_baseline(), holder, ref)))
            refuse_child_past_file(alloc, holder);
        return ref;
    }
    ref_type checked_ref(size_t ndx) const { return checked_child_ref(m_alloc, m_ref, get_as_ref(ndx)); }
    // The node such a ref names: the stand-in of no node (empty, of no
    // kind, marked) where it names none.
    static char* held_child(Allocator& alloc, ref_type holder, StoredRef stored) noexcept
    {
        return alloc.translate(held_child_ref(alloc, holder, stored));
    }
    static char* held_child(Allocator& alloc, MemRef holder, size_t ndx) noexcept
    {
        return held_child(alloc, holder.get_ref(), get_as_ref(holder.get_addr(), ndx));
    }

    // --- Sizes ---

    // Bytes of a wtype_Bits node of num_items elements, header included.
    // Called before the node is copied or grown.
    virtual size_t calc_byte_len(size_t num_items, size_t width) const;
    // Elements of the given width that bytes (header included) can hold.
    virtual size_t calc_item_count(size_t bytes, size_t width) const noexcept;
    // Bytes of a node of size elements at a power-of-two width, header
    // included, rounded up to 8; throws std::overflow_error on overflow.
    static size_t calc_aligned_byte_size(size_t size, size_t width);
    // Bytes a node occupies when written out: the header and the payload
    // rounded up to 8, the payload measured by the node's width type.
    [[gnu::always_inline]] static size_t get_byte_size_from_header(const char* header) noexcept
    {
        // Asked of every node a copy writes and its check reads back, in
        // images of millions of nodes: inline, not a call each time.
        size_t size = get_size_from_header(header);
        size_t width = get_width_from_header(header);
        size_t payload;
        switch (get_wtype_from_header(header)) {
            case wtype_Bits:
                payload = (size * width + 7) / 8;
                break;
            case wtype_Multiply:
                payload = size * width;
                break;
            default:
                payload = size;
                break;
        }
        return header_size + ((payload + 7) & ~size_t(7));
    }

    // --- Freeing ---

    void destroy() noexcept;
    void destroy_deep() noexcept;
    static void destroy_deep(ref_type ref, Allocator& alloc) noexcept;
    static void destroy_deep(MemRef mem, Allocator& alloc) noexcept;
    // Frees the subtrees named by elements [offset, size); the node stays.
    void destroy_children(size_t offset = 0) noexcept;

    // --- Copying and writing trees ---

    static MemRef clone(MemRef mem, Allocator& from_alloc, Allocator& target_alloc);
    MemRef slice(size_t offset, size_t slice_size, Allocator& target_alloc) const;
    MemRef slice_and_clone_children(size_t offset, size_t slice_size, Allocator& target_alloc) const;
    ref_type write(_impl::ArrayWriterBase& out, bool deep, bool only_if_modified) const;
    ref_type do_write_shallow(_impl::ArrayWriterBase& out) const;
    ref_type write_deep(_impl::ArrayWriterBase& out, bool only_if_modified) const;
    // Whether a plain node below this leaf, one whose children may move
    // when it is written, is one out moves.
    bool has_plain_child_to_move(_impl::ArrayWriterBase& out) const;
    // The indices where a parent differs from its original, of the
    // entries both have, unless there are too many to note.
    struct Differing {
        static constexpr size_t max = 8;
        size_t count = 0;
        size_t at[max];
        bool all = false;

        void add(size_t i) noexcept
        {
            if (count == max)
                all = true;
            else
                at[count++] = i;
        }
    };
    // Hands out's refuse_if_listed_free each child of the file (below
    // baseline) that its map of listed free space may hold. Returns the
    // original it compared the children with (ListedFree::written_original),
    // and where they differ, or 0.
    ref_type refuse_kept_in_listed_free(_impl::ArrayWriterBase& out, ref_type baseline, Differing& differing) const;
    // Tells out the children of the node at written, this node as
    // written at written_at with the children at written_children written
    // anew, against those of original.
    // (Children: a range of {index, new ref}, by index.)
    template <class Children>
    void note_children_tested(_impl::ArrayWriterBase& out, ref_type written_at, const char* written,
                              ref_type original, const Differing& differing, const Children& written_children) const;

    // Copies a read-only node before it is changed, with room for at least
    // min_size bytes (header included); nothing for a writable node.
    void copy_on_write(size_t min_size = 0)
    {
        if (m_alloc.is_read_only(m_ref))
            do_copy_on_write(min_size);
    }

protected:
    // Refuses a node of the file whose header says another kind than this
    // accessor makes: its elements packed otherwise than by wtype (a node
    // of the kind reads its elements by its own rule, never by the header's),
    // or, where the kind never holds refs, the has-refs or inner-node bit.
    // Read, such a node reads right; a copy of it keeps the header, whose
    // size and flags the writer of a commit then takes: a copy cut short,
    // or values written out as refs. Before a change copies or grows the
    // node. A node this process made never disagrees.
    void refuse_other_kind(WidthType wtype, bool may_hold_refs) const;

    // Makes the node writable with room for init_size elements of
    // new_width and writes that width and size into the header; the
    // accessor's width, bounds and size are left to the caller.
    void alloc(size_t init_size, size_t new_width);
    void do_copy_on_write(size_t min_size);

    Getter m_getter = &Array::get<0>;      // m_vtable->getter, cached for element reads
    const VTable* m_vtable = &VTableForWidth<0>::vtable; // table of the current width; set by set_width
    char* m_data = nullptr;                // payload of the attached node; null when detached
    int64_t m_lbound = 0;                  // smallest value storable at m_width
    int64_t m_ubound = 0;                  // largest value storable at m_width
    size_t m_size = 0;                     // element count, as in the header
    // Elements that fit at the current width; equals m_size on a read-only
    // node, so that any growth copies it; size_t(-1) at width 0.
    size_t m_capacity = 0;
    Allocator& m_alloc;
    ref_type m_ref = 0;
    ArrayParent* m_parent = nullptr;
    size_t m_ndx_in_parent = 0;
    uint8_t m_width = 0;
    bool m_is_inner_bptree_node = false;
    bool m_has_refs = false;
    bool m_context_flag = false;

private:
    // Whether a node at holder names, with value, a node past the file's
    // committed part: a node of the file holding an even value there (an
    // odd one is a tagged integer, no ref).
    static bool names_past_file(ref_type baseline, ref_type holder, uint64_t value) noexcept
    {
        return value >= baseline && holder < baseline && (value & 1) == 0;
    }
    [[gnu::cold, gnu::noinline]] static ref_type child_past_file(Allocator& alloc) noexcept;
    [[noreturn, gnu::cold, gnu::noinline]] static void refuse_child_past_file(Allocator& alloc, ref_type holder);
    void refuse_child_past_file_in_copy() const;
    static void check_role_slow(Allocator& alloc, MemRef mem, const NodeRole& role);
    // The size field holds 24 bits; also checked before a node is allocated.
    static void check_header_size(size_t value)
    {
        TESSEL_ASSERT_EX(value <= max_array_size, value, max_array_size);
    }

    // Publishes a new node to the parent; when that fails the new node is
    // freed and the exception passes on, so the parent never names a node
    // it was not told of and the accessor stays on the old node.
    void replace_node(MemRef new_mem, size_t new_capacity_bytes, size_t width_for_capacity);

    template <size_t width>
    size_t adjust_ge_run(size_t begin, size_t end, int64_t limit, int64_t diff);

    static void destroy_children_of(ref_type holder, const char* data, size_t width, size_t begin, size_t end,
                                    Allocator& alloc) noexcept;
};

extern template struct Array::VTableForWidth<0>;
extern template struct Array::VTableForWidth<1>;
extern template struct Array::VTableForWidth<2>;
extern template struct Array::VTableForWidth<4>;
extern template struct Array::VTableForWidth<8>;
extern template struct Array::VTableForWidth<16>;
extern template struct Array::VTableForWidth<32>;
extern template struct Array::VTableForWidth<64>;

template <size_t width>
void Array::get_chunk(size_t ndx, int64_t res[8]) const noexcept
{
    TESSEL_ASSERT_3(ndx, <, m_size);
    get_chunk_direct<width>(m_data, m_size, ndx, res);
}

template <class Cond, Action action, size_t width>
inline bool Array::find_kernel(int64_t value, size_t start, size_t end, size_t baseindex,
                               QueryState<long long>* state, FindCallback callback, bool nullable_array,
                               bool find_null) const
{
    return _impl::find_kernel<Cond, action, width>(m_data, m_size, value, start, end, baseindex, state, callback,
                                                   nullable_array, find_null);
}

template <class Cond, Action action, size_t width>
inline bool Array::find(int64_t value, size_t start, size_t end, size_t baseindex,
                        QueryState<long long>* state) const
{
    return find_kernel<Cond, action, width>(value, start, end, baseindex, state, FindCallback(), false, false);
}

template <class Cond>
inline bool Array::find_for_condition(Action action, int64_t value, size_t start, size_t end, size_t baseindex,
                                      QueryState<long long>* state, bool nullable_array, bool find_null,
                                      FindCallback callback) const
{
    return _impl::find_dispatch(Cond::condition, action, m_width, m_data, m_size, value, start, end, baseindex,
                                state, callback, nullable_array, find_null);
}

} // namespace tessel

#endif // TESSEL_ARRAY_HPP
