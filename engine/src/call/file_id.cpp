#include "engine/src/call/file_id.h"

#include "engine/src/core/blake2b.h"
#include "libkvel/transfer/file_placement.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

namespace tolvenbridge {
namespace {

constexpr size_t kBlock = 1u << 20;

struct FreeBlock {
    void operator()(uint8_t* block) const { std::free(block); }
};


Result<FileId> digest_of(int fd, const std::atomic<bool>* cancel) {
    const std::unique_ptr<uint8_t, FreeBlock> block(static_cast<uint8_t*>(std::aligned_alloc(32, kBlock)));
    if (!block) return ErrorCode::Internal;
    // The whole file is read once, front to back.
    (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    Blake2b hash(32);
    while (true) {
        if (cancel != nullptr && cancel->load(std::memory_order_relaxed)) return ErrorCode::Cancelled;
        size_t filled = 0;
        // A short read is the end only when the next one gives nothing: a
        // pipe or a file still growing may come in pieces.
        while (filled < kBlock) {
            const ssize_t n = ::read(fd, block.get() + filled, kBlock - filled);
            if (n < 0) {
                if (errno == EINTR) continue;
                return ErrorCode::Unavailable;
            }
            if (n == 0) break;
            filled += static_cast<size_t>(n);
        }
        if (filled != 0) hash.update({block.get(), filled});
        if (filled < kBlock) break;
    }
    FileId id;
    hash.finish(id);
    return id;
}

}  // namespace

Result<FileId> file_digest(const std::string& path, const std::atomic<bool>* cancel) {
    const libkvel::transfer::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return ErrorCode::Unavailable;
    return digest_of(fd.get(), cancel);
}

Result<FileId> regular_file_digest(const std::string& path, const std::atomic<bool>* cancel) {
    const libkvel::transfer::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (fd.get() < 0) return ErrorCode::Unavailable;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return ErrorCode::Unavailable;
    return digest_of(fd.get(), cancel);
}

std::string to_hex(const FileId& id) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(64);
    for (uint8_t b : id) {
        text += kDigits[b >> 4];
        text += kDigits[b & 15];
    }
    return text;
}

std::string short_file_id(const FileId& id) { return to_hex(id).substr(0, 8); }

std::optional<FileId> parse_file_id(std::string_view text) {
    if (text.size() != 64) return std::nullopt;
    auto value = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    FileId id;
    for (size_t i = 0; i < id.size(); ++i) {
        const int high = value(text[2 * i]);
        const int low = value(text[2 * i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        id[i] = static_cast<uint8_t>(high * 16 + low);
    }
    return id;
}

}  // namespace tolvenbridge
