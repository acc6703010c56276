/*
 * Checks how a CallController looks for, offers and installs an update, against real HTTP servers
 * on the loopback. One test restarts this program in a new network namespace with only the Updates
 * tests, which skip themselves anywhere else. There the fixture starts the servers and sets a test
 * key; a test then serves a manifest signed with that key, runs a check on a new controller and
 * compares the status and offer. The install tests also serve a program and follow it through
 * download, digest check, placement and start. Status arrives through signals, so the tests wait
 * on an event loop.
 */
#include "app/controllers/call_controller.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QTest>

#include <cstdlib>

#include "app/controllers/controllers_testing.h"
#include "app/controllers/environment_testing.h"
#include "app/shell/update_check.h"
#include "engine/src/people/eddsa.h"
#include "engine/src/people/links.h"
#include "libkvel/core/logger_testing.h"

namespace tolvenbridge::app {
namespace {

using testing::FakeEnvironment;
using testing::ScopedEnv;
using testing::TempDefaultSettings;

// Set by the outer run for its child and read by both sides: the outer test skips when it is
// present, the fixture when it is absent.
constexpr const char* kInside = "TB_UPDATE_TEST_NETNS";

// The update tests fetch from port 7701 of the server's host, a port other
// programs on this machine may hold: they run again inside a network
// namespace of their own, whose loopback is theirs alone.
TEST(UpdatesNamespace, RunTheUpdateTestsOnAPrivateLoopback) {
    // The child's filter does not select this test, but a run with the variable set by hand would,
    // and it must not start another child.
    if (qEnvironmentVariableIsSet(kInside)) GTEST_SKIP() << "already inside";
    testing::app();
    if (QStandardPaths::findExecutable("unshare").isEmpty() || QStandardPaths::findExecutable("ip").isEmpty() ||
        QStandardPaths::findExecutable("python3").isEmpty()) {
        GTEST_SKIP() << "needs unshare, ip and python3";
    }
    // Having unshare installed does not mean it is permitted, so a harmless command is tried
    // first. A refusal gives a non-zero exit code and skips the test instead of failing it.
    QProcess probe;
    probe.start("unshare", {"--net", "true"});
    probe.waitForFinished(10000);
    if (probe.exitCode() != 0) GTEST_SKIP() << "cannot make a network namespace here (needs root)";
    QProcess inner;
    // Starts from the whole system environment because setProcessEnvironment replaces what the
    // child would otherwise inherit.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(kInside, "1");
    inner.setProcessEnvironment(env);
    inner.setProcessChannelMode(QProcess::MergedChannels);
    // A new namespace starts with its loopback down, so it is brought up before the tests bind to
    // it. The path after the script becomes $0, which spares it any quoting, and exec lets the
    // exit code of the test program come back as the shell's own.
    inner.start("unshare", {"--net", "sh", "-c", "ip link set lo up && exec \"$0\" --gtest_filter='Updates.*'",
                            QCoreApplication::applicationFilePath()});
    ASSERT_TRUE(inner.waitForFinished(240000));
    const QByteArray out = inner.readAll();
    EXPECT_EQ(inner.exitCode(), 0) << out.toStdString();
    EXPECT_TRUE(out.contains("[  PASSED  ]")) << out.toStdString();
    // Skipped tests do not make the exit code non-zero, so a child that skipped its tests would
    // otherwise pass as a success.
    EXPECT_FALSE(out.contains("SKIPPED")) << out.toStdString();
}

// Gives the bytes 200, 199, 198 and so on, the same on each call, so the key installed by SetUp
// matches the signatures made by sign().
EddsaSeed test_seed() {
    EddsaSeed seed{};
    for (size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<uint8_t>(200 - i);
    return seed;
}

class Updates : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip here keeps the test body from running, but TearDown still runs and then finds no
        // servers to stop.
        if (!qEnvironmentVariableIsSet(kInside)) GTEST_SKIP() << "runs inside its own network namespace";
        testing::app();
        set_update_key(eddsa_public_key(test_seed(), EddsaHash::Blake2b512));
        served = QDir(root.path()).filePath("served");
        QDir().mkpath(served);
        // Each server binds a single address, so IPv4 and IPv6 need a process each. The row with
        // [::1] in AddressesOfTheServer depends on the second.
        for (const char* host : {"127.0.0.1", "::1"}) {
            auto server = std::make_unique<QProcess>();
            server->setProcessChannelMode(QProcess::ForwardedErrorChannel);
            server->setStandardOutputFile(QProcess::nullDevice());
            server->start("python3", {"-m", "http.server", "7701", "--bind", host, "--directory", served});
            ASSERT_TRUE(server->waitForStarted());
            // Stored before the wait below, so that TearDown stops the process even if the port
            // never answers.
            servers.push_back(std::move(server));
            // A started process is not yet a listening one: Python still has to load and bind.
            // Connecting until it succeeds keeps the first check from meeting a closed port.
            ASSERT_TRUE(QTest::qWaitFor(
                [&] {
                    QTcpSocket s;
                    s.connectToHost(host, 7701);
                    return s.waitForConnected(200);
                },
                10000))
                << host;
        }
        cache = QDir(root.path()).filePath("cache");
        // Moves the cache below the temporary folder, where downloads_left() looks for download
        // folders.
        qputenv("XDG_CACHE_HOME", cache.toLocal8Bit());
    }
    void TearDown() override {
        set_update_key(std::nullopt);
        for (auto& server : servers) {
            // Waits after asking for the end, because the next test starts its own servers on the
            // same port.
            server->terminate();
            server->waitForFinished(5000);
        }
    }
    void serve(const QString& name, const QByteArray& bytes) {
        QFile f(QDir(served).filePath(name));
        // Opening for writing alone truncates the file, so each table row replaces the last one.
        // The bytes are flushed when f goes out of scope, before a check can fetch them.
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }
    static QString sign(const QString& version, const QString& url, const QString& sha) {
        // The signature covers the version, address and digest in the form manifest_message gives
        // them, so changing one of them calls for a new signature.
        const QByteArray m = manifest_message(version, url, sha);
        const EddsaSeed seed = test_seed();
        const EddsaSignature s = eddsa_sign(seed, eddsa_public_key(seed, EddsaHash::Blake2b512),
                                            libkvel::as_bytes(std::string_view(m.constData(), m.size())),
                                            EddsaHash::Blake2b512);
        return QString::fromStdString(base64url_encode(s));
    }
    // A manifest with the signature made over what it says, or another text.
    static QByteArray manifest(const QString& version, const QString& url, const QString& sha,
                               std::optional<QString> signature = std::nullopt) {
        // No value means a signature is made, while a null QString counts as a value and writes an
        // empty signature, as the unsigned row does.
        const QString sig = signature ? *signature : sign(version, url, sha);
        QString text = QStringLiteral("{\"version\": \"%1\", \"linux_sha256\": \"%2\", \"notes\": \"Better.\", "
                                      "\"signature\": \"%3\"")
                           .arg(version, sha, sig);
        // An empty address leaves the key out altogether, though the signature is still made over
        // the empty text.
        if (!url.isEmpty()) text += QStringLiteral(", \"linux_url\": \"%1\"").arg(url);
        return (text + "}").toUtf8();
    }
    std::unique_ptr<CallController> make(const QString& server = "127.0.0.1:7700") {
        auto c = std::make_unique<CallController>(fake.make());
        c->setServer(server);
        return c;
    }
    // Waits for a check to end: its status or, for a silent one, the reply.
    static bool check(CallController& c, bool manual) {
        // The spy exists before the call, so a signal sent from within checkUpdates is counted
        // too.
        QSignalSpy changed(&c, &CallController::updateChanged);
        c.checkUpdates(manual);
        // A manual check that gets as far as fetching signals at its start and again with its
        // result, hence two. A silent one may signal nothing, so it gets a fixed wait and the
        // caller judges the outcome.
        if (manual) return QTest::qWaitFor([&] { return changed.count() >= 2; }, 8000);
        QTest::qWait(700);
        return true;
    }
    // Download folders still under the cache.
    int downloads_left() const {
        int found = 0;
        QDirIterator it(cache, {"update-*"}, QDir::Dirs | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            it.next();
            ++found;
        }
        return found;
    }
    static QString file_url(const QString& name) { return "http://127.0.0.1:7701/" + name; }
    static QString sha(const QByteArray& bytes) {
        return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
    }

