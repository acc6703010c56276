#pragma once

// Whether a process belongs to another's tree, read from the parents that
// /proc/<pid>/stat gives. Every walk goes upward from the one process asked
// about, so it holds nothing and reads at most kProcessTreeDepth files,
// whatever the process table holds (an outside program can make the chain
// as long as it likes, and pid reuse can even make it loop).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tolvenbridge {

// A process farther below the root than this is taken to be outside it.
inline constexpr int kProcessTreeDepth = 128;

// The parent pid in the text of a stat file ("pid (comm) state ppid ...");
// the command may hold spaces and parentheses, so the fields are counted
// from the last ')'. Nothing for text of another shape.
std::optional<uint32_t> parent_in_stat(std::string_view stat);

// Whether pid is root or below it. proc is the folder to read (/proc but
// for tests); a process whose stat cannot be read ends the walk outside.
// Pid 0 is no process and belongs to no tree.
bool in_process_tree(uint32_t root, uint32_t pid, const std::string& proc = "/proc");

}  // namespace tolvenbridge
