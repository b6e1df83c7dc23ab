#include "support/crypto.hpp"

#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace velmora {

Sha256Digest sha256(std::span<const std::uint8_t> bytes) {
    Sha256Digest digest{};
    unsigned int length = 0;
    // Hashing bytes in memory fails only when OpenSSL cannot allocate; there
    // is nothing sensible to go on with.
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) !=
            1 ||
        length != digest.size()) {
        std::fputs("SHA-256 computation failed\n", stderr);
        std::abort();
    }
    return digest;
}

Sha256Digest sha256(std::string_view bytes) {
    return sha256(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

tl::expected<std::array<std::uint8_t, 32>, std::string> random_bytes_32() {
    std::array<std::uint8_t, 32> bytes{};
    if (::getentropy(bytes.data(), bytes.size()) != 0) {
        return tl::unexpected(std::generic_category().message(errno));
    }
    return bytes;
}

}  // namespace velmora
