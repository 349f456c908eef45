#ifndef TESSEL_UTIL_NETWORK_HPP
#define TESSEL_UTIL_NETWORK_HPP

#include <netinet/in.h>

#include <cstdint>
#include <iosfwd>

namespace tessel::util::network {

// An IPv4 or IPv6 address, the part of an endpoint that names a host. A plain
// value; any thread.
class Address {
public:
    // The IPv4 any-address.
    Address() noexcept;
    explicit Address(const in_addr& addr) noexcept;
    Address(const in6_addr& addr, std::uint32_t scope_id = 0) noexcept;

    bool is_ip_v4() const noexcept
    {
        return !m_is_ip_v6;
    }
    bool is_ip_v6() const noexcept
    {
        return m_is_ip_v6;
    }
    const in_addr& ip_v4() const noexcept
    {
        return m_union.m_ip_v4;
    }
    const in6_addr& ip_v6() const noexcept
    {
        return m_union.m_ip_v6;
    }
    std::uint32_t scope_id() const noexcept
    {
        return m_scope_id;
    }

    friend bool operator==(const Address& a, const Address& b) noexcept;
    friend bool operator!=(const Address& a, const Address& b) noexcept
    {
        return !(a == b);
    }

private:
    union Union {
        in_addr m_ip_v4;
        in6_addr m_ip_v6;
    } m_union;
    std::uint32_t m_scope_id = 0;
    bool m_is_ip_v6 = false;
};

// The system's text form: dotted decimal for IPv4, the standard notation for
// IPv6. A failed conversion throws std::system_error.
std::ostream& operator<<(std::ostream& out, const Address& address);

} // namespace tessel::util::network

#endif // TESSEL_UTIL_NETWORK_HPP
