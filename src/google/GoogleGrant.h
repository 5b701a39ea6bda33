#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/Time.h"

namespace quillory {

class SecretStore;

// One Google OAuth grant of this device: the account it belongs to and its tokens.
struct GoogleGrant {
    std::string subject;  // the ID token's "sub": the Google account id
    std::string email;
    std::string access;
    std::optional<std::string> refresh;  // absent when Google sent none
    TimePoint expires;                   // when `access` stops working
    std::set<std::string> scopes;        // what Google reported as granted

    // {"subject", "email", "access", "refresh" (left out when absent), "expires" (seconds
    // since 2001-01-01 UTC), "scopes" (array)}.
    nlohmann::json toJson() const;
    // Throws HostError (the JSON decoder's) for anything that is not that shape.
    static GoogleGrant fromJson(const nlohmann::json& json);

    bool operator==(const GoogleGrant&) const = default;
};

// What an authorization yields: the raw ID token and the grant.
struct GoogleAuthorization {
    std::string idToken;
    GoogleGrant grant;
};

// One slot kind of Google grants in the secret store: service `service`, one item per owner
// (the library scope's account uid). Synchronous: call it from a worker thread. Failures are
// thrown with the texts the page shows.
class GoogleGrantVault {
  public:
    static constexpr std::string_view privateDrive = "app.quillory.ipad.private-drive";
    static constexpr std::string_view sharedDrive = "app.quillory.ipad.shared-drive";
    static constexpr std::string_view googleCalendar = "app.quillory.ipad.google-calendar";

    // Over the account vault's secret store (AccountVault::shared()).
    explicit GoogleGrantVault(std::string_view service);
    GoogleGrantVault(std::string_view service, SecretStore& secrets);

    // The owner's grant; none when the slot was never written or was emptied.
    std::optional<GoogleGrant> read(std::string_view owner) const;
    // Stores `grant`; none deletes the slot (an empty slot is fine).
    void write(const std::optional<GoogleGrant>& grant, std::string_view owner) const;

    const std::string& service() const { return service_; }

  private:
    std::string service_;
    SecretStore* secrets_;
};

}  // namespace quillory
