// Building, encoding and parsing changesets in tests.
#ifndef TESSEL_TEST_SYNC_CHANGESET_SUPPORT_HPP
#define TESSEL_TEST_SYNC_CHANGESET_SUPPORT_HPP

#include <tessel/impl/input_stream.hpp>
#include <tessel/sync/changeset.hpp>
#include <tessel/sync/changeset_encoder.hpp>
#include <tessel/sync/changeset_parser.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>

namespace tessel::test {

// "3F 00 06" -> the three bytes.
inline std::string from_hex(const std::string& text)
{
    std::string out;
    std::istringstream in(text);
    std::string byte;
    while (in >> byte)
        out += char(std::strtoul(byte.c_str(), nullptr, 16));
    return out;
}

inline std::string encode(const sync::Changeset& changeset)
{
    sync::ChangesetEncoder encoder;
    encoder.encode_single(changeset);
    return std::string(encoder.buffer().begin(), encoder.buffer().end());
}

inline sync::Changeset parse(const std::string& bytes)
{
    _impl::SimpleNoCopyInputStream in(bytes.data(), bytes.size());
    sync::Changeset changeset;
    sync::parse_changeset(in, changeset);
    return changeset;
}

// The reason a parse refuses the bytes with, or "" when it accepts them.
inline std::string parse_error(const std::string& bytes)
{
    try {
        parse(bytes);
    }
    catch (const sync::BadChangesetError& e) {
        return e.message();
    }
    return "";
}

} // namespace tessel::test

#endif // TESSEL_TEST_SYNC_CHANGESET_SUPPORT_HPP
