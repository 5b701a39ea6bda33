/*
 * Reaches Firestore over REST on behalf of one process-wide SharedNotebooks instance. handle reads
 * the scope uid, checks it against the vault's login, validates doc for every notebook operation
 * and routes each op name to a handler. Every Firestore request goes through call: it builds the
 * URL under base_, adds the account's bearer token, checks the owner again after the reply and
 * retries once with a refreshed token on 401. The validators throw an issue message, or
 * dataChannelSDP returns nullopt, before a value can reach a URL or a write. Folder, upload and
 * grant operations are handed to drive_ only after the notebook's Drive record shows the caller as
 * owner.
 */
#include "shared/SharedNotebooks.h"

#include <glib.h>

#include <array>
#include <memory>
#include <utility>

#include "account/AccountService.h"
#include "account/AccountVault.h"
#include "core/Arguments.h"
#include "core/Base64.h"
#include "core/Config.h"
#include "core/Digest.h"
#include "core/HostError.h"
#include "core/JsonText.h"
#include "core/Utf8.h"
#include "google/GoogleDriveStore.h"
#include "shared/FirestoreValues.h"
#include "shared/internal/SharedCommon.h"

namespace quillory {

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using sharednotes::issue;

constexpr const char* kSignInAgain = "Hãy đăng nhập lại tài khoản của sổ chia sẻ.";
constexpr const char* kUnsupported = "Thao tác cộng tác chưa được hỗ trợ.";
constexpr const char* kInvalidAddress = "Địa chỉ sổ chia sẻ không hợp lệ.";
constexpr const char* kInvalidIdentifier = "Mã sổ hoặc mục trên trang không hợp lệ.";
constexpr const char* kInvalidDigest = "Mã kiểm tra tệp không hợp lệ.";
constexpr const char* kInvalidEmail = "Email nhận lời mời không hợp lệ.";
constexpr const char* kMissingPath = "Thiếu đường dẫn cộng tác.";
constexpr const char* kOutsidePath = "Đường dẫn ngoài phạm vi của sổ.";
constexpr const char* kInvalidFormat = "Định dạng sổ chia sẻ không hợp lệ.";
constexpr const char* kNoAccess = "Tài khoản hiện tại không có quyền mở sổ.";
constexpr const char* kChangeCount = "Số thay đổi quyền không hợp lệ.";
constexpr const char* kCannotDelete = "Không thể xóa tài liệu cộng tác.";
constexpr const char* kMissingContent = "Thiếu nội dung thay đổi.";
constexpr const char* kInvalidTime = "Mốc thời gian đồng bộ không hợp lệ.";
constexpr const char* kOwnerOnly = "Chỉ chủ sổ được quản lý thư mục cộng tác.";
constexpr const char* kForeignFolder = "Thư mục Drive không thuộc sổ đang chia sẻ.";
constexpr const char* kInvalidSharedFile = "Tệp chia sẻ không hợp lệ.";
constexpr const char* kRecipientMismatch = "Quyền hoặc người nhận không khớp sổ.";
constexpr const char* kInvalidManagement = "Thao tác quản lý sổ không hợp lệ.";

// Timeout applied to each Firestore request.
constexpr auto kFirestoreWait = 35s;
// Query replies carry whole stroke payloads (up to 400 000 bytes each); this only keeps a
// runaway answer from filling memory.
constexpr std::uint64_t kLargestReply = 512ULL << 20;
// Limit on the base64 text, checked before decoding so the decode buffer stays bounded: 280 000
// 000 characters decode to at most 210 000 000 bytes, just over kLargestSharedFile.
constexpr std::size_t kLongestUploadText = 280'000'000;
// What the notebook's asset download accepts (200 MiB); an upload outside it could never be
// opened again.
constexpr std::size_t kLargestSharedFile = 209'715'200;
// The manifest's "format" must equal this text exactly.
constexpr std::string_view kManifestFormat = "scribbit-canvas-1";

bool isIdentifierCharacter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
}

// Allows 1 to 128 characters from [A-Za-z0-9_-], so an identifier never holds '/', '%' or blanks
// and can be joined into a path as is.
bool isIdentifier(std::string_view text) {
    return !text.empty() && text.size() <= 128 &&
           std::all_of(text.begin(), text.end(), isIdentifierCharacter);
}

