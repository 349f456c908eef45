/*
 * Prints each byte by dividing by 16, which yields the lowest digit first, then pads with zeros
 * and appends the digits in reverse: 10 at width 2 becomes "0A".
 */
#include <tessel/util/hex_dump.hpp>

namespace tessel::util {

std::string hex_dump(const void* data, size_t size, const char* separator, int min_digits)
{
    static const char digits[] = "0123456789ABCDEF";
    const size_t width = min_digits < 0 ? 2 : size_t(min_digits);
    const auto* bytes = static_cast<const unsigned char*>(data);
    std::string out;
    for (size_t i = 0; i < size; ++i) {
        if (i > 0)
            out += separator;
        char hex[2];
        size_t n = 0;
        unsigned v = bytes[i];
        // The body runs at least once, so a zero byte still gets a digit.
        do {
            hex[n++] = digits[v % 16];
            v /= 16;
        } while (v != 0);
        if (width > n)
            out.append(width - n, '0');
        while (n > 0)
            out += hex[--n];
    }
    return out;
}

} // namespace tessel::util
