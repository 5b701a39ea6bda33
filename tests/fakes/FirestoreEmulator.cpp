/*
 * Runs the Firestore emulator as a child JVM on a free loopback port for the life of the object.
 * unavailable() reports missing prerequisites before construction. The constructor picks a port,
 * spawns java in its own process group with all output going to a log file, and then polls until
 * the emulator answers, exits or times out. Failures are stored in problem_ rather than thrown,
 * and output() copies the log into that message. The destructor signals the whole group and
 * deletes the log.
 */
#include "fakes/FirestoreEmulator.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "fakes/FakeFirestore.h"

// Passed to posix_spawn so the JVM inherits this process's environment.
extern char** environ;

namespace quillory::fakes {

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kPackagedJar =
    "/usr/lib/google-cloud-sdk/platform/cloud-firestore-emulator/cloud-firestore-emulator.jar";

fs::path jar() {
    const char* chosen = std::getenv("QUILLORY_FIRESTORE_EMULATOR_JAR");
    // An empty variable counts as unset and selects the packaged jar.
    return chosen != nullptr && *chosen != '\0' ? fs::path(chosen) : fs::path(kPackagedJar);
}

std::optional<fs::path> onPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    // When PATH is unset, only these two folders are searched.
    std::stringstream folders(path != nullptr ? path : "/usr/bin:/bin");
    std::string folder;
    while (std::getline(folders, folder, ':')) {
        const fs::path candidate = fs::path(folder) / program;
        // Empty PATH entries are skipped; the first executable match wins.
        if (!folder.empty() && ::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return std::nullopt;
}

// A loopback port nobody listens on right now.
int freePort() {
    // Binding to port 0 lets the kernel choose an ephemeral port. The socket is closed so the
    // emulator can bind that port later. Any failure gives 0, which the constructor treats as a
    // problem.
    const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    int port = 0;
    if (socket >= 0 && ::bind(socket, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
        ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    if (socket >= 0) {
        ::close(socket);
    }
    return port;
}

}  // namespace

std::optional<std::string> FirestoreEmulator::unavailable() {
    if (!fs::exists(jar())) {
        return "the Cloud Firestore emulator is not installed (no " + jar().string() +
               "; package google-cloud-cli-firestore-emulator)";
    }
    if (!onPath("java")) {
        return "java is not installed, and the Cloud Firestore emulator needs it";
    }
    return std::nullopt;
}

FirestoreEmulator::FirestoreEmulator() {
    port_ = freePort();
    // The pid and port make the log name differ between concurrent test processes.
    log_ = fs::temp_directory_path() / ("firestore-emulator-" + std::to_string(::getpid()) + "-" +
                                        std::to_string(port_) + ".log");
    const auto java = onPath("java");
    if (!java || port_ == 0) {
        problem_ = java ? "no free loopback port" : "java is not installed";
        return;
    }
    // What the package's cloud_firestore_emulator script runs, with our address and project.
    const std::vector<std::string> arguments = {
        java->string(),
        "-Duser.language=en",
        "-cp",
        jar().string(),
        "com.google.cloud.datastore.emulator.firestore.CloudFirestore",
        "--host=127.0.0.1",
        "--port=" + std::to_string(port_),
        "--project_id=" + std::string(FakeFirestore::projectId),
    };
    // The pointers refer into `arguments`, which outlives the spawn call.
    std::vector<char*> argv;
    for (const auto& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // Process group 0 makes the child the leader of a new group whose id is its pid, so
    // kill(-pid_) reaches everything the JVM starts.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    // stdin comes from /dev/null; stdout goes to a fresh log file readable only by the owner, and
    // stderr is duplicated onto it.
    posix_spawn_file_actions_addopen(&files, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, log_.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&files, STDOUT_FILENO, STDERR_FILENO);
    // posix_spawn returns the error number instead of setting errno, hence strerror(failed).
    const int failed = posix_spawn(&pid_, java->c_str(), &files, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&files);
    posix_spawnattr_destroy(&attributes);
    if (failed != 0) {
        pid_ = -1;
        problem_ = "could not start java: " + std::string(std::strerror(failed));
        return;
    }
    // Can block for up to 180 seconds.
    waitUntilAnswering();
}

FirestoreEmulator::~FirestoreEmulator() {
    if (pid_ > 0) {
        ::kill(-pid_, SIGTERM);
        // After SIGTERM, polls without blocking for up to 100 × 100 ms, which is 10 seconds.
        for (int i = 0; i < 100 && ::waitpid(pid_, nullptr, WNOHANG) == 0; ++i) {
            std::this_thread::sleep_for(100ms);
        }
        // Whatever the JVM left behind in the group goes too.
        ::kill(-pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ignored;
    // The error_code overload keeps a missing log from throwing in the destructor.
    fs::remove(log_, ignored);
}

void FirestoreEmulator::waitUntilAnswering() {
    // The JVM takes a while to start, longer on a busy machine.
    const auto deadline = std::chrono::steady_clock::now() + 180s;
    httplib::Client client("127.0.0.1", port_);
    client.set_connection_timeout(1s);
    while (std::chrono::steady_clock::now() < deadline) {
        // A refused connection gives no reply; only a 200 on "/" counts as ready.
        if (const auto reply = client.Get("/"); reply && reply->status == 200) {
            return;
        }
        // The child is already reaped, so pid_ is cleared and the destructor sends no signal.
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;
            problem_ = "the emulator exited while starting:\n" + output();
            return;
        }
        std::this_thread::sleep_for(250ms);
    }
    // On timeout pid_ is kept, so the destructor still stops the JVM.
    problem_ = "the emulator did not answer on port " + std::to_string(port_) + ":\n" + output();
}

std::string FirestoreEmulator::output() const {
    // Returns an empty string when the log cannot be opened.
    std::ifstream in(log_);
    std::string text;
    for (std::string line; std::getline(in, line);) {
        text += line + "\n";
    }
    return text;
}

}  // namespace quillory::fakes
