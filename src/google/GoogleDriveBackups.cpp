// Library backups and sync revisions in the private connection's hidden app-data folder.

#include <simdjson.h>

#include <algorithm>
#include <cctype>
#include <utility>

#include "account/AccountVault.h"
#include "core/Base64.h"
#include "core/Digest.h"
#include "core/HostError.h"
#include "core/Time.h"
#include "core/Uuid.h"
#include "google/GoogleDriveStore.h"

namespace quillory {

namespace {

using json = nlohmann::json;

// User-facing error texts; each is passed as it stands to issue() or driveIssue(), so changing one
// changes what the user reads.
constexpr const char* kInvalidOperation = "Thao tác Drive không hợp lệ.";
constexpr const char* kInvalidReply = "Phản hồi Drive không hợp lệ.";
constexpr const char* kInvalidList = "Danh sách Drive không hợp lệ.";
constexpr const char* kRepeatedPage = "Drive trả về trang lịch sử lặp.";
constexpr const char* kInvalidChat = "Sổ hội thoại không hợp lệ.";
constexpr const char* kChatAccountChanged = "Tài khoản đồng bộ hội thoại đã thay đổi.";
constexpr const char* kInvalidHistory = "Lịch sử tài liệu trên Drive không hợp lệ.";
constexpr const char* kChatWrongName = "Phiên bản chat không đúng tên.";
constexpr const char* kInvalidLinks = "Liên kết giữa các phiên bản Drive không hợp lệ.";
constexpr const char* kInvalidLibrary = "Bản sao thư viện không hợp lệ.";
constexpr const char* kNotThisLibrary = "Bản sao không thuộc thư viện này.";
constexpr const char* kRestoreMismatch = "Bản sao tải về không khớp nội dung đã lưu.";
constexpr const char* kCannotRead = "Không đọc được bản đồng bộ này từ Drive.";
constexpr const char* kReadMismatch = "Tệp tải xuống không khớp bản trên Drive.";
constexpr const char* kInvalidPublish = "Tệp gửi sang Android / Windows không hợp lệ.";
constexpr const char* kVersionChanged = "Phiên bản Drive đã thay đổi. Hãy mở lại danh sách.";
constexpr const char* kUploading = "Drive đang tải lên một bản sao.";
constexpr const char* kNoUploadSession = "Google chưa tạo được phiên tải lên.";

// Partial-response field mask for listings: a listed file carries only these fields, so any other
// field read from it is absent. Trashed files are excluded by the query instead.
constexpr const char* kListFields =
    "nextPageToken,files(id,name,size,createdTime,md5Checksum,description,appProperties)";
// Value of the "qyFormat" app property that marks a file as a library backup; isBackup() needs an
// exact match.
constexpr const char* kBackupFormat = "ipad-library-1";
// Name prefix of non-chat sync revisions. In chat mode it is replaced by "chat-" plus the
// notebook's SHA-256 hex plus "-".
constexpr const char* kRevisionPrefix = "scribbit-revision-";
// Upper bound in bytes for a published archive. It is also the read cap for a download whose
// listed size cannot be parsed.
constexpr std::uint64_t kLargestArchive = 0x10000000;

// Routes every error in this file through AccountVault::issue, so callers see one HostError shape.
HostError issue(const char* message) {
    return AccountVault::issue(message);
}

// Returns a pointer into `object`, which stays valid only while `object` lives unchanged. It is
// null when `object` is not an object, the key is missing, or the value is not a string.
const std::string* text(const json& object, const char* key) {
    if (!object.is_object()) {
        return nullptr;
    }
    const auto found = object.find(key);
    return found != object.end() && found->is_string() ? &found->get_ref<const std::string&>()
                                                       : nullptr;
}

// Copies the found string, otherwise the fallback. A value that is present but not a string, such
// as a numeric "size", also gives the fallback.
std::string textOr(const json& object, const char* key, const char* fallback) {
    const std::string* found = text(object, key);
    return found != nullptr ? *found : fallback;
}

// A file without "appProperties", or with a non-object one, gives null, because text() rejects
// non-objects.
const std::string* property(const json& file, const char* key) {
    const auto properties = file.find("appProperties");
    return properties != file.end() ? text(*properties, key) : nullptr;
}

// The length limit counts bytes. The cast to unsigned char keeps bytes above 0x7F from reaching
// isalnum as negative values.
bool matchesCharacters(const std::string& value, std::size_t most, bool allowDash) {
    return !value.empty() && value.size() <= most &&
           std::all_of(value.begin(), value.end(), [&](char c) {
               return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' ||
                      (allowDash && c == '-');
           });
}

// ^[A-Za-z0-9_-]{1,most}$
bool isIdentifier(const json& value, std::size_t most) {
    // Non-strings are rejected before get_ref, so get_ref cannot throw here.
    return value.is_string() && matchesCharacters(value.get_ref<const std::string&>(), most, true);
}

// ^[a-f0-9]{64}$
bool isDigest(const std::string& value) {
    // Only lowercase hex of exactly 64 digits passes. An uppercase "A" anywhere fails the check.
    return value.size() == 64 && std::all_of(value.begin(), value.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// Counts code points by skipping UTF-8 continuation bytes (10xxxxxx). For example, "é" (0xC3 0xA9)
// counts as 1, so the 199 limit in revision() is in characters, not bytes.
std::size_t characterCount(const std::string& value) {
    return static_cast<std::size_t>(std::count_if(value.begin(), value.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

// The reply shape of backup operations.
json summary(const json& file) {
    // Missing fields become "" and a missing size becomes "0", so every reply has the same four
    // string fields.
    return {{"id", textOr(file, "id", "")},
            {"name", textOr(file, "name", "")},
            {"created", textOr(file, "createdTime", "")},
            {"size", textOr(file, "size", "0")}};
}

// A file with no app properties, or with another format value, is not a backup.
bool isBackup(const json& file) {
    const std::string* format = property(file, "qyFormat");
    return format != nullptr && *format == kBackupFormat;
}

// The revision record of `file`, or none when its name does not carry `prefix`.
std::optional<json> revision(const json& file, const std::string& prefix, bool chat) {
    // A file whose name lacks the prefix is skipped quietly. A file that has the prefix but bad
    // metadata throws, which fails the whole listing.
    const std::string* name = text(file, "name");
    if (name == nullptr || !name->starts_with(prefix)) {
        return std::nullopt;
    }
    const std::string* id = text(file, "id");
    const std::string* description = text(file, "description");
    if (id == nullptr || description == nullptr) {
        throw issue(kInvalidHistory);
    }
    json described;
    // The revision's metadata lives in the file description as JSON text. A parse failure is
    // rethrown as a "json" platform error carrying nlohmann's error id.
    try {
        described = json::parse(*description);
    } catch (const json::exception& error) {
        throw platformError("json", error.what(), error.id);
    }
    const std::string* book = text(described, "book");
    const std::string* digest = text(described, "digest");
    // "parents" is looked up only in an object. Otherwise described.end() serves as a placeholder
    // and hasParents stays false.
    const auto parentsField = described.is_object() ? described.find("parents") : described.end();
    const bool hasParents = described.is_object() && parentsField != described.end();
    // A valid description has a book of 1 to 199 characters, a 64-digit lowercase hex digest, and,
    // if present, parents as an array of strings.
    if (!described.is_object() || book == nullptr || book->empty() || characterCount(*book) > 199 ||
        digest == nullptr || !isDigest(*digest) ||
        (hasParents && (!parentsField->is_array() ||
                        !std::all_of(parentsField->begin(), parentsField->end(),
                                     [](const json& p) { return p.is_string(); })))) {
        throw issue(kInvalidHistory);
    }
    // A chat revision's name must be exactly prefix + book, with book a UUID. For example,
    // "chat-<hash>-<uuid>.zip" is refused because of the extra ".zip".
    if (chat && (!Uuid::parse(*book) || *name != prefix + *book)) {
        throw issue(kChatWrongName);
    }
    // A missing "parents" is treated as an empty array, which marks a root revision.
    json parents = hasParents ? *parentsField : json::array();
    for (const auto& parent : parents) {
        const auto& value = parent.get_ref<const std::string&>();
        // A revision may not name itself as a parent. Empty parent ids and ids of 300 or more
        // bytes are also refused.
        if (value == *id || value.empty() || value.size() >= 300) {
            throw issue(kInvalidLinks);
        }
    }
    // The record keeps only checked fields, plus createdTime and size with the same defaults as
    // summary().
    return json{{"id", *id},
                {"book", *book},
                {"digest", *digest},
                {"parents", std::move(parents)},
                {"created", textOr(file, "createdTime", "")},
                {"size", textOr(file, "size", "0")}};
}

// The archive text of a library: a JSON object with "version" 1 and "books" an array of
// objects. Checked in one pass without building a tree (archives run to hundreds of MiB).
// A text that is not JSON throws the parser's error.
void checkLibraryText(const std::string& archive) {
    // The on-demand parser walks the text once and keeps no tree, so memory stays near the size of
    // the text.
    simdjson::ondemand::parser parser;
    // padded_string copies the archive into a buffer with the padding simdjson requires, so the
    // text is held twice while this runs.
    const simdjson::padded_string padded(archive);
    simdjson::ondemand::document document;
    bool versionOne = false;
    bool booksOfObjects = false;
    // Turns a simdjson error code into a "json" platform error carrying the numeric code.
    const auto fail = [](simdjson::error_code code) {
        throw platformError("json", simdjson::error_message(code), static_cast<int>(code));
    };
    if (const auto error = parser.iterate(padded).get(document); error) {
        fail(error);
    }
    simdjson::ondemand::json_type type;
    if (const auto error = document.type().get(type); error) {
        fail(error);
    }
    // A top-level value that is not an object reports kInvalidReply, not kInvalidLibrary.
    if (type != simdjson::ondemand::json_type::object) {
        throw issue(kInvalidReply);
    }
    simdjson::ondemand::object object;
    if (const auto error = document.get_object().get(object); error) {
        fail(error);
    }
    // Fields are visited once, in order. Values of other keys are left unread, and the iterator
    // skips them.
    for (auto field : object) {
        std::string_view key;
        if (const auto error = field.unescaped_key().get(key); error) {
            fail(error);
        }
        simdjson::ondemand::value value;
        if (const auto error = field.value().get(value); error) {
            fail(error);
        }
        // "version" must be a number equal to 1, so 1.0 passes and the string "1" fails. With
        // duplicate keys, the last occurrence decides.
        if (key == "version") {
            double number = 0;
            versionOne = value.get_double().get(number) == simdjson::SUCCESS && number == 1;
        } else if (key == "books") {
            simdjson::ondemand::array books;
            // A non-array "books" gives false. An empty array gives true, so an empty library is
            // accepted.
            booksOfObjects = value.get_array().get(books) == simdjson::SUCCESS;
            if (booksOfObjects) {
                for (auto book : books) {
                    simdjson::ondemand::json_type bookType;
                    if (const auto error = book.type().get(bookType); error) {
                        fail(error);
                    }
                    // One non-object book makes the result false. The loop still reads every
                    // element's type, so a structural error further on is still reported.
                    booksOfObjects =
                        booksOfObjects && bookType == simdjson::ondemand::json_type::object;
                }
            }
        }
    }
    // Anything after the object is not JSON.
    const char* rest = nullptr;
    // current_location() succeeds only if text remains after the top-level object. For example,
    // "{...} x" fails here as trailing content.
    if (document.current_location().get(rest) == simdjson::SUCCESS) {
        fail(simdjson::TRAILING_CONTENT);
    }
    // This runs after the trailing-content check, so a malformed tail reports the parser error
    // first.
    if (!versionOne || !booksOfObjects) {
        throw issue(kInvalidLibrary);
    }
}

// Accepts 1 to 19 ASCII digits and nothing else: no sign, spaces or empty text. Even 19 nines
// (about 1e19) stays under 2^64 (about 1.8e19), so stoull neither overflows nor throws.
std::optional<std::uint64_t> decimal(const std::string* value) {
    if (value == nullptr || value->empty() || value->size() > 19 ||
        !std::all_of(value->begin(), value->end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    return std::stoull(*value);
}

// Removes the owner from the busy set when the upload that added it ends.
class BusyEntry {
  public:
    // Holds references, so the mutex and set must outlive the entry. It is built only after
    // `owner` was inserted by this caller.
    BusyEntry(std::mutex& mutex, std::set<std::string>& busy, std::string owner)
        : mutex_(mutex), busy_(busy), owner_(std::move(owner)) {}
    // Erases under the lock, so the owner is freed whether the upload returns or throws.
    ~BusyEntry() {
        const std::lock_guard lock(mutex_);
        busy_.erase(owner_);
    }
    BusyEntry(const BusyEntry&) = delete;
    BusyEntry& operator=(const BusyEntry&) = delete;

  private:
    std::mutex& mutex_;
    std::set<std::string>& busy_;
    std::string owner_;
};

}  // namespace

// The SHA-256 hex of the owner is what goes into the "scribbitOwner" property and listing queries;
// the owner string itself does not.
std::string GoogleDriveStore::ownerTag(const std::string& owner) {
    return sha256Hex(owner);
}

std::vector<json> GoogleDriveStore::files(const std::string& owner, const std::string& token,
                                          bool chat) {
    // The "-chats" suffix keeps chat revisions in a listing apart from backups and other revisions
    // of the same owner.
    const std::string tag = ownerTag(owner) + (chat ? "-chats" : "");
    // The tag is hex, plus "-chats", so quoting it into the query needs no escaping. A page holds
    // at most 1000 files.
    std::map<std::string, std::string> query = {
        {"spaces", "appDataFolder"},
        {"q",
         "trashed = false and appProperties has { key='scribbitOwner' and value='" + tag + "' }"},
        {"fields", kListFields},
        {"pageSize", "1000"}};
    std::vector<json> found;
    // Remembers every page token already followed, so a token Drive hands back twice ends the loop
    // instead of cycling.
    std::set<std::string> seenTokens;
    while (true) {
        const json page = replyObject(fetch(address("files", query), token, HttpMethod::get).body);
        // Each page passes guardOwner(owner) before its files are kept, as after every fetch in
        // this file.
        guardOwner(owner);
        const auto list = page.find("files");
        // A page with no "files" array fails even when it would be empty, and so does a page with
        // any non-object entry.
        if (list == page.end() || !list->is_array() ||
            !std::all_of(list->begin(), list->end(), [](const json& f) { return f.is_object(); })) {
            throw issue(kInvalidList);
        }
        found.insert(found.end(), list->begin(), list->end());
        const std::string* next = text(page, "nextPageToken");
        if (next == nullptr) {
            return found;
        }
        // A token seen before throws kRepeatedPage.
        if (!seenTokens.insert(*next).second) {
            throw issue(kRepeatedPage);
        }
        query["pageToken"] = *next;
    }
}

// Two-step resumable upload: a POST of the metadata returns a session URL in Location, then a PUT
// sends the content there. Only one upload per owner may run at a time.
json GoogleDriveStore::uploadNew(const json& metadata, std::string_view content,
                                 const std::string& owner, const std::string& token,
                                 const std::string& contentType) {
    {
        const std::lock_guard lock(mutex_);
        // When the insert fails, the throw happens before a BusyEntry exists, so the other
        // upload's entry is left in place.
        if (!busy_.insert(owner).second) {
            // Another upload of this owner is running: its entry is not ours to remove.
            throw issue(kUploading);
        }
    }
    // From here on, every return or throw clears the busy mark.
    const BusyEntry entry(mutex_, busy_, owner);
    guardOwner(owner);
    const std::string described = metadata.dump();
    // The X-Upload-Content-Type and X-Upload-Content-Length headers announce the media type and
    // byte count the later PUT will send, as the resumable protocol expects.
    const Fetched session = fetch(uploadEndpoint_, token, HttpMethod::post, described,
                                  {{"Content-Type", "application/json; charset=utf-8"},
                                   {"X-Upload-Content-Type", contentType},
                                   {"X-Upload-Content-Length", std::to_string(content.size())}});
    const auto location = session.response.header("Location");
    std::string_view path = location ? *location : std::string_view();
    if (const auto scheme = path.find("://"); scheme != std::string_view::npos) {
        path.remove_prefix(scheme + 3);
        path.remove_prefix(std::min(path.find('/'), path.size()));
    } else {
        path = {};
    }
    // A missing Location, a value without a scheme, or any other path throws kNoUploadSession
    // before content is sent.
    if (!path.starts_with("/upload/drive/")) {
        throw issue(kNoUploadSession);
    }
    guardOwner(owner);
    // The PUT goes to the full Location value, including its query.
    const Fetched stored = fetch(std::string(*location), token, HttpMethod::put, content,
                                 {{"Content-Type", contentType}});
    guardOwner(owner);
    // Drive answers the PUT with the stored file, which summary() reduces to the reply shape.
    return summary(replyObject(stored.body));
}

json GoogleDriveStore::backupOperation(const std::string& op, const json& request,
                                       const std::string& owner) {
    static const std::set<std::string> kOperations = {"driveList",         "driveBackup",
                                                      "driveRestore",      "drivePlatformList",
                                                      "drivePlatformRead", "drivePlatformPublish"};
    // An unknown operation is refused before any token or network use.
    if (!kOperations.contains(op)) {
        throw driveIssue(kInvalidOperation);
    }
    guardOwner(owner);
    std::string prefix = kRevisionPrefix;
    bool chat = false;
    // A string "chatNotebook" switches to chat mode, allowed only for drivePlatform* operations.
    // It needs a notebook id of up to 128 characters and a non-empty chatEmail.
    if (const auto notebook = request.find("chatNotebook");
        notebook != request.end() && notebook->is_string()) {
        const std::string* email = text(request, "chatEmail");
        if (!op.starts_with("drivePlatform") || !isIdentifier(*notebook, 128) || email == nullptr ||
            email->empty()) {
            throw issue(kInvalidChat);
        }
        const auto grant = GoogleGrantVault(GoogleGrantVault::privateDrive).read(owner);
        // chatEmail must match, by sameEmail, the email of the stored private Drive grant;
        // otherwise kChatAccountChanged is thrown.
        if (!grant || !sameEmail(grant->email, *email)) {
            throw issue(kChatAccountChanged);
        }
        // Hashing the notebook id gives each notebook its own name prefix, so revisions of
        // different notebooks never share names.
        prefix = "chat-" + sha256Hex(notebook->get<std::string>()) + "-";
        chat = true;
    }
    // The private connection's token (false); the shared-notebook code passes true.
    const std::string token = access(owner, false).access;

    // Lists backups newest first by comparing createdTime text. stable_sort keeps Drive's order
    // for equal times, and files without a time ("") come last.
    if (op == "driveList") {
        std::vector<json> backups;
        for (auto& file : files(owner, token, false)) {
            if (isBackup(file)) {
                backups.push_back(std::move(file));
            }
        }
        std::stable_sort(backups.begin(), backups.end(), [](const json& a, const json& b) {
            return textOr(a, "createdTime", "") > textOr(b, "createdTime", "");
        });
        json list = json::array();
        for (const auto& file : backups) {
            list.push_back(summary(file));
        }
        return list;
    }

    if (op == "driveBackup") {
        // The archive must arrive as a string "text"; otherwise kInvalidOperation is thrown.
        const std::string* archive = text(request, "text");
        if (archive == nullptr) {
            throw driveIssue(kInvalidOperation);
        }
        // The archive is validated before hashing or any upload.
        checkLibraryText(*archive);
        const std::string digest = sha256Hex(*archive);
        // If any listed file of the owner already carries this SHA-256, its summary is returned
        // and nothing is uploaded.
        for (const auto& file : files(owner, token, false)) {
            const std::string* stored = property(file, "sha256");
            if (stored != nullptr && *stored == digest) {
                return summary(file);
            }
        }
        // The file name embeds the current time in ISO 8601. The "sha256" property is what later
        // dedupe and restore checks read.
        const json metadata = {
            {"name", "Quillory-iPad-" + timefmt::formatIso8601(Clock::current().now()) + ".json"},
            {"parents", {"appDataFolder"}},
            {"mimeType", "application/json"},
            {"appProperties",
             {{"scribbitOwner", ownerTag(owner)},
              {"qyFormat", kBackupFormat},
              {"sha256", digest}}}};
        return uploadNew(metadata, *archive, owner, token, "application/json");
    }

    if (op == "driveRestore") {
        const auto id = request.find("id");
        // The id must be a path-safe identifier and must appear in this owner's listing as a
        // backup with a digest. Any other file is refused.
        if (id == request.end() || !isIdentifier(*id, 200)) {
            throw issue(kNotThisLibrary);
        }
        const auto listed = files(owner, token, false);
        const auto file = std::find_if(listed.begin(), listed.end(), [&](const json& f) {
            const std::string* fileId = text(f, "id");
            return fileId != nullptr && *fileId == id->get<std::string>();
        });
        if (file == listed.end() || !isBackup(*file) || property(*file, "sha256") == nullptr) {
            throw issue(kNotThisLibrary);
        }
        const std::string expected = *property(*file, "sha256");
        // Read no more than the listing promised (and one byte to notice more).
        const auto size = decimal(text(*file, "size"));
        std::string bytes = download(id->get<std::string>(), token,
                                     size ? *size + 1 : kLargestArchive, kRestoreMismatch);
        guardOwner(owner);
        // Besides the hash, the bytes must be valid UTF-8, because they are returned as a JSON
        // string value.
        if (sha256Hex(bytes) != expected || !simdjson::validate_utf8(bytes.data(), bytes.size())) {
            throw issue(kRestoreMismatch);
        }
        return bytes;
    }

    // Sync revisions.
    const auto listed = files(owner, token, chat);
    std::vector<json> revisions;
    for (const auto& file : listed) {
        // Files with other names are skipped. One malformed revision throws for the whole
        // operation.
        if (auto record = revision(file, prefix, chat)) {
            revisions.push_back(std::move(*record));
        }
    }
    // Records come back in Drive's listing order, unsorted.
    if (op == "drivePlatformList") {
        return revisions;
    }

    if (op == "drivePlatformRead") {
        const auto id = request.find("id");
        if (id == request.end() || !isIdentifier(*id, 200)) {
            throw issue(kCannotRead);
        }
        // The id must name both a parsed revision and a listing entry, since the size and
        // md5Checksum come from the raw listing.
        const auto record = std::find_if(revisions.begin(), revisions.end(),
                                         [&](const json& r) { return r["id"] == *id; });
        const auto file = std::find_if(listed.begin(), listed.end(),
                                       [&](const json& f) { return f.value("id", "") == *id; });
        const auto size = file != listed.end() ? decimal(text(*file, "size")) : std::nullopt;
        const std::string* md5 = file != listed.end() ? text(*file, "md5Checksum") : nullptr;
        // The size must be 1 to kLargestArchive bytes and an md5Checksum must be present.
        if (record == revisions.end() || !size || *size < 1 || *size > kLargestArchive ||
            md5 == nullptr) {
            throw issue(kCannotRead);
        }
        // The read is capped at size + 1. The result must then match the size exactly and the MD5
        // that Drive reported.
        const std::string bytes = download(id->get<std::string>(), token, *size + 1, kReadMismatch);
        guardOwner(owner);
        if (bytes.size() != *size || md5Hex(bytes) != *md5) {
            throw issue(kReadMismatch);
        }
        // The archive is binary, so it is returned base64-encoded beside the revision's book and
        // digest.
        return {{"book", (*record)["book"]},
                {"digest", (*record)["digest"]},
                {"archive", base64::encode(bytes)}};
    }

    // drivePlatformPublish
    const auto book = request.find("book");
    const std::string* digest = text(request, "digest");
    const auto parents = request.find("parents");
    const std::string* archive = text(request, "archive");
    // A publish needs a book id of up to 128 characters, a lowercase hex digest, a parents array
    // and the archive as a base64 string.
    if (book == request.end() || !isIdentifier(*book, 128) || digest == nullptr ||
        !isDigest(*digest) || parents == request.end() || !parents->is_array() ||
        archive == nullptr) {
        throw issue(kInvalidPublish);
    }
    std::set<std::string> parentSet;
    for (const auto& parent : *parents) {
        // Parents must be strings and distinct; a repeated parent is refused.
        if (!parent.is_string() || !parentSet.insert(parent.get<std::string>()).second) {
            throw issue(kInvalidPublish);
        }
    }
    // A root revision (no parents) and any chat revision need a UUID book. A non-chat revision
    // with parents may use any identifier.
    if ((parentSet.empty() || chat) && !Uuid::parse(book->get<std::string>())) {
        throw issue(kInvalidPublish);
    }
    // The limit is checked on the encoded length first, so an oversized payload is refused without
    // being decoded.
    if (base64::decodedSizeBound(archive->size()) > kLargestArchive + 2) {
        throw issue(kInvalidPublish);
    }
    const auto bytes = base64::decode(*archive);
    // After decoding, the bytes must fit the limit and begin with the ZIP local header signature
    // "PK\x03\x04".
    if (!bytes || bytes->size() > kLargestArchive || bytes->size() < 4 || (*bytes)[0] != 'P' ||
        (*bytes)[1] != 'K' || (*bytes)[2] != 3 || (*bytes)[3] != 4) {
        throw issue(kInvalidPublish);
    }
    std::vector<json> sameBook;
    for (const auto& record : revisions) {
        if (record["book"] == *book) {
            sameBook.push_back(record);
        }
    }
    // A repeat publish returns the existing record when the digest and the parent set match. Order
    // does not matter: ["b","a"] matches recorded ["a","b"].
    for (const auto& record : sameBook) {
        std::set<std::string> recorded;
        for (const auto& parent : record["parents"]) {
            recorded.insert(parent.get<std::string>());
        }
        if (record["digest"] == *digest && recorded == parentSet) {
            return record;
        }
    }
    // Every parent must be an existing revision of the same book. Otherwise the caller's view is
    // stale and kVersionChanged asks for a reload.
    for (const auto& parent : parentSet) {
        if (std::none_of(sameBook.begin(), sameBook.end(),
                         [&](const json& r) { return r["id"] == parent; })) {
            throw issue(kVersionChanged);
        }
    }
    // A chat name is prefix + book, one name per book as revision() demands. Other revisions get a
    // random uppercase UUID and ".zip".
    const std::string name =
        chat ? prefix + book->get<std::string>() : prefix + Uuid::random().uppercase() + ".zip";
    // The description holds book, parents as sent and digest; revision() parses it back when
    // listing.
    const json metadata = {
        {"name", name},
        {"parents", {"appDataFolder"}},
        {"mimeType", "application/zip"},
        {"appProperties", {{"scribbitOwner", ownerTag(owner) + (chat ? "-chats" : "")}}},
        {"description", json{{"book", *book}, {"parents", *parents}, {"digest", *digest}}.dump()}};
    // Views the decoded bytes as chars without copying, for the upload body.
    const std::string_view archiveBytes(reinterpret_cast<const char*>(bytes->data()),
                                        bytes->size());
    return uploadNew(metadata, archiveBytes, owner, token, "application/zip");
}

}  // namespace quillory
