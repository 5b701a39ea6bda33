#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "TempFolder.h"
#include "core/Files.h"
#include "core/HostError.h"

namespace quillory {
namespace {

namespace fs = std::filesystem;

unsigned modeOf(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

std::vector<std::string> namesIn(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

void writePlain(const fs::path& file, std::string_view content) {
    std::ofstream(file, std::ios::binary) << content;
}

// Sets a umask that would open up new files and folders, so the modes checked below come from
// the code and not from the environment.
class OpenUmask {
  public:
    OpenUmask() : previous_(::umask(0)) {}
    ~OpenUmask() { ::umask(previous_); }

  private:
    mode_t previous_;
};

TEST(AtomicFile, CreatesPrivateFileInPrivateFolders) {
    testing::TempFolder root;
    OpenUmask umask;
    const fs::path target = root / "a/b/library.json";
    {
        AtomicFile file(target);
        file.write("{\"books\":");
        file.write(std::string_view("[]}"));
        EXPECT_FALSE(fs::exists(target));  // nothing under the final name before commit
        file.commit();
    }
    EXPECT_EQ(files::readAll(target), "{\"books\":[]}");
    EXPECT_EQ(modeOf(target), 0600u);
    EXPECT_EQ(modeOf(root / "a"), 0700u);
    EXPECT_EQ(modeOf(root / "a/b"), 0700u);
    EXPECT_EQ(namesIn(root / "a/b"), std::vector<std::string>{"library.json"});
}

TEST(AtomicFile, UncommittedKeepsOldContentAndLeavesNoTemporary) {
    testing::TempFolder root;
    const fs::path target = root / "library.json";
    writePlain(target, "old");
    {
        AtomicFile file(target);
        file.write("new content");
        EXPECT_EQ(files::readAll(target), "old");
        EXPECT_EQ(namesIn(root.path()).size(), 2u);  // the target and the temporary
    }
    EXPECT_EQ(files::readAll(target), "old");
    EXPECT_EQ(namesIn(root.path()), std::vector<std::string>{"library.json"});

    // Same for a file that never existed.
    { AtomicFile file(root / "fresh.json"); }
    EXPECT_EQ(namesIn(root.path()), std::vector<std::string>{"library.json"});
}

TEST(AtomicFile, CommitReplacesContentAndMode) {
    testing::TempFolder root;
    const fs::path target = root / "library.json";
    writePlain(target, "old content that is longer than the new one");
    ::chmod(target.c_str(), 0644);
    AtomicFile file(target);
    file.write("new");
    file.commit();
    EXPECT_EQ(files::readAll(target), "new");
    EXPECT_EQ(modeOf(target), 0600u);
    EXPECT_EQ(namesIn(root.path()), std::vector<std::string>{"library.json"});
}

TEST(AtomicFile, WriteAtomicallyKeepsBinaryBytes) {
    testing::TempFolder root;
    const std::vector<std::uint8_t> bytes = {0, 1, 0xFF, '\n', 0, 0x80};
    files::writeAtomically(root / "x.bin", bytes);
    const std::string back = files::readAll(root / "x.bin");
    EXPECT_EQ(std::vector<std::uint8_t>(back.begin(), back.end()), bytes);
    files::writeAtomically(root / "x.bin", std::string_view(""));
    EXPECT_EQ(files::readAll(root / "x.bin"), "");
}

TEST(AtomicFile, FolderThatCannotExistThrows) {
    testing::TempFolder root;
    writePlain(root / "plain", "a file, not a folder");
    EXPECT_THROW(AtomicFile(root / "plain/sub/library.json"), HostError);
    EXPECT_THROW(AtomicFile(root / "plain/library.json"), HostError);
    EXPECT_EQ(files::readAll(root / "plain"), "a file, not a folder");
}

TEST(Files, EnsurePrivateDirectoryCreatesParentsAndRefusesFiles) {
    testing::TempFolder root;
    OpenUmask umask;
    files::ensurePrivateDirectory(root / "x/y/z");
    EXPECT_EQ(modeOf(root / "x"), 0700u);
    EXPECT_EQ(modeOf(root / "x/y/z"), 0700u);
    files::ensurePrivateDirectory(root / "x/y/z");  // already there: fine
    files::ensurePrivateDirectory(root / "x/y/z/");

    writePlain(root / "plain", "");
    EXPECT_THROW(files::ensurePrivateDirectory(root / "plain"), HostError);
    EXPECT_THROW(files::ensurePrivateDirectory(root / "plain/sub"), HostError);
}

TEST(Files, ReadAllOfMissingFileThrows) {
    testing::TempFolder root;
    EXPECT_THROW(files::readAll(root / "missing"), HostError);
}

// Sets or clears environment variables for one test and restores them afterwards.
class EnvironmentOverride {
  public:
    void set(const char* name, std::optional<std::string> value) {
        const char* old = std::getenv(name);
        saved_.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
        apply(name, value);
    }
    ~EnvironmentOverride() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            apply(it->first.c_str(), it->second);
        }
    }

  private:
    static void apply(const char* name, const std::optional<std::string>& value) {
        if (value) {
            ::setenv(name, value->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(Locations, FollowXdgVariablesAndTmpdir) {
    using Value = std::optional<std::string>;
    const struct {
        const char* label;
        Value home, dataHome, configHome, tmpdir;
        const char *data, *config, *temp;
    } cases[] = {
        {"defaults under HOME", "/home/ana", std::nullopt, std::nullopt, std::nullopt,
         "/home/ana/.local/share/quillory", "/home/ana/.config/quillory/config.json", "/tmp"},
        {"XDG variables win", "/home/ana", "/data", "/conf", "/scratch", "/data/quillory",
         "/conf/quillory/config.json", "/scratch"},
        {"relative values are ignored", "/home/ana", "rel/data", "rel/conf", "rel/tmp",
         "/home/ana/.local/share/quillory", "/home/ana/.config/quillory/config.json", "/tmp"},
        {"empty values are ignored", "/home/ana", "", "", "", "/home/ana/.local/share/quillory",
         "/home/ana/.config/quillory/config.json", "/tmp"},
        {"no HOME", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
         "/.local/share/quillory", "/.config/quillory/config.json", "/tmp"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EnvironmentOverride environment;
        environment.set("HOME", c.home);
        environment.set("XDG_DATA_HOME", c.dataHome);
        environment.set("XDG_CONFIG_HOME", c.configHome);
        environment.set("TMPDIR", c.tmpdir);
        const Locations locations = Locations::fromEnvironment();
        EXPECT_EQ(locations.dataFolder, fs::path(c.data));
        EXPECT_EQ(locations.configFile, fs::path(c.config));
        EXPECT_EQ(locations.tempFolder, fs::path(c.temp));
    }
}

}  // namespace
}  // namespace quillory
