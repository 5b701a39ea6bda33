/*
 * Stands in for Google's OAuth sign-in, token and userinfo services over a local test server, so a
 * client can run a full authorization-code login with PKCE against it. Each request goes through
 * serve, which counts the call and either runs a test-installed override or hands it to route,
 * which checks the host and dispatches to the page or endpoint. The authorize page saves the query
 * under a transaction id and redirects to the consent page, which swaps that for a single-use code
 * and redirects to the app's callback. The token endpoint exchanges that code or a refresh token
 * for tokens, and userinfo resolves the bearer token. All of this shares one set of maps and test
 * settings guarded by mutex_, which the setters change between requests.
 */
#include "fakes/FakeGoogle.h"

#include <random>
#include <utility>

#include "core/Base64.h"
#include "core/Percent.h"
#include "core/Config.h"
#include "core/Digest.h"

namespace quillory::fakes {

namespace {

using json = nlohmann::json;
using SteadyClock = std::chrono::steady_clock;

// Converts standard Base64 to the URL-safe alphabet and strips padding; a 32-byte SHA-256 digest
// encodes to 44 characters ending in one '=', leaving 43, the length authorizePage demands of
// code_challenge.
std::string base64Url(std::string_view bytes) {
    std::string text = base64::encode(bytes);
    for (char& c : text) {
        c = c == '+' ? '-' : c == '/' ? '_' : c;
    }
    while (!text.empty() && text.back() == '=') {
        text.pop_back();
    }
    return text;
}

// The query a browser sends, decoded as a server reads it ("+" is a space there).
std::string formDecode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto hex = [](char c) {
            return c >= '0' && c <= '9'   ? c - '0'
                   : c >= 'a' && c <= 'f' ? c - 'a' + 10
                   : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                          : -1;
        };
        // A '%' that is not followed by two hex digits, as in "%zz" or a trailing "%4", is copied
        // literally; "a+b%2Fc" decodes to "a b/c".
        if (text[i] == '+') {
            out.push_back(' ');
        } else if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 &&
                   hex(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// Splits an urlencoded body on '&' and '='. Because emplace keeps the first entry, "a=1&a=2&b"
// yields {a: "1", b: ""}: a repeated key keeps its first value and a pair without '=' gets an
// empty one.
std::map<std::string, std::string> parseForm(std::string_view body) {
    std::map<std::string, std::string> form;
    while (!body.empty()) {
        const auto amp = body.find('&');
        const auto pair = body.substr(0, amp);
        const auto equals = pair.find('=');
        form.emplace(formDecode(pair.substr(0, equals)),
                     equals == std::string_view::npos ? "" : formDecode(pair.substr(equals + 1)));
        if (amp == std::string_view::npos) {
            break;
        }
        body.remove_prefix(amp + 1);
    }
    return form;
}

// Splits on single spaces and skips empty runs, so "openid  email openid" gives the sorted,
// de-duplicated set {email, openid}.
std::set<std::string> words(const std::string& text) {
    std::set<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto space = text.find(' ', start);
        const auto word = text.substr(start, space - start);
        if (!word.empty()) {
            out.insert(word);
        }
        if (space == std::string::npos) {
            break;
        }
        start = space + 1;
    }
    return out;
}

// Joins in the set's sorted order with single spaces, the form the token reply uses for "scope".
std::string joined(const std::set<std::string>& scopes) {
    std::string text;
    for (const auto& scope : scopes) {
        text += (text.empty() ? "" : " ") + scope;
    }
    return text;
}

// The error page Google's authorization endpoint shows for a bad request.
void errorPage(Exchange& exchange, const std::string& error) {
    exchange.reply(400,
                   "<!doctype html><html><body><h1>Access blocked: authorization error</h1>"
                   "<p>Error 400: " +
                       error + "</p></body></html>",
                   "text/html; charset=utf-8");
}

}  // namespace

// Body of every JSON error reply, in the OAuth {error, error_description} shape.
json oauthError(const std::string& code, const std::string& description) {
    return {{"error", code}, {"error_description", description}};
}

// The server answers for all six hosts; route later rejects a request whose host does not belong
// to its endpoint.
FakeGoogle::FakeGoogle()
    : server_({std::string(accountsHost), std::string(oauthHost), std::string(apisHost),
               std::string(contentHost), std::string(openIdHost), "localhost"}) {
    const auto serving = [this](std::string_view endpoint) {
        return [this, endpoint](Exchange& exchange) {
            serve(endpoint, exchange);
        };
    };
    server_.on("GET", "/o/oauth2/v2/auth", serving(authorize));
    server_.on("GET", "/signin/oauth/consent", serving(consent));
    // The token and userinfo routes accept any method, so the POST-only rule is enforced inside
    // tokenEndpoint and reaches the client as an OAuth error instead of a routing failure.
    server_.on("*", "/token", serving(token));
    server_.on("*", "/oauth2/v3/userinfo", serving(userinfo));
    server_.on("*", "/v1/userinfo", serving(userinfo));
}

FakeGoogle::~FakeGoogle() {
    server_.stop();
}

// Points the app's config at the server and fills in the bundle id, client id, app id and the URL
// scheme the callback redirect uses.
void FakeGoogle::applyTo(Config& config) const {
    server_.applyTo(config);
    config.bundleIdentifier = std::string(bundleId);
    config.googleInfo["QuilloryGoogleBundleID"] = std::string(bundleId);
    config.googleInfo["QuilloryGoogleClientID"] = std::string(clientId);
    config.googleInfo["QuilloryFirebaseAppID"] = std::string(appId);
    config.googleInfo["CFBundleURLTypes"] =
        json::array({{{"CFBundleURLSchemes", json::array({std::string(scheme)})}}});
}

// The first account added becomes the default chosen one; adding another with the same subject
// replaces it.
void FakeGoogle::addAccount(Account account) {
    const std::lock_guard lock(mutex_);
    if (chosen_.empty()) {
        chosen_ = account.subject;
    }
    accounts_[account.subject] = std::move(account);
}

// Sets picked_ even when no account has this email, which still turns off login_hint preselection
// in consentPage; if several accounts share the email, the last in subject order wins.
void FakeGoogle::chooseAccount(const std::string& email) {
    const std::lock_guard lock(mutex_);
    picked_ = true;
    for (const auto& [subject, account] : accounts_) {
        if (account.email == email) {
            chosen_ = subject;
        }
    }
}

// nullopt grants every requested scope; a set restricts the grant to openid, email and profile
// plus the scopes in it that were requested.
void FakeGoogle::grantOnly(std::optional<std::set<std::string>> scopes) {
    const std::lock_guard lock(mutex_);
    granted_ = std::move(scopes);
}

// Applied to the ID token claims as a JSON merge patch, so a member set to null removes that
// claim.
void FakeGoogle::patchClaims(json patch) {
    const std::lock_guard lock(mutex_);
    claimsPatch_ = std::move(patch);
}

// The rewrite receives the full callback URL, code and state included, and runs while mutex_ is
// held.
void FakeGoogle::rewriteCallback(std::function<std::string(const std::string&)> rewrite) {
    const std::lock_guard lock(mutex_);
    rewriteCallback_ = std::move(rewrite);
}

void FakeGoogle::sendRefreshToken(std::optional<bool> send) {
    const std::lock_guard lock(mutex_);
    sendRefresh_ = send;
}

void FakeGoogle::expiresIn(std::optional<int> seconds) {
    const std::lock_guard lock(mutex_);
    expiresIn_ = seconds;
}

void FakeGoogle::override(std::string_view endpoint, Behaviour behaviour) {
    const std::lock_guard lock(mutex_);
    overrides_[std::string(endpoint)] = std::move(behaviour);
}

void FakeGoogle::clearOverride(std::string_view endpoint) {
    const std::lock_guard lock(mutex_);
    overrides_.erase(std::string(endpoint));
}

// Calls route directly, skipping the call count and any override, so an override can fall back to
// the default behaviour without re-entering itself.
Behaviour FakeGoogle::handler(std::string_view endpoint) {
    return [this, name = std::string(endpoint)](Exchange& exchange) {
        route(name, exchange);
    };
}

// Zero for an endpoint that has never been served.
std::size_t FakeGoogle::calls(std::string_view endpoint) const {
    const std::lock_guard lock(mutex_);
    const auto found = calls_.find(endpoint);
    return found == calls_.end() ? 0 : found->second;
}

// Returns nothing for an unknown, revoked or expired token, or one whose subject is no longer an
// account.
std::optional<FakeGoogle::Caller> FakeGoogle::caller(std::string_view accessToken) const {
    const std::lock_guard lock(mutex_);
    const auto issued = accessTokens_.find(std::string(accessToken));
    if (issued == accessTokens_.end() || issued->second.revoked ||
        issued->second.expires <= SteadyClock::now()) {
        return std::nullopt;
    }
    const auto account = accounts_.find(issued->second.subject);
    if (account == accounts_.end()) {
        return std::nullopt;
    }
    return Caller{account->first, account->second.email, issued->second.scopes};
}

// Marks every access and refresh token of each account with this email revoked; the flag is never
// cleared here, and codes not yet exchanged stay usable.
void FakeGoogle::revoke(const std::string& email) {
    const std::lock_guard lock(mutex_);
    for (const auto& [subject, account] : accounts_) {
        if (account.email != email) {
            continue;
        }
        for (auto& [value, issued] : accessTokens_) {
            issued.revoked = issued.revoked || issued.subject == subject;
        }
        for (auto& [value, refresh] : refreshTokens_) {
            refresh.revoked = refresh.revoked || refresh.subject == subject;
        }
    }
}

// Setting expiry to now makes caller's "expires <= now" test fail at once; refresh tokens are left
// valid so a client can renew.
void FakeGoogle::expireAccessTokens() {
    const std::lock_guard lock(mutex_);
    for (auto& [value, issued] : accessTokens_) {
        issued.expires = SteadyClock::now();
    }
}

// The signature is 256 pseudo-random bytes seeded from the serialized claims' length, so two claim
// sets of equal length get the same signature bytes.
std::string FakeGoogle::jwt(const json& claims) {
    const json header = {
        {"alg", "RS256"}, {"kid", "f0a1b2c3d4e5f6a7b8c9d0e1f2a3b4c5d6e7f8a9"}, {"typ", "JWT"}};
    std::string signature(256, '\0');
    std::mt19937 random(static_cast<unsigned>(claims.dump().size()));
    for (char& c : signature) {
        c = static_cast<char>(random() & 0xff);
    }
    return base64Url(header.dump()) + "." + base64Url(claims.dump()) + "." + base64Url(signature);
}

// The counter suffix keeps tokens distinct even if random bytes repeat; every call shown runs
// under mutex_, which serialises counter_. 12 bytes give 16 characters before the suffix, 24 give
// 32 and 48 give 64.
std::string FakeGoogle::randomToken(std::size_t bytes) {
    static thread_local std::mt19937_64 random{std::random_device{}()};
    std::string raw(bytes, '\0');
    for (char& c : raw) {
        c = static_cast<char>(random() & 0xff);
    }
    return base64Url(raw) + std::to_string(++counter_);
}

// Counts the call and copies the override under the lock, then runs it after the lock is released
// so the behaviour may itself call methods that take mutex_.
void FakeGoogle::serve(std::string_view endpoint, Exchange& exchange) {
    Behaviour replacement;
    {
        const std::lock_guard lock(mutex_);
        ++calls_[std::string(endpoint)];
        if (const auto found = overrides_.find(endpoint); found != overrides_.end()) {
            replacement = found->second;
        }
    }
    if (replacement) {
        replacement(exchange);
    } else {
        route(endpoint, exchange);
    }
}

void FakeGoogle::route(std::string_view endpoint, Exchange& exchange) {
    const std::string host = exchange.request.host();
    if (endpoint == authorize || endpoint == consent) {
        // A browser that cannot be pointed at the fake by name reaches it as localhost.
        if (host != accountsHost && host != "localhost") {
            exchange.reply(404, "Not Found", "text/html");
        } else if (endpoint == authorize) {
            authorizePage(exchange);
        } else {
            consentPage(exchange);
        }
    } else if (endpoint == token) {
        if (host != oauthHost) {
            exchange.reply(404, "Not Found", "text/html");
        } else {
            tokenEndpoint(exchange);
        }
    } else if (endpoint == userinfo) {
        // The v3 path answers only on apisHost and the v1 path only on openIdHost.
        const bool v3 = exchange.request.path == "/oauth2/v3/userinfo";
        if ((v3 && host != apisHost) || (!v3 && host != openIdHost)) {
            exchange.reply(404, "Not Found", "text/html");
        } else {
            userinfoEndpoint(exchange);
        }
    }
}

void FakeGoogle::authorizePage(Exchange& exchange) {
    const FakeRequest& request = exchange.request;
    const auto param = [&](const char* name) {
        return request.param(name).value_or("");
    };
    // Checks run in order client_id, redirect_uri, then the remaining request parameters, so a
    // request with several faults reports the first.
    if (param("client_id") != clientId) {
        errorPage(exchange, "invalid_client");
        return;
    }
    if (param("redirect_uri") != std::string(scheme) + ":/oauthredirect") {
        errorPage(exchange, "redirect_uri_mismatch");
        return;
    }
    const std::set<std::string> scopes = words(param("scope"));
    if (param("response_type") != "code" || !scopes.contains("openid") ||
        param("code_challenge_method") != "S256" || param("code_challenge").size() != 43 ||
        param("state").empty()) {
        errorPage(exchange, "invalid_request");
        return;
    }
    std::string transaction;
    {
        const std::lock_guard lock(mutex_);
        // With no accounts there is nobody to sign in, so the flow stops before a transaction is
        // created.
        if (accounts_.empty()) {
            errorPage(exchange, "no_account");
            return;
        }
        transaction = randomToken(12);
        json pending;
        // Every query parameter is kept under the transaction id, because the consent step reads
        // scope, state, nonce, login_hint, access_type and prompt from it.
        for (const auto& [name, value] : request.params) {
            pending[name] = value;
        }
        transactions_[transaction] = std::move(pending);
    }
    // One hop through the account chooser and consent page.
    const std::string origin = request.header("Host").value_or(std::string(accountsHost));
    exchange.reply(302, "<html><body>Moved</body></html>", "text/html; charset=UTF-8",
                   {{"Location",
                     "https://" + origin + "/signin/oauth/consent?authuser=0&txn=" + transaction}});
}

void FakeGoogle::consentPage(Exchange& exchange) {
    const auto transactionId = exchange.request.param("txn").value_or("");
    std::string location;
    {
        const std::lock_guard lock(mutex_);
        const auto found = transactions_.find(transactionId);
        if (found == transactions_.end()) {
            errorPage(exchange, "invalid_request");
            return;
        }
        // The transaction is copied and erased before anything else, so a transaction id works
        // once and a repeated consent request gets invalid_request.
        const json pending = found->second;
        transactions_.erase(found);
        const auto text = [&](const char* key) {
            return pending.contains(key) ? pending[key].get<std::string>() : std::string();
        };
        std::set<std::string> scopes = words(text("scope"));
        if (granted_) {
            std::set<std::string> kept;
            for (const auto& scope : scopes) {
                if (scope == "openid" || scope == "email" || scope == "profile" ||
                    granted_->contains(scope)) {
                    kept.insert(scope);
                }
            }
            scopes = std::move(kept);
        }
        // The account chooser preselects the account a login hint names, as Google's does;
        // an account the test picked stands for the user choosing another one.
        std::string subject = chosen_;
        for (const auto& [known, account] : accounts_) {
            if (!picked_ && !text("login_hint").empty() && account.email == text("login_hint")) {
                subject = known;
            }
        }
        // Google's codes start "4/0A" and so always carry a slash.
        const std::string code = "4/0A" + randomToken(24);
        // A refresh token is offered for this code only when access_type is "offline" and prompt
        // contains "consent", unless sendRefreshToken forces a choice.
        codes_[code] = PendingCode{subject,
                                   text("client_id"),
                                   text("redirect_uri"),
                                   text("code_challenge"),
                                   text("nonce"),
                                   scopes,
                                   text("access_type") == "offline" &&
                                       text("prompt").find("consent") != std::string::npos};
        std::string granted;
        for (const auto& scope : scopes) {
            granted += (granted.empty() ? "" : " ") + scope;
        }
        // State, code and the granted scopes are percent-encoded into the app's redirect_uri, so
        // the slash in the code survives as %2F.
        location = text("redirect_uri") + "?state=" + percent::encoded(text("state")) +
                   "&code=" + percent::encoded(code) + "&scope=" + percent::encoded(granted) +
                   "&authuser=0&prompt=consent";
        if (rewriteCallback_) {
            location = rewriteCallback_(location);
        }
    }
    exchange.reply(302, "<html><body>Moved</body></html>", "text/html; charset=UTF-8",
                   {{"Location", location}});
}

// Callers must hold mutex_, and subject must be a known account or at() throws.
json FakeGoogle::issueTokens(const std::string& subject, const std::set<std::string>& scopes,
                             const std::string& nonce, bool withRefresh) {
    const Account& account = accounts_.at(subject);
    const std::string access = "ya29.a0" + randomToken(48);
    // Without an expiresIn setting the access token lives 3599 seconds and the reply carries no
    // expires_in; the ID token's exp stays iat + 3600 either way.
    const int lifetime = expiresIn_.value_or(3599);
    accessTokens_[access] =
        Issued{subject, scopes, SteadyClock::now() + std::chrono::seconds(lifetime), false};
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    json claims = {{"iss", "https://accounts.google.com"},
                   {"azp", clientId},
                   {"aud", clientId},
                   {"sub", subject},
                   {"email", account.email},
                   {"email_verified", account.emailVerified},
                   {"at_hash", base64Url(access.substr(0, 16))},
                   {"iat", now},
                   {"exp", now + 3600}};
    if (!nonce.empty()) {
        claims["nonce"] = nonce;
    }
    // The test patch is applied last, so it can overwrite or remove any claim built above, nonce
    // included.
    claims.merge_patch(claimsPatch_);
    json reply = {{"access_token", access},
                  {"scope", joined(scopes)},
                  {"token_type", "Bearer"},
                  {"id_token", jwt(claims)}};
    if (expiresIn_) {
        reply["expires_in"] = *expiresIn_;
    }
    if (withRefresh) {
        const std::string refresh = "1//0g" + randomToken(48);
        refreshTokens_[refresh] = Refresh{subject, scopes, false};
        reply["refresh_token"] = refresh;
    }
    return reply;
}

void FakeGoogle::tokenEndpoint(Exchange& exchange) {
    const FakeRequest& request = exchange.request;
    // The content type is matched as a substring, so "application/x-www-form-urlencoded;
    // charset=UTF-8" is accepted.
    if (request.method != "POST" ||
        request.header("Content-Type").value_or("").find("application/x-www-form-urlencoded") ==
            std::string::npos) {
        exchange.replyJson(oauthError("invalid_request", "Bad Request"), 400);
        return;
    }
    auto form = parseForm(request.body);
    // operator[] inserts an empty string for a missing field, so an absent value compares like an
    // empty one.
    const auto field = [&](const char* name) {
        return form[name];
    };
    const std::lock_guard lock(mutex_);
    if (field("client_id") != clientId) {
        exchange.replyJson(oauthError("invalid_client", "The OAuth client was not found."), 401);
        return;
    }
    if (field("grant_type") == "authorization_code") {
        const auto found = codes_.find(field("code"));
        if (found == codes_.end()) {
            exchange.replyJson(oauthError("invalid_grant", "Bad Request"), 400);
            return;
        }
        const PendingCode pending = found->second;
        // Because the code is removed before the redirect and verifier checks, a failed exchange
        // still uses it up and a retry gets invalid_grant.
        codes_.erase(found);  // single use, whatever happens next
        // S256 PKCE: the challenge is base64url(SHA-256(code_verifier)) and must equal the
        // code_challenge saved at authorization.
        const auto digest = sha256(field("code_verifier"));
        const std::string challenge = base64Url(
            std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
        if (pending.redirectUri != field("redirect_uri")) {
            exchange.replyJson(oauthError("redirect_uri_mismatch", "Bad Request"), 400);
            return;
        }
        if (challenge != pending.challenge) {
            exchange.replyJson(oauthError("invalid_grant", "Bad Request"), 400);
            return;
        }
        exchange.replyJson(issueTokens(pending.subject, pending.scopes, pending.nonce,
                                       sendRefresh_.value_or(pending.offline)));
        return;
    }
    if (field("grant_type") == "refresh_token") {
        // A refresh token stays valid after use and is never rotated; a new one comes back only
        // when sendRefreshToken(true) was set, and its ID token has no nonce.
        const auto found = refreshTokens_.find(field("refresh_token"));
        if (found == refreshTokens_.end() || found->second.revoked) {
            exchange.replyJson(oauthError("invalid_grant", "Token has been expired or revoked."),
                               400);
            return;
        }
        const Refresh refresh = found->second;
        json reply = issueTokens(refresh.subject, refresh.scopes, "", sendRefresh_.value_or(false));
        exchange.replyJson(reply);
        return;
    }
    exchange.replyJson(
        oauthError("unsupported_grant_type", "Invalid grant_type: " + field("grant_type")), 400);
}

void FakeGoogle::userinfoEndpoint(Exchange& exchange) {
    const auto authorization = exchange.request.header("Authorization").value_or("");
    // "Bearer " is seven characters; any other scheme leaves an empty token, which caller rejects.
    const std::string bearer = authorization.starts_with("Bearer ") ? authorization.substr(7) : "";
    // caller takes mutex_ itself, so it runs before the lock is taken here.
    const auto who = caller(bearer);
    if (!who) {
        exchange.replyJson(oauthError("invalid_request", "Invalid Credentials"), 401);
        return;
    }
    const std::lock_guard lock(mutex_);
    const Account& account = accounts_.at(who->subject);
    exchange.replyJson({{"sub", account.subject},
                        {"email", account.email},
                        {"email_verified", account.emailVerified}});
}

}  // namespace quillory::fakes