// Exactly 64 lowercase hex characters, the length of a SHA-256 hex digest; uppercase is refused.
bool isDigest(std::string_view text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// A decimal number greater than 0 of at most 10 digits.
bool isVersionNumber(std::string_view text) {
    if (text.empty() || text.size() > 10 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return false;
    }
    // Leading zeros are allowed but an all-zero value is not: "007" passes, "000" fails.
    return text.find_first_not_of('0') != std::string_view::npos;
}

// Every byte but ASCII letters and digits as %XX.
std::string percentEncoded(std::string_view segment) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(segment.size());
    for (const char c : segment) {
        const auto byte = static_cast<unsigned char>(c);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
            out += c;
        } else {
            out += '%';
            out += hex[byte >> 4];
            out += hex[byte & 0x0F];
        }
    }
    return out;
}

HostError httpError(int status) {
    // Status 0 stands for a transport failure with no HTTP reply; see call.
    return sharedIssue(
        "Firestore (HTTP " + std::to_string(status) + "). Hãy kiểm tra quyền truy cập sổ.", status);
}

// The first `count` code points of UTF-8 text.
std::string prefixCharacters(std::string_view text, std::size_t count) {
    std::size_t at = 0;
    std::size_t seen = 0;
    while (at < text.size()) {
        // Bytes not of the form 10xxxxxx start a code point. The loop stops on the lead byte of
        // code point count+1, so a multibyte character is never cut. For "héllo" with count 2, the
        // loop breaks at byte 3 and returns "hé".
        if ((static_cast<unsigned char>(text[at]) & 0xC0) != 0x80) {
            if (seen == count) {
                break;
            }
            ++seen;
        }
        ++at;
    }
    return std::string(text.substr(0, at));
}

}  // namespace

// --- the common helpers of the shared-notebook units ---------------------------------------------

namespace sharednotes {

// A listing record of a notebook document: {"id", "title", "role"}.
json listing(const json& document, const std::string& uid) {
    // Throws kNoAccess unless the document has a name, a fields object, a title, and a role for
    // uid that is owner, editor or viewer.
    const std::string* name = args::string(document, "name");
    const json* fields = args::find(document, "fields");
    if (name == nullptr || fields == nullptr || !fields->is_object()) {
        throw issue(kNoAccess);
    }
    const std::string* title = firestore::stringField(*fields, "title");
    const json* roles = firestore::mapField(*fields, "roles");
    const std::string* role = roles != nullptr ? firestore::stringField(*roles, uid) : nullptr;
    if (title == nullptr || role == nullptr ||
        (*role != "owner" && *role != "editor" && *role != "viewer")) {
        throw issue(kNoAccess);
    }
    const auto slash = name->rfind('/');
    // The id is the last segment of the document name, checked as an identifier.
    const std::string id =
        SharedNotebooks::identifier(slash == std::string::npos ? *name : name->substr(slash + 1));
    return {{"id", id}, {"title", *title}, {"role", *role}};
}

const json& argument(const json& request, std::string_view key) {
    // Missing keys give a reference to a static null, which every validator refuses as not a
    // string.
    static const json absent;
    const json* value = args::find(request, key);
    return value != nullptr ? *value : absent;
}

// Returns the fields only when the document has a name and a non-empty fields object with a uid
// string and an updatedAt timestamp; otherwise returns nullptr.
const json* sessionFields(const json& result) {
    const json* document = args::find(result, "document");
    if (document == nullptr || !document->is_object() ||
        args::string(*document, "name") == nullptr) {
        return nullptr;
    }
    const json* fields = args::find(*document, "fields");
    if (fields == nullptr || !fields->is_object() || fields->empty() ||
        firestore::stringField(*fields, "uid") == nullptr ||
        firestore::timestampField(*fields, "updatedAt") == nullptr) {
        return nullptr;
    }
    return fields;
}

// Splits on every '/' and keeps empty parts: "a//b" gives {"a","","b"}, "a/" gives {"a",""}, ""
// gives {""}. The views point into path, so path must outlive the result.
std::vector<std::string_view> segments(std::string_view path) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const auto slash = path.find('/', start);
        parts.push_back(path.substr(start, slash - start));
        if (slash == std::string_view::npos) {
            return parts;
        }
        start = slash + 1;
    }
}

