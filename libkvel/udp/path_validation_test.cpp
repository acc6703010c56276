#include "libkvel/udp/path_validation.h"

#include <gtest/gtest.h>

namespace libkvel::udp {
namespace {

constexpr int64_t kPto = 100'000'000;

const Address kOld = Address::from_host_port("127.0.0.1", 4000);
const Address kNewPort = Address::from_host_port("127.0.0.1", 4001);
const Address kNewIp = Address::from_host_port("127.0.0.2", 4000);

// A connection on its validated path kOld that sees its peer at `to`.
struct Moved {
    PathValidation v;
    Address path = kOld;
    bool validated = true;

    explicit Moved(const Address& to) {
        EXPECT_FALSE(v.on_peer_moved(path, validated, to));
        v.start(to, path);
        v.note_sent(0, kPto);
    }
};

TEST(PathValidation, AMoveHoldsThePreviousPathAndChallengesTheNewOne) {
    struct Case {
        const char* name;
        Address to;
        bool off_path;
    };
    const Case cases[] = {{"new port keeps the congestion state", kNewPort, false},
                          {"new address restarts it", kNewIp, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Moved m(c.to);
        EXPECT_EQ(m.path, c.to);
        EXPECT_FALSE(m.validated);
        EXPECT_TRUE(m.v.holds_previous());
        EXPECT_EQ(m.v.previous(), kOld);
        EXPECT_TRUE(m.v.challenging(c.to));
        EXPECT_EQ(m.v.challenge().data, 1u);
        EXPECT_EQ(m.v.challenge().off_path, c.off_path);

        bool off_path = !c.off_path;
        EXPECT_TRUE(m.v.on_response(m.path, m.validated, off_path));
        EXPECT_EQ(off_path, c.off_path);
        EXPECT_TRUE(m.validated);
        EXPECT_FALSE(m.v.holds_previous());
        EXPECT_EQ(m.v.deadline(), 0);
    }
}

TEST(PathValidation, UnansweredChallengeGoesOutThreeTimesThenFallsBack) {
    Moved m(kNewIp);
    std::vector<int64_t> sends = {0};
    int64_t now = 0;
    PathValidation::TimerAction action = PathValidation::TimerAction::Nothing;
    for (int guard = 0; guard < 10; ++guard) {
        now = m.v.deadline();
        EXPECT_EQ(m.v.on_timer(now - 1, m.path, m.validated), PathValidation::TimerAction::Nothing);
        action = m.v.on_timer(now, m.path, m.validated);
        if (action != PathValidation::TimerAction::Resend) {
            break;
        }
        m.v.note_sent(now, kPto);
        sends.push_back(now);
    }
    EXPECT_EQ(action, PathValidation::TimerAction::GaveUp);
    EXPECT_EQ(sends, (std::vector<int64_t>{0, kPto, 3 * kPto}));
    EXPECT_EQ(now, 7 * kPto);
    EXPECT_EQ(m.path, kOld);
    EXPECT_TRUE(m.validated);
    EXPECT_FALSE(m.v.holds_previous());
    EXPECT_FALSE(m.v.challenge().active);
}

TEST(PathValidation, WithoutAPreviousPathAFailedChallengeStaysUnvalidated) {
    PathValidation v;
    Address path = kOld;
    bool validated = false;  // e.g. still unproven from an earlier move
    EXPECT_FALSE(v.on_peer_moved(path, validated, kNewIp));
    EXPECT_FALSE(v.holds_previous());
    v.start(kNewIp, path);
    for (int i = 0; i < 3; ++i) {
        v.note_sent(v.deadline(), kPto);
    }
    EXPECT_EQ(v.on_timer(v.deadline(), path, validated), PathValidation::TimerAction::GaveUp);
    EXPECT_EQ(path, kNewIp);
    EXPECT_FALSE(validated);
}

TEST(PathValidation, ReturningToThePreviousPathNeedsNoChallenge) {
    Moved m(kNewIp);
    EXPECT_TRUE(m.v.on_peer_moved(m.path, m.validated, kOld));
    EXPECT_EQ(m.path, kOld);
    EXPECT_TRUE(m.validated);
    EXPECT_FALSE(m.v.challenge().active);
}

TEST(PathValidation, AResponseForAnotherAddressOnlyEndsTheChallenge) {
    PathValidation v;
    bool validated = false;
    v.start(kNewIp, kOld);  // a probe of an address that is not the path
    bool off_path = false;
    EXPECT_FALSE(v.on_response(kOld, validated, off_path));
    EXPECT_FALSE(validated);
    EXPECT_FALSE(v.challenge().active);
    // Every challenge carries new data.
    EXPECT_EQ(v.start(kNewIp, kOld).data, 2u);
}

}  // namespace
}  // namespace libkvel::udp
