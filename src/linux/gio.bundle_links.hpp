#pragma once

// A program run from a release bundle is not installed anywhere the desktop
// looks, so it registers itself for the user: its own desktop entry in the
// user's applications folder, naming the bundle's program by absolute path,
// made the default handler of its link schemes. An installed program keeps
// the entry its installation put in place.

#include <filesystem>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

namespace velmora::linux_shell {

// The file name of the entry, which is also its desktop id.
inline constexpr std::string_view bundle_entry_id = "velmora-desktop.desktop";

// The bundle's shipped entry with its program and icon named inside `bundle`
// and one MIME type per scheme.
tl::expected<std::string, std::string> bundle_desktop_entry(
    std::string_view shipped_entry, const std::filesystem::path& bundle,
    const std::vector<std::string>& schemes);

// The text of a mimeapps.list with `desktop_id` as the default handler of
// each scheme; every other line stays.
tl::expected<std::string, std::string> with_default_handler(std::string_view mimeapps,
                                                            const std::vector<std::string>& schemes,
                                                            std::string_view desktop_id);

struct UserFolders {
    std::filesystem::path data_home;
    std::filesystem::path config_home;
};

// Writes what differs of the entry and the defaults, each file replaced in one
// step; answers whether anything was written.
tl::expected<bool, std::string> register_bundle_links(const std::filesystem::path& bundle,
                                                      const std::vector<std::string>& schemes,
                                                      const UserFolders& folders);

// Registers the bundle for the user's XDG folders and logs what went wrong;
// refreshes the desktop database after a change when its tool is installed.
void register_bundle_for_user(const std::filesystem::path& bundle,
                              const std::vector<std::string>& schemes);

}  // namespace velmora::linux_shell
