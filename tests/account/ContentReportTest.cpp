// Content reports against the fake identity service and the fake safety inbox: what is
// refused before any network call, what is written and under whom, the anonymous reporter of
// the guest library, and reports whose reply was lost.

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <string>
#include <vector>

#include "AccountTestKit.h"
#include "fakes/FakeFirestore.h"
#include "fakes/FakeReportInbox.h"

namespace quillory::accounttest {
namespace {

using fakes::FakeIdentityService;
using Reply = fakes::FakeReportInbox::Reply;

constexpr const char* kEnterReport = "Hãy nhập nội dung báo cáo, tối đa 1.600 ký tự.";
constexpr const char* kInvalidSubject = "Người được báo cáo không hợp lệ.";
constexpr const char* kAccountChanged = "Tài khoản đã thay đổi.";
constexpr const char* kNotConfirmed = "Chưa xác nhận được báo cáo. Bạn có thể thử gửi lại.";
constexpr const char* kReportId = "8C9D3A52-1F4B-4E7A-9B1D-2E6F0A4C7B3D";
constexpr const char* kSubject = "Xq9ZyFakeCollaborator0001";

// `count` times `piece`.
std::string repeated(const std::string& piece, std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
        text += piece;
    }
    return text;
}

class ContentReportTest : public AccountServiceFixture {
  protected:
    static Config withInbox(const FakeIdentityService& identity,
                            const fakes::FakeFirestore& firestore) {
        Config config = configFor(identity);
        firestore.applyTo(config);
        return config;
    }

    // A report request for the library `scope`, changed by `changes`.
    static json request(const std::string& scope, const json& changes = json::object()) {
        json sent = {{"scope", scope},
                     {"kind", "ai-text"},
                     {"detail", "The answer insulted the student."},
                     {"id", kReportId}};
        sent.update(changes);
        return sent;
    }
    // The reply of one report, with no token in it.
    std::string report(const json& sent) {
        const json reply = reports.handle("accountContentReport", sent);
        expectNoToken(reply.dump());
        return reply.get<std::string>();
    }
    // The refusal of one report, with no token in it.
    std::string refusal(const json& sent) {
        const HostError error =
            testing::thrownBy([&] { reports.handle("accountContentReport", sent); });
        expectNoToken(error.message());
        return error.message();
    }
    static void expectNoToken(const std::string& text) {
        EXPECT_EQ(text.find(FakeIdentityService::idTokenPrefix), std::string::npos) << text;
        EXPECT_EQ(text.find(FakeIdentityService::refreshTokenPrefix), std::string::npos) << text;
    }

    std::string signIn(const std::string& email = "lan@example.com") {
        identity.addUser(email, "a-good-password");
        return reports
            .handle("accountLogin",
                    {{"scope", "guest"}, {"email", email}, {"password", "a-good-password"}})["uid"]
            .get<std::string>();
    }
    std::optional<NotebookLogin> guestReporter() const {
        return vault.read(AccountVault::guestReportSlot);
    }
    std::size_t networkCalls() const {
        return identity.server().requestCount() + firestore.server().requestCount();
    }
    static std::string detailOf(const json& document) {
        return document["fields"]["detail"]["stringValue"].get<std::string>();
    }

