#include "engine/src/people/group_log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "engine/src/people/people_testing.h"

namespace tolvenbridge {
namespace {

using libkvel::Bytes;

class GroupLogTest : public ::testing::Test {
protected:
    PersonKey key_ = testing::fixed_person_key(0x33);
    Id32 id_ = key_.public_key;

    GroupLog named_log(std::initializer_list<const char*> names) {
        GroupLog log;
        for (const char* name : names) sign_group_change(log, key_, kGroupChangeName, libkvel::as_bytes(name));
        return log;
    }
    // The checks a call makes on this thread.
    template <typename F>
    uint64_t checks_of(F&& call) {
        const uint64_t before = group_signature_checks();
        call();
        return group_signature_checks() - before;
    }
};

TEST_F(GroupLogTest, RoundTripAndName) {
    GroupLog log = named_log({"first", "second"});
    const Bytes proof_payload = write_membership(group_secret_proof(id_, Secret16{}), {PersonId{}});
    sign_group_change(log, key_, kGroupChangeMembership, proof_payload);
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log.entries()[2].sequence, 3u);
    EXPECT_EQ(log.entries()[0].aux, 1);
    EXPECT_EQ(group_name(log), "second");
    const Bytes bytes = write_group_log(log);
    EXPECT_EQ(bytes, testing::group_log_bytes(log.entries()));
    const std::optional<GroupLog> back = read_group_log(id_, bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->entries(), log.entries());
    EXPECT_FALSE(read_group_log(testing::fixed_person_key(0x34).public_key, bytes));
}

TEST_F(GroupLogTest, EmptyLog) {
    const GroupLog log;
    EXPECT_EQ(group_name(log), "");
    Secret16 any;
    any.fill(9);
    EXPECT_TRUE(group_secret_ok(log, id_, any));
    EXPECT_FALSE(latest_membership(log));
    const std::optional<GroupLog> back = read_group_log(id_, write_group_log(log));
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->empty());
}

struct MalformedCase {
    const char* name;
    Bytes bytes;
};

TEST_F(GroupLogTest, UnreadableForms) {
    const GroupLog log = named_log({"a", "b"});
    const Bytes good = write_group_log(log);
    const auto changed = [&](size_t index, uint8_t mask) {
        Bytes b = good;
        b[index] ^= mask;
        return b;
    };
    Bytes trailing = good;
    trailing.push_back(0);
    Bytes count_high = good;
    count_high[4] = 3;  // claims three entries, holds two
    Bytes over_count = {1, 0, 0, 0x10, 0x01};  // 4097
    GroupChange big;
    big.sequence = 1;
    big.kind = 1;
    big.payload.assign(kGroupPayloadMax + 1, 'x');
    const std::vector<MalformedCase> cases = {
        {"empty", {}},
        {"version 2", changed(0, 3)},
        {"one flipped signature bit", changed(good.size() - 1, 0x01)},
        {"one flipped payload bit", changed(5 + 16, 0x20)},
        {"one flipped sequence bit", changed(5 + 7, 0x04)},
        {"truncated signature", Bytes(good.begin(), good.end() - 1)},
        {"truncated header", Bytes(good.begin(), good.begin() + 3)},
        {"trailing byte", trailing},
        {"count beyond entries", count_high},
        {"count over 4096", over_count},
        {"payload length over 4096", testing::group_log_bytes({big})},
    };
    for (const MalformedCase& c : cases) {
        EXPECT_FALSE(read_group_log(id_, c.bytes)) << c.name;
    }
}

