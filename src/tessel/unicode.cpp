#include <tessel/unicode.hpp>

#include <tessel/util/assert.hpp>

#include <cstring>
#include <functional>
#include <string_view>

namespace tessel {
namespace {

// One "character" as the matchers see it: a byte below 0x80 alone, or any
// other byte together with the 10xxxxxx bytes that follow it. Returns the
// position after the character that starts at i (< n).
inline size_t next_char(const char* text, size_t n, size_t i) noexcept
{
    if (static_cast<unsigned char>(text[i]) < 0x80)
        return i + 1;
    ++i;
    while (i < n && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80)
        ++i;
    return i;
}

// The LIKE walk shared by the plain and the folded match; `literal(b, p)` says
// whether text byte b matches the non-wildcard pattern byte at p.
//
// Only the most recent "*" is ever retried. Retrying an earlier one cannot
// help: the pattern between two stars has no star, so the position where it
// ends can only move forward when it starts further on ("?" that starts inside
// a multi-byte character ends where it would have ended from the lead byte),
// and the earliest end of everything before the last star leaves the most text
// for what follows. The same reasoning makes a text that runs out before the
// pattern's last non-star byte a final failure. So a match remembers only the
// last star and never allocates.
template <class Literal>
bool like_walk(const char* text, size_t text_size, const char* pattern, size_t pattern_size,
               Literal literal) noexcept
{
    constexpr size_t no_star = size_t(-1);
    size_t t = 0;
    size_t p = 0;
    size_t star_p = no_star; // pattern position just after the last "*" passed
    size_t star_t = 0;       // text position where that star's run currently ends
    for (;;) {
        if (t == text_size) {
            // A trailing run of "*" matches the empty rest of the text.
            while (p < pattern_size && pattern[p] == '*')
                ++p;
            return p == pattern_size;
        }
        if (p < pattern_size) {
            char c = pattern[p];
            if (c == '*') {
                star_p = ++p;
                star_t = t;
                continue;
            }
            if (c == '?') {
                t = next_char(text, text_size, t);
                ++p;
                continue;
            }
            if (literal(text[t], p)) {
                ++t;
                ++p;
                continue;
            }
        }
        if (star_p == no_star)
            return false;
        // The star takes one more byte, even if that ends it inside a character.
        t = ++star_t;
        p = star_p;
    }
}

// Step 2 of the case-insensitive equality: a multi-byte character must come
// whole from one copy. Single bytes were settled by the byte test already.
inline bool characters_match(const char* text, size_t n, const char* upper, const char* lower) noexcept
{
    size_t i = 0;
    while (i < n) {
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            ++i;
            continue;
        }
        size_t e = next_char(text, n, i);
        if (std::memcmp(text + i, lower + i, e - i) != 0 && std::memcmp(text + i, upper + i, e - i) != 0)
            return false;
        i = e;
    }
    return true;
}

inline bool bytes_match(const char* text, size_t n, const char* upper, const char* lower) noexcept
{
    for (size_t i = 0; i < n; ++i) {
        if (text[i] != lower[i] && text[i] != upper[i])
            return false;
    }
    return true;
}

inline bool equal_fold(const char* text, size_t n, const char* upper, const char* lower) noexcept
{
    return bytes_match(text, n, upper, lower) && characters_match(text, n, upper, lower);
}

// The rank table of the string order, as runs of code points in rank order.
struct Run {
    uint16_t first;
    uint16_t last;
};

constexpr Run g_rank_runs[] = {
    // 0 to 127: controls, spaces, punctuation, symbols
    {0x0000, 0x0000}, {0x00AD, 0x00AD}, {0x0001, 0x0008}, {0x000E, 0x001F}, {0x007F, 0x007F},
    {0x0027, 0x0027}, {0x002D, 0x002D}, {0x0020, 0x0020}, {0x00A0, 0x00A0}, {0x0009, 0x000D},
    {0x0021, 0x0026}, {0x0028, 0x002A}, {0x002C, 0x002C}, {0x002E, 0x002E}, {0x002F, 0x002F},
    {0x003A, 0x003A}, {0x003B, 0x003B}, {0x003F, 0x003F}, {0x0040, 0x0040}, {0x005B, 0x0060},
    {0x007B, 0x007E}, {0x00A1, 0x00A1}, {0x00A6, 0x00A6}, {0x00A8, 0x00A8}, {0x00AF, 0x00AF},
    {0x00B4, 0x00B4}, {0x00B8, 0x00B8}, {0x00BF, 0x00BF}, {0x01C3, 0x01C3}, {0x00A2, 0x00A5},
    {0x002B, 0x002B}, {0x003C, 0x003E}, {0x00B1, 0x00B1}, {0x00AB, 0x00AB}, {0x00BB, 0x00BB},
    {0x00D7, 0x00D7}, {0x00F7, 0x00F7}, {0x01C0, 0x01C2}, {0x00A7, 0x00A7}, {0x00A9, 0x00A9},
    {0x00AC, 0x00AC}, {0x00AE, 0x00AE}, {0x00B0, 0x00B0}, {0x00B5, 0x00B7}, {0x0080, 0x009F},
    // 128 to 146: digits and numeric forms
    {0x0030, 0x0030}, {0x00BC, 0x00BE}, {0x0031, 0x0031}, {0x00B9, 0x00B9}, {0x0032, 0x0032},
    {0x01BB, 0x01BB}, {0x00B2, 0x00B2}, {0x0033, 0x0033}, {0x00B3, 0x00B3}, {0x0034, 0x0034},
    {0x0035, 0x0035}, {0x01BD, 0x01BD}, {0x01BC, 0x01BC}, {0x0036, 0x0039},
    // 147 to 180: a
    {0x0061, 0x0061}, {0x0041, 0x0041}, {0x00AA, 0x00AA}, {0x00E1, 0x00E1}, {0x00C1, 0x00C1},
    {0x00E0, 0x00E0}, {0x00C0, 0x00C0}, {0x0227, 0x0227}, {0x0226, 0x0226}, {0x00E2, 0x00E2},
    {0x00C2, 0x00C2}, {0x01CE, 0x01CE}, {0x01CD, 0x01CD}, {0x0103, 0x0103}, {0x0102, 0x0102},
    {0x0101, 0x0101}, {0x0100, 0x0100}, {0x00E3, 0x00E3}, {0x00C3, 0x00C3}, {0x0105, 0x0105},
    {0x0104, 0x0104}, {0x023A, 0x023A}, {0x01E1, 0x01E1}, {0x01E0, 0x01E0}, {0x01FB, 0x01FB},
    {0x01FA, 0x01FA}, {0x01DF, 0x01DF}, {0x01DE, 0x01DE}, {0x0201, 0x0201}, {0x0200, 0x0200},
    {0x0203, 0x0203}, {0x0202, 0x0202}, {0x01FD, 0x01FD}, {0x01FC, 0x01FC},
    // 181 to 189: b
    {0x0062, 0x0062}, {0x0042, 0x0042}, {0x0180, 0x0180}, {0x0243, 0x0243}, {0x0181, 0x0181},
    {0x0183, 0x0183}, {0x0182, 0x0182}, {0x0185, 0x0185}, {0x0184, 0x0184},
    // 190 to 206: c
    {0x0063, 0x0063}, {0x0043, 0x0043}, {0x0107, 0x0107}, {0x0106, 0x0106}, {0x010B, 0x010B},
    {0x010A, 0x010A}, {0x0109, 0x0109}, {0x0108, 0x0108}, {0x010D, 0x010D}, {0x010C, 0x010C},
    {0x00E7, 0x00E7}, {0x00C7, 0x00C7}, {0x023C, 0x023C}, {0x023B, 0x023B}, {0x0188, 0x0188},
    {0x0187, 0x0187}, {0x0186, 0x0186},
    // 207 to 227: d
    {0x0064, 0x0064}, {0x0044, 0x0044}, {0x010F, 0x010F}, {0x010E, 0x010E}, {0x0111, 0x0111},
    {0x0110, 0x0110}, {0x018C, 0x018C}, {0x018B, 0x018B}, {0x018A, 0x018A}, {0x00F0, 0x00F0},
    {0x00D0, 0x00D0}, {0x018D, 0x018D}, {0x0238, 0x0238}, {0x01F3, 0x01F3}, {0x01F2, 0x01F2},
    {0x01F1, 0x01F1}, {0x01C6, 0x01C6}, {0x01C5, 0x01C5}, {0x01C4, 0x01C4}, {0x0189, 0x0189},
    {0x0221, 0x0221},
    // 228 to 261: e
    {0x0065, 0x0065}, {0x0045, 0x0045}, {0x00E9, 0x00E9}, {0x00C9, 0x00C9}, {0x00E8, 0x00E8},
    {0x00C8, 0x00C8}, {0x0117, 0x0117}, {0x0116, 0x0116}, {0x00EA, 0x00EA}, {0x00CA, 0x00CA},
    {0x00EB, 0x00EB}, {0x00CB, 0x00CB}, {0x011B, 0x011B}, {0x011A, 0x011A}, {0x0115, 0x0115},
    {0x0114, 0x0114}, {0x0113, 0x0113}, {0x0112, 0x0112}, {0x0119, 0x0119}, {0x0118, 0x0118},
    {0x0229, 0x0229}, {0x0228, 0x0228}, {0x0247, 0x0247}, {0x0246, 0x0246}, {0x0205, 0x0205},
    {0x0204, 0x0204}, {0x0207, 0x0207}, {0x0206, 0x0206}, {0x01DD, 0x01DD}, {0x018E, 0x0190},
    {0x021D, 0x021D}, {0x021C, 0x021C},
    // 262 to 265: f
    {0x0066, 0x0066}, {0x0046, 0x0046}, {0x0192, 0x0192}, {0x0191, 0x0191},
    // 266 to 283: g
    {0x0067, 0x0067}, {0x0047, 0x0047}, {0x01F5, 0x01F5}, {0x01F4, 0x01F4}, {0x0121, 0x0121},
    {0x0120, 0x0120}, {0x011D, 0x011D}, {0x011C, 0x011C}, {0x01E7, 0x01E7}, {0x01E6, 0x01E6},
    {0x011F, 0x011F}, {0x011E, 0x011E}, {0x0123, 0x0123}, {0x0122, 0x0122}, {0x01E5, 0x01E5},
    {0x01E4, 0x01E4}, {0x0193, 0x0193}, {0x0194, 0x0194},
    // 284 to 293: h
    {0x0068, 0x0068}, {0x0048, 0x0048}, {0x0125, 0x0125}, {0x0124, 0x0124}, {0x021F, 0x021F},
    {0x021E, 0x021E}, {0x0127, 0x0127}, {0x0126, 0x0126}, {0x0195, 0x0195}, {0x01F6, 0x01F6},
    // 294 to 323: i
    {0x0069, 0x0069}, {0x0049, 0x0049}, {0x0131, 0x0131}, {0x00ED, 0x00ED}, {0x00CD, 0x00CD},
    {0x00EC, 0x00EC}, {0x00CC, 0x00CC}, {0x0130, 0x0130}, {0x00EE, 0x00EE}, {0x00CE, 0x00CE},
    {0x00EF, 0x00EF}, {0x00CF, 0x00CF}, {0x01D0, 0x01D0}, {0x01CF, 0x01CF}, {0x012D, 0x012D},
    {0x012C, 0x012C}, {0x012B, 0x012B}, {0x012A, 0x012A}, {0x0129, 0x0129}, {0x0128, 0x0128},
    {0x012F, 0x012F}, {0x012E, 0x012E}, {0x0197, 0x0197}, {0x0209, 0x0209}, {0x0208, 0x0208},
    {0x020B, 0x020B}, {0x020A, 0x020A}, {0x0196, 0x0196}, {0x0133, 0x0133}, {0x0132, 0x0132},
    // 324 to 331: j
    {0x006A, 0x006A}, {0x004A, 0x004A}, {0x0237, 0x0237}, {0x0135, 0x0135}, {0x0134, 0x0134},
    {0x01F0, 0x01F0}, {0x0249, 0x0249}, {0x0248, 0x0248},
    // 332 to 339: k
    {0x006B, 0x006B}, {0x004B, 0x004B}, {0x01E9, 0x01E9}, {0x01E8, 0x01E8}, {0x0137, 0x0137},
    {0x0136, 0x0136}, {0x0199, 0x0199}, {0x0198, 0x0198},
    // 340 to 358: l
    {0x006C, 0x006C}, {0x004C, 0x004C}, {0x013A, 0x013A}, {0x0139, 0x0139}, {0x0140, 0x0140},
    {0x013F, 0x013F}, {0x013E, 0x013E}, {0x013D, 0x013D}, {0x013C, 0x013C}, {0x013B, 0x013B},
    {0x019A, 0x019A}, {0x023D, 0x023D}, {0x0142, 0x0142}, {0x0141, 0x0141}, {0x019B, 0x019B},
    {0x01C9, 0x01C9}, {0x01C8, 0x01C8}, {0x01C7, 0x01C7}, {0x0234, 0x0234},
    // 359 to 361: m
    {0x006D, 0x006D}, {0x004D, 0x004D}, {0x019C, 0x019C},
    // 362 to 383: n
    {0x006E, 0x006E}, {0x004E, 0x004E}, {0x0144, 0x0144}, {0x0143, 0x0143}, {0x01F9, 0x01F9},
    {0x01F8, 0x01F8}, {0x0148, 0x0148}, {0x0147, 0x0147}, {0x00F1, 0x00F1}, {0x00D1, 0x00D1},
    {0x0146, 0x0146}, {0x0145, 0x0145}, {0x019D, 0x019D}, {0x0149, 0x0149}, {0x019E, 0x019E},
    {0x0220, 0x0220}, {0x01CC, 0x01CC}, {0x01CB, 0x01CB}, {0x01CA, 0x01CA}, {0x0235, 0x0235},
    {0x014B, 0x014B}, {0x014A, 0x014A},
    // 384 to 427: o
    {0x006F, 0x006F}, {0x004F, 0x004F}, {0x00BA, 0x00BA}, {0x00F3, 0x00F3}, {0x00D3, 0x00D3},
    {0x00F2, 0x00F2}, {0x00D2, 0x00D2}, {0x022F, 0x022F}, {0x022E, 0x022E}, {0x00F4, 0x00F4},
    {0x00D4, 0x00D4}, {0x01D2, 0x01D2}, {0x01D1, 0x01D1}, {0x014F, 0x014F}, {0x014E, 0x014E},
    {0x014D, 0x014D}, {0x014C, 0x014C}, {0x00F5, 0x00F5}, {0x00D5, 0x00D5}, {0x01EB, 0x01EB},
    {0x01EA, 0x01EA}, {0x019F, 0x019F}, {0x0231, 0x0231}, {0x0230, 0x0230}, {0x022B, 0x022B},
    {0x022A, 0x022A}, {0x01FF, 0x01FF}, {0x01FE, 0x01FE}, {0x022D, 0x022D}, {0x022C, 0x022C},
    {0x01ED, 0x01ED}, {0x01EC, 0x01EC}, {0x020D, 0x020D}, {0x020C, 0x020C}, {0x020F, 0x020F},
    {0x020E, 0x020E}, {0x01A1, 0x01A1}, {0x01A0, 0x01A0}, {0x01A3, 0x01A3}, {0x01A2, 0x01A2},
    {0x0153, 0x0153}, {0x0152, 0x0152}, {0x0223, 0x0223}, {0x0222, 0x0222},
    // 428 to 431: p
    {0x0070, 0x0070}, {0x0050, 0x0050}, {0x01A5, 0x01A5}, {0x01A4, 0x01A4},
    // 432 to 437: q
    {0x0071, 0x0071}, {0x0051, 0x0051}, {0x0138, 0x0138}, {0x024B, 0x024B}, {0x024A, 0x024A},
    {0x0239, 0x0239},
    // 438 to 452: r
    {0x0072, 0x0072}, {0x0052, 0x0052}, {0x01A6, 0x01A6}, {0x0155, 0x0155}, {0x0154, 0x0154},
    {0x0159, 0x0159}, {0x0158, 0x0158}, {0x0157, 0x0157}, {0x0156, 0x0156}, {0x024D, 0x024D},
    {0x024C, 0x024C}, {0x0211, 0x0211}, {0x0210, 0x0210}, {0x0213, 0x0213}, {0x0212, 0x0212},
    // 453 to 471: s
    {0x0073, 0x0073}, {0x0053, 0x0053}, {0x015B, 0x015B}, {0x015A, 0x015A}, {0x015D, 0x015D},
    {0x015C, 0x015C}, {0x0161, 0x0161}, {0x0160, 0x0160}, {0x015F, 0x015F}, {0x015E, 0x015E},
    {0x0219, 0x0219}, {0x0218, 0x0218}, {0x023F, 0x023F}, {0x01A9, 0x01A9}, {0x01A8, 0x01A8},
    {0x01A7, 0x01A7}, {0x01AA, 0x01AA}, {0x00DF, 0x00DF}, {0x017F, 0x017F},
    // 472 to 489: t
    {0x0074, 0x0074}, {0x0054, 0x0054}, {0x0165, 0x0165}, {0x0164, 0x0164}, {0x0163, 0x0163},
    {0x0162, 0x0162}, {0x01AD, 0x01AD}, {0x01AC, 0x01AC}, {0x01AB, 0x01AB}, {0x01AE, 0x01AE},
    {0x021B, 0x021B}, {0x021A, 0x021A}, {0x023E, 0x023E}, {0x0236, 0x0236}, {0x00FE, 0x00FE},
    {0x00DE, 0x00DE}, {0x0167, 0x0167}, {0x0166, 0x0166},
    // 490 to 525: u
    {0x0075, 0x0075}, {0x0055, 0x0055}, {0x00FA, 0x00FA}, {0x00DA, 0x00DA}, {0x00F9, 0x00F9},
    {0x00D9, 0x00D9}, {0x00FB, 0x00FB}, {0x00DB, 0x00DB}, {0x01D4, 0x01D4}, {0x01D3, 0x01D3},
    {0x016D, 0x016D}, {0x016C, 0x016C}, {0x016B, 0x016B}, {0x016A, 0x016A}, {0x0169, 0x0169},
    {0x0168, 0x0168}, {0x016F, 0x016F}, {0x016E, 0x016E}, {0x0173, 0x0173}, {0x0172, 0x0172},
    {0x0244, 0x0244}, {0x01D8, 0x01D8}, {0x01D7, 0x01D7}, {0x01DC, 0x01DC}, {0x01DB, 0x01DB},
    {0x01DA, 0x01DA}, {0x01D9, 0x01D9}, {0x01D6, 0x01D6}, {0x01D5, 0x01D5}, {0x0215, 0x0215},
    {0x0214, 0x0214}, {0x0217, 0x0217}, {0x0216, 0x0216}, {0x01B0, 0x01B0}, {0x01AF, 0x01AF},
    {0x01B1, 0x01B1},
    // 526 to 529: v
    {0x0076, 0x0076}, {0x0056, 0x0056}, {0x01B2, 0x01B2}, {0x0245, 0x0245},
    // 530 to 535: w
    {0x0077, 0x0077}, {0x0057, 0x0057}, {0x0175, 0x0175}, {0x0174, 0x0174}, {0x01BF, 0x01BF},
    {0x01F7, 0x01F7},
    // 536 to 537: x
    {0x0078, 0x0078}, {0x0058, 0x0058},
    // 538 to 555: y
    {0x0079, 0x0079}, {0x0059, 0x0059}, {0x00FD, 0x00FD}, {0x00DD, 0x00DD}, {0x0177, 0x0177},
    {0x0176, 0x0176}, {0x00FF, 0x00FF}, {0x0178, 0x0178}, {0x0233, 0x0233}, {0x0232, 0x0232},
    {0x0171, 0x0171}, {0x0170, 0x0170}, {0x024F, 0x024F}, {0x024E, 0x024E}, {0x01B4, 0x01B4},
    {0x01B3, 0x01B3}, {0x00FC, 0x00FC}, {0x00DC, 0x00DC},
    // 556 to 568: z
    {0x007A, 0x007A}, {0x005A, 0x005A}, {0x017A, 0x017A}, {0x0179, 0x0179}, {0x017C, 0x017C},
    {0x017B, 0x017B}, {0x017E, 0x017E}, {0x017D, 0x017D}, {0x01B6, 0x01B6}, {0x01B5, 0x01B5},
    {0x0225, 0x0225}, {0x0224, 0x0224}, {0x0240, 0x0240},
    // 569 to 591: letters sorting after z
    {0x00E6, 0x00E6}, {0x00C6, 0x00C6}, {0x01B7, 0x01B7}, {0x01E3, 0x01E3}, {0x01E2, 0x01E2},
    {0x00E4, 0x00E4}, {0x00C4, 0x00C4}, {0x01EF, 0x01EF}, {0x01EE, 0x01EE}, {0x01B9, 0x01B9},
    {0x01B8, 0x01B8}, {0x01BA, 0x01BA}, {0x00F8, 0x00F8}, {0x00D8, 0x00D8}, {0x00F6, 0x00F6},
    {0x00D6, 0x00D6}, {0x0151, 0x0151}, {0x0150, 0x0150}, {0x00E5, 0x00E5}, {0x00C5, 0x00C5},
    {0x01BE, 0x01BE}, {0x0242, 0x0242}, {0x0241, 0x0241},
};

constexpr std::array<uint16_t, 592> make_rank_table()
{
    std::array<uint16_t, 592> rank{};
    uint16_t next = 0;
    for (const Run& run : g_rank_runs) {
        for (unsigned c = run.first; c <= run.last; ++c)
            rank[c] = next++;
    }
    return rank;
}

// The runs must name each code point below 592 exactly once, or two code
// points would share a rank and the order would stop being total.
constexpr bool rank_runs_are_permutation()
{
    bool seen[592] = {};
    unsigned count = 0;
    for (const Run& run : g_rank_runs) {
        if (run.first > run.last || run.last >= 592)
            return false;
        for (unsigned c = run.first; c <= run.last; ++c) {
            if (seen[c])
                return false;
            seen[c] = true;
            ++count;
        }
    }
    return count == 592;
}
static_assert(rank_runs_are_permutation(), "rank runs must be a permutation of 0..591");

constexpr std::array<uint16_t, 592> g_rank = make_rank_table();

// Sort key of a code point: ranks for the table's code points, the value
// itself above (every value there is at least 592, so beyond every rank).
inline uint32_t sort_key(uint32_t cp) noexcept
{
    return cp < 592 ? g_rank[cp] : cp;
}

// Decodes the code point at p (< end) and moves p past its sequence. The
// lead byte gives the sequence length; continuation bytes give their low six
// bits whatever their top bits are. A sequence cut off by the end of the text
// decodes from the bytes that remain, so every text decodes to one sequence
// of code points and the order over those sequences is strict and total.
inline uint32_t decode_code_point(const unsigned char*& p, const unsigned char* end) noexcept
{
    unsigned lead = *p;
    size_t length;
    if (lead < 0xC0 || lead >= 0xFE) {
        ++p;
        return lead;
    }
    if (lead < 0xE0)
        length = 2;
    else if (lead < 0xF0)
        length = 3;
    else if (lead < 0xF8)
        length = 4;
    else if (lead < 0xFC)
        length = 5;
    else
        length = 6;
    uint32_t value = lead & (0x3Fu >> (length - 1));
    size_t available = size_t(end - p);
    if (length > available)
        length = available;
    for (size_t k = 1; k < length; ++k)
        value = (value << 6) | (p[k] & 0x3Fu);
    p += length;
    return value;
}

} // unnamed namespace

