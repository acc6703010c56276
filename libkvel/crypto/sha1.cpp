#include "libkvel/crypto/sha1.h"

#include <cstring>

#include "libkvel/core/byte_order.h"

namespace libkvel {
namespace {


// Used only for short DHT inputs, so bytes go in one at a time.
class Sha1 {
public:
    void add(uint8_t byte) {
        block_[buffered_++] = byte;
        ++hashed_;
        if (buffered_ == 64) {
            compress();
            buffered_ = 0;
        }
    }

    std::string finish_hex() {
        uint64_t bits = hashed_ * 8;
        add(0x80);
        while (buffered_ != 56) add(0);
        for (int i = 7; i >= 0; --i) add(static_cast<uint8_t>(bits >> (8 * i)));
        finished_ = true;
        static constexpr char kDigits[] = "0123456789abcdef";
        std::string text(40, '0');
        for (int i = 0; i < 5; ++i) {
            for (int j = 0; j < 8; ++j)
                text[8 * i + j] = kDigits[(state_[i] >> (28 - 4 * j)) & 0xf];
        }
        return text;
    }

private:
    void compress() {
        uint32_t w[80];
        for (int i = 0; i < 16; ++i) w[i] = byte_order::load32_be(block_ + 4 * i);
        for (int i = 16; i < 80; ++i) w[i] = std::rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
        uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3], e = state_[4];
        for (int i = 0; i < 80; ++i) {
            uint32_t f, k;
            if (i < 20) {
                f = (b & c) | (~b & d);
                k = 0x5A827999;
            } else if (i < 40) {
                f = b ^ c ^ d;
                k = 0x6ED9EBA1;
            } else if (i < 60) {
                f = (b & c) | (b & d) | (c & d);
                k = 0x8F1BBCDC;
            } else {
                f = b ^ c ^ d;
                k = 0xCA62C1D6;
            }
            uint32_t t = std::rotl(a, 5) + f + e + k + w[i];
            e = d;
            d = c;
            c = std::rotl(b, 30);
            b = a;
            a = t;
        }
        state_[0] += a;
        state_[1] += b;
        state_[2] += c;
        state_[3] += d;
        state_[4] += e;
    }

    uint32_t state_[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
    uint8_t block_[64] = {};
    uint64_t buffered_ = 0;
    uint64_t hashed_ = 0;
    bool finished_ = false;
};

std::string sha1_hex_of(const uint8_t* data, size_t length) {
    Sha1 sha1;
    for (size_t i = 0; i < length; ++i) sha1.add(data[i]);
    return sha1.finish_hex();
}

}  // namespace

std::string sha1_hex(std::string_view text) {
    return sha1_hex_of(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

std::string sha1_hex(const std::vector<uint8_t>& bytes) {
    return sha1_hex_of(bytes.data(), bytes.size());
}

}  // namespace libkvel
