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

// Creates or truncates; a null text leaves the file empty.
bool create_file(const char* path, const char* text);
bool create_binary_file(const char* path, const void* bytes, uint64_t length);
bool create_file_with_size(const char* path, uint64_t size);
// The whole file plus a terminating zero byte; free it with free_file_data.
char* read_file(const char* path, uint64_t* out_count = nullptr);
// The whole file, no terminator; free it with free_file_data.
uint8_t* read_binary_file(const char* path, uint64_t* out_count);
void free_file_data(void* block);
bool copy_file(const char* source, const char* destination);
bool delete_file(const char* path);
bool rename_file(const char* old_path, const char* new_path);
// True when the folder exists afterwards; creates every missing parent.
bool create_directories(const char* path);

// Positioned reader and writer over one file. Not thread-safe: callers that
// share one serialise their use of it.
class FileStream {
public:
    FileStream() = default;
    ~FileStream() { close(); }
    FileStream(const FileStream&) = delete;
    FileStream& operator=(const FileStream&) = delete;

    bool open_read(const char* path);
    // Opens for update without truncating; creates the file and its folder
    // when it does not exist. An existing file is never truncated or replaced.
    bool open_write(const char* path);
    uint64_t read(void* destination, uint64_t count);
    bool seek(uint64_t offset);
    // True only when all count bytes were written at offset.
    bool write_at(uint64_t offset, const void* bytes, uint64_t count);
    void close();
    bool is_open() const { return file_ != nullptr; }

private:
    std::FILE* file_ = nullptr;
};

}  // namespace libkvel
