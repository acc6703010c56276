#include "engine/src/devices/camera.h"

#include "engine/src/devices/device_errors.h"
#include "engine/src/devices/frame_pacer.h"
#include "engine/src/devices/media_clock.h"
#include "libkvel/core/log_escape.h"
#include "libkvel/core/logger.h"

#include <linux/videodev2.h>
#include <poll.h>

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

namespace tolvenbridge {
namespace {

using libkvel::escaped;

constexpr const char* kCategory = "engine";
// How long the poll thread waits at a time: stop wakes it sooner by ending
// the stream, this only bounds a driver that would not wake it.
constexpr int kPollMs = 200;
// A driver that says a picture is ready and then has none is not asked
// again at once, so that it cannot keep the thread spinning.
constexpr auto kSpuriousPause = std::chrono::milliseconds(10);

uint32_t device_caps(const v4l2_capability& cap) {
    return (cap.capabilities & V4L2_CAP_DEVICE_CAPS) != 0 ? cap.device_caps : cap.capabilities;
}

// The driver's name field is a fixed array it need not end with a NUL.
std::string card_name(const v4l2_capability& cap) {
    const auto* text = reinterpret_cast<const char*>(cap.card);
    return std::string(text, strnlen(text, sizeof(cap.card)));
}

std::string error_text(int err) { return std::strerror(err); }

VideoColor color_of(const v4l2_pix_format& pix) {
    const bool bt709 = pix.ycbcr_enc == V4L2_YCBCR_ENC_709 ||
                       (pix.ycbcr_enc == V4L2_YCBCR_ENC_DEFAULT && pix.colorspace == V4L2_COLORSPACE_REC709);
    const bool full = pix.quantization == V4L2_QUANTIZATION_FULL_RANGE ||
                      (pix.quantization == V4L2_QUANTIZATION_DEFAULT && pix.colorspace == V4L2_COLORSPACE_JPEG);
    return VideoColor(bt709 ? ColorMatrix::Bt709 : ColorMatrix::Bt601, full ? ColorRange::Full : ColorRange::Limited);
}

// The buffer's time, or 0 for none: a time no monotonic clock can show
// (before its start, or centuries on) would overflow the conversion.
int64_t buffer_time_100ns(const v4l2_buffer& buf) {
    const int64_t sec = buf.timestamp.tv_sec;
    const int64_t usec = buf.timestamp.tv_usec;
    if (sec < 0 || sec >= (int64_t{1} << 33) || usec < 0 || usec >= 1'000'000) return 0;
    return sec * 10'000'000 + usec * 10;
}

struct Mapping {
    uint8_t* start = nullptr;
    size_t length = 0;
};

// One open capture node: its buffers, the chosen mode and the poll thread
// that stands in for the platform's delivery thread. Exactly one buffer is
// out of the driver's queue while a picture is made of it.
class Reader {
public:
    Reader(V4l2Port& port, const CameraConfig& config, const Clock& clock, BufferPool& pool, PictureSource sink,
           ErrorSink on_error)
        : port_(port),
          config_(config),
          clock_(clock),
          pool_(pool),
          sink_(std::move(sink)),
          on_error_(std::move(on_error)),
          pacer_(FramePacer::for_rate(config.fps)) {}
    ~Reader() { stop(); }

    Result<void> open(const std::string& path);
    void stop();

private:
    Result<void> fail_open(const char* what, int err);
    Result<void> set_mode(CameraMode mode);
    Result<void> map_buffers();
    void release();
    void run();
    // One readable wake; false once the stream has ended.
    bool take_picture();
    void end(Result<void> outcome);

    V4l2Port& port_;
    const CameraConfig config_;
    const Clock& clock_;
    BufferPool& pool_;
    PictureSource sink_;
    ErrorSink on_error_;

