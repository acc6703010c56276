#pragma once

// The value records of the media session: what a stream is, what a member
// says about itself, chat messages with their files, and one encoded frame.
// Plain values: copies copy strings and vectors and share Buffer blocks. The
// valid() checks hold every limit the readers enforce on received messages
// and the session enforces before it sends.

#include "engine/src/core/buffer.h"
#include "libkvel/crypto/peer_id.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tolvenbridge {

// The limits of the records, which the readers of received messages apply
// as well.
inline constexpr int64_t kMaxLatency = 30'000'000;  // microseconds
inline constexpr uint32_t kMaxVideoSide = 16'384;
inline constexpr size_t kMaxStreamName = 64;
inline constexpr size_t kMaxCodecConfig = 65'536;
inline constexpr size_t kMaxDisplayName = 128;
inline constexpr size_t kMaxCertificate = 512;
inline constexpr size_t kMaxAvatar = 16'384;
inline constexpr size_t kMaxFileName = 255;
inline constexpr uint32_t kMaxPictureSide = 65'535;
inline constexpr size_t kMaxPreview = 4'096;
inline constexpr size_t kMaxChatText = 4'000;
inline constexpr size_t kMaxAttachments = 10;

// The identifier of a file offered in a room, by which members ask for it.
using FileId = std::array<uint8_t, 32>;

// The codec byte on the wire. Any byte may arrive; the named ones are those
// this version knows.
enum class Codec : uint8_t {
    H264 = 1,
    H265 = 2,
    AV1 = 3,
    Opus = 64,
    MpegTs = 128,
};

enum class MediaKind : uint8_t {
    Video = 1,
    Audio = 2,
    Data = 3,
};

// None for a codec byte this version does not know.
std::optional<MediaKind> media_kind_of(Codec codec);
// "H.264", ..., or "an unknown codec". Static text.
const char* codec_name(Codec codec);

// Whether the bytes are UTF-8 without control characters, surrogates,
// overlong forms or code points above U+10FFFF; tab and line feed pass only
// with allow_line_breaks. The empty string is valid.
bool is_valid_text(std::string_view text, bool allow_line_breaks);

struct VideoInfo {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t frame_rate_num = 0;
    uint32_t frame_rate_den = 0;

    bool operator==(const VideoInfo&) const = default;
};

struct AudioInfo {
    uint32_t sample_rate = 0;
    uint8_t channels = 0;

    bool operator==(const AudioInfo&) const = default;
};

struct DataInfo {
    bool operator==(const DataInfo&) const = default;
};

// One published stream. The alternative held by format says its kind (video,
// audio, data in that order); the wire's media kind byte is its index + 1.
struct StreamDescription {
    uint32_t id = 0;
    Codec codec{};
    std::variant<VideoInfo, AudioInfo, DataInfo> format;
    int64_t latency = 0;  // microseconds, 1 to 30,000,000 when valid
    std::string name;
    Buffer config;  // codec configuration, may be empty

    bool valid() const;
    // Compares the configuration's bytes, not its block.
    bool operator==(const StreamDescription& other) const;
};

// What a member announces about itself.
struct Presence {
    std::string name;
    bool muted = false;
    bool deafened = false;
    std::vector<Codec> codecs;  // the video codecs the member decodes
    std::vector<uint8_t> certificate;
    std::vector<uint8_t> avatar;

    bool valid() const;
    bool operator==(const Presence&) const = default;
};

// A file offered with a chat message.
struct ChatAttachment {
    FileId file_id{};
    std::string name;
    uint64_t size = 0;
    uint32_t width = 0;  // of a picture; both 0 otherwise
    uint32_t height = 0;
    std::vector<uint8_t> preview;

    // Also the test that a received name is safe to store a file under.
    bool valid() const;
    bool operator==(const ChatAttachment&) const = default;
};

struct ChatMessage {
    libkvel::PeerId author;
    std::string author_name;
    int64_t time = 0;  // microseconds since 1970 by the author's clock
    std::string text;
    std::vector<ChatAttachment> attachments;

    bool valid() const;
    bool operator==(const ChatMessage&) const = default;
};

inline constexpr uint8_t kMaxReferences = 8;
// Media payloads keep this much free room in front of their bytes, so that
// headers go in front without a copy.
inline constexpr uint64_t kMediaHeadroom = 128;

// One encoded frame of a stream. Frame numbers and references are signed
// here, but the wire and every order among them treat them as unsigned
// 64-bit numbers (the same bits).
struct EncodedFrame {
    uint32_t stream_id = 0;
    int64_t frame_number = 0;
    int64_t timestamp = 0;  // microseconds of media time, never negative
    bool key_frame = false;
    uint8_t layer = 0;        // 0 to 7
    uint8_t layer_class = 0;  // 0 to 3
    std::array<int64_t, kMaxReferences> references{};
    uint8_t reference_count = 0;  // the used prefix of references
    Buffer payload;
};

}  // namespace tolvenbridge
