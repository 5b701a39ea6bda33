#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "net/HttpClient.h"

namespace quillory {

struct Config;

// "compoundRequest": the page's way to the two public chemistry services that name a drawn
// structure, PubChem PUG REST ("pubchem") and the NCI CACTUS resolver ("nci"). A narrow
// allow-list proxy: only the few request shapes the page needs pass, each is sent with a fixed
// identity, redirects are never followed, the reply is capped, and the raw status and text come
// back for the page to interpret. Requests share nothing (each has its own connection), so any
// number may be in flight at once. Thread-safe.
class CompoundService {
  public:
    // The refusal of every request shape not on the list, and of an oversized reply.
    static constexpr std::string_view invalidText = "Yêu cầu tra tên không hợp lệ.";
    static constexpr std::string_view userAgent = "Quillory (iPad; structure lookup)";
    // "endpoint" must be shorter than this many UTF-8 bytes.
    static constexpr std::size_t endpointLimit = 12'000;
    // A request body must be shorter than this many UTF-8 bytes.
    static constexpr std::size_t bodyLimit = 250'000;
    // The most reply bytes accepted, declared or delivered.
    static constexpr std::uint64_t largestReply = 256'000;
    static constexpr std::chrono::seconds timeout{20};

    // The two base addresses, text to which an endpoint is appended as it stands.
    struct Bases {
        std::string pubchem;  // ends in "/rest/pug/"
        std::string nci;      // ends in "/chemical/structure/"
    };

    // Takes the bases from the configuration's "pubchem" and "nci" services and its transport
    // overrides. Throws HostError when the configuration cannot be honoured.
    explicit CompoundService(const Config& config);

    // The process-wide service, made on the first call.
    static CompoundService& shared(const Config& config);

    // The HTTP request for the bridge message {"service", "endpoint", "body"?}; no other key is
    // read. Throws compoundsIssue(invalidText) for anything off the list:
    // - "pubchem", the fast-identity search with a body "sdf=…" under bodyLimit, sent as a form
    //   POST;
    // - "pubchem", the property table of one compound id (1 to 13 digits, no leading zero),
    //   with no body, sent as a GET;
    // - "nci", "<identifier>/names" or "<identifier>/iupac_name" with "?resolver=smiles", whose
    //   percent-decoded identifier is made of SMILES characters and is no dot segment ("." or
    //   ".."); a body, if any, is sent as a form POST and must be under bodyLimit.
    static HttpRequest makeRequest(const nlohmann::json& request, const Bases& bases);

    // The whole operation: checks the request, sends it, and answers {"status", "text"} with
    // the response as received (any status; a 3xx is the answer) and its body decoded as UTF-8
    // with U+FFFD for what does not decode. A reply over largestReply throws
    // compoundsIssue(invalidText); transport failures throw libcurl's own description.
    nlohmann::json query(const nlohmann::json& request) const;

    // `bytes` as UTF-8 text, each maximal ill-formed subsequence replaced by one U+FFFD (the
    // practice the Unicode standard recommends and that browsers and Foundation follow).
    static std::string decodeText(std::string_view bytes);

  private:
    Bases bases_;
    HttpClient http_;
};

}  // namespace quillory
