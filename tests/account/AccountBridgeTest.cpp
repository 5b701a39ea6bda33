// The account operations end to end: quillory-bridge talks to the fake identity service that
// runs in this test process, one request at a time, with a file vault in a private home.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "app/BridgeProcess.h"
#include "core/Config.h"
#include "core/Base64.h"
#include "core/Digest.h"
#include "fakes/FakeFirestore.h"
#include "fakes/FakeIdentityService.h"
#include "fakes/FakeReportInbox.h"
#include "fakes/FakeTemplateStore.h"
#include "platform/linux/FileSecretStore.h"

namespace quillory {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using fakes::FakeIdentityService;
using testing::BridgeProcess;

// Each test gets its own private home under the temporary directory, plus a bridge configuration
// file that sends the bridge's traffic to the fake identity service held by the fixture.
class AccountBridge : public ::testing::Test {
  protected:
    // The folder name joins the process id and the test name, so two test processes or two tests
    // never share a home.
    void SetUp() override {
        home = fs::temp_directory_path() /
               ("quillory-account-bridge-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Removing first clears anything a crashed earlier run left under the same name, so every
        // test starts from an empty home.
        fs::remove_all(home);
        fs::create_directories(home / "config" / "quillory");
        // applyTo fills a Config with the fake's extra CA file and its connect-to mapping. Only
        // those two values are copied into the JSON the bridge reads through --config, next to the
        // choice of the file vault.
        Config transport;
        identity.applyTo(transport);
        configFile = home / "bridge-config.json";
        // The stream is a temporary that is destroyed at the end of this statement. The file is
        // therefore flushed and closed before any BridgeProcess reads it.
        std::ofstream(configFile) << json{
            {"vault", "file"},
            {"tls", {{"extraCA", transport.extraCA->string()}}},
            {"connectTo",
             transport.connectTo}}.dump();
    }
    // The vault folder lives under home, so removing home also clears any tokens a test stored.
    void TearDown() override { fs::remove_all(home); }

    // Every file under the private home with its bytes.
    std::vector<std::pair<fs::path, std::string>> everythingWritten() const {
        // Walks the whole home recursively and keeps only regular files. Each file is read in
        // binary mode, so searching its bytes for a password or token is exact and no newline
        // conversion hides a match.
        std::vector<std::pair<fs::path, std::string>> files;
        for (const auto& entry : fs::recursive_directory_iterator(home)) {
            if (entry.is_regular_file()) {
                std::ifstream file(entry.path(), std::ios::binary);
                std::ostringstream bytes;
                bytes << file.rdbuf();
                files.emplace_back(entry.path(), bytes.str());
            }
        }
        return files;
    }

    // A member, so it is built with the fixture before SetUp runs, where applyTo reads from it.
    fakes::FakeIdentityService identity;
    fs::path home;
    fs::path configFile;
};

TEST_F(AccountBridge, RegisterRenameChangePasswordRefreshSignOutAndSignIn) {
    // The home is passed twice; the template test below passes a separate folder in the second
    // place and later checks that folder is empty.
    BridgeProcess bridge(QUILLORY_BRIDGE_PROGRAM, home, home, {"--config", configFile.string()});
    // Sends a request, expects a "result" key, and prints both the request and the reply when it
    // is missing. It returns the result, or null when there is none, so the test can go on and
    // report further failures.
    const auto result = [&](const json& request) {
        const json reply = bridge.send(request);
        EXPECT_TRUE(reply.contains("result")) << request.dump() << " → " << reply.dump();
        return reply.value("result", json());
    };
    // The mirror of result: it expects no "result" and returns the error text, or an empty string
    // when the reply has no error.
    const auto error = [&](const json& request) {
        const json reply = bridge.send(request);
        EXPECT_FALSE(reply.contains("result")) << request.dump() << " → " << reply.dump();
        return reply.value("error", std::string());
    };

    // No stored login yet, so the status is null.
    EXPECT_EQ(result({{"op", "accountStatus"}}), nullptr);
    // "short" has 5 characters, below the 8 the refusal asks for, so registration stops here.
    EXPECT_EQ(error({{"op", "accountRegister"},
                     {"scope", "guest"},
                     {"email", "lan@example.com"},
                     {"password", "short"},
                     {"name", "Lan"}}),
              "Hãy nhập tên và mật khẩu ít nhất 8 ký tự.");
    // The name has blanks on both sides; the reply below carries it trimmed.
    const json registered = result({{"op", "accountRegister"},
                                    {"scope", "guest"},
                                    {"email", "lan@example.com"},
                                    {"password", "first-password"},
                                    {"name", " Lan "}});
    const std::string uid = registered.value("uid", "");
    // ASSERT rather than EXPECT, because every later request uses this uid as its scope.
    ASSERT_EQ(identity.localIdOf("lan@example.com"), uid);
    EXPECT_EQ(registered["name"], "Lan");

    const json status = result({{"op", "accountStatus"}});
    // The status equals the whole registration reply, field for field.
    EXPECT_EQ(status, registered);
    EXPECT_EQ(status["providersKnown"], true);

    EXPECT_EQ(result({{"op", "accountRename"}, {"scope", uid}, {"name", "Lan Anh"}})["name"],
              "Lan Anh");
    EXPECT_EQ(identity.user(uid)->displayName, "Lan Anh");
    EXPECT_EQ(
        result({{"op", "accountPassword"}, {"scope", uid}, {"password", "second-password"}})["uid"],
        uid);
    EXPECT_EQ(identity.user(uid)->password, "second-password");
    // Counts the token renewals so far, so the check below proves that the refresh made exactly
    // one more.
    const std::size_t renewals = identity.calls("token");
    EXPECT_EQ(result({{"op", "accountRefresh"}, {"scope", uid}})["name"], "Lan Anh");
    EXPECT_EQ(identity.calls("token"), renewals + 1);
    EXPECT_EQ(result({{"op", "accountVerify"}, {"scope", uid}}), true);

    // After registration the open scope is the uid, so a sign-out under the guest scope is
    // refused.
    EXPECT_EQ(error({{"op", "accountLogout"}, {"scope", "guest"}}), "Phiên tài khoản đã thay đổi.");
    EXPECT_EQ(result({{"op", "accountLogout"}, {"scope", uid}}), true);
    EXPECT_EQ(result({{"op", "accountStatus"}}), nullptr);
    // After the change, the first password no longer signs in.
    EXPECT_EQ(error({{"op", "accountLogin"},
                     {"scope", "guest"},
                     {"email", "lan@example.com"},
                     {"password", "first-password"}}),
              "Firebase chưa xác nhận được yêu cầu. Hãy kiểm tra thông tin đăng nhập.");
    EXPECT_EQ(result({{"op", "accountLogin"},
                      {"scope", "guest"},
                      {"email", "lan@example.com"},
                      {"password", "second-password"}})["uid"],
              uid);
    EXPECT_EQ(result({{"op", "accountStatus"}})["uid"], uid);

    // The library follows the account: the guest library is no longer the open one.
    const std::string guestLoad = error({{"op", "load"}, {"scope", "guest"}});
    // Either reply is accepted for loading the guest library. Only when the bridge answers with
    // the account-changed text does the test also check that the account's library loads and is
    // still empty (null).
    if (guestLoad != "Thao tác chưa được hỗ trợ.") {
        EXPECT_EQ(guestLoad,
                  "Tài khoản đã thay đổi ở cửa sổ khác. Hãy xuất bản sao trước khi mở lại.");
        EXPECT_EQ(result({{"op", "load"}, {"scope", uid}}), nullptr);
    }
    // Signing in again under the guest scope is refused because the library now belongs to the
    // account.
    EXPECT_EQ(error({{"op", "accountLogin"},
                     {"scope", "guest"},
                     {"email", "lan@example.com"},
                     {"password", "second-password"}}),
              "Thư viện đã đổi tài khoản.");
    // Both requests run under the account's scope; usage for a fresh account is an empty object.
    EXPECT_EQ(result({{"op", "accountCancel"}, {"scope", uid}}), true);
    EXPECT_EQ(result({{"op", "aiUsage"}, {"scope", uid}}), json::object());

    // The bridge must exit with 0, and it has ended before the files are scanned below.
    EXPECT_EQ(bridge.finish(), 0);

    // Passwords reach no file; tokens only the vault's folder.
    bool vaultHoldsTheLogin = false;
    // Compares the parent folder exactly, so only files directly inside the vault folder may hold
    // a token. Neither password may appear in any file, and the refresh-token prefix must be found
    // in at least one vault file.
    for (const auto& [path, bytes] : everythingWritten()) {
        EXPECT_EQ(bytes.find("first-password"), std::string::npos) << path;
        EXPECT_EQ(bytes.find("second-password"), std::string::npos) << path;
        const bool vault = path.parent_path() == home / "data" / "quillory" / "vault";
        vaultHoldsTheLogin |=
            vault && bytes.find(FakeIdentityService::refreshTokenPrefix) != std::string::npos;
        if (!vault) {
            EXPECT_EQ(bytes.find(FakeIdentityService::idTokenPrefix), std::string::npos) << path;
            EXPECT_EQ(bytes.find(FakeIdentityService::refreshTokenPrefix), std::string::npos)
                << path;
        }
    }
    EXPECT_TRUE(vaultHoldsTheLogin);
}

TEST_F(AccountBridge, ARedirectingIdentityServiceIsNotFollowed) {
    // The sign-in endpoint answers with a redirect to the sign-up endpoint. If the bridge followed
    // it, the signUp counter below would rise.
    identity.override("signInWithPassword",
                      fakes::redirect("https://identitytoolkit.googleapis.com/v1/accounts:signUp"));
    // The user exists with this password, so without the override the sign-in would succeed. The
    // refusal therefore comes from the redirect alone.
    identity.addUser("lan@example.com", "first-password");
    BridgeProcess bridge(QUILLORY_BRIDGE_PROGRAM, home, home, {"--config", configFile.string()});
    const json reply = bridge.send({{"op", "accountLogin"},
                                    {"scope", "guest"},
                                    {"email", "lan@example.com"},
                                    {"password", "first-password"}});
    // A redirect is reported with the same text as refused credentials.
    EXPECT_EQ(reply.value("error", ""),
              "Firebase chưa xác nhận được yêu cầu. Hãy kiểm tra thông tin đăng nhập.");
    // A zero count shows the redirect target was never requested.
    EXPECT_EQ(identity.calls("signUp"), 0u);
    // Nothing was stored, so the status stays null.
    EXPECT_EQ(bridge.send({{"op", "accountStatus"}})["result"], nullptr);
    EXPECT_EQ(bridge.finish(), 0);
}

TEST_F(AccountBridge, ADamagedStoredLoginNeverShowsItsBytes) {
    // A stored login cut off in the middle of its refresh token: parsers like to quote the
    // bytes where they stopped, and these bytes are the token.
    const std::string token = "RTk4q9Zw7mXp2LsVb6NcYd3Hj8Gf5Tr1Qe";
    // The JSON stops right after the opening quote of the refresh value, with no closing quote or
    // brace, so reading it fails partway through the token.
    const std::string damaged =
        R"({"uid":"u1","email":"lan@example.com","name":"Lan","verified":true,"refresh":")" +
        token;
    // itemPath gives the file the vault reads for the session item. The damaged login is written
    // there before the bridge starts, so the bridge meets it from its first request.
    const fs::path item = FileSecretStore(home / "data" / "quillory" / "vault")
                              .itemPath("app.quillory.ipad.account", "session");
    // The vault folder does not exist yet in the fresh home.
    fs::create_directories(item.parent_path());
    std::ofstream(item, std::ios::binary) << damaged;

