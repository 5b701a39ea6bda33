#include "app/HostSetup.h"

#include <memory>

#include "account/AccountService.h"
#include "account/AccountVault.h"
#include "app/ShareOperations.h"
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

BridgeServices bridgeServices() {
    BridgeServices services = BridgeServices::unserved();
    services.account = [](const std::string& op, const nlohmann::json& request) {
        return AccountService::shared(hostConfig()).handle(op, request);
    };
    addShareOperations(services);
    return services;
}

}  // namespace quillory
