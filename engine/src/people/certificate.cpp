#include "engine/src/people/certificate.h"

#include <chrono>
#include <cstring>

namespace tolvenbridge {
namespace {

constexpr std::string_view kCertificateLabel = "tolvenbridge certificate 1";

uint64_t read_u64_be(const uint8_t* p) {
    uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value = (value << 8) | p[i];
    return value;
}

}  // namespace

libkvel::Bytes certificate_message(const PersonId& person, const libkvel::PeerId& device, uint64_t issued) {
    libkvel::Bytes message;
    message.reserve(kCertificateMessageSize);
    const libkvel::ByteView label = libkvel::as_bytes(kCertificateLabel);
    message.insert(message.end(), label.begin(), label.end());
    message.insert(message.end(), person.bytes.begin(), person.bytes.end());
    message.insert(message.end(), device.bytes.begin(), device.bytes.end());
    append_u64_be(message, issued);
    return message;
}

DeviceCertificate make_certificate(const PersonKey& key, const libkvel::PeerId& device) {
    DeviceCertificate certificate;
    certificate.person = key.person_id();
    certificate.device = device;
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
    certificate.issued = seconds < 0 ? 0 : static_cast<uint64_t>(seconds);
    certificate.signature =
        sign_with_key(key, certificate_message(certificate.person, certificate.device, certificate.issued));
    return certificate;
}

libkvel::Bytes write_certificate(const DeviceCertificate& certificate) {
    libkvel::Bytes bytes;
    bytes.reserve(kCertificateSize);
    bytes.push_back(1);
    bytes.insert(bytes.end(), certificate.person.bytes.begin(), certificate.person.bytes.end());
    bytes.insert(bytes.end(), certificate.device.bytes.begin(), certificate.device.bytes.end());
    append_u64_be(bytes, certificate.issued);
    bytes.insert(bytes.end(), certificate.signature.begin(), certificate.signature.end());
    bytes.insert(bytes.end(), certificate.room.begin(), certificate.room.end());
    return bytes;
}

std::optional<DeviceCertificate> read_certificate(libkvel::ByteView bytes) {
    if (bytes.size() < kCertificateSize || bytes[0] != 1) return std::nullopt;
    DeviceCertificate certificate;
    const uint8_t* p = bytes.data();
    std::memcpy(certificate.person.bytes.data(), p + 1, 32);
    std::memcpy(certificate.device.bytes.data(), p + 33, 32);
    certificate.issued = read_u64_be(p + 65);
    std::memcpy(certificate.signature.data(), p + 73, 64);
    std::memcpy(certificate.room.data(), p + 137, 16);
    if (!verify_certificate(certificate)) return std::nullopt;
    return certificate;
}

std::optional<DeviceCertificate> check_certificate(libkvel::ByteView bytes, const libkvel::PeerId& device) {
    std::optional<DeviceCertificate> certificate = read_certificate(bytes);
    if (!certificate || certificate->device != device) return std::nullopt;
    return certificate;
}

bool verify_certificate(const DeviceCertificate& certificate) {
    return check_signature(certificate.person.bytes,
                           certificate_message(certificate.person, certificate.device, certificate.issued),
                           certificate.signature);
}

}  // namespace tolvenbridge