    BridgeProcess bridge(QUILLORY_BRIDGE_PROGRAM, home, home, {"--config", configFile.string()});
    // The requests cover account, library, PDF and export operations, under both the stored uid
    // and the guest scope. Any of them could read the stored login and quote it in an error.
    const std::vector<json> requests = {
        {{"op", "accountStatus"}},
        {{"op", "load"}, {"scope", "guest"}},
        {{"op", "load"}, {"scope", "u1"}},
        {{"op", "save"}, {"scope", "u1"}, {"base", 0}, {"text", R"({"version":1,"revision":1})"}},
        {{"op", "pdfImportBegin"}, {"scope", "u1"}, {"size", 10}},
        {{"op", "pdfReadChunk"}, {"scope", "u1"}, {"ref", "x"}, {"offset", 0}, {"length", 1}},
        {{"op", "exportArchive"}, {"scope", "u1"}, {"base64", "UEsDBA=="}},
        {{"op", "accountRefresh"}, {"scope", "u1"}},
        {{"op", "accountRename"}, {"scope", "u1"}, {"name", "Lan Anh"}},
        {{"op", "accountLogout"}, {"scope", "u1"}},
    };
    // The first status reports only a format error, in text that holds none of the stored bytes.
    EXPECT_EQ(bridge.send({{"op", "accountStatus"}}).value("error", ""),
              "The stored login could not be read because it is not in the correct format.");
    for (const json& request : requests) {
        // The whole reply is dumped, so every field, and not just the error, is searched. Each
        // 5-character window of the token is looked for; a token of 10 characters, for example,
        // gives the windows starting at 0 through 5.
        const std::string reply = bridge.send(request).dump();
        // Not even a few bytes of the token in a row.
        for (std::size_t at = 0; at + 5 <= token.size(); ++at) {
            EXPECT_EQ(reply.find(token.substr(at, 5)), std::string::npos)
                << request.dump() << " → " << reply;
        }
    }
    // Even with a damaged vault item, the bridge exits with 0.
    EXPECT_EQ(bridge.finish(), 0);
}

// A template chosen in the store is downloaded with the account's token, filed in its library
// and read back byte for byte; nothing stays in the temporary folder.
TEST_F(AccountBridge, ATemplateIsDownloadedAndFiledInTheSignedInLibrary) {
    // Read in binary, so the bytes match what the store serves. The ASSERT stops the test if the
    // fixture is missing, instead of comparing empty strings.
    std::ifstream fixture(std::string(QUILLORY_FIXTURES_DIR) + "/pdf/pdflatex-4-pages.pdf",
                          std::ios::binary);
    std::ostringstream read;
    read << fixture.rdbuf();
    const std::string pdf = read.str();
    ASSERT_FALSE(pdf.empty());
    // The store is built on the identity fake; the template test's own comment says downloads
    // carry the account's token.
    fakes::FakeTemplateStore store(identity);
    store.add("four-pages", pdf);
    identity.addUser("lan@example.com", "a-good-password");
    // A temporary folder apart from home is given to the bridge, so the test can check at the end
    // that nothing is left in it.
    const fs::path temporary = home / "tmp";
    fs::create_directories(temporary);
    BridgeProcess bridge(QUILLORY_BRIDGE_PROGRAM, home, temporary,
                         {"--config", configFile.string()});
    // Signing in yields the uid that scopes the import and the reads.
    const std::string uid = bridge.send({{"op", "accountLogin"},
                                         {"scope", "guest"},
                                         {"email", "lan@example.com"},
                                         {"password", "a-good-password"}})["result"]["uid"];
    // The request carries the expected SHA-256 hex digest and byte count of the template, against
    // which the download is checked.
    const json request = {{"op", "storeImportPDF"}, {"scope", uid}, {"id", "four-pages"},
                          {"sha256", sha256Hex(pdf)}, {"bytes", pdf.size()}};
    const json imported = bridge.send(request);
    ASSERT_TRUE(imported.contains("result")) << imported;
    const std::string reference = imported["result"]["ref"];
    std::string back;
    // Each read asks for up to 3,145,728 bytes (3 × 1,048,576), starting at the bytes already
    // received. The loop stops once the total reaches the size in the reply; a 5 MiB file, for
    // example, takes a 3 MiB read and then a 2 MiB read.
    for (;;) {
        const json reply = bridge.send({{"op", "pdfReadChunk"},
                                        {"scope", uid},
                                        {"ref", reference},
                                        {"offset", back.size()},
                                        {"length", 3'145'728}});
        const auto bytes = base64::decode(reply["result"]["data"].get<std::string>());
        back.append(bytes->begin(), bytes->end());
        if (back.size() >= reply["result"]["size"].get<std::size_t>()) {
            break;
        }
    }
    EXPECT_EQ(back, pdf);

    // Refusals of the download and of the import, each with its text.
    const auto error = [&](json changes) {
        json sent = request;
        sent.update(changes);
        return bridge.send(sent).value("error", std::string());
    };
    // This id differs from the stored one only in the case of its first letter. It gets the
    // invalid-template text, while the unknown lowercase id gets the download-failed text.
    EXPECT_EQ(error({{"id", "Four-pages"}}), "Mẫu không hợp lệ.");
    EXPECT_EQ(error({{"id", "missing"}}), "Chưa tải được mẫu. Hãy thử lại.");
    // One byte fewer than the real size gives the incomplete-download text.
    EXPECT_EQ(error({{"bytes", pdf.size() - 1}}), "Tệp tải về chưa đầy đủ. Hãy tải lại.");
    // A digest that differs from the PDF's is refused; only a non-empty error is required, and its
    // text is not pinned.
    EXPECT_FALSE(error({{"sha256", std::string(64, '0')}}).empty());
    // After one success and four refusals, the temporary folder holds nothing.
    EXPECT_TRUE(fs::is_empty(temporary));
}

// Content reports through the dispatcher: one from the guest library under a throw-away
// identity, one from an account under its report id, and a second one refused while the first
// waits for the inbox.
TEST_F(AccountBridge, ContentReportsAreFiledInTheSafetyInbox) {
    // The Firestore fake is built on the identity fake, and the report inbox on the Firestore
    // fake.
    fakes::FakeFirestore firestore(identity);
    fakes::FakeReportInbox inbox(firestore);
    // Rewrites the configuration SetUp wrote, now with both fakes' routes, before the bridge
    // starts.
    Config transport;
    identity.applyTo(transport);
    firestore.applyTo(transport);
    std::ofstream(configFile) << json{
        {"vault", "file"},
        {"tls", {{"extraCA", transport.extraCA->string()}}},
        {"connectTo",
         transport.connectTo}}.dump();
    identity.addUser("lan@example.com", "a-good-password");
    // The vault item a guest report would use. It is checked below to be gone after the guest
    // report.
    const fs::path guestItem = FileSecretStore(home / "data" / "quillory" / "vault")
                                   .itemPath("app.quillory.ipad.account", "guest-report");
    BridgeProcess bridge(QUILLORY_BRIDGE_PROGRAM, home, home, {"--config", configFile.string()});
    // The detail has blanks and a trailing newline, which the filed text no longer has. The id is
    // uppercase; the account reply below returns it in lowercase.
    const json report = {{"op", "accountContentReport"},
                         {"scope", "guest"},
                         {"kind", "ai-text"},
                         {"detail", "  The answer insulted the student.\n"},
                         {"id", "8C9D3A52-1F4B-4E7A-9B1D-2E6F0A4C7B3D"}};

    const json guest = bridge.send(report);
    ASSERT_TRUE(guest.contains("result")) << guest;
    // The guest reply is the throw-away identity's id. The inbox is looked up by owner and report
    // id, and for the guest both are this id.
    const std::string anonymous = guest["result"];
    const auto filed = inbox.report(anonymous, anonymous);
    ASSERT_TRUE(filed);
    EXPECT_EQ(filed->at("fields")["detail"]["stringValue"], "The answer insulted the student.");
    // The identity fake holds no user under the throw-away id afterwards.
    EXPECT_FALSE(identity.user(anonymous));
    EXPECT_FALSE(fs::exists(guestItem));
    // Filing a guest report does not sign anyone in.
    EXPECT_EQ(bridge.send({{"op", "accountStatus"}})["result"], nullptr);

    json collaboration = report;
    // A collaboration report naming a subject uid the test never created is refused.
    collaboration.update({{"kind", "collaboration"}, {"subjectUid", "someone"}});
    EXPECT_EQ(bridge.send(collaboration).value("error", ""), "Người được báo cáo không hợp lệ.");

    const std::string uid = bridge.send({{"op", "accountLogin"},
                                         {"scope", "guest"},
                                         {"email", "lan@example.com"},
                                         {"password", "a-good-password"}})["result"]["uid"];
    json signedIn = report;
    signedIn["scope"] = uid;
    // Commits are held, and the report is posted without waiting for its reply. waitForHeld(1)
    // makes sure it is held at the server before the second report is sent.
    inbox.stallCommits();
    const int first = bridge.post(signedIn);
    ASSERT_TRUE(firestore.server().waitForHeld(1));
    json second = signedIn;
    second["id"] = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";
    // While the first report waits, a second one under the same scope is refused, with the text
    // pinned here.
    EXPECT_EQ(bridge.send(second).value("error", ""),
              "Hãy nhập nội dung báo cáo, tối đa 1.600 ký tự.");
    // Unstalling and releasing lets the first report finish; replyTo then collects its reply, the
    // id in lowercase.
    inbox.stallCommits(false);
    firestore.server().release();
    EXPECT_EQ(bridge.replyTo(first).value("result", ""), "8c9d3a52-1f4b-4e7a-9b1d-2e6f0a4c7b3d");
    EXPECT_TRUE(inbox.report(uid, "8c9d3a52-1f4b-4e7a-9b1d-2e6f0a4c7b3d"));
    // Two reports in all: the guest's and the first account report. The refused second report was
    // never filed.
    EXPECT_EQ(inbox.reports().size(), 2u);
    EXPECT_EQ(bridge.finish(), 0);

    // Tokens reach no file but the vault's.
    for (const auto& [path, bytes] : everythingWritten()) {
        // The same token check as in the first test, applied to every file outside the vault
        // folder.
        if (path.parent_path() != home / "data" / "quillory" / "vault") {
            EXPECT_EQ(bytes.find(FakeIdentityService::idTokenPrefix), std::string::npos) << path;
            EXPECT_EQ(bytes.find(FakeIdentityService::refreshTokenPrefix), std::string::npos)
                << path;
        }
    }
}

}  // namespace
}  // namespace quillory
