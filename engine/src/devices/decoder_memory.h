#pragma once

// What one video decoder may hold in decoded pictures. A stream names its
// own size and reference count, and FFmpeg keeps (or, for frame numbers a
// stream skips, invents) as many reference pictures as it names, up to 16
// of the largest size whatever the codec's levels say, each with its pixels
// or its motion tables: a few hundred bytes of stream would make one
// decoder hold gigabytes. The decoder's references to the pictures it
// allocated are counted, each at one picture's size, and a picture past
// what a stream within the codec's levels needs at that size is refused.
//
// A picture handed on to the decoder's user is the user's: the user bounds
// its own queue (the video player does). The ledger is used on the
// decoder's one thread.

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <cstdint>
#include <vector>

namespace tolvenbridge {

// The most pictures a decoder of that codec may hold at that coded size:
// the level's reference pictures and those FFmpeg keeps beside them (the
// one being decoded, its working copy, the last one for concealment, one
// awaiting output). Zero for a codec this does not bound.
int64_t decoder_picture_limit(AVCodecID codec, int64_t width, int64_t height);

class PictureLedger {
public:
    PictureLedger() = default;
    ~PictureLedger() { close(); }
    PictureLedger(const PictureLedger&) = delete;
    PictureLedger& operator=(const PictureLedger&) = delete;

    // Counts the pictures the context allocates from now on (its opaque and
    // get_buffer2 become the ledger's). The ledger must outlive the context.
    void attach(AVCodecContext* context);

    // Whether a picture was refused since the last call.
    bool take_refusal();

    // Makes the decoded frame the user's: it then holds the picture's memory
    // itself, not a reference the decoder counts. False when out of memory.
    bool hand_out(AVFrame* frame);

    // Bytes the decoder holds now: its references, each at its picture's size.
    int64_t held_bytes();

    // Lets go of every picture's watch; after the context is freed.
    void close();

private:
    struct Entry {
        AVBufferRef* watch;  // the ledger's own reference to the picture's wrapper
        int64_t bytes;
    };

    static int get_buffer(AVCodecContext* context, AVFrame* frame, int flags);
    static void release(void* opaque, uint8_t* data);

    AVCodecID codec_ = AV_CODEC_ID_NONE;
    bool refused_ = false;
    std::vector<Entry> pictures_;
};

}  // namespace tolvenbridge
