/*
 * Tests desktop-entry and URL-scheme handler registration on Linux against real GIO and the file
 * system. Each test works in a fresh temporary folder and builds a bundle holding the shipped
 * entry and a shell script in place of the program, which records the arguments it receives. The
 * tests check four things. The rewritten entry names the bundle's own program and icon, and GIO
 * can start it with a link. Paths an entry cannot express are refused. mimeapps.list edits keep
 * the user's other lines, and registering again rewrites only files whose content changed.
 */
#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "linux/gio.bundle_links.hpp"
#include "linux/gobject.ptr.hpp"

namespace velmora::linux_shell {
namespace {

namespace fs = std::filesystem;
using Schemes = std::vector<std::string>;

const Schemes schemes{"velmora-desktop"};

// The entry a bundle ships, with bare names in Exec and Icon. The tests expect
// bundle_desktop_entry to replace these with paths inside the bundle and keep every other key.
constexpr char shipped_entry[] =
    "[Desktop Entry]\n"
    "Type=Application\n"
    "Name=Velmora\n"
    "Exec=velmora-desktop %u\n"
    "Icon=velmora-desktop\n"
    "MimeType=x-scheme-handler/velmora-desktop;\n"
    "StartupWMClass=velmora-desktop\n";

// A folder made by mkdtemp under the system temporary directory, removed with everything in it
// when the object goes away; removal errors are ignored.
class TempDir {
  public:
    TempDir() {
        auto pattern = (fs::temp_directory_path() / "bundle-links-XXXXXX").string();
        // mkdtemp replaces the XXXXXX in the pattern's own buffer, so each TempDir gets its own
        // name.
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempDir() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_file(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// A bundle whose program writes the arguments it was started with to `record`.
fs::path make_bundle(const fs::path& bundle, const fs::path& record) {
    write_file(bundle / "share/applications/velmora-desktop.desktop", shipped_entry);
    // The script writes $0 and each argument on its own line to record.part, then renames that
    // file to record. This way wait_for_file never reads a half-written file.
    write_file(bundle / "bin/velmora-desktop",
               "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > '" + record.string() + ".part'\nmv '" +
                   record.string() + ".part' '" + record.string() + "'\n");
    // owner_all gives the owner read, write and execute, so the script can be started.
    fs::permissions(bundle / "bin/velmora-desktop", fs::perms::owner_all);
    return bundle;
}

std::string wait_for_file(const fs::path& path) {
    // Polls every 20 ms for up to a minute, because GIO starts the program without waiting for it.
    // On timeout it reads whatever is there, and the comparison then fails.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!fs::exists(path) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return read_file(path);
}

// GIO itself starts the program the entry names, with the link as its one
// argument, wherever the bundle is and whatever its path holds.
TEST(BundleLinks, TheEntryStartsTheBundlesProgramWithTheLink) {
    // The third name holds characters that shell and desktop-entry quoting treat specially: double
    // and single quotes, dollar, backslash, backtick and tilde.
    for (const std::string folder :
         {"plain", "with spaces", R"(quote" dollar$HOME back\slash `tick` 'single' ~)"}) {
        TempDir dir;
        const auto bundle = make_bundle(dir.path() / folder / "velmora", dir.path() / "record");
        auto entry = bundle_desktop_entry(shipped_entry, bundle, schemes);
        ASSERT_TRUE(entry) << entry.error();

        Handle<GKeyFile, g_key_file_free> file(g_key_file_new());
        ASSERT_TRUE(g_key_file_load_from_data(file.get(), entry->data(), entry->size(),
                                              G_KEY_FILE_NONE, nullptr))
            << *entry;
        GCharPtr icon(g_key_file_get_string(file.get(), "Desktop Entry", "Icon", nullptr));
        EXPECT_EQ(fs::path(icon.get()),
                  bundle / "share/icons/hicolor/256x256/apps/velmora-desktop.png");
        GCharPtr types(g_key_file_get_value(file.get(), "Desktop Entry", "MimeType", nullptr));
        EXPECT_STREQ(types.get(), "x-scheme-handler/velmora-desktop;");
        GCharPtr name(g_key_file_get_string(file.get(), "Desktop Entry", "Name", nullptr));
        EXPECT_STREQ(name.get(), "Velmora") << "the rest of the shipped entry stays";

        auto info =
            GObjectPtr<GDesktopAppInfo>::adopt(g_desktop_app_info_new_from_keyfile(file.get()));
        ASSERT_TRUE(info) << *entry;
        const std::string link = "velmora-desktop://auth/callback?code=" + std::string(64, 'a');
        // A one-element GList built on the stack, in the order data, next, prev, with both links
        // null.
        GList uris{const_cast<char*>(link.c_str()), nullptr, nullptr};
        GError* raw = nullptr;
        ASSERT_TRUE(g_app_info_launch_uris(G_APP_INFO(info.get()), &uris, nullptr, &raw))
            << (raw != nullptr ? raw->message : "") << "\n"
            << *entry;
        // The first line is $0, which shows the script inside this bundle was started. The second
        // is the link unchanged, which shows it arrived as one argument.
        EXPECT_EQ(wait_for_file(dir.path() / "record"),
                  (bundle / "bin/velmora-desktop").string() + "\n" + link + "\n")
            << folder;
    }
}

TEST(BundleLinks, APathThatCannotBeNamedInAnEntryIsRefused) {
    // Each is refused: a relative path, a newline, a byte that is not valid UTF-8, and %u, which
    // Exec would read as a field code.
    for (const auto& bundle : {fs::path("relative/velmora"), fs::path("/opt/new\nline"),
                               fs::path("/opt/\xff"), fs::path("/opt/100%u")}) {
        auto entry = bundle_desktop_entry(shipped_entry, bundle, schemes);
        EXPECT_FALSE(entry) << bundle;
    }
    // The shipped text must itself be a desktop entry. Text that is not a key file, or a key file
    // without a Desktop Entry group, is refused too.
    EXPECT_FALSE(bundle_desktop_entry("not a desktop entry", "/opt/velmora", schemes));
    EXPECT_FALSE(bundle_desktop_entry("[Other]\nA=b\n", "/opt/velmora", schemes));
}

TEST(BundleLinks, TheDefaultHandlerIsSetAndEveryOtherLineKept) {
    const std::string others =
        "# the user's own\n"
        "[Default Applications]\n"
        "x-scheme-handler/https=browser.desktop\n"
        "x-scheme-handler/velmora-desktop=old-velmora.desktop\n"
        "\n"
        "[Added Associations]\n"
        "x-scheme-handler/velmora-desktop=old-velmora.desktop;\n"
        "text/plain=editor.desktop;\n";
    auto updated = with_default_handler(others, schemes, "velmora-desktop.desktop");
    ASSERT_TRUE(updated) << updated.error();
    Handle<GKeyFile, g_key_file_free> file(g_key_file_new());
    ASSERT_TRUE(g_key_file_load_from_data(file.get(), updated->data(), updated->size(),
                                          G_KEY_FILE_KEEP_COMMENTS, nullptr));
    auto value = [&](const char* group, const char* key) {
        GCharPtr text(g_key_file_get_value(file.get(), group, key, nullptr));
        return std::string(text ? text.get() : "(none)");
    };
    EXPECT_EQ(value("Default Applications", "x-scheme-handler/velmora-desktop"),
              "velmora-desktop.desktop");
    EXPECT_EQ(value("Default Applications", "x-scheme-handler/https"), "browser.desktop");
    // The new handler goes at the front of the list, and the old one stays after it.
    EXPECT_EQ(value("Added Associations", "x-scheme-handler/velmora-desktop"),
              "velmora-desktop.desktop;old-velmora.desktop;");
    EXPECT_EQ(value("Added Associations", "text/plain"), "editor.desktop;");
    EXPECT_NE(updated->find("# the user's own"), std::string::npos);

    auto again = with_default_handler(*updated, schemes, "velmora-desktop.desktop");
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *updated) << "registered already: nothing changes";
    // GIO writes its lists with a trailing semicolon, hand-written files often without.
    const std::string by_hand =
        "[Default Applications]\nx-scheme-handler/velmora-desktop=velmora-desktop.desktop;\n"
        "[Added Associations]\nx-scheme-handler/velmora-desktop=velmora-desktop.desktop\n";
    // Entries that already match, with or without a trailing semicolon, leave the text byte for
    // byte as it was.
    EXPECT_EQ(with_default_handler(by_hand, schemes, "velmora-desktop.desktop").value(), by_hand);

    auto fresh = with_default_handler("", schemes, "velmora-desktop.desktop");
    ASSERT_TRUE(fresh);
    EXPECT_NE(fresh->find("x-scheme-handler/velmora-desktop=velmora-desktop.desktop"),
              std::string::npos);
    // A key outside any group is not a valid key file, so the update fails.
    EXPECT_FALSE(with_default_handler("no group=here\n", schemes, "velmora-desktop.desktop"));
}

TEST(BundleLinks, RegisteringWritesOnlyWhatChanged) {
    TempDir dir;
    const UserFolders folders{dir.path() / "data", dir.path() / "config"};
    const auto entry_path = folders.data_home / "applications/velmora-desktop.desktop";
    const auto mimeapps = folders.config_home / "mimeapps.list";
    write_file(folders.data_home / "applications/other.desktop", "[Desktop Entry]\nName=Other\n");
    auto bundle = make_bundle(dir.path() / "opt/velmora", dir.path() / "record");

    auto first = register_bundle_links(bundle, schemes, folders);
    ASSERT_TRUE(first) << first.error();
    EXPECT_TRUE(*first);
    EXPECT_NE(read_file(entry_path).find("Exec=\"" + (bundle / "bin/velmora-desktop").string()),
              std::string::npos);
    EXPECT_NE(read_file(mimeapps).find("velmora-desktop.desktop"), std::string::npos);
    // Inode numbers show whether a file was replaced, since a write through a new file and a
    // rename would give a new inode.
    struct stat entry_before {};
    struct stat mimeapps_before {};
    ::stat(entry_path.c_str(), &entry_before);
    ::stat(mimeapps.c_str(), &mimeapps_before);

    auto second = register_bundle_links(bundle, schemes, folders);
    ASSERT_TRUE(second) << second.error();
    // false means nothing had changed, so nothing was written.
    EXPECT_FALSE(*second);
    struct stat entry_after {};
    struct stat mimeapps_after {};
    ::stat(entry_path.c_str(), &entry_after);
    ::stat(mimeapps.c_str(), &mimeapps_after);
    EXPECT_EQ(entry_after.st_ino, entry_before.st_ino) << "rewritten though unchanged";
    EXPECT_EQ(mimeapps_after.st_ino, mimeapps_before.st_ino) << "rewritten though unchanged";

    // Moved: the entry follows the bundle, in one replacement of the file.
    fs::rename(dir.path() / "opt", dir.path() / "moved");
    bundle = dir.path() / "moved/velmora";
    auto moved = register_bundle_links(bundle, schemes, folders);
    ASSERT_TRUE(moved) << moved.error();
    EXPECT_TRUE(*moved);
    EXPECT_NE(read_file(entry_path).find((bundle / "bin/velmora-desktop").string()),
              std::string::npos);
    EXPECT_EQ(read_file(folders.data_home / "applications/other.desktop"),
              "[Desktop Entry]\nName=Other\n");
    std::vector<std::string> names;
    for (const auto& item : fs::directory_iterator(folders.data_home / "applications")) {
        names.push_back(item.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    // Only the two entries remain, so the replacement left no temporary file behind.
    EXPECT_EQ(names, (std::vector<std::string>{"other.desktop", "velmora-desktop.desktop"}));

    // With the shipped entry gone from the bundle, registering fails and leaves the installed
    // entry as it was.
    fs::remove(bundle / "share/applications/velmora-desktop.desktop");
    const auto kept = read_file(entry_path);
    EXPECT_FALSE(register_bundle_links(bundle, schemes, folders));
    EXPECT_EQ(read_file(entry_path), kept);
}

}  // namespace
}  // namespace velmora::linux_shell
