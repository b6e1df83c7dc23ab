/*
 * Tests the self-update code in update/bundle: finding the installed bundle from the executable's
 * path, unpacking a gzip tarball with extract_package, and swapping a new bundle in with
 * install_bundle. Packages are built with write_tarball from TarEntry lists and passed as
 * read-only descriptors. Snapshots of the temporary folder before and after prove two things: a
 * refused package writes nothing outside its own output, and a failed install leaves the whole
 * tree as it was. Most cases are links or paths that could write or point outside the destination;
 * each must be refused with the offending entry named.
 */
#include "update/bundle.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "update_files.hpp"

namespace velmora::update {
namespace {

namespace fs = std::filesystem;
using testing::snapshot;
using testing::TarEntry;
using testing::TempDir;
using testing::write_file;
using testing::write_tarball;
using Kind = TarEntry::Kind;

FileDescriptor open_file(const fs::path& path) {
    // Opens read-only. The tests pass the raw descriptor from get() to the update functions, which
    // read the package through it.
    return FileDescriptor(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
}

// A bundle at <folder>/velmora holding version 1.1.0, as the program finds itself.
fs::path make_installed_bundle(const fs::path& folder) {
    const auto bundle = folder / "velmora";
    // bundle_of looks for this marker beside bin.
    write_file(bundle / "velmora-desktop.bundle", "velmora-desktop\n");
    // The owner and group may run the script; others get no rights.
    write_file(bundle / "bin/velmora-desktop", "#!/bin/sh\necho 1.1.0\n",
               fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    write_file(bundle / "share/velmora-desktop/version", "1.1.0");
    // Absent from every new package, so after an install its absence shows that the old tree was
    // replaced rather than merged into.
    write_file(bundle / "share/velmora-desktop/only-in-old", "old");
    return bundle;
}

// bundle_of accepts only an executable in a folder named bin whose parent holds the marker as a
// file. A bin without a marker, a marker beside a folder other than bin, a marker that is a
// directory, and an executable at the filesystem root all give the same "not installed" error.
TEST(Bundle, IsFoundOnlyAboveBinWithTheMarker) {
    TempDir dir;
    const auto bundle = make_installed_bundle(dir.path());
    auto found = bundle_of(bundle / "bin/velmora-desktop");
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(*found, bundle);

    write_file(dir.path() / "prefix/bin/velmora-desktop", "");
    write_file(dir.path() / "tree/src/program/velmora-desktop", "");
    write_file(dir.path() / "tree/src/velmora-desktop.bundle", "");
    fs::create_directories(dir.path() / "marker-dir/velmora-desktop.bundle");
    write_file(dir.path() / "marker-dir/bin/velmora-desktop", "");
    for (const auto& executable : {
             dir.path() / "prefix/bin/velmora-desktop",
             dir.path() / "tree/src/program/velmora-desktop",
             dir.path() / "marker-dir/bin/velmora-desktop",
             fs::path("/velmora-desktop"),
         }) {
        auto missing = bundle_of(executable);
        ASSERT_FALSE(missing) << executable;
        EXPECT_NE(missing.error().find("not installed from a release bundle"), std::string::npos);
    }
}

TEST(Bundle, ExtractionRefusesEveryEntryThatCouldReachOutside) {
    // Each case is a whole package, and its last entry is the one that must be refused and named
    // in the error. Besides paths and link texts that leave the folder, the list includes link
    // chains whose texts each stay inside but resolve above v, an empty link text, hard links to
    // outside paths, and device and fifo entries.
    const std::vector<TarEntry> unsafe[] = {
        {{"../escaped", Kind::file, "x"}},
        {{"v/../../escaped", Kind::file, "x"}},
        {{"/tmp/escaped-absolute", Kind::file, "x"}},
        {{"v/link", Kind::symlink, "/etc"}},
        {{"v/link", Kind::symlink, "../../escaped"}},
        {{"v/a/link", Kind::symlink, "../../../escaped"}},
        // The folder beside the installed bundle.
        {{"v/share/link", Kind::symlink, "../.."}},
        {{"v/link", Kind::symlink, "a/../../x"}},
        // Each text stays inside; followed, the chain reaches above "v".
        {{"v/y", Kind::symlink, "."}, {"v/esc", Kind::symlink, "y/y/y/../.."}},
        {{"v/b", Kind::symlink, "."}, {"v/a", Kind::symlink, "b/.."}},
        {{"v/bin", Kind::directory, "", 0755},
         {"v/up", Kind::symlink, "bin/.."},
         {"v/deep", Kind::symlink, "up/up/.."}},
        {{"v/link", Kind::symlink, ""}},
        {{"v/file", Kind::file, "x"}, {"v/hard", Kind::hardlink, "../escaped"}},
        {{"v/hard", Kind::hardlink, "/etc/passwd"}},
        {{"v/null", Kind::character_device, ""}},
        {{"v/pipe", Kind::fifo, ""}},
    };
    for (const auto& entries : unsafe) {
        TempDir dir;
        const auto destination = dir.path() / "staging";
        fs::create_directories(destination);
        write_tarball(dir.path() / "package.tar.gz", entries);
        const auto before = snapshot(dir.path());
        auto package = open_file(dir.path() / "package.tar.gz");
        auto extracted = extract_package(package.get(), destination);
        const auto& last = entries.back().path;
        ASSERT_FALSE(extracted) << last;
        // Leading slashes are stripped before searching, so the absolute entry only needs
        // "tmp/escaped-absolute" in the message.
        EXPECT_NE(extracted.error().find(last.substr(last.find_first_not_of('/'))),
                  std::string::npos)
            << extracted.error();
        EXPECT_FALSE(fs::exists(dir.path() / "escaped")) << last;
        // Anything new after the failure must lie under staging/v. Partial output inside the
        // destination is allowed, but any file beside it fails.
        for (const auto& [path, content] : snapshot(dir.path())) {
            EXPECT_TRUE(before.contains(path) || path.starts_with("staging/v")) << path;
        }
    }
}

// A link's meaning can change with an entry that comes after it; links that
// lead nowhere but round in a loop are refused too. Refused links are removed.
TEST(Bundle, ExtractionJudgesLinksOnceEverythingIsUnpacked) {
    // Both packages can only be judged once all entries exist. In the first, a is written before b
    // exists, so b/.. cannot be resolved yet; in the second, a and b point at each other.
    const std::vector<TarEntry> cases[] = {
        {{"v/a", Kind::symlink, "b/.."}, {"v/b", Kind::symlink, "."}},
        {{"v/a", Kind::symlink, "b"}, {"v/b", Kind::symlink, "a"}},
    };
    for (const auto& entries : cases) {
        TempDir dir;
        write_tarball(dir.path() / "package.tar.gz", entries);
        auto package = open_file(dir.path() / "package.tar.gz");
        auto extracted = extract_package(package.get(), dir.path() / "out");
        ASSERT_FALSE(extracted) << entries.front().data;
        EXPECT_EQ(extracted.error(), "the package holds a link pointing outside its folder: v/a");
        // The refused link must be gone, not left in place for a later step to follow.
        EXPECT_FALSE(fs::is_symlink(dir.path() / "out/v/a")) << entries.front().data;
    }
}

TEST(Bundle, ExtractionStopsAtItsLimitsBeforeWritingTheEntryBeyond) {
    // The limits are 1 MiB of content and 4 entries. Each case passes one limit by exactly one
    // unit: five entries, 1 MiB + 1 bytes in one file, or (1 MiB − 1) + 2 bytes across two files.
    const UnpackLimits limits{std::uint64_t{1} << 20, 4};
    struct Case {
        std::string name;
        std::vector<TarEntry> entries;
        std::string error;
    };
    const std::string mebibyte(std::size_t{1} << 20, '\0');
    const Case cases[] = {
        {"one entry too many",
         {{"v/1", Kind::file, "a"},
          {"v/2", Kind::file, "b"},
          {"v/3", Kind::file, "c"},
          {"v/4", Kind::file, "d"},
          {"v/5", Kind::file, "e"}},
         "the package holds more than 4 entries"},
        {"one byte too many",
         {{"v/big", Kind::file, mebibyte + "x"}},
         "the package unpacks to more than 1 MiB"},
        {"too many bytes together",
         {{"v/half", Kind::file, mebibyte.substr(1)}, {"v/more", Kind::file, "xy"}},
         "the package unpacks to more than 1 MiB"},
    };
    for (const auto& item : cases) {
        TempDir dir;
        write_tarball(dir.path() / "package.tar.gz", item.entries);
        auto package = open_file(dir.path() / "package.tar.gz");
        auto extracted = extract_package(package.get(), dir.path() / "out", limits);
        ASSERT_FALSE(extracted) << item.name;
        EXPECT_EQ(extracted.error(), item.error) << item.name;
        // The entry past the limit must not exist, so the check has to come before it is written.
        EXPECT_FALSE(fs::exists(dir.path() / "out" / item.entries.back().path)) << item.name;
    }
    TempDir dir;
    // (1 MiB − 2) + 2 bytes is exactly 1 MiB and must pass, so the byte limit is inclusive.
    write_tarball(dir.path() / "package.tar.gz",
                  {{"v/a", Kind::file, mebibyte.substr(2)}, {"v/b", Kind::file, "xy"}});
    auto package = open_file(dir.path() / "package.tar.gz");
    auto extracted = extract_package(package.get(), dir.path() / "out", limits);
    EXPECT_TRUE(extracted) << "exactly at the limit: " << extracted.error();
}

TEST(Bundle, ExtractionKeepsLinksThatStayInside) {
    TempDir dir;
    // Links that resolve inside the bundle must survive. This includes ones passing through y,
    // which points to its own folder, so a text that climbs and comes back stays inside.
    auto entries = testing::bundle_entries("v", "1.2.0");
    entries.push_back({"v/bin/alias", Kind::symlink, "velmora-desktop"});
    entries.push_back({"v/share/up", Kind::symlink, "../bin/./velmora-desktop"});
    entries.push_back({"v/y", Kind::symlink, "."});
    entries.push_back({"v/share/chain", Kind::symlink, "../y/y/y/bin/velmora-desktop"});
    entries.push_back({"v/share/top", Kind::symlink, "../y/share/.."});
    // A hard link names its target by archive path from the package root, not relative to the
    // link.
    entries.push_back({"v/share/hard", Kind::hardlink, "v/share/velmora-desktop/version"});
    write_tarball(dir.path() / "package.tar.gz", entries);
    auto package = open_file(dir.path() / "package.tar.gz");
    auto extracted = extract_package(package.get(), dir.path() / "out");
    ASSERT_TRUE(extracted) << extracted.error();
    EXPECT_EQ(fs::read_symlink(dir.path() / "out/v/bin/alias"), "velmora-desktop");
    EXPECT_EQ(testing::read_file(dir.path() / "out/v/share/hard"), "1.2.0");
    // read_file follows the link, which proves its target was unpacked where the text says.
    EXPECT_EQ(testing::read_file(dir.path() / "out/v/bin/alias"), "#!/bin/sh\necho 1.2.0\n");
    EXPECT_EQ(testing::read_file(dir.path() / "out/v/share/chain"), "#!/bin/sh\necho 1.2.0\n");
}

// Every kind of bad input must give an error starting with "the package ", so callers can rely on
// that prefix whatever the library reported.
TEST(Bundle, ExtractionRefusesWhatIsNotAGzipTarball) {
    TempDir dir;
    // The last is an empty gzip stream cut off before its trailer: libarchive gives no message.
    for (const auto& content :
         {std::string(), std::string("plain text"), std::string("\x1f\x8b\x08\x00garbage", 12),
          std::string("\x1f\x8b\x08\x00\x09\x00\x23\x6b\x02\xff\x03\x00", 12)}) {
        // The same path is rewritten on each pass; only the content changes.
        write_file(dir.path() / "package", content);
        auto package = open_file(dir.path() / "package");
        auto extracted = extract_package(package.get(), dir.path() / "out");
        ASSERT_FALSE(extracted) << content;
        EXPECT_TRUE(extracted.error().starts_with("the package ")) << extracted.error();
    }
}

// On success the bundle holds only the new content and its program stays executable. Leftovers of
// earlier runs for this bundle, .velmora.update-* and .velmora.download-*, are removed, while
// another bundle's leftover, unrelated folders and the package file itself stay.
TEST(Bundle, InstallSwapsTheBundleAndLeavesNothingBehind) {
    TempDir dir;
    const auto bundle = make_installed_bundle(dir.path());
    write_file(dir.path() / "neighbour/file", "not ours");
    // What an interrupted install left: a half-unpacked folder and a download.
    write_file(dir.path() / ".velmora.update-abc123/v/half", "partial");
    write_file(dir.path() / ".velmora.download-xyz789", "partial");
    write_file(dir.path() / ".other.update-abc123/kept", "another bundle's");
    // The package's top folder is not named like the installed bundle; the install still lands at
    // the bundle's own path.
    write_tarball(dir.path() / "package.tar.gz",
                  testing::bundle_entries("velmora-desktop-1.2.0-linux-x86_64", "1.2.0"));
    auto package = open_file(dir.path() / "package.tar.gz");

    auto installed = install_bundle(package.get(), bundle);
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(testing::read_file(bundle / "share/velmora-desktop/version"), "1.2.0");
    EXPECT_FALSE(fs::exists(bundle / "share/velmora-desktop/only-in-old"));
    EXPECT_EQ(::access((bundle / "bin/velmora-desktop").c_str(), X_OK), 0);
    std::vector<std::string> names;
    for (const auto& item : fs::directory_iterator(dir.path())) {
        names.push_back(item.path().filename().string());
    }
    // directory_iterator gives no set order, so the names are sorted before comparing.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".other.update-abc123", "neighbour",
                                               "package.tar.gz", "velmora"}));
}

// Each case must fail with a message containing its fragment and leave the snapshot of the whole
// temporary folder unchanged. Nothing may stay behind from unpacking, beside the bundle or inside
// it.
TEST(Bundle, AnInstallThatFailsLeavesTheBundleByteForByte) {
    const std::string top = "velmora-desktop-1.2.0-linux-x86_64";
    auto without = [&](std::string_view suffix) {
        auto entries = testing::bundle_entries(top, "1.2.0");
        std::erase_if(entries, [&](const TarEntry& entry) { return entry.path.ends_with(suffix); });
        return entries;
    };
    auto with = [&](TarEntry extra) {
        auto entries = testing::bundle_entries(top, "1.2.0");
        entries.push_back(std::move(extra));
        return entries;
    };
    auto not_executable = testing::bundle_entries(top, "1.2.0");
    not_executable[3].mode = 0644;
    struct Case {
        std::string name;
        std::vector<TarEntry> entries;
        std::string error;
    };
    const Case cases[] = {
        {"no marker", without(".bundle"), "not a bundle of this program"},
        {"no program", without("bin/velmora-desktop"), "not a bundle of this program"},
        {"program not executable", not_executable, "not a bundle of this program"},
        {"marker as a link", with({top + "/velmora-desktop.bundle", Kind::symlink, "bin"}),
         "not a bundle of this program"},
        {"two folders", with({"second", Kind::directory, "", 0755}), "one bundle folder"},
        {"loose file", testing::bundle_entries(".", "1.2.0"), "one bundle folder"},
        {"dot-dot entry", with({top + "/../escaped", Kind::file, "x"}), "outside its folder"},
        {"absolute entry", with({"/tmp/velmora-escaped", Kind::file, "x"}), "outside its folder"},
        {"outward link", with({top + "/share/out", Kind::symlink, "../../.."}),
         "outside its folder"},
    };
    for (const auto& item : cases) {
        TempDir dir;
        const auto bundle = make_installed_bundle(dir.path());
        write_tarball(dir.path() / "package.tar.gz", item.entries);
        const auto before = snapshot(dir.path());
        auto package = open_file(dir.path() / "package.tar.gz");
        auto installed = install_bundle(package.get(), bundle);
        ASSERT_FALSE(installed) << item.name;
        EXPECT_NE(installed.error().find(item.error), std::string::npos)
            << item.name << ": " << installed.error();
        EXPECT_EQ(snapshot(dir.path()), before) << item.name;
    }
}

// Root writes everywhere, so as root the install runs in a child that gave
// its rights up.
tl::expected<void, std::string> install_as_nobody(int package_fd, const fs::path& bundle) {
    // The drop of rights happens only in a forked child, so the test process keeps its own. The
    // child reports the outcome as text down the pipe and leaves with _exit, which skips the exit
    // handlers it copied from the test process.
    int channel[2];
    if (::pipe(channel) != 0) {
        return tl::unexpected(std::string("no pipe"));
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(channel[0]);
        std::string answer = "dropped no rights";
        // setgid must come first, because once the user id is dropped the group can no longer be
        // changed. If either call fails, the answer stays "dropped no rights" and the test fails
        // on the missing message.
        if (::setgid(65534) == 0 && ::setuid(65534) == 0) {
            auto installed = install_bundle(package_fd, bundle);
            answer = installed ? "installed" : installed.error();
        }
        [[maybe_unused]] auto written = ::write(channel[1], answer.data(), answer.size());
        ::_exit(0);
    }
    ::close(channel[1]);
    std::string answer;
    char buffer[512];
    // Reads until end of file, since one read may return only part of the message. A child that
    // dies before writing leaves the answer empty, which comes back as an error.
    for (ssize_t got; (got = ::read(channel[0], buffer, sizeof buffer)) > 0;) {
        answer.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(channel[0]);
    ::waitpid(child, nullptr, 0);
    // Only the exact text "installed" counts as success; anything else, including the install's
    // own message, is returned as the error.
    if (answer == "installed") {
        return {};
    }
    return tl::unexpected(answer);
}

TEST(Bundle, AFolderThatIsNotWritableIsAClearError) {
    TempDir dir;
    const auto bundle = make_installed_bundle(dir.path());
    write_tarball(dir.path() / "package.tar.gz", testing::bundle_entries("v", "1.2.0"));
    const auto before = snapshot(dir.path());
    auto package = open_file(dir.path() / "package.tar.gz");
    tl::expected<void, std::string> installed;
    if (::geteuid() == 0) {
        installed = install_as_nobody(package.get(), bundle);
    } else {
        // Without write permission on the bundle's parent, nothing can be created, renamed or
        // removed there. Rights are restored before the asserts so TempDir can clean up even when
        // the test fails.
        fs::permissions(dir.path(), fs::perms::owner_read | fs::perms::owner_exec);
        installed = install_bundle(package.get(), bundle);
        fs::permissions(dir.path(), fs::perms::owner_all);
    }
    ASSERT_FALSE(installed);
    EXPECT_NE(installed.error().find("is not writable by this user"), std::string::npos)
        << installed.error();
    // The folder must be unchanged, so the problem has to be found before anything is unpacked or
    // moved.
    EXPECT_EQ(snapshot(dir.path()), before);
}

}  // namespace
}  // namespace velmora::update
