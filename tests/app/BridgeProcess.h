#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "core/CStrings.h"

namespace quillory::testing {

// One running quillory-bridge with a private home (HOME, XDG_DATA_HOME = home/data,
// XDG_CONFIG_HOME = home/config, TMPDIR = `temporary`), spoken to one request at a time through
// pipes.
class BridgeProcess {
  public:
    BridgeProcess(const std::filesystem::path& program, const std::filesystem::path& home,
                  const std::filesystem::path& temporary, std::vector<std::string> options,
                  std::vector<std::string> extraEnvironment = {}) {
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
        std::vector<std::string> arguments = {program.string()};
        arguments.insert(arguments.end(), options.begin(), options.end());
        std::vector<std::string> environment = {
            "HOME=" + home.string(), "XDG_DATA_HOME=" + (home / "data").string(),
            "XDG_CONFIG_HOME=" + (home / "config").string(), "TMPDIR=" + temporary.string(),
            "PATH=/usr/bin:/bin"};
        // The sanitizers' settings reach the program as they reach the test.
        for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
            if (const char* value = std::getenv(name)) {
                environment.push_back(std::string(name) + "=" + value);
            }
        }
        auto argv = cStrings(arguments);
        environment.insert(environment.end(), extraEnvironment.begin(), extraEnvironment.end());
        auto envp = cStrings(environment);
        const int spawned =
            ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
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
    BridgeProcess(const BridgeProcess&) = delete;
    BridgeProcess& operator=(const BridgeProcess&) = delete;

    // Sends one request and waits for the reply carrying its seq (events in between are kept
    // for takeLines()).
    nlohmann::json send(const nlohmann::json& request) { return replyTo(post(request)); }

    // Sends one request without waiting; returns its seq.
    int post(const nlohmann::json& request) {
        const std::string line =
            nlohmann::json{{"seq", ++seq_}, {"request", request}}.dump() + "\n";
        for (std::size_t done = 0; done < line.size();) {
            const ssize_t put = ::write(input_, line.data() + done, line.size() - done);
            if (put <= 0) {
                throw std::runtime_error("write failed");
            }
            done += static_cast<std::size_t>(put);
        }
        return seq_;
    }

    // Waits for the reply carrying `seq`; replies to other requests read meanwhile wait for
    // their own call, other lines for takeLines().
    nlohmann::json replyTo(int seq) {
        for (;;) {
            if (const auto found = replies_.find(seq); found != replies_.end()) {
                nlohmann::json reply = std::move(found->second);
                replies_.erase(found);
                return reply;
            }
            nlohmann::json line = nlohmann::json::parse(readLine());
            if (line.contains("seq") && line["seq"].is_number_integer()) {
                const int replySeq = line["seq"].get<int>();
                replies_[replySeq] = std::move(line);
            } else {
                lines_.push_back(std::move(line));
            }
        }
    }

    // The next line that is no reply, waiting for it when none was read yet (replies read
    // meanwhile are kept for replyTo).
    nlohmann::json nextLine() {
        while (lines_.empty()) {
            nlohmann::json line = nlohmann::json::parse(readLine());
            if (line.contains("seq") && line["seq"].is_number_integer()) {
                replies_[line["seq"].get<int>()] = std::move(line);
            } else {
                lines_.push_back(std::move(line));
            }
        }
        nlohmann::json line = std::move(lines_.front());
        lines_.erase(lines_.begin());
        return line;
    }

    // The lines that were no reply ({"event": …}, {"system": …}) read so far, in order; they are
    // forgotten here.
    std::vector<nlohmann::json> takeLines() { return std::exchange(lines_, {}); }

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

    // Sends `signal` to the program and waits for it to end; its exit status, or -1 when the
    // signal killed it.
    int stop(int signal) {
        if (pid_ > 0) {
            ::kill(pid_, signal);
            int status = 0;
            ::waitpid(pid_, &status, 0);
            pid_ = 0;
            exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        if (input_ >= 0) {
            ::close(input_);
            input_ = -1;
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
            char chunk[65536];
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
    std::map<int, nlohmann::json> replies_;
    std::vector<nlohmann::json> lines_;
};

}  // namespace quillory::testing
