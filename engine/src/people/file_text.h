#pragma once

#include <optional>
#include <string>

// Whole-file reads for the people service's own files, which must tell a
// file that is not there from one that exists but cannot be read: only the
// first may be replaced by a fresh one.
namespace tolvenbridge {

struct FileText {
    std::optional<std::string> text;
    int error = 0;  // errno of the failed open or read when there is no text
};

// Reads to the end; a failed read part way wipes what was read.
FileText read_file_text(const std::string& path);

}  // namespace tolvenbridge
