#include "engine/src/people/certificate.h"

#include <gtest/gtest.h>

#include "engine/src/people/people_testing.h"

namespace tolvenbridge {
namespace {

libkvel::PeerId node(uint8_t fill) {
    libkvel::PeerId id;
    id.bytes.fill(fill);
    return id;
}

libkvel::Bytes signed_certificate() {
    const PersonKey key = testing::fixed_person_key(7);
    DeviceCertificate certificate = make_certificate(key, node(0x42));
    certificate.room.fill(0x5a);
    return write_certificate(certificate);
}

TEST(Certificates, WellFormedRoundTrip) {
    const PersonKey key = testing::fixed_person_key(7);
    const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count();
    DeviceCertificate certificate = make_certificate(key, node(0x42));
    EXPECT_EQ(certificate.room, Secret16{});
    EXPECT_GE(certificate.issued, static_cast<uint64_t>(before));
    certificate.room.fill(0x5a);
    const libkvel::Bytes bytes = write_certificate(certificate);
    ASSERT_EQ(bytes.size(), kCertificateSize);
    EXPECT_EQ(bytes[0], 1);
    EXPECT_EQ(read_certificate(bytes), certificate);
    EXPECT_EQ(check_certificate(bytes, node(0x42)), certificate);
    EXPECT_TRUE(verify_certificate(certificate));
    EXPECT_EQ(certificate_message(certificate.person, certificate.device, certificate.issued).size(),
              kCertificateMessageSize);

    libkvel::Bytes longer = bytes;
    longer.resize(160, 0xee);
    EXPECT_EQ(read_certificate(longer), certificate);
}

TEST(Certificates, RefusedForms) {
    const libkvel::Bytes bytes = signed_certificate();
    EXPECT_FALSE(read_certificate(libkvel::ByteView(bytes).first(152)));
    EXPECT_FALSE(read_certificate({}));
    libkvel::Bytes version_two = bytes;
    version_two[0] = 2;
    EXPECT_FALSE(read_certificate(version_two));
    EXPECT_FALSE(check_certificate(bytes, node(0x43)));
}

// The signature covers the version, both keys, the time and itself; the
// room value rides outside it.
TEST(Certificates, EveryBitFlip) {
    const libkvel::Bytes bytes = signed_certificate();
    const DeviceCertificate original = *read_certificate(bytes);
    for (size_t index = 0; index < kCertificateSize; ++index) {
        for (int bit = 0; bit < 8; ++bit) {
            libkvel::Bytes flipped = bytes;
            flipped[index] ^= static_cast<uint8_t>(1 << bit);
            const std::optional<DeviceCertificate> read = read_certificate(flipped);
            if (index < 137) {
                EXPECT_FALSE(read) << "byte " << index << " bit " << bit;
            } else {
                ASSERT_TRUE(read) << "byte " << index << " bit " << bit;
                EXPECT_NE(read->room, original.room);
                DeviceCertificate same_but_room = *read;
                same_but_room.room = original.room;
                EXPECT_EQ(same_but_room, original);
            }
        }
    }
}

}  // namespace
}  // namespace tolvenbridge
