/*
 * Joins Noise handshakers in memory, passing each one's output to the other, and checks the
 * results, sessions and log lines that come out. Most handshakes go through a shared driver loop,
 * while tests that need to see or damage single messages pass them by hand. Further tests use one
 * provider and its sessions from several threads, and look for key bytes left in the trace or in a
 * destroyed provider. A log capture has to exist before the calls whose lines it is meant to see.
 */
#include "libkvel/security/noise_security.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <thread>

#include "libkvel/core/log_limit.h"
#include "libkvel/core/steady_clock.h"
#include "libkvel/security/test_support.h"

namespace libkvel {
namespace {

using test_support::logged;
using test_support::times_logged;
using test_support::make_identity;
using test_support::to_hex;

// Each side holds the result of the last message it received, because the driver overwrites it
// every time; a completed link therefore shows Done on both sides.
struct Link {
    HandshakeResult initiator;
    HandshakeResult responder;
    std::vector<size_t> sizes;  // each message as it crossed
};

// Drives two handshakers against each other the way a transport does.
Link run(Handshaker& initiator, Handshaker& responder) {
    // Both sides are started first, and the responder must produce nothing; the initiator's
    // message 0 in out is what sets the loop going.
    Link link;
    Bytes out;
    EXPECT_TRUE(initiator.start(out));
    Bytes nothing;
    EXPECT_TRUE(responder.start(nothing));
    EXPECT_TRUE(nothing.empty());
    bool to_responder = true;
    // An empty reply ends the exchange. In a good handshake the responder has no answer to message
    // 2, so the loop stops after three messages of 32, 96 and 64 bytes.
    while (!out.empty()) {
        link.sizes.push_back(out.size());
        Bytes reply;
        HandshakeResult result = (to_responder ? responder : initiator).on_message(out, reply);
        // Saved now because result is moved from before the check below.
        const HandshakeStatus status = result.status;
        (to_responder ? link.responder : link.initiator) = std::move(result);
        // The other side keeps its earlier result, so a link can end with one side Failed and the
        // other still InProgress.
        if (status == HandshakeStatus::Failed) break;
        out = std::move(reply);
        to_responder = !to_responder;
    }
    return link;
}

// Passes the three messages by hand, so that each size and the result between them can be checked,
// which the driver loop would hide.
TEST(NoiseSecurity, HandshakersJoinedInMemory) {
    NodeIdentity a = make_identity();
    NodeIdentity b = make_identity();
    NoiseSecurity alice(std::move(a), "tolvenbridge/1");
    NoiseSecurity bob(std::move(b), "tolvenbridge/1");
    auto initiator = alice.create_handshaker(HandshakeRole::Initiator);
    auto responder = bob.create_handshaker(HandshakeRole::Responder);

    Bytes m0;
    ASSERT_TRUE(initiator->start(m0));
    // Message 0 is just the initiator's ephemeral public key, 32 bytes in the clear.
    ASSERT_EQ(m0.size(), 32u);
    Bytes m1;
    HandshakeResult r0 = responder->on_message(m0, m1);
    EXPECT_EQ(r0.status, HandshakeStatus::InProgress);
    EXPECT_EQ(r0.session, nullptr);
    EXPECT_TRUE(r0.peer.is_zero());
    // 32 bytes of ephemeral key, 32 + 16 for the sealed static key and its tag, and 16 for the tag
    // of an empty payload: 96.
    ASSERT_EQ(m1.size(), 96u);
    Bytes m2;
    HandshakeResult done_initiator = initiator->on_message(m1, m2);
    // The initiator finishes one message earlier than the responder, yet m2 must still be
    // delivered or the other end never completes.
    ASSERT_EQ(done_initiator.status, HandshakeStatus::Done);
    // No ephemeral key this time: 48 bytes of sealed static key and a 16-byte payload tag make 64.
    ASSERT_EQ(m2.size(), 64u);
    Bytes none;
    HandshakeResult done_responder = responder->on_message(m2, none);
    ASSERT_EQ(done_responder.status, HandshakeStatus::Done);
    EXPECT_TRUE(none.empty());

    EXPECT_EQ(done_initiator.peer, bob.local_peer_id());
    EXPECT_EQ(done_responder.peer, alice.local_peer_id());
    ASSERT_NE(done_initiator.session, nullptr);
    ASSERT_NE(done_responder.session, nullptr);
    EXPECT_EQ(done_initiator.session->peer_id(), bob.local_peer_id());
    EXPECT_TRUE(done_initiator.session->encrypted());

    const Bytes plaintext = {'h', 'e', 'l', 'l', 'o'};
    Bytes data = plaintext;
    // seal works in place and writes its tag after the plaintext, so the buffer must have the room
    // beforehand: 5 + 16 = 21 bytes.
    data.resize(plaintext.size() + done_initiator.session->overhead());
    done_initiator.session->seal(3, {}, data.data(), plaintext.size());
    // The number has to match the one given to seal, since the nonce is made from it.
    const std::optional<size_t> opened = done_responder.session->open(3, {}, data.data(), data.size());
    ASSERT_TRUE(opened.has_value());
    // Only the first *opened bytes are plaintext; the buffer still has its full length with the
    // tag at the end.
    EXPECT_EQ(Bytes(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(*opened)), plaintext);
}

// Message 0 has nothing encrypted in it, so the responder accepts it despite the other label and
// answers with 96 bytes. The prologues only clash when the initiator decrypts message 1, which is
// why the failure shows on its side.
TEST(NoiseSecurity, DifferentProtocolLabelsFailAtMessageOne) {
    NoiseSecurity alice(make_identity(), "tolvenbridge/1");
    NoiseSecurity bob(make_identity(), "tolvenbridge/2");
    auto initiator = alice.create_handshaker(HandshakeRole::Initiator);
    auto responder = bob.create_handshaker(HandshakeRole::Responder);
    LogCapture log(LogLevel::Debug);
    const Link link = run(*initiator, *responder);
    EXPECT_EQ(link.sizes, (std::vector<size_t>{32, 96}));
    EXPECT_EQ(link.initiator.status, HandshakeStatus::Failed);
    EXPECT_EQ(link.initiator.session, nullptr);
    EXPECT_TRUE(logged(log, "Handshake step failed: decrypt-failed (initiator)")) << log.text();
}

// The honest side as a transport drives it: a handshaker from the provider.
struct HandshakerSide {
    std::unique_ptr<Handshaker> handshaker;
    HandshakeStatus status = HandshakeStatus::InProgress;