    TempDefaultSettings defaults;
    FakeEnvironment fake;
    // Declared ahead of the servers, so it is destroyed after them and the folder they serve
    // outlives them.
    QTemporaryDir root;
    QString served, cache;
    std::vector<std::unique_ptr<QProcess>> servers;
};

TEST_F(Updates, ManifestTable) {
    const QString url = file_url("Tolvenbridge");
    const QString digest = QString(64, 'a');
    struct Row {
        const char* name;
        QByteArray body;
        QString manual_status;
        bool offered;
    };
    QString flipped = sign("1.19", url, digest);
    // Picks a different character in either case: Q becomes R and anything else becomes Q. The
    // text keeps its length and stays within the base64url alphabet.
    flipped[3] = flipped[3] == 'Q' ? 'R' : 'Q';
    const QString latest = "You have the latest version (1.18).";
    const QString unavailable = "Update server unavailable.";
    // Badly signed or unreadable manifests count as unavailable, while well signed ones without a
    // usable newer version count as the latest. The 70 KiB row pads with blanks, which JSON allows
    // and the signature does not cover, so its size is the reason for the refusal.
    const Row rows[] = {
        {"signed 1.19", manifest("1.19", url, digest), "Version 1.19 is available!", true},
        {"1.18.0", manifest("1.18.0", url, digest), latest, false},
        {"1.18.0.5", manifest("1.18.0.5", url, digest), latest, false},
        {"1.17.9", manifest("1.17.9", url, digest), latest, false},
        {"v2", manifest("v2", url, digest), latest, false},
        {"no linux_url", manifest("1.19", "", digest), latest, false},
        {"unsigned", manifest("1.19", url, digest, QString()), unavailable, false},
        {"a flipped signature bit", manifest("1.19", url, digest, flipped), unavailable, false},
        {"not JSON", "this is no manifest", unavailable, false},
        {"an empty object", "{}", unavailable, false},
        {"70 KiB", manifest("1.19", url, digest).replace("\"notes\"", QByteArray(70 * 1024, ' ') + "\"notes\""),
         unavailable, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        serve("latest.json", row.body);
        // Automatic: an offer, or nothing at all.
        auto quiet = make();
        ASSERT_TRUE(check(*quiet, false));
        EXPECT_EQ(quiet->updateVersion(), row.offered ? "1.19" : "");
        // Without an offer a silent check leaves the status empty, even where the manual check
        // below reports the server as unavailable.
        EXPECT_EQ(quiet->updateStatus(), row.offered ? row.manual_status : "");
        auto c = make();
        ASSERT_TRUE(check(*c, true));
        EXPECT_EQ(c->updateStatus(), row.manual_status);
        EXPECT_EQ(c->updateVersion(), row.offered ? "1.19" : "");
        EXPECT_EQ(c->updateUrl(), row.offered ? url : "");
        EXPECT_EQ(c->updateNotes(), row.offered ? "Better." : "");
    }
}

TEST_F(Updates, AddressesOfTheServer) {
    serve("latest.json", manifest("1.19", file_url("T"), QString(64, 'b')));
    struct Row {
        const char* server;
        QString status;
    };
    const Row rows[] = {
        {"[::1]:7700", "Version 1.19 is available!"},
        {"127.0.0.1", "Version 1.19 is available!"},
        {"", "Enter a server address first."},
        {"host:port:more", "Enter a server address first."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.server);
        auto c = make(row.server);
        QSignalSpy changed(c.get(), &CallController::updateChanged);
        c->checkUpdates(true);
        if (row.status.startsWith("Enter")) {
            // A refused address is reported before checkUpdates returns, so the count is read with
            // no wait.
            EXPECT_EQ(changed.count(), 1);
        } else {
            ASSERT_TRUE(QTest::qWaitFor([&] { return changed.count() >= 2; }, 8000));
        }
        EXPECT_EQ(c->updateStatus(), row.status);
    }
}

TEST_F(Updates, InstallRunsTheCheckedProgram) {
    const QString marker = QDir(root.path()).filePath("marker");
    // The served program is a script that writes the marker, so the marker's presence proves that
    // it ran.
    const QByteArray program = QStringLiteral("#!/bin/sh\necho started > '%1'\n").arg(marker).toUtf8();
    serve("Tolvenbridge", program);
    // The digest in upper case is the same digest.
    serve("latest.json", manifest("1.19", file_url("Tolvenbridge"), sha(program).toUpper()));
    const QString folder = QDir(root.path()).filePath("portable");
    QDir().mkpath(folder);
    const QString old = QDir(folder).filePath("Tolvenbridge-1.18");
    QFile(old).open(QIODevice::WriteOnly);
    ScopedEnv portable("TOLVENBRIDGE_PORTABLE_EXE", old.toLocal8Bit().constData());
    auto c = make();
    ASSERT_TRUE(check(*c, true));
    ASSERT_EQ(c->updateVersion(), "1.19");
    QList<double> progress;
    QObject::connect(c.get(), &CallController::updateProgressChanged, [&] { progress << c->updateProgress(); });
    c->installUpdate();
    EXPECT_TRUE(c->updating());
    EXPECT_EQ(c->updateStatus(), QString::fromUtf8("Downloading update\u2026"));
    EXPECT_EQ(downloads_left(), 1) << "the download goes to a folder under the cache";
    const qsizetype before = progress.size();
    c->installUpdate();
    EXPECT_EQ(progress.size(), before) << "a second install while downloading is ignored";
    // Also ends when updating stops, so a failed install reaches the checks below without using up
    // the full wait.
    ASSERT_TRUE(QTest::qWaitFor([&] { return c->updateProgress() == 1.0 || !c->updating(); }, 20000));
    EXPECT_EQ(c->updateStatus(), QString::fromUtf8("Restarting into version 1.19\u2026"));
    ASSERT_FALSE(progress.isEmpty());
    EXPECT_EQ(progress.first(), 0.0);
    EXPECT_EQ(progress.last(), 1.0);
    for (double p : progress) EXPECT_TRUE(p >= 0.0 && p <= 1.0);
    const QString target = QDir(folder).filePath("Tolvenbridge");
    QFile placed(target);
    ASSERT_TRUE(placed.open(QIODevice::ReadOnly));
    EXPECT_EQ(placed.readAll(), program);
    EXPECT_FALSE(QFile::exists(old));
    EXPECT_TRUE(QTest::qWaitFor([&] { return QFile::exists(marker); }, 10000)) << "the new program was started";
    EXPECT_EQ(downloads_left(), 0) << "the download is gone";
}

TEST_F(Updates, FailuresLeaveTheProgramAlone) {
    const QByteArray program = "#!/bin/sh\nexit 0\n";
    serve("Tolvenbridge", program);
    // A regular file standing where a folder is needed makes placing the program fail, whatever
    // rights the test runs with.
    const QString plain = QDir(root.path()).filePath("plain");
    QFile(plain).open(QIODevice::WriteOnly);
    struct Row {
        const char* name;
        QString digest;
        QString portable;
        QString status;
        bool warns;
    };
    // The first row fails at the digest and logs a warning. The second has the right digest, so it
    // gets past that check and fails only when the program is put in place.
    const Row rows[] = {
        {"a digest that does not match", sha("other bytes"), QDir(root.path()).filePath("Tolvenbridge-1.18"),
         "Checksum verification failed (SHA-256 mismatch).", true},
        {"a target below a regular file", sha(program), QDir(plain).filePath("Tolvenbridge-1.18"),
         "Cannot launch updater.", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        serve("latest.json", manifest("1.19", file_url("Tolvenbridge"), row.digest));
        ScopedEnv portable("TOLVENBRIDGE_PORTABLE_EXE", row.portable.toLocal8Bit().constData());
        auto c = make();
        ASSERT_TRUE(check(*c, true));
        ASSERT_EQ(c->updateVersion(), "1.19");
        libkvel::LogCapture log;
        c->installUpdate();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !c->updating(); }, 20000));
        EXPECT_EQ(c->updateStatus(), row.status);
        EXPECT_EQ(c->updateProgress(), 0.0);
        EXPECT_EQ(c->updateVersion(), "1.19") << "the offer stays";
        EXPECT_EQ(log.text().find("update SHA-256 mismatch: expected ") != std::string::npos, row.warns) << log.text();
        EXPECT_FALSE(QFile::exists(QDir(QFileInfo(row.portable).absolutePath()).filePath("Tolvenbridge")));
        EXPECT_EQ(downloads_left(), 0) << "the download is gone";
    }
    // A download that fails.
    serve("latest.json", manifest("1.19", file_url("missing"), sha(program)));
    // Nothing is served under that name, so the server answers with an error. Only the start of
    // the status is compared, as the rest gives the reason.
    auto c = make();
    ASSERT_TRUE(check(*c, true));
    c->installUpdate();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !c->updating(); }, 20000));
    EXPECT_TRUE(c->updateStatus().startsWith("Download failed: ")) << c->updateStatus().toStdString();
}

}  // namespace
}  // namespace tolvenbridge::app
