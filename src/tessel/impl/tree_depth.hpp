#ifndef TESSEL_IMPL_TREE_DEPTH_HPP
#define TESSEL_IMPL_TREE_DEPTH_HPP

#include <new>

#include <tessel/alloc.hpp>
#include <tessel/util/assert.hpp>

namespace tessel::_impl {

// How deep the calls that follow every ref of a tree (writing, copying,
// destroying it) are on this thread. The deepest tree this code makes is a
// few levels per table nested in a subtable, each level a B+tree of a few
// levels; a ref cycle or a tree grown deeper in the file than that is
// damage, met here before the stack runs out.
constexpr unsigned max_tree_depth = 256;
extern thread_local unsigned t_tree_depth;

class TreeDepth {
public:
    // Throws InvalidDatabase past the bound.
    explicit TreeDepth(Allocator& alloc)
    {
        if (TESSEL_UNLIKELY(t_tree_depth >= max_tree_depth))
            alloc.refuse_damage("a tree deeper than any this code writes, or a ref cycle");
        ++t_tree_depth;
    }
    // For the calls that may not throw: ok() says whether to go deeper, and
    // the damage is noted when not.
    TreeDepth(Allocator& alloc, std::nothrow_t) noexcept
        : m_ok(t_tree_depth < max_tree_depth)
    {
        if (TESSEL_UNLIKELY(!m_ok))
            alloc.note_damage();
        ++t_tree_depth;
    }
    ~TreeDepth()
    {
        --t_tree_depth;
    }
    bool ok() const noexcept
    {
        return m_ok;
    }
    TreeDepth(const TreeDepth&) = delete;
    TreeDepth& operator=(const TreeDepth&) = delete;

private:
    bool m_ok = true;
};

} // namespace tessel::_impl

#endif // TESSEL_IMPL_TREE_DEPTH_HPP
