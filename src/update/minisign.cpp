/*
 * Parses minisign public-key and signature files, then checks a message or an open file against
 * them with OpenSSL's Ed25519 and BLAKE2b-512. The parsers split the text into lines,
 * base64-decode the data lines to fixed sizes and copy out the algorithm tag, key id and raw
 * bytes. The base64 variants first decode a whole file and then parse it. verify and verify_file
 * pick the signed message: the raw bytes, or for a prehashed signature their BLAKE2b-512 digest.
 * They pass it to verify_signed, which checks the key id, then the signature, then the global
 * signature over the signature plus the trusted comment.
 */
#include "update/minisign.hpp"

#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>
#include <vector>

#include "support/base64.hpp"
#include "support/handle.hpp"

namespace velmora::update {
namespace {

using Digest = std::array<std::uint8_t, 64>;
using DigestContext = Handle<EVP_MD_CTX, EVP_MD_CTX_free>;
using PublicKeyHandle = Handle<EVP_PKEY, EVP_PKEY_free>;

// Comment lines are matched only by prefix. The untrusted comment's text is never read, while the
// rest of the trusted line becomes the trusted comment that the global signature covers.
constexpr std::string_view untrusted_prefix = "untrusted comment: ";
constexpr std::string_view trusted_prefix = "trusted comment: ";
// Two-byte tags that open a decoded key or signature line. A key must carry "Ed". A signature may
// carry either, and "ED" selects verification over the BLAKE2b-512 digest instead of the raw
// message.
constexpr std::string_view algorithm_ed25519 = "Ed";
constexpr std::string_view algorithm_prehashed = "ED";
// Decoded layout: 2 tag bytes, 8 key-id bytes from offset 2, then the 32-byte key or 64-byte
// signature from offset 10, as the copy_n offsets below read it. Any other decoded length is
// refused.
constexpr std::size_t public_key_bytes = 2 + 8 + 32;
constexpr std::size_t signature_bytes = 2 + 8 + 64;
// Prehashed files are read one 1 MiB block at a time, so memory use does not grow with the package
// size.
constexpr std::size_t read_block = std::size_t{1} << 20;

tl::unexpected<std::string> failure(std::string message) {
    return tl::unexpected(std::move(message));
}

// Lines without their line feeds (and a carriage return before one); a final
// line feed ends the last line rather than starting an empty one.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    // For example, "a\r\nb\n" gives "a" and "b": the final feed empties text and the loop ends.
    // "a\n\nb" keeps the empty middle line, so a blank line still counts toward the line checks in
    // the parsers.
    while (!text.empty()) {
        const auto end = text.find('\n');
        auto line = text.substr(0, end);
        if (line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        lines.push_back(line);
        if (end == std::string_view::npos) {
            break;
        }
        text.remove_prefix(end + 1);
    }
    return lines;
}

// Checking the exact length here lets callers read fixed offsets without further bounds checks.
// Bad base64 and a wrong length both give nullopt.
std::optional<std::vector<std::uint8_t>> decode_exactly(std::string_view text, std::size_t size) {
    auto bytes = base64_decode(text);
    if (!bytes || bytes->size() != size) {
        return std::nullopt;
    }
    return bytes;
}

// Reads two bytes unchecked, so callers pass only buffers that decode_exactly has already sized to
// 42 or 74 bytes.
std::string_view prefix_of(const std::vector<std::uint8_t>& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), 2};
}

// The decoded bytes become the string as they are, with no text validation. Only a base64 failure
// is reported, using what in the message.
tl::expected<std::string, std::string> decode_text(std::string_view base64, std::string_view what) {
    auto bytes = base64_decode(base64);
    if (!bytes) {
        return failure("the " + std::string(what) + " is not base64");
    }
    return std::string(bytes->begin(), bytes->end());
}

bool ed25519_verify(const std::array<std::uint8_t, 32>& key,
                    const std::array<std::uint8_t, 64>& signature,
                    std::span<const std::uint8_t> message) {
    // Any failure to build the key or context, or to initialise, reads as a non-verifying
    // signature. Ed25519 takes no separate digest, hence the null digest and the one-shot
    // EVP_DigestVerify.
    PublicKeyHandle public_key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
    DigestContext context(EVP_MD_CTX_new());
    if (!public_key || !context ||
        EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, public_key.get()) != 1) {
        return false;
    }
    return EVP_DigestVerify(context.get(), signature.data(), signature.size(), message.data(),
                            message.size()) == 1;
}

// Errors are sticky: ok_ drops to false at the first failing step and later updates are skipped.
// finish alone therefore reports whether construction or any update failed.
class Blake2b512 {
  public:
    Blake2b512() : context_(EVP_MD_CTX_new()) {
        ok_ = context_ && EVP_DigestInit_ex(context_.get(), EVP_blake2b512(), nullptr) == 1;
    }

    void update(std::span<const std::uint8_t> bytes) {
        ok_ = ok_ && EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size()) == 1;
    }

    std::optional<Digest> finish() {
        Digest digest{};
        unsigned int length = 0;
        // The digest is accepted only when OpenSSL reports writing exactly 64 bytes.
        if (!ok_ || EVP_DigestFinal_ex(context_.get(), digest.data(), &length) != 1 ||
            length != digest.size()) {
            return std::nullopt;
        }
        return digest;
    }

  private:
    DigestContext context_;
    bool ok_ = false;
};