    fakes::FakeFirestore firestore{identity};
    fakes::FakeReportInbox inbox{firestore};
    Config inboxConfig = withInbox(identity, firestore);
    AccountService reports{inboxConfig, AccountService::Storage::over(vault)};
};

TEST_F(ContentReportTest, EveryRefusalComesBeforeAnyNetworkCall) {
    const std::string uid = signIn();
    struct Case {
        std::string scope;
        json changes;
        const char* error;
    };
    const std::vector<Case> cases = {
        {uid, {{"kind", nullptr}}, kEnterReport},
        {uid, {{"kind", "spam"}}, kEnterReport},
        {uid, {{"kind", "AI-TEXT"}}, kEnterReport},
        {uid, {{"kind", 1}}, kEnterReport},
        {uid, {{"detail", nullptr}}, kEnterReport},
        {uid, {{"detail", ""}}, kEnterReport},
        {uid, {{"detail", " \n\t\r "}}, kEnterReport},
        // White space beyond ASCII: no-break, ideographic and line separator.
        {uid, {{"detail", "\u00a0\u3000\u2028 "}}, kEnterReport},
        {uid, {{"detail", json::array({"text"})}}, kEnterReport},
        // 1,601 characters of three bytes each, and of four.
        {uid, {{"detail", repeated("ệ", 1601)}}, kEnterReport},
        {uid, {{"detail", " " + repeated("😀", 1601) + " "}}, kEnterReport},
        {uid, {{"id", nullptr}}, kEnterReport},
        {uid, {{"id", "report-1"}}, kEnterReport},
        {uid, {{"id", "8C9D3A521F4B4E7A9B1D2E6F0A4C7B3D"}}, kEnterReport},
        {uid, {{"id", "{8C9D3A52-1F4B-4E7A-9B1D-2E6F0A4C7B3D}"}}, kEnterReport},
        {uid, {{"id", " 8C9D3A52-1F4B-4E7A-9B1D-2E6F0A4C7B3D"}}, kEnterReport},
        // The content is judged before the person reported.
        {uid, {{"detail", ""}, {"subjectUid", "x"}}, kEnterReport},
        {"guest", {{"kind", "collaboration"}, {"subjectUid", kSubject}}, kInvalidSubject},
        {uid, {{"kind", "collaboration"}, {"subjectUid", uid}}, kInvalidSubject},
        {uid, {{"kind", "collaboration"}, {"subjectUid", "a/b"}}, kInvalidSubject},
        {uid, {{"kind", "collaboration"}, {"subjectUid", ""}}, kInvalidSubject},
        {uid, {{"kind", "collaboration"}}, kInvalidSubject},
        {uid, {{"kind", "collaboration"}, {"subjectUid", std::string(129, 'a')}}, kInvalidSubject},
        {uid, {{"kind", "collaboration"}, {"subjectUid", "l\u00e2n"}}, kInvalidSubject},
        {uid, {{"kind", "ai-text"}, {"subjectUid", kSubject}}, kInvalidSubject},
        {"guest", {{"kind", "ai-image"}, {"subjectUid", " "}}, kInvalidSubject},
    };
    const std::size_t before = networkCalls();
    for (const Case& c : cases) {
        json sent = request(c.scope, c.changes);
        for (auto it = sent.begin(); it != sent.end();) {
            it = it->is_null() ? sent.erase(it) : std::next(it);
        }
        EXPECT_EQ(refusal(sent), c.error) << sent.dump();
    }
    EXPECT_EQ(networkCalls(), before);
    EXPECT_TRUE(inbox.reports().empty());
    EXPECT_FALSE(guestReporter());
}

TEST_F(ContentReportTest, ASignedInReportIsFiledUnderTheLowerCaseId) {
    const std::string uid = signIn();
    const std::string detail = repeated("ệ", 1600);
    EXPECT_EQ(report(request(uid, {{"detail", "\n  " + detail + "\u3000\n"}})),
              "8c9d3a52-1f4b-4e7a-9b1d-2e6f0a4c7b3d");

    const auto filed = inbox.report(uid, "8c9d3a52-1f4b-4e7a-9b1d-2e6f0a4c7b3d");
    ASSERT_TRUE(filed);
    const json& fields = (*filed)["fields"];
    EXPECT_EQ(fields["kind"], json({{"stringValue", "ai-text"}}));
    EXPECT_EQ(fields["detail"], json({{"stringValue", detail}}));
    EXPECT_EQ(fields["subjectUid"], json({{"stringValue", ""}}));
    EXPECT_TRUE(fields["createdAt"].contains("timestampValue"));
    EXPECT_EQ(inbox.reports().size(), 1u);

    // One commit, with the account's token, creating the document only when it is missing.
    const auto sent = firestore.server().requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(sent[0].path, "/v1/projects/scribbit-42ec8/databases/(default)/documents:commit");
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer " + stored()->token);
    EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
    const json write = sent[0].json()["writes"][0];
    EXPECT_EQ(write["update"]["name"],
              std::string(fakes::FakeFirestore::root) + "/" +
                  fakes::FakeReportInbox::pathOf(uid, "8c9d3a52-1f4b-4e7a-9b1d-2e6f0a4c7b3d"));
    EXPECT_EQ(write["currentDocument"], json({{"exists", false}}));
    EXPECT_EQ(write["updateTransforms"],
              json::parse(R"([{"fieldPath": "createdAt", "setToServerValue": "REQUEST_TIME"}])"));

    // A collaborator is reported by user id, under a report id of its own.
    const std::string other = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";
    EXPECT_EQ(report(request(uid, {{"kind", "collaboration"},
                                   {"subjectUid", kSubject},
                                   {"id", other},
                                   {"detail", "Spam in our notebook"}})),
              other);
    EXPECT_EQ((*inbox.report(uid, other))["fields"]["subjectUid"]["stringValue"], kSubject);
    EXPECT_EQ(identity.calls("signUp"), 0u);
    EXPECT_FALSE(guestReporter());
}

TEST_F(ContentReportTest, AGuestReportUsesAThrowAwayIdentityOnce) {
    const std::string first = report(request("guest", {{"detail", "A rude picture"}}));
    // The anonymous user is the reporter and names the document; it is gone afterwards.
    EXPECT_EQ(identity.calls("signUp"), 1u);
    ASSERT_TRUE(inbox.report(first, first));
    EXPECT_EQ(detailOf(*inbox.report(first, first)), "A rude picture");
    EXPECT_FALSE(identity.user(first));
    EXPECT_FALSE(guestReporter());
    EXPECT_FALSE(stored()) << "the guest library stays signed out";

    const auto signUp = identity.server().requests();
    const auto sentSignUp = std::find_if(signUp.begin(), signUp.end(), [](const auto& r) {
        return r.path == "/v1/accounts:signUp";
    });
    ASSERT_NE(sentSignUp, signUp.end());
    EXPECT_EQ(sentSignUp->json(), json({{"returnSecureToken", true}}));

    // The next report, even with the same report id, gets a new identity and a new document.
    const std::string second = report(request("guest", {{"kind", "ai-image"}}));
    EXPECT_NE(second, first);
    EXPECT_EQ(identity.calls("signUp"), 2u);
    EXPECT_TRUE(inbox.report(second, second));
    EXPECT_EQ(inbox.reports().size(), 2u);
    EXPECT_FALSE(guestReporter());
}

TEST_F(ContentReportTest, AReportWhoseReplyWasLostIsConfirmedByReadingItBack) {
    const std::string uid = signIn();
    // Answered 503 after the write was made: the same call reads the document back.
    inbox.answerCommits(Reply::unavailable);
    EXPECT_EQ(report(request(uid)), "8c9d3a52-1f4b-4e7a-9b1d-2e6f0a4c7b3d");
    EXPECT_EQ(firestore.calls("get"), 1u);
    const auto readBack = firestore.server().requests().back();
    EXPECT_EQ(readBack.method, "GET");
    EXPECT_EQ(readBack.path,
              "/v1/" + std::string(fakes::FakeFirestore::root) + "/" +
                  fakes::FakeReportInbox::pathOf(uid, "8c9d3a52-1f4b-4e7a-9b1d-2e6f0a4c7b3d"));
    EXPECT_EQ(readBack.header("Accept"), "application/json");
    EXPECT_EQ(readBack.header("User-Agent"), "Quillory/1 (iPadOS)");
    EXPECT_EQ(readBack.header("Authorization"), "Bearer " + stored()->token);

    // The connection cut after the write: the call fails as the transport did, and the retry
    // finds its document already there (the create is refused) and confirms it.
    const std::string other = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";
    inbox.answerCommits(Reply::cut);
    const HostError cut = testing::thrownBy([&] {
        reports.handle("accountContentReport", request(uid, {{"id", other}}));
    });
    EXPECT_EQ(cut.domain(), "libcurl");
    expectNoToken(cut.message());
    ASSERT_TRUE(inbox.report(uid, other));
    inbox.answerCommits(Reply::delivered);
    EXPECT_EQ(report(request(uid, {{"id", other}})), other);
    EXPECT_EQ(inbox.reports().size(), 2u);

    // The same id with other content is not this report: nothing confirms it, nothing changes.
    EXPECT_EQ(refusal(request(uid, {{"id", other}, {"detail", "Something else"}})), kNotConfirmed);
    EXPECT_EQ(detailOf(*inbox.report(uid, other)), "The answer insulted the student.");
    EXPECT_EQ(stored()->uid, uid);
}

TEST_F(ContentReportTest, AnUnconfirmedReadBackIsNeverSuccess) {
    const std::string uid = signIn();
    // The commit is refused and the document cannot be read: nothing says the report exists.
    firestore.override("commit", fakes::firestoreError(503, "UNAVAILABLE", "Unavailable."));
    struct Case {
        fakes::Behaviour readBack;
        std::string error;
    };
    const std::vector<Case> cases = {
        {firestore.handler("get"), kNotConfirmed},  // 404 NOT_FOUND
        {fakes::firestoreError(403, "PERMISSION_DENIED", "Missing or insufficient permissions."),
         kNotConfirmed},
        {fakes::redirect("https://firestore.googleapis.com/elsewhere"), kNotConfirmed},
        {fakes::answer(200, "not json", "text/plain"), kNotConfirmed},
        {fakes::answerJson({{"name", "x"}}), kNotConfirmed},
    };
    for (const Case& c : cases) {
        firestore.override("get", c.readBack);
        EXPECT_EQ(refusal(request(uid)), c.error);
    }
    // A read-back that cannot be made at all is the transport's failure.
    firestore.override("get", fakes::cutMidBody(100, "{"));
    EXPECT_EQ(
        testing::thrownBy([&] { reports.handle("accountContentReport", request(uid)); }).domain(),
        "libcurl");
    EXPECT_TRUE(inbox.reports().empty());
    // The flag was cleared on every one of those exits.
    firestore.clearOverride("commit");
    firestore.clearOverride("get");
    EXPECT_EQ(report(request(uid)), "8c9d3a52-1f4b-4e7a-9b1d-2e6f0a4c7b3d");
}

TEST_F(ContentReportTest, AGuestRetryReusesItsIdentityAndIsConfirmed) {
    inbox.answerCommits(Reply::cut);
    EXPECT_EQ(testing::thrownBy([&] {
                  reports.handle("accountContentReport", request("guest"));
              }).domain(),
              "libcurl");
    const auto kept = guestReporter();
    ASSERT_TRUE(kept) << "a failed report keeps its identity for the retry";
    ASSERT_TRUE(inbox.report(kept->uid, kept->uid));

    // An hour later the kept identity's token is about to expire: it is renewed, not replaced.
    clock.advance(FakeIdentityService::tokenLifetime - 60s);
    inbox.answerCommits(Reply::delivered);
    const std::size_t renewals = identity.calls("token");
    EXPECT_EQ(report(request("guest")), kept->uid);
    EXPECT_EQ(identity.calls("token"), renewals + 1);
    EXPECT_EQ(identity.calls("signUp"), 1u);
    EXPECT_EQ(inbox.reports().size(), 1u);
    EXPECT_FALSE(guestReporter());
    // The service will not delete an account signed up an hour ago without a new sign-in; the
    // refusal is ignored, the identity is not used again.
    EXPECT_TRUE(identity.user(kept->uid));
}

TEST_F(ContentReportTest, AGuestWhoseEarlierReportWasFiledIsNotLockedOut) {
    // The first report is filed but its reply is lost; the user then changes the text.
    inbox.answerCommits(Reply::cut);
    testing::thrownBy([&] { reports.handle("accountContentReport", request("guest")); });
    const auto first = guestReporter();
    ASSERT_TRUE(first);
    inbox.answerCommits(Reply::delivered);

    // The same identity finds the earlier report where this one should go: it cannot be
    // confirmed, and the identity that has made its one report is let go.
    EXPECT_EQ(refusal(request("guest", {{"detail", "The answer insulted the student twice."}})),
              kNotConfirmed);
    EXPECT_FALSE(guestReporter());
    EXPECT_FALSE(identity.user(first->uid));
    EXPECT_EQ(detailOf(*inbox.report(first->uid, first->uid)), "The answer insulted the student.");

    // The retry goes out under a new identity and is filed.
    const std::string second =
        report(request("guest", {{"detail", "The answer insulted the student twice."}}));
    EXPECT_NE(second, first->uid);
    EXPECT_EQ(detailOf(*inbox.report(second, second)), "The answer insulted the student twice.");
    EXPECT_EQ(inbox.reports().size(), 2u);
    EXPECT_FALSE(guestReporter());
}

TEST_F(ContentReportTest, ASecondReportIsRefusedWhileTheFirstIsInFlight) {
    const std::string uid = signIn();
    inbox.stallCommits();
    auto first = std::async(std::launch::async, [&] { return report(request(uid)); });
    ASSERT_TRUE(firestore.server().waitForHeld(1));

    const std::string other = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";
    EXPECT_EQ(refusal(request(uid, {{"id", other}})), kEnterReport);
    EXPECT_EQ(refusal(request("guest", {{"id", other}})), kEnterReport);
    inbox.stallCommits(false);
    firestore.server().release();
    EXPECT_EQ(first.get(), "8c9d3a52-1f4b-4e7a-9b1d-2e6f0a4c7b3d");
    EXPECT_EQ(inbox.reports().size(), 1u);
    EXPECT_EQ(identity.calls("signUp"), 0u);

    // Finished, the next one goes through.
    EXPECT_EQ(report(request(uid, {{"id", other}})), other);
}

TEST_F(ContentReportTest, AReportIsDroppedWhenTheLibraryChangesAccount) {
    // Signing in while the anonymous identity is being made.
    identity.addUser("lan@example.com", "a-good-password");
    identity.override("signUp", fakes::stall(identity.handler("signUp")));
    auto guest = std::async(std::launch::async, [&] { return refusal(request("guest")); });
    ASSERT_TRUE(identity.server().waitForHeld(1));
    const std::string uid = reports.handle(
        "accountLogin",
        {{"scope", "guest"}, {"email", "lan@example.com"}, {"password", "a-good-password"}})["uid"];
    identity.server().release();
    EXPECT_EQ(guest.get(), kAccountChanged);
    EXPECT_EQ(firestore.calls("commit"), 0u);
    EXPECT_TRUE(inbox.reports().empty());
    identity.clearOverride("signUp");

    // From the guest library while an account is signed in: refused before any sign-up.
    EXPECT_EQ(refusal(request("guest")), kAccountChanged);
    EXPECT_EQ(identity.calls("signUp"), 1u);

    // Signing out while the account's token is renewed.
    clock.advance(FakeIdentityService::tokenLifetime);
    identity.override("token", fakes::stall(identity.handler("token")));
    auto signedIn = std::async(std::launch::async, [&] { return refusal(request(uid)); });
    ASSERT_TRUE(identity.server().waitForHeld(1));
    reports.handle("accountLogout", {{"scope", uid}});
    identity.server().release();
    EXPECT_EQ(signedIn.get(), "Tài khoản đang dùng đã thay đổi.");
    EXPECT_EQ(firestore.calls("commit"), 0u);
}

TEST_F(ContentReportTest, CleaningUpAfterAFiledGuestReport) {
    // The anonymous account cannot be deleted: the report still succeeds and the slot goes.
    identity.override("delete", fakes::answerJson(fakes::identityError(400, "TOKEN_EXPIRED"), 400));
    const std::string reporter = report(request("guest"));
    EXPECT_TRUE(identity.user(reporter));
    EXPECT_FALSE(guestReporter());
    identity.clearOverride("delete");

    // The slot cannot be deleted: that is the vault's failure, after the report was filed.
    secrets.failRemove = SecretStatus::failed;
    EXPECT_EQ(refusal(request("guest")), "Chưa đăng xuất được.");
    EXPECT_EQ(inbox.reports().size(), 2u);
}

TEST_F(ContentReportTest, OnlyTheReporterMayReadItsReports) {
    const std::string uid = signIn();
    report(request(uid));
    const std::string path =
        fakes::FakeReportInbox::pathOf(uid, "8c9d3a52-1f4b-4e7a-9b1d-2e6f0a4c7b3d");
    const std::string url = firestore.server().url("/v1/" + fakes::FakeFirestore::nameOf(path));
    const std::string own = stored()->token;

    reports.handle("accountLogout", {{"scope", uid}});
    signIn("minh@example.com");
    const auto read = [&](const std::string& token) {
        return reports.get({.url = url, .bearer = token, .wait = 5s});
    };
    const auto other = read(stored()->token);
    EXPECT_EQ(other.response.status, 403);
    EXPECT_EQ(other.object["error"]["status"], "PERMISSION_DENIED");
    EXPECT_EQ(read(own).response.status, 200);
    const auto missing = reports.get(
        {.url = firestore.server().url(
             "/v1/" + fakes::FakeFirestore::nameOf(fakes::FakeReportInbox::pathOf(uid, "none"))),
         .bearer = own,
         .wait = 5s});
    EXPECT_EQ(missing.response.status, 404);
    EXPECT_EQ(missing.object["error"]["status"], "NOT_FOUND");

    // The commit the host sent, once more: the report exists already; from another user, it is
    // not theirs to write.
    const auto commits = firestore.server().requests();
    const auto sent = std::find_if(commits.begin(), commits.end(),
                                   [](const auto& r) { return r.path.ends_with(":commit"); });
    ASSERT_NE(sent, commits.end());
    const auto commit = [&](const std::string& token) {
        return reports.get({.url = firestore.server().url(sent->path),
                            .json = sent->json(),
                            .bearer = token,
                            .wait = 5s});
    };
    const auto again = commit(own);
    EXPECT_EQ(again.response.status, 409);
    EXPECT_EQ(again.object["error"]["code"], 409);
    EXPECT_EQ(again.object["error"]["status"], "ALREADY_EXISTS");
    EXPECT_TRUE(again.object["error"]["message"].is_string());
    ASSERT_TRUE(firestore.erase(path));
    EXPECT_EQ(commit(stored()->token).response.status, 403);
    EXPECT_EQ(commit(own).response.status, 200);
}

}  // namespace
}  // namespace quillory::accounttest
