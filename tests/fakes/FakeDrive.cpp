/*
 * Fakes the Drive v3 REST API on a FakeServer passed in. The constructor registers one dispatch
 * function on the Drive routes; it maps method and path to an endpoint name, checks the host and
 * calls serve. serve counts the call and runs either an override or route. route authorizes the
 * bearer token through the lookup callback, checks the endpoint's scopes and calls the endpoint
 * method. Files, upload sessions, page tokens, grants and knobs share one mutex; most endpoints
 * validate parameters first and then take it. Uploads take two steps: create opens a session and
 * returns its Location, and PUTs there feed upload, which stores the file once all bytes arrive.
 */
#include "fakes/FakeDrive.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <stdexcept>

namespace quillory::fakes {

namespace {

using json = nlohmann::json;

// A caller's scopes are compared as this prefix plus a short name from the sets below, so callers
// must carry full scope URIs.
constexpr std::string_view kScopePrefix = "https://www.googleapis.com/auth/";
constexpr std::string_view kAppData = "appDataFolder";
constexpr std::string_view kJsonType = "application/json; charset=UTF-8";
// Every WWW-Authenticate value starts with this realm. The error and scope parts are appended
// after it.
constexpr std::string_view kRealm = "Bearer realm=\"https://accounts.google.com/\"";
// A file counts as a folder only by this mime type. unusableParent requires it of parents, and
// resource leaves out size and checksums for it.
constexpr std::string_view kFolderType = "application/vnd.google-apps.folder";

// The scopes each kind of call accepts (the last part of the scope URI).
const std::set<std::string> kReadScopes = {"drive",
                                           "drive.file",
                                           "drive.readonly",
                                           "drive.appdata",
                                           "drive.metadata",
                                           "drive.metadata.readonly",
                                           "drive.photos.readonly"};
// Every write scope is also a read scope. A read-only token therefore gets 403 on create,
// createFile, generateIds and every permission change.
const std::set<std::string> kWriteScopes = {"drive", "drive.file", "drive.appdata"};
// Downloads leave out the metadata-only scopes, so a drive.metadata token can get a file's
// metadata but not its bytes.
const std::set<std::string> kContentScopes = {"drive", "drive.file", "drive.readonly",
                                              "drive.appdata", "drive.photos.readonly"};

// The method names Google reports in ErrorInfo details.
std::string rpcMethod(const std::string& endpoint) {
    if (endpoint == "about") {
        return "google.apps.drive.v3.DriveAbout.Get";
    }
    if (endpoint == "list") {
        return "google.apps.drive.v3.DriveFiles.List";
    }
    if (endpoint == "create" || endpoint == "createFile") {
        return "google.apps.drive.v3.DriveFiles.Create";
    }
    if (endpoint == "generateIds") {
        return "google.apps.drive.v3.DriveFiles.GenerateIds";
    }
    if (endpoint == "listPermissions") {
        return "google.apps.drive.v3.DrivePermissions.List";
    }
    if (endpoint == "createPermission") {
        return "google.apps.drive.v3.DrivePermissions.Create";
    }
    if (endpoint == "updatePermission") {
        return "google.apps.drive.v3.DrivePermissions.Update";
    }
    if (endpoint == "deletePermission") {
        return "google.apps.drive.v3.DrivePermissions.Delete";
    }
    return "google.apps.drive.v3.DriveFiles.Get";
}

// Endpoints not named here, such as about, list, get and listPermissions, take the read scopes.
const std::set<std::string>& scopesFor(const std::string& endpoint) {
    if (endpoint == "create" || endpoint == "createFile" || endpoint == "generateIds" ||
        endpoint == "createPermission" || endpoint == "updatePermission" ||
        endpoint == "deletePermission") {
        return kWriteScopes;
    }
    if (endpoint == "download") {
        return kContentScopes;
    }
    return kReadScopes;
}

bool hasAnyScope(const DriveCaller& caller, const std::set<std::string>& accepted) {
    return std::any_of(accepted.begin(), accepted.end(), [&](const std::string& scope) {
        return caller.scopes.count(std::string(kScopePrefix) + scope) > 0;
    });
}

// Checks only the exact appdata scope constant, so a caller holding the full drive scope but not
// appdata still cannot use appDataFolder.
bool hasAppData(const DriveCaller& caller) {
    return caller.scopes.count(std::string(FakeDrive::appDataScope)) > 0;
}

// Lowercases byte by byte through tolower on unsigned chars. It serves for query keywords, the
// bearer scheme and case-insensitive email matching.
std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// Writes two lowercase digits per byte, high nibble first: the byte 0xA3 becomes "a3".
std::string hex(const unsigned char* data, unsigned length) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < length; ++i) {
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 0xf]);
    }
    return out;
}

// MD5 gives 16 bytes and so 32 hex characters; SHA-256 gives 64. Throws when OpenSSL reports
// failure.
std::string digest(const std::string& bytes, const EVP_MD* kind) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), out, &length, kind, nullptr) != 1) {
        throw std::runtime_error("fake drive: digest failed");
    }
    return hex(out, length);
}

// Accepts only a full run of decimal digits. "", "12x", "-1" and "+1" all fail, as does a number
// too large for 64 bits, which from_chars reports as out of range.
std::optional<std::uint64_t> parseCount(std::string_view text) {
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// Every JSON answer is indented by two spaces and labelled UTF-8.
void replyJson(Exchange& exchange, const json& body, int status = 200,
               const HeaderList& headers = {}) {
    exchange.reply(status, body.dump(2), std::string(kJsonType), headers);
}

void replyError(Exchange& exchange, int code, const DriveErrorDetail& detail,
                const HeaderList& headers = {}) {
    replyJson(exchange, driveErrorBody(code, detail), code, headers);
}

// Google's front end answers paths no API serves with an HTML page.
void replyNoSuchPath(Exchange& exchange) {
    exchange.reply(
        404,
        "<!DOCTYPE html>\n<html lang=en><title>Error 404 (Not Found)!!1</title>"
        "<p><b>404.</b> <ins>That\xE2\x80\x99s an error.</ins><p>The requested URL <code>" +
            exchange.request.path +
            "</code> was not found on this server.  <ins>That\xE2\x80\x99s all we "
            "know.</ins>",
        "text/html; charset=UTF-8");
}

// A 400 whose single error item points at the named parameter. Range errors pass a longer message
// in place of "Invalid Value".
void replyInvalid(Exchange& exchange, const std::string& location,
                  const std::string& message = "Invalid Value") {
    replyError(exchange, 400, {message, "invalid", "global", location, "parameter"});
}

// The message quotes the id followed by a full stop, e.g. "File not found: abc.".
void replyFileNotFound(Exchange& exchange, const std::string& id) {
    const std::string message = "File not found: " + id + ".";
    replyError(exchange, 404, {message, "notFound", "global", "fileId", "parameter"});
}

// What Drive answers a create whose chosen "id" is taken.
void replyIdInUse(Exchange& exchange) {
    replyError(exchange, 409, {"A file already exists with the provided ID.", "duplicate"});
}

// Used when the caller can see the file but holds no grant that lets it manage it.
void replyCannotManage(Exchange& exchange) {
    replyError(exchange, 403,
               {"The user does not have sufficient permissions for this file.",
                "insufficientFilePermissions"});
}

// The challenge lists every scope the endpoint accepts, separated by spaces in the set's sorted
// order. The ErrorInfo detail names the endpoint's RPC method.
void replyInsufficientScopes(Exchange& exchange, const std::string& endpoint) {
    std::string accepted;
    for (const std::string& scope : scopesFor(endpoint)) {
        accepted += (accepted.empty() ? "" : " ") + std::string(kScopePrefix) + scope;
    }
    DriveErrorDetail detail{"Request had insufficient authentication scopes.",
                            "insufficientPermissions"};
    detail.status = "PERMISSION_DENIED";
    detail.itemMessage = "Insufficient Permission";
    detail.details = json::array(
        {{{"@type", "type.googleapis.com/google.rpc.ErrorInfo"},
          {"reason", "ACCESS_TOKEN_SCOPE_INSUFFICIENT"},
          {"domain", "googleapis.com"},
          {"metadata", {{"service", "drive.googleapis.com"}, {"method", rpcMethod(endpoint)}}}}});
    replyError(
        exchange, 403, detail,
        {{"WWW-Authenticate",
          std::string(kRealm) + ", error=\"insufficient_scope\", scope=\"" + accepted + "\""}});
}

// A permission id as Drive makes them for users: a long decimal number, the same on every file.
std::string permissionIdFor(const std::string& key) {
    // Pads the std::hash of the key with zeros to 20 digits: a hash of 12345 becomes
    // "00000000000000012345". The owner's id is hashed from the subject, while granted users' ids
    // come from their lowercased email.
    std::string id = std::to_string(std::hash<std::string>{}(key));
    return std::string(20 - std::min<std::size_t>(id.size(), 20), '0') + id;
}

// --- partial responses ("fields") ---------------------------------------------------------------

// A parsed `fields` value: "nextPageToken,files(id,name)", "files/id", "*".
struct Selection {
    // `whole` means the name was asked for without a sub-selection, so select keeps its entire
    // value. `children` holds the named sub-selections.
    bool whole = false;
    std::map<std::string, Selection> children;
};

// An item is a name, optionally followed by "/name" steps, then optionally a parenthesised list,
// and items are separated by commas. "files/id,nextPageToken" yields files→id (whole) plus
// nextPageToken (whole).
class SelectionParser {
  public:
    explicit SelectionParser(std::string_view text) : text_(text) {}

    std::optional<Selection> parse() {
        Selection top;
        // Text left over after a complete list, such as "id)", makes the whole selection invalid.
        if (!list(top, false) || pos_ != text_.size()) {
            return std::nullopt;
        }
        return top;
    }

  private:
    void blanks() {
        while (pos_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[pos_]))) {
            ++pos_;
        }
    }
    // Accepts letters, digits, "_", "*", "-" and ".". An empty result is an error in list, so "",
    // ",id" and "files()" all fail.
    std::string name() {
        blanks();
        const std::size_t start = pos_;
        while (pos_ < text_.size() &&
               (std::isalnum(static_cast<unsigned char>(text_[pos_])) || text_[pos_] == '_' ||
                text_[pos_] == '*' || text_[pos_] == '-' || text_[pos_] == '.')) {
            ++pos_;
        }
        return std::string(text_.substr(start, pos_ - start));
    }
    bool list(Selection& into, bool nested) {
        while (true) {
            std::string first = name();
            if (first.empty()) {
                return false;
            }
            // A repeated name reuses its node, so "files(id),files(name)" selects both fields
            // under files.
            Selection* node = &into.children[first];
            blanks();
            while (pos_ < text_.size() && text_[pos_] == '/') {
                ++pos_;
                const std::string next = name();
                if (next.empty()) {
                    return false;
                }
                node = &node->children[next];
                blanks();
            }
            if (pos_ < text_.size() && text_[pos_] == '(') {
                ++pos_;
                if (!list(*node, true)) {
                    return false;
                }
                if (pos_ >= text_.size() || text_[pos_] != ')') {
                    return false;
                }
                ++pos_;
                blanks();
            } else {
                // A bare name marks its last node whole. Because select returns the whole value as
                // soon as whole is set, "files,files(id)" keeps every file field.
                node->whole = true;
            }
            if (pos_ < text_.size() && text_[pos_] == ',') {
                ++pos_;
                continue;
            }
            // A nested list must stop at ")", which the caller then consumes; the top level must
            // reach the end. "files(id" therefore fails here.
            return nested ? pos_ < text_.size() && text_[pos_] == ')' : pos_ == text_.size();
        }
    }

    std::string_view text_;
    std::size_t pos_ = 0;
};

