/*
 * Takes an update from signed manifest to replaced program. read_manifest checks the signature
 * against a given key and hands out the fields; is_newer compares two versions; an UpdateDownload
 * takes the bytes through open, append and finish while hashing them; put_update_in_place copies
 * the file, hashes it again and renames it over the target that update_paths chooses. The key
 * override is the one piece of shared state, guarded by a mutex. Failures come back as no value,
 * null or false.
 */
#include "app/shell/update_check.h"

#include <QDir>
#include <QFileInfo>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QStandardPaths>
#include <QStringList>
#include <QTemporaryFile>

#include <openssl/evp.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>

#include "engine/src/core/version.h"
#include "engine/src/people/eddsa.h"
#include "engine/src/people/links.h"

#ifndef TB_UPDATE_KEY
#define TB_UPDATE_KEY ""
#endif

namespace tolvenbridge::app {

namespace {

std::mutex key_mutex;
// Two layers: an empty outer one means the key of the build applies, while an outer value holding
// an empty inner one forces having no key. Read and written only under key_mutex.
std::optional<std::optional<UpdateKey>> key_override;

std::optional<UpdateKey> key_of_hex(std::string_view hex) {
    auto bytes = hex_decode(hex, 32);
    if (!bytes) return std::nullopt;
    UpdateKey key{};
    std::copy(bytes->begin(), bytes->end(), key.begin());
    return key;
}

// A missing field, or one that is not a string, reads as empty text.
QString field(const QJsonObject& object, const char* name) { return object.value(QLatin1String(name)).toString().trimmed(); }

constexpr qint64 kCopyChunk = 256 * 1024;

// SHA-256 through libcrypto, which uses the processor's SHA instructions
// where there are any: Qt's own is about half as fast as sha256sum.
class Sha256 {
public:
    Sha256() : context_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(context_, EVP_sha256(), nullptr); }
    ~Sha256() { EVP_MD_CTX_free(context_); }
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void add(const QByteArray& bytes) { EVP_DigestUpdate(context_, bytes.constData(), static_cast<size_t>(bytes.size())); }
    // Lower-case hex; once.
    QString hex() {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_DigestFinal_ex(context_, digest, &length);
        return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(digest), static_cast<qsizetype>(length)).toHex());
    }

private:
    EVP_MD_CTX* context_;
};

}  // namespace

struct UpdateDownload::Hash {
    Sha256 sha;
    QString result;
    bool done = false;
};

// The header only declares Hash, so the deletion has to be compiled here, where the type is
// complete.
void UpdateDownload::HashEnd::operator()(Hash* hash) const { delete hash; }

std::optional<UpdateKey> update_key() {
    std::lock_guard lock(key_mutex);
    if (key_override) return *key_override;
    return key_of_hex(TB_UPDATE_KEY);
}

void set_update_key(std::optional<UpdateKey> key) {
    std::lock_guard lock(key_mutex);
    key_override = key;
}

QByteArray manifest_message(const QString& version, const QString& url, const QString& sha256) {
    return "tolvenbridge update 1\n" + version.trimmed().toUtf8() + "\n" + url.trimmed().toUtf8() + "\n" +
           sha256.trimmed().toUtf8() + "\n";
}

std::optional<UpdateManifest> read_manifest(const QByteArray& body, const std::optional<UpdateKey>& key) {
    if (!key || body.size() > kManifestMax) return std::nullopt;
    // Broken JSON and an array both yield an empty object here, so they reach the signature steps
    // with empty fields.
    const QJsonObject object = QJsonDocument::fromJson(body).object();
    const auto signature_bytes = base64url_decode(field(object, "signature").toStdString(), kEddsaSignatureSize);
    if (!signature_bytes) return std::nullopt;
    UpdateManifest manifest{field(object, "version"), field(object, "linux_url"), field(object, "linux_sha256"),
                            field(object, "notes")};
    EddsaSignature signature{};
    std::copy(signature_bytes->begin(), signature_bytes->end(), signature.begin());
    const QByteArray message = manifest_message(manifest.version, manifest.url, manifest.sha256);
    if (!eddsa_check(*key, libkvel::as_bytes(std::string_view(message.constData(), message.size())), signature,
                     EddsaHash::Blake2b512)) {
        return std::nullopt;
    }
    // Only after the check: the signature covers the digest in the case it was published in, so
    // lower-casing earlier would break one signed in capitals.
    manifest.sha256 = manifest.sha256.toLower();
    return manifest;
}

QList<int> version_numbers(const QString& version) {
    QList<int> numbers;
    // toInt gives 0 for text that is no number, so "1..19" becomes 1, 0, 19, and "2" is padded to
    // 2, 0, 0.
    for (const QString& part : version.trimmed().split(QLatin1Char('.'))) numbers.push_back(part.toInt());
    while (numbers.size() < 3) numbers.push_back(0);
    return numbers;
}

bool is_newer(const QString& version, const QString& current) {
    if (version.trimmed().isEmpty()) return false;
    const QList<int> a = version_numbers(version), b = version_numbers(current);
    for (int i = 0; i < 3; ++i) {
        // The first differing number decides: 1.19 beats 1.18.5 at the second.
        if (a[i] != b[i]) return a[i] > b[i];
    }
    return false;
}

