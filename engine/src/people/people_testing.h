#pragma once

// What the people folder's tests, benchmarks and fuzz targets share: the
// known-answer files in testdata/ and fixed keys. For tests only.

#include <cstdio>
#include <fstream>
#include <optional>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>

#include "engine/src/people/person_key.h"
#include "libkvel/security/test_support.h"

namespace tolvenbridge::testing {

using libkvel::test_support::from_hex;
using libkvel::test_support::to_hex;

inline std::string testdata_path(const std::string& name) {
    return std::string(TB_SOURCE_DIR) + "/engine/src/people/testdata/" + name;
}

// "name value" lines; '#' starts a comment line.
inline std::map<std::string, std::string> read_answers(const std::string& name) {
    std::ifstream in(testdata_path(name));
    if (!in) throw std::runtime_error("cannot open " + name);
    std::map<std::string, std::string> answers;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        std::string key, value;
        fields >> key >> value;
        answers[key] = value;
    }
    return answers;
}

template <size_t N>
std::array<uint8_t, N> array_of_hex(std::string_view text) {
    const libkvel::Bytes bytes = from_hex(text);
    if (bytes.size() != N) throw std::invalid_argument("wrong hex length");
    std::array<uint8_t, N> out{};
    std::copy(bytes.begin(), bytes.end(), out.begin());
    return out;
}

// What a shell command printed, or no value when it could not run or failed
// (the program is missing): the caller skips its comparison then.
inline std::optional<std::string> command_output(const std::string& command) {
    FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r");
    if (pipe == nullptr) return std::nullopt;
    std::string out;
    char chunk[256];
    size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) out.append(chunk, got);
    if (::pclose(pipe) != 0) return std::nullopt;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

// A key from a seed of one repeated byte, so tests can tell keys apart.
inline PersonKey fixed_person_key(uint8_t fill) {
    EddsaSeed seed;
    seed.fill(fill);
    return key_from_seed(seed);
}

}  // namespace tolvenbridge::testing
