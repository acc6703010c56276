#include "engine/src/people/people_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "engine/src/people/file_text.h"
#include "engine/src/people/people_logic.h"
#include "engine/src/people/people_testing.h"
#include "libkvel/core/logger_testing.h"

namespace tolvenbridge {
namespace {

mode_t mode_of(const std::string& path) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 0777;
}

size_t entries_in(const std::string& folder) {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(folder)) ++n;
    return n;
}

TEST(PeopleFiles, NoFolderWritesNothingAndGivesAFreshPersonEachTime) {
    const auto first = open_people_files("", "Ann\t");
    const auto second = open_people_files("", "Ann");
    ASSERT_TRUE(first);
    ASSERT_TRUE(second);
    EXPECT_NE(first.value().key.person_id(), second.value().key.person_id());
    EXPECT_EQ(first.value().store.name, "Ann");
}

TEST(PeopleFiles, MissingFolderIsMadePrivateWithKeyAndStore) {
    libkvel::TempDir dir;
    const std::string folder = dir.file("a/b");
    const auto opened = open_people_files(folder, "Ann");
    ASSERT_TRUE(opened);
    EXPECT_EQ(mode_of(folder), 0700u);
    EXPECT_EQ(mode_of(folder + "/home"), 0700u);
    EXPECT_EQ(mode_of(folder + "/person.key"), 0600u);
    EXPECT_EQ(mode_of(folder + "/people.json"), 0600u);
    // A second start finds the same person and store.
    const auto again = open_people_files(folder, "Other");
    ASSERT_TRUE(again);
    EXPECT_EQ(again.value().key.person_id(), opened.value().key.person_id());
    EXPECT_EQ(again.value().store.link, opened.value().store.link);
    EXPECT_EQ(again.value().store.name, "Ann");
}

TEST(PeopleFiles, StoreThatDoesNotReadIsSetAsideBeforeANewOneIsSaved) {
    libkvel::TempDir dir;
    { std::ofstream(dir.file("people.json")) << "{not json"; }
    const auto opened = open_people_files(dir.path(), "Ann");
    ASSERT_TRUE(opened);
    EXPECT_TRUE(opened.value().saving);
    bool kept = false;
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
        if (e.path().filename().string().rfind("people.json.broken-", 0) == 0)
            kept = read_file_text(e.path()).text == std::string("{not json");
    EXPECT_TRUE(kept);
    const LoadedPeople now = load_people(dir.file("people.json"));
    ASSERT_EQ(now.outcome, PeopleFile::Loaded);
    EXPECT_EQ(now.store->name, "Ann");
}

TEST(PeopleFiles, StoreThatCannotBeOpenedIsNeverWrittenOver) {
    libkvel::TempDir dir;
    ASSERT_EQ(::symlink("people.json", dir.file("people.json").c_str()), 0);  // a link to itself
    libkvel::LogCapture log;
    auto opened = open_people_files(dir.path(), "Ann");
    ASSERT_TRUE(opened);
    EXPECT_FALSE(opened.value().saving);
    EXPECT_EQ(log.count("ERROR"), 1u);
    testing::RecordingNode node;
    PeopleLogic logic({dir.path(), "", 600}, {}, opened.value().key, opened.value().store, node,
                      opened.value().saving);
    logic.set_name("Bea");
    logic.save();
    EXPECT_TRUE(std::filesystem::is_symlink(dir.file("people.json")));
    EXPECT_EQ(std::filesystem::read_symlink(dir.file("people.json")), "people.json");
    EXPECT_EQ(entries_in(dir.path()), 3u);  // person.key, home and the link
}

TEST(PeopleFiles, UnreadableKeyIsMalformedAndKept) {
    libkvel::TempDir dir;
    { std::ofstream(dir.file("person.key")) << "garbage\n"; }
    libkvel::LogCapture log;
    const auto opened = open_people_files(dir.path(), "Ann");
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), ErrorCode::Malformed);
    EXPECT_EQ(log.count("the person's key could not be read"), 1u);
    EXPECT_EQ(read_file_text(dir.file("person.key")).text, std::string("garbage\n"));
    EXPECT_FALSE(std::filesystem::exists(dir.file("people.json")));
}

TEST(PeopleFiles, StoredEmptyNameTakesTheConfiguredOne) {
    libkvel::TempDir dir;
    PeopleStore store = new_store("");
    ASSERT_TRUE(save_people(dir.file("people.json"), store));
    const auto opened = open_people_files(dir.path(), "Ann\x01");
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened.value().store.name, "Ann");
    EXPECT_EQ(opened.value().store.link, store.link);
}

}  // namespace
}  // namespace tolvenbridge
