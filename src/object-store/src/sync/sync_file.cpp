#include <sync/sync_file.hpp>

#include <tessel/util/file.hpp>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <unistd.h>

namespace tessel::util {

std::string reserve_unique_file_name(const std::string& directory, const std::string& name_template)
{
    std::string path = File::resolve(name_template, directory);
    std::vector<char> buffer(path.begin(), path.end());
    buffer.push_back('\0');
    const int fd = ::mkstemp(buffer.data());
    if (fd < 0)
        throw File::AccessError(std::string("mkstemp() failed: ") + std::strerror(errno), path);
    ::close(fd);
    path = buffer.data();
    File::try_remove(path);
    return path;
}

} // namespace tessel::util
