#include <tessel/parser/parser.hpp>

#include <tessel/parser/parse_state.hpp>
#include <tessel/parser/query_grammar.hpp>
#include <tessel/parser/syntax_error.hpp>

#include <cstdint>
#include <utility>

#include <sys/mman.h>

namespace tessel::parser {

namespace {

// The one place where the grammar library's error becomes the language's own
// text, for both entry points.
template <typename Run>
void with_syntax_errors(Run&& run)
{
    try {
        run();
    }
    catch (const tao::pegtl::parse_error& e) {
        throw SyntaxError(e);
    }
}

bool is_word_byte(char c) noexcept
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           (static_cast<unsigned char>(c) & 0x80) != 0;
}

// At least the number of connectives in the text: the words AND and OR in
// any case, && and ||, counted wherever they stand, in literals too.
size_t count_connectives(StringData text) noexcept
{
    const char* p = text.data();
    const size_t n = text.size();
    size_t count = 0;
    size_t word_begin = 0;
    for (size_t i = 0; i <= n; ++i) {
        if (i < n && is_word_byte(p[i]))
            continue;
        size_t length = i - word_begin;
        auto lower = [&](size_t k) { return char(p[word_begin + k] | 0x20); };
        if ((length == 3 && lower(0) == 'a' && lower(1) == 'n' && lower(2) == 'd') ||
            (length == 2 && lower(0) == 'o' && lower(1) == 'r'))
            ++count;
        if (i + 1 < n && (p[i] == '&' || p[i] == '|') && p[i + 1] == p[i]) {
            ++count;
            ++i;
        }
        word_begin = i + 1;
    }
    return count;
}

// Asks the system for the pages of a buffer of a few pages or more in one
// call before the parse writes it: the buffer is fresh from the system, and
// a fault for each of its pages costs more than the parse that fills them
// (on a virtual machine, tens of microseconds each under load). A system
// without the call leaves the pages to be faulted in one by one.
void prefault(const void* begin, size_t size) noexcept
{
#ifdef MADV_POPULATE_WRITE
    // The smallest page there is, not the system's: asking the system costs
    // a first parse more than the call saves. On larger pages a range that
    // starts mid-page is refused and the pages fault in as before.
    constexpr uintptr_t page = 4096;
    constexpr uintptr_t min_pages = 4;
    uintptr_t first = (uintptr_t(begin) + page - 1) & ~(page - 1);
    uintptr_t end = (uintptr_t(begin) + size) & ~(page - 1);
    if (end >= first + min_pages * page)
        ::madvise(reinterpret_cast<void*>(first), end - first, MADV_POPULATE_WRITE);
#else
    static_cast<void>(begin);
    static_cast<void>(size);
#endif
}

} // namespace

ParsedQuery parse_query(StringData query)
{
    Predicate top(Predicate::Kind::And);
    // A long chain of conditions, as apps build from lists of ids, would
    // otherwise move every node it has on each growth of the top group, and
    // its large buffers go back to the system and come again fresh: one
    // buffer of the chain's size instead. Nodes are large; the count errs
    // only upwards, by connectives inside groups and literals.
    top.children.reserve(count_connectives(query) + 1);
    prefault(top.children.data(), top.children.capacity() * sizeof(Predicate));
    ParseState state(top);
    with_syntax_errors([&] {
        run_query_grammar(query, state);
    });
    // Only the implicit top-level group is unwrapped, never a written one.
    if (top.kind == Predicate::Kind::And && top.children.size() == 1) {
        Predicate only = std::move(top.children.front());
        return ParsedQuery{std::move(only), std::move(state.ordering)};
    }
    return ParsedQuery{std::move(top), std::move(state.ordering)};
}

ParsedQuery parse_query(const std::string& query)
{
    return parse_query(StringData(query));
}

OrderingClauses parse_include_keypaths(StringData key_path)
{
    Predicate top(Predicate::Kind::And);
    ParseState state(top);
    with_syntax_errors([&] {
        run_include_grammar(key_path, state);
    });
    state.clause.type = OrderingClause::Type::Include;
    state.ordering.push_back(std::move(state.clause));
    return std::move(state.ordering);
}

} // namespace tessel::parser
