/*
 * Holds the service's shared machinery: one HTTPS request routine that every call goes through,
 * and the identity-service calls built on it, which fetch the public web API key, make account
 * calls, turn refusals into page text, and build and renew logins. Requests flow from auth,
 * refresh and key through get into client_.send. local confirms a sign-in reply with a "lookup"
 * call, and refresh renews through Secure Token and then hands its result back to local. The
 * cached key, generation_ and running_ are read and changed only under mutex_. Network calls run
 * unlocked, so current() re-reads the stored session and generation_ afterwards before it saves.
 */
#include "account/AccountService.h"

#include <cmath>
#include <cstdlib>
#include <memory>

#include "account/internal/AccountText.h"
#include "core/HostError.h"
#include "core/JsonText.h"
#include "core/Time.h"

namespace quillory {

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// Texts the page is shown; each is thrown through fail, not returned.
constexpr std::string_view kInvalidAddress = "Địa chỉ không hợp lệ.";
constexpr std::string_view kConfigurationMissing = "Chưa tải được cấu hình tài khoản Quillory.";
constexpr std::string_view kEmailExists = "Email này đã được đăng ký.";
constexpr std::string_view kWeakPassword = "Hãy chọn mật khẩu mạnh hơn.";
constexpr std::string_view kTooMany = "Đã thử nhiều lần. Hãy chờ rồi thử lại.";
constexpr std::string_view kRecentLogin = "Hãy xác nhận lại danh tính trước khi thay đổi bảo mật.";
constexpr std::string_view kAlreadyLinked = "Phương thức này đã liên kết với một hồ sơ khác.";
constexpr std::string_view kIdentityRefused =
    "Firebase chưa xác nhận được yêu cầu. Hãy kiểm tra thông tin đăng nhập.";
constexpr std::string_view kSessionDetailsMissing = "Thiếu thông tin phiên đăng nhập.";
constexpr std::string_view kIdentityMismatch = "Không khớp danh tính tài khoản.";
constexpr std::string_view kSignInRightAccount = "Hãy đăng nhập đúng tài khoản Quillory.";
constexpr std::string_view kAccountChanged = "Tài khoản đang dùng đã thay đổi.";
constexpr std::string_view kConfirmSession = "Hãy xác nhận lại phiên đăng nhập Quillory.";
constexpr std::string_view kLibrarySwitched = "Thư viện đã chuyển tài khoản.";
constexpr std::string_view kAttemptChanged = "Lần xác thực đã thay đổi.";

constexpr std::string_view kUserAgent = "Quillory/1 (iPadOS)";
// Timeout for each identity-service request and for the key fetch.
constexpr auto kIdentityWait = 25s;
// A login closer to expiry than this is renewed before use.
constexpr auto kRefreshMargin = 90s;

using accounttext::fail;

// An absolute https address with a host; anything else is not sent anywhere.
bool isHttpsAddress(std::string_view url) {
    constexpr std::string_view scheme = "https://";
    if (!url.starts_with(scheme)) {
        return false;
    }
    // Any space, control byte or DEL anywhere in the address rejects it, so none of them can reach
    // the request line.
    for (const char c : url) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte == 0x7F) {
            return false;
        }
    }
    const std::string_view rest = url.substr(scheme.size());
    const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    const std::string_view host = authority.substr(
        authority.rfind('@') == std::string_view::npos ? 0 : authority.rfind('@') + 1);
    return !host.empty() && !host.starts_with(':');
}

// ASCII letters, digits, '_' and '-' only; matchesToken checks against this set, and formBody
// starts from it.
bool isKeyCharacter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
}

// The pointer refers into `object` and is valid only while that JSON lives unchanged; it is null
// for a non-object, a missing key or a non-string value.
const std::string* textAt(const json& object, std::string_view key) {
    if (!object.is_object()) {
        return nullptr;
    }
    const auto found = object.find(key);
    return found != object.end() && found->is_string() ? &found->get_ref<const std::string&>()
                                                       : nullptr;
}

