/*
 * Checks the registration at three depths: the Exec value as a string, the entry on disk with the
 * desktop's default handler, and a real link opened through gio. The fixture's tests choose the
 * program through TOLVENBRIDGE_PORTABLE_EXE in a TempHome, call register_url_protocol, and then
 * look at the entry file, the captured log or the output of a started script. The string table
 * needs no desktop tools, while the fixture's helpers run xdg-mime and desktop-file-validate.
 */
#include "app/shell/url_registration.h"

#include "app/shell/shell_testing.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QThread>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace tolvenbridge::app {
namespace {

namespace fs = std::filesystem;
using testing::TempHome;

struct ExecRow {
    const char* name;
    const char* program;
    // Empty when desktop_exec_value must refuse the path.
    std::optional<const char*> exec;
};

TEST(DesktopExecTest, PathsAreWrittenSoTheDesktopRunsExactlyThem) {
    // The expected texts carry C++ escaping on top of the entry's own. For the path a\b the
    // quoting gives two backslashes and the string level four, which the literal spells as eight.
    const ExecRow rows[] = {
        {"a plain path stays unquoted", "/usr/bin/Tolvenbridge", "/usr/bin/Tolvenbridge %u"},
        {"plain punctuation", "/opt/tb-1.18/x_y+z.bin", "/opt/tb-1.18/x_y+z.bin %u"},
        {"a space is quoted", "/opt/prog dir/Tolvenbridge", "\"/opt/prog dir/Tolvenbridge\" %u"},
        {"a dollar is escaped twice", "/opt/prog dir/tolven$bridge", "\"/opt/prog dir/tolven\\\\$bridge\" %u"},
        {"a double quote", "/x/a\"b", "\"/x/a\\\\\"b\" %u"},
        {"a percent", "/x/x%u", "\"/x/x%%u\" %u"},
        {"a backtick", "/x/back`tick", "\"/x/back\\\\`tick\" %u"},
        {"a backslash", "/x/a\\b", "\"/x/a\\\\\\\\b\" %u"},
        {"a quote of the other kind", "/x/it's", "\"/x/it's\" %u"},
        {"a line feed is refused", "/x/a\nb", std::nullopt},
        {"a tab is refused", "/x/a\tb", std::nullopt},
        {"DEL is refused", "/x/a\x7f" "b", std::nullopt},
        {"an empty path is refused", "", std::nullopt},
    };
    for (const ExecRow& row : rows) {
        SCOPED_TRACE(row.name);
        const std::optional<QString> exec = desktop_exec_value(QString::fromUtf8(row.program));
        // Stops the test on a mismatch, so the dereference of row.exec below is reached only when
        // both sides hold a value.
        ASSERT_EQ(exec.has_value(), row.exec.has_value());
        if (exec) {
            EXPECT_EQ(exec->toStdString(), *row.exec);
        }
    }
}

class UrlRegistrationTest : public ::testing::Test {
protected:
    void SetUp() override { testing::test_app(); }

    std::string entry() const { return home_.file("data/applications/tolvenbridge.desktop"); }
    QString query_default() const {
        const testing::Ran ran = testing::run(
            QStringLiteral("xdg-mime"), {QStringLiteral("query"), QStringLiteral("default"),
                                         QStringLiteral("x-scheme-handler/tolvenbridge")});
        return QString::fromUtf8(ran.out).trimmed();
    }
    // Joins both output streams, so a warning printed with exit code 0 can still be noticed by the
    // caller.
    static std::pair<int, QByteArray> validate(const std::string& path) {
        const testing::Ran ran =
            testing::run(QStringLiteral("desktop-file-validate"), {QString::fromStdString(path)});
        return {ran.exit_code, ran.out + ran.err};
    }

