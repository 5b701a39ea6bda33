/*
 * Exercises the load and save operations of NotebookFiles directly. Texts are kept byte for byte,
 * each save names the revision it started from as base, and a save passes only if the file on disk
 * still has that revision and the new text's revision is base plus one. Refusals cover malformed
 * requests, stale bases, files changed or replaced by others, a scope other than the current
 * account, account names that are not plain folder names, and texts naming missing or badly formed
 * PDF references. Each refusal leaves the file as it was, and PDF and unknown operations are
 * checked for their scope and operation errors.
 */
#include <gmock/gmock.h>

#include <limits>
#include <set>

#include "library/LibraryTestSupport.h"

namespace quillory::testing {
namespace {

constexpr const char* kInvalid = "Dữ liệu sổ không hợp lệ.";
constexpr const char* kChanged =
    "Thư viện đã thay đổi ở cửa sổ khác. Hãy xuất bản sao trước khi mở lại.";
constexpr const char* kOtherAccount =
    "Tài khoản đã thay đổi ở cửa sổ khác. Hãy xuất bản sao trước khi mở lại.";
constexpr const char* kNoVersion = "Không tìm thấy phiên bản thư viện cần lưu.";

using NotebookFilesTest = LibraryTest;

// The account's library starts absent, so load gives null and the first save uses base 0; the
// guest file is never created.
TEST_F(NotebookFilesTest, NewAccountLoadsNullAndItsFirstSaveCreatesItsFile) {
    signIn("u1");
    EXPECT_EQ(call("load", {{"scope", "u1"}}), nullptr);
    const std::string text = libraryText(1);
    EXPECT_EQ(call("save", {{"scope", "u1"}, {"text", text}, {"base", 0}}), true);
    EXPECT_EQ(readFile(root() / "Accounts" / "u1" / "Library.json"), text);
    EXPECT_EQ(call("load", {{"scope", "u1"}}), text);
    EXPECT_FALSE(fs::exists(guestLibrary()));
}

// Whitespace, key order and non-ASCII text survive, showing the text is stored as given rather
// than rewritten from parsed JSON.
TEST_F(NotebookFilesTest, TextIsStoredAndLoadedByteForByte) {
    const std::string text = "  {\n\t\"revision\" : 1 ,\"version\":1, \"note\": \"Sổ tay ✓\"}\n\n";
    EXPECT_EQ(call("save", {{"text", text}, {"base", 0}}), true);  // scope defaults to guest
    EXPECT_EQ(readFile(guestLibrary()), text);
    EXPECT_EQ(call("load", json::object()), text);
}

TEST_F(NotebookFilesTest, RefusedSavesLeaveTheFileAsItWas) {
    const std::string stored = libraryText(1);
    ASSERT_EQ(call("save", {{"text", stored}, {"base", 0}}), true);
    struct Case {
        json request;
        std::string error;
    };
    // With revision 1 stored, only a revision-2 text on base 1 could pass: these drop text or
    // base, give base as a string or fraction, skip or repeat a revision, use a version other than
    // the number 1, send a non-object or no revision, or wrap base + 1 past the int64 maximum;
    // base 2 finds revision 1 on disk, and u9 is not the current scope.
    const std::vector<Case> cases = {
        {{{"base", 1}}, kInvalid},
        {{{"text", libraryText(2)}}, kInvalid},
        {{{"text", libraryText(2)}, {"base", "1"}}, kInvalid},
        {{{"text", libraryText(2)}, {"base", 1.5}}, kInvalid},
        {{{"text", 7}, {"base", 1}}, kInvalid},
        {{{"text", libraryText(6)}, {"base", 4}}, kInvalid},
        {{{"text", libraryText(1)}, {"base", 1}}, kInvalid},
        {{{"text", R"({"version":2,"revision":2})"}, {"base", 1}}, kInvalid},
        {{{"text", R"({"version":"1","revision":2})"}, {"base", 1}}, kInvalid},
        {{{"text", R"({"version":1,"revision":"2"})"}, {"base", 1}}, kInvalid},
        {{{"text", R"([{"version":1,"revision":2}])"}, {"base", 1}}, kInvalid},
        {{{"text", R"({"version":1})"}, {"base", 1}}, kInvalid},
        {{{"text", R"({"version":1,"revision":-9223372036854775808})"},
          {"base", std::numeric_limits<std::int64_t>::max()}},
         kInvalid},
        {{{"text", libraryText(3)}, {"base", 2}}, kChanged},
        {{{"text", libraryText(2)}, {"base", 1}, {"scope", "u9"}}, kOtherAccount},
    };
    for (const auto& c : cases) {
        // Each case is checked for its message and for the stored text being untouched.
        EXPECT_EQ(errorOf("save", c.request), c.error) << c.request.dump();
        EXPECT_EQ(readFile(guestLibrary()), stored) << c.request.dump();
    }
    // A syntax error gives the parser's own message, and nothing is written either.
    const HostError syntax = thrownBy([&] {
        call("save", {{"text", R"({"version":1,"revision":2)"}, {"base", 1}});
    });
    EXPECT_NE(syntax.message(), kInvalid);
    EXPECT_FALSE(syntax.message().empty());
    EXPECT_EQ(readFile(guestLibrary()), stored);
    // Only the folder's own files are there, the library and its lock: no temporary file was
    // left behind.
    std::set<std::string> names;
    // Only regular files are collected, so subfolders of the root are not counted.
    for (const auto& entry : fs::directory_iterator(root())) {
        if (entry.is_regular_file()) {
            names.insert(entry.path().filename().string());
        }
    }
    EXPECT_EQ(names, (std::set<std::string>{"Library.json", ".Library.lock"}));
}

// Two saves from base 1: the first moves the file to revision 2, so the second finds its base
// stale.
TEST_F(NotebookFilesTest, TheLaterOfTwoSavesFromOneBaseIsRefused) {
    ASSERT_EQ(call("save", {{"text", libraryText(1)}, {"base", 0}}), true);
    const std::string first = libraryText(2, json::array({{{"title", "first"}}}));
    const std::string second = libraryText(2, json::array({{{"title", "second"}}}));
    EXPECT_EQ(call("save", {{"text", first}, {"base", 1}}), true);
    EXPECT_EQ(errorOf("save", {{"text", second}, {"base", 1}}), kChanged);
    EXPECT_EQ(readFile(guestLibrary()), first);
    // Two windows share the file: a second NotebookFiles sees the same revision rule.
    NotebookFiles other(locations());
    EXPECT_EQ(thrownBy([&] {
                  other.perform("save", {{"text", second}, {"base", 1}});
              }).message(),
              kChanged);
    // Base 2 matches the disk now, so the second instance saves revision 3.
    EXPECT_EQ(other.perform("save", {{"text", libraryText(3)}, {"base", 2}}), true);
}

TEST_F(NotebookFilesTest, AFileRewrittenBehindItsBackIsReadAgain) {
    ASSERT_EQ(call("save", {{"text", libraryText(1)}, {"base", 0}}), true);
    // Rewritten in place by someone else, same length, at once.
    writeFile(guestLibrary(), libraryText(7));
    // libraryText(7) has the same length as libraryText(1), so size alone would not reveal the
    // rewrite; base 1 no longer matches revision 7.
    EXPECT_EQ(errorOf("save", {{"text", libraryText(2)}, {"base", 1}}), kChanged);
    // Base 7 matches the rewritten file, so this save succeeds.
    EXPECT_EQ(call("save", {{"text", libraryText(8)}, {"base", 7}}), true);
    // Replaced by another file (a rename), then by nothing at all.
    const fs::path other = root() / "other.json";
    writeFile(other, libraryText(3));
    fs::rename(other, guestLibrary());
    // The file renamed into place holds revision 3, so base 8 is stale.
    EXPECT_EQ(errorOf("save", {{"text", libraryText(9)}, {"base", 8}}), kChanged);
    fs::remove(guestLibrary());
    // With the file gone, a base other than 0 gets the no-version message.
    EXPECT_EQ(errorOf("save", {{"text", libraryText(4)}, {"base", 3}}), kNoVersion);
}

// A file whose revision is missing, not a number, or not in an object never matches a base, and
// the refused save leaves it untouched.
TEST_F(NotebookFilesTest, OldFileWithoutARevisionIsTreatedAsChanged) {
    fs::create_directories(root());
    for (const char* old : {R"({"version":1})", R"([1,2])", R"({"revision":"1"})"}) {
        writeFile(guestLibrary(), old);
        EXPECT_EQ(errorOf("save", {{"text", libraryText(2)}, {"base", 1}}), kChanged) << old;
        EXPECT_EQ(readFile(guestLibrary()), old);
    }
}

TEST_F(NotebookFilesTest, NoFileAcceptsOnlyBaseZero) {
    // Without a file, base 3 is refused and no file is created.
    EXPECT_EQ(errorOf("save", {{"text", libraryText(4)}, {"base", 3}}), kNoVersion);
    EXPECT_FALSE(fs::exists(guestLibrary()));
}

TEST_F(NotebookFilesTest, EveryValidLibraryTextSaves) {
    // Valid JSON that a fast parser might refuse must still save, with its references found:
    // the page writes whole numbers below 1e21 as plain digits, and nesting is the page's own.
    std::string deep;
    for (int i = 0; i < 5000; ++i) {
        deep += "[";
    }
    deep += "1";
    for (int i = 0; i < 5000; ++i) {
        deep += "]";
    }
    // The reference named in books must exist in the guest library's PDF store for these saves to
    // pass.
    const std::string reference = storePdf(guestLibrary(), "%PDF-1.4");
    const std::string books = R"([{"pdf":")" + reference + R"("}])";
    const struct {
        const char* label;
        std::string extra;
    } cases[] = {
        {"a 21-digit integer", R"("big":100000000000000000000)"},
        {"beyond unsigned 64 bits", R"("big":-99999999999999999999999)"},
        {"5000 levels deep", R"("deep":)" + deep},
        {"both", R"("big":18446744073709551616,"deep":)" + deep},
    };
    // revision follows the disk: each case saves revision + 1 on base revision, then advances it.
    std::int64_t revision = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The fast path and the slow path must agree on the host's three members: "revision"
        // and "version" are read and a reference in "books" must exist.
        const std::string text = R"({"version":1,"revision":)" + std::to_string(revision + 1) +
                                 "," + c.extra + R"(,"books":)" + books + "}";
        EXPECT_EQ(call("save", {{"text", text}, {"base", revision}}), true);
        ++revision;
        EXPECT_EQ(call("load", json::object()), text);
        // The same extras with a pdfSources reference that was never stored must still be refused,
        // showing references are found even in texts with big numbers or deep nesting.
        const std::string missing = R"({"version":1,"revision":)" +
                                    std::to_string(revision + 1) + "," + c.extra +
                                    R"(,"books":[{"pdfSources":["quillory-pdf:)" +
                                    Uuid::random().lowercase() + R"("]}]})";
        EXPECT_EQ(errorOf("save", {{"text", missing}, {"base", revision}}),
                  "Thiếu tệp PDF trong thư viện này. Hãy nhập bản sao chứa PDF gốc.");
    }
    // A repeated key counts the first time, on both paths.
    const std::string twice = R"({"version":1,"revision":)" + std::to_string(revision + 1) +
                              R"(,"big":100000000000000000000,"revision":1,"books":[]})";
    // The later "revision":1 is ignored; the first value, revision + 1, is the one compared with
    // base + 1.
    EXPECT_EQ(call("save", {{"text", twice}, {"base", revision}}), true);
}

