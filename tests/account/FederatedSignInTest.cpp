// Google and Microsoft sign-in against the fake identity service, the fake Google and the fake
// Microsoft authorization endpoint. The sheets are headless: they follow the redirects to the
// page that ends them, answering from a queue as a person would ("follow" or close).

#include <gtest/gtest.h>

#include <glib.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "account/AccountService.h"
#include "account/AccountVault.h"
#include "account/FakeSecretStore.h"
#include "account/MicrosoftAccount.h"
#include "app/FederatedSignIn.h"
#include "core/Config.h"
#include "core/Executors.h"
#include "core/HostError.h"
#include "fakes/FakeGoogle.h"
#include "fakes/FakeIdentityService.h"
#include "fakes/FakeMicrosoftAuthorization.h"
#include "google/FollowingSheet.h"

namespace quillory {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using fakes::FakeGoogle;
using fakes::FakeIdentityService;
using fakes::FakeMicrosoftAuthorization;

// Messages shared by several tests; they are compared verbatim with HostError::message().
constexpr const char* kChooseRightMethod = "Hãy chọn đúng phương thức của hồ sơ hiện tại.";
constexpr const char* kIdentityRefused =
    "Firebase chưa xác nhận được yêu cầu. Hãy kiểm tra thông tin đăng nhập.";
constexpr const char* kMicrosoftCancelled = "Đã hủy đăng nhập Microsoft.";

// Builds the three fakes, a Config pointing at them, an in-memory vault and an AccountService for
// each test, and wires the MicrosoftSheets hooks to headless FollowingSheets whose answers come
// from a shared queue.
class FederatedSignIn : public ::testing::Test {
  protected:
    void SetUp() override {
        // Claimed on the test thread, which is also the thread that turns the GLib main context in
        // await.
        MainThread::claim();
        identity.trustGoogleClient(std::string(FakeGoogle::clientId));
        identity.useMicrosoft(microsoft);
        google.addAccount({"110248495921238986420", "lan@example.com"});
        google.addAccount({"104729384756102938475", "minh@example.com"});
        microsoft.addAccount({"00000000-0000-0000-6a1b-3c2d4e5f6a7b", "lan@outlook.com", "Lan"});
        microsoft.addAccount({"00000000-0000-0000-9f8e-7d6c5b4a3f2e", "minh@outlook.com", "Minh"});
        // With window false the hook returns no sheet; the "no window" case sets it and the case
        // loop sets it back.
        sheets.sheet = [this] { return window ? makeSheet() : nullptr; };
        // exchange(true) tests and takes the flag in one step, so a second hold while one is held
        // gets std::nullopt until releaseGoogleSheet clears it.
        sheets.holdGoogleSheet = [this]() -> std::optional<std::shared_ptr<WebAuthSheet>> {
            if (googleHeld.exchange(true)) {
                return std::nullopt;
            }
            return makeSheet();
        };
        sheets.releaseGoogleSheet = [this] { googleHeld = false; };
    }

    // A sheet that takes its answer from `answers` when it opens; none left is a close.
    std::shared_ptr<WebAuthSheet> makeSheet() {
        // The queue is read under the mutex because answer and the sheets may run on different
        // threads. With answers {true, false}, the first sheet follows, the second closes, and any
        // further sheet also closes.
        return std::make_shared<FollowingSheet>(config, [this] {
            const std::lock_guard lock(mutex);
            const bool follow = !answers.empty() && answers.front();
            if (!answers.empty()) {
                answers.pop_front();
            }
            return follow;
        });
    }
    // Appends to the queue; answers one flow leaves unused are taken by the next unless cleared.
    void answer(std::initializer_list<bool> follow) {
        const std::lock_guard lock(mutex);
        answers.insert(answers.end(), follow);
    }

