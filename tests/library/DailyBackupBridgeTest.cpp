// The daily backup through quillory-bridge: the folder chosen through the virtual window's
// picker, runs that write the archive, and retention across days the whole process lives
// through under libfaketime.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "core/FileText.h"
#include "core/TempFolder.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using quillory::testing::readFile;
using quillory::testing::TempFolder;

class DailyBackupBridge : public ::testing::Test {
  protected:
    // Each session's bridge is pointed at home/config through XDG_CONFIG_HOME, so this config.json
    // is the one it reads, with the vault set to "file" for every run.
    void SetUp() override {
        fs::create_directories(home / "config" / "quillory");
        fs::create_directories(home / "tmp");
        fs::create_directories(backups);
        std::ofstream(home / "config" / "quillory" / "config.json") << R"({"vault": "file"})";
    }

    // Runs one quillory-bridge over `requests` (seq = index + 1), behind `prefix` (a command
    // such as faketime and its date), and returns its output lines by seq.
    std::vector<json> session(const std::vector<json>& requests, const std::string& options = "",
                              const std::string& prefix = "") {
        // in.jsonl is rewritten for every session, so a session sees only its own requests,
        // numbered from 1.
        std::ofstream input(home / "in.jsonl");
        for (std::size_t i = 0; i < requests.size(); ++i) {
            input << json{{"seq", i + 1}, {"request", requests[i]}}.dump() << "\n";
        }
        input.close();
        // libfaketime is preloaded ahead of a sanitizer's runtime, which the sanitizer would
        // otherwise refuse.
        const std::string command =
            "cd '" + home.path().string() + "' && env HOME='" + home.path().string() +
            "' XDG_DATA_HOME='" + (home / "data").string() + "' XDG_CONFIG_HOME='" +
            (home / "config").string() + "' TMPDIR='" + (home / "tmp").string() +
            "' TZ=UTC ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0 " + prefix + " " +
            QUILLORY_BRIDGE_PROGRAM + " " + options + " < in.jsonl > out.jsonl 2> err.txt";
        // std::system returns a wait status, so the exit code counts only after WIFEXITED confirms
        // a normal exit; a failure prints the bridge's stderr.
        const int status = std::system(command.c_str());
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << readFile(home / "err.txt");
        // Sized to the requests so a request with no reply stays null; lines without a numeric seq
        // are skipped, and a seq past the request count makes at() throw.
        std::vector<json> replies(requests.size());
        std::ifstream output(home / "out.jsonl");
        for (std::string line; std::getline(output, line);) {
            const json reply = json::parse(line);
            if (reply.contains("seq") && reply["seq"].is_number()) {
                replies.at(reply["seq"].get<std::size_t>() - 1) = reply;
            }
        }
        return replies;
    }

    // Every call overwrites the same ui.json, so a later call replaces the answers of an earlier
    // one.
    fs::path writeUi(const json& ui) {
        std::ofstream(home / "ui.json") << ui.dump();
        return home / "ui.json";
    }
    // A sorted set: names carry the date after "Quillory-", so begin() is the oldest day and
    // rbegin() the newest.
    std::set<std::string> backupNames() const {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(backups)) {
            names.insert(entry.path().filename().string());
        }
        return names;
    }

    TempFolder home;
    // Built from home, so it must stay declared after home.
    fs::path backups = home / "backups";
};

