// read_people on arbitrary text: a store it accepts writes as a text that
// reads back to a store writing the very same text, every name is whole
// UTF-8 within its bound, and reading that text with the store held checks
// no group signature.

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "engine/src/people/people_store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tolvenbridge;
    const std::unique_ptr<char[]> exact(new char[size]);
    std::copy(data, data + size, exact.get());
    const std::string_view text(exact.get(), size);
    const std::optional<PeopleStore> store = read_people(text);
    if (!store) return 0;
    const auto whole = [](const std::string& name) { return name.size() <= kNameMaxBytes && clean_text(name) == name; };
    if (!whole(store->name)) std::abort();
    for (const auto& [person, record] : store->friends) {
        if (!whole(record.name)) std::abort();
    }
    for (const auto& [person, record] : store->requests) {
        if (!whole(record.name) || record.via > 1) std::abort();
    }
    const std::string written = people_json_text(*store, false);
    const std::optional<PeopleStore> again = read_people(written);
    if (!again || people_json_text(*again, false) != written) std::abort();
    // The logs written are the logs held, so nothing needs a check.
    const uint64_t before = group_signature_checks();
    const std::optional<PeopleStore> replay = read_people(written, &*store);
    if (!replay || group_signature_checks() != before || people_json_text(*replay, false) != written) std::abort();
    return 0;
}