std::string lowerCase(std::string_view text) {
    // Uses Unicode lowercasing with an explicit length, so the text need not end in NUL. The glib
    // buffer is freed through g_free, and a null result gives an empty string.
    const std::unique_ptr<gchar, decltype(&g_free)> lowered(
        g_utf8_strdown(text.data(), static_cast<gssize>(text.size())), &g_free);
    return lowered ? std::string(lowered.get()) : std::string();
}

}  // namespace sharednotes

// --- construction and transport -----------------------------------------------------------------

SharedNotebooks::SharedNotebooks(const Config& config, AccountService& account,
                                 GoogleDriveStore& drive)
    : config_(config),
      account_(account),
      drive_(drive),
      http_(config, HttpClient::Connections::kept),
      base_(config.service("firestore") + "/v1/" + std::string(documents)) {}

// A function-local static built on the first call; later calls return the same instance whatever
// config they pass.
SharedNotebooks& SharedNotebooks::shared(const Config& config) {
    static SharedNotebooks notebooks(config, AccountService::shared(config),
                                     GoogleDriveStore::shared(config));
    return notebooks;
}

void SharedNotebooks::checkOwner(const std::string& scope) const {
    // An empty scope and the guest scope are refused. Any other scope must equal the uid of the
    // login the vault holds now.
    if (scope.empty() || scope == guestScope) {
        throw issue(kSignInAgain);
    }
    const auto login = AccountVault::shared().read();
    if (!login || login->uid != scope) {
        throw issue(kSignInAgain);
    }
}

std::string SharedNotebooks::resource(std::string_view path) {
    // Builds the full document name used inside write bodies: `documents`, a slash, then the path.
    std::string name(documents);
    name += '/';
    name += path;
    return name;
}

json SharedNotebooks::call(const std::string& path, const std::string& uid,
                           const std::optional<json>& body, bool refresh) {
    // The token is fetched before the path is checked. refresh is true only on the 401 retry.
    const NotebookLogin login = account_.current(uid, refresh);
    // The path must begin with '/' for a document or ':' for a method such as :commit. It may hold
    // no blanks, '#' or '?', so it cannot add a query or fragment to the URL.
    if (path.empty() || (path.front() != '/' && path.front() != ':') ||
        path.find_first_of(" \t\r\n#?") != std::string::npos) {
        throw issue(kInvalidAddress);
    }
    HttpRequest request;
    request.url = base_ + path;
    request.timeout = kFirestoreWait;
    request.maxBodyBytes = kLargestReply;
    request.headers.push_back({"Authorization", "Bearer " + login.token});
    // With a body, the request is a POST with a JSON content type.
    if (body) {
        request.method = HttpMethod::post;
        request.body = jsontext::write(*body);
        request.headers.push_back({"Content-Type", "application/json"});
    }
    int status = 0;
    HttpResponse response;
    try {
        response = http_.send(request);
        status = response.status;
    } catch (const HostError& error) {
        // No HTTP reply: the transport's own failure is reported as status 0, as every other
        // status is; its wording could quote the address, never the token.
        if (error.domain() != "libcurl" && error.domain() != "file") {
            throw;
        }
    }
    // Runs after every reply, including failures, so nothing is returned once the vault's login
    // has changed during the request.
    checkOwner(uid);
    if (status == 200) {
        try {
            return json::parse(response.body);
        } catch (const json::exception& error) {
            throw platformError("json", error.what(), error.id);
        }
    }
    // Exactly one retry with a refreshed token; a second 401 ends in httpError(401).
    if (status == 401 && !refresh) {
        return call(path, uid, body, true);
    }
    throw httpError(status);
}

