#ifndef TESSEL_NOINST_CLIENT_MESSAGE_READER_HPP
#define TESSEL_NOINST_CLIENT_MESSAGE_READER_HPP

#include <tessel/sync/client.hpp>
#include <tessel/sync/protocol.hpp>
#include <tessel/sync/transform.hpp>
#include <tessel/util/logger.hpp>

#include <cstdint>
#include <limits>
#include <memory>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <vector>

namespace tessel::_impl {

// A DOWNLOAD as read: its head's fields and its changesets, whose bytes lie
// in the message or, for a compressed body, in `inflated`.
struct DownloadMessage {
    sync::session_ident_type session_ident = 0;
    sync::SyncProgress progress;
    std::int64_t downloadable_bytes = 0;
    std::vector<sync::Transformer::RemoteChangeset> changesets;
    std::unique_ptr<char[]> inflated;
};

// A TRANSACT as read; its object identifier substitutions are checked and
// counted, never kept, as the client refuses every TRANSACT.
struct TransactMessage {
    sync::session_ident_type session_ident = 0;
    int status = 0;
    sync::version_type server_version = 0;
    sync::salt_type server_version_salt = 0;
    std::uint64_t origin_timestamp = 0;
    sync::file_ident_type origin_file_ident = 0;
    std::size_t num_substitutions = 0;
};

// Reads one message from the server, or one PONG payload: the head's decimal
// fields and the bodies that need more than a length. A field is exactly one
// separator and then digits; a minus sign is allowed only in signed fields
// and a plus sign nowhere, so no value wraps and no two spellings of a number
// are accepted besides leading zeros. Any failure sticks. The readers of
// whole messages never throw on bad bytes: they log what the connection logs
// and give the client error it closes with. Not tied to a connection; one
// message per parser.
class HeadParser {
public:
    HeadParser(const char* begin, const char* end) noexcept
        : m_begin(begin)
        , m_curr(begin)
        , m_end(end)
    {
    }

    bool good() const noexcept
    {
        return m_good;
    }
    const char* position() const noexcept
    {
        return m_curr;
    }

    // Everything up to the first white space or the end.
    std::string_view read_keyword() noexcept
    {
        const char* begin = m_curr;
        while (m_curr != m_end && !is_space(*m_curr))
            ++m_curr;
        return std::string_view(begin, std::size_t(m_curr - begin));
    }

    void expect(char ch) noexcept
    {
        if (m_good && m_curr != m_end && *m_curr == ch) {
            ++m_curr;
            return;
        }
        m_good = false;
    }

    template <class T>
    T field() noexcept
    {
        expect(' ');
        return number<T>();
    }
    bool bool_field() noexcept
    {
        expect(' ');
        if (m_good && m_curr != m_end && (*m_curr == '0' || *m_curr == '1'))
            return *m_curr++ == '1';
        m_good = false;
        return false;
    }

    template <class T>
    T number() noexcept
    {
        if (!m_good)
            return 0;
        bool negative = false;
        if constexpr (std::is_signed_v<T>) {
            if (m_curr != m_end && *m_curr == '-') {
                negative = true;
                ++m_curr;
            }
        }
        using U = std::make_unsigned_t<T>;
        const U limit = negative ? U(U(std::numeric_limits<T>::max()) + 1) : U(std::numeric_limits<T>::max());
        U value = 0;
        const char* begin = m_curr;
        while (m_curr != m_end && *m_curr >= '0' && *m_curr <= '9') {
            U digit = U(*m_curr - '0');
            if (value > (limit - digit) / 10) {
                m_good = false;
                return 0;
            }
            value = U(value * 10 + digit);
            ++m_curr;
        }
        if (m_curr == begin) {
            m_good = false;
            return 0;
        }
        if (negative)
            return T(U(0) - value);
        return T(value);
    }

    // Ends the head at a newline; the body must take exactly the rest. False,
    // after logging, for anything else.
    bool end_of_head(std::uint64_t body_size, util::Logger&);

    // The rest of a DOWNLOAD after its keyword, the body inflated (to at most
    // `max_body_size` bytes) and cut into changesets.
    std::error_code read_download(DownloadMessage&, std::uint64_t max_body_size, util::Logger&);
    // The rest of a TRANSACT after its keyword.
    std::error_code read_transact(TransactMessage&, util::Logger&);
    // A whole PONG payload: the timestamp of its ping, in decimal, and a
    // newline.
    std::error_code read_pong(std::int64_t& timestamp, util::Logger&);

private:
    const char* m_begin;
    const char* m_curr;
    const char* m_end;
    bool m_good = true;

    static bool is_space(char ch) noexcept
    {
        return ch == ' ' || ch == '\n' || ch == '\t' || ch == '\r' || ch == '\v' || ch == '\f';
    }
    std::error_code bad_syntax(util::Logger&) const;
};

} // namespace tessel::_impl

#endif // TESSEL_NOINST_CLIENT_MESSAGE_READER_HPP
