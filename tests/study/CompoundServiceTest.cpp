// The compound look-up against fake PubChem and NCI CACTUS servers: which requests it lets
// through and how it sends them (read back from the fakes' request logs), redirects, reply size
// limits, text decoding and transport failures.

#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include "core/Config.h"
#include "core/ThrownError.h"
#include "fakes/FakeChemistry.h"
#include "study/CompoundService.h"

namespace quillory {
namespace {

using json = nlohmann::json;
using fakes::FakeCactus;
using fakes::FakePubChem;
using testing::thrownBy;

constexpr const char* kFastIdentity =
    "compound/fastidentity/sdf/cids/JSON?identity_type=same_stereo_isotope&MaxRecords=2";
constexpr const char* kAspirinProperties =
    "compound/cid/2244/property/IUPACName,Title,MolecularFormula/JSON";
constexpr const char* kForm = "application/x-www-form-urlencoded";
constexpr const char* kReplacement = "\xEF\xBF\xBD";

// A small SDF record, as a structure editor writes it.
constexpr const char* kAspirinSdf =
    "aspirin\n  Quillory\n\n  3  2  0  0  0  0  0  0  0  0999 V2000\n"
    "    0.0000    0.0000    0.0000 C   0  0  0  0  0  0  0  0  0  0  0  0\n"
    "    1.2990    0.7500    0.0000 O   0  0  0  0  0  0  0  0  0  0  0  0\n"
    "    1.2990   -0.7500    0.0000 O   0  0  0  0  0  0  0  0  0  0  0  0\n"
    "  1  2  2  0\n  1  3  1  0\nM  END\n$$$$\n";

// Percent-escapes every byte except ASCII letters, digits and "-._~", in upper-case hex. A newline
// (byte 10) gives high nibble 0 and low nibble 10, so "%0A"; a space (32) gives "%20". This builds
// the exact form body the identity search is expected to carry.
std::string formEncoded(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : text) {
        // std::isalnum on a negative char is undefined, so the byte is widened to unsigned char
        // first. Bytes at or above 0x80 then fail the check and are escaped.
        const auto byte = static_cast<unsigned char>(c);
        if (std::isalnum(byte) != 0 || c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(c);
        } else {
            out += '%';
            out += kHex[byte >> 4];
            out += kHex[byte & 15];
        }
    }
    return out;
}

// These builders add only op, service, endpoint and an optional body. The first test adds scope
// and uiLanguage itself; the other tests send the requests as built.
json nci(const std::string& endpoint) {
    return {{"op", "compoundRequest"}, {"service", "nci"}, {"endpoint", endpoint}};
}
// The body key is set only when a body is given. So pubchem(x) has no "body" at all, while
// pubchem(x, "") has an empty string. The first test expects both to go out as GET.
json pubchem(const std::string& endpoint, std::optional<std::string> body = std::nullopt) {
    json request = {{"op", "compoundRequest"}, {"service", "pubchem"}, {"endpoint", endpoint}};
    if (body) {
        request["body"] = *body;
    }
    return request;
}
// Attaches a body to a request that nci() cannot give one, for the resolver cases that carry a
// body.
json withBody(json request, std::string body) {
    request["body"] = std::move(body);
    return request;
}

class CompoundLookup : public ::testing::Test {
  protected:
    // Seeds the fakes first. PubChem knows CID 2244 with three properties and maps kAspirinSdf to
    // CIDs 2244 and 71586775. CACTUS knows CCO and C=C with their name lists. Each fake then
    // adjusts config, and both service base addresses are replaced with the fakes' own.
    CompoundLookup() {
        pubchemFake.addCompound(2244, {{"IUPACName", "2-acetyloxybenzoic acid"},
                                       {"Title", "Aspirin"},
                                       {"MolecularFormula", "C9H8O4"}});
        pubchemFake.addStructure(kAspirinSdf, {2244, 71586775});
        cactusFake.addStructure("CCO", "ethanol", {"ethanol", "Ethyl alcohol", "64-17-5"});
        cactusFake.addStructure("C=C", "ethene", {"ethylene", "Ethene", "74-85-1"});
        pubchemFake.applyTo(config);
        cactusFake.applyTo(config);
        config.services["pubchem"] = pubchemFake.base();
        config.services["nci"] = cactusFake.base();
    }

