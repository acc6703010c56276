#pragma once

// Two decisions of the start-up, apart from main so that their rows can be
// tested: the Qt Quick Controls style and the statistics interval.

#include <QString>

#include <optional>

namespace tolvenbridge::app {

// Material unless QT_QUICK_CONTROLS_STYLE is set at all: a variable set to
// an empty text is the user's choice too and is left alone. Before the
// application object is made.
void choose_controls_style();

// The seconds between statistics reports: 2 with --stats, else 0; a given
// --stats-every replaces it when it reads as a decimal whole number of at
// least 1. No value: the start must end with the message and exit code 1.
std::optional<int> stats_interval(bool stats, bool every_given, const QString& every);

}  // namespace tolvenbridge::app
