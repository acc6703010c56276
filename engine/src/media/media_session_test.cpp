/*
 * Exercises a MediaSession from outside: the tests build members and servers in a Room, act on
 * their sessions, then read the wire's log and what the handlers collected. Messages travel in two
 * ways: Room::pump() carries what was sent over the wire, while a direct on_control() or
 * on_message() call plays a peer that need not have a session of its own. Time moves only where a
 * test advances a clock, which is why limits are probed one microsecond short and then exactly on
 * them. The groups cover greetings and presence, chat history, membership, delay sync from both
 * sides, lock order and threads, and last the work that tick() does when no message arrives.
 */
#include "engine/src/media/media_session.h"

#include "engine/src/media/media_testing.h"
#include "libkvel/node/peer_network.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tolvenbridge {
namespace {

using libkvel::PeerId;
using testing::FakeClock;
using testing::file;
using testing::kStart;
using testing::link_of;
using testing::Member;
using testing::member_config;
using testing::peer;
using testing::Room;
using testing::Sent;
using testing::server_config;
using testing::view_of;

// Comparable with ==, so the same call serves as the value announced and as the value expected at
// the other end. The codec list holds H264 because set_presence() refuses a list holding just
// Opus, as a test below checks.
Presence presence_of(const char* name) {
    Presence p;
    p.name = name;
    p.codecs = {Codec::H264};
    return p;
}

// The kinds of the greeting.
constexpr int kOffer = 2, kUpload = 15, kServerHello = 17, kPresence = 7, kMemberHello = 20, kChat = 19,
              kPassedOn = 21, kPing = 8, kPong = 9, kDelayReport = 10, kCommonDelay = 11;

// The links are raised one side at a time and nothing is pumped first, so the log shows what each
// side sends on its own account and not in reply. The presence has to come before the member
// hello, and the server answers with a single hello of its own kind.
TEST(MediaSessionRoomTest, GreetingOrderRepeatsOnIdentify) {
    Room room;
    Member& a = room.add(0xa1);
    Member& s = room.add(0x5e, server_config());
    ASSERT_TRUE(a.session->set_presence(presence_of("Ann")).ok());
    a.node.link_up(s.id);
    s.node.link_up(a.id);
    EXPECT_EQ(room.wire.kinds(a.id, s.id), (std::vector<int>{kPresence, kMemberHello}));
    EXPECT_EQ(room.wire.kinds(s.id, a.id), (std::vector<int>{kServerHello}));
    room.pump();
    // Without clearing, the first greeting would still be in the log and the second could not be
    // told from it.
    room.wire.clear_log();
    a.session->on_peer_ready(link_of(s.id));
    s.session->on_peer_ready(link_of(a.id));
    EXPECT_EQ(room.wire.kinds(a.id, s.id), (std::vector<int>{kPresence, kMemberHello}));
    EXPECT_EQ(room.wire.kinds(s.id, a.id), (std::vector<int>{kServerHello}));
    room.pump();
    // The server takes part in no chat history: the member hello gets nothing back.
    EXPECT_EQ(room.wire.kinds(s.id, a.id), (std::vector<int>{kServerHello}));
    // Membership is each side's own view: the member does not count the server as one, while the
    // server counts the member.
    EXPECT_FALSE(a.session->is_member(s.id));
    EXPECT_TRUE(s.session->is_member(a.id));
}

TEST(MediaSessionRoomTest, PresenceReachesHandlersAndServers) {
    Room room;
    Member& a = room.add(0xa1);
    Member& b = room.add(0xb2);
    Member& s = room.add(0x5e, server_config());
    room.link(a, b);
    room.link(a, s);
    // Set after linking, so this tests the announcement to peers already connected; the greeting
    // test covers a presence set beforehand.
    ASSERT_TRUE(a.session->set_presence(presence_of("Ann")).ok());
    room.pump();
    ASSERT_EQ(b.presences.size(), 1u);
    EXPECT_EQ(b.presences[0].first, a.id);
    EXPECT_EQ(b.presences[0].second, presence_of("Ann"));
    EXPECT_EQ(s.presences.size(), 1u);
    EXPECT_EQ(b.session->peer_presence(a.id), presence_of("Ann"));
    Presence bad = presence_of("Ann");
    bad.codecs = {Codec::Opus};
    // A refused presence must not be announced either: the count of one for b is checked again
    // further down.
    EXPECT_EQ(a.session->set_presence(bad).error(), ErrorCode::InvalidArgument);
    // A peer without a link buys no entry, and a closed one loses its own.
    b.session->on_control(peer(0x99), presence_of("Eve"));
    EXPECT_FALSE(b.session->peer_presence(peer(0x99)));
    EXPECT_EQ(b.presences.size(), 1u);
    // Closing is reported to the session directly, so b forgets the presence although a still
    // runs.
    b.session->on_peer_closed(a.id);
    EXPECT_FALSE(b.session->peer_presence(a.id));
}

TEST(MediaSessionRoomTest, EachChatMessageReachesTheHandlerOnceThoughHistoriesComeTwice) {
    Room room;
    Member& a = room.add(0xa1);
    Member& b = room.add(0xb2);
    Member& c = room.add(0xc3);
    Member& s = room.add(0x5e, server_config());
    ASSERT_TRUE(a.session->set_presence(presence_of("Ann")).ok());
    ASSERT_TRUE(b.session->set_presence(presence_of("Bob")).ok());
    room.link(a, b);
    room.link(a, s);
    room.link(b, s);
    // All three ask for time 100. A session never gives two of its own messages one time, so
    // "three" becomes 101, and in order of time it stands behind "two" although its author wrote
    // it before "two" had arrived.
    ASSERT_TRUE(a.session->say("one", 100, {}).ok());
    ASSERT_TRUE(b.session->say("two", 100, {}).ok());
    ASSERT_TRUE(a.session->say("three", 100, {}).ok());
    room.pump();
    // b hears just the two messages of a; what a session says itself is not given to its own chat
    // handler.
    ASSERT_EQ(b.chats.size(), 2u);
    EXPECT_EQ(b.chats[0].author_name, "Ann");
    // The server is linked to a and still gets no chat, so the server's empty history at the end
    // is not the server's doing alone.
    EXPECT_TRUE(room.wire.sent(a.id, s.id, kChat).empty());

    room.link(c, a);
    room.link(c, b);
    room.link(c, s);
    // Connect and identify: each member handed its history twice.
    EXPECT_EQ(room.wire.sent(a.id, c.id, kPassedOn).size(), 6u);
    EXPECT_EQ(room.wire.sent(b.id, c.id, kPassedOn).size(), 6u);
    // Twelve copies have reached c by now, 3 messages x 2 handings x 2 members, and the handler
    // ran three times. Author and time together tell one message from another.
    ASSERT_EQ(c.chats.size(), 3u);
    EXPECT_EQ(c.chats[0].text, "one");
    EXPECT_EQ(c.chats[1].text, "two");
    EXPECT_EQ(c.chats[2].text, "three");
    EXPECT_EQ(c.chats[2].author_name, "Ann");
    // Their own messages, passed back by the other, did not come back to them.
    EXPECT_EQ(a.chats.size(), 1u);
    EXPECT_EQ(b.chats.size(), 2u);
    EXPECT_EQ(c.session->chat_history().size(), 3u);
    EXPECT_TRUE(s.chats.empty());
    EXPECT_TRUE(s.session->chat_history().empty());
}

// A passed-on copy is only one member's word about another, so it may be shown but must give way
// to what the author sends. Both copies here carry the author a and the time 500, which makes them
// the same message with two texts.
TEST(MediaSessionRoomTest, ForgedPassedOnChatDoesNotSuppressTheRealOne) {
    Room room;
    Member& a = room.add(0xa1);
    Member& b = room.add(0xb2);
    Member& c = room.add(0xc3);
    ASSERT_TRUE(a.session->set_presence(presence_of("Ann")).ok());
    room.link(a, c);
    room.link(b, c);
    // b speaks for a before a's message arrives, and once for c itself.
    ChatMessage forged{a.id, "Ann", 500, "forged", {}};
    c.session->on_control(b.id, forged);
    // A message passed on under the receiver's own id is dropped: c hears two chats below,
    // "forged" and "real", and not this one.
    c.session->on_control(b.id, ChatMessage{c.id, "Cy", 600, "you said this", {}});
    ASSERT_TRUE(a.session->say("real", 500, {}).ok());
    room.pump();
    ASSERT_EQ(c.chats.size(), 2u);
    EXPECT_EQ(c.chats[0].text, "forged");
    EXPECT_EQ(c.chats[1].text, "real");  // the correction
    EXPECT_EQ(c.chats[1].author, a.id);
    const auto history = c.session->chat_history();
    // The correction takes the place of the forged entry. Were it stored beside it, the history
    // would hold two messages with the same author and time.
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].text, "real");
    // Copies passed on after the author's own are duplicates.
    c.session->on_control(b.id, forged);
    c.session->on_control(a.id, Chat{500, "real", {}});
    EXPECT_EQ(c.chats.size(), 2u);
    // The author's copy with the same text as the passed-on one is no news.
    c.session->on_control(b.id, ChatMessage{a.id, "Ann", 700, "same", {}});
    c.session->on_control(a.id, Chat{700, "same", {}});
    // Two chats from before plus the passed-on "same" make three; the author's matching copy only
    // confirms it and does not call the handler.
    EXPECT_EQ(c.chats.size(), 3u);
}

