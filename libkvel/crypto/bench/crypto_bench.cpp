// Our primitives beside libsodium (OpenSSL for BLAKE2s, which libsodium
// lacks) in one run. Each pair is named <what>/ours/<size> and
// <what>/<reference>/<size>; the closing table gives ours as a fraction of
// the reference's throughput (above 1 means faster).

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "libkvel/crypto/aead.h"
#include "libkvel/crypto/blake2s.h"
#include "libkvel/crypto/chacha20.h"
#include "libkvel/crypto/crypto_tier.h"
#include "libkvel/crypto/poly1305.h"
#include "libkvel/crypto/sha256.h"
#include "libkvel/crypto/x25519.h"

namespace {

using namespace libkvel;

// The references use the same key as our code, so both sides of a pair do the same work. The
// X25519 benchmarks also take these 32 bytes as their scalar.
uint8_t g_key[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                     17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
// Doubles as the 12 bytes of associated data in the AEAD calls, which is why it often appears
// twice in one argument list. It is never written, so each pass over one message repeats the same
// nonce.
uint8_t g_nonce[12] = {};
// Shared by the benchmarks and overwritten in place by several of them, so its contents depend on
// what ran before; the timings rest on length, not on content. An in-place seal of n bytes also
// writes a 16-byte tag at offset n, so n may be at most 65536 - 16 = 65520 there.
std::vector<uint8_t> g_buffer(1 << 16, 0x42);

// Call this after the timed loop, when iterations() holds the final count. The library divides the
// total by the elapsed time: 1000 iterations of 1200 bytes are reported as 1,200,000 bytes over
// the run.
void set_bytes(benchmark::State& state, int64_t bytes) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * bytes);
}

void BM_SealOurs(benchmark::State& state) {
    size_t n = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        // Each pass encrypts the previous pass's ciphertext again. That needs no reset, since
        // sealing accepts any input and the length stays n; the tag lands just past the message.
        aead_seal_in_place(g_key, g_nonce, g_nonce, 12, g_buffer.data(), n);
        // Makes the compiler treat the buffer as read here, so the writes of a pass can't be
        // dropped as dead.
        benchmark::ClobberMemory();
    }
    set_bytes(state, state.range(0));
}

// The same on a tier forced below the CPU's best, to show what each kernel
// gives (a later machine may lack the best one).
void BM_SealOnTier(benchmark::State& state, CryptoTier tier) {
    // Must come before the timed loop. A refused tier ends the run with an error, which keeps it
    // out of the closing table instead of timing some other kernel under this tier's name.
    if (!detail::force_crypto_tier(tier)) {
        state.SkipWithError("tier not supported here");
        return;
    }
    BM_SealOurs(state);
    // BM_SealOurs takes no tier argument, so the forced choice outlives the call. Without this
    // reset the benchmarks that run later would be measured on this tier too.
    detail::force_crypto_tier(std::nullopt);
}

void BM_SealSodium(benchmark::State& state) {
    size_t n = static_cast<size_t>(state.range(0));
    unsigned long long out_length = 0;
    for (auto _ : state) {
        // Input and output are the same buffer, as in BM_SealOurs, and the tag is appended to the
        // ciphertext. The null argument is the secret nonce, which this construction doesn't use.
        crypto_aead_chacha20poly1305_ietf_encrypt(g_buffer.data(), &out_length, g_buffer.data(),
                                                  n, g_nonce, 12, nullptr, g_nonce, g_key);
        benchmark::ClobberMemory();
    }
    set_bytes(state, state.range(0));
}

// OpenSSL's EVP ChaCha20-Poly1305 with a context kept across calls, as a
// transport would keep one per key.
void BM_SealOpenssl(benchmark::State& state) {
    size_t n = static_cast<size_t>(state.range(0));
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // Sets cipher and key once, outside the timing. The nonce stays null here because it is given
    // per message in the loop.
    EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, g_key, nullptr);
    for (auto _ : state) {
        int length = 0;
        // Null cipher and key keep those already in the context; the new nonce restarts it for
        // another message.
        EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, g_nonce);
        // A null output marks these 12 bytes as associated data. They must go in before the
        // message.
        EVP_EncryptUpdate(ctx, nullptr, &length, g_nonce, 12);
        EVP_EncryptUpdate(ctx, g_buffer.data(), &length, g_buffer.data(), static_cast<int>(n));
        // Adds no ciphertext for this cipher but completes the tag, so the tag can be fetched only
        // after this call. Fetching it to offset n gives the same layout as ours: ciphertext, then
        // 16 bytes of tag.
        EVP_EncryptFinal_ex(ctx, g_buffer.data() + n, &length);
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, g_buffer.data() + n);
        benchmark::ClobberMemory();
    }
    EVP_CIPHER_CTX_free(ctx);
    set_bytes(state, state.range(0));
}

