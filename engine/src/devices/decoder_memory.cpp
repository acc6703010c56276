#include "engine/src/devices/decoder_memory.h"

extern "C" {
#include <libavutil/imgutils.h>
}

#include <algorithm>
#include <utility>

namespace tolvenbridge {
namespace {

// H.264 level 6.2: the decoded picture buffer holds 696,320 macroblocks,
// the picture being decoded apart.
constexpr int64_t kH264DpbMbs = 696'320;
// H.265 level 6.2: the largest picture has 35,651,584 luma samples; the
// buffer, the picture being decoded among them, holds six of it and more of
// smaller ones, up to 16.
constexpr int64_t kH265MaxLumaPs = 35'651'584;
constexpr int64_t kMostReferences = 16;
// What FFmpeg holds beside the level's pictures: honest streams at their
// level's most references hold one (the last picture, kept for concealing
// the next); one more is room for a picture waiting to be handed out.
constexpr int64_t kBesideReferences = 2;

}  // namespace

int64_t decoder_picture_limit(AVCodecID codec, int64_t width, int64_t height) {
    if (width <= 0 || height <= 0) return 0;
    if (codec == AV_CODEC_ID_H264) {
        const int64_t mbs = ((width + 15) / 16) * ((height + 15) / 16);
        return std::clamp<int64_t>(kH264DpbMbs / mbs, 1, kMostReferences) + 1 + kBesideReferences;
    }
    if (codec == AV_CODEC_ID_HEVC) {
        const int64_t samples = width * height;
        int64_t pictures;
        if (samples <= kH265MaxLumaPs / 4) {
            pictures = 16;
        } else if (samples <= kH265MaxLumaPs / 2) {
            pictures = 12;
        } else if (samples <= kH265MaxLumaPs * 3 / 4) {
            pictures = 8;
        } else {
            // Beyond the level's largest picture: as many as fill its buffer.
            pictures = std::clamp<int64_t>(6 * kH265MaxLumaPs / samples, 1, 6);
        }
        return pictures + kBesideReferences;
    }
    return 0;
}

void PictureLedger::attach(AVCodecContext* context) {
    codec_ = context->codec_id;
    context->opaque = this;
    context->get_buffer2 = &PictureLedger::get_buffer;
}

bool PictureLedger::take_refusal() { return std::exchange(refused_, false); }

int64_t PictureLedger::held_bytes() {
    int64_t total = 0;
    // Pictures only the ledger still watches are over: let go of them, and
    // their memory goes back to FFmpeg's pool.
    std::erase_if(pictures_, [&total](Entry& e) {
        const int references = av_buffer_get_ref_count(e.watch) - 1;
        if (references > 0) {
            total += references * e.bytes;
            return false;
        }
        av_buffer_unref(&e.watch);
        return true;
    });
    return total;
}

int PictureLedger::get_buffer(AVCodecContext* context, AVFrame* frame, int flags) {
    auto* self = static_cast<PictureLedger*>(context->opaque);
    const int size = av_image_get_buffer_size(static_cast<AVPixelFormat>(frame->format), frame->width, frame->height, 1);
    const int64_t limit = decoder_picture_limit(self->codec_, frame->width, frame->height);
    // Checked before the allocation: a refused picture is never touched.
    if (size > 0 && limit > 0 && self->held_bytes() + size > limit * size) {
        self->refused_ = true;
        return AVERROR(ENOMEM);
    }
    const int got = avcodec_default_get_buffer2(context, frame, flags);
    if (got < 0 || frame->buf[0] == nullptr || size <= 0) return got;
    // The frames hold a wrapper of the allocator's first buffer, which every
    // reference to the picture holds; the ledger keeps one of its own to
    // count the others.
    AVBufferRef* buffer = frame->buf[0];
    AVBufferRef* wrapper = av_buffer_create(buffer->data, buffer->size, &PictureLedger::release, buffer, 0);
    AVBufferRef* watch = wrapper != nullptr ? av_buffer_ref(wrapper) : nullptr;
    if (watch == nullptr) {
        if (wrapper != nullptr) {
            frame->buf[0] = wrapper;  // the wrapper's end releases the buffer
        }
        av_frame_unref(frame);
        return AVERROR(ENOMEM);
    }
    frame->buf[0] = wrapper;
    self->pictures_.push_back({watch, size});
    return 0;
}

void PictureLedger::release(void* opaque, uint8_t*) {
    auto* buffer = static_cast<AVBufferRef*>(opaque);
    av_buffer_unref(&buffer);
}

bool PictureLedger::hand_out(AVFrame* frame) {
    if (frame->buf[0] == nullptr) return true;
    const auto it = std::find_if(pictures_.begin(), pictures_.end(),
                                 [&](const Entry& e) { return e.watch->data == frame->buf[0]->data; });
    if (it == pictures_.end()) return true;  // not one this ledger counts
    AVBufferRef* own = av_buffer_ref(static_cast<AVBufferRef*>(av_buffer_get_opaque(it->watch)));
    if (own == nullptr) return false;
    av_buffer_unref(&frame->buf[0]);
    frame->buf[0] = own;
    return true;
}

void PictureLedger::close() {
    for (Entry& e : pictures_) av_buffer_unref(&e.watch);
    pictures_.clear();
}

}  // namespace tolvenbridge
