/*
 * Chooses the data folder, prepares it and the settings store, and removes leftovers.
 * choose_data_folder() decides the path and the settings format together, and
 * prepare_settings_store() acts on that choice, so it has to run before the first default
 * QSettings is made. clean_data_folder() deletes a fixed set of names and keeps whatever it cannot
 * identify or read.
 */
#include "app/shell/data_folder.h"

#include "libkvel/core/file_util.h"
#include "libkvel/core/logger.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>

#include <array>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace tolvenbridge::app {
namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 3> kOldNames = {"identity.key", "dht_routing.json", "dht_routing_v6.json"};

bool is_old_name(const fs::path& name) {
    for (std::string_view old : kOldNames) {
        if (name == fs::path(old)) return true;
    }
    return false;
}

// Whether everything below the folder is an empty folder or a regular file
// of an old name; symbolic links and anything else make it the user's.
bool holds_only_leftovers(const fs::path& folder) {
    // Errors come back as values instead of exceptions, and each one returns false, so a folder
    // that cannot be read in full is kept.
    std::error_code error;
    fs::directory_iterator it(folder, fs::directory_options::none, error);
    if (error) return false;
    for (; it != fs::directory_iterator(); it.increment(error)) {
        if (error) return false;
        // Looks at the entry itself: a link to a folder is neither a directory nor a regular file
        // here, so it blocks the removal.
        const fs::file_status status = it->symlink_status(error);
        if (error) return false;
        if (fs::is_directory(status)) {
            if (!holds_only_leftovers(it->path())) return false;
        } else if (!fs::is_regular_file(status) || !is_old_name(it->path().filename())) {
            return false;
        }
    }
    // A failed increment also produces the end iterator, which ends the loop before its own check;
    // the error is caught here.
    return !error;
}

}  // namespace

DataFolderChoice choose_data_folder() { return choose_data_folder(QCoreApplication::applicationDirPath()); }

DataFolderChoice choose_data_folder(const QString& program_folder_path) {
    const QString named = qEnvironmentVariable("TOLVENBRIDGE_DATA_DIR");
    if (!named.isEmpty()) return {named, true};
    const QDir program_folder(program_folder_path);
    // exists() follows links and is false for a dangling one, so isSymLink() is asked as well.
    if (QFileInfo::exists(program_folder.filePath(QStringLiteral("portable.txt"))) ||
        QFileInfo(program_folder.filePath(QStringLiteral("portable.txt"))).isSymLink()) {
        return {program_folder.filePath(QStringLiteral("data")), true};
    }
    return {QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/Tolvenbridge"),
            false};
}

QString data_folder() { return choose_data_folder().path; }

void prepare_settings_store(const DataFolderChoice& choice) {
    libkvel::create_private_directories(choice.path.toUtf8().constData());
    QString store_folder;
    if (choice.ini) {
        QSettings::setDefaultFormat(QSettings::IniFormat);
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, choice.path);
        // QSettings puts its file in a folder named after the organisation below the path set
        // above, so that folder is the one to create.
        store_folder = choice.path + QLatin1Char('/') + QCoreApplication::organizationName();
    } else {
        store_folder = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + QLatin1Char('/') +
                       QCoreApplication::organizationName();
    }
    libkvel::create_private_directories(store_folder.toUtf8().constData());
}

void clean_data_folder(const QString& folder) {
    const fs::path root = fs::path(folder.toUtf8().toStdString());
    std::error_code ignored;
    // remove() takes a file or an empty folder; a folder with contents fails and stays.
    for (std::string_view old : kOldNames) fs::remove(root / old, ignored);

    const fs::path guest = root / "guest";
    std::error_code error;
    const fs::file_status status = fs::symlink_status(guest, error);
    // A missing "guest" is the ordinary case and returns before the log line.
    if (error || !fs::exists(status)) return;
    if (fs::is_directory(status) && holds_only_leftovers(guest)) {
        fs::remove_all(guest, ignored);
        return;
    }
    KVEL_INFO("app", "the data folder's \"guest\" holds files of its own: left as it is");
}

}  // namespace tolvenbridge::app
