/*
 * Tests the folder choice, the preparation of the settings store and the clean-up on real files
 * below a temporary home. Two tests walk tables of rows, each row with a folder of its own so that
 * no marker or leftover carries over to the next. The settings tests write through a default
 * QSettings and then look for the file on disk. The clean-up tests also capture the log, because
 * silence is part of what they check.
 */
#include "app/shell/data_folder.h"

#include "app/shell/shell_testing.h"

#include <QCoreApplication>
#include <QSettings>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>

namespace tolvenbridge::app {
namespace {

namespace fs = std::filesystem;
using testing::mode_of;
using testing::TempHome;

// Makes the missing parent folders too, so a test can name a deep path in one call.
void touch(const fs::path& path, const std::string& text = "x") {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

class DataFolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        testing::test_app();
        QCoreApplication::setOrganizationName(QStringLiteral("Tolvenbridge"));
        QCoreApplication::setApplicationName(QStringLiteral("Tolvenbridge"));
        // Qt settles the user path once per process; every test here has a
        // home of its own, as every start of the program has one.
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, home_.qfile("config"));
        // Set for both formats, since a test may end up with either one, depending on the choice
        // it makes.
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, home_.qfile("config"));
    }
    // The default format is shared by the whole process. Without this reset, a test that switched
    // to INI would leave the native-store test with the wrong format.
    void TearDown() override { QSettings::setDefaultFormat(QSettings::NativeFormat); }

    // Worked out at each call, because the location depends on the home in use.
    QString generic() const {
        return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/Tolvenbridge");
    }

    TempHome home_;
};

struct ChoiceRow {
    const char* name;
    // Unset and empty are kept apart, so the table can show that both lead to the same choice.
    std::optional<const char*> env;  // TOLVENBRIDGE_DATA_DIR, nullopt: unset
    enum Marker { None, File, Folder, DanglingLink } marker;
    const char* expected;  // "generic", "portable", or the path itself
};

TEST_F(DataFolderTest, FolderRuleAndIniDecisionAgreeInEveryRow) {
    const ChoiceRow rows[] = {
        {"nothing set: the generic location", std::nullopt, ChoiceRow::None, "generic"},
        {"an empty variable is as unset", "", ChoiceRow::None, "generic"},
        {"the variable wins over portable.txt", "/srv/tb-data", ChoiceRow::File, "/srv/tb-data"},
        {"a relative variable stays relative", "rel/data", ChoiceRow::None, "rel/data"},
        {"portable.txt beside the program", std::nullopt, ChoiceRow::File, "portable"},
        {"a folder named portable.txt counts", "", ChoiceRow::Folder, "portable"},
        {"a dangling link named portable.txt counts", std::nullopt, ChoiceRow::DanglingLink, "portable"},
    };
    int index = 0;
    for (const ChoiceRow& row : rows) {
        SCOPED_TRACE(row.name);
        const fs::path program = home_.file("program" + std::to_string(index++));
        fs::create_directories(program);
        if (row.marker == ChoiceRow::File) touch(program / "portable.txt");
        if (row.marker == ChoiceRow::Folder) fs::create_directories(program / "portable.txt");
        // The target "nowhere" is not created, which makes the link dangle.
        if (row.marker == ChoiceRow::DanglingLink) fs::create_symlink(program / "nowhere", program / "portable.txt");
        if (row.env) {
            home_.set("TOLVENBRIDGE_DATA_DIR", *row.env);
        } else {
            home_.unset("TOLVENBRIDGE_DATA_DIR");
        }
        const DataFolderChoice choice = choose_data_folder(QString::fromStdString(program.string()));
        QString expected = QString::fromUtf8(row.expected);
        if (expected == QLatin1String("generic")) expected = generic();
        if (expected == QLatin1String("portable")) expected = QString::fromStdString((program / "data").string());
        EXPECT_EQ(choice.path, expected);
        // Ties the format to the path: INI exactly when the folder is not the generic one, in each
        // row.
        EXPECT_EQ(choice.ini, choice.path != generic());
    }
}

