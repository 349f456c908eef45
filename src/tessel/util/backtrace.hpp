#ifndef TESSEL_UTIL_BACKTRACE_HPP
#define TESSEL_UTIL_BACKTRACE_HPP

#include <cstddef>
#include <iosfwd>
#include <new>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

namespace tessel::util {

// One captured call stack of the capturing thread. It owns a single heap block
// holding the frame texts (or points at a static fallback line), so copying is
// deep and releasing is one free.
class Backtrace {
public:
    static Backtrace capture() noexcept;

    Backtrace() noexcept = default;
    Backtrace(const Backtrace&) noexcept;
    Backtrace(Backtrace&&) noexcept;
    Backtrace& operator=(const Backtrace&) noexcept;
    Backtrace& operator=(Backtrace&&) noexcept;
    ~Backtrace();

    // Frames separated by line feeds, none after the last.
    void print(std::ostream&) const;

    std::size_t size() const noexcept
    {
        return m_len;
    }
    const char* frame(std::size_t i) const noexcept
    {
        return m_strs[i];
    }

private:
    Backtrace(void* memory, const char* const* strs, std::size_t len) noexcept
        : m_memory(memory)
        , m_strs(strs)
        , m_len(len)
    {
    }
    static Backtrace fallback(const char* const* text) noexcept
    {
        return Backtrace(nullptr, text, 1);
    }

    void* m_memory = nullptr;
    const char* const* m_strs = nullptr;
    std::size_t m_len = 0;
};

namespace detail {

// What every exception with a call stack shares: the stack captured at
// construction and the message-plus-stack text, built on the first `what`.
// One thread at a time; the cache is filled without a lock.
class ExceptionWithBacktraceBase {
public:
    ExceptionWithBacktraceBase() noexcept
        : m_backtrace(Backtrace::capture())
    {
    }
    virtual ~ExceptionWithBacktraceBase() = default;

    // The message without the call stack.
    virtual const char* message() const noexcept = 0;

    const Backtrace& backtrace() const noexcept
    {
        return m_backtrace;
    }

protected:
    const char* materialize_message() const noexcept;

private:
    Backtrace m_backtrace;
    mutable std::string m_materialized_message;
    mutable bool m_has_materialized_message = false;
};

} // namespace detail

// An exception of standard type E whose `what` ends with the call stack of the
// place that made it.
template <class E = std::runtime_error>
class ExceptionWithBacktrace : public E, public detail::ExceptionWithBacktraceBase {
public:
    // Not a copy: copying an exception keeps the call stack of the place that
    // made it, so a lone argument of this family goes to the copy constructor.
    template <class... Args,
              std::enable_if_t<!(sizeof...(Args) == 1 &&
                                 (std::is_base_of_v<ExceptionWithBacktrace, std::decay_t<Args>> && ...)),
                               int> = 0>
    ExceptionWithBacktrace(Args&&... args)
        : E(std::forward<Args>(args)...)
        , detail::ExceptionWithBacktraceBase()
    {
    }

    const char* what() const noexcept override
    {
        return materialize_message();
    }

    const char* message() const noexcept override
    {
        return E::what();
    }
};

extern template class ExceptionWithBacktrace<std::runtime_error>;
extern template class ExceptionWithBacktrace<std::bad_alloc>;
extern template class ExceptionWithBacktrace<std::logic_error>;
extern template class ExceptionWithBacktrace<std::overflow_error>;
extern template class ExceptionWithBacktrace<std::invalid_argument>;

} // namespace tessel::util

#endif
