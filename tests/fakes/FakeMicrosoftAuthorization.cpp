#include "fakes/FakeMicrosoftAuthorization.h"

#include <algorithm>
#include <cctype>
#include <random>
#include <utility>

namespace quillory::fakes {

namespace {

std::string encoded(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (std::isalnum(byte) || c == '-' || c == '_' || c == '.' || c == '~') {
            out.push_back(c);
        } else {
            out.push_back('%');
            out.push_back(hex[byte >> 4]);
            out.push_back(hex[byte & 15]);
        }
    }
    return out;
}

// Microsoft's sign-in error page: HTML with the AADSTS code, status 200 like the real one.
void errorPage(Exchange& exchange, std::string_view code, std::string_view text) {
    exchange.reply(200,
                   "<!DOCTYPE html><html><head><title>Sign in to your account</title></head>"
                   "<body><div id=\"error\">" +
                       std::string(code) + ": " + std::string(text) + "</div></body></html>",
                   "text/html; charset=utf-8");
}

}  // namespace

FakeMicrosoftAuthorization::FakeMicrosoftAuthorization()
    : server_({std::string(host), "localhost"}), base_("https://" + std::string(host)) {
    server_.on("GET", std::string(authorizePath), [this](Exchange& exchange) {
        Behaviour chosen;
        {
            const std::lock_guard lock(mutex_);
            ++calls_;
            chosen = override_;
        }
        if (chosen) {
            chosen(exchange);
        } else {
            authorize(exchange);
        }
    });
}

FakeMicrosoftAuthorization::~FakeMicrosoftAuthorization() {
    server_.stop();
}

void FakeMicrosoftAuthorization::addAccount(Account account) {
    const std::lock_guard lock(mutex_);
    if (first_.empty()) {
        first_ = account.subject;
    }
    accounts_[account.subject] = std::move(account);
}

void FakeMicrosoftAuthorization::chooseAccount(const std::string& email) {
    const std::lock_guard lock(mutex_);
    for (const auto& [subject, account] : accounts_) {
        if (account.email == email) {
            chosen_ = subject;
        }
    }
}

void FakeMicrosoftAuthorization::registerRedirect(const std::string& redirectUri) {
    const std::lock_guard lock(mutex_);
    redirects_[redirectUri] = true;
}

void FakeMicrosoftAuthorization::setBase(std::string base) {
    const std::lock_guard lock(mutex_);
    base_ = std::move(base);
}

std::string FakeMicrosoftAuthorization::authorizeUrl(const std::string& redirectUri,
                                                     const std::string& state,
                                                     const std::string& prompt) const {
    const std::lock_guard lock(mutex_);
    std::string url = base_ + std::string(authorizePath) + "?response_type=code&client_id=" +
                      std::string(clientId) + "&redirect_uri=" + encoded(redirectUri) +
                      "&state=" + encoded(state) + "&scope=" + encoded("openid email profile");
    if (!prompt.empty()) {
        url += "&prompt=" + encoded(prompt);
    }
    return url;
}

void FakeMicrosoftAuthorization::capitaliseHost(bool capitalise) {
    const std::lock_guard lock(mutex_);
    capitalise_ = capitalise;
}

void FakeMicrosoftAuthorization::override(Behaviour behaviour) {
    const std::lock_guard lock(mutex_);
    override_ = std::move(behaviour);
}

void FakeMicrosoftAuthorization::clearOverride() {
    override(nullptr);
}

Behaviour FakeMicrosoftAuthorization::handler() {
    return [this](Exchange& exchange) {
        authorize(exchange);
    };
}

std::size_t FakeMicrosoftAuthorization::calls() const {
    const std::lock_guard lock(mutex_);
    return calls_;
}

void FakeMicrosoftAuthorization::authorize(Exchange& exchange) {
    const FakeRequest& request = exchange.request;
    const std::lock_guard lock(mutex_);
    if (request.param("client_id") != std::string(clientId)) {
        errorPage(exchange, "AADSTS700016",
                  "Application with identifier was not found in the directory.");
        return;
    }
    const auto redirectUri = request.param("redirect_uri");
    if (!redirectUri || !redirects_.contains(*redirectUri)) {
        errorPage(exchange, "AADSTS50011",
                  "The redirect URI specified in the request does not match the redirect URIs "
                  "configured for the application.");
        return;
    }
    if (request.param("response_type") != std::string("code")) {
        errorPage(exchange, "AADSTS700054", "response_type 'id_token' is not enabled.");
        return;
    }
    const std::string subject = !chosen_.empty() ? chosen_ : first_;
    if (subject.empty()) {
        errorPage(exchange, "AADSTS50034", "The user account does not exist in the directory.");
        return;
    }
    std::mt19937_64 random(std::random_device{}() ^ ++counter_);
    std::string code = "M.C5" + std::to_string(random()) + "_BAY.2.U." + std::to_string(random());
    codes_[code] = Issued{subject, *redirectUri};

    std::string location = *redirectUri;
    if (capitalise_) {
        const auto start = location.find("://") + 3;
        const auto end = location.find_first_of("/?#", start);
        std::transform(location.begin() + static_cast<std::ptrdiff_t>(start),
                       end == std::string::npos
                           ? location.end()
                           : location.begin() + static_cast<std::ptrdiff_t>(end),
                       location.begin() + static_cast<std::ptrdiff_t>(start),
                       [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    }
    location += location.find('?') == std::string::npos ? "?" : "&";
    location += "code=" + encoded(code);
    if (const auto state = request.param("state")) {
        location += "&state=" + encoded(*state);
    }
    exchange.reply(302, "", "text/html", {{"Location", location}});
}

std::optional<FakeMicrosoftAuthorization::Account> FakeMicrosoftAuthorization::redeem(
    const std::string& code, const std::string& redirectUri) {
    const std::lock_guard lock(mutex_);
    const auto found = codes_.find(code);
    if (found == codes_.end()) {
        return std::nullopt;
    }
    const Issued issued = found->second;
    codes_.erase(found);
    if (issued.redirectUri != redirectUri) {
        return std::nullopt;
    }
    return accounts_.at(issued.subject);
}

}  // namespace quillory::fakes
