#pragma once

// The rows of the application-sound menu: one per program that shows a
// window, sorted by name, labelled for the menu.

#include "app/controllers/x11_window_list.h"

#include <QString>
#include <QVariantList>

#include <vector>

namespace tolvenbridge::app {

// "process — title", or the title alone when it names the process already;
// at most 54 characters: a longer label keeps its first 53 and "…". Counted
// in whole characters, so a character outside the basic plane is never cut.
QString app_label(const AppWindow& app);

// {"pid", "name"} maps, ordered case-insensitively by the process name (or
// the title where the process is unknown).
QVariantList audio_app_rows(std::vector<AppWindow> apps);

}  // namespace tolvenbridge::app
