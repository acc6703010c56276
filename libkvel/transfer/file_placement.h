#pragma once

// The Linux file handling of the receiving side. A part file is bound to the
// descriptor its bytes were written and hashed through: what is placed is
// that file, or nothing. Below a destination folder every path is resolved
// without following symbolic links (openat2 with RESOLVE_BENEATH and
// RESOLVE_NO_SYMLINKS, or an O_NOFOLLOW walk one part at a time where the
// kernel has no openat2), so a link a peer or anyone else planted there
// cannot carry the bytes out of it.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace libkvel::transfer {

// One owned descriptor; -1 for none.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release();
    // Closes the descriptor; false when close reports an error.
    bool reset();

private:
    int fd_ = -1;
};

// A folder held open by its descriptor. Not thread-safe.
class Folder {
public:
    // The caller's own folder, created with its parents when missing; its
    // path is the caller's and is followed as given. Empty when it cannot be
    // made or opened.
    static std::optional<Folder> open(const std::string& path);
    // The folder at `relative` ('/' or '\' between parts; empty for this
    // one) below this one, each missing part made on the way. Empty when a
    // part is a symbolic link, is no folder, is empty, "." or "..", or
    // cannot be made.
    std::optional<Folder> below(std::string_view relative) const;
    int fd() const { return fd_.get(); }

private:
    explicit Folder(UniqueFd fd) : fd_(std::move(fd)) {}
    UniqueFd fd_;
};

// A temporary file the received bytes of one file go through, from its
// making to its placing. Not thread-safe: one writer thread uses it at a
// time.
class PartFile {
public:
    enum class Placed { Ok, Replaced, Failed };

    // A new, empty part file at path (its folder is the caller's, followed
    // as given): an old entry there, file or link, is unlinked, then the
    // file is made with O_EXCL|O_NOFOLLOW, mode 0600. Empty on failure.
    static std::optional<PartFile> create(const std::string& path);
    // The caller's partial at path with its bytes kept, for a resume; empty
    // when it is missing, a symbolic link or no regular file.
    static std::optional<PartFile> open_existing(const std::string& path);

    // True only when all count bytes were written at offset.
    bool write_at(uint64_t offset, const uint8_t* bytes, size_t count);
    // True only when all count bytes were read at offset.
    bool read_at(uint64_t offset, uint8_t* bytes, size_t count) const;
    // Whether the part file's path still names the file this descriptor
    // writes (same device and inode, the path not followed).
    bool still_at_path() const;
    // Moves the part file to `name` in `into`. Replaced, with nothing
    // moved, when its path no longer names this file. An entry already at
    // the name is replaced; a link there is removed itself, never followed;
    // a folder there fails. Across file systems (EXDEV, the only case that
    // copies) the bytes are copied from this descriptor into a fresh name
    // beside the destination, which is then renamed into place.
    Placed place(const Folder& into, const std::string& name);
    // Unlinks the part file's path when it still names this file.
    void remove();
    // Closes the descriptor; false when close reports a lost write.
    bool close();
    const std::string& path() const { return path_; }

private:
    PartFile(UniqueFd folder, std::string name, UniqueFd fd, std::string path)
        : folder_(std::move(folder)), name_(std::move(name)), fd_(std::move(fd)), path_(std::move(path)) {}
    bool copy_into(const Folder& into, const std::string& name, mode_t mode) const;

    UniqueFd folder_;   // the folder that holds the part file
    std::string name_;  // its name there
    UniqueFd fd_;
    std::string path_;
};

// For tests: resolve as if the kernel had no openat2 (true), or as it is.
void resolve_without_openat2_for_testing(bool walk);

}  // namespace libkvel::transfer
