/*
 * Answers the two chemistry look-up fakes. ChemistryKnobs::serve copies its settings under its own
 * lock, then either answers with a redirect, a held request, a filled body or a short body that
 * declares more bytes, or runs the real answer and appends the bad tail to it. FakePubChem and
 * FakeCactus each install a catch-all handler on their own FakeServer that passes their real
 * answer through serve. Each parses the request path by hand and reads its tables under a second
 * mutex of its own, separate from the knobs' one. Errors come back in the shape each service uses.
 */
#include "fakes/FakeChemistry.h"

#include <algorithm>
#include <sstream>

#include "core/Config.h"

namespace quillory::fakes {

namespace {

using json = nlohmann::ordered_json;

// Every PubChem reply, good or fault, carries this content type.
constexpr const char* kJsonType = "application/json";

// Gives the value 0–15 of a hex digit in either case, or -1. decoded uses the -1 both to reject an
// escape and, once accepted, reads each digit's value through the same call.
int hexValue(char c) {
    return c >= '0' && c <= '9'   ? c - '0'
           : c >= 'a' && c <= 'f' ? c - 'a' + 10
           : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                  : -1;
}

// %XX decoded (a broken escape is kept as it stands); with `form`, "+" is a space.
std::string decoded(std::string_view text, bool form) {
    // For example, "a%2Fb+c" decodes to "a/b c" with `form` and to "a/b+c" without it. A "%" with
    // fewer than two characters after it, or with a non-hex digit such as "%zz", is copied as a
    // plain character.
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 &&
            hexValue(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2])));
            // Skips the two hex digits; the loop's own increment then moves past the second one.
            i += 2;
        } else if (form && text[i] == '+') {
            out.push_back(' ');
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// The value of `name` in a form body; none when the field is absent.
std::optional<std::string> formField(std::string_view body, std::string_view name) {
    // Walks the "&"-separated pairs and percent-decodes each name before comparing, so "s%64f=…"
    // matches "sdf". The first matching pair wins. A pair with no "=" gives an empty string rather
    // than none, which fastIdentity then rejects as having no input.
    while (!body.empty()) {
        const std::size_t end = body.find('&');
        const std::string_view pair = body.substr(0, end);
        const std::size_t equals = pair.find('=');
        if (decoded(pair.substr(0, equals), true) == name) {
            return equals == std::string_view::npos ? std::string()
                                                    : decoded(pair.substr(equals + 1), true);
        }
        if (end == std::string_view::npos) {
            break;
        }
        // Drops the pair just checked together with its "&".
        body.remove_prefix(end + 1);
    }
    return std::nullopt;
}

// The raw request path, without the query.
std::string_view rawPath(const FakeRequest& request) {
    // Takes the target as received and cuts it at the first "?", so a query such as
    // "?resolver=smiles" never reaches the identifier.
    const std::string_view target = request.target;
    return target.substr(0, target.find('?'));
}

// Writes the Fault body indented by two spaces with a trailing newline, as every PubChem error
// here does.
void fault(Exchange& exchange, int status, std::string_view code, std::string_view message,
           const std::vector<std::string>& details = {}) {
    exchange.reply(status, pubChemFault(code, message, details).dump(2) + "\n", kJsonType);
}

}  // namespace

// --- knobs -------------------------------------------------------------------------------------

void ChemistryKnobs::redirect(std::optional<std::string> location, int status) {
    // Each call replaces any earlier redirect. An empty location turns redirects off, and the
    // status is then dropped along with it.
    const std::lock_guard lock(mutex_);
    redirect_.reset();
    if (location) {
        redirect_.emplace(std::move(*location), status);
    }
}

void ChemistryKnobs::stall(bool on, std::optional<std::chrono::milliseconds> limit) {
    const std::lock_guard lock(mutex_);
    stalling_ = on;
    stallLimit_ = limit;
}

