#pragma once

// Minisign signatures: Ed25519 over the file (legacy) or over its BLAKE2b-512
// digest (prehashed), plus a global signature binding the trusted comment.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace velmora::update {

using KeyId = std::array<std::uint8_t, 8>;

struct MinisignPublicKey {
    KeyId key_id{};
    std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
    bool prehashed = true;
    KeyId key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;
    std::array<std::uint8_t, 64> global_signature{};
};

// The text of a public-key file: a comment line, then the key line.
tl::expected<MinisignPublicKey, std::string> parse_public_key_file(std::string_view text);
// The base64 of a whole public-key file, as the configuration carries it.
tl::expected<MinisignPublicKey, std::string> parse_public_key_base64(std::string_view text);

// The text of a signature file: untrusted comment, signature, trusted comment,
// global signature.
tl::expected<MinisignSignature, std::string> parse_signature_file(std::string_view text);
// The base64 of a whole signature file, as a release manifest carries it.
tl::expected<MinisignSignature, std::string> parse_signature_base64(std::string_view text);

tl::expected<void, std::string> verify(std::span<const std::uint8_t> message,
                                       const MinisignSignature& signature,
                                       const MinisignPublicKey& key);

// Reads the open file from its start; a prehashed signature is checked without
// holding the file in memory.
tl::expected<void, std::string> verify_file(int fd, const MinisignSignature& signature,
                                            const MinisignPublicKey& key);

}  // namespace velmora::update