TEST_F(NotebookFilesTest, ASyntaxErrorOnTheSlowPathIsStillTheParsersOwnMessage) {
    // A number no double holds, and a syntax error after a big integer: both refused with the
    // parser's text and nothing written.
    for (const char* text : {R"({"version":1,"revision":1,"x":1e400})",
                             R"({"version":1,"revision":1,"x":100000000000000000000,})"}) {
        // Both texts fail while parsing, so the message is the parser's own, containing
        // json.exception, and no file appears.
        const std::string message = errorOf("save", {{"text", text}, {"base", 0}});
        EXPECT_NE(message, kInvalid) << text;
        EXPECT_THAT(message, ::testing::HasSubstr("json.exception")) << text;
        EXPECT_FALSE(fs::exists(guestLibrary())) << text;
    }
}

TEST_F(NotebookFilesTest, OnlyTheCurrentScopeIsServed) {
    // A non-string scope falls back to guest, and with no guest file load gives null.
    EXPECT_EQ(call("load", {{"scope", 12}}), nullptr) << "a non-string scope reads as guest";
    signIn("u1");
    // Once u1 is signed in, guest, a missing scope and another uid are all refused as another
    // account.
    EXPECT_EQ(errorOf("load", {{"scope", "guest"}}), kOtherAccount);
    EXPECT_EQ(errorOf("load", json::object()), kOtherAccount);
    EXPECT_EQ(errorOf("load", {{"scope", "u2"}}), kOtherAccount);
    EXPECT_EQ(errorOf("save", {{"scope", "guest"}, {"text", libraryText(1)}, {"base", 0}}),
              kOtherAccount);
    signOut();
    // After signing out the current scope is guest again, so u1 is refused; no account folder was
    // ever created.
    EXPECT_EQ(errorOf("load", {{"scope", "u1"}}), kOtherAccount);
    EXPECT_FALSE(fs::exists(root() / "Accounts"));
}

