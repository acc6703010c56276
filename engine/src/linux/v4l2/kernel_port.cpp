#include "engine/src/linux/v4l2/kernel_port.h"

#include "engine/src/devices/camera.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>

namespace tolvenbridge {
namespace {

namespace fs = std::filesystem;

// Entries of the by-id folder looked at: a machine has a few per camera.
constexpr size_t kMaxLinks = 256;

// The number of a "videoN" name, or -1.
long node_number(const std::string& name) {
    if (name.size() <= 5 || name.size() > 9 || name.compare(0, 5, "video") != 0) return -1;
    long n = 0;
    for (size_t i = 5; i < name.size(); ++i) {
        if (name[i] < '0' || name[i] > '9') return -1;
        n = n * 10 + (name[i] - '0');
    }
    return n;
}

}  // namespace

std::vector<VideoNode> KernelV4l2Port::nodes() {
    std::error_code ec;
    std::map<long, std::string> numbered;
    for (fs::directory_iterator it(dev_dir_, ec), end; !ec && it != end; it.increment(ec)) {
        const long n = node_number(it->path().filename().string());
        if (n >= 0) numbered.emplace(n, it->path().string());
    }
    // Each by-id entry with the node it leads to; broken links are left out.
    std::vector<std::pair<std::string, fs::path>> links;
    for (fs::directory_iterator it(fs::path(dev_dir_) / "v4l" / "by-id", ec), end;
         !ec && it != end && links.size() < kMaxLinks; it.increment(ec)) {
        std::error_code link_ec;
        fs::path target = fs::canonical(it->path(), link_ec);
        if (!link_ec) links.emplace_back(it->path().string(), std::move(target));
    }
    std::sort(links.begin(), links.end());
    std::vector<VideoNode> out;
    for (const auto& [number, path] : numbered) {
        if (out.size() >= kMaxVideoNodes) break;
        VideoNode node{path, path};
        const fs::path target = fs::canonical(path, ec);
        for (const auto& [link, link_target] : links) {
            if (!ec && link_target == target) {
                node.link = link;
                break;
            }
        }
        out.push_back(std::move(node));
    }
    return out;
}

int KernelV4l2Port::open(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    return fd >= 0 ? fd : -errno;
}

int KernelV4l2Port::ioctl(int fd, unsigned long request, void* arg) {
    for (;;) {
        if (::ioctl(fd, request, arg) == 0) return 0;
        if (errno != EINTR) return -errno;
    }
}

void* KernelV4l2Port::mmap(int fd, size_t length, uint32_t offset) {
    void* p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, static_cast<off_t>(offset));
    return p == MAP_FAILED ? nullptr : p;
}

int KernelV4l2Port::munmap(void* address, size_t length) { return ::munmap(address, length) == 0 ? 0 : -errno; }

int KernelV4l2Port::poll(int fd, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, timeout_ms);
    if (r < 0) return -errno;
    return r == 0 ? 0 : p.revents;
}

int KernelV4l2Port::close(int fd) { return ::close(fd) == 0 ? 0 : -errno; }

namespace {

KernelV4l2Port& kernel_port() {
    static KernelV4l2Port port;
    return port;
}

}  // namespace

Result<std::vector<CameraInfo>> list_cameras() { return list_cameras_on(kernel_port()); }

Result<std::unique_ptr<VideoSource>> open_camera(const CameraConfig& config) {
    return open_camera_on(kernel_port(), config, SteadyClock::instance());
}

}  // namespace tolvenbridge