TEST_F(GroupLogTest, OrderAndDuplicates) {
    GroupLog log = named_log({"a", "b", "c"});
    std::vector<GroupChange> reversed(log.entries().rbegin(), log.entries().rend());
    reversed.push_back(log.entries()[1]);  // a duplicate is dropped, not fatal
    const std::optional<GroupLog> read = read_group_log(id_, testing::group_log_bytes(reversed));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->entries(), log.entries());

    EXPECT_FALSE(insert_group_change(log, id_, log.entries()[0]));
    EXPECT_EQ(log.size(), 3u);

    // Two entries of one sequence both stay, the greater signature last.
    GroupLog other;
    GroupChange x = sign_group_change(other, key_, kGroupChangeName, libkvel::as_bytes("x"));
    GroupLog another;
    GroupChange y = sign_group_change(another, key_, kGroupChangeName, libkvel::as_bytes("y"));
    ASSERT_EQ(x.sequence, y.sequence);
    EXPECT_TRUE(insert_group_change(other, id_, y));
    ASSERT_EQ(other.size(), 2u);
    const GroupChange& newer = x.signature < y.signature ? y : x;
    EXPECT_EQ(other.entries()[1], newer);
    EXPECT_EQ(group_name(other), std::string(newer.payload.begin(), newer.payload.end()));

    // A forged entry is refused; a merge takes only what is new.
    GroupChange forged = x;
    forged.sequence = 9;
    EXPECT_FALSE(insert_group_change(other, id_, forged));
    EXPECT_TRUE(merge_group_log(log, id_, other));
    EXPECT_EQ(log.size(), 5u);
    EXPECT_FALSE(merge_group_log(log, id_, other));
}

TEST_F(GroupLogTest, PayloadAndEntryBounds) {
    GroupLog log;
    const Bytes full(kGroupPayloadMax, 'p');
    GroupChange signed_full = sign_group_change(log, key_, kGroupChangeName, full);
    EXPECT_EQ(log.size(), 1u);
    EXPECT_EQ(signed_full.payload.size(), kGroupPayloadMax);
    // Signing cuts an oversized payload; inserting one is refused.
    const Bytes over(kGroupPayloadMax + 1, 'p');
    EXPECT_EQ(sign_group_change(log, key_, kGroupChangeName, over).payload.size(), kGroupPayloadMax);
    GroupChange big = signed_full;
    big.sequence = 77;
    big.payload = over;
    EXPECT_FALSE(insert_group_change(log, id_, big));

    GroupLog many;
    for (size_t i = 0; i < kGroupLogMaxEntries; ++i) sign_group_change(many, key_, kGroupChangeName, {});
    ASSERT_EQ(many.size(), kGroupLogMaxEntries);
    GroupLog spare;
    spare = many;
    const GroupChange extra = sign_group_change(spare, key_, kGroupChangeName, {});
    EXPECT_FALSE(insert_group_change(many, id_, extra));
    const std::optional<GroupLog> read = read_group_log(id_, write_group_log(many));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->size(), kGroupLogMaxEntries);
}

// A member replaying the log this device already holds costs no signature
// checks, and the same new entry repeated costs one; the verdicts stay.
TEST_F(GroupLogTest, ReplaysAreNotCheckedAgain) {
    GroupLog held;
    for (int i = 0; i < 64; ++i) sign_group_change(held, key_, kGroupChangeName, libkvel::as_bytes("n"));
    const Bytes replay = write_group_log(held);
    std::optional<GroupLog> read;
    EXPECT_EQ(checks_of([&] { read = read_group_log(id_, replay, &held); }), 0u);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->entries(), held.entries());
    EXPECT_EQ(checks_of([&] { merge_group_log(held, id_, *read); }), 0u);

    GroupLog scratch = held;
    const GroupChange fresh = sign_group_change(scratch, key_, kGroupChangeName, libkvel::as_bytes("new"));
    const std::vector<GroupChange> copies(kGroupLogMaxEntries, fresh);
    EXPECT_EQ(checks_of([&] { read = read_group_log(id_, testing::group_log_bytes(copies), &held); }), 1u);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->size(), 1u);
    EXPECT_EQ(checks_of([&] { EXPECT_TRUE(merge_group_log(held, id_, *read)); }), 0u);
    EXPECT_EQ(held.size(), 65u);

    // A copy that differs from a held entry in any field is checked, and a
    // bad one still spoils the read.
    std::vector<GroupChange> tampered = held.entries();
    tampered[3].payload = {0x65, 0x76, 0x69, 0x6c};
    EXPECT_FALSE(read_group_log(id_, testing::group_log_bytes(tampered), &held));
    tampered = held.entries();
    tampered.push_back(held.entries()[5]);
    tampered.back().aux = 2;
    EXPECT_FALSE(read_group_log(id_, testing::group_log_bytes(tampered), &held));
    // A log held for another group earns no trust.
    const PersonKey other_key = testing::fixed_person_key(0x44);
    EXPECT_EQ(checks_of([&] { read = read_group_log(other_key.public_key, replay, &held); }), 1u);
    EXPECT_FALSE(read);
}

