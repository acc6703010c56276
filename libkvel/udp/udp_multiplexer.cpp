#include "libkvel/udp/udp_multiplexer.h"

#include "libkvel/core/logger.h"
#include "libkvel/core/steady_clock.h"
#include "libkvel/crypto/blake2s.h"
#include "libkvel/crypto/random.h"
#include "libkvel/udp/chunk_pool.h"
#include "libkvel/udp/packet.h"
#include "libkvel/udp/udp_transport.h"

#include <algorithm>
#include <cstring>

namespace libkvel {

using udp::LongHeader;
using udp::LongPacketType;

namespace {

constexpr const char* kCat = "udp";
using cc::kNsPerMs;
using cc::kNsPerSecond;
constexpr int64_t kLinger = 5 * kNsPerSecond;
constexpr int64_t kPendingAcceptLife = 15 * kNsPerSecond;
constexpr int64_t kSecretLife = 30 * kNsPerSecond;
constexpr int64_t kReplyWindow = 20 * kNsPerMs;
constexpr uint32_t kRepliesPerWindow = 64;
constexpr int64_t kMoveReportGap = kNsPerSecond;
constexpr size_t kBatchFlushBytes = 65535;
// How far a batch may grow while the one before it is still sealing: about
// three times the usual, below what the send buffer and the runs' table hold.
constexpr size_t kLongestWait = 3 * 65536;
constexpr size_t kHandledPerRead = 4096;
// What a read pass handles between two reads of the socket while several
// connections are live: about a dozen full datagrams, some 25 us of opening.
// With crypto workers twice that, so that each opening job still has a few
// pieces to spread (16 KiB cost a tenth of the bulk throughput there, and
// held a ping no shorter than 32 KiB).
constexpr uint64_t kReadPieceBytes = 16 * 1024;
constexpr size_t kEventSearch = 32;
constexpr uint32_t kMaxIdDraws = 32;
constexpr size_t kMinSpliceQueue = 32768;
// Packets per piece of a crypto job. A pump or a read batch holds a few
// dozen, and the loop waits for the last piece a worker took: eight to a
// piece spread them better over the caller and the workers than sixteen,
// though a piece's header masks then fill half a pass of the cipher
// (measured on the bulk benchmark).
constexpr size_t kCryptoPiece = 8;
// Packets that wait for sealing at most: a batch of full-sized ones holds
// about fifty; small ones are sealed once this many wait.
constexpr size_t kMaxUnsealed = 256;

void put_u64(uint8_t* out, uint64_t v) {
    for (int i = 7; i >= 0; --i) {
        out[i] = static_cast<uint8_t>(v);
        v >>= 8;
    }
}

// Counts a scope in, for its length.
struct Depth {
    int& depth;
    explicit Depth(int& d) : depth(d) { ++depth; }
    ~Depth() { --depth; }
    Depth(const Depth&) = delete;
    Depth& operator=(const Depth&) = delete;
};

using TimerEntry = std::pair<int64_t, uint64_t>;
// std::push_heap builds a max-heap; ordering by "later" makes the earliest the top.
bool later(const TimerEntry& a, const TimerEntry& b) { return a.first > b.first; }

}  // namespace

bool TokenBucket::take(size_t size, int64_t now) {
    if (rate <= 0) return true;
    if (now > last_refill) {
        tokens = std::min(burst, tokens + static_cast<double>(now - last_refill) * rate / 1e9);
        last_refill = now;
    }
    if (tokens < static_cast<double>(size)) return false;
    tokens -= static_cast<double>(size);
    return true;
}

int64_t TokenBucket::ready_at(size_t size, int64_t now) const {
    if (rate <= 0) return now;
    double have = tokens;
    if (now > last_refill) have = std::min(burst, tokens + static_cast<double>(now - last_refill) * rate / 1e9);
    if (have >= static_cast<double>(size)) return now;
    return now + static_cast<int64_t>((static_cast<double>(size) - have) * 1e9 / rate) + 1;
}

UdpMultiplexer::UdpMultiplexer(SOCKET socket, SocketFamily family, UdpMuxDelegate& delegate,
                               const SecurityProvider& provider, const UdpTransportConfig& config,
                               uint8_t congestion_control, Clock clock)
    : socket_(socket),
      family_(family),
      delegate_(delegate),
      provider_(provider),
      config_(config),
      congestion_control_(congestion_control),
      clock_(clock ? std::move(clock) : Clock(steady_now_ns)),
      offload_(config.offload != 0 && is_valid_socket(socket) ? udp::probe_udp_offload(socket) : udp::UdpOffload{}),
      send_batch_(offload_.max_segments),
      receive_batch_(offload_.coalesced_receive) {
    receive_budget_.limit = config.receive_budget;
    if (config.crypto_workers != 0) {
        crypto_pool_ = &shared_crypto_pool(config.crypto_workers);
        if (crypto_pool_->workers() == 0) crypto_pool_ = nullptr;
    }
    held_.reserve(udp::ReceiveBatch::kSlots);
    static_assert(kMaxUnsealed / kCryptoPiece + 1 <= kMaxRuns, "a round's runs fit its table");
    for (SealRound& round : rounds_) {
        round.unsealed.reserve(kMaxUnsealed);
        round.owner = this;
        if (crypto_pool_ == nullptr) continue;
        // One ledger per round: both rounds are this loop's and alike.
        round.feed.emplace(
            *crypto_pool_,
            [](void* r, size_t i) {
                SealRound& of = *static_cast<SealRound*>(r);
                if (of.starts[i] != kSendRun) udp::seal_short_packets(of.unsealed.data() + of.starts[i], kCryptoPiece);
                // The batch was handed off and this was its last run: it
                // leaves now, from here, before the loop sends anything else.
                if (of.left.fetch_sub(1, std::memory_order_acq_rel) == 1) of.owner->send(*of.owner->in_flight_batch_);
            },
            &round, true);
    }
    if (crypto_pool_ != nullptr) in_flight_batch_.emplace(offload_.max_segments);
    if (is_valid_socket(socket_)) {
        set_socket_nonblocking(socket_);
        udp::size_udp_socket_buffers(socket_);
    }
    uint64_t seed = 0;
    random_bytes(reinterpret_cast<uint8_t*>(&seed), sizeof seed);
    random_.seed(seed);
    random_bytes(secret_.data(), secret_.size());
    random_bytes(previous_secret_.data(), previous_secret_.size());
    last_rotation_ = clock_();
    reset_key_ = config.reset_key;
    if (std::all_of(reset_key_.begin(), reset_key_.end(), [](uint8_t b) { return b == 0; })) {
        random_bytes(reset_key_.data(), reset_key_.size());
    }
}

UdpMultiplexer::~UdpMultiplexer() {
    close_all();
    if (is_valid_socket(socket_)) close_socket(socket_);
}

UdpConnectionSettings UdpMultiplexer::settings(int32_t attempts, int32_t interval_ms, bool backoff) {
    UdpConnectionSettings s;
    s.congestion_control = congestion_control_;
    s.initial_attempts = attempts;
    s.first_interval_ms = interval_ms;
    s.backoff = backoff ? 1 : 0;
    s.receive_window = config_.receive_window;
    s.receive_budget = &receive_budget_;
    s.idle_timeout_ms = config_.idle_timeout_ms;
    return s;
}

bool UdpMultiplexer::id_in_use(uint64_t id) const {
    for (uint64_t v : {id, id ^ 1}) {
        if (records_.count(v) != 0 || pending_accepts_.count(v) != 0 || splices_.count(v) != 0) return true;
    }
    return false;
}

std::optional<uint64_t> UdpMultiplexer::allocate_id() {
    for (uint32_t i = 0; i < kMaxIdDraws; ++i) {
        const uint64_t c = random_() & ~uint64_t{1};
        if (!id_in_use(c)) return c;
    }
    return std::nullopt;
}

UdpConnection* UdpMultiplexer::find(uint64_t id, const UdpConnection* expected) {
    auto it = records_.find(id);
    if (it == records_.end()) return nullptr;
    if (expected != nullptr && it->second.connection.get() != expected) return nullptr;
    return it->second.connection.get();
}

bool UdpMultiplexer::is_lingering(uint64_t id) const {
    auto it = records_.find(id);
    return it != records_.end() && it->second.linger_deadline != 0;
}

std::unique_ptr<UdpTransport> UdpMultiplexer::make_transport(UdpConnection& connection, bool relayed) {
    return std::make_unique<UdpTransport>(*this, connection, relayed);
}

// ---- sending -------------------------------------------------------------

uint8_t* UdpMultiplexer::acquire_datagram() {
    uint8_t* room = send_batch_.acquire(udp::kDatagramSize);
    if (room == nullptr) {
        // A full batch (its buffer or its table of groups) cannot wait for
        // the one before it.
        send_in_flight();
        flush_batch();
        room = send_batch_.acquire(udp::kDatagramSize);
    }
    return room;
}

void UdpMultiplexer::submit_datagram(const Address& destination, size_t length) {
    send_batch_.append(destination, length);
    round_bytes_ += length;
    // While the batch before is still with the workers, flush_batch lets
    // this one grow rather than wait for it.
    if (send_batch_.bytes() > kBatchFlushBytes) flush_batch();
}

void UdpMultiplexer::submit_unsealed(const Address& destination, const udp::UnsealedPacket& packet,
                                     size_t length) {
    SealRound& round = rounds_[filling_];
    if (round.unsealed.size() == kMaxUnsealed) seal_unsealed();
    round.unsealed.push_back(packet);
    // The packet is whole (prepare_short_packet padded it): a full run goes
    // to the workers now, while the pump builds the next.
    if (round.feed && round.unsealed.size() - round.fed == kCryptoPiece) {
        round.starts[round.feed->added()] = static_cast<uint16_t>(round.fed);
        round.fed = round.unsealed.size();
        round.feed->add();
    }
    submit_datagram(destination, length);
}

void UdpMultiplexer::seal_tail(SealRound& round) {
    udp::seal_short_packets(round.unsealed.data() + round.fed, round.unsealed.size() - round.fed);
    round.fed = round.unsealed.size();
}

void UdpMultiplexer::hand_off_unsealed() {
    SealRound& round = rounds_[filling_];
    seal_tail(round);
    // While datagrams are handled, the next may acknowledge what these
    // packets read from and free it.
    if (!round.feed || !round.feed->listed() || handling_ != 0) seal_unsealed();
}

void UdpMultiplexer::reset_round(SealRound& round) {
    round.unsealed.clear();
    round.fed = 0;
    round.left.store(kFilling, std::memory_order_relaxed);
}

void UdpMultiplexer::seal_unsealed() {
    send_in_flight();
    SealRound& round = rounds_[filling_];
    if (round.unsealed.empty()) return;
    seal_tail(round);
    if (round.feed) round.feed->finish();
    reset_round(round);
}

void UdpMultiplexer::send_in_flight() {
    if (!in_flight_) return;
    in_flight_ = false;
    // Its last run sends it, here if no worker took it.
    SealRound& round = rounds_[1 - filling_];
    round.feed->finish();
    reset_round(round);
}

void UdpMultiplexer::flush_batch() {
    if (in_flight_ && rounds_[1 - filling_].feed->out_on_workers() && handling_ == 0 &&
        send_batch_.bytes() <= kLongestWait) {
        // This batch leaves after the one before, which the workers are still
        // sealing: it waits, and grows, rather than the loop; a later flush,
        // or the loop before it sleeps, sends both.
        return;
    }
    send_in_flight();
    SealRound& round = rounds_[filling_];
    if (!round.unsealed.empty()) {
        seal_tail(round);
        if (round.feed && round.feed->listed() && handling_ == 0) {
            // The loop goes on while the workers finish the runs and send
            // the batch (a run of its own, for when the others are done); it
            // waits for that only before it sends again, or sleeps, or once
            // something needs the packets sealed.
            std::swap(send_batch_, *in_flight_batch_);
            filling_ = 1 - filling_;
            in_flight_ = true;
            round.starts[round.feed->added()] = kSendRun;
            round.feed->add();
            const auto runs = static_cast<int64_t>(round.feed->added());
            if (round.left.fetch_sub(kFilling - runs, std::memory_order_acq_rel) == kFilling - runs)
                send(*in_flight_batch_);  // every run had returned already
            return;
        }
        if (round.feed) round.feed->finish();
        reset_round(round);
    }
    send(send_batch_);
}

void UdpMultiplexer::send(udp::SendBatch& batch) {
    if (batch.empty()) return;
    const size_t held = batch.datagrams();
    const size_t taken = batch.flush(socket_, family_);
    if (taken < held) {
        KVEL_DEBUG(kCat, "Socket took " << taken << "/" << held
                                        << " datagrams; the rest are dropped (recovery covers them)");
    }
}

udp::BatchCounters UdpMultiplexer::send_counters() {
    send_in_flight();
    udp::BatchCounters sum = send_batch_.counters();
    if (in_flight_batch_) {
        const udp::BatchCounters& other = in_flight_batch_->counters();
        sum.send_calls += other.send_calls;
        sum.datagrams_sent += other.datagrams_sent;
        sum.receive_calls += other.receive_calls;
        sum.datagrams_received += other.datagrams_received;
    }
    return sum;
}

void UdpMultiplexer::send_raw(const Address& to, Bytes bytes) {
    if (bytes.empty() || bytes.size() > udp::kDatagramSize) return;
    uint8_t* room = acquire_datagram();
    std::memcpy(room, bytes.data(), bytes.size());
    submit_datagram(to, bytes.size());
    flush_batch();
}

bool UdpMultiplexer::allow_stateless_reply(int64_t now) {
    if (now - limiter_window_ >= kReplyWindow || now < limiter_window_) {
        limiter_window_ = now;
        limiter_count_ = 0;
    }
    if (limiter_count_ >= kRepliesPerWindow) return false;
    ++limiter_count_;
    return true;
}

void UdpMultiplexer::send_long_close(const LongHeader& initial, const Address& to) {
    uint8_t* room = acquire_datagram();
    const size_t n = udp::write_long_close(room, initial.source_id, initial.destination_id,
                                           static_cast<uint64_t>(udp::CloseCode::Refused));
    submit_datagram(to, n);
}

// ---- tokens --------------------------------------------------------------

void UdpMultiplexer::reset_token(uint64_t connection_id, uint8_t out[udp::kResetTokenSize]) {
    Blake2s h;
    h.init();
    h.update(reset_key_.data(), reset_key_.size());
    uint8_t id[8];
    put_u64(id, connection_id);
    h.update(id, sizeof id);
    uint8_t digest[kBlake2sSize];
    h.finish(digest);
    std::memcpy(out, digest, udp::kResetTokenSize);
}

void UdpMultiplexer::address_token(const std::array<uint8_t, 32>& secret, const Address& sender,
                                   uint64_t destination_id, uint8_t out[32]) {
    Blake2s h;
    h.init();
    h.update(secret.data(), secret.size());
    h.update(sender.ip.bytes.data(), sender.ip.is_v4() ? 4 : 16);
    const uint8_t port[2] = {static_cast<uint8_t>(sender.port >> 8), static_cast<uint8_t>(sender.port)};
    h.update(port, sizeof port);
    uint8_t id[8];
    put_u64(id, destination_id);
    h.update(id, sizeof id);
    h.finish(out);
}

void UdpMultiplexer::rotate_secret(int64_t now) {
    if (now - last_rotation_ < kSecretLife) return;
    previous_secret_ = secret_;
    random_bytes(secret_.data(), secret_.size());
    last_rotation_ = now;
}

// ---- routing -------------------------------------------------------------

void UdpMultiplexer::open_ahead() {
    size_t openable = 0;
    for (size_t i = 0; i < ahead_.size(); ++i) {
        udp::ShortPacketToOpen& d = opening_[i];
        const uint8_t* b = d.packet;
        if (d.length < udp::kMinShortPacket || d.length > udp::kDatagramSize || (b[0] & 0xC0) != 0x40) continue;
        const std::optional<uint64_t> id = udp::peek_destination_id(b, d.length);
        auto it = id ? records_.find(*id) : records_.end();
        if (it == records_.end()) continue;
        const UdpConnection& c = *it->second.connection;
        d.session = c.session_for_opening();
        if (d.session == nullptr) continue;
        ahead_[i].connection = &c;
        d.expected = c.expected_packet_number();
        d.local_id = c.local_id();
        ++openable;
    }
    if (openable == 0) return;
    if (crypto_pool_ == nullptr) {
        udp::open_short_packets_ahead(opening_.data(), opening_.size());
        return;
    }
    const size_t pieces = (opening_.size() + kCryptoPiece - 1) / kCryptoPiece;
    auto piece = [this](size_t i) {
        const size_t first = i * kCryptoPiece;
        udp::open_short_packets_ahead(opening_.data() + first, std::min(kCryptoPiece, opening_.size() - first));
    };
    crypto_pool_->run(pieces, piece, opening_ledger_);
}

void UdpMultiplexer::handle_datagram(uint8_t* bytes, size_t length, const Address& sender, int64_t now,
                                     const UdpConnection* opened_for, const udp::OpenedShortPacket& opened) {
    if (opened_for == nullptr) {
        handle_datagram(bytes, length, sender, now);
        return;
    }
    const uint64_t id = *udp::peek_destination_id(bytes, length);
    auto it = records_.find(id);
    // The connection it was opened for went while the batch was handled: the
    // bytes are no longer what arrived, so nothing else may read them.
    if (it == records_.end() || it->second.connection.get() != opened_for) return;
    Record& record = it->second;
    if (!record.touched) {
        record.touched = true;
        touched_.push_back(id);
    }
    // Touched: end_batches arms its timer once for the batch, before any
    // timer can be due, rather than once a datagram.
    record.connection->on_opened_datagram(bytes, length, sender, now, opened);
}

void UdpMultiplexer::handle_datagram(uint8_t* bytes, size_t length, const Address& sender, int64_t now) {
    seal_unsealed();
    const Depth handling(handling_);
    const std::optional<uint64_t> id = udp::peek_destination_id(bytes, length);
    if (!id) {
        if (handler_ && length > 0 && (bytes[0] & 0x40) == 0) handler_(ByteView(bytes, length), sender);
        return;
    }
    // No packet of the transport is larger: a sender nobody authenticated
    // must not get a bigger one stored or counted toward what may be sent
    // back to it.
    if (length > udp::kDatagramSize) return;
    auto it = records_.find(*id);
    if (it != records_.end()) {
        Record& record = it->second;
        if (!record.touched) {
            record.touched = true;
            touched_.push_back(*id);
        }
        record.connection->on_datagram(bytes, length, sender, now);
        // The datagram may have closed it; the record stays until its transport goes.
        auto again = records_.find(*id);
        if (again != records_.end()) arm_timer(*id, again->second);
        return;
    }
    auto leg = splices_.find(*id);
    if (leg != splices_.end()) {
        forward_spliced(leg->second, *id, bytes, length, sender, now);
        return;
    }
    if ((bytes[0] & 0x80) != 0) {
        accept(bytes, length, sender, now);
        return;
    }
    const size_t reset_length = udp::stateless_reset_length(length);
    if (reset_length == 0 || !allow_stateless_reply(now)) return;
    uint8_t token[udp::kResetTokenSize];
    reset_token(*id, token);
    uint8_t* room = acquire_datagram();
    const size_t n = udp::write_stateless_reset(room, length, *id, token, [this](uint8_t* out, size_t count) {
        for (size_t i = 0; i < count; ++i) out[i] = static_cast<uint8_t>(random_());
    });
    submit_datagram(sender, n);
}

void UdpMultiplexer::accept(uint8_t* bytes, size_t length, const Address& sender, int64_t now) {
    LongHeader initial;
    if (!udp::read_long_header(bytes, length, initial) || initial.type != LongPacketType::Initial) return;
    if (length != udp::kDatagramSize) return;
    if ((initial.destination_id & 1) == 0 || initial.source_id != (initial.destination_id & ~uint64_t{1})) return;
    if (pending_accepts_.count(initial.destination_id) != 0) {
        accept_relayed(initial, sender, now);
        return;
    }
    if (records_.size() >= config_.max_connections) {
        KVEL_DEBUG(kCat, "Refusing a dial from " << sender.to_string() << ": at the ceiling ("
                                                 << config_.max_connections << ")");
        if (allow_stateless_reply(now)) send_long_close(initial, sender);
        return;
    }
    if (!delegate_.admits_inbound()) {
        if (allow_stateless_reply(now)) send_long_close(initial, sender);
        return;
    }
    bool validated = false;
    uint8_t expected[32];
    if (initial.token.size() == udp::kTokenSize) {
        for (const auto* secret : {&secret_, &previous_secret_}) {
            address_token(*secret, sender, initial.destination_id, expected);
            if (std::memcmp(expected, initial.token.data(), udp::kTokenSize) == 0) validated = true;
        }
    }
    if (!validated && records_.size() >= config_.retry_threshold) {
        if (allow_stateless_reply(now)) send_retry(initial, sender);
        return;
    }
    if (!replaying_initial_) {
        const bool this_pass = handshakes_left_ > 0;
        if ((!this_pass && deferred_initials_.size() >= kHandshakeBurst) || !handshake_budget_.take(1, now)) {
            // Out of key agreements for now. A dialer without a token gets
            // one, which also starts its schedule of tries afresh; one with a
            // token sends its Initial again on its own timer.
            if (!validated && allow_stateless_reply(now)) send_retry(initial, sender);
            return;
        }
        if (!this_pass) {
            deferred_initials_.push_back({Bytes(bytes, bytes + length), sender});
            return;
        }
        --handshakes_left_;
    }
    std::unique_ptr<UdpConnection> connection = UdpConnection::create_acceptor(
        *this, provider_, sender, initial, length, validated, now, settings(3, 500, true));
    if (!connection) return;
    const uint64_t id = connection->local_id();
    UdpConnection& c = *connection;
    Record& record = records_[id];
    record.connection = std::move(connection);
    const uint64_t handle = delegate_.accept_transport(make_transport(c, false));
    if (handle == 0) {
        // The refused transport detached (and removed) its connection.
        if (allow_stateless_reply(now)) send_long_close(initial, sender);
        return;
    }
    KVEL_DEBUG(kCat, "Accepted connection " << id << " from " << sender.to_string());
    if (UdpConnection* live = find(id, &c)) {
        live->start_accepted(now);
        arm_timer(id, records_[id]);
    }
}

void UdpMultiplexer::send_retry(const LongHeader& initial, const Address& to) {
    uint8_t token[32];
    address_token(secret_, to, initial.destination_id, token);
    uint8_t* room = acquire_datagram();
    const size_t n = udp::write_long_retry(room, initial.source_id, initial.destination_id, token);
    submit_datagram(to, n);
}

void UdpMultiplexer::accept_relayed(const LongHeader& initial, const Address& sender, int64_t now) {
    auto pending = pending_accepts_.find(initial.destination_id);
    if (sender != pending->second.relay || records_.size() >= config_.max_connections) return;
    std::unique_ptr<UdpConnection> connection = UdpConnection::create_acceptor(
        *this, provider_, sender, initial, udp::kDatagramSize, false, now, settings(3, 500, true));
    if (!connection) return;
    const uint64_t id = connection->local_id();
    const uint64_t reserved = pending->second.connection_id;
    ForwardedCircuit circuit = std::move(pending->second.circuit);
    pending_accepts_.erase(pending);
    UdpConnection& c = *connection;
    Record& record = records_[id];
    record.connection = std::move(connection);
    record.circuit = std::move(circuit);
    if (!delegate_.adopt_transport(reserved, make_transport(c, true))) return;
    KVEL_DEBUG(kCat, "Accepted relayed connection " << id << " through " << sender.to_string());
    if (UdpConnection* live = find(id, &c)) {
        live->start_accepted(now);
        arm_timer(id, records_[id]);
    }
}

// ---- dials and circuits ----------------------------------------------------

std::unique_ptr<Transport> UdpMultiplexer::dial(const Address& remote, const UdpDialOptions& options) {
    const std::optional<uint64_t> id = allocate_id();
    if (!id) {
        KVEL_WARN(kCat, "Could not allocate a connection id for " << remote.to_string());
        return nullptr;
    }
    const int64_t t = clock_();
    Record& record = records_[*id];
    record.connection = UdpConnection::create_dialer(
        *this, provider_, remote, *id, t,
        settings(static_cast<int32_t>(std::min<uint32_t>(options.attempts, INT32_MAX)),
                 static_cast<int32_t>(std::min<uint32_t>(options.interval_ms, INT32_MAX)), options.backoff));
    UdpConnection& c = *record.connection;
    arm_timer(*id, record);
    flush_batch();
    return make_transport(c, false);
}

std::unique_ptr<Transport> UdpMultiplexer::dial_over_circuit(const Address& relay, uint64_t circuit_id,
                                                             ForwardedCircuit circuit) {
    if ((circuit_id & 1) != 0 || id_in_use(circuit_id)) return nullptr;  // the circuit goes with `circuit`
    const int64_t t = clock_();
    Record& record = records_[circuit_id];
    record.circuit = std::move(circuit);
    record.connection =
        UdpConnection::create_dialer(*this, provider_, relay, circuit_id, t, settings(3, 500, true));
    UdpConnection& c = *record.connection;
    arm_timer(circuit_id, record);
    flush_batch();
    return make_transport(c, true);
}

bool UdpMultiplexer::accept_over_circuit(uint64_t circuit_id, const Address& relay, uint64_t connection_id,
                                         ForwardedCircuit circuit) {
    if ((circuit_id & 1) != 0 || id_in_use(circuit_id)) return false;
    PendingAccept& p = pending_accepts_[circuit_id ^ 1];
    p.relay = relay;
    p.connection_id = connection_id;
    p.expiry = clock_() + kPendingAcceptLife;
    p.circuit = std::move(circuit);
    return true;
}

std::optional<CircuitLeg> UdpMultiplexer::find_circuit_connection(uint64_t connection_id) {
    for (auto& [id, record] : records_) {
        if (record.connection->handle() == connection_id && record.linger_deadline == 0) {
            return CircuitLeg{record.connection->path(), connection_id};
        }
    }
    return std::nullopt;
}

bool UdpMultiplexer::splice(uint64_t circuit_id, const CircuitLeg& first, const CircuitLeg& second,
                            std::shared_ptr<ByteMeter> meter, uint64_t rate, uint64_t burst) {
    if ((circuit_id & 1) != 0 || id_in_use(circuit_id)) return false;
    const int64_t t = clock_();
    auto make = [&](const CircuitLeg& from, const CircuitLeg& to) {
        SpliceLeg leg;
        leg.source = from.address;
        leg.destination = to.address;
        leg.source_connection = from.connection_id;
        leg.destination_connection = to.connection_id;
        leg.meter = meter;
        leg.bucket.rate = static_cast<double>(rate);
        leg.bucket.burst = static_cast<double>(std::max<uint64_t>(burst, udp::kDatagramSize));
        leg.bucket.tokens = leg.bucket.burst;
        leg.bucket.last_refill = t;
        leg.queue_limit = std::max<size_t>(static_cast<size_t>(rate * 50 / 1000), kMinSpliceQueue);
        return leg;
    };
    // The requester's packets name the accepting side's id, circuit ^ 1.
    splices_[circuit_id ^ 1] = make(first, second);
    splices_[circuit_id] = make(second, first);
    return true;
}

void UdpMultiplexer::forget_circuit(uint64_t circuit_id) {
    for (uint64_t id : {circuit_id, circuit_id ^ 1}) {
        splices_.erase(id);
        splice_waiting_.erase(std::remove(splice_waiting_.begin(), splice_waiting_.end(), id),
                              splice_waiting_.end());
    }
}

size_t UdpMultiplexer::splice_queue_bytes(uint64_t leg_id) const {
    auto it = splices_.find(leg_id);
    return it == splices_.end() ? 0 : it->second.queued_bytes;
}

void UdpMultiplexer::forward_spliced(SpliceLeg& leg, uint64_t leg_id, const uint8_t* bytes, size_t length,
                                     const Address& sender, int64_t now) {
    if (length > udp::kDatagramSize) return;
    if (sender == leg.source) {
        if (leg.queue.empty() && leg.bucket.take(length, now)) {
            if (leg.meter) leg.meter->add(length);
            uint8_t* room = acquire_datagram();
            std::memcpy(room, bytes, length);
            submit_datagram(leg.destination, length);
            return;
        }
        if (leg.queued_bytes + length > leg.queue_limit) return;
        if (leg.queue.empty()) splice_waiting_.push_back(leg_id);
        leg.queue.emplace_back(bytes, bytes + length);
        leg.queued_bytes += length;
        return;
    }
    if (leg.source_connection == 0 || now < leg.next_move_report) return;
    leg.next_move_report = now + kMoveReportGap;
    for (auto& [id, record] : records_) {
        if (record.connection->handle() != leg.source_connection) continue;
        record.connection->probe_address(sender, now);
        arm_timer(id, record);
        break;
    }
}

void UdpMultiplexer::drain_splices(int64_t now) {
    std::vector<uint64_t> still;
    for (uint64_t id : splice_waiting_) {
        auto it = splices_.find(id);
        if (it == splices_.end()) continue;
        SpliceLeg& leg = it->second;
        while (!leg.queue.empty() && leg.bucket.take(leg.queue.front().size(), now)) {
            const Bytes& d = leg.queue.front();
            if (leg.meter) leg.meter->add(d.size());
            uint8_t* room = acquire_datagram();
            std::memcpy(room, d.data(), d.size());
            submit_datagram(leg.destination, d.size());
            leg.queued_bytes -= d.size();
            leg.queue.pop_front();
        }
        if (!leg.queue.empty()) still.push_back(id);
    }
    splice_waiting_ = std::move(still);
}

void UdpMultiplexer::on_path_changed(UdpConnection& connection) {
    const uint64_t handle = connection.handle();
    if (handle == 0) return;
    for (auto& [id, leg] : splices_) {
        if (leg.source_connection == handle) leg.source = connection.path();
        if (leg.destination_connection == handle) leg.destination = connection.path();
    }
}

// ---- events and timers -----------------------------------------------------

void UdpMultiplexer::notify(UdpConnection& connection, uint32_t events) {
    const uint64_t handle = connection.handle();
    if (handle == 0 || events == 0) return;
    const size_t from = events_.size() > kEventSearch ? events_.size() - kEventSearch : 0;
    for (size_t i = events_.size(); i > from; --i) {
        if (events_[i - 1].first == handle) {
            events_[i - 1].second |= events;
            return;
        }
    }
    events_.emplace_back(handle, events);
}

void UdpMultiplexer::flush_events() {
    while (!events_.empty()) {
        std::vector<std::pair<uint64_t, uint32_t>> list;
        list.swap(events_);
        for (const auto& [handle, bits] : list) delegate_.on_io_event(handle, bits);
    }
}

void UdpMultiplexer::arm_timer(uint64_t id, Record& record) {
    UdpConnection& c = *record.connection;
    std::optional<int64_t> deadline = c.next_deadline();
    if (record.linger_deadline != 0) {
        if (c.state() == UdpConnection::State::Closed || c.is_drained()) {
            deadline = 0;
        } else {
            deadline = std::min(deadline.value_or(record.linger_deadline), record.linger_deadline);
        }
    }
    if (!deadline) return;
    if (record.armed && record.armed_deadline <= *deadline) return;
    record.armed = true;
    record.armed_deadline = *deadline;
    timers_.emplace_back(*deadline, id);
    std::push_heap(timers_.begin(), timers_.end(), later);
}

void UdpMultiplexer::reschedule(UdpConnection& connection) {
    auto it = records_.find(connection.local_id());
    if (it == records_.end() || it->second.connection.get() != &connection) return;
    arm_timer(it->first, it->second);
}

void UdpMultiplexer::compact_timers() {
    if (timers_.size() <= 64 || timers_.size() <= 4 * records_.size()) return;
    std::vector<TimerEntry> kept;
    for (const TimerEntry& e : timers_) {
        auto it = records_.find(e.second);
        if (it != records_.end() && it->second.armed && it->second.armed_deadline == e.first) kept.push_back(e);
    }
    timers_ = std::move(kept);
    std::make_heap(timers_.begin(), timers_.end(), later);
}

int64_t UdpMultiplexer::next_timeout(int64_t cap_ms) {
    if (in_flight_) {
        // A loop with work waiting looks at its sockets without sleeping
        // while the workers finish; one about to sleep sends everything first.
        if (!rounds_[1 - filling_].feed->out_on_workers()) {
            flush_batch();
        } else if (next_wait(cap_ms) == 0) {
            return 0;
        }
        if (in_flight_) {
            seal_unsealed();
            flush_batch();
        }
    }
    return next_wait(cap_ms);
}

int64_t UdpMultiplexer::next_wait(int64_t cap_ms) {
    if (!deferred_initials_.empty() || !held_.empty()) return 0;
    if (timers_.empty() && splice_waiting_.empty()) return cap_ms;
    const int64_t t = clock_();
    int64_t earliest = INT64_MAX;
    if (!timers_.empty()) earliest = timers_.front().first;
    for (uint64_t id : splice_waiting_) {
        auto it = splices_.find(id);
        if (it == splices_.end() || it->second.queue.empty()) continue;
        earliest = std::min(earliest, it->second.bucket.ready_at(it->second.queue.front().size(), t));
    }
    if (earliest == INT64_MAX) return cap_ms;
    if (earliest <= t) return 0;
    const int64_t wait = (earliest - t + kNsPerMs - 1) / kNsPerMs;
    return std::min(wait, cap_ms);
}

// Deferred Initials go through the whole accept path again: the table may
// have filled, or the dialer's connection may exist by now. Their key
// agreement was paid for when they were admitted.
void UdpMultiplexer::accept_deferred(int64_t now) {
    while (handshakes_left_ > 0 && !deferred_initials_.empty()) {
        DeferredInitial d = std::move(deferred_initials_.front());
        deferred_initials_.pop_front();
        --handshakes_left_;
        replaying_initial_ = true;
        handle_datagram(d.bytes.data(), d.bytes.size(), d.sender, now);
        replaying_initial_ = false;
    }
}

bool UdpMultiplexer::holds_light_datagram() const {
    for (uint8_t i : held_) {
        const udp::ReceiveBatch::Slot& slot = receive_batch_.slot(i);
        if (slot.truncated) continue;
        const uint32_t first = slot.segment_size != 0 ? std::min(slot.segment_size, slot.length) : slot.length;
        const std::optional<uint64_t> id = udp::peek_destination_id(slot.data, first);
        auto it = id ? records_.find(*id) : records_.end();
        if (it != records_.end() && it->second.connection->queued_bytes() < config_.round_send_bytes) return true;
    }
    return false;
}

void UdpMultiplexer::service() {
    const int64_t t = clock_();
    handshakes_left_ = kHandshakesPerRead;
    // A datagram that came after the poll (while this pass ran its tasks,
    // read and sent) would wait here behind the round the timers below
    // give a bulk sender, some 60 us of sealing and 20 us of sending a
    // train, and then for the next poll. So once a round's share of bytes
    // went out since the last round began (one bulk sender, or many small
    // ones together) and other connections are live, the socket is read
    // again here, and when what came is for a connection with less than a
    // round to send (a ping, a request), it is handled first and the next
    // round waits for the next pass: the answer leaves before the train.
    // Never two passes in a row, so that nothing can hold a bulk sender
    // back for longer.
    bool answer_first = false;
    if (records_.size() > 1 && config_.round_send_bytes != 0 && round_bytes_ >= config_.round_send_bytes &&
        !round_held_) {
        read_ahead();
        answer_first = holds_light_datagram();
    }
    round_held_ = answer_first;
    if (!answer_first) {
        ++send_round_;
        round_bytes_ = 0;
    }
    // Datagrams read ahead in an earlier pass, when this one had no read of
    // its own (the socket itself may be empty by now), or the answer's; a
    // pass that read already takes one piece more, the lightest senders first.
    if ((!read_this_pass_ || answer_first) && !held_.empty()) {
        uint64_t bytes_left = config_.round_read_bytes != 0 ? config_.round_read_bytes : UINT64_MAX;
        if (read_this_pass_) bytes_left = std::min(bytes_left, kReadPieceBytes);
        size_t datagrams_left = kHandledPerRead;
        handle_held(t, bytes_left, datagrams_left);
        end_batches(t);
        flush_events();
        flush_batch();
    }
    read_this_pass_ = false;
    if (!deferred_initials_.empty()) {
        accept_deferred(t);
        flush_events();
        flush_batch();
    }
    std::vector<ForwardedCircuit> released;
    for (auto it = pending_accepts_.begin(); it != pending_accepts_.end();) {
        if (t >= it->second.expiry) {
            released.push_back(std::move(it->second.circuit));
            it = pending_accepts_.erase(it);
        } else {
            ++it;
        }
    }
    released.clear();
    if (!splice_waiting_.empty()) {
        drain_splices(t);
        flush_batch();
    }
    if (timers_.empty() || timers_.front().first > t) return;
    rotate_secret(t);
    size_t budget = timers_.size();
    while (budget-- > 0 && !timers_.empty() && timers_.front().first <= t) {
        std::pop_heap(timers_.begin(), timers_.end(), later);
        const TimerEntry entry = timers_.back();
        timers_.pop_back();
        auto it = records_.find(entry.second);
        if (it == records_.end() || !it->second.armed || it->second.armed_deadline != entry.first) continue;
        Record& record = it->second;
        record.armed = false;
        UdpConnection& c = *record.connection;
        c.on_timer(t);
        if (record.linger_deadline != 0) {
            if (c.state() == UdpConnection::State::Closed) {
                remove_connection(entry.second);
                continue;
            }
            if (t >= record.linger_deadline) c.close_with(t, CloseReason::LocalClose, udp::CloseCode::Local);
            if (c.state() == UdpConnection::State::Closed || c.is_drained()) {
                remove_connection(entry.second);
                continue;
            }
        }
        arm_timer(entry.second, record);
    }
    compact_timers();
    flush_events();
    flush_batch();
}

// ---- reading ---------------------------------------------------------------

bool UdpMultiplexer::read_ahead() {
    size_t failures = 0;
    while (held_.size() < udp::ReceiveBatch::kSlots) {
        std::array<bool, udp::ReceiveBatch::kSlots> taken{};
        for (uint8_t i : held_) taken[i] = true;
        std::array<uint8_t, udp::ReceiveBatch::kSlots> free{};
        size_t free_count = 0;
        for (size_t i = 0; i < taken.size(); ++i) {
            if (!taken[i]) free[free_count++] = static_cast<uint8_t>(i);
        }
        const int n = receive_batch_.receive_into(socket_, free.data(), free_count);
        if (n == -1) return false;
        if (n == -2) {
            // Errors the socket reports (a refused send's ICMP) come one a
            // call; a burst of them must not hold the pass.
            if (++failures >= udp::ReceiveBatch::kSlots) return true;
            continue;
        }
        for (int i = 0; i < n; ++i) held_.push_back(free[static_cast<size_t>(i)]);
        // A read that filled fewer slots than it offered emptied the queue:
        // asking again would only cost a system call to learn so (the
        // poller reports what comes later).
        if (static_cast<size_t>(n) < free_count) return false;
    }
    return true;
}

bool UdpMultiplexer::handle_held(int64_t now, uint64_t& bytes_left, size_t& datagrams_left) {
    if (held_.empty()) return false;
    constexpr size_t kSlots = udp::ReceiveBatch::kSlots;
    // Held bytes per sender; a coalesced slot is all one sender's.
    struct Group {
        const Address* sender = nullptr;
        uint64_t bytes = 0;
    };
    std::array<Group, kSlots> groups{};
    std::array<uint8_t, kSlots> group_of{};
    size_t group_count = 0;
    for (size_t at = 0; at < held_.size(); ++at) {
        const udp::ReceiveBatch::Slot& slot = receive_batch_.slot(held_[at]);
        size_t g = 0;
        while (g < group_count && !(*groups[g].sender == slot.sender)) ++g;
        if (g == group_count) groups[group_count++].sender = &slot.sender;
        groups[g].bytes += slot.length;
        group_of[at] = static_cast<uint8_t>(g);
    }
    std::array<uint8_t, kSlots> order{};
    for (size_t g = 0; g < group_count; ++g) order[g] = static_cast<uint8_t>(g);
    std::stable_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(group_count),
                     [&](uint8_t a, uint8_t b) { return groups[a].bytes < groups[b].bytes; });
    // The senders holding least go first, so a ping or a live frame read
    // behind a bulk train is handled now, not after the train; each
    // sender's slots keep their order, so each connection sees its packets
    // in turn. A coalesced slot may be taken in part, whole segments.
    struct Chosen {
        uint8_t slot = 0;
        uint32_t bytes = 0;
    };
    std::array<Chosen, kSlots> chosen{};
    std::array<bool, kSlots> done{};
    size_t chosen_count = 0;
    uint64_t bytes = 0;
    size_t datagrams = 0;
    bool lighter = false;
    for (size_t k = 0; k < group_count; ++k) {
        for (size_t at = 0; at < held_.size(); ++at) {
            if (group_of[at] != order[k]) continue;
            if (chosen_count > 0 && (bytes >= bytes_left || datagrams >= datagrams_left)) break;
            const udp::ReceiveBatch::Slot& slot = receive_batch_.slot(held_[at]);
            uint32_t take = slot.length;
            const uint32_t segment = slot.segment_size;
            if (segment != 0 && segment < slot.length && bytes + take > bytes_left) {
                const uint64_t room = bytes_left > bytes ? bytes_left - bytes : 0;
                take = static_cast<uint32_t>(std::max<uint64_t>(1, (room + segment - 1) / segment) * segment);
                take = std::min(take, slot.length);
            }
            chosen[chosen_count++] = {held_[at], take};
            if (take == slot.length) done[at] = true;
            bytes += take;
            datagrams += segment == 0 ? 1 : (take + segment - 1) / segment;
            if (k + 1 < group_count) lighter = true;
        }
    }
    // The chosen slots are opened first, then handled in that order.
    ahead_.clear();
    opening_.clear();
    size_t handled = 0;
    for (size_t c = 0; c < chosen_count; ++c) {
        const udp::ReceiveBatch::Slot& slot = receive_batch_.slot(chosen[c].slot);
        if (slot.truncated) {
            ++handled;
            continue;
        }
        udp::ReceiveBatch::Slot part = slot;
        part.length = chosen[c].bytes;
        const size_t pieces = udp::split_slot(part, [&](const uint8_t* data, size_t len) {
            ahead_.push_back({&slot.sender, nullptr});
            udp::ShortPacketToOpen d;
            d.packet = const_cast<uint8_t*>(data);
            d.length = len;
            opening_.push_back(d);
        });
        receive_batch_.count_datagrams(pieces);
        handled += pieces;
    }
    open_ahead();
    // An acknowledgement among them may free what the packets still
    // sealing read; the opening above overlapped their sealing.
    seal_unsealed();
    const Depth handling(handling_);
    size_t since_events = 0;
    for (size_t i = 0; i < ahead_.size(); ++i) {
        const udp::ShortPacketToOpen& d = opening_[i];
        handle_datagram(d.packet, d.length, *ahead_[i].sender, now, ahead_[i].connection, d.opened);
        if (++since_events >= 32) {
            since_events = 0;
            flush_events();
        }
    }
    for (size_t c = 0; c < chosen_count; ++c) {
        const udp::ReceiveBatch::Slot& slot = receive_batch_.slot(chosen[c].slot);
        if (chosen[c].bytes < slot.length) receive_batch_.consume_front(chosen[c].slot, chosen[c].bytes);
    }
    size_t kept = 0;
    for (size_t at = 0; at < held_.size(); ++at) {
        if (!done[at]) held_[kept++] = held_[at];
    }
    held_.resize(kept);
    bytes_left -= std::min(bytes, bytes_left);
    datagrams_left -= std::min(handled, datagrams_left);
    return lighter;
}

