#pragma once

// Test support for the video view: an X server of the test's own (Xvfb, 24
// bits, found through -displayfd, ended by its pid), the Qt application on
// it with Mesa's software renderer, and a window holding one view.

#include "libkvel/core/logger_testing.h"
#include "libkvel/net/netns_testing.h"
#include "libkvel/net/reactor_test_doubles.h"

#include <QColor>
#include <QGuiApplication>
#include <QQuickView>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QtTest/QTest>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

namespace tolvenbridge::app::testing {

constexpr char kXvfb[] = "/usr/bin/Xvfb";

// One Xvfb for the process. The server writes its display number to the
// file on descriptor 3; `exec` keeps the shell's pid as the server's.
class PrivateXServer {
public:
    // Empty text once the server runs, else why it does not.
    std::string start() {
        if (::access(kXvfb, X_OK) != 0) return "Xvfb is not installed";
        const std::string number_file = dir_.file("display");
        const std::string command = std::string("exec ") + kXvfb +
                                    " -displayfd 3 -screen 0 1024x768x24 -nolisten tcp -noreset 3>\"$0\"";
        if (!process_.start({"/bin/sh", "-c", command, number_file}, dir_.file("xvfb.log"))) {
            return "Xvfb did not start";
        }
        const auto said = [&] {
            return libkvel::read_text(number_file).find('\n') != std::string::npos || process_.exited();
        };
        if (!libkvel::testing::wait_until(said, std::chrono::seconds(30))) return "Xvfb named no display";
        const std::string number = libkvel::read_text(number_file);
        if (number.empty() || number.find('\n') == std::string::npos) {
            return "Xvfb ended: " + libkvel::read_text(dir_.file("xvfb.log"));
        }
        display_ = ":" + number.substr(0, number.find('\n'));
        return {};
    }
    const std::string& display() const { return display_; }
    // A folder of the test's own (mode 0700) for Qt's runtime files.
    const std::string& folder() const { return dir_.path(); }

private:
    libkvel::TempDir dir_;
    libkvel::BackgroundProcess process_;
    std::string display_;
};

// The process's Qt application on its own X server, the scene graph on
// OpenGL through Mesa's software renderer. start_gui gives empty text when
// it runs, else why the drawing tests must skip; stop_gui ends the
// application and then the server, and must run before the process exits
// (Qt's own globals are gone by then). The user's display is never opened:
// the server is named on Qt's command line.
struct GuiSession {
    std::unique_ptr<PrivateXServer> server;
    std::string why_not;
    std::string display;
    int argc = 5;
    std::string name = "tolvenbridge-video", platform = "-platform", xcb = "xcb", option = "-display";
    char* argv[6] = {};
    std::unique_ptr<QGuiApplication> app;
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
    s.app = std::make_unique<QGuiApplication>(s.argc, s.argv);
    return s.why_not;
}

inline void stop_gui() {
    GuiSession& s = gui_session();
    s.app.reset();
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
