// The file-transfer message reader on arbitrary payloads: nothing may read
// past the bytes (the sanitizers watch an exact-size copy), and every message
// it accepts must write back as bytes that read to the same message.

#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <memory>
#include <type_traits>
#include <variant>

#include "libkvel/transfer/transfer_message.h"

namespace {

using namespace libkvel;
using namespace libkvel::transfer;

bool same(const Message& a, const Message& b) {
    if (a.index() != b.index()) return false;
    if (const auto* chunk = std::get_if<ChunkMessage>(&a)) {
        const auto& other = std::get<ChunkMessage>(b);
        return chunk->id == other.id && chunk->file_index == other.file_index && chunk->offset == other.offset &&
               std::equal(chunk->data.begin(), chunk->data.end(), other.data.begin(), other.data.end());
    }
    return std::visit(
        [&](const auto& m) {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, ChunkMessage>) {
                return false;
            } else {
                return m == std::get<T>(b);
            }
        },
        a);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::unique_ptr<uint8_t[]> exact(new uint8_t[size]);
    std::copy(data, data + size, exact.get());
    const std::optional<Message> message = read_message(ByteView(exact.get(), size));
    if (!message) return 0;
    if (const auto* short_manifest = std::get_if<ShortManifest>(&*message)) {
        if (short_manifest->remaining / 10 >= short_manifest->claimed) std::abort();
        return 0;
    }
    const Bytes again = write_message(*message);
    if (again.size() > size) std::abort();  // the reader keeps nothing it did not read
    const std::optional<Message> reread = read_message(again);
    if (!reread || !same(*message, *reread)) std::abort();
    return 0;
}
