#pragma once

// Files, folders, tarballs and Minisign signatures made at test time.

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/base64.hpp"

namespace velmora::testing {

namespace fs = std::filesystem;

class TempDir {
  public:
    TempDir() {
        auto pattern = (fs::temp_directory_path() / "velmora-update-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            ADD_FAILURE() << "mkdtemp failed";
        }
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

inline void write_file(const fs::path& path, std::string_view content, fs::perms mode = {}) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
    if (mode != fs::perms{}) {
        fs::permissions(path, mode);
    }
}

inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// Every entry under `root` with its kind and content (or link target), for
// byte-for-byte comparisons of folders.
inline std::map<std::string, std::string> snapshot(const fs::path& root) {
    std::map<std::string, std::string> entries;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        const auto relative = fs::relative(it->path(), root).string();
        const auto status = it->symlink_status();
        if (fs::is_symlink(status)) {
            entries[relative] = "link:" + fs::read_symlink(it->path()).string();
        } else if (fs::is_directory(status)) {
            entries[relative] = "dir";
        } else {
            entries[relative] = "file:" + read_file(it->path());
        }
    }
    return entries;
}

struct TarEntry {
    enum class Kind { file, directory, symlink, hardlink, character_device, fifo };
    std::string path;
    Kind kind = Kind::file;
    // The content of a file, or the target of a link.
    std::string data;
    int mode = 0644;
};

inline void write_tarball(const fs::path& path, const std::vector<TarEntry>& entries) {
    archive* writer = archive_write_new();
    archive_write_add_filter_gzip(writer);
    archive_write_set_format_pax_restricted(writer);
    ASSERT_EQ(archive_write_open_filename(writer, path.c_str()), ARCHIVE_OK);
    for (const auto& item : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, item.path.c_str());
        archive_entry_set_perm(entry, item.mode);
        switch (item.kind) {
            case TarEntry::Kind::file:
                archive_entry_set_filetype(entry, AE_IFREG);
                archive_entry_set_size(entry, static_cast<la_int64_t>(item.data.size()));
                break;
            case TarEntry::Kind::directory:
                archive_entry_set_filetype(entry, AE_IFDIR);
                break;
            case TarEntry::Kind::symlink:
                archive_entry_set_filetype(entry, AE_IFLNK);
                archive_entry_set_symlink(entry, item.data.c_str());
                break;
            case TarEntry::Kind::hardlink:
                archive_entry_set_filetype(entry, AE_IFREG);
                archive_entry_set_hardlink(entry, item.data.c_str());
                break;
            case TarEntry::Kind::character_device:
                archive_entry_set_filetype(entry, AE_IFCHR);
                archive_entry_set_rdev(entry, makedev(1, 3));
                break;
            case TarEntry::Kind::fifo:
                archive_entry_set_filetype(entry, AE_IFIFO);
                break;
        }
        ASSERT_EQ(archive_write_header(writer, entry), ARCHIVE_OK) << item.path;
        if (item.kind == TarEntry::Kind::file && !item.data.empty()) {
            archive_write_data(writer, item.data.data(), item.data.size());
        }
        archive_entry_free(entry);
    }
    archive_write_close(writer);
    archive_write_free(writer);
}

// The entries of a well-formed bundle under `top`, holding `version` in a file.
inline std::vector<TarEntry> bundle_entries(const std::string& top, const std::string& version) {
    using Kind = TarEntry::Kind;
    return {
        {top, Kind::directory, "", 0755},
        {top + "/velmora-desktop.bundle", Kind::file, "velmora-desktop\n"},
        {top + "/bin", Kind::directory, "", 0755},
        {top + "/bin/velmora-desktop", Kind::file, "#!/bin/sh\necho " + version + "\n", 0755},
        {top + "/share/velmora-desktop/version", Kind::file, version},
    };
}

inline bool run_quietly(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

inline bool have_minisign() {
    return run_quietly("command -v minisign");
}

// A Minisign key pair made by Debian's minisign tool.
class MinisignKeys {
  public:
    MinisignKeys() {
        generated_ = run_quietly("minisign -G -W -p '" + public_file().string() + "' -s '" +
                                 secret_file().string() + "'");
    }

    bool generated() const { return generated_; }
    fs::path public_file() const { return dir_.path() / "key.pub"; }
    fs::path secret_file() const { return dir_.path() / "key.sec"; }
    // The configuration's form: the base64 of the whole public-key file.
    std::string public_base64() const { return base64_encode(read_file(public_file())); }

    // The text of the signature file for `file`.
    std::string sign(const fs::path& file, bool legacy = false,
                     const std::string& trusted_comment = "release") const {
        const auto signature = dir_.path() / "last.minisig";
        const bool signed_ok =
            run_quietly(std::string("minisign -S") + (legacy ? " -l" : "") + " -s '" +
                        secret_file().string() + "' -m '" + file.string() + "' -x '" +
                        signature.string() + "' -t '" + trusted_comment + "'");
        EXPECT_TRUE(signed_ok) << "minisign could not sign " << file;
        return read_file(signature);
    }

  private:
    TempDir dir_;
    bool generated_ = false;
};

}  // namespace velmora::testing