// An empty optional turns filling off. A zero count is still on and answers 200 with an empty
// body.
void ChemistryKnobs::fill(std::optional<std::uint64_t> bytes, Framing framing) {
    const std::lock_guard lock(mutex_);
    fill_.reset();
    if (bytes) {
        fill_.emplace(*bytes, framing);
    }
}

void ChemistryKnobs::declare(std::optional<std::uint64_t> declared) {
    const std::lock_guard lock(mutex_);
    declared_ = declared;
}

void ChemistryKnobs::badUtf8(bool on) {
    const std::lock_guard lock(mutex_);
    badUtf8_ = on;
}

// Copies every knob under the lock before acting. A request that stalls therefore holds no mutex
// while it waits, and the knobs can be changed meanwhile. A request released from a stall goes on
// to fill, declare or the real answer using the values it read before it was held.
void ChemistryKnobs::serve(Exchange& exchange, const Behaviour& real) const {
    std::optional<std::pair<std::string, int>> redirect;
    bool stalling = false;
    std::optional<std::chrono::milliseconds> limit;
    std::optional<std::pair<std::uint64_t, Framing>> fill;
    std::optional<std::uint64_t> declared;
    bool bad = false;
    {
        const std::lock_guard lock(mutex_);
        redirect = redirect_;
        stalling = stalling_;
        limit = stallLimit_;
        fill = fill_;
        declared = declared_;
        bad = badUtf8_;
    }
    if (redirect) {
        // Servers put a short page in a redirect's body; the client must hand back this one.
        fakes::redirect(redirect->first, redirect->second,
                        "Moved to " + redirect->first + "\n")(exchange);
        return;
    }
    // A false result from hold answers 503 instead of the real answer, and none of the later knobs
    // are run.
    if (stalling && !exchange.hold(limit)) {
        exchange.reply(503, "The fake server stopped");
        return;
    }
    if (fill) {
        // The body is the letter C repeated: fill(5) sends "CCCCC".
        std::string body(fill->first, 'C');
        if (fill->second == Framing::chunked) {
            chunked(std::move(body), "text/plain")(exchange);
        } else {
            // Here the declared length equals the body size, so the answer is complete and
            // well-formed, only large.
            declareLength(fill->first, std::move(body), "text/plain")(exchange);
        }
        return;
    }
    if (declared) {
        // Declares `declared` bytes but hands over only the four bytes of "CCO\n".
        declareLength(*declared, "CCO\n", "text/plain")(exchange);
        return;
    }
    real(exchange);
    // The tail is added after the real handler has written its answer, so it also lands on 400 and
    // 404 faults.
    if (bad) {
        exchange.response.body.append(badTail);
    }
}

// --- PubChem -----------------------------------------------------------------------------------

json pubChemFault(std::string_view code, std::string_view message,
                  const std::vector<std::string>& details) {
    // Details is added only when given, so most faults carry just Code and Message.
    json fault = {{"Code", code}, {"Message", message}};
    if (!details.empty()) {
        fault["Details"] = details;
    }
    return {{"Fault", fault}};
}

// Paths outside basePath get a bare 404 here without going through serve, so no knob ever touches
// them.
FakePubChem::FakePubChem() {
    server_.otherwise([this](Exchange& exchange) {
        if (!std::string_view(exchange.request.path).starts_with(basePath)) {
            exchange.reply(404, "Not Found", "text/html");
            return;
        }
        serve(exchange, [this](Exchange& e) { answer(e); });
    });
}

// Stops the server first. Its handlers capture this, and the tables and mutex they read are
// members declared after server_, so they are destroyed before it.
FakePubChem::~FakePubChem() {
    server_.stop();
}

void FakePubChem::addCompound(std::int64_t cid, std::map<std::string, std::string> properties) {
    const std::lock_guard lock(mutex_);
    // A second call for the same CID replaces its whole property map.
    compounds_[cid] = std::move(properties);
}

void FakePubChem::addStructure(std::string sdf, std::vector<std::int64_t> cids) {
    const std::lock_guard lock(mutex_);
    // Keyed by the exact decoded record text. A look-up only matches byte for byte, so a different
    // line ending or trailing space finds nothing.
    structures_[std::move(sdf)] = std::move(cids);
}

