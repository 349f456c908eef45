/*
 * Hands out memory by moving a pointer through malloc'd blocks, chained newest first. A run that
 * does not fit starts a new block, and the rest of the old one stays unused. m_last marks the
 * newest run so that grow can extend it in place; once another run follows, grow copies instead.
 * Copies of nodes and text lists are shallow: what they point to must live as long as the tree is
 * read.
 */
#include <tessel/parser/tree_arena.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>

namespace tessel::parser {

static_assert(std::is_trivially_copyable_v<Predicate> && std::is_trivially_destructible_v<Predicate>,
              "the arena frees nodes without destroying them");
static_assert(sizeof(Predicate) <= 48, "a long chain of conditions is this size per condition");

struct TreeArena::Block {
    Block* previous;
    size_t size; // of the bytes after the header
};

namespace {

constexpr size_t min_block = 1024;
constexpr size_t max_growth_block = size_t(1) << 20;
// The block header's size rounded up to the strictest standard alignment, so the bytes after it
// start aligned. With 8-byte pointers and 16-byte alignment it is 16.
constexpr size_t header = (sizeof(void*) * 2 + alignof(std::max_align_t) - 1) & ~(alignof(std::max_align_t) - 1);

// Works only for a power of two, whose mask clears the low bits: 13 aligned to 8 is (13 + 7) with
// the low three bits cleared, 16.
char* align_up(char* p, size_t align) noexcept
{
    return reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(p) + align - 1) & ~uintptr_t(align - 1));
}

} // namespace

TreeArena::TreeArena(size_t first_block)
    : m_next_size(min_block)
{
    if (first_block > 0)
        add_block(first_block);
}

TreeArena::~TreeArena()
{
    while (m_blocks) {
        // Read first, since the link lies inside the memory about to be freed.
        Block* previous = m_blocks->previous;
        std::free(m_blocks);
        m_blocks = previous;
    }
}

void TreeArena::add_block(size_t at_least)
{
    size_t size = std::max(at_least, m_next_size);
    void* memory = std::malloc(header + size);
    if (!memory)
        throw std::bad_alloc();
    Block* block = static_cast<Block*>(memory);
    block->previous = m_blocks;
    block->size = size;
    m_blocks = block;
    m_top = static_cast<char*>(memory) + header;
    m_end = m_top + size;
    // The last run lies in the old block, which m_end no longer bounds, so it must not grow in
    // place.
    m_last = nullptr;
    // Sizes double from 1024 to 2048 and 4096, up to 1 MiB. A larger request still gets its full
    // size, but the block after it falls back to the cap.
    m_next_size = std::min(std::max(m_next_size, size) * 2, max_growth_block);
}

void* TreeArena::allocate_in_new_block(size_t size, size_t align)
{
    // The extra align bytes cover the furthest the start can shift when it is aligned.
    add_block(size + align);
    char* p = align_up(m_top, align);
    m_top = p + size;
    m_last = p;
    return p;
}

void* TreeArena::grow(void* p, size_t old_size, size_t new_size, size_t align)
{
    char* bytes = static_cast<char*>(p);
    if (bytes && bytes == m_last && new_size <= size_t(m_end - bytes)) {
        m_top = bytes + new_size;
        return p;
    }
    void* moved = allocate(new_size, align);
    // With nothing to copy, p may be null, which memcpy does not allow.
    if (old_size > 0)
        std::memcpy(moved, p, old_size);
    return moved;
}

namespace {

template <class T>
Span<T> copy_into(TreeArena& arena, const T* first, size_t count)
{
    if (count == 0)
        return {};
    auto* copy = static_cast<T*>(arena.allocate(count * sizeof(T), alignof(T)));
    std::uninitialized_copy(first, first + count, copy);
    return Span<T>(copy, count);
}

} // namespace

Span<StringData> TreeArena::texts(const StringData* first, size_t count)
{
    return copy_into(*this, first, count);
}

Span<Predicate> TreeArena::nodes(const Predicate* first, size_t count)
{
    return copy_into(*this, first, count);
}

const Predicate* TreeArena::node(const Predicate& p)
{
    return new (allocate(sizeof(Predicate), alignof(Predicate))) Predicate(p);
}

const Expression::Detail* TreeArena::detail(const Expression::Detail& d)
{
    return new (allocate(sizeof(Expression::Detail), alignof(Expression::Detail))) Expression::Detail(d);
}

} // namespace tessel::parser
