#pragma once

// Shared by this folder's tests and benchmarks only.

#include <cstdint>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "libkvel/crypto/crypto_tier.h"

namespace libkvel::test {

// RFC 8439's "Any submission to the IETF ..." text, the message of several
// of its vectors.
inline constexpr char kIetfContributionHex[] =
    "416e79207375626d697373696f6e20746f20746865204945544620696e74656e646564206279207468652043"
    "6f6e7472696275746f7220666f72207075626c69636174696f6e20617320616c6c206f722070617274206f66"
    "20616e204945544620496e7465726e65742d4472616674206f722052464320616e6420616e79207374617465"
    "6d656e74206d6164652077697468696e2074686520636f6e74657874206f6620616e20494554462061637469"
    "7669747920697320636f6e7369646572656420616e20224945544620436f6e747269627574696f6e222e2053"
    "7563682073746174656d656e747320696e636c756465206f72616c2073746174656d656e747320696e204945"
    "54462073657373696f6e732c2061732077656c6c206173207772697474656e20616e6420656c656374726f6e"
    "696320636f6d6d756e69636174696f6e73206d61646520617420616e792074696d65206f7220706c6163652c"
    "207768696368206172652061646472657373656420746f";

inline std::vector<uint8_t> unhex(std::string_view text) {
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        throw std::invalid_argument("not a hex digit");
    };
    if (text.size() % 2 != 0) throw std::invalid_argument("odd hex length");
    std::vector<uint8_t> bytes(text.size() / 2);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>(nibble(text[2 * i]) << 4 | nibble(text[2 * i + 1]));
    return bytes;
}

inline std::string hex(const uint8_t* data, size_t length) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < length; ++i) {
        text += kDigits[data[i] >> 4];
        text += kDigits[data[i] & 0xf];
    }
    return text;
}

inline std::string hex(const std::vector<uint8_t>& bytes) {
    return hex(bytes.data(), bytes.size());
}

// The reference libraries declare their pointers non-null even for empty
// inputs; an empty vector's data() may be null.
inline const uint8_t* nonnull(const std::vector<uint8_t>& bytes) {
    static const uint8_t kNothing = 0;
    return bytes.empty() ? &kNothing : bytes.data();
}

inline uint8_t* nonnull(std::vector<uint8_t>& bytes) {
    static uint8_t nothing = 0;
    return bytes.empty() ? &nothing : bytes.data();
}

// A vector file of this folder's testdata/ (the Wycheproof files keep their
// licence beside them).
inline nlohmann::json load_testdata_json(const std::string& relative) {
    std::ifstream in(std::string(TB_SOURCE_DIR) + "/libkvel/crypto/testdata/" + relative);
    if (!in) throw std::runtime_error("cannot open " + relative);
    return nlohmann::json::parse(in);
}

// Runs the dispatchers on tier for the scope (which must be supported), then
// back on the CPU's best.
class ForcedTier {
public:
    explicit ForcedTier(CryptoTier tier) {
        if (!detail::force_crypto_tier(tier)) throw std::logic_error("tier not supported");
    }
    ~ForcedTier() { detail::force_crypto_tier(std::nullopt); }
    ForcedTier(const ForcedTier&) = delete;
    ForcedTier& operator=(const ForcedTier&) = delete;
};

// Every tier this CPU supports, slowest first.
inline std::vector<CryptoTier> supported_tiers() {
    std::vector<CryptoTier> tiers;
    for (CryptoTier tier : {CryptoTier::portable, CryptoTier::avx2, CryptoTier::avx512})
        if (tier <= crypto_tier_supported()) tiers.push_back(tier);
    return tiers;
}

inline const char* tier_name(CryptoTier tier) {
    switch (tier) {
        case CryptoTier::portable: return "portable";
        case CryptoTier::avx2: return "avx2";
        case CryptoTier::avx512: return "avx512";
    }
    return "?";
}

// Deterministic inputs for the differential tests, so a failure repeats.
class TestRandom {
public:
    explicit TestRandom(uint64_t seed) : engine_(seed) {}
    std::vector<uint8_t> bytes(size_t length) {
        std::vector<uint8_t> out(length);
        for (auto& b : out) b = static_cast<uint8_t>(engine_());
        return out;
    }
    size_t below(size_t bound) { return static_cast<size_t>(engine_() % bound); }

private:
    std::mt19937_64 engine_;
};

// Three chunk lengths that add up to length, any of them possibly 0.
inline std::vector<size_t> random_chunks(TestRandom& random, size_t length) {
    size_t a = random.below(length + 1);
    size_t b = random.below(length - a + 1);
    return {a, b, length - a - b};
}

// The digest of message fed to an incremental hash (init, update, finish)
// in the given chunks.
template <class Context>
std::string digest_in_chunks(const std::vector<uint8_t>& message,
                             const std::vector<size_t>& chunks) {
    Context context;
    context.init();
    size_t offset = 0;
    for (size_t chunk : chunks) {
        context.update(message.data() + offset, chunk);
        offset += chunk;
    }
    uint8_t out[32];
    context.finish(out);
    return hex(out, sizeof out);
}

}  // namespace libkvel::test
