#pragma once

#include <sys/socket.h>

#include <string_view>

namespace quillory {

// Whether a peer address is on the public internet: not loopback, private (10/8, 172.16/12,
// 192.168/16, fc00::/7), shared (100.64/10), link-local (169.254/16, fe80::/10), unspecified,
// multicast, broadcast, documentation, benchmarking or otherwise reserved. IPv4 inside IPv6
// (mapped, compatible, NAT64 64:ff9b::/96) is judged as the IPv4 address it carries. Anything
// that is neither IPv4 nor IPv6 is not public.
bool isPublicAddress(const sockaddr* address);

// The same for an address in text form; false for text that is no address.
bool isPublicAddress(std::string_view text);

}  // namespace quillory