QString current_version() {
    QString version = QString::fromLatin1(version_string());
    // Drops one ending only: 1.18.0 shows as 1.18 and 2.0.0 as 2.0; version_numbers pads the zero
    // back for comparison.
    if (version.endsWith(QLatin1String(".0"))) version.chop(2);
    return version;
}

QUrl manifest_url(const QString& host) {
    QUrl url;
    url.setScheme(QStringLiteral("http"));
    url.setHost(host);
    url.setPort(7701);
    url.setPath(QStringLiteral("/latest.json"));
    return url;
}

std::unique_ptr<UpdateDownload> UpdateDownload::open() {
    const QString cache = QStandardPaths::writableLocation(QStandardPaths::CacheLocation);
    if (cache.isEmpty() || !QDir().mkpath(cache)) return nullptr;
    std::unique_ptr<UpdateDownload> download(new UpdateDownload);
    download->hash_.reset(new Hash);
    // QTemporaryDir makes its folder with mkdtemp: 0700, a name nobody else
    // could have placed a link at.
    download->dir_ = QTemporaryDir(QDir(cache).filePath(QStringLiteral("update-XXXXXX")));
    if (!download->dir_.isValid()) return nullptr;
    download->file_.setFileName(QDir(download->dir_.path()).filePath(QStringLiteral("Tolvenbridge")));
    // NewOnly fails if the file exists, and Unbuffered passes each write straight to the system,
    // so a short write shows in append and not later in flush.
    if (!download->file_.open(QIODevice::WriteOnly | QIODevice::NewOnly | QIODevice::Unbuffered)) return nullptr;
    return download;
}

UpdateDownload::~UpdateDownload() = default;

bool UpdateDownload::append(const QByteArray& bytes) {
    // A failed write is final: later calls are refused, and finish reports false even if closing
    // works.
    if (failed_ || !file_.isOpen()) return false;
    hash_->sha.add(bytes);
    if (file_.write(bytes) != bytes.size()) failed_ = true;
    return !failed_;
}

bool UpdateDownload::finish() {
    if (!file_.isOpen()) return false;
    if (!file_.flush()) failed_ = true;
    file_.close();
    return !failed_;
}

QString UpdateDownload::sha256() const {
    // The digest context can be finished once, so the text is kept for later calls; ask after the
    // last append.
    if (!hash_->done) {
        hash_->result = hash_->sha.hex();
        hash_->done = true;
    }
    return hash_->result;
}

void UpdateDownload::remove() {
    file_.close();
    file_.remove();
    dir_.remove();
}

UpdatePaths update_paths(const QString& program, const QString& portable) {
    // Without a portable path both are the program itself; with one, a portable file
    // Tolvenbridge-1.18 yields Tolvenbridge in the same folder as target.
    if (portable.isEmpty()) return {QDir::toNativeSeparators(program), QDir::toNativeSeparators(program)};
    const QString target = QFileInfo(portable).absoluteDir().filePath(QStringLiteral("Tolvenbridge"));
    return {QDir::toNativeSeparators(portable), QDir::toNativeSeparators(target)};
}

bool put_update_in_place(const QString& download, const QString& sha256, const UpdatePaths& paths) {
    if (sha256.isEmpty()) return false;
    QFile in(download);
    if (!in.open(QIODevice::ReadOnly)) return false;
    // A new file of our own beside the target (O_EXCL), so the rename
    // below stays on one file system and replaces the target at once.
    QTemporaryFile out(QFileInfo(paths.target).absoluteDir().filePath(QStringLiteral(".Tolvenbridge-XXXXXX")));
    if (!out.open()) return false;
    // QTemporaryFile creates its file for the owner alone and not executable; the program needs
    // 0755.
    if (!out.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                            QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther |
                            QFileDevice::ExeOther)) {
        return false;
    }
    Sha256 hash;
    while (!in.atEnd()) {
        const QByteArray chunk = in.read(kCopyChunk);
        // An empty read before the end is an error; without this the loop might never finish.
        if (chunk.isEmpty()) return false;
        hash.add(chunk);
        if (out.write(chunk) != chunk.size()) return false;
    }
    // The digest is of the very bytes written to the new file and must match before the rename; a
    // return here lets QTemporaryFile delete the copy.
    if (hash.hex() != sha256.toLower()) return false;
    // flush empties Qt's buffer, then fsync forces the data to disk, so that a crash after the
    // rename does not leave the target's name on a partial file.
    if (!out.flush() || ::fsync(out.handle()) != 0) return false;
    // The system call, because QFile::rename refuses an existing target.
    if (::rename(QFile::encodeName(out.fileName()).constData(), QFile::encodeName(paths.target).constData()) != 0) {
        return false;
    }
    out.setAutoRemove(false);
    // Where both are the same path, removing old would delete the program just installed.
    if (!paths.old.isEmpty() && QFileInfo(paths.old).absoluteFilePath() != QFileInfo(paths.target).absoluteFilePath()) {
        QFile::remove(paths.old);
    }
    return true;
}

}  // namespace tolvenbridge::app
