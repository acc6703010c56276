#include "libkvel/rendezvous/rendezvous_config.h"

#include "libkvel/core/host_port.h"

namespace libkvel {

std::optional<ServerSpec> ServerSpec::parse(std::string_view text) {
    const std::optional<HostPort> split = split_host_port(text);
    if (!split) return std::nullopt;
    return ServerSpec{std::string(split->host), split->port};
}

}  // namespace libkvel