// Open must succeed each time, so each benchmark opens its own sealed copy.
void BM_OpenOurs(benchmark::State& state) {
    size_t n = static_cast<size_t>(state.range(0));
    // The sealed message is n bytes of ciphertext and a 16-byte tag. The plaintext goes to a
    // separate buffer, so the input stays intact and the same message can be opened again in each
    // iteration.
    std::vector<uint8_t> sealed(n + 16), out(n);
    aead_seal(g_key, g_nonce, g_nonce, 12, g_buffer.data(), n, sealed.data());
    for (auto _ : state) {
        int64_t r = aead_open(g_key, g_nonce, g_nonce, 12, sealed.data(), sealed.size(),
                              out.data());
        // A negative result means that the message did not authenticate. The error keeps the run
        // out of the closing table, since a rejected message isn't the same work as an opened one.
        if (r < 0) state.SkipWithError("open failed");
        benchmark::DoNotOptimize(r);
    }
    set_bytes(state, state.range(0));
}

void BM_OpenSodium(benchmark::State& state) {
    size_t n = static_cast<size_t>(state.range(0));
    std::vector<uint8_t> sealed(n + 16), out(n);
    unsigned long long length = 0;
    // Sealed once before the loop by libsodium itself, so this benchmark doesn't depend on our
    // sealing. The decrypt call below reuses length for the plaintext's size.
    crypto_aead_chacha20poly1305_ietf_encrypt(sealed.data(), &length, g_buffer.data(), n,
                                              g_nonce, 12, nullptr, g_nonce, g_key);
    for (auto _ : state) {
        int r = crypto_aead_chacha20poly1305_ietf_decrypt(out.data(), &length, nullptr,
                                                          sealed.data(), sealed.size(), g_nonce,
                                                          12, g_nonce, g_key);
        // libsodium returns 0 for success, where our open reports failure by a negative number and
        // EVP reports success by 1.
        if (r != 0) state.SkipWithError("open failed");
        benchmark::DoNotOptimize(r);
    }
    set_bytes(state, state.range(0));
}

void BM_OpenOpenssl(benchmark::State& state) {
    size_t n = static_cast<size_t>(state.range(0));
    std::vector<uint8_t> sealed(n + 16), out(n);
    // Our own seal makes the input, so this run also needs both libraries to agree on the format:
    // were the ciphertext or tag different, the final call below would reject it.
    aead_seal(g_key, g_nonce, g_nonce, 12, g_buffer.data(), n, sealed.data());
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_DecryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, g_key, nullptr);
    for (auto _ : state) {
        int length = 0;
        EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, g_nonce);
        EVP_DecryptUpdate(ctx, nullptr, &length, g_nonce, 12);
        EVP_DecryptUpdate(ctx, out.data(), &length, sealed.data(), static_cast<int>(n));
        // The expected tag must be set before the final call, which compares it with the computed
        // one and returns 1 on a match. The update before it has already written plaintext that is
        // not yet verified.
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, sealed.data() + n);
        int r = EVP_DecryptFinal_ex(ctx, out.data() + n, &length);
        if (r != 1) state.SkipWithError("open failed");
        benchmark::DoNotOptimize(r);
    }
    EVP_CIPHER_CTX_free(ctx);
    set_bytes(state, state.range(0));
}

// In place, as the transports open: each iteration copies the sealed
// message into the buffer first (both sides pay the same copy).
void BM_OpenInPlaceOurs(benchmark::State& state) {
    size_t n = static_cast<size_t>(state.range(0));
    std::vector<uint8_t> sealed(n + 16), buffer(n + 16);
    aead_seal(g_key, g_nonce, g_nonce, 12, g_buffer.data(), n, sealed.data());
    for (auto _ : state) {
        // Opening replaces the ciphertext with plaintext, so a second open of the same buffer
        // would fail its tag check. The copy is inside the timed loop and restores all n + 16
        // bytes.
        std::memcpy(buffer.data(), sealed.data(), sealed.size());
        int64_t r = aead_open_in_place(g_key, g_nonce, g_nonce, 12, buffer.data(), buffer.size());
        if (r < 0) state.SkipWithError("open failed");
        benchmark::DoNotOptimize(r);
    }
    set_bytes(state, state.range(0));
}

void BM_OpenInPlaceOpenssl(benchmark::State& state) {
    size_t n = static_cast<size_t>(state.range(0));
    std::vector<uint8_t> sealed(n + 16), buffer(n + 16);
    aead_seal(g_key, g_nonce, g_nonce, 12, g_buffer.data(), n, sealed.data());
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_DecryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, g_key, nullptr);
    for (auto _ : state) {
        // The tag is copied along with the ciphertext, as it is read from buffer + n further down.
        std::memcpy(buffer.data(), sealed.data(), sealed.size());
        int length = 0;
        EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, g_nonce);
        EVP_DecryptUpdate(ctx, nullptr, &length, g_nonce, 12);
        EVP_DecryptUpdate(ctx, buffer.data(), &length, buffer.data(), static_cast<int>(n));
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, buffer.data() + n);
        int r = EVP_DecryptFinal_ex(ctx, buffer.data() + n, &length);
        if (r != 1) state.SkipWithError("open failed");
        benchmark::DoNotOptimize(r);
    }
    EVP_CIPHER_CTX_free(ctx);
    set_bytes(state, state.range(0));
}

