#pragma once

// The kernel calls a camera needs over V4L2, behind one small interface so
// that the camera's logic runs unchanged over the kernel or over a scripted
// device. Every call answers as its system call does, but with the error as
// -errno in place of -1 and errno. Calls may come from the owner's thread and
// from a camera's poll thread at once: an implementation is thread-safe.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tolvenbridge {

struct VideoNode {
    std::string path;  // the device node, /dev/videoN
    std::string link;  // its stable name under /dev/v4l/by-id/, else path
};

class V4l2Port {
public:
    virtual ~V4l2Port() = default;

    // The video nodes there are now, in the order of their numbers. Finding
    // them is a look at the device folder, not a V4L2 call, but the fake
    // device and the kernel answer it beside the calls.
    virtual std::vector<VideoNode> nodes() = 0;
    // Opens read-write, non-blocking, close-on-exec: a descriptor or -errno.
    virtual int open(const std::string& path) = 0;
    // 0 or -errno; an interrupted call is retried.
    virtual int ioctl(int fd, unsigned long request, void* arg) = 0;
    // A shared read-write mapping of length bytes at offset, or null.
    virtual void* mmap(int fd, size_t length, uint32_t offset) = 0;
    virtual int munmap(void* address, size_t length) = 0;
    // Waits up to timeout_ms for the descriptor to be readable: the revents
    // (POLLIN, POLLERR, ...), 0 when the time ran out, or -errno.
    virtual int poll(int fd, int timeout_ms) = 0;
    virtual int close(int fd) = 0;
};

}  // namespace tolvenbridge
