#include <tessel/group_writer.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <sys/uio.h>
#include <unistd.h>

#include <tessel/disable_sync_to_disk.hpp>
#include <tessel/exceptions.hpp>
#include <tessel/util/file.hpp>
#include <tessel/group.hpp>
#include <tessel/group_writer_memory.hpp>
#include <tessel/image_check.hpp>
#include <tessel/replication.hpp>
#include <tessel/util/buffer.hpp>
#include <tessel/util/encrypted_file_mapping.hpp>
#include <tessel/util/file_mapper.hpp>
#include <tessel/util/to_string.hpp>

namespace tessel {

namespace {

// One data sync covers every page of the file, however many windows wrote
// them: the windows share the page cache with the file.
void sync_file_data(util::File& file)
{
    int r;
    do {
        r = ::fdatasync(file.get_descriptor());
    } while (r != 0 && errno == EINTR);
    if (r != 0)
        util::throw_file_error(errno, "fdatasync()", file.get_path());
}

std::atomic<size_t> g_nodes_moved{0};
std::atomic<size_t> g_runs_emptied{0};

unsigned bit_width_unsigned(uint64_t value) noexcept
{
    return value == 0 ? 0 : unsigned(64 - __builtin_clzll(value));
}

// Sorts keys whose values lie below 2^bits by their bits from first_bit
// up, least significant digit first, a byte a pass; keys equal there keep
// their order. The counts of every digit are taken in one pass over the
// keys, and a digit that all keys share costs no pass: the counts stay
// small, in memory kept from sort to sort rather than on the committing
// thread's stack, which an app's thread may have little of.
void radix_sort(std::vector<uint64_t>& keys, unsigned first_bit, unsigned bits, std::vector<size_t>& counts,
                std::vector<uint64_t>& scratch)
{
    constexpr unsigned digit_bits = 8;
    constexpr size_t digits = size_t(1) << digit_bits;
    if (bits <= first_bit)
        return;
    unsigned passes = (bits - first_bit + digit_bits - 1) / digit_bits;
    counts.assign(size_t(passes) * digits, 0);
    for (uint64_t key : keys) {
        uint64_t rest = key >> first_bit;
        for (unsigned p = 0; p < passes; ++p, rest >>= digit_bits)
            ++counts[p * digits + (rest & (digits - 1))];
    }
    scratch.resize(keys.size());
    for (unsigned p = 0; p < passes; ++p) {
        size_t* count = counts.data() + p * digits;
        unsigned shift = first_bit + p * digit_bits;
        if (count[(keys.front() >> shift) & (digits - 1)] == keys.size())
            continue;
        // From counts to where each digit's keys start.
        size_t start = 0;
        for (size_t d = 0; d < digits; ++d)
            start += std::exchange(count[d], start);
        for (uint64_t key : keys)
            scratch[count[(key >> shift) & (digits - 1)]++] = key;
        keys.swap(scratch);
    }
}

// A commit that allocated more is large: it takes the free chunks as they
// come and grows the file once for the rest.
constexpr size_t max_region = 0x100000;

// Widens every element of the list into values, by a loop at the list's
// one width: the compiler vectorizes it, where a loop that stores into the
// chunks' fields, or that reads three lists at once, goes element by
// element.
void read_list(const ArrayInteger& list, uint64_t* values) noexcept
{
    const char* data = Array::get_data_from_header(list.get_header());
    size_t size = list.size();
    dispatch_width(list.get_width(), [&](auto w) {
        for (size_t i = 0; i < size; ++i)
            values[i] = uint64_t(get_direct<decltype(w)::value>(data, i));
    });
}

// Narrows values into the list, which has room for count elements at a
// width that holds the largest, by a loop at that width.
void write_list(ArrayInteger& list, const uint64_t* values, size_t count) noexcept
{
    char* data = Array::get_data_from_header(list.get_header());
    dispatch_width(list.get_width(), [&](auto w) {
        for (size_t i = 0; i < count; ++i)
            set_direct<decltype(w)::value>(data, i, int64_t(values[i]));
    });
}

// Calls f for every chunk of locked and of free, both in position order, in
// that order; the free chunks that requests emptied are left out.
template <class Locked, class Free, class F>
void for_each_by_position(const Locked& locked, const Free& free, F f)
{
    auto free_it = free.begin();
    auto free_end = free.end();
    for (const auto& chunk : locked) {
        for (; free_it != free_end && free_it->ref < chunk.ref; ++free_it) {
            if (free_it->size != 0)
                f(*free_it);
        }
        f(chunk);
    }
    for (; free_it != free_end; ++free_it) {
        if (free_it->size != 0)
            f(*free_it);
    }
}

} // namespace

// A read-write mapping of part of the database file, starting at a multiple of
// the alignment. An encrypted window is private memory that reaches the file
// only when written back.
class GroupWriter::MapWindow {
public:
    MapWindow(size_t alignment, util::File& file, ref_type start, size_t size, size_t file_size)
        : m_base_ref(start & ~ref_type(alignment - 1))
        , m_alignment(alignment)
    {
        m_map.map(file, util::File::access_ReadWrite, window_size(start, size, file_size), 0, m_base_ref);
    }
    ~MapWindow() noexcept = default;

    bool matches(ref_type start, size_t size) const noexcept
    {
        return start >= m_base_ref && m_base_ref + m_map.get_size() >= start + size;
    }
    // Grows the window over [start, start + size) when start lies in the
    // same aligned block as its base.
    bool extends_to_match(util::File& file, ref_type start, size_t size, size_t file_size)
    {
        if ((start & ~ref_type(m_alignment - 1)) != m_base_ref)
            return false;
        flush();
        m_map.remap(file, util::File::access_ReadWrite, window_size(start, size, file_size), 0, m_base_ref);
        return true;
    }
    char* translate(ref_type ref) const noexcept
    {
        return m_map.get_addr() + (ref - m_base_ref);
    }
    ref_type base_ref() const noexcept
    {
        return m_base_ref;
    }
    // False when a block of the range did not decrypt and something a
    // snapshot reads may lie in it: writing into it would encrypt the zeros
    // it reads as over what the file holds.
    [[nodiscard]] bool encryption_read_barrier(const void* addr, size_t size, const GroupWriter& writer)
    {
        if (util::EncryptedFileMapping* mapping = m_map.get_encrypted_mapping()) {
            auto may_replace = [](const void* context, int64_t pos) noexcept {
                return static_cast<const GroupWriter*>(context)->is_writable(ref_type(pos), util::block_size);
            };
            return util::encryption_read_barrier_for_write(addr, size, mapping, may_replace, &writer);
        }
        return true;
    }
    void discard_dirty() noexcept
    {
        if (util::EncryptedFileMapping* mapping = m_map.get_encrypted_mapping()) {
            util::LockGuard lock(util::mapping_mutex());
            mapping->discard_dirty();
        }
    }
    void encryption_write_barrier(const void* addr, size_t size)
    {
        if (util::EncryptedFileMapping* mapping = m_map.get_encrypted_mapping())
            util::encryption_write_barrier(addr, size, mapping);
    }
    // Hands what the window holds to the file, without syncing: a plain
    // window writes into the page cache directly.
    void flush()
    {
        if (util::EncryptedFileMapping* mapping = m_map.get_encrypted_mapping()) {
            util::LockGuard lock(util::mapping_mutex());
            mapping->flush();
        }
    }

private:
    util::File::Map m_map;
    ref_type m_base_ref;
    size_t m_alignment;

