/*
 * Tests the record table through its public methods and real files in a temporary directory. Most
 * cases either feed hand-written JSON through the fixture's loaded() or build records with
 * note_connected and save them, then check the table with find, size, prune or select. Times are
 * small made-up numbers passed in as now, so no result depends on the clock. Expected values
 * follow from the ranking and age rules, with inputs chosen so that single rules decide the
 * outcome.
 */
#include "libkvel/peers/peer_records.h"

#include "libkvel/core/file_util.h"
#include "libkvel/core/logger_testing.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <memory>

namespace libkvel {
namespace {

Address addr(const char* host, uint16_t port) { return Address::from_host_port(host, port); }

// Fills every byte with one value, so any fill but 0 gives an id that counts as present.
PeerId id_of(uint8_t fill) {
    PeerId id;
    id.bytes.fill(fill);
    return id;
}

// Each test gets its own directory and one path in it, which all stores of that test share. Two
// stores on that path therefore stand for two runs of the program.
class PeerRecordsTest : public ::testing::Test {
protected:
    std::string path() const { return dir_.file("peers.json"); }
    // A failed ASSERT here returns from this helper only; the calling test runs on, though it is
    // marked as failed.
    void write(const std::string& text) const { ASSERT_TRUE(create_file(path().c_str(), text.c_str())); }
    // The reference stays valid across later calls, because kept_ owns each store through a
    // pointer and its growth moves only the pointers. A second call overwrites the file but leaves
    // earlier stores as they were.
    PeerRecords& loaded(const std::string& text) {
        write(text);
        kept_.push_back(std::make_unique<PeerRecords>(path()));
        kept_.back()->load();
        return *kept_.back();
    }

