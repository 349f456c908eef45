#ifndef TESSEL_ALLOC_HPP
#define TESSEL_ALLOC_HPP

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <type_traits>

#include <tessel/util/assert.hpp>

namespace tessel {

// A node's position in allocator space. 0 is null; node references are
// multiples of 8.
using ref_type = uint64_t;

// An element read off a node comes as a signed 64-bit integer: a call that
// follows a ref refuses one, so such an element reaches a translation only
// as a StoredRef taken through the read layer.
template <class T>
using if_element = std::enable_if_t<std::is_integral_v<T> && std::is_signed_v<T> && sizeof(T) == 8, int>;

// A ref as a node stores it. A node of the file may store anything, so such
// a ref becomes one to translate only through the read layer:
// Array::held_child_ref with the ref of the node that holds it, which reads
// a ref it refuses as no child, marked, or Array::checked_child_ref in a
// walk that may throw, which refuses it. The type keeps a reader from
// taking it another way; unchecked() is the one way around, for a ref this
// process stored itself (a writer's own nodes, a node the same change
// made) and for a ref that is only compared, never followed.
class StoredRef {
public:
    constexpr explicit StoredRef(uint64_t stored) noexcept
        : m_stored(stored)
    {
    }
    constexpr bool is_null() const noexcept
    {
        return m_stored == 0;
    }
    constexpr ref_type unchecked() const noexcept
    {
        return ref_type(m_stored);
    }
    friend constexpr bool operator==(StoredRef a, ref_type b) noexcept
    {
        return a.m_stored == b;
    }
    friend constexpr bool operator!=(StoredRef a, ref_type b) noexcept
    {
        return a.m_stored != b;
    }
    friend constexpr bool operator==(ref_type a, StoredRef b) noexcept
    {
        return a == b.m_stored;
    }
    friend constexpr bool operator!=(ref_type a, StoredRef b) noexcept
    {
        return a != b.m_stored;
    }

private:
    uint64_t m_stored;
};

// No index, or the end of a node, in every index-taking operation.
constexpr std::size_t npos = std::size_t(-1);

class Allocator;
class Replication;

// A node's address together with its reference.
class MemRef {
public:
    MemRef() noexcept = default;
    MemRef(char* addr, ref_type ref) noexcept
        : m_addr(addr)
        , m_ref(ref)
    {
    }
    inline MemRef(ref_type ref, Allocator& alloc) noexcept;
    template <class T, if_element<T> = 0>
    MemRef(T element, Allocator& alloc) = delete;

    char* get_addr() const noexcept
    {
        return m_addr;
    }
    ref_type get_ref() const noexcept
    {
        return m_ref;
    }
    void set_addr(char* addr) noexcept
    {
        m_addr = addr;
    }
    void set_ref(ref_type ref) noexcept
    {
        m_ref = ref;
    }

private:
    char* m_addr = nullptr;
    ref_type m_ref = 0;
};

// Hands out node references and translates them into addresses. References
// below the baseline lie in read-only file memory: a node there is copied
// before it changes. Derived classes own their instances; never copied.
class Allocator {
public:
    MemRef alloc(std::size_t size)
    {
        note_change();
        return do_alloc(size);
    }
    // The new block holds the old content up to `old_size`.
    MemRef realloc_(ref_type ref, const char* addr, std::size_t old_size, std::size_t new_size)
    {
        note_change();
        return do_realloc(ref, addr, old_size, new_size);
    }
    void free_(ref_type ref, const char* addr) noexcept
    {
        note_change();
        do_free(ref, addr);
    }
    void free_(MemRef mem) noexcept
    {
        note_change();
        do_free(mem.get_ref(), mem.get_addr());
    }
    char* translate(ref_type ref) const noexcept
    {
        return do_translate(ref);
    }
    template <class T, if_element<T> = 0>
    char* translate(T element) const = delete;
    // The node at copy was made from the node of the file at original, to
    // be changed: a commit's writer takes what it knows of the original
    // for the copy. Forgetting a copy costs that writer time, never a
    // check.
    virtual void note_copy(ref_type /*original*/, ref_type /*copy*/) noexcept {}
    bool is_read_only(ref_type ref) const noexcept
    {
        return ref < m_baseline;
    }
    ref_type get_baseline() const noexcept
    {
        return m_baseline;
    }

    // The process-wide heap allocator; never null, never destroyed before exit.
    static Allocator& get_default() noexcept;