    HandshakerSide(const NoiseSecurity& provider, bool initiator)
        : handshaker(provider.create_handshaker(initiator ? HandshakeRole::Initiator : HandshakeRole::Responder)) {}
    Bytes begin() {
        Bytes out;
        EXPECT_TRUE(handshaker->start(out));
        return out;
    }
    // No value means the handshake failed, while empty bytes mean the message was accepted and
    // needs no answer. A failure must also leave no reply, no session and no peer id behind.
    std::optional<Bytes> receive(ByteView message) {
        Bytes out;
        const HandshakeResult result = handshaker->on_message(message, out);
        status = result.status;
        if (status != HandshakeStatus::Failed) return out;
        EXPECT_TRUE(out.empty());
        EXPECT_EQ(result.session, nullptr);
        EXPECT_TRUE(result.peer.is_zero());
        return std::nullopt;
    }
    bool ready() const { return status == HandshakeStatus::Done; }
};

// A peer without private keys is never reported as authenticated: each
// small-order point fails the handshake in the step that received it.
TEST(NoiseSecurity, SmallOrderKeysFailTheHandshake) {
    NoiseSecurity provider(make_identity(), "tolvenbridge/1");
    const Bytes& prologue = provider.prologue();
    LogCapture quiet(LogLevel::Error);
    for (const char* hex : test_support::kSmallOrderPoints) {
        const Bytes point = test_support::from_hex(hex);
        for (const test_support::SmallOrderSlot slot : test_support::kSmallOrderSlots) {
            SCOPED_TRACE(std::string(test_support::slot_name(slot)) + " = " + hex);
            test_support::SmallOrderPeer peer(slot, point, prologue);
            // The honest side always takes the role that the peer does not play.
            HandshakerSide side(provider, !peer.initiator());
            const test_support::SmallOrderOutcome outcome = test_support::meet(side, peer);
            // Being refused at some point is not enough: it has to happen at the very message that
            // carried the bad point.
            EXPECT_EQ(outcome.refused_at, test_support::slot_message(slot));
            EXPECT_FALSE(outcome.completed);
        }
    }
    // The control run: given an empty point, the same peer uses real keys and must complete.
    // Without it, a peer that could never finish a handshake would make the refusals above look
    // right.
    for (const test_support::SmallOrderSlot slot : test_support::kSmallOrderSlots) {
        SCOPED_TRACE(std::string(test_support::slot_name(slot)) + " with real keys");
        test_support::SmallOrderPeer peer(slot, {}, prologue);
        HandshakerSide side(provider, !peer.initiator());
        EXPECT_TRUE(test_support::meet(side, peer).completed);
    }
}

TEST(NoiseSecurity, PrologueIsTheProtocolMarkerAndLabel) {
    NoiseSecurity provider(make_identity(), "label");
    // The label follows a fixed marker and a 0x1f separator. Both ends must build the same bytes,
    // so a change to this layout stops a node from completing handshakes with nodes that use the
    // old one.
    const std::string expected = std::string("libkvel-proto") + '\x1f' + "label";
    EXPECT_EQ(std::string(provider.prologue().begin(), provider.prologue().end()), expected);
    EXPECT_EQ(expected.size(), 13u + 1 + 5);
}

TEST(NoiseSecurity, OversizedAndNoiseMessagesFail) {
    NoiseSecurity provider(make_identity(), "tolvenbridge/1");
    struct Row {
        const char* name;
        size_t size;
        const char* log_line;
    };
    // The two rows sit on either side of the limit. 65536 bytes are refused by the size check
    // before the Noise code runs, while 65535 pass it and fail in the handshake step, hence the
    // different log lines.
    const Row rows[] = {
        {"one byte over the handshake limit", 65536, "Rejecting oversized handshake message (65536 B)"},
        {"largest message, not a handshake", 65535, "Handshake step failed: decrypt-failed (responder)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto responder = provider.create_handshaker(HandshakeRole::Responder);
        Bytes out;
        ASSERT_TRUE(responder->start(out));
        const Bytes message(row.size, 0xc3);
        LogCapture log(LogLevel::Debug);
        const HandshakeResult result = responder->on_message(message, out);
        EXPECT_EQ(result.status, HandshakeStatus::Failed);
        EXPECT_TRUE(out.empty());
        EXPECT_TRUE(logged(log, row.log_line)) << log.text();
    }
}

TEST(NoiseSecurity, EmptyMessageBeforeMessageZeroWaits) {
    NoiseSecurity alice(make_identity(), "x");
    NoiseSecurity bob(make_identity(), "x");
    auto initiator = alice.create_handshaker(HandshakeRole::Initiator);
    auto responder = bob.create_handshaker(HandshakeRole::Responder);
    Bytes out;
    ASSERT_TRUE(responder->start(out));
    // An empty message must not use up the responder's turn: it reports InProgress and writes no
    // reply.
    const HandshakeResult waiting = responder->on_message({}, out);
    EXPECT_EQ(waiting.status, HandshakeStatus::InProgress);
    EXPECT_TRUE(out.empty());
    // The same responder now completes a full handshake, which shows that its state was unharmed.
    // The driver starts it a second time, which does nothing for a responder.
    const Link link = run(*initiator, *responder);
    EXPECT_EQ(link.initiator.status, HandshakeStatus::Done);
    EXPECT_EQ(link.responder.status, HandshakeStatus::Done);
}

TEST(NoiseSecurity, AnyRoleButOneIsAResponder) {
    NoiseSecurity provider(make_identity(), "x");
    for (int32_t role : {0, 2, -1}) {
        SCOPED_TRACE(role);
        auto handshaker = provider.create_handshaker(static_cast<HandshakeRole>(role));
        Bytes out;
        EXPECT_TRUE(handshaker->start(out));
        // This is what tells the roles apart: an initiator's start would have written message 0
        // here.
        EXPECT_TRUE(out.empty());
    }
}

TEST(NoiseSecurity, ConstructionTakesTheKeyPairAway) {
    NodeIdentity identity = make_identity();
    // Copied beforehand, so that both the moved-from identity and the provider can be compared
    // with the original id.
    const PeerId id = identity.peer_id;
    NoiseSecurity provider(std::move(identity), "x");
    const uint8_t zeros[32] = {};
    // Reading identity after std::move is deliberate. The constructor only takes a reference and
    // promises to zero the key pair, so its state is defined and is the thing under test.
    EXPECT_EQ(to_hex(identity.key_pair.private_key, 32), to_hex(zeros, 32));
    EXPECT_EQ(to_hex(identity.key_pair.public_key, 32), to_hex(zeros, 32));
    EXPECT_FALSE(identity.key_pair.present);
    EXPECT_EQ(identity.peer_id, id);
    EXPECT_EQ(provider.local_peer_id(), id);
}

// Peers choose how often their handshakes fail, so what they send must not
// buy a line per failure above DEBUG: every failure is traced at DEBUG, the
// WARN lines stay within the rate limit, and none is an ERROR.
TEST(NoiseSecurity, HostileHandshakesLogBoundedWarnings) {
    NoiseSecurity provider(make_identity(), "tolvenbridge/1");
    NoiseSecurity honest(make_identity(), "tolvenbridge/1");
    const Bytes small_order = test_support::from_hex(test_support::kSmallOrderPoints[0]);
    constexpr int kRounds = 50;
    constexpr int kAttacks = 4;
    LogCapture log(LogLevel::Debug);
    const int64_t began = steady_now_ns();
    for (int round = 0; round < kRounds; ++round) {
        Bytes out;
        auto short_zero = provider.create_handshaker(HandshakeRole::Responder);
        // One byte short of the 32-byte ephemeral key, so reading message 0 fails.
        EXPECT_EQ(short_zero->on_message(Bytes(31, 0x5a), out).status, HandshakeStatus::Failed);

        auto small_zero = provider.create_handshaker(HandshakeRole::Responder);
        // Has the length of a real key, so it gets past the read; the all-zero DH result then
        // stops the responder while it writes message 1.
        EXPECT_EQ(small_zero->on_message(small_order, out).status, HandshakeStatus::Failed);

        auto waiting = provider.create_handshaker(HandshakeRole::Initiator);
        ASSERT_TRUE(waiting->start(out));
        // 96 bytes is the proper size of message 1, so the failure comes from decrypting the
        // static key and not from the length.
        EXPECT_EQ(waiting->on_message(Bytes(96, 0xc3), out).status, HandshakeStatus::Failed);

        auto initiator = honest.create_handshaker(HandshakeRole::Initiator);
        auto responder = provider.create_handshaker(HandshakeRole::Responder);
        Bytes m0, m1, m2;
        ASSERT_TRUE(initiator->start(m0));
        ASSERT_EQ(responder->on_message(m0, m1).status, HandshakeStatus::InProgress);
        // The initiator is already Done here, since only the responder will see the damaged
        // message.
        ASSERT_EQ(initiator->on_message(m1, m2).status, HandshakeStatus::Done);
        // The sealed static key fills bytes 0 to 47 of message 2. Over 50 rounds each of them is
        // hit once, and bytes 0 and 1 a second time, so a flipped bit must be caught wherever it
        // falls, in key or tag.
        m2[round % 48] ^= 0x01;  // within the sealed s
        Bytes none;
        EXPECT_EQ(responder->on_message(m2, none).status, HandshakeStatus::Failed);
        EXPECT_TRUE(none.empty());
    }
    const int64_t elapsed = steady_now_ns() - began;
    // Each of the two call sites (a refused read, a refused write) writes a
    // burst per window; a run spans at most this many windows.
    const size_t windows = 2 + static_cast<size_t>(elapsed / LogRateLimit::kDefaultWindowNs);
    const size_t bound = 2 * windows * LogRateLimit::kDefaultBurst;
    // Every failure must be traced at DEBUG: 50 rounds of 4 attacks give 200 lines.
    EXPECT_EQ(times_logged(log, "Handshake step failed: "), static_cast<size_t>(kRounds * kAttacks));
    EXPECT_LE(times_logged(log, "[WARN ]"), bound) << log.text().substr(0, 4000);
    EXPECT_EQ(times_logged(log, "[ERROR]"), 0u) << log.text().substr(0, 4000);
    // One distinct cause per attack, each expected exactly 50 times. This shows that every attack
    // failed for its own reason and not because of some earlier common error.
    for (const char* trace : {"Read ephemeral failed: input too short (31 < 32)",
                              "DH result is all zero: refused small-order remote key: 00000000...",
                              "Failed to read remote static in message 1",
                              "Failed to read remote static in message 2"}) {
        EXPECT_EQ(times_logged(log, std::string("[DEBUG] [noise] ") + trace), static_cast<size_t>(kRounds))
            << trace;
    }
}

// The provider holds the node's private key for the node's life; once
// destroyed, neither half of the pair is left in its bytes.
TEST(NoiseSecurity, DestructionLeavesNoKey) {
    NodeIdentity identity = make_identity();
    // Both halves are copied first, because constructing the provider zeroes them in identity.
    const Bytes private_key(identity.key_pair.private_key, identity.key_pair.private_key + 32);
    const Bytes public_key(identity.key_pair.public_key, identity.key_pair.public_key + 32);
    test_support::Remains<NoiseSecurity> provider;
    provider.make(std::move(identity), "x");
    // Found by argument-dependent lookup through the type of provider, which is why it needs no
    // namespace prefix.
    const test_support::Leftovers found = leftovers(
        provider, {{"private key", private_key}, {"public key", public_key}}, [&] { provider.destroy(); });
    // Both keys must be found while the provider lives; otherwise finding nothing after
    // destruction would prove nothing.
    EXPECT_EQ(found.absent_while_alive, std::vector<std::string>{});
    EXPECT_EQ(found.left, std::vector<std::string>{});
}

// Throwaway keys still work, but the operator is told that peers will not
// recognise this node again.
TEST(NoiseSecurity, IdentityWithoutKeysIsWarnedAbout) {
    const char* warning = "[WARN ] [noise] Node identity has no key pair: every handshake proves a throwaway "
                          "static key, so this node's id changes with every link and on every start";
    {
        // In place before the provider is built, since the warning is logged by the constructor.
        LogCapture log(LogLevel::Warn);
        NoiseSecurity keyless(NodeIdentity{}, "x");
        EXPECT_TRUE(logged(log, warning)) << log.text();
        NoiseSecurity other(make_identity(), "x");
        // The temporary handshakers live until the end of this full expression, so they outlast
        // the call that uses them.
        const Link link = run(*keyless.create_handshaker(HandshakeRole::Initiator),
                              *other.create_handshaker(HandshakeRole::Responder));
        EXPECT_EQ(link.responder.status, HandshakeStatus::Done);
    }
    // A new capture, opened after the keyless provider's scope has ended, so that its warning
    // cannot be mistaken for one about the keyed provider.
    LogCapture log(LogLevel::Warn);
    NoiseSecurity keyed(make_identity(), "x");
    EXPECT_FALSE(logged(log, "throwaway")) << log.text();
}

// One provider serves every reactor thread without locks, and both ends of a
// link may be used from several threads at once.
TEST(NoiseSecurity, ProviderAndSessionsAcrossThreads) {
    NoiseSecurity alice(make_identity(), "x");
    NoiseSecurity bob(make_identity(), "x");
    // Sized before the threads start and never resized; each thread writes only its own element,
    // so no lock is needed.
    std::vector<Link> links(4);
    {
        std::vector<std::thread> threads;
        for (size_t t = 0; t < links.size(); ++t) {
            // t is captured by value because the loop goes on changing it. The rest can be
            // captured by reference, as the threads are joined before those objects go away.
            threads.emplace_back([&, t] {
                for (int round = 0; round < 10; ++round) {
                    auto initiator = alice.create_handshaker(HandshakeRole::Initiator);
                    auto responder = bob.create_handshaker(HandshakeRole::Responder);
                    // Each round replaces the link before it, so the checks below look at the
                    // tenth handshake of every thread.
                    links[t] = run(*initiator, *responder);
                }
            });
        }
        for (std::thread& thread : threads) thread.join();
    }
    for (const Link& link : links) {
        ASSERT_EQ(link.initiator.status, HandshakeStatus::Done);
        ASSERT_EQ(link.responder.status, HandshakeStatus::Done);
        EXPECT_EQ(link.initiator.peer, bob.local_peer_id());
        EXPECT_EQ(link.responder.peer, alice.local_peer_id());
    }
    const Session& sender = *links[0].initiator.session;
    const Session& receiver = *links[0].responder.session;
    // One counter per thread, read only after the join, so failures can be counted without a lock.
    std::vector<int> refused(4, 0);
    std::vector<std::thread> users;
    for (size_t t = 0; t < refused.size(); ++t) {
        users.emplace_back([&, t] {
            for (uint64_t n = 0; n < 200; ++n) {
                // Gives every thread its own numbers, because a nonce must not repeat under one
                // key. Thread 1 uses 1, 5, 9 up to 797, and the four together cover 0 to 799 once
                // each.
                const uint64_t number = n * 4 + t;
                // 64 bytes of plaintext and 16 for the tag, filled with the low byte of the
                // number: 260 gives 4.
                Bytes data(64 + 16, static_cast<uint8_t>(number));
                sender.seal(number, {}, data.data(), 64);
                const std::optional<size_t> opened = receiver.open(number, {}, data.data(), data.size());
                // Byte 63 is the last of the plaintext, so it shows that the record came back as
                // this number's own.
                if (!opened || *opened != 64 || data[63] != static_cast<uint8_t>(number)) ++refused[t];
            }
        });
    }
    for (std::thread& thread : users) thread.join();
    EXPECT_EQ(refused, std::vector<int>(4, 0));
}

// The whole DEBUG trace of a handshake names keys by 8 hex digits at most.
TEST(NoiseSecurity, DebugTraceHoldsNoSecret) {
    NodeIdentity a = make_identity();
    NodeIdentity b = make_identity();
    // Taken before the providers are built, as construction zeroes the key pairs.
    const std::string a_private = to_hex(a.key_pair.private_key, 32);
    const std::string b_private = to_hex(b.key_pair.private_key, 32);
    NoiseSecurity alice(std::move(a), "tolvenbridge/1");
    NoiseSecurity bob(std::move(b), "tolvenbridge/1");
    std::string trace;
    // Declared outside the block because the session is needed after the capture ends, to compare
    // its transport keys with the trace.
    Link link;
    {
        LogCapture log(LogLevel::Debug);
        auto initiator = alice.create_handshaker(HandshakeRole::Initiator);
        auto responder = bob.create_handshaker(HandshakeRole::Responder);
        link = run(*initiator, *responder);
        trace = log.text();
    }
    ASSERT_EQ(link.initiator.status, HandshakeStatus::Done);
    ASSERT_EQ(link.responder.status, HandshakeStatus::Done);
    // Proves that the trace really holds the DEBUG lines of both sides; the searches for secrets
    // below would pass on an empty trace.
    for (const char* line : {"Session starting as initiator", "Message 1: <- e, ee, s, es",
                             "Handshake complete (initiator)", "Handshake complete (responder)",
                             "Session transport ready - handshake complete"}) {
        EXPECT_NE(trace.find(line), std::string::npos) << line;
    }
    // A 32-byte key in hex is 64 digits, so this catches any whole key, public ones included.
    EXPECT_FALSE(std::regex_search(trace, std::regex("[0-9a-fA-F]{64}"))) << trace;
    // Not even the first bytes of a private key.
    EXPECT_EQ(trace.find(a_private.substr(0, 8)), std::string::npos);
    EXPECT_EQ(trace.find(b_private.substr(0, 8)), std::string::npos);
    // The test seam reads the keys from the concrete adapter, not from the Session interface.
    const auto* session = dynamic_cast<const NoiseSessionAdapter*>(link.initiator.session.get());
    ASSERT_NE(session, nullptr);
    // Four bytes are 8 hex digits, the same prefix length as in the private key checks above.
    EXPECT_EQ(trace.find(to_hex(NoiseTestSeam::send_key(*session), 4)), std::string::npos);
    EXPECT_EQ(trace.find(to_hex(NoiseTestSeam::receive_key(*session), 4)), std::string::npos);
}

}  // namespace
}  // namespace libkvel
