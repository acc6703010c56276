// read_certificate on arbitrary bytes: nothing may be read past the bytes,
// and an accepted certificate must write as its first 153 bytes.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "engine/src/people/certificate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tolvenbridge;
    const std::unique_ptr<uint8_t[]> exact(new uint8_t[size]);
    std::copy(data, data + size, exact.get());
    const std::optional<DeviceCertificate> certificate = read_certificate({exact.get(), size});
    if (!certificate) return 0;
    const libkvel::Bytes written = write_certificate(*certificate);
    if (written.size() != kCertificateSize || std::memcmp(written.data(), exact.get(), kCertificateSize) != 0) {
        std::abort();
    }
    if (!check_certificate({exact.get(), size}, certificate->device)) std::abort();
    return 0;
}