    // Content versions tell readers that something changed. A reader that
    // keeps a version for a later comparison observes it first; a change
    // advances the version only when the current one has been observed, so
    // the changes between two observations count once. Any thread.
    uint64_t get_content_version() const noexcept
    {
        return m_content_versioning_counter.load(std::memory_order_acquire);
    }
    uint64_t get_observed_content_version() const noexcept
    {
        return m_latest_observed_content_version.load(std::memory_order_acquire);
    }
    // Marks the current content version observed and returns it.
    uint64_t observe_content_version() noexcept
    {
        uint64_t v = get_content_version();
        m_latest_observed_content_version.store(v, std::memory_order_release);
        return v;
    }
    void bump_content_version() noexcept
    {
        uint64_t v = get_content_version();
        if (get_observed_content_version() == v)
            m_content_versioning_counter.compare_exchange_strong(v, v + 1, std::memory_order_acq_rel);
    }

    // Moves on whenever references may have moved under live accessors (a
    // table got another index in its group); accessors compare it to notice.
    uint64_t get_storage_version() const noexcept
    {
        return m_storage_versioning_counter.load(std::memory_order_acquire);
    }
    void bump_storage_version() noexcept
    {
        m_storage_versioning_counter.fetch_add(1, std::memory_order_acq_rel);
    }

    // The replication that every change made through accessors on this
    // allocator is logged through; null logs nothing. Set by the owner of
    // the allocator before any accessor uses it.
    Replication* get_replication() const noexcept
    {
        return static_cast<Replication*>(m_replication);
    }
    void set_replication(Replication* replication) noexcept
    {
        m_replication = replication;
    }

    // The damage mark. It belongs to the transaction that met damage and
    // lives on the allocator that transaction reads through (a session's, a
    // free-standing group's); a block that did not decrypt is part of it.
    // Set by a read that may not throw (note_damage: the reader gets a valid
    // value of its type), by every refusal, by a translation that found no
    // node. Read by every call that may throw (report_damage_met), and by
    // the transaction's owner (met_damage). A transaction that only reads
    // forgets it once a call has thrown for it, so that its reader reads on:
    // the damaged part refuses again when read again. One that changes
    // keeps it until it ends: its change may have been cut short, and a
    // commit or a write of the image refuses it. The next transaction's
    // start forgets it. The heap allocator keeps none: it is shared by every
    // thread, and what it holds is this process's own writes or copies of
    // values; damage met there throws where it is met, and a read that may
    // not throw hands out its valid value unmarked.
    // Kept by the thread that uses the allocator, as the accessors are.

    // Damage that only a comparison of two structures shows (an index
    // against its column, a link against its backlink) passes the check at
    // the open; the change or read that relies on the relation meets it and
    // refuses here: throws InvalidDatabase naming `what` (or the block that
    // did not decrypt, when the transaction met one).
    [[noreturn]] void refuse_damage(const std::string& what);
    // For a read that may not throw (a getter handing out a value): marks
    // the transaction, and the caller hands out a valid value of its type.
    // The transaction then refuses at its next call that may throw.
    void note_damage() noexcept
    {
        if (m_marks_damage)
            m_met_damage.store(true, std::memory_order_relaxed);
    }
    // Whether reads of the current transaction met damage (a block that did
    // not decrypt included) that no call has reported yet, or, in a
    // transaction that changes, at all.
    bool met_damage() const noexcept
    {
        return m_met_damage.load(std::memory_order_relaxed);
    }
    // Every call that may throw and read stored nodes ends here: throws
    // InvalidDatabase naming the file when the transaction met damage. One
    // load when it did not.
    void report_damage_met() const
    {
        if (TESSEL_UNLIKELY(met_damage()))
            refuse_damage_met("a read met it");
    }
    // The same for a change or a write of the image, which starts here: in
    // a transaction that met damage a change cut short left nodes out of
    // step, and a change meeting them would end the process.
    void refuse_if_damage_met() const
    {
        if (TESSEL_UNLIKELY(met_damage()))
            refuse_damage_met("a change met the damage and was cut short; the transaction can only be rolled back");
    }
    // Every change of a table, a list or the group's tables starts here:
    // from now on the group changes, and keeps what it meets until its
    // transaction ends, so that every change after a refused one is
    // refused too.
    void refuse_change_if_damage_met()
    {
        note_change();
        refuse_if_damage_met();
    }
    void forget_damage() noexcept
    {
        m_met_damage.store(false, std::memory_order_relaxed);
        m_decryption_failed = false;
    }
    // Whether the mark outlives its report: the transaction changes (a
    // session's write transaction, a free-standing group once changed).
    // Set by every change of a node; a session sets it anew at each stage
    // of its transactions.
    void keep_damage_until_end(bool keep) noexcept
    {
        m_keep_damage = keep;
    }
    // A change that renumbers rows, or adds or removes columns or tables,
    // moves accessors and logs what it did: one cut short in between leaves
    // the accessors out of step with the log, which a rollback then must
    // not take back over them. Noted by such a change when it throws; the
    // owner of the transaction forgets it when the transaction ends.
    void note_accessors_out_of_step() noexcept
    {
        m_accessors_out_of_step = true;
    }
    bool accessors_out_of_step() const noexcept
    {
        return m_accessors_out_of_step;
    }
    void forget_accessors_out_of_step() noexcept
    {
        m_accessors_out_of_step = false;
    }

