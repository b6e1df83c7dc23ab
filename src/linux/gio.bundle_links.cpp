/*
 * Makes a release bundle the user's handler of its link schemes through two text transformations
 * and two writes. bundle_desktop_entry rewrites the shipped desktop entry so that Exec and Icon
 * name files inside the bundle by absolute path and MimeType lists one x-scheme-handler type per
 * scheme. with_default_handler edits the user's mimeapps.list so that the entry is the default and
 * comes first in the added associations. register_bundle_links writes both results through
 * write_if_changed, which skips identical content, and register_bundle_for_user supplies the XDG
 * folders, logs failures and refreshes the desktop database only after a change.
 */
#include "linux/gio.bundle_links.hpp"

#include <glib.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <sstream>
#include <system_error>

#include "linux/gobject.ptr.hpp"
#include "shell/bundle.hpp"
#include "support/log.hpp"

namespace velmora::linux_shell {
namespace fs = std::filesystem;
namespace {

using KeyFile = Handle<GKeyFile, g_key_file_free>;

constexpr char entry_group[] = "Desktop Entry";
constexpr char defaults_group[] = "Default Applications";
constexpr char added_group[] = "Added Associations";
constexpr char bundle_icon[] = "share/icons/hicolor/256x256/apps/velmora-desktop.png";
constexpr char shipped_entry_path[] = "share/applications/velmora-desktop.desktop";

// Gives every error answer here one shape; it converts to any tl::expected whose error is a
// string.
tl::unexpected<std::string> failure(std::string message) {
    return tl::unexpected(std::move(message));
}

// Takes ownership of the GError so that it is freed; a null error reads as "unknown error".
std::string error_text(GError* raw) {
    GErrorPtr error(raw);
    return error ? error->message : "unknown error";
}

// For example, the scheme mail gives x-scheme-handler/mail.
std::string mime_type(const std::string& scheme) {
    return "x-scheme-handler/" + scheme;
}

// A desktop entry holds UTF-8 lines; a path that is not, or that holds a
// control character, cannot be named in one. Nor can a percent sign: GIO
// looks for the program before it undoes the doubling of percent signs.
bool fits_in_entry(const std::string& text) {
    return g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr) &&
           std::none_of(text.begin(), text.end(), [](char c) {
               // The cast to unsigned keeps the bytes of multibyte UTF-8 characters, which are
               // negative as plain char on many platforms, from counting as control characters.
               return static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == '%';
           });
}

// One argument of an Exec line: quoted, with the characters that are special
// inside the quotes escaped. The key file escapes the backslashes once more
// when it is written.
std::string exec_argument(std::string_view text) {
    std::string quoted = "\"";
    for (char c : text) {
        // A path /x$y becomes "/x\$y", quotes included.
        if (c == '"' || c == '`' || c == '$' || c == '\\') {
            quoted += '\\';
        }
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

tl::expected<KeyFile, std::string> load_key_file(std::string_view text) {
    KeyFile file(g_key_file_new());
    // Empty text, such as a missing mimeapps.list, starts a blank key file instead of going to the
    // parser.
    if (text.empty()) {
        return file;
    }
    GError* error = nullptr;
    // Comments and translated keys are kept so that writing the file back loses none of them.
    if (!g_key_file_load_from_data(
            file.get(), text.data(), text.size(),
            static_cast<GKeyFileFlags>(G_KEY_FILE_KEEP_COMMENTS | G_KEY_FILE_KEEP_TRANSLATIONS),
            &error)) {
        return failure(error_text(error));
    }
    return file;
}

std::string key_file_text(GKeyFile* file) {
    gsize length = 0;
    // Returns the key file's whole text at its given length; a null result becomes an empty
    // string.
    GCharPtr data(g_key_file_to_data(file, &length, nullptr));
    return data ? std::string(data.get(), length) : std::string();
}

std::optional<std::string> read_text(const fs::path& path) {
    // Binary mode keeps the bytes exactly as stored, so the comparison in write_if_changed is
    // exact; a file that cannot be opened answers nothing.
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Written to a new file that then takes the old one's name, so a reader never
// sees half a file; nothing is written when the content is already there.
tl::expected<bool, std::string> write_if_changed(const fs::path& path, const std::string& text) {
    // A missing file reads as nullopt, which never equals the text, so a missing file is always
    // written.
    if (read_text(path) == text) {
        return false;
    }
    std::error_code made;
    // Errors go into the error_code and are ignored; a folder that could not be made shows up as
    // the write's failure.
    fs::create_directories(path.parent_path(), made);
    GError* error = nullptr;
    if (!g_file_set_contents(path.c_str(), text.data(), static_cast<gssize>(text.size()), &error)) {
        return failure("cannot write " + path.string() + ": " + error_text(error));
    }
    return true;
}

bool is_default(GKeyFile* file, const std::string& type, std::string_view desktop_id) {
    // Reads only the Default Applications value. A trailing semicolon is allowed, so "id" and
    // "id;" both count, but a list that names another id first does not.
    GCharPtr current(g_key_file_get_string(file, defaults_group, type.c_str(), nullptr));
    if (!current) {
        return false;
    }
    std::string_view value(current.get());
    if (value.ends_with(';')) {
        value.remove_suffix(1);
    }
    return value == desktop_id;
}

bool is_associated(GKeyFile* file, const std::string& type, std::string_view desktop_id) {
    gsize count = 0;
    Handle<gchar*, g_strfreev> ids(
        g_key_file_get_string_list(file, added_group, type.c_str(), &count, nullptr));
    // Compares exactly against each listed id; count stays zero when the key or group is absent.
    for (gsize i = 0; i < count; ++i) {
        if (desktop_id == ids.get()[i]) {
            return true;
        }
    }
    return false;
}

// Ours first, the others kept after it.
void associate(GKeyFile* file, const std::string& type, std::string_view desktop_id) {
    gsize count = 0;
    Handle<gchar*, g_strfreev> ids(
        g_key_file_get_string_list(file, added_group, type.c_str(), &count, nullptr));
    // Our id leads and the existing ids follow in their order. The caller only calls this when our
    // id is absent, so no duplicate arises.
    std::vector<std::string> kept{std::string(desktop_id)};
    for (gsize i = 0; i < count; ++i) {
        kept.emplace_back(ids.get()[i]);
    }
    // list only borrows the characters held in kept, so kept must stay alive until the set call.
    std::vector<const gchar*> list;
    list.reserve(kept.size());
    for (const auto& id : kept) {
        list.push_back(id.c_str());
    }
    g_key_file_set_string_list(file, added_group, type.c_str(), list.data(), list.size());
}

void refresh_desktop_database(const fs::path& applications) {
    // Without the tool on PATH, the refresh is skipped silently.
    GCharPtr tool(g_find_program_in_path("update-desktop-database"));
    if (!tool) {
        return;
    }
    std::string folder = applications.string();
    // The const_cast only fits the literal to GLib's gchar* argv type; tool and folder must
    // outlive the spawn.
    std::vector<gchar*> argv{tool.get(), const_cast<gchar*>("-q"), folder.data(), nullptr};
    gint status = 0;
    GError* error = nullptr;
    // Failure covers both a spawn that could not start and a tool that exited with an error; only
    // the first leaves a GError to report.
    if (!g_spawn_sync(
            nullptr, argv.data(), nullptr,
            static_cast<GSpawnFlags>(G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL),
            nullptr, nullptr, nullptr, nullptr, &status, &error) ||
        !g_spawn_check_wait_status(status, nullptr)) {
        log_line(LogArea::deep_link,
                 "update-desktop-database failed for " + folder +
                     (error != nullptr ? ": " + error_text(error) : std::string()));
    }
}

}  // namespace

tl::expected<std::string, std::string> bundle_desktop_entry(
    std::string_view shipped_entry, const fs::path& bundle,
    const std::vector<std::string>& schemes) {
    const auto program = (bundle / shell::bundle_program).string();
    const auto icon = (bundle / bundle_icon).string();
    // Only the program path is checked. A relative bundle would give a path that depends on the
    // launcher's working folder.
    if (!bundle.is_absolute() || !fits_in_entry(program)) {
        return failure("the path " + bundle.string() + " cannot be named in a desktop entry");
    }
    auto file = load_key_file(shipped_entry);
    if (!file) {
        return failure("the bundle's desktop entry does not read: " + file.error());
    }
    if (!g_key_file_has_group(file->get(), entry_group)) {
        return failure("the bundle's desktop entry has no [Desktop Entry] group");
    }
    // %u lets the desktop pass one URL as the program's argument, as in "/opt/b/bin/app" %u.
    const auto exec = exec_argument(program) + " %u";
    g_key_file_set_string(file->get(), entry_group, "Exec", exec.c_str());
    g_key_file_set_string(file->get(), entry_group, "Icon", icon.c_str());
    std::string types;
    for (const auto& scheme : schemes) {
        types += mime_type(scheme) + ";";
    }
    // set_value stores the text as given, a semicolon after each type; with no schemes the value
    // is empty.
    g_key_file_set_value(file->get(), entry_group, "MimeType", types.c_str());
    return key_file_text(file->get());
}

tl::expected<std::string, std::string> with_default_handler(std::string_view mimeapps,
                                                            const std::vector<std::string>& schemes,
                                                            std::string_view desktop_id) {
    auto file = load_key_file(mimeapps);
    if (!file) {
        return failure("mimeapps.list does not read: " + file.error());
    }
    // Records whether any scheme needed a change, so that untouched text comes back as it was.
    bool changed = false;
    const std::string id(desktop_id);
    for (const auto& scheme : schemes) {
        const auto type = mime_type(scheme);
        if (!is_default(file->get(), type, desktop_id)) {
            // Replaces any existing default for this type, whatever it named.
            g_key_file_set_string(file->get(), defaults_group, type.c_str(), id.c_str());
            changed = true;
        }
        if (!is_associated(file->get(), type, desktop_id)) {
            associate(file->get(), type, desktop_id);
            changed = true;
        }
    }
    // Untouched, the user's own formatting stays byte for byte.
    return changed ? key_file_text(file->get()) : std::string(mimeapps);
}

tl::expected<bool, std::string> register_bundle_links(const fs::path& bundle,
                                                      const std::vector<std::string>& schemes,
                                                      const UserFolders& folders) {
    // The shipped entry is the starting point; without it nothing is written.
    const auto shipped = read_text(bundle / shipped_entry_path);
    if (!shipped) {
        return failure("the bundle has no " + std::string(shipped_entry_path));
    }
    auto entry = bundle_desktop_entry(*shipped, bundle, schemes);
    if (!entry) {
        return tl::unexpected(std::move(entry.error()));
    }
    // The entry goes under data_home/applications with the desktop id as its file name, so the id
    // written into mimeapps.list resolves to it.
    auto wrote_entry =
        write_if_changed(folders.data_home / "applications" / bundle_entry_id, *entry);
    if (!wrote_entry) {
        // A failed entry write returns before mimeapps.list is edited.
        return wrote_entry;
    }
    const auto mimeapps_path = folders.config_home / "mimeapps.list";
    // A missing or unreadable mimeapps.list counts as empty, and with_default_handler fills in a
    // blank key file.
    const auto mimeapps = read_text(mimeapps_path).value_or("");
    auto defaults = with_default_handler(mimeapps, schemes, bundle_entry_id);
    if (!defaults) {
        return failure(mimeapps_path.string() + ": " + defaults.error());
    }
    auto wrote_defaults = write_if_changed(mimeapps_path, *defaults);
    if (!wrote_defaults) {
        return wrote_defaults;
    }
    // True when either file was written.
    return *wrote_entry || *wrote_defaults;
}

void register_bundle_for_user(const fs::path& bundle, const std::vector<std::string>& schemes) {
    // Uses GLib's XDG data and config folders for this user.
    const UserFolders folders{g_get_user_data_dir(), g_get_user_config_dir()};
    auto registered = register_bundle_links(bundle, schemes, folders);
    if (!registered) {
        log_line(LogArea::deep_link,
                 "cannot register this bundle as the handler of its links: " + registered.error());
        return;
    }
    // A registration that changed nothing neither refreshes nor logs, so repeated launches stay
    // quiet.
    if (*registered) {
        refresh_desktop_database(folders.data_home / "applications");
        log_line(LogArea::deep_link, "registered " + (bundle / shell::bundle_program).string() +
                                         " as the handler of its links");
    }
}

}  // namespace velmora::linux_shell
