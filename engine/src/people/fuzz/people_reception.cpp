// Reception on arbitrary message sequences from four peers already in the
// devices table (two friends, a device of the own person, a stranger):
// nothing crashes and what peers can make this device hold stays bounded.
// Input: repeated [peer byte][u16 length][message].

#include <cstdint>
#include <cstdlib>

#include "engine/src/people/people_logic.h"

namespace {

using namespace tolvenbridge;

class QuietNode final : public PeopleNode {
public:
    libkvel::PeerId own_id() const override { return node(0xEE); }
    void send(const libkvel::PeerId&, libkvel::ByteView) override {}
    bool has_rendezvous() const override { return true; }
    uint64_t key_holder(const std::string&) const override { return 0; }
    void set_keys(const std::vector<std::string>&) override {}
    void watch_keys(const std::vector<std::string>&) override {}
    bool has_dht() const override { return false; }
    void set_topics(const std::vector<std::string>&) override {}
    bool is_server(const libkvel::PeerId&) const override { return false; }
    static libkvel::PeerId node(uint8_t fill) {
        libkvel::PeerId id;
        id.bytes.fill(fill);
        return id;
    }
};

PersonKey key_of(uint8_t fill) {
    EddsaSeed seed;
    seed.fill(fill);
    return key_from_seed(seed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    QuietNode node;
    const PersonKey own = key_of(1);
    PeopleStore store = new_store("me");
    for (uint8_t fill : {2, 3})
        store.friends[key_of(fill).person_id()] = FriendRecord{"f", {}, {}, 1, 1, false};
    PeopleLogic logic({}, {}, own, std::move(store), node);
    (void)logic.make_group("g");
    const uint8_t persons[4] = {2, 3, 1, 4};
    for (uint8_t i = 0; i < 4; ++i) {
        const libkvel::PeerId peer = QuietNode::node(static_cast<uint8_t>(0x10 + i));
        logic.on_message(peer, hello_message(key_of(persons[i]), peer, new_store("p")));
    }
    size_t at = 0;
    while (at + 3 <= size) {
        const libkvel::PeerId peer = QuietNode::node(static_cast<uint8_t>(0x10 + data[at] % 4));
        const size_t length = std::min<size_t>(size - at - 3, static_cast<size_t>(data[at + 1]) << 8 | data[at + 2]);
        logic.on_message(peer, libkvel::ByteView(data + at + 3, length));
        at += 3 + length;
    }
    if (logic.rings().size() > kIncomingRingsMax) std::abort();
    size_t open = 0;
    for (const RequestEntry& request : logic.requests()) open += request.incoming ? 1 : 0;
    if (open > kOpenIncomingRequestsMax) std::abort();
    return 0;
}
