// read_person_key on arbitrary text: nothing may be read past the text, and
// an accepted key must write as the 89-byte file that reads back to it.

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "engine/src/people/person_key.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tolvenbridge;
    const std::unique_ptr<char[]> exact(new char[size]);
    std::copy(data, data + size, exact.get());
    const std::optional<PersonKey> key = read_person_key({exact.get(), size});
    if (!key) return 0;
    const std::string text = person_key_text(*key);
    const std::optional<PersonKey> again = read_person_key(text);
    if (text.size() != 89 || !again || again->public_key != key->public_key) std::abort();
    return 0;
}
