#pragma once

#include <cstdint>
#include <optional>

#include "engine/src/people/eddsa.h"
#include "engine/src/people/links.h"
#include "engine/src/people/person_key.h"
#include "libkvel/core/bytes.h"
#include "libkvel/crypto/peer_id.h"

// A person's signed statement that one node is theirs. Anyone can check it
// without asking anybody; the room value rides along unsigned, so whoever
// forwards a certificate may replace it.
namespace tolvenbridge {

inline constexpr size_t kCertificateSize = 153;
inline constexpr size_t kCertificateMessageSize = 98;

struct DeviceCertificate {
    PersonId person;
    libkvel::PeerId device;
    uint64_t issued = 0;  // Unix seconds
    EddsaSignature signature{};
    Secret16 room{};
    bool operator==(const DeviceCertificate&) const = default;
};

libkvel::Bytes certificate_message(const PersonId& person, const libkvel::PeerId& device, uint64_t issued);
// Issued now and signed; the room value is zero for the caller to fill in.
DeviceCertificate make_certificate(const PersonKey& key, const libkvel::PeerId& device);
libkvel::Bytes write_certificate(const DeviceCertificate& certificate);
// A value only for a well-formed certificate whose signature holds; bytes
// past the 153rd are ignored. Neither the issue time nor the room value is
// examined.
std::optional<DeviceCertificate> read_certificate(libkvel::ByteView bytes);
// read_certificate, and it must certify exactly this node.
std::optional<DeviceCertificate> check_certificate(libkvel::ByteView bytes, const libkvel::PeerId& device);
bool verify_certificate(const DeviceCertificate& certificate);

}  // namespace tolvenbridge
