// The quillory program as a user runs it, under the Xvfb the test run starts: what it prints,
// and how it ends while file work is still queued.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/Files.h"
#include "core/TempFolder.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using quillory::testing::TempFolder;

std::string readFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Polls `done` every 20 ms for up to `limit`; the limit only stops a broken test from hanging.
bool waitFor(const std::function<bool()>& done, std::chrono::seconds limit = 60s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// One run of quillory with a private home (data, config and temporary folders inside it), the
// test's display, and standard error kept in a file.
class QuilloryRun {
  public:
    QuilloryRun(const TempFolder& home, std::vector<std::string> extraEnvironment,
                std::vector<std::string> options = {}) {
        fs::create_directories(home / "config" / "quillory");
        fs::create_directories(home / "tmp");
        std::ofstream(home / "config" / "quillory" / "config.json") << R"({"vault": "file"})";
        errors_ = home / "stderr.txt";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, errors_.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::vector<std::string> arguments = {QUILLORY_PROGRAM};
        arguments.insert(arguments.end(), options.begin(), options.end());
        std::vector<std::string> environment = {
            "HOME=" + home.path().string(),
            "XDG_DATA_HOME=" + (home / "data").string(),
            "XDG_CONFIG_HOME=" + (home / "config").string(),
            "XDG_RUNTIME_DIR=" + home.path().string(),
            "TMPDIR=" + (home / "tmp").string(),
            "PATH=/usr/bin:/bin",
        };
        for (const char* name : {"DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS"}) {
            if (const char* value = std::getenv(name)) {
                environment.push_back(std::string(name) + "=" + value);
            }
        }
        environment.insert(environment.end(), extraEnvironment.begin(), extraEnvironment.end());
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
        const int spawned = ::posix_spawn(&pid_, QUILLORY_PROGRAM, &actions, nullptr, argv.data(),
                                          envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) {
            pid_ = 0;
            ADD_FAILURE() << "cannot start " << QUILLORY_PROGRAM;
        }
    }
    ~QuilloryRun() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    QuilloryRun(const QuilloryRun&) = delete;
    QuilloryRun& operator=(const QuilloryRun&) = delete;

    void signal(int number) const { ::kill(pid_, number); }

    // The exit status once the program ended by itself, or nullopt when it was still running
    // after `limit` (it is killed then).
    std::optional<int> wait(std::chrono::seconds limit = 60s) {
        int status = 0;
        const bool ended = waitFor(
            [&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, limit);
        if (!ended) {
            return std::nullopt;
        }
        pid_ = 0;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    std::string errors() const { return readFile(errors_); }

  private:
    pid_t pid_ = 0;
    fs::path errors_;
};

// A Web folder whose page runs `script` as soon as it loads.
fs::path pageRunning(const TempFolder& home, const std::string& script) {
    const fs::path web = home / "web";
    fs::create_directories(web);
    std::ofstream(web / "index.html") << "<!doctype html><meta charset=\"utf-8\"><script>\n"
                                      << script << "\n</script>\n";
    return web;
}

TEST(QuilloryProgram, EndingWhileSavesAreQueuedFinishesThemAndLeavesNoTemporary) {
    TempFolder home;
    // A first save, then a large one with four small ones posted right behind it: the page
    // waits for no reply.
    const fs::path web = pageRunning(home, R"(
        const post = (revision, fill) => window.webkit.messageHandlers.notebook.postMessage(
            {op: "save", scope: "guest", base: revision - 1,
             text: JSON.stringify({version: 1, revision, books: [], fill})});
        post(1, "").then(() => {
          post(2, "x".repeat(96 << 20));
          for (let revision = 3; revision <= 6; revision++) post(revision, "");
        });)");
    QuilloryRun run(home, {"QUILLORY_WEB_DIR=" + web.string()});
    const fs::path folder = home / "data" / "quillory" / "QuilloryStudyTrial";
    const auto writing = [&] {
        std::error_code error;
        for (fs::directory_iterator entry(folder, error); !error && entry != fs::directory_iterator();
             entry.increment(error)) {
            if (quillory::files::isAtomicTemporary(entry->path().filename().string())) {
                return fs::exists(folder / "Library.json");
            }
        }
        return false;
    };
    // The session ends while the large save is being written.
    ASSERT_TRUE(waitFor(writing)) << run.errors();
    run.signal(SIGTERM);
    EXPECT_EQ(run.wait(), 0) << run.errors();

    // The save that was being written finished, and so did whatever was queued behind it.
    const json saved = json::parse(readFile(folder / "Library.json"));
    EXPECT_GE(saved["revision"].get<int>(), 2);
    for (const auto& entry : fs::directory_iterator(folder)) {
        EXPECT_FALSE(quillory::files::isAtomicTemporary(entry.path().filename().string()))
            << entry.path();
    }
}

TEST(QuilloryProgram, AMissingWebExtensionIsReportedAtStart) {
    TempFolder home;
    const fs::path web = pageRunning(home, "document.title = 'ready';");
    QuilloryRun run(home, {"QUILLORY_WEB_DIR=" + web.string(),
                           "QUILLORY_WEB_EXTENSIONS_DIR=" + (home / "nowhere").string()});
    EXPECT_TRUE(waitFor([&] { return run.errors().find("web-process extension") != std::string::npos; }))
        << run.errors();
    EXPECT_NE(run.errors().find((home / "nowhere").string()), std::string::npos) << run.errors();
    run.signal(SIGTERM);
    EXPECT_EQ(run.wait(), 0) << run.errors();
}

}  // namespace