// Seconds as the identity service writes them ("3600"); none when the text is not a number.
std::optional<double> secondsFrom(const std::string& text) {
    if (text.empty()) {
        return std::nullopt;
    }
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    // The whole text must be consumed. "3600s", "inf", "nan" and values beyond 1e12 in magnitude
    // give none.
    if (end != text.c_str() + text.size() || !std::isfinite(value) || std::fabs(value) > 1e12) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

// Never returns. Callers such as auth end with it in place of a return statement.
void accounttext::fail(std::string_view message) {
    throw AccountVault::issue(std::string(message));
}

// Counts bytes, not characters; both bounds are inclusive, and empty text passes only when `min`
// is 0.
bool accounttext::matchesToken(std::string_view text, std::size_t min, std::size_t max) {
    if (text.size() < min || text.size() > max) {
        return false;
    }
    for (const char c : text) {
        if (!isKeyCharacter(c)) {
            return false;
        }
    }
    return true;
}

// --- construction -----------------------------------------------------------------------------

AccountService::Storage AccountService::Storage::sharedVault() {
    // Each lambda looks up AccountVault::shared() at call time rather than holding a vault.
    return Storage{
        .loadIdentity = [](std::string_view slot) { return AccountVault::shared().read(slot); },
        .saveIdentity = [](const std::optional<NotebookLogin>& login,
                           std::string_view slot) { AccountVault::shared().store(login, slot); },
        .loadProviderKey =
            [](std::string_view slot) { return AccountVault::shared().providerKey(slot); },
        .storeProviderKey =
            [](const std::optional<std::string>& key, std::string_view slot) {
                AccountVault::shared().setProviderKey(key, slot);
            },
    };
}

// Each of the four lambdas captures its own copy of `vault`.
AccountService::Storage AccountService::Storage::over(AccountVault vault) {
    return Storage{
        .loadIdentity = [vault](std::string_view slot) { return vault.read(slot); },
        .saveIdentity = [vault](const std::optional<NotebookLogin>& login,
                                std::string_view slot) { vault.store(login, slot); },
        .loadProviderKey = [vault](std::string_view slot) { return vault.providerKey(slot); },
        .storeProviderKey = [vault](const std::optional<std::string>& key,
                                    std::string_view slot) { vault.setProviderKey(key, slot); },
    };
}

// The HttpClient is made from `config` last; per the header, it throws HostError when the
// transport overrides cannot be honoured.
AccountService::AccountService(const Config& config, Storage storage, UserDefaults defaults)
    : endpoints_{
          .accountSite = config.service("accountSite"),
          .identityToolkit = config.service("identityToolkit"),
          .secureToken = config.service("secureToken"),
          .projectId = config.identityProject,
          .googleProvider = config.googleProviderId,
          .microsoftProvider = config.microsoftProviderId,
          .firestore = config.service("firestore"),
      },
      storage_(std::move(storage)),
      defaults_(std::move(defaults)),
      openAIBase_(config.service("openai")),
      anthropicBase_(config.service("anthropic")),
      templateStore_(config.service("templateStore")),
      client_(config) {}

// The function-local static is initialised once even with concurrent first calls; the `config` of
// every later call is ignored.
AccountService& AccountService::shared(const Config& config) {
    // Lives for the process; never destroyed, so late worker tasks cannot outlive it.
    static AccountService* const service = new AccountService(config);
    return *service;
}

// --- the request routine ----------------------------------------------------------------------

std::string AccountService::formBody(const Form& form) {
    // Keeps A–Z, a–z, 0–9, '-', '_', '.' and '~'. Every other byte, including each byte of a UTF-8
    // sequence, becomes "%XX" in upper-case hex. For example, "a b+" becomes "a%20b%2B".
    constexpr char hex[] = "0123456789ABCDEF";
    const auto encode = [&](std::string& out, std::string_view text) {
        for (const char c : text) {
            if (isKeyCharacter(c) || c == '.' || c == '~') {
                out.push_back(c);
            } else {
                const auto byte = static_cast<unsigned char>(c);
                out.push_back('%');
                out.push_back(hex[byte >> 4]);
                out.push_back(hex[byte & 0x0F]);
            }
        }
    };
    std::string body;
    // Pairs go out in the form's order joined by '&'; an empty form gives an empty body.
    for (const auto& [name, value] : form) {
        if (!body.empty()) {
            body.push_back('&');
        }
        encode(body, name);
        body.push_back('=');
        encode(body, value);
    }
    return body;
}

AccountService::Answer AccountService::get(const Outgoing& outgoing) const {
    // Checked before any header is built, so a bad address sends nothing.
    if (!isHttpsAddress(outgoing.url)) {
        fail(kInvalidAddress);
    }
    HttpRequest request{
        .url = outgoing.url,
        .headers = {{"Accept", "application/json"}, {"User-Agent", std::string(kUserAgent)}},
        .timeout = outgoing.wait,
        .maxBodyBytes = outgoing.maxBodyBytes,
        .stop = outgoing.stop,
    };
    // A JSON or form body makes the request a POST; without either, the method stays at
    // HttpRequest's default.
    if (outgoing.json) {
        request.method = HttpMethod::post;
        try {
            request.body = jsontext::write(*outgoing.json);
        } catch (const json::exception& error) {
            // Serialisation errors leave as the platform error type rather than as nlohmann
            // exceptions.
            throw platformError("JSON", error.what());
        }
        request.headers.push_back({"Content-Type", "application/json"});
    }
    if (outgoing.form) {
        request.method = HttpMethod::post;
        request.body = formBody(*outgoing.form);
        request.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
    }
    if (outgoing.anthropic) {
        request.headers.push_back({"x-api-key", *outgoing.anthropic});
        request.headers.push_back({"anthropic-version", "2023-06-01"});
    }
    if (outgoing.bearer) {
        request.headers.push_back({"Authorization", "Bearer " + *outgoing.bearer});
    }
    // Transport failures from send propagate as they are; any status, including 3xx, comes back
    // for the caller to judge.
    Answer answer{.object = json::object(), .response = client_.send(request)};
    // Parsing without exceptions yields a discarded value on bad input. Anything but an object (an
    // array, plain text or an empty body) leaves `object` as an empty object.
    json parsed = json::parse(answer.response.body, nullptr, false);
    if (parsed.is_object()) {
        answer.object = std::move(parsed);
    }
    return answer;
}

// --- the public web API key and the identity call ---------------------------------------------

std::string AccountService::key() {
    {
        // Checked under the lock, but the fetch below runs unlocked, so concurrent first calls may
        // each fetch; each stores the key it read.
        const std::lock_guard lock(mutex_);
        if (publicFirebaseKey_) {
            return *publicFirebaseKey_;
        }
    }
    const Answer answer =
        get({.url = endpoints_.accountSite + "/__/firebase/init.json", .wait = kIdentityWait});
    const json& document = answer.object;
    const std::string* project = textAt(document, "projectId");
    const std::string* apiKey = textAt(document, "apiKey");
    // Accepted only from a 200 reply whose projectId equals the configured project and whose
    // apiKey is 20 to 80 key characters; anything else caches nothing.
    if (answer.response.status != 200 || document.empty() || project == nullptr ||
        *project != endpoints_.projectId || apiKey == nullptr ||
        !accounttext::matchesToken(*apiKey, 20, 80)) {
        fail(kConfigurationMissing);
    }
    const std::lock_guard lock(mutex_);
    publicFirebaseKey_ = *apiKey;
    return *apiKey;
}

std::string AccountService::identityErrorText(std::string_view message) {
    const auto has = [&](std::string_view part) {
        return message.find(part) != std::string_view::npos;
    };
    // Substring matches in this order, first match wins, so "TOO_MANY_ATTEMPTS_TRY_LATER" maps to
    // kTooMany. An empty or unknown message gives kIdentityRefused.
    if (has("EMAIL_EXISTS")) {
        return std::string(kEmailExists);
    }
    if (has("WEAK_PASSWORD")) {
        return std::string(kWeakPassword);
    }
    if (has("TOO_MANY")) {
        return std::string(kTooMany);
    }
    if (has("RECENT_LOGIN") || has("CREDENTIAL_TOO_OLD")) {
        return std::string(kRecentLogin);
    }
    if (has("FEDERATED_USER_ID_ALREADY_LINKED") || has("CREDENTIAL_ALREADY_IN_USE")) {
        return std::string(kAlreadyLinked);
    }
    return std::string(kIdentityRefused);
}

json AccountService::auth(std::string_view method, const json& body) {
    // The key travels in the query string, not a header; key() may itself fetch it first.
    const std::string apiKey = key();
    Answer answer = get({
        .url =
            endpoints_.identityToolkit + "/v1/accounts:" + std::string(method) + "?key=" + apiKey,
        .json = body,
        .wait = kIdentityWait,
    });
    if (answer.response.status == 200) {
        // A 200 reply whose body was not a JSON object comes back as an empty object, which
        // callers must check.
        return std::move(answer.object);
    }
    std::string message;
    // The refusal text is read from error.message; without it the empty message maps to the
    // generic refusal.
    if (const auto error = answer.object.find("error");
        error != answer.object.end() && error->is_object()) {
        if (const std::string* text = textAt(*error, "message")) {
            message = *text;
        }
    }
    fail(identityErrorText(message));
}

// --- logins -------------------------------------------------------------------------------------

NotebookLogin AccountService::local(const json& reply) {
    // Reads the sign-in reply's own fields first; localId must be 1 to 128 key characters.
    const std::string* idToken = textAt(reply, "idToken");
    const std::string* refreshToken = textAt(reply, "refreshToken");
    const std::string* localId = textAt(reply, "localId");
    if (idToken == nullptr || refreshToken == nullptr || localId == nullptr ||
        !accounttext::matchesToken(*localId, 1, 128)) {
        fail(kSessionDetailsMissing);
    }
    // The lookup proves the ID token belongs to `localId` before any login is built from it; only
    // the first user entry is compared.
    const json found = auth("lookup", {{"idToken", *idToken}});
    const auto users = found.find("users");
    if (users == found.end() || !users->is_array() || users->empty() ||
        !users->front().is_object() || textAt(users->front(), "localId") == nullptr ||
        *textAt(users->front(), "localId") != *localId) {
        fail(kIdentityMismatch);
    }
    const json& user = users->front();

    NotebookLogin login;
    login.uid = *localId;
    login.refresh = *refreshToken;
    login.token = *idToken;
    std::vector<std::string> providers;
    if (const auto linked = user.find("providerUserInfo");
        linked != user.end() && linked->is_array()) {
        for (const json& entry : *linked) {
            // Entries without a string providerId are skipped, not rejected.
            if (const std::string* id = textAt(entry, "providerId")) {
                providers.push_back(*id);
            }
        }
    }
    login.providers = std::move(providers);
    login.email = textAt(user, "email") ? *textAt(user, "email") : std::string();
    login.name = textAt(user, "displayName") ? *textAt(user, "displayName") : std::string();
    const auto verified = user.find("emailVerified");
    // Only a JSON boolean true counts as verified; a string "true" does not.
    login.verified = verified != user.end() && verified->is_boolean() && verified->get<bool>();

    // The lifetime falls back to 3600 seconds when expiresIn is missing or unreadable. For
    // example, "3600" gives an expiry one hour from now on Clock::current().
    double lifetime = 3600;
    if (const std::string* expiresIn = textAt(reply, "expiresIn")) {
        lifetime = secondsFrom(*expiresIn).value_or(3600);
    }
    login.expires = Clock::current().now() + std::chrono::duration_cast<TimePoint::duration>(
                                                 std::chrono::duration<double>(lifetime));
    return login;
}

NotebookLogin AccountService::refresh(const NotebookLogin& login) {
    const std::string apiKey = key();
    const Answer answer = get({
        .url = endpoints_.secureToken + "/v1/token?key=" + apiKey,
        .form = Form{{"grant_type", "refresh_token"}, {"refresh_token", login.refresh}},
        .wait = kIdentityWait,
    });
    const json& renewed = answer.object;
    const std::string* user = textAt(renewed, "user_id");
    // The renewal must name the same user; a reply for another uid is refused like a failed one.
    if (answer.response.status != 200 || renewed.empty() || user == nullptr || *user != login.uid) {
        fail(kConfirmSession);
    }
    const std::string* idToken = textAt(renewed, "id_token");
    const std::string* refreshToken = textAt(renewed, "refresh_token");
    const std::string* expiresIn = textAt(renewed, "expires_in");
    // Secure Token's snake_case fields are mapped onto a sign-in reply so local can check and
    // build the login. The old refresh token is kept when none is returned, and a 3600-second
    // lifetime when expires_in is missing.
    return local({
        {"idToken", idToken ? *idToken : std::string()},
        {"refreshToken", refreshToken ? *refreshToken : login.refresh},
        {"expiresIn", expiresIn ? *expiresIn : std::string("3600")},
        {"localId", login.uid},
    });
}

NotebookLogin AccountService::current(const std::string& scope, bool force) {
    const std::optional<NotebookLogin> stored = storage_.loadIdentity(AccountVault::sessionSlot);
    // The stored session must belong to `scope`; with no session, every scope is refused.
    if (!stored || stored->uid != scope) {
        fail(kSignInRightAccount);
    }
    // Returned without a network call only when more than the 90-second margin remains. For
    // example, with 60 seconds left the login is renewed.
    if (!force && stored->expires - Clock::current().now() > kRefreshMargin) {
        return *stored;
    }
    std::int64_t started = 0;
    {
        const std::lock_guard lock(mutex_);
        // The generation is captured before the unlocked renewal, so that a sign-in attempt
        // started meanwhile can be detected.
        started = generation_;
    }
    NotebookLogin renewed = refresh(*stored);

    const std::lock_guard lock(mutex_);
    const std::optional<NotebookLogin> now = storage_.loadIdentity(AccountVault::sessionSlot);
    // A new attempt, a logout or a different user since the renewal began throws, and the renewal
    // is discarded unsaved.
    if (generation_ != started || !now || now->uid != stored->uid) {
        fail(kAccountChanged);
    }
    // A changed refresh token means another operation saved a newer login meanwhile.
    if (now->refresh != stored->refresh) {
        // Another operation replaced the login while this renewal ran; its record wins.
        return *now;
    }
    // Checked and saved under one lock, so no other save can fall between the re-read and this
    // write.
    storage_.saveIdentity(renewed, AccountVault::sessionSlot);
    return renewed;
}

// --- attempts -----------------------------------------------------------------------------------

std::string AccountService::currentScopeLocked() const {
    const std::optional<NotebookLogin> stored = storage_.loadIdentity(AccountVault::sessionSlot);
    // No stored login means the guest library.
    return stored ? stored->uid : std::string(guestScope);
}

std::string AccountService::currentScope() const {
    const std::lock_guard lock(mutex_);
    return currentScopeLocked();
}

void AccountService::cancelRunningLocked() {
    // Signals every running AI request but leaves the entries; each owner removes its own with
    // removeRunning.
    for (auto& [key, stop] : running_) {
        stop.request_stop();
    }
}

std::int64_t AccountService::beginFederated(const std::string& scope) {
    const std::lock_guard lock(mutex_);
    if (currentScopeLocked() != scope) {
        fail(kLibrarySwitched);
    }
    // Raising the generation invalidates every earlier attempt, any current() renewal in flight
    // and a content report still awaiting its reporter.
    ++generation_;
    cancelRunningLocked();
    return generation_;
}

void AccountService::checkAttempt(std::int64_t generation, const std::string& scope) {
    const std::lock_guard lock(mutex_);
    const std::string open = currentScopeLocked();
    // Both the attempt's generation and the open library must be unchanged since beginFederated.
    if (generation != generation_ || open != scope) {
        fail(kAttemptChanged);
    }
}

void AccountService::addRunning(const std::string& key, std::stop_source stop) {
    const std::lock_guard lock(mutex_);
    // A second entry under the same key replaces the first without stopping it.
    running_.insert_or_assign(key, std::move(stop));
}

void AccountService::removeRunning(const std::string& key) {
    const std::lock_guard lock(mutex_);
    running_.erase(key);
}

}  // namespace quillory