// Messages dated far ahead, from a hostile member or a clock a day fast,
// cannot take the history's places and silence later messages.
TEST(MediaSessionRoomTest, FutureDatesCannotSilenceTheChat) {
    // The wall clock is pinned to this value through the config, so the distance of a message into
    // the future is exact and does not depend on when the test runs.
    constexpr int64_t kNow = 1'800'000'000'000'000;  // µs since 1970
    constexpr int64_t kDay = 86'400'000'000;
    Room room;
    MediaServiceConfig config;
    // The same number as the far-dated messages sent below: if those were stored, they would fill
    // the history and leave no place for present ones.
    config.chat_history = 100;
    config.wall_clock = [] { return kNow; };
    Member& a = room.add(0xa1, config);
    Member& h = room.add(0xb2, config);
    Member& c = room.add(0xc3, config);
    room.link(a, c);
    room.link(h, c);
    for (int64_t i = 0; i < 50; ++i) {
        // The two calls use separate dates, offsets 0 to 49 here and 50 to 99 for the passed-on
        // ones, so none is dropped as a duplicate and all 100 are counted as coming from the
        // future. Both the author's own chat and passed-on chat go through the date check.
        c.session->on_control(h.id, Chat{kNow + kDay + i, "tomorrow", {}});
        c.session->on_control(h.id, ChatMessage{peer(0x77), "x", kNow + kDay + 50 + i, "passed on from tomorrow", {}});
    }
    EXPECT_EQ(c.session->chat_from_future(), 100u);
    EXPECT_TRUE(c.chats.empty());
    // Up to the bound ahead is a clock that runs a little fast, and is heard.
    c.session->on_control(h.id, Chat{kNow + MediaSession::kChatAhead, "a little fast", {}});
    EXPECT_EQ(c.chats.size(), 1u);
    for (int64_t i = 0; i < 20; ++i) ASSERT_TRUE(a.session->say("now", kNow + i, {}).ok());
    room.pump();
    // The 20 live messages and the one slightly ahead; the refused hundred left no trace in the
    // history.
    EXPECT_EQ(c.chats.size(), 21u);
    EXPECT_EQ(c.session->chat_history().size(), 21u);
    EXPECT_EQ(c.session->chat_from_future(), 100u);

    // Dates just within the bound can fill the history for a while; a
    // message sent live is heard all the same, though it finds no place.
    for (int64_t i = 0; i < 100; ++i)
        c.session->on_control(h.id, ChatMessage{peer(0x77), "x", kNow + MediaSession::kChatAhead - i, "soon", {}});
    // A full history gives up its oldest entries. The "now" messages are older than the hundred
    // "soon" ones and have been pushed out, so the front is a "soon".
    ASSERT_EQ(c.session->chat_history().front().text, "soon");
    // Dated kNow + 100, this is older than all that the full history holds. It reaches the handler
    // because it comes live from its author; a passed-on message as old as that is dropped
    // unheard, as HistoryHoldsItsCapacity checks.
    ASSERT_TRUE(a.session->say("still heard", kNow + 100, {}).ok());
    room.pump();
    EXPECT_EQ(c.chats.back().text, "still heard");
}

// A member hands a newcomer an altered copy of another's message; the
// author's own history, passed on afterwards, wins.
TEST(MediaSessionRoomTest, AuthorsOwnPassedOnCopyReplacesAnAlteredOne) {
    Room room;
    Member& a = room.add(0xa1);
    Member& n = room.add(0xc3);
    const PeerId evil = peer(0xee);
    ASSERT_TRUE(a.session->set_presence(presence_of("Ann")).ok());
    ASSERT_TRUE(a.session->say("real", 500, {}).ok());
    // This peer has no session in the room; its link is raised on n's side alone, and its messages
    // are put in by hand.
    n.node.link_up(evil);
    n.session->on_control(evil, ChatMessage{a.id, "Ann", 500, "altered", {}});
    ASSERT_EQ(n.session->chat_history().at(0).text, "altered");
    // Linked and identified, the author hands its history on twice.
    room.link(a, n);
    // The entry is replaced, not added to, and the second handing of the same text changes
    // nothing: the handler has run once for "altered" and once for "real".
    ASSERT_EQ(n.session->chat_history().size(), 1u);
    EXPECT_EQ(n.session->chat_history()[0].text, "real");
    ASSERT_EQ(n.chats.size(), 2u);
    EXPECT_EQ(n.chats.back().text, "real");  // the correction
    // A third member's copy never replaces the author's.
    n.session->on_control(evil, ChatMessage{a.id, "Ann", 500, "altered again", {}});
    EXPECT_EQ(n.session->chat_history()[0].text, "real");
    EXPECT_EQ(n.chats.size(), 2u);
}

