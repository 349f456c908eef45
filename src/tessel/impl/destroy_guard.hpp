// Frees a node tree that is being built unless it is released: a leaf that
// fails part way through filling a new node never leaves that node behind,
// and never lets anyone see it. Used by one thread, on the stack.
#ifndef TESSEL_IMPL_DESTROY_GUARD_HPP
#define TESSEL_IMPL_DESTROY_GUARD_HPP

#include <tessel/array.hpp>

namespace tessel::_impl {

// Follows the accessor, so moves of the node by growth are tracked.
class DeepDestroyGuard {
public:
    // With deep false only the node goes, not the subtrees it names (they
    // still belong to someone else).
    explicit DeepDestroyGuard(Array& node, bool deep = true) noexcept
        : m_node(&node)
        , m_deep(deep)
    {
    }
    ~DeepDestroyGuard()
    {
        if (m_node && m_node->is_attached()) {
            if (m_deep)
                m_node->destroy_deep();
            else
                m_node->destroy();
        }
    }
    DeepDestroyGuard(const DeepDestroyGuard&) = delete;
    DeepDestroyGuard& operator=(const DeepDestroyGuard&) = delete;

    void release() noexcept
    {
        m_node = nullptr;
    }

private:
    Array* m_node;
    bool m_deep;
};

// The same for a node known only by its ref.
class RefDestroyGuard {
public:
    RefDestroyGuard(ref_type ref, Allocator& alloc) noexcept
        : m_ref(ref)
        , m_alloc(alloc)
    {
    }
    ~RefDestroyGuard()
    {
        if (m_ref)
            Array::destroy_deep(m_ref, m_alloc);
    }
    RefDestroyGuard(const RefDestroyGuard&) = delete;
    RefDestroyGuard& operator=(const RefDestroyGuard&) = delete;

    ref_type get() const noexcept
    {
        return m_ref;
    }
    void reset(ref_type ref) noexcept
    {
        m_ref = ref;
    }
    ref_type release() noexcept
    {
        ref_type r = m_ref;
        m_ref = 0;
        return r;
    }

private:
    ref_type m_ref;
    Allocator& m_alloc;
};

} // namespace tessel::_impl

#endif // TESSEL_IMPL_DESTROY_GUARD_HPP
