#include <tessel/util/network.hpp>

#include <tessel/util/basic_system_errors.hpp>

#include <arpa/inet.h>

#include <cerrno>
#include <cstring>
#include <ostream>
#include <system_error>

namespace tessel::util::network {

Address::Address() noexcept
{
    std::memset(&m_union, 0, sizeof m_union);
}

Address::Address(const in_addr& addr) noexcept
    : Address()
{
    m_union.m_ip_v4 = addr;
}

Address::Address(const in6_addr& addr, std::uint32_t scope_id) noexcept
    : Address()
{
    m_union.m_ip_v6 = addr;
    m_scope_id = scope_id;
    m_is_ip_v6 = true;
}

bool operator==(const Address& a, const Address& b) noexcept
{
    if (a.m_is_ip_v6 != b.m_is_ip_v6)
        return false;
    if (a.m_is_ip_v6)
        return std::memcmp(&a.m_union.m_ip_v6, &b.m_union.m_ip_v6, sizeof(in6_addr)) == 0 &&
               a.m_scope_id == b.m_scope_id;
    return a.m_union.m_ip_v4.s_addr == b.m_union.m_ip_v4.s_addr;
}

std::ostream& operator<<(std::ostream& out, const Address& address)
{
    char buffer[INET6_ADDRSTRLEN];
    const char* text = address.is_ip_v6() ? inet_ntop(AF_INET6, &address.ip_v6(), buffer, sizeof buffer)
                                          : inet_ntop(AF_INET, &address.ip_v4(), buffer, sizeof buffer);
    if (!text)
        throw std::system_error(error::make_error_code(errno));
    return out << text;
}

} // namespace tessel::util::network