// Arrays apply the same selection to each element, and scalars pass through. For objects, "*"
// copies every key with its sub-selection, and names the value lacks are left out.
// {"a":1,"b":{"c":2,"d":3}} with "b/c" gives {"b":{"c":2}}.
json select(const json& value, const Selection& selection) {
    if (selection.whole || selection.children.empty()) {
        return value;
    }
    if (value.is_array()) {
        json out = json::array();
        for (const json& item : value) {
            out.push_back(select(item, selection));
        }
        return out;
    }
    if (!value.is_object()) {
        return value;
    }
    json out = json::object();
    for (const auto& [key, sub] : selection.children) {
        if (key == "*") {
            for (const auto& [name, item] : value.items()) {
                out[name] = select(item, sub);
            }
        } else if (const auto found = value.find(key); found != value.end()) {
            out[key] = select(*found, sub);
        }
    }
    return out;
}

// The names a resource may be asked for; a nested schema checks what is asked below a name.
struct Schema {
    // Maps each name that may be asked for to the schema that checks what is asked below it. kOpen
    // allows anything.
    std::map<std::string, const Schema*> fields;
};

const Schema kOpen{};  // anything may be asked below (maps like appProperties)

// A schema whose names are `names` (separated by blanks), each open below.
Schema schemaOf(std::string_view names) {
    // Splits on single spaces. Empty pieces from doubled or trailing spaces are skipped.
    Schema schema;
    std::size_t start = 0;
    while (start < names.size()) {
        const std::size_t end = std::min(names.find(' ', start), names.size());
        if (end > start) {
            schema.fields[std::string(names.substr(start, end - start))] = &kOpen;
        }
        start = end + 1;
    }
    return schema;
}

const Schema kFileSchema = schemaOf(
    "kind id name mimeType description starred trashed explicitlyTrashed parents properties "
    "appProperties spaces version webContentLink webViewLink iconLink hasThumbnail thumbnailLink "
    "thumbnailVersion viewedByMe viewedByMeTime createdTime modifiedTime modifiedByMeTime "
    "modifiedByMe sharedWithMeTime sharingUser owners driveId lastModifyingUser shared ownedByMe "
    "capabilities viewersCanCopyContent copyRequiresWriterPermission writersCanShare permissions "
    "permissionIds hasAugmentedPermissions folderColorRgb originalFilename fullFileExtension "
    "fileExtension md5Checksum sha1Checksum sha256Checksum size quotaBytesUsed headRevisionId "
    "contentHints imageMediaMetadata videoMediaMetadata isAppAuthorized exportLinks "
    "shortcutDetails contentRestrictions resourceKey linkShareMetadata labelInfo trashedTime "
    "trashingUser downloadRestrictions inheritedPermissionsDisabled");

// Only "files" has a checked schema below it; the other names are open.
const Schema kFileListSchema = [] {
    Schema schema = schemaOf("kind nextPageToken incompleteSearch");
    schema.fields["files"] = &kFileSchema;
    return schema;
}();

const Schema kPermissionSchema = schemaOf(
    "kind id type emailAddress domain role view allowFileDiscovery displayName photoLink "
    "expirationTime teamDrivePermissionDetails permissionDetails deleted pendingOwner "
    "inheritedPermissionsDisabled");

const Schema kPermissionListSchema = [] {
    Schema schema = schemaOf("kind nextPageToken");
    schema.fields["permissions"] = &kPermissionSchema;
    return schema;
}();

const Schema kUserSchema = schemaOf("kind displayName photoLink me permissionId emailAddress");

// Only "user" has its own names checked below it.
const Schema kAboutSchema = [] {
    Schema schema = schemaOf(
        "kind storageQuota driveThemes canCreateDrives importFormats exportFormats appInstalled "
        "maxImportSizes maxUploadSize folderColorPalette teamDriveThemes canCreateTeamDrives");
    schema.fields["user"] = &kUserSchema;
    return schema;
}();

// The first name `selection` asks for that `schema` does not have.
std::optional<std::string> unknownField(const Selection& selection, const Schema& schema) {
    // Searches depth-first in the map's sorted order and returns the first unknown name. "*" is
    // accepted at any level, so "files(*)" passes. "files(id,bogus)" reports just "bogus".
    if (&schema == &kOpen) {
        return std::nullopt;
    }
    for (const auto& [key, sub] : selection.children) {
        if (key == "*") {
            continue;
        }
        const auto found = schema.fields.find(key);
        if (found == schema.fields.end()) {
            return key;
        }
        if (auto deeper = unknownField(sub, *found->second)) {
            return deeper;
        }
    }
    return std::nullopt;
}

// The selection `fields` asks for, `fallback` when it is absent; none after answering 400.
std::optional<Selection> selectionFor(Exchange& exchange, const Schema& schema,
                                      std::string_view fallback) {
    // A missing fields parameter uses the fallback, but an empty one is parsed and rejected.
    // Unparseable text is reported whole, while an unknown name is reported alone.
    const std::string text = exchange.request.param("fields").value_or(std::string(fallback));
    std::optional<Selection> selection = SelectionParser(text).parse();
    if (!selection) {
        replyError(exchange, 400,
                   {"Invalid field selection " + text, "invalidParameter", "global", "fields",
                    "parameter"});
        return std::nullopt;
    }
    if (const auto unknown = unknownField(*selection, schema)) {
        replyError(exchange, 400,
                   {"Invalid field selection " + *unknown, "invalidParameter", "global", "fields",
                    "parameter"});
        return std::nullopt;
    }
    return selection;
}

// --- the files.list query ("q") -----------------------------------------------------------------

// The conditions the host's listings use: "trashed = false and appProperties has
// { key='K' and value='V' }", in any order and spacing.
struct Query {
    // An empty trashed puts no condition on trash. Every appProperties pair must match for a file
    // to be listed.
    std::optional<bool> trashed;
    std::vector<std::pair<std::string, std::string>> appProperties;
};

// Terms may only be joined by "and". "or", "not", parentheses and any other field fail to parse,
// which list answers as 400 on q.
class QueryParser {
  public:
    explicit QueryParser(std::string_view text) : text_(text) {}

    std::optional<Query> parse() {
        Query query;
        blanks();
        if (pos_ == text_.size()) {
            return query;  // no conditions
        }
        do {
            if (!term(query)) {
                return std::nullopt;
            }
        } while (keyword("and"));
        blanks();
        if (pos_ != text_.size()) {
            return std::nullopt;
        }
        return query;
    }