    size_t window_size(ref_type start, size_t size, size_t file_size) const noexcept
    {
        size_t wanted = std::max<size_t>(start + size - m_base_ref, m_alignment);
        return std::min<size_t>(wanted, file_size - m_base_ref);
    }
};

GroupWriter::GroupWriter(Group& group, Durability durability)
    : m_group(group)
    , m_alloc(group.m_alloc)
    , m_memory(memory_of(group.m_alloc))
    , m_free_positions(m_alloc)
    , m_free_lengths(m_alloc)
    , m_free_versions(m_alloc)
    , m_durability(durability)
    , m_direct(m_alloc.get_file().get_encryption_key() == nullptr)
    , m_file_size(size_t(m_alloc.get_baseline()))
{
    m_map_windows.reserve(max_windows);
    m_reusable.swap(m_memory.reusable_chunks);
    m_reusable.clear();
    m_size_map.swap(m_memory.size_map);
    m_size_map.clear();
    m_copies.swap(m_memory.copies);
    m_copies.clear();
    m_tested.swap(m_memory.tested);
    m_tested.clear();
    Array& top = m_group.m_top;
    TESSEL_ASSERT(top.is_attached());
    m_free_positions.set_parent(&top, 3);
    m_free_lengths.set_parent(&top, 4);
    m_free_versions.set_parent(&top, 5);

    if (top.size() < 5) {
        TESSEL_ASSERT_3(top.size(), ==, 3);
        top.add(0);
        top.add(0);
    }
    bool had_positions = top.get_as_ref(3) != 0;
    bool had_lengths = top.get_as_ref(4) != 0;
    for (ArrayInteger* list : {&m_free_positions, &m_free_lengths}) {
        if (ref_type ref = top.get_as_ref(list->get_ndx_in_parent()).unchecked()) {
            list->init_from_ref(ref);
        }
        else {
            list->create(Array::type_Normal);
            top.set_as_ref(list->get_ndx_in_parent(), list->get_ref());
        }
    }
    if (had_positions && had_lengths)
        TESSEL_ASSERT_EX(m_free_positions.size() == m_free_lengths.size(), top.get_ref(), m_free_positions.size(),
                         m_free_lengths.size());

    if (top.size() <= 6) {
        TESSEL_ASSERT_3(top.size(), ==, 5);
        top.add(0);
        top.add(0);
    }
    if (ref_type ref = top.get_as_ref(5).unchecked()) {
        m_free_versions.init_from_ref(ref);
        TESSEL_ASSERT_EX(m_free_versions.size() == m_free_lengths.size(), top.get_ref(), m_free_versions.size(),
                         m_free_lengths.size());
    }
    else {
        // A free list without versions: every chunk is free for everybody.
        top.set(6, 1);
        MemRef mem = Array::create(Array::type_Normal, false, Array::wtype_Bits, m_free_positions.size(), 0, m_alloc);
        m_free_versions.init_from_mem(mem);
        top.set_as_ref(5, mem.get_ref());
    }
}

void GroupWriter::refuse_undecrypted() const
{
    throw InvalidDatabase("Tessel file decryption failed", m_alloc.get_file_path_for_assertions());
}

void GroupWriter::discard_unwritten() noexcept
{
    // A commit that fails may have kept what no longer holds: the lists it
    // did not write, parents it did not write, a stream end past its nodes.
    m_memory.forget();
    for (const auto& window : m_map_windows)
        window->discard_dirty();
    m_staged.clear();
    m_staged_bytes = 0;
    m_growth.clear();
    if (m_size_before_growth != 0) {
        // Only space past the snapshot's end goes; should the cut fail,
        // the file is merely longer than its snapshots.
        try {
            m_alloc.get_file().resize(m_size_before_growth);
        }
        catch (...) {
        }
        m_size_before_growth = 0;
    }
}

void GroupWriter::grow_file()
{
    for (const auto& [new_size, written_below] : m_growth)
        m_alloc.resize_file(new_size, written_below);
    m_growth.clear();
}

GroupWriter::Memory& GroupWriter::memory_of(SlabAlloc& alloc)
{
    std::unique_ptr<SlabAlloc::WriterMemory>& held = alloc.writer_memory();
    if (!held)
        held = std::make_unique<Memory>();
    return static_cast<Memory&>(*held);
}

GroupWriter::~GroupWriter() noexcept
{
    m_reusable.clear();
    m_reusable.swap(m_memory.reusable_chunks);
    m_size_map.clear();
    m_size_map.swap(m_memory.size_map);
    m_copies.swap(m_memory.copies);
    m_tested.swap(m_memory.tested);
    m_memory.trim();
}

void GroupWriter::set_versions(version_type current, version_type read_lock) noexcept
{
    TESSEL_ASSERT_3(read_lock, <=, current);
    m_current_version = current;
    m_readlock_version = read_lock;
}

size_t GroupWriter::get_file_size() const noexcept
{
    return m_file_size;
}

bool GroupWriter::logs_are_short_lived() const noexcept
{
    Replication* repl = m_alloc.get_replication();
    return repl && repl->history_type() == Replication::hist_InFile;
}

size_t GroupWriter::logical_file_size() const noexcept
{
    return size_t(uint64_t(m_group.m_top.get(2)) >> 1);
}

// --- The free list ---

void GroupWriter::read_in_freelist()
{
    size_t limit = m_free_lengths.size();
    TESSEL_ASSERT_3(m_free_positions.size(), ==, limit);
    TESSEL_ASSERT_3(m_free_versions.size(), ==, limit);

    if (limit > 0) {
        // A stored list comes from the file: each chunk lies in the image,
        // past its header, after the one before it. Space given out twice
        // would be written over while a snapshot still reads it. A list
        // this process built in the transaction is its own.
        const bool stored = m_alloc.is_read_only(m_free_positions.get_ref()) ||
                            m_alloc.is_read_only(m_free_lengths.get_ref());
        // The lists as read against the lists as this process's last commit
        // wrote them, byte for byte: the only way to know that nobody else
        // changed them, another session's commit or the disk. The same
        // lists are then at hand, widened, as that commit made them.
        ListedMap& map = m_memory.listed;
        const bool same = stored && map.valid && map.count == limit &&
                          map.holds({m_free_positions.get_header(), m_free_lengths.get_header(),
                                     m_free_versions.get_header()});
        // Otherwise each list is read whole into memory kept from commit to
        // commit at its largest size. Then the chunks are sorted out in one
        // pass, in place: the locked chunks go, the reusable ones close up,
        // merged where they touch.
        const uint64_t* lists = map.lists.data();
        size_t stride = map.stride;
        if (!same) {
            std::vector<uint64_t>& values = m_memory.list_values;
            if (values.size() < 3 * limit)
                values.resize(3 * limit);
            read_list(m_free_positions, values.data());
            read_list(m_free_lengths, values.data() + limit);
            read_list(m_free_versions, values.data() + 2 * limit);
            lists = values.data();
            stride = limit;
        }
        const uint64_t* positions = lists;
        const uint64_t* lengths = positions + stride;
        const uint64_t* versions = lengths + stride;
        m_reusable.resize(limit);
        FreeSpaceEntry* entries = m_reusable.data();
        // The last chunk kept is followed in registers: the loop then
        // stores, and reads back, no chunk but the ones it keeps.
        const version_type readlock = m_readlock_version;
        const uint64_t image_end = stored ? logical_file_size() : std::numeric_limits<uint64_t>::max();
        size_t kept = 0;
        ref_type last_ref = 0;
        ref_type last_end = 0;
        uint64_t stored_end = stored ? sizeof(SlabAlloc::Header) : 0;
        if (stored)
            prepare_listed_map(same);
        else
            map.valid = false;
        // While a reader lags behind, a chunk whose version the file's
        // damage lowered would be given out under the reader's nodes.
        const bool reader_lags = stored && m_live.size() > 1;
        const std::vector<std::pair<ref_type, ref_type>>* oldest_unreached = nullptr;
        size_t in_oldest = 0;
        // With `tested`, each entry is tested before it is taken, and the
        // first out of place refused (or, in a list of the transaction's
        // own, ends the process); without, the lists are known in place.
        auto sort_out = [&](auto tested) {
            for (size_t i = 0; i < limit; ++i) {
                ref_type ref = ref_type(positions[i]);
                size_t size = size_t(lengths[i]);
                if constexpr (decltype(tested)::value) {
                    if (stored) {
                        if (TESSEL_UNLIKELY(ref % 8 != 0 || size % 8 != 0 || positions[i] < stored_end ||
                                            lengths[i] > image_end || positions[i] > image_end - lengths[i]))
                            refuse_free_list(positions[i], lengths[i]);
                    }
                    stored_end = positions[i] + lengths[i];
                }
                if (version_type version = version_type(versions[i]); TESSEL_UNLIKELY(version >= readlock)) {
                    FreeSpaceEntry chunk{ref, size, version};
                    if (reached_by_live_snapshot(chunk)) {
                        m_not_free_in_file.push_back(chunk);
                        continue;
                    }
                }
                else if (TESSEL_UNLIKELY(reader_lags) && size != 0) {
                    // Released before the oldest snapshot a reader holds:
                    // free in it too. Both lists are in position order.
                    if (!oldest_unreached)
                        oldest_unreached = &unreached_by(0);
                    const auto& ranges = *oldest_unreached;
                    while (ranges[in_oldest].second <= ref)
                        ++in_oldest;
                    if (TESSEL_UNLIKELY(ranges[in_oldest].first > ref || ranges[in_oldest].second < ref + size))
                        refuse_free_list_version(ref, version);
                }
                if constexpr (decltype(tested)::value) {
                    TESSEL_ASSERT_EX(size % 8 == 0, size);
                    TESSEL_ASSERT_EX(ref % 8 == 0, ref);
                }
                if (size == 0)
                    continue;
                if (kept != 0) {
                    if constexpr (decltype(tested)::value)
                        TESSEL_ASSERT_EX(ref > last_ref, ref, last_ref);
                    if (last_end == ref) {
                        entries[kept - 1].size += size;
                        last_end += size;
                        continue;
                    }
                }
                entries[kept++] = {ref, size, 0};
                last_ref = ref;
                last_end = ref + size;
            }
        };
        // Lists that are, byte for byte, the ones this process's last
        // commit wrote were in place when it made them: of what the file
        // around them says, only the logical size may have changed since.
        if (same && lengths[limit - 1] <= image_end && positions[limit - 1] <= image_end - lengths[limit - 1])
            sort_out(std::false_type{});
        else
            sort_out(std::true_type{});
        m_reusable.resize(kept);
        if (stored) {
            refuse_freed_over_free();
            m_listed = lists;
            m_num_listed = limit;
            m_listed_stride = stride;
            m_listed_free = &m_listed_map;
        }
        // Emptied for the rebuild: a stored list is released whole, which
        // makes its space part of what this commit frees, instead of a copy
        // of it cut to nothing. Its slot names no list until the rebuild
        // makes one at its size: an empty one made here would only be
        // freed again, at the cost of two more trips to the allocator each.
        for (ArrayInteger* list : {&m_free_positions, &m_free_lengths, &m_free_versions}) {
            if (!m_alloc.is_read_only(list->get_ref())) {
                list->truncate(0);
                continue;
            }
            list->destroy();
            m_group.m_top.set(list->get_ndx_in_parent(), 0);
        }
    }
    else {
        // Rebuilt in place later: each must be writable first.
        m_free_positions.copy_on_write();
        m_free_lengths.copy_on_write();
        m_free_versions.copy_on_write();
    }
}

void GroupWriter::note_writable_space()
{
    m_writable.clear();
    for (const FreeSpaceEntry& chunk : m_reusable) {
        if (chunk.size != 0)
            m_writable.emplace_back(chunk.ref, chunk.ref + chunk.size);
    }
    ref_type end = logical_file_size();
    if (!m_writable.empty() && m_writable.back().second == end)
        m_writable.back().second = ~ref_type(0);
    else
        m_writable.emplace_back(end, ~ref_type(0));
}

bool GroupWriter::is_writable(ref_type ref, size_t size) const noexcept
{
    auto it = std::upper_bound(m_writable.begin(), m_writable.end(), std::make_pair(ref, ~ref_type(0)));
    return it != m_writable.begin() && std::prev(it)->second >= ref + size;
}

void GroupWriter::set_live_snapshots(std::vector<std::pair<version_type, ref_type>> live)
{
    m_live = std::move(live);
    m_unreached.assign(m_live.size(), {});
}

bool GroupWriter::reached_by_live_snapshot(const FreeSpaceEntry& chunk)
{
    // Unknown readers: assume the worst.
    if (m_live.empty())
        return true;
    // The snapshot made by the release and every later one do not reach the
    // chunk: it has lain in the free list since. An older one reaches none of
    // it when the chunk lies in space that was free in that snapshot, or past
    // its end: whatever was written there later is newer than it.
    ref_type end = chunk.ref + chunk.size;
    for (size_t i = 0; i < m_live.size() && m_live[i].first < chunk.released_at_version; ++i) {
        const auto& ranges = unreached_by(i);
        auto it = std::upper_bound(ranges.begin(), ranges.end(), std::make_pair(chunk.ref, ~ref_type(0)));
        if (it == ranges.begin() || std::prev(it)->second < end)
            return true;
    }
    return false;
}

const std::vector<std::pair<ref_type, ref_type>>& GroupWriter::unreached_by(size_t live_ndx)
{
    std::vector<std::pair<ref_type, ref_type>>& ranges = m_unreached[live_ndx];
    if (!ranges.empty())
        return ranges;
    ref_type top_ref = m_live[live_ndx].second;
    if (top_ref == 0) {
        // An empty snapshot reaches nothing.
        ranges.emplace_back(0, ~ref_type(0));
        return ranges;
    }
    Array top(m_alloc);
    top.init_from_ref(top_ref);
    ref_type logical_size = ref_type(uint64_t(top.get(2)) >> 1);
    if (top.size() >= 5 && top.get_as_ref(3) != 0 && top.get_as_ref(4) != 0) {
        ArrayInteger positions(m_alloc), lengths(m_alloc);
        positions.init_from_ref(top.get_as_ref(3).unchecked());
        lengths.init_from_ref(top.get_as_ref(4).unchecked());
        size_t n = std::min(positions.size(), lengths.size());
        ranges.reserve(n + 1);
        for (size_t i = 0; i < n; ++i) {
            ref_type ref = ref_type(positions.get(i));
            ref_type chunk_end = ref + ref_type(lengths.get(i));
            if (!ranges.empty() && ranges.back().second == ref)
                ranges.back().second = chunk_end;
            else
                ranges.emplace_back(ref, chunk_end);
        }
    }
    if (!ranges.empty() && ranges.back().second >= logical_size)
        ranges.back().second = ~ref_type(0);
    else
        ranges.emplace_back(logical_size, ~ref_type(0));
    return ranges;
}

void GroupWriter::build_size_map() const
{
    if (m_size_map_built)
        return;
    // By size, equal sizes in position order, which is the chunks' order:
    // a radix sort of keys that hold the size above the chunk's index, in
    // as few passes as the largest size needs. The keys are made in the
    // chunks' order and the sort keeps the order of equal sizes, so the
    // index needs no pass of its own. A commit that finds no region
    // builds the map, and a comparison sort of the thousands of chunks of a
    // long-lived file was most of what such a commit cost.
    std::vector<uint64_t>& keys = m_memory.size_keys;
    keys.clear();
    unsigned chunk_bits = bit_width_unsigned(m_reusable.size());
    uint64_t largest = 0;
    for (size_t i = 0; i < m_reusable.size(); ++i) {
        if (size_t size = m_reusable[i].size) {
            keys.push_back(uint64_t(size / 8) << chunk_bits | i);
            largest = std::max<uint64_t>(largest, size / 8);
        }
    }
    unsigned key_bits = chunk_bits + bit_width_unsigned(largest);
    TESSEL_ASSERT_3(key_bits, <=, 64u);
    if (!keys.empty())
        radix_sort(keys, chunk_bits, key_bits, m_memory.radix_counts, m_memory.radix_scratch);
    m_size_map.resize(keys.size());
    uint64_t chunk_mask = (uint64_t(1) << chunk_bits) - 1;
    for (size_t i = 0; i < keys.size(); ++i)
        m_size_map[i] = {size_t(keys[i] >> chunk_bits) * 8, size_t(keys[i] & chunk_mask)};
    // The region's rest stays where the next node goes first.
    if (m_region != npos && m_reusable[m_region].size != 0)
        m_cursor = m_region;
    m_num_ordered = m_reusable.size();
    // About the square root of the number of chunks: a walk then costs no
    // more than dropping them would, amortised over the walks that follow.
    m_max_emptied_steps = 64;
    while (m_max_emptied_steps * m_max_emptied_steps < m_size_map.size())
        m_max_emptied_steps *= 2;
    m_region = npos;
    m_size_map_built = true;
}

std::vector<std::pair<size_t, ref_type>> GroupWriter::get_size_map() const
{
    build_size_map();
    std::vector<std::pair<size_t, ref_type>> map;
    for (const SizeEntry& entry : m_size_map) {
        if (entry.chunk != npos)
            map.emplace_back(entry.size, m_reusable[entry.chunk].ref);
    }
    return map;
}

namespace {

auto size_less = [](const auto& a, const auto& b) {
    return a.size < b.size;
};

} // namespace

void GroupWriter::drop_emptied_entries() const noexcept
{
    m_size_map.erase(std::remove_if(m_size_map.begin(), m_size_map.end(),
                                    [](const SizeEntry& entry) { return entry.chunk == npos; }),
                     m_size_map.end());
}

size_t GroupWriter::size_map_entry(size_t chunk) const noexcept
{
    SizeEntry key{m_reusable[chunk].size, chunk};
    auto end = m_size_map.end();
    auto it = std::lower_bound(m_size_map.begin(), end, key, size_less);
    size_t emptied = 0;
    while (it != end && it->chunk != chunk) {
        if (it->chunk == npos && ++emptied > m_max_emptied_steps) {
            drop_emptied_entries();
            return size_map_entry(chunk);
        }
        ++it;
    }
    TESSEL_ASSERT_EX(it != end && it->size == key.size, chunk, key.size);
    return size_t(it - m_size_map.begin());
}

void GroupWriter::shrink_chunk(size_t ndx, ref_type ref, size_t size) noexcept
{
    SizeEntry entry = m_size_map[ndx];
    TESSEL_ASSERT_3(size, <, entry.size);
    m_reusable[entry.chunk].ref = ref;
    m_reusable[entry.chunk].size = size;
    // Behind every chunk of the new size, as if erased and added anew: the
    // entries in between move up by one.
    entry.size = size;
    auto first = m_size_map.begin();
    auto to = std::upper_bound(first, first + ptrdiff_t(ndx), entry, size_less);
    std::move_backward(to, first + ptrdiff_t(ndx), first + ptrdiff_t(ndx) + 1);
    *to = entry;
}

size_t GroupWriter::add_chunk(ref_type ref, size_t size)
{
    size_t chunk = m_reusable.size();
    m_reusable.push_back({ref, size, 0});
    SizeEntry entry{size, chunk};
    m_size_map.insert(std::upper_bound(m_size_map.begin(), m_size_map.end(), entry, size_less), entry);
    return chunk;
}

void GroupWriter::take_from_chunk(size_t chunk, size_t size, bool rest_is_cursor) noexcept
{
    FreeSpaceEntry& taken = m_reusable[chunk];
    if (chunk == m_cursor)
        m_cursor = npos;
    if (taken.size == size) {
        erase_chunk(chunk);
        return;
    }
    shrink_chunk(size_map_entry(chunk), taken.ref + size, taken.size - size);
    if (rest_is_cursor)
        m_cursor = chunk;
}

size_t GroupWriter::num_reusable_chunks() const noexcept
{
    if (!m_size_map_built)
        return m_reusable.size();
    return size_t(std::count_if(m_reusable.begin(), m_reusable.end(),
                                [](const FreeSpaceEntry& chunk) { return chunk.size != 0; }));
}

size_t GroupWriter::search_free_space_in_free_list(size_t size)
{
    build_size_map();
    auto end = m_size_map.end();
    auto it = std::lower_bound(m_size_map.begin(), end, SizeEntry{size, 0}, size_less);
    size_t emptied = 0;
    while (it != end) {
        if (it->chunk == npos) {
            if (++emptied > m_max_emptied_steps) {
                // The walk starts over: what it passed it meets again, and
                // decides alike.
                drop_emptied_entries();
                end = m_size_map.end();
                it = std::lower_bound(m_size_map.begin(), end, SizeEntry{size, 0}, size_less);
                emptied = 0;
                continue;
            }
            ++it;
            continue;
        }
        size_t chunk_size = it->size;
        // A chunk a little larger than needed would leave a splinter too
        // small to be of use: take an exact fit or one at least twice as big.
        // In a commit that syncs, a large node takes one with a page to
        // spare: twice its size was seldom free, and the file grew, its new
        // size synced as well, while the free space it had, in chunks just
        // short of that, stayed (a durable file of keyed objects held 1.4
        // times its content).
        size_t min_rest = m_policy.syncs ? std::min(size, sync_min_rest) : size;
        if (chunk_size != size && chunk_size - size < min_rest) {
            it = std::lower_bound(it, end, SizeEntry{size + min_rest, 0}, size_less);
            continue;
        }
        ref_type start = m_reusable[it->chunk].ref;
        size_t pos = m_alloc.find_position_within_section(start, chunk_size, size);
        if (pos == 0) {
            ++it;
            continue;
        }
        if (pos == start)
            return it->chunk;
        return split_freelist_chunk(it->chunk, pos);
    }
    return npos;
}

size_t GroupWriter::split_freelist_chunk(size_t chunk, ref_type split_pos)
{
    size_t size = m_reusable[chunk].size;
    ref_type ref = m_reusable[chunk].ref;
    TESSEL_ASSERT_3(split_pos, >, ref);
    TESSEL_ASSERT_EX(split_pos % 8 == 0, split_pos);
    if (chunk == m_cursor)
        m_cursor = npos;
    // The piece before the split keeps the chunk's place in position order;
    // the one after is added.
    size_t first_size = size_t(split_pos - ref);
    shrink_chunk(size_map_entry(chunk), ref, first_size);
    return add_chunk(split_pos, size - first_size);
}

size_t GroupWriter::extend_free_space(size_t requested_size, bool filled_by_commit)
{
    build_size_map();
    size_t logical_size = logical_file_size();
    size_t new_size;
    if (__builtin_add_overflow(logical_size, requested_size, &new_size)) {
        throw std::runtime_error(util::format("GroupWriter cannot extend free space: %1 + %2", logical_size,
                                              requested_size));
    }
    if (!m_alloc.matches_section_boundary(new_size))
        new_size = m_alloc.get_section_base(m_alloc.get_section_index(new_size) + 1);
    TESSEL_ASSERT_EX(new_size % 8 == 0, new_size);
    TESSEL_ASSERT_3(new_size, >, logical_size);

    size_t written_below = filled_by_commit ? logical_size + requested_size : 0;
    if (m_direct) {
        // The file grows with the staged nodes, once every check passed:
        // a refused commit leaves its size too.
        m_growth.emplace_back(new_size, written_below);
    }
    else {
        // The windows map the new space at once; a refused commit cuts the
        // file back (discard_unwritten).
        if (m_size_before_growth == 0)
            m_size_before_growth = size_t(m_alloc.get_file().get_size());
        m_alloc.resize_file(new_size, written_below);
    }
    m_file_size = std::max(m_file_size, new_size);

    size_t chunk_size = new_size - logical_size;
    TESSEL_ASSERT_EX(chunk_size != 0 && chunk_size % 8 == 0, chunk_size);
    size_t chunk = add_chunk(logical_size, chunk_size);
    m_group.m_top.set(2, int64_t(uint64_t(new_size) * 2 + 1));
    return chunk;
}

size_t GroupWriter::max_free_lists_size(size_t num_chunks) const noexcept
{
    // At the widths their values need: positions and lengths lie below the
    // logical size, which the rest of a commit grows far less than sixteen
    // times (the reserve itself may grow a tiny file by a page or so), and
    // versions reach this commit's at most. The rebuilt list has fewer
    // entries than the chunks counted, merges and the reserve included.
    int64_t limit = int64_t(logical_file_size()) * 16 + 0x10000;
    size_t entries = num_chunks + 10;
    size_t top_size = 8 + 8 * m_group.m_top.size();
    return top_size + 2 * Array::calc_aligned_byte_size(entries, std::max<size_t>(bit_width(limit), 1)) +
           Array::calc_aligned_byte_size(entries, std::max<size_t>(bit_width(int64_t(m_current_version)), 1));
}

bool GroupWriter::fits_at_start(ref_type start, size_t chunk_size, size_t size) const noexcept
{
    // The same rule as for any chunk: an exact fit or one at least twice
    // as big, and no section boundary crossed.
    if (chunk_size != size && chunk_size / 2 < size)
        return false;
    return m_alloc.find_position_within_section(start, chunk_size, size) == start;
}

void GroupWriter::erase_chunk(size_t chunk) noexcept
{
    if (chunk == m_cursor)
        m_cursor = npos;
    m_size_map[size_map_entry(chunk)].chunk = npos;
    m_reusable[chunk].size = 0;
}

void GroupWriter::choose_region()
{
    // The nodes to write are the ones the transaction allocated and kept;
    // a little more leaves room for rounding and the free lists.
    uint64_t allocated = m_alloc.get_allocated_size();
    if (allocated > max_region) {
        // A large commit fills the free chunks as any request does, but
        // what they cannot hold is added to the file at once: the file
        // then grows, and syncs its new size, once rather than section by
        // section.
        uint64_t free_bytes = 0;
        for (const FreeSpaceEntry& chunk : m_reusable)
            free_bytes += chunk.size;
        if (allocated > free_bytes)
            extend_free_space((size_t(allocated - free_bytes) + 7) & ~size_t(7), true);
        return;
    }
    if (m_size_map_built || allocated == 0)
        return;
    // The free lists and the top array go there too.
    size_t num_chunks = m_reusable.size() + m_not_free_in_file.size() + m_alloc.count_free_read_only_chunks();
    size_t lists = max_free_lists_size(num_chunks);
    size_t wanted = (size_t(allocated) + size_t(allocated) / 4 + lists + 1024 + 7) & ~size_t(7);
    // The smallest chunk that holds it inside one section, the first of
    // equal ones. Unlike a single request it may leave a small rest: the
    // region is taken whole but for that rest, and a commit that made the
    // region frees it whole again, so that small commits take turns in the
    // same few chunks of space the file already holds.
    size_t best = npos;
    ref_type best_pos = 0;
    for (size_t i = 0; i < m_reusable.size(); ++i) {
        const FreeSpaceEntry& chunk = m_reusable[i];
        if (chunk.size < wanted || (best != npos && chunk.size >= m_reusable[best].size))
            continue;
        if (size_t pos = m_alloc.find_position_within_section(chunk.ref, chunk.size, wanted)) {
            best = i;
            best_pos = pos;
        }
    }
    if (best == npos)
        return;
    FreeSpaceEntry& chunk = m_reusable[best];
    if (best_pos != chunk.ref) {
        // The piece before the section boundary stays a chunk of its own.
        FreeSpaceEntry rest{best_pos, chunk.size - size_t(best_pos - chunk.ref), 0};
        chunk.size = size_t(best_pos - chunk.ref);
        m_reusable.insert(m_reusable.begin() + ptrdiff_t(best) + 1, rest);
        ++best;
    }
    FreeSpaceEntry& region = m_reusable[best];
    if (m_policy.leaves_before_region() && region.size >= leaf_piece_room * wanted + leaf_piece_size &&
        m_alloc.find_position_within_section(region.ref, region.size, wanted + leaf_piece_size) == region.ref) {
        FreeSpaceEntry piece{region.ref, leaf_piece_size, 0};
        region.ref += leaf_piece_size;
        region.size -= leaf_piece_size;
        m_reusable.insert(m_reusable.begin() + ptrdiff_t(best), piece);
        m_leaf_piece = best;
        ++best;
    }
    m_region = best;
    m_region_section_end = m_alloc.get_section_base(m_alloc.get_section_index(m_reusable[best].ref) + 1);
}

void GroupWriter::fill_leaf_piece(ref_type reserve_pos)
{
    // Nothing to join when no leaf went there; and the reserve, which
    // takes a chunk from its front, holds the free lists now.
    const FreeSpaceEntry& piece = m_reusable[m_leaf_piece];
    if (piece.size == 0 || piece.size == leaf_piece_size || piece.ref == reserve_pos)
        return;
    static const char zeros[leaf_piece_size] = {};
    write_direct(piece.ref, 0, zeros, piece.size);
}

bool GroupWriter::fits_in_region(size_t size) const noexcept
{
    if (m_size_map_built || m_region == npos)
        return false;
    // Chosen to hold what the commit allocated inside one section; the
    // nodes it moves come on top of that, and the region may reach into
    // the next section, which no node may cross.
    const FreeSpaceEntry& region = m_reusable[m_region];
    if (size > region.size)
        return false;
    return region.ref + size <= m_region_section_end ||
           m_alloc.find_position_within_section(region.ref, region.size, size) == region.ref;
}

std::pair<ref_type, size_t> GroupWriter::reserve_free_space(size_t size)
{
    if (fits_in_region(size)) {
        const FreeSpaceEntry& region = m_reusable[m_region];
        return {region.ref, region.size};
    }
    const FreeSpaceEntry& chunk = m_reusable[find_chunk_for(size)];
    return {chunk.ref, chunk.size};
}

size_t GroupWriter::find_chunk_for(size_t size)
{
    if (m_cursor != npos && fits_at_start(m_reusable[m_cursor].ref, m_reusable[m_cursor].size, size))
        return m_cursor;
    size_t chunk = search_free_space_in_free_list(size);
    while (chunk == npos) {
        chunk = extend_free_space(size);
        ref_type start = m_reusable[chunk].ref;
        size_t pos = m_alloc.find_position_within_section(start, m_reusable[chunk].size, size);
        if (pos == 0) {
            chunk = npos;
            continue;
        }
        if (pos != start)
            chunk = split_freelist_chunk(chunk, pos);
    }
    TESSEL_ASSERT_3(m_reusable[chunk].size, >=, size);
    TESSEL_ASSERT_EX(m_reusable[chunk].ref % 8 == 0, m_reusable[chunk].ref);
    TESSEL_ASSERT_EX(m_reusable[chunk].size % 8 == 0, m_reusable[chunk].size);
    return chunk;
}

size_t GroupWriter::take_lowest(size_t size, bool exact_first)
{
    // The same rule as for any request, but the chunk nearest the start of
    // the file wins; with exact_first, a chunk the node fills exactly wins
    // before, the lowest of them. The chunks read in are in position order,
    // the few added since are not.
    size_t ordered = m_size_map_built ? m_num_ordered : m_reusable.size();
    size_t lowest = npos;
    size_t exact = npos;
    // Walked through a pointer taken once: the section check is a call,
    // after which the vector would be read anew for every chunk.
    const FreeSpaceEntry* chunks = m_reusable.data();
    size_t num_chunks = m_reusable.size();
    auto lower = [&](size_t i, size_t than) { return than == npos || chunks[i].ref < chunks[than].ref; };
    // The space right after the stream's last node is where its next node
    // goes: taken by a node of another kind, it would end the run of the
    // stream's nodes there, and the node, which leaves when it changes,
    // would leave its hole among them.
    ref_type stream_end = m_memory.stream_end;
    for (size_t i = 0; i < num_chunks; ++i) {
        const FreeSpaceEntry& chunk = chunks[i];
        if (chunk.ref == stream_end && chunk.size != size)
            continue;
        // Past the lowest ordered chunk that fits, only an exact fit can
        // still win: the section check, the costly part, is left out for
        // the rest.
        if (chunk.size == 0 || (i < ordered && lowest != npos && chunk.size != size) ||
            !fits_at_start(chunk.ref, chunk.size, size))
            continue;
        if (exact_first && chunk.size == size) {
            if (lower(i, exact))
                exact = i;
        }
        else if (lower(i, lowest)) {
            lowest = i;
        }
        // The first of the ordered chunks that decides is their lowest.
        if (i < ordered && (exact != npos || (lowest != npos && !exact_first)))
            i = ordered - 1;
    }
    if (exact_first && !m_policy.syncs) {
        LeafSizes& asked = m_memory.leaf_sizes;
        asked.add(size);
        if (exact == npos) {
            size_t wanted_rest = chunk_with_wanted_rest(size, asked, stream_end);
            if (wanted_rest != npos)
                lowest = wanted_rest;
        }
    }
    size_t best = exact != npos ? exact : lowest;
    if (best == npos)
        return 0;
    ref_type pos = m_reusable[best].ref;
    take_front(best, size);
    return size_t(pos);
}

void GroupWriter::count_chunk_sizes(std::vector<uint16_t>& counts, size_t max_size) const
{
    counts.assign(max_size / 8 + 1, 0);
    for (const FreeSpaceEntry& chunk : m_reusable) {
        if (chunk.size <= max_size && counts[chunk.size / 8] < UINT16_MAX)
            ++counts[chunk.size / 8];
    }
}

size_t GroupWriter::chunk_with_wanted_rest(size_t size, const LeafSizes& asked, ref_type stream_end)
{
    // The leaves of an index grow a key at a time, and each that a commit
    // writes anew leaves a hole of its old size: a hole that the next leaf
    // of that size fills, else it stays. Which size a commit frees and which
    // it asks for is chance, so the holes each size has wander as a random
    // walk, and their number grew with the square root of the commits (three
    // times from 100,000 commits to a million). A leaf that fills no hole
    // exactly therefore cuts the chunk whose rest is of a size the last
    // leaves asked for and few free chunks have: that rest is soon taken
    // whole, instead of a rest of a size nobody asks for staying an entry.
    //
    // Only the chunks whose rest some leaf asked for are scored.
    std::vector<uint16_t>& free_sizes = m_free_sizes;
    count_chunk_sizes(free_sizes, LeafSizes::max_size);
    std::vector<size_t>& candidates = m_rest_candidates;
    candidates.clear();
    const FreeSpaceEntry* chunks = m_reusable.data();
    size_t num_chunks = m_reusable.size();
    for (size_t i = 0; i < num_chunks; ++i) {
        size_t chunk_size = chunks[i].size;
        if (chunk_size > size && asked.count(chunk_size - size) != 0 && chunks[i].ref != stream_end)
            candidates.push_back(i);
    }
    size_t best = npos;
    long best_score = 0;
    for (size_t i : candidates) {
        const FreeSpaceEntry& chunk = chunks[i];
        size_t rest = chunk.size - size;
        long score = long(asked.count(rest)) - long(free_sizes[rest / 8]) * rest_weight;
        if (score > best_score && fits_at_start(chunk.ref, chunk.size, size)) {
            best_score = score;
            best = i;
        }
    }
    return best;
}

size_t GroupWriter::get_free_space(size_t size)
{
    TESSEL_ASSERT_EX(size % 8 == 0, size);
    if (fits_in_region(size)) {
        FreeSpaceEntry& region = m_reusable[m_region];
        ref_type pos = region.ref;
        region.ref += size;
        region.size -= size;
        return size_t(pos);
    }
    size_t chunk = find_chunk_for(size);
    ref_type pos = m_reusable[chunk].ref;
    take_from_chunk(chunk, size, true);
    return size_t(pos);
}

size_t GroupWriter::recreate_freelist(ref_type reserve_pos)
{
    // The list read in is written over below.
    m_listed = nullptr;
    m_listed_free = nullptr;
    const SlabAlloc::FreeReadOnly& freed = m_alloc.get_free_read_only();
    auto by_position = [](const FreeSpaceEntry& a, const FreeSpaceEntry& b) { return a.ref < b.ref; };
    // Three sources, each in position order but the size map: the locked
    // chunks with what this transaction freed, which the snapshot it
    // replaces may still read, and the free chunks.
    std::vector<FreeSpaceEntry>& locked = m_memory.locked_chunks;
    locked.clear();
    locked.reserve(m_not_free_in_file.size() + freed.size());
    m_locked_space_size = 0;
    for (const FreeSpaceEntry& chunk : m_not_free_in_file) {
        locked.push_back(chunk);
        m_locked_space_size += chunk.size;
    }
    size_t run_end = locked.size();
    for (const auto& [ref, size] : freed) {
        locked.push_back({ref, size, m_current_version});
        m_locked_space_size += size;
    }
    std::inplace_merge(locked.begin(), locked.begin() + ptrdiff_t(run_end), locked.end(), by_position);

    const Chunks* free_chunks = &m_reusable;
    if (m_size_map_built && m_num_ordered != m_reusable.size()) {
        // The chunks read in are in position order; the few added since
        // are sorted and merged in.
        std::vector<FreeSpaceEntry>& added = m_memory.added_chunks;
        added.assign(m_reusable.begin() + ptrdiff_t(m_num_ordered), m_reusable.end());
        std::sort(added.begin(), added.end(), by_position);
        Chunks& sorted = m_memory.sorted_chunks;
        sorted.resize(m_reusable.size());
        std::merge(m_reusable.begin(), m_reusable.begin() + ptrdiff_t(m_num_ordered), added.begin(), added.end(),
                   sorted.begin(), by_position);
        free_chunks = &sorted;
    }
    // Both in position order: the new list is their merge, with the free
    // chunks that requests emptied left out. Made once, into memory kept
    // from commit to commit at its largest size (so that it is never
    // cleared and filled again), checked and measured as it is made, then
    // copied into each list by a loop at that list's width: the list is
    // rebuilt on every commit, and walking the merge once per list cost
    // more than the lists' bytes.
    std::vector<uint64_t>& values = m_memory.list_values;
    size_t most = locked.size() + free_chunks->size();
    if (values.size() < 3 * most)
        values.resize(3 * most);
    uint64_t* positions = values.data();
    uint64_t* lengths = positions + most;
    uint64_t* versions = lengths + most;
    // The chunk is taken by value and the sum kept in a local: the stores
    // into the lists might alias a member or a chunk's fields, and made
    // the loop load them again, and store the sum, for every chunk.
    size_t count = 0;
    size_t reserve_ndx = npos;
    uint64_t free_space = 0;
    ref_type prev_end = 0;
    FreeSpaceEntry largest{0, 0, 0};
    auto add = [&](FreeSpaceEntry chunk) {
        if (prev_end > chunk.ref)
            report_overlap(prev_end, chunk.ref);
        if (chunk.ref == reserve_pos)
            reserve_ndx = count;
        else
            free_space += chunk.size;
        prev_end = chunk.ref + chunk.size;
        largest.ref = std::max(largest.ref, chunk.ref);
        largest.size = std::max(largest.size, chunk.size);
        largest.released_at_version = std::max(largest.released_at_version, chunk.released_at_version);
        positions[count] = chunk.ref;
        lengths[count] = chunk.size;
        versions[count] = chunk.released_at_version;
        ++count;
    };
    for_each_by_position(locked, *free_chunks, add);
    m_free_space_size = free_space;
    m_rebuilt = positions;
    m_rebuilt_stride = most;

    TESSEL_ASSERT(!m_free_positions.is_attached() || m_free_positions.size() == 0);
    TESSEL_ASSERT_EX(reserve_ndx != npos, reserve_pos, m_alloc.get_file_path_for_assertions());
    fill_free_list(m_free_positions, positions, count, int64_t(largest.ref));
    fill_free_list(m_free_lengths, lengths, count, int64_t(largest.size));
    fill_free_list(m_free_versions, versions, count, int64_t(largest.released_at_version));
    return reserve_ndx;
}

void GroupWriter::report_overlap(ref_type prev_end, ref_type ref) const
{
    // The stored free list and the snapshot disagree: a locked chunk over a
    // node this transaction freed. The file says so, not this process.
    m_alloc.refuse_damage(util::format("a free chunk overlaps a node the change freed (%1 over %2)", prev_end, ref));
}

void GroupWriter::fill_free_list(ArrayInteger& list, const uint64_t* values, size_t count, int64_t largest)
{
    // A new node made at the width of the largest value at once, instead
    // of growing element by element; an emptied old one goes.
    TESSEL_ASSERT(!list.is_attached() || list.size() == 0);
    MemRef mem = Array::create(Array::type_Normal, false, Array::wtype_Bits, count, largest, m_alloc);
    ref_type old_ref = list.is_attached() ? list.get_ref() : 0;
    list.init_from_mem(mem);
    m_group.m_top.set_as_ref(list.get_ndx_in_parent(), mem.get_ref());
    if (old_ref != 0)
        Array::destroy_deep(old_ref, m_alloc); // a plain list: no children
    write_list(list, values, count);
}

// --- Writing ---

ref_type GroupWriter::write_group()
{
    read_in_freelist();
    // Before the walk puts the new refs of what it writes in their slots.
    refuse_top_in_listed_free();
    if (!m_direct)
        note_writable_space();
    m_policy = choose_policy();
    choose_region();

    Array& top = m_group.m_top;
    // The walk for moves reads nodes no change reads and stops at the
    // damage it meets, moving nothing from there: what it alone met is no
    // damage of this commit's, whose writes meet again whatever they follow.
    bool marked = m_alloc.met_damage();
    prepare_moves();
    if (!marked)
        m_alloc.forget_damage();
    m_part = PlacementPolicy::Part::tables;
    for (Array* array : {static_cast<Array*>(&m_group.m_table_names), &m_group.m_tables}) {
        if (!m_alloc.is_read_only(array->get_ref())) {
            ref_type ref = array->write(*this, array->has_refs(), true);
            top.set_as_ref(array->get_ndx_in_parent(), ref);
        }
    }
    // Nothing of the history moves but the nodes of a run the commit
    // empties (rule 10). Its logs are erased soon: moved, they
    // would only leave their new place as a hole among lasting nodes. What
    // it keeps, changesets and the leaves they close, lies side by side in
    // the stream already: a moved closed leaf left a hole of 4 KiB among the
    // changesets that only the next leaf to close filled, hundreds of
    // commits later (a synchronised file of small values grew by a step),
    // and an empty leaf between two free chunks went back and forth every
    // time.
    if (m_evacuated.empty())
        m_moves = nullptr;
    if (top.size() > 7) {
        TESSEL_ASSERT_3(top.size(), >=, 10);
        if (ref_type history_ref = top.get_as_ref(8).unchecked(); history_ref != 0 && !m_alloc.is_read_only(history_ref)) {
            Array history(m_alloc);
            history.init_from_ref(history_ref);
            m_part = logs_are_short_lived() ? PlacementPolicy::Part::logs : PlacementPolicy::Part::history;
            Replication* repl = m_alloc.get_replication();
            size_t logs_slot = repl ? repl->short_lived_logs_slot() : npos;
            if (m_part == PlacementPolicy::Part::history && logs_slot < history.size() && history.has_refs()) {
                if (ref_type logs = history.get_as_ref(logs_slot).unchecked(); logs != 0 && !m_alloc.is_read_only(logs))
                    collect_short_lived(logs);
                std::sort(m_short_lived.begin(), m_short_lived.end());
            }
            top.set_as_ref(8, history.write(*this, history.has_refs(), true));
        }
    }

    // A node the writes above could not follow marked the transaction,
    // which then commits nothing: refused here, while what they wrote is
    // still staged (an encrypted file's windows drop what they hold
    // unflushed), the file keeps every byte.
    m_alloc.refuse_if_damage_met();

    // The free list and the top array go into one chunk reserved before the
    // list is rebuilt, so that placing them changes the list no more.
    size_t num_chunks =
        num_reusable_chunks() + m_alloc.count_free_read_only_chunks() + m_not_free_in_file.size();
    size_t max_free_space_needed = max_free_lists_size(num_chunks);

    auto [reserve_pos, reserve_size] = reserve_free_space(max_free_space_needed + 8);
    size_t reserve_ndx = recreate_freelist(reserve_pos);

    TESSEL_ASSERT_3(reserve_size, >, max_free_space_needed);
    {
        int64_t largest_position = int64_t(reserve_pos + max_free_space_needed);
        if (largest_position > m_free_positions.get_ubound())
            m_free_positions.ensure_minimum_width(largest_position);
    }

    size_t positions_size = Array::get_byte_size_from_header(m_free_positions.get_header());
    size_t lengths_size = Array::get_byte_size_from_header(m_free_lengths.get_header());
    size_t versions_size = Array::get_byte_size_from_header(m_free_versions.get_header());
    TESSEL_ASSERT_EX(Array::get_wtype_from_header(m_free_versions.get_header()) == Array::wtype_Bits,
                     int(Array::get_wtype_from_header(m_free_versions.get_header())));

    ref_type positions_ref = reserve_pos;
    ref_type lengths_ref = positions_ref + positions_size;
    ref_type versions_ref = lengths_ref + lengths_size;
    ref_type top_ref = versions_ref + versions_size;
    top.set_as_ref(3, positions_ref);
    top.set_as_ref(4, lengths_ref);
    top.set_as_ref(5, versions_ref);
    top.set(6, int64_t(m_current_version * 2 + 1));
    size_t top_size = Array::get_byte_size_from_header(top.get_header());
    ref_type end_ref = top_ref + top_size;

    TESSEL_ASSERT_3(end_ref, <=, reserve_pos + max_free_space_needed);
    TESSEL_ASSERT_3(reserve_pos + reserve_size, >, end_ref);
    size_t rest = size_t(reserve_pos + reserve_size - end_ref);
    TESSEL_ASSERT_3(int64_t(end_ref), <=, m_free_positions.get_ubound());
    TESSEL_ASSERT_3(int64_t(rest), <=, m_free_lengths.get_ubound());
    // The reserved entry keeps what the four arrays leave over.
    m_free_positions.set(reserve_ndx, int64_t(end_ref));
    m_free_lengths.set(reserve_ndx, int64_t(rest));
    m_rebuilt[reserve_ndx] = end_ref;
    m_rebuilt[m_rebuilt_stride + reserve_ndx] = rest;
    m_free_space_size += rest;

    if (m_direct) {
        uint32_t marker = ArrayWriterBase::marker;
        TESSEL_ASSERT_3(end_ref, <=, logical_file_size());
        write_direct(positions_ref, marker, m_free_positions.get_header(), positions_size);
        write_direct(lengths_ref, marker, m_free_lengths.get_header(), lengths_size);
        write_direct(versions_ref, marker, m_free_versions.get_header(), versions_size);
        write_direct(top_ref, marker, top.get_header(), top_size);
        if (m_leaf_piece != npos)
            fill_leaf_piece(reserve_pos);
        // Every check of the commit has run: only now does a byte reach
        // the file.
        m_alloc.refuse_if_damage_met();
        note_checked();
        save_listed_map();
        grow_file();
        write_staged();
        return top_ref;
    }
    MapWindow& window = get_window(reserve_pos, size_t(end_ref - reserve_pos));
    if (!window.encryption_read_barrier(window.translate(reserve_pos), size_t(end_ref - reserve_pos), *this))
        refuse_undecrypted();
    write_array_at(window, positions_ref, m_free_positions.get_header(), positions_size);
    write_array_at(window, lengths_ref, m_free_lengths.get_header(), lengths_size);
    write_array_at(window, versions_ref, m_free_versions.get_header(), versions_size);
    write_array_at(window, top_ref, top.get_header(), top_size);
    window.encryption_write_barrier(window.translate(reserve_pos), size_t(end_ref - reserve_pos));
    m_alloc.refuse_if_damage_met();
    note_checked();
    save_listed_map();
    return top_ref;
}

void GroupWriter::write_array_at(MapWindow& window, ref_type pos, const char* data, size_t size)
{
    TESSEL_ASSERT_3(pos + size, <=, logical_file_size());
    char* dest = window.translate(pos);
    TESSEL_ASSERT_EX((reinterpret_cast<uintptr_t>(dest) & 7) == 0, pos);
    m_written.emplace_back(pos, size);
    uint32_t marker = ArrayWriterBase::marker;
    std::memcpy(dest, &marker, 4);
    std::memcpy(dest + 4, data + 4, size - 4);
}

void GroupWriter::prepare_moves()
{
    // A large commit writes enough; a moved node of a commit that syncs
    // would be a run of its own to sync (rule 8); and space the allocator
    // no longer tracks could not be given back.
    if (!m_policy.small_commit || m_policy.syncs ||
        m_alloc.get_free_space_state() == SlabAlloc::free_space_Invalid)
        return;
    // Every other commit: the filter and its lookups are a tenth of a
    // commit's time.
    if (m_current_version % move_period != 0)
        return;
    std::vector<FreeSpaceEntry>& holes = m_holes;
    holes.clear();
    holes.reserve(m_reusable.size() + m_not_free_in_file.size());
    // The reusable chunks are still in position order: the region's split
    // keeps it.
    for_each_by_position(m_not_free_in_file, m_reusable, [&](const FreeSpaceEntry& chunk) {
        if (!holes.empty() && holes.back().ref + holes.back().size == chunk.ref)
            holes.back().size += chunk.size;
        else if (chunk.size != 0)
            holes.push_back({chunk.ref, chunk.size, 0});
    });
    count_chunk_sizes(m_exact_sizes, max_moved_node);
    m_exact_sizes[0] = 0;
    std::vector<uint64_t>& filter = m_memory.move_filter;
    std::vector<size_t>& set_words = m_memory.move_filter_words;
    if (filter.size() != move_filter_bits / 64) {
        filter.assign(move_filter_bits / 64, 0);
    }
    else {
        for (size_t word : set_words)
            filter[word] = 0;
    }
    set_words.clear();
    set_words.reserve(holes.size());
    for (const FreeSpaceEntry& hole : holes) {
        size_t bit = size_t((hole.ref + hole.size) >> 3) & (move_filter_bits - 1);
        set_words.push_back(bit / 64);
        filter[bit / 64] |= uint64_t(1) << (bit % 64);
    }
    plan_evacuation(filter.data(), set_words);
    m_move_state = {filter.data(), size_t(m_current_version / move_period) * 37, max_looks, m_direct};
    m_moves = &m_move_state;
    m_moves_left = max_moves;
    m_move_bytes_left = max_move_bytes;
}

bool GroupWriter::would_move(ref_type ref) const
{
    // In the history only the nodes of an emptied run move.
    if (m_moves_left == 0 || m_part != PlacementPolicy::Part::tables)
        return false;
    auto hole = hole_ending_at(ref);
    if (hole == m_holes.end())
        return false;
    size_t size = Array::get_byte_size_from_header(m_alloc.translate(ref));
    if (size > m_move_bytes_left || size > max_moved_node)
        return false;
    // Worth a node's bytes when space follows it too: then three entries of
    // the free list become one. Else when the space before it is a splinter
    // the node itself could not come back to: moved for a space that held
    // it, a node went back and forth between two holes commit by commit.
    // Else when it fills another chunk exactly: that chunk's entry goes,
    // and the space it leaves joins the one before it.
    auto next = std::next(hole);
    bool joins_two = next != m_holes.end() && next->ref == ref + size;
    if (joins_two || (hole->size < max_splinter && hole->size < size))
        return true;
    if (hole->size != size && m_exact_sizes[size / 8] != 0) {
        --m_exact_sizes[size / 8];
        m_move_to_exact = size;
        return true;
    }
    return false;
}

std::vector<GroupWriter::FreeSpaceEntry>::const_iterator GroupWriter::hole_ending_at(ref_type ref) const
{
    auto hole = std::lower_bound(m_holes.begin(), m_holes.end(), ref,
                                 [](const FreeSpaceEntry& h, ref_type r) { return h.ref + h.size < r; });
    return hole != m_holes.end() && hole->ref + hole->size == ref ? hole : m_holes.end();
}

bool GroupWriter::evacuated(ref_type ref) const
{
    return std::binary_search(m_evacuated.begin(), m_evacuated.end(), ref);
}

bool GroupWriter::forced(ref_type ref) const
{
    return std::binary_search(m_forced.begin(), m_forced.end(), ref);
}

void GroupWriter::plan_evacuation(uint64_t* filter, std::vector<size_t>& set_words)
{
    const std::vector<FreeSpaceEntry>& holes = m_holes;
    m_evacuated.clear();
    m_forced.clear();
    Memory& h = m_memory;
    if (m_current_version < h.next_evacuation)
        return;
    // The walk reads every node with refs of the trees it looks in, most
    // of them cold in a large file: it comes evacuation_spread times more
    // seldom for each evacuation_scale_bytes past the first, for as many
    // more runs, so that its share of a commit falls as the file grows.
    // At a million one-object commits (168 MB), a walk every 1,280
    // commits took about a twentieth of their time, and one every 4,736
    // left the free list as short there.
    size_t steps = size_t(m_alloc.get_baseline() / evacuation_scale_bytes);
    size_t scale = steps <= 1 ? 1 : 1 + evacuation_spread * (steps - 1);
    h.next_evacuation = m_current_version + evacuation_period * scale;
    const size_t num_candidates = evacuation_candidates * scale;
    const size_t most_runs = runs_per_evacuation * scale;

    // The shortest runs between two free chunks that the newest snapshots
    // still free no piece of: those change with the next commits anyway.
    struct Run {
        ref_type begin;
        ref_type end;
    };
    std::vector<std::pair<size_t, size_t>> gaps; // bytes, index of the chunk before
    const ref_type baseline = m_alloc.get_baseline();
    for (size_t i = 0; i + 1 < holes.size(); ++i) {
        ref_type begin = holes[i].ref + holes[i].size;
        size_t bytes = size_t(holes[i + 1].ref - begin);
        if (holes[i].released_at_version != 0 || holes[i + 1].released_at_version != 0 ||
            holes[i + 1].ref > baseline || bytes > max_evacuated_run ||
            std::find(h.unmovable_runs.begin(), h.unmovable_runs.end(), begin) != h.unmovable_runs.end())
            continue;
        gaps.emplace_back(bytes, i);
    }
    if (gaps.empty())
        return;
    size_t k = std::min(num_candidates, gaps.size());
    std::partial_sort(gaps.begin(), gaps.begin() + k, gaps.end());
    std::vector<Run> runs;
    for (size_t j = 0; j < k; ++j) {
        size_t i = gaps[j].second;
        runs.push_back({holes[i].ref + holes[i].size, holes[i + 1].ref});
    }
    std::sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) { return a.begin < b.begin; });
    // The pages a run reaches into, by a ref's page bits: most refs fail on
    // one bit of this.
    constexpr size_t page_bits = size_t(1) << 16;
    std::vector<uint64_t> pages(page_bits / 64);
    auto page_bit = [](ref_type ref) { return size_t(ref >> 12) & (page_bits - 1); };
    for (const Run& run : runs) {
        for (ref_type page = run.begin >> 12; page <= (run.end - 1) >> 12; ++page) {
            size_t bit = page_bit(page << 12);
            pages[bit / 64] |= uint64_t(1) << (bit % 64);
        }
    }

    // A node of the file as a node of the file names it, read as the image
    // check reads it at attach. Anything else is damage (of a disk, or of a
    // writer since) that the walk does not follow; nothing then moves.
    bool damaged = false;
    auto file_node = [&](ref_type ref) -> const char* {
        if (node_fault(m_alloc, ref, baseline)) {
            damaged = true;
            return nullptr;
        }
        return m_alloc.translate(ref);
    };
    auto node = [&](ref_type ref, ref_type parent) -> const char* {
        if (parent >= baseline && ref >= baseline)
            return m_alloc.translate(ref); // written by this transaction
        return file_node(ref);
    };
    struct Hit {
        size_t run;
        ref_type ref;
        size_t size;
    };
    std::vector<Hit> hits;
    std::vector<Hit> ancestors; // the unchanged ancestors of a run's nodes
    std::vector<std::pair<ref_type, ref_type>> parents; // of those ancestors
    std::vector<ref_type> path;
    auto hit = [&](ref_type ref) {
        auto it = std::upper_bound(runs.begin(), runs.end(), ref,
                                   [](ref_type r, const Run& run) { return r < run.begin; });
        if (it == runs.begin() || ref >= std::prev(it)->end)
            return;
        const char* header = file_node(ref);
        // A node below itself is damage too: written anew as its own
        // ancestor, it would be written without end.
        if (!header || std::find(path.begin(), path.end(), ref) != path.end()) {
            damaged = true;
            return;
        }
        size_t r = size_t(std::prev(it) - runs.begin());
        hits.push_back({r, ref, Array::get_byte_size_from_header(header)});
        for (size_t j = 0; j < path.size(); ++j) {
            if (path[j] < baseline) {
                ancestors.push_back({r, path[j], 0});
                parents.emplace_back(path[j], path[j - 1]); // the top is never in the file
            }
        }
    };
    auto in_a_run = [&](ref_type ref) {
        size_t bit = page_bit(ref);
        return ((pages[bit / 64] >> (bit % 64)) & 1) != 0;
    };
    auto is_index_leaf_header = [&](const char* header, ref_type ref) {
        if (Array::get_size_from_header(header) == 0)
            return false;
        int64_t first = Array::get(header, 0);
        if (first == 0 || (first & 1) != 0)
            return false;
        const char* keys = node(ref_type(first), ref);
        return keys && !Array::get_hasrefs_from_header(keys) &&
               Array::get_wtype_from_header(keys) == Array::wtype_Bits;
    };
    // Finds the runs' nodes below the node at ref, which has refs, and
    // returns whether none of its children has refs. With plain_children
    // its children are taken to have none, unread.
    auto walk = [&](auto& self, ref_type ref, const char* header, bool plain_children) -> bool {
        if (path.size() >= max_walk_depth) {
            damaged = true;
            return true;
        }
        // The children of a leaf of long values are bytes, and an index
        // leaf's first child its keys: read only when in a run.
        bool inner = Array::get_is_inner_bptree_node_from_header(header);
        bool leaf_with_flag = Array::get_context_flag_from_header(header) && !inner;
        bool index_leaf = leaf_with_flag && is_index_leaf_header(header, ref);
        if (leaf_with_flag && !index_leaf)
            plain_children = true;
        // The children of an inner node of a tree are of one kind: when the
        // first has no refs, the others are not read, and when it is a leaf
        // whose children have none, neither are theirs. (A leaf of strings
        // grown long has children where its siblings may not: a run with a
        // node the walk so passes by is not found whole, and stays.)
        bool first = true;
        bool plain_grandchildren = false;
        bool none_with_refs = true;
        size_t n = Array::get_size_from_header(header);
        const char* data = Array::get_data_from_header(header);
        path.push_back(ref);
        dispatch_width(Array::get_width_from_header(header), [&](auto w) {
            for (size_t i = 0; i < n && !damaged; ++i) {
                int64_t v = get_direct<decltype(w)::value>(data, i);
                if (v == 0 || (v & 1) != 0)
                    continue;
                ref_type child = ref_type(v);
                // A node of the file names nodes of the file only: a ref
                // past its image, were the node moved, would be taken for a
                // node this transaction wrote, and the move refused.
                if (ref < baseline && child >= baseline) {
                    damaged = true;
                    break;
                }
                if (in_a_run(child))
                    hit(child);
                if (plain_children || (index_leaf && i == 0))
                    continue;
                const char* child_header = node(child, ref);
                if (!child_header)
                    break;
                if (!Array::get_hasrefs_from_header(child_header)) {
                    plain_children = inner && first;
                    first = false;
                    continue;
                }
                none_with_refs = false;
                bool plain = self(self, child, child_header, plain_grandchildren);
                if (inner && first && plain && !Array::get_is_inner_bptree_node_from_header(child_header))
                    plain_grandchildren = true;
                first = false;
            }
        });
        path.pop_back();
        return none_with_refs;
    };
    auto walk_from = [&](ref_type ref, ref_type parent) {
        if (in_a_run(ref))
            hit(ref);
        if (const char* header = node(ref, parent); header && Array::get_hasrefs_from_header(header))
            walk(walk, ref, header, false);
    };
    Array& top = m_group.m_top;
    // Only in the tables the commit changes, whose accessors every session
    // reads anew, and only in their columns.
    if (ref_type tables_ref = top.get_as_ref(1).unchecked(); tables_ref >= baseline) {
        const char* tables = m_alloc.translate(tables_ref);
        path.push_back(tables_ref);
        for (size_t t = 0; t < Array::get_size_from_header(tables) && !damaged; ++t) {
            int64_t table = Array::get(tables, t);
            if (table == 0 || (table & 1) != 0 || ref_type(table) < baseline)
                continue;
            const char* header = m_alloc.translate(ref_type(table));
            if (!Array::get_hasrefs_from_header(header) || Array::get_size_from_header(header) < 2)
                continue;
            int64_t columns = Array::get(header, 1);
            if (columns == 0 || (columns & 1) != 0)
                continue;
            path.push_back(ref_type(table));
            walk_from(ref_type(columns), ref_type(table));
            path.pop_back();
        }
        path.pop_back();
    }
    // In what a history keeps, which every session reads anew; not in its
    // logs, which are erased soon anyway.
    if (top.size() > 8 && !logs_are_short_lived() && !damaged) {
        ref_type history_ref = top.get_as_ref(8).unchecked();
        Replication* repl = m_alloc.get_replication();
        size_t logs_slot = repl ? repl->short_lived_logs_slot() : npos;
        const char* history = history_ref >= baseline ? m_alloc.translate(history_ref) : nullptr;
        if (history && Array::get_hasrefs_from_header(history)) {
            path.push_back(history_ref);
            for (size_t i = 0; i < Array::get_size_from_header(history) && !damaged; ++i) {
                int64_t v = Array::get(history, i);
                if (i != logs_slot && v != 0 && (v & 1) == 0)
                    walk_from(ref_type(v), history_ref);
            }
            path.pop_back();
        }
    }
    // A block that did not decrypt reads as zeros, which a move would
    // write back as data; the commit after this one refuses the file.
    if (damaged || m_alloc.decryption_failed())
        return;

    // A run is emptied only when the nodes found in it fill it exactly,
    // one after the other: anything else there (a node of a table the
    // commit leaves alone, a log, the free lists) would stay.
    std::sort(hits.begin(), hits.end(),
              [](const Hit& a, const Hit& b) { return a.run != b.run ? a.run < b.run : a.ref < b.ref; });
    std::vector<bool> whole(runs.size());
    for (size_t r = 0, i = 0; r < runs.size(); ++r) {
        ref_type at = runs[r].begin;
        for (; i < hits.size() && hits[i].run == r; ++i) {
            if (hits[i].ref == at)
                at += hits[i].size;
            else
                at = 0;
        }
        whole[r] = at == runs[r].end;
        if (!whole[r]) {
            if (h.unmovable_runs.size() >= max_unmovable_runs)
                h.unmovable_runs.erase(h.unmovable_runs.begin());
            h.unmovable_runs.push_back(runs[r].begin);
        }
    }
    // What emptying a run takes off the free list: its entry, and for each
    // ancestor written anew, one more when free space lies on both sides
    // of it, one less when on neither.
    auto free_starts_at = [&](ref_type ref) {
        auto it = std::lower_bound(holes.begin(), holes.end(), ref,
                                   [](const FreeSpaceEntry& e, ref_type r) { return e.ref < r; });
        return it != holes.end() && it->ref == ref;
    };
    std::sort(ancestors.begin(), ancestors.end(),
              [](const Hit& a, const Hit& b) { return a.run != b.run ? a.run < b.run : a.ref < b.ref; });
    ancestors.erase(std::unique(ancestors.begin(), ancestors.end(),
                                [](const Hit& a, const Hit& b) { return a.run == b.run && a.ref == b.ref; }),
                    ancestors.end());
    std::vector<long> gain(runs.size(), 1);
    for (const Hit& a : ancestors) {
        const Run& run = runs[a.run];
        if (!whole[a.run] || (a.ref >= run.begin && a.ref < run.end))
            continue;
        size_t size = Array::get_byte_size_from_header(m_alloc.translate(a.ref));
        gain[a.run] += long(hole_ending_at(a.ref) != holes.end()) + long(free_starts_at(a.ref + size)) - 1;
    }
    std::vector<std::pair<long, size_t>> chosen; // minus the gain, run
    for (size_t r = 0; r < runs.size(); ++r) {
        if (whole[r] && gain[r] >= 1)
            chosen.emplace_back(-gain[r], r);
    }
    std::sort(chosen.begin(), chosen.end());
    if (chosen.size() > most_runs)
        chosen.resize(most_runs);
    // What one commit writes for them stays a small commit's share.
    size_t bytes = 0;
    for (size_t c = 0; c < chosen.size(); ++c) {
        const Run& run = runs[chosen[c].second];
        bytes += size_t(run.end - run.begin);
        if (bytes > max_evacuated_bytes) {
            chosen.resize(c);
            break;
        }
    }
    std::vector<bool> take(runs.size());
    for (const auto& c : chosen)
        take[c.second] = true;
    for (const Hit& hit : hits) {
        if (take[hit.run])
            m_evacuated.push_back(hit.ref);
    }
    for (const Hit& a : ancestors) {
        if (take[a.run])
            m_forced.push_back(a.ref);
    }
    std::sort(m_evacuated.begin(), m_evacuated.end());
    std::sort(m_forced.begin(), m_forced.end());
    m_forced.erase(std::unique(m_forced.begin(), m_forced.end()), m_forced.end());
    if (!written_once(parents)) {
        m_evacuated.clear();
        m_forced.clear();
        return;
    }
    for (const std::vector<ref_type>* refs : {&m_evacuated, &m_forced}) {
        for (ref_type ref : *refs) {
            size_t bit = size_t(ref >> 3) & (move_filter_bits - 1);
            set_words.push_back(bit / 64);
            filter[bit / 64] |= uint64_t(1) << (bit % 64);
        }
    }
    g_runs_emptied.fetch_add(chosen.size(), std::memory_order_relaxed);
}