TEST(MediaSessionTest, HistoryHoldsItsCapacity) {
    // A capacity of zero is taken as one, hence `held` below; the session keeps at least the
    // latest message.
    for (uint64_t capacity : {uint64_t{0}, uint64_t{100}}) {
        SCOPED_TRACE(capacity);
        Room room;
        MediaServiceConfig config;
        config.chat_history = capacity;
        Member& a = room.add(0xa1, config);
        Member& b = room.add(0xb2);
        room.link(a, b);
        const size_t held = capacity == 0 ? 1 : capacity;
        // A member flooding passed-on messages buys no more than the capacity.
        for (int64_t t = 1000; t < 1000 + 500; ++t)
            a.session->on_control(b.id, ChatMessage{peer(0x77), "x", t, "flood", {}});
        auto history = a.session->chat_history();
        ASSERT_EQ(history.size(), held);
        // The times sent are 1000 to 1499 and the newest stay. With 100 places the oldest kept is
        // 1500 - 100 = 1400, with a single place it is 1499.
        EXPECT_EQ(history.front().time, 1500 - static_cast<int64_t>(held));
        const size_t seen = a.chats.size();
        // A passed-on message older than the whole of a full history is neither stored nor given
        // to the handler. If it were given, each repeat would be news again, since nothing would
        // remember it.
        a.session->on_control(b.id, ChatMessage{peer(0x77), "x", 10, "older than all", {}});
        EXPECT_EQ(a.chats.size(), seen);
        // Its time equals that of the newest flood message but the author differs, so it is
        // another message and not a duplicate. It gets in even where the one place is held by time
        // 1499.
        a.session->on_control(b.id, ChatMessage{peer(0x78), "x", 1499, "newer than the oldest", {}});
        EXPECT_EQ(a.chats.size(), seen + 1);
        history = a.session->chat_history();
        EXPECT_EQ(history.size(), held);
        // With 100 places the entry of time 1400 has made room, so the front is 1501 - 100 = 1401.
        // With one place the formula would give 1500, while the only entry left has time 1499.
        if (held > 1) {
            EXPECT_EQ(history.front().time, 1501 - static_cast<int64_t>(held));
        }
    }
}

// The times that one session gives its messages rise strictly, whatever the caller asks for,
// because others tell the messages of an author apart by time.
TEST(MediaSessionTest, SayChoosesTimesAndRefusesWhatItCannotSend) {
    Room room;
    Member& a = room.add(0xa1);
    auto first = a.session->say("x", 100, {});
    auto second = a.session->say("y", 100, {});
    auto third = a.session->say("z", 50, {});
    ASSERT_TRUE(first.ok() && second.ok() && third.ok());
    EXPECT_EQ(first.value().time, 100);
    EXPECT_EQ(second.value().time, 101);
    // The last time given is 101, so a wish for 50 becomes 102.
    EXPECT_EQ(third.value().time, 102);
    EXPECT_EQ(a.session->say("", 500, {}).error(), ErrorCode::InvalidArgument);
    // The refused empty message asked for 500 and used up no time: the next one gets 103, not 501.
    EXPECT_EQ(a.session->say("w", 0, {}).value().time, 103);

    Member& s = room.add(0x5e, server_config());
    // A server has no chat to speak in, so this fails before the text or the time matters.
    EXPECT_EQ(s.session->say("x", 1, {}).error(), ErrorCode::Unsupported);
    // A network that can reach nobody. Its send_control() fails the test, so say() has to report
    // the error without having sent a thing.
    struct Detached final : MediaNetwork {
        void send_control(const PeerId&, Buffer) override { ADD_FAILURE(); }
        bool send_media(const PeerId&, Buffer, int64_t, uint64_t, uint8_t) override { return false; }
        bool can_send(const PeerId&) override { return false; }
        uint64_t max_message_size() const override { return 0; }
        PeerId local_id() const override { return {}; }
        void set_peer_rate(const PeerId&, uint64_t) override {}
        bool is_relayed(const PeerId&) override { return false; }
    } detached;
    FakeClock clock(0);
    MediaSession lone(detached, clock, {}, member_config());
    EXPECT_EQ(lone.say("x", 1, {}).error(), ErrorCode::Unavailable);
}

// A peer that becomes a member while connected is handed what was held back
// from it: the keys of the stream it watches and the chat history. Before,
// admitting it does nothing; after, a second admission repeats nothing.
TEST(MediaSessionTest, AdmittingAConnectedPeerSendsWhatWasHeldBack) {
    constexpr int kStreamKey = 18;
    Room room;
    // Shared between the test and the callback kept in the config: the callback reads the current
    // value at each call, so flipping it later changes the answer for a peer that is already
    // connected.
    auto admitted = std::make_shared<std::atomic<bool>>(false);
    const PeerId late = peer(0xc3);
    MediaServiceConfig config;
    config.is_member = [admitted, late](const PeerId& p) { return !(p == late) || admitted->load(); };
    Member& a = room.add(0xa1, config);
    Member& c = room.add(0xc3);
    // Stream and message exist before the link, so there is something to hold back when c
    // connects.
    ASSERT_TRUE(a.session->publish(testing::camera()).ok());
    ASSERT_TRUE(a.session->say("before", 1, {}).ok());
    room.link(a, c);
    // Subscribing works although a does not count c as a member; what c lacks until it is admitted
    // is the key of the stream.
    ASSERT_TRUE(c.session->subscribe(a.id, 1).ok());
    room.pump();
    // The callback still answers no, so admit() is no way around is_member: it only makes the
    // session ask again.
    a.session->admit(c.id);
    room.pump();
    EXPECT_TRUE(room.wire.sent(a.id, c.id, kStreamKey).empty()) << "no member yet: nothing";
    EXPECT_TRUE(room.wire.sent(a.id, c.id, kPassedOn).empty());

    admitted->store(true);
    a.session->admit(c.id);
    room.pump();
    EXPECT_FALSE(room.wire.sent(a.id, c.id, kStreamKey).empty());
    // One message in the history and one handing of it. The link was already up, so this comes
    // from admit() and not from a greeting.
    EXPECT_EQ(room.wire.sent(a.id, c.id, kPassedOn).size(), 1u);
    {
        // Taken for reading what the handlers collected, in its own block so that it is released
        // before the next pump() runs handlers again.
        std::lock_guard lock(c.mutex);
        ASSERT_EQ(c.chats.size(), 1u);
        EXPECT_EQ(c.chats[0].text, "before");
    }
    const size_t keys = room.wire.sent(a.id, c.id, kStreamKey).size();
    a.session->admit(c.id);
    room.pump();
    EXPECT_EQ(room.wire.sent(a.id, c.id, kStreamKey).size(), keys) << "keys go once";
    std::lock_guard lock(c.mutex);
    EXPECT_EQ(c.chats.size(), 1u) << "a repeated history is no new chat";
}