// A log as a peer might send it: the same entries in another order, some
// twice. Merged into what is held it gives the same log, each new entry
// checked once and nothing held checked at all.
TEST_F(GroupLogTest, ReceivedLogsMergeInOnePassInAnyOrder) {
    GroupLog reference;
    for (int i = 0; i < 150; ++i)
        sign_group_change(reference, key_, kGroupChangeName, libkvel::as_bytes("n" + std::to_string(i)));
    // Two entries of one sequence: their order is the signature's.
    GroupLog side = reference;
    GroupChange twin = sign_group_change(side, key_, kGroupChangeName, libkvel::as_bytes("twin"));
    twin.sequence = 40;
    twin.signature = sign_with_key(key_, group_change_message(id_, twin));
    ASSERT_TRUE(insert_group_change(reference, id_, twin));
    const std::vector<GroupChange>& all = reference.entries();

    std::vector<GroupChange> reversed(all.rbegin(), all.rend());
    std::vector<GroupChange> shuffled = all;
    std::mt19937 random(7);
    std::shuffle(shuffled.begin(), shuffled.end(), random);
    std::vector<GroupChange> twice = shuffled;
    twice.insert(twice.end(), all.begin(), all.end());
    std::shuffle(twice.begin(), twice.end(), random);
    struct Order {
        const char* name;
        const std::vector<GroupChange>& entries;
    };
    const Order orders[] = {{"in order", all}, {"reversed", reversed}, {"shuffled", shuffled}, {"every entry twice", twice}};
    const size_t halves[] = {0, all.size() / 2, all.size()};
    for (const Order& order : orders) {
        for (const size_t held_count : halves) {
            SCOPED_TRACE(std::string(order.name) + ", " + std::to_string(held_count) + " held");
            GroupLog held;
            if (held_count > 0) {
                // The first entries, read against the reference: no check.
                const std::vector<GroupChange> first(all.begin(), all.begin() + static_cast<long>(held_count));
                held = *read_group_log(id_, testing::group_log_bytes(first), &reference);
            }
            const size_t fresh = all.size() - held_count;
            LogMerge result = LogMerge::unreadable;
            EXPECT_EQ(checks_of([&] { result = merge_group_log_bytes(held, id_, testing::group_log_bytes(order.entries)); }), fresh);
            EXPECT_EQ(result, fresh == 0 ? LogMerge::unchanged : LogMerge::merged);
            EXPECT_EQ(held.entries(), all);
            // The same again changes nothing and checks nothing.
            EXPECT_EQ(checks_of([&] { result = merge_group_log_bytes(held, id_, testing::group_log_bytes(order.entries)); }), 0u);
            EXPECT_EQ(result, LogMerge::unchanged);
            // A read of the same order gives the same log too.
            const std::optional<GroupLog> read = read_group_log(id_, testing::group_log_bytes(order.entries));
            ASSERT_TRUE(read);
            EXPECT_EQ(read->entries(), all);
        }
    }
}

