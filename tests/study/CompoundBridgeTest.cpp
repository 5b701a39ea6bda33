// "compoundRequest" end to end: quillory-bridge with a configuration that reaches fake PubChem
// and NCI CACTUS servers, as the page would use it.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>

#include "app/BridgeProcess.h"
#include "core/Config.h"
#include "fakes/FakeChemistry.h"

namespace quillory {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing::BridgeProcess;

// The exact error text the bridge returns for every refused lookup, in the language that lookup
// requests with uiLanguage "vi"; the comparisons are exact, so this must match the bridge's
// wording character for character.
constexpr const char* kInvalid = "Yêu cầu tra tên không hợp lệ.";
// The only PubChem property path the tests expect to be accepted; it asks for CID 2244, which
// SetUp registers with the fake.
constexpr const char* kProperties =
    "compound/cid/2244/property/IUPACName,Title,MolecularFormula/JSON";
constexpr const char* kFastIdentity =
    "compound/fastidentity/sdf/cids/JSON?identity_type=same_stereo_isotope&MaxRecords=2";
// A minimal molfile that SetUp registers with the fake PubChem as CID 2244; the first test
// form-encodes it as the fast-identity search body.
constexpr const char* kSdf =
    "aspirin\n  Quillory\n\n  0  0  0  0  0  0  0  0  0  0999 V2000\nM  END\n";

// Builds a compoundRequest as the page would send it, with guest scope; an empty body means no
// "body" key at all, so lookups that send nothing look like plain reads.
json lookup(const std::string& service, const std::string& endpoint, const std::string& body = "") {
    json request = {{"op", "compoundRequest"},
                    {"service", service},
                    {"endpoint", endpoint},
                    {"scope", "guest"},
                    {"uiLanguage", "vi"}};
    if (!body.empty()) {
        request["body"] = body;
    }
    return request;
}

class CompoundBridge : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id and test name make the folder distinct per run and per test, and
        // remove_all clears anything left by an earlier crashed run before it is recreated.
        home = fs::temp_directory_path() /
               ("quillory-compound-bridge-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(home);
        fs::create_directories(home);
        pubchem.addCompound(2244, {{"IUPACName", "2-acetyloxybenzoic acid"},
                                   {"Title", "Aspirin"},
                                   {"MolecularFormula", "C9H8O4"}});
        pubchem.addStructure(kSdf, {2244});
        cactus.addStructure("CCO", "ethanol", {"ethanol", "Ethyl alcohol"});
        cactus.addStructure("C#C", "ethyne", {"acetylene", "Ethyne"});
        // Both fakes write their CA file and host redirections into this one Config; only those
        // two settings are copied into the bridge's configuration file.
        Config transport;
        pubchem.applyTo(transport);
        cactus.applyTo(transport);
        // The services' published base addresses are the defaults: the fakes answer for their
        // real host names.
        configFile = home / "bridge-config.json";
        std::ofstream(configFile) << json{
            {"vault", "file"},
            {"tls", {{"extraCA", transport.extraCA->string()}}},
            {"connectTo",
             transport.connectTo}}.dump();
    }
    void TearDown() override { fs::remove_all(home); }

    fakes::FakePubChem pubchem;
    fakes::FakeCactus cactus;
    fs::path home;
    fs::path configFile;
};

