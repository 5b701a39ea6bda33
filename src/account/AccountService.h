#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "account/AccountVault.h"
#include "account/NotebookLogin.h"
#include "core/Config.h"
#include "core/UserDefaults.h"
#include "net/HttpClient.h"

namespace quillory {

// The one owner of the signed-in identity. Signs users in and out against the identity
// service's REST interfaces (Identity Toolkit for account calls, Secure Token for renewals),
// keeps the login in the vault's "session" slot and hands a fresh ID token to every part that
// needs one. Also the bridge entry for the operation names beginning with "account" or "ai".
//
// Threads: operations run on the service pool and may overlap. The fields below are guarded by
// `mutex_`, which is never held across a network call: an operation reads what it needs,
// unlocks, calls the network, then locks again and re-checks `generation` and the stored login
// before it saves anything. Vault calls are local and short, so the check-and-save steps keep
// the lock across them; that is what makes "check, then save" one step.
//
// Redirects: requests go out on an HttpClient, which never follows one (the host's KeepOrigin
// rule), so a 3xx answer is judged here as the failure it is.
class AccountService {
  public:
    // Where the service keeps logins and AI provider keys. The defaults go to the process-wide
    // AccountVault at each call.
    struct Storage {
        std::function<std::optional<NotebookLogin>(std::string_view slot)> loadIdentity;
        std::function<void(const std::optional<NotebookLogin>&, std::string_view slot)>
            saveIdentity;
        std::function<std::optional<std::string>(std::string_view slot)> loadProviderKey;
        std::function<void(const std::optional<std::string>&, std::string_view slot)>
            storeProviderKey;

        static Storage sharedVault();
        static Storage over(AccountVault vault);
    };

    // Reads the base addresses and the identity-service constants from `config`; throws
    // HostError when the transport overrides cannot be honoured (see HttpClient). The AI usage
    // counters go to `defaults`.
    explicit AccountService(const Config& config, Storage storage = Storage::sharedVault(),
                            UserDefaults defaults = UserDefaults::standard());
    AccountService(const AccountService&) = delete;
    AccountService& operator=(const AccountService&) = delete;

    // The process-wide service over AccountVault::shared(), made on the first call from
    // `config`; later calls return the same object and ignore their argument.
    static AccountService& shared(const Config& config);

    // The bridge entry: the operation name and the whole request in, the reply out. Throws
    // HostError with the reply text.
    nlohmann::json handle(const std::string& op, const nlohmann::json& request);

    // The stored login of `scope` with an ID token usable for at least the refresh margin;
    // renews it (and saves the renewal) when it is closer to expiry or `force` is set.
    NotebookLogin current(const std::string& scope, bool force);
    // The identity service's public web API key, fetched once per process.
    std::string configurationKey() { return key(); }
    // Opens a sign-in attempt for the library `scope` and returns its generation; cancels
    // running AI requests.
    std::int64_t beginFederated(const std::string& scope);
    // Throws unless attempt `generation` is still the current one and `scope` still open.
    void checkAttempt(std::int64_t generation, const std::string& scope);
    // --- federated sign-in ---------------------------------------------------------------------

    // Completes a Google sign-in with Google's `idToken` through "signInWithIdp": attaches the
    // Google account to the open account when `link`, and never creates an account when
    // `sameUser` (a re-authentication, which must also come back as the open account).
    nlohmann::json finishGoogle(const std::string& idToken, std::int64_t generation,
                                const std::string& scope, bool link, bool sameUser);
    // Throws unless the Google account `subject` is linked to the signed-in account of `scope`.
    void checkGoogleIdentity(const std::string& subject, const std::string& scope);
    // Completes a sign-in from the identity service's sign-in `reply`: checks the attempt,
    // reads the profile, saves the login and returns its publicInfo.
    nlohmann::json finishFederated(const nlohmann::json& reply, std::int64_t generation,
                                   const std::string& scope, bool sameUser);

    // The running-request table of AI requests, by scope + ":" + request id: an entry is
    // cancelled by beginFederated and "accountLogout" (the entry stays; its owner removes it).
    void addRunning(const std::string& key, std::stop_source stop);
    void removeRunning(const std::string& key);

    // --- AI requests and their usage -----------------------------------------------------------

    // The vault slot of the key of `provider` for the library `scope`: "ai.<provider>.<scope>".
    // Throws unless `scope` is the current scope and `provider` is "openai" or "anthropic".
    std::string providerEntry(const std::string& scope, const std::string& provider);
    // Stores `key` in the slot of `provider` for `scope`, or deletes the slot when none. A key is
    // 8 to 2048 bytes, each printable ASCII without the space. Vault failures are thrown as they
    // are; no error text quotes the key.
    void changeProviderKey(const std::string& scope, const std::string& provider,
                           const std::optional<std::string>& key);
    // One "aiAsk" or "aiImage" for the library `scope`: checks, sends it to the provider with
    // the stored key, meters a 200 reply and reads it. `stop` cancels it at its three
    // cancellation points (HttpClient::Cancelled): before sending, while sending, and after the
    // reply. Runs on the calling thread; holds no lock across the network.
    nlohmann::json performAI(const std::string& op, const nlohmann::json& request,
                             const std::string& scope, std::stop_token stop);
    // Counts one provider `reply` of `model` for `scope` in this month's usage entry. Never
    // fails: what it cannot read or write is not counted.
    void meter(const nlohmann::json& reply, const std::string& model, const std::string& scope);
    // "quillory.ai.usage.<scope>.<year>-<month>" for the current month in UTC (Clock::current()),
    // without padding ("2026-7").
    static std::string usageKey(const std::string& scope);