TEST(MediaSessionTest, ServersAndNonMembersTakeNoChatOrFileQuestions) {
    Room room;
    MediaServiceConfig config;
    const PeerId rendezvous = peer(0x9a);
    // Only a holds this view. The session at 0x9a is an ordinary one, so the empty results for it
    // below come from checks made by a.
    config.is_member = [rendezvous](const PeerId& p) { return !(p == rendezvous); };
    Member& a = room.add(0xa1, config);
    Member& b = room.add(0xb2);
    Member& r = room.add(0x9a);
    Member& s = room.add(0x5e, server_config());
    room.link(a, b);
    room.link(a, r);
    room.link(a, s);
    room.link(b, s);
    // Drops the greetings, so the counts below hold only what say() and set_presence() send.
    room.wire.clear_log();
    ASSERT_TRUE(a.session->say("hi", 1, {}).ok());
    EXPECT_EQ(room.wire.sent(a.id, b.id, kChat).size(), 1u);
    EXPECT_TRUE(room.wire.sent(a.id, r.id, kChat).empty());
    EXPECT_TRUE(room.wire.sent(a.id, s.id, kChat).empty());
    // Presence goes further than chat: a connected peer gets it whether it is a member, a
    // non-member or a server.
    ASSERT_TRUE(a.session->set_presence(presence_of("Ann")).ok());
    EXPECT_EQ(room.wire.sent(a.id, s.id, kPresence).size(), 1u);
    EXPECT_EQ(room.wire.sent(a.id, r.id, kPresence).size(), 1u);

    // Both kinds of outsider get the same treatment. The member hello matters most, as a history
    // with "hi" in it is waiting and must not be handed over.
    for (const PeerId& from : {r.id, s.id}) {
        a.session->on_control(from, Chat{5, "hello", {}});
        a.session->on_control(from, AskFile{file(1)});
        a.session->on_control(from, MemberHello{});
    }
    EXPECT_TRUE(a.chats.empty());
    EXPECT_TRUE(a.asked.empty());
    EXPECT_TRUE(room.wire.sent(a.id, r.id, kPassedOn).empty());
    // A server ignores chat, member hellos and file questions.
    s.session->on_control(b.id, Chat{6, "hello", {}});
    s.session->on_control(b.id, AskFile{file(2)});
    s.session->on_control(b.id, MemberHello{});
    EXPECT_TRUE(s.chats.empty());
    EXPECT_TRUE(s.asked.empty());
    // Here the asking side is the server, which gives Unsupported. A member asking a server gets
    // InvalidArgument instead, and one asking an unlinked peer gets Unavailable.
    EXPECT_EQ(s.session->ask_file(b.id, file(1)).error(), ErrorCode::Unsupported);
}

TEST(MediaSessionTest, FileQuestionsGoBetweenMembersOnly) {
    Room room;
    Member& a = room.add(0xa1);
    Member& b = room.add(0xb2);
    Member& s = room.add(0x5e, server_config());
    room.link(a, b);
    room.link(a, s);
    EXPECT_TRUE(a.session->ask_file(b.id, file(3)).ok());
    // Sent while the question is still on the wire: b can say it lacks a file without having seen
    // a question about it.
    b.session->say_no_file(a.id, file(3));
    room.pump();
    ASSERT_EQ(b.asked.size(), 1u);
    EXPECT_EQ(b.asked[0], std::make_pair(a.id, file(3)));
    ASSERT_EQ(a.not_held.size(), 1u);
    EXPECT_EQ(a.not_held[0], std::make_pair(b.id, file(3)));
    EXPECT_EQ(a.session->ask_file(peer(0x44), file(3)).error(), ErrorCode::Unavailable);
    EXPECT_EQ(a.session->ask_file(s.id, file(3)).error(), ErrorCode::InvalidArgument);
}

// Four ways to be unreadable: a wrong version, a kind of zero, no bytes at all, and a chat cut off
// after its kind byte. Each adds one to the counter and goes no further.
TEST(MediaSessionTest, UnreadableMessagesAreOnlyCounted) {
    Room room;
    Member& a = room.add(0xa1);
    const uint8_t bad_version[] = {0x22, 0x00};
    const uint8_t kind_zero[] = {0x00};
    const uint8_t short_chat[] = {kChat};
    a.session->on_message(link_of(peer(1)), {bad_version, sizeof bad_version}, std::nullopt);
    a.session->on_message(link_of(peer(1)), {kind_zero, sizeof kind_zero}, std::nullopt);
    a.session->on_message(link_of(peer(1)), {}, std::nullopt);
    a.session->on_message(link_of(peer(1)), {short_chat, sizeof short_chat}, std::nullopt);
    EXPECT_EQ(a.session->undecodable(), 4u);
    // A ping from a peer without a record is still answered.
    a.node.link_up(peer(1), false);
    const Buffer ping = encode_control(Ping{12345});
    a.session->on_message(link_of(peer(1)), view_of(ping), std::nullopt);
    auto pongs = room.wire.sent(a.id, peer(1), kPong);
    ASSERT_EQ(pongs.size(), 1u);
    // The pong repeats the ping's clock unchanged, so the asker can work out the round trip
    // without remembering what it sent, and adds the answering session's own clock.
    EXPECT_EQ(std::get<Pong>(pongs[0].decoded()), (Pong{12345, static_cast<uint64_t>(kStart)}));
    // The ping was read properly, so the counter stays at four.
    EXPECT_EQ(a.session->undecodable(), 4u);
}

TEST(MediaSessionTest, PongsCarryTheMediaClockWhenOneIsGiven) {
    Room room;
    FakeClock media(777);
    MediaServiceConfig config;
    // The session has a clock from the room as well; for pongs the one in the config takes its
    // place, so the value must be 777 and not kStart.
    config.clock = &media;
    Member& a = room.add(0xa1, config);
    a.node.link_up(peer(1), false);
    a.session->on_control(peer(1), Ping{5});
    auto pongs = room.wire.sent(a.id, peer(1), kPong);
    ASSERT_EQ(pongs.size(), 1u);
    EXPECT_EQ(std::get<Pong>(pongs[0].decoded()).clock, 777u);
}

