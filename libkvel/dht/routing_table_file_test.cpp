#include "libkvel/dht/routing_table_file.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "libkvel/core/file_util.h"
#include "libkvel/core/logger_testing.h"
#include "libkvel/core/steady_clock.h"
#include "libkvel/dht/dht_testing.h"

namespace libkvel::dht {
namespace {

const NodeId kOwn = id_sharing(NodeId{}, 0, 77);

Contact confirmed(uint32_t n, const Address& address, uint16_t rtt) {
    Contact contact;
    contact.id = id_sharing(kOwn, static_cast<int>(n % 7), n);
    contact.address = address;
    contact.rtt = rtt;
    contact.fails = 0;
    return contact;
}

void write(const std::string& path, const std::string& text) { ASSERT_TRUE(create_file(path.c_str(), text.c_str())); }

TEST(RoutingTableFile, PathPerFamily) {
    EXPECT_EQ(routing_table_path("", false), "dht_routing.json");
    EXPECT_EQ(routing_table_path(".", true), "dht_routing_v6.json");
    EXPECT_EQ(routing_table_path("/data", false), "/data/dht_routing.json");
    EXPECT_EQ(routing_table_path("/data", true), "/data/dht_routing_v6.json");
}

TEST(RoutingTableFile, WritesConfirmedContactsAndReadsThemBack) {
    TempDir dir;
    const std::string path = dir.file("dht_routing.json");
    Contact unknown_rtt = confirmed(3, Address::from_host_port("2001:db8::3", 6883), Contact::kUnknownRtt);
    Contact failing = confirmed(4, public_address(4), 30);
    failing.fails = 2;
    Contact unconfirmed = confirmed(5, public_address(5), 30);
    unconfirmed.fails = Contact::kUnconfirmed;
    const std::vector<Contact> contacts = {confirmed(1, public_address(1), 42), failing, unknown_rtt, unconfirmed};
    ASSERT_TRUE(save_routing_table(path, kOwn, contacts));

    EXPECT_EQ(read_text(path), "{\n"
                               "  \"version\": 1,\n"
                               "  \"node_id\": \"" + kOwn.to_hex() + "\",\n"
                               "  \"nodes\": [\n"
                               "    {\n"
                               "      \"id\": \"" + contacts[0].id.to_hex() + "\",\n"
                               "      \"ip\": \"20.0.1.1\",\n"
                               "      \"port\": 6881,\n"
                               "      \"rtt\": 42\n"
                               "    },\n"
                               "    {\n"
                               "      \"id\": \"" + unknown_rtt.id.to_hex() + "\",\n"
                               "      \"ip\": \"2001:db8::3\",\n"
                               "      \"port\": 6883\n"
                               "    }\n"
                               "  ]\n"
                               "}");

    const int64_t before = steady_now_ns();
    NodeId id;
    std::vector<Contact> loaded = {failing};
    ASSERT_TRUE(load_routing_table(path, id, loaded));
    EXPECT_EQ(id, kOwn);
    ASSERT_EQ(loaded.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        const Contact& want = i == 0 ? contacts[0] : unknown_rtt;
        EXPECT_EQ(loaded[i].id, want.id);
        EXPECT_EQ(loaded[i].address, want.address);
        EXPECT_EQ(loaded[i].rtt, want.rtt);
        EXPECT_EQ(loaded[i].fails, 0);
        EXPECT_FALSE(loaded[i].bep42);
        EXPECT_GE(loaded[i].last_seen, before);
    }
}

// The file used to be rewritten in place: a crash halfway lost the node id
// and every contact. Now the new file replaces the old one in one step, so
// whoever holds the old one (here a second name for it) still reads it whole.
TEST(RoutingTableFile, ASaveReplacesTheFileInOneStep) {
    TempDir dir;
    const std::string path = dir.file("dht_routing.json");
    const std::string kept = dir.file("kept.json");
    ASSERT_TRUE(save_routing_table(path, kOwn, {confirmed(1, public_address(1), 10)}));
    const std::string first = read_text(path);
    ASSERT_EQ(::link(path.c_str(), kept.c_str()), 0);

    const NodeId next = id_sharing(NodeId{}, 0, 78);
    ASSERT_TRUE(save_routing_table(path, next, {}));
    EXPECT_EQ(read_text(kept), first);
    NodeId id;
    std::vector<Contact> contacts;
    ASSERT_TRUE(load_routing_table(path, id, contacts));
    EXPECT_EQ(id, next);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A save that cannot happen leaves the last good file and says so.
    LogCapture capture(LogLevel::Debug);
    const std::string nowhere = dir.file("missing/dht_routing.json");
    EXPECT_FALSE(save_routing_table(nowhere, kOwn, {}));
    EXPECT_NE(capture.text().find("[WARN ] [dht] failed writing routing table to " + nowhere), std::string::npos)
        << capture.text();
}

// Each file and what loading it gives: `ok` and the contacts read, with the
// caller's id left alone or replaced, and the line written.
TEST(RoutingTableFile, ReaderCases) {
    struct Row {
        const char* name;
        std::string text;
        bool ok;
        size_t contacts;
        bool id_kept;
        std::string log;  // "" for a silent load
    };
    const std::string good_id = std::string(40, 'a');
    const std::string entry = "{\"id\": \"" + good_id + "\", \"ip\": \"198.51.100.1\", \"port\": 6881}";
    const Row rows[] = {
        {"no nodes at all", R"({"version": 1, "nodes": []})", true, 0, true, ""},
        {"null nodes", R"({"version": 1, "nodes": null})", true, 0, true, ""},
        {"nodes as an object", "{\"version\": 1, \"nodes\": {\"x\": " + entry + "}}", true, 1, true, ""},
        {"an entry without an IP literal",
         "{\"version\": 1, \"node_id\": \"" + good_id + "\", \"nodes\": [" + entry +
             ", {\"id\": \"" + good_id + "\", \"ip\": \"dht.example\", \"port\": 1}, 5, {\"id\": \"x\"}]}",
         true, 1, false, "[DEBUG] [dht] loaded routing table from @: 1 contact(s), 3 malformed entr(ies) skipped"},
        {"a port given as text", R"({"version": 1, "nodes": [{"id": "x", "ip": "198.51.100.1", "port": "6881"}]})",
         false, 0, true, "[WARN ] [dht] malformed routing table at @ (Json: value is not a number), ignoring"},
        {"a node id that is no string", R"({"version": 1, "node_id": 5, "nodes": []})", false, 0, true,
         "[WARN ] [dht] malformed routing table at @ ("},
        {"broken JSON", R"({"version": 1, "nodes": [)", false, 0, true,
         "[WARN ] [dht] malformed routing table at @ (JSON parse error: "},
        {"no version", R"({"nodes": []})", false, 0, true,
         "[WARN ] [dht] routing table at @ missing required fields, ignoring"},
        {"no nodes", R"({"version": 1})", false, 0, true,
         "[WARN ] [dht] routing table at @ missing required fields, ignoring"},
        {"not an object", "[1, 2]", false, 0, true, "[WARN ] [dht] routing table at @ missing required fields, ignoring"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        const std::string path = dir.file("dht_routing.json");
        write(path, row.text);
        NodeId id = kOwn;
        std::vector<Contact> contacts = {confirmed(9, public_address(9), 9)};
        LogCapture capture(LogLevel::Debug);
        EXPECT_EQ(load_routing_table(path, id, contacts), row.ok);
        EXPECT_EQ(contacts.size(), row.ok ? row.contacts : 1u);
        EXPECT_EQ(id == kOwn, row.id_kept);
        const std::string log = capture.text();
        std::string want = row.log;
        if (const size_t at = want.find('@'); at != std::string::npos) want.replace(at, 1, path);
        if (want.empty())
            EXPECT_EQ(log, "");
        else
            EXPECT_NE(log.find(want), std::string::npos) << log;
    }
}

TEST(RoutingTableFile, OddIdsAndNumbers) {
    TempDir dir;
    const std::string path = dir.file("dht_routing.json");
    const std::string upper = std::string(38, 'A') + "0f";
    write(path, "{\"version\": 7, \"node_id\": \"" + upper + "\", \"nodes\": [" +
                    "{\"id\": \"" + upper + "1\", \"ip\": \"198.51.100.1\", \"port\": 70000, \"rtt\": 65537}]}");
    NodeId id;
    std::vector<Contact> contacts;
    ASSERT_TRUE(load_routing_table(path, id, contacts));
    EXPECT_EQ(id, parse_node_id_hex(std::string(38, 'a') + "0f"));
    ASSERT_EQ(contacts.size(), 1u);
    EXPECT_TRUE(contacts[0].id.is_zero());  // 41 digits: counted as a contact all the same
    EXPECT_EQ(contacts[0].address.port, 4464);
    EXPECT_EQ(contacts[0].rtt, 1);

    for (const std::string& text : {std::string(39, 'a'), std::string(41, 'a'), std::string(39, 'a') + "g"})
        EXPECT_TRUE(parse_node_id_hex(text).is_zero()) << text;

    NodeId untouched = kOwn;
    std::vector<Contact> none;
    LogCapture capture(LogLevel::Debug);
    EXPECT_FALSE(load_routing_table(dir.file("absent.json"), untouched, none));
    EXPECT_EQ(untouched, kOwn);
    EXPECT_EQ(capture.text(), "");  // a first run has no file
}

}  // namespace
}  // namespace libkvel::dht
