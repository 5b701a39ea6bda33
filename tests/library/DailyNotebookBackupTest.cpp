// The daily backup with a clock of the test's own and the machine's time zone set to UTC+7, so
// that calendar days are the test's to choose.

#include <plist/plist.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <set>
#include <string>
#include <vector>

#include "core/Base64.h"
#include "core/Time.h"
#include "library/DailyNotebookBackup.h"
#include "library/LibraryTestSupport.h"

namespace quillory::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kChooseAgain = "Hãy chọn lại thư mục sao lưu.";

// 2026-03-01 10:00:00 in UTC+7.
const TimePoint kFirstDay = std::chrono::sys_days(std::chrono::year(2026) / 3 / 1) + 3h;

class DailyNotebookBackupTest : public LibraryTest {
  protected:
    void SetUp() override {
        LibraryTest::SetUp();
        previousZone_ = std::getenv("TZ") ? std::optional<std::string>(std::getenv("TZ")) : std::nullopt;
        ::setenv("TZ", "ICT-7", 1);
        ::tzset();
        Clock::install(&clock);
        fs::create_directories(backups());
        saveLibrary(R"({"version":1,"revision":1,"books":[],"notes":"first"})");
    }
    void TearDown() override {
        Clock::install(nullptr);
        if (previousZone_) {
            ::setenv("TZ", previousZone_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
        LibraryTest::TearDown();
    }

    fs::path backups() const { return folder / "backups"; }

    // Replaces the guest library file with `text` (the save path is tested elsewhere).
    void saveLibrary(const std::string& text) { files::writeAtomically(guestLibrary(), text); }

    json run(bool force = false) { return call("dailyRun", {{"scope", "guest"}, {"force", force}}); }
    json status() { return call("dailyStatus", {{"scope", "guest"}}); }

    // The backup files in the folder, by name.
    std::set<std::string> backupNames(const fs::path& where) const {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(where)) {
            names.insert(entry.path().filename().string());
        }
        return names;
    }
    std::set<std::string> backupNames() const { return backupNames(backups()); }

    // The names the setup file tracks, oldest first.
    std::vector<std::string> tracked() const {
        const std::string bytes = readFile(DailyNotebookBackup::setupFile(guestLibrary()));
        plist_t root = nullptr;
        plist_from_bin(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &root);
        std::vector<std::string> names;
        plist_t entries = root ? plist_dict_get_item(root, "entries") : nullptr;
        for (std::uint32_t i = 0; entries && i < plist_array_get_size(entries); ++i) {
            char* name = nullptr;
            plist_get_string_val(plist_dict_get_item(plist_array_get_item(entries, i), "name"),
                                 &name);
            names.emplace_back(name);
            std::free(name);
        }
        plist_free(root);
        return names;
    }

    // Rewrites the name of tracked entry `index` in the setup file.
    void renameTracked(std::uint32_t index, const std::string& name) {
        const fs::path file = DailyNotebookBackup::setupFile(guestLibrary());
        const std::string bytes = readFile(file);
        plist_t root = nullptr;
        plist_from_bin(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &root);
        plist_dict_set_item(plist_array_get_item(plist_dict_get_item(root, "entries"), index),
                            "name", plist_new_string(name.c_str()));
        char* out = nullptr;
        std::uint32_t length = 0;
        plist_to_bin(root, &out, &length);
        writeFile(file, std::string_view(out, length));
        plist_to_bin_free(out);
        plist_free(root);
    }

    ManualClock clock{kFirstDay};

  private:
    std::optional<std::string> previousZone_;
};

TEST_F(DailyNotebookBackupTest, WithoutAFolderThereIsNothingToDo) {
    EXPECT_EQ(status(), json::object());
    EXPECT_EQ(run(), false);
    EXPECT_EQ(run(true), false);
    EXPECT_EQ(call("dailyStop", {{"scope", "guest"}}), true);
    EXPECT_TRUE(backupNames().empty());
}

TEST_F(DailyNotebookBackupTest, ABackupIsTheArchiveWithoutTheSharedKeys) {
    const std::string reference = storePdf(guestLibrary(), "%PDF-1.4 backed up");
    saveLibrary(json{{"version", 1},
                     {"revision", 1},
                     {"books", {{{"pdf", reference}, {"title", "Hóa học"}}}},
                     {"sharedOutbox", {1, 2}},
                     {"sharedConsent", true},
                     {"sharedPublishJobs", json::object()},
                     {"sharedOther", "kept"}}
                    .dump());
    DailyNotebookBackup::select(backups(), guestLibrary());
    EXPECT_EQ(status(), (json{{"folder", "backups"}, {"last", 0}}));
    clock.set(kFirstDay + 123456us);
    EXPECT_EQ(run(), true);

    const auto names = backupNames();
    ASSERT_EQ(names.size(), 1u);
    const std::string name = *names.begin();
    // "Quillory-" + the day in UTC+7 + "-" + an upper-case UUID + ".json".
    ASSERT_EQ(name.size(), std::string("Quillory-2026-03-01-").size() + 36 + 5) << name;
    EXPECT_EQ(name.substr(0, 20), "Quillory-2026-03-01-");
    const auto uuid = Uuid::parse(name.substr(20, 36));
    ASSERT_TRUE(uuid) << name;
    EXPECT_EQ(uuid->uppercase(), name.substr(20, 36));
    EXPECT_EQ(tracked(), std::vector<std::string>{name});

    const json archive = json::parse(readFile(backups() / name));
    EXPECT_EQ(archive, (json{{"version", 1},
                             {"revision", 1},
                             {"books", {{{"pdf", base64::encode(std::string("%PDF-1.4 backed up"))},
                                         {"title", "Hóa học"}}}},
                             {"sharedOther", "kept"}}));
    // "last" is in milliseconds with its fraction.
    const double expected =
        std::chrono::duration<double, std::milli>((kFirstDay + 123456us).time_since_epoch()).count();
    EXPECT_NEAR(status()["last"].get<double>(), expected, 0.002);
    EXPECT_NE(status()["last"].get<double>(), std::floor(expected));
}

TEST_F(DailyNotebookBackupTest, OneBackupADayUnlessForced) {
    DailyNotebookBackup::select(backups(), guestLibrary());
    EXPECT_EQ(run(), true);
    const auto first = backupNames();
    // Later the same day, and just before midnight in UTC+7 (16:59 UTC): not due.
    clock.set(kFirstDay + 6h);
    EXPECT_EQ(run(), false);
    clock.set(kFirstDay + 13h + 59min);
    EXPECT_EQ(run(), false);
    EXPECT_EQ(backupNames(), first);

    // Forced: a new file replaces the day's earlier one, which still has its bytes.
    saveLibrary(R"({"version":1,"revision":2,"books":[],"notes":"second"})");
    EXPECT_EQ(run(true), true);
    const auto second = backupNames();
    ASSERT_EQ(second.size(), 1u);
    EXPECT_NE(second, first);
    EXPECT_EQ(tracked(), std::vector<std::string>(second.begin(), second.end()));

    // Midnight in UTC+7 is a new day.
    clock.set(kFirstDay + 14h);
    EXPECT_EQ(run(), true);
    EXPECT_EQ(backupNames().size(), 2u);
}

TEST_F(DailyNotebookBackupTest, SevenDaysAreKept) {
    DailyNotebookBackup::select(backups(), guestLibrary());
    std::vector<std::string> written;
    for (int day = 0; day < 8; ++day) {
        clock.set(kFirstDay + std::chrono::days(day));
        const auto before = backupNames();
        ASSERT_EQ(run(), true) << day;
        for (const auto& name : backupNames()) {
            if (!before.contains(name)) {
                written.push_back(name);
            }
        }
    }
    ASSERT_EQ(written.size(), 8u);
    EXPECT_EQ(backupNames(), std::set<std::string>(written.begin() + 1, written.end()));
    EXPECT_EQ(tracked(), std::vector<std::string>(written.begin() + 1, written.end()));
}

TEST_F(DailyNotebookBackupTest, OnlyUnchangedFilesWithBackupNamesAreRetired) {
    DailyNotebookBackup::select(backups(), guestLibrary());
    std::vector<std::string> written;
    for (int day = 0; day < 4; ++day) {
        clock.set(kFirstDay + std::chrono::days(day));
        ASSERT_EQ(run(), true);
    }
    written = tracked();
    // The user edited the first day's backup; the setup names a file outside the folder for the
    // second, and one without the backup prefix for the third.
    writeFile(backups() / written[0], "edited by hand");
    fs::create_directories(folder / "elsewhere");
    writeFile(folder / "elsewhere" / written[1], readFile(backups() / written[1]));
    renameTracked(1, "../elsewhere/" + written[1]);
    fs::rename(backups() / written[2], backups() / "kept.json");
    renameTracked(2, "kept.json");

    // Seven runs on later days push all four out of the seven kept.
    for (int day = 4; day < 11; ++day) {
        clock.set(kFirstDay + std::chrono::days(day));
        ASSERT_EQ(run(), true);
    }
    const auto names = backupNames();
    EXPECT_TRUE(names.contains(written[0])) << "an edited backup is the user's";
    EXPECT_TRUE(names.contains(written[1])) << "never followed outside the folder";
    EXPECT_TRUE(fs::exists(folder / "elsewhere" / written[1]));
    EXPECT_TRUE(names.contains("kept.json"));
    EXPECT_FALSE(names.contains(written[3])) << "an unchanged backup is retired";
    // None of them is tracked any more.
    const auto now = tracked();
    EXPECT_EQ(now.size(), 7u);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(std::count(now.begin(), now.end(), written[i]), 0) << i;
    }
}

