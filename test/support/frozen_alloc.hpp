#ifndef TESSEL_TEST_SUPPORT_FROZEN_ALLOC_HPP
#define TESSEL_TEST_SUPPORT_FROZEN_ALLOC_HPP

#include <cstring>
#include <new>
#include <stdexcept>
#include <sys/mman.h>
#include <unistd.h>

#include <tessel/array.hpp>
#include <utility>
#include <vector>

namespace tessel::test {

// A bump allocator over one mapping whose used part can be frozen into a
// read-only region, as the nodes of an attached file are: freeze() moves the
// baseline above every node made so far and write-protects their pages, so a
// write into a node of the "file" crashes instead of passing unnoticed.
// Allocations can be made to fail after a countdown. One thread.
class FrozenAlloc : public Allocator {
public:
    // With freed_unreadable every node gets pages of its own, and freeing a
    // node makes them unreadable: a read of a node after it was freed (by
    // copy-on-write, say) crashes instead of finding the old bytes.
    enum FreedMemory { freed_kept, freed_unreadable };

    explicit FrozenAlloc(size_t capacity = size_t(64) << 20, FreedMemory freed = freed_kept)
        : m_capacity(capacity)
        , m_page(size_t(::sysconf(_SC_PAGESIZE)))
        , m_freed_unreadable(freed == freed_unreadable)
    {
        void* p = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED)
            throw std::bad_alloc();
        m_base = static_cast<char*>(p);
        m_baseline = 8;
    }
    ~FrozenAlloc() override
    {
        ::munmap(m_base, m_capacity);
    }

    // Every node made so far becomes read-only; freed ones stay unreadable.
    void freeze()
    {
        size_t top = round_to_page(m_top);
        ::mprotect(m_base, top, PROT_READ);
        for (const auto& node : m_freed)
            ::mprotect(m_base + node.first, node.second, PROT_NONE);
        m_top = top;
        m_baseline = top;
    }

    // The n-th allocation from now (1 = the next) throws std::bad_alloc;
    // 0 disarms.
    void fail_after(size_t n) noexcept
    {
        m_fail_countdown = n;
    }

    size_t alloc_count = 0;
    size_t read_only_frees = 0;
    size_t frees = 0;

protected:
    void verify() const override {}
    MemRef do_alloc(size_t size) override
    {
        if (m_fail_countdown && --m_fail_countdown == 0)
            throw std::bad_alloc();
        size = (size + 7) & ~size_t(7);
        if (m_freed_unreadable) {
            m_top = round_to_page(m_top);
            size = round_to_page(size);
        }
        if (m_top + size > m_capacity)
            throw std::bad_alloc();
        ref_type ref = m_top;
        m_top += size;
        ++alloc_count;
        if (m_freed_unreadable)
            m_sizes.push_back({ref, size});
        return MemRef(m_base + ref, ref);
    }
    MemRef do_realloc(ref_type ref, const char* addr, size_t old_size, size_t new_size) override
    {
        MemRef mem = do_alloc(new_size);
        std::memcpy(mem.get_addr(), addr, old_size);
        do_free(ref, addr);
        return mem;
    }
    void do_free(ref_type ref, const char*) noexcept override
    {
        ++frees;
        if (is_read_only(ref))
            ++read_only_frees;
        if (m_freed_unreadable) {
            for (auto& node : m_sizes) {
                if (node.first == ref) {
                    ::mprotect(m_base + ref, node.second, PROT_NONE);
                    m_freed.push_back(node);
                    node = m_sizes.back();
                    m_sizes.pop_back();
                    break;
                }
            }
        }
    }
    char* do_translate(ref_type ref) const noexcept override
    {
        return m_base + ref;
    }

private:
    size_t round_to_page(size_t n) const noexcept
    {
        return (n + m_page - 1) / m_page * m_page;
    }

    char* m_base = nullptr;
    size_t m_capacity;
    size_t m_page;
    bool m_freed_unreadable;
    size_t m_top = 64;
    size_t m_fail_countdown = 0;
    // With freed_unreadable: (ref, byte size) of the live and the freed nodes.
    std::vector<std::pair<ref_type, size_t>> m_sizes;
    std::vector<std::pair<ref_type, size_t>> m_freed;
};

// A parent slot that holds one child ref, as a column holds its root.
class RefHolder : public ArrayParent {
public:
    ref_type ref = 0;
    size_t updates = 0;
    void update_child_ref(size_t, ref_type new_ref) override
    {
        ref = new_ref;
        ++updates;
    }
    ref_type get_child_ref(size_t) const noexcept override
    {
        return ref;
    }
    std::pair<ref_type, size_t> get_parent_info(size_t ndx) const noexcept override
    {
        return {0, ndx};
    }
};

// Makes `leaf`, and every other node made so far, part of the frozen "file"
// and attaches `leaf` anew through `parent`, as an accessor of a file's leaf
// is attached.
template <class Leaf>
void freeze_leaf(FrozenAlloc& alloc, Leaf& leaf, RefHolder& parent)
{
    parent.ref = leaf.get_ref();
    alloc.freeze();
    leaf.init_from_parent();
}

// Collects the matches of a find_all.
struct IndexList {
    std::vector<int64_t> values;
    void add(int64_t v)
    {
        values.push_back(v);
    }
};

} // namespace tessel::test

#endif // TESSEL_TEST_SUPPORT_FROZEN_ALLOC_HPP