bool GroupWriter::written_once(std::vector<std::pair<ref_type, ref_type>>& parents) const
{
    // The walk reads the children of few leaves of values; a damaged one
    // of those written anew could name itself or an ancestor (which the
    // writer would then write without end), or a node of a run a second
    // time (which it would then move, and free, twice). Every child of
    // every node written anew is read here.
    std::sort(parents.begin(), parents.end());
    parents.erase(std::unique(parents.begin(), parents.end()), parents.end());
    auto parent_of = [&](ref_type ref) -> ref_type {
        auto it = std::lower_bound(parents.begin(), parents.end(), std::make_pair(ref, ref_type(0)));
        return it != parents.end() && it->first == ref ? it->second : 0;
    };
    std::vector<ref_type> moved_children;
    for (ref_type ref : m_forced) {
        const char* header = m_alloc.translate(ref);
        size_t n = Array::get_size_from_header(header);
        for (size_t i = 0; i < n; ++i) {
            int64_t v = Array::get(header, i);
            if (v == 0 || (v & 1) != 0)
                continue;
            size_t depth = 0;
            for (ref_type above = ref; above != 0 && depth < max_walk_depth; above = parent_of(above), ++depth) {
                if (ref_type(v) == above)
                    return false;
            }
            if (std::binary_search(m_evacuated.begin(), m_evacuated.end(), ref_type(v)) ||
                std::binary_search(m_forced.begin(), m_forced.end(), ref_type(v)))
                moved_children.push_back(ref_type(v));
        }
    }
    std::sort(moved_children.begin(), moved_children.end());
    return std::adjacent_find(moved_children.begin(), moved_children.end()) == moved_children.end();
}

