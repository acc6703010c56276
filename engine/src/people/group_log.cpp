#include "engine/src/people/group_log.h"

#include <algorithm>
#include <cstring>

namespace tolvenbridge {
namespace {

thread_local uint64_t signature_checks = 0;

constexpr std::string_view kChangeLabel = "tolvenbridge group change";
constexpr std::string_view kChannelLabel = "tolvenbridge channel";

bool log_less(const GroupChange& a, uint64_t sequence, const EddsaSignature& signature) {
    if (a.sequence != sequence) return a.sequence < sequence;
    return std::memcmp(a.signature.data(), signature.data(), signature.size()) < 0;
}

std::vector<GroupChange>::const_iterator position_of(const std::vector<GroupChange>& entries,
                                                     const GroupChange& change) {
    return std::lower_bound(entries.begin(), entries.end(), change, [](const GroupChange& a, const GroupChange& b) {
        return log_less(a, b.sequence, b.signature);
    });
}

bool same_place(const GroupChange& a, const GroupChange& b) {
    return a.sequence == b.sequence && a.signature == b.signature;
}

// An entry identical in every field to one of the entries.
bool holds_identical(const std::vector<GroupChange>& entries, const GroupChange& change) {
    const auto at = position_of(entries, change);
    return at != entries.end() && *at == change;
}

// Whether an entry of that place (sequence and signature) is held.
bool holds_place(const std::vector<GroupChange>& entries, const GroupChange& change) {
    const auto at = position_of(entries, change);
    return at != entries.end() && same_place(*at, change);
}

bool log_order(const GroupChange& a, const GroupChange& b) { return log_less(a, b.sequence, b.signature); }

bool signature_holds(const Id32& group_id, const GroupChange& change) {
    ++signature_checks;
    return check_signature(group_id, group_change_message(group_id, change), change.signature);
}

void put_u16(libkvel::Bytes& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}

void put_u32(libkvel::Bytes& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

class Reader {
public:
    explicit Reader(libkvel::ByteView bytes) : bytes_(bytes) {}
    bool take(size_t n, const uint8_t*& out) {
        if (bytes_.size() - at_ < n) return false;
        out = bytes_.data() + at_;
        at_ += n;
        return true;
    }
    template <typename T>
    bool number(T& value) {
        const uint8_t* p;
        if (!take(sizeof(T), p)) return false;
        value = 0;
        for (size_t i = 0; i < sizeof(T); ++i) value = static_cast<T>((value << 8) | p[i]);
        return true;
    }
    bool done() const { return at_ == bytes_.size(); }

private:
    libkvel::ByteView bytes_;
    size_t at_ = 0;
};

// The entries of a log's bytes as they stand, nothing checked; no value for
// malformed bytes.
std::optional<std::vector<GroupChange>> parse_entries(libkvel::ByteView bytes) {
    Reader reader(bytes);
    uint8_t version = 0;
    uint32_t count = 0;
    if (!reader.number(version) || version != 1 || !reader.number(count) || count > kGroupLogMaxEntries) {
        return std::nullopt;
    }
    std::vector<GroupChange> entries;
    entries.reserve(std::min<size_t>(count, bytes.size() / (8 + 2 + 2 + 4 + kEddsaSignatureSize)));
    for (uint32_t i = 0; i < count; ++i) {
        GroupChange change;
        uint32_t length = 0;
        const uint8_t* payload;
        const uint8_t* signature;
        if (!reader.number(change.sequence) || !reader.number(change.kind) || !reader.number(change.aux) ||
            !reader.number(length) || length > kGroupPayloadMax || !reader.take(length, payload) ||
            !reader.take(kEddsaSignatureSize, signature)) {
            return std::nullopt;
        }
        change.payload.assign(payload, payload + length);
        std::memcpy(change.signature.data(), signature, kEddsaSignatureSize);
        entries.push_back(std::move(change));
    }
    if (!reader.done()) return std::nullopt;
    // Stable: of two entries of one place the first one stays first.
    std::stable_sort(entries.begin(), entries.end(), log_order);
    return entries;
}

}  // namespace

struct GroupLogEdit {
    static bool checked_for(const GroupLog& log, const Id32& group_id) {
        return !log.mixed_ && (log.entries_.empty() || log.checked_for_ == group_id);
    }

    static void note_checked(GroupLog& log, const Id32& group_id) {
        if (log.entries_.empty()) {
            log.checked_for_ = group_id;
            log.mixed_ = false;
        } else if (log.checked_for_ != group_id) {
            log.mixed_ = true;
        }
    }

    // Inserts an entry whose signature has been found to hold for group_id.
    static bool insert_checked(GroupLog& log, const Id32& group_id, GroupChange change) {
        if (change.payload.size() > kGroupPayloadMax || log.entries_.size() >= kGroupLogMaxEntries) return false;
        const auto at = position_of(log.entries_, change);
        if (at != log.entries_.end() && same_place(*at, change)) return false;
        note_checked(log, group_id);
        log.entries_.insert(at, std::move(change));
        return true;
    }

