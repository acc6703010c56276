#pragma once

// The settings store's keys as the controller reads them, and the helpers
// that read its values with their types: the file may be hand-edited or come
// from another version, so a value of the wrong type reads as the default.

#include <QString>
#include <QVariant>

#include <cstdint>

namespace tolvenbridge::app {

// The share size as the publisher takes it: at most `lines` lines (0: the
// size the picture comes), or sized by the link.
struct ShareSize {
    uint32_t lines = 0;
    bool automatic = false;
    bool operator==(const ShareSize&) const = default;
};

// "auto" {0, automatic}; "original" {0, not}; else the text as an unsigned
// decimal number (0 when it is none), not automatic.
ShareSize parse_share_size(const QString& size);

// How log lines name a device: "the default" for an empty id, else the
// name (the id when the name is empty) in double quotes.
QString device_label(const QString& id, const QString& name);

// A stored boolean: true or false (either case), 1 or 0, or a boolean or
// number of a native store; anything else is the fallback.
bool setting_bool(const QVariant& value, bool fallback);
// A stored whole number; 0 when it is none.
int setting_int(const QVariant& value);
// A stored real clamped to low..high (infinities included); a text that is
// no number reads 0 before the clamp, and NaN, which no clamp catches,
// gives the fallback.
double setting_real(const QVariant& value, double fallback, double low, double high);

}  // namespace tolvenbridge::app