    // Downloads template `id` from the template store with a freshly renewed ID token of
    // `scope` into a new private "<UUID>.pdf" in the temporary folder and returns its path,
    // with the SHA-256 of the bytes written to it; the caller removes it. The answer's head is
    // judged before its body; a body longer than `bytes` stops at once. Fails when the account
    // or scope changed meanwhile; nothing is left behind on failure.
    SavedFile downloadTemplate(const std::string& id, const std::string& scope,
                               std::int64_t bytes);

    // --- content reports ------------------------------------------------------------------------

    // One "accountContentReport" from the library `scope`: files the report of `request`
    // ("kind", "detail", "id", "subjectUid") as a document in the project's safety inbox under
    // the reporter's user and returns the document's id. A report from the guest library is
    // filed under an anonymous user kept in the "guest-report" slot until the report is
    // confirmed, so that a retry writes the same document; a write whose reply was lost is
    // confirmed by reading the document back. One report at a time; a second one is refused
    // while the first is in flight. Holds no lock across the network.
    std::string contentReport(const nlohmann::json& request, const std::string& scope);

    // --- the network side, public for the tests ----------------------------------------------

    using Form = std::vector<std::pair<std::string, std::string>>;
    struct Outgoing {
        std::string url;
        std::optional<nlohmann::json> json{};
        std::optional<Form> form{};
        std::optional<std::string> bearer{};
        std::chrono::seconds wait = std::chrono::seconds(60);
        std::optional<std::string> anthropic{};
        std::stop_token stop{};
        std::optional<std::uint64_t> maxBodyBytes{};
    };
    struct Answer {
        nlohmann::json object;  // the body when it is a JSON object, else an empty object
        HttpResponse response;
    };
    // The one request routine: https only, "Accept" and "User-Agent" first, then the body's
    // headers. The status is not judged here; transport failures are thrown as they are.
    Answer get(const Outgoing& outgoing) const;
    // The percent-encoded form body: only unreserved characters stay as they are, so "+" goes
    // out as "%2B" and a form parser cannot read it as a space.
    static std::string formBody(const Form& form);

    std::string key();
    // Identity Toolkit call `method` with `body`; a refusal is thrown with its mapped text.
    nlohmann::json auth(std::string_view method, const nlohmann::json& body);
    // The text the page sees for an identity-service error message.
    static std::string identityErrorText(std::string_view message);
    // The login a sign-in reply describes, profile read through "lookup". Saves nothing.
    NotebookLogin local(const nlohmann::json& reply);
    // Renews `login` through Secure Token. Saves nothing.
    NotebookLogin refresh(const NotebookLogin& login);

    // The current library scope: the stored login's uid, or "guest".
    std::string currentScope() const;

    // Where the service is reached and the identity service's fixed values.
    struct Endpoints {
        std::string accountSite;
        std::string identityToolkit;
        std::string secureToken;
        std::string projectId;
        std::string googleProvider;
        std::string microsoftProvider;
        std::string firestore;

        // The account web site's origin: scheme, host and port of its base, no path.
        std::string accountSiteOrigin() const;
    };
    const Endpoints& endpoints() const { return endpoints_; }

  private:
    nlohmann::json signInWithPassword(const std::string& op, const nlohmann::json& request,
                                      const std::string& scope);
    nlohmann::json changeProfile(const std::string& op, const nlohmann::json& request,
                                 const std::string& scope);
    nlohmann::json logout(const std::string& scope);
    nlohmann::json cancel(const std::string& scope);
    nlohmann::json changeEmail(const nlohmann::json& request, const std::string& scope);
    nlohmann::json resetPassword(const nlohmann::json& request);
    nlohmann::json verifyEmail(const std::string& scope);
    // "aiAsk" and "aiImage": the running-table entry around performAI.
    nlohmann::json runAI(const std::string& op, const nlohmann::json& request,
                         const std::string& scope);
    nlohmann::json cancelAI(const nlohmann::json& request, const std::string& scope);
    nlohmann::json usage(const std::string& scope);
    // The anonymous reporter of the guest library: the "guest-report" login, made with an
    // anonymous sign-up when there is none and renewed when it is about to expire, and stored.
    NotebookLogin guestReporter();
    // Deletes the anonymous reporter's account (a refusal is ignored) and its slot.
    void dropGuestReporter(const NotebookLogin& reporter);
    nlohmann::json readAIReply(const std::string& op, const std::string& provider,
                               const Answer& answer, const std::string& scope,
                               std::int64_t generation, const std::stop_token& stop);

    // Both with mutex_ held.
    std::string currentScopeLocked() const;
    void cancelRunningLocked();

    const Endpoints endpoints_;
    const Storage storage_;
    UserDefaults defaults_;
    const std::string openAIBase_;
    const std::string anthropicBase_;
    const std::string templateStore_;
    HttpClient client_;

    mutable std::mutex mutex_;
    std::optional<std::string> publicFirebaseKey_;     // guarded by mutex_
    std::int64_t generation_ = 0;                      // guarded by mutex_
    bool reporting_ = false;                           // guarded by mutex_: a report is in flight
    std::map<std::string, std::stop_source> running_;  // guarded by mutex_
};

}  // namespace quillory
