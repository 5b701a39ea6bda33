#include "net/PeerAddress.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>

namespace quillory {

namespace {

struct Block {
    std::uint32_t network;
    int prefix;
};

constexpr std::uint32_t ip(int a, int b, int c, int d) {
    return (static_cast<std::uint32_t>(a) << 24) | (static_cast<std::uint32_t>(b) << 16) |
           (static_cast<std::uint32_t>(c) << 8) | static_cast<std::uint32_t>(d);
}

// Everything the IANA IPv4 special-purpose registry marks as not globally reachable, with
// multicast and the reserved 240/4.
constexpr std::array<Block, 15> kNotPublicV4 = {{
    {ip(0, 0, 0, 0), 8},        // "this network", unspecified
    {ip(10, 0, 0, 0), 8},       // private
    {ip(100, 64, 0, 0), 10},    // shared address space (carrier-grade NAT)
    {ip(127, 0, 0, 0), 8},      // loopback
    {ip(169, 254, 0, 0), 16},   // link-local (cloud metadata services live here)
    {ip(172, 16, 0, 0), 12},    // private
    {ip(192, 0, 0, 0), 24},     // IETF protocol assignments
    {ip(192, 0, 2, 0), 24},     // documentation
    {ip(192, 88, 99, 0), 24},   // deprecated 6to4 relay anycast
    {ip(192, 168, 0, 0), 16},   // private
    {ip(198, 18, 0, 0), 15},    // benchmarking
    {ip(198, 51, 100, 0), 24},  // documentation
    {ip(203, 0, 113, 0), 24},   // documentation
    {ip(224, 0, 0, 0), 4},      // multicast
    {ip(240, 0, 0, 0), 4},      // reserved, and the broadcast address
}};

bool publicV4(std::uint32_t address) {
    for (const Block& block : kNotPublicV4) {
        const std::uint32_t mask = ~std::uint32_t(0) << (32 - block.prefix);
        if ((address & mask) == block.network) {
            return false;
        }
    }
    return true;
}

std::uint32_t v4At(const std::uint8_t* bytes) {
    return ip(bytes[0], bytes[1], bytes[2], bytes[3]);
}

bool publicV6(const std::uint8_t* b) {
    const auto zeros = [&](int from, int to) {
        for (int i = from; i < to; ++i) {
            if (b[i] != 0) {
                return false;
            }
        }
        return true;
    };
    // ::ffff:a.b.c.d (mapped) and ::a.b.c.d (compatible, which covers :: and ::1).
    if (zeros(0, 10) && ((b[10] == 0xFF && b[11] == 0xFF) || (b[10] == 0 && b[11] == 0))) {
        if (b[10] == 0 && zeros(12, 15) && b[15] <= 1) {
            return false;  // :: and ::1
        }
        return publicV4(v4At(b + 12));
    }
    // 64:ff9b::/96, the well-known NAT64 prefix.
    if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xFF && b[3] == 0x9B && zeros(4, 12)) {
        return publicV4(v4At(b + 12));
    }
    if ((b[0] & 0xFE) == 0xFC) {
        return false;  // unique local fc00::/7
    }
    if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) {
        return false;  // link-local fe80::/10
    }
    if (b[0] == 0xFE && (b[1] & 0xC0) == 0xC0) {
        return false;  // site-local fec0::/10 (deprecated)
    }
    if (b[0] == 0xFF) {
        return false;  // multicast
    }
    if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0D && b[3] == 0xB8) {
        return false;  // documentation 2001:db8::/32
    }
    if (b[0] == 0x01 && zeros(1, 8)) {
        return false;  // discard-only 100::/64
    }
    if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x00 && b[3] == 0x00) {
        return false;  // Teredo 2001::/32 carries an address of its own choosing
    }
    if (b[0] == 0x20 && b[1] == 0x02) {
        return publicV4(v4At(b + 2));  // 6to4 2002::/16 carries its IPv4 address
    }
    // Only global unicast (2000::/3) is public.
    return (b[0] & 0xE0) == 0x20;
}

}  // namespace

bool isPublicAddress(const sockaddr* address) {
    if (address == nullptr) {
        return false;
    }
    if (address->sa_family == AF_INET) {
        sockaddr_in v4;
        std::memcpy(&v4, address, sizeof v4);
        return publicV4(ntohl(v4.sin_addr.s_addr));
    }
    if (address->sa_family == AF_INET6) {
        sockaddr_in6 v6;
        std::memcpy(&v6, address, sizeof v6);
        return publicV6(v6.sin6_addr.s6_addr);
    }
    return false;
}

bool isPublicAddress(std::string_view text) {
    const std::string copy(text);
    sockaddr_in v4{};
    sockaddr_in6 v6{};
    if (::inet_pton(AF_INET, copy.c_str(), &v4.sin_addr) == 1) {
        v4.sin_family = AF_INET;
        return isPublicAddress(reinterpret_cast<const sockaddr*>(&v4));
    }
    if (::inet_pton(AF_INET6, copy.c_str(), &v6.sin6_addr) == 1) {
        v6.sin6_family = AF_INET6;
        return isPublicAddress(reinterpret_cast<const sockaddr*>(&v6));
    }
    return false;
}

}  // namespace quillory
