#include "libkvel/security/plaintext_security.h"

#include <algorithm>
#include <cstring>

#include "libkvel/core/logger.h"

namespace libkvel {

PlaintextSecurity::PlaintextSecurity(NodeIdentity&& identity, std::string protocol_label)
    : peer_id_(identity.peer_id), prologue_(make_prologue(protocol_label)) {
    identity.key_pair.wipe();
    KVEL_WARN("noise", "Security is off: links are neither encrypted nor authenticated");
}

std::unique_ptr<Handshaker> PlaintextSecurity::create_handshaker(HandshakeRole role) const {
    return std::make_unique<PlaintextHandshaker>(peer_id_, prologue_, role);
}

PlaintextHandshaker::PlaintextHandshaker(const PeerId& local, const Bytes& prologue, HandshakeRole role)
    : local_(local), prologue_(prologue), initiator_(role == HandshakeRole::Initiator) {}

void PlaintextHandshaker::append_hello(Bytes& out) const {
    out.insert(out.end(), prologue_.begin(), prologue_.end());
    out.insert(out.end(), local_.bytes.begin(), local_.bytes.end());
}

bool PlaintextHandshaker::start(Bytes& out) {
    if (initiator_) append_hello(out);
    return true;
}

HandshakeResult PlaintextHandshaker::on_message(ByteView message, Bytes& out) {
    HandshakeResult result;
    const size_t id_size = local_.bytes.size();
    if (message.size() != prologue_.size() + id_size ||
        !std::equal(prologue_.begin(), prologue_.end(), message.begin())) {
        result.status = HandshakeStatus::Failed;
        return result;
    }
    std::copy(message.end() - static_cast<std::ptrdiff_t>(id_size), message.end(), result.peer.bytes.begin());
    if (!initiator_) append_hello(out);
    result.session = std::make_unique<PlaintextSession>(result.peer);
    result.status = HandshakeStatus::Done;
    return result;
}

void PlaintextSession::header_mask(bool, const uint8_t[16], uint8_t mask[5]) const { std::memset(mask, 0, 5); }

}  // namespace libkvel
