#include "libkvel/transfer/transfer_message.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "libkvel/core/byte_order.h"

namespace libkvel::transfer {
namespace {

constexpr size_t kReservedEntries = 4096;
constexpr size_t kMinEntrySize = 2 + 8;  // path length and size

// A failed read consumes nothing and leaves ok cleared for good, so a caller
// may read a whole message and test once.
class Reader {
public:
    explicit Reader(ByteView bytes) : bytes_(bytes) {}

    uint64_t number(size_t width) {
        if (!ok_ || remaining() < width) {
            ok_ = false;
            return 0;
        }
        const uint64_t value = byte_order::load_be(bytes_.data() + pos_, width);
        pos_ += width;
        return value;
    }
    uint8_t u8() { return static_cast<uint8_t>(number(1)); }
    uint32_t u32() { return static_cast<uint32_t>(number(4)); }
    uint64_t u64() { return number(8); }

    std::string text() {
        const size_t length = number(2);
        if (!ok_ || remaining() < length) {
            ok_ = false;
            return {};
        }
        std::string value(reinterpret_cast<const char*>(bytes_.data() + pos_), length);
        pos_ += length;
        return value;
    }

    ByteView rest() {
        const ByteView tail = bytes_.subspan(pos_);
        pos_ = bytes_.size();
        return tail;
    }

    // The optional direction byte of kinds 6 to 9: absent is an older peer,
    // a value other than 0 or 1 makes the message unusable.
    std::optional<Side> side() {
        if (!ok_ || remaining() == 0) return std::nullopt;
        const uint8_t value = u8();
        if (value > 1) ok_ = false;
        return static_cast<Side>(value);
    }

