#pragma once

#include <string>

// Literal tests and single-answer name resolution, logged under
// "network_utils". Callable from any thread; the resolvers block for as long
// as the system resolver takes and treat an empty result as "not resolved".

namespace libkvel {

bool is_ipv4_literal(const std::string& text);
bool is_ipv6_literal(const std::string& text);

// The first IPv4 address of the system's answer; an IPv4 literal comes back
// unchanged without a lookup. Empty for an empty host, an IPv6 literal or a
// failed lookup.
std::string resolve_hostname(const std::string& host);
// The first IPv6 address; an IPv6 literal comes back unchanged. Empty for an
// empty host, an IPv4 literal (no mapped form is made) or a failed lookup.
std::string resolve_hostname_v6(const std::string& host);

}  // namespace libkvel
