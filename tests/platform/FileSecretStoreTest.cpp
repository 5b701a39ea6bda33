/*
 * Exercises FileSecretStore, which keeps each service-and-account item as a file in a vault folder
 * it creates on first write. read, write, update and remove report an ok, notFound or failed
 * status, and write also reports whether it added or replaced the item. The tests pin the file
 * layout: owner-only folder and file modes, one file per item named by 64 lowercase hex
 * characters, and no stray files. Distinct pairs must never collide, however odd their names. A
 * vault that cannot be used must report failed with a detail and never look empty.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <set>

#include "core/Files.h"
#include "core/TempFolder.h"
#include "platform/linux/FileSecretStore.h"

namespace quillory {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;

constexpr std::string_view kService = "app.quillory.ipad.account";

// lstat keeps a symlink from being followed; the mask keeps the permission, setuid, setgid and
// sticky bits and drops the file-type bits. A failed lstat is recorded and then yields 0 from the
// zeroed struct.
mode_t modeOf(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// Each test gets its own temporary folder, so items do not carry over between tests.
class FileSecretStoreTest : public ::testing::Test {
  protected:
    TempFolder scratch;
    // Two levels that do not exist yet, so the store has to create them itself.
    FileSecretStore store{scratch.path() / "quillory" / "vault"};
};

TEST_F(FileSecretStoreTest, RoundTripsThroughUpdateAddAndRemove) {
    EXPECT_EQ(store.read(kService, "session").status, SecretStatus::notFound);
    // update replaces only an existing item, so on a missing one it returns notFound.
    EXPECT_EQ(store.update(kService, "session", "one").status, SecretStatus::notFound);
    EXPECT_FALSE(fs::exists(store.folder())) << "an update of nothing must write nothing";

    // The first write to a pair reports the add step, and a second write reports the update step.
    const SecretWrite added = store.write(kService, "session", "one");
    EXPECT_EQ(added.status, SecretStatus::ok);
    EXPECT_EQ(added.step, SecretWriteStep::add);
    EXPECT_EQ(store.read(kService, "session").bytes, "one");

    const SecretWrite updated = store.write(kService, "session", "two");
    EXPECT_EQ(updated.status, SecretStatus::ok);
    EXPECT_EQ(updated.step, SecretWriteStep::update);
    const SecretRead read = store.read(kService, "session");
    EXPECT_EQ(read.status, SecretStatus::ok);
    EXPECT_EQ(read.bytes, "two");

    EXPECT_EQ(store.remove(kService, "session").status, SecretStatus::ok);
    EXPECT_EQ(store.read(kService, "session").status, SecretStatus::notFound);
    // A second remove of the same pair gives notFound rather than ok.
    EXPECT_EQ(store.remove(kService, "session").status, SecretStatus::notFound);
}

TEST_F(FileSecretStoreTest, KeepsArbitraryBytesExactly) {
    // The explicit length keeps the inner and trailing NUL bytes that a C string would cut off;
    // the loop also covers empty content and 1 MiB.
    const std::string binary("\0\xff\n\r{\"a\":1}\0", 12);
    for (const std::string& bytes : {std::string(), binary, std::string(1 << 20, 'x')}) {
        ASSERT_TRUE(store.write(kService, "blob", bytes).ok());
        const SecretRead read = store.read(kService, "blob");
        ASSERT_EQ(read.status, SecretStatus::ok);
        EXPECT_EQ(read.bytes, bytes);
    }
}

TEST_F(FileSecretStoreTest, CreatesPrivateFolderAndFiles) {
    ASSERT_TRUE(store.write(kService, "session", "secret").ok());
    // Both folder levels the store had to create are owner-only, and the item file is owner
    // read-write.
    EXPECT_EQ(modeOf(store.folder()), 0700);
    EXPECT_EQ(modeOf(store.folder().parent_path()), 0700);
    EXPECT_EQ(modeOf(store.itemPath(kService, "session")), 0600);
    // A replaced item keeps the private mode, and no temporary file is left behind.
    ASSERT_TRUE(store.write(kService, "session", "other").ok());
    EXPECT_EQ(modeOf(store.itemPath(kService, "session")), 0600);
    // Exactly one entry remains after the rewrite, so no temporary file from the replace is left.
    EXPECT_EQ(std::distance(fs::directory_iterator(store.folder()), fs::directory_iterator()), 1);
}

TEST_F(FileSecretStoreTest, DistinctPairsNeverShareAnItem) {
    // These pairs defeat plain joining: "ab"+"c" and "a"+"bc" concatenate alike, the NUL cases
    // break a NUL separator, "1:a"/"b" and "1"/":ab" break a colon or length prefix, and "Session"
    // checks case.
    const std::vector<std::pair<std::string, std::string>> pairs = {
        {"ab", "c"},
        {"a", "bc"},
        {"", "abc"},
        {"abc", ""},
        {std::string("a\0b", 3), "c"},
        {"a", std::string("b\0c", 3)},
        {"1:a", "b"},
        {"1", ":ab"},
        {kService.data(), "session"},
        {kService.data(), "Session"},
        {"other.service", "session"},
    };
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        // Each pair stores its own index, so a collision shows up as a wrong value on read.
        ASSERT_TRUE(store.write(pairs[i].first, pairs[i].second, std::to_string(i)).ok());
    }
    std::set<fs::path> paths;
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        const auto& [service, account] = pairs[i];
        EXPECT_EQ(store.read(service, account).bytes, std::to_string(i))
            << "pair " << i << " was overwritten by another pair";
        paths.insert(store.itemPath(service, account));
    }
    // There must be as many distinct paths as pairs.
    EXPECT_EQ(paths.size(), pairs.size());
}

TEST_F(FileSecretStoreTest, OddAccountNamesStayInsideTheVaultFolder) {
    // Dot names, slashes, an empty name, non-ASCII text, an inner NUL, 5000 bytes (far beyond one
    // Linux file-name component) and invalid UTF-8 must all be stored and read back intact.
    const std::vector<std::string> accounts = {
        "..",
        ".",
        "../../escape",
        "/etc/passwd",
        "a/b/c",
        "ai.openai.../..",
        "",
        "tài khoản 🔑",
        std::string("nul\0inside", 10),
        std::string(5000, 'n'),
        "\xff\xfe not UTF-8",
    };
    for (const std::string& account : accounts) {
        ASSERT_TRUE(store.write(kService, account, account).ok()) << account;
        EXPECT_EQ(store.read(kService, account).bytes, account);
    }
    const std::regex digestName("[0-9a-f]{64}");
    std::size_t count = 0;
    // Everything under the scratch folder is walked: only the two created folders may appear, and
    // every file must sit directly in the vault with a 64-character lowercase hex name.
    for (const auto& entry : fs::recursive_directory_iterator(scratch.path())) {
        if (entry.is_directory()) {
            EXPECT_TRUE(entry.path() == store.folder() ||
                        entry.path() == store.folder().parent_path())
                << "unexpected folder " << entry.path();
            continue;
        }
        EXPECT_EQ(entry.path().parent_path(), store.folder()) << entry.path();
        EXPECT_TRUE(entry.is_regular_file()) << entry.path();
        EXPECT_TRUE(std::regex_match(entry.path().filename().string(), digestName)) << entry.path();
        ++count;
    }
    // One file per account means no two odd names mapped to the same item.
    EXPECT_EQ(count, accounts.size());
    for (const std::string& account : accounts) {
        EXPECT_EQ(store.remove(kService, account).status, SecretStatus::ok) << account;
    }
    EXPECT_TRUE(fs::is_empty(store.folder()));
}

TEST_F(FileSecretStoreTest, BrokenVaultIsAFailureNotAnEmptyVault) {
    // The vault folder's place is taken by a file: nothing can be read or written, and that
    // must not look like "no item".
    files::writeAtomically(scratch.path() / "quillory" / "vault", std::string_view("not a folder"));
    const SecretRead read = store.read(kService, "session");
    EXPECT_EQ(read.status, SecretStatus::failed);
    EXPECT_FALSE(read.detail.empty());
    EXPECT_FALSE(read.bytes);

    const SecretWrite written = store.write(kService, "session", "x");
    EXPECT_EQ(written.status, SecretStatus::failed);
    EXPECT_FALSE(written.detail.empty());
    EXPECT_EQ(store.remove(kService, "session").status, SecretStatus::failed);
}

TEST_F(FileSecretStoreTest, ItemThatIsAFolderFailsToRead) {
    // A folder at the item's own path makes read and write fail rather than report notFound or
    // succeed.
    fs::create_directories(store.itemPath(kService, "session"));
    EXPECT_EQ(store.read(kService, "session").status, SecretStatus::failed);
    EXPECT_EQ(store.write(kService, "session", "x").status, SecretStatus::failed);
}

}  // namespace
}  // namespace quillory
