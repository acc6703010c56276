#pragma once

// Reading the WAV files of a test run: the speech espeak-ng makes and the
// recordings parecord makes of a sink's monitor. Only what those write is
// read; the rest is refused.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tolvenbridge::e2e {

struct Sound {
    uint32_t rate = 0;
    std::vector<float> mono;  // the channels averaged
};

// A WAV's PCM (16-bit integer or 32-bit float, plain or extensible format);
// none for anything else, or a data chunk before a format chunk. A data
// chunk that claims more than the bytes hold is read to their end (a
// recording that was cut short keeps what it has), in whole frames.
std::optional<Sound> parse_wav(std::span<const uint8_t> bytes);
// The same for a file; none when it cannot be read.
std::optional<Sound> read_wav(const std::string& path);

}  // namespace tolvenbridge::e2e
