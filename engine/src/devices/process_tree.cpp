#include "engine/src/devices/process_tree.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <charconv>

namespace tolvenbridge {

std::optional<uint32_t> parent_in_stat(std::string_view stat) {
    const size_t close = stat.rfind(')');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view rest = stat.substr(close + 1);
    // " S 1234 ...": one state letter, then the parent.
    if (rest.size() < 4 || rest[0] != ' ' || rest[2] != ' ') return std::nullopt;
    rest.remove_prefix(3);
    uint32_t parent = 0;
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), parent);
    if (ec != std::errc() || end == rest.data()) return std::nullopt;
    if (end != rest.data() + rest.size() && *end != ' ') return std::nullopt;
    return parent;
}

namespace {

// The parent of pid, from one bounded read: the parent comes within the
// first fields, the command before it being at most 16 bytes.
std::optional<uint32_t> parent_of(uint32_t pid, const std::string& proc) {
    const std::string path = proc + "/" + std::to_string(pid) + "/stat";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::array<char, 512> text{};
    const ssize_t n = ::read(fd, text.data(), text.size());
    ::close(fd);
    if (n <= 0) return std::nullopt;
    return parent_in_stat(std::string_view(text.data(), static_cast<size_t>(n)));
}

}  // namespace

bool in_process_tree(uint32_t root, uint32_t pid, const std::string& proc) {
    if (pid == 0 || root == 0) return false;
    for (int depth = 0; depth <= kProcessTreeDepth; ++depth) {
        if (pid == root) return true;
        const std::optional<uint32_t> parent = parent_of(pid, proc);
        if (!parent || *parent == 0 || *parent == pid) return false;
        pid = *parent;
    }
    return false;
}

}  // namespace tolvenbridge
