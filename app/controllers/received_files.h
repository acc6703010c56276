#pragma once

// Received files put among the user's downloads. The name is the file's
// own (the last component of its path, which the file exchange already
// cleaned), never one a member wrote in a message, and the target always
// lies directly in the folder. A copy carries no execute bit and only
// counts once it is complete and flushed; a failed one leaves nothing
// behind. Plain system calls only, so any thread may call these.

#include <QString>

namespace tolvenbridge::app {

// Renames source into folder under a free name for its file name, or when
// that fails (another file system) copies it and then removes it. The new
// path, or empty with source untouched.
QString move_into_folder(const QString& source, const QString& folder);

// Copies source into folder under a free name for its file name. The new
// path, or empty.
QString copy_into_folder(const QString& source, const QString& folder);

}  // namespace tolvenbridge::app