    // Starts `op` on a worker, as the bridge does; the main loop turns while waiting for it.
    std::future<json> start(const std::string& op, json request) {
        // The op name picks the path: any op containing "Microsoft" goes through the
        // MicrosoftSheets hooks, every other gets a fresh Google sheet.
        return std::async(std::launch::async, [this, op, request] {
            if (op.find("Microsoft") != std::string::npos) {
                return federated::microsoft(op, request, sheets, config, service);
            }
            return federated::google(op, request, makeSheet(), config, service);
        });
    }
    template <typename T>
    T await(std::future<T>& result) {
        // Polls without blocking, so the main context keeps turning while the flow runs on its
        // worker; the 1 ms sleep keeps the loop from spinning.
        while (result.wait_for(0ms) != std::future_status::ready) {
            g_main_context_iteration(nullptr, FALSE);
            std::this_thread::sleep_for(1ms);
        }
        // get rethrows whatever the flow threw, which is how errorOf sees a HostError.
        return result.get();
    }
    json run(const std::string& op, json request = json::object()) {
        auto result = start(op, std::move(request));
        return await(result);
    }
    std::string errorOf(const std::string& op, json request = json::object()) {
        try {
            // A flow that returns normally yields "(no error)", so an unexpected success shows up
            // as a mismatched message.
            run(op, std::move(request));
        } catch (const HostError& error) {
            return error.message();
        }
        return "(no error)";
    }
    // Signs in with a password directly and returns the uid.
    std::string passwordSignIn(const std::string& email, const std::string& password) {
        // Goes straight through AccountService::handle with no sheet, from whatever scope is
        // current, and returns the reply's uid.
        return service.handle("accountLogin",
                              {{"scope", service.currentScope()},
                               {"email", email},
                               {"password", password}})["uid"];
    }
    std::size_t userCount() {
        std::size_t count = 0;
        // Counts how many of the four test addresses have a user in the identity service; a
        // repeated sign-in must leave the count unchanged.
        for (const char* email : {"lan@outlook.com", "minh@outlook.com", "lan@example.com",
                                  "minh@example.com"}) {
            count += identity.localIdOf(email) ? 1 : 0;
        }
        return count;
    }
    // The JSON bodies the identity service received for `method`.
    std::vector<json> bodiesOf(const std::string& method) {
        std::vector<json> bodies;
        for (const auto& request : identity.server().requests()) {
            // Only requests to /v1/accounts:<method> count, and each of their bodies is parsed as
            // JSON.
            if (request.path == "/v1/accounts:" + method) {
                bodies.push_back(json::parse(request.body));
            }
        }
        return bodies;
    }

    FakeIdentityService identity;
    FakeGoogle google;
    FakeMicrosoftAuthorization microsoft;
    // Initialised after identity, google and microsoft, which are declared earlier and so are
    // already built when applyTo runs.
    Config config = [this] {
        Config transport = Config::defaults();
        identity.applyTo(transport);
        google.applyTo(transport);
        microsoft.applyTo(transport);
        return transport;
    }();
    quillory::testing::FakeSecretStore secrets;
    // Declaration order matters: vault uses secrets, and service uses config and vault, so each
    // comes after what it uses.
    AccountVault vault{secrets};
    AccountService service{config, AccountService::Storage::over(vault)};
    MicrosoftSheets sheets;
    bool window = true;
    // Atomic because holdGoogleSheet runs on a flow's worker while tests read and set it from the
    // test thread.
    std::atomic<bool> googleHeld{false};
    std::mutex mutex;
    std::deque<bool> answers;
};

TEST_F(FederatedSignIn, MicrosoftSignInCreatesTheAccountOnceAndOpensItsLibrary) {
    answer({true});
    const json first = run("accountMicrosoft", {{"scope", "guest"}});
    const auto uid = identity.localIdOf("lan@outlook.com");
    ASSERT_TRUE(uid);
    EXPECT_EQ(first["uid"], *uid);
    EXPECT_EQ(first["providers"], json::array({"microsoft.com"}));
    EXPECT_EQ(service.currentScope(), *uid);
    // The flow has ended, so no Microsoft sheet is still being presented.
    EXPECT_FALSE(MicrosoftAccount::presenting());

    // What went over the wire: the web flow's session, then the handler page's URL with it.
    const auto sessions = bodiesOf("createAuthUri");
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0],
              (json{{"providerId", "microsoft.com"},
                    {"continueUri", "https://scribbit-42ec8.web.app/__/auth/handler"},
                    {"customParameter", {{"prompt", "select_account"}}}}));
    const auto signIns = bodiesOf("signInWithIdp");
    ASSERT_EQ(signIns.size(), 1u);
    EXPECT_TRUE(signIns[0]["requestUri"].get<std::string>().starts_with(
        "https://scribbit-42ec8.web.app/__/auth/handler?code="));
    EXPECT_EQ(signIns[0]["returnSecureToken"], true);
    // A first sign-in sends neither autoCreate nor idToken; reauthentication adds autoCreate false
    // and linking adds idToken, as the later tests check.
    EXPECT_FALSE(signIns[0].contains("autoCreate"));
    EXPECT_FALSE(signIns[0].contains("idToken"));

    // Signed out and in again: the same account, nothing new created.
    ASSERT_EQ(service.handle("accountLogout", {{"scope", *uid}}), true);
    answer({true});
    EXPECT_EQ(run("accountMicrosoft", {{"scope", "guest"}})["uid"], *uid);
    EXPECT_EQ(userCount(), 1u);
}

