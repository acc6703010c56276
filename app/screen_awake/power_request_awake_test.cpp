// The screen-awake request against a screen saver of the test's own: a
// dbus-daemon with its own configuration and socket, and a python-dbusmock
// object that answers Inhibit and UnInhibit and records the calls. The
// request runs in a probe process whose DBUS_SESSION_BUS_ADDRESS names that
// bus (QtDBus keeps one session connection per process); this process talks
// to the mock over a named connection to the same address. Nothing reaches
// the user's own session bus.

#include "libkvel/core/logger_testing.h"
#include "libkvel/net/netns_testing.h"
#include "libkvel/net/reactor_test_doubles.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDBusVariant>
#include <QString>
#include <QVariant>

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace tolvenbridge {
namespace {

using libkvel::BackgroundProcess;
using libkvel::read_text;
using libkvel::TempDir;
using libkvel::testing::wait_until;

constexpr char kDaemon[] = "/usr/bin/dbus-daemon";
constexpr char kPython[] = "/usr/bin/python3";
constexpr char kService[] = "org.freedesktop.ScreenSaver";
constexpr char kPath[] = "/org/freedesktop/ScreenSaver";
constexpr char kReason[] = "Watching a share";
constexpr uint32_t kCookie = 4242;

// The daemon, the mock and the probe start on their own schedule; a loaded
// machine may take its time over a python start.
constexpr auto kStartPatience = std::chrono::seconds(30);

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

// One call's arguments as "s:text" and "u:number", the D-Bus types of what
// the screen saver interface carries.
using Call = std::vector<std::string>;

std::string describe(const QVariant& value) {
    switch (value.metaType().id()) {
    case QMetaType::QString: return "s:" + value.toString().toStdString();
    case QMetaType::UInt: return "u:" + std::to_string(value.toUInt());
    default: return std::string("?") + value.metaType().name() + ":" + value.toString().toStdString();
    }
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

// Why the bus tests cannot run here, or empty.
std::string missing_tools() {
    if (::access(kDaemon, X_OK) != 0) return "dbus-daemon is not installed";
    if (libkvel::run_command(std::string(kPython) + " -c 'import dbusmock'").status != 0) {
        return "python3-dbusmock is not installed";
    }
    return {};
}

// A dbus-daemon of the test's own with a mock screen saver on it; both are
// stopped by their pids when this goes.
class ScreenSaverBus {
public:
    ~ScreenSaverBus() {
        mock_.stop();
        if (bus_.isConnected()) QDBusConnection::disconnectFromBus(connection_name_);
        daemon_.stop();
    }

    // Starts the bus and, unless `inhibit_code` is empty, a mock screen saver
    // whose Inhibit runs that python-dbusmock method code and answers with
    // `inhibit_answer` (a D-Bus signature). Empty text once both answer,
    // else what went wrong.
    std::string start(const std::string& inhibit_code, const char* inhibit_answer = "u") {
        ensure_qt_application();
        const std::string socket = dir_.file("bus");
        address_ = "unix:path=" + socket;
        std::ofstream(dir_.file("bus.conf"))
            << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig>\n"
               "  <type>session</type>\n"
               "  <listen>" << address_ << "</listen>\n"
               "  <auth>EXTERNAL</auth>\n"
               "  <policy context=\"default\">\n"
               "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
               "    <allow eavesdrop=\"true\"/>\n"
               "    <allow own=\"*\"/>\n"
               "  </policy>\n"
               "</busconfig>\n";
        const std::string daemon_log = dir_.file("daemon.log");
        if (!daemon_.start({kDaemon, "--config-file=" + dir_.file("bus.conf"), "--nofork", "--nopidfile"},
                           daemon_log)) {
            return "dbus-daemon did not start";
        }
        const auto listening = [&] { return ::access(socket.c_str(), F_OK) == 0 || daemon_.exited(); };
        if (!wait_until(listening, kStartPatience) || daemon_.exited()) {
            return "dbus-daemon did not listen: " + read_text(daemon_log);
        }
        bus_ = QDBusConnection::connectToBus(QString::fromStdString(address_), connection_name_);
        if (!bus_.isConnected()) {
            return "no connection to the test's bus: " + bus_.lastError().message().toStdString();
        }
        if (inhibit_code.empty()) return {};

        const std::string mock_log = dir_.file("mock.log");
        if (!mock_.start({"/usr/bin/env", "DBUS_SESSION_BUS_ADDRESS=" + address_, kPython, "-m", "dbusmock", kService,
                          kPath, kService},
                         mock_log)) {
            return "the mock did not start";
        }
        const auto named = [&] {
            return bus_.interface()->isServiceRegistered(QString::fromLatin1(kService)).value() || mock_.exited();
        };
        if (!wait_until(named, kStartPatience) || mock_.exited()) {
            return "the mock did not take its name: " + read_text(mock_log);
        }
        std::string failure = add_method("Inhibit", "ss", inhibit_answer, inhibit_code);
        if (failure.empty()) failure = add_method("UnInhibit", "u", "", "");
        return failure;
    }

    const std::string& address() const { return address_; }

    // The mock's call log for one method, oldest first.
    std::vector<Call> calls_of(const char* method) {
        QDBusMessage call = mock_call("GetMethodCalls");
        call << QString::fromLatin1(method);
        const QDBusMessage reply = bus_.call(call);
        std::vector<Call> calls;
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 1) {
            ADD_FAILURE() << "GetMethodCalls: " << reply.errorMessage().toStdString();
            return calls;
        }
        // a(tav): the time of each call and its arguments.
        const QDBusArgument log = reply.arguments().front().value<QDBusArgument>();
        log.beginArray();
        while (!log.atEnd()) {
            log.beginStructure();
            qulonglong time = 0;
            log >> time;
            Call args;
            log.beginArray();
            while (!log.atEnd()) {
                QDBusVariant value;
                log >> value;
                args.push_back(describe(value.variant()));
            }
            log.endArray();
            log.endStructure();
            calls.push_back(args);
        }
        log.endArray();
        return calls;
    }

private:
    std::string add_method(const char* name, const char* in, const char* out, const std::string& code) {
        QDBusMessage call = mock_call("AddMethod");
        call << QString() << QString::fromLatin1(name) << QString::fromLatin1(in) << QString::fromLatin1(out)
             << QString::fromStdString(code);
        const QDBusMessage reply = bus_.call(call);
        if (reply.type() == QDBusMessage::ReplyMessage) return {};
        return std::string("AddMethod ") + name + ": " + reply.errorMessage().toStdString();
    }

    static QDBusMessage mock_call(const char* method) {
        return QDBusMessage::createMethodCall(kService, kPath, "org.freedesktop.DBus.Mock", method);
    }

    TempDir dir_;
    std::string address_;
    const QString connection_name_ = QStringLiteral("power-request-awake-test");
    QDBusConnection bus_{QString()};
    BackgroundProcess daemon_;
    BackgroundProcess mock_;
};

TEST(PowerRequestAwakeTest, HoldsTheInhibitCookieUntilDestroyed) {
    if (const std::string missing = missing_tools(); !missing.empty()) GTEST_SKIP() << missing;
    ScreenSaverBus bus;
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
        ScreenSaverBus bus;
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
