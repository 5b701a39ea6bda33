#pragma once

#include "app/BridgeServices.h"
#include "core/Config.h"
#include "core/Files.h"

namespace quillory {

// Process-wide start-up shared by quillory and quillory-bridge: keeps the configuration and the
// locations, and opens the secret vault the account services read. Call once, before the main
// loop runs. Throws HostError when the configuration cannot be honoured.
void installHostServices(const Config& config, const Locations& locations);

// The configuration installed at start-up (the defaults before that).
const Config& hostConfig();
const Locations& hostLocations();

// The services the route table hands requests to, as far as the host serves them.
BridgeServices bridgeServices();

}  // namespace quillory
