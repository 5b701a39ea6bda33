/*
 * Runs Google sign-in as an authorization-code flow with PKCE, state and nonce, and renews stored
 * grants with refresh tokens. authorize gets the authorization URL and fresh random values from
 * GoogleAuthorizationAttempt::begin, shows the URL in a web sheet through callbackFor and takes
 * the code from the callback with codeFromCallback. It then exchanges the code and verifier at the
 * token endpoint and turns the reply into a checked GoogleAuthorization with readTokenReply.
 * Renewal reuses exchange through renewalForm and renewed. Each browser allows one sheet at a
 * time, tracked by open_ under mutex_.
 */
#include "google/GoogleOAuth.h"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <utility>

#include "account/AccountService.h"
#include "account/AccountVault.h"
#include "core/Base64.h"
#include "core/Config.h"
#include "core/Digest.h"
#include "core/Executors.h"
#include "core/HostError.h"
#include "core/Percent.h"

namespace quillory {

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kNoSecureSession = "Chưa tạo được phiên đăng nhập an toàn.";
constexpr const char* kMismatchingAddress = "Google trả về địa chỉ không khớp.";
constexpr const char* kSessionMismatch = "Phiên Google không khớp.";
constexpr const char* kNoCode = "Bạn đã hủy hoặc chưa cấp quyền Google.";
constexpr const char* kNoIdentity = "Google chưa trả về danh tính tài khoản.";
constexpr const char* kInvalidIdentity = "Danh tính Google không hợp lệ.";
constexpr const char* kUnconfirmed = "Google chưa xác nhận đúng phiên và tài khoản.";
constexpr const char* kCalendarScopes =
    "Cần quyền xem danh sách lịch và chỉnh sửa sự kiện để kết nối Google Calendar.";
constexpr const char* kDriveScope = "Bạn chưa cấp quyền Drive đã chọn cho Quillory.";
constexpr const char* kSessionUnconfirmed = "Google chưa xác nhận phiên. Hãy kết nối lại.";
constexpr const char* kSheetOpen = "Một cửa sổ Google đang mở.";
constexpr const char* kSheetFailed = "Không mở được trình duyệt đăng nhập Google.";
constexpr const char* kCancelled = "Đã hủy đăng nhập Google.";

// Token replies are small; anything near this is not Google's.
constexpr std::uint64_t kLargestTokenReply = 1 << 20;
// Each token request may take up to 30 seconds, and its reply is limited to 1 MiB (1 << 20 bytes).
constexpr auto kTokenWait = 30s;
// The lifetime assumed when a reply has no usable expires_in.
constexpr std::chrono::seconds kDefaultLifetime{3600};
// stillFresh asks for renewal once 90 seconds or less remain.
constexpr std::chrono::seconds kRenewalMargin{90};

// Turns standard Base64 into the URL-safe alphabet without padding: '+' becomes '-', '/' becomes
// '_' and trailing '=' are removed, so "a+/b==" becomes "a-_b".
std::string base64Url(std::string text) {
    for (char& c : text) {
        if (c == '+') {
            c = '-';
        } else if (c == '/') {
            c = '_';
        }
    }
    while (!text.empty() && text.back() == '=') {
        text.pop_back();
    }
    return text;
}

// Unreserved characters stay, everything else is %XX: a query any parser reads back exactly.
std::string queryText(const std::vector<std::pair<std::string, std::string>>& items) {
    return AccountService::formBody(items);
}

std::string hostOf(const std::string& base) {
    std::string_view host = base;
    if (const auto scheme = host.find("://"); scheme != std::string_view::npos) {
        host.remove_prefix(scheme + 3);
    }
    host = host.substr(0, host.find_first_of("/?#"));
    return std::string(host);
}

// An expires_in of 3599 gives now + 3599 s, while a missing, non-numeric or non-finite value gives
// now + 3600 s; a negative value yields an expiry already past, which stillFresh treats as stale.
TimePoint expiryFrom(const json& reply, TimePoint now) {
    const auto found = reply.find("expires_in");
    if (found != reply.end() && found->is_number()) {
        const double seconds = found->get<double>();
        if (std::isfinite(seconds)) {
            return now + std::chrono::duration_cast<TimePoint::duration>(
                             std::chrono::duration<double>(seconds));
        }
    }
    return now + kDefaultLifetime;
}

// Returns a pointer into `object` that stays valid only while that JSON value lives unchanged; it
// is null for a missing key or a non-string value.
const std::string* stringMember(const json& object, const char* key) {
    const auto found = object.find(key);
    return found != object.end() && found->is_string() ? &found->get_ref<const std::string&>()
                                                       : nullptr;
}

}  // namespace

