#ifndef TESSEL_UTIL_URI_HPP
#define TESSEL_UTIL_URI_HPP

#include <string>

namespace tessel::util {

// A URI split into its five parts, whose concatenation is always the text it
// was made from. A plain value; any thread.
class Uri {
public:
    Uri() = default;
    // Never fails: any text splits.
    explicit Uri(const std::string& text);

    // Scheme with its ":", or empty.
    const std::string& get_scheme() const noexcept
    {
        return m_scheme;
    }
    // Authority with its leading "//", or empty.
    const std::string& get_auth() const noexcept
    {
        return m_auth;
    }
    const std::string& get_path() const noexcept
    {
        return m_path;
    }
    // Query with its "?", or empty.
    const std::string& get_query() const noexcept
    {
        return m_query;
    }
    // Fragment with its "#", or empty.
    const std::string& get_frag() const noexcept
    {
        return m_frag;
    }

    // Splits the authority into user information, host and port (the text
    // after the last ":"); false, with the outputs untouched, when there is no
    // authority. A bracketed IPv6 literal without a port is split at its last
    // colon too.
    bool get_auth(std::string& userinfo, std::string& host, std::string& port) const;

    // Empties parts that hold only their delimiter, and gives a URI with a
    // scheme or an authority the path "/" when it has none.
    void canonicalize();

    std::string recompose() const
    {
        return m_scheme + m_auth + m_path + m_query + m_frag;
    }

private:
    std::string m_scheme, m_auth, m_path, m_query, m_frag;
};

// Percent-encodes text for a URL path: ASCII letters, digits and "-._~" stay,
// every other byte becomes "%" and two upper-case hexadecimal digits.
std::string uri_percent_encode(const std::string& text);

} // namespace tessel::util

#endif // TESSEL_UTIL_URI_HPP
