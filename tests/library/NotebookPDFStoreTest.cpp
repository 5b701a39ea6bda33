/*
 * Tests NotebookPDFStore, which maps "quillory-pdf:<uuid>" references to files in a library's PDFs
 * folder and gathers those references from library JSON. It also tests the file digest and backup
 * archives. writeBackup copies the library JSON while replacing each stored reference with the
 * base64 of its file. exportBackup uses it to write "Quillory.json" into a new folder and leaves
 * nothing behind when it fails. Stored PDFs are created through the storePdf helper of the base
 * class.
 */
#include "core/Base64.h"
#include "core/Digest.h"
#include "library/LibraryTestSupport.h"

namespace quillory::testing {
namespace {

using NotebookPDFStoreTest = LibraryTest;

// Each byte depends on its position, so a dropped, doubled or shifted byte changes the base64 that
// is compared.
std::string bytesOfSize(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
    }
    return bytes;
}

// Lists every entry directly inside `folder`, so tests can check that no temporary file or folder
// remains.
std::vector<fs::path> entriesOf(const fs::path& folder) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(folder)) {
        found.push_back(entry.path());
    }
    return found;
}

TEST_F(NotebookPDFStoreTest, ReferencesResolveOnlyToLowerCaseUuidsInsideThePdfsFolder) {
    const fs::path library = "/lib/Accounts/u1/Library.json";
    const std::string id = "0f8e4a1c-2b3d-4e5f-8a9b-0c1d2e3f4a5b";
    // A reference resolves to "<uuid>.pdf" inside the PDFs folder beside the given Library.json.
    EXPECT_EQ(NotebookPDFStore::file("quillory-pdf:" + id, library),
              fs::path("/lib/Accounts/u1/PDFs/" + id + ".pdf"));
    struct Case {
        std::string reference;
        const char* error;
    };
    // A missing or wrongly cased prefix gets the reference message. A bad id after the correct
    // prefix gets the id message: upper case, one upper-case letter, braces, a path, or nothing at
    // all.
    const std::vector<Case> cases = {
        {id, "Tham chiếu PDF không hợp lệ."},
        {"Quillory-pdf:" + id, "Tham chiếu PDF không hợp lệ."},
        {"quillory-pdf:0F8E4A1C-2B3D-4E5F-8A9B-0C1D2E3F4A5B", "Mã tệp PDF không hợp lệ."},
        {"quillory-pdf:0f8e4a1c-2b3d-4e5f-8a9b-0c1d2e3f4a5B", "Mã tệp PDF không hợp lệ."},
        {"quillory-pdf:{" + id + "}", "Mã tệp PDF không hợp lệ."},
        {"quillory-pdf:../../Library", "Mã tệp PDF không hợp lệ."},
        {"quillory-pdf:" + id + "/../x", "Mã tệp PDF không hợp lệ."},
        {"quillory-pdf:", "Mã tệp PDF không hợp lệ."},
    };
    for (const auto& c : cases) {
        const HostError error = thrownBy([&] { NotebookPDFStore::file(c.reference, library); });
        EXPECT_EQ(error.message(), c.error) << c.reference;
        EXPECT_EQ(error.domain(), "Quillory.Account");
    }
}

TEST_F(NotebookPDFStoreTest, ReferencesAreFoundUnderBothKeysOfEveryBook) {
    // Only elements of the "books" array that are objects are searched. A book's "pdf" string and
    // the string items of a "pdfSources" array count when they have the prefix. The top-level
    // "pdf", a non-array pdfSources and non-string values are skipped. These ids are not UUIDs, so
    // this overload does not check the id.
    const json library = {
        {"pdf", "quillory-pdf:top-level-is-ignored"},
        {"books",
         {{{"pdf", "quillory-pdf:a"}, {"pdfSources", {"quillory-pdf:b", "plain", 3}}},
          {{"pdf", "https://example.com/x.pdf"}, {"pdfSources", "quillory-pdf:not-an-array"}},
          "quillory-pdf:not-a-book",
          {{"pdf", 5}, {"pdfSources", {"quillory-pdf:a"}}}}}};
    EXPECT_EQ(NotebookPDFStore::references(library),
              (std::set<std::string>{"quillory-pdf:a", "quillory-pdf:b"}));
    // A "books" value that is not an array, an empty object and an empty array all yield no
    // references.
    EXPECT_TRUE(NotebookPDFStore::references(json{{"books", "x"}}).empty());
    EXPECT_TRUE(NotebookPDFStore::references(json::object()).empty());
    EXPECT_TRUE(NotebookPDFStore::references(json::array()).empty());
}

