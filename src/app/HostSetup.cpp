/*
 * Sets up the process-wide host: it parses the command line, loads the configuration, installs the
 * secret vault and builds the BridgeServices table. Each entry in that table forwards requests to
 * a shared service created from hostConfig(). The configuration and locations live in one
 * HostState that is never destroyed; startHost or installHostServices fills it before the services
 * are used. Most service lambdas read hostConfig() when they are called, not when they are built.
 * finishHost ends a running recording, then waits for the file queue to drain.
 */
#include "app/HostSetup.h"

#include <memory>
#include <string>

#include "account/AccountService.h"
#include "account/AccountVault.h"
#include "app/AppIdentity.h"
#include "app/CalendarOperations.h"
#include "app/DailyFolderOperation.h"
#include "app/DesktopOperations.h"
#include "app/DroppedImageReader.h"
#include "app/FederatedSignIn.h"
#include "app/LinkRules.h"
#include "app/ScanOperation.h"
#include "app/ShareOperations.h"
#include "app/WindowPort.h"
#include "core/Arguments.h"
#include "core/HostError.h"
#include "google/GoogleCalendarStore.h"
#include "google/GoogleDriveStore.h"
#include "google/GoogleOAuth.h"
#include "library/NotebookFiles.h"
#include "platform/SecretStore.h"
#include "shared/SharedNotebooks.h"
#include "study/CompoundService.h"
#include "study/DeviceStudyTools.h"
#include "study/ReviewReminders.h"

namespace quillory {

namespace {

struct HostState {
    Config config = Config::defaults();
    Locations locations = Locations::fromEnvironment();
};

HostState& state() {
    // Allocated and never deleted, so the state is not destroyed during static destruction at
    // exit.
    static auto* host = new HostState();
    return *host;
}

}  // namespace

void installHostServices(const Config& config, const Locations& locations) {
    state().config = config;
    state().locations = locations;
    // The secret store is built from the configuration and locations just stored.
    AccountVault::install(makeSecretStore(config, locations));
}

std::optional<HostOptions> parseHostOptions(int argc, char** argv) {
    HostOptions options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // The two-word form needs a following argument. A "--config" or "--ui" at the end of the
        // line falls through to the last branch and makes the whole command line invalid.
        if ((arg == "--config" || arg == "--ui") && i + 1 < argc) {
            (arg == "--config" ? options.config : options.ui) = argv[++i];
        } else if (arg.starts_with("--config=")) {
            // 9 is the length of "--config=", so "--config=a.json" gives "a.json". An empty value
            // after '=' is kept as an empty path.
            options.config = arg.substr(9);
        } else if (arg.starts_with("--ui=")) {
            // 5 is the length of "--ui=".
            options.ui = arg.substr(5);
        } else if (arg == "--help" || arg == "-h") {
            options.help = true;
        } else if (arg == "--version") {
            options.version = true;
        } else {
            // A single unknown argument refuses the whole command line.
            return std::nullopt;
        }
    }
    return options;
}

std::string versionLine(const char* program) {
    return std::string(program) + " " + identity::version + "\n";
}

void startHost(const HostOptions& options) {
    const Locations locations = Locations::fromEnvironment();
    // Only a file named with --config is checked for existence here.
    if (options.config && !std::filesystem::exists(*options.config)) {
        throw platformError("config", "No configuration file at " + options.config->string());
    }
    installHostServices(Config::load(options.config.value_or(locations.configFile)), locations);
    // The lambda captures `locations` by value, so the queued clean-up does not depend on this
    // stack frame.
    NotebookFiles::work().submit([locations] { NotebookFiles::removeStrayFiles(locations); });
}

bool finishHost(std::chrono::milliseconds limit) {
    // A recording still running keeps what it recorded.
    DeviceStudyTools::finishSharedRecording();
    // The result is the queue's own answer on whether it finished within `limit`.
    return NotebookFiles::work().finish(limit);
}

ReviewReminders& hostReminders() {
    return ReviewReminders::shared(hostLocations().dataFolder);
}

const Config& hostConfig() {
    return state().config;
}
const Locations& hostLocations() {
    return state().locations;
}

