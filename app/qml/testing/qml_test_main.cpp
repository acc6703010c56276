// The QML tests' runner: Qt Quick Test around the documents with the fake
// Tolvenbridge.Call, made strict. Any warning, critical or fatal message
// fails the run with exit 3, whether Qt Test logged it while a test ran
// (its QWARN/QCRITICAL/QFATAL lines in the file log this runner adds) or
// it came while no test ran, such as a binding loop found while a file
// loads (the message handler installed once the application exists counts
// those; Qt Test's log replaces the handler only while a file runs).
// Messages a test expects are named with ignoreWarning and never count.
//
// Options before Qt's own: --private-display runs the tests on a display of
// their own (Xvfb + openbox), --tray adds a tray host to it. Without them
// the tests run offscreen. Every run gets a private HOME and XDG folders,
// and a font configuration that holds only DejaVu, so that text metrics
// are the same on every machine.

#include "app/language/language.h"
#include "app/qml/testing/qml_testing.h"
#include "libkvel/core/logger_testing.h"

#include <QApplication>
#include <QByteArray>
#include <QFile>
#include <QQmlEngine>
#include <QtQml/qqmlextensionplugin.h>
#include <QtQuickTest/quicktest.h>

#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

Q_IMPORT_QML_PLUGIN(Tolvenbridge_CallPlugin)
Q_IMPORT_QML_PLUGIN(Tolvenbridge_VideoPlugin)
Q_IMPORT_QML_PLUGIN(Tolvenbridge_BenchPlugin)
Q_IMPORT_QML_PLUGIN(Tolvenbridge_LanguagePlugin)

namespace {

constexpr int kExitWarned = 3;
constexpr int kExitSkipped = 77;
constexpr char kFonts[] = "/usr/share/fonts/truetype/dejavu";

std::atomic<int> g_unlogged{0};
QtMessageHandler g_previous = nullptr;

void counting_handler(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if (type == QtWarningMsg || type == QtCriticalMsg || type == QtFatalMsg) ++g_unlogged;
    if (g_previous != nullptr) g_previous(type, context, text);
}

class Setup : public QObject {
    Q_OBJECT

public slots:
    void applicationAvailable() { g_previous = qInstallMessageHandler(counting_handler); }
    // The real Language, over the program's catalogues and store, made
    // anew for each file's engine as the program makes it for its one.
    void qmlEngineAvailable(QQmlEngine* engine) {
        engine->addImportPath(QStringLiteral("qrc:/qt/qml"));
        language_ = std::make_unique<tolvenbridge::app::Language>(engine,
                                                                  tolvenbridge::app::Language::SettingsFactory{});
    }

private:
    std::unique_ptr<tolvenbridge::app::Language> language_;
};

void write_file(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::trunc);
    out << text;
}

// The log's lines that a warning, critical or fatal message wrote.
std::vector<std::string> warned_lines(const std::string& log) {
    std::vector<std::string> lines;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("QWARN", 0) == 0 || line.rfind("QCRITICAL", 0) == 0 || line.rfind("QFATAL", 0) == 0)
            lines.push_back(line);
    }
    return lines;
}

}  // namespace

int main(int argc, char** argv) {
    bool private_display = false, tray = false;
    std::vector<std::string> args = {argv[0]};
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--private-display") == 0) {
            private_display = true;
        } else if (std::strcmp(argv[i], "--tray") == 0) {
            private_display = tray = true;
        } else {
            args.push_back(argv[i]);
        }
    }

    libkvel::TempDir scratch;
    const std::string home = scratch.file("home");
    ::mkdir(home.c_str(), 0700);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home + "/.local/share").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home + "/.cache").c_str(), 1);
    const std::string runtime = scratch.file("runtime");
    ::mkdir(runtime.c_str(), 0700);
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    const std::string fonts = scratch.file("fonts.conf");
    write_file(fonts, std::string("<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"fonts.dtd\">\n"
                                  "<fontconfig><dir>") +
                          kFonts + "</dir><cachedir>" + scratch.file("fontcache") + "</cachedir></fontconfig>\n");
    ::setenv("FONTCONFIG_FILE", fonts.c_str(), 1);

    std::unique_ptr<tolvenbridge::app::testing::PrivateDisplay> display;
    if (private_display) {
        display = std::make_unique<tolvenbridge::app::testing::PrivateDisplay>();
        if (const std::string why = display->start(tray); !why.empty()) {
            std::fprintf(stderr, "SKIP: no private display for the display tests: %s\n", why.c_str());
            return kExitSkipped;
        }
        ::setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
        args.insert(args.begin() + 1, {"-platform", "xcb", "-display", display->display()});
    } else {
        args.insert(args.begin() + 1, {"-platform", "offscreen"});
    }
    const std::string log = scratch.file("qmltest.txt");
    args.insert(args.end(), {"-o", log + ",txt", "-o", "-,txt"});

    std::vector<char*> qt_argv;
    for (std::string& a : args) qt_argv.push_back(a.data());
    qt_argv.push_back(nullptr);
    int qt_argc = static_cast<int>(args.size());

    // A QApplication, as the program has, so the tray's Widgets fallback
    // behaves in tests as it does there. On the private display it is left
    // standing: destroying it unloads the GL driver, whose own allocations
    // LeakSanitizer then reports from a module it can no longer name.
    std::unique_ptr<QApplication> offscreen_app;
    QApplication* app = nullptr;
    if (display) {
        static QApplication* const standing = new QApplication(qt_argc, qt_argv.data());
        app = standing;
        // For the tests' helpers that drive the display with xdotool.
        app->setProperty("tolvenbridgeTestDisplay", QString::fromStdString(display->display()));
        app->setProperty("tolvenbridgeTestTray", tray);
    } else {
        offscreen_app = std::make_unique<QApplication>(qt_argc, qt_argv.data());
        app = offscreen_app.get();
    }
    // The program's names: the stored settings open the same store it does.
    QCoreApplication::setOrganizationName(QStringLiteral("Tolvenbridge"));
    QCoreApplication::setApplicationName(QStringLiteral("Tolvenbridge"));
    Setup setup;
    const int failed = quick_test_main_with_setup(qt_argc, qt_argv.data(), "qml_tests", nullptr, &setup);

    const std::vector<std::string> warned = warned_lines(log);
    for (const std::string& line : warned) std::fprintf(stderr, "strict harness: logged %s\n", line.c_str());
    if (g_unlogged > 0)
        std::fprintf(stderr, "strict harness: %d warning(s) outside the test log (see above)\n", g_unlogged.load());
    // Qt Quick Test answers with the number of failed tests, which could
    // read as the warning code.
    if (failed != 0) return 1;
    if (!warned.empty() || g_unlogged > 0) {
        std::fprintf(stderr, "strict harness: failing the run for the warnings above\n");
        return kExitWarned;
    }
    return 0;
}

#include "qml_test_main.moc"
