/*
 * Records the calling thread's stack as text and attaches it to exceptions. Capturing yields
 * either a heap block owned by the object or one of the static fallback lines, and a null m_memory
 * marks the latter, so copying and releasing need no other flag. The exception base joins message
 * and frames into one cached string when the text is first asked for. Failures along the way turn
 * into a substitute text, since these paths run while an error is already being reported.
 */
#include <tessel/util/backtrace.hpp>

#include <cstdlib>
#include <cstring>
#include <execinfo.h>
#include <ostream>
#include <sstream>

namespace tessel::util {
namespace {

const char* const g_calculating[] = {"<error calculating backtrace>"};
const char* const g_symbolicating[] = {"<error symbolicating backtrace>"};
const char* const g_allocating[] = {"<error allocating backtrace>"};

constexpr int max_frames = 128;

} // namespace

Backtrace Backtrace::capture() noexcept
{
    void* addresses[max_frames];
    int count = ::backtrace(addresses, max_frames);
    // Fewer than two frames means that nothing is left once this function's own frame is dropped.
    if (count < 2)
        return fallback(g_calculating);
    // The first frame is this function, which tells the reader nothing.
    char** symbols = ::backtrace_symbols(addresses + 1, count - 1);
    if (!symbols)
        return fallback(g_symbolicating);
    // backtrace_symbols returns one malloc'ed block that starts with the pointer table, so the
    // same pointer is both the owner and the table.
    return Backtrace(symbols, symbols, std::size_t(count - 1));
}

// The member initialisers have already set m_memory to null, so the assignment's free does nothing
// here.
Backtrace::Backtrace(const Backtrace& other) noexcept
{
    *this = other;
}

Backtrace::Backtrace(Backtrace&& other) noexcept
{
    *this = std::move(other);
}

Backtrace& Backtrace::operator=(const Backtrace& other) noexcept
{
    if (this == &other)
        return *this;
    if (!other.m_memory) {
        // Empty or a static fallback: nothing to copy.
        std::free(m_memory);
        m_memory = nullptr;
        m_strs = other.m_strs;
        m_len = other.m_len;
        return *this;
    }
    // The pointer table comes first, then the texts, so one free releases all.
    std::size_t table_size = sizeof(char*) * other.m_len;
    std::size_t total = table_size;
    // With 8-byte pointers, the frames "ab" and "c" need 16 + 3 + 2 = 21 bytes, terminators
    // included.
    for (std::size_t i = 0; i < other.m_len; ++i)
        total += std::strlen(other.m_strs[i]) + 1;
    void* block = std::malloc(total);
    // Forgotten at once: the fallback below must not release it a second time.
    std::free(m_memory);
    m_memory = nullptr;
    if (!block) {
        m_strs = g_allocating;
        m_len = 1;
        return *this;
    }
    char** table = static_cast<char**>(block);
    char* text = static_cast<char*>(block) + table_size;
    for (std::size_t i = 0; i < other.m_len; ++i) {
        std::size_t n = std::strlen(other.m_strs[i]) + 1;
        std::memcpy(text, other.m_strs[i], n);
        table[i] = text;
        text += n;
    }
    m_memory = block;
    m_strs = table;
    m_len = other.m_len;
    return *this;
}

Backtrace& Backtrace::operator=(Backtrace&& other) noexcept
{
    if (this == &other)
        return *this;
    std::free(m_memory);
    m_memory = other.m_memory;
    m_strs = other.m_strs;
    m_len = other.m_len;
    // Ownership has passed over; a pointer kept here would be freed twice.
    other.m_memory = nullptr;
    other.m_strs = nullptr;
    other.m_len = 0;
    return *this;
}

Backtrace::~Backtrace()
{
    std::free(m_memory);
}

void Backtrace::print(std::ostream& out) const
{
    for (std::size_t i = 0; i < m_len; ++i) {
        if (i != 0)
            out << '\n';
        out << m_strs[i];
    }
}

namespace detail {

const char* ExceptionWithBacktraceBase::materialize_message() const noexcept
{
    if (m_has_materialized_message)
        return m_materialized_message.c_str();
    try {
        std::stringstream ss;
        ss << message() << "\nException backtrace:\n";
        m_backtrace.print(ss);
        // The flag is set only after the text is stored, so if building it throws, the plain
        // message is returned and the next call tries again.
        m_materialized_message = ss.str();
        m_has_materialized_message = true;
        return m_materialized_message.c_str();
    }
    catch (...) {
        return message();
    }
}

} // namespace detail

template class ExceptionWithBacktrace<std::runtime_error>;
template class ExceptionWithBacktrace<std::bad_alloc>;
template class ExceptionWithBacktrace<std::logic_error>;
template class ExceptionWithBacktrace<std::overflow_error>;
template class ExceptionWithBacktrace<std::invalid_argument>;

} // namespace tessel::util
