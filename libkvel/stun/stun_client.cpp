#include "libkvel/stun/stun_client.h"

#include "libkvel/core/log_limit.h"
#include "libkvel/core/logger.h"
#include "libkvel/net/address.h"
#include "libkvel/net/socket.h"
#include "libkvel/net/udp_socket.h"
#include "libkvel/net/wake_signal.h"

#include <algorithm>
#include <chrono>

namespace libkvel {

namespace {

constexpr const char* kCat = "stun";
constexpr size_t kLargestDatagram = 1500;
constexpr int64_t kLargestRtoMs = 16000;

StunResult failure(const char* reason) {
    StunResult result;
    result.error = StunError{500, reason};
    return result;
}

enum class Ending { Answered, Unanswered, Woken };

// Sends `request` to `server` until an answer, the limit or the last
// retransmission. The time waited counts in full toward the limit however
// early a datagram ended the wait, so a datagram that is not the answer
// brings the next send forward rather than stretching the exchange.
Ending retransmit(SOCKET s, const Address& server, const StunMessage& request, const StunClientSettings& settings,
                  int64_t limit_ms, const WakeSignal* wake, StunMessage& answer) {
    const Bytes bytes = request.encode();
    const SOCKET wake_handle = wake != nullptr ? wake->handle() : INVALID_SOCKET;
    int64_t elapsed = 0;
    int64_t rto = settings.initial_rto_ms;
    int32_t sends = 0;
    while (elapsed < limit_ms) {
        if (send_udp_data(s, bytes, server, SocketFamily::DualStack) < 0) {
            KVEL_ERROR(kCat, "Failed to send STUN request");
            return Ending::Unanswered;
        }
        KVEL_DEBUG(kCat, "Sent STUN request (attempt " << sends + 1 << ", RTO: " << rto << "ms)");
        const int64_t wait = std::min(limit_ms - elapsed, rto);
        Address sender;
        const Bytes datagram = receive_udp_data(s, kLargestDatagram, sender, static_cast<int32_t>(wait), wake_handle);
        elapsed += wait;
        if (!datagram.empty()) {
            std::optional<StunMessage> message = StunMessage::decode(datagram);
            if (message && sender == server && message->transaction_id == request.transaction_id) {
                answer = std::move(*message);
                return Ending::Answered;
            }
            KVEL_DEBUG(kCat, "Dropped a datagram from " << sender.to_string() << " that answers no request");
        } else if (wake != nullptr && wake->woken()) {
            return Ending::Woken;
        }
        rto = std::min(2 * rto, kLargestRtoMs);
        if (++sends > settings.max_retransmissions) break;
    }
    return Ending::Unanswered;
}

}  // namespace

StunResult result_of_response(const StunMessage& response, int32_t rtt_ms) {
    StunResult result;
    result.rtt_ms = rtt_ms;
    switch (response.message_class()) {
        case StunClass::SuccessResponse: {
            std::optional<MappedAddress> mapped = response.xor_mapped_address();
            if (!mapped) mapped = response.mapped_address();
            if (!mapped) {
                result.error = StunError{500, "No mapped address in response"};
                return result;
            }
            result.success = true;
            result.mapped = std::move(mapped);
            KVEL_INFO(kCat, "STUN binding success: " << result.mapped->to_string() << " (RTT: " << rtt_ms << "ms)");
            return result;
        }
        case StunClass::ErrorResponse:
            result.error = response.error_code();
            if (result.error) {
                KVEL_WARN_LIMITED(kCat, "STUN error response: " << result.error->code);
            } else {
                KVEL_WARN_LIMITED(kCat, "STUN error response: (no error code)");
            }
            return result;
        case StunClass::Request:
        case StunClass::Indication:
            break;
    }
    return result;
}

StunResult StunClient::binding_request(const std::string& host, uint16_t port, int32_t limit_ms,
                                       const WakeSignal* wake) const {
    KVEL_INFO(kCat, "Sending STUN binding request to " << host << ":" << port);
    const SOCKET s = create_udp_socket(0, "", SocketFamily::DualStack);
    if (!is_valid_socket(s)) {
        KVEL_ERROR(kCat, "Failed to create UDP socket");
        return failure("Failed to create socket");
    }
    const int64_t limit = limit_ms == 0 ? settings_.timeout_ms : limit_ms;
    const StunMessage request = make_binding_request(new_transaction_id(), settings_.software);

    // Resolved once, so that every retransmission goes to the one address an
    // answer is accepted from; senders arrive with IPv4-mapped forms folded,
    // and so does this.
    sockaddr_storage resolved;
    socklen_t resolved_length = 0;
    const bool have_server = resolve_to_sockaddr(host, port, SocketFamily::DualStack, resolved, resolved_length);
    const Address server = address_from_sockaddr(reinterpret_cast<const sockaddr*>(&resolved));

    const auto start = std::chrono::steady_clock::now();
    StunMessage answer;
    Ending ending = Ending::Unanswered;
    if (have_server) {
        ending = retransmit(s, server, request, settings_, limit, wake, answer);
    } else {
        KVEL_ERROR(kCat, "Failed to send STUN request");
    }
    const auto rtt = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    close_socket(s);

    StunResult result;
    switch (ending) {
        case Ending::Answered:
            return result_of_response(answer, static_cast<int32_t>(rtt.count()));
        case Ending::Woken:
            KVEL_DEBUG(kCat, "STUN binding request to " << host << ":" << port << " cancelled");
            result = failure("Request cancelled");
            break;
        case Ending::Unanswered:
            KVEL_WARN(kCat, "STUN binding request timed out");
            result = failure("Request timed out");
            break;
    }
    result.rtt_ms = static_cast<int32_t>(rtt.count());
    return result;
}

}  // namespace libkvel
