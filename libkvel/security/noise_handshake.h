#pragma once

#include <cstddef>
#include <cstdint>

// The Noise_XX_25519_ChaChaPoly_SHA256 handshake that authenticates and keys
// every link. Everything here is a fixed-size value with no heap storage; each
// holder of key material wipes it when destroyed or reset. One thread at a time
// uses a state object; nothing is shared. Log lines go to category "noise" and
// never show more of a key than the first 4 bytes of a public key.
namespace libkvel {

struct NoiseTestSeam;  // defined only by the tests that replay fixed ephemeral keys

inline constexpr char kNoiseProtocolName[] = "Noise_XX_25519_ChaChaPoly_SHA256";
inline constexpr size_t kNoiseKeySize = 32;
inline constexpr size_t kNoiseTagSize = 16;

// The ChaCha20-Poly1305 nonce of a Noise counter (or of a transport packet
// number): four zero bytes, then the counter little-endian.
void make_noise_nonce(uint64_t counter, uint8_t nonce[12]);

enum class HandshakeError : int32_t {
    Ok = 0,
    InvalidState = 1,
    DecryptFailed = 2,
    MessageTooLarge = 3,
    HandshakeNotComplete = 4,
    HandshakeAlreadyComplete = 5,
    InvalidKey = 6,
    InternalError = 7,
};

// "invalid-state", "decrypt-failed", ...; "unknown" above 7. Ok has no text of
// its own and prints as "ok".
const char* handshake_error_name(HandshakeError error);

struct KeyPair {
    uint8_t private_key[32] = {};
    uint8_t public_key[32] = {};
    bool present = false;

    // Fresh pair from the kernel's random generator; the private key is stored
    // clamped. Any thread may call it.
    static void generate(KeyPair& pair);
    // Public key of a stored private key, which is left as stored (the clamp is
    // applied to a wiped copy).
    static void derive_public(const uint8_t private_key[32], uint8_t public_key[32]);

    void wipe();
};

class CipherState {
public:
    CipherState() = default;
    CipherState(const CipherState&) = default;
    CipherState& operator=(const CipherState&) = default;
    ~CipherState() { wipe(); }

    void initialize_key(const uint8_t key[32]);
    // Returns the bytes written: length + 16 with a key, length without one.
    // Out may be the plaintext's buffer.
    size_t encrypt_with_ad(const uint8_t* ad, size_t ad_length, const uint8_t* plaintext, size_t length,
                           uint8_t* out);
    // Plaintext length, or -1 (too short or a tag that does not verify; out and
    // the counter are then untouched).
    int64_t decrypt_with_ad(const uint8_t* ad, size_t ad_length, const uint8_t* ciphertext, size_t length,
                            uint8_t* out);
    void wipe();

    const uint8_t* key() const { return key_; }
    uint64_t nonce() const { return nonce_; }
    bool has_key() const { return has_key_; }

private:
    uint8_t key_[32] = {};
    uint64_t nonce_ = 0;
    bool has_key_ = false;
};

class SymmetricState {
public:
    SymmetricState() = default;
    ~SymmetricState() { wipe(); }
    SymmetricState(const SymmetricState&) = delete;
    SymmetricState& operator=(const SymmetricState&) = delete;

    // Zero-terminated name: up to 32 bytes zero-padded, longer ones hashed.
    void initialize(const char* protocol_name);
    void MixHash(const uint8_t* data, size_t length);
    void MixKey(const uint8_t* input_key_material, size_t length);
    size_t encrypt_and_hash(const uint8_t* plaintext, size_t length, uint8_t* out);
    // -1 when the plaintext would not fit the capacity (nothing changed then),
    // or when the opening fails (h has advanced then).
    int64_t decrypt_and_hash(const uint8_t* ciphertext, size_t length, uint8_t* out, size_t capacity);
    void split(CipherState& first, CipherState& second);
    void wipe();

    const uint8_t* handshake_hash() const { return h_; }
    const uint8_t* chaining_key() const { return ck_; }
    bool has_key() const { return cipher_.has_key(); }

private:
    uint8_t ck_[32] = {};
    uint8_t h_[32] = {};
    CipherState cipher_;
};

class HandshakeState {
public:
    HandshakeState() = default;
    ~HandshakeState() { reset(); }
    HandshakeState(const HandshakeState&) = delete;
    HandshakeState& operator=(const HandshakeState&) = delete;

