// A downloaded package, the whole input, extracted into a scratch folder on tmpfs (a
// plain tarball reads as well as a gzip one, so the fuzzer reaches the entries).
// Checked: nothing lands beside the scratch folder, a file beside it keeps its content
// and its single link, and no link inside the folder leads out of it.
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <system_error>

#include "property.hpp"
#include "update/bundle.hpp"

namespace {

namespace fs = std::filesystem;
using velmora::fuzz::require;

constexpr std::string_view kept_content = "kept as it was";

// A folder on tmpfs holding the scratch folder and a file beside it; gone at exit.
class Workspace {
  public:
    Workspace() {
        const fs::path base =
            fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
        auto pattern = (base / "velmora-bundle-fuzz-XXXXXX").string();
        require(::mkdtemp(pattern.data()) != nullptr, "the workspace is made");
        folder_ = pattern;
        std::ofstream(folder_ / "kept", std::ios::binary) << kept_content;
    }
    ~Workspace() {
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }
    Workspace(const Workspace&) = delete;
    Workspace& operator=(const Workspace&) = delete;

    const fs::path& folder() const { return folder_; }

  private:
    fs::path folder_;
};

// Every path below `folder` but outside `scratch`, with what it is, links not followed.
std::map<fs::path, fs::file_type> listing_beside(const fs::path& folder, const fs::path& scratch) {
    std::map<fs::path, fs::file_type> found;
    std::error_code error;
    for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end;
         it.increment(error)) {
        if (it->path() == scratch) {
            it.disable_recursion_pending();
            continue;
        }
        found.emplace(it->path(), it->symlink_status().type());
    }
    require(!error, "the workspace can be listed");
    return found;
}

std::string content_of(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// The canonical folder a link inside `scratch` leads to stays inside it.
void check_links_inside(const fs::path& scratch) {
    const auto root = fs::weakly_canonical(scratch);
    std::error_code error;
    for (fs::recursive_directory_iterator it(scratch, error), end; !error && it != end;
         it.increment(error)) {
        if (!it->is_symlink()) {
            continue;
        }
        const auto target = fs::weakly_canonical(it->path(), error);
        if (error) {
            // A loop of links leads nowhere.
            error.clear();
            continue;
        }
        const auto [root_end, _] =
            std::mismatch(root.begin(), root.end(), target.begin(), target.end());
        require(root_end == root.end(), "no link inside the scratch folder leads out of it");
    }
}

class Package {
  public:
    Package(const std::uint8_t* data, std::size_t size)
        : fd_(::memfd_create("package", MFD_CLOEXEC)) {
        require(fd_ >= 0, "the package file is made");
        std::size_t written = 0;
        while (written < size) {
            const auto step = ::write(fd_, data + written, size - written);
            require(step > 0, "the package is written");
            written += static_cast<std::size_t>(step);
        }
    }
    ~Package() { ::close(fd_); }
    Package(const Package&) = delete;
    Package& operator=(const Package&) = delete;

    int fd() const { return fd_; }

  private:
    int fd_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const Workspace workspace;
    const auto& parent = workspace.folder();
    const auto scratch = parent / "scratch";
    fs::create_directory(scratch);
    const auto before = listing_beside(parent, scratch);

    Package package(data, size);
    (void)velmora::update::extract_package(package.fd(), scratch);

    require(listing_beside(parent, scratch) == before, "nothing lands beside the scratch folder");
    require(
        content_of(parent / "kept") == kept_content && fs::hard_link_count(parent / "kept") == 1,
        "a file beside the scratch folder is left as it was");
    check_links_inside(scratch);

    std::error_code error;
    fs::permissions(scratch, fs::perms::owner_all, fs::perm_options::add, error);
    fs::remove_all(scratch, error);
    require(!error && !fs::exists(scratch), "the scratch folder is removed");
    return 0;
}