TEST_F(NotebookPDFStoreTest, DigestIsTheFilesSha256) {
    const fs::path pdf = fixturePdf("GeoTopo-komprimiert.pdf");
    const auto digest = NotebookPDFStore::digest(pdf);
    // The digest is raw bytes; toHex turns it into text for comparison with the SHA-256 of the
    // whole file.
    EXPECT_EQ(toHex(digest), sha256Hex(readFile(pdf)));
}

// Base64 at the read-block boundary: no carry, a one-byte carry, and the empty file.
TEST_F(NotebookPDFStoreTest, ArchiveEmbedsExactBase64AtBlockBoundaries) {
    const fs::path library = guestLibrary();
    struct Case {
        std::size_t size;
        std::string ending;
    };
    // 786'432 is a multiple of 3, so its base64 has no padding. One extra byte leaves a remainder
    // of 1 and ends in "==", and two extra bytes end in "=". The last case adds one byte after two
    // whole blocks.
    for (const Case& c : std::vector<Case>{
             {0, ""}, {786'432, ""}, {786'433, "=="}, {786'434, "="}, {2 * 786'432 + 1, "=="}}) {
        const std::string bytes = bytesOfSize(c.size);
        const std::string reference = storePdf(library, bytes);
        const json books = json::array({{{"title", "t"}, {"pdf", reference}}});
        const fs::path out = temp() / "archive.json";
        // Keys other than "books", such as "k", must be carried into the archive unchanged.
        NotebookPDFStore::writeBackup(json{{"books", books}, {"k", 1}}, library, out);
        const json archive = json::parse(readFile(out));
        const std::string embedded = archive["books"][0]["pdf"];
        EXPECT_EQ(embedded, base64::encode(bytes)) << c.size;
        EXPECT_TRUE(embedded.ends_with(c.ending)) << c.size;
        // Counting every '=' shows that padding appears only at the end, never in the middle of
        // the embedded text.
        EXPECT_EQ(static_cast<std::size_t>(std::count(embedded.begin(), embedded.end(), '=')),
                  c.ending.size())
            << c.size;
        EXPECT_EQ(archive["k"], 1);
        EXPECT_EQ(archive["books"][0]["title"], "t");
    }
}

TEST_F(NotebookPDFStoreTest, ArchiveKeepsPlainStringsOrderAndOtherValues) {
    const fs::path library = guestLibrary();
    const std::string a = storePdf(library, "AAAA");
    const std::string b = storePdf(library, "BB");
    // A text that looks like a placeholder must come out unchanged: the marker is random.
    const std::string lookalike = "__QY_PDF_00000000-0000-0000-0000-000000000000_0@";
    const json books = json::array({
        {{"pdf", a}, {"pdfSources", {"plain", b, "other", a}}, {"title", lookalike}},
        {{"pdf", a}, {"pdfSources", {b, 7}}},  // not all strings: carried unchanged
        {{"pdf", "plain.pdf"}},
    });
    const fs::path out = temp() / "archive.json";
    NotebookPDFStore::writeBackup(json{{"books", books}}, library, out);
    const json archive = json::parse(readFile(out));
    const std::string a64 = base64::encode(std::string_view("AAAA"));
    const std::string b64 = base64::encode(std::string_view("BB"));
    EXPECT_EQ(archive["books"][0]["pdf"], a64);
    EXPECT_EQ(archive["books"][0]["pdfSources"], json({"plain", b64, "other", a64}));
    EXPECT_EQ(archive["books"][0]["title"], lookalike);
    // Each reference is embedded where it appears, so a is encoded in both books.
    EXPECT_EQ(archive["books"][1]["pdf"], a64) << "a PDF used twice is embedded twice";
    EXPECT_EQ(archive["books"][1]["pdfSources"], json({b, 7}));
    EXPECT_EQ(archive["books"][2]["pdf"], "plain.pdf");
    // The first "__QY_PDF_" in the output is the title itself, so no placeholder was left behind.
    EXPECT_EQ(readFile(out).find("__QY_PDF_"), readFile(out).find(lookalike));
}