std::string FakePubChem::base() const {
    return server_.url(basePath);
}

// The constructor only sends paths under basePath here, so removing its prefix is always valid.
// The fast-identity path is matched before any method check, so a GET to it reaches fastIdentity
// and gets "No input data".
void FakePubChem::answer(Exchange& exchange) const {
    const FakeRequest& request = exchange.request;
    std::string_view rest = request.path;
    rest.remove_prefix(basePath.size());
    if (rest == "compound/fastidentity/sdf/cids/JSON") {
        fastIdentity(exchange);
        return;
    }
    // compound/cid/<cid>/property/<names>/JSON
    std::vector<std::string_view> parts;
    // Loops up to and including rest.size(), so a trailing slash yields an empty last part.
    // "compound/cid/2244/property/Title/JSON" gives six parts with "2244" at index 2; the same
    // path with a trailing "/" gives seven and a 400.
    for (std::size_t at = 0; at <= rest.size();) {
        const std::size_t slash = std::min(rest.find('/', at), rest.size());
        parts.push_back(rest.substr(at, slash - at));
        at = slash + 1;
    }
    if (request.method == "GET" && parts.size() == 6 && parts[0] == "compound" &&
        parts[1] == "cid" && parts[3] == "property" && parts[5] == "JSON") {
        properties(exchange, parts[2], parts[4]);
        return;
    }
    fault(exchange, 400, "PUGREST.BadRequest", "Unrecognized operation or input");
}

void FakePubChem::fastIdentity(Exchange& exchange) const {
    const FakeRequest& request = exchange.request;
    const auto sdf = formField(request.body, "sdf");
    if (request.method != "POST" || !sdf || sdf->empty()) {
        fault(exchange, 400, "PUGREST.BadRequest", "No input data");
        return;
    }
    if (sdf->find("M  END") == std::string::npos) {
        fault(
            exchange, 400, "PUGREST.BadRequest",
            "Unable to standardize the given structure - perhaps some special characters "
            "need to be escaped or data packed in a MIME form?",
            {"error: ", "status: 400", "output: Caught ncbi::CException: Standardization failed"});
        return;
    }
    // Without MaxRecords the limit is effectively unbounded. atoi turns "abc" into 0 and negatives
    // are clamped to 0, so such values give 200 with an empty CID list rather than an error.
    std::size_t most = 1'000'000;
    if (const auto records = request.param("MaxRecords")) {
        most = static_cast<std::size_t>(std::max(0, std::atoi(records->c_str())));
    }
    std::vector<std::int64_t> cids;
    {
        const std::lock_guard lock(mutex_);
        // Copies the list under the lock so the reply is built without holding it.
        if (const auto found = structures_.find(*sdf); found != structures_.end()) {
            cids = found->second;
        }
    }
    if (cids.empty()) {
        fault(exchange, 404, "PUGREST.NotFound", "No CID found",
              {"No CID found that matches the given structure"});
        return;
    }
    // Known CIDs [2244, 5, 7] with MaxRecords=2 give [2244, 5], keeping the order added.
    cids.resize(std::min(cids.size(), most));
    exchange.reply(200, json{{"IdentifierList", {{"CID", cids}}}}.dump(2) + "\n", kJsonType);
}

