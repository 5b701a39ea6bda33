// The library under failure, through quillory-bridge: hostile library texts, two processes
// saving at once, a disk too full for a saved copy, and a page that abandons its imports.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/BridgeProcess.h"
#include "core/FileText.h"
#include "core/TempFolder.h"

namespace {

namespace fs = std::filesystem;
using quillory::testing::readFile;
using nlohmann::json;
using quillory::testing::BridgeProcess;
using quillory::testing::TempFolder;

constexpr const char* kChanged =
    "Thư viện đã thay đổi ở cửa sổ khác. Hãy xuất bản sao trước khi mở lại.";

std::string library(std::int64_t revision, const std::string& extra = "") {
    return R"({"version":1,"revision":)" + std::to_string(revision) + R"(,"books":[])" + extra +
           "}";
}

class LibraryFailureBridge : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(home / "config" / "quillory");
        fs::create_directories(home / "tmp");
        std::ofstream(home / "config" / "quillory" / "config.json") << R"({"vault": "file"})";
    }

    fs::path writeUi(const json& ui) {
        std::ofstream(home / "ui.json") << ui.dump();
        return home / "ui.json";
    }
    BridgeProcess start(std::vector<std::string> options = {}) {
        return BridgeProcess(QUILLORY_BRIDGE_PROGRAM, home.path(), home / "tmp",
                             std::move(options));
    }

    TempFolder home;
};

TEST_F(LibraryFailureBridge, HostileLibraryTextsAreAnsweredAndTheHostLivesOn) {
    std::string deep(100'000, '[');
    deep += std::string(100'000, ']');
    const fs::path copy = home / "copy.json";
    BridgeProcess bridge =
        start({"--ui", writeUi({{"shares", {copy.string(), copy.string()}}}).string()});
    const auto exportOf = [&](const std::string& text) {
        return bridge.send({{"op", "export"}, {"scope", "guest"}, {"text", text}});
    };

    // A number no double holds: the parser's refusal, not a crash of the files thread.
    const json overflow = exportOf(library(1, R"(,"x":1e400)"));
    EXPECT_NE(overflow.value("error", "").find("json.exception"), std::string::npos) << overflow;
    // Nesting that would exhaust the stack of the archive writer.
    EXPECT_EQ(exportOf(library(1, R"(,"deep":)" + deep)).value("error", ""),
              "Bản sao thư viện không hợp lệ.");
    // A whole number beyond 64 bits is valid JSON: it exports, with the value the page would
    // read back.
    EXPECT_EQ(exportOf(library(1, R"(,"big":100000000000000000000)"))["result"], true);
    EXPECT_EQ(json::parse(readFile(copy))["big"].get<double>(), 1e20);
    // The same texts save: the library keeps them byte for byte.
    const std::string big = library(1, R"(,"big":100000000000000000000,"deep":)" + deep);
    EXPECT_EQ(bridge.send({{"op", "save"}, {"text", big}, {"base", 0}})["result"], true);
    EXPECT_EQ(bridge.send({{"op", "load"}})["result"], big);
    EXPECT_EQ(bridge.finish(), 0);
}

TEST_F(LibraryFailureBridge, TwoProcessesSavingFromOneBaseCannotBothWin) {
    BridgeProcess first = start();
    BridgeProcess second = start();
    // Large texts keep each save's read-check-write open long enough for the other to run into.
    const std::string fill(8 << 20, 'f');
    for (std::int64_t base = 0; base < 3; ++base) {
        json replies[2];
        const std::string texts[2] = {library(base + 1, R"(,"by":"first","fill":")" + fill + "\""),
                                      library(base + 1, R"(,"by":"second","fill":")" + fill + "\"")};
        std::thread other([&] {
            replies[1] = second.send({{"op", "save"}, {"text", texts[1]}, {"base", base}});
        });
        replies[0] = first.send({{"op", "save"}, {"text", texts[0]}, {"base", base}});
        other.join();
        const int winner = replies[0].contains("result") ? 0 : 1;
        EXPECT_EQ(replies[winner]["result"], true) << "base " << base;
        EXPECT_EQ(replies[1 - winner].value("error", ""), kChanged) << "base " << base;
        // The file is the winner's, whole.
        EXPECT_TRUE(first.send({{"op", "load"}})["result"] == texts[winner]) << "base " << base;
    }
    EXPECT_EQ(first.finish(), 0);
    EXPECT_EQ(second.finish(), 0);
}

TEST_F(LibraryFailureBridge, ACopyThatDoesNotFitLeavesTheOldCopyAsItWas) {
    // A file system of 256 KiB of its own, in a private mount namespace.
    if (std::system("unshare -rm true >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "no private mount namespace here (unshare -rm)";
    }
    std::string old(100'000, '\0');
    for (std::size_t i = 0; i < old.size(); ++i) {
        old[i] = static_cast<char>(i * 7 + i / 251);
    }
    std::ofstream(home / "old", std::ios::binary) << old;
    const fs::path mount = home / "small";
    fs::create_directories(mount);
    const std::string script =
        "set -e; mount -t tmpfs -o size=256k tmpfs \"$1\"; cp \"$2/old\" \"$1/copy.json\"; "
        "chmod 640 \"$1/copy.json\"; \"$3\" --ui \"$4\"; stat -c %a \"$1/copy.json\" > \"$2/mode\"; "
        "cp \"$1/copy.json\" \"$2/after\"; ls -A \"$1\" > \"$2/names\"";
    const fs::path ui = writeUi({{"shares", {(mount / "copy.json").string()}}});
    BridgeProcess bridge("/usr/bin/unshare", home.path(), home / "tmp",
                         {"-rm", "sh", "-c", script, "sh", mount.string(), home.path().string(),
                          QUILLORY_BRIDGE_PROGRAM, ui.string()});
    // An archive of some 300 KB cannot fit beside the old copy.
    const json reply = bridge.send({{"op", "export"},
                                    {"scope", "guest"},
                                    {"text", library(1, R"(,"fill":")" +
                                                            std::string(300'000, 'x') + "\"")}});
    EXPECT_NE(reply.value("error", "").find("No space left on device"), std::string::npos)
        << reply;
    ASSERT_EQ(bridge.finish(), 0);
    EXPECT_TRUE(readFile(home / "after") == old) << "the old copy changed";
    EXPECT_EQ(readFile(home / "mode"), "640\n");
    EXPECT_EQ(readFile(home / "names"), "copy.json\n") << "a temporary was left behind";
}

TEST_F(LibraryFailureBridge, AbandonedImportsLeaveDescriptorsForEverythingElse) {
    BridgeProcess bridge("/bin/sh", home.path(), home / "tmp",
                         {"-c", "ulimit -n 64 && exec \"$0\"", QUILLORY_BRIDGE_PROGRAM});
    for (int i = 0; i < 100; ++i) {
        const json begun = bridge.send({{"op", "pdfImportBegin"}, {"scope", "guest"}, {"size", 9}});
        ASSERT_TRUE(begun.contains("result")) << i << ": " << begun;
    }
    EXPECT_EQ(bridge.send({{"op", "load"}})["result"], nullptr);
    EXPECT_EQ(bridge.send({{"op", "save"}, {"text", library(1)}, {"base", 0}})["result"], true);
    EXPECT_EQ(bridge.send({{"op", "load"}})["result"], library(1));
    EXPECT_EQ(bridge.finish(), 0);
}

}  // namespace
