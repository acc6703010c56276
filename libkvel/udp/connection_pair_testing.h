#pragma once

// Test support: two UDP connections joined in memory under virtual time,
// each with a host that keeps what it sends, so that tests can see, drop,
// redirect or forge datagrams between them. For tests and benchmarks only;
// a broken expectation of its own throws std::logic_error.

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "libkvel/net/stream_test_doubles.h"
#include "libkvel/net/transport.h"
#include "libkvel/udp/frame.h"
#include "libkvel/udp/mux_test_support.h"
#include "libkvel/udp/packet.h"
#include "libkvel/udp/udp_connection.h"

namespace libkvel::udp {

class MemoryHost final : public UdpConnectionHost {
public:
    struct Datagram {
        Address to;
        Bytes bytes;
    };

    uint8_t* acquire_datagram() override {
        if (!defer_sealing) return slot_.data();
        return rooms_.emplace_back().data();
    }
    void submit_datagram(const Address& to, size_t length) override {
        const uint8_t* at = defer_sealing ? rooms_.back().data() : slot_.data();
        if (waiting_.empty()) {
            sent.push_back({to, Bytes(at, at + length)});
            if (defer_sealing) rooms_.clear();
        } else {
            waiting_.push_back({to, at, length, std::nullopt});
        }
    }
    // With defer_sealing, as the multiplexer does: held until seal_unsealed.
    void submit_unsealed(const Address& to, const UnsealedPacket& packet, size_t length) override {
        if (!defer_sealing) {
            UdpConnectionHost::submit_unsealed(to, packet, length);
            return;
        }
        waiting_.push_back({to, rooms_.back().data(), length, packet});
    }
    void seal_unsealed() override {
        for (Waiting& w : waiting_)
            if (w.packet) seal_short_packets(&*w.packet, 1);
        for (Waiting& w : waiting_) sent.push_back({w.to, Bytes(w.bytes, w.bytes + w.length)});
        waiting_.clear();
        rooms_.clear();
    }
    void notify(UdpConnection&, uint32_t events_in) override { events |= events_in; }
    void reset_token(uint64_t id, uint8_t out[kResetTokenSize]) override {
        std::memset(out, 0xA5, kResetTokenSize);
        std::memcpy(out, &id, sizeof id);
    }
    void on_path_changed(UdpConnection&) override { ++path_changes; }
    SendRound send_round() const override { return round; }

    std::vector<Datagram> sent;
    SendRound round;  // unbounded unless a test sets a share
    uint32_t events = 0;
    int path_changes = 0;
    // Packets built in a pump wait unsealed in their own rooms until the
    // connection asks for the seal, as with the multiplexer's batch.
    bool defer_sealing = false;

private:
    struct Waiting {
        Address to;
        const uint8_t* bytes;
        size_t length;
        std::optional<UnsealedPacket> packet;  // none: sealed already
    };
    std::array<uint8_t, kDatagramSize> slot_{};
    std::deque<std::array<uint8_t, kDatagramSize>> rooms_;
    std::vector<Waiting> waiting_;
};

// The frames a connection delivers, as the node's connection would get them,
// each with the virtual time it was handed on.
class RecordingSink final : public testing::IgnoringSink {
public:
    explicit RecordingSink(const int64_t& clock) : clock_(clock) {}

    struct Received {
        uint8_t type;
        uint16_t channel;
        Bytes payload;
        uint64_t deadline;
        int64_t at;
    };
    bool on_frame(const Frame& f) override {
        frames.push_back({f.type, f.channel, Bytes(f.payload.begin(), f.payload.end()), f.deadline, clock_});
        return true;
    }