    std::mutex mutex_;  // held for a whole picture, sink included
    bool running_ = false;
    FramePacer pacer_;
    CameraMode mode_;
    int fd_ = -1;
    bool streaming_ = false;
    std::vector<Mapping> buffers_;
    std::thread thread_;
};

Result<void> Reader::fail_open(const char* what, int err) {
    KVEL_WARN(kCategory, "cannot open the camera: " << what << ": " << error_text(err));
    return error_from_errno(err);
}

Result<void> Reader::open(const std::string& path) {
    fd_ = port_.open(path);
    if (fd_ < 0) {
        const int err = -fd_;
        fd_ = -1;
        return fail_open("open", err);
    }
    v4l2_capability cap{};
    if (const int r = port_.ioctl(fd_, VIDIOC_QUERYCAP, &cap); r != 0) return fail_open("capabilities", -r);
    const uint32_t caps = device_caps(cap);
    std::vector<CameraMode> modes;
    if ((caps & V4L2_CAP_VIDEO_CAPTURE) != 0 && (caps & V4L2_CAP_STREAMING) != 0) {
        modes = read_camera_modes(port_, fd_, config_.width, config_.height);
    }
    if (modes.empty()) {
        KVEL_WARN(kCategory, "the camera sends pictures in no format read here");
        return ErrorCode::Unsupported;
    }
    if (Result<void> set = set_mode(modes[choose_mode(modes, config_.width, config_.height)]); !set) return set;
    KVEL_INFO(kCategory, "camera: " << mode_.width << "x" << mode_.height << " at " << mode_.fps << " a second");
    if (Result<void> mapped = map_buffers(); !mapped) return mapped;

    std::lock_guard lock(mutex_);
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (const int r = port_.ioctl(fd_, VIDIOC_STREAMON, &type); r != 0) return error_from_errno(-r);
    streaming_ = true;
    running_ = true;
    thread_ = std::thread([this] { run(); });
    return {};
}

// The driver's answer to the format is the mode that is read: it may change
// the size and names the row length.
Result<void> Reader::set_mode(CameraMode mode) {
    v4l2_format format{};
    format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    format.fmt.pix.pixelformat = mode.fourcc;
    format.fmt.pix.width = mode.width;
    format.fmt.pix.height = mode.height;
    format.fmt.pix.field = V4L2_FIELD_NONE;
    if (const int r = port_.ioctl(fd_, VIDIOC_S_FMT, &format); r != 0) return error_from_errno(-r);
    const v4l2_pix_format& pix = format.fmt.pix;
    PixelFormat answered{};
    if (!camera_format(pix.pixelformat, answered)) return ErrorCode::Unsupported;
    if (pix.width == 0 || pix.height == 0 || pix.width > kMaxCameraSide || pix.height > kMaxCameraSide) {
        return ErrorCode::Unavailable;
    }
    mode.format = answered;
    mode.fourcc = pix.pixelformat;
    mode.width = pix.width;
    mode.height = pix.height;
    // A row length that reads negative as 32 signed bits is a bottom-up
    // picture, the last row first; none (0) is rows packed end to end. One
    // shorter than the row's pixels would read rows over each other.
    mode.stride = static_cast<int32_t>(pix.bytesperline);
    const uint64_t row_bytes = plane_row_bytes(answered, 0, pix.width);
    if (mode.stride != 0 && static_cast<uint64_t>(std::abs(static_cast<int64_t>(mode.stride))) < row_bytes) {
        KVEL_WARN(kCategory, "the camera gave rows of " << mode.stride << " bytes for " << row_bytes
                                                        << " bytes of pixels");
        return ErrorCode::Unavailable;
    }
    mode.color = color_of(pix);
    if (mode.interval_numerator != 0 && mode.interval_denominator != 0) {
        v4l2_streamparm parm{};
        parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        parm.parm.capture.timeperframe.numerator = mode.interval_numerator;
        parm.parm.capture.timeperframe.denominator = mode.interval_denominator;
        // Drivers without rate control keep their own rate; pacing thins it.
        (void)port_.ioctl(fd_, VIDIOC_S_PARM, &parm);
    }
    mode_ = mode;
    return {};
}

Result<void> Reader::map_buffers() {
    v4l2_requestbuffers request{};
    request.count = kCameraBuffers;
    request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    request.memory = V4L2_MEMORY_MMAP;
    if (const int r = port_.ioctl(fd_, VIDIOC_REQBUFS, &request); r != 0) return error_from_errno(-r);
    if (request.count == 0 || request.count > kMaxCameraBuffers) {
        KVEL_WARN(kCategory, "the camera gave " << request.count << " buffers");
        return ErrorCode::Unavailable;
    }
    buffers_.reserve(request.count);
    for (uint32_t i = 0; i < request.count; ++i) {
        v4l2_buffer buf{};
        buf.index = i;
        buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buf.memory = V4L2_MEMORY_MMAP;
        if (const int r = port_.ioctl(fd_, VIDIOC_QUERYBUF, &buf); r != 0) return error_from_errno(-r);
        if (buf.length == 0 || buf.length > kMaxCameraBufferBytes) {
            KVEL_WARN(kCategory, "the camera gave a buffer of " << buf.length << " bytes");
            return ErrorCode::Unavailable;
        }
        void* start = port_.mmap(fd_, buf.length, buf.m.offset);
        if (start == nullptr) return fail_open("mapping", ENOMEM);
        buffers_.push_back(Mapping{static_cast<uint8_t*>(start), buf.length});
        if (const int r = port_.ioctl(fd_, VIDIOC_QBUF, &buf); r != 0) return error_from_errno(-r);
    }
    return {};
}

void Reader::run() {
    for (;;) {
        const int revents = port_.poll(fd_, kPollMs);
        {
            std::lock_guard lock(mutex_);
            if (!running_) return;
            if (revents < 0 && revents != -EINTR) {
                KVEL_WARN(kCategory, "the camera failed: poll: " << error_text(-revents));
                end(ErrorCode::Unavailable);
                return;
            }
            if (revents <= 0) continue;
            if ((revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
                // The node is gone or the stream broke under us: unplugged.
                end({});
                return;
            }
            if ((revents & POLLIN) != 0 && take_picture()) continue;
            if (!running_) return;
        }
        std::this_thread::sleep_for(kSpuriousPause);
    }
}

// Under the mutex. True when a picture was taken and its buffer went back.
bool Reader::take_picture() {
    v4l2_buffer buf{};
    buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buf.memory = V4L2_MEMORY_MMAP;
    if (const int r = port_.ioctl(fd_, VIDIOC_DQBUF, &buf); r != 0) {
        if (r == -EAGAIN || r == -EINTR) return false;
        // Gone, or past the last buffer of a stream that ended: the
        // normal end.
        if (r == -ENODEV || r == -EPIPE) {
            end({});
            return false;
        }
        KVEL_WARN(kCategory, "the camera failed: " << error_text(-r));
        end(ErrorCode::Unavailable);
        return false;
    }
    if (buf.index >= buffers_.size()) {
        // A buffer we never mapped cannot be read or given back.
        KVEL_WARN(kCategory, "the camera failed: it returned buffer " << buf.index);
        end(ErrorCode::Unavailable);
        return false;
    }
    const int64_t now = clock_.now().time_since_epoch().count();
    // A picture above the rate, or one the driver marks as damaged, is
    // dropped before any pixel is touched.
    if ((buf.flags & V4L2_BUF_FLAG_ERROR) == 0 && pacer_.due(now)) {
        int64_t time = now;
        if ((buf.flags & V4L2_BUF_FLAG_TIMESTAMP_MASK) == V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC) {
            const int64_t t = buffer_time_100ns(buf);
            if (t != 0) time = std::min(time, to_clock_time(t, clock_));
        }
        const Mapping& mapping = buffers_[buf.index];
        const size_t used = std::min<size_t>(buf.bytesused, mapping.length);
        VideoFrame frame = camera_picture(mode_, {mapping.start, used}, config_.format, time, pool_);
        if (!frame.empty()) sink_(std::move(frame));
    }
    if (const int r = port_.ioctl(fd_, VIDIOC_QBUF, &buf); r != 0) {
        end(r == -ENODEV ? Result<void>{} : Result<void>(ErrorCode::Unavailable));
        return false;
    }
    return true;
}

void Reader::end(Result<void> outcome) {
    running_ = false;
    on_error_(outcome);
}

void Reader::stop() {
    {
        std::lock_guard lock(mutex_);
        running_ = false;
    }
    // Ending the stream wakes a poll in progress; the picture being made,
    // if any, finishes first.
    if (streaming_) {
        int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        (void)port_.ioctl(fd_, VIDIOC_STREAMOFF, &type);
        streaming_ = false;
    }
    if (thread_.joinable()) thread_.join();
    release();
}

void Reader::release() {
    for (const Mapping& m : buffers_) port_.munmap(m.start, m.length);
    buffers_.clear();
    if (fd_ < 0) return;
    v4l2_requestbuffers request{};
    request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    request.memory = V4L2_MEMORY_MMAP;
    (void)port_.ioctl(fd_, VIDIOC_REQBUFS, &request);
    port_.close(fd_);
    fd_ = -1;
}

struct FoundNode {
    CameraInfo info;
    std::string path;
};

std::vector<FoundNode> find_cameras(V4l2Port& port) {
    std::vector<VideoNode> nodes = port.nodes();
    if (nodes.size() > kMaxVideoNodes) nodes.resize(kMaxVideoNodes);
    std::vector<FoundNode> found;
    for (const VideoNode& node : nodes) {
        const int fd = port.open(node.path);
        if (fd < 0) continue;
        v4l2_capability cap{};
        const int r = port.ioctl(fd, VIDIOC_QUERYCAP, &cap);
        port.close(fd);
        // Metadata nodes of the same camera carry no video capture.
        if (r != 0 || (device_caps(cap) & V4L2_CAP_VIDEO_CAPTURE) == 0) continue;
        FoundNode f;
        f.path = node.path;
        f.info.link = to_utf8(node.link);
        f.info.id = camera_id(f.info.link);
        f.info.name = to_utf8(card_name(cap));
        if (f.info.name.empty()) f.info.name = "Camera";
        found.push_back(std::move(f));
    }
    return found;
}

class V4l2Camera final : public VideoSource {
public:
    V4l2Camera(V4l2Port& port, const CameraConfig& config, const Clock& clock, BufferPool& pool)
        : port_(port), config_(config), clock_(clock), pool_(pool) {}
    ~V4l2Camera() override { stop(); }

    Result<void> start(PictureSource sink, ErrorSink on_error) override {
        std::lock_guard lock(mutex_);
        if (reader_ || missing_.joinable()) return ErrorCode::InvalidArgument;
        ensure_mta();
        std::string path;
        for (FoundNode& f : find_cameras(port_)) {
            if (f.info.id == config_.id) {
                path = std::move(f.path);
                break;
            }
        }
        if (path.empty()) {
            KVEL_WARN(kCategory, "camera " << config_.id << " is not there");
            missing_ = std::thread([report = std::move(on_error)] { report(ErrorCode::Unavailable); });
            return {};
        }
        auto reader = std::make_unique<Reader>(port_, config_, clock_, pool_, std::move(sink), std::move(on_error));
        if (Result<void> opened = reader->open(path); !opened) return opened;  // the reader's end closes all
        reader_ = std::move(reader);
        return {};
    }

    void stop() override {
        std::lock_guard lock(mutex_);
        if (missing_.joinable()) missing_.join();
        reader_.reset();
    }

    void set_max_lines(unsigned) override {}

private:
    V4l2Port& port_;
    const CameraConfig config_;
    const Clock& clock_;
    BufferPool& pool_;
    std::mutex mutex_;
    std::unique_ptr<Reader> reader_;
    std::thread missing_;
};

}  // namespace

Result<std::vector<CameraInfo>> list_cameras_on(V4l2Port& port) {
    std::vector<CameraInfo> cameras;
    for (FoundNode& f : find_cameras(port)) cameras.push_back(std::move(f.info));
    return cameras;
}

Result<std::unique_ptr<VideoSource>> open_camera_on(V4l2Port& port, const CameraConfig& config, const Clock& clock,
                                                    BufferPool& pool) {
    if (Result<void> checked = check_camera_config(config); !checked) return checked.error();
    CameraConfig resolved = config;
    if (resolved.id == 0 && !resolved.link.empty()) {
        Result<std::vector<CameraInfo>> cameras = list_cameras_on(port);
        if (!cameras) return cameras.error();
        for (const CameraInfo& c : cameras.value()) {
            if (c.link == resolved.link) {
                resolved.id = c.id;
                break;
            }
        }
        if (resolved.id == 0) {
            KVEL_INFO(kCategory, "camera " << escaped(resolved.link) << " is not here: the first there is");
        }
    }
    if (resolved.id == 0) {
        Result<std::vector<CameraInfo>> cameras = list_cameras_on(port);
        if (!cameras) return cameras.error();
        if (cameras.value().empty()) {
            KVEL_INFO(kCategory, "no camera here");
            return ErrorCode::Unavailable;
        }
        resolved.id = cameras.value().front().id;
    }
    return std::unique_ptr<VideoSource>(std::make_unique<V4l2Camera>(port, resolved, clock, pool));
}

}  // namespace tolvenbridge
