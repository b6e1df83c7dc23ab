/*
 * Checks minisign key and signature parsing, and file verification, against output of the real
 * minisign tool. The MinisignKeys helper generates key pairs and signs files in a temporary
 * directory. The fixture writes content to a file, parses a base64 public key and a signature
 * file's text, opens the file and calls verify_file, returning the first error from any of these
 * steps. Tests cover key ids whose leading zeros minisign drops, and prehashed and legacy
 * signatures over empty, small and multi-megabyte content. A table of tampered, mismatched,
 * truncated and malformed inputs is matched to error fragments.
 */
#include "update/minisign.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>

#include "update/bundle.hpp"
#include "update_files.hpp"

namespace velmora::update {
namespace {

using testing::MinisignKeys;
using testing::TempDir;
using testing::write_file;

class Minisign : public ::testing::Test {
  protected:
    // GTEST_FAIL rather than a skip: without the minisign binary, every test of this fixture fails
    // instead of passing unrun.
    void SetUp() override {
        if (!testing::have_minisign()) {
            GTEST_FAIL() << "minisign is not installed (scripts/install-deps installs it)";
        }
        ASSERT_TRUE(keys.generated());
    }

    // Writes to the same path on every call, so successive calls in a test overwrite the content.
    // The key is parsed before the signature, so when both are malformed the key error is
    // reported.
    tl::expected<void, std::string> verify_text(const std::string& content,
                                                const std::string& signature_text,
                                                const std::string& key_base64) {
        const auto file = dir.path() / "package";
        write_file(file, content);
        auto key = parse_public_key_base64(key_base64);
        if (!key) {
            return tl::unexpected(key.error());
        }
        auto signature = parse_signature_file(signature_text);
        if (!signature) {
            return tl::unexpected(signature.error());
        }
        FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
        return verify_file(fd.get(), *signature, *key);
    }

    // Returns the full text of the signature file minisign wrote. legacy selects the non-prehashed
    // algorithm, which the algorithm test confirms through prehashed == !legacy.
    std::string signed_text(const std::string& content, bool legacy) {
        const auto file = dir.path() / "to-sign";
        write_file(file, content);
        return keys.sign(file, legacy);
    }