size_t GroupWriter::runs_emptied() noexcept
{
    return g_runs_emptied.load(std::memory_order_relaxed);
}

size_t GroupWriter::nodes_moved() noexcept
{
    return g_nodes_moved.load(std::memory_order_relaxed);
}

void GroupWriter::moved(ref_type ref)
{
    g_nodes_moved.fetch_add(1, std::memory_order_relaxed);
    const char* header = m_alloc.translate(ref);
    size_t size = Array::get_byte_size_from_header(header);
    m_moves_left = m_moves_left > 0 ? m_moves_left - 1 : 0;
    m_move_bytes_left = m_move_bytes_left > size ? m_move_bytes_left - size : 0;
    m_alloc.free_(ref, header);
}

PlacementPolicy GroupWriter::choose_policy() const noexcept
{
    PlacementPolicy policy;
    // The lowest chunk that fits is found by a walk over the free chunks:
    // for the few lasting nodes of a small commit only.
    policy.small_commit = m_alloc.get_allocated_size() <= max_region;
    policy.reader_lags = m_live.size() > 1;
    policy.syncs = m_durability != Durability::NoSync && !get_disable_sync_to_disk();
    return policy;
}

size_t GroupWriter::find_reusable_at(ref_type ref) const noexcept
{
    // The chunks read in are in position order, the few added since are
    // not.
    size_t ordered = m_size_map_built ? m_num_ordered : m_reusable.size();
    auto first = m_reusable.begin();
    auto it = std::lower_bound(first, first + ptrdiff_t(ordered), ref,
                               [](const FreeSpaceEntry& chunk, ref_type r) { return chunk.ref < r; });
    for (; it != first + ptrdiff_t(ordered) && it->ref == ref; ++it) {
        if (it->size != 0)
            return size_t(it - first);
    }
    for (size_t i = ordered; i < m_reusable.size(); ++i) {
        if (m_reusable[i].ref == ref && m_reusable[i].size != 0)
            return i;
    }
    return npos;
}

