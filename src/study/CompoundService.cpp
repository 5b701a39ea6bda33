/*
 * Checks page requests for the two chemistry services against a fixed allow-list and turns the
 * ones that pass into HTTP requests. makeRequest checks the service, endpoint and body, joins the
 * endpoint to the configured base and chooses GET or form POST. query sends the request through
 * the member HttpClient and returns the status with the decoded text. Every refusal, including an
 * oversized reply, throws the same issue text.
 */
#include "study/CompoundService.h"

#include <glib.h>

#include <optional>
#include <regex>

#include "core/Arguments.h"
#include "core/Config.h"
#include "core/HostError.h"
#include "core/Percent.h"
#include "core/Utf8.h"

namespace quillory {

namespace {

using json = nlohmann::json;

// Matched only as this exact text, query string included.
constexpr std::string_view kFastIdentity =
    "compound/fastidentity/sdf/cids/JSON?identity_type=same_stereo_isotope&MaxRecords=2";
constexpr std::string_view kFormType = "application/x-www-form-urlencoded";

[[noreturn]] void refuse() {
    throw compoundsIssue(std::string(CompoundService::invalidText));
}

// The request patterns, compiled together once: compiling fills the locale's shared character
// caches, which two threads compiling at the same time would write at once.
struct Patterns {
    std::regex property{
        "^compound/cid/[1-9][0-9]{0,12}/property/IUPACName,Title,MolecularFormula/JSON$"};
    std::regex resolver{R"(^[A-Za-z0-9%()._-]+/(names|iupac_name)\?resolver=smiles$)"};
    std::regex identifier{R"(^[A-Za-z0-9+\-\[\]().=#:%]+$)"};
};

// A function-local static, so the three patterns are built once, on first use, under the
// language's thread-safe initialisation.
const Patterns& patterns() {
    static const Patterns compiled;
    return compiled;
}

const std::regex& propertyPattern() { return patterns().property; }
const std::regex& resolverPattern() { return patterns().resolver; }
const std::regex& identifierPattern() { return patterns().identifier; }
// The resolver's identifier: the raw text passed the resolver pattern; its decoded form must be
// made of SMILES characters. "." and ".." would be read as dot segments of the path and lead the
// request out of the structure base, so they are no identifiers.
bool acceptableIdentifier(std::string_view raw) {
    // Text that does not percent-decode is refused. For example, "%2E%2E" passes the raw resolver
    // pattern but decodes to "..", so it is refused.
    const auto decoded = percent::decoded(raw);
    return decoded && std::regex_match(*decoded, identifierPattern()) && *decoded != "." &&
           *decoded != "..";
}

bool fullMatch(const std::string& text, const std::regex& pattern) {
    return std::regex_match(text, pattern);
}

}  // namespace

CompoundService::CompoundService(const Config& config)
    : bases_{config.service("pubchem"), config.service("nci")}, http_(config) {}

// The first call's configuration builds the service; later calls get that same service whatever
// configuration they pass.
CompoundService& CompoundService::shared(const Config& config) {
    static CompoundService service(config);
    return service;
}

HttpRequest CompoundService::makeRequest(const json& request, const Bases& bases) {
    const std::string* service = args::string(request, "service");
    const std::string* endpoint = args::string(request, "endpoint");
    const std::string* bodyText = args::string(request, "body");
    // A missing body counts as empty.
    const std::string body = bodyText != nullptr ? *bodyText : std::string();
    if (service == nullptr || endpoint == nullptr || endpoint->size() >= endpointLimit) {
        refuse();
    }
    const std::string* base = nullptr;
    if (*service == "pubchem") {
        // The fast-identity body must start with "sdf=", so it is never empty and always goes out
        // as a POST.
        if (*endpoint == kFastIdentity) {
            if (!body.starts_with("sdf=") || body.size() >= bodyLimit) {
                refuse();
            }
        } else if (!fullMatch(*endpoint, propertyPattern()) || !body.empty()) {
            refuse();
        }
        base = &bases.pubchem;
    } else if (*service == "nci") {
        // The identifier is the text before the first '/', and the resolver pattern guarantees
        // that a '/' exists. An empty body is allowed and makes the request a GET.
        if (!fullMatch(*endpoint, resolverPattern()) ||
            !acceptableIdentifier(std::string_view(*endpoint).substr(0, endpoint->find('/'))) ||
            body.size() >= bodyLimit) {
            refuse();
        }
        base = &bases.nci;
    } else {
        refuse();
    }

    HttpRequest out;
    out.url = *base + *endpoint;
    // The base and endpoint are joined as plain text, so the result is checked again as a whole
    // URI.
    if (g_uri_is_valid(out.url.c_str(), G_URI_FLAGS_NONE, nullptr) == FALSE) {
        refuse();
    }
    out.timeout = timeout;
    out.maxBodyBytes = largestReply;
    out.headers.push_back({"User-Agent", std::string(userAgent)});
    if (!body.empty()) {
        out.method = HttpMethod::post;
        out.headers.push_back({"Content-Type", std::string(kFormType)});
        out.body = body;
    }
    return out;
}

json CompoundService::query(const json& request) const {
    const HttpRequest outgoing = makeRequest(request, bases_);
    HttpResponse response;
    try {
        response = http_.send(outgoing);
    } catch (const HttpClient::BodyTooLarge&) {
        refuse();
    }
    return json{{"status", response.status}, {"text", decodeText(response.body)}};
}

std::string CompoundService::decodeText(std::string_view bytes) {
    return utf8::replacingInvalid(bytes);
}

}  // namespace quillory