    // A null static pair, or one whose present flag is clear, makes a pair for
    // this handshake alone. A null prologue is hashed as zero bytes. Always Ok.
    HandshakeError initialize(bool initiator, const KeyPair* static_pair, const uint8_t* prologue,
                              size_t prologue_length);
    // capacity: in, the size of out; out, the bytes written (0 on failure).
    // DecryptFailed when a DH meets a remote key of small order: message 1's
    // first DH is the one with message 0's e. The state is then unusable, as
    // after a failed read.
    HandshakeError write_message(const uint8_t* payload, size_t payload_length, uint8_t* out, size_t& capacity);
    // payload_capacity: in, the size of payload_out; out, the payload length.
    // A null payload_capacity stands for a capacity of 0. A failed read leaves
    // the state unusable. A remote e or s of small order (one whose X25519
    // result is all zero) fails the message that carries it with DecryptFailed,
    // except message 0's e, which has no DH until the reply is written.
    HandshakeError read_message(const uint8_t* message, size_t length, uint8_t* payload_out,
                                size_t* payload_capacity);
    // The initiator sends with the first key and the responder with the second.
    HandshakeError split(CipherState& send, CipherState& receive);
    const uint8_t* remote_static() const { return rs_; }
    void reset();

    bool initiator() const { return initiator_; }
    uint32_t message_index() const { return message_index_; }
    bool complete() const { return complete_; }
    bool initialized() const { return initialized_; }
    const SymmetricState& symmetric() const { return symmetric_; }
    const KeyPair& local_static() const { return s_; }

private:
    friend struct NoiseTestSeam;

    const char* role_word() const { return initiator_ ? "initiator" : "responder"; }
    void generate_ephemeral();
    void write_ephemeral(uint8_t* out);
    size_t write_static(uint8_t* out);
    bool read_ephemeral(const uint8_t* in, size_t length);
    bool read_static(const uint8_t* in, size_t length, size_t& consumed);
    // False, with nothing mixed, when the result is all zero.
    bool mix_dh(const uint8_t private_key[32], const uint8_t public_key[32]);
    bool read_tokens(const uint8_t* message, size_t length, size_t& offset);

    SymmetricState symmetric_;
    KeyPair s_;
    KeyPair e_;
    uint8_t rs_[32] = {};
    bool has_rs_ = false;
    uint8_t re_[32] = {};
    bool has_re_ = false;
    bool initiator_ = false;
    uint32_t message_index_ = 0;
    bool complete_ = false;
    bool initialized_ = false;
};

// One handshake driven a step at a time, and its transport keys. Owned by one
// handshaker, used by one thread, never reused for a second handshake.
class NoiseSession {
public:
    NoiseSession() = default;
    ~NoiseSession() = default;  // the handshake state and both cipher states wipe themselves
    NoiseSession(const NoiseSession&) = delete;
    NoiseSession& operator=(const NoiseSession&) = delete;

    HandshakeError start(bool initiator, const KeyPair* static_pair, const uint8_t* prologue,
                         size_t prologue_length);
    // Reads the received message, if any (null or empty: none), then writes the
    // next message into out when it is this side's turn. capacity: in, the
    // size of out; out, the bytes written. send tells whether out holds a
    // message. A write out of turn is not an error: the step has nothing to
    // send. A write refused for a remote key of small order fails the step.
    HandshakeError handshake_step(const uint8_t* received, size_t length, uint8_t* out, size_t& capacity,
                                  bool& send);
    bool transport_ready() const { return transport_ready_; }
    // Moves the two transport keys out once; HandshakeNotComplete otherwise.
    HandshakeError take_cipher_states(CipherState& send, CipherState& receive);
    const HandshakeState& handshake() const { return handshake_; }

private:
    friend struct NoiseTestSeam;

    HandshakeState handshake_;
    CipherState send_;
    CipherState receive_;
    bool transport_ready_ = false;
    bool split_done_ = false;
};

}  // namespace libkvel
