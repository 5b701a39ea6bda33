#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fakes/FakeServer.h"

namespace quillory {
struct Config;
}

namespace quillory::fakes {

// What the two chemistry fakes can be told to do instead of answering, each on its own server.
// Knobs stay until changed and may be turned while requests are served; they apply in this
// order: redirect, stall, fill, then the real answer (with badUtf8 applied to it).
class ChemistryKnobs {
  public:
    // Every request gets `status` with Location `location` and a small body of its own (none:
    // off).
    void redirect(std::optional<std::string> location, int status = 302);
    // While on, each request is held until FakeServer::release(), until `limit` has passed, or
    // until the server stops (then 503), and is then answered as usual.
    void stall(bool on, std::optional<std::chrono::milliseconds> limit = std::nullopt);
    // Every request gets 200 text/plain of exactly `bytes` bytes, with Content-Length or
    // chunked without one (none: off).
    void fill(std::optional<std::uint64_t> bytes, Framing framing = Framing::contentLength);
    // Every request gets 200 that declares `declared` bytes with Content-Length and sends only
    // a few before cutting the connection (none: off): what a client that trusts the
    // declaration must refuse before reading.
    void declare(std::optional<std::uint64_t> declared);
    // While on, every real answer ends with bytes that are not UTF-8: a Latin-1 line
    // ("\xB1-\xE9") and a three-byte sequence cut after its second byte ("\xE2\x82").
    void badUtf8(bool on);

    // The bytes badUtf8 appends.
    static constexpr std::string_view badTail = "\n\xB1-\xE9\xE2\x82";

  protected:
    // Runs the knobs that are on, or `real` with badUtf8 applied.
    void serve(Exchange& exchange, const Behaviour& real) const;

  private:
    mutable std::mutex mutex_;
    std::optional<std::pair<std::string, int>> redirect_;    // guarded by mutex_
    bool stalling_ = false;                                  // guarded by mutex_
    std::optional<std::chrono::milliseconds> stallLimit_;    // guarded by mutex_
    std::optional<std::pair<std::uint64_t, Framing>> fill_;  // guarded by mutex_
    std::optional<std::uint64_t> declared_;                  // guarded by mutex_
    bool badUtf8_ = false;                                   // guarded by mutex_
};

// PubChem PUG REST as the compound look-up uses it, on a server of its own for
// pubchem.ncbi.nlm.nih.gov, under "/rest/pug/":
// - POST compound/fastidentity/sdf/cids/JSON?identity_type=same_stereo_isotope&MaxRecords=N
//   with a form body "sdf=<percent-encoded SDF record>": 200 {"IdentifierList": {"CID": […]}}
//   (at most N ids) for a known structure; 404 PUGREST.NotFound for an unknown one; 400
//   PUGREST.BadRequest for a body without an "sdf" field or a record without "M  END".
// - GET compound/cid/<cid>/property/<comma-separated properties>/JSON: 200
//   {"PropertyTable": {"Properties": [{"CID", <each property asked for that is known>}]}};
//   404 PUGREST.NotFound for an unknown compound.
// - anything else under the base: 400 PUGREST.BadRequest; elsewhere: 404 (the server's own).
// Errors have PubChem's JSON Fault shape: {"Fault": {"Code", "Message", "Details"?}}. JSON is
// written indented by two spaces, as PubChem does. Every request is recorded.
class FakePubChem : public ChemistryKnobs {
  public:
    static constexpr std::string_view host = "pubchem.ncbi.nlm.nih.gov";
    static constexpr std::string_view basePath = "/rest/pug/";

    FakePubChem();
    ~FakePubChem();
    FakePubChem(const FakePubChem&) = delete;
    FakePubChem& operator=(const FakePubChem&) = delete;

    // A compound's properties ("IUPACName", "Title", "MolecularFormula", …).
    void addCompound(std::int64_t cid, std::map<std::string, std::string> properties);
    // The compounds an identity search for `sdf` (the record, decoded) finds, best first.
    void addStructure(std::string sdf, std::vector<std::int64_t> cids);

    // "https://pubchem.ncbi.nlm.nih.gov/rest/pug/": the base the host's configuration names.
    std::string base() const;
    FakeServer& server() { return server_; }
    const FakeServer& server() const { return server_; }
    void applyTo(Config& config) const { server_.applyTo(config); }
    std::vector<FakeRequest> requests() const { return server_.requests(); }

  private:
    void answer(Exchange& exchange) const;
    void fastIdentity(Exchange& exchange) const;
    void properties(Exchange& exchange, std::string_view cid, std::string_view names) const;

    FakeServer server_{{std::string(host)}};
    mutable std::mutex mutex_;
    std::map<std::int64_t, std::map<std::string, std::string>> compounds_;  // guarded by mutex_
    std::map<std::string, std::vector<std::int64_t>> structures_;           // guarded by mutex_
};

// PubChem's error body: {"Fault": {"Code", "Message", "Details" (when not empty)}}.
nlohmann::ordered_json pubChemFault(std::string_view code, std::string_view message,
                                    const std::vector<std::string>& details = {});

// The NCI CACTUS Chemical Identifier Resolver as the compound look-up uses it, on a server of
// its own for cactus.nci.nih.gov:
// - GET /chemical/structure/<identifier>/iupac_name and …/names, with or without
//   "?resolver=smiles": 200 text/plain, the IUPAC name, or the known names one a line; the
//   identifier is percent-decoded as the resolver does.
// - an identifier it does not know, or another representation: 404 with the HTML error page
//   the resolver sends (text/html).
// Every request is recorded.
class FakeCactus : public ChemistryKnobs {
  public:
    static constexpr std::string_view host = "cactus.nci.nih.gov";
    static constexpr std::string_view basePath = "/chemical/structure/";

    FakeCactus();
    ~FakeCactus();
    FakeCactus(const FakeCactus&) = delete;
    FakeCactus& operator=(const FakeCactus&) = delete;

    // A structure known by its SMILES text (decoded), its IUPAC name and its names, in order.
    void addStructure(std::string smiles, std::string iupacName, std::vector<std::string> names);

    // "https://cactus.nci.nih.gov/chemical/structure/".
    std::string base() const;
    FakeServer& server() { return server_; }
    const FakeServer& server() const { return server_; }
    void applyTo(Config& config) const { server_.applyTo(config); }
    std::vector<FakeRequest> requests() const { return server_.requests(); }

    // The resolver's page for a structure it cannot resolve.
    static std::string notFoundPage(std::string_view path);

  private:
    struct Structure {
        std::string iupacName;
        std::vector<std::string> names;
    };
    void answer(Exchange& exchange) const;

    FakeServer server_{{std::string(host)}};
    mutable std::mutex mutex_;
    std::map<std::string, Structure> structures_;  // guarded by mutex_, by SMILES
};

}  // namespace quillory::fakes
