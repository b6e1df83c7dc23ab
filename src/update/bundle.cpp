/*
 * Replaces an installed release bundle with the one inside a gzip tarball. create_download_file
 * gives a nameless file beside the bundle for the download. install_bundle holds leftovers_mutex
 * while it clears earlier leftovers, makes a staging folder beside the bundle, unpacks into it
 * with extract_package and checks that the single top folder is a bundle. It then flushes the file
 * system, swaps that folder with the installed one in one renameat2 exchange and removes staging,
 * which by then holds the old bundle. extract_package checks each entry's name, type and size
 * before libarchive writes it, then follows every unpacked symbolic link through the others.
 */
#include "update/bundle.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include "support/handle.hpp"
#include "support/log.hpp"

namespace velmora::update {
namespace fs = std::filesystem;
namespace {

using ArchiveReader = Handle<archive, archive_read_free>;
using ArchiveWriter = Handle<archive, archive_write_free>;

// Leftover names are "." plus the bundle's file name plus the infix plus six mkstemp characters,
// so for /opt/app the staging name is ".app.update-XXXXXX".
constexpr std::string_view staging_infix = ".update-";
constexpr std::string_view download_infix = ".download-";
// The block size, 64 KiB, in which libarchive reads the package descriptor.
constexpr std::size_t archive_block = std::size_t{64} * 1024;
// As many as the kernel follows before it gives up with ELOOP.
constexpr int link_hop_limit = 40;

// Start-up's cleanup and an install never run at once: the cleanup would take
// the install's staging folder for a leftover.
std::mutex leftovers_mutex;

// Atomic because observe_install_stages may store a new pointer while an install on another thread
// loads it in reached.
std::atomic<InstallStageObserver> install_stage_observer{nullptr};

tl::unexpected<std::string> failure(std::string message) {
    return tl::unexpected(std::move(message));
}

// Reads errno as it is now, so it must run before any call that can change errno.
std::string errno_text() {
    return std::generic_category().message(errno);
}

// libarchive leaves the message unset for some failures, a gzip stream cut off
// before its trailer among them.
std::string archive_error_text(archive* handle) {
    const char* message = archive_error_string(handle);
    return message != nullptr ? message : "unknown error";
}

// Leftovers are named after the bundle so that two bundles in one folder never
// clean up each other's.
std::string leftover_prefix(const fs::path& bundle, std::string_view infix) {
    return "." + bundle.filename().string() + std::string(infix);
}

// No prompt for more rights exists here, so the text says what to do instead.
tl::expected<void, std::string> check_writable(const fs::path& bundle) {
    // The folder must accept new entries for the staging folder, the download file and the
    // exchange. The errno left by a failed access tells a read-only file system apart from missing
    // rights.
    const auto folder = bundle.parent_path();
    if (::access(folder.c_str(), W_OK) != 0 || ::access(bundle.c_str(), W_OK) != 0) {
        if (errno == EROFS) {
            return failure("the folder " + folder.string() +
                           " is not writable: it is on a read-only file system");
        }
        return failure("the folder " + folder.string() +
                       " is not writable by this user; install the update as its owner");
    }
    return {};
}

void reached(std::string_view stage) {
    // A null pointer, the default, means nobody is told.
    if (auto observer = install_stage_observer.load()) {
        observer(stage);
    }
}

// Relative, without "." or ".." components, or none when it could escape.
std::optional<fs::path> contained_path(std::string_view name) {
    // Any ".." is refused, even one that would stay inside, such as "a/../b". Empty and "." parts
    // are dropped, so "./pkg/bin/" becomes "pkg/bin" and a name of only "." parts becomes an empty
    // path.
    if (name.empty() || name.front() == '/') {
        return std::nullopt;
    }
    fs::path path;
    for (const auto& part : fs::path(name)) {
        if (part == "..") {
            return std::nullopt;
        }
        if (part.empty() || part == ".") {
            continue;
        }
        path /= part;
    }
    return path;
}

// A symbolic link's target, taken from the link's own folder, stays inside the
// package's top folder, which becomes the bundle: ".." from there would reach
// the folder beside the installed bundle.
bool link_stays_inside(const fs::path& link, std::string_view target) {
    if (target.empty() || target.front() == '/') {
        return false;
    }
    // Starts at the depth of the link's folder, so for pkg/bin/tool it is 2. Target ../lib/x goes
    // to 1, 2 and 3 and passes; ../../x drops to 0, the level beside pkg, and fails. Only the text
    // is judged here; chains through other links are checked by resolves_inside once all is
    // unpacked.
    auto depth = static_cast<long>(std::distance(link.begin(), link.end())) - 1;
    for (const auto& part : fs::path(target)) {
        if (part == "..") {
            if (--depth < 1) {
                return false;
            }
        } else if (!part.empty() && part != ".") {
            ++depth;
        }
    }
    return true;
}

std::string entry_refusal(std::string_view name, std::string_view why) {
    return "the package holds " + std::string(why) + ": " + std::string(name);
}

tl::expected<void, std::string> check_and_place(archive_entry* entry, const fs::path& destination) {
    const char* raw_name = archive_entry_pathname(entry);
    // A null pathname is taken as empty, which contained_path refuses.
    const std::string name = raw_name != nullptr ? raw_name : "";
    const auto relative = contained_path(name);
    if (!relative) {
        return failure(entry_refusal(name, "a path outside its folder"));
    }
    // A hard link's target is an archive path too, so it is checked and rebased the same way and
    // skips the type check below. Rebasing onto destination makes libarchive write there rather
    // than relative to the process's current folder.
    if (const char* hardlink = archive_entry_hardlink(entry); hardlink != nullptr) {
        const auto target = contained_path(hardlink);
        if (!target || target->empty()) {
            return failure(entry_refusal(name, "a link pointing outside its folder"));
        }
        archive_entry_copy_hardlink(entry, (destination / *target).c_str());
        archive_entry_copy_pathname(entry, (destination / *relative).c_str());
        return {};
    }
    // Only regular files, folders and symbolic links pass.
    switch (archive_entry_filetype(entry)) {
        case AE_IFREG:
        case AE_IFDIR:
            break;
        case AE_IFLNK: {
            const char* target = archive_entry_symlink(entry);
            if (target == nullptr || !link_stays_inside(*relative, target)) {
                return failure(entry_refusal(name, "a link pointing outside its folder"));
            }
            break;
        }
        default:
            return failure(entry_refusal(name, "a device, pipe or socket"));
    }
    archive_entry_copy_pathname(entry, (destination / *relative).c_str());
    return {};
}

// Sizes are taken from the entries' headers before anything is written, so
// the entry that crosses a limit writes nothing.
tl::expected<void, std::string> count_entry(archive_entry* entry, const UnpackLimits& limits,
                                            UnpackLimits& used) {
    // The entry is counted before the test, so with a limit of 10000 the 10001st entry fails.
    if (++used.entries > limits.entries) {
        return failure("the package holds more than " + std::to_string(limits.entries) +
                       " entries");
    }
    // A negative size is taken as zero. The test subtracts rather than adds, since used.bytes
    // never passes limits.bytes: with 512 MiB allowed and 500 MiB used, a 20 MiB entry fails
    // because 20 > 12, and no sum can wrap.
    const auto size =
        static_cast<std::uint64_t>(std::max<la_int64_t>(0, archive_entry_size(entry)));
    if (size > limits.bytes - used.bytes) {
        return failure("the package unpacks to more than " + std::to_string(limits.bytes >> 20) +
                       " MiB");
    }
    used.bytes += size;
    return {};
}

tl::expected<void, std::string> copy_data(archive* reader, archive* writer) {
    // Each block is written at the offset the reader reports for it, until the reader reports the
    // end of the entry.
    for (;;) {
        const void* block = nullptr;
        std::size_t size = 0;
        la_int64_t offset = 0;
        const int read = archive_read_data_block(reader, &block, &size, &offset);
        if (read == ARCHIVE_EOF) {
            return {};
        }
        if (read != ARCHIVE_OK) {
            return failure(std::string("the package cannot be read: ") +
                           archive_error_text(reader));
        }
        if (archive_write_data_block(writer, block, size, offset) != ARCHIVE_OK) {
            return failure(std::string("the package cannot be unpacked: ") +
                           archive_error_text(writer));
        }
    }
}

std::vector<std::string> components(const fs::path& path) {
    std::vector<std::string> parts;
    for (const auto& part : path) {
        // The root "/" and empty and "." parts are dropped; ".." stays for resolves_inside to
        // handle.
        if (!part.empty() && part != "." && part != "/") {
            parts.push_back(part.string());
        }
    }
    return parts;
}

fs::path joined(const fs::path& base, const std::vector<std::string>& parts) {
    auto path = base;
    for (const auto& part : parts) {
        path /= part;
    }
    return path;
}

// Follows the link at `link` (relative to `destination`) as the kernel would,
// through the links unpacked beside it, and answers whether it ends inside
// the package's top folder. A chain can leave where its text alone stays
// inside: "v/y -> ." makes "v/esc -> y/y/y/../.." reach above "v".
bool resolves_inside(const fs::path& destination, const fs::path& link) {
    // current holds the walked path as names under destination, starting at the link's folder.
    // pending holds the names still to walk, front first.
    auto current = components(link.parent_path());
    std::error_code error;
    std::deque<std::string> pending;
    const auto first = fs::read_symlink(destination / link, error);
    if (error || first.is_absolute()) {
        return false;
    }
    for (auto& part : components(first)) {
        pending.push_back(std::move(part));
    }
    int hops = 1;
    while (!pending.empty()) {
        auto part = std::move(pending.front());
        pending.pop_front();
        if (part == "..") {
            // Going up from the top folder, or from destination itself, leaves the package.
            if (current.size() <= 1) {
                return false;
            }
            current.pop_back();
            continue;
        }
        current.push_back(std::move(part));
        const auto here = joined(destination, current);
        // A name that is missing or is not a link is taken as a plain folder, so a dangling target
        // is judged by its text alone.
        if (fs::symlink_status(here, error).type() != fs::file_type::symlink) {
            continue;
        }
        const auto target = fs::read_symlink(here, error);
        // hops counts the links followed, the first one included, so at most 40 are followed.
        if (error || target.is_absolute() || ++hops > link_hop_limit) {
            return false;
        }
        // The link's name is replaced by its target's names, walked from the link's folder before
        // whatever was already pending. In the example above, current is [v] and y, y, y, .., ..
        // are pending. Each y is a link to ".", so it is popped and adds nothing, leaving [v], and
        // the first .. then finds only one name and fails.
        current.pop_back();
        auto parts = components(target);
        pending.insert(pending.begin(), parts.begin(), parts.end());
    }
    // A top-level link whose target names nothing, such as ".", ends with current empty and is
    // refused.
    return !current.empty();
}

// Judged once everything is unpacked, since a later entry can change where an
// earlier link leads. The links refused are removed, so none is left to follow.
tl::expected<void, std::string> check_unpacked_links(const fs::path& destination) {
    std::vector<fs::path> outside;
    std::error_code error;
    // The iterator does not descend through links to folders, so each link is seen as an entry of
    // its own.
    for (fs::recursive_directory_iterator it(destination, error), end; !error && it != end;
         it.increment(error)) {
        if (!it->is_symlink(error)) {
            continue;
        }
        auto link = it->path().lexically_relative(destination);
        if (!resolves_inside(destination, link)) {
            outside.push_back(std::move(link));
        }
    }
    if (error) {
        return failure("the unpacked package cannot be listed: " + error.message());
    }
    if (outside.empty()) {
        return {};
    }
    for (const auto& link : outside) {
        fs::remove(destination / link, error);
    }
    // Sorted so that the link named in the message does not depend on the order in which the
    // folder was listed.
    std::sort(outside.begin(), outside.end());
    return failure(entry_refusal(outside.front().string(), "a link pointing outside its folder"));
}

bool is_plain_file(const fs::path& path) {
    std::error_code error;
    // Uses symlink_status, so a link to a regular file does not count.
    return fs::symlink_status(path, error).type() == fs::file_type::regular;
}

// The one folder at the top of the unpacked package, which must be a bundle.
tl::expected<fs::path, std::string> unpacked_bundle(const fs::path& staging) {
    std::vector<fs::path> top;
    std::error_code error;
    for (const auto& item : fs::directory_iterator(staging, error)) {
        top.push_back(item.path());
    }
    // staging was just made by mkdtemp, so everything in it came from the package. Its one entry
    // must be a real folder, not a link to one.
    if (error || top.size() != 1 ||
        fs::symlink_status(top.front(), error).type() != fs::file_type::directory) {
        return failure("the package does not hold one bundle folder");
    }
    const auto& root = top.front();
    std::error_code bin_error;
    // The marker and bin are checked without following links, and the program must be a plain file
    // that this user may execute.
    if (!is_plain_file(root / bundle_marker) ||
        fs::symlink_status(root / "bin", bin_error).type() != fs::file_type::directory ||
        !is_plain_file(root / bundle_program) ||
        ::access((root / bundle_program).c_str(), X_OK) != 0) {
        return failure("the package is not a bundle of this program");
    }
    return root;
}

// A package may hold folders without write permission, which would keep
// their contents from being removed.
void remove_tree(const fs::path& path) {
    std::error_code error;
    // remove_all answers -1 on failure. Owner rights are then added to each real folder, never
    // through links, so nothing outside is changed, and removal is tried once more with its errors
    // dropped.
    if (fs::remove_all(path, error) != static_cast<std::uintmax_t>(-1) && !error) {
        return;
    }
    for (fs::recursive_directory_iterator it(path, error), end; !error && it != end;
         it.increment(error)) {
        if (it->is_directory(error) && !it->is_symlink(error)) {
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, error);
        }
    }
    fs::remove_all(path, error);
}

void remove_leftovers_unlocked(const fs::path& bundle) {
    const auto staging = leftover_prefix(bundle, staging_infix);
    const auto download = leftover_prefix(bundle, download_infix);
    std::error_code error;
    for (const auto& item : fs::directory_iterator(bundle.parent_path(), error)) {
        const auto name = item.path().filename().string();
        // A download file is unlinked right after it is made, so a named one remains only if the
        // process stopped in between.
        if (name.starts_with(staging) || name.starts_with(download)) {
            remove_tree(item.path());
        }
    }
}

int exchange_paths(const fs::path& a, const fs::path& b) {
    // RENAME_EXCHANGE swaps two existing paths in one step and is reached through syscall, which
    // answers -1 with errno set on failure. Both paths must be on one file system, and staging is
    // made in the bundle's own folder for that.
    return static_cast<int>(
        ::syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE));
}

}  // namespace

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
        // Closes the descriptor it held before taking the other's. The other is left at -1, so its
        // destructor closes nothing, and a move into itself changes nothing.
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