// A full log and 4096 valid entries beyond it, signed once for all cases.
struct FullLog {
    GroupLog log;
    std::vector<GroupChange> further;
};
const FullLog& full_log(const PersonKey& key) {
    static const FullLog made = [&] {
        FullLog f;
        for (size_t i = 0; i < kGroupLogMaxEntries; ++i) sign_group_change(f.log, key, kGroupChangeName, {});
        GroupLog scratch = f.log;
        for (size_t i = 0; i < kGroupLogMaxEntries; ++i)
            f.further.push_back(sign_group_change(scratch, key, kGroupChangeName, libkvel::as_bytes(std::to_string(i))));
        return f;
    }();
    return made;
}

// What a key holder can send that could not change the held log is refused
// before any signature check; what fits is checked once and merged.
TEST_F(GroupLogTest, LogsThatCannotChangeTheHeldOneCostNoChecks) {
    const FullLog& full = full_log(key_);
    const std::vector<GroupChange>& held_all = full.log.entries();
    const std::vector<GroupChange> first_4000(held_all.begin(), held_all.begin() + 4000);
    const GroupLog held_4000 = *read_group_log(id_, testing::group_log_bytes(first_4000), &full.log);
    std::vector<GroupChange> further_96(full.further.begin(), full.further.begin() + 96);
    std::vector<GroupChange> further_97(full.further.begin(), full.further.begin() + 97);
    // The new entries are checked in log order: the first one forged stops
    // the merge at its check.
    std::vector<GroupChange> forged = further_96;
    std::min_element(forged.begin(), forged.end(), [](const GroupChange& a, const GroupChange& b) {
        return std::tie(a.sequence, a.signature) < std::tie(b.sequence, b.signature);
    })->payload = {0x65, 0x76, 0x69, 0x6c};
    std::vector<GroupChange> tampered_copy = {held_all[10]};
    tampered_copy[0].payload = {0x78};
    Bytes cut = testing::group_log_bytes(further_96);
    cut.pop_back();
    struct Case {
        const char* name;
        const GroupLog& held;
        Bytes received;
        LogMerge result;
        uint64_t checks;
        size_t size_after;
    };
    const Case cases[] = {
        {"4096 further entries to a full log", full.log, testing::group_log_bytes(full.further), LogMerge::unchanged, 0, 4096},
        {"one further entry to a full log", full.log, testing::group_log_bytes({full.further[0]}), LogMerge::unchanged, 0, 4096},
        {"a full log's own replay", full.log, write_group_log(full.log), LogMerge::unchanged, 0, 4096},
        {"97 new beside 4000", held_4000, testing::group_log_bytes(further_97), LogMerge::unchanged, 0, 4000},
        {"96 new beside 4000", held_4000, testing::group_log_bytes(further_96), LogMerge::merged, 96, 4096},
        {"a forged entry among the new", held_4000, testing::group_log_bytes(forged), LogMerge::unreadable, 1, 4000},
        {"a held place with other content", held_4000, testing::group_log_bytes(tampered_copy), LogMerge::unchanged, 0, 4000},
        {"malformed bytes", held_4000, cut, LogMerge::unreadable, 0, 4000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GroupLog held = c.held;
        for (int repeat = 0; repeat < 3; ++repeat) {
            if (c.result == LogMerge::merged && repeat > 0) break;
            LogMerge result = LogMerge::merged;
            EXPECT_EQ(checks_of([&] { result = merge_group_log_bytes(held, id_, c.received); }), c.checks);
            EXPECT_EQ(result, c.result);
            EXPECT_EQ(held.size(), c.size_after);
        }
        if (c.result != LogMerge::merged) {
            EXPECT_EQ(held.entries(), c.held.entries());
        }
    }
    // A merge of logs held in memory keeps the same bound.
    GroupLog held = held_4000;
    const GroupLog more_97 = *read_group_log(id_, testing::group_log_bytes(further_97));
    EXPECT_EQ(checks_of([&] { EXPECT_FALSE(merge_group_log(held, id_, more_97)); }), 0u);
    EXPECT_EQ(held.size(), 4000u);
}

struct MembershipCase {
    const char* name;
    Bytes payload;
    bool valid;
};

TEST_F(GroupLogTest, MembershipPayloads) {
    std::array<uint8_t, 32> proof;
    proof.fill(0xab);
    std::vector<PersonId> ids(130);
    for (size_t i = 0; i < ids.size(); ++i) ids[i].bytes.fill(static_cast<uint8_t>(i));
    const Bytes two = write_membership(proof, {ids[0], ids[1]});
    Bytes count_127 = write_membership(proof, ids);
    ASSERT_EQ(count_127.size(), 35u + 126 * 32);
    count_127[34] = 127;
    count_127.insert(count_127.end(), 32, 0);
    Bytes one_more = two;
    one_more.push_back(0);
    Bytes version_two = two;
    version_two[0] = 2;
    const std::vector<MembershipCase> cases = {
        {"two members", two, true},
        {"no members", write_membership(proof, {}), true},
        {"cut to 126", write_membership(proof, ids), true},
        {"34 bytes", Bytes(two.begin(), two.begin() + 34), false},
        {"count 127", count_127, false},
        {"one byte too many", one_more, false},
        {"one byte short", Bytes(two.begin(), two.end() - 1), false},
        {"version 2", version_two, false},
    };
    for (const MembershipCase& c : cases) {
        const std::optional<Membership> m = read_membership(c.payload);
        EXPECT_EQ(m.has_value(), c.valid) << c.name;
        if (m) {
            EXPECT_EQ(m->proof, proof) << c.name;
        }
    }
    const std::optional<Membership> cut = read_membership(write_membership(proof, ids));
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->members, std::vector<PersonId>(ids.begin(), ids.begin() + 126));
}

