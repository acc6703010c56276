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
    const std::string prologue = std::string("libkvel-proto") + '\x1f' + "tolvenbridge/1";
    ASSERT_EQ(hello.size(), prologue.size() + 32);
    EXPECT_EQ(std::string(hello.begin(), hello.begin() + static_cast<std::ptrdiff_t>(prologue.size())), prologue);
    Bytes nothing;
    ASSERT_TRUE(responder->start(nothing));
    EXPECT_TRUE(nothing.empty());

    Bytes reply;
    const HandshakeResult at_responder = responder->on_message(hello, reply);
    ASSERT_EQ(at_responder.status, HandshakeStatus::Done);
    EXPECT_EQ(at_responder.peer, alice.local_peer_id());
    ASSERT_EQ(reply.size(), prologue.size() + 32);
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
    PlaintextSecurity other_label(identity_with_id(2), "tolvenbridge/2");
    Bytes good;
    alice.create_handshaker(HandshakeRole::Initiator)->start(good);
    Bytes foreign;
    other_label.create_handshaker(HandshakeRole::Initiator)->start(foreign);
    struct Row {
        const char* name;
        Bytes message;
    };
    const Row rows[] = {
        {"another protocol label", foreign},
        {"id one byte short", Bytes(good.begin(), good.end() - 1)},
        {"one byte too many", [&] { Bytes b = good; b.push_back(0); return b; }()},
        {"empty", {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto responder = alice.create_handshaker(HandshakeRole::Responder);
        Bytes out;
        EXPECT_EQ(responder->on_message(row.message, out).status, HandshakeStatus::Failed);
        EXPECT_TRUE(out.empty());
    }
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
