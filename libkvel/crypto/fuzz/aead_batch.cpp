// The batch forms of the AEAD against the one-message calls: every message
// of a batch seals to what aead_seal gives it alone, and an open batch
// (some messages damaged, some shorter than a tag) leaves each message and
// result as aead_open_in_place leaves it. The first byte picks the tier, so
// that the lanes and the per-message paths both meet arbitrary shapes. Each
// message's plaintext may have a stretch gathered from another buffer, whose
// place in the batch's buffer holds other bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "libkvel/crypto/aead.h"
#include "libkvel/crypto/crypto_tier.h"

namespace {

using namespace libkvel;

constexpr size_t kMostMessages = 40;
// Past 4 KiB a gathered seal reads its pieces in the cipher's pass.
constexpr size_t kLongest = 5000;

// Bytes of the input, read in order; past its end every read gives zeros.
struct Reader {
    const uint8_t* data;
    size_t size;
    size_t at = 0;
    uint8_t byte() { return at < size ? data[at++] : 0; }
    bool more() const { return at < size; }
};

struct Message {
    std::vector<uint8_t> nonce, ad, plain;
    uint8_t damage;  // 0: none; else which byte of the sealed message flips, or a length cut below a tag
    size_t gather_offset = 0, gather_length = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Reader in{data, size};
    const CryptoTier tiers[] = {crypto_tier_supported(), CryptoTier::avx2, CryptoTier::portable};
    if (!detail::force_crypto_tier(tiers[in.byte() % 3])) return 0;
    uint8_t key[32];
    for (uint8_t& b : key) b = in.byte();
    std::vector<Message> messages;
    while (in.more() && messages.size() < kMostMessages) {
        Message m;
        m.ad.resize(in.byte() % 41);
        const size_t length = (in.byte() | size_t{in.byte()} << 8) % kLongest;
        m.damage = in.byte();
        m.nonce.resize(12);
        for (uint8_t& b : m.nonce) b = in.byte();
        for (uint8_t& b : m.ad) b = in.byte();
        // The message's bytes follow from one input byte, so that long
        // messages come from short inputs.
        const uint8_t seed = in.byte();
        m.plain.resize(length);
        for (size_t i = 0; i < length; ++i) m.plain[i] = static_cast<uint8_t>(seed + i * 131);
        m.gather_offset = in.byte() * length / 255;
        m.gather_length = in.byte() * (length - m.gather_offset) / 255;
        messages.push_back(std::move(m));
    }
    const size_t count = messages.size();

    std::vector<std::vector<uint8_t>> alone(count), batch(count), sources(count);
    std::vector<AeadGather> gathers(count);
    std::vector<AeadSealJob> seals(count);
    for (size_t i = 0; i < count; ++i) {
        const Message& m = messages[i];
        alone[i].resize(m.plain.size() + kAeadTagSize);
        aead_seal(key, m.nonce.data(), m.ad.data(), m.ad.size(), m.plain.data(), m.plain.size(), alone[i].data());
        batch[i] = m.plain;
        batch[i].resize(m.plain.size() + kAeadTagSize);
        const auto from = m.plain.begin() + static_cast<std::ptrdiff_t>(m.gather_offset);
        sources[i].assign(from, from + static_cast<std::ptrdiff_t>(m.gather_length));
        std::memset(batch[i].data() + m.gather_offset, 0xEE, m.gather_length);
        gathers[i] = {m.gather_offset, sources[i].data(), m.gather_length};
        seals[i] = {m.nonce.data(), m.ad.data(), m.ad.size(), batch[i].data(), m.plain.size(), nullptr, nullptr,
                    &gathers[i], 1};
    }
    if (!aead_seal_batch(key, nullptr, seals.data(), count)) std::abort();
    if (batch != alone) std::abort();

    std::vector<AeadOpenJob> opens(count);
    std::vector<int64_t> results(count);
    for (size_t i = 0; i < count; ++i) {
        const Message& m = messages[i];
        size_t length = batch[i].size();
        if (m.damage % 8 == 1) batch[i][m.damage % batch[i].size()] ^= 0x01;
        if (m.damage % 8 == 2) length = m.damage % kAeadTagSize;
        alone[i] = batch[i];
        results[i] = aead_open_in_place(key, m.nonce.data(), m.ad.data(), m.ad.size(), alone[i].data(), length);
        opens[i] = {m.nonce.data(), m.ad.data(), m.ad.size(), batch[i].data(), length};
    }
    aead_open_batch(key, opens.data(), count);
    for (size_t i = 0; i < count; ++i)
        if (opens[i].opened != (results[i] >= 0)) std::abort();
    if (batch != alone) std::abort();
    detail::force_crypto_tier(std::nullopt);
    return 0;
}