TEST_F(DailyNotebookBackupTest, ChoosingAFolderAgainKeepsItsHistoryAndAnotherStartsAfresh) {
    DailyNotebookBackup::select(backups(), guestLibrary());
    ASSERT_EQ(run(), true);
    const auto history = tracked();
    // The same folder, spelled otherwise: the history stays.
    DailyNotebookBackup::select(backups() / "." / "", guestLibrary());
    EXPECT_EQ(tracked(), history);

    const fs::path other = folder / "other";
    fs::create_directories(other);
    DailyNotebookBackup::select(other, guestLibrary());
    EXPECT_EQ(status(), (json{{"folder", "other"}, {"last", 0}}));
    EXPECT_TRUE(tracked().empty());
    for (int day = 1; day <= 8; ++day) {
        clock.set(kFirstDay + std::chrono::days(day));
        ASSERT_EQ(run(), true);
    }
    EXPECT_EQ(backupNames(), std::set<std::string>(history.begin(), history.end()))
        << "the old folder is left alone";
    EXPECT_EQ(backupNames(other).size(), 7u);

    EXPECT_EQ(call("dailyStop", {{"scope", "guest"}}), true);
    EXPECT_EQ(status(), json::object());
    EXPECT_EQ(backupNames(other).size(), 7u) << "stopping keeps the backups";
}

