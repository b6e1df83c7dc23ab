/*
 * Checks the compressed embedded assets: the compiled-in texts must equal the files on disk, the
 * overlay page must come back byte-for-byte from its "/dictation.html" key, its stored size must
 * be smaller than the text, and near-miss keys must find nothing.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "assets/assets.hpp"

namespace velmora::assets {
namespace {

std::string read_source_file(const char* path) {
    std::ifstream in(path, std::ios::binary);
    // A file that fails to open records a failure but still yields an empty string, so the
    // comparison that follows fails as well.
    EXPECT_TRUE(in) << path;
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(EmbeddedAssets, CompiledInTextsMatchTheSourceFiles) {
    EXPECT_EQ(overlay_page(), read_source_file(VELMORA_OVERLAY_PAGE_PATH));
    EXPECT_EQ(bridge_script(), read_source_file(VELMORA_BRIDGE_SCRIPT_PATH));
}

TEST(EmbeddedAssets, OverlayPageDecompressesByteForByte) {
    const auto page = embedded_asset("/dictation.html");
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(*page, overlay_page());
    // Every read decompresses afresh into a value of its own.
    EXPECT_EQ(embedded_asset("/dictation.html"), page);
}

TEST(EmbeddedAssets, StoredFormIsCompressed) {
    const auto size = embedded_asset_compressed_size("/dictation.html");
    EXPECT_GT(size, 0u);
    EXPECT_LT(size, overlay_page().size());
}

TEST(EmbeddedAssets, OtherKeysFindNothing) {
    // Covers empty keys, missing or doubled slashes, other case, trailing characters and other
    // asset names.
    for (const std::string_view key :
         {"", "/", "dictation.html", "/dictation.htm", "/dictation.html/", "/Dictation.html",
          "/dictation.html ", "/bridge.js", "/index.html", "//dictation.html"}) {
        EXPECT_EQ(embedded_asset(key), std::nullopt) << '"' << key << '"';
        EXPECT_EQ(embedded_asset_compressed_size(key), 0u) << '"' << key << '"';
    }
}

}  // namespace
}  // namespace velmora::assets
