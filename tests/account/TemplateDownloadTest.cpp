// Template downloads from the fake template store: what is sent, what each answer becomes, and
// that nothing is left in the temporary folder when it fails.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "AccountTestKit.h"
#include "core/Digest.h"
#include "core/Uuid.h"
#include "fakes/FakeTemplateStore.h"

namespace quillory::accounttest {
namespace {

namespace fs = std::filesystem;

// The account the fixture registers with the fake identity and signs in with.
constexpr const char* kEmail = "lan@example.com";
constexpr const char* kPassword = "a-good-password";
// Starts with a PDF header and ends with the end-of-file marker, with 5000 filler bytes between.
// Its size is the byte count most downloads announce.
const std::string kPdf = "%PDF-1.7\n" + std::string(5000, 'x') + "\n%%EOF\n";

// Each test gets its own temporary folder as TMPDIR, a signed-in uid, and a fake store that holds
// lined-a4.
class TemplateDownloadTest : public AccountServiceFixture {
  protected:
    // The folder name carries the process id, and remove_all first clears files a crashed run left
    // behind. TMPDIR is pointed here so downloaded and partial files land in the folder that
    // leftOver counts, and the previous value is kept so the destructor can restore it.
    TemplateDownloadTest() {
        folder = fs::temp_directory_path() / ("quillory-templates-" + std::to_string(::getpid()));
        fs::remove_all(folder);
        fs::create_directories(folder);
        const char* previous = ::getenv("TMPDIR");
        saved = previous != nullptr ? std::optional<std::string>(previous) : std::nullopt;
        ::setenv("TMPDIR", folder.c_str(), 1);
        identity.addUser(kEmail, kPassword);
        uid = login(kEmail, kPassword)["uid"].get<std::string>();
        store.add("lined-a4", kPdf);
    }
    // Puts TMPDIR back exactly: the saved value, or unset when there was none. Then it deletes the
    // folder and anything left in it.
    ~TemplateDownloadTest() override {
        if (saved) {
            ::setenv("TMPDIR", saved->c_str(), 1);
        } else {
            ::unsetenv("TMPDIR");
        }
        fs::remove_all(folder);
    }