void GroupWriter::take_front(size_t chunk, size_t size) noexcept
{
    if (m_size_map_built) {
        take_from_chunk(chunk, size, false);
        return;
    }
    m_reusable[chunk].ref += size;
    m_reusable[chunk].size -= size;
}

size_t GroupWriter::take_streamed(size_t size)
{
    size_t region = m_size_map_built ? m_cursor : m_region;
    // A chunk the node fills exactly leaves nothing: the lowest such one,
    // the hole a value of the same size left when it changed. Else right
    // after the last such node of the file, if the space there is still
    // free, whatever it leaves, so that the nodes lie side by side. Else
    // the stream starts anew in the lowest chunk large enough for many
    // such nodes, where it leaves at most one small rest when it moves
    // on; a value of a table, where no such chunk is free, in the lowest
    // that holds a run of stream_run of it: a small file seldom has
    // a chunk of 16 KiB besides the region, and a value that took the
    // lowest chunk instead filled a hole an index's leaf left, of a
    // kilobyte or so, and left its splinter. Never in the region, whose
    // space the nodes that do not last take turns in.
    ref_type& end = m_memory.stream_end;
    size_t exact = npos;
    size_t large = npos;
    uint64_t free_bytes = 0;
    // Walked through a pointer taken once: the section check is a call,
    // after which the vector would be read anew for every chunk.
    const FreeSpaceEntry* chunks = m_reusable.data();
    size_t num_chunks = m_reusable.size();
    size_t min_large = std::max(min_stream_chunk, (size > max_streamed_size ? stream_run : 2) * size);
    size_t min_run = min_large;
    if (m_part == PlacementPolicy::Part::tables)
        min_run = std::max(2 * size, std::min(min_stream_chunk, stream_run * size));
    size_t run = npos;
    for (size_t i = 0; i < num_chunks; ++i) {
        const FreeSpaceEntry& chunk = chunks[i];
        free_bytes += chunk.size;
        if (i == region || chunk.size < size)
            continue;
        if (chunk.size == size) {
            if (exact == npos || chunk.ref < chunks[exact].ref)
                exact = i;
        }
        else if (chunk.size >= min_large && (large == npos || chunk.ref < chunks[large].ref) &&
                 m_alloc.find_position_within_section(chunk.ref, chunk.size, size) == chunk.ref) {
            large = i;
        }
        else if (chunk.size >= min_run && (run == npos || chunk.ref < chunks[run].ref) &&
                 m_alloc.find_position_within_section(chunk.ref, chunk.size, size) == chunk.ref) {
            run = i;
        }
    }
    if (large == npos)
        large = run;
    size_t chunk = npos;
    if (exact != npos && m_alloc.find_position_within_section(m_reusable[exact].ref, size, size) ==
                             m_reusable[exact].ref) {
        chunk = exact;
    }
    else if (end != 0) {
        size_t next = find_reusable_at(end);
        if (next != npos && next != region && m_reusable[next].size >= size &&
            m_alloc.find_position_within_section(end, m_reusable[next].size, size) == end)
            chunk = next;
    }
    if (chunk == npos)
        chunk = large;
    // With free space to spare, in pieces, the node takes one as before:
    // the file would grow for the stream while values rewritten by every
    // commit, as a text is, leave holes behind.
    if (chunk == npos && free_bytes > logical_file_size() / 16)
        return 0;
    if (chunk == npos) {
        // Else the stream starts at the end of the file, which grows for
        // many such nodes: the lowest chunks that fit one by the rule for
        // other requests are the holes the stream keeps away from.
        chunk = extend_free_space(16 * min_stream_chunk);
        if (m_alloc.find_position_within_section(m_reusable[chunk].ref, m_reusable[chunk].size, size) !=
            m_reusable[chunk].ref)
            return 0;
    }
    ref_type pos = m_reusable[chunk].ref;
    take_front(chunk, size);
    if (chunk != exact)
        end = pos + size;
    return size_t(pos);
}

