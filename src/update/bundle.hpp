#pragma once

// The program's release bundle: a self-contained folder holding bin/velmora-desktop,
// its share/ files and a marker file at its root. A program installed any other
// way (a shared prefix, a distribution package, the build tree) has no bundle
// and never replaces anything.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>

#include "shell/bundle.hpp"

namespace velmora::update {

inline constexpr std::string_view bundle_marker = "velmora-desktop.bundle";
inline constexpr std::string_view bundle_program = shell::bundle_program;

// The bundle holding `executable` in its bin/ folder.
tl::expected<std::filesystem::path, std::string> bundle_of(const std::filesystem::path& executable);

// The bundle of the running program.
tl::expected<std::filesystem::path, std::string> running_bundle();

// An open file that owns its descriptor.
class FileDescriptor {
  public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept;
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor();

    int get() const { return fd_; }

  private:
    int fd_ = -1;
};

struct UnpackLimits {
    std::uint64_t bytes;
    std::size_t entries;
};

// A release is one program of some tens of megabytes, a desktop entry and a
// few icons. These are far beyond any release and only stop a package that
// would fill the disk or the folder's inodes.
inline constexpr UnpackLimits release_limits{std::uint64_t{512} << 20, 10000};

// Removes what an interrupted download or install left beside the bundle,
// after an install under way in this process has ended.
void remove_leftovers(const std::filesystem::path& bundle);

// A nameless file in the bundle's folder for the download, so that the
// package never lands on another file system and nothing outlives the process.
tl::expected<FileDescriptor, std::string> create_download_file(const std::filesystem::path& bundle);

// Extracts a gzip tarball into `destination`, refusing any entry that could
// write outside it (absolute paths, "..", device files), links that lead out of
// the package's top folder, and packages beyond the size and entry limits.
tl::expected<void, std::string> extract_package(int package_fd,
                                                const std::filesystem::path& destination,
                                                const UnpackLimits& limits = release_limits);

// Replaces the bundle with the one in the package in one atomic exchange; a
// crash at any moment leaves the old or the new bundle whole.
tl::expected<void, std::string> install_bundle(int package_fd, const std::filesystem::path& bundle);

// Told each stage an install reaches, "extracted" and then "exchanged", on the
// installing thread; none unless a program sets one.
using InstallStageObserver = void (*)(std::string_view stage);
void observe_install_stages(InstallStageObserver observer);

}  // namespace velmora::update