json SharedNotebooks::optionalDocument(const std::string& path, const std::string& uid) {
    std::string encoded;
    for (const auto segment : sharednotes::segments(path)) {
        encoded += '/';
        encoded += percentEncoded(segment);
    }
    try {
        return call(encoded, uid);
    } catch (const HostError& error) {
        // Only a shared-domain error with code 404 means absent and yields a JSON null; every
        // other failure is rethrown.
        if (error.domain() == domains::shared && error.code() == 404) {
            return nullptr;
        }
        throw;
    }
}

json SharedNotebooks::commit(json writes, const std::string& uid) {
    // All writes go in one :commit request, so Firestore applies them together or not at all.
    return call(":commit", uid, firestore::commitBody(std::move(writes)));
}

// --- validators ---------------------------------------------------------------------------------

std::string SharedNotebooks::identifier(const json& value) {
    // Both checks run on the JSON value, so a non-string, an empty text or a text longer than 128
    // characters fails here.
    if (!value.is_string() || !isIdentifier(value.get_ref<const std::string&>())) {
        throw issue(kInvalidIdentifier);
    }
    return value.get<std::string>();
}

std::string SharedNotebooks::digest(const json& value) {
    if (!value.is_string() || !isDigest(value.get_ref<const std::string&>())) {
        throw issue(kInvalidDigest);
    }
    return value.get<std::string>();
}

std::string SharedNotebooks::emailAddress(const json& value) {
    if (!value.is_string()) {
        throw issue(kInvalidEmail);
    }
    const auto& text = value.get_ref<const std::string&>();
    // An address is refused, not folded, when it is not already lowercase, so the stored form and
    // the compared form are always the same text.
    if (text.size() >= 255 ||
        !g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr) ||
        sharednotes::lowerCase(text) != text) {
        throw issue(kInvalidEmail);
    }
    // One "@" between a non-empty local part and a domain with a dot inside it; none of
    // blanks, "/", "#", "?" or "%" anywhere.
    const std::u32string codes = utf8::decode(text);
    std::size_t at = std::u32string::npos;
    for (std::size_t i = 0; i < codes.size(); ++i) {
        const char32_t c = codes[i];
        if (utf8::isWhitespace(c) || c == U'/' || c == U'#' || c == U'?' || c == U'%') {
            throw issue(kInvalidEmail);
        }
        if (c == U'@') {
            if (at != std::u32string::npos) {
                throw issue(kInvalidEmail);
            }
            at = i;
        }
    }
    if (at == std::u32string::npos || at == 0) {
        throw issue(kInvalidEmail);
    }
    const std::u32string_view domain = std::u32string_view(codes).substr(at + 1);
    bool innerDot = false;
    for (std::size_t i = 1; i + 1 < domain.size(); ++i) {
        innerDot = innerDot || domain[i] == U'.';
    }
    if (!innerDot) {
        throw issue(kInvalidEmail);
    }
    return text;
}

// Accepts only the document shapes listed below and returns the text unchanged. With writing set,
// the account lookup documents are refused.
std::string SharedNotebooks::path(const json& value, const std::string& doc, bool writing) {
    if (!value.is_string()) {
        throw issue(kMissingPath);
    }
    const auto& text = value.get_ref<const std::string&>();
    const auto parts = sharednotes::segments(text);
    const auto outside = [] {
        return issue(kOutsidePath);
    };
    if (parts.size() == 2 && parts[0] == "canvasEmailAccounts") {
        if (writing) {
            throw outside();
        }
        // The segment must itself be a valid email; the string converts to a JSON value for the
        // check.
        emailAddress(std::string(parts[1]));
        return text;
    }
    if (parts.size() == 2 && parts[0] == "canvasAccounts") {
        if (writing) {
            throw outside();
        }
        identifier(std::string(parts[1]));
        return text;
    }
    // Every notebook path must name doc as its second segment, which keeps reads and writes inside
    // the notebook the request was checked for.
    if (parts.size() < 2 || parts[1] != doc) {
        throw outside();
    }
    if (parts[0] == "canvases") {
        if (parts.size() == 2) {
            return text;
        }
        // A version path needs a positive decimal of at most 10 digits, e.g.
        // "canvases/X/versions/3".
        if (parts.size() == 4 && parts[2] == "versions" && isVersionNumber(parts[3])) {
            return text;
        }
        throw outside();
    }
    if (parts[0] == "driveCanvases") {
        if (parts.size() == 2) {
            return text;
        }
        if (parts.size() == 4 && parts[2] == "assets") {
            digest(std::string(parts[3]));
            return text;
        }
        if (parts.size() == 4 && (parts[2] == "changes" || parts[2] == "people")) {
            identifier(std::string(parts[3]));
            return text;
        }
        if (parts.size() == 4 && parts[2] == "locks" && parts[3] == "permissions") {
            return text;
        }
    }
    throw outside();
}

