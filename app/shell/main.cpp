// The desktop program: builds everything that lives for the whole run in a
// fixed order, runs the event loop, and tears it down in the reverse order.

#include "app/language/language.h"
#include "app/qt_log/qt_message_handler.h"
#include "app/shell/data_folder.h"
#include "app/shell/global_hotkeys.h"
#include "app/shell/link_opener.h"
#include "app/shell/single_instance.h"
#include "app/shell/startup_options.h"
#include "app/shell/url_registration.h"
#include "engine/src/core/version.h"
#include "libkvel/core/logger.h"

#include <QApplication>
#include <QColor>
#include <QCommandLineParser>
#include <QDateTime>
#include <QFileInfo>
#include <QPalette>
#include <QQmlApplicationEngine>
#include <QSvgRenderer>
#include <QSysInfo>
#include <QUrl>
#include <QVariantMap>
#include <QtQml/qqmlextensionplugin.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

// The QML modules are linked in statically; without these references the linker could drop their
// plugins, and the imports would fail at run time.
Q_IMPORT_QML_PLUGIN(Tolvenbridge_CallPlugin)
Q_IMPORT_QML_PLUGIN(Tolvenbridge_LanguagePlugin)
Q_IMPORT_QML_PLUGIN(Tolvenbridge_VideoPlugin)

namespace {

using namespace tolvenbridge::app;

// Receives the window's signals for the mobile builds' activity; on the
// desktop nothing reacts to them.
class Activity : public QObject {
    Q_OBJECT

public:
    // The window belongs to the QML engine; this object only points at it and must go first.
    explicit Activity(QObject* window) : window_(window) {}

public slots:
    void to_background() {}
    void on_its_side_changed() {}
    void on_pip_allowed_changed() {}
    void enter_pip() {}

private:
    QObject* window_;
};

QString utc_offset_text() {
    const int seconds = QDateTime::currentDateTime().offsetFromUtc();
    // The sign is taken off before the division, as the remainder of a negative number would be
    // negative too. An offset of -12600 seconds gives 12600, so 3 hours and 210 % 60 = 30 minutes:
    // "UTC-03:30".
    const int whole = seconds < 0 ? -seconds : seconds;
    char text[32];
    std::snprintf(text, sizeof text, "UTC%c%02d:%02d", seconds < 0 ? '-' : '+', whole / 3600, whole / 60 % 60);
    return QString::fromLatin1(text);
}

}  // namespace