// The two halves of the AEAD on their own, to tell which one a change moved.
void BM_ChaCha20Ours(benchmark::State& state) {
    uint32_t n = static_cast<uint32_t>(state.range(0));
    for (auto _ : state) {
        // State, key and nonce are set up afresh in each iteration, so their cost is part of the
        // result and weighs most at 64 bytes. libsodium's one-call function does its setup each
        // time as well.
        ChaCha20State chacha;
        chacha20_set_key(chacha, g_key);
        chacha20_set_iv(chacha, g_nonce, nullptr);
        // The same key and nonce give the same keystream, so a second pass over the buffer undoes
        // the first. No tag is written, which is why this can run over the whole 65536 bytes.
        chacha20_xor(chacha, g_buffer.data(), g_buffer.data(), n);
        benchmark::ClobberMemory();
    }
    set_bytes(state, state.range(0));
}

void BM_ChaCha20Sodium(benchmark::State& state) {
    size_t n = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        // This is the variant with an 8-byte nonce and a 64-bit block counter, so it reads just
        // the first 8 bytes of g_nonce. The 0 is the starting block.
        crypto_stream_chacha20_xor_ic(g_buffer.data(), g_buffer.data(), n, g_nonce, 0, g_key);
        benchmark::ClobberMemory();
    }
    set_bytes(state, state.range(0));
}

void BM_Poly1305Ours(benchmark::State& state) {
    size_t n = static_cast<size_t>(state.range(0));
    // The tag goes to a local array and not behind the message, so n may be the full size of
    // g_buffer.
    uint8_t tag[16];
    for (auto _ : state) {
        Poly1305State poly;
        poly1305_init(poly, g_key);
        poly1305_update(poly, g_buffer.data(), n);
        poly1305_finish(poly, tag);
        benchmark::DoNotOptimize(tag);
    }
    set_bytes(state, state.range(0));
}

// Works as BM_SealOnTier does, for the authenticator alone: force the tier, run the common body,
// then lift the force so that later benchmarks aren't affected.
void BM_Poly1305OnTier(benchmark::State& state, CryptoTier tier) {
    if (!detail::force_crypto_tier(tier)) {
        state.SkipWithError("tier not supported here");
        return;
    }
    BM_Poly1305Ours(state);
    detail::force_crypto_tier(std::nullopt);
}

void BM_Poly1305Sodium(benchmark::State& state) {
    size_t n = static_cast<size_t>(state.range(0));
    uint8_t tag[16];
    for (auto _ : state) {
        crypto_onetimeauth_poly1305(tag, g_buffer.data(), n, g_key);
        benchmark::DoNotOptimize(tag);
    }
    set_bytes(state, state.range(0));
}

// A 5-byte header-protection mask from a 16-byte sample.
void BM_MaskOurs(benchmark::State& state) {
    uint8_t sample[16] = {5, 4, 3, 2, 1}, mask[5];
    const uint8_t zeros[5] = {};
    for (auto _ : state) {
        ChaCha20State chacha;
        chacha20_set_key(chacha, g_key);
        // The 16-byte sample is split in two: bytes 8 to 15 serve as the nonce and bytes 0 to 7 as
        // the block counter.
        chacha20_set_iv(chacha, sample + 8, sample);
        // XOR with zeros leaves the keystream itself, so the mask is the first 5 bytes of the
        // chosen block.
        chacha20_xor(chacha, zeros, mask, 5);
        benchmark::DoNotOptimize(mask);
        // Changes the low byte of the counter so that successive masks come from different blocks.
        // The byte wraps after 255, so the inputs repeat every 256 iterations.
        ++sample[0];
    }
    // One mask counts as one item, so this pair reports masks per second instead of bytes.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_MaskSodium(benchmark::State& state) {
    uint8_t sample[16] = {5, 4, 3, 2, 1}, mask[5];
    const uint8_t zeros[5] = {};
    for (auto _ : state) {
        uint64_t counter;
        // libsodium wants the counter as an integer, so the first 8 sample bytes are loaded in the
        // machine's byte order. On a little-endian machine that matches the order in which
        // ChaCha20 reads its counter.
        std::memcpy(&counter, sample, 8);
        crypto_stream_chacha20_xor_ic(mask, zeros, 5, sample + 8, counter, g_key);
        benchmark::DoNotOptimize(mask);
        ++sample[0];
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// A segmentation group's worth of 1,200-byte packets, each sealed and then
// masked from a sample of its ciphertext: in one batch call, one packet at a
// time as the transport did, and with OpenSSL (EVP AEAD, EVP ChaCha20 for
// the mask). Bytes are the packets' payload.
constexpr size_t kBatchPacket = 1200;
// The masks use a key of their own, apart from the g_key that seals the packets.
constexpr uint8_t kHeaderKey[32] = {9, 8, 7, 6, 5, 4, 3, 2, 1};

// Storage for count packets, each with 16 spare bytes for the tag, its own nonce and room for its
// mask. The jobs keep raw pointers into these vectors, so they must not be resized while jobs
// refer to them.
struct PacketBuffers {
    explicit PacketBuffers(size_t count) : data(count, std::vector<uint8_t>(kBatchPacket + 16, 0x42)),
                                           nonces(count, std::vector<uint8_t>(12, 0)),
                                           masks(count) {
        // The last nonce byte is the packet's index, which makes nonces differ within a group. It
        // is one byte, so they would repeat beyond 256 packets; the largest group registered below
        // is 16.
        for (size_t i = 0; i < count; ++i) nonces[i][11] = static_cast<uint8_t>(i);
    }
    std::vector<std::vector<uint8_t>> data, nonces;
    std::vector<std::array<uint8_t, 5>> masks;
};

// One packet sealed in place by EVP, the AD as ours take it.
void openssl_seal_packet(EVP_CIPHER_CTX* ctx, const uint8_t* nonce, uint8_t* data) {
    int length = 0;
    EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce);
    EVP_EncryptUpdate(ctx, nullptr, &length, g_nonce, 12);
    EVP_EncryptUpdate(ctx, data, &length, data, static_cast<int>(kBatchPacket));
    EVP_EncryptFinal_ex(ctx, data + kBatchPacket, &length);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, data + kBatchPacket);
}