    // The total number of requests both fakes have logged. Tests read it before and after a query
    // to show whether anything was sent.
    std::size_t sent() const {
        return pubchemFake.requests().size() + cactusFake.requests().size();
    }

    FakePubChem pubchemFake;
    FakeCactus cactusFake;
    // Each test builds its CompoundService from this config. Any change a test makes to config
    // must come before the service is built, as the base-address and transport tests do.
    Config config = Config::defaults();
};

// --- which requests go out, and how -----------------------------------------------------------

TEST_F(CompoundLookup, SendsOnlyTheListedShapesExactlyAsGiven) {
    const CompoundService service(config);
    // The only body the identity search is expected to forward unchanged: the whole SDF record,
    // escaped by formEncoded.
    const std::string aspirinBody = "sdf=" + formEncoded(kAspirinSdf);
    // A fast-identity body of `size` bytes in all.
    const auto sdfBody = [](std::size_t size) {
        // "sdf=" is 4 bytes, so the filler is size − 4. For example, sdfBody(250'000) is "sdf="
        // plus 249,996 'A's. A size below 4 would underflow.
        return "sdf=" + std::string(size - 4, 'A');
    };
    // The suffix "/names?resolver=smiles" is 22 bytes. So 11,977 'c's make an endpoint of 11,999
    // bytes in all, and 11,978 'C's make one of 12,000.
    const auto lowerCase = std::string(11'999 - std::string("/names?resolver=smiles").size(), 'c');
    const auto upperCase = std::string(12'000 - std::string("/names?resolver=smiles").size(), 'C');

    // Each case has one of three outcomes. No target and status 0 means it must be refused unsent.
    // No target with a status means it went out but the fake answered without logging it. A target
    // means the logged request is inspected too.
    struct Case {
        const char* name;
        json request;
        // The target the fake must have received; none: refused, nothing sent.
        std::optional<std::string> target;
        int status = 0;         // the reply's status when sent (0: not checked)
        std::string text = "";  // a part of the reply's text when sent
    };
    const std::string pug = "/rest/pug/";
    const std::string cir = "/chemical/structure/";
    // Status and text come from the fakes, so they show what got through. A 13-digit CID is let
    // through and answered 404 by PubChem, while 14 digits are refused: the limit is 13 digits.
    // Likewise, resolver identifiers the fake does not know come back 404 rather than being
    // refused.
    const std::vector<Case> cases = {
        // The service name.
        {"capitalised service", {{"service", "PubChem"}, {"endpoint", kAspirinProperties}}, {}},
        {"no service", {{"endpoint", kAspirinProperties}}, {}},
        {"service not a string", {{"service", 1}, {"endpoint", kAspirinProperties}}, {}},
        {"unknown service", {{"service", "chemspider"}, {"endpoint", kAspirinProperties}}, {}},
        {"no endpoint", {{"service", "pubchem"}}, {}},
        {"endpoint not a string", {{"service", "nci"}, {"endpoint", 42}}, {}},
        // The endpoint's length, in UTF-8 bytes. The 11,999-byte one goes out; the fake's HTTP
        // library answers such a long request line itself, before logging it.
        {"endpoint of 11,999 bytes", nci(lowerCase + "/names?resolver=smiles"), {}, 414},
        {"endpoint of 12,000 bytes", nci(upperCase + "/names?resolver=smiles"), {}},
        // The property table.
        {"property table", pubchem(kAspirinProperties), pug + kAspirinProperties, 200,
         "\"IUPACName\": \"2-acetyloxybenzoic acid\""},
        {"property table, empty body", pubchem(kAspirinProperties, ""), pug + kAspirinProperties,
         200, "\"Title\": \"Aspirin\""},
        {"compound id of 13 digits",
         pubchem("compound/cid/1234567890123/property/IUPACName,Title,MolecularFormula/JSON"),
         pug + "compound/cid/1234567890123/property/IUPACName,Title,MolecularFormula/JSON", 404,
         "\"Code\": \"PUGREST.NotFound\""},
        {"compound id 0",
         pubchem("compound/cid/0/property/IUPACName,Title,MolecularFormula/JSON"),
         {}},
        {"leading zero",
         pubchem("compound/cid/02244/property/IUPACName,Title,MolecularFormula/JSON"),
         {}},
        {"compound id of 14 digits",
         pubchem("compound/cid/12345678901234/property/IUPACName,Title,MolecularFormula/JSON"),
         {}},
        {"other properties", pubchem("compound/cid/2244/property/IUPACName,Title/JSON"), {}},
        {"property table with a body", pubchem(kAspirinProperties, "sdf=x"), {}},
        {"property table with a newline", pubchem(std::string(kAspirinProperties) + "\n"), {}},
        // The identity search.
        {"identity search", pubchem(kFastIdentity, aspirinBody), pug + kFastIdentity, 200,
         "\"CID\": [\n      2244,\n      71586775\n    ]"},
        // Bodies this large go out, but the fake's HTTP library answers a form over 8 KiB
        // itself (413), before logging it; how a form is sent is checked on the small ones.
        {"identity search of 249,999 bytes", pubchem(kFastIdentity, sdfBody(249'999)), {}, 413},
        {"identity search, no structure", pubchem(kFastIdentity, "sdf=CCO"), pug + kFastIdentity,
         400, "\"Code\": \"PUGREST.BadRequest\""},
        {"identity search of 250,000 bytes", pubchem(kFastIdentity, sdfBody(250'000)), {}},
        {"identity search without a body", pubchem(kFastIdentity), {}},
        {"identity search with an empty body", pubchem(kFastIdentity, ""), {}},
        {"identity search, body not sdf=", pubchem(kFastIdentity, "smiles=CCO"), {}},
        {"identity search, MaxRecords=3",
         pubchem("compound/fastidentity/sdf/cids/JSON?identity_type=same_stereo_isotope&"
                 "MaxRecords=3",
                 aspirinBody),
         {}},
        {"identity search, parameters swapped",
         pubchem("compound/fastidentity/sdf/cids/JSON?MaxRecords=2&identity_type=same_stereo_"
                 "isotope",
                 aspirinBody),
         {}},
        {"identity search at the resolver", nci(kFastIdentity), {}},
        // The resolver.
        {"nci iupac_name", nci("CCO/iupac_name?resolver=smiles"),
         cir + "CCO/iupac_name?resolver=smiles", 200, "ethanol"},
        {"nci escaped equals", nci("C%3DC/names?resolver=smiles"),
         cir + "C%3DC/names?resolver=smiles", 200, "ethylene\nEthene\n74-85-1"},
        {"nci lower case and digits", nci("c1ccccc1o/names?resolver=smiles"),
         cir + "c1ccccc1o/names?resolver=smiles", 404, "<h1>Not Found</h1>"},
        {"nci three dots", nci(".../names?resolver=smiles"), cir + ".../names?resolver=smiles",
         404},
        {"nci escaped percent", nci("C%25C/names?resolver=smiles"),
         cir + "C%25C/names?resolver=smiles", 404},
        {"nci with a body", withBody(nci("CCO/names?resolver=smiles"), "smiles=CCO"),
         cir + "CCO/names?resolver=smiles", 404},
        {"nci with a body of 249,999 bytes",
         withBody(nci("CCO/names?resolver=smiles"), std::string(249'999, 'x')),
         {},
         413},
        {"nci with a body of 250,000 bytes",
         withBody(nci("CCO/names?resolver=smiles"), std::string(250'000, 'x')),
         {}},
        {"nci raw equals", nci("C=C/names?resolver=smiles"), {}},
        {"nci raw hash", nci("C#C/names?resolver=smiles"), {}},
        {"nci at sign", nci("C%40C/names?resolver=smiles"), {}},
        {"nci slash", nci("C%2FC/names?resolver=smiles"), {}},
        {"nci backslash", nci("C%5CC/names?resolver=smiles"), {}},
        {"nci space", nci("C%20C/names?resolver=smiles"), {}},
        {"nci escaped NUL", nci("C%00C/names?resolver=smiles"), {}},
        {"nci broken escape", nci("C%3/names?resolver=smiles"), {}},
        {"nci escape not hexadecimal", nci("C%G1/names?resolver=smiles"), {}},
        {"nci percent at the end", nci("CC%/names?resolver=smiles"), {}},
        {"nci dot", nci("./names?resolver=smiles"), {}},
        {"nci dot dot", nci("../names?resolver=smiles"), {}},
        {"nci escaped dot", nci("%2E/names?resolver=smiles"), {}},
        {"nci escaped dot dot", nci("%2e%2E/names?resolver=smiles"), {}},
        {"nci half-escaped dot dot", nci(".%2E/iupac_name?resolver=smiles"), {}},
        {"nci other representation", nci("CCO/smiles?resolver=smiles"), {}},
        {"nci without resolver", nci("CCO/names"), {}},
        {"nci other resolver", nci("CCO/names?resolver=name_by_opsin"), {}},
        {"nci extra parameter", nci("CCO/names?resolver=smiles&x=1"), {}},
        {"nci two identifiers", nci("CCO/CC/names?resolver=smiles"), {}},
        {"nci empty identifier", nci("/names?resolver=smiles"), {}},
        {"nci non-ASCII", nci("C\xC3\xA9/names?resolver=smiles"), {}},
        {"nci property table", nci(kAspirinProperties), {}},
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        json request = c.request;
        // Every case carries the same guest scope and English UI language, so only the fields
        // written in the case differ.
        request["scope"] = "guest";
        request["uiLanguage"] = "en";
        // Both counts are read before the query. A refusal can then be shown to send nothing, and
        // a sent request can be tied to the fake whose log grew.
        const std::size_t before = sent();
        const std::size_t pubchemBefore = pubchemFake.requests().size();
        // A refused request throws a HostError in domain "Quillory.Compounds" with code 1 and the
        // fixed invalidText message. Neither fake's log may grow.
        if (!c.target && c.status == 0) {
            const HostError error = thrownBy([&] { service.query(request); });
            EXPECT_EQ(error.domain(), "Quillory.Compounds");
            EXPECT_EQ(error.code(), 1);
            EXPECT_EQ(error.message(), CompoundService::invalidText);
            EXPECT_EQ(sent(), before);
            continue;
        }
        // A sent request's reply holds exactly status and text. The text only has to contain the
        // case's fragment; an empty fragment matches any text.
        const json reply = service.query(request);
        ASSERT_TRUE(reply.is_object());
        EXPECT_EQ(reply.size(), 2u);
        EXPECT_EQ(reply.at("status"), c.status);
        EXPECT_NE(reply.at("text").get<std::string>().find(c.text), std::string::npos)
            << reply.at("text").get<std::string>();
        // These cases went out but the fake answered them before logging (413 or 414), so there is
        // no logged request to inspect.
        if (!c.target) {
            continue;
        }
        ASSERT_EQ(sent(), before + 1);
        // Exactly one request was logged in all. If PubChem's log grew it is that one, otherwise
        // it is CACTUS's latest, and the service named in the request must match.
        const bool toPubChem = pubchemFake.requests().size() == pubchemBefore + 1;
        const fakes::FakeRequest got =
            toPubChem ? pubchemFake.requests().back() : cactusFake.requests().back();
        EXPECT_EQ(toPubChem, request["service"] == "pubchem");
        // The fake must see the base path plus the endpoint unchanged. Escapes such as %3D and %25
        // pass through without being decoded or re-encoded.
        EXPECT_EQ(got.target, *c.target);
        // Every request carries this fixed User-Agent and neither a Cookie nor an Authorization
        // header.
        EXPECT_EQ(got.header("User-Agent"), "Quillory (iPad; structure lookup)");
        EXPECT_EQ(got.header("Cookie"), std::nullopt);
        EXPECT_EQ(got.header("Authorization"), std::nullopt);
        // A body counts only when it is a JSON string. Any other type is handled as if absent, as
        // ABodyThatIsNoStringCountsAsEmpty checks.
        const std::string* body = request.contains("body") && request["body"].is_string()
                                      ? &request["body"].get_ref<const std::string&>()
                                      : nullptr;
        // A non-empty body goes out as a POST form holding exactly the given bytes. No body, or an
        // empty one, goes out as a GET with no Content-Type and no body. This is why "property
        // table, empty body" is allowed while a body of "sdf=x" is not.
        if (body != nullptr && !body->empty()) {
            EXPECT_EQ(got.method, "POST");
            EXPECT_EQ(got.header("Content-Type"), kForm);
            EXPECT_EQ(got.body, *body);
        } else {
            EXPECT_EQ(got.method, "GET");
            EXPECT_EQ(got.header("Content-Type"), std::nullopt);
            EXPECT_EQ(got.body, "");
        }
    }
}

// On the property table, an object as body counts as no body, so the request goes out as GET. The
// identity search needs a string body, so a number there is refused. PubChem's log stays at the
// one earlier request.
TEST_F(CompoundLookup, ABodyThatIsNoStringCountsAsEmpty) {
    const CompoundService service(config);
    json properties = pubchem(kAspirinProperties);
    properties["body"] = json::object({{"sdf", "x"}});
    EXPECT_EQ(service.query(properties).at("status"), 200);
    EXPECT_EQ(pubchemFake.requests().back().method, "GET");

    json search = pubchem(kFastIdentity);
    search["body"] = 12;
    EXPECT_EQ(thrownBy([&] { service.query(search); }).message(), CompoundService::invalidText);
    EXPECT_EQ(pubchemFake.requests().size(), 1u);
}

// One base address has an unclosed IPv6 bracket; the other has a port beyond the 16-bit range.
// Config is edited before each service is built. Both are refused with invalidText, and neither
// fake logs anything.
TEST_F(CompoundLookup, ABaseAddressThatDoesNotParseIsRefusedUnsent) {
    for (const char* base : {"https://[::1/chemical/structure/",
                             "https://cactus.nci.nih.gov:99999999/chemical/structure/"}) {
        SCOPED_TRACE(base);
        config.services["nci"] = base;
        const CompoundService service(config);
        EXPECT_EQ(thrownBy([&] { service.query(nci("CCO/names?resolver=smiles")); }).message(),
                  CompoundService::invalidText);
    }
    EXPECT_EQ(sent(), 0u);
}

// --- what comes back ---------------------------------------------------------------------------

TEST_F(CompoundLookup, ARedirectIsTheAnswerAndItsTargetIsNeverContacted) {
    // Each case makes one fake answer with a 3xx status and a location. Locations include the same
    // fake, the other fake and another host. The reply is that status with the fake's "Moved to"
    // text, and exactly one request counts, so the location is never fetched.
    const CompoundService service(config);
    struct Case {
        int status;
        bool toPubChem;
        std::string location;
    };
    const std::vector<Case> cases = {
        {301, true, pubchemFake.base() + "compound/cid/1/property/IUPACName/JSON"},
        {302, false, pubchemFake.base() + "compound/cid/2244/property/Title/JSON"},
        {303, false, cactusFake.base() + "CCO/names"},
        {307, true, cactusFake.base() + "CCO/iupac_name?resolver=smiles"},
        {308, false, "https://example.com/elsewhere"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        (c.toPubChem ? static_cast<fakes::ChemistryKnobs&>(pubchemFake)
                     : static_cast<fakes::ChemistryKnobs&>(cactusFake))
            .redirect(c.location, c.status);
        const std::size_t before = sent();
        const json reply = service.query(c.toPubChem ? pubchem(kAspirinProperties)
                                                     : nci("CCO/iupac_name?resolver=smiles"));
        // The reply is compared whole, so it may hold nothing beyond status and text.
        EXPECT_EQ(reply, (json{{"status", c.status}, {"text", "Moved to " + c.location + "\n"}}));
        EXPECT_EQ(sent(), before + 1);
        // Both redirects are cleared after each case, so a later case is redirected only by the
        // fake it set.
        pubchemFake.redirect(std::nullopt);
        cactusFake.redirect(std::nullopt);
    }
    // The logs hold only the targets the service was asked for. The one-request-per-case count
    // above is what shows no location was followed; the 307 case points at the very CACTUS target
    // the loop below also accepts.
    for (const auto& request : pubchemFake.requests()) {
        EXPECT_EQ(request.target, std::string("/rest/pug/") + kAspirinProperties);
    }
    for (const auto& request : cactusFake.requests()) {
        EXPECT_EQ(request.target, "/chemical/structure/CCO/iupac_name?resolver=smiles");
    }
}

// The cap is 256,000 bytes. It applies both to a declared Content-Length and to a chunked body
// counted as it arrives. Exactly 256,000 passes, 256,001 or 1 MiB is refused with invalidText, and
// an empty body gives empty text.
TEST_F(CompoundLookup, RepliesAreCappedAt256000BytesDeclaredOrStreamed) {
    const CompoundService service(config);
    struct Case {
        const char* name;
        std::uint64_t bytes;
        fakes::Framing framing;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"declared 256,000", 256'000, fakes::Framing::contentLength, true},
        {"declared 256,001", 256'001, fakes::Framing::contentLength, false},
        {"streamed 256,000", 256'000, fakes::Framing::chunked, true},
        {"streamed 256,001", 256'001, fakes::Framing::chunked, false},
        {"streamed 1 MiB", 1 << 20, fakes::Framing::chunked, false},
        {"empty", 0, fakes::Framing::contentLength, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The accepted text is compared with c.bytes 'C's, so fill makes CACTUS answer with that
        // many 'C's in the given framing.
        cactusFake.fill(c.bytes, c.framing);
        const json request = nci("CCO/names?resolver=smiles");
        if (c.accepted) {
            const json reply = service.query(request);
            EXPECT_EQ(reply.at("status"), 200);
            EXPECT_EQ(reply.at("text"), std::string(c.bytes, 'C'));
        } else {
            const HostError error = thrownBy([&] { service.query(request); });
            EXPECT_EQ(error.domain(), "Quillory.Compounds");
            EXPECT_EQ(error.message(), CompoundService::invalidText);
        }
    }
    // A declaration over the cap is refused before the body is read: the few bytes that follow
    // it and the cut connection make no difference.
    cactusFake.fill(std::nullopt);
    // Only the declared length is set here. The refusal must come from that declaration alone, not
    // from reading the short, cut body.
    cactusFake.declare(256'001);
    EXPECT_EQ(thrownBy([&] { service.query(nci("CCO/names?resolver=smiles")); }).message(),
              CompoundService::invalidText);
    // Within the cap, the cut is a transport failure with the transport's own words.
    cactusFake.declare(100);
    // A declared 100 bytes followed by a cut connection fails inside libcurl. The error keeps that
    // domain and its own message instead of invalidText.
    const HostError cut = thrownBy([&] { service.query(nci("CCO/names?resolver=smiles")); });
    EXPECT_EQ(cut.domain(), "libcurl");
    EXPECT_NE(cut.message(), CompoundService::invalidText);
}

// With badUtf8 set, the fakes' replies contain ill-formed bytes. The CACTUS text keeps "ethanol"
// and shows one kReplacement per ill-formed stretch. PubChem's table still holds "Aspirin" and
// ends in kReplacement.
TEST_F(CompoundLookup, TextThatIsNotUtf8IsDecodedWithReplacements) {
    const CompoundService service(config);
    cactusFake.badUtf8(true);
    const json reply = service.query(nci("CCO/iupac_name?resolver=smiles"));
    EXPECT_EQ(reply.at("status"), 200);
    EXPECT_EQ(reply.at("text"),
              std::string("ethanol\n") + kReplacement + "-" + kReplacement + kReplacement);
    // The reply can be written as JSON, as the bridge will.
    EXPECT_NO_THROW(reply.dump());

    pubchemFake.badUtf8(true);
    const json table = service.query(pubchem(kAspirinProperties));
    EXPECT_NE(table.at("text").get<std::string>().find("\"Aspirin\""), std::string::npos);
    EXPECT_TRUE(table.at("text").get<std::string>().ends_with(kReplacement));
}

// decodeText maps each maximal ill-formed subsequence to one kReplacement. "\xE2\x82" followed by
// "A" is a valid start cut short, so it gives one replacement and then the "A". A lead byte that
// can start no valid sequence ("\xC0", "\xF5") or a stray continuation stands alone, so each of
// its bytes gives one.
TEST(CompoundText, EachMaximalIllFormedSubsequenceBecomesOneReplacement) {
    const std::string r = kReplacement;
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"ethanol", "ethanol"},
        {"\xC3\xA9thanol \xE2\x80\x94 \xF0\x9F\xA7\xAA",
         "\xC3\xA9thanol \xE2\x80\x94 \xF0\x9F\xA7\xAA"},
        {"a\xFF"
         "b",
         "a" + r + "b"},
        {"\xE9thanol", r + "thanol"},  // Latin-1
        {"\xE2\x82", r},               // cut at the end
        {"\xE2\x82"
         "A",
         r + "A"},                                     // cut before another character
        {"\xF0\x9F\xA7", r},                           // four-byte sequence cut
        {"\xC0\xAF", r + r},                           // overlong: no prefix is well formed
        {"\xE0\x80\xAF", r + r + r},                   // overlong three-byte form
        {"\xED\xA0\x80", r + r + r},                   // a surrogate
        {"\xF4\x90\x80\x80", r + r + r + r},           // past U+10FFFF
        {"\xF5\x80", r + r},                           // no such lead byte
        {"\x80\xBF", r + r},                           // stray continuation bytes
        {"\xE2\x82\xE2\x82\xAC", r + "\xE2\x82\xAC"},  // a cut sequence, then a whole one
    };
    for (const auto& [bytes, text] : cases) {
        // PrintToString shows the case's bytes escaped, so a failure names the input readably.
        SCOPED_TRACE(::testing::PrintToString(bytes));
        EXPECT_EQ(CompoundService::decodeText(bytes), text);
    }
}

// Only connectTo is carried over from the prepared config, so requests still reach the fakes.
// Without the other adjustments the fakes' applyTo made, the TLS handshake fails. The error keeps
// libcurl's domain and its code 60, the code libcurl uses for a peer certificate that fails
// verification.
TEST_F(CompoundLookup, TransportFailuresKeepTheTransportsOwnWords) {
    // The fakes' authority is not trusted here: the TLS handshake fails.
    Config untrusted = Config::defaults();
    untrusted.connectTo = config.connectTo;
    const CompoundService service(untrusted);
    const HostError error = thrownBy([&] { service.query(nci("CCO/names?resolver=smiles")); });
    EXPECT_EQ(error.domain(), "libcurl");
    EXPECT_EQ(error.code(), 60);
    EXPECT_NE(error.message(), CompoundService::invalidText);
}

}  // namespace
}  // namespace quillory
