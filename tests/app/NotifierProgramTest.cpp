// quillory-notifier as the user's systemd timer starts it: under faketime, on a private session
// bus with a fake notification server, over a schedule the host wrote. It shows what is due once,
// leaves the rest to the timer, and a host started later does not show it again.

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app/BridgeProcess.h"
#include "core/CStrings.h"
#include "core/Files.h"
#include "core/UserDefaults.h"
#include "fakes/FakeNotificationServer.h"
#include "study/ConsentStore.h"
#include "study/ReviewReminders.h"

namespace quillory {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing::FakeNotificationServer;

// Every spawn goes through this binary, which takes the clock string and then the command. SetUp
// skips the tests when the binary is absent.
constexpr const char* kFaketime = "/usr/bin/faketime";
// 2026-03-02T07:05:00Z and 2026-03-02T09:00:00Z.
constexpr std::int64_t kDue = 1772435100000;
// The first run's clock falls between kDue and kLater, so only the reminder at kDue is due then
// and the other is left for the timer.
constexpr std::int64_t kLater = 1772442000000;

// Waits up to ten seconds for `done`, looking every 10 ms (the other side is another process)
// and serving this thread's D-Bus objects meanwhile.
bool waitFor(const std::function<bool()>& done) {
    // 1000 rounds of 10 ms give the ten seconds. Before each check, the inner loop drains every
    // event pending on the default main context without blocking. That lets GDBus callbacks such
    // as the name-acquired handler and RunningQuillory's method calls run on this thread; a
    // condition that depends on them would otherwise never turn true.
    for (int i = 0; i < 1000; ++i) {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        if (done()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // One last check, so a condition met during the final sleep still counts.
    return done();
}

// Quillory as D-Bus sees a running instance: org.freedesktop.Application at the application id,
// recording each ActivateAction as "name scope book".
class RunningQuillory {
  public:
    // Registers the interface on the session bus named by DBUS_SESSION_BUS_ADDRESS and then takes
    // the application id as a bus name. It blocks in waitFor until the name is owned, so a
    // notifier spawned afterwards finds the name already taken.
    RunningQuillory() {
        bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(R"(
          <node><interface name="org.freedesktop.Application">
            <method name="Activate"><arg type="a{sv}" direction="in"/></method>
            <method name="Open"><arg type="as" direction="in"/><arg type="a{sv}" direction="in"/></method>
            <method name="ActivateAction"><arg type="s" direction="in"/><arg type="av" direction="in"/>
              <arg type="a{sv}" direction="in"/></method>
          </interface></node>)",
                                                           nullptr);
        // Static because GDBus keeps the vtable pointer after the constructor returns. The unary
        // plus turns the captureless lambda into the plain function pointer the C struct holds.
        // Only the method-call slot is filled; the property get and set slots stay null.
        static const GDBusInterfaceVTable vtable = {
            +[](GDBusConnection*, const char*, const char*, const char*, const char* method,
                GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
                // self is the `this` passed as user data when the object was registered.
                auto* recorded = &static_cast<RunningQuillory*>(self)->calls;
                if (std::string(method) == "ActivateAction") {
                    const char* name = nullptr;
                    GVariantIter* targets = nullptr;
                    // Borrows the action name and takes an iterator over the target variants. It
                    // passes nullptr for the platform-data dictionary, which skips it.
                    g_variant_get(parameters, "(&sava{sv})", &name, &targets, nullptr);
                    std::string call = name;
                    GVariant* target = nullptr;
                    while (g_variant_iter_next(targets, "v", &target)) {
                        // Only (ss) targets add " scope book". Any other target is dropped, so an
                        // action without such a target is recorded as its bare name.
                        if (g_variant_is_of_type(target, G_VARIANT_TYPE("(ss)"))) {
                            const char* scope = nullptr;
                            const char* book = nullptr;
                            g_variant_get(target, "(&s&s)", &scope, &book);
                            call += std::string(" ") + scope + " " + book;
                        }
                        // Each "v" read from the iterator is a new reference and is released here.
                        g_variant_unref(target);
                    }
                    g_variant_iter_free(targets);
                    recorded->push_back(call);
                }
                // Every method gets an empty reply whether it is recorded or not, so Activate and
                // Open succeed too.
                g_dbus_method_invocation_return_value(invocation, nullptr);
            },
            nullptr,
            nullptr,
            {}};
        // The object path is the id with dots turned into slashes under a leading "/": an id
        // "a.b.c" gives "/a/b/c".
        std::string path = "/" + std::string(QUILLORY_APP_ID);
        std::replace(path.begin(), path.end(), '.', '/');
        g_dbus_connection_register_object(bus_, path.c_str(), node->interfaces[0], &vtable, this,
                                          nullptr, nullptr);
        g_dbus_node_info_unref(node);
        // The acquired callback receives &owned_ as user data and sets it. Calling waitFor below
        // is what lets that callback run.
        owner_ = g_bus_own_name_on_connection(
            bus_, QUILLORY_APP_ID, G_BUS_NAME_OWNER_FLAGS_NONE,
            +[](GDBusConnection*, const char*, gpointer owned) {
                *static_cast<bool*>(owned) = true;
            },
            nullptr, &owned_, nullptr);
        waitFor([this] { return owned_; });
    }
    // Releases the bus name, then this object's reference to the connection.
    ~RunningQuillory() {
        g_bus_unown_name(owner_);
        g_object_unref(bus_);
    }
    // Filled only while this thread iterates the main context, that is, inside waitFor.
    std::vector<std::string> calls;

  private:
    GDBusConnection* bus_ = nullptr;
    guint owner_ = 0;
    bool owned_ = false;
};

class NotifierProgram : public ::testing::Test {
  protected:
    void SetUp() override {
        // Both are needed: the notifier runs under faketime, and the fake server and
        // RunningQuillory live on the test's own session bus.
        if (!fs::exists(kFaketime) || std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
            GTEST_SKIP() << "needs faketime and a private session bus (dbus-run-session)";
        }
        // Created before any notifier is spawned, so its notifications reach this server.
        server = std::make_unique<FakeNotificationServer>();
        // The pid and test name keep concurrent runs and the two tests apart. remove_all clears
        // whatever an earlier run with the same pid left behind.
        home = fs::temp_directory_path() /
               ("quillory-notifier-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(home);
        fs::create_directories(home / "tmp");
        // Notification consent is recorded under home/config, the directory the spawned processes
        // get as XDG_CONFIG_HOME.
        ConsentStore(UserDefaults(home / "config" / "quillory" / "defaults.json"))
            .record("notifications", true);
    }
    void TearDown() override {
        std::error_code ignored;
        // The error_code overload keeps teardown from throwing.
        fs::remove_all(home, ignored);
    }

    ReminderSchedule schedule() const {
        // Under home/data, which the child sees as XDG_DATA_HOME, so the test and the notifier
        // share this file.
        return ReminderSchedule(home / "data" / "quillory" / "ReviewReminders.json");
    }

    // Runs quillory-notifier with the clock at `now`; its pid.
    pid_t startNotifier(const std::string& now) {
        std::vector<std::string> arguments = {kFaketime, now, QUILLORY_NOTIFIER_PROGRAM};
        // The environment is built from scratch. Only these variables reach the child, so it
        // cannot read the tester's real home, config or data.
        std::vector<std::string> environment = {
            "HOME=" + home.string(),
            "XDG_DATA_HOME=" + (home / "data").string(),
            "XDG_CONFIG_HOME=" + (home / "config").string(),
            "TMPDIR=" + (home / "tmp").string(),
            "PATH=/usr/bin:/bin",
            std::string("DBUS_SESSION_BUS_ADDRESS=") + std::getenv("DBUS_SESSION_BUS_ADDRESS")};
        // The sanitizers' settings reach the program as they reach the test.
        for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
            if (const char* value = std::getenv(name)) {
                environment.push_back(std::string(name) + "=" + value);
            }
        }
        auto argv = testing::cStrings(arguments);
        auto envp = testing::cStrings(environment);
        pid_t pid = 0;
        // posix_spawn returns an error number instead of setting errno. Any failure throws and
        // fails the test.
        if (::posix_spawn(&pid, kFaketime, nullptr, nullptr, argv.data(), envp.data()) != 0) {
            throw std::runtime_error("posix_spawn failed");
        }
        return pid;
    }
    // The notifier's exit status once it ended, waiting up to ten seconds (then it is killed).
    static int exitOf(pid_t pid) {
        int status = 0;
        // Polls with WNOHANG inside waitFor. A hung child is killed and reaped, leaving no zombie,
        // and reported as -1, the same as a death by signal. So only a normal exit with status 0
        // passes the checks.
        if (!waitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; })) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::unique_ptr<FakeNotificationServer> server;
    fs::path home;
};

// A guest-scope reminder whose identifier ends in the book name, so two books give two distinct
// identifiers.
Reminder pending(const std::string& book, std::int64_t fire) {
    Reminder r;
    r.identifier = "quillory.review.guest." + book;
    r.title = "Quillory";
    r.body = "Time to review the flashcards in your notebook.";
    r.scope = "guest";
    r.book = book;
    r.fireDate = fire;
    return r;
}

// Shows nothing and returns no id. It is handed to replace so that writing the schedule from the
// test puts nothing on screen.
class Silent final : public ReminderNotifier {
  public:
    std::optional<std::uint32_t> show(const Reminder&) override { return std::nullopt; }
    void withdraw(const Reminder&) override {}
};

TEST_F(NotifierProgram, ShowsWhatIsDueOnceAndLeavesTheRestToTheTimer) {
    Silent silent;
    // Only the schedule file is written here; the spawned notifier does the showing.
    schedule().replace({pending("later", kLater), pending("due", kDue)}, silent);

    const pid_t notifier = startNotifier("2026-03-02 08:00:00");
    // Exactly one notification: the due reminder, not the later one.
    ASSERT_TRUE(waitFor([&] { return server->notified().size() == 1; }));
    auto shown = server->notified()[0];
    EXPECT_EQ(shown.summary, "Quillory");
    EXPECT_EQ(shown.body, "Time to review the flashcards in your notebook.");
    EXPECT_EQ(shown.stringHints["sound-name"], "message-new-instant");
    // The notifier stays while its notification is on screen; the click ends it (Quillory is
    // not on this bus, so the activation itself fails and is only reported).
    server->invokeAction(shown.id, "default");
    // The click ends the notifier with status 0; a hang or a crash would give -1.
    EXPECT_EQ(exitOf(notifier), 0);

    // Read back from the file after the notifier has exited.
    const auto after = schedule().read();
    ASSERT_EQ(after.size(), 2u);
    for (const Reminder& reminder : after) {
        // A reminder is marked shown exactly when its book is "due", so "later" must remain in
        // some other state.
        EXPECT_EQ(reminder.state == Reminder::State::shown, reminder.book == "due")
            << reminder.book;
    }
    const fs::path timer = home / "config" / "systemd" / "user" / "quillory-review.timer";
    ASSERT_TRUE(fs::exists(timer));
    const std::string units = files::readAll(timer);
    // The timer now points at kLater's time, and no trace of the due reminder's time remains.
    EXPECT_NE(units.find("OnCalendar=2026-03-02 09:00:00 UTC"), std::string::npos) << units;
    EXPECT_EQ(units.find("07:05"), std::string::npos) << units;

    // Started again before the next date: nothing new.
    EXPECT_EQ(exitOf(startNotifier("2026-03-02 08:10:00")), 0);
    // A second run, still before kLater, added no notification.
    EXPECT_EQ(server->notified().size(), 1u);

    // A host started later does not show it again.
    const fs::path ui = home / "ui.json";
    // The bridge's UI description: notification consent plus a "notifications" list.
    std::ofstream(ui) << R"({"consent": {"notifications": true}, "notifications": ["click"]})";
    // The bridge runs under faketime too, with its clock set after both notifier runs.
    testing::BridgeProcess bridge(
        kFaketime, home, home / "tmp",
        {"2026-03-02 08:30:00", QUILLORY_BRIDGE_PROGRAM, "--ui", ui.string()});
    // An empty reviewTarget for the guest scope means no review is waiting to be offered, so the
    // reminder the notifier already showed is not shown again.
    EXPECT_EQ(bridge.send({{"op", "reviewTarget"}, {"scope", "guest"}})["result"], "");
    EXPECT_EQ(bridge.finish(), 0);
    // The bridge also printed no line.
    EXPECT_TRUE(bridge.takeLines().empty());
}

TEST_F(NotifierProgram, AClickOpensTheRunningQuilloryAtTheNotebook) {
    // Owns the application id before the notifier starts, so the click's activation reaches it.
    RunningQuillory quillory;
    Silent silent;
    schedule().replace({pending("due", kDue)}, silent);
    const pid_t notifier = startNotifier("2026-03-02 08:00:00");
    ASSERT_TRUE(waitFor([&] { return server->notified().size() == 1; }));
    server->invokeAction(server->notified()[0].id, "default");
    // waitFor iterates the main context, and that is what delivers ActivateAction into
    // quillory.calls.
    ASSERT_TRUE(waitFor([&] { return !quillory.calls.empty(); }));
    // The action "review" with the target (guest, due), which are the scope and book of the
    // clicked reminder.
    EXPECT_EQ(quillory.calls, std::vector<std::string>{"review guest due"});
    EXPECT_EQ(exitOf(notifier), 0);
    // Nothing is left pending: the units are gone.
    EXPECT_FALSE(fs::exists(home / "config" / "systemd" / "user" / "quillory-review.timer"));
}

}  // namespace
}  // namespace quillory