// A viewer's side of the delay sync against a publisher that the test plays.
class DelayReportTest : public ::testing::Test {
protected:
    // The link is raised in the body, when `publisher` has its value; in the initializer list it
    // would still be unset, as it is declared after `v`.
    DelayReportTest() : v(room.add(0xd1)) { v.node.link_up(publisher); }
    // The viewer pings; the publisher's answer comes back after rtt with a
    // clock `below` under the ping's value.
    void answer_ping(int64_t rtt, int64_t below) {
        // The last ping is the one answered. Its clock value comes back as the echo, so advancing
        // the viewer's clock by `rtt` is what makes the round trip that long.
        auto pings = room.wire.sent(v.id, publisher, kPing);
        ASSERT_FALSE(pings.empty());
        const uint64_t echo = std::get<Ping>(pings.back().decoded()).clock;
        v.clock.advance(rtt);
        v.session->on_control(publisher, Pong{echo, static_cast<uint64_t>(static_cast<int64_t>(echo) - below)});
    }
    // An empty entry stands for a report that withdraws the viewer's earlier one.
    std::vector<std::optional<uint64_t>> reports() {
        std::vector<std::optional<uint64_t>> out;
        for (const Sent& s : room.wire.sent(v.id, publisher, kDelayReport))
            out.push_back(std::get<DelayReport>(s.decoded()).delay);
        return out;
    }
    // Must be declared before `v`: members are built in this order, and `v` refers to a member
    // that the room creates.
    Room room;
    Member& v;
    PeerId publisher = peer(0xee);
};