    size_t remaining() const { return bytes_.size() - pos_; }
    bool ok() const { return ok_; }

private:
    ByteView bytes_;
    size_t pos_ = 0;
    bool ok_ = true;
};

void put(Bytes& out, uint64_t value, size_t width) {
    const size_t at = out.size();
    out.resize(at + width);
    byte_order::store_be(out.data() + at, value, width);
}

void put_text(Bytes& out, const std::string& text) {
    put(out, text.size(), 2);
    out.insert(out.end(), text.begin(), text.end());
}

Bytes start(MessageKind kind, uint64_t id, size_t size) {
    Bytes out;
    out.reserve(size);
    out.push_back(static_cast<uint8_t>(kind));
    put(out, id, 8);
    return out;
}

std::optional<Message> read_offer(Reader& in) {
    OfferMessage offer;
    offer.id = in.u64();
    offer.is_directory = in.u8() != 0;
    offer.total_size = in.u64();
    offer.name = in.text();
    const uint32_t count = in.u32();
    if (!in.ok()) return std::nullopt;
    if (in.remaining() / kMinEntrySize < count) return ShortManifest{offer.id, count, in.remaining()};
    offer.manifest.reserve(std::min<size_t>(count, kReservedEntries));
    for (uint32_t i = 0; i < count; ++i) {
        ManifestEntry entry;
        entry.path = in.text();
        entry.size = in.u64();
        if (!in.ok()) return std::nullopt;
        offer.manifest.push_back(std::move(entry));
    }
    return offer;
}

}  // namespace

std::optional<Message> read_message(ByteView payload) {
    Reader in(payload);
    const uint8_t kind = in.u8();
    switch (kind) {
        case static_cast<uint8_t>(MessageKind::Offer):
            return read_offer(in);
        case static_cast<uint8_t>(MessageKind::Answer): {
            AnswerMessage answer;
            answer.id = in.u64();
            answer.accepted = in.u8() != 0;
            if (!in.ok()) return std::nullopt;
            // A tail too short for an offset is an older or sloppier peer's
            // plain answer, not an error; a refusal resumes nothing.
            if (answer.accepted && in.remaining() >= 8) answer.resume_offset = in.u64();
            return answer;
        }
        case static_cast<uint8_t>(MessageKind::Chunk): {
            ChunkMessage chunk;
            chunk.id = in.u64();
            chunk.file_index = in.u32();
            chunk.offset = in.u64();
            if (!in.ok()) return std::nullopt;
            chunk.data = in.rest();
            return chunk;
        }
        case static_cast<uint8_t>(MessageKind::FileEnd): {
            FileEndMessage end;
            end.id = in.u64();
            end.file_index = in.u32();
            if (!in.ok() || in.remaining() < end.sha256.size()) return std::nullopt;
            const ByteView digest = in.rest().first(end.sha256.size());
            std::copy(digest.begin(), digest.end(), end.sha256.begin());
            return end;
        }
        case static_cast<uint8_t>(MessageKind::Ack): {
            AckMessage ack;
            ack.id = in.u64();
            ack.bytes = in.u64();
            if (!in.ok()) return std::nullopt;
            return ack;
        }
        case static_cast<uint8_t>(MessageKind::Result): {
            ResultMessage result;
            result.id = in.u64();
            result.ok = in.u8() != 0;
            result.side = in.side();
            if (!in.ok()) return std::nullopt;
            return result;
        }
        case static_cast<uint8_t>(MessageKind::Cancel):
        case static_cast<uint8_t>(MessageKind::Pause):
        case static_cast<uint8_t>(MessageKind::Resume): {
            ControlMessage control;
            control.kind = static_cast<MessageKind>(kind);
            control.id = in.u64();
            control.side = in.side();
            if (!in.ok()) return std::nullopt;
            return control;
        }
        default:
            return std::nullopt;
    }
}

Bytes write_offer(const OfferMessage& offer) {
    if (offer.name.size() > kMaxTextLength || offer.manifest.size() > UINT32_MAX) return {};
    size_t size = 24 + offer.name.size();
    for (const ManifestEntry& entry : offer.manifest) {
        if (entry.path.size() > kMaxTextLength) return {};
        size += kMinEntrySize + entry.path.size();
    }
    Bytes out = start(MessageKind::Offer, offer.id, size);
    out.push_back(offer.is_directory ? 1 : 0);
    put(out, offer.total_size, 8);
    put_text(out, offer.name);
    put(out, offer.manifest.size(), 4);
    for (const ManifestEntry& entry : offer.manifest) {
        put_text(out, entry.path);
        put(out, entry.size, 8);
    }
    return out;
}

Bytes write_answer(const AnswerMessage& answer) {
    const bool resumes = answer.accepted && answer.resume_offset != 0;
    Bytes out = start(MessageKind::Answer, answer.id, resumes ? 18 : 10);
    out.push_back(answer.accepted ? 1 : 0);
    if (resumes) put(out, answer.resume_offset, 8);
    return out;
}

void write_chunk_header(Bytes& out, uint64_t id, uint32_t file_index, uint64_t offset) {
    out.clear();
    out.push_back(static_cast<uint8_t>(MessageKind::Chunk));
    put(out, id, 8);
    put(out, file_index, 4);
    put(out, offset, 8);
}

Bytes write_chunk(uint64_t id, uint32_t file_index, uint64_t offset, ByteView data) {
    Bytes out;
    out.reserve(kChunkHeaderSize + data.size());
    write_chunk_header(out, id, file_index, offset);
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

Bytes write_file_end(const FileEndMessage& end) {
    Bytes out = start(MessageKind::FileEnd, end.id, 45);
    put(out, end.file_index, 4);
    out.insert(out.end(), end.sha256.begin(), end.sha256.end());
    return out;
}

Bytes write_ack(const AckMessage& ack) {
    Bytes out = start(MessageKind::Ack, ack.id, 17);
    put(out, ack.bytes, 8);
    return out;
}

Bytes write_result(uint64_t id, bool ok, std::optional<Side> side) {
    Bytes out = start(MessageKind::Result, id, 11);
    out.push_back(ok ? 1 : 0);
    if (side) out.push_back(static_cast<uint8_t>(*side));
    return out;
}

Bytes write_control(MessageKind kind, uint64_t id, std::optional<Side> side) {
    Bytes out = start(kind, id, 10);
    if (side) out.push_back(static_cast<uint8_t>(*side));
    return out;
}

Bytes write_message(const Message& message) {
    return std::visit(
        [](const auto& m) -> Bytes {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, OfferMessage>) return write_offer(m);
            if constexpr (std::is_same_v<T, AnswerMessage>) return write_answer(m);
            if constexpr (std::is_same_v<T, ChunkMessage>) return write_chunk(m.id, m.file_index, m.offset, m.data);
            if constexpr (std::is_same_v<T, FileEndMessage>) return write_file_end(m);
            if constexpr (std::is_same_v<T, AckMessage>) return write_ack(m);
            if constexpr (std::is_same_v<T, ResultMessage>) return write_result(m.id, m.ok, m.side);
            if constexpr (std::is_same_v<T, ControlMessage>) return write_control(m.kind, m.id, m.side);
            return {};
        },
        message);
}

}  // namespace libkvel::transfer
