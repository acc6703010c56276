/*
 * Exercises the update path without a network: manifests signed with a fixed test seed, version
 * and URL rules, replacing a program inside a temporary folder, and a download into a cache
 * folder. The manifest rows sign with the same manifest_message that read_manifest rebuilds, so
 * they prove that the two agree rather than pin a fixed text. The fixture gives each file test a
 * fresh folder, and two of its tests count the files left over there.
 */
#include "app/shell/update_check.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <sys/stat.h>

#include "engine/src/people/eddsa.h"
#include "engine/src/people/links.h"

namespace tolvenbridge::app {
namespace {

EddsaSeed test_seed() {
    EddsaSeed seed{};
    // Yields 1, 8, 15 and so on: fixed bytes, so the key and signatures are the same on each run.
    for (size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<uint8_t>(i * 7 + 1);
    return seed;
}

UpdateKey test_key() { return eddsa_public_key(test_seed(), EddsaHash::Blake2b512); }

QString signature_of(const QString& version, const QString& url, const QString& sha) {
    const QByteArray message = manifest_message(version, url, sha);
    const EddsaSignature s = eddsa_sign(test_seed(), test_key(),
                                        libkvel::as_bytes(std::string_view(message.constData(), message.size())),
                                        EddsaHash::Blake2b512);
    return QString::fromStdString(base64url_encode(s));
}

TEST(UpdateManifest, OnlyASignatureOverTheFieldsLetsThemThrough) {
    // Capitals on purpose: the signature covers them as they stand, and the manifest must still
    // come back in lower case.
    const QString sha = QString(64, 'A');
    const QString good = signature_of("1.19", "http://127.0.0.1:7701/Tolvenbridge", sha);
    QString flipped = good;
    // Swaps a character for one that surely differs. The early position matters: the last
    // base64url character of 64 bytes carries unused bits, so a change there might alter nothing.
    flipped[5] = flipped[5] == 'A' ? 'B' : 'A';
    // The version has blanks around it while the signed one has none, which shows that fields are
    // trimmed before the check.
    auto body = [&](const QString& signature, const char* version = "1.19") {
        return QStringLiteral("{\"version\": \" %1 \", \"linux_url\": \"http://127.0.0.1:7701/Tolvenbridge\", "
                              "\"linux_sha256\": \"%2\", \"notes\": \"Faster.\", \"signature\": \"%3\"}")
            .arg(version, sha, signature)
            .toUtf8();
    };
    struct Row {
        const char* name;
        QByteArray body;
        std::optional<UpdateKey> key;
        bool verifies;
    };
    // The last row stays valid JSON with a good signature, as trailing blanks are allowed, so the
    // size limit alone turns it down.
    const Row rows[] = {
        {"signed", body(good), test_key(), true},
        {"no key in the build", body(good), std::nullopt, false},
        {"another key", body(good), eddsa_public_key(EddsaSeed{}, EddsaHash::Blake2b512), false},
        {"a flipped signature", body(flipped), test_key(), false},
        {"a changed version", body(good, "9.0"), test_key(), false},
        {"unsigned", body(""), test_key(), false},
        {"not JSON", "<html>hello</html>", test_key(), false},
        {"an empty object", "{}", test_key(), false},
        {"a JSON array", "[1,2]", test_key(), false},
        {"past 64 KiB", body(good) + QByteArray(70 * 1024, ' '), test_key(), false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto manifest = read_manifest(row.body, row.key);
        ASSERT_EQ(manifest.has_value(), row.verifies);
        if (manifest) {
            EXPECT_EQ(manifest->version, "1.19");
            EXPECT_EQ(manifest->sha256, sha.toLower());
            EXPECT_EQ(manifest->notes, "Faster.");
        }
    }
}

TEST(UpdateManifest, VersionsCompareByTheirFirstThreeNumbers) {
    struct Row {
        const char* version;
        bool newer;
    };
    // Against 1.18, "v2" reads as 0.0.0 and "1..19" as 1.0.19, both older, while "1.18.x" reads as
    // 1.18.0 and is equal.
    const Row rows[] = {{"1.19", true},     {"1.18.1", true},  {"2", true},      {"1.18.0", false},
                        {"1.18", false},    {"1.18.0.5", false}, {"1.17.9", false}, {"v2", false},
                        {"", false},        {" 1.19 ", true},  {"1..19", false}, {"1.18.x", false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.version);
        EXPECT_EQ(is_newer(row.version, "1.18"), row.newer);
    }
    EXPECT_EQ(version_numbers("1.18.0.5"), QList<int>({1, 18, 0, 5}));
    EXPECT_EQ(version_numbers("3"), QList<int>({3, 0, 0}));
    // Follows the engine's version text, so raising the version there means changing this line as
    // well.
    EXPECT_EQ(current_version(), "1.18");
}

TEST(UpdateManifest, UrlOnPort7701OfTheServerHost) {
    EXPECT_EQ(manifest_url("127.0.0.1").toString(), "http://127.0.0.1:7701/latest.json");
    EXPECT_EQ(manifest_url("::1").toString(), "http://[::1]:7701/latest.json");
    EXPECT_EQ(manifest_url("servers.example").toString(), "http://servers.example:7701/latest.json");
}

class Applying : public ::testing::Test {
protected:
    QString file(const QString& name, const QByteArray& bytes) {
        const QString path = QDir(dir.path()).filePath(name);
        // The QFile closes when it leaves scope, so the bytes are in the file before the path is
        // used.
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
        return path;
    }
    static QByteArray read(const QString& path) {
        QFile f(path);
        // A marker text keeps a missing file apart from an empty one.
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("(missing)");
    }
    static QString sha(const QByteArray& bytes) {
        return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
    }
    QTemporaryDir dir;
};

TEST_F(Applying, TheCheckedFileReplacesTheProgram) {
    const QByteArray fresh = "#!/bin/sh\necho new\n";
    const QString download = file("download", fresh);
    const QString program = file("program", "old program");
    // A digest in capitals must be accepted; old and target are the same file here, so nothing is
    // removed after the rename.
    ASSERT_TRUE(put_update_in_place(download, sha(fresh).toUpper(), update_paths(program, "")));
    EXPECT_EQ(read(program), fresh);
    EXPECT_TRUE(QFileInfo(program).isExecutable());
    // The copy's name starts with a dot, so Hidden is needed to see a leftover; the two files are
    // download and program.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).size(), 2) << "no copy left beside";
}

TEST_F(Applying, AnyFailureReplacesNothing) {
    const QByteArray fresh = "new program";
    const QString download = file("download", fresh);
    const QString program = file("program", "old program");
    struct Row {
        const char* name;
        QString sha;
        UpdatePaths paths;
    };
    const QString below_file = QDir(file("plain", "x")).filePath("Tolvenbridge");
    // Each row stops at another step: the digest comparison after the full copy, the check for an
    // empty digest, creating the copy beside the target, and opening the download.
    const Row rows[] = {
        {"a digest of other bytes", sha("other"), {program, program}},
        {"no digest", "", {program, program}},
        {"a target below a regular file", sha(fresh), {program, below_file}},
        {"a download that is gone", sha(fresh), {program, program}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const QString from = std::string_view(row.name) == "a download that is gone" ? download + ".gone" : download;
        EXPECT_FALSE(put_update_in_place(from, row.sha, row.paths));
        EXPECT_EQ(read(program), "old program");
    }
    // The three are download, program and plain.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).size(), 3) << "no copy left beside";
}

TEST_F(Applying, PortableProgramBecomesTolvenbridge) {
    const QByteArray fresh = "new program";
    const QString download = file("download", fresh);
    const QString old = file("Tolvenbridge-1.18", "old program");
    // The first argument is ignored once a portable path is given.
    const UpdatePaths paths = update_paths("/usr/bin/elsewhere", old);
    EXPECT_EQ(paths.old, old);
    EXPECT_EQ(paths.target, QDir(dir.path()).filePath("Tolvenbridge"));
    ASSERT_TRUE(put_update_in_place(download, sha(fresh), paths));
    EXPECT_EQ(read(paths.target), fresh);
    EXPECT_FALSE(QFile::exists(old));
    // Not portable: the program is both.
    EXPECT_EQ(update_paths("/opt/tb/Tolvenbridge", "").old, "/opt/tb/Tolvenbridge");
    EXPECT_EQ(update_paths("/opt/tb/Tolvenbridge", "").target, "/opt/tb/Tolvenbridge");
}

TEST_F(Applying, DownloadsGoToAnOwnerOnlyFolder) {
    // Set before the download opens, so that the cache location resolves inside the test's folder.
    qputenv("XDG_CACHE_HOME", dir.path().toLocal8Bit());
    int argc = 1;
    char name[] = "update_check_test";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    // What an older program left in the shared temporary folder, or what a
    // stranger placed there, is not touched.
    const QString legacy = QDir::tempPath() + "/Tolvenbridge-update-" + QString::number(QCoreApplication::applicationPid()) + ".exe";
    // The link points at a file that does not exist, so a write through it would create victim. If
    // the name is already taken the link fails, and made_link then keeps the test from checking or
    // deleting a file that is not its own.
    const bool made_link = QFile::link(QDir(dir.path()).filePath("victim"), legacy);
    auto download = UpdateDownload::open();
    ASSERT_TRUE(download);
    EXPECT_TRUE(download->folder().startsWith(QStandardPaths::writableLocation(QStandardPaths::CacheLocation)));
    struct stat st {};
    ASSERT_EQ(::stat(download->folder().toLocal8Bit().constData(), &st), 0);
    // The mask keeps the permission bits and drops the file type that st_mode also holds.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_TRUE(download->append("abc"));
    ASSERT_TRUE(download->finish());
    EXPECT_EQ(download->sha256(), sha("abc"));
    EXPECT_EQ(read(download->path()), "abc");
    download->remove();
    EXPECT_FALSE(QFile::exists(download->folder()));
    if (made_link) {
        // isSymLink looks at the link itself; QFile::exists would follow it and report false for
        // the missing victim.
        EXPECT_TRUE(QFileInfo(legacy).isSymLink());
        EXPECT_FALSE(QFile::exists(QDir(dir.path()).filePath("victim")));
        QFile::remove(legacy);
    }
}

}  // namespace
}  // namespace tolvenbridge::app
