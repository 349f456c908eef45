#ifndef TESSEL_UTIL_AES_CRYPTOR_HPP
#define TESSEL_UTIL_AES_CRYPTOR_HPP

#include <tessel/util/file.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;
typedef struct evp_mac_ctx_st EVP_MAC_CTX;

namespace tessel::util {

// An encrypted file is a sequence of groups: one metadata block holding the
// IVEntry records of the next 64 data blocks, then those data blocks. Every
// data block is AES-256-CBC ciphertext of 4096 plain bytes, authenticated by
// an HMAC-SHA224 tag over the ciphertext.
constexpr std::size_t block_size = 4096;
constexpr std::size_t blocks_per_metadata_block = 64;
constexpr std::size_t metadata_entry_size = 64;
constexpr std::size_t group_data_size = block_size * blocks_per_metadata_block; // 262,144
constexpr std::size_t group_file_size = group_data_size + block_size;           // 266,240
constexpr std::size_t encryption_key_size = 64;

// The metadata of one data block, stored as is (little-endian) in its group's
// metadata block. A counter of 0 means no contents: iv1 == 0 is a block never
// written, iv2 == 0 a block without previous contents. Keeping the previous
// pair lets a block whose new ciphertext never reached the disk still read as
// its previous contents.
struct IVEntry {
    std::uint32_t iv1;
    std::uint8_t hmac1[28];
    std::uint32_t iv2;
    std::uint8_t hmac2[28];
};
static_assert(sizeof(IVEntry) == metadata_entry_size, "IVEntry is stored byte for byte");
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "IVEntry counters are stored little-endian as in memory");

// A block whose stored tags both fail to match its bytes (the file was changed
// behind the cryptor's back or the key is wrong), or an encrypted file too
// short to be one. Carries no path.
class DecryptionFailed : public File::AccessError {
public:
    DecryptionFailed()
        : File::AccessError("Decryption failed", std::string())
    {
    }
};

// Plain-data size of an encrypted file of `encrypted_size` bytes on disk: one
// metadata block fewer for every started group.
std::int64_t encrypted_size_to_data_size(std::int64_t encrypted_size) noexcept;
// On-disk size that holds `data_size` plain bytes, rounded up to whole pages.
std::int64_t data_size_to_encrypted_size(std::int64_t data_size) noexcept;
// File offset of the data block at plain-data position `data_pos`.
std::int64_t data_pos_to_file_pos(std::int64_t data_pos) noexcept;
// File offset of the IVEntry of the data block at plain-data position `data_pos`.
std::int64_t iv_entry_file_pos(std::int64_t data_pos) noexcept;

// Reads and writes whole plain-data blocks of one encrypted file through a
// descriptor, keyed by a 64-byte key (AES key, then HMAC key). Owned by the
// shared state of one mapped file, or by a caller that writes a file directly.
// No lock of its own: its buffers and entry cache are shared by all calls, so
// the owner serialises every call (for mapped files, the mapping mutex).
class AESCryptor {
public:
    explicit AESCryptor(const char* key);
    ~AESCryptor() noexcept;
    AESCryptor(const AESCryptor&) = delete;
    AESCryptor& operator=(const AESCryptor&) = delete;

    // Reserves the entry cache for every block of a file of `new_size` plain
    // bytes. Must cover every position later read or written; never shrinks.
    void set_file_size(std::int64_t new_size);

    // What reading one block found.
    enum class BlockRead {
        delivered, // the block's current (or, when its last write never landed, previous) contents
        unwritten, // beyond the end, or all zeros that no stored tag matches
        // No stored tag matches bytes that are not all zero: damage, or a
        // write that a power loss cut short.
        failed,
    };
    // Decrypts the block at plain-data position `pos` (a block multiple) into
    // `dst`, which keeps its bytes unless the block is delivered. Throws only
    // what the file's reads throw.
    BlockRead read_block(FileDesc fd, std::int64_t pos, char* dst);

    // Decrypts `size` bytes (whole blocks) from plain-data position `pos`. False
    // when a block was unwritten; that block and those after it keep `dst` as
    // it was. Throws DecryptionFailed when a block failed.
    bool read(FileDesc fd, std::int64_t pos, char* dst, std::size_t size);
    // Encrypts and stores `size` bytes (whole blocks) at plain-data position `pos`.
    void write(FileDesc fd, std::int64_t pos, const char* src, std::size_t size);

    // The cached entry of the block holding `data_pos`, loaded on first use
    // with the other entries of its group, and no other group's.
    IVEntry& read_iv_entry(FileDesc fd, std::int64_t data_pos);

    // How many metadata blocks read_iv_entry has read from the file.
    std::size_t metadata_blocks_read() const noexcept
    {
        return m_metadata_blocks_read;
    }

private:
    enum EncryptionMode { mode_Encrypt = 0, mode_Decrypt = 1 };

    void calc_hmac(const void* src, std::size_t len, std::uint8_t* dst);
    bool check_hmac(const void* src, std::size_t len, const std::uint8_t* hmac);
    void crypt(EncryptionMode mode, std::int64_t pos, char* dst, const char* src, std::uint32_t iv);

    EVP_CIPHER_CTX* m_ctx[2] = {nullptr, nullptr};
    EVP_MAC_CTX* m_hmac = nullptr;
    // The entries of each group, null until a block of the group is first
    // met: a file is opened without reading the metadata of its blocks. An
    // entry never moves while a call holds it.
    std::vector<std::unique_ptr<IVEntry[]>> m_iv_groups;
    std::size_t m_metadata_blocks_read = 0;
    std::vector<char> m_rw_buffer;  // ciphertext of one block
    std::vector<char> m_dst_buffer; // plain text of one block, for reads
};

} // namespace tessel::util

#endif
