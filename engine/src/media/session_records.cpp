#include "engine/src/media/session_records.h"

#include <algorithm>
#include <cstring>

namespace tolvenbridge {

namespace {

bool is_video_codec(Codec codec) { return media_kind_of(codec) == MediaKind::Video; }

MediaKind kind_of_format(const StreamDescription& d) { return static_cast<MediaKind>(d.format.index() + 1); }

}  // namespace

std::optional<MediaKind> media_kind_of(Codec codec) {
    switch (codec) {
        case Codec::H264:
        case Codec::H265:
        case Codec::AV1: return MediaKind::Video;
        case Codec::Opus: return MediaKind::Audio;
        case Codec::MpegTs: return MediaKind::Data;
    }
    return std::nullopt;
}

const char* codec_name(Codec codec) {
    switch (codec) {
        case Codec::H264: return "H.264";
        case Codec::H265: return "H.265";
        case Codec::AV1: return "AV1";
        case Codec::Opus: return "Opus";
        case Codec::MpegTs: return "MPEG-TS";
    }
    return "an unknown codec";
}

bool is_valid_text(std::string_view text, bool allow_line_breaks) {
    const auto* p = reinterpret_cast<const uint8_t*>(text.data());
    const size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        const uint8_t b = p[i];
        if (b < 0x80) {
            const bool printable = b >= 0x20 && b <= 0x7e;
            const bool line_break = allow_line_breaks && (b == 0x09 || b == 0x0a);
            if (!printable && !line_break) return false;
            ++i;
            continue;
        }
        size_t length;
        uint32_t code_point;
        uint32_t smallest;
        if ((b & 0xe0) == 0xc0) {
            length = 2;
            code_point = b & 0x1fu;
            smallest = 0x80;
        } else if ((b & 0xf0) == 0xe0) {
            length = 3;
            code_point = b & 0x0fu;
            smallest = 0x800;
        } else if ((b & 0xf8) == 0xf0) {
            length = 4;
            code_point = b & 0x07u;
            smallest = 0x10000;
        } else {
            return false;
        }
        if (n - i < length) return false;
        for (size_t k = 1; k < length; ++k) {
            const uint8_t follow = p[i + k];
            if ((follow & 0xc0) != 0x80) return false;
            code_point = code_point << 6 | (follow & 0x3fu);
        }
        if (code_point < smallest) return false;
        // C1 controls, surrogates and what lies beyond Unicode.
        const bool allowed = (code_point >= 0xa0 && code_point <= 0xd7ff) ||
                             (code_point >= 0xe000 && code_point <= 0x10ffff);
        if (!allowed) return false;
        i += length;
    }
    return true;
}

bool StreamDescription::valid() const {
    if (latency < 1 || latency > kMaxLatency) return false;
    if (name.size() > kMaxStreamName) return false;
    if (config.size() > kMaxCodecConfig) return false;
    // A codec this version does not know may still be offered: only the
    // receivers that know it will play it.
    if (const std::optional<MediaKind> kind = media_kind_of(codec); kind && *kind != kind_of_format(*this)) {
        return false;
    }
    if (const auto* video = std::get_if<VideoInfo>(&format)) {
        return video->width >= 1 && video->width <= kMaxVideoSide && video->height >= 1 &&
               video->height <= kMaxVideoSide && video->frame_rate_den != 0;
    }
    if (const auto* audio = std::get_if<AudioInfo>(&format)) {
        return audio->sample_rate != 0 && audio->channels != 0;
    }
    return true;
}

bool StreamDescription::operator==(const StreamDescription& other) const {
    return id == other.id && codec == other.codec && format == other.format && latency == other.latency &&
           name == other.name && config.size() == other.config.size() &&
           (config.size() == 0 || std::memcmp(config.data(), other.config.data(), config.size()) == 0);
}

bool Presence::valid() const {
    for (size_t i = 0; i < codecs.size(); ++i) {
        if (!is_video_codec(codecs[i])) return false;
        if (std::find(codecs.begin(), codecs.begin() + static_cast<std::ptrdiff_t>(i), codecs[i]) !=
            codecs.begin() + static_cast<std::ptrdiff_t>(i)) {
            return false;
        }
    }
    return name.size() <= kMaxDisplayName && is_valid_text(name, false) && certificate.size() <= kMaxCertificate &&
           avatar.size() <= kMaxAvatar;
}

bool ChatAttachment::valid() const {
    if (name.empty() || name.size() > kMaxFileName) return false;
    if (name == "." || name == "..") return false;
    if (name.find_first_of("/\\") != std::string::npos) return false;
    if (!is_valid_text(name, false)) return false;
    if ((width == 0) != (height == 0)) return false;
    if (width > kMaxPictureSide || height > kMaxPictureSide) return false;
    return preview.size() <= kMaxPreview;
}

bool ChatMessage::valid() const {
    if (attachments.size() > kMaxAttachments) return false;
    for (size_t i = 0; i < attachments.size(); ++i) {
        if (!attachments[i].valid()) return false;
        for (size_t k = 0; k < i; ++k) {
            if (attachments[k].file_id == attachments[i].file_id) return false;
        }
    }
    if (text.size() > kMaxChatText) return false;
    if (text.empty() && attachments.empty()) return false;
    if (!is_valid_text(text, true)) return false;
    if (author_name.size() > kMaxDisplayName || !is_valid_text(author_name, false)) return false;
    return time >= 0;
}

}  // namespace tolvenbridge
