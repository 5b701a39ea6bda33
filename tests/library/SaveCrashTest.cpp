// A process that saves its library again and again is killed at arbitrary moments; after every
// kill the library file must be one complete save, never a mix of two.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "library/LibraryScanner.h"
#include "library/LibraryTestSupport.h"

namespace quillory::testing {
namespace {

// The library text of one revision: a few megabytes, its body different for each revision so
// that a mix of two saves cannot pass for either.
std::string textFor(std::int64_t revision) {
    return R"({"version":1,"revision":)" + std::to_string(revision) + R"(,"books":[],"fill":")" +
           std::string(6 << 20, static_cast<char>('a' + revision % 26)) + R"("})";
}

// Child: saves revision after revision, writing one byte to `report` after each.
[[noreturn]] void saveForever(const Locations& locations, int report) {
    AccountVault::install(std::make_shared<FakeSecretStore>());
    NotebookFiles files(locations);
    LibraryScanner scanner;
    const fs::path library = locations.dataFolder / "QuilloryStudyTrial" / "Library.json";
    for (;;) {
        std::int64_t base = 0;
        if (fs::exists(library)) {
            base = scanner.scanFile(library).revision.value_or(-1);
        }
        char outcome = 'S';
        try {
            files.perform("save", {{"op", "save"}, {"text", textFor(base + 1)}, {"base", base}});
        } catch (const std::exception&) {
            outcome = 'E';
        }
        if (::write(report, &outcome, 1) != 1 || outcome != 'S') {
            ::_exit(1);
        }
    }
}

TEST(SaveCrash, EveryKillLeavesACompleteLibrary) {
    TempFolder folder;
    const Locations locations{folder / "data", folder / "config.json", folder / "tmp"};
    const fs::path library = folder / "data" / "QuilloryStudyTrial" / "Library.json";
    std::int64_t lastSeen = 0;
    for (int kill = 0; kill < 30; ++kill) {
        int channel[2];
        ASSERT_EQ(::pipe(channel), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(channel[0]);
            saveForever(locations, channel[1]);
        }
        ::close(channel[1]);
        // Wait for two completed saves; the time between them is one save cycle, and the kill
        // lands at a different fraction of the next cycle each round.
        std::chrono::steady_clock::time_point reported[2];
        for (auto& when : reported) {
            char outcome = 0;
            ASSERT_EQ(::read(channel[0], &outcome, 1), 1);
            ASSERT_EQ(outcome, 'S') << "kill " << kill;
            when = std::chrono::steady_clock::now();
        }
        const auto cycle =
            std::chrono::duration_cast<std::chrono::microseconds>(reported[1] - reported[0]);
        ::usleep(static_cast<useconds_t>(cycle.count() * ((kill * 7) % 30) / 30));
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        ::close(channel[0]);

        const std::string stored = readFile(library);
        const json parsed = json::parse(stored, nullptr, false);
        ASSERT_FALSE(parsed.is_discarded()) << "kill " << kill;
        const std::int64_t revision = parsed["revision"].get<std::int64_t>();
        EXPECT_EQ(stored, textFor(revision)) << "kill " << kill;
        EXPECT_GT(revision, lastSeen) << "every round completed at least one save";
        lastSeen = revision;
    }
}

}  // namespace
}  // namespace quillory::testing