void UdpMultiplexer::end_batches(int64_t now) {
    std::vector<uint64_t> touched;
    touched.swap(touched_);
    for (uint64_t id : touched) {
        auto it = records_.find(id);
        if (it == records_.end()) continue;
        it->second.touched = false;
        it->second.connection->end_of_batch(now);
        auto again = records_.find(id);
        if (again != records_.end()) arm_timer(id, again->second);
    }
}

bool UdpMultiplexer::on_readable() {
    const int64_t t = clock_();
    rotate_secret(t);
    handshakes_left_ = kHandshakesPerRead;
    accept_deferred(t);
    read_this_pass_ = true;
    // The socket's queue is the kernel's, first in first out: a datagram
    // waits there behind every byte ahead of it, and opening and handling
    // those costs about ten times what reading them does. So the pass reads
    // ahead into every free slot and handles its share of what is held,
    // the senders holding least first.
    uint64_t bytes_left = config_.round_read_bytes != 0 ? config_.round_read_bytes : UINT64_MAX;
    size_t datagrams_left = kHandledPerRead;
    bool full = false;
    // With other connections live, in pieces, reading again between them,
    // so that their datagram that comes while a bulk share is handled waits
    // for a piece, not for the whole share. One connection alone has nobody
    // to wait behind it, and gets the larger batches the crypto workers
    // spread better.
    const uint64_t piece_bytes =
        records_.size() <= 1 ? UINT64_MAX : (crypto_pool_ != nullptr ? 2 * kReadPieceBytes : kReadPieceBytes);
    while (bytes_left > 0 && datagrams_left > 0) {
        full = read_ahead();
        if (held_.empty()) break;
        uint64_t piece = std::min(bytes_left, piece_bytes);
        const uint64_t offered = piece;
        const bool lighter = handle_held(t, piece, datagrams_left);
        bytes_left -= offered - piece;
        // A lighter sender's datagrams were handled: the pass ends here, so
        // that what they asked for (an answer, an acknowledgement) leaves
        // before the rest of the bulk share is handled in the next pass.
        if (lighter) break;
        // The socket was empty when last read and all of it was handled:
        // what came since is the next pass's, as the poller will say.
        if (!full && held_.empty()) break;
    }
    end_batches(t);
    flush_events();
    flush_batch();
    // What is held or left in the socket waits for the next pass, once that
    // pass has served the loop's tasks, timers and other sockets.
    return full || !held_.empty();
}

