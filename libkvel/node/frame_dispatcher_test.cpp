/*
 * Checks the hash and the channel ids against fixed values, then the routing of frames by type and
 * by channel. The plain and timed helpers build handlers that record their name and arguments in a
 * Calls object, which the tests compare after each dispatch. Names that meet a hash condition,
 * such as a collision, are searched for at run time instead of being written down. Registration
 * warnings are read back through a log capture.
 */
#include "libkvel/node/frame_dispatcher.h"

#include "libkvel/core/logger_testing.h"
#include "libkvel/security/test_support.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace libkvel {
namespace {

using test_support::logged;

TEST(ChannelIdTest, Fnv1aMatchesItsReferenceValues) {
    EXPECT_EQ(fnv1a_32(""), 0x811c9dc5u);
    EXPECT_EQ(fnv1a_32("a"), 0xe40c292cu);
    EXPECT_EQ(fnv1a_32("foobar"), 0xbf9cf968u);
}

TEST(ChannelIdTest, FoldsTheHashToSixteenBits) {
    // The empty name keeps the starting value 0x811c9dc5, and 0x811c ^ 0x9dc5 = 0x1cd9 = 7385.
    EXPECT_EQ(channel_id(""), 7385);
    EXPECT_EQ(channel_id("a"), 52512);
    EXPECT_EQ(channel_id("abc"), 62284);
}

// The first name of the form "<prefix><n>" for which `pick` holds.
template <typename Pick>
std::string find_name(const std::string& prefix, Pick pick) {
    // Has no upper bound and ends when pick holds. A condition on 16 bits of the hash is met about
    // once in 65536 names, so the search stays short.
    for (uint32_t n = 0;; ++n) {
        std::string name = prefix + std::to_string(n);
        if (pick(name)) return name;
    }
}

TEST(ChannelIdTest, AHashWithEqualHalvesGetsIdOneSoThatZeroNeverOccurs) {
    // Equal halves XOR to 0, the one folded value that channel_id replaces.
    const std::string name = find_name("equal-", [](const std::string& n) {
        const uint32_t hash = fnv1a_32(n);
        return (hash >> 16) == (hash & 0xffff);
    });
    EXPECT_EQ(channel_id(name), 1) << name;
}

// Which handlers a dispatch reached, with what they were given.
struct Calls {
    std::vector<std::string> names;
    // A view of the dispatched bytes, so it may be read only while the caller's payload is alive.
    ByteView payload;
    std::chrono::steady_clock::time_point time;
    PeerId peer;
};

// The handler holds calls by reference and the name by value: the Calls object must outlive each
// dispatch, while the name argument need not.
FrameHandler plain(Calls& calls, std::string name) {
    return [&calls, name](const Peer& peer, ByteView payload) {
        calls.names.push_back(name);
        calls.payload = payload;
        calls.peer = peer.id;
    };
}

TimedFrameHandler timed(Calls& calls, std::string name) {
    return [&calls, name](const Peer& peer, ByteView payload, std::chrono::steady_clock::time_point time) {
        calls.names.push_back(name);
        calls.payload = payload;
        calls.time = time;
        calls.peer = peer.id;
    };
}

// One row of the routing table: setup registers handlers on a fresh dispatcher, then one frame
// with this word and deadline is dispatched. An empty called list means that no handler may run.
struct DispatchCase {
    const char* name;
    std::function<void(FrameDispatcher&, Calls&)> setup;
    FrameWord word;
    uint64_t deadline;
    bool taken;
    std::vector<std::string> called;
};

TEST(FrameDispatcherTest, RoutesByTypeOrChannelAsRegistered) {
    // Computed with the same function add_channel uses, so the frame words below carry the id
    // under which the name is registered.
    const uint16_t people = channel_id("tolvenbridge/people");
    const std::vector<DispatchCase> cases = {
        {"a type's plain handler", [](auto& d, auto& c) { d.set_handler(4, plain(c, "plain 4")); },
         make_frame_word(4, 0, 0), 0, true, {"plain 4"}},
        {"flags and a channel do not matter outside type 1",
         [](auto& d, auto& c) { d.set_handler(4, plain(c, "plain 4")); }, make_frame_word(4, 7, 99), 0, true,
         {"plain 4"}},
        {"a type without a handler is not taken", [](auto& d, auto& c) { d.set_handler(4, plain(c, "plain 4")); },
         make_frame_word(3, 0, 0), 0, false, {}},
        {"a timed handler replaces a plain one",
         [](auto& d, auto& c) {
             d.set_handler(11, plain(c, "plain 11"));
             // Empties the plain slot for type 11; the next row registers in the opposite order,
             // so both directions of the replacement are covered.
             d.set_timed_handler(11, timed(c, "timed 11"));
         },
         make_frame_word(11, 0, 0), 0, true, {"timed 11"}},
        {"a plain handler replaces a timed one",
         [](auto& d, auto& c) {
             d.set_timed_handler(11, timed(c, "timed 11"));
             d.set_handler(11, plain(c, "plain 11"));
         },
         make_frame_word(11, 0, 0), 0, true, {"plain 11"}},
        {"a named channel", [](auto& d, auto& c) { d.add_channel("tolvenbridge/people", plain(c, "people")); },
         make_frame_word(1, 0, people), 0, true, {"people"}},
        {"a channel id nobody registered is not taken",
         [](auto& d, auto& c) { d.add_channel("tolvenbridge/people", plain(c, "people")); },
         make_frame_word(1, 0, static_cast<uint16_t>(people + 1)), 0, false, {}},
        {"type 1 goes by channel only, never to a type handler",
         [](auto& d, auto& c) {
             // Type 1 gets handlers but no channel is registered, so dispatch fails at the channel
             // lookup and returns false before it reaches the type slots.
             d.set_handler(1, plain(c, "plain 1"));
             d.set_timed_handler(1, timed(c, "timed 1"));
         },
         make_frame_word(1, 0, people), 0, false, {}},
        {"the later registration of a name takes its frames",
         [](auto& d, auto& c) {
             // Both calls give the same id and the same name, so the second replaces the handler
             // without a collision.
             d.add_channel("tolvenbridge/people", plain(c, "first"));
             d.add_channel("tolvenbridge/people", plain(c, "second"));
         },
         make_frame_word(1, 0, people), 0, true, {"second"}},
    };
    const Bytes payload = test_support::bytes_of("frame payload");
    Peer peer;
    peer.id.bytes[0] = 0x42;
    for (const DispatchCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each row, so no registration or recorded call carries over from the row
        // before.
        FrameDispatcher dispatcher;
        Calls calls;
        c.setup(dispatcher, calls);
        EXPECT_EQ(dispatcher.dispatch(peer, ReceivedFrame{c.word, payload, c.deadline}), c.taken);
        EXPECT_EQ(calls.names, c.called);
        // Payload and peer are recorded by a handler, so there is something to compare only when
        // one ran.
        if (!c.called.empty()) {
            EXPECT_EQ(calls.payload.data(), payload.data()) << "the payload is handed on as a view, not copied";
            EXPECT_EQ(calls.payload.size(), payload.size());
            EXPECT_EQ(calls.peer, peer.id);
        }
    }
}

TEST(FrameDispatcherTest, TimedHandlersGetTheFramesDeadline) {
    FrameDispatcher dispatcher;
    Calls calls;
    dispatcher.set_timed_handler(11, timed(calls, "media"));
    const Peer peer;
    ASSERT_TRUE(dispatcher.dispatch(peer, ReceivedFrame{make_frame_word(11, 0, 0), {}, 123456789}));
    // The nanoseconds in the frame become the time since the steady clock's epoch, with no arrival
    // time added.
    EXPECT_EQ(calls.time.time_since_epoch(), std::chrono::nanoseconds(123456789));
    ASSERT_TRUE(dispatcher.dispatch(peer, ReceivedFrame{make_frame_word(11, 0, 0), {}, 0}));
    EXPECT_EQ(calls.time, std::chrono::steady_clock::time_point{}) << "no deadline reads as the clock's epoch";
}

TEST(FrameDispatcherTest, ACollidingNameTakesTheIdOverWithAWarning) {
    const std::string first = "tolvenbridge/people";
    // Finds a different name whose folded id equals that of the first, which is what makes
    // add_channel see a collision.
    const std::string second = find_name("other-", [&](const std::string& n) { return channel_id(n) == channel_id(first); });
    // Set up before the first registration so that the check for no warning covers both calls with
    // the same name.
    LogCapture capture;
    FrameDispatcher dispatcher;
    Calls calls;
    dispatcher.add_channel(first, plain(calls, "first"));
    dispatcher.add_channel(first, plain(calls, "first again"));
    EXPECT_FALSE(logged(capture, "collision")) << "the same name again is no collision";
    dispatcher.add_channel(second, plain(calls, "second"));
    EXPECT_TRUE(logged(capture, "[WARN ] [router] Channel id collision: '" + second + "' and '" + first +
                                    "' both hash to " + std::to_string(channel_id(first))))
        << capture.text();
    // Both names share one id, so a frame addressed to the first name now reaches the second
    // name's handler.
    EXPECT_TRUE(dispatcher.dispatch(Peer{}, ReceivedFrame{make_frame_word(1, 0, channel_id(first)), {}, 0}));
    EXPECT_EQ(calls.names, std::vector<std::string>{"second"});
    // The name map now holds the second name: registering the first again collides the other way.
    dispatcher.add_channel(first, plain(calls, "first"));
    // The capture still holds the earlier warning, but that one lists the names the other way
    // round, so this match needs the new one.
    EXPECT_TRUE(logged(capture, "'" + first + "' and '" + second + "' both hash to")) << capture.text();
}

}  // namespace
}  // namespace libkvel