TEST_F(DailyBackupBridge, TheChosenFolderGetsTheExportArchiveWithoutTheSharedKeys) {
    const json library = {{"version", 1},
                          {"revision", 1},
                          {"books", json::array()},
                          {"sharedOutbox", {"x"}},
                          {"sharedConsent", false},
                          {"sharedPublishJobs", json::array()},
                          {"notes", "ghi chú"}};
    const fs::path exported = home / "exported.json";
    const auto picked = session({{{"op", "dailyFolder"}, {"scope", "guest"}}},
                                "--ui " + writeUi({{"folders", {backups.string()}}}).string());
    // The setup written here must outlast this process for the second session to find the folder.
    EXPECT_EQ(picked[0]["result"], true);

    // The setup outlives the process; the files queue answers these in order.
    const fs::path ui = writeUi({{"folders", {nullptr}}, {"shares", {exported.string()}}});
    const auto replies = session(
        {
            {{"op", "dailyStatus"}},
            {{"op", "dailyRun"}},  // no library yet
            {{"op", "save"}, {"base", 0}, {"text", library.dump()}},
            {{"op", "dailyRun"}},
            {{"op", "dailyRun"}},  // not due again today
            {{"op", "dailyStatus"}, {"scope", "guest"}},
            {{"op", "export"}, {"scope", "guest"}, {"text", library.dump()}},
            {{"op", "dailyFolder"}, {"scope", "guest"}},  // the picker is cancelled
            {{"op", "dailyFolder"}},                      // no scope
        },
        "--ui " + ui.string());
    // The folder is reported by its last component, and last is 0 before any run.
    EXPECT_EQ(replies[0]["result"], (json{{"folder", "backups"}, {"last", 0}}));
    EXPECT_EQ(replies[1]["result"], false);
    EXPECT_EQ(replies[3]["result"], true);
    EXPECT_EQ(replies[4]["result"], false);
    // A real clock reading in milliseconds must exceed 1.7e12.
    EXPECT_GT(replies[5]["result"].value("last", 0.0), 1.7e12) << "milliseconds since 1970";
    EXPECT_EQ(replies[6]["result"], true);
    EXPECT_EQ(replies[7]["result"], false);
    EXPECT_EQ(replies[8]["error"], "Chưa thể mở trình chọn thư mục.");

    const auto names = backupNames();
    // Only the one run on request 3 may have written a file; the second run that day returned
    // false.
    ASSERT_EQ(names.size(), 1u);
    // The export's archive minus the three shared keys must equal the backup byte for byte as
    // JSON.
    json archive = json::parse(readFile(exported));
    for (const char* key : {"sharedOutbox", "sharedConsent", "sharedPublishJobs"}) {
        archive.erase(key);
    }
    EXPECT_EQ(json::parse(readFile(backups / *names.begin())), archive);

    // Without a window there is no picker.
    EXPECT_EQ(session({{{"op", "dailyFolder"}, {"scope", "guest"}}})[0]["error"],
              "Chưa thể mở trình chọn thư mục.");
}

// Each session is a separate process under libfaketime, so days pass between processes rather than
// through an in-process clock.
TEST_F(DailyBackupBridge, RetentionHoldsAcrossDaysTheProcessLivesThrough) {
    const fs::path ui = writeUi({{"folders", {backups.string()}}});
    const auto chosen = session({{{"op", "dailyFolder"}, {"scope", "guest"}},
                                 {{"op", "save"}, {"base", 0}, {"text", R"({"version":1,"revision":1})"}}},
                                "--ui " + ui.string(), "faketime '2026-03-01 09:00:00'");
    ASSERT_EQ(chosen[0]["result"], true);
    for (int day = 1; day <= 8; ++day) {
        // The single-digit day gets a leading "0", which holds only while day stays at 9 or below.
        const std::string date = "2026-03-0" + std::to_string(day) + " 10:00:00";
        const auto ran = session({{{"op", "dailyRun"}}, {{"op", "dailyRun"}}}, "",
                                 "faketime '" + date + "'");
        EXPECT_EQ(ran[0]["result"], true) << date;
        // The second run in the same process and day is not due.
        EXPECT_EQ(ran[1]["result"], false) << date;
    }
    const auto names = backupNames();
    // Eight days ran, seven are kept, so day 1's file is retired.
    EXPECT_EQ(names.size(), 7u);
    // "Quillory-2026-03-02-" is 9 + 11 = 20 characters, the prefix before the UUID.
    EXPECT_EQ(names.begin()->substr(0, 20), "Quillory-2026-03-02-");
    EXPECT_EQ(names.rbegin()->substr(0, 20), "Quillory-2026-03-08-");
    const auto status = session({{{"op", "dailyStatus"}}}, "", "faketime '2026-03-08 12:00:00'");
    // last is the moment of day 8's run at 10:00 UTC in milliseconds; the 5000 ms tolerance covers
    // the seconds faketime's clock advanced while the process ran.
    EXPECT_NEAR(status[0]["result"]["last"].get<double>(), 1772964000000.0, 5000.0);
}

}  // namespace
