#include "engine/src/people/people_wire.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "engine/src/people/people_testing.h"

namespace tolvenbridge {
namespace {

using libkvel::Bytes;
using libkvel::PeerId;
using namespace tolvenbridge::testing;

Bytes rep(size_t n, uint8_t byte) { return Bytes(n, byte); }
Bytes be(uint64_t value, size_t width) {
    Bytes out;
    for (size_t i = width; i-- > 0;) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
    return out;
}
Bytes text(std::string_view t) { return Bytes(t.begin(), t.end()); }
Bytes frame(uint8_t kind, std::initializer_list<Bytes> parts) {
    Bytes out = {1, kind};
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

PeerId node(uint8_t fill) {
    PeerId id;
    id.bytes.fill(fill);
    return id;
}

struct RoundTrip {
    const char* name;
    Bytes message;
    PeopleKind kind;
    std::function<void(const PeopleMessage&)> check;
};

TEST(PeopleWire, EveryKindRoundTrips) {
    const ChannelTag tag = filled<32>(0x77);
    const Secret16 id = filled<16>(0x16);
    const Bytes certificate = write_certificate(make_certificate(fixed_person_key(1), node(9)));
    std::set<PersonId> members = {person_of(1), person_of(2), person_of(3)};
    const Bytes log = write_group_log(sample_store().groups.begin()->second.log);
    const std::vector<RoundTrip> cases = {
        {"hello", write_hello(certificate, "Ana \xc3\xa4"), PeopleKind::Hello,
         [&](const PeopleMessage& m) {
             EXPECT_EQ(std::get<HelloMessage>(m).certificate, certificate);
             EXPECT_EQ(std::get<HelloMessage>(m).name, "Ana \xc3\xa4");
         }},
        {"friend request", write_friend_request(1, tag), PeopleKind::FriendRequest,
         [&](const PeopleMessage& m) {
             EXPECT_EQ(std::get<FriendRequestMessage>(m).via, 1);
             EXPECT_EQ(std::get<FriendRequestMessage>(m).tag, tag);
         }},
        {"accepting answer", write_request_answer(filled<32>(5)), PeopleKind::RequestAnswer,
         [&](const PeopleMessage& m) {
             EXPECT_TRUE(std::get<RequestAnswerMessage>(m).accepted);
             EXPECT_EQ(std::get<RequestAnswerMessage>(m).shared, filled<32>(5));
         }},
        {"declining answer", write_request_answer(std::nullopt), PeopleKind::RequestAnswer,
         [&](const PeopleMessage& m) { EXPECT_FALSE(std::get<RequestAnswerMessage>(m).accepted); }},
        {"pairing ask", write_pairing_ask(tag, "Laptop"), PeopleKind::PairingAsk,
         [&](const PeopleMessage& m) {
             EXPECT_EQ(std::get<PairingAskMessage>(m).tag, tag);
             EXPECT_EQ(std::get<PairingAskMessage>(m).name, "Laptop");
         }},
        {"handover", *write_handover(filled<32>(0x99), "{\"a\":1}"), PeopleKind::Handover,
         [&](const PeopleMessage& m) {
             EXPECT_EQ(std::get<HandoverMessage>(m).seed, filled<32>(0x99));
             EXPECT_EQ(std::get<HandoverMessage>(m).store_text, "{\"a\":1}");
         }},
        {"pairing refused", write_pairing_refused(), PeopleKind::PairingRefused,
         [&](const PeopleMessage& m) { EXPECT_TRUE(std::holds_alternative<PairingRefusedMessage>(m)); }},
        {"store sync", *write_store_sync("{}"), PeopleKind::StoreSync,
         [&](const PeopleMessage& m) { EXPECT_EQ(std::get<StoreSyncMessage>(m).store_text, "{}"); }},
        {"presence", write_presence(filled<16>(0x42)), PeopleKind::Presence,
         [&](const PeopleMessage& m) { EXPECT_EQ(std::get<PresenceMessage>(m).token, filled<16>(0x42)); }},
        {"ring for a group", *write_ring(id, "tolvenbridge://r/x", "Team"), PeopleKind::Ring,
         [&](const PeopleMessage& m) {
             EXPECT_EQ(std::get<RingMessage>(m).id, id);
             EXPECT_EQ(std::get<RingMessage>(m).link, "tolvenbridge://r/x");
             EXPECT_EQ(std::get<RingMessage>(m).group, "Team");
         }},
        {"ring without a group", *write_ring(id, "l", ""), PeopleKind::Ring,
         [&](const PeopleMessage& m) { EXPECT_EQ(std::get<RingMessage>(m).group, ""); }},
        {"ring answer", write_ring_answer(id, true), PeopleKind::RingAnswer,
         [&](const PeopleMessage& m) {
             EXPECT_EQ(std::get<RingAnswerMessage>(m).id, id);
             EXPECT_TRUE(std::get<RingAnswerMessage>(m).accepted);
         }},
        {"ring end", write_ring_end(id, kRingEndAnsweredElsewhere), PeopleKind::RingEnd,
         [&](const PeopleMessage& m) {
             EXPECT_EQ(std::get<RingEndMessage>(m).id, id);
             EXPECT_EQ(std::get<RingEndMessage>(m).reason, 2);
         }},
        {"group with log", *write_group(tag, log, members), PeopleKind::Group,
         [&](const PeopleMessage& m) {
             EXPECT_EQ(std::get<GroupMessage>(m).tag, tag);
             EXPECT_EQ(std::get<GroupMessage>(m).log, log);
             EXPECT_EQ(std::get<GroupMessage>(m).members, (std::vector<PersonId>(members.begin(), members.end())));
         }},
        {"here sharing", write_here(filled<32>(3), 2), PeopleKind::Here,
         [&](const PeopleMessage& m) {
             EXPECT_EQ(std::get<HereMessage>(m).group, filled<32>(3));
             EXPECT_TRUE(std::get<HereMessage>(m).sharing());
         }},
        {"group reset", *write_group_reset(tag, filled<16>(0x61), log), PeopleKind::GroupReset,
         [&](const PeopleMessage& m) {
             EXPECT_EQ(std::get<GroupResetMessage>(m).tag, tag);
             EXPECT_EQ(std::get<GroupResetMessage>(m).secret, filled<16>(0x61));
             EXPECT_EQ(std::get<GroupResetMessage>(m).log, log);
         }},
    };
    // Each reader refuses a message of another kind.
    const std::vector<std::function<bool(libkvel::ByteView)>> readers = {
        [](auto m) { return read_hello(m).has_value(); },
        [](auto m) { return read_friend_request(m).has_value(); },
        [](auto m) { return read_request_answer(m).has_value(); },
        [](auto m) { return read_pairing_ask(m).has_value(); },
        [](auto m) { return read_handover(m).has_value(); },
        [](auto m) { return read_pairing_refused(m); },
        [](auto m) { return read_store_sync(m).has_value(); },
        [](auto m) { return read_presence(m).has_value(); },
        [](auto m) { return read_ring(m).has_value(); },
        [](auto m) { return read_ring_answer(m).has_value(); },
        [](auto m) { return read_ring_end(m).has_value(); },
        [](auto m) { return read_group(m).has_value(); },
        [](auto m) { return read_here(m).has_value(); },
        [](auto m) { return read_group_reset(m).has_value(); },
    };
    for (const RoundTrip& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(readers[static_cast<size_t>(c.kind) - 1](c.message));
        ASSERT_GE(c.message.size(), 2u);
        EXPECT_EQ(c.message[0], 1);
        EXPECT_EQ(people_message_kind(c.message), c.kind);
        const std::optional<PeopleMessage> read = read_people_message(c.message);
        ASSERT_TRUE(read.has_value());
        EXPECT_EQ(read->index() + 1, static_cast<size_t>(c.kind));
        c.check(*read);
        for (size_t other = 0; other < readers.size(); ++other) {
            if (other + 1 == static_cast<size_t>(c.kind)) continue;
            EXPECT_FALSE(readers[other](c.message)) << "kind " << other + 1;
        }
        // Each of these needs its last byte.
        if (c.kind != PeopleKind::PairingRefused) {
            Bytes cut = c.message;
            cut.pop_back();
            EXPECT_FALSE(read_people_message(cut).has_value());
        }
    }
}

struct BoundCase {
    const char* name;
    Bytes message;
    bool read;
    std::function<void(const PeopleMessage&)> check = nullptr;
};

TEST(PeopleWire, BoundsTable) {
    const Bytes tag = rep(32, 7);
    const Bytes id16 = rep(16, 1);
    const Bytes cert = rep(153, 2);
    const std::vector<BoundCase> cases = {
        {"empty", {}, false},
        {"a one-byte message", {1}, false},
        {"first byte 2", {2, 8, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}, false},
        {"kind 0", {1, 0}, false},
        {"kind 15", {1, 15}, false},
        {"kind 255", {1, 255}, false},
        {"hello with a name length of 0", frame(1, {be(153, 2), cert, {0}}), true,
         [](const PeopleMessage& m) { EXPECT_EQ(std::get<HelloMessage>(m).name, ""); }},
        {"hello without the name length byte", frame(1, {be(153, 2), cert}), false},
        {"hello whose name does not fit", frame(1, {be(153, 2), cert, {3}, text("ab")}), false},
        {"hello whose certificate does not fit", frame(1, {be(154, 2), cert}), false},
        {"hello with a length of 65535 and little behind it", frame(1, {be(65535, 2), cert, {0}}), false},
        {"friend request one tag byte short", frame(2, {{0}, rep(31, 7)}), false},
        {"friend request without via", frame(2, {}), false},
        {"kind 3 of exactly three bytes with answer 0", frame(3, {{0}}), true,
         [](const PeopleMessage& m) { EXPECT_FALSE(std::get<RequestAnswerMessage>(m).accepted); }},
        {"answer 1 with 31 bytes", frame(3, {{1}, rep(31, 5)}), false},
        {"answer 1 with 32 bytes", frame(3, {{1}, rep(32, 5)}), true,
         [](const PeopleMessage& m) { EXPECT_TRUE(std::get<RequestAnswerMessage>(m).accepted); }},
        {"answer 2 is a decline", frame(3, {{2}}), true,
         [](const PeopleMessage& m) { EXPECT_FALSE(std::get<RequestAnswerMessage>(m).accepted); }},
        {"answer without its byte", frame(3, {}), false},
        {"pairing ask without a name length", frame(4, {tag}), false},
        {"pairing ask with a cut name", frame(4, {tag, {4}, text("abc")}), false},
        {"handover with a short seed", frame(5, {rep(31, 1)}), false},
        {"handover of 1,048,576 bytes", frame(5, {rep(32, 1), be(1'048'576, 4), rep(1'048'576, 'x')}), true},
        {"handover of 1,048,577 bytes", frame(5, {rep(32, 1), be(1'048'577, 4), rep(1'048'577, 'x')}), false},
        {"pairing refused with bytes behind", frame(6, {{9, 9}}), true},
        {"store sync of 1,048,576 bytes", frame(7, {be(1'048'576, 4), rep(1'048'576, 'x')}), true,
         [](const PeopleMessage& m) { EXPECT_EQ(std::get<StoreSyncMessage>(m).store_text.size(), 1'048'576u); }},
        {"store sync of 1,048,577 bytes", frame(7, {be(1'048'577, 4), rep(1'048'577, 'x')}), false},
        {"store sync claiming 4 GiB", frame(7, {be(0xFFFFFFFF, 4), text("{}")}), false},
        {"store sync one byte short", frame(7, {be(3, 4), text("{}")}), false},
        {"store sync with a cut length", frame(7, {be(0, 3)}), false},
        {"presence of 15 bytes", frame(8, {rep(15, 1)}), false},
        {"presence of 16 bytes", frame(8, {rep(16, 1)}), true},
        {"ring with a link of 0 bytes", frame(9, {id16, be(0, 2)}), false},
        {"ring with a link of 4096 bytes", frame(9, {id16, be(4096, 2), rep(4096, 'l')}), true,
         [](const PeopleMessage& m) { EXPECT_EQ(std::get<RingMessage>(m).link.size(), 4096u); }},
        {"ring with a link of 4097 bytes", frame(9, {id16, be(4097, 2), rep(4097, 'l')}), false},
        {"ring whose link does not fit", frame(9, {id16, be(5, 2), text("abcd")}), false},
        {"ring ending after the link", frame(9, {id16, be(2, 2), text("ab")}), true,
         [](const PeopleMessage& m) { EXPECT_EQ(std::get<RingMessage>(m).group, ""); }},
        {"ring with a name length byte and no name", frame(9, {id16, be(2, 2), text("ab"), {4}}), false},
        {"ring with a name one byte short", frame(9, {id16, be(2, 2), text("ab"), {4}, text("Tea")}), false},
        {"ring without the id", frame(9, {rep(15, 1)}), false},
        {"ring answer without its byte", frame(10, {id16}), false},
        {"ring answer 7 is a decline", frame(10, {id16, {7}}), true,
         [](const PeopleMessage& m) { EXPECT_FALSE(std::get<RingAnswerMessage>(m).accepted); }},
        {"ring end without its reason", frame(11, {id16}), false},
        {"group ending after its log", frame(12, {tag, be(0, 4)}), true,
         [](const PeopleMessage& m) { EXPECT_TRUE(std::get<GroupMessage>(m).members.empty()); }},
        {"group ending after a log of bytes", frame(12, {tag, be(3, 4), {1, 2, 3}}), true,
         [](const PeopleMessage& m) { EXPECT_EQ(std::get<GroupMessage>(m).log, (Bytes{1, 2, 3})); }},
        {"group with one count byte", frame(12, {tag, be(0, 4), {0}}), false},
        {"group of 1024 members", frame(12, {tag, be(0, 4), be(1024, 2), rep(1024 * 32, 3)}), true,
         [](const PeopleMessage& m) { EXPECT_EQ(std::get<GroupMessage>(m).members.size(), 1024u); }},
        {"group of 1025 members", frame(12, {tag, be(0, 4), be(1025, 2), rep(1025 * 32, 3)}), false},
        {"group whose last id is one byte short", frame(12, {tag, be(0, 4), be(2, 2), rep(63, 3)}), false},
        {"group claiming 65535 members", frame(12, {tag, be(0, 4), be(65535, 2), rep(32, 3)}), false},
        {"group with a log of 1,048,577 bytes", frame(12, {tag, be(1'048'577, 4), rep(1'048'577, 0)}), false},
        {"group whose log does not fit", frame(12, {tag, be(10, 4), rep(9, 0)}), false},
        {"group without its tag", frame(12, {rep(31, 7)}), false},
        {"here state 7", frame(13, {rep(32, 1), {7}}), true,
         [](const PeopleMessage& m) {
             EXPECT_TRUE(std::get<HereMessage>(m).present());
             EXPECT_FALSE(std::get<HereMessage>(m).sharing());
         }},
        {"here state 0", frame(13, {rep(32, 1), {0}}), true,
         [](const PeopleMessage& m) { EXPECT_FALSE(std::get<HereMessage>(m).present()); }},
        {"here without its state", frame(13, {rep(32, 1)}), false},
        {"group reset without the secret", frame(14, {tag, rep(15, 1)}), false},
        {"group reset with a log of 1,048,577 bytes", frame(14, {tag, id16, be(1'048'577, 4), rep(1'048'577, 0)}),
         false},
        {"group reset with an empty log", frame(14, {tag, id16, be(0, 4)}), true},
    };
    for (const BoundCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<PeopleMessage> read = read_people_message(c.message);
        EXPECT_EQ(read.has_value(), c.read);
        if (read && c.check) c.check(*read);
    }
}

TEST(PeopleWire, WritersRefuseWhatEveryReaderDrops) {
    const std::string big(kWireTextMax + 1, 'x');
    const std::string limit(kWireTextMax, 'x');
    EXPECT_FALSE(write_store_sync(big).has_value());
    EXPECT_TRUE(write_store_sync(limit).has_value());
    EXPECT_FALSE(write_handover(filled<32>(1), big).has_value());
    EXPECT_FALSE(write_group(filled<32>(1), libkvel::as_bytes(big), {}).has_value());
    EXPECT_FALSE(write_group_reset(filled<32>(1), filled<16>(1), libkvel::as_bytes(big)).has_value());
    EXPECT_FALSE(write_ring(filled<16>(1), "", "").has_value());
    EXPECT_FALSE(write_ring(filled<16>(1), std::string(4097, 'l'), "").has_value());
    EXPECT_TRUE(write_ring(filled<16>(1), std::string(4096, 'l'), "").has_value());
    // A link that would overflow its 16-bit length.
    EXPECT_FALSE(write_ring(filled<16>(1), std::string(65537, 'l'), "").has_value());
}

// 151 ASCII bytes, 49 three-byte characters, 2 ASCII bytes: 300 bytes whose
// 255-byte cut falls inside a character.
std::string long_name() {
    std::string name(151, 'n');
    for (int i = 0; i < 49; ++i) name += "\xe2\x82\xac";
    return name + "zz";
}

TEST(PeopleWire, LongNamesLeaveCutOnACharacterAndArriveCleaned) {
    const std::string name = long_name();
    ASSERT_EQ(name.size(), 300u);
    const std::vector<std::pair<const char*, Bytes>> cases = {
        {"hello", write_hello(rep(153, 2), name)},
        {"pairing ask", write_pairing_ask(filled<32>(1), name)},
        {"ring", *write_ring(filled<16>(1), "link", name)},
    };
    for (const auto& [kind, message] : cases) {
        SCOPED_TRACE(kind);
        // The name is the message's tail, after its length byte.
        const size_t length = message[message.size() - 253 - 1];
        EXPECT_EQ(length, 253u);
        EXPECT_EQ(std::string(message.end() - 253, message.end()), name.substr(0, 253));
        const std::optional<PeopleMessage> read = read_people_message(message);
        ASSERT_TRUE(read.has_value());
        const std::string arrived = std::visit(
            [](const auto& m) -> std::string {
                using T = std::decay_t<decltype(m)>;
                if constexpr (std::is_same_v<T, RingMessage>) return m.group;
                if constexpr (std::is_same_v<T, HelloMessage> || std::is_same_v<T, PairingAskMessage>) return m.name;
                return "wrong kind";
            },
            *read);
        EXPECT_EQ(arrived, std::string(128, 'n'));
    }
}

TEST(PeopleWire, TagsBindTheSecretAndBothEnds) {
    const Secret16 key = filled<16>(0x5e);
    const PeerId a = node(0xA0), b = node(0xB0);
    for (const std::string_view label : {kTagRequest, kTagPair, kTagGroup, kTagRekey}) {
        SCOPED_TRACE(std::string(label));
        const ChannelTag sent = people_channel_tag(key, label, a, b);
        EXPECT_TRUE(tag_holds(sent, key, label, b, a)) << "the receiver's view";
        EXPECT_FALSE(tag_holds(sent, key, label, a, b)) << "ids swapped on the receiver";
        EXPECT_FALSE(tag_holds(people_channel_tag(key, label, b, a), key, label, b, a)) << "ids swapped on the writer";
        EXPECT_FALSE(tag_holds(sent, filled<16>(0x5f), label, b, a)) << "another secret";
        EXPECT_FALSE(tag_holds(sent, key, "tolvenbridge other", b, a)) << "another label";
    }
    // The tag is keyed BLAKE2b-256 over label, first id, second id.
    Bytes message = text(kTagRequest);
    message.insert(message.end(), a.bytes.begin(), a.bytes.end());
    message.insert(message.end(), b.bytes.begin(), b.bytes.end());
    EXPECT_EQ(people_channel_tag(key, kTagRequest, a, b), keyed_hash(key, message));
}

TEST(PeopleWire, PresenceTokenKnownAnswer) {
    const auto answers = read_answers("eddsa-answers.txt");
    const EddsaSeed seed = array_of_hex<32>(answers.at("blake2b-seed"));
    EXPECT_EQ(to_hex(presence_token(seed)), answers.at("presence-token-seed-00-1f"));
    const PersonKey key = key_from_seed(seed);
    const std::optional<PeopleMessage> read = read_people_message(presence_message(key));
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(to_hex(std::get<PresenceMessage>(*read).token), answers.at("presence-token-seed-00-1f"));
    if (!command_output("python3 -c 'import hashlib'")) GTEST_SKIP() << "python3 is not installed";
    const std::optional<std::string> python = command_output(
        "python3 -c \"import hashlib; print(hashlib.blake2b(b'tolvenbridge presence', key=bytes(range(32)), "
        "digest_size=32).digest()[:16].hex())\"");
    ASSERT_TRUE(python.has_value());
    EXPECT_EQ(*python, answers.at("presence-token-seed-00-1f"));
}

class PeopleSending : public ::testing::Test {
protected:
    PeopleStore store = sample_store();
    PersonKey key = fixed_person_key(0x10);
    PeerId own = node(0xA0);
    PeerId peer = node(0xB0);
    Id32 made = store.groups.begin()->first;
    Id32 joined = std::next(store.groups.begin())->first;
};

TEST_F(PeopleSending, HelloCarriesACertificateForThisNodeWithTheRoomValue) {
    const std::optional<PeopleMessage> read = read_people_message(hello_message(key, own, store));
    ASSERT_TRUE(read.has_value());
    const HelloMessage& hello = std::get<HelloMessage>(*read);
    const std::optional<DeviceCertificate> certificate = check_certificate(hello.certificate, own);
    ASSERT_TRUE(certificate.has_value());
    EXPECT_EQ(certificate->person, key.person_id());
    EXPECT_EQ(certificate->room, store.room);
    EXPECT_FALSE(check_certificate(hello.certificate, peer).has_value());
    EXPECT_EQ(hello.name, store.name);
}

TEST_F(PeopleSending, RequestsTakeTheEntrysViaAndSecret) {
    EXPECT_FALSE(request_message(store, person_of(0x70), own, peer).has_value()) << "no entry, nothing sent";
    const std::optional<Bytes> message = request_message(store, person_of(0x44), own, peer);
    ASSERT_TRUE(message.has_value());
    const std::optional<PeopleMessage> read = read_people_message(*message);
    ASSERT_TRUE(read.has_value());
    const FriendRequestMessage& request = std::get<FriendRequestMessage>(*read);
    EXPECT_EQ(request.via, 1);
    EXPECT_TRUE(tag_holds(request.tag, filled<16>(0x74), kTagRequest, peer, own));
    EXPECT_FALSE(tag_holds(request.tag, filled<16>(0x74), kTagRequest, own, peer));
}

TEST_F(PeopleSending, AnswersTable) {
    struct Case {
        const char* name;
        PersonId person;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"a friend gets the shared value and the presence token", person_of(0x41), true},
        {"a removed friend gets a decline", person_of(0x42), false},
        {"a stranger gets a decline", person_of(0x70), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<Bytes> messages = answer_messages(store, key, c.person);
        ASSERT_EQ(messages.size(), c.accepted ? 2u : 1u);
        const std::optional<PeopleMessage> answer = read_people_message(messages[0]);
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(std::get<RequestAnswerMessage>(*answer).accepted, c.accepted);
        if (!c.accepted) {
            EXPECT_EQ(messages[0].size(), 3u);
            continue;
        }
        EXPECT_EQ(std::get<RequestAnswerMessage>(*answer).shared, store.friends.at(c.person).shared);
        const std::optional<PeopleMessage> presence = read_people_message(messages[1]);
        ASSERT_TRUE(presence.has_value());
        EXPECT_EQ(std::get<PresenceMessage>(*presence).token, presence_token(key.seed));
    }
}

TEST_F(PeopleSending, StoreTextsReadBackAndAStoreOverTheBoundIsNotSent) {
    const std::optional<Bytes> sync = sync_message(store);
    ASSERT_TRUE(sync.has_value());
    const std::optional<PeopleMessage> read = read_people_message(*sync);
    ASSERT_TRUE(read.has_value());
    const std::string& sent = std::get<StoreSyncMessage>(*read).store_text;
    EXPECT_EQ(sent.find('\n'), std::string::npos) << "compact";
    const std::optional<PeopleStore> arrived = read_people(sent);
    ASSERT_TRUE(arrived.has_value());
    EXPECT_TRUE(same_store(*arrived, store));

    const std::optional<Bytes> handover = handover_message(key, store);
    ASSERT_TRUE(handover.has_value());
    const std::optional<PeopleMessage> given = read_people_message(*handover);
    ASSERT_TRUE(given.has_value());
    EXPECT_EQ(std::get<HandoverMessage>(*given).seed, key.seed);
    EXPECT_EQ(std::get<HandoverMessage>(*given).store_text, sent);

    // Friends until the compact text passes 1 MiB.
    PeopleStore large = store;
    uint32_t next = 0;
    while (people_json_text(large, false).size() <= kWireTextMax) {
        for (int n = 0; n < 1000; ++n, ++next) {
            PersonId person;
            std::memcpy(person.bytes.data(), &next, sizeof next);
            person.bytes[31] = 0xFF;
            large.friends[person] = FriendRecord{std::string(100, 'f'), filled<32>(1), {}, 1, 1, false};
        }
    }
    EXPECT_FALSE(sync_message(large).has_value());
    EXPECT_FALSE(handover_message(key, large).has_value());
}

TEST_F(PeopleSending, GroupMessagesTable) {
    EXPECT_FALSE(group_message(store, filled<32>(0xEE), true, own, peer).has_value()) << "unknown group";
    EXPECT_FALSE(rekey_message(store, joined, own, peer).has_value()) << "no previous secret";

    const std::optional<Bytes> with_log = group_message(store, made, true, own, peer);
    const std::optional<Bytes> without_log = group_message(store, made, false, own, peer);
    ASSERT_TRUE(with_log && without_log);
    const GroupMessage full = std::get<GroupMessage>(*read_people_message(*with_log));
    const GroupMessage bare = std::get<GroupMessage>(*read_people_message(*without_log));
    const GroupRecord& group = store.groups.at(made);
    EXPECT_TRUE(tag_holds(full.tag, group.secret, kTagGroup, peer, own));
    EXPECT_EQ(full.log, write_group_log(group.log));
    EXPECT_TRUE(bare.log.empty());
    EXPECT_EQ(bare.members, full.members);

    const std::optional<Bytes> rekey = rekey_message(store, made, own, peer);
    ASSERT_TRUE(rekey.has_value());
    const GroupResetMessage reset = std::get<GroupResetMessage>(*read_people_message(*rekey));
    EXPECT_TRUE(tag_holds(reset.tag, *group.previous, kTagRekey, peer, own));
    EXPECT_FALSE(tag_holds(reset.tag, group.secret, kTagRekey, peer, own));
    EXPECT_EQ(reset.secret, group.secret);
    EXPECT_EQ(reset.log, write_group_log(group.log));
}

TEST_F(PeopleSending, GroupIdsLeaveSortedAndAtMost1024) {
    GroupRecord& group = store.groups.at(made);
    for (uint32_t i = 0; i < 1100; ++i) {
        PersonId person;
        person.bytes[0] = static_cast<uint8_t>(i * 37);
        person.bytes[1] = static_cast<uint8_t>(i >> 8);
        person.bytes[2] = static_cast<uint8_t>(i);
        group.members.insert(person);
    }
    const std::optional<Bytes> message = group_message(store, made, false, own, peer);
    ASSERT_TRUE(message.has_value());
    const GroupMessage read = std::get<GroupMessage>(*read_people_message(*message));
    ASSERT_EQ(read.members.size(), 1024u);
    EXPECT_TRUE(std::is_sorted(read.members.begin(), read.members.end()));
    EXPECT_EQ(read.members, std::vector<PersonId>(group.members.begin(), std::next(group.members.begin(), 1024)));
}

TEST_F(PeopleSending, HereStatesTable) {
    const Id32 other = filled<32>(0xEE);
    struct Case {
        const char* name;
        OwnHere here;
        uint8_t state;
    };
    const std::vector<Case> cases = {
        {"not in a room", {false, std::nullopt, false}, 0},
        {"in another group's room", {true, other, true}, 0},
        {"in a room of no group", {true, std::nullopt, false}, 0},
        {"in the group's room", {true, made, false}, 1},
        {"in the group's room and sharing", {true, made, true}, 2},
    };
    for (const Case& c : cases) {
        const std::optional<PeopleMessage> read = read_people_message(here_message(made, c.here));
        ASSERT_TRUE(read.has_value()) << c.name;
        EXPECT_EQ(std::get<HereMessage>(*read).group, made) << c.name;
        EXPECT_EQ(std::get<HereMessage>(*read).state, c.state) << c.name;
    }
}

TEST_F(PeopleSending, RingsCarryTheirLinkAndAGroupNameOfAtMost255Bytes) {
    Ring ring{filled<16>(4), person_of(0x41), "Ana", "tolvenbridge://r/abc", long_name(), false};
    const std::optional<Bytes> message = ring_message(ring);
    ASSERT_TRUE(message.has_value());
    const RingMessage read = std::get<RingMessage>(*read_people_message(*message));
    EXPECT_EQ(read.id, ring.id);
    EXPECT_EQ(read.link, ring.link);
    EXPECT_EQ(read.group, std::string(128, 'n'));
    EXPECT_LE(message->size(), 2 + 16 + 2 + ring.link.size() + 1 + kWireNameMax);
    ring.link.clear();
    EXPECT_FALSE(ring_message(ring).has_value());
}

}  // namespace
}  // namespace tolvenbridge
