// Which peer addresses a dropped-image download may connect to.

#include <gtest/gtest.h>

#include "net/PeerAddress.h"

namespace quillory {
namespace {

// Each case pairs an address string with whether isPublicAddress must accept it; the loop streams
// the address on failure so a mismatch names its case.
TEST(PeerAddressTest, OnlyPublicInternetAddressesPass) {
    const std::pair<const char*, bool> cases[] = {
        {"93.184.215.14", true},
        {"8.8.8.8", true},
        {"100.63.255.255", true},
        {"100.128.0.1", true},
        {"172.32.0.1", true},
        {"2606:4700:4700::1111", true},
        {"::ffff:93.184.215.14", true},
        {"127.0.0.1", false},
        {"127.255.0.9", false},
        {"10.1.2.3", false},
        {"172.16.0.1", false},
        {"172.31.255.255", false},
        {"192.168.1.1", false},
        {"100.64.0.1", false},
        {"100.127.255.254", false},
        {"169.254.169.254", false},
        {"0.0.0.0", false},
        {"0.1.2.3", false},
        {"224.0.0.1", false},
        {"239.255.255.250", false},
        {"240.0.0.1", false},
        {"255.255.255.255", false},
        {"192.0.2.10", false},
        {"198.18.0.1", false},
        {"::", false},
        {"::1", false},
        {"::ffff:127.0.0.1", false},
        {"::ffff:169.254.169.254", false},
        {"::ffff:10.0.0.1", false},
        {"::10.0.0.1", false},
        {"64:ff9b::a9fe:a9fe", false},
        {"64:ff9b::5db8:d70e", true},
        {"fc00::1", false},
        {"fd12:3456::1", false},
        {"fe80::1", false},
        {"ff02::1", false},
        {"2001:db8::1", false},
        {"2002:7f00:1::", false},
        {"not an address", false},
    };
    for (const auto& [address, isPublic] : cases) {
        EXPECT_EQ(isPublicAddress(std::string_view(address)), isPublic) << address;
    }
}

}  // namespace
}  // namespace quillory
