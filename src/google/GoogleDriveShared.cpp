// The Drive half of shared notebooks, in the owner's own Drive through the sharing connection:
// folders, content-addressed archives and per-user folder permissions.

#include <fcntl.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

#include "account/AccountVault.h"
#include "core/Digest.h"
#include "core/FileHandle.h"
#include "core/Files.h"
#include "core/HostError.h"
#include "core/Utf8.h"
#include "google/GoogleDriveStore.h"

namespace quillory {

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// User-facing error texts, passed as they stand to issue() or driveIssue().
constexpr const char* kInvalidOperation = "Thao tác Drive không hợp lệ.";
constexpr const char* kInvalidAddress = "Địa chỉ Drive không hợp lệ.";
constexpr const char* kInvalidReply = "Phản hồi Drive không hợp lệ.";
constexpr const char* kNoFileId = "Drive chưa cấp mã tệp.";
constexpr const char* kFolderChanged = "Thư mục cộng tác đã thay đổi.";
constexpr const char* kUploadMismatch = "Mã kiểm tra tệp tải lên không khớp.";
constexpr const char* kOtherFileId = "Drive trả về mã tệp khác với yêu cầu.";
constexpr const char* kOtherFolder = "Tệp Drive thuộc thư mục khác.";
constexpr const char* kInvalidShared = "Tệp chia sẻ không hợp lệ.";
constexpr const char* kSizeMismatch = "Kích thước tệp chia sẻ không khớp.";
constexpr const char* kChecksumMismatch = "Tệp chia sẻ có mã kiểm tra không khớp.";
constexpr const char* kRepeatedPermissions = "Drive trả về trang quyền truy cập lặp.";
constexpr const char* kOwnerPermission = "Không thể đổi quyền chủ sổ.";

// The MIME type Drive uses for folders; sharedFolder() requires it when checking an existing id.
constexpr const char* kFolderType = "application/vnd.google-apps.folder";
constexpr const char* kArchiveType = "application/octet-stream";
constexpr const char* kPermissionFields = "nextPageToken,permissions(id,role,emailAddress)";
// Longest folder title sent, in code points, not bytes.
constexpr std::size_t kLongestTitle = 160;
constexpr std::int64_t kLargestSharedFile = 0xC800000;  // 200 MiB
// Time allowed for one shared-file download.
constexpr auto kDownloadWait = 120s;

HostError issue(std::string message) {
    return AccountVault::issue(std::move(message));
}

// ^[A-Za-z0-9_-]{1,most}$
bool isIdentifier(const std::string& value, std::size_t most) {
    return !value.empty() && value.size() <= most &&
           std::all_of(value.begin(), value.end(), [](char c) {
               return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-';
           });
}

// Non-strings are refused before the string is read.
bool isIdentifier(const json& value, std::size_t most) {
    return value.is_string() && isIdentifier(value.get_ref<const std::string&>(), most);
}

// An id that becomes part of a request path must stay one path segment.
void checkSegment(const std::string& id) {
    // The character set keeps '/', '?' and '%' out, so an id such as "x/permissions" cannot change
    // the request path.
    if (!isIdentifier(id, 200)) {
        throw issue(kInvalidAddress);
    }
}

// Drive's answer that the chosen id is taken (the status error carries the HTTP status).
bool isConflict(const HostError& error) {
    // fetch raises this with the HTTP status as the code. For the chosen-id creates in this file,
    // 409 means the id is already in use.
    return error.domain() == domains::drive && error.code() == 409;
}

bool hasString(const json& object, const char* key, const std::string& value) {
    const auto found = object.find(key);
    return found != object.end() && found->is_string() &&
           found->get_ref<const std::string&>() == value;
}

// A missing or non-boolean "trashed" counts as not trashed.
bool isTrashed(const json& file) {
    const auto trashed = file.find("trashed");
    return trashed != file.end() && trashed->is_boolean() && trashed->get<bool>();
}

bool hasParent(const json& file, const std::string& parent) {
    const auto parents = file.find("parents");
    return parents != file.end() && parents->is_array() &&
           std::any_of(parents->begin(), parents->end(), [&](const json& p) {
               return p.is_string() && p.get_ref<const std::string&>() == parent;
           });
}

// The first `most` characters (code points) of `text`; bytes that are no UTF-8 become U+FFFD,
// which Drive would refuse to store otherwise.
std::string firstCharacters(const std::string& text, std::size_t most) {
    // Decodes to code points, keeps the first `most`, and encodes again. For example, a
    // 200-character title keeps 160 characters, however many bytes each takes.
    const std::u32string characters = utf8::decode(text);
    return utf8::encode(std::u32string_view(characters).substr(0, most));
}

// std::tolower in the default locale changes only A–Z, so the email comparison ignores ASCII case
// alone.
std::string lowered(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// A private (0600) file in the temporary folder that is removed when the object dies, whatever
// happened to it meanwhile.
class TemporaryDownload {
  public:
    // mkostemp fills in the XXXXXX and creates a new file with mode 0600. The descriptor closes
    // when `created` leaves scope; only the name is kept.
    TemporaryDownload() {
        std::error_code error;
        const std::filesystem::path folder = std::filesystem::temp_directory_path(error);
        if (error) {
            files::throwError("find the temporary folder", folder, error.value());
        }
        std::string name = (folder / "quillory-shared-XXXXXX").string();
        const FileHandle created(::mkostemp(name.data(), O_CLOEXEC));
        if (created.get() < 0) {
            files::throwError("create", name, errno);
        }
        // The path is tracked only after creation succeeded, so a failure throws before anything
        // is tracked.
        removed_.emplace(std::move(name));
    }

    const std::filesystem::path& path() const { return removed_->path(); }

  private:
    std::optional<RemovedWhenDone> removed_;
};

}  // namespace

// Asks Drive for one file id in the "drive" space. Callers pass it to sharedFolder() or
// putSharedArchive(), so a create can be retried under the same id.
std::string GoogleDriveStore::allocateSharedID(const std::string& owner) {
    const std::string token = access(owner, true).access;
    const Fetched fetched = fetch(
        address("files/generateIds", {{"space", "drive"}, {"count", "1"}}), token, HttpMethod::get);
    guardOwner(owner);
    const json reply = replyObject(fetched.body);
    const auto ids = reply.find("ids");
    // The reply needs a non-empty array of strings whose first entry is an identifier of up to 128
    // characters.
    if (ids == reply.end() || !ids->is_array() || ids->empty() ||
        !std::all_of(ids->begin(), ids->end(), [](const json& id) { return id.is_string(); }) ||
        !isIdentifier(ids->front(), 128)) {
        throw issue(kNoFileId);
    }
    return ids->front().get<std::string>();
}

void GoogleDriveStore::sharedFolder(const std::string& owner, const std::string& file,
                                    const std::optional<std::string>& parent,
                                    const std::string& title) {
    const std::string token = access(owner, true).access;
    // The id goes into a request path only in the conflict branch, but it is checked first in
    // every case.
    checkSegment(file);
    json metadata = {
        {"name", firstCharacters(title, kLongestTitle)}, {"id", file}, {"mimeType", kFolderType}};
    if (parent) {
        metadata["parents"] = json::array({*parent});
    }
    try {
        fetch(address("files"), token, HttpMethod::post, metadata.dump(),
              {{"Content-Type", "application/json"}});
    } catch (const HostError& error) {
        // Errors other than a 409 propagate unchanged.
        if (!isConflict(error)) {
            throw;
        }
        // The id is taken: fine when it is this very folder, where it was asked to be.
        const json existing =
            replyObject(fetch(address("files/" + file, {{"fields", "id,mimeType,parents,trashed"}}),
                              token, HttpMethod::get)
                            .body);
        // An existing id counts as this folder only if it is a live folder with that id, under the
        // requested parent when one is given. Without a parent, its location is not checked.
        if (!hasString(existing, "id", file) || !hasString(existing, "mimeType", kFolderType) ||
            isTrashed(existing) || (parent && !hasParent(existing, *parent))) {
            throw issue(kFolderChanged);
        }
    }
    guardOwner(owner);
}

void GoogleDriveStore::putSharedArchive(const std::string& owner, const std::string& file,
                                        const std::string& folder, const std::string& digest,
                                        std::string_view bytes) {
    guardOwner(owner);
    checkSegment(file);
    // Bytes that do not hash to `digest` are refused before any network use. The file name and the
    // "scribbitSha256" property both come from the digest.
    if (sha256Hex(bytes) != digest) {
        throw issue(kUploadMismatch);
    }
    const std::string token = access(owner, true).access;
    const json metadata = {{"id", file},
                           {"name", "scribbit-" + digest + ".bin"},
                           {"parents", json::array({folder})},
                           {"mimeType", kArchiveType},
                           {"appProperties", {{"scribbitSha256", digest}}}};
    json stored;
    try {
        // uploadNew() enforces one upload per owner, so a concurrent upload for the same owner
        // fails here with its busy error.
        stored = uploadNew(metadata, bytes, owner, token, kArchiveType);
    } catch (const HostError& error) {
        if (!isConflict(error)) {
            throw;
        }
        // Stored before (a repeat, or an answer that got lost): it counts once it is in the
        // folder and its content is the one meant.
        const json existing = replyObject(
            fetch(address("files/" + file, {{"fields", "parents,trashed"}}), token, HttpMethod::get)
                .body);
        // The earlier file must sit in this folder and not be trashed.
        if (!hasParent(existing, folder) || isTrashed(existing)) {
            throw issue(kOtherFolder);
        }
        // Downloads the stored file in full and checks its size and digest. The bytes are
        // discarded; only a mismatch (a throw) matters.
        sharedAsset(owner, file, static_cast<std::int64_t>(bytes.size()), digest);
        return;
    }
    // Drive must have stored the file under the requested id.
    if (!hasString(stored, "id", file)) {
        throw issue(kOtherFileId);
    }
}

std::string GoogleDriveStore::sharedAsset(const std::string& owner, const std::string& file,
                                          std::int64_t size, const std::string& digest) {
    guardOwner(owner);
    // The expected size must be 1 byte to 200 MiB, and the id path-safe.
    if (!isIdentifier(file, 200) || size < 1 || size > kLargestSharedFile) {
        throw issue(kInvalidShared);
    }
    const std::string token = access(owner, true).access;
    // The temporary file is removed when this function exits, including on a throw.
    const TemporaryDownload temporary;
    HttpRequest request;
    request.url = address("files/" + file, {{"alt", "media"}});
    request.headers = {{"Authorization", "Bearer " + token}};
    request.timeout = kDownloadWait;
    // One byte past the expected size is enough to know the file is longer.
    request.maxBodyBytes = static_cast<std::uint64_t>(size) + 1;
    // The body is written to the temporary file, not kept in memory while it arrives.
    request.saveTo = temporary.path();
    // Only the file itself is written down: any other answer stops before its body.
    request.onHead = [](const HttpResponseHead& head) {
        // Any status other than 200 throws before the body is saved, with the status in the
        // message.
        if (head.status != 200) {
            throw issue("Drive chưa mở được tệp của sổ cộng tác (HTTP " +
                        std::to_string(head.status) + ").");
        }
    };
    try {
        http_.send(request);
    } catch (const HttpClient::BodyTooLarge&) {
        throw issue(kSizeMismatch);
    }
    guardOwner(owner);
    // The file is read back whole, then checked against the exact size and the SHA-256 digest.
    std::string bytes = files::readAll(temporary.path());
    if (bytes.size() != static_cast<std::uint64_t>(size)) {
        throw issue(kSizeMismatch);
    }
    if (sha256Hex(bytes) != digest) {
        throw issue(kChecksumMismatch);
    }
    return bytes;
}

// Finds the folder permission whose email matches, ignoring case, then creates, changes or deletes
// it, or does nothing when the role already matches.
void GoogleDriveStore::grantSharedFolder(const std::string& owner, const std::string& folder,
                                         const std::string& email, const std::string& role) {
    const std::string token = access(owner, true).access;
    checkSegment(folder);
    // The role must be reader, writer or "none", where "none" removes access.
    if (email.empty() || (role != "reader" && role != "writer" && role != "none")) {
        throw driveIssue(kInvalidOperation);
    }
    const std::string permissions = "files/" + folder + "/permissions";
    std::map<std::string, std::string> query = {{"fields", kPermissionFields}, {"pageSize", "100"}};
    std::set<std::string> seenTokens;
    std::optional<json> found;
    while (true) {
        const json page =
            replyObject(fetch(address(permissions, query), token, HttpMethod::get).body);
        guardOwner(owner);
        const auto list = page.find("permissions");
        if (list == page.end() || !list->is_array()) {
            throw issue(kInvalidReply);
        }
        // The first matching permission wins, and the rest of the page is not scanned.
        for (const json& permission : *list) {
            const auto mail =
                permission.is_object() ? permission.find("emailAddress") : permission.end();
            if (permission.is_object() && mail != permission.end() && mail->is_string() &&
                lowered(mail->get<std::string>()) == lowered(email)) {
                found = permission;
                break;
            }
        }
        const auto next = page.find("nextPageToken");
        // Paging stops on a match, on a missing token, or on a token that is not a string.
        if (found || next == page.end() || !next->is_string()) {
            break;
        }
        if (!seenTokens.insert(next->get<std::string>()).second) {
            throw issue(kRepeatedPermissions);
        }
        query["pageToken"] = next->get<std::string>();
    }

    if (!found) {
        // With no permission and role "none", there is nothing to remove.
        if (role == "none") {
            return;
        }
        const json created = {{"type", "user"}, {"emailAddress", email}, {"role", role}};
        // A new user permission is added without Drive's notification email.
        fetch(address(permissions, {{"sendNotificationEmail", "false"}}), token, HttpMethod::post,
              created.dump(), {{"Content-Type", "application/json"}});
        guardOwner(owner);
        return;
    }
    const auto id = found->find("id");
    const auto current = found->find("role");
    // The permission id must be path-safe. An "owner" role, or a missing one, is never changed.
    if (id == found->end() || !isIdentifier(*id, 200) || current == found->end() ||
        !current->is_string() || *current == "owner") {
        throw issue(kOwnerPermission);
    }
    // A matching role sends no request.
    if (*current == role) {
        return;
    }
    const std::string one = address(permissions + "/" + id->get<std::string>());
    // "none" deletes the permission; any other role is patched in place.
    if (role == "none") {
        fetch(one, token, HttpMethod::delete_);
    } else {
        fetch(one, token, HttpMethod::patch, json{{"role", role}}.dump(),
              {{"Content-Type", "application/json"}});
    }
    guardOwner(owner);
}

}  // namespace quillory
