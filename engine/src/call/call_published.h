#pragma once

// Inside the call: one own publication, a source and the publisher that
// sends it, held by shared pointer so that a caller outside the table's
// mutex keeps it alive.

#include "engine/src/call/call.h"
#include "engine/src/core/clock.h"

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <variant>

namespace tolvenbridge {

struct Call::Published {
    explicit Published(std::string n) : name(std::move(n)) {}
    virtual ~Published() = default;
    virtual void stop() = 0;
    virtual std::variant<VideoPublisherStats, AudioPublisherStats> stats() = 0;
    virtual void request_key_frame() {}
    virtual void limit_bitrate(uint32_t) {}
    virtual Result<void> set_bitrate(uint32_t) { return ErrorCode::InvalidArgument; }
    virtual Result<void> switch_source(std::unique_ptr<VideoSource>&) { return ErrorCode::InvalidArgument; }
    virtual Result<void> set_size_limit(uint32_t, bool) { return ErrorCode::InvalidArgument; }
    // Bits a second it sends each viewer now (for a voice, as configured).
    virtual uint64_t bitrate() = 0;

    const std::string name;
    std::mutex mutex;  // around the exchange of the source
};

template <>
struct Call::PublishedAs<AudioSource, AudioPublisher> final : Call::Published {
    PublishedAs(MediaSession& session, std::unique_ptr<AudioSource> s, AudioPublisherConfig config)
        : Published(config.name), bits(config.encoder.bitrate), source(std::move(s)),
          publisher(session, std::move(config)) {}
    // The publisher goes before the source it reads.
    void stop() override { publisher.stop(); }
    std::variant<VideoPublisherStats, AudioPublisherStats> stats() override { return publisher.stats(); }
    uint64_t bitrate() override { return bits; }

    const uint64_t bits;
    std::unique_ptr<AudioSource> source;
    AudioPublisher publisher;
};

template <>
struct Call::PublishedAs<VideoSource, VideoPublisher> final : Call::Published {
    PublishedAs(MediaSession& session, std::unique_ptr<VideoSource> s, VideoPublisherConfig config)
        : Published(config.name), source(std::move(s)), publisher(session, std::move(config), SteadyClock::instance()) {}
    void stop() override { publisher.stop(); }
    std::variant<VideoPublisherStats, AudioPublisherStats> stats() override { return publisher.stats(); }
    uint64_t bitrate() override { return publisher.stats().bitrate; }
    void request_key_frame() override { publisher.request_key_frame(); }
    // Raises as well as lowers: the path's limit moves both ways.
    void limit_bitrate(uint32_t bits) override {
        if (bits != 0) publisher.limit_bitrate(bits);
    }
    Result<void> set_bitrate(uint32_t bits) override {
        if (bits != 0) publisher.set_bitrate(bits);
        return {};
    }
    Result<void> set_size_limit(uint32_t lines, bool automatic) override {
        publisher.set_size_limit(lines, automatic);
        return {};
    }
    Result<void> switch_source(std::unique_ptr<VideoSource>& other) override {
        std::lock_guard lock(mutex);
        Result<void> switched = publisher.switch_source(*other);
        if (switched) std::swap(source, other);
        return switched;
    }

    std::unique_ptr<VideoSource> source;
    VideoPublisher publisher;
};

}  // namespace tolvenbridge
