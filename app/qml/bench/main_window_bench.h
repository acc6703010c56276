#pragma once

// What the benchmarks that load the main window share.

#include <QCoreApplication>
#include <QQmlApplicationEngine>
#include <QTemporaryDir>
#include <QUrl>

namespace tolvenbridge::app::bench {

// The program's names and the window's initial properties, over a fresh
// store in home.
inline void prepare_main(QQmlApplicationEngine& engine, const QTemporaryDir& home) {
    QCoreApplication::setOrganizationName(QStringLiteral("Tolvenbridge"));
    QCoreApplication::setApplicationName(QStringLiteral("Tolvenbridge"));
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
    engine.setInitialProperties({{QStringLiteral("appVersion"), QStringLiteral("bench")},
                                 {QStringLiteral("link"), QString()},
                                 {QStringLiteral("statsEvery"), 0},
                                 {QStringLiteral("dataFolder"), QUrl::fromLocalFile(home.path())},
                                 {QStringLiteral("systemInfo"), QStringLiteral("bench")}});
}

}  // namespace tolvenbridge::app::bench
