// A file's bytes as a whole, for tests that build or damage files by hand.
#ifndef TESSEL_TEST_SUPPORT_FILE_BYTES_HPP
#define TESSEL_TEST_SUPPORT_FILE_BYTES_HPP

#include <fstream>
#include <sstream>
#include <string>

namespace tessel::test {

// Every byte of the file; empty when it cannot be read.
inline std::string read_file_bytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Makes the file hold exactly these bytes.
inline void write_file_bytes(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
}

} // namespace tessel::test

#endif // TESSEL_TEST_SUPPORT_FILE_BYTES_HPP
