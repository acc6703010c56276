// The node's listening sockets: the port they share, the fallback to the
// next ports when one is taken, and handing them to the first reactor.

#include "libkvel/core/logger.h"
#include "libkvel/crypto/blake2s.h"
#include "libkvel/crypto/secure_memory.h"
#include "libkvel/net/udp_socket.h"
#include "libkvel/node/node.h"
#include "libkvel/udp/udp_multiplexer.h"

#include <cstring>

namespace libkvel {
namespace {

constexpr const char* kCategory = "node";
// Counts the first try too: with a configured port of 9000 the search covers 9000 to 9004.
constexpr int kPortAttempts = 5;
constexpr int32_t kBacklog = 128;
constexpr uint64_t kMiB = 1024 * 1024;
// Mixed into the stateless-reset key so that it is no other use of the
// private key; every process with the same identity must use the same label.
constexpr char kResetKeyLabel[] = "libkvel stateless reset";
// Pins the label's length without its terminating NUL, which is what gets hashed. Changing the
// text changes the reset key derived from the same identity.
static_assert(sizeof kResetKeyLabel - 1 == 23);

SocketFamily family_for(const std::string& bind_address) {
    if (bind_address.empty() || bind_address == "::") return SocketFamily::DualStack;
    if (bind_address.find(':') != std::string::npos) return SocketFamily::IPv6;
    return SocketFamily::IPv4;
}

}  // namespace

// Builds the UDP settings from the config, where zero in a size or timeout means "use the default"
// rather than "none". The result carries a secret reset key, so the caller has to wipe its copy
// after use.
UdpTransportConfig Node::udp_transport_config() const {
    UdpTransportConfig udp;
    udp.max_connections = 8192;
    udp.retry_threshold = 1024;
    udp.receive_window = config_.udp_receive_window != 0 ? config_.udp_receive_window : 16 * kMiB;
    // The transport's own default, sized so that a message at the size limit fits.
    if (config_.udp_receive_budget != 0) udp.receive_budget = config_.udp_receive_budget;
    udp.offload = config_.udp_offload ? 1 : 0;
    udp.idle_timeout_ms = config_.udp_idle_timeout_ms != 0 ? config_.udp_idle_timeout_ms : 45000;
    // The reset key is a hash of the private key followed by the label, so it comes out the same
    // after a restart with the same identity.
    Blake2s hash;
    hash.init();
    hash.update(identity_.key_pair.private_key, sizeof identity_.key_pair.private_key);
    hash.update(reinterpret_cast<const uint8_t*>(kResetKeyLabel), sizeof kResetKeyLabel - 1);
    hash.finish(udp.reset_key.data());
    // The hash state has absorbed the private key, so it must not stay behind on the stack.
    secure_zero(&hash, sizeof hash);
    return udp;
}

// Gives the socket away whatever the result: on false it is already destroyed with the
// multiplexer, so callers must not close it.
bool Node::hand_udp_socket(SOCKET socket, SocketFamily family) {
    Reactor& first = *reactors_.front();
    UdpTransportConfig udp = udp_transport_config();
    // The reactor refuses (destroying the multiplexer and its socket) only
    // while it runs or still holds connections, which a stopped node's
    // reactors never do.
    const bool taken = first.set_udp_mux(
        std::make_unique<UdpMultiplexer>(socket, family, first, *security_, udp, config_.congestion_control));
    // Wipes the local copy of the reset key, on refusal as well as on success.
    secure_zero(udp.reset_key.data(), udp.reset_key.size());
    if (!taken) {
        KVEL_WARN(kCategory, "The first reactor refused the UDP socket; this node runs without UDP");
        return false;
    }
    udp_held_.store(true, std::memory_order_release);
    return true;
}

// Returns false only when listening was requested and could not be set up. A node that only dials
// succeeds even without its UDP socket.
bool Node::open_listeners() {
    const SocketFamily family = family_for(config_.bind_address);
    Reactor& first = *reactors_.front();
    // Done before any early return, so no path leaves the reactor with a listening socket from an
    // earlier call.
    first.set_listen_socket(INVALID_SOCKET);

    if (!config_.enable_listen) {
        if (config_.enable_udp) {
            // A socket to dial from; the node listens on nothing.
            const SOCKET udp = create_udp_socket(0, config_.bind_address, family);
            if (!is_valid_socket(udp)) {
                KVEL_WARN(kCategory, "Could not open a UDP socket; dials will fall back to TCP");
            } else {
                hand_udp_socket(udp, family);
            }
        }
        return true;
    }
    if (!config_.enable_tcp && !config_.enable_udp) {
        KVEL_ERROR(kCategory, "enable_listen is set but neither transport is enabled");
        return false;
    }

    const std::optional<Listeners> opened = listen_on_ports(family);
    if (!opened) return false;
    if (config_.listen_port != 0 && opened->port != config_.listen_port) {
        KVEL_WARN(kCategory, "Configured port " << config_.listen_port << " was unavailable; listening on "
                                                << opened->port << " instead");
    }
    // Publishes the port actually bound, which differs from the configured one after a fallback or
    // when that was 0.
    listen_port_.store(opened->port, std::memory_order_release);
    // Bit 1 stands for TCP and bit 2 for UDP, so both together give 3. UDP is counted only once
    // the reactor has accepted its socket.
    uint8_t bits = 0;
    if (is_valid_socket(opened->tcp)) {
        tcp_listener_ = opened->tcp;
        first.set_listen_socket(opened->tcp);
        bits |= 1;
    }
    if (is_valid_socket(opened->udp) && hand_udp_socket(opened->udp, family)) bits |= 2;
    transports_.store(bits, std::memory_order_release);
    return true;
}

// Tries to open the wanted transports on one shared port number. A port in use moves on to the
// next attempt, while other errors end the search or, with TCP already open, drop UDP. The result
// may therefore hold an invalid UDP socket even though UDP was wanted.
std::optional<Node::Listeners> Node::listen_on_ports(SocketFamily family) {
    const std::string& bind = config_.bind_address;
    const bool want_tcp = config_.enable_tcp;
    const bool want_udp = config_.enable_udp;
    for (int attempt = 1; attempt <= kPortAttempts; ++attempt) {
        const bool may_retry = attempt < kPortAttempts;
        // Computed in 32 bits so that running past the top is seen instead of wrapping: from
        // 65534, the third attempt gives 65536 and stops. Port 0 stays 0 and lets the system
        // choose each time.
        const uint32_t wanted = config_.listen_port == 0 ? 0 : uint32_t{config_.listen_port} + attempt - 1;
        if (wanted > 65535) {
            KVEL_ERROR(kCategory, "No free port found from " << config_.listen_port << " upward for " << bind);
            return std::nullopt;
        }
        Listeners l;
        l.port = static_cast<uint16_t>(wanted);

        // Every other attempt lets UDP pick the port, in case the system's
        // choice for TCP keeps landing on a port whose UDP side is taken.
        const bool udp_first = want_tcp && want_udp && l.port == 0 && attempt % 2 == 0;
        enum class Step { Open, NextPort, Fail };
        // Open means "carry on", not "UDP is open": with TCP already listening, a final UDP
        // failure also returns it and leaves the UDP socket invalid.
        auto open_udp = [&]() -> Step {
            l.udp = create_udp_socket(l.port, bind, family);
            if (is_valid_socket(l.udp)) {
                // The system's choice is read back so that TCP then binds the same number.
                if (l.port == 0) l.port = get_local_port(l.udp);
                return Step::Open;
            }
            // Read before closing anything, since another socket call could overwrite the last
            // error.
            const bool in_use = last_error_is_address_in_use();
            if (is_valid_socket(l.tcp)) {
                if (in_use && may_retry) {
                    // TCP has to give up its port too, as both transports must share one number.
                    close_socket(l.tcp);
                    l.tcp = INVALID_SOCKET;
                    return Step::NextPort;
                }
                KVEL_WARN(kCategory, "UDP port " << l.port << " unavailable; this node runs TCP-only");
                return Step::Open;
            }
            if (in_use && may_retry) {
                KVEL_WARN(kCategory, "UDP port " << l.port << " is unavailable, trying another");
                return Step::NextPort;
            }
            KVEL_ERROR(kCategory, "Failed to listen on UDP " << bind << ":" << l.port);
            return Step::Fail;
        };

        if (udp_first) {
            const Step step = open_udp();
            if (step == Step::Fail) return std::nullopt;
            if (step == Step::NextPort) continue;
        }
        if (want_tcp) {
            // When UDP went first, the port is already the one it obtained, not 0.
            l.tcp = create_tcp_server_socket(l.port, kBacklog, bind, family);
            if (!is_valid_socket(l.tcp)) {
                const bool in_use = last_error_is_address_in_use();
                close_socket(l.udp);
                l.udp = INVALID_SOCKET;
                if (in_use && may_retry) {
                    KVEL_WARN(kCategory, "TCP port " << l.port << " is unavailable, trying another");
                    continue;
                }
                KVEL_ERROR(kCategory, "Failed to listen on " << bind << ":" << l.port);
                return std::nullopt;
            }
            if (l.port == 0) l.port = get_local_port(l.tcp);
        }
        // Skipped when UDP was opened first in this attempt.
        if (want_udp && !is_valid_socket(l.udp)) {
            const Step step = open_udp();
            if (step == Step::Fail) return std::nullopt;
            if (step == Step::NextPort) continue;
        }
        return l;
    }
    // The last attempt cannot ask for another port, so it returns from inside the loop; this only
    // completes the function.
    return std::nullopt;
}

}  // namespace libkvel
