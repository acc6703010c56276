// What an accepting stream transport does with bytes from anyone who can
// reach the port, before and during the handshake: it must neither crash nor
// set aside more than a handshake record's worth for a peer that has proved
// nothing. The input arrives in reads of a size taken from its first byte.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "libkvel/crypto/peer_id.h"
#include "libkvel/net/stream_test_doubles.h"
#include "libkvel/net/stream_transport.h"
#include "libkvel/security/noise_security.h"

namespace {

using namespace libkvel;

class FeedLink final : public testing::InMemoryLink {
public:
    FeedLink(const uint8_t* data, size_t size, size_t piece) : data_(data), size_(size), piece_(piece) {}
    LinkResult read(MutableByteView into) override {
        if (offset_ == size_) return {0, LinkStatus::Closed};
        const size_t n = std::min({into.size(), size_ - offset_, piece_});
        std::copy_n(data_ + offset_, n, into.begin());
        offset_ += n;
        return {n, LinkStatus::Ok};
    }
    LinkResult write(const ByteView* pieces, size_t count) override {
        uint64_t n = 0;
        for (size_t i = 0; i < count; ++i) n += pieces[i].size();
        return {n, LinkStatus::Ok};
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t piece_;
    size_t offset_ = 0;
};

class Sink final : public testing::IgnoringSink {
public:
    void on_established(const PeerId&) override { std::abort(); }  // nobody here knows a key
    bool on_frame(const Frame&) override { std::abort(); }
};

const SecurityProvider& provider() {
    static NoiseSecurity* security = new NoiseSecurity(testing::make_identity(), "tolvenbridge/fuzz");
    return *security;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t piece = 1 + data[0] * 64;
    StreamTransport transport(std::make_unique<FeedLink>(data + 1, size - 1, piece), false, &provider());
    Sink sink;
    transport.bind(1, &sink);
    if (!transport.start()) return 0;
    // A record of the largest size admitted before the session, a read of the
    // next, and the buffer's growth step.
    constexpr size_t kBound = 4 * (StreamTransport::kMaxHandshakeRecord + kRecordPrefixSize);
    for (int i = 0; i < 10000 && transport.on_readable(); ++i) {
        if (transport.receive_capacity() > kBound) std::abort();
    }
    if (transport.receive_capacity() > kBound) std::abort();
    return 0;
}