BridgeServices bridgeServices() {
    // Starting from unserved means any service not set below keeps its unserved answer.
    BridgeServices services = BridgeServices::unserved();
    services.account = [](const std::string& op, const nlohmann::json& request) {
        return AccountService::shared(hostConfig()).handle(op, request);
    };
    services.drive = [](const std::string& op, const nlohmann::json& request) {
        return GoogleDriveStore::shared(hostConfig()).handle(op, request);
    };
    services.googleCalendar = [](const std::string& op, const nlohmann::json& request) {
        return GoogleCalendarStore::shared(hostConfig()).handle(op, request);
    };
    services.templateDownload = [](const nlohmann::json& request) {
        // json::at throws when "id", "scope" or "bytes" is missing, and get throws when one has
        // the wrong type.
        return AccountService::shared(hostConfig())
            .downloadTemplate(request.at("id").get<std::string>(),
                              request.at("scope").get<std::string>(),
                              request.at("bytes").get<std::int64_t>());
    };
    services.shared = [](const std::string& op, const nlohmann::json& request) {
        return SharedNotebooks::shared(hostConfig()).handle(op, request);
    };
    // The operation name is ignored; every request is passed to query.
    services.compounds = [](const std::string&, const nlohmann::json& request) {
        return CompoundService::shared(hostConfig()).query(request);
    };
    // The Google sheet flows: before the sheet, the sheet, after the sheet. Any other name keeps
    // the answer of its service.
    services.googleSheet = [unserved = services.googleSheet](
                               const std::string& op, const nlohmann::json& request,
                               const std::shared_ptr<WebAuthSheet>& sheet) -> nlohmann::json {
        if (op == "accountGoogle" || op == "accountLinkGoogle" || op == "accountReauthGoogle") {
            return federated::google(op, request, sheet, hostConfig(),
                                     AccountService::shared(hostConfig()));
        }
        if (op == "calendarGoogleConnect") {
            const std::string scope = args::stringOr(request, "scope", guestScope);
            GoogleCalendarStore& calendar = GoogleCalendarStore::shared(hostConfig());
            // The attempt is taken before the sheet opens and is passed to connect together with
            // the grant.
            const std::int64_t attempt = calendar.begin(scope);
            NativeGoogleBrowser browser(sheet, hostConfig());
            GoogleAuthorizationOptions options;
            options.calendar = true;
            const GoogleAuthorization authorization = browser.authorize(options);
            return calendar.connect(authorization.grant, scope, attempt);
        }
        if (op != "driveConnect" && op != "sharedConnect") {
            return unserved(op, request, sheet);
        }
        const std::string scope = args::stringOr(request, "scope", guestScope);
        // A shared-notebook connect hints the sign-in with the current login's email. A plain
        // Drive connect gives no hint.
        const bool sharing = op == "sharedConnect";
        const NotebookLogin login = AccountService::shared(hostConfig()).current(scope, false);
        NativeGoogleBrowser browser(sheet, hostConfig());
        GoogleAuthorizationOptions options;
        options.drive = true;
        options.sharing = sharing;
        options.hint = sharing ? login.email : std::string();
        const GoogleAuthorization authorization = browser.authorize(options);
        return GoogleDriveStore::shared(hostConfig()).connect(authorization.grant, scope, sharing);
    };
    services.microsoftSheet = [](const std::string& op, const nlohmann::json& request,
                                 const MicrosoftSheets& sheets) {
        return federated::microsoft(op, request, sheets, hostConfig(),
                                    AccountService::shared(hostConfig()));
    };
    services.reviews = [](const std::string& op, const nlohmann::json& request,
                          const StudyWindow& window) {
        return hostReminders().perform(op, request, window);
    };
    addShareOperations(services);
    addCalendarOperations(services, DeviceStudyTools::shared(hostConfig()));
    addScanOperation(services, hostConfig());
    addDailyFolderOperation(services);
    // The route's precondition has checked that the pen input is attached; whatever the body
    // holds, the page hears true.
    services.windowOperations["pencilRegions"] = [](const std::string&, const nlohmann::json& body,
                                                    const WindowContext& context,
                                                    const BridgeReply& reply) {
        context.window->updatePencilRegions(body);
        reply.resolve(true);
    };
    services.droppedImage = [](const std::string&, const nlohmann::json& request) {
        const std::string* scope = args::string(request, "scope");
        const std::string* url = args::string(request, "url");
        // A drop is refused when either field is missing or not text, or when its scope is no
        // longer the current one.
        if (scope == nullptr || url == nullptr || *scope != currentScope()) {
            throw accountIssue("Thư viện đã thay đổi.");
        }
        // The reader is built once, on first use, from the configuration at that moment, and is
        // never freed.
        static const DroppedImageReader* const reader = new DroppedImageReader(hostConfig());
        return reader->read(*url);
    };
    // Unlike the lambdas above, these desktop settings are read from the configuration now, when
    // the table is built.
    const Config& config = hostConfig();
    addDesktopOperations(
        services,
        DesktopSetup{
            .accountSite = config.service("accountSite"),
            .calendarHosts = {links::hostOf(config.service("googleCalendarWeb")),
                              links::hostOf(config.service("googleWeb"))},
            .storeProviderKey =
                [](const std::string& scope, const std::string& provider, const std::string& key) {
                    AccountService::shared(hostConfig()).changeProviderKey(scope, provider, key);
                },
        });
    return services;
}

}  // namespace quillory
