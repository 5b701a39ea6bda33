/*
 * Builds a Config by laying a JSON document over the built-in defaults. load reads the file, and
 * fromJson checks each known top-level key in turn and writes it onto a copy of defaults().
 * service looks up a base address afterwards. Every rejection goes through invalid, which throws,
 * so a partly applied document is never returned. Unknown top-level keys are ignored.
 * "droppedImages", "reminders", "scanner" and "calendarMailDomains" reject any other inner key.
 * "services" and "google" accept any inner key, and "tls" and "identity" ignore the ones they do
 * not read.
 */
#include "core/Config.h"

#include <regex>

#include "core/Files.h"
#include "core/HostError.h"

namespace quillory {

namespace {

// The services' published addresses. The account web site and the template store belong to
// the deployment.
const std::map<std::string, std::string, std::less<>>& defaultServices() {
    // Built once, on the first call, as a function-local static, then copied by defaults().
    // Entries whose path is part of the service's address keep their trailing slash.
    static const std::map<std::string, std::string, std::less<>> services = {
        {"accountSite", "https://scribbit-42ec8.web.app"},
        {"identityToolkit", "https://identitytoolkit.googleapis.com"},
        {"secureToken", "https://securetoken.googleapis.com"},
        {"firestore", "https://firestore.googleapis.com"},
        {"googleAccounts", "https://accounts.google.com"},
        {"googleOAuth", "https://oauth2.googleapis.com"},
        {"googleOpenIdConnect", "https://openidconnect.googleapis.com"},
        {"googleApis", "https://www.googleapis.com"},
        {"googleApisContent", "https://content.googleapis.com"},
        {"googleCalendarWeb", "https://calendar.google.com"},
        {"googleWeb", "https://www.google.com"},
        {"openai", "https://api.openai.com"},
        {"anthropic", "https://api.anthropic.com"},
        {"pubchem", "https://pubchem.ncbi.nlm.nih.gov/rest/pug/"},
        {"nci", "https://cactus.nci.nih.gov/chemical/structure/"},
        {"templateStore", "https://scribbit-42ec8.web.app/store"},
    };
    return services;
}

// Being [[noreturn]] lets callers use it as the last statement of a branch that would otherwise
// need a value. Every message gets the same "Invalid configuration: " prefix under the "config"
// domain.
[[noreturn]] void invalid(std::string_view what) {
    throw platformError("config", "Invalid configuration: " + std::string(what));
}

}  // namespace

// The map's std::less<> comparator lets find take the string_view directly, without building a
// std::string. The returned reference points into this Config's own map, so it lives only as long
// as the Config and that entry.
const std::string& Config::service(std::string_view key) const {
    const auto found = services.find(key);
    if (found == services.end()) {
        invalid("no base address for service \"" + std::string(key) + "\"");
    }
    return found->second;
}

// Each call copies the shared table, so changing one Config's services never affects another or
// the defaults.
Config Config::defaults() {
    Config config;
    config.services = defaultServices();
    return config;
}

// Starting from defaults() is what makes absent keys keep their default values. An array, null or
// scalar document is rejected before anything is read.
Config Config::fromJson(const nlohmann::json& document) {
    if (!document.is_object()) {
        invalid("the document must be a JSON object");
    }
    Config config = defaults();

    // Entries merge into the defaults: a given key replaces its address, an unknown key is added,
    // and every default not mentioned stays. An empty string is rejected, because a base address
    // cannot be empty.
    if (const auto services = document.find("services"); services != document.end()) {
        if (!services->is_object()) {
            invalid("\"services\" must be an object");
        }
        for (const auto& [key, value] : services->items()) {
            if (!value.is_string() || value.get_ref<const std::string&>().empty()) {
                invalid("\"services." + key + "\" must be a non-empty string");
            }
            config.services[key] = value.get<std::string>();
        }
    }
    // Only "bundleIdentifier" has its own field, and it may be any string, even an empty one.
    // Every other key is stored unchanged, whatever its JSON type, into googleInfo, replacing an
    // entry of the same name.
    if (const auto google = document.find("google"); google != document.end()) {
        if (!google->is_object()) {
            invalid("\"google\" must be an object");
        }
        for (const auto& [key, value] : google->items()) {
            if (key == "bundleIdentifier") {
                if (!value.is_string()) {
                    invalid("\"google.bundleIdentifier\" must be a string");
                }
                config.bundleIdentifier = value.get<std::string>();
            } else {
                config.googleInfo[key] = value;
            }
        }
    }
    if (const auto vault = document.find("vault"); vault != document.end()) {
        // A non-string value becomes the empty name here, so it falls through to the same error as
        // an unknown name.
        const std::string name = vault->is_string() ? vault->get<std::string>() : std::string();
        if (name == "auto") {
            config.vault = VaultBackend::automatic;
        } else if (name == "secret-service") {
            config.vault = VaultBackend::secretService;
        } else if (name == "file") {
            config.vault = VaultBackend::file;
        } else {
            invalid("\"vault\" must be \"auto\", \"secret-service\" or \"file\"");
        }
    }
    // Only "extraCA" is read, so other keys inside "tls" are accepted silently.
    if (const auto tls = document.find("tls"); tls != document.end()) {
        if (!tls->is_object()) {
            invalid("\"tls\" must be an object");
        }
        if (const auto ca = tls->find("extraCA"); ca != tls->end()) {
            if (!ca->is_string() || ca->get_ref<const std::string&>().empty()) {
                invalid("\"tls.extraCA\" must be a file path");
            }
            config.extraCA = ca->get<std::string>();
        }
    }
    if (const auto rules = document.find("connectTo"); rules != document.end()) {
        // Each entry has four colon-separated parts: a host without colons or whitespace, optional
        // digits, an address, and optional digits. The address is either a bracketed literal of
        // hex digits, colons and dots, or a plain name without colons or brackets. Each part may
        // be empty; for example "a.test:443:[::1]:8443" and "a.test:443::" both match. The regex
        // is static, so it is compiled once.
        static const std::regex rule(R"(^[^:\s]*:[0-9]*:(\[[0-9A-Fa-f:.]+\]|[^:\s\[\]]*):[0-9]*$)");
        if (!rules->is_array()) {
            invalid("\"connectTo\" must be an array");
        }
        for (const auto& value : *rules) {
            if (!value.is_string() || !std::regex_match(value.get<std::string>(), rule)) {
                invalid("\"connectTo\" entries look like \"host:port:address:port\"");
            }
            // Entries are appended; since the default list is empty, the result is exactly the
            // document's list in order.
            config.connectTo.push_back(value.get<std::string>());
        }
    }
    if (const auto identity = document.find("identity"); identity != document.end()) {
        if (!identity->is_object()) {
            invalid("\"identity\" must be an object");
        }
        // Pairing each key with the field it fills lets all three share one check. A key that is
        // absent leaves its default in place.
        const std::pair<const char*, std::string*> fields[] = {
            {"projectId", &config.identityProject},
            {"googleProviderId", &config.googleProviderId},
            {"microsoftProviderId", &config.microsoftProviderId},
        };
        for (const auto& [key, field] : fields) {
            if (const auto value = identity->find(key); value != identity->end()) {
                if (!value->is_string() || value->get_ref<const std::string&>().empty()) {
                    invalid("\"identity." + std::string(key) + "\" must be a non-empty string");
                }
                *field = value->get<std::string>();
            }
        }
    }
    if (const auto dropped = document.find("droppedImages"); dropped != document.end()) {
        if (!dropped->is_object()) {
            invalid("\"droppedImages\" must be an object");
        }
        for (const auto& [key, value] : dropped->items()) {
            // Any key other than "allowPrivateAddresses", or a non-boolean value, fails. An empty
            // object keeps the default of false.
            if (key != "allowPrivateAddresses" || !value.is_boolean()) {
                invalid("\"droppedImages\" takes only \"allowPrivateAddresses\": true|false");
            }
            config.allowPrivateDroppedImages = value.get<bool>();
        }
    }
    if (const auto audio = document.find("audioSource"); audio != document.end()) {
        if (!audio->is_string()) {
            invalid("\"audioSource\" must be a string");
        }
        // Only the type is checked, so an empty source description is accepted here.
        config.audioSource = audio->get<std::string>();
    }
    if (const auto models = document.find("speechModels"); models != document.end()) {
        if (!models->is_object()) {
            invalid("\"speechModels\" must be an object");
        }
        // The whole map is replaced rather than merged. "speechModels": {} therefore removes the
        // default en-US model as well.
        config.speechModels.clear();
        for (const auto& item : models->items()) {
            // Named copies: a lambda may not capture structured bindings (clang 14).
            const std::string language = item.key();
            const nlohmann::json& model = item.value();
            const auto path = [&](const char* key) -> std::filesystem::path {
                // A model that is not an object yields end() here, so it reports the same error as
                // a missing path.
                const auto found = model.is_object() ? model.find(key) : model.end();
                if (found == model.end() || !found->is_string() ||
                    found->get_ref<const std::string&>().empty()) {
                    invalid("\"speechModels." + language + "\" needs \"hmm\", \"lm\" and \"dict\" paths");
                }
                return found->get<std::string>();
            };
            // The braced initialiser evaluates the three calls left to right. The first missing or
            // empty path throws before the language is stored.
            config.speechModels[language] = {path("hmm"), path("lm"), path("dict")};
        }
    }
    if (const auto reminders = document.find("reminders"); reminders != document.end()) {
        if (!reminders->is_object()) {
            invalid("\"reminders\" must be an object");
        }
        // Only "whileClosed" with a boolean is allowed; anything else inside "reminders" throws.
        for (const auto& [key, value] : reminders->items()) {
            if (key != "whileClosed" || !value.is_boolean()) {
                invalid("\"reminders\" takes only \"whileClosed\": true|false");
            }
            config.remindersWhileClosed = value.get<bool>();
        }
    }
    if (const auto folder = document.find("calendarFolder"); folder != document.end()) {
        // An empty path is rejected, because an absent key already stands for the default folder.
        if (!folder->is_string() || folder->get_ref<const std::string&>().empty()) {
            invalid("\"calendarFolder\" must be a folder path");
        }
        config.calendarFolder = folder->get<std::string>();
    }
    if (const auto scanner = document.find("scanner"); scanner != document.end()) {
        if (!scanner->is_object()) {
            invalid("\"scanner\" must be an object");
        }
        // A "device" that is not a string, or "options" that is not an object, falls to the final
        // error. The device may be an empty string.
        for (const auto& [key, value] : scanner->items()) {
            if (key == "device" && value.is_string()) {
                config.scannerDevice = value.get<std::string>();
            } else if (key == "options" && value.is_object()) {
                for (const auto& [name, option] : value.items()) {
                    // Options must be scalar values; objects, arrays and null are rejected. They
                    // merge by name into scannerOptions, and a repeated name keeps the last value.
                    if (!option.is_string() && !option.is_number() && !option.is_boolean()) {
                        invalid("\"scanner.options." + name +
                                "\" must be a string, a number or true/false");
                    }
                    config.scannerOptions[name] = option;
                }
            } else {
                invalid("\"scanner\" takes \"device\" (a string) and \"options\" (an object)");
            }
        }
    }
    if (const auto domains = document.find("calendarMailDomains"); domains != document.end()) {
        if (!domains->is_object()) {
            invalid("\"calendarMailDomains\" must be an object");
        }
        for (const auto& [key, value] : domains->items()) {
            // The two known keys are mapped to their fields, and any other key gives null, which
            // the next check rejects.
            std::vector<std::string>* list = key == "apple"    ? &config.appleMailDomains
                                             : key == "google" ? &config.googleMailDomains
                                                               : nullptr;
            if (list == nullptr || !value.is_array()) {
                invalid("\"calendarMailDomains\" takes \"apple\" and \"google\" arrays");
            }
            // A named list is cleared before it is filled, so it replaces its defaults entirely,
            // and an empty array leaves no domains. An unnamed list keeps its defaults.
            list->clear();
            for (const auto& domain : value) {
                if (!domain.is_string() || domain.get_ref<const std::string&>().empty()) {
                    invalid("\"calendarMailDomains." + key + "\" holds domain names");
                }
                list->push_back(domain.get<std::string>());
            }
        }
    }
    return config;
}

Config Config::load(const std::filesystem::path& file) {
    // Only a missing file means the defaults; one that cannot be looked at is an error.
    if (!files::exists(file)) {
        return defaults();
    }
    // Parsing with exceptions turned off returns a discarded value instead of throwing. That lets
    // malformed JSON be reported through invalid, with the file's name in the message.
    const nlohmann::json document = nlohmann::json::parse(files::readAll(file), nullptr, false);
    if (document.is_discarded()) {
        invalid(file.string() + " is not JSON");
    }
    return fromJson(document);
}

}  // namespace quillory