FileDescriptor::~FileDescriptor() {
    // A negative value means no descriptor, as after a move or a failed open.
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

tl::expected<fs::path, std::string> bundle_of(const fs::path& executable) {
    // For /opt/app/bin/prog the bundle is /opt/app, provided the folder is named bin and /opt/app
    // holds the marker as a plain file.
    const auto bin = executable.parent_path();
    const auto root = bin.parent_path();
    if (bin.filename() != "bin" || root.empty() || !is_plain_file(root / bundle_marker)) {
        return failure("the program was not installed from a release bundle (" +
                       executable.string() + "), so it does not update itself");
    }
    return root;
}

tl::expected<fs::path, std::string> running_bundle() {
    std::error_code error;
    // On Linux, /proc/self/exe links to the path of the running executable.
    const auto executable = fs::read_symlink("/proc/self/exe", error);
    if (error) {
        return failure("cannot find the running program: " + error.message());
    }
    return bundle_of(executable);
}

void remove_leftovers(const fs::path& bundle) {
    // Waits for an install in this process to finish, since install_bundle holds the same mutex
    // until it returns.
    std::lock_guard lock(leftovers_mutex);
    remove_leftovers_unlocked(bundle);
}

tl::expected<FileDescriptor, std::string> create_download_file(const fs::path& bundle) {
    if (auto writable = check_writable(bundle); !writable) {
        return tl::unexpected(std::move(writable.error()));
    }
    auto name =
        (bundle.parent_path() / (leftover_prefix(bundle, download_infix) + "XXXXXX")).string();
    // mkostemp replaces the six X's in the buffer itself, which is why name is a writable string.
    // O_CLOEXEC keeps the descriptor out of child processes.
    FileDescriptor file(::mkostemp(name.data(), O_CLOEXEC));
    if (file.get() < 0) {
        return failure("cannot write beside the bundle in " + bundle.parent_path().string() + ": " +
                       errno_text());
    }
    ::unlink(name.c_str());
    // The name is gone by now, and the file lasts as long as the descriptor is open. A failure to
    // unlink is ignored.
    return file;
}

tl::expected<void, std::string> extract_package(int package_fd, const fs::path& destination,
                                                const UnpackLimits& limits) {
    // Rewinds first, since a descriptor that was just written to has its offset at the end.
    if (::lseek(package_fd, 0, SEEK_SET) != 0) {
        return failure("the package cannot be read: " + errno_text());
    }
    ArchiveReader reader(archive_read_new());
    ArchiveWriter writer(archive_write_disk_new());
    if (!reader || !writer) {
        return failure("the package cannot be unpacked: out of memory");
    }
    // Only the gzip filter and the tar format are enabled.
    archive_read_support_filter_gzip(reader.get());
    archive_read_support_format_tar(reader.get());
    // Paths are checked and rebased onto the destination before they are
    // written; the flags still refuse ".." and writing through a link.
    archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_TIME |
                                                     ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                     ARCHIVE_EXTRACT_SECURE_SYMLINKS);
    if (archive_read_open_fd(reader.get(), package_fd, archive_block) != ARCHIVE_OK) {
        return failure(std::string("the package is not a gzip tarball: ") +
                       archive_error_text(reader.get()));
    }
    UnpackLimits used{0, 0};
    // For each entry, the loop counts it against the limits, checks and rebases it, writes the
    // header, copies any data and finishes the entry. A failure returns at once and leaves what
    // was already written in destination for the caller to remove, as install_bundle does.
    for (;;) {
        archive_entry* entry = nullptr;
        const int next = archive_read_next_header(reader.get(), &entry);
        if (next == ARCHIVE_EOF) {
            break;
        }
        if (next != ARCHIVE_OK) {
            return failure(std::string("the package cannot be read: ") +
                           archive_error_text(reader.get()));
        }
        if (auto counted = count_entry(entry, limits, used); !counted) {
            return counted;
        }
        if (auto placed = check_and_place(entry, destination); !placed) {
            return placed;
        }
        if (archive_write_header(writer.get(), entry) != ARCHIVE_OK) {
            return failure(std::string("the package cannot be unpacked: ") +
                           archive_error_text(writer.get()));
        }
        // Folders, links and empty files have no data to copy.
        if (archive_entry_size(entry) > 0) {
            if (auto copied = copy_data(reader.get(), writer.get()); !copied) {
                return copied;
            }
        }
        if (archive_write_finish_entry(writer.get()) != ARCHIVE_OK) {
            return failure(std::string("the package cannot be unpacked: ") +
                           archive_error_text(writer.get()));
        }
    }
    if (archive_write_close(writer.get()) != ARCHIVE_OK) {
        return failure(std::string("the package cannot be unpacked: ") +
                       archive_error_text(writer.get()));
    }
    // Links are judged only after the writer is closed and every entry is on disk.
    return check_unpacked_links(destination);
}