// The nested blocks set the lifetimes. The opener outlives the instance that listens for it, the
// log outlives the engine, and the application outlives them all. Moving a declaration to another
// block changes the order of the teardown.
int main(int argc, char** argv) {
    // 1. Material unless the user set a style, also an empty one.
    choose_controls_style();
    // 2. A QApplication: the tray falls back to Widgets.
    QApplication app(argc, argv);
    {
        // 3.
        LinkOpener opener;
        // 4.
        std::setlocale(LC_NUMERIC, "C");
        // 5.
        QString version = QString::fromLatin1(tolvenbridge::version_string());
        // Only one trailing ".0" goes: "1.18.0" becomes "1.18", while "1.18.2" stays as it is. The
        // log line below uses the full string.
        if (version.endsWith(QLatin1String(".0"))) version.chop(2);
        // 6.
        QCoreApplication::setApplicationName(QStringLiteral("Tolvenbridge"));
        QCoreApplication::setOrganizationName(QStringLiteral("Tolvenbridge"));
        // The names and the version must be set before the parser runs, as --version prints them,
        // and before any QSettings that relies on the default names is made.
        QCoreApplication::setApplicationVersion(version);
        QGuiApplication::setDesktopFileName(QStringLiteral("tolvenbridge"));
        // 7.
        QPalette palette = QGuiApplication::palette();
        palette.setBrush(QPalette::Link, QColor(129, 212, 250, 255));
        QGuiApplication::setPalette(palette);
        // 8. The documents' icons are SVG images.
        (void)QSvgRenderer::staticMetaObject.className();
        // 9.
        QCommandLineParser parser;
        parser.setApplicationDescription(QCoreApplication::translate("main", "Rooms to talk, share a screen and watch one in."));
        parser.addHelpOption();
        parser.addVersionOption();
        const QCommandLineOption stats(
            QStringLiteral("stats"),
            QCoreApplication::translate("main", "In a call, print how it goes on standard output every two seconds."));
        const QCommandLineOption stats_every(
            QStringLiteral("stats-every"),
            QCoreApplication::translate("main", "In a call, print how it goes every <seconds> instead."),
            QStringLiteral("seconds"));
        parser.addOption(stats);
        parser.addOption(stats_every);
        parser.addPositionalArgument(QStringLiteral("link"),
                                     QCoreApplication::translate("main", "A link to a room, to join at once."),
                                     QStringLiteral("[link]"));
        // For --help, --version and unknown options this call ends the process itself, so none of
        // them touches the data folder or a running program.
        parser.process(app);
        // Without a link this is an empty string; further positional arguments are ignored.
        const QString link = parser.positionalArguments().value(0);
        // 10.
        const DataFolderChoice choice = choose_data_folder();
        const QString data = choice.path;
        // 11. Both folders user-only before anything is written: the store
        // holds room links.
        prepare_settings_store(choice);
        // 12.
        SingleInstance instance(data);
        // This stands before the cleaning and the log, so a start that hands over leaves the
        // running program's files alone. An empty link is handed over as well.
        if (instance.handOver(link)) return 0;
        // 13.
        instance.listen(&opener);
        // aboutToQuit comes when the event loop ends, while the window still exists, so the
        // instance is closed before the window is torn down.
        QObject::connect(&app, &QCoreApplication::aboutToQuit, &instance, [&instance] { instance.close(); });
        // 14.
        clean_data_folder(data);
        int exit_code = 0;
        {
            // 15.
            std::optional<libkvel::LogFileScope> log_file;
            log_file.emplace(libkvel::LogFileConfig{(data + QStringLiteral("/tolvenbridge.log")).toStdString(),
                                                    0x500000, 4});
            // The handler goes in after the log is open and is taken out before the log closes,
            // here and on the early return below. Keep the two in that order, so that no Qt
            // message meets a closed log.
            qInstallMessageHandler(qt_message_handler);
            // 16.
            KVEL_INFO("app", "Tolvenbridge " << tolvenbridge::version_string() << ", Qt " << qVersion() << ", "
                                             << QSysInfo::prettyProductName().toStdString() << " "
                                             << QSysInfo::currentCpuArchitecture().toStdString());
            KVEL_INFO("app", "times are " << utc_offset_text().toStdString());
            // 17.
            register_url_protocol();
            // 18.
            const std::optional<int> interval =
                stats_interval(parser.isSet(stats), parser.isSet(stats_every), parser.value(stats_every));
            // An empty optional means the option's value was refused. The early return skips the
            // teardown at the end of the block, so it repeats the handler and log steps itself.
            if (!interval) {
                std::fputs("Tolvenbridge: --stats-every wants a number of seconds\n", stderr);
                qInstallMessageHandler(nullptr);
                log_file.reset();
                return 1;
            }
            const int stats_seconds = *interval;
            {
                // 19.
                QQmlApplicationEngine engine;
                // 20.
                auto language = std::make_unique<Language>(&engine, Language::SettingsFactory{}, nullptr);
                KVEL_INFO("app", "language " << language->current().toStdString()
                                             << (language->chosen().isEmpty() ? ", the system's" : ", chosen"));
                // 21.
                engine.setInitialProperties(QVariantMap{
                    {QStringLiteral("appVersion"), version},
                    {QStringLiteral("link"), link},
                    {QStringLiteral("statsEvery"), stats_seconds},
                    {QStringLiteral("dataFolder"), QUrl::fromLocalFile(QFileInfo(data).absoluteFilePath())},
                    {QStringLiteral("systemInfo"), QStringLiteral("Qt %1 · %2 · %3")
                                                       .arg(QString::fromLatin1(qVersion()),
                                                            QSysInfo::prettyProductName(),
                                                            QSysInfo::currentCpuArchitecture())},
                });
                // 22.
                QObject::connect(
                    &engine, &QQmlApplicationEngine::objectCreationFailed, &app, [] { QCoreApplication::exit(1); },
                    Qt::QueuedConnection);
                // 23.
                engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
                // A qrc document loads synchronously, so the root objects are there, or missing
                // for good, on the next line. The failure signal fires during this call, when
                // exit() would have no effect as no loop runs yet; the queued connection holds it
                // back until exec().
                engine.load(QUrl(QStringLiteral("qrc:/qt/qml/Tolvenbridge/Main.qml")));
                if (!engine.rootObjects().isEmpty()) {
                    // 24.
                    QObject* window = engine.rootObjects().first();
                    // This delivers a link that another start handed over while the engine was
                    // loading. The link from this program's own command line does not come this
                    // way; it went in as the initial property "link".
                    opener.setWindow(window);
                    auto activity = std::make_unique<Activity>(window);
                    // The signals are declared in QML and have no C++ member to name, so they are
                    // connected by their text. A renamed signal still compiles and shows up only
                    // as a warning at run time.
                    QObject::connect(window, SIGNAL(toBackground()), activity.get(), SLOT(to_background()));
                    QObject::connect(window, SIGNAL(onItsSideChanged()), activity.get(), SLOT(on_its_side_changed()));
                    QObject::connect(window, SIGNAL(pipAllowedChanged()), activity.get(),
                                     SLOT(on_pip_allowed_changed()));
                    QObject::connect(window, SIGNAL(enterPipRequested()), activity.get(), SLOT(enter_pip()));
                    auto hotkeys = std::make_unique<GlobalHotkeyFilter>(window);
                    register_global_hotkeys(*hotkeys);
                    app.installNativeEventFilter(hotkeys.get());
                    exit_code = QCoreApplication::exec();
                    // The filter goes while the application and its display connection still
                    // exist. The window is still there too, as the engine that owns it ends with
                    // the enclosing block.
                    hotkeys.reset();
                    activity.reset();
                } else {
                    // 25. The queued failure ends the loop with 1.
                    exit_code = QCoreApplication::exec();
                }
                // 26.
                language.reset();
            }
            // By now the engine is destroyed, so messages from its teardown have still gone
            // through the handler.
            qInstallMessageHandler(nullptr);
            log_file.reset();
        }
        // 27.
        return exit_code;
    }
}

#include "main.moc"
