// The update's texts from outside. The first byte picks the reader, the rest is its
// input: 0, a release manifest; 1, a Minisign public-key file; 2, a signature file.
// Checked: a manifest is taken only when it is a JSON object as written, no raw NUL in
// it, and the target chosen is the manifest's own url and signature; a key or signature
// is read the same from the file and from its base64, and once written out reads back
// the same; every refusal says what was refused.
#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "property.hpp"
#include "support/base64.hpp"
#include "update/manifest.hpp"
#include "update/minisign.hpp"

namespace {

using velmora::fuzz::require;
using Json = nlohmann::json;
namespace update = velmora::update;

// Appends each array's bytes in argument order and base64-encodes the whole run once, so arrays of
// 2 and 3 bytes are encoded as one 5-byte string, not as two separate encodings.
template <std::size_t... Sizes>
std::string base64_of(const std::array<std::uint8_t, Sizes>&... parts) {
    std::string bytes;
    (bytes.append(parts.begin(), parts.end()), ...);
    return velmora::base64_encode(bytes);
}

// Every refusal must begin with "the release manifest ", whatever the cause.
void check_manifest(std::string_view body) {
    const auto manifest = update::parse_manifest(body);
    if (!manifest) {
        require(manifest.error().starts_with("the release manifest "),
                "a refused manifest is named in the refusal");
        return;
    }
    // The JSON library reads the body again on its own, and a body holding a raw NUL counts as not
    // JSON.
    const auto value = body.find('\0') == std::string_view::npos ? Json::parse(body, nullptr, false)
                                                                 : Json(Json::value_t::discarded);
    require(value.is_object(), "a manifest taken is a JSON object");
    const auto target = update::select_target(*manifest, update::platform_keys);
    // Having no target is allowed only for a manifest with platforms, since a manifest without
    // them must give its own url and signature.
    if (!target) {
        require(manifest->platforms.has_value(), "a manifest without platforms has a target");
        return;
    }
    // A "platforms" member set to null counts as absent, and the manifest reader must treat it the
    // same way.
    const bool has_platforms = value.contains("platforms") && !value["platforms"].is_null();
    require(has_platforms == manifest->platforms.has_value(),
            "the platforms are read when the manifest has them");
    // With platforms, the entry is the one under the chosen target's key; without them, it is the
    // manifest's top level.
    const Json& entry = has_platforms ? value["platforms"][target->platform_key] : value;
    require(entry["url"] == target->url && entry["signature"] == target->signature,
            "the target is the manifest's own url and signature");
}

void check_public_key(std::string_view text) {
    const auto key = update::parse_public_key_file(text);
    // The whole file text is base64-encoded and handed to the base64 reader, which must agree with
    // the file reader on both acceptance and content.
    const auto from_base64 = update::parse_public_key_base64(velmora::base64_encode(text));
    require(key.has_value() == from_base64.has_value(), "a key file and its base64 are read alike");
    if (!key) {
        require(key.error() == "the release signing key is not a minisign public key",
                "a refused key is refused with the fixed text");
        return;
    }
    require(key->key_id == from_base64->key_id && key->key == from_base64->key,
            "a key file and its base64 hold the same key");
    // A fresh file is written from the key read: a fixed comment line, then base64 of "Ed", the
    // key id and the key. It must read back to the same id and key.
    const std::array<std::uint8_t, 2> algorithm{'E', 'd'};
    const auto written =
        "untrusted comment: written\n" + base64_of(algorithm, key->key_id, key->key);
    const auto again = update::parse_public_key_file(written);
    require(again && again->key_id == key->key_id && again->key == key->key,
            "a written key reads back the same");
}

void check_signature(std::string_view text) {
    const auto signature = update::parse_signature_file(text);
    const auto from_base64 = update::parse_signature_base64(velmora::base64_encode(text));
    require(signature.has_value() == from_base64.has_value(),
            "a signature file and its base64 are read alike");
    if (!signature) {
        require(signature.error() == "the signature is not a minisign signature" ||
                    signature.error() == "the signature uses an unknown algorithm",
                "a refused signature is refused with a fixed text");
        return;
    }
    // Two signatures are the same only when all five fields match.
    const auto same = [&](const update::MinisignSignature& other) {
        return other.prehashed == signature->prehashed && other.key_id == signature->key_id &&
               other.signature == signature->signature &&
               other.trusted_comment == signature->trusted_comment &&
               other.global_signature == signature->global_signature;
    };
    require(same(*from_base64), "a signature file and its base64 hold the same signature");
    // The written file puts the trusted comment on one line, so a comment holding a line feed
    // could not read back.
    require(signature->trusted_comment.find('\n') == std::string::npos,
            "a trusted comment is one line");
    // The algorithm bytes are "ED" for a prehashed signature and "Ed" otherwise, as Minisign
    // writes them.
    const std::array<std::uint8_t, 2> algorithm{'E',
                                                std::uint8_t(signature->prehashed ? 'D' : 'd')};
    // The layout as read: the untrusted comment line, base64 of algorithm, key id and signature,
    // the trusted comment line, then base64 of the global signature, each ended by a line feed.
    const auto written = "untrusted comment: written\n" +
                         base64_of(algorithm, signature->key_id, signature->signature) +
                         "\ntrusted comment: " + signature->trusted_comment + "\n" +
                         base64_of(signature->global_signature) + "\n";
    const auto again = update::parse_signature_file(written);
    require(again && same(*again), "a written signature reads back the same");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    // The dispatch is the same as the sign-in target's: the first byte modulo 3 picks the reader,
    // and only the rest reaches it.
    switch (data[0] % 3) {
        case 0:
            check_manifest(rest);
            break;
        case 1:
            check_public_key(rest);
            break;
        default:
            check_signature(rest);
            break;
    }
    return 0;
}
