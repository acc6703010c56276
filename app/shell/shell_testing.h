#pragma once

// Test support for the desktop shell: a home of the test's own (HOME and
// the XDG folders in a temporary folder, put back when it goes), the Qt
// application the tests run under, and the two-process hand-over rig
// (shell_probe, started with QProcess).

#include "libkvel/core/logger_testing.h"

#include <QGuiApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>

#include <sys/stat.h>
#include <stdlib.h>

#include <map>
#include <optional>
#include <string>

namespace tolvenbridge::app::testing {

// One QGuiApplication for the test binary, offscreen unless the test named
// another platform first.
inline QGuiApplication& test_app() {
    static int argc = 1;
    static char name[] = "tolvenbridge-shell-test";
    static char* argv[] = {name, nullptr};
    if (qgetenv("QT_QPA_PLATFORM").isEmpty()) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static QGuiApplication* app = new QGuiApplication(argc, argv);
    return *app;
}

class TempHome {
public:
    TempHome() {
        for (const char* sub : {"home", "data", "config", "cache", "run"}) ::mkdir(dir_.file(sub).c_str(), 0700);
        set("HOME", dir_.file("home"));
        set("XDG_DATA_HOME", dir_.file("data"));
        set("XDG_CONFIG_HOME", dir_.file("config"));
        set("XDG_CACHE_HOME", dir_.file("cache"));
        set("XDG_RUNTIME_DIR", dir_.file("run"));
        set("XDG_DATA_DIRS", "/usr/local/share:/usr/share");
        unset("TOLVENBRIDGE_DATA_DIR");
        unset("TOLVENBRIDGE_PORTABLE_EXE");
        unset("XDG_CURRENT_DESKTOP");
    }
    ~TempHome() {
        for (const auto& [name, value] : saved_) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
    }
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;

    std::string file(const std::string& name) const { return dir_.file(name); }
    QString qfile(const std::string& name) const { return QString::fromStdString(dir_.file(name)); }
    const std::string& path() const { return dir_.path(); }

    // Changes the process's environment until the home goes.
    void set(const std::string& name, const std::string& value) {
        remember(name);
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    void unset(const std::string& name) {
        remember(name);
        ::unsetenv(name.c_str());
    }

private:
    void remember(const std::string& name) {
        if (saved_.count(name) != 0) return;
        const char* old = ::getenv(name.c_str());
        saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }

    libkvel::TempDir dir_;
    std::map<std::string, std::optional<std::string>> saved_;
};

// A child process of the test, run to its end; its output and exit code.
struct Ran {
    int exit_code = -1;
    bool finished = false;
    QByteArray out;
    QByteArray err;
};

inline Ran run(const QString& program, const QStringList& args, int timeout_ms = 30'000,
               const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment()) {
    QProcess process;
    process.setProcessEnvironment(env);
    process.start(program, args);
    Ran ran;
    if (!process.waitForStarted(10'000)) return ran;
    ran.finished = process.waitForFinished(timeout_ms);
    if (!ran.finished) {
        process.kill();
        process.waitForFinished(5'000);
    }
    ran.exit_code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    ran.out = process.readAllStandardOutput();
    ran.err = process.readAllStandardError();
    return ran;
}

inline mode_t mode_of(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

}  // namespace tolvenbridge::app::testing

namespace tolvenbridge::app::testing {

// A process of the test that keeps running (a listening instance): its
// standard output and error are gathered as they come; it is ended by its
// pid when the object goes.
class Running {
public:
    Running(const QString& program, const QStringList& args,
            const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment()) {
        process_.setProcessEnvironment(env);
        process_.start(program, args);
        started_ = process_.waitForStarted(10'000);
    }
    ~Running() { end(); }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;

    bool started() const { return started_; }
    qint64 pid() const { return process_.processId(); }

    // Waits until a line of standard output equals `line`; false after the
    // time-out or when the process ended first.
    bool wait_for_line(const QByteArray& line, int timeout_ms = 20'000) {
        QElapsedTimer timer;
        timer.start();
        for (;;) {
            gather();
            if (out_.split('\n').contains(line)) return true;
            if (process_.state() == QProcess::NotRunning || timer.elapsed() > timeout_ms) return false;
            process_.waitForReadyRead(50);
        }
    }
    // Gathers for a while (to see what did not come).
    void settle(int ms) {
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < ms && process_.state() != QProcess::NotRunning) {
            process_.waitForReadyRead(20);
            gather();
        }
        gather();
    }
    QByteArray out() {
        gather();
        return out_;
    }
    QByteArray err() {
        gather();
        return err_;
    }
    void kill_hard() {
        if (process_.state() == QProcess::NotRunning) return;
        process_.kill();  // SIGKILL, by its pid
        process_.waitForFinished(10'000);
    }
    void end() {
        if (process_.state() == QProcess::NotRunning) return;
        process_.terminate();
        if (!process_.waitForFinished(5'000)) kill_hard();
    }

private:
    void gather() {
        out_ += process_.readAllStandardOutput();
        err_ += process_.readAllStandardError();
    }

    QProcess process_;
    bool started_ = false;
    QByteArray out_, err_;
};

}  // namespace tolvenbridge::app::testing