TEST_F(FederatedSignIn, MicrosoftSheetOutcomes) {
    // Microsoft returns to the handler page with its host in capitals: still the callback.
    microsoft.capitaliseHost(true);
    answer({true});
    EXPECT_NO_THROW(run("accountMicrosoft", {{"scope", "guest"}}));
    // A successful flow moves the current scope from guest to the new uid, which is then logged
    // out to start the cases from guest.
    const std::string uid = service.currentScope();
    ASSERT_NE(uid, "guest");
    EXPECT_EQ(service.handle("accountLogout", {{"scope", uid}}), true);
    microsoft.capitaliseHost(false);

    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string expected;
    };
    // Each case arranges one fault, runs a guest sign-in and expects its error; the loop then
    // undoes every fault and empties the queue so the next case starts clean.
    const std::vector<Case> cases = {
        {"the person closes the sheet", [] {}, kMicrosoftCancelled},
        {"a page that never returns",
         [&] {
             answer({true});
             // The page answers 200 with HTML and never redirects to the handler, so following it
             // ends the same way as closing.
             microsoft.override(fakes::answer(200, "<p>Pick an account</p>", "text/html"));
         },
         kMicrosoftCancelled},
        {"no window", [&] { window = false; }, "Chưa thấy cửa sổ Quillory."},
        {"no session from the identity service",
         [&] { identity.override("createAuthUri", fakes::answerJson({{"kind", "x"}})); },
         "Chưa mở được phiên Microsoft."},
        {"an authorization page that is not https",
         [&] {
             // A session whose authorization page is plain http is refused like a missing session.
             identity.override("createAuthUri",
                               fakes::answerJson({{"authUri", "http://login.microsoftonline.com/"},
                                                  {"sessionId", "s"}}));
         },
         "Chưa mở được phiên Microsoft."},
        {"the address is another account's, not vouched for by Microsoft",
         [&] {
             identity.addUser("minh@outlook.com", "another-good-one");
             microsoft.chooseAccount("minh@outlook.com");
             answer({true});
         },
         "Microsoft chưa hoàn tất xác thực."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        EXPECT_EQ(errorOf("accountMicrosoft", {{"scope", "guest"}}), c.expected);
        // Every failure leaves the scope at guest.
        EXPECT_EQ(service.currentScope(), "guest") << "a failed flow never writes the session";
        EXPECT_FALSE(MicrosoftAccount::presenting());
        window = true;
        microsoft.clearOverride();
        identity.clearOverride("createAuthUri");
        // The lock only guards the clear and is released at the end of each loop pass.
        const std::lock_guard lock(mutex);
        answers.clear();
    }
}