  private:
    void blanks() {
        while (pos_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[pos_]))) {
            ++pos_;
        }
    }
    // Matches letters, digits and "_" after skipping blanks. When nothing matches it returns ""
    // with the blanks already consumed.
    std::string word() {
        blanks();
        const std::size_t start = pos_;
        while (pos_ < text_.size() &&
               (std::isalnum(static_cast<unsigned char>(text_[pos_])) || text_[pos_] == '_')) {
            ++pos_;
        }
        return std::string(text_.substr(start, pos_ - start));
    }
    // Keywords of the query language are not case-sensitive.
    bool keyword(std::string_view expected) {
        const std::size_t start = pos_;
        if (lower(word()) == expected) {
            return true;
        }
        pos_ = start;
        return false;
    }
    // Matches exactly and case-sensitively. term tries "!=" before "=" so that "!=" is not read as
    // "!" followed by "=".
    bool symbol(std::string_view expected) {
        blanks();
        if (text_.substr(pos_, expected.size()) == expected) {
            pos_ += expected.size();
            return true;
        }
        return false;
    }
    // A backslash takes the next character literally, so 'it\'s' gives it's. An unterminated
    // string, including one ending in a lone backslash, fails.
    std::optional<std::string> string() {
        blanks();
        if (pos_ >= text_.size() || text_[pos_] != '\'') {
            return std::nullopt;
        }
        std::string out;
        for (++pos_; pos_ < text_.size(); ++pos_) {
            const char c = text_[pos_];
            if (c == '\\' && pos_ + 1 < text_.size()) {
                out.push_back(text_[++pos_]);
            } else if (c == '\'') {
                ++pos_;
                return out;
            } else {
                out.push_back(c);
            }
        }
        return std::nullopt;
    }
    // Field names are case-sensitive, so "Trashed" fails, while the values true and false are not.
    bool term(Query& query) {
        const std::string field = word();
        if (field == "trashed") {
            bool negate = false;
            if (symbol("!=")) {
                negate = true;
            } else if (!symbol("=")) {
                return false;
            }
            const std::string value = lower(word());
            if (value != "true" && value != "false") {
                return false;
            }
            // "trashed != true" gives negate true and value true, hence trashed = false. A
            // repeated trashed term overwrites the earlier one.
            query.trashed = (value == "true") != negate;
            return true;
        }
        if (field == "appProperties") {
            if (!keyword("has") || !symbol("{")) {
                return false;
            }
            std::optional<std::string> key;
            std::optional<std::string> value;
            // Takes key and value in either order, each exactly once. "value='V' and key='K'"
            // works; "key='a' and key='b'" fails.
            for (int part = 0; part < 2; ++part) {
                if (part == 1 && !keyword("and")) {
                    return false;
                }
                const std::string which = word();
                if (!symbol("=")) {
                    return false;
                }
                std::optional<std::string> text = string();
                if (!text) {
                    return false;
                }
                if (which == "key" && !key) {
                    key = std::move(text);
                } else if (which == "value" && !value) {
                    value = std::move(text);
                } else {
                    return false;
                }
            }
            if (!symbol("}")) {
                return false;
            }
            // Both optionals are set here: each of the two parts filled a different one, or the
            // term already failed.
            query.appProperties.emplace_back(*key, *value);
            return true;
        }
        return false;
    }

    std::string_view text_;
    std::size_t pos_ = 0;
};

// The path of an https address ("https://host/a/b?x" → "/a/b").
std::string pathOf(const std::string& url) {
    const std::size_t scheme = url.find("://");
    const std::size_t start = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
    if (start == std::string::npos) {
        return "/";
    }
    return url.substr(start, url.find('?', start) - start);
}

// ^[A-Za-z0-9_-]+$, the alphabet of Drive's ids.
bool isIdText(const std::string& text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
    });
}

// The parents of create metadata after checking the fields the fake keeps; none after
// answering 400.
std::optional<std::vector<std::string>> checkedMetadata(Exchange& exchange, const json& metadata) {
    // Checks only the types of parents, appProperties, name, mimeType, description and id; other
    // fields pass and are ignored by store. An absent parents gives an empty vector here, while
    // store turns an absent one into root.
    std::vector<std::string> parents;
    if (const auto found = metadata.find("parents"); found != metadata.end()) {
        if (!found->is_array()) {
            replyInvalid(exchange, "parents");
            return std::nullopt;
        }
        for (const json& parent : *found) {
            if (!parent.is_string()) {
                replyInvalid(exchange, "parents");
                return std::nullopt;
            }
            parents.push_back(parent.get<std::string>());
        }
    }
    if (const auto properties = metadata.find("appProperties"); properties != metadata.end()) {
        const bool strings = properties->is_object() &&
                             std::all_of(properties->begin(), properties->end(),
                                         [](const json& value) { return value.is_string(); });
        if (!strings) {
            replyInvalid(exchange, "appProperties");
            return std::nullopt;
        }
    }
    for (const char* field : {"name", "mimeType", "description"}) {
        if (const auto found = metadata.find(field);
            found != metadata.end() && !found->is_string()) {
            replyInvalid(exchange, field);
            return std::nullopt;
        }
    }
    if (const auto id = metadata.find("id");
        id != metadata.end() && (!id->is_string() || !isIdText(id->get<std::string>()))) {
        replyInvalid(exchange, "id");
        return std::nullopt;
    }
    return parents;
}

// The JSON object of a request body ({} when there is none); none after answering 400.
std::optional<json> bodyObject(Exchange& exchange) {
    // With exceptions off, bad JSON parses to a discarded value, which is not an object. Bad JSON
    // and a non-object such as [] both answer "Parse Error"; an empty body counts as {}.
    if (exchange.request.body.empty()) {
        return json::object();
    }
    json body = json::parse(exchange.request.body, nullptr, false);
    if (!body.is_object()) {
        replyError(exchange, 400, {"Parse Error", "parseError"});
        return std::nullopt;
    }
    return body;
}

}  // namespace

// --- error bodies -------------------------------------------------------------------------------

json driveErrorBody(int code, const DriveErrorDetail& detail) {
    // The item's message is the top message unless itemMessage is set, as with "Invalid
    // Credentials" for 401. location and locationType appear only when a location is given.
    json item = {{"message", detail.itemMessage.empty() ? detail.message : detail.itemMessage},
                 {"domain", detail.domain},
                 {"reason", detail.reason}};
    if (!detail.location.empty()) {
        item["location"] = detail.location;
        item["locationType"] = detail.locationType;
    }
    json error = {{"code", code}, {"message", detail.message}, {"errors", json::array({item})}};
    if (!detail.status.empty()) {
        error["status"] = detail.status;
    }
    if (!detail.details.is_null()) {
        error["details"] = detail.details;
    }
    return {{"error", error}};
}

// Canned bodies for the statuses overrides use. Any other status of 500 or more becomes
// backendError, and anything else gets "HTTP <status>" with reason unknown.
json driveErrorBody(int status) {
    switch (status) {
        case 400:
            return driveErrorBody(400, {"Invalid Value", "invalid"});
        case 401: {
            DriveErrorDetail detail{
                "Request had invalid authentication credentials. Expected OAuth 2 access token, "
                "login cookie or other valid authentication credential. See "
                "https://developers.google.com/identity/sign-in/web/devconsole-project.",
                "authError", "global", "Authorization", "header"};
            detail.status = "UNAUTHENTICATED";
            detail.itemMessage = "Invalid Credentials";
            return driveErrorBody(401, detail);
        }
        case 403: {
            DriveErrorDetail detail{"Request had insufficient authentication scopes.",
                                    "insufficientPermissions"};
            detail.status = "PERMISSION_DENIED";
            detail.itemMessage = "Insufficient Permission";
            return driveErrorBody(403, detail);
        }
        case 404:
            return driveErrorBody(404, {"Not Found", "notFound"});
        case 429:
            return driveErrorBody(429, {"Rate Limit Exceeded", "rateLimitExceeded", "usageLimits"});
        case 503: {
            DriveErrorDetail detail{"The service is currently unavailable.", "backendError"};
            detail.status = "UNAVAILABLE";
            return driveErrorBody(503, detail);
        }
        default:
            if (status >= 500) {
                return driveErrorBody(status, {"Backend Error", "backendError"});
            }
            return driveErrorBody(status, {"HTTP " + std::to_string(status), "unknown"});
    }
}

// The body is serialized once when the Behaviour is made, not per request. Only 401 and 403 add a
// WWW-Authenticate challenge.
Behaviour driveError(int status) {
    HeaderList headers;
    if (status == 401) {
        headers.emplace_back("WWW-Authenticate", std::string(kRealm) + ", error=\"invalid_token\"");
    } else if (status == 403) {
        headers.emplace_back("WWW-Authenticate",
                             std::string(kRealm) + ", error=\"insufficient_scope\"");
    }
    const std::string body = driveErrorBody(status).dump(2);
    return answer(status, body, std::string(kJsonType), headers);
}

// The same 403 status as a scope error, told apart only by its usageLimits reason, and sent
// without a challenge header.
Behaviour driveUserRateLimit() {
    return answer(
        403,
        driveErrorBody(403, {"User Rate Limit Exceeded", "userRateLimitExceeded", "usageLimits"})
            .dump(2),
        std::string(kJsonType));
}

// --- FakeDrive ----------------------------------------------------------------------------------

