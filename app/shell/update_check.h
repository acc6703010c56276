#pragma once

// The program's own updates: the signed manifest beside the server, the
// version comparison, the download into a folder only this user can reach,
// and putting the verified file in place of the program. Nothing from the
// manifest is used before its signature verifies, and no downloaded byte is
// put in place before its SHA-256 matches the signed one.

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QString>
#include <QTemporaryDir>
#include <QUrl>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

namespace tolvenbridge::app {

using UpdateKey = std::array<uint8_t, 32>;

// A manifest larger than this is no manifest.
inline constexpr qint64 kManifestMax = 64 * 1024;

struct UpdateManifest {
    QString version;
    QString url;
    QString sha256;  // lower case
    QString notes;
};

// The publisher's key of this build (TB_UPDATE_KEY, 64 hex digits); none
// when the build names none, and then nothing is ever offered. Tests put a
// key of their own in its place.
std::optional<UpdateKey> update_key();
void set_update_key(std::optional<UpdateKey> key);

// The text the publisher signs: each field trimmed, one per line.
QByteArray manifest_message(const QString& version, const QString& url, const QString& sha256);
// The manifest's fields once the signature (field "signature", unpadded
// base64url of 64 bytes) verifies over them; else no value.
std::optional<UpdateManifest> read_manifest(const QByteArray& body, const std::optional<UpdateKey>& key);

// Numbers of a version text, a part that is no number read 0, at least three.
QList<int> version_numbers(const QString& version);
// Newer by the first three numbers.
bool is_newer(const QString& version, const QString& current);
// The program's version as users see it ("1.18").
QString current_version();

// "http://HOST:7701/latest.json", an IPv6 host in brackets.
QUrl manifest_url(const QString& host);

// A download streamed into a fresh owner-only folder under the cache
// location and hashed as it comes.
class UpdateDownload {
public:
    // Null when the folder or the file cannot be made.
    static std::unique_ptr<UpdateDownload> open();
    ~UpdateDownload();
    bool append(const QByteArray& bytes);
    // Closes the file; true when every write reached it.
    bool finish();
    QString path() const { return file_.fileName(); }
    QString folder() const { return dir_.path(); }
    QString sha256() const;  // lower-case hex
    void remove();

private:
    UpdateDownload() = default;
    struct Hash;
    struct HashEnd {
        void operator()(Hash* hash) const;
    };
    QTemporaryDir dir_;
    QFile file_;
    std::unique_ptr<Hash, HashEnd> hash_;
    bool failed_ = false;
};

// Where a verified file goes: `old` is the program being replaced, `target`
// the file that becomes the new program ("Tolvenbridge" beside a portable
// program named by TOLVENBRIDGE_PORTABLE_EXE).
struct UpdatePaths {
    QString old;
    QString target;
};
UpdatePaths update_paths(const QString& program, const QString& portable);

// Copies the download into a new file beside the target, checks its SHA-256
// again there, syncs it and renames it over the target; then removes `old`
// when it is another file. False, with nothing replaced, on any failure.
bool put_update_in_place(const QString& download, const QString& sha256, const UpdatePaths& paths);

}  // namespace tolvenbridge::app
