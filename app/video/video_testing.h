#pragma once

// Test support for the video view: an X server of the test's own (Xvfb, 24
// bits, found through -displayfd, ended by its pid), the Qt application on
// it with Mesa's software renderer, and a window holding one view.

#include "libkvel/core/logger_testing.h"

#include <QColor>
#include <QGuiApplication>
#include <QQuickView>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QtTest/QTest>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace tolvenbridge::app::testing {

constexpr char kXvfb[] = "/usr/bin/Xvfb";

// One Xvfb for the process, found through -displayfd on a pipe and ended by
// its pid. It is also told to end when this process does, so that a test
// that crashes leaves no server behind.
class PrivateXServer {
public:
    PrivateXServer() = default;
    PrivateXServer(const PrivateXServer&) = delete;
    PrivateXServer& operator=(const PrivateXServer&) = delete;
    ~PrivateXServer() { stop(); }

    // Empty text once the server runs, else why it does not.
    std::string start() {
        if (::access(kXvfb, X_OK) != 0) return "Xvfb is not installed";
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return "no pipe";
        const std::string log = dir_.file("xvfb.log");
        std::vector<std::string> args = {kXvfb,      "-displayfd", "3",   "-screen",  "0",
                                         "1024x768x24", "-nolisten",  "tcp", "-noreset"};
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const pid_t parent = ::getpid();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (::getppid() != parent) ::_exit(1);
            const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int in = ::open("/dev/null", O_RDONLY);
            if (out < 0 || in < 0) ::_exit(1);
            ::dup2(in, 0);
            ::dup2(out, 1);
            ::dup2(out, 2);
            ::dup2(fds[1], 3);
            ::execv(kXvfb, argv.data());
            ::_exit(127);
        }
        ::close(fds[1]);
        if (pid_ < 0) {
            ::close(fds[0]);
            return "Xvfb did not start";
        }
        std::string number;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < end) {
            pollfd p{fds[0], POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char buf[32];
            const ssize_t n = ::read(fds[0], buf, sizeof buf);
            if (n <= 0) break;
            number.append(buf, static_cast<size_t>(n));
        }
        ::close(fds[0]);
        if (number.find('\n') == std::string::npos) {
            stop();
            return "Xvfb named no display: " + libkvel::read_text(log);
        }
        display_ = ":" + number.substr(0, number.find('\n'));
        return {};
    }

    const std::string& display() const { return display_; }
    // A folder of the test's own (mode 0700) for Qt's runtime files.
    const std::string& folder() const { return dir_.path(); }

private:
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        for (int i = 0; i < 300; ++i) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

    libkvel::TempDir dir_;
    pid_t pid_ = -1;
    std::string display_;
};

// The process's Qt application on its own X server, the scene graph on
// OpenGL through Mesa's software renderer. start_gui gives empty text when
// it runs, else why the drawing tests must skip; stop_gui ends the server
// and must run inside main. The application is left standing: destroying
// it unloads the GL driver, whose own allocations LeakSanitizer then
// reports from a module it can no longer name, and Qt's globals are gone
// by the time static objects are destroyed. The user's display is never
// opened: the server is named on Qt's command line.
struct GuiSession {
    std::unique_ptr<PrivateXServer> server;
    std::string why_not;
    std::string display;
    int argc = 5;
    std::string name = "tolvenbridge-video", platform = "-platform", xcb = "xcb", option = "-display";
    char* argv[6] = {};
    QGuiApplication* app = nullptr;
    bool tried = false;
};

inline GuiSession& gui_session() {
    static GuiSession session;
    return session;
}

inline const std::string& start_gui() {
    GuiSession& s = gui_session();
    if (s.tried) return s.why_not;
    s.tried = true;
    s.server = std::make_unique<PrivateXServer>();
    s.why_not = s.server->start();
    if (!s.why_not.empty()) return s.why_not;
    s.display = s.server->display();
    s.argv[0] = s.name.data();
    s.argv[1] = s.platform.data();
    s.argv[2] = s.xcb.data();
    s.argv[3] = s.option.data();
    s.argv[4] = s.display.data();
    ::setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
    ::setenv("XDG_RUNTIME_DIR", s.server->folder().c_str(), 1);
    QQuickWindow::setGraphicsApi(QSGRendererInterface::OpenGL);
    s.app = new QGuiApplication(s.argc, s.argv);
    return s.why_not;
}

inline void stop_gui() {
    GuiSession& s = gui_session();
    // No event is processed after this, so Qt never sees the connection go.
    s.server.reset();  // ends Xvfb by its pid
}

// A window of the given size, shown and exposed, whose background is a grey
// no test picture uses.
inline const QColor kBackground(0x20, 0x30, 0x40);

inline bool show_window(QQuickView& window, QSize size) {
    window.setColor(kBackground);
    window.setResizeMode(QQuickView::SizeRootObjectToView);
    window.resize(size);
    window.show();
    return QTest::qWaitForWindowExposed(&window, 30'000);
}

}  // namespace tolvenbridge::app::testing
