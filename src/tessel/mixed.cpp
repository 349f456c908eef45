/*
 * Compares and prints mixed values by switching on the type code, which alone tells which member
 * of the union may be read.
 */
#include <tessel/mixed.hpp>

#include <ostream>
#include <type_traits>

namespace tessel {

namespace {

// The value's bit pattern as an unsigned integer of the same width, 32 bits for a float and 64 for
// a double. 0.0f gives 0x00000000 and -0.0f gives 0x80000000, so the two differ here although ==
// on floats calls them equal.
template <class T>
auto bits_of(T v) noexcept
{
    std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t> bits;
    std::memcpy(&bits, &v, sizeof bits);
    return bits;
}

} // namespace

bool operator==(const Mixed& a, const Mixed& b) noexcept
{
    if (a.m_type != b.m_type)
        return false;
    switch (a.m_type) {
        // Both types keep their value in m_int; the type check above already keeps an integer 5
        // apart from a date of 5.
        case type_Int:
        case type_OldDateTime:
            return a.m_int == b.m_int;
        case type_Bool:
            return a.m_bool == b.m_bool;
        case type_Float:
            return bits_of(a.m_float) == bits_of(b.m_float);
        case type_Double:
            return bits_of(a.m_double) == bits_of(b.m_double);
        case type_String:
            return a.get_string() == b.get_string();
        case type_Binary:
            return a.get_binary() == b.get_binary();
        case type_Timestamp:
            return a.get_timestamp() == b.get_timestamp();
        // The value holds only the mark, so two subtables compare equal whatever their contents.
        case type_Table:
            return true;
        // A type code not listed above is unequal even to itself.
        default:
            return false;
    }
}

std::ostream& operator<<(std::ostream& out, const Mixed& m)
{
    switch (m.m_type) {
        case type_Int:
            return out << "Mixed(int " << m.m_int << ")";
        case type_Bool:
            return out << "Mixed(bool " << m.m_bool << ")";
        case type_Float:
            return out << "Mixed(float " << m.m_float << ")";
        case type_Double:
            return out << "Mixed(double " << m.m_double << ")";
        case type_String:
            return out << "Mixed(string " << m.get_string() << ")";
        case type_Binary:
            return out << "Mixed(" << m.get_binary() << ")";
        case type_OldDateTime:
            return out << "Mixed(" << m.get_olddatetime() << ")";
        case type_Timestamp:
            return out << "Mixed(" << m.get_timestamp() << ")";
        case type_Table:
            return out << "Mixed(subtable)";
        default:
            return out << "Mixed(type " << int(m.m_type) << ")";
    }
}

} // namespace tessel
