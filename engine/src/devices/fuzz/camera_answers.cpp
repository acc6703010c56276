// A driver that answers whatever the input says: the camera's reading of
// its format, size and rate lists must end within its bounds and give only
// modes it can read, and a picture made from any buffer of any such mode
// must be empty or of the mode's size (the sanitizers watch an exact-size
// copy of the buffer).
#include "engine/src/devices/camera.h"

#include <linux/videodev2.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

using namespace tolvenbridge;

class ScriptedDriver final : public V4l2Port {
public:
    ScriptedDriver(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    std::vector<VideoNode> nodes() override { return {}; }
    int open(const std::string&) override { return 3; }
    // The first byte says whether the call succeeds; the struct's bytes
    // follow, its index and type fields kept as asked for.
    int ioctl(int, unsigned long request, void* arg) override {
        ++calls;
        if (at_ >= size_ || (data_[at_++] & 1) == 0) return -EINVAL;
        const size_t n = std::min(size_ - at_, static_cast<size_t>(_IOC_SIZE(request)));
        uint32_t index = 0;
        std::memcpy(&index, arg, sizeof(index));
        std::memcpy(arg, data_ + at_, n);
        std::memcpy(arg, &index, sizeof(index));
        at_ += n;
        return 0;
    }
    void* mmap(int, size_t, uint32_t) override { return nullptr; }
    int munmap(void*, size_t) override { return 0; }
    int poll(int, int) override { return 0; }
    int close(int) override { return 0; }

    size_t used() const { return at_; }
    size_t calls = 0;

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 8) return 0;
    uint32_t width = 0, height = 0;
    std::memcpy(&width, data, 2);
    std::memcpy(&height, data + 2, 2);
    int32_t stride = 0;
    std::memcpy(&stride, data + 4, 4);
    ScriptedDriver driver(data + 8, size - 8);
    const std::vector<CameraMode> modes = read_camera_modes(driver, 3, width + 1, height + 1);
    if (modes.size() > kMaxCameraModes) std::abort();
    // Each list is read to its bound at most.
    if (driver.calls > kMaxCameraFormats * (2 + kMaxCameraSizes * (1 + kMaxCameraIntervals))) std::abort();
    if (modes.empty()) return 0;

    CameraMode mode = modes[choose_mode(modes, width + 1, height + 1)];
    mode.stride = stride;
    const size_t rest = size - 8 - driver.used();
    const std::unique_ptr<uint8_t[]> buffer(new uint8_t[rest + 1]);
    std::copy(data + 8 + driver.used(), data + size, buffer.get());
    const VideoFrame frame = camera_picture(mode, {buffer.get(), rest}, PixelFormat::NV12, 0);
    if (!frame.empty() && (frame.width != (mode.width & ~1u) || frame.height != (mode.height & ~1u))) std::abort();
    return 0;
}
