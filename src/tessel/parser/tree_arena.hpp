#ifndef TESSEL_PARSER_TREE_ARENA_HPP
#define TESSEL_PARSER_TREE_ARENA_HPP

#include <tessel/parser/parser.hpp>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tessel::parser {

// The memory of one parse tree: its nodes, runs of children, operand texts
// and details, handed out from a few large blocks and freed together with
// the arena. Nothing is freed before that, so what it hands out never moves.
// Filled by one thread; once filled, read by any.
class TreeArena {
public:
    // The first block is taken at once when `first_block` is not zero, so a
    // caller that knows its size gets one block for the whole tree.
    explicit TreeArena(size_t first_block = 0);
    ~TreeArena();
    TreeArena(const TreeArena&) = delete;
    TreeArena& operator=(const TreeArena&) = delete;

    // Uninitialised memory for `size` bytes aligned to `align`, a power of
    // two no larger than that of std::max_align_t. The parse asks for every
    // operand's text: the common case stays inline.
    void* allocate(size_t size, size_t align)
    {
        const uintptr_t top = (reinterpret_cast<uintptr_t>(m_top) + align - 1) & ~uintptr_t(align - 1);
        const uintptr_t end = reinterpret_cast<uintptr_t>(m_end);
        // The aligned top of a full block may lie past its end.
        if (m_top && top <= end && size <= end - top) {
            m_last = reinterpret_cast<char*>(top);
            m_top = m_last + size;
            return m_last;
        }
        return allocate_in_new_block(size, align);
    }
    // The same bytes as [p, p + old_size) in a run of new_size bytes: in
    // place when p is the last run handed out and its block has room.
    void* grow(void* p, size_t old_size, size_t new_size, size_t align);

    // Copies held by the arena.
    StringData text(StringData s)
    {
        if (s.size() == 0)
            return StringData("", 0);
        char* copy = static_cast<char*>(allocate(s.size(), 1));
        std::memcpy(copy, s.data(), s.size());
        return StringData(copy, s.size());
    }
    Span<StringData> texts(const StringData* first, size_t count);
    Span<Predicate> nodes(const Predicate* first, size_t count);
    const Predicate* node(const Predicate& p);
    const Expression::Detail* detail(const Expression::Detail& d);

private:
    struct Block;

    void add_block(size_t at_least);
    void* allocate_in_new_block(size_t size, size_t align);

    Block* m_blocks = nullptr; // the newest first
    char* m_top = nullptr;     // the next free byte of the newest block
    char* m_end = nullptr;
    char* m_last = nullptr;    // where the last run handed out begins
    size_t m_next_size;
};

} // namespace tessel::parser

#endif // TESSEL_PARSER_TREE_ARENA_HPP
