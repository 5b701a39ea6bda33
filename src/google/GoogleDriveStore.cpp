/*
 * Handles Drive connections for a library owner: it checks that a request's owner is the signed-in
 * account, builds Drive v3 addresses and sends bearer-token requests only to allowed hosts. It
 * also reads, renews, stores and clears each owner's private or sharing grant in a
 * GoogleGrantVault slot. Bridge requests enter through handle, which takes the owner from the
 * request's "scope" string, answers driveStatus and driveDisconnect itself and passes every other
 * op to backupOperation. access and connect call guardOwner again after each network wait and
 * before writing, so a sign-out during the wait stops the write. busy_, read under mutex_, tells
 * whether an owner has a backup upload in flight.
 */
#include "google/GoogleDriveStore.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "account/AccountService.h"
#include "account/AccountVault.h"
#include "core/Config.h"
#include "core/HostError.h"

namespace quillory {

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// Failure texts passed to AccountVault::issue, one for each way a request is refused below.
constexpr const char* kSignInRightAccount = "Hãy đăng nhập đúng tài khoản Quillory.";
constexpr const char* kInvalidAddress = "Địa chỉ Drive không hợp lệ.";
constexpr const char* kInvalidTransfer = "Địa chỉ tải Drive không hợp lệ.";
constexpr const char* kConnectDrive = "Hãy kết nối Google Drive.";
constexpr const char* kReconnectDrive = "Hãy kết nối lại Google Drive.";
constexpr const char* kNotRenewed = "Chưa làm mới được phiên Drive.";
constexpr const char* kConnectionChanged = "Kết nối Drive đã thay đổi.";
constexpr const char* kSameEmail =
    "Để cộng tác, hãy chọn tài khoản Google cùng email với hồ sơ Quillory đã xác minh.";
constexpr const char* kMissingScope = "Thiếu quyền cho kết nối Drive đã chọn.";
constexpr const char* kInvalidReply = "Phản hồi Drive không hợp lệ.";
constexpr const char* kOtherAccount =
    "Quyền Drive thuộc một tài khoản Google khác. Hãy chọn lại tài khoản Drive.";
constexpr const char* kDisconnectFirst =
    "Hãy ngắt kết nối Drive hiện tại trước khi chọn tài khoản Drive khác.";
constexpr const char* kSavingCopy = "Drive đang lưu một bản sao.";

// Each Drive request, whether metadata or file body, may take up to two minutes.
constexpr auto kDriveWait = 120s;
// Metadata replies (about, userinfo, listings) are small; file bodies have their own caps.
constexpr std::uint64_t kLargestMetadataReply = 64 << 20;

// Lowers the text byte by byte; the unsigned char cast keeps bytes above 127 from reaching
// std::tolower as negative values.
std::string lowered(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// "https://host[:port]" → "host[:port]"; empty when it is not an https address.
std::string httpsAuthority(std::string_view url) {
    if (!url.starts_with("https://")) {
        return {};
    }
    url.remove_prefix(8);
    return std::string(url.substr(0, url.find_first_of("/?#")));
}

std::string hostOf(std::string_view url) {
    std::string authority = httpsAuthority(url);
    if (const auto at = authority.rfind('@'); at != std::string::npos) {
        authority.erase(0, at + 1);
    }
    return lowered(authority);
}

// Carries the HTTP status as the error's code alongside the message.
HostError statusError(int status) {
    return driveIssue("Drive chưa hoàn tất yêu cầu (HTTP " + std::to_string(status) +
                          "). Hãy kiểm tra kết nối và quyền Drive.",
                      status);
}

// The owner is the request's "scope" string; a request that is not an object, or a missing or
// non-string scope, yields an empty owner, which guardOwner then refuses.
std::string ownerOf(const json& request) {
    const auto scope = request.is_object() ? request.find("scope") : request.end();
    return request.is_object() && scope != request.end() && scope->is_string()
               ? scope->get<std::string>()
               : std::string();
}

}  // namespace

// root_ ends with a slash so address can append a relative path, and the allow-list holds the
// hosts of both configured API services, so URLs built from root_, userinfo_ and uploadEndpoint_
// pass the host check in fetch.
GoogleDriveStore::GoogleDriveStore(const Config& config, AccountService& account)
    : config_(config),
      account_(account),
      http_(config),
      token_(config),
      root_(config.service("googleApis") + "/drive/v3/"),
      allowedHosts_(
          {hostOf(config.service("googleApis")), hostOf(config.service("googleApisContent"))}),
      userinfo_(config.service("googleApis") + "/oauth2/v3/userinfo"),
      uploadEndpoint_(
          config.service("googleApis") +
          "/upload/drive/v3/files?uploadType=resumable&fields=id,name,createdTime,size") {}

// A function-local static is built once, thread-safely, with the first call's config, and configs
// passed to later calls are ignored; that first config is held by reference and must outlive the
// store's use.
GoogleDriveStore& GoogleDriveStore::shared(const Config& config) {
    static GoogleDriveStore store(config, AccountService::shared(config));
    return store;
}

// The signed-in login is read from AccountVault on every call rather than cached, so calling this
// again after a network wait catches a sign-out or account switch that happened meanwhile; empty
// and guest owners are refused before the vault is read.
void GoogleDriveStore::guardOwner(const std::string& owner) const {
    if (owner.empty() || owner == guestScope) {
        throw AccountVault::issue(kSignInRightAccount);
    }
    const auto login = AccountVault::shared().read();
    if (!login || login->uid != owner) {
        throw AccountVault::issue(kSignInRightAccount);
    }
}

std::string GoogleDriveStore::address(const std::string& path,
                                      const std::map<std::string, std::string>& query) const {
    // Whitespace, '#' and '?' are rejected in the path so it cannot end early or carry its own
    // query or fragment; "files/x?alt=media" fails, and the query must come through `query`.
    if (path.find_first_of(" \t\r\n#?") != std::string::npos) {
        throw AccountVault::issue(kInvalidAddress);
    }
    std::string url = root_ + path;
    if (!query.empty()) {
        // The map keeps the pairs sorted by key.
        url += "?" + AccountService::formBody({query.begin(), query.end()});
    }
    return url;
}

GoogleDriveStore::Fetched GoogleDriveStore::fetch(const std::string& url, const std::string& token,
                                                  HttpMethod method, std::string_view payload,
                                                  const HttpHeaders& headers) const {
    // The host is checked before the token is attached, so a URL outside the allowed hosts fails
    // with kInvalidTransfer before anything is sent.
    if (!allowedHosts_.contains(hostOf(url))) {
        throw AccountVault::issue(kInvalidTransfer);
    }
    HttpRequest request;
    request.method = method;
    request.url = url;
    // Caller headers are appended after the bearer header, not merged with it.
    request.headers.push_back({"Authorization", "Bearer " + token});
    request.headers.insert(request.headers.end(), headers.begin(), headers.end());
    request.bodyView = payload;
    request.timeout = kDriveWait;
    // fetch does not catch HttpClient::BodyTooLarge for replies over 64 MiB (64 << 20 bytes), so
    // unlike in download that exception reaches the caller as it is.
    request.maxBodyBytes = kLargestMetadataReply;
    HttpResponse response = http_.send(request);
    // 3xx replies count as failures here, just like 4xx and 5xx.
    if (response.status < 200 || response.status > 299) {
        throw statusError(response.status);
    }
    // The body is moved out before the response is moved into Fetched, so Fetched::response.body
    // is left moved-from and callers must read the text from Fetched::body.
    std::string body = std::move(response.body);
    return Fetched{std::move(body), std::move(response)};
}

std::string GoogleDriveStore::download(const std::string& id, const std::string& token,
                                       std::uint64_t most, const char* tooLong) const {
    HttpRequest request;
    // Because the URL comes from address, `id` is checked for whitespace, '?' and '#', and the
    // host is root_'s; this request does not go through fetch's host check.
    request.url = address("files/" + id, {{"alt", "media"}});
    request.headers = {{"Authorization", "Bearer " + token}};
    request.timeout = kDriveWait;
    // Known lengths are reserved up front, so the body is filled in place.
    request.maxBodyBytes = most;
    HttpResponse response;
    try {
        response = http_.send(request);
    } catch (const HttpClient::BodyTooLarge&) {
        throw AccountVault::issue(tooLong);
    }
    if (response.status < 200 || response.status > 299) {
        throw statusError(response.status);
    }
    return std::move(response.body);
}

// A parse failure keeps the parser's message and id in a platformError tagged "json"; valid JSON
// that is not an object, such as an array or a string, fails with kInvalidReply.
json GoogleDriveStore::replyObject(const std::string& body) {
    json value;
    try {
        value = json::parse(body);
    } catch (const json::exception& error) {
        throw platformError("json", error.what(), error.id);
    }
    if (!value.is_object()) {
        throw AccountVault::issue(kInvalidReply);
    }
    return value;
}

bool GoogleDriveStore::sameEmail(const std::string& a, const std::string& b) {
    return lowered(a) == lowered(b);
}

// While the stored grant has more than 90 seconds left it is returned untouched; otherwise it is
// renewed through its refresh token over the network and the renewed grant is written back.
GoogleGrant GoogleDriveStore::access(const std::string& owner, bool sharing) {
    guardOwner(owner);
    const GoogleGrantVault vault(sharing ? GoogleGrantVault::sharedDrive
                                         : GoogleGrantVault::privateDrive);
    const auto stored = vault.read(owner);
    if (!stored) {
        throw AccountVault::issue(kConnectDrive);
    }
    if (GoogleOAuthToken::stillFresh(*stored, Clock::current().now())) {
        return *stored;
    }
    if (!stored->refresh) {
        throw AccountVault::issue(kReconnectDrive);
    }
    const auto renewed = token_.renew(*stored, GoogleClientProfile::configuration(config_));
    if (!renewed) {
        throw AccountVault::issue(kNotRenewed);
    }
    // Only the grant that was renewed may be replaced: a slot that changed meanwhile wins.
    const auto now = vault.read(owner);
    // The slot is compared on subject, refresh and access only, so a changed expiry alone does not
    // count as a change.
    if (!now || now->subject != stored->subject || now->refresh != stored->refresh ||
        now->access != stored->access) {
        throw AccountVault::issue(kConnectionChanged);
    }
    // This runs again because renew waited on the network; the write happens only if the same
    // owner is still signed in.
    guardOwner(owner);
    vault.write(*renewed, owner);
    return *renewed;
}

// The sharing slot needs a verified Quillory login whose email matches the grant's, plus the
// shared-files scope; the private slot needs only the app-data scope.
json GoogleDriveStore::connect(const GoogleGrant& grant, const std::string& owner, bool sharing) {
    guardOwner(owner);
    if (sharing) {
        const NotebookLogin login = account_.current(owner, false);
        if (!login.verified || !sameEmail(login.email, grant.email)) {
            throw AccountVault::issue(kSameEmail);
        }
        if (!grant.scopes.contains(googlescope::sharedFiles)) {
            throw AccountVault::issue(kMissingScope);
        }
    } else if (!grant.scopes.contains(googlescope::appData)) {
        throw AccountVault::issue(kMissingScope);
    }
    // Asks Drive which user the token belongs to; a reply without a string user.emailAddress is
    // treated the same as a mismatch.
    const json about =
        replyObject(fetch(address("about", {{"fields", "user(permissionId,emailAddress)"}}),
                          grant.access, HttpMethod::get)
                        .body);
    const json* reported = nullptr;
    if (const auto user = about.find("user"); user != about.end() && user->is_object()) {
        if (const auto email = user->find("emailAddress");
            email != user->end() && email->is_string()) {
            reported = &*email;
        }
    }
    if (reported == nullptr || !sameEmail(reported->get<std::string>(), grant.email)) {
        // An alias of the account (a Workspace address, say) is fine when the account is the
        // same one.
        const json who = replyObject(fetch(userinfo_, grant.access, HttpMethod::get).body);
        const auto sub = who.find("sub");
        // The userinfo "sub" must equal the grant's subject exactly; a missing or non-string sub
        // fails as a different account.
        if (sub == who.end() || !sub->is_string() || sub->get<std::string>() != grant.subject) {
            throw AccountVault::issue(kOtherAccount);
        }
    }
    // This runs again after the Drive calls and before the slot is read and written.
    guardOwner(owner);
    const GoogleGrantVault vault(sharing ? GoogleGrantVault::sharedDrive
                                         : GoogleGrantVault::privateDrive);
    const auto existing = vault.read(owner);
    GoogleGrant stored = grant;
    // A grant that arrived without a refresh token inherits the stored one only when both belong
    // to the same Google subject; otherwise it is stored with none, and access will ask for a
    // reconnect once it goes stale.
    if (!stored.refresh) {
        stored.refresh =
            existing && existing->subject == grant.subject ? existing->refresh : std::nullopt;
    }
    // The private slot refuses a different Google account until the current one is disconnected,
    // while the sharing slot is simply overwritten.
    if (!sharing && existing && existing->subject != grant.subject) {
        throw AccountVault::issue(kDisconnectFirst);
    }
    guardOwner(owner);
    vault.write(stored, owner);
    return {{"connected", true}, {"email", grant.email}};
}

std::optional<std::string> GoogleDriveStore::sharedEmail(const std::string& owner) {
    guardOwner(owner);
    // A locked or unreadable store still throws here; only an empty slot yields none.
    const auto grant = GoogleGrantVault(GoogleGrantVault::sharedDrive).read(owner);
    return grant ? std::optional<std::string>(grant->email) : std::nullopt;
}

bool GoogleDriveStore::busy(const std::string& owner) const {
    const std::lock_guard lock(mutex_);
    return busy_.contains(owner);
}

json GoogleDriveStore::handle(const std::string& op, const json& request) {
    const std::string owner = ownerOf(request);
    // driveStatus reports only the private slot; the sharing slot is read through sharedEmail.
    if (op == "driveStatus") {
        guardOwner(owner);
        const auto grant = GoogleGrantVault(GoogleGrantVault::privateDrive).read(owner);
        if (!grant) {
            return {{"connected", false}};
        }
        return {{"connected", true}, {"email", grant->email}};
    }
    if (op == "driveDisconnect") {
        guardOwner(owner);
        // Disconnecting is refused while a backup upload for this owner is running.
        if (busy(owner)) {
            throw AccountVault::issue(kSavingCopy);
        }
        guardOwner(owner);
        // Writing none deletes only the private slot, and the bridge receives JSON true.
        GoogleGrantVault(GoogleGrantVault::privateDrive).write(std::nullopt, owner);
        return true;
    }
    // Every other op goes to backupOperation with the owner already taken from scope.
    return backupOperation(op, request, owner);
}

}  // namespace quillory
