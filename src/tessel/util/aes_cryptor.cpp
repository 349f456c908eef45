#include <tessel/util/aes_cryptor.hpp>

#include <tessel/util/assert.hpp>
#include <tessel/util/file.hpp>
#include <tessel/util/misc_errors.hpp>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <new>
#include <system_error>
#include <type_traits>

#include <sys/random.h>
#include <unistd.h>

namespace tessel::util {

namespace {

constexpr std::size_t hmac_size = 28;

template <class To, class From>
bool int_cast_has_overflow(From v) noexcept
{
    static_assert(std::is_signed_v<From> && std::is_unsigned_v<To>);
    return v < 0 || std::make_unsigned_t<From>(v) > std::numeric_limits<To>::max();
}

// Positioned transfers leave the descriptor's own offset alone, so a
// descriptor shared with other users of the file keeps its position.
std::size_t read_at(FileDesc fd, std::int64_t offset, void* dst, std::size_t size)
{
    char* p = static_cast<char*>(dst);
    std::size_t done = 0;
    while (done < size) {
        ssize_t r = ::pread(fd, p + done, size - done, off_t(offset + std::int64_t(done)));
        if (r == 0)
            break;
        if (r < 0) {
            if (errno == EINTR)
                continue;
            throw_file_error(errno, "read()", fd);
        }
        TESSEL_ASSERT(std::size_t(r) <= size - done);
        done += std::size_t(r);
    }
    return done;
}

void write_at(FileDesc fd, std::int64_t offset, const void* src, std::size_t size)
{
    const char* p = static_cast<const char*>(src);
    std::size_t done = 0;
    while (done < size) {
        ssize_t r = ::pwrite(fd, p + done, size - done, off_t(offset + std::int64_t(done)));
        if (r < 0) {
            int err = errno;
            if (err == EINTR)
                continue;
            throw_file_error(err, "write()", fd);
        }
        TESSEL_ASSERT(r != 0);
        TESSEL_ASSERT(std::size_t(r) <= size - done);
        done += std::size_t(r);
    }
}

std::uint32_t next_counter(std::uint32_t counter) noexcept
{
    return counter == 0xFFFFFFFF ? 1 : counter + 1; // 0 is reserved for "never written"
}

// No tag covers the counters, and a changed counter decrypts the block with
// its first plain bytes changed by the same bits. What guards them is the
// relation every write leaves between the two an entry holds: the current
// counter follows the previous one, by two only when the next tag began like
// the previous one (once in four billion writes). A read that fell back to
// the previous contents leaves both pairs equal, in the cache only.
bool counters_agree(const IVEntry& iv) noexcept
{
    if (iv.iv1 == next_counter(iv.iv2) || iv.iv1 == next_counter(next_counter(iv.iv2)))
        return true;
    return iv.iv1 == iv.iv2 && std::memcmp(iv.hmac1, iv.hmac2, hmac_size) == 0;
}

bool is_all_zero(const char* p, std::size_t n) noexcept
{
    for (std::size_t i = 0; i < n; ++i) {
        if (p[i] != 0)
            return false;
    }
    return true;
}

} // namespace

std::int64_t encrypted_size_to_data_size(std::int64_t pos) noexcept
{
    TESSEL_ASSERT(pos >= 0);
    if (pos == 0)
        return 0;
    const std::int64_t bs = std::int64_t(block_size);
    const std::int64_t per_group = std::int64_t(blocks_per_metadata_block);
    return pos - bs * ((pos / bs + per_group) / (per_group + 1));
}

std::int64_t data_size_to_encrypted_size(std::int64_t data_size) noexcept
{
    TESSEL_ASSERT(data_size >= 0);
    std::int64_t ps = std::int64_t(util::page_size());
    std::int64_t r = (data_size + ps - 1) / ps * ps;
    return r + std::int64_t(block_size) * (r / std::int64_t(group_data_size)) + std::int64_t(block_size);
}

std::int64_t data_pos_to_file_pos(std::int64_t data_pos) noexcept
{
    return data_pos + std::int64_t(block_size) * (data_pos / std::int64_t(group_data_size) + 1);
}

std::int64_t iv_entry_file_pos(std::int64_t data_pos) noexcept
{
    std::int64_t block = data_pos / std::int64_t(block_size);
    std::int64_t group = block / std::int64_t(blocks_per_metadata_block);
    return group * std::int64_t(group_file_size) +
           (block % std::int64_t(blocks_per_metadata_block)) * std::int64_t(metadata_entry_size);
}

AESCryptor::AESCryptor(const char* key)
    : m_rw_buffer(block_size)
    , m_dst_buffer(block_size)
{
    const unsigned char* k = reinterpret_cast<const unsigned char*>(key);
    // Every block restarts the chain from its own vector, so this one only
    // seeds the contexts; any value would do.
    unsigned char initial_iv[32];
    if (getrandom(initial_iv, sizeof initial_iv, 0) != ssize_t(sizeof initial_iv))
        std::memset(initial_iv, 0, sizeof initial_iv);

    struct Cleanup {
        AESCryptor& c;
        bool done = false;
        ~Cleanup()
        {
            if (!done) {
                EVP_CIPHER_CTX_free(c.m_ctx[0]);
                EVP_CIPHER_CTX_free(c.m_ctx[1]);
                EVP_MAC_CTX_free(c.m_hmac);
            }
        }
    } cleanup{*this};

    for (int mode = 0; mode < 2; ++mode) {
        m_ctx[mode] = EVP_CIPHER_CTX_new();
        if (!m_ctx[mode])
            throw std::bad_alloc();
        int ok = EVP_CipherInit_ex2(m_ctx[mode], EVP_aes_256_cbc(), k, initial_iv, mode == mode_Encrypt ? 1 : 0,
                                    nullptr);
        TESSEL_ASSERT(ok == 1);
        EVP_CIPHER_CTX_set_padding(m_ctx[mode], 0);
    }

    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    TESSEL_ASSERT(mac != nullptr);
    m_hmac = EVP_MAC_CTX_new(mac);
    EVP_MAC_free(mac);
    if (!m_hmac)
        throw std::bad_alloc();
    char digest[] = "SHA224";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    int ok = EVP_MAC_init(m_hmac, k + 32, 32, params);
    TESSEL_ASSERT(ok == 1);
    cleanup.done = true;
}

AESCryptor::~AESCryptor() noexcept
{
    EVP_CIPHER_CTX_free(m_ctx[0]);
    EVP_CIPHER_CTX_free(m_ctx[1]);
    EVP_MAC_CTX_free(m_hmac);
    OPENSSL_cleanse(m_dst_buffer.data(), m_dst_buffer.size());
}

void AESCryptor::set_file_size(std::int64_t new_size)
{
    TESSEL_ASSERT(new_size >= 0 && !int_cast_has_overflow<size_t>(new_size));
    std::size_t block_count = (std::size_t(new_size) + block_size - 1) / block_size;
    std::size_t groups = (block_count + blocks_per_metadata_block - 1) / blocks_per_metadata_block;
    if (groups > m_iv_groups.size())
        m_iv_groups.resize(groups);
}

IVEntry& AESCryptor::read_iv_entry(FileDesc fd, std::int64_t data_pos)
{
    TESSEL_ASSERT(!int_cast_has_overflow<size_t>(data_pos));
    std::size_t block = std::size_t(data_pos) / block_size;
    std::size_t group = block / blocks_per_metadata_block;
    TESSEL_ASSERT(group < m_iv_groups.size());
    std::unique_ptr<IVEntry[]>& entries = m_iv_groups[group];
    if (!entries) {
        // Zeroed entries are blocks never written: what lies beyond the end
        // of the file reads that way. Kept only once read: a read that
        // throws leaves none to pass for never-written ones later.
        std::unique_ptr<IVEntry[]> read(new IVEntry[blocks_per_metadata_block]());
        read_at(fd, std::int64_t(group * group_file_size), read.get(), block_size);
        ++m_metadata_blocks_read;
        entries = std::move(read);
    }
    return entries[block % blocks_per_metadata_block];
}

void AESCryptor::calc_hmac(const void* src, std::size_t len, std::uint8_t* dst)
{
    // Initialising without a key restarts with the key given at construction.
    int ok = EVP_MAC_init(m_hmac, nullptr, 0, nullptr);
    TESSEL_ASSERT(ok == 1);
    ok = EVP_MAC_update(m_hmac, static_cast<const unsigned char*>(src), len);
    TESSEL_ASSERT(ok == 1);
    std::size_t out_len = 0;
    ok = EVP_MAC_final(m_hmac, dst, &out_len, hmac_size);
    TESSEL_ASSERT(ok == 1);
    TESSEL_ASSERT(out_len == hmac_size);
}

bool AESCryptor::check_hmac(const void* src, std::size_t len, const std::uint8_t* hmac)
{
    std::uint8_t buffer[hmac_size];
    calc_hmac(src, len, buffer);
    // Same time whatever the bytes, so a forger learns nothing from timing.
    unsigned diff = 0;
    for (std::size_t i = 0; i < hmac_size; ++i)
        diff |= unsigned(buffer[i] ^ hmac[i]);
    return diff == 0;
}

void AESCryptor::crypt(EncryptionMode mode, std::int64_t pos, char* dst, const char* src, std::uint32_t iv)
{
    unsigned char vector[16] = {};
    std::memcpy(vector, &iv, 4);
    std::uint64_t p = std::uint64_t(pos);
    std::memcpy(vector + 4, &p, 8);

    // A cipher failure or a short block is a broken invariant, reported with
    // the layer's fixed check texts.
    EVP_CIPHER_CTX* ctx = m_ctx[mode == mode_Encrypt ? 0 : 1];
    int ok = EVP_CipherInit_ex2(ctx, nullptr, nullptr, vector, -1, nullptr);
    if (ok != 1)
        TESSEL_TERMINATE("Assertion failed: err == kCCSuccess");
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    int bytes_encrypted = 0;
    ok = EVP_CipherUpdate(ctx, reinterpret_cast<unsigned char*>(dst), &bytes_encrypted,
                          reinterpret_cast<const unsigned char*>(src), int(block_size));
    if (ok != 1)
        TESSEL_TERMINATE("Assertion failed: err == kCCSuccess");
    if (bytes_encrypted != int(block_size))
        TESSEL_TERMINATE("Assertion failed: bytesEncrypted == block_size");
}

AESCryptor::BlockRead AESCryptor::read_block(FileDesc fd, std::int64_t pos, char* dst)
{
    TESSEL_ASSERT(pos >= 0);
    char* buffer = m_rw_buffer.data();
    std::size_t n = read_at(fd, data_pos_to_file_pos(pos), buffer, block_size);
    if (n == 0)
        return BlockRead::unwritten; // beyond the end of the file
    if (n < block_size)
        std::memset(buffer + n, 0, block_size - n);

    // Bytes no stored tag matches are all the block's entry can say about
    // them when they are all zero: space the file grew by, never written, or
    // a first write whose data never landed. Any other such bytes may be
    // damage or a write a power loss cut short (the data landed, its entry
    // not, or only part of either): whether anything a snapshot reads lay
    // there is for the caller to know, never for the block to say.
    IVEntry& iv = read_iv_entry(fd, pos);
    if (iv.iv1 == 0)
        return is_all_zero(buffer, n) ? BlockRead::unwritten : BlockRead::failed;
    if (!counters_agree(iv))
        return BlockRead::failed;

    if (!check_hmac(buffer, n, iv.hmac1)) {
        // The entry may have reached the disk while the data did not.
        if (iv.iv2 != 0 && check_hmac(buffer, n, iv.hmac2)) {
            iv.iv1 = iv.iv2;
            std::memcpy(iv.hmac1, iv.hmac2, hmac_size);
        }
        else {
            return is_all_zero(buffer, n) ? BlockRead::unwritten : BlockRead::failed;
        }
    }

    crypt(mode_Decrypt, pos, m_dst_buffer.data(), buffer, iv.iv1);
    std::memcpy(dst, m_dst_buffer.data(), block_size);
    return BlockRead::delivered;
}

bool AESCryptor::read(FileDesc fd, std::int64_t pos, char* dst, std::size_t size)
{
    TESSEL_ASSERT(pos >= 0);
    TESSEL_ASSERT(size % block_size == 0);
    for (std::size_t i = 0; i < size; i += block_size, pos += std::int64_t(block_size)) {
        switch (read_block(fd, pos, dst + i)) {
            case BlockRead::delivered:
                break;
            case BlockRead::unwritten:
                return false;
            case BlockRead::failed:
                throw DecryptionFailed();
        }
    }
    return true;
}

void AESCryptor::write(FileDesc fd, std::int64_t pos, const char* src, std::size_t size)
{
    TESSEL_ASSERT(pos >= 0);
    TESSEL_ASSERT(size % block_size == 0);
    for (std::size_t i = 0; i < size; i += block_size, pos += std::int64_t(block_size)) {
        IVEntry& iv = read_iv_entry(fd, pos);
        const IVEntry before = iv;
        iv.iv2 = iv.iv1;
        std::memcpy(iv.hmac2, iv.hmac1, hmac_size);
        // The two stored tags must differ in their first bytes, so that a read
        // can always tell the new contents from the previous ones.
        do {
            iv.iv1 = next_counter(iv.iv1);
            crypt(mode_Encrypt, pos, m_rw_buffer.data(), src + i, iv.iv1);
            calc_hmac(m_rw_buffer.data(), block_size, iv.hmac1);
        } while (std::memcmp(iv.hmac1, iv.hmac2, 4) == 0);

        // Entry first: if the data write does not reach the file, the block
        // still matches hmac2 and reads as its previous contents.
        try {
            write_at(fd, iv_entry_file_pos(pos), &iv, sizeof iv);
        }
        catch (...) {
            // The file's entry is as before (or torn); keep the cache in step
            // with what the data on disk can be checked against.
            iv = before;
            throw;
        }
        try {
            write_at(fd, data_pos_to_file_pos(pos), m_rw_buffer.data(), block_size);
        }
        catch (...) {
            // The file now names data that never landed as current and the
            // landed data as previous. The next write must rotate from the
            // landed pair, not from the failed one, or a second failure would
            // leave a block that matches neither stored tag.
            iv = before;
            throw;
        }
    }
}

} // namespace tessel::util
