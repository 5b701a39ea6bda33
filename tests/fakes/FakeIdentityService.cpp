/*
 * Serves a fake identity backend on three hosts: a site configuration document, account endpoints
 * and a token endpoint. Each request enters through serve, which counts it and then either runs a
 * registered override outside the lock or calls route. route checks host, method, API key and
 * body, then, holding mutex_, dispatches to one endpoint method. The endpoint methods share the
 * users, ID and refresh token maps, registered Google tokens, open sign-in sessions and recorded
 * mails. Tokens are tied to a user's epoch, so raising it invalidates every token issued before.
 * The remaining methods seed and read that state under the same lock between requests.
 */
#include "fakes/FakeIdentityService.h"

#include <algorithm>
#include <random>

#include "core/Base64.h"
#include "core/Config.h"
#include "fakes/FakeMicrosoftAuthorization.h"

namespace quillory::fakes {

namespace {

using json = nlohmann::json;

// Each name becomes an "/v1/accounts:<name>" route and is also the endpoint key that route
// dispatches on.
const char* const kMethods[] = {"signInWithPassword", "signUp",        "lookup",
                                "update",             "sendOobCode",   "signInWithIdp",
                                "createAuthUri",      "delete"};

// The sign-in handler page on the account-site host, registered as a redirect target by
// useMicrosoft.
constexpr std::string_view kHandlerPath = "/__/auth/handler";

// The claims of a JWT, or null when it is not one.
json jwtClaims(const std::string& token) {
    // Finds the first two dots; a token with fewer than two yields null. Only the middle segment
    // is decoded.
    const auto first = token.find('.');
    const auto second = first == std::string::npos ? first : token.find('.', first + 1);
    if (second == std::string::npos) {
        return nullptr;
    }
    std::string payload = token.substr(first + 1, second - first - 1);
    // Turns base64url into plain base64 and restores the padding: a 10-character payload gets (4 -
    // 2) % 4 = 2 "=", and a 12-character one gets none.
    std::replace(payload.begin(), payload.end(), '-', '+');
    std::replace(payload.begin(), payload.end(), '_', '/');
    payload.append((4 - payload.size() % 4) % 4, '=');
    const auto decoded = base64::decode(payload);
    if (!decoded) {
        return nullptr;
    }
    // Parsing without exceptions gives a discarded value on bad JSON. That value fails is_object
    // and maps to null, as does valid JSON that is not an object.
    json claims = json::parse(decoded->begin(), decoded->end(), nullptr, false);
    return claims.is_object() ? claims : json(nullptr);
}

std::string lowered(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// An absolute URL split as the service compares them: scheme and host lower-cased.
struct SplitUrl {
    std::string origin;  // "https://host[:port]"
    std::string path;
    std::string query;
};

std::optional<SplitUrl> splitUrl(const std::string& url) {
    const auto schemeEnd = url.find("://");
    if (schemeEnd == std::string::npos) {
        return std::nullopt;
    }
    const auto pathStart = url.find_first_of("/?#", schemeEnd + 3);
    SplitUrl split;
    split.origin = lowered(url.substr(0, pathStart));
    if (pathStart == std::string::npos) {
        split.path = "/";
        return split;
    }
    const auto queryStart = url.find('?', pathStart);
    const auto fragment = url.find('#', pathStart);
    // The path stops at whichever of "?" or "#" comes first. npos is the largest size_t, so a
    // missing delimiter never wins the min.
    split.path = url.substr(pathStart, std::min(queryStart, fragment) - pathStart);
    // A "?" that comes after "#" belongs to the fragment, so query stays empty.
    if (queryStart != std::string::npos && queryStart < fragment) {
        split.query = url.substr(queryStart + 1, fragment == std::string::npos
                                                     ? std::string::npos
                                                     : fragment - queryStart - 1);
    }
    return split;
}

// Milliseconds since the clock's epoch, the unit createdAt is stored in.
std::int64_t millis(TimePoint t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// Value of one hex digit in either case, or -1 so the caller can reject the escape.
int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// application/x-www-form-urlencoded as a form parser reads it: "+" is a space.
std::map<std::string, std::string> parseForm(std::string_view body) {
    // A "%" not followed by two hex digits is kept as it is, so "%zz" stays "%zz" while "%2B"
    // becomes "+".
    const auto decode = [](std::string_view text) {
        std::string out;
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (text[i] == '+') {
                out.push_back(' ');
            } else if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 &&
                       hexValue(text[i + 2]) >= 0) {
                out.push_back(
                    static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2])));
                i += 2;
            } else {
                out.push_back(text[i]);
            }
        }
        return out;
    };
    std::map<std::string, std::string> form;
    std::size_t start = 0;
    // Splits on "&". The loop runs once past the last "&", so a final pair without a trailing "&"
    // is read. Empty pairs from "&&", a trailing "&" or an empty body are skipped.
    while (start <= body.size()) {
        const std::size_t end = std::min(body.find('&', start), body.size());
        const std::string_view pair = body.substr(start, end - start);
        if (!pair.empty()) {
            const std::size_t equals = pair.find('=');
            // A key without "=" maps to an empty string. emplace keeps the first value when a key
            // repeats, so "a=1&a=2" gives a = "1".
            form.emplace(decode(pair.substr(0, equals)), equals == std::string_view::npos
                                                             ? std::string()
                                                             : decode(pair.substr(equals + 1)));
        }
        start = end + 1;
    }
    return form;
}