TEST_F(NotebookFilesTest, AUidThatIsNotAPlainFolderNameIsRefused) {
    // None of these is a single plain folder name, so both load and save refuse them as another
    // account even while signed in with that uid.
    for (const char* uid : {"..", ".", "a/b", "../..", ""}) {
        signIn(uid);
        EXPECT_EQ(errorOf("load", {{"scope", uid}}), kOtherAccount) << uid;
        EXPECT_EQ(errorOf("save", {{"scope", uid}, {"text", libraryText(1)}, {"base", 0}}),
                  kOtherAccount)
            << uid;
    }
    EXPECT_FALSE(fs::exists(guestLibrary()));
}

TEST_F(NotebookFilesTest, ALibraryNamingAMissingOrInvalidPdfIsRefusedBeforeWriting) {
    const std::string present = storePdf(guestLibrary(), "%PDF-1.4");
    const std::string missing = std::string(NotebookPDFStore::prefix) + Uuid::random().lowercase();
    const std::string upper = std::string(NotebookPDFStore::prefix) + Uuid::random().uppercase();
    // Entries without the reference prefix, like the link and "plain", are skipped; only the
    // prefixed entry is checked, as the successful save with present shows.
    const auto books = [](const std::string& reference) {
        return json::array({{{"pdf", "https://not-a-reference"}},
                            {{"pdfSources", json::array({"plain", reference})}}});
    };
    EXPECT_EQ(errorOf("save", {{"text", libraryText(1, books(missing))}, {"base", 0}}),
              "Thiếu tệp PDF trong thư viện này. Hãy nhập bản sao chứa PDF gốc.");
    // An uppercase id gets its own message, distinct from the one for a well-formed reference with
    // no file.
    EXPECT_EQ(errorOf("save", {{"text", libraryText(1, books(upper))}, {"base", 0}}),
              "Mã tệp PDF không hợp lệ.");
    EXPECT_FALSE(fs::exists(guestLibrary()));
    EXPECT_EQ(call("save", {{"text", libraryText(1, books(present))}, {"base", 0}}), true);
}