std::optional<std::string> SharedNotebooks::dataChannelSDP(const json& value) {
    // Texts over 40 000 bytes, or values that are not strings, give nullopt instead of throwing.
    if (!value.is_string() || value.get_ref<const std::string&>().size() > 40000) {
        return std::nullopt;
    }
    const auto& text = value.get_ref<const std::string&>();
    const std::u32string codes = utf8::decode(text);
    bool media = false;
    std::size_t start = 0;
    // The bound includes codes.size(), so a last line without a trailing newline is still checked.
    for (std::size_t i = 0; i <= codes.size(); ++i) {
        if (i < codes.size() && !utf8::isNewline(codes[i])) {
            continue;
        }
        const std::u32string_view line = std::u32string_view(codes).substr(start, i - start);
        if (line.starts_with(U"m=")) {
            // Any m= line other than an application one rejects the whole description, and at
            // least one such line is needed.
            if (!line.starts_with(U"m=application ")) {
                return std::nullopt;
            }
            media = true;
        }
        start = i + 1;
    }
    if (!media) {
        return std::nullopt;
    }
    return text;
}

std::string SharedNotebooks::elementKey(std::string_view page, std::string_view item) {
    std::string joined(page);
    // The NUL separator makes ("ab","c") and ("a","bc") hash to different keys.
    joined += '\0';
    joined += item;
    return sha256Hex(joined);
}

// --- entry --------------------------------------------------------------------------------------

json SharedNotebooks::handle(const std::string& op, const json& request) {
    // Without a scope the uid is guestScope, which checkOwner refuses, so nothing is routed.
    const std::string uid = args::stringOr(request, "scope", guestScope);
    checkOwner(uid);
    if (op == "sharedStatus") {
        return status(uid);
    }
    if (op == "sharedRegister") {
        return registerAccount(request, uid);
    }
    if (op == "sharedList") {
        return list(uid);
    }
    // Every op below needs a valid doc identifier; the account-level ops above do not.
    const std::string doc = identifier(sharednotes::argument(request, "doc"));
    if (op == "sharedGet" || op == "sharedCommit" || op == "sharedAllocate" ||
        op == "sharedMakeFolder" || op == "sharedUpload" || op == "sharedGrant") {
        return manage(op, request, doc, uid);
    }
    if (op == "sharedPresence" || op == "sharedPeers" || op == "sharedSignal" ||
        op == "sharedInbox" || op == "sharedCloseSignals") {
        return live(op, request, doc, uid);
    }
    if (op == "sharedMeta") {
        return meta(doc, uid);
    }
    if (op == "sharedBlockStatus" || op == "sharedSetBlock") {
        return block(op, request, doc, uid);
    }
    if (op == "sharedInk" || op == "sharedText") {
        return sendEdit(request, doc, uid, op == "sharedText");
    }
    if (op == "sharedAsset") {
        return asset(request, doc, uid);
    }
    if (op == "sharedChanges") {
        return changes(request, doc, uid);
    }
    throw issue(kUnsupported);
}

// --- notebook metadata and management -----------------------------------------------------------