void UdpMultiplexer::on_network_change() {
    const int64_t t = clock_();
    for (auto& [id, record] : records_) {
        if (record.linger_deadline != 0) continue;
        record.connection->send_ping_and_flush(t);
        arm_timer(id, record);
    }
    flush_events();
    flush_batch();
}

// ---- detaching and removal -------------------------------------------------

void UdpMultiplexer::detach(UdpConnection& connection) {
    const uint64_t id = connection.local_id();
    auto it = records_.find(id);
    if (it == records_.end() || it->second.connection.get() != &connection) return;
    const int64_t t = clock_();
    connection.set_handle(0);
    connection.stop_receiving();
    if (connection.role() == UdpConnection::Role::Acceptor && !connection.accepted()) {
        // Refused by the node before it was answered: it leaves no trace.
        remove_connection(id);
        return;
    }
    switch (connection.state()) {
        case UdpConnection::State::Handshaking:
            connection.close_with(t, CloseReason::LocalClose, udp::CloseCode::Local);
            remove_connection(id);
            return;
        case UdpConnection::State::Established:
            connection.close(CloseReason::LocalClose, t);
            if (connection.state() == UdpConnection::State::Closed) {
                remove_connection(id);
                return;
            }
            it->second.linger_deadline = t + kLinger;
            arm_timer(id, it->second);
            return;
        case UdpConnection::State::Closed:
            remove_connection(id);
            return;
    }
}

