/*
 * Tests the hand-over between real processes: most cases run the probe once in listen mode and
 * again in start mode, then compare exit codes and output. The cases expect the received link on
 * the listener's standard error as "link:..." and log lines on standard output, which lets them
 * check that links stay out of the log. Exit code 0 means the start was handed over, 3 that it
 * went on by itself. SingleInstance objects in the test process mostly just compute the socket
 * name. OtherUserTest repeats the set-up across two uids and skips where that cannot be done.
 */
#include "app/shell/single_instance.h"

#include "app/shell/shell_testing.h"

#include <QLocalSocket>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace tolvenbridge::app {
namespace {

namespace fs = std::filesystem;
using testing::Ran;
using testing::Running;
using testing::TempHome;

const QString kProbe = QStringLiteral(TB_SHELL_PROBE);

class HandOverTest : public ::testing::Test {
protected:
    void SetUp() override { testing::test_app(); }

    QString data(const std::string& name) const { return home_.qfile(name); }
    // Blocks until the probe ends, so the exit code is final on return. The listener's output may
    // still be in its pipes, which is why the tests call settle before reading it.
    Ran start(const QString& folder, const QString& link) {
        return testing::run(kProbe, {QStringLiteral("start"), folder, link});
    }

    // A new home for each test, so the folder name "d" can be reused without meeting an earlier
    // test's socket or lock. Child processes inherit XDG_RUNTIME_DIR from it and so compute the
    // same socket name as the test.
    TempHome home_;
};

TEST_F(HandOverTest, ALinkArrivesTrimmedAndTheStartEnds) {
    Running first(kProbe, {QStringLiteral("listen"), data("d")});
    ASSERT_TRUE(first.wait_for_line("listening"));
    // handOver sends the spaces and the carriage return as they are; trimmed() in readLink takes
    // them off.
    const Ran second = start(data("d"), QStringLiteral("  tolvenbridge://r/AAAAAAAAAAAAAAAAAAAAAA \r"));
    EXPECT_EQ(second.exit_code, 0);
    EXPECT_EQ(second.out, "");  // nothing logged, nothing said
    first.settle(200);
    EXPECT_TRUE(first.err().contains("link:tolvenbridge://r/AAAAAAAAAAAAAAAAAAAAAA\n")) << first.err().constData();
    EXPECT_TRUE(first.out().contains("another start handed over, taken"));
    EXPECT_FALSE(first.out().contains("tolvenbridge://")) << "the link was logged";
}

TEST_F(HandOverTest, NoLinkSendsAnEmptyLine) {
    Running first(kProbe, {QStringLiteral("listen"), data("d")});
    ASSERT_TRUE(first.wait_for_line("listening"));
    EXPECT_EQ(start(data("d"), QString()).exit_code, 0);
    first.settle(200);
    // Compares whole lines, so "link:" matches only when nothing follows it. A plain substring
    // search would accept a link with text too.
    EXPECT_TRUE(first.err().split('\n').contains("link:")) << first.err().constData();
}

TEST_F(HandOverTest, ARefusedLinkStillEndsTheStart) {
    Running first(kProbe, {QStringLiteral("listen"), data("d"), QString(), QStringLiteral("refuse")});
    ASSERT_TRUE(first.wait_for_line("listening"));
    EXPECT_EQ(start(data("d"), QStringLiteral("not a link")).exit_code, 0);
    first.settle(200);
    EXPECT_TRUE(first.out().contains("another start handed over, not taken"));
    EXPECT_FALSE(first.out().contains("not a link"));
}

TEST_F(HandOverTest, InvalidUtf8IsReplacedNotPassedOn) {
    Running first(kProbe, {QStringLiteral("listen"), data("d")});
    ASSERT_TRUE(first.wait_for_line("listening"));
    SingleInstance probe(data("d"));
    QLocalSocket socket;
    socket.connectToServer(probe.serverName());
    ASSERT_TRUE(socket.waitForConnected(5'000));
    // Written to a raw socket because handOver encodes a QString and would not send these bytes.
    // Each bad byte becomes U+FFFD, three bytes in UTF-8, so two turn into six. The literal is
    // split so that the "b" is not read as part of the hex escape.
    socket.write("a\xff\xfe" "b\n");
    ASSERT_TRUE(socket.waitForReadyRead(5'000));
    EXPECT_EQ(socket.readAll(), "1");
    first.settle(200);
    EXPECT_TRUE(first.err().contains("link:a\xEF\xBF\xBD\xEF\xBF\xBD" "b\n")) << first.err().constData();
}

TEST_F(HandOverTest, ALineTooLongIsAbortedAndTheSecondStartGoesOn) {
    Running first(kProbe, {QStringLiteral("listen"), data("d")});
    ASSERT_TRUE(first.wait_for_line("listening"));
    // One character over kMaxLine: the listener's buffer fills with 8193 bytes and no line feed,
    // so readLink aborts. The start gets no reply, goes on, and finds the lock held, hence "not
    // listening".
    const Ran second = start(data("d"), QString(8193, QLatin1Char('a')));
    EXPECT_EQ(second.exit_code, 3);
    EXPECT_TRUE(second.out.contains("not listening"));
    first.settle(200);
    EXPECT_FALSE(first.err().contains("link:"));
    EXPECT_FALSE(first.out().contains("handed over"));
    // The first still serves a proper line.
    EXPECT_EQ(start(data("d"), QStringLiteral("x")).exit_code, 0);
    // A line of exactly 8192 bytes is whole.
    EXPECT_EQ(start(data("d"), QString(8192, QLatin1Char('b'))).exit_code, 0);
    first.settle(200);
    // With its line feed this line is 8193 bytes, exactly the read buffer's size, and
    // left(kMaxLine) cuts off just the feed.
    EXPECT_TRUE(first.err().contains("link:" + QByteArray(8192, 'b') + "\n"));
}

TEST_F(HandOverTest, OtherFoldersAndLinkedFoldersAreIndependent) {
    fs::create_directories(home_.file("real"));
    fs::create_directory_symlink(home_.file("real"), home_.file("linked"));
    Running real(kProbe, {QStringLiteral("listen"), data("real")});
    ASSERT_TRUE(real.wait_for_line("listening"));
    // "linked" leads to the same folder as "real" but hashes differently, since absoluteFilePath
    // does not resolve links. "Real" differs in case alone.
    for (const char* other : {"other", "linked", "Real"}) {
        SCOPED_TRACE(other);
        Running second(kProbe, {QStringLiteral("listen"), data(other)});
        EXPECT_TRUE(second.wait_for_line("listening"));
    }
    real.settle(100);
    EXPECT_FALSE(real.out().contains("handed over"));
}

TEST_F(HandOverTest, AKilledInstanceLeavesNothingInTheWay) {
    Running first(kProbe, {QStringLiteral("listen"), data("d")});
    ASSERT_TRUE(first.wait_for_line("listening"));
    // SIGKILL runs no destructor, so the socket file stays while the kernel drops the lock. The
    // next listener takes the lock and removes the file before it binds.
    first.kill_hard();
    SingleInstance probe(data("d"));
    ASSERT_TRUE(fs::exists(probe.serverName().toStdString()));  // the dead one's socket is still there
    Running next(kProbe, {QStringLiteral("listen"), data("d")});
    EXPECT_TRUE(next.wait_for_line("listening"));
    EXPECT_EQ(start(data("d"), QStringLiteral("y")).exit_code, 0);
}

TEST_F(HandOverTest, AClosedServerLetsTheNextStartListen) {
    SingleInstance instance(data("d"));
    instance.listen(nullptr);
    ASSERT_TRUE(instance.isListening());
    Running held(kProbe, {QStringLiteral("listen"), data("d")});
    // The lock held by the test process keeps this one from listening, though both work on the
    // same data folder.
    EXPECT_TRUE(held.wait_for_line("not listening"));
    instance.close();  // about to quit
    Running next(kProbe, {QStringLiteral("listen"), data("d")});
    EXPECT_TRUE(next.wait_for_line("listening"));
}

TEST_F(HandOverTest, TheSocketIsTheUsersOwn) {
    SingleInstance instance(data("d"));
    EXPECT_TRUE(instance.serverName().startsWith(home_.qfile("run") + QStringLiteral("/tolvenbridge-")));
    // 30 is the 14 characters of "/tolvenbridge-" plus 16 hex digits.
    EXPECT_EQ(instance.serverName().size(), home_.qfile("run").size() + 30);
    instance.listen(nullptr);
    ASSERT_TRUE(instance.isListening());
    struct stat st {};
    ASSERT_EQ(::stat(instance.serverName().toUtf8().constData(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // No group or other permission bits, as UserAccessOption asks.
    EXPECT_EQ(st.st_mode & 077, 0u);
}

// Another user: a folder every user may write to (1777), standing in for a
// runtime folder, and processes run as nobody.
class OtherUserTest : public HandOverTest {
protected:
    void SetUp() override {
        HandOverTest::SetUp();
        if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is not installed";
        // Both ends would then have the same uid, and the peer check would rightly let them talk.
        if (::getuid() == 65534) GTEST_SKIP() << "the test runs as nobody itself";
        ::chmod(shared_.path().c_str(), 01777);
        // nobody must reach the probe and python through every folder above.
        const Ran can = as_nobody({QStringLiteral("/usr/bin/test"), QStringLiteral("-x"), kProbe});
        // This also skips a run without the right to change user: setpriv fails, and its exit code
        // is not 0.
        if (can.exit_code != 0) GTEST_SKIP() << "nobody cannot run the probe from this build folder";
    }

    static QStringList nobody(const QStringList& command) {
        return QStringList{QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"),
                           QStringLiteral("--clear-groups")} +
               command;
    }
    static Ran as_nobody(const QStringList& command) {
        return testing::run(QStringLiteral("/usr/bin/setpriv"), nobody(command));
    }

    // Passed explicitly as runtime_folder, because the home's own "run" folder is 0700 and closed
    // to nobody.
    QString runtime() const { return QString::fromStdString(shared_.path()); }

    libkvel::TempDir shared_;
};

TEST_F(OtherUserTest, ALinkIsWithheldFromAnotherUsersSocket) {
    // Never listens; it only gives the path that the foreign listener must bind so that the start
    // finds it.
    SingleInstance names(data("d"), runtime());
    // A listener that records every byte it is sent.
    const QString listener = QStringLiteral(
        "import socket,sys\n"
        "s=socket.socket(socket.AF_UNIX); s.bind(sys.argv[1]); s.listen(4); print('up',flush=True)\n"
        "c,_=s.accept(); c.settimeout(3); got=b''\n"
        "try:\n"
        "  while True:\n"
        "    b=c.recv(4096)\n"
        "    if not b: break\n"
        "    got+=b\n"
        "except Exception: pass\n"
        "print('got %d' % len(got),flush=True)\n");
    Running foreign(QStringLiteral("/usr/bin/setpriv"),
                    nobody({QStringLiteral("/usr/bin/python3"), QStringLiteral("-c"), listener, names.serverName()}));
    ASSERT_TRUE(foreign.wait_for_line("up")) << foreign.err().constData();
    const Ran ours = testing::run(kProbe, {QStringLiteral("start"), data("d"), QStringLiteral("secret-link"), runtime()});
    EXPECT_EQ(ours.exit_code, 3);  // went on as a start of its own
    EXPECT_TRUE(ours.out.contains("another user's program holds the link socket")) << ours.out.constData();
    // No process holds the lock here, so it is foreignServer_ alone that stops the start from
    // listening and from removing the socket.
    EXPECT_TRUE(ours.out.contains("not listening"));
    // The listener prints its count once the connection closes, so "got 0" shows that the uid
    // check came before the first byte was written.
    EXPECT_TRUE(foreign.wait_for_line("got 0")) << foreign.out().constData();
    EXPECT_TRUE(fs::exists(names.serverName().toStdString()));  // not removed from under its owner
}

TEST_F(OtherUserTest, TheServerAbortsAnotherUsersConnection) {
    Running server(QStringLiteral("/usr/bin/setpriv"),
                   nobody({kProbe, QStringLiteral("listen"), data("d"), runtime()}));
    ASSERT_TRUE(server.wait_for_line("listening")) << server.out().constData() << server.err().constData();
    SingleInstance names(data("d"), runtime());
    QLocalSocket socket;  // root may connect to any socket
    socket.connectToServer(names.serverName());
    ASSERT_TRUE(socket.waitForConnected(5'000));
    socket.write("tolvenbridge://r/BBBBBBBBBBBBBBBBBBBBBB\n");
    // Neither wait is asserted: the connection can succeed and the bytes leave before the server
    // accepts and aborts. What counts is that no reply comes and no link is passed on.
    socket.waitForBytesWritten(1'000);
    socket.waitForReadyRead(1'000);
    EXPECT_EQ(socket.readAll(), "");
    server.settle(200);
    EXPECT_FALSE(server.err().contains("link:"));
    EXPECT_FALSE(server.out().contains("handed over"));
}

}  // namespace
}  // namespace tolvenbridge::app