TEST_F(NotebookFilesTest, PdfRequestsMustNameTheCurrentScope) {
    // No scope, a number, an account that is not signed in and an empty string all fail the scope
    // check, which comes before any other check: pdfOpen with guest instead reports the missing
    // PDF id.
    for (const json& scope : {json(), json(7), json("u1"), json("")}) {
        json request = {{"size", 10}};
        if (!scope.is_null()) {
            request["scope"] = scope;
        }
        EXPECT_EQ(errorOf("pdfImportBegin", request), "Thư viện đã chuyển tài khoản.")
            << scope.dump();
        EXPECT_EQ(errorOf("pdfOpen", request), "Thư viện đã chuyển tài khoản.") << scope.dump();
    }
    EXPECT_EQ(errorOf("pdfOpen", {{"scope", "guest"}}), "Thiếu mã tài liệu PDF.");
    // An unknown pdf-prefixed operation gets the same message as any other unknown operation.
    EXPECT_EQ(errorOf("pdfSomethingNew", {{"scope", "guest"}}), "Thao tác chưa được hỗ trợ.");
    EXPECT_EQ(errorOf("nope", json::object()), "Thao tác chưa được hỗ trợ.");
    // dailyStatus also checks its scope and refuses u1 while no one is signed in.
    EXPECT_EQ(errorOf("dailyStatus", {{"scope", "u1"}}), kOtherAccount);
}

}  // namespace
}  // namespace quillory::testing
