/*
 * Checks the file helpers: AtomicFile writes a hidden temporary in the target's folder and
 * replaces the target only on commit, the files functions create private folders, copy, read, test
 * for existence, remove stray temporaries and report each sync, FileLock takes an exclusive flock,
 * and Locations derives the data, config and temp paths from environment variables. Tests that
 * check modes open the umask first, so that the permissions seen come from the code. Each test
 * works inside its own TempFolder.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "TempFolder.h"
#include "core/Files.h"
#include "core/HostError.h"

namespace quillory {
namespace {

namespace fs = std::filesystem;

// Keeps the permission bits plus setuid, setgid and sticky. A failed stat is reported and the
// zeroed mode is returned.
unsigned modeOf(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// Sorted because directory_iterator gives no fixed order.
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
    // umask returns the previous mask, which the destructor puts back.
    OpenUmask() : previous_(::umask(0)) {}
    ~OpenUmask() { ::umask(previous_); }

  private:
    mode_t previous_;
};

// Even with umask 0 the file must come out 0600 and both new folders 0700, with no temporary left
// beside the file.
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
    // Two writes, one of a C string and one of a string_view, are joined in order.
    EXPECT_EQ(files::readAll(target), "{\"books\":[]}");
    EXPECT_EQ(modeOf(target), 0600u);
    EXPECT_EQ(modeOf(root / "a"), 0700u);
    EXPECT_EQ(modeOf(root / "a/b"), 0700u);
    EXPECT_EQ(namesIn(root / "a/b"), std::vector<std::string>{"library.json"});
}

// Destroying without commit removes the temporary and leaves the old content in place.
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

// The whole file is replaced rather than overwritten in place, so no tail of the longer old text
// remains. The default kind also resets the mode from 0644 to 0600.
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
    // NUL, 0xFF and newline bytes must round-trip unchanged, and an empty string_view must give an
    // empty file.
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
    // The parent path is a regular file, so neither a subfolder under it nor a file inside it can
    // exist. Both throw, and the plain file is left untouched.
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
    // A trailing slash names the same folder and is accepted.
    files::ensurePrivateDirectory(root / "x/y/z/");

    writePlain(root / "plain", "");
    // A path that exists as a file throws instead of being treated as a folder.
    EXPECT_THROW(files::ensurePrivateDirectory(root / "plain"), HostError);
    EXPECT_THROW(files::ensurePrivateDirectory(root / "plain/sub"), HostError);
}

TEST(Files, NewFoldersAreMadeDurableThroughTheirParents) {
    testing::TempFolder root;
    std::vector<fs::path> synced;
    std::mutex guard;
    // The observer sees every path that is synced; the mutex guards the vector in case the
    // callback is called from other threads.
    files::observeSyncs([&](const fs::path& path) {
        const std::lock_guard lock(guard);
        synced.push_back(path);
    });
    files::ensurePrivateDirectory(root / "x/y");
    files::ensurePrivateDirectory(root / "x/y");  // already there: nothing to sync
    files::writeAtomically(root / "x/y/f", std::string_view("data"));
    files::observeSyncs(nullptr);
    // Expected order: root (the parent holding new x), x (the parent holding new y), the temporary
    // file itself, then x/y, which holds the committed file. The second ensurePrivateDirectory
    // call adds nothing.
    ASSERT_EQ(synced.size(), 4u);
    EXPECT_EQ(synced[0], root.path());
    EXPECT_EQ(synced[1], root / "x");
    EXPECT_TRUE(files::isAtomicTemporary(synced[2].filename().string())) << synced[2];
    EXPECT_EQ(synced[3], root / "x/y");
}

TEST(Files, ExistsTellsMissingFromUnreadable) {
    testing::TempFolder root;
    writePlain(root / "plain", "");
    // A link to itself makes lookup fail with ELOOP, which is neither found nor missing.
    fs::create_symlink(root / "loop", root / "loop");
    EXPECT_TRUE(files::exists(root / "plain"));
    EXPECT_FALSE(files::exists(root / "missing"));
    EXPECT_FALSE(files::exists(root / "plain/child"));  // ENOTDIR: nothing can be there
    // Any other failure to look is an error, never "no file" (a load would answer null and a
    // save with base 0 would replace the library).
    EXPECT_THROW(files::exists(root / "loop"), HostError);
}

TEST(Files, CopyOverAUsersFileKeepsItsModeAndFollowsItsLink) {
    testing::TempFolder root;
    OpenUmask umask;
    ::umask(027);
    writePlain(root / "source", "new copy");
    writePlain(root / "kept.json", "old");
    ::chmod((root / "kept.json").c_str(), 0604);
    // A userDocument copy keeps the existing file's mode 0604 instead of forcing 0600.
    files::copyAtomically(root / "source", root / "kept.json", FileKind::userDocument);
    EXPECT_EQ(files::readAll(root / "kept.json"), "new copy");
    EXPECT_EQ(modeOf(root / "kept.json"), 0604u);

    // A new file gets what any program saving a document would give it under this umask.
    files::copyAtomically(root / "source", root / "fresh.json", FileKind::userDocument);
    EXPECT_EQ(modeOf(root / "fresh.json"), 0640u);

    // Saving onto a link replaces the file it names; the link stays a link.
    fs::create_directory(root / "real");
    writePlain(root / "real/target.json", "old");
    fs::create_symlink(root / "real/target.json", root / "link.json");
    // The link is followed: real/target.json gets the content and link.json stays a link.
    files::copyAtomically(root / "source", root / "link.json", FileKind::userDocument);
    EXPECT_TRUE(fs::is_symlink(root / "link.json"));
    EXPECT_EQ(files::readAll(root / "real/target.json"), "new copy");

    // A link to a file that is not there yet creates it; one into a missing folder fails.
    fs::create_symlink("real/new.json", root / "relative.json");
    // A relative link target is resolved against the link's own folder, so real/new.json is
    // created.
    files::copyAtomically(root / "source", root / "relative.json", FileKind::userDocument);
    EXPECT_EQ(files::readAll(root / "real/new.json"), "new copy");
    fs::create_symlink(root / "gone/copy.json", root / "dangling.json");
    // The folder the link points into does not exist, so the copy throws and the link is left as
    // it was.
    EXPECT_THROW(files::copyAtomically(root / "source", root / "dangling.json",
                                       FileKind::userDocument),
                 HostError);
    EXPECT_TRUE(fs::is_symlink(root / "dangling.json"));
    // Removed so that the final listing holds only the expected names.
    fs::remove(root / "dangling.json");
    fs::remove(root / "relative.json");

    // A user's folder is never created on their behalf.
    EXPECT_THROW(files::copyAtomically(root / "source", root / "gone/copy.json",
                                       FileKind::userDocument),
                 HostError);
    EXPECT_FALSE(fs::exists(root / "gone"));
    // No temporaries are left behind and no "gone" folder was created.
    EXPECT_EQ(namesIn(root.path()), (std::vector<std::string>{"fresh.json", "kept.json",
                                                               "link.json", "real", "source"}));
}

TEST(AtomicFile, FolderItemKeepsItsModeStaysInItsFolderAndHidesItsTemporary) {
    testing::TempFolder root;
    OpenUmask umask;
    const fs::path folder = root / "calendar";
    fs::create_directory(folder);
    writePlain(folder / "kept.ics", "old");
    ::chmod((folder / "kept.ics").c_str(), 0644);
    {
        // folderItem keeps the existing 0644 mode, gives new items 0600, replaces a link instead
        // of following it, and never creates the folder.
        AtomicFile file(folder / "kept.ics", FileKind::folderItem);
        file.write("new");
        // What a sync tool that picks items by their extension sees meanwhile: the old item.
        for (const std::string& name : namesIn(folder)) {
            // The temporary must not end in .ics, so only the old item carries the extension.
            EXPECT_TRUE(name == "kept.ics" || !name.ends_with(".ics")) << name;
        }
        file.commit();
    }
    EXPECT_EQ(files::readAll(folder / "kept.ics"), "new");
    EXPECT_EQ(modeOf(folder / "kept.ics"), 0644u);

    AtomicFile fresh(folder / "fresh.ics", FileKind::folderItem);
    fresh.write("fresh");
    fresh.commit();
    EXPECT_EQ(modeOf(folder / "fresh.ics"), 0600u);

    // A link under the item's name is replaced by the item; what it named is left alone.
    writePlain(root / "outside.ics", "outside");
    fs::create_symlink(root / "outside.ics", folder / "link.ics");
    AtomicFile linked(folder / "link.ics", FileKind::folderItem);
    linked.write("item");
    linked.commit();
    EXPECT_FALSE(fs::is_symlink(folder / "link.ics"));
    EXPECT_EQ(files::readAll(folder / "link.ics"), "item");
    EXPECT_EQ(files::readAll(root / "outside.ics"), "outside");

    // The folder is never created.
    EXPECT_THROW(AtomicFile(root / "missing/new.ics", FileKind::folderItem), HostError);
    EXPECT_FALSE(fs::exists(root / "missing"));
    EXPECT_EQ(namesIn(folder), (std::vector<std::string>{"fresh.ics", "kept.ics", "link.ics"}));
}

// From these cases, a temporary is a leading dot, a name that is not empty, a dot, and then
// exactly six letters or digits; ".Library.json.aB3x" has only four and "..aB3xY9" has an empty
// name.
TEST(Files, StrayTemporariesAreTheAtomicFilesOwnAndOldEnough) {
    const struct {
        const char* name;
        bool temporary;
    } names[] = {
        {".Library.json.aB3xY9", true}, {".x.AAAAAA", true},      {".Library.lock", false},
        {"Library.json.aB3xY9", false}, {".Library.json.aB3x", false}, {"..aB3xY9", false},
        {".Library.json.aB3x-9", false},
    };
    for (const auto& c : names) {
        EXPECT_EQ(files::isAtomicTemporary(c.name), c.temporary) << c.name;
    }

    testing::TempFolder root;
    for (const char* name : {".Library.json.aB3xY9", ".Library.lock", "Library.json"}) {
        writePlain(root / name, "x");
    }
    // A minimum age of one hour spares all of the new files.
    files::removeStrayTemporaries(root.path(), std::chrono::hours(1));  // all too fresh
    EXPECT_EQ(namesIn(root.path()).size(), 3u);
    files::removeStrayTemporaries(root.path());
    // With the default age the temporary is removed, while the lock file and Library.json, which
    // do not match the pattern, stay.
    EXPECT_EQ(namesIn(root.path()), (std::vector<std::string>{".Library.lock", "Library.json"}));
}

TEST(FileLock, IsExclusiveUntilReleased) {
    testing::TempFolder root;
    const fs::path lockFile = root / ".lock";
    // Another open of the lock file, as another process would have: flock locks conflict
    // between open files.
    const auto othersCanLock = [&] {
        const int fd = ::open(lockFile.c_str(), O_RDWR | O_CLOEXEC);
        // flock locks belong to the open file, so a second open in this process conflicts just as
        // another process would.
        const bool locked = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        ::close(fd);
        return locked;
    };
    {
        const FileLock held = FileLock::exclusive(lockFile);
        EXPECT_FALSE(othersCanLock());
        // The lock file is created private while the lock is held.
        EXPECT_EQ(modeOf(lockFile), 0600u);
    }
    // Leaving the scope releases the lock for other opens.
    EXPECT_TRUE(othersCanLock());
}

TEST(Files, ReadAllOfMissingFileThrows) {
    testing::TempFolder root;
    // Unlike readFile in FileText.h, a missing file throws instead of giving empty text.
    EXPECT_THROW(files::readAll(root / "missing"), HostError);
}

// Sets or clears environment variables for one test and restores them afterwards.
class EnvironmentOverride {
  public:
    // The old value is saved before the new one is applied, so the destructor can undo the change.
    void set(const char* name, std::optional<std::string> value) {
        const char* old = std::getenv(name);
        saved_.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
        apply(name, value);
    }
    ~EnvironmentOverride() {
        // Restored in reverse order, so if a name was set twice its original value is the one that
        // ends up in place.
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

// A variable is used only when it is set, not empty and absolute; otherwise the HOME-based path or
// /tmp applies. With no HOME, the paths start at the root.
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
        // Declared inside the loop, so each case restores the environment before the next one
        // begins.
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