// The part common to both algorithms once the signed message is known.
tl::expected<void, std::string> verify_signed(std::span<const std::uint8_t> signed_message,
                                              const MinisignSignature& signature,
                                              const MinisignPublicKey& key) {
    // The key ids are compared before any cryptography, so a signature from another key gets its
    // own message.
    if (signature.key_id != key.key_id) {
        return failure("the signature was made with another key");
    }
    if (!ed25519_verify(key.key, signature.signature, signed_message)) {
        return failure("the signature does not verify");
    }
    // The global signature covers the 64 signature bytes followed by the trusted comment text. A
    // comment edited, or moved onto another signature, fails here.
    std::vector<std::uint8_t> global(signature.signature.begin(), signature.signature.end());
    global.insert(global.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
    if (!ed25519_verify(key.key, signature.global_signature, global)) {
        return failure("the signature's trusted comment does not verify");
    }
    return {};
}

// Reads errno, so it must run right after the failing call, before anything else can change errno.
std::string system_error(std::string_view what) {
    return std::string(what) + ": " + std::generic_category().message(errno);
}

}  // namespace

tl::expected<MinisignPublicKey, std::string> parse_public_key_file(std::string_view text) {
    const auto lines = lines_of(text);
    // Exactly two lines: a trailing line feed does not count, but a blank line anywhere else does.
    if (lines.size() != 2 || !lines[0].starts_with(untrusted_prefix)) {
        return failure("the release signing key is not a minisign public key");
    }
    const auto bytes = decode_exactly(lines[1], public_key_bytes);
    if (!bytes || prefix_of(*bytes) != algorithm_ed25519) {
        return failure("the release signing key is not a minisign public key");
    }
    MinisignPublicKey key;
    std::copy_n(bytes->begin() + 2, key.key_id.size(), key.key_id.begin());
    std::copy_n(bytes->begin() + 10, key.key.size(), key.key.begin());
    return key;
}

tl::expected<MinisignPublicKey, std::string> parse_public_key_base64(std::string_view text) {
    auto file = decode_text(text, "release signing key");
    if (!file) {
        return failure(std::move(file.error()));
    }
    return parse_public_key_file(*file);
}

tl::expected<MinisignSignature, std::string> parse_signature_file(std::string_view text) {
    const auto lines = lines_of(text);
    // Four lines. The first and third are checked only by their prefixes, and the second and
    // fourth are decoded below.
    if (lines.size() != 4 || !lines[0].starts_with(untrusted_prefix) ||
        !lines[2].starts_with(trusted_prefix)) {
        return failure("the signature is not a minisign signature");
    }
    const auto bytes = decode_exactly(lines[1], signature_bytes);
    // The global signature line holds exactly 64 raw bytes, with no tag or key id.
    const auto global = decode_exactly(lines[3], 64);
    if (!bytes || !global) {
        return failure("the signature is not a minisign signature");
    }
    MinisignSignature signature;
    const auto algorithm = prefix_of(*bytes);
    // The tag decides which message verify and verify_file hand to verify_signed.
    if (algorithm == algorithm_prehashed) {
        signature.prehashed = true;
    } else if (algorithm == algorithm_ed25519) {
        signature.prehashed = false;
    } else {
        return failure("the signature uses an unknown algorithm");
    }
    std::copy_n(bytes->begin() + 2, signature.key_id.size(), signature.key_id.begin());
    std::copy_n(bytes->begin() + 10, signature.signature.size(), signature.signature.begin());
    // lines_of has already removed any carriage return, so it never ends up in the signed comment.
    signature.trusted_comment = std::string(lines[2].substr(trusted_prefix.size()));
    std::copy(global->begin(), global->end(), signature.global_signature.begin());
    return signature;
}

tl::expected<MinisignSignature, std::string> parse_signature_base64(std::string_view text) {
    auto file = decode_text(text, "signature");
    if (!file) {
        return failure(std::move(file.error()));
    }
    return parse_signature_file(*file);
}

tl::expected<void, std::string> verify(std::span<const std::uint8_t> message,
                                       const MinisignSignature& signature,
                                       const MinisignPublicKey& key) {
    // A non-prehashed signature covers the message itself. Otherwise the 64-byte digest is the
    // Ed25519 message.
    if (!signature.prehashed) {
        return verify_signed(message, signature, key);
    }
    Blake2b512 hash;
    hash.update(message);
    const auto digest = hash.finish();
    if (!digest) {
        return failure("cannot compute BLAKE2b-512");
    }
    return verify_signed(*digest, signature, key);
}

tl::expected<void, std::string> verify_file(int fd, const MinisignSignature& signature,
                                            const MinisignPublicKey& key) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        return failure(system_error("cannot read the package"));
    }
    // Both paths use explicit offsets from 0 (mmap and pread), so the descriptor's current
    // position does not matter.
    const auto size = static_cast<std::size_t>(status.st_size);
    if (!signature.prehashed) {
        // The legacy algorithm signs the whole file, so it is mapped, not read.
        if (size == 0) {
            return verify_signed({}, signature, key);
        }
        void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (mapped == MAP_FAILED) {
            return failure(system_error("cannot read the package"));
        }
        auto verified =
            verify_signed({static_cast<const std::uint8_t*>(mapped), size}, signature, key);
        ::munmap(mapped, size);
        return verified;
    }
    Blake2b512 hash;
    std::vector<std::uint8_t> block(read_block);
    // The loop ends only at end of file (pread returns 0) or on a non-EINTR error. offset advances
    // by the bytes actually read, so short reads are handled, and reading goes to end of file
    // rather than stopping at st_size.
    for (off_t offset = 0;;) {
        const auto got = ::pread(fd, block.data(), block.size(), offset);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return failure(system_error("cannot read the package"));
        }
        if (got == 0) {
            break;
        }
        hash.update({block.data(), static_cast<std::size_t>(got)});
        offset += got;
    }
    const auto digest = hash.finish();
    if (!digest) {
        return failure("cannot compute BLAKE2b-512");
    }
    return verify_signed(*digest, signature, key);
}

}  // namespace velmora::update