tl::expected<void, std::string> install_bundle(int package_fd, const fs::path& bundle) {
    // Checked before the lock and before leftovers are removed, so a bundle that cannot be
    // replaced leaves everything as it was.
    if (auto writable = check_writable(bundle); !writable) {
        return writable;
    }
    const auto folder = bundle.parent_path();
    // Held until return, so remove_leftovers cannot take this staging folder for a leftover.
    // Clearing first removes what an earlier failed install left; a package from
    // create_download_file has no name and is not touched.
    std::lock_guard lock(leftovers_mutex);
    remove_leftovers_unlocked(bundle);
    auto staging_name = (folder / (leftover_prefix(bundle, staging_infix) + "XXXXXX")).string();
    // mkdtemp fills in the X's in the buffer itself and creates the folder.
    if (::mkdtemp(staging_name.data()) == nullptr) {
        return failure("cannot unpack beside the bundle in " + folder.string() + ": " +
                       errno_text());
    }
    const fs::path staging(staging_name);
    // Every failure below removes staging before it returns.
    auto discard_staging = [&staging] { remove_tree(staging); };
    if (auto extracted = extract_package(package_fd, staging); !extracted) {
        discard_staging();
        return extracted;
    }
    auto root = unpacked_bundle(staging);
    if (!root) {
        discard_staging();
        return tl::unexpected(std::move(root.error()));
    }
    // The new bundle's contents reach the disk before it takes the old one's place.
    if (FileDescriptor folder_fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        folder_fd.get() >= 0) {
        ::syncfs(folder_fd.get());
    }
    reached("extracted");
    // On success the bundle's path holds the new folder, and *root, inside staging, holds the old
    // one.
    if (exchange_paths(*root, bundle) != 0) {
        // Read before remove_tree can change errno.
        const auto why = errno_text();
        discard_staging();
        return failure("cannot replace the bundle " + bundle.string() + ": " + why);
    }
    reached("exchanged");
    // Now holds the old bundle; what a failure leaves is removed at the next install.
    discard_staging();
    return {};
}

void observe_install_stages(InstallStageObserver observer) {
    // Storing a null pointer stops the calls.
    install_stage_observer.store(observer);
}

}  // namespace velmora::update
