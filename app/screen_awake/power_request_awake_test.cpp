// The screen-awake request against a screen saver of the test's own: a
// dbus-daemon with its own configuration and socket, and a python-dbusmock
// object that answers Inhibit and UnInhibit and records the calls. The
// request runs in a probe process whose DBUS_SESSION_BUS_ADDRESS names that
// bus (QtDBus keeps one session connection per process); this process talks
// to the mock over a named connection to the same address. Nothing reaches
// the user's own session bus.

#include "app/screen_awake/screen_saver_testing.h"
#include "libkvel/core/logger_testing.h"
#include "libkvel/net/netns_testing.h"
#include "libkvel/net/reactor_test_doubles.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusReply>
#include <QString>
#include <QVariant>

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace tolvenbridge {
namespace {

using libkvel::BackgroundProcess;
using libkvel::read_text;
using libkvel::TempDir;
using libkvel::testing::wait_until;
using testing::Call;
using testing::kStartPatience;
using testing::missing_tools;

constexpr char kReason[] = "Watching a share";
constexpr uint32_t kCookie = 4242;

size_t count_of(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
    return count;
}

// QtDBus wants the application object before a connection is made.
void ensure_qt_application() {
    static int argc = 1;
    static char name[] = "power_request_awake_test";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
}

// The probe: the request of one process, held until the probe is stopped.
struct Probe {
    TempDir dir;
    std::string log = dir.file("probe.log");
    BackgroundProcess process;

    // Empty text once the probe has said whether the request is active.
    std::string start(const std::string& bus_address) {
        if (!process.start({"/usr/bin/env", "DBUS_SESSION_BUS_ADDRESS=" + bus_address, TB_SCREEN_AWAKE_PROBE, kReason},
                           log)) {
            return "the probe did not start";
        }
        const auto said = [&] { return output().find("active ") != std::string::npos || process.exited(); };
        if (!wait_until(said, kStartPatience)) return "the probe said nothing: " + output();
        return {};
    }
    // Sends SIGTERM, which drops the request, and waits for the exit.
    void stop() { process.stop(); }
    std::string output() const { return read_text(log); }
};


TEST(PowerRequestAwakeTest, HoldsTheInhibitCookieUntilDestroyed) {
    if (const std::string missing = missing_tools(); !missing.empty()) GTEST_SKIP() << missing;
    ensure_qt_application();
    testing::ScreenSaverBus bus;
    ASSERT_EQ(bus.start("ret = " + std::to_string(kCookie)), "");

    Probe probe;
    ASSERT_EQ(probe.start(bus.address()), "");
    EXPECT_EQ(count_of(probe.output(), "active 1\n"), 1u) << probe.output();
    EXPECT_EQ(bus.calls_of("Inhibit"), (std::vector<Call>{{"s:Tolvenbridge", std::string("s:") + kReason}}));
    EXPECT_EQ(bus.calls_of("UnInhibit"), std::vector<Call>{});

    probe.stop();
    EXPECT_EQ(count_of(probe.output(), "released\n"), 1u) << probe.output();
    EXPECT_EQ(bus.calls_of("UnInhibit"), (std::vector<Call>{{"u:" + std::to_string(kCookie)}}));
    EXPECT_EQ(bus.calls_of("Inhibit").size(), 1u);
    EXPECT_EQ(count_of(probe.output(), "the screen may blank"), 0u) << probe.output();
}

TEST(PowerRequestAwakeTest, ARefusedInhibitLeavesTheScreenToTheSystem) {
    struct Row {
        const char* name;
        std::string inhibit_code;  // empty: nobody owns the screen saver's name
        const char* answer;        // the signature of Inhibit's answer
        std::string line;          // the warning line, or its start where the bus words it
    };
    const Row rows[] = {
        {"Inhibit answers an error",
         "raise dbus.exceptions.DBusException('inhibiting is not allowed', "
         "name='org.freedesktop.DBus.Error.AccessDenied')",
         "u", "[WARN ] [engine] the screen may blank: refused (inhibiting is not allowed)\n"},
        {"Inhibit answers no cookie", "ret = 'kept'", "s",
         "[WARN ] [engine] the screen may blank: refused (an answer of signature \"s\" instead of a cookie)\n"},
        {"no screen saver on the bus", "", "u", "[WARN ] [engine] the screen may blank: refused (The name "},
    };
    if (const std::string missing = missing_tools(); !missing.empty()) GTEST_SKIP() << missing;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ensure_qt_application();
    testing::ScreenSaverBus bus;
        ASSERT_EQ(bus.start(row.inhibit_code, row.answer), "");

        Probe probe;
        ASSERT_EQ(probe.start(bus.address()), "");
        probe.stop();
        const std::string output = probe.output();
        EXPECT_EQ(count_of(output, "active 0\n"), 1u) << output;
        EXPECT_EQ(count_of(output, row.line), 1u) << output;
        EXPECT_EQ(count_of(output, "the screen may blank"), 1u) << output;
        EXPECT_EQ(count_of(output, "released\n"), 1u) << output;
        if (!row.inhibit_code.empty()) {
            EXPECT_EQ(bus.calls_of("Inhibit").size(), 1u);
            EXPECT_EQ(bus.calls_of("UnInhibit"), std::vector<Call>{});
        }
    }
}

TEST(PowerRequestAwakeTest, NoSessionBusLogsOnceAndStaysInactive) {
    TempDir dir;
    const std::string absent = dir.file("no-bus");
    Probe probe;
    ASSERT_EQ(probe.start("unix:path=" + absent), "");
    probe.stop();
    const std::string output = probe.output();
    EXPECT_EQ(count_of(output, "active 0\n"), 1u) << output;
    // libdbus's text names the socket it could not reach.
    EXPECT_EQ(count_of(output, "[WARN ] [engine] the screen may blank: no power request ("), 1u) << output;
    EXPECT_EQ(count_of(output, absent), 1u) << output;
    EXPECT_EQ(count_of(output, "the screen may blank"), 1u) << output;
    EXPECT_EQ(count_of(output, "released\n"), 1u) << output;
}

}  // namespace
}  // namespace tolvenbridge