TEST_F(DataFolderTest, IniStoreFoldersAreUserOnlyBeforeTheFirstWrite) {
    // None of the three levels exists yet, so the test also sees the mode given to parents made on
    // the way.
    const std::string data = home_.file("made/later/data");
    home_.set("TOLVENBRIDGE_DATA_DIR", data);
    const DataFolderChoice choice = choose_data_folder();
    ASSERT_TRUE(choice.ini);
    ::umask(022);
    // Under umask 022 a plain mkdir with mode 0777 would give 0755, so 0700 below has to come from
    // the call itself.
    prepare_settings_store(choice);
    EXPECT_EQ(mode_of(home_.file("made")), 0700u);
    EXPECT_EQ(mode_of(data), 0700u);
    EXPECT_EQ(mode_of(data + "/Tolvenbridge"), 0700u);
    {
        // The inner scope matters: the QSettings destructor writes pending values out, and the
        // file is looked for after it.
        QSettings settings;
        EXPECT_EQ(settings.format(), QSettings::IniFormat);
        settings.setValue(QStringLiteral("rooms/pinned"), QStringLiteral("tolvenbridge://r/x"));
    }
    EXPECT_TRUE(fs::is_regular_file(data + "/Tolvenbridge/Tolvenbridge.ini"));
}

TEST_F(DataFolderTest, NativeStoreFolderIsUserOnlyBeforeTheFirstWrite) {
    // The folder "bare" is not created, so it holds no "portable.txt" and the choice falls through
    // to the native store.
    const DataFolderChoice choice = choose_data_folder(QString::fromStdString(home_.file("bare")));
    ASSERT_FALSE(choice.ini);
    prepare_settings_store(choice);
    EXPECT_EQ(mode_of(home_.file("data/Tolvenbridge")), 0700u);
    EXPECT_EQ(mode_of(home_.file("config/Tolvenbridge")), 0700u);
    {
        QSettings settings;
        EXPECT_EQ(settings.format(), QSettings::NativeFormat);
        settings.setValue(QStringLiteral("profile/name"), QStringLiteral("Ann"));
    }
    // On Linux the native format is a .conf file in the organisation's folder, here below the path
    // set in SetUp().
    EXPECT_TRUE(fs::is_regular_file(home_.file("config/Tolvenbridge/Tolvenbridge.conf")));
}

TEST_F(DataFolderTest, CleanUpRemovesOnlyTheOldNames) {
    const fs::path data = home_.file("data-folder");
    touch(data / "identity.key");
    touch(data / "dht_routing.json");
    fs::create_directories(data / "dht_routing_v6.json");  // an empty folder goes too
    touch(data / "tolvenbridge.log");
    touch(data / "people.json");
    // An old name one level down, in a folder other than "guest", has to survive: the clean-up
    // matches the three names at the top and looks below it just in "guest".
    touch(data / "home" / "identity.key");
    clean_data_folder(QString::fromStdString(data.string()));
    EXPECT_FALSE(fs::exists(data / "identity.key"));
    EXPECT_FALSE(fs::exists(data / "dht_routing.json"));
    EXPECT_FALSE(fs::exists(data / "dht_routing_v6.json"));
    EXPECT_TRUE(fs::exists(data / "tolvenbridge.log"));
    EXPECT_TRUE(fs::exists(data / "people.json"));
    EXPECT_TRUE(fs::exists(data / "home" / "identity.key"));
}

TEST_F(DataFolderTest, CleanUpOfAMissingOrPlainFolderSaysNothing) {
    libkvel::LogCapture log;
    clean_data_folder(home_.qfile("not-there"));
    const fs::path plain = home_.file("plain");
    touch(plain / "servers");
    clean_data_folder(QString::fromStdString(plain.string()));
    // Cleaning a folder that does not exist must not create it.
    EXPECT_FALSE(fs::exists(home_.file("not-there")));
    EXPECT_TRUE(fs::exists(plain / "servers"));
    EXPECT_EQ(log.text(), "");
}

