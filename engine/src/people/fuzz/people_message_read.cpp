// Every people message reader on arbitrary bytes: an accepted message is
// of the kind its frame names and within that kind's bounds, and writing
// what was read gives a message that reads back and writes the same bytes.

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <type_traits>

#include "engine/src/people/people_wire.h"

namespace {

using namespace tolvenbridge;
using libkvel::Bytes;

bool whole(const std::string& name) { return name.size() <= kNameMaxBytes && clean_text(name) == name; }

// The message's bytes as the writers give them, or no value where the
// record breaks a bound a writer keeps.
std::optional<Bytes> rewrite(const PeopleMessage& message) {
    return std::visit(
        [](const auto& m) -> std::optional<Bytes> {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, HelloMessage>) {
                if (!whole(m.name) || m.certificate.size() > 0xFFFF) std::abort();
                return write_hello(m.certificate, m.name);
            } else if constexpr (std::is_same_v<T, FriendRequestMessage>) {
                return write_friend_request(m.via, m.tag);
            } else if constexpr (std::is_same_v<T, RequestAnswerMessage>) {
                return write_request_answer(m.accepted ? std::optional(m.shared) : std::nullopt);
            } else if constexpr (std::is_same_v<T, PairingAskMessage>) {
                if (!whole(m.name)) std::abort();
                return write_pairing_ask(m.tag, m.name);
            } else if constexpr (std::is_same_v<T, HandoverMessage>) {
                if (m.store_text.size() > kWireTextMax) std::abort();
                return write_handover(m.seed, m.store_text);
            } else if constexpr (std::is_same_v<T, PairingRefusedMessage>) {
                return write_pairing_refused();
            } else if constexpr (std::is_same_v<T, StoreSyncMessage>) {
                if (m.store_text.size() > kWireTextMax) std::abort();
                return write_store_sync(m.store_text);
            } else if constexpr (std::is_same_v<T, PresenceMessage>) {
                return write_presence(m.token);
            } else if constexpr (std::is_same_v<T, RingMessage>) {
                if (m.link.empty() || m.link.size() > kRingLinkMax || !whole(m.group)) std::abort();
                return write_ring(m.id, m.link, m.group);
            } else if constexpr (std::is_same_v<T, RingAnswerMessage>) {
                return write_ring_answer(m.id, m.accepted);
            } else if constexpr (std::is_same_v<T, RingEndMessage>) {
                return write_ring_end(m.id, m.reason);
            } else if constexpr (std::is_same_v<T, GroupMessage>) {
                if (m.log.size() > kWireTextMax || m.members.size() > kGroupMessageMembersMax) std::abort();
                // The writer sends a set: sorted and without duplicates.
                return write_group(m.tag, m.log, std::set<PersonId>(m.members.begin(), m.members.end()));
            } else if constexpr (std::is_same_v<T, HereMessage>) {
                return write_here(m.group, m.state);
            } else {
                static_assert(std::is_same_v<T, GroupResetMessage>);
                if (m.log.size() > kWireTextMax) std::abort();
                return write_group_reset(m.tag, m.secret, m.log);
            }
        },
        message);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::unique_ptr<uint8_t[]> exact(new uint8_t[size]);
    std::copy(data, data + size, exact.get());
    const libkvel::ByteView bytes(exact.get(), size);
    const std::optional<PeopleMessage> message = read_people_message(bytes);
    if (!message) return 0;
    if (message->index() + 1 != bytes[1]) std::abort();
    const std::optional<Bytes> written = rewrite(*message);
    if (!written) std::abort();
    const std::optional<PeopleMessage> again = read_people_message(*written);
    if (!again || again->index() != message->index()) std::abort();
    const std::optional<Bytes> rewritten = rewrite(*again);
    if (!rewritten || *rewritten != *written) std::abort();
    return 0;
}
