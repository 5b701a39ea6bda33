#include "app/HostSetup.h"

#include <memory>

#include "account/AccountVault.h"
#include "platform/SecretStore.h"

namespace quillory {

namespace {

struct HostState {
    Config config = Config::defaults();
    Locations locations = Locations::fromEnvironment();
};

HostState& state() {
    static auto* host = new HostState();
    return *host;
}

}  // namespace

void installHostServices(const Config& config, const Locations& locations) {
    state().config = config;
    state().locations = locations;
    AccountVault::install(makeSecretStore(config, locations));
}

const Config& hostConfig() { return state().config; }
const Locations& hostLocations() { return state().locations; }

BridgeServices bridgeServices() { return BridgeServices::unserved(); }

}  // namespace quillory