    TempDir dir_;
    std::vector<std::unique_ptr<PeerRecords>> kept_;
};

TEST_F(PeerRecordsTest, SavedRecordsLoadBackEqual) {
    PeerRecords records(path());
    records.note_connected(addr("192.0.2.7", 7700), id_of(0xAB), 1000);
    records.note_connected(addr("192.0.2.7", 7700), id_of(0xAB), 1500);
    // Comes after the second connection, which would have reset the streak to 0; so a non-zero
    // streak reaches the file.
    records.note_failure(addr("192.0.2.7", 7700));
    records.note_connected(addr("2001:db8::1", 7701), PeerId{}, 2000);
    ASSERT_TRUE(records.save());

    PeerRecords again(path());
    again.load();
    EXPECT_EQ(again.size(), 2u);
    // Compares whole records, so a field lost on the way to or from the file would show here.
    for (const Address& a : {addr("192.0.2.7", 7700), addr("2001:db8::1", 7701)}) {
        EXPECT_EQ(again.find(a), records.find(a)) << a.to_string();
    }
    const PeerRecord v4 = *again.find(addr("192.0.2.7", 7700));
    EXPECT_EQ(v4.peer, id_of(0xAB));
    EXPECT_EQ(v4.first_seen, 1000u);
    EXPECT_EQ(v4.last_seen, 1500u);
    EXPECT_EQ(v4.connect_count, 2u);
    EXPECT_EQ(v4.fail_streak, 1u);

    // The v6 record has no id, and so the file names none for it.
    const std::string text = read_text(path());
    EXPECT_NE(text.find("\"ip\": \"2001:db8::1\""), std::string::npos) << text;
    // The first and last match are at the same place only if the key does not occur twice.
    EXPECT_EQ(text.find("\"id\""), text.rfind("\"id\"")) << text;
}

TEST_F(PeerRecordsTest, EmptyStoreIsWrittenAsEmptyArray) {
    PeerRecords records(path());
    ASSERT_TRUE(records.save());
    EXPECT_EQ(read_text(path()), "[]");
}

TEST_F(PeerRecordsTest, SavedFileIsPrivateAndReplacedWhole) {
    write("stale text that must go");
    // Starts from a file others may read, so the 0600 below must come from save() and not from a
    // mode that was already there.
    ASSERT_EQ(::chmod(path().c_str(), 0644), 0);
    PeerRecords records(path());
    records.note_connected(addr("192.0.2.7", 7700), id_of(1), 10);
    ASSERT_TRUE(records.save());
    struct stat st {};
    ASSERT_EQ(::stat(path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
        (void)entry;
        // Counts every entry in the directory; anything beyond the record file itself would be a
        // leftover of the save.
        ++files;
    }
    EXPECT_EQ(files, 1u) << "a temporary file was left behind";
    EXPECT_EQ(read_text(path()).find("stale"), std::string::npos);
}

TEST_F(PeerRecordsTest, FileElementsAreReadByTheirRules) {
    const std::string id64(64, 'a');
    const std::string id63(63, 'a');
    PeerRecords& records = loaded(R"([
      {"ip": "192.0.2.1", "port": 1, "id": ")" + id64 + R"(", "connect_count": 1},
      {"ip": "192.0.2.1", "port": 1, "connect_count": 7},
      {"ip": "192.0.2.2", "port": 0},
      {"ip": "not an address", "port": 5},
      {"port": 5},
      {"ip": "192.0.2.3", "port": 65539},
      {"ip": "192.0.2.4", "port": 4, "id": ")" + id63 + R"("},
      {"ip": "192.0.2.5", "port": "5"},
      {"ip": "192.0.2.6", "port": 6, "last_seen": 1.5},
      {"ip": "192.0.2.7", "port": 7, "connect_count": 4294967297, "fail_streak": 2},
      42, "text", [1]
    ])");
    EXPECT_EQ(records.size(), 4u);
    // The later element of one address wins, whole.
    ASSERT_TRUE(records.find(addr("192.0.2.1", 1)));
    EXPECT_EQ(records.find(addr("192.0.2.1", 1))->connect_count, 7u);
    // The first element had a good id; it is gone because the second, which names none, replaced
    // the record instead of being merged into it.
    EXPECT_TRUE(records.find(addr("192.0.2.1", 1))->peer.is_zero());
    // The port is taken to 16 bits.
    EXPECT_TRUE(records.find(addr("192.0.2.3", 3)));
    ASSERT_TRUE(records.find(addr("192.0.2.4", 4)));
    EXPECT_TRUE(records.find(addr("192.0.2.4", 4))->peer.is_zero());
    ASSERT_TRUE(records.find(addr("192.0.2.7", 7)));
    // 4294967297 is 2^32 + 1, so 1 remains in 32 bits.
    EXPECT_EQ(records.find(addr("192.0.2.7", 7))->connect_count, 1u);
    EXPECT_EQ(records.find(addr("192.0.2.7", 7))->fail_streak, 2u);

    // A 63-digit id is no id, so none is written back.
    ASSERT_TRUE(records.save());
    // Holds for the whole file, as the only valid id in the input went with the replaced first
    // element.
    EXPECT_EQ(read_text(path()).find("\"id\""), std::string::npos);
}

TEST_F(PeerRecordsTest, FilesThatHoldNoRecordList) {
    struct Row {
        const char* name;
        const char* text;
        // Whether load() should rename the file to ".bad". An empty array and an empty file are
        // valid ways to hold no records and stay in place.
        bool set_aside;
    } rows[] = {
        {"empty_array", "[]", false},
        {"empty_file", "", false},
        {"object", R"({"ip": "192.0.2.1", "port": 1})", true},
        {"not_json", R"([{"ip": "192.0.2.1", "port": 1},)", true},
        {"binary", "\x01\x02\xff", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The rows share one directory, so a file set aside by an earlier row would otherwise be
        // taken for this row's.
        std::filesystem::remove(path() + ".bad");
        PeerRecords& records = loaded(row.text);
        EXPECT_EQ(records.size(), 0u);
        EXPECT_EQ(file_exists((path() + ".bad").c_str()), row.set_aside);
        // Being set aside is a move, not a copy: exactly one of the two names exists after each
        // row.
        EXPECT_EQ(file_exists(path().c_str()), !row.set_aside);
    }
}

TEST_F(PeerRecordsTest, MissingFileLoadsNothingAndSaveCreatesIt) {
    PeerRecords records(path());
    records.load();
    EXPECT_EQ(records.size(), 0u);
    records.note_connected(addr("192.0.2.9", 9), PeerId{}, 5);
    ASSERT_TRUE(records.save());
    PeerRecords again(path());
    again.load();
    EXPECT_EQ(again.size(), 1u);
}

TEST_F(PeerRecordsTest, NoteConnectedAndFailure) {
    PeerRecords records(path());
    // Must come before any connection to this address, while it still has no record.
    records.note_failure(addr("192.0.2.1", 1));
    EXPECT_EQ(records.size(), 0u) << "a failure alone makes no record";

    records.note_connected(addr("192.0.2.1", 1), id_of(3), 100);
    PeerRecord r = *records.find(addr("192.0.2.1", 1));
    EXPECT_EQ(r.first_seen, 100u);
    EXPECT_EQ(r.last_seen, 100u);
    EXPECT_EQ(r.last_connected, 100u);
    EXPECT_EQ(r.connect_count, 1u);

    records.note_failure(addr("192.0.2.1", 1));
    records.note_failure(addr("192.0.2.1", 1));
    EXPECT_EQ(records.find(addr("192.0.2.1", 1))->fail_streak, 2u);
    // A connection without an id keeps the known one and ends the streak.
    records.note_connected(addr("192.0.2.1", 1), PeerId{}, 200);
    r = *records.find(addr("192.0.2.1", 1));
    EXPECT_EQ(r.peer, id_of(3));
    EXPECT_EQ(r.first_seen, 100u);
    EXPECT_EQ(r.last_connected, 200u);
    EXPECT_EQ(r.connect_count, 2u);
    EXPECT_EQ(r.fail_streak, 0u);
}

TEST_F(PeerRecordsTest, PruneKeepsTheBestAndNeverAgesOutTheUnseen) {
    // X: connected at 100 once; Y: connected at 200; Z: never connected but 9 counts.
    PeerRecords& records = loaded(R"([
      {"ip": "192.0.2.10", "port": 1, "last_connected": 100, "connect_count": 1},
      {"ip": "192.0.2.11", "port": 1, "last_connected": 200},
      {"ip": "192.0.2.12", "port": 1, "last_connected": 0, "connect_count": 9}
    ])");
    // No age limit and room for two. Z goes despite its 9 counts, because any past connection
    // ranks above none; the 3 records become 2, so 1 is returned.
    EXPECT_EQ(records.prune(1000, 0, 2), 1u);
    EXPECT_TRUE(records.find(addr("192.0.2.10", 1)));
    EXPECT_TRUE(records.find(addr("192.0.2.11", 1)));
    EXPECT_FALSE(records.find(addr("192.0.2.12", 1)));

    PeerRecords& aged = loaded(R"([
      {"ip": "192.0.2.20", "port": 1, "last_seen": 0},
      {"ip": "192.0.2.21", "port": 1, "last_seen": 100},
      {"ip": "192.0.2.22", "port": 1, "last_seen": 900},
      {"ip": "192.0.2.23", "port": 1, "last_seen": 5000}
    ])");
    // No count limit, so only age decides. At now 1000 the record seen at 100 is 900 seconds old
    // and goes; the one seen at 900 is exactly 100 old. The first was never seen, so it has no
    // age.
    EXPECT_EQ(aged.prune(1000, 100, 0), 1u);
    EXPECT_TRUE(aged.find(addr("192.0.2.20", 1)));
    EXPECT_FALSE(aged.find(addr("192.0.2.21", 1)));
    EXPECT_TRUE(aged.find(addr("192.0.2.22", 1))) << "exactly max age old stays";
    EXPECT_TRUE(aged.find(addr("192.0.2.23", 1))) << "a time after now is not old";
    // With both limits off nothing is removed, whatever the times are.
    EXPECT_EQ(aged.prune(1000, 0, 0), 0u);
}

TEST_F(PeerRecordsTest, SelectOrdersByMeritAndSkipsTheOld) {
    PeerRecords& records = loaded(R"([
      {"ip": "192.0.2.1", "port": 1, "last_connected": 0, "connect_count": 50, "last_seen": 990},
      {"ip": "192.0.2.2", "port": 1, "last_connected": 300, "connect_count": 1, "last_seen": 990},
      {"ip": "192.0.2.3", "port": 1, "last_connected": 300, "connect_count": 2, "last_seen": 990},
      {"ip": "192.0.2.4", "port": 1, "last_connected": 300, "connect_count": 2, "fail_streak": 1, "last_seen": 990},
      {"ip": "192.0.2.5", "port": 1, "last_connected": 300, "connect_count": 2, "fail_streak": 1, "last_seen": 995},
      {"ip": "192.0.2.6", "port": 1, "last_connected": 400, "last_seen": 10},
      {"ip": "192.0.2.7", "port": 1, "last_connected": 350, "last_seen": 990}
    ])");
    // The .6 record connected last of all but was seen at 10, 990 seconds before now, and is left
    // out. Then .7 leads with 350. Of the four at 300, .3, .5 and .4 have two connections: .3 has
    // no failures, and .5 was seen later than .4. Next is .2 with one connection, and .1 comes
    // last, since its 50 counts do not make up for never having connected.
    const std::vector<Address> want = {addr("192.0.2.7", 1), addr("192.0.2.3", 1), addr("192.0.2.5", 1),
                                       addr("192.0.2.4", 1), addr("192.0.2.2", 1), addr("192.0.2.1", 1)};
    EXPECT_EQ(records.select(10, 1000, 100), want);
    // A smaller limit cuts the same order short; it does not change the ranking.
    EXPECT_EQ(records.select(2, 1000, 100), std::vector<Address>(want.begin(), want.begin() + 2));
    EXPECT_TRUE(records.select(0, 1000, 100).empty());
    // With the age limit off, .6 is back and its connection at 400 puts it first.
    EXPECT_EQ(records.select(1, 1000, 0), std::vector<Address>{addr("192.0.2.6", 1)});
    EXPECT_EQ(records.size(), 7u) << "select removes nothing";
}

}  // namespace
}  // namespace libkvel