bool GroupWriter::streamed(PlacementPolicy::Part part, size_t size, Lasting why, bool table_values, bool log) noexcept
{
    // The history's values and closed leaves, a changeset or two a commit,
    // go side by side into one stream. Packed instead into the lowest
    // chunk that each fits by the rule for other requests, they filled the
    // holes that nodes which change now and then (an index's leaves) leave
    // among them, and what each hole kept besides, too small for such a
    // node and reached by no other, stayed in the free list for good: a
    // synchronised file of one-object commits gained an entry every eight
    // commits, which every commit then read and wrote again. A value of up
    // to max_streamed_value that is kept, of the tables or a changeset,
    // goes into the stream as well, but starts it anew only in a chunk that
    // holds stream_run of it (take_streamed): taking the lowest chunk it
    // filled exactly or at least twice over, each left a rest of up to
    // twice its size that no such value fitted, and one object a commit
    // with a 4 KB value on a synchronised file gained an entry every three
    // commits. Not a log, which the next commits free; nor a larger value,
    // whose rest of a chunk is no splinter.
    if (why == Lasting::index_leaf || log)
        return false;
    if (size > max_streamed_size)
        return why == Lasting::value && size <= max_streamed_value && part != PlacementPolicy::Part::logs;
    if (part == PlacementPolicy::Part::history)
        return true;
    return table_values && part == PlacementPolicy::Part::tables && why == Lasting::value;
}

