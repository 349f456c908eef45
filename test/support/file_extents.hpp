// What the file system tells of a file's extents: enough to see whether
// reserved space was ever written.
#ifndef TESSEL_TEST_SUPPORT_FILE_EXTENTS_HPP
#define TESSEL_TEST_SUPPORT_FILE_EXTENTS_HPP

#include <cstdint>
#include <optional>
#include <vector>

#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>

namespace tessel::test {

struct Extent {
    std::uint32_t flags;
    std::uint64_t length;
};

// The extents of the file's first `size` bytes, after its dirty pages went
// out; nothing where the file system does not tell.
inline std::optional<std::vector<Extent>> extents_of(int fd, std::uint64_t size)
{
    constexpr unsigned max_extents = 256;
    std::vector<char> buffer(sizeof(fiemap) + max_extents * sizeof(fiemap_extent));
    auto* map = reinterpret_cast<fiemap*>(buffer.data());
    map->fm_start = 0;
    map->fm_length = size;
    map->fm_flags = FIEMAP_FLAG_SYNC;
    map->fm_extent_count = max_extents;
    if (::ioctl(fd, FS_IOC_FIEMAP, map) != 0)
        return std::nullopt;
    std::vector<Extent> extents;
    for (unsigned i = 0; i < map->fm_mapped_extents; ++i)
        extents.push_back({map->fm_extents[i].fe_flags, map->fm_extents[i].fe_length});
    return extents;
}

// The bytes of them that are reserved but were never written.
inline std::uint64_t unwritten_bytes(const std::vector<Extent>& extents)
{
    std::uint64_t n = 0;
    for (const Extent& e : extents) {
        if (e.flags & FIEMAP_EXTENT_UNWRITTEN)
            n += e.length;
    }
    return n;
}

} // namespace tessel::test

#endif // TESSEL_TEST_SUPPORT_FILE_EXTENTS_HPP