// Accepts exactly one "@" that is neither first nor last, and no whitespace: "a@b" passes, while
// "@b", "a@" and "a@b@c" fail.
bool plausibleEmail(const std::string& email) {
    const std::size_t at = email.find('@');
    return at != std::string::npos && at > 0 && at + 1 < email.size() &&
           email.find('@', at + 1) == std::string::npos &&
           email.find_first_of(" \t\r\n") == std::string::npos;
}

// Points into body, so the result is valid only while body lives. A missing or non-string member
// gives nullptr, which the endpoints treat as absent.
const std::string* text(const json& body, std::string_view key) {
    const auto found = body.find(key);
    return found != body.end() && found->is_string() ? &found->get_ref<const std::string&>()
                                                     : nullptr;
}

// True only for a member that is the boolean true; the string "true" or the number 1 count as
// false.
bool flag(const json& body, std::string_view key) {
    const auto found = body.find(key);
    return found != body.end() && found->is_boolean() && found->get<bool>();
}

// Sends the standard error body with the message as given, using 400 unless another code is
// passed.
void refuse(Exchange& exchange, const std::string& message, int code = 400) {
    exchange.replyJson(identityError(code, message), code);
}

}  // namespace

// Wraps a message in the error envelope the endpoints return: the code, the message, and a single
// errors entry whose domain is "global" and whose reason is "invalid" for every message.
json identityError(int code, const std::string& message) {
    return {
        {"error",
         {{"code", code},
          {"message", message},
          {"errors",
           json::array({{{"message", message}, {"domain", "global"}, {"reason", "invalid"}}})}}}};
}

// Listens as the account site, identity toolkit and secure token hosts together. Every route wraps
// serve with its endpoint key, and route then checks host and method itself.
FakeIdentityService::FakeIdentityService()
    : server_({std::string(accountSiteHost), std::string(identityToolkitHost),
               std::string(secureTokenHost)}) {
    const auto serving = [this](std::string endpoint) {
        return [this, endpoint](Exchange& exchange) {
            serve(endpoint, exchange);
        };
    };
    server_.on("*", "/__/firebase/init.json", serving("init.json"));
    server_.on("*", "/v1/token", serving("token"));
    for (const char* method : kMethods) {
        server_.on("*", std::string("/v1/accounts:") + method, serving(method));
    }
}

// Stops the server in the destructor body, before any member is destroyed, since every registered
// handler captures this.
FakeIdentityService::~FakeIdentityService() {
    server_.stop();
}

// An override replaces an endpoint's whole handling until it is cleared. The key is the endpoint
// name, such as "token" or "signUp".
void FakeIdentityService::override(const std::string& endpoint, Behaviour behaviour) {
    const std::lock_guard lock(mutex_);
    overrides_[endpoint] = std::move(behaviour);
}

void FakeIdentityService::clearOverride(const std::string& endpoint) {
    const std::lock_guard lock(mutex_);
    overrides_.erase(endpoint);
}

// Calls route directly, skipping the call count and any override, so an override can hand an
// exchange on to the normal handling.
Behaviour FakeIdentityService::handler(const std::string& endpoint) {
    return [this, endpoint](Exchange& exchange) {
        route(endpoint, exchange);
    };
}