bool GroupWriter::table_values_streamed()
{
    // A value of a table (a string or binary too long for a leaf to hold
    // inline, a node of its own) that takes the lowest chunk it fits, and
    // only one it fills exactly or one at least twice its size, fills the
    // holes the leaves of an index leave among the values, and what each
    // hole kept besides, one to two values' size, fitted no further value
    // and stayed in the free list for good. One object a commit with a
    // value of 80 or 400 bytes, on a synchronised file (whose object ids
    // are indexed) or on a plain one with an indexed key, gained an entry
    // every four to ten commits, and a commit at 200,000 cost 14 to 19
    // times one at 10,000. So there the values stream, as the history's
    // do. Without an index the lowest chunks hold them closest while the
    // file is small (streamed, 5,000 values of 80 bytes took 1.70 MB where
    // they take 1.18), but past values_stream_bytes the rests those chunks
    // leave grew the list by an entry every seventy commits, to twice what
    // the stream keeps.
    Memory& h = m_memory;
    return h.index_leaf_placed || logical_file_size() > values_stream_bytes;
}

size_t GroupWriter::place(PlacementPolicy::Part part, size_t size, bool lasting, Lasting why, bool log)
{
    if (lasting && why == Lasting::index_leaf)
        m_memory.index_leaf_placed = true;
    if (m_policy.before_region(why) && m_leaf_piece != npos && m_reusable[m_leaf_piece].size >= size) {
        ref_type pos = m_reusable[m_leaf_piece].ref;
        take_front(m_leaf_piece, size);
        return size_t(pos);
    }
    // A node moved for a chunk it fills exactly goes there.
    if (m_move_to_exact != 0) {
        bool exact = m_move_to_exact == size;
        m_move_to_exact = 0;
        if (exact) {
            if (size_t pos = take_lowest(size, true))
                return pos;
        }
    }
    if (m_policy.lowest_first(part, lasting)) {
        bool table_value = part == PlacementPolicy::Part::tables && why == Lasting::value;
        if (lasting && streamed(part, size, why, table_value && table_values_streamed(), log)) {
            if (size_t pos = take_streamed(size))
                return pos;
        }
        // A leaf of an index changes now and then and leaves a hole of its
        // size where it was, which the next leaf of that size fills again;
        // splitting a lower chunk instead left the hole, and the rest of the
        // split, in the free list. A long value is seldom of a size another
        // left, and packs closest from the start of the file.
        // So does every node a commit that empties runs writes anew for
        // that: each chunk it fills exactly is an entry less.
        if (size_t pos = take_lowest(size, why == Lasting::index_leaf || !m_evacuated.empty()))
            return pos;
    }
    return get_free_space(size);
}