// --- token endpoint ------------------------------------------------------------------------

GoogleOAuthToken::GoogleOAuthToken(const Config& config)
    : endpoint_(config.service("googleOAuth") + "/token"), http_(config) {}

// Any status other than 200 fails with kSessionUnconfirmed, so an error reply such as 400 is never
// parsed. A 200 body that is not JSON throws the parser's error, and one that is not an object
// fails the same way as a bad status.
json GoogleOAuthToken::exchange(
    const std::vector<std::pair<std::string, std::string>>& form) const {
    HttpRequest request;
    request.method = HttpMethod::post;
    request.url = endpoint_;
    request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    request.body = AccountService::formBody(form);
    request.timeout = kTokenWait;
    request.maxBodyBytes = kLargestTokenReply;
    const HttpResponse response = http_.send(request);
    if (response.status != 200) {
        throw AccountVault::issue(kSessionUnconfirmed);
    }
    json reply;
    try {
        reply = json::parse(response.body);
    } catch (const json::exception& error) {
        throw platformError("json", error.what(), error.id);
    }
    if (!reply.is_object()) {
        throw AccountVault::issue(kSessionUnconfirmed);
    }
    return reply;
}

std::optional<GoogleGrant> GoogleOAuthToken::renew(const GoogleGrant& grant,
                                                   const GoogleClientProfile& profile) const {
    // Returns none when the reply has no non-empty access_token; HTTP and parse failures throw
    // from exchange.
    return renewed(grant, exchange(renewalForm(grant, profile)), Clock::current().now());
}

std::vector<std::pair<std::string, std::string>> GoogleOAuthToken::renewalForm(
    const GoogleGrant& grant, const GoogleClientProfile& profile) {
    // An absent refresh token is sent as an empty value; access checks that one exists before
    // calling renew. No client secret is sent.
    return {{"client_id", profile.client},
            {"refresh_token", grant.refresh.value_or("")},
            {"grant_type", "refresh_token"}};
}

std::optional<GoogleGrant> GoogleOAuthToken::renewed(const GoogleGrant& grant, const json& reply,
                                                     TimePoint now) {
    const std::string* access = stringMember(reply, "access_token");
    if (access == nullptr || access->empty()) {
        return std::nullopt;
    }
    // Subject, email and scopes are kept from the old grant, and the refresh token is replaced
    // only when the reply carries a new one.
    GoogleGrant renewed = grant;
    renewed.access = *access;
    if (const std::string* refresh = stringMember(reply, "refresh_token")) {
        renewed.refresh = *refresh;
    }
    renewed.expires = expiryFrom(reply, now);
    return renewed;
}

bool GoogleOAuthToken::stillFresh(const GoogleGrant& grant, TimePoint now) {
    // Strictly more than 90 seconds must remain, so a grant expiring in exactly 90 s counts as
    // stale.
    return grant.expires - now > kRenewalMargin;
}

// --- authorization -------------------------------------------------------------------------

std::vector<std::string> GoogleAuthorizationOptions::selectedScopes() const {
    // Calendar takes precedence over drive; with neither flag, only the identity scopes added by
    // begin are requested.
    if (calendar) {
        return {googlescope::calendarList, googlescope::calendarEvents};
    }
    if (drive) {
        return {sharing ? googlescope::sharedFiles : googlescope::appData};
    }
    return {};
}