json SharedNotebooks::meta(const std::string& doc, const std::string& uid) {
    // The notebook's manifest is JSON text stored in the "body" string field.
    json document = call("/canvases/" + doc, uid);
    const json* fields = args::find(document, "fields");
    const std::string* body = fields != nullptr ? firestore::stringField(*fields, "body") : nullptr;
    if (body == nullptr) {
        throw issue(kInvalidFormat);
    }
    json manifest;
    try {
        manifest = json::parse(*body);
    } catch (const json::exception& error) {
        throw platformError("json", error.what(), error.id);
    }
    const json* pages = args::find(manifest, "pages");
    // Only an integer from 1 to 2000 (a count given as text is no count).
    const std::int64_t pageCount =
        pages != nullptr && pages->is_number() ? args::integerValue(*pages).value_or(0) : 0;
    const std::string* archive = args::string(manifest, "archive");
    if (!manifest.is_object() || args::stringOr(manifest, "format", "") != kManifestFormat ||
        pageCount < 1 || pageCount > 2000 || archive == nullptr || !isDigest(*archive)) {
        throw issue(kInvalidFormat);
    }
    // listing adds id, title and the caller's role, and throws when the caller has no valid role.
    json record = sharednotes::listing(document, uid);
    json roles = json::object();
    // Roles are flattened from Firestore map values to plain strings; entries whose value is not a
    // string are dropped.
    if (const json* stored = firestore::mapField(*fields, "roles")) {
        for (const auto& [member, value] : stored->items()) {
            if (const std::string* role = firestore::stringField(*stored, member)) {
                roles[member] = *role;
            }
            (void)value;
        }
    }
    record["roles"] = std::move(roles);
    record["manifest"] = std::move(manifest);
    return record;
}

json SharedNotebooks::manage(const std::string& op, const json& request, const std::string& doc,
                             const std::string& uid) {
    if (op == "sharedGet") {
        return optionalDocument(path(sharednotes::argument(request, "path"), doc, false), uid);
    }
    if (op == "sharedCommit") {
        return commitChanges(request, doc, uid);
    }
    if (op == "sharedAllocate") {
        return drive_.allocateSharedID(uid);
    }
    if (op == "sharedMakeFolder" || op == "sharedUpload" || op == "sharedGrant") {
        return folderOperation(op, request, doc, uid);
    }
    throw issue(kInvalidManagement);
}

json SharedNotebooks::commitChanges(const json& request, const std::string& doc,
                                    const std::string& uid) {
    const json* changes = args::find(request, "changes");
    // Allows one or two changes, each of them a JSON object.
    if (changes == nullptr || !changes->is_array() || changes->empty() || changes->size() > 2 ||
        !std::all_of(changes->begin(), changes->end(),
                     [](const json& change) { return change.is_object(); })) {
        throw issue(kChangeCount);
    }
    json writes = json::array();
    for (const json& change : *changes) {
        // With writing set, the account lookup paths are refused here.
        const std::string target = path(sharednotes::argument(change, "path"), doc, true);

        // The time a change was based on: absent or null means none. Anything else but a short
        // text is refused rather than dropped, since dropping it would write over a newer
        // version and report success.
        std::optional<std::string> basedOn;
        if (const json* time = args::find(change, "time"); time != nullptr && !time->is_null()) {
            if (!time->is_string() || time->get_ref<const std::string&>().size() > 40) {
                throw issue(kInvalidTime);
            }
            basedOn = time->get<std::string>();
        }

        json write;
        if (args::boolean(change, "remove").value_or(false)) {
            const auto parts = sharednotes::segments(target);
            // Only locks and changes documents under driveCanvases/<doc> can be deleted.
            if (parts.size() != 4 || parts[0] != "driveCanvases" ||
                (parts[2] != "locks" && parts[2] != "changes")) {
                throw issue(kCannotDelete);
            }
            write = firestore::deleteWrite(resource(target));
            if (basedOn) {
                // With this precondition Firestore refuses the delete when the document's update
                // time is no longer basedOn.
                write["currentDocument"] = {{"updateTime", *basedOn}};
            }
        } else {
            const json* fields = args::find(change, "fields");
            if (fields == nullptr || !fields->is_object() || fields->empty()) {
                throw issue(kMissingContent);
            }
            firestore::UpdateOptions options;
            if (args::boolean(change, "stamp").value_or(false)) {
                options.stamped = {"updatedAt"};
            }
            // create and the updateTime precondition are passed through, so a write based on an
            // outdated version fails instead of overwriting.
            options.create = args::boolean(change, "create").value_or(false);
            options.updateTime = basedOn;
            write = firestore::updateWrite(resource(target), *fields, options);
        }
        writes.push_back(std::move(write));
    }
    return commit(std::move(writes), uid);
}

