#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace quillory::fakes {

// Google's Cloud Firestore emulator (package google-cloud-cli-firestore-emulator, run with java)
// on a free loopback port for the project "scribbit-42ec8", in a process group of its own so that
// the JVM and whatever it starts go away together with this object. It answers Firestore REST v1
// over plain HTTP; "Authorization: Bearer owner" is its administrator, whom rules do not judge.
// QUILLORY_FIRESTORE_EMULATOR_JAR names another jar than the package's.
class FirestoreEmulator {
  public:
    // Why the emulator cannot run on this machine, or nothing.
    static std::optional<std::string> unavailable();

    // Starts it and waits until it answers, for up to three minutes; problem() says whether
    // that worked.
    FirestoreEmulator();
    // Stops the whole process group: politely, then after ten seconds for good.
    ~FirestoreEmulator();
    FirestoreEmulator(const FirestoreEmulator&) = delete;
    FirestoreEmulator& operator=(const FirestoreEmulator&) = delete;

    int port() const { return port_; }
    // Why it is not answering, with its output; empty when it is.
    const std::string& problem() const { return problem_; }

  private:
    void waitUntilAnswering();
    std::string output() const;

    int port_ = 0;
    pid_t pid_ = -1;
    std::filesystem::path log_;
    std::string problem_;
};

}  // namespace quillory::fakes
