#include <tessel/noinst/compression.hpp>

#include <tessel/util/aes_cryptor.hpp>
#include <tessel/util/assert.hpp>
#include <tessel/util/error_category.hpp>
#include <tessel/util/file.hpp>

#include <zlib.h>

#include <sys/mman.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <limits>
#include <new>

namespace tessel::_impl::compression {
namespace {

struct CompressionErrorTexts : util::UnknownErrorText {
    static constexpr const char* name = "tessel::_impl::compression::error";
    static constexpr int first = int(error::out_of_memory);
    static constexpr const char* texts[] = {
        "Out of memory",
        "Compression buffer too small",
        "Compression error",
        "Corrupt input data",
        "Decompressed data size not equal to expected size",
        "Decompression error",
        "Source file is not readable",
        "Destination path is not writable",
        "Invalid input",
        "Decryption error",
        "Missing block header",
        "Invalid block size",
    };
};

// zlib's counters are 32 bits wide: longer buffers are handed over in pieces.
constexpr std::size_t max_piece = std::numeric_limits<uInt>::max();

voidpf zlib_alloc(voidpf opaque, uInt items, uInt size)
{
    return static_cast<Alloc*>(opaque)->alloc(std::uint64_t(items) * std::uint64_t(size));
}

void zlib_free(voidpf opaque, voidpf addr)
{
    static_cast<Alloc*>(opaque)->free(addr);
}

// Hands the next piece of the remaining bytes to one of zlib's (next, avail)
// pairs once zlib has used up the previous one; true when it handed one over.
template <class Ptr>
bool hand_over(Ptr& next, uInt& avail, Ptr& rest, std::size_t& rest_size)
{
    if (avail != 0 || rest_size == 0)
        return false;
    std::size_t piece = std::min(rest_size, max_piece);
    next = rest;
    avail = uInt(piece);
    rest += piece;
    rest_size -= piece;
    return true;
}

// Ends a zlib stream whatever happens to the caller.
template <int (*End)(z_streamp)>
struct StreamEnd {
    z_stream* stream;
    bool active = true;
    int end() noexcept
    {
        active = false;
        return End(stream);
    }
    ~StreamEnd()
    {
        if (active)
            End(stream);
    }
};

} // unnamed namespace

const std::error_category& error_category() noexcept
{
    return util::TableErrorCategory<CompressionErrorTexts>::get();
}

std::error_code make_error_code(error value) noexcept
{
    return std::error_code(int(value), error_category());
}

void* CompressMemoryArena::alloc(std::size_t size)
{
    std::size_t padding = (alignment - m_offset % alignment) % alignment;
    if (padding > m_size - m_offset)
        return nullptr;
    std::size_t start = m_offset + padding;
    TESSEL_ASSERT(start % alignment == 0);
    if (size > m_size - start)
        return nullptr;
    m_offset = start + size;
    return m_buffer.get() + start;
}

void CompressMemoryArena::Unmap::operator()(char* p) const noexcept
{
    ::munmap(p, size);
}

void CompressMemoryArena::resize(std::size_t size)
{
    // Mapped pages are zeros until written: the block costs only the pages
    // zlib touches, where writing the zeros would touch every one of them.
    // That is most of the cost of a new client's first large upload: its
    // first block, too small for deflate's state, is hardly touched at all,
    // and deflate uses about half of the second. The allocator's zeroing
    // touched both whole, faulting in fresh pages as often as not.
    char* block = nullptr;
    if (size != 0) {
        void* addr = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (addr == MAP_FAILED)
            throw std::bad_alloc();
        block = static_cast<char*>(addr);
    }
    m_buffer = std::unique_ptr<char[], Unmap>(block, Unmap{size});
    m_size = size;
    m_offset = 0;
}

std::error_code compress_with_arena(const char* uncompressed_buf, std::size_t uncompressed_size,
                                    char* compressed_buf, std::size_t compressed_buf_size,
                                    std::size_t& compressed_size, int compression_level, Alloc* custom_allocator)
{
    z_stream strm{};
    if (custom_allocator) {
        strm.opaque = custom_allocator;
        strm.zalloc = &zlib_alloc;
        strm.zfree = &zlib_free;
    }
    int rc = deflateInit(&strm, compression_level);
    if (rc == Z_MEM_ERROR)
        return error::out_of_memory;
    if (rc != Z_OK)
        return error::compress_error;
    StreamEnd<deflateEnd> guard{&strm};

    auto in_rest = reinterpret_cast<Bytef*>(const_cast<char*>(uncompressed_buf));
    std::size_t in_rest_size = uncompressed_size;
    auto out_rest = reinterpret_cast<Bytef*>(compressed_buf);
    std::size_t out_rest_size = compressed_buf_size;
    Bytef none = 0;
    strm.next_in = strm.next_out = &none;
    for (;;) {
        bool new_input = hand_over(strm.next_in, strm.avail_in, in_rest, in_rest_size);
        bool new_output = hand_over(strm.next_out, strm.avail_out, out_rest, out_rest_size);
        int flush = in_rest_size == 0 ? Z_FINISH : Z_NO_FLUSH;
        rc = deflate(&strm, flush);
        if (rc == Z_OK)
            continue;
        if (rc == Z_BUF_ERROR) {
            if (new_input || new_output)
                continue;
            if (strm.avail_out == 0 && out_rest_size == 0)
                return error::compress_buffer_too_small;
            return error::compress_error;
        }
        if (rc != Z_STREAM_END)
            return error::compress_error;
        compressed_size = compressed_buf_size - out_rest_size - strm.avail_out;
        if (guard.end() != Z_OK)
            return error::compress_error;
        return {};
    }
}

std::error_code decompress(const char* compressed_buf, std::size_t compressed_size, char* decompressed_buf,
                           std::size_t decompressed_size)
{
    z_stream strm{};
    if (inflateInit(&strm) != Z_OK)
        return error::decompress_error;
    StreamEnd<inflateEnd> guard{&strm};

    auto in_rest = reinterpret_cast<Bytef*>(const_cast<char*>(compressed_buf));
    std::size_t in_rest_size = compressed_size;
    auto out_rest = reinterpret_cast<Bytef*>(decompressed_buf);
    std::size_t out_rest_size = decompressed_size;
    // zlib refuses null buffers even when they are empty.
    Bytef none = 0;
    strm.next_in = strm.next_out = &none;
    int rc;
    for (;;) {
        bool new_input = hand_over(strm.next_in, strm.avail_in, in_rest, in_rest_size);
        bool new_output = hand_over(strm.next_out, strm.avail_out, out_rest, out_rest_size);
        int flush = in_rest_size == 0 ? Z_FINISH : Z_NO_FLUSH;
        rc = inflate(&strm, flush);
        if (rc == Z_OK)
            continue;
        if (rc != Z_BUF_ERROR)
            break;
        if (new_input || new_output)
            continue;
        // No progress and nothing more to hand over: either the stream needs
        // room beyond the expected size, or the input ended inside it.
        if (strm.avail_out == 0 && out_rest_size == 0)
            return error::incorrect_decompressed_size;
        return error::corrupt_input;
    }
    if (rc != Z_STREAM_END)
        return error::corrupt_input;
    // A stream that ends early would leave the rest of the buffer unwritten,
    // which the caller would read as data.
    std::size_t produced = decompressed_size - out_rest_size - strm.avail_out;
    if (produced != decompressed_size)
        return error::incorrect_decompressed_size;
    if (guard.end() != Z_OK)
        return error::decompress_error;
    return {};
}

std::size_t allocate_and_compress(CompressMemoryArena& arena, const char* uncompressed_buf,
                                  std::size_t uncompressed_size, std::vector<char>& compressed_buf)
{
    constexpr std::size_t min_output = 256;
    constexpr std::size_t initial_arena = 262144;
    if (compressed_buf.size() < min_output)
        compressed_buf.resize(min_output);
    for (;;) {
        // A failed attempt's stream has ended; its memory is free for the next.
        arena.reset();
        std::size_t compressed_size = 0;
        std::error_code ec = compress_with_arena(uncompressed_buf, uncompressed_size, compressed_buf.data(),
                                                 compressed_buf.size(), compressed_size, 1, &arena);
        if (!ec)
            return compressed_size;
        if (ec == error::out_of_memory) {
            std::size_t size = arena.size();
            TESSEL_ASSERT(size <= std::numeric_limits<std::size_t>::max() / 2);
            arena.resize(size == 0 ? initial_arena : size * 2);
            continue;
        }
        if (ec == error::compress_buffer_too_small) {
            std::size_t size = compressed_buf.size();
            TESSEL_ASSERT(size <= compressed_buf.max_size() / 2);
            compressed_buf.resize(size * 2);
            continue;
        }
        throw std::system_error(ec);
    }
}

namespace {

// `expected`: the exact total the blocks must inflate to, if given.
std::error_code append_file_blocks(const char* blocks, std::size_t blocks_size, const std::string& path,
                                   const util::Optional<std::array<char, 64>>& encryption_key,
                                   util::Optional<std::uint64_t> expected, std::uint64_t& file_size)
{
    std::unique_ptr<util::AESCryptor> cryptor;
    if (encryption_key)
        cryptor = std::make_unique<util::AESCryptor>(encryption_key->data());
    auto buffer = std::make_unique<char[]>(max_block_size);

    util::File file(path, util::File::access_ReadWrite, util::File::create_IfMissing);
    std::uint64_t size_on_disk = file.get_size();
    std::int64_t plain_size = 0;
    if (cryptor) {
        // Pages are written whole; a target of another size was not written by
        // this function and cannot be continued.
        if (size_on_disk % util::block_size != 0)
            return error::invalid_input;
        plain_size = util::encrypted_size_to_data_size(std::int64_t(size_on_disk));
    }
    else {
        file.seek(size_on_disk);
    }

    z_stream strm{};
    int rc = inflateInit(&strm);
    if (rc == Z_MEM_ERROR)
        return error::out_of_memory;
    if (rc != Z_OK)
        return error::decompress_error;
    StreamEnd<inflateEnd> guard{&strm};

    const auto* data = reinterpret_cast<const unsigned char*>(blocks);
    std::size_t pos = 0;
    std::uint64_t total = 0;
    while (pos < blocks_size) {
        if (blocks_size - pos < 4)
            return error::missing_block_header;
        std::uint32_t block_size = std::uint32_t(data[pos]) << 24 | std::uint32_t(data[pos + 1]) << 16 |
                                   std::uint32_t(data[pos + 2]) << 8 | std::uint32_t(data[pos + 3]);
        pos += 4;
        if (block_size > blocks_size - pos)
            return error::invalid_block_size;

        inflateReset(&strm);
        strm.next_in = const_cast<Bytef*>(data + pos);
        strm.avail_in = block_size;
        strm.next_out = reinterpret_cast<Bytef*>(buffer.get());
        strm.avail_out = uInt(max_block_size);
        rc = inflate(&strm, Z_FINISH);
        if (rc != Z_STREAM_END)
            return rc == Z_MEM_ERROR ? error::out_of_memory : error::corrupt_input;
        std::size_t inflated = max_block_size - strm.avail_out;
        if (expected && inflated > *expected - total)
            return error::incorrect_decompressed_size;
        total += inflated;

        if (cryptor) {
            // The cipher takes whole pages only; a block of another length is
            // refused before any of it is written.
            if (inflated % util::block_size != 0)
                return error::invalid_block_size;
            cryptor->set_file_size(plain_size + std::int64_t(inflated));
            cryptor->write(file.get_descriptor(), plain_size, buffer.get(), inflated);
            plain_size += std::int64_t(inflated);
        }
        else {
            file.write(buffer.get(), inflated);
        }
        pos += block_size;
    }
    if (expected && total != *expected)
        return error::incorrect_decompressed_size;
    file_size = file.get_size();
    return {};
}

} // unnamed namespace

std::error_code decompress_file_blocks(const char* blocks, std::size_t blocks_size, const std::string& path,
                                       const util::Optional<std::array<char, 64>>& encryption_key,
                                       std::uint64_t& file_size)
{
    return append_file_blocks(blocks, blocks_size, path, encryption_key, util::none, file_size);
}

std::error_code decompress_file_blocks(const char* blocks, std::size_t blocks_size, const std::string& path,
                                       const util::Optional<std::array<char, 64>>& encryption_key,
                                       std::uint64_t inflated_size, std::uint64_t& file_size)
{
    return append_file_blocks(blocks, blocks_size, path, encryption_key, inflated_size, file_size);
}

} // namespace tessel::_impl::compression