json SharedNotebooks::folderOperation(const std::string& op, const json& request,
                                      const std::string& doc, const std::string& uid) {
    // A missing Drive record comes back as null, so fields is null and the owner check below
    // throws kOwnerOnly.
    const json drive = optionalDocument("driveCanvases/" + doc, uid);
    const json* fields = args::find(drive, "fields");
    const std::string* owner =
        fields != nullptr ? firestore::stringField(*fields, "ownerUid") : nullptr;
    const std::string* root =
        fields != nullptr ? firestore::stringField(*fields, "folderId") : nullptr;
    const json* folders = fields != nullptr ? firestore::mapField(*fields, "folders") : nullptr;
    if (owner == nullptr || *owner != uid || root == nullptr || folders == nullptr) {
        throw issue(kOwnerOnly);
    }
    const std::string folder = identifier(sharednotes::argument(request, "folder"));
    // The folder must be the notebook's root folder or one of the folder ids in the folders map.
    bool known = folder == *root;
    for (const auto& [member, value] : folders->items()) {
        const std::string* id = firestore::stringField(*folders, member);
        known = known || (id != nullptr && *id == folder);
        (void)value;
    }
    if (!known) {
        throw issue(kForeignFolder);
    }

    if (op == "sharedMakeFolder") {
        const std::string title =
            "Quillory – " + prefixCharacters(args::stringOr(request, "title", ""), 120);
        drive_.sharedFolder(
            uid, folder, folder == *root ? std::nullopt : std::optional<std::string>(*root), title);
        return true;
    }

    if (op == "sharedUpload") {
        // Archives can only be uploaded into the root folder.
        if (folder != *root) {
            throw issue(kInvalidSharedFile);
        }
        const std::string file = identifier(sharednotes::argument(request, "file"));
        const std::string hash = digest(sharednotes::argument(request, "hash"));
        const std::string* text = args::string(request, "bytes");
        if (text == nullptr || text->size() >= kLongestUploadText) {
            throw issue(kInvalidSharedFile);
        }
        std::string bytes(base64::decodedSizeBound(text->size()), '\0');
        const auto length =
            base64::decodeInto(*text, reinterpret_cast<std::uint8_t*>(bytes.data()));
        // Sizes the notebook's download refuses are refused here, before anything is stored.
        if (!length || *length == 0 || *length > kLargestSharedFile) {
            throw issue(kInvalidSharedFile);
        }
        // The buffer was sized from an upper bound, so it is trimmed to the decoded length.
        bytes.resize(*length);
        drive_.putSharedArchive(uid, file, folder, hash, bytes);
        return true;
    }

    // sharedGrant
    const std::string email = emailAddress(sharednotes::argument(request, "email"));
    const std::string member = identifier(sharednotes::argument(request, "member"));
    const json person = optionalDocument("driveCanvases/" + doc + "/people/" + member, uid);
    const json* personFields = args::find(person, "fields");
    const std::string* personEmail =
        personFields != nullptr ? firestore::stringField(*personFields, "email") : nullptr;
    const std::string role = args::stringOr(request, "role", "");
    // The folders map is keyed by member uid, so this looks up the member's own folder.
    const std::string* ownFolder = firestore::stringField(*folders, member);
    const bool onOwnFolder = ownFolder != nullptr && *ownFolder == folder;
    // A writer grant needs the member's own folder. Reader or none is allowed on that folder or
    // the root. Any other role is refused; e.g. "writer" on the root fails unless it is the
    // member's folder.
    const bool allowed = role == "writer"                     ? onOwnFolder
                         : role == "reader" || role == "none" ? onOwnFolder || folder == *root
                                                              : false;
    // The email must match the one recorded in the member's people document, and the owner cannot
    // grant to themselves.
    if (personEmail == nullptr || *personEmail != email || member == uid || !allowed) {
        throw issue(kRecipientMismatch);
    }
    drive_.grantSharedFolder(uid, folder, email, role);
    return true;
}

}  // namespace quillory
