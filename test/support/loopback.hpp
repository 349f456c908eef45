// Loopback peers for tests of the event loop's sockets: a listening socket on
// 127.0.0.1 or ::1 with a port the system picks, accepted connections as plain
// blocking descriptors, and endpoints to reach them.

#ifndef TESSEL_TEST_SUPPORT_LOOPBACK_HPP
#define TESSEL_TEST_SUPPORT_LOOPBACK_HPP

#include <tessel/util/network.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>
#include <string>

namespace tessel::test {

inline util::network::Address loopback_address(bool ip_v6 = false)
{
    if (ip_v6)
        return util::network::Address(in6addr_loopback);
    in_addr addr;
    addr.s_addr = htonl(INADDR_LOOPBACK);
    return util::network::Address(addr);
}

// A blocking descriptor that closes itself.
class Fd {
public:
    explicit Fd(int fd = -1) noexcept
        : m_fd(fd)
    {
    }
    Fd(Fd&& other) noexcept
        : m_fd(other.release())
    {
    }
    Fd& operator=(Fd&& other) noexcept
    {
        reset(other.release());
        return *this;
    }
    ~Fd()
    {
        reset();
    }
    int get() const noexcept
    {
        return m_fd;
    }
    int release() noexcept
    {
        int fd = m_fd;
        m_fd = -1;
        return fd;
    }
    void reset(int fd = -1) noexcept
    {
        if (m_fd != -1)
            ::close(m_fd);
        m_fd = fd;
    }

    // Sends all bytes; false on failure.
    bool send_all(const std::string& data) const noexcept
    {
        std::size_t done = 0;
        while (done < data.size()) {
            ssize_t n = ::send(m_fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            done += std::size_t(n);
        }
        return true;
    }

    // Receives exactly `size` bytes, or fewer when the peer closes or the
    // receive timeout passes.
    std::string recv_exact(std::size_t size) const
    {
        std::string data(size, '\0');
        std::size_t done = 0;
        while (done < size) {
            ssize_t n = ::recv(m_fd, &data[done], size - done, 0);
            if (n <= 0)
                break;
            done += std::size_t(n);
        }
        data.resize(done);
        return data;
    }

    // Bounds every blocking call, so a broken test fails instead of hanging.
    void set_timeout(int milliseconds) const noexcept
    {
        timeval tv;
        tv.tv_sec = milliseconds / 1000;
        tv.tv_usec = (milliseconds % 1000) * 1000;
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(m_fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    }

private:
    int m_fd;
};

// A socket bound to the loopback address with port 0; listening unless asked
// not to (a bound socket that does not listen refuses connections).
class LoopbackListener {
public:
    explicit LoopbackListener(bool ip_v6 = false, bool listen = true)
    {
        m_fd.reset(::socket(ip_v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (m_fd.get() == -1)
            throw std::runtime_error("socket() failed");
        util::network::Endpoint endpoint(loopback_address(ip_v6), 0);
        if (::bind(m_fd.get(), endpoint.data(), endpoint.size()) == -1)
            throw std::runtime_error("bind() failed");
        if (listen && ::listen(m_fd.get(), 16) == -1)
            throw std::runtime_error("listen() failed");
        sockaddr_storage addr;
        socklen_t size = sizeof addr;
        ::getsockname(m_fd.get(), reinterpret_cast<sockaddr*>(&addr), &size);
        std::uint16_t port = ip_v6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port)
                                   : ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
        m_endpoint = util::network::Endpoint(loopback_address(ip_v6), port);
    }

    const util::network::Endpoint& endpoint() const noexcept
    {
        return m_endpoint;
    }

    // Blocks for the next connection, at most `timeout_ms`.
    Fd accept(int timeout_ms = 5000) const
    {
        timeval tv;
        tv.tv_sec = timeout_ms / 1000;
        tv.tv_usec = (timeout_ms % 1000) * 1000;
        ::setsockopt(m_fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        Fd fd(::accept4(m_fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (fd.get() != -1)
            fd.set_timeout(timeout_ms);
        return fd;
    }

private:
    Fd m_fd;
    util::network::Endpoint m_endpoint;
};

// Connects `socket` to `listener` through the loop and accepts the peer.
// Leaves the socket in non-blocking mode, registered with the loop.
inline Fd connect_loopback(util::network::Service& service, util::network::Socket& socket,
                           const LoopbackListener& listener)
{
    std::error_code result = util::error::operation_aborted;
    socket.async_connect(listener.endpoint(), [&](std::error_code ec) {
        result = ec;
    });
    service.run();
    if (result)
        throw std::system_error(result);
    return listener.accept();
}

} // namespace tessel::test

#endif // TESSEL_TEST_SUPPORT_LOOPBACK_HPP