// The call is counted even when an override answers it. The override is copied under the lock, so
// clearing it on another thread does not destroy the copy being run.
void FakeIdentityService::serve(const std::string& endpoint, Exchange& exchange) {
    Behaviour replacement;
    {
        const std::lock_guard lock(mutex_);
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

void FakeIdentityService::route(const std::string& endpoint, Exchange& exchange) {
    const FakeRequest& request = exchange.request;
    // Checked before taking the lock. A request on the wrong host gets an HTML 404, for example
    // "token" asked of the toolkit host.
    const std::string host = request.host();
    const std::string_view expectedHost = endpoint == "init.json" ? accountSiteHost
                                          : endpoint == "token"   ? secureTokenHost
                                                                  : identityToolkitHost;
    if (host != expectedHost) {
        exchange.reply(404, "<html><body>Not Found</body></html>", "text/html");
        return;
    }
    // Held for the rest of the request, so every endpoint method below, and every helper it calls,
    // runs with mutex_ held.
    const std::lock_guard lock(mutex_);
    if (endpoint == "init.json") {
        if (request.method != "GET") {
            exchange.reply(405, "Method Not Allowed");
            return;
        }
        initJson(exchange);
        return;
    }
    // Any call to an account or token endpoint that is not a POST gets the same HTML 404 as an
    // unknown path.
    if (request.method != "POST") {
        exchange.reply(404, "<html><body>Not Found</body></html>", "text/html");
        return;
    }
    // A missing key gets 403 and a wrong one gets 400. The body is only looked at after both
    // checks pass.
    const auto key = request.param("key");
    if (!key) {
        exchange.replyJson(
            {{"error",
              {{"code", 403},
               {"message",
                "Method doesn't allow unregistered callers (callers without established "
                "identity). Please use API Key or other form of API consumer identity to call "
                "this API."},
               {"status", "PERMISSION_DENIED"}}}},
            403);
        return;
    }
    if (*key != apiKey) {
        exchange.replyJson({{"error",
                             {{"code", 400},
                              {"message", "API key not valid. Please pass a valid API key."},
                              {"status", "INVALID_ARGUMENT"}}}},
                           400);
        return;
    }
    // The token endpoint reads a form body, so it branches off before the JSON check.
    if (endpoint == "token") {
        token(exchange);
        return;
    }
    // Parsing without exceptions: invalid JSON and valid non-object JSON, such as an array, both
    // get the 400 reply.
    json body = json::parse(request.body, nullptr, false);
    if (!body.is_object()) {
        exchange.replyJson({{"error",
                             {{"code", 400},
                              {"message", "Invalid JSON payload received."},
                              {"status", "INVALID_ARGUMENT"}}}},
                           400);
        return;
    }
    if (endpoint == "signUp") {
        signUp(exchange, body);
    } else if (endpoint == "signInWithPassword") {
        signInWithPassword(exchange, body);
    } else if (endpoint == "lookup") {
        lookup(exchange, body);
    } else if (endpoint == "update") {
        update(exchange, body);
    } else if (endpoint == "sendOobCode") {
        sendOobCode(exchange, body);
    } else if (endpoint == "signInWithIdp") {
        signInWithIdp(exchange, body);
    } else if (endpoint == "createAuthUri") {
        createAuthUri(exchange, body);
    } else if (endpoint == "delete") {
        deleteAccount(exchange, body);
    }
}

// --- helpers ------------------------------------------------------------------------------------

std::string FakeIdentityService::newId(std::string_view prefix, std::size_t length) {
    static constexpr std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    // Seeded from random_device mixed with a counter that changes on every call. Each character is
    // drawn from the 62 letters and digits, so the id is the prefix followed by length random
    // characters.
    std::mt19937_64 random(std::random_device{}() ^ ++counter_);
    std::string id(prefix);
    for (std::size_t i = 0; i < length; ++i) {
        id.push_back(alphabet[random() % alphabet.size()]);
    }
    return id;
}

// Both tokens record the user and the user's current epoch. The ID token also expires at now plus
// tokenLifetime. authTime is passed in rather than taken as now, so a refresh keeps the original
// sign-in time for recent-login checks.
json FakeIdentityService::issueTokens(const User& user, TimePoint authTime) {
    const TimePoint now = Clock::current().now();
    // JWT-looking ID tokens; refresh tokens carry "+" and "/" as real ones may, so a form body
    // that does not escape them reaches the service damaged.
    const std::string idToken = newId(idTokenPrefix, 60);
    const std::string refreshToken = newId(refreshTokenPrefix, 30) + "/" + newId("", 20);
    idTokens_[idToken] = IdToken{user.localId, now + tokenLifetime, authTime, user.epoch};
    refreshTokens_[refreshToken] = RefreshToken{user.localId, authTime, user.epoch};
    return {{"idToken", idToken},
            {"refreshToken", refreshToken},
            {"expiresIn", std::to_string(tokenLifetime.count())}};
}

// A password provider entry appears only when a password is set, followed by one entry per linked
// provider. passwordHash and displayName appear only when there is something to show.
json FakeIdentityService::userInfo(const User& user) const {
    json providers = json::array();
    if (!user.password.empty()) {
        providers.push_back({{"providerId", "password"},
                             {"federatedId", user.email},
                             {"email", user.email},
                             {"rawId", user.email}});
    }
    for (const auto& [provider, rawId] : user.federated) {
        providers.push_back({{"providerId", provider},
                             {"federatedId", rawId},
                             {"email", user.email},
                             {"rawId", rawId}});
    }
    json info = {{"localId", user.localId},
                 {"email", user.email},
                 {"emailVerified", user.emailVerified},
                 {"providerUserInfo", providers},
                 {"validSince", std::to_string(user.epoch)},
                 {"createdAt", std::to_string(user.createdAt)}};
    if (!user.password.empty()) {
        info["passwordHash"] = "UkVEQUNURUQ=";
    }
    if (!user.displayName.empty()) {
        info["displayName"] = user.displayName;
    }
    return info;
}

// The checks run in a fixed order, each refusing with its own message: not a string, unknown
// token, deleted user, expired or from an older epoch, and, when recentRequired, a sign-in more
// than recentSignIn ago. The returned pointer refers into users_ and is valid while the lock is
// held and the user is not erased.
FakeIdentityService::User* FakeIdentityService::userFor(Exchange& exchange, const json& idToken,
                                                        bool recentRequired) {
    if (!idToken.is_string()) {
        refuse(exchange, "MISSING_ID_TOKEN");
        return nullptr;
    }
    const auto found = idTokens_.find(idToken.get<std::string>());
    if (found == idTokens_.end()) {
        refuse(exchange, "INVALID_ID_TOKEN");
        return nullptr;
    }
    const auto user = users_.find(found->second.localId);
    if (user == users_.end()) {
        refuse(exchange, "USER_NOT_FOUND");
        return nullptr;
    }
    const TimePoint now = Clock::current().now();
    // An epoch mismatch reports TOKEN_EXPIRED, so tokens issued before a password change fail the
    // same way expired ones do.
    if (found->second.expires <= now || found->second.epoch != user->second.epoch) {
        refuse(exchange, "TOKEN_EXPIRED");
        return nullptr;
    }
    if (recentRequired && now - found->second.authTime > recentSignIn) {
        refuse(exchange, "CREDENTIAL_TOO_OLD_LOGIN_AGAIN");
        return nullptr;
    }
    return &user->second;
}

// --- endpoints ----------------------------------------------------------------------------------

void FakeIdentityService::initJson(Exchange& exchange) {
    // apiKey here is the same value route requires as the key parameter.
    exchange.replyJson({{"apiKey", apiKey},
                        {"appId", "1:123456789012:web:0123456789abcdef"},
                        {"authDomain", std::string(projectId) + ".firebaseapp.com"},
                        {"messagingSenderId", "123456789012"},
                        {"projectId", projectId},
                        {"storageBucket", std::string(projectId) + ".appspot.com"}});
}

// Only refresh grants are served. The form is decoded, so an unescaped "+" in a token reaches the
// lookup as a space and the token is not found.
void FakeIdentityService::token(Exchange& exchange) {
    const auto form = parseForm(exchange.request.body);
    const auto grant = form.find("grant_type");
    if (grant == form.end() || grant->second != "refresh_token") {
        exchange.replyJson(
            {{"error",
              {{"code", 400}, {"message", "INVALID_GRANT_TYPE"}, {"status", "INVALID_ARGUMENT"}}}},
            400);
        return;
    }
    const auto refresh = form.find("refresh_token");
    if (refresh == form.end() || refresh->second.empty()) {
        exchange.replyJson({{"error",
                             {{"code", 400},
                              {"message", "MISSING_REFRESH_TOKEN"},
                              {"status", "INVALID_ARGUMENT"}}}},
                           400);
        return;
    }
    // The refresh token is not consumed: it stays valid, and a new one is issued alongside it.
    const auto found = refreshTokens_.find(refresh->second);
    if (found == refreshTokens_.end()) {
        exchange.replyJson({{"error",
                             {{"code", 400},
                              {"message", "INVALID_REFRESH_TOKEN"},
                              {"status", "INVALID_ARGUMENT"}}}},
                           400);
        return;
    }
    const auto user = users_.find(found->second.localId);
    // A deleted user gives USER_NOT_FOUND, and a user whose epoch moved on since the token was
    // issued gives TOKEN_EXPIRED.
    if (user == users_.end() || user->second.epoch != found->second.epoch) {
        exchange.replyJson(
            {{"error",
              {{"code", 400},
               {"message", user == users_.end() ? "USER_NOT_FOUND" : "TOKEN_EXPIRED"},
               {"status", "INVALID_ARGUMENT"}}}},
            400);
        return;
    }
    // Passing the stored authTime rather than now means a refreshed session still counts as old
    // for recent-login checks.
    const json tokens = issueTokens(user->second, found->second.authTime);
    // The reply uses the token endpoint's snake_case names, and the new ID token serves as both
    // access_token and id_token.
    exchange.replyJson({{"access_token", tokens["idToken"]},
                        {"expires_in", tokens["expiresIn"]},
                        {"token_type", "Bearer"},
                        {"refresh_token", tokens["refreshToken"]},
                        {"id_token", tokens["idToken"]},
                        {"user_id", user->second.localId},
                        {"project_id", "123456789012"}});
}

void FakeIdentityService::signUp(Exchange& exchange, const json& body) {
    const std::string* email = text(body, "email");
    const std::string* password = text(body, "password");
    // Taken only when neither email nor password is a string; a non-string value counts as
    // missing.
    if (email == nullptr && password == nullptr) {
        // An anonymous account: no email, no password, no provider.
        User anonymous;
        anonymous.localId = newId("", 28);
        anonymous.createdAt = millis(Clock::current().now());
        users_[anonymous.localId] = anonymous;
        json reply = {{"kind", "identitytoolkit#SignupNewUserResponse"},
                      {"localId", anonymous.localId}};
        if (flag(body, "returnSecureToken")) {
            reply.update(issueTokens(anonymous, Clock::current().now()));
        }
        exchange.replyJson(reply);
        return;
    }
    // The checks run in order: missing email, malformed email, missing password, password under 6
    // characters, then an email already in use, compared exactly.
    if (email == nullptr || email->empty()) {
        refuse(exchange, "MISSING_EMAIL");
        return;
    }
    if (!plausibleEmail(*email)) {
        refuse(exchange, "INVALID_EMAIL");
        return;
    }
    if (password == nullptr || password->empty()) {
        refuse(exchange, "MISSING_PASSWORD");
        return;
    }
    if (password->size() < 6) {
        refuse(exchange, "WEAK_PASSWORD : Password should be at least 6 characters");
        return;
    }
    for (const auto& [id, user] : users_) {
        if (user.email == *email) {
            refuse(exchange, "EMAIL_EXISTS");
            return;
        }
    }
    User user;
    user.localId = newId("", 28);
    user.email = *email;
    user.password = *password;
    user.createdAt = millis(Clock::current().now());
    users_[user.localId] = user;
    json reply = {{"kind", "identitytoolkit#SignupNewUserResponse"},
                  {"email", user.email},
                  {"localId", user.localId}};
    // Tokens are issued only when returnSecureToken is the boolean true.
    if (flag(body, "returnSecureToken")) {
        reply.update(issueTokens(user, Clock::current().now()));
    }
    exchange.replyJson(reply);
}

void FakeIdentityService::signInWithPassword(Exchange& exchange, const json& body) {
    const std::string* email = text(body, "email");
    const std::string* password = text(body, "password");
    if (email == nullptr || !plausibleEmail(*email)) {
        refuse(exchange, "INVALID_EMAIL");
        return;
    }
    if (password == nullptr || password->empty()) {
        refuse(exchange, "MISSING_PASSWORD");
        return;
    }
    const auto user = std::find_if(users_.begin(), users_.end(),
                                   [&](const auto& entry) { return entry.second.email == *email; });
    // An unknown email, an account without a password and a wrong password all get the same
    // message.
    if (user == users_.end() || user->second.password.empty() ||
        user->second.password != *password) {
        refuse(exchange, "INVALID_LOGIN_CREDENTIALS");
        return;
    }
    json reply = {{"kind", "identitytoolkit#VerifyPasswordResponse"},
                  {"localId", user->second.localId},
                  {"email", user->second.email},
                  {"displayName", user->second.displayName},
                  {"registered", true}};
    if (flag(body, "returnSecureToken")) {
        reply.update(issueTokens(user->second, Clock::current().now()));
    }
    exchange.replyJson(reply);
}

void FakeIdentityService::lookup(Exchange& exchange, const json& body) {
    // A token that fails userFor has already been answered, so returning is enough.
    const User* user = userFor(exchange, body.value("idToken", json()), false);
    if (user == nullptr) {
        return;
    }
    exchange.replyJson({{"kind", "identitytoolkit#GetAccountInfoResponse"},
                        {"users", json::array({userInfo(*user)})}});
}

void FakeIdentityService::update(Exchange& exchange, const json& body) {
    const std::string* password = text(body, "password");
    const auto deleteProvider = body.find("deleteProvider");
    // Setting a password, or sending any email member, makes the change sensitive, which requires
    // a recent sign-in.
    const bool sensitive = password != nullptr || body.contains("email");
    const json idToken = body.value("idToken", json());
    User* user = userFor(exchange, idToken, sensitive);
    if (user == nullptr) {
        return;
    }
    // Checked after userFor, so a bad token is reported before a weak password.
    if (password != nullptr && password->size() < 6) {
        refuse(exchange, "WEAK_PASSWORD : Password should be at least 6 characters");
        return;
    }
    if (deleteProvider != body.end() && !deleteProvider->is_array()) {
        refuse(exchange, "INVALID_PROVIDER_ID");
        return;
    }
    // userFor succeeded, so the token is in idTokens_. New tokens keep that token's sign-in time
    // unless the password changes below.
    TimePoint authTime = idTokens_.at(idToken.get<std::string>()).authTime;
    if (const std::string* name = text(body, "displayName")) {
        user->displayName = *name;
    }
    if (password != nullptr) {
        user->password = *password;
        // Changing the password signs out every other session of the user.
        ++user->epoch;
        // A new password counts as a fresh sign-in, so the tokens returned with this reply carry
        // the new epoch and the current time.
        authTime = Clock::current().now();
    }
    if (deleteProvider != body.end()) {
        // Entries that are not strings are skipped. "password" clears the password, any other id
        // unlinks that provider, and ids not linked change nothing.
        for (const json& provider : *deleteProvider) {
            if (!provider.is_string()) {
                continue;
            }
            if (provider == "password") {
                user->password.clear();
            } else {
                user->federated.erase(provider.get<std::string>());
            }
        }
    }
    json reply = userInfo(*user);
    reply["kind"] = "identitytoolkit#SetAccountInfoResponse";
    // Unlike lookup, the update reply leaves out validSince and createdAt.
    reply.erase("validSince");
    reply.erase("createdAt");
    if (flag(body, "returnSecureToken")) {
        reply.update(issueTokens(*user, authTime));
    }
    exchange.replyJson(reply);
}

// No mail is sent. Each accepted request is appended to mails_, where mails() can read it.
void FakeIdentityService::sendOobCode(Exchange& exchange, const json& body) {
    const std::string* type = text(body, "requestType");
    if (type == nullptr) {
        refuse(exchange, "MISSING_REQ_TYPE");
        return;
    }
    // A reset needs the address of an existing account.
    if (*type == "PASSWORD_RESET") {
        const std::string* email = text(body, "email");
        if (email == nullptr || !plausibleEmail(*email)) {
            refuse(exchange, "INVALID_EMAIL");
            return;
        }
        const bool known = std::any_of(users_.begin(), users_.end(), [&](const auto& entry) {
            return entry.second.email == *email;
        });
        if (!known) {
            refuse(exchange, "EMAIL_NOT_FOUND");
            return;
        }
        mails_.push_back({{"requestType", *type}, {"email", *email}});
        exchange.replyJson(
            {{"kind", "identitytoolkit#GetOobConfirmationCodeResponse"}, {"email", *email}});
        return;
    }
    // Verification goes to the token holder's own address.
    if (*type == "VERIFY_EMAIL") {
        const User* user = userFor(exchange, body.value("idToken", json()), false);
        if (user == nullptr) {
            return;
        }
        mails_.push_back({{"requestType", *type}, {"email", user->email}});
        exchange.replyJson(
            {{"kind", "identitytoolkit#GetOobConfirmationCodeResponse"}, {"email", user->email}});
        return;
    }
    // Changing the address needs a recent sign-in and a new address that no account uses. The
    // recorded mail holds both the old and the new address.
    if (*type == "VERIFY_AND_CHANGE_EMAIL") {
        const User* user = userFor(exchange, body.value("idToken", json()), true);
        if (user == nullptr) {
            return;
        }
        const std::string* newEmail = text(body, "newEmail");
        if (newEmail == nullptr || !plausibleEmail(*newEmail)) {
            refuse(exchange, "INVALID_NEW_EMAIL");
            return;
        }
        const bool taken = std::any_of(users_.begin(), users_.end(), [&](const auto& entry) {
            return entry.second.email == *newEmail;
        });
        if (taken) {
            refuse(exchange, "EMAIL_EXISTS");
            return;
        }
        mails_.push_back({{"requestType", *type}, {"email", user->email}, {"newEmail", *newEmail}});
        exchange.replyJson(
            {{"kind", "identitytoolkit#GetOobConfirmationCodeResponse"}, {"email", user->email}});
        return;
    }
    // Any other request type is refused.
    refuse(exchange, "INVALID_REQ_TYPE : Unsupported request parameters.");
}

// requestUri is checked first for both flows, which lets signInWithSession dereference it without
// a check.
void FakeIdentityService::signInWithIdp(Exchange& exchange, const json& body) {
    const std::string* postBody = text(body, "postBody");
    const std::string* requestUri = text(body, "requestUri");
    if (requestUri == nullptr || requestUri->empty()) {
        refuse(exchange, "MISSING_REQUEST_URI");
        return;
    }
    // The presence of sessionId, whatever its type, selects the redirect flow.
    if (body.contains("sessionId")) {
        signInWithSession(exchange, body);
        return;
    }
    if (postBody == nullptr) {
        refuse(exchange, "MISSING_OR_INVALID_NONCE : Invalid IdP response/credential.");
        return;
    }
    // postBody is form-encoded and must name providerId=google.com and carry an id_token.
    const auto form = parseForm(*postBody);
    const auto provider = form.find("providerId");
    const auto token = form.find("id_token");
    if (provider == form.end() || provider->second != "google.com") {
        refuse(exchange, "INVALID_PROVIDER_ID : Provider Id is not supported.");
        return;
    }
    const auto google =
        token == form.end() ? std::nullopt : googleAccountOf(token->second);
    if (!google) {
        refuse(exchange, "INVALID_IDP_RESPONSE : Invalid Idp Response: id_token is invalid.");
        return;
    }
    // Google always counts as vouching for the email.
    const auto& [subject, email] = *google;
    federatedSignIn(exchange, body, "google.com", subject, email, true,
                    json{{"sub", subject}, {"email", email}});
}

std::optional<std::pair<std::string, std::string>> FakeIdentityService::googleAccountOf(
    const std::string& token) {
    if (const auto known = googleTokens_.find(token); known != googleTokens_.end()) {
        return std::make_pair(known->second.subject, known->second.email);
    }
    if (googleClient_.empty()) {
        return std::nullopt;
    }
    const json claims = jwtClaims(token);
    if (!claims.is_object()) {
        return std::nullopt;
    }
    const std::string* iss = text(claims, "iss");
    const std::string* aud = text(claims, "aud");
    const std::string* sub = text(claims, "sub");
    const std::string* email = text(claims, "email");
    const auto exp = claims.find("exp");
    const double now = std::chrono::duration<double>(Clock::current().now().time_since_epoch()).count();
    if (iss == nullptr || (*iss != googleIssuer_ && *iss != "https://" + googleIssuer_) ||
        aud == nullptr || *aud != googleClient_ || sub == nullptr || email == nullptr ||
        exp == claims.end() || !exp->is_number() || exp->get<double>() <= now) {
        return std::nullopt;
    }
    return std::make_pair(*sub, *email);
}

void FakeIdentityService::federatedSignIn(Exchange& exchange, const json& body,
                                          const std::string& provider, const std::string& subject,
                                          const std::string& email, bool emailVerified,
                                          const json& rawUserInfo) {
    // Finds the account already linked to this provider subject. If several are linked, the last
    // one found is kept.
    User* owner = nullptr;
    for (auto& [id, user] : users_) {
        const auto linked = user.federated.find(provider);
        if (linked != user.federated.end() && linked->second == subject) {
            owner = &user;
        }
    }
    json reply = {{"kind", "identitytoolkit#VerifyAssertionResponse"},
                  {"federatedId", provider == "google.com"
                                      ? "https://accounts.google.com/" + subject
                                      : subject},
                  {"providerId", provider},
                  {"email", email},
                  {"emailVerified", emailVerified},
                  {"rawUserInfo", rawUserInfo.dump()}};
    User* user = nullptr;
    // With an ID token the identity is linked to that account, and the link is refused if another
    // account already holds it.
    if (body.contains("idToken")) {
        user = userFor(exchange, body["idToken"], false);
        if (user == nullptr) {
            return;
        }
        if (owner != nullptr && owner != user) {
            refuse(exchange, "FEDERATED_USER_ID_ALREADY_LINKED");
            return;
        }
        user->federated[provider] = subject;
    } else if (owner != nullptr) {
        user = owner;
    } else {
        // Only an explicit false for autoCreate blocks creating an account; a missing or
        // non-boolean value allows it.
        const auto autoCreate = body.find("autoCreate");
        if (autoCreate != body.end() && autoCreate->is_boolean() && !autoCreate->get<bool>()) {
            refuse(exchange, "USER_NOT_FOUND");
            return;
        }
        // One account per email: an address the provider does not vouch for that another
        // account already uses is not signed in; the user must confirm with that account.
        const bool taken = std::any_of(users_.begin(), users_.end(), [&](const auto& entry) {
            return !email.empty() && entry.second.email == email;
        });
        // The needConfirmation reply carries no localId or tokens. A vouched email skips this
        // check, so a new account is created even when the address is already in use.
        if (taken && !emailVerified) {
            reply["needConfirmation"] = true;
            reply["verifiedProvider"] = json::array({"password"});
            exchange.replyJson(reply);
            return;
        }
        User created;
        created.localId = newId("", 28);
        created.email = email;
        created.emailVerified = emailVerified;
        created.federated[provider] = subject;
        created.createdAt = millis(Clock::current().now());
        // Binds user to the copy stored in users_, not to the local.
        user = &(users_[created.localId] = created);
    }
    reply["localId"] = user->localId;
    reply["email"] = user->email;
    // Only providers other than Google get a provider access token in the reply.
    if (provider != "google.com") {
        reply["oauthAccessToken"] = newId("EwBwA8l6BAAU", 48);
    }
    if (flag(body, "returnSecureToken")) {
        reply.update(issueTokens(*user, Clock::current().now()));
    }
    exchange.replyJson(reply);
}

// Accepts only microsoft.com, and only after useMicrosoft has attached the authorization fake.
void FakeIdentityService::createAuthUri(Exchange& exchange, const json& body) {
    const std::string* provider = text(body, "providerId");
    const std::string* continueUri = text(body, "continueUri");
    if (provider == nullptr || *provider != "microsoft.com" || microsoft_ == nullptr) {
        refuse(exchange, "INVALID_PROVIDER_ID");
        return;
    }
    if (continueUri == nullptr || continueUri->empty()) {
        refuse(exchange, "MISSING_CONTINUE_URI");
        return;
    }
    const auto split = splitUrl(*continueUri);
    if (!split || split->origin.rfind("https://", 0) != 0) {
        refuse(exchange, "INVALID_CONTINUE_URI");
        return;
    }
    // An optional customParameter.prompt is passed through to the authorization URL; anything else
    // in customParameter is ignored.
    std::string prompt;
    if (const auto custom = body.find("customParameter");
        custom != body.end() && custom->is_object()) {
        if (const std::string* value = text(*custom, "prompt")) {
            prompt = *value;
        }
    }
    // The session id goes back to the caller, while state is embedded in authUri and must come
    // back in the redirect for the session to complete.
    const std::string sessionId = newId("", 28);
    const std::string state = newId("AMbdmDk", 60);
    sessions_[sessionId] = Session{*provider, *continueUri, state};
    exchange.replyJson({{"kind", "identitytoolkit#CreateAuthUriResponse"},
                        {"authUri", microsoft_->authorizeUrl(*continueUri, state, prompt)},
                        {"providerId", *provider},
                        {"sessionId", sessionId}});
}

void FakeIdentityService::signInWithSession(Exchange& exchange, const json& body) {
    const std::string* sessionId = text(body, "sessionId");
    const auto session = sessionId == nullptr ? sessions_.end() : sessions_.find(*sessionId);
    if (session == sessions_.end() || microsoft_ == nullptr) {
        refuse(exchange, "INVALID_IDP_RESPONSE : The supplied auth credential is malformed or "
                         "has expired.");
        return;
    }
    const Session opened = session->second;
    // The response Microsoft returned must come back to the session's own handler page.
    const auto given = splitUrl(*text(body, "requestUri"));
    const auto expected = splitUrl(opened.continueUri);
    // Scheme and host compare case-insensitively through splitUrl and the path compares exactly;
    // the query is not compared here.
    if (!given || !expected || given->origin != expected->origin ||
        given->path != expected->path) {
        refuse(exchange, "INVALID_REQUEST_URI");
        return;
    }
    // The redirect's query holds code and state. A state that does not match is refused, and the
    // session stays open.
    const auto form = parseForm(given->query);
    const auto code = form.find("code");
    const auto state = form.find("state");
    if (code == form.end() || state == form.end() || state->second != opened.state) {
        refuse(exchange, "INVALID_IDP_RESPONSE : The supplied auth credential is malformed or "
                         "has expired.");
        return;
    }
    // Erased before the code is redeemed, so a session completes at most one redirect, even when
    // redemption fails.
    sessions_.erase(session);
    const auto account = microsoft_->redeem(code->second, opened.continueUri);
    if (!account) {
        refuse(exchange, "INVALID_IDP_RESPONSE : Invalid Idp Response: the authorization code "
                         "is invalid or has expired.");
        return;
    }
    // The email is not treated as vouched, so an address already used by another account gets the
    // needConfirmation reply.
    federatedSignIn(exchange, body, "microsoft.com", account->subject, account->email, false,
                    json{{"oid", account->subject},
                         {"mail", account->email},
                         {"displayName", account->name}});
}

// Deleting needs a recent sign-in. Issued tokens stay in the maps, but userFor and uidOf stop
// accepting them once the user is gone.
void FakeIdentityService::deleteAccount(Exchange& exchange, const json& body) {
    const User* user = userFor(exchange, body.value("idToken", json()), true);
    if (user == nullptr) {
        return;
    }
    users_.erase(user->localId);
    exchange.replyJson({{"kind", "identitytoolkit#DeleteAccountResponse"}});
}

// --- arranging and checking ---------------------------------------------------------------------

std::string FakeIdentityService::addUser(const std::string& email, const std::string& password,
                                         const std::string& displayName) {
    // Seeds an account directly, without the email format or duplicate checks that signUp applies.
    const std::lock_guard lock(mutex_);
    User user;
    user.localId = newId("", 28);
    user.email = email;
    user.password = password;
    user.displayName = displayName;
    user.createdAt = millis(Clock::current().now());
    users_[user.localId] = user;
    return user.localId;
}

// Registers an opaque ID token that googleAccountOf accepts before any JWT checks.
void FakeIdentityService::addGoogleToken(const std::string& idToken, const std::string& subject,
                                         const std::string& email) {
    const std::lock_guard lock(mutex_);
    googleTokens_[idToken] = GoogleToken{subject, email};
}

// Expects an existing localId, which it looks up with at().
void FakeIdentityService::linkGoogle(const std::string& localId, const std::string& subject) {
    const std::lock_guard lock(mutex_);
    users_.at(localId).federated["google.com"] = subject;
}

// Until this is called, only tokens registered with addGoogleToken are accepted.
void FakeIdentityService::trustGoogleClient(const std::string& clientId,
                                            const std::string& issuer) {
    const std::lock_guard lock(mutex_);
    googleClient_ = clientId;
    googleIssuer_ = issuer;
}

// The redirect is registered before the lock is taken, so the call into the authorization fake
// does not run under mutex_.
void FakeIdentityService::useMicrosoft(FakeMicrosoftAuthorization& microsoft) {
    microsoft.registerRedirect("https://" + std::string(accountSiteHost) +
                               std::string(kHandlerPath));
    const std::lock_guard lock(mutex_);
    microsoft_ = &microsoft;
}

void FakeIdentityService::linkMicrosoft(const std::string& localId, const std::string& subject) {
    const std::lock_guard lock(mutex_);
    users_.at(localId).federated["microsoft.com"] = subject;
}

void FakeIdentityService::verifyEmail(const std::string& localId) {
    const std::lock_guard lock(mutex_);
    users_.at(localId).emailVerified = true;
}

// Returns a copy of the account. providers lists "password" first when a password is set, then the
// linked providers in the order federated iterates.
std::optional<FakeIdentityService::UserView> FakeIdentityService::user(
    const std::string& localId) const {
    const std::lock_guard lock(mutex_);
    const auto found = users_.find(localId);
    if (found == users_.end()) {
        return std::nullopt;
    }
    const User& user = found->second;
    UserView view{user.localId,     user.email,         user.password,
                  user.displayName, user.emailVerified, {}};
    if (!user.password.empty()) {
        view.providers.push_back("password");
    }
    for (const auto& [provider, rawId] : user.federated) {
        view.providers.push_back(provider);
    }
    return view;
}

std::optional<std::string> FakeIdentityService::localIdOf(const std::string& email) const {
    const std::lock_guard lock(mutex_);
    for (const auto& [id, user] : users_) {
        if (user.email == email) {
            return id;
        }
    }
    return std::nullopt;
}

// Applies the same validity checks as userFor except recent sign-in, and answers nullopt instead
// of replying with an error.
std::optional<std::string> FakeIdentityService::uidOf(std::string_view idToken) const {
    const std::lock_guard lock(mutex_);
    const auto found = idTokens_.find(std::string(idToken));
    if (found == idTokens_.end()) {
        return std::nullopt;
    }
    const auto user = users_.find(found->second.localId);
    if (user == users_.end() || found->second.expires <= Clock::current().now() ||
        found->second.epoch != user->second.epoch) {
        return std::nullopt;
    }
    return user->second.localId;
}

// Returns a copy, so callers can read it while requests keep arriving.
std::vector<json> FakeIdentityService::mails() const {
    const std::lock_guard lock(mutex_);
    return mails_;
}

// Zero for an endpoint that was never called. Calls answered by an override are counted too.
std::size_t FakeIdentityService::calls(const std::string& endpoint) const {
    const std::lock_guard lock(mutex_);
    const auto found = calls_.find(endpoint);
    return found == calls_.end() ? 0 : found->second;
}

}  // namespace quillory::fakes