void FakePubChem::properties(Exchange& exchange, std::string_view cid,
                             std::string_view names) const {
    std::int64_t id = 0;
    // One to eighteen decimal digits always fit in a signed 64-bit integer, so stoll below cannot
    // overflow. Leading zeros are accepted: "0002244" looks up 2244.
    if (cid.empty() || cid.size() > 18 ||
        !std::all_of(cid.begin(), cid.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        fault(exchange, 400, "PUGREST.BadRequest", "Invalid CID");
        return;
    }
    id = std::stoll(std::string(cid));
    // ordered_json keeps insertion order, so "CID" comes first and the properties follow in the
    // order asked for.
    json row = {{"CID", id}};
    {
        const std::lock_guard lock(mutex_);
        const auto found = compounds_.find(id);
        if (found == compounds_.end()) {
            fault(exchange, 404, "PUGREST.NotFound", "No records found for the given CID(s)");
            return;
        }
        // Names are split on commas. Names the compound lacks are silently skipped, and a name
        // asked twice is written once. An empty list yields a row holding only CID.
        std::string_view list = names;
        while (!list.empty()) {
            const std::size_t comma = list.find(',');
            const std::string name(list.substr(0, comma));
            if (const auto value = found->second.find(name); value != found->second.end()) {
                row[name] = value->second;
            }
            if (comma == std::string_view::npos) {
                break;
            }
            list.remove_prefix(comma + 1);
        }
    }
    // The single row is wrapped in an array, matching PubChem's Properties list.
    exchange.reply(200,
                   json{{"PropertyTable", {{"Properties", json::array({row})}}}}.dump(2) + "\n",
                   kJsonType);
}

// --- NCI CACTUS --------------------------------------------------------------------------------

FakeCactus::FakeCactus() {
    // Unlike PubChem, every path goes through serve, so the knobs, including the bad UTF-8 tail,
    // also apply to this fake's 404 pages.
    server_.otherwise(
        [this](Exchange& exchange) { serve(exchange, [this](Exchange& e) { answer(e); }); });
}

// Stops the server before the members its handler reads are destroyed.
FakeCactus::~FakeCactus() {
    server_.stop();
}

void FakeCactus::addStructure(std::string smiles, std::string iupacName,
                              std::vector<std::string> names) {
    const std::lock_guard lock(mutex_);
    // Adding the same SMILES again replaces its name and list.
    structures_[std::move(smiles)] = Structure{std::move(iupacName), std::move(names)};
}

std::string FakeCactus::base() const {
    return server_.url(basePath);
}

// Builds the resolver's HTML 404 with the requested path inserted as given.
std::string FakeCactus::notFoundPage(std::string_view path) {
    std::ostringstream page;
    page << "<!DOCTYPE HTML PUBLIC \"-//IETF//DTD HTML 2.0//EN\">\n"
         << "<html><head>\n<title>404 Not Found</title>\n</head><body>\n<h1>Not Found</h1>\n"
         << "<p>The requested URL " << path << " was not found on this server.</p>\n"
         << "</body></html>\n";
    return page.str();
}

// Splits what follows the base at its last slash. "CCO/iupac_name" gives identifier "CCO", and an
// unescaped SMILES such as "F/C=C/F/names" keeps its inner slashes in the identifier.
void FakeCactus::answer(Exchange& exchange) const {
    const FakeRequest& request = exchange.request;
    const std::string_view path = rawPath(request);
    const auto notFound = [&] {
        exchange.reply(404, notFoundPage(path), "text/html; charset=iso-8859-1");
    };
    if (request.method != "GET" || !path.starts_with(basePath)) {
        notFound();
        return;
    }
    std::string_view rest = path.substr(basePath.size());
    const std::size_t slash = rest.rfind('/');
    if (slash == std::string_view::npos) {
        notFound();
        return;
    }
    // Decoded without form rules, so a "+" (a charge in SMILES) stays a "+".
    const std::string identifier = decoded(rest.substr(0, slash), false);
    const std::string_view representation = rest.substr(slash + 1);
    std::string text;
    {
        const std::lock_guard lock(mutex_);
        const auto found = structures_.find(identifier);
        if (found == structures_.end()) {
            notFound();
            return;
        }
        if (representation == "iupac_name") {
            text = found->second.iupacName;
        } else if (representation == "names") {
            // Names are joined by newlines with no trailing newline. A structure with no names
            // answers 200 with an empty body.
            for (const auto& name : found->second.names) {
                text += (text.empty() ? "" : "\n") + name;
            }
        } else {
            notFound();
            return;
        }
    }
    exchange.reply(200, std::move(text), "text/plain");
}

}  // namespace quillory::fakes
