#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "app/BridgeServices.h"

namespace quillory {

class AccountService;
struct Config;

// The sign-in flows that show a sheet over the window. Each reads "scope" ("guest" when absent
// or not text), runs on a task and replies with the login's publicInfo.
namespace federated {

// "accountGoogle", "accountLinkGoogle", "accountReauthGoogle": Google's identity scopes in
// `sheet`, then the identity service's sign-in with the ID token.
nlohmann::json google(const std::string& op, const nlohmann::json& request,
                      const std::shared_ptr<WebAuthSheet>& sheet, const Config& config,
                      AccountService& account);

// "accountMicrosoft", "accountReauthMicrosoft", "accountLinkMicrosoft". Linking proves the open
// account first: with its password ({"proof": "password", "password"}), or else with a Google
// sign-in, in the window's Google sheet, of a Google account linked to it.
nlohmann::json microsoft(const std::string& op, const nlohmann::json& request,
                         const MicrosoftSheets& sheets, const Config& config,
                         AccountService& account);

}  // namespace federated

}  // namespace quillory
