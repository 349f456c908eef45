/*
 * Splits a URI text into scheme, authority, path, query and fragment, cutting from left to right,
 * and percent-encodes text. Each part but the path keeps its delimiter, so an empty string means
 * that the part is absent and joining the parts gives the text back. get_auth() and canonicalize()
 * count on those kept delimiters.
 */
#include <tessel/util/uri.hpp>

#include <tessel/util/assert.hpp>

namespace tessel::util {

Uri::Uri(const std::string& text)
{
    std::size_t begin = 0;
    std::size_t end = text.size();

    // Only a colon ahead of any /, ? or # ends a scheme: a:b has the scheme "a:", while a/b:c has
    // none.
    std::size_t i = text.find_first_of(":/?#", begin);
    if (i != std::string::npos && text[i] == ':') {
        m_scheme = text.substr(begin, i + 1 - begin);
        begin = i + 1;
    }

    if (text.compare(begin, 2, "//") == 0) {
        i = text.find_first_of("/?#", begin + 2);
        if (i == std::string::npos)
            i = end;
        m_auth = text.substr(begin, i - begin);
        begin = i;
    }

    i = text.find_first_of("?#", begin);
    if (i == std::string::npos)
        i = end;
    m_path = text.substr(begin, i - begin);
    begin = i;

    if (begin < end && text[begin] == '?') {
        i = text.find('#', begin);
        if (i == std::string::npos)
            i = end;
        m_query = text.substr(begin, i - begin);
        begin = i;
    }

    // begin may equal the text's size here, for which substr gives an empty string.
    m_frag = text.substr(begin);
}

bool Uri::get_auth(std::string& userinfo, std::string& host, std::string& port) const
{
    if (m_auth.empty())
        return false;
    TESSEL_ASSERT(m_auth.size() >= 2);
    std::size_t host_begin = 2;
    std::string new_userinfo;
    std::size_t at = m_auth.find('@', 2);
    if (at != std::string::npos) {
        new_userinfo = m_auth.substr(2, at - 2);
        host_begin = at + 1;
    }
    // For //u@h:80 this is h:80, which splits into host h and port 80.
    std::string host_part = m_auth.substr(host_begin);
    std::size_t colon = host_part.rfind(':');
    std::string new_host, new_port;
    if (colon != std::string::npos) {
        new_host = host_part.substr(0, colon);
        new_port = host_part.substr(colon + 1);
    }
    else {
        new_host = std::move(host_part);
    }
    // Assigned last, so that an exception while cutting the strings leaves the outputs as they
    // were.
    userinfo = std::move(new_userinfo);
    host = std::move(new_host);
    port = std::move(new_port);
    return true;
}

void Uri::canonicalize()
{
    if (m_scheme.size() == 1)
        m_scheme.clear();
    if (m_auth.size() == 2)
        m_auth.clear();
    // Runs after a bare ":" or "//" has been cleared, so those alone do not earn a path.
    if (m_path.empty() && (!m_scheme.empty() || !m_auth.empty()))
        m_path = "/";
    if (m_query.size() == 1)
        m_query.clear();
    if (m_frag.size() == 1)
        m_frag.clear();
}

std::string uri_percent_encode(const std::string& text)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // Unsigned, so that the shift below gives an index from 0 to 15: byte 0xE9 becomes %E9.
        unsigned char u = static_cast<unsigned char>(c);
        bool plain = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '-' ||
                     u == '.' || u == '_' || u == '~';
        if (plain) {
            out += c;
        }
        else {
            out += '%';
            out += hex[u >> 4];
            out += hex[u & 0xF];
        }
    }
    return out;
}

} // namespace tessel::util