    TempDir dir;
    MinisignKeys keys;
};

// Takes the text between the first and second newlines, which is the base64 line of a minisign key
// or signature file; for "c\nKEY\n" it returns "KEY". If that line has no trailing newline, the
// second find gives npos and substr takes the rest.
std::string second_line(const std::string& text) {
    const auto start = text.find('\n') + 1;
    return text.substr(start, text.find('\n', start) - start);
}

// A key made by `minisign -G` whose id, 00BDA38E390564F8, starts with zeros:
// minisign writes the id in the comment without them, so the base64 of this
// file has 148 characters instead of the usual 152.
constexpr char short_id_public_key[] =
    "untrusted comment: minisign public key BDA38E390564F8\n"
    "RWT4ZAU5jqO9ALGJFv0BsZv5DC47QOzP7m0yfdub69cWfNG+DichmycE\n";
constexpr char short_id_message[] = "velmora-desktop 1.2.0\n";
constexpr char short_id_signature[] =
    "untrusted comment: signature from minisign secret key\n"
    "RUT4ZAU5jqO9ADlK+OEX8SsTNVwH2yJZcVfHMEYTmXeTLmSgLxm9C+HXiw8bFbH8wDBOIV24Si1/djjC+wpdqcwV/"
    "3MIFaJ76Qo=\n"
    "trusted comment: velmora-desktop 1.2.0\n"
    "MrbzMERUcKQ2oLe20NjOwjiYmTnUlKyOR9zAFRq5MMYgZ4zc/zbg2H904ewxUqq47QdiiZkCmpq+avd7SCpbBQ==\n";

// A decoded public key line has 42 bytes: two algorithm bytes, an eight-byte key id from offset 2
// and a 32-byte key from offset 10. The parsed key must match those slices for keys of ordinary
// length and for the short-id key alike.
TEST_F(Minisign, TheConfigurationFormOfAnyKeyReadsBackAsThatKey) {
    struct Case {
        std::string name;
        std::string file;
    };
    MinisignKeys another;
    ASSERT_TRUE(another.generated());
    const Case cases[] = {
        {"a fresh key", testing::read_file(keys.public_file())},
        {"another fresh key", testing::read_file(another.public_file())},
        {"a key id with leading zeros", short_id_public_key},
    };
    for (const auto& [name, file] : cases) {
        const auto line = second_line(file);
        const auto bytes = base64_decode(line);
        ASSERT_TRUE(bytes && bytes->size() == 42) << name << ": " << line;
        // The configuration form is the base64 of the whole file, comment line included, not just
        // the key line.
        auto key = parse_public_key_base64(base64_encode(file));
        ASSERT_TRUE(key) << name << ": " << key.error();
        EXPECT_TRUE(std::equal(key->key_id.begin(), key->key_id.end(), bytes->begin() + 2)) << name;
        EXPECT_TRUE(std::equal(key->key.begin(), key->key.end(), bytes->begin() + 10)) << name;
    }
    // The encoded file is shorter than 152 characters only while its comment omits the zeros, so
    // this check guards the short-id case itself.
    EXPECT_LT(base64_encode(short_id_public_key).size(), 152u)
        << "the fixture no longer has a shortened key id";
}

TEST_F(Minisign, AKeyWithAShortenedIdVerifiesItsSignatures) {
    const auto key = base64_encode(short_id_public_key);
    EXPECT_TRUE(verify_text(short_id_message, short_id_signature, key));
    // A single changed character in the message must fail under the same signature and key.
    EXPECT_FALSE(verify_text("velmora-desktop 1.2.1\n", short_id_signature, key));
}

TEST_F(Minisign, AcceptsWhatMinisignSignedInBothAlgorithms) {
    // Several read blocks, so a prehash that dropped or repeated one would show.
    const std::string large(3 * (1 << 20) + 17, 'x');
    // Each algorithm is crossed with empty, one-line and large content; the empty content checks a
    // signature over zero bytes.
    for (const bool legacy : {false, true}) {
        for (const auto& content : {std::string(), std::string("release 1.2.0\n"), large}) {
            const auto signature = signed_text(content, legacy);
            auto verified = verify_text(content, signature, keys.public_base64());
            EXPECT_TRUE(verified) << (legacy ? "legacy " : "prehashed ") << content.size()
                                  << " bytes: " << verified.error();
            // The manifest's form of the same signature.
            auto parsed = parse_signature_base64(base64_encode(signature));
            ASSERT_TRUE(parsed);
            EXPECT_EQ(parsed->prehashed, !legacy);
        }
    }
}

// Copies text line by line and passes only the line at the zero-based index through change. Every
// output line ends in a newline, even if the input's last line did not. An index past the end
// changes nothing. Index 2 on a signature file replaces its trusted comment line.
std::string replace_line(const std::string& text, std::size_t index,
                         const std::function<std::string(std::string)>& change) {
    std::string result;
    std::size_t line = 0;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        auto current = text.substr(start, end - start);
        result += line == index ? change(current) : current;
        result += '\n';
        ++line;
        start = end == std::string::npos ? text.size() : end + 1;
    }
    return result;
}

// Flips one bit of a decoded base64 line at byte `offset` and encodes it again.
std::function<std::string(std::string)> flip_decoded_byte(std::size_t offset) {
    return [offset](std::string line) {
        auto bytes = *base64_decode(line);
        // Flipping the lowest bit keeps the length, so only the byte at offset differs after
        // re-encoding.
        bytes[offset] ^= 0x01;
        return base64_encode(bytes);
    };
}

TEST_F(Minisign, RefusesTamperedWrongKeyTruncatedAndMalformed) {
    const std::string content = "the real package";
    MinisignKeys other;
    ASSERT_TRUE(other.generated());
    for (const bool legacy : {false, true}) {
        const auto good = signed_text(content, legacy);
        // The other key's bytes under our key's id.
        auto ours = *base64_decode(second_line(testing::read_file(keys.public_file())));
        auto theirs = *base64_decode(second_line(testing::read_file(other.public_file())));
        // Bytes 2 to 9 hold the key id, so this puts our id in place of theirs while keeping their
        // algorithm bytes and key. The id check then passes, and only the signature check can
        // refuse, which is why this case expects "does not verify".
        std::copy(ours.begin() + 2, ours.begin() + 10, theirs.begin() + 2);
        // Wrapped as a key file with a comment line and encoded whole, the form
        // parse_public_key_base64 expects.
        const auto impostor =
            base64_encode("untrusted comment: impostor\n" + base64_encode(theirs) + "\n");
        struct Case {
            std::string name;
            std::string content;
            std::string signature;
            std::string key;
            std::string error;
        };
        const Case cases[] = {
            {"tampered package", "the real packagf", good, keys.public_base64(), "does not verify"},
            {"longer package", content + "!", good, keys.public_base64(), "does not verify"},
            {"another key", content, good, other.public_base64(), "another key"},
            {"another key with the same id", content, good, impostor, "does not verify"},
            {"changed trusted comment", content,
             replace_line(good, 2, [](std::string) { return "trusted comment: release 9.9.9"; }),
             keys.public_base64(), "trusted comment does not verify"},
            {"flipped signature", content, replace_line(good, 1, flip_decoded_byte(20)),
             keys.public_base64(), "does not verify"},
            {"flipped global signature", content, replace_line(good, 3, flip_decoded_byte(5)),
             keys.public_base64(), "trusted comment does not verify"},
            {"key id changed", content, replace_line(good, 1, flip_decoded_byte(3)),
             keys.public_base64(), "another key"},
            {"unknown algorithm", content, replace_line(good, 1, flip_decoded_byte(0)),
             keys.public_base64(), "unknown algorithm"},
            {"truncated file", content, good.substr(0, good.size() / 2), keys.public_base64(),
             "not a minisign signature"},
            {"truncated signature line", content,
             replace_line(good, 1, [](std::string line) { return line.substr(0, 40); }),
             keys.public_base64(), "not a minisign signature"},
            {"no trusted comment prefix", content,
             replace_line(good, 2, [](std::string line) { return line.substr(9); }),
             keys.public_base64(), "not a minisign signature"},
            {"empty", content, "", keys.public_base64(), "not a minisign signature"},
            {"extra line", content, good + "more\n", keys.public_base64(),
             "not a minisign signature"},
            {"malformed key", content, good, "bm90IGEga2V5", "not a minisign public key"},
            {"key not base64", content, good, "!!!!", "not base64"},
        };
        // Each case runs under both algorithms, so every tamper must be refused whether the
        // signature is prehashed or legacy.
        for (const auto& item : cases) {
            auto verified = verify_text(item.content, item.signature, item.key);
            ASSERT_FALSE(verified) << item.name << (legacy ? " (legacy)" : "");
            EXPECT_NE(verified.error().find(item.error), std::string::npos)
                << item.name << (legacy ? " (legacy)" : "") << ": " << verified.error();
        }
    }
}

}  // namespace
}  // namespace velmora::update
