/*
 * Carries each link from its first handshake message to an encrypting session. The provider keeps
 * the node's key pair and a prologue built from the protocol label, and gives both to every
 * handshaker it creates. A handshaker runs each incoming message through one size-checked step,
 * appends any reply to the caller's buffer, and once the transport keys are ready moves them into
 * a session adapter. An initiator must be started before it is fed messages, because its start
 * produces message 0.
 */
#include "libkvel/security/noise_security.h"

#include "libkvel/core/logger.h"
#include "libkvel/security/noise_transport_session.h"

namespace libkvel {

namespace {

constexpr const char* kCategory = "noise";
// Larger messages are refused before the handshake sees them.
constexpr size_t kMaxHandshakeMessage = 65535;

}  // namespace

// One link's Noise handshake; its session (with its copy of the static
// private key) is wiped and freed with it.
class NoiseHandshaker final : public Handshaker {
public:
    NoiseHandshaker(bool initiator, const KeyPair& static_pair, const Bytes& prologue)
        : session_(std::make_unique<NoiseSession>()), initiator_(initiator) {
        session_->start(initiator, &static_pair, prologue.data(), prologue.size());
    }

    bool start(Bytes& out) override {
        // A responder speaks second, so its start leaves out untouched and may be repeated.
        if (!initiator_) return true;
        return step(ByteView(), out);
    }

    HandshakeResult on_message(ByteView message, Bytes& out) override {
        HandshakeResult result;
        if (!step(message, out)) {
            result.status = HandshakeStatus::Failed;
            return result;
        }
        if (session_->transport_ready()) {
            auto session = NoiseSessionAdapter::from_handshake(*session_);
            // Read before the session is moved into the result on the next line.
            result.peer = session->peer_id();
            result.session = std::move(session);
            result.status = HandshakeStatus::Done;
        }
        return result;
    }

private:
    bool step(ByteView message, Bytes& out) {
        if (message.size() > kMaxHandshakeMessage) {
            KVEL_DEBUG(kCategory, "Rejecting oversized handshake message (" << message.size() << " B)");
            return false;
        }
        uint8_t scratch[kMaxHandshakeMessage];
        // Goes in as the capacity of scratch and comes back as the number of bytes to send.
        size_t written = sizeof scratch;
        bool send = false;
        const HandshakeError error =
            session_->handshake_step(message.data(), message.size(), scratch, written, send);
        if (error != HandshakeError::Ok) {
            KVEL_DEBUG(kCategory, "Handshake step failed: " << handshake_error_name(error) << " ("
                                                            << (initiator_ ? "initiator" : "responder") << ")");
            return false;
        }
        if (send) out.insert(out.end(), scratch, scratch + written);
        return true;
    }

    std::unique_ptr<NoiseSession> session_;
    bool initiator_;
};

NoiseSecurity::NoiseSecurity(NodeIdentity&& identity, std::string protocol_label)
    : identity_(identity), prologue_(make_prologue(protocol_label)) {
    // The named parameter is an lvalue, so identity_ was copied from it, not moved; without this
    // wipe the caller would still hold the private key.
    identity.key_pair.wipe();
    if (!identity_.key_pair.present) {
        KVEL_WARN(kCategory, "Node identity has no key pair: every handshake proves a throwaway static key, so "
                             "this node's id changes with every link and on every start");
    }
}

NoiseSecurity::~NoiseSecurity() { identity_.key_pair.wipe(); }

std::unique_ptr<Handshaker> NoiseSecurity::create_handshaker(HandshakeRole role) const {
    // Any role value other than Initiator makes a responder.
    return std::make_unique<NoiseHandshaker>(role == HandshakeRole::Initiator, identity_.key_pair, prologue_);
}

}  // namespace libkvel
