// A page's library session through quillory-bridge: a PDF imported in chunks, saved into the
// library, read back, and shared as an archive through the virtual window's share queue.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "app/BridgeProcess.h"
#include "core/FileText.h"
#include "core/Base64.h"
#include "core/Uuid.h"

namespace {

namespace fs = std::filesystem;
using quillory::testing::readFile;
using nlohmann::json;
using quillory::testing::BridgeProcess;

// Each test gets its own home with a config selecting the "file" vault and an empty tmp folder,
// which the tests later check for leftovers.
class LibraryBridge : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id and test name make the folder unique, so concurrent test processes and
        // the two tests here never share a home.
        home = fs::temp_directory_path() /
               ("quillory-library-bridge-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears whatever an earlier, crashed run left under the same name before the folders are
        // recreated.
        fs::remove_all(home);
        fs::create_directories(home / "config" / "quillory");
        fs::create_directories(home / "tmp");
        std::ofstream(home / "config" / "quillory" / "config.json") << R"({"vault": "file"})";
    }
    void TearDown() override { fs::remove_all(home); }

    // Writes the UI script passed with --ui; its "shares" array is the queue of answers the share
    // dialog gives, one per share, where null stands for a cancelled dialog.
    fs::path writeUi(const json& ui) {
        std::ofstream(home / "ui.json") << ui.dump();
        return home / "ui.json";
    }
    // Whatever the bridge left in its temporary folder.
    std::vector<std::string> leftovers() {
        std::vector<std::string> names;
        // Only top-level entries are listed, so a leftover folder counts as a single name.
        for (const auto& entry : fs::directory_iterator(home / "tmp")) {
            names.push_back(entry.path().filename().string());
        }
        return names;
    }

    fs::path home;
};

