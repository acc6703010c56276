// BencodeValue::decode on arbitrary datagrams: it must never crash or throw
// anything but its one error, and an accepted value must encode to a
// canonical form, no longer than the input, that decodes to itself.

#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

#include "libkvel/core/bencode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using libkvel::BencodeValue;
    BencodeValue value;
    try {
        value = BencodeValue::decode(data, size);
    } catch (const std::runtime_error& error) {
        if (std::string_view(error.what()) != "Invalid bencode data") std::abort();
        return 0;
    }
    const libkvel::Bytes encoded = value.encode();
    if (encoded.size() > size) std::abort();
    if (BencodeValue::decode(encoded).encode() != encoded) std::abort();
    return 0;
}
