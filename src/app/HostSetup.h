#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "app/BridgeServices.h"
#include "core/Config.h"
#include "core/Files.h"

namespace quillory {

// The options both programs take: --config FILE and --ui FILE (or --config=FILE, --ui=FILE),
// --help and --version.
struct HostOptions {
    std::optional<std::filesystem::path> config;
    std::optional<std::filesystem::path> ui;
    bool help = false;
    bool version = false;
};
// nullopt for anything else on the command line.
std::optional<HostOptions> parseHostOptions(int argc, char** argv);
// What --version prints for `program`: its name and the version, one line.
std::string versionLine(const char* program);

// Reads the configuration (the --config file, which must exist, else the per-user file or the
// defaults) and installs the host services for the user's locations, then queues the start-up
// housekeeping of the library folders on the files queue. Throws HostError.
void startHost(const HostOptions& options);

// The end of both programs, once no new request can arrive: waits up to `limit` for the file
// work already queued (saves, imports, exports) to finish, so that none is cut off half-way.
// Returns false when the limit passed with work still running; the caller then ends the
// process at once (std::_Exit after flushing its output) instead of running exit-time clean-up
// under a thread that is still writing.
bool finishHost(std::chrono::milliseconds limit = std::chrono::seconds(30));

// Process-wide start-up shared by quillory and quillory-bridge: keeps the configuration and the
// locations, and opens the secret vault the account services read. Call once, before the main
// loop runs. Throws HostError when the configuration cannot be honoured.
void installHostServices(const Config& config, const Locations& locations);

// The configuration installed at start-up (the defaults before that).
const Config& hostConfig();
const Locations& hostLocations();

class ReviewReminders;
// The review reminders of this user, with their schedule in the data folder.
ReviewReminders& hostReminders();

// The services the route table hands requests to, as far as the host serves them.
BridgeServices bridgeServices();

}  // namespace quillory
