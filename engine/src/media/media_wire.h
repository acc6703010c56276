#pragma once

// The byte forms that every message of the media channel is made of: strict
// unsigned LEB128 varints, raw bytes and length-prefixed byte strings. The
// control messages and the media packets share them, so that both read
// varints by the same strict rules. (The UDP transport's varints are QUIC's
// length-prefixed form, in libkvel/udp/varint.h: another wire, another code.)

#include "engine/src/core/result.h"
#include "libkvel/core/bytes.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>

namespace tolvenbridge {

inline constexpr size_t kMaxVarintSize = 10;

// 1 to 10: the bytes of the minimal form.
constexpr size_t varint_size(uint64_t value) {
    size_t n = 1;
    while (value >= 0x80) {
        value >>= 7;
        ++n;
    }
    return n;
}

// Writes the minimal form and returns the position after it; the caller has
// made room for varint_size(value) bytes.
inline uint8_t* write_varint(uint8_t* out, uint64_t value) {
    while (value >= 0x80) {
        *out++ = static_cast<uint8_t>(value | 0x80);
        value >>= 7;
    }
    *out++ = static_cast<uint8_t>(value);
    return out;
}

// Counts the bytes that a WireWriter given the same calls would write, so
// that a message is sized by the very code that writes it.
class WireSizer {
public:
    void byte(uint8_t) { size_ += 1; }
    void varint(uint64_t value) { size_ += varint_size(value); }
    void raw(libkvel::ByteView bytes) { size_ += bytes.size(); }
    void bytes(libkvel::ByteView bytes) {
        varint(bytes.size());
        raw(bytes);
    }
    void optional(const std::optional<uint64_t>& value) {
        byte(0);
        if (value) varint(*value);
    }

    size_t size() const { return size_; }

private:
    size_t size_ = 0;
};

// Writes fields one after another into room the caller sized with a
// WireSizer; no bounds are tested here.
class WireWriter {
public:
    explicit WireWriter(uint8_t* out) : start_(out), out_(out) {}

    void byte(uint8_t value) { *out_++ = value; }
    void varint(uint64_t value) { out_ = write_varint(out_, value); }
    void raw(libkvel::ByteView bytes) {
        if (!bytes.empty()) std::memcpy(out_, bytes.data(), bytes.size());
        out_ += bytes.size();
    }
    void bytes(libkvel::ByteView bytes) {
        varint(bytes.size());
        raw(bytes);
    }
    void optional(const std::optional<uint64_t>& value) {
        byte(value ? 1 : 0);
        if (value) varint(*value);
    }

    size_t written() const { return static_cast<size_t>(out_ - start_); }

private:
    uint8_t* start_;
    uint8_t* out_;
};

// A cursor over one received message that keeps its first error: once a read
// has failed, every later read returns a zero value without looking at the
// bytes, so a reader can take all its fields and test ok() once. Never reads
// outside the view.
class WireReader {
public:
    explicit WireReader(libkvel::ByteView bytes) : bytes_(bytes) {}

    bool ok() const { return !error_; }
    ErrorCode error() const { return *error_; }
    // Records code unless an earlier error stands.
    void fail(ErrorCode code) {
        if (!error_) error_ = code;
    }

    size_t position() const { return position_; }
    size_t remaining() const { return bytes_.size() - position_; }
    bool at_end() const { return position_ == bytes_.size(); }

    uint8_t byte();
    // Strict LEB128: a non-minimal form, or a tenth byte other than 1, is
    // malformed; running out is truncated.
    uint64_t varint();
    // A varint of at most limit, else malformed.
    uint64_t varint_at_most(uint64_t limit);
    uint32_t u32() { return static_cast<uint32_t>(varint_at_most(UINT32_MAX)); }
    int64_t i64() { return static_cast<int64_t>(varint_at_most(INT64_MAX)); }
    // A presence byte (0 or 1, else malformed), then the value when it is 1,
    // which must be at most limit.
    std::optional<uint64_t> optional(uint64_t limit = UINT64_MAX);
    // The next n bytes, or an empty view (truncated) when fewer remain.
    libkvel::ByteView raw(size_t n);
    void raw_into(uint8_t* out, size_t n);
    // A varint length of at most limit (else malformed), then that many bytes.
    libkvel::ByteView bytes(uint64_t limit);

private:
    libkvel::ByteView bytes_;
    size_t position_ = 0;
    std::optional<ErrorCode> error_;
};

}  // namespace tolvenbridge