void BM_PacketBatchOurs(benchmark::State& state) {
    const size_t count = static_cast<size_t>(state.range(0));
    PacketBuffers packets(count);
    std::vector<AeadSealJob> jobs(count);
    for (auto _ : state) {
        // The jobs are rebuilt in each iteration, so the cost of describing a batch is counted.
        // The last two fields ask for a mask: the sample starts 4 bytes into the packet, and the 5
        // mask bytes go to that packet's array.
        for (size_t i = 0; i < count; ++i)
            jobs[i] = {packets.nonces[i].data(), g_nonce, 12, packets.data[i].data(), kBatchPacket,
                       packets.data[i].data() + 4, packets.masks[i].data()};
        aead_seal_batch(g_key, kHeaderKey, jobs.data(), count);
        benchmark::ClobberMemory();
    }
    // The range is a number of packets here, so it is multiplied by the packet size: 16 packets
    // are 19,200 bytes per iteration. Tags are not counted.
    set_bytes(state, state.range(0) * static_cast<int64_t>(kBatchPacket));
}

void BM_PacketBatchOneAtATime(benchmark::State& state) {
    const size_t count = static_cast<size_t>(state.range(0));
    PacketBuffers packets(count);
    static constexpr uint8_t kZeros[5] = {};
    for (auto _ : state) {
        for (size_t i = 0; i < count; ++i) {
            aead_seal_in_place(g_key, packets.nonces[i].data(), g_nonce, 12, packets.data[i].data(),
                               kBatchPacket);
            ChaCha20State chacha;
            chacha20_set_key(chacha, kHeaderKey);
            // Must follow the seal, because the sample is taken from the ciphertext. It covers
            // bytes 4 to 19 of the packet.
            const uint8_t* sample = packets.data[i].data() + 4;
            chacha20_set_iv(chacha, sample + 8, sample);
            chacha20_xor(chacha, kZeros, packets.masks[i].data(), 5);
        }
        benchmark::ClobberMemory();
    }
    set_bytes(state, state.range(0) * static_cast<int64_t>(kBatchPacket));
}

void BM_PacketBatchOpenssl(benchmark::State& state) {
    const size_t count = static_cast<size_t>(state.range(0));
    PacketBuffers packets(count);
    static constexpr uint8_t kZeros[5] = {};
    // Two contexts, so that each keeps its own cipher and key for the whole run and the loop has
    // to supply only nonces.
    EVP_CIPHER_CTX* aead = EVP_CIPHER_CTX_new();
    EVP_CIPHER_CTX* mask = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(aead, EVP_chacha20_poly1305(), nullptr, g_key, nullptr);
    EVP_EncryptInit_ex(mask, EVP_chacha20(), nullptr, kHeaderKey, nullptr);
    for (auto _ : state) {
        for (size_t i = 0; i < count; ++i) {
            uint8_t* data = packets.data[i].data();
            int length = 0;
            openssl_seal_packet(aead, packets.nonces[i].data(), data);
            // EVP_chacha20 takes a 16-byte IV whose first bytes are the block counter, so the
            // sample can be passed whole. The 16 bytes fill the same state words as a split into
            // an 8-byte counter and an 8-byte nonce, and the first block is therefore the same.
            EVP_EncryptInit_ex(mask, nullptr, nullptr, nullptr, data + 4);
            EVP_EncryptUpdate(mask, packets.masks[i].data(), &length, kZeros, 5);
        }
        benchmark::ClobberMemory();
    }
    EVP_CIPHER_CTX_free(aead);
    EVP_CIPHER_CTX_free(mask);
    set_bytes(state, state.range(0) * static_cast<int64_t>(kBatchPacket));
}

