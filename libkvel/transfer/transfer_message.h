#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "libkvel/core/bytes.h"

// The file-transfer wire messages: the whole payload of one node frame of
// frame type 4. All integers are big-endian; a text is a u16 byte count and
// its bytes. Writers build a fresh vector; the reader screens a payload that
// may come from a hostile peer and never reads past it.
namespace libkvel::transfer {

inline constexpr uint8_t kFileTransferFrameType = 4;

enum class MessageKind : uint8_t {
    Offer = 1,
    Answer = 2,
    Chunk = 3,
    FileEnd = 4,
    Ack = 5,
    Result = 6,
    Cancel = 7,
    Pause = 8,
    Resume = 9,
};

// Which of the two transfers between a pair of peers a Result, Cancel, Pause
// or Resume is about, as the message's sender sees it. Ids count from 1 in
// every service, so two peers fetching from each other hold the same id in
// both directions; an older peer sends no direction and its message is
// applied to both.
enum class Side : uint8_t {
    SenderOffers = 0,    // the transfer the message's sender offers (sends)
    SenderReceives = 1,  // the transfer the message's sender receives
};

inline constexpr size_t kChunkHeaderSize = 21;  // kind, id, file index, offset
inline constexpr size_t kMaxTextLength = 0xffff;

struct ManifestEntry {
    std::string path;
    uint64_t size = 0;
    bool operator==(const ManifestEntry&) const = default;
};

struct OfferMessage {
    uint64_t id = 0;
    bool is_directory = false;
    uint64_t total_size = 0;
    std::string name;
    std::vector<ManifestEntry> manifest;
    bool operator==(const OfferMessage&) const = default;
};

// An offer whose count field claims more entries than the bytes after it
// could hold (10 bytes each at least). The service logs it and drops it.
struct ShortManifest {
    uint64_t id = 0;
    uint32_t claimed = 0;
    size_t remaining = 0;  // bytes after the count field
    bool operator==(const ShortManifest&) const = default;
};

struct AnswerMessage {
    uint64_t id = 0;
    bool accepted = false;
    uint64_t resume_offset = 0;  // 0: none; only an acceptance carries one
    bool operator==(const AnswerMessage&) const = default;
};

// data views the payload it was read from.
struct ChunkMessage {
    uint64_t id = 0;
    uint32_t file_index = 0;
    uint64_t offset = 0;
    ByteView data;
};

struct FileEndMessage {
    uint64_t id = 0;
    uint32_t file_index = 0;
    std::array<uint8_t, 32> sha256{};
    bool operator==(const FileEndMessage&) const = default;
};

struct AckMessage {
    uint64_t id = 0;
    uint64_t bytes = 0;
    bool operator==(const AckMessage&) const = default;
};

struct ResultMessage {
    uint64_t id = 0;
    bool ok = false;
    std::optional<Side> side;  // empty from an older peer
    bool operator==(const ResultMessage&) const = default;
};

// Cancel, Pause and Resume.
struct ControlMessage {
    MessageKind kind = MessageKind::Cancel;
    uint64_t id = 0;
    std::optional<Side> side;  // empty from an older peer
    bool operator==(const ControlMessage&) const = default;
};

using Message = std::variant<OfferMessage, ShortManifest, AnswerMessage, ChunkMessage, FileEndMessage, AckMessage,
                             ResultMessage, ControlMessage>;

// Empty for anything the service ignores: an empty payload, an unknown kind,
// a message cut short, an offer whose entries run past the bytes, a direction
// byte other than 0 or 1. Bytes after a complete message are ignored. The
// manifest's vector is reserved for at most 4096 entries up front, whatever
// the count claims. A ChunkMessage's data points into payload.
std::optional<Message> read_message(ByteView payload);

// Writers. Texts longer than 65535 bytes and manifests of more than 2^32 - 1
// entries cannot be written: the caller checks (the writer would cut the
// length field, so it refuses with an empty vector instead).
Bytes write_offer(const OfferMessage& offer);
Bytes write_answer(const AnswerMessage& answer);
// Only the header: the sending loop appends the data to the same buffer.
void write_chunk_header(Bytes& out, uint64_t id, uint32_t file_index, uint64_t offset);
Bytes write_chunk(uint64_t id, uint32_t file_index, uint64_t offset, ByteView data);
Bytes write_file_end(const FileEndMessage& end);
Bytes write_ack(const AckMessage& ack);
// side empty writes the older form without the direction byte.
Bytes write_result(uint64_t id, bool ok, std::optional<Side> side);
Bytes write_control(MessageKind kind, uint64_t id, std::optional<Side> side);
// Any message by its writer above; empty for a ShortManifest, which is a
// reading and never sent.
Bytes write_message(const Message& message);

}  // namespace libkvel::transfer
