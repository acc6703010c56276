/*
 * Keeps port mappings alive on a NAT gateway by speaking NAT-PMP over UDP from one worker thread.
 * Callers add entries to a registry shared under registry_mutex_, and the worker picks a gateway,
 * then loops: refresh the external address, request the mappings that are due, sleep until the
 * next deadline. Requests that need a reply go through exchange(), which handles resending and
 * filters answers, while map() stores what was granted and reports it through the callback. When
 * the loop ends, the worker asks the gateway to delete what it had mapped.
 */
#include "libkvel/nat/natpmp_client.h"

#include "libkvel/core/log_limit.h"
#include "libkvel/core/logger.h"
#include "libkvel/core/steady_clock.h"
#include "libkvel/nat/natpmp_message.h"
#include "libkvel/net/address.h"
#include "libkvel/net/local_addresses.h"
#include "libkvel/net/udp_socket.h"

#include <algorithm>
#include <optional>

namespace libkvel {

namespace {

constexpr const char* kCat = "natpmp";
// One entry per send, so a silent gateway costs 250 + 500 + 1000 = 1750 ms before exchange()
// reports Unanswered.
constexpr int32_t kAttemptWaitsMs[] = {250, 500, 1000};
constexpr size_t kLargestAnswer = 64;
constexpr int64_t kSecondNs = 1'000'000'000;

SOCKET open_socket() { return create_udp_socket(0, "", SocketFamily::IPv4); }

}  // namespace

NatPmpClient::NatPmpClient(Clock clock) : clock_(clock ? std::move(clock) : Clock(steady_now_ns)) {}

// The worker's lambda captures this, so the worker has to be stopped before the members are
// destroyed.
NatPmpClient::~NatPmpClient() { stop(); }

// May be called before start() or while the worker runs. A null entry from the registry means
// there is nothing new to request, so the worker is left alone. The lock is dropped before wake(),
// so the woken worker need not wait for this thread to release it.
void NatPmpClient::record_mapping(uint8_t protocol, uint16_t internal_port, uint16_t external_port) {
    {
        std::lock_guard lock(registry_mutex_);
        const Mapping* entry = add_registry_entry(registry_, protocol, internal_port, external_port);
        if (entry == nullptr) return;
        KVEL_DEBUG(kCat, "Registered mapping " << map_protocol_name(protocol) << " internal=" << internal_port
                                               << " external=" << entry->external_port);
    }
    if (worker_.running()) worker_.wake();
}

void NatPmpClient::start() {
    worker_.start([this] { run(); });
}

void NatPmpClient::stop() { worker_.stop(); }

std::string NatPmpClient::gateway() const {
    std::lock_guard lock(registry_mutex_);
    return gateway_;
}

std::string NatPmpClient::external_ip() const {
    std::lock_guard lock(registry_mutex_);
    return external_ip_;
}

std::vector<NatPmpClient::Mapping> NatPmpClient::mappings() const {
    std::lock_guard lock(registry_mutex_);
    return registry_;
}

// Sends the request and waits for a reply that accept() approves, resending after each failed
// wait. GaveUp means a stop request, an unparsable gateway or a failed send; Unanswered means all
// the waits were used up. A stop during the last wait can also end as Unanswered, so callers that
// care must check stop_requested() themselves.
NatPmpClient::Exchange NatPmpClient::exchange(SOCKET s, const std::string& gateway, const Bytes& request,
                                              const std::function<bool(ByteView)>& accept) {
    const std::optional<IpAddress> ip = IpAddress::parse(gateway);
    if (!ip) return Exchange::GaveUp;
    // The gateway answers from its NAT-PMP port; anything from another
    // address or port is someone else's.
    const Address from_gateway{ip->unmapped(), kNatPmpPort};
    for (int32_t wait_ms : kAttemptWaitsMs) {
        if (worker_.stop_requested()) return Exchange::GaveUp;
        if (send_udp_data(s, request, from_gateway, SocketFamily::IPv4) < 0) return Exchange::GaveUp;
        Address sender;
        const Bytes answer = receive_udp_data(s, kLargestAnswer, sender, wait_ms, worker_.signal().handle());
        // A stray or rejected datagram ends the current attempt. If one arrives 10 ms into the 250
        // ms wait, the request is resent at once and the next wait is 500 ms.
        if (!answer.empty() && sender == from_gateway && accept(answer)) return Exchange::Answered;
    }
    return Exchange::Unanswered;
}

bool NatPmpClient::find_gateway() {
    const std::vector<std::string> candidates = get_default_gateway_candidates();
    if (candidates.empty()) {
        KVEL_WARN(kCat, "No gateway candidates found for NAT-PMP");
        return false;
    }
    for (const std::string& candidate : candidates) {
        const SOCKET s = open_socket();
        if (!is_valid_socket(s)) continue;
        std::optional<NatPmpExternalAddress> answer;
        // Any reply that parses is enough here, even one with an error result, because it shows
        // that the candidate speaks NAT-PMP. The external address is stored only when the result
        // is 0.
        const Exchange outcome = exchange(s, candidate, natpmp_external_address_request(), [&](ByteView d) {
            answer = read_natpmp_external_address(d);
            return answer.has_value();
        });
        close_socket(s);
        if (worker_.stop_requested()) return false;
        if (outcome != Exchange::Answered) continue;
        std::string external;
        {
            std::lock_guard lock(registry_mutex_);
            gateway_ = candidate;
            if (answer->result == 0 && answer->address) external_ip_ = answer->address->to_string();
            external = external_ip_;
        }
        KVEL_INFO(kCat, "NAT-PMP gateway responding at " << candidate
                                                         << (external.empty() ? "" : " (external IP " + external + ")"));
        return true;
    }
    if (worker_.stop_requested()) return false;
    {
        std::lock_guard lock(registry_mutex_);
        // Silence on the address query does not rule out mapping, so the first candidate is used
        // anyway. With candidates present, only a stop request makes this method return false.
        gateway_ = candidates.front();
    }
    KVEL_DEBUG(kCat, "No NAT-PMP external-IP reply; will still try MAP against " << candidates.front());
    return true;
}

void NatPmpClient::refresh_external_ip(SOCKET s) {
    const std::string gw = gateway();
    if (gw.empty()) return;
    std::optional<NatPmpExternalAddress> answer;
    // Stricter than the test in find_gateway(): an error result is rejected and the request is
    // resent. Answered therefore guarantees that answer->address is set, and on any other outcome
    // the previous external_ip_ stays.
    const Exchange outcome = exchange(s, gw, natpmp_external_address_request(), [&](ByteView d) {
        answer = read_natpmp_external_address(d);
        return answer && answer->result == 0 && answer->address;
    });
    if (outcome != Exchange::Answered) return;
    std::lock_guard lock(registry_mutex_);
    external_ip_ = answer->address->to_string();
}

bool NatPmpClient::map(SOCKET s, Mapping& entry) {
    const std::string gw = gateway();
    if (gw.empty()) return false;
    const uint8_t opcode = natpmp_map_opcode(entry.protocol);
    // After a success entry.external_port holds the granted port, so a renewal asks for that same
    // port again.
    const Bytes request = natpmp_map_request(entry.protocol, entry.internal_port, entry.external_port, lease_seconds_);
    std::optional<NatPmpMapping> answer;
    const Exchange outcome = exchange(s, gw, request, [&](ByteView d) {
        // One socket serves the whole pass, so a late reply to an earlier request can arrive here.
        // The opcode and internal port tie the answer to this entry.
        answer = read_natpmp_mapping(d, opcode, entry.internal_port);
        return answer.has_value();
    });
    if (outcome == Exchange::GaveUp) return false;
    if (outcome == Exchange::Unanswered) {
        KVEL_DEBUG(kCat, "NAT-PMP map request timed out for port " << entry.internal_port);
        return false;
    }
    // Only an explicit refusal reaches the callback; a timeout is just logged. Neither changes the
    // entry's port, mapped flag or renew_at.
    if (answer->result != 0) {
        const std::string text(natpmp_result_text(answer->result));
        KVEL_WARN_LIMITED(kCat, "NAT-PMP map " << map_protocol_name(entry.protocol) << " port "
                                               << entry.internal_port << " failed: " << text);
        publish(entry, false, text);
        return false;
    }
    // Renewal is set at half the granted lifetime, or half of lease_seconds_ if the gateway
    // reports 0. A lifetime of 7200 gives 3600 s; a lifetime of 1 halves to 0, so kRenewFloorNs
    // applies. Widening to 64 bits before multiplying keeps the nanosecond count from overflowing.
    const uint32_t basis = answer->lifetime != 0 ? answer->lifetime : lease_seconds_;
    entry.external_port = answer->external_port;
    entry.mapped = true;
    entry.renew_at = clock_() + std::max<int64_t>(int64_t{basis / 2} * kSecondNs, kRenewFloorNs);
    KVEL_INFO(kCat, "NAT-PMP mapped " << map_protocol_name(entry.protocol) << " internal " << entry.internal_port
                                      << " -> external " << entry.external_port << " (lease " << answer->lifetime
                                      << "s)");
    publish(entry, true, "");
    return true;
}

void NatPmpClient::remove(SOCKET s, const Mapping& entry) {
    const std::optional<IpAddress> ip = IpAddress::parse(gateway());
    if (!ip) return;
    const Address to{ip->unmapped(), kNatPmpPort};
    // External port 0 with lifetime 0 is the NAT-PMP form of a delete request.
    const Bytes request = natpmp_map_request(entry.protocol, entry.internal_port, 0, 0);
    bool sent = false;
    // No reply is awaited, so the request goes out twice in case one datagram is lost. The send
    // stands left of || so that the second one still happens after the first succeeds.
    for (int i = 0; i < 2; ++i) sent = send_udp_data(s, request, to, SocketFamily::IPv4) >= 0 || sent;
    if (sent) {
        KVEL_INFO(kCat, "NAT-PMP delete request sent (best-effort) for " << map_protocol_name(entry.protocol)
                                                                         << " port " << entry.internal_port);
    }
}

void NatPmpClient::remove_all() {
    const SOCKET s = open_socket();
    if (!is_valid_socket(s)) return;
    // mappings() returns a copy, so registry_mutex_ is not held while sending, and remove() can
    // take it through gateway().
    for (const Mapping& m : mappings()) {
        if (m.mapped) remove(s, m);
    }
    close_socket(s);
}

// Called from map() after the entry is updated, so the callback sees the granted port. It runs on
// the worker thread, where a slow callback delays later renewals. external_ip is empty if no
// address has been learned yet.
void NatPmpClient::publish(const Mapping& entry, bool success, const std::string& error) {
    if (!result_callback_) return;
    PortMapResult result;
    result.backend = kBackendNatPmp;
    result.protocol = entry.protocol;
    result.success = success;
    result.internal_port = entry.internal_port;
    result.external_port = entry.external_port;
    result.external_ip = external_ip();
    result.error = error;
    result_callback_(result);
}

void NatPmpClient::run() {
    KVEL_DEBUG(kCat, "NAT-PMP worker started");
    if (!find_gateway()) {
        KVEL_WARN(kCat, "NAT-PMP disabled: no usable gateway");
        worker_.clear_running();
        return;
    }
    while (!worker_.stop_requested()) {
        const SOCKET s = open_socket();
        if (!is_valid_socket(s)) {
            KVEL_ERROR(kCat, "Failed to create NAT-PMP UDP socket");
            break;
        }
        // Done before mapping so that results published in this pass carry the current external
        // address.
        refresh_external_ip(s);
        map_due_entries(registry_mutex_, registry_, worker_, clock_, kRetryAfterFailureNs,
                        [&](Mapping& entry) { return map(s, entry); });
        close_socket(s);

        const int64_t idle = std::max<int64_t>(int64_t{lease_seconds_ / 2} * kSecondNs, kRetryAfterFailureNs);
        const int64_t wake_at = next_pass_at(registry_mutex_, registry_, clock_, idle);
        worker_.wait_until(clock_, wake_at);
    }
    // Also reached when the socket could not be opened. After a stop request exchange() would give
    // up before sending, which is why deletion sends directly.
    remove_all();
    KVEL_DEBUG(kCat, "NAT-PMP worker stopped");
}

}  // namespace libkvel
