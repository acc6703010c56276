/*
 * Brings a received file into a folder in two steps: target_for works out a free path from the
 * source's own name, then the bytes are moved or copied there. A move tries a rename first and
 * falls back to copy_file and an unlink, while a copy goes straight to copy_file. Both the rename
 * and the create fail when the target exists, so a name taken between the two steps gives an empty
 * result instead of overwriting a file.
 */
#include "app/controllers/received_files.h"

#include "app/controllers/attachment_files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace tolvenbridge::app {

namespace {

// Keeps all mode bits but the three execute ones: 0755 becomes 0644.
constexpr mode_t kNoExecute = ~mode_t(S_IXUSR | S_IXGRP | S_IXOTH);

// The free path for source's own name directly in folder, or empty.
QString target_for(const QString& source, const QString& folder) {
    // A path that ends in a slash has an empty file name, and the dot names would point at a
    // directory; all of these give no target.
    const QString name = QFileInfo(source).fileName();
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..") || name.contains(QLatin1Char('/'))) {
        return {};
    }
    // The check below compares strings, so both paths are first brought to absolute form without
    // dot parts.
    const QString dir = QDir::cleanPath(QDir(folder).absolutePath());
    const QString target = QDir::cleanPath(unique_file_name(dir, name));
    if (QFileInfo(target).absolutePath() != dir) return {};
    return target;
}

bool write_all(int fd, const char* data, ssize_t size) {
    while (size > 0) {
        // A write may take fewer bytes than asked, so the loop moves on by what was taken. An
        // interrupted call wrote nothing and is tried again.
        const ssize_t n = ::write(fd, data, static_cast<size_t>(size));
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= n;
    }
    return true;
}

// A complete, flushed copy of a regular file at a new name; on any
// failure the partial target is removed.
bool copy_file(const QByteArray& from, const QByteArray& to) {
    const int in = ::open(from.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (in < 0) return false;
    struct stat info {};
    // The type is read from the open descriptor, so the file checked is the very one that is read.
    if (::fstat(in, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(in);
        return false;
    }
    // O_EXCL makes the open fail on an existing name. The mode drops the execute bits and lets the
    // owner read and write: 0755 becomes 0644 and 0400 becomes 0600, before the umask.
    const int out = ::open(to.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                           (info.st_mode & 0666) | S_IRUSR | S_IWUSR);
    if (out < 0) {
        ::close(in);
        return false;
    }
    bool ok = true;
    static constexpr size_t kBlock = 1 << 20;
    std::unique_ptr<char[]> buffer(new char[kBlock]);
    for (;;) {
        const ssize_t n = ::read(in, buffer.get(), kBlock);
        if (n < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        if (n == 0) break;
        if (!write_all(out, buffer.get(), n)) {
            ok = false;
            break;
        }
    }
    ok = ok && ::fsync(out) == 0;
    // close stands first so that it runs even after a failure; its own error also spoils the copy.
    ok = ::close(out) == 0 && ok;
    ::close(in);
    // The file here was created by the open above, so no earlier file can be removed.
    if (!ok) ::unlink(to.constData());
    return ok;
}

// A rename keeps the source's mode, unlike copy_file, so the bits go afterwards. lstat keeps a
// symbolic link from being followed to its target.
void drop_execute_bits(const QByteArray& path) {
    struct stat info {};
    if (::lstat(path.constData(), &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & ~kNoExecute) != 0) {
        ::chmod(path.constData(), info.st_mode & 07777 & kNoExecute);
    }
}

}  // namespace

QString move_into_folder(const QString& source, const QString& folder) {
    const QString target = target_for(source, folder);
    if (target.isEmpty()) return {};
    const QByteArray from = QFile::encodeName(source);
    const QByteArray to = QFile::encodeName(target);
    if (::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE) == 0) {
        drop_execute_bits(to);
        return target;
    }
    if (!copy_file(from, to)) return {};
    // The copy is whole; a source that will not go only leaves a second one.
    ::unlink(from.constData());
    return target;
}

QString copy_into_folder(const QString& source, const QString& folder) {
    const QString target = target_for(source, folder);
    if (target.isEmpty()) return {};
    if (!copy_file(QFile::encodeName(source), QFile::encodeName(target))) return {};
    return target;
}

}  // namespace tolvenbridge::app
