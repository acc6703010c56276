/*
 * Tests `decode` and `encode`, the reader and writer of KRPC messages, against exact datagrams and
 * against each other. The datagrams are put together by hand from small helpers, so the wire
 * format is pinned apart from the code under test. The reader table decodes each datagram under a
 * log capture and checks both the message, or null for a dropped one, and what was logged. The
 * writer cases parse the output as plain bencode and look at single keys. Whole messages are
 * compared through `expect_same`, which needs a line for a field before the tests can notice that
 * field.
 */
#include "libkvel/dht/krpc.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "libkvel/core/bencode.h"
#include "libkvel/core/logger_testing.h"

namespace libkvel::dht::krpc {
namespace {

// Copies the whole range rather than stopping at a zero byte, so binary ids and addresses compare
// exactly.
std::string text_of(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

std::unique_ptr<Message> decode_text(const std::string& text) { return decode(as_bytes(text)); }

// A bencode byte string: its length, ':', the bytes.
std::string bstr(const std::string& bytes) { return std::to_string(bytes.size()) + ":" + bytes; }

// Exactly the size of a NodeId, so `from_string` neither pads nor cuts it and one letter is enough
// to tell two ids apart.
std::string id_bytes(char fill) { return std::string(20, fill); }

// Six bytes: the address in reading order, then the port with its high byte first. Port 6881 is
// 0x1ae1 and becomes 1a e1.
std::string compact_v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port) {
    return {static_cast<char>(a), static_cast<char>(b), static_cast<char>(c), static_cast<char>(d),
            static_cast<char>(port >> 8), static_cast<char>(port & 0xff)};
}

Address v4(const char* text, uint16_t port) { return Address::from_host_port(text, port); }

// The example messages of BEP 5, byte for byte as the bencode seeds of the
// tree hold them.
struct Example {
    const char* name;
    std::string datagram;
    Message expected;
};

std::vector<Example> bep5_examples() {
    const NodeId querier = NodeId::from_string("abcdefghij0123456789");
    const NodeId other = NodeId::from_string("mnopqrstuvwxyz123456");
    // The ping supplies type, transaction id and sender; only the method and the target have to
    // change.
    Message find_node = make_ping_query("aa", querier);
    find_node.method = Method::find_node;
    find_node.target = other;
    return {
        {"ping query", "d1:ad2:id20:abcdefghij0123456789e1:q4:ping1:t2:aa1:y1:qe", make_ping_query("aa", querier)},
        {"ping response", "d1:rd2:id20:mnopqrstuvwxyz123456e1:t2:aa1:y1:re", make_response("aa", other)},
        {"find_node query",
         "d1:ad2:id20:abcdefghij01234567896:target20:mnopqrstuvwxyz123456e1:q9:find_node1:t2:aa1:y1:qe", find_node},
        {"get_peers query",
         "d1:ad2:id20:abcdefghij01234567899:info_hash20:mnopqrstuvwxyz123456e1:q9:get_peers1:t2:aa1:y1:qe",
         make_get_peers_query("aa", querier, other)},
        {"get_peers response with values",
         "d1:rd2:id20:abcdefghij01234567895:token8:aoeusnth6:valuesl6:axje.u6:idhtnmee1:t2:aa1:y1:re",
         make_get_peers_values_response("aa", querier, {v4("97.120.106.101", 0x2e75), v4("105.100.104.116", 0x6e6d)},
                                        "aoeusnth")},
        {"error", "d1:eli201e23:A Generic Error Ocurrede1:t2:aa1:y1:ee",
         make_error("aa", 201, "A Generic Error Ocurred")},
    };
}

// Compares field by field with EXPECT, so one run reports each field that differs. Fields a
// message kind does not use are compared too, and so must be left at their defaults by the reader.
void expect_same(const Message& got, const Message& want) {
    EXPECT_EQ(got.type, want.type);
    EXPECT_EQ(got.transaction_id, want.transaction_id);
    EXPECT_EQ(got.method, want.method);
    EXPECT_EQ(got.id, want.id);
    EXPECT_EQ(got.target, want.target);
    EXPECT_EQ(got.info_hash, want.info_hash);
    EXPECT_EQ(got.port, want.port);
    EXPECT_EQ(got.implied_port, want.implied_port);
    EXPECT_EQ(got.token, want.token);
    EXPECT_EQ(got.want, want.want);
    EXPECT_EQ(got.responder_id, want.responder_id);
    EXPECT_EQ(got.nodes, want.nodes);
    EXPECT_EQ(got.values, want.values);
    EXPECT_EQ(got.external_address, want.external_address);
    EXPECT_EQ(got.error_code, want.error_code);
    EXPECT_EQ(got.error_message, want.error_message);
}

TEST(Krpc, Bep5ExamplesDecodeAndEncodeByteForByte) {
    for (const Example& example : bep5_examples()) {
        SCOPED_TRACE(example.name);
        const std::unique_ptr<Message> decoded = decode_text(example.datagram);
        ASSERT_NE(decoded, nullptr);
        expect_same(*decoded, example.expected);
        // Encodes the hand-built message and not the decoded one, so a mistake in the reader
        // cannot cancel out one in the writer.
        EXPECT_EQ(text_of(encode(example.expected)), example.datagram);
    }
}

TEST(Krpc, PingQueryOfTheWireFormat) {
    const NodeId id = NodeId::from_string("NNNNNNNNNNNNNNNNNNNN");
    // The literal is split after \x34 because a hex escape takes in every hex digit that follows;
    // joined up, the "1" of "1:y" would become part of the escape.
    const std::string expected = "d1:ad2:id20:NNNNNNNNNNNNNNNNNNNNe1:q4:ping1:t2:\x12\x34" "1:y1:qe";
    EXPECT_EQ(text_of(encode(make_ping_query("\x12\x34", id))), expected);
}

// Each malformed or odd datagram and what the reader makes of it. `log` is
// the line the reader must write (level, category and text); a peer chooses
// all of these, so nothing here may reach ERROR.
TEST(Krpc, ReaderCases) {
    struct Row {
        const char* name;
        std::string datagram;
        // Gets a pointer, not a reference, since a dropped datagram is passed on as null. Rows
        // that expect a message must assert it is there before reading it.
        std::function<void(const Message*)> check;
        // Looked for as a part of the captured text; empty means that nothing at all may be
        // logged. Control bytes sent by a peer are expected in escaped form, an ESC as the four
        // characters \x1b and a newline as \x0a, so they cannot break up the log line.
        std::string log;
    };
    const auto dropped = [](const Message* m) { EXPECT_EQ(m, nullptr); };
    const std::string id = id_bytes('i');
    // Stops inside the `a` dictionary, right after the id. A row can append more arguments and
    // must write the closing `e` itself.
    const std::string query_head = "d1:ad2:id" + bstr(id);
    // Sixteen address bytes and two port bytes, the compact form of one IPv6 peer.
    const std::string v6_peer(18, '\x01');
    const Row rows[] = {
        {"unknown method reads as ping", query_head + "e1:q4:vote1:t2:aa1:y1:qe",
         [&](const Message* m) {
             ASSERT_NE(m, nullptr);
             EXPECT_EQ(m->method, Method::ping);
             EXPECT_EQ(m->id, NodeId::from_string(id));
         },
         ""},
        {"arguments without id", "d1:ad1:xi1ee1:q4:ping1:t2:aa1:y1:qe", dropped,
         "[DEBUG] [dht.krpc] Invalid arguments in query"},
        {"arguments not a dictionary", "d1:ai5e1:q4:ping1:t2:aa1:y1:qe", dropped,
         "[DEBUG] [dht.krpc] Invalid arguments in query"},
        {"short id is zero-padded", "d1:ad2:id5:abcdee1:q4:ping1:t2:aa1:y1:qe",
         [](const Message* m) {
             ASSERT_NE(m, nullptr);
             // The zeros are spelled out, though `from_string` would pad by itself, so the
             // expectation does not lean on the padding. They need the counted constructor, as a
             // zero inside a plain literal would end the string there.
             EXPECT_EQ(m->id, NodeId::from_string(std::string("abcde") + std::string(15, '\0')));
         },
         ""},
        {"long id keeps its first 20 bytes", "d1:ad2:id25:abcdefghijklmnopqrstuvwxye1:q4:ping1:t2:aa1:y1:qe",
         [](const Message* m) {
             ASSERT_NE(m, nullptr);
             // The datagram's id runs from a to y, 25 letters, and t is the twentieth.
             EXPECT_EQ(m->id, NodeId::from_string("abcdefghijklmnopqrst"));
         },
         ""},
        {"announce_peer port and implied_port",
         query_head + "12:implied_porti5e9:info_hash" + bstr(id_bytes('h')) +
             "4:porti70000e5:token3:toke1:q13:announce_peer1:t2:aa1:y1:qe",
         [](const Message* m) {
             ASSERT_NE(m, nullptr);
             EXPECT_EQ(m->method, Method::announce_peer);
             // Only the low 16 bits of the port are kept: 70000 - 65536 = 4464.
             EXPECT_EQ(m->port, 4464);
             // The datagram carries 5, so the flag is not tied to the value 1.
             EXPECT_TRUE(m->implied_port);
             EXPECT_EQ(m->token, "tok");
             EXPECT_EQ(m->info_hash, NodeId::from_string(id_bytes('h')));
         },
         ""},
        {"keys of another method are ignored", query_head + "9:info_hash" + bstr(id_bytes('h')) + "e1:q4:ping1:t2:aa1:y1:qe",
         [](const Message* m) {
             ASSERT_NE(m, nullptr);
             // The hash is well formed and in the datagram, but a ping has no use for it, so the
             // field keeps its zero default.
             EXPECT_TRUE(m->info_hash.is_zero());
         },
         ""},
        {"want is read; a want that is no list is ignored",
         query_head + "4:wantl2:n42:n6ee1:q4:ping1:t2:aa1:y1:qe",
         [](const Message* m) {
             ASSERT_NE(m, nullptr);
             EXPECT_EQ(m->want, (std::vector<std::string>{"n4", "n6"}));
         },
         ""},
        {"want of another kind", query_head + "4:wanti1ee1:q4:ping1:t2:aa1:y1:qe",
         [](const Message* m) {
             ASSERT_NE(m, nullptr);
             // The wrong kind for the whole value costs only the `want`. The next row shows the
             // stricter case: a list with an element of the wrong kind drops the message.
             EXPECT_TRUE(m->want.empty());
         },
         ""},
        {"want with an integer element", query_head + "4:wantli1eee1:q4:ping1:t2:aa1:y1:qe", dropped,
         "[DEBUG] [dht.krpc] Failed to decode KRPC message: BencodeValue is not a string"},
        {"nodes of 27 bytes", "d1:rd2:id" + bstr(id) + "5:nodes" + bstr(std::string(27, 'n')) + "e1:t2:aa1:y1:re",
         [](const Message* m) {
             ASSERT_NE(m, nullptr);
             // An IPv4 node takes 26 bytes, 20 of id and 6 of address. With one byte too many not
             // even the leading whole node is used, yet the message itself survives with a
             // warning.
             EXPECT_TRUE(m->nodes.empty());
         },
         "[WARN ] [dht.krpc] Invalid compact node info size: 27 (expected multiple of 26)"},
        {"nodes then nodes6 in one list",
         "d1:rd2:id" + bstr(id) + "5:nodes" + bstr(id_bytes('a') + compact_v4(203, 0, 113, 1, 6881)) + "6:nodes6" +
             bstr(id_bytes('b') + std::string(15, '\0') + "\x01\x1a\xe1") + "e1:t2:aa1:y1:re",
         [](const Message* m) {
             ASSERT_NE(m, nullptr);
             // Both keys feed the one list, IPv4 nodes first. The `nodes6` entry is 20 id bytes,
             // then fifteen zeros and 01 for ::1, then 1a e1 for port 6881.
             ASSERT_EQ(m->nodes.size(), 2u);
             EXPECT_EQ(m->nodes[0].id, NodeId::from_string(id_bytes('a')));
             EXPECT_EQ(m->nodes[0].address, v4("203.0.113.1", 6881));
             EXPECT_EQ(m->nodes[1].id, NodeId::from_string(id_bytes('b')));
             EXPECT_EQ(m->nodes[1].address, Address::from_host_port("::1", 6881));
         },
         ""},
        {"nodes that is no string", "d1:rd2:id" + bstr(id) + "5:nodesi1ee1:t2:aa1:y1:re", dropped,
         "[DEBUG] [dht.krpc] Failed to decode KRPC message: BencodeValue is not a string"},
        {"values of 18, 12 and 7 bytes",
         "d1:rd2:id" + bstr(id) + "6:valuesl" + bstr(v6_peer) +
             bstr(compact_v4(198, 51, 100, 1, 1) + compact_v4(198, 51, 100, 2, 2)) + bstr("1234567") +
             "ee1:t2:aa1:y1:re",
         [&](const Message* m) {
             ASSERT_NE(m, nullptr);
             // The 18 bytes give one IPv6 peer, the 12 bytes two IPv4 peers and the 7 bytes none,
             // only a warning. A bad string therefore does not cost the peers read before it.
             ASSERT_EQ(m->values.size(), 3u);
             EXPECT_TRUE(m->values[0].ip.is_v6());
             EXPECT_EQ(m->values[0].port, 0x0101);
             EXPECT_EQ(m->values[1], v4("198.51.100.1", 1));
             EXPECT_EQ(m->values[2], v4("198.51.100.2", 2));
         },
         "[WARN ] [dht.krpc] Invalid compact peer info size: 7"},
        {"values of 36 bytes are six IPv4 peers", "d1:rd2:id" + bstr(id) + "6:valuesl" + bstr(std::string(36, '\x05')) +
                                                       "ee1:t2:aa1:y1:re",
         [](const Message* m) {
             ASSERT_NE(m, nullptr);
             // 36 divides by 18 as well as by 6, and the reader must choose 36 / 6 = 6 IPv4 peers
             // over two IPv6 ones. The 18-byte string in the row before divides by 6 too, but
             // reads as a single IPv6 peer.
             ASSERT_EQ(m->values.size(), 6u);
             for (const Address& peer : m->values) EXPECT_TRUE(peer.ip.is_v4());
         },
         ""},
        {"values with an integer element", "d1:rd2:id" + bstr(id) + "6:valuesli1eee1:t2:aa1:y1:re", dropped,
         "[DEBUG] [dht.krpc] Failed to decode KRPC message: BencodeValue is not a string"},
        {"root ip sets the external address; ip inside r does not",
         "d2:ip" + bstr(compact_v4(192, 0, 2, 9, 7700)) + "1:rd2:id" + bstr(id) + "2:ip" +
             bstr(compact_v4(192, 0, 2, 10, 1)) + "e1:t2:aa1:y1:re",
         [](const Message* m) {
             ASSERT_NE(m, nullptr);
             // The two addresses differ in last byte and port, so the check tells which `ip` was
             // read.
             EXPECT_EQ(m->external_address, v4("192.0.2.9", 7700));
         },
         ""},
        {"ip inside r alone", "d1:rd2:id" + bstr(id) + "2:ip" + bstr(compact_v4(192, 0, 2, 10, 1)) + "e1:t2:aa1:y1:re",
         [](const Message* m) {
             ASSERT_NE(m, nullptr);
             EXPECT_FALSE(m->external_address.has_value());
         },
         ""},
        {"bytes after the root", "d1:rd2:id" + bstr(id) + "e1:t2:aa1:y1:rexx", dropped,
         "[DEBUG] [dht.krpc] Failed to decode KRPC message: Invalid bencode data"},
        {"empty datagram", "", dropped, "[DEBUG] [dht.krpc] Failed to decode KRPC message: Invalid bencode data"},
        {"root not a dictionary", "li1ee", dropped, "[DEBUG] [dht.krpc] Root is not a dictionary"},
        {"no transaction id", "d1:y1:qe", dropped, "[DEBUG] [dht.krpc] Missing required fields 't' or 'y'"},
        {"type of one unknown byte", "d1:t2:aa1:y1:xe", dropped, "[DEBUG] [dht.krpc] Unknown message type: x"},
        {"type of two bytes", "d1:t2:aa1:y2:qqe", dropped, "[DEBUG] [dht.krpc] Unknown message type: qq"},
        {"type that drives the terminal", "d1:t2:aa1:y7:\x1b[31m\nxe", dropped,
         "[DEBUG] [dht.krpc] Unknown message type: \\x1b[31m\\x0ax"},
        {"type that is no string", "d1:t2:aa1:yi1ee", dropped,
         "[DEBUG] [dht.krpc] Failed to decode KRPC message: BencodeValue is not a string"},
        {"query without arguments", "d1:q4:ping1:t2:aa1:y1:qe", dropped,
         "[DEBUG] [dht.krpc] Missing required query fields 'q' or 'a'"},
        {"response without r", "d1:t2:aa1:y1:re", dropped, "[DEBUG] [dht.krpc] Missing required response field 'r'"},
        {"response without id", "d1:rd1:xi1ee1:t2:aa1:y1:re", dropped, "[DEBUG] [dht.krpc] Invalid response data"},
        {"error without e", "d1:t2:aa1:y1:ee", dropped, "[DEBUG] [dht.krpc] Missing required error field 'e'"},
        {"error of one element", "d1:eli201ee1:t2:aa1:y1:ee", dropped, "[DEBUG] [dht.krpc] Invalid error data"},
        {"error code keeps its low 32 bits", "d1:eli4294967497e3:abc5:extrae1:t2:aa1:y1:ee",
         [](const Message* m) {
             ASSERT_NE(m, nullptr);
             // 4294967497 is 2^32 + 201, so cutting it to 32 bits leaves 201. The third list
             // element, "extra", is ignored.
             EXPECT_EQ(m->error_code, 201);
             EXPECT_EQ(m->error_message, "abc");
         },
         ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Starts before the decode and at Debug, the level of most expected lines. Each row has
        // its own capture, so a line from an earlier row cannot satisfy a later one.
        LogCapture capture(LogLevel::Debug);
        const std::unique_ptr<Message> message = decode_text(row.datagram);
        // A failed ASSERT returns from the row's lambda only, so the log checks below and the
        // remaining rows still run.
        row.check(message.get());
        const std::string log = capture.text();
        // The empty case needs a comparison of its own: searching for an empty string succeeds in
        // any text and would let unexpected lines through.
        if (row.log.empty())
            EXPECT_EQ(log, "");
        else
            EXPECT_NE(log.find(row.log), std::string::npos) << log;
        // Needed beside the search above, which finds the wanted line but says nothing about
        // others written with it.
        EXPECT_EQ(log.find("[ERROR]"), std::string::npos) << log;
    }
}

// Writes and reads back through the bencode value, so a check names the key
// it is about rather than a position in the bytes.
BencodeValue written(const Message& message) { return BencodeValue::decode(encode(message)); }

TEST(Krpc, WriterCases) {
    const NodeId self = NodeId::from_string(id_bytes('s'));
    // The IPv6 node sits between two IPv4 ones, so the writer has to sort them by family and
    // cannot just cut the list in two.
    std::vector<NodeInfo> nodes = {{NodeId::from_string(id_bytes('a')), v4("203.0.113.1", 1)},
                                   {NodeId::from_string(id_bytes('b')), Address::from_host_port("2001:db8::1", 2)},
                                   {NodeId::from_string(id_bytes('c')), v4("203.0.113.3", 3)}};

    const BencodeValue with_nodes = written(make_find_node_response("tt", self, nodes));
    // On a string `size` counts bytes: two IPv4 nodes of 26 make 52, and one IPv6 node of 20 + 16
    // + 2 makes 38.
    EXPECT_EQ(with_nodes.at("r").at("nodes").size(), 52u);
    EXPECT_EQ(with_nodes.at("r").at("nodes6").size(), 38u);

    // With no nodes, values or token set, their keys are left out altogether and not written as
    // empty ones.
    EXPECT_EQ(text_of(encode(make_response("tt", self))), "d1:rd2:id" + bstr(id_bytes('s')) + "e1:t2:tt1:y1:re");

    // An empty token is still written, while a false `implied_port` leaves its key out; a true one
    // is written as the integer 1.
    const BencodeValue announce = written(make_announce_peer_query("tt", self, self, 6881, "", false));
    EXPECT_EQ(announce.at("a").at("token").as_string(), "");
    EXPECT_EQ(announce.at("a").find("implied_port"), nullptr);
    EXPECT_EQ(written(make_announce_peer_query("tt", self, self, 6881, "k", true)).at("a").at("implied_port").as_integer(),
              1);

    Message ping = make_ping_query("tt", self);
    EXPECT_EQ(written(ping).at("a").size(), 1u);  // "id" alone
    // `want` appears as a key only once it holds something, which is why the dictionary above had
    // a single entry.
    ping.want = {"n4", "n6"};
    EXPECT_EQ(written(ping).at("a").at("want").size(), 2u);

    Message seen = make_response("tt", self);
    seen.external_address = v4("192.0.2.9", 7700);
    // The key belongs to the root of the message, beside `r` and not inside it, matching where the
    // reader looks.
    EXPECT_EQ(written(seen).at("ip").as_string(), compact_v4(192, 0, 2, 9, 7700));

    LogCapture capture(LogLevel::Debug);
    Message odd;
    // A type that matches none the writer handles. It can come only from our own program and not
    // from a peer, so this is logged as ERROR, where the reader logs an unknown type at DEBUG.
    odd.type = static_cast<MessageType>(7);
    EXPECT_TRUE(encode(odd).empty());
    EXPECT_NE(capture.text().find("[ERROR] [dht.krpc] Unknown message type: 7"), std::string::npos);
}

TEST(Krpc, WhatTheWriterWritesReadsBack) {
    const NodeId self = NodeId::from_string(id_bytes('s'));
    // The nodes are given as IPv6, IPv4 and unset, an order the wire format cannot keep, so the
    // test also fixes the order in which they return.
    Message response = make_get_peers_nodes_response(
        "xy", self,
        {{NodeId::from_string(id_bytes('6')), Address::from_host_port("2001:db8::7", 7)},
         {NodeId::from_string(id_bytes('4')), v4("203.0.113.4", 4)},
         {NodeId::from_string(id_bytes('0')), Address{}}},
        "token");
    response.external_address = Address::from_host_port("2001:db8::9", 9);
    response.values = {v4("198.51.100.1", 1), Address::from_host_port("2001:db8::2", 2)};

    // Only the nodes need adjusting. `values` already has its IPv4 peer before its IPv6 one and is
    // expected back as it was.
    Message expected = response;
    // IPv4 nodes come back first, and an unset address as 0.0.0.0.
    expected.nodes = {response.nodes[1], {response.nodes[2].id, v4("0.0.0.0", 0)}, response.nodes[0]};
    const std::unique_ptr<Message> back = decode(encode(response));
    ASSERT_NE(back, nullptr);
    expect_same(*back, expected);

    Message announce = make_announce_peer_query("ab", self, NodeId::from_string(id_bytes('h')), 443, "tok", true);
    announce.want = {"n6"};
    const std::unique_ptr<Message> announce_back = decode(encode(announce));
    ASSERT_NE(announce_back, nullptr);
    expect_same(*announce_back, announce);

    // An error carries just a code and a text, so this round trip also checks that the reader
    // leaves the other fields at their defaults.
    const Message error = make_error("ab", 203, "Invalid token");
    const std::unique_ptr<Message> error_back = decode(encode(error));
    ASSERT_NE(error_back, nullptr);
    expect_same(*error_back, error);
}

TEST(Krpc, MethodNames) {
    EXPECT_EQ(method_name(Method::ping), "ping");
    EXPECT_EQ(method_name(Method::find_node), "find_node");
    EXPECT_EQ(method_name(Method::get_peers), "get_peers");
    EXPECT_EQ(method_name(Method::announce_peer), "announce_peer");
    // A value outside the named methods falls back to "ping", in line with the reader, which takes
    // an unknown method name for a ping.
    EXPECT_EQ(method_name(static_cast<Method>(9)), "ping");
}

}  // namespace
}  // namespace libkvel::dht::krpc
