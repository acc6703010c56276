#pragma once

// A screen saver of the test's own: a dbus-daemon with its own configuration
// and socket, and a python-dbusmock object that answers Inhibit and
// UnInhibit and records the calls. The test talks to the mock over a named
// connection to that address, so nothing reaches the user's own session
// bus; the daemon and the mock are ended by their pids.

#include "libkvel/core/logger_testing.h"
#include "libkvel/net/netns_testing.h"
#include "libkvel/net/reactor_test_doubles.h"

#include <gtest/gtest.h>

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QString>
#include <QVariant>

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace tolvenbridge::testing {

inline constexpr char kDaemon[] = "/usr/bin/dbus-daemon";
inline constexpr char kPython[] = "/usr/bin/python3";
inline constexpr char kService[] = "org.freedesktop.ScreenSaver";
inline constexpr char kPath[] = "/org/freedesktop/ScreenSaver";

// The daemon, the mock and the probe start on their own schedule; a loaded
// machine may take its time over a python start.
inline constexpr auto kStartPatience = std::chrono::seconds(30);

// One call's arguments as "s:text" and "u:number", the D-Bus types of what
// the screen saver interface carries.
using Call = std::vector<std::string>;

inline std::string describe(const QVariant& value) {
    switch (value.metaType().id()) {
    case QMetaType::QString: return "s:" + value.toString().toStdString();
    case QMetaType::UInt: return "u:" + std::to_string(value.toUInt());
    default: return std::string("?") + value.metaType().name() + ":" + value.toString().toStdString();
    }
}

// Why the bus tests cannot run here, or empty.
inline std::string missing_tools() {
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

    // Starts the bus (the process's Qt application made first) and, unless `inhibit_code` is empty, a mock screen saver
    // whose Inhibit runs that python-dbusmock method code and answers with
    // `inhibit_answer` (a D-Bus signature). Empty text once both answer,
    // else what went wrong.
    std::string start(const std::string& inhibit_code, const char* inhibit_answer = "u") {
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
        if (!libkvel::testing::wait_until(listening, kStartPatience) || daemon_.exited()) {
            return "dbus-daemon did not listen: " + libkvel::read_text(daemon_log);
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
        if (!libkvel::testing::wait_until(named, kStartPatience) || mock_.exited()) {
            return "the mock did not take its name: " + libkvel::read_text(mock_log);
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

    libkvel::TempDir dir_;
    std::string address_;
    const QString connection_name_ = QStringLiteral("screen-saver-test-bus");
    QDBusConnection bus_{QString()};
    libkvel::BackgroundProcess daemon_;
    libkvel::BackgroundProcess mock_;
};

}  // namespace tolvenbridge::testing