// The AEAD alone over the same packets: a batch call (the lanes from seven
// packets on), each packet on its own, and OpenSSL's EVP per packet.
// Opening works in place; every iteration first copies the sealed packets
// back into the buffers (all three pay the same copy).
struct SealedPackets : PacketBuffers {
    explicit SealedPackets(size_t count) : PacketBuffers(count) {
        for (size_t i = 0; i < count; ++i)
            aead_seal_in_place(g_key, nonces[i].data(), g_nonce, 12, data[i].data(), kBatchPacket);
        // A deep copy, taken after sealing, so it holds ciphertext and tag and isn't touched when
        // the packets are opened in place.
        sealed = data;
    }
    void restore() {
        // Copies into the existing allocations, 1216 bytes per packet, so pointers to the packets
        // stay valid.
        for (size_t i = 0; i < data.size(); ++i) std::memcpy(data[i].data(), sealed[i].data(), sealed[i].size());
    }
    std::vector<std::vector<uint8_t>> sealed;
};

// pass(packets, count, ctx) per iteration; ctx is OpenSSL's, set up for
// sealing or opening under g_key.
template <class Pass>
void packet_passes(benchmark::State& state, bool opening, Pass pass) {
    // The context is set up even for passes that ignore it. This happens before the timed loop, so
    // it doesn't count against them.
    const size_t count = static_cast<size_t>(state.range(0));
    SealedPackets packets(count);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (opening)
        EVP_DecryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, g_key, nullptr);
    else
        EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, g_key, nullptr);
    for (auto _ : state) {
        // Sealing needs no restore, as it can run over its own output. Opening does, since the
        // last pass left plaintext in the buffers.
        if (opening) packets.restore();
        // The pass takes a PacketBuffers reference, so it sees the packets and nonces but not the
        // sealed copies. A false result marks the run as failed.
        if (!pass(packets, count, ctx)) state.SkipWithError("open failed");
        benchmark::ClobberMemory();
    }
    EVP_CIPHER_CTX_free(ctx);
    set_bytes(state, state.range(0) * static_cast<int64_t>(kBatchPacket));
}

void BM_SealPacketsBatch(benchmark::State& state) {
    // Sized from the same range that packet_passes uses for count, so jobs[i] stays within bounds.
    // It is allocated once, outside the timed loop.
    std::vector<AeadSealJob> jobs(static_cast<size_t>(state.range(0)));
    packet_passes(state, false, [&](PacketBuffers& packets, size_t count, EVP_CIPHER_CTX*) {
        for (size_t i = 0; i < count; ++i)
            jobs[i] = {packets.nonces[i].data(), g_nonce, 12, packets.data[i].data(), kBatchPacket};
        // No header key is passed and the jobs name no sample or mask, so this measures the AEAD
        // without the masking of BM_PacketBatchOurs.
        return aead_seal_batch(g_key, nullptr, jobs.data(), count);
    });
}

void BM_SealPacketsEach(benchmark::State& state) {
    packet_passes(state, false, [](PacketBuffers& packets, size_t count, EVP_CIPHER_CTX*) {
        for (size_t i = 0; i < count; ++i)
            aead_seal_in_place(g_key, packets.nonces[i].data(), g_nonce, 12, packets.data[i].data(), kBatchPacket);
        return true;
    });
}

void BM_SealPacketsOpenssl(benchmark::State& state) {
    packet_passes(state, false, [](PacketBuffers& packets, size_t count, EVP_CIPHER_CTX* ctx) {
        for (size_t i = 0; i < count; ++i) openssl_seal_packet(ctx, packets.nonces[i].data(), packets.data[i].data());
        return true;
    });
}

void BM_OpenPacketsBatch(benchmark::State& state) {
    std::vector<AeadOpenJob> jobs(static_cast<size_t>(state.range(0)));
    packet_passes(state, true, [&](PacketBuffers& packets, size_t count, EVP_CIPHER_CTX*) {
        for (size_t i = 0; i < count; ++i)
            jobs[i] = {packets.nonces[i].data(), g_nonce, 12, packets.data[i].data(), kBatchPacket + 16};
        aead_open_batch(g_key, jobs.data(), count);
        // Success is read from each job's opened flag, so one rejected packet fails the whole
        // pass.
        return std::all_of(jobs.begin(), jobs.end(), [](const AeadOpenJob& job) { return job.opened; });
    });
}

void BM_OpenPacketsEach(benchmark::State& state) {
    packet_passes(state, true, [](PacketBuffers& packets, size_t count, EVP_CIPHER_CTX*) {
        bool all = true;
        for (size_t i = 0; i < count; ++i)
            all &= aead_open_in_place(g_key, packets.nonces[i].data(), g_nonce, 12, packets.data[i].data(),
                                      kBatchPacket + 16) >= 0;
        return all;
    });
}

