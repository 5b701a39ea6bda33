/*
 * Tests UserDefaults, a JSON object file of settings keyed by name, through value, set and update.
 * The tests cover persistence across instances, refusal to write over a file that does not hold an
 * object, leaving the file unchanged when a change throws, and keeping updates from separate
 * instances on one file.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "TempFolder.h"
#include "core/HostError.h"
#include "core/UserDefaults.h"

namespace quillory {
namespace {

using json = nlohmann::json;

// Reads the whole file as raw bytes, so tests can check that a file is byte-for-byte unchanged.
std::string contentsOf(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(UserDefaultsTest, ValuesAreSetChangedAndRemovedInAFolderMadeOnDemand) {
    testing::TempFolder folder;
    // None of the nested folders exist yet; the first set must create them.
    UserDefaults defaults(folder / "config" / "quillory" / "defaults.json");
    EXPECT_TRUE(defaults.value("quillory.pencil.tapAction").is_null());

    defaults.set("quillory.pencil.tapAction", "palette");
    defaults.set("quillory.other", json{{"n", 1}});
    EXPECT_EQ(defaults.value("quillory.pencil.tapAction"), "palette");
    // A second instance on the same file sees the value, so set wrote it to disk rather than only
    // to memory.
    EXPECT_EQ(UserDefaults(defaults.file()).value("quillory.other"), json({{"n", 1}}));

    defaults.update("quillory.other", [](json& value) { value["n"] = value["n"].get<int>() + 1; });
    EXPECT_EQ(defaults.value("quillory.other"), json({{"n", 2}}));

    // Setting null removes the key from the file rather than storing null, as the parsed contents
    // below show.
    defaults.set("quillory.other", nullptr);
    EXPECT_TRUE(defaults.value("quillory.other").is_null());
    EXPECT_EQ(json::parse(contentsOf(defaults.file())),
              json({{"quillory.pencil.tapAction", "palette"}}));
}

TEST(UserDefaultsTest, AFileThatIsNotAnObjectReadsAsUnsetAndIsNeverOverwritten) {
    testing::TempFolder folder;
    // A truncated object, an array, an empty file and a bare string all read as unset. set must
    // throw HostError rather than replace the file, and the contents must stay exactly as written.
    for (const std::string bad : {"{\"quillory.a\": 1", "[1, 2]", "", "\"text\""}) {
        const auto file = folder / "defaults.json";
        std::ofstream(file, std::ios::binary | std::ios::trunc) << bad;
        UserDefaults defaults(file);
        EXPECT_TRUE(defaults.value("quillory.a").is_null()) << bad;
        EXPECT_THROW(defaults.set("quillory.a", 2), HostError) << bad;
        EXPECT_EQ(contentsOf(file), bad);
    }
}

TEST(UserDefaultsTest, AThrowingChangeLeavesTheFileAsItWas) {
    testing::TempFolder folder;
    UserDefaults defaults(folder / "defaults.json");
    defaults.set("quillory.a", 1);
    const std::string before = contentsOf(defaults.file());
    // The callback changes the value before throwing, so an unchanged file shows that the change
    // is not written when the callback fails.
    EXPECT_THROW(defaults.update("quillory.a",
                                 [](json& value) {
                                     value = 5;
                                     throw std::runtime_error("stop");
                                 }),
                 std::runtime_error);
    EXPECT_EQ(contentsOf(defaults.file()), before);
}

// Each writer opens the lock file on its own, as another process would.
TEST(UserDefaultsTest, ConcurrentUpdatersNeverDropEachOthersCounts) {
    testing::TempFolder folder;
    const auto file = folder / "defaults.json";
    constexpr int kWriters = 4;
    constexpr int kEach = 25;
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&file, w] {
            // One instance per thread, all on the same file, so only coordination on the file
            // itself can keep the read-modify-write steps apart.
            UserDefaults defaults(file);
            for (int i = 0; i < kEach; ++i) {
                defaults.update("quillory.count", [](json& value) {
                    // The first update finds no number and starts at 1. After 4 writers × 25
                    // updates the count must be 100 if no increment was lost.
                    value = value.is_number() ? value.get<int>() + 1 : 1;
                });
                defaults.set("quillory.writer." + std::to_string(w), i);
            }
        });
    }
    for (auto& writer : writers) {
        writer.join();
    }
    UserDefaults defaults(file);
    EXPECT_EQ(defaults.value("quillory.count"), kWriters * kEach);
    for (int w = 0; w < kWriters; ++w) {
        // Each writer's last set stores i = kEach − 1 = 24.
        EXPECT_EQ(defaults.value("quillory.writer." + std::to_string(w)), kEach - 1);
    }
}

}  // namespace
}  // namespace quillory
