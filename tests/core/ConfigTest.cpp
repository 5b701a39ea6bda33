/*
 * Checks how Config is built: defaults() supplies the fixed services and settings, fromJson lays a
 * JSON document over those defaults key by key, and load reads a file or falls back to defaults
 * when the file is absent. Any wrong shape, wrong type, unknown name or empty path must raise
 * HostError instead of being skipped, and the error message must name the key at fault. The tests
 * use only the public factories and read back fields.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "TempFolder.h"
#include "core/Config.h"
#include "core/HostError.h"

namespace quillory {
namespace {

using nlohmann::json;

TEST(Config, DefaultsNameTheFixedServicesWithoutTrailingSlash) {
    const Config config = Config::defaults();
    for (const char* key : {"accountSite", "identityToolkit", "secureToken", "firestore"}) {
        SCOPED_TRACE(key);
        ASSERT_EQ(config.services.count(key), 1u);
        const std::string& address = config.service(key);
        EXPECT_EQ(address.rfind("https://", 0), 0u);
        EXPECT_NE(address.back(), '/');
    }
    EXPECT_EQ(config.vault, VaultBackend::automatic);
    EXPECT_FALSE(config.extraCA);
    EXPECT_TRUE(config.connectTo.empty());
    // An unknown service name throws rather than giving back an empty address.
    EXPECT_THROW(config.service("noSuchService"), HostError);
}

// An empty object must give the same values as defaults(), which shows that fromJson starts from
// the defaults and changes only the keys that are present.
TEST(Config, EmptyDocumentGivesDefaults) {
    const Config config = Config::fromJson(json::object());
    EXPECT_EQ(config.services, Config::defaults().services);
    EXPECT_EQ(config.vault, VaultBackend::automatic);
    EXPECT_EQ(config.audioSource, Config::defaults().audioSource);
    EXPECT_EQ(config.bundleIdentifier, Config::defaults().bundleIdentifier);
}

TEST(Config, OverridesReplaceOnlyTheKeysGiven) {
    // One override per section; "newService" shows that services may add names that the defaults
    // lack.
    const json document = {
        {"services", {{"identityToolkit", "https://127.0.0.1:8443"}, {"newService", "https://n"}}},
        {"vault", "file"},
        {"tls", {{"extraCA", "/tmp/test-ca.pem"}}},
        {"connectTo",
         {"identitytoolkit.googleapis.com:443:127.0.0.1:8443", "::127.0.0.1:9000",
          "firestore.googleapis.com:443:[::1]:8444"}},
        {"audioSource", "audiotestsrc"},
        {"calendarFolder", "/srv/calendars"},
        {"calendarMailDomains", {{"google", {"example.org"}}}},
        {"scanner",
         {{"device", "test:0"},
          {"options", {{"mode", "Gray"}, {"depth", 16}, {"hand-scanner", true}}}}},
        {"reminders", {{"whileClosed", false}}},
        {"google", {{"bundleIdentifier", "app.test"}, {"QuilloryGoogleClientID", "client-id"}}},
    };
    const Config config = Config::fromJson(document);
    const Config defaults = Config::defaults();
    EXPECT_EQ(config.service("identityToolkit"), "https://127.0.0.1:8443");
    EXPECT_EQ(config.service("newService"), "https://n");
    // Services merge: names the document leaves out keep their default addresses.
    EXPECT_EQ(config.service("accountSite"), defaults.service("accountSite"));
    EXPECT_EQ(config.service("firestore"), defaults.service("firestore"));
    EXPECT_EQ(config.vault, VaultBackend::file);
    EXPECT_EQ(config.extraCA, std::filesystem::path("/tmp/test-ca.pem"));
    EXPECT_EQ(config.connectTo.size(), 3u);
    EXPECT_EQ(config.audioSource, "audiotestsrc");
    EXPECT_EQ(config.calendarFolder, std::filesystem::path("/srv/calendars"));
    // Only the "google" list was given, so appleMailDomains must keep its default.
    EXPECT_EQ(config.googleMailDomains, std::vector<std::string>{"example.org"});
    EXPECT_EQ(config.appleMailDomains, defaults.appleMailDomains);
    EXPECT_EQ(config.scannerDevice, "test:0");
    EXPECT_EQ(config.scannerOptions.size(), 3u);
    // Option values keep their JSON type, so depth compares equal to the number 16.
    EXPECT_EQ(config.scannerOptions.at("depth"), 16);
    EXPECT_TRUE(defaults.scannerDevice.empty());
    EXPECT_TRUE(defaults.scannerOptions.empty());
    EXPECT_FALSE(config.remindersWhileClosed);
    EXPECT_TRUE(defaults.remindersWhileClosed);
    // bundleIdentifier is moved out of the google object into its own field, and the rest of that
    // object is kept in googleInfo.
    EXPECT_EQ(config.bundleIdentifier, "app.test");
    EXPECT_EQ(config.googleInfo.value("QuilloryGoogleClientID", ""), "client-id");
    EXPECT_FALSE(config.googleInfo.contains("bundleIdentifier"));

    // Vault names map exactly; the invalid cases below show that "File" in another case is
    // rejected.
    EXPECT_EQ(Config::fromJson({{"vault", "secret-service"}}).vault, VaultBackend::secretService);
    EXPECT_EQ(Config::fromJson({{"vault", "auto"}}).vault, VaultBackend::automatic);
}

// Each case breaks exactly one rule: a non-object document, a known key with the wrong type, an
// unknown key inside a closed section, a malformed connectTo entry, or an empty path or address.
TEST(Config, InvalidDocumentsThrow) {
    const struct {
        const char* label;
        json document;
    } cases[] = {
        {"array document", json::array({1, 2})},
        {"string document", "{}"},
        {"null document", nullptr},
        {"vault name unknown", {{"vault", "keychain"}}},
        {"vault name in other case", {{"vault", "File"}}},
        {"vault not a string", {{"vault", 1}}},
        {"connectTo entry too short", {{"connectTo", {"host:443:127.0.0.1"}}}},
        {"connectTo entry with letters in a port", {{"connectTo", {"host:https:127.0.0.1:80"}}}},
        {"connectTo entry with a space", {{"connectTo", {"host:443: 127.0.0.1:80"}}}},
        {"connectTo entry too long", {{"connectTo", {"host:443:127.0.0.1:80:1"}}}},
        {"connectTo entry not a string", {{"connectTo", {443}}}},
        {"connectTo not an array", {{"connectTo", "host:443:127.0.0.1:80"}}},
        {"services not an object", {{"services", {"https://x"}}}},
        {"service address empty", {{"services", {{"accountSite", ""}}}}},
        {"service address not a string", {{"services", {{"accountSite", 1}}}}},
        {"tls not an object", {{"tls", "ca.pem"}}},
        {"extraCA empty", {{"tls", {{"extraCA", ""}}}}},
        {"google not an object", {{"google", 1}}},
        {"bundleIdentifier not a string", {{"google", {{"bundleIdentifier", 1}}}}},
        {"audioSource not a string", {{"audioSource", false}}},
        {"calendarFolder empty", {{"calendarFolder", ""}}},
        {"calendarMailDomains with another key",
         {{"calendarMailDomains", {{"yahoo", json::array()}}}}},
        {"calendarMailDomains entry not a name", {{"calendarMailDomains", {{"apple", {1}}}}}},
        {"scanner not an object", {{"scanner", "test:0"}}},
        {"scanner with another key", {{"scanner", {{"source", "ADF"}}}}},
        {"scanner device not a string", {{"scanner", {{"device", 0}}}}},
        {"scanner option a list", {{"scanner", {{"options", {{"gamma-table", {1, 2}}}}}}}},
        {"scanner option null", {{"scanner", {{"options", {{"mode", nullptr}}}}}}},
        {"reminders not an object", {{"reminders", true}}},
        {"reminders.whileClosed not a boolean", {{"reminders", {{"whileClosed", "no"}}}}},
        {"reminders with another key", {{"reminders", {{"whileOpen", true}}}}},
    };
    // SCOPED_TRACE adds the label to any failure, so a case that does not throw can be identified.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_THROW(Config::fromJson(c.document), HostError);
    }
}

// The message must contain the key so that a user can find the bad entry in their file.
TEST(Config, ErrorNamesTheOffendingKey) {
    try {
        Config::fromJson({{"connectTo", {"nonsense"}}});
        // Reached only if fromJson returned normally.
        FAIL() << "expected a HostError";
    } catch (const HostError& error) {
        EXPECT_NE(error.message().find("connectTo"), std::string::npos) << error.message();
    }
}

// The missing file sits in a folder that does not exist, and load still gives the defaults instead
// of throwing.
TEST(Config, LoadReadsFileAndMissingFileGivesDefaults) {
    testing::TempFolder folder;
    const Config missing = Config::load(folder / "absent/config.json");
    EXPECT_EQ(missing.services, Config::defaults().services);

    // The temporary ofstream is flushed and closed at the end of this statement, before load reads
    // the file.
    std::ofstream(folder / "config.json")
        << R"({"vault": "file", "services": {"firestore": "https://f"}})";
    const Config loaded = Config::load(folder / "config.json");
    EXPECT_EQ(loaded.vault, VaultBackend::file);
    EXPECT_EQ(loaded.service("firestore"), "https://f");

    // Truncated JSON and a top-level array must both throw, like the invalid documents given to
    // fromJson.
    std::ofstream(folder / "broken.json") << R"({"vault": )";
    EXPECT_THROW(Config::load(folder / "broken.json"), HostError);
    std::ofstream(folder / "array.json") << "[]";
    EXPECT_THROW(Config::load(folder / "array.json"), HostError);
}

}  // namespace
}  // namespace quillory