namespace _impl {
const std::array<uint16_t, 592> utf8_sort_rank = g_rank;
} // namespace _impl

bool string_like(StringData text, StringData pattern) noexcept
{
    const char* p = pattern.data();
    return like_walk(text.data(), text.size(), p, pattern.size(), [p](char b, size_t i) {
        return b == p[i];
    });
}

bool string_like_folded(StringData text, StringData pattern_upper, StringData pattern_lower) noexcept
{
    TESSEL_ASSERT_DEBUG(pattern_lower.size() >= pattern_upper.size());
    const char* upper = pattern_upper.data();
    const char* lower = pattern_lower.data();
    return like_walk(text.data(), text.size(), upper, pattern_upper.size(), [upper, lower](char b, size_t i) {
        return b == upper[i] || b == lower[i];
    });
}

bool string_like_ins(StringData text, StringData pattern_lower, StringData pattern_upper) noexcept
{
    if (text.is_null() || pattern_upper.is_null())
        return text.is_null() && pattern_upper.is_null();
    return string_like_folded(text, pattern_upper, pattern_lower);
}

std::string case_map_to_string(StringData text, bool upper)
{
    std::string result(text.data() ? text.data() : "", text.size());
    const char from = upper ? 'a' : 'A';
    const int shift = upper ? -32 : 32;
    for (char& c : result) {
        if (c >= from && c <= from + 25)
            c = char(c + shift);
    }
    return result;
}

