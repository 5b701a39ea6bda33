// The account operations end to end: quillory-bridge talks to the fake identity service that
// runs in this test process, one request at a time, with a file vault in a private home.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "core/Config.h"
#include "fakes/FakeIdentityService.h"

namespace quillory {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using fakes::FakeIdentityService;

// One quillory-bridge process with its standard input and output as pipes.
class BridgeProcess {
  public:
    BridgeProcess(const fs::path& home, const fs::path& configFile) {
        int in[2];
        int out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe failed");
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addchdir_np(&actions, home.c_str());
        std::vector<std::string> arguments = {QUILLORY_BRIDGE_PROGRAM, "--config",
                                              configFile.string()};
        std::vector<std::string> environment = {"HOME=" + home.string(),
                                                "XDG_DATA_HOME=" + (home / "data").string(),
                                                "XDG_CONFIG_HOME=" + (home / "config").string(),
                                                "TMPDIR=" + home.string(), "PATH=/usr/bin:/bin"};
        const auto pointers = [](std::vector<std::string>& texts) {
            std::vector<char*> list;
            for (auto& text : texts) {
                list.push_back(text.data());
            }
            list.push_back(nullptr);
            return list;
        };
        auto argv = pointers(arguments);
        auto envp = pointers(environment);
        const int spawned = ::posix_spawn(&pid_, QUILLORY_BRIDGE_PROGRAM, &actions, nullptr,
                                          argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        input_ = in[1];
        output_ = out[0];
        if (spawned != 0) {
            throw std::runtime_error("posix_spawn failed");
        }
    }

    ~BridgeProcess() {
        finish();
        if (output_ >= 0) {
            ::close(output_);
        }
    }

    // Sends one request and waits for its reply line.
    json send(const json& request) {
        const std::string line = json{{"seq", ++seq_}, {"request", request}}.dump() + "\n";
        if (::write(input_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
            throw std::runtime_error("write failed");
        }
        for (;;) {
            const json reply = json::parse(readLine());
            if (reply.contains("seq") && reply["seq"] == seq_) {
                return reply;
            }
        }
    }

    // Closes standard input and returns the exit status.
    int finish() {
        if (input_ >= 0) {
            ::close(input_);
            input_ = -1;
        }
        if (pid_ > 0) {
            int status = 0;
            ::waitpid(pid_, &status, 0);
            pid_ = 0;
            exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        return exit_;
    }

  private:
    std::string readLine() {
        for (;;) {
            if (const auto end = buffer_.find('\n'); end != std::string::npos) {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return line;
            }
            pollfd ready{output_, POLLIN, 0};
            if (::poll(&ready, 1, 60'000) != 1) {
                ::kill(pid_, SIGKILL);
                throw std::runtime_error("no reply from quillory-bridge within 60 s");
            }
            char chunk[4096];
            const ssize_t got = ::read(output_, chunk, sizeof chunk);
            if (got <= 0) {
                throw std::runtime_error("quillory-bridge closed its output");
            }
            buffer_.append(chunk, static_cast<std::size_t>(got));
        }
    }

    pid_t pid_ = 0;
    int input_ = -1;
    int output_ = -1;
    int exit_ = -1;
    int seq_ = 0;
    std::string buffer_;
};

class AccountBridge : public ::testing::Test {
  protected:
    void SetUp() override {
        home = fs::temp_directory_path() /
               ("quillory-account-bridge-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(home);
        fs::create_directories(home / "config" / "quillory");
        Config transport;
        identity.applyTo(transport);
        configFile = home / "bridge-config.json";
        std::ofstream(configFile) << json{
            {"vault", "file"},
            {"tls", {{"extraCA", transport.extraCA->string()}}},
            {"connectTo",
             transport.connectTo}}.dump();
    }
    void TearDown() override { fs::remove_all(home); }

    // Every file under the private home with its bytes.
    std::vector<std::pair<fs::path, std::string>> everythingWritten() const {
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

    fakes::FakeIdentityService identity;
    fs::path home;
    fs::path configFile;
};

TEST_F(AccountBridge, RegisterRenameChangePasswordRefreshSignOutAndSignIn) {
    BridgeProcess bridge(home, configFile);
    const auto result = [&](const json& request) {
        const json reply = bridge.send(request);
        EXPECT_TRUE(reply.contains("result")) << request.dump() << " → " << reply.dump();
        return reply.value("result", json());
    };
    const auto error = [&](const json& request) {
        const json reply = bridge.send(request);
        EXPECT_FALSE(reply.contains("result")) << request.dump() << " → " << reply.dump();
        return reply.value("error", std::string());
    };

    EXPECT_EQ(result({{"op", "accountStatus"}}), nullptr);
    EXPECT_EQ(error({{"op", "accountRegister"},
                     {"scope", "guest"},
                     {"email", "lan@example.com"},
                     {"password", "short"},
                     {"name", "Lan"}}),
              "Hãy nhập tên và mật khẩu ít nhất 8 ký tự.");
    const json registered = result({{"op", "accountRegister"},
                                    {"scope", "guest"},
                                    {"email", "lan@example.com"},
                                    {"password", "first-password"},
                                    {"name", " Lan "}});
    const std::string uid = registered.value("uid", "");
    ASSERT_EQ(identity.localIdOf("lan@example.com"), uid);
    EXPECT_EQ(registered["name"], "Lan");

    const json status = result({{"op", "accountStatus"}});
    EXPECT_EQ(status, registered);
    EXPECT_EQ(status["providersKnown"], true);

    EXPECT_EQ(result({{"op", "accountRename"}, {"scope", uid}, {"name", "Lan Anh"}})["name"],
              "Lan Anh");
    EXPECT_EQ(identity.user(uid)->displayName, "Lan Anh");
    EXPECT_EQ(
        result({{"op", "accountPassword"}, {"scope", uid}, {"password", "second-password"}})["uid"],
        uid);
    EXPECT_EQ(identity.user(uid)->password, "second-password");
    const std::size_t renewals = identity.calls("token");
    EXPECT_EQ(result({{"op", "accountRefresh"}, {"scope", uid}})["name"], "Lan Anh");
    EXPECT_EQ(identity.calls("token"), renewals + 1);
    EXPECT_EQ(result({{"op", "accountVerify"}, {"scope", uid}}), true);

    EXPECT_EQ(error({{"op", "accountLogout"}, {"scope", "guest"}}), "Phiên tài khoản đã thay đổi.");
    EXPECT_EQ(result({{"op", "accountLogout"}, {"scope", uid}}), true);
    EXPECT_EQ(result({{"op", "accountStatus"}}), nullptr);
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
    if (guestLoad != "Thao tác chưa được hỗ trợ.") {
        EXPECT_EQ(guestLoad,
                  "Tài khoản đã thay đổi ở cửa sổ khác. Hãy xuất bản sao trước khi mở lại.");
        EXPECT_EQ(result({{"op", "load"}, {"scope", uid}}), nullptr);
    }
    EXPECT_EQ(error({{"op", "accountLogin"},
                     {"scope", "guest"},
                     {"email", "lan@example.com"},
                     {"password", "second-password"}}),
              "Thư viện đã đổi tài khoản.");
    EXPECT_EQ(result({{"op", "accountCancel"}, {"scope", uid}}), true);
    EXPECT_EQ(error({{"op", "aiUsage"}, {"scope", uid}}), "Thao tác tài khoản không hợp lệ.");

    EXPECT_EQ(bridge.finish(), 0);

    // Passwords reach no file; tokens only the vault's folder.
    bool vaultHoldsTheLogin = false;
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
    identity.override("signInWithPassword",
                      fakes::redirect("https://identitytoolkit.googleapis.com/v1/accounts:signUp"));
    identity.addUser("lan@example.com", "first-password");
    BridgeProcess bridge(home, configFile);
    const json reply = bridge.send({{"op", "accountLogin"},
                                    {"scope", "guest"},
                                    {"email", "lan@example.com"},
                                    {"password", "first-password"}});
    EXPECT_EQ(reply.value("error", ""),
              "Firebase chưa xác nhận được yêu cầu. Hãy kiểm tra thông tin đăng nhập.");
    EXPECT_EQ(identity.calls("signUp"), 0u);
    EXPECT_EQ(bridge.send({{"op", "accountStatus"}})["result"], nullptr);
    EXPECT_EQ(bridge.finish(), 0);
}

}  // namespace
}  // namespace quillory