void BM_OpenPacketsOpenssl(benchmark::State& state) {
    packet_passes(state, true, [](PacketBuffers& packets, size_t count, EVP_CIPHER_CTX* ctx) {
        bool all = true;
        for (size_t i = 0; i < count; ++i) {
            uint8_t* data = packets.data[i].data();
            int length = 0;
            EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, packets.nonces[i].data());
            EVP_DecryptUpdate(ctx, nullptr, &length, g_nonce, 12);
            EVP_DecryptUpdate(ctx, data, &length, data, static_cast<int>(kBatchPacket));
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, data + kBatchPacket);
            // The result of the final call is what tells whether the tag matched, so it must be
            // checked before the plaintext counts as opened.
            all &= EVP_DecryptFinal_ex(ctx, data + kBatchPacket, &length) == 1;
        }
        return all;
    });
}

// A packet whose payload (all but a 30-byte header) is gathered from
// elsewhere, sealed in one batch call (the cipher reads the piece in place),
// beside the same with the piece copied in first and the packet sealed.
// The payloads rotate through 8 MiB, so that each comes from memory as a
// transport's queued frames do, not from the first-level cache.
constexpr size_t kGatherHeader = 30;

struct GatherSources {
    // With n = 1200 each piece is 1170 bytes and there are 8388608 / 1200 = 6990 of them, about
    // 8.2 million bytes. n must be at least 30, or length wraps around, and at most 8 MiB, or
    // count is 0 and next() divides by zero.
    explicit GatherSources(size_t n) : length(n - kGatherHeader), count((8u << 20) / n), bytes(count * length, 0x17) {}
    // Steps through the pieces in order and starts again after the last one.
    const uint8_t* next() { return bytes.data() + length * (at++ % count); }
    // The order of declaration matters: members are initialised in this order, and bytes is sized
    // from count and length.
    size_t length, count, at = 0;
    std::vector<uint8_t> bytes;
};

void BM_SealGatheredOurs(benchmark::State& state) {
    const size_t n = static_cast<size_t>(state.range(0));
    std::vector<uint8_t> packet(n + 16, 0x42);
    GatherSources sources(n);
    for (auto _ : state) {
        // The piece stands for the packet's bytes from offset 30 to the end. The job keeps a
        // pointer to it, so it must live until the batch call returns.
        const AeadGather piece{kGatherHeader, sources.next(), sources.length};
        // n is still the length of the whole packet, header and gathered piece together. The two
        // nulls leave out the mask, and the last two fields give the list of pieces and its
        // length.
        AeadSealJob job{g_nonce, g_nonce, 12, packet.data(), n, nullptr, nullptr, &piece, 1};
        aead_seal_batch(g_key, nullptr, &job, 1);
        benchmark::ClobberMemory();
    }
    set_bytes(state, state.range(0));
}

void BM_SealGatheredCopyThenSeal(benchmark::State& state) {
    const size_t n = static_cast<size_t>(state.range(0));
    std::vector<uint8_t> packet(n + 16, 0x42);
    GatherSources sources(n);
    for (auto _ : state) {
        // Needed in each iteration, because the previous seal left ciphertext where the payload
        // goes. This copy is the cost that the gathered version is compared against.
        std::memcpy(packet.data() + kGatherHeader, sources.next(), sources.length);
        AeadSealJob job{g_nonce, g_nonce, 12, packet.data(), n};
        aead_seal_batch(g_key, nullptr, &job, 1);
        benchmark::ClobberMemory();
    }
    set_bytes(state, state.range(0));
}

