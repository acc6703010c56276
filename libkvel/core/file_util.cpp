#include "libkvel/core/file_util.h"

#include "libkvel/core/logger.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace libkvel {

namespace {

constexpr const char* kCategory = "FS";

void log_failure(const char* message, const char* path) {
    KVEL_ERROR(kCategory, message << path);
}

bool stat_path(const char* path, struct stat& st) {
    return path != nullptr && ::stat(path, &st) == 0;
}

bool is_separator(char c) { return c == '/' || c == '\\'; }

// A buffered write only reaches the file at flush and close; either failing
// means the file does not hold what was written.
bool finish_write(std::FILE* file) {
    const bool flushed = std::fflush(file) == 0;
    const bool closed = std::fclose(file) == 0;
    return flushed && closed;
}

// Writes the bytes to a new or truncated file. The open failure and every
// later failure (short write, flush, close) have their own log lines.
bool write_whole_file(const char* path, const void* bytes, uint64_t length, const char* open_failed,
                      const char* write_failed) {
    if (path == nullptr) return false;
    std::FILE* file = std::fopen(path, "wb");
    if (file == nullptr) {
        log_failure(open_failed, path);
        return false;
    }
    bool ok = true;
    if (bytes != nullptr && length > 0) ok = std::fwrite(bytes, 1, length, file) == length;
    if (!finish_write(file)) ok = false;
    if (!ok) log_failure(write_failed, path);
    return ok;
}

// What the file's own size says to read; the kernel's /proc and /sys files
// and devices report 0 and are read to their end all the same.
uint64_t expected_size(const struct stat& st) {
    return S_ISREG(st.st_mode) && st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// A block that may have held part of a key file.
void wipe_and_free(uint8_t* block, size_t length) {
    explicit_bzero(block, length);
    std::free(block);
}

enum class ReadResult { Ok, NoMemory, ReadError };

// Reads the open file from its position to its end. The block is sized for
// `expected` bytes, grows when the file holds more, and always keeps one byte
// spare past the bytes read (read_file's terminator). A read error is a
// failure, never a short block handed out as the whole file. Blocks given up
// are wiped first.
ReadResult read_to_end(std::FILE* file, uint64_t expected, uint8_t*& block, uint64_t& count) {
    if (expected >= SIZE_MAX) return ReadResult::NoMemory;
    size_t capacity = static_cast<size_t>(expected) + 1;
    uint8_t* data = static_cast<uint8_t*>(std::malloc(capacity));
    if (data == nullptr) return ReadResult::NoMemory;
    size_t length = 0;
    for (;;) {
        length += std::fread(data + length, 1, capacity - length, file);
        if (length < capacity) break;  // the end of the file, or an error
        if (capacity > SIZE_MAX / 2) {
            wipe_and_free(data, length);
            return ReadResult::NoMemory;
        }
        const size_t larger = capacity < 4096 ? 4096 : capacity * 2;
        auto* grown = static_cast<uint8_t*>(std::malloc(larger));
        if (grown == nullptr) {
            wipe_and_free(data, length);
            return ReadResult::NoMemory;
        }
        std::memcpy(grown, data, length);
        wipe_and_free(data, length);
        data = grown;
        capacity = larger;
    }
    if (std::ferror(file)) {
        wipe_and_free(data, length);
        return ReadResult::ReadError;
    }
    block = data;
    count = length;
    return ReadResult::Ok;
}

bool write_all(int fd, const uint8_t* bytes, uint64_t length) {
    while (length > 0) {
        const ssize_t n = ::write(fd, bytes, length);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes += n;
        length -= static_cast<uint64_t>(n);
    }
    return true;
}

bool make_directory(const char* path, mode_t mode) {
    if (directory_exists(path)) return true;
    if (::mkdir(path, mode) == 0) return true;
    // Another process may have made it in between.
    return errno == EEXIST && directory_exists(path);
}

bool create_directories_with_mode(const char* path, mode_t mode) {
    if (path == nullptr) return false;
    if (directory_exists(path)) return true;
    const size_t length = std::strlen(path);
    char* copy = static_cast<char*>(std::malloc(length + 1));
    if (copy == nullptr) {
        KVEL_ERROR(kCategory, "Failed to allocate memory for path copy in create_directories");
        return false;
    }
    std::memcpy(copy, path, length + 1);

    // A leading separator is the root, not an empty folder name; a drive
    // prefix such as "C:/" is left as it is.
    size_t start = 1;
    if (length >= 3 && copy[1] == ':' && is_separator(copy[2])) {
        start = 3;
        if (length == 3) {
            // Only a drive root: it exists or it does not; it is never made.
            std::free(copy);
            return false;
        }
    }
    bool ok = true;
    if (length > 1 && start < length) {
        for (size_t i = start; i < length; ++i) {
            if (!is_separator(copy[i])) continue;
            copy[i] = '\0';
            if (!make_directory(copy, mode)) {
                ok = false;
                break;
            }
            copy[i] = '/';
        }
    }
    if (ok) ok = make_directory(copy, mode);
    std::free(copy);
    return ok;
}

}  // namespace

bool file_exists(const char* path) {
    struct stat st {};
    return stat_path(path, st) && S_ISREG(st.st_mode);
}

bool directory_exists(const char* path) {
    struct stat st {};
    return stat_path(path, st) && S_ISDIR(st.st_mode);
}

int64_t get_file_size(const char* path) {
    struct stat st {};
    if (!stat_path(path, st)) return -1;
    return static_cast<int64_t>(st.st_size);
}

std::string get_filename(const char* path) {
    if (path == nullptr) return {};
    const char* slash = std::strrchr(path, '/');
    if (slash == nullptr) slash = std::strrchr(path, '\\');
    return slash == nullptr ? std::string(path) : std::string(slash + 1);
}

std::string get_parent_directory(const char* path) {
    if (path == nullptr) return {};
    const std::string_view text(path);
    const size_t sep = text.find_last_of("/\\");
    if (sep == std::string_view::npos) return {};
    return std::string(text.substr(0, sep));
}

std::string combine_paths(const std::string& a, const std::string& b) {
    if (a.empty()) return b;
    if (b.empty()) return a;
    std::string head = a;
    for (char& c : head) {
        if (c == '\\') c = '/';
    }
    if (head.back() != '/') head += '/';
    std::string tail = is_separator(b.front()) ? b.substr(1) : b;
    for (char& c : tail) {
        if (c == '\\') c = '/';
    }
    return head + tail;
}

bool create_file(const char* path, const char* text) {
    return write_whole_file(path, text, text == nullptr ? 0 : std::strlen(text), "Failed to create file: ",
                            "Failed to write complete content to file: ");
}

bool create_binary_file(const char* path, const void* bytes, uint64_t length) {
    return write_whole_file(path, bytes, length, "Failed to create binary file: ",
                            "Failed to write complete binary data to file: ");
}

bool create_file_with_size(const char* path, uint64_t size) {
    if (path == nullptr) return false;
    constexpr const char* kFailed = "Failed to create file with size: ";
    std::FILE* file = std::fopen(path, "wb");
    if (file == nullptr) {
        log_failure(kFailed, path);
        return false;
    }
    // The size is set, not written: a large file costs no writes and stays
    // sparse until its bytes arrive.
    bool ok = size <= static_cast<uint64_t>(std::numeric_limits<off_t>::max()) &&
              ::ftruncate(::fileno(file), static_cast<off_t>(size)) == 0;
    if (!finish_write(file)) ok = false;
    if (!ok) log_failure(kFailed, path);
    return ok;
}

char* read_file(const char* path, uint64_t* out_count) {
    if (path == nullptr) return nullptr;
    struct stat st {};
    if (::stat(path, &st) != 0) {
        log_failure("Failed to stat file: ", path);
        return nullptr;
    }
    std::FILE* file = std::fopen(path, "rb");
    if (file == nullptr) {
        log_failure("Failed to open file for reading: ", path);
        return nullptr;
    }
    uint8_t* block = nullptr;
    uint64_t count = 0;
    const ReadResult result = read_to_end(file, expected_size(st), block, count);
    std::fclose(file);
    if (result != ReadResult::Ok) {
        log_failure(result == ReadResult::NoMemory ? "Failed to allocate memory for file: " : "Failed to read file: ",
                    path);
        return nullptr;
    }
    block[count] = 0;  // read_to_end leaves room for it
    if (out_count != nullptr) *out_count = count;
    return reinterpret_cast<char*>(block);
}

uint8_t* read_binary_file(const char* path, uint64_t* out_count) {
    if (path == nullptr || out_count == nullptr) return nullptr;
    std::FILE* file = std::fopen(path, "rb");
    if (file == nullptr) {
        log_failure("Failed to open binary file for reading: ", path);
        return nullptr;
    }
    struct stat st {};
    if (::fstat(::fileno(file), &st) != 0) {
        log_failure("Failed to get binary file size: ", path);
        std::fclose(file);
        return nullptr;
    }
    uint8_t* block = nullptr;
    uint64_t count = 0;
    const ReadResult result = read_to_end(file, expected_size(st), block, count);
    std::fclose(file);
    if (result != ReadResult::Ok) {
        log_failure(result == ReadResult::NoMemory ? "Failed to allocate memory for binary file: "
                                                   : "Failed to read binary file: ",
                    path);
        return nullptr;
    }
    *out_count = count;
    return block;
}

void free_file_data(void* block) { std::free(block); }

bool copy_file(const char* source, const char* destination) {
    if (source == nullptr || destination == nullptr) return false;
    std::FILE* in = std::fopen(source, "rb");
    if (in == nullptr) {
        log_failure("Failed to open source file for copying: ", source);
        return false;
    }
    std::FILE* out = std::fopen(destination, "wb");
    if (out == nullptr) {
        log_failure("Failed to open destination file for copying: ", destination);
        std::fclose(in);
        return false;
    }
    bool ok = true;
    char chunk[4096];
    for (;;) {
        const size_t n = std::fread(chunk, 1, sizeof chunk, in);
        if (n == 0) break;
        if (std::fwrite(chunk, 1, n, out) != n) {
            log_failure("Failed to write to destination file: ", destination);
            ok = false;
            break;
        }
    }
    if (std::ferror(in)) {
        log_failure("Error reading from source file: ", source);
        std::fclose(in);
        std::fclose(out);
        std::remove(destination);
        return false;
    }
    std::fclose(in);
    if (!finish_write(out) && ok) {
        log_failure("Failed to write to destination file: ", destination);
        ok = false;
    }
    if (!ok) std::remove(destination);
    return ok;
}

bool delete_file(const char* path) { return path != nullptr && std::remove(path) == 0; }

bool rename_file(const char* old_path, const char* new_path) {
    // Tested and renamed in one step: a target made between a test and a
    // plain rename would be replaced without a trace.
    return old_path != nullptr && new_path != nullptr &&
           ::renameat2(AT_FDCWD, old_path, AT_FDCWD, new_path, RENAME_NOREPLACE) == 0;
}

bool create_directories(const char* path) { return create_directories_with_mode(path, 0777); }

bool create_private_directories(const char* path) {
    if (path == nullptr) return false;
    struct stat st {};
    if (stat_path(path, st) && S_ISDIR(st.st_mode)) {
        // A folder the user chose (a data folder such as /srv) is theirs to
        // open up; it is named, never changed.
        if ((st.st_mode & 077) != 0) {
            char mode[8];
            std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
            KVEL_WARN(kCategory, "Private folder is open to other users (mode " << mode << "), left as it is: " << path);
        }
        return true;
    }
    if (create_directories_with_mode(path, 0700)) return true;
    log_failure("Failed to create private folder: ", path);
    return false;
}

bool write_private_file(const char* path, const void* bytes, uint64_t length) {
    if (path == nullptr || (bytes == nullptr && length > 0)) return false;
    constexpr const char* kFailed = "Failed to write private file: ";
    // The temporary sits in the target's folder so the rename stays on one
    // file system and replaces the target in one step.
    std::string temp = std::string(path) + ".XXXXXX";
    const int fd = ::mkstemp(temp.data());  // mode 0600 whatever the umask
    if (fd < 0) {
        log_failure(kFailed, path);
        return false;
    }
    bool ok = write_all(fd, static_cast<const uint8_t*>(bytes), length) && ::fsync(fd) == 0;
    if (::close(fd) != 0) ok = false;
    if (ok) ok = ::rename(temp.c_str(), path) == 0;
    if (!ok) {
        ::unlink(temp.c_str());
        log_failure(kFailed, path);
        return false;
    }
    // The rename itself is durable only once the folder is synced too.
    const std::string parent = get_parent_directory(path);
    const int dir = ::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

FileStream::~FileStream() { close(); }

bool FileStream::open_read(const char* path) {
    close();
    if (path == nullptr) return false;
    file_ = std::fopen(path, "rb");
    if (file_ == nullptr) {
        log_failure("FileStream: cannot open for reading: ", path);
        return false;
    }
    path_ = path;
    return true;
}

bool FileStream::open_write(const char* path) {
    close();
    if (path == nullptr) return false;
    file_ = std::fopen(path, "r+b");
    if (file_ == nullptr && !file_exists(path)) {
        const std::string parent = get_parent_directory(path);
        if (!parent.empty() && !directory_exists(parent.c_str())) create_directories(parent.c_str());
        file_ = std::fopen(path, "w+b");
    }
    if (file_ == nullptr) {
        log_failure("FileStream: cannot open for writing: ", path);
        return false;
    }
    path_ = path;
    return true;
}

uint64_t FileStream::read(void* destination, uint64_t count) {
    if (file_ == nullptr || destination == nullptr) return 0;
    if (wrote_) {
        wrote_ = false;
        if (std::fflush(file_) != 0) {
            lost_write_ = true;
            return 0;
        }
    }
    return std::fread(destination, 1, count, file_);
}

bool FileStream::seek(uint64_t offset) {
    if (file_ == nullptr || offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) return false;
    return ::fseeko(file_, static_cast<off_t>(offset), SEEK_SET) == 0;
}

bool FileStream::write_at(uint64_t offset, const void* bytes, uint64_t count) {
    if (file_ == nullptr || bytes == nullptr) return false;
    if (!seek(offset)) return false;
    wrote_ = true;
    return std::fwrite(bytes, 1, count, file_) == count;
}

bool FileStream::close() {
    bool ok = true;
    if (file_ != nullptr) {
        // Written bytes may still sit in the buffer: the close is what puts
        // them in the file, and its failure is a lost write.
        ok = finish_write(file_) && !lost_write_;
        file_ = nullptr;
        if (!ok) log_failure("FileStream: cannot finish writing: ", path_.c_str());
    }
    wrote_ = false;
    lost_write_ = false;
    path_.clear();
    return ok;
}

}  // namespace libkvel
