/*
 * Runs both ends of the Noise XX handshake inside one process and checks what each message,
 * refusal and leftover byte looks like. Session tests pass bytes through step(), which turns one
 * handshake_step call into an error, a send flag and a message, and feed each message to the other
 * side. Tests of capacities, turns and splitting drive bare HandshakeState objects through
 * start_fixed and exchange instead. Both routes lean on fixed static and ephemeral keys, so a
 * second pair reproduces the first pair's messages byte for byte and can serve as a reference. A
 * state whose read has failed cannot be used again, so each failing case builds a fresh pair.
 */
#include "libkvel/security/noise_handshake.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "libkvel/crypto/hkdf.h"
#include "libkvel/crypto/sha256.h"
#include "libkvel/security/noise_transport_session.h"
#include "libkvel/security/test_support.h"

namespace libkvel {
namespace {

using test_support::fixed_key_pair;
using test_support::from_hex;
using test_support::logged;
using test_support::to_hex;

// Both sides must hash identical prologue bytes. The array holds a control byte and no terminator,
// so its length travels with it wherever it is used.
const Bytes kPrologue = {'l', 'i', 'b', 'k', 'v', 'e', 'l', '-', 'p', 'r', 'o', 't', 'o', 0x1f, 't'};

struct StepOut {
    HandshakeError error;
    bool send;
    Bytes message;
};

// Does one handshake step with room for 65535 bytes, the largest message Noise allows. An empty
// view is passed as null, which means nothing was received. The buffer is then cut to the reported
// length, so a step that writes nothing gives an empty message.
StepOut step(NoiseSession& session, ByteView received) {
    std::vector<uint8_t> buffer(65535);
    size_t length = buffer.size();
    // Starts as true so that a test expecting false passes only if handshake_step itself cleared
    // it.
    bool send = true;
    const HandshakeError error =
        session.handshake_step(received.empty() ? nullptr : received.data(), received.size(), buffer.data(),
                               length, send);
    buffer.resize(length);
    return {error, send, buffer};
}

// Two sessions with fixed keys. The prologues are separate parameters so that a test can make the
// sides disagree; by default both use kPrologue.
struct FixedPair : test_support::FixedSessions {
    explicit FixedPair(const Bytes& initiator_prologue = kPrologue, const Bytes& responder_prologue = kPrologue)
        : FixedSessions(initiator_prologue, responder_prologue) {}
};

// The plain success path with random keys: three messages, then matching transport keys. The
// ASSERT lines guard steps whose output feeds the next one.
TEST(NoiseHandshake, InMemoryExchangeOfThirtyTwoNinetySixSixtyFourBytes) {
    KeyPair a;
    KeyPair b;
    KeyPair::generate(a);
    KeyPair::generate(b);
    NoiseSession initiator;
    NoiseSession responder;
    ASSERT_EQ(initiator.start(true, &a, kPrologue.data(), kPrologue.size()), HandshakeError::Ok);
    ASSERT_EQ(responder.start(false, &b, kPrologue.data(), kPrologue.size()), HandshakeError::Ok);

    const StepOut m0 = step(initiator, {});
    ASSERT_EQ(m0.error, HandshakeError::Ok);
    ASSERT_TRUE(m0.send);
    // Message 0 is the bare 32-byte ephemeral key. No cipher key exists yet, so the empty payload
    // adds no tag.
    EXPECT_EQ(m0.message.size(), 32u);
    const StepOut m1 = step(responder, m0.message);
    ASSERT_EQ(m1.error, HandshakeError::Ok);
    ASSERT_TRUE(m1.send);
    // 96 = 32 for the ephemeral key, 48 for the sealed static key (32 + 16 tag), and 16 for the
    // tag of the empty payload.
    EXPECT_EQ(m1.message.size(), 96u);
    // The responder has written its only message but still has to read message 2, which carries
    // the initiator's static key.
    EXPECT_FALSE(responder.transport_ready());
    const StepOut m2 = step(initiator, m1.message);
    ASSERT_EQ(m2.error, HandshakeError::Ok);
    ASSERT_TRUE(m2.send);
    // 64 = 48 for the sealed static key and 16 for the tag of the empty payload. There is no
    // ephemeral key in this message.
    EXPECT_EQ(m2.message.size(), 64u);
    // Writing message 2 finishes the initiator's side, so it is ready one step before the
    // responder, which must still read that message.
    EXPECT_TRUE(initiator.transport_ready());
    const StepOut last = step(responder, m2.message);
    ASSERT_EQ(last.error, HandshakeError::Ok);
    EXPECT_FALSE(last.send);
    EXPECT_TRUE(last.message.empty());
    EXPECT_TRUE(responder.transport_ready());

    EXPECT_EQ(to_hex(initiator.handshake().remote_static(), 32), to_hex(b.public_key, 32));
    EXPECT_EQ(to_hex(responder.handshake().remote_static(), 32), to_hex(a.public_key, 32));

    CipherState is, ir, rs, rr;
    ASSERT_EQ(initiator.take_cipher_states(is, ir), HandshakeError::Ok);
    ASSERT_EQ(responder.take_cipher_states(rs, rr), HandshakeError::Ok);
    // The directions cross: what one side sends with, the other receives with. The check that the
    // two directions differ matters because both counters start at 0, and a shared key would then
    // repeat nonces.
    EXPECT_EQ(to_hex(is.key(), 32), to_hex(rr.key(), 32));
    EXPECT_EQ(to_hex(ir.key(), 32), to_hex(rs.key(), 32));
    EXPECT_NE(to_hex(is.key(), 32), to_hex(ir.key(), 32));
    EXPECT_TRUE(is.has_key() && ir.has_key());
    EXPECT_EQ(is.nonce(), 0u);
    // The session's own copies are gone.
    EXPECT_FALSE(initiator.transport_ready());
}

// The prologue goes into the handshake hash, which is the associated data of each sealed field. A
// difference therefore stays unnoticed until the first field with a tag is opened, and that is the
// static key in message 1.
TEST(NoiseHandshake, PrologueDifferenceFailsAtMessageOne) {
    Bytes other = kPrologue;
    // One changed bit in the last byte is enough to give the responder a different hash.
    other.back() ^= 0x01;
    FixedPair pair(kPrologue, other);
    const StepOut m0 = step(pair.initiator, {});
    const StepOut m1 = step(pair.responder, m0.message);
    // Message 0 has no tag, so the responder accepts it and replies although the prologues already
    // differ.
    ASSERT_EQ(m1.error, HandshakeError::Ok);
    LogCapture log(LogLevel::Debug);
    const StepOut m2 = step(pair.initiator, m1.message);
    EXPECT_EQ(m2.error, HandshakeError::DecryptFailed);
    EXPECT_FALSE(m2.send);
    EXPECT_TRUE(m2.message.empty());
    // 48 bytes is the sealed static key, 32 plus its 16-byte tag: the first thing the initiator
    // tries to open. The next two lines show the same failure passing up through read_static to
    // the message reader.
    EXPECT_TRUE(logged(log, "[DEBUG] [noise] Decryption failed for 48 bytes - authentication failed"));
    EXPECT_TRUE(logged(log, "[DEBUG] [noise] Read static failed: decryption returned -1 bytes (expected 32)"));
    EXPECT_TRUE(logged(log, "[DEBUG] [noise] Failed to read remote static in message 1"));
    // The process's first such line, which the rate limit always lets through.
    EXPECT_TRUE(logged(log, "[WARN ] [noise] Session handshake step: read_message failed with error 2"));
}

// Message 0 is read before any cipher key exists, so whatever follows its 32-byte ephemeral key is
// taken as a clear payload. What limits it is length: below 32 the key is cut short, and above 32
// + 256 the payload exceeds the 256 bytes the session has for it.
TEST(NoiseHandshake, MessageZeroLengths) {
    struct Row {
        const char* name;
        size_t length;
        HandshakeError expected;
        const char* log_line;
    };
    const Row rows[] = {
        {"one byte short of the ephemeral key", 31, HandshakeError::DecryptFailed,
         "Read ephemeral failed: input too short (31 < 32)"},
        {"largest clear payload", 32 + 256, HandshakeError::Ok, nullptr},
        {"clear payload one byte over", 32 + 257, HandshakeError::DecryptFailed,
         "decrypt_and_hash: plaintext 257 exceeds output buffer capacity 256"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        FixedPair pair;
        Bytes message = step(pair.initiator, {}).message;
        // Cuts the real 32-byte message to 31, or extends it with filler after the ephemeral key.
        // The filler needs no valid tag at this stage.
        message.resize(row.length, 0x5a);
        LogCapture log(LogLevel::Debug);
        const StepOut reply = step(pair.responder, message);
        EXPECT_EQ(reply.error, row.expected);
        if (row.expected == HandshakeError::Ok) {
            // The reply keeps its normal size: the received payload is mixed into the hash but
            // adds nothing to what the responder writes.
            EXPECT_EQ(reply.message.size(), 96u);
        } else {
            EXPECT_FALSE(reply.send);
            EXPECT_TRUE(logged(log, row.log_line)) << log.text();
        }
    }
}

// Flips each bit of messages 1 and 2 in turn, which is 768 and 512 separate handshakes. Message 0
// is left out because it has no tag and a changed one can still be accepted, as the length test
// above shows.
TEST(NoiseHandshake, AnyFlippedBitFailsTheReader) {
    FixedPair reference;
    const Bytes m0 = step(reference.initiator, {}).message;
    const Bytes m1 = step(reference.responder, m0).message;
    const Bytes m2 = step(reference.initiator, m1).message;
    ASSERT_EQ(m2.size(), 64u);

    LogCapture quiet(LogLevel::Error);  // keeps the hundreds of expected failures off the console
    for (size_t bit = 0; bit < m1.size() * 8; ++bit) {
        FixedPair pair;
        // Brings the initiator to the point of reading message 1. The message it writes is dropped
        // because the fixed keys make it equal to m0, which m1 already answers.
        step(pair.initiator, {});
        Bytes flipped = m1;
        // Bit 13, for example, is mask 0x20 in byte 1. Bit 255, the top bit of the ephemeral key,
        // is one that X25519 ignores, so the shared secret does not change; the read still fails
        // because the key's raw bytes are hashed.
        flipped[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
        const StepOut out = step(pair.initiator, flipped);
        ASSERT_EQ(out.error, HandshakeError::DecryptFailed) << "message 1, bit " << bit;
        ASSERT_FALSE(out.send);
    }
    for (size_t bit = 0; bit < m2.size() * 8; ++bit) {
        FixedPair pair;
        // Checks that this responder produced the very m1 that m2 answers. Otherwise the read
        // below could fail because the transcripts differ and not because of the flipped bit.
        ASSERT_EQ(step(pair.responder, m0).message, m1);
        Bytes flipped = m2;
        flipped[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
        ASSERT_EQ(step(pair.responder, flipped).error, HandshakeError::DecryptFailed) << "message 2, bit " << bit;
        ASSERT_FALSE(pair.responder.transport_ready());
    }
}

// A caller may step a session with nothing received. Whether that writes a message depends on the
// turn: the initiator's first empty step does, while a side waiting for its peer gets Ok, sends
// nothing and keeps its message index.
TEST(NoiseHandshake, EmptyStepsSendNothingAndWait) {
    FixedPair pair;
    const StepOut idle = step(pair.responder, {});
    EXPECT_EQ(idle.error, HandshakeError::Ok);
    EXPECT_FALSE(idle.send);
    // Message 0 is the initiator's to write, so the responder's index has to stay at 0.
    EXPECT_EQ(pair.responder.handshake().message_index(), 0u);

    const StepOut m0 = step(pair.initiator, {});
    const StepOut waiting = step(pair.initiator, {});
    EXPECT_EQ(waiting.error, HandshakeError::Ok);
    EXPECT_FALSE(waiting.send);
    // The index moved to 1 when message 0 was written. Message 1 belongs to the responder, so the
    // second empty step must not advance it, and the rest of the exchange shows that the wait did
    // no harm.
    EXPECT_EQ(pair.initiator.handshake().message_index(), 1u);

    const StepOut m1 = step(pair.responder, m0.message);
    const StepOut m2 = step(pair.initiator, m1.message);
    ASSERT_EQ(m2.error, HandshakeError::Ok);
    EXPECT_EQ(m2.message.size(), 64u);
    EXPECT_EQ(step(pair.responder, m2.message).error, HandshakeError::Ok);
    EXPECT_TRUE(pair.responder.transport_ready());
}

// Covers a finished session in two conditions: with its transport keys still inside, and after
// they have been taken. Both must refuse further steps.
TEST(NoiseHandshake, SpentSessionRefusesSteps) {
    FixedPair pair;
    const StepOut m0 = step(pair.initiator, {});
    const StepOut m1 = step(pair.responder, m0.message);
    const StepOut m2 = step(pair.initiator, m1.message);
    ASSERT_TRUE(pair.initiator.transport_ready());
    {
        LogCapture log(LogLevel::Warn);
        EXPECT_EQ(step(pair.initiator, {}).error, HandshakeError::HandshakeAlreadyComplete);
        EXPECT_TRUE(logged(log, "[WARN ] [noise] handshake_step called but transport already ready"));
    }
    CipherState send, receive;
    EXPECT_EQ(pair.initiator.take_cipher_states(send, receive), HandshakeError::Ok);
    // The keys leave the session once. Handing them out twice would let two holders count nonces
    // from 0 under the same key.
    EXPECT_EQ(pair.initiator.take_cipher_states(send, receive), HandshakeError::HandshakeNotComplete);
    LogCapture quiet(LogLevel::Error);
    // Taking the keys also clears transport_ready, so the refusal here cannot rest on that flag
    // alone. Without a lasting mark, a spent session would look like one that had yet to finish.
    EXPECT_EQ(step(pair.initiator, {}).error, HandshakeError::HandshakeAlreadyComplete);
    EXPECT_EQ(step(pair.initiator, m1.message).error, HandshakeError::HandshakeAlreadyComplete);
    EXPECT_EQ(pair.initiator.take_cipher_states(send, receive), HandshakeError::HandshakeNotComplete);
}

// The keys FixedSessions gives each side, for the bare handshake states.
void start_fixed(HandshakeState& initiator, HandshakeState& responder) {
    const KeyPair is = fixed_key_pair(0x10);
    const KeyPair rs = fixed_key_pair(0x40);
    initiator.initialize(true, &is, kPrologue.data(), kPrologue.size());
    responder.initialize(false, &rs, kPrologue.data(), kPrologue.size());
    // The ephemeral keys are set after initialize and before the first write, so messages sent
    // from here on are reproducible.
    NoiseTestSeam::set_ephemeral(initiator, fixed_key_pair(0x70).private_key);
    NoiseTestSeam::set_ephemeral(responder, fixed_key_pair(0xa0).private_key);
}

// Writes and reads the first `count` messages.
void exchange(HandshakeState& initiator, HandshakeState& responder, uint32_t count) {
    // The initiator writes messages 0 and 2, the responder message 1. Counting starts at message
    // 0, so the states must be fresh, and a count of 3 completes the handshake.
    for (uint32_t i = 0; i < count; ++i) {
        HandshakeState& writer = i == 1 ? responder : initiator;
        HandshakeState& reader = i == 1 ? initiator : responder;
        // 128 bytes is enough for the largest message here, the 96 bytes of message 1 with an
        // empty payload.
        uint8_t message[128];
        size_t length = sizeof message;
        EXPECT_EQ(writer.write_message(nullptr, 0, message, length), HandshakeError::Ok);
        // A null payload_capacity means room for 0 bytes, which suits the empty payload that was
        // just written.
        EXPECT_EQ(reader.read_message(message, length, nullptr, nullptr), HandshakeError::Ok);
    }
}

// The bare handshake states, for the operations that a session hides.
struct FixedStates {
    HandshakeState initiator;
    HandshakeState responder;

    FixedStates() { start_fixed(initiator, responder); }

    // Runs the messages before `index`; returns the side that writes it.
    HandshakeState& writer_of(uint32_t index) {
        // Call this once on each FixedStates, since exchange begins again at message 0. With index
        // 0 nothing is exchanged; with index 3 the whole handshake runs and the returned side has
        // nothing left to write.
        exchange(initiator, responder, index);
        return index == 1 ? responder : initiator;
    }
};

// A write checks its room in two stages, and the log line tells which one refused. The tokens come
// first (32, 80 and 48 bytes for messages 0, 1 and 2), then the payload with its tag. So 79 fails
// on the tokens of message 1, while 95 holds the 80 token bytes but not the 16-byte tag.
TEST(NoiseHandshake, WriteCapacities) {
    struct Row {
        const char* name;
        uint32_t index;
        size_t capacity;
        HandshakeError expected;
        const char* log_line;
    };
    const Row rows[] = {
        {"message 0 below its token", 0, 31, HandshakeError::MessageTooLarge, "Buffer too small for message 0"},
        {"message 0 exact", 0, 32, HandshakeError::Ok, nullptr},
        {"message 1 below its tokens", 1, 79, HandshakeError::MessageTooLarge, "Buffer too small for message 1"},
        {"message 1 without room for the tag", 1, 95, HandshakeError::MessageTooLarge,
         "Buffer too small for payload"},
        {"message 1 exact", 1, 96, HandshakeError::Ok, nullptr},
        {"message 2 below its tokens", 2, 47, HandshakeError::MessageTooLarge, "Buffer too small for message 2"},
        {"message 2 without room for the tag", 2, 63, HandshakeError::MessageTooLarge,
         "Buffer too small for payload"},
        {"message 2 exact", 2, 64, HandshakeError::Ok, nullptr},
    };
    // Sizes with an empty payload, by message index: 32, then 80 + 16, then 48 + 16.
    const size_t full_size[] = {32, 96, 64};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        FixedStates states;
        HandshakeState& writer = states.writer_of(row.index);
        Bytes out(128);
        size_t capacity = row.capacity;
        LogCapture log(LogLevel::Error);
        EXPECT_EQ(writer.write_message(nullptr, 0, out.data(), capacity), row.expected);
        if (row.log_line != nullptr) {
            EXPECT_TRUE(logged(log, row.log_line)) << log.text();
        }
        if (row.expected == HandshakeError::Ok) {
            EXPECT_EQ(capacity, full_size[row.index]);
            EXPECT_EQ(writer.message_index(), row.index + 1);
            continue;
        }
        // A refused write leaves the handshake where it was: the same message
        // comes out of a retry with room, and the peer reads it.
        EXPECT_EQ(capacity, 0u);
        EXPECT_EQ(writer.message_index(), row.index);
        // A second pair with the same fixed keys writes the message without any refusal before it.
        // Comparing the bytes would expose a refused write that had already advanced the hash, the
        // cipher key or the nonce.
        FixedStates reference;
        HandshakeState& reference_writer = reference.writer_of(row.index);
        Bytes expected(128);
        size_t expected_length = expected.size();
        ASSERT_EQ(reference_writer.write_message(nullptr, 0, expected.data(), expected_length), HandshakeError::Ok);
        // The refusal set capacity to 0, so the available size has to be given again before the
        // retry.
        capacity = out.size();
        ASSERT_EQ(writer.write_message(nullptr, 0, out.data(), capacity), HandshakeError::Ok);
        EXPECT_EQ(to_hex(out.data(), capacity), to_hex(expected.data(), expected_length));
    }
}

// Walks through the calls a state must refuse: before initialize, out of turn, after completion,
// and split before completion. Each has its own error, and an out-of-turn call must leave the
// handshake able to go on.
TEST(NoiseHandshake, CallsBeforeInitialisationOrOutOfTurn) {
    uint8_t buffer[128] = {};
    size_t length = sizeof buffer;
    {
        HandshakeState blank;
        LogCapture log(LogLevel::Error);
        EXPECT_EQ(blank.write_message(nullptr, 0, buffer, length), HandshakeError::InvalidState);
        EXPECT_EQ(blank.read_message(buffer, 32, nullptr, nullptr), HandshakeError::InvalidState);
        EXPECT_TRUE(logged(log, "write_message called on uninitialized handshake state"));
        EXPECT_TRUE(logged(log, "read_message called on uninitialized handshake state"));
    }
    FixedStates states;
    // The refused write above used length as its output and left 0 there, so it is set again
    // before reuse.
    length = sizeof buffer;
    // At index 0 the initiator writes and the responder reads, so both of these calls are out of
    // turn. InvalidState, not DecryptFailed, shows that the turn is judged before the bytes are.
    EXPECT_EQ(states.initiator.read_message(buffer, 96, nullptr, nullptr), HandshakeError::InvalidState);
    EXPECT_EQ(states.responder.write_message(nullptr, 0, buffer, length), HandshakeError::InvalidState);
    EXPECT_EQ(states.initiator.message_index(), 0u);
    EXPECT_EQ(states.responder.message_index(), 0u);
    // Nothing moved: the handshake still runs to its end.
    states.writer_of(3);
    EXPECT_TRUE(states.initiator.complete());
    EXPECT_TRUE(states.responder.complete());

    LogCapture log(LogLevel::Error);
    length = sizeof buffer;
    EXPECT_EQ(states.initiator.write_message(nullptr, 0, buffer, length), HandshakeError::HandshakeAlreadyComplete);
    EXPECT_EQ(states.responder.read_message(buffer, 64, nullptr, nullptr), HandshakeError::HandshakeAlreadyComplete);
    EXPECT_TRUE(logged(log, "write_message called but handshake already complete"));
    EXPECT_TRUE(logged(log, "read_message called but handshake already complete"));

    HandshakeState unfinished;
    // Null arguments are valid: the state makes its own static pair and hashes an empty prologue.
    // It is thus initialized, and split refuses it only because no messages have passed.
    unfinished.initialize(true, nullptr, nullptr, 0);
    CipherState send, receive;
    EXPECT_EQ(unfinished.split(send, receive), HandshakeError::HandshakeNotComplete);
    EXPECT_TRUE(logged(log, "split() called but handshake not complete"));
}

// The honest side as the bare state objects run it: read what came, then
// write when it is this side's turn. Remembers which call refused.
struct StateSide {
    HandshakeState state;
    const char* refused_by = nullptr;

    // Only the static key is fixed here. The ephemeral key is left to the state, since these tests
    // compare no message bytes.
    explicit StateSide(bool initiator) {
        const KeyPair own = fixed_key_pair(0x40);
        state.initialize(initiator, &own, kPrologue.data(), kPrologue.size());
    }
    Bytes begin() { return write().value_or(Bytes{}); }
    // Returns nullopt when the message is refused. Empty bytes mean that it was accepted and ended
    // the handshake with nothing to send back.
    std::optional<Bytes> receive(ByteView message) {
        if (state.read_message(message.data(), message.size(), nullptr, nullptr) != HandshakeError::Ok) {
            refused_by = "read";
            return std::nullopt;
        }
        if (state.complete()) return Bytes{};
        return write();
    }
    std::optional<Bytes> write() {
        uint8_t out[128];
        size_t length = sizeof out;
        const HandshakeError error = state.write_message(nullptr, 0, out, length);
        if (error != HandshakeError::Ok) {
            // The buffer is large enough and the turn is right, so a DH with a small-order remote
            // key is the one refusal expected from this write.
            EXPECT_EQ(error, HandshakeError::DecryptFailed);
            EXPECT_EQ(length, 0u);
            refused_by = "write";
            return std::nullopt;
        }
        return Bytes(out, out + length);
    }
    bool ready() const { return state.complete(); }
};

// The honest side as a session: one step per received message.
struct SessionSide {
    NoiseSession session;

    explicit SessionSide(bool initiator) {
        const KeyPair own = fixed_key_pair(0x40);
        session.start(initiator, &own, kPrologue.data(), kPrologue.size());
    }
    Bytes begin() { return step(session, {}).message; }
    // Offers the same begin, receive and ready calls as StateSide, so meet() can drive either one.
    // A session reads and writes within one step, so this side cannot tell which of the two was
    // refused.
    std::optional<Bytes> receive(ByteView message) {
        const StepOut out = step(session, message);
        if (out.error == HandshakeError::Ok) return out.message;
        EXPECT_EQ(out.error, HandshakeError::DecryptFailed);
        EXPECT_FALSE(out.send);
        EXPECT_FALSE(session.transport_ready());
        return std::nullopt;
    }
    bool ready() const { return session.transport_ready(); }
};

// A peer without private keys must not end up authenticated with link keys
// that follow from the messages alone: each small-order point is refused in
// each place a remote key is read, by the message that brought it (message
// 0's e by the reply's first DH, in the same step).
TEST(NoiseHandshake, SmallOrderKeysAreRefusedInEveryPosition) {
    for (const std::string hex : test_support::kSmallOrderPoints) {
        const Bytes point = from_hex(hex);
        for (const test_support::SmallOrderSlot slot : test_support::kSmallOrderSlots) {
            SCOPED_TRACE(std::string(test_support::slot_name(slot)) + " = " + hex);
            const uint32_t message = test_support::slot_message(slot);
            test_support::SmallOrderPeer state_peer(slot, point, kPrologue);
            // The honest side takes the role opposite to the peer's, which follows from the slot:
            // the point has to arrive in a message that the peer writes.
            StateSide state(!state_peer.initiator());
            LogCapture log(LogLevel::Debug);
            const test_support::SmallOrderOutcome by_state = test_support::meet(state, state_peer);
            EXPECT_EQ(by_state.refused_at, message);
            EXPECT_FALSE(by_state.completed);
            // Message 0's ephemeral key takes part in no DH when it is read, so the refusal falls
            // to the responder's write of message 1. In the other slots, reading the message
            // already runs a DH with the key it brought.
            EXPECT_STREQ(state.refused_by, message == 0 ? "write" : "read");
            // Eight hex digits are 4 bytes, the most of a public key that a log line may show.
            EXPECT_TRUE(logged(log, "DH result is all zero: refused small-order remote key: " + hex.substr(0, 8)))
                << log.text();

            // The first peer has already spent its handshake on the bare state, so the session
            // meets a new one with the same point in the same slot.
            test_support::SmallOrderPeer session_peer(slot, point, kPrologue);
            SessionSide session(!session_peer.initiator());
            LogCapture session_log(LogLevel::Debug);
            const test_support::SmallOrderOutcome by_session = test_support::meet(session, session_peer);
            EXPECT_EQ(by_session.refused_at, message);
            EXPECT_FALSE(by_session.completed);
            EXPECT_FALSE(by_session.stalled);
            if (hex == test_support::kSmallOrderPoints[0] && message == 0) {
                // The process's first refused write, which the rate limit lets through.
                EXPECT_TRUE(logged(session_log, "[WARN ] [noise] Session handshake step: write_message failed with "
                                                "error 2"))
                    << session_log.text();
            }
        }
    }
}

// Without a point the same peer completes: the refusals above are the
// points' doing, not the peer's way of writing messages.
TEST(NoiseHandshake, SmallOrderPeerWithRealKeysCompletes) {
    for (const test_support::SmallOrderSlot slot : test_support::kSmallOrderSlots) {
        SCOPED_TRACE(test_support::slot_name(slot));
        test_support::SmallOrderPeer peer(slot, {}, kPrologue);
        SessionSide session(!peer.initiator());
        EXPECT_TRUE(test_support::meet(session, peer).completed);
    }
}

// The pointer must lead to at least 32 bytes. Copying matters for the wipe tests, where the source
// is about to be zeroed.
Bytes copy_of(const uint8_t* bytes) { return Bytes(bytes, bytes + 32); }

// Runs start_fixed's whole handshake, with the caller's state as initiator.
void finish_as_initiator(HandshakeState& initiator) {
    // The responder lives only for this call. The initiator stays with the caller, complete and
    // still holding its keys.
    HandshakeState responder;
    start_fixed(initiator, responder);
    exchange(initiator, responder, 3);
}

// What a handshake state holds once its handshake is done, seen from the
// initiator of start_fixed.
std::vector<test_support::Secret> initiator_secrets(const HandshakeState& state) {
    // The key pairs can be rebuilt from their seeds, but ck and h depend on the transcript and are
    // read from the live state. Call this before the state is reset or destroyed, or those two
    // would be copied as zeros.
    return {
        {"s private", copy_of(fixed_key_pair(0x10).private_key)},
        {"s public", copy_of(fixed_key_pair(0x10).public_key)},
        {"e private", copy_of(fixed_key_pair(0x70).private_key)},
        {"e public", copy_of(fixed_key_pair(0x70).public_key)},
        {"rs", copy_of(fixed_key_pair(0x40).public_key)},
        {"re", copy_of(fixed_key_pair(0xa0).public_key)},
        {"ck", copy_of(state.symmetric().chaining_key())},
        {"h", copy_of(state.symmetric().handshake_hash())},
    };
}

// Every holder of key material zeroes it when it goes (and a handshake state
// when reset): built in storage that outlives it, none leaves any behind.
TEST(NoiseHandshake, DestructionAndResetLeaveNoKeyMaterial) {
    using test_support::Leftovers;
    using test_support::Remains;
    const Bytes key = test_support::seeded_bytes(32, 7);
    const Bytes input = test_support::seeded_bytes(32, 8);
    struct Row {
        const char* name;
        // Rows run later, in the loop at the end of the test. Their lambdas capture key and input
        // by reference, so both are declared before the table and outlive it.
        std::function<Leftovers()> run;
    };
    const Row rows[] = {
        {"CipherState destroyed",
         [&] {
             Remains<CipherState> cipher;
             cipher.make().initialize_key(key.data());
             return leftovers(cipher, {{"key", key}}, [&] { cipher.destroy(); });
         }},
        {"SymmetricState destroyed",
         [&] {
             Remains<SymmetricState> symmetric;
             SymmetricState& state = symmetric.make();
             state.initialize(kNoiseProtocolName);
             state.MixHash(input.data(), input.size());
             uint8_t chaining_key[32];
             uint8_t cipher_key[32];
             // SymmetricState does not expose its cipher key, so the test derives it as MixKey
             // does. This must come before MixKey, which replaces the chaining key that the
             // derivation starts from.
             noise_hkdf(state.chaining_key(), input.data(), input.size(), chaining_key, cipher_key);
             state.MixKey(input.data(), input.size());
             return leftovers(symmetric,
                              {{"ck", copy_of(chaining_key)},
                               {"h", copy_of(state.handshake_hash())},
                               {"cipher key", copy_of(cipher_key)}},
                              [&] { symmetric.destroy(); });
         }},
        {"HandshakeState destroyed",
         [&] {
             Remains<HandshakeState> initiator;
             finish_as_initiator(initiator.make());
             // The secrets are collected as an argument, so they are copied before leftovers can
             // run the lambda that destroys the state.
             return leftovers(initiator, initiator_secrets(initiator.object()), [&] { initiator.destroy(); });
         }},
        {"HandshakeState reset",
         [&] {
             Remains<HandshakeState> initiator;
             finish_as_initiator(initiator.make());
             const Leftovers found =
                 leftovers(initiator, initiator_secrets(initiator.object()), [&] { initiator.object().reset(); });
             // After a reset the object is still alive, so its flags and index can be checked as
             // well as its bytes.
             const HandshakeState& state = initiator.object();
             EXPECT_FALSE(state.initialized() || state.complete() || state.initiator() ||
                          state.symmetric().has_key());
             EXPECT_EQ(state.message_index(), 0u);
             return found;
         }},
        {"NoiseSession destroyed with its transport keys",
         [&] {
             // Only the responder of this pair is used. The initiator under test is built in the
             // Remains storage from the same fixed keys, because a NoiseSession cannot be copied
             // or moved there.
             test_support::FixedSessions pair(kPrologue, kPrologue);
             Remains<NoiseSession> initiator;
             const KeyPair own = fixed_key_pair(0x10);
             initiator.make().start(true, &own, kPrologue.data(), kPrologue.size());
             NoiseTestSeam::set_ephemeral(initiator.object(), fixed_key_pair(0x70).private_key);
             const Bytes m1 = step(pair.responder, step(initiator.object(), {}).message).message;
             step(pair.responder, step(initiator.object(), m1).message);
             EXPECT_TRUE(initiator.object().transport_ready());
             // The responder's keys are the initiator's, the other way round.
             CipherState send, receive;
             // Taking the keys from the initiator would move them out of the very object being
             // examined, so its expected keys come from the responder with the directions swapped.
             EXPECT_EQ(pair.responder.take_cipher_states(send, receive), HandshakeError::Ok);
             return leftovers(initiator,
                              {{"s private", copy_of(own.private_key)},
                               {"send key", copy_of(receive.key())},
                               {"receive key", copy_of(send.key())}},
                              [&] { initiator.destroy(); });
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Leftovers found = row.run();
        // Each secret must first be found while its holder is alive. Without this check, a wrong
        // expected value would never be found and the empty list below would prove nothing.
        EXPECT_EQ(found.absent_while_alive, std::vector<std::string>{});
        EXPECT_EQ(found.left, std::vector<std::string>{});
    }
}

TEST(NoiseHandshake, MissingStaticPairIsGeneratedAndLearnedByThePeer) {
    KeyPair absent;  // present flag clear
    NoiseSession initiator;
    NoiseSession responder;
    const KeyPair b = fixed_key_pair(0x40);
    initiator.start(true, &absent, kPrologue.data(), kPrologue.size());
    responder.start(false, &b, kPrologue.data(), kPrologue.size());
    // This refers to the pair inside the session, not to a copy, and is read again after the
    // handshake. The state therefore has to keep its static pair past completion, until reset or
    // destruction.
    const KeyPair& generated = initiator.handshake().local_static();
    ASSERT_TRUE(generated.present);
    // The X25519 clamp clears the low three bits of byte 0. In byte 31 it clears bit 7 and sets
    // bit 6, so the top two bits read 01, which is 0x40 under the mask 0xc0.
    EXPECT_EQ(generated.private_key[0] & 0x07, 0);
    EXPECT_EQ(generated.private_key[31] & 0xc0, 0x40);
    const StepOut m0 = step(initiator, {});
    const StepOut m1 = step(responder, m0.message);
    const StepOut m2 = step(initiator, m1.message);
    ASSERT_EQ(step(responder, m2.message).error, HandshakeError::Ok);
    EXPECT_EQ(to_hex(responder.handshake().remote_static(), 32), to_hex(generated.public_key, 32));
}

TEST(NoiseHandshake, DerivePublicLeavesTheStoredKeyAsStored) {
    KeyPair pair;
    KeyPair::generate(pair);
    uint8_t unclamped[32];
    std::memcpy(unclamped, pair.private_key, 32);
    // Sets bits that the clamp clears: the low three of byte 0 and the top one of byte 31.
    // Clamping gives the generated key back, so the public key must match, while the caller's
    // array has to keep the bits set here.
    unclamped[0] |= 0x07;
    unclamped[31] |= 0x80;
    uint8_t stored[32];
    std::memcpy(stored, unclamped, 32);
    uint8_t derived[32];
    KeyPair::derive_public(unclamped, derived);
    EXPECT_EQ(to_hex(derived, 32), to_hex(pair.public_key, 32));
    EXPECT_EQ(to_hex(unclamped, 32), to_hex(stored, 32));
}

TEST(NoiseHandshake, ProtocolNameOfThirtyTwoBytesIsUsedAsIsLongerIsHashed) {
    SymmetricState exact;
    exact.initialize(kNoiseProtocolName);
    // The name is exactly 32 characters, so it fills h with no padding and no terminator. The
    // chaining key starts out equal to h.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(exact.handshake_hash()), 32), kNoiseProtocolName);
    EXPECT_EQ(to_hex(exact.chaining_key(), 32), to_hex(exact.handshake_hash(), 32));

    // One more character makes 33 bytes, the shortest name that has to be hashed.
    const std::string longer = std::string(kNoiseProtocolName) + "X";
    SymmetricState hashed;
    hashed.initialize(longer.c_str());
    uint8_t digest[32];
    sha256(digest, reinterpret_cast<const uint8_t*>(longer.data()), longer.size());
    EXPECT_EQ(to_hex(hashed.handshake_hash(), 32), to_hex(digest, 32));

    SymmetricState shorter;
    shorter.initialize("Noise");
    // The remaining 27 bytes are zero, which is the padding expected after a 5-byte name.
    uint8_t padded[32] = {'N', 'o', 'i', 's', 'e'};
    EXPECT_EQ(to_hex(shorter.handshake_hash(), 32), to_hex(padded, 32));
}

// The published vectors: fixed static and ephemeral keys, a prologue, and a
// payload in every message, handshake and transport alike.
TEST(NoiseHandshake, PublishedVectorsReproduceByteForByte) {
    std::ifstream file(std::string(TB_SOURCE_DIR) + "/libkvel/security/testdata/noise-xx-25519-chachapoly-sha256.json");
    ASSERT_TRUE(file.is_open());
    const nlohmann::json all = nlohmann::json::parse(file);
    size_t replayed = 0;
    for (const nlohmann::json& vector : all.at("vectors")) {
        SCOPED_TRACE(vector.value("source", std::string("?")));
        ASSERT_EQ(vector.at("protocol_name").get<std::string>(), kNoiseProtocolName);
        const Bytes init_prologue = from_hex(vector.at("init_prologue").get<std::string>());
        const Bytes resp_prologue = from_hex(vector.at("resp_prologue").get<std::string>());
        KeyPair init_static;
        KeyPair resp_static;
        const Bytes is = from_hex(vector.at("init_static").get<std::string>());
        const Bytes rs = from_hex(vector.at("resp_static").get<std::string>());
        std::memcpy(init_static.private_key, is.data(), 32);
        std::memcpy(resp_static.private_key, rs.data(), 32);
        // The public halves are derived from the private keys, and both pairs are then marked
        // present. With the flag clear, initialize would make random pairs and no ciphertext would
        // match.
        KeyPair::derive_public(init_static.private_key, init_static.public_key);
        KeyPair::derive_public(resp_static.private_key, resp_static.public_key);
        init_static.present = resp_static.present = true;

        HandshakeState initiator;
        HandshakeState responder;
        initiator.initialize(true, &init_static, init_prologue.data(), init_prologue.size());
        responder.initialize(false, &resp_static, resp_prologue.data(), resp_prologue.size());
        NoiseTestSeam::set_ephemeral(initiator, from_hex(vector.at("init_ephemeral").get<std::string>()).data());
        NoiseTestSeam::set_ephemeral(responder, from_hex(vector.at("resp_ephemeral").get<std::string>()).data());

        const nlohmann::json& messages = vector.at("messages");
        // The transport sessions are created at message 2, so a shorter vector would leave both
        // pointers null when they are used below.
        ASSERT_GE(messages.size(), 3u);
        std::unique_ptr<NoiseSessionAdapter> init_session;
        std::unique_ptr<NoiseSessionAdapter> resp_session;
        uint64_t init_sent = 0;
        uint64_t resp_sent = 0;
        for (size_t i = 0; i < messages.size(); ++i) {
            SCOPED_TRACE("message " + std::to_string(i));
            const Bytes payload = from_hex(messages[i].at("payload").get<std::string>());
            const Bytes expected = from_hex(messages[i].at("ciphertext").get<std::string>());
            // The sides alternate through the whole list, so the responder writes message 3, the
            // first transport message.
            const bool from_initiator = i % 2 == 0;
            if (i < 3) {
                HandshakeState& writer = from_initiator ? initiator : responder;
                HandshakeState& reader = from_initiator ? responder : initiator;
                // 128 bytes of slack covers the largest overhead of a handshake message, the 96
                // bytes that message 1 adds to its payload.
                Bytes out(payload.size() + 128);
                size_t length = out.size();
                ASSERT_EQ(writer.write_message(payload.data(), payload.size(), out.data(), length),
                          HandshakeError::Ok);
                out.resize(length);
                EXPECT_EQ(to_hex(out), to_hex(expected));
                Bytes read(256);
                size_t read_length = read.size();
                ASSERT_EQ(reader.read_message(out.data(), out.size(), read.data(), &read_length), HandshakeError::Ok);
                read.resize(read_length);
                EXPECT_EQ(to_hex(read), to_hex(payload));
                if (i == 2) {
                    // Both sides have now hashed the same transcript. The published hash is
                    // compared only for vectors that include one.
                    EXPECT_EQ(to_hex(initiator.symmetric().handshake_hash(), 32),
                              to_hex(responder.symmetric().handshake_hash(), 32));
                    if (vector.contains("handshake_hash")) {
                        EXPECT_EQ(to_hex(initiator.symmetric().handshake_hash(), 32),
                                  vector.at("handshake_hash").get<std::string>());
                    }
                    // Both sides can split only once message 2 has been written and read. The two
                    // variables are reused, so the initiator's session is built before the
                    // responder's split overwrites them.
                    CipherState send, receive;
                    ASSERT_EQ(initiator.split(send, receive), HandshakeError::Ok);
                    init_session = std::make_unique<NoiseSessionAdapter>(
                        send, receive, PeerId::from_public_key(ByteView(initiator.remote_static(), 32)));
                    ASSERT_EQ(responder.split(send, receive), HandshakeError::Ok);
                    resp_session = std::make_unique<NoiseSessionAdapter>(
                        send, receive, PeerId::from_public_key(ByteView(responder.remote_static(), 32)));
                }
                continue;
            }
            // Transport messages carry no header and count from 0 in each direction.
            const NoiseSessionAdapter& writer = from_initiator ? *init_session : *resp_session;
            const NoiseSessionAdapter& reader = from_initiator ? *resp_session : *init_session;
            // A reference to the sender's own counter, which the increment at the end of the loop
            // advances. Messages 3 and 5 from the responder get numbers 0 and 1, and so do
            // messages 4 and 6 from the initiator.
            uint64_t& number = from_initiator ? init_sent : resp_sent;
            Bytes sealed = payload;
            // Sealing works in place, so the buffer grows by the overhead first, while seal is
            // given the length of the payload alone. Opening then leaves the payload at the front
            // of the same buffer and returns its length.
            sealed.resize(payload.size() + writer.overhead());
            writer.seal(number, {}, sealed.data(), payload.size());
            EXPECT_EQ(to_hex(sealed), to_hex(expected));
            const std::optional<size_t> opened = reader.open(number, {}, sealed.data(), sealed.size());
            ASSERT_TRUE(opened.has_value());
            EXPECT_EQ(to_hex(sealed.data(), *opened), to_hex(payload));
            ++number;
        }
        // Each session names the other side: the initiator's peer id comes from the responder's
        // static key, and the reverse.
        EXPECT_EQ(init_session->peer_id(), PeerId::from_public_key(ByteView(resp_static.public_key, 32)));
        EXPECT_EQ(resp_session->peer_id(), PeerId::from_public_key(ByteView(init_static.public_key, 32)));
        ++replayed;
    }
    EXPECT_EQ(replayed, 2u);  // one vector from each published set
}

}  // namespace
}  // namespace libkvel
