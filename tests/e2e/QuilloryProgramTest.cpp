// The quillory program as a user runs it, under the Xvfb the test run starts: what it prints,
// and how it ends while file work is still queued.

#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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
#include "core/CStrings.h"
#include "core/FileText.h"
#include "core/TempFolder.h"

namespace {

namespace fs = std::filesystem;
using quillory::testing::cStrings;
using quillory::testing::readFile;
using json = nlohmann::json;
using namespace std::chrono_literals;
using quillory::testing::TempFolder;

// Polls `done` every 20 ms for up to `limit`; the limit only stops a broken test from hanging.
bool waitFor(const std::function<bool()>& done, std::chrono::seconds limit = 60s) {
    // The deadline is fixed once, before the first check. `done` is tested before the clock on
    // every round, so a condition that already holds returns true at once even with a zero limit.
    // A condition that turns true during the last 20 ms sleep is still seen on the next check.
    // With the default 60 s that makes about 3000 checks at most.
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
    // Everything the program reads at start is made before the spawn: the config folder with its
    // config.json, and the tmp folder that TMPDIR names below, which has to exist already.
    QuilloryRun(const TempFolder& home, std::vector<std::string> extraEnvironment,
                std::vector<std::string> options = {}) {
        fs::create_directories(home / "config" / "quillory");
        fs::create_directories(home / "tmp");
        std::ofstream(home / "config" / "quillory" / "config.json") << R"({"vault": "file"})";
        errors_ = home / "stderr.txt";
        output_ = home / "stdout.txt";
        // The child's standard output and error go to files that each run truncates and creates
        // with mode 0600. The test then reads them from disk instead of through pipes, so a chatty
        // program never blocks on a full pipe.
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, output_.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, errors_.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // argv[0] is the program path itself, followed by the test's options in order.
        std::vector<std::string> arguments = {QUILLORY_PROGRAM};
        arguments.insert(arguments.end(), options.begin(), options.end());
        // The environment is built from scratch, so nothing else from the test's environment
        // reaches the program. The runtime folder and the temporary folder point inside the
        // private home.
        std::vector<std::string> environment = {
            "HOME=" + home.path().string(),
            "XDG_DATA_HOME=" + (home / "data").string(),
            "XDG_CONFIG_HOME=" + (home / "config").string(),
            "XDG_RUNTIME_DIR=" + home.path().string(),
            "TMPDIR=" + (home / "tmp").string(),
            "PATH=/usr/bin:/bin",
        };
        // Extra entries come after the base list.
        environment.insert(environment.end(), extraEnvironment.begin(), extraEnvironment.end());
        // DISPLAY, XAUTHORITY and the bus address are inherited from the test only when the extras
        // do not already set them. Without that, a variable could appear twice. For example,
        // bus.environment() replaces the test's own session bus address rather than sitting next
        // to it.
        for (const char* name : {"DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS"}) {
            const std::string prefix = std::string(name) + "=";
            const bool given = std::any_of(extraEnvironment.begin(), extraEnvironment.end(),
                                           [&](const std::string& e) { return e.starts_with(prefix); });
            if (const char* value = std::getenv(name); value != nullptr && !given) {
                environment.push_back(prefix + value);
            }
        }
        auto argv = cStrings(arguments);
        auto envp = cStrings(environment);
        // posix_spawn reports failure through its return value, not errno. On failure pid_ goes
        // back to 0, so running() answers false and the destructor has nothing to kill.
        const int spawned = ::posix_spawn(&pid_, QUILLORY_PROGRAM, &actions, nullptr, argv.data(),
                                          envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) {
            pid_ = 0;
            ADD_FAILURE() << "cannot start " << QUILLORY_PROGRAM;
        }
    }
    // A run still alive when the test ends is killed with SIGKILL and then reaped, so no process
    // outlives the test. wait() sets pid_ to 0 after reaping, so a run that already ended is
    // skipped here.
    ~QuilloryRun() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    QuilloryRun(const QuilloryRun&) = delete;
    QuilloryRun& operator=(const QuilloryRun&) = delete;

    void signal(int number) const { ::kill(pid_, number); }
    // waitpid with WNOHANG returns 0 only while the child is still alive. Once the child has
    // ended, this call collects it.
    bool running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

    // The exit status once the program ended by itself, or nullopt when it was still running
    // after `limit` (it is killed then).
    std::optional<int> wait(std::chrono::seconds limit = 60s) {
        // The child is polled with WNOHANG rather than a blocking waitpid, so `limit` can apply.
        int status = 0;
        const bool ended = waitFor(
            [&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, limit);
        if (!ended) {
            return std::nullopt;
        }
        // Clearing pid_ tells the destructor the process is already reaped.
        pid_ = 0;
        // A child ended by a signal is reported the way shells report it, as 128 plus the signal
        // number: SIGTERM (15) gives 143 and SIGKILL (9) gives 137. A clean exit 0 therefore means
        // the program handled SIGTERM itself.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    // Both files can be read while the program still runs, which gives the output so far. The
    // extension test polls errors() this way.
    std::string errors() const { return readFile(errors_); }
    std::string output() const { return readFile(output_); }

  private:
    pid_t pid_ = 0;
    fs::path errors_;
    fs::path output_;
};

// A private session bus: a dbus-daemon of the test's own, with `services` as its folder of
// activatable services, so that no other program on the machine answers for our name.
class SessionBus {
  public:
    // The services folder must exist before the daemon reads a config that names it.
    explicit SessionBus(const TempFolder& home) : services_(home / "dbus-services") {
        fs::create_directories(services_);
        // The config makes a session-type bus that listens on a socket created in the private
        // home, takes its activatable services from services_, and allows every send and every
        // name to be owned.
        const fs::path config = home / "bus.conf";
        std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus "
                                 "Configuration 1.0//EN\"\n"
                                 " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                                 "<busconfig><type>session</type>"
                              << "<listen>unix:dir=" << home.path().string() << "</listen>"
                              << "<servicedir>" << services_.string() << "</servicedir>"
                              << "<auth>EXTERNAL</auth><policy context=\"default\">"
                                 "<allow send_destination=\"*\" eavesdrop=\"true\"/>"
                                 "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy>"
                                 "</busconfig>\n";
        // Both pipe ends are close-on-exec, so the daemon keeps neither. The dup2 onto descriptor
        // 1 in the child gives a new descriptor without that flag, so only standard output stays
        // connected to the pipe.
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe failed");
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::string configArgument = "--config-file=" + config.string();
        // These are writable arrays because posix_spawn takes char* arguments, which string
        // literals cannot be.
        char program[] = "/usr/bin/dbus-daemon";
        char nofork[] = "--nofork";
        char print[] = "--print-address=1";
        char* argv[] = {program, configArgument.data(), nofork, print, nullptr};
        // The daemon inherits the test's whole environment through environ.
        const int spawned = ::posix_spawn(&pid_, program, &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        std::string line;
        char c = 0;
        // --print-address=1 makes the daemon write its address as one line on standard output.
        // Reading byte by byte up to the newline consumes exactly that line. If the spawn failed,
        // the loop never runs and the address stays empty, so the connection below fails and is
        // reported.
        while (spawned == 0 && ::read(out[0], &c, 1) == 1 && c != '\n') {
            line.push_back(c);
        }
        ::close(out[0]);
        address_ = line;
        GError* error = nullptr;
        // AUTHENTICATION_CLIENT together with MESSAGE_BUS_CONNECTION makes GDBus authenticate as a
        // client and register with the bus. The test then gets a unique name and can call the bus
        // daemon and the application.
        connection_ = g_dbus_connection_new_for_address_sync(
            address_.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        // A failed connection is recorded as a test failure rather than thrown, and connection_
        // stays null.
        if (connection_ == nullptr) {
            ADD_FAILURE() << "no private bus: " << (error ? error->message : "no address");
            g_clear_error(&error);
        }
    }
    // The connection is released before the daemon is told to stop. SIGTERM is followed by a
    // blocking waitpid so the daemon is reaped before the folder it listens in goes away.
    ~SessionBus() {
        if (connection_ != nullptr) {
            g_object_unref(connection_);
        }
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    SessionBus(const SessionBus&) = delete;
    SessionBus& operator=(const SessionBus&) = delete;

    // This is passed as an extra variable to QuilloryRun, where it replaces any inherited bus
    // address. That puts the program on this private bus.
    std::string environment() const { return "DBUS_SESSION_BUS_ADDRESS=" + address_; }
    const fs::path& services() const { return services_; }

    // Calls `method` and returns its reply, or nullptr after failing the test.
    GVariant* call(const char* destination, const char* path, const char* interface,
                   const char* method, GVariant* parameters) const {
        // The call blocks for up to 30 s. For an activatable name this includes the time the bus
        // needs to start the program. The caller owns a non-null reply and must unref it.
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(connection_, destination, path, interface,
                                                      method, parameters, nullptr,
                                                      G_DBUS_CALL_FLAGS_NONE, 30'000, nullptr, &error);
        if (reply == nullptr) {
            ADD_FAILURE() << method << ": " << error->message;
            g_error_free(error);
        }
        return reply;
    }
    // NameHasOwner asks the bus daemon whether anyone holds `name`. A failed call leaves `has`
    // FALSE, so a broken bus also reads as not owned.
    bool owned(const char* name) const {
        GVariant* reply = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "NameHasOwner", g_variant_new("(s)", name));
        gboolean has = FALSE;
        if (reply != nullptr) {
            g_variant_get(reply, "(b)", &has);
            g_variant_unref(reply);
        }
        return has != FALSE;
    }

  private:
    fs::path services_;
    pid_t pid_ = 0;
    std::string address_;
    GDBusConnection* connection_ = nullptr;
};

// The object path is the application id with its dots turned into slashes, which is where
// GApplication exports its D-Bus interfaces.
constexpr const char* kApplicationId = "app.quillory.Quillory";
constexpr const char* kApplicationPath = "/app/quillory/Quillory";

// A Web folder whose page runs `script` as soon as it loads.
fs::path pageRunning(const TempFolder& home, const std::string& script) {
    // Each call rewrites index.html in the same folder. The script is inlined in a script element,
    // so it runs as the page is parsed.
    const fs::path web = home / "web";
    fs::create_directories(web);
    std::ofstream(web / "index.html") << "<!doctype html><meta charset=\"utf-8\"><script>\n"
                                      << script << "\n</script>\n";
    return web;
}

TEST(QuilloryProgram, HelpAndVersionPrintAndEndWithoutAWindow) {
    // A stray argument after --help or --version must make the program end with status 2 rather
    // than show either text.
    for (const char* option : {"--help", "--version"}) {
        TempFolder home;
        QuilloryRun run(home, {}, {option, ">"});
        EXPECT_EQ(run.wait(), 2) << "a stray argument is refused: " << option;
    }
    const std::pair<const char*, const char*> cases[] = {{"--help", "usage: quillory "},
                                                        {"--version", "quillory "}};
    for (const auto& [option, start] : cases) {
        TempFolder home;
        QuilloryRun run(home, {}, {option});
        EXPECT_EQ(run.wait(), 0) << option;
        // rfind with position 0 can only match at the start, so this checks that the output begins
        // with the expected text.
        EXPECT_EQ(run.output().rfind(start, 0), 0u) << run.output();
        // The data folder is never created, which shows that no host or window was started.
        EXPECT_FALSE(fs::exists(home / "data")) << option;
    }
}

// Each save names the previous revision as its base, so revisions 1 to 6 form one chain. The large
// save carries 96 << 20 = 100,663,296 characters of fill, which keeps its write going long enough
// to signal the program in the middle of it. Saves 3 to 6 are posted without waiting for save 2's
// reply.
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
    const SessionBus bus(home);
    QuilloryRun run(home, {"QUILLORY_WEB_DIR=" + web.string(), bus.environment()});
    const fs::path folder = home / "data" / "quillory" / "QuilloryStudyTrial";
    // This is true once Library.json exists and an atomic temporary sits beside it, meaning
    // revision 1 is on disk and a later save is being written. The error_code form makes a folder
    // that does not exist yet count as false instead of throwing.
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
    // SIGTERM arrives while that write is in progress. Exit status 0 means the program ended
    // itself rather than dying from the signal.
    run.signal(SIGTERM);
    EXPECT_EQ(run.wait(), 0) << run.errors();

    // The save that was being written finished, and so did whatever was queued behind it.
    const json saved = json::parse(readFile(folder / "Library.json"));
    // At least revision 2 on disk shows that the save interrupted by SIGTERM was completed, not
    // dropped.
    EXPECT_GE(saved["revision"].get<int>(), 2);
    // No atomic temporary may remain beside the library after the program has exited.
    for (const auto& entry : fs::directory_iterator(folder)) {
        EXPECT_FALSE(quillory::files::isAtomicTemporary(entry.path().filename().string()))
            << entry.path();
    }
}

TEST(QuilloryProgram, AMissingWebExtensionIsReportedAtStart) {
    TempFolder home;
    const fs::path web = pageRunning(home, "document.title = 'ready';");
    const SessionBus bus(home);
    // The extension folder points at a path that does not exist under the private home.
    QuilloryRun run(home, {"QUILLORY_WEB_DIR=" + web.string(),
                           "QUILLORY_WEB_EXTENSIONS_DIR=" + (home / "nowhere").string(),
                           bus.environment()});
    // The report is polled from the stderr file while the program is still running.
    EXPECT_TRUE(waitFor([&] { return run.errors().find("web-process extension") != std::string::npos; }))
        << run.errors();
    // The report names the missing folder itself.
    EXPECT_NE(run.errors().find((home / "nowhere").string()), std::string::npos) << run.errors();
    run.signal(SIGTERM);
    // The program still starts and ends cleanly on SIGTERM, despite the missing folder.
    EXPECT_EQ(run.wait(), 0) << run.errors();
}

// A page that saves revision 1 of the library once it is loaded: the sign that a window of this
// run is up and serving.
constexpr const char* kSaveOnLoad = R"(
    window.webkit.messageHandlers.notebook.postMessage(
        {op: "save", scope: "guest", base: 0,
         text: JSON.stringify({version: 1, revision: 1, books: []})});)";

TEST(QuilloryProgram, ASecondLaunchHandsOverToTheRunningWindow) {
    TempFolder home;
    const SessionBus bus(home);
    const fs::path web = pageRunning(home, kSaveOnLoad);
    // The library file appears only when the page's save arrives, so its presence shows that a
    // window of this run has loaded the page.
    const fs::path library = home / "data" / "quillory" / "QuilloryStudyTrial" / "Library.json";
    QuilloryRun first(home, {"QUILLORY_WEB_DIR=" + web.string(), bus.environment()});
    // The first run must both serve a page and hold the application id on the bus. Only then can a
    // second launch find it.
    ASSERT_TRUE(waitFor([&] { return fs::exists(library) && bus.owned(kApplicationId); }))
        << first.errors();

    // The second launch only asks the first to come forward, and ends.
    fs::remove(library);
    TempFolder otherOutput;
    // The second run gets its own home for its output files but the same bus, so it finds the
    // first run's name.
    QuilloryRun second(otherOutput, {"QUILLORY_WEB_DIR=" + web.string(), bus.environment()});
    EXPECT_EQ(second.wait(), 0) << second.errors();
    EXPECT_NE(second.errors().find("already running"), std::string::npos) << second.errors();
    // An empty data folder under the second home shows that the second launch did not start a host
    // of its own.
    EXPECT_FALSE(fs::exists(otherOutput / "data")) << "the second launch started a host of its own";
    EXPECT_FALSE(fs::exists(library)) << "the page was loaded again";
    EXPECT_TRUE(first.running());

    // What a launcher or a notification does: activate the running application over D-Bus.
    if (GVariant* reply = bus.call(kApplicationId, kApplicationPath, "org.freedesktop.Application",
                                   "Activate", g_variant_new("(a{sv})", nullptr))) {
        // The Activate call sends an empty platform-data dictionary. The first run must survive it
        // and keep running.
        g_variant_unref(reply);
    }
    EXPECT_TRUE(first.running());
    first.signal(SIGTERM);
    EXPECT_EQ(first.wait(), 0) << first.errors();
}

// Here the bus, not the test, starts the program, so the test never gets a child pid. The
// environment goes through the bus, and the process is found again by its bus name.
TEST(QuilloryProgram, DBusActivationStartsTheApplicationWithItsWindow) {
    TempFolder home;
    const SessionBus bus(home);
    const fs::path web = pageRunning(home, kSaveOnLoad);
    // The service file as installed, pointing at the program of this build.
    std::ofstream(bus.services() / (std::string(kApplicationId) + ".service"))
        << "[D-BUS Service]\nName=" << kApplicationId << "\nExec=" << QUILLORY_PROGRAM
        << " --gapplication-service\n";
    // What the session gives the programs it starts: this test's private home and display.
    GVariantBuilder variables;
    // Unlike QuilloryRun, this environment reaches the program only through the bus's activation
    // environment. DISPLAY is passed as empty when the test has none.
    g_variant_builder_init(&variables, G_VARIANT_TYPE("a{ss}"));
    const std::pair<std::string, std::string> settings[] = {
        {"HOME", home.path().string()},
        {"XDG_DATA_HOME", (home / "data").string()},
        {"XDG_CONFIG_HOME", (home / "config").string()},
        {"XDG_RUNTIME_DIR", home.path().string()},
        {"TMPDIR", (home / "tmp").string()},
        {"QUILLORY_WEB_DIR", web.string()},
        {"DISPLAY", std::getenv("DISPLAY") ? std::getenv("DISPLAY") : ""},
    };
    for (const auto& [name, value] : settings) {
        g_variant_builder_add(&variables, "{ss}", name.c_str(), value.c_str());
    }
    // The folders and config that QuilloryRun would make are made by hand, because no QuilloryRun
    // is involved.
    fs::create_directories(home / "config" / "quillory");
    fs::create_directories(home / "tmp");
    std::ofstream(home / "config" / "quillory" / "config.json") << R"({"vault": "file"})";
    // The activation environment must be in place before the first call to the application id,
    // since the bus uses it when it starts the program.
    if (GVariant* reply = bus.call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                   "org.freedesktop.DBus", "UpdateActivationEnvironment",
                                   g_variant_new("(a{ss})", &variables))) {
        g_variant_unref(reply);
    }

    // Nothing runs yet: the bus starts the program for this call.
    ASSERT_FALSE(bus.owned(kApplicationId));
    // This call to an unowned name makes the bus start the service file's Exec line and then
    // deliver Activate to it.
    if (GVariant* reply = bus.call(kApplicationId, kApplicationPath, "org.freedesktop.Application",
                                   "Activate", g_variant_new("(a{sv})", nullptr))) {
        g_variant_unref(reply);
    }
    const fs::path library = home / "data" / "quillory" / "QuilloryStudyTrial" / "Library.json";
    EXPECT_TRUE(waitFor([&] { return fs::exists(library); })) << "no window came up";

    // The session ends it like any other run.
    GVariant* pid = bus.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                             "GetConnectionUnixProcessID", g_variant_new("(s)", kApplicationId));
    ASSERT_NE(pid, nullptr);
    guint32 process = 0;
    g_variant_get(pid, "(u)", &process);
    g_variant_unref(pid);
    ::kill(static_cast<pid_t>(process), SIGTERM);
    EXPECT_TRUE(waitFor([&] { return !bus.owned(kApplicationId); }));
}

// A click on a reminder that quillory-notifier showed while Quillory was closed: the notifier
// calls the application's "review" action over D-Bus, which starts Quillory; the page, loaded
// after the tap, asks for the target and is answered the notebook.
TEST(QuilloryProgram, AReminderClickedWhileClosedStartsQuilloryAtTheNotebook) {
    TempFolder home;
    const SessionBus bus(home);
    // The page asks for the review target both when it loads and on each quilloryreview event. It
    // writes the library only when the answer is non-empty, so the file appears only once a target
    // was delivered.
    const fs::path web = pageRunning(home, R"(
        const notebook = window.webkit.messageHandlers.notebook;
        const take = () => notebook.postMessage({op: "reviewTarget", scope: "guest"}).then((book) => {
          if (book) {
            notebook.postMessage({op: "save", scope: "guest", base: 0,
                                  text: JSON.stringify({version: 1, revision: 1, books: [], book})});
          }
        });
        window.addEventListener("quilloryreview", take);
        take();)");
    std::ofstream(bus.services() / (std::string(kApplicationId) + ".service"))
        << "[D-BUS Service]\nName=" << kApplicationId << "\nExec=" << QUILLORY_PROGRAM
        << " --gapplication-service\n";
    GVariantBuilder variables;
    g_variant_builder_init(&variables, G_VARIANT_TYPE("a{ss}"));
    const std::pair<std::string, std::string> settings[] = {
        {"HOME", home.path().string()},
        {"XDG_DATA_HOME", (home / "data").string()},
        {"XDG_CONFIG_HOME", (home / "config").string()},
        {"XDG_RUNTIME_DIR", home.path().string()},
        {"TMPDIR", (home / "tmp").string()},
        {"QUILLORY_WEB_DIR", web.string()},
        {"DISPLAY", std::getenv("DISPLAY") ? std::getenv("DISPLAY") : ""},
    };
    for (const auto& [name, value] : settings) {
        g_variant_builder_add(&variables, "{ss}", name.c_str(), value.c_str());
    }
    fs::create_directories(home / "config" / "quillory");
    fs::create_directories(home / "tmp");
    // whileClosed false sits in the config the program reads when it starts.
    std::ofstream(home / "config" / "quillory" / "config.json")
        << R"({"vault": "file", "reminders": {"whileClosed": false}})";
    if (GVariant* reply =
            bus.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                     "UpdateActivationEnvironment", g_variant_new("(a{ss})", &variables))) {
        g_variant_unref(reply);
    }

    // What quillory-notifier sends for the click.
    ASSERT_FALSE(bus.owned(kApplicationId));
    // The action parameter is an array holding one variant: the pair of scope "guest" and book
    // "b1".
    GVariantBuilder target;
    g_variant_builder_init(&target, G_VARIANT_TYPE("av"));
    g_variant_builder_add(&target, "v", g_variant_new("(ss)", "guest", "b1"));
    // The click arrives as an ActivateAction call for "review" on an unowned name, so the bus
    // starts the program to deliver it.
    if (GVariant* reply =
            bus.call(kApplicationId, kApplicationPath, "org.freedesktop.Application",
                     "ActivateAction", g_variant_new("(sava{sv})", "review", &target, nullptr))) {
        g_variant_unref(reply);
    }
    const fs::path library = home / "data" / "quillory" / "QuilloryStudyTrial" / "Library.json";
    ASSERT_TRUE(waitFor([&] { return fs::exists(library); })) << "the page did not get the target";
    // value() gives an empty string when "book" is missing, so a library saved without a target
    // fails here with a readable message.
    EXPECT_EQ(json::parse(readFile(library)).value("book", ""), "b1");

    GVariant* pid =
        bus.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                 "GetConnectionUnixProcessID", g_variant_new("(s)", kApplicationId));
    ASSERT_NE(pid, nullptr);
    guint32 process = 0;
    g_variant_get(pid, "(u)", &process);
    g_variant_unref(pid);
    ::kill(static_cast<pid_t>(process), SIGTERM);
    EXPECT_TRUE(waitFor([&] { return !bus.owned(kApplicationId); }));
}

}  // namespace