TEST_F(FederatedSignIn, OneMicrosoftFlowAtATimeAndCancelVoidsTheOpenOne) {
    // stall holds Microsoft's page open until release, keeping the first flow in its sheet.
    microsoft.override(fakes::stall(microsoft.handler()));
    answer({true});
    auto first = start("accountMicrosoft", {{"scope", "guest"}});
    // The sheet opens on the main thread, which turns while the page is held.
    for (int turn = 0; !microsoft.server().waitForHeld(1, 0ms); ++turn) {
        ASSERT_LT(turn, 10'000) << "Microsoft's page never opened";
        g_main_context_iteration(nullptr, FALSE);
        std::this_thread::sleep_for(1ms);
    }
    // While the first flow holds the sheet, a second Microsoft sign-in is refused at once.
    EXPECT_EQ(errorOf("accountMicrosoft", {{"scope", "guest"}}), "Một cửa sổ Microsoft đang mở.");

    // "accountCancel" while the person is still in the sheet: when they finish, the sign-in
    // no longer counts.
    EXPECT_EQ(service.handle("accountCancel", {{"scope", "guest"}}), true);
    // The cancel is sent while the page is still held, so when the first flow finishes it finds
    // its sign-in voided.
    microsoft.server().release();
    try {
        await(first);
        ADD_FAILURE() << "the cancelled sign-in completed";
    } catch (const HostError& error) {
        EXPECT_EQ(error.message(), "Lần đăng nhập đã thay đổi.");
    }
    EXPECT_EQ(service.currentScope(), "guest");
    EXPECT_FALSE(MicrosoftAccount::presenting());
}

TEST_F(FederatedSignIn, MicrosoftReauthenticationNeverCreatesOrSwitchesAccounts) {
    const std::string lan = identity.addUser("lan@example.com", "a-good-password");
    const std::string minh = identity.addUser("minh@example.com", "another-good-one");
    identity.linkMicrosoft(lan, "00000000-0000-0000-6a1b-3c2d4e5f6a7b");
    identity.linkMicrosoft(minh, "00000000-0000-0000-9f8e-7d6c5b4a3f2e");
    passwordSignIn("lan@example.com", "a-good-password");
    // Snapshot of the stored login, compared at the end to show no switch happened.
    const auto before = vault.read();

    answer({true});
    EXPECT_EQ(run("accountReauthMicrosoft", {{"scope", lan}})["uid"], lan);
    // Reauthentication sends autoCreate false, so the identity service cannot make a new user.
    EXPECT_EQ(bodiesOf("signInWithIdp").back()["autoCreate"], false);

    // Another profile's Microsoft account: refused, the login kept.
    microsoft.chooseAccount("minh@outlook.com");
    answer({true});
    // minh's linked Microsoft account resolves to a different profile than the scope, so it is
    // refused and lan stays signed in.
    EXPECT_EQ(errorOf("accountReauthMicrosoft", {{"scope", lan}}), kChooseRightMethod);
    EXPECT_EQ(service.currentScope(), lan);

    // A Microsoft account no profile has: nothing is created.
    microsoft.addAccount({"00000000-0000-0000-1111-222233334444", "new@outlook.com", "New"});
    microsoft.chooseAccount("new@outlook.com");
    answer({true});
    // No profile has this Microsoft account and autoCreate is false, so the identity service
    // refuses it.
    EXPECT_EQ(errorOf("accountReauthMicrosoft", {{"scope", lan}}), kIdentityRefused);
    EXPECT_FALSE(identity.localIdOf("new@outlook.com"));
    EXPECT_EQ(service.currentScope(), lan);
    EXPECT_EQ(vault.read()->uid, before->uid);
}

TEST_F(FederatedSignIn, LinkingMicrosoftWithAPasswordProof) {
    const std::string lan = identity.addUser("lan@example.com", "a-good-password");
    passwordSignIn("lan@example.com", "a-good-password");

    // A wrong password fails before any Microsoft page opens.
    EXPECT_EQ(errorOf("accountLinkMicrosoft",
                      {{"scope", lan}, {"proof", "password"}, {"password", "wrong-password"}}),
              kIdentityRefused);
    // Neither Microsoft nor createAuthUri was called: the password proof is checked first.
    EXPECT_EQ(microsoft.calls(), 0u);
    EXPECT_EQ(identity.calls("createAuthUri"), 0u);

    answer({true});
    const json linked = run("accountLinkMicrosoft",
                            {{"scope", lan}, {"proof", "password"}, {"password", "a-good-password"}});
    EXPECT_EQ(linked["uid"], lan);
    EXPECT_EQ(linked["providers"], json::array({"password", "microsoft.com"}));
    // The identity service itself now lists both providers, not just the reply.
    EXPECT_EQ(identity.user(lan)->providers, (std::vector<std::string>{"password", "microsoft.com"}));

    // The same Microsoft account cannot be linked to a second profile.
    ASSERT_EQ(service.handle("accountLogout", {{"scope", lan}}), true);
    const std::string minh = identity.addUser("minh@example.com", "another-good-one");
    passwordSignIn("minh@example.com", "another-good-one");
    answer({true});
    // The Microsoft account linked to lan is chosen again, so linking it to minh is refused and
    // minh keeps only password.
    EXPECT_EQ(errorOf("accountLinkMicrosoft",
                      {{"scope", minh}, {"proof", "password"}, {"password", "another-good-one"}}),
              "Phương thức này đã liên kết với một hồ sơ khác.");
    EXPECT_EQ(identity.user(minh)->providers, std::vector<std::string>{"password"});
}

TEST_F(FederatedSignIn, LinkingMicrosoftWithAGoogleProof) {
    const std::string lan = identity.addUser("lan@example.com", "a-good-password");
    passwordSignIn("lan@example.com", "a-good-password");

    // The Google account the sheet signs in to is not linked to the open profile: refused
    // before any Microsoft request, and the Google sheet is given back.
    identity.linkGoogle(identity.addUser("minh@example.com", "another-good-one"),
                        "104729384756102938475");
    google.chooseAccount("minh@example.com");
    answer({true});
    // Without a proof field the flow proves the profile through a Google sheet before Microsoft's.
    EXPECT_EQ(errorOf("accountLinkMicrosoft", {{"scope", lan}}),
              "Hãy chọn tài khoản Google đã liên kết với hồ sơ hiện tại.");
    EXPECT_EQ(identity.calls("createAuthUri"), 0u);
    EXPECT_EQ(microsoft.calls(), 0u);
    // The refused flow gave the Google sheet back.
    EXPECT_FALSE(googleHeld);

    // Another flow holds the Google sheet.
    googleHeld = true;
    EXPECT_EQ(errorOf("accountLinkMicrosoft", {{"scope", lan}}), "Một cửa sổ Google đang mở.");
    googleHeld = false;

    // The linked Google account proves the profile; Google's sheet first, then Microsoft's.
    identity.linkGoogle(lan, "110248495921238986420");
    google.chooseAccount("lan@example.com");
    // Two answers: the first for Google's proof sheet, the second for Microsoft's.
    answer({true, true});
    const json linked = run("accountLinkMicrosoft", {{"scope", lan}});
    EXPECT_EQ(linked["uid"], lan);
    EXPECT_EQ(identity.user(lan)->providers,
              (std::vector<std::string>{"password", "google.com", "microsoft.com"}));
    EXPECT_FALSE(googleHeld);
    const auto signIns = bodiesOf("signInWithIdp");
    ASSERT_EQ(signIns.size(), 2u);
    // The first signInWithIdp carries the Google proof as id_token, access_token and providerId in
    // postBody with autoCreate false; the second, the Microsoft link, carries idToken.
    const std::string proof = signIns[0]["postBody"];
    EXPECT_TRUE(proof.starts_with("id_token=")) << proof;
    EXPECT_NE(proof.find("&access_token="), std::string::npos);
    EXPECT_TRUE(proof.ends_with("&providerId=google.com"));
    EXPECT_EQ(signIns[0]["autoCreate"], false);
    EXPECT_TRUE(signIns[1].contains("idToken"));
}

TEST_F(FederatedSignIn, GoogleSignInLinkAndReauthentication) {
    // From the guest library: the Google account's profile is made and opened.
    answer({true});
    const json signedIn = run("accountGoogle", {{"scope", "guest"}});
    const auto lanGoogle = identity.localIdOf("lan@example.com");
    ASSERT_TRUE(lanGoogle);
    EXPECT_EQ(signedIn["uid"], *lanGoogle);
    EXPECT_EQ(service.currentScope(), *lanGoogle);
    const json body = bodiesOf("signInWithIdp").back();
    EXPECT_EQ(body["requestUri"], "https://scribbit-42ec8.web.app");
    EXPECT_TRUE(body["postBody"].get<std::string>().starts_with("id_token=ey"));
    // Sign-in from guest may create the user, so autoCreate is absent.
    EXPECT_FALSE(body.contains("autoCreate"));

    answer({true});
    EXPECT_EQ(run("accountReauthGoogle", {{"scope", *lanGoogle}})["uid"], *lanGoogle);
    EXPECT_EQ(bodiesOf("signInWithIdp").back()["autoCreate"], false);

    // Another profile's Google account: refused, the login kept. An unknown one: nothing made.
    google.chooseAccount("minh@example.com");
    // minh is linked after choosing the account, but before the sheet opens, so the
    // reauthentication meets an existing other profile.
    const std::string minh = identity.addUser("minh@example.com", "another-good-one");
    identity.linkGoogle(minh, "104729384756102938475");
    answer({true});
    EXPECT_EQ(errorOf("accountReauthGoogle", {{"scope", *lanGoogle}}), kChooseRightMethod);
    EXPECT_EQ(service.currentScope(), *lanGoogle);
    google.addAccount({"118888888888888888888", "new@example.com"});
    google.chooseAccount("new@example.com");
    answer({true});
    // An unknown Google account with autoCreate false is refused and no user is created for it.
    EXPECT_EQ(errorOf("accountReauthGoogle", {{"scope", *lanGoogle}}), kIdentityRefused);
    EXPECT_FALSE(identity.localIdOf("new@example.com"));

    // Linking Google to a password profile.
    ASSERT_EQ(service.handle("accountLogout", {{"scope", *lanGoogle}}), true);
    const std::string hoa = identity.addUser("hoa@example.com", "a-good-password");
    passwordSignIn("hoa@example.com", "a-good-password");
    answer({true});
    // Linking sends the profile's idToken with the Google credential.
    const json linked = run("accountLinkGoogle", {{"scope", hoa}});
    EXPECT_EQ(linked["providers"], json::array({"password", "google.com"}));
    EXPECT_TRUE(bodiesOf("signInWithIdp").back().contains("idToken"));

    // A sign-in that started before the library changed does not count.
    answer({true});
    // The request names guest while hoa's profile is current, so the flow's result is refused
    // instead of switching.
    EXPECT_EQ(errorOf("accountGoogle", {{"scope", "guest"}}), "Thư viện đã chuyển tài khoản.");
}

// Scheme and host compare without case and the default port 443 is accepted, but the path must be
// exactly the handler's; a longer host or one after userinfo does not match.
TEST(SheetStop, HandlerPagesOfTheAccountSite) {
    const SheetStop stop = MicrosoftAccount::callbackStop("https://scribbit-42ec8.web.app");
    const std::pair<const char*, bool> cases[] = {
        {"https://scribbit-42ec8.web.app/__/auth/handler?code=a&state=b", true},
        {"https://SCRIBBIT-42EC8.Web.App/__/auth/handler?code=a", true},
        {"HTTPS://scribbit-42ec8.web.app/__/auth/handler", true},
        {"https://scribbit-42ec8.web.app:443/__/auth/handler", true},
        {"https://scribbit-42ec8.web.app/__/auth/handler/more", false},
        {"https://scribbit-42ec8.web.app/__/AUTH/handler", false},
        {"http://scribbit-42ec8.web.app/__/auth/handler", false},
        {"https://scribbit-42ec8.web.app.evil.example/__/auth/handler", false},
        {"https://scribbit-42ec8.web.app@evil.example/__/auth/handler", false},
        {"https://login.microsoftonline.com/common/oauth2/v2.0/authorize", false},
        {"com.googleusercontent.apps.1:/oauthredirect", false},
        {"not a url", false},
    };
    for (const auto& [url, matches] : cases) {
        EXPECT_EQ(stop.matches(url), matches) << url;
    }
    // atScheme matches only the exact scheme followed by a colon; a longer scheme or an https URL
    // with that host does not match.
    const SheetStop scheme = SheetStop::atScheme("com.example.app", "x");
    EXPECT_TRUE(scheme.matches("com.example.app:/oauthredirect?code=1"));
    EXPECT_FALSE(scheme.matches("com.example.apps:/oauthredirect"));
    EXPECT_FALSE(scheme.matches("https://com.example.app/"));
}

}  // namespace
}  // namespace quillory