std::optional<std::string> case_map(StringData text, bool upper)
{
    return case_map_to_string(text, upper);
}

bool equal_case_fold(StringData text, const char* needle_upper, const char* needle_lower) noexcept
{
    return equal_fold(text.data(), text.size(), needle_upper, needle_lower);
}

size_t search_case_fold(StringData text, const char* needle_upper, const char* needle_lower,
                        size_t needle_size) noexcept
{
    const size_t n = text.size();
    if (needle_size == 0)
        return 0;
    if (n < needle_size)
        return n;
    const char* t = text.data();
    for (size_t s = 0; s <= n - needle_size; ++s) {
        if (equal_fold(t + s, needle_size, needle_upper, needle_lower))
            return s;
    }
    return n;
}

ContainsInsSkipTable make_contains_ins_skip_table(const char* needle_upper, const char* needle_lower,
                                                  size_t needle_size) noexcept
{
    ContainsInsSkipTable table{};
    // Later positions overwrite earlier ones: the entry is the smallest safe shift.
    for (size_t i = 0; i + 1 < needle_size; ++i) {
        size_t distance = needle_size - 1 - i;
        uint8_t entry = distance > 255 ? 255 : uint8_t(distance);
        table[static_cast<unsigned char>(needle_upper[i])] = entry;
        table[static_cast<unsigned char>(needle_lower[i])] = entry;
    }
    return table;
}