TEST_F(DataFolderTest, AnEntryThatCannotBeRemovedStaysSilently) {
    // Root may remove read-only files, so the entry that cannot go is a
    // folder with something in it.
    const fs::path data = home_.file("stuck");
    // Here "identity.key" is a folder with a file inside, which remove() refuses.
    touch(data / "identity.key" / "inside");
    libkvel::LogCapture log;
    clean_data_folder(QString::fromStdString(data.string()));
    EXPECT_TRUE(fs::exists(data / "identity.key" / "inside"));
    // The failure goes into an ignored error code, so nothing may appear in the log.
    EXPECT_EQ(log.text(), "");
}

struct GuestRow {
    const char* name;
    // A plain function pointer is enough, since the lambdas in the table capture nothing.
    void (*make)(const fs::path& data);
    bool removed;
};

TEST_F(DataFolderTest, GuestGoesOnlyWhenItHoldsNothingButLeftovers) {
    const GuestRow rows[] = {
        {"nested old names and empty folders",
         [](const fs::path& d) {
             touch(d / "guest" / "identity.key");
             touch(d / "guest" / "a" / "b" / "dht_routing.json");
             touch(d / "guest" / "a" / "dht_routing_v6.json");
             fs::create_directories(d / "guest" / "empty" / "deeper");
         },
         true},
        {"an empty guest", [](const fs::path& d) { fs::create_directories(d / "guest"); }, true},
        {"a user's file beside old names",
         [](const fs::path& d) {
             touch(d / "guest" / "identity.key");
             // One foreign file, even in a subfolder, keeps the whole of "guest", including the
             // old name beside it.
             touch(d / "guest" / "photos" / "holiday.jpg");
         },
         false},
        {"a link inside guest",
         [](const fs::path& d) {
             // The link's target holds nothing but an old name, so a check that followed links
             // would wrongly find leftovers alone. The row fails if links are ever followed.
             touch(d / "elsewhere" / "identity.key");
             fs::create_directories(d / "guest");
             fs::create_directory_symlink(d / "elsewhere", d / "guest" / "link");
         },
         false},
        {"guest itself a link to a folder",
         [](const fs::path& d) {
             // The same trap one level up: the target would pass the check, but "guest" is itself
             // a link and must stay.
             touch(d / "real" / "identity.key");
             fs::create_directory_symlink(d / "real", d / "guest");
         },
         false},
        {"guest a plain file", [](const fs::path& d) { touch(d / "guest", "notes"); }, false},
    };
    int index = 0;
    for (const GuestRow& row : rows) {
        SCOPED_TRACE(row.name);
        const fs::path data = home_.file("guest-case" + std::to_string(index++));
        fs::create_directories(data);
        row.make(data);
        std::vector<fs::path> before;
        // Does not descend into linked folders by default, so a link is listed as one entry and
        // its target's files appear under their real path.
        for (const auto& entry : fs::recursive_directory_iterator(data)) before.push_back(entry.path());
        libkvel::LogCapture log;
        home_.set("TOLVENBRIDGE_DATA_DIR", data.string());
        // Goes through data_folder(), so the variable set above leads the clean-up to this row's
        // folder.
        clean_data_folder(data_folder());
        if (row.removed) {
            // symlink_status() would still report a dangling link, which a plain exists() on the
            // path would miss.
            EXPECT_FALSE(fs::exists(fs::symlink_status(data / "guest")));
            EXPECT_EQ(log.text(), "");
        } else {
            // Whole: every entry there before is there after, links included.
            for (const fs::path& p : before) EXPECT_TRUE(fs::exists(fs::symlink_status(p))) << p;
            // A folder that is kept is mentioned once, however many entries it holds.
            EXPECT_EQ(log.count("\"guest\""), 1u);
        }
    }
}

}  // namespace
}  // namespace tolvenbridge::app
