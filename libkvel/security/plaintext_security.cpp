#include "libkvel/security/plaintext_security.h"

#include <algorithm>
#include <cstring>

#include "libkvel/core/logger.h"

namespace libkvel {

PlaintextSecurity::PlaintextSecurity(NodeIdentity&& identity, std::string protocol_label)
    : identity_(identity), label_(make_prologue(protocol_label)) {
    identity.key_pair.wipe();
    KVEL_WARN("noise", "Security is off: links are neither encrypted nor authenticated");
}

PlaintextSecurity::~PlaintextSecurity() { identity_.key_pair.wipe(); }

std::unique_ptr<Handshaker> PlaintextSecurity::create_handshaker(HandshakeRole role) const {
    return std::make_unique<PlaintextHandshaker>(identity_.peer_id, label_, role);
}

PlaintextHandshaker::PlaintextHandshaker(const PeerId& local, const Bytes& label, HandshakeRole role)
    : local_(local), label_(label), initiator_(role == HandshakeRole::Initiator) {}

void PlaintextHandshaker::append_hello(Bytes& out) const {
    out.push_back(static_cast<uint8_t>(label_.size() >> 8));
    out.push_back(static_cast<uint8_t>(label_.size()));
    out.insert(out.end(), label_.begin(), label_.end());
    out.insert(out.end(), local_.bytes.begin(), local_.bytes.end());
}

bool PlaintextHandshaker::start(Bytes& out) {
    if (initiator_) append_hello(out);
    return true;
}

HandshakeResult PlaintextHandshaker::on_message(ByteView message, Bytes& out) {
    HandshakeResult result;
    result.status = HandshakeStatus::Failed;
    const size_t id_size = local_.bytes.size();
    if (message.size() < 2) return result;
    const size_t length = static_cast<size_t>(message[0]) << 8 | message[1];
    if (length != label_.size() || message.size() < 2 + length + id_size ||
        !std::equal(label_.begin(), label_.end(), message.begin() + 2)) {
        return result;
    }
    const auto id = message.subspan(2 + length, id_size);
    std::copy(id.begin(), id.end(), result.peer.bytes.begin());
    if (!initiator_) append_hello(out);
    result.session = std::make_unique<PlaintextSession>(result.peer);
    result.status = HandshakeStatus::Done;
    return result;
}

void PlaintextSession::header_mask(bool, const uint8_t[16], uint8_t mask[5]) const { std::memset(mask, 0, 5); }

}  // namespace libkvel