FakeDrive::FakeDrive(FakeServer& server, TokenLookup lookup)
    : server_(server), lookup_(std::move(lookup)) {
    // Refuses a server that does not serve apisHost, since every route below is checked against
    // that host.
    const auto& hosts = server_.hosts();
    if (std::find(hosts.begin(), hosts.end(), apisHost) == hosts.end()) {
        throw std::invalid_argument("FakeDrive needs a server that serves www.googleapis.com");
    }
    // Registers the default upload path, so PUTs to the Location that create returns come back to
    // this dispatcher as "upload".
    uploadPaths_.insert(pathOf(std::string(uploadLocationBase)));
    const Behaviour dispatch = [this](Exchange& exchange) {
        const FakeRequest& request = exchange.request;
        // A session PUT is recognised first by its upload_id on a registered upload path, so it
        // wins over any other route on the same path.
        const bool session = request.method == "PUT" && request.param("upload_id").has_value();
        bool uploadPath = false;
        {
            const std::lock_guard lock(mutex_);
            uploadPath = uploadPaths_.count(request.path) > 0;
        }
        std::string endpoint;
        if (session && uploadPath) {
            endpoint = "upload";
        } else if (request.path == "/drive/v3/about" && request.method == "GET") {
            endpoint = "about";
        } else if (request.path == "/drive/v3/files" && request.method == "GET") {
            endpoint = "list";
        } else if (request.path == "/upload/drive/v3/files" && request.method == "POST") {
            endpoint = "create";
        } else if (request.path == "/drive/v3/files" && request.method == "POST") {
            endpoint = "createFile";
        } else if (request.path == "/drive/v3/files/generateIds" && request.method == "GET") {
            endpoint = "generateIds";
        } else if (request.path.starts_with("/drive/v3/files/")) {
            // <id>, <id>/permissions or <id>/permissions/<permission id>
            constexpr std::string_view one = "/permissions/";
            const std::string rest =
                request.path.substr(std::string_view("/drive/v3/files/").size());
            // Everything from the first slash after the id: "" for "<id>", "/permissions", or
            // "/permissions/<pid>".
            const std::string below = rest.substr(std::min(rest.find('/'), rest.size()));
            // Exactly one non-empty segment must follow "/permissions/": "/permissions/123"
            // passes, while "/permissions/" and "/permissions/1/x" do not.
            const bool permission = below.starts_with(one) && below.size() > one.size() &&
                                    below.find('/', one.size()) == std::string::npos;
            if (below.empty() && request.method == "GET") {
                // Only alt=media downloads; any other alt value, or none, returns metadata.
                endpoint = request.param("alt") == "media" ? "download" : "get";
            } else if (below == "/permissions" && request.method == "GET") {
                endpoint = "listPermissions";
            } else if (below == "/permissions" && request.method == "POST") {
                endpoint = "createPermission";
            } else if (permission && request.method == "PATCH") {
                endpoint = "updatePermission";
            } else if (permission && request.method == "DELETE") {
                endpoint = "deletePermission";
            }
        }
        // Method and path pairs with no endpoint, such as DELETE on a file, get the HTML 404
        // rather than a JSON error.
        if (endpoint.empty()) {
            replyNoSuchPath(exchange);
            return;
        }
        // An upload session answers wherever its address points; the rest is www.googleapis.com's
        // (downloads may also be sent to content.googleapis.com).
        const std::string host = request.host();
        // Checked after choosing the endpoint. Upload sessions may live on any host, and only
        // downloads are also served on contentHost.
        if (endpoint != "upload" && host != apisHost &&
            !(endpoint == "download" && host == contentHost)) {
            replyNoSuchPath(exchange);
            return;
        }
        serve(endpoint, exchange);
    };
    // Kept so setUploadLocationBase can route paths added later to the same dispatcher.
    dispatch_ = dispatch;
    // Routes take any method; the dispatcher does all the method matching itself.
    server_.on("*", "/drive/v3/about", dispatch);
    server_.on("*", "/drive/v3/files", dispatch);
    server_.on("*", "/upload/drive/v3/files", dispatch);
    server_.onPrefix("*", "/drive/v3/files/", dispatch);
}

FakeDrive::~FakeDrive() {
    // Stops the whole server passed in, not only the Drive routes, because the dispatcher captures
    // this.
    server_.stop();
}

void FakeDrive::override(const std::string& endpoint, Behaviour behaviour) {
    const std::lock_guard lock(mutex_);
    // Applies to later requests for that endpoint name; the endpoint names are those the
    // dispatcher assigns.
    overrides_[endpoint] = std::move(behaviour);
}

void FakeDrive::clearOverride(const std::string& endpoint) {
    const std::lock_guard lock(mutex_);
    overrides_.erase(endpoint);
}

// Goes straight to route, skipping overrides and call counting. An override can therefore wrap or
// delay the real answer without calling itself.
Behaviour FakeDrive::handler(const std::string& endpoint) {
    return [this, endpoint](Exchange& exchange) {
        route(endpoint, exchange);
    };
}

void FakeDrive::serve(const std::string& endpoint, Exchange& exchange) {
    Behaviour replacement;
    {
        const std::lock_guard lock(mutex_);
        // Counted before choosing an override, so overridden calls count too.
        ++calls_[endpoint];
        if (const auto found = overrides_.find(endpoint); found != overrides_.end()) {
            replacement = found->second;
        }
    }
    // Outside the lock: an override may hold the answer.
    if (replacement) {
        replacement(exchange);
    } else {
        route(endpoint, exchange);
    }
}

void FakeDrive::route(const std::string& endpoint, Exchange& exchange) {
    // Upload PUTs are not authorized; the upload_id alone selects the session.
    if (endpoint == "upload") {
        upload(exchange);
        return;
    }
    const std::optional<DriveCaller> caller = authorize(exchange);
    if (!caller) {
        return;
    }
    // Scopes are checked before any endpoint parameter, so a token lacking scope gets 403 even for
    // a malformed request.
    if (!hasAnyScope(*caller, scopesFor(endpoint))) {
        replyInsufficientScopes(exchange, endpoint);
        return;
    }
    {
        // The owner's permission names the owner by this address.
        const std::lock_guard lock(mutex_);
        // Remembers the latest email for each subject. listPermissions names a file's owner by it,
        // and leaves the owner unnamed until the owner has called once.
        emails_[caller->subject] = caller->email;
    }
    if (endpoint == "about") {
        about(exchange, *caller);
    } else if (endpoint == "list") {
        list(exchange, *caller);
    } else if (endpoint == "create") {
        create(exchange, *caller);
    } else if (endpoint == "download" || endpoint == "get") {
        get(exchange, *caller, endpoint == "download");
    } else if (endpoint == "generateIds") {
        generateIds(exchange, *caller);
    } else if (endpoint == "createFile") {
        createFile(exchange, *caller);
    } else if (endpoint == "listPermissions" || endpoint.ends_with("Permission")) {
        permissions(endpoint, exchange, *caller);
    } else {
        replyNoSuchPath(exchange);
    }
}

std::optional<DriveCaller> FakeDrive::authorize(Exchange& exchange) {
    // An absent or empty header answers 401 "required" with a CREDENTIALS_MISSING ErrorInfo and a
    // bare realm challenge.
    const std::optional<std::string> header = exchange.request.header("Authorization");
    if (!header || header->empty()) {
        DriveErrorDetail detail{
            "Request is missing required authentication credential. Expected OAuth 2 access "
            "token, login cookie or other valid authentication credential. See "
            "https://developers.google.com/identity/sign-in/web/devconsole-project.",
            "required", "global", "Authorization", "header"};
        detail.status = "UNAUTHENTICATED";
        detail.itemMessage = "Login Required.";
        detail.details = json::array({{{"@type", "type.googleapis.com/google.rpc.ErrorInfo"},
                                       {"reason", "CREDENTIALS_MISSING"},
                                       {"domain", "googleapis.com"},
                                       {"metadata", {{"service", "drive.googleapis.com"}}}}});
        replyError(exchange, 401, detail, {{"WWW-Authenticate", std::string(kRealm)}});
        return std::nullopt;
    }
    std::optional<DriveCaller> caller;
    const std::size_t space = header->find(' ');
    // The scheme must be followed by a space and is matched case-insensitively, and extra spaces
    // before the token are skipped. "bearer   abc" looks up "abc"; "Bearer" alone or "Basic x" is
    // rejected.
    if (space != std::string::npos && lower(header->substr(0, space)) == "bearer") {
        const std::size_t start = header->find_first_not_of(' ', space);
        if (start != std::string::npos) {
            caller = lookup_(header->substr(start));
        }
    }
    // A wrong scheme and a token the lookup rejects both get the same invalid_token 401.
    if (!caller) {
        HeaderList headers = {
            {"WWW-Authenticate", std::string(kRealm) + ", error=\"invalid_token\""}};
        replyJson(exchange, driveErrorBody(401), 401, headers);
    }
    return caller;
}

// --- endpoints ----------------------------------------------------------------------------------

void FakeDrive::about(Exchange& exchange, const DriveCaller& caller) {
    // Unlike every other endpoint, about has no default selection and demands fields.
    if (!exchange.request.param("fields")) {
        replyError(exchange, 400,
                   {"The 'fields' parameter is required for this method.", "required", "global",
                    "fields", "parameter"});
        return;
    }
    const std::optional<Selection> selection = selectionFor(exchange, kAboutSchema, "");
    if (!selection) {
        return;
    }
    const std::lock_guard lock(mutex_);
    // setReportedEmail changes the address that about reports and nothing else. The display name
    // is the part before "@".
    const auto reported = reportedEmails_.find(caller.subject);
    const std::string email = reported != reportedEmails_.end() ? reported->second : caller.email;
    const std::string permissionId = permissionIdFor(caller.subject);
    // Sums the byte sizes of every file the caller owns, trashed ones and folders included, and
    // reports the total as decimal text.
    std::uint64_t usage = 0;
    for (const auto& [id, file] : files_) {
        if (file.owner == caller.subject) {
            usage += file.view.bytes.size();
        }
    }
    const json about = {{"kind", "drive#about"},
                        {"user",
                         {{"kind", "drive#user"},
                          {"displayName", email.substr(0, email.find('@'))},
                          {"me", true},
                          {"permissionId", permissionId},
                          {"emailAddress", email}}},
                        {"storageQuota",
                         {{"limit", "16106127360"},
                          {"usage", std::to_string(usage)},
                          {"usageInDrive", std::to_string(usage)},
                          {"usageInDriveTrash", "0"}}},
                        {"maxUploadSize", "5242880000000"},
                        {"appInstalled", true}};
    replyJson(exchange, select(about, *selection));
}

