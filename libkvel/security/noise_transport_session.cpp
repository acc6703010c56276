#include "libkvel/security/noise_transport_session.h"

#include <cstring>

#include "libkvel/crypto/aead.h"
#include "libkvel/crypto/chacha20.h"
#include "libkvel/crypto/hmac.h"
#include "libkvel/crypto/secure_memory.h"

namespace libkvel {

namespace {

constexpr char kHeaderProtectionLabel[] = "libkvel header protection";

void derive_header_key(const CipherState& cipher, uint8_t out[32]) {
    hmac_sha256(cipher.key(), kNoiseKeySize, reinterpret_cast<const uint8_t*>(kHeaderProtectionLabel),
                sizeof kHeaderProtectionLabel - 1, out);
}

}  // namespace

std::unique_ptr<NoiseSessionAdapter> NoiseSessionAdapter::from_handshake(NoiseSession& session) {
    if (!session.transport_ready()) return nullptr;
    const PeerId peer = PeerId::from_public_key(ByteView(session.handshake().remote_static(), kNoiseKeySize));
    CipherState send;
    CipherState receive;
    if (session.take_cipher_states(send, receive) != HandshakeError::Ok) return nullptr;
    return std::make_unique<NoiseSessionAdapter>(send, receive, peer);
}

NoiseSessionAdapter::NoiseSessionAdapter(CipherState& send, CipherState& receive, const PeerId& peer)
    : send_(send), receive_(receive), peer_(peer) {
    send.wipe();
    receive.wipe();
    derive_header_key(send_, send_header_key_);
    derive_header_key(receive_, receive_header_key_);
}

NoiseSessionAdapter::~NoiseSessionAdapter() {
    secure_zero(send_header_key_, sizeof send_header_key_);
    secure_zero(receive_header_key_, sizeof receive_header_key_);
    // The cipher states wipe themselves.
}

void NoiseSessionAdapter::seal(uint64_t number, ByteView header, uint8_t* data, size_t length) const {
    uint8_t nonce[12];
    make_noise_nonce(number, nonce);  // the number stands in for Noise's counter
    // Records are far below the cipher's length limit, but a refused seal
    // leaves the plaintext in place: never let that go out as it is.
    if (aead_seal_in_place(send_.key(), nonce, header.data(), header.size(), data, length) == 0)
        secure_zero(data, length + kNoiseTagSize);
}

void NoiseSessionAdapter::seal_into(uint64_t number, ByteView header, const uint8_t* plaintext, size_t length,
                                    uint8_t* out) const {
    uint8_t nonce[12];
    make_noise_nonce(number, nonce);
    if (aead_seal(send_.key(), nonce, header.data(), header.size(), plaintext, length, out) == 0)
        secure_zero(out, length + kNoiseTagSize);
}

std::optional<size_t> NoiseSessionAdapter::open(uint64_t number, ByteView header, uint8_t* data,
                                                size_t length) const {
    if (length < kNoiseTagSize) return std::nullopt;
    uint8_t nonce[12];
    make_noise_nonce(number, nonce);  // the number stands in for Noise's counter
    const int64_t opened = aead_open_in_place(receive_.key(), nonce, header.data(), header.size(), data, length);
    if (opened < 0) return std::nullopt;
    return static_cast<size_t>(opened);
}

void NoiseSessionAdapter::header_mask(bool sending, const uint8_t sample[16], uint8_t mask[5]) const {
    // Counter from sample bytes 0-7 and nonce from bytes 8-15: state words
    // 12-15 are then the sample's four little-endian words, as in QUIC.
    ChaCha20State state;
    chacha20_set_key(state, sending ? send_header_key_ : receive_header_key_);
    chacha20_set_iv(state, sample + 8, sample);
    static constexpr uint8_t kZeros[5] = {};
    chacha20_xor(state, kZeros, mask, sizeof kZeros);
    secure_zero(&state, sizeof state);
}

void NoiseSessionAdapter::header_masks(bool sending, const uint8_t* const* samples, uint8_t (*masks)[5],
                                       size_t count) const {
    if (count != 0) chacha20_header_masks(sending ? send_header_key_ : receive_header_key_, samples, masks, count);
}

namespace {

// AEAD jobs for packets, sixteen at a time (the AEAD's lanes): job(packet,
// nonce) makes one, run(jobs, n) runs them and hands each result back.
template <class Job, class Packet, class MakeJob, class Run>
void in_aead_batches(Packet* packets, size_t count, MakeJob job, Run run) {
    constexpr size_t kChunk = 16;
    for (size_t first = 0; first < count; first += kChunk) {
        const size_t n = count - first < kChunk ? count - first : kChunk;
        uint8_t nonces[kChunk][12];
        Job jobs[kChunk];
        for (size_t i = 0; i < n; ++i) {
            make_noise_nonce(packets[first + i].number, nonces[i]);
            jobs[i] = job(packets[first + i], nonces[i]);
        }
        run(packets + first, jobs, n);
    }
}

}  // namespace

void NoiseSessionAdapter::seal_packets(PacketSeal* packets, size_t count) const {
    in_aead_batches<AeadSealJob>(
        packets, count,
        [](const PacketSeal& p, const uint8_t* nonce) {
            return AeadSealJob{nonce, p.header.data(), p.header.size(), p.data, p.length, p.sample, p.mask,
                               p.gathers, p.gather_count};
        },
        [this](PacketSeal*, AeadSealJob* jobs, size_t n) {
            // A refused batch (misplaced gathers: the caller's bug) must not
            // go out as plaintext.
            if (!aead_seal_batch(send_.key(), send_header_key_, jobs, n))
                for (size_t i = 0; i < n; ++i) secure_zero(jobs[i].data, jobs[i].length + kNoiseTagSize);
        });
}

void NoiseSessionAdapter::open_packets(PacketOpen* packets, size_t count) const {
    in_aead_batches<AeadOpenJob>(
        packets, count,
        [](const PacketOpen& p, const uint8_t* nonce) {
            return AeadOpenJob{nonce, p.header.data(), p.header.size(), p.data, p.length};
        },
        [this](PacketOpen* batch, AeadOpenJob* jobs, size_t n) {
            aead_open_batch(receive_.key(), jobs, n);
            for (size_t i = 0; i < n; ++i)
                batch[i].plain = jobs[i].opened ? std::optional<size_t>(jobs[i].length - kNoiseTagSize) : std::nullopt;
        });
}

}  // namespace libkvel