GoogleAuthorizationAttempt GoogleAuthorizationAttempt::begin(
    const GoogleClientProfile& profile, const GoogleAuthorizationOptions& options,
    const std::string& authorizationEndpoint) {
    GoogleAuthorizationAttempt attempt;
    // state ties the callback to this attempt, nonce is checked inside the ID token, and verifier
    // is kept for the code exchange while only its hash goes into the URL.
    attempt.state = googleoauth::randomValue();
    attempt.nonce = googleoauth::randomValue();
    attempt.verifier = googleoauth::randomValue();
    attempt.selectedScopes = options.selectedScopes();
    std::string scope = "openid email profile";
    for (const auto& selected : attempt.selectedScopes) {
        scope += ' ';
        scope += selected;
    }
    // When extra scopes are requested, consent is prompted and offline access is asked for so the
    // reply can carry a refresh token; a plain sign-in only prompts for the account.
    const bool selected = !attempt.selectedScopes.empty();
    std::vector<std::pair<std::string, std::string>> items = {
        {"client_id", profile.client},
        {"redirect_uri", profile.redirectUri()},
        {"response_type", "code"},
        {"scope", scope},
        {"state", attempt.state},
        {"nonce", attempt.nonce},
        {"code_challenge_method", "S256"},
        {"code_challenge", googleoauth::codeChallenge(attempt.verifier)},
        {"prompt", selected ? "select_account consent" : "select_account"},
    };
    if (selected) {
        items.emplace_back("access_type", "offline");
    }
    if (!options.hint.empty()) {
        items.emplace_back("login_hint", options.hint);
    }
    // authorizationEndpoint must not already contain a query, since '?' is appended directly.
    attempt.url = authorizationEndpoint + "?" + queryText(items);
    return attempt;
}

namespace googleoauth {

// 32 random bytes give 44 Base64 characters with one '=' pad, so the value is 43 URL-safe
// characters; a failing random source becomes kNoSecureSession.
std::string randomValue() {
    std::vector<std::uint8_t> bytes;
    try {
        bytes = secureRandomBytes(32);
    } catch (const HostError&) {
        throw AccountVault::issue(kNoSecureSession);
    }
    return base64Url(base64::encode(bytes));
}

// The S256 challenge is the SHA-256 of the verifier's characters in Base64url without padding, 43
// characters for the 32-byte digest.
std::string codeChallenge(const std::string& verifier) {
    const auto digest = sha256(verifier);
    return base64Url(base64::encode(std::span<const std::uint8_t>(digest)));
}

std::string codeFromCallback(const std::string& callback, const std::string& scheme,
                             const std::string& state) {
    // scheme ":" path ["?" query] ["#" fragment], with no authority ("//host").
    std::string_view rest = callback;
    // The scheme must match exactly and be followed directly by ':', and an empty scheme always
    // fails; with scheme "app.q", "app.q:/oauthredirect?state=s&code=c#f" passes and yields "c".
    if (scheme.empty() || !rest.starts_with(scheme) || rest.size() == scheme.size() ||
        rest[scheme.size()] != ':') {
        throw AccountVault::issue(kMismatchingAddress);
    }
    rest.remove_prefix(scheme.size() + 1);
    // The fragment is dropped before the query is split, so a '?' inside the fragment is ignored.
    if (const auto fragment = rest.find('#'); fragment != std::string_view::npos) {
        rest = rest.substr(0, fragment);
    }
    std::string_view query;
    if (const auto mark = rest.find('?'); mark != std::string_view::npos) {
        query = rest.substr(mark + 1);
        rest = rest.substr(0, mark);
    }
    // The path must be exactly "/oauthredirect", so any authority, extra segment or trailing slash
    // fails.
    if (rest.starts_with("//") || rest != "/oauthredirect") {
        throw AccountVault::issue(kMismatchingAddress);
    }
    std::map<std::string, std::vector<std::string>> items;
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view item = query.substr(0, amp);
        // Empty items from "&&" are skipped, an item with no '=' gets an empty value, and a name
        // or value that fails to percent-decode fails the whole callback.
        if (!item.empty()) {
            const auto equals = item.find('=');
            const auto name = percent::decoded(item.substr(0, equals));
            const auto value = equals == std::string_view::npos
                                   ? std::optional<std::string>(std::string())
                                   : percent::decoded(item.substr(equals + 1));
            if (!name || !value) {
                throw AccountVault::issue(kMismatchingAddress);
            }
            items[*name].push_back(*value);
        }
        if (amp == std::string_view::npos) {
            break;
        }
        query.remove_prefix(amp + 1);
    }
    // A parameter counts only when its name occurs exactly once.
    const auto single = [&](const char* name) -> const std::string* {
        const auto found = items.find(name);
        return found != items.end() && found->second.size() == 1 ? &found->second.front() : nullptr;
    };
    // state must appear once and equal the attempt's value; a repeated state counts as missing.
    const std::string* returnedState = single("state");
    if (returnedState == nullptr || *returnedState != state) {
        throw AccountVault::issue(kSessionMismatch);
    }
    // code must appear once and be non-empty, otherwise the call fails with kNoCode.
    const std::string* code = single("code");
    if (code == nullptr || code->empty()) {
        throw AccountVault::issue(kNoCode);
    }
    return *code;
}

