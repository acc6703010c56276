#pragma once

// Makes the desktop open links of the scheme "tolvenbridge" with this
// program: a desktop entry "tolvenbridge.desktop" in the user's
// applications folder ($XDG_DATA_HOME/applications), made the scheme's
// default handler with xdg-mime. The desktop starts the program with the
// link as its one argument; the hand-over delivers it to a running window.

#include <QString>

#include <optional>

namespace tolvenbridge::app {

// The program the entry starts: TOLVENBRIDGE_PORTABLE_EXE when non-empty
// (the file the user starts, when this executable is a copy), else this
// executable's own path.
QString url_program_path();

// The entry's Exec value for the program: the path as it stands when it is
// made only of [A-Za-z0-9/._+-] (xdg-open cannot run a quoted Exec); any
// other path quoted, with '"', '`', '$' and '\' escaped for the quoting
// and every backslash then doubled for the entry's string level, and '%'
// written "%%". No value for a path with a control character: no escaping
// makes such a line safe to hand to the desktop.
std::optional<QString> desktop_exec_value(const QString& program);

// The whole desktop entry for an Exec value.
QString desktop_entry_text(const QString& exec_value);

// Writes the entry and makes it the default, unless the entry's Exec line
// already equals ours (nothing written, nothing logged). Logs
// "tolvenbridge:// links open " and the program path when it rewrites; a
// path it refuses logs a WARN and registers nothing. xdg-mime is given at
// most 5 s. Failures of the writes are not reported.
void register_url_protocol();

}  // namespace tolvenbridge::app