    // Counts the direct entries of the folder. Every failure path expects 0, so a partial file
    // that is not removed fails the test.
    std::size_t leftOver() const {
        return static_cast<std::size_t>(
            std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
    }
    // Runs one download of id, announcing 100000 bytes by default, and returns the error text
    // errorOf captured.
    std::string refusal(const std::string& id, std::int64_t bytes = 100000) {
        return errorOf([&] { service.downloadTemplate(id, uid, bytes); });
    }

    // Built on the fake identity, so download requests show up in identity.server().requests().
    fakes::FakeTemplateStore store{identity};
    fs::path folder;
    std::optional<std::string> saved;
    std::string uid;
};

TEST_F(TemplateDownloadTest, DownloadsIntoAPrivateFileWithAFreshToken) {
    // The token call count is taken first, so the check after the download sees exactly one
    // renewal.
    const std::size_t renewals = identity.calls("token");
    const SavedFile downloaded = service.downloadTemplate("lined-a4", uid, kPdf.size());
    const fs::path& file = downloaded.path;
    EXPECT_EQ(downloaded.sha256, sha256Hex(kPdf));
    EXPECT_EQ(file.parent_path(), folder);
    EXPECT_EQ(file.extension(), ".pdf");
    // The file stem must parse as a Uuid, so the name does not come from the template id.
    EXPECT_TRUE(Uuid::parse(file.stem().string()));
    std::ostringstream read;
    read << std::ifstream(file, std::ios::binary).rdbuf();
    EXPECT_EQ(read.str(), kPdf);
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    // Only the owner's read and write bits may be set.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // The token was renewed before the download, and it is the only credential sent.
    EXPECT_EQ(identity.calls("token"), renewals + 1);
    // The last request the fake server saw is the download itself, which comes after the token
    // renewal.
    const auto sent = identity.server().requests().back();
    EXPECT_EQ(sent.path, "/store/download/lined-a4");
    EXPECT_TRUE(sent.header("Authorization")->starts_with("Bearer "));
    EXPECT_FALSE(sent.header("Cookie"));
    fs::remove(file);
}

// A large template the store reads from disk as it sends it arrives whole, its digest taken on
// the way; one announced a byte short stops before any byte is written.
TEST_F(TemplateDownloadTest, ALargeTemplateArrivesWholeWithItsDigest) {
    // The source sits beside the folder, not inside it, so leftOver does not count it.
    const fs::path source = folder.parent_path() / (folder.filename().string() + "-source.pdf");
    std::string large = "%PDF-1.7\n";
    // Appends the decimal text of wrapping 32-bit products until the size reaches (5 << 20) +
    // 12345 = 5,255,225 bytes, giving more than 5 MiB of non-repeating content.
    for (std::uint32_t i = 0; large.size() < (5u << 20) + 12345; ++i) {
        large += std::to_string(i * 2654435761u);
    }
    large += "\n%%EOF\n";
    std::ofstream(source, std::ios::binary) << large;
    store.addFile("large-grid", source);

    const SavedFile downloaded = service.downloadTemplate("large-grid", uid, large.size());
    std::ostringstream read;
    read << std::ifstream(downloaded.path, std::ios::binary).rdbuf();
    EXPECT_EQ(read.str(), large);
    EXPECT_EQ(downloaded.sha256, sha256Hex(large));
    fs::remove(downloaded.path);
    // Announcing one byte fewer than the store sends must be refused, and leftOver shows no part
    // of it was kept.
    EXPECT_EQ(refusal("large-grid", static_cast<std::int64_t>(large.size()) - 1),
              "Tệp tải về chưa đầy đủ. Hãy tải lại.");
    EXPECT_EQ(leftOver(), 0u);
    fs::remove(source);
}

TEST_F(TemplateDownloadTest, EveryRefusalHasItsTextAndLeavesNothing) {
    const std::size_t before = store.calls();
    // Ids with an upper-case letter, a leading hyphen, a slash, 97 characters, nothing, or a space
    // are all refused before the store is asked, which the unchanged call count proves.
    for (const std::string& id : {std::string("Lined"), std::string("-lined"), std::string("a/b"),
                                  std::string(97, 'a'), std::string(""), std::string("a b")}) {
        EXPECT_EQ(refusal(id), "Mẫu không hợp lệ.") << id;
    }
    EXPECT_EQ(store.calls(), before);
    // 96 characters is still an id: the store is asked, and knows no such template.
    EXPECT_EQ(refusal(std::string(96, 'a')), "Chưa tải được mẫu. Hãy thử lại.");
    EXPECT_EQ(leftOver(), 0u);

    struct Case {
        fakes::Behaviour answer;
        std::string error;
    };
    // A 401 gets its own text. A 404 and a redirect elsewhere share the text an unknown id gets. A
    // body that is not typed application/pdf, whether HTML or untyped, gets the session text. A
    // body longer than announced is refused whether it is sent with a length or chunked.
    const std::vector<Case> cases = {
        {fakes::answerJson({{"error", "unauthenticated"}}, 401), "Hãy đăng nhập lại để tải mẫu."},
        {fakes::answerJson({{"error", "not-found"}}, 404), "Chưa tải được mẫu. Hãy thử lại."},
        {fakes::redirect("https://elsewhere.example.com/t.pdf"), "Chưa tải được mẫu. Hãy thử lại."},
        {fakes::answer(200, "<html>sign in</html>", "text/html"), "Phiên tải mẫu đã thay đổi."},
        {fakes::answer(200, kPdf, ""), "Phiên tải mẫu đã thay đổi."},
        // Longer than announced, declared or not: stopped at once.
        {fakes::answer(200, kPdf + "more", "application/pdf"),
         "Tệp tải về chưa đầy đủ. Hãy tải lại."},
        {fakes::chunked(kPdf + "more", "application/pdf"), "Tệp tải về chưa đầy đủ. Hãy tải lại."},
    };
    for (const auto& c : cases) {
        // Sets the store's answer before each download of lined-a4.
        store.override(c.answer);
        EXPECT_EQ(errorOf([&] { service.downloadTemplate("lined-a4", uid, kPdf.size()); }),
                  c.error);
        EXPECT_EQ(leftOver(), 0u) << c.error;
    }
    // A cut connection is the transport's own failure.
    store.override(fakes::cutMidBody(kPdf.size(), kPdf.substr(0, 100), "application/pdf"));
    EXPECT_EQ(
        testing::thrownBy([&] { service.downloadTemplate("lined-a4", uid, kPdf.size()); }).domain(),
        "libcurl");
    EXPECT_EQ(leftOver(), 0u);
}

TEST_F(TemplateDownloadTest, SigningOutDuringTheDownloadDropsIt) {
    // stall holds the request on the fake server. waitForHeld(1) waits until the download is
    // parked there, the logout for this uid runs while it is held, and release then lets the
    // answer through.
    store.override(fakes::stall(store.handler()));
    // Runs on its own thread because downloadTemplate blocks while the server holds the request.
    auto download = std::async(std::launch::async, [&] {
        return errorOf([&] { service.downloadTemplate("lined-a4", uid, kPdf.size()); });
    });
    ASSERT_TRUE(identity.server().waitForHeld(1));
    handle("accountLogout", {{"scope", uid}});
    identity.server().release();
    EXPECT_EQ(download.get(), "Phiên tải mẫu đã thay đổi.");
    EXPECT_EQ(leftOver(), 0u);
}

}  // namespace
}  // namespace quillory::accounttest