TEST_F(NotebookPDFStoreTest, ArchiveWithoutReferencesIsTheCompactJson) {
    const json library = {{"version", 1}, {"books", {{{"pdf", "x"}, {"title", "Sổ"}}}}};
    const fs::path out = temp() / "plain.json";
    NotebookPDFStore::writeBackup(library, guestLibrary(), out);
    // With no references, the output equals the compact dump of the input.
    EXPECT_EQ(readFile(out), library.dump());
    EXPECT_EQ(entriesOf(temp()).size(), 1u) << "no temporary file is left beside it";
}

TEST_F(NotebookPDFStoreTest, AMissingPdfIsRefusedByTheCheckAndFailsTheArchive) {
    const fs::path library = guestLibrary();
    const std::string reference = storePdf(library, "x");
    fs::remove(NotebookPDFStore::file(reference, library));
    const json object = {{"books", {{{"pdf", reference}}}}};
    // The overload that takes a library path checks that each referenced file exists.
    EXPECT_EQ(thrownBy([&] { NotebookPDFStore::references(object, library); }).message(),
              "Thiếu tệp PDF trong thư viện này. Hãy nhập bản sao chứa PDF gốc.");
    const HostError error =
        thrownBy([&] { NotebookPDFStore::writeBackup(object, library, temp() / "a.json"); });
    // writeBackup fails with the file system's own error when a referenced file is missing.
    EXPECT_NE(error.message().find("No such file"), std::string::npos) << error.message();
}

TEST_F(NotebookPDFStoreTest, ExportWritesItsOwnFolderAndLeavesNothingOnFailure) {
    const std::string bytes = readFile(fixturePdf("minimal-document.pdf"));
    const std::string reference = storePdf(guestLibrary(), bytes);
    const std::string text = libraryText(3, json::array({{{"pdf", reference}}}));
    // Two exports of the same text go into two different folders.
    const fs::path first = files->exportBackup(text, "guest");
    const fs::path second = files->exportBackup(text, "guest");
    EXPECT_EQ(first.filename(), "Quillory.json");
    EXPECT_EQ(first.parent_path().parent_path(), temp());
    EXPECT_NE(first.parent_path(), second.parent_path());
    // The folder name must parse as a UUID and be written in upper case.
    EXPECT_TRUE(Uuid::parse(first.parent_path().filename().string()));
    EXPECT_EQ(first.parent_path().filename().string(),
              Uuid::parse(first.parent_path().filename().string())->uppercase());
    const json archive = json::parse(readFile(first));
    EXPECT_EQ(base64::decode(archive["books"][0]["pdf"].get<std::string>()),
              std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    fs::remove_all(first.parent_path());
    fs::remove_all(second.parent_path());

    // An upper-case id after the correct prefix is refused when the export resolves its
    // references.
    const std::string upper = std::string(NotebookPDFStore::prefix) + Uuid::random().uppercase();
    struct Case {
        std::string text;
        std::string scope;
        std::string error;
    };
    const std::vector<Case> cases = {
        {libraryText(1, json::array({{{"pdf", upper}}})), "guest", "Mã tệp PDF không hợp lệ."},
        {R"({"version":1})", "guest", "Bản sao thư viện không hợp lệ."},
        {R"({"books":{}})", "guest", "Bản sao thư viện không hợp lệ."},
        {R"({"books":[1]})", "guest", "Bản sao thư viện không hợp lệ."},
        {R"([])", "guest", "Bản sao thư viện không hợp lệ."},
        {libraryText(1), "u1",
         "Tài khoản đã thay đổi ở cửa sổ khác. Hãy xuất bản sao trước khi mở lại."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(thrownBy([&] { files->exportBackup(c.text, c.scope); }).message(), c.error)
            << c.text;
    }
    // Text that is not valid JSON still fails with some message.
    EXPECT_NE(thrownBy([&] { files->exportBackup("{", "guest"); }).message(), "");
    // The two successful exports were already removed, so the temporary folder is empty only if no
    // failed export left a folder behind.
    EXPECT_TRUE(entriesOf(temp()).empty()) << "no temporary folder is left behind";
}

}  // namespace
}  // namespace quillory::testing
