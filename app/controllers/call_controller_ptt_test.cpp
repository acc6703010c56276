// Push-to-talk: the keys read on a private X display while another
// program's window has the focus (xdotool presses them), the hold after a
// release on a clock the test moves, and the keys that reach the program's
// own windows where the whole keyboard cannot be read.

#include "app/controllers/call_rig_testing.h"
#include "app/controllers/x11_push_to_talk.h"
#include "engine/src/call/call_testing.h"
#include "engine/src/people/links.h"

#include <gtest/gtest.h>

#include <QKeyEvent>
#include <QMouseEvent>
#include <QSignalSpy>
#include <QTimer>

#include <atomic>
#include <cstdlib>

// Xlib's macros after every Qt header, and gone again before the tests.
#include "engine/src/linux/x11/x11_testing.h"
#undef KeyPress
#undef KeyRelease
#undef None
#undef Bool
#undef Status

namespace tolvenbridge::app {
namespace {

using testing::ControllerRig;
using testing::RigMember;
using testing::settle;
using tolvenbridge::testing::TestDisplay;
using tolvenbridge::testing::TestWindow;
using State = CallController::State;

// A clock the test sets; it may even go back.
class SetClock final : public Clock {
public:
    ClockTime now() const override { return ClockTime(std::chrono::microseconds(us.load())); }
    void add_ms(int64_t ms) { us += ms * 1000; }
    std::atomic<int64_t> us{3'600'000'000'000};
};

TEST(PttKeyTest, NamesAreComparedExactly) {
    const struct {
        const char* name;
        PttKey key;
    } rows[] = {{"ralt", PttKey::RightAlt},       {"rctrl", PttKey::RightControl}, {"caps", PttKey::CapsLock},
                {"v", PttKey::V},                 {"xbutton1", PttKey::ExtraButton1},
                {"xbutton2", PttKey::ExtraButton2}, {"RCTRL", PttKey::RightAlt},  {"V", PttKey::RightAlt},
                {"", PttKey::RightAlt},           {"lalt", PttKey::RightAlt}};
    for (const auto& row : rows) EXPECT_EQ(ptt_key(row.name), row.key) << row.name;
}

TEST(FocusedPushToTalkTest, KeysAndButtonsThatReachTheProgram) {
    testing::app();
    FocusedPushToTalk keys;
    QObject target;
    const auto key = [&](QEvent::Type type, int qt_key, quint32 scan) {
        QKeyEvent e(type, qt_key, Qt::NoModifier, scan, 0, 0);
        QCoreApplication::sendEvent(&target, &e);
    };
    const auto button = [&](QEvent::Type type, Qt::MouseButton b) {
        QMouseEvent e(type, QPointF(1, 1), QPointF(1, 1), b, type == QEvent::MouseButtonPress ? b : Qt::NoButton,
                      Qt::NoModifier);
        QCoreApplication::sendEvent(&target, &e);
    };
    const struct {
        PttKey key;
        int qt_key;
        quint32 scan;
    } rows[] = {{PttKey::RightAlt, Qt::Key_AltGr, 108},
                {PttKey::RightControl, Qt::Key_Control, 105},
                {PttKey::CapsLock, Qt::Key_CapsLock, 66},
                {PttKey::V, Qt::Key_V, 55}};
    for (const auto& row : rows) {
        EXPECT_FALSE(keys.down(row.key));
        key(QEvent::KeyPress, row.qt_key, row.scan);
        EXPECT_TRUE(keys.down(row.key)) << row.scan;
        key(QEvent::KeyRelease, row.qt_key, row.scan);
        EXPECT_FALSE(keys.down(row.key)) << row.scan;
    }
    // Left Control has the same Qt key as right Control but not its scan code.
    key(QEvent::KeyPress, Qt::Key_Control, 37);
    EXPECT_FALSE(keys.down(PttKey::RightControl));
    key(QEvent::KeyRelease, Qt::Key_Control, 37);

    button(QEvent::MouseButtonPress, Qt::ExtraButton1);
    EXPECT_TRUE(keys.down(PttKey::ExtraButton1));
    EXPECT_FALSE(keys.down(PttKey::ExtraButton2));
    button(QEvent::MouseButtonRelease, Qt::ExtraButton1);
    EXPECT_FALSE(keys.down(PttKey::ExtraButton1));
    button(QEvent::MouseButtonPress, Qt::ExtraButton2);
    EXPECT_TRUE(keys.down(PttKey::ExtraButton2));

    // Focus gone to another program: its key-up is never seen here.
    key(QEvent::KeyPress, Qt::Key_AltGr, 108);
    QEvent away(QEvent::ApplicationDeactivate);
    QCoreApplication::sendEvent(&target, &away);
    EXPECT_FALSE(keys.down(PttKey::RightAlt));
    EXPECT_FALSE(keys.down(PttKey::ExtraButton2));
}

// A private display with openbox and, in front, another program's window.
class PushToTalkOnX11 : public ::testing::Test {
protected:
    static void SetUpTestSuite() { display_ = new TestDisplay; }
    static void TearDownTestSuite() {
        delete display_;
        display_ = nullptr;
    }
    void SetUp() override {
        if (display_->name().empty()) GTEST_SKIP() << "no private X display: " << display_->why();
        if (std::system("command -v xdotool >/dev/null 2>&1") != 0) GTEST_SKIP() << "xdotool is not installed";
        ASSERT_TRUE(rig.ready());
        other_ = std::make_unique<TestWindow>(*display_, std::vector<std::string>{"--class", "Other"});
        ASSERT_NE(other_->id(), 0u);
        feeder.run();
    }
    void TearDown() override {
        // Nothing stays pressed for the next test.
        for (const char* k : {"Alt_R", "Control_R", "Caps_Lock", "v"}) xdotool(std::string("keyup ") + k);
        xdotool("mouseup 8");
        xdotool("mouseup 9");
    }
    static bool xdotool(const std::string& args) {
        const std::string command = "DISPLAY=" + display_->name() + " xdotool " + args + " >/dev/null 2>&1";
        return std::system(command.c_str()) == 0;
    }
    // A controller alone in a room, push-to-talk on, reading the test
    // display on the test's clock, its microphone a voice that talks on.
    RigMember& talker(const QString& key = QStringLiteral("ralt")) {
        RigMember& m = rig.add([this](CallController::Environment& env) {
            env.makePushToTalkKeys = [] { return open_x11_push_to_talk(display_->name()); };
            env.clock = &clock;
            env.askMicrophone = nullptr;
            env.makeMicrophone = [this](const std::string&) { return feeder.voice(); };
        });
        m->setPttKey(key);
        m->setPushToTalk(true);
        m->create();
        EXPECT_EQ(m->state(), State::InRoom);
        // The test polls, each poll at the clock's time it set.
        m.controller->findChild<QTimer*>("pushToTalkTimer")->stop();
        return m;
    }
    static void poll(CallController& c) {
        ASSERT_TRUE(QMetaObject::invokeMethod(c.findChild<QTimer*>("pushToTalkTimer"), "timeout"));
    }
    // Polls until the controller's pttActive is `want`, the clock still.
    static bool becomes(CallController& c, bool want) {
        return settle([&] {
            poll(c);
            return c.pttActive() == want;
        });
    }

