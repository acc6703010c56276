// read_group_log on arbitrary bytes for the group of seed 0x33 (the seed
// corpus's group): nothing may be read past the bytes, an accepted log must
// write as bytes that read back to the same entries, and reading again with
// the log held must give the same entries without a signature check. Merged
// into an empty log the bytes give the same entries, and merged into the log
// they were read as they change nothing and check nothing.

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "engine/src/people/group_log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tolvenbridge;
    static const Id32 group_id = [] {
        EddsaSeed seed;
        seed.fill(0x33);
        return key_from_seed(seed).public_key;
    }();
    const std::unique_ptr<uint8_t[]> exact(new uint8_t[size]);
    std::copy(data, data + size, exact.get());
    const std::optional<GroupLog> log = read_group_log(group_id, {exact.get(), size});
    if (!log) return 0;
    const std::optional<GroupLog> again = read_group_log(group_id, write_group_log(*log));
    if (!again || again->entries() != log->entries()) std::abort();
    const uint64_t before = group_signature_checks();
    const std::optional<GroupLog> replay = read_group_log(group_id, {exact.get(), size}, &*log);
    if (!replay || replay->entries() != log->entries() || group_signature_checks() != before) std::abort();
    GroupLog held = *log;
    if (merge_group_log_bytes(held, group_id, {exact.get(), size}) != LogMerge::unchanged ||
        group_signature_checks() != before || held.entries() != log->entries())
        std::abort();
    GroupLog empty;
    const LogMerge merged = merge_group_log_bytes(empty, group_id, {exact.get(), size});
    if (merged == LogMerge::unreadable || empty.entries() != log->entries()) std::abort();
    return 0;
}