    std::vector<Received> frames;

private:
    const int64_t& clock_;
};

// What a datagram carried, opened with the receiver's keys: its packet
// number and frames. Empty frames when it does not open (or is a long header).
struct OpenedPacket {
    bool opened = false;
    uint64_t number = 0;
    std::vector<ParsedFrame> frames;
    Bytes plain;  // the frames' views point here
};

inline std::unique_ptr<OpenedPacket> open_packet(const Session& receiver, Bytes datagram, uint64_t expected) {
    auto out = std::make_unique<OpenedPacket>();
    if (datagram.empty() || (datagram[0] & 0x80) != 0) return out;
    const auto header = read_short_header(receiver, datagram.data(), datagram.size(), expected);
    if (!header) return out;
    const auto length = open_short_packet(receiver, datagram.data(), datagram.size(), *header);
    if (!length) return out;
    out->opened = true;
    out->number = header->packet_number;
    out->plain.assign(datagram.begin() + static_cast<std::ptrdiff_t>(header->header_length),
                      datagram.begin() + static_cast<std::ptrdiff_t>(header->header_length + *length));
    FrameReader reader(out->plain);
    ParsedFrame f;
    while (reader.next(f)) out->frames.push_back(f);
    return out;
}

inline bool has_frame(const OpenedPacket& p, FrameType type) {
    return std::any_of(p.frames.begin(), p.frames.end(), [&](const ParsedFrame& f) { return f.type == type; });
}

class ConnectionPair {
public:
    static constexpr int64_t kMs = 1'000'000;

    explicit ConnectionPair(UdpConnectionSettings settings = reno_settings())
        : dial_security_(testing::make_provider(true, "pair")), accept_security_(testing::make_provider(true, "pair")),
          settings_(settings) {}
    // The hosts and sinks are referred to by the connections and by address.
    ConnectionPair(const ConnectionPair&) = delete;
    ConnectionPair& operator=(const ConnectionPair&) = delete;

    static UdpConnectionSettings reno_settings() {
        UdpConnectionSettings s;
        s.congestion_control = 1;
        return s;
    }

    // Dials, accepts and runs the handshake to the end.
    void establish() {
        dialer = UdpConnection::create_dialer(dial_host, *dial_security_, accept_address, 1000, now, settings_);
        expect(dial_host.sent.size() == 1, "the dialer sent one Initial");
        Bytes initial = dial_host.sent[0].bytes;
        dial_host.sent.clear();
        LongHeader header;
        expect(read_long_header(initial.data(), initial.size(), header), "the Initial reads");
        // The Initial crosses the path like every later datagram, so that
        // the dialer's first round-trip sample is the path's.
        now += delay;
        acceptor = UdpConnection::create_acceptor(accept_host, *accept_security_, dial_address, header,
                                                  initial.size(), false, now, acceptor_settings.value_or(settings_));
        expect(acceptor != nullptr, "the Initial was accepted");
        acceptor->start_accepted(now);
        exchange();
        // With a delay on the path the handshake takes its round trips.
        for (int i = 0; i < 10000 && !(dialer->state() == UdpConnection::State::Established &&
                                       acceptor->state() == UdpConnection::State::Established);
             ++i) {
            run_until(now + kMs);
        }
        expect(dialer->state() == UdpConnection::State::Established &&
                   acceptor->state() == UdpConnection::State::Established,
               "both ends are established");
    }

    // Carries every datagram sent, both ways, until none is left that is
    // due by now (each takes `delay` on the way). A filter may drop (false)
    // or redirect (change `from`) a datagram.
    using Filter = std::function<bool(bool to_acceptor, const Address& to, Bytes& bytes, Address& from)>;
    size_t exchange(int rounds = 100000) {
        size_t moved = 0;
        for (int i = 0; i < rounds; ++i) {
            collect(dial_host, true);
            collect(accept_host, false);
            if (flight_.empty() || flight_.front().due > now) break;
            bool touched[2] = {false, false};
            while (!flight_.empty() && flight_.front().due <= now) {
                InFlight f = std::move(flight_.front());
                flight_.pop_front();
                UdpConnection* to = f.to_acceptor ? acceptor.get() : dialer.get();
                Address from = f.to_acceptor ? dial_address : accept_address;
                if (filter && !filter(f.to_acceptor, f.datagram.to, f.datagram.bytes, from)) continue;
                to->on_datagram(f.datagram.bytes.data(), f.datagram.bytes.size(), from, now);
                touched[f.to_acceptor ? 1 : 0] = true;
                ++moved;
            }
            for (int side = 0; side < 2; ++side) {
                if (!touched[side]) continue;
                UdpConnection* c = side == 1 ? acceptor.get() : dialer.get();
                c->end_of_batch(now);
                c->deliver_messages(now, side == 1 ? accept_sink : dial_sink);
            }
        }
        return moved;
    }

