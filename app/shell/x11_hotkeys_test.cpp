/*
 * Runs the hotkey filter against a real X server on a private display, with keys pressed by
 * xdotool while another program's window has the focus. A press travels from the server through
 * Qt's native event filter to a queued call on StandInWindow, which records the id. OtherClient
 * plays a competing program on its own connection, to show who holds a key at a given moment. The
 * display and the Qt application are made once by session() and shared, so a test must leave locks
 * and grabs as it found them.
 */
#include "app/shell/display_testing.h"
#include "app/shell/global_hotkeys.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QVariant>
#include <QtGui/qguiapplication_platform.h>
#include <QtTest/QTest>

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>
#include <vector>

namespace tolvenbridge::app {
namespace {

class StandInWindow : public QObject {
    Q_OBJECT

public:
    // A std::vector: QList's == hands memcmp a null pointer for two empty lists.
    std::vector<int> ids;
    // The filter calls this by name with a QVariant argument, so both the name and the parameter
    // type must stay as they are.
    Q_INVOKABLE void onGlobalHotkey(const QVariant& id) { ids.push_back(id.toInt()); }
};

// One display and one Qt application on it for the whole binary.
struct Session {
    testing::PrivateDisplay display;
    std::string why_not;
    QGuiApplication* app = nullptr;
    std::string name = "tolvenbridge-shell-test", platform = "-platform", xcb = "xcb", option = "-display";
    std::string display_name;
    int argc = 5;
    char* argv[6] = {};
};

// The first call starts the display and later calls return the same object, which is never
// deleted. When the display fails to start, why_not holds the reason and app stays null.
Session& session() {
    static Session* s = [] {
        auto* made = new Session;
        made->why_not = made->display.start();
        if (made->why_not.empty()) {
            // Filled before its data pointer goes into argv; assigning to the string later could
            // leave that pointer dangling.
            made->display_name = made->display.display();
            made->argv[0] = made->name.data();
            made->argv[1] = made->platform.data();
            made->argv[2] = made->xcb.data();
            made->argv[3] = made->option.data();
            made->argv[4] = made->display_name.data();
            ::setenv("XDG_RUNTIME_DIR", made->display.folder().c_str(), 1);
            made->app = new QGuiApplication(made->argc, made->argv);
        }
        return made;
    }();
    return *s;
}

// Another X client: a connection of its own to the test's display.
class OtherClient {
public:
    // Grabs conflict between clients, not within one, so a separate connection is needed for a
    // refusal to occur.
    explicit OtherClient(const std::string& display) : c_(xcb_connect(display.c_str(), nullptr)) {
        root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
    }
    // Closing the connection also makes the server drop this client's grabs.
    ~OtherClient() { xcb_disconnect(c_); }
    // Whether it can grab Control+Shift on the keycode.
    bool grab(uint8_t keycode) {
        // Lock variants are left out: the filter needs all its combinations, so holding this one
        // is enough to make it fail.
        const uint16_t mods = XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_SHIFT;
        xcb_generic_error_t* error = xcb_request_check(
            c_, xcb_grab_key_checked(c_, 1, root_, mods, keycode, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
        std::free(error);
        return error == nullptr;
    }

private:
    xcb_connection_t* c_;
    xcb_window_t root_ = 0;
};

class HotkeyTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipping here also skips the test body, which would otherwise use a null application.
        if (!session().why_not.empty()) GTEST_SKIP() << session().why_not;
        // Another program's window has the focus, as when the user works
        // elsewhere.
        other_window_.setProcessEnvironment(session().display.environment());
        other_window_.start(QStringLiteral("xmessage"),
                            {QStringLiteral("-name"), QStringLiteral("elsewhere"), QStringLiteral("another program")});
        ASSERT_TRUE(other_window_.waitForStarted(10'000));
        QByteArray id;
        // The window appears some time after its process starts, so an empty search result is
        // tried again.
        for (int i = 0; i < 200 && id.isEmpty(); ++i) {
            id = xdotool({QStringLiteral("search"), QStringLiteral("--sync"), QStringLiteral("--classname"),
                          QStringLiteral("elsewhere")})
                     .trimmed();
        }
        ASSERT_FALSE(id.isEmpty());
        // The search may print several ids, one to a line; the first is activated.
        xdotool({QStringLiteral("windowactivate"), QStringLiteral("--sync"), QString::fromLatin1(id.split('\n')[0])});
    }
    void TearDown() override {
        // TearDown runs after a skipped SetUp too, when this process was never started.
        if (other_window_.state() != QProcess::NotRunning) {
            other_window_.kill();
            other_window_.waitForFinished(5'000);
        }
    }

    QByteArray xdotool(const QStringList& args) {
        return session().display.run_here(QStringLiteral("xdotool"), args);
    }
    // Presses and gives the queued calls time to arrive.
    void keys(const QString& combo) {
        xdotool({QStringLiteral("key"), combo});
        settle();
    }
    static void settle() {
        // The filter's calls are queued and the key events come from another process, so the event
        // loop has to run before the ids can be checked.
        QTest::qWait(300);
        QCoreApplication::processEvents();
    }
    static uint8_t keycode_of(const char* sym) {
        const QByteArray out = session().display.run_here(QStringLiteral("xmodmap"), {QStringLiteral("-pke")});
        for (const QByteArray& line : out.split('\n')) {
            // A line reads like "keycode 58 = m M", so word 1 is the code and word 3 the unshifted
            // symbol. Keys without symbols have fewer words and are passed over. The final 0 is
            // below the X11 keycode range and means not found.
            const QList<QByteArray> words = line.simplified().split(' ');
            if (words.size() > 3 && words[3] == sym) return static_cast<uint8_t>(words[1].toInt());
        }
        return 0;
    }

    QProcess other_window_;
};

TEST_F(HotkeyTest, EachComboCallsTheWindowOnceWhateverTheLocks) {
    StandInWindow window;
    // Declared after the window and so destroyed before it. The filter's destructor also takes it
    // off the application.
    auto filter = std::make_unique<GlobalHotkeyFilter>(&window);
    register_global_hotkeys(*filter);
    qApp->installNativeEventFilter(filter.get());

    struct Row {
        const char* name;
        const char* lock;  // pressed before and after the combination
        const char* combo;
        std::vector<int> ids;
    };
    const Row rows[] = {
        {"mute", nullptr, "ctrl+shift+m", {1}},
        {"deafen", nullptr, "ctrl+shift+d", {2}},
        {"with NumLock on", "Num_Lock", "ctrl+shift+m", {1}},
        {"with CapsLock on", "Caps_Lock", "ctrl+shift+d", {2}},
        {"without shift nothing", nullptr, "ctrl+m", {}},
        {"another letter nothing", nullptr, "ctrl+shift+k", {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        window.ids.clear();
        if (row.lock) keys(QString::fromLatin1(row.lock));
        keys(QString::fromLatin1(row.combo));
        // Lock keys toggle, so the second press restores the state for the next row.
        if (row.lock) keys(QString::fromLatin1(row.lock));
        EXPECT_EQ(window.ids, row.ids);
    }

    // Held for 1.5 s: the server repeats the key; the window hears it once.
    window.ids.clear();
    // Pressed without a release, unlike keys(), so that the server's auto-repeat sets in.
    xdotool({QStringLiteral("keydown"), QStringLiteral("ctrl+shift+m")});
    QTest::qWait(1500);
    xdotool({QStringLiteral("keyup"), QStringLiteral("ctrl+shift+m")});
    settle();
    EXPECT_EQ(window.ids, std::vector<int>{1});
    // Shows that the release cleared the held state and a real second press is not taken for a
    // repeat.
    keys(QStringLiteral("ctrl+shift+m"));  // and the next press counts again
    EXPECT_EQ(window.ids, (std::vector<int>{1, 1}));
}

TEST_F(HotkeyTest, AKeyHeldByAnotherProgramIsSimplyUnavailable) {
    const uint8_t m = keycode_of("m");
    const uint8_t d = keycode_of("d");
    ASSERT_NE(m, 0);
    ASSERT_NE(d, 0);
    OtherClient other(session().display.display());
    // Must come before the filter registers, since the first client to grab a combination keeps
    // it.
    ASSERT_TRUE(other.grab(m));
    StandInWindow window;
    {
        GlobalHotkeyFilter filter(&window);
        EXPECT_FALSE(filter.registerHotkey(1, 'M'));
        EXPECT_TRUE(filter.registerHotkey(2, 'D'));
        qApp->installNativeEventFilter(&filter);
        keys(QStringLiteral("ctrl+shift+m"));
        keys(QStringLiteral("ctrl+shift+d"));
        // The press of M went to the other client, so just the id of D arrives.
        EXPECT_EQ(window.ids, std::vector<int>{2});
        // Failing left the other program's grab in place.
        OtherClient third(session().display.display());
        // The filter failed to get M, so a refusal here can only come from the grab that `other`
        // still holds.
        EXPECT_FALSE(third.grab(m));
    }
}

TEST_F(HotkeyTest, ASecondHolderFailsWhileTheFirstWorksAndTheKeysAreFreeAfter) {
    const uint8_t m = keycode_of("m");
    ASSERT_NE(m, 0);
    StandInWindow window;
    auto filter = std::make_unique<GlobalHotkeyFilter>(&window);
    ASSERT_TRUE(filter->registerHotkey(1, 'M'));
    qApp->installNativeEventFilter(filter.get());
    {
        OtherClient second(session().display.display());
        // The refused attempt must not disturb the first holder, which the key press below
        // confirms.
        EXPECT_FALSE(second.grab(m));
    }
    keys(QStringLiteral("ctrl+shift+m"));
    EXPECT_EQ(window.ids, std::vector<int>{1});
    // Destroying the filter has to release the keys itself, because Qt's connection stays open.
    filter.reset();
    OtherClient after(session().display.display());
    EXPECT_TRUE(after.grab(m));
    window.ids.clear();
    keys(QStringLiteral("ctrl+shift+m"));
    // With the filter gone and the key held by `after`, a press must no longer reach the window.
    EXPECT_TRUE(window.ids.empty());
}

}  // namespace
}  // namespace tolvenbridge::app

#include "x11_hotkeys_test.moc"
