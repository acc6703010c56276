#include "engine/src/people/known_servers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <sys/stat.h>
#include <unistd.h>

namespace tolvenbridge {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kNow = 1'800'000'000LL * kTicksPerSecond;

struct LineCase {
    const char* name;
    std::string line;
    std::optional<std::pair<ServerAddress, int64_t>> expected;
};

TEST(ServerLines, ParseTable) {
    const std::vector<LineCase> cases = {
        {"ipv4 with port", "192.0.2.1:7700 42", std::pair{ServerAddress{"192.0.2.1", 7700}, int64_t{42}}},
        {"bracketed v6", "[2001:db8::1]:7701 5", std::pair{ServerAddress{"2001:db8::1", 7701}, int64_t{5}}},
        {"negative time", "a.example:1 -1", std::pair{ServerAddress{"a.example", 1}, int64_t{-1}}},
        {"largest that fits in ticks", "a:1 922337203685", std::pair{ServerAddress{"a", 1}, int64_t{922337203685}}},
        {"smallest that fits in ticks", "a:1 -922337203685",
         std::pair{ServerAddress{"a", 1}, int64_t{-922337203685}}},
        {"overflows in ticks", "a:1 922337203686", std::nullopt},
        {"negative overflow in ticks", "a:1 -922337203686", std::nullopt},
        {"overflows 64 bits", "a:1 9223372036854775808", std::nullopt},
        {"huge", "a:1 99999999999999999999999999", std::nullopt},
        {"no port", "192.0.2.1 42", std::nullopt},
        {"two spaces", "192.0.2.1:7700  42", std::nullopt},
        {"letter after digits", "192.0.2.1:7700 42x", std::nullopt},
        {"carriage return after digits", "192.0.2.1:7700 42\r", std::nullopt},
        {"no digits", "192.0.2.1:7700 ", std::nullopt},
        {"only a sign", "192.0.2.1:7700 -", std::nullopt},
        {"no space", "192.0.2.1:7700", std::nullopt},
        {"leading space", " 192.0.2.1:7700 42", std::nullopt},
        {"plus sign", "192.0.2.1:7700 +42", std::nullopt},
        {"unbracketed v6", "2001:db8::1:7700 1", std::nullopt},
        {"port 0", "a:0 1", std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const LineCase& c : cases) {
        const auto parsed = parse_server_line(c.line);
        EXPECT_EQ(parsed, c.expected) << c.name;
    }
}

class KnownServersFile : public ::testing::Test {
protected:
    void SetUp() override {
        char name[] = "/tmp/tb-servers-XXXXXX";
        ASSERT_NE(::mkdtemp(name), nullptr);
        folder_ = name;
        path_ = (folder_ / "servers").string();
    }
    void TearDown() override { fs::remove_all(folder_); }
    void write(const std::string& text) {
        std::ofstream out(path_, std::ios::binary);
        out << text;
    }
    std::string read() const {
        std::ifstream in(path_, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    fs::path folder_;
    std::string path_;
};

std::vector<std::string> hosts(const std::vector<ServerAddress>& servers) {
    std::vector<std::string> out;
    for (const ServerAddress& s : servers) out.push_back(format_hint(s));
    return out;
}

TEST_F(KnownServersFile, LoadSkipsBadLinesAndPrunes) {
    const int64_t now_seconds = kNow / kTicksPerSecond;
    const int64_t thirty_days = kKnownServerMaxAge / kTicksPerSecond;
    write("fresh.example:1 " + std::to_string(now_seconds - 10) + "\n" + "bad line\n" +
          "old.example:2 " + std::to_string(now_seconds - thirty_days - 1) + "\n" +
          "edge.example:3 " + std::to_string(now_seconds - thirty_days) + "\n" +
          "future.example:4 " + std::to_string(now_seconds + 1000) + "\n" + "minus.example:5 -1\n" +
          "overflow.example:6 922337203686\n" + "fresh.example:1 " + std::to_string(now_seconds - 100) + "\n" +
          "[2001:db8::1]:7 " + std::to_string(now_seconds - 20) + "\n");
    const KnownServers store = load_known_servers(path_, {ServerAddress{"edge.example", 3}}, kNow);
    EXPECT_EQ(hosts(store.known_servers()),
              (std::vector<std::string>{"edge.example:3", "future.example:4", "fresh.example:1", "[2001:db8::1]:7"}));
    const auto entries = store.entries();
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[1].last_seen, (now_seconds - 10) * kTicksPerSecond);
}

TEST_F(KnownServersFile, KeepsTheNewestSixtyFour) {
    std::string text;
    for (int i = 0; i < 70; ++i) {
        text += "s" + std::to_string(i) + ".example:7700 " + std::to_string(kNow / kTicksPerSecond - i) + "\n";
    }
    write(text);
    const KnownServers store = load_known_servers(path_, {}, kNow);
    const auto entries = store.entries();
    ASSERT_EQ(entries.size(), kKnownServerLimit);
    EXPECT_EQ(entries.front().address.host, "s0.example");
    EXPECT_EQ(entries.back().address.host, "s63.example");
}

TEST_F(KnownServersFile, LearnMergesSavesAndReloads) {
    const std::string nested = (folder_ / "new" / "servers").string();
    KnownServers store = load_known_servers(nested, {ServerAddress{"default.example", 7700}}, kNow);
    const int64_t later = kNow + 5 * kTicksPerSecond;
    store.learn_servers({ServerAddress{"a.example", 1}, ServerAddress{"::1", 2}, ServerAddress{"default.example", 7700}},
                        later);
    // A stored time newer than now is kept.
    store.learn_servers({ServerAddress{"a.example", 1}}, kNow);
    EXPECT_EQ(hosts(store.known_servers()),
              (std::vector<std::string>{"default.example:7700", "a.example:1", "[::1]:2"}));
    const KnownServers reloaded = load_known_servers(nested, {}, later);
    const auto entries = reloaded.entries();
    ASSERT_EQ(entries.size(), 3u);
    for (const auto& entry : entries) EXPECT_EQ(entry.last_seen, later) << format_hint(entry.address);
    EXPECT_FALSE(fs::exists(nested + ".new"));
    struct stat info{};
    ASSERT_EQ(::stat(nested.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((folder_ / "new").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

// A server reporting a flood of addresses: the store keeps the 64 it would
// keep anyway, stored ones still gain the new time, and what it holds stays
// bounded while it learns.
TEST_F(KnownServersFile, LearningAFloodKeepsTheFirstSixtyFour) {
    KnownServers store = load_known_servers(path_, {}, kNow);
    store.learn_servers({ServerAddress{"stored.example", 1}}, kNow);
    std::vector<ServerAddress> flood;
    for (int i = 0; i < 20000; ++i) flood.push_back(ServerAddress{"f" + std::to_string(i) + ".example", 7700});
    flood.push_back(ServerAddress{"stored.example", 1});
    const int64_t later = kNow + kTicksPerSecond;
    store.learn_servers(flood, later);
    const auto entries = store.entries();
    ASSERT_EQ(entries.size(), kKnownServerLimit);
    EXPECT_EQ(entries.front().address.host, "stored.example");
    EXPECT_EQ(entries.front().last_seen, later);
    EXPECT_EQ(entries[1].address.host, "f0.example");
    EXPECT_EQ(entries.back().address.host, "f62.example");
}

TEST_F(KnownServersFile, MissingOrEmptyPathGivesDefaultsOnly) {
    const KnownServers missing = load_known_servers(path_, {ServerAddress{"d.example", 1}}, kNow);
    EXPECT_EQ(hosts(missing.known_servers()), (std::vector<std::string>{"d.example:1"}));
    KnownServers nowhere = load_known_servers("", {}, kNow);
    nowhere.learn_servers({ServerAddress{"x.example", 9}}, kNow);
    EXPECT_EQ(hosts(nowhere.known_servers()), (std::vector<std::string>{"x.example:9"}));
    EXPECT_FALSE(fs::exists(path_));
}

TEST(DefaultServers, BuiltInListHoldsOneServerOnTheDefaultPort) {
    const std::vector<ServerAddress> servers = default_servers();
    ASSERT_EQ(servers.size(), 1u);
    EXPECT_EQ(servers[0].port, kDefaultServerPort);
}

}  // namespace
}  // namespace tolvenbridge
