#include "libkvel/transfer/file_placement.h"

#include "libkvel/core/file_util.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <vector>

namespace libkvel::transfer {
namespace {

// Set once the kernel answers ENOSYS; from then on every path is walked.
std::atomic<bool> g_walk{false};

constexpr size_t kCopyBlock = 1 << 20;

bool is_separator(char c) { return c == '/' || c == '\\'; }

// The parts of a relative path; empty when one is empty, "." or "..".
std::optional<std::vector<std::string>> split_parts(std::string_view relative) {
    std::vector<std::string> parts;
    if (relative.empty()) return parts;
    size_t begin = 0;
    while (true) {
        size_t end = begin;
        while (end < relative.size() && !is_separator(relative[end])) ++end;
        const std::string_view part = relative.substr(begin, end - begin);
        if (part.empty() || part == "." || part == ".." || part.find('\0') != std::string_view::npos) {
            return std::nullopt;
        }
        parts.emplace_back(part);
        if (end == relative.size()) return parts;
        begin = end + 1;
    }
}

// Opens the folder at parts below dirfd, following no link on the way.
int open_folder_beneath(int dirfd, const std::vector<std::string>& parts) {
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    if (parts.empty()) return ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
    if (!g_walk.load(std::memory_order_relaxed)) {
        std::string joined;
        for (const std::string& part : parts) {
            if (!joined.empty()) joined += '/';
            joined += part;
        }
        open_how how{};
        how.flags = kFlags;
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
        int fd = -1;
        // EAGAIN: a rename elsewhere raced the lookup; it is safe to retry.
        for (int attempt = 0; attempt < 4; ++attempt) {
            fd = static_cast<int>(::syscall(SYS_openat2, dirfd, joined.c_str(), &how, sizeof how));
            if (fd >= 0 || errno != EAGAIN) break;
        }
        if (fd >= 0 || errno != ENOSYS) return fd;
        g_walk.store(true, std::memory_order_relaxed);
    }
    UniqueFd current(::fcntl(dirfd, F_DUPFD_CLOEXEC, 0));
    for (const std::string& part : parts) {
        if (!current.valid()) return -1;
        // O_NOFOLLOW on the part itself: a link there fails with ELOOP.
        current = UniqueFd(::openat(current.get(), part.c_str(), kFlags));
    }
    return current.release();
}

// The mode a received file is placed with: what a file made by this user
// would get, 0666 under the process's umask. The part file itself stays
// 0600 while it is written. The umask is read from /proc, since umask(2)
// can only be asked by changing it, which races with other threads; where
// /proc says nothing the file stays owner-only.
mode_t placed_mode() {
    std::FILE* status = std::fopen("/proc/self/status", "re");
    if (status == nullptr) return 0600;
    char line[256];
    unsigned mask = 0;
    bool found = false;
    while (!found && std::fgets(line, sizeof line, status) != nullptr) {
        found = std::sscanf(line, "Umask: %o", &mask) == 1;
    }
    std::fclose(status);
    return found ? static_cast<mode_t>(0666 & ~mask) : 0600;
}

// Renames without replacing: a name that appears between our test and the
// rename fails it rather than being lost.
bool rename_fresh(int from_dir, const char* from, int to_dir, const char* to) {
    if (::renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL) return false;
    // A file system without RENAME_NOREPLACE: the name was cleared just
    // before, so a plain rename is what remains.
    return ::renameat(from_dir, from, to_dir, to) == 0;
}

// Opens the folder holding path (the caller's, followed as given, made when
// missing) and gives the path's last part.
UniqueFd open_parent(const std::string& path, std::string& name) {
    const std::string parent = get_parent_directory(path.c_str());
    name = get_filename(path.c_str());
    if (name.empty()) return UniqueFd();
    const char* folder = parent.empty() ? "." : parent.c_str();
    UniqueFd fd(::open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // The folder of part files may have been removed since the answer.
    if (!fd.valid() && errno == ENOENT && create_directories(folder)) {
        fd = UniqueFd(::open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    return fd;
}

// pread or pwrite until all count bytes are done; false on an error or end
// of file first.
template <typename Io, typename Byte>
bool whole_at(Io io, int fd, uint64_t offset, Byte* bytes, size_t count) {
    while (count > 0) {
        const ssize_t n = io(fd, bytes, count, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes += n;
        count -= static_cast<size_t>(n);
        offset += static_cast<uint64_t>(n);
    }
    return true;
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
        reset();
        fd_ = other.release();
    }
    return *this;
}

int UniqueFd::release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

bool UniqueFd::reset() {
    if (fd_ < 0) return true;
    const bool ok = ::close(fd_) == 0;
    fd_ = -1;
    return ok;
}

void resolve_without_openat2_for_testing(bool walk) { g_walk.store(walk, std::memory_order_relaxed); }

std::optional<Folder> Folder::open(const std::string& path) {
    create_directories(path.c_str());
    UniqueFd fd(::open(path.empty() ? "." : path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) return std::nullopt;
    return Folder(std::move(fd));
}

std::optional<Folder> Folder::below(std::string_view relative) const {
    const std::optional<std::vector<std::string>> parts = split_parts(relative);
    if (!parts) return std::nullopt;
    // Most folders exist already: one resolution of the whole path.
    UniqueFd fd(open_folder_beneath(fd_.get(), *parts));
    if (fd.valid()) return Folder(std::move(fd));
    if (errno != ENOENT) return std::nullopt;
    UniqueFd current(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
    for (const std::string& part : *parts) {
        if (!current.valid()) return std::nullopt;
        if (::mkdirat(current.get(), part.c_str(), 0777) != 0 && errno != EEXIST) return std::nullopt;
        current = UniqueFd(open_folder_beneath(current.get(), {part}));
    }
    if (!current.valid()) return std::nullopt;
    return Folder(std::move(current));
}

std::optional<PartFile> PartFile::create(const std::string& path) {
    std::string name;
    UniqueFd folder = open_parent(path, name);
    if (!folder.valid()) return std::nullopt;
    // Whatever held the name before (an old part file, or a link someone
    // planted) goes; the new file is ours alone.
    if (::unlinkat(folder.get(), name.c_str(), 0) != 0 && errno != ENOENT) return std::nullopt;
    UniqueFd fd(::openat(folder.get(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) return std::nullopt;
    return PartFile(std::move(folder), std::move(name), std::move(fd), path);
}

std::optional<PartFile> PartFile::open_existing(const std::string& path) {
    std::string name;
    UniqueFd folder = open_parent(path, name);
    if (!folder.valid()) return std::nullopt;
    UniqueFd fd(::openat(folder.get(), name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return PartFile(std::move(folder), std::move(name), std::move(fd), path);
}

bool PartFile::write_at(uint64_t offset, const uint8_t* bytes, size_t count) {
    return whole_at(::pwrite, fd_.get(), offset, bytes, count);
}

bool PartFile::read_at(uint64_t offset, uint8_t* bytes, size_t count) const {
    return whole_at(::pread, fd_.get(), offset, bytes, count);
}

bool PartFile::still_at_path() const {
    struct stat ours {};
    struct stat named {};
    return ::fstat(fd_.get(), &ours) == 0 &&
           ::fstatat(folder_.get(), name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && same_file(ours, named);
}

PartFile::Placed PartFile::place(const Folder& into, const std::string& name) {
    if (!still_at_path()) return Placed::Replaced;
    const mode_t mode = placed_mode();
    if (::fchmod(fd_.get(), mode) != 0) return Placed::Failed;
    struct stat there {};
    if (::fstatat(into.fd(), name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0) {
        // lstat, not stat: a link at the destination is removed itself.
        if (S_ISDIR(there.st_mode) || ::unlinkat(into.fd(), name.c_str(), 0) != 0) return Placed::Failed;
    } else if (errno != ENOENT) {
        return Placed::Failed;
    }
    if (rename_fresh(folder_.get(), name_.c_str(), into.fd(), name.c_str())) return Placed::Ok;
    if (errno != EXDEV || !copy_into(into, name, mode)) return Placed::Failed;
    remove();
    return Placed::Ok;
}

bool PartFile::copy_into(const Folder& into, const std::string& name, mode_t mode) const {
    static std::atomic<uint64_t> counter{0};
    std::string fresh;
    UniqueFd out;
    for (int attempt = 0; attempt < 16 && !out.valid(); ++attempt) {
        fresh = "." + name + "." + std::to_string(::getpid()) + "." + std::to_string(counter.fetch_add(1)) + ".tmp";
        out = UniqueFd(
            ::openat(into.fd(), fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!out.valid() && errno != EEXIST) return false;
    }
    if (!out.valid()) return false;
    if (::fchmod(out.get(), mode) != 0) {
        ::unlinkat(into.fd(), fresh.c_str(), 0);
        return false;
    }
    // The bytes come from our descriptor, the file that was hashed.
    std::vector<uint8_t> block(kCopyBlock);
    bool ok = true;
    for (uint64_t at = 0;;) {
        const ssize_t n = ::pread(fd_.get(), block.data(), block.size(), static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        ok = whole_at(::pwrite, out.get(), at, block.data(), static_cast<size_t>(n));
        if (!ok) break;
        at += static_cast<uint64_t>(n);
    }
    ok = out.reset() && ok;
    if (ok && rename_fresh(into.fd(), fresh.c_str(), into.fd(), name.c_str())) return true;
    ::unlinkat(into.fd(), fresh.c_str(), 0);
    return false;
}

void PartFile::remove() {
    if (still_at_path()) ::unlinkat(folder_.get(), name_.c_str(), 0);
}

bool PartFile::close() { return fd_.reset(); }

}  // namespace libkvel::transfer