    static TestDisplay* display_;
    std::unique_ptr<TestWindow> other_;
    SetClock clock;
    tolvenbridge::testing::Feeder feeder;
    ControllerRig rig;
};

TestDisplay* PushToTalkOnX11::display_ = nullptr;

TEST_F(PushToTalkOnX11, RightAltOpensTheVoiceAndItsReleaseClosesItAfterTheHold) {
    RigMember& a = talker();
    QSignalSpy active(a.controller.get(), &CallController::pttActiveChanged);
    poll(*a.controller);
    EXPECT_FALSE(a->pttActive());
    QThread::msleep(300);
    QCoreApplication::processEvents();
    EXPECT_FALSE(a->speaking()) << "push-to-talk holds the voice muted";

    ASSERT_TRUE(xdotool("keydown Alt_R"));
    ASSERT_TRUE(becomes(*a.controller, true));
    EXPECT_EQ(active.count(), 1);
    ASSERT_FALSE(a.cues.empty());
    EXPECT_EQ(a.cues.back(), a->cues().talkOn);
    EXPECT_TRUE(settle([&] { return a->speaking(); })) << "the voice is heard while the key is held";

    ASSERT_TRUE(xdotool("keyup Alt_R"));
    // xdotool has returned, so the next reading sees the key up: the hold
    // runs from the clock's time then, which stands still meanwhile.
    for (int i = 0; i < 5; ++i) poll(*a.controller);
    clock.add_ms(149);
    poll(*a.controller);
    EXPECT_TRUE(a->pttActive()) << "149 ms after the release was seen";
    clock.add_ms(1);
    poll(*a.controller);
    EXPECT_FALSE(a->pttActive()) << "150 ms after";
    EXPECT_EQ(active.count(), 2);
    EXPECT_EQ(a.cues.back(), a->cues().talkOff);
    EXPECT_TRUE(settle([&] { return !a->speaking(); }));
}

TEST_F(PushToTalkOnX11, AShortReleaseKeepsTheVoiceOpenWithoutACue) {
    RigMember& a = talker();
    ASSERT_TRUE(xdotool("keydown Alt_R"));
    ASSERT_TRUE(becomes(*a.controller, true));
    const size_t cues = a.cues.size();
    ASSERT_TRUE(xdotool("keyup Alt_R"));
    // Until the release is seen, with the clock still.
    for (int i = 0; i < 20; ++i) poll(*a.controller);
    clock.add_ms(100);
    poll(*a.controller);
    ASSERT_TRUE(xdotool("keydown Alt_R"));
    poll(*a.controller);
    clock.add_ms(100);
    poll(*a.controller);
    EXPECT_TRUE(a->pttActive());
    EXPECT_EQ(a.cues.size(), cues);
}

TEST_F(PushToTalkOnX11, AClockSetBackAfterTheReleaseStillEndsTheHold) {
    RigMember& a = talker();
    ASSERT_TRUE(xdotool("keydown Alt_R"));
    ASSERT_TRUE(becomes(*a.controller, true));
    ASSERT_TRUE(xdotool("keyup Alt_R"));
    for (int i = 0; i < 20; ++i) poll(*a.controller);
    clock.add_ms(100);
    clock.add_ms(-3'600'000);
    poll(*a.controller);
    clock.add_ms(149);
    poll(*a.controller);
    EXPECT_TRUE(a->pttActive());
    clock.add_ms(1);
    poll(*a.controller);
    EXPECT_FALSE(a->pttActive()) << "the hold ends 150 ms later, not an hour later";
}

TEST_F(PushToTalkOnX11, NothingWhileJoiningNorWithPushToTalkOff) {
    RigMember& a = rig.add([this](CallController::Environment& env) {
        env.makePushToTalkKeys = [] { return open_x11_push_to_talk(display_->name()); };
        env.clock = &clock;
    });
    a->setPushToTalk(true);
    // A room nobody else is in: the call waits for a member.
    a->join(QString::fromStdString(format_room_link(CallTarget{new_room_id()})));
    ASSERT_EQ(a->state(), State::Joining);
    ASSERT_TRUE(xdotool("keydown Alt_R"));
    for (int i = 0; i < 5; ++i) poll(*a.controller);
    EXPECT_FALSE(a->pttActive());
    a->leave();

    RigMember& b = talker();
    b->setPushToTalk(false);
    poll(*b.controller);
    EXPECT_FALSE(b->pttActive());
}

TEST_F(PushToTalkOnX11, EachKeyOfTheListIsReadWhereverTheFocusIs) {
    std::unique_ptr<PushToTalkKeys> keys = open_x11_push_to_talk(display_->name());
    ASSERT_TRUE(keys);
    const struct {
        PttKey key;
        const char* down;
        const char* up;
    } rows[] = {{PttKey::RightAlt, "keydown Alt_R", "keyup Alt_R"},
                {PttKey::RightControl, "keydown Control_R", "keyup Control_R"},
                {PttKey::CapsLock, "keydown Caps_Lock", "keyup Caps_Lock"},
                {PttKey::V, "keydown v", "keyup v"},
                {PttKey::ExtraButton1, "mousedown 8", "mouseup 8"},
                {PttKey::ExtraButton2, "mousedown 9", "mouseup 9"}};
    for (const auto& row : rows) {
        EXPECT_FALSE(keys->down(row.key)) << row.down;
        ASSERT_TRUE(xdotool(row.down)) << row.down;
        EXPECT_TRUE(settle([&] { return keys->down(row.key); }, 5000)) << row.down;
        for (const auto& other : rows) {
            if (other.key != row.key) {
                EXPECT_FALSE(keys->down(other.key)) << row.down << " read as " << other.down;
            }
        }
        ASSERT_TRUE(xdotool(row.up)) << row.up;
        EXPECT_TRUE(settle([&] { return !keys->down(row.key); }, 5000)) << row.up;
    }
}

}  // namespace
}  // namespace tolvenbridge::app