void UdpMultiplexer::remove_connection(uint64_t id) {
    auto it = records_.find(id);
    if (it == records_.end()) return;
    // Its packets still sealing read its session and its stream chunks.
    seal_unsealed();
    // Erase first: releasing the circuit may send a relay frame at once, and
    // that path must not find the record any more.
    Record record = std::move(it->second);
    records_.erase(it);
    record.connection.reset();
}

UdpMux::LoopEndHook UdpMultiplexer::loop_end_hook() const { return udp::free_thread_scratch; }

void UdpMultiplexer::close_all() {
    const int64_t t = clock_();
    for (auto& [id, record] : records_) {
        record.connection->close_with(t, CloseReason::LocalClose, udp::CloseCode::Local);
    }
    std::vector<ForwardedCircuit> circuits;
    for (auto& [id, record] : records_) circuits.push_back(std::move(record.circuit));
    for (auto& [id, pending] : pending_accepts_) circuits.push_back(std::move(pending.circuit));
    seal_unsealed();
    flush_batch();
    std::unordered_map<uint64_t, Record> records;
    records.swap(records_);
    pending_accepts_.clear();
    splices_.clear();
    deferred_initials_.clear();
    held_.clear();
    splice_waiting_.clear();
    timers_.clear();
    events_.clear();
    touched_.clear();
    records.clear();
    circuits.clear();
}

}  // namespace libkvel
