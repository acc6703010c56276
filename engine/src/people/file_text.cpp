#include "engine/src/people/file_text.h"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

#include "libkvel/crypto/secure_memory.h"

namespace tolvenbridge {

FileText read_file_text(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {std::nullopt, errno};
    std::string text;
    char chunk[4096];
    while (true) {
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            const int error = errno;
            ::close(fd);
            libkvel::secure_zero(chunk, sizeof chunk);
            libkvel::secure_zero(text.data(), text.size());
            return {std::nullopt, error};
        }
        if (got == 0) break;
        text.append(chunk, static_cast<size_t>(got));
    }
    ::close(fd);
    libkvel::secure_zero(chunk, sizeof chunk);
    return {std::move(text), 0};
}

}  // namespace tolvenbridge