void BM_X25519Ours(benchmark::State& state) {
    uint8_t scalar[32], point[32], out[32];
    std::memcpy(scalar, g_key, 32);
    // A multiple of the base point gives a valid input for the timed call. It is computed outside
    // the loop, so the pair measures multiplication of a given point and not of the fixed base
    // point.
    x25519(point, scalar, kX25519BasePoint);
    for (auto _ : state) {
        // The result goes to out and never back into scalar or point, so each iteration repeats
        // the same computation.
        x25519(out, scalar, point);
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_X25519Sodium(benchmark::State& state) {
    uint8_t scalar[32], point[32], out[32];
    std::memcpy(scalar, g_key, 32);
    crypto_scalarmult_curve25519_base(point, scalar);
    for (auto _ : state) {
        int r = crypto_scalarmult_curve25519(out, scalar, point);
        benchmark::DoNotOptimize(r);
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// One hash of n bytes per iteration.
template <class Hash>
void hash_bytes(benchmark::State& state, Hash hash) {
    size_t n = static_cast<size_t>(state.range(0));
    uint8_t out[32];
    for (auto _ : state) {
        hash(g_buffer.data(), n, out);
        benchmark::DoNotOptimize(out);
    }
    set_bytes(state, state.range(0));
}

void BM_Sha256Ours(benchmark::State& state) {
    hash_bytes(state, [](const uint8_t* data, size_t n, uint8_t* out) { sha256(out, data, n); });
}

void BM_Sha256Sodium(benchmark::State& state) {
    hash_bytes(state, [](const uint8_t* data, size_t n, uint8_t* out) {
        crypto_hash_sha256(out, data, n);
    });
}

void BM_Blake2sOurs(benchmark::State& state) {
    hash_bytes(state, [](const uint8_t* data, size_t n, uint8_t* out) {
        Blake2s b;
        // A hash state serves one message, so it is made and initialised again for each iteration.
        b.init();
        b.update(data, n);
        b.finish(out);
    });
}

void BM_Blake2sOpenssl(benchmark::State& state) {
    // The context is allocated once and reused; EVP_DigestInit_ex resets it for each message, so
    // allocation isn't timed.
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    hash_bytes(state, [ctx](const uint8_t* data, size_t n, uint8_t* out) {
        unsigned int out_length = 0;
        EVP_DigestInit_ex(ctx, EVP_blake2s256(), nullptr);
        EVP_DigestUpdate(ctx, data, n);
        EVP_DigestFinal_ex(ctx, out, &out_length);
    });
    EVP_MD_CTX_free(ctx);
}

// libsodium's nearest hash (BLAKE2b with a 32-byte digest), for reference.
void BM_Blake2sSodiumBlake2b(benchmark::State& state) {
    hash_bytes(state, [](const uint8_t* data, size_t n, uint8_t* out) {
        // The null key of length 0 selects the unkeyed hash, and 32 is the digest length, equal to
        // that of BLAKE2s.
        crypto_generichash(out, 32, data, n, nullptr, 0);
    });
}

// Written without a leading arrow, since each use supplies it. Each Arg makes a separate run,
// reaches the function as state.range(0) and is appended to the name, for instance
// aead_seal/ours/1200.
#define KVEL_SIZES Arg(64)->Arg(1200)->Arg(16384)
// The extra size is the whole of g_buffer, so this list suits benchmarks that write nothing past
// the message. A seal in g_buffer needs 16 bytes more and must keep to KVEL_SIZES.
#define KVEL_RECORD_SIZES Arg(64)->Arg(1200)->Arg(16384)->Arg(65536)
BENCHMARK(BM_SealOurs)->Name("aead_seal/ours")->KVEL_SIZES;
// Name replaces the default name, so that RatioReporter can split it at the slashes. As
// "ours-avx512" is not "ours", the table lists each forced tier as one more reference to compare
// with.
BENCHMARK_CAPTURE(BM_SealOnTier, avx512, CryptoTier::avx512)
    ->Name("aead_seal/ours-avx512")
    ->KVEL_SIZES;
BENCHMARK_CAPTURE(BM_SealOnTier, avx2, CryptoTier::avx2)->Name("aead_seal/ours-avx2")->KVEL_SIZES;
BENCHMARK_CAPTURE(BM_SealOnTier, portable, CryptoTier::portable)
    ->Name("aead_seal/ours-portable")
    ->KVEL_SIZES;
BENCHMARK(BM_SealSodium)->Name("aead_seal/libsodium")->KVEL_SIZES;
BENCHMARK(BM_SealOpenssl)->Name("aead_seal/openssl")->KVEL_SIZES;
BENCHMARK(BM_OpenOurs)->Name("aead_open/ours")->KVEL_SIZES;
BENCHMARK(BM_OpenSodium)->Name("aead_open/libsodium")->KVEL_SIZES;
BENCHMARK(BM_OpenOpenssl)->Name("aead_open/openssl")->KVEL_SIZES;
BENCHMARK(BM_OpenInPlaceOurs)->Name("aead_open_in_place/ours")->KVEL_SIZES;
BENCHMARK(BM_OpenInPlaceOpenssl)->Name("aead_open_in_place/openssl")->KVEL_SIZES;
BENCHMARK(BM_ChaCha20Ours)->Name("chacha20/ours")->KVEL_RECORD_SIZES;
BENCHMARK(BM_ChaCha20Sodium)->Name("chacha20/libsodium")->KVEL_RECORD_SIZES;
BENCHMARK(BM_Poly1305Ours)->Name("poly1305/ours")->KVEL_RECORD_SIZES;
BENCHMARK_CAPTURE(BM_Poly1305OnTier, avx512, CryptoTier::avx512)
    ->Name("poly1305/ours-avx512")
    ->KVEL_RECORD_SIZES;
BENCHMARK_CAPTURE(BM_Poly1305OnTier, avx2, CryptoTier::avx2)
    ->Name("poly1305/ours-avx2")
    ->KVEL_RECORD_SIZES;
BENCHMARK(BM_Poly1305Sodium)->Name("poly1305/libsodium")->KVEL_RECORD_SIZES;
// These take no Arg, so the name has no third part and the reporter files them under an empty
// size.
BENCHMARK(BM_MaskOurs)->Name("header_mask/ours");
BENCHMARK(BM_MaskSodium)->Name("header_mask/libsodium");
// The sizes 6 and 7 sit on either side of the point where a batch starts to use the lanes, so the
// step between them shows up in the table.
#define KVEL_BATCHES Arg(1)->Arg(2)->Arg(4)->Arg(6)->Arg(7)->Arg(8)->Arg(16)
BENCHMARK(BM_PacketBatchOurs)->Name("seal_and_mask_1200B_packets/ours")->Arg(1)->Arg(16);
BENCHMARK(BM_PacketBatchOneAtATime)
    ->Name("seal_and_mask_1200B_packets/ours-one-at-a-time")
    ->Arg(1)
    ->Arg(16);
BENCHMARK(BM_PacketBatchOpenssl)->Name("seal_and_mask_1200B_packets/openssl")->Arg(1)->Arg(16);
BENCHMARK(BM_SealPacketsBatch)->Name("seal_1200B_packets/ours")->KVEL_BATCHES;
BENCHMARK(BM_SealPacketsEach)->Name("seal_1200B_packets/ours-one-at-a-time")->KVEL_BATCHES;
BENCHMARK(BM_SealPacketsOpenssl)->Name("seal_1200B_packets/openssl")->KVEL_BATCHES;
BENCHMARK(BM_OpenPacketsBatch)->Name("open_1200B_packets/ours")->KVEL_BATCHES;
BENCHMARK(BM_OpenPacketsEach)->Name("open_1200B_packets/ours-one-at-a-time")->KVEL_BATCHES;
BENCHMARK(BM_OpenPacketsOpenssl)->Name("open_1200B_packets/openssl")->KVEL_BATCHES;
#undef KVEL_BATCHES
BENCHMARK(BM_SealGatheredOurs)->Name("seal_gathered/ours")->Arg(1200)->Arg(16384);
BENCHMARK(BM_SealGatheredCopyThenSeal)->Name("seal_gathered/ours-copy-then-seal")->Arg(1200)->Arg(16384);
BENCHMARK(BM_X25519Ours)->Name("x25519/ours");
BENCHMARK(BM_X25519Sodium)->Name("x25519/libsodium");
BENCHMARK(BM_Sha256Ours)->Name("sha256/ours")->KVEL_SIZES;
BENCHMARK(BM_Sha256Sodium)->Name("sha256/libsodium")->KVEL_SIZES;
BENCHMARK(BM_Blake2sOurs)->Name("blake2s/ours")->KVEL_SIZES;
BENCHMARK(BM_Blake2sOpenssl)->Name("blake2s/openssl")->KVEL_SIZES;
BENCHMARK(BM_Blake2sSodiumBlake2b)->Name("blake2s/libsodium-blake2b")->KVEL_SIZES;
#undef KVEL_SIZES
#undef KVEL_RECORD_SIZES

// Collects each run's time per iteration and prints ours against every
// reference of the same operation and size. On a busy machine run with
// --benchmark_repetitions=10 --benchmark_enable_random_interleaving=true.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            // Failed runs have no usable time. Aggregates such as the mean or standard deviation
            // of repetitions are left out too, or they would compete with real runs for the
            // fastest time.
            if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
            std::string name = run.benchmark_name();
            // For aead_seal/ours/1200 the slashes are at 9 and 14, which gives what = "aead_seal",
            // who = "ours" (14 - 9 - 1 = 4 characters) and size = "1200". A benchmark must follow
            // this naming to be paired.
            size_t first = name.find('/');
            size_t second = name.find('/', first + 1);
            std::string what = name.substr(0, first);
            std::string who = name.substr(first + 1, second == std::string::npos
                                                         ? std::string::npos
                                                         : second - first - 1);
            std::string size = second == std::string::npos ? "" : name.substr(second + 1);
            // The fastest repetition: the machine's other load only slows.
            double& best = times_[what + " " + size][who];
            // The time per iteration in the run's own unit. The table prints it as ns, which holds
            // as long as benchmarks keep the default unit.
            double time = run.GetAdjustedRealTime();
            // A new map entry starts at 0, which here means that no time has been seen yet.
            if (best == 0 || time < best) best = time;
        }
        // Passes the runs on, failed ones included, so that the usual console lines still appear.
        ConsoleReporter::ReportRuns(runs);
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\nthroughput of ours relative to the reference (1.00 = equal), best "
                    "repetition of each\n");
        // The keys are sorted as text, so the sizes of one operation come out as 1200, 16384, 64.
        for (const auto& [key, by_who] : times_) {
            auto ours = by_who.find("ours");
            // Without a run of ours there is nothing to divide by, as when a filter selected just
            // the reference.
            if (ours == by_who.end()) continue;
            for (const auto& [who, time] : by_who) {
                if (who == "ours") continue;
                // Less time means more throughput, so the reference's time is the numerator: 600
                // ns against our 400 ns gives 1.50.
                std::printf("  %-18s vs %-22s %6.2f   (%.0f against %.0f ns)\n", key.c_str(),
                            who.c_str(), time / ours->second, ours->second, time);
            }
        }
    }

private:
    // The outer key is operation and size, such as "aead_seal 1200"; the inner key is the
    // implementation, and the value is its fastest time so far.
    std::map<std::string, std::map<std::string, double>> times_;
};

}  // namespace

int main(int argc, char** argv) {
    // Has to come before any other libsodium call. A negative result is failure; 1 means that it
    // was already initialised, which is fine.
    if (sodium_init() < 0) return 1;
    // Takes the library's own flags, such as the filter and the repetitions, out of argv before
    // the benchmarks run.
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