    // Entries sorted in log order, of places the log does not hold, all
    // checked for group_id, that fit beside the log: one pass.
    static void merge_checked(GroupLog& log, const Id32& group_id, std::vector<GroupChange> news) {
        if (news.empty()) return;
        std::vector<GroupChange> merged;
        merged.reserve(log.entries_.size() + news.size());
        std::merge(std::make_move_iterator(log.entries_.begin()), std::make_move_iterator(log.entries_.end()),
                   std::make_move_iterator(news.begin()), std::make_move_iterator(news.end()),
                   std::back_inserter(merged), log_order);
        note_checked(log, group_id);
        log.entries_ = std::move(merged);
    }

    // A read log: sorted, one entry a place, every one checked for group_id.
    static GroupLog of_checked(const Id32& group_id, std::vector<GroupChange> entries) {
        GroupLog log;
        log.entries_ = std::move(entries);
        if (!log.entries_.empty()) log.checked_for_ = group_id;
        return log;
    }
};

namespace {

// The positions in sorted (log order) of entries at places the held log
// does not fill, the first of each place; none of them checked yet.
std::vector<size_t> new_places(const std::vector<GroupChange>& held, const std::vector<GroupChange>& sorted) {
    std::vector<size_t> news;
    auto at = held.begin();
    for (size_t i = 0; i < sorted.size(); ++i) {
        if (!news.empty() && same_place(sorted[news.back()], sorted[i])) continue;
        at = std::lower_bound(at, held.end(), sorted[i], log_order);
        if (at != held.end() && same_place(*at, sorted[i])) continue;
        news.push_back(i);
    }
    return news;
}

}  // namespace

uint64_t group_signature_checks() { return signature_checks; }

libkvel::Bytes group_change_message(const Id32& group_id, const GroupChange& change) {
    // Sized once and filled in place: the message is built for every check.
    libkvel::Bytes message(kChangeLabel.size() + 32 + 16 + change.payload.size());
    uint8_t* p = message.data();
    std::memcpy(p, kChangeLabel.data(), kChangeLabel.size());
    p += kChangeLabel.size();
    std::memcpy(p, group_id.data(), 32);
    p += 32;
    const auto put = [&p](uint64_t value, int bytes) {
        for (int i = bytes - 1; i >= 0; --i) *p++ = static_cast<uint8_t>(value >> (8 * i));
    };
    put(change.sequence, 8);
    put(change.kind, 2);
    put(change.aux, 2);
    put(change.payload.size(), 4);
    if (!change.payload.empty()) std::memcpy(p, change.payload.data(), change.payload.size());
    return message;
}

GroupChange sign_group_change(GroupLog& log, const PersonKey& group_key, uint16_t kind, libkvel::ByteView payload,
                              uint16_t aux) {
    GroupChange change;
    change.sequence = log.empty() ? 1 : log.entries().back().sequence + 1;
    change.kind = kind;
    change.aux = aux;
    change.payload.assign(payload.begin(), payload.begin() + std::min(payload.size(), kGroupPayloadMax));
    const Id32& group_id = group_key.public_key;
    change.signature = sign_with_key(group_key, group_change_message(group_id, change));
    insert_group_change(log, group_id, change);
    return change;
}

bool insert_group_change(GroupLog& log, const Id32& group_id, GroupChange change) {
    if (change.payload.size() > kGroupPayloadMax || log.size() >= kGroupLogMaxEntries) return false;
    if (holds_place(log.entries(), change)) return false;
    if (!signature_holds(group_id, change)) return false;
    return GroupLogEdit::insert_checked(log, group_id, std::move(change));
}

bool merge_group_log(GroupLog& log, const Id32& group_id, const GroupLog& other) {
    const std::vector<size_t> places = new_places(log.entries(), other.entries());
    if (places.empty() || log.size() + places.size() > kGroupLogMaxEntries) return false;
    // Every entry of a log was checked when it came in; for the same group
    // that check need not be made again.
    const bool checked = GroupLogEdit::checked_for(other, group_id);
    std::vector<GroupChange> news;
    news.reserve(places.size());
    for (const size_t i : places) {
        const GroupChange& change = other.entries()[i];
        if (checked || (change.payload.size() <= kGroupPayloadMax && signature_holds(group_id, change)))
            news.push_back(change);
    }
    if (news.empty()) return false;
    GroupLogEdit::merge_checked(log, group_id, std::move(news));
    return true;
}

LogMerge merge_group_log_bytes(GroupLog& log, const Id32& group_id, libkvel::ByteView bytes) {
    std::optional<std::vector<GroupChange>> sorted = parse_entries(bytes);
    if (!sorted) return LogMerge::unreadable;
    const std::vector<size_t> places = new_places(log.entries(), *sorted);
    if (places.empty() || log.size() + places.size() > kGroupLogMaxEntries) return LogMerge::unchanged;
    std::vector<GroupChange> news;
    news.reserve(places.size());
    for (const size_t i : places) {
        if (!signature_holds(group_id, (*sorted)[i])) return LogMerge::unreadable;
        news.push_back(std::move((*sorted)[i]));
    }
    GroupLogEdit::merge_checked(log, group_id, std::move(news));
    return LogMerge::merged;
}

std::optional<GroupLog> read_group_log(const Id32& group_id, libkvel::ByteView bytes, const GroupLog* held) {
    if (held != nullptr && !GroupLogEdit::checked_for(*held, group_id)) held = nullptr;
    std::optional<std::vector<GroupChange>> sorted = parse_entries(bytes);
    if (!sorted) return std::nullopt;
    std::vector<GroupChange> entries;
    entries.reserve(sorted->size());
    for (GroupChange& change : *sorted) {
        const bool repeat = !entries.empty() && same_place(entries.back(), change);
        const bool known = (repeat && entries.back() == change) ||
                           (held != nullptr && holds_identical(held->entries(), change));
        if (!known && !signature_holds(group_id, change)) return std::nullopt;
        // A duplicate is dropped without failing the read.
        if (!repeat) entries.push_back(std::move(change));
    }
    return GroupLogEdit::of_checked(group_id, std::move(entries));
}

libkvel::Bytes write_group_log(const GroupLog& log) {
    libkvel::Bytes out;
    out.push_back(1);
    put_u32(out, static_cast<uint32_t>(log.size()));
    for (const GroupChange& change : log.entries()) {
        append_u64_be(out, change.sequence);
        put_u16(out, change.kind);
        put_u16(out, change.aux);
        put_u32(out, static_cast<uint32_t>(change.payload.size()));
        out.insert(out.end(), change.payload.begin(), change.payload.end());
        out.insert(out.end(), change.signature.begin(), change.signature.end());
    }
    return out;
}

std::string group_name(const GroupLog& log) {
    const auto& entries = log.entries();
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        if (it->kind == kGroupChangeName) return std::string(it->payload.begin(), it->payload.end());
    }
    return {};
}

std::optional<Membership> read_membership(libkvel::ByteView payload) {
    if (payload.size() < 35 || payload[0] != 1) return std::nullopt;
    const size_t count = (size_t{payload[33]} << 8) | payload[34];
    if (count > kMembershipMaxCount || payload.size() != 35 + count * 32) return std::nullopt;
    Membership membership;
    std::memcpy(membership.proof.data(), payload.data() + 1, 32);
    membership.members.resize(count);
    for (size_t i = 0; i < count; ++i) std::memcpy(membership.members[i].bytes.data(), payload.data() + 35 + 32 * i, 32);
    return membership;
}

std::optional<Membership> latest_membership(const GroupLog& log) {
    const auto& entries = log.entries();
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        if (it->kind != kGroupChangeMembership) continue;
        if (std::optional<Membership> membership = read_membership(it->payload)) return membership;
    }
    return std::nullopt;
}

