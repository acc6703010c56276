// Any bytes as a WAV file: the reader must stay within them and give only
// whole frames of what they hold.
#include "engine/src/call/e2e/wav_file.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::optional<tolvenbridge::e2e::Sound> sound = tolvenbridge::e2e::parse_wav({data, size});
    // Each frame takes at least two bytes of the input.
    if (sound && sound->mono.size() > size / 2) std::abort();
    return 0;
}
