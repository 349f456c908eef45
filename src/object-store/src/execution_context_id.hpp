#ifndef TESSEL_OBJECT_STORE_EXECUTION_CONTEXT_ID_HPP
#define TESSEL_OBJECT_STORE_EXECUTION_CONTEXT_ID_HPP

#include <tessel/util/optional.hpp>

#include <cstdint>
#include <cstring>
#include <type_traits>

#include <pthread.h>

namespace tessel {

// A binding's name for one of its execution contexts (a script context, say).
// The object store only stores and compares it.
using AbstractExecutionContextID = void*;

// What a handle is bound to: a thread, by its POSIX identity, or a binding's
// execution context. A plain value.
class AnyExecutionContextID {
public:
    enum class Kind : std::uint8_t {
        Thread = 0,
        Abstract = 1,
    };

    // The binding's context when one is given, else the calling thread.
    explicit AnyExecutionContextID(util::Optional<AbstractExecutionContextID> context = util::none) noexcept
        : m_value(context ? reinterpret_cast<std::uintptr_t>(*context) : thread_value(::pthread_self()))
        , m_kind(context ? Kind::Abstract : Kind::Thread)
    {
    }

    Kind kind() const noexcept
    {
        return m_kind;
    }
    std::uintptr_t value() const noexcept
    {
        return m_value;
    }

    // Kind 0, the thread's identity.
    static std::uintptr_t thread_value(pthread_t thread) noexcept
    {
        static_assert(sizeof(pthread_t) <= sizeof(std::uintptr_t) && std::is_trivially_copyable_v<pthread_t>);
        std::uintptr_t value = 0;
        std::memcpy(&value, &thread, sizeof thread);
        return value;
    }

    friend bool operator==(const AnyExecutionContextID& a, const AnyExecutionContextID& b) noexcept
    {
        return a.m_kind == b.m_kind && a.m_value == b.m_value;
    }
    friend bool operator!=(const AnyExecutionContextID& a, const AnyExecutionContextID& b) noexcept
    {
        return !(a == b);
    }

private:
    std::uintptr_t m_value;
    Kind m_kind;
};

} // namespace tessel

#endif
