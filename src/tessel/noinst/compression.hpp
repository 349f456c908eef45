#ifndef TESSEL_NOINST_COMPRESSION_HPP
#define TESSEL_NOINST_COMPRESSION_HPP

#include <tessel/util/optional.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <system_error>
#include <type_traits>
#include <vector>

// zlib compression of message bodies and of the compressed block stream of a
// state download. Free functions without global state: any thread.
namespace tessel::_impl::compression {

enum class error {
    out_of_memory = 1,
    compress_buffer_too_small = 2,
    compress_error = 3,
    corrupt_input = 4,
    incorrect_decompressed_size = 5,
    decompress_error = 6,
    source_file_is_not_readable = 7,
    destination_path_is_not_writable = 8,
    invalid_input = 9,
    decryption_error = 10,
    missing_block_header = 11,
    invalid_block_size = 12,
};

// Named "tessel::_impl::compression::error"; lives for the whole program.
const std::error_category& error_category() noexcept;

std::error_code make_error_code(error) noexcept;

// The memory zlib works in. alloc answers null when it cannot serve a request.
class Alloc {
public:
    virtual void* alloc(std::size_t size) = 0;
    virtual void free(void* addr) noexcept = 0;
    virtual ~Alloc() = default;
};

// A bump allocator over one block that the owner keeps and reuses for every
// compression, so a steady stream of compressions allocates nothing. Pieces are
// never freed one by one: reset() makes the whole block available again. Owned
// by the protocol encoder; one thread at a time.
class CompressMemoryArena final : public Alloc {
public:
    // zlib keeps nothing wider than 8 bytes in its state.
    static constexpr std::size_t alignment = 8;

    void* alloc(std::size_t size) override;
    void free(void*) noexcept override {}

    void reset() noexcept
    {
        m_offset = 0;
    }
    // Replaces the block by a zero-filled one of `size` bytes.
    void resize(std::size_t size);

    std::size_t size() const noexcept
    {
        return m_size;
    }

private:
    struct Unmap {
        std::size_t size;
        void operator()(char* p) const noexcept;
    };
    std::size_t m_size = 0;
    std::size_t m_offset = 0; // never above m_size
    std::unique_ptr<char[], Unmap> m_buffer{nullptr, Unmap{0}};
};

// Deflates into [compressed_buf, compressed_buf + compressed_buf_size); with a
// null allocator zlib allocates for itself.
std::error_code compress_with_arena(const char* uncompressed_buf, std::size_t uncompressed_size,
                                    char* compressed_buf, std::size_t compressed_buf_size,
                                    std::size_t& compressed_size, int compression_level, Alloc* custom_allocator);

// Inflates one zlib stream that must produce exactly `decompressed_size` bytes:
// a longer or a shorter result is incorrect_decompressed_size.
std::error_code decompress(const char* compressed_buf, std::size_t compressed_size, char* decompressed_buf,
                           std::size_t decompressed_size);

// Compresses at the fastest level into `compressed_buf`, growing the arena and
// the vector as needed (both stay grown for the next call); returns the number
// of compressed bytes at the start of the vector. Throws std::system_error on
// any other failure.
std::size_t allocate_and_compress(CompressMemoryArena& arena, const char* uncompressed_buf,
                                  std::size_t uncompressed_size, std::vector<char>& compressed_buf);

// The largest inflated size of one block of a state chunk.
constexpr std::size_t max_block_size = 262144;

// Appends the inflated blocks of a state chunk (each a 4-byte big-endian
// length and a zlib stream) to the file at `path`, creating it if absent,
// through the page cipher when a key is given. `file_size` receives the size
// on disk. On failure the blocks written before the bad one stay in the file.
std::error_code decompress_file_blocks(const char* blocks, std::size_t blocks_size, const std::string& path,
                                       const util::Optional<std::array<char, 64>>& encryption_key,
                                       std::uint64_t& file_size);

// The same for blocks that must inflate to exactly `inflated_size` bytes in
// all: a block that would pass it is refused before it is written, and a
// shortfall is found at the end (both `incorrect_decompressed_size`).
std::error_code decompress_file_blocks(const char* blocks, std::size_t blocks_size, const std::string& path,
                                       const util::Optional<std::array<char, 64>>& encryption_key,
                                       std::uint64_t inflated_size, std::uint64_t& file_size);

} // namespace tessel::_impl::compression

namespace std {
template <>
struct is_error_code_enum<tessel::_impl::compression::error> : true_type {};
} // namespace std

#endif // TESSEL_NOINST_COMPRESSION_HPP