// The offset is half the round trip plus the echo minus the publisher's clock: 15'000 + 4'985'000
// = 5'000'000. The viewer's 5'300'000 is thus a delay of 300'000 to the publisher, and the common
// 410'000 is 5'410'000 on the viewer's clock. The report was made before an offset was known, so
// it waits for the pong.
TEST_F(DelayReportTest, PingAndPongGiveTheOffset) {
    v.session->report_playout_delay(publisher, 5'300'000);
    answer_ping(30'000, 4'985'000);
    EXPECT_EQ(reports(), (std::vector<std::optional<uint64_t>>{300'000}));
    v.session->on_control(publisher, CommonDelay{410'000});
    EXPECT_EQ(v.session->common_playout_delay(publisher), std::make_pair(int64_t{410'000}, int64_t{5'410'000}));
}

// With an offset of 100'000 the first report is 200'000. Then 204'999 moved by less than 5'000 and
// is not sent, 205'000 is sent, -50'000 becomes 0, and 10'000'001 is cut to 10'000'000.
TEST_F(DelayReportTest, ReportsMoveInStepsAndStayInRange) {
    v.session->report_playout_delay(publisher, 300'000);
    answer_ping(0, 100'000);
    v.session->report_playout_delay(publisher, 304'999);
    v.session->report_playout_delay(publisher, 305'000);
    v.session->report_playout_delay(publisher, 50'000);
    v.session->report_playout_delay(publisher, 10'100'001);
    EXPECT_EQ(reports(), (std::vector<std::optional<uint64_t>>{200'000, 205'000, 0, 10'000'000}));
    v.session->report_playout_delay(publisher, std::nullopt);
    EXPECT_EQ(reports().back(), std::nullopt);
    EXPECT_FALSE(v.session->common_playout_delay(publisher));
}

// Pongs made to measure: a round trip and the offset they give.
TEST_F(DelayReportTest, ClockSamplesKeepTheBestOfTenSeconds) {
    auto pong = [&](int64_t rtt, int64_t offset) {
        // The offset formula solved for the publisher's clock. For a round trip of 20'000 and an
        // offset of 100'000 the clock sent is echo + 10'000 - 100'000, from which the session gets
        // 100'000 back.
        const int64_t now = v.clock.now().time_since_epoch().count();
        const int64_t echo = now - rtt;
        v.session->on_control(publisher, Pong{static_cast<uint64_t>(echo),
                                              static_cast<uint64_t>(rtt / 2 + echo - offset)});
    };
    v.session->report_playout_delay(publisher, 1'000'000);
    // Offset 0 leaves the report at 1'000'000. The next sample would make it 950'000, but its
    // longer round trip makes it the less exact one, so no second report goes out.
    pong(30'000, 0);
    pong(40'000, 50'000);   // stays behind the 30 ms sample
    EXPECT_EQ(reports(), (std::vector<std::optional<uint64_t>>{1'000'000}));
    pong(20'000, 100'000);  // removes both
    v.clock.advance(1'000'000);
    // Slower than the 20 ms sample, so it changes nothing yet, but it is kept as the best one to
    // fall back on.
    pong(30'000, 200'000);
    // The 20 ms sample is now 10.5 seconds old and the second 30 ms one 9.5. That one becomes the
    // best, its offset 200'000 gives the report 800'000, and the new 60 ms sample is not used.
    v.clock.advance(9'500'000);
    pong(60'000, 300'000);  // the 20 ms sample has left the window
    EXPECT_EQ(reports(), (std::vector<std::optional<uint64_t>>{1'000'000, 900'000, 800'000}));
}

// A hostile publisher answering with ever worse pongs, or with pongs from the
// future, buys a bounded window of samples.
TEST_F(DelayReportTest, PongFloodIsBounded) {
    v.session->report_playout_delay(publisher, 1'000'000);
    const uint64_t now = static_cast<uint64_t>(v.clock.now().time_since_epoch().count());
    for (uint64_t i = 0; i < 10'000; ++i) {
        // Each echo is older than the one before, so each round trip is longer. No sample beats an
        // earlier one and none has aged out, so only the cap keeps the window from growing with
        // each pong.
        v.session->on_control(publisher, Pong{now - i, 0});
        v.session->on_control(publisher, Pong{UINT64_MAX - i, UINT64_MAX});
    }
    EXPECT_EQ(v.session->clock_samples(publisher), MediaSession::kMaxClockSamples);
    ASSERT_FALSE(reports().empty());
    // However odd the clocks in the pongs, the reports must stay in range, and none may be empty,
    // since the viewer has not withdrawn.
    for (auto r : reports()) EXPECT_LE(*r, kMaxPlayoutDelay);
}

// The publisher's side: a member that two (then three) viewers report to,
// one of whose clocks runs a second behind.
TEST(CommonDelayTest, ExampleSequenceWithASkewedViewer) {
    Room room;
    Member& p = room.add(0xa0);
    Member& v1 = room.add(0xa1);
    Member& v2 = room.add(0xa2, member_config(), kStart - 1'000'000);
    room.link(p, v1);
    room.link(p, v2);
    // Collects the common delays announced to one viewer; an empty entry means that there is no
    // common delay any more.
    auto commons_to = [&](Member& v) {
        std::vector<std::optional<uint64_t>> out;
        for (const Sent& s : room.wire.sent(p.id, v.id, kCommonDelay))
            out.push_back(std::get<CommonDelay>(s.decoded()).delay);
        return out;
    };
    using D = std::vector<std::optional<uint64_t>>;

    v1.session->report_playout_delay(p.id, 400'000);
    room.pump();
    // One reporter has nobody to be in step with, so nothing is announced until a second one
    // reports.
    EXPECT_EQ(commons_to(v1), D{});
    // A true delay of 250 ms seen through a clock a second behind.
    v2.session->report_playout_delay(p.id, 250'000 - 1'000'000);
    room.pump();
    // The highest report plus a margin of 10'000: 400'000 + 10'000. The 250'000 of v2 does not
    // count, as the slower viewer sets the pace.
    EXPECT_EQ(commons_to(v1), D{410'000});
    EXPECT_EQ(commons_to(v2), D{410'000});
    EXPECT_EQ(v1.session->common_playout_delay(p.id), std::make_pair(int64_t{410'000}, int64_t{410'000}));
    // The second number is on the viewer's own clock: 410'000 - 1'000'000 = -590'000. A negative
    // value is right here, since that clock runs a second behind.
    EXPECT_EQ(v2.session->common_playout_delay(p.id), std::make_pair(int64_t{410'000}, int64_t{-590'000}));

    // This would give 405'000. A rise is announced at once, but a fall has to hold for five
    // seconds first, so nothing goes out.
    v1.session->report_playout_delay(p.id, 395'000);
    room.pump();
    EXPECT_EQ(commons_to(v1).size(), 1u);
    v1.session->report_playout_delay(p.id, 300'000);
    v2.session->report_playout_delay(p.id, 300'000 - 1'000'000);
    room.pump();
    EXPECT_EQ(commons_to(v1).size(), 1u);
    p.clock.advance(4'999'999);
    // This report makes the publisher look again, 1 µs too early. The highest is still the 300'000
    // of v1, so the candidate stays 310'000.
    v2.session->report_playout_delay(p.id, 290'000 - 1'000'000);
    room.pump();
    EXPECT_EQ(commons_to(v1).size(), 1u);
    p.clock.advance(1);
    // Now five full seconds have passed. The report only gives the occasion, as this test calls no
    // tick(); the value comes from v1: 300'000 + 10'000.
    v2.session->report_playout_delay(p.id, 280'000 - 1'000'000);
    room.pump();
    EXPECT_EQ(commons_to(v1), (D{410'000, 310'000}));
    EXPECT_EQ(commons_to(v2), (D{410'000, 310'000}));

    // A third viewer whose report changes nothing still learns the delay.
    Member& v3 = room.add(0xa3, member_config(), p.clock.now().time_since_epoch().count());
    // The clock of v3 started at the publisher's present time, so its offset is zero and its
    // 100'000 arrives as it is.
    room.link(p, v3);
    v3.session->report_playout_delay(p.id, 100'000);
    room.pump();
    EXPECT_EQ(commons_to(v3), D{310'000});
    EXPECT_EQ(commons_to(v1).size(), 2u);

    // Viewers leaving: with one reporter left there is no common delay.
    p.session->on_peer_closed(v3.id);
    EXPECT_EQ(commons_to(v1).size(), 2u);
    // Only v1 still reports. It is sent an empty common delay, so that it stops holding back for
    // viewers who have gone.
    p.session->on_peer_closed(v2.id);
    room.pump();
    EXPECT_EQ(commons_to(v1).back(), std::nullopt);
    EXPECT_FALSE(v1.session->common_playout_delay(p.id));
}

// Two reports at the maximum plus the usual margin would go past what decode_control() accepts,
// and receivers would drop the message. The sum therefore has to be cut to kMaxPlayoutDelay.
TEST(CommonDelayTest, SentValueStaysWithinWhatReceiversAccept) {
    Room room;
    Member& p = room.add(0xa0);
    p.node.link_up(peer(1));
    p.node.link_up(peer(2));
    p.session->on_control(peer(1), DelayReport{kMaxPlayoutDelay});
    p.session->on_control(peer(2), DelayReport{kMaxPlayoutDelay});
    auto sent = room.wire.sent(p.id, peer(1), kCommonDelay);
    // The first report alone brings no announcement; the second brings the one counted here.
    ASSERT_EQ(sent.size(), 1u);
    auto decoded = decode_control(view_of(sent[0].bytes));
    ASSERT_TRUE(decoded.ok()) << error_name(decoded.error());
    EXPECT_EQ(std::get<CommonDelay>(decoded.value()).delay, kMaxPlayoutDelay);
}

TEST(MediaSessionTest, DestroyingSendsNothing) {
    Room room;
    Member& a = room.add(0xa1);
    Member& b = room.add(0xb2);
    room.link(a, b);
    ASSERT_TRUE(a.session->say("x", 1, {}).ok());
    room.pump();
    room.wire.clear_log();
    // Destroys the session while its link is still up, the moment when a farewell could be sent.
    a.session.reset();
    EXPECT_TRUE(room.wire.kinds(a.id, b.id).empty());
    EXPECT_FALSE(room.wire.next());
}

#ifndef NDEBUG
// Built only without NDEBUG, since the lock-order check is part of debug builds. Chat ranks below
// Tables, so Chat must be taken first; two threads taking them in opposite orders could deadlock.
TEST(LockOrderDeathTest, TakingALowerRankWhileHoldingAHigherOneAborts) {
    RankedSharedLock tables(LockRank::Tables);
    RankedLock chat(LockRank::Chat);
    {
        std::lock_guard c(chat);
        std::shared_lock t(tables);  // the allowed order
    }
    // The statement runs in a child process, so the abort does not end the test run. The text
    // after it must match what the child prints on its error stream.
    EXPECT_DEATH(
        {
            std::shared_lock t(tables);
            std::lock_guard c(chat);
        },
        "lock order");
    // Even a single lock, taken in a legal order, is too much at a point where none may be held: a
    // handler called there could call back into the session and need that lock.
    EXPECT_DEATH(
        {
            std::lock_guard c(chat);
            lock_order::assert_none_held();
        },
        "handler");
}
#endif

// The operations a handler may call, from every handler, the frame handler
// included; a debug build's lock-order check watches each.
TEST(MediaSessionHandlerTest, NamedOperationsAreLegalFromEveryHandler) {
    Room room;
    Member& p = room.add(0xa1);
    Member& v = room.add(0xb2);
    // Null until the session exists. The handlers refer to this variable, so it has to be set
    // before linking, when the first of them can run.
    MediaSession* session = nullptr;
    std::map<std::string, int> calls;
    std::vector<int64_t> frames;
    // Called inside each handler, so a lock still held by the session at that moment would show up
    // as an abort or a deadlock. The count rises after the last call, so it stands for handlers
    // from which all the operations came back.
    auto operations = [&](const char* handler) {
        session->report_playout_delay(p.id, 20'000);
        (void)session->common_playout_delay(p.id);
        session->request_key_frame(p.id, 1);
        (void)session->stream_viewers(5);
        (void)session->incoming_streams();
        (void)session->incoming_stream_stats(p.id, 1);
        (void)session->outgoing_stream_stats(5);
        (void)session->peer_presence(p.id);
        (void)session->is_member(p.id);
        (void)session->clock_samples(p.id);
        (void)session->upload_limit();
        ++calls[handler];
    };
    SessionHandlers h;
    h.stream_offered = [&](const PeerId&, const StreamDescription&) { operations("stream_offered"); };
    h.stream_gone = [&](const PeerId&, uint32_t) { operations("stream_gone"); };
    h.frame = [&](const PeerId&, EncodedFrame f) {
        frames.push_back(f.frame_number);
        operations("frame");
    };
    h.key_frame_request = [&](uint32_t) { operations("key_frame_request"); };
    h.bitrate = [&](uint32_t, uint32_t) { operations("bitrate"); };
    h.presence = [&](const PeerId&, const Presence&) { operations("presence"); };
    h.chat = [&](const ChatMessage&) { operations("chat"); };
    h.file_asked = [&](const PeerId&, const FileId&) { operations("file_asked"); };
    h.file_not_held = [&](const PeerId&, const FileId&) { operations("file_not_held"); };
    // Replaces the session that the room made, because handlers are given when a session is built.
    // It is done before linking so that no event goes to the old one.
    v.session = std::make_unique<MediaSession>(v.network, v.clock, std::move(h), member_config());
    session = v.session.get();
    room.link(p, v);

    ASSERT_TRUE(p.session->set_presence(presence_of("Pat")).ok());
    ASSERT_TRUE(p.session->publish(testing::camera()).ok());
    room.pump();
    ASSERT_TRUE(v.session->subscribe(p.id, 1).ok());
    StreamDescription own = testing::camera();
    own.id = 5;
    // The publisher role gives v the handlers that a mere viewer never sees: bitrate through the
    // rate range, and key_frame_request once p subscribes to stream 5.
    ASSERT_TRUE(v.session->publish(own, RateRange{100'000, 500'000, 1'000'000}).ok());
    room.pump();
    ASSERT_TRUE(p.session->subscribe(v.id, 5).ok());
    room.pump();
    for (int64_t n = 0; n < 10; ++n) {
        // Key frames only: the handler asks for one at every frame.
        ASSERT_TRUE(p.session->send_frame(1, testing::video_frame(n, true), testing::media_payload(100, 1)).ok());
        room.pump();
    }
    ASSERT_TRUE(p.session->say("hello", 100, {}).ok());
    ASSERT_TRUE(p.session->ask_file(v.id, file(1)).ok());
    // No question was asked about this file; the message is sent just to run file_not_held.
    p.session->say_no_file(v.id, file(2));
    ASSERT_TRUE(v.session->set_rate_range(5, RateRange{100'000, 200'000, 300'000}).ok());
    p.session->unsubscribe(v.id, 5);
    room.pump();
    // Withdrawing the stream that v watches is what leads to stream_gone there.
    p.session->unpublish(1);
    room.pump();
    // A handler that never ran has no entry in the map; the lookup creates one with zero, and the
    // check fails under that handler's name.
    for (const char* handler : {"stream_offered", "stream_gone", "frame", "key_frame_request", "bitrate", "presence",
                                "chat", "file_asked", "file_not_held"})
        EXPECT_GE(calls[handler], 1) << handler;
    EXPECT_EQ(frames, (std::vector<int64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9})) << "in order, each once";
}

// Reactor threads deliver messages and peer events while the call engine's
// threads speak, announce and report; the sanitizer build checks the locking.
TEST(MediaSessionConcurrencyTest, ReactorAndEngineThreadsTogether) {
    Room room;
    Member& a = room.add(0xa1);
    std::vector<PeerId> others;
    for (uint8_t i = 1; i <= 4; ++i) others.push_back(peer(i));
    // The peer events are called directly, on this thread, before the others start.
    for (const PeerId& o : others) a.session->on_peer_connected(link_of(o));
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (size_t r = 0; r < others.size(); ++r) {
        threads.emplace_back([&, r] {
            const PeerId from = others[r];
            // Ends with the engine thread or after 2000 rounds, whichever comes first, so a slow
            // engine thread cannot make the run endless.
            for (int i = 0; !stop.load() && i < 2000; ++i) {
                const Buffer chat = encode_control(Chat{i, "m", {}});
                a.session->on_message(link_of(from), view_of(chat), std::nullopt);
                a.session->on_control(from, presence_of("p"));
                a.session->on_control(from, DelayReport{static_cast<uint64_t>(i * 1000 % 2'000'000)});
                a.session->on_control(from, Pong{static_cast<uint64_t>(kStart), static_cast<uint64_t>(kStart)});
                a.session->on_control(from, MemberHello{});
                // Closing and reopening in the middle of the traffic makes the peer's record
                // vanish while the engine thread may be reading it or reporting to it.
                if (i % 100 == 0) {
                    a.session->on_peer_closed(from);
                    a.session->on_peer_connected(link_of(from));
                    a.session->on_peer_ready(link_of(from));
                }
            }
        });
    }
    threads.emplace_back([&] {
        // The only loop that moves the clock: 500 rounds of 1000 µs, half a second in all.
        for (int i = 0; i < 500; ++i) {
            (void)a.session->say("s", i, {});
            (void)a.session->set_presence(presence_of("a"));
            for (const PeerId& o : others) {
                a.session->report_playout_delay(o, i * 1000);
                (void)a.session->common_playout_delay(o);
                (void)a.session->peer_presence(o);
            }
            (void)a.session->incoming_streams();
            a.clock.advance(1000);
        }
        stop = true;
    });
    // The history is read only after all threads have ended, so the check itself races with
    // nobody.
    for (auto& t : threads) t.join();
    // Which messages stay depends on how the threads interleave, so only the upper bound can be
    // checked.
    EXPECT_LE(a.session->chat_history().size(), 100u);
}

// ---- The tick ----

namespace tick {

using testing::camera;
using testing::media_payload;
using testing::video_frame;

// A publisher and a viewer, already subscribed to stream 1 and with nothing left on the wire. The
// checks in the constructor are EXPECT_TRUE because the ASSERT macros contain a return statement
// that a constructor does not allow. After a failure there, the test goes on.
struct TickRoom {
    TickRoom() {
        p = &room.add(0xa0);
        v = &room.add(0xa1);
        room.link(*p, *v);
        EXPECT_TRUE(p->session->publish(camera()).ok());
        room.pump();
        EXPECT_TRUE(v->session->subscribe(p->id, 1).ok());
        room.pump();
    }
    // Both clocks move together, so the two sides keep agreeing on the time and only the wait
    // under test passes.
    void advance(int64_t us) {
        p->clock.advance(us);
        v->clock.advance(us);
    }
    Room room;
    Member* p = nullptr;
    Member* v = nullptr;
};

// A refused send marks the viewer as blocked. All three frames are key frames, so the last can be
// shown although the first two were lost.
TEST(SessionTickTest, BlockedViewerGetsFramesAgainFromTheFirstTickThatCanSend) {
    TickRoom r;
    r.p->network.refuse_media = true;
    ASSERT_TRUE(r.p->session->send_frame(1, video_frame(0, true), media_payload(100, 1)).ok());
    // The network would accept frames again from here on, but the publisher does not find out by
    // trying: frame 1 is skipped too, and only tick() lifts the block.
    r.p->network.refuse_media = false;
    ASSERT_TRUE(r.p->session->send_frame(1, video_frame(1, true), media_payload(100, 1)).ok());
    r.room.pump();
    EXPECT_TRUE(r.v->frames_seen().empty()) << "blocked until the node says it can send";
    r.p->session->tick();
    ASSERT_TRUE(r.p->session->send_frame(1, video_frame(2, true), media_payload(100, 1)).ok());
    r.room.pump();
    ASSERT_EQ(r.v->frames_seen().size(), 1u);
    EXPECT_EQ(r.v->frames_seen()[0].second.frame_number, 2);
}

// Key frames are costly, so requests reach the encoder at least 200'000 µs apart. The request made
// at 50'000 is kept, is still held at 199'999, and is passed on at 200'000 by a tick, without the
// viewer asking again.
TEST(SessionTickTest, DeferredKeyFrameRequestReachesTheEncoderAtTheFirstTickAfterTheInterval) {
    TickRoom r;
    ASSERT_EQ(r.p->key_requests_seen(), 1u) << "the new viewer's request";
    r.advance(50'000);
    r.v->session->request_key_frame(r.p->id, 1);
    r.room.pump();
    EXPECT_EQ(r.p->key_requests_seen(), 1u) << "too soon: deferred";
    r.advance(149'999);
    r.p->session->tick();
    EXPECT_EQ(r.p->key_requests_seen(), 1u);
    r.advance(1);
    r.p->session->tick();
    EXPECT_EQ(r.p->key_requests_seen(), 2u);
    // Long past another interval, so a request that had not been cleared when passed on would show
    // up here.
    r.advance(500'000);
    r.p->session->tick();
    EXPECT_EQ(r.p->key_requests_seen(), 2u) << "passed once";
}

TEST(SessionTickTest, LastGapIsGivenUpAtTheFirstTickAfterTheLatency) {
    TickRoom r;
    ASSERT_TRUE(r.p->session->send_frame(1, video_frame(0, true), media_payload(100, 1)).ok());
    r.room.pump();
    r.p->network.refuse_media = true;  // frame 1 never leaves
    ASSERT_TRUE(r.p->session->send_frame(1, video_frame(1, false), media_payload(100, 1)).ok());
    r.p->network.refuse_media = false;
    // Lifts the block left by the refused frame; without it frame 2 would not be sent and the
    // viewer would never see a gap.
    r.p->session->tick();
    EncodedFrame on_the_first = video_frame(2, false);
    // Frame 2 builds on frame 0 and not on the missing one, so it can be delivered once the viewer
    // stops waiting for frame 1.
    on_the_first.references[0] = 0;
    ASSERT_TRUE(r.p->session->send_frame(1, on_the_first, media_payload(100, 1)).ok());
    r.room.pump();
    ASSERT_EQ(r.v->frames_seen().size(), 1u) << "frame 2 waits behind the gap";
    r.advance(camera().latency - 1);
    r.v->session->tick();
    EXPECT_EQ(r.v->frames_seen().size(), 1u);
    // One microsecond past the latency in all. The frame after the gap was the last one sent, so
    // no arrival can end the wait; the tick has to.
    r.advance(2);
    r.v->session->tick();
    ASSERT_EQ(r.v->frames_seen().size(), 2u);
    EXPECT_EQ(r.v->frames_seen()[1].second.frame_number, 2);
}

// Reporting a delay sends the first ping at once. The next is due 200'000 µs later, and the second
// tick at that same moment must not add another.
TEST(SessionTickTest, PingsAreSentWhenDueAndNotBefore) {
    TickRoom r;
    r.v->session->report_playout_delay(r.p->id, 100'000);
    auto pings = [&] { return r.room.wire.sent(r.v->id, r.p->id, kPing).size(); };
    EXPECT_EQ(pings(), 1u);
    r.advance(199'999);
    r.v->session->tick();
    EXPECT_EQ(pings(), 1u);
    r.advance(1);
    r.v->session->tick();
    r.v->session->tick();
    EXPECT_EQ(pings(), 2u);
}

// A lower common delay is announced once it has held for five seconds,
// though no report arrives by then: only the tick sees the time pass.
TEST(SessionTickTest, CommonDelayDecreaseIsAnnouncedByTheTick) {
    Room room;
    Member& p = room.add(0xa0);
    Member& v1 = room.add(0xa1);
    Member& v2 = room.add(0xa2);
    room.link(p, v1);
    room.link(p, v2);
    // The first two reports give 310'000, announced at once. After the next two the highest is
    // 100'000, which would give 110'000, but a fall has to wait, so the count stays at one.
    p.session->on_control(v1.id, DelayReport{300'000});
    p.session->on_control(v2.id, DelayReport{300'000});
    p.session->on_control(v1.id, DelayReport{100'000});
    p.session->on_control(v2.id, DelayReport{100'000});
    auto commons = [&] { return room.wire.sent(p.id, v1.id, kCommonDelay).size(); };
    ASSERT_EQ(commons(), 1u);
    p.clock.advance(4'999'999);
    p.session->tick();
    EXPECT_EQ(commons(), 1u);
    p.clock.advance(1);
    p.session->tick();
    ASSERT_EQ(commons(), 2u);
    EXPECT_EQ(std::get<CommonDelay>(room.wire.sent(p.id, v1.id, kCommonDelay).back().decoded()).delay, 110'000u);
}

}  // namespace tick
}  // namespace
}  // namespace tolvenbridge