void FakeDrive::list(Exchange& exchange, const DriveCaller& caller) {
    const FakeRequest& request = exchange.request;
    // Spaces default to "drive" and are split on commas with spaces trimmed. "drive,
    // appDataFolder" turns on appData, while an empty value or a trailing comma yields an empty
    // space and a 400.
    const std::string spaces = request.param("spaces").value_or("drive");
    bool appData = false;
    {
        std::size_t start = 0;
        while (start <= spaces.size()) {
            const std::size_t end = std::min(spaces.find(',', start), spaces.size());
            std::string space = spaces.substr(start, end - start);
            space.erase(0, space.find_first_not_of(' '));
            space.erase(space.find_last_not_of(' ') + 1);
            if (space == kAppData) {
                appData = true;
            } else if (space != "drive" && space != "photos") {
                replyInvalid(exchange, "spaces");
                return;
            }
            start = end + 1;
        }
    }
    if (appData && !hasAppData(caller)) {
        replyError(exchange, 403,
                   {"The granted scopes do not give access to all of the requested spaces.",
                    "insufficientScopes"});
        return;
    }
    const std::string q = request.param("q").value_or("");
    const std::optional<Query> query = QueryParser(q).parse();
    if (!query) {
        replyInvalid(exchange, "q");
        return;
    }
    // Defaults to 100 and accepts 1–1000. The cap set by setMaxPageSize is applied later, so it
    // never causes a 400.
    std::size_t pageSize = 100;
    if (const auto asked = request.param("pageSize")) {
        const std::optional<std::uint64_t> value = parseCount(*asked);
        if (!value || *value < 1 || *value > 1000) {
            replyInvalid(
                exchange, "pageSize",
                "Invalid value '" + *asked + "'. Values must be within the range: [1, 1000]");
            return;
        }
        pageSize = static_cast<std::size_t>(*value);
    }
    const std::optional<Selection> selection =
        selectionFor(exchange, kFileListSchema,
                     "kind,incompleteSearch,nextPageToken,files(kind,id,name,mimeType)");
    if (!selection) {
        return;
    }

    const std::lock_guard lock(mutex_);
    // A page token is bound to the exact spaces and q text and to the subject. Reusing it with any
    // of these changed answers 400 on pageToken, while pageSize and fields may change between
    // pages.
    const std::string queryKey = spaces + "\n" + q;
    std::size_t offset = 0;
    const std::optional<std::string> pageToken = request.param("pageToken");
    if (pageToken) {
        const auto cursor = pageTokens_.find(*pageToken);
        if (cursor == pageTokens_.end() || cursor->second.subject != caller.subject ||
            cursor->second.query != queryKey) {
            replyInvalid(exchange, "pageToken");
            return;
        }
        offset = cursor->second.offset;
    }
    if (maxPageSize_) {
        // The cap only lowers the page size, and a cap of 0 acts as 1.
        pageSize = std::min(pageSize, std::max<std::size_t>(*maxPageSize_, 1));
    }

    std::vector<const File*> matches;
    // Only appDataFolder files owned by the caller are ever matched. A listing of drive or photos
    // alone returns no files.
    if (appData) {
        for (const auto& [id, file] : files_) {
            const auto& parents = file.view.parents;
            if (file.owner != caller.subject ||
                std::find(parents.begin(), parents.end(), kAppData) == parents.end()) {
                continue;
            }
            if (query->trashed && file.view.trashed != *query->trashed) {
                continue;
            }
            const bool allProperties = std::all_of(
                query->appProperties.begin(), query->appProperties.end(), [&](const auto& wanted) {
                    const auto found = file.view.appProperties.find(wanted.first);
                    return found != file.view.appProperties.end() && found->second == wanted.second;
                });
            if (allProperties) {
                matches.push_back(&file);
            }
        }
    }
    // Sorted by the order counter, so files come back in the order they were stored.
    std::sort(matches.begin(), matches.end(),
              [](const File* a, const File* b) { return a->order < b->order; });

    json files = json::array();
    // 250 matches, page size 100 and offset 100 send items 100–199, and since 200 < 250 a token is
    // made for offset 200. An offset past the matches, after files drop out, sends an empty page
    // and no token.
    const std::size_t end = std::min(matches.size(), offset + pageSize);
    for (std::size_t i = offset; i < end; ++i) {
        files.push_back(resource(*matches[i], true));
    }
    json reply = {{"kind", "drive#fileList"}, {"incompleteSearch", false}};
    // With the loop knob on, a request carrying a token always gets that same token back. The
    // first page still gets a fresh token even when everything fit.
    if (pageTokenLoop_ && pageToken) {
        reply["nextPageToken"] = *pageToken;  // the same page again, for ever
    } else if (end < matches.size() || pageTokenLoop_) {
        const std::string token = "~!!~" + newToken(120);
        pageTokens_[token] = PageCursor{caller.subject, queryKey, end};
        reply["nextPageToken"] = token;
    }
    reply["files"] = std::move(files);
    // The selection is applied last, so nextPageToken is dropped when it is not selected.
    replyJson(exchange, select(reply, *selection));
}

void FakeDrive::create(Exchange& exchange, const DriveCaller& caller) {
    const FakeRequest& request = exchange.request;
    const std::optional<std::string> uploadType = request.param("uploadType");
    // Any upload type other than resumable answers 400.
    if (uploadType != "resumable") {
        // Multipart and simple media uploads are not what the host sends.
        replyInvalid(exchange, "uploadType");
        return;
    }
    json metadata = json::object();
    if (!request.body.empty()) {
        metadata = json::parse(request.body, nullptr, false);
        if (!metadata.is_object()) {
            replyError(exchange, 400, {"Parse Error", "parseError"});
            return;
        }
    }
    // The declared length must be plain digits. It is kept as text and compared with the bytes
    // when the upload finishes.
    std::optional<std::string> declaredLength = request.header("X-Upload-Content-Length");
    if (declaredLength && !parseCount(*declaredLength)) {
        replyError(exchange, 400,
                   {"Invalid X-Upload-Content-Length header.", "badRequest", "global",
                    "X-Upload-Content-Length", "header"});
        return;
    }
    const std::optional<std::vector<std::string>> parents = checkedMetadata(exchange, metadata);
    if (!parents) {
        return;
    }
    // Placing a file in appDataFolder needs the appdata scope even when the drive scope is held.
    if (std::find(parents->begin(), parents->end(), kAppData) != parents->end() &&
        !hasAppData(caller)) {
        replyError(exchange, 403,
                   {"The granted scopes do not allow use of the Application Data folder.",
                    "insufficientScopes"});
        return;
    }
    // The selection is checked now and applied when the upload completes.
    const std::optional<Selection> selection =
        selectionFor(exchange, kFileSchema, "kind,id,name,mimeType");
    if (!selection) {
        return;
    }

    const std::lock_guard lock(mutex_);
    // Under the lock, every parent other than root and appDataFolder must be an existing folder
    // the caller can manage. The first one that is not is reported as not found.
    if (const auto parent = unusableParent(*parents, caller)) {
        replyFileNotFound(exchange, *parent);
        return;
    }
    // Checked here and again when the upload finishes, since another create may take the id in
    // between.
    if (const auto id = metadata.find("id");
        id != metadata.end() && files_.count(id->get<std::string>()) > 0) {
        replyIdInUse(exchange);
        return;
    }
    Session session;
    // Upload ids are "AHVAb" followed by 80 random characters.
    session.record.uploadId = "AHVAb" + newToken(80);
    session.record.subject = caller.subject;
    session.record.metadata = metadata;
    session.record.declaredType = request.header("X-Upload-Content-Type");
    session.record.declaredLength = declaredLength;
    session.fields = request.param("fields").value_or("kind,id,name,mimeType");
    const std::string location =
        uploadBase_ + "?uploadType=resumable&upload_id=" + session.record.uploadId;
    // Keeps creation order, which uploads() reports in.
    sessionOrder_.push_back(session.record.uploadId);
    const std::string uploadId = session.record.uploadId;
    sessions_[uploadId] = std::move(session);
    // No file exists yet. The client PUTs its bytes to the Location.
    exchange.reply(200, "", "text/plain",
                   {{"Location", location}, {"X-GUploader-UploadID", uploadId}});
}

