#pragma once

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillory {

enum class VaultBackend { automatic, secretService, file };

// Everything a deployment or a test may change without a rebuild. Read once at start-up from
// $XDG_CONFIG_HOME/quillory/config.json or --config FILE; absent keys keep their defaults.
struct Config {
    // Web-service base addresses by key ("accountSite", "identityToolkit", …), without a
    // trailing slash unless the service's path is part of the address.
    std::map<std::string, std::string, std::less<>> services;
    // The Google client profile: the bundle identifier and the information-property-list keys
    // ("QuilloryGoogleBundleID", "QuilloryGoogleClientID", "QuilloryFirebaseAppID",
    // "QuillorySignedGoogleProfiles", "CFBundleURLTypes") under their own names.
    std::string bundleIdentifier = "app.quillory.ipad";
    nlohmann::json googleInfo = nlohmann::json::object();
    VaultBackend vault = VaultBackend::automatic;
    // Transport overrides for tests and emulators: an extra trusted CA file and libcurl
    // connect-to rules "host:port:address:port". Production rules stay on either way.
    std::optional<std::filesystem::path> extraCA;
    std::vector<std::string> connectTo;
    // "droppedImages": {"allowPrivateAddresses": true} lets dropped-image downloads reach
    // loopback and private addresses (tests only; the transport overrides alone do not).
    bool allowPrivateDroppedImages = false;
    // GStreamer source element description for recordings.
    std::string audioSource = "autoaudiosrc";
    // On-device speech models by language ("speechModels": {"en-US": {"hmm": folder, "lm":
    // file, "dict": file}}); a language without one has no on-device recogniser.
    struct SpeechModel {
        std::filesystem::path hmm;
        std::filesystem::path lm;
        std::filesystem::path dict;
    };
    std::map<std::string, SpeechModel, std::less<>> speechModels{
        {"en-US",
         {"/usr/share/pocketsphinx/model/en-us/en-us",
          "/usr/share/pocketsphinx/model/en-us/en-us.lm.bin",
          "/usr/share/pocketsphinx/model/en-us/cmudict-en-us.dict"}}};
    // The device calendars' vdir root ("calendarFolder"); none means $XDG_DATA_HOME/calendars.
    std::optional<std::filesystem::path> calendarFolder;
    // The document scanner ("scanner": {"device": SANE device name, "options": {SANE option
    // name: value}}): no device means the first one SANE lists; the options are set after the
    // scanner's own choices (colour, about 200 dpi, the whole area), so they override them.
    std::string scannerDevice;
    std::map<std::string, nlohmann::json, std::less<>> scannerOptions;
    // Mail domains that make a CalDAV account iCloud or Google by its title
    // ("calendarMailDomains": {"apple": […], "google": […]}).
    std::vector<std::string> appleMailDomains{"me.com", "mac.com"};
    std::vector<std::string> googleMailDomains{"gmail.com", "googlemail.com"};
    // "reminders": {"whileClosed": false} keeps review reminders to the running host (no systemd
    // user timer for the time it is closed).
    bool remindersWhileClosed = true;
    // The identity service's fixed values ("identity": {"projectId", "googleProviderId",
    // "microsoftProviderId"}): the project whose configuration document the account web site
    // must serve, and the service's published provider ids for Google and Microsoft sign-in.
    std::string identityProject = "scribbit-42ec8";
    std::string googleProviderId = "google.com";
    std::string microsoftProviderId = "microsoft.com";

    // The base address of `key`; throws HostError for a key the configuration does not know.
    const std::string& service(std::string_view key) const;

    static Config defaults();
    // Defaults overlaid with `document`; throws HostError naming the offending key.
    static Config fromJson(const nlohmann::json& document);
    // Reads `file`; a missing file gives the defaults, a malformed one throws HostError.
    static Config load(const std::filesystem::path& file);
};

}  // namespace quillory