TEST_F(GroupLogTest, SecretsFollowTheLatestMembership) {
    Secret16 old_secret;
    old_secret.fill(1);
    Secret16 new_secret;
    new_secret.fill(2);
    GroupRecord record;
    record.id = id_;
    sign_group_change(record.log, key_, kGroupChangeMembership,
                      write_membership(group_secret_proof(id_, old_secret), {}));
    sign_group_change(record.log, key_, kGroupChangeMembership, libkvel::as_bytes("not a membership"));
    EXPECT_TRUE(group_secret_ok(record.log, id_, old_secret));
    EXPECT_FALSE(group_secret_ok(record.log, id_, new_secret));
    const Bytes after_reset = write_membership(group_secret_proof(id_, new_secret), {});
    sign_group_change(record.log, key_, kGroupChangeMembership, after_reset);
    EXPECT_TRUE(group_secret_ok(record.log, id_, new_secret));
    ASSERT_TRUE(latest_membership(record.log));
    EXPECT_EQ(latest_membership(record.log)->proof, group_secret_proof(id_, new_secret));

    // No previous secret: nothing to settle.
    record.secret = old_secret;
    EXPECT_FALSE(settle_group_secret(record));
    // The record calls the replaced secret current: they swap.
    record.previous = new_secret;
    EXPECT_TRUE(settle_group_secret(record));
    EXPECT_EQ(record.secret, new_secret);
    EXPECT_EQ(record.previous, old_secret);
    EXPECT_FALSE(settle_group_secret(record));
    // Neither secret named: nothing changes.
    Secret16 stray;
    stray.fill(3);
    record.secret = stray;
    record.previous = stray;
    EXPECT_FALSE(settle_group_secret(record));
    EXPECT_EQ(record.secret, stray);
}

TEST_F(GroupLogTest, ChannelKeyIsTheCutKeyedHash) {
    Secret16 secret;
    secret.fill(5);
    const std::string message = "tolvenbridge channel" + std::string(id_.begin(), id_.end());
    const std::array<uint8_t, 32> full = keyed_hash(secret, libkvel::as_bytes(message));
    const std::array<uint8_t, 16> bare = channel_key(id_, secret, "");
    EXPECT_TRUE(std::equal(bare.begin(), bare.end(), full.begin()));
    EXPECT_NE(channel_key(id_, secret, "main"), bare);
}

}  // namespace
}  // namespace tolvenbridge
