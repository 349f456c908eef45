// The value rules of query conditions written naively, for randomized and
// table-driven comparisons with the engine: byte-string conditions with and
// without ASCII case folding, and the glob of LIKE.
#ifndef TESSEL_TEST_SUPPORT_VALUE_RULES_HPP
#define TESSEL_TEST_SUPPORT_VALUE_RULES_HPP

#include <optional>
#include <string>

namespace tessel::test {

using Text = std::optional<std::string>;

enum class Op { equal, not_equal, begins_with, ends_with, contains, like };

inline std::string fold(const std::string& s)
{
    std::string out = s;
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z')
            c = char(c + 32);
    }
    return out;
}

// Whole-text glob: '*' any run, '?' one character (a lead byte with its
// continuation bytes).
inline bool glob(const std::string& text, size_t t, const std::string& pattern, size_t p)
{
    if (p == pattern.size())
        return t == text.size();
    if (pattern[p] == '*')
        return glob(text, t, pattern, p + 1) || (t < text.size() && glob(text, t + 1, pattern, p));
    if (t == text.size())
        return false;
    if (pattern[p] == '?') {
        size_t next = t + 1;
        if (static_cast<unsigned char>(text[t]) >= 0x80) {
            while (next < text.size() && (static_cast<unsigned char>(text[next]) & 0xC0) == 0x80)
                ++next;
        }
        return glob(text, next, pattern, p + 1);
    }
    return text[t] == pattern[p] && glob(text, t + 1, pattern, p + 1);
}

// The rules of the six conditions, needle first.
inline bool model(Op op, bool ins, const Text& needle, const Text& value)
{
    auto prep = [&](const std::string& s) { return ins ? fold(s) : s; };
    switch (op) {
        case Op::equal:
        case Op::not_equal: {
            bool equal = (!needle || !value) ? (!needle && !value) : prep(*needle) == prep(*value);
            return op == Op::equal ? equal : !equal;
        }
        case Op::begins_with:
        case Op::ends_with:
        case Op::contains: {
            if (!needle)
                return true;
            if (!value)
                return false;
            std::string n = prep(*needle);
            std::string v = prep(*value);
            if (n.size() > v.size())
                return false;
            if (op == Op::begins_with)
                return v.compare(0, n.size(), n) == 0;
            if (op == Op::ends_with)
                return v.compare(v.size() - n.size(), n.size(), n) == 0;
            return v.find(n) != std::string::npos;
        }
        case Op::like:
            if (!needle || !value)
                return !needle && !value;
            return glob(prep(*value), 0, prep(*needle), 0);
    }
    return false;
}

} // namespace tessel::test

#endif // TESSEL_TEST_SUPPORT_VALUE_RULES_HPP