// One bridge handles the whole session; the shares queue holds the copy path for the first export
// and null for the second.
TEST_F(LibraryBridge, ImportSaveReadBackAndExport) {
    const std::string pdf =
        readFile(fs::path(QUILLORY_FIXTURES_DIR) / "pdf" / "GeoTopo-komprimiert.pdf");
    const fs::path copy = home / "copy.json";
    BridgeProcess bridge(QUILLORY_BRIDGE_PROGRAM, home, home / "tmp",
                         {"--ui", writeUi({{"shares", {copy.string(), nullptr}}}).string()});

    const json begun =
        bridge.send({{"op", "pdfImportBegin"}, {"scope", "guest"}, {"size", pdf.size()}});
    // The token from pdfImportBegin ties every later chunk and the finish to this one import.
    const std::string token = begun.at("result");
    // Pieces of 600,000 bytes; the last piece is whatever remains, since substr clips at the end
    // of the string.
    constexpr std::size_t piece = 600'000;
    for (std::size_t at = 0; at < pdf.size(); at += piece) {
        const json reply = bridge.send(
            {{"op", "pdfImportChunk"},
             {"scope", "guest"},
             {"token", token},
             {"offset", at},
             {"data", quillory::base64::encode(std::string_view(pdf).substr(at, piece))}});
        // Each chunk reply is the number of bytes received so far: 600,000 after the piece at
        // offset 0, and the file's size after the last piece rather than at + piece.
        EXPECT_EQ(reply["result"], std::min(at + piece, pdf.size()));
    }
    const json finished =
        bridge.send({{"op", "pdfImportFinish"}, {"scope", "guest"}, {"token", token}});
    ASSERT_TRUE(finished.contains("result")) << finished.dump();
    // The finish result carries the reference the library text uses to name the stored PDF.
    const std::string reference = finished["result"]["ref"];
    EXPECT_EQ(finished["result"]["count"], 117);

    // A minimal library at revision 1 whose only book points at the imported PDF by its reference.
    const std::string library = json{{"version", 1},
                                     {"revision", 1},
                                     {"books", {{{"title", "Topology"}, {"pdf", reference}}}}}
                                    .dump();
    // Base 0 is the revision expected when no library exists yet; load must then return the saved
    // text unchanged.
    EXPECT_EQ(bridge.send({{"op", "save"}, {"text", library}, {"base", 0}})["result"], true);
    EXPECT_EQ(bridge.send({{"op", "load"}, {"scope", "guest"}})["result"], library);

    std::string back;
    // Reads the stored PDF back in requests of up to 3,145,728 bytes, each starting at the current
    // length, until the total size the reply reports is reached.
    for (;;) {
        const json reply = bridge.send({{"op", "pdfReadChunk"},
                                        {"scope", "guest"},
                                        {"ref", reference},
                                        {"offset", back.size()},
                                        {"length", 3'145'728}});
        const auto bytes = quillory::base64::decode(reply["result"]["data"].get<std::string>());
        back.append(bytes->begin(), bytes->end());
        if (back.size() >= reply["result"]["size"].get<std::size_t>()) {
            break;
        }
    }
    // The bytes read back must equal the fixture exactly, so chunked import and chunked reading
    // round-trip.
    EXPECT_EQ(back, pdf);

    // This export takes the copy path from the shares queue and writes the archive there.
    EXPECT_EQ(bridge.send({{"op", "export"}, {"scope", "guest"}, {"text", library}})["result"],
              true);
    const json archive = json::parse(readFile(copy));
    // In the archive the book's "pdf" field holds the PDF itself in base64 instead of the
    // reference.
    const auto embedded = quillory::base64::decode(archive["books"][0]["pdf"].get<std::string>());
    ASSERT_TRUE(embedded);
    EXPECT_EQ(std::string(embedded->begin(), embedded->end()), pdf);
    EXPECT_EQ(archive["books"][0]["title"], "Topology");

    // A cancelled dialog replies false; neither share leaves its folder behind.
    EXPECT_EQ(bridge.send({{"op", "export"}, {"scope", "guest"}, {"text", library}})["result"],
              false);
    EXPECT_TRUE(leftovers().empty());
    // An export the store refuses never reaches the dialog.
    EXPECT_EQ(
        bridge.send({{"op", "export"}, {"scope", "guest"}, {"text", R"({"books":3})"}})["error"],
        "Bản sao thư viện không hợp lệ.");
    // A scope other than the signed-out guest is refused with the other-account message before any
    // dialog.
    EXPECT_EQ(bridge.send({{"op", "export"}, {"scope", "u1"}, {"text", library}})["error"],
              "Tài khoản đã thay đổi ở cửa sổ khác. Hãy xuất bản sao trước khi mở lại.");
    EXPECT_TRUE(leftovers().empty());
}

