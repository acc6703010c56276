/*
 * Drives the manager through a fake transport and hand-picked times, so timeouts of many seconds
 * are tested without waiting. A test sends pings through the rig, builds the answer by decoding
 * the last datagram recorded, and feeds it back with a chosen sender and time. Recording observers
 * keep what each callback was given, and the pending count shows whether a call is still open.
 */
#include "libkvel/dht/rpc_manager.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "libkvel/core/logger_testing.h"
#include "libkvel/dht/dht_testing.h"

namespace libkvel::dht {
namespace {

// Times are in nanoseconds, as the manager expects, so tests write 2 * kSecond rather than long
// literals.
constexpr int64_t kMs = 1'000'000;
constexpr int64_t kSecond = 1'000 * kMs;

// Records what reaches it; `mark_short` makes it take the short timeout once,
// as a traversal does.
class RecordingObserver : public Observer {
public:
    RecordingObserver(const Address& to, bool mark_short) : Observer(NodeId{}, to), mark_short_(mark_short) {}

    void on_reply(const krpc::Message& reply, uint16_t rtt_ms, int64_t) override {
        replies.push_back(reply.responder_id);
        rtts.push_back(rtt_ms);
    }
    void on_timeout(int64_t now) override { timeouts.push_back(now); }
    void on_short_timeout(int64_t now) override {
        short_timeouts.push_back(now);
        // With the flag set, expire skips this observer in its short-timeout branch; left clear,
        // each later pass reports again until the final timeout.
        if (mark_short_) flags |= kShortTimeout;
    }

    std::vector<NodeId> replies;
    std::vector<uint16_t> rtts;
    std::vector<int64_t> timeouts;
    std::vector<int64_t> short_timeouts;

private:
    bool mark_short_;
};

struct Rig {
    // Declared before the manager, which keeps a reference to it: members are built in this order
    // and destroyed in reverse.
    FakeTransport transport;
    RpcManager rpc{transport};
    Address asked = Address::from_host_port("203.0.113.5", 6881);

    std::shared_ptr<RecordingObserver> call(int64_t now, bool mark_short = true) {
        auto observer = std::make_shared<RecordingObserver>(asked, mark_short);
        // The empty transaction id is only a placeholder, as send stamps its own before encoding.
        EXPECT_TRUE(rpc.send(krpc::make_ping_query("", NodeId{}), asked, observer, now));
        return observer;
    }