bool contains_ins(StringData text, const char* needle_upper, const char* needle_lower, size_t needle_size,
                  const ContainsInsSkipTable& skip_table) noexcept
{
    const size_t n = text.size();
    if (needle_size == 0)
        return n != 0;
    size_t e = needle_size - 1;
    if (e >= n)
        return false;
    const char* t = text.data();
    const char last_upper = needle_upper[needle_size - 1];
    const char last_lower = needle_lower[needle_size - 1];
    for (;;) {
        const char b = t[e];
        if ((b == last_upper || b == last_lower) &&
            equal_fold(t + e + 1 - needle_size, needle_size, needle_upper, needle_lower))
            return true;
        size_t skip = skip_table[static_cast<unsigned char>(b)];
        e += skip ? skip : needle_size;
        if (e >= n)
            return false;
    }
}

bool utf8_compare(StringData a, StringData b) noexcept
{
    auto pa = reinterpret_cast<const unsigned char*>(a.data());
    auto pb = reinterpret_cast<const unsigned char*>(b.data());
    const auto ea = pa + a.size();
    const auto eb = pb + b.size();
    while (pa != ea && pb != eb) {
        unsigned ca = *pa;
        unsigned cb = *pb;
        // ASCII on both sides is the common case and needs no decoding.
        if ((ca | cb) < 0x80) {
            if (ca != cb)
                return g_rank[ca] < g_rank[cb];
            ++pa;
            ++pb;
            continue;
        }
        uint32_t va = decode_code_point(pa, ea);
        uint32_t vb = decode_code_point(pb, eb);
        if (va != vb)
            return sort_key(va) < sort_key(vb);
    }
    return pa == ea && pb != eb;
}

uint64_t utf8_sort_prefix(StringData text) noexcept
{
    // Up to six characters in fields of 10 bits, the first highest: a field
    // holds 1 + the character's sort key, 0 where the text ended. A key that
    // does not fit saturates the field and ends the prefix, so that texts
    // which agree up to it compare equal here.
    constexpr unsigned field_bits = 10;
    constexpr uint32_t saturated = (1u << field_bits) - 1;
    auto p = reinterpret_cast<const unsigned char*>(text.data());
    const auto end = p + text.size();
    uint64_t prefix = 0;
    for (int i = 0; i < 6; ++i) {
        uint32_t field = 0;
        if (p != end) {
            uint32_t key = *p < 0x80 ? g_rank[*p++] : sort_key(decode_code_point(p, end));
            field = key + 1 < saturated ? key + 1 : saturated;
            if (field == saturated)
                p = end;
        }
        prefix = (prefix << field_bits) | field;
    }
    return prefix + 1;
}

namespace util {

uint64_t string_hash(const char* data, size_t size) noexcept
{
    return std::hash<std::string_view>{}(std::string_view(data, size));
}

} // namespace util
} // namespace tessel