TEST_F(DailyNotebookBackupTest, AFailedRunLeavesEverythingAsItWas) {
    DailyNotebookBackup::select(backups(), guestLibrary());
    ASSERT_EQ(run(), true);
    const std::string setup = readFile(DailyNotebookBackup::setupFile(guestLibrary()));
    const auto names = backupNames();

    // The PDF a book names is gone: the archive fails half-way, after its file was created.
    const std::string reference = storePdf(guestLibrary(), "%PDF");
    saveLibrary(json{{"version", 1}, {"revision", 2}, {"books", {{{"pdf", reference}}}}}.dump());
    fs::remove(NotebookPDFStore::file(reference, guestLibrary()));
    clock.set(kFirstDay + 24h);
    EXPECT_THROW(run(), HostError);
    // A library that is not an object, or nests too deep to archive.
    for (const std::string& text : {std::string("[1,2]"), std::string(600, '[') + std::string(600, ']')}) {
        saveLibrary(text);
        EXPECT_EQ(errorOf("dailyRun", {{"scope", "guest"}}), "Bản sao thư viện không hợp lệ.");
    }
    EXPECT_EQ(readFile(DailyNotebookBackup::setupFile(guestLibrary())), setup);
    EXPECT_EQ(backupNames(), names) << "no temporary file, no earlier backup gone";
}

TEST_F(DailyNotebookBackupTest, TheFolderIsFollowedWhileItsPathNamesAFolder) {
    EXPECT_EQ(thrownBy([&] { DailyNotebookBackup::select(folder / "missing", guestLibrary()); })
                  .message(),
              "Chưa có quyền truy cập thư mục đã chọn.");
    EXPECT_FALSE(fs::exists(DailyNotebookBackup::setupFile(guestLibrary())));

    DailyNotebookBackup::select(backups(), guestLibrary());
    ASSERT_EQ(run(), true);
    const std::string before = readFile(DailyNotebookBackup::setupFile(guestLibrary()));
    // Replaced by a new folder at the same path: the bookmark is stale, the run renews it.
    fs::remove_all(backups());
    fs::create_directories(backups());
    clock.set(kFirstDay + 24h);
    EXPECT_EQ(run(), true);
    EXPECT_NE(readFile(DailyNotebookBackup::setupFile(guestLibrary())), before);
    // A file where the folder was: the run fails in the system's words and writes nothing.
    fs::remove_all(backups());
    writeFile(backups(), "not a folder");
    clock.set(kFirstDay + 48h);
    EXPECT_NE(errorOf("dailyRun", {{"scope", "guest"}}), kChooseAgain);
    // The path names a folder again: choosing it keeps the history.
    fs::remove(backups());
    fs::create_directories(backups());
    DailyNotebookBackup::select(backups(), guestLibrary());
    EXPECT_EQ(tracked().size(), 2u);
}

}  // namespace
}  // namespace quillory::testing