    // Moves virtual time to `until`, running each connection's timer when
    // due and delivering datagrams as they arrive.
    void run_until(int64_t until) {
        while (true) {
            exchange();
            int64_t next = until;
            for (UdpConnection* c : {dialer.get(), acceptor.get()}) {
                if (const auto d = c->next_deadline()) next = std::min(next, std::max(*d, now));
            }
            if (!flight_.empty()) next = std::min(next, std::max(flight_.front().due, now));
            if (next >= until && now >= until) break;
            now = std::max(now, next);
            for (UdpConnection* c : {dialer.get(), acceptor.get()}) {
                if (const auto d = c->next_deadline(); d && *d <= now) c->on_timer(now);
            }
            if (next >= until) {
                exchange();
                break;
            }
        }
        now = std::max(now, until);
    }

    // A packet from the dialer (its session, its next number) holding the
    // given frames, handed to the acceptor as if it came over the path.
    void forge_to_acceptor(const Bytes& frames, uint8_t flag_bits = 0) {
        expect(frames.size() + 13 + dialer->session()->overhead() <= kDatagramSize, "the frames fit a packet");
        uint8_t packet[kDatagramSize] = {};
        const uint64_t number = dialer->loss_recovery().next_packet_number() + forged_++;
        const size_t header = write_short_header(packet, acceptor->local_id(), number, 4);
        packet[0] |= flag_bits;
        std::memcpy(packet + header, frames.data(), frames.size());
        const size_t length = seal_short_packet(*dialer->session(), packet, header, frames.size(), number);
        acceptor->on_datagram(packet, length, dial_address, now);
    }

    // What the acceptor sent since the last call, opened with the dialer's keys.
    std::vector<std::unique_ptr<OpenedPacket>> take_acceptor_packets() {
        std::vector<std::unique_ptr<OpenedPacket>> out;
        for (auto& d : accept_host.sent) out.push_back(open_packet(*dialer->session(), d.bytes, 0));
        accept_host.sent.clear();
        return out;
    }

    MemoryHost dial_host;
    MemoryHost accept_host;
    Address dial_address = Address::from_host_port("127.0.0.1", 5000);
    Address accept_address = Address::from_host_port("127.0.0.1", 6000);
    std::unique_ptr<UdpConnection> dialer;
    std::unique_ptr<UdpConnection> acceptor;
    std::optional<UdpConnectionSettings> acceptor_settings;
    int64_t now = 1000 * kMs;
    Filter filter;
    RecordingSink dial_sink{now};
    RecordingSink accept_sink{now};

    // One way, for every datagram.
    int64_t delay = 0;

private:
    static void expect(bool holds, const char* what) {
        if (!holds) throw std::logic_error(std::string("connection pair: expected ") + what);
    }

    struct InFlight {
        int64_t due;
        bool to_acceptor;
        MemoryHost::Datagram datagram;
    };

    void collect(MemoryHost& host, bool to_acceptor) {
        for (auto& d : host.sent) flight_.push_back({now + delay, to_acceptor, std::move(d)});
        host.sent.clear();
    }

    std::deque<InFlight> flight_;
    std::unique_ptr<SecurityProvider> dial_security_;
    std::unique_ptr<SecurityProvider> accept_security_;
    UdpConnectionSettings settings_;
    uint64_t forged_ = 100000;
};

}  // namespace libkvel::udp
