#include "libkvel/security/plaintext_security.h"

#include <gtest/gtest.h>

#include <string>

#include "libkvel/security/test_support.h"

namespace libkvel {
namespace {

using test_support::logged;

NodeIdentity identity_with_id(uint8_t first) {
    NodeIdentity identity;
    KeyPair::generate(identity.key_pair);
    identity.peer_id.bytes[0] = first;
    return identity;
}

TEST(PlaintextSecurity, HelloExchangeReportsTheClaimedIds) {
    PlaintextSecurity alice(identity_with_id(0xaa), "tolvenbridge/1");
    PlaintextSecurity bob(identity_with_id(0xbb), "tolvenbridge/1");
    auto initiator = alice.create_handshaker(HandshakeRole::Initiator);
    auto responder = bob.create_handshaker(HandshakeRole::Responder);

    Bytes hello;
    ASSERT_TRUE(initiator->start(hello));
    const std::string label = std::string("libkvel-proto") + '\x1f' + "tolvenbridge/1";
    ASSERT_EQ(hello.size(), 2 + label.size() + 32);
    EXPECT_EQ(hello[0], 0);
    EXPECT_EQ(hello[1], label.size());
    EXPECT_EQ(std::string(hello.begin() + 2, hello.begin() + 2 + static_cast<std::ptrdiff_t>(label.size())), label);
    EXPECT_EQ(PeerId::from_bytes(ByteView(hello).last(32)), alice.local_peer_id());
    Bytes nothing;
    ASSERT_TRUE(responder->start(nothing));
    EXPECT_TRUE(nothing.empty());

    Bytes reply;
    const HandshakeResult at_responder = responder->on_message(hello, reply);
    ASSERT_EQ(at_responder.status, HandshakeStatus::Done);
    EXPECT_EQ(at_responder.peer, alice.local_peer_id());
    ASSERT_EQ(reply.size(), 2 + label.size() + 32);
    Bytes none;
    const HandshakeResult at_initiator = initiator->on_message(reply, none);
    ASSERT_EQ(at_initiator.status, HandshakeStatus::Done);
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(at_initiator.peer, bob.local_peer_id());
    ASSERT_NE(at_initiator.session, nullptr);
    EXPECT_EQ(at_initiator.session->peer_id(), bob.local_peer_id());
}

TEST(PlaintextSecurity, HelloMustMatch) {
    PlaintextSecurity alice(identity_with_id(1), "tolvenbridge/1");
    Bytes good;
    alice.create_handshaker(HandshakeRole::Initiator)->start(good);
    Bytes label_byte = good;
    label_byte[2 + 13] ^= 0x01;  // the 0x1F marker
    Bytes length_field = good;
    length_field[1] ^= 0x01;
    Bytes padded = good;
    padded.resize(good.size() + 6, 0xee);
    struct Row {
        const char* name;
        Bytes message;
        bool accepted;
    };
    const Row rows[] = {
        {"as sent", good, true},
        {"six bytes after the id are ignored", padded, true},
        {"label differs in one byte", label_byte, false},
        {"another label length", length_field, false},
        {"id one byte short", Bytes(good.begin(), good.end() - 1), false},
        {"length field alone", Bytes(good.begin(), good.begin() + 2), false},
        {"one byte", Bytes(good.begin(), good.begin() + 1), false},
        {"empty", {}, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto responder = alice.create_handshaker(HandshakeRole::Responder);
        Bytes out;
        const HandshakeResult result = responder->on_message(row.message, out);
        if (row.accepted) {
            ASSERT_EQ(result.status, HandshakeStatus::Done);
            EXPECT_EQ(result.peer, alice.local_peer_id());
            EXPECT_EQ(out.size(), good.size());
        } else {
            EXPECT_EQ(result.status, HandshakeStatus::Failed);
            EXPECT_EQ(result.session, nullptr);
            EXPECT_TRUE(out.empty());
        }
    }
    PlaintextSecurity other_label(identity_with_id(2), "tolvenbridge/2");
    Bytes foreign;
    other_label.create_handshaker(HandshakeRole::Initiator)->start(foreign);
    Bytes out;
    EXPECT_EQ(alice.create_handshaker(HandshakeRole::Responder)->on_message(foreign, out).status,
              HandshakeStatus::Failed);
}

TEST(PlaintextSecurity, SessionProtectsNothing) {
    PeerId peer;
    peer.bytes[5] = 9;
    const PlaintextSession session(peer);
    EXPECT_EQ(session.overhead(), 0u);
    EXPECT_FALSE(session.encrypted());
    EXPECT_EQ(session.peer_id(), peer);
    Bytes data = {1, 2, 3, 4};
    const Bytes before = data;
    session.seal(1, {}, data.data(), data.size());
    EXPECT_EQ(data, before);
    EXPECT_EQ(session.open(1, {}, data.data(), data.size()), std::optional<size_t>(4));
    EXPECT_EQ(data, before);
    uint8_t sample[16] = {0xff};
    uint8_t mask[5] = {1, 1, 1, 1, 1};
    session.header_mask(true, sample, mask);
    EXPECT_EQ(Bytes(mask, mask + 5), Bytes(5, 0));
}

// It keeps the identity's key pair it never uses, and wipes it as the Noise
// provider does when it goes.
TEST(PlaintextSecurity, DestructionLeavesNoKey) {
    NodeIdentity identity = identity_with_id(0xaa);
    const Bytes private_key(identity.key_pair.private_key, identity.key_pair.private_key + 32);
    const Bytes public_key(identity.key_pair.public_key, identity.key_pair.public_key + 32);
    test_support::Remains<PlaintextSecurity> provider;
    {
        LogCapture quiet(LogLevel::Error);  // it warns that security is off
        provider.make(std::move(identity), "x");
    }
    const test_support::Leftovers found = leftovers(
        provider, {{"private key", private_key}, {"public key", public_key}}, [&] { provider.destroy(); });
    EXPECT_EQ(found.absent_while_alive, std::vector<std::string>{});
    EXPECT_EQ(found.left, std::vector<std::string>{});
}

TEST(PlaintextSecurity, ChoosingItWarnsAndDropsTheKeys) {
    NodeIdentity identity = identity_with_id(7);
    LogCapture log(LogLevel::Warn);
    PlaintextSecurity provider(std::move(identity), "x");
    EXPECT_TRUE(logged(log, "[WARN ] [noise] Security is off: links are neither encrypted nor authenticated"))
        << log.text();
    EXPECT_FALSE(identity.key_pair.present);
    EXPECT_EQ(provider.local_peer_id().bytes[0], 7);
    Bytes out;
    EXPECT_TRUE(provider.create_handshaker(static_cast<HandshakeRole>(2))->start(out));
    EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace libkvel
