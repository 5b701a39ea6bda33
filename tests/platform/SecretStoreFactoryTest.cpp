#include <gtest/gtest.h>
#include <stdlib.h>

#include "core/Config.h"
#include "core/Files.h"
#include "core/TempFolder.h"
#include "platform/SecretStore.h"
#include "platform/linux/FileSecretStore.h"
#include "platform/linux/LibsecretStore.h"

namespace quillory {
namespace {

Locations locationsIn(const testing::TempFolder& scratch) {
    Locations locations;
    locations.dataFolder = scratch.path() / "quillory";
    locations.configFile = scratch.path() / "config.json";
    locations.tempFolder = scratch.path();
    return locations;
}

TEST(SecretStoreFactory, ConfigurationChoosesTheBackend) {
    const testing::TempFolder scratch;
    const Locations locations = locationsIn(scratch);

    const auto file = makeSecretStore(Config::fromJson({{"vault", "file"}}), locations);
    const auto* fileStore = dynamic_cast<FileSecretStore*>(file.get());
    ASSERT_NE(fileStore, nullptr);
    EXPECT_EQ(fileStore->folder(), locations.dataFolder / "vault");

    // Forced: no probe, and nothing is asked of the bus until the first call.
    const auto forced = makeSecretStore(Config::fromJson({{"vault", "secret-service"}}), locations);
    EXPECT_NE(dynamic_cast<LibsecretStore*>(forced.get()), nullptr);
}

TEST(SecretStoreFactory, AutomaticFallsBackToFilesWithoutASessionBus) {
    const testing::TempFolder scratch;
    // A bus address nobody listens on; no display, so GLib cannot start a bus either.
    const std::string address = "unix:path=" + (scratch.path() / "no-bus").string();
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    ::unsetenv("DISPLAY");

    EXPECT_FALSE(LibsecretStore::reachable());
    const auto store = makeSecretStore(Config::defaults(), locationsIn(scratch));
    EXPECT_NE(dynamic_cast<FileSecretStore*>(store.get()), nullptr);

    // With the bus missing, a forced Secret Service reports a failure instead of an empty item.
    LibsecretStore unreachable;
    const SecretRead read = unreachable.read("app.quillory.ipad.account", "session");
    EXPECT_EQ(read.status, SecretStatus::failed);
    EXPECT_FALSE(read.detail.empty());
}

}  // namespace
}  // namespace quillory
