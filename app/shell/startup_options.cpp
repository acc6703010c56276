/*
 * Settles two start-up choices, one through the process environment and one as a returned value.
 */
#include "app/shell/startup_options.h"

#include <QtGlobal>

namespace tolvenbridge::app {

void choose_controls_style() {
    if (!qEnvironmentVariableIsSet("QT_QUICK_CONTROLS_STYLE")) qputenv("QT_QUICK_CONTROLS_STYLE", "Material");
}

std::optional<int> stats_interval(bool stats, bool every_given, const QString& every) {
    if (!every_given) return stats ? 2 : 0;
    bool ok = false;
    const int value = every.toInt(&ok);
    // toInt fails alike on empty text, fractions and numbers beyond int.
    if (!ok || value < 1) return std::nullopt;
    return value;
}

}  // namespace tolvenbridge::app