void GroupWriter::collect_short_lived(ref_type ref)
{
    // Only what this commit changed is written: the nodes above the
    // allocator's baseline.
    const char* header = m_alloc.translate(ref);
    m_short_lived.push_back(header);
    if (!Array::get_hasrefs_from_header(header))
        return;
    Array node(m_alloc);
    node.init_from_mem(MemRef(const_cast<char*>(header), ref));
    for (size_t i = 0; i < node.size(); ++i) {
        int64_t v = node.get(i);
        if (v != 0 && (v & 1) == 0 && !m_alloc.is_read_only(ref_type(v)))
            collect_short_lived(ref_type(v));
    }
}

PlacementPolicy::Part GroupWriter::part_of(size_t size, bool log) const noexcept
{
    // A log larger than the stream's nodes takes the lowest chunk as a long
    // value does: the hole it leaves is no splinter, and the region, which
    // would have to hold it, grew the file by a tenth for logs of 4 KB.
    return log && size <= max_streamed_size ? PlacementPolicy::Part::logs : m_part;
}

bool GroupWriter::is_log(const char* node) const noexcept
{
    return m_part == PlacementPolicy::Part::history &&
           std::binary_search(m_short_lived.begin(), m_short_lived.end(), node);
}

ref_type GroupWriter::write_lasting(const char* data, size_t size, uint32_t checksum, Lasting why)
{
    bool log = is_log(data);
    return write_at(place(part_of(size, log), size, true, why, log), data, size, checksum);
}

ref_type GroupWriter::write_array(const char* data, size_t size, uint32_t checksum)
{
    return write_at(place(part_of(size, is_log(data)), size, false, Lasting::value), data, size, checksum);
}

bool GroupWriter::only_appended_to() const noexcept
{
    // Every tree of a history grows at its end, by a log or an entry per
    // commit, and shrinks from its start: a leaf it fills is written for
    // the last time.
    return m_part != PlacementPolicy::Part::tables;
}

ref_type GroupWriter::write_at(size_t pos, const char* data, size_t size, uint32_t checksum)
{
    if (m_direct) {
        write_direct(pos, checksum, data, size);
        return pos;
    }
    MapWindow& window = get_window(pos, size);
    char* dest = window.translate(pos);
    TESSEL_ASSERT_EX((reinterpret_cast<uintptr_t>(dest) & 7) == 0, pos);
    if (!window.encryption_read_barrier(dest, size, *this))
        refuse_undecrypted();
    m_written.emplace_back(pos, size);
    std::memcpy(dest, &checksum, 4);
    std::memcpy(dest + 4, data + 4, size - 4);
    window.encryption_write_barrier(dest, size);
    return pos;
}

const char* GroupWriter::last_written(ref_type ref)
{
    if (m_direct) {
        if (m_staged.empty() || m_staged.back().pos != ref)
            return nullptr;
        const StagedNode& node = m_staged.back();
        return node.node ? node.node : m_memory.staging.data() + node.offset;
    }
    if (m_written.empty() || m_written.back().first != ref)
        return nullptr;
    return get_window(ref, m_written.back().second).translate(ref);
}

void GroupWriter::write_direct(ref_type pos, uint32_t first_word, const char* data, size_t size)
{
    TESSEL_ASSERT_EX(pos % 8 == 0 && size % 8 == 0 && size >= 8, pos, size);
    // Every node stays staged until the commit's last check has run: a
    // node sent at once, or a flush of the staging memory when it grew
    // large, wrote into a listed chunk that a damaged list had laid over
    // live nodes before the check of the nodes the commit keeps could
    // refuse it. A large node, and every node of a large commit, waits
    // where it is, behind the marker.
    // A small commit's are copied side by side, so that a run of the file
    // goes out as one piece: the kernel's cost of a write grows with its
    // pieces, two a node, and for a commit of a few pages mostly with them.
    // A node of a small commit as large as uncopied_size goes out from
    // where it is as well: copying it cost more than its two pieces, and a
    // long-lived file's commits write several such (the inner nodes of its
    // large trees, its free lists), each copied twice on its way out.
    constexpr size_t uncopied_size = 0x800;
    if ((!m_policy.small_commit || size >= uncopied_size) && first_word == ArrayWriterBase::marker &&
        m_alloc.is_slab_memory(data, size)) {
        m_staged.push_back({pos, size, data, 0});
        return;
    }
    size_t offset = m_staged_bytes;
    m_memory.staging.reserve_extra(offset, size);
    char* dest = m_memory.staging.data() + offset;
    std::memcpy(dest, &first_word, 4);
    std::memcpy(dest + 4, data + 4, size - 4);
    m_staged.push_back({pos, size, nullptr, offset});
    m_staged_bytes += size;
}

void GroupWriter::write_staged()
{
    std::sort(m_staged.begin(), m_staged.end(),
              [](const StagedNode& a, const StagedNode& b) { return a.pos < b.pos; });
    std::vector<iovec> pieces;
    pieces.reserve(std::min<size_t>(m_staged.size(), 1024));
    util::File& file = m_alloc.get_file();
    ref_type run_pos = 0;
    ref_type run_end = 0;
    for (const StagedNode& node : m_staged) {
        if (node.pos != run_end && !pieces.empty()) {
            file.write_at(run_pos, pieces.data(), pieces.size());
            pieces.clear();
        }
        if (pieces.empty())
            run_pos = node.pos;
        if (node.node) {
            static const uint32_t marker = ArrayWriterBase::marker;
            pieces.push_back({const_cast<uint32_t*>(&marker), 4});
            pieces.push_back({const_cast<char*>(node.node) + 4, node.size - 4});
        }
        else {
            char* copy = m_memory.staging.data() + node.offset;
            iovec* last = pieces.empty() ? nullptr : &pieces.back();
            if (last && static_cast<char*>(last->iov_base) + last->iov_len == copy)
                last->iov_len += node.size;
            else
                pieces.push_back({copy, node.size});
        }
        run_end = node.pos + node.size;
    }
    if (!pieces.empty())
        file.write_at(run_pos, pieces.data(), pieces.size());
    m_staged.clear();
    m_staged_bytes = 0;
}

void GroupWriter::commit_direct(ref_type new_top_ref, bool sync, BeforeFlip before_flip)
{
    util::File& file = m_alloc.get_file();
    SlabAlloc::Header header = m_alloc.read_header();

    unsigned slot = 1 - (header.m_flags & 1);
    int file_format_version = m_group.get_file_format_version();
    TESSEL_ASSERT_EX(file_format_version >= 0 && file_format_version <= 255, file_format_version);
    if (!sync) {
        // Without sync points nothing orders the writes on disk, only in the
        // page cache, where one write orders itself: the new slot and the
        // flipped selector go out together, after the snapshot's nodes. The
        // header's other bytes go along unchanged.
        flush_all_windows(false);
        if (before_flip.call)
            before_flip.call(before_flip.context);
        SlabAlloc::Header next = header;
        next.m_top_ref[slot] = new_top_ref;
        next.m_file_format[slot] = uint8_t(file_format_version);
        next.m_flags = uint8_t(header.m_flags ^ 1);
        size_t from = offsetof(SlabAlloc::Header, m_top_ref) + slot * sizeof(uint64_t);
        file.write_at(from, reinterpret_cast<const char*>(&next) + from, sizeof next - from);
        m_header_flipped = true;
        return;
    }
    if (header.m_file_format[slot] != file_format_version) {
        uint8_t format = uint8_t(file_format_version);
        file.write_at(offsetof(SlabAlloc::Header, m_file_format) + slot, reinterpret_cast<const char*>(&format), 1);
    }
    uint64_t top_ref = new_top_ref;
    file.write_at(offsetof(SlabAlloc::Header, m_top_ref) + slot * sizeof(uint64_t),
                  reinterpret_cast<const char*>(&top_ref), sizeof top_ref);

    // Every byte of the new snapshot is on disk before the selector names it.
    flush_all_windows(sync);

    if (before_flip.call)
        before_flip.call(before_flip.context);
    uint8_t flags = uint8_t(header.m_flags ^ 1);
    file.write_at(offsetof(SlabAlloc::Header, m_flags), reinterpret_cast<const char*>(&flags), 1);
    m_header_flipped = true;
    if (sync)
        sync_file_data(file);
}

// --- The header ---

void GroupWriter::commit(ref_type new_top_ref)
{
    commit(new_top_ref, BeforeFlip());
}

void GroupWriter::commit(ref_type new_top_ref, BeforeFlip before_flip)
{
    if (m_direct) {
        commit_direct(new_top_ref, !(get_disable_sync_to_disk() || m_durability == Durability::NoSync),
                      before_flip);
        return;
    }
    MapWindow& window = get_window(0, sizeof(SlabAlloc::Header));
    auto header = reinterpret_cast<SlabAlloc::Header*>(window.translate(0));
    if (!window.encryption_read_barrier(header, sizeof(SlabAlloc::Header), *this))
        refuse_undecrypted();

    // The slot bit 0 does not select holds the previous snapshot, which
    // nobody opening the file can be led to any more.
    unsigned slot = 1 - (header->m_flags & 1);
    int file_format_version = m_group.get_file_format_version();
    TESSEL_ASSERT_EX(file_format_version >= 0 && file_format_version <= 255, file_format_version);
    if (header->m_file_format[slot] != file_format_version) {
        header->m_file_format[slot] = uint8_t(file_format_version);
        window.encryption_write_barrier(&header->m_file_format[slot], 1);
    }

    bool disable_sync = get_disable_sync_to_disk() || m_durability == Durability::NoSync;
    header->m_top_ref[slot] = new_top_ref;
    window.encryption_write_barrier(&header->m_top_ref[slot], sizeof(uint64_t));

    // Every byte of the new snapshot is on disk before the selector names it.
    flush_all_windows(!disable_sync);

    if (before_flip.call)
        before_flip.call(before_flip.context);
    header->m_flags = uint8_t(header->m_flags ^ 1);
    window.encryption_write_barrier(&header->m_flags, 1);
    m_header_flipped = true;

    window.flush();
    if (!disable_sync)
        sync_file_data(m_alloc.get_file());
}

// --- Windows ---

GroupWriter::MapWindow& GroupWriter::get_window(ref_type start, size_t size)
{
    size_t file_size = 0;
    for (auto it = m_map_windows.begin(); it != m_map_windows.end(); ++it) {
        MapWindow& window = **it;
        bool found = window.matches(start, size);
        // Grown, a window hands the file what it holds first: before the
        // commit's checks ran, a window over the same block is added
        // instead, which shares its pages.
        if (!found && m_checked && (start & ~ref_type(m_alignment - 1)) == window.base_ref()) {
            file_size = get_file_size();
            found = window.extends_to_match(m_alloc.get_file(), start, size, file_size);
        }
        if (found) {
            std::rotate(m_map_windows.begin(), it, it + 1);
            return *m_map_windows.front();
        }
    }
    // Until the checks ran, nothing is handed to the file to make room.
    if (m_map_windows.size() >= max_windows && m_checked) {
        // A plain window's pages are in the page cache already; only an
        // encrypted one has anything to write back.
        m_map_windows.back()->flush();
        m_map_windows.pop_back();
    }
    if (file_size == 0)
        file_size = get_file_size();
    auto window = std::make_unique<MapWindow>(m_alignment, m_alloc.get_file(), start, size, file_size);
    m_map_windows.insert(m_map_windows.begin(), std::move(window));
    return *m_map_windows.front();
}

char* GroupWriter::map_for_write(ref_type start, size_t size)
{
    return get_window(start, size).translate(start);
}

std::vector<ref_type> GroupWriter::window_bases() const
{
    std::vector<ref_type> bases;
    for (const auto& window : m_map_windows)
        bases.push_back(window->base_ref());
    return bases;
}

void GroupWriter::flush_all_windows(bool sync)
{
    for (const auto& window : m_map_windows)
        window->flush();
    if (sync)
        sync_file_data(m_alloc.get_file());
}

} // namespace tessel