    // The answer to the last datagram sent, as its receiver would write it.
    krpc::Message answer(char responder = 'r') const {
        // Needs at least one datagram already sent. With several calls open, only the latest can
        // be answered this way.
        const auto query = krpc::decode(transport.sent.back().bytes);
        return krpc::make_response(query->transaction_id, NodeId::from_string(std::string(20, responder)));
    }
};

TEST(RpcManager, SendStampsATwoByteTransactionIdAndWaits) {
    Rig rig;
    auto observer = rig.call(0);
    ASSERT_EQ(rig.transport.sent.size(), 1u);
    EXPECT_EQ(rig.transport.sent[0].to, rig.asked);
    const auto query = krpc::decode(rig.transport.sent[0].bytes);
    ASSERT_NE(query, nullptr);
    ASSERT_EQ(query->transaction_id.size(), 2u);
    // Rebuilds the number from the wire bytes, high byte first, to show that the observer was told
    // the same id the peer sees.
    EXPECT_EQ(observer->transaction_id,
              static_cast<uint8_t>(query->transaction_id[0]) << 8 | static_cast<uint8_t>(query->transaction_id[1]));
    EXPECT_EQ(rig.rpc.pending_count(), 1u);
}

TEST(RpcManager, ReplyFromTheAskedAddressReachesItsObserverOnce) {
    Rig rig;
    auto observer = rig.call(10 * kMs);
    const krpc::Message reply = rig.answer();
    EXPECT_TRUE(rig.rpc.match_reply(reply, rig.asked, 10 * kMs + 1'500'000));
    // The first match erased the entry, so a duplicate of the same reply finds no call.
    EXPECT_FALSE(rig.rpc.match_reply(reply, rig.asked, 12 * kMs));
    ASSERT_EQ(observer->replies.size(), 1u);
    EXPECT_EQ(observer->replies[0], reply.responder_id);
    EXPECT_EQ(observer->rtts[0], 1);  // 1.5 ms rounds down
    EXPECT_EQ(rig.rpc.pending_count(), 0u);
    // Far past the final timeout, yet silent: an answered call leaves nothing behind to expire.
    rig.rpc.expire(60 * kSecond);
    EXPECT_TRUE(observer->timeouts.empty());
}

TEST(RpcManager, RoundTripIsClampedToItsRange) {
    // Each row is sent, received, expected milliseconds. A clock that appears to go back by 1 s
    // gives 0, 14 s passes through as 14,000, and 100 s would be 100,000 but stops at 65,534.
    for (const auto& [sent, received, rtt] : {std::tuple<int64_t, int64_t, uint16_t>{5 * kSecond, 4 * kSecond, 0},
                                               {0, 14 * kSecond, 14'000},
                                               {0, 100 * kSecond, 65'534}}) {
        Rig rig;
        auto observer = rig.call(sent);
        ASSERT_TRUE(rig.rpc.match_reply(rig.answer(), rig.asked, received));
        EXPECT_EQ(observer->rtts.at(0), rtt) << received - sent;
    }
}

TEST(RpcManager, RepliesThatMatchNoCallAreDropped) {
    Rig rig;
    auto observer = rig.call(0);
    krpc::Message reply = rig.answer();

    krpc::Message long_id = reply;
    // Three bytes fail the length check, even though the first two are the right id.
    long_id.transaction_id += 'x';
    EXPECT_FALSE(rig.rpc.match_reply(long_id, rig.asked, kMs));

    krpc::Message other_id = reply;
    // Flipping the lowest bit keeps the length valid but yields a different id, and with one call
    // open that id cannot be pending.
    other_id.transaction_id[1] = static_cast<char>(other_id.transaction_id[1] ^ 1);
    EXPECT_FALSE(rig.rpc.match_reply(other_id, rig.asked, kMs));

    // The drop is logged at debug level, so the capture has to start there, before the reply is
    // fed in.
    LogCapture capture(LogLevel::Debug);
    Address other_port = rig.asked;
    other_port.port = 6882;
    EXPECT_FALSE(rig.rpc.match_reply(reply, other_port, kMs));
    EXPECT_NE(capture.text().find("dropped reply [txn " + std::to_string(observer->transaction_id) +
                                  "]: from 203.0.113.5:6882 != queried 203.0.113.5:6881"),
              std::string::npos)
        << capture.text();
    EXPECT_TRUE(observer->replies.empty());

    // The call is still open for the right sender, and times out without one.
    EXPECT_EQ(rig.rpc.pending_count(), 1u);
    // Exactly 15 s after sending is enough, since the age is compared with >=.
    rig.rpc.expire(15 * kSecond);
    EXPECT_EQ(observer->timeouts, std::vector<int64_t>{15 * kSecond});
}

TEST(RpcManager, AnErrorReplyEndsTheCallAsATimeout) {
    Rig rig;
    auto observer = rig.call(0);
    LogCapture capture(LogLevel::Debug);
    // The line break in the text is there to check that the log escapes it.
    const krpc::Message error = krpc::make_error(rig.answer().transaction_id, 202, "Server\nError");
    EXPECT_TRUE(rig.rpc.match_reply(error, rig.asked, kMs));
    EXPECT_EQ(observer->timeouts, std::vector<int64_t>{kMs});
    EXPECT_TRUE(observer->replies.empty());
    EXPECT_EQ(rig.rpc.pending_count(), 0u);
    // The peer's text cannot start a line of its own.
    EXPECT_NE(capture.text().find("]: 202 Server\\x0aError"), std::string::npos) << capture.text();
}

TEST(RpcManager, ShortTimeoutThenFinalTimeoutThenALateReplyIsIgnored) {
    Rig rig;
    auto traversal = rig.call(0, true);
    auto stubborn = rig.call(0, false);  // never takes the short timeout
    // One millisecond short of the 2 s limit, so neither observer hears anything yet.
    rig.rpc.expire(1'999 * kMs);
    EXPECT_TRUE(traversal->short_timeouts.empty());
    // Three passes at or past 2 s but before 15 s: the observer that sets the flag is told once,
    // the other at all three.
    for (int64_t t : {2 * kSecond, 3 * kSecond, 14 * kSecond}) rig.rpc.expire(t);
    EXPECT_EQ(traversal->short_timeouts, std::vector<int64_t>{2 * kSecond});
    EXPECT_EQ(stubborn->short_timeouts, (std::vector<int64_t>{2 * kSecond, 3 * kSecond, 14 * kSecond}));
    EXPECT_TRUE(traversal->timeouts.empty());

    // Built while the calls are still open. It carries the id of the second call, the last one
    // sent, and is delivered only after that call has expired.
    const krpc::Message late = rig.answer();
    LogCapture capture(LogLevel::Debug);
    rig.rpc.expire(15 * kSecond);
    EXPECT_EQ(traversal->timeouts, std::vector<int64_t>{15 * kSecond});
    EXPECT_EQ(stubborn->timeouts, std::vector<int64_t>{15 * kSecond});
    EXPECT_EQ(stubborn->short_timeouts.size(), 3u);  // the final pass gives no short timeout
    // The observer was made with an all-zero node id, whose short form prints as eight zeros.
    EXPECT_NE(capture.text().find("timeout 00000000 203.0.113.5:6881"), std::string::npos) << capture.text();
    EXPECT_EQ(rig.rpc.pending_count(), 0u);
    EXPECT_FALSE(rig.rpc.match_reply(late, rig.asked, 16 * kSecond));
    EXPECT_TRUE(stubborn->replies.empty());
}

// An observer that asks again from its timeout, as a traversal does.
class RetryingObserver : public RecordingObserver {
public:
    RetryingObserver(RpcManager& rpc, const Address& to) : RecordingObserver(to, true), rpc_(rpc) {}
    void on_timeout(int64_t now) override {
        RecordingObserver::on_timeout(now);
        retry = std::make_shared<RecordingObserver>(address, true);
        // Backdated by 20 s: sent from the pass at 15 s, the retry is stamped -5 s and so is
        // already 20 s old, past the final timeout.
        rpc_.send(krpc::make_ping_query("", NodeId{}), address, retry, now - 20 * kSecond);
    }
    std::shared_ptr<RecordingObserver> retry;

private:
    RpcManager& rpc_;
};

TEST(RpcManager, CallsSentFromACallbackWaitForTheNextPass) {
    Rig rig;
    auto observer = std::make_shared<RetryingObserver>(rig.rpc, rig.asked);
    ASSERT_TRUE(rig.rpc.send(krpc::make_ping_query("", NodeId{}), rig.asked, observer, 0));
    rig.rpc.expire(15 * kSecond);
    ASSERT_NE(observer->retry, nullptr);
    // Stamped long ago, the new call would expire at once if this pass saw it.
    EXPECT_TRUE(observer->retry->timeouts.empty());
    // The original call is gone and the retry has taken its place.
    EXPECT_EQ(rig.rpc.pending_count(), 1u);
    // The same time again, so the only difference is that the retry is now in the map when the
    // pass collects its calls.
    rig.rpc.expire(15 * kSecond);
    EXPECT_EQ(observer->retry->timeouts.size(), 1u);
}

TEST(RpcManager, OneShotAndCancelAndUnencodable) {
    Rig rig;
    rig.rpc.send_oneshot(krpc::make_ping_query("", NodeId{}), rig.asked);
    ASSERT_EQ(rig.transport.sent.size(), 1u);
    EXPECT_EQ(rig.rpc.pending_count(), 0u);
    // The answer is well formed and comes from the right address, but a one-shot query never
    // entered the map.
    EXPECT_FALSE(rig.rpc.match_reply(rig.answer(), rig.asked, kMs));

    auto cancelled = rig.call(0);
    auto kept = rig.call(0);
    rig.rpc.cancel(cancelled.get());
    rig.rpc.cancel(nullptr);
    // An observer that never had a call cannot cancel another's, even under its id.
    RecordingObserver stranger(rig.asked, true);
    // Borrowing the id gets the stranger as far as the map entry; the pointer comparison then
    // leaves that entry alone.
    stranger.transaction_id = kept->transaction_id;
    rig.rpc.cancel(&stranger);
    EXPECT_EQ(rig.rpc.pending_count(), 1u);
    rig.rpc.expire(15 * kSecond);
    EXPECT_TRUE(cancelled->timeouts.empty());
    EXPECT_EQ(kept->timeouts.size(), 1u);

    krpc::Message odd;
    // A message type that the encoder is expected to turn down, giving empty bytes.
    odd.type = static_cast<krpc::MessageType>(3);
    const size_t sent = rig.transport.sent.size();
    EXPECT_FALSE(rig.rpc.send(odd, rig.asked, std::make_shared<RecordingObserver>(rig.asked, true), 0));
    // Neither the transport nor the map was touched, so a failed send needs no cleanup by its
    // caller.
    EXPECT_EQ(rig.transport.sent.size(), sent);
    EXPECT_EQ(rig.rpc.pending_count(), 0u);
}

TEST(RpcManager, PendingCallsNeverShareATransactionId) {
    // 3000 random 16-bit ids would collide many times over without the check.
    Rig rig;
    // A repeated id would collapse in the set and leave it below 3000. Unchecked draws would give
    // about 69 clashing pairs: some 4.5 million pairs over 65,536 ids.
    std::set<uint16_t> ids;
    std::vector<std::shared_ptr<RecordingObserver>> observers;
    for (int i = 0; i < 3000; ++i) {
        observers.push_back(rig.call(0));
        ids.insert(observers.back()->transaction_id);
    }
    EXPECT_EQ(ids.size(), 3000u);
    // A shared id would show here as well, because the later call would replace the earlier one in
    // the map.
    EXPECT_EQ(rig.rpc.pending_count(), 3000u);
}

}  // namespace
}  // namespace libkvel::dht