void FakeDrive::upload(Exchange& exchange) {
    const FakeRequest& request = exchange.request;
    // A missing upload_id becomes "", which matches no session and answers 404.
    const std::string uploadId = request.param("upload_id").value_or("");
    const std::lock_guard lock(mutex_);
    const auto found = sessions_.find(uploadId);
    if (found == sessions_.end()) {
        replyError(exchange, 404, {"Not Found", "notFound"});
        return;
    }
    Session& session = found->second;
    DriveUploadRecord& record = session.record;
    // Counts every PUT, including status queries and those that fail.
    ++record.puts;
    // Lengths nobody declared are "unknown" (GCC cannot follow optionals through this function).
    constexpr std::uint64_t unknown = UINT64_MAX;
    // The length was checked at create, so the fallback to unknown is reached only when no length
    // was declared.
    const std::uint64_t declared =
        record.declaredLength ? parseCount(*record.declaredLength).value_or(unknown) : unknown;
    const auto mismatch = [&] {
        replyError(exchange, 400,
                   {"Invalid request. The number of bytes uploaded does not match the size "
                    "declared for this upload.",
                    "badContent"});
    };
    // Only the first completion stores the file. Any later final PUT or status query answers 200
    // with the same file resource.
    const auto finish = [&] {
        if (!session.complete) {
            // The chosen id may have been taken since the session began.
            if (const auto id = record.metadata.find("id");
                id != record.metadata.end() && files_.count(id->get<std::string>()) > 0) {
                replyIdInUse(exchange);
                return;
            }
            const File& file =
                store(record.metadata, record.subject,
                      record.declaredType.value_or("application/octet-stream"), record.bytes);
            record.fileId = file.view.id;
            session.complete = true;
        }
        const Selection selection = *SelectionParser(session.fields).parse();
        replyJson(exchange, select(resource(files_.at(*record.fileId), false), selection));
    };
    // Answers 308 and reports what is held: 5 bytes give "Range: bytes=0-4", and nothing held
    // gives no Range header.
    const auto incomplete = [&] {
        HeaderList headers;
        if (!record.bytes.empty()) {
            headers.emplace_back("Range", "bytes=0-" + std::to_string(record.bytes.size() - 1));
        }
        exchange.reply(308, "", "text/plain", headers);
    };

    const std::optional<std::string> range = request.header("Content-Range");
    // The body replaces anything received so far. A length differing from the declared one answers
    // 400 badContent.
    if (!range) {
        // The whole content in one request.
        if (session.complete) {
            finish();
            return;
        }
        record.bytes = request.body;
        if (declared != unknown && declared != record.bytes.size()) {
            mismatch();
            return;
        }
        finish();
        return;
    }
    // "bytes */TOTAL" asks how far the upload got; "bytes FIRST-LAST/TOTAL" sends a piece.
    const std::string text = *range;
    // For example, "bytes 0-9/20" sends the first ten bytes of twenty.
    const std::size_t slash = text.find('/');
    if (!text.starts_with("bytes ") || slash == std::string::npos) {
        replyError(exchange, 400, {"Failed to parse Content-Range header.", "badRequest"});
        return;
    }
    const std::string span = text.substr(6, slash - 6);
    const std::string totalText = text.substr(slash + 1);
    const std::uint64_t total =
        totalText == "*" ? unknown : parseCount(totalText).value_or(unknown);
    if (totalText != "*" && total == unknown) {
        replyError(exchange, 400, {"Failed to parse Content-Range header.", "badRequest"});
        return;
    }
    // A total that disagrees with X-Upload-Content-Length answers 400 badContent.
    if (total != unknown && declared != unknown && total != declared) {
        mismatch();
        return;
    }
    if (span == "*") {
        if (session.complete) {
            finish();
        } else {
            incomplete();
        }
        return;
    }
    const std::size_t dash = span.find('-');
    const std::optional<std::uint64_t> first =
        dash == std::string::npos ? std::nullopt : parseCount(span.substr(0, dash));
    const std::optional<std::uint64_t> last =
        dash == std::string::npos ? std::nullopt : parseCount(span.substr(dash + 1));
    // The span must match the body length: "bytes 0-9/20" needs exactly ten bytes. Because last is
    // at least first, a piece always carries at least one byte.
    if (!first || !last || *last < *first || *last - *first + 1 != request.body.size()) {
        replyError(exchange, 400, {"Failed to parse Content-Range header.", "badRequest"});
        return;
    }
    if (session.complete) {
        finish();
        return;
    }
    // A piece may restart at or before the end of what is held but may not skip ahead. With 10
    // bytes held, first=5 keeps 5 and appends the body, while first=11 answers 400.
    if (*first > record.bytes.size()) {
        mismatch();
        return;
    }
    record.bytes.resize(static_cast<std::size_t>(*first));
    record.bytes += request.body;
    if (total != unknown && record.bytes.size() > total) {
        mismatch();
        return;
    }
    if (total != unknown && record.bytes.size() == total) {
        finish();
        return;
    }
    incomplete();
}

void FakeDrive::get(Exchange& exchange, const DriveCaller& caller, bool media) {
    const FakeRequest& request = exchange.request;
    // For get and download the dispatcher leaves no slash after the id, so the rest of the path is
    // the id.
    const std::string id = request.path.substr(std::string_view("/drive/v3/files/").size());
    std::optional<Selection> selection;
    // Downloads skip fields entirely, so a bad fields value still downloads.
    if (!media) {
        selection = selectionFor(exchange, kFileSchema, "kind,id,name,mimeType");
        if (!selection) {
            return;
        }
    }
    std::unique_lock lock(mutex_);
    const auto found = files_.find(id);
    // A file the caller cannot see gets the same 404 as an unknown id.
    if (found == files_.end() || accessOf(found->second, caller) == Access::none) {
        replyFileNotFound(exchange, id);
        return;
    }
    const File& file = found->second;
    if (!media) {
        replyJson(exchange, select(resource(file, false), *selection));
        return;
    }
    // Only requests sent to apisHost are redirected. The Location keeps the full target, alt=media
    // included, so the follow-up on contentHost serves the bytes.
    if (contentRedirect_ && request.host() == apisHost) {
        exchange.reply(*contentRedirect_, "", "text/html; charset=UTF-8",
                       {{"Location", "https://" + std::string(contentHost) + request.target}});
        return;
    }
    std::string bytes = file.view.bytes;
    Corruption corruption = Corruption::none;
    // A file's own setting beats the "" entry that covers every file.
    if (const auto forFile = corruptions_.find(id); forFile != corruptions_.end()) {
        corruption = forFile->second;
    } else if (const auto forAll = corruptions_.find(""); forAll != corruptions_.end()) {
        corruption = forAll->second;
    }
    switch (corruption) {
        case Corruption::none:
            break;
        // Flips the middle byte with XOR 0x5a: a 5-byte body changes at index 2. An empty file
        // instead gains one NUL byte.
        case Corruption::sameLength:
            if (bytes.empty()) {
                bytes.push_back('\0');  // nothing to change: one byte more is the next best
            } else {
                bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x5a);
            }
            break;
        // Leaves an empty file empty.
        case Corruption::oneShort:
            if (!bytes.empty()) {
                bytes.pop_back();
            }
            break;
        case Corruption::oneExtra:
            bytes.push_back('\n');
            break;
    }
    const std::string mimeType = file.view.mimeType;
    const std::optional<std::size_t> hold = downloadHold_;
    // The lock is released before sending, since holdMidBody may wait. The bytes and mime type
    // were copied out for that reason.
    lock.unlock();
    if (hold) {
        holdMidBody(std::move(bytes), *hold, Framing::contentLength, mimeType)(exchange);
    } else {
        exchange.reply(200, std::move(bytes), mimeType);
    }
}

void FakeDrive::generateIds(Exchange& exchange, const DriveCaller& caller) {
    const FakeRequest& request = exchange.request;
    // Defaults to 10 and accepts 1–1000. The type is validated but does not change the ids
    // produced.
    std::size_t count = 10;
    if (const auto asked = request.param("count")) {
        const std::optional<std::uint64_t> value = parseCount(*asked);
        if (!value || *value < 1 || *value > 1000) {
            replyInvalid(
                exchange, "count",
                "Invalid value '" + *asked + "'. Values must be within the range: [1, 1000]");
            return;
        }
        count = static_cast<std::size_t>(*value);
    }
    const std::string space = request.param("space").value_or("drive");
    if (space != "drive" && space != kAppData && space != "photos") {
        replyInvalid(exchange, "space");
        return;
    }
    if (space == kAppData && !hasAppData(caller)) {
        replyError(exchange, 403,
                   {"The granted scopes do not give access to all of the requested spaces.",
                    "insufficientScopes"});
        return;
    }
    const std::string type = request.param("type").value_or("files");
    if (type != "files" && type != "shortcuts") {
        replyInvalid(exchange, "type");
        return;
    }
    const std::lock_guard lock(mutex_);
    json ids = json::array();
    for (std::size_t i = 0; i < count; ++i) {
        // newFileId only avoids ids already stored; generated ids are not reserved against later
        // ones.
        ids.push_back(newFileId());
    }
    replyJson(exchange, {{"kind", "drive#generatedIds"}, {"space", space}, {"ids", ids}});
}

void FakeDrive::createFile(Exchange& exchange, const DriveCaller& caller) {
    // Any uploadType, even "media", answers 400 here.
    if (exchange.request.param("uploadType")) {
        // Content goes to the /upload address; this one takes metadata only.
        replyInvalid(exchange, "uploadType");
        return;
    }
    const std::optional<json> metadata = bodyObject(exchange);
    if (!metadata) {
        return;
    }
    const std::optional<std::vector<std::string>> parents = checkedMetadata(exchange, *metadata);
    if (!parents) {
        return;
    }
    if (std::find(parents->begin(), parents->end(), kAppData) != parents->end() &&
        !hasAppData(caller)) {
        replyError(exchange, 403,
                   {"The granted scopes do not allow use of the Application Data folder.",
                    "insufficientScopes"});
        return;
    }
    const std::optional<Selection> selection =
        selectionFor(exchange, kFileSchema, "kind,id,name,mimeType");
    if (!selection) {
        return;
    }
    const std::lock_guard lock(mutex_);
    if (const auto parent = unusableParent(*parents, caller)) {
        replyFileNotFound(exchange, *parent);
        return;
    }
    if (const auto id = metadata->find("id");
        id != metadata->end() && files_.count(id->get<std::string>()) > 0) {
        replyIdInUse(exchange);
        return;
    }
    // Stored with no content, as application/octet-stream unless mimeType is given; a folder is
    // made by giving the folder type.
    const File& file = store(*metadata, caller.subject, "application/octet-stream", "");
    replyJson(exchange, select(resource(file, false), *selection));
}

