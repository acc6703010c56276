#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

// File access of the networking library. Paths are byte texts (UTF-8 by
// convention); '/' and '\' both separate when a path is taken apart, and paths
// built here use '/'. Every function with a path returns its failure result
// for a null path, without a log line. Whole-file and creating operations log
// their failures at ERROR in category "FS". None keeps state or takes a lock.
namespace libkvel {

bool file_exists(const char* path);
bool directory_exists(const char* path);
// -1 when the path is null or cannot be examined.
int64_t get_file_size(const char* path);
std::string get_filename(const char* path);
std::string get_parent_directory(const char* path);
std::string combine_paths(const std::string& a, const std::string& b);

// Create or truncate, then write; a null text or null bytes leave the file
// empty. False when any write, the flush or the close fails (the part written
// stays behind).
bool create_file(const char* path, const char* text);
bool create_binary_file(const char* path, const void* bytes, uint64_t length);
// Makes the file exactly size bytes of zeros (sparse); false when the size
// cannot be set.
bool create_file_with_size(const char* path, uint64_t size);
// The whole file plus a terminating zero byte; free it with free_file_data.
// Read to its end, so files that report no size (/proc) come whole; null
// when the read fails part way ("Failed to read file: ").
char* read_file(const char* path, uint64_t* out_count = nullptr);
// The whole file, no terminator; free it with free_file_data. out_count is
// required; an empty file gives a block with a count of 0. Null when the
// read fails part way ("Failed to read binary file: ").
uint8_t* read_binary_file(const char* path, uint64_t* out_count);
// Frees without wiping: a caller that read a key wipes the block first
// (secure_zero over the count it was given).
void free_file_data(void* block);
bool copy_file(const char* source, const char* destination);
bool delete_file(const char* path);
// Fails, leaving both untouched, when new_path exists or lies on another
// file system.
bool rename_file(const char* old_path, const char* new_path);
// True when the folder exists afterwards; creates every missing parent.
bool create_directories(const char* path);
// For folders that hold secrets (the data folder, which also holds the log):
// as create_directories, but every folder it makes, parents included, has
// mode 0700, whichever part of the program makes it first. An existing folder
// is left as it is, with a WARN when it is open to group or others. A folder
// it cannot make is logged ("Failed to create private folder: ").
bool create_private_directories(const char* path);
// For secrets such as "identity.key": writes the bytes to a temporary file
// (mode 0600) in the target's folder, syncs it and renames it over the target,
// so readers see the old file or the whole new one, never a part. The target
// ends with mode 0600. On failure the target is untouched and nothing is left
// behind; logs "Failed to write private file: " and the path.
bool write_private_file(const char* path, const void* bytes, uint64_t length);

// Positioned reader and writer over one file. Not thread-safe: callers that
// share one serialise their use of it.
class FileStream {
public:
    FileStream() = default;
    ~FileStream();
    FileStream(const FileStream&) = delete;
    FileStream& operator=(const FileStream&) = delete;

    bool open_read(const char* path);
    // Opens for update without truncating; creates the file and its folder
    // when it does not exist. An existing file is never truncated or replaced.
    bool open_write(const char* path);
    // Up to count bytes at the current position. 0 also when the buffered
    // writes before it cannot be flushed; close then reports the loss.
    uint64_t read(void* destination, uint64_t count);
    bool seek(uint64_t offset);
    // True only when all count bytes were written at offset.
    bool write_at(uint64_t offset, const void* bytes, uint64_t count);
    // Closes the file if one is open. False, with "FileStream: cannot finish
    // writing: " and the path logged, when buffered writes did not reach the
    // file (a flush or the close failed); the destructor closes the same way.
    bool close();
    bool is_open() const { return file_ != nullptr; }

private:
    std::FILE* file_ = nullptr;
    std::string path_;         // for the log line of a lost write
    bool wrote_ = false;       // a read after a write must flush first
    bool lost_write_ = false;  // that flush failed
};

}  // namespace libkvel
