/*
 * Drives AccountVault over the libsecret store against a real Secret Service keyring rather than a
 * fake. One test round-trips a login and an AI provider key, then clears both with nullopt. The
 * other locks the default collection after writing and checks the text each vault call throws.
 * Every test first requires the dedicated test keyring.
 */
#include <gtest/gtest.h>

#include <functional>

#include "account/AccountVault.h"
#include "core/ThrownError.h"
#include "platform/KeyringSession.h"
#include "platform/linux/LibsecretStore.h"

namespace quillory {
namespace {

NotebookLogin sampleLogin() {
    NotebookLogin login;
    login.uid = "uid-keyring";
    login.email = "an@example.com";
    login.name = "Trần An";
    login.verified = false;
    login.refresh = "refresh";
    login.token = "token";
    // The quarter second checks that the expiry keeps sub-second precision through storage.
    login.expires = timefmt::fromSecondsSince2001(800000000.25);
    login.providers = std::vector<std::string>{"password"};
    return login;
}

std::string messageOf(const std::function<void()>& action) {
    return testing::thrownBy(action).message();
}

class AccountVaultKeyringTest : public ::testing::Test {
  protected:
    void SetUp() override { QUILLORY_REQUIRE_TEST_KEYRING(); }
    LibsecretStore secrets;
    AccountVault vault{secrets};
};

TEST_F(AccountVaultKeyringTest, RoundTripsThroughTheSecretService) {
    EXPECT_FALSE(vault.read());
    // With nothing stored the scope is "guest"; after storing it becomes the login's uid.
    EXPECT_EQ(currentScope(vault), "guest");
    vault.store(sampleLogin());
    EXPECT_EQ(vault.read(), sampleLogin());
    EXPECT_EQ(currentScope(vault), "uid-keyring");
    vault.setProviderKey("sk-keyring", "ai.openai.uid-keyring");
    EXPECT_EQ(vault.providerKey("ai.openai.uid-keyring"), "sk-keyring");

    // Passing nullopt deletes the entry, so both reads report absence.
    vault.store(std::nullopt);
    vault.setProviderKey(std::nullopt, "ai.openai.uid-keyring");
    EXPECT_FALSE(vault.read());
    EXPECT_EQ(vault.providerKey("ai.openai.uid-keyring"), std::nullopt);
}

// Runs in a keyring session of its own (see KeyringTest.cmake): it locks the keyring.
TEST_F(AccountVaultKeyringTest, LockedKeyringAsksToUnlock) {
    vault.store(sampleLogin());
    vault.setProviderKey("sk-keyring", "ai.openai.uid-keyring");
    // The lock comes after the writes so that items exist in the locked collection.
    testing::lockDefaultCollection();

    EXPECT_EQ(messageOf([&] { vault.read(); }), "Hãy mở khóa iPad để mở thư viện tài khoản.");
    EXPECT_EQ(messageOf([&] { currentScope(vault); }),
              "Hãy mở khóa iPad để mở thư viện tài khoản.");
    EXPECT_EQ(messageOf([&] { vault.providerKey("ai.openai.uid-keyring"); }),
              "Hãy mở khóa iPad để đọc khóa AI.");
    // Storing and clearing a login fail with different texts.
    EXPECT_EQ(messageOf([&] { vault.store(sampleLogin()); }), "Chưa lưu được phiên đăng nhập.");
    EXPECT_EQ(messageOf([&] { vault.store(std::nullopt); }), "Chưa đăng xuất được.");
    EXPECT_EQ(messageOf([&] { vault.setProviderKey("sk-2", "ai.openai.uid-keyring"); }),
              "Chưa cập nhật được khóa AI.");
    // The anthropic key was never stored, so this is a first write and gets the save text, while
    // the existing openai key gets the update text.
    EXPECT_EQ(messageOf([&] { vault.setProviderKey("sk-2", "ai.anthropic.uid-keyring"); }),
              "Chưa lưu được khóa AI.");
    EXPECT_EQ(messageOf([&] { vault.setProviderKey(std::nullopt, "ai.openai.uid-keyring"); }),
              "Chưa xóa được khóa AI.");
}

}  // namespace
}  // namespace quillory