void FakeDrive::permissions(const std::string& endpoint, Exchange& exchange,
                            const DriveCaller& caller) {
    const FakeRequest& request = exchange.request;
    const std::string rest = request.path.substr(std::string_view("/drive/v3/files/").size());
    // The file id is the first segment, and for update and delete the permission id is the last.
    const std::string id = rest.substr(0, rest.find('/'));
    const std::string permissionId =
        endpoint == "updatePermission" || endpoint == "deletePermission"
            ? rest.substr(rest.rfind('/') + 1)
            : std::string();
    const bool listing = endpoint == "listPermissions";

    std::optional<Selection> selection;
    // Delete takes no fields and answers without a body.
    if (endpoint != "deletePermission") {
        selection = listing ? selectionFor(exchange, kPermissionListSchema,
                                           "kind,nextPageToken,permissions(kind,id,type,role)")
                            : selectionFor(exchange, kPermissionSchema, "kind,id,type,role");
        if (!selection) {
            return;
        }
    }
    // Accepts 1–100 only when listing; without it every entry comes in one page.
    std::optional<std::size_t> pageSize;  // none: everything at once
    if (const auto asked = request.param("pageSize"); listing && asked) {
        const std::optional<std::uint64_t> value = parseCount(*asked);
        if (!value || *value < 1 || *value > 100) {
            replyInvalid(
                exchange, "pageSize",
                "Invalid value '" + *asked + "'. Values must be within the range: [1, 100]");
            return;
        }
        pageSize = static_cast<std::size_t>(*value);
    }
    json body = json::object();
    // The body is checked before the lock and before the file is looked up, so a bad role answers
    // 400 even for an unknown file.
    if (endpoint == "createPermission" || endpoint == "updatePermission") {
        std::optional<json> parsed = bodyObject(exchange);
        if (!parsed) {
            return;
        }
        body = std::move(*parsed);
        static const std::set<std::string> kRoles = {"owner",  "organizer", "fileOrganizer",
                                                     "writer", "commenter", "reader"};
        const std::string role = body.value("role", std::string());
        if (role.empty()) {
            replyError(exchange, 400,
                       {"The permission role field is required.", "required", "global",
                        "permission.role", "other"});
            return;
        }
        if (!kRoles.contains(role)) {
            replyInvalid(exchange, "permission.role");
            return;
        }
        // Only the literal value "true" allows the owner role.
        if (role == "owner" && request.param("transferOwnership") != "true") {
            replyError(exchange, 403,
                       {"The transferOwnership parameter must be enabled when the permission "
                        "role is 'owner'.",
                        "forbidden"});
            return;
        }
        if (endpoint == "createPermission") {
            const std::string type = body.value("type", std::string());
            if (type.empty()) {
                replyError(exchange, 400,
                           {"The permission type field is required.", "required", "global",
                            "permission.type", "other"});
                return;
            }
            if (type != "user") {
                // Only people are modelled: groups, domains and links are not what the host
                // grants.
                replyInvalid(exchange, "permission.type");
                return;
            }
            if (body.value("emailAddress", std::string()).empty()) {
                replyError(exchange, 400,
                           {"The permission value field is required.", "required", "global",
                            "permission.value", "other"});
                return;
            }
        }
    }

    const std::lock_guard lock(mutex_);
    const auto found = files_.find(id);
    // No access answers 404, and read access answers 403. Readers therefore cannot list
    // permissions either.
    const Access access = found == files_.end() ? Access::none : accessOf(found->second, caller);
    if (access == Access::none) {
        replyFileNotFound(exchange, id);
        return;
    }
    if (access != Access::manage) {
        replyCannotManage(exchange);
        return;
    }
    File& file = found->second;
    const std::string ownerPermission = permissionIdFor(file.owner);
    const auto resourceOf = [](const DrivePermissionView& permission) {
        return json{
            {"kind", "drive#permission"},
            {"id", permission.id},
            {"type", permission.type},
            {"emailAddress", permission.emailAddress},
            {"role", permission.role},
            {"displayName", permission.emailAddress.substr(0, permission.emailAddress.find('@'))},
            {"deleted", false},
            {"pendingOwner", false}};
    };

    if (listing) {
        std::vector<json> entries;
        // The owner's entry is built first with its id derived from the subject. Its address comes
        // from the latest call the owner made, and it is left out when the owner has never called.
        json owner = resourceOf({ownerPermission, "user", "owner", ""});
        if (const auto email = emails_.find(file.owner); email != emails_.end()) {
            owner["emailAddress"] = email->second;
            owner["displayName"] = email->second.substr(0, email->second.find('@'));
        } else {
            owner.erase("emailAddress");
            owner.erase("displayName");
        }
        entries.push_back(std::move(owner));
        for (const DrivePermissionView& permission : file.view.permissions) {
            entries.push_back(resourceOf(permission));
        }
        // Uses the same token map as file listings, with a key tied to this file. A files.list
        // token is therefore rejected here.
        const std::string queryKey = "permissions\n" + id;
        std::size_t offset = 0;
        const std::optional<std::string> pageToken = request.param("pageToken");
        if (pageToken) {
            const auto cursor = pageTokens_.find(*pageToken);
            if (cursor == pageTokens_.end() || cursor->second.subject != caller.subject ||
                cursor->second.query != queryKey) {
                replyInvalid(exchange, "pageToken");
                return;
            }
            // Clamped because grants may have been removed since the token was made.
            offset = std::min(cursor->second.offset, entries.size());
        }
        const std::size_t end =
            pageSize ? std::min(entries.size(), offset + *pageSize) : entries.size();
        json reply = {{"kind", "drive#permissionList"}};
        if (pageTokenLoop_ && pageToken) {
            reply["nextPageToken"] = *pageToken;  // the same page again, for ever
        } else if (end < entries.size() || pageTokenLoop_) {
            const std::string token = "~!!~" + newToken(120);
            pageTokens_[token] = PageCursor{caller.subject, queryKey, end};
            reply["nextPageToken"] = token;
        }
        reply["permissions"] =
            json(std::vector<json>(entries.begin() + static_cast<std::ptrdiff_t>(offset),
                                   entries.begin() + static_cast<std::ptrdiff_t>(end)));
        replyJson(exchange, select(reply, *selection));
        return;
    }

    auto& granted = file.view.permissions;
    if (endpoint == "createPermission") {
        const std::string email = body.value("emailAddress", std::string());
        const std::string role = body.value("role", std::string());
        // A second grant to the same person changes the first one's role.
        auto existing = std::find_if(granted.begin(), granted.end(), [&](const auto& permission) {
            return lower(permission.emailAddress) == lower(email);
        });
        if (existing == granted.end()) {
            granted.push_back({permissionIdFor(lower(email)), "user", role, email});
            existing = granted.end() - 1;
        } else {
            existing->role = role;
        }
        // Notifies unless the parameter is literally "false", and a role change on an existing
        // grant notifies too.
        if (request.param("sendNotificationEmail") != "false") {
            notified_.push_back(email);
        }
        replyJson(exchange, select(resourceOf(*existing), *selection));
        return;
    }
    // The owner is not in the granted list, so its id is refused explicitly before the search.
    if (permissionId == ownerPermission) {
        replyError(exchange, 403, {"The owner of a file cannot be removed.", "cannotRemoveOwner"});
        return;
    }
    const auto existing = std::find_if(granted.begin(), granted.end(), [&](const auto& permission) {
        return permission.id == permissionId;
    });
    if (existing == granted.end()) {
        replyError(exchange, 404,
                   {"Permission not found: " + permissionId + ".", "notFound", "global",
                    "permissionId", "parameter"});
        return;
    }
    // Only the role changes; type and email in the body are ignored.
    if (endpoint == "updatePermission") {
        existing->role = body.value("role", std::string());
        replyJson(exchange, select(resourceOf(*existing), *selection));
        return;
    }
    granted.erase(existing);
    // Sets only the status, leaving a 204 with an empty body.
    exchange.response.status = 204;
}

FakeDrive::Access FakeDrive::accessOf(const File& file, const DriveCaller& caller) const {
    // The owner gets manage when its scopes fit the file's space: appdata for appDataFolder files,
    // a non-appdata read scope for the rest. Other callers never see appDataFolder files.
    const auto inAppData = [](const File& f) {
        const auto& parents = f.view.parents;
        return std::find(parents.begin(), parents.end(), kAppData) != parents.end();
    };
    // The appdata scope shows the application's own files and nothing else.
    std::set<std::string> driveScopes = kReadScopes;
    driveScopes.erase("drive.appdata");
    if (file.owner == caller.subject) {
        const bool allowed =
            inAppData(file) ? hasAppData(caller) : hasAnyScope(caller, driveScopes);
        return allowed ? Access::manage : Access::none;
    }
    if (inAppData(file) || !hasAnyScope(caller, driveScopes)) {
        return Access::none;
    }
    // Someone else's file: what the permissions on it and on the folders above it give.
    Access best = Access::none;
    std::vector<const File*> pending = {&file};
    // `seen` stops the walk from looping when setParents has made a cycle.
    std::set<std::string> seen = {file.view.id};
    while (!pending.empty()) {
        const File* at = pending.back();
        pending.pop_back();
        for (const DrivePermissionView& permission : at->view.permissions) {
            if (lower(permission.emailAddress) != lower(caller.email)) {
                continue;
            }
            // Writer, organizer and fileOrganizer give manage. Any other role matching the
            // caller's email gives read, and std::max keeps the strongest grant by the enum's
            // order.
            const bool writes = permission.role == "writer" || permission.role == "organizer" ||
                                permission.role == "fileOrganizer";
            best = std::max(best, writes ? Access::manage : Access::read);
        }
        for (const std::string& parent : at->view.parents) {
            // Only parents that are stored files are followed; "root" and appDataFolder end the
            // walk.
            if (const auto found = files_.find(parent);
                found != files_.end() && seen.insert(parent).second) {
                pending.push_back(&found->second);
            }
        }
    }
    return best;
}

std::optional<std::string> FakeDrive::unusableParent(const std::vector<std::string>& parents,
                                                     const DriveCaller& caller) const {
    for (const std::string& parent : parents) {
        // root and appDataFolder are always usable; the first parent that fails is returned.
        if (parent == kAppData || parent == "root") {
            continue;
        }
        const auto found = files_.find(parent);
        if (found == files_.end() || found->second.view.mimeType != kFolderType ||
            accessOf(found->second, caller) != Access::manage) {
            return parent;
        }
    }
    return std::nullopt;
}

