#include "libkvel/security/noise_handshake.h"

#include <cstring>

#include "libkvel/core/log_limit.h"
#include "libkvel/core/logger.h"
#include "libkvel/crypto/aead.h"
#include "libkvel/core/byte_order.h"
#include "libkvel/crypto/hkdf.h"
#include "libkvel/crypto/random.h"
#include "libkvel/crypto/secure_memory.h"
#include "libkvel/crypto/sha256.h"
#include "libkvel/crypto/x25519.h"

namespace libkvel {

namespace {

// What a peer's bytes make fail is logged at DEBUG where it is found, and
// once per step at WARN under a rate limit: peers choose how often it happens.
// ERROR stays for the caller's own mistakes.
constexpr const char* kCategory = "noise";
// A step reads at most this much payload; ours are always empty.
constexpr size_t kStepPayloadCapacity = 256;

// The most a log line shows of a key: the first 4 bytes of a public key.
struct KeyPrefix {
    const uint8_t* key;
};

std::ostream& operator<<(std::ostream& out, KeyPrefix prefix) {
    static constexpr char kDigits[] = "0123456789abcdef";
    char text[9];
    for (size_t i = 0; i < 4; ++i) {
        text[2 * i] = kDigits[prefix.key[i] >> 4];
        text[2 * i + 1] = kDigits[prefix.key[i] & 0x0f];
    }
    text[8] = '\0';
    return out << text;
}

void clamp(uint8_t key[32]) {
    key[0] &= 0xf8;
    key[31] &= 0x3f;
    key[31] |= 0x40;
}

void fill_key_pair(KeyPair& pair) {
    random_bytes(pair.private_key, sizeof pair.private_key);
    clamp(pair.private_key);
    x25519(pair.public_key, pair.private_key, kX25519BasePoint);
    pair.present = true;
}

// Token bytes of each message: e; e + sealed s; sealed s.
constexpr size_t kTokenBytes[3] = {32, 32 + 32 + kNoiseTagSize, 32 + kNoiseTagSize};

}  // namespace

void make_noise_nonce(uint64_t counter, uint8_t nonce[12]) {
    std::memset(nonce, 0, 4);
    byte_order::store64_le(nonce + 4, counter);
}

const char* handshake_error_name(HandshakeError error) {
    switch (error) {
        case HandshakeError::Ok: return "ok";
        case HandshakeError::InvalidState: return "invalid-state";
        case HandshakeError::DecryptFailed: return "decrypt-failed";
        case HandshakeError::MessageTooLarge: return "message-too-large";
        case HandshakeError::HandshakeNotComplete: return "handshake-not-complete";
        case HandshakeError::HandshakeAlreadyComplete: return "handshake-already-complete";
        case HandshakeError::InvalidKey: return "invalid-key";
        case HandshakeError::InternalError: return "internal-error";
    }
    return "unknown";
}

// ---- KeyPair

void KeyPair::generate(KeyPair& pair) {
    fill_key_pair(pair);
    KVEL_DEBUG(kCategory, "Generated static keypair (pub: " << KeyPrefix{pair.public_key} << "...)");
}

void KeyPair::derive_public(const uint8_t private_key[32], uint8_t public_key[32]) {
    uint8_t copy[32];
    std::memcpy(copy, private_key, sizeof copy);
    clamp(copy);
    x25519(public_key, copy, kX25519BasePoint);
    secure_zero(copy, sizeof copy);
    KVEL_DEBUG(kCategory, "Derived public key from private key (pub: " << KeyPrefix{public_key} << "...)");
}

void KeyPair::wipe() {
    secure_zero(private_key, sizeof private_key);
    secure_zero(public_key, sizeof public_key);
    secure_zero(&present, sizeof present);
}

// ---- CipherState

void CipherState::initialize_key(const uint8_t key[32]) {
    std::memcpy(key_, key, sizeof key_);
    nonce_ = 0;
    has_key_ = true;
    KVEL_DEBUG(kCategory, "CipherState key initialized, nonce reset to 0");
}

size_t CipherState::encrypt_with_ad(const uint8_t* ad, size_t ad_length, const uint8_t* plaintext,
                                    size_t length, uint8_t* out) {
    if (!has_key_) {
        if (length != 0 && out != plaintext) std::memmove(out, plaintext, length);
        KVEL_DEBUG(kCategory, "Encrypt passthrough (no key): " << length << " bytes");
        return length;
    }
    uint8_t nonce[12];
    make_noise_nonce(nonce_, nonce);
    const size_t written = aead_seal(key_, nonce, ad, ad_length, plaintext, length, out);
    ++nonce_;
    KVEL_DEBUG(kCategory, "Encrypted " << length << " bytes -> " << written << " bytes (nonce: " << nonce_ << ")");
    return written;
}

int64_t CipherState::decrypt_with_ad(const uint8_t* ad, size_t ad_length, const uint8_t* ciphertext,
                                     size_t length, uint8_t* out) {
    if (!has_key_) {
        if (length != 0 && out != ciphertext) std::memmove(out, ciphertext, length);
        KVEL_DEBUG(kCategory, "Decrypt passthrough (no key): " << length << " bytes");
        return static_cast<int64_t>(length);
    }
    if (length < kNoiseTagSize) {
        KVEL_DEBUG(kCategory, "Ciphertext too small: " << length << " bytes (min: " << kNoiseTagSize << ")");
        return -1;
    }
    uint8_t nonce[12];
    make_noise_nonce(nonce_, nonce);
    const int64_t opened = aead_open(key_, nonce, ad, ad_length, ciphertext, length, out);
    if (opened < 0) {
        KVEL_DEBUG(kCategory, "Decryption failed for " << length << " bytes - authentication failed");
        return -1;
    }
    ++nonce_;
    KVEL_DEBUG(kCategory, "Decrypted " << length << " bytes -> " << opened << " bytes (nonce: " << nonce_ << ")");
    return opened;
}

void CipherState::wipe() {
    secure_zero(key_, sizeof key_);
    secure_zero(&nonce_, sizeof nonce_);
    secure_zero(&has_key_, sizeof has_key_);
}

// ---- SymmetricState

void SymmetricState::initialize(const char* protocol_name) {
    const size_t length = std::strlen(protocol_name);
    if (length > sizeof h_) {
        sha256(h_, reinterpret_cast<const uint8_t*>(protocol_name), length);
    } else {
        std::memset(h_, 0, sizeof h_);
        std::memcpy(h_, protocol_name, length);
    }
    std::memcpy(ck_, h_, sizeof ck_);
    cipher_.wipe();
    KVEL_DEBUG(kCategory, "SymmetricState initialized with protocol: " << protocol_name);
}

void SymmetricState::MixHash(const uint8_t* data, size_t length) {
    Sha256 context;
    context.init();
    context.update(h_, sizeof h_);
    if (length != 0) context.update(data, length);  // an absent prologue comes as a null pointer
    context.finish(h_);
    KVEL_DEBUG(kCategory, "MixHash: mixed " << length << " bytes into handshake hash");
}

void SymmetricState::MixKey(const uint8_t* input_key_material, size_t length) {
    uint8_t temp[32];
    noise_hkdf(ck_, input_key_material, length, ck_, temp);
    cipher_.initialize_key(temp);
    secure_zero(temp, sizeof temp);
    KVEL_DEBUG(kCategory, "MixKey: derived new chaining key and cipher key from " << length << " bytes");
}

size_t SymmetricState::encrypt_and_hash(const uint8_t* plaintext, size_t length, uint8_t* out) {
    const size_t written = cipher_.encrypt_with_ad(h_, sizeof h_, plaintext, length, out);
    MixHash(out, written);
    return written;
}

int64_t SymmetricState::decrypt_and_hash(const uint8_t* ciphertext, size_t length, uint8_t* out,
                                         size_t capacity) {
    size_t plaintext_size = length;
    if (cipher_.has_key()) plaintext_size = length < kNoiseTagSize ? 0 : length - kNoiseTagSize;
    if (plaintext_size > capacity) {
        KVEL_DEBUG(kCategory, "decrypt_and_hash: plaintext " << plaintext_size << " exceeds output buffer capacity "
                                                             << capacity);
        return -1;
    }
    // The opening authenticates against the hash from before this ciphertext.
    uint8_t saved_h[32];
    std::memcpy(saved_h, h_, sizeof saved_h);
    MixHash(ciphertext, length);
    const int64_t result = cipher_.decrypt_with_ad(saved_h, sizeof saved_h, ciphertext, length, out);
    secure_zero(saved_h, sizeof saved_h);
    return result;
}

void SymmetricState::split(CipherState& first, CipherState& second) {
    uint8_t k1[32];
    uint8_t k2[32];
    noise_hkdf(ck_, nullptr, 0, k1, k2);
    first.initialize_key(k1);
    second.initialize_key(k2);
    secure_zero(k1, sizeof k1);
    secure_zero(k2, sizeof k2);
    KVEL_DEBUG(kCategory, "SymmetricState split into two transport CipherStates");
}

void SymmetricState::wipe() {
    secure_zero(ck_, sizeof ck_);
    secure_zero(h_, sizeof h_);
    cipher_.wipe();
}

// ---- HandshakeState

HandshakeError HandshakeState::initialize(bool initiator, const KeyPair* static_pair, const uint8_t* prologue,
                                          size_t prologue_length) {
    initiator_ = initiator;
    message_index_ = 0;
    complete_ = false;
    KVEL_DEBUG(kCategory, "HandshakeState initializing as " << role_word());
    symmetric_.initialize(kNoiseProtocolName);
    symmetric_.MixHash(prologue, prologue == nullptr ? 0 : prologue_length);
    KVEL_DEBUG(kCategory, "Mixed prologue into handshake hash: " << (prologue == nullptr ? 0 : prologue_length)
                                                                 << " bytes");
    if (static_pair != nullptr && static_pair->present) {
        s_ = *static_pair;
        KVEL_DEBUG(kCategory, "Using provided static keypair (pub: " << KeyPrefix{s_.public_key} << "...)");
    } else {
        KeyPair::generate(s_);
        KVEL_DEBUG(kCategory, "Generated new static keypair (pub: " << KeyPrefix{s_.public_key} << "...)");
    }
    initialized_ = true;
    KVEL_DEBUG(kCategory, "HandshakeState initialized successfully");
    return HandshakeError::Ok;
}

void HandshakeState::generate_ephemeral() {
    fill_key_pair(e_);
    KVEL_DEBUG(kCategory, "Generated ephemeral keypair (pub: " << KeyPrefix{e_.public_key} << "...)");
}

void HandshakeState::write_ephemeral(uint8_t* out) {
    if (!e_.present) generate_ephemeral();
    std::memcpy(out, e_.public_key, 32);
    symmetric_.MixHash(e_.public_key, 32);
    KVEL_DEBUG(kCategory, "Wrote ephemeral public key: " << KeyPrefix{e_.public_key} << "...");
}

size_t HandshakeState::write_static(uint8_t* out) {
    const size_t written = symmetric_.encrypt_and_hash(s_.public_key, 32, out);
    KVEL_DEBUG(kCategory, "Wrote encrypted static public key: " << KeyPrefix{s_.public_key} << "... (" << written
                                                                  << " bytes)");
    return written;
}

bool HandshakeState::read_ephemeral(const uint8_t* in, size_t length) {
    if (length < 32) {
        KVEL_DEBUG(kCategory, "Read ephemeral failed: input too short (" << length << " < " << 32 << ")");
        return false;
    }
    std::memcpy(re_, in, 32);
    has_re_ = true;
    symmetric_.MixHash(re_, 32);
    KVEL_DEBUG(kCategory, "Read remote ephemeral public key: " << KeyPrefix{re_} << "...");
    return true;
}

bool HandshakeState::read_static(const uint8_t* in, size_t length, size_t& consumed) {
    const size_t need = symmetric_.has_key() ? 32 + kNoiseTagSize : 32;
    if (length < need) {
        KVEL_DEBUG(kCategory, "Read static failed: input too short (" << length << " < " << need << ")");
        return false;
    }
    uint8_t key[32];
    const int64_t opened = symmetric_.decrypt_and_hash(in, need, key, sizeof key);
    if (opened != 32) {
        secure_zero(key, sizeof key);
        KVEL_DEBUG(kCategory, "Read static failed: decryption returned " << opened << " bytes (expected " << 32
                                                                           << ")");
        return false;
    }
    std::memcpy(rs_, key, sizeof rs_);
    has_rs_ = true;
    consumed = need;
    KVEL_DEBUG(kCategory, "Read remote static public key: " << KeyPrefix{rs_} << "...");
    return true;
}

bool HandshakeState::mix_dh(const uint8_t private_key[32], const uint8_t public_key[32]) {
    uint8_t shared[32];
    x25519(shared, private_key, public_key);
    // A remote key of small order gives zeros whatever our private key is:
    // the DH then adds nothing secret, and the link's keys would follow from
    // the messages alone. Whether it is zero depends on the public key only.
    static constexpr uint8_t kZeros[32] = {};
    if (constant_time_equal(shared, kZeros, sizeof shared)) {
        KVEL_DEBUG(kCategory, "DH result is all zero: refused small-order remote key: " << KeyPrefix{public_key}
                                                                                        << "...");
        return false;
    }
    symmetric_.MixKey(shared, sizeof shared);
    secure_zero(shared, sizeof shared);
    KVEL_DEBUG(kCategory, "DH exchange performed with remote key: " << KeyPrefix{public_key} << "...");
    return true;
}

HandshakeError HandshakeState::write_message(const uint8_t* payload, size_t payload_length, uint8_t* out,
                                             size_t& capacity) {
    const size_t available = capacity;
    capacity = 0;
    if (!initialized_) {
        KVEL_ERROR(kCategory, "write_message called on uninitialized handshake state");
        return HandshakeError::InvalidState;
    }
    if (complete_) {
        KVEL_ERROR(kCategory, "write_message called but handshake already complete");
        return HandshakeError::HandshakeAlreadyComplete;
    }
    const bool my_turn = initiator_ ? (message_index_ == 0 || message_index_ == 2) : message_index_ == 1;
    if (!my_turn) return HandshakeError::InvalidState;
    if (payload == nullptr) payload_length = 0;

    const uint32_t index = message_index_;
    const size_t tokens = kTokenBytes[index];
    if (available < tokens) {
        KVEL_ERROR(kCategory, "Buffer too small for message " << index);
        return HandshakeError::MessageTooLarge;
    }
    // Every message after the first is sealed; checked before any token is
    // written so that a refused write leaves the handshake where it was.
    const size_t tag = index == 0 ? 0 : kNoiseTagSize;
    if (payload_length > available - tokens || tag > available - tokens - payload_length) {
        KVEL_ERROR(kCategory, "Buffer too small for payload");
        return HandshakeError::MessageTooLarge;
    }

    KVEL_DEBUG(kCategory, "Writing handshake message " << index << " (" << role_word() << ")");
    size_t offset = 0;
    switch (index) {
        case 0:
            KVEL_DEBUG(kCategory, "Message 0: -> e");
            write_ephemeral(out);
            offset = 32;
            break;
        case 1:
            KVEL_DEBUG(kCategory, "Message 1: <- e, ee, s, es");
            write_ephemeral(out);
            offset = 32;
            // ee is the first DH with message 0's e: a small-order one is
            // refused here, in the step that received it.
            if (!mix_dh(e_.private_key, re_)) return HandshakeError::DecryptFailed;
            offset += write_static(out + offset);
            if (!mix_dh(s_.private_key, re_)) return HandshakeError::DecryptFailed;
            break;
        default:
            KVEL_DEBUG(kCategory, "Message 2: -> s, se");
            offset = write_static(out);
            if (!mix_dh(s_.private_key, re_)) return HandshakeError::DecryptFailed;
            complete_ = true;
            break;
    }
    const size_t sealed = symmetric_.encrypt_and_hash(payload, payload_length, out + offset);
    KVEL_DEBUG(kCategory, "Encrypted payload: " << payload_length << " bytes");
    capacity = offset + sealed;
    ++message_index_;
    KVEL_DEBUG(kCategory, "Handshake message written: " << capacity << " bytes");
    if (complete_) KVEL_DEBUG(kCategory, "Handshake complete (" << role_word() << ")");
    return HandshakeError::Ok;
}

bool HandshakeState::read_tokens(const uint8_t* message, size_t length, size_t& offset) {
    const uint32_t index = message_index_;
    size_t consumed = 0;
    switch (index) {
        case 0:
            KVEL_DEBUG(kCategory, "Message 0: -> e");
            if (!read_ephemeral(message, length)) {
                KVEL_DEBUG(kCategory, "Failed to read remote ephemeral in message 0");
                return false;
            }
            offset = 32;
            return true;
        case 1:
            KVEL_DEBUG(kCategory, "Message 1: <- e, ee, s, es");
            if (!read_ephemeral(message, length)) {
                KVEL_DEBUG(kCategory, "Failed to read remote ephemeral in message 1");
                return false;
            }
            offset = 32;
            if (!mix_dh(e_.private_key, re_)) {
                KVEL_DEBUG(kCategory, "Failed to read remote ephemeral in message 1");
                return false;
            }
            if (!read_static(message + offset, length - offset, consumed)) {
                KVEL_DEBUG(kCategory, "Failed to read remote static in message 1");
                return false;
            }
            offset += consumed;
            if (!mix_dh(e_.private_key, rs_)) {
                KVEL_DEBUG(kCategory, "Failed to read remote static in message 1");
                return false;
            }
            return true;
        default:
            KVEL_DEBUG(kCategory, "Message 2: -> s, se");
            if (!read_static(message, length, consumed)) {
                KVEL_DEBUG(kCategory, "Failed to read remote static in message 2");
                return false;
            }
            offset = consumed;
            if (!mix_dh(e_.private_key, rs_)) {
                KVEL_DEBUG(kCategory, "Failed to read remote static in message 2");
                return false;
            }
            complete_ = true;
            return true;
    }
}

HandshakeError HandshakeState::read_message(const uint8_t* message, size_t length, uint8_t* payload_out,
                                            size_t* payload_capacity) {
    const size_t capacity = payload_capacity == nullptr || payload_out == nullptr ? 0 : *payload_capacity;
    if (payload_capacity != nullptr) *payload_capacity = 0;
    if (!initialized_) {
        KVEL_ERROR(kCategory, "read_message called on uninitialized handshake state");
        return HandshakeError::InvalidState;
    }
    if (complete_) {
        KVEL_ERROR(kCategory, "read_message called but handshake already complete");
        return HandshakeError::HandshakeAlreadyComplete;
    }
    const bool my_turn = initiator_ ? message_index_ == 1 : (message_index_ == 0 || message_index_ == 2);
    if (!my_turn) return HandshakeError::InvalidState;
    if (message == nullptr) length = 0;

    KVEL_DEBUG(kCategory, "Reading handshake message " << message_index_ << " (" << role_word() << "): " << length
                                                       << " bytes");
    size_t offset = 0;
    if (!read_tokens(message, length, offset)) return HandshakeError::DecryptFailed;
    const int64_t payload =
        symmetric_.decrypt_and_hash(message + offset, length - offset, payload_out, capacity);
    if (payload < 0) {
        KVEL_DEBUG(kCategory, "Failed to decrypt payload in handshake message");
        return HandshakeError::DecryptFailed;
    }
    KVEL_DEBUG(kCategory, "Decrypted payload: " << payload << " bytes");
    if (payload_capacity != nullptr) *payload_capacity = static_cast<size_t>(payload);
    ++message_index_;
    KVEL_DEBUG(kCategory, "Handshake message processed successfully");
    if (complete_) KVEL_DEBUG(kCategory, "Handshake complete (" << role_word() << ")");
    return HandshakeError::Ok;
}

HandshakeError HandshakeState::split(CipherState& send, CipherState& receive) {
    if (!complete_) {
        KVEL_ERROR(kCategory, "split() called but handshake not complete");
        return HandshakeError::HandshakeNotComplete;
    }
    CipherState c1;
    CipherState c2;
    symmetric_.split(c1, c2);
    if (initiator_) {
        send = c1;
        receive = c2;
        KVEL_DEBUG(kCategory, "HandshakeState split: initiator (c1=send, c2=recv)");
    } else {
        send = c2;
        receive = c1;
        KVEL_DEBUG(kCategory, "HandshakeState split: responder (c2=send, c1=recv)");
    }
    return HandshakeError::Ok;  // c1 and c2 wipe themselves on the way out
}

void HandshakeState::reset() {
    symmetric_.wipe();
    s_.wipe();
    e_.wipe();
    secure_zero(rs_, sizeof rs_);
    secure_zero(&has_rs_, sizeof has_rs_);
    secure_zero(re_, sizeof re_);
    secure_zero(&has_re_, sizeof has_re_);
    secure_zero(&initiator_, sizeof initiator_);
    secure_zero(&message_index_, sizeof message_index_);
    secure_zero(&complete_, sizeof complete_);
    secure_zero(&initialized_, sizeof initialized_);
}

// ---- NoiseSession

HandshakeError NoiseSession::start(bool initiator, const KeyPair* static_pair, const uint8_t* prologue,
                                   size_t prologue_length) {
    transport_ready_ = false;
    KVEL_DEBUG(kCategory, "Session starting as " << (initiator ? "initiator" : "responder"));
    return handshake_.initialize(initiator, static_pair, prologue, prologue_length);
}

HandshakeError NoiseSession::handshake_step(const uint8_t* received, size_t length, uint8_t* out,
                                            size_t& capacity, bool& send) {
    const size_t available = capacity;
    capacity = 0;
    send = false;
    if (split_done_) {
        KVEL_WARN(kCategory, "handshake_step called but transport already ready");
        return HandshakeError::HandshakeAlreadyComplete;
    }
    if (received == nullptr) length = 0;
    KVEL_DEBUG(kCategory, "Session handshake step (received: " << length << " bytes)");
    if (length != 0) {
        uint8_t payload[kStepPayloadCapacity];
        size_t payload_length = sizeof payload;
        const HandshakeError read = handshake_.read_message(received, length, payload, &payload_length);
        secure_zero(payload, sizeof payload);
        if (read != HandshakeError::Ok) {
            KVEL_WARN_LIMITED(kCategory, "Session handshake step: read_message failed with error "
                                             << static_cast<int32_t>(read));
            return read;
        }
    }
    if (!handshake_.complete()) {
        size_t written = available;
        const HandshakeError write = handshake_.write_message(nullptr, 0, out, written);
        if (write == HandshakeError::Ok) {
            send = true;
            capacity = written;
            KVEL_DEBUG(kCategory, "Session handshake step: message to send (" << written << " bytes)");
        } else if (write == HandshakeError::DecryptFailed) {
            // A remote key refused on the way: no message will ever come out
            // of this state, so the handshake ends here rather than waiting.
            KVEL_WARN_LIMITED(kCategory, "Session handshake step: write_message failed with error "
                                             << static_cast<int32_t>(write));
            return write;
        }
        if (!handshake_.complete()) return HandshakeError::Ok;
    }
    const HandshakeError split = handshake_.split(send_, receive_);
    if (split != HandshakeError::Ok) {
        KVEL_ERROR(kCategory, "Session handshake step: split failed with error " << static_cast<int32_t>(split));
        return split;
    }
    split_done_ = true;
    transport_ready_ = true;
    KVEL_DEBUG(kCategory, "Session transport ready - handshake complete");
    return HandshakeError::Ok;
}

HandshakeError NoiseSession::take_cipher_states(CipherState& send, CipherState& receive) {
    if (!transport_ready_) return HandshakeError::HandshakeNotComplete;
    send = send_;
    receive = receive_;
    send_.wipe();
    receive_.wipe();
    transport_ready_ = false;
    return HandshakeError::Ok;
}

}  // namespace libkvel