GoogleAuthorization readTokenReply(const json& reply, const GoogleAuthorizationAttempt& attempt,
                                   const GoogleClientProfile& profile,
                                   const std::string& issuerHost, bool calendar, TimePoint now) {
    // Both an ID token and a non-empty access token are required.
    const std::string* idToken = stringMember(reply, "id_token");
    const std::string* access = stringMember(reply, "access_token");
    if (idToken == nullptr || access == nullptr || access->empty()) {
        throw AccountVault::issue(kNoIdentity);
    }
    std::vector<std::string_view> parts;
    {
        std::string_view rest = *idToken;
        while (true) {
            const auto dot = rest.find('.');
            parts.push_back(rest.substr(0, dot));
            if (dot == std::string_view::npos) {
                break;
            }
            rest.remove_prefix(dot + 1);
        }
    }
    // The ID token must split into exactly three dot-separated parts; only the middle part, the
    // claims, is read.
    if (parts.size() != 3) {
        throw AccountVault::issue(kInvalidIdentity);
    }
    std::string payload(parts[1]);
    for (char& c : payload) {
        if (c == '-') {
            c = '+';
        } else if (c == '_') {
            c = '/';
        }
    }
    // Restores the padding that the URL-safe form drops: a 22-character payload gets 2 '=', while
    // one of 24 characters gets none.
    payload.append((4 - payload.size() % 4) % 4, '=');
    const auto decoded = base64::decode(payload);
    if (!decoded) {
        throw AccountVault::issue(kUnconfirmed);
    }
    json claims;
    try {
        claims = json::parse(decoded->begin(), decoded->end());
    } catch (const json::exception& error) {
        throw platformError("json", error.what(), error.id);
    }
    if (!claims.is_object()) {
        throw AccountVault::issue(kUnconfirmed);
    }
    const std::string* aud = stringMember(claims, "aud");
    const std::string* nonce = stringMember(claims, "nonce");
    const std::string* iss = stringMember(claims, "iss");
    const std::string* sub = stringMember(claims, "sub");
    const std::string* email = stringMember(claims, "email");
    const auto verified = claims.find("email_verified");
    // A missing exp leaves 0, which fails the later exp > now test, so exp is in effect required;
    // a non-numeric exp fails at once.
    double expiry = 0;
    if (const auto exp = claims.find("exp"); exp != claims.end()) {
        if (!exp->is_number()) {
            throw AccountVault::issue(kUnconfirmed);
        }
        expiry = exp->get<double>();
    }
    const double nowSeconds = std::chrono::duration<double>(now.time_since_epoch()).count();
    const bool issuerKnown =
        iss != nullptr && (*iss == issuerHost || *iss == "https://" + issuerHost);
    // Every claim must hold: the audience is this client, the nonce is this attempt's, the subject
    // is non-empty, an email is present, email_verified is the boolean true, and exp is later than
    // now in seconds.
    if (aud == nullptr || *aud != profile.client || nonce == nullptr || *nonce != attempt.nonce ||
        !issuerKnown || sub == nullptr || sub->empty() || email == nullptr ||
        verified == claims.end() || !verified->is_boolean() || !verified->get<bool>() ||
        !(expiry > nowSeconds)) {
        throw AccountVault::issue(kUnconfirmed);
    }
    std::set<std::string> granted;
    // Granted scopes come from the reply's space-separated scope string; without that string
    // nothing counts as granted, so any selected scope then fails.
    if (const std::string* scope = stringMember(reply, "scope")) {
        std::istringstream words(*scope);
        for (std::string word; std::getline(words, word, ' ');) {
            if (!word.empty()) {
                granted.insert(word);
            }
        }
    }
    // Each scope that begin asked for must be granted; the error is the calendar text when
    // `calendar` is set and the Drive text otherwise.
    for (const auto& selected : attempt.selectedScopes) {
        if (!granted.contains(selected)) {
            throw AccountVault::issue(calendar ? kCalendarScopes : kDriveScope);
        }
    }
    GoogleAuthorization authorization;
    authorization.idToken = *idToken;
    authorization.grant.subject = *sub;
    authorization.grant.email = *email;
    authorization.grant.access = *access;
    if (const std::string* refresh = stringMember(reply, "refresh_token")) {
        authorization.grant.refresh = *refresh;
    }
    authorization.grant.expires = expiryFrom(reply, now);
    authorization.grant.scopes = std::move(granted);
    return authorization;
}

}  // namespace googleoauth

