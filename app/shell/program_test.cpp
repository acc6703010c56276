// The program as a user starts it: the built Tolvenbridge, offscreen, and on
// a display of the test's own for what needs a window manager.

#include "app/shell/display_testing.h"
#include "app/shell/shell_testing.h"

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QSettings>
#include <QThread>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace tolvenbridge::app {
namespace {

namespace fs = std::filesystem;
using testing::Ran;
using testing::Running;
using testing::TempHome;

// The path of the built program, set by the build as a string literal.
const QString kProgram = QStringLiteral(TB_TOLVENBRIDGE);

// Runs the real program as a child process in a home folder made anew for each test. What the
// child did is read from its exit code, its output, its log and the files it leaves.
class ProgramTest : public ::testing::Test {
protected:
    // The program's store names a server on loopback where nothing listens:
    // its people service, ping and update check then dial nothing outside
    // this machine, as they would the built-in server.
    void SetUp() override {
        testing::test_app();
        ::mkdir(home_.file("config/Tolvenbridge").c_str(), 0700);
        QSettings store(home_.qfile("config/Tolvenbridge/Tolvenbridge.conf"), QSettings::IniFormat);
        // The store is written to disk at the latest when it is destroyed at the end of SetUp, so
        // the file is complete before a test starts the program.
        store.setValue(QStringLiteral("network/server"), QStringLiteral("127.0.0.1:9"));
    }