TEST_F(CompoundBridge, LooksUpNamesReachingOnlyTheAllowedPaths) {
    BridgeProcess bridge(QUILLORY_BRIDGE_PROGRAM, home, home, {"--config", configFile.string()});

    // The first message sent gets seq 1, so the whole reply can be compared as one object.
    EXPECT_EQ(bridge.send(lookup("nci", "CCO/iupac_name?resolver=smiles")),
              (json{{"seq", 1}, {"result", {{"status", 200}, {"text", "ethanol"}}}}));
    const json names = bridge.send(lookup("nci", "C%23C/names?resolver=smiles"));
    EXPECT_EQ(names["result"], (json{{"status", 200}, {"text", "acetylene\nEthyne"}}));

    const json table = bridge.send(lookup("pubchem", kProperties));
    ASSERT_TRUE(table.contains("result")) << table;
    EXPECT_EQ(table["result"]["status"], 200);
    EXPECT_EQ(json::parse(table["result"]["text"].get<std::string>()),
              json::parse(R"({"PropertyTable": {"Properties": [{"CID": 2244,
                "IUPACName": "2-acetyloxybenzoic acid", "Title": "Aspirin",
                "MolecularFormula": "C9H8O4"}]}})"));

    // Form-encodes kSdf: each newline becomes %0A and each space becomes +, e.g. "  0  0" turns
    // into "++0++0"; no other character is escaped.
    std::string form = "sdf=";
    for (const char c : std::string(kSdf)) {
        form += c == '\n' ? std::string("%0A") : c == ' ' ? std::string("+") : std::string(1, c);
    }
    const json search = bridge.send(lookup("pubchem", kFastIdentity, form));
    ASSERT_TRUE(search.contains("result")) << search;
    EXPECT_EQ(json::parse(search["result"]["text"].get<std::string>()),
              (json{{"IdentifierList", {{"CID", {2244}}}}}));

    // Unknown structures come back as the services answered them.
    const json unknown = bridge.send(lookup("nci", "xyz/names?resolver=smiles"));
    EXPECT_EQ(unknown["result"]["status"], 404);
    EXPECT_NE(unknown["result"]["text"].get<std::string>().find("<h1>Not Found</h1>"),
              std::string::npos);

    // Shapes off the list, including ones that would lead out of the services' bases, are
    // refused before anything is sent.
    for (const json& refused :
         {lookup("nci", "../names?resolver=smiles"), lookup("nci", "%2E%2E/names?resolver=smiles"),
          lookup("nci", "C%2F..%2F..%2Frest/names?resolver=smiles"),
          lookup("pubchem", "compound/name/aspirin/cids/JSON"),
          lookup("pubchem", "../../chemical/structure/CCO/names?resolver=smiles"),
          lookup("PubChem", kProperties), json{{"op", "compoundRequest"}, {"endpoint", "x"}}}) {
        // Each refused request, including the last one with no service at all, is named in any
        // failure message.
        SCOPED_TRACE(refused.dump());
        const json reply = bridge.send(refused);
        EXPECT_EQ(reply["error"], kInvalid);
    }
    // The bridge must still exit with status 0 after the refused requests.
    EXPECT_EQ(bridge.finish(), 0);

    // Every request either fake received is one of the shapes the host may send, from the
    // host's fixed identity.
    const std::regex pubchemPaths(
        R"(^/rest/pug/compound/(cid/[1-9][0-9]{0,12}/property/IUPACName,Title,MolecularFormula/JSON|)"
        R"(fastidentity/sdf/cids/JSON\?identity_type=same_stereo_isotope&MaxRecords=2)$)");
    const std::regex cactusPaths(
        R"(^/chemical/structure/[A-Za-z0-9%()._-]+/(names|iupac_name)\?resolver=smiles$)");
    // Two PubChem requests (properties and fast identity) and three CACTUS requests (ethanol's
    // IUPAC name, acetylene's names, the unknown xyz) are all that should arrive, which shows that
    // none of the refused shapes reached a fake.
    EXPECT_EQ(pubchem.requests().size(), 2u);
    EXPECT_EQ(cactus.requests().size(), 3u);
    for (const auto& request : pubchem.requests()) {
        EXPECT_TRUE(std::regex_match(request.target, pubchemPaths)) << request.target;
        EXPECT_EQ(request.header("User-Agent"), "Quillory (iPad; structure lookup)");
    }
    for (const auto& request : cactus.requests()) {
        EXPECT_TRUE(std::regex_match(request.target, cactusPaths)) << request.target;
        EXPECT_EQ(request.header("User-Agent"), "Quillory (iPad; structure lookup)");
        EXPECT_EQ(request.method, "GET");
    }
}

TEST_F(CompoundBridge, AStalledLookUpDelaysNoOther) {
    BridgeProcess bridge(QUILLORY_BRIDGE_PROGRAM, home, home, {"--config", configFile.string()});
    // Stalling is switched on before the post so that the fake holds the first CACTUS request;
    // waitForHeld(1) makes sure it is actually held before the other lookups are sent.
    cactus.stall(true);
    // post returns the request's seq without waiting, and replyTo collects the answer after the
    // request is released.
    const int stalled = bridge.post(lookup("nci", "CCO/iupac_name?resolver=smiles"));
    ASSERT_TRUE(cactus.server().waitForHeld(1));

    // Two more while the first is held: one to the other service, one to the same.
    const json table = bridge.send(lookup("pubchem", kProperties));
    EXPECT_EQ(table["result"]["status"], 200);
    // Stalling is switched off so that only the first request stays held; the second CACTUS lookup
    // then has to be answered while the first is still pending.
    cactus.stall(false);
    EXPECT_EQ(bridge.send(lookup("nci", "CCO/names?resolver=smiles"))["result"]["text"],
              "ethanol\nEthyl alcohol");

    // Letting the held request finish only now makes its reply the last to arrive, after both of
    // the later lookups.
    cactus.server().release();
    EXPECT_EQ(bridge.replyTo(stalled)["result"], (json{{"status", 200}, {"text", "ethanol"}}));
    EXPECT_EQ(bridge.finish(), 0);
}

}  // namespace
}  // namespace quillory