FakeDrive::File& FakeDrive::store(const json& metadata, const std::string& subject,
                                  const std::string& fallbackType, std::string bytes) {
    File file;
    file.owner = subject;
    // Shares the order counter with addFile, so listings and files() follow the order files were
    // stored.
    file.order = ++order_;
    file.view.id = metadata.value("id", std::string());
    if (file.view.id.empty()) {
        file.view.id = newFileId();
    }
    file.view.name = metadata.value("name", std::string("Untitled"));
    file.view.mimeType = metadata.value("mimeType", fallbackType);
    file.view.description = metadata.value("description", std::string());
    // API-created files default to root and to the current clock time, unlike addFile.
    file.view.parents = metadata.value("parents", std::vector<std::string>{"root"});
    file.view.appProperties = metadata.value("appProperties", std::map<std::string, std::string>{});
    file.view.bytes = std::move(bytes);
    file.view.createdTime = Clock::current().now();
    const std::string id = file.view.id;
    // Replaces any file with this id; both callers checked that it is free first.
    return files_[id] = std::move(file);
}

json FakeDrive::resource(const File& file, bool forListing) const {
    // Checksums are computed on first use and cached in mutable fields. This is valid because
    // stored bytes never change, and every caller holds the mutex while doing it.
    if (file.md5.empty()) {
        file.md5 = digest(file.view.bytes, EVP_md5());
        file.sha256 = digest(file.view.bytes, EVP_sha256());
    }
    const DriveFileView& view = file.view;
    json out = {{"kind", "drive#file"},
                {"id", view.id},
                {"name", view.name},
                {"mimeType", view.mimeType},
                {"trashed", view.trashed},
                {"explicitlyTrashed", view.trashed},
                {"parents", view.parents},
                {"spaces", json::array({std::find(view.parents.begin(), view.parents.end(),
                                                  kAppData) != view.parents.end()
                                            ? std::string(kAppData)
                                            : std::string("drive")})},
                {"originalFilename", view.name},
                {"ownedByMe", true},
                {"version", "1"},
                {"quotaBytesUsed", std::to_string(view.bytes.size())}};
    // Folders have no content, hence no size or checksums.
    if (view.mimeType != kFolderType) {
        out["size"] = std::to_string(view.bytes.size());
        out["md5Checksum"] = file.md5;
        out["sha256Checksum"] = file.sha256;
    }
    if (!view.description.empty()) {
        out["description"] = view.description;
    }
    if (!view.appProperties.empty()) {
        out["appProperties"] = view.appProperties;
    }
    // createdTime and modifiedTime are always equal, and both are absent for a file added without
    // a time.
    if (view.createdTime) {
        const std::string time =
            timefmt::formatIso8601(*view.createdTime, timefmt::Fraction::milliseconds);
        out["createdTime"] = time;
        out["modifiedTime"] = time;
    }
    // Listing overrides: null removes a field, and anything else replaces it. reportInListings(id,
    // "size", nullptr) hides size in lists while get still shows it.
    if (forListing) {
        for (const auto& [field, value] : file.listed.items()) {
            if (value.is_null()) {
                out.erase(field);
            } else {
                out[field] = value;
            }
        }
    }
    return out;
}

// Each character is random_() % 64 into the 64-symbol alphabet. Callers hold the mutex, which also
// guards random_.
std::string FakeDrive::newToken(std::size_t length) {
    static constexpr char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string token;
    for (std::size_t i = 0; i < length; ++i) {
        token.push_back(alphabet[random_() % 64]);
    }
    return token;
}

std::string FakeDrive::newFileId() {
    std::string id;
    // Ids are "1" plus 32 random characters, drawn again until no stored file uses them.
    do {
        id = "1" + newToken(32);
    } while (files_.count(id) > 0);
    return id;
}

// --- arranging and checking ---------------------------------------------------------------------

std::string FakeDrive::addFile(const std::string& subject, const json& given,
                               const std::string& bytes, std::optional<TimePoint> createdTime) {
    // Null metadata counts as {}. Unlike store, parents default to appDataFolder, trashed is read,
    // and a duplicate id throws.
    const json metadata = given.is_null() ? json::object() : given;
    const std::lock_guard lock(mutex_);
    File file;
    file.owner = subject;
    file.order = ++order_;
    file.view.id = metadata.value("id", std::string());
    if (file.view.id.empty()) {
        file.view.id = newFileId();
    } else if (files_.count(file.view.id) > 0) {
        throw std::invalid_argument("fake drive: file id " + file.view.id + " is in use");
    }
    file.view.name = metadata.value("name", std::string("Untitled"));
    file.view.mimeType = metadata.value("mimeType", std::string("application/octet-stream"));
    file.view.description = metadata.value("description", std::string());
    file.view.parents = metadata.value("parents", std::vector<std::string>{std::string(kAppData)});
    file.view.appProperties = metadata.value("appProperties", std::map<std::string, std::string>{});
    file.view.trashed = metadata.value("trashed", false);
    file.view.bytes = bytes;
    file.view.createdTime = createdTime;
    // Given size, md5Checksum and createdTime become listing overrides, not stored values.
    // {"size":"999"} makes listings report 999 while get reports the real size.
    for (const char* field : {"size", "md5Checksum", "createdTime"}) {
        if (const auto found = metadata.find(field); found != metadata.end()) {
            file.listed[field] = *found;
        }
    }
    const std::string id = file.view.id;
    files_[id] = std::move(file);
    return id;
}

void FakeDrive::reportInListings(const std::string& id, const std::string& field, json value) {
    const std::lock_guard lock(mutex_);
    // at() throws std::out_of_range for an unknown id, as do the other setters below.
    files_.at(id).listed[field] = std::move(value);
}

void FakeDrive::setReportedEmail(const std::string& subject, const std::string& email) {
    const std::lock_guard lock(mutex_);
    reportedEmails_[subject] = email;
}

std::string FakeDrive::addPermission(const std::string& id, const std::string& email,
                                     const std::string& role) {
    const std::lock_guard lock(mutex_);
    // Uses the same id scheme as createPermission, so a later API grant to the same person updates
    // this one.
    const DrivePermissionView permission{permissionIdFor(lower(email)), "user", role, email};
    files_.at(id).view.permissions.push_back(permission);
    return permission.id;
}

void FakeDrive::setTrashed(const std::string& id, bool trashed) {
    const std::lock_guard lock(mutex_);
    files_.at(id).view.trashed = trashed;
}

void FakeDrive::setParents(const std::string& id, std::vector<std::string> parents) {
    const std::lock_guard lock(mutex_);
    // Parents are not checked; accessOf and listings follow only the ones that are stored files or
    // named spaces.
    files_.at(id).view.parents = std::move(parents);
}

void FakeDrive::setMaxPageSize(std::optional<std::size_t> size) {
    const std::lock_guard lock(mutex_);
    maxPageSize_ = size;
}

void FakeDrive::setPageTokenLoop(bool on) {
    const std::lock_guard lock(mutex_);
    pageTokenLoop_ = on;
}

void FakeDrive::setUploadLocationBase(const std::string& base) {
    const std::string path = pathOf(base);
    bool added = false;
    {
        const std::lock_guard lock(mutex_);
        // New sessions get Locations on the new base. Earlier Locations keep working because their
        // paths stay registered.
        uploadBase_ = base;
        added = uploadPaths_.insert(path).second;
    }
    // The Drive paths route to the dispatcher already; a new path needs its own route.
    if (added && path != "/drive/v3/files" && path != "/drive/v3/about" &&
        !path.starts_with("/drive/v3/files/")) {
        // Added for PUT only, since the Drive paths already reach the dispatcher for every method.
        server_.on("PUT", path, dispatch_);
    }
}

void FakeDrive::corruptDownloads(Corruption corruption, std::optional<std::string> fileId) {
    const std::lock_guard lock(mutex_);
    // No id stores under "", which applies to every file without its own entry.
    corruptions_[fileId.value_or("")] = corruption;
}

void FakeDrive::redirectDownloadsToContentHost(std::optional<int> status) {
    const std::lock_guard lock(mutex_);
    contentRedirect_ = status;
}

void FakeDrive::holdDownloadsAt(std::optional<std::size_t> offset) {
    const std::lock_guard lock(mutex_);
    downloadHold_ = offset;
}

// Counts calls made through serve, overridden ones included; calls made directly through handler()
// are not counted.
std::size_t FakeDrive::calls(const std::string& endpoint) const {
    const std::lock_guard lock(mutex_);
    const auto found = calls_.find(endpoint);
    return found == calls_.end() ? 0 : found->second;
}

// Returns copies of the subject's own files only, in the order they were stored.
std::vector<DriveFileView> FakeDrive::files(const std::string& subject) const {
    const std::lock_guard lock(mutex_);
    std::vector<const File*> owned;
    for (const auto& [id, file] : files_) {
        if (file.owner == subject) {
            owned.push_back(&file);
        }
    }
    std::sort(owned.begin(), owned.end(),
              [](const File* a, const File* b) { return a->order < b->order; });
    std::vector<DriveFileView> views;
    for (const File* file : owned) {
        views.push_back(file->view);
    }
    return views;
}

std::optional<DriveFileView> FakeDrive::file(const std::string& id) const {
    const std::lock_guard lock(mutex_);
    const auto found = files_.find(id);
    return found == files_.end() ? std::nullopt : std::optional<DriveFileView>(found->second.view);
}

std::vector<std::string> FakeDrive::notified() const {
    const std::lock_guard lock(mutex_);
    return notified_;
}

// Returns copies of every session's record in creation order, finished or not.
std::vector<DriveUploadRecord> FakeDrive::uploads() const {
    const std::lock_guard lock(mutex_);
    std::vector<DriveUploadRecord> records;
    for (const std::string& id : sessionOrder_) {
        records.push_back(sessions_.at(id).record);
    }
    return records;
}

}  // namespace quillory::fakes
