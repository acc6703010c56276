/*
 * Ties links of one scheme to this program through a desktop entry and the desktop's
 * default-handler setting. register_url_protocol drives the rest: it picks the program path, turns
 * it into an Exec value, and compares that with the Exec line on disk. A match ends the work
 * there, so a normal start costs one small read. Otherwise the entry is written first and xdg-mime
 * is run after it, because the default handler is set by the entry's file name.
 */
#include "app/shell/url_registration.h"

#include "libkvel/core/file_util.h"
#include "libkvel/core/logger.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>

namespace tolvenbridge::app {
namespace {

constexpr char kEntryName[] = "tolvenbridge.desktop";

// Compares code units with ASCII ranges instead of asking Qt for letters, so a path with 'é' is
// not plain and gets quoted.
bool plain_path_char(QChar c) {
    const char16_t u = c.unicode();
    return (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '/' || u == '.' ||
           u == '_' || u == '+' || u == '-';
}

// The Exec line of an existing entry, or empty.
QString current_exec_line(const QString& path) {
    QFile file(path);
    // A missing entry gives an empty line, which cannot equal "Exec=" plus a value, so the first
    // registration goes on to write.
    if (!file.open(QIODevice::ReadOnly)) return {};
    // An entry is small; a huge file at this path is not ours to parse.
    const QByteArray bytes = file.read(64 * 1024);
    for (const QByteArray& line : bytes.split('\n')) {
        if (line.startsWith("Exec=")) return QString::fromUtf8(line);
    }
    return {};
}

}  // namespace

QString url_program_path() {
    const QString given = qEnvironmentVariable("TOLVENBRIDGE_PORTABLE_EXE");
    return given.isEmpty() ? QCoreApplication::applicationFilePath() : given;
}

std::optional<QString> desktop_exec_value(const QString& program) {
    if (program.isEmpty()) return std::nullopt;
    bool plain = true;
    for (QChar c : program) {
        if (c.category() == QChar::Other_Control || c == QChar(0x7f)) return std::nullopt;
        if (!plain_path_char(c)) plain = false;
    }
    if (plain) return program + QStringLiteral(" %u");
    QString quoted;
    for (QChar c : program) {
        if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') || c == QLatin1Char('\\')) {
            quoted += QLatin1Char('\\');
            quoted += c;
        } else if (c == QLatin1Char('%')) {
            // '%' starts a field code such as %u in an Exec value, so a literal one has to be
            // doubled.
            quoted += QStringLiteral("%%");
        } else {
            quoted += c;
        }
    }
    // Runs after the quoting loop, so it doubles the backslashes added there too: a$b becomes a\$b
    // in the loop and a\\$b here.
    quoted.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
    return QLatin1Char('"') + quoted + QStringLiteral("\" %u");
}

// The value may itself hold "%u" or "%%". One arg call replaces the template's %1 and does not
// rescan the inserted text, so these survive.
QString desktop_entry_text(const QString& exec_value) {
    return QStringLiteral(
               "[Desktop Entry]\n"
               "Type=Application\n"
               "Name=Tolvenbridge\n"
               "Comment=Rooms to talk, share a screen and watch one in\n"
               "Exec=%1\n"
               "Terminal=false\n"
               "NoDisplay=true\n"
               "MimeType=x-scheme-handler/tolvenbridge;\n")
        .arg(exec_value);
}

void register_url_protocol() {
    const QString program = url_program_path();
    const std::optional<QString> exec = desktop_exec_value(program);
    if (!exec) {
        KVEL_WARN("app", "tolvenbridge:// links not registered: the program path holds a control character");
        return;
    }
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
                           QStringLiteral("/applications");
    const QString path = folder + QLatin1Char('/') + QLatin1String(kEntryName);
    // Just the Exec line decides: an entry that differs elsewhere but starts the same program is
    // left alone.
    if (current_exec_line(path) == QStringLiteral("Exec=") + *exec) return;

    libkvel::create_directories(folder.toUtf8().constData());
    const QByteArray entry = desktop_entry_text(*exec).toUtf8();
    libkvel::write_private_file(path.toUtf8().constData(), entry.constData(), static_cast<uint64_t>(entry.size()));
    QProcess mime;
    mime.start(QStringLiteral("xdg-mime"), {QStringLiteral("default"), QLatin1String(kEntryName),
                                             QStringLiteral("x-scheme-handler/tolvenbridge")});
    QElapsedTimer spent;
    spent.start();
    // Starting and finishing share the 5 s: a start that took 1200 ms leaves 3800 ms. The floor of
    // 1 matters because QProcess takes -1 as waiting without limit.
    if (mime.waitForStarted(5000) && !mime.waitForFinished(static_cast<int>(qMax<qint64>(1, 5000 - spent.elapsed())))) {
        mime.kill();
        mime.waitForFinished(1000);
    }
    KVEL_INFO("app", "tolvenbridge:// links open " << program.toStdString());
}

}  // namespace tolvenbridge::app
