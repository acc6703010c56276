#pragma once

// File ids: a file is named among the members of a room by the unkeyed
// BLAKE2b-256 of its content (the digest length is a parameter of the hash,
// not a cut of the 64-byte one), written as 64 lower-case hex digits. Paths
// are UTF-8 text, opened as given.

#include "engine/src/core/result.h"
#include "engine/src/media/session_records.h"

#include <atomic>
#include <optional>
#include <string>
#include <string_view>

namespace tolvenbridge {

// The file id of the file at path, read in 1 MiB blocks. cancel may be null;
// it is tested before every read, the first included, and once set gives
// Cancelled. Unavailable when the file cannot be opened or a read fails (a
// folder opens but fails its first read). Any thread.
Result<FileId> file_digest(const std::string& path, const std::atomic<bool>* cancel);
// As file_digest, for the file at path itself: the last part of the path is
// not followed, and a symbolic link, folder or anything else that is not a
// regular file is Unavailable. For files a peer placed or may have replaced.
Result<FileId> regular_file_digest(const std::string& path, const std::atomic<bool>* cancel);

// The 64 lower-case hex digits of the id, the first byte first.
std::string to_hex(const FileId& id);
// The first 8 of them, as log lines name a file.
std::string short_file_id(const FileId& id);
// The id that exactly 64 hex digits (either case) write; empty for anything
// else.
std::optional<FileId> parse_file_id(std::string_view text);

}  // namespace tolvenbridge