    TempHome home_;
};

TEST_F(UrlRegistrationTest, TheEntryIsWrittenOnceAndRewrittenWhenTheProgramMoves) {
    home_.set("TOLVENBRIDGE_PORTABLE_EXE", "/opt/Tolvenbridge/Tolvenbridge");
    {
        libkvel::LogCapture log;
        register_url_protocol();
        EXPECT_EQ(log.count("tolvenbridge:// links open /opt/Tolvenbridge/Tolvenbridge"), 1u);
    }
    ASSERT_TRUE(fs::exists(entry()));
    const auto [code, said] = validate(entry());
    EXPECT_EQ(code, 0) << said.constData();
    EXPECT_EQ(said, "");
    EXPECT_EQ(query_default(), QStringLiteral("tolvenbridge.desktop"));
    const std::string text = libkvel::read_text(entry());
    EXPECT_NE(text.find("\nExec=/opt/Tolvenbridge/Tolvenbridge %u\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nMimeType=x-scheme-handler/tolvenbridge;\n"), std::string::npos);
    EXPECT_NE(text.find("\nNoDisplay=true\n"), std::string::npos);

    // The file's identity is taken before the second registration. A replacement by a new file
    // would show in the inode, a rewrite in place in the modification time.
    struct stat before {};
    ASSERT_EQ(::stat(entry().c_str(), &before), 0);
    {
        // A fresh capture, so the text holds what the second call logs and nothing from the first.
        libkvel::LogCapture log;
        register_url_protocol();
        EXPECT_EQ(log.text(), "");
    }
    struct stat after {};
    ASSERT_EQ(::stat(entry().c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "rewritten although equal";
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);

    // The comparison is exact: a path differing in letter case rewrites.
    for (const char* moved : {"/opt/tolvenbridge/Tolvenbridge", "/home/u/Apps/Tolvenbridge"}) {
        SCOPED_TRACE(moved);
        home_.set("TOLVENBRIDGE_PORTABLE_EXE", moved);
        libkvel::LogCapture log;
        register_url_protocol();
        // The first call sees a different Exec line and rewrites; this one finds the line equal
        // and stays silent, which is why the count below is 1 and not 2.
        register_url_protocol();
        EXPECT_EQ(log.count("tolvenbridge:// links open "), 1u);
        EXPECT_NE(libkvel::read_text(entry()).find(std::string("\nExec=") + moved + " %u\n"), std::string::npos);
    }
}

TEST_F(UrlRegistrationTest, APathWithAControlCharacterRegistersNothing) {
    // Written unescaped, the line feed would end the Exec line and turn the rest of the path into
    // a second Exec key.
    home_.set("TOLVENBRIDGE_PORTABLE_EXE", "/opt/evil\nExec=/bin/sh");
    libkvel::LogCapture log;
    register_url_protocol();
    EXPECT_FALSE(fs::exists(entry()));
    EXPECT_EQ(log.count("control character"), 1u);
    // The warning names the reason but does not repeat the refused path.
    EXPECT_EQ(log.count("/bin/sh"), 0u);
}

// The desktop itself (gio open) starts each awkward program path and hands
// it exactly the link, as its one argument. GLib (2.74) looks the program up
// before it collapses "%%", so it cannot start a program whose path holds a
// '%': that entry is valid, and gio must then start nothing at all, neither
// a program of another name nor one given a part of the path.
TEST_F(UrlRegistrationTest, TheDesktopHandsEachProgramExactlyTheLink) {
    if (::access("/usr/bin/gio", X_OK) != 0) GTEST_SKIP() << "gio is not installed";
    struct Row {
        const char* name;
        // Whether gio is expected to start the program; false for the two names with a '%'.
        bool started;
    };
    const Row rows[] = {{"prog dir/tolven$bridge", true}, {"a\"b", true},  {"back`tick", true},
                        {"plain-name", true},             {"x%u", false}, {"100%", false}};
    // Holds '?' and '&', so a shell splitting or interpreting the link on its way would change
    // what the script records.
    const QString link = QStringLiteral("tolvenbridge://r/AAAAAAAAAAAAAAAAAAAAAA?via=relay.example:7700&via=b");
    int index = 0;
    for (const Row& row : rows) {
        const char* name = row.name;
        SCOPED_TRACE(name);
        const fs::path folder = home_.file("programs" + std::to_string(index));
        // The increment comes after the second use, so the program folder and the output file of a
        // row share one number and no row sees another's output.
        const std::string out = home_.file("argv" + std::to_string(index++));
        // A row's name may contain a folder: "prog dir/tolven$bridge" needs "prog dir" made first.
        // For the other names the parent is empty and this makes just the row's folder.
        fs::create_directories(folder / fs::path(name).parent_path());
        const fs::path program = folder / name;
        {
            std::ofstream script(program);
            // The script records its argument count and then its arguments, one to a line. It
            // writes to a ".part" file and renames it, so the wait below cannot meet a
            // half-written result.
            script << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > '" << out << ".part'\nmv '" << out << ".part' '"
                   << out << "'\n";
        }
        // Without the execute permission the desktop could not start the script.
        fs::permissions(program, fs::perms::owner_all);
        home_.set("TOLVENBRIDGE_PORTABLE_EXE", program.string());
        register_url_protocol();
        const auto [code, said] = validate(entry());
        EXPECT_EQ(code, 0) << said.constData();
        const testing::Ran opened = testing::run(QStringLiteral("gio"), {QStringLiteral("open"), link});
        // gio can return before the script has finished, so the result is polled for. A program
        // that should start gets 10 s; for one that should not, 1 s without a file counts as
        // proof.
        QElapsedTimer waited;
        waited.start();
        while (!fs::exists(out) && waited.elapsed() < (row.started ? 10'000 : 1'000)) QThread::msleep(20);
        if (row.started) {
            EXPECT_EQ(opened.exit_code, 0) << opened.err.constData();
            // "1" is the argument count, so a link split in two or an extra argument fails here.
            EXPECT_EQ(libkvel::read_text(out), "1\n" + link.toStdString() + "\n");
        } else {
            EXPECT_NE(opened.exit_code, 0);
            EXPECT_FALSE(fs::exists(out));
        }
    }
}

}  // namespace
}  // namespace tolvenbridge::app
