#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "account/AccountService.h"
#include "account/AccountVault.h"
#include "account/FakeSecretStore.h"
#include "core/Config.h"
#include "core/ThrownError.h"
#include "core/Time.h"
#include "fakes/FakeIdentityService.h"

namespace quillory::accounttest {

using json = nlohmann::json;
using namespace std::chrono_literals;

// The text of the HostError `action` throws; fails the test when it throws none.
template <typename Action>
std::string errorOf(Action&& action) {
    return testing::thrownBy(std::forward<Action>(action)).message();
}

// A service over an in-memory vault, talking to a fresh fake identity service, with the
// process clock replaced by a manual one that the fake reads too.
class AccountServiceFixture : public ::testing::Test {
  protected:
    AccountServiceFixture() { Clock::install(&clock); }
    ~AccountServiceFixture() override { Clock::install(nullptr); }

    static Config configFor(const fakes::FakeIdentityService& identity) {
        Config config = Config::defaults();
        identity.applyTo(config);
        return config;
    }

    std::optional<NotebookLogin> stored() const { return vault.read(); }

    json handle(const std::string& op, json request = json::object()) {
        return service.handle(op, request);
    }
    json login(const std::string& email, const std::string& password,
               const std::string& scope = "guest") {
        return handle("accountLogin", {{"scope", scope}, {"email", email}, {"password", password}});
    }

    ManualClock clock{TimePoint(std::chrono::seconds(1'800'000'000))};
    fakes::FakeIdentityService identity;
    Config config = configFor(identity);
    quillory::testing::FakeSecretStore secrets;
    AccountVault vault{secrets};
    AccountService service{config, AccountService::Storage::over(vault)};
};

}  // namespace quillory::accounttest
