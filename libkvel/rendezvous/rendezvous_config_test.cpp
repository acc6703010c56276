#include "libkvel/rendezvous/rendezvous_config.h"

#include <gtest/gtest.h>

namespace libkvel {
namespace {

TEST(RendezvousConfigTest, ServerSpecParse) {
    struct Row {
        const char* text;
        std::optional<ServerSpec> parsed;
    } rows[] = {
        {"192.0.2.7:7700", ServerSpec{"192.0.2.7", 7700}},
        {"[2001:db8::1]:443", ServerSpec{"2001:db8::1", 443}},
        {"meet.example.org:65535", ServerSpec{"meet.example.org", 65535}},
        {"meet.example.org", std::nullopt},
        {"meet.example.org:0", std::nullopt},
        {"meet.example.org:65536", std::nullopt},
        {":7700", std::nullopt},
        {"2001:db8::1:7700", std::nullopt},
        {"", std::nullopt},
    };
    for (const Row& row : rows) EXPECT_EQ(ServerSpec::parse(row.text), row.parsed) << row.text;
}

// A builder that forgets a field gets what a client would have set.
TEST(RendezvousConfigTest, DefaultsAreAClientsValues) {
    const RendezvousConfig c;
    EXPECT_TRUE(c.servers.empty() && c.candidates.empty() && c.keys.empty() && c.watch.empty());
    const struct {
        const char* name;
        uint64_t value, expected;
    } rows[] = {
        {"choose", c.choose, 2},
        {"reregister_ms", c.reregister_ms, 30000},
        {"told_wait_ms", c.told_wait_ms, 3000},
        {"moved_wait_ms", c.moved_wait_ms, 1000},
        {"retry_initial_ms", c.retry_initial_ms, 5000},
        {"retry_max_ms", c.retry_max_ms, 60000},
        {"max_keys_per_peer", c.max_keys_per_peer, 16},
        {"max_holders_per_key", c.max_holders_per_key, 64},
        {"max_keys", c.max_keys, 4096},
        {"max_watch_per_peer", c.max_watch_per_peer, 512},
        {"max_watchers_per_key", c.max_watchers_per_key, 256},
        {"max_watches", c.max_watches, 65536},
        {"register_rate", c.register_rate, 32},
        {"watch_rate", c.watch_rate, 4},
        {"rate_window_ms", c.rate_window_ms, 1000},
    };
    for (const auto& row : rows) EXPECT_EQ(row.value, row.expected) << row.name;
    EXPECT_FALSE(c.relay_at_once);
    EXPECT_FALSE(c.server);
}

}  // namespace
}  // namespace libkvel
