#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// The program's text assets, compiled in at build time.
namespace velmora::assets {

// The dictation overlay page, as its scheme handler serves it.
std::string_view overlay_page();

// The desktop bridge script injected into the main webview.
std::string_view bridge_script();

// The packaged frontend asset under `key` ("/dictation.html" is the only one), decompressed
// afresh on every call; nullopt for any other key.
std::optional<std::string> embedded_asset(std::string_view key);

// The stored (Brotli-compressed) size of the asset under `key`; 0 for an unknown key.
std::size_t embedded_asset_compressed_size(std::string_view key);

}  // namespace velmora::assets
