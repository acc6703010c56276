#include "engine/src/people/people_store.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <functional>

#include <sys/stat.h>
#include <unistd.h>

#include "engine/src/people/people_testing.h"
#include "libkvel/core/logger_testing.h"

namespace tolvenbridge {
namespace {

namespace fs = std::filesystem;
using libkvel::Json;
using namespace tolvenbridge::testing;

std::string read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_all(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

TEST(PeopleStoreText, RoundTripsInBothLayouts) {
    const PeopleStore store = sample_store();
    for (const bool pretty : {true, false}) {
        SCOPED_TRACE(pretty ? "pretty" : "compact");
        const std::string text = people_json_text(store, pretty);
        const std::optional<PeopleStore> read = read_people(text);
        ASSERT_TRUE(read.has_value());
        EXPECT_TRUE(same_store(*read, store));
        EXPECT_EQ(pretty, text.find('\n') != std::string::npos);
    }
}

TEST(PeopleStoreText, MembersComeInTheFileOrder) {
    const Json json = write_people(sample_store());
    std::vector<std::string> keys;
    for (const auto& m : json.as_object().members()) keys.push_back(m.key);
    EXPECT_EQ(keys, (std::vector<std::string>{"version", "name", "name_at", "link", "link_at", "room", "room_at",
                                              "friends", "requests", "groups"}));
    EXPECT_EQ(json["version"].kind(), Json::Kind::Int64);
    EXPECT_EQ(json["name_at"].kind(), Json::Kind::UInt64);
    const Json& request = json["requests"].as_array()[1];
    EXPECT_EQ(request["via"].kind(), Json::Kind::Int64);
    // The group made here carries its previous secret and key; the other has neither.
    const auto& first = json["groups"].as_array()[0].as_object();
    const auto& second = json["groups"].as_array()[1].as_object();
    EXPECT_EQ(first.find("key") != nullptr, sample_store().groups.begin()->second.key.has_value());
    EXPECT_NE(first.find("previous") == nullptr, second.find("previous") == nullptr);
}

TEST(PeopleStoreText, ZeroPresenceIsLeftOutAndReadsBackZero) {
    const PeopleStore store = sample_store();
    const Json json = write_people(store);
    const Json::Array& friends = json["friends"].as_array();
    ASSERT_EQ(friends.size(), 2u);
    size_t with_presence = 0;
    for (size_t i = 0; i < friends.size(); ++i) {
        const auto& record = std::next(store.friends.begin(), static_cast<long>(i))->second;
        EXPECT_EQ(friends[i].as_object().find("presence") != nullptr, !is_zero(record.presence));
        with_presence += friends[i].as_object().find("presence") != nullptr;
    }
    EXPECT_EQ(with_presence, 1u);
    const std::optional<PeopleStore> read = read_people(json.dump());
    ASSERT_TRUE(read.has_value());
    EXPECT_TRUE(is_zero(read->friends.at(person_of(0x41)).presence));
}

// Names are cleaned on their way in, so whatever bytes a peer or a damaged
// file gave, the text written is JSON that other readers take.
TEST(PeopleStoreText, OtherReadersTakeEveryFileWritten) {
    PeopleStore hostile = sample_store();
    hostile.name = clean_text("bad \xff\xfe bytes \xc3 cut \xed\xa0\x80 surrogate \x80 stray");
    hostile.friends.begin()->second.name = clean_text(std::string(125, 'a') + "\xf0\x9f\x98\x80" + "z");
    const std::vector<std::pair<const char*, PeopleStore>> stores = {{"sample", sample_store()},
                                                                      {"cleaned from bad bytes", hostile}};
    libkvel::TempDir dir;
    for (const auto& [name, store] : stores) {
        SCOPED_TRACE(name);
        for (const bool pretty : {true, false}) {
            const std::string text = people_json_text(store, pretty);
            EXPECT_TRUE(nlohmann::json::accept(text));
        }
        const std::string path = dir.file("people.json");
        ASSERT_TRUE(save_people(path, store).ok());
        const std::optional<std::string> python =
            command_output("python3 -c 'import sys' && python3 -m json.tool '" + path + "' > /dev/null && echo ok");
        if (!python) {
            // Either python3 is missing or it refused the file: tell which.
            ASSERT_FALSE(command_output("python3 -c 'import json'").has_value()) << "python3 refused " << path;
            continue;
        }
        EXPECT_EQ(*python, "ok");
    }
}

struct CleanCase {
    const char* name;
    std::string in;
    std::string expected;
};

TEST(PeopleStoreText, CleanTextTable) {
    std::string tabbed;
    while (tabbed.size() < 300) tabbed += "ab\tc\nd";
    tabbed.resize(300);
    std::string tabbed_expected;
    for (const char c : tabbed) {
        if (c != '\t' && c != '\n') tabbed_expected += c;
    }
    tabbed_expected.resize(128);
    const std::string umlaut = "\xc3\xa4";
    std::string umlauts;
    for (int i = 0; i < 64; ++i) umlauts += umlaut;
    const std::vector<CleanCase> cases = {
        {"300 bytes with tabs and line feeds", tabbed, tabbed_expected},
        {"127 ASCII bytes and a 2-byte character", std::string(127, 'x') + umlaut, std::string(127, 'x')},
        {"a 4-byte emoji across byte 128", std::string(125, 'x') + "\xf0\x9f\x98\x80" + "z", std::string(125, 'x')},
        {"64 two-byte characters fill 128 bytes", umlauts, umlauts},
        {"a stray continuation byte", "a\x80" "b", "ab"},
        {"a lone 0xFF", "x\xff" "y", "xy"},
        {"a lead byte without its continuation", "\xc3" "a", "a"},
        {"a cut 3-byte character at the end", "ok\xe2\x82", "ok"},
        {"an overlong slash", "\xc0\xaf" "/", "/"},
        {"a surrogate", "\xed\xa0\x80" "s", "s"},
        {"past U+10FFFF", "\xf4\x90\x80\x80" "p", "p"},
        {"the largest character", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
        {"DEL and spaces stay", " \x7f ", " \x7f "},
        {"a NUL inside", std::string("a\0b", 3), "ab"},
        {"empty", "", ""},
    };
    for (const CleanCase& c : cases) {
        const std::string cleaned = clean_text(c.in);
        EXPECT_EQ(cleaned, c.expected) << c.name;
        EXPECT_TRUE(nlohmann::json::accept(Json(cleaned).dump())) << c.name;
    }
    EXPECT_EQ(clean_name("  \tTeam  A \n "), "Team  A");
    EXPECT_EQ(clean_name("   "), "");
}

TEST(PeopleStoreText, CutAtCharacterTable) {
    const std::vector<CleanCase> cases = {
        {"short text stays", "abc", "abc"},
        {"ASCII cut at the limit", std::string(300, 'a'), std::string(255, 'a')},
        {"2-byte character across the limit", std::string(254, 'a') + "\xc3\xa4", std::string(254, 'a')},
        {"2-byte character ending at the limit", std::string(253, 'a') + "\xc3\xa4" + "b",
         std::string(253, 'a') + "\xc3\xa4"},
        {"4-byte character across the limit", std::string(253, 'a') + "\xf0\x9f\x98\x80",
         std::string(253, 'a')},
    };
    for (const CleanCase& c : cases) EXPECT_EQ(cut_at_character(c.in, 255), c.expected) << c.name;
}

TEST(PeopleStoreText, NewStoreDrawsItsValues) {
    const uint64_t before = now_seconds();
    const PeopleStore a = new_store("Ana\tB");
    const PeopleStore b = new_store("Ana");
    EXPECT_EQ(a.name, "AnaB");
    EXPECT_EQ(a.name_at, 0u);
    EXPECT_GE(a.link_at, before);
    EXPECT_EQ(a.link_at, a.room_at);
    EXPECT_FALSE(is_zero(a.link));
    EXPECT_NE(a.link, b.link);
    EXPECT_NE(a.link, a.room);
    EXPECT_TRUE(a.friends.empty() && a.requests.empty() && a.groups.empty());
}

struct FieldCase {
    const char* name;
    std::function<void(Json&)> change;
    // Checks the store read; nullptr means no store.
    std::function<void(const PeopleStore&)> check;
};

Json& nth(Json& json, const char* list, size_t i) { return json[list].as_array()[i]; }

TEST(PeopleStoreRead, FieldReaderTable) {
    const PeopleStore sample = sample_store();
    const Id32 made = sample.groups.begin()->first;
    const Id32 joined = std::next(sample.groups.begin())->first;
    const std::vector<FieldCase> cases = {
        {"unchanged", [](Json&) {}, [&](const PeopleStore& s) { EXPECT_TRUE(same_store(s, sample)); }},
        {"a link of 21 characters refuses the store", [](Json& j) { j["link"] = std::string(21, 'A'); }, nullptr},
        {"a link of 23 characters refuses the store", [](Json& j) { j["link"] = std::string(23, 'A'); }, nullptr},
        {"a room that is a number refuses the store", [](Json& j) { j["room"] = 5; }, nullptr},
        {"no link refuses the store", [](Json& j) { j["link"] = Json(); }, nullptr},
        {"no friends", [](Json& j) { j["friends"] = Json(); },
         [&](const PeopleStore& s) {
             EXPECT_TRUE(s.friends.empty());
             EXPECT_EQ(s.requests, sample.requests);
         }},
        {"a friend without shared is dropped", [](Json& j) { nth(j, "friends", 0)["shared"] = Json(); },
         [&](const PeopleStore& s) {
             EXPECT_EQ(s.friends.size(), 1u);
             EXPECT_EQ(s.friends.count(person_of(0x42)), 1u);
         }},
        {"a request whose person has 63 digits is dropped",
         [](Json& j) {
             std::string& person = nth(j, "requests", 0)["person"].as_string();
             person.pop_back();
         },
         [&](const PeopleStore& s) { EXPECT_EQ(s.requests.size(), 1u); }},
        {"a group without secret is dropped", [](Json& j) { nth(j, "groups", 0)["secret"] = Json(); },
         [&](const PeopleStore& s) {
             EXPECT_EQ(s.groups.size(), 1u);
             EXPECT_EQ(s.groups.count(joined), 1u);
         }},
        {"a foreign group key is dropped",
         [](Json& j) { nth(j, "groups", 0)["key"] = base64url_encode(fixed_person_key(0x47).seed); },
         [&](const PeopleStore& s) {
             EXPECT_FALSE(s.groups.at(made).key.has_value());
             EXPECT_EQ(s.groups.at(made).log.size(), 2u);
         }},
        {"a log of another group leaves an empty log",
         [](Json& j) { nth(j, "groups", 0)["log"] = Json(nth(j, "groups", 1)["log"]); },
         [&](const PeopleStore& s) {
             EXPECT_TRUE(s.groups.at(made).log.empty());
             EXPECT_EQ(s.groups.at(made).secret, sample.groups.at(made).secret);
         }},
        {"a log with one flipped signature bit leaves an empty log",
         [](Json& j) {
             std::string& log = nth(j, "groups", 0)["log"].as_string();
             log[log.size() - 10] = log[log.size() - 10] == 'A' ? 'B' : 'A';
         },
         [&](const PeopleStore& s) {
             EXPECT_TRUE(s.groups.at(made).log.empty());
             EXPECT_EQ(s.groups.at(made).key, sample.groups.at(made).key);
         }},
        {"a log of five characters leaves an empty log", [](Json& j) { nth(j, "groups", 0)["log"] = "AQAAA"; },
         [&](const PeopleStore& s) { EXPECT_TRUE(s.groups.at(made).log.empty()); }},
        {"members that are not ids are skipped",
         [](Json& j) {
             Json& members = nth(j, "groups", 0)["members"];
             members.push_back(7);
             members.push_back("nothex");
         },
         [&](const PeopleStore& s) { EXPECT_EQ(s.groups.at(made).members, sample.groups.at(made).members); }},
        {"float and string times read 0",
         [](Json& j) {
             nth(j, "friends", 0)["since"] = 10.0;
             nth(j, "friends", 0)["at"] = "20";
             j["name_at"] = true;
         },
         [&](const PeopleStore& s) {
             EXPECT_EQ(s.friends.at(person_of(0x41)).since, 0u);
             EXPECT_EQ(s.friends.at(person_of(0x41)).at, 0u);
             EXPECT_EQ(s.name_at, 0u);
         }},
        {"a signed time reads as its 64 bits", [](Json& j) { j["room_at"] = int64_t{-1}; },
         [&](const PeopleStore& s) { EXPECT_EQ(s.room_at, UINT64_MAX); }},
        {"removed 1 reads false", [](Json& j) { nth(j, "friends", 1)["removed"] = 1; },
         [&](const PeopleStore& s) { EXPECT_FALSE(s.friends.at(person_of(0x42)).removed); }},
        {"via true reads 0", [](Json& j) { nth(j, "requests", 1)["via"] = true; },
         [&](const PeopleStore& s) { EXPECT_EQ(s.requests.at(person_of(0x44)).via, 0); }},
        {"via 2 reads 0", [](Json& j) { nth(j, "requests", 1)["via"] = 2; },
         [&](const PeopleStore& s) { EXPECT_EQ(s.requests.at(person_of(0x44)).via, 0); }},
        {"a later duplicate friend replaces the first",
         [](Json& j) {
             Json copy = nth(j, "friends", 0);
             copy["name"] = "Zed";
             j["friends"].push_back(std::move(copy));
         },
         [&](const PeopleStore& s) {
             EXPECT_EQ(s.friends.size(), 2u);
             EXPECT_EQ(s.friends.at(person_of(0x41)).name, "Zed");
         }},
        {"a name with control bytes is cleaned", [](Json& j) { j["name"] = "a\tb\n\xff"; },
         [&](const PeopleStore& s) { EXPECT_EQ(s.name, "ab"); }},
        {"a name that is a number reads empty", [](Json& j) { j["name"] = 3; },
         [&](const PeopleStore& s) { EXPECT_EQ(s.name, ""); }},
        {"elements that are not objects are skipped",
         [](Json& j) {
             j["friends"].push_back(1);
             j["requests"].push_back("x");
             j["groups"].push_back(Json::array());
         },
         [&](const PeopleStore& s) { EXPECT_TRUE(same_store(s, sample)); }},
        {"a presence of 15 bytes keeps zero",
         [](Json& j) { nth(j, "friends", 1)["presence"] = base64url_encode(filled<15>(1)); },
         [&](const PeopleStore& s) { EXPECT_TRUE(is_zero(s.friends.at(person_of(0x42)).presence)); }},
    };
    for (const FieldCase& c : cases) {
        SCOPED_TRACE(c.name);
        Json json = write_people(sample);
        c.change(json);
        const std::optional<PeopleStore> read = read_people(json.dump());
        ASSERT_EQ(read.has_value(), c.check != nullptr);
        if (c.check) c.check(*read);
    }
}

TEST(PeopleStoreRead, TextsThatAreNoStore) {
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"empty", ""},
        {"not JSON", "people"},
        {"an array", "[]"},
        {"a cut object", people_json_text(sample_store(), false).substr(0, 100)},
        {"an empty object", "{}"},
    };
    for (const auto& [name, text] : cases) EXPECT_FALSE(read_people(text).has_value()) << name;
    EXPECT_TRUE(read_people("\xef\xbb\xbf" + people_json_text(sample_store(), true)).has_value()) << "a BOM";
}

TEST(PeopleStoreRead, HeldLogsCostNoSignatureCheck) {
    const PeopleStore local = sample_store();
    const std::string text = people_json_text(local, false);
    const uint64_t before = group_signature_checks();
    const std::optional<PeopleStore> read = read_people(text, &local);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(group_signature_checks(), before);
    PeopleStore merged = local;
    EXPECT_FALSE(merge_people(merged, *read));
    EXPECT_EQ(group_signature_checks(), before);
    // Without the held store each entry is checked once.
    ASSERT_TRUE(read_people(text).has_value());
    EXPECT_EQ(group_signature_checks(), before + 4);
}

// A maker device resetting the group's link: a new secret whose proof a
// new membership entry carries.
void reset_link(GroupRecord& group, const Secret16& secret, uint64_t at) {
    const PersonKey key = key_from_seed(*group.key);
    std::vector<PersonId> members(group.members.begin(), group.members.end());
    sign_group_change(group.log, key, kGroupChangeMembership, write_membership(group_secret_proof(group.id, secret), members));
    group.previous = group.secret;
    group.secret = secret;
    group.at = at;
}

struct MergeCase {
    const char* name;
    std::function<void(PeopleStore& local, PeopleStore& received)> prepare;
    bool changed;
    std::function<void(const PeopleStore& merged)> check;
};

TEST(PeopleStoreMerge, MergeTable) {
    const PeopleStore sample = sample_store();
    const Id32 made = sample.groups.begin()->first;
    const Id32 joined = std::next(sample.groups.begin())->first;
    const PersonId ana = person_of(0x41);
    const std::vector<MergeCase> cases = {
        {"a copy changes nothing", [](PeopleStore&, PeopleStore&) {}, false,
         [&](const PeopleStore& m) { EXPECT_TRUE(same_store(m, sample)); }},
        {"an older friend leaves the local one",
         [&](PeopleStore&, PeopleStore& r) {
             r.friends[ana].name = "Old";
             r.friends[ana].at = 5;
         },
         false, [&](const PeopleStore& m) { EXPECT_EQ(m.friends.at(ana), sample.friends.at(ana)); }},
        {"a friend of equal time leaves the local one", [&](PeopleStore&, PeopleStore& r) { r.friends[ana].name = "Same"; },
         false, [&](const PeopleStore& m) { EXPECT_EQ(m.friends.at(ana).name, "Ana"); }},
        {"a newer friend replaces the local one whole",
         [&](PeopleStore&, PeopleStore& r) {
             r.friends[ana] = FriendRecord{"New", filled<32>(9), filled<16>(8), 1, 99, true};
         },
         true, [&](const PeopleStore& m) { EXPECT_EQ(m.friends.at(ana), (FriendRecord{"New", filled<32>(9), filled<16>(8), 1, 99, true})); }},
        {"an unknown friend arrives", [&](PeopleStore& l, PeopleStore&) { l.friends.erase(ana); }, true,
         [&](const PeopleStore& m) { EXPECT_EQ(m.friends.at(ana), sample.friends.at(ana)); }},
        {"a newer request replaces the local one",
         [&](PeopleStore&, PeopleStore& r) {
             r.requests[person_of(0x43)].gone = true;
             r.requests[person_of(0x43)].at = 1000;
         },
         true, [&](const PeopleStore& m) { EXPECT_TRUE(m.requests.at(person_of(0x43)).gone); }},
        {"a newer name wins and an older link loses",
         [&](PeopleStore&, PeopleStore& r) {
             r.name = "Renamed";
             r.name_at += 1;
             r.link = filled<16>(0xEE);
             r.link_at -= 1;
         },
         true,
         [&](const PeopleStore& m) {
             EXPECT_EQ(m.name, "Renamed");
             EXPECT_EQ(m.link, sample.link);
         }},
        {"an unknown group arrives whole", [&](PeopleStore& l, PeopleStore&) { l.groups.erase(joined); }, true,
         [&](const PeopleStore& m) { EXPECT_TRUE(same_group(m.groups.at(joined), sample.groups.at(joined))); }},
        {"a key is taken where none was held", [&](PeopleStore& l, PeopleStore&) { l.groups.at(made).key.reset(); }, true,
         [&](const PeopleStore& m) { EXPECT_EQ(m.groups.at(made).key, sample.groups.at(made).key); }},
        {"a held key stays when the received group has none",
         [&](PeopleStore&, PeopleStore& r) { r.groups.at(made).key.reset(); }, false,
         [&](const PeopleStore& m) { EXPECT_EQ(m.groups.at(made).key, sample.groups.at(made).key); }},
        {"members only grow",
         [&](PeopleStore& l, PeopleStore& r) {
             l.groups.at(made).members.insert(person_of(0x50));
             r.groups.at(made).members.insert(person_of(0x51));
         },
         true,
         [&](const PeopleStore& m) {
             EXPECT_EQ(m.groups.at(made).members.count(person_of(0x50)), 1u);
             EXPECT_EQ(m.groups.at(made).members.count(person_of(0x51)), 1u);
         }},
        {"a newer left flag travels",
         [&](PeopleStore&, PeopleStore& r) {
             r.groups.at(made).left = true;
             r.groups.at(made).at += 1;
         },
         true, [&](const PeopleStore& m) { EXPECT_TRUE(m.groups.at(made).left); }},
        {"a received reset the local log lacks moves the secret on",
         [&](PeopleStore&, PeopleStore& r) { reset_link(r.groups.at(made), filled<16>(0xA1), 1'700'000'300); }, true,
         [&](const PeopleStore& m) {
             EXPECT_EQ(m.groups.at(made).secret, filled<16>(0xA1));
             EXPECT_EQ(m.groups.at(made).previous, sample.groups.at(made).secret);
         }},
        {"a newer record naming a secret the log does not confirm keeps the confirmed one",
         [&](PeopleStore&, PeopleStore& r) {
             r.groups.at(made).secret = filled<16>(0xB1);
             r.groups.at(made).at += 10;
         },
         true,
         [&](const PeopleStore& m) {
             const GroupRecord& g = m.groups.at(made);
             EXPECT_EQ(g.secret, sample.groups.at(made).secret);
             EXPECT_TRUE(group_secret_ok(g.log, g.id, g.secret));
         }},
    };
    for (const MergeCase& c : cases) {
        SCOPED_TRACE(c.name);
        PeopleStore local = sample;
        PeopleStore received = sample;
        c.prepare(local, received);
        EXPECT_EQ(merge_people(local, received), c.changed);
        c.check(local);
        // What was merged once merges again without a change.
        EXPECT_FALSE(merge_people(local, received));
    }
}

TEST(PeopleStoreMerge, TwoMakerDevicesResettingEndOnTheConfirmedSecret) {
    const PeopleStore sample = sample_store();
    const Id32 made = sample.groups.begin()->first;
    const std::vector<std::pair<uint64_t, uint64_t>> times = {{300, 301}, {301, 300}, {300, 300}};
    for (const auto& [at_a, at_b] : times) {
        SCOPED_TRACE(::testing::Message() << "times " << at_a << " and " << at_b);
        PeopleStore a = sample;
        PeopleStore b = sample;
        reset_link(a.groups.at(made), filled<16>(0xA1), 1'700'000'000 + at_a);
        reset_link(b.groups.at(made), filled<16>(0xB2), 1'700'000'000 + at_b);
        const PeopleStore a_before = a;
        EXPECT_TRUE(merge_people(a, b));
        EXPECT_TRUE(merge_people(b, a_before));
        const GroupRecord& ga = a.groups.at(made);
        const GroupRecord& gb = b.groups.at(made);
        EXPECT_EQ(ga.log.entries(), gb.log.entries());
        EXPECT_EQ(ga.secret, gb.secret);
        EXPECT_TRUE(ga.secret == filled<16>(0xA1) || ga.secret == filled<16>(0xB2));
        EXPECT_TRUE(group_secret_ok(ga.log, made, ga.secret));
        EXPECT_TRUE(group_secret_ok(gb.log, made, gb.secret));
    }
}

class PeopleStoreFile : public ::testing::Test {
protected:
    libkvel::TempDir dir;
    std::string path = dir.file("people.json");
};

TEST_F(PeopleStoreFile, SavedStoreLoadsBackPrivate) {
    ASSERT_TRUE(save_people(dir.file("sub/people.json"), sample_store()).ok());
    struct stat st {};
    ASSERT_EQ(::stat(dir.file("sub/people.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const LoadedPeople loaded = load_people(dir.file("sub/people.json"));
    ASSERT_EQ(loaded.outcome, PeopleFile::Loaded);
    EXPECT_TRUE(same_store(*loaded.store, sample_store()));
    EXPECT_NE(read_all(dir.file("sub/people.json")).find("\n  \"name\": "), std::string::npos);
}

TEST_F(PeopleStoreFile, LoadTellsTheOutcomesApart) {
    write_all(dir.file("broken.json"), "{\"link\": 1}");
    ASSERT_EQ(::symlink("loop.json", dir.file("loop.json").c_str()), 0);
    ASSERT_TRUE(save_people(dir.file("good.json"), sample_store()).ok());
    const std::vector<std::pair<const char*, PeopleFile>> cases = {
        {"missing.json", PeopleFile::Missing},
        {"loop.json", PeopleFile::Unavailable},
        {"broken.json", PeopleFile::Broken},
        {"good.json", PeopleFile::Loaded},
    };
    for (const auto& [name, outcome] : cases) {
        const LoadedPeople loaded = load_people(dir.file(name));
        EXPECT_EQ(loaded.outcome, outcome) << name;
        EXPECT_EQ(loaded.store.has_value(), outcome == PeopleFile::Loaded) << name;
    }
}

TEST_F(PeopleStoreFile, BrokenFileIsSetAsideAndANewStoreWritten) {
    write_all(path, "not a store");
    ASSERT_EQ(load_people(path).outcome, PeopleFile::Broken);
    libkvel::LogCapture capture;
    const std::optional<std::string> aside = set_aside_broken_people(path, 1'700'000'000);
    ASSERT_EQ(aside, path + ".broken-1700000000");
    EXPECT_EQ(read_all(*aside), "not a store");
    EXPECT_FALSE(fs::exists(path));
    EXPECT_NE(capture.text().find("WARN"), std::string::npos);
    EXPECT_NE(capture.text().find("set aside as " + *aside), std::string::npos);
    ASSERT_TRUE(save_people(path, sample_store()).ok());
    EXPECT_EQ(load_people(path).outcome, PeopleFile::Loaded);
    EXPECT_EQ(read_all(*aside), "not a store");
}

TEST_F(PeopleStoreFile, TwoBrokenFilesInOneSecondKeepBothCopies) {
    std::vector<std::string> names;
    for (const char* text : {"first broken", "second broken", "third broken"}) {
        write_all(path, text);
        const std::optional<std::string> aside = set_aside_broken_people(path, 1'700'000'000);
        ASSERT_TRUE(aside.has_value()) << text;
        names.push_back(*aside);
        EXPECT_EQ(read_all(*aside), text);
    }
    EXPECT_EQ(names, (std::vector<std::string>{path + ".broken-1700000000", path + ".broken-1700000000-2",
                                               path + ".broken-1700000000-3"}));
    EXPECT_EQ(read_all(names[0]), "first broken");
}

TEST_F(PeopleStoreFile, AFileThatCannotBeOpenedIsLeftAsItIs) {
    ASSERT_EQ(::symlink("people.json", path.c_str()), 0);
    EXPECT_EQ(load_people(path).outcome, PeopleFile::Unavailable);
    EXPECT_TRUE(fs::is_symlink(path));
    EXPECT_EQ(fs::read_symlink(path), "people.json");
}

TEST_F(PeopleStoreFile, SetAsideWithoutAFileSaysSo) {
    EXPECT_FALSE(set_aside_broken_people(path, 1).has_value());
}

}  // namespace
}  // namespace tolvenbridge