    Allocator(const Allocator&) = delete;
    Allocator& operator=(const Allocator&) = delete;

protected:
    Allocator() noexcept = default;
    virtual ~Allocator() noexcept = default;

    // A hook for debugging builds; it has no effect in any allocator.
    virtual void verify() const = 0;
    virtual MemRef do_alloc(std::size_t size) = 0;
    virtual MemRef do_realloc(ref_type ref, const char* addr, std::size_t old_size, std::size_t new_size) = 0;
    virtual void do_free(ref_type ref, const char* addr) noexcept = 0;
    virtual char* do_translate(ref_type ref) const noexcept = 0;

    ref_type m_baseline = 0;

    // Two slots owned by the layers above (replication and table accessors).
    void* m_replication = nullptr;
    void* m_table_registry = nullptr;

    // Advanced and compared by the table and view code to notice changes.
    std::atomic<uint64_t> m_content_versioning_counter{0};
    std::atomic<uint64_t> m_storage_versioning_counter{0};
    std::atomic<uint64_t> m_latest_observed_content_version{0};

    // A node of the attached encrypted file was read from a block that did
    // not decrypt; part of the mark.
    mutable bool m_decryption_failed = false;
    bool m_keep_damage = false;

private:
    mutable std::atomic<bool> m_met_damage{false};
    bool m_accessors_out_of_step = false;
    // False for the heap allocator only.
    bool m_marks_damage = true;

    [[noreturn]] void refuse_damage_met(const std::string& what) const;
    // For the inline checks above: the text is made only when they refuse,
    // so that they stay a load and a branch where they are inlined.
    [[noreturn, gnu::cold, gnu::noinline]] void refuse_damage_met(const char* what) const;
    // The heap allocator, shared by threads, is never written here.
    void note_change() noexcept
    {
        if (m_marks_damage)
            m_keep_damage = true;
    }

    // The file the allocator maps, for messages; empty when none.
    virtual std::string path_for_messages() const
    {
        return {};
    }

    friend class DefaultAllocator;
};

inline MemRef::MemRef(ref_type ref, Allocator& alloc) noexcept
    : m_addr(alloc.translate(ref))
    , m_ref(ref)
{
}

// The heap as an allocator: a reference is the node's address, and only the
// null reference counts as read-only. Any thread.
class DefaultAllocator final : public Allocator {
public:
    DefaultAllocator() noexcept
    {
        m_baseline = 1;
        m_marks_damage = false;
    }

protected:
    void verify() const override {}
    MemRef do_alloc(std::size_t size) override;
    MemRef do_realloc(ref_type ref, const char* addr, std::size_t old_size, std::size_t new_size) override;
    void do_free(ref_type ref, const char* addr) noexcept override;
    char* do_translate(ref_type ref) const noexcept override
    {
        return reinterpret_cast<char*>(ref);
    }
};

namespace _impl {

// Held by a change from its first move of an accessor to its log: left by
// an exception, it notes the accessors out of step with the log.
class AccessorMoveScope {
public:
    explicit AccessorMoveScope(Allocator& alloc) noexcept
        : m_alloc(alloc)
        , m_exceptions(std::uncaught_exceptions())
    {
    }
    AccessorMoveScope(const AccessorMoveScope&) = delete;
    AccessorMoveScope& operator=(const AccessorMoveScope&) = delete;
    ~AccessorMoveScope()
    {
        if (std::uncaught_exceptions() > m_exceptions)
            m_alloc.note_accessors_out_of_step();
    }

private:
    Allocator& m_alloc;
    int m_exceptions;
};

// The same around a change that runs for every new row: a handler costs
// nothing until the change throws.
template <class Change>
void with_accessors_moving(Allocator& alloc, Change&& change)
{
    try {
        change();
    }
    catch (...) {
        alloc.note_accessors_out_of_step();
        throw;
    }
}

} // namespace _impl

} // namespace tessel

#endif