// The shares queue answers the archive export with the zip path, the PNG share with the PNG path,
// and the Markdown share with a cancel.
TEST_F(LibraryBridge, SharedFilesAreCheckedWrittenAndRemoved) {
    // Content only has to start with the zip signature; the rest is arbitrary bytes.
    const std::string zip = std::string("PK\x03\x04", 4) + "rest of a zip";
    // Likewise the PNG signature followed by arbitrary bytes.
    const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";
    const fs::path zipCopy = home / "copy.zip";
    const fs::path pngCopy = home / "copy.png";
    BridgeProcess bridge(
        QUILLORY_BRIDGE_PROGRAM, home, home / "tmp",
        {"--ui", writeUi({{"shares", {zipCopy.string(), pngCopy.string(), nullptr}}}).string()});
    using quillory::base64::encode;

    // exportArchive writes the decoded bytes unchanged to the first share path.
    EXPECT_EQ(bridge.send({{"op", "exportArchive"},
                           {"scope", "guest"},
                           {"base64", encode(zip)},
                           {"variant", "edited"}})["result"],
              true);
    EXPECT_EQ(readFile(zipCopy), zip);
    EXPECT_EQ(bridge.send({{"op", "shareDocument"},
                           {"scope", "guest"},
                           {"type", "png"},
                           {"name", "Trang 1.png"},
                           {"base64", encode(png)}})["result"],
              true);
    EXPECT_EQ(readFile(pngCopy), png);
    // A valid Markdown share whose dialog is cancelled replies false rather than an error.
    EXPECT_EQ(bridge.send({{"op", "shareDocument"},
                           {"scope", "guest"},
                           {"type", "md"},
                           {"name", "ghi chú.md"},
                           {"base64", encode(std::string("Tiếng Việt"))}})["result"],
              false);

    struct Case {
        json request;
        const char* error;
    };
    // The valid request every shareDocument case below is derived from.
    const json doc = {{"op", "shareDocument"},
                      {"scope", "guest"},
                      {"type", "pdf"},
                      {"name", "a.pdf"},
                      {"base64", encode(std::string("%PDF-1.7"))}};
    // Copies doc and replaces one key, or removes it when the value is null, so each case differs
    // from a valid request in a single field.
    const auto with = [&](const char* key, const json& value) {
        json request = doc;
        if (value.is_null()) {
            request.erase(key);
        } else {
            request[key] = value;
        }
        return request;
    };
    const char* cannot = "Không thể chia sẻ tệp xuất.";
    // Archives are refused for a truncated signature, a trailing newline in the base64 or a scope
    // other than guest; shared documents for a name with a separator, a leading dot, an extension
    // that is not its type's lowercase one, no extension, 111 characters, an embedded NUL or no
    // name, for a bad type or scope, bad base64, and content not matching the type.
    const std::vector<Case> cases = {
        {{{"op", "exportArchive"},
          {"scope", "guest"},
          {"base64", encode(std::string("PK\x03", 3))}},
         "Bản gốc không hợp lệ."},
        {{{"op", "exportArchive"}, {"scope", "guest"}, {"base64", encode(zip) + "\n"}},
         "Bản gốc không hợp lệ."},
        {{{"op", "exportArchive"}, {"scope", "u1"}, {"base64", encode(zip)}},
         "Bản gốc không hợp lệ."},
        {with("name", "folder/a.pdf"), cannot},
        {with("name", "a\\b.pdf"), cannot},
        {with("name", ".a.pdf"), cannot},
        {with("name", "a.PDF"), cannot},
        {with("name", "a.png"), cannot},
        {with("name", "a"), cannot},
        {with("name", std::string(107, 'x') + ".pdf"), cannot},
        {with("name", std::string("a\0b.pdf", 7)), cannot},
        {with("name", nullptr), cannot},
        {with("type", "txt"), cannot},
        {with("scope", "u1"), cannot},
        {with("base64", ""), cannot},
        {with("base64", "JVBERi0xLjc"), cannot},
        {with("base64", encode(std::string("PK\x03\x04", 4))), "Nội dung tệp xuất không hợp lệ."},
        {{{"op", "shareDocument"},
          {"scope", "guest"},
          {"type", "docx"},
          {"name", "a.docx"},
          {"base64", encode(std::string("%PDF"))}},
         "Nội dung tệp xuất không hợp lệ."},
        {{{"op", "shareDocument"},
          {"scope", "guest"},
          {"type", "md"},
          {"name", "a.md"},
          {"base64", encode(std::string("caf\xe9"))}},
         "Tệp Markdown không phải UTF-8."},
    };
    for (const auto& c : cases) {
        // value("error", "") turns a success reply into an empty string, so an accepted request
        // fails the comparison instead of throwing.
        EXPECT_EQ(bridge.send(c.request).value("error", ""), c.error) << c.request.dump();
    }
    // 110 characters, counted as characters rather than bytes, is still accepted.
    std::string longName;
    // 106 copies of "é" plus ".pdf" make 110 characters but 216 bytes in UTF-8, while the
    // 111-character name above is refused.
    for (int i = 0; i < 106; ++i) {
        longName += "é";
    }
    // The queue has no answers left, so this accepted name gets false rather than an error.
    EXPECT_EQ(bridge.send(with("name", longName + ".pdf"))["result"], false);
    // After every accepted and refused share, the temporary folder holds nothing.
    EXPECT_TRUE(leftovers().empty());
}

}  // namespace
