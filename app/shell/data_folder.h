#pragma once

// Where the desktop program keeps a user's files, and where its settings go.
// Computed afresh on every call: the environment or the program's folder may
// change between calls in tests, and nothing here is worth caching.

#include <QString>

namespace tolvenbridge::app {

struct DataFolderChoice {
    QString path;
    // Settings go to an INI file inside the data folder instead of the
    // user's native store: exactly when the folder was named by the
    // environment or by "portable.txt", so the two never disagree.
    bool ini = false;
};

// TOLVENBRIDGE_DATA_DIR when non-empty (taken as given, also relative);
// else "data" beside the program when an entry "portable.txt" is there;
// else the generic data location + "/Tolvenbridge". No side effects.
DataFolderChoice choose_data_folder();
// The same rule with the program's folder given (tests place "portable.txt"
// in a folder of their own).
DataFolderChoice choose_data_folder(const QString& program_folder);
QString data_folder();

// Makes the data folder and the settings store's folder, both user-only
// (the store holds pinned and recent room links), before anything is
// written, and points the default QSettings at the INI file in the data
// folder when the choice says so. The application's organisation and name
// must be set first.
void prepare_settings_store(const DataFolderChoice& choice);

// Removes the names the program no longer keeps at the top of the data
// folder: "identity.key", "dht_routing.json", "dht_routing_v6.json" (a
// file or an empty folder; every failure ignored) and the folder "guest",
// but the latter only while it holds nothing but empty folders and regular
// files of those three names, links not followed. A "guest" holding
// anything else, or that is not a real folder, stays (one INFO line): the
// name is one a user may well have chosen for a folder of their own.
void clean_data_folder(const QString& folder);

}  // namespace tolvenbridge::app
