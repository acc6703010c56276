#pragma once

// Test support for the shell's tests on a display: the video tests' private
// Xvfb (found through -displayfd, ended by its pid) with openbox on it, also
// ended by its pid. The user's display is never read: children are given
// the private one.

#include "app/video/video_testing.h"

#include <QProcess>
#include <QProcessEnvironment>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace tolvenbridge::app::testing {

class PrivateDisplay {
public:
    // Empty once Xvfb and openbox run, else why the test must skip.
    std::string start() {
        if (::access("/usr/bin/openbox", X_OK) != 0) return "openbox is not installed";
        std::string why = server_.start();
        if (!why.empty()) return why;
        openbox_.setProcessEnvironment(environment());
        openbox_.setProgram(QStringLiteral("/usr/bin/openbox"));
        openbox_.setArguments({QStringLiteral("--sm-disable")});
        openbox_.start();
        if (!openbox_.waitForStarted(10'000)) return "openbox did not start";
        // openbox owns the screen's window-manager selection once it runs.
        for (int i = 0; i < 200; ++i) {
            if (run_here(QStringLiteral("xprop"), {QStringLiteral("-root"), QStringLiteral("_NET_SUPPORTING_WM_CHECK")})
                    .contains("window id")) {
                return {};
            }
            ::usleep(25'000);
        }
        return "openbox did not take the screen";
    }
    ~PrivateDisplay() {
        if (openbox_.state() != QProcess::NotRunning) {
            openbox_.terminate();  // by its pid
            if (!openbox_.waitForFinished(5'000)) {
                openbox_.kill();
                openbox_.waitForFinished(5'000);
            }
        }
    }

    const std::string& display() const { return server_.display(); }
    const std::string& folder() const { return server_.folder(); }

    // The environment for a child on this display.
    QProcessEnvironment environment() const {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DISPLAY"), QString::fromStdString(server_.display()));
        env.remove(QStringLiteral("WAYLAND_DISPLAY"));
        return env;
    }

    // A tool run on this display to its end; its standard output.
    QByteArray run_here(const QString& program, const QStringList& args, int timeout_ms = 20'000) const {
        QProcess p;
        p.setProcessEnvironment(environment());
        p.start(program, args);
        if (!p.waitForStarted(10'000)) return {};
        if (!p.waitForFinished(timeout_ms)) {
            p.kill();
            p.waitForFinished(5'000);
        }
        return p.readAllStandardOutput();
    }

private:
    PrivateXServer server_;
    QProcess openbox_;
};

}  // namespace tolvenbridge::app::testing
