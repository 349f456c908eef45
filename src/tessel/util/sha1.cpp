#include <tessel/util/sha1.hpp>

#include <tessel/util/assert.hpp>

#include <openssl/evp.h>

namespace tessel::util {

void sha1(const char* in, size_t size, unsigned char* out) noexcept
{
    unsigned int out_size = 0;
    // Fails only when the library cannot give the digest at all, which no
    // caller could recover from.
    if (EVP_Digest(in, size, out, &out_size, EVP_sha1(), nullptr) != 1 || out_size != 20)
        TESSEL_TERMINATE("SHA-1 digest failed");
}

} // namespace tessel::util
