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

namespace libkvel::test {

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

inline std::string hex(const std::vector<uint8_t>& bytes) { return hex(bytes.data(), bytes.size()); }

// A Wycheproof (or other) vector file under the shared folder.
inline nlohmann::json load_shared_json(const std::string& relative) {
    std::ifstream in(std::string(TB_SHARED_DIR) + "/" + relative);
    if (!in) throw std::runtime_error("cannot open " + relative);
    return nlohmann::json::parse(in);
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

}  // namespace libkvel::test