// --- the browser ---------------------------------------------------------------------------

NativeGoogleBrowser::NativeGoogleBrowser(std::shared_ptr<WebAuthSheet> sheet, const Config& config)
    : sheet_(std::move(sheet)), config_(config) {}

GoogleClientProfile NativeGoogleBrowser::configuration(const Config& config) {
    return GoogleClientProfile::configuration(config);
}

GoogleAuthorization NativeGoogleBrowser::authorize(const GoogleAuthorizationOptions& options) {
    const GoogleClientProfile profile = configuration(config_);
    const std::string accounts = config_.service("googleAccounts");
    const auto attempt =
        GoogleAuthorizationAttempt::begin(profile, options, accounts + "/o/oauth2/v2/auth");
    // Blocks until the sheet returns a callback or fails; the token endpoint is not called until
    // the state check passes.
    const std::string callback = callbackFor(attempt.url, profile.scheme());
    const std::string code =
        googleoauth::codeFromCallback(callback, profile.scheme(), attempt.state);
    const json reply = GoogleOAuthToken(config_).exchange({{"code", code},
                                                           {"client_id", profile.client},
                                                           {"code_verifier", attempt.verifier},
                                                           {"redirect_uri", profile.redirectUri()},
                                                           {"grant_type", "authorization_code"}});
    // The issuer host is taken from the configured accounts service and keeps its port, if it has
    // one.
    return googleoauth::readTokenReply(reply, attempt, profile, hostOf(accounts), options.calendar,
                                       Clock::current().now());
}

// open_ is set under the lock before the sheet runs, so a second concurrent call fails with
// kSheetOpen instead of opening another sheet.
std::string NativeGoogleBrowser::callbackFor(const std::string& url, const std::string& scheme) {
    {
        const std::lock_guard lock(mutex_);
        if (open_) {
            throw AccountVault::issue(kSheetOpen);
        }
        open_ = true;
    }
    // Resets open_ when the function leaves by return or by throw, so a failed sheet does not
    // block later sign-ins.
    struct Closing {
        NativeGoogleBrowser& browser;
        ~Closing() {
            const std::lock_guard lock(browser.mutex_);
            browser.open_ = false;
        }
    } closing{*this};
    const std::optional<WebAuthOutcome> outcome =
        runSheet(sheet_, url, SheetStop::atScheme(scheme, "Đăng nhập Google"));
    // An empty outcome fails with kSheetFailed; an outcome without a callback uses its own failure
    // text, or kCancelled when it has none.
    if (!outcome) {
        throw AccountVault::issue(kSheetFailed);
    }
    if (outcome->callback) {
        return *outcome->callback;
    }
    throw AccountVault::issue(outcome->failure.value_or(kCancelled));
}

void NativeGoogleBrowser::cancel() {
    if (sheet_) {
        // The lambda holds its own copy of the shared_ptr, so the sheet stays alive until the
        // posted call runs on the main thread.
        MainThread::post([sheet = sheet_] { sheet->cancel(); });
    }
}

}  // namespace quillory