    QProcessEnvironment env() const {
        QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
        e.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        // Without these two variables the child cannot reach the user's own session, even if a
        // test picks another platform plugin.
        e.remove(QStringLiteral("DISPLAY"));
        e.remove(QStringLiteral("WAYLAND_DISPLAY"));
        return e;
    }
    std::string log_path() const { return home_.file("data/Tolvenbridge/tolvenbridge.log"); }
    std::string log() const { return libkvel::read_text(log_path()); }
    // Until the log holds `part`, or 20 s.
    bool wait_for_log(const std::string& part, const std::string& path = {}) const {
        QElapsedTimer t;
        t.start();
        // The whole file is read again on each turn, and a line that was there before the call
        // counts too. A test that waits for the same text twice must empty the log in between.
        while (libkvel::read_text(path.empty() ? log_path() : path).find(part) == std::string::npos) {
            if (t.elapsed() > 20'000) return false;
            QThread::msleep(20);
        }
        return true;
    }

    TempHome home_;
};

TEST_F(ProgramTest, VersionIsTheShortForm) {
    const Ran ran = testing::run(kProgram, {QStringLiteral("--version")}, 30'000, env());
    EXPECT_EQ(ran.exit_code, 0);
    // The full version is 1.18.0; main drops the last ".0" before the parser prints it.
    EXPECT_EQ(ran.out, "Tolvenbridge 1.18\n");
}

TEST_F(ProgramTest, ABadStatsIntervalEndsWithOneAfterTheLogOpened) {
    // Zero, a negative number, text, a fraction, an empty value and a number too large for a
    // 32-bit int are each refused.
    for (const char* value : {"0", "-3", "x", "1.5", "", "99999999999"}) {
        SCOPED_TRACE(value);
        const Ran ran = testing::run(kProgram, {QStringLiteral("--stats-every"), QString::fromLatin1(value)}, 30'000, env());
        EXPECT_EQ(ran.exit_code, 1);
        EXPECT_TRUE(ran.err.contains("Tolvenbridge: --stats-every wants a number of seconds\n")) << ran.err.constData();
        EXPECT_NE(log().find("[app] Tolvenbridge 1.18.0, Qt "), std::string::npos);
        // The language line is logged only after the interval check, so its absence shows that the
        // run stopped there.
        EXPECT_EQ(log().find("language "), std::string::npos) << "went on past the check";
    }
}

TEST_F(ProgramTest, AGoodStatsIntervalRuns) {
    Running program(kProgram, {QStringLiteral("--stats"), QStringLiteral("--stats-every"), QStringLiteral("5")}, env());
    // The program logs this line after its version, its time offset and the interval check. Once
    // it is in the log, those steps are done; the window may not be loaded yet.
    ASSERT_TRUE(wait_for_log("[app] language "));
    // A short wait gives a late failure time to show before the two checks.
    program.settle(300);
    EXPECT_TRUE(program.started());
    EXPECT_EQ(program.err().indexOf("--stats-every"), -1);
}

TEST_F(ProgramTest, TheLogGivesTheVersionAndTheLocalOffset) {
    struct Row {
        const char* tz;
        const char* offset;
    };
    // In a POSIX TZ text the sign is reversed: "<+02>-2" is two hours ahead of UTC. The half-hour
    // row checks the minutes of a negative offset, and the UTC row that zero gets a plus.
    const Row rows[] = {{"<+02>-2", "times are UTC+02:00"}, {"<-0330>3:30", "times are UTC-03:30"}, {"UTC", "times are UTC+00:00"}};
    int index = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.tz);
        // Each row gets its own data folder, "tz0" to "tz2", so its log cannot hold the offset
        // line of an earlier row.
        const std::string data = home_.file("tz" + std::to_string(index++));
        QProcessEnvironment e = env();
        e.insert(QStringLiteral("TZ"), QString::fromLatin1(row.tz));
        e.insert(QStringLiteral("TOLVENBRIDGE_DATA_DIR"), QString::fromStdString(data));
        Running program(kProgram, {}, e);
        const std::string file = data + "/tolvenbridge.log";
        ASSERT_TRUE(wait_for_log("[app] language ", file));
        const std::string text = libkvel::read_text(file);
        EXPECT_NE(text.find("[app] Tolvenbridge 1.18.0, Qt 6."), std::string::npos) << text;
        EXPECT_NE(text.find(row.offset), std::string::npos) << text;
    }
}

TEST_F(ProgramTest, ANamedDataFolderIsMadeUserOnlyWithTheSettingsInside) {
    const std::string data = home_.file("new/place/data");
    // This run's store is the one it makes inside its data folder.
    fs::remove_all(home_.file("config/Tolvenbridge"));
    // None of the folders in the path exists yet, so the program has to make the parents as well,
    // and the modes below cover them.
    QProcessEnvironment e = env();
    e.insert(QStringLiteral("TOLVENBRIDGE_DATA_DIR"), QString::fromStdString(data));
    Running program(kProgram, {}, e);
    ASSERT_TRUE(wait_for_log("[app] language ", data + "/tolvenbridge.log"));
    EXPECT_EQ(testing::mode_of(home_.file("new")), 0700u);
    EXPECT_EQ(testing::mode_of(data), 0700u);
    EXPECT_EQ(testing::mode_of(data + "/Tolvenbridge"), 0700u);  // the INI store's folder
    // With a named folder nothing may appear in the two default places, neither data nor settings.
    EXPECT_FALSE(fs::exists(home_.file("data/Tolvenbridge")));
    EXPECT_FALSE(fs::exists(home_.file("config/Tolvenbridge")));
}

TEST_F(ProgramTest, TheDefaultDataFolderAndNativeStoreAreUserOnly) {
    Running program(kProgram, {}, env());
    ASSERT_TRUE(wait_for_log("[app] language "));
    EXPECT_EQ(testing::mode_of(home_.file("data/Tolvenbridge")), 0700u);
    EXPECT_EQ(testing::mode_of(home_.file("config/Tolvenbridge")), 0700u);
}

TEST_F(ProgramTest, ASecondStartHandsOverAndLeavesNoTrace) {
    Running first(kProgram, {}, env());
    ASSERT_TRUE(wait_for_log("[app] language "));
    // The second row is a start with an empty link, which must be handed over just like a real
    // one.
    for (const char* link : {"tolvenbridge://r/AAAAAAAAAAAAAAAAAAAAAA", ""}) {
        SCOPED_TRACE(link);
        const std::string before = log();
        const auto files_before = std::distance(fs::directory_iterator(home_.file("data/Tolvenbridge")),
                                                fs::directory_iterator());
        // The same environment leads this start to the same data folder, which is how it finds the
        // running program.
        const Ran second = testing::run(kProgram, {QString::fromLatin1(link)}, 30'000, env());
        EXPECT_EQ(second.exit_code, 0);
        EXPECT_EQ(second.out, "");
        ASSERT_TRUE(wait_for_log("another start handed over, taken", {}));
        // Lets any further line the hand-over causes reach the file before it is read, so the
        // checks for absent text see it.
        first.settle(100);
        const std::string after = log();
        // The only new line is the running one's; the link is not in it.
        const std::string added = after.substr(before.size());
        // The log has only grown since `before` was read, so cutting off that length leaves the
        // new lines. A log that had become shorter would make substr throw.
        EXPECT_NE(added.find("another start handed over, taken"), std::string::npos);
        EXPECT_EQ(added.find("Tolvenbridge 1.18.0"), std::string::npos) << added;
        EXPECT_EQ(added.find("tolvenbridge://r/"), std::string::npos) << added;
        // The same count of entries shows that the second start left no lock, log or temporary
        // file of its own behind.
        EXPECT_EQ(std::distance(fs::directory_iterator(home_.file("data/Tolvenbridge")), fs::directory_iterator()),
                  files_before);
        // Let the next line be told apart.
        ::truncate(log_path().c_str(), 0);
    }
}

// On a display with a window manager: the window itself.
class ProgramDisplayTest : public ProgramTest {
protected:
    // The base part comes first, as it prepares the application object and the store. A skip in
    // SetUp keeps the test body from running at all.
    void SetUp() override {
        ProgramTest::SetUp();
        const std::string why = display_.start();
        if (!why.empty()) GTEST_SKIP() << why;
    }
    QProcessEnvironment on_display() const {
        QProcessEnvironment e = display_.environment();
        e.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        // Makes Mesa draw in software, so the window needs no graphics hardware on the virtual
        // display.
        e.insert(QStringLiteral("LIBGL_ALWAYS_SOFTWARE"), QStringLiteral("1"));
        return e;
    }
    QByteArray xdotool(const QStringList& args) const {
        // The trimming removes the line end, so results can be compared with a bare name. A tool
        // that cannot start gives an empty result, which the waiting callers see as a timeout.
        return display_.run_here(QStringLiteral("xdotool"), args).trimmed();
    }
    // Waits until the active window has the name.
    bool active_is(const QByteArray& name) const {
        QElapsedTimer t;
        t.start();
        // While no window is active the answer does not match and the loop asks again. The name
        // must match in full.
        while (xdotool({QStringLiteral("getactivewindow"), QStringLiteral("getwindowname")}) != name) {
            if (t.elapsed() > 20'000) return false;
            QThread::msleep(50);
        }
        return true;
    }
    // Another program's window, made active.
    void activate_another(QProcess& other) const {
        // A window from an earlier call is used again, so a test may call this several times with
        // one process.
        if (other.state() == QProcess::NotRunning) {
            other.setProcessEnvironment(display_.environment());
            other.start(QStringLiteral("xmessage"),
                        {QStringLiteral("-title"), QStringLiteral("elsewhere"), QStringLiteral("x")});
            other.waitForStarted(10'000);
        }
        // With --sync the search waits until the window exists; the time limit in run_here bounds
        // that wait.
        const QByteArray id = xdotool({QStringLiteral("search"), QStringLiteral("--sync"), QStringLiteral("--name"),
                                       QStringLiteral("^elsewhere$")});
        // The search prints one window id per line and the first is taken. For an empty answer
        // split still returns one empty element, so the index is valid.
        xdotool({QStringLiteral("windowactivate"), QStringLiteral("--sync"), QString::fromLatin1(id.split('\n')[0])});
    }

    testing::PrivateDisplay display_;
};

// The window joins the room of a link it takes, and the log's join line
// names the link's hint, never the room id: each link below has its own.
const QString kFirstLink = QStringLiteral("tolvenbridge://r/AAAAAAAAAAAAAAAAAAAAAA?via=127.0.0.2:1111");
// Both hints are loopback addresses, so joining by them dials nothing outside this machine.
const QString kSecondLink = QStringLiteral("tolvenbridge://r/AAAAAAAAAAAAAAAAAAAAAA?via=127.0.0.3:2222");

TEST_F(ProgramDisplayTest, OnlyTheFirstLinkIsJoinedAtStart) {
    Running first(kProgram, {kFirstLink, kSecondLink}, on_display());
    ASSERT_TRUE(active_is("Tolvenbridge")) << first.out().constData();
    EXPECT_TRUE(wait_for_log("joining a room: room ")) << log();
    EXPECT_TRUE(wait_for_log(", via 127.0.0.2:1111")) << log();
    first.settle(500);
    // The absence means something only now: the first link's join is already in the log, and the
    // second had half a second to follow it.
    EXPECT_EQ(log().find("127.0.0.3"), std::string::npos) << log();
}

TEST_F(ProgramDisplayTest, ALinkHandedOverIsTakenAndItsWindowComesForward) {
    Running first(kProgram, {}, on_display());
    ASSERT_TRUE(active_is("Tolvenbridge")) << first.out().constData();
    QProcess other;
    activate_another(other);
    // The other window must really be active first; otherwise the later check would pass without
    // the program having come forward.
    ASSERT_TRUE(active_is("elsewhere"));
    const Ran second = testing::run(kProgram, {kSecondLink}, 30'000, on_display());
    EXPECT_EQ(second.exit_code, 0);
    EXPECT_TRUE(active_is("Tolvenbridge"));
    EXPECT_TRUE(wait_for_log(", via 127.0.0.3:2222")) << log();
    // A bare second start brings it forward too.
    activate_another(other);
    ASSERT_TRUE(active_is("elsewhere"));
    // This start hands over an empty link. The window comes forward only if its openLink answers
    // true to that as well.
    EXPECT_EQ(testing::run(kProgram, {}, 30'000, on_display()).exit_code, 0);
    EXPECT_TRUE(active_is("Tolvenbridge"));
    other.kill();
    other.waitForFinished(5'000);
}

TEST_F(ProgramDisplayTest, TheDesktopsLinkStartsAProgramThatHandsItOver) {
    if (::access("/usr/bin/gio", X_OK) != 0) GTEST_SKIP() << "gio is not installed";
    Running first(kProgram, {}, on_display());
    ASSERT_TRUE(active_is("Tolvenbridge"));
    // The program registers the scheme during its start, and gio can find it only after that, so
    // the test waits for the line that reports it.
    ASSERT_TRUE(wait_for_log("tolvenbridge:// links open "));
    QProcess gio;
    gio.setProcessEnvironment(on_display());
    gio.start(QStringLiteral("gio"), {QStringLiteral("open"), kFirstLink});
    ASSERT_TRUE(gio.waitForFinished(20'000));
    // The exit code tells only how gio itself fared; that the link arrived is shown by the running
    // program's log below.
    EXPECT_EQ(gio.exitCode(), 0) << gio.readAllStandardError().constData();
    EXPECT_TRUE(active_is("Tolvenbridge"));
    EXPECT_TRUE(wait_for_log(", via 127.0.0.2:1111")) << log();
}

// Closing with "Close to the tray" on hides the window in a tray host's
// icon, the program still running; the icon menu's "Quit" ends it with 0.
TEST_F(ProgramDisplayTest, QuitInTheTrayEndsTheProgramWithZero) {
#ifdef __SANITIZE_ADDRESS__
    // The instrumented program reports the tray's and the QML engine's
    // objects Qt leaves at exit and aborts, and its window is seen again
    // after the close; the plain build runs this path.
    GTEST_SKIP() << "the tray's quit path is checked in the plain build only";
#endif
    if (::access("/usr/bin/trayer", X_OK) != 0) GTEST_SKIP() << "trayer is not installed";
    // The temporary store is destroyed at the end of this statement, which writes the setting
    // before the program starts and reads it.
    QSettings(home_.qfile("config/Tolvenbridge/Tolvenbridge.conf"), QSettings::IniFormat)
        .setValue(QStringLiteral("window/closeToTray"), true);
    QProcess trayer;
    trayer.setProcessEnvironment(display_.environment());
    trayer.start(QStringLiteral("/usr/bin/trayer"),
                 {QStringLiteral("--edge"), QStringLiteral("top"), QStringLiteral("--align"), QStringLiteral("right"),
                  QStringLiteral("--widthtype"), QStringLiteral("pixel"), QStringLiteral("--width"), QStringLiteral("64"),
                  QStringLiteral("--height"), QStringLiteral("24")});
    ASSERT_TRUE(trayer.waitForStarted(10'000));
    const auto panel = [&] {
        // Asks for the tray's window by its title and lists its children; an icon docked in the
        // tray appears as one of them.
        return display_.run_here(QStringLiteral("xwininfo"),
                                 {QStringLiteral("-name"), QStringLiteral("panel"), QStringLiteral("-children")});
    };
    QElapsedTimer t;
    t.start();
    while (!panel().contains("child") && t.elapsed() < 20'000) QThread::msleep(50);
    // The tray has to be up before the program starts, so that there is a place for its icon.
    ASSERT_TRUE(panel().contains("child")) << "trayer showed no panel";

    QProcess program;
    program.setProcessEnvironment(on_display());
    program.start(kProgram, {});
    ASSERT_TRUE(program.waitForStarted(10'000));
    ASSERT_TRUE(active_is("Tolvenbridge"));
    // The icon: a window in the panel larger than trayer's own 1 x 1 one,
    // "WIDTHxHEIGHT+X+Y  +SCREENX+SCREENY".
    const QRegularExpression embedded(QStringLiteral("(\\d+)x(\\d+)\\+-?\\d+\\+-?\\d+\\s+\\+(-?\\d+)\\+(-?\\d+)"));
    int x = -1, y = -1;
    t.restart();
    while (x < 0 && t.elapsed() < 20'000) {
        const QString children = QString::fromUtf8(panel());
        // The search starts at the word "child", so the header before it is not scanned. A line
        // with "24x24+0+0  +1240+0" gives x = 1240 + 12 = 1252 and y = 0 + 12 = 12, the middle of
        // the icon on the screen.
        for (auto it = embedded.globalMatch(children.mid(children.indexOf(QStringLiteral("child")))); it.hasNext();) {
            const QRegularExpressionMatch m = it.next();
            if (m.captured(1).toInt() <= 1) continue;
            x = m.captured(3).toInt() + m.captured(1).toInt() / 2;
            y = m.captured(4).toInt() + m.captured(2).toInt() / 2;
        }
        if (x < 0) QThread::msleep(50);
    }
    ASSERT_GE(x, 0) << "no icon in the tray";

    // Closed through the window manager: hidden, not ended.
    xdotool({QStringLiteral("key"), QStringLiteral("alt+F4")});
    t.restart();
    // The search lists visible windows only, so an empty answer means that the window is hidden,
    // whether or not the program still runs.
    while (!xdotool({QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--name"),
                     QStringLiteral("^Tolvenbridge$")}).isEmpty() &&
           t.elapsed() < 20'000)
        QThread::msleep(50);
    EXPECT_TRUE(xdotool({QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--name"),
                         QStringLiteral("^Tolvenbridge$")}).isEmpty());
    // A false answer after half a second means that the process is still running.
    EXPECT_FALSE(program.waitForFinished(500));

    // The menu's last entry is "Quit".
    xdotool({QStringLiteral("mousemove"), QString::number(x), QString::number(y), QStringLiteral("click"),
             QStringLiteral("3")});
    // The menu needs time to open and take the keyboard; keys sent too early would go elsewhere.
    QThread::msleep(500);
    // In a menu just opened, with nothing selected, Up goes to the last entry.
    xdotool({QStringLiteral("key"), QStringLiteral("Up"), QStringLiteral("Return")});
    // The result is kept and checked only after both processes are ended, as a failed ASSERT would
    // return at once and skip the orderly end of the tray.
    const bool ended = program.waitForFinished(20'000);
    if (!ended) {
        program.kill();  // by its pid
        program.waitForFinished(5'000);
    }
    trayer.terminate();  // by its pid
    if (!trayer.waitForFinished(5'000)) {
        trayer.kill();
        trayer.waitForFinished(5'000);
    }
    ASSERT_TRUE(ended) << "Quit did not end the program";
    // The exit code has a meaning only after a normal exit, so a crash is ruled out first.
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), 0);
}

}  // namespace
}  // namespace tolvenbridge::app
