#pragma once

#include <functional>
#include <string>
#include <vector>

#include "app/BridgeServices.h"

namespace quillory {

// What the desktop operations need from the rest of the host.
struct DesktopSetup {
    // The account web site's root address (without the trailing slash).
    std::string accountSite;
    // The hosts a Google Calendar event may be opened on.
    std::vector<std::string> calendarHosts;
    // Stores an AI provider key for a library scope; throws HostError with the reply text.
    // Called off the main thread.
    std::function<void(const std::string& scope, const std::string& provider,
                       const std::string& key)>
        storeProviderKey;
};

// Registers the operations the bridge serves with the desktop itself: "aiSetKey" (the key
// alert; the key goes from the alert to the vault and never to the page), "copyText",
// "openPDFWebsite", "deleteAccountWebsite" and "calendarGoogleOpen".
void addDesktopOperations(BridgeServices& services, DesktopSetup setup);

}  // namespace quillory