libkvel::Bytes write_membership(const std::array<uint8_t, 32>& proof, const std::vector<PersonId>& ids) {
    const size_t n = std::min(ids.size(), kMembershipMaxCount);
    libkvel::Bytes out;
    out.reserve(35 + 32 * n);
    out.push_back(1);
    out.insert(out.end(), proof.begin(), proof.end());
    put_u16(out, static_cast<uint16_t>(n));
    for (size_t i = 0; i < n; ++i) out.insert(out.end(), ids[i].bytes.begin(), ids[i].bytes.end());
    return out;
}

bool group_secret_ok(const GroupLog& log, const Id32& group_id, const Secret16& secret) {
    const std::optional<Membership> membership = latest_membership(log);
    if (!membership) return true;
    return equal_bytes(membership->proof, group_secret_proof(group_id, secret));
}

bool settle_group_secret(GroupRecord& record) {
    if (!record.previous) return false;
    if (group_secret_ok(record.log, record.id, record.secret)) return false;
    if (!group_secret_ok(record.log, record.id, *record.previous)) return false;
    std::swap(record.secret, *record.previous);
    return true;
}

std::array<uint8_t, 16> channel_key(const Id32& group_id, const Secret16& secret, std::string_view channel) {
    libkvel::Bytes message(kChannelLabel.begin(), kChannelLabel.end());
    message.insert(message.end(), group_id.begin(), group_id.end());
    message.insert(message.end(), channel.begin(), channel.end());
    const std::array<uint8_t, 32> hash = keyed_hash(secret, message);
    std::array<uint8_t, 16> key{};
    std::memcpy(key.data(), hash.data(), 16);
    return key;
}

}  // namespace tolvenbridge
