#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "account/AccountVault.h"
#include "account/FakeSecretStore.h"
#include "core/TempFolder.h"
#include "core/ThrownError.h"
#include "platform/linux/FileSecretStore.h"

namespace quillory {
namespace {

using testing::FakeSecretStore;

constexpr std::string_view kService = "app.quillory.ipad.account";

NotebookLogin sampleLogin(std::string uid = "uid-1") {
    NotebookLogin login;
    login.uid = std::move(uid);
    login.email = "an@example.com";
    login.name = "An";
    login.verified = true;
    login.refresh = "refresh";
    login.token = "token";
    login.expires = timefmt::fromSecondsSince2001(800000000.25);
    return login;
}

using testing::thrownBy;

TEST(AccountVault, SessionRoundTripsUnderTheAccountService) {
    FakeSecretStore secrets;
    const AccountVault vault(secrets);
    EXPECT_FALSE(vault.read());

    NotebookLogin login = sampleLogin();
    vault.store(login);
    ASSERT_EQ(secrets.items().size(), 1u);
    const auto stored = secrets.get(kService, "session");
    ASSERT_TRUE(stored);
    EXPECT_EQ(NotebookLogin::decode(*stored), login);
    EXPECT_EQ(vault.read("session"), login);

    login.token = "renewed";
    login.providers = std::vector<std::string>{"password"};
    vault.store(login);  // replaces the item in place
    EXPECT_EQ(vault.read(), login);
    EXPECT_EQ(secrets.items().size(), 1u);

    vault.store(std::nullopt);
    EXPECT_FALSE(vault.read());
    EXPECT_NO_THROW(vault.store(std::nullopt)) << "signing out twice is fine";
}

TEST(AccountVault, SlotsAreSeparateItems) {
    FakeSecretStore secrets;
    const AccountVault vault(secrets);
    vault.store(sampleLogin("signed-in"));
    vault.store(sampleLogin("anonymous"), AccountVault::guestReportSlot);
    vault.setProviderKey("sk-ant-1", AccountVault::providerSlot("anthropic", "signed-in"));
    vault.setProviderKey("sk-guest", AccountVault::providerSlot("anthropic", "guest"));

    EXPECT_EQ(AccountVault::providerSlot("openai", "uid-9"), "ai.openai.uid-9");
    EXPECT_EQ(vault.read()->uid, "signed-in");
    EXPECT_EQ(vault.read("guest-report")->uid, "anonymous");
    EXPECT_EQ(vault.providerKey("ai.anthropic.signed-in"), "sk-ant-1");
    EXPECT_EQ(vault.providerKey("ai.anthropic.guest"), "sk-guest");
    EXPECT_EQ(vault.providerKey("ai.openai.signed-in"), std::nullopt);
    for (const auto& [key, bytes] : secrets.items()) {
        EXPECT_EQ(key.first, kService) << key.second;
    }
}

TEST(AccountVault, ProviderKeysRoundTripAsText) {
    FakeSecretStore secrets;
    const AccountVault vault(secrets);
    const std::string slot = AccountVault::providerSlot("openai", "uid-1");
    EXPECT_EQ(vault.providerKey(slot), std::nullopt);
    vault.setProviderKey("sk-ütf8-khóa", slot);
    EXPECT_EQ(secrets.get(kService, slot), "sk-ütf8-khóa");
    EXPECT_EQ(vault.providerKey(slot), "sk-ütf8-khóa");
    vault.setProviderKey("sk-second", slot);
    EXPECT_EQ(vault.providerKey(slot), "sk-second");
    vault.setProviderKey(std::nullopt, slot);
    EXPECT_EQ(vault.providerKey(slot), std::nullopt);
    EXPECT_NO_THROW(vault.setProviderKey(std::nullopt, slot));
}

TEST(AccountVault, EveryStoreFailureHasItsOwnText) {
    enum class Item { present, absent };
    struct Case {
        std::string what;
        Item item;
        std::function<void(FakeSecretStore&, SecretStatus)> fail;
        std::function<void(const AccountVault&)> act;
        std::string message;
    };
    const auto failRead = [](FakeSecretStore& s, SecretStatus status) {
        s.failRead = status;
    };
    const auto failUpdate = [](FakeSecretStore& s, SecretStatus status) {
        s.failUpdate = status;
    };
    const auto failAdd = [](FakeSecretStore& s, SecretStatus status) {
        s.failAdd = status;
    };
    const auto failRemove = [](FakeSecretStore& s, SecretStatus status) {
        s.failRemove = status;
    };
    const std::string slot = "slot";
    const std::vector<Case> cases = {
        {"read", Item::present, failRead, [&](const AccountVault& v) { v.read(slot); },
         "Hãy mở khóa iPad để mở thư viện tài khoản."},
        {"store over an item", Item::present, failUpdate,
         [&](const AccountVault& v) { v.store(sampleLogin(), slot); },
         "Chưa lưu được phiên đăng nhập."},
        {"store a new item", Item::absent, failAdd,
         [&](const AccountVault& v) { v.store(sampleLogin(), slot); },
         "Chưa lưu được phiên đăng nhập."},
        {"store none", Item::present, failRemove,
         [&](const AccountVault& v) { v.store(std::nullopt, slot); }, "Chưa đăng xuất được."},
        {"providerKey", Item::present, failRead,
         [&](const AccountVault& v) { v.providerKey(slot); }, "Hãy mở khóa iPad để đọc khóa AI."},
        {"setProviderKey over an item", Item::present, failUpdate,
         [&](const AccountVault& v) { v.setProviderKey("sk-new", slot); },
         "Chưa cập nhật được khóa AI."},
        {"setProviderKey as a new item", Item::absent, failAdd,
         [&](const AccountVault& v) { v.setProviderKey("sk-new", slot); },
         "Chưa lưu được khóa AI."},
        {"setProviderKey none", Item::present, failRemove,
         [&](const AccountVault& v) { v.setProviderKey(std::nullopt, slot); },
         "Chưa xóa được khóa AI."},
    };
    for (const Case& c : cases) {
        for (const SecretStatus status : {SecretStatus::locked, SecretStatus::failed}) {
            SCOPED_TRACE(c.what + (status == SecretStatus::locked ? " (locked)" : " (failed)"));
            FakeSecretStore secrets;
            const std::string before = sampleLogin("before").encode();
            if (c.item == Item::present) {
                secrets.put(kService, slot, before);
            }
            c.fail(secrets, status);
            const HostError error = thrownBy([&] { c.act(AccountVault(secrets)); });
            EXPECT_EQ(error.message(), c.message);
            EXPECT_EQ(error.domain(), "Quillory.Account");
            EXPECT_EQ(error.code(), 1);
            // A failed call leaves what was stored as it was.
            EXPECT_EQ(secrets.get(kService, slot),
                      c.item == Item::present ? std::optional(before) : std::nullopt);
        }
        // A process out of descriptors hears so, not that the store should be unlocked.
        SCOPED_TRACE(c.what + " (exhausted)");
        FakeSecretStore secrets;
        if (c.item == Item::present) {
            secrets.put(kService, slot, sampleLogin("before").encode());
        }
        c.fail(secrets, SecretStatus::exhausted);
        const HostError error = thrownBy([&] { c.act(AccountVault(secrets)); });
        EXPECT_EQ(error.message().rfind("fake ", 0), 0u) << error.message();
        EXPECT_NE(error.domain(), "Quillory.Account");
    }
}

TEST(AccountVault, RunningOutOfDescriptorsIsToldInTheSystemsWords) {
    // The file vault with every descriptor of the process taken, as by a page that left a
    // hundred imports open: the store says the process is exhausted, in the system's words, and
    // the vault passes that on (the table above) rather than asking to unlock the store.
    const testing::TempFolder scratch;
    FileSecretStore store(scratch.path() / "vault");
    ASSERT_TRUE(store.add(kService, "session", sampleLogin().encode()).ok());
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const rlimit limit{64, 64};
        ::setrlimit(RLIMIT_NOFILE, &limit);
        while (::open("/dev/null", O_RDONLY) >= 0) {
        }
        const SecretRead read = store.read(kService, "session");
        const std::string message =
            (read.status == SecretStatus::exhausted ? "exhausted: " : "other: ") + read.detail;
        [[maybe_unused]] const ssize_t written = ::write(report[1], message.data(), message.size());
        ::_exit(0);
    }
    ::close(report[1]);
    std::string message;
    char buffer[512];
    for (ssize_t got; (got = ::read(report[0], buffer, sizeof buffer)) > 0;) {
        message.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(report[0]);
    ::waitpid(child, nullptr, 0);
    EXPECT_EQ(message.rfind("exhausted: ", 0), 0u) << message;
    EXPECT_NE(message.find("Too many open files"), std::string::npos) << message;
}

TEST(AccountVault, ProviderKeyThatIsNotUtf8CannotBeRead) {
    FakeSecretStore secrets;
    const AccountVault vault(secrets);
    for (const std::string& bytes :
         {std::string("\xff"), std::string("\xc3"), std::string("\xc0\xaf"),
          std::string("\xed\xa0\x80"), std::string("\xf4\x90\x80\x80")}) {
        secrets.put(kService, "ai.openai.uid", bytes);
        EXPECT_EQ(thrownBy([&] { vault.providerKey("ai.openai.uid"); }).message(),
                  "Hãy mở khóa iPad để đọc khóa AI.");
    }
    secrets.put(kService, "ai.openai.uid", "");
    EXPECT_EQ(vault.providerKey("ai.openai.uid"), "");
}

TEST(AccountVault, UndecodableSessionPassesTheDecoderErrorOn) {
    FakeSecretStore secrets;
    const AccountVault vault(secrets);
    secrets.put(kService, "session", R"({"uid": "only-a-uid"})");
    const HostError error = thrownBy([&] { vault.read(); });
    EXPECT_NE(error.domain(), "Quillory.Account");
    EXPECT_NE(error.message(), "Hãy mở khóa iPad để mở thư viện tài khoản.");
    EXPECT_EQ(thrownBy([&] { currentScope(vault); }).message(), error.message());
}

TEST(AccountVault, CurrentScopeIsTheSessionUidOrGuest) {
    FakeSecretStore secrets;
    const AccountVault vault(secrets);
    EXPECT_EQ(currentScope(vault), "guest");
    vault.store(sampleLogin("anonymous"), AccountVault::guestReportSlot);
    EXPECT_EQ(currentScope(vault), "guest") << "only the session slot names the scope";
    vault.store(sampleLogin("Uid_42"));
    EXPECT_EQ(currentScope(vault), "Uid_42");
    vault.store(std::nullopt);
    EXPECT_EQ(currentScope(vault), "guest");

    vault.store(sampleLogin("Uid_42"));
    secrets.failRead = SecretStatus::locked;
    EXPECT_EQ(thrownBy([&] { currentScope(vault); }).message(),
              "Hãy mở khóa iPad để mở thư viện tài khoản.");
}

TEST(AccountVault, SharedVaultUsesTheInstalledStore) {
    AccountVault::install(nullptr);
    EXPECT_THROW(AccountVault::shared(), HostError);

    auto first = std::make_shared<FakeSecretStore>();
    first->put(kService, "session", sampleLogin("first").encode());
    AccountVault::install(first);
    const AccountVault before = AccountVault::shared();
    EXPECT_EQ(currentScope(), "first");

    // Installing from several threads while others read never tears the shared store.
    auto second = std::make_shared<FakeSecretStore>();
    second->put(kService, "session", sampleLogin("second").encode());
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&, i] {
            for (int n = 0; n < 200; ++n) {
                if (i == 0) {
                    AccountVault::install(n % 2 == 0 ? second : first);
                } else {
                    const std::string scope = currentScope();
                    EXPECT_TRUE(scope == "first" || scope == "second") << scope;
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }

    AccountVault::install(second);
    EXPECT_EQ(currentScope(), "second");
    EXPECT_EQ(currentScope(before), "first") << "a vault keeps the store it was made with";
    AccountVault::install(nullptr);
    EXPECT_EQ(currentScope(before), "first");
}

TEST(AccountVault, WorksOverTheFileVault) {
    const testing::TempFolder scratch;
    const AccountVault vault(std::make_shared<FileSecretStore>(scratch.path() / "vault"));
    vault.store(sampleLogin());
    vault.setProviderKey("sk-file", "ai.openai.uid-1");
    EXPECT_EQ(vault.read(), sampleLogin());
    EXPECT_EQ(vault.providerKey("ai.openai.uid-1"), "sk-file");
    vault.store(std::nullopt);
    vault.setProviderKey(std::nullopt, "ai.openai.uid-1");
    EXPECT_FALSE(vault.read());
    EXPECT_TRUE(std::filesystem::is_empty(scratch.path() / "vault"));
}

}  // namespace
}  // namespace quillory
